// Formatting of log lines and of the daily file names.
#include "logging/log_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "platform/system.h"
#include "support/control_escape.h"

namespace norvane::logging {
namespace {

// Indexed by the Level's numeric value, Trace first. Each name is padded to five characters so the
// thread column starts at the same place on every line. append_prefix clamps larger values to the
// last entry.
constexpr std::string_view LEVEL_NAMES[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

// Set only by utc_time, which floors, so micros always lies in 0 to 999999.
struct UtcTime {
  std::tm calendar;
  long long micros;  // within the second
};

// glibc's gmtime_r takes a process-wide lock; a thread's records mostly fall in the same second,
// so each thread keeps the calendar of the last second it converted.
std::tm utc_calendar(std::time_t seconds) {
  // The separate `cached` flag is needed because 0 is a valid time (the epoch second), so
  // cached_seconds alone cannot mark an empty cache.
  thread_local std::time_t cached_seconds = 0;
  thread_local std::tm cached_calendar{};
  thread_local bool cached = false;
  if (!cached || seconds != cached_seconds) {
    cached_calendar = platform::utc_calendar(seconds);
    cached_seconds = seconds;
    cached = true;
  }
  // Returned by value, so a caller's calendar is not changed by this thread's next conversion.
  return cached_calendar;
}

// Flooring keeps the sub-second part non-negative. For example, 1 microsecond before 1970 gives
// second -1 with 999999 micros, not second 0 with -1.
UtcTime utc_time(std::chrono::system_clock::time_point time) {
  // floor, not a cast, so that times before 1970 still split into a second and a positive part.
  auto since_epoch = std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {utc_calendar(static_cast<std::time_t>(seconds.count())),
          static_cast<long long>((since_epoch - seconds).count())};
}

}  // namespace

// A message of exactly MESSAGE_LIMIT bytes is kept whole. Limiting to full_size keeps only the
// message's own bytes when `head` is longer.
void append_message(std::string& line, std::string_view head, std::size_t full_size) {
  if (full_size <= MESSAGE_LIMIT) {
    append_escaping_controls(line, head.substr(0, full_size));
    return;
  }
  // Back to the start of the character at the limit, unless the bytes there are no UTF-8 at all.
  std::size_t cut = MESSAGE_LIMIT;
  // True for a UTF-8 continuation byte (10xxxxxx). Positions past the end of `head` count as not
  // continuing.
  auto continues = [&](std::size_t at) {
    return at < head.size() && (static_cast<unsigned char>(head[at]) & 0xC0) == 0x80;
  };
  while (cut > MESSAGE_LIMIT - 3 && continues(cut)) --cut;
  // Still on a continuation byte after three steps means no lead byte was in reach. For a run of
  // 0x80 bytes the cut returns to the limit instead.
  if (continues(cut)) cut = MESSAGE_LIMIT;
  append_escaping_controls(line, head.substr(0, cut));
  // N is the whole message length, not the kept part. For example, LIMIT+1 bytes of 'a' end in
  // "... [65537 bytes]".
  fmt::format_to(std::back_inserter(line), "... [{} bytes]", full_size);
}

void LineFormatter::append_prefix(std::string& text, std::chrono::system_clock::time_point time,
                                  Level level, ThreadLabel thread, std::string_view target,
                                  std::string_view file, int line) {
  auto out = std::back_inserter(text);
  auto utc = utc_time(time);
  auto level_index =
      std::min<std::size_t>(static_cast<std::size_t>(level), std::size(LEVEL_NAMES) - 1);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", utc.calendar.tm_year + 1900,
                 utc.calendar.tm_mon + 1, utc.calendar.tm_mday, utc.calendar.tm_hour,
                 utc.calendar.tm_min, utc.calendar.tm_sec, utc.micros, LEVEL_NAMES[level_index]);

  if (!thread.name.empty()) {
    // Raises the shared width to this name's length unless another thread already made it wider. A
    // failed compare_exchange_weak reloads `width`, so the loop ends once it is at least the
    // name's size.
    std::size_t width = name_width_.load(std::memory_order_relaxed);
    while (
        width < thread.name.size() &&
        !name_width_.compare_exchange_weak(width, thread.name.size(), std::memory_order_relaxed)) {
    }
    // After a successful exchange, `width` still holds the old smaller value, hence the max.
    width = std::max(width, thread.name.size());
    // Left padding right-aligns names. At width 12, "main" gets 8 spaces.
    text.append(width - thread.name.size(), ' ');
    fmt::format_to(out, "{} ", thread.name);
  }
  // Thread numbers get at least two digits: 1 prints as 01, while 123 is not cut.
  fmt::format_to(out, "ThreadId({:02}) {}: ", thread.number, target);

  if (!file.empty() && line > 0) {
    fmt::format_to(out, "{}:{}: ", file, line);
  } else if (!file.empty()) {
    fmt::format_to(out, "{}: ", file);
  } else if (line > 0) {
    fmt::format_to(out, "{}: ", line);
  }
}

// For example, 2026-01-21T23:59:59.999999Z gives "norvane_mcp_cli.log.2026-01-21".
std::string log_file_name(std::chrono::system_clock::time_point time) {
  auto utc = utc_time(time).calendar;
  return fmt::format("{}.{:04}-{:02}-{:02}", LOG_FILE_PREFIX, utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday);
}

std::optional<std::chrono::sys_days> log_file_day(std::string_view name) {
  constexpr std::string_view DATE_PATTERN = "####-##-##";
  // The exact length check rejects short fields like "2020-1-05" and suffixes like ".gz" before
  // any digit is read.
  if (!name.starts_with(LOG_FILE_PREFIX) ||
      name.size() != LOG_FILE_PREFIX.size() + 1 + DATE_PATTERN.size() ||
      name[LOG_FILE_PREFIX.size()] != '.') {
    return std::nullopt;
  }
  auto date = name.substr(LOG_FILE_PREFIX.size() + 1);
  int fields[3] = {0, 0, 0};
  int field = 0;
  // Each '#' position must hold a digit, so a sign or a '/' is rejected. Each '-' in the pattern
  // must match and moves on to the next field.
  for (std::size_t i = 0; i < DATE_PATTERN.size(); ++i) {
    if (DATE_PATTERN[i] == '-') {
      if (date[i] != '-') return std::nullopt;
      ++field;
    } else if (date[i] >= '0' && date[i] <= '9') {
      fields[field] = fields[field] * 10 + (date[i] - '0');
    } else {
      return std::nullopt;
    }
  }
  std::chrono::year_month_day day{std::chrono::year(fields[0]),
                                  std::chrono::month(static_cast<unsigned>(fields[1])),
                                  std::chrono::day(static_cast<unsigned>(fields[2]))};
  // ok() rejects month 13, day 0 and February 29 in a non-leap year.
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day);
}

}  // namespace norvane::logging

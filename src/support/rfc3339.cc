// RFC 3339 formatting and parsing on top of std::chrono's civil calendar. The parser is written
// by hand because std::chrono::parse is missing from GCC 12 and strptime neither reads
// fractions nor checks the day against the month.
#include "support/rfc3339.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace norvane {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

Error invalid(std::string_view text, std::string_view why) {
  return Error(fmt::format("invalid RFC 3339 timestamp \"{}\": {}", text, why));
}

// Reads fixed-width decimal fields from left to right; any mismatch makes the whole text invalid.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }

  bool literal(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  bool digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      char c = peek();
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339(UtcTime time) {
  // Split into whole seconds and nanoseconds by hand: near the ends of the range, flooring the
  // nanosecond count to a second or a day would overflow it.
  const std::int64_t count = time.time_since_epoch().count();
  std::int64_t whole_seconds = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    whole_seconds -= 1;
    nanos += 1'000'000'000;
  }
  const std::chrono::sys_seconds instant{std::chrono::seconds{whole_seconds}};
  const auto day = std::chrono::floor<days>(instant);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{instant - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  text += 'Z';
  return text;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  int year, month, day, hour, minute, second;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') ||
      !in.digits(2, day)) {
    return fail(invalid(text, "expected a date as YYYY-MM-DD"));
  }
  if (!in.literal('T') && !in.literal('t') && !in.literal(' ')) {
    return fail(invalid(text, "expected \"T\" between date and time"));
  }
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') ||
      !in.digits(2, second)) {
    return fail(invalid(text, "expected a time as hh:mm:ss"));
  }

  std::int64_t nanos = 0;
  if (in.literal('.')) {
    int fraction_digits = 0;
    while (in.peek() >= '0' && in.peek() <= '9') {
      if (fraction_digits < 9) nanos = nanos * 10 + (in.peek() - '0');
      ++fraction_digits;
      in.skip();
    }
    if (fraction_digits == 0) return fail(invalid(text, "expected digits after \".\""));
    for (int i = fraction_digits; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (!in.literal('Z') && !in.literal('z')) {
    int sign = in.literal('+') ? 1 : in.literal('-') ? -1 : 0;
    int offset_hour, offset_minute;
    if (sign == 0 || !in.digits(2, offset_hour) || !in.literal(':') ||
        !in.digits(2, offset_minute)) {
      return fail(invalid(text, "expected \"Z\" or an offset as +hh:mm or -hh:mm"));
    }
    if (offset_hour > 23 || offset_minute > 59) return fail(invalid(text, "offset out of range"));
    offset_minutes = sign * (offset_hour * 60 + offset_minute);
  }
  if (!in.at_end()) return fail(invalid(text, "unexpected text after the offset"));

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return fail(invalid(text, "no such date"));
  if (hour > 23 || minute > 59 || second > 60) return fail(invalid(text, "no such time"));

  // Whole seconds since the epoch fit easily in 64 bits for four-digit years; the nanosecond
  // count of UtcTime does not, so the range is checked before converting.
  std::int64_t whole_seconds =
      std::int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * 86'400 + hour * 3'600 +
      minute * 60 + second - std::int64_t{offset_minutes} * 60;
  constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  // Before 1970 a positive fraction is taken from the next second up, so that the earliest
  // representable instant does not overflow in the multiplication.
  if (whole_seconds < 0 && nanos > 0) {
    whole_seconds += 1;
    nanos -= NANOS_PER_SECOND;
  }
  if (whole_seconds > MAX / NANOS_PER_SECOND || whole_seconds < MIN / NANOS_PER_SECOND) {
    return fail(invalid(text, "outside the representable range"));
  }
  const std::int64_t total = whole_seconds * NANOS_PER_SECOND;
  if (nanos > 0 ? total > MAX - nanos : total < MIN - nanos) {
    return fail(invalid(text, "outside the representable range"));
  }
  return UtcTime{nanoseconds{total + nanos}};
}

std::string debug_expiry(const std::optional<UtcTime>& time) {
  return time ? "Some(" + format_rfc3339(*time) + ")" : "None";
}

UtcTime utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace norvane

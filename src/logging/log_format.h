// The layout of a log line:
//   2026-12-16T22:02:02.123456Z  INFO main ThreadId(01) norvane_mcp_cli: src/main.cc:42: message
// UTC time with microseconds, the level padded to five characters, the thread name (when the
// thread has one) right-aligned to the longest name written so far, the thread number, the
// target, the source location and the message, then a line feed. Control characters in the
// message are escaped, so that one record is always one line whatever text it carries, and a
// message longer than MESSAGE_LIMIT bytes is cut there: the log is for diagnosis, not a second copy
// of the traffic. Lines are formatted on the emitting thread; the only shared state is the name
// width, which only grows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace norvane::logging {

// The emitting thread as it appears in a line. An empty name means an unnamed thread.
struct ThreadLabel {
  std::string_view name;
  std::uint64_t number = 0;
};

// Room for a line's time, level, thread, target and location, so that the message is written
// into the line without growing it.
inline constexpr std::size_t LINE_PREFIX_RESERVE = 192;

// The most bytes of a message that a line holds. A longer message is cut at the last character
// boundary within this length and followed by "... [N bytes]", N being its whole length.
inline constexpr std::size_t MESSAGE_LIMIT = 64 * 1024;
// How many bytes of a longer message the line's writer needs to see: the bytes up to the limit and
// the rest of the character that may straddle it.
inline constexpr std::size_t MESSAGE_HEAD = MESSAGE_LIMIT + 3;

// Appends a message to a line: its control characters escaped and, when it is longer than
// MESSAGE_LIMIT, cut with the length marker. `head` is the whole message, or, for a longer one,
// at least its first MESSAGE_HEAD bytes; `full_size` is the length of the whole message.
void append_message(std::string& line, std::string_view head, std::size_t full_size);

class LineFormatter {
 public:
  // Appends everything of the line that comes before the message; append_message and a line feed
  // complete it. An empty file or a line number of 0 or less counts as unknown and is left out of
  // the location.
  void append_prefix(std::string& out, std::chrono::system_clock::time_point time, Level level,
                     ThreadLabel thread, std::string_view target, std::string_view file, int line);

 private:
  // The longest thread name written so far, in bytes.
  std::atomic<std::size_t> name_width_{0};
};

// "norvane_mcp_cli.log.YYYY-MM-DD" for the UTC day of `time`.
std::string log_file_name(std::chrono::system_clock::time_point time);

// The day a name of log_file_name()'s form stands for, when it has exactly that form and the date
// exists in the calendar.
std::optional<std::chrono::sys_days> log_file_day(std::string_view name);

}  // namespace norvane::logging

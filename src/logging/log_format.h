// The layout of a log line:
//   2026-12-16T22:02:02.123456Z  INFO main ThreadId(01) norvane_mcp_cli: src/main.cc:42: message
// UTC time with microseconds, the level padded to five characters, the thread name (when the
// thread has one) right-aligned to the longest name written so far, the thread number, the
// target, the source location and the message as is, then a line feed. Lines are formatted on the
// emitting thread; the only shared state is the name width, which only grows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

class LineFormatter {
 public:
  // One complete line, ending in a line feed. An empty file or a line number of 0 or less counts
  // as unknown and is left out of the location.
  std::string format(std::chrono::system_clock::time_point time, Level level, ThreadLabel thread,
                     std::string_view target, std::string_view file, int line,
                     std::string_view message);

  // Appends everything of the line that comes before the message.
  void append_prefix(std::string& out, std::chrono::system_clock::time_point time, Level level,
                     ThreadLabel thread, std::string_view target, std::string_view file,
                     int line);

 private:
  // The longest thread name written so far, in bytes.
  std::atomic<std::size_t> name_width_{0};
};

// "norvane_mcp_cli.log.YYYY-MM-DD" for the UTC day of `time`.
std::string log_file_name(std::chrono::system_clock::time_point time);

}  // namespace norvane::logging

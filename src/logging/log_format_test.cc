/*
 * Tests the line layout, message cutting, name alignment and the daily file names. line_of builds
 * a line the way the logger does: append_prefix, then append_message given the whole message, then
 * a line feed. Most cases compare whole lines written at FIXED_TIME. Because the name width lives
 * in a LineFormatter and only grows, tests that need a narrow name column create their own
 * formatter. The file name tests check that log_file_name uses the UTC day and that log_file_day
 * accepts only that exact form with real dates.
 */
#include "logging/log_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace norvane::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Microsecond precision makes the ".123456" field an exact check.
constexpr auto FIXED_TIME = sys_days{2026y / 12 / 16} + 22h + 2min + 2s + 123456us;

// A whole line as the logger writes one: the prefix, the message, a line feed.
std::string line_of(LineFormatter& formatter, system_clock::time_point time, Level level,
                    ThreadLabel thread, std::string_view target, std::string_view file, int line,
                    std::string_view message) {
  std::string out;
  formatter.append_prefix(out, time, level, thread, target, file, line);
  // Passing the whole message as `head` meets append_message's precondition for any length.
  append_message(out, message, message.size());
  out.push_back('\n');
  return out;
}

TEST(LineFormatter, WritesTheFullLayout) {
  LineFormatter formatter;
  EXPECT_EQ(line_of(formatter, FIXED_TIME, Level::Info, {"main", 1}, "norvane_mcp_cli",
                    "src/main.cc", 42, "message"),
            "2026-12-16T22:02:02.123456Z  INFO main ThreadId(01) norvane_mcp_cli: src/main.cc:42: "
            "message\n");
}

// Unnamed threads leave out the name column. Number 9 must print "09", 123 must stay whole,
// midnight prints zeros and 8us prints "000008".
TEST(LineFormatter, PadsLevelsTimesAndThreadNumbers) {
  struct Case {
    sys_time<microseconds> time;
    Level level;
    std::uint64_t thread;
    std::string_view expected;
  } cases[] = {
      {FIXED_TIME, Level::Trace, 1,
       "2026-12-16T22:02:02.123456Z TRACE ThreadId(01) t: f.cc:1: m\n"},
      {FIXED_TIME, Level::Debug, 9,
       "2026-12-16T22:02:02.123456Z DEBUG ThreadId(09) t: f.cc:1: m\n"},
      {FIXED_TIME, Level::Info, 10,
       "2026-12-16T22:02:02.123456Z  INFO ThreadId(10) t: f.cc:1: m\n"},
      {FIXED_TIME, Level::Warn, 123,
       "2026-12-16T22:02:02.123456Z  WARN ThreadId(123) t: f.cc:1: m\n"},
      {FIXED_TIME, Level::Error, 2,
       "2026-12-16T22:02:02.123456Z ERROR ThreadId(02) t: f.cc:1: m\n"},
      {sys_days{2026y / 1 / 2}, Level::Info, 1,
       "2026-01-02T00:00:00.000000Z  INFO ThreadId(01) t: f.cc:1: m\n"},
      {sys_days{2025y / 3 / 4} + 5h + 6min + 7s + 8us, Level::Info, 1,
       "2025-03-04T05:06:07.000008Z  INFO ThreadId(01) t: f.cc:1: m\n"},
      {sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999999us, Level::Info, 1,
       "1999-12-31T23:59:59.999999Z  INFO ThreadId(01) t: f.cc:1: m\n"},
  };
  for (const auto& c : cases) {
    LineFormatter formatter;
    EXPECT_EQ(line_of(formatter, c.time, c.level, {"", c.thread}, "t", "f.cc", 1, "m"), c.expected);
  }
}

TEST(LineFormatter, LeavesOutUnknownLocationParts) {
  struct Case {
    std::string_view file;
    int line;
    std::string_view expected_tail;
  } cases[] = {
      {"src/a/b.cc", 7, "ThreadId(01) t: src/a/b.cc:7: m\n"},
      {"src/a/b.cc", 0, "ThreadId(01) t: src/a/b.cc: m\n"},
      {"", 7, "ThreadId(01) t: 7: m\n"},
      {"", 0, "ThreadId(01) t: m\n"},
  };
  for (const auto& c : cases) {
    LineFormatter formatter;
    auto line = line_of(formatter, FIXED_TIME, Level::Info, {"", 1}, "t", c.file, c.line, "m");
    EXPECT_TRUE(line.ends_with(c.expected_tail)) << line;
  }
}

TEST(LineFormatter, EscapesControlCharactersSoThatARecordIsOneLine) {
  LineFormatter formatter;
  // Line breaks and terminal escapes are escaped; quotes, braces, tabs and backslashes stay.
  EXPECT_EQ(line_of(formatter, FIXED_TIME, Level::Warn, {"", 4}, "t", "f.cc", 3,
                    "first\nsecond\r\n\"quoted\" {} \x1b[0m\tend\\"),
            "2026-12-16T22:02:02.123456Z  WARN ThreadId(04) t: f.cc:3: first\\nsecond\\r\\n"
            "\"quoted\" {} \\u001b[0m\tend\\\n");
}

// The message of a line as LineFormatter writes it.
std::string message_of(std::string_view message) {
  LineFormatter formatter;
  auto line = line_of(formatter, FIXED_TIME, Level::Debug, {"", 1}, "t", "", 0, message);
  constexpr std::string_view PREFIX = "2026-12-16T22:02:02.123456Z DEBUG ThreadId(01) t: ";
  EXPECT_TRUE(line.starts_with(PREFIX));
  EXPECT_TRUE(line.ends_with('\n'));
  // Drops the prefix and the final line feed.
  return line.substr(PREFIX.size(), line.size() - PREFIX.size() - 1);
}

TEST(LineFormatter, CutsALongMessageAtACharacterBoundaryAndGivesItsLength) {
  constexpr std::size_t LIMIT = 64 * 1024;
  // The expected sizes below are computed from LIMIT, so they hold only if it equals
  // MESSAGE_LIMIT.
  ASSERT_EQ(MESSAGE_LIMIT, LIMIT);
  auto a = [](std::size_t n) { return std::string(n, 'a'); };
  const std::string tail(100, 'z');
  struct Case {
    const char* name;
    std::string message;
    // In "ending at the limit", the byte at LIMIT is a 'z', not a continuation byte, so the
    // character is kept. The size is 65534+2+100 = 65636. In "starting at the limit", the byte at
    // LIMIT is a lead byte, so the cut stays there.
    std::string expected;
  } cases[] = {
      {"at the limit", a(LIMIT), a(LIMIT)},
      {"one byte over", a(LIMIT + 1), a(LIMIT) + "... [65537 bytes]"},
      {"a megabyte", a(1 << 20), a(LIMIT) + "... [1048576 bytes]"},
      {"two-byte character ending at the limit", a(LIMIT - 2) + "\xc3\xa9" + tail,
       a(LIMIT - 2) + "\xc3\xa9... [65636 bytes]"},
      {"two-byte character across the limit", a(LIMIT - 1) + "\xc3\xa9" + tail,
       a(LIMIT - 1) + "... [65637 bytes]"},
      {"three-byte character across the limit", a(LIMIT - 2) + "\xe2\x82\xac" + tail,
       a(LIMIT - 2) + "... [65637 bytes]"},
      {"four-byte character across the limit", a(LIMIT - 3) + "\xf0\x9f\x98\x80" + tail,
       a(LIMIT - 3) + "... [65637 bytes]"},
      {"four-byte character starting at the limit", a(LIMIT) + "\xf0\x9f\x98\x80",
       a(LIMIT) + "... [65540 bytes]"},
      // Not UTF-8 at all: cut at the limit rather than further back.
      {"continuation bytes only", a(LIMIT - 8) + std::string(16, '\x80'),
       a(LIMIT - 8) + std::string(8, '\x80') + "... [65544 bytes]"},
      // The limit counts the message's own bytes; the kept part is escaped like any other.
      {"control before the cut", a(LIMIT - 1) + "\n" + tail, a(LIMIT - 1) + "\\n... [65636 bytes]"},
      {"control after the cut", a(LIMIT) + "\n" + tail, a(LIMIT) + "... [65637 bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = message_of(c.message);
    // Comparing sizes first reports a length mismatch without printing 64 KiB of text. The next
    // check prints only the last 40 bytes.
    EXPECT_EQ(message.size(), c.expected.size());
    EXPECT_TRUE(message == c.expected) << "ends with: " << message.substr(message.size() - 40);
  }
}

TEST(LineFormatter, AlignsThreadNamesToTheLongestWrittenSoFar) {
  LineFormatter formatter;
  auto prefix_of = [&](std::string_view name, std::uint64_t number) {
    auto line = line_of(formatter, FIXED_TIME, Level::Info, {name, number}, "t", "f.cc", 1, "m");
    // Between the level and the target.
    return line.substr(34, line.find(" t: ") - 34);
  };
  EXPECT_EQ(prefix_of("main", 1), "main ThreadId(01)");
  // An unnamed thread is neither padded nor changes the width.
  EXPECT_EQ(prefix_of("", 5), "ThreadId(05)");  // unnamed threads have no name column
  EXPECT_EQ(prefix_of("rt", 3), "  rt ThreadId(03)");
  EXPECT_EQ(prefix_of("stdin-reader", 2), "stdin-reader ThreadId(02)");
  // "stdin-reader" raised the width to 12, so "main" now gets 8 spaces.
  EXPECT_EQ(prefix_of("main", 1), "        main ThreadId(01)");
  // Eight bytes at width 12 gives 4 spaces.
  EXPECT_EQ(prefix_of("worker-7", 4), "    worker-7 ThreadId(04)");
  EXPECT_EQ(prefix_of("", 5), "ThreadId(05)");

  // The width belongs to the formatter: a fresh one starts narrow again.
  LineFormatter other;
  auto line = line_of(other, FIXED_TIME, Level::Info, {"main", 1}, "t", "f.cc", 1, "m");
  EXPECT_NE(line.find(" INFO main ThreadId(01) t: "), std::string::npos) << line;
}

// Eight threads write names of 1 to 8 bytes at once. However the exchanges interleave, the width
// must end at 8, so "a" gets 7 spaces.
TEST(LineFormatter, WidthOnlyGrowsUnderConcurrentWriters) {
  LineFormatter formatter;
  std::vector<std::thread> threads;
  for (std::size_t length = 1; length <= 8; ++length) {
    threads.emplace_back([&formatter, length] {
      std::string name(length, 'x');
      // Many repetitions give the threads' compare-exchange loops a chance to overlap.
      for (int i = 0; i < 2000; ++i)
        line_of(formatter, FIXED_TIME, Level::Info, {name, 1}, "t", "", 0, "");
    });
  }
  for (auto& thread : threads) thread.join();
  auto line = line_of(formatter, FIXED_TIME, Level::Info, {"a", 1}, "t", "", 0, "");
  EXPECT_NE(line.find(" INFO        a ThreadId(01) t: "), std::string::npos) << line;
}

// Accepts leap days only in leap years. Rejects wrong field widths, separators, signs, suffixes
// and prefixes.
TEST(LogFileDay, ReadsOnlyRealDatesInTheDailyName) {
  struct Case {
    std::string_view name;
    std::optional<sys_days> day;
  } cases[] = {
      {"norvane_mcp_cli.log.2026-01-21", sys_days{2026y / 1 / 21}},
      {"norvane_mcp_cli.log.2028-02-29", sys_days{2028y / 2 / 29}},
      {"norvane_mcp_cli.log.1999-12-31", sys_days{1999y / 12 / 31}},
      {"norvane_mcp_cli.log.2027-02-29", std::nullopt},  // not a leap year
      {"norvane_mcp_cli.log.2020-13-45", std::nullopt},
      {"norvane_mcp_cli.log.2020-00-10", std::nullopt},
      {"norvane_mcp_cli.log.2020-1-05", std::nullopt},
      {"norvane_mcp_cli.log.2020-01-050", std::nullopt},
      {"norvane_mcp_cli.log.2020-01-05.gz", std::nullopt},
      {"norvane_mcp_cli.log.2020/01/05", std::nullopt},
      {"norvane_mcp_cli.log.+020-01-05", std::nullopt},
      {"norvane_mcp_cli.log-2020-01-05", std::nullopt},
      {"norvane_mcp_cli.log", std::nullopt},
      {"other.log.2020-01-01", std::nullopt},
      {"xnorvane_mcp_cli.log.2020-01-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_day(c.name), c.day) << c.name;
}

TEST(LogFileName, UsesTheUtcDay) {
  // The last microsecond of a day still names that day, and midnight starts the next one.
  EXPECT_EQ(log_file_name(sys_days{2026y / 1 / 21} + 23h + 59min + 59s + 999999us),
            "norvane_mcp_cli.log.2026-01-21");
  EXPECT_EQ(log_file_name(sys_days{2026y / 1 / 22}), "norvane_mcp_cli.log.2026-01-22");
  EXPECT_EQ(log_file_name(sys_days{2028y / 2 / 29} + 1h), "norvane_mcp_cli.log.2028-02-29");
}

}  // namespace
}  // namespace norvane::logging

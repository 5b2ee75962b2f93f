// Tests of RFC 3339 timestamps: the fraction rule of the writer, the offsets and forms the reader
// accepts, the impossible dates and times it refuses, and the edges of the UtcTime range.
#include "support/rfc3339.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds the expected instant from a civil date through sys_days plus a time of day, so expected
// values never pass through the code under test.
UtcTime at(year_month_day date, nanoseconds time_of_day = 0ns) {
  return UtcTime{sys_days{date}} + time_of_day;
}

// Each case is written and then read back to the same instant, so writer and reader are checked as
// a pair. 120000us prints ".120", not ".120000", because 120000000 ns is a multiple of a million.
// UtcTime::min shows the negative split: the count -9223372036854775808 divides to -9223372036
// remainder -854775808, which format_rfc3339 turns into second -9223372037 and fraction
// .145224192.
TEST(Rfc3339Format, WritesUtcWithTheShortestFractionOfThreeSixOrNineDigits) {
  const auto noon = at(2026y / January / 21, 10h);
  struct Case {
    UtcTime time;
    std::string_view text;
  } cases[] = {
      {noon, "2026-01-21T10:00:00Z"},
      {noon + 500ms, "2026-01-21T10:00:00.500Z"},
      {noon + 7ms, "2026-01-21T10:00:00.007Z"},
      {noon + 120000us, "2026-01-21T10:00:00.120Z"},
      {noon + 123456us, "2026-01-21T10:00:00.123456Z"},
      {noon + 100us, "2026-01-21T10:00:00.000100Z"},
      {noon + 1ns, "2026-01-21T10:00:00.000000001Z"},
      {noon + 123456780ns, "2026-01-21T10:00:00.123456780Z"},
      {at(2024y / February / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
      {UtcTime{}, "1970-01-01T00:00:00Z"},
      {UtcTime{} - 500ms, "1969-12-31T23:59:59.500Z"},
      {UtcTime::max(), "2262-04-11T23:47:16.854775807Z"},
      {UtcTime::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.time), c.text);
    // Reading back the 1969 and UtcTime::min cases reaches the branch of parse_rfc3339 that takes
    // a positive fraction from the next second up.
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
}

// Results are compared as text through format_rfc3339, so every accepted form is checked against
// the writer's one spelling. For example, "12:30:00+02:30" minus 150 minutes is 10:00:00Z.
// "-23:59" added to 23:00 on 28 February 2024 lands at 22:59 on the 29th. ":60" on 31 December
// rolls into the next year.
TEST(Rfc3339Parse, AcceptsEveryRfc3339FormAndConvertsToUtc) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  } cases[] = {
      {"2026-01-21T10:00:00Z", "2026-01-21T10:00:00Z"},
      {"2026-01-21t10:00:00z", "2026-01-21T10:00:00Z"},
      {"2026-01-21 10:00:00Z", "2026-01-21T10:00:00Z"},
      {"2026-01-21T12:30:00+02:30", "2026-01-21T10:00:00Z"},
      {"2026-01-21T05:00:00-05:00", "2026-01-21T10:00:00Z"},
      {"2026-01-21T10:00:00-00:00", "2026-01-21T10:00:00Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2024-02-28T23:00:00-23:59", "2024-02-29T22:59:00Z"},
      {"2026-01-21T10:00:00.5Z", "2026-01-21T10:00:00.500Z"},
      {"2026-01-21T10:00:00.000001+00:00", "2026-01-21T10:00:00.000001Z"},
      {"2026-01-21T10:00:00.1234567891234Z", "2026-01-21T10:00:00.123456789Z"},
      {"2026-01-21T10:00:00.000000000Z", "2026-01-21T10:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(format_rfc3339(*parsed), c.utc) << c.text;
  }
}

// ".854775808" is one nanosecond past UtcTime::max and ".145224191" one before UtcTime::min, so
// both range checks near the end of parse_rfc3339 are reached, not only the year check.
TEST(Rfc3339Parse, RefusesMalformedTextAndImpossibleInstants) {
  const std::string_view cases[] = {
      "",
      "2026-01-21",
      "2026-01-21T10:00:00",        // no offset
      "2026-01-21T10:00Z",          // no seconds
      "2026-1-21T10:00:00Z",        // one-digit month
      "26-01-21T10:00:00Z",         // two-digit year
      "2026-01-21X10:00:00Z",       // bad separator
      "2026-01-21T10:00:00.Z",      // empty fraction
      "2026-01-21T10:00:00,5Z",     // comma fraction
      "2026-01-21T10:00:00+0200",   // offset without colon
      "2026-01-21T10:00:00+02",     // offset without minutes
      "2026-01-21T10:00:00+24:00",  // offset hour
      "2026-01-21T10:00:00+02:60",  // offset minute
      "2026-01-21T10:00:00Z ",      // trailing text
      " 2026-01-21T10:00:00Z",      // leading text
      "2026-13-01T00:00:00Z",       // month 13
      "2026-00-01T00:00:00Z",       // month 0
      "2026-02-30T00:00:00Z",       // February 30
      "2025-02-29T00:00:00Z",       // not a leap year
      "1900-02-29T00:00:00Z",       // not a leap year
      "2026-04-31T00:00:00Z",       // April 31
      "2026-01-00T00:00:00Z",       // day 0
      "2026-01-21T24:00:00Z",       // hour 24
      "2026-01-21T10:60:00Z",       // minute 60
      "2026-01-21T10:00:61Z",       // second 61
      "9999-12-31T23:59:59Z",       // after the UtcTime range
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",  // before the UtcTime range
      "0001-01-01T00:00:00Z",
  };
  for (std::string_view text : cases) {
    auto parsed = parse_rfc3339(text);
    // The streamed message is built only when the assertion fails, that is when parsed holds a
    // value, so *parsed is only read then.
    ASSERT_FALSE(parsed) << "accepted: \"" << text << "\" as " << format_rfc3339(*parsed);
    EXPECT_TRUE(parsed.error().message().starts_with("invalid RFC 3339 timestamp"))
        << parsed.error().message();
  }
}

// 10h plus 500ms checks that the optional's value goes through the same three-digit fraction rule.
TEST(Rfc3339, DebugExpiryShowsSomeOrNone) {
  EXPECT_EQ(debug_expiry(std::nullopt), "None");
  EXPECT_EQ(debug_expiry(at(2026y / January / 21, 10h + 500ms)), "Some(2026-01-21T10:00:00.500Z)");
}

// The value of utc_now must lie between two readings of system_clock taken around it.
TEST(Rfc3339, UtcNowFollowsTheSystemClock) {
  const auto before = system_clock::now();
  const UtcTime now = utc_now();
  const auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace norvane

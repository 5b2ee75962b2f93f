// UTC timestamps and their RFC 3339 text, as stored in the credential files (token expiry,
// registration time) and shown in log records.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane {

// A UTC instant with nanosecond resolution. Representable from 1677-09-21 to 2262-04-11.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-01-21T10:00:00Z": date, "T", time, "Z". The fraction is left out when the nanoseconds
// are zero and otherwise has 3, 6 or 9 digits, the fewest that show every non-zero digit.
std::string format_rfc3339(UtcTime time);

// Any RFC 3339 date-time, converted to UTC: "T" or "t" (or, as the RFC permits applications, a
// space) between date and time; offset "Z", "z", "+hh:mm" or "-hh:mm"; a fraction of any length,
// digits beyond nanoseconds dropped. A leap second (":60") is read as the first instant of the
// next minute. Impossible dates and times (month 13, February 30, hour 24) and instants outside
// the UtcTime range are errors.
Result<UtcTime> parse_rfc3339(std::string_view text);

// "Some(<format_rfc3339>)" or "None", for log records about an optional expiry.
std::string debug_expiry(const std::optional<UtcTime>& time);

// The current UTC time of the system clock.
UtcTime utc_now();

}  // namespace norvane

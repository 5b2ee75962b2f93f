// Parsing of the filter directives and the per-target level lookup.
#include "logging/log_filter.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"

namespace norvane::logging {
namespace {

// Threshold for any target that no directive matches. A bare level in the directives never changes
// it, and it equals the starting value of both bounds in the header.
constexpr LevelFilter DEFAULT_LEVEL = LevelFilter::Debug;

// Compares case-insensitively by folding ASCII upper-case letters of `text` to lower case against
// the lower-case names. Callers trim the text first, so "WARN" gives Warn, while " warn" would
// give nullopt.
std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr struct {
    std::string_view name;
    LevelFilter level;
  } LEVELS[] = {
      {"trace", LevelFilter::Trace}, {"debug", LevelFilter::Debug}, {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
  };
  for (const auto& entry : LEVELS) {
    if (text.size() != entry.name.size()) continue;
    bool same = std::equal(text.begin(), text.end(), entry.name.begin(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    if (same) return entry.level;
  }
  return std::nullopt;
}

// Span and field selectors ("target[span{field}]=level") are not supported; a target is a plain
// module path or library name.
bool is_valid_target(std::string_view target) {
  return target.find_first_of(" \t\r\n[]{}\"=") == std::string_view::npos;
}

// Level and LevelFilter share the values 0 to 4, so a record passes when its Level is at least
// this value. Off is 5, above every Level, so nothing passes it.
std::uint8_t threshold(LevelFilter level) { return static_cast<std::uint8_t>(level); }

}  // namespace

LogFilter LogFilter::from_directives(std::string_view directives,
                                     std::vector<std::string>& warnings) {
  LogFilter filter;
  auto skip = [&warnings](std::string_view directive, std::string_view reason) {
    std::string warning = "ignoring `";
    warning += directive;
    warning += "`: ";
    warning += reason;
    warnings.push_back(std::move(warning));
  };
  // Each pass consumes one piece up to the next comma. Empty pieces, as in "a=info,,b=warn" or
  // after a trailing comma, are dropped without a warning.
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto directive = ascii::trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (directive.empty()) continue;

    // Splits at the first '=', so "a=b=c" gives the target "a" and the level text "b=c", which is
    // then rejected as an invalid level.
    auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // A valid bare level is accepted and then replaced by the fixed DEBUG default.
      if (!parse_level(directive)) skip(directive, "expected a level or `target=level`");
      continue;
    }
    auto target = ascii::trim(directive.substr(0, equals));
    auto level_text = ascii::trim(directive.substr(equals + 1));
    if (target.empty()) {
      skip(directive, "missing target before `=`");
      continue;
    }
    if (!is_valid_target(target)) {
      skip(directive, "invalid target: span and field filters are not supported");
      continue;
    }
    auto level = parse_level(level_text);
    if (!level) {
      skip(directive, "invalid level `" + std::string(level_text) +
                          "`: expected one of trace, debug, info, warn, error, off");
      continue;
    }
    // A repeated target is updated in place and keeps its first position, so "x=info,x=error"
    // leaves one directive, x at Error.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->level = *level;
    } else {
      filter.directives_.push_back({std::string(target), *level});
    }
  }

  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Both bounds start at Debug, so they also cover unmatched targets. For
  // "proxy=trace,libcurl=warn" they become 0 and 3: Warn and Error pass at once, and Debug and
  // Info go to the lookup.
  for (const auto& directive : filter.directives_) {
    filter.min_threshold_ = std::min(filter.min_threshold_, threshold(directive.level));
    filter.max_threshold_ = std::max(filter.max_threshold_, threshold(directive.level));
  }
  return filter;
}

// The first prefix match wins only at a "::" boundary. "a::b" decides "a::b::c" (rest "::c") but
// not "a::bc" (rest "c"), which falls through to shorter targets or the default.
std::uint8_t LogFilter::threshold_for(std::string_view target) const {
  for (const auto& directive : directives_) {
    const std::string& prefix = directive.target;
    if (!target.starts_with(prefix)) continue;
    auto rest = target.substr(prefix.size());
    if (rest.empty() || rest.starts_with("::")) return threshold(directive.level);
  }
  return threshold(DEFAULT_LEVEL);
}

}  // namespace norvane::logging

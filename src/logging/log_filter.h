// The record filter: which levels pass for which targets. It is built once from the directives in
// the filter variable and then only read, from every thread, before any record is formatted, so
// checking it allocates nothing and takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace norvane::logging {

// The least severe level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

class LogFilter {
 public:
  // Every target at DEBUG and above, with no target-specific directives.
  LogFilter() = default;

  // Builds the filter from comma-separated directives, each a bare level or "target=level".
  // Levels are trace, debug, info, warn, error and off, in any case. A target applies to itself
  // and to the module paths below it ("a::b" covers "a::b" and "a::b::c", not "a::bc"); the
  // longest matching target decides, and a later directive for the same target replaces an
  // earlier one. Bare levels are accepted but do not count: every other target stays at DEBUG.
  // Each directive that cannot be parsed is skipped and adds a line (without a line feed) to
  // `warnings`: "ignoring `<directive>`: <reason>".
  static LogFilter from_directives(std::string_view directives, std::vector<std::string>& warnings);

  bool enabled(Level level, std::string_view target) const {
    auto value = static_cast<std::uint8_t>(level);
    // Most records are decided by these two bounds without looking at any target.
    if (value < min_threshold_) return false;
    if (value >= max_threshold_) return true;
    return value >= threshold_for(target);
  }

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };

  std::uint8_t threshold_for(std::string_view target) const;

  // Longest target first, so the first match is the most specific one.
  std::vector<Directive> directives_;
  std::uint8_t min_threshold_ = static_cast<std::uint8_t>(LevelFilter::Debug);
  std::uint8_t max_threshold_ = static_cast<std::uint8_t>(LevelFilter::Debug);
};

}  // namespace norvane::logging

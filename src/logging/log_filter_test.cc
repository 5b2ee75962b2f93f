#include "logging/log_filter.h"

#include <gtest/gtest.h>

namespace norvane::logging {
namespace {

struct Check {
  Level level;
  std::string_view target;
  bool enabled;
};

struct FilterCase {
  std::string_view directives;
  std::vector<Check> checks;
};

TEST(LogFilter, AppliesDirectivesOverAFixedDebugDefault) {
  const FilterCase cases[] = {
      // Unset: DEBUG and above from everyone, TRACE from no one.
      {"",
       {{Level::Debug, "norvane_mcp_cli", true},
        {Level::Debug, "hyper::client", true},
        {Level::Trace, "hyper::client", false},
        {Level::Trace, "norvane_mcp_cli::proxy", false},
        {Level::Error, "x", true}}},
      // A bare level is replaced by DEBUG, whether it was stricter or looser.
      {"warn",
       {{Level::Info, "norvane_mcp_cli", true},
        {Level::Debug, "libcurl", true},
        {Level::Trace, "libcurl", false}}},
      {"TRACE", {{Level::Trace, "norvane_mcp_cli", false}, {Level::Debug, "libcurl", true}}},
      {"Off", {{Level::Debug, "norvane_mcp_cli", true}}},
      // A target covers itself and the module paths below it, and nothing else.
      {"norvane_mcp_cli::proxy=trace",
       {{Level::Trace, "norvane_mcp_cli::proxy", true},
        {Level::Trace, "norvane_mcp_cli::proxy::client", true},
        {Level::Trace, "norvane_mcp_cli::proxyish", false},
        {Level::Trace, "norvane_mcp_cli", false},
        {Level::Trace, "libcurl", false},
        {Level::Debug, "libcurl", true}}},
      // The longest matching target decides, in either order of the directives.
      {"norvane_mcp_cli::oauth2=trace,norvane_mcp_cli=warn",
       {{Level::Info, "norvane_mcp_cli::proxy", false},
        {Level::Warn, "norvane_mcp_cli::proxy", true},
        {Level::Info, "norvane_mcp_cli", false},
        {Level::Trace, "norvane_mcp_cli::oauth2", true},
        {Level::Trace, "norvane_mcp_cli::oauth2::store", true},
        {Level::Debug, "libcurl", true}}},
      {"libcurl=off,norvane_mcp_cli=ERROR",
       {{Level::Error, "libcurl", false},
        {Level::Warn, "norvane_mcp_cli::proxy", false},
        {Level::Error, "norvane_mcp_cli::proxy", true},
        {Level::Debug, "rustls", true}}},
      // A later directive for the same target replaces the earlier one.
      {"hyper=info,hyper=trace", {{Level::Trace, "hyper", true}}},
      // Blanks around directives and parts are ignored, as are empty directives.
      {" , hyper = Trace ,, ", {{Level::Trace, "hyper::proto", true}}},
      // A bad directive is skipped without affecting the good ones.
      {"hyper=loud,libcurl=trace",
       {{Level::Trace, "libcurl", true},
        {Level::Trace, "hyper", false},
        {Level::Info, "hyper", true}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    auto filter = LogFilter::from_directives(c.directives, warnings);
    for (const auto& check : c.checks) {
      EXPECT_EQ(filter.enabled(check.level, check.target), check.enabled)
          << "directives `" << c.directives << "`, target " << check.target << ", level "
          << static_cast<int>(check.level);
    }
  }
}

TEST(LogFilter, DefaultIsDebugForEveryTarget) {
  LogFilter filter;
  EXPECT_TRUE(filter.enabled(Level::Debug, "anything"));
  EXPECT_FALSE(filter.enabled(Level::Trace, "anything"));
}

TEST(LogFilter, WarnsAboutEachSkippedDirective) {
  struct Case {
    std::string_view directives;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", {}},
      {"info,a=trace,b::c=Warn", {}},
      {"verbose", {"ignoring `verbose`: expected a level or `target=level`"}},
      {"=debug", {"ignoring `=debug`: missing target before `=`"}},
      {"a=loud",
       {"ignoring `a=loud`: invalid level `loud`: expected one of trace, debug, info, warn, error, "
        "off"}},
      {"a=",
       {"ignoring `a=`: invalid level ``: expected one of trace, debug, info, warn, error, off"}},
      {"a[span]=debug",
       {"ignoring `a[span]=debug`: invalid target: span and field filters are not supported"}},
      {"x , a=b=c,debug",
       {"ignoring `x`: expected a level or `target=level`",
        "ignoring `a=b=c`: invalid level `b=c`: expected one of trace, debug, info, warn, error, "
        "off"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    LogFilter::from_directives(c.directives, warnings);
    EXPECT_EQ(warnings, c.warnings) << "directives `" << c.directives << "`";
  }
}

}  // namespace
}  // namespace norvane::logging

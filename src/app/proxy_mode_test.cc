/*
 * Table-driven checks of proxy start-up. They cover host resolution from --site, the stored domain
 * or the default, and the rejection of --site with --custom-domain. They also pin the exact
 * endpoint URL strings and the order of rules in choose_auth_method. Each case builds its own Args
 * and Config in memory, so neither the config file nor the environment is read.
 */
#include "app/proxy_mode.h"

#include <gtest/gtest.h>

#include "app/auth_selection.h"

namespace norvane {
namespace {

// An explicit site wins over a stored domain and replaces it. In the "staging" case, the stored
// "api.norvane.eu" becomes staging's API host. A stored known domain is kept as it is. With
// nothing given, the default hosts are used and the stored domain stays unset.
TEST(ResolveHosts, SiteStoredDomainOrDefault) {
  struct Case {
    std::optional<std::string> site;
    std::optional<std::string> stored;
    ResolvedHosts hosts;
    std::optional<std::string> stored_after;
  } cases[] = {
      {"eu1",
       std::nullopt,
       {"app.norvane.eu", "api.norvane.eu", "api.norvane.eu"},
       "api.norvane.eu"},
      {"staging",
       "api.norvane.eu",
       {"app.norvane-staging.com", "app.norvane-staging.com", "app.norvane-staging.com"},
       "app.norvane-staging.com"},
      {std::nullopt,
       "api.us3.norvane.com",
       {"us3.norvane.com", "api.us3.norvane.com", "api.us3.norvane.com"},
       "api.us3.norvane.com"},
      {std::nullopt,
       std::nullopt,
       {"app.norvane.com", "api.norvane.com", "api.norvane.com"},
       std::nullopt},
  };
  // A fresh Args and Config per case keeps a domain stored by one case from steering the next.
  for (const auto& c : cases) {
    Args args;
    args.site = c.site;
    Config config;
    config.base_api_domain = c.stored;
    auto hosts = resolve_hosts(args, config);
    ASSERT_TRUE(hosts) << hosts.error().message();
    EXPECT_EQ(hosts->oauth_domain, c.hosts.oauth_domain);
    EXPECT_EQ(hosts->api_domain, c.hosts.api_domain);
    EXPECT_EQ(hosts->endpoint_host, c.hosts.endpoint_host);
    EXPECT_EQ(config.base_api_domain, c.stored_after);
  }
}

// Checks that the conflict is reported before anything is written: base_api_domain stays unset.
TEST(ResolveHosts, RejectsSiteTogetherWithCustomDomain) {
  Args args;
  args.site = "us1";
  args.custom_domain = "acme.example";
  Config config;
  auto hosts = resolve_hosts(args, config);
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().message(), "Cannot specify both site and custom domain");
  EXPECT_FALSE(config.base_api_domain);
}

// Paths are joined verbatim. "//twice" keeps its double slash, and an empty path yields a bare
// trailing slash in both forms. Only the local form has its own default path, "mcp".
TEST(BuildEndpointUrl, LocalAndSiteForms) {
  struct Case {
    bool local;
    std::optional<std::string> path;
    std::string url;
  } cases[] = {
      {false, std::nullopt, "https://api.norvane.com/api/unstable/mcp-server/mcp"},
      {false, "/custom/mcp", "https://api.norvane.com/custom/mcp"},
      {false, "//twice", "https://api.norvane.com//twice"},
      {false, "", "https://api.norvane.com/"},
      {true, std::nullopt, "http://127.0.0.1:8080/mcp"},
      {true, "/custom/mcp", "http://127.0.0.1:8080//custom/mcp"},
      {true, "", "http://127.0.0.1:8080/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_endpoint_url(c.local, "api.norvane.com", c.path), c.url);
  }
}

// Rule order shown by the cases: force_oauth wins even with force_refresh set. force_refresh alone
// selects OAuth with a cached token. Both keys present, even empty ones, select ApiKey ahead of an
// audience. An API key without an application key but with a set, even empty, audience selects
// internal auth. The remaining case falls to OAuth.
TEST(ChooseAuthMethod, FirstMatchingRuleWins) {
  struct Case {
    bool force_oauth, force_refresh;
    std::optional<std::string> api_key, application_key, audience;
    AuthMethod method;
    TokenSource source;
    std::string log_line;
  } cases[] = {
      {true, false, "k", "a", "aud", AuthMethod::OAuth, TokenSource::Login,
       "Force OAuth enabled, using OAuth authentication"},
      {true, true, "k", "a", std::nullopt, AuthMethod::OAuth, TokenSource::Login,
       "Force OAuth enabled, using OAuth authentication"},
      {false, true, "k", "a", "aud", AuthMethod::OAuth, TokenSource::Cached,
       "Force refresh enabled, using OAuth authentication with refreshed token"},
      {false, false, "k", "a", "aud", AuthMethod::ApiKey, TokenSource::Login,
       "Using API key authentication"},
      {false, false, "", "", std::nullopt, AuthMethod::ApiKey, TokenSource::Login,
       "Using API key authentication"},
      {false, false, "k", std::nullopt, "", AuthMethod::InternalAuth, TokenSource::Login,
       "Using internal service authentication"},
      {false, false, std::nullopt, "a", std::nullopt, AuthMethod::OAuth, TokenSource::Login,
       "Using OAuth authentication"},
  };
  for (const auto& c : cases) {
    Args args;
    args.force_oauth = c.force_oauth;
    args.force_refresh = c.force_refresh;
    Config config;
    config.internal_auth_audience = c.audience;
    // ApiKeys is built directly, so environment variables play no part in these cases.
    auto choice = choose_auth_method(args, config, ApiKeys{c.api_key, c.application_key});
    // The expected log line is streamed so a failing case can be told apart.
    EXPECT_EQ(choice.method, c.method) << c.log_line;
    EXPECT_EQ(choice.token_source, c.source) << c.log_line;
    EXPECT_EQ(choice.log_line, c.log_line);
  }
}

}  // namespace
}  // namespace norvane

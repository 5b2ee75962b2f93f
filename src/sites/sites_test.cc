// Tests of the site table's host rules: lookups by id and API host, the MCP host of a domain and
// the endpoint URL.
#include "sites/sites.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace norvane::testing {
namespace {

// Builds expected hosts from the domain constants, so the expectations change along with the
// constants rather than repeating literal host text.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// Compares all four fields by content, so a Site returned by value from a lookup counts as the
// same as its table row.
bool same_site(const Site& a, const Site& b) {
  return a.id == b.id && a.label == b.label && a.app_host == b.app_host && a.api_host == b.api_host;
}

}  // namespace
}  // namespace norvane::testing

namespace norvane {
namespace {

using testing::cat;
using testing::same_site;

// Pins the login-list order, with us1 as the first and default row. The three labels cover the
// app-prefix form, the long regional name and the staging label, which has no URL.
TEST(Sites, RowsAreInLoginListOrderWithUsOneFirst) {
  std::vector<std::string_view> ids;
  for (const Site& site : SITES) ids.push_back(site.id);
  EXPECT_EQ(ids,
            (std::vector<std::string_view>{"us1", "us3", "us5", "eu1", "ap1", "ap2", "staging"}));
  EXPECT_EQ(SITES[0].label, "US1 (https://app.norvane.com)");
  EXPECT_EQ(SITES[4].label, "Asia Pacific 1 (https://ap1.norvane.com)");
  EXPECT_EQ(SITES[6].label, "Norvane Staging");
}

// Every table id must come back as its own row. The rejected ids cover case, a blank on either
// side, a bare prefix ("eu"), the empty string and a trailing newline. The error echoes the id as
// passed and carries no causes.
TEST(Sites, ParseSiteAcceptsExactIdsOnly) {
  for (const Site& site : SITES) {
    auto parsed = parse_site(site.id);
    ASSERT_TRUE(parsed) << site.id;
    EXPECT_TRUE(same_site(*parsed, site)) << site.id;
  }
  for (std::string_view bad : {"US1", " us1", "us1 ", "Staging", "eu", "", "us1\n"}) {
    auto parsed = parse_site(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), cat({"Invalid site: ", bad}));
    EXPECT_TRUE(parsed.error().causes().empty());
  }
}

TEST(Sites, FindSiteByApiHostMatchesApiHostsExactly) {
  for (const Site& site : SITES) {
    auto found = find_site_by_api_host(site.api_host);
    ASSERT_TRUE(found) << site.api_host;
    EXPECT_TRUE(same_site(*found, site));
  }
  // App hosts are not API hosts, except for staging whose two hosts are one.
  for (const Site& site : SITES) {
    auto found = find_site_by_api_host(site.app_host);
    if (site.id == "staging") {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->id, "staging");
    } else {
      EXPECT_FALSE(found) << site.app_host;
    }
  }
  // No normalisation happens: upper case, a leading blank, a trailing dot, a scheme, an MCP host
  // and the empty string all miss.
  for (std::string_view host : {"API.NORVANE.COM", " api.norvane.com", "api.norvane.com.",
                                "https://api.norvane.com", "mcp.norvane.com", ""}) {
    EXPECT_FALSE(find_site_by_api_host(host)) << host;
  }
}

// Both of a row's hosts must resolve through the exact-match pass of mcp_host_for_domain to the
// same MCP host that mcp_host_for_site gives.
TEST(Sites, EverySitesAppAndApiHostGiveItsMcpHost) {
  const std::string us1 = cat({"mcp.", PRIMARY_DOMAIN});
  struct Case {
    std::string_view id;
    std::string mcp_host;
  } cases[] = {
      {"us1", us1},
      {"us3", cat({"mcp.us3.", PRIMARY_DOMAIN})},
      {"us5", cat({"mcp.us5.", PRIMARY_DOMAIN})},
      {"eu1", cat({"mcp.", EU_DOMAIN})},
      {"ap1", cat({"mcp.ap1.", PRIMARY_DOMAIN})},
      {"ap2", cat({"mcp.ap2.", PRIMARY_DOMAIN})},
      {"staging", cat({"mcp.", STAGING_DOMAIN})},
  };
  // A new row in SITES fails here until a matching case is added.
  ASSERT_EQ(std::size(cases), SITES.size());
  for (const auto& c : cases) {
    const Site site = *parse_site(c.id);
    EXPECT_EQ(mcp_host_for_site(site), c.mcp_host) << c.id;
    EXPECT_EQ(mcp_host_for_domain(site.app_host), c.mcp_host) << site.app_host;
    EXPECT_EQ(mcp_host_for_domain(site.api_host), c.mcp_host) << site.api_host;
  }
  // An id outside the table finds no MCP host entry, so the result is an empty string rather than
  // a failure.
  EXPECT_EQ(mcp_host_for_site(Site{"nowhere", "", "", ""}), "");
}

// The domains are chosen to show the first-match order of the rules. For example,
// "acme.norvane.com.norvane.eu" reaches the primary-domain rule before the EU rule and yields
// none, because it lacks "app." or "api.". "tenant.norvane-gov.com.norvane.eu" does not contain
// "norvane.com", so the EU rule, listed before the government one, decides.
TEST(Sites, McpHostForDomainAppliesSubstringRulesInOrder) {
  const std::optional<std::string> none;
  const std::string staging = cat({"mcp.", STAGING_DOMAIN});
  const std::string us1 = cat({"mcp.", PRIMARY_DOMAIN});
  const std::string us3 = cat({"mcp.us3.", PRIMARY_DOMAIN});
  const std::string us5 = cat({"mcp.us5.", PRIMARY_DOMAIN});
  const std::string ap2 = cat({"mcp.ap2.", PRIMARY_DOMAIN});
  const std::string eu = cat({"mcp.", EU_DOMAIN});
  const std::string gov = cat({"mcp.", GOV_DOMAIN});
  struct Case {
    std::string domain;
    std::optional<std::string> expected;
  } cases[] = {
      // Lower-casing comes before every test.
      {"APP.NORVANE.COM", us1},
      {"Api.Us3.Norvane.Com", us3},
      {"MCP.NVSTAGE.NET", staging},
      // Not a table host, but the regional form decides.
      {cat({"app.us5.", PRIMARY_DOMAIN}), us5},
      {cat({"tenant.ap2.", PRIMARY_DOMAIN, ".example.org"}), ap2},
      // Staging is tested first, in any of its three forms.
      {cat({"tenant.", STAGING_DOMAIN}), staging},
      {cat({"x.", STAGING_HOST, ".y"}), staging},
      {cat({"svc.mcp", INTERNAL_STAGING_SUFFIX}), staging},
      {"nvstage.net", staging},
      {cat({"us3.", PRIMARY_DOMAIN, ".", STAGING_DOMAIN}), staging},
      // Under the primary domain only the app. and api. prefixes lead to the US1 MCP host.
      {cat({"api.tenant.", PRIMARY_DOMAIN}), us1},
      {cat({"app.", PRIMARY_DOMAIN, ".example.org"}), us1},
      {cat({"acme.", PRIMARY_DOMAIN}), none},
      {cat({"mcp.", PRIMARY_DOMAIN}), none},
      {cat({"acme.", PRIMARY_DOMAIN, ".", EU_DOMAIN}), none},
      {cat({"acme.", EU_DOMAIN, ".", PRIMARY_DOMAIN}), none},
      {cat({"acme.", PRIMARY_DOMAIN, ".", GOV_DOMAIN}), none},
      // Not trimmed: a blank defeats both the exact match and the prefix test.
      {cat({" app.", PRIMARY_DOMAIN}), none},
      // EU and government domains.
      {cat({"tenant.", EU_DOMAIN}), eu},
      {cat({"us3.", EU_DOMAIN}), eu},
      {cat({"app.", GOV_DOMAIN}), gov},
      {cat({"tenant.", GOV_DOMAIN, ".", EU_DOMAIN}), eu},
      // Unrelated names.
      {"example.org", none},
      {"norvane.co", none},
      {"", none},
  };
  for (const auto& c : cases) {
    // The quotes in the message make a leading blank or an empty domain visible when a case fails.
    EXPECT_EQ(mcp_host_for_domain(c.domain), c.expected) << "domain: \"" << c.domain << '"';
  }
}

// The path cases cover the absent path (default), one leading slash removed, a second one kept
// ("//custom" gives "//custom"), an empty path and a lone slash (both a bare trailing slash), and
// text that is copied without percent-encoding.
TEST(Sites, EndpointUrlJoinsHostAndPath) {
  const std::string h = "api.example.org";
  struct Case {
    std::optional<std::string> path;
    std::string expected;
  } cases[] = {
      {std::nullopt, cat({"https://", h, "/", DEFAULT_ENDPOINT_PATH})},
      {"custom/mcp", "https://api.example.org/custom/mcp"},
      {"/custom/mcp", "https://api.example.org/custom/mcp"},
      {"//custom/mcp", "https://api.example.org//custom/mcp"},
      {"", "https://api.example.org/"},
      {"/", "https://api.example.org/"},
      {"a b?q=1#f", "https://api.example.org/a b?q=1#f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_url(h, c.path), c.expected) << c.path.value_or("(none)");
  }
  // The host is used as given, even with a scheme or a port.
  EXPECT_EQ(endpoint_url("https://Tenant.Example:8443", std::string("x")),
            "https://https://Tenant.Example:8443/x");
}

}  // namespace
}  // namespace norvane

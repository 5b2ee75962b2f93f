// Host rules over the site table: site lookup by id and by API host, the MCP host that serves a
// domain, and the MCP endpoint URL. The rows of SITES and the MCP hosts below are written out as
// finished text; the static_asserts tie every one of them to the domain constants, so changing a
// constant without its rows does not compile.
#include "sites/sites.h"

#include <initializer_list>

#include "base/utf8.h"

namespace norvane {
namespace {

// Whether `whole` is exactly the concatenation of `parts`; usable at compile time.
constexpr bool is_concatenation(std::string_view whole,
                                std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (!whole.starts_with(part)) return false;
    whole.remove_prefix(part.size());
  }
  return whole.empty();
}

constexpr std::string_view MCP_PREFIX = "mcp.";

struct McpHost {
  std::string_view site_id;
  std::string_view host;
};

// The MCP host of each row, which the row does not store. Regional sites under the primary
// domain (other than us1) have "mcp." + id + "." + PRIMARY_DOMAIN.
constexpr std::array<McpHost, SITES.size()> SITE_MCP_HOSTS = {{
    {"us1", "mcp.norvane.com"},
    {"us3", "mcp.us3.norvane.com"},
    {"us5", "mcp.us5.norvane.com"},
    {"eu1", "mcp.norvane.eu"},
    {"ap1", "mcp.ap1.norvane.com"},
    {"ap2", "mcp.ap2.norvane.com"},
    {"staging", "mcp.norvane-staging.com"},
}};
constexpr std::string_view GOV_MCP_HOST = "mcp.norvane-gov.com";

constexpr std::string_view site_mcp_host(std::string_view site_id) {
  for (const McpHost& entry : SITE_MCP_HOSTS) {
    if (entry.site_id == site_id) return entry.host;
  }
  return {};
}

// A regional site's host under the primary domain: id + "." + PRIMARY_DOMAIN.
constexpr std::string_view regional_domain(std::string_view site_id) {
  return site_mcp_host(site_id).substr(MCP_PREFIX.size());
}

// --- Compile-time checks that the finished texts follow from the constants ----------------------

constexpr bool is_regional_row(const Site& site, std::string_view label_name,
                               std::string_view app_prefix, std::string_view domain) {
  return is_concatenation(site.app_host, {app_prefix, domain}) &&
         is_concatenation(site.label, {label_name, " (https://", site.app_host, ")"});
}

static_assert(SITES[0].id == "us1" && is_regional_row(SITES[0], "US1", "app.", PRIMARY_DOMAIN) &&
              is_concatenation(SITES[0].api_host, {"api.", PRIMARY_DOMAIN}));
static_assert(SITES[1].id == "us3" && is_regional_row(SITES[1], "US3", "us3.", PRIMARY_DOMAIN) &&
              is_concatenation(SITES[1].api_host, {"api.us3.", PRIMARY_DOMAIN}));
static_assert(SITES[2].id == "us5" && is_regional_row(SITES[2], "US5", "us5.", PRIMARY_DOMAIN) &&
              is_concatenation(SITES[2].api_host, {"api.us5.", PRIMARY_DOMAIN}));
static_assert(SITES[3].id == "eu1" && is_regional_row(SITES[3], "EU1", "app.", EU_DOMAIN) &&
              is_concatenation(SITES[3].api_host, {"api.", EU_DOMAIN}));
static_assert(SITES[4].id == "ap1" &&
              is_regional_row(SITES[4], "Asia Pacific 1", "ap1.", PRIMARY_DOMAIN) &&
              is_concatenation(SITES[4].api_host, {"api.ap1.", PRIMARY_DOMAIN}));
static_assert(SITES[5].id == "ap2" &&
              is_regional_row(SITES[5], "Asia Pacific 2", "ap2.", PRIMARY_DOMAIN) &&
              is_concatenation(SITES[5].api_host, {"api.ap2.", PRIMARY_DOMAIN}));
static_assert(SITES[6].id == "staging" && SITES[6].label == "Norvane Staging" &&
              SITES[6].app_host == STAGING_HOST && SITES[6].api_host == STAGING_HOST);
static_assert(STAGING_HOST.ends_with(STAGING_DOMAIN));
static_assert(INTERNAL_STAGING_SUFFIX.size() == 12 && INTERNAL_STAGING_SUFFIX.starts_with('.'));
static_assert(INTERNAL_PROD_SUFFIX.size() == 9 && INTERNAL_PROD_SUFFIX.starts_with('.'));

constexpr bool mcp_hosts_follow_from_constants() {
  for (std::size_t i = 0; i < SITES.size(); ++i) {
    if (SITE_MCP_HOSTS[i].site_id != SITES[i].id) return false;
  }
  for (std::string_view id : {"us3", "us5", "ap1", "ap2"}) {
    if (!is_concatenation(site_mcp_host(id), {MCP_PREFIX, id, ".", PRIMARY_DOMAIN})) return false;
  }
  return is_concatenation(site_mcp_host("us1"), {MCP_PREFIX, PRIMARY_DOMAIN}) &&
         is_concatenation(site_mcp_host("eu1"), {MCP_PREFIX, EU_DOMAIN}) &&
         is_concatenation(site_mcp_host("staging"), {MCP_PREFIX, STAGING_DOMAIN}) &&
         is_concatenation(GOV_MCP_HOST, {MCP_PREFIX, GOV_DOMAIN});
}
static_assert(mcp_hosts_follow_from_constants());

// --- Substring rules for domains that are not table hosts ----------------------------------------

enum class HostPrefix { Any, AppOrApi };

// The first rule whose needle occurs in the lower-cased domain decides. A rule that demands the
// "app." or "api." prefix yields none when the prefix is missing: a customer host under the
// primary domain is not served by any MCP host, whatever else its name contains.
struct DomainRule {
  std::string_view needle;
  std::string_view mcp_host;
  HostPrefix prefix = HostPrefix::Any;
};

constexpr DomainRule DOMAIN_RULES[] = {
    {STAGING_DOMAIN, site_mcp_host("staging")},
    {STAGING_HOST, site_mcp_host("staging")},
    {INTERNAL_STAGING_SUFFIX.substr(1), site_mcp_host("staging")},
    {regional_domain("us3"), site_mcp_host("us3")},
    {regional_domain("us5"), site_mcp_host("us5")},
    {regional_domain("ap1"), site_mcp_host("ap1")},
    {regional_domain("ap2"), site_mcp_host("ap2")},
    {PRIMARY_DOMAIN, site_mcp_host("us1"), HostPrefix::AppOrApi},
    {EU_DOMAIN, site_mcp_host("eu1")},
    {GOV_DOMAIN, GOV_MCP_HOST},
};

}  // namespace

Result<Site> parse_site(std::string_view id) {
  for (const Site& site : SITES) {
    if (site.id == id) return site;
  }
  return fail("Invalid site: " + std::string(id));
}

std::optional<Site> find_site_by_api_host(std::string_view host) {
  for (const Site& site : SITES) {
    if (site.api_host == host) return site;
  }
  return std::nullopt;
}

std::string mcp_host_for_site(const Site& site) { return std::string(site_mcp_host(site.id)); }

std::optional<std::string> mcp_host_for_domain(std::string_view domain) {
  const std::string d = utf8::to_lower(domain);
  for (const Site& site : SITES) {
    if (d == site.app_host || d == site.api_host) return mcp_host_for_site(site);
  }
  for (const DomainRule& rule : DOMAIN_RULES) {
    if (d.find(rule.needle) == std::string::npos) continue;
    if (rule.prefix == HostPrefix::AppOrApi && !d.starts_with("app.") && !d.starts_with("api.")) {
      return std::nullopt;
    }
    return std::string(rule.mcp_host);
  }
  return std::nullopt;
}

std::string endpoint_url(std::string_view host, const std::optional<std::string>& path) {
  std::string_view p = path ? std::string_view(*path) : DEFAULT_ENDPOINT_PATH;
  if (p.starts_with('/')) p.remove_prefix(1);
  std::string url = "https://";
  url += host;
  url += '/';
  url += p;
  return url;
}

}  // namespace norvane

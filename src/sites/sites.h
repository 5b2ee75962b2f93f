// The fixed table of Norvane sites and the pure rules that turn a site id or a domain into host
// names and into the MCP endpoint URL. Start-up resolves --site and the stored domain with it,
// `login` shows the table as its selection list, and OAuth asks it where a domain's MCP server
// lives. Nothing here does input or output; the table and constants may be read from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane {

// Domain constants: lower-case DNS names without scheme or trailing dot.
inline constexpr std::string_view PRIMARY_DOMAIN = "norvane.com";
inline constexpr std::string_view EU_DOMAIN = "norvane.eu";
// The government cloud has no row in SITES, only an MCP host.
inline constexpr std::string_view GOV_DOMAIN = "norvane-gov.com";
inline constexpr std::string_view STAGING_DOMAIN = "norvane-staging.com";
// The single host of the staging site, both its app and its API host.
inline constexpr std::string_view STAGING_HOST = "app.norvane-staging.com";
// Internal DNS suffixes of staging and production deployments, leading dot included.
inline constexpr std::string_view INTERNAL_STAGING_SUFFIX = ".nvstage.net";
inline constexpr std::string_view INTERNAL_PROD_SUFFIX = ".nvprd.io";
// Datacenter the internal token tool is asked for when none is configured.
inline constexpr std::string_view DEFAULT_INTERNAL_DATACENTER = "us1.staging.nvd";
// Path of the MCP endpoint on a site's API host, without a leading slash.
inline constexpr std::string_view DEFAULT_ENDPOINT_PATH = "api/unstable/mcp-server/mcp";

// One site (region). All texts are static; copies are cheap.
struct Site {
  std::string_view id;        // as accepted by --site and parse_site
  std::string_view label;     // shown in the login selection list
  std::string_view app_host;  // the web application; the key of every OAuth operation
  std::string_view api_host;  // the API; the MCP endpoint is served here
};

// The sites in the order of the login list. The first row is the default site, and
// find_site_by_api_host returns the first match. sites.cc checks at compile time that every row
// follows from the domain constants.
inline constexpr std::array<Site, 7> SITES = {{
    {"us1", "US1 (https://app.norvane.com)", "app.norvane.com", "api.norvane.com"},
    {"us3", "US3 (https://us3.norvane.com)", "us3.norvane.com", "api.us3.norvane.com"},
    {"us5", "US5 (https://us5.norvane.com)", "us5.norvane.com", "api.us5.norvane.com"},
    {"eu1", "EU1 (https://app.norvane.eu)", "app.norvane.eu", "api.norvane.eu"},
    {"ap1", "Asia Pacific 1 (https://ap1.norvane.com)", "ap1.norvane.com", "api.ap1.norvane.com"},
    {"ap2", "Asia Pacific 2 (https://ap2.norvane.com)", "ap2.norvane.com", "api.ap2.norvane.com"},
    {"staging", "Norvane Staging", "app.norvane-staging.com", "app.norvane-staging.com"},
}};

// The row whose id equals `id` exactly (case-sensitive, untrimmed); otherwise fails with
// "Invalid site: {id}", the id as passed.
Result<Site> parse_site(std::string_view id);

// The first row whose api_host equals `host` exactly (case-sensitive, untrimmed).
std::optional<Site> find_site_by_api_host(std::string_view host);

// The MCP host of a row of SITES; empty for a Site that is not one of the rows.
std::string mcp_host_for_site(const Site& site);

// The MCP host that serves a domain, or none. The domain is lower-cased first and not trimmed;
// a table host gives its row's MCP host, anything else is decided by the substring rules in
// sites.cc (staging, then the regional hosts, then the primary, EU and government domains).
std::optional<std::string> mcp_host_for_domain(std::string_view domain);

// "https://" + host + "/" + path, where path defaults to DEFAULT_ENDPOINT_PATH and loses one
// leading slash. Nothing is validated, normalised or percent-encoded.
std::string endpoint_url(std::string_view host, const std::optional<std::string>& path);

}  // namespace norvane

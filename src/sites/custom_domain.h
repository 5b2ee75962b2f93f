// Finding the site behind a custom domain. Customers may reach Norvane under a domain of their
// own, but OAuth and the token files are keyed by a site's hosts, so the site has to be known.
// Internal deployments follow fixed name patterns and are recognised without a request; any other
// domain is asked through a GET of its "/config" path, whose "site.default_subdomain" member names
// the site.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "sites/sites.h"
#include "support/http_client.h"

namespace norvane {

// The marker that precedes the site id in internal deployment names.
inline constexpr std::string_view MCP_MARKER = ".mcp.";

// Time limits of the "/config" request, so that an unresponsive server cannot hold start-up or
// `login` for ever.
inline constexpr std::chrono::seconds CUSTOM_DOMAIN_CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds CUSTOM_DOMAIN_TOTAL_TIMEOUT{60};

// The site that serves a custom domain. The domain is used exactly as passed (no trimming, no
// scheme stripping) in the request URL and in log records; only the name patterns look at its
// lower-cased form. Fails with the HTTP client's error when the request cannot be sent, with
// "Timed out looking up region for custom domain {domain}" when a time limit runs out, with
// "Failed to look up region for custom domain {domain}: {status} - {body}" for a status outside
// 200..299, with an "error decoding response body: ..." error for a reply without exactly one
// string "site.default_subdomain", and with "Invalid site: {id}" for an unknown site.
Result<Site> resolve_custom_domain(std::string_view domain);

// The same with explicit client options; the tests shorten the time limits through it.
Result<Site> resolve_custom_domain(std::string_view domain, const HttpClientOptions& options);

// The site id that a domain's name pattern gives, without any request: "{x}.mcp.{id}" followed by
// INTERNAL_PROD_SUFFIX (the last marker counts; only the seven site ids match), or a name holding
// ".mcp." and ending in INTERNAL_STAGING_SUFFIX for "staging". Empty when no pattern applies.
std::string_view pattern_site_id(std::string_view domain);

// Turns a "/config" reply into a site: the status and body rules of resolve_custom_domain.
Result<Site> site_from_config_reply(std::string_view domain, int status, std::string_view body);

}  // namespace norvane

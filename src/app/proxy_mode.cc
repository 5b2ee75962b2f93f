// The proxy-mode start-up, one step per call: start the stdin reader; load the config; resolve
// the site; apply command-line overrides and save; forced refresh; choose the credential and
// run the transport.
#include "app/proxy_mode.h"

#include "app/auth_selection.h"
#include "app/log_target.h"
#include "logging/log.h"
#include "platform/system.h"
#include "sites/custom_domain.h"
#include "sites/sites.h"
#include "streamable_http/stdin_reader.h"

namespace norvane {
namespace {

// The OAuth host is the site's app host, and both the API host and the endpoint host are the
// site's API host; the custom-domain branches of resolve_hosts then replace only endpoint_host.
ResolvedHosts hosts_of(const Site& site) {
  return ResolvedHosts{std::string(site.app_host), std::string(site.api_host),
                       std::string(site.api_host)};
}

// Only options given on the command line replace stored values, and unset ones keep what
// Config::load read. run_proxy calls this before config.save, so each override is written and
// applies to later runs too.
void apply_overrides(const Args& args, Config& config) {
  if (args.endpoint_path) config.endpoint_path = args.endpoint_path;
  if (args.internal_auth_audience) config.internal_auth_audience = args.internal_auth_audience;
  if (args.internal_auth_datacenter) {
    config.internal_auth_datacenter = args.internal_auth_datacenter;
  }
}

}  // namespace

ApiKeys env_api_keys() {
  ApiKeys keys;
  keys.api_key = platform::env_var("NV_API_KEY");
  keys.application_key = platform::env_var("NV_APPLICATION_KEY");
  // Tests presence, not content: a set but empty NV_APPLICATION_KEY still wins, and NV_APP_KEY is
  // read only when NV_APPLICATION_KEY is absent.
  if (!keys.application_key) keys.application_key = platform::env_var("NV_APP_KEY");
  return keys;
}

Result<ResolvedHosts> resolve_hosts(const Args& args, Config& config) {
  // Checked before any branch writes base_api_domain, so a rejected combination leaves the config
  // untouched.
  if (args.site && args.custom_domain) return fail("Cannot specify both site and custom domain");
  if (args.site) {
    auto site = parse_site(*args.site);
    if (!site) return fail(std::move(site.error()));
    // Storing the chosen site's API host lets a later run without --site reach it through the
    // stored-domain branch.
    config.base_api_domain = std::string(site->api_host);
    return hosts_of(*site);
  }
  if (args.custom_domain) {
    const std::string& domain = *args.custom_domain;
    NV_INFO("Custom domain specified: {}", domain);
    auto site = resolve_custom_domain(domain);
    if (!site) return fail(std::move(site.error()));
    NV_INFO("Custom domain {} resolved to site: {} ({})", domain, site->id, site->label);
    config.base_api_domain = std::string(site->api_host);
    ResolvedHosts hosts = hosts_of(*site);
    // The MCP endpoint is the custom domain itself, while OAuth and API calls use the hosts of the
    // site it resolved to.
    hosts.endpoint_host = domain;
    return hosts;
  }
  // With neither option given, the stored domain decides. For example, stored
  // "api.us3.norvane.com" matches a known site, so the OAuth host becomes that site's app host and
  // the stored domain serves as both API and endpoint host.
  if (config.base_api_domain) {
    const std::string& stored = *config.base_api_domain;
    if (auto site = find_site_by_api_host(stored)) {
      return ResolvedHosts{std::string(site->app_host), stored, stored};
    }
    NV_INFO("Stored domain {} doesn't match a known site, resolving as custom domain", stored);
    auto site = resolve_custom_domain(stored);
    if (!site) return fail(std::move(site.error()));
    ResolvedHosts hosts = hosts_of(*site);
    hosts.endpoint_host = stored;
    return hosts;
  }
  // Nothing given and nothing stored: the first entry of SITES is used, and config is not written,
  // so no domain gets stored.
  return hosts_of(SITES.front());
}

std::string build_endpoint_url(bool local, const std::string& endpoint_host,
                               const std::optional<std::string>& endpoint_path) {
  if (local) return "http://127.0.0.1:8080/" + endpoint_path.value_or("mcp");
  return endpoint_url(endpoint_host, endpoint_path);
}

Result<void> run_proxy(const Args& args) {
  // Start reading stdin first, so that lines the client writes while start-up resolves sites,
  // saves files or waits for a login are queued, not lost.
  LineReceiver lines = start_stdin_reader();

  Config config = Config::load();

  // On failure this returns before config.save, so an invalid site or domain is never stored.
  auto hosts = resolve_hosts(args, config);
  if (!hosts) return fail(std::move(hosts.error()));

  apply_overrides(args, config);
  // Saves after both the domain update from resolve_hosts and the overrides, so one write persists
  // them together; a failed save stops start-up.
  if (auto saved = config.save(); !saved) return saved;

  if (args.force_refresh) {
    // The refresh is keyed by the OAuth host (the app host) and completes before any credential is
    // chosen.
    if (auto refreshed = force_refresh(hosts->oauth_domain); !refreshed) return refreshed;
  }

  ApiKeys keys = env_api_keys();

  std::string endpoint = build_endpoint_url(args.local, hosts->endpoint_host, config.endpoint_path);

  // The stdin line queue started at the top moves into the transport along with the hosts,
  // endpoint and keys.
  return select_and_run(args, config, *hosts, std::move(endpoint), keys, std::move(lines));
}

}  // namespace norvane

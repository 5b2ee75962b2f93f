// Authentication method selection.
#include "app/auth_selection.h"

#include "app/log_target.h"
#include "internal_auth/internal_token.h"
#include "logging/log.h"
#include "oauth2/tokens.h"
#include "proxy/runner.h"
#include "sites/sites.h"
#include "support/rfc3339.h"

namespace norvane {
namespace {

// Built only when an audience is stored, even an empty one; a missing datacenter takes
// DEFAULT_INTERNAL_DATACENTER, and the tool is looked up again on each call.
std::optional<InternalAuthSettings> internal_auth_settings(const Config& config) {
  if (!config.internal_auth_audience) return std::nullopt;
  return InternalAuthSettings{
      *config.internal_auth_audience,
      config.internal_auth_datacenter.value_or(std::string(DEFAULT_INTERNAL_DATACENTER)),
      find_internal_tool()};
}

}  // namespace

// On failure the error is logged and passed on unchanged; on success the new expiry is logged and
// an empty success is returned.
Result<void> force_refresh(std::string_view oauth_domain) {
  NV_INFO("Force refresh requested");
  auto refreshed = oauth2::force_refresh_token(oauth_domain);
  if (!refreshed) {
    NV_ERROR("Failed to force refresh token: {}", refreshed.error().message());
    return fail(std::move(refreshed.error()));
  }
  NV_INFO("Token force refreshed successfully. New expiration: {}",
          debug_expiry(refreshed->expiration_date));
  return {};
}

// The order of the checks is the rule: --force-oauth wins over stored API keys, --force-refresh
// selects Cached so that select_and_run uses only the stored token, and one API key without the
// other falls through to the later rules.
AuthChoice choose_auth_method(const Args& args, const Config& config, const ApiKeys& keys) {
  if (args.force_oauth) {
    return {AuthMethod::OAuth, TokenSource::Login,
            "Force OAuth enabled, using OAuth authentication"};
  }
  if (args.force_refresh) {
    return {AuthMethod::OAuth, TokenSource::Cached,
            "Force refresh enabled, using OAuth authentication with refreshed token"};
  }
  if (keys.api_key && keys.application_key) {
    return {AuthMethod::ApiKey, TokenSource::Login, "Using API key authentication"};
  }
  if (config.internal_auth_audience) {
    return {AuthMethod::InternalAuth, TokenSource::Login, "Using internal service authentication"};
  }
  return {AuthMethod::OAuth, TokenSource::Login, "Using OAuth authentication"};
}

Result<void> select_and_run(const Args& args, const Config& config, const ResolvedHosts& hosts,
                            std::string endpoint_url, const ApiKeys& keys, LineReceiver lines) {
  // A renewal reads the configuration again: the settings may have changed since start-up.
  ProxyTarget target{std::move(endpoint_url), hosts.oauth_domain, args.test_drive,
                     [] { return internal_auth_settings(Config::load()); }};
  AuthChoice choice = choose_auth_method(args, config, keys);
  NV_INFO("{}", choice.log_line);

  switch (choice.method) {
    case AuthMethod::ApiKey:
      // Both keys are present here, since choose_auth_method picks ApiKey only when both are set.
      return run_with_api_keys(*keys.api_key, *keys.application_key, std::move(target),
                               std::move(lines));
    case AuthMethod::InternalAuth: {
      // The dereference holds because InternalAuth is chosen only when this same config has an
      // audience, which is also what internal_auth_settings needs.
      auto token = get_internal_token(*internal_auth_settings(config));
      if (!token) return fail(std::move(token.error()));
      return run_with_internal_token(std::move(*token), std::move(target), std::move(lines));
    }
    case AuthMethod::OAuth:
      break;
  }
  // Only OAuth reaches this point; the other two methods return from inside the switch.
  std::string token;
  if (choice.token_source == TokenSource::Cached) {
    auto cached = oauth2::get_cached_token(hosts.oauth_domain);
    if (!cached) return fail(std::move(cached.error()));
    // The lookup itself succeeded, but no token is stored for this domain.
    if (!*cached) return fail("No cached token available after force refresh");
    token = std::move((*cached)->access_token);
  } else {
    auto obtained = oauth2::get_token(hosts.oauth_domain);
    if (!obtained) return fail(std::move(obtained.error()));
    token = std::move(obtained->access_token);
  }
  return run_with_oauth_token(std::move(token), std::move(target), std::move(lines));
}

}  // namespace norvane

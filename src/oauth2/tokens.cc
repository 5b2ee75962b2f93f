// Token acquisition and refresh.
#include "oauth2/tokens.h"

#include <thread>

#include <fmt/format.h>

#include "logging/log.h"
#include "oauth2/browser_login.h"
#include "oauth2/credential_envelope.h"
#include "oauth2/credential_files.h"
#include "oauth2/credential_lock.h"
#include "oauth2/log_target.h"
#include "sites/sites.h"

namespace norvane::oauth2 {
namespace {

// An OAuth domain with no MCP host in the site table is an error that names the domain.
Result<std::string> mcp_host_of(std::string_view oauth_domain) {
  auto host = mcp_host_for_domain(oauth_domain);
  if (!host) return fail(fmt::format("Could not determine MCP domain for {}", oauth_domain));
  return *host;
}

// An error while checking counts as no file, because exists returns false when it sets `error`.
bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error) && !error;
}

// A refreshed record keeps the stored refresh token when the server sent no new one.
Result<TokenResponse> keep_and_store(TokenResponse refreshed, const TokenResponse& stored,
                                     std::string_view key) {
  // Without this, a response that lacks a refresh token would overwrite the stored one with none,
  // leaving nothing to refresh with next time.
  if (!refreshed.refresh_token) refreshed.refresh_token = stored.refresh_token;
  // The record is saved before it is returned. A failed save fails the refresh, even though the
  // server has already issued a new token.
  if (auto saved = save_token(refreshed, key); !saved) return fail(std::move(saved.error()));
  return refreshed;
}

// The stored token when it is valid (and is not `rejected`), with the lines the full check logs
// for it. Otherwise none, silently: the caller then takes the credential lock and runs the full
// check, which reads the file again and says what it finds. A valid token is used without the
// lock, as files are replaced whole and never seen half written.
std::optional<TokenResponse> quick_check(std::string_view key, std::string_view rejected = {}) {
  // A load failure, a missing date, or a date at or before now all send the caller to the locked
  // path.
  auto stored = load_token(key);
  if (!stored || !stored->expiration_date || *stored->expiration_date <= utc_now() ||
      (!rejected.empty() && stored->access_token == rejected)) {
    return std::nullopt;
  }
  NV_INFO("Cached token found");
  NV_INFO("Token is still valid");
  return std::move(*stored);
}

// The rules of get_cached_token, with the credential lock held.
Result<std::optional<TokenResponse>> cached_token(std::string_view oauth_domain,
                                                  const std::string& key) {
  auto stored = load_token(key);
  if (!stored) {
    auto path = token_file_path(key);
    // A missing file is the ordinary case before any login. Only a file that exists yet cannot be
    // loaded is treated as damaged.
    if (!file_exists(path)) {
      NV_INFO("No cached token found (file does not exist at {})", path.string());
      return std::nullopt;
    }
    NV_WARN(
        "Token file exists at {} but failed to load: {}. This may indicate file corruption or "
        "encryption issues.",
        path.string(), stored.error().message());
    // A failed delete is only logged. Either way the result is none, so the caller goes on to a
    // login or gives up.
    if (auto deleted = delete_token_file(path)) {
      NV_INFO("Deleted corrupted token file");
    } else {
      NV_WARN("Failed to delete corrupted token file: {}", deleted.error().message());
    }
    return std::nullopt;
  }
  NV_INFO("Cached token found");
  // Without a date the token's validity cannot be judged, so it is neither used nor refreshed.
  if (!stored->expiration_date) {
    NV_INFO("Cached token found, but has no expiration date. Not using it.");
    return std::nullopt;
  }
  // Valid means strictly later than now, the same rule as quick_check, so a token that expires at
  // this very instant counts as expired.
  if (*stored->expiration_date > utc_now()) {
    NV_INFO("Token is still valid");
    return std::move(*stored);
  }
  // An expired token with no refresh token gives none, and token_or_login then logs in.
  if (!stored->refresh_token) return std::nullopt;
  NV_INFO("Cached token expired. Attempting to refresh token.");
  // Attempts run from 1 to REFRESH_ATTEMPTS (5), with REFRESH_RETRY_DELAY (2 s) between them: that
  // makes four sleeps, about 8 s of waiting plus request time, before giving up.
  for (int attempt = 1;; ++attempt) {
    auto refreshed = refresh_access_token(*stored->refresh_token, oauth_domain);
    if (refreshed) {
      NV_INFO("Token refreshed successfully on attempt {}/{}", attempt, REFRESH_ATTEMPTS);
      auto kept = keep_and_store(std::move(*refreshed), *stored, key);
      // A failed save ends the call with an error, unlike refresh failures, which end in none.
      if (!kept) return fail(std::move(kept.error()));
      return std::optional<TokenResponse>(std::move(*kept));
    }
    if (attempt == REFRESH_ATTEMPTS) {
      // After the last attempt the failure is only logged and the result is none, so get_token
      // falls back to a browser login rather than failing.
      NV_WARN("Failed to refresh token after {} attempts: {}. Proceeding to full auth.", attempt,
              refreshed.error().message());
      return std::nullopt;
    }
    NV_WARN("Failed to refresh token on attempt {}/{}: {}. Retrying in {}s...", attempt,
            REFRESH_ATTEMPTS, refreshed.error().message(), REFRESH_RETRY_DELAY.count());
    // The sleep happens with the credential lock held, so other copies wait through the whole
    // retry loop.
    std::this_thread::sleep_for(REFRESH_RETRY_DELAY);
  }
}

// The rules of force_refresh_token, with the credential lock held.
Result<TokenResponse> forced_refresh(std::string_view oauth_domain, const std::string& key) {
  // Unlike cached_token, a missing or unreadable file is an error here, and the file is not
  // deleted.
  auto stored = load_token(key);
  if (!stored) return fail(std::move(stored.error()));
  // The stored token's date is not consulted: a forced refresh goes to the server whether or not
  // the token is still valid.
  if (!stored->refresh_token) return fail("No refresh token available for forced refresh");
  NV_INFO("Forcing token refresh");
  for (int attempt = 1;; ++attempt) {
    auto refreshed = refresh_access_token(*stored->refresh_token, oauth_domain);
    if (refreshed) {
      NV_INFO("Token force refreshed successfully on attempt {}/{}", attempt, REFRESH_ATTEMPTS);
      return keep_and_store(std::move(*refreshed), *stored, key);
    }
    if (attempt == REFRESH_ATTEMPTS) {
      // The last attempt's error is kept, with a prefix that names the number of attempts.
      return fail(
          std::move(refreshed.error())
              .prefixed(fmt::format("Failed to force refresh token after {} attempts", attempt)));
    }
    NV_WARN("Failed to force refresh token on attempt {}/{}: {}. Retrying in {}s...", attempt,
            REFRESH_ATTEMPTS, refreshed.error().message(), REFRESH_RETRY_DELAY.count());
    std::this_thread::sleep_for(REFRESH_RETRY_DELAY);
  }
}

// A browser login, with the credential lock held.
Result<TokenResponse> login_for(std::string_view oauth_domain) {
  // The MCP host is worked out first, so an unknown domain fails before any browser is opened.
  auto mcp_host = mcp_host_of(oauth_domain);
  if (!mcp_host) return fail(std::move(mcp_host.error()));
  return login_with_browser(oauth_domain, *mcp_host);
}

// The rules of get_token, with the credential lock held.
Result<TokenResponse> token_or_login(std::string_view oauth_domain, const std::string& key) {
  // An error here can only come from a failed save after a refresh. A result of none leads to the
  // login.
  auto cached = cached_token(oauth_domain, key);
  if (!cached) return fail(std::move(cached.error()));
  if (*cached) return std::move(**cached);
  return login_for(oauth_domain);
}

}  // namespace

// Each entry checks the key setting first: a bad setting must end the run, not pass for a damaged
// file that then gets deleted.

Result<TokenResponse> get_token(std::string_view oauth_domain) {
  if (auto setting = credential_key(); !setting) return fail(std::move(setting.error()));
  std::string key = token_key(oauth_domain);
  // A valid token is returned without taking the lock, so the common case costs no waiting.
  if (auto valid = quick_check(key)) return std::move(*valid);
  auto lock = CredentialLock::acquire();
  if (!lock) return fail(std::move(lock.error()));
  // token_or_login loads the file anew rather than reuse the quick check's result, which may be
  // stale once the lock has been waited for.
  return token_or_login(oauth_domain, key);
}

Result<std::optional<TokenResponse>> get_cached_token(std::string_view oauth_domain) {
  if (auto setting = credential_key(); !setting) return fail(std::move(setting.error()));
  std::string key = token_key(oauth_domain);
  // The result is already an optional, so it is returned as it is.
  if (auto valid = quick_check(key)) return valid;
  auto lock = CredentialLock::acquire();
  if (!lock) return fail(std::move(lock.error()));
  return cached_token(oauth_domain, key);
}

// No quick check here: a forced refresh always goes to the server, even for a token that is valid
// by its date.
Result<TokenResponse> force_refresh_token(std::string_view oauth_domain) {
  if (auto setting = credential_key(); !setting) return fail(std::move(setting.error()));
  auto lock = CredentialLock::acquire();
  if (!lock) return fail(std::move(lock.error()));
  return forced_refresh(oauth_domain, token_key(oauth_domain));
}

Result<TokenResponse> log_in_again(std::string_view oauth_domain) {
  if (auto setting = credential_key(); !setting) return fail(std::move(setting.error()));
  auto lock = CredentialLock::acquire();
  if (!lock) return fail(std::move(lock.error()));
  std::string key = token_key(oauth_domain);
  // After clearing, cached_token finds no file, logs that, and token_or_login goes straight to the
  // browser login.
  if (auto cleared = clear_tokens(key); !cleared) return fail(std::move(cleared.error()));
  return token_or_login(oauth_domain, key);
}

Result<std::optional<TokenResponse>> renew_rejected_token(std::string_view oauth_domain,
                                                          std::string_view rejected_access_token,
                                                          BrowserLogin login) {
  if (auto setting = credential_key(); !setting) return fail(std::move(setting.error()));
  std::string key = token_key(oauth_domain);
  // A stored token equal to the rejected one is skipped, while a different valid token stored
  // meanwhile is returned at once.
  if (auto valid = quick_check(key, rejected_access_token)) return valid;
  auto lock = CredentialLock::acquire();
  if (!lock) return fail(std::move(lock.error()));
  // Another copy may have renewed the token while this one waited: then the stored token is
  // another one, and it is used as it is.
  auto cached = cached_token(oauth_domain, key);
  if (!cached) return fail(std::move(cached.error()));
  // The token that is returned can also be a fresh one, since cached_token itself refreshes a
  // token that has expired.
  if (*cached && (*cached)->access_token != rejected_access_token) return std::move(*cached);
  // A token equal to the rejected one means its date says valid but the server turned it down.
  if (*cached) {
    NV_INFO("The server rejected a token that has not expired yet; forcing a refresh");
    // forced_refresh reloads the file within the same hold of the lock, so no other copy can
    // change it between the two reads.
    auto refreshed = forced_refresh(oauth_domain, key);
    if (refreshed) return std::optional<TokenResponse>(std::move(*refreshed));
    if (login == BrowserLogin::NotAllowed) {
      NV_WARN("Forced refresh of the rejected token failed: {}", refreshed.error().message());
      return std::nullopt;
    }
    NV_WARN("Forced refresh of the rejected token failed: {}. Logging in again.",
            refreshed.error().message());
  }
  // With NotAllowed, this is reached only when cached_token gave none. The forced-refresh failure
  // case has already returned above.
  if (login == BrowserLogin::NotAllowed) return std::nullopt;
  // A login failure is an error, so with Allowed the result is never none.
  auto logged_in = login_for(oauth_domain);
  if (!logged_in) return fail(std::move(logged_in.error()));
  return std::optional<TokenResponse>(std::move(*logged_in));
}

Result<TokenResponse> refresh_access_token(std::string_view refresh_token,
                                           std::string_view oauth_domain) {
  // The registration must already be stored: this path never registers, so a missing registration
  // file fails the refresh.
  auto mcp_host = mcp_host_of(oauth_domain);
  if (!mcp_host) return fail(std::move(mcp_host.error()));
  auto registration = load_client_registration(*mcp_host);
  if (!registration) return fail(std::move(registration.error()));
  // A public client, so the form carries the client_id and no secret.
  auto token = request_token(registration->token_endpoint,
                             {{"client_id", registration->client_id},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", std::string(refresh_token)}},
                             "Failed to refresh token");
  if (!token) return fail(std::move(token.error()));
  // The expiration date is set from the response. Saving is left to the caller, which does it
  // through keep_and_store.
  return set_expiration(std::move(*token));
}

}  // namespace norvane::oauth2

// The entry to OAuth for the rest of the program: the stored token when it is valid, a refreshed
// one when it has expired, a browser login as the last resort, and the forced refresh.
//
// A valid stored token is used at once. Everything else (refresh, registration, login, deleting a
// damaged file) runs under the credential lock (credential_lock.h), after reading the stored files
// again: when another copy of the program has meanwhile stored a usable token, that is the result
// and nothing is refreshed or opened.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "oauth2/credential_records.h"

namespace norvane::oauth2 {

inline constexpr int REFRESH_ATTEMPTS = 5;
inline constexpr std::chrono::seconds REFRESH_RETRY_DELAY{2};

// The stored token if valid, refreshed when expired, otherwise a browser login.
Result<TokenResponse> get_token(std::string_view oauth_domain);

// The stored token, refreshed when expired; never a browser login. None when no token is usable.
Result<std::optional<TokenResponse>> get_cached_token(std::string_view oauth_domain);

// Refreshes the stored token even while it is valid, and stores the result.
Result<TokenResponse> force_refresh_token(std::string_view oauth_domain);

// For the `login` command's "log in again": deletes the stored token and logs in, as get_token
// does, under one hold of the credential lock.
Result<TokenResponse> log_in_again(std::string_view oauth_domain);

// Whether a token may be obtained through a browser login at this moment.
enum class BrowserLogin { Allowed, NotAllowed };

// A new token after the endpoint rejected `rejected_access_token`: get_token, and when that
// returns the very token that was rejected (still valid by its date, so neither refreshed nor
// replaced), a forced refresh, and failing that a browser login. Otherwise a revoked token would
// be sent again until it expires. With BrowserLogin::NotAllowed every step but the login is taken,
// and where only a login could help the result is nullopt; with Allowed it is never nullopt.
Result<std::optional<TokenResponse>> renew_rejected_token(std::string_view oauth_domain,
                                                          std::string_view rejected_access_token,
                                                          BrowserLogin login);

// One refresh-grant request; the result has its expiration date set and is not stored.
Result<TokenResponse> refresh_access_token(std::string_view refresh_token,
                                           std::string_view oauth_domain);

}  // namespace norvane::oauth2

// Obtaining OAuth access tokens for a site's app host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace norvane::oauth2 {

// The stored token when valid, refreshed when expired, else a browser login.
Result<std::string> get_token(std::string_view oauth_domain);

// The stored token, refreshed when expired; never a browser login. Empty when none is usable.
Result<std::optional<std::string>> get_cached_token(std::string_view oauth_domain);

// Refreshes the stored token even if it is still valid.
Result<void> force_refresh_token(std::string_view oauth_domain);

}  // namespace norvane::oauth2

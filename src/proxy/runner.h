// The proxy runners, one per way of authenticating: each builds the header set and the HTTP
// client, then hands over to the message loop for the rest of the run.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal_auth/internal_token.h"
#include "streamable_http/line_channel.h"
#include "support/http_client.h"

namespace norvane {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
inline constexpr std::chrono::seconds IDLE_CONNECTION_TIMEOUT{90};

// The one client of the run: connect timeout, idle-connection lifetime, no request or read
// timeout (event streams stay open as long as the endpoint keeps them open).
Result<HttpClient> build_http_client();

// The internal-authentication settings as configured at the moment of the call (the configuration
// may change while the proxy runs); nullopt when none are configured.
using InternalAuthSettingsSource = std::function<std::optional<InternalAuthSettings>()>;

// Where the proxy sends its messages, and what a credential renewal needs.
struct ProxyTarget {
  std::string endpoint_url;
  // The site's app host: OAuth tokens are obtained for it. Absent for internal authentication,
  // whose renewal runs the token tool again.
  std::optional<std::string> oauth_domain;
  std::optional<std::string> test_drive;
  // Asked at a renewal without an OAuth domain; without settings the rejection stands.
  InternalAuthSettingsSource internal_auth_settings;
};

Result<void> run_with_api_keys(std::string api_key, std::string application_key, ProxyTarget target,
                               LineReceiver lines);
Result<void> run_with_oauth_token(std::string access_token, ProxyTarget target, LineReceiver lines);
Result<void> run_with_internal_token(std::string token, ProxyTarget target, LineReceiver lines);

}  // namespace norvane

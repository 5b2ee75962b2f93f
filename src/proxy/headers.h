// The request headers of the proxy: the base set, the credential headers of each way of
// authenticating, and the optional test-drive marker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace norvane {

inline constexpr std::string_view USER_AGENT = "norvane-mcp-cli/1.0";

// User-Agent, Content-Type, and Accept (both reply formats and chunked upload when `streaming`,
// JSON only otherwise), plus "test-drive-<text>: 1" when that is a valid header name.
HeaderSet build_default_headers(bool streaming, const std::optional<std::string>& test_drive);

// Adds a secret header after checking that its value can be sent (no control characters).
Result<void> add_credential_header(HeaderSet& headers, std::string_view name, std::string value);

// Adds "Authorization: Bearer <token>".
Result<void> add_bearer(HeaderSet& headers, std::string_view token);

}  // namespace norvane

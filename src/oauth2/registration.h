// Dynamic client registration: the program's OAuth client identity for an MCP host, obtained once
// and kept in a registration file.
#pragma once

#include <string_view>

#include "oauth2/credential_records.h"

namespace norvane::oauth2 {

inline constexpr std::string_view REDIRECT_URI = "http://127.0.0.1:9124/callback";
inline constexpr std::string_view REGISTRATION_PATH = "/api/unstable/mcp-server/register";

// The stored registration for the MCP host, or a new one when none can be loaded.
Result<ClientRegistration> get_client_registration(std::string_view mcp_host);

// Registers a public client (no secret; PKCE is the proof of possession) and stores the result.
Result<ClientRegistration> register_client(std::string_view mcp_host);

}  // namespace norvane::oauth2

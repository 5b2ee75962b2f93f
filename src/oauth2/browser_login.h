// The interactive OAuth login: authorization-code grant with PKCE (S256) through the user's
// browser and a loopback redirect to 127.0.0.1:9124.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oauth2/credential_records.h"

namespace norvane::oauth2 {

// Logs in for the OAuth domain, stores the token under its token key and returns it.
Result<TokenResponse> login_with_browser(std::string_view oauth_domain, std::string_view mcp_host);

// 128 characters from A-Z, a-z, 0-9, drawn without bias from the secure random source.
Result<std::string> generate_code_verifier();

// base64url(SHA-256(verifier)), 43 characters.
std::string code_challenge(std::string_view verifier);

// The authorization URL: the endpoint with client_id, response_type, redirect_uri,
// code_challenge, code_challenge_method and state appended after any query it already has.
// Only an http or https endpoint is accepted: the URL comes from a server and is handed to the
// system to open, so it must not be able to name a file or start a program.
Result<std::string> authorization_url(const ClientRegistration& registration,
                                      std::string_view challenge, std::string_view state);

// The first `code` parameter of a callback's request target, without surrounding white space.
std::optional<std::string> authorization_code(std::string_view target);

// Exchanges an authorization code at the token endpoint.
Result<TokenResponse> exchange_code(const ClientRegistration& registration, std::string_view code,
                                    std::string_view verifier);

// POSTs a form to a token endpoint and reads the token reply; `what` names the failure
// ("Failed to exchange code for token", "Failed to refresh token").
Result<TokenResponse> request_token(const std::string& token_endpoint,
                                    const std::vector<std::pair<std::string, std::string>>& form,
                                    std::string_view what);

}  // namespace norvane::oauth2

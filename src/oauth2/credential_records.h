// The OAuth credentials kept between runs, as records: the token set of a site and the dynamic
// client registration of an MCP host, with their JSON form. The files they live in are
// oauth2/credential_files.h; the encryption, oauth2/credential_envelope.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/rfc3339.h"

namespace norvane::oauth2 {

// The token set as returned by the token endpoint and as stored.
struct TokenResponse {
  std::string access_token;
  std::string token_type;  // stored as received, never interpreted
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
  // Filled in by set_expiration; the server never sends it.
  std::optional<UtcTime> expiration_date;

  bool operator==(const TokenResponse&) const = default;
};

// What is kept of a successful dynamic client registration.
struct ClientRegistration {
  std::string client_id;
  std::string client_name;
  std::string authorization_endpoint;
  std::string token_endpoint;
  UtcTime registered_at;
  std::string mcp_domain;  // the MCP host the registration belongs to; names its file

  bool operator==(const ClientRegistration&) const = default;
};

// The body of a successful registration response; never stored as such.
struct RegistrationResponse {
  std::string client_id;
  std::string client_name;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::vector<std::string> redirect_uris;  // absent or null: empty

  bool operator==(const RegistrationResponse&) const = default;
};

// JSON. Writing gives compact text with the fields in declaration order and absent optional
// values as null; timestamps as format_rfc3339. Reading accepts any white space and ignores
// unknown keys, but refuses a key repeated at the top level, a missing required key, a value of
// the wrong type (expires_in must be a non-negative integer that fits 64 bits), a timestamp that
// is not RFC 3339, and any text after the object. A missing or null optional value is none.
std::string to_json(const TokenResponse& token);
Result<TokenResponse> token_response_from_json(std::string_view text);
std::string to_json(const ClientRegistration& registration);
Result<ClientRegistration> client_registration_from_json(std::string_view text);
Result<RegistrationResponse> registration_response_from_json(std::string_view text);

// The record with expiration_date = now + expires_in seconds. A lifetime that reaches past the
// last representable UtcTime (2262-04-11T23:47:16.854775807Z) gives that last instant instead.
TokenResponse set_expiration(TokenResponse token);

}  // namespace norvane::oauth2

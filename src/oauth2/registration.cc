// Dynamic client registration against the site's MCP server.
#include "oauth2/registration.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "oauth2/credential_files.h"
#include "oauth2/log_target.h"
#include "oauth2/oauth_http.h"
#include "support/rfc3339.h"

namespace norvane::oauth2 {
namespace {

// Members in the order the registration endpoint documents them; the body is fixed.
constexpr std::string_view REGISTRATION_REQUEST =
    R"({"client_name":"Norvane MCP CLI","redirect_uris":["http://127.0.0.1:9124/callback"],)"
    R"("token_endpoint_auth_method":"none","grant_types":["authorization_code","refresh_token"]})";

}  // namespace

// A registration that loads is used as it is, with no check against the server. Any load failure,
// whatever its cause, leads to a new registration rather than an error.
Result<ClientRegistration> get_client_registration(std::string_view mcp_host) {
  if (auto stored = load_client_registration(mcp_host)) {
    NV_INFO("Using cached client registration: client_id={}", stored->client_id);
    return stored;
  }
  NV_INFO("No cached client registration found, registering new client");
  // register_client saves what it gets, so the next call finds it here and does not register
  // again.
  return register_client(mcp_host);
}

Result<ClientRegistration> register_client(std::string_view mcp_host) {
  std::string url = fmt::format("https://{}{}", mcp_host, REGISTRATION_PATH);
  NV_INFO("Registering client with MCP server at {}", url);
  auto body = post_to_authorization_server(url, "application/json", REGISTRATION_REQUEST,
                                           "Failed to register client with MCP server");
  if (!body) return fail(std::move(body.error()));
  auto registered = registration_response_from_json(*body);
  if (!registered) {
    // Only a decoding failure gets this prefix; a failed POST already carries its own message.
    return fail(std::move(registered.error()).prefixed("error decoding response body"));
  }
  // The record joins the server's answer with the time of registration and the host it was made
  // for.
  ClientRegistration registration{registered->client_id,
                                  registered->client_name,
                                  registered->authorization_endpoint,
                                  registered->token_endpoint,
                                  utc_now(),
                                  std::string(mcp_host)};
  // A failed save fails the whole call, even though the server has already accepted the
  // registration, and the new client_id does not reach the caller.
  if (auto saved = save_client_registration(registration); !saved)
    return fail(std::move(saved.error()));
  NV_INFO("Client registered successfully: client_id={}", registration.client_id);
  return registration;
}

}  // namespace norvane::oauth2

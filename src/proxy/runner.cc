// Proxy runners and the renewal of a rejected credential.
#include "proxy/runner.h"

#include <atomic>

#include "internal_auth/internal_token.h"
#include "logging/log.h"
#include "oauth2/tokens.h"
#include "proxy/headers.h"
#include "proxy/log_target.h"
#include "streamable_http/transport.h"

namespace norvane {
namespace {

// The token of a "Bearer" Authorization header; empty when there is none (API keys).
std::string rejected_bearer(const HeaderSet& headers) {
  const std::string* authorization = headers.find("Authorization");
  constexpr std::string_view BEARER_PREFIX = "Bearer ";
  if (authorization == nullptr || !authorization->starts_with(BEARER_PREFIX)) return "";
  return authorization->substr(BEARER_PREFIX.size());
}

// A new bearer token from OAuth (API-key and OAuth runs) or from the token tool (internal runs
// whose audience is still configured); the headers are rebuilt around it.
//
// A token that the endpoint keeps rejecting although it is valid (an account without access, or
// "Unauthorized" in the body of another error) must not send the user to the browser on every
// try of every message. So a token a renewal has just obtained gets one chance: rejected before
// any request with it has succeeded, the message fails with its error, and until a request
// succeeds again renewals run without a browser login. A token revoked later, after requests with
// it succeeded, is renewed as usual, with a login if need be.
class Renewer : public CredentialRenewer {
 public:
  Renewer(std::optional<std::string> oauth_domain, InternalAuthSettingsSource internal_auth)
      : oauth_domain_(std::move(oauth_domain)), internal_auth_(std::move(internal_auth)) {}

  Result<std::optional<HeaderSet>> renew(const Error& cause, const HeaderSet& rejected) override {
    if (state_ == State::Renewed) {
      NV_WARN(
          "The token obtained by the last renewal was rejected too; this message fails, and no "
          "browser login is started until a request succeeds again");
      state_ = State::LoginHeld;
      return std::nullopt;
    }
    Result<std::string> token = fail(cause);
    if (oauth_domain_) {
      NV_INFO("Attempting to refresh OAuth token due to authorization error");
      auto login = state_ == State::LoginHeld ? oauth2::BrowserLogin::NotAllowed
                                              : oauth2::BrowserLogin::Allowed;
      auto renewed = oauth2::renew_rejected_token(*oauth_domain_, rejected_bearer(rejected), login);
      if (!renewed) {
        NV_ERROR("Failed to obtain new token: {}", renewed.error().message());
        return fail(std::move(renewed.error()));
      }
      if (!*renewed) {
        NV_INFO(
            "Not starting a browser login for a new token: a renewed token was rejected and no "
            "request has succeeded since; this message fails");
        return std::nullopt;
      }
      token = std::move((*renewed)->access_token);
      NV_INFO("Successfully obtained new token through OAuth");
    } else if (auto settings = internal_auth_ ? internal_auth_() : std::nullopt) {
      NV_INFO("Attempting to refresh internal auth token due to authorization error");
      token = get_internal_token(*settings);
      if (!token) {
        NV_ERROR("Failed to obtain new token: {}", token.error().message());
        return fail(std::move(token.error()));
      }
      NV_INFO("Successfully obtained new token through internal auth");
    } else {
      return fail(cause);
    }
    HeaderSet headers = build_default_headers(/*streaming=*/false, std::nullopt);
    if (auto added = add_bearer(headers, *token); !added) return fail(std::move(added.error()));
    state_ = State::Renewed;
    return headers;
  }

  void on_accepted() override { state_ = State::Trusted; }

 private:
  enum class State {
    Trusted,    // the current credential has been accepted, or has not been renewed yet
    Renewed,    // the current token comes from a renewal and no request with it succeeded yet
    LoginHeld,  // a renewed token was rejected; no browser login until a request succeeds
  };

  std::optional<std::string> oauth_domain_;
  InternalAuthSettingsSource internal_auth_;
  // Written by renew(), one at a time, and by on_accepted() from any thread, never during a
  // renewal: the loop notes a success only while its credential is current and no repair runs.
  std::atomic<State> state_ = State::Trusted;
};

Result<void> run_transport(HeaderSet headers, ProxyTarget target, LineReceiver lines) {
  auto client = build_http_client();
  if (!client) {
    return fail(std::move(client.error()).prefixed("Failed to create HTTP client"));
  }
  return StreamableHttpTransport::run(
      std::move(*client), std::move(headers), std::move(target.endpoint_url),
      std::make_unique<Renewer>(std::move(target.oauth_domain),
                                std::move(target.internal_auth_settings)),
      std::move(lines));
}

}  // namespace

Result<HttpClient> build_http_client() {
  return HttpClient::create(HttpClientOptions{.connect_timeout = CONNECT_TIMEOUT,
                                              .idle_connection_timeout = IDLE_CONNECTION_TIMEOUT});
}

Result<void> run_with_api_keys(std::string api_key, std::string application_key, ProxyTarget target,
                               LineReceiver lines) {
  HeaderSet headers = build_default_headers(/*streaming=*/true, target.test_drive);
  if (auto added = add_credential_header(headers, "nv-api-key", std::move(api_key)); !added) {
    return added;
  }
  if (auto added = add_credential_header(headers, "nv-application-key", std::move(application_key));
      !added) {
    return added;
  }
  return run_transport(std::move(headers), std::move(target), std::move(lines));
}

Result<void> run_with_oauth_token(std::string access_token, ProxyTarget target,
                                  LineReceiver lines) {
  HeaderSet headers = build_default_headers(/*streaming=*/true, target.test_drive);
  if (auto added = add_bearer(headers, access_token); !added) return added;
  return run_transport(std::move(headers), std::move(target), std::move(lines));
}

Result<void> run_with_internal_token(std::string token, ProxyTarget target, LineReceiver lines) {
  HeaderSet headers = build_default_headers(/*streaming=*/true, target.test_drive);
  if (auto added = add_bearer(headers, token); !added) return added;
  target.oauth_domain.reset();
  return run_transport(std::move(headers), std::move(target), std::move(lines));
}

}  // namespace norvane

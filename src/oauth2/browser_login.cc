// The browser login: registration, loopback listener, PKCE, the browser, the code exchange.
#include "oauth2/browser_login.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "logging/log.h"
#include "oauth2/callback_listener.h"
#include "oauth2/credential_files.h"
#include "oauth2/log_target.h"
#include "oauth2/oauth_http.h"
#include "oauth2/registration.h"
#include "platform/process.h"
#include "support/crypto.h"
#include "support/encoding.h"
#include "support/url.h"

namespace norvane::oauth2 {
namespace {

// The rejection test in generate_code_verifier hard-codes 62 as this alphabet's size, so adding or
// removing a character here means changing that bound too.
constexpr std::string_view VERIFIER_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Every verifier has exactly this many characters; generate_code_verifier keeps drawing random
// bytes until it reaches this length.
constexpr std::size_t VERIFIER_LENGTH = 128;

// The scheme of an absolute URL, lower-cased, or an error when the text is not one.
Result<std::string> endpoint_scheme(const std::string& url) {
  auto scheme = url_scheme(url);
  if (!scheme) return fail(fmt::format("invalid authorization endpoint URL: {}", url));
  return std::move(*scheme);
}

}  // namespace

// Each draw of 64 random bytes is read as 16 big-endian 32-bit values. A value is kept only if it
// is below 62 * 2^26 (0xF8000000), and its top six bits then index the alphabet. For example,
// 0x04000000 >> 26 is 1, giving 'B', while 0xF8000000 would give 62 and is dropped. So one draw
// adds at most 16 characters, and at least 8 draws are needed. A failed draw returns its error and
// drops the partial verifier.
Result<std::string> generate_code_verifier() {
  std::string verifier;
  verifier.reserve(VERIFIER_LENGTH);
  while (verifier.size() < VERIFIER_LENGTH) {
    auto bytes = random_bytes(64);
    if (!bytes) return fail(std::move(bytes.error()));
    // The i + 4 bound skips an incomplete group of four bytes, and the length check stops a draw
    // partway once the verifier is full.
    for (std::size_t i = 0; i + 4 <= bytes->size() && verifier.size() < VERIFIER_LENGTH; i += 4) {
      std::uint32_t value = 0;
      for (std::size_t j = 0; j < 4; ++j)
        value = (value << 8) | static_cast<unsigned char>((*bytes)[i + j]);
      // Rejection sampling: only values whose top six bits are below 62 map evenly.
      if (value < 62u * (1u << 26)) verifier.push_back(VERIFIER_ALPHABET[value >> 26]);
    }
  }
  return verifier;
}

// The result is tied to the code_challenge_method "S256" sent in authorization_url, and the token
// endpoint later receives the verifier itself in exchange_code.
std::string code_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

Result<std::string> authorization_url(const ClientRegistration& registration,
                                      std::string_view challenge, std::string_view state) {
  const std::string& endpoint = registration.authorization_endpoint;
  auto scheme = endpoint_scheme(endpoint);
  if (!scheme) return fail(std::move(scheme.error()));
  // Any other scheme fails here, so it never reaches platform::open_browser in login_with_browser.
  if (*scheme != "http" && *scheme != "https") {
    return fail(fmt::format(
        "Refusing to open the authorization endpoint {}: only http and https URLs are opened",
        endpoint));
  }
  std::string query = form_encode({{"client_id", registration.client_id},
                                   {"response_type", "code"},
                                   {"redirect_uri", std::string(REDIRECT_URI)},
                                   {"code_challenge", std::string(challenge)},
                                   {"code_challenge_method", "S256"},
                                   {"state", std::string(state)}});
  auto hash = endpoint.find('#');
  std::string base = endpoint.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : endpoint.substr(hash);
  auto question = base.find('?');
  if (question == std::string::npos) {
    base += '?';
  } else if (question + 1 < base.size() && base.back() != '&') {
    base += '&';
  }
  return base + query + fragment;
}

Result<TokenResponse> request_token(const std::string& token_endpoint,
                                    const std::vector<std::pair<std::string, std::string>>& form,
                                    std::string_view what) {
  auto body = post_to_authorization_server(token_endpoint, "application/x-www-form-urlencoded",
                                           form_encode(form), what);
  if (!body) return fail(std::move(body.error()));
  auto token = token_response_from_json(*body);
  // A body that arrives but cannot be decoded keeps its decoding error under the added prefix.
  if (!token) return fail(std::move(token.error()).prefixed("error decoding response body"));
  return token;
}

Result<TokenResponse> exchange_code(const ClientRegistration& registration, std::string_view code,
                                    std::string_view verifier) {
  return request_token(registration.token_endpoint,
                       {{"client_id", registration.client_id},
                        {"grant_type", "authorization_code"},
                        {"code", std::string(code)},
                        {"redirect_uri", std::string(REDIRECT_URI)},
                        {"code_verifier", std::string(verifier)}},
                       "Failed to exchange code for token");
}

std::optional<std::string> authorization_code(std::string_view target) {
  auto code = query_parameter(target, "code");
  if (!code) return std::nullopt;
  // A missing "code" parameter gives nullopt; a present one is returned with its surrounding
  // whitespace trimmed.
  return std::string(utf8::trim(*code));
}

Result<TokenResponse> login_with_browser(std::string_view oauth_domain, std::string_view mcp_host) {
  // The same key is used to clear tokens when no code arrives and to save the new token.
  std::string key = token_key(oauth_domain);

  auto registration = get_client_registration(mcp_host);
  if (!registration) return fail(std::move(registration.error()));

  // A fresh state ties the redirect to this login; the listener ignores anything else.
  auto state_bytes = random_bytes(32);
  if (!state_bytes) return fail(std::move(state_bytes.error()));
  std::string state = base64url_encode(*state_bytes);

  // The listener starts before the browser is opened, so it is already waiting when the redirect
  // comes back.
  auto listener = CallbackListener::start(state);
  if (!listener) return fail(std::move(listener.error()));
  NV_INFO("Started local server for OAuth2 response");

  auto verifier = generate_code_verifier();
  if (!verifier) return fail(std::move(verifier.error()));
  auto url = authorization_url(*registration, code_challenge(*verifier), state);
  if (!url) return fail(std::move(url.error()));
  NV_DEBUG("Authorization URL: {}", *url);

  NV_INFO("Opening browser for OAuth login");
  if (auto opened = platform::open_browser(*url); !opened) {
    return fail(std::move(opened.error()).context("Failed to open the browser"));
  }

  NV_INFO("Waiting for OAuth2 response");
  auto target = (*listener)->wait();
  if (!target) {
    NV_INFO("Failed to get OAuth2 response: {}", target.error().message());
    return fail(std::move(target.error()));
  }
  auto question = target->find('?');
  // Only the part before '?' is logged, which keeps the code and state in the query out of the
  // log.
  NV_INFO("Received OAuth2 response at URL: {}", target->substr(0, question));

  auto code = authorization_code(*target);
  if (!code) {
    (void)clear_tokens(key);
    return fail("Failed to get the authorization code");
  }

  auto token = exchange_code(*registration, *code, *verifier);
  if (!token) return fail(std::move(token.error()));
  // The expiration is set before saving, so the caller gets exactly what was written to disk.
  TokenResponse stored = set_expiration(std::move(*token));
  if (auto saved = save_token(stored, key); !saved) return fail(std::move(saved.error()));
  NV_INFO("Logged in successfully via MCP OAuth!");
  NV_INFO("Token retrieved successfully and stored on disk");
  return stored;
}

}  // namespace norvane::oauth2

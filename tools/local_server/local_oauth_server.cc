// The authorization server of the test world. It is deliberately strict about what a public
// client must send (exact redirect URI, S256 only, single-use codes, form bodies, no client
// credentials, rotating refresh tokens), so that a client which gets the protocol subtly wrong
// fails here rather than against the real service. All state sits behind one mutex, because
// cpp-httplib runs handlers on a pool of worker threads and tests read the state from outside.
#include "local_oauth_server.h"

#include "http_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace norvane::testing {
namespace {

using nlohmann::json;

constexpr std::string_view FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";

// Compares ASCII letters case-insensitively over the prefix only, so a Content-Type of
// "Application/JSON; charset=utf-8" passes the "application/json" test. A header shorter than the
// prefix, including an absent one read as "", fails.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Builds the prefix followed by 32 lowercase hex digits from 16 random bytes, e.g. "code_" plus 32
// hex characters. It throws instead of returning a token when the random source fails.
std::string random_token(std::string_view prefix) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string token(prefix);
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(buffer >> bits) & 0x3f];
    }
  }
  // Leftover bits (2 or 4) are shifted to the high end of a final 6-bit group, with zeros below.
  if (bits > 0) out += ALPHABET[(buffer << (6 - bits)) & 0x3f];
  return out;
}

// Computes the PKCE S256 transform, base64url(SHA-256(verifier)) without padding. This is the
// value compared with the stored code_challenge at the token endpoint.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return base64url(digest, length);
}

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// RFC 7636: 43 to 128 characters of ALPHA / DIGIT / "-" / "." / "_" / "~".
bool is_valid_code_verifier(std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (char c : verifier) {
    if (!is_base64url_char(c) && c != '.' && c != '~') return false;
  }
  return true;
}

// An S256 challenge is an unpadded base64url SHA-256 digest: always 43 characters.
bool is_valid_s256_challenge(std::string_view challenge) {
  if (challenge.size() != 43) return false;
  for (char c : challenge) {
    if (!is_base64url_char(c)) return false;
  }
  return true;
}

// Applies form encoding: letters, digits and "*-._" are kept, a space becomes "+", and every other
// byte becomes an uppercase %XX escape. For example, "a b/c" becomes "a+b%2Fc".
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Reverses form_encode. It returns nullopt for a "%" that is not followed by two hex digits, so
// "%4" and "%zz" are both rejected instead of being passed through.
std::optional<std::string> form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // For "%41" at the end of a 3-character text, i is 0 and i + 2 is 2, which is less than 3,
      // so the escape is accepted. A text of "%4" has i + 2 equal to 2 and its size is 2, so it is
      // rejected.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The pairs of an application/x-www-form-urlencoded text (a query or a form body), in order.
class FormParams {
 public:
  // nullopt when a percent escape is malformed.
  static std::optional<FormParams> parse(std::string_view text) {
    // Empty segments, as in "a=1&&b=2", are skipped. A segment without "=" yields an empty value.
    // A single malformed escape anywhere makes the whole text unparseable.
    FormParams params;
    while (!text.empty()) {
      const auto amp = text.find('&');
      const auto segment = text.substr(0, amp);
      text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
      if (segment.empty()) continue;
      const auto eq = segment.find('=');
      auto name = form_decode(segment.substr(0, eq));
      auto value =
          form_decode(eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      params.pairs_.emplace_back(std::move(*name), std::move(*value));
    }
    return params;
  }

  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& pair : pairs_) n += pair.first == name ? 1 : 0;
    return n;
  }

  // The value of a parameter that occurs exactly once.
  std::optional<std::string> single(std::string_view name) const {
    // An absent name and a repeated name both yield nullopt, so callers cannot tell the two apart
    // through this method.
    if (count(name) != 1) return std::nullopt;
    for (const auto& pair : pairs_) {
      if (pair.first == name) return pair.second;
    }
    return std::nullopt;
  }

  // Reports whether any name occurs more than once. Both endpoints check this before reading
  // parameters.
  bool has_repeats() const {
    for (const auto& pair : pairs_) {
      if (count(pair.first) > 1) return true;
    }
    return false;
  }

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Returns everything after the first "?", or "" when there is none. An empty query parses to no
// pairs.
std::string query_of(const std::string& target) {
  const auto question = target.find('?');
  return question == std::string::npos ? "" : target.substr(question + 1);
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_oauth_error(httplib::Response& res, int status, std::string_view error) {
  send_json(res, status, json{{"error", error}});
}

// Replies with a queued failure. For BodyEnd::Whole the body is sent as is. Otherwise a content
// provider announces body size + 100 bytes, which for a 20-byte body is 120.
void send_canned(httplib::Response& res, int status, std::string body,
                 LocalOAuthServer::BodyEnd end) {
  const bool is_json = json::accept(body);
  const char* content_type = is_json ? "application/json" : "text/plain";
  res.status = status;
  if (end == LocalOAuthServer::BodyEnd::Whole) {
    res.set_content(std::move(body), content_type);
    return;
  }
  // The provider writes what there is and then fails, which makes the server close the
  // connection short of the announced length.
  std::size_t announced = body.size() + 100;
  res.set_content_provider(
      announced, content_type,
      [body = std::move(body)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= body.size()) return false;
        return sink.write(body.data() + offset, body.size() - offset);
      });
}

void send_text(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain");
}

// Appends the pairs to a redirect URI that may already carry a query of its own.
std::string with_query(const std::string& uri,
                       const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out = uri;
  char separator = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : pairs) {
    out += separator;
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
    separator = '&';
  }
  return out;
}

bool is_http_url(const std::string& uri) {
  return (uri.starts_with("http://") && uri.size() > 7) ||
         (uri.starts_with("https://") && uri.size() > 8);
}

}  // namespace

// expires_in_ is initialized from options_ after options_ has been moved in. This is valid because
// options_ is declared before expires_in_, and members are initialized in declaration order.
LocalOAuthServer::LocalOAuthServer(OAuthServerOptions options)
    : options_(std::move(options)), expires_in_(options_.expires_in) {}

LocalOAuthServer::~LocalOAuthServer() { stop(); }

// Routes every method and path to handle(), so requests to unknown paths are still recorded and
// answered with 404 or 405 there, not by the library. The guard on server_ makes a second start()
// throw.
void LocalOAuthServer::start() {
  if (server_) throw std::runtime_error("local OAuth server already started");
  auto server = make_local_http_server(options_.tls_cert_file, options_.tls_key_file);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  // Known before the first request: handlers compare it with where requests are routed.
  port_ = bind_local_http_server(*server, "127.0.0.1", 0, "local OAuth server");
  run_local_http_server(*server, thread_, "local OAuth server");
  server_ = std::move(server);
}

void LocalOAuthServer::stop() { stop_local_http_server(server_, thread_); }

int LocalOAuthServer::port() const { return port_; }

// Advertised endpoints use public_base_url when it is set. Otherwise HTTPS is chosen only when
// both TLS files are given, matching how start() builds the server.
std::string LocalOAuthServer::base_url() const {
  if (!options_.public_base_url.empty()) return options_.public_base_url;
  const bool tls = !options_.tls_cert_file.empty() && !options_.tls_key_file.empty();
  return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", port_);
}

void LocalOAuthServer::set_authorization_endpoint_query(std::string query) {
  std::lock_guard lock(mutex_);
  authorization_endpoint_query_ = std::move(query);
}

void LocalOAuthServer::set_deny(bool deny) {
  std::lock_guard lock(mutex_);
  deny_ = deny;
}

void LocalOAuthServer::set_grant_refresh_tokens(bool grant) {
  std::lock_guard lock(mutex_);
  grant_refresh_tokens_ = grant;
}

void LocalOAuthServer::set_omit_refresh_token(bool omit) {
  std::lock_guard lock(mutex_);
  omit_refresh_token_ = omit;
}

void LocalOAuthServer::set_expires_in(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  expires_in_ = seconds;
}

void LocalOAuthServer::set_token_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  token_reply_delay_ = delay;
}

void LocalOAuthServer::push_token_failure(int status, std::string body, BodyEnd end) {
  std::lock_guard lock(mutex_);
  token_failures_.push_back(Canned{status, std::move(body), end});
}

void LocalOAuthServer::push_registration_failure(int status, std::string body, BodyEnd end) {
  std::lock_guard lock(mutex_);
  registration_failures_.push_back(Canned{status, std::move(body), end});
}

std::vector<RecordedRequest> LocalOAuthServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> LocalOAuthServer::issued_access_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_access_tokens_;
}

// Reads the newest token even if revoke_all() has since made it invalid.
std::string LocalOAuthServer::last_access_token() const {
  std::lock_guard lock(mutex_);
  return issued_access_tokens_.empty() ? "" : issued_access_tokens_.back();
}

// Only the set of valid tokens is cleared. issued_access_tokens_ keeps its history, and
// refresh_tokens_ is untouched, so a refresh still succeeds.
void LocalOAuthServer::revoke_all() {
  std::lock_guard lock(mutex_);
  valid_access_tokens_.clear();
}

bool LocalOAuthServer::is_valid_access_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return valid_access_tokens_.contains(token);
}

// Dispatches one request. Authority-routed requests leave before recording. All others are
// recorded, then matched against the route table.
void LocalOAuthServer::handle(const httplib::Request& req, httplib::Response& res) {
  if (deliver_by_authority(req, res, port_, options_.authority_routes)) return;
  {
    // The lock is released before dispatch. Each handler takes mutex_ itself, and handle_token
    // must be able to sleep without holding it.
    std::lock_guard lock(mutex_);
    requests_.push_back(
        RecordedRequest{req.method, origin_form(req.target), req.body, req.headers});
  }
  struct Route {
    const char* path;
    const char* method;
    void (LocalOAuthServer::*handler)(const httplib::Request&, httplib::Response&);
  };
  static const Route ROUTES[] = {
      {REGISTER_PATH, "POST", &LocalOAuthServer::handle_register},
      {AUTHORIZE_PATH, "GET", &LocalOAuthServer::handle_authorize},
      {TOKEN_PATH, "POST", &LocalOAuthServer::handle_token},
  };
  // Matching is by path first. A known path with the wrong method gets 405 with an Allow header
  // naming the one accepted method, not 404.
  for (const auto& route : ROUTES) {
    if (origin_form(req.path) != route.path) continue;
    if (req.method != route.method) {
      res.status = 405;
      res.set_header("Allow", route.method);
      return;
    }
    return (this->*route.handler)(req, res);
  }
  res.status = 404;
}

// The whole registration runs under the lock because it reads authorization_endpoint_query_ and
// writes clients_. A queued failure is consumed before any validation, so even a malformed request
// uses up one queued reply.
void LocalOAuthServer::handle_register(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (!registration_failures_.empty()) {
    auto canned = std::move(registration_failures_.front());
    registration_failures_.pop_front();
    return send_canned(res, canned.status, std::move(canned.body), canned.end);
  }

  if (!starts_with_ignoring_case(req.get_header_value("Content-Type"), "application/json")) {
    return send_oauth_error(res, 400, "invalid_client_metadata");
  }
  // Passing false as the last argument makes parse return a discarded value instead of throwing.
  // That value is not an object, so invalid JSON gets invalid_client_metadata.
  const json metadata = json::parse(req.body, nullptr, false);
  if (!metadata.is_object()) return send_oauth_error(res, 400, "invalid_client_metadata");

  Client client;
  const auto uris = metadata.find("redirect_uris");
  if (uris == metadata.end() || !uris->is_array() || uris->empty()) {
    return send_oauth_error(res, 400, "invalid_redirect_uri");
  }
  for (const auto& uri : *uris) {
    if (!uri.is_string() || !is_http_url(uri.get<std::string>())) {
      return send_oauth_error(res, 400, "invalid_redirect_uri");
    }
    client.redirect_uris.push_back(uri.get<std::string>());
  }

  // Only public clients with the code grant (and refresh) are registered here.
  const auto auth_method = metadata.find("token_endpoint_auth_method");
  // Compares JSON values, so a non-string auth method also differs from "none" and is refused.
  if (auth_method != metadata.end() && *auth_method != "none") {
    return send_oauth_error(res, 400, "invalid_client_metadata");
  }
  // The default when grant_types is absent. A given list may contain only "authorization_code" and
  // "refresh_token", must include "authorization_code", and is echoed back unchanged.
  json grant_types = json::array({"authorization_code"});
  if (const auto grants = metadata.find("grant_types"); grants != metadata.end()) {
    if (!grants->is_array()) return send_oauth_error(res, 400, "invalid_client_metadata");
    bool has_code = false;
    for (const auto& grant : *grants) {
      if (grant != "authorization_code" && grant != "refresh_token") {
        return send_oauth_error(res, 400, "invalid_client_metadata");
      }
      has_code = has_code || grant == "authorization_code";
    }
    if (!has_code) return send_oauth_error(res, 400, "invalid_client_metadata");
    grant_types = *grants;
  }
  if (const auto types = metadata.find("response_types"); types != metadata.end()) {
    // response_types must be exactly ["code"]. An empty list or ["code","token"] is refused.
    if (*types != json::array({"code"})) {
      return send_oauth_error(res, 400, "invalid_client_metadata");
    }
  }
  const auto name = metadata.find("client_name");
  if (name != metadata.end() && !name->is_string()) {
    return send_oauth_error(res, 400, "invalid_client_metadata");
  }

  const std::string client_id = random_token("client_");
  // The query is captured when the client registers. handle_authorize later checks against
  // whatever query is set at authorization time.
  std::string authorization_endpoint = base_url() + AUTHORIZE_PATH;
  if (!authorization_endpoint_query_.empty()) {
    authorization_endpoint += "?" + authorization_endpoint_query_;
  }
  json reply{{"client_id", client_id},
             {"client_id_issued_at", static_cast<std::int64_t>(std::time(nullptr))},
             {"redirect_uris", client.redirect_uris},
             {"authorization_endpoint", authorization_endpoint},
             {"token_endpoint", base_url() + TOKEN_PATH},
             {"token_endpoint_auth_method", "none"},
             {"grant_types", grant_types},
             {"response_types", json::array({"code"})}};
  if (name != metadata.end()) {
    client.name = name->get<std::string>();
    reply["client_name"] = client.name;
  }
  clients_.emplace(client_id, std::move(client));
  send_json(res, 201, reply);
}

void LocalOAuthServer::handle_authorize(const httplib::Request& req, httplib::Response& res) {
  // A malformed query gets a plain-text 400 before the lock is taken. There is no trusted redirect
  // URI yet to report the error to.
  const auto params = FormParams::parse(query_of(origin_form(req.target)));
  if (!params) return send_text(res, 400, "Malformed query");

  std::lock_guard lock(mutex_);
  // Without a known client and one of its registered redirect URIs there is nowhere safe to
  // send the user back to, so those errors are shown here instead of redirected.
  const auto client_id = params->single("client_id");
  // A repeated client_id makes single() return nullopt, so it is reported as an unknown client.
  const auto client = client_id ? clients_.find(*client_id) : clients_.end();
  if (client == clients_.end()) return send_text(res, 400, "Unknown client_id");
  const auto redirect_uri = params->single("redirect_uri");
  // The redirect URI must equal one registered string exactly. There is no prefix or normalization
  // match, so a trailing slash makes it differ.
  if (!redirect_uri ||
      std::find(client->second.redirect_uris.begin(), client->second.redirect_uris.end(),
                *redirect_uri) == client->second.redirect_uris.end()) {
    return send_text(res, 400, "redirect_uri is not registered for this client");
  }

  // A repeated state is treated as absent and is not echoed back in the redirect.
  const auto state = params->single("state");
  auto redirect = [&](std::string_view name, std::string_view value) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs{{name, value}};
    if (state) pairs.emplace_back("state", *state);
    res.status = 302;
    res.set_header("Location", with_query(*redirect_uri, pairs));
  };

  // From here on the client and redirect URI are trusted, so every error goes back to the client
  // as a 302 with error= and state, in this order of checks.
  if (params->has_repeats()) return redirect("error", "invalid_request");
  const auto response_type = params->single("response_type");
  if (!response_type) return redirect("error", "invalid_request");
  if (*response_type != "code") return redirect("error", "unsupported_response_type");
  const auto challenge = params->single("code_challenge");
  // A missing method is nullopt, which compares unequal to "S256", so a request without
  // code_challenge_method is refused. "plain" is refused as well.
  if (params->single("code_challenge_method") != "S256" || !challenge ||
      !is_valid_s256_challenge(*challenge)) {
    return redirect("error", "invalid_request");
  }
  // The advertised endpoint carried this query; a client must keep it when adding its own.
  if (const auto expected = FormParams::parse(authorization_endpoint_query_)) {
    for (const auto& [name, value] : expected->pairs()) {
      if (params->single(name) != value) return redirect("error", "invalid_request");
    }
  }
  // Deny mode applies only after every request check has passed, so a malformed request still gets
  // invalid_request instead of access_denied.
  if (deny_) return redirect("error", "access_denied");

  const std::string code = random_token("code_");
  // The code remembers the client, redirect URI and challenge that the token request must match,
  // and it starts unused.
  codes_.emplace(code, IssuedCode{*client_id, *redirect_uri, *challenge});
  redirect("code", code);
}

void LocalOAuthServer::handle_token(const httplib::Request& req, httplib::Response& res) {
  // The delay is read under the lock, but the sleep happens without it. Several delayed token
  // requests can therefore wait at the same time while other endpoints keep answering.
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = token_reply_delay_;
  }
  std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex_);
  // This header is set before the canned-failure check, so queued failure replies carry no-store
  // too.
  res.set_header("Cache-Control", "no-store");
  if (!token_failures_.empty()) {
    auto canned = std::move(token_failures_.front());
    token_failures_.pop_front();
    return send_canned(res, canned.status, std::move(canned.body), canned.end);
  }

  // Only the start of the header is compared, so a charset parameter after the media type is
  // accepted.
  if (!starts_with_ignoring_case(req.get_header_value("Content-Type"), FORM_CONTENT_TYPE)) {
    return send_oauth_error(res, 400, "invalid_request");
  }
  const auto params = FormParams::parse(req.body);
  if (!params) return send_oauth_error(res, 400, "invalid_request");
  // Client authentication is refused with 401 before the repeat check. A request that both sends a
  // secret and repeats a parameter therefore gets invalid_client.
  if (req.has_header("Authorization") || params->count("client_secret") > 0) {
    return send_oauth_error(res, 401, "invalid_client");
  }
  if (params->has_repeats()) return send_oauth_error(res, 400, "invalid_request");

  const auto grant_type = params->single("grant_type");
  if (!grant_type) return send_oauth_error(res, 400, "invalid_request");
  if (*grant_type != "authorization_code" && *grant_type != "refresh_token") {
    return send_oauth_error(res, 400, "unsupported_grant_type");
  }
  const auto client_id = params->single("client_id");
  if (!client_id) return send_oauth_error(res, 400, "invalid_request");
  if (!clients_.contains(*client_id)) return send_oauth_error(res, 400, "invalid_client");

  if (*grant_type == "refresh_token") {
    const auto refresh_token = params->single("refresh_token");
    if (!refresh_token) return send_oauth_error(res, 400, "invalid_request");
    const auto current = refresh_tokens_.find(*refresh_token);
    // The token must be current and belong to the presenting client. A token replaced by rotation
    // is no longer in the map and fails here.
    if (current == refresh_tokens_.end() || current->second != *client_id) {
      return send_oauth_error(res, 400, "invalid_grant");
    }
    return issue_tokens(*client_id, &*refresh_token, res);
  }

  const auto code = params->single("code");
  if (!code) return send_oauth_error(res, 400, "invalid_request");
  const auto issued = codes_.find(*code);
  if (issued == codes_.end() || issued->second.used) {
    return send_oauth_error(res, 400, "invalid_grant");
  }
  // The code is marked used before the remaining checks. A request with the right code but a wrong
  // client, redirect URI or verifier still uses it up, and a retry gets invalid_grant.
  issued->second.used = true;
  if (issued->second.client_id != *client_id) return send_oauth_error(res, 400, "invalid_grant");
  const auto redirect_uri = params->single("redirect_uri");
  if (!redirect_uri) return send_oauth_error(res, 400, "invalid_request");
  if (*redirect_uri != issued->second.redirect_uri) {
    return send_oauth_error(res, 400, "invalid_grant");
  }
  const auto verifier = params->single("code_verifier");
  // A missing verifier, or one outside 43 to 128 allowed characters, is a malformed request
  // (invalid_request), not a mismatch.
  if (!verifier || !is_valid_code_verifier(*verifier)) {
    return send_oauth_error(res, 400, "invalid_request");
  }
  // The check recomputes the challenge from the verifier. For example, a verifier hashed by a
  // client with a different transform gives a different 43-character string and fails as
  // invalid_grant.
  if (s256(*verifier) != issued->second.code_challenge) {
    return send_oauth_error(res, 400, "invalid_grant");
  }
  issue_tokens(*client_id, nullptr, res);
}

// Runs with mutex_ held by handle_token. Each call adds one access token to both the issued
// history and the valid set.
void LocalOAuthServer::issue_tokens(const std::string& client_id,
                                    const std::string* old_refresh_token, httplib::Response& res) {
  const std::string access_token = random_token("at_");
  issued_access_tokens_.push_back(access_token);
  valid_access_tokens_.insert(access_token);
  json reply{{"access_token", access_token}, {"token_type", "Bearer"}, {"expires_in", expires_in_}};
  // A code exchange (no old token) gets a refresh token whenever grant_refresh_tokens_ is set;
  // omit_refresh_token_ affects refreshes only. When no new token is issued, nothing is erased, so
  // the presented refresh token stays current.
  if (grant_refresh_tokens_ && (old_refresh_token == nullptr || !omit_refresh_token_)) {
    const std::string refresh_token = random_token("rt_");
    // Erasing the old token before inserting the new one keeps at most one current refresh token
    // per refresh chain.
    if (old_refresh_token != nullptr) refresh_tokens_.erase(*old_refresh_token);
    refresh_tokens_.emplace(refresh_token, client_id);
    reply["refresh_token"] = refresh_token;
  }
  res.set_header("Pragma", "no-cache");
  send_json(res, 200, reply);
}

}  // namespace norvane::testing

// A small OAuth 2.0 authorization server for the tests: dynamic client registration (RFC 7591)
// for public clients, the authorization endpoint of the authorization-code grant with PKCE S256
// (RFC 7636), and a token endpoint with the code and refresh grants and rotating refresh tokens.
// There is no user and no consent page: the authorization endpoint answers at once with a
// redirect to the client's loopback URI, which is what a test browser needs. The endpoints it
// advertises are built from a public base URL, because the tests reach it under the real host
// names through a CONNECT proxy; it answers whatever Host it is reached under.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "authority_routes.h"
#include "local_mcp_server.h"

namespace norvane::testing {

struct OAuthServerOptions {
  // Both set = serve HTTPS with this PEM certificate (chain) and private key; both empty = HTTP.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Scheme and authority the advertised endpoints are built on, e.g. "https://mcp.norvane.com".
  // Empty = this server's own address, "https://127.0.0.1:PORT" (or "http://" without TLS).
  std::string public_base_url;
  // Lifetime reported in token replies. Tokens do not lapse on this server by time: the client
  // decides expiry by its own clock, and tests end a token's validity with revoke_all().
  std::uint64_t expires_in = 3600;
  // When set, a request whose absolute-form target names an authority that these routes give to
  // another server is passed on there (or, routed nowhere, closed unanswered) instead of being
  // recorded and answered here; see deliver_by_authority.
  AuthorityRoutes authority_routes;
};

// Paths served, all under public_base_url:
//   POST /api/unstable/mcp-server/register  JSON client metadata; 201 with the registration:
//        client_id, client_name (echoed when given), redirect_uris, authorization_endpoint,
//        token_endpoint, and the standard extras token_endpoint_auth_method "none", grant_types,
//        response_types, client_id_issued_at. Only public clients: a token_endpoint_auth_method
//        other than "none" is refused. Errors: 400 {"error":"invalid_client_metadata"} or
//        {"error":"invalid_redirect_uri"} (redirect_uris missing, empty or not http(s) URLs).
//   GET  /oauth2/authorize  An unknown client_id or a redirect_uri not registered for it (exact
//        match) gets 400 text/plain and no redirect. Otherwise 302 to redirect_uri with
//        "code=<fresh code>" or, in deny mode, "error=access_denied", followed by "&state=<state>"
//        when the request carried one. A wrong response_type, a code_challenge_method other than
//        "S256", a code_challenge that is not 43 base64url characters, a repeated parameter, or a
//        missing parameter of the set_authorization_endpoint_query() query redirects with
//        error=invalid_request (unsupported_response_type for the first).
//   POST /oauth2/token  application/x-www-form-urlencoded body only (parameters in the URL are
//        not read). A code is good for one exchange attempt: the first request naming it uses it
//        up, whether it succeeds or not. Success: 200 {"access_token","token_type":"Bearer",
//        "expires_in","refresh_token"} with Cache-Control no-store. Failures are JSON
//        {"error":"<code>"}: 401 invalid_client when an Authorization header or a client_secret is
//        sent (public clients prove nothing but the PKCE verifier); 400 invalid_client for an
//        unknown client_id; 400 invalid_request for a missing or repeated parameter, a malformed
//        code_verifier or another content type; 400 unsupported_grant_type; 400 invalid_grant for
//        an unknown, used or foreign code, a different redirect_uri, a verifier whose S256 does not
//        match, or a refresh token that is not the current one of that client's grant.
// Refresh replaces the grant's refresh token (the old one stops working) unless
// set_omit_refresh_token(true), in which case the reply has no refresh_token and the old one stays
// current. Earlier access tokens stay valid after a refresh. Anything else gets 404 (unknown path)
// or 405 (known path, other method).
class LocalOAuthServer {
 public:
  static constexpr const char* REGISTER_PATH = "/api/unstable/mcp-server/register";
  static constexpr const char* AUTHORIZE_PATH = "/oauth2/authorize";
  static constexpr const char* TOKEN_PATH = "/oauth2/token";

  explicit LocalOAuthServer(OAuthServerOptions options);
  ~LocalOAuthServer();  // stops and joins
  LocalOAuthServer(const LocalOAuthServer&) = delete;
  LocalOAuthServer& operator=(const LocalOAuthServer&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and serves on a background thread; returns once
  // connections are accepted. Throws std::runtime_error when it cannot bind or load the TLS files.
  void start();
  // Closes the listening socket and joins the server thread. Safe to call twice.
  void stop();
  int port() const;

  // Appended as "?<query>" to the advertised authorization_endpoint of later registrations, e.g.
  // "audience=x". Every pair of it must then come back in the authorization request. "" = none.
  void set_authorization_endpoint_query(std::string query);
  // Authorization requests are refused with error=access_denied (after the client checks).
  void set_deny(bool deny);
  // Refresh replies leave out refresh_token (the presented one stays current).
  void set_omit_refresh_token(bool omit);
  // With false, no reply carries a refresh token, code exchanges included: a server that grants
  // none, so a client can renew only by a new login. Refresh tokens issued before stay current.
  void set_grant_refresh_tokens(bool grant);
  // expires_in of later token replies.
  void set_expires_in(std::uint64_t seconds);
  // Every later request to the token path waits this long before it is looked at (several may
  // wait at once), as a slow server would; 0 = none.
  void set_token_reply_delay(std::chrono::milliseconds delay);
  // Queued replies, consumed one per request to the token (or registration) path, in order,
  // before anything else looks at the request; the request is still recorded. The body is sent as
  // application/json when it is valid JSON, else as text/plain. With BodyEnd::BreaksOff the head
  // announces a Content-Length 100 bytes larger than the body, and the connection is closed
  // after the body: a reply that breaks off.
  enum class BodyEnd { Whole, BreaksOff };
  void push_token_failure(int status, std::string body, BodyEnd end = BodyEnd::Whole);
  void push_registration_failure(int status, std::string body, BodyEnd end = BodyEnd::Whole);

  // Every request received, on any path, in order of arrival. Here `path` is the request target
  // as sent, query included (e.g. "/oauth2/authorize?client_id=...").
  std::vector<RecordedRequest> requests() const;
  // Access tokens issued by the token endpoint, in order, revoked ones included.
  std::vector<std::string> issued_access_tokens() const;
  std::string last_access_token() const;  // "" when none was issued yet
  // Invalidates every access token issued so far. Refresh tokens stay current, so a client can
  // still renew; tokens issued later are valid.
  void revoke_all();
  // True for a token this server issued and has not revoked. Thread-safe; fit for
  // LocalMcpServer::set_bearer_validator.
  bool is_valid_access_token(const std::string& token) const;

 private:
  struct Client {
    std::string name;
    std::vector<std::string> redirect_uris;
  };
  struct IssuedCode {
    std::string client_id;
    std::string redirect_uri;
    std::string code_challenge;
    bool used = false;
  };
  struct Canned {
    int status;
    std::string body;
    BodyEnd end;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void handle_register(const httplib::Request& req, httplib::Response& res);
  void handle_authorize(const httplib::Request& req, httplib::Response& res);
  void handle_token(const httplib::Request& req, httplib::Response& res);
  // With mutex_ held: issues an access token and a refresh token and fills the 200 reply. For a
  // refresh (`old_refresh_token` set) the new refresh token replaces the old one, or, when refresh
  // tokens are omitted, none is issued and the old one stays current.
  void issue_tokens(const std::string& client_id, const std::string* old_refresh_token,
                    httplib::Response& res);
  std::string base_url() const;

  OAuthServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::deque<Canned> token_failures_;
  std::deque<Canned> registration_failures_;
  std::string authorization_endpoint_query_;
  bool deny_ = false;
  bool omit_refresh_token_ = false;
  bool grant_refresh_tokens_ = true;
  std::uint64_t expires_in_;
  std::chrono::milliseconds token_reply_delay_{0};
  std::map<std::string, Client> clients_;
  std::map<std::string, IssuedCode> codes_;
  std::map<std::string, std::string> refresh_tokens_;  // current refresh token -> client_id
  std::vector<std::string> issued_access_tokens_;
  std::set<std::string> valid_access_tokens_;
};

}  // namespace norvane::testing

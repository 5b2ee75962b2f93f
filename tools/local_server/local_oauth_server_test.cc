// Tests of the local authorization server, driven over HTTPS on 127.0.0.1 as the program drives
// the real one. The end-to-end tests rely on it to refuse what a careless OAuth client would get
// wrong (PKCE, single-use codes, redirect URIs, refresh rotation), so the refusals are checked as
// closely as the successes. The last test ties the local MCP server to the tokens issued here.
#include "local_oauth_server.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_mcp_server.h"
#include "test_certificate.h"
#include "tests/support/host/curl_client.h"
#include "tests/support/test_support.h"

namespace norvane::testing {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Must match the URI inside REGISTRATION character for character: the server compares the
// redirect_uri of each authorize and token request with the registered ones, and the refusal tests
// show that a different port (9125) or host (localhost) is refused. Redirects are never followed,
// so nothing has to listen on this port.
constexpr const char* REDIRECT_URI = "http://127.0.0.1:9124/callback";
constexpr const char* BASE_URL = "https://mcp.example.test";
// The worked example of RFC 7636, appendix B: an independent check of the S256 computation.
constexpr const char* VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The 43-character S256 challenge for VERIFIER. Tests cut one character off it to get a
// 42-character challenge, which the server refuses as too short.
constexpr const char* CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// What the program registers with.
constexpr const char* REGISTRATION =
    R"({"client_name":"Norvane MCP CLI","redirect_uris":["http://127.0.0.1:9124/callback"],)"
    R"("token_endpoint_auth_method":"none","grant_types":["authorization_code","refresh_token"]})";

// Joins the pairs in their given order into a form or query string such as "a=1&b=2",
// percent-encoding names and values. Duplicates are kept, which twice() and the "repeated code"
// case rely on. Order is kept too, so the recorded request path can be compared exactly. No pairs
// gives "".
std::string form(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += httplib::detail::encode_query_param(name) + "=" +
           httplib::detail::encode_query_param(value);
  }
  return out;
}

// The decoded query of a URL.
httplib::Params query_params(const std::string& url) {
  // Everything after the first '?' is decoded into a multimap, so a repeated key survives. A URL
  // without '?' gives an empty map.
  httplib::Params params;
  const auto question = url.find('?');
  if (question != std::string::npos) {
    httplib::detail::parse_query_text(url.substr(question + 1), params);
  }
  return params;
}

std::string param(const httplib::Params& params, const std::string& name) {
  const auto it = params.find(name);
  // The "<missing>" sentinel differs from every real value, including "", so the empty-state case
  // can tell an empty state apart from an absent one.
  return it == params.end() ? "<missing>" : it->second;
}

struct RawReply {
  // Stays 0 only if never filled; raw_get fills it from every reply that completes.
  long status = 0;
  std::string location;  // "" when the reply had none
};

// One GET of the test server's self-signed HTTPS, redirects not followed.
std::optional<RawReply> raw_get(const std::string& url) {
  // A transport failure becomes nullopt, which every caller checks with ASSERT_TRUE before reading
  // the status or location.
  const CurlReply reply = curl_perform({.url = url});
  if (reply.code != CURLE_OK) return std::nullopt;
  // An empty location means the reply carried no Location header, as for the 400 error pages.
  return RawReply{reply.status, reply.header("location")};
}

// One POST seen as libcurl sees it, so that a reply that breaks off still shows its status, the
// part of the body that came, and the transfer's result.
CurlReply raw_post(const std::string& url, const std::string& body) {
  // Unlike raw_get, this returns the reply even when the transfer failed, because the break-off
  // test needs the curl code alongside the partial body.
  return curl_perform({.url = url, .method = "POST", .body = body});
}

class LocalOAuthServerTest : public ::testing::Test {
 protected:
  // The certificate and key are written before start() because start() loads them; missing files
  // make it throw, as StartFailuresAndRestart shows. The client is built after start() so it uses
  // the port the running server reports. Certificate checks are turned off because the certificate
  // is self-signed.
  void SetUp() override {
    write_self_signed(dir_);
    OAuthServerOptions options;
    options.tls_cert_file = (dir_ / "cert.pem").string();
    options.tls_key_file = (dir_ / "key.pem").string();
    options.public_base_url = BASE_URL;
    server_ = std::make_unique<LocalOAuthServer>(options);
    server_->start();
    client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
    client_->enable_server_certificate_verification(false);
  }

  // Stopping twice is harmless, so tests that stop or restart the server themselves can still end
  // here.
  void TearDown() override { server_->stop(); }

  httplib::Result post_registration(const std::string& body,
                                    const char* content_type = "application/json") {
    // The content type is a parameter so that the refusal cases can send a valid body under a
    // wrong type.
    return client_->Post(LocalOAuthServer::REGISTER_PATH, body, content_type);
  }

  // Registers as the program does and returns the client id.
  std::string register_client() {
    auto res = post_registration(REGISTRATION);
    EXPECT_TRUE(res);
    // On a failed request the EXPECT records the failure and "" is returned, so later steps fail
    // on a bad client id instead of dereferencing an empty result.
    if (!res) return "";
    EXPECT_EQ(res->status, 201) << res->body;
    // value() gives "" when the reply has no client_id. A body that is not JSON throws, and gtest
    // reports that as a failure of the test.
    return json::parse(res->body).value("client_id", "");
  }

  // cpp-httplib 0.11 percent-decodes the header values of a reply, Location included, so the
  // authorization redirect is fetched with libcurl to see it as sent.
  std::optional<RawReply> authorize(const Pairs& pairs) {
    // The pairs go into the query exactly as form() encodes them, so a test controls their order,
    // duplicates and omissions.
    return raw_get(fmt::format("https://127.0.0.1:{}{}?{}", server_->port(),
                               LocalOAuthServer::AUTHORIZE_PATH, form(pairs)));
  }

  // The five parameters the program sends, plus a state.
  static Pairs authorize_params(const std::string& client_id,
                                const std::string& challenge = CHALLENGE) {
    // Positions matter: index 2 is redirect_uri, which one test replaces, and the last entry is
    // state, which tests overwrite with back() or drop with pop_back().
    return {{"client_id", client_id},          {"response_type", "code"},
            {"redirect_uri", REDIRECT_URI},    {"code_challenge", challenge},
            {"code_challenge_method", "S256"}, {"state", "s-1"}};
  }

  // Authorizes and returns the code from the redirect.
  std::string get_code(const std::string& client_id) {
    // The code is read from the raw Location; if the redirect carries none, "<missing>" is
    // returned and the later exchange fails visibly.
    auto res = authorize(authorize_params(client_id));
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 302);
    return param(query_params(res->location), "code");
  }

  // Every call sends a form body; the JSON and query-string refusals call client_ directly to get
  // around this.
  httplib::Result token(const Pairs& pairs, httplib::Headers headers = {}) {
    return client_->Post(LocalOAuthServer::TOKEN_PATH, headers, form(pairs),
                         "application/x-www-form-urlencoded");
  }

  static Pairs exchange_params(const std::string& client_id, const std::string& code,
                               const std::string& verifier = VERIFIER) {
    // The defaults pair with authorize_params: the same redirect_uri, and the verifier whose S256
    // hash is the challenge sent at authorization.
    return {{"client_id", client_id},
            {"grant_type", "authorization_code"},
            {"code", code},
            {"redirect_uri", REDIRECT_URI},
            {"code_verifier", verifier}};
  }

  static Pairs refresh_params(const std::string& client_id, const std::string& refresh_token) {
    return {{"client_id", client_id},
            {"grant_type", "refresh_token"},
            {"refresh_token", refresh_token}};
  }

  // A full login: registration, authorization, exchange. Returns the token reply.
  json login(std::string* client_id_out = nullptr) {
    const auto client_id = register_client();
    if (client_id_out) *client_id_out = client_id;
    // get_code runs inside this call, so a login consumes one fresh code per call.
    auto res = token(exchange_params(client_id, get_code(client_id)));
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << res->body;
    // Parsed without exceptions: a body that is not JSON gives a discarded value, and
    // contains()/value() on it simply report nothing.
    return json::parse(res->body, nullptr, false);
  }

  // The body is compared whole with {"error":...}, so an extra member such as error_description
  // fails the check. ASSERT_TRUE leaves only this helper, not the calling test.
  static void expect_error(const httplib::Result& res, int status, const std::string& error,
                           const std::string& what) {
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, status) << what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << what;
    EXPECT_EQ(res->body, json({{"error", error}}).dump()) << what;
  }

  TempDir tmp_;
  // Binds to the path held by tmp_. This is valid only because tmp_ is declared, and therefore
  // constructed, first.
  const std::filesystem::path& dir_ = tmp_.path();
  std::unique_ptr<LocalOAuthServer> server_;
  std::unique_ptr<httplib::SSLClient> client_;
};

TEST_F(LocalOAuthServerTest, RegistrationAdvertisesEndpointsOnThePublicBaseUrl) {
  auto res = post_registration(REGISTRATION);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const auto reply = json::parse(res->body);
  const auto client_id = reply.value("client_id", "");
  EXPECT_FALSE(client_id.empty());
  EXPECT_EQ(reply["client_name"], "Norvane MCP CLI");
  EXPECT_EQ(reply["redirect_uris"], json::array({REDIRECT_URI}));
  EXPECT_EQ(reply["authorization_endpoint"], "https://mcp.example.test/oauth2/authorize");
  EXPECT_EQ(reply["token_endpoint"], "https://mcp.example.test/oauth2/token");
  EXPECT_EQ(reply["token_endpoint_auth_method"], "none");

  // Another registration is another client; the extra query shows up from then on.
  server_->set_authorization_endpoint_query("audience=x&prompt=login");
  // A registration with only redirect_uris, so the reply must not invent a client_name.
  auto second = post_registration(R"({"redirect_uris":["http://127.0.0.1:9124/callback"]})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 201);
  const auto second_reply = json::parse(second->body);
  EXPECT_NE(second_reply["client_id"], client_id);
  EXPECT_FALSE(second_reply.contains("client_name"));
  EXPECT_EQ(second_reply["authorization_endpoint"],
            "https://mcp.example.test/oauth2/authorize?audience=x&prompt=login");

  // Both registrations are recorded with method, path, raw body and headers.
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, LocalOAuthServer::REGISTER_PATH);
  EXPECT_EQ(requests[0].body, REGISTRATION);
  // The lowercase lookup finds the header the client sent as Content-Type.
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

// Invalid or missing redirect URIs yield invalid_redirect_uri. Every other fault yields
// invalid_client_metadata: a non-JSON type or body, a JSON array, secret-based authentication,
// grants without authorization_code, a token response type, or a non-string client_name. The
// text/plain case carries a valid body, so only its type can be refused.
TEST_F(LocalOAuthServerTest, RegistrationRefusesWhatIsNotAPublicCodeClient) {
  struct Case {
    const char* body;
    const char* content_type;
    const char* error;
  } cases[] = {
      {REGISTRATION, "text/plain", "invalid_client_metadata"},
      {"not json", "application/json", "invalid_client_metadata"},
      {R"(["http://127.0.0.1:9124/callback"])", "application/json", "invalid_client_metadata"},
      {R"({"client_name":"x"})", "application/json", "invalid_redirect_uri"},
      {R"({"redirect_uris":[]})", "application/json", "invalid_redirect_uri"},
      {R"({"redirect_uris":[7]})", "application/json", "invalid_redirect_uri"},
      {R"({"redirect_uris":["file:///etc/passwd"]})", "application/json", "invalid_redirect_uri"},
      {R"({"redirect_uris":["http://a/cb"],"token_endpoint_auth_method":"client_secret_basic"})",
       "application/json", "invalid_client_metadata"},
      {R"({"redirect_uris":["http://a/cb"],"grant_types":["client_credentials"]})",
       "application/json", "invalid_client_metadata"},
      {R"({"redirect_uris":["http://a/cb"],"grant_types":["refresh_token"]})", "application/json",
       "invalid_client_metadata"},
      {R"({"redirect_uris":["http://a/cb"],"response_types":["token"]})", "application/json",
       "invalid_client_metadata"},
      {R"({"redirect_uris":["http://a/cb"],"client_name":7})", "application/json",
       "invalid_client_metadata"},
  };
  for (const auto& c : cases) {
    // The body serves as the failure message, naming the case that went wrong.
    expect_error(post_registration(c.body, c.content_type), 400, c.error, c.body);
  }
}

TEST_F(LocalOAuthServerTest, AuthorizeRedirectsWithAFreshCodeAndTheStateAsGiven) {
  const auto client_id = register_client();
  std::vector<std::string> codes;
  // Three states: a plain one, one whose characters must be percent-encoded in the redirect, and
  // an empty one. Each must come back decoded exactly as sent.
  for (const char* state : {"s-1", "a b/c&d=e", ""}) {
    auto params = authorize_params(client_id);
    params.back().second = state;
    auto res = authorize(params);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    const auto location = res->location;
    EXPECT_TRUE(location.starts_with("http://127.0.0.1:9124/callback?code=")) << location;
    const auto query = query_params(location);
    // Exactly code and state: the server adds nothing else. An empty state still counts here, so
    // it is echoed rather than dropped.
    EXPECT_EQ(query.size(), 2u) << location;
    EXPECT_EQ(param(query, "state"), state) << location;
    codes.push_back(param(query, "code"));
  }
  // Only neighbouring codes are compared; together these show that no two successive
  // authorizations got the same code.
  EXPECT_NE(codes[0], codes[1]);
  EXPECT_NE(codes[1], codes[2]);

  // Without a state none is invented.
  auto params = authorize_params(client_id);
  // Removes state, the last of the pairs.
  params.pop_back();
  auto res = authorize(params);
  ASSERT_TRUE(res);
  const auto location = res->location;
  EXPECT_EQ(query_params(location).count("state"), 0u) << location;

  // The request is recorded with its query.
  const auto last = server_->requests().back();
  EXPECT_EQ(last.method, "GET");
  // The recorded path keeps the query as sent, which depends on form() keeping the pair order.
  EXPECT_EQ(last.path, fmt::format("/oauth2/authorize?{}", form(params)));

  // A redirect URI with a query of its own gets the code after "&".
  auto registered =
      post_registration(R"({"redirect_uris":["http://127.0.0.1:9124/callback?from=test"]})");
  ASSERT_TRUE(registered);
  const auto other_id = json::parse(registered->body)["client_id"].get<std::string>();
  auto other_params = authorize_params(other_id);
  // Index 2 is redirect_uri in authorize_params.
  other_params[2].second = "http://127.0.0.1:9124/callback?from=test";
  auto other = authorize(other_params);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->location.starts_with("http://127.0.0.1:9124/callback?from=test&code="))
      << other->location;
}

TEST_F(LocalOAuthServerTest, AuthorizeRefusals) {
  const auto client_id = register_client();
  // Set after this client registered, yet "endpoint query dropped" below is refused. The server
  // therefore checks each authorize request against the query it currently has.
  server_->set_authorization_endpoint_query("audience=x");
  const auto good = [&] {
    auto params = authorize_params(client_id);
    // Put first, as a client appending its own parameters to the advertised endpoint would.
    params.emplace(params.begin(), "audience", "x");
    return params;
  };
  // Removes every pair with this name.
  auto without = [&](const std::string& name) {
    auto params = good();
    std::erase_if(params, [&](const auto& pair) { return pair.first == name; });
    return params;
  };
  // The new value goes at the end, so it also moves the parameter. No case applies this to state,
  // which keeps the state check below valid.
  auto with = [&](const std::string& name, const std::string& value) {
    auto params = without(name);
    params.emplace_back(name, value);
    return params;
  };
  // A parameter the server otherwise ignores, so only the repetition itself can be refused.
  auto twice = [&](const std::string& name, const std::string& value) {
    // good() has no scope, so this yields exactly two scope pairs.
    auto params = good();
    params.emplace_back(name, value);
    params.emplace_back(name, value);
    return params;
  };

  // No trustworthy redirect URI: an error page, no redirect.
  struct PageCase {
    const char* what;
    Pairs params;
  } pages[] = {
      {"unknown client", with("client_id", "client_nope")},
      {"no client", without("client_id")},
      {"unregistered redirect", with("redirect_uri", "http://127.0.0.1:9125/callback")},
      {"no redirect", without("redirect_uri")},
  };
  // These cases must not redirect: without a known client and registered redirect URI there is
  // nowhere trustworthy to send the error.
  for (const auto& c : pages) {
    auto res = authorize(c.params);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 400) << c.what;
    EXPECT_EQ(res->location, "") << c.what;
  }

  // Everything else goes back to the client as error=..., with the state.
  struct RedirectCase {
    const char* what;
    Pairs params;
    const char* error;
  } redirects[] = {
      {"implicit grant", with("response_type", "token"), "unsupported_response_type"},
      {"no response type", without("response_type"), "invalid_request"},
      {"plain method", with("code_challenge_method", "plain"), "invalid_request"},
      {"no method", without("code_challenge_method"), "invalid_request"},
      {"no challenge", without("code_challenge"), "invalid_request"},
      {"short challenge", with("code_challenge", std::string(CHALLENGE).substr(1)),
       "invalid_request"},
      {"challenge not base64url", with("code_challenge", std::string(42, 'a') + "+"),
       "invalid_request"},
      {"repeated parameter", twice("scope", "mcp"), "invalid_request"},
      {"endpoint query dropped", without("audience"), "invalid_request"},
      {"endpoint query changed", with("audience", "y"), "invalid_request"},
  };
  for (const auto& c : redirects) {
    auto res = authorize(c.params);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 302) << c.what;
    const auto query = query_params(res->location);
    EXPECT_EQ(param(query, "error"), c.error) << c.what;
    EXPECT_EQ(query.count("code"), 0u) << c.what;
    // Every case here leaves state untouched, so the error redirect must carry s-1.
    EXPECT_EQ(param(query, "state"), "s-1") << c.what;
  }

  // After all these refusals a good request still gets a code.
  auto res = authorize(good());
  ASSERT_TRUE(res);
  EXPECT_EQ(query_params(res->location).count("code"), 1u);

  server_->set_deny(true);
  auto denied = authorize(good());
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 302);
  // The exact string shows the redirect carries error then state, and no code.
  EXPECT_EQ(denied->location, "http://127.0.0.1:9124/callback?error=access_denied&state=s-1");
  server_->set_deny(false);
  auto allowed = authorize(good());
  ASSERT_TRUE(allowed);
  EXPECT_EQ(query_params(allowed->location).count("code"), 1u);
}

// The code is consumed by its first exchange whatever the outcome: a reuse and an exchange after a
// wrong verifier both fail with invalid_grant, and only the first exchange issues a token.
TEST_F(LocalOAuthServerTest, CodeExchangeChecksPkceAndUsesTheCodeUpOnce) {
  const auto client_id = register_client();
  const auto code = get_code(client_id);
  auto res = token(exchange_params(client_id, code));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  const auto reply = json::parse(res->body);
  // Four members: access_token, token_type, expires_in and refresh_token.
  EXPECT_EQ(reply.size(), 4u) << res->body;
  EXPECT_EQ(reply["token_type"], "Bearer");
  // 3600 is the default lifetime; RefreshRotatesTheRefreshToken changes it with set_expires_in.
  EXPECT_EQ(reply["expires_in"], 3600);
  const auto access_token = reply.value("access_token", "");
  EXPECT_FALSE(reply.value("refresh_token", "").empty());
  EXPECT_EQ(server_->issued_access_tokens(), std::vector<std::string>{access_token});
  EXPECT_EQ(server_->last_access_token(), access_token);
  EXPECT_TRUE(server_->is_valid_access_token(access_token));
  EXPECT_FALSE(server_->is_valid_access_token(access_token + "x"));
  EXPECT_FALSE(server_->is_valid_access_token(""));

  // The same code again, even with everything else right.
  expect_error(token(exchange_params(client_id, code)), 400, "invalid_grant", "reused code");

  // A wrong verifier uses the code up too, so the right one cannot follow.
  const auto second = get_code(client_id);
  // 43 characters from the base64url alphabet, so it passes the format checks and fails only the
  // comparison with the challenge. It is refused as invalid_grant, not invalid_request.
  const std::string wrong_verifier(43, 'A');
  expect_error(token(exchange_params(client_id, second, wrong_verifier)), 400, "invalid_grant",
               "wrong verifier");
  expect_error(token(exchange_params(client_id, second)), 400, "invalid_grant",
               "right verifier after a wrong one");
  EXPECT_EQ(server_->issued_access_tokens().size(), 1u);
}

// Each case gets its own fresh code from client_id, so a code consumed by one case cannot affect
// the next. The lambdas take Pairs by value, so every case starts from an unmodified exchange. No
// case may issue a token.
TEST_F(LocalOAuthServerTest, TokenRequestRefusals) {
  const auto client_id = register_client();
  const auto other_id = register_client();
  // Changes the value in place, keeping the parameter's position.
  auto replace = [](Pairs pairs, const std::string& name, const std::string& value) {
    for (auto& pair : pairs) {
      if (pair.first == name) pair.second = value;
    }
    return pairs;
  };
  auto without = [](Pairs pairs, const std::string& name) {
    std::erase_if(pairs, [&](const auto& pair) { return pair.first == name; });
    return pairs;
  };
  // Appends the pair after any existing one of that name, producing a duplicate where one exists.
  auto plus = [](Pairs pairs, const std::string& name, const std::string& value) {
    pairs.emplace_back(name, value);
    return pairs;
  };

  struct Case {
    const char* what;
    std::function<Pairs(const std::string& code)> params;
    httplib::Headers headers;
    int status;
    const char* error;
  } cases[] = {
      {"another client's code",
       [&](const std::string& code) { return exchange_params(other_id, code); },
       {},
       400,
       "invalid_grant"},
      {"unknown client",
       [&](const std::string& code) { return exchange_params("client_nope", code); },
       {},
       400,
       "invalid_client"},
      {"no client",
       [&](const std::string& code) {
         return without(exchange_params(client_id, code), "client_id");
       },
       {},
       400,
       "invalid_request"},
      {"unknown code",
       [&](const std::string&) { return exchange_params(client_id, "code_x"); },
       {},
       400,
       "invalid_grant"},
      {"other redirect uri",
       [&](const std::string& code) {
         return replace(exchange_params(client_id, code), "redirect_uri",
                        "http://localhost:9124/callback");
       },
       {},
       400,
       "invalid_grant"},
      {"no redirect uri",
       [&](const std::string& code) {
         return without(exchange_params(client_id, code), "redirect_uri");
       },
       {},
       400,
       "invalid_request"},
      {"no verifier",
       [&](const std::string& code) {
         return without(exchange_params(client_id, code), "code_verifier");
       },
       {},
       400,
       "invalid_request"},
      {"verifier too short",
       [&](const std::string& code) {
         // 42 characters is a format error, so invalid_request, unlike a well-formed wrong
         // verifier.
         return exchange_params(client_id, code, std::string(VERIFIER).substr(1));
       },
       {},
       400,
       "invalid_request"},
      {"challenge sent as verifier",
       [&](const std::string& code) { return exchange_params(client_id, code, CHALLENGE); },
       {},
       400,
       "invalid_grant"},
      {"repeated code",
       [&](const std::string& code) {
         return plus(exchange_params(client_id, code), "code", code);
       },
       {},
       400,
       "invalid_request"},
      {"client secret",
       [&](const std::string& code) {
         // A public client registered with auth method "none" gets 401 invalid_client as soon as
         // it presents a secret.
         return plus(exchange_params(client_id, code), "client_secret", "s");
       },
       {},
       401,
       "invalid_client"},
      {"authorization header",
       [&](const std::string& code) { return exchange_params(client_id, code); },
       {{"Authorization", "Bearer at_old"}},
       401,
       "invalid_client"},
      {"unsupported grant",
       [&](const std::string& code) {
         return replace(exchange_params(client_id, code), "grant_type", "password");
       },
       {},
       400,
       "unsupported_grant_type"},
      {"no grant type",
       [&](const std::string& code) {
         return without(exchange_params(client_id, code), "grant_type");
       },
       {},
       400,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    // Codes come from client_id, so the cases that exchange as another client test cross-client
    // use.
    const auto code = get_code(client_id);
    expect_error(token(c.params(code), c.headers), c.status, c.error, c.what);
  }

  // Parameters must come as a form body: JSON or a query string is not read.
  const auto code = get_code(client_id);
  json as_json;
  // The same five parameters as JSON members, sent with a JSON content type.
  for (const auto& [name, value] : exchange_params(client_id, code)) as_json[name] = value;
  expect_error(client_->Post(LocalOAuthServer::TOKEN_PATH, as_json.dump(), "application/json"), 400,
               "invalid_request", "JSON body");
  // The parameters travel only in the query, with an empty form body.
  expect_error(client_->Post(fmt::format("{}?{}", LocalOAuthServer::TOKEN_PATH,
                                         form(exchange_params(client_id, get_code(client_id)))),
                             "", "application/x-www-form-urlencoded"),
               400, "invalid_request", "parameters in the query");
  // Refused requests issue nothing, including those that consume a code.
  EXPECT_TRUE(server_->issued_access_tokens().empty());
}

TEST_F(LocalOAuthServerTest, RefreshRotatesTheRefreshToken) {
  std::string client_id;
  const auto first = login(&client_id);
  const auto rt1 = first.value("refresh_token", "");

  // Affects only replies issued from now on.
  server_->set_expires_in(5);
  auto res = token(refresh_params(client_id, rt1));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto second = json::parse(res->body);
  EXPECT_EQ(second["token_type"], "Bearer");
  EXPECT_EQ(second["expires_in"], 5);
  const auto rt2 = second.value("refresh_token", "");
  EXPECT_FALSE(rt2.empty());
  // Rotation: each refresh issues a new refresh token and retires the one presented.
  EXPECT_NE(rt2, rt1);
  EXPECT_NE(second["access_token"], first["access_token"]);

  expect_error(token(refresh_params(client_id, rt1)), 400, "invalid_grant", "rotated out");
  // A refresh token presented by another client is refused. It is not consumed by that refusal:
  // rt2 still works in the loop below.
  expect_error(token(refresh_params(register_client(), rt2)), 400, "invalid_grant",
               "another client");
  expect_error(token({{"client_id", client_id}, {"grant_type", "refresh_token"}}), 400,
               "invalid_request", "no refresh token");

  // Told to omit it, the server keeps the presented refresh token current.
  server_->set_omit_refresh_token(true);
  // Twice with the same rt2: with omission, the presented token stays current instead of rotating
  // out.
  for (int i = 0; i < 2; ++i) {
    auto again = token(refresh_params(client_id, rt2));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    const auto reply = json::parse(again->body);
    EXPECT_FALSE(reply.contains("refresh_token")) << again->body;
    EXPECT_TRUE(reply.contains("access_token"));
  }
  // A code exchange still starts a grant with a refresh token.
  EXPECT_TRUE(login().contains("refresh_token"));
  server_->set_omit_refresh_token(false);

  const auto issued = server_->issued_access_tokens();
  // Five tokens in order: first login, first refresh, two refreshes without rotation, then the
  // second login.
  ASSERT_EQ(issued.size(), 5u);
  EXPECT_EQ(issued[0], first["access_token"]);
  EXPECT_EQ(issued[1], second["access_token"]);
  for (const auto& t : issued) EXPECT_TRUE(server_->is_valid_access_token(t)) << t;

  // Revoking ends the access tokens but not the grant: a refresh brings a valid one.
  server_->revoke_all();
  for (const auto& t : issued) EXPECT_FALSE(server_->is_valid_access_token(t)) << t;
  auto renewed = token(refresh_params(client_id, rt2));
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->status, 200);
  const auto renewed_token = json::parse(renewed->body).value("access_token", "");
  EXPECT_EQ(server_->last_access_token(), renewed_token);
  EXPECT_TRUE(server_->is_valid_access_token(renewed_token));
}

TEST_F(LocalOAuthServerTest, AServerGrantingNoRefreshTokensLeavesThemOutOfEveryReply) {
  std::string client_id;
  // This first login happens while refresh tokens are still granted, so a refresh token exists to
  // test with afterwards.
  const auto rt = login(&client_id).value("refresh_token", "");
  ASSERT_FALSE(rt.empty());
  server_->set_grant_refresh_tokens(false);
  const auto logged_in = login();
  EXPECT_FALSE(logged_in.contains("refresh_token")) << logged_in.dump();
  EXPECT_TRUE(logged_in.contains("access_token"));
  // The refresh token granted before still works, and is not replaced.
  for (int i = 0; i < 2; ++i) {
    auto refreshed = token(refresh_params(client_id, rt));
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->status, 200) << refreshed->body;
    // With grants switched off, refreshes still succeed but return no refresh token, so rt is
    // never replaced and works again.
    EXPECT_FALSE(json::parse(refreshed->body).contains("refresh_token")) << refreshed->body;
  }
}

// Queued failures are served first-in, first-out, ahead of the normal handling. A body that is not
// JSON comes back as text/plain and a JSON one as application/json.
TEST_F(LocalOAuthServerTest, ScriptedFailuresComeFirstInOrder) {
  server_->push_registration_failure(400, "invalid_client_metadata");
  server_->push_registration_failure(503, R"({"error":"temporarily_unavailable"})");
  struct Expected {
    int status;
    const char* content_type;
    const char* body;
  } registrations[] = {
      {400, "text/plain", "invalid_client_metadata"},
      {503, "application/json", R"({"error":"temporarily_unavailable"})"},
  };
  for (const auto& e : registrations) {
    auto res = post_registration(REGISTRATION);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, e.status);
    EXPECT_EQ(res->get_header_value("Content-Type"), e.content_type);
    EXPECT_EQ(res->body, e.body);
  }
  // The queue is empty now, so this registration is handled normally.
  const auto client_id = register_client();
  ASSERT_FALSE(client_id.empty());

  // A scripted reply does not look at the request, so the code is still good afterwards.
  const auto code = get_code(client_id);
  server_->push_token_failure(500, "boom");
  server_->push_token_failure(400, R"({"error":"invalid_grant"})");
  auto first = token(exchange_params(client_id, code));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, "boom");
  // The second scripted reply happens to match the server's own invalid_grant format, so
  // expect_error accepts it.
  expect_error(token(exchange_params(client_id, code)), 400, "invalid_grant", "second scripted");
  // The code survives two scripted replies, so this third exchange is the first that really
  // consumes it.
  auto real = token(exchange_params(client_id, code));
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 200) << real->body;
  EXPECT_EQ(server_->issued_access_tokens().size(), 1u);

  // Every request was recorded, the scripted ones included.
  std::size_t token_requests = 0;
  for (const auto& r : server_->requests()) token_requests += r.path == "/oauth2/token" ? 1 : 0;
  // Three token requests: two scripted and one real.
  EXPECT_EQ(token_requests, 3u);
}

// A BreaksOff failure sends the status and part of a body and then ends the connection short of
// the announced length. libcurl reports this as CURLE_PARTIAL_FILE while keeping the status and
// the bytes that came.
TEST_F(LocalOAuthServerTest, ScriptedFailuresCanBreakOffTheirBody) {
  using BodyEnd = LocalOAuthServer::BodyEnd;
  server_->push_registration_failure(503, "temporarily down", BodyEnd::BreaksOff);
  server_->push_token_failure(400, R"({"error":"invalid_grant"})", BodyEnd::BreaksOff);
  struct Case {
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {LocalOAuthServer::REGISTER_PATH, 503, "temporarily down"},
      {LocalOAuthServer::TOKEN_PATH, 400, R"({"error":"invalid_grant"})"},
  };
  for (const auto& c : cases) {
    // The scripted reply ignores the request, so any body will do.
    auto reply = raw_post(fmt::format("https://127.0.0.1:{}{}", server_->port(), c.path), "x=1");
    EXPECT_EQ(reply.code, CURLE_PARTIAL_FILE) << c.path << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
  }
  // The server goes on serving whole replies afterwards.
  EXPECT_FALSE(register_client().empty());
}

TEST_F(LocalOAuthServerTest, AnswersUnderAnyHostAndRefusesOtherPathsAndMethods) {
  // The Host header claims another name; the server answers anyway and records the header as
  // received.
  auto res = client_->Post(LocalOAuthServer::REGISTER_PATH, {{"Host", "mcp.norvane.com"}},
                           REGISTRATION, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(server_->requests().back().header("Host"), "mcp.norvane.com");

  // Known paths with the wrong method give 405. Unknown paths give 404, including the metadata
  // document and the MCP path, which belongs to LocalMcpServer.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/oauth2/token", 405},
      {"GET", "/api/unstable/mcp-server/register", 405},
      {"POST", "/oauth2/authorize", 405},
      {"GET", "/.well-known/oauth-authorization-server", 404},
      {"POST", "/api/unstable/mcp-server/mcp", 404},
  };
  for (const auto& c : cases) {
    auto reply = std::string(c.method) == "GET" ? client_->Get(c.path)
                                                : client_->Post(c.path, "", "text/plain");
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(LocalOAuthServerTest, StartFailuresAndRestart) {
  OAuthServerOptions bad_tls;
  bad_tls.tls_cert_file = "/nonexistent/cert.pem";
  bad_tls.tls_key_file = "/nonexistent/key.pem";
  LocalOAuthServer broken(bad_tls);
  // start() loads the certificate and key files and throws std::runtime_error when they are
  // missing.
  EXPECT_THROW(broken.start(), std::runtime_error);

  // Without a public base URL the endpoints name the server itself.
  LocalOAuthServer plain({});
  plain.start();
  httplib::Client client("127.0.0.1", plain.port());
  auto res = client.Post(LocalOAuthServer::REGISTER_PATH, REGISTRATION, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["token_endpoint"],
            fmt::format("http://127.0.0.1:{}/oauth2/token", plain.port()));

  // Keep-alive leaves the connection from register_client open, so stop() must finish within 3
  // seconds even while a client still holds a connection.
  client_->set_keep_alive(true);
  ASSERT_FALSE(register_client().empty());
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // A second stop() on a stopped server must not throw or block.
  server_->stop();
  server_->start();
  // A new client, built from the port the restarted server reports.
  client_ = std::make_unique<httplib::SSLClient>("127.0.0.1", server_->port());
  client_->enable_server_certificate_verification(false);
  EXPECT_FALSE(register_client().empty());
}

// The MCP server of the end-to-end tests accepts what this server issued, and nothing else.
TEST_F(LocalOAuthServerTest, McpServerAcceptsIssuedTokensThroughTheValidator) {
  const char* initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";
  LocalMcpServer::Options options;
  // The pair is the expected values of nv-api-key and nv-application-key, as the keys headers
  // below show.
  options.required_api_keys = std::pair{std::string("key"), std::string("app")};
  LocalMcpServer mcp(options);
  mcp.start();
  httplib::Client client("127.0.0.1", mcp.port());
  auto status = [&](const httplib::Headers& headers) {
    auto res = client.Post("/mcp", headers, initialize, "application/json");
    // -1 stands for a transport failure; it matches no expected status, so the check fails instead
    // of dereferencing an empty result.
    return res ? res->status : -1;
  };
  const httplib::Headers keys{{"nv-api-key", "key"}, {"nv-application-key", "app"}};
  auto bearer = [](const std::string& t) { return httplib::Headers{{"Authorization", t}}; };

  // Keys alone, before any validator.
  EXPECT_EQ(status(keys), 200);
  EXPECT_EQ(status({}), 401);

  const auto access_token = login().value("access_token", "");
  ASSERT_FALSE(access_token.empty());
  mcp.set_bearer_validator(
      [this](const std::string& t) { return server_->is_valid_access_token(t); });
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"issued token", bearer("Bearer " + access_token), 200},
      {"keys", keys, 200},
      {"nothing", {}, 401},
      {"unknown token", bearer("Bearer at_forged"), 401},
      {"token without scheme", bearer(access_token), 401},
      {"wrong keys and a bad token",
       {{"nv-api-key", "key"}, {"nv-application-key", "x"}, {"Authorization", "Bearer x"}},
       401},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.headers), c.status) << c.what;

  server_->revoke_all();
  // The validator reads the OAuth server's current state, so revocation takes effect on the next
  // request.
  EXPECT_EQ(status(bearer("Bearer " + access_token)), 401);
  EXPECT_EQ(status(keys), 200);

  // With only the validator, keys are no way in.
  mcp.stop();
  // No required keys, so the validator is the only way in.
  LocalMcpServer oauth_only({});
  oauth_only.set_bearer_validator(
      [this](const std::string& t) { return server_->is_valid_access_token(t); });
  oauth_only.start();
  httplib::Client oauth_client("127.0.0.1", oauth_only.port());
  // A new login, because revoke_all above ended the earlier token.
  const auto fresh = login().value("access_token", "");
  auto ok = oauth_client.Post("/mcp", bearer("Bearer " + fresh), initialize, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto refused = oauth_client.Post("/mcp", keys, initialize, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The 401 body is the plain text "Unauthorized".
  EXPECT_EQ(refused->body, "Unauthorized");
}

}  // namespace
}  // namespace norvane::testing

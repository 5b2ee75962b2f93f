// OAuth end to end: registration, browser login with PKCE and the loopback callback, encrypted
// token files, refresh, forced refresh and renewal after 401. Port 9124 makes every test here a
// FixedPort one.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "oauth_world.h"
#include "proxy_world.h"
#include "support/encoding.h"

namespace norvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string TOOLS_LIST = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// Starts a proxy run, initializes and lists tools, closes stdin; returns the exit status.
int session(OAuthWorld& world, const std::vector<std::string>& args = {}) {
  auto proxy = world.start(args);
  std::string reply = roundtrip(proxy, initialize_request());
  EXPECT_TRUE(reply.starts_with(R"({"id":1,"jsonrpc":"2.0","result")"))
      << reply << proxy.stderr_text();
  proxy.close_stdin();
  return proxy.wait();
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> query;
  for (auto& [name, value] : norvane::form_decode(url.substr(url.find('?') + 1))) {
    query.emplace(name, value);
  }
  return query;
}

TEST(OAuthFixedPort, FirstRunLogsInThroughTheBrowserAndLaterRunsReuseTheToken) {
  OAuthWorld world;
  EXPECT_EQ(session(world), 0);

  // Registration: one request, the exact body, no credentials.
  auto registrations = world.oauth_requests(LocalOAuthServer::REGISTER_PATH);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(
      registrations[0].body,
      R"({"client_name":"Norvane MCP CLI","redirect_uris":["http://127.0.0.1:9124/callback"],"token_endpoint_auth_method":"none","grant_types":["authorization_code","refresh_token"]})");
  EXPECT_EQ(registrations[0].header("Content-Type"), "application/json");
  EXPECT_EQ(registrations[0].header("Authorization"), "");

  // The browser got the authorization URL with its parameters in order.
  auto urls = world.browser_urls();
  ASSERT_EQ(urls.size(), 1u);
  const std::string& url = urls[0];
  EXPECT_TRUE(url.starts_with("https://mcp.norvane.com/oauth2/authorize?client_id=")) << url;
  auto order = {"client_id=",
                "&response_type=code&",
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9124%2Fcallback&",
                "&code_challenge=",
                "&code_challenge_method=S256&",
                "&state="};
  std::size_t at = 0;
  for (std::string part : order) {
    auto found = url.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << url;
    at = found;
  }
  auto query = query_of(url);
  EXPECT_EQ(query["code_challenge"].size(), 43u);
  EXPECT_GE(query["state"].size(), 32u);

  // The code exchange proves the verifier (the server checks it against the challenge).
  auto token_requests = world.oauth_requests(LocalOAuthServer::TOKEN_PATH);
  ASSERT_EQ(token_requests.size(), 1u);
  auto form = query_of("?" + token_requests[0].body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], "http://127.0.0.1:9124/callback");
  EXPECT_EQ(form["code_verifier"].size(), 128u);
  EXPECT_TRUE(token_requests[0].body.starts_with("client_id="));

  // The bearer token reached the endpoint; the files are encrypted and private.
  std::string token = world.oauth().last_access_token();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(world.mcp().requests().at(0).header("Authorization"), "Bearer " + token);
  for (const char* name : {OAuthWorld::US_TOKEN_FILE, OAuthWorld::US_REGISTRATION_FILE}) {
    auto path = world.norvane_dir() / name;
    std::string text = read_file(path);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // Windows files have no POSIX modes (Wine shows every file as 0644).
    if (windows_program()) continue;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::string logs = world.logs();
  for (const char* line :
       {"Using OAuth authentication", "No cached token found (file does not exist at ",
        "No cached client registration found, registering new client",
        "Client registered successfully: client_id=", "Started local server for OAuth2 response",
        "Opening browser for OAuth login", "Waiting for OAuth2 response",
        "Received OAuth2 response at URL: /callback\n", "Logged in successfully via MCP OAuth!",
        "Token retrieved successfully and stored on disk"}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(logs.find(token), std::string::npos) << "the access token must not be logged";

  // A second run uses the stored token: no browser, no registration, the same bearer.
  EXPECT_EQ(session(world), 0);
  EXPECT_EQ(world.browser_urls().size(), 1u);
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::REGISTER_PATH).size(), 1u);
  EXPECT_EQ(world.mcp().requests().back().header("Authorization"), "Bearer " + token);
  EXPECT_NE(world.logs().find("Token is still valid"), std::string::npos);
}

TEST(OAuthFixedPort, ExpiredTokensAreRefreshedKeepingTheRefreshToken) {
  OAuthWorld world;
  world.oauth().set_expires_in(0);  // expired the moment it is stored
  EXPECT_EQ(session(world), 0);
  world.oauth().set_omit_refresh_token(true);
  world.oauth().set_expires_in(3600);
  EXPECT_EQ(session(world), 0);
  EXPECT_EQ(world.browser_urls().size(), 1u);  // no second login
  auto token_requests = world.oauth_requests(LocalOAuthServer::TOKEN_PATH);
  ASSERT_EQ(token_requests.size(), 2u);
  auto form = query_of("?" + token_requests[1].body);
  EXPECT_EQ(form["grant_type"], "refresh_token");
  std::string first_refresh = form["refresh_token"];
  EXPECT_NE(world.logs().find("Token refreshed successfully on attempt 1/5"), std::string::npos);
  // The server sent no new refresh token: the stored one is kept and works again.
  world.oauth().set_expires_in(0);
  EXPECT_EQ(session(world, {"--force-refresh"}), 0);
  token_requests = world.oauth_requests(LocalOAuthServer::TOKEN_PATH);
  EXPECT_EQ(query_of("?" + token_requests[2].body)["refresh_token"], first_refresh);
}

TEST(OAuthFixedPort, RefreshFailingFourTimesSucceedsOnTheFifth) {
  OAuthWorld world;
  world.oauth().set_expires_in(0);
  EXPECT_EQ(session(world), 0);
  for (int i = 0; i < 4; ++i) world.oauth().push_token_failure(503, "busy");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(session(world), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 7s);
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Failed to refresh token on attempt 4/5: Failed to refresh token: 503 "
                      "Service Unavailable - busy. Retrying in 2s..."),
            std::string::npos);
  EXPECT_NE(logs.find("Token refreshed successfully on attempt 5/5"), std::string::npos);
  EXPECT_EQ(world.browser_urls().size(), 1u);
}

TEST(OAuthFixedPort, ForcedRefreshRunsFirstAndItsFailureStopsTheRun) {
  OAuthWorld world;
  // Nothing stored: the forced refresh fails before anything reaches the endpoint.
  auto run = world.run({"--force-refresh"}, initialize_request() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_TRUE(world.mcp().requests().empty());
  EXPECT_NE(world.logs().find("Failed to force refresh token: "), std::string::npos);

  // With a valid stored token the forced refresh still asks the token endpoint.
  EXPECT_EQ(session(world), 0);
  std::string first = world.oauth().last_access_token();
  EXPECT_EQ(session(world, {"--force-refresh"}), 0);
  std::string second = world.oauth().last_access_token();
  EXPECT_NE(first, second);
  EXPECT_EQ(world.mcp().requests().back().header("Authorization"), "Bearer " + second);
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Force refresh enabled, using OAuth authentication with refreshed token"),
            std::string::npos);
  EXPECT_NE(logs.find("Token force refreshed successfully. New expiration: Some("),
            std::string::npos);
}

TEST(OAuthFixedPort, ARejectedTokenIsRenewedAndTheMessageSentAgain) {
  OAuthWorld world;
  auto proxy = world.start({"--test-drive", "demo"});
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  std::string first = world.oauth().last_access_token();
  // The server revokes every token that is still valid by its date.
  world.oauth().revoke_all();
  std::string reply = roundtrip(proxy, TOOLS_LIST);
  EXPECT_TRUE(reply.starts_with(R"({"id":2,"jsonrpc":"2.0","result")")) << reply;
  std::string second = world.oauth().last_access_token();
  EXPECT_NE(first, second);
  auto requests = world.mcp().requests();
  const auto& resent = requests.back();
  EXPECT_EQ(resent.header("Authorization"), "Bearer " + second);
  EXPECT_EQ(resent.header("Accept"), "application/json");
  EXPECT_EQ(resent.header("Transfer-Encoding"), "");
  EXPECT_EQ(resent.header("test-drive-demo"), "");
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Unauthorized response, attempting token refresh (attempt 1)"),
            std::string::npos);
  EXPECT_NE(logs.find("Successfully obtained new token through OAuth"), std::string::npos);
  EXPECT_EQ(world.browser_urls().size(), 1u);  // the forced refresh did it, no new login
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
}

TEST(OAuthFixedPort, AnApiKeySessionTurnsToOAuthAfterA401) {
  OAuthWorld world;
  world.env().set("NV_API_KEY", API_KEY).set("NV_APPLICATION_KEY", APPLICATION_KEY);
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  EXPECT_EQ(world.mcp().requests()[0].header("nv-api-key"), API_KEY);
  world.mcp().push_reply({401, "text/plain", "key revoked", {}});
  std::string reply = roundtrip(proxy, TOOLS_LIST);
  EXPECT_TRUE(reply.starts_with(R"({"id":2,"jsonrpc":"2.0","result")")) << reply;
  EXPECT_EQ(world.browser_urls().size(), 1u);
  auto last = world.mcp().requests().back();
  EXPECT_EQ(last.header("Authorization"), "Bearer " + world.oauth().last_access_token());
  EXPECT_EQ(last.header("nv-api-key"), "");
}

TEST(OAuthFixedPort, ARenewedTokenThatIsRejectedTooEndsTheMessageAfterOneRenewal) {
  OAuthWorld world;
  world.env().set("NV_API_KEY", API_KEY).set("NV_APPLICATION_KEY", APPLICATION_KEY);
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  world.mcp().set_raw_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("no", "text/plain");
    return true;
  });
  json error = json::parse(roundtrip(proxy, TOOLS_LIST));
  EXPECT_EQ(error["error"]["data"], "HTTP 401 Unauthorized - no");
  EXPECT_EQ(world.browser_urls().size(), 1u);
  EXPECT_NE(world.logs().find("(attempt 2)"), std::string::npos);
  EXPECT_EQ(world.logs().find("(attempt 3)"), std::string::npos);
}

// A token that the endpoint rejects although it is valid (here: an account without access) must
// not send the user to the browser again and again. The server grants no refresh tokens, so
// every renewal past the stored token is a browser login.
TEST(OAuthFixedPort, AnEndpointRejectingEveryTokenCostsOneLoginAndOneErrorLine) {
  OAuthWorld world;
  world.oauth().set_grant_refresh_tokens(false);
  auto proxy = world.start();
  ASSERT_TRUE(
      roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0","result")"));
  ASSERT_EQ(world.browser_urls().size(), 1u);

  world.mcp().set_raw_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("no access", "text/plain");
    return true;
  });
  const std::string REJECTED =
      R"({"error":{"code":-32603,"data":"HTTP 401 Unauthorized - no access","message":"Internal error"},"id":ID,"jsonrpc":"2.0"})";
  auto rejected = [&](int id) {
    std::string line = REJECTED;
    return line.replace(line.find("ID"), 2, std::to_string(id));
  };
  // One error line for the call (the next reply is the next message's), one login for it.
  EXPECT_EQ(roundtrip(proxy, tools_call_request(2, "a")), rejected(2));
  EXPECT_EQ(world.browser_urls().size(), 2u);
  // The next message starts no login.
  EXPECT_EQ(roundtrip(proxy, tools_call_request(3, "b")), rejected(3));
  EXPECT_EQ(world.browser_urls().size(), 2u);
  EXPECT_NE(world.logs().find("Not starting a browser login for a new token"), std::string::npos);

  // The endpoint takes the token again; once a request has succeeded, a token revoked later is
  // renewed with a login as usual.
  world.mcp().set_raw_handler(nullptr);
  EXPECT_TRUE(roundtrip(proxy, tools_call_request(4, "c"))
                  .starts_with(R"({"id":4,"jsonrpc":"2.0","result")"));
  world.oauth().revoke_all();
  EXPECT_TRUE(roundtrip(proxy, tools_call_request(5, "d"))
                  .starts_with(R"({"id":5,"jsonrpc":"2.0","result")"));
  EXPECT_EQ(world.browser_urls().size(), 3u);
  EXPECT_EQ(world.mcp().requests().back().header("Authorization"),
            "Bearer " + world.oauth().last_access_token());
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
}

TEST(OAuthFixedPort, AnEndpointRejectingEveryTokenGetsOneRefreshPerMessageAndNoLogin) {
  OAuthWorld world;
  auto proxy = world.start();
  ASSERT_TRUE(
      roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0","result")"));
  world.mcp().set_raw_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("no access", "text/plain");
    return true;
  });
  for (int id : {2, 3}) {
    json error = json::parse(roundtrip(proxy, tools_call_request(id, "x")));
    EXPECT_EQ(error["id"], id);
    EXPECT_EQ(error["error"]["data"], "HTTP 401 Unauthorized - no access");
    // The code exchange, then one forced refresh per message.
    EXPECT_EQ(world.oauth_requests(LocalOAuthServer::TOKEN_PATH).size(), std::size_t(id)) << id;
  }
  EXPECT_EQ(world.browser_urls().size(), 1u);
}

TEST(OAuthFixedPort, ALoginThatIsRefusedDeletesTheTokenAndEndsTheRun) {
  OAuthWorld world;
  // A stored token that has expired and cannot be refreshed leads to a new login.
  world.oauth().set_expires_in(0);
  EXPECT_EQ(session(world), 0);
  ASSERT_TRUE(std::filesystem::exists(world.norvane_dir() / OAuthWorld::US_TOKEN_FILE));
  for (int i = 0; i < 5; ++i) world.oauth().push_token_failure(400, "invalid_grant");
  world.oauth().set_deny(true);
  auto requests_before = world.mcp().requests().size();
  auto run = world.run({}, initialize_request() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(world.logs().find("Failed to refresh token after 5 attempts: "), std::string::npos);
  EXPECT_EQ(run.err, "Error: Failed to get the authorization code\n");
  EXPECT_FALSE(std::filesystem::exists(world.norvane_dir() / OAuthWorld::US_TOKEN_FILE));
  EXPECT_EQ(world.mcp().requests().size(), requests_before);
}

TEST(OAuthFixedPort, StrayRequestsToTheListenerDoNotEndTheLogin) {
  OAuthWorld world;
  world.env().set("FAKE_BROWSER_MODE", "stray-first");
  EXPECT_EQ(session(world), 0);
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::TOKEN_PATH).size(), 1u);
  // The stray callback's code never reached the token endpoint.
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::TOKEN_PATH)[0].body.find("code=evil"),
            std::string::npos);
}

TEST(OAuthFixedPort, ABusyCallbackPortFailsAfterRegistrationWithoutABrowser) {
  OAuthWorld world;
  // Another program holds the port (a raw socket: httplib keeps an unused bound socket open).
  int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  // Earlier logins may leave the port in TIME_WAIT; a listener may still take it.
  int yes = 1;
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9124);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  auto run = world.run({}, initialize_request() + "\n");
  ::close(squatter);
  EXPECT_EQ(run.status, 1);
  // The reason is the system's own text: Wine has none for Winsock errors and shows the code.
  EXPECT_EQ(run.err,
            "Error: Failed to start OAuth2 server; is another instance of norvane_mcp_cli waiting "
            "for a response? Close that instance and try again.\n\nCaused by:\n"
            "    cannot bind 127.0.0.1:9124: " +
                std::string(windows_program() ? "Windows error 10048" : "Address already in use") +
                "\n");
  EXPECT_TRUE(world.browser_urls().empty());
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::REGISTER_PATH).size(), 1u);
}

TEST(OAuthFixedPort, ADamagedTokenFileIsReplacedByANewLogin) {
  OAuthWorld world;
  EXPECT_EQ(session(world), 0);
  auto path = world.norvane_dir() / OAuthWorld::US_TOKEN_FILE;
  std::string text = read_file(path);
  {
    std::ofstream damaged(path, std::ios::trunc);
    damaged << text << "\n";
  }
  // The forced refresh refuses the damaged file and keeps it.
  EXPECT_EQ(world.run({"--force-refresh"}, "").status, 1);
  EXPECT_TRUE(std::filesystem::exists(path));
  // A normal run deletes it and logs in again.
  EXPECT_EQ(session(world), 0);
  EXPECT_EQ(world.browser_urls().size(), 2u);
  std::string logs = world.logs();
  EXPECT_NE(logs.find("but failed to load: "), std::string::npos);
  EXPECT_NE(logs.find("Deleted corrupted token file"), std::string::npos);
}

TEST(OAuthFixedPort, RegistrationFailuresAndAStoredRegistration) {
  OAuthWorld world;
  world.oauth().push_registration_failure(400, "invalid_client_metadata");
  auto run = world.run({}, initialize_request() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Failed to register client with MCP server: 400 Bad Request - "
            "invalid_client_metadata\n");
  // The next run registers; the one after that finds the registration and only logs in.
  EXPECT_EQ(session(world), 0);
  std::filesystem::remove(world.norvane_dir() / OAuthWorld::US_TOKEN_FILE);
  EXPECT_EQ(session(world), 0);
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::REGISTER_PATH).size(), 2u);
  EXPECT_NE(world.logs().find("Using cached client registration: client_id="), std::string::npos);
}

TEST(OAuthFixedPort, AnErrorReplyWhoseBodyBreaksOffIsReportedWithItsStatus) {
  using BodyEnd = LocalOAuthServer::BodyEnd;
  OAuthWorld world;
  world.oauth().push_registration_failure(503, "down for", BodyEnd::BreaksOff);
  auto run = world.run({}, initialize_request() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Failed to register client with MCP server: 503 Service Unavailable - \n");

  // The registration goes through; the code exchange gets the broken reply.
  world.oauth().push_token_failure(400, R"({"error":"invalid_grant"})", BodyEnd::BreaksOff);
  run = world.run({}, initialize_request() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Failed to exchange code for token: 400 Bad Request - \n");

  // A refresh that gets one is retried like any refused refresh.
  world.oauth().set_expires_in(0);
  EXPECT_EQ(session(world), 0);
  world.oauth().push_token_failure(502, "bad gateway", BodyEnd::BreaksOff);
  EXPECT_EQ(session(world), 0);
  EXPECT_NE(world.logs().find("Failed to refresh token on attempt 1/5: Failed to refresh token: "
                              "502 Bad Gateway - . Retrying in 2s..."),
            std::string::npos);
  EXPECT_NE(world.logs().find("Token refreshed successfully on attempt 2/5"), std::string::npos);
}

TEST(OAuthFixedPort, TheCredentialKeySettingMustBe32Characters) {
  OAuthWorld world;
  world.env().set("NV_CREDENTIAL_KEY", "too-short");
  auto run = world.run({}, initialize_request() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: NV_CREDENTIAL_KEY must be exactly 32 ASCII characters\n");
  EXPECT_TRUE(world.browser_urls().empty());
  // Files written under one key cannot be read under another: they count as damaged.
  world.env().set("NV_CREDENTIAL_KEY", "0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(session(world), 0);
  world.env().set("NV_CREDENTIAL_KEY", "ABCDEF0123456789abcdef0123456789");
  EXPECT_EQ(session(world), 0);
  EXPECT_EQ(world.browser_urls().size(), 2u);
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::REGISTER_PATH).size(), 2u);
  EXPECT_EQ(world.logs().find("0123456789abcdef0123456789ABCDEF"), std::string::npos);
}

TEST(OAuthFixedPort, AnAuthorizationEndpointWithAQueryKeepsIt) {
  OAuthWorld world;
  world.oauth().set_authorization_endpoint_query("x=1");
  // An endpoint with a query keeps it in front of the parameters.
  EXPECT_EQ(session(world), 0);
  ASSERT_EQ(world.browser_urls().size(), 1u);
  EXPECT_TRUE(world.browser_urls()[0].starts_with(
      "https://mcp.norvane.com/oauth2/authorize?x=1&client_id="))
      << world.browser_urls()[0];
}

}  // namespace
}  // namespace norvane::testing

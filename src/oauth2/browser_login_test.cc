/*
 * Tests the login helpers that need no server: how the authorization URL is built and which
 * endpoints it refuses, how the code is picked out of a callback target, and the PKCE verifier and
 * challenge. It also drives a live CallbackListener on a free loopback port through an httplib
 * client. Each request gets a whole HTTP round trip before the next, so the listener's replies and
 * the result of wait() can be checked one after another.
 */
#include "oauth2/browser_login.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "oauth2/callback_listener.h"
#include "tests/support/test_support.h"

namespace norvane::oauth2 {
namespace {

using namespace std::chrono_literals;
using norvane::testing::free_loopback_port;

// Only the authorization endpoint varies; the other fields are fixed, so each expected URL depends
// on the endpoint alone. The client id "client 1" has a space to show form encoding.
ClientRegistration registration_with(std::string authorization_endpoint) {
  return ClientRegistration{"client 1",
                            "Norvane MCP CLI",
                            std::move(authorization_endpoint),
                            "https://mcp.norvane.com/oauth2/token",
                            {},
                            "mcp.norvane.com"};
}

// Three endpoint shapes: no query gets "?", an existing query gets "&", and a trailing "?" gets
// nothing more. "HTTP" in capitals is accepted, so the scheme check ignores case.
TEST(AuthorizationUrl, ParametersInOrderFormEncodedAfterAnyQuery) {
  struct Case {
    std::string endpoint;
    std::string prefix;
  } cases[] = {
      {"https://app.norvane.com/oauth2/authorize", "https://app.norvane.com/oauth2/authorize?"},
      {"https://app.norvane.com/authorize?audience=x",
       "https://app.norvane.com/authorize?audience=x&"},
      {"HTTP://host/a?", "HTTP://host/a?"},
  };
  for (const auto& c : cases) {
    auto url = authorization_url(registration_with(c.endpoint), "chal-lenge_", "st");
    ASSERT_TRUE(url) << url.error().message();
    // The space in the client id becomes "+", the redirect URI is percent-encoded, and "-" and "_"
    // in the challenge pass unchanged.
    EXPECT_EQ(*url, c.prefix +
                        "client_id=client+1&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%"
                        "3A9124%2Fcallback&code_challenge=chal-lenge_&code_challenge_method=S256&"
                        "state=st");
  }
}

TEST(AuthorizationUrl, OnlyHttpAndHttpsEndpointsAreOpened) {
  // A file URL, a relative path, a script URL, a bare program name, another URI scheme and an
  // empty string must all be refused.
  for (std::string bad : {"file:///etc/passwd", "/relative/path", "javascript:alert(1)", "calc.exe",
                          "ms-settings:privacy", ""}) {
    EXPECT_FALSE(authorization_url(registration_with(bad), "c", "s")) << bad;
  }
}

// Covers the second occurrence of code being ignored, "+" and "%20" decoding to spaces that are
// then trimmed, and %2B and %3D decoding to "+" and "=". An empty value gives "" rather than
// nullopt, and names must match exactly, so "codes" and "Code" do not count.
TEST(AuthorizationCode, FirstCodeWithoutSurroundingSpace) {
  struct Case {
    std::string target;
    std::optional<std::string> code;
  } cases[] = {
      {"/callback?code=abc&state=s", "abc"},
      {"/callback?state=s&code=+abc%20&code=second", "abc"},
      {"/callback?code=a%2Bb%3D", "a+b="},
      {"/callback?code=", ""},
      {"/callback?error=access_denied&state=s", std::nullopt},
      {"/callback", std::nullopt},
      {"/callback?codes=x&Code=y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(authorization_code(c.target), c.code) << c.target;
}

TEST(Pkce, VerifierAndChallenge) {
  auto verifier = generate_code_verifier();
  ASSERT_TRUE(verifier);
  EXPECT_EQ(verifier->size(), 128u);
  EXPECT_EQ(
      verifier->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
  // Two fresh verifiers differing shows they are drawn at random.
  EXPECT_NE(*verifier, *generate_code_verifier());
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Returns the body, or "" with status -1 when the request got no reply at all.
std::string get(int port, const std::string& target, int* status = nullptr) {
  httplib::Client client("127.0.0.1", port);
  auto result = client.Get(target.c_str());
  if (status) *status = result ? result->status : -1;
  return result ? result->body : "";
}

// Requests to another path, or without the right state, get 400 and leave the wait running. Only
// the matching one gets 200, and wait() returns its target exactly as sent.
TEST(CallbackListener, OnlyTheMatchingCallbackEndsTheWait) {
  int port = free_loopback_port();
  auto listener = CallbackListener::start("the-state", port);
  ASSERT_TRUE(listener) << listener.error().message();
  int status = 0;
  EXPECT_EQ(get(port, "/favicon.ico", &status), "Unexpected request");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(get(port, "/callback?code=evil", &status), "Unexpected request");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(get(port, "/callback?code=evil&state=other", &status), "Unexpected request");
  EXPECT_EQ(get(port, "/callback?code=c1&state=the-state", &status),
            "You can now close this window.");
  EXPECT_EQ(status, 200);
  auto target = (*listener)->wait(5s);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "/callback?code=c1&state=the-state");
}

TEST(CallbackListener, TimesOutAndReportsABusyPort) {
  int port = free_loopback_port();
  auto listener = CallbackListener::start("s", port);
  ASSERT_TRUE(listener);
  // The timeout counts from start, and the 2 s bound leaves room for scheduling while showing that
  // wait() does not linger past it.
  auto begin = std::chrono::steady_clock::now();
  auto target = (*listener)->wait(200ms);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().message(), "Timeout waiting for OAuth2 response");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

  // The first listener still holds the port, so a second start fails. The error pairs the hint for
  // the user with the system's own reason as its only cause.
  auto second = CallbackListener::start("s", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Failed to start OAuth2 server; is another instance of norvane_mcp_cli waiting for a "
            "response? Close that instance and try again.");
  EXPECT_EQ(second.error().causes(),
            std::vector<std::string>{
                fmt::format("cannot bind 127.0.0.1:{}: Address already in use", port)});
}

}  // namespace
}  // namespace norvane::oauth2

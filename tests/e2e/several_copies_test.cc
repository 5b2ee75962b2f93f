// Several copies of the program sharing one application folder, as MCP clients start them: two to
// five at the same moment. They take turns at obtaining a token, so that one copy registers, logs
// in or refreshes and the others use what it stored. The authorization server counts what it
// receives and the fake browser counts logins. Port 9124 makes every test here a FixedPort one.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "oauth_world.h"
#include "proxy_world.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string INITIALIZED = R"({"id":1,"jsonrpc":"2.0","result")";

std::vector<ChildProcess> start_copies(OAuthWorld& world, int count) {
  std::vector<ChildProcess> copies;
  for (int i = 0; i < count; ++i) copies.push_back(world.start());
  return copies;
}

// Writes `line` to every copy before reading any reply, so that all of them work at once.
std::vector<std::string> send_to_all(std::vector<ChildProcess>& copies, const std::string& line) {
  for (auto& copy : copies) copy.write_stdin(line + "\n");
  std::vector<std::string> replies;
  for (auto& copy : copies) replies.push_back(copy.read_line(60s).value_or("(no reply)"));
  return replies;
}

void end_all(std::vector<ChildProcess>& copies) {
  for (auto& copy : copies) {
    copy.close_stdin();
    EXPECT_EQ(copy.wait(), 0) << copy.stderr_text();
  }
}

std::size_t refresh_grants(const OAuthWorld& world) {
  std::size_t count = 0;
  for (const auto& request : world.oauth_requests(LocalOAuthServer::TOKEN_PATH)) {
    if (request.body.find("grant_type=refresh_token") != std::string::npos) ++count;
  }
  return count;
}

// Every request the endpoint received from position `first` on carried `token`.
void expect_all_sent_with(OAuthWorld& world, const std::string& token, std::size_t first = 0) {
  auto requests = world.mcp().requests();
  ASSERT_GT(requests.size(), first);
  for (std::size_t i = first; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + token) << "request " << i;
  }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  for (auto give_up = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(50ms)) {
    if (condition()) return true;
  }
  return condition();
}

constexpr std::string_view WAITING =
    "Another copy of norvane_mcp_cli is obtaining credentials; waiting for it (at most 330s)";
constexpr std::string_view DONE =
    "The other copy of norvane_mcp_cli is done; reading the stored files again";

TEST(SeveralCopiesFixedPort, CopiesStartedTogetherWithoutATokenShareOneLogin) {
  OAuthWorld world;
  // The user takes a moment in the browser, so that the other copies start while one logs in.
  world.env().set("FAKE_BROWSER_MODE", "delay-ms=1500");
  auto copies = start_copies(world, 3);
  for (const auto& reply : send_to_all(copies, initialize_request())) {
    EXPECT_TRUE(reply.starts_with(INITIALIZED)) << reply;
  }
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::REGISTER_PATH).size(), 1u);
  EXPECT_EQ(world.browser_urls().size(), 1u);
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::TOKEN_PATH).size(), 1u);
  expect_all_sent_with(world, world.oauth().last_access_token());
  EXPECT_EQ(world.mcp().requests().size(), 3u);
  std::string logs = world.logs();
  EXPECT_NE(logs.find(WAITING), std::string::npos) << logs;
  EXPECT_NE(logs.find(DONE), std::string::npos) << logs;
  end_all(copies);
}

TEST(SeveralCopiesFixedPort, CopiesStartedWithAnExpiredTokenRefreshItOnce) {
  OAuthWorld world;
  world.oauth().set_expires_in(0);  // the stored token has expired
  auto first = world.start();
  ASSERT_TRUE(roundtrip(first, initialize_request()).starts_with(INITIALIZED));
  first.close_stdin();
  ASSERT_EQ(first.wait(), 0);
  const auto requests_before = world.mcp().requests().size();

  // Refresh tokens rotate on this server: each works once. A slow token endpoint keeps the first
  // copy's refresh going while the others start.
  world.oauth().set_expires_in(3600);
  world.oauth().set_token_reply_delay(1s);
  auto copies = start_copies(world, 3);
  for (const auto& reply : send_to_all(copies, initialize_request())) {
    EXPECT_TRUE(reply.starts_with(INITIALIZED)) << reply;
  }
  EXPECT_EQ(refresh_grants(world), 1u);
  EXPECT_EQ(world.browser_urls().size(), 1u);
  const std::string refreshed = world.oauth().last_access_token();
  expect_all_sent_with(world, refreshed, requests_before);
  EXPECT_NE(world.logs().find(WAITING), std::string::npos);
  end_all(copies);

  // The stored file holds the refreshed token: the next run uses it without asking the server.
  world.oauth().set_token_reply_delay(0ms);
  auto later = world.start();
  ASSERT_TRUE(roundtrip(later, initialize_request()).starts_with(INITIALIZED));
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::TOKEN_PATH).size(), 2u);
  EXPECT_EQ(world.mcp().requests().back().header("Authorization"), "Bearer " + refreshed);
  later.close_stdin();
  EXPECT_EQ(later.wait(), 0);
}

TEST(SeveralCopiesFixedPort, ACopyKilledDuringItsLoginLeavesTheNextOneToLogIn) {
  OAuthWorld world;
  // Long enough for the next copy to start (a second or so under Wine) while this one logs in.
  world.env().set("FAKE_BROWSER_MODE", "delay-ms=5000");
  std::optional<ChildProcess> doomed = world.start();
  doomed->write_stdin(initialize_request() + "\n");
  ASSERT_TRUE(eventually([&] { return world.browser_urls().size() == 1; }));
  auto next = world.start();
  next.write_stdin(initialize_request() + "\n");
  ASSERT_TRUE(eventually([&] { return world.logs().find(WAITING) != std::string::npos; }));

  // Killed before the browser's redirect: it never answers, and the lock and the port go with it.
  const auto killed_at = std::chrono::steady_clock::now();
  doomed.reset();
  auto reply = next.read_line(60s);
  ASSERT_TRUE(reply) << next.stderr_text();
  EXPECT_TRUE(reply->starts_with(INITIALIZED)) << *reply;
  // Its own login: the browser's 5 s and the exchanges, nowhere near the wait limit.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 30s);
  EXPECT_EQ(world.browser_urls().size(), 2u);
  EXPECT_EQ(world.oauth_requests(LocalOAuthServer::TOKEN_PATH).size(), 1u);
  EXPECT_EQ(world.mcp().requests().back().header("Authorization"),
            "Bearer " + world.oauth().last_access_token());
  next.close_stdin();
  EXPECT_EQ(next.wait(), 0) << next.stderr_text();
}

TEST(SeveralCopiesFixedPort, ATokenRejectedInTwoCopiesAtOnceIsRenewedOnce) {
  OAuthWorld world;
  auto login = world.start();
  ASSERT_TRUE(roundtrip(login, initialize_request()).starts_with(INITIALIZED));
  login.close_stdin();
  ASSERT_EQ(login.wait(), 0);
  auto copies = start_copies(world, 2);
  for (const auto& reply : send_to_all(copies, initialize_request())) {
    ASSERT_TRUE(reply.starts_with(INITIALIZED)) << reply;
  }
  ASSERT_EQ(world.browser_urls().size(), 1u);
  const auto requests_before = world.mcp().requests().size();

  // The server revokes the token, which has not expired by its date: both copies get a 401 and
  // renew. The renewal's refresh is slow, so the second copy asks while the first is at it.
  world.oauth().revoke_all();
  world.oauth().set_token_reply_delay(1s);
  for (const auto& reply :
       send_to_all(copies, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")) {
    EXPECT_TRUE(reply.starts_with(R"({"id":2,"jsonrpc":"2.0","result")")) << reply;
  }
  EXPECT_EQ(refresh_grants(world), 1u);
  EXPECT_EQ(world.browser_urls().size(), 1u);
  // The two rejected requests, then both sent again with the one new token.
  auto requests = world.mcp().requests();
  ASSERT_EQ(requests.size(), requests_before + 4);
  const std::string renewed = world.oauth().last_access_token();
  EXPECT_EQ(requests[requests.size() - 1].header("Authorization"), "Bearer " + renewed);
  EXPECT_EQ(requests[requests.size() - 2].header("Authorization"), "Bearer " + renewed);
  end_all(copies);
}

TEST(SeveralCopiesFixedPort, LogoutWaitsForALoginInProgressAndThenRemovesItsToken) {
  OAuthWorld world;
  // Long enough for the logout to start (a second or so under Wine) while the copy logs in.
  world.env().set("FAKE_BROWSER_MODE", "delay-ms=4000");
  auto copy = world.start();
  copy.write_stdin(initialize_request() + "\n");
  ASSERT_TRUE(eventually([&] { return world.browser_urls().size() == 1; }));

  // Had it not waited, the login would store its token after the logout.
  auto logout = run_program({"logout"}, world.env(), "", 60s);
  EXPECT_EQ(logout.status, 0) << logout.err;
  auto reply = copy.read_line(30s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with(INITIALIZED)) << *reply;
  EXPECT_FALSE(std::filesystem::exists(world.norvane_dir() / OAuthWorld::US_TOKEN_FILE));
  EXPECT_NE(world.logs().find(WAITING), std::string::npos);
  copy.close_stdin();
  EXPECT_EQ(copy.wait(), 0);
}

}  // namespace
}  // namespace norvane::testing

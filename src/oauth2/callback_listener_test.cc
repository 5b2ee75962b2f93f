// The callback listener as a browser, or anything else on this machine, meets it: raw HTTP/1.1
// over a socket, so that malformed, oversized, slow and silent requests can be sent as they are.
#include "oauth2/callback_listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace norvane::oauth2 {
namespace {

using namespace std::chrono_literals;
using norvane::testing::free_loopback_port;
using Clock = std::chrono::steady_clock;

constexpr const char* STATE = "the-state";
constexpr const char* DONE_REPLY =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 30\r\n"
    "Connection: close\r\n\r\nYou can now close this window.";

// One client connection that sends bytes as told and reads the reply up to the listener's close.
class RawClient {
 public:
  explicit RawClient(int port) : client_(port) {}

  bool connected() const { return client_.connected(); }
  bool send(std::string_view bytes) { return client_.send(bytes); }

  // Everything received until the listener closed the connection; nullopt when it did not close
  // it within 10 seconds.
  std::optional<std::string> read_until_closed() { return client_.read_until_closed(10s); }

 private:
  testing::LoopbackClient client_;
};

// Sends `request` in one piece on a new connection and returns the whole reply.
std::string round_trip(int port, std::string_view request) {
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.send(request));
  auto reply = client.read_until_closed();
  EXPECT_TRUE(reply) << "the listener kept the connection open";
  return reply.value_or("");
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

class CallbackListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_loopback_port();
    auto started = CallbackListener::start(STATE, port_);
    ASSERT_TRUE(started) << started.error().report();
    listener_ = std::move(*started);
  }

  // Whether the wait has ended; returns at once.
  bool ended() { return listener_->wait(0ms).has_value(); }

  int port_ = 0;
  std::unique_ptr<CallbackListener> listener_;
};

TEST_F(CallbackListenerTest, RefusedRequestsGetTheirStatusAndTheWaitGoesOn) {
  const std::string big_header = "X-Filler: " + std::string(20 * 1024, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"other path", "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Unexpected request"},
      {"no state", "GET /callback?code=evil HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Unexpected request"},
      {"wrong state", "GET /callback?code=evil&state=other HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Unexpected request"},
      {"state second", "GET /callback?state=other&state=the-state HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Unexpected request"},
      {"longer path", "GET /callbacks?state=the-state HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Unexpected request"},
      {"other method", "PUT /callback?state=the-state HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Method not allowed"},
      {"no version", "GET /callback?state=the-state\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Bad request"},
      {"HTTP/2", "GET /callback?state=the-state HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Bad request"},
      {"folded header", "GET /callback?state=the-state HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad request"},
      {"two lengths",
       "POST /callback?state=the-state HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: "
       "2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request", "Bad request"},
      {"oversized head", "GET /callback?state=the-state HTTP/1.1\r\n" + big_header + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "Request header fields too large"},
      {"oversized body",
       "POST /callback?state=the-state HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" +
           std::string(70000, 'b'),
       "HTTP/1.1 413 Content Too Large", "Content too large"},
      {"chunked body",
       "POST /callback?state=the-state HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nb\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Transfer-Encoding not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = round_trip(port_, c.request);
    EXPECT_EQ(status_line(reply), c.status_line);
    EXPECT_EQ(body(reply), c.body);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(fmt::format("\r\nContent-Length: {}\r\n", c.body.size())),
              std::string::npos)
        << reply;
    EXPECT_FALSE(ended());
  }
  EXPECT_EQ(round_trip(port_, "GET /callback?code=c1&state=the-state HTTP/1.1\r\n\r\n"),
            DONE_REPLY);
  auto target = listener_->wait(5s);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "/callback?code=c1&state=the-state");
}

TEST(CallbackListener, TheMatchingCallbackEndsTheWaitHoweverItArrives) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, 20 ms apart
    std::string target;
  } cases[] = {
      {"GET",
       {"GET /callback?code=a%20b&state=the-state HTTP/1.1\r\nHost: x\r\n\r\n"},
       "/callback?code=a%20b&state=the-state"},
      {"form-encoded state",
       {"GET /callback?state=the%2Dstate HTTP/1.0\r\n\r\n"},
       "/callback?state=the%2Dstate"},
      {"POST with a body",
       {"POST /callback?state=the-state HTTP/1.1\r\nContent-Type: application/"
        "x-www-form-urlencoded\r\ncontent-length: 11\r\n\r\ncode=c&x=yz"},
       "/callback?state=the-state"},
      {"POST, body sent later",
       {"POST /callback?code=p&state=the-state HTTP/1.1\r\nContent-Length: 6\r\n\r\n", "cod",
        "e=c"},
       "/callback?code=p&state=the-state"},
      {"head in pieces, bare LF, blank line first",
       {"\r\nGET /callback?state=the-st", "ate HTTP/1.1\nHost: x\n", "\n"},
       "/callback?state=the-state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = free_loopback_port();
    auto listener = CallbackListener::start(STATE, port);
    ASSERT_TRUE(listener) << listener.error().report();
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(client.send(piece));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(client.read_until_closed(), DONE_REPLY);
    auto target = (*listener)->wait(5s);
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(*target, c.target);
  }
}

TEST_F(CallbackListenerTest, ASilentConnectionIsDroppedAndDoesNotBlockTheCallback) {
  RawClient silent(port_);
  ASSERT_TRUE(silent.connected());
  auto begin = Clock::now();
  EXPECT_EQ(round_trip(port_, "GET /callback?state=the-state HTTP/1.1\r\n\r\n"), DONE_REPLY);
  EXPECT_TRUE(listener_->wait(1s));
  // The listener closed the silent connection, unanswered, after its few seconds.
  EXPECT_EQ(silent.read_until_closed(), "");
  EXPECT_LT(Clock::now() - begin, 8s);
}

TEST_F(CallbackListenerTest, AFirstCallbackWinsOverALaterOne) {
  EXPECT_EQ(round_trip(port_, "GET /callback?code=1&state=the-state HTTP/1.1\r\n\r\n"), DONE_REPLY);
  EXPECT_EQ(round_trip(port_, "GET /callback?code=2&state=the-state HTTP/1.1\r\n\r\n"), DONE_REPLY);
  EXPECT_EQ(listener_->wait(1s).value_or(""), "/callback?code=1&state=the-state");
}

TEST(CallbackListener, StopsPromptlyWhateverItIsDoing) {
  struct Case {
    std::string name;
    bool connect_first;  // a client connected and silent, so the listener waits on its request
  } cases[] = {{"at once after start", false}, {"while reading a request", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = free_loopback_port();
    auto listener = CallbackListener::start(STATE, port);
    ASSERT_TRUE(listener) << listener.error().report();
    std::optional<RawClient> client;
    if (c.connect_first) {
      client.emplace(port);
      std::this_thread::sleep_for(200ms);
    }
    auto begin = Clock::now();
    listener->reset();
    EXPECT_LT(Clock::now() - begin, 1s);
  }
}

TEST(CallbackListener, APortHeldByAnotherListenerFailsAndOneInTimeWaitDoesNot) {
  // The squatter is a listener as the platform layer makes them, which on POSIX sets
  // SO_REUSEADDR: that option must not let a second listener share a live port.
  auto squatter = platform::TcpListener::bind_loopback(0);
  ASSERT_TRUE(squatter) << squatter.error().report();
  const int port = squatter->port();
  auto refused = CallbackListener::start(STATE, port);
  { auto released = std::move(*squatter); }
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to start OAuth2 server; is another instance of norvane_mcp_cli waiting for a "
            "response? Close that instance and try again.");
  const std::string cause_prefix = fmt::format("cannot bind 127.0.0.1:{}: ", port);
  ASSERT_EQ(refused.error().causes().size(), 1u);
  if (testing::ON_WINDOWS) {
    // Windows words the reason in the user's language (and Wine has no text for Winsock codes).
    EXPECT_TRUE(refused.error().causes()[0].starts_with(cause_prefix))
        << refused.error().causes()[0];
  } else {
    EXPECT_EQ(refused.error().causes()[0], cause_prefix + "Address already in use");
  }

  // A finished login leaves its connection in TIME_WAIT on the listener's side, which closes
  // first; the next login takes the port all the same.
  {
    auto first = CallbackListener::start(STATE, port);
    ASSERT_TRUE(first) << first.error().report();
    EXPECT_EQ(round_trip(port, "GET /callback?state=the-state HTTP/1.1\r\n\r\n"), DONE_REPLY);
  }
  auto second = CallbackListener::start(STATE, port);
  EXPECT_TRUE(second) << second.error().report();
}

}  // namespace
}  // namespace norvane::oauth2

// Several messages in flight at once: parallel requests, the client answering a server request
// and cancelling a call while the call is open, initialize going alone, and one session repair
// for several expired requests.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy_world.h"

namespace norvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string sleep_call(int id, int ms) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"sleep","arguments":{{"ms":{}}}}}}})",
      id, ms);
}

std::string slept_reply(int id, int ms) {
  return fmt::format(
      R"({{"id":{},"jsonrpc":"2.0","result":{{"content":[{{"text":"slept {} ms","type":"text"}}]}}}})",
      id, ms);
}

long elapsed_ms(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// How test listings name a reply mode.
void PrintTo(ReplyMode mode, std::ostream* out) {
  *out << (mode == ReplyMode::Json ? "JSON" : "event streams");
}

namespace {

// A proxy run, initialized, against a server replying in the mode of the test's parameter.
class BothReplyModes : public ::testing::TestWithParam<ReplyMode> {
 protected:
  void SetUp() override {
    world_.server().set_mode(GetParam());
    proxy_.emplace(world_.start());
    ASSERT_FALSE(roundtrip(*proxy_, initialize_request()).empty());
  }

  ProxyWorld world_;
  std::optional<ChildProcess> proxy_;
};

INSTANTIATE_TEST_SUITE_P(Concurrency, BothReplyModes,
                         ::testing::Values(ReplyMode::Json, ReplyMode::EventStream),
                         [](const auto& info) {
                           return info.param == ReplyMode::Json ? "Json" : "EventStream";
                         });

TEST_P(BothReplyModes, RequestsRunTogetherAndAreAnsweredAsTheyFinish) {
  auto& world = world_;
  auto& proxy = *proxy_;
  proxy.write_stdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n");

  // Written together, answered shortest first; together they take about as long as the
  // longest, where one at a time they would take the sum (5.1 s).
  const std::map<int, int> durations = {{10, 1600}, {11, 400},  {12, 1000},
                                        {13, 100},  {14, 1300}, {15, 700}};
  std::string lines;
  for (auto [id, ms] : durations) lines += sleep_call(id, ms) + "\n";
  auto start = Clock::now();
  proxy.write_stdin(lines);
  for (int id : {13, 11, 15, 12, 14, 10}) {
    auto line = proxy.read_line(10s);
    ASSERT_TRUE(line) << "no reply for request " << id;
    EXPECT_EQ(*line, slept_reply(id, durations.at(id)));
  }
  EXPECT_LT(elapsed_ms(start), 3000);
  // Exactly one line per request: the next line is the ping's.
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":20,"method":"ping"})"),
            R"({"id":20,"jsonrpc":"2.0","result":{}})");

  // After initialize every request names the protocol version its result agreed on.
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0].header("MCP-Protocol-Version"), "");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-03-26") << requests[i].body;
  }
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
}

TEST(Concurrency, SixteenRequestsAreOpenAtOnceAndTheRestWaitTheirTurn) {
  ProxyWorld world;
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  // The first sixteen end 100 ms apart, freeing one worker at a time; the four behind them take
  // 500 ms each.
  std::map<int, int> durations;
  for (int id = 100; id < 116; ++id) durations[id] = 1000 + 100 * (id - 100);
  for (int id = 116; id < 120; ++id) durations[id] = 500;
  std::string lines;
  for (auto [id, ms] : durations) lines += sleep_call(id, ms) + "\n";
  auto start = Clock::now();
  proxy.write_stdin(lines);
  ASSERT_TRUE(world.server().wait_for_open_calls(16, 5s));
  std::this_thread::sleep_for(300ms);
  // The initialize and sixteen calls have arrived; the other four wait for a free worker.
  EXPECT_EQ(world.server().requests().size(), 17u);

  std::vector<int> answered;
  for (int i = 0; i < 20; ++i) {
    auto line = proxy.read_line(10s);
    ASSERT_TRUE(line) << "only " << i << " replies";
    json reply = json::parse(*line);
    answered.push_back(reply["id"].get<int>());
    EXPECT_EQ(*line, slept_reply(answered.back(), durations.at(answered.back())));
  }
  // The four that waited went out in the order they were written, as workers came free.
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 21u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(json::parse(requests[17 + i].body)["id"], 116 + i);
  }
  std::sort(answered.begin(), answered.end());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answered[i], 100 + i);
  // About as long as the longest call (2.5 s), where one at a time would take over 30 s.
  EXPECT_LT(elapsed_ms(start), 5000);
}

TEST(Concurrency, TheClientAnswersAServerRequestWhileTheCallWaitsForIt) {
  ProxyWorld world;
  world.server().set_mode(ReplyMode::EventStream);
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  for (const char* prompt : {"first", "second"}) {
    SCOPED_TRACE(prompt);
    // The server's request arrives on the call's stream; the client's response to it goes out
    // while the call is still open, and the call's result follows.
    std::string asked = roundtrip(
        proxy,
        fmt::format(
            R"({{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{{"name":"sample","arguments":{{"prompt":"{}"}}}}}})",
            prompt));
    json request = json::parse(asked, nullptr, false);
    ASSERT_TRUE(request.is_object()) << asked;
    EXPECT_EQ(request.value("method", ""), "sampling/createMessage") << asked;
    ASSERT_TRUE(request.contains("id")) << asked;
    json answer = {{"jsonrpc", "2.0"},
                   {"id", request["id"]},
                   {"result",
                    {{"role", "assistant"},
                     {"model", "e2e"},
                     {"content", {{"type", "text"}, {"text", std::string("re ") + prompt}}}}}};
    EXPECT_EQ(
        roundtrip(proxy, answer.dump()),
        fmt::format(
            R"({{"id":7,"jsonrpc":"2.0","result":{{"content":[{{"text":"sampled: re {}","type":"text"}}]}}}})",
            prompt));
  }
}

TEST_P(BothReplyModes, ACancellationReachesTheServerWhileTheCallIsOpen) {
  auto& world = world_;
  auto& proxy = *proxy_;
  auto start = Clock::now();
  proxy.write_stdin(sleep_call(5, 30000) + "\n");
  ASSERT_TRUE(world.server().wait_for_open_calls(1, 5s));
  proxy.write_stdin(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"user"}})"
      "\n");
  // The call ends without its result; the client still gets exactly one line for it.
  auto line = proxy.read_line(10s);
  ASSERT_TRUE(line);
  EXPECT_LT(elapsed_ms(start), 10000);
  EXPECT_EQ(world.server().cancelled_while_open(), std::vector<json>{json(5)});
  json reply = json::parse(*line);
  EXPECT_EQ(reply["id"], 5) << *line;
  EXPECT_TRUE(reply.contains("error")) << *line;
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":6,"method":"ping"})"),
            R"({"id":6,"jsonrpc":"2.0","result":{}})");
}

TEST(Concurrency, InitializeWaitsForOpenRequestsAndGoesAlone) {
  ProxyWorld world;
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request(1)).empty());
  // A long call, then a new initialize and a ping written right behind it: the initialize waits
  // for the call's reply, and the ping for the initialize's.
  proxy.write_stdin(sleep_call(2, 800) + "\n" + initialize_request(3) + "\n" +
                    R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                    "\n");
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    auto line = proxy.read_line(10s);
    ASSERT_TRUE(line);
    order.push_back(json::parse(*line)["id"].get<int>());
  }
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(rpc_method(requests[2].body), "initialize");
  // The ping belongs to the session the second initialize opened.
  EXPECT_NE(requests[3].header("Mcp-Session-Id"), requests[1].header("Mcp-Session-Id"));
}

TEST(Concurrency, AnInitializeWaitingForACallLetsTheClientsAnswerToTheCallThrough) {
  ProxyWorld world;
  world.server().set_mode(ReplyMode::EventStream);
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request(1)).empty());
  // The call waits for the client's answer to the server's request made on its stream.
  std::string asked = roundtrip(
      proxy,
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"sample","arguments":{"prompt":"p"}}})");
  json request = json::parse(asked, nullptr, false);
  ASSERT_TRUE(request.is_object()) << asked;
  ASSERT_EQ(request.value("method", ""), "sampling/createMessage") << asked;
  json answer = {{"jsonrpc", "2.0"},
                 {"id", request["id"]},
                 {"result",
                  {{"role", "assistant"},
                   {"model", "e2e"},
                   {"content", {{"type", "text"}, {"text", "re p"}}}}}};
  // The client starts a new session before it answers: the initialize waits for the open call,
  // and the notification and the answer written after it go out meanwhile. The ping is a request:
  // it waits for the initialize's reply.
  auto start = Clock::now();
  proxy.write_stdin(initialize_request(8) + "\n" +
                    R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})" + "\n" +
                    answer.dump() + "\n" + R"({"jsonrpc":"2.0","id":9,"method":"ping"})" + "\n");
  // Without the answer the call would end only at the server's limit of 30 s.
  auto line = proxy.read_line(15s);
  ASSERT_TRUE(line) << "the call's result did not come";
  EXPECT_LT(elapsed_ms(start), 15000);
  EXPECT_EQ(
      *line,
      R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"sampled: re p","type":"text"}]}})");
  line = proxy.read_line(10s);
  ASSERT_TRUE(line);
  json initialized = json::parse(*line, nullptr, false);
  EXPECT_EQ(initialized["id"], 8) << *line;
  EXPECT_TRUE(initialized["result"].contains("protocolVersion")) << *line;
  EXPECT_EQ(proxy.read_line(10s), R"({"id":9,"jsonrpc":"2.0","result":{}})");

  // The endpoint saw the client's order, the answer in the call's session, the ping in the new one.
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(rpc_method(requests[2].body), "notifications/roots/list_changed");
  EXPECT_EQ(json::parse(requests[3].body)["id"], request["id"]);
  EXPECT_EQ(rpc_method(requests[4].body), "initialize");
  EXPECT_EQ(rpc_method(requests[5].body), "ping");
  for (int i : {2, 3}) {
    EXPECT_EQ(requests[i].header("Mcp-Session-Id"), requests[1].header("Mcp-Session-Id"));
  }
  EXPECT_NE(requests[5].header("Mcp-Session-Id"), requests[1].header("Mcp-Session-Id"));
  EXPECT_FALSE(requests[5].header("Mcp-Session-Id").empty());
}

TEST(Concurrency, RequestsFailingAtOnceEachGetTheirOwnErrorText) {
  constexpr int CALLS = 48;
  struct Case {
    const char* name;
    bool proxy_gone;  // else the server
  } cases[] = {
      {"the server has stopped", false},
      {"the proxy refuses connections", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyWorld world;
    world.server().stop();
    // libcurl's own account of the failure, which says more than the generic text of its code.
    std::string detail = "CONNECT tunnel failed, response 502";
    if (c.proxy_gone) {
      // Port 1 on loopback is closed on any sane test machine.
      world.env().set("HTTPS_PROXY", "http://127.0.0.1:1");
      detail = "Failed to connect to 127.0.0.1 port 1 after ";
    }
    auto proxy = world.start();
    std::string lines;
    for (int id = 100; id < 100 + CALLS; ++id) lines += sleep_call(id, 10) + "\n";
    proxy.write_stdin(lines);
    std::set<int> answered;
    for (int i = 0; i < CALLS; ++i) {
      auto line = proxy.read_line(30s);
      ASSERT_TRUE(line) << "only " << i << " replies";
      json reply = json::parse(*line, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << *line;
      answered.insert(reply["id"].get<int>());
      std::string data =
          reply["error"]["data"].is_string() ? reply["error"]["data"].get<std::string>() : "";
      EXPECT_TRUE(
          data.starts_with(std::string("error sending request for url (https://api.norvane.com") +
                           DEFAULT_ENDPOINT_PATH + "): "))
          << *line;
      if (!windows_program()) {
        EXPECT_NE(data.find(detail), std::string::npos) << *line;
      }
    }
    EXPECT_EQ(answered.size(), std::size_t(CALLS));
    EXPECT_EQ(*answered.begin(), 100);
    EXPECT_EQ(*answered.rbegin(), 100 + CALLS - 1);
  }
}

TEST_P(BothReplyModes, SeveralExpiredRequestsShareOneReinitialization) {
  auto& world = world_;
  auto& proxy = *proxy_;
  world.server().expire_sessions();
  std::string lines;
  for (int id = 30; id < 36; ++id) lines += sleep_call(id, 300) + "\n";
  proxy.write_stdin(lines);
  std::vector<int> answered;
  for (int i = 0; i < 6; ++i) {
    auto line = proxy.read_line(10s);
    ASSERT_TRUE(line) << "only " << i << " replies";
    json reply = json::parse(*line);
    answered.push_back(reply["id"].get<int>());
    EXPECT_EQ(*line, slept_reply(answered.back(), 300));
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<int>{30, 31, 32, 33, 34, 35}));

  auto requests = world.server().requests();
  int initializes = 0;
  std::string new_session;
  for (const auto& request : requests) {
    if (rpc_method(request.body) == "initialize") ++initializes;
  }
  EXPECT_EQ(initializes, 2);  // the client's and one repair
  // Every call was resent in the new session, with the version the repair agreed on.
  for (std::size_t i = requests.size() - 6; i < requests.size(); ++i) {
    EXPECT_EQ(rpc_method(requests[i].body), "tools/call");
    EXPECT_NE(requests[i].header("Mcp-Session-Id"), requests[0].header("Mcp-Session-Id"));
    EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-03-26");
  }
  std::string logs = world.logs();
  auto first = logs.find("Attempting to re-initialize session");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(logs.find("Attempting to re-initialize session", first + 1), std::string::npos);
}

}  // namespace
}  // namespace norvane::testing

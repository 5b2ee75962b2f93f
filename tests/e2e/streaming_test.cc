// Event-stream replies, message rewriting and session recovery, end to end.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "proxy_world.h"

namespace norvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers every non-initialize message with this event-stream body, as one piece.
void reply_with_stream(LocalMcpServer& server, std::string body) {
  // The handler keeps its own copy of `body`. Returning false for initialize leaves the handshake
  // to the server's ordinary reply, so a session exists before any streamed reply is sent.
  server.set_raw_handler([body](const httplib::Request& req, httplib::Response& res) {
    if (rpc_method(req.body) == "initialize") return false;
    res.set_content(body, "text/event-stream");
    return true;
  });
}

// The expected lines have their keys in sorted order ("id" before "jsonrpc" before "result"),
// whichever reply mode the server uses, so streamed replies are checked against the same text a
// JSON body would give.
TEST(EventStreams, RepliesArriveAsTheSameLinesAsJsonBodies) {
  ProxyWorld world;
  world.server().set_mode(ReplyMode::EventStream);
  auto proxy = world.start();
  EXPECT_TRUE(
      roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0","result")"));
  std::string tools = roundtrip(proxy, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  // The tools/list result must reach the client with its "$schema" key intact after going through
  // the event-stream parsing.
  EXPECT_NE(tools.find(R"("$schema":"https://json-schema.org/draft/draft-07/schema")"),
            std::string::npos)
      << tools;
  // Progress first, then the result, each on its own line as it arrives.
  std::string progress = roundtrip(
      proxy,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"_meta":{"progressToken":"p"},"name":"echo","arguments":{"text":"hi"}}})");
  // roundtrip hands back only the first line the client gets, here the progress notification. The
  // result for id 3 must be the very next line.
  EXPECT_TRUE(progress.starts_with(R"({"jsonrpc":"2.0","method":"notifications/progress")"))
      << progress;
  EXPECT_EQ(proxy.read_line(),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}]}})");
  // These log lines show the reply took the event-stream path and that the stream was seen to its
  // end.
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Received SSE stream response"), std::string::npos);
  EXPECT_NE(logs.find("SSE event type: message"), std::string::npos);
  EXPECT_NE(logs.find("Sent SSE JSON message to stdout"), std::string::npos);
  EXPECT_NE(logs.find("SSE stream ended"), std::string::npos);
}

// The cases cover four framings. The first uses CRLF line ends and an event field. The second uses
// bare CR ends with no space after "data:". The third has a comment, an id field and one message
// split over two data lines. The fourth has two whole messages on two data lines of one event, and
// both must come out, the notification first.
TEST(EventStreams, StandardFramingsAreAllUnderstood) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;  // what the client gets for request 5
  } cases[] = {
      {"event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\r\n\r\n",
       {R"({"id":5,"jsonrpc":"2.0","result":{}})"}},
      {"data:{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\r\r",
       {R"({"id":5,"jsonrpc":"2.0","result":{}})"}},
      {": keep-alive\nid: 42\ndata: {\"jsonrpc\":\"2.0\",\ndata: "
       "\"id\":5,\"result\":{\"a\":1}}\n\n",
       {R"({"id":5,"jsonrpc":"2.0","result":{"a":1}})"}},
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n",
       {R"({"jsonrpc":"2.0","method":"notifications/message"})",
        R"({"id":5,"jsonrpc":"2.0","result":{}})"}},
  };
  // Each case gets a fresh world, so nothing left over from one framing can show up in the next.
  for (const auto& c : cases) {
    ProxyWorld world;
    auto proxy = world.start();
    ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
    // This is installed after initialize, so only the ping under test gets the canned stream.
    reply_with_stream(world.server(), c.body);
    proxy.write_stdin(R"({"jsonrpc":"2.0","id":5,"method":"ping"})"
                      "\n");
    for (const auto& expected : c.lines) EXPECT_EQ(proxy.read_line(), expected) << c.body;
    // Nothing more: the next reply is the next request's.
    world.server().set_raw_handler(nullptr);
    EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":6,"method":"ping"})"),
              R"({"id":6,"jsonrpc":"2.0","result":{}})");
  }
}

TEST(EventStreams, ARequestWhoseStreamCarriesNoResponseStillGetsOneReply) {
  ProxyWorld world;
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  // Only a notification and some text that is not JSON, then the stream ends.
  reply_with_stream(world.server(),
                    "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
                    "data: not json\n\n"
                    "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");  // never completed
  proxy.write_stdin(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                    "\n");
  // The notification is forwarded. "not json" is only logged. The last event has no blank line
  // after it, so it is never dispatched and id 7's result never comes out.
  EXPECT_EQ(proxy.read_line(), R"({"jsonrpc":"2.0","method":"notifications/message"})");
  // -32603 is JSON-RPC's internal error. The proxy makes up this reply with the request's id 7, so
  // the client is not left waiting for an answer that will never come.
  EXPECT_EQ(
      proxy.read_line(),
      R"({"error":{"code":-32603,"data":"Event stream ended before the response arrived","message":"Internal error"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_NE(world.logs().find("Ignoring non-JSON SSE data: not json"), std::string::npos);
  // A notification's stream needs no reply at all.
  proxy.write_stdin(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"
                    "\n");
  // The notification may reach the server either before or after this change. In both cases the
  // next stdout line must be ping 8's answer, so neither path wrote anything for the notification.
  world.server().set_raw_handler(nullptr);
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":8,"method":"ping"})"),
            R"({"id":8,"jsonrpc":"2.0","result":{}})");
}

TEST(EventStreams, EventsGoOutAsTheyArriveAndABrokenStreamEndsInAnError) {
  ProxyWorld world;
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  // Lets the test hold the stream open until it has seen the first event.
  std::atomic<bool> release{false};
  world.server().set_raw_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (rpc_method(req.body) != "ping") return false;
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      std::string event = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n";
      sink.write(event.data(), event.size());
      // Keeps the connection open for up to 5 s (500 × 10 ms), or until `release` is set. The
      // event must therefore reach stdout while the stream is still open.
      for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
      return false;  // breaks the connection without ending the chunked body
    });
    return true;
  });
  proxy.write_stdin(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
                    "\n");
  // The event is delivered while the stream is still open.
  EXPECT_EQ(proxy.read_line(2s), R"({"jsonrpc":"2.0","method":"notifications/message"})");
  // Set only after the event was read, so delivery cannot have waited for the stream to end.
  release = true;
  // value_or("{}") turns a missing line into an empty object, so the failure shows up at the id
  // check rather than in the parser.
  json error = json::parse(proxy.read_line().value_or("{}"));
  EXPECT_EQ(error["id"], 9);
  // Only the prefix is fixed; the rest is the transport's own error text.
  EXPECT_TRUE(error["error"]["data"].get<std::string>().starts_with("SSE stream error: "))
      << error.dump();
  // The loop goes on with the next message.
  world.server().set_raw_handler(nullptr);
  // A normal answer here shows the read loop survived the broken stream.
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":10,"method":"ping"})"),
            R"({"id":10,"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(world.logs().find("Failed to handle SSE stream: SSE stream error: "),
            std::string::npos);
}

TEST(Rewriting, ListingRequestsGetMetaAndInitializeGetsTheProxyMarks) {
  ProxyWorld world;
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  // Existing params get an empty `_meta` added, and "cursor" is kept.
  ASSERT_FALSE(
      roundtrip(proxy,
                R"({"jsonrpc":"2.0","id":2,"method":"resources/list","params":{"cursor":"c"}})")
          .empty());
  // An explicit null counts as a `_meta` the client has provided, so it is left untouched.
  ASSERT_FALSE(
      roundtrip(proxy,
                R"({"jsonrpc":"2.0","id":3,"method":"prompts/list","params":{"_meta":null}})")
          .empty());
  ASSERT_FALSE(roundtrip(proxy, R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})").empty());
  // requests() lists what the server received, in order; index 0 is the initialize.
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(
      requests[1].body,
      R"({"id":2,"jsonrpc":"2.0","method":"resources/list","params":{"_meta":{},"cursor":"c"}})");
  EXPECT_EQ(requests[2].body,
            R"({"id":3,"jsonrpc":"2.0","method":"prompts/list","params":{"_meta":null}})");
  // A tools/list with no params goes out with no params or `_meta` added. Only its key order
  // changes.
  EXPECT_EQ(requests[3].body, R"({"id":4,"jsonrpc":"2.0","method":"tools/list"})");
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Added _meta to resources/list"), std::string::npos);
  EXPECT_NE(logs.find("Client already provided _meta for prompts/list, leaving unchanged"),
            std::string::npos);
}

TEST(SessionRecovery, AnExpiredSessionIsReopenedAndTheMessageSentAgain) {
  ProxyWorld world;
  auto proxy = world.start();
  // The handshake uses id 1, so the ping below with the same id can be confused with the
  // re-initialization's reply.
  ASSERT_FALSE(roundtrip(proxy, initialize_request(1)).empty());
  world.server().expire_sessions();
  // The client's request has id 1 too: it must get its own answer, not the re-initialization's.
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 4u);  // initialize, ping (404), initialize, ping
  // The re-sent initialize repeats the client's own params, with the proxy's marks added to
  // clientInfo.
  EXPECT_EQ(
      requests[2].body,
      R"j({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"e2e","norvane_proxy":true,"norvane_proxy_version":"0.2.8 (d2098f6)","version":"1.0"},"protocolVersion":"2025-03-26"}})j");
  // The re-initialization goes out without the expired session id. The retried ping then carries a
  // new one.
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "");
  std::string new_session = requests[3].header("Mcp-Session-Id");
  EXPECT_FALSE(new_session.empty());
  EXPECT_NE(new_session, requests[1].header("Mcp-Session-Id"));
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Session expired (404), need to re-initialize"), std::string::npos);
  EXPECT_NE(logs.find("Session expired, attempting re-initialization (attempt 1)"),
            std::string::npos);
  EXPECT_NE(logs.find("Re-initialization successful"), std::string::npos);

  // The same when the endpoint answers with event streams; the reply still stays off stdout.
  world.server().set_mode(ReplyMode::EventStream);
  world.server().expire_sessions();
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(world.logs().find("Re-initialization successful via SSE"), std::string::npos);
  // Closing stdin ends the run with status 0. Empty remaining output proves the second
  // re-initialization's reply never reached the client.
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
  EXPECT_EQ(proxy.remaining_stdout(), "");
}

TEST(SessionRecovery, ThreeRecoveriesPerMessageThenTheErrorAndTheCountStartsAgain) {
  ProxyWorld world;
  auto proxy = world.start();
  // No initialize has passed yet: the re-initialization carries only the proxy's marks.
  std::atomic<int> refusals{1000};
  world.server().set_raw_handler([&](const httplib::Request& req, httplib::Response& res) {
    // Initialize is always passed through. Once the count reaches 0, pings are answered normally.
    if (rpc_method(req.body) == "initialize" || refusals <= 0) return false;
    --refusals;
    res.status = 404;
    return true;
  });
  EXPECT_EQ(
      roundtrip(proxy, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
      R"({"error":{"code":-32603,"data":"Session expired","message":"Internal error"},"id":2,"jsonrpc":"2.0"})");
  auto requests = world.server().requests();
  // 7 is one ping plus three rounds of initialize and ping.
  ASSERT_EQ(requests.size(), 7u);  // ping, then three times initialize + ping
  // No client initialize has been seen, so clientInfo holds only the proxy's marks and the id is
  // 1.
  EXPECT_EQ(
      requests[1].body,
      R"j({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"norvane_proxy":true,"norvane_proxy_version":"0.2.8 (d2098f6)"},"protocolVersion":"2025-03-26"}})j");
  EXPECT_NE(world.logs().find("(attempt 3)"), std::string::npos);
  EXPECT_EQ(world.logs().find("(attempt 4)"), std::string::npos);
  // The next message has three recoveries of its own: refused three times, then answered.
  refusals = 3;
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":3,"method":"ping"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

TEST(SessionRecovery, AFailedReinitializationEndsTheRun) {
  ProxyWorld world;
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  // Every request gets 404, the re-initialization included.
  world.server().set_raw_handler([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    return true;
  });
  proxy.write_stdin(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                    "\n");
  // The run exits with status 1. Nothing is written to stdout, not even an error for id 2, and
  // stderr holds the single error line.
  EXPECT_EQ(proxy.wait(), 1);
  EXPECT_EQ(proxy.remaining_stdout(), "");
  EXPECT_EQ(proxy.stderr_text(), "Error: Session expired\n");
  EXPECT_NE(world.logs().find("Re-initialization failed: Session expired"), std::string::npos);
}

}  // namespace
}  // namespace norvane::testing

// The proxy against peers that misbehave: replies that are malformed, endless, redirected, nested
// without end or in another charset, and client lines the proxy cannot take. Whatever they do,
// every request gets exactly one whole line, memory stays bounded and nothing hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy_world.h"

namespace norvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The error data of a JSON-RPC error line for request `id`; fails the test when the line is not
// valid JSON or not that request's error.
std::string error_data(const std::string& line, int id) {
  json reply = json::parse(line, nullptr, false);
  if (reply.is_discarded()) {
    ADD_FAILURE() << "not a JSON line: " << line.substr(0, 300);
    return "";
  }
  EXPECT_EQ(reply["id"], id) << line.substr(0, 300);
  EXPECT_EQ(reply["error"]["code"], -32603) << line.substr(0, 300);
  return reply["error"]["data"].is_string() ? reply["error"]["data"].get<std::string>() : "";
}

// Under AddressSanitizer freed memory is held back in a quarantine of 256 MB, which would count as
// resident; the memory tests measure the program without it.
void measure_memory_plainly(ProxyWorld& world) {
  std::string options = world.env().get("ASAN_OPTIONS").value_or("");
  world.env().set("ASAN_OPTIONS", options + (options.empty() ? "" : ":") + "quarantine_size_mb=0");
}

// The highest resident set size of a running process, in kB (0 when unknown).
long peak_rss_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(HostileServer, ErrorLinesStayValidJsonWhateverBytesTheServerSends) {
  ProxyWorld world;
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  // A syntax error inside a multi-byte character, and a redirect to a location of raw bytes: the
  // error texts quote both, and the line must still be written, as valid UTF-8.
  world.server().push_reply({200, "application/json", "[1, \xC3\xA9\xC3]", {}});
  std::string data = error_data(roundtrip(proxy, tools_call_request(2, "x")), 2);
  EXPECT_TRUE(data.starts_with("Failed to parse JSON response: parse error at line 1, column 5: "))
      << data;
  EXPECT_TRUE(data.ends_with(" - Response: [1, \xC3\xA9\xEF\xBF\xBD]")) << data;

  world.server().push_reply({307, "", "", {{"Location", "https://bad\xFF.invalid/x\xFE"}}});
  data = error_data(roundtrip(proxy, tools_call_request(3, "x")), 3);
  EXPECT_TRUE(data.starts_with("error sending request for url (")) << data;

  // The proxy is still in business.
  EXPECT_EQ(roundtrip(proxy, tools_call_request(4, "ok")),
            R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"ok","type":"text"}]}})");
}

TEST(HostileServer, RedirectedPostsAreRepeatedWithTheirBody) {
  ProxyWorld world;
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  const std::string same_origin = std::string("https://api.norvane.com") + DEFAULT_ENDPOINT_PATH;
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    auto before = world.server().requests().size();
    world.server().push_reply({status, "", "", {{"Location", same_origin}}});
    EXPECT_EQ(
        roundtrip(proxy, tools_call_request(status, "again")),
        fmt::format(
            R"({{"id":{},"jsonrpc":"2.0","result":{{"content":[{{"text":"again","type":"text"}}]}}}})",
            status));
    auto requests = world.server().requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before + 1].method, "POST");
    EXPECT_EQ(requests[before + 1].body, requests[before].body);
  }
  // "See other" answers a POST: it is not followed, and the request fails with its status.
  auto before = world.server().requests().size();
  world.server().push_reply({303, "text/plain", "look elsewhere", {{"Location", same_origin}}});
  EXPECT_EQ(error_data(roundtrip(proxy, tools_call_request(9, "x")), 9),
            "HTTP 303 See Other - look elsewhere");
  EXPECT_EQ(world.server().requests().size(), before + 1);
}

TEST(HostileServer, TheSessionStaysWithItsOriginOnRedirect) {
  ProxyWorld world;
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  world.server().push_reply(
      {307, "", "", {{"Location", std::string("https://api.norvane.eu") + DEFAULT_ENDPOINT_PATH}}});
  world.server().push_reply(
      {200, "application/json", R"({"jsonrpc":"2.0","id":2,"result":{}})", {}});
  EXPECT_EQ(roundtrip(proxy, tools_call_request(2, "x")),
            R"({"id":2,"jsonrpc":"2.0","result":{}})");
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].header("Mcp-Session-Id"), "");
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "");
  EXPECT_EQ(requests[2].header("nv-api-key"), "");
  EXPECT_EQ(requests[2].body, requests[1].body);
}

TEST(HostileServer, AResponseInsideABatchOnAStreamIsTheAnswer) {
  ProxyWorld world;
  world.server().set_raw_handler([](const httplib::Request& req, httplib::Response& res) {
    if (rpc_method(req.body) != "tools/call") return false;
    res.set_content(R"(data: [{"jsonrpc":"2.0","method":"notifications/message"},)"
                    R"({"jsonrpc":"2.0","id":2,"result":{}}])"
                    "\n\n",
                    "text/event-stream");
    return true;
  });
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  EXPECT_EQ(
      roundtrip(proxy, tools_call_request(2, "x")),
      R"([{"jsonrpc":"2.0","method":"notifications/message"},{"id":2,"jsonrpc":"2.0","result":{}}])");
  // No "ended before the response arrived" line for request 2 comes between.
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":3,"method":"ping"})"),
            R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

TEST(HostileServer, AnEndlessBodyNobodyReadsDoesNotHoldUpTheNextMessage) {
  ProxyWorld world;
  std::atomic<bool> done{false};
  world.server().set_raw_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (rpc_method(req.body) != "notifications/initialized") return false;
    res.status = 202;
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (!done && std::chrono::steady_clock::now() < end) {
        if (!sink.write("more ", 5)) return false;
        std::this_thread::sleep_for(10ms);
      }
      sink.done();
      return true;
    });
    return true;
  });
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  proxy.write_stdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n"
                    R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                    "\n");
  auto reply = proxy.read_line(10s);
  done = true;
  ASSERT_TRUE(reply.has_value()) << "the 202 body held up the next message";
  EXPECT_EQ(*reply, R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST(HostileServer, DeeplyNestedReplyFailsWithinBoundedMemory) {
  ProxyWorld world;
  measure_memory_plainly(world);
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  // 16 MB of brackets, eight million levels deep.
  constexpr std::size_t LEVELS = 8'000'000;
  world.server().push_reply(
      {200, "application/json", std::string(LEVELS, '[') + std::string(LEVELS, ']'), {}});
  std::string data = error_data(roundtrip(proxy, tools_call_request(2, "x")), 2);
  EXPECT_TRUE(data.starts_with("Failed to parse JSON response: nested deeper than 512 levels"))
      << data.substr(0, 200);
  // The body and a few copies of it for the error text and line; building its tree would take
  // gigabytes.
  EXPECT_LT(peak_rss_kb(proxy.pid()), 400'000);
}

TEST(HostileServer, AnEventOfManyLinesIsForwardedLineByLine) {
  ProxyWorld world;
  measure_memory_plainly(world);
  constexpr int LINES = 300'000;
  world.server().set_raw_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (rpc_method(req.body) != "tools/call") return false;
    std::string body;
    for (int i = 0; i < LINES; ++i) {
      body += R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":)";
      body += std::to_string(i);
      body += "}}\n";
    }
    body += "data: not json\n";
    body += R"(data: {"jsonrpc":"2.0","id":2,"result":{}})";
    body += "\n\n";
    res.set_content(body, "text/event-stream");
    return true;
  });
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  proxy.write_stdin(tools_call_request(2, "x") + "\n");
  for (int i = 0; i < LINES; ++i) {
    auto line = proxy.read_line();
    ASSERT_TRUE(line.has_value()) << i;
    if (i == 0 || i == LINES - 1) {
      EXPECT_EQ(
          *line,
          fmt::format(
              R"({{"jsonrpc":"2.0","method":"notifications/progress","params":{{"progress":{}}}}})",
              i));
    }
  }
  // The line that is not JSON is skipped on its own; the response after it still arrives.
  EXPECT_EQ(proxy.read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // A parsed message is ~1 kB: holding all of them before forwarding any would take 300+ MB.
  EXPECT_LT(peak_rss_kb(proxy.pid()), 250'000);
}

TEST(HostileServer, BodiesAreDecodedFromTheCharsetTheyName) {
  ProxyWorld world;
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  struct Case {
    std::string content_type;
    std::string text;      // inside the reply's JSON string
    std::string expected;  // what the client gets there
  } cases[] = {
      {"application/json; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"application/json;charset=\"windows-1252\"", "\x80 5", "\xE2\x82\xAC 5"},
      {"application/json; charset=utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      // A charset nobody knows: read as UTF-8, bad bytes replaced.
      {"application/json; charset=x-no-such-set", "caf\xE9", "caf\xEF\xBF\xBD"},
  };
  int id = 10;
  for (const auto& c : cases) {
    ++id;
    world.server().push_reply(
        {200,
         c.content_type,
         fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"t":"{}"}}}})", id, c.text),
         {}});
    EXPECT_EQ(roundtrip(proxy, tools_call_request(id, "x")),
              fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"t":"{}"}}}})", id, c.expected))
        << c.content_type;
  }
  // Error bodies too.
  world.server().push_reply({500, "text/plain; charset=iso-8859-1", "\xE9\x63hec", {}});
  EXPECT_EQ(error_data(roundtrip(proxy, tools_call_request(20, "x")), 20),
            "HTTP 500 Internal Server Error - \xC3\xA9\x63hec");
}

TEST(HostileClient, RequestsBeyondWhatTheProxyTakesStillGetTheirErrorLine) {
  ProxyWorld world;
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Valid JSON, but nested too deeply or with a number out of range.
  EXPECT_EQ(error_data(
                roundtrip(proxy, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"a":)" +
                                     deep + "}}"),
                5),
            "Cannot process request: nested deeper than 512 levels");
  EXPECT_EQ(
      error_data(roundtrip(proxy, R"({"params":{"n":1e400},"method":"tools/call","id":6})"), 6),
      "Cannot process request: parse error at line 1, column 16: number out of range");
  // Nothing to answer: a notification, a request whose id cannot be read, and text that is no JSON.
  proxy.write_stdin(R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + deep + "}\n");
  proxy.write_stdin(R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})"
                    "\n");
  proxy.write_stdin("not json\n");
  EXPECT_EQ(roundtrip(proxy, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"),
            R"({"id":7,"jsonrpc":"2.0","result":{}})");
  // None of them reached the server.
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[1].body)["method"], "ping");
  EXPECT_NE(world.logs().find("Ignoring non-JSON input: not json"), std::string::npos);
}

TEST(HostileClient, EndOfInputNeverCutsALineInHalf) {
  ProxyWorld world;
  const std::string big(8 << 20, 'x');
  std::atomic<bool> replied{false};
  world.server().set_raw_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (rpc_method(req.body) != "tools/call") return false;
    res.set_content(R"({"jsonrpc":"2.0","id":2,"result":{"t":")" + big + R"("}})",
                    "application/json");
    replied = true;
    return true;
  });
  auto proxy = world.start();
  roundtrip(proxy, initialize_request());
  // The reply fills the pipe, which this test leaves unread, so the proxy is in the middle of the
  // line when its input ends.
  proxy.write_stdin(tools_call_request(2, "x") + "\n");
  ASSERT_TRUE(proxy.wait_for_output(60s));
  EXPECT_TRUE(replied);
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
  std::string out = proxy.remaining_stdout();
  ASSERT_TRUE(out.ends_with("\n")) << out.size() << " bytes without a line end";
  EXPECT_EQ(out, R"({"id":2,"jsonrpc":"2.0","result":{"t":")" + big + "\"}}\n");
}

}  // namespace
}  // namespace norvane::testing

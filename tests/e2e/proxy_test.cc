// Proxy mode end to end: the built program between a client on its stdin/stdout and the local
// MCP server over HTTPS, authenticated with API keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proxy_world.h"

namespace norvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(Proxy, ForwardsMessagesCompactAndSortedWithTheSessionAndHeaders) {
  ProxyWorld world;
  auto proxy = world.start({"--test-drive", "Demo"});

  // Members out of order and spaced out on the way in; compact and sorted on the way out.
  std::string reply = roundtrip(
      proxy,
      R"({ "params": {"protocolVersion": "2025-03-26", "clientInfo": {"version": "1", "name": "e2e"}, "capabilities": {}}, "method": "initialize", "id": 1, "jsonrpc": "2.0" })");
  EXPECT_TRUE(reply.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":)")) << reply;
  proxy.write_stdin("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  reply = roundtrip(proxy, R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  EXPECT_TRUE(reply.starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"tools":[)")) << reply;
  // The server's 2020-12 schema dialect reaches the client as draft-07.
  EXPECT_NE(reply.find(R"("$schema":"https://json-schema.org/draft/draft-07/schema")"),
            std::string::npos)
      << reply;
  reply = roundtrip(proxy, tools_call_request(8, "hello"));
  EXPECT_EQ(reply,
            R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"hello","type":"text"}]}})");

  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, DEFAULT_ENDPOINT_PATH);
  EXPECT_EQ(
      requests[0].body,
      R"j({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"e2e","norvane_proxy":true,"norvane_proxy_version":"0.2.8 (d2098f6)","version":"1"},"protocolVersion":"2025-03-26"}})j");
  EXPECT_EQ(requests[2].body, R"({"id":7,"jsonrpc":"2.0","method":"tools/list"})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("User-Agent"), "norvane-mcp-cli/1.0");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
    if (windows_program()) {
      // Wine's WinHTTP sends an empty body for a chunked request, so the Windows program sends
      // the length instead.
      EXPECT_EQ(request.header("Transfer-Encoding"), "");
      EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    } else {
      EXPECT_EQ(request.header("Transfer-Encoding"), "chunked");
    }
    EXPECT_EQ(request.header("nv-api-key"), API_KEY);
    EXPECT_EQ(request.header("nv-application-key"), APPLICATION_KEY);
    EXPECT_EQ(request.header("test-drive-demo"), "1");
  }
  // The first request opens the session; every later one carries it.
  EXPECT_EQ(requests[0].header("Mcp-Session-Id"), "");
  std::string session = requests[1].header("Mcp-Session-Id");
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(requests[3].header("Mcp-Session-Id"), session);
  // One tunnel: the connection is kept for the whole run, also across the empty 202 reply.
  EXPECT_EQ(world.proxy().connect_targets(), std::vector<std::string>{"api.norvane.com:443"});

  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
  EXPECT_EQ(proxy.remaining_stdout(), "");
  // Nothing stored and no options: the configuration is written with every field absent.
  EXPECT_EQ(read_file(world.config_file()),
            "{\n  \"base_api_domain\": null,\n  \"endpoint_path\": null,\n"
            "  \"internal_auth_audience\": null,\n  \"internal_auth_datacenter\": null\n}");
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Using API key authentication"), std::string::npos);
  EXPECT_NE(logs.find("Starting Streamable HTTP transport for endpoint: "
                      "https://api.norvane.com/api/unstable/mcp-server/mcp"),
            std::string::npos);
  EXPECT_NE(logs.find("stdin has been closed, exiting process"), std::string::npos);
  // Credentials never reach the log.
  EXPECT_EQ(logs.find(API_KEY), std::string::npos);
  EXPECT_EQ(logs.find(APPLICATION_KEY), std::string::npos);
}

TEST(Proxy, TestDriveTextThatCannotBeAHeaderNameIsLeftOut) {
  ProxyWorld world;
  auto proxy = world.start({"--test-drive", "two words"});
  EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,)"));
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_FALSE(name.starts_with("test-drive")) << name;
  }
}

TEST(Proxy, FailedRequestsGetOneJsonRpcErrorLine) {
  ProxyWorld world;
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());

  struct Case {
    ScriptedReply reply;
    std::string data;  // expected error data; a trailing "*" matches any rest
  } cases[] = {
      {{500, "text/plain", "oops", {}}, "HTTP 500 Internal Server Error - oops"},
      {{403, "text/plain", "", {}}, "HTTP 403 Forbidden - "},
      {{599, "text/plain", "odd", {}}, "HTTP 599 <unknown status code> - odd"},
      {{200, "text/plain", "hi", {}}, "Unexpected content type: text/plain"},
      {{202, "", "", {}}, "Unexpected content type: "},
      {{200, "application/json; charset=utf-8", "oops", {}}, "Failed to parse JSON response: *"},
  };
  int id = 100;
  for (const auto& c : cases) {
    world.server().push_reply(c.reply);
    json error = json::parse(roundtrip(proxy, tools_call_request(++id, "x")));
    EXPECT_EQ(error["id"], id);
    EXPECT_EQ(error["jsonrpc"], "2.0");
    EXPECT_EQ(error["error"]["code"], -32603);
    EXPECT_EQ(error["error"]["message"], "Internal error");
    std::string data = error["error"]["data"];
    if (c.data.ends_with("*")) {
      EXPECT_TRUE(data.starts_with(c.data.substr(0, c.data.size() - 1))) << data;
    } else {
      EXPECT_EQ(data, c.data);
    }
  }
  // The JSON parse failure quotes the body after the reader's error.
  world.server().push_reply({200, "application/json", "oops", {}});
  std::string line = roundtrip(proxy, tools_call_request(200, "x"));
  EXPECT_NE(line.find(R"( - Response: oops")"), std::string::npos) << line;
  // A reply nested too deeply to be handled safely is an error too, not a crash.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  world.server().push_reply({200, "application/json", deep, {}});
  line = roundtrip(proxy, tools_call_request(201, "x"));
  EXPECT_TRUE(line.starts_with(
      R"({"error":{"code":-32603,"data":"Failed to parse JSON response: nested deeper than 512 levels - Response: [[[)"))
      << line.substr(0, 200);
  // The exact layout of an error line, members sorted.
  world.server().push_reply({500, "text/plain", "oops", {}});
  EXPECT_EQ(
      roundtrip(proxy, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"),
      R"({"error":{"code":-32603,"data":"HTTP 500 Internal Server Error - oops","message":"Internal error"},"id":3,"jsonrpc":"2.0"})");
  // A null id is a request too, and its error carries the null id.
  world.server().push_reply({500, "text/plain", "x", {}});
  EXPECT_TRUE(roundtrip(proxy, R"({"jsonrpc":"2.0","id":null,"method":"ping"})")
                  .ends_with(R"("id":null,"jsonrpc":"2.0"})"));
}

TEST(Proxy, NotificationsResponsesAndUnusableLinesGetNoOutput) {
  ProxyWorld world;
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  world.server().push_reply({500, "text/plain", "notification failed", {}});
  world.server().push_reply({500, "text/plain", "batch failed", {}});
  proxy.write_stdin(
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"  // fails: no output
      "[{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}]\n"                  // a batch, fails
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n"     // 202: no output
      "\n"
      "   \t \n"
      "not json\n" +
      // Nested too deeply to be handled safely: dropped like any line that is not JSON.
      std::string(100000, '[') + std::string(100000, ']') + "\n" +
      "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\r\n");
  // The first line out is the reply to the last line in: nothing came before it.
  EXPECT_EQ(proxy.read_line(), R"({"id":9,"jsonrpc":"2.0","result":{}})");
  ASSERT_EQ(world.server().requests().size(), 5u);  // initialize, three messages, ping
  EXPECT_EQ(world.server().requests()[2].body, R"([{"id":5,"jsonrpc":"2.0","result":{}}])");
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
  EXPECT_EQ(proxy.remaining_stdout(), "");
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Ignoring non-JSON input: not json"), std::string::npos);
  EXPECT_NE(logs.find("Ignoring non-JSON input: [[[[[["), std::string::npos);
  EXPECT_NE(logs.find("Notification failed, no response needed: HTTP 500 Internal Server Error - "
                      "notification failed"),
            std::string::npos);
  EXPECT_NE(logs.find("Response failed: HTTP 500 Internal Server Error - batch failed"),
            std::string::npos);
  EXPECT_NE(logs.find("Received 202 Accepted for Notification"), std::string::npos);
}

TEST(Proxy, ClosingStdinEndsTheRunAtOnceEvenWithARequestInFlight) {
  ProxyWorld world;
  world.server().set_raw_handler([](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(3s);
    return false;
  });
  auto proxy = world.start();
  proxy.write_stdin(initialize_request() + "\n");
  ASSERT_TRUE(world.server().wait_for_requests(1, 10s));
  auto begin = std::chrono::steady_clock::now();
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(proxy.remaining_stdout(), "");
}

TEST(Proxy, InvalidUtf8OnStdinEndsTheRunWithStatusOne) {
  ProxyWorld world;
  auto proxy = world.start();
  proxy.write_stdin("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"\xFF\"}\n");
  EXPECT_EQ(proxy.wait(), 1);
  EXPECT_EQ(proxy.remaining_stdout(), "");
  EXPECT_NE(world.logs().find("stdin reader: error reading from stdin: "), std::string::npos);
}

TEST(Proxy, ACredentialWithAControlCharacterFailsBeforeAnyRequest) {
  ProxyWorld world;
  world.env().set("NV_API_KEY", std::string(API_KEY) + "\n");
  auto proxy = world.start();
  proxy.write_stdin(initialize_request() + "\n");
  EXPECT_EQ(proxy.wait(), 1);
  EXPECT_TRUE(proxy.stderr_text().starts_with("Error: ")) << proxy.stderr_text();
  EXPECT_EQ(proxy.stderr_text().find(API_KEY), std::string::npos);
  EXPECT_EQ(proxy.remaining_stdout(), "");
  EXPECT_TRUE(world.server().requests().empty());
}

TEST(Proxy, AnUnreachableEndpointAnswersEachRequestWithTheClientError) {
  ProxyWorld world;
  // The proxy variable names a closed loopback port: no connection can be made.
  world.env().set("HTTPS_PROXY", "http://127.0.0.1:1");
  auto proxy = world.start({"--site", "eu1"});
  json error = json::parse(roundtrip(proxy, initialize_request(4)));
  EXPECT_EQ(error["id"], 4);
  std::string data = error["error"]["data"];
  EXPECT_TRUE(
      data.starts_with("error sending request for url "
                       "(https://api.norvane.eu/api/unstable/mcp-server/mcp)"))
      << data;
}

TEST(Proxy, SiteChoiceIsStoredAndFollowedByLaterRuns) {
  struct Run {
    std::vector<std::string> args;
    std::string connect_target;
    std::string stored_domain;  // as JSON
  } runs[] = {
      {{"--site", "us3"}, "api.us3.norvane.com:443", "\"api.us3.norvane.com\""},
      {{}, "api.us3.norvane.com:443", "\"api.us3.norvane.com\""},
      {{"--region", "staging"}, "app.norvane-staging.com:443", "\"app.norvane-staging.com\""},
      {{"--endpoint-path", "/custom/mcp"},
       "app.norvane-staging.com:443",
       "\"app.norvane-staging.com\""},
  };
  ProxyWorld world;
  ProxyWorld custom_path_world("/custom/mcp");
  for (const auto& run : runs) {
    bool custom = !run.args.empty() && run.args[0] == "--endpoint-path";
    ProxyWorld& where = custom ? custom_path_world : world;
    if (custom) {
      // Same per-user folder as the earlier runs.
      std::filesystem::copy(world.appdata() / "Norvane", custom_path_world.appdata() / "Norvane",
                            std::filesystem::copy_options::recursive |
                                std::filesystem::copy_options::overwrite_existing);
    }
    auto proxy = where.start(run.args);
    EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc")"));
    EXPECT_EQ(where.proxy().connect_targets().back(), run.connect_target);
    proxy.close_stdin();
    EXPECT_EQ(proxy.wait(), 0);
    std::string config = read_file(where.config_file());
    EXPECT_NE(config.find("\"base_api_domain\": " + run.stored_domain), std::string::npos)
        << config;
  }
  // The stored endpoint path is used without the option too.
  auto again = custom_path_world.start();
  EXPECT_TRUE(roundtrip(again, initialize_request()).starts_with(R"({"id":1,"jsonrpc")"));
  EXPECT_EQ(custom_path_world.server().requests().back().path, "/custom/mcp");
  EXPECT_NE(read_file(custom_path_world.config_file()).find("\"endpoint_path\": \"/custom/mcp\""),
            std::string::npos);
}

TEST(Proxy, AConfigurationThatCannotBeSavedEndsTheRunBeforeAnyRequest) {
  ProxyWorld world;
  std::filesystem::create_directories(world.config_file());  // a folder where the file belongs
  auto proxy = world.start();
  proxy.write_stdin(initialize_request() + "\n");
  EXPECT_EQ(proxy.wait(), 1);
  EXPECT_TRUE(proxy.stderr_text().starts_with("Error: Failed to write config file\n\nCaused by:\n"))
      << proxy.stderr_text();
  EXPECT_TRUE(world.server().requests().empty());
}

}  // namespace
}  // namespace norvane::testing

// Tests of the local MCP server, driven over real HTTP on 127.0.0.1. The end-to-end tests trust
// this server's session handling, reply framing and scripting, so those are what is checked here.
#include "local_mcp_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "test_certificate.h"

namespace norvane::testing {
namespace {

using nlohmann::json;

const char* const INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

class LocalMcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(LocalMcpServer::Options options) {
    server_ = std::make_unique<LocalMcpServer>(std::move(options));
    server_->start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  httplib::Result post(const std::string& body, const std::string& session = "",
                       httplib::Headers headers = {}) {
    if (!session.empty()) headers.emplace("Mcp-Session-Id", session);
    return client_->Post("/mcp", headers, body, "application/json");
  }

  // Initializes and returns the session id the server assigned.
  std::string initialize() {
    auto res = post(INITIALIZE);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->get_header_value("Mcp-Session-Id");
  }

  std::unique_ptr<LocalMcpServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(LocalMcpServerTest, InitializeAssignsSessionAndNegotiatesVersion) {
  auto res = post(INITIALIZE);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const auto session = res->get_header_value("Mcp-Session-Id");
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
  EXPECT_EQ(json::parse(res->body),
            json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{"tools":{},"resources":{},"prompts":{}},)"
                        R"("serverInfo":{"name":"norvane-local-mcp","version":"1.0.0"}}})"));
  EXPECT_EQ(res->body.find(' '), std::string::npos) << "body is not compact: " << res->body;

  struct Case {
    const char* params;
    const char* negotiated;
  } cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-03-26"},
      {R"({"protocolVersion":7})", "2025-03-26"},
      {R"({})", "2025-03-26"},
  };
  for (const auto& c : cases) {
    auto reply = post(
        fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"initialize","params":{}}})", c.params));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(reply->body)["result"]["protocolVersion"], c.negotiated) << c.params;
    // Every initialize opens a session of its own.
    EXPECT_NE(reply->get_header_value("Mcp-Session-Id"), session);
  }
  EXPECT_EQ(server_->session_count(), 1u + std::size(cases));
}

TEST_F(LocalMcpServerTest, SessionHeaderIsCheckedAndExpires) {
  const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  auto missing = post(list);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, "Missing session");

  auto unknown = post(list, "0123");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "");

  const auto session = initialize();
  auto ok = post(list, session);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  server_->expire_sessions();
  for (const char* body : {list, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}) {
    auto expired = post(body, session);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 404) << body;
    EXPECT_EQ(expired->body, "");
  }

  const auto renewed = initialize();
  EXPECT_NE(renewed, session);
  auto again = post(list, renewed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  // DELETE ends the session it names.
  auto deleted = client_->Delete("/mcp", httplib::Headers{{"Mcp-Session-Id", renewed}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  auto after_delete = post(list, renewed);
  ASSERT_TRUE(after_delete);
  EXPECT_EQ(after_delete->status, 404);
}

TEST_F(LocalMcpServerTest, NotificationsResponsesAndBatches) {
  const auto session = initialize();
  for (
      const char* body : {
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","id":9,"result":{}})",
          R"([{"jsonrpc":"2.0","method":"notifications/cancelled"},{"jsonrpc":"2.0","id":3,"result":{}}])",
          R"([])",
      }) {
    auto res = post(body, session);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202) << body;
    EXPECT_EQ(res->body, "") << body;
    EXPECT_FALSE(res->has_header("Content-Type")) << body;
  }

  auto batch = post(R"([{"jsonrpc":"2.0","id":"a","method":"ping"},)"
                    R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                    R"({"jsonrpc":"2.0","id":"b","method":"nope"}])",
                    session);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 200);
  EXPECT_EQ(json::parse(batch->body),
            json::parse(R"([{"jsonrpc":"2.0","id":"a","result":{}},)"
                        R"({"jsonrpc":"2.0","id":"b","error":{"code":-32601,)"
                        R"("message":"Method not found"}}])"));
}

TEST_F(LocalMcpServerTest, AnswersEachMethod) {
  const auto session = initialize();
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo",)"
       R"("description":"Returns the given text unchanged.","inputSchema":{)"
       R"("$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
       R"("properties":{"text":{"type":"string"}},"required":["text"]}}]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo",)"
       R"("arguments":{"text":"h\u00e9llo"}}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"h\u00e9llo"}]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"isError":true,)"
       R"("content":[{"type":"text","text":"Unknown tool: nope"}]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,)"
       R"("message":"Invalid params: echo needs a string argument \"text\""}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list","params":{"_meta":{}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":6,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"sampling/unknown"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const auto& c : cases) {
    auto res = post(c.request, session);
    ASSERT_TRUE(res) << c.request;
    EXPECT_EQ(res->status, 200) << c.request;
    EXPECT_EQ(json::parse(res->body), json::parse(c.reply)) << c.request;
  }
}

TEST_F(LocalMcpServerTest, RejectsMalformedBodiesAndOtherMethodsAndPaths) {
  const auto session = initialize();
  auto not_json = post("not json", session);
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
  auto scalar = post("42", session);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->status, 400);

  auto get = client_->Get("/mcp");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto elsewhere = client_->Post("/other", INITIALIZE, "application/json");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  EXPECT_EQ(server_->session_count(), 1u);
}

TEST_F(LocalMcpServerTest, ScriptedRepliesComeFirstInOrderAndRequestsAreRecorded) {
  server_->push_reply({500, "text/plain", "oops", {}});
  server_->push_reply({202, "", "", {{"X-Extra", "1"}}});
  server_->push_reply({200, "application/json; charset=utf-8", "{}", {}});

  auto first = post(INITIALIZE);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_EQ(first->body, "oops");
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain");
  EXPECT_FALSE(first->has_header("Mcp-Session-Id"));

  auto second = post(INITIALIZE);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 202);
  EXPECT_EQ(second->get_header_value("X-Extra"), "1");
  EXPECT_FALSE(second->has_header("Content-Type"));

  auto third = post(INITIALIZE);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->body, "{}");
  EXPECT_EQ(third->get_header_value("Content-Type"), "application/json; charset=utf-8");

  EXPECT_EQ(server_->session_count(), 0u);
  const auto session = initialize();  // the queue is empty: normal handling again
  EXPECT_FALSE(session.empty());

  ASSERT_TRUE(server_->wait_for_requests(4, std::chrono::milliseconds(100)));
  EXPECT_FALSE(server_->wait_for_requests(5, std::chrono::milliseconds(50)));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/mcp");
    EXPECT_EQ(request.body, INITIALIZE);
    EXPECT_EQ(request.header("CONTENT-type"), "application/json");
    EXPECT_EQ(request.header("X-Not-There"), "");
  }
}

TEST_F(LocalMcpServerTest, RawHandlerTakesOverOrPassesOn) {
  std::atomic<bool> take_over = true;
  server_->set_raw_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!take_over) return false;
    res.status = 299;
    res.set_content("raw:" + req.body, "text/plain");
    return true;
  });
  auto raw = post("x");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 299);
  EXPECT_EQ(raw->body, "raw:x");

  take_over = false;
  EXPECT_FALSE(initialize().empty());
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(LocalMcpServerTest, EventStreamFraming) {
  server_->set_mode(ReplyMode::EventStream);
  auto init = post(INITIALIZE);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  EXPECT_EQ(init->get_header_value("Content-Type"), "text/event-stream");
  const auto session = init->get_header_value("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  const std::string prefix = "event: message\ndata: {";
  ASSERT_EQ(init->body.substr(0, prefix.size()), prefix);
  ASSERT_EQ(init->body.substr(init->body.size() - 3), "}\n\n");
  EXPECT_EQ(json::parse(init->body.substr(prefix.size() - 1))["result"]["serverInfo"]["name"],
            "norvane-local-mcp");

  auto with_progress =
      post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo",)"
           R"("arguments":{"text":"hi"},"_meta":{"progressToken":"tok"}}})",
           session);
  ASSERT_TRUE(with_progress);
  EXPECT_EQ(with_progress->body,
            "event: message\ndata: "
            R"({"jsonrpc":"2.0","method":"notifications/progress",)"
            R"("params":{"progress":1,"progressToken":"tok","total":1}})"
            "\n\n"
            "event: message\ndata: "
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}]}})"
            "\n\n");

  auto plain = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", session);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "event: message\ndata: {\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n\n");

  auto notification = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->status, 202);
  EXPECT_EQ(notification->body, "");
}

TEST_F(LocalMcpServerTest, LargeBodiesBothWays) {
  // Strings are compared as they stand: parsing megabytes of JSON in a debug build is slow.
  const std::string text(4 * 1024 * 1024, 'x');
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                              R"({"name":"echo","arguments":{"text":")" +
                              text + R"("}}})";
  const std::string reply =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + text + R"(","type":"text"}]}})";
  for (auto mode : {ReplyMode::Json, ReplyMode::EventStream}) {
    server_->set_mode(mode);
    const auto session = initialize();
    auto res = post(request, session);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(res->body ==
                (mode == ReplyMode::Json ? reply : "event: message\ndata: " + reply + "\n\n"))
        << res->body.size();
    EXPECT_TRUE(server_->requests().back().body == request);
  }
}

TEST_F(LocalMcpServerTest, RequiresConfiguredCredentials) {
  LocalMcpServer::Options options;
  options.required_api_keys = std::pair{std::string("key"), std::string("app")};
  start(options);

  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"nv-api-key", "key"}}, 401},
      {{{"nv-api-key", "key"}, {"nv-application-key", "wrong"}}, 401},
      {{{"NV-API-KEY", "key"}, {"nv-application-key", "app"}}, 200},
  };
  for (const auto& c : cases) {
    auto res = post(INITIALIZE, "", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
      EXPECT_FALSE(res->body.empty());
      EXPECT_FALSE(res->has_header("Mcp-Session-Id"));
    }
  }

  // A bearer requirement set while running applies to the next request, on top of the keys.
  const httplib::Headers keys{{"nv-api-key", "key"}, {"nv-application-key", "app"}};
  server_->set_required_bearer("tok-2");
  auto with_old = post(
      INITIALIZE, "",
      {{"nv-api-key", "key"}, {"nv-application-key", "app"}, {"Authorization", "Bearer tok-1"}});
  ASSERT_TRUE(with_old);
  EXPECT_EQ(with_old->status, 401);
  auto with_new = post(
      INITIALIZE, "",
      {{"nv-api-key", "key"}, {"nv-application-key", "app"}, {"Authorization", "Bearer tok-2"}});
  ASSERT_TRUE(with_new);
  EXPECT_EQ(with_new->status, 200);
  server_->set_required_bearer(std::nullopt);
  auto keys_only = post(INITIALIZE, "", keys);
  ASSERT_TRUE(keys_only);
  EXPECT_EQ(keys_only->status, 200);
}

TEST_F(LocalMcpServerTest, StartFailuresThrowAndStopAllowsRestart) {
  LocalMcpServer::Options taken;
  taken.port = server_->port();
  LocalMcpServer clash(taken);
  EXPECT_THROW(clash.start(), std::runtime_error);

  LocalMcpServer::Options bad_tls;
  bad_tls.tls_cert_file = "/nonexistent/cert.pem";
  bad_tls.tls_key_file = "/nonexistent/key.pem";
  LocalMcpServer no_tls(bad_tls);
  EXPECT_THROW(no_tls.start(), std::runtime_error);

  // Stopping with an idle keep-alive connection open must not hang.
  client_->set_keep_alive(true);
  EXPECT_FALSE(initialize().empty());
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  server_->start();
  EXPECT_EQ(server_->url(), fmt::format("http://127.0.0.1:{}/mcp", server_->port()));
  httplib::Client again("127.0.0.1", server_->port());
  auto res = again.Post("/mcp", INITIALIZE, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LocalMcpServerTest, ServesHttpsWithGivenCertificate) {
  std::string pattern = (std::filesystem::temp_directory_path() / "nv_local_tls_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  write_self_signed(dir);

  LocalMcpServer::Options options;
  options.tls_cert_file = (dir / "cert.pem").string();
  options.tls_key_file = (dir / "key.pem").string();
  LocalMcpServer server(options);
  server.start();
  EXPECT_EQ(server.url(), fmt::format("https://127.0.0.1:{}/mcp", server.port()));

  httplib::SSLClient client("127.0.0.1", server.port());
  client.enable_server_certificate_verification(false);
  auto res = client.Post("/mcp", INITIALIZE, "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->get_header_value("Mcp-Session-Id").empty());

  server.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvane::testing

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
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_certificate.h"
#include "tests/support/test_support.h"

namespace norvane::testing {
namespace {

using nlohmann::json;

// The initialize request most tests send without a session header. Its exact text matters twice:
// its protocolVersion must come back unchanged in the first test, and the recording test compares
// each recorded body byte for byte against this string.
const char* const INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

// Each test gets a fresh server built from default options in SetUp, plus a plain HTTP client
// aimed at it. A test that needs other options calls start again, which replaces both the server
// and the client.
class LocalMcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // The assignment to server_ destroys the previous server before the new one's start runs. The
  // client is built only after start, so it uses the port the started server reports.
  void start(LocalMcpServer::Options options) {
    server_ = std::make_unique<LocalMcpServer>(std::move(options));
    server_->start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }

  // The headers are taken by value, so the caller's set is copied before the session header is
  // added. An empty session means no Mcp-Session-Id header is sent at all; the session test relies
  // on this to get its 400.
  httplib::Result post(const std::string& body, const std::string& session = "",
                       httplib::Headers headers = {}) {
    if (!session.empty()) headers.emplace("Mcp-Session-Id", session);
    return client_->Post("/mcp", headers, body, "application/json");
  }

  // Initializes and returns the session id the server assigned.
  std::string initialize() {
    // EXPECT is used rather than ASSERT because ASSERT cannot return a string. On a transport
    // failure the function returns "", and callers then see an empty session id. A reply without
    // the header also yields "", because get_header_value returns that for a missing header.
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
  // A session id must be exactly 32 characters, all lowercase hex digits. An uppercase digit or
  // any other character fails the find_first_not_of check.
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
  EXPECT_EQ(json::parse(res->body),
            json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{"tools":{},"resources":{},"prompts":{}},)"
                        R"("serverInfo":{"name":"norvane-local-mcp","version":"1.0.0"}}})"));
  // Any space in the body fails this check, so the server must write its JSON without indentation
  // or padding.
  EXPECT_EQ(res->body.find(' '), std::string::npos) << "body is not compact: " << res->body;

  // A version the server knows is echoed back. An unknown string, a non-string value or a missing
  // field all fall back to "2025-03-26", as the last three cases show.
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
    // In fmt::format, doubled braces print as literal braces. The single {} is where each case's
    // params object is inserted.
    auto reply = post(
        fmt::format(R"({{"jsonrpc":"2.0","id":2,"method":"initialize","params":{}}})", c.params));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(reply->body)["result"]["protocolVersion"], c.negotiated) << c.params;
    // Every initialize opens a session of its own.
    EXPECT_NE(reply->get_header_value("Mcp-Session-Id"), session);
  }
  // One session comes from the post above and one from each case, so 1 + 5 = 6. Each initialize
  // adds a session and none replaces an older one.
  EXPECT_EQ(server_->session_count(), 1u + std::size(cases));
}

TEST_F(LocalMcpServerTest, SessionHeaderIsCheckedAndExpires) {
  const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  // With no session header, a non-initialize request gets 400 and a plain text body. An unknown id
  // gets 404 with an empty body instead.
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

  // After expiry, even a notification with the old id gets 404 rather than its usual 202. Sessions
  // are checked before the body is looked at.
  server_->expire_sessions();
  for (const char* body : {list, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}) {
    auto expired = post(body, session);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 404) << body;
    EXPECT_EQ(expired->body, "");
  }

  // A fresh initialize after expiry must produce a new id, not reuse the expired one.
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
  // None of these bodies contains a request that needs an answer: notifications, client responses,
  // a batch of both, and an empty batch. Each one gets 202 with no body and no Content-Type
  // header.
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

  // In a mixed batch, the reply array holds one entry for each request that has an id, in request
  // order, and the notification is left out. An unknown method yields a -32601 error entry rather
  // than failing the whole batch.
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
  // Two failure forms are pinned here. An unknown tool is reported inside a normal result with
  // isError set. A known tool with a missing argument gets a JSON-RPC -32602 error. A null id is
  // answered with a null id, and a _meta field in params is ignored.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo",)"
       R"("description":"Returns the given text unchanged.","inputSchema":{)"
       R"("$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
       R"("properties":{"text":{"type":"string"}},"required":["text"]}},)"
       R"({"name":"sleep","description":"Answers after the given number of milliseconds.",)"
       R"("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("type":"object","properties":{"ms":{"type":"integer"}},"required":["ms"]}},)"
       R"({"name":"sample","description":)"
       R"("Asks the client to sample a message for the prompt and returns its text.",)"
       R"("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema",)"
       R"("type":"object","properties":{"prompt":{"type":"string"}},"required":["prompt"]}}]}})"},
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
    // The replies are compared as parsed JSON. Object key order therefore does not matter, but the
    // order of the tools array does.
    EXPECT_EQ(json::parse(res->body), json::parse(c.reply)) << c.request;
  }
}

TEST_F(LocalMcpServerTest, RejectsMalformedBodiesAndOtherMethodsAndPaths) {
  const auto session = initialize();
  // Text that is not JSON, and valid JSON that is neither an object nor an array, both get 400.
  auto not_json = post("not json", session);
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
  auto scalar = post("42", session);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->status, 400);

  // A GET on /mcp gets 405, and a POST to any other path gets 404.
  auto get = client_->Get("/mcp");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto elsewhere = client_->Post("/other", INITIALIZE, "application/json");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 404);
  // Only the initialize at the start of the test created a session. The rejected initialize sent
  // to /other did not.
  EXPECT_EQ(server_->session_count(), 1u);
}

TEST_F(LocalMcpServerTest, ScriptedRepliesComeFirstInOrderAndRequestsAreRecorded) {
  // The scripted reply fields are status, Content-Type, body and extra headers. Scripted replies
  // are used first in first-in, first-out order, one per request, before any normal handling. That
  // is why these three initialize posts create no session (checked at 257).
  server_->push_reply({500, "text/plain", "oops", {}});
  // An empty content type leaves the Content-Type header out entirely, as the second reply shows.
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

  // wait_for_requests returns true once at least the given number of requests have been recorded.
  // Here that is 4: three scripted replies plus one normal initialize. Asking for 5 waits out its
  // 50 ms and returns false.
  ASSERT_TRUE(server_->wait_for_requests(4, std::chrono::milliseconds(100)));
  EXPECT_FALSE(server_->wait_for_requests(5, std::chrono::milliseconds(50)));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/mcp");
    EXPECT_EQ(request.body, INITIALIZE);
    // Header lookup on a recorded request ignores case, and a missing header reads as "".
    EXPECT_EQ(request.header("CONTENT-type"), "application/json");
    EXPECT_EQ(request.header("X-Not-There"), "");
  }
}

TEST_F(LocalMcpServerTest, RawHandlerTakesOverOrPassesOn) {
  // The flag is atomic because the handler runs on a server thread while the test thread flips it.
  std::atomic<bool> take_over = true;
  // A raw handler that returns true has its response sent as is. One that returns false passes the
  // request on to normal handling.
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
  // Both requests are recorded, the one the raw handler answered and the one it passed on.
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
  // Each message in stream mode is framed as "event: message", then "data: " and the compact JSON,
  // then a blank line.
  const std::string prefix = "event: message\ndata: {";
  ASSERT_EQ(init->body.substr(0, prefix.size()), prefix);
  ASSERT_EQ(init->body.substr(init->body.size() - 3), "}\n\n");
  // Starting the substring one character before the end of the prefix keeps the opening brace, so
  // the data parses. The trailing newlines are whitespace that json::parse accepts.
  EXPECT_EQ(json::parse(init->body.substr(prefix.size() - 1))["result"]["serverInfo"]["name"],
            "norvane-local-mcp");

  // A progressToken in _meta makes the server send one progress notification (progress 1 of total
  // 1) before the result. Both are sent in the same stream.
  auto with_progress =
      post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo",)"
           R"("arguments":{"text":"hi"},"_meta":{"progressToken":"tok"}}})",
           session);
  ASSERT_TRUE(with_progress);
  // This is an exact text comparison. The expected keys are in alphabetical order (id before
  // jsonrpc), which is how nlohmann::json's default object type dumps its members.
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

  // Notifications still get a bare 202 in stream mode; no stream is opened for them.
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
  // The keys are in sorted order so that the reply can be compared as plain text.
  const std::string reply =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + text + R"(","type":"text"}]}})";
  for (auto mode : {ReplyMode::Json, ReplyMode::EventStream}) {
    server_->set_mode(mode);
    // Each mode gets its own session; changing the mode does not end sessions that were opened
    // earlier.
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
  // The first string of the pair is the expected nv-api-key and the second the expected
  // nv-application-key. Both headers must match.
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
    // A refusal is a non-empty text/plain body, and no session is created.
    if (c.status == 401) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
      EXPECT_FALSE(res->body.empty());
      EXPECT_FALSE(res->has_header("Mcp-Session-Id"));
    }
  }

  // A bearer requirement set while running applies to the next request, on top of the keys.
  const httplib::Headers keys{{"nv-api-key", "key"}, {"nv-application-key", "app"}};
  // A bearer requirement added while the server runs is checked on top of the keys. Any other
  // token is refused, and nullopt removes the requirement again.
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
  // This is the port the fixture's running server already holds, so a second server cannot bind
  // it.
  taken.port = server_->port();
  LocalMcpServer clash(taken);
  EXPECT_THROW(clash.start(), std::runtime_error);

  LocalMcpServer::Options bad_tls;
  // Certificate files that cannot be loaded also make start throw, rather than starting a server
  // without TLS.
  bad_tls.tls_cert_file = "/nonexistent/cert.pem";
  bad_tls.tls_key_file = "/nonexistent/key.pem";
  LocalMcpServer no_tls(bad_tls);
  EXPECT_THROW(no_tls.start(), std::runtime_error);

  // Stopping with an idle keep-alive connection open must not hang.
  client_->set_keep_alive(true);
  EXPECT_FALSE(initialize().empty());
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  // The stop must finish within three seconds even though the client still holds a connection
  // open.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // The same object can be started again after stop. The url then reflects the port it reports
  // after the restart.
  server_->start();
  EXPECT_EQ(server_->url(), fmt::format("http://127.0.0.1:{}/mcp", server_->port()));
  // A new client is used because the fixture client's keep-alive connection was closed by the
  // stop.
  httplib::Client again("127.0.0.1", server_->port());
  auto res = again.Post("/mcp", INITIALIZE, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LocalMcpServerTest, ServesHttpsWithGivenCertificate) {
  TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  // Writes cert.pem and key.pem into the directory; the two options below name exactly those
  // files.
  write_self_signed(dir);

  LocalMcpServer::Options options;
  options.tls_cert_file = (dir / "cert.pem").string();
  options.tls_key_file = (dir / "key.pem").string();
  LocalMcpServer server(options);
  server.start();
  // Giving a certificate and key switches the scheme in url() to https.
  EXPECT_EQ(server.url(), fmt::format("https://127.0.0.1:{}/mcp", server.port()));

  httplib::SSLClient client("127.0.0.1", server.port());
  // The certificate is self-signed, so verification is turned off for this client.
  client.enable_server_certificate_verification(false);
  auto res = client.Post("/mcp", INITIALIZE, "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->get_header_value("Mcp-Session-Id").empty());

  server.stop();
}

// A POST whose reply is read as it arrives, on a thread of its own, so a test can act on the
// first events of a stream (answer a sampling request, cancel the call) while it stays open.
class StreamingPost {
 public:
  // The request starts at once on its own thread. The lambda captures this, so the object must
  // stay at one address until that thread ends. The session and body are moved into the lambda, so
  // the thread owns its copies.
  StreamingPost(int port, std::string session, std::string body) {
    thread_ = std::thread([this, port, session = std::move(session), body = std::move(body)] {
      httplib::Client client("127.0.0.1", port);
      // The 20-second read timeout lets a stream that never ends fail the request instead of
      // hanging the test forever.
      client.set_read_timeout(20, 0);
      httplib::Request req;
      req.method = "POST";
      req.path = "/mcp";
      req.headers = {{"Mcp-Session-Id", session},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}};
      req.body = body;
      // Called once per chunk as it arrives. Appending under the lock and notifying wakes any
      // wait_for_events call. Returning true keeps the read going.
      req.content_receiver = [this](const char* data, std::size_t size, std::uint64_t,
                                    std::uint64_t) {
        std::lock_guard lock(mutex_);
        received_.append(data, size);
        changed_.notify_all();
        return true;
      };
      // When the response ends or fails, status_ is set (-1 when there is no response) and done_
      // stops waiters early. Both are set under the same lock the waiters use.
      auto res = client.send(req);
      std::lock_guard lock(mutex_);
      status_ = res ? res->status : -1;
      done_ = true;
      changed_.notify_all();
    });
  }
  // Joining here means the thread never outlives the members it writes. A test that never calls
  // finish still waits here for the reply to end.
  ~StreamingPost() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until at least `count` complete events have arrived and returns what arrived.
  std::string wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The wait also ends when the reply is done or the timeout passes, so the result may hold
    // fewer events than asked for. It returns everything received so far, which can be more than
    // count.
    changed_.wait_for(lock, timeout, [&] { return events_in(received_) >= count || done_; });
    return received_;
  }
  std::size_t events_now() {
    std::lock_guard lock(mutex_);
    return events_in(received_);
  }
  // Waits for the reply to end; returns its status (-1 when the request failed) and body.
  std::pair<int, std::string> finish() {
    // After this join, the destructor finds the thread not joinable and does not join again.
    thread_.join();
    std::lock_guard lock(mutex_);
    return {status_, received_};
  }

 private:
  // Counts blank-line separators. The search resumes two characters past each match, so
  // "a\n\nb\n\n" counts 2 and "\n\n\n\n" also counts 2.
  static std::size_t events_in(const std::string& text) {
    std::size_t count = 0;
    for (auto at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) {
      ++count;
    }
    return count;
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  int status_ = 0;
  bool done_ = false;
};

std::string event_of(const std::string& message) {
  // Parsing and dumping again gives the compact, key-sorted text that the server's events carry,
  // so expected values can be written in any key order.
  return "event: message\ndata: " + json::parse(message).dump() + "\n\n";
}

// The id is passed as JSON, so both numeric and string ids can be tested.
std::string tool_call(const json& id, const char* tool, const json& arguments) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", json{{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

std::string cancellation(const json& id) {
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", json{{"requestId", id}, {"reason", "test"}}}}
      .dump();
}

// The data of the first event in a stream, parsed.
json first_event(const std::string& stream) {
  // A stream that does not start with the frame prefix gives a null json, so is_object() fails in
  // the callers.
  const std::string prefix = "event: message\ndata: ";
  if (!stream.starts_with(prefix)) return json();
  // Parsing with exceptions off returns a discarded value on bad data instead of throwing. If no
  // blank line has arrived yet, npos minus the prefix length is huge, and substr takes the rest of
  // the text.
  return json::parse(stream.substr(prefix.size(), stream.find("\n\n") - prefix.size()), nullptr,
                     false);
}

TEST_F(LocalMcpServerTest, ServesManyRequestsAtOnce) {
  // Each request is held until all of them have arrived: a server with fewer workers than
  // requests never gets there and answers 503 after the wait.
  constexpr std::size_t PARALLEL = 32;
  std::mutex mutex;
  std::condition_variable arrived_changed;
  std::size_t arrived = 0;
  // Each handler counts itself in and then waits, with the lock released, until all 32 requests
  // have arrived or 3 seconds pass. Only a server that runs at least 32 handlers at once can
  // answer every one with 200.
  server_->set_raw_handler([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++arrived;
    arrived_changed.notify_all();
    const bool all = arrived_changed.wait_for(lock, std::chrono::seconds(3),
                                              [&] { return arrived >= PARALLEL; });
    res.status = all ? 200 : 503;
    return true;
  });
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<int> statuses(PARALLEL, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < PARALLEL; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server_->port());
      client.set_read_timeout(10, 0);
      auto res = client.Post("/mcp", "{}", "application/json");
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < PARALLEL; ++i) EXPECT_EQ(statuses[i], 200) << "request " << i;
}

TEST_F(LocalMcpServerTest, SleepCallsRunInParallel) {
  // Run in parallel, the calls should take about as long as the longest one, 900 ms.
  const std::vector<int> durations = {150, 300, 450, 600, 750, 900};  // 3150 ms in sequence
  for (auto mode : {ReplyMode::Json, ReplyMode::EventStream}) {
    SCOPED_TRACE(mode == ReplyMode::Json ? "json" : "event stream");
    server_->set_mode(mode);
    const auto session = initialize();
    std::vector<std::pair<int, std::string>> results(durations.size());
    std::vector<std::thread> threads;
    const auto before = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < durations.size(); ++i) {
      threads.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", server_->port());
        auto res = client.Post("/mcp", {{"Mcp-Session-Id", session}},
                               tool_call(i, "sleep", {{"ms", durations[i]}}), "application/json");
        results[i] = res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
      });
    }
    for (auto& thread : threads) thread.join();
    const auto elapsed = std::chrono::steady_clock::now() - before;
    // The lower bound of 900 ms is the longest sleep. The upper bound of 1800 ms is far below the
    // 3150 ms a server running the calls one after another would need.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1800));
    for (std::size_t i = 0; i < durations.size(); ++i) {
      EXPECT_EQ(results[i].first, 200) << i;
      // Each sleep call answers with the text "slept N ms". Its id is the loop index, sent as a
      // number.
      const auto reply = fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[{{"type":"text","text":"slept {} ms"}}]}}}})",
          i, durations[i]);
      // In JSON mode the body is compact text with sorted keys. In stream mode it is the same JSON
      // framed as a single event.
      EXPECT_EQ(results[i].second,
                mode == ReplyMode::Json ? json::parse(reply).dump() : event_of(reply));
    }
  }
}

TEST_F(LocalMcpServerTest, SlowToolsRejectBadArgumentsAndBatches) {
  const auto session = initialize();
  struct Case {
    std::string request;
    int code;
    const char* message;
  } cases[] = {
      {tool_call(1, "sleep", {{"ms", "10"}}), -32602,
       "Invalid params: sleep needs an integer (0 to 3600000) argument \"ms\""},
      {tool_call(2, "sleep", {{"ms", -1}}), -32602,
       "Invalid params: sleep needs an integer (0 to 3600000) argument \"ms\""},
      {tool_call(7, "sleep", {{"ms", 3'600'001}}), -32602,
       "Invalid params: sleep needs an integer (0 to 3600000) argument \"ms\""},
      {tool_call(3, "sleep", {{"ms", 1.5}}), -32602,
       "Invalid params: sleep needs an integer (0 to 3600000) argument \"ms\""},
      {tool_call(4, "sample", json::object()), -32602,
       "Invalid params: sample needs a string argument \"prompt\""},
      // A JSON reply has no room for the sampling request.
      {tool_call(5, "sample", {{"prompt", "hi"}}), -32600,
       "Invalid Request: sample needs an event stream to send its sampling/createMessage "
       "request on"},
      {"[" + tool_call(6, "sleep", {{"ms", 1}}) + "]", -32600,
       "Invalid Request: sleep cannot be called in a batch"},
  };
  for (const auto& c : cases) {
    auto res = post(c.request, session);
    ASSERT_TRUE(res) << c.request;
    EXPECT_EQ(res->status, 200) << c.request;
    auto reply = json::parse(res->body);
    // The batch case is answered with an array, so its single entry is unwrapped before the error
    // is compared.
    if (reply.is_array()) reply = reply.at(0);
    EXPECT_EQ(reply["error"], json({{"code", c.code}, {"message", c.message}})) << c.request;
  }
}

TEST_F(LocalMcpServerTest, SampleAsksTheClientOnTheCallsStream) {
  server_->set_mode(ReplyMode::EventStream);
  const auto session = initialize();
  std::string first_request_id;
  // Two rounds on the same session check that every sampling request gets a fresh server-side id.
  for (const char* prompt : {"h\u00e9llo", "again"}) {
    SCOPED_TRACE(prompt);
    StreamingPost call(server_->port(), session, tool_call("c1", "sample", {{"prompt", prompt}}));
    // The first event on the call's stream is the server's sampling/createMessage request to the
    // client. Its id is what the client must answer with.
    const auto asked = first_event(call.wait_for_events(1, std::chrono::seconds(5)));
    ASSERT_TRUE(asked.is_object()) << asked;
    ASSERT_TRUE(asked.value("id", json()).is_string()) << asked;
    const auto request_id = asked["id"].get<std::string>();
    EXPECT_NE(request_id, first_request_id) << "server request ids must not repeat";
    first_request_id = request_id;
    // The request carries the prompt as one user text message and sets maxTokens to 100.
    EXPECT_EQ(asked,
              json({{"jsonrpc", "2.0"},
                    {"id", request_id},
                    {"method", "sampling/createMessage"},
                    {"params",
                     {{"messages",
                       {{{"role", "user"}, {"content", {{"type", "text"}, {"text", prompt}}}}}},
                      {"maxTokens", 100}}}}));

    // Responses that are not the one awaited are taken like any response, and leave it waiting:
    // an unknown id, and the right id from another session.
    const auto other_session = initialize();
    struct Stray {
      std::string session;
      json id;
    } strays[] = {{session, "not-" + request_id}, {session, 7}, {other_session, request_id}};
    for (const auto& stray : strays) {
      auto res = post(json{{"jsonrpc", "2.0"},
                           {"id", stray.id},
                           {"result", {{"content", {{"type", "text"}, {"text", "stray"}}}}}}
                          .dump(),
                      stray.session);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 202);
      EXPECT_EQ(res->body, "");
    }
    // The pause gives the server time to finish the call wrongly. Exactly one event must still be
    // on the stream afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(call.events_now(), 1u);

    // Only the matching id on the call's own session releases it. The tool's result text is
    // "sampled: " followed by the reply's text.
    auto answered = post(json{{"jsonrpc", "2.0"},
                              {"id", request_id},
                              {"result",
                               {{"role", "assistant"},
                                {"model", "test"},
                                {"content", {{"type", "text"}, {"text", "a reply"}}}}}}
                             .dump(),
                         session);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 202);
    const auto [status, body] = call.finish();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, event_of(asked.dump()) +
                        event_of(R"({"jsonrpc":"2.0","id":"c1","result":{"content":)"
                                 R"([{"type":"text","text":"sampled: a reply"}]}})"));
  }
}

TEST_F(LocalMcpServerTest, SampleGivesUpAfterTheLimit) {
  LocalMcpServer::Options options;
  options.mode = ReplyMode::EventStream;
  // The server waits 300 ms for the client's answer. With no answer sent, the call must end
  // between 300 ms and 3 seconds.
  options.client_reply_timeout = std::chrono::milliseconds(300);
  start(options);
  const auto session = initialize();
  const auto before = std::chrono::steady_clock::now();
  StreamingPost call(server_->port(), session, tool_call(4, "sample", {{"prompt", "p"}}));
  const auto [status, body] = call.finish();
  const auto elapsed = std::chrono::steady_clock::now() - before;
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_EQ(status, 200);
  const auto asked = first_event(body);
  ASSERT_TRUE(asked.is_object()) << body;
  EXPECT_EQ(asked.value("method", ""), "sampling/createMessage");
  // After the timeout, the stream holds the sampling request followed by a -32603 error for the
  // call's own id 4.
  EXPECT_EQ(
      body,
      event_of(asked.dump()) +
          event_of(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,)"
                   R"("message":"No reply from the client to sampling/createMessage in time"}})"));
}

TEST_F(LocalMcpServerTest, CancellationEndsAnOpenCallWithoutItsResult) {
  struct Case {
    const char* name;
    ReplyMode mode;
    const char* tool;
    json arguments;
    // What the call's reply holds after the cancellation; "<asked>" stands for the first event.
    std::string reply;
  } cases[] = {
      {"sleep as json",
       ReplyMode::Json,
       "sleep",
       {{"ms", 10'000}},
       json::parse(
           R"({"jsonrpc":"2.0","id":7,"error":{"code":-32800,"message":"Request cancelled"}})")
           .dump()},
      {"sleep as stream", ReplyMode::EventStream, "sleep", {{"ms", 10'000}}, ""},
      {"sample", ReplyMode::EventStream, "sample", {{"prompt", "p"}}, "<asked>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case makes the cancellation records start empty, so the exact
    // vectors checked at the end hold.
    start({});
    server_->set_mode(c.mode);
    const auto session = initialize();
    const auto before = std::chrono::steady_clock::now();
    StreamingPost call(server_->port(), session, tool_call(7, c.tool, c.arguments));
    // Waiting until the call is open makes sure the cancellation below is seen while the call
    // runs, not before it starts.
    ASSERT_TRUE(server_->wait_for_open_calls(1, std::chrono::seconds(5)));
    // For sample, the stream so far is captured so the body after cancellation can be shown to
    // hold nothing more.
    const auto asked = c.reply == "<asked>" ? call.wait_for_events(1, std::chrono::seconds(5)) : "";

    // Another session's cancellation of the same id leaves the call alone.
    const auto other_session = initialize();
    auto stray = post(cancellation(7), other_session);
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->status, 202);
    auto res = post(cancellation(7), session);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    const auto [status, body] = call.finish();
    // The 10-second sleep must end well within 3 seconds, which shows the cancellation stopped it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, c.reply == "<asked>" ? asked : c.reply);
    if (c.reply == "<asked>") {
      EXPECT_EQ(first_event(body).value("method", ""), "sampling/createMessage");
    }

    // Once the call is over its id is no longer open.
    auto late = post(cancellation(7), session);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 202);
    // Only the session's own cancellation reached an open call. The other session's cancellation
    // and the late one are both recorded as not open, which gives the two entries of 7.
    EXPECT_EQ(server_->cancelled_while_open(), std::vector<json>{7});
    EXPECT_EQ(server_->cancelled_not_open(), (std::vector<json>{7, 7}));
  }
}

TEST_F(LocalMcpServerTest, CancellationsAreRecordedInArrivalOrder) {
  server_->set_mode(ReplyMode::EventStream);
  const auto session = initialize();
  const json ids[] = {"a", 2, "c"};
  std::vector<std::unique_ptr<StreamingPost>> calls;
  for (const auto& id : ids) {
    calls.push_back(std::make_unique<StreamingPost>(server_->port(), session,
                                                    tool_call(id, "sleep", {{"ms", 10'000}})));
  }
  // All three calls must be open before any cancellation is sent, or some ids would be recorded as
  // not open.
  ASSERT_TRUE(server_->wait_for_open_calls(3, std::chrono::seconds(5)));
  // A batch carries cancellations too; an id never used is recorded apart.
  for (const auto& body :
       {cancellation(2), "[" + cancellation("c") + "," + cancellation("zz") + "]",
        cancellation("a")}) {
    auto res = post(body, session);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
  }
  // Each cancelled streamed sleep ends with 200 and an empty body.
  for (auto& call : calls) EXPECT_EQ(call->finish(), (std::pair<int, std::string>{200, ""}));
  // The open-call record keeps the order the cancellations arrived in, including the ones from
  // inside the batch.
  EXPECT_EQ(server_->cancelled_while_open(), (std::vector<json>{2, "c", "a"}));
  EXPECT_EQ(server_->cancelled_not_open(), std::vector<json>{"zz"});
}

}  // namespace
}  // namespace norvane::testing

// Tests of delivery by authority over real loopback connections. Three local servers (MCP, OAuth,
// /config) stand for three hosts behind one tunnelling proxy. Requests go out through libcurl,
// whose request target and headers can be set exactly, to one server while naming another; each
// must end up recorded and answered where its target points, exactly as if sent there directly.
#include "authority_routes.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config_server.h"
#include "local_mcp_server.h"
#include "local_oauth_server.h"
#include "test_certificate.h"
#include "tests/support/host/curl_client.h"
#include "tests/support/test_support.h"

namespace norvane::testing {
namespace {

constexpr const char* MCP_PATH = "/mcp";
constexpr const char* SAMPLE_REGISTRATION =
    R"({"client_name":"t","redirect_uris":["http://127.0.0.1:9124/callback"]})";
constexpr const char* SAMPLE_INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})";

TEST(AbsoluteTargetAuthority, NamesTheHostAndPortOfAbsoluteTargetsOnly) {
  struct Case {
    const char* target;
    std::optional<std::string> authority;
  } cases[] = {
      {"https://api.test:443/mcp", "api.test:443"},
      {"https://Api.Test/mcp?x=1", "Api.Test:443"},
      {"HTTP://api.test?x=1", "api.test:80"},
      {"http://api.test:8080", "api.test:8080"},
      {"https://user:secret@api.test/x", "api.test:443"},
      {"https://[::1]/x", "[::1]:443"},
      {"https://[::1]:8443#f", "[::1]:8443"},
      {"/mcp", std::nullopt},
      {"*", std::nullopt},
      {"ftp://api.test/x", std::nullopt},
      {"api.test:443", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_target_authority(c.target), c.authority) << c.target;
  }
}

enum class Transport { Plain, Tls };

const char* name_of(Transport transport) { return transport == Transport::Tls ? "TLS" : "plain"; }

// Sends one request with exactly this target and these headers (libcurl adds only Host, which
// `headers` may replace, and the body's framing) to 127.0.0.1:port.
CurlReply send(Transport transport, int port, const std::string& method, const std::string& target,
               const std::vector<std::string>& headers, const std::string& body = "") {
  CurlRequest request{
      .url =
          fmt::format("{}://127.0.0.1:{}/", transport == Transport::Tls ? "https" : "http", port),
      .method = method,
      .target = target,
      // No Accept or Expect of libcurl's own.
      .headers = {"Accept:", "Expect:"},
  };
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  if (method == "POST") request.body = body;
  return curl_perform(request);
}

// A recorded request as two connections of one client cannot tell apart: the client's port goes.
RecordedRequest without_client_port(RecordedRequest request) {
  request.headers.erase("REMOTE_PORT");
  return request;
}

void expect_same_request(const RecordedRequest& passed_on, const RecordedRequest& direct) {
  const auto a = without_client_port(passed_on);
  const auto b = without_client_port(direct);
  EXPECT_EQ(a.method, b.method);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.headers, b.headers);
}

// The three hosts, served over one transport, with the routes of their proxy when `routed`:
// api.test (and its alias api-eu.test) on the MCP server, auth.test on the OAuth server,
// conf.test on the /config server.
class ThreeHosts {
 public:
  ThreeHosts(Transport transport, bool routed) : transport_(transport) {
    std::string cert;
    std::string key;
    if (transport == Transport::Tls) {
      write_self_signed(dir_);
      cert = (dir_ / "cert.pem").string();
      key = (dir_ / "key.pem").string();
    }
    AuthorityRoutes routes;
    if (routed) {
      routes = [table = table_](const std::string& authority) -> std::optional<int> {
        std::lock_guard lock(table->mutex);
        const auto found = table->ports.find(authority);
        if (found == table->ports.end()) return std::nullopt;
        return found->second;
      };
    }

    LocalMcpServer::Options mcp;
    mcp.tls_cert_file = cert;
    mcp.tls_key_file = key;
    mcp.authority_routes = routes;
    api_ = std::make_unique<LocalMcpServer>(mcp);
    api_->start();
    OAuthServerOptions oauth;
    oauth.tls_cert_file = cert;
    oauth.tls_key_file = key;
    oauth.authority_routes = routes;
    auth_ = std::make_unique<LocalOAuthServer>(oauth);
    auth_->start();
    ConfigServer::Options config;
    config.tls_cert_file = cert;
    config.tls_key_file = key;
    config.authority_routes = routes;
    conf_ = std::make_unique<ConfigServer>(config);
    conf_->start();

    std::lock_guard lock(table_->mutex);
    table_->ports = {{authority("api.test"), api_->port()},
                     {authority("api-eu.test"), api_->port()},
                     {authority("auth.test"), auth_->port()},
                     {authority("conf.test"), conf_->port()}};
  }

  ~ThreeHosts() {
    api_->stop();
    auth_->stop();
    conf_->stop();
  }

  // "host:443" or "host:80", as the transport's scheme defaults it.
  std::string authority(const std::string& host) const {
    return host + (transport_ == Transport::Tls ? ":443" : ":80");
  }
  // "https://host" or "http://host"; `host` may carry a port.
  std::string origin(const std::string& host) const {
    return (transport_ == Transport::Tls ? "https://" : "http://") + host;
  }
  // Routes the authority to a port where nothing listens any more.
  void route_to_nothing(const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    std::lock_guard lock(table_->mutex);
    table_->ports[authority(host)] = ntohs(address.sin_port);
  }

  Transport transport() const { return transport_; }
  LocalMcpServer& api() { return *api_; }
  LocalOAuthServer& auth() { return *auth_; }
  ConfigServer& conf() { return *conf_; }
  // By the servers' short names "api", "auth" and "conf".
  int port_of(const std::string& server) const {
    return server == "api" ? api_->port() : server == "auth" ? auth_->port() : conf_->port();
  }
  std::vector<RecordedRequest> requests_of(const std::string& server) const {
    return server == "api"    ? api_->requests()
           : server == "auth" ? auth_->requests()
                              : conf_->requests();
  }
  // How many requests each server has recorded: MCP, OAuth, /config.
  std::vector<std::size_t> counts() const {
    return {api_->requests().size(), auth_->requests().size(), conf_->requests().size()};
  }

 private:
  struct Table {
    std::mutex mutex;
    std::map<std::string, int> ports;
  };
  Transport transport_;
  TempDir tmp_;
  const std::filesystem::path& dir_ = tmp_.path();
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  std::unique_ptr<LocalMcpServer> api_;
  std::unique_ptr<LocalOAuthServer> auth_;
  std::unique_ptr<ConfigServer> conf_;
};

constexpr Transport TRANSPORTS[] = {Transport::Plain, Transport::Tls};

TEST(DeliverByAuthority, ARequestIsRecordedAndAnsweredByTheServerItsTargetNames) {
  struct Case {
    const char* via;  // the server the request reaches: "api", "auth" or "conf"
    const char* to;   // the server its target names
    const char* method;
    std::string host;  // the target's host, its port left to the scheme unless `port` is set;
                       // "" for a target in origin form
    bool port;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::string form = "grant_type=refresh_token&client_id=nobody&refresh_token=x";
  const Case cases[] = {
      // Replies whose bodies are the same every time: compared in full below.
      {"api", "conf", "GET", "conf.test", false, "/config", {"Host: conf.test"}, ""},
      {"api",
       "auth",
       "POST",
       "auth.test",
       true,
       LocalOAuthServer::TOKEN_PATH,
       {"Host: auth.test", "Content-Type: application/x-www-form-urlencoded", "User-Agent: t/1"},
       form},
      // A chunked body keeps its framing.
      {"conf",
       "auth",
       "POST",
       "auth.test",
       false,
       LocalOAuthServer::TOKEN_PATH,
       {"Host: auth.test", "Content-Type: application/x-www-form-urlencoded",
        "Transfer-Encoding: chunked"},
       form},
      {"conf",
       "auth",
       "GET",
       "auth.test",
       false,
       std::string(LocalOAuthServer::AUTHORIZE_PATH) + "?client_id=nobody&x=%20y",
       {"Host: auth.test:443", "X-Twice: 1", "X-Twice: 2"},
       ""},
      {"auth",
       "api",
       "DELETE",
       "api.test",
       true,
       MCP_PATH,
       {"Host: api.test", "Mcp-Session-Id: gone"},
       ""},
      // The server's own names, and no name at all, stay with it.
      {"api", "api", "DELETE", "api.test", false, MCP_PATH, {"Host: api.test"}, ""},
      {"api", "api", "DELETE", "api-eu.test", true, MCP_PATH, {"Host: api-eu.test"}, ""},
      {"conf", "conf", "GET", "conf.test", false, "/config", {"Host: conf.test"}, ""},
      {"auth", "auth", "GET", "", false, LocalOAuthServer::AUTHORIZE_PATH, {"Host: auth.test"}, ""},
  };
  const std::map<std::string, std::size_t> index = {{"api", 0}, {"auth", 1}, {"conf", 2}};
  for (Transport transport : TRANSPORTS) {
    ThreeHosts hosts(transport, true);
    for (const auto& c : cases) {
      const std::string target =
          c.host.empty() ? c.path
                         : hosts.origin(c.port ? hosts.authority(c.host) : c.host) + c.path;
      SCOPED_TRACE(fmt::format("{} via {}: {} {}", name_of(transport), c.via, c.method, target));
      auto before = hosts.counts();
      const CurlReply passed_on =
          send(transport, hosts.port_of(c.via), c.method, target, c.headers, c.body);
      ASSERT_EQ(passed_on.code, CURLE_OK) << curl_easy_strerror(passed_on.code);
      auto expected = before;
      ++expected[index.at(c.to)];
      ASSERT_EQ(hosts.counts(), expected) << "recorded by the server named, by no other";

      // The same request sent straight to that server, in origin form.
      const CurlReply direct =
          send(transport, hosts.port_of(c.to), c.method, c.path, c.headers, c.body);
      ASSERT_EQ(direct.code, CURLE_OK) << curl_easy_strerror(direct.code);
      const std::vector<RecordedRequest> recorded = hosts.requests_of(c.to);
      ASSERT_GE(recorded.size(), 2u);
      const RecordedRequest& seen = recorded[recorded.size() - 2];
      expect_same_request(seen, recorded.back());
      // A request of the server's own is served on the client's connection, not sent round.
      if (std::string(c.via) == c.to) {
        EXPECT_EQ(seen.header("REMOTE_PORT"), std::to_string(passed_on.local_port));
      }

      EXPECT_EQ(passed_on.status, direct.status);
      EXPECT_EQ(passed_on.body, direct.body);
      EXPECT_EQ(passed_on.headers, direct.headers);
    }
  }
}

TEST(DeliverByAuthority, RepliesComeBackWithTheirOwnHeadersAndBreakOffWhereTheyBrokeOff) {
  for (Transport transport : TRANSPORTS) {
    SCOPED_TRACE(name_of(transport));
    ThreeHosts hosts(transport, true);
    // A fresh session: a header only the MCP server sets.
    const CurlReply initialized =
        send(transport, hosts.auth().port(), "POST", hosts.origin("api.test") + MCP_PATH,
             {"Host: api.test", "Content-Type: application/json",
              "Accept: application/json, text/event-stream"},
             SAMPLE_INITIALIZE);
    ASSERT_EQ(initialized.code, CURLE_OK) << curl_easy_strerror(initialized.code);
    EXPECT_EQ(initialized.status, 200);
    EXPECT_EQ(initialized.header("content-type"), "application/json");
    EXPECT_EQ(initialized.header("mcp-session-id").size(), 32u);
    EXPECT_NE(initialized.body.find(R"("serverInfo":{"name":"norvane-local-mcp")"),
              std::string::npos)
        << initialized.body;
    EXPECT_EQ(hosts.api().session_count(), 1u);
    // An event stream arrives whole.
    hosts.api().set_mode(ReplyMode::EventStream);
    const CurlReply streamed =
        send(transport, hosts.conf().port(), "POST", hosts.origin("api.test") + MCP_PATH,
             {"Host: api.test", "Content-Type: application/json",
              "Accept: application/json, text/event-stream"},
             SAMPLE_INITIALIZE);
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
    EXPECT_TRUE(streamed.body.starts_with(
        "event: message\ndata: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":"))
        << streamed.body;
    EXPECT_TRUE(streamed.body.ends_with("}}\n\n")) << streamed.body;

    const CurlReply registered =
        send(transport, hosts.api().port(), "POST",
             hosts.origin("auth.test") + LocalOAuthServer::REGISTER_PATH,
             {"Host: auth.test", "Content-Type: application/json"}, SAMPLE_REGISTRATION);
    EXPECT_EQ(registered.status, 201);
    EXPECT_NE(registered.body.find(R"("client_id":"client_)"), std::string::npos)
        << registered.body;

    // A reply that ends short of its length ends short for the client too, as it would directly.
    for (int port : {hosts.api().port(), hosts.auth().port()}) {
      hosts.auth().push_registration_failure(503, "down for", LocalOAuthServer::BodyEnd::BreaksOff);
      const CurlReply broken =
          send(transport, port, "POST", hosts.origin("auth.test") + LocalOAuthServer::REGISTER_PATH,
               {"Host: auth.test", "Content-Type: application/json"}, SAMPLE_REGISTRATION);
      EXPECT_EQ(broken.code, CURLE_PARTIAL_FILE) << port << ": " << curl_easy_strerror(broken.code);
      EXPECT_EQ(broken.status, 503) << port;
      EXPECT_EQ(broken.body, "down for") << port;
      EXPECT_EQ(broken.header("content-length"), "108") << port;
    }
  }
}

TEST(DeliverByAuthority, AnAuthorityNoServerAnswersForGetsItsConnectionClosedUnanswered) {
  for (Transport transport : TRANSPORTS) {
    ThreeHosts hosts(transport, true);
    hosts.route_to_nothing("gone.test");
    for (const char* via : {"api", "auth", "conf"}) {
      for (const char* host : {"nowhere.test", "gone.test"}) {
        SCOPED_TRACE(fmt::format("{} via {} to {}", name_of(transport), via, host));
        const CurlReply reply = send(
            transport, hosts.port_of(via), "POST", hosts.origin(host) + MCP_PATH,
            {std::string("Host: ") + host, "Content-Type: application/json"}, SAMPLE_INITIALIZE);
        EXPECT_NE(reply.code, CURLE_OK);
        EXPECT_NE(reply.code, CURLE_OPERATION_TIMEDOUT) << "closed at once, not left hanging";
        EXPECT_EQ(reply.status, 0) << "no answer at all";
        EXPECT_TRUE(reply.headers.empty());
        EXPECT_EQ(hosts.counts(), (std::vector<std::size_t>{0, 0, 0}));
      }
    }
    // The servers go on answering.
    const CurlReply after =
        send(transport, hosts.api().port(), "POST", "/mcp",
             {"Host: api.test", "Content-Type: application/json"}, SAMPLE_INITIALIZE);
    EXPECT_EQ(after.status, 200);

    // A server without routes takes every target as its own, as the demo server does.
    ThreeHosts unrouted(transport, false);
    for (const char* host : {"nowhere.test", "auth.test"}) {
      const CurlReply reply =
          send(transport, unrouted.api().port(), "POST", unrouted.origin(host) + MCP_PATH,
               {"Host: api.test", "Content-Type: application/json"}, SAMPLE_INITIALIZE);
      EXPECT_EQ(reply.status, 200) << host;
    }
    EXPECT_EQ(unrouted.counts(), (std::vector<std::size_t>{2, 0, 0}));
  }
}

}  // namespace
}  // namespace norvane::testing

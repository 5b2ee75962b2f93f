// A small server answering a custom domain's "GET /config", for the tests of the custom-domain
// lookup. The reply (status and body) is set by the test and every request is recorded. Because
// the MCP endpoint of a custom domain lives on that same host, the server can also pass every
// other request on to an upstream server (the local MCP server) and hand its reply back, so one
// host name serves both the lookup and the MCP exchange, as a real custom domain does.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authority_routes.h"
#include "local_mcp_server.h"

namespace norvane::testing {

class ConfigServer {
 public:
  struct Upstream {
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;  // HTTPS without certificate checks: the upstream is one of ours
  };

  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0 = ephemeral
    // Both set = serve HTTPS with this PEM certificate (chain) and private key.
    std::string tls_cert_file;
    std::string tls_key_file;
    // The reply to GET /config, sent with Content-Type "application/json" unless the body is
    // empty.
    int status = 200;
    std::string body = R"({"site.default_subdomain":"us1"})";
    // Where requests other than GET /config go; without one they get 404.
    std::optional<Upstream> upstream;
    // When set, a request whose absolute-form target names an authority that these routes give
    // to another server is passed on there (or, routed nowhere, closed unanswered) instead of
    // being recorded and answered here; see deliver_by_authority.
    AuthorityRoutes authority_routes;
  };

  explicit ConfigServer(Options options);
  ~ConfigServer();  // stops and joins
  ConfigServer(const ConfigServer&) = delete;
  ConfigServer& operator=(const ConfigServer&) = delete;

  // Binds and serves on a background thread; returns once connections are accepted. Throws
  // std::runtime_error when the address cannot be bound or the TLS files cannot be loaded.
  void start();
  // Closes the listening socket and joins the server thread. Safe to call twice.
  void stop();

  int port() const { return port_; }

  // Changes the reply to GET /config.
  void set_reply(int status, std::string body);

  // Every request received, forwarded ones included, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // The recorded GET /config requests.
  std::vector<RecordedRequest> config_requests() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void forward(const Upstream& upstream, const httplib::Request& req, httplib::Response& res);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  int status_;
  std::string body_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace norvane::testing

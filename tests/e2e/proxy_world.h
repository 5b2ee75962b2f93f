// The world a proxy run lives in during the end-to-end tests: a temporary per-user folder and the
// local MCP server serving HTTPS under the real API host names of every site, reached through the
// shared HttpsHosts (tests/support/host/tls.h). The program under test needs no hook: it reaches
// "https://api.norvane.com/..." as it would in production.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "local_mcp_server.h"
#include "tests/support/host/harness.h"
#include "tests/support/host/tls.h"

namespace norvane::testing {

inline constexpr const char* DEFAULT_ENDPOINT_PATH = "/api/unstable/mcp-server/mcp";
inline constexpr const char* API_KEY = "test-api-key";
inline constexpr const char* APPLICATION_KEY = "test-application-key";

class ProxyWorld {
 public:
  // `endpoint_path` is the path the local server answers on.
  explicit ProxyWorld(std::string endpoint_path = DEFAULT_ENDPOINT_PATH);

  const std::filesystem::path& appdata() const { return appdata_.path(); }
  LocalMcpServer& server() { return *server_; }
  ConnectProxy& proxy() { return https_.proxy(); }
  // The environment of a proxy run: HTTPS_PROXY, SSL_CERT_FILE and both API keys set.
  Env& env() { return env_; }

  // Starts the program with these arguments in proxy mode.
  ChildProcess start(const std::vector<std::string>& args = {});

  std::filesystem::path config_file() const;
  std::string logs() const { return read_logs(appdata()); }

  // Every host name the program may reach for an MCP exchange.
  static const std::vector<std::string>& api_hosts();

 private:
  TempDir appdata_;
  std::unique_ptr<LocalMcpServer> server_;
  HttpsHosts https_;
  Env env_;
};

// Writes `line` and a line feed, then returns the next stdout line (fails the test on timeout).
std::string roundtrip(ChildProcess& proxy, const std::string& line);

// Standard messages.
std::string initialize_request(int id = 1);
std::string tools_call_request(int id, const std::string& text);

}  // namespace norvane::testing

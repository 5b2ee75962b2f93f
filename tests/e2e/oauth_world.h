// The world of OAuth runs: the MCP endpoint and the authorization server over HTTPS under the real
// host names (api.* for the endpoint, mcp.* for registration and tokens), a CONNECT proxy and test
// CA to reach them, and a fake browser (BROWSER) that plays the user: it follows the authorization
// URL and calls the program's loopback callback on 127.0.0.1:9124. Tests using it bind port 9124
// and therefore carry "FixedPort" in their names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "local_mcp_server.h"
#include "local_oauth_server.h"
#include "tls_world.h"

namespace norvane::testing {

class OAuthWorld {
 public:
  OAuthWorld();

  const std::filesystem::path& appdata() const { return appdata_.path(); }
  std::filesystem::path norvane_dir() const { return appdata() / "Norvane"; }
  LocalMcpServer& mcp() { return *mcp_; }
  LocalOAuthServer& oauth() { return *oauth_; }
  ConnectProxy& proxy() { return proxy_; }
  // HTTPS_PROXY, SSL_CERT_FILE, BROWSER and FAKE_BROWSER_LOG set; no API keys.
  Env& env() { return env_; }

  ChildProcess start(const std::vector<std::string>& args = {});
  // A run expected to end by itself (with an error): stdin is written but never closed.
  RunResult run(const std::vector<std::string>& args, std::string_view stdin_text = "");

  // The URLs the fake browser was asked to open, in order.
  std::vector<std::string> browser_urls() const;
  std::string logs() const { return read_logs(appdata()); }
  // The requests the authorization server received on one path.
  std::vector<RecordedRequest> oauth_requests(const std::string& path) const;

  static constexpr const char* kUsTokenFile = "nv_oauth2_token_prod_custom";
  static constexpr const char* kUsRegistrationFile = "nv_mcp_client_registration_mcp_norvane_com";

 private:
  TempDir appdata_;
  TempDir scratch_;
  TestCa ca_;
  std::unique_ptr<LocalMcpServer> mcp_;
  std::unique_ptr<LocalOAuthServer> oauth_;
  ConnectProxy proxy_;
  Env env_;
};

}  // namespace norvane::testing

// The world of OAuth runs: the MCP endpoint and the authorization server over HTTPS under the real
// host names (api.* for the endpoint, mcp.* for registration and tokens), reached through the
// shared HttpsHosts, and a fake browser (BROWSER) that plays the user: it follows the authorization
// URL and calls the program's loopback callback on 127.0.0.1:9124. Tests using it bind port 9124
// and therefore carry "FixedPort" in their names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "local_mcp_server.h"
#include "local_oauth_server.h"
#include "tests/support/host/harness.h"
#include "tests/support/host/tls.h"

namespace norvane::testing {

class OAuthWorld {
 public:
  OAuthWorld();

  const std::filesystem::path& appdata() const { return appdata_.path(); }
  std::filesystem::path norvane_dir() const { return appdata() / "Norvane"; }
  LocalMcpServer& mcp() { return *mcp_; }
  LocalOAuthServer& oauth() { return *oauth_; }
  ConnectProxy& proxy() { return https_.proxy(); }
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

  static constexpr const char* US_TOKEN_FILE = "nv_oauth2_token_prod_custom";
  static constexpr const char* US_REGISTRATION_FILE = "nv_mcp_client_registration_mcp_norvane_com";

 private:
  TempDir appdata_;
  TempDir scratch_;
  std::unique_ptr<LocalMcpServer> mcp_;
  std::unique_ptr<LocalOAuthServer> oauth_;
  HttpsHosts https_;
  Env env_;
};

}  // namespace norvane::testing

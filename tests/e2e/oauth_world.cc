// The end-to-end world of OAuth runs.
#include "oauth_world.h"

#include <sstream>

#include "proxy_world.h"

namespace norvane::testing {
namespace {

const std::vector<std::string> kApiHosts = {"api.norvane.com", "api.us3.norvane.com",
                                            "api.norvane.eu", "app.norvane-staging.com"};
const std::vector<std::string> kMcpHosts = {"mcp.norvane.com", "mcp.us3.norvane.com",
                                            "mcp.norvane.eu", "mcp.norvane-staging.com"};

}  // namespace

OAuthWorld::OAuthWorld() : env_(appdata_.path()) {
  std::vector<std::string> names = kApiHosts;
  names.insert(names.end(), kMcpHosts.begin(), kMcpHosts.end());
  auto issued = ca_.issue(names, scratch_.path());
  auto ca_file = scratch_.path() / "ca.pem";
  ca_.write_ca_file(ca_file);

  OAuthServerOptions oauth_options;
  oauth_options.tls_cert_file = issued.cert_file.string();
  oauth_options.tls_key_file = issued.key_file.string();
  oauth_options.public_base_url = "https://mcp.norvane.com";
  oauth_options.authority_routes = routes_for_program_under_test(proxy_);
  oauth_ = std::make_unique<LocalOAuthServer>(oauth_options);
  oauth_->start();

  LocalMcpServer::Options mcp_options;
  mcp_options.path = kDefaultEndpointPath;
  mcp_options.tls_cert_file = issued.cert_file.string();
  mcp_options.tls_key_file = issued.key_file.string();
  // API keys work as well, for the runs that start with keys and turn to OAuth after a 401.
  mcp_options.required_api_keys = std::make_pair(kApiKey, kApplicationKey);
  mcp_options.authority_routes = routes_for_program_under_test(proxy_);
  mcp_ = std::make_unique<LocalMcpServer>(mcp_options);
  LocalOAuthServer* oauth = oauth_.get();
  mcp_->set_bearer_validator(
      [oauth](const std::string& token) { return oauth->is_valid_access_token(token); });
  mcp_->start();

  for (const auto& host : kApiHosts) proxy_.route(host + ":443", mcp_->port());
  for (const auto& host : kMcpHosts) proxy_.route(host + ":443", oauth_->port());
  env_.set("HTTPS_PROXY", proxy_.url())
      .set("SSL_CERT_FILE", ca_file.string())
      .set("BROWSER", NV_FAKE_BROWSER_PATH)
      .set("FAKE_BROWSER_LOG", (scratch_.path() / "browser.log").string());
}

ChildProcess OAuthWorld::start(const std::vector<std::string>& args) {
  return ChildProcess::start(cli_path(), args, env_);
}

RunResult OAuthWorld::run(const std::vector<std::string>& args, std::string_view stdin_text) {
  // Stdin stays open: closing it would end the run at once, before the outcome under test.
  auto child = start(args);
  if (!stdin_text.empty()) child.write_stdin(stdin_text);
  int status = child.wait(std::chrono::seconds(60));
  return RunResult{status, child.remaining_stdout(), child.stderr_text()};
}

std::vector<std::string> OAuthWorld::browser_urls() const {
  std::vector<std::string> urls;
  std::istringstream lines(read_file(scratch_.path() / "browser.log"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) urls.push_back(line);
  }
  return urls;
}

std::vector<RecordedRequest> OAuthWorld::oauth_requests(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : oauth_->requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace norvane::testing

// The end-to-end world of OAuth runs.
#include "oauth_world.h"

#include <sstream>

#include "proxy_world.h"

namespace norvane::testing {
namespace {

const std::vector<std::string> API_HOSTS = {"api.norvane.com", "api.us3.norvane.com",
                                            "api.norvane.eu", "app.norvane-staging.com"};
const std::vector<std::string> MCP_HOSTS = {"mcp.norvane.com", "mcp.us3.norvane.com",
                                            "mcp.norvane.eu", "mcp.norvane-staging.com"};

// One certificate for both kinds of host.
std::vector<std::string> all_hosts() {
  // One list of all eight names, so one certificate and key serve both local servers.
  std::vector<std::string> names = API_HOSTS;
  names.insert(names.end(), MCP_HOSTS.begin(), MCP_HOSTS.end());
  return names;
}

}  // namespace

// Members are built in declaration order, so appdata_ exists before env_ takes its path, and
// https_ issues its certificate before either server is given the certificate and key files.
OAuthWorld::OAuthWorld() : https_(all_hosts()), env_(appdata_.path()) {
  OAuthServerOptions oauth_options;
  oauth_options.tls_cert_file = https_.cert_file();
  oauth_options.tls_key_file = https_.key_file();
  oauth_options.public_base_url = "https://mcp.norvane.com";
  oauth_options.authority_routes = routes_for_program_under_test(https_.proxy());
  oauth_ = std::make_unique<LocalOAuthServer>(oauth_options);
  oauth_->start();

  LocalMcpServer::Options mcp_options;
  mcp_options.path = DEFAULT_ENDPOINT_PATH;
  mcp_options.tls_cert_file = https_.cert_file();
  mcp_options.tls_key_file = https_.key_file();
  // API keys work as well, for the runs that start with keys and turn to OAuth after a 401.
  mcp_options.required_api_keys = std::make_pair(API_KEY, APPLICATION_KEY);
  mcp_options.authority_routes = routes_for_program_under_test(https_.proxy());
  mcp_ = std::make_unique<LocalMcpServer>(mcp_options);
  LocalOAuthServer* oauth = oauth_.get();
  // A bearer token passes the MCP server's check only if the OAuth server reports it as a valid
  // access token it knows.
  mcp_->set_bearer_validator(
      [oauth](const std::string& token) { return oauth->is_valid_access_token(token); });
  mcp_->start();

  // Each server's port is known only once it has started, so routing comes after both start calls:
  // api.* hosts reach the MCP server and mcp.* hosts reach the authorization server.
  https_.route(API_HOSTS, mcp_->port());
  https_.route(MCP_HOSTS, oauth_->port());
  https_.set_env(env_);
  // The fake browser writes each URL it is asked to open into the scratch log that browser_urls
  // reads.
  env_.set("BROWSER", NV_FAKE_BROWSER_PATH)
      .set("FAKE_BROWSER_LOG", (scratch_.path() / "browser.log").string());
}

ChildProcess OAuthWorld::start(const std::vector<std::string>& args) {
  return ChildProcess::start(cli_path(), args, env_);
}

RunResult OAuthWorld::run(const std::vector<std::string>& args, std::string_view stdin_text) {
  // Stdin stays open: closing it would end the run at once, before the outcome under test.
  auto child = start(args);
  // An empty text writes nothing, and stdin is left open either way.
  if (!stdin_text.empty()) child.write_stdin(stdin_text);
  // The run gets at most 60 seconds to end by itself.
  int status = child.wait(std::chrono::seconds(60));
  return RunResult{status, child.remaining_stdout(), child.stderr_text()};
}

std::vector<std::string> OAuthWorld::browser_urls() const {
  std::vector<std::string> urls;
  // The log holds one URL per line, and blank lines are skipped, so "a\n\nb\n" gives {"a", "b"}.
  std::istringstream lines(read_file(scratch_.path() / "browser.log"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) urls.push_back(line);
  }
  return urls;
}

std::vector<RecordedRequest> OAuthWorld::oauth_requests(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : oauth_->requests()) {
    // Paths must match exactly, and the kept requests stay in the order the server recorded them.
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace norvane::testing

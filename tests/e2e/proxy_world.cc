// The end-to-end test world of proxy runs.
#include "proxy_world.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace norvane::testing {
namespace {

// Every host name the program may reach for an MCP exchange.
const std::vector<std::string> API_HOSTS = {
    "api.norvane.com",     "api.us3.norvane.com", "api.us5.norvane.com",     "api.norvane.eu",
    "api.ap1.norvane.com", "api.ap2.norvane.com", "app.norvane-staging.com",
};

}  // namespace

ProxyWorld::ProxyWorld(std::string endpoint_path) : https_(API_HOSTS), env_(appdata_.path()) {
  LocalMcpServer::Options options;
  options.path = std::move(endpoint_path);
  options.tls_cert_file = https_.cert_file();
  options.tls_key_file = https_.key_file();
  options.required_api_keys = std::make_pair(API_KEY, APPLICATION_KEY);
  options.authority_routes = routes_for_program_under_test(https_.proxy());
  // This is set only when windows_program() has a value.
  options.unchunked_sample_streams = windows_program().has_value();
  server_ = std::make_unique<LocalMcpServer>(options);
  server_->start();
  // All seven hosts reach the one server, so a site choice shows up only in the proxy's CONNECT
  // targets.
  https_.route(API_HOSTS, server_->port());
  https_.set_env(env_);
  env_.set("NV_API_KEY", API_KEY).set("NV_APPLICATION_KEY", APPLICATION_KEY);
}

const std::vector<std::string>& ProxyWorld::api_hosts() { return API_HOSTS; }

ChildProcess ProxyWorld::start(const std::vector<std::string>& args) {
  return ChildProcess::start(cli_path(), args, env_);
}

std::filesystem::path ProxyWorld::config_file() const {
  return appdata() / "Norvane" / "norvane_mcp_cli.json";
}

// The line is written with a newline and exactly one reply line is read.
std::string roundtrip(ChildProcess& proxy, const std::string& line) {
  proxy.write_stdin(line + "\n");
  auto reply = proxy.read_line();
  if (!reply) {
    // A missing reply adds a non-fatal failure that quotes stderr and returns "", so the test goes
    // on and a caller can check for an empty reply.
    ADD_FAILURE() << "no reply to " << line << "\nstderr: " << proxy.stderr_text();
    return "";
  }
  return *reply;
}

std::string initialize_request(int id) {
  // The doubled braces are fmt escapes for literal JSON braces, so id 4 gives
  // {"jsonrpc":"2.0","id":4,...}.
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{{}},"clientInfo":{{"name":"e2e","version":"1.0"}}}}}})",
      id);
}

std::string tools_call_request(int id, const std::string& text) {
  // The text goes between the quotes as is, without JSON escaping, so it must be plain, as with
  // "hello".
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"{}"}}}}}})",
      id, text);
}

}  // namespace norvane::testing

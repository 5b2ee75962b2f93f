// nv_local_server: the local MCP server as a program of its own, for the demo and for trying the
// proxy by hand. It prints "listening on <url>" once it accepts connections, logs each request to
// stderr and serves until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "local_mcp_server.h"

int main(int argc, char** argv) {
  using norvane::testing::LocalMcpServer;
  using norvane::testing::ReplyMode;

  LocalMcpServer::Options options;
  options.port = 8080;
  options.log_requests = true;
  bool sse = false;
  std::string api_key;
  std::string application_key;
  std::string bearer;

  CLI::App app{"Local MCP server (Streamable HTTP) for trying out norvane_mcp_cli"};
  app.add_option("--host", options.host, "Address to bind")->capture_default_str();
  app.add_option("--port", options.port, "Port to bind, 0 for any free port")
      ->capture_default_str();
  app.add_option("--path", options.path, "Endpoint path")->capture_default_str();
  app.add_flag("--sse", sse, "Reply with event streams instead of JSON bodies");
  auto* key_opt = app.add_option("--api-key", api_key, "Required nv-api-key value");
  auto* app_key_opt =
      app.add_option("--application-key", application_key, "Required nv-application-key value");
  key_opt->needs(app_key_opt);
  app_key_opt->needs(key_opt);
  app.add_option("--bearer", bearer, "Required bearer token");
  app.add_option("--tls-cert", options.tls_cert_file,
                 "PEM certificate; serves HTTPS with --tls-key");
  app.add_option("--tls-key", options.tls_key_file, "PEM private key");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help prints and succeeds; usage errors get the usual status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  options.mode = sse ? ReplyMode::EventStream : ReplyMode::Json;
  if (key_opt->count() > 0) options.required_api_keys = std::pair{api_key, application_key};
  if (!bearer.empty()) options.required_bearer = bearer;
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    fmt::print(stderr, "--tls-cert and --tls-key go together\n");
    return 2;
  }

  // Block the stop signals before any server thread exists, so that every thread inherits the
  // mask and the signals wait for sigwait below instead of killing the process mid-reply.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  LocalMcpServer server(options);
  try {
    server.start();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    return 1;
  }
  fmt::print("listening on {}\n", server.url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  fmt::print(stderr, "received signal {}, stopping\n", received);
  server.stop();
  return 0;
}

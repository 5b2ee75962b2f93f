// Shared cpp-httplib set-up of the local test servers.
#include "http_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace norvane::testing {
namespace {

// Idle keep-alive connections hold a worker until this expires, and stop() joins the workers,
// so it bounds how long stopping takes. Clients simply reconnect after it.
constexpr time_t KEEP_ALIVE_SECONDS = 1;
// cpp-httplib closes a keep-alive connection after five requests by default; servers keep a
// client's connection for as long as it is used.
constexpr std::size_t KEEP_ALIVE_MAX_REQUESTS = 1'000'000;
// Every open connection holds a worker, and the MCP server's slow tools hold one for the whole
// call, so cpp-httplib's default of eight workers would queue a test that keeps dozens of
// requests in flight.
constexpr std::size_t WORKER_THREADS = 64;

// The listening socket cpp-httplib made last on this thread. The library is built with a listen
// backlog of 5, so a burst of simultaneous connections would see SYNs dropped and retried a second
// later; bind_local_http_server raises the backlog on this socket once it is listening. Binding
// happens on the calling thread, so the socket-options callback and the bind meet here.
thread_local socket_t last_listening_socket = INVALID_SOCKET;

}  // namespace

std::unique_ptr<httplib::Server> make_local_http_server(const std::string& tls_cert_file,
                                                        const std::string& tls_key_file) {
  std::unique_ptr<httplib::Server> server;
  if (!tls_cert_file.empty() && !tls_key_file.empty()) {
    // A client hanging up in the middle of a TLS write must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    server = std::make_unique<httplib::SSLServer>(tls_cert_file.c_str(), tls_key_file.c_str());
    if (!server->is_valid()) {
      throw std::runtime_error(
          fmt::format("cannot load TLS certificate {} or key {}", tls_cert_file, tls_key_file));
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  server->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  server->set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
  // cpp-httplib writes the status line and headers apart from the body; with Nagle's algorithm
  // the body then waits for the client's delayed ACK, about 40 ms per reply on keep-alive
  // connections.
  server->set_tcp_nodelay(true);
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    last_listening_socket = sock;
  });
  return server;
}

int bind_local_http_server(httplib::Server& server, const std::string& host, int port,
                           std::string_view what) {
  int bound = 0;
  last_listening_socket = INVALID_SOCKET;
  if (port == 0) {
    bound = std::max(server.bind_to_any_port(host), 0);
  } else if (server.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound == 0)
    throw std::runtime_error(fmt::format("cannot bind {}:{} for the {}", host, port, what));
  // Calling listen again on a listening socket only changes its backlog.
  if (last_listening_socket != INVALID_SOCKET) ::listen(last_listening_socket, SOMAXCONN);
  return bound;
}

void run_local_http_server(httplib::Server& server, std::thread& thread, std::string_view what) {
  // The socket is listening once bound, so early connections wait in the backlog; what has to be
  // waited for is the accept loop itself.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  thread = std::thread([&server, finished] {
    server.listen_after_bind();
    finished->store(true);
  });
  while (!server.is_running() && !finished->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (finished->load() && !server.is_running()) {
    thread.join();
    throw std::runtime_error(fmt::format("the {} stopped while starting", what));
  }
}

void stop_local_http_server(std::unique_ptr<httplib::Server>& server, std::thread& thread) {
  if (!server) return;
  server->stop();
  if (thread.joinable()) thread.join();
  server.reset();
}

std::string origin_form(const std::string& target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    const auto path = target.find_first_of("/?", scheme.size());
    if (path == std::string::npos) return "/";
    std::string origin = target[path] == '/' ? "" : "/";
    origin.append(target, path);
    return origin;
  }
  return target;
}

}  // namespace norvane::testing

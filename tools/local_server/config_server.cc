// The "/config" test server. cpp-httplib runs handlers on a pool of worker threads, so the reply
// and the recorded requests sit behind one mutex. Forwarding copies the request's method, path,
// body and end-to-end headers to the upstream and its status, headers and body back; hop-by-hop
// headers and cpp-httplib's own pseudo headers (REMOTE_ADDR and the like) are left out.
#include "config_server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string_view>

namespace norvane::testing {
namespace {

constexpr std::string_view CONFIG_PATH = "/config";

// Idle keep-alive connections hold a worker until this expires, and stop() joins the workers.
constexpr time_t KEEP_ALIVE_SECONDS = 1;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_forwardable_header(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {
      "Host",        "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
      "REMOTE_ADDR", "REMOTE_PORT",    "LOCAL_ADDR",        "LOCAL_PORT", "Content-Type",
  };
  for (std::string_view skipped : kSkipped) {
    if (iequals(name, skipped)) return false;
  }
  return true;
}

}  // namespace

ConfigServer::ConfigServer(Options options)
    : options_(std::move(options)), status_(options_.status), body_(options_.body) {}

ConfigServer::~ConfigServer() { stop(); }

void ConfigServer::start() {
  if (server_) throw std::runtime_error("config server already started");
  const bool tls = !options_.tls_cert_file.empty() && !options_.tls_key_file.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    // A client hanging up in the middle of a TLS write must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    server = std::make_unique<httplib::SSLServer>(options_.tls_cert_file.c_str(),
                                                  options_.tls_key_file.c_str());
    if (!server->is_valid()) {
      throw std::runtime_error(fmt::format("cannot load TLS certificate {} or key {}",
                                           options_.tls_cert_file, options_.tls_key_file));
    }
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  // Without this cpp-httplib sets SO_REUSEPORT, and two servers could share a port silently.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Delete(".*", handler);

  int port = options_.port;
  if (port == 0) {
    port = server->bind_to_any_port(options_.host);
    if (port < 0) port = 0;
  } else if (!server->bind_to_port(options_.host, port)) {
    port = 0;
  }
  if (port == 0) {
    throw std::runtime_error(
        fmt::format("cannot bind {}:{} for the config server", options_.host, options_.port));
  }

  // stop() does nothing before the accept loop runs, so wait for it.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  httplib::Server* raw = server.get();
  thread_ = std::thread([raw, finished] {
    raw->listen_after_bind();
    finished->store(true);
  });
  while (!raw->is_running() && !finished->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (finished->load() && !raw->is_running()) {
    thread_.join();
    throw std::runtime_error("the config server stopped while starting");
  }
  port_ = port;
  server_ = std::move(server);
}

void ConfigServer::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void ConfigServer::set_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<RecordedRequest> ConfigServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> ConfigServer::config_requests() const {
  std::vector<RecordedRequest> found;
  for (auto& request : requests()) {
    if (request.method == "GET" && request.path == CONFIG_PATH) found.push_back(request);
  }
  return found;
}

void ConfigServer::handle(const httplib::Request& req, httplib::Response& res) {
  int status;
  std::string body;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(RecordedRequest{req.method, req.path, req.body, req.headers});
    status = status_;
    body = body_;
  }
  if (req.method == "GET" && req.path == CONFIG_PATH) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
    return;
  }
  if (options_.upstream) {
    forward(*options_.upstream, req, res);
    return;
  }
  res.status = 404;
}

void ConfigServer::forward(const Upstream& upstream, const httplib::Request& req,
                           httplib::Response& res) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (upstream.tls) {
    auto ssl = std::make_unique<httplib::SSLClient>(upstream.host, upstream.port);
    ssl->enable_server_certificate_verification(false);
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(upstream.host, upstream.port);
  }
  httplib::Request out;
  out.method = req.method;
  out.path = req.target.empty() ? req.path : req.target;
  out.body = req.body;
  for (const auto& [name, value] : req.headers) {
    if (is_forwardable_header(name)) out.headers.emplace(name, value);
  }
  if (req.has_header("Content-Type")) {
    out.headers.emplace("Content-Type", req.get_header_value("Content-Type"));
  }
  auto result = client->send(out);
  if (!result) {
    res.status = 502;
    res.set_content(fmt::format("upstream failed: {}", httplib::to_string(result.error())),
                    "text/plain");
    return;
  }
  res.status = result->status;
  std::string content_type = result->get_header_value("Content-Type");
  for (const auto& [name, value] : result->headers) {
    if (is_forwardable_header(name)) res.headers.emplace(name, value);
  }
  res.set_content(result->body, content_type);
}

}  // namespace norvane::testing

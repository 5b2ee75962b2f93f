// The "/config" test server. cpp-httplib runs handlers on a pool of worker threads, so the reply
// and the recorded requests sit behind one mutex. Forwarding copies the request's method, path,
// body and end-to-end headers to the upstream and its status, headers and body back; hop-by-hop
// headers and cpp-httplib's own pseudo headers (REMOTE_ADDR and the like) are left out.
#include "config_server.h"

#include "http_server.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

namespace norvane::testing {
namespace {

constexpr std::string_view CONFIG_PATH = "/config";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_forwardable_header(std::string_view name) {
  static constexpr std::string_view SKIPPED[] = {
      "Host",        "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
      "REMOTE_ADDR", "REMOTE_PORT",    "LOCAL_ADDR",        "LOCAL_PORT", "Content-Type",
  };
  for (std::string_view skipped : SKIPPED) {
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
  auto server = make_local_http_server(options_.tls_cert_file, options_.tls_key_file);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Delete(".*", handler);
  // Known before the first request: handlers compare it with where requests are routed.
  port_ = bind_local_http_server(*server, options_.host, options_.port, "config server");
  run_local_http_server(*server, thread_, "config server");
  server_ = std::move(server);
}

void ConfigServer::stop() { stop_local_http_server(server_, thread_); }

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
  if (deliver_by_authority(req, res, port_, options_.authority_routes)) return;
  int status;
  std::string body;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(RecordedRequest{req.method, origin_form(req.path), req.body, req.headers});
    status = status_;
    body = body_;
  }
  if (req.method == "GET" && origin_form(req.path) == CONFIG_PATH) {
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

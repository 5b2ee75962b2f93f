// The cpp-httplib set-up the local test servers share: plain HTTP or TLS, the socket and
// keep-alive settings, binding, the accept loop on a thread of its own, and stopping it.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace norvane::testing {

// A server, TLS when both files are given, with the settings every local server uses: 64 worker
// threads (so at least that many requests are served at once; see also the backlog raised by
// bind_local_http_server), keep-alive connections held for a
// second and for any number of requests, TCP_NODELAY, and SO_REUSEADDR
// without cpp-httplib's SO_REUSEPORT (a port in use must fail to bind, not be shared). Throws
// std::runtime_error when the TLS files cannot be loaded.
std::unique_ptr<httplib::Server> make_local_http_server(const std::string& tls_cert_file,
                                                        const std::string& tls_key_file);

// Binds host:port, or a free port when `port` is 0, raises the listen backlog of a server made by
// make_local_http_server to SOMAXCONN, and returns the port. Throws
// std::runtime_error "cannot bind {host}:{port} for the {what}" when that fails.
int bind_local_http_server(httplib::Server& server, const std::string& host, int port,
                           std::string_view what);

// Runs the accept loop of a bound server on `thread` and returns once the loop is up: cpp-httplib
// ignores a stop() that comes before it. Throws std::runtime_error "the {what} stopped while
// starting" when the loop ends at once.
void run_local_http_server(httplib::Server& server, std::thread& thread, std::string_view what);

// A request target in origin form: "/path?query". A client talking through a proxy may send the
// absolute form ("https://host:443/path?query"), which an HTTP/1.1 server must accept (Wine's
// WinHTTP does so even inside a CONNECT tunnel); its scheme and authority are dropped here.
std::string origin_form(const std::string& target);

// Stops the server, waits for its thread and releases it; nothing happens when it never started.
void stop_local_http_server(std::unique_ptr<httplib::Server>& server, std::thread& thread);

}  // namespace norvane::testing

// HTTPS under real host names for the end-to-end tests. The program under test keeps the names it
// was built with ("api.norvane.com" and the like) and reaches them through a CONNECT proxy given as
// HTTPS_PROXY; the proxy tunnels each routed name to a local cpp-httplib server whose certificate a
// throw-away test CA issued, and the CA's certificate goes into SSL_CERT_FILE. No DNS, no network
// beyond 127.0.0.1.
#pragma once

#include <httplib.h>
#include <openssl/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authority_routes.h"
#include "tests/support/host/harness.h"
#include "tests/support/test_support.h"

namespace norvane::testing {

// A certificate authority that lives as long as the test. Failures of OpenSSL throw
// std::runtime_error, which GoogleTest reports as a failure of the test.
class TestCa {
 public:
  // A fresh EC P-256 key and a self-signed CA certificate (CA:TRUE, keyCertSign), valid from an
  // hour ago to a day from now.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  struct Issued {
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
  };

  // Issues a server certificate for `dns_names` (subjectAltName dNSName entries, plus IP address
  // 127.0.0.1) with a fresh key, signed by this CA, and writes the certificate and key as PEM files
  // named after the first name ("<name>.crt", "<name>.key") into `dir`.
  Issued issue(const std::vector<std::string>& dns_names, const std::filesystem::path& dir) const;

  // Writes the CA certificate as PEM, for SSL_CERT_FILE or CURLOPT_CAINFO.
  void write_ca_file(const std::filesystem::path& file) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// An HTTP proxy on 127.0.0.1 that only tunnels: "CONNECT host:port" to a routed target is
// connected to 127.0.0.1:<local port> and answered "200 Connection Established", after which bytes
// flow both ways until both sides have closed. Unrouted targets get "502 Bad Gateway"; requests
// other than CONNECT get "501 Not Implemented". Each connection has its own thread, so tunnels may
// stay open (keep-alive) while others come and go.
class ConnectProxy {
 public:
  // Listens on 127.0.0.1 on an ephemeral port. Throws std::runtime_error when it cannot.
  ConnectProxy();
  // Stops accepting, closes every tunnel and joins every thread.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Routes a CONNECT authority such as "api.norvane.com:443" to 127.0.0.1:local_port. The host
  // part matches without regard to case. May be called while the proxy runs.
  void route(const std::string& host_port, int local_port);
  // This proxy's routes for local servers (deliver_by_authority), including routes added later.
  // The function shares the routing table, so it stays usable after the proxy is gone.
  AuthorityRoutes routes() const;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", for HTTPS_PROXY.
  std::string url() const;
  // Every CONNECT authority received, routed or not, as the client wrote it, in order of arrival.
  std::vector<std::string> connect_targets() const;

 private:
  struct Connection;

  void accept_loop();
  void serve(int client_fd);
  void reap_finished_connections();

  int listen_fd_ = -1;
  int port_ = 0;
  // Readable once the proxy stops; every thread polls it next to its sockets.
  int stop_read_fd_ = -1;
  int stop_write_fd_ = -1;

  struct RouteTable {
    std::mutex mutex;
    std::map<std::string, int> ports;  // lowercase authority -> local port
  };
  std::shared_ptr<RouteTable> routes_ = std::make_shared<RouteTable>();

  mutable std::mutex mutex_;
  std::vector<std::string> connect_targets_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread accept_thread_;
};

// The routes the local servers of a world are given (their Options::authority_routes). Only the
// Windows program under Wine needs them: Wine's WinHTTP keeps the tunnels through a proxy by the
// proxy's address instead of the target's, so once it holds a tunnel to one host it sends requests
// for the other hosts behind the same proxy down that tunnel too, in absolute form. The server at
// its end then passes such a request on to the server of the host its URL names, where a tunnel
// of its own (as Windows opens) would have taken it. The Linux program gets no routes: a request
// it sends down a wrong tunnel stays where it arrived, and the tests see that.
AuthorityRoutes routes_for_program_under_test(const ConnectProxy& proxy);

// What every end-to-end world starts the same way to serve HTTPS under real host names: a test CA,
// one certificate it issued for all of the world's names (in a folder of its own), the CA file the
// program trusts, and a CONNECT proxy that routes the names to the world's local servers. A world
// declares it after its servers, so that the proxy and its tunnels go before the servers do.
class HttpsHosts {
 public:
  // Issues the certificate for `names` and starts the proxy, which routes nothing yet.
  explicit HttpsHosts(const std::vector<std::string>& names);

  // The certificate and key files for a local server's options.
  std::string cert_file() const { return issued_.cert_file.string(); }
  std::string key_file() const { return issued_.key_file.string(); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  ConnectProxy& proxy() { return proxy_; }
  const ConnectProxy& proxy() const { return proxy_; }

  // Routes "<host>:443" of every one of `hosts` to 127.0.0.1:`local_port`.
  void route(const std::vector<std::string>& hosts, int local_port);
  // Sets HTTPS_PROXY and SSL_CERT_FILE, which make a child reach the names through the proxy and
  // trust the certificate.
  void set_env(Env& env) const;

 private:
  TempDir certs_;
  TestCa ca_;
  TestCa::Issued issued_;
  std::filesystem::path ca_file_;
  ConnectProxy proxy_;
};

// Serves a cpp-httplib server (plain or SSL) that a test set up itself on 127.0.0.1 on an ephemeral
// port from its own thread, started and awaited the way the local servers are
// (tools/local_server/http_server.h). Construction returns once the server accepts; destruction
// stops it and joins the thread. (Calling httplib's stop() before its listen loop has started is
// silently ignored and leaves the loop running for ever; this class closes that window.)
class ServerThread {
 public:
  // Throws std::runtime_error when the server cannot bind or its listen loop fails to start
  // ("cannot bind 127.0.0.1:0 for the test server", "the test server stopped while starting").
  explicit ServerThread(httplib::Server& server);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace norvane::testing

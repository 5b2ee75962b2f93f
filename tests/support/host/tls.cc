// The test CA (OpenSSL 3 EVP and X509 interfaces) and the tunnelling CONNECT proxy of the
// end-to-end tests.
//
// The proxy gives each client connection a thread. Every socket is non-blocking after the request
// head and every wait is a poll() that also watches a stop pipe, so the destructor can end all
// tunnels at once, including keep-alive tunnels that a client never closes.
#include "tests/support/host/tls.h"

#include "http_server.h"
#include "tests/support/host/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace norvane::testing {
namespace {

// --- OpenSSL helpers ---------------------------------------------------------------------------

[[noreturn]] void throw_openssl(const std::string& what) {
  // Builds the exception text as `what` followed by every queued OpenSSL error, each after ": ",
  // in the order the queue gives them. Reading the queue also empties it, so a later failure does
  // not report stale errors from this one.
  std::string message = what;
  char buffer[256];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    message += ": ";
    message += buffer;
  }
  throw std::runtime_error(message);
}

// Deleters that let std::unique_ptr free OpenSSL objects. BioPtr uses BIO_free_all, so a chain of
// BIOs is freed as a whole.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Each call makes a fresh EC key on the P-256 curve. A null result from the one-shot keygen
// becomes a runtime_error.
KeyPtr generate_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw_openssl("EVP_PKEY_Q_keygen");
  return key;
}

// Builds one extension from its config text in `ctx` and appends it at the end (-1). X509_add_ext
// stores its own copy, so the local extension is freed whether or not adding succeeded; the
// failure check therefore comes after the free.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (extension == nullptr) throw_openssl("X509V3_EXT_conf_nid " + value);
  int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) throw_openssl("X509_add_ext " + value);
}

// A certificate for `key` named `common_name`, signed by `issuer_key`; `issuer` null means
// self-signed. Extensions are given as (nid, value) in the order they are added: the subject key
// identifier must precede the authority key identifier that refers to it.
CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                         EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, std::string>>& extensions) {
  // Every OpenSSL call below is checked, and the first failure throws with the queued OpenSSL
  // errors. `cert` is then freed by its CertPtr.
  CertPtr cert(X509_new());
  if (!cert) throw_openssl("X509_new");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) throw_openssl("X509_set_version");

  // Random positive serials, so that no two certificates of a run look alike to a TLS cache.
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    throw_openssl("RAND_bytes");
  }
  // Clearing the top bit keeps the value non-negative when it is read as int64. OR-ing in 1 then
  // makes it non-zero: random bytes that are all zero still give serial 1.
  serial &= 0x7fffffffffffffffULL;
  if (ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()),
                             static_cast<std::int64_t>(serial | 1)) != 1) {
    throw_openssl("ASN1_INTEGER_set_int64");
  }
  // The certificate is valid from one hour before now to 24 hours after now. A test run started
  // slightly before a clock change still sees it as current.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) == nullptr) {
    throw_openssl("X509_gmtime_adj");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) throw_openssl("X509_set_pubkey");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1) {
    throw_openssl("X509_NAME_add_entry_by_txt");
  }
  // A self-signed certificate names itself as issuer and signer. Its issuer name is then its own
  // subject, which is the CN set just above.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) {
    throw_openssl("X509_set_issuer_name");
  }

  X509V3_CTX ctx;
  // The context knows both issuer and subject, so "hash" can hash this certificate's key. It also
  // lets "keyid:always" copy the signer's subject key identifier, which for a self-signed CA is
  // the one added just before.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) add_extension(cert.get(), &ctx, nid, value);

  // X509_sign returns the signature size, so 0 means failure. The key comes from the caller; for a
  // self-signed certificate it is the certificate's own key.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) throw_openssl("X509_sign");
  return cert;
}

// Mode "w" truncates an existing file, so issuing again into the same folder replaces the earlier
// PEM.
BioPtr open_for_writing(const std::filesystem::path& file) {
  BioPtr bio(BIO_new_file(file.c_str(), "w"));
  if (!bio) throw_openssl("cannot write " + file.string());
  return bio;
}

void write_cert_pem(X509* cert, const std::filesystem::path& file) {
  BioPtr bio = open_for_writing(file);
  if (PEM_write_bio_X509(bio.get(), cert) != 1) throw_openssl("PEM_write_bio_X509");
}

void write_key_pem(EVP_PKEY* key, const std::filesystem::path& file) {
  BioPtr bio = open_for_writing(file);
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw_openssl("PEM_write_bio_PrivateKey");
  }
}

// "*.norvane.com" -> "_.norvane.com": a file name for a certificate named after a host.
std::string file_stem_for(const std::string& dns_name) {
  // Every byte other than an ASCII letter, digit, '.' or '-' becomes '_', for example "a b:443" ->
  // "a_b_443". An empty name gives the stem "server".
  std::string stem = dns_name;
  for (char& c : stem) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  }
  return stem.empty() ? "server" : stem;
}

// --- Socket helpers ----------------------------------------------------------------------------

std::string lowercase(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Outcome of wait_for: Stopped covers both the stop pipe firing and a poll error other than EINTR.
enum class Wait { Ready, Stopped, TimedOut };

// Waits until `fd` has `events` or the proxy stops.
Wait wait_for(int fd, short events, int stop_fd, int timeout_ms) {
  // The stop pipe is checked after the poll returns, so a stop that arrives together with data
  // still reports Stopped. Nothing ever reads the pipe: once the destructor writes its byte, every
  // later wait in every thread also reports Stopped. A negative `timeout_ms` waits without limit.
  for (;;) {
    std::array<pollfd, 2> fds{{{fd, events, 0}, {stop_fd, POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::Stopped;
    if (ready == 0) return Wait::TimedOut;
    if (fds[1].revents != 0) return Wait::Stopped;
    return Wait::Ready;
  }
}

// Sends all of `data`; false when the peer is gone or the proxy stops.
bool send_all(int fd, std::string_view data, int stop_fd) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE, which would end
    // the test process. MSG_DONTWAIT keeps the call from blocking even on a socket still in
    // blocking mode.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer waits for POLLOUT with no time limit. Only the stop pipe or a poll error
    // ends that wait early. A send that returns 0 or any other error ends with false.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd, POLLOUT, stop_fd, -1) != Wait::Ready) return false;
      continue;
    }
    return false;
  }
  return true;
}

int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways between two connected sockets. A side that finishes sending has its end
// passed on as a half-close (shutdown SHUT_WR) so TLS close_notify and FIN ordering survive; the
// tunnel ends when both directions are done, on any error, or when the proxy stops.
void pump(int client_fd, int upstream_fd, int stop_fd) {
  // Each flag tracks one direction. A direction turns false only after its source reports end of
  // stream and the other socket's write side has been shut down.
  bool client_open = true;    // client -> upstream still flowing
  bool upstream_open = true;  // upstream -> client still flowing
  char buffer[65536];
  while (client_open || upstream_open) {
    // poll ignores entries whose fd is negative, so a finished direction is no longer watched. The
    // loop ends once both directions are finished.
    std::array<pollfd, 3> fds{{{client_open ? client_fd : -1, POLLIN, 0},
                               {upstream_open ? upstream_fd : -1, POLLIN, 0},
                               {stop_fd, POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe takes precedence over any data that is ready in the same round.
    if (fds[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      // revents may be POLLHUP or POLLERR instead of POLLIN. The recv below then reports 0 or an
      // error, which this loop handles as the end of that direction.
      if (fds[side].revents == 0) continue;
      int from = side == 0 ? client_fd : upstream_fd;
      int to = side == 0 ? upstream_fd : client_fd;
      ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
      // A spurious wakeup on one side skips only that side; the other side is still served in the
      // same round.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) return;
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        (side == 0 ? client_open : upstream_open) = false;
        continue;
      }
      if (!send_all(to, std::string_view(buffer, static_cast<std::size_t>(n)), stop_fd)) return;
    }
  }
}

// The size check runs before each read. A head can therefore grow to just under 64 KiB + 4 KiB
// before the connection is dropped without any answer.
constexpr std::size_t MAX_HEAD_SIZE = 64 * 1024;
constexpr int HEAD_TIMEOUT_MS = 10000;

}  // namespace

// --- TestCa ------------------------------------------------------------------------------------

TestCa::TestCa() {
  // Under Wine the CA is loaded instead of generated, and `return` skips the generation below.
  // read_pem opens a file in that folder and applies the given PEM reader, either PEM_read_X509 or
  // PEM_read_PrivateKey. It throws when the file is missing or cannot be parsed, and fclose runs
  // on every path out of the lambda.
  if (auto exe = windows_program()) {
    // The Windows program trusts what its Wine prefix's certificate store holds: the CA that
    // scripts/wine-prefix.sh made and added there for this run.
    const auto dir = std::filesystem::path(*exe).parent_path() / "wine-test-ca";
    auto read_pem = [&](const char* name, auto reader) {
      std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen((dir / name).c_str(), "rb"),
                                                 std::fclose);
      if (!file) throw std::runtime_error("no Wine test CA file " + (dir / name).string());
      auto* object = reader(file.get(), nullptr, nullptr, nullptr);
      if (object == nullptr) throw std::runtime_error("unreadable " + (dir / name).string());
      return object;
    };
    cert_ = read_pem("ca.crt", PEM_read_X509);
    key_ = read_pem("ca.key", PEM_read_PrivateKey);
    return;
  }
  // A self-signed CA: null issuer, and its own key signs it. The CA:TRUE constraint and the
  // keyCertSign usage let a verifier accept the certificates it issues.
  KeyPtr key = generate_key();
  CertPtr cert = make_certificate(key.get(), "Norvane Test CA", nullptr, key.get(),
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"},
                                   {NID_authority_key_identifier, "keyid:always"}});
  // Ownership moves to the raw members; the destructor frees them.
  key_ = key.release();
  cert_ = cert.release();
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

TestCa::Issued TestCa::issue(const std::vector<std::string>& dns_names,
                             const std::filesystem::path& dir) const {
  if (dns_names.empty()) throw std::invalid_argument("TestCa::issue needs at least one name");
  std::string alt_names;
  for (const auto& name : dns_names) alt_names += "DNS:" + name + ",";
  alt_names += "IP:127.0.0.1";

  KeyPtr key = generate_key();
  CertPtr cert = make_certificate(key.get(), dns_names.front(), cert_, key_,
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_alt_name, alt_names},
                                   {NID_subject_key_identifier, "hash"},
                                   {NID_authority_key_identifier, "keyid:always"}});
  std::string stem = file_stem_for(dns_names.front());
  Issued issued{dir / (stem + ".crt"), dir / (stem + ".key")};
  write_cert_pem(cert.get(), issued.cert_file);
  write_key_pem(key.get(), issued.key_file);
  return issued;
}

void TestCa::write_ca_file(const std::filesystem::path& file) const { write_cert_pem(cert_, file); }

// --- HttpsHosts --------------------------------------------------------------------------------

HttpsHosts::HttpsHosts(const std::vector<std::string>& names)
    : issued_(ca_.issue(names, certs_.path())), ca_file_(certs_.path() / "ca.pem") {
  // Written in the constructor body, after `issued_` has been created.
  ca_.write_ca_file(ca_file_);
}

// Each host is routed with port 443, since that is the CONNECT target a client sends for https
// URLs. Lookup is case-insensitive because route() lowercases the key.
void HttpsHosts::route(const std::vector<std::string>& hosts, int local_port) {
  for (const auto& host : hosts) proxy_.route(host + ":443", local_port);
}

// Points the child at this proxy and at the CA file that signed the issued certificates.
void HttpsHosts::set_env(Env& env) const {
  env.set("HTTPS_PROXY", proxy_.url()).set("SSL_CERT_FILE", ca_file_.string());
}

// --- ConnectProxy ------------------------------------------------------------------------------

struct ConnectProxy::Connection {
  // Each connection has a thread. `done` is set as the thread's last step, so the accept loop can
  // join finished threads without blocking.
  std::thread thread;
  std::atomic<bool> done{false};
};

// If the constructor throws, the destructor never runs. `fail` therefore closes whatever was
// already open before throwing, and the accept thread is started only after every step that can
// fail.
ConnectProxy::ConnectProxy() {
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  stop_read_fd_ = stop_pipe[0];
  stop_write_fd_ = stop_pipe[1];

  auto fail = [this](const char* what) {
    std::string message = std::string(what) + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(stop_read_fd_);
    ::close(stop_write_fd_);
    throw std::runtime_error(message);
  };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port; getsockname below reads which one it chose.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind 127.0.0.1:0");
  }
  if (::listen(listen_fd_, SOMAXCONN) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  // The one byte makes the stop pipe readable for good. The accept loop and every serve or pump
  // wait then return, so the joins below end. Connection threads are joined only after the accept
  // thread is joined, so no new connection can be added while the list is walked.
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_write_fd_, &byte, 1);
  accept_thread_.join();
  // The accept thread is gone, so the list is ours alone now.
  for (auto& connection : connections_) connection->thread.join();
  ::close(listen_fd_);
  ::close(stop_read_fd_);
  ::close(stop_write_fd_);
}

void ConnectProxy::route(const std::string& host_port, int local_port) {
  // Routes are kept in a locked table, because connection threads read the table while a test may
  // still be adding routes.
  std::lock_guard lock(routes_->mutex);
  routes_->ports[lowercase(host_port)] = local_port;
}

AuthorityRoutes ConnectProxy::routes() const {
  // The returned function keeps its own copy of `routes_` and locks the table on each call. A
  // target with no route gives nullopt; the lookup key is lowercased to match route().
  return [table = routes_](const std::string& authority) -> std::optional<int> {
    std::lock_guard lock(table->mutex);
    const auto found = table->ports.find(lowercase(authority));
    if (found == table->ports.end()) return std::nullopt;
    return found->second;
  };
}

AuthorityRoutes routes_for_program_under_test(const ConnectProxy& proxy) {
  // The function is null unless the program under test is the Windows program.
  if (!windows_program()) return nullptr;
  return proxy.routes();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::connect_targets() const {
  // Returns a copy taken under the lock, because serve() appends targets on connection threads.
  std::lock_guard lock(mutex_);
  return connect_targets_;
}

// Runs until the stop pipe fires. A failed accept is skipped without ending the loop. Finished
// threads are reaped before each new connection is added, so the list holds only live connections
// and those not yet joined.
void ConnectProxy::accept_loop() {
  for (;;) {
    if (wait_for(listen_fd_, POLLIN, stop_read_fd_, -1) != Wait::Ready) return;
    int client_fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_fd < 0) continue;
    reap_finished_connections();
    auto connection = std::make_unique<Connection>();
    // The thread keeps a raw pointer to its Connection. This stays valid because the Connection
    // lives on the heap: moving its unique_ptr into the vector does not move the object.
    Connection* raw = connection.get();
    connection->thread = std::thread([this, raw, client_fd] {
      serve(client_fd);
      ::close(client_fd);
      raw->done = true;
    });
    connections_.push_back(std::move(connection));
  }
}

// Joins only threads that have set `done`. Those have finished serve(), so each join returns at
// once.
void ConnectProxy::reap_finished_connections() {
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& connection) {
    if (!connection->done) return false;
    connection->thread.join();
    return true;
  });
}

void ConnectProxy::serve(int client_fd) {
  ::fcntl(client_fd, F_SETFL, ::fcntl(client_fd, F_GETFL) | O_NONBLOCK);

  // The request head. Bytes after it (a client that does not wait for our answer) belong to the
  // tunnel.
  std::string head;
  // The deadline covers the whole head, not each read: a client that sends one byte at a time
  // still has 10 s in total.
  std::size_t head_end = std::string::npos;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(HEAD_TIMEOUT_MS);
  while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > MAX_HEAD_SIZE) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (wait_for(client_fd, POLLIN, stop_read_fd_, static_cast<int>(left.count())) != Wait::Ready) {
      return;
    }
    char buffer[4096];
    ssize_t n = ::recv(client_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // Anything the client sent after the blank line is kept in `rest`. It is forwarded upstream once
  // the tunnel is open.
  std::string rest = head.substr(head_end + 4);
  std::string_view request_line = std::string_view(head).substr(0, head.find("\r\n"));

  // "METHOD SP target SP version"
  auto first_space = request_line.find(' ');
  // For "CONNECT a.test:443 HTTP/1.1" the method is "CONNECT" and the target is "a.test:443". A
  // request line without a second space gets a 400.
  auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    send_all(client_fd,
             "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
             stop_read_fd_);
    return;
  }
  std::string method(request_line.substr(0, first_space));
  std::string target(request_line.substr(first_space + 1, second_space - first_space - 1));
  if (method != "CONNECT") {
    send_all(client_fd,
             "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
             stop_read_fd_);
    return;
  }

  {
    std::lock_guard lock(mutex_);
    // Every CONNECT target is recorded before the route lookup, including targets that get 502.
    connect_targets_.push_back(target);
  }
  // A missing route becomes -1. Both that and a failed connect give 502, and the client socket is
  // closed on return.
  const int local_port = routes()(target).value_or(-1);
  int upstream_fd = local_port > 0 ? connect_local(local_port) : -1;
  if (upstream_fd < 0) {
    send_all(client_fd,
             "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
             stop_read_fd_);
    return;
  }
  ::fcntl(upstream_fd, F_SETFL, ::fcntl(upstream_fd, F_GETFL) | O_NONBLOCK);
  // The tunnel starts only after the 200 line and `rest` have both gone out. If either send fails,
  // the upstream socket is closed without pumping.
  if (send_all(client_fd, "HTTP/1.1 200 Connection Established\r\n\r\n", stop_read_fd_) &&
      send_all(upstream_fd, rest, stop_read_fd_)) {
    pump(client_fd, upstream_fd, stop_read_fd_);
  }
  ::close(upstream_fd);
}

// --- ServerThread ------------------------------------------------------------------------------

ServerThread::ServerThread(httplib::Server& server) : server_(server) {
  // The local servers' own start-up (tools/local_server/http_server.h), for a server a test set up.
  port_ = bind_local_http_server(server_, "127.0.0.1", 0, "test server");
  run_local_http_server(server_, thread_, "test server");
}

// stop() comes before join(), so the server leaves its loop on `thread_` and the join can return.
ServerThread::~ServerThread() {
  server_.stop();
  thread_.join();
}

}  // namespace norvane::testing

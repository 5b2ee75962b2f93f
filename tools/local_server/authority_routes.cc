// Passing a request on to the local server its absolute-form target names. The request is written
// by hand rather than with cpp-httplib's client, which adds headers of its own (Accept,
// User-Agent, Connection, Accept-Encoding) to a request that lacks them: the receiving server has
// to see the request as the client sent it. The reply is read by hand too, so that its status,
// headers and body come back unchanged and a reply that breaks off breaks off for the client.
#include "authority_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "http_server.h"

namespace norvane::testing {
namespace {

// How long the forwarding waits for the other server at each step before giving up.
constexpr int IO_TIMEOUT_SECONDS = 30;
constexpr std::size_t MAX_HEAD_SIZE = 1 << 20;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Whether a Transfer-Encoding value ends in "chunked", the coding that frames the body.
bool is_chunked(std::string_view transfer_encoding) {
  while (!transfer_encoding.empty() &&
         (transfer_encoding.back() == ' ' || transfer_encoding.back() == '\t')) {
    transfer_encoding.remove_suffix(1);
  }
  constexpr std::string_view CHUNKED = "chunked";
  return transfer_encoding.size() >= CHUNKED.size() &&
         iequals(transfer_encoding.substr(transfer_encoding.size() - CHUNKED.size()), CHUNKED);
}

// cpp-httplib's server adds these to every request it reads; the client never sent them.
bool is_server_pseudo_header(std::string_view name) {
  for (std::string_view pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == pseudo) return true;
  }
  return false;
}

// Reply headers about the connection and the framing, which the answering server writes itself.
bool is_hop_header(std::string_view name) {
  for (std::string_view hop : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"}) {
    if (iequals(name, hop)) return true;
  }
  return false;
}

// A connection to a local server on 127.0.0.1, plain or TLS.
class Upstream {
 public:
  Upstream() = default;
  ~Upstream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  bool open(int port, bool tls, const std::string& server_name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval timeout{IO_TIMEOUT_SECONDS, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    if (!tls) return true;

    // OpenSSL writes to the socket without MSG_NOSIGNAL: a server that hangs up mid-request must
    // not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    // The name the client would have sent; an IP address is no server name.
    in6_addr ignored;
    if (::inet_pton(AF_INET, server_name.c_str(), &ignored) != 1 &&
        ::inet_pton(AF_INET6, server_name.c_str(), &ignored) != 1) {
      SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    }
    return SSL_connect(ssl_) == 1;
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t sent = 0;
      if (ssl_ != nullptr) {
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        sent = n;
      } else {
        sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The number of bytes read; 0 at the end of the stream, on a timeout or on any failure.
  std::size_t receive(char* buffer, std::size_t size) {
    for (;;) {
      if (ssl_ != nullptr) {
        const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The request as its client wrote it, but with its target in origin form.
std::string serialize_request(const httplib::Request& req) {
  std::string out = req.method + " " + origin_form(req.target) + " HTTP/1.1\r\n";
  bool chunked = false;
  for (const auto& [name, value] : req.headers) {
    if (is_server_pseudo_header(name)) continue;
    if (iequals(name, "Transfer-Encoding") && is_chunked(value)) chunked = true;
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  if (!chunked) return out + req.body;
  // cpp-httplib has joined the chunks; one chunk carries the same body.
  if (!req.body.empty()) {
    char size[20];
    const auto end = std::to_chars(size, size + sizeof size, req.body.size(), 16).ptr;
    out.append(size, end).append("\r\n").append(req.body).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

enum class BodyEnd { Whole, BreaksOffAtLength, BreaksOffInChunks };

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  BodyEnd end = BodyEnd::Whole;
  std::size_t announced_length = 0;  // for BreaksOffAtLength
};

// Reads one reply off an upstream connection.
class ReplyReader {
 public:
  explicit ReplyReader(Upstream& upstream) : upstream_(upstream) {}

  // nullopt when no complete head arrives.
  std::optional<Reply> read(const std::string& request_method) {
    Reply reply;
    // Interim replies (100 Continue) come before the one that answers.
    do {
      reply = Reply{};
      if (!read_head(reply)) return std::nullopt;
    } while (reply.status >= 100 && reply.status < 200);

    if (request_method == "HEAD" || reply.status == 204 || reply.status == 304) return reply;
    std::optional<std::size_t> length;
    bool chunked = false;
    for (const auto& [name, value] : reply.headers) {
      if (iequals(name, "Transfer-Encoding")) chunked = chunked || is_chunked(value);
      if (iequals(name, "Content-Length")) {
        std::size_t parsed = 0;
        const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (result.ec == std::errc{} && result.ptr == value.data() + value.size()) length = parsed;
      }
    }
    if (chunked) {
      read_chunked_body(reply);
    } else if (length) {
      if (!take(*length, reply.body)) {
        reply.end = BodyEnd::BreaksOffAtLength;
        reply.announced_length = *length;
      }
    } else {
      while (fill()) {
      }
      reply.body = std::move(buffer_);
    }
    return reply;
  }

 private:
  bool fill() {
    char chunk[16384];
    const std::size_t n = upstream_.receive(chunk, sizeof chunk);
    buffer_.append(chunk, n);
    return n > 0;
  }

  bool read_head(Reply& reply) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > MAX_HEAD_SIZE || !fill()) return false;
    }
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string_view status_line(head.data(), line_end);
    const auto space = status_line.find(' ');
    if (!status_line.starts_with("HTTP/") || space == std::string_view::npos) return false;
    const auto code = status_line.substr(space + 1, 3);
    if (std::from_chars(code.data(), code.data() + code.size(), reply.status).ec != std::errc{}) {
      return false;
    }
    for (std::size_t at = line_end + 2; at < head.size(); at = line_end + 2) {
      line_end = head.find("\r\n", at);
      const std::string_view line(head.data() + at, line_end - at);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return true;
  }

  // Moves `size` bytes to `out`; false (with what there was moved) when the stream ends first.
  bool take(std::size_t size, std::string& out) {
    while (buffer_.size() < size && fill()) {
    }
    const std::size_t taken = std::min(size, buffer_.size());
    out.append(buffer_, 0, taken);
    buffer_.erase(0, taken);
    return taken == size;
  }

  std::optional<std::string> line() {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (buffer_.size() > MAX_HEAD_SIZE || !fill()) return std::nullopt;
    }
    std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return text;
  }

  void read_chunked_body(Reply& reply) {
    for (;;) {
      const auto size_line = line();
      std::size_t size = 0;
      if (!size_line ||
          std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16).ec !=
              std::errc{}) {
        reply.end = BodyEnd::BreaksOffInChunks;
        return;
      }
      if (size == 0) break;
      if (!take(size, reply.body) || line() != "") {
        reply.end = BodyEnd::BreaksOffInChunks;
        return;
      }
    }
    // Trailer fields up to the empty line; they are not passed on.
    for (auto trailer = line(); trailer && !trailer->empty(); trailer = line()) {
    }
  }

  Upstream& upstream_;
  std::string buffer_;
};

// Fills `res` so that cpp-httplib writes the reply as the other server did.
void pass_back(Reply reply, httplib::Response& res) {
  res.status = reply.status;
  std::string content_type;
  bool has_content_type = false;
  for (auto& [name, value] : reply.headers) {
    if (iequals(name, "Content-Type")) {
      content_type = value;
      has_content_type = true;
    } else if (!is_hop_header(name)) {
      res.headers.emplace(std::move(name), std::move(value));
    }
  }
  if (reply.end == BodyEnd::Whole) {
    if (has_content_type) res.set_header("Content-Type", content_type);
    res.body = std::move(reply.body);
    return;
  }
  // A provider that fails after the part that came makes cpp-httplib end the connection short.
  auto part = [body = std::move(reply.body)](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= body.size()) return false;
    return sink.write(body.data() + offset, body.size() - offset);
  };
  if (reply.end == BodyEnd::BreaksOffInChunks) {
    res.set_chunked_content_provider(content_type, part);
    return;
  }
  res.set_content_provider(reply.announced_length, content_type,
                           [part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             return part(offset, sink);
                           });
}

// Whether the socket's address (`local`) or its peer's is `address`:`port`.
bool socket_end_is(int fd, bool local, const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* raw = reinterpret_cast<sockaddr*>(&storage);
  if ((local ? ::getsockname(fd, raw, &length) : ::getpeername(fd, raw, &length)) != 0) {
    return false;
  }
  char text[INET6_ADDRSTRLEN] = {};
  int found_port = 0;
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found_port = ntohs(in->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    found_port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  return found_port == port && address == text;
}

// The socket of the client's connection: the TLS session knows it; for plain HTTP it is the
// socket of this process whose two ends are the request's addresses.
int client_socket(const httplib::Request& req) {
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    if (socket_end_is(fd, true, req.local_addr, req.local_port) &&
        socket_end_is(fd, false, req.remote_addr, req.remote_port)) {
      return fd;
    }
  }
  return -1;
}

// Ends the client's connection without an answer, as a tunnel that cannot be opened or whose far
// end hangs up leaves it: cpp-httplib's attempt to write the reply then fails, and it closes the
// connection.
void close_unanswered(const httplib::Request& req, httplib::Response& res) {
  const int fd = client_socket(req);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // Not seen so far; a forwarding proxy's answer is the next best thing.
  res.status = 502;
  res.set_content("no server for this authority", "text/plain");
}

}  // namespace

std::optional<std::string> absolute_target_authority(std::string_view target) {
  std::string_view default_port;
  if (istarts_with(target, "https://")) {
    target.remove_prefix(8);
    default_port = "443";
  } else if (istarts_with(target, "http://")) {
    target.remove_prefix(7);
    default_port = "80";
  } else {
    return std::nullopt;
  }
  std::string_view authority = target.substr(0, target.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A port follows the last colon, unless that colon is inside an IPv6 literal.
  const auto colon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string result(authority);
  if (!has_port) result.append(":").append(default_port);
  return result;
}

bool deliver_by_authority(const httplib::Request& req, httplib::Response& res, int own_port,
                          const AuthorityRoutes& routes) {
  if (!routes) return false;
  const auto authority = absolute_target_authority(req.target);
  if (!authority) return false;
  const auto port = routes(*authority);
  if (port == own_port) return false;
  if (!port) {
    close_unanswered(req, res);
    return true;
  }

  const bool tls = istarts_with(req.target, "https://");
  std::string host = authority->substr(0, authority->rfind(':'));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  Upstream upstream;
  std::optional<Reply> reply;
  if (upstream.open(*port, tls, host) && upstream.send_all(serialize_request(req))) {
    reply = ReplyReader(upstream).read(req.method);
  }
  if (!reply) {
    close_unanswered(req, res);
    return true;
  }
  pass_back(std::move(*reply), res);
  return true;
}

}  // namespace norvane::testing

// The loopback callback listener: a deliberately small HTTP/1.1 server on the platform layer's
// sockets. It takes one connection at a time, reads one request from it within limits of size and
// time, answers with "Connection: close" and closes. That is all a browser's redirect needs, and
// it keeps a general HTTP server library, and everything that library links, out of the program.
#include "oauth2/callback_listener.h"

#include <algorithm>

#include "base/ascii.h"
#include "logging/log.h"
#include "oauth2/log_target.h"
#include "platform/tcp.h"
#include "support/encoding.h"

namespace norvane::oauth2 {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDoneText = "You can now close this window.";
constexpr const char* kUnexpectedText = "Unexpected request";

// What one request may bring. A redirect is a few hundred bytes of head and no body; a form post
// of the authorization response carries a small body.
constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

// How long a connection may take to deliver its whole request. Browsers send at once; the limit
// is for connections opened speculatively, or by something that never speaks, which would
// otherwise hold up every connection queued behind them.
constexpr std::chrono::seconds REQUEST_TIME_LIMIT{3};

// No single wait of the listener's thread lasts longer, so that a stop is noticed soon.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{100};

// How long the accept loop waits per call; interrupt() cuts it short.
constexpr std::chrono::seconds ACCEPT_WAIT{10};

constexpr std::chrono::seconds SEND_TIMEOUT{2};

// After a request is refused part-way, the rest of what the client sends is read and dropped for
// a while before closing: closing with unread bytes makes the system reset the connection, and
// the reset can destroy the reply before the client has read it.
constexpr std::chrono::seconds DRAIN_TIME_LIMIT{1};
constexpr std::size_t MAX_DRAIN_BYTES = 256 * 1024;

// Reads what a connection sends until a deadline, the listener's stop or the client's end.
class Receiver {
 public:
  Receiver(platform::TcpConnection& connection, const std::atomic<bool>& stopping,
           Clock::time_point deadline)
      : connection_(connection), stopping_(stopping), deadline_(deadline) {}

  // Appends the next bytes that arrive, at most `max` (> 0), to `out`. False when no more will
  // come: the client closed or failed, the deadline passed, or the listener is stopping.
  bool receive_some(std::string& out, std::size_t max) {
    char buffer[4096];
    while (!stopping_.load()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      auto got =
          connection_.receive(buffer, std::min(sizeof buffer, max),
                              std::min<std::chrono::milliseconds>(left, STOP_CHECK_INTERVAL));
      if (!got) {
        NV_DEBUG("Callback connection failed: {}", got.error().message());
        return false;
      }
      if (!*got) continue;
      if (**got == 0) return false;
      out.append(buffer, **got);
      return true;
    }
    return false;
  }

 private:
  platform::TcpConnection& connection_;
  const std::atomic<bool>& stopping_;
  Clock::time_point deadline_;
};

enum class Outcome {
  Complete,
  Abandoned,  // closed, silent or cut short by a stop before the request was whole: no reply
  Malformed,
  HeadTooLarge,
  BodyTooLarge,
  UnsupportedTransferEncoding,
};

struct Request {
  Outcome outcome = Outcome::Abandoned;
  std::string method;
  std::string target;
};

// Where the head ends (just past its empty line), once all of it is there. Lines may end in CRLF
// or a bare LF, and empty lines before the request line are skipped, as HTTP/1.1 allows.
std::optional<std::size_t> find_head_end(std::string_view data) {
  auto start = data.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return std::nullopt;
  for (auto pos = data.find('\n', start); pos != std::string_view::npos;
       pos = data.find('\n', pos + 1)) {
    if (data.substr(pos + 1, 1) == "\n") return pos + 2;
    if (data.substr(pos + 1, 2) == "\r\n") return pos + 3;
  }
  return std::nullopt;
}

bool is_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool is_visible_ascii(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

// Parses the head (request line and header fields) into `request`; returns the body's length
// from Content-Length, or the outcome that refuses the request.
std::expected<std::size_t, Outcome> parse_head(std::string_view head, Request& request) {
  std::vector<std::string_view> lines;
  head.remove_prefix(head.find_first_not_of("\r\n"));
  while (!head.empty()) {
    auto end = head.find('\n');
    auto line = head.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
  }
  if (lines.empty()) return std::unexpected(Outcome::Malformed);

  // method SP request-target SP HTTP-version
  std::string_view request_line = lines[0];
  auto first_space = request_line.find(' ');
  auto last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) {
    return std::unexpected(Outcome::Malformed);
  }
  std::string_view method = request_line.substr(0, first_space);
  std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
  std::string_view version = request_line.substr(last_space + 1);
  if (!is_token(method) || !is_visible_ascii(target) ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::unexpected(Outcome::Malformed);
  }
  request.method = method;
  request.target = target;

  std::optional<std::size_t> content_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    // No folded continuation lines, and no space between a field's name and its colon.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return std::unexpected(Outcome::Malformed);
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = ascii::trim(line.substr(colon + 1), " \t");
    if (ascii::equals_ignoring_case(name, "Transfer-Encoding")) {
      return std::unexpected(Outcome::UnsupportedTransferEncoding);
    }
    if (!ascii::equals_ignoring_case(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(Outcome::Malformed);
    }
    std::size_t length = std::stoull(std::string(value));
    if (content_length && *content_length != length) return std::unexpected(Outcome::Malformed);
    content_length = length;
  }
  return content_length.value_or(0);
}

// Reads one request: its head, then its body, which is dropped.
Request read_request(Receiver& in) {
  Request request;
  std::string data;
  std::optional<std::size_t> head_end;
  while (!(head_end = find_head_end(data))) {
    if (data.size() >= MAX_HEAD_BYTES) {
      request.outcome = Outcome::HeadTooLarge;
      return request;
    }
    if (!in.receive_some(data, MAX_HEAD_BYTES - data.size())) return request;
  }
  auto body_length = parse_head(std::string_view(data).substr(0, *head_end), request);
  if (!body_length) {
    request.outcome = body_length.error();
    return request;
  }
  if (*body_length > MAX_BODY_BYTES) {
    request.outcome = Outcome::BodyTooLarge;
    return request;
  }
  std::size_t body_received = data.size() - *head_end;
  while (body_received < *body_length) {
    data.clear();
    if (!in.receive_some(data, *body_length - body_received)) return request;
    body_received += data.size();
  }
  request.outcome = Outcome::Complete;
  return request;
}

struct Reply {
  int status;
  const char* reason;
  const char* body;
};

constexpr Reply kDone{200, "OK", kDoneText};
constexpr Reply kUnexpected{400, "Bad Request", kUnexpectedText};
constexpr Reply kMethodNotAllowed{405, "Method Not Allowed", "Method not allowed"};

// The replies that refuse a request which could not be read through.
struct Refusal {
  Outcome outcome;
  Reply reply;
  const char* why;  // for the log
};
constexpr Refusal kRefusals[] = {
    {Outcome::Malformed, {400, "Bad Request", "Bad request"}, "malformed request"},
    {Outcome::HeadTooLarge,
     {431, "Request Header Fields Too Large", "Request header fields too large"},
     "request head over the size limit"},
    {Outcome::BodyTooLarge,
     {413, "Content Too Large", "Content too large"},
     "request body over the size limit"},
    {Outcome::UnsupportedTransferEncoding,
     {501, "Not Implemented", "Transfer-Encoding not supported"},
     "request with a Transfer-Encoding"},
};

void send_reply(platform::TcpConnection& connection, const Reply& reply) {
  std::string_view body = reply.body;
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: {}\r\n{}"
      "Connection: close\r\n\r\n{}",
      reply.status, reply.reason, body.size(),
      reply.status == kMethodNotAllowed.status ? "Allow: GET, POST\r\n" : "", body);
  if (auto sent = connection.send_all(text, SEND_TIMEOUT); !sent) {
    NV_DEBUG("Cannot answer on the OAuth2 callback listener: {}", sent.error().message());
  }
}

// Reads and drops what the client still sends, within limits, after a half close.
void drain(platform::TcpConnection& connection, const std::atomic<bool>& stopping) {
  connection.shutdown_send();
  Receiver in(connection, stopping, Clock::now() + DRAIN_TIME_LIMIT);
  std::string scratch;
  std::size_t dropped = 0;
  while (dropped < MAX_DRAIN_BYTES && in.receive_some(scratch, MAX_DRAIN_BYTES - dropped)) {
    dropped += scratch.size();
    scratch.clear();
  }
}

}  // namespace

Result<std::unique_ptr<CallbackListener>> CallbackListener::start(std::string expected_state,
                                                                  int port) {
  auto socket = platform::TcpListener::bind_loopback(port);
  if (!socket) {
    // The system's own words ("Address already in use", "Permission denied") tell the user
    // whether another instance holds the port or something else is wrong.
    return fail(std::move(socket.error())
                    .context("Failed to start OAuth2 server; is another instance of "
                             "norvane_mcp_cli waiting for a response? Close that instance and "
                             "try again."));
  }
  std::unique_ptr<CallbackListener> listener(new CallbackListener());
  listener->expected_state_ = std::move(expected_state);
  listener->socket_ = std::make_unique<platform::TcpListener>(std::move(*socket));
  listener->started_ = Clock::now();
  // Connections that arrive before the thread runs wait in the socket's backlog, and a stop
  // requested before then is kept by the socket, so nothing needs to wait for the thread here.
  CallbackListener* self = listener.get();
  listener->thread_ = std::thread([self] {
    logging::register_thread("oauth-callback");
    self->serve();
    NV_DEBUG("Token server shutdown");
  });
  return listener;
}

CallbackListener::~CallbackListener() {
  if (thread_.joinable()) {
    stopping_.store(true);
    socket_->interrupt();
    thread_.join();
  }
}

void CallbackListener::serve() {
  while (!stopping_.load()) {
    auto connection = socket_->accept(ACCEPT_WAIT);
    if (!connection) {
      NV_ERROR("Failed to receive request: {}", connection.error().message());
      {
        std::lock_guard lock(mutex_);
        failure_ = std::move(connection.error());
      }
      arrived_.notify_all();
      return;
    }
    if (*connection) serve_connection(**connection);
  }
}

void CallbackListener::serve_connection(platform::TcpConnection& connection) {
  Receiver in(connection, stopping_, Clock::now() + REQUEST_TIME_LIMIT);
  Request request = read_request(in);
  if (request.outcome == Outcome::Abandoned) {
    if (!stopping_.load()) NV_DEBUG("Closing a callback connection that sent no whole request");
    return;
  }
  for (const auto& refusal : kRefusals) {
    if (refusal.outcome != request.outcome) continue;
    NV_WARN("Refusing a {} on the OAuth2 callback listener", refusal.why);
    send_reply(connection, refusal.reply);
    drain(connection, stopping_);
    return;
  }

  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (request.method != "GET" && request.method != "POST") {
    NV_WARN("Ignoring a {} request to the OAuth2 callback listener: {}", request.method, path);
    send_reply(connection, kMethodNotAllowed);
    return;
  }
  if (path != "/callback" || query_parameter(target, "state") != expected_state_) {
    NV_WARN("Ignoring unexpected request to the OAuth2 callback listener: {}", path);
    send_reply(connection, kUnexpected);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!target_) target_ = std::move(request.target);
  }
  arrived_.notify_all();
  send_reply(connection, kDone);
}

Result<std::string> CallbackListener::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_until(lock, started_ + timeout,
                           [&] { return target_.has_value() || failure_.has_value(); })) {
    return fail("Timeout waiting for OAuth2 response");
  }
  if (target_) return *target_;
  return fail(*failure_);
}

}  // namespace norvane::oauth2

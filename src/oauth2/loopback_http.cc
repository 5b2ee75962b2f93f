// One HTTP/1.1 request read, one plain-text reply written, on the platform layer's sockets.
#include "oauth2/loopback_http.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "logging/log.h"
#include "oauth2/log_target.h"
#include "platform/tcp.h"

namespace norvane::oauth2 {
namespace {

using Clock = std::chrono::steady_clock;

// No single wait of the listener's thread lasts longer, so that a stop is noticed soon.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{100};

constexpr std::chrono::seconds SEND_TIMEOUT{2};

// How long, and how much, drain() reads before it gives up and closes.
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
  constexpr std::string_view TOKEN_SYMBOLS = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           TOKEN_SYMBOLS.find(c) != std::string_view::npos;
  });
}

bool is_visible_ascii(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

// Parses the head (request line and header fields) into `request`; returns the body's length
// from Content-Length, or the outcome that refuses the request.
std::expected<std::size_t, RequestOutcome> parse_head(std::string_view head,
                                                      IncomingRequest& request) {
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
  if (lines.empty()) return std::unexpected(RequestOutcome::Malformed);

  // method SP request-target SP HTTP-version
  std::string_view request_line = lines[0];
  auto first_space = request_line.find(' ');
  auto last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) {
    return std::unexpected(RequestOutcome::Malformed);
  }
  std::string_view method = request_line.substr(0, first_space);
  std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
  std::string_view version = request_line.substr(last_space + 1);
  if (!is_token(method) || !is_visible_ascii(target) ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::unexpected(RequestOutcome::Malformed);
  }
  request.method = method;
  request.target = target;

  std::optional<std::size_t> content_length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    // No folded continuation lines, and no space between a field's name and its colon.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return std::unexpected(RequestOutcome::Malformed);
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = ascii::trim(line.substr(colon + 1), " \t");
    if (ascii::equals_ignoring_case(name, "Transfer-Encoding")) {
      return std::unexpected(RequestOutcome::UnsupportedTransferEncoding);
    }
    if (!ascii::equals_ignoring_case(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(RequestOutcome::Malformed);
    }
    std::size_t length = std::stoull(std::string(value));
    if (content_length && *content_length != length)
      return std::unexpected(RequestOutcome::Malformed);
    content_length = length;
  }
  return content_length.value_or(0);
}

}  // namespace

IncomingRequest read_request(platform::TcpConnection& connection, const std::atomic<bool>& stopping,
                             Clock::time_point deadline) {
  Receiver in(connection, stopping, deadline);
  IncomingRequest request;
  std::string data;
  std::optional<std::size_t> head_end;
  while (!(head_end = find_head_end(data))) {
    if (data.size() >= MAX_HEAD_BYTES) {
      request.outcome = RequestOutcome::HeadTooLarge;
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
    request.outcome = RequestOutcome::BodyTooLarge;
    return request;
  }
  std::size_t body_received = data.size() - *head_end;
  while (body_received < *body_length) {
    data.clear();
    if (!in.receive_some(data, *body_length - body_received)) return request;
    body_received += data.size();
  }
  request.outcome = RequestOutcome::Complete;
  return request;
}

void send_reply(platform::TcpConnection& connection, const PlainReply& reply) {
  std::string_view body = reply.body;
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: {}\r\n{}"
      "Connection: close\r\n\r\n{}",
      reply.status, reply.reason, body.size(),
      reply.allow ? fmt::format("Allow: {}\r\n", reply.allow) : "", body);
  if (auto sent = connection.send_all(text, SEND_TIMEOUT); !sent) {
    NV_DEBUG("Cannot answer on the OAuth2 callback listener: {}", sent.error().message());
  }
}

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

}  // namespace norvane::oauth2

// The server side of HTTP/1.1 as far as the loopback callback listener needs it: one request read
// from a connection within limits of size and time, a plain-text reply with "Connection: close",
// and the rest of a refused request drained before the close. That is all a browser's redirect
// needs, and it keeps a general HTTP server library, and everything that library links, out of
// the program. What the listener does with a request is callback_listener.cc's business.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace norvane::platform {
class TcpConnection;
}  // namespace norvane::platform

namespace norvane::oauth2 {

// What one request may bring. A redirect is a few hundred bytes of head and no body; a form post
// of the authorization response carries a small body.
inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;

enum class RequestOutcome {
  Complete,
  Abandoned,  // closed, silent or cut short by a stop before the request was whole: no reply
  Malformed,
  HeadTooLarge,
  BodyTooLarge,
  UnsupportedTransferEncoding,
};

struct IncomingRequest {
  RequestOutcome outcome = RequestOutcome::Abandoned;
  std::string method;
  std::string target;  // path and query as sent
};

// Reads one request: its head, then its body, which is dropped. Gives up (Abandoned) at
// `deadline`, when the client closes, or soon after `stopping` turns true. Lines may end in CRLF
// or a bare LF; folded header lines, a space before a field's colon and conflicting
// Content-Length values are Malformed; any Transfer-Encoding is refused.
IncomingRequest read_request(platform::TcpConnection& connection, const std::atomic<bool>& stopping,
                             std::chrono::steady_clock::time_point deadline);

struct PlainReply {
  int status;
  const char* reason;
  const char* body;             // sent as text/plain; charset=UTF-8
  const char* allow = nullptr;  // the Allow field of a 405, when set
};

// Sends the reply; a connection that cannot take it is only logged.
void send_reply(platform::TcpConnection& connection, const PlainReply& reply);

// Half-closes the connection, then reads and drops what the client still sends, within limits.
// For after a request refused part-way: closing with unread bytes makes the system reset the
// connection, and the reset can destroy the reply before the client has read it.
void drain(platform::TcpConnection& connection, const std::atomic<bool>& stopping);

}  // namespace norvane::oauth2

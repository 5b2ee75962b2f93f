// A small HTTP client over the system's HTTP library: libcurl on Linux, WinHTTP on Windows. One
// HttpClient keeps its connections open between requests, which is what keeps the proxy's
// connection to the endpoint alive between messages. Several threads may send through one client
// at once: each request then has a connection of its own (HTTP/1.1) or shares one (HTTP/2), and
// idle connections serve whichever request comes next. Replies are streamed: the caller sees the
// head of the final response, then the body piece by piece as it arrives, so event streams are
// forwarded as they come and large bodies are never copied between buffers.
//
// Redirects are followed here rather than inside the library (at most 10, as a browser does), so
// that headers marked secret, and Authorization, never travel to another origin than the one the
// request started at. Libraries forward custom headers such as API keys to any host a server
// redirects to. A POST is repeated with its body on 301, 302, 307 and 308; a 303 to a POST is the
// final answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvane {

struct Header {
  std::string name;
  std::string value;
  // Credentials and the session: never logged, never sent to another origin on redirect.
  bool secret = false;
};

// An ordered set of request headers with at most one value per name (names compare
// case-insensitively).
class HeaderSet {
 public:
  // Adds the header, or replaces the value of the header of that name in place.
  void set(std::string_view name, std::string value, bool secret = false);
  void remove(std::string_view name);
  const std::string* find(std::string_view name) const;
  const std::vector<Header>& entries() const { return entries_; }

 private:
  std::vector<Header> entries_;
};

// Whether a header value can be sent: every byte a tab, 0x20..0x7E, or 0x80 and above.
bool is_sendable_header_value(std::string_view value);
// Whether a received header value can be used as text: every byte a tab or 0x20..0x7E.
bool is_visible_header_value(std::string_view value);
// Whether a text is a valid header name (an RFC 9110 token).
bool is_header_name(std::string_view name);

// The charset parameter of a Content-Type value ("text/plain; charset=ISO-8859-1" gives
// "ISO-8859-1"), without quotes. nullopt when there is none, or when the name holds characters no
// charset name has (only letters, digits and "-_.:+()" are taken, at most 64 of them).
std::optional<std::string> charset_of(std::string_view content_type);

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;
  // The first header of that name (case-insensitive), or null.
  const std::string* find(std::string_view name) const;
};

// Receives one reply. Only the final response of a redirect chain reaches the handler.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The status and headers. Return false when the body is of no interest: the transfer then
  // stops at the first byte of the body (an empty body keeps the connection reusable).
  virtual bool on_head(const ResponseHead& head) = 0;
  // The next piece of the body. Return false to stop the transfer early.
  virtual bool on_body(std::string_view chunk) = 0;
};

enum class Method { Get, Post };

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  const HeaderSet* headers = nullptr;  // may be null
  std::string_view body;               // sent for Post
};

struct HttpClientOptions {
  std::chrono::seconds connect_timeout{0};          // 0 = the library's default
  std::chrono::seconds idle_connection_timeout{0};  // 0 = the library's default
  // A limit on the whole request, body included; 0 = none, so that an event stream may stay
  // quiet for as long as the server keeps it open.
  std::chrono::seconds total_timeout{0};
};

struct BufferedResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  const std::string* find(std::string_view name) const;
};

class HttpClient {
 public:
  static Result<HttpClient> create(const HttpClientOptions& options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends a request and streams the final reply into `handler`. Fails with the transfer's error
  // text (connection, TLS, proxy, timeouts, a body that breaks off); the handler knows from
  // whether on_head was called if the failure came before or after the head.
  Result<void> send(const HttpRequest& request, ResponseHandler& handler);

  // Sends a request and collects the whole reply.
  Result<BufferedResponse> fetch(const HttpRequest& request);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norvane

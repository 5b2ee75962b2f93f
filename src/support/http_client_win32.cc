// The HTTP transport on WinHTTP, the HTTP library every Windows has: TLS checked against the
// Windows certificate store, the system's proxy settings, connections pooled by the library. One
// session per way of reaching servers (the system's proxy settings, direct, or a named proxy)
// lives as long as the client, and one connect handle per server within it, so WinHTTP reuses
// the connection between messages. WinHTTP's handles may be used from several threads at once:
// requests sent together run on connections of their own (HTTP/1.1) or share one (HTTP/2), and
// only the lookup of the kept handles is serialized here. WinHTTP follows no redirects here; the
// shared client code sees every 3xx. WinHTTP has no setting for the age of idle pooled connections,
// so the idle connection limit of the options is left to the system's keep-alive handling.
// Winsock 2 comes before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "support/http_transport.h"

namespace norvane::http {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  void reset() {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = nullptr;
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_ = nullptr;
};

std::wstring utf8_to_wide(std::string_view text) {
  if (text.empty()) return {};
  int needed =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        needed);
  return wide;
}

std::string wide_to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), needed,
                        nullptr, nullptr);
  return text;
}

// Header bytes one for one: WinHTTP narrows each character of a header back to one byte, so a
// UTF-8 value leaves the machine as the bytes it was given.
std::wstring bytes_to_wide(std::string_view bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  for (char c : bytes) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

// The request target with every byte above 0x7E percent-encoded, so that WinHTTP has only ASCII
// to send and no code page decides how a UTF-8 path goes out.
std::wstring target_to_wide(std::string_view target) {
  std::string ascii;
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    if (b > 0x7E) {
      ascii += fmt::format("%{:02X}", b);
    } else {
      ascii += c;
    }
  }
  return utf8_to_wide(ascii);
}

// The system's words for a WinHTTP error code, which live in winhttp.dll's message table.
HopFailure failure_of(DWORD code) {
  HopFailure failure;
  // Wine passes a socket's own time-out through as the Winsock code instead of WinHTTP's.
  failure.timed_out = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
  wchar_t* buffer = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD length =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length > 0 && buffer != nullptr) {
    std::wstring_view message(buffer, length);
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
      message.remove_suffix(1);
    }
    failure.detail = wide_to_utf8(message);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (failure.detail.empty()) failure.detail = fmt::format("WinHTTP error {}", code);
  return failure;
}

bool is_transfer_encoding(std::string_view name) {
  return std::ranges::equal(name, std::string_view("transfer-encoding"), [](char a, char b) {
    return ((a >= 'A' && a <= 'Z') ? char(a + 32) : a) == b;
  });
}

HopFailure last_failure() { return failure_of(::GetLastError()); }

// The name to connect to. A name with non-ASCII letters goes out in its ASCII (punycode) form,
// which is what DNS, the Host header and the certificate hold; WinHTTP does not convert it
// everywhere by itself (Wine sends such a name in a legacy code page).
std::expected<std::wstring, HopFailure> host_name(std::string_view host) {
  std::wstring wide = utf8_to_wide(host);
  if (std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return wide;
  }
  int needed = ::IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  if (needed <= 0) return std::unexpected(last_failure());
  std::wstring ascii(static_cast<std::size_t>(needed), L'\0');
  if (::IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), ascii.data(), needed) != needed) {
    return std::unexpected(last_failure());
  }
  return ascii;
}

HopFailure timed_out() { return failure_of(ERROR_WINHTTP_TIMEOUT); }

// Milliseconds for a WinHTTP time-out that is to end; at least 1, as 0 means none to WinHTTP.
int to_millis(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, 0x7FFFFFFF));
}

class WinHttpTransport : public Transport {
 public:
  explicit WinHttpTransport(const HttpClientOptions& options) : options_(options) {}

  std::optional<HopFailure> perform(const Hop& hop, HopReceiver& receiver) override {
    std::optional<Clock::time_point> deadline;
    if (options_.total_timeout.count() > 0) deadline = Clock::now() + options_.total_timeout;

    auto connection = connect(hop);
    if (!connection) return connection.error();

    const bool secure = hop.parts.scheme == "https";
    Handle request(::WinHttpOpenRequest(*connection, hop.method == Method::Post ? L"POST" : L"GET",
                                        target_to_wide(hop.parts.target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return last_failure();

    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    if (auto failure = set_timeouts(request.get(), deadline)) return failure;

    for (const auto& header : hop.headers) {
      // The body is always known whole, and goes with its Content-Length. Asking for chunked
      // coding would leave the framing to us and, under Wine, send a "Content-Length: 0" beside
      // it and no body at all.
      if (is_transfer_encoding(header.name)) continue;
      std::wstring line = bytes_to_wide(header.name) + L":";
      if (!header.value.empty()) line += L" " + bytes_to_wide(header.value);
      if (!::WinHttpAddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD)) {
        return last_failure();
      }
    }

    auto length = static_cast<DWORD>(hop.body.size());
    void* data = length > 0 ? const_cast<char*>(hop.body.data()) : WINHTTP_NO_REQUEST_DATA;
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length,
                              0)) {
      return last_failure();
    }
    if (deadline && Clock::now() >= *deadline) return timed_out();
    if (auto failure = set_timeouts(request.get(), deadline)) return failure;
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return last_failure();

    ResponseHead head;
    if (auto failure = read_head(request.get(), head)) return failure;
    // A body nobody wants is not read: closing the request drops the connection if any of it
    // is left. An empty one is read to its end: a read that finds the end is what hands the
    // connection back to WinHTTP's pool for the next message (asking what is available is not).
    if (!receiver.on_head(head)) {
      const std::string* length = head.find("content-length");
      if (head.status == 204 || head.status == 304 || (length != nullptr && *length == "0")) {
        char none[1];
        DWORD read = 0;
        ::WinHttpReadData(request.get(), none, sizeof none, &read);
      }
      return std::nullopt;
    }

    std::string buffer;
    for (;;) {
      if (deadline && Clock::now() >= *deadline) return timed_out();
      if (auto failure = set_timeouts(request.get(), deadline)) return failure;
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request.get(), &available)) return last_failure();
      if (available == 0) return std::nullopt;  // the end of the body
      buffer.resize(std::max<std::size_t>(available, 1));
      DWORD read = 0;
      if (!::WinHttpReadData(request.get(), buffer.data(), available, &read)) {
        return last_failure();
      }
      if (read == 0) return std::nullopt;
      if (!receiver.on_body(std::string_view(buffer.data(), read))) return std::nullopt;
    }
  }

 private:
  // The session for the way this hop reaches its server, opened on first use.
  std::expected<HINTERNET, HopFailure> session(const ProxyChoice& proxy) {
    std::string key;
    std::wstring named;
    switch (proxy.mode) {
      case ProxyMode::System:
        key = "system";
        break;
      case ProxyMode::Direct:
        key = "direct";
        break;
      case ProxyMode::Named: {
        // WinHTTP takes the proxy as "host:port" only.
        auto host_port = proxy_host_port(proxy.proxy);
        if (!host_port) return std::unexpected(HopFailure{host_port.error().message(), false});
        key = "proxy " + *host_port;
        named = utf8_to_wide(*host_port);
        break;
      }
    }
    if (auto found = sessions_.find(key); found != sessions_.end()) return found->second.get();

    HINTERNET opened = nullptr;
    switch (proxy.mode) {
      case ProxyMode::System:
        // The automatic type (Windows 8.1 and later) also follows the proxy configuration
        // scripts and detection the user's settings name; older systems know only the default.
        opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
        if (opened == nullptr) {
          opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
        }
        break;
      case ProxyMode::Direct:
        opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
        break;
      case ProxyMode::Named:
        opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, named.c_str(),
                               WINHTTP_NO_PROXY_BYPASS, 0);
        break;
    }
    if (opened == nullptr) return std::unexpected(last_failure());
    // HTTP/2 where the system has it (Windows 10 1607 and later); HTTP/1.1 elsewhere.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    ::WinHttpSetOption(opened, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
    sessions_.emplace(key, Handle(opened));
    return opened;
  }

  // The connect handle of the hop's server within its session, kept for the client's life.
  std::expected<HINTERNET, HopFailure> connect(const Hop& hop) {
    std::lock_guard lock(handles_mutex_);
    auto opened = session(hop.proxy);
    if (!opened) return std::unexpected(opened.error());
    // WinHTTP takes an IPv6 literal without its brackets.
    std::string_view host = hop.parts.host;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    auto key = std::make_pair(*opened, fmt::format("{} {}", host, hop.parts.port));
    if (auto found = connections_.find(key); found != connections_.end()) {
      return found->second.get();
    }
    auto name = host_name(host);
    if (!name) return std::unexpected(name.error());
    HINTERNET connection = ::WinHttpConnect(*opened, name->c_str(), hop.parts.port, 0);
    if (connection == nullptr) return std::unexpected(last_failure());
    connections_.emplace(key, Handle(connection));
    return connection;
  }

  // WinHTTP's own limits are 30 seconds for each read and 90 for the head; an event stream may
  // be quiet far longer. So reads wait as long as it takes, unless the caller set a limit on
  // the whole request, whose remainder then bounds each step. Set on every request: sessions
  // do not pass their time-outs on under every WinHTTP.
  std::optional<HopFailure> set_timeouts(HINTERNET request,
                                         const std::optional<Clock::time_point>& deadline) {
    int connect =
        options_.connect_timeout.count() > 0 ? to_millis(options_.connect_timeout) : 60000;
    int wait = 0;  // none
    DWORD head_wait = INFINITE;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = to_millis(left);
      connect = std::min(connect, wait);
      head_wait = static_cast<DWORD>(wait);
    }
    if (!::WinHttpSetTimeouts(request, wait, connect, wait, wait)) return last_failure();
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_wait,
                       sizeof head_wait);
    return std::nullopt;
  }

  // The status line and headers as received.
  static std::optional<HopFailure> read_head(HINTERNET request, ResponseHead& head) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return last_failure();
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                               WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return last_failure();
    }
    raw.resize(size / sizeof(wchar_t));
    head = parse_head(wide_to_utf8(raw));
    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                              WINHTTP_NO_HEADER_INDEX)) {
      head.status = static_cast<int>(status);
    }
    return std::nullopt;
  }

  HttpClientOptions options_;
  std::mutex handles_mutex_;  // guards the two maps below
  // Declared before the connections, so that connect handles close before their sessions.
  std::map<std::string, Handle> sessions_;
  std::map<std::pair<HINTERNET, std::string>, Handle> connections_;
};

}  // namespace

Result<std::unique_ptr<Transport>> open_transport(const HttpClientOptions& options) {
  return std::unique_ptr<Transport>(std::make_unique<WinHttpTransport>(options));
}

}  // namespace norvane::http

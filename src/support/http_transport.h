// The system half of the HTTP client. http_client.cc holds the rules both systems share (which
// headers go on each request of a redirect chain, when a redirect is followed, which proxy a URL
// goes through, the error texts); a Transport only carries one request and its response: libcurl
// on Linux (http_client_posix.cc), WinHTTP on Windows (http_client_win32.cc). Private to the
// client and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"
#include "support/url.h"

namespace norvane::http {

// How one request reaches its server.
enum class ProxyMode {
  System,  // no proxy variable is set (nor NO_PROXY for this host): the system's own settings
  Direct,  // the variables are set, but not for this URL (or NO_PROXY exempts its host)
  Named,   // through the proxy in `proxy`
};

struct ProxyChoice {
  ProxyMode mode = ProxyMode::System;
  std::string proxy;  // the variable's value as written, e.g. "http://127.0.0.1:3128"

  bool operator==(const ProxyChoice&) const = default;
};

// The proxy variables as read once when a client is created.
struct ProxySettings {
  std::optional<std::string> https_proxy;  // HTTPS_PROXY, else ALL_PROXY
  std::optional<std::string> http_proxy;   // HTTP_PROXY, else ALL_PROXY
  std::optional<std::string> no_proxy;

  // Reads https_proxy, http_proxy, all_proxy and no_proxy, the lower-case name first, then the
  // upper-case one; empty values count as unset.
  static ProxySettings from_environment();
};

ProxyChoice choose_proxy(const ProxySettings& settings, const Url& url);

// Whether a NO_PROXY list exempts `host` (as parse_url gives it) from the proxy, by libcurl's
// rules: "*" alone exempts every host; otherwise the list is split at commas (blanks around
// entries are ignored) and a host name matches an entry equal to it or to one of its parent
// domains ("example.com" and ".example.com" both match "www.example.com", neither matches
// "notexample.com"), without regard to case or to one trailing dot; an IPv4 or IPv6 address
// matches an equal address or a network in CIDR form ("10.0.0.0/8", "fd00::/8").
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// "host:port" of a proxy URL ("http://proxy:3128/" gives "proxy:3128"; a missing scheme means
// http and a missing port 1080, as libcurl reads them). Fails for a proxy that is not a plain
// HTTP proxy, such as "https://" or "socks5://".
Result<std::string> proxy_host_port(std::string_view proxy);

// The status and headers of a head as received: a status line ("HTTP/1.1 200 OK") followed by
// header lines, each ending in CRLF or LF. Lines without a colon are skipped; names and values
// lose the blanks around them.
ResponseHead parse_head(std::string_view raw);

// One request of a redirect chain, exactly as it is to be sent.
struct Hop {
  Method method = Method::Get;
  const std::string& url;
  const Url& parts;  // `url`, split
  const std::vector<Header>& headers;
  std::string_view body;  // sent for Post
  const ProxyChoice& proxy;
};

// Where a transport delivers the response of one hop.
class HopReceiver {
 public:
  virtual ~HopReceiver() = default;
  // The head of the response (informational 1xx heads are not passed on). Return false to stop
  // the transfer at the first byte of the body; an empty body then still completes normally.
  virtual bool on_head(const ResponseHead& head) = 0;
  // The next piece of the body, as it arrives. Return false to stop the transfer.
  virtual bool on_body(std::string_view piece) = 0;
};

struct HopFailure {
  std::string detail;  // the system's words for what went wrong
  bool timed_out = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and passes its response to `receiver`. Returns what went wrong, if
  // anything; a transfer the receiver stopped may end in a failure, which the caller ignores.
  // Called from several threads at once; the receiver's calls may come on another thread than
  // the caller's, but never after perform() has returned.
  virtual std::optional<HopFailure> perform(const Hop& hop, HopReceiver& receiver) = 0;
};

// The transport of this system. One per HttpClient, used for the client's whole life and by all
// its senders, so that connections are reused between requests.
Result<std::unique_ptr<Transport>> open_transport(const HttpClientOptions& options);

}  // namespace norvane::http

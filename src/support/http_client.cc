// The HTTP client's rules that do not depend on the system: header sets and checks, the redirect
// loop that keeps secret headers with their origin, the choice of proxy from the usual
// variables, and the error texts. The transfers themselves are the system transport's job.
#include "support/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/system.h"
#include "support/http_transport.h"
#include "support/url.h"

namespace norvane {
namespace {

// Counts followed redirects. While `redirects` is 0 to 9 a hop may redirect, so ten redirects are
// followed; the eleventh request gets may_redirect false and its reply, even another redirect,
// goes to the handler.
constexpr int MAX_REDIRECTS = 10;

// Linear scan that returns the first header whose name matches case-insensitively. The pointer
// aims into the vector and is valid only while the vector is unchanged.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii::equals_ignoring_case(header.name, name)) return &header.value;
  }
  return nullptr;
}

// The first set variable among the names, as curl and most HTTP tools read them.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  // An empty value counts as unset, so https_proxy="" falls through to HTTPS_PROXY.
  for (const char* name : names) {
    if (auto value = platform::env_var(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool is_redirect(int status) {
  // 300 and 304 are not in this list, so those replies reach the handler as answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Used by send to drop these headers from GET requests.
bool is_content_header(std::string_view name) {
  return ascii::equals_ignoring_case(name, "content-type") ||
         ascii::equals_ignoring_case(name, "content-length") ||
         ascii::equals_ignoring_case(name, "transfer-encoding") ||
         ascii::equals_ignoring_case(name, "content-encoding");
}

// Credentials stay with the origin the request started at. Authorization is one whatever its
// caller marked it.
bool is_secret(const Header& header) {
  return header.secret || ascii::equals_ignoring_case(header.name, "authorization");
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Dotted-quad IPv4 as inet_pton reads it: four decimal numbers up to 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  // Each of the four rounds takes a dot (after the first), then the digits of one number,
  // consuming `text` as it goes.
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Rejects "01" and "1234". Three digits can still exceed 255, which is checked after
    // conversion: "256" fails.
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return bytes;
}

// IPv6 in the text forms of RFC 4291: eight groups of up to four hex digits, one "::" for a run
// of zero groups, and an IPv4 address in place of the last two groups.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // Groups fill `bytes` from the left. `gap` records the byte offset of "::", and the part parsed
  // after it is moved to the end at the close.
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stands, in bytes
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    // The rest is read as IPv4 only when it has a dot and no further colon, and only while at most
    // 12 bytes are filled, so that its four bytes fit.
    if (filled <= 12 && text.find('.') != std::string_view::npos &&
        text.find(':') == std::string_view::npos) {
      auto v4 = parse_ipv4(text);
      if (!v4) return std::nullopt;
      std::ranges::copy(*v4, bytes.begin() + filled);
      filled += 4;
      text = {};
      break;
    }
    std::size_t digits = 0;
    // The scan stops at five digits, so a five-digit group is counted as too long and rejected
    // below.
    while (digits < text.size() && digits < 5 &&
           std::isxdigit(static_cast<unsigned char>(text[digits]))) {
      ++digits;
    }
    // `filled >= 16` rejects a ninth group.
    if (digits == 0 || digits > 4 || filled >= 16) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value, 16);
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value & 0xFF);
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.starts_with("::")) {
      if (gap) return std::nullopt;
      gap = filled;
      text.remove_prefix(2);
    } else if (text.starts_with(':') && text.size() > 1) {
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
  }
  // Example "fe80::1": fe80 fills bytes 0-1, gap=2, then 1 fills bytes 2-3 and filled=4. The bytes
  // 2..3 move to 14..15 and bytes 2..13 become zero. For "::1", gap=0 and the 1 lands in bytes
  // 14-15.
  if (gap) {
    // A "::" next to a full sixteen bytes would stand for no group, so it is rejected.
    if (filled == 16) return std::nullopt;
    std::copy_backward(bytes.begin() + *gap, bytes.begin() + filled, bytes.end());
    std::fill(bytes.begin() + *gap, bytes.begin() + *gap + (16 - filled), 0);
  } else if (filled != 16) {
    return std::nullopt;
  }
  return bytes;
}

// Whether the first `bits` bits of two addresses agree; 0 bits means all of them, as libcurl
// reads an entry without a prefix length.
template <std::size_t N>
bool same_network(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b,
                  unsigned bits) {
  // Example with 20 bits on IPv4: bytes 0 and 1 compare under mask 0xFF, byte 2 under 0xF0, and
  // byte 3 is not compared.
  if (bits == 0) bits = N * 8;
  if (bits > N * 8) return false;
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    // When take is 8 the shift is 0. The cast keeps the low eight bits of the shifted value.
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((a[i] ^ b[i]) & mask) return false;
    bits -= take;
  }
  return true;
}

template <std::size_t N, typename Parse>
bool address_matches(const std::array<std::uint8_t, N>& address, std::string_view entry,
                     Parse parse) {
  unsigned bits = 0;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    // As atoi reads it: leading digits, anything else is 0.
    auto number = entry.substr(slash + 1);
    std::from_chars(number.data(), number.data() + number.size(), bits);
    entry = entry.substr(0, slash);
  }
  // The entry is parsed in the host's own family. A name entry, or one of the other family, fails
  // to parse and never matches.
  auto network = parse(entry);
  return network && same_network(address, *network, bits);
}

// Copies the head into the response and appends every body piece. It never asks to stop; fetch
// uses it.
class CollectingHandler : public ResponseHandler {
 public:
  explicit CollectingHandler(BufferedResponse& response) : response_(response) {}
  bool on_head(const ResponseHead& head) override {
    response_.status = head.status;
    response_.headers = head.headers;
    return true;
  }
  bool on_body(std::string_view chunk) override {
    response_.body.append(chunk);
    return true;
  }

 private:
  BufferedResponse& response_;
};

// Stands between the transport and the caller's handler for one hop: a redirect that will be
// followed is kept from the handler, and its body is not read.
class HopState : public http::HopReceiver {
 public:
  HopState(ResponseHandler& handler, bool may_redirect, bool follow_see_other)
      : handler_(handler), may_redirect_(may_redirect), follow_see_other_(follow_see_other) {}

  // A redirect without a Location header is not followed: it reaches the handler as the answer.
  bool on_head(const ResponseHead& head) override {
    int status = head.status;
    if (may_redirect_ && is_redirect(status) && (status != 303 || follow_see_other_)) {
      if (const auto* location = head.find("location")) {
        location_ = *location;
        stopped_ = true;
        // Returning false makes the transport stop this hop. `stopped_` tells send that the
        // resulting failure was asked for.
        return false;
      }
    }
    head_delivered_ = true;
    // A body nobody reads is not drained either: a server could make it endless. Stopping costs
    // the connection, and only when there is a body at all.
    if (!handler_.on_head(head)) stopped_ = true;
    return !stopped_;
  }

  bool on_body(std::string_view piece) override {
    if (!handler_.on_body(piece)) stopped_ = true;
    return !stopped_;
  }

  const std::optional<std::string>& location() const { return location_; }
  bool head_delivered() const { return head_delivered_; }
  bool stopped() const { return stopped_; }

 private:
  ResponseHandler& handler_;
  bool may_redirect_;
  bool follow_see_other_;  // a 303 is followed (with a GET) only for a GET
  std::optional<std::string> location_;
  bool head_delivered_ = false;
  bool stopped_ = false;
};

}  // namespace

namespace http {

// ALL_PROXY fills in for whichever scheme-specific variable is unset. NO_PROXY has no such
// fallback.
ProxySettings ProxySettings::from_environment() {
  // The upper-case HTTP_PROXY is honoured too: this program is never a CGI script, where that
  // name would come from a request header.
  ProxySettings settings;
  auto all_proxy = first_env({"all_proxy", "ALL_PROXY"});
  settings.https_proxy = first_env({"https_proxy", "HTTPS_PROXY"});
  if (!settings.https_proxy) settings.https_proxy = all_proxy;
  settings.http_proxy = first_env({"http_proxy", "HTTP_PROXY"});
  if (!settings.http_proxy) settings.http_proxy = all_proxy;
  settings.no_proxy = first_env({"no_proxy", "NO_PROXY"});
  return settings;
}

// Order matters. NO_PROXY wins first. Next, no proxy variable at all means the system settings.
// Then a URL whose scheme has no proxy goes direct: with only http_proxy set, an https URL goes
// direct.
ProxyChoice choose_proxy(const ProxySettings& settings, const Url& url) {
  if (settings.no_proxy && no_proxy_matches(*settings.no_proxy, url.host)) {
    return {ProxyMode::Direct, {}};
  }
  if (!settings.https_proxy && !settings.http_proxy) return {ProxyMode::System, {}};
  const auto& proxy = url.scheme == "https" ? settings.https_proxy : settings.http_proxy;
  if (!proxy) return {ProxyMode::Direct, {}};
  return {ProxyMode::Named, *proxy};
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  if (no_proxy.empty() || host.empty()) return false;
  if (no_proxy == "*") return true;
  enum class Kind { Name, V4, V6 } kind = Kind::Name;
  std::optional<std::array<std::uint8_t, 4>> v4;
  std::optional<std::array<std::uint8_t, 16>> v6;
  // A bracketed host is taken only as IPv6. If it does not parse, nothing matches it.
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    v6 = parse_ipv6(host);
    if (!v6) return false;
    kind = Kind::V6;
  } else if ((v4 = parse_ipv4(host))) {
    kind = Kind::V4;
  } else if (host.ends_with('.')) {
    host.remove_suffix(1);
  }

  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    std::size_t length = 0;
    while (length < rest.size() && !is_blank(rest[length]) && rest[length] != ',') ++length;
    std::string_view entry = rest.substr(0, length);
    rest.remove_prefix(length);
    if (!entry.empty()) {
      bool match = false;
      switch (kind) {
        case Kind::Name:
          // Example: entry ".example.com" becomes "example.com". Host "api.example.com" matches,
          // because host[3] is a dot before the suffix. "badexample.com" does not, because the
          // character before the suffix is 'd'. An entry longer than the host never matches.
          if (entry.ends_with('.')) entry.remove_suffix(1);
          if (entry.starts_with('.')) entry.remove_prefix(1);
          if (entry.size() == host.size()) {
            match = ascii::equals_ignoring_case(entry, host);
          } else if (entry.size() < host.size()) {
            match = host[host.size() - entry.size() - 1] == '.' &&
                    ascii::equals_ignoring_case(entry, host.substr(host.size() - entry.size()));
          }
          break;
        case Kind::V4:
          match = address_matches(*v4, entry, parse_ipv4);
          break;
        case Kind::V6:
          match = address_matches(*v6, entry, parse_ipv6);
          break;
      }
      if (match) return true;
    }
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    // Entries are separated by commas; anything else ends the list.
    if (!rest.starts_with(',')) break;
    while (rest.starts_with(',')) rest.remove_prefix(1);
  }
  return false;
}

Result<std::string> proxy_host_port(std::string_view proxy) {
  std::string_view rest = proxy;
  // The scheme is lowercased by hand and only http is accepted. A proxy without a scheme is taken
  // as http.
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string scheme(rest.substr(0, scheme_end));
    std::ranges::transform(scheme, scheme.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; });
    if (scheme != "http") return fail(fmt::format("unsupported proxy scheme {}", scheme));
    rest.remove_prefix(scheme_end + 3);
  }
  // The port defaults to 1080 as in libcurl, not to http's 80.
  auto parts = parse_url("http://" + std::string(rest));
  if (!parts)
    return fail(std::move(parts.error()).prefixed(fmt::format("invalid proxy {}", proxy)));
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // In a bracketed IPv6 authority, a port follows "]:". Otherwise a colon is looked for after any
  // userinfo; with no '@', rfind's npos plus one wraps to 0 and the whole authority is searched.
  bool has_port =
      authority.starts_with('[')
          ? authority.find("]:") != std::string_view::npos
          : authority.substr(authority.rfind('@') + 1).find(':') != std::string_view::npos;
  if (has_port && authority.ends_with(':')) has_port = false;
  return fmt::format("{}:{}", parts->host, has_port ? parts->port : 1080);
}

ResponseHead parse_head(std::string_view raw) {
  ResponseHead head;
  bool status_line = true;
  while (!raw.empty()) {
    auto end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 1);
    if (status_line) {
      status_line = false;
      // "HTTP/1.1 200 OK", "HTTP/2 200"
      auto space = line.find(' ');
      // The check ensures three characters follow the space. from_chars must consume all three, so
      // "HTTP/1.1 20x" leaves status 0.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int status = 0;
        auto digits = line.substr(space + 1, 3);
        auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
        if (error == std::errc() && ptr == digits.data() + digits.size()) head.status = status;
      }
      continue;
    }
    auto content = ascii::trim(line);
    auto colon = content.find(':');
    // Blank lines and lines without a colon are skipped. Repeated headers are all kept in order.
    if (content.empty() || colon == std::string_view::npos) continue;
    head.headers.push_back(Header{std::string(ascii::trim(content.substr(0, colon))),
                                  std::string(ascii::trim(content.substr(colon + 1)))});
  }
  return head;
}

}  // namespace http

// Replacing keeps the header's position in the order.
void HeaderSet::set(std::string_view name, std::string value, bool secret) {
  for (auto& header : entries_) {
    if (ascii::equals_ignoring_case(header.name, name)) {
      header.value = std::move(value);
      header.secret = secret;
      return;
    }
  }
  entries_.push_back(Header{std::string(name), std::move(value), secret});
}

void HeaderSet::remove(std::string_view name) {
  // Removes every header of that name, not only the first.
  std::erase_if(entries_, [&](const Header& header) {
    return ascii::equals_ignoring_case(header.name, name);
  });
}

const std::string* HeaderSet::find(std::string_view name) const {
  return find_header(entries_, name);
}

const std::string* ResponseHead::find(std::string_view name) const {
  return find_header(headers, name);
}

const std::string* BufferedResponse::find(std::string_view name) const {
  return find_header(headers, name);
}

bool is_sendable_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass here; CR, LF, the other control bytes and DEL do not.
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Unlike the sendable check, this one also rejects bytes 0x80 and above.
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_header_name(std::string_view name) {
  constexpr std::string_view TOKEN_PUNCTUATION = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           TOKEN_PUNCTUATION.find(c) != std::string_view::npos;
  });
}

std::optional<std::string> charset_of(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  // Walks the parameters after each ';'. The first parameter named charset decides, and an
  // implausible value returns nullopt without looking further. Example: "text/html; q=1;
  // charset=\"utf-8\"" gives "utf-8".
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    auto parameter = ascii::trim(content_type.substr(0, semicolon));
    auto equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !ascii::equals_ignoring_case(ascii::trim(parameter.substr(0, equals)), "charset")) {
      continue;
    }
    auto value = ascii::trim(parameter.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool plausible = !value.empty() && value.size() <= 64 && std::ranges::all_of(value, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::string_view("-_.:+()").find(c) != std::string_view::npos;
    });
    if (!plausible) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

struct HttpClient::State {
  std::unique_ptr<http::Transport> transport;
  http::ProxySettings proxies;
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// Proxy variables are read once here; changes to the environment made later are not seen by this
// client.
Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  auto transport = http::open_transport(options);
  if (!transport) return fail(std::move(transport.error()));
  auto state = std::make_unique<State>();
  state->transport = std::move(*transport);
  state->proxies = http::ProxySettings::from_environment();
  return HttpClient(std::move(state));
}

Result<void> HttpClient::send(const HttpRequest& request, ResponseHandler& handler) {
  std::string url = request.url;
  const Method method = request.method;
  auto first_url = parse_url(url);
  // Once false it stays false: the check below runs only while it is true. So a chain that leaves
  // the origin and comes back does not get the secret headers again.
  bool keep_secrets = true;

  for (int redirects = 0;; ++redirects) {
    auto parts = parse_url(url);
    if (!parts) {
      return fail(std::move(parts.error())
                      .prefixed(fmt::format("error sending request for url ({})", url)));
    }
    // A GET carries no body, so none of the headers that describe one.
    std::vector<Header> headers;
    if (request.headers != nullptr) {
      for (const auto& header : request.headers->entries()) {
        if (is_secret(header) && !keep_secrets) continue;
        if (method == Method::Get && is_content_header(header.name)) continue;
        headers.push_back(header);
      }
    }
    // Chosen per hop, because a redirect may change the host or the scheme.
    const auto proxy = http::choose_proxy(state_->proxies, *parts);
    const http::Hop hop{
        method, url, *parts, headers, method == Method::Post ? request.body : std::string_view(),
        proxy};
    HopState state(handler, redirects < MAX_REDIRECTS, method == Method::Get);
    auto failure = state_->transport->perform(hop, state);

    // A failure after HopState stopped the hop itself is the expected end of stopping, not an
    // error.
    if (failure && !state.stopped()) {
      ErrorKind kind = failure->timed_out ? ErrorKind::TimedOut : ErrorKind::Other;
      // Once the head went to the handler, the failure can only have hit the body.
      if (state.head_delivered())
        return fail("error reading response body: " + failure->detail, kind);
      return fail(fmt::format("error sending request for url ({}): {}", url, failure->detail),
                  kind);
    }
    // No location means this hop's reply went to the handler, and the request is done.
    if (!state.location()) return {};

    // A redirected POST is repeated with its body, whatever the status: turning it into a GET,
    // as browsers do for 301 and 302, would drop the message. A 303 ("see other") to a POST is
    // not followed at all; it reaches the handler as the answer.
    auto next = resolve_reference(url, *state.location());
    if (!next) {
      return fail(
          std::move(next.error()).prefixed(fmt::format("invalid redirect location from {}", url)));
    }
    url = std::move(*next);
    if (keep_secrets) {
      auto next_url = parse_url(url);
      // Origins are compared with the first URL, not with the previous hop.
      keep_secrets = first_url && next_url && first_url->same_origin(*next_url);
    }
  }
}

Result<BufferedResponse> HttpClient::fetch(const HttpRequest& request) {
  BufferedResponse response;
  CollectingHandler handler(response);
  // On failure any partly collected response is dropped.
  if (auto sent = send(request, handler); !sent) return fail(std::move(sent.error()));
  return response;
}

}  // namespace norvane

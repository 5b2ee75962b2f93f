// URL parsing and reference resolution. Texts are first split into the five generic parts of
// RFC 3986 (scheme, authority, path, query, fragment); http and https URLs are then checked part
// by part, and references are merged with their base by the RFC's own algorithm.
#include "support/url.h"

#include <algorithm>
#include <charconv>

namespace norvane {
namespace {

// Adds 32 only to 'A' through 'Z'. Every other byte, UTF-8 bytes included, is left as it is.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Spaces and control characters are never part of a URL; a text holding one is refused rather
// than guessed at.
bool has_space_or_control(std::string_view text) {
  // Bytes are compared as unsigned so that UTF-8 bytes of 0x80 and above count as neither space
  // nor control. The range covers 0x00 to 0x20 (space) and 0x7F.
  return std::ranges::any_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

// The generic split of a URI reference; the fragment is left out.
Parts split(std::string_view text) {
  Parts parts;
  // The fragment is cut off first, so a ':', '/' or '?' inside it cannot be taken for a delimiter.
  text = text.substr(0, text.find('#'));
  auto colon = text.find(':');
  auto delimiter = text.find_first_of("/?");
  // A colon ends a scheme only when it comes before any '/' or '?' and follows a run of letters,
  // digits, '+', '-' and '.' that starts with a letter. So "a/b:c" and "1x:y" have no scheme and
  // stay paths. With no '/' or '?', delimiter is npos and the colon is always before it.
  if (colon != std::string_view::npos && colon > 0 && colon < delimiter && is_alpha(text[0]) &&
      std::all_of(text.begin(), text.begin() + colon, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
      })) {
    parts.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    auto end = text.find_first_of("/?");
    parts.authority = text.substr(0, end);
    // Removing by the authority's size works even when end was npos.
    text.remove_prefix(parts.authority->size());
  }
  auto question = text.find('?');
  parts.path = text.substr(0, question);
  // "p?" gives an empty query, which is kept apart from no query at all.
  if (question != std::string_view::npos) parts.query = text.substr(question + 1);
  return parts;
}

// The allowed bytes are the RFC 3986 unreserved and sub-delimiter characters plus every byte of
// 0x80 and above. '%' is not among them, so a percent-encoded host name is refused.
bool is_host_character(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || is_alpha(c) || is_digit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

Result<std::uint16_t> parse_port(std::string_view text, std::uint16_t default_port) {
  // An empty text, as from "h" or "h:", gives the scheme's default port.
  if (text.empty()) return default_port;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one decimal number from 1 to 65535. "80x" stops early and fails the end
  // check, and "0" is refused. Values too large for unsigned make from_chars report an error.
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535 ||
      !is_digit(text[0])) {
    return fail("invalid port number");
  }
  return static_cast<std::uint16_t>(value);
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  auto drop_last_segment = [&] {
    auto slash = out.rfind('/');
    // Erases from the last '/' onward; when out has no '/', the whole of out is cleared.
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!path.empty()) {
    if (path.starts_with("../")) {
      // A leading "../" is dropped without touching out, so extra ".." segments never climb above
      // the start.
      path.remove_prefix(3);
    } else if (path.starts_with("./") || path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      // A final "/." or "/.." leaves "/" behind, so the result keeps its trailing slash: "/a/."
      // gives "/a/".
      path = path.substr(0, 1);
    } else if (path.starts_with("/../")) {
      path.remove_prefix(3);
      drop_last_segment();
    } else if (path == "/..") {
      path = path.substr(0, 1);
      drop_last_segment();
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search starts at 1 so that a leading '/' stays with its own segment.
      auto end = path.find('/', 1);
      if (end == std::string_view::npos) end = path.size();
      out.append(path.substr(0, end));
      path.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  if (has_space_or_control(text)) return fail("URL holds a space or control character");
  Parts parts = split(text);
  if (!parts.scheme) return fail("relative URL without a base");
  Url url;
  url.scheme = lower(*parts.scheme);
  std::uint16_t default_port = 0;
  if (url.scheme == "http") {
    default_port = 80;
  } else if (url.scheme == "https") {
    default_port = 443;
  } else {
    return fail("unsupported URL scheme " + url.scheme);
  }
  if (!parts.authority) return fail("URL has no host");

  std::string_view authority = *parts.authority;
  // Everything up to the last '@' is user information, so "u@x@h" gives host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    host = authority.substr(0, close + 1);
    auto inside = host.substr(1, host.size() - 2);
    // Only a loose shape is checked: hex digits, ':' and '.', with at least one ':'. The brackets
    // stay in host.
    bool plausible =
        inside.find(':') != std::string_view::npos && std::ranges::all_of(inside, [](char c) {
          return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') || c == ':' ||
                 c == '.';
        });
    if (!plausible) return fail("invalid IPv6 address");
    auto rest = authority.substr(close + 1);
    // After ']', only nothing or ":port" may follow.
    if (!rest.empty() && !rest.starts_with(':')) return fail("invalid IPv6 address");
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // The first colon splits host from port, so "h:80:90" leaves port "80:90" for parse_port to
    // refuse.
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!std::ranges::all_of(host, is_host_character)) return fail("invalid host name");
  }
  if (host.empty()) return fail("URL has no host");
  auto port_number = parse_port(port, default_port);
  if (!port_number) return fail(std::move(port_number.error()));

  url.host = lower(host);
  url.port = *port_number;
  url.target = parts.path.empty() ? "/" : std::string(parts.path);
  if (parts.query) {
    url.target += '?';
    url.target += *parts.query;
  }
  return url;
}

std::optional<std::string> url_scheme(std::string_view text) {
  if (has_space_or_control(text)) return std::nullopt;
  Parts parts = split(text);
  if (!parts.scheme) return std::nullopt;
  std::string scheme = lower(*parts.scheme);
  // Other schemes are checked only by split, while http and https must also pass parse_url.
  if ((scheme == "http" || scheme == "https") && !parse_url(text)) return std::nullopt;
  return scheme;
}

Result<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  // Checking the base first means from.scheme below is always present.
  if (auto checked = parse_url(base); !checked) return fail(std::move(checked.error()));
  std::string encoded;
  for (char c : reference) {
    // Only spaces are encoded. Any other control character is carried through and refused by the
    // final parse_url.
    if (c == ' ') {
      encoded += "%20";
    } else {
      encoded += c;
    }
  }
  Parts from = split(base);
  Parts ref = split(encoded);

  // RFC 3986 section 5.2.2, strict: a reference with a scheme is absolute.
  std::string scheme, path;
  std::optional<std::string_view> authority, query;
  if (ref.scheme) {
    scheme = lower(*ref.scheme);
    authority = ref.authority;
    path = remove_dot_segments(ref.path);
    query = ref.query;
  } else {
    scheme = lower(*from.scheme);
    if (ref.authority) {
      authority = ref.authority;
      path = remove_dot_segments(ref.path);
      query = ref.query;
    } else {
      authority = from.authority;
      if (ref.path.empty()) {
        path = from.path;
        query = ref.query ? ref.query : from.query;
      } else {
        if (ref.path.starts_with('/')) {
          path = remove_dot_segments(ref.path);
        } else if (from.authority && from.path.empty()) {
          std::string rooted = "/";
          rooted += ref.path;
          path = remove_dot_segments(rooted);
        } else {
          // The reference replaces the last segment of the base path. With base path "/a/b" and
          // reference "../c", merged is "/a/../c", which reduces to "/c".
          auto slash = from.path.rfind('/');
          std::string merged(slash == std::string_view::npos ? std::string_view()
                                                             : from.path.substr(0, slash + 1));
          merged += ref.path;
          path = remove_dot_segments(merged);
        }
        query = ref.query;
      }
    }
  }
  std::string resolved = scheme;
  resolved += ':';
  if (authority) {
    resolved += "//";
    resolved += *authority;
  }
  resolved += path;
  if (query) {
    resolved += '?';
    resolved += *query;
  }
  // A result with another scheme, such as "mailto:x", or with a malformed host is refused here.
  if (auto checked = parse_url(resolved); !checked) return fail(std::move(checked.error()));
  return resolved;
}

}  // namespace norvane

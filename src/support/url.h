// URL parsing for the HTTP client and the browser login: splitting an absolute http or https URL
// into the parts a connection needs, and resolving the reference a redirect's Location header
// holds against the URL of the request that got it. Written here rather than taken from the HTTP
// library so that every build, whatever library carries its requests, reads URLs the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvane {

struct Url {
  std::string scheme;      // "http" or "https"
  std::string host;        // lower-case; an IPv6 literal keeps its brackets ("[::1]")
  std::uint16_t port = 0;  // as written, else 80 for http and 443 for https
  std::string target;      // path and query; "/" when the URL has no path; never a fragment

  bool operator==(const Url&) const = default;

  // Whether both name the same scheme, host and port: where secrets may go.
  bool same_origin(const Url& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

// Parses an absolute http or https URL. Fails for anything else: another scheme, no "//" and
// host, an empty or malformed host, a port that is not a number from 1 to 65535, and any space or
// control character anywhere in the text. User information before the host is accepted and left
// out of the parts; bytes of 0x80 and above are kept as they are (UTF-8 host names and paths).
Result<Url> parse_url(std::string_view text);

// The scheme of an absolute URL of any scheme ("mailto:x" gives "mailto"), lower-cased. nullopt
// when the text does not start with a scheme and ":", holds a space or control character, or is
// an http or https URL that parse_url refuses.
std::optional<std::string> url_scheme(std::string_view text);

// Resolves `reference` against the absolute URL `base` as a browser resolves a link: absolute
// ("https://h/p"), scheme-relative ("//h/p"), absolute-path ("/p"), relative-path ("p", "../p")
// and query-only ("?q") references; "." and ".." segments are removed and the fragment dropped.
// Spaces in the reference are sent percent-encoded. Fails when `base` or the result is not an
// http or https URL that parse_url accepts.
Result<std::string> resolve_reference(std::string_view base, std::string_view reference);

}  // namespace norvane

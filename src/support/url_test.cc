// Tests of URL parsing and redirect resolution: the parts of http and https URLs, the texts that
// are not such URLs, the scheme of any absolute URL, and the RFC 3986 reference examples.
#include "support/url.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane {
namespace {

TEST(Url, SplitsHttpAndHttpsUrls) {
  struct Case {
    std::string_view text;
    Url url;
  } cases[] = {
      {"http://example.com", {"http", "example.com", 80, "/"}},
      {"https://example.com", {"https", "example.com", 443, "/"}},
      {"HTTPS://Mcp.Norvane.COM/mcp", {"https", "mcp.norvane.com", 443, "/mcp"}},
      {"http://127.0.0.1:8080/mcp?x=1&y=%20", {"http", "127.0.0.1", 8080, "/mcp?x=1&y=%20"}},
      {"https://h:443/a", {"https", "h", 443, "/a"}},
      {"https://h:/a", {"https", "h", 443, "/a"}},
      {"http://h:65535", {"http", "h", 65535, "/"}},
      {"http://h?q", {"http", "h", 80, "/?q"}},
      {"http://h/p#frag", {"http", "h", 80, "/p"}},
      {"http://h/p?q#frag?x", {"http", "h", 80, "/p?q"}},
      {"http://user:pw@h:81/p", {"http", "h", 81, "/p"}},
      {"http://[::1]:8080/x", {"http", "[::1]", 8080, "/x"}},
      {"https://[2001:DB8::A]/", {"https", "[2001:db8::a]", 443, "/"}},
      {"http://[::ffff:127.0.0.1]", {"http", "[::ffff:127.0.0.1]", 80, "/"}},
      // UTF-8 host names are kept as they are for the system to convert.
      {"https://b\xC3\xBC"
       "cher.example/\xC3\xA9",
       {"https",
        "b\xC3\xBC"
        "cher.example",
        443, "/\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    // The message after << is built only when the assertion fails, so error() is read only for a
    // refused text; ASSERT then ends the whole test, not just this case.
    ASSERT_TRUE(url) << c.text << ": " << url.error().message();
    EXPECT_EQ(*url, c.url) << c.text;
  }
}

// Each case must be refused with exactly this message. Texts without a scheme count as relative,
// even "//host/p". The port must be plain decimal digits from 1 to 65535, so a sign, a letter, a
// second colon, 0 and a 20-digit overflow are all refused. A space or control character anywhere,
// even a leading one, is refused. Inside brackets, an empty address, a zone such as "%25eth0" or a
// non-hex digit fails as IPv6.
TEST(Url, RefusesWhatIsNotAnAbsoluteHttpUrl) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"", "relative URL without a base"},
      {"example.com/path", "relative URL without a base"},
      {"/mcp", "relative URL without a base"},
      {"//host/p", "relative URL without a base"},
      {"ftp://host/", "unsupported URL scheme ftp"},
      {"file:///etc/passwd", "unsupported URL scheme file"},
      {"http:/host", "URL has no host"},
      {"https:host", "URL has no host"},
      {"http://", "URL has no host"},
      {"http:///p", "URL has no host"},
      {"http://:80/p", "URL has no host"},
      {"http://user@/p", "URL has no host"},
      {"http://a b/", "URL holds a space or control character"},
      {"http://h/a b", "URL holds a space or control character"},
      {"http://h/\tb", "URL holds a space or control character"},
      {"http://h/\x7F", "URL holds a space or control character"},
      {" http://h/", "URL holds a space or control character"},
      {"http://h/\n", "URL holds a space or control character"},
      {"http://h:0/", "invalid port number"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://h:+80/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://h:80:81/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[]/", "invalid IPv6 address"},
      {"http://[fe80::1%25eth0]/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://[g::1]/", "invalid IPv6 address"},
      {"http://h<x>/", "invalid host name"},
      {"http://h%41/", "invalid host name"},
      {"http://h\\x/", "invalid host name"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().message(), c.reason) << c.text;
  }
}

TEST(Url, OriginsCompareSchemeHostAndEffectivePort) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"https://h/a", "https://H:443/b?c", true}, {"http://h/", "http://h:80", true},
      {"http://h/", "https://h/", false},         {"http://h:8080/", "http://h:8081/", false},
      {"https://a.h/", "https://b.h/", false},    {"https://h/", "https://h.evil/", false},
      {"http://user@h/", "http://h/", true},
  };
  for (const auto& c : cases) {
    auto a = parse_url(c.a), b = parse_url(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->same_origin(*b), c.same) << c.a << " " << c.b;
    // Checked both ways round, since the answer must not depend on which side same_origin is
    // called on.
    EXPECT_EQ(b->same_origin(*a), c.same) << c.a << " " << c.b;
  }
}

TEST(Url, SchemeOfAnyAbsoluteUrl) {
  struct Case {
    std::string_view text;
    std::optional<std::string> scheme;
  } cases[] = {
      {"https://app.norvane.com/oauth2/authorize", "https"},
      {"HTTP://host/a?", "http"},
      {"file:///etc/passwd", "file"},
      {"javascript:alert(1)", "javascript"},
      {"ms-settings:privacy", "ms-settings"},
      {"a+b.c-d:x", "a+b.c-d"},
      {"calc.exe", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
      {":x", std::nullopt},
      {"1http://h/", std::nullopt},
      {"ht_tp://h/", std::nullopt},
      {"./a:b", std::nullopt},
      {"javascript:alert(1) ", std::nullopt},
      {"https://", std::nullopt},
      {"https://h:0/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_scheme(c.text), c.scheme) << c.text;
}

// The normal and abnormal examples of RFC 3986 section 5.4, but for "http:g", which strict parsing
// refuses (see below).
TEST(Url, ResolvesReferencesAsTheRfcExamplesDo) {
  // Relative paths replace the last segment "d;p": "g" merges to "/b/c/g", and "../g" merges to
  // "/b/c/../g", whose dot segments reduce to "/b/g". Extra ".." stop at the root, so "../../../g"
  // gives "/g".
  const std::string_view base = "http://a/b/c/d;p?q";
  // None of these results keeps a fragment: "#s" gives back the base, and "g#s/../x" gives
  // "/b/c/g" because all after '#' is fragment. Dot segments inside a query are left alone
  // ("g?y/./x").
  struct Case {
    std::string_view reference, resolved;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_reference(base, c.reference);
    ASSERT_TRUE(resolved) << c.reference << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, c.resolved) << c.reference;
  }
}

TEST(Url, ResolvesRedirectLocations) {
  struct Case {
    std::string_view base, location;
    std::optional<std::string_view> resolved;  // nullopt: refused
  } cases[] = {
      {"https://h/mcp", "https://other:8443/x?y#z", "https://other:8443/x?y"},
      {"https://h/mcp", "HTTP://Other/x", "http://Other/x"},
      {"https://h:8443/a/b", "//other/p", "https://other/p"},
      {"https://h:8443/a/b?q", "/final", "https://h:8443/final"},
      {"https://h:8443/a/b?q", "c?d", "https://h:8443/a/c?d"},
      {"https://h:8443/a/b?q", "?r", "https://h:8443/a/b?r"},
      {"http://h", "p", "http://h/p"},
      {"http://h?q", "?r", "http://h?r"},
      {"http://[::1]:81/a", "b", "http://[::1]:81/b"},
      {"http://h/a", "/with space", "http://h/with%20space"},
      {"http://h/a", "ftp://h/x", std::nullopt},
      {"http://h/a", "mailto:x@y", std::nullopt},
      {"http://h/a", "//", std::nullopt},
      {"http://h/a", "http://h:99999/", std::nullopt},
      {"http://h/a", "/p\r\nx: y", std::nullopt},
      {"/relative", "/p", std::nullopt},
      // Strict parsing: a reference with a scheme is absolute, and this one has no host.
      {"http://a/b/c/d;p?q", "http:g", std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_reference(c.base, c.location);
    if (!c.resolved) {
      // The streamed message is built only on failure, that is when a value came back, and it
      // shows the result that should have been refused.
      EXPECT_FALSE(resolved) << c.base << " + " << c.location << " = " << *resolved;
      continue;
    }
    ASSERT_TRUE(resolved) << c.base << " + " << c.location << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, *c.resolved) << c.base << " + " << c.location;
  }
}

}  // namespace
}  // namespace norvane

// Tests of the HTTP client's rules that both systems share: which proxy a URL goes through, the
// NO_PROXY matching libcurl does (which the Windows transport must do the same way), the proxy
// text WinHTTP is given, and the reading of a response head.
#include <gtest/gtest.h>

#include <string>

#include "support/http_transport.h"

namespace norvane::http {
namespace {

TEST(HttpClientRules, NoProxyMatchesAsLibcurlDoes) {
  struct Case {
    std::string_view host, no_proxy;
    bool match;
  } cases[] = {
      {"www.example.com", "localhost,.example.com,.example.de", true},
      {"www.example.com", "localhost,www.example.com,.example.de", true},
      {"example.com", "localhost,.example.com,.example.de", true},
      {"example.com", "localhost,example.com,.example.de", true},
      {"www.example.com", "localhost,example.com,.example.de", true},
      {"nexample.com", "localhost,example.com,.example.de", false},
      {"example.com.evil", "example.com", false},
      {"www.example.com.", "www.example.com", true},
      {"www.example.com", "www.example.com.", true},
      {"WWW.Example.COM", "www.example.com", true},
      {"www.example.com", "EXAMPLE.com", true},
      {"example.com", "www.example.com", false},
      {"localhost", "localhost", true},
      {"localhost", "", false},
      {"localhost", "*", true},
      {"localhost", " * ", false},  // "*" counts only when it is the whole list
      {"localhost", "*,localhost", true},
      {"otherhost", "*,localhost", false},
      {"localhost", " localhost ", true},
      {"localhost", "a.b , localhost", true},
      {"localhost", "a.b,,,localhost,", true},
      {"localhost", "a.b localhost", false},  // blanks do not separate entries
      {"localhost", ".", false},
      {"127.0.0.1", "127.0.0.1,localhost", true},
      {"127.0.0.1", "localhost , 127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1/8", true},
      {"127.255.3.4", "127.0.0.0/8", true},
      {"128.0.0.1", "127.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.0/24", true},
      {"10.1.3.3", "10.1.2.0/24", false},
      {"10.1.2.3", "10.1.2.2/31", true},
      {"10.1.2.4", "10.1.2.2/31", false},
      {"10.1.2.3", "10.1.2.3/32", true},
      {"10.1.2.3", "10.1.2.4/32", false},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "10.1.2.3/x", true},  // an unreadable length means the whole address
      {"127.0.0.1", "127.0.0.10", false},
      {"127.0.0.1", "127.0.0.1.127.0.0.1", false},
      {"127.0.0.1", "0.1", false},  // addresses are not matched as domain suffixes
      {"127.0.0.1", "localhost", false},
      {"[::1]", "::1", true},
      {"[::1]", "::1/128", true},
      {"[::1]", "::2", false},
      {"[::1]", "0:0:0:0:0:0:0:1", true},
      {"[fd00::1:2]", "fd00::/8", true},
      {"[fe80::1]", "fd00::/8", false},
      {"[2001:db8::a]", "2001:DB8:0::/48", true},
      {"[2001:db9::a]", "2001:db8::/32", false},
      {"[::ffff:127.0.0.1]", "::ffff:7f00:1", true},
      {"[::1]", "[::1]", false},  // entries are addresses, not bracketed hosts
      {"[::1]", "localhost,127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.match)
        << "host " << c.host << ", NO_PROXY \"" << c.no_proxy << "\"";
  }
}

TEST(HttpClientRules, ProxyIsChosenPerSchemeAndHost) {
  const ProxySettings none;
  const ProxySettings both{"http://secure:3128", "http://plain:3128", std::nullopt};
  const ProxySettings https_only{"http://secure:3128", std::nullopt, std::nullopt};
  const ProxySettings exempt{"http://secure:3128", "http://plain:3128", "127.0.0.1,.internal"};
  const ProxySettings only_exempt{std::nullopt, std::nullopt, "localhost"};
  struct Case {
    const ProxySettings& settings;
    std::string_view url;
    ProxyChoice choice;
  } cases[] = {
      {none, "https://h/", {ProxyMode::System, ""}},
      {none, "http://h/", {ProxyMode::System, ""}},
      {both, "https://h/", {ProxyMode::Named, "http://secure:3128"}},
      {both, "http://h/", {ProxyMode::Named, "http://plain:3128"}},
      {https_only, "https://h/", {ProxyMode::Named, "http://secure:3128"}},
      {https_only, "http://h/", {ProxyMode::Direct, ""}},
      {exempt, "http://127.0.0.1:8080/", {ProxyMode::Direct, ""}},
      {exempt, "https://api.internal/", {ProxyMode::Direct, ""}},
      {exempt, "https://api.external/", {ProxyMode::Named, "http://secure:3128"}},
      {only_exempt, "http://localhost/", {ProxyMode::Direct, ""}},
      {only_exempt, "http://elsewhere/", {ProxyMode::System, ""}},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(choose_proxy(c.settings, *url), c.choice) << c.url;
  }
}

TEST(HttpClientRules, ProxyHostAndPortForTheSystemLibrary) {
  struct Case {
    std::string_view proxy;
    std::optional<std::string> host_port;  // nullopt: refused
  } cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1:3128"},
      {"http://Proxy.Example:8080/", "proxy.example:8080"},
      {"HTTP://proxy", "proxy:1080"},
      {"proxy:3128", "proxy:3128"},
      {"proxy", "proxy:1080"},
      {"proxy:", "proxy:1080"},
      {"http://user:secret@proxy:3128", "proxy:3128"},
      {"http://[::1]:3128", "[::1]:3128"},
      {"[::1]", "[::1]:1080"},
      {"https://proxy:443", std::nullopt},
      {"socks5://proxy:1080", std::nullopt},
      {"http://proxy:99999", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto host_port = proxy_host_port(c.proxy);
    if (!c.host_port) {
      EXPECT_FALSE(host_port) << c.proxy << " gave " << *host_port;
      continue;
    }
    ASSERT_TRUE(host_port) << c.proxy << ": " << host_port.error().message();
    EXPECT_EQ(*host_port, *c.host_port) << c.proxy;
  }
}

TEST(HttpClientRules, ReadsAResponseHead) {
  struct Case {
    std::string_view raw;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id:  abc \r\n\r\n",
       200,
       {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "abc"}}},
      {"HTTP/2 404\r\nx-empty:\r\nx-colon: a:b\r\n", 404, {{"x-empty", ""}, {"x-colon", "a:b"}}},
      {"HTTP/1.0 302 Found\nLocation: /next\n", 302, {{"Location", "/next"}}},
      {"HTTP/1.1 201 Created\r\nno colon here\r\n\tLeading: blank\r\n",
       201,
       {{"Leading", "blank"}}},
      {"HTTP/1.1 2x0 Bad\r\nA: b\r\n", 0, {{"A", "b"}}},
      {"HTTP/1.1\r\n", 0, {}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    ResponseHead head = parse_head(c.raw);
    EXPECT_EQ(head.status, c.status) << c.raw;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : head.headers) headers.emplace_back(header.name, header.value);
    EXPECT_EQ(headers, c.headers) << c.raw;
  }
}

}  // namespace
}  // namespace norvane::http

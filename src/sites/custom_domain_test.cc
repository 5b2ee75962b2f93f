// Tests of the custom-domain lookup: which names the patterns settle without a request, how a
// "/config" reply turns into a site or an error, and the time limit of the request. Requests go to
// an HTTPS proxy on 127.0.0.1 that the test controls (closed, or accepting and then silent), so a
// request shows up as the client's error and nothing leaves the machine.
#include "sites/custom_domain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/test_support.h"

namespace norvane {
namespace {

// Points every HTTPS request of clients created in its lifetime at `proxy_url`, and restores the
// proxy variables afterwards.
class ScopedHttpsProxy {
 public:
  explicit ScopedHttpsProxy(const std::string& proxy_url) {
    for (const char* name : NAMES) {
      const bool chosen = std::string_view(name) == "HTTPS_PROXY";
      set_.push_back(std::make_unique<testing::ScopedEnv>(
          name, chosen ? std::optional(proxy_url) : std::nullopt));
    }
  }
  ~ScopedHttpsProxy() {
    // Last set, first restored: Windows does not tell upper from lower case in these names, so
    // "HTTPS_PROXY" and "https_proxy" are one variable there.
    while (!set_.empty()) set_.pop_back();
  }
  ScopedHttpsProxy(const ScopedHttpsProxy&) = delete;
  ScopedHttpsProxy& operator=(const ScopedHttpsProxy&) = delete;

 private:
  static constexpr const char* NAMES[] = {"https_proxy", "all_proxy", "no_proxy",
                                          "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
  std::vector<std::unique_ptr<testing::ScopedEnv>> set_;
};

// Nothing listens on port 1, so any request through this proxy fails at once.
constexpr const char* CLOSED_PROXY = "http://127.0.0.1:1";

// A loopback socket that listens but never accepts: connections complete in the kernel and then
// hear nothing, like a server that hangs.
class SilentListener {
 public:
  SilentListener() {
    auto bound = platform::TcpListener::bind_loopback(0);
    if (!bound) throw std::runtime_error("cannot set up the silent listener");
    listener_.emplace(std::move(*bound));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }

 private:
  std::optional<platform::TcpListener> listener_;
};

std::string request_error_prefix(const std::string& domain) {
  return "error sending request for url (https://" + domain + "/config): ";
}

TEST(CustomDomain, NamePatternsResolveWithoutARequest) {
  struct Case {
    std::string domain;
    std::string_view id;
  };
  const Case cases[] = {
      {"tenant.mcp.us3.nvprd.io", "us3"},
      {"TENANT.MCP.US3.NVPRD.IO", "us3"},     // the patterns look at the lower-cased name
      {"a.mcp.us5.mcp.eu1.nvprd.io", "eu1"},  // the last marker counts
      {"x.mcp.staging.nvprd.io", "staging"},  // every site id, staging included
      {"anything.mcp.here.nvstage.net", "staging"},
      {"Team.MCP.Eu1.NvStage.Net", "staging"},
  };
  ScopedHttpsProxy proxy(CLOSED_PROXY);
  for (const Case& c : cases) {
    EXPECT_EQ(pattern_site_id(c.domain), c.id) << c.domain;
    auto site = resolve_custom_domain(c.domain);
    ASSERT_TRUE(site) << c.domain << ": " << site.error().message();
    EXPECT_EQ(site->id, c.id) << c.domain;
  }
}

TEST(CustomDomain, OtherNamesAreLookedUpUnderTheNameAsPassed) {
  const std::string domains[] = {
      "x.mcp.eu.nvprd.io",  // not a site id after the marker: asked, not taken as staging
      "x.mcp.foo.nvstage.net.nvprd.io",
      "plain.nvprd.io",              // production suffix without a marker
      "mcp.nvstage.net",             // no ".mcp." before the staging suffix
      "x.mcp.us1.nvprd.io.example",  // suffix not at the end
      "Acme.Example",                // the request keeps the letter case
      "https://acme.example",        // a scheme is not stripped: two schemes in the URL
  };
  ScopedHttpsProxy proxy(CLOSED_PROXY);
  for (const std::string& domain : domains) {
    EXPECT_EQ(pattern_site_id(domain), "") << domain;
    auto site = resolve_custom_domain(domain);
    ASSERT_FALSE(site) << domain;
    EXPECT_TRUE(site.error().message().starts_with(request_error_prefix(domain)))
        << site.error().message();
  }
}

TEST(CustomDomain, ConfigRepliesTurnIntoSitesOrErrors) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string_view> id;  // expected site, or
    std::string error;                   // the expected message
  };
  const std::string prefix = "Failed to look up region for custom domain acme.example: ";
  const Case cases[] = {
      {200, R"({"site.default_subdomain":"eu1"})", "eu1", ""},
      {201, R"({"other":1,"site.default_subdomain":"us3","site":{"x":2}})", "us3", ""},
      {200, R"({"site.default_subdomain":"US"})", "us1", ""},
      {200, R"({"site.default_subdomain":"us"})", "us1", ""},
      {200, R"({"site.default_subdomain":"App"})", "us1", ""},
      {200, R"({"site.default_subdomain":"aPP"})", "us1", ""},
      {200, R"({"site.default_subdomain":"AP2"})", "ap2", ""},
      {200, R"({"site.default_subdomain":"Staging"})", "staging", ""},
      {200, R"({"site.default_subdomain":"eu"})", std::nullopt, "Invalid site: eu"},
      {200, R"({"site.default_subdomain":"apps"})", std::nullopt, "Invalid site: apps"},
      {200, R"({"site.default_subdomain":""})", std::nullopt, "Invalid site: "},
      {404, "", std::nullopt, prefix + "404 Not Found - "},
      {503, "maintenance", std::nullopt, prefix + "503 Service Unavailable - maintenance"},
      {302, "moved", std::nullopt, prefix + "302 Found - moved"},
      {199, "", std::nullopt, prefix + "199 <unknown status code> - "},
      {500, R"({"site.default_subdomain":"eu1"})", std::nullopt,
       prefix + R"(500 Internal Server Error - {"site.default_subdomain":"eu1"})"},
      {200, R"({"site":{"default_subdomain":"eu1"}})", std::nullopt,
       "error decoding response body: missing field `site.default_subdomain`"},
      {200, R"({})", std::nullopt,
       "error decoding response body: missing field `site.default_subdomain`"},
      {200, R"({"site.default_subdomain":"eu1","site.default_subdomain":"eu1"})", std::nullopt,
       "error decoding response body: duplicate field `site.default_subdomain`"},
      {200, R"({"site.default_subdomain":1})", std::nullopt,
       "error decoding response body: field `site.default_subdomain` is number, expected a "
       "string"},
      {200, R"({"site.default_subdomain":null})", std::nullopt,
       "error decoding response body: field `site.default_subdomain` is null, expected a string"},
      {200, R"(["site.default_subdomain"])", std::nullopt,
       "error decoding response body: expected an object, found array"},
  };
  for (const Case& c : cases) {
    auto site = site_from_config_reply("acme.example", c.status, c.body);
    if (c.id) {
      ASSERT_TRUE(site) << c.body << ": " << site.error().message();
      EXPECT_EQ(site->id, *c.id) << c.body;
    } else {
      ASSERT_FALSE(site) << c.status << " " << c.body;
      EXPECT_EQ(site.error().message(), c.error);
    }
  }
}

TEST(CustomDomain, RepeatedKeyInsideANestedObjectIsNotADuplicate) {
  auto site = site_from_config_reply(
      "acme.example", 200,
      R"({"inner":{"site.default_subdomain":"us3","site.default_subdomain":"x"},)"
      R"("site.default_subdomain":"ap1"})");
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->id, "ap1");
}

TEST(CustomDomain, InvalidJsonFailsWithTheParserError) {
  for (std::string_view body : {"", "not json", R"({"site.default_subdomain":"eu1")"}) {
    auto site = site_from_config_reply("acme.example", 200, body);
    ASSERT_FALSE(site) << body;
    EXPECT_TRUE(site.error().message().starts_with("error decoding response body: "))
        << site.error().message();
    EXPECT_NE(site.error().message().find("parse error"), std::string::npos)
        << site.error().message();
  }
}

TEST(CustomDomain, UnansweredLookupTimesOut) {
  // libcurl words its time-outs differently for each stage ("Connection timed out", "Proxy
  // CONNECT aborted due to timeout", "SSL connection timeout"); every one of them is a time-out.
  SilentListener silent;
  const std::string silent_host = "127.0.0.1:" + silent.url().substr(silent.url().rfind(':') + 1);
  struct Case {
    std::string proxy;
    std::string domain;
  } cases[] = {
      {silent.url(), "Slow.Example"},  // the proxy never answers the CONNECT
      {"", silent_host},               // the server never answers the TLS handshake
  };
  for (const auto& c : cases) {
    // Wine's WinHTTP fails every HTTPS request to an IP address at once (it ignores IP
    // subjectAltNames), so the silent handshake is never reached there.
    if (c.proxy.empty() && testing::running_under_wine()) continue;
    ScopedHttpsProxy proxy(c.proxy);
    const auto started = std::chrono::steady_clock::now();
    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(1);
    options.total_timeout = std::chrono::seconds(1);
    auto site = resolve_custom_domain(c.domain, options);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(site);
    EXPECT_EQ(site.error().message(), "Timed out looking up region for custom domain " + c.domain);
    ASSERT_EQ(site.error().causes().size(), 1u);
    EXPECT_TRUE(site.error().causes()[0].starts_with(request_error_prefix(c.domain)))
        << site.error().causes()[0];
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace norvane

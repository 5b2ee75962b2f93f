// Custom domains end to end: proxy runs whose site comes from a domain's "/config" (given with
// --custom-domain or stored from an earlier run) or from an internal name pattern.
//
// A custom domain serves both the lookup and the MCP endpoint under one host name, so the CONNECT
// proxy routes the custom domains to a ConfigServer that answers "GET /config" itself and passes
// every other request on to the local MCP server; the API hosts of the sites go to the MCP server
// directly. One test CA certificate covers all of these names.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "config_server.h"
#include "proxy_world.h"

namespace norvane::testing {
namespace {

using nlohmann::json;

constexpr const char* CUSTOM_DOMAIN = "acme.example";
constexpr const char* STORED_DOMAIN = "mcp.globex.example";
constexpr const char* PATTERN_DOMAIN = "Team.MCP.EU1.nvprd.io";

const std::vector<std::string> CUSTOM_DOMAINS = {CUSTOM_DOMAIN, STORED_DOMAIN,
                                                 "team.mcp.eu1.nvprd.io"};

class CustomDomainWorld {
 public:
  CustomDomainWorld() : https_(all_names()), env_(appdata_.path()) {
    LocalMcpServer::Options mcp_options;
    mcp_options.path = DEFAULT_ENDPOINT_PATH;
    mcp_options.tls_cert_file = https_.cert_file();
    mcp_options.tls_key_file = https_.key_file();
    mcp_options.required_api_keys = std::make_pair(API_KEY, APPLICATION_KEY);
    mcp_options.authority_routes = routes_for_program_under_test(https_.proxy());
    mcp_ = std::make_unique<LocalMcpServer>(mcp_options);
    mcp_->start();

    ConfigServer::Options config_options;
    config_options.tls_cert_file = https_.cert_file();
    config_options.tls_key_file = https_.key_file();
    config_options.upstream = ConfigServer::Upstream{"127.0.0.1", mcp_->port(), true};
    config_options.authority_routes = routes_for_program_under_test(https_.proxy());
    config_ = std::make_unique<ConfigServer>(config_options);
    config_->start();

    https_.route(ProxyWorld::api_hosts(), mcp_->port());
    https_.route(CUSTOM_DOMAINS, config_->port());
    https_.set_env(env_);
    env_.set("NV_API_KEY", API_KEY).set("NV_APPLICATION_KEY", APPLICATION_KEY);
  }

  LocalMcpServer& mcp() { return *mcp_; }
  ConfigServer& config() { return *config_; }
  ConnectProxy& proxy() { return https_.proxy(); }

  ChildProcess start(const std::vector<std::string>& args = {}) {
    return ChildProcess::start(cli_path(), args, env_);
  }

  std::filesystem::path config_file() const {
    return appdata_.path() / "Norvane" / "norvane_mcp_cli.json";
  }
  void store_domain(const std::string& domain) {
    std::filesystem::create_directories(config_file().parent_path());
    std::ofstream(config_file()) << json{
        {"base_api_domain", domain},
        {"endpoint_path", nullptr},
        {"internal_auth_audience", nullptr},
        {"internal_auth_datacenter",
         nullptr}}.dump(2);
  }
  json stored_config() const { return json::parse(read_file(config_file())); }
  std::string logs() const { return read_logs(appdata_.path()); }

 private:
  // Every name the program may reach in this world, under one certificate.
  static std::vector<std::string> all_names() {
    std::vector<std::string> names = CUSTOM_DOMAINS;
    names.insert(names.end(), ProxyWorld::api_hosts().begin(), ProxyWorld::api_hosts().end());
    return names;
  }

  TempDir appdata_;
  std::unique_ptr<LocalMcpServer> mcp_;
  std::unique_ptr<ConfigServer> config_;
  HttpsHosts https_;
  Env env_;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

std::string endpoint_log(const std::string& host) {
  return fmt::format("Starting Streamable HTTP transport for endpoint: https://{}{}", host,
                     DEFAULT_ENDPOINT_PATH);
}

// Runs the proxy for one exchange and ends it the normal way, at the end of stdin.
void run_one_exchange(CustomDomainWorld& world, const std::vector<std::string>& args) {
  auto proxy = world.start(args);
  EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0",)"))
      << proxy.stderr_text();
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0) << proxy.stderr_text();
}

TEST(CustomDomainProxy, OptionLooksUpTheSiteAndServesTheEndpointOnTheDomain) {
  CustomDomainWorld world;
  world.config().set_reply(200, R"({"site.default_subdomain":"EU1","site":{"name":"acme"}})");
  run_one_exchange(world, {"--custom-domain", CUSTOM_DOMAIN});

  // One lookup, sent by a plain client: none of the proxy's headers or credentials.
  auto lookups = world.config().config_requests();
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].header("Host"), CUSTOM_DOMAIN);
  EXPECT_EQ(lookups[0].header("nv-api-key"), "");
  EXPECT_EQ(lookups[0].header("nv-application-key"), "");
  EXPECT_NE(lookups[0].header("User-Agent"), "norvane-mcp-cli/1.0");
  // The MCP exchange went to the custom domain too, not to the EU API host.
  auto posts = world.mcp().requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, DEFAULT_ENDPOINT_PATH);
  EXPECT_EQ(posts[0].header("nv-api-key"), API_KEY);
  auto targets = world.proxy().connect_targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_TRUE(std::all_of(targets.begin(), targets.end(), [](const std::string& t) {
    return t == "acme.example:443";
  })) << fmt::format("{}", fmt::join(targets, ", "));

  std::string logs = world.logs();
  for (const char* line : {
           "Custom domain specified: acme.example",
           "Looking up region for custom domain: acme.example",
           "Custom domain acme.example resolved to subdomain 'eu1' (site: eu1)",
           "Custom domain acme.example resolved to site: eu1 (EU1 (https://app.norvane.eu))",
       }) {
    EXPECT_EQ(count(logs, line), 1u) << line << "\n" << logs;
  }
  EXPECT_EQ(count(logs, endpoint_log(CUSTOM_DOMAIN)), 1u) << logs;
  // The custom domain itself is never stored: the site's API host is.
  EXPECT_EQ(world.stored_config()["base_api_domain"], "api.norvane.eu");

  // The next run without options uses the stored site's API host and asks nobody.
  run_one_exchange(world, {});
  EXPECT_EQ(world.config().config_requests().size(), 1u);
  EXPECT_EQ(world.proxy().connect_targets().back(), "api.norvane.eu:443");
  logs = world.logs();
  EXPECT_EQ(count(logs, endpoint_log("api.norvane.eu")), 1u) << logs;
  EXPECT_EQ(count(logs, "Looking up region"), 1u) << logs;
  EXPECT_EQ(world.stored_config()["base_api_domain"], "api.norvane.eu");
}

TEST(CustomDomainProxy, UnmatchedStoredDomainIsLookedUpAndKept) {
  CustomDomainWorld world;
  world.store_domain(STORED_DOMAIN);
  world.config().set_reply(200, R"({"site.default_subdomain":"App"})");
  run_one_exchange(world, {});

  auto lookups = world.config().config_requests();
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].header("Host"), STORED_DOMAIN);
  EXPECT_EQ(world.mcp().requests().size(), 1u);
  std::string logs = world.logs();
  for (const char* line : {
           "Stored domain mcp.globex.example doesn't match a known site, resolving as custom "
           "domain",
           "Looking up region for custom domain: mcp.globex.example",
           "Custom domain mcp.globex.example resolved to subdomain 'app' (site: us1)",
       }) {
    EXPECT_EQ(count(logs, line), 1u) << line << "\n" << logs;
  }
  EXPECT_EQ(count(logs, "Custom domain specified"), 0u) << logs;
  EXPECT_EQ(count(logs, endpoint_log(STORED_DOMAIN)), 1u) << logs;
  EXPECT_EQ(world.stored_config()["base_api_domain"], STORED_DOMAIN);

  // Nothing is cached: the next run asks again.
  run_one_exchange(world, {});
  EXPECT_EQ(world.config().config_requests().size(), 2u);
}

TEST(CustomDomainProxy, InternalNamePatternNeedsNoLookup) {
  CustomDomainWorld world;
  run_one_exchange(world, {"--custom-domain", PATTERN_DOMAIN});

  EXPECT_EQ(world.config().config_requests().size(), 0u);
  EXPECT_EQ(world.mcp().requests().size(), 1u);
  std::string logs = world.logs();
  EXPECT_EQ(
      count(logs, "Using pattern-based mapping for custom domain Team.MCP.EU1.nvprd.io -> eu1"), 1u)
      << logs;
  EXPECT_EQ(count(logs, "Looking up region"), 0u) << logs;
  // The domain is used exactly as given, letter case included.
  EXPECT_EQ(count(logs, endpoint_log(PATTERN_DOMAIN)), 1u) << logs;
  EXPECT_EQ(world.stored_config()["base_api_domain"], "api.norvane.eu");
}

TEST(CustomDomainProxy, FailedLookupEndsTheRunAndSavesNothing) {
  struct Case {
    std::string domain;  // given with --custom-domain, or stored when `stored` is set
    bool stored;
    int status;
    std::string body;
    std::string error;  // the whole message; a trailing "*" matches any rest
  };
  const Case cases[] = {
      {CUSTOM_DOMAIN, false, 404, "",
       "Failed to look up region for custom domain acme.example: 404 Not Found - "},
      {CUSTOM_DOMAIN, false, 503, "down for maintenance",
       "Failed to look up region for custom domain acme.example: 503 Service Unavailable - down "
       "for maintenance"},
      {CUSTOM_DOMAIN, false, 200, R"({"site.default_subdomain":"eu"})", "Invalid site: eu"},
      {CUSTOM_DOMAIN, false, 200, R"({"site":{"default_subdomain":"eu1"}})",
       "error decoding response body: missing field `site.default_subdomain`"},
      // The server's text reaches the terminal with its control characters escaped.
      {CUSTOM_DOMAIN, false, 502,
       "bad\x1b]0;title\x07\r\nError: forged\x7f \xc2\x9b"
       "2J caf\xc3\xa9",
       "Failed to look up region for custom domain acme.example: 502 Bad Gateway - "
       "bad\\u001b]0;title\\u0007\\r\\nError: forged\\u007f \\u009b2J caf\xc3\xa9"},
      {STORED_DOMAIN, true, 500, "boom",
       "Failed to look up region for custom domain mcp.globex.example: 500 Internal Server Error "
       "- boom"},
      // A scheme is not stripped in proxy mode: the URL has two and the client refuses it.
      {"https://acme.example", false, 200, R"({"site.default_subdomain":"us1"})",
       "error sending request for url (https://https://acme.example/config): *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.status) + " " + c.body);
    CustomDomainWorld world;
    world.config().set_reply(c.status, c.body);
    std::string stored_before;
    if (c.stored) {
      world.store_domain(c.domain);
      stored_before = read_file(world.config_file());
    }
    auto proxy = world.start(c.stored ? std::vector<std::string>{}
                                      : std::vector<std::string>{"--custom-domain", c.domain});
    EXPECT_EQ(proxy.wait(), 1);
    std::string err = proxy.stderr_text();
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(err.starts_with("Error: " + c.error.substr(0, c.error.size() - 1))) << err;
    } else {
      EXPECT_EQ(err, "Error: " + c.error + "\n");
    }
    EXPECT_EQ(proxy.remaining_stdout(), "");
    EXPECT_EQ(world.mcp().requests().size(), 0u);
    if (c.stored) {
      EXPECT_EQ(read_file(world.config_file()), stored_before);
    } else {
      EXPECT_FALSE(std::filesystem::exists(world.config_file()));
    }
  }
}

}  // namespace
}  // namespace norvane::testing

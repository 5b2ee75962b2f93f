// --local: the development mode that talks to 127.0.0.1:8080 over plain HTTP. These tests bind the
// fixed port, hence "FixedPort" in their names (CTest runs them one at a time).
#include <gtest/gtest.h>

#include "proxy_world.h"

namespace norvane::testing {
namespace {


TEST(LocalModeFixedPort, TalksToLoopbackWithTheStoredPathAsIs) {
  TempDir appdata;
  Env env(appdata.path());
  env.set("NV_API_KEY", kApiKey).set("NV_APPLICATION_KEY", kApplicationKey);

  {
    LocalMcpServer::Options options;
    options.port = 8080;
    options.path = "/mcp";
    options.required_api_keys = std::make_pair(kApiKey, kApplicationKey);
    LocalMcpServer server(options);
    server.start();
    auto proxy = ChildProcess::start(cli_path(), {"--local"}, env);
    EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"));
    EXPECT_EQ(server.requests().at(0).path, "/mcp");
    EXPECT_EQ(server.requests().at(0).header("Host"), "127.0.0.1:8080");
    proxy.close_stdin();
    EXPECT_EQ(proxy.wait(), 0);
  }
  {
    // A stored path keeps its leading slash under --local: two slashes after the port.
    LocalMcpServer::Options options;
    options.port = 8080;
    options.path = "//custom/mcp";
    options.required_api_keys = std::make_pair(kApiKey, kApplicationKey);
    LocalMcpServer server(options);
    server.start();
    auto proxy = ChildProcess::start(cli_path(), {"--local", "--endpoint-path", "/custom/mcp"}, env);
    EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"));
    EXPECT_EQ(server.requests().at(0).path, "//custom/mcp");
    proxy.close_stdin();
    EXPECT_EQ(proxy.wait(), 0);
  }
  EXPECT_NE(read_logs(appdata.path())
                .find("Starting Streamable HTTP transport for endpoint: "
                      "http://127.0.0.1:8080//custom/mcp"),
            std::string::npos);
}

}  // namespace
}  // namespace norvane::testing

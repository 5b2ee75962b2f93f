// --local: the development mode that talks to 127.0.0.1:8080 over plain HTTP. These tests bind the
// fixed port, hence "FixedPort" in their names (CTest runs them one at a time).
#include <gtest/gtest.h>

#include "proxy_world.h"

namespace norvane::testing {
namespace {

TEST(LocalModeFixedPort, TalksToLoopbackWithTheStoredPathAsIs) {
  TempDir appdata;
  Env env(appdata.path());
  env.set("NV_API_KEY", API_KEY).set("NV_APPLICATION_KEY", APPLICATION_KEY);
  struct Run {
    std::vector<std::string> args;
    std::string path;  // where the request arrives
  } runs[] = {
      {{"--local"}, "/mcp"},
      // A stored path keeps its leading slash under --local: two slashes after the port.
      {{"--local", "--endpoint-path", "/custom/mcp"}, "//custom/mcp"},
  };
  for (const auto& run : runs) {
    LocalMcpServer::Options options;
    options.port = 8080;
    options.path = run.path;
    options.required_api_keys = std::make_pair(API_KEY, APPLICATION_KEY);
    LocalMcpServer server(options);
    server.start();
    auto proxy = ChildProcess::start(cli_path(), run.args, env);
    EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, run.path);
    EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1:8080");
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

// The HTTP client against an HTTP/2 server: requests sent at once from several threads share one
// multiplexed connection. cpp-httplib speaks HTTP/1.1 only, so the server here is Node.js's own
// http2 module (Node is installed for the interoperability test), serving TLS with a certificate
// of the test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "tests/support/host/harness.h"
#include "tests/support/host/tls.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// Answers every request after 500 ms with its HTTP version and body, and /stats with the number
// of connections and of HTTP/2 requests so far. Prints its port when it listens.
constexpr const char* SERVER = R"js(
import http2 from "node:http2";
import fs from "node:fs";
const [cert, key] = process.argv.slice(2);
let connections = 0, streams = 0;
const server = http2.createSecureServer(
    { cert: fs.readFileSync(cert), key: fs.readFileSync(key), allowHTTP1: true });
server.on("session", () => { connections++; });
server.on("request", (req, res) => {
  if (req.url === "/stats") {
    res.end(JSON.stringify({ connections, streams }));
    return;
  }
  if (req.httpVersion === "2.0") streams++;
  let body = "";
  req.on("data", (chunk) => { body += chunk; });
  req.on("end", () => setTimeout(() => res.end(`${req.httpVersion} ${body}`), 500));
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
)js";

TEST(Http2, RequestsSentAtOnceShareOneMultiplexedConnection) {
  TempDir dir;
  TestCa ca;
  auto issued = ca.issue({"localhost"}, dir.path());
  auto ca_file = dir.path() / "ca.pem";
  ca.write_ca_file(ca_file);
  auto script = dir.path() / "server.mjs";
  std::ofstream(script) << SERVER;
  auto server = ChildProcess::start(
      "/usr/bin/env",
      {"node", script.string(), issued.cert_file.string(), issued.key_file.string()},
      Env(dir.path()));
  auto port = server.read_line(15s);
  ASSERT_TRUE(port) << server.stderr_text();

  // The client reads the CA bundle from the environment when it opens its handles.
  ASSERT_EQ(::setenv("SSL_CERT_FILE", ca_file.c_str(), 1), 0);
  auto client = HttpClient::create();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(client);
  const std::string base = "https://localhost:" + *port;
  constexpr int SENDERS = 8;
  for (int round = 0; round < 2; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> bodies(SENDERS);
    std::vector<std::thread> senders;
    for (int i = 0; i < SENDERS; ++i) {
      senders.emplace_back([&, i] {
        auto reply = client->fetch({Method::Post, base + "/echo", nullptr, std::to_string(i)});
        bodies[i] = reply ? reply->body : reply.error().message();
      });
    }
    for (auto& sender : senders) sender.join();
    for (int i = 0; i < SENDERS; ++i) EXPECT_EQ(bodies[i], "2.0 " + std::to_string(i));
    // Side by side: about one reply's 500 ms, not eight.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  auto stats = client->fetch({Method::Get, base + "/stats", nullptr, ""});
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->body, R"({"connections":1,"streams":16})");
}

}  // namespace
}  // namespace norvane::testing

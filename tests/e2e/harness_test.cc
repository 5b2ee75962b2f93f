// Self-tests of the end-to-end harness: child processes with piped streams, the clean child
// environment, the log reader, and HTTPS under a real host name through the CONNECT proxy and the
// test CA. None of them needs norvane_mcp_cli, so a fault here is a fault of the harness.
#include "tests/support/host/harness.h"

#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host/curl_client.h"
#include "tests/support/host/tls.h"
#include "tests/support/process_support.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using process_support::eventually;
using process_support::process_gone;

// --- ChildProcess ------------------------------------------------------------------------------

class ChildProcessTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, which also becomes the app folder of the
  // environment below.
  TempDir dir_;
  // Declared after dir_, so it is built from a directory that already exists, because members
  // initialize in declaration order.
  Env env_{dir_.path()};
};

TEST_F(ChildProcessTest, CatEchoesLinesAndEndsWhenStdinCloses) {
  ChildProcess cat = ChildProcess::start("/bin/cat", {}, env_);
  cat.write_stdin("first\nsecond\n");
  EXPECT_EQ(cat.read_line(), "first");
  EXPECT_EQ(cat.read_line(), "second");
  // Sent without a trailing newline, so the checks after wait can show what becomes of an
  // unterminated tail.
  cat.write_stdin("no newline");
  cat.close_stdin();
  EXPECT_EQ(cat.wait(), 0);
  // The unterminated tail is not a line, but it is not lost either.
  EXPECT_EQ(cat.read_line(1s), std::nullopt);
  EXPECT_EQ(cat.remaining_stdout(), "no newline");
  // A second call returns nothing, so remaining_stdout hands out the buffered rest once rather
  // than replaying it.
  EXPECT_EQ(cat.remaining_stdout(), "");
}

TEST_F(ChildProcessTest, ReportsExitStatusAndBothStreams) {
  struct Case {
    std::string script;
    int status;
    std::string out;
    std::string err;
  };
  // The second case keeps output without a final newline byte for byte; the third has the shell
  // signal itself, and the expected status is 128 plus the signal number, in shell style.
  const std::vector<Case> cases = {
      {"echo x >&2; exit 3", 3, "", "x\n"},
      {"printf 'a\\nb'; printf e >&2; exit 0", 0, "a\nb", "e"},
      {"echo partial; kill -TERM $$", 128 + SIGTERM, "partial\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // run_process runs the child to completion and returns its status together with all of stdout
    // and stderr.
    RunResult result = run_process("/bin/sh", {"-c", c.script}, env_);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(ChildProcessTest, LargeOutputsNeverStallTheChild) {
  // A megabyte through cat: stdin is written while stdout fills, which deadlocks unless the
  // writer drains stdout as it goes.
  std::string input;
  // Appends numbered lines until the input reaches 1 << 20 bytes (1,048,576); the last line may
  // push it slightly past that size.
  for (int i = 0; input.size() < (1 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  RunResult echoed = run_process("/bin/cat", {}, env_, input);
  EXPECT_EQ(echoed.status, 0);
  // Sizes are compared first so a mismatch shows two numbers; EXPECT_TRUE on the equality keeps a
  // megabyte of text out of the failure message.
  EXPECT_EQ(echoed.out.size(), input.size());
  EXPECT_TRUE(echoed.out == input);

  // A megabyte on stderr before the first stdout line: only a concurrent stderr reader lets the
  // child get as far as "done".
  ChildProcess noisy = ChildProcess::start(
      "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done"}, env_,
      StdinMode::DevNull);
  // With stdin at /dev/null the shell never waits for input, so "done" can arrive only if the
  // megabyte written to stderr was drained while it was produced.
  EXPECT_EQ(noisy.read_line(), "done");
  EXPECT_EQ(noisy.wait(), 0);
  // head -c 1048576 yields 1 << 20 zero bytes and tr turns each one into 'e', so stderr_text must
  // hold exactly that many.
  EXPECT_EQ(noisy.stderr_text(), std::string(1 << 20, 'e'));
}

TEST_F(ChildProcessTest, StdinFromDevNullEndsAtOnce) {
  ChildProcess cat = ChildProcess::start("/bin/cat", {}, env_, StdinMode::DevNull);
  // cat reads end of file from /dev/null at once and exits 0, well inside the five-second limit.
  EXPECT_EQ(cat.wait(5s), 0);
  EXPECT_EQ(cat.remaining_stdout(), "");
}

TEST_F(ChildProcessTest, ReadLineGivesUpAfterItsTimeout) {
  ChildProcess silent = ChildProcess::start("/bin/cat", {}, env_);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_line(200ms), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows read_line did not give up early; the upper bound catches a read that
  // ignores its timeout and blocks.
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 3s);
  // Still usable after a timeout.
  silent.write_stdin("late\n");
  EXPECT_EQ(silent.read_line(), "late");
}

TEST_F(ChildProcessTest, WaitTimeoutKillsTheWholeProcessGroup) {
  ChildProcess shell =
      ChildProcess::start("/bin/sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!; wait"}, env_);
  // The shell backgrounds a sleep, prints its pid through $! and then waits for it, so the shell
  // never exits on its own.
  std::optional<std::string> grandchild = shell.read_line();
  ASSERT_TRUE(grandchild.has_value());
  int status = 0;
  // EXPECT_NONFATAL_FAILURE captures the failure that wait raises on timeout and checks its text,
  // so this passes only if the timeout is reported; status becomes -1.
  EXPECT_NONFATAL_FAILURE(status = shell.wait(300ms), "did not exit within 300 ms");
  EXPECT_EQ(status, -1);
  // Both the shell and the grandchild must vanish, which shows the kill reached the whole process
  // group; eventually polls because a process does not disappear instantly.
  EXPECT_TRUE(eventually([&] { return process_gone(shell.pid()); }));
  EXPECT_TRUE(eventually([&] { return process_gone(std::stoi(*grandchild)); }));
}

TEST_F(ChildProcessTest, DestructorKillsWhatTheChildLeftBehind) {
  pid_t grandchild = 0;
  {
    ChildProcess shell =
        ChildProcess::start("/bin/sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!"}, env_);
    EXPECT_EQ(shell.wait(), 0);
    // value_or("0") turns a missing line into 0, which the next assertion rejects.
    grandchild = std::stoi(shell.read_line().value_or("0"));
    ASSERT_GT(grandchild, 0);
    // The grandchild is alive here, so its later disappearance can only come from the ChildProcess
    // destructor at the closing brace.
    ASSERT_FALSE(process_gone(grandchild));
  }
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(ChildProcessTest, MissingProgramFailsTheTestWithoutCrashing) {
  int status = 0;
  // The path does not exist inside the temp directory; starting it must raise a nonfatal "cannot
  // start" failure and leave wait returning -1, with no crash.
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess missing = ChildProcess::start(dir_.path() / "no-such-program", {}, env_);
        status = missing.wait();
      },
      "cannot start");
  EXPECT_EQ(status, -1);
}

// --- Env ---------------------------------------------------------------------------------------

class EnvTest : public ::testing::Test {
 protected:
  // Sets a variable in the test process for the duration of the test.
  void set_parent(const std::string& name, const std::string& value) {
    // Records the previous value, or nullopt when the variable was unset, before overwriting it,
    // so TearDown can restore the parent exactly.
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void TearDown() override {
    // Restores in reverse order, so a name set twice ends with its earliest saved value, the one
    // from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, ChildSeesACleanEnvironmentWithItsOwnAppFolder) {
  // Each of these is set in the parent below, and none of them may reach a child started through
  // Env.
  const std::vector<std::string> removed = {
      "NV_API_KEY",    "NV_APPLICATION_KEY", "NV_APP_KEY", "NV_LOG",     "NV_CREDENTIAL_KEY",
      "APPDATA",       "XDG_DATA_HOME",      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
      "https_proxy",   "ALL_PROXY",          "all_proxy",  "NO_PROXY",   "no_proxy",
      "SSL_CERT_FILE", "CURL_CA_BUNDLE",     "BROWSER",
  };
  for (const auto& name : removed) set_parent(name, "from-parent");
  // LOCALAPPDATA is replaced rather than removed: the child must see the temp directory, and the
  // parent's value must not appear anywhere.
  set_parent("LOCALAPPDATA", "/parent/appdata");
  set_parent("HARNESS_PROBE", "kept");

  RunResult result = run_process("/usr/bin/env", {}, Env(dir_.path()));
  ASSERT_EQ(result.status, 0) << result.err;
  for (const auto& name : removed) {
    // Finds the name at the start of a line; the first line of env's output has no newline before
    // it, hence the separate starts_with check.
    EXPECT_EQ(result.out.find("\n" + name + "="), std::string::npos) << name;
    EXPECT_FALSE(result.out.starts_with(name + "=")) << name;
  }
  EXPECT_NE(result.out.find("LOCALAPPDATA=" + dir_.path().string() + "\n"), std::string::npos);
  EXPECT_NE(result.out.find("HARNESS_PROBE=kept\n"), std::string::npos);
  EXPECT_EQ(result.out.find("/parent/appdata"), std::string::npos);

  Env overridden(dir_.path());
  // set and unset return the Env, so calls chain; the value "a=b" must come through whole, with
  // only its first '=' ending the name.
  overridden.set("NV_API_KEY", "override").unset("HARNESS_PROBE").set("HARNESS_NEW", "a=b");
  RunResult with_overrides = run_process("/usr/bin/env", {}, overridden);
  EXPECT_NE(with_overrides.out.find("NV_API_KEY=override\n"), std::string::npos);
  EXPECT_NE(with_overrides.out.find("HARNESS_NEW=a=b\n"), std::string::npos);
  EXPECT_EQ(with_overrides.out.find("HARNESS_PROBE="), std::string::npos);
}

// --- Files -------------------------------------------------------------------------------------

TEST(HarnessFilesTest, ReadLogsJoinsTheDailyFilesInDateOrder) {
  TempDir dir;
  // A folder without logs and a missing file both read as empty text rather than failing.
  EXPECT_EQ(read_logs(dir.path()), "");
  EXPECT_EQ(read_file(dir.path() / "missing"), "");

  auto logs = dir.path() / "Norvane" / "logs";
  std::filesystem::create_directories(logs);
  // Written in reverse order, so the final check shows read_logs orders the files by their names;
  // the unrelated file must be left out.
  write_file(logs / "norvane_mcp_cli.log.2026-01-22", "second day\n");
  write_file(logs / "norvane_mcp_cli.log.2026-01-21", "first day\n");
  write_file(logs / "unrelated.txt", "not a log\n");
  EXPECT_EQ(read_logs(dir.path()), "first day\nsecond day\n");
}

// --- TLS world ---------------------------------------------------------------------------------

// One GET through `proxy_url` on `handle`, trusting `ca_file` when given and the system store
// otherwise. Proxy variables of the environment play no part.
CurlReply fetch(CURL* handle, const std::string& url, const std::string& proxy_url,
                const std::optional<std::filesystem::path>& ca_file) {
  // Both timeouts bound each request, so a stuck tunnel fails the test instead of hanging it.
  return curl_perform(
      handle, {.url = url,
               .proxy = proxy_url,
               .trust = ca_file ? CurlRequest::Trust::CaFile : CurlRequest::Trust::SystemStore,
               .ca_file = ca_file.value_or(std::filesystem::path()),
               .timeout_seconds = 20,
               .connect_timeout_seconds = 10});
}

// Lets unique_ptr release a handle with curl_easy_cleanup when it leaves scope.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

class TlsWorldTest : public ::testing::Test {
 protected:
  // libcurl global setup, done once for the suite before any handle is created.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    ca_.write_ca_file(ca_file_);
    // The server certificate is issued by the test CA for api.norvane.com only, which the case of
    // a name missing from the certificate relies on.
    TestCa::Issued issued = ca_.issue({"api.norvane.com"}, dir_.path());
    server_ =
        std::make_unique<httplib::SSLServer>(issued.cert_file.c_str(), issued.key_file.c_str());
    // Stops the test before a server thread is started on a server whose certificate or key failed
    // to load.
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/x", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello through the tunnel", "text/plain");
    });
    server_thread_ = std::make_unique<ServerThread>(*server_);
    server_port_ = server_thread_->port();
    proxy_ = std::make_unique<ConnectProxy>();
    // Clients ask for the real host name on port 443, and the proxy tunnels that name to the local
    // server's port.
    proxy_->route("api.norvane.com:443", server_port_);
  }

  void TearDown() override {
    // The proxy is stopped before the server thread; a test may already have reset it, and reset
    // on an empty pointer does nothing.
    proxy_.reset();
    server_thread_.reset();
  }

  TempDir dir_;
  TestCa ca_;
  std::filesystem::path ca_file_ = dir_.path() / "ca.pem";
  std::unique_ptr<httplib::SSLServer> server_;
  int server_port_ = 0;
  std::unique_ptr<ServerThread> server_thread_;
  std::unique_ptr<ConnectProxy> proxy_;
};

TEST_F(TlsWorldTest, TrustedCaReachesTheServerUnderItsRealName) {
  CurlPtr handle(curl_easy_init());
  CurlReply outcome = fetch(handle.get(), "https://api.norvane.com/x", proxy_->url(), ca_file_);
  EXPECT_EQ(outcome.code, CURLE_OK) << curl_easy_strerror(outcome.code);
  // connect_code is the proxy's answer to CONNECT, and status is the answer of the server at the
  // end of the tunnel.
  EXPECT_EQ(outcome.connect_code, 200);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "hello through the tunnel");
  // Exactly one CONNECT was made, and it names the host and port 443, not the local server port.
  EXPECT_EQ(proxy_->connect_targets(), std::vector<std::string>{"api.norvane.com:443"});
}

TEST_F(TlsWorldTest, UntrustedOrMisnamedOrUnroutedTargetsFail) {
  TestCa stranger;
  auto stranger_file = dir_.path() / "stranger.pem";
  stranger.write_ca_file(stranger_file);
  // Same server, but a name its certificate does not carry.
  proxy_->route("APP.norvane.com:443", server_port_);

  struct Case {
    const char* what;
    std::string url;
    std::optional<std::filesystem::path> ca;
    CURLcode code;
    long connect_code;
  };
  // The first three fail while certificates are checked inside a tunnel the proxy already opened
  // with 200; only the unrouted host is refused by the proxy itself, with 502.
  const std::vector<Case> cases = {
      {"system store only", "https://api.norvane.com/x", std::nullopt,
       CURLE_PEER_FAILED_VERIFICATION, 200},
      {"another CA", "https://api.norvane.com/x", stranger_file, CURLE_PEER_FAILED_VERIFICATION,
       200},
      {"name not in certificate", "https://app.norvane.com/x", ca_file_,
       CURLE_PEER_FAILED_VERIFICATION, 200},
      // libcurl 7.88 reports a refused CONNECT as a receive error.
      {"unrouted", "https://mcp.norvane.com/x", ca_file_, CURLE_RECV_ERROR, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CurlPtr handle(curl_easy_init());
    CurlReply outcome = fetch(handle.get(), c.url, proxy_->url(), c.ca);
    EXPECT_EQ(outcome.code, c.code) << curl_easy_strerror(outcome.code);
    EXPECT_EQ(outcome.connect_code, c.connect_code);
    EXPECT_EQ(outcome.body, "");
  }
  // The route was added as APP.norvane.com, yet the lowercase request got a tunnel, so route names
  // match regardless of letter case; failed verifications still record their CONNECT.
  EXPECT_EQ(proxy_->connect_targets(),
            (std::vector<std::string>{"api.norvane.com:443", "api.norvane.com:443",
                                      "app.norvane.com:443", "mcp.norvane.com:443"}));
}

TEST_F(TlsWorldTest, KeepAliveTunnelsAreReusedAndEndWithTheProxy) {
  CurlPtr kept(curl_easy_init());
  // The same handle is reused for all three requests, so libcurl can keep the first tunnel alive.
  for (int i = 0; i < 3; ++i) {
    CurlReply outcome = fetch(kept.get(), "https://api.norvane.com/x", proxy_->url(), ca_file_);
    EXPECT_EQ(outcome.code, CURLE_OK) << curl_easy_strerror(outcome.code);
    EXPECT_EQ(outcome.body, "hello through the tunnel");
  }
  // All three went through one tunnel; a second handle opens a second one.
  EXPECT_EQ(proxy_->connect_targets().size(), 1u);
  {
    CurlPtr other(curl_easy_init());
    EXPECT_EQ(fetch(other.get(), "https://api.norvane.com/x", proxy_->url(), ca_file_).code,
              CURLE_OK);
  }
  EXPECT_EQ(proxy_->connect_targets().size(), 2u);

  // `kept` still holds its tunnel open; stopping the proxy must not wait for it.
  auto started = std::chrono::steady_clock::now();
  proxy_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(TlsWorldTest, PlainProxyRequestsAreNotImplemented) {
  CurlPtr handle(curl_easy_init());
  CurlReply outcome = fetch(handle.get(), "http://api.norvane.com/x", proxy_->url(), ca_file_);
  // A plain http URL goes to the proxy as an ordinary request rather than CONNECT; curl succeeds
  // because it gets an HTTP reply, the 501, and no target is recorded.
  EXPECT_EQ(outcome.code, CURLE_OK);
  EXPECT_EQ(outcome.status, 501);
  EXPECT_TRUE(proxy_->connect_targets().empty());
}

}  // namespace
}  // namespace norvane::testing

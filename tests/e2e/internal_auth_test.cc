// Internal service authentication end to end: the built program obtains its bearer token from the
// token tool, played by a stand-in of the test's own found through a stand-in "which" on the PATH
// the test gives the program, and talks to the local MCP server over HTTPS through the CONNECT
// proxy. The stand-ins are /bin/sh scripts for the Linux program and, for the Windows program
// under Wine, copies of nv_tool_standin.exe from the Windows build found on WINEPATH (Wine gives a
// Windows program its own PATH, with WINEPATH appended).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "local_mcp_server.h"
#include "proxy_world.h"
#include "support/control_escape.h"
#include "tests/support/host/harness.h"
#include "tests/support/host/tls.h"
#include "tests/support/process_support.h"
#include "tests/support/tool_standin.h"

namespace norvane::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using process_support::eventually;
using process_support::process_gone;
using tool_standin::Play;

constexpr const char* FIRST_TOKEN = "internal-token-1";
constexpr const char* SECOND_TOKEN = "internal-token-2";

// Scripts for the Linux program; for the Windows one, the stand-in of its build.
tool_standin::Maker standin_maker() {
  auto exe = windows_program();
  if (!exe) return tool_standin::Maker::scripts();
  return tool_standin::Maker::windows(
      std::filesystem::path(*exe).parent_path() / "nv_tool_standin.exe",
      [](const std::filesystem::path& path) { return shown_path(path, {}); });
}

// Whether /proc/<pid>/stat shows a zombie. "pid (comm) state ...": comm may hold spaces and
// parentheses, so the state is read after the last ')'.
bool is_zombie(const std::string& stat) {
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The live processes whose first argument is one of `names`. Wine shows a Windows process with
// the first word of its Windows command line there: the program as its starter named it.
std::vector<pid_t> processes_named(const std::vector<std::string>& names) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    if (std::ranges::find(names, cmdline.substr(0, cmdline.find('\0'))) == names.end()) continue;
    if (is_zombie(read_file(entry.path() / "stat"))) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

std::string config_text(const std::string& audience, const std::string& datacenter) {
  return "{\n  \"base_api_domain\": null,\n  \"endpoint_path\": null,\n"
         "  \"internal_auth_audience\": " +
         audience + ",\n  \"internal_auth_datacenter\": " + datacenter + "\n}";
}

// The nvtool call line the scripts record: each argument in angle brackets, then VAULT_ADDR.
std::string tool_call(const std::string& audience, const std::string& datacenter) {
  return "<auth><token><" + audience + "><--datacenter><" + datacenter +
         "><--issuer><classic> VAULT_ADDR=https://vault." + datacenter + "\n";
}

// Whether the log holds a record of `level` from the internal_auth module whose message is
// exactly `message` (which may span lines).
bool has_internal_auth_record(const std::string& logs, const std::string& level,
                              const std::string& message) {
  for (auto at = logs.find(": " + message + "\n"); at != std::string::npos;
       at = logs.find(": " + message + "\n", at + 1)) {
    auto line_start = logs.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    std::string prefix = logs.substr(line_start, at - line_start);
    if (prefix.find(" " + level + " ") != std::string::npos &&
        prefix.find("norvane_mcp_cli::internal_auth: src/internal_auth/") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A proxy world whose server wants a bearer token instead of API keys, with no API keys in the
// program's environment, and a PATH (for the Windows program WINEPATH) holding only the test's own
// "which" and "nvtool".
class InternalWorld {
 public:
  InternalWorld() : https_({"api.norvane.com"}), env_(appdata_.path()) {
    LocalMcpServer::Options options;
    options.path = DEFAULT_ENDPOINT_PATH;
    options.tls_cert_file = https_.cert_file();
    options.tls_key_file = https_.key_file();
    options.required_bearer = FIRST_TOKEN;
    server_ = std::make_unique<LocalMcpServer>(options);
    server_->start();
    https_.route({"api.norvane.com"}, server_->port());

    std::filesystem::create_directory(bin());
    https_.set_env(env_);
    env_.unset("VAULT_ADDR");
    // The Windows program searches Wine's PATH, which ends in WINEPATH; the Unix PATH stays as it
    // is for scripts/wine-run.
    if (maker_.windows()) {
      env_.set("WINEPATH", shown_path(bin(), {}));
    } else {
      env_.set("PATH", bin().string());
    }
    set_token(FIRST_TOKEN);
    write_which({.out = tool_text() + "\n"});
    write_tool({.out_file = dir() / "token"});
  }

  LocalMcpServer& server() { return *server_; }
  Env& env() { return env_; }
  std::filesystem::path dir() const { return scratch_.path(); }
  std::filesystem::path bin() const { return scratch_.path() / "bin"; }
  std::filesystem::path tool() const { return maker_.program(bin(), "nvtool"); }
  // The tool's path as "which" prints it and the program shows it.
  std::string tool_text() const { return maker_.text(tool()); }
  const tool_standin::Maker& maker() const { return maker_; }
  std::filesystem::path config_file() const {
    return appdata_.path() / "Norvane" / "norvane_mcp_cli.json";
  }
  std::string logs() const { return read_logs(appdata_.path()); }

  ChildProcess start(const std::vector<std::string>& args = {}) {
    return ChildProcess::start(cli_path(), args, env_);
  }

  // What the tool prints next.
  void set_token(const std::string& token) { write_file(dir() / "token", token); }

  // A "which" that records its call in "which_calls" and then does `play`.
  void write_which(Play play) {
    play.record_calls = dir() / "which_calls";
    maker_.write(bin(), "which", play);
  }
  void remove_which() { maker_.remove(bin(), "which"); }
  // An nvtool that appends its call to "calls" and then does `play`.
  void write_tool(Play play) {
    play.record_calls = dir() / "calls";
    maker_.write(bin(), "nvtool", play);
  }
  std::string calls() const { return read_file(dir() / "calls"); }

  void write_config(const std::string& audience, const std::string& datacenter) {
    std::filesystem::create_directories(config_file().parent_path());
    write_file(config_file(), config_text(audience, datacenter));
  }

 private:
  TempDir appdata_;
  TempDir scratch_;
  std::unique_ptr<LocalMcpServer> server_;
  HttpsHosts https_;
  Env env_;
  tool_standin::Maker maker_ = standin_maker();
};

TEST(InternalAuth, OptionsAreSavedAndTheToolsTokenReachesTheServerInThisAndLaterRuns) {
  InternalWorld world;
  struct Run {
    std::vector<std::string> args;
    std::string call;
    std::string config;
  } runs[] = {
      {{"--internal-auth-audience", "api://mcp", "--internal-auth-datacenter", "eu1.prod.nvd"},
       tool_call("api://mcp", "eu1.prod.nvd"),
       config_text("\"api://mcp\"", "\"eu1.prod.nvd\"")},
      {{},
       tool_call("api://mcp", "eu1.prod.nvd"),
       config_text("\"api://mcp\"", "\"eu1.prod.nvd\"")},
      {{"--audience", "second audience", "--datacenter", "us5.prod.nvd"},
       tool_call("second audience", "us5.prod.nvd"),
       config_text("\"second audience\"", "\"us5.prod.nvd\"")},
      {{},
       tool_call("second audience", "us5.prod.nvd"),
       config_text("\"second audience\"", "\"us5.prod.nvd\"")},
  };
  for (const auto& run : runs) {
    std::filesystem::remove(world.dir() / "calls");
    std::filesystem::remove(world.dir() / "which_calls");
    std::size_t before = world.server().requests().size();
    auto proxy = world.start(run.args);
    EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"));
    EXPECT_EQ(roundtrip(proxy, tools_call_request(2, "hi")),
              R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}]}})");
    proxy.close_stdin();
    EXPECT_EQ(proxy.wait(), 0) << proxy.stderr_text();

    EXPECT_EQ(world.calls(), run.call);
    EXPECT_EQ(read_file(world.dir() / "which_calls"), "<nvtool> VAULT_ADDR=\n");
    EXPECT_EQ(read_file(world.config_file()), run.config);
    auto requests = world.server().requests();
    ASSERT_EQ(requests.size(), before + 2);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Authorization"), std::string("Bearer ") + FIRST_TOKEN);
      EXPECT_EQ(requests[i].header("Accept"), "application/json, text/event-stream");
      EXPECT_EQ(requests[i].header("nv-api-key"), "");
      EXPECT_EQ(requests[i].header("nv-application-key"), "");
    }
  }
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Using internal service authentication"), std::string::npos);
  EXPECT_TRUE(has_internal_auth_record(logs, " INFO", "using nvtool bin: " + world.tool_text()))
      << logs;
  EXPECT_EQ(logs.find(FIRST_TOKEN), std::string::npos);
}

TEST(InternalAuth, AStoredAudienceEvenEmptyWithoutDatacenterAsksForTheDefaultDatacenter) {
  InternalWorld world;
  world.write_config("\"\"", "null");
  auto proxy = world.start();
  EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"));
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
  EXPECT_EQ(world.calls(), tool_call("", "us1.staging.nvd"));
  EXPECT_EQ(read_file(world.config_file()), config_text("\"\"", "null"));
}

TEST(InternalAuth, BothApiKeysOrAForceFlagWinOverAStoredAudience) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::string log_line;
    bool tool_runs;
  } cases[] = {
      {{{"NV_API_KEY", "k"}, {"NV_APPLICATION_KEY", "a"}},
       {},
       "Using API key authentication",
       false},
      {{{"NV_API_KEY", "k"}, {"NV_APP_KEY", "a"}}, {}, "Using API key authentication", false},
      {{{"NV_API_KEY", "k"}}, {}, "Using internal service authentication", true},
      {{{"NV_APPLICATION_KEY", "a"}}, {}, "Using internal service authentication", true},
      {{}, {"--force-oauth"}, "Force OAuth enabled, using OAuth authentication", false},
      {{{"NV_API_KEY", "k"}, {"NV_APPLICATION_KEY", "a"}},
       {"--force-oauth"},
       "Force OAuth enabled, using OAuth authentication",
       false},
      {{}, {"--force-refresh"}, "Force refresh requested", false},
  };
  for (const auto& c : cases) {
    InternalWorld world;
    world.server().set_required_bearer(std::nullopt);
    world.write_config("\"aud\"", "null");
    for (const auto& [name, value] : c.env) world.env().set(name, value);
    auto proxy = world.start(c.args);
    proxy.write_stdin(initialize_request() + "\n");
    // OAuth may wait for a browser login; the decision is in the log before any credential.
    bool logged = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !logged && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      logged = world.logs().find(c.log_line) != std::string::npos;
    }
    EXPECT_TRUE(logged) << c.log_line << "\n" << world.logs();
    if (c.tool_runs) {
      EXPECT_TRUE(proxy.read_line().has_value()) << proxy.stderr_text();
      EXPECT_EQ(world.calls(), tool_call("aud", "us1.staging.nvd"));
    } else {
      if (c.log_line == "Using API key authentication") {
        EXPECT_TRUE(proxy.read_line().has_value()) << proxy.stderr_text();
        EXPECT_EQ(world.server().requests().at(0).header("nv-api-key"), "k");
      }
      EXPECT_EQ(world.calls(), "") << c.log_line;
      EXPECT_FALSE(std::filesystem::exists(world.dir() / "which_calls")) << c.log_line;
    }
  }
}

TEST(InternalAuth, A401RunsTheToolAgainAndResendsTheMessageWithTheNewToken) {
  InternalWorld world;
  world.write_config("\"aud\"", "\"dc1\"");
  auto proxy = world.start({"--test-drive", "Demo"});
  EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"));

  // The server stops taking the first token; the tool now hands out the second.
  world.server().set_required_bearer(SECOND_TOKEN);
  world.set_token(SECOND_TOKEN);
  EXPECT_EQ(roundtrip(proxy, tools_call_request(2, "again")),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"again","type":"text"}]}})");
  EXPECT_EQ(world.calls(), tool_call("aud", "dc1") + tool_call("aud", "dc1"));

  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + FIRST_TOKEN);
  EXPECT_EQ(requests[1].body, requests[2].body);
  for (int i : {0, 1}) {
    EXPECT_EQ(requests[i].header("Accept"), "application/json, text/event-stream");
    // Wine's WinHTTP sends an empty body for a chunked request, so the Windows program sends the
    // length instead.
    EXPECT_EQ(requests[i].header("Transfer-Encoding"), windows_program() ? "" : "chunked");
    EXPECT_EQ(requests[i].header("test-drive-demo"), "1");
  }
  // The renewed headers are the plain set: JSON only, no chunked body, no test-drive header.
  EXPECT_EQ(requests[2].header("Authorization"), std::string("Bearer ") + SECOND_TOKEN);
  EXPECT_EQ(requests[2].header("Accept"), "application/json");
  EXPECT_EQ(requests[2].header("Transfer-Encoding"), "");
  EXPECT_EQ(requests[2].header("test-drive-demo"), "");
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), requests[1].header("Mcp-Session-Id"));

  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
  std::string logs = world.logs();
  EXPECT_NE(logs.find("Unauthorized response, attempting token refresh (attempt 1)"),
            std::string::npos);
  EXPECT_NE(logs.find("Attempting to refresh internal auth token due to authorization error"),
            std::string::npos);
  EXPECT_NE(logs.find("Successfully obtained new token through internal auth"), std::string::npos);
  EXPECT_EQ(logs.find(SECOND_TOKEN), std::string::npos);
}

TEST(InternalAuth, SeveralRejectedRequestsAtOnceShareOneNewToken) {
  InternalWorld world;
  world.write_config("\"aud\"", "\"dc1\"");
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty());
  world.server().set_required_bearer(SECOND_TOKEN);
  world.set_token(SECOND_TOKEN);
  std::string lines;
  for (int id = 10; id < 16; ++id)
    lines += tools_call_request(id, "call " + std::to_string(id)) + "\n";
  proxy.write_stdin(lines);
  std::set<std::string> replies;
  for (int i = 0; i < 6; ++i) {
    auto line = proxy.read_line(20s);
    ASSERT_TRUE(line) << "only " << i << " replies";
    replies.insert(*line);
  }
  for (int id = 10; id < 16; ++id) {
    EXPECT_EQ(
        replies.count(fmt::format(
            R"({{"id":{},"jsonrpc":"2.0","result":{{"content":[{{"text":"call {}","type":"text"}}]}}}})",
            id, id)),
        1u);
  }
  // The tool ran once at start-up and once for all six rejections.
  EXPECT_EQ(world.calls(), tool_call("aud", "dc1") + tool_call("aud", "dc1"));
  int renewed = 0;
  for (const auto& request : world.server().requests()) {
    if (request.header("Authorization") == std::string("Bearer ") + SECOND_TOKEN) ++renewed;
  }
  EXPECT_EQ(renewed, 6);
}

TEST(InternalAuth, TheLineBreakATokenToolPrintsAfterItsTokenIsNotSent) {
  InternalWorld world;
  world.write_config("\"aud\"", "null");
  world.set_token(std::string(FIRST_TOKEN) + "\n");
  auto proxy = world.start();
  EXPECT_EQ(roundtrip(proxy, initialize_request()).substr(0, 23), R"({"id":1,"jsonrpc":"2.0")")
      << proxy.stderr_text();
  // The renewal after a 401 takes the same care, here of a CR LF.
  world.server().set_required_bearer(SECOND_TOKEN);
  world.set_token(std::string(SECOND_TOKEN) + "\r\n");
  EXPECT_EQ(roundtrip(proxy, tools_call_request(2, "on")),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"on","type":"text"}]}})")
      << proxy.stderr_text();
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
  auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + FIRST_TOKEN);
  EXPECT_EQ(requests[2].header("Authorization"), std::string("Bearer ") + SECOND_TOKEN);
}

TEST(InternalAuth, ANewTokenRejectedBeforeAnySuccessEndsTheMessage) {
  InternalWorld world;
  world.write_config("\"aud\"", "null");
  auto proxy = world.start();
  EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"));
  // The server takes no token any more; the tool keeps handing out one.
  world.server().set_required_bearer("nothing the tool prints");
  const std::string EXPECTED_ERROR =
      R"({"error":{"code":-32603,"data":"HTTP 401 Unauthorized - Unauthorized","message":"Internal error"},"id":2,"jsonrpc":"2.0"})";
  EXPECT_EQ(roundtrip(proxy, tools_call_request(2, "x")), EXPECTED_ERROR);
  // Start-up, then one renewal: the renewed token was rejected as well.
  EXPECT_EQ(world.calls(),
            tool_call("aud", "us1.staging.nvd") + tool_call("aud", "us1.staging.nvd"));
  EXPECT_EQ(world.server().requests().size(), 3u);
  // Once the server takes the token again, all is as before.
  world.server().set_required_bearer(FIRST_TOKEN);
  EXPECT_EQ(roundtrip(proxy, tools_call_request(3, "y")),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"y","type":"text"}]}})");
  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(), 0);
}

TEST(InternalAuth, A401AfterTheAudienceWasRemovedFromTheConfigurationEndsTheRun) {
  InternalWorld world;
  world.write_config("\"aud\"", "null");
  auto proxy = world.start();
  EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"));
  world.write_config("null", "null");
  world.server().set_required_bearer(SECOND_TOKEN);
  proxy.write_stdin(tools_call_request(2, "x") + "\n");
  EXPECT_EQ(proxy.wait(), 1);
  EXPECT_EQ(proxy.stderr_text(), "Error: HTTP 401 Unauthorized - Unauthorized\n");
  EXPECT_EQ(proxy.remaining_stdout(), "");
  EXPECT_EQ(world.calls(), tool_call("aud", "us1.staging.nvd"));
}

TEST(InternalAuth, ARenewalFailingWhileALineIsWrittenEndsTheRunWithTheLineWhole) {
  InternalWorld world;
  world.write_config("\"aud\"", "null");
  const std::string big(8 << 20, 'x');
  std::atomic<bool> line_begun{false};
  world.server().set_raw_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (rpc_method(req.body) != "tools/call") return false;
    if (json::parse(req.body)["id"] == 3) {
      res.set_content(R"({"jsonrpc":"2.0","id":3,"result":{"t":")" + big + R"("}})",
                      "application/json");
      return true;
    }
    // The first call is rejected once the second one's reply is being written.
    for (int i = 0; i < 6000 && !line_begun; ++i) std::this_thread::sleep_for(10ms);
    res.status = 401;
    res.set_content("Unauthorized", "text/plain");
    return true;
  });
  auto proxy = world.start();
  ASSERT_FALSE(roundtrip(proxy, initialize_request()).empty()) << proxy.stderr_text();
  // From now on the tool fails, so the renewal after the 401 fails and ends the run.
  world.write_tool({.err = "no ticket\n", .exit_code = 1});
  // The first call is sent by the thread that runs the loop, which ends the run when the call's
  // renewal fails; the second by another thread, whose line fills the pipe, which this test leaves
  // unread: so the proxy is in the middle of that line when the run ends.
  proxy.write_stdin(tools_call_request(2, "x") + "\n" + tools_call_request(3, "y") + "\n");
  ASSERT_TRUE(proxy.wait_for_output(60s));
  line_begun = true;
  ASSERT_TRUE(eventually(
      [&] { return world.logs().find("Failed to obtain new token") != std::string::npos; }, 20s))
      << world.logs();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(proxy.wait(), 1);
  std::string out = proxy.remaining_stdout();
  ASSERT_TRUE(out.ends_with("\n")) << out.size() << " bytes without a line end";
  EXPECT_EQ(out, R"({"id":3,"jsonrpc":"2.0","result":{"t":")" + big + "\"}}\n");
  EXPECT_EQ(proxy.stderr_text(),
            "Error: " +
                escape_controls(std::string("nvtool command failed, code: exit code: 1, stderr: "
                                            "no ticket\n")) +
                "\n");
  EXPECT_EQ(world.calls(),
            tool_call("aud", "us1.staging.nvd") + tool_call("aud", "us1.staging.nvd"));
}

TEST(InternalAuth, AToolThatFailsAtStartUpEndsTheRunWithItsText) {
  const tool_standin::Maker maker = standin_maker();
  const std::string nowhere = maker.text(std::filesystem::path("/nowhere") / "nvtool");
  struct Case {
    std::optional<Play> which;  // else the world's which
    std::optional<Play> tool;   // else the world's tool
    std::string error;
    bool logged;  // the error is an ERROR record of the module too
  } cases[] = {
      {std::nullopt, Play{.out = "partial", .err = "no ticket for \"aud\"\n", .exit_code = 1},
       "nvtool command failed, code: exit code: 1, stderr: no ticket for \"aud\"\n", true},
      {std::nullopt, Play{.killed = true},
       "nvtool command failed, code: " + maker.killed_exit_status() + ", stderr: ", true},
      {Play{.out = nowhere + "\n"}, std::nullopt,
       "nvtool token retrieval failed for bin '" + nowhere + "': entity not found", true},
      {std::nullopt, Play{.out = "tok\377"}, "invalid utf-8 sequence of 1 bytes from index 3",
       false},
      {std::nullopt, Play{.err = "x\377", .exit_code = 2},
       "invalid utf-8 sequence of 1 bytes from index 1", false},
  };
  for (const auto& c : cases) {
    InternalWorld world;
    world.write_config("\"aud\"", "null");
    if (c.which) world.write_which(*c.which);
    if (c.tool) world.write_tool(*c.tool);
    auto proxy = world.start();
    proxy.write_stdin(initialize_request() + "\n");
    EXPECT_EQ(proxy.wait(), 1) << c.error;
    // The tool's own text is outside text: its line breaks reach the terminal and the log escaped.
    const std::string shown = escape_controls(c.error);
    EXPECT_EQ(proxy.stderr_text(), "Error: " + shown + "\n");
    EXPECT_EQ(proxy.remaining_stdout(), "");
    EXPECT_TRUE(world.server().requests().empty());
    EXPECT_EQ(has_internal_auth_record(world.logs(), "ERROR", shown), c.logged) << shown << "\n"
                                                                                << world.logs();
  }
}

TEST(InternalAuth, WithoutAUsableWhichTheToolRunsByItsName) {
  struct Case {
    std::optional<Play> which;  // none: no which at all
    std::string level;          // of the record, if any
    std::string record;
  } cases[] = {
      {std::nullopt, "ERROR", "which check could not exec: entity not found"},
      {Play{.err = "which: \"nvtool\"\tnot found\n\\bin\n", .exit_code = 1}, " WARN",
       R"(which command failed, code: exit code: 1, stderr: Some("which: \"nvtool\"\tnot found\n\\bin\n"))"},
      {Play{.err = "\377", .exit_code = 3}, " WARN",
       "which command failed, code: exit code: 3, stderr: None"},
      // Output that is not UTF-8 is dropped without a record.
      {Play{.out = "/opt/\377/nvtool\n"}, "", ""},
  };
  for (const auto& c : cases) {
    InternalWorld world;
    world.write_config("\"aud\"", "null");
    if (c.which) {
      world.write_which(*c.which);
    } else {
      world.remove_which();
    }
    auto proxy = world.start();
    EXPECT_TRUE(roundtrip(proxy, initialize_request()).starts_with(R"({"id":1,"jsonrpc":"2.0")"))
        << proxy.stderr_text();
    EXPECT_EQ(world.calls(), tool_call("aud", "us1.staging.nvd"));
    proxy.close_stdin();
    EXPECT_EQ(proxy.wait(), 0);
    std::string logs = world.logs();
    EXPECT_TRUE(has_internal_auth_record(logs, " INFO", "using nvtool bin: nvtool")) << logs;
    if (!c.record.empty()) {
      EXPECT_TRUE(has_internal_auth_record(logs, c.level, c.record)) << c.record << "\n" << logs;
    } else {
      EXPECT_EQ(logs.find("which "), std::string::npos) << logs;
    }
  }
}

TEST(InternalAuth, ToolsThatReadStdinTakeNoneOfTheClientsMessages) {
  InternalWorld world;
  world.write_config("\"aud\"", "null");
  world.write_which({.save_stdin = world.dir() / "which_stdin", .out = world.tool_text() + "\n"});
  // Slow enough that the client's messages are all waiting on stdin while it runs.
  world.write_tool(
      {.save_stdin = world.dir() / "tool_stdin", .sleep = 1s, .out_file = world.dir() / "token"});
  auto proxy = world.start();
  proxy.write_stdin(initialize_request() + "\n" +
                    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                    R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +
                    tools_call_request(3, "last") + "\n");
  // The initialize is answered first; the two requests after it run side by side and may be
  // answered in either order.
  std::set<int> answered;
  for (int i = 0; i < 3; ++i) {
    auto line = proxy.read_line(15s);
    ASSERT_TRUE(line) << "only " << i << " replies\n" << proxy.stderr_text();
    int id = json::parse(*line)["id"].get<int>();
    if (i == 0) {
      EXPECT_EQ(id, 1) << *line;
    }
    answered.insert(id);
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(read_file(world.dir() / "which_stdin"), "");
  EXPECT_EQ(read_file(world.dir() / "tool_stdin"), "");
  EXPECT_EQ(world.server().requests().size(), 4u);
}

TEST(InternalAuth, AToolHangingPastThirtySecondsIsKilledAndTheRunFails) {
  InternalWorld world;
  world.write_config("\"aud\"", "null");
  auto pids = world.dir() / "pids";
  world.write_tool({.hang_pids = pids});
  // The tool and the grandchild it started, as far as this test can see them: by their ids on
  // Linux. A Windows process's id means nothing here, but both run the tool's exe, which the
  // program names as "which" printed it and the tool names itself by its full path.
  auto running = [&] {
    if (world.maker().windows()) return processes_named({world.tool_text()}).size();
    std::size_t count = 0;
    for (unsigned long id : tool_standin::hang_process_ids(pids)) {
      count += !process_gone(static_cast<pid_t>(id));
    }
    return count;
  };
  auto begin = std::chrono::steady_clock::now();
  auto proxy = world.start();
  proxy.write_stdin(initialize_request() + "\n");
  // Both are there while the program waits, which shows that the check below can see them.
  ASSERT_TRUE(eventually([&] { return tool_standin::hang_process_ids(pids).size() == 2; }, 20s))
      << proxy.stderr_text();
  EXPECT_EQ(running(), 2u);
  EXPECT_EQ(proxy.wait(60s), 1);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(proxy.stderr_text(), "Error: token retrieval timed out\n");
  EXPECT_GE(elapsed, 30s);
  EXPECT_LT(elapsed, 45s);
  EXPECT_TRUE(world.server().requests().empty());

  // The tool and what it started are gone, though the program ended right after the timeout.
  EXPECT_TRUE(eventually([&] { return running() == 0; }, 5s)) << running() << " still running";
}

}  // namespace
}  // namespace norvane::testing

// The command line of the built program: help, version, parse errors, the path commands, and the
// log file every start writes.
#include <gtest/gtest.h>

#include "tests/support/host/harness.h"

namespace norvane::testing {
namespace {

// One run of the program: its arguments, the expected exit status, texts stdout must and must not
// contain, and texts stderr must contain.
struct CliCase {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;
  std::vector<std::string> out_lacks;
  std::vector<std::string> err_has;
};

TEST(Cli, HelpVersionAndParseErrors) {
  // SHOWN must all appear in the help text and HIDDEN must not, though the error cases below show
  // that the hidden options are still accepted.
  const std::vector<std::string> SHOWN = {"--site",
                                          "--custom-domain",
                                          "--endpoint-path",
                                          "--force-oauth",
                                          "--force-refresh",
                                          "--help",
                                          "--version",
                                          "show-logs-path",
                                          "show-config-path",
                                          "logout",
                                          "login",
                                          "help",
                                          "Norvane site",
                                          "acme-corp.norvane.com"};
  const std::vector<std::string> HIDDEN = {"--local",         "--region",   "--test-drive",
                                           "--internal-auth", "--audience", "--datacenter"};
  // Exit status 2 marks a parse error. Site values are matched case-sensitively ("US1" is refused
  // with the allowed list). These pairs exclude each other: --custom-domain with --site or
  // --region, --force-oauth with --internal-auth-audience, --force-refresh with --audience, and
  // --datacenter with --site. An option standing where a value is due is not taken as that value,
  // so "--custom-domain --help" fails without printing help.
  const CliCase cases[] = {
      {{"--help"}, 0, SHOWN, HIDDEN, {}},
      {{"-h"}, 0, SHOWN, HIDDEN, {}},
      {{"help"}, 0, SHOWN, HIDDEN, {}},
      {{"help", "login"}, 0, {"Perform OAuth login interactively"}, {"--site"}, {}},
      {{"--version"}, 0, {"norvane_mcp_cli 0.2.8 (d2098f6)\n"}, {}, {}},
      {{"-V"}, 0, {"norvane_mcp_cli 0.2.8 (d2098f6)\n"}, {}, {}},
      {{"--site", "US1"}, 2, {}, {}, {"US1", "{us1,eu1,us3,us5,ap1,ap2,staging}", "Usage"}},
      {{"--site", "us1", "--custom-domain", "acme.example"}, 2, {}, {}, {"--custom-domain"}},
      {{"--region", "eu1", "--custom-domain", "acme.example"}, 2, {}, {}, {"--custom-domain"}},
      {{"--internal-auth-audience", "a", "--force-oauth"}, 2, {}, {}, {"--force-oauth"}},
      {{"--audience", "a", "--force-refresh"}, 2, {}, {}, {"--force-refresh"}},
      {{"--datacenter", "d", "--site", "us1"}, 2, {}, {}, {"--site"}},
      {{"--site"}, 2, {}, {}, {"--site"}},
      // Hidden options and aliases are named in errors as typed.
      {{"--region", "US1"}, 2, {}, {}, {"error: --region: US1 not in {", "Usage"}},
      {{"--internal-auth-audience", "a", "--force-oauth"},
       2,
       {},
       {},
       {"error: --force-oauth excludes --internal-auth-audience\n"}},
      // An option name is not the value of the option before it; "=" gives such a value.
      {{"--endpoint-path", "--force-oauth"},
       2,
       {},
       {},
       {"error: --endpoint-path: 1 required", "Usage"}},
      {{"--custom-domain", "--help"}, 2, {}, {"Options:"}, {"error: --custom-domain: 1 required"}},
      {{"--no-such-option"}, 2, {}, {}, {"--no-such-option"}},
      {{"no-such-command"}, 2, {}, {}, {"no-such-command"}},
      {{"logout", "extra"}, 2, {}, {}, {"extra"}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so the log and config checks see only this run.
    TempDir appdata;
    std::string name;
    // Arguments joined with a trailing space, used only to label failure messages.
    for (const auto& arg : c.args) name += arg + " ";
    auto run = run_program(c.args, Env(appdata.path()));
    EXPECT_EQ(run.status, c.status) << name << run.err;
    for (const auto& text : c.out_has) {
      EXPECT_NE(run.out.find(text), std::string::npos) << name << text;
    }
    for (const auto& text : c.out_lacks) {
      EXPECT_EQ(run.out.find(text), std::string::npos) << name << text;
    }
    for (const auto& text : c.err_has) {
      EXPECT_NE(run.err.find(text), std::string::npos) << name << text;
    }
    // A parse error writes nothing to stdout, and any other run writes nothing to stderr.
    if (c.status == 2) {
      EXPECT_EQ(run.out, "") << name;
    } else {
      EXPECT_EQ(run.err, "") << name;
    }
    // Every start logs, but no option is applied: the configuration is neither read nor written.
    EXPECT_NE(read_logs(appdata.path()).find("Starting Norvane MCP Proxy v0.2.8 (d2098f6)"),
              std::string::npos)
        << name;
    EXPECT_FALSE(std::filesystem::exists(appdata.path() / "Norvane" / "norvane_mcp_cli.json"))
        << name;
  }
}

TEST(Cli, PathCommandsPrintOneLineEach) {
  TempDir appdata;
  auto logs = run_program({"show-logs-path"}, Env(appdata.path()));
  EXPECT_EQ(logs.status, 0);
  EXPECT_EQ(logs.out, shown_path(appdata.path(), {"Norvane", "logs"}) + "\n");
  auto config = run_program({"show-config-path"}, Env(appdata.path()));
  EXPECT_EQ(config.status, 0);
  EXPECT_EQ(config.out, shown_path(appdata.path(), {"Norvane", "norvane_mcp_cli.json"}) + "\n");
  // Neither path command creates the configuration file it names.
  EXPECT_FALSE(std::filesystem::exists(appdata.path() / "Norvane" / "norvane_mcp_cli.json"));
  // With APPDATA only, everything moves there.
  TempDir roaming;
  Env env(appdata.path());
  env.unset("LOCALAPPDATA").set("APPDATA", roaming.path().string());
  EXPECT_EQ(run_program({"show-config-path"}, env).out,
            shown_path(roaming.path(), {"Norvane", "norvane_mcp_cli.json"}) + "\n");
}

// "2026-12-16T22:02:02.123456Z  INFO main ThreadId(01) norvane_mcp_cli: src/main.cc:23: ..."
bool has_layout(const std::string& line, const std::string& level, const std::string& thread,
                const std::string& target, const std::string& message) {
  // The first 28 characters hold a timestamp with six fractional digits: '-' at 4, 'T' at 10, '.'
  // at 19, 'Z' at 26 and a space at 27. The digit loop below checks the rest except 7, 13 and 16,
  // whose separators go unchecked.
  if (line.size() < 28 || line[4] != '-' || line[10] != 'T' || line[19] != '.' || line[26] != 'Z' ||
      line[27] != ' ') {
    return false;
  }
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 23, 24, 25}) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  // Level, thread and target follow, each with one space and the target with ": ". The caller
  // passes " INFO" with its leading space, matching the two spaces after 'Z' in the sample line.
  std::string rest = line.substr(28);
  std::string prefix = level + " " + thread + " " + target + ": ";
  if (!rest.starts_with(prefix)) return false;
  rest = rest.substr(prefix.size());
  // The source location runs to the first ": ", e.g. "src/main.cc:23"; it must start with "src/"
  // and hold ".cc:", and what follows must equal the message exactly.
  auto colon = rest.find(": ");
  if (colon == std::string::npos) return false;
  std::string location = rest.substr(0, colon);
  auto line_sep = location.rfind(':');
  return location.starts_with("src/") && line_sep != std::string::npos &&
         location.find(".cc:") != std::string::npos && rest.substr(colon + 2) == message;
}

TEST(Cli, EveryStartWritesTheDaysLogInTheFixedLayout) {
  TempDir appdata;
  auto run = run_program({"--version"}, Env(appdata.path()));
  ASSERT_EQ(run.status, 0);
  auto logs_dir = appdata.path() / "Norvane" / "logs";
  ASSERT_TRUE(std::filesystem::is_directory(logs_dir));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(logs_dir)) files.push_back(entry);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("norvane_mcp_cli.log.20"));
  std::string text = read_file(files[0]);
  ASSERT_FALSE(text.empty());
  // Only the first line is checked; with no newline, find gives npos and substr takes the whole
  // text.
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(has_layout(first, " INFO", "main ThreadId(01)", "norvane_mcp_cli",
                         "Starting Norvane MCP Proxy v0.2.8 (d2098f6)"))
      << first;
  // A second start appends to the same file.
  run_program({"--version"}, Env(appdata.path()));
  // Doubling holds only while each start writes the same number of bytes.
  EXPECT_EQ(read_file(files[0]).size(), 2 * text.size());
}

// A bare level such as "warn" leaves the transport module's DEBUG records on, and naming that
// module at info turns them off. An unknown level like "loud" is reported on stderr with "ignoring
// `", while the other directive still applies.
TEST(Cli, LogFilterDirectivesOnlyAdjustNamedTargets) {
  struct Case {
    std::string directives;
    bool proxy_debug_written;  // DEBUG records of the transport module
    std::string stderr_has;
  } cases[] = {
      {"", true, ""},
      {"warn", true, ""},
      {"norvane_mcp_cli::streamable_http=info", false, ""},
      {"norvane_mcp_cli::streamable_http=loud,norvane_mcp_cli=info", false, "ignoring `"},
  };
  for (const auto& c : cases) {
    TempDir appdata;
    Env env(appdata.path());
    // An empty case leaves NV_LOG unset, so the default filter is tested.
    if (!c.directives.empty()) env.set("NV_LOG", c.directives);
    // The endpoint is never reached: the proxy variable points at a closed loopback port, so the
    // request fails at once and its error line tells that both lines were handled.
    env.set("NV_API_KEY", "k")
        .set("NV_APPLICATION_KEY", "a")
        .set("HTTPS_PROXY", "http://127.0.0.1:1");
    auto run = ChildProcess::start(cli_path(), {"--site", "us1"}, env);
    // The proxy logs the non-JSON first line at DEBUG and sends no reply to it, so the first line
    // read answers the ping, with error code -32603 from the failed request.
    run.write_stdin("not json\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    auto reply = run.read_line();
    ASSERT_TRUE(reply) << run.stderr_text();
    EXPECT_TRUE(reply->starts_with("{\"error\":{\"code\":-32603")) << *reply;
    // Closing stdin ends the proxy, which must exit with status 0.
    run.close_stdin();
    EXPECT_EQ(run.wait(), 0);
    std::string logs = read_logs(appdata.path());
    EXPECT_EQ(logs.find("Ignoring non-JSON input: not json") != std::string::npos,
              c.proxy_debug_written)
        << c.directives;
    // The INFO record of API key authentication is written under every filter here.
    EXPECT_NE(logs.find("Using API key authentication"), std::string::npos) << c.directives;
    if (!c.stderr_has.empty()) {
      EXPECT_NE(run.stderr_text().find(c.stderr_has), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace norvane::testing

// Tests of finding and running the internal token tool, with shell scripts of the tests' own
// playing "which" and "nvtool" on a PATH the tests set.
#include "internal_auth/internal_token.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "constants/sites.h"
#include "platform/process_test_support.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::process_support::eventually;
using testing::read_file;
using testing::process_support::PendingStdin;
using testing::process_support::process_gone;
using testing::ScopedEnv;
using testing::TempDir;
using testing::process_support::write_script;

// A scratch folder whose "bin" subfolder is the whole PATH, so that only the scripts the test
// writes there can be found.
class InternalToken : public ::testing::Test {
 protected:
  InternalToken() : path_("PATH", (dir_.path() / "bin").string()) {
    std::filesystem::create_directory(dir_.path() / "bin");
  }

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path bin(const std::string& name) const { return dir_.path() / "bin" / name; }

  void which(const std::string& body) { write_script(bin("which"), body); }

  // An nvtool that records its arguments (each in angle brackets) and VAULT_ADDR in "calls", one
  // line per run, then runs `rest`.
  std::filesystem::path nvtool(const std::string& rest, const std::string& name = "nvtool") {
    auto file = dir_.path() / "bin" / name;
    write_script(file,
                 "{ for a in \"$@\"; do printf '<%s>' \"$a\"; done; "
                 "printf ' VAULT_ADDR=%s\\n' \"$VAULT_ADDR\"; } >> '" +
                     (dir_.path() / "calls").string() + "'\n" + rest);
    return file;
  }

  std::string calls() const { return read_file(dir_.path() / "calls"); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

TEST_F(InternalToken, FindAsksWhichForTheToolAndTrimsItsAnswer) {
  struct Case {
    std::string which_body;
    std::optional<std::string> found;
  } cases[] = {
      {"printf '/opt/tools/nvtool\\n'\n", "/opt/tools/nvtool"},
      {"printf ' \\t/opt/my tools/nvtool \\r\\n\\n'\n", "/opt/my tools/nvtool"},
      // Nothing left after trimming is still an answer.
      {"printf '\\n'\n", ""},
      {"exit 0\n", ""},
      {"printf '/opt/tools/nvtool\\n'; exit 1\n", std::nullopt},
      {"printf 'which: no nvtool in (/bin)\\n' >&2; exit 1\n", std::nullopt},
      {"printf '/opt/\\377/nvtool\\n'\n", std::nullopt},
      {"kill -KILL $$\n", std::nullopt},
  };
  for (const auto& c : cases) {
    which("printf '%s\\n' \"$@\" > '" + (dir() / "which_args").string() + "'\n" + c.which_body);
    EXPECT_EQ(find_internal_tool(), c.found) << c.which_body;
    EXPECT_EQ(read_file(dir() / "which_args"), "nvtool\n") << c.which_body;
  }
}

TEST_F(InternalToken, FindWithoutWhichOnThePathFindsNothing) {
  EXPECT_EQ(find_internal_tool(), std::nullopt);
  // A "which" that cannot be executed is the same.
  write_script(bin("which"), "printf /opt/nvtool\n", 0644);
  EXPECT_EQ(find_internal_tool(), std::nullopt);
}

TEST_F(InternalToken, RunsTheToolWithItsArgumentsAndVaultAddressAndReturnsItsOutput) {
  ScopedEnv vault("VAULT_ADDR", "https://vault.of.the.parent");
  struct Case {
    std::string audience;
    std::string datacenter;
    std::string output;  // printed by the tool
    std::string token;
    std::string call;
  } cases[] = {
      {"api://mcp", "us3.prod.nvd", "token-123\n", "token-123",
       "<auth><token><api://mcp><--datacenter><us3.prod.nvd><--issuer><classic> "
       "VAULT_ADDR=https://vault.us3.prod.nvd\n"},
      // An empty audience is an empty third argument.
      {"", std::string(DEFAULT_INTERNAL_DATACENTER), "  spaced token\n\n", "  spaced token\n",
       "<auth><token><><--datacenter><us1.staging.nvd><--issuer><classic> "
       "VAULT_ADDR=https://vault.us1.staging.nvd\n"},
      {"two words; $(id)", "dc", "t\xc3\xa9", "t\xc3\xa9",
       "<auth><token><two words; $(id)><--datacenter><dc>"
       "<--issuer><classic> VAULT_ADDR=https://vault.dc\n"},
      {"a", "b", "", "",
       "<auth><token><a><--datacenter><b><--issuer><classic> "
       "VAULT_ADDR=https://vault.b\n"},
  };
  auto tool = nvtool("/bin/cat '" + (dir() / "output").string() + "'\n", "nvtool-at-path");
  for (const auto& c : cases) {
    std::filesystem::remove(dir() / "calls");
    testing::write_file(dir() / "output", c.output);
    auto token = get_internal_token(InternalAuthSettings{c.audience, c.datacenter, tool.string()});
    ASSERT_TRUE(token) << token.error().report();
    EXPECT_EQ(*token, c.token);
    EXPECT_EQ(calls(), c.call);
  }
  // The variable was set for the tool only.
  EXPECT_STREQ(::getenv("VAULT_ADDR"), "https://vault.of.the.parent");
}

TEST_F(InternalToken, OneFinalLineBreakOfTheOutputIsNotPartOfTheToken) {
  struct Case {
    std::string output;
    std::string token;
  } cases[] = {
      {"tok\n", "tok"},
      {"tok\r\n", "tok"},
      {"tok\n\n", "tok\n"},
      {"tok\r\n\r\n", "tok\r\n"},
      {"tok\r", "tok\r"},
      {"tok\n\r", "tok\n\r"},
      {"t\nok", "t\nok"},
      {"\n", ""},
      {" tok \n", " tok "},
  };
  auto tool = nvtool("/bin/cat '" + (dir() / "output").string() + "'\n");
  for (const auto& c : cases) {
    testing::write_file(dir() / "output", c.output);
    auto token = get_internal_token(InternalAuthSettings{"aud", "dc", tool.string()});
    ASSERT_TRUE(token) << token.error().report();
    EXPECT_EQ(*token, c.token) << ::testing::PrintToString(c.output);
  }
}

TEST_F(InternalToken, WithoutAPathRunsTheToolByNameAndWithWhichUsesThePathItPrints) {
  nvtool("printf from-path\n");
  auto by_name = get_internal_token(InternalAuthSettings{"aud", "dc", std::nullopt});
  ASSERT_TRUE(by_name) << by_name.error().report();
  EXPECT_EQ(*by_name, "from-path");

  // The tool "which" names lies outside PATH: only the found path can reach it.
  std::filesystem::create_directory(dir() / "elsewhere");
  auto elsewhere = dir() / "elsewhere" / "nvtool";
  write_script(elsewhere, "printf from-elsewhere\n");
  which("printf '%s\\n' '" + elsewhere.string() + "'\n");
  auto found = find_internal_tool();
  ASSERT_EQ(found, elsewhere.string());
  auto token = get_internal_token(InternalAuthSettings{"aud", "dc", found});
  ASSERT_TRUE(token) << token.error().report();
  EXPECT_EQ(*token, "from-elsewhere");
}

TEST_F(InternalToken, FailuresEndWithTheirExactTexts) {
  auto not_executable = dir() / "not-executable";
  write_script(not_executable, "printf never\n", 0644);
  struct Case {
    std::string tool_body;                 // written as bin/nvtool when not empty
    std::optional<std::string> tool_path;  // else run by name
    std::string error;
  } cases[] = {
      {"printf 'no ticket for \"aud\"\\n' >&2; exit 1\n", std::nullopt,
       "nvtool command failed, code: exit code: 1, stderr: no ticket for \"aud\"\n"},
      {"printf 'partial token'; exit 42\n", std::nullopt,
       "nvtool command failed, code: exit code: 42, stderr: "},
      {"kill -KILL $$\n", std::nullopt, "nvtool command failed, code: exit code: 137, stderr: "},
      {"printf 'bad \\377 stderr' >&2; exit 1\n", std::nullopt,
       "invalid utf-8 sequence of 1 bytes from index 4"},
      {"printf 'tok\\360\\237\\230'\n", std::nullopt,
       "incomplete utf-8 byte sequence from index 3"},
      {"printf 'ab\\340\\240Z'\n", std::nullopt, "invalid utf-8 sequence of 2 bytes from index 2"},
      {"printf '\\355\\240\\200'\n", std::nullopt,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"", std::nullopt, "nvtool token retrieval failed for bin 'nvtool': entity not found"},
      {"", (dir() / "missing" / "nvtool").string(),
       "nvtool token retrieval failed for bin '" + (dir() / "missing" / "nvtool").string() +
           "': entity not found"},
      {"", not_executable.string(),
       "nvtool token retrieval failed for bin '" + not_executable.string() +
           "': permission denied"},
      {"", "", "nvtool token retrieval failed for bin '': entity not found"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(bin("nvtool"));
    if (!c.tool_body.empty()) nvtool(c.tool_body);
    auto token = get_internal_token(InternalAuthSettings{"aud", "dc", c.tool_path});
    ASSERT_FALSE(token) << c.tool_body;
    EXPECT_EQ(token.error().message(), c.error) << c.tool_body;
    EXPECT_TRUE(token.error().causes().empty()) << c.tool_body;
  }
}

TEST_F(InternalToken, AToolPastTheTimeLimitIsKilledAndReapedBeforeTheRequestFails) {
  // The tool starts a grandchild and waits for it, as a wrapper script around the real tool would.
  nvtool("echo $$ > '" + (dir() / "pids").string() + "'\n/bin/sleep 60 &\necho $! >> '" +
         (dir() / "pids").string() + "'\nwait\n");
  auto begin = std::chrono::steady_clock::now();
  auto token = get_internal_token(InternalAuthSettings{"aud", "dc", std::nullopt}, 400ms);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "token retrieval timed out");
  EXPECT_TRUE(token.error().causes().empty());
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 5s);

  std::istringstream pids(read_file(dir() / "pids"));
  pid_t tool_pid = 0, sleep_pid = 0;
  pids >> tool_pid >> sleep_pid;
  ASSERT_GT(tool_pid, 0);
  ASSERT_GT(sleep_pid, 0);
  EXPECT_TRUE(process_gone(tool_pid));
  EXPECT_TRUE(eventually([&] { return process_gone(sleep_pid); }));
}

TEST_F(InternalToken, TheDefaultTimeLimitWaitsForASlowTool) {
  // The 30-second limit itself is checked end to end; here a tool taking a while is waited for.
  nvtool("/bin/sleep 1; printf late-token\n");
  auto token = get_internal_token(InternalAuthSettings{"aud", "dc", std::nullopt});
  ASSERT_TRUE(token) << token.error().report();
  EXPECT_EQ(*token, "late-token");
}

TEST_F(InternalToken, NeitherWhichNorTheToolTakesThisProcessStdin) {
  // Both read their stdin to the end. Inheriting this process's stdin, they would take the
  // pending client message and then block, the pipe's write end being open.
  which("/bin/cat > '" + (dir() / "which_stdin").string() + "'\nprintf '%s\\n' '" +
        bin("nvtool").string() + "'\n");
  nvtool("/bin/cat > '" + (dir() / "tool_stdin").string() + "'\nprintf token\n");
  PendingStdin stdin_pipe("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
  // "which" runs without a time limit: should it block on the pipe, ending the pipe frees it.
  auto finding = std::async(std::launch::async, [] { return find_internal_tool(); });
  if (finding.wait_for(5s) != std::future_status::ready) {
    stdin_pipe.close_writer();
    ADD_FAILURE() << "which blocked reading this process's stdin";
  }
  auto found = finding.get();
  EXPECT_EQ(found, bin("nvtool").string());
  auto token = get_internal_token(InternalAuthSettings{"aud", "dc", found}, 5s);
  ASSERT_TRUE(token) << token.error().report();
  EXPECT_EQ(*token, "token");
  EXPECT_EQ(read_file(dir() / "which_stdin"), "");
  EXPECT_EQ(read_file(dir() / "tool_stdin"), "");
  EXPECT_EQ(stdin_pipe.unread(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
}

}  // namespace
}  // namespace norvane

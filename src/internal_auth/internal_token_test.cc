// Tests of finding and running the internal token tool, with stand-ins of the tests' own playing
// "which" and "nvtool" on a PATH the tests set: /bin/sh scripts on POSIX, copies of
// nv_tool_standin.exe on Windows (tests/support/tool_standin.h).
#include "internal_auth/internal_token.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/system.h"
#include "sites/sites.h"
#include "tests/support/process_support.h"
#include "tests/support/tool_standin.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::ON_WINDOWS;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::utf8_of;
using testing::process_support::eventually;
using testing::process_support::PendingStdin;
using testing::process_support::process_gone;
using testing::tool_standin::hang_process_ids;
using testing::tool_standin::Maker;
using testing::tool_standin::Play;
using testing::tool_standin::script_of;

// Scripts, or the Windows stand-in built beside this test program.
Maker standin_maker() {
  if (!ON_WINDOWS) return Maker::scripts();
  return Maker::windows(testing::current_executable().parent_path() / "nv_tool_standin.exe",
                        [](const std::filesystem::path& path) { return utf8_of(path); });
}

// A scratch folder whose "bin" subfolder is the whole PATH, so that only the stand-ins the test
// writes there can be found. VAULT_ADDR is unset unless a test sets it.
class InternalToken : public ::testing::Test {
 protected:
  InternalToken()
      : path_("PATH", utf8_of(dir_.path() / "bin")), vault_("VAULT_ADDR", std::nullopt) {
    std::filesystem::create_directory(bin_dir());
  }

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }
  const Maker& maker() const { return maker_; }
  // The path of the stand-in `name` in bin as "which" prints it.
  std::string bin_text(const std::string& name) const {
    return maker_.text(maker_.program(bin_dir(), name));
  }

  // A "which" that records its call in "which_calls" and then does `play`.
  void which(Play play) {
    play.record_calls = dir() / "which_calls";
    maker_.write(bin_dir(), "which", play);
  }

  // An nvtool that records its call (each argument in angle brackets, then VAULT_ADDR) in
  // "calls", one line per run, and then does `play`.
  std::filesystem::path nvtool(Play play, const std::string& name = "nvtool") {
    play.record_calls = dir() / "calls";
    return maker_.write(bin_dir(), name, play);
  }

  std::string calls() const { return read_file(dir() / "calls"); }

 private:
  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv vault_;
  Maker maker_ = standin_maker();
};

TEST_F(InternalToken, FindAsksWhichForTheToolAndTrimsItsAnswer) {
  struct Case {
    Play which;
    std::optional<std::string> found;
  } cases[] = {
      {{.out = "/opt/tools/nvtool\n"}, "/opt/tools/nvtool"},
      {{.out = " \t/opt/my tools/nvtool \r\n\n"}, "/opt/my tools/nvtool"},
      // Nothing left after trimming is still an answer.
      {{.out = "\n"}, ""},
      {{}, ""},
      {{.out = "/opt/tools/nvtool\n", .exit_code = 1}, std::nullopt},
      {{.err = "which: no nvtool in (/bin)\n", .exit_code = 1}, std::nullopt},
      {{.out = "/opt/\377/nvtool\n"}, std::nullopt},
      {{.killed = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir() / "which_calls");
    which(c.which);
    EXPECT_EQ(find_internal_tool(), c.found) << script_of(c.which);
    EXPECT_EQ(read_file(dir() / "which_calls"), "<nvtool> VAULT_ADDR=\n") << script_of(c.which);
  }
}

TEST_F(InternalToken, FindWithoutWhichOnThePathFindsNothing) {
  EXPECT_EQ(find_internal_tool(), std::nullopt);
  // A "which" that cannot be executed is the same.
  maker().write_unrunnable(bin_dir(), "which");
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
  auto tool = nvtool({.out_file = dir() / "output"}, "nvtool-at-path");
  for (const auto& c : cases) {
    std::filesystem::remove(dir() / "calls");
    testing::write_file(dir() / "output", c.output);
    auto token = get_internal_token(InternalAuthSettings{c.audience, c.datacenter, utf8_of(tool)});
    ASSERT_TRUE(token) << token.error().report();
    EXPECT_EQ(*token, c.token);
    EXPECT_EQ(calls(), c.call);
  }
  // The variable was set for the tool only.
  EXPECT_EQ(platform::env_var("VAULT_ADDR"), "https://vault.of.the.parent");
}

TEST_F(InternalToken, OneFinalLineBreakOfTheOutputIsNotPartOfTheToken) {
  struct Case {
    std::string output;
    std::string token;
  } cases[] = {
      {"tok\n", "tok"},           {"tok\r\n", "tok"}, {"tok\n\n", "tok\n"},
      {"tok\r\n\r\n", "tok\r\n"}, {"tok\r", "tok\r"}, {"tok\n\r", "tok\n\r"},
      {"t\nok", "t\nok"},         {"\n", ""},         {" tok \n", " tok "},
  };
  auto tool = nvtool({.out_file = dir() / "output"});
  for (const auto& c : cases) {
    testing::write_file(dir() / "output", c.output);
    auto token = get_internal_token(InternalAuthSettings{"aud", "dc", utf8_of(tool)});
    ASSERT_TRUE(token) << token.error().report();
    EXPECT_EQ(*token, c.token) << ::testing::PrintToString(c.output);
  }
}

TEST_F(InternalToken, WithoutAPathRunsTheToolByNameAndWithWhichUsesThePathItPrints) {
  nvtool({.out = "from-path"});
  auto by_name = get_internal_token(InternalAuthSettings{"aud", "dc", std::nullopt});
  ASSERT_TRUE(by_name) << by_name.error().report();
  EXPECT_EQ(*by_name, "from-path");

  // The tool "which" names lies outside PATH: only the found path can reach it.
  std::filesystem::create_directory(dir() / "elsewhere");
  auto elsewhere = maker().write(dir() / "elsewhere", "nvtool", {.out = "from-elsewhere"});
  which({.out = maker().text(elsewhere) + "\n"});
  auto found = find_internal_tool();
  ASSERT_EQ(found, maker().text(elsewhere));
  auto token = get_internal_token(InternalAuthSettings{"aud", "dc", found});
  ASSERT_TRUE(token) << token.error().report();
  EXPECT_EQ(*token, "from-elsewhere");
}

TEST_F(InternalToken, FailuresEndWithTheirExactTexts) {
  auto not_executable = maker().write_unrunnable(dir(), "not-executable");
  auto folder = dir() / "folder";
  std::filesystem::create_directory(folder);
  struct Case {
    std::optional<Play> tool;              // written as bin/nvtool when set
    std::optional<std::string> tool_path;  // else run by name
    std::string error;
    // Windows has no execute permission to take away, and a file that is no program fails there
    // with the system's own message, which differs between Windows versions and Wine (the
    // platform tests check that it is not "entity not found").
    bool posix_only = false;
  } cases[] = {
      {Play{.err = "no ticket for \"aud\"\n", .exit_code = 1}, std::nullopt,
       "nvtool command failed, code: exit code: 1, stderr: no ticket for \"aud\"\n"},
      {Play{.out = "partial token", .exit_code = 42}, std::nullopt,
       "nvtool command failed, code: exit code: 42, stderr: "},
      {Play{.killed = true}, std::nullopt,
       "nvtool command failed, code: " + maker().killed_exit_status() + ", stderr: "},
      {Play{.err = "bad \377 stderr", .exit_code = 1}, std::nullopt,
       "invalid utf-8 sequence of 1 bytes from index 4"},
      {Play{.out = "tok\360\237\230"}, std::nullopt, "incomplete utf-8 byte sequence from index 3"},
      {Play{.out = "ab\340\240Z"}, std::nullopt, "invalid utf-8 sequence of 2 bytes from index 2"},
      {Play{.out = "\355\240\200"}, std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0"},
      {std::nullopt, std::nullopt,
       "nvtool token retrieval failed for bin 'nvtool': entity not found"},
      {std::nullopt, utf8_of(dir() / "missing" / "nvtool"),
       "nvtool token retrieval failed for bin '" + utf8_of(dir() / "missing" / "nvtool") +
           "': entity not found"},
      {std::nullopt, utf8_of(not_executable),
       "nvtool token retrieval failed for bin '" + utf8_of(not_executable) + "': permission denied",
       true},
      {std::nullopt, utf8_of(folder),
       "nvtool token retrieval failed for bin '" + utf8_of(folder) + "': permission denied"},
      // Windows refuses an empty program name as a parameter error before any search.
      {std::nullopt, "",
       std::string("nvtool token retrieval failed for bin '': ") +
           (ON_WINDOWS ? "invalid input parameter" : "entity not found")},
  };
  for (const auto& c : cases) {
    if (ON_WINDOWS && c.posix_only) continue;
    const std::string shown = c.tool ? script_of(*c.tool) : c.tool_path.value_or("by name");
    maker().remove(bin_dir(), "nvtool");
    if (c.tool) nvtool(*c.tool);
    auto token = get_internal_token(InternalAuthSettings{"aud", "dc", c.tool_path});
    ASSERT_FALSE(token) << shown;
    EXPECT_EQ(token.error().message(), c.error) << shown;
    EXPECT_TRUE(token.error().causes().empty()) << shown;
  }
}

TEST_F(InternalToken, AToolPastTheTimeLimitIsKilledAndReapedBeforeTheRequestFails) {
  // The tool starts a grandchild and waits for it, as a wrapper script around the real tool would.
  // A Windows process starts in a tenth of a second or more under Wine: the limit leaves the
  // stand-in time to start its grandchild, so that the kill has both to end.
  const std::chrono::milliseconds limit = ON_WINDOWS ? 2s : 400ms;
  nvtool({.hang_pids = dir() / "pids"});
  auto begin = std::chrono::steady_clock::now();
  auto token = get_internal_token(InternalAuthSettings{"aud", "dc", std::nullopt}, limit);
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "token retrieval timed out");
  EXPECT_TRUE(token.error().causes().empty());
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, limit + 5s);

  auto pids = hang_process_ids(dir() / "pids");
  ASSERT_EQ(pids.size(), 2u) << read_file(dir() / "pids");
  EXPECT_TRUE(process_gone(pids[0]));
  EXPECT_TRUE(eventually([&] { return process_gone(pids[1]); }));
}

TEST_F(InternalToken, TheDefaultTimeLimitWaitsForASlowTool) {
  // The 30-second limit itself is checked end to end; here a tool taking a while is waited for.
  nvtool({.sleep = 1s, .out = "late-token"});
  auto token = get_internal_token(InternalAuthSettings{"aud", "dc", std::nullopt});
  ASSERT_TRUE(token) << token.error().report();
  EXPECT_EQ(*token, "late-token");
}

TEST_F(InternalToken, NeitherWhichNorTheToolTakesThisProcessStdin) {
  // Both read their stdin to the end. Inheriting this process's stdin, they would take the
  // pending client message and then block, the pipe's write end being open.
  which({.save_stdin = dir() / "which_stdin", .out = bin_text("nvtool") + "\n"});
  nvtool({.save_stdin = dir() / "tool_stdin", .out = "token"});
  PendingStdin stdin_pipe("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
  // "which" runs without a time limit: should it block on the pipe, ending the pipe frees it.
  auto finding = std::async(std::launch::async, [] { return find_internal_tool(); });
  if (finding.wait_for(5s) != std::future_status::ready) {
    stdin_pipe.close_writer();
    ADD_FAILURE() << "which blocked reading this process's stdin";
  }
  auto found = finding.get();
  EXPECT_EQ(found, bin_text("nvtool"));
  auto token = get_internal_token(InternalAuthSettings{"aud", "dc", found}, 5s);
  ASSERT_TRUE(token) << token.error().report();
  EXPECT_EQ(*token, "token");
  EXPECT_EQ(read_file(dir() / "which_stdin"), "");
  EXPECT_EQ(read_file(dir() / "tool_stdin"), "");
  EXPECT_EQ(stdin_pipe.unread(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n");
}

}  // namespace
}  // namespace norvane

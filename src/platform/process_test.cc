// Tests of the child-process and browser functions of the POSIX platform layer, with small shell
// scripts of the tests' own playing the programs.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/platform.h"
#include "platform/process_test_support.h"

namespace norvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::process_support::eventually;
using testing::read_file;
using testing::process_support::PendingStdin;
using testing::process_support::process_gone;
using testing::ScopedEnv;
using testing::TempDir;
using testing::process_support::write_script;

// Shell metacharacters, quotes, spaces, globs and an empty argument: any shell between this
// program and the child would change at least one of them.
const std::vector<std::string> kAwkwardArgs = {
    "plain",   "two words", "",         "$HOME",       "`id`",        "$(touch pwned)",
    "a;b|c&d", "*",         "'q'\"q\"", "back\\slash", "line\nbreak", "--flag=x",
};

class RunProcess : public ::testing::Test {
 protected:
  std::filesystem::path script(const std::string& name, const std::string& body) {
    auto file = dir_.path() / name;
    write_script(file, body);
    return file;
  }

  TempDir dir_;
};

TEST_F(RunProcess, PassesTheArgumentVectorAsItIsWithoutAShell) {
  // Each argument in brackets, so empty ones and embedded line breaks show.
  auto program = script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  auto result = run_process(program.string(), kAwkwardArgs, std::nullopt, 5s);
  ASSERT_TRUE(result) << result.error().report();
  std::string expected;
  for (const auto& arg : kAwkwardArgs) expected += "[" + arg + "]";
  EXPECT_EQ(result->stdout_bytes, expected);
  EXPECT_EQ(result->stderr_bytes, "");
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RunProcess, FindsTheProgramOnThePathByItsBareName) {
  script("nv-test-tool", "printf 'found'\n");
  ScopedEnv path("PATH", "/nonexistent-dir:" + dir_.path().string());
  auto result = run_process("nv-test-tool", {}, std::nullopt, 5s);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->stdout_bytes, "found");
}

TEST_F(RunProcess, AddsOrReplacesOneVariableForTheChildOnly) {
  auto program =
      script("env", "printf '%s|%s|%s' \"$NV_TEST_EXTRA\" \"$NV_TEST_KEPT\" \"$PATH\"\n");
  ScopedEnv kept("NV_TEST_KEPT", "kept value");
  ScopedEnv extra("NV_TEST_EXTRA", "parent value");
  // A variable whose name only starts with the extra one's must stay untouched.
  ScopedEnv longer("NV_TEST_EXTRA_LONGER", "other");

  auto replaced =
      run_process(program.string(), {},
                  std::pair{std::string("NV_TEST_EXTRA"), std::string("child = value")}, 5s);
  ASSERT_TRUE(replaced) << replaced.error().report();
  EXPECT_EQ(replaced->stdout_bytes, "child = value|kept value|" + std::string(::getenv("PATH")));
  EXPECT_STREQ(::getenv("NV_TEST_EXTRA"), "parent value");

  auto check_longer = script("longer", "printf '%s' \"$NV_TEST_EXTRA_LONGER\"\n");
  auto longer_result = run_process(check_longer.string(), {},
                                   std::pair{std::string("NV_TEST_EXTRA"), std::string("x")}, 5s);
  ASSERT_TRUE(longer_result);
  EXPECT_EQ(longer_result->stdout_bytes, "other");

  ::unsetenv("NV_TEST_EXTRA");
  auto added = run_process(program.string(), {},
                           std::pair{std::string("NV_TEST_EXTRA"), std::string("added")}, 5s);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->stdout_bytes.starts_with("added|")) << added->stdout_bytes;
  EXPECT_EQ(::getenv("NV_TEST_EXTRA"), nullptr);
}

TEST_F(RunProcess, TheChildReadsTheNullDeviceNotThisProcessStdin) {
  // The child reads to the end of its stdin: with the inherited pipe it would take the pending
  // message and then wait for ever, since the write end stays open.
  auto program = script("reader", "/bin/cat; printf 'stdin ended'\n");
  PendingStdin stdin_pipe("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  auto result = run_process(program.string(), {}, std::nullopt, 5s);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->stdout_bytes, "stdin ended");
  EXPECT_EQ(stdin_pipe.unread(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
}

TEST_F(RunProcess, ReportsExitCodesAndKeepsTheStreamsApart) {
  struct Case {
    std::string body;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"printf out; printf err >&2; exit 0\n", 0, "out", "err"},
      {"printf 'partial\\n'; printf 'failed\\n' >&2; exit 3\n", 3, "partial\n", "failed\n"},
      {"exit 255\n", 255, "", ""},
      {"printf before; kill -KILL $$\n", 128 + SIGKILL, "before", ""},
      {"kill -TERM $$\n", 128 + SIGTERM, "", ""},
      // Bytes that are not text come through unchanged.
      {"printf '\\377\\000\\n'\n", 0, std::string("\xff\0\n", 3), ""},
  };
  for (const auto& c : cases) {
    auto program = script("case", c.body);
    auto result = run_process(program.string(), {}, std::nullopt, 5s);
    ASSERT_TRUE(result) << c.body << ": " << result.error().report();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.body;
    EXPECT_EQ(result->stdout_bytes, c.out) << c.body;
    EXPECT_EQ(result->stderr_bytes, c.err) << c.body;
  }
}

TEST_F(RunProcess, CollectsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Far beyond a pipe's buffer on both streams at once: reading one stream to its end before the
  // other would leave the child blocked on the full one.
  const std::string out_line = "stdout line of some length, repeated many times over\n";
  const std::string err_line = "stderr line\n";
  auto program = script("large", "i=0; while [ $i -lt 4000 ]; do printf '" + out_line +
                                     "'; printf '" + err_line + "' >&2; i=$((i+1)); done\n");
  auto result = run_process(program.string(), {}, std::nullopt, 20s);
  ASSERT_TRUE(result) << result.error().report();
  std::string expected_out, expected_err;
  for (int i = 0; i < 4000; ++i) expected_out += out_line, expected_err += err_line;
  EXPECT_TRUE(result->stdout_bytes == expected_out) << result->stdout_bytes.size();
  EXPECT_TRUE(result->stderr_bytes == expected_err) << result->stderr_bytes.size();
}

TEST_F(RunProcess, ChildrenGetSigpipeAtItsDefaultEvenWhenThisProcessIgnoresIt) {
  // With SIGPIPE ignored, "yes" would see write errors and complain on stderr instead of ending
  // quietly when "head" closes the pipe.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto program = script("pipe", "/usr/bin/yes | /usr/bin/head -n 1\n");
  auto result = run_process(program.string(), {}, std::nullopt, 10s);
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->stdout_bytes, "y\n");
  EXPECT_EQ(result->stderr_bytes, "");
}

TEST_F(RunProcess, ATimeoutKillsAndReapsTheChildAndWhatItStarted) {
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      // Writes output, then waits on a grandchild that would outlive a kill of the script alone.
      {"busy", "echo $$ > pids; printf partial; /bin/sleep 60 & echo $! >> pids; wait\n"},
      // Closes its streams early, so the time runs out while waiting for the exit itself.
      {"quiet", "echo $$ > pids; exec >&- 2>&-; /bin/sleep 60 & echo $! >> pids; wait\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.path() / "pids");
    auto program = script(c.name, "cd '" + dir_.path().string() + "'\n" + c.body);
    auto begin = std::chrono::steady_clock::now();
    auto result = run_process(program.string(), {}, std::nullopt, 500ms);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), "timed out") << c.name;
    EXPECT_TRUE(result.error().causes().empty()) << c.name;
    EXPECT_GE(elapsed, 500ms) << c.name;
    EXPECT_LT(elapsed, 5s) << c.name;

    std::istringstream pids(read_file(dir_.path() / "pids"));
    pid_t script_pid = 0, sleep_pid = 0;
    pids >> script_pid >> sleep_pid;
    ASSERT_GT(script_pid, 0) << c.name;
    ASSERT_GT(sleep_pid, 0) << c.name;
    // Reaped already when run_process returns: no zombie is left.
    EXPECT_TRUE(process_gone(script_pid)) << c.name;
    EXPECT_TRUE(eventually([&] { return process_gone(sleep_pid); })) << c.name;
  }
}

TEST_F(RunProcess, WithoutATimeLimitWaitsForTheEnd) {
  auto program = script("slow", "/bin/sleep 1; printf done\n");
  auto result = run_process(program.string(), {}, std::nullopt, NO_TIMEOUT);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->stdout_bytes, "done");
}

TEST_F(RunProcess, AProgramThatCannotStartNamesItAndTheReason) {
  auto not_executable = dir_.path() / "not-executable";
  write_script(not_executable, "printf never\n", 0644);
  ScopedEnv path("PATH", dir_.path().string());
  struct Case {
    std::string program;
    std::string reason;
  } cases[] = {
      {"nv-no-such-program", "entity not found"},
      {(dir_.path() / "missing").string(), "entity not found"},
      {not_executable.string(), "permission denied"},
      {dir_.path().string(), "permission denied"},
      {"", "entity not found"},
  };
  for (const auto& c : cases) {
    auto result = run_process(c.program, {"x"}, std::nullopt, 5s);
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error().message(), "cannot start " + c.program);
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{c.reason}) << c.program;
  }
}

class OpenBrowser : public ::testing::Test {
 protected:
  // A browser that writes its arguments, one per line after their count, then what it read on
  // stdin, and its pid, into files of the scratch folder.
  std::filesystem::path fake_browser(const std::string& name) {
    auto file = dir_.path() / name;
    write_script(file, "cd '" + dir_.path().string() +
                           "'\n"
                           "echo $$ > pid\n"
                           "/bin/cat > stdin.tmp; /bin/mv stdin.tmp stdin\n"
                           "{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
                           "argv.tmp\n"
                           "/bin/mv argv.tmp argv\n");
    return file;
  }

  bool wait_for(const std::string& name) {
    return eventually([&] { return std::filesystem::exists(dir_.path() / name); });
  }

  TempDir dir_;
};

TEST_F(OpenBrowser, HandsTheUrlToBrowserAsOneArgumentWithoutAShell) {
  const std::string url =
      "https://app.example.test/oauth2/authorize?a=1&b=two words;`id`|$(touch pwned)'\"*";
  auto browser = fake_browser("browser");
  ScopedEnv variable("BROWSER", browser.string());
  PendingStdin stdin_pipe("client message\n");
  ASSERT_TRUE(open_browser(url));
  ASSERT_TRUE(wait_for("argv"));
  EXPECT_EQ(read_file(dir_.path() / "argv"), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
  // Its stdin was the null device: it read nothing, and the pending message is still there.
  EXPECT_EQ(read_file(dir_.path() / "stdin"), "");
  EXPECT_EQ(stdin_pipe.unread(), "client message\n");
  // Nobody waits for it, yet it does not linger as a zombie once it has ended.
  pid_t pid = std::stoi(read_file(dir_.path() / "pid"));
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST_F(OpenBrowser, WithoutBrowserUsesTheSystemOpener) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  fake_browser(opener);
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::filesystem::remove(dir_.path() / "argv");
    ScopedEnv variable("BROWSER", value);
    ScopedEnv path("PATH", dir_.path().string());
    ASSERT_TRUE(open_browser("https://example.test/"));
    ASSERT_TRUE(wait_for("argv"));
    EXPECT_EQ(read_file(dir_.path() / "argv"), "1\nhttps://example.test/\n");
  }
}

TEST_F(OpenBrowser, FailsWhenTheBrowserCannotStart) {
  auto missing = (dir_.path() / "no-browser").string();
  ScopedEnv variable("BROWSER", missing);
  auto opened = open_browser("https://example.test/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "cannot start " + missing);
  EXPECT_EQ(opened.error().causes(), std::vector<std::string>{"entity not found"});
}

}  // namespace
}  // namespace norvane::platform

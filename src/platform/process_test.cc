// Tests of the child-process and browser functions of the platform layer. On POSIX small shell
// scripts of the tests' own play the programs; on Windows this test program plays them itself,
// started with a role argument.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "platform/process.h"
#include "platform/system.h"
#include "support/hex_text.h"
#include "tests/support/process_support.h"

namespace norvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::process_support::eventually;
using testing::process_support::PendingStdin;
using testing::process_support::process_gone;

// Shell metacharacters, quotes, spaces, globs and an empty argument: any shell between this
// program and the child would change at least one of them.
const std::vector<std::string> AWKWARD_ARGS = {
    "plain",
    "two words",
    "",
    "$HOME",
    "`id`",
    "$(touch pwned)",
    "a;b|c&d",
    "*",
    "'q'\"q\"",
    "back\\slash",
    "line\nbreak",
    "--flag=x",
    // Backslashes before a quote and at the end, which Windows command lines escape; text outside
    // any ANSI code page.
    "a\\\"b",
    "trail\\",
    "\\\\\"",
    "é日本😀",
};

#if defined(_WIN32)

using testing::current_executable;
using testing::process_support::child_command;
using testing::process_support::CHILD_ROLE_FLAG;

// --- The roles this program plays as a child --------------------------------------------------

void write_handle(DWORD std_handle, std::string_view data) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(std_handle), data.data(), static_cast<DWORD>(data.size()), &written,
              nullptr);
}

// Starts this program as a grandchild that sleeps for a minute, inheriting this process's
// inheritable handles (the output pipes) when `inherit`; its pid, or 0.
unsigned long start_sleeper(bool inherit) {
  std::wstring line = L"\"" + current_executable().wstring() + L"\" " +
                      std::wstring(L"--nv-test-child=sleep 60000");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr,
                        &startup, &info)) {
    return 0;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

void append_line(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text << "\n";
}

int play_child_role(std::string_view role, const std::vector<std::string>& args) {
  if (role == "args") {
    // Each argument in brackets, so empty ones and embedded line breaks show.
    std::string out;
    for (const auto& arg : args) out += "[" + arg + "]";
    write_handle(STD_OUTPUT_HANDLE, out);
  } else if (role == "print") {
    write_handle(STD_OUTPUT_HANDLE, args.at(0));
  } else if (role == "env") {
    std::string out;
    for (const auto& name : args) {
      if (!out.empty()) out += "|";
      out += env_var(name.c_str()).value_or("<unset>");
    }
    write_handle(STD_OUTPUT_HANDLE, out);
  } else if (role == "cat-stdin") {
    // Reads its stdin to the end, which never comes should that be a pipe left open.
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
      write_handle(STD_OUTPUT_HANDLE, std::string_view(buffer, got));
    }
    write_handle(STD_OUTPUT_HANDLE, "stdin ended");
  } else if (role == "echo-stdin") {
    // Copies stdin to stdout through the platform layer, then reports the end.
    char buffer[4096];
    for (;;) {
      auto got = read_stdin(buffer, sizeof buffer);
      if (!got) return 2;
      if (*got == 0) break;
      if (!write_stdout(std::string_view(buffer, *got))) return 3;
    }
    return write_stdout("<end>\n") ? 0 : 3;
  } else if (role == "emit") {
    write_handle(STD_OUTPUT_HANDLE, from_hex(args.at(0)));
    write_handle(STD_ERROR_HANDLE, from_hex(args.at(1)));
    return std::stoi(args.at(2));
  } else if (role == "large") {
    for (int i = 0, n = std::stoi(args.at(0)); i < n; ++i) {
      write_handle(STD_OUTPUT_HANDLE, args.at(1));
      write_handle(STD_ERROR_HANDLE, args.at(2));
    }
  } else if (role == "busy" || role == "quiet") {
    // Writes its pid and a grandchild's into the file named, then waits on the grandchild.
    const std::filesystem::path pids = args.at(0);
    append_line(pids, std::to_string(::GetCurrentProcessId()));
    if (role == "busy") {
      write_handle(STD_OUTPUT_HANDLE, "partial");
    } else {
      // Closes its output early, so the time runs out while waiting for the exit itself.
      ::CloseHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
      ::CloseHandle(::GetStdHandle(STD_ERROR_HANDLE));
    }
    unsigned long sleeper = start_sleeper(/*inherit=*/role == "busy");
    append_line(pids, std::to_string(sleeper));
    ::Sleep(60'000);
  } else if (role == "write-streams") {
    prepare_process();
    std::cout << "cout\n" << std::flush;
    std::printf("printf\n");
    std::fflush(stdout);
    if (!write_stdout("platform\n{\"id\":1}\n")) return 2;
    std::cerr << "cerr ❌\n" << std::flush;
    if (!write_stderr("platform ✅\n")) return 2;
  } else if (role == "open-browser") {
    auto opened = open_browser(args.at(0));
    if (!opened) {
      write_handle(STD_ERROR_HANDLE, opened.error().report());
      return 1;
    }
  } else if (role == "sleep") {
    ::Sleep(static_cast<DWORD>(std::stoul(args.at(0))));
    write_handle(STD_OUTPUT_HANDLE, "done");
  } else {
    write_handle(STD_ERROR_HANDLE, "unknown role");
    return 99;
  }
  return 0;
}

// Runs before the tests do: started with a role, this program plays it and ends.
const bool IS_CHILD = [] {
  auto args = program_arguments(0, nullptr);
  if (args.empty() || !args[0].starts_with(CHILD_ROLE_FLAG)) return false;
  std::string role = args[0].substr(CHILD_ROLE_FLAG.size());
  args.erase(args.begin());
  ::ExitProcess(static_cast<UINT>(play_child_role(role, args)));
}();

// --- Tests -------------------------------------------------------------------------------------

class RunProcess : public ::testing::Test {
 protected:
  Result<ProcessResult> run(
      const std::string& role, std::vector<std::string> args,
      std::chrono::milliseconds timeout = 10s,
      const std::optional<std::pair<std::string, std::string>>& extra = std::nullopt) {
    auto [program, full_args] = child_command(role, std::move(args));
    return run_process(program, full_args, extra, timeout);
  }

  TempDir dir_;
};

TEST_F(RunProcess, PassesTheArgumentVectorAsItIsWithoutAShell) {
  // The child splits its UTF-16 command line back into UTF-8 arguments with program_arguments,
  // so this is the round trip of both sides.
  auto result = run("args", AWKWARD_ARGS);
  ASSERT_TRUE(result) << result.error().report();
  std::string expected;
  for (const auto& arg : AWKWARD_ARGS) expected += "[" + arg + "]";
  EXPECT_EQ(result->stdout_bytes, expected);
  EXPECT_EQ(result->stderr_bytes, "");
  EXPECT_EQ(result->exit_code, 0);
}

TEST_F(RunProcess, FindsTheProgramOnThePathByItsBareName) {
  std::filesystem::copy_file(current_executable(), dir_.path() / "nv-test-tool.exe");
  ScopedEnv path("PATH", "C:\\nonexistent-dir;" + path_to_utf8(dir_.path()));
  auto result = run_process("nv-test-tool", {std::string(CHILD_ROLE_FLAG) + "print", "found"},
                            std::nullopt, 10s);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->stdout_bytes, "found");
}

TEST_F(RunProcess, AddsOrReplacesOneVariableForTheChildOnly) {
  ScopedEnv kept("NV_TEST_KEPT", "kept value");
  ScopedEnv extra("NV_TEST_EXTRA", "parent value");
  // A variable whose name only starts with the extra one's must stay untouched.
  ScopedEnv longer("NV_TEST_EXTRA_LONGER", "other");
  const std::vector<std::string> names = {"NV_TEST_EXTRA", "NV_TEST_KEPT", "NV_TEST_EXTRA_LONGER"};

  auto replaced =
      run("env", names, 10s, std::pair{std::string("NV_TEST_EXTRA"), std::string("child = é")});
  ASSERT_TRUE(replaced) << replaced.error().report();
  EXPECT_EQ(replaced->stdout_bytes, "child = é|kept value|other");
  EXPECT_EQ(env_var("NV_TEST_EXTRA"), "parent value");

  // Names are case-insensitive on Windows: a differently spelled name replaces the variable.
  auto case_blind =
      run("env", names, 10s, std::pair{std::string("nv_test_extra"), std::string("lower")});
  ASSERT_TRUE(case_blind) << case_blind.error().report();
  EXPECT_EQ(case_blind->stdout_bytes, "lower|kept value|other");

  extra.set(std::nullopt);
  auto added =
      run("env", names, 10s, std::pair{std::string("NV_TEST_EXTRA"), std::string("added")});
  ASSERT_TRUE(added) << added.error().report();
  EXPECT_EQ(added->stdout_bytes, "added|kept value|other");
  EXPECT_EQ(env_var("NV_TEST_EXTRA"), std::nullopt);
}

TEST_F(RunProcess, TheChildReadsTheNullDeviceNotThisProcessStdin) {
  PendingStdin stdin_pipe("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  auto result = run("cat-stdin", {});
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->stdout_bytes, "stdin ended");
  EXPECT_EQ(stdin_pipe.unread(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
}

TEST_F(RunProcess, ReportsExitCodesAndKeepsTheStreamsApart) {
  // Windows has no signals; its exit codes are 32-bit, shown as int.
  struct Case {
    std::string out;
    std::string err;
    int exit_code;
  } cases[] = {
      {"out", "err", 0},
      {"partial\n", "failed\n", 3},
      {"", "", 255},
      {"", "", 1000},
      {"", "", -1073741510},  // 0xC000013A, what a console Ctrl+C ends a process with
      // Bytes that are not text come through unchanged, "\n" without a "\r".
      {std::string("\xff\0\n", 3), "\r\n", 0},
  };
  for (const auto& c : cases) {
    auto result = run("emit", {to_hex(c.out), to_hex(c.err), std::to_string(c.exit_code)});
    ASSERT_TRUE(result) << c.exit_code << ": " << result.error().report();
    EXPECT_EQ(result->exit_code, c.exit_code);
    EXPECT_EQ(result->stdout_bytes, c.out) << c.exit_code;
    EXPECT_EQ(result->stderr_bytes, c.err) << c.exit_code;
  }
}

TEST_F(RunProcess, CollectsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Far beyond a pipe's buffer on both streams at once: reading one stream to its end before the
  // other would leave the child blocked on the full one.
  const std::string out_line = "stdout line of some length, repeated many times over\n";
  const std::string err_line = "stderr line\n";
  auto result = run("large", {"4000", out_line, err_line}, 30s);
  ASSERT_TRUE(result) << result.error().report();
  std::string expected_out, expected_err;
  for (int i = 0; i < 4000; ++i) expected_out += out_line, expected_err += err_line;
  EXPECT_TRUE(result->stdout_bytes == expected_out) << result->stdout_bytes.size();
  EXPECT_TRUE(result->stderr_bytes == expected_err) << result->stderr_bytes.size();
}

TEST_F(RunProcess, ChildrenGetSigpipeAtItsDefaultEvenWhenThisProcessIgnoresIt) {
  GTEST_SKIP() << "Windows has no signals: a write to a closed pipe fails there without one";
}

TEST_F(RunProcess, ATimeoutKillsAndReapsTheChildAndWhatItStarted) {
  // "busy" writes output and waits while its grandchild holds the output pipes too; "quiet"
  // closes its output first, so the time runs out while waiting for the exit itself.
  for (const std::string role : {"busy", "quiet"}) {
    const auto pids_file = dir_.path() / (role + ".pids");
    auto begin = std::chrono::steady_clock::now();
    auto result = run(role, {path_to_utf8(pids_file)}, 1500ms);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(result) << role;
    EXPECT_EQ(result.error().message(), "timed out") << role;
    EXPECT_EQ(result.error().kind(), ErrorKind::TimedOut) << role;
    EXPECT_TRUE(result.error().causes().empty()) << role;
    EXPECT_GE(elapsed, 1500ms) << role;
    EXPECT_LT(elapsed, 10s) << role;

    std::istringstream pids(read_file(pids_file));
    unsigned long child_pid = 0, grandchild_pid = 0;
    pids >> child_pid >> grandchild_pid;
    ASSERT_GT(child_pid, 0u) << role;
    ASSERT_GT(grandchild_pid, 0u) << role;
    // Ended already when run_process returns.
    EXPECT_TRUE(process_gone(child_pid)) << role;
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild_pid); })) << role;
  }
}

TEST_F(RunProcess, WithoutATimeLimitWaitsForTheEnd) {
  auto result = run("sleep", {"1000"}, NO_TIMEOUT);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->stdout_bytes, "done");
}

TEST_F(RunProcess, AProgramThatCannotStartNamesItAndTheReason) {
  ScopedEnv path("PATH", path_to_utf8(dir_.path()));
  struct Case {
    std::string program;
    std::string reason;
  } cases[] = {
      {"nv-no-such-program", "entity not found"},
      {path_to_utf8(dir_.path() / "missing"), "entity not found"},
      {path_to_utf8(dir_.path()), "permission denied"},
      // A name holding a quote cannot be written into a command line at all.
      {"nv\"quoted", "invalid input parameter"},
  };
  for (const auto& c : cases) {
    auto result = run_process(c.program, {"x"}, std::nullopt, 5s);
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error().message(), "cannot start " + c.program);
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{c.reason}) << c.program;
  }
  // POSIX file modes have no counterpart: a file that is no program fails with the system's own
  // text (ERROR_BAD_EXE_FORMAT), which differs between Windows versions and Wine.
  auto not_a_program = dir_.path() / "not-a-program.exe";
  write_file(not_a_program, "printf never\n");
  auto result = run_process(path_to_utf8(not_a_program), {}, std::nullopt, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cannot start " + path_to_utf8(not_a_program));
  ASSERT_EQ(result.error().causes().size(), 1u);
  EXPECT_NE(result.error().causes()[0], "entity not found");
}

TEST(OpenBrowser, HandsTheUrlToBrowserAsOneArgumentWithoutAShell) {
  GTEST_SKIP() << "Windows opens URLs through the shell's \"open\" verb and the user's file "
                  "associations, not $BROWSER; there is no browser a test can put in their place";
}

TEST(OpenBrowser, AUrlTheShellCannotTakeFailsBeforeTheCall) {
  // A NUL would cut the URL short, and text that is not UTF-8 has no UTF-16 form.
  for (const std::string& url :
       {std::string("https://example.test/\0evil", 26), std::string("https://example.test/\xff")}) {
    auto opened = open_browser(url);
    ASSERT_FALSE(opened) << ::testing::PrintToString(url);
    EXPECT_EQ(opened.error().message(), "cannot open the browser");
    EXPECT_EQ(opened.error().causes(), std::vector<std::string>{"invalid input parameter"});
  }
}

#else

using testing::process_support::write_script;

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
  auto result = run_process(program.string(), AWKWARD_ARGS, std::nullopt, 5s);
  ASSERT_TRUE(result) << result.error().report();
  std::string expected;
  for (const auto& arg : AWKWARD_ARGS) expected += "[" + arg + "]";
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

#endif  // defined(_WIN32)

}  // namespace
}  // namespace norvane::platform

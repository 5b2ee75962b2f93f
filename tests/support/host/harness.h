// Test harness for end-to-end tests: runs the built norvane_mcp_cli the way an MCP client does, as
// a child process with its standard streams on pipes, in a clean environment and with its own
// application folder. POSIX only (the host half of the test-support library); the temporary
// folders and file helpers come from the portable half, tests/support/test_support.h.
//
// The child runs in its own process group so that everything it starts can be killed with it; a
// ChildProcess never leaves a process behind, whatever way the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace norvane::testing {

// The environment of a child. Starts as a snapshot of the current environment minus every variable
// that could change the program's behaviour (NV_*, LOCALAPPDATA, APPDATA, XDG_DATA_HOME, the proxy
// variables in both cases, the TLS trust variables, BROWSER), with LOCALAPPDATA set to
// `localappdata`. set() and unset() then override single variables.
class Env {
 public:
  explicit Env(const std::filesystem::path& localappdata);

  Env& set(std::string name, std::string value);
  Env& unset(std::string name);

  // "NAME=value" entries, sorted by name.
  std::vector<std::string> entries() const;
  // The value a child would see, if any.
  std::optional<std::string> get(const std::string& name) const;

 private:
  std::map<std::string, std::string> vars_;
};

enum class StdinMode { Pipe, DevNull };

class ChildProcess {
 public:
  // Starts `exe` with `args` (argv[0] = exe) and `env`, stdout and stderr on pipes, stdin on a pipe
  // or on /dev/null, in a new process group. Fails the test (ADD_FAILURE) and returns an object
  // whose child has already "exited" with status -1 when the program cannot be started.
  static ChildProcess start(const std::string& exe, const std::vector<std::string>& args,
                            const Env& env, StdinMode stdin_mode = StdinMode::Pipe);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Kills the whole process group (also when the child itself has exited: its descendants go
  // too), reaps the child and stops the stderr reader.
  ~ChildProcess();

  // Writes all of `data`; fails the test (ADD_FAILURE) on error or when the child does not take
  // it within 20 s. Stdout is drained meanwhile, so a child that echoes its input cannot deadlock.
  void write_stdin(std::string_view data);
  void close_stdin();

  // The next line of stdout without its "\n", or nullopt on timeout or at the end of the output.
  // A last line without "\n" is not returned; remaining_stdout() has it.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Whether stdout has bytes to read within `timeout`, without reading them: the child has begun
  // to write (a line larger than the pipe then stays half written until the test reads it).
  bool wait_for_output(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits for the child to exit and returns its exit status, or 128 + signal number when a signal
  // ended it. On timeout kills the process group, fails the test (ADD_FAILURE) and returns -1.
  // Calling it again returns the same status.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Everything on stdout not yet consumed by read_line, up to the end of the output (call after
  // the child has exited; waits at most 5 s for the pipe to close).
  std::string remaining_stdout();
  // All of stderr so far. A reader thread collects it all along, so the child never blocks on a
  // full stderr pipe; after wait() it holds the complete output.
  std::string stderr_text() const;

  pid_t pid() const;

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs `exe` to completion with `stdin_text` on its stdin (closed afterwards).
RunResult run_process(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                      std::string_view stdin_text = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the built norvane_mcp_cli to completion with `stdin_text` on its stdin (closed afterwards).
RunResult run_program(const std::vector<std::string>& args, const Env& env,
                      std::string_view stdin_text = "",
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The Windows program under test when the tests run it under Wine: the environment variable
// NV_E2E_WINDOWS_EXE names its .exe (the Windows run of the suite sets it). ChildProcess starts a
// program whose name ends in ".exe" through scripts/wine-run.
std::optional<std::string> windows_program();
std::string wine_run_path();

// What to execute for `exe` with `args` and `env`: the program itself, or scripts/wine-run with
// the .exe as its first argument. argv[0] is `program`.
struct Launch {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" entries
};
Launch prepare_launch(const std::string& exe, const std::vector<std::string>& args, const Env& env);

// The program under test (norvane_mcp_cli; the one NV_E2E_PROGRAM names, for a build other than
// the tests' own; or the Windows program under Wine) and nv_local_server.
std::string cli_path();
std::string local_server_path();

// The text the program under test shows for the absolute `base` joined with `parts`; the Windows
// program under Wine shows "Z:\\tmp\\x\\part" for "/tmp/x".
std::string shown_path(const std::filesystem::path& base, std::initializer_list<std::string> parts);

// The content of the log files under <localappdata>/Norvane/logs whose names start with
// "norvane_mcp_cli.log", concatenated in name order (so in date order); "" when there are none.
std::string read_logs(const std::filesystem::path& localappdata);

}  // namespace norvane::testing

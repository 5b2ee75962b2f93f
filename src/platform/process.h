// The platform layer's child processes: running a program with its output captured and a time
// limit, and opening a URL in the user's browser. process_posix.cc implements them for Linux and
// macOS, process_win32.cc for Windows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norvane::platform {

struct ProcessResult {
  // The exit code. On POSIX a child ended by a signal reports 128 + the signal number, as shells
  // do; on Windows the code is the process's DWORD exit code cast to int.
  int exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Passed as the timeout of run_process: wait as long as the child runs.
inline constexpr std::chrono::milliseconds NO_TIMEOUT = std::chrono::milliseconds::max();

// Runs `program` (found through the normal program search, PATH) with `args` as its argument
// vector, never through a shell, and with `extra_env` added to (or replacing in) its environment,
// the program's own environment unchanged. The child's stdin is the null device, never the
// program's stdin, which is the MCP protocol channel; its stdout and stderr are captured whole.
// Waits until the child has ended and both streams are closed, for at most `timeout`.
//
// On timeout the child (with everything it started, where the OS allows: a process group on POSIX,
// a job on Windows) is killed and reaped, and the call fails with an error whose message is
// exactly "timed out" and whose kind is ErrorKind::TimedOut. A program that cannot be started fails
// with an error whose message is "cannot start <program>" and whose one cause is the OS reason as
// the short description of its category ("entity not found", "permission denied"), or the OS's own
// text where no category fits.
Result<ProcessResult> run_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds timeout);

// Opens a URL in the user's browser. Windows: the shell's "open" verb, normal window. Linux and
// macOS: the program named by $BROWSER when set and non-empty, else "xdg-open" (Linux) or "open"
// (macOS), started directly with the URL as its one argument (no shell), with stdin and stdout on
// the null device so that it can neither take nor corrupt the protocol channel; it is not waited
// for (a detached thread reaps it). Fails, as run_process does, when the program cannot be started.
Result<void> open_browser(const std::string& url);

}  // namespace norvane::platform

// Helpers for the tests that start child processes, beside the shared test helpers (temporary
// folder, files, environment): programs for the children to be, a stand-in for the test's own
// stdin that shows whether a child read from it, and whether a process is gone. On POSIX the
// children are shell scripts; on Windows they are this test program itself, started with a
// role (see child_role below), since Windows has no shell to write such scripts for. Portable
// half of the test-support library: the unit tests of both systems and the end-to-end tests use it.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "tests/support/test_support.h"

namespace norvane::testing::process_support {

#if defined(_WIN32)

// The first argument that makes this program a child playing a role instead of running tests:
// "--nv-test-child=<role>", followed by the role's own arguments.
inline constexpr std::string_view CHILD_ROLE_FLAG = "--nv-test-child=";

// The program and arguments that start this test program as a child in `role`.
inline std::pair<std::string, std::vector<std::string>> child_command(
    const std::string& role, std::vector<std::string> args = {}) {
  args.insert(args.begin(), std::string(CHILD_ROLE_FLAG) + role);
  return {platform::path_to_utf8(current_executable()), std::move(args)};
}

// Replaces the test's stdin with a pipe holding `pending` whose write end stays open, the way the
// MCP client's messages wait on the program's stdin. A child that read its inherited stdin would
// take those bytes, and one that read to the end would block. Restores the old stdin at the end.
class PendingStdin {
 public:
  explicit PendingStdin(const std::string& pending) {
    // Not inheritable: only what a child is given on purpose reaches it.
    if (!::CreatePipe(&read_end_, &write_end_, nullptr, 1 << 16)) {
      throw std::runtime_error("CreatePipe failed");
    }
    DWORD written = 0;
    if (!pending.empty() && (!::WriteFile(write_end_, pending.data(),
                                          static_cast<DWORD>(pending.size()), &written, nullptr) ||
                             written != pending.size())) {
      throw std::runtime_error("WriteFile failed");
    }
    saved_stdin_ = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, read_end_);
  }
  ~PendingStdin() {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_stdin_);
    ::CloseHandle(read_end_);
    close_writer();
  }
  PendingStdin(const PendingStdin&) = delete;
  PendingStdin& operator=(const PendingStdin&) = delete;

  // Ends the pipe, so that a reader that blocked on it sees the end.
  void close_writer() {
    if (write_end_ != nullptr) ::CloseHandle(write_end_);
    write_end_ = nullptr;
  }

  // Writes more into the pipe; `data` may be empty (a zero-byte write).
  void write(std::string_view data) {
    DWORD written = 0;
    if (!::WriteFile(write_end_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
        written != data.size()) {
      throw std::runtime_error("WriteFile failed");
    }
  }

  // Whatever is still waiting in the pipe.
  std::string unread() {
    std::string text;
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(read_end_, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        return text;
      }
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!::ReadFile(read_end_, chunk.data(), available, &got, nullptr)) return text;
      text.append(chunk, 0, got);
    }
  }

 private:
  HANDLE read_end_ = nullptr;
  HANDLE write_end_ = nullptr;
  HANDLE saved_stdin_ = nullptr;
};

#else

// Writes a /bin/sh script with `body` and makes it executable. Scripts run with a PATH the test
// chose, so they name external programs by absolute path.
inline void write_script(const std::filesystem::path& file, const std::string& body,
                         mode_t mode = 0755) {
  write_file(file, "#!/bin/sh\n" + body);
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
}

// Replaces the test's stdin with a pipe holding `pending` whose write end stays open, the way the
// MCP client's messages wait on the program's stdin. A child that read its inherited stdin would
// take those bytes, and one that read to the end would block. Restores the old stdin at the end.
class PendingStdin {
 public:
  explicit PendingStdin(const std::string& pending) {
    int fds[2];
    // Close-on-exec, so that children hold neither end; only stdin, the dup, is inherited.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end_ = fds[0];
    write_end_ = fds[1];
    if (::write(write_end_, pending.data(), pending.size()) !=
        static_cast<ssize_t>(pending.size())) {
      throw std::runtime_error("write failed");
    }
    saved_stdin_ = ::dup(STDIN_FILENO);
    ::dup2(read_end_, STDIN_FILENO);
  }
  ~PendingStdin() {
    if (saved_stdin_ >= 0) {
      ::dup2(saved_stdin_, STDIN_FILENO);
      ::close(saved_stdin_);
    } else {
      ::close(STDIN_FILENO);
    }
    ::close(read_end_);
    close_writer();
  }
  PendingStdin(const PendingStdin&) = delete;
  PendingStdin& operator=(const PendingStdin&) = delete;

  // Ends the pipe, so that a reader that blocked on it sees the end.
  void close_writer() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }

  // Writes more into the pipe; `data` may be empty.
  void write(std::string_view data) {
    if (::write(write_end_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      throw std::runtime_error("write failed");
    }
  }

  // Whatever is still waiting in the pipe.
  std::string unread() {
    int flags = ::fcntl(read_end_, F_GETFL);
    ::fcntl(read_end_, F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::fcntl(read_end_, F_SETFL, flags);
    return text;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_stdin_ = -1;
};

#endif

#if defined(_WIN32)
using ProcessId = unsigned long;
#else
using ProcessId = pid_t;
#endif

// Whether a process is gone. On Windows: it has ended, or no process has that id. On POSIX: no
// such process, or a zombie of a parent that is not this test (an orphan left to a PID 1 that may
// not reap in a container). A zombie child of this test would still show up as 'Z' and count as
// not gone.
inline bool process_gone(ProcessId pid) {
#if defined(_WIN32)
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
#else
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse from the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return state == 'Z' && parent != ::getpid();
#endif
}

// Polls `done` until it holds or `timeout` has passed; returns its last value.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace norvane::testing::process_support

// Helpers for the tests that start child processes: shell scripts written to play other
// programs, and a stand-in for the test's own stdin that shows whether a child read from it,
// beside the shared test helpers (temporary folder, files, environment). POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace norvane::testing::process_support {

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

// Whether a process is gone: no such process, or a zombie of a parent that is not this test (an
// orphan left to a PID 1 that may not reap in a container). A zombie child of this test would
// still show up as 'Z' and count as not gone.
inline bool process_gone(pid_t pid) {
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

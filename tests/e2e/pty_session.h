// Runs the built norvane_mcp_cli on a pseudo-terminal, the way a person runs `login`: the child
// gets a new session whose controlling terminal is the pty's slave, so isatty() holds and raw mode
// works. The test plays the keyboard (send) and reads the screen (expect). POSIX only.
//
// The Windows program under Wine does not write to the terminal itself: Wine's console draws its
// screen there, with its own cursor and colour sequences and "\r\r\n" line ends. For it the
// terminal's bytes are reduced to the text a person reads: escape sequences dropped, "\r\n" line
// ends. Colours are then not visible, nor blanks at the end of a line. The terminal's mode is then
// Wine's, not the program's.
//
// stdin is always the terminal. stdout and stderr are the terminal too, unless a test asks for
// a pipe: a real user's terminal mixes everything, but a pipe on stdout lets a test compare the
// command's messages exactly, apart from the prompts, and a pipe on stderr shows what happens
// when the prompts cannot be drawn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/host/harness.h"

namespace norvane::testing {

enum class PtyStream { Terminal, Pipe };

struct PtyOptions {
  PtyStream out = PtyStream::Terminal;
  PtyStream err = PtyStream::Terminal;
};

class PtySession {
 public:
  // Starts the program with `args` and `env` (set TERM in `env` to choose colours). Fails the test
  // (ADD_FAILURE) when it cannot; the session then reports status -1.
  PtySession(const std::vector<std::string>& args, const Env& env, PtyOptions options = {});
  // Kills the child's process group and reaps the child.
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Types on the keyboard.
  void send(std::string_view keys);

  // Waits until the terminal shows `text` after everything matched before, and consumes the
  // output up to its end. False (with the screen in the failure message) on timeout.
  [[nodiscard]] bool expect(std::string_view text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Waits for the child to end; its exit status, or 128 + signal, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Whether the terminal is in its normal mode (line editing and echo), as a shell leaves it.
  bool in_normal_mode() const;
  pid_t pid() const { return pid_; }

  // Everything the terminal received so far (with "\r\n" line ends and the prompts' drawing;
  // under Wine the text only, see above).
  std::string screen() const;
  // What went to the pipes (complete after wait()).
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  void read_loop();
  // Adds bytes from the terminal to screen_ (under Wine: reduced to their text).
  void add_terminal_output(std::string_view bytes);

  pid_t pid_ = -1;
  int master_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string screen_;
  bool wine_console_ = false;
  std::string unfinished_;  // under Wine: the start of a sequence whose end has not arrived
  std::string out_;
  std::string err_;
  std::size_t consumed_ = 0;
  int open_pipes_ = 0;
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace norvane::testing

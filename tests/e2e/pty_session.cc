// The pseudo-terminal session of the login tests.
#include "pty_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace norvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The terminal's width: wide enough that Wine's console, which wraps lines at the terminal's
// width, wraps none of the lines the tests read.
constexpr unsigned short COLUMNS = 300;

std::string printable(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (c == '\x1b') {
      shown += "\\e";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace

PtySession::PtySession(const std::vector<std::string>& args, const Env& env, PtyOptions options) {
  master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_fd_ < 0 || ::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal: " << std::strerror(errno);
    return;
  }
  wine_console_ = windows_program().has_value();
  std::string slave_name = ::ptsname(master_fd_);
  struct winsize size {};
  size.ws_row = 40;
  size.ws_col = COLUMNS;
  ::ioctl(master_fd_, TIOCSWINSZ, &size);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if ((options.out == PtyStream::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err == PtyStream::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  Launch launch = prepare_launch(cli_path(), args, env);
  std::vector<std::string>& argv_storage = launch.argv;
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string>& env_storage = launch.env;
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
      ::signal(signal_number, SIG_DFL);
    }
    // A new session, with the slave as its controlling terminal.
    ::setsid();
    int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(out_pipe[1] >= 0 ? out_pipe[1] : slave, STDOUT_FILENO);
    ::dup2(err_pipe[1] >= 0 ? err_pipe[1] : slave, STDERR_FILENO);
    if (slave > STDERR_FILENO) ::close(slave);
    ::close(master_fd_);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  for (int fd : {out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  open_pipes_ = (out_fd_ >= 0 ? 1 : 0) + (err_fd_ >= 0 ? 1 : 0);
  reader_ = std::thread([this] { read_loop(); });
}

PtySession::~PtySession() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the session leader's group: the program and the browser it started
    if (!exited_) ::waitpid(pid_, nullptr, 0);
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : {master_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void PtySession::read_loop() {
  std::array<int, 3> fds = {master_fd_, out_fd_, err_fd_};
  std::array<std::string*, 3> sinks = {nullptr, &out_, &err_};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    std::array<pollfd, 3> polled{};
    for (std::size_t i = 0; i < fds.size(); ++i) polled[i] = {fds[i], POLLIN, 0};
    // A timeout, so that a stop request is seen even while a grandchild holds the terminal.
    int ready = ::poll(polled.data(), polled.size(), 50);
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || polled[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n <= 0) {
        // End of a pipe, or EIO once no process holds the slave any more.
        if (n == 0 || errno != EINTR) {
          std::lock_guard lock(mutex_);
          if (i > 0) --open_pipes_;
          fds[i] = -1;
          changed_.notify_all();
        }
        continue;
      }
      std::lock_guard lock(mutex_);
      if (i == 0) {
        add_terminal_output(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
}

void PtySession::add_terminal_output(std::string_view bytes) {
  if (!wine_console_) {
    screen_.append(bytes);
    return;
  }
  unfinished_.append(bytes);
  std::string_view rest = unfinished_;
  while (!rest.empty()) {
    const auto c = static_cast<unsigned char>(rest[0]);
    std::size_t used = 0;  // 0: the sequence is not complete yet
    if (c == 0x1b) {
      // CSI: parameters and intermediates, then a final byte; OSC: up to BEL or ST; else two bytes.
      if (rest.size() >= 2 && rest[1] == '[') {
        for (std::size_t i = 2; i < rest.size(); ++i) {
          if (rest[i] >= 0x40 && rest[i] <= 0x7e) {
            used = i + 1;
            break;
          }
        }
        // The console moves the cursor over blanks rather than writing them.
        if (used != 0 && rest[used - 1] == 'C') {
          screen_.append(std::max(1, std::atoi(std::string(rest.substr(2)).c_str())), ' ');
        }
      } else if (rest.size() >= 2 && rest[1] == ']') {
        for (std::size_t i = 2; i < rest.size(); ++i) {
          if (rest[i] == '\a' || (rest[i] == '\\' && rest[i - 1] == '\x1b')) {
            used = i + 1;
            break;
          }
        }
      } else if (rest.size() >= 2) {
        used = 2;
      }
    } else if (c == '\r') {
      if (rest.size() < 3 && std::string_view("\r\r\n").starts_with(rest)) break;
      used = rest.starts_with("\r\r\n") ? 3 : 1;
      screen_ += used == 3 ? "\r\n" : "\r";
    } else if (c == '\n') {
      screen_ += "\r\n";
      used = 1;
    } else {
      // One character: a control byte or a whole UTF-8 sequence.
      const std::size_t length = c < 0xc0 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      if (rest.size() >= length) {
        screen_.append(rest.substr(0, length));
        used = length;
      }
    }
    if (used == 0) break;
    rest.remove_prefix(used);
  }
  unfinished_.erase(0, unfinished_.size() - rest.size());
}

void PtySession::send(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = ::write(master_fd_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write to the terminal: " << std::strerror(errno);
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtySession::expect(std::string_view text, std::chrono::milliseconds timeout) {
  // Wine's console draws no blanks at the end of a line: a prompt's last space is not there.
  if (wine_console_) {
    while (text.ends_with(' ')) text.remove_suffix(1);
  }
  std::unique_lock lock(mutex_);
  std::size_t found = std::string::npos;
  bool seen = changed_.wait_for(lock, timeout, [&] {
    found = screen_.find(text, consumed_);
    return found != std::string::npos;
  });
  if (!seen) {
    ADD_FAILURE() << "the terminal did not show \"" << printable(text) << "\"; it shows:\n"
                  << printable(screen_.substr(consumed_)) << "\n(stderr pipe: " << err_ << ")";
    return false;
  }
  consumed_ = found + text.size();
  return true;
}

int PtySession::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (exited_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the program did not end; the terminal shows:\n" << printable(screen());
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader collect what is still in the pipes.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return open_pipes_ == 0; });
  return status_;
}

bool PtySession::in_normal_mode() const {
  struct termios settings;
  if (::tcgetattr(master_fd_, &settings) != 0) {
    ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
    return false;
  }
  return (settings.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG);
}

std::string PtySession::screen() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

std::string PtySession::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string PtySession::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace norvane::testing

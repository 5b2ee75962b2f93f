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

#include <array>
#include <cerrno>
#include <cstring>

namespace norvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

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
  std::string slave_name = ::ptsname(master_fd_);
  struct winsize size {};
  size.ws_row = 40;
  size.ws_col = 200;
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
  std::array<std::string*, 3> sinks = {&screen_, &out_, &err_};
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
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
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

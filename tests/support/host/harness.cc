// Child processes with piped standard streams for the end-to-end tests, and the small file and
// environment helpers around them.
//
// The parent reads stdout itself (poll() and a buffer, so read_line can time out) and leaves stderr
// to a reader thread, so a child that writes a lot of diagnostics never stalls on a full pipe.
// Every pipe end is O_CLOEXEC, so children started concurrently by other threads of the test
// process (cpp-httplib servers, other children) never inherit a pipe and keep it open.
#include "tests/support/host/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace norvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what, int error_number) {
  return std::string(what) + ": " + std::strerror(error_number);
}

// Variables removed from every child's environment, by exact name.
constexpr std::array REMOVED_VARIABLES = {
    "LOCALAPPDATA", "APPDATA",       "XDG_DATA_HOME", "HTTP_PROXY",     "http_proxy",
    "HTTPS_PROXY",  "https_proxy",   "ALL_PROXY",     "all_proxy",      "NO_PROXY",
    "no_proxy",     "SSL_CERT_FILE", "SSL_CERT_DIR",  "CURL_CA_BUNDLE", "BROWSER",
};

bool is_removed_variable(std::string_view name) {
  if (name.starts_with("NV_")) return true;
  return std::ranges::find(REMOVED_VARIABLES, name) != REMOVED_VARIABLES.end();
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// A write to a pipe whose reader has gone must come back as EPIPE, not kill the test binary. The
// children get the default disposition back through posix_spawn.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// --- Env ---------------------------------------------------------------------------------------

Env::Env(const std::filesystem::path& localappdata) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    std::string name(text.substr(0, equals));
    if (is_removed_variable(name)) continue;
    vars_[name] = std::string(text.substr(equals + 1));
  }
  vars_["LOCALAPPDATA"] = localappdata.string();
}

Env& Env::set(std::string name, std::string value) {
  vars_[std::move(name)] = std::move(value);
  return *this;
}

Env& Env::unset(std::string name) {
  vars_.erase(name);
  return *this;
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> result;
  result.reserve(vars_.size());
  for (const auto& [name, value] : vars_) result.push_back(name + "=" + value);
  return result;
}

std::optional<std::string> Env::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

// --- ChildProcess ------------------------------------------------------------------------------

struct ChildProcess::State {
  pid_t pid = -1;
  std::optional<int> status;  // set once the child has been reaped
  int stdin_fd = -1;
  int stdout_fd = -1;
  bool stdout_eof = false;
  std::string stdout_buffer;

  // The stderr reader thread and what it shares with the test thread.
  int stderr_fd = -1;
  int stop_read_fd = -1;  // readable once the reader must give up
  int stop_write_fd = -1;
  std::thread stderr_reader;
  mutable std::mutex mutex;
  std::condition_variable stderr_done_cv;
  bool stderr_done = false;
  std::string stderr_text;

  // Reads whatever stdout has now, waiting at most `wait_ms`. Returns false at the end of output.
  bool pump_stdout(int wait_ms) {
    if (stdout_eof || stdout_fd < 0) return false;
    pollfd fd{stdout_fd, POLLIN, 0};
    int ready = ::poll(&fd, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << errno_text("poll on child stdout", errno);
      stdout_eof = true;
      return false;
    }
    if (ready <= 0) return true;
    char buffer[65536];
    ssize_t n = ::read(stdout_fd, buffer, sizeof buffer);
    if (n > 0) {
      stdout_buffer.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      stdout_eof = true;
      close_fd(stdout_fd);
      return false;
    }
    return true;
  }

  void read_stderr() {
    char buffer[65536];
    for (;;) {
      std::array<pollfd, 2> fds{{{stderr_fd, POLLIN, 0}, {stop_read_fd, POLLIN, 0}}};
      int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Drain what is there even when asked to stop: it is the child's last words.
      if (fds[0].revents != 0) {
        ssize_t n = ::read(stderr_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex);
        stderr_text.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (fds[1].revents != 0) break;
    }
    std::lock_guard lock(mutex);
    stderr_done = true;
    stderr_done_cv.notify_all();
  }

  bool try_reap() {
    if (status || pid <= 0) return true;
    int raw = 0;
    pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) {
      status = decode_status(raw);
      return true;
    }
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << errno_text("waitpid", errno);
      status = -1;
      return true;
    }
    return false;
  }

  void kill_group() {
    if (pid > 0) ::kill(-pid, SIGKILL);
  }

  void reap_blocking() {
    if (status || pid <= 0) return;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, 0);
    } while (got < 0 && errno == EINTR);
    status = got == pid ? decode_status(raw) : -1;
  }

  // Waits a little for the stderr reader to see the end of the pipe, so that stderr_text() is
  // complete right after the child exits. Descendants that still hold the pipe only delay this.
  void wait_stderr_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    stderr_done_cv.wait_for(lock, limit, [this] { return stderr_done; });
  }

  ~State() {
    close_fd(stdin_fd);
    if (pid > 0) {
      // The descendants go too, even when the child itself is done.
      kill_group();
      reap_blocking();
    }
    if (stderr_reader.joinable()) {
      if (stop_write_fd >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_write_fd, &byte, 1);
      }
      stderr_reader.join();
    }
    close_fd(stdout_fd);
    close_fd(stderr_fd);
    close_fd(stop_read_fd);
    close_fd(stop_write_fd);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

ChildProcess ChildProcess::start(const std::string& exe, const std::vector<std::string>& args,
                                 const Env& env, StdinMode stdin_mode) {
  ignore_sigpipe_once();
  auto state = std::make_unique<State>();

  // [0] read end, [1] write end; every end is close-on-exec, dup2 clears it on the child's copy.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int stop_pipe[2] = {-1, -1};
  auto fail_start = [&](std::string message) {
    for (int* fds : {in_pipe, out_pipe, err_pipe, stop_pipe}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
    ADD_FAILURE() << "cannot start " << exe << ": " << message;
    state->status = -1;
    state->stderr_done = true;
    return ChildProcess(std::move(state));
  };
  if ((stdin_mode == StdinMode::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    return fail_start(errno_text("pipe2", errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_mode == StdinMode::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&default_signals, signal_number);
  }
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Launch launch = prepare_launch(exe, args, env);
  std::vector<std::string>& argv_storage = launch.argv;
  std::vector<std::string>& env_storage = launch.env;
  const std::string& program = launch.program;
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawn_error =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) return fail_start(errno_text("posix_spawn", spawn_error));

  state->pid = pid;
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  state->stdin_fd = in_pipe[1];
  if (state->stdin_fd >= 0) {
    ::fcntl(state->stdin_fd, F_SETFL, ::fcntl(state->stdin_fd, F_GETFL) | O_NONBLOCK);
  }
  state->stdout_fd = out_pipe[0];
  state->stderr_fd = err_pipe[0];
  state->stop_read_fd = stop_pipe[0];
  state->stop_write_fd = stop_pipe[1];
  State* raw_state = state.get();
  state->stderr_reader = std::thread([raw_state] { raw_state->read_stderr(); });
  return ChildProcess(std::move(state));
}

void ChildProcess::write_stdin(std::string_view data) {
  State& s = *state_;
  if (s.stdin_fd < 0) {
    ADD_FAILURE() << "write_stdin: the child's stdin is closed or not a pipe";
    return;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!data.empty()) {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "write_stdin: the child took no input for 20 s; " << data.size()
                    << " bytes left";
      return;
    }
    std::array<pollfd, 2> fds{{{s.stdin_fd, POLLOUT, 0}, {s.stdout_fd, POLLIN, 0}}};
    nfds_t count = s.stdout_fd >= 0 && !s.stdout_eof ? 2 : 1;
    int ready = ::poll(fds.data(), count, milliseconds_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << errno_text("write_stdin: poll", errno);
      return;
    }
    if (count == 2 && fds[1].revents != 0) s.pump_stdout(0);
    if (fds[0].revents == 0) continue;
    ssize_t n = ::write(s.stdin_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ADD_FAILURE() << errno_text("write_stdin: write", errno);
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildProcess::close_stdin() { close_fd(state_->stdin_fd); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  State& s = *state_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto newline = s.stdout_buffer.find('\n'); newline != std::string::npos) {
      std::string line = s.stdout_buffer.substr(0, newline);
      s.stdout_buffer.erase(0, newline + 1);
      return line;
    }
    if (s.stdout_eof || Clock::now() >= deadline) return std::nullopt;
    s.pump_stdout(milliseconds_until(deadline));
  }
}

bool ChildProcess::wait_for_output(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (!s.stdout_buffer.empty()) return true;
  if (s.stdout_eof || s.stdout_fd < 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd fd{s.stdout_fd, POLLIN, 0};
    int ready = ::poll(&fd, 1, milliseconds_until(deadline));  // at most a second
    if (ready > 0) return (fd.revents & POLLIN) != 0;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  const auto deadline = Clock::now() + timeout;
  while (!s.try_reap()) {
    if (Clock::now() >= deadline) {
      s.kill_group();
      s.reap_blocking();
      s.status = -1;
      ADD_FAILURE() << "child " << s.pid << " did not exit within " << timeout.count()
                    << " ms; killed it";
      break;
    }
    // Keep stdout flowing while waiting, else a chatty child blocks on a full pipe and never exits.
    if (s.stdout_eof) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      s.pump_stdout(std::min(5, milliseconds_until(deadline)));
    }
  }
  s.wait_stderr_done(std::chrono::seconds(5));
  return *s.status;
}

std::string ChildProcess::remaining_stdout() {
  State& s = *state_;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!s.stdout_eof && Clock::now() < deadline) s.pump_stdout(milliseconds_until(deadline));
  return std::exchange(s.stdout_buffer, std::string());
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->stderr_text;
}

pid_t ChildProcess::pid() const { return state_->pid; }

// --- Running to completion ---------------------------------------------------------------------

RunResult run_process(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                      std::string_view stdin_text, std::chrono::milliseconds timeout) {
  ChildProcess child = ChildProcess::start(exe, args, env);
  if (!stdin_text.empty()) child.write_stdin(stdin_text);
  child.close_stdin();
  RunResult result;
  result.status = child.wait(timeout);
  result.out = child.remaining_stdout();
  result.err = child.stderr_text();
  return result;
}

RunResult run_program(const std::vector<std::string>& args, const Env& env,
                      std::string_view stdin_text, std::chrono::milliseconds timeout) {
  return run_process(cli_path(), args, env, stdin_text, timeout);
}

std::optional<std::string> windows_program() {
  const char* exe = std::getenv("NV_E2E_WINDOWS_EXE");
  if (exe == nullptr || *exe == '\0') return std::nullopt;
  return std::string(exe);
}

std::string cli_path() {
  if (auto exe = windows_program()) return *exe;
  // Another build of the Linux program, e.g. the thread-sanitizer one, runs the same tests.
  const char* program = std::getenv("NV_E2E_PROGRAM");
  return program != nullptr && *program != '\0' ? program : NV_CLI_PATH;
}

std::string wine_run_path() { return std::string(NV_SOURCE_DIR) + "/scripts/wine-run"; }

Launch prepare_launch(const std::string& exe, const std::vector<std::string>& args,
                      const Env& env) {
  Launch launch{exe, {}, {}};
  Env child_env = env;
  if (exe.ends_with(".exe")) {
    // A Windows program runs under Wine, in the prefix beside it. Wine opens URLs with the first
    // xdg-open on the Unix PATH: the one put first here hands them to $BROWSER, as the Linux
    // program does itself.
    launch.program = wine_run_path();
    launch.argv.push_back(launch.program);
    if (!env.get("WINEPREFIX")) {
      child_env.set("WINEPREFIX",
                    (std::filesystem::path(exe).parent_path() / "wineprefix").string());
    }
    // Wine's own tracing, when asked for (see scripts/wine-run).
    for (const char* name : {"NV_WINEDEBUG", "NV_WINELOG"}) {
      if (const char* value = std::getenv(name)) child_env.set(name, value);
    }
    child_env.set("PATH", std::string(NV_SOURCE_DIR) +
                              "/tests/e2e/wine-shims:" + env.get("PATH").value_or("/usr/bin:/bin"));
  }
  launch.argv.push_back(exe);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = child_env.entries();
  return launch;
}

std::string local_server_path() { return NV_LOCAL_SERVER_PATH; }

// --- Files -------------------------------------------------------------------------------------

std::string shown_path(const std::filesystem::path& base,
                       std::initializer_list<std::string> parts) {
  std::string text = base.string();
  if (!windows_program()) {
    for (const auto& part : parts) text += "/" + part;
    return text;
  }
  // Under Wine the root of the Unix file system is drive Z:, and the Windows program shows the
  // absolute Windows form of every path.
  std::ranges::replace(text, '/', '\\');
  text.insert(0, "Z:");
  for (const auto& part : parts) text += "\\" + part;
  return text;
}

namespace {

std::string read_logs_once(const std::filesystem::path& localappdata) {
  const auto dir = localappdata / "Norvane" / "logs";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with("norvane_mcp_cli.log")) {
      files.push_back(it->path());
    }
  }
  std::ranges::sort(files);
  std::string result;
  for (const auto& file : files) result += read_file(file);
  return result;
}

}  // namespace

std::string read_logs(const std::filesystem::path& localappdata) {
  // The program's log writer is a thread of its own: a record emitted just before a reply may
  // reach the file a moment after the test saw the reply. Read until the files stop changing.
  std::string previous = read_logs_once(localappdata);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string current = read_logs_once(localappdata);
    if (current == previous) return current;
    previous = std::move(current);
  }
  return previous;
}

}  // namespace norvane::testing

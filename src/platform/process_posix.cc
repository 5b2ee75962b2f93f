// POSIX implementation of the child-process functions (Linux and macOS): posix_spawn without a
// shell, output captured through pipes read with poll, a process group per child so that a
// timeout ends everything it started.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "platform/posix_io.h"
#include "platform/process.h"
#include "platform/system.h"

extern char** environ;

namespace norvane::platform {

using posix::Clock;
using posix::FileDescriptor;
using posix::poll_timeout;

namespace {

// Short descriptions of the categories errno values fall into, the wording users of the token
// tool see in "nvtool token retrieval failed for bin ...: entity not found".
struct ErrorCategory {
  int error_number;
  const char* description;
};
const ErrorCategory ERROR_CATEGORIES[] = {
    {ENOENT, "entity not found"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
    {ENAMETOOLONG, "invalid filename"},
    {E2BIG, "argument list too long"},
    {ENOMEM, "out of memory"},
    {ETXTBSY, "executable file busy"},
    {EINVAL, "invalid input parameter"},
    {EAGAIN, "operation would block"},
    {EINTR, "operation interrupted"},
    {ENOSPC, "no storage space"},
    {EROFS, "read-only filesystem or storage medium"},
    {EBUSY, "resource busy"},
    {ENOSYS, "unsupported"},
    {EPIPE, "broken pipe"},
    {EEXIST, "entity already exists"},
};

std::string reason_text(int error_number) {
  for (const auto& category : ERROR_CATEGORIES) {
    if (category.error_number == error_number) return category.description;
  }
  return std::generic_category().message(error_number);
}

Error start_error(const std::string& program, int error_number) {
  return Error(reason_text(error_number)).context("cannot start " + program);
}

// A pipe whose two ends are closed on exec; the spawn's dup2 gives the child its own copy of the
// write end without that flag, so no other child started meanwhile inherits either end.
Result<std::pair<FileDescriptor, FileDescriptor>> make_pipe(const std::string& program) {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 on macOS; the flag is set right after, which leaves a short window in which a
  // concurrent spawn could inherit the ends.
  if (::pipe(fds) != 0) return fail(start_error(program, errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(start_error(program, errno));
#endif
  return std::pair{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// The spawn attributes and file actions, destroyed with this object.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Children start with no blocked signals and with SIGPIPE at its default: ignoring it is this
  // program's choice (prepare_process) and would otherwise be inherited across exec.
  // `own_group` puts the child at the head of a new process group, so that it can be killed
  // together with whatever it starts.
  int set_signals_and_group(bool own_group) {
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (int err = ::posix_spawnattr_setsigmask(&attributes_, &mask)) return err;
    if (int err = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return err;
    if (own_group) {
      if (int err = ::posix_spawnattr_setpgroup(&attributes_, 0)) return err;
    }
    return ::posix_spawnattr_setflags(&attributes_, flags);
  }
  int open_null(int fd, int flags) {
    return ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0);
  }
  int dup_to(int from, int to) { return ::posix_spawn_file_actions_adddup2(&actions_, from, to); }

  int spawn(pid_t& pid, const std::string& program, std::vector<std::string>& argv_storage,
            char* const* envp) {
    std::vector<char*> argv;
    for (auto& arg : argv_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return ::posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, argv.data(), envp);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// "NAME=value" entries of this process's environment with `extra` added or replacing its name.
std::vector<std::string> child_environment(
    const std::optional<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (extra && text.starts_with(extra->first) && text.size() > extra->first.size() &&
        text[extra->first.size()] == '=') {
      continue;
    }
    entries.emplace_back(text);
  }
  if (extra) entries.push_back(extra->first + "=" + extra->second);
  return entries;
}

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Blocks until the child has ended and returns its wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Kills the child's whole process group (the child leads it, and, not reaped yet, its id cannot
// have been reused) and reaps the child. Grandchildren are reaped by init.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  reap(pid);
}

bool expired(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

Result<ProcessResult> run_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout != NO_TIMEOUT) deadline = Clock::now() + timeout;

  auto out_pipe = make_pipe(program);
  if (!out_pipe) return fail(std::move(out_pipe.error()));
  auto err_pipe = make_pipe(program);
  if (!err_pipe) return fail(std::move(err_pipe.error()));
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;

  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<std::string> env_storage = child_environment(extra_env);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  {
    SpawnSetup setup;
    int err = setup.set_signals_and_group(/*own_group=*/true);
    if (err == 0) err = setup.open_null(STDIN_FILENO, O_RDONLY);
    if (err == 0) err = setup.dup_to(out_write.get(), STDOUT_FILENO);
    if (err == 0) err = setup.dup_to(err_write.get(), STDERR_FILENO);
    if (err == 0) err = setup.spawn(pid, program, argv_storage, envp.data());
    if (err != 0) return fail(start_error(program, err));
  }
  // Only the child may hold the write ends now, or the reads below would never see the end.
  out_write.reset();
  err_write.reset();

  ProcessResult result{};
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_streams = 2;
  char buffer[16384];
  while (open_streams > 0) {
    if (expired(deadline)) {
      kill_and_reap(pid);
      return fail("timed out", ErrorKind::TimedOut);
    }
    int ready = ::poll(fds, 2, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      kill_and_reap(pid);
      return fail(system_error("poll output of " + program, err));
    }
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fds[i].fd = -1;
        --open_streams;
      } else if (errno != EINTR && errno != EAGAIN) {
        int err = errno;
        kill_and_reap(pid);
        return fail(system_error("read output of " + program, err));
      }
    }
  }

  // Both streams are closed; a child usually ends right after, but one that closed them early
  // may keep running, so the deadline still applies. waitpid has no timeout: poll for the end.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exit_code = decode_wait_status(status);
      return result;
    }
    if (done < 0 && errno != EINTR) {
      return fail(system_error("wait for " + program, errno));
    }
    if (expired(deadline)) {
      kill_and_reap(pid);
      return fail("timed out", ErrorKind::TimedOut);
    }
    auto sleep = pause;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      sleep = std::min(sleep, left);
    }
    std::this_thread::sleep_for(sleep);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<void> open_browser(const std::string& url) {
  std::string program;
  if (auto browser = env_var("BROWSER"); browser && !browser->empty()) {
    program = *browser;
  } else {
#if defined(__APPLE__)
    program = "open";
#else
    program = "xdg-open";
#endif
  }
  std::vector<std::string> argv_storage{program, url};
  pid_t pid = 0;
  {
    SpawnSetup setup;
    int err = setup.set_signals_and_group(/*own_group=*/false);
    if (err == 0) err = setup.open_null(STDIN_FILENO, O_RDONLY);
    if (err == 0) err = setup.open_null(STDOUT_FILENO, O_WRONLY);
    if (err == 0) err = setup.spawn(pid, program, argv_storage, environ);
    if (err != 0) return fail(start_error(program, err));
  }
  // Openers such as xdg-open may run for as long as the browser does; nobody waits for them, but
  // someone must reap them or they linger as zombies.
  std::thread([pid] { reap(pid); }).detach();
  return {};
}

}  // namespace norvane::platform

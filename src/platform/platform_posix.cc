// POSIX implementation of the platform layer (Linux and macOS).
#include <fcntl.h>
#include <iconv.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "support/utf8.h"

extern char** environ;

namespace norvane::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::filesystem::path fallback_data_base() {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = env_var("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::filesystem::path(".local") / "share";
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::string(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(system_error("cannot create directory " + dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(system_error("cannot create directory " + dir.string(), errno));
  }
  return {};
}

namespace {

Result<void> write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(what, errno));
    }
    if (n == 0) return fail(Error(what + ": write made no progress"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

namespace {

// Whether `file` is a private regular file (not a link) holding exactly `contents`.
bool holds_exactly(const std::filesystem::path& file, std::string_view contents) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat status {};
  bool same = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              (status.st_mode & 0777) == 0600 &&
              static_cast<std::size_t>(status.st_size) == contents.size();
  std::string existing(same ? contents.size() + 1 : 0, '\0');
  std::size_t filled = 0;
  while (same && filled < existing.size()) {
    ssize_t n = ::read(fd, existing.data() + filled, existing.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // One byte more than expected was asked for, so a file that grew meanwhile does not match.
  return same && std::string_view(existing.data(), filled) == contents;
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is that of a temp file of an atomic save of `file_name`:
// "<file_name>.tmp<pid>_<random>", both numbers in decimal.
bool is_temp_name_of(std::string_view name, std::string_view file_name) {
  constexpr std::string_view kTag = ".tmp";
  if (!name.starts_with(file_name) || !name.substr(file_name.size()).starts_with(kTag)) {
    return false;
  }
  name.remove_prefix(file_name.size() + kTag.size());
  auto underscore = name.find('_');
  return underscore != std::string_view::npos && is_decimal(name.substr(0, underscore)) &&
         is_decimal(name.substr(underscore + 1));
}

// A process that ends between writing its temp file and renaming it (the stdin reader ends the
// process as soon as the client closes stdin, whatever start-up is doing) leaves the temp file
// behind, and such files would pile up. They are removed here, each save of a file clearing its
// own. Other processes may be saving the same file at this moment, so only temp files that no
// save can still be writing go: a save takes milliseconds from creating its temp file to
// renaming it, so a temp file untouched for STALE_TEMP_AGE is abandoned. The owner's pid in the
// name is no proof: pids are reused, and a process in another pid namespace may share the folder.
void remove_stale_temp_files(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  const std::string file_name = file.filename().string();
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::directory_iterator entries(dir, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (!is_temp_name_of(entries->path().filename().string(), file_name)) continue;
    std::error_code ignored;
    auto modified = entries->last_write_time(ignored);
    if (ignored || now - modified < STALE_TEMP_AGE) continue;
    std::filesystem::remove(entries->path(), ignored);
  }
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents) {
  remove_stale_temp_files(file);
  // A random suffix keeps two processes that save at the same moment from sharing a temp file.
  std::random_device random;
  auto temp = file;
  temp += ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(random());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("cannot create " + temp.string(), errno));
  // A file that holds these bytes already is left in place: the temp file has shown that the
  // folder takes new files, and the original is on disk already, which spares the flush to disk
  // (milliseconds) that every start of the program would otherwise wait for.
  if (holds_exactly(file, contents)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return {};
  }
  auto written = write_all(fd, contents, "cannot write " + temp.string());
  if (written && ::fsync(fd) != 0)
    written = fail(system_error("cannot sync " + temp.string(), errno));
  if (::close(fd) != 0 && written)
    written = fail(system_error("cannot close " + temp.string(), errno));
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) {
    written = fail(system_error("cannot rename " + temp.string() + " to " + file.string(), errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("cannot open " + file.string(), errno));
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<void> AppendFile::append(std::string_view data) {
  // O_APPEND moves to the end and writes as one step, so a write() that takes the data whole
  // cannot be split by another process's appends.
  return write_all(static_cast<int>(handle_), data, "cannot append");
}

Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(system_error("read stdin", errno));
  }
}

std::optional<std::string> decode_to_utf8(std::string_view charset, std::string_view bytes) {
  const std::string name(charset);
  iconv_t converter = ::iconv_open("UTF-8", name.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t written = 0;
  // Most single-byte sets need at most three UTF-8 bytes per byte; the buffer grows if not.
  out.resize(bytes.size() + bytes.size() / 2 + 16);
  char* in = const_cast<char*>(bytes.data());  // iconv's interface is not const-correct
  std::size_t in_left = bytes.size();
  bool flushing = false;
  for (;;) {
    char* to = out.data() + written;
    std::size_t to_left = out.size() - written;
    std::size_t result = flushing ? ::iconv(converter, nullptr, nullptr, &to, &to_left)
                                  : ::iconv(converter, &in, &in_left, &to, &to_left);
    written = out.size() - to_left;
    if (result != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // the shift state of stateful sets is written last
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // One bad byte becomes one replacement character, and conversion goes on after it.
      out.replace(written, kReplacement.size(), kReplacement);
      written += kReplacement.size();
      ++in;
      --in_left;
      if (out.size() - written < 16) out.resize(out.size() * 2);
    } else {
      break;
    }
  }
  ::iconv_close(converter);
  out.resize(written);
  return out;
}

Result<void> write_stdout(std::string_view data) {
  return write_all(STDOUT_FILENO, data, "write stdout");
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // glibc hands large blocks straight back to the kernel when they are freed, so each message of
  // a few megabytes would fault in every page of its buffers anew, which costs more than parsing
  // it. Freed memory is kept for reuse instead, up to a bound.
  constexpr int kReusableBytes = 32 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kReusableBytes);
  ::mallopt(M_TRIM_THRESHOLD, kReusableBytes);
#endif
}

void exit_process(int status) { ::_exit(status); }

void set_current_thread_name(std::string_view name) {
  // Linux limits thread names to 15 bytes plus the terminator.
  std::string truncated(name.substr(0, 15));
#if defined(__APPLE__)
  pthread_setname_np(truncated.c_str());
#else
  pthread_setname_np(pthread_self(), truncated.c_str());
#endif
}

std::tm utc_calendar(std::time_t time) {
  std::tm calendar{};
  ::gmtime_r(&time, &calendar);
  return calendar;
}

// --- Child processes and the browser -----------------------------------------------------------

namespace {

// Short descriptions of the categories errno values fall into, the wording users of the token
// tool see in "nvtool token retrieval failed for bin ...: entity not found".
struct ErrorCategory {
  int error_number;
  const char* description;
};
const ErrorCategory kErrorCategories[] = {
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
  for (const auto& category : kErrorCategories) {
    if (category.error_number == error_number) return category.description;
  }
  return std::generic_category().message(error_number);
}

Error start_error(const std::string& program, int error_number) {
  return Error(reason_text(error_number)).context("cannot start " + program);
}

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll(), rounded up so that the loop never spins on a
// zero timeout just before the deadline; -1 without a deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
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

// --- Loopback TCP server ----------------------------------------------------------------------

namespace {

#if defined(__APPLE__)
// macOS has neither SOCK_CLOEXEC, accept4 nor pipe2: the flags follow right after the call, which
// leaves a short window in which a concurrent spawn could inherit the descriptor.
bool set_cloexec_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && flags >= 0 &&
         ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
#endif

#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // macOS: SO_NOSIGPIPE is set on each accepted socket instead
#endif

enum class Readiness { Ready, TimedOut, Failed };

// Waits until `fd` is ready for `events` or the deadline has passed; errno tells why on Failed.
Readiness wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd poll_fd{fd, events, 0};
    int ready = ::poll(&poll_fd, 1, poll_timeout(deadline));
    if (ready > 0) return Readiness::Ready;
    if (ready == 0 && Clock::now() >= deadline) return Readiness::TimedOut;
    if (ready < 0 && errno != EINTR) return Readiness::Failed;
  }
}

std::string loopback_address(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// Sockets are non-blocking throughout: every wait happens in poll, where it has a limit.
struct TcpConnection::Impl {
  FileDescriptor socket;
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&& other) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept = default;
TcpConnection::~TcpConnection() = default;

Result<std::optional<std::size_t>> TcpConnection::receive(char* buffer, std::size_t size,
                                                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    ssize_t n = ::recv(impl_->socket.get(), buffer, size, 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_error("receive", errno));
    switch (wait_ready(impl_->socket.get(), POLLIN, deadline)) {
      case Readiness::Ready:
        break;
      case Readiness::TimedOut:
        return std::optional<std::size_t>();
      case Readiness::Failed:
        return fail(system_error("poll socket", errno));
    }
  }
}

Result<void> TcpConnection::send_all(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    ssize_t n = ::send(impl_->socket.get(), data.data(), data.size(), SEND_FLAGS);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(system_error("send", errno));
    switch (wait_ready(impl_->socket.get(), POLLOUT, deadline)) {
      case Readiness::Ready:
        break;
      case Readiness::TimedOut:
        return fail("send: timed out");
      case Readiness::Failed:
        return fail(system_error("poll socket", errno));
    }
  }
  return {};
}

void TcpConnection::shutdown_send() { ::shutdown(impl_->socket.get(), SHUT_WR); }

// interrupt() sets the flag and then writes a byte to the pipe, which accept() polls beside the
// socket and never drains: once woken, every later poll returns at once too.
struct TcpListener::Impl {
  FileDescriptor socket;
  FileDescriptor wake_read;
  FileDescriptor wake_write;
  std::atomic<bool> interrupted{false};
  int port = 0;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&& other) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::bind_loopback(int port) {
  std::string where = loopback_address(port);
  if (port < 0 || port > 65535) return fail("cannot bind " + where + ": invalid port");
  auto impl = std::make_unique<Impl>();
#if defined(__APPLE__)
  impl->socket.reset(::socket(AF_INET, SOCK_STREAM, 0));
  if (impl->socket.get() >= 0 && !set_cloexec_nonblocking(impl->socket.get())) {
    return fail(system_error("cannot set up a socket for " + where, errno));
  }
#else
  impl->socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
#endif
  if (impl->socket.get() < 0) return fail(system_error("cannot create a socket", errno));
  // Lets a new listener take the port while connections of an earlier one sit in TIME_WAIT. It
  // does not let two sockets listen on one port; SO_REUSEPORT would, and is never set.
  int yes = 1;
  if (::setsockopt(impl->socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return fail(system_error("cannot set SO_REUSEADDR for " + where, errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(system_error("cannot bind " + where, errno));
  }
  if (::listen(impl->socket.get(), SOMAXCONN) != 0) {
    return fail(system_error("cannot listen on " + where, errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(impl->socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(system_error("cannot read the address of " + where, errno));
  }
  impl->port = ntohs(address.sin_port);

  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return fail(system_error("cannot create a pipe", errno));
  impl->wake_read.reset(fds[0]);
  impl->wake_write.reset(fds[1]);
  if (!set_cloexec_nonblocking(fds[0]) || !set_cloexec_nonblocking(fds[1])) {
    return fail(system_error("cannot set up a pipe", errno));
  }
#else
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(system_error("cannot create a pipe", errno));
  }
  impl->wake_read.reset(fds[0]);
  impl->wake_write.reset(fds[1]);
#endif
  return TcpListener(std::move(impl));
}

int TcpListener::port() const { return impl_->port; }

Result<std::optional<TcpConnection>> TcpListener::accept(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (impl_->interrupted.load()) return std::optional<TcpConnection>();
#if defined(__APPLE__)
    int fd = ::accept(impl_->socket.get(), nullptr, nullptr);
    if (fd >= 0) {
      int yes = 1;
      if (!set_cloexec_nonblocking(fd) ||
          ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes) != 0) {
        int err = errno;
        ::close(fd);
        return fail(system_error("cannot set up a connection", err));
      }
    }
#else
    int fd = ::accept4(impl_->socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#endif
    if (fd >= 0) {
      return std::optional<TcpConnection>(
          TcpConnection(std::make_unique<TcpConnection::Impl>(FileDescriptor(fd))));
    }
    // A connection reset between its arrival and this call is simply gone.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
        errno != EPROTO) {
      return fail(
          system_error("cannot accept a connection on " + loopback_address(impl_->port), errno));
    }
    if (errno == EINTR) continue;
    pollfd fds[2] = {{impl_->socket.get(), POLLIN, 0}, {impl_->wake_read.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return fail(system_error("poll socket", errno));
    if (ready == 0 && Clock::now() >= deadline) return std::optional<TcpConnection>();
  }
}

void TcpListener::interrupt() {
  impl_->interrupted.store(true);
  char byte = 1;
  // A full pipe already wakes the poll; nothing else can go wrong that matters here.
  [[maybe_unused]] ssize_t written = ::write(impl_->wake_write.get(), &byte, 1);
}

// --- Terminal ----------------------------------------------------------------------------------

bool shows_colors(StdStream stream) {
  int fd = stream == StdStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

Result<void> write_stderr(std::string_view data) {
  return write_all(STDERR_FILENO, data, "write stderr");
}

namespace {

// The settings to restore, shared with the signal handler. Only async-signal-safe calls
// (tcsetattr, sigaction, raise) touch them from there.
struct termios g_saved_termios;
volatile std::sig_atomic_t g_raw_active = 0;
struct sigaction g_previous_int;
struct sigaction g_previous_term;

void restore_terminal_settings() {
  if (g_raw_active) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_raw_active = 0;
  }
}

// Puts the terminal back, then lets the signal do what it would have done without us: the handler
// is installed with SA_RESETHAND, so the re-raised signal meets the default action once the
// handler returns.
extern "C" void restore_terminal_on_signal(int signal_number) {
  restore_terminal_settings();
  ::raise(signal_number);
}

// Escape sequences arrive in one burst; a lone Escape key is followed by silence.
constexpr int ESCAPE_SEQUENCE_WAIT_MS = 50;

// One byte from stdin; nullopt when `timeout_ms` (>= 0) passes first. Fails at the end of input.
Result<std::optional<unsigned char>> read_terminal_byte(int timeout_ms) {
  if (timeout_ms >= 0) {
    struct pollfd poll_fd = {STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&poll_fd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(system_error("poll terminal", errno));
    if (ready == 0) return std::optional<unsigned char>();
  }
  for (;;) {
    unsigned char byte;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 1) return std::optional<unsigned char>(byte);
    if (n == 0) return fail("end of input on the terminal");
    if (errno == EINTR) continue;
    return fail(system_error("read terminal", errno));
  }
}

// The number of bytes of a UTF-8 sequence from its first byte; 1 for anything malformed.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

Result<RawTerminal> RawTerminal::enter() {
  if (::isatty(STDIN_FILENO) != 1) return fail("stdin is not a terminal");
  struct termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
    return fail(system_error("read terminal settings", errno));
  }
  struct termios raw = saved;
  // No line editing, echo or signal keys; CR stays CR so that Enter is recognisable. Output
  // processing stays on, so "\n" still starts a new line at the left edge.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_saved_termios = saved;
  struct sigaction action {};
  action.sa_handler = restore_terminal_on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &action, &g_previous_int);
  ::sigaction(SIGTERM, &action, &g_previous_term);
  g_raw_active = 1;
  // TCSANOW rather than TCSAFLUSH: keys typed ahead of the prompt are kept.
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
    int err = errno;
    g_raw_active = 0;
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    return fail(system_error("set terminal settings", err));
  }
  RawTerminal terminal;
  terminal.active_ = true;
  return terminal;
}

RawTerminal::RawTerminal(RawTerminal&& other) noexcept
    : active_(std::exchange(other.active_, false)), pending_(std::move(other.pending_)) {}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  restore_terminal_settings();
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
}

Result<Key> RawTerminal::read_key() {
  auto next = [this](int timeout_ms) -> Result<std::optional<unsigned char>> {
    if (!pending_.empty()) {
      unsigned char byte = static_cast<unsigned char>(pending_.front());
      pending_.erase(0, 1);
      return std::optional<unsigned char>(byte);
    }
    return read_terminal_byte(timeout_ms);
  };

  auto first = next(-1);
  if (!first) return fail(std::move(first).error());
  unsigned char byte = **first;
  switch (byte) {
    case 0x03:
      // Ctrl+C: leave the terminal as it was found, then end as the interrupt would have.
      restore_terminal_settings();
      static_cast<void>(write_all(STDERR_FILENO, "\n", "write stderr"));
      ::signal(SIGINT, SIG_DFL);
      ::raise(SIGINT);
      ::_exit(130);
    case '\r':
    case '\n':
      return Key{KeyKind::Enter, {}};
    case 0x7f:
    case 0x08:
      return Key{KeyKind::Backspace, {}};
    case 0x1b: {
      auto second = next(ESCAPE_SEQUENCE_WAIT_MS);
      if (!second) return fail(std::move(second).error());
      if (!*second) return Key{KeyKind::Escape, {}};
      if (**second != '[' && **second != 'O') {
        // Escape followed by an ordinary key: the key is the next key, not part of this one.
        pending_.insert(pending_.begin(), static_cast<char>(**second));
        return Key{KeyKind::Escape, {}};
      }
      // CSI or SS3: parameters, then a final byte in 0x40..0x7E ("\x1b[A", "\x1b[1;5B").
      for (;;) {
        auto part = next(ESCAPE_SEQUENCE_WAIT_MS);
        if (!part) return fail(std::move(part).error());
        if (!*part) return Key{KeyKind::Other, {}};
        unsigned char final_byte = **part;
        if (final_byte < 0x40 || final_byte > 0x7e) continue;
        switch (final_byte) {
          case 'A':
            return Key{KeyKind::Up, {}};
          case 'B':
            return Key{KeyKind::Down, {}};
          case 'C':
            return Key{KeyKind::Right, {}};
          case 'D':
            return Key{KeyKind::Left, {}};
          default:
            return Key{KeyKind::Other, {}};
        }
      }
    }
    default:
      break;
  }
  if (byte < 0x20) return Key{KeyKind::Other, {}};
  std::string text(1, static_cast<char>(byte));
  for (std::size_t length = utf8_sequence_length(byte); text.size() < length;) {
    auto continuation = next(ESCAPE_SEQUENCE_WAIT_MS);
    if (!continuation) return fail(std::move(continuation).error());
    if (!*continuation) break;
    text.push_back(static_cast<char>(**continuation));
  }
  return Key{KeyKind::Text, std::move(text)};
}

}  // namespace norvane::platform

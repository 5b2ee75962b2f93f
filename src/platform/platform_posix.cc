// POSIX implementation of the platform layer (Linux and macOS).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <random>

#include "platform/platform.h"
#include "support/utf8.h"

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

Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents) {
  // A random suffix keeps two processes that save at the same moment from sharing a temp file.
  std::random_device random;
  auto temp = file;
  temp += ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(random());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("cannot create " + temp.string(), errno));
  auto written = write_all(fd, contents, "cannot write " + temp.string());
  if (written && ::fsync(fd) != 0) written = fail(system_error("cannot sync " + temp.string(), errno));
  if (::close(fd) != 0 && written) written = fail(system_error("cannot close " + temp.string(), errno));
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) {
    written = fail(system_error("cannot rename " + temp.string() + " to " + file.string(), errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}

Result<std::FILE*> open_append_private(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("cannot open " + file.string(), errno));
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) {
    int err = errno;
    ::close(fd);
    return fail(system_error("cannot open " + file.string(), err));
  }
  return stream;
}

Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(system_error("read stdin", errno));
  }
}

Result<void> write_stdout(std::string_view data) {
  return write_all(STDOUT_FILENO, data, "write stdout");
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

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

}  // namespace norvane::platform

// POSIX implementation of the environment, text, standard-stream and process set-up functions
// (Linux and macOS).
#include <fcntl.h>
#include <iconv.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/utf8.h"
#include "platform/posix_io.h"
#include "platform/system.h"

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
  constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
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
      out.replace(written, REPLACEMENT_CHARACTER.size(), REPLACEMENT_CHARACTER);
      written += REPLACEMENT_CHARACTER.size();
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
  return posix::write_all(STDOUT_FILENO, data, "write stdout");
}

Result<void> write_stderr(std::string_view data) {
  return posix::write_all(STDERR_FILENO, data, "write stderr");
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // glibc hands large blocks straight back to the kernel when they are freed, so each message of
  // a few megabytes would fault in every page of its buffers anew, which costs more than parsing
  // it. Freed memory is kept for reuse instead, up to a bound.
  constexpr int REUSABLE_BYTES = 32 << 20;
  ::mallopt(M_MMAP_THRESHOLD, REUSABLE_BYTES);
  ::mallopt(M_TRIM_THRESHOLD, REUSABLE_BYTES);
  // Requests are carried by worker threads, and glibc gives threads arenas of their own, each
  // keeping its own freed buffers (and outside these limits): a large reply built on a worker
  // could not reuse what the loop freed, and the memory kept would grow with the threads. One
  // arena for all: the threads mostly wait on the network, so they seldom contend for it.
  ::mallopt(M_ARENA_MAX, 1);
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

}  // namespace norvane::platform

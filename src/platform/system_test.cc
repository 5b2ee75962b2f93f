// Tests of the standard-stream functions of the platform layer: reading stdin from pipes, files
// and the null device up to their end, and (on Windows) the raw bytes of the output streams.
#include <gtest/gtest.h>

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
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/process_support.h"

namespace norvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;
using testing::process_support::PendingStdin;

// The CPU time this process has used so far, all threads together.
std::chrono::milliseconds cpu_time() {
#if defined(_WIN32)
  FILETIME created, ended, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user);
  auto ticks = [](FILETIME t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // FILETIME counts 100 ns.
  return std::chrono::milliseconds((ticks(kernel) + ticks(user)) / 10'000);
#else
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto millis = [](timeval t) { return t.tv_sec * 1000LL + t.tv_usec / 1000; };
  return std::chrono::milliseconds(millis(usage.ru_utime) + millis(usage.ru_stime));
#endif
}

// Everything read_stdin gives until it reports the end; "<error>" when it fails. At most
// `max_reads` calls, so that a reader that never sees the end fails the test instead of hanging.
std::string read_to_end(int max_reads = 1000) {
  std::string text;
  char buffer[64];
  for (int i = 0; i < max_reads; ++i) {
    auto got = read_stdin(buffer, sizeof buffer);
    if (!got) return text + "<error: " + got.error().report() + ">";
    if (*got == 0) return text;
    text.append(buffer, *got);
  }
  return text + "<no end>";
}

TEST(ReadStdin, ReturnsWhatAPipeCarriesThenItsEnd) {
  const std::string first = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  const std::string second(5000, 'x');  // more than one read takes
  PendingStdin stdin_pipe(first);
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    stdin_pipe.write(second);
    stdin_pipe.close_writer();
  });
  EXPECT_EQ(read_to_end(), first + second);
  writer.join();
  // The end stays the end.
  char byte;
  auto again = read_stdin(&byte, 1);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(*again, 0u);
}

TEST(ReadStdin, AnEmptyWriteIsNotTheEndAndWaitingUsesNoCpu) {
  PendingStdin stdin_pipe("");
  // A writer may write zero bytes (on Windows the reader then gets a zero-byte read); the data
  // after it must still arrive, and the wait for it must block rather than poll.
  stdin_pipe.write("");
  std::thread writer([&] {
    std::this_thread::sleep_for(500ms);
    stdin_pipe.write("later");
    stdin_pipe.close_writer();
  });
  auto cpu_before = cpu_time();
  std::string text = read_to_end();
  auto cpu_used = cpu_time() - cpu_before;
  writer.join();
  EXPECT_EQ(text, "later");
  EXPECT_LT(cpu_used, 200ms);
}

// Makes a file (or the null device) the process's stdin for the life of the object.
class StdinFromFile {
 public:
  explicit StdinFromFile(const std::filesystem::path& file) {
#if defined(_WIN32)
    saved_ = ::GetStdHandle(STD_INPUT_HANDLE);
    file_ = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file_, INVALID_HANDLE_VALUE) << file;
    ::SetStdHandle(STD_INPUT_HANDLE, file_);
#else
    saved_ = ::dup(STDIN_FILENO);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
#endif
  }
  ~StdinFromFile() {
#if defined(_WIN32)
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    ::CloseHandle(file_);
#else
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
#endif
  }
  StdinFromFile(const StdinFromFile&) = delete;
  StdinFromFile& operator=(const StdinFromFile&) = delete;

 private:
#if defined(_WIN32)
  HANDLE saved_ = nullptr;
  HANDLE file_ = nullptr;
#else
  int saved_ = -1;
#endif
};

TEST(ReadStdin, AFileOrTheNullDeviceEndsWithIt) {
  TempDir dir;
#if defined(_WIN32)
  const std::filesystem::path null_device = L"NUL";
#else
  const std::filesystem::path null_device = "/dev/null";
#endif
  struct Case {
    std::string name;
    std::optional<std::string> contents;  // nullopt: the null device
  } cases[] = {
      {"file",
       "line one\r\nline two\n\x1a"
       "after a Ctrl+Z byte"},
      {"empty file", ""},
      {"null device", std::nullopt},
  };
  for (const auto& c : cases) {
    auto file = null_device;
    if (c.contents) {
      file = dir.path() / "input";
      write_file(file, *c.contents);
    }
    StdinFromFile redirected(file);
    EXPECT_EQ(read_to_end(), c.contents.value_or("")) << c.name;
  }
}

#if defined(_WIN32)

TEST(ReadStdin, NoStdinAtAllIsTheEnd) {
  HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, nullptr);
  std::string text = read_to_end(3);
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
  EXPECT_EQ(text, "");
}

TEST(StandardStreams, OutputThroughEveryWriterIsRawBytes) {
  // A child that writes through iostreams, stdio and the platform layer after prepare_process:
  // no "\n" may become "\r\n", and UTF-8 passes unchanged into a pipe.
  auto [program, args] = testing::process_support::child_command("write-streams");
  auto result = run_process(program, args, std::nullopt, 10s);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(result->stdout_bytes, "cout\nprintf\nplatform\n{\"id\":1}\n");
  EXPECT_EQ(result->stderr_bytes, "cerr ❌\nplatform ✅\n");
}

#endif

}  // namespace
}  // namespace norvane::platform

// Helpers the unit and end-to-end tests share: environment variables set for one test, a
// temporary folder of the test's own, reading, writing and inspecting files in it, and the few OS
// calls tests make that the program itself never needs (a loopback client socket, a file's
// identity, the name the OS keeps for a thread, the test program's own path). They work on POSIX
// systems and on Windows; this test-only header is the one place outside the platform layer where
// the two differ. Part of the portable half of the test-support library (see tests/support/).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
// Winsock 2 comes before windows.h, which may otherwise bring in the old winsock.h.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tcp.h"

namespace norvane::testing {

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

// Wine's ntdll exports its version; Windows' does not. For the few cases a Wine bug decides.
inline bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Whether files carry POSIX permission bits (0600, 0700) that the program sets and tests check.
// Windows keeps access rights in ACLs, which the program leaves to inheritance.
inline constexpr bool HAS_POSIX_MODES = !ON_WINDOWS;

#ifdef _WIN32
namespace detail {

// UTF-8 to UTF-16 for environment values. A byte that starts no valid sequence becomes the
// unpaired surrogate U+DC00 + byte (as Python's "surrogateescape" does), so that a test can give
// Windows an environment value that is not valid Unicode with the same bytes that make an invalid
// value on POSIX. Encoded surrogates (ED A0 80..ED BF BF) are taken as they stand, for the same
// reason.
inline std::wstring to_env_utf16(std::string_view text) {
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xC2 && lead < 0xE0 ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 0;
    char32_t code = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      if ((next & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      code = (code << 6) | (next & 0x3F);
    }
    const bool shortest = length == 1 || (length == 2 && code >= 0x80) ||
                          (length == 3 && code >= 0x800) ||
                          (length == 4 && code >= 0x10000 && code <= 0x10FFFF);
    if (length == 0 || !shortest) {
      out += static_cast<wchar_t>(0xDC00 + lead);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code);
    }
    i += length;
  }
  return out;
}

// The variable's value exactly as Windows holds it, or nullopt when it is not set.
inline std::optional<std::wstring> get_env_utf16(const std::wstring& name) {
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD length =
        ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::wstring();
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

}  // namespace detail

// Sets (or, with nullopt, removes) an environment variable for the life of the object, and puts
// the old value back at the end. On Windows this is the process environment that the platform
// layer and child processes see (SetEnvironmentVariableW), not the C runtime's copy of it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(detail::to_env_utf16(name)), old_(detail::get_env_utf16(name_)) {
    set(value);
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) {
      ::SetEnvironmentVariableW(name_.c_str(), detail::to_env_utf16(*value).c_str());
    } else {
      ::SetEnvironmentVariableW(name_.c_str(), nullptr);
    }
  }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};
#else
// Sets (or, with nullopt, removes) an environment variable for the life of the object, and puts
// the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};
#endif

// A fresh folder under the system temporary folder, removed with everything in it at the end
// (also when a test took write or search permission away from it or from folders inside it). On
// POSIX its path is canonical, so that it compares equal to the paths the program resolves.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, created only when it did not exist, has the same effect.
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = base / ("nv_test_" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "nv_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!ec) return;
    // Tests take permissions away to provoke failures; give them back and try once more.
    constexpr auto owner_all = std::filesystem::perms::owner_all;
    constexpr auto add = std::filesystem::perm_options::add;
    std::filesystem::permissions(path_, owner_all, add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (it->is_directory(ignored)) {
        std::filesystem::permissions(it->path(), owner_all, add, ignored);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file's whole content; "" when it is missing or unreadable.
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// A path as UTF-8 text, on both systems.
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The permission bits, or 0 when the file cannot be looked at. Only meaningful where
// HAS_POSIX_MODES holds.
inline unsigned mode_of(const std::filesystem::path& path) {
#ifdef _WIN32
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (error) return 0;
  return static_cast<unsigned>(status.permissions()) & 07777;
#else
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
#endif
}

// Which file a path names right now (device and file number), so a test can tell a file replaced
// by another from one left in place; nullopt when it cannot be looked at.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(
    const std::filesystem::path& path) {
#ifdef _WIN32
  HANDLE handle =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) return std::nullopt;
  return std::pair{std::uint64_t{info.dwVolumeSerialNumber},
                   (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(status.st_dev),
                   static_cast<std::uint64_t>(status.st_ino)};
#endif
}

// Whether a folder without write permission refuses new files for this process: not for root on
// POSIX, and never on Windows, where the read-only attribute of a folder does not stop writes.
inline bool read_only_folders_refuse_writes() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() != 0;
#endif
}

// The names in a folder, sorted, as UTF-8.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(utf8_of(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names of the entries of a folder, as the system spells them.
inline std::set<std::string> entry_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The running test program, to start again as a child process.
inline std::filesystem::path current_executable() {
#ifdef _WIN32
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) throw std::runtime_error("GetModuleFileNameW failed");
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// The name the OS keeps for the calling thread (what debuggers and process viewers show), or
// nullopt where the system cannot tell (Windows before 10 1607).
inline std::optional<std::string> current_thread_os_name() {
#ifdef _WIN32
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  FARPROC proc = kernel32 ? ::GetProcAddress(kernel32, "GetThreadDescription") : nullptr;
  if (proc == nullptr) return std::nullopt;
  auto get_description =
      reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
  PWSTR description = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &description))) return std::nullopt;
  std::string name = utf8_of(std::filesystem::path(description));
  ::LocalFree(description);
  return name;
#else
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return std::nullopt;
  return std::string(name);
#endif
}

// One TCP client connection to 127.0.0.1, for tests that talk to the program's listener byte by
// byte. Closed when the object is destroyed.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data;
      return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return;
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ == INVALID) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LoopbackClient() {
    if (socket_ == INVALID) return;
#ifdef _WIN32
    ::closesocket(socket_);
#else
    ::close(socket_);
#endif
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }

  // Sends all of `bytes`; false when the connection broke.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
#ifdef _WIN32
      const int n = ::send(socket_, bytes.data(), chunk, 0);
#else
      const auto n = ::send(socket_, bytes.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
#endif
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything received until the peer closed the connection; nullopt when it did not close it
  // within `limit` of the call, or the connection broke.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval wait{static_cast<long>(left.count() / 1'000'000),
                   static_cast<long>(left.count() % 1'000'000)};
      // The first argument is ignored by Winsock.
      if (::select(static_cast<int>(socket_) + 1, &readable, nullptr, nullptr, &wait) <= 0) {
        continue;
      }
      const auto n = ::recv(socket_, buffer, sizeof buffer, 0);
      if (n == 0) return received;
      if (n < 0) return std::nullopt;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket INVALID = INVALID_SOCKET;
#else
  using Socket = int;
  static constexpr Socket INVALID = -1;
#endif
  Socket socket_ = INVALID;
  bool connected_ = false;
};

// A loopback port that was free a moment ago: bound to port 0, read back, released.
inline int free_loopback_port() {
  auto listener = platform::TcpListener::bind_loopback(0);
  if (!listener) throw std::runtime_error("cannot bind a loopback port");
  return listener->port();
}

}  // namespace norvane::testing

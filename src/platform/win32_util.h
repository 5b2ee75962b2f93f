// Helpers the Windows files of the platform layer share: UTF-8 <-> UTF-16 conversion (text
// crosses the OS boundary as UTF-16 and never goes through the ANSI code page, so that paths and
// values outside the user's code page survive), system error texts in the same
// "<what>: <reason>" shape as system_error gives for errno values, whole writes and an owned
// HANDLE. Included only by *_win32.cc files.
#pragma once

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock 2 comes before windows.h, which may otherwise bring in the old winsock.h; this block of
// one keeps include sorting from moving it.
#include <winsock2.h>
// The other system headers.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace norvane::platform::win32 {

// The conversion functions take int lengths; nothing this program converts comes near that size,
// so an oversized input is treated as unconvertible instead of being cut short.
inline std::optional<int> int_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  return static_cast<int>(size);
}

// UTF-8 to UTF-16. With flags 0 an ill-formed byte sequence becomes U+FFFD; with
// MB_ERR_INVALID_CHARS the conversion fails instead.
inline std::optional<std::wstring> to_utf16(std::string_view text, DWORD flags) {
  if (text.empty()) return std::wstring();
  auto length = int_length(text.size());
  if (!length) return std::nullopt;
  int needed = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), *length, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, flags, text.data(), *length, wide.data(), needed) != needed) {
    return std::nullopt;
  }
  return wide;
}

// UTF-16 to UTF-8. With flags 0 an unpaired surrogate becomes U+FFFD; with WC_ERR_INVALID_CHARS
// the conversion fails instead.
inline std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  auto length = int_length(text.size());
  if (!length) return std::nullopt;
  int needed =
      ::WideCharToMultiByte(CP_UTF8, flags, text.data(), *length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, text.data(), *length, narrow.data(), needed, nullptr,
                            nullptr) != needed) {
    return std::nullopt;
  }
  return narrow;
}

inline std::wstring to_utf16_lossy(std::string_view text) {
  return to_utf16(text, 0).value_or(L"");
}

inline std::string to_utf8_lossy(std::wstring_view text) { return to_utf8(text, 0).value_or(""); }

// The system's text for an error code, without the line break FormatMessage appends.
inline std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = to_utf8_lossy(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// Callers read GetLastError() into a local first: building `what` may run API calls of its own
// that overwrite the thread's last error.
inline Error windows_error(const std::string& what, DWORD code) {
  return Error(what + ": " + system_message(code));
}

inline Result<void> write_all(HANDLE handle, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    // WriteFile takes a DWORD count; large buffers go in slices.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) {
      DWORD err = ::GetLastError();
      return fail(windows_error(what, err));
    }
    if (written == 0) return fail(Error(what + ": write made no progress"));
    data.remove_prefix(written);
  }
  return {};
}

inline bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, &mode) != 0;
}

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace norvane::platform::win32

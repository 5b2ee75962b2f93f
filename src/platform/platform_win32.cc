// Windows implementation of the platform layer. Text crosses the OS boundary as UTF-16 and is
// converted to and from the program's UTF-8 here, never through the ANSI code page, so that paths
// and environment values outside the user's code page survive. System errors are reported as
// "<what>: <FormatMessage text>", the same shape as system_error gives for errno values.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/platform.h"

namespace norvane::platform {
namespace {

// The conversion functions take int lengths; nothing this program converts comes near that size,
// so an oversized input is treated as unconvertible instead of being cut short.
std::optional<int> int_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  return static_cast<int>(size);
}

// UTF-8 to UTF-16. With flags 0 an ill-formed byte sequence becomes U+FFFD; with
// MB_ERR_INVALID_CHARS the conversion fails instead.
std::optional<std::wstring> to_utf16(std::string_view text, DWORD flags) {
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
std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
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

std::wstring to_utf16_lossy(std::string_view text) { return to_utf16(text, 0).value_or(L""); }

std::string to_utf8_lossy(std::wstring_view text) { return to_utf8(text, 0).value_or(""); }

// The system's text for an error code, without the line break FormatMessage appends.
std::string system_message(DWORD code) {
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
Error windows_error(const std::string& what, DWORD code) {
  return Error(what + ": " + system_message(code));
}

Result<void> write_all(HANDLE handle, std::string_view data, const std::string& what) {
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

bool is_console(DWORD std_handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(std_handle), &mode) != 0;
}

// A parent may start the program without some of the standard handles; _setmode on a stream
// with no handle behind it would reach the C runtime's invalid-parameter handler, which can abort.
void set_binary_mode(std::FILE* stream, DWORD std_handle) {
  HANDLE handle = ::GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  int fd = ::_fileno(stream);
  if (fd >= 0) ::_setmode(fd, _O_BINARY);
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  auto wide_name = to_utf16(name, MB_ERR_INVALID_CHARS);
  if (!wide_name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    // An empty value and a missing variable both make GetEnvironmentVariableW return 0; only the
    // missing one sets ERROR_ENVVAR_NOT_FOUND, so the last error is cleared first.
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(),
                                             static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    // A value that does not fit yields the size needed, terminator included. The variable may
    // grow between calls (another thread can set it), hence the loop.
    if (length >= value.size()) {
      value.resize(length);
      continue;
    }
    value.resize(length);
    break;
  }
  // Windows lets a variable hold unpaired surrogates; such a value is not Unicode and is ignored.
  return to_utf8(value, WC_ERR_INVALID_CHARS);
}

std::filesystem::path fallback_data_base() { return std::filesystem::path(L"C:\\ProgramData"); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(to_utf16_lossy(text));
}

std::string path_to_utf8(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

// No ACL is set here. A folder inherits the ACL of its parent, and the folders this program
// creates lie under the user's LOCALAPPDATA (or APPDATA), whose profile ACL already grants access
// to the user, SYSTEM and Administrators only. The C:\ProgramData fallback is shared by all users
// and its children stay readable by them; it is used only when neither variable is set.
Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return fail(
        windows_error("cannot create directory " + path_to_utf8(dir), ERROR_ALREADY_EXISTS));
  }
  // A root ("C:\", "C:", "\\server\share") is its own parent; it must exist already.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
  }
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    // Another process may have created it between the check and here.
    if (err != ERROR_ALREADY_EXISTS) {
      return fail(windows_error("cannot create directory " + path_to_utf8(dir), err));
    }
  }
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents) {
  // A random suffix keeps two processes that save at the same moment from sharing a temp file.
  std::random_device random;
  std::filesystem::path temp = file;
  temp += L".tmp" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(random());
  const std::string temp_text = path_to_utf8(temp);

  HANDLE handle = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("cannot create " + temp_text, err));
  }
  auto written = write_all(handle, contents, "cannot write " + temp_text);
  if (written && !::FlushFileBuffers(handle)) {
    DWORD err = ::GetLastError();
    written = fail(windows_error("cannot sync " + temp_text, err));
  }
  if (!::CloseHandle(handle) && written) {
    DWORD err = ::GetLastError();
    written = fail(windows_error("cannot close " + temp_text, err));
  }
  // The rename fails with a sharing violation while another process holds the target open
  // without FILE_SHARE_DELETE; the caller sees that error and the old content stays.
  if (written && !::MoveFileExW(temp.c_str(), file.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    written = fail(windows_error("cannot rename " + temp_text + " to " + path_to_utf8(file), err));
  }
  if (!written) ::DeleteFileW(temp.c_str());
  return written;
}

Result<std::FILE*> open_append_private(const std::filesystem::path& file) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put every write at the current end
  // of the file, so two processes appending to one log never overwrite each other (the C
  // runtime's "a" mode seeks and then writes, which races). Sharing delete lets the file be
  // removed or renamed while open. The handle is not inheritable, like O_CLOEXEC.
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("cannot open " + path_to_utf8(file), err));
  }
  // Without _O_TEXT the descriptor is binary: no LF to CRLF translation. No _O_APPEND either: the
  // runtime would seek before each write, and the handle already appends.
  int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), 0);
  if (fd < 0) {
    int err = errno;
    ::CloseHandle(handle);
    return fail(system_error("cannot open " + path_to_utf8(file), err));
  }
  std::FILE* stream = ::_fdopen(fd, "ab");
  if (stream == nullptr) {
    int err = errno;
    ::_close(fd);  // closes the handle too
    return fail(system_error("cannot open " + path_to_utf8(file), err));
  }
  return stream;
}

Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("read stdin", err));
  }
  // A process started without standard input has no handle at all: nothing to read.
  if (handle == nullptr) return 0;
  // On a pipe a successful zero-byte read means the writer wrote zero bytes, not that the pipe
  // ended; the end shows up as ERROR_BROKEN_PIPE. On files and consoles zero bytes is the end.
  const bool is_pipe = ::GetFileType(handle) == FILE_TYPE_PIPE;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, chunk, &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return 0;
      return fail(windows_error("read stdin", err));
    }
    if (got == 0 && is_pipe) continue;
    return static_cast<std::size_t>(got);
  }
}

Result<void> write_stdout(std::string_view data) {
  HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    DWORD err = handle == nullptr ? ERROR_INVALID_HANDLE : ::GetLastError();
    return fail(windows_error("write stdout", err));
  }
  return write_all(handle, data, "write stdout");
}

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

// Windows has no SIGPIPE: a write to a closed pipe already fails with ERROR_NO_DATA. What needs
// doing is to stop the C runtime's text mode from turning "\n" into "\r\n" (and treating "\x1a"
// as the end on input) in anything that goes through the standard streams, so the protocol bytes
// and the stderr texts are the same as on POSIX.
void prepare_process() {
  set_binary_mode(stdin, STD_INPUT_HANDLE);
  set_binary_mode(stdout, STD_OUTPUT_HANDLE);
  set_binary_mode(stderr, STD_ERROR_HANDLE);
}

// TerminateProcess rather than ExitProcess: ExitProcess kills the other threads first and then
// runs DLL detach handlers and the C runtime's exit processing (atexit handlers, static
// destructors, stream flushing), which can wait forever on a lock a killed thread held or trip
// over state it left half-changed. TerminateProcess ends the process as it stands, like _exit.
// For the current process it does not return; ExitProcess only keeps the function from falling
// through should it ever do so.
void exit_process(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on and older mingw headers lack it, so it is
  // looked up at run time; without it threads simply stay unnamed.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const SetThreadDescriptionFn set_description = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return SetThreadDescriptionFn{nullptr};
    FARPROC proc = ::GetProcAddress(kernel32, "SetThreadDescription");
    // Through void(*)() because GCC warns on a direct cast between unrelated function types.
    return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
  }();
  if (set_description == nullptr) return;
  std::wstring wide = to_utf16_lossy(name);
  set_description(::GetCurrentThread(), wide.c_str());
}

std::tm utc_calendar(std::time_t time) {
  std::tm calendar{};
  // gmtime_s fills every field with -1 for a time it cannot convert; a zeroed calendar is what the
  // POSIX side gives back on failure.
  if (::gmtime_s(&calendar, &time) != 0) calendar = std::tm{};
  return calendar;
}

}  // namespace norvane::platform

// Windows implementation of the platform layer. Text crosses the OS boundary as UTF-16 and is
// converted to and from the program's UTF-8 here, never through the ANSI code page, so that paths
// and environment values outside the user's code page survive. System errors are reported as
// "<what>: <FormatMessage text>", the same shape as system_error gives for errno values.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock 2 comes before windows.h, which may otherwise bring in the old winsock.h; this block of
// one keeps include sorting from moving it.
#include <winsock2.h>
// The other system headers.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which WIN32_LEAN_AND_MEAN keeps from pulling these in.
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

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

namespace {

// Whether `file` is a regular file (not a link or other reparse point) holding exactly `contents`.
bool holds_exactly(const std::filesystem::path& file, std::string_view contents) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  bool same = ::GetFileInformationByHandle(handle, &info) &&
              (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ==
                  0 &&
              ::GetFileSizeEx(handle, &size) &&
              static_cast<unsigned long long>(size.QuadPart) == contents.size();
  std::string existing(same ? contents.size() + 1 : 0, '\0');
  std::size_t filled = 0;
  while (same && filled < existing.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(existing.size() - filled, 1 << 20));
    DWORD got = 0;
    if (!::ReadFile(handle, existing.data() + filled, chunk, &got, nullptr) || got == 0) break;
    filled += got;
  }
  ::CloseHandle(handle);
  return same && std::string_view(existing.data(), filled) == contents;
}

bool is_decimal(std::wstring_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// Whether `name` is that of a temp file of an atomic save of `file_name`:
// "<file_name>.tmp<pid>_<random>", both numbers in decimal. Names compare as stored; the
// program always spells its own file names the same way.
bool is_temp_name_of(std::wstring_view name, std::wstring_view file_name) {
  constexpr std::wstring_view kTag = L".tmp";
  if (!name.starts_with(file_name) || !name.substr(file_name.size()).starts_with(kTag)) {
    return false;
  }
  name.remove_prefix(file_name.size() + kTag.size());
  auto underscore = name.find(L'_');
  return underscore != std::wstring_view::npos && is_decimal(name.substr(0, underscore)) &&
         is_decimal(name.substr(underscore + 1));
}

// A process that ends between writing its temp file and renaming it leaves the temp file behind,
// and such files would pile up; each save of a file clears its own. Other processes may be saving
// the same file at this moment, so only temp files that no save can still be writing go: a save
// takes milliseconds from creating its temp file to renaming it, so one untouched for
// STALE_TEMP_AGE is abandoned. (A temp file still open by its writer cannot be deleted here
// anyway: it is opened without FILE_SHARE_DELETE.)
void remove_stale_temp_files(const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : L".";
  const std::wstring file_name = file.filename().wstring();
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::directory_iterator entries(dir, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (!is_temp_name_of(entries->path().filename().wstring(), file_name)) continue;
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
  std::filesystem::path temp = file;
  temp += L".tmp" + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(random());
  const std::string temp_text = path_to_utf8(temp);

  HANDLE handle = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("cannot create " + temp_text, err));
  }
  // A file that holds these bytes already is left in place: the temp file has shown that the
  // folder takes new files, and the original is on disk already, which spares the flush to disk
  // that every start of the program would otherwise wait for.
  if (holds_exactly(file, contents)) {
    ::CloseHandle(handle);
    ::DeleteFileW(temp.c_str());
    return {};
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

Result<AppendFile> AppendFile::open(const std::filesystem::path& file) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put every write at the current end
  // of the file, so two processes appending to one log never overwrite each other. Sharing delete
  // lets the file be removed or renamed while open. The handle is not inheritable, like
  // O_CLOEXEC. No ACL is set, as for the folders: the file inherits the profile folder's.
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("cannot open " + path_to_utf8(file), err));
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(handle));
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
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<void> AppendFile::append(std::string_view data) {
  // One WriteFile per call (below 1 GiB): with FILE_APPEND_DATA the system moves to the end and
  // writes as one step.
  return write_all(reinterpret_cast<HANDLE>(handle_), data, "cannot append");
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

namespace {

struct CodePageName {
  std::string_view name;  // lower case
  UINT code_page;
};

// The character sets that web servers name in practice, by their IANA names and common aliases.
constexpr CodePageName kCodePages[] = {
    {"us-ascii", 20127},     {"ascii", 20127},        {"iso-8859-1", 28591},
    {"latin1", 28591},       {"iso-8859-2", 28592},   {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},   {"iso-8859-5", 28595},   {"iso-8859-6", 28596},
    {"iso-8859-7", 28597},   {"iso-8859-8", 28598},   {"iso-8859-9", 28599},
    {"iso-8859-13", 28603},  {"iso-8859-15", 28605},  {"windows-1250", 1250},
    {"windows-1251", 1251},  {"windows-1252", 1252},  {"windows-1253", 1253},
    {"windows-1254", 1254},  {"windows-1255", 1255},  {"windows-1256", 1256},
    {"windows-1257", 1257},  {"windows-1258", 1258},  {"koi8-r", 20866},
    {"koi8-u", 21866},       {"shift_jis", 932},      {"euc-jp", 20932},
    {"gb2312", 936},         {"gbk", 936},            {"gb18030", 54936},
    {"big5", 950},           {"euc-kr", 51949},       {"ibm437", 437},
    {"ibm850", 850},         {"ibm866", 866},         {"macintosh", 10000},
};

}  // namespace

std::optional<std::string> decode_to_utf8(std::string_view charset, std::string_view bytes) {
  std::string lower(charset);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; });
  auto known = std::ranges::find(kCodePages, std::string_view(lower), &CodePageName::name);
  if (known == std::end(kCodePages)) return std::nullopt;
  if (bytes.empty()) return std::string();
  auto length = int_length(bytes.size());
  if (!length) return std::nullopt;
  // Without MB_ERR_INVALID_CHARS, bytes the code page has no character for become U+FFFD.
  int needed = ::MultiByteToWideChar(known->code_page, 0, bytes.data(), *length, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(known->code_page, 0, bytes.data(), *length, wide.data(), needed) !=
      needed) {
    return std::nullopt;
  }
  return to_utf8(wide, 0);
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

// --- Child processes and the browser -----------------------------------------------------------

namespace {

// Short descriptions of the categories system errors fall into, the same wording the POSIX side
// uses ("entity not found" for a program that does not exist).
struct ErrorCategory {
  DWORD code;
  const char* description;
};
const ErrorCategory kErrorCategories[] = {
    {ERROR_FILE_NOT_FOUND, "entity not found"},
    {ERROR_PATH_NOT_FOUND, "entity not found"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_DIRECTORY, "not a directory"},
    {ERROR_INVALID_NAME, "invalid filename"},
    {ERROR_FILENAME_EXCED_RANGE, "invalid filename"},
    {ERROR_INVALID_PARAMETER, "invalid input parameter"},
    {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
    {ERROR_OUTOFMEMORY, "out of memory"},
    {ERROR_BROKEN_PIPE, "broken pipe"},
    {ERROR_NO_DATA, "broken pipe"},
    {ERROR_ALREADY_EXISTS, "entity already exists"},
    {ERROR_FILE_EXISTS, "entity already exists"},
};

std::string reason_text(DWORD code) {
  for (const auto& category : kErrorCategories) {
    if (category.code == code) return category.description;
  }
  return system_message(code);
}

Error start_error(const std::string& program, DWORD code) {
  return Error(reason_text(code)).context("cannot start " + program);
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

// Appends one argument as the C runtime's command-line parser will split it back: bare when it
// needs no quoting, else in quotes, with backslashes doubled where they precede a quote (escaped
// quote or the closing one) and kept as they are elsewhere.
void append_argument(std::wstring& line, std::wstring_view arg) {
  line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += c;
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program and its arguments as one command line. The program name is always quoted: the
// parser takes the first token up to the closing quote without any escape processing, so a name
// with spaces survives and a name holding a quote cannot be expressed at all.
std::optional<std::wstring> command_line(const std::string& program,
                                         const std::vector<std::string>& args) {
  auto wide_program = to_utf16(program, MB_ERR_INVALID_CHARS);
  if (!wide_program || wide_program->find(L'"') != std::wstring::npos ||
      wide_program->find(L'\0') != std::wstring::npos) {
    return std::nullopt;
  }
  std::wstring line = L"\"" + *wide_program + L"\"";
  for (const auto& arg : args) {
    auto wide = to_utf16(arg, MB_ERR_INVALID_CHARS);
    if (!wide || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
    append_argument(line, *wide);
  }
  return line;
}

// The name part of "NAME=value". Names of the hidden per-drive variables start with '=' ("=C:").
std::wstring_view variable_name(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with one variable added or replaced, as a block for CreateProcessW:
// "NAME=value" entries each ending in a NUL, sorted by name without regard to case (names are
// case-insensitive on Windows), and one more NUL at the end.
std::optional<std::wstring> environment_block(
    const std::optional<std::pair<std::string, std::string>>& extra) {
  std::optional<std::wstring> extra_entry;
  if (extra) {
    auto name = to_utf16(extra->first, MB_ERR_INVALID_CHARS);
    auto value = to_utf16(extra->second, MB_ERR_INVALID_CHARS);
    if (!name || !value || name->empty() || name->find(L'=') != std::wstring::npos ||
        name->find(L'\0') != std::wstring::npos || value->find(L'\0') != std::wstring::npos) {
      return std::nullopt;
    }
    extra_entry = *name + L"=" + *value;
  }
  std::vector<std::wstring> entries;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0';) {
      std::wstring_view text(entry);
      if (!extra_entry || !same_name(variable_name(text), variable_name(*extra_entry))) {
        entries.emplace_back(text);
      }
      entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(strings);
  }
  if (extra_entry) entries.push_back(*extra_entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    std::wstring_view x = variable_name(a), y = variable_name(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An empty environment is two NULs.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// One end of an anonymous pipe for the child (inheritable) and one for this process (not).
struct ChildPipe {
  OwnedHandle ours;
  OwnedHandle theirs;
};

std::optional<DWORD> make_child_pipe(ChildPipe& pipe) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return ::GetLastError();
  pipe.ours.reset(read_end);
  pipe.theirs.reset(write_end);
  if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return ::GetLastError();
  return std::nullopt;
}

// Reads both output pipes on threads of their own, so that a child filling one of them while
// this process waits on the other cannot deadlock. Pipe reads cannot wait with a deadline; the
// threads end when every holder of the write ends has closed them or has been killed.
class OutputCollector {
 public:
  OutputCollector(HANDLE out, HANDLE err, ProcessResult& result)
      : out_thread_([this, out, &result] { collect(out, result.stdout_bytes); }),
        err_thread_([this, err, &result] { collect(err, result.stderr_bytes); }) {}
  ~OutputCollector() {
    out_thread_.join();
    err_thread_.join();
  }
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  // Whether both streams ended before the deadline (none: wait as long as it takes).
  bool wait_until(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    std::unique_lock lock(mutex_);
    auto both_ended = [this] { return ended_ == 2; };
    if (!deadline) {
      ended_changed_.wait(lock, both_ended);
      return true;
    }
    return ended_changed_.wait_until(lock, *deadline, both_ended);
  }

 private:
  void collect(HANDLE handle, std::string& sink) {
    char buffer[16384];
    for (;;) {
      DWORD got = 0;
      // ERROR_BROKEN_PIPE is the end; a successful zero-byte read is an empty write, not the end.
      if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) break;
      sink.append(buffer, got);
    }
    {
      std::lock_guard lock(mutex_);
      ++ended_;
    }
    ended_changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_changed_;
  int ended_ = 0;
  std::thread out_thread_;
  std::thread err_thread_;
};

// Milliseconds left for WaitForSingleObject, rounded up; INFINITE without a deadline.
DWORD wait_millis(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return INFINITE;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
}

}  // namespace

Result<ProcessResult> run_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout != NO_TIMEOUT) deadline = std::chrono::steady_clock::now() + timeout;

  auto line = command_line(program, args);
  auto environment = environment_block(extra_env);
  if (!line || !environment) return fail(start_error(program, ERROR_INVALID_PARAMETER));

  ChildPipe out, err;
  if (auto failed = make_child_pipe(out)) return fail(start_error(program, *failed));
  if (auto failed = make_child_pipe(err)) return fail(start_error(program, *failed));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_input) {
    DWORD code = ::GetLastError();
    return fail(start_error(program, code));
  }

  // Only these three handles reach the child, even though inheritance is on: another thread
  // starting a child at the same moment must not pass our pipe ends to it, or the reads below
  // would wait for that other child too.
  HANDLE inherited[3] = {null_input.get(), out.theirs.get(), err.theirs.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    DWORD code = ::GetLastError();
    return fail(start_error(program, code));
  }
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    return fail(start_error(program, code));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out.theirs.get();
  startup.StartupInfo.hStdError = err.theirs.get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // No application name: CreateProcessW then searches for the first token of the command line
  // the usual way (the program's folder, the current folder, the system folders, PATH) and adds
  // ".exe" when the name has no extension. Started suspended so that it is in the job before it
  // can start anything of its own.
  BOOL started =
      ::CreateProcessW(nullptr, line->data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                       environment->data(), nullptr, &startup.StartupInfo, &info);
  DWORD start_code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return fail(start_error(program, start_code));
  OwnedHandle process(info.hProcess);
  OwnedHandle thread(info.hThread);

  // The job holds the child and everything it starts, so that a timeout can end them all. Where a
  // job cannot be had, the child alone is terminated.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ::ResumeThread(thread.get());
  thread.reset();
  // Only the child may hold the write ends now, or the reads would never see the end.
  out.theirs.reset();
  err.theirs.reset();
  null_input.reset();

  ProcessResult result{};
  bool timed_out = false;
  {
    OutputCollector collector(out.ours.get(), err.ours.get(), result);
    timed_out = ::WaitForSingleObject(process.get(), wait_millis(deadline)) != WAIT_OBJECT_0 ||
                !collector.wait_until(deadline);
    if (timed_out) {
      if (job) ::TerminateJobObject(job.get(), 1);
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
    }
  }  // joins the readers
  if (timed_out) return fail("timed out", ErrorKind::TimedOut);

  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) {
    DWORD code = ::GetLastError();
    return fail(windows_error("exit code of " + program, code));
  }
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

Result<void> open_browser(const std::string& url) {
  auto wide = to_utf16(url, MB_ERR_INVALID_CHARS);
  if (url.find('\0') != std::string::npos || !wide) {
    return fail(Error(reason_text(ERROR_INVALID_PARAMETER)).context("cannot open the browser"));
  }
  // Shell extensions behind the "open" verb may use COM, which wants initialising on the calling
  // thread; a thread already initialised in another mode keeps it.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: the call may return before the shell has finished starting the handler otherwise,
  // which matters on a thread that ends right after. NO_UI: no error dialog from a console tool.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide->c_str();
  info.nShow = SW_SHOWNORMAL;
  BOOL opened = ::ShellExecuteExW(&info);
  DWORD code = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!opened) return fail(Error(reason_text(code)).context("cannot open the browser"));
  return {};
}

// --- Loopback TCP server ----------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// select() cannot wait on the interrupt flag, so accept() waits in slices this long and looks at
// the flag between them.
constexpr std::chrono::milliseconds ACCEPT_WAIT_SLICE{50};

// Winsock is started once, on first use, and left running until the process ends.
std::optional<int> start_winsock() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return result;
  return std::nullopt;
}

Error socket_error(const std::string& what, int code) {
  return windows_error(what, static_cast<DWORD>(code));
}

std::string loopback_address(int port) { return "127.0.0.1:" + std::to_string(port); }

class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(SOCKET socket) : socket_(socket) {}
  OwnedSocket(OwnedSocket&& other) noexcept
      : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    reset(std::exchange(other.socket_, INVALID_SOCKET));
    return *this;
  }
  ~OwnedSocket() { reset(); }

  SOCKET get() const { return socket_; }
  void reset(SOCKET socket = INVALID_SOCKET) {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = socket;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// The sockets are non-blocking, so every wait happens here, where it has a limit.
bool set_non_blocking(SOCKET socket) {
  u_long non_blocking = 1;
  return ::ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

// Waits at most `wait` (clamped to [0, 60 s]) for the socket to become readable or writable.
// 1 when it is, 0 when the time passed, SOCKET_ERROR with the reason in WSAGetLastError().
int wait_socket(SOCKET socket, bool for_write, std::chrono::milliseconds wait) {
  long long millis = std::clamp<long long>(wait.count(), 0, 60'000);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  timeval limit{static_cast<long>(millis / 1000), static_cast<long>((millis % 1000) * 1000)};
  // The first argument is ignored by Winsock.
  return ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &limit);
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

struct TcpConnection::Impl {
  OwnedSocket socket;
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&& other) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept = default;
TcpConnection::~TcpConnection() = default;

Result<std::optional<std::size_t>> TcpConnection::receive(char* buffer, std::size_t size,
                                                          std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // recv takes an int length.
  int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    int n = ::recv(impl_->socket.get(), buffer, chunk, 0);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(socket_error("receive", err));
    auto left = left_until(deadline);
    if (left.count() <= 0) return std::optional<std::size_t>();
    if (wait_socket(impl_->socket.get(), /*for_write=*/false, left) == SOCKET_ERROR) {
      err = ::WSAGetLastError();
      return fail(socket_error("select", err));
    }
  }
}

Result<void> TcpConnection::send_all(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    int n = ::send(impl_->socket.get(), data.data(), chunk, 0);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + timeout;
      continue;
    }
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return fail(socket_error("send", err));
    }
    auto left = left_until(deadline);
    if (left.count() <= 0) return fail("send: timed out");
    if (wait_socket(impl_->socket.get(), /*for_write=*/true, left) == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      return fail(socket_error("select", err));
    }
  }
  return {};
}

void TcpConnection::shutdown_send() { ::shutdown(impl_->socket.get(), SD_SEND); }

struct TcpListener::Impl {
  OwnedSocket socket;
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
  if (auto err = start_winsock()) return fail(socket_error("cannot start Winsock", *err));
  auto impl = std::make_unique<Impl>();
  // Not inheritable: a child such as the browser must not keep the port open after we are done.
  impl->socket.reset(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (impl->socket.get() == INVALID_SOCKET) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot create a socket", err));
  }
  // No address option: a plain bind already takes a port left only by connections in TIME_WAIT
  // and fails on a port another socket holds. SO_REUSEADDR would share a port someone else listens
  // on. SO_EXCLUSIVEADDRUSE would refuse the port while connections accepted by an earlier
  // listener are still closing, so a second login soon after a first could fail to start.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(impl->socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot bind " + where, err));
  }
  if (::listen(impl->socket.get(), SOMAXCONN) != 0) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot listen on " + where, err));
  }
  if (!set_non_blocking(impl->socket.get())) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot set up " + where, err));
  }
  int length = sizeof address;
  if (::getsockname(impl->socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int err = ::WSAGetLastError();
    return fail(socket_error("cannot read the address of " + where, err));
  }
  impl->port = ::ntohs(address.sin_port);
  return TcpListener(std::move(impl));
}

int TcpListener::port() const { return impl_->port; }

Result<std::optional<TcpConnection>> TcpListener::accept(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (impl_->interrupted.load()) return std::optional<TcpConnection>();
    OwnedSocket client(::accept(impl_->socket.get(), nullptr, nullptr));
    if (client.get() != INVALID_SOCKET) {
      // Accepted sockets take over the listening socket's settings; both are set here anyway so
      // that nothing depends on it. Inheritance is best effort: a layered provider may refuse.
      if (!set_non_blocking(client.get())) {
        int err = ::WSAGetLastError();
        return fail(socket_error("cannot set up a connection", err));
      }
      ::SetHandleInformation(reinterpret_cast<HANDLE>(client.get()), HANDLE_FLAG_INHERIT, 0);
      return std::optional<TcpConnection>(
          TcpConnection(std::make_unique<TcpConnection::Impl>(std::move(client))));
    }
    int err = ::WSAGetLastError();
    // A connection reset between its arrival and this call is simply gone.
    if (err != WSAEWOULDBLOCK && err != WSAECONNRESET) {
      return fail(
          socket_error("cannot accept a connection on " + loopback_address(impl_->port), err));
    }
    auto left = left_until(deadline);
    if (left.count() <= 0) return std::optional<TcpConnection>();
    if (wait_socket(impl_->socket.get(), /*for_write=*/false, std::min(left, ACCEPT_WAIT_SLICE)) ==
        SOCKET_ERROR) {
      err = ::WSAGetLastError();
      return fail(socket_error("select", err));
    }
  }
}

void TcpListener::interrupt() { impl_->interrupted.store(true); }

// --- Terminal ----------------------------------------------------------------------------------

bool shows_colors(StdStream stream) {
  HANDLE handle =
      ::GetStdHandle(stream == StdStream::Stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles before Windows 10 refuse the flag and would print the sequences as text.
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

Result<void> write_stderr(std::string_view data) {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    DWORD err = handle == nullptr ? ERROR_INVALID_HANDLE : ::GetLastError();
    return fail(windows_error("write stderr", err));
  }
  return write_all(handle, data, "write stderr");
}

namespace {

// The console settings to restore, shared with the console control handler, which Windows runs on
// a thread of its own.
DWORD g_saved_input_mode = 0;
DWORD g_saved_error_mode = 0;
UINT g_saved_output_code_page = 0;
volatile LONG g_raw_active = 0;
// The first half of a character outside the Basic Multilingual Plane, until its second half.
wchar_t g_high_surrogate = 0;

void restore_console_settings() {
  if (::InterlockedExchange(&g_raw_active, 0) == 0) return;
  ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), g_saved_input_mode);
  ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), g_saved_error_mode);
  if (g_saved_output_code_page != 0) ::SetConsoleOutputCP(g_saved_output_code_page);
}

// Ctrl+Break, closing the window, logoff and shutdown: restore, then let the next handler (in the
// end the default one, which ends the process) do its work.
BOOL WINAPI restore_console_on_control(DWORD) {
  restore_console_settings();
  return FALSE;
}

}  // namespace

Result<RawTerminal> RawTerminal::enter() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD input_mode = 0;
  if (!::GetConsoleMode(input, &input_mode)) return fail("stdin is not a terminal");
  DWORD error_mode = 0;
  if (!::GetConsoleMode(error, &error_mode)) return fail("stderr is not a terminal");
  g_saved_input_mode = input_mode;
  g_saved_error_mode = error_mode;
  g_saved_output_code_page = ::GetConsoleOutputCP();
  g_high_surrogate = 0;
  ::InterlockedExchange(&g_raw_active, 1);
  ::SetConsoleCtrlHandler(restore_console_on_control, TRUE);
  // Without ENABLE_PROCESSED_INPUT, Ctrl+C arrives as a key (character 3) and read_key handles it.
  DWORD raw_input = (input_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                      ENABLE_PROCESSED_INPUT)) |
                    ENABLE_WINDOW_INPUT;
  if (!::SetConsoleMode(input, raw_input)) {
    DWORD err = ::GetLastError();
    ::InterlockedExchange(&g_raw_active, 0);
    ::SetConsoleCtrlHandler(restore_console_on_control, FALSE);
    return fail(windows_error("set console mode", err));
  }
  // The prompts move the cursor with escape sequences and write UTF-8; best effort on old consoles.
  ::SetConsoleMode(error,
                   error_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  ::SetConsoleOutputCP(CP_UTF8);
  RawTerminal terminal;
  terminal.active_ = true;
  return terminal;
}

RawTerminal::RawTerminal(RawTerminal&& other) noexcept
    : active_(std::exchange(other.active_, false)), pending_(std::move(other.pending_)) {}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  restore_console_settings();
  ::SetConsoleCtrlHandler(restore_console_on_control, FALSE);
}

Result<Key> RawTerminal::read_key() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &count)) {
      DWORD err = ::GetLastError();
      return fail(windows_error("read console input", err));
    }
    if (count == 0 || record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    switch (key.wVirtualKeyCode) {
      case VK_UP:
        return Key{KeyKind::Up, {}};
      case VK_DOWN:
        return Key{KeyKind::Down, {}};
      case VK_LEFT:
        return Key{KeyKind::Left, {}};
      case VK_RIGHT:
        return Key{KeyKind::Right, {}};
      case VK_RETURN:
        return Key{KeyKind::Enter, {}};
      case VK_BACK:
        return Key{KeyKind::Backspace, {}};
      case VK_ESCAPE:
        return Key{KeyKind::Escape, {}};
      default:
        break;
    }
    wchar_t unit = key.uChar.UnicodeChar;
    if (unit == 0) continue;  // Shift, Ctrl and other keys that type nothing
    if (unit == 3) {
      // Ctrl+C: leave the console as it was found, then end as an interrupt does.
      restore_console_settings();
      static_cast<void>(write_stderr("\n"));
      exit_process(130);
    }
    if (unit < 0x20) return Key{KeyKind::Other, {}};
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      g_high_surrogate = unit;
      continue;
    }
    std::wstring wide;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (g_high_surrogate == 0) return Key{KeyKind::Other, {}};
      wide.push_back(g_high_surrogate);
    }
    g_high_surrogate = 0;
    wide.push_back(unit);
    auto text = to_utf8(wide, 0);
    if (!text) return Key{KeyKind::Other, {}};
    return Key{KeyKind::Text, std::move(*text)};
  }
}

}  // namespace norvane::platform

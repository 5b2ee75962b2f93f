// Windows implementation of the environment, text, standard-stream and process set-up functions.
// The standard streams carry raw bytes: binary mode in the C runtime, so that neither the
// protocol on stdout nor the texts on stderr gain a "\r" before "\n"; a console shows UTF-8 once
// its output code page is UTF-8, which is set at start and put back when the process ends.
#include "platform/win32_util.h"
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/system.h"

namespace norvane::platform {

using win32::int_length;
using win32::to_utf16;
using win32::to_utf16_lossy;
using win32::to_utf8;
using win32::to_utf8_lossy;
using win32::windows_error;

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

Result<std::size_t> read_stdin(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return fail(windows_error("read stdin", err));
  }
  // A process started without standard input has no handle at all: nothing to read.
  if (handle == nullptr) return 0;
  // On files, consoles and the null device a zero-byte read is the end. On a pipe it may also be
  // an empty write by a writer that goes on; the end shows up differently: Windows fails the read
  // with ERROR_BROKEN_PIPE, while Wine (with a Unix pipe behind stdin) returns zero bytes for
  // every read from then on and fails PeekNamedPipe.
  const bool is_pipe = ::GetFileType(handle) == FILE_TYPE_PIPE;
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  for (int empty_reads = 0;; ++empty_reads) {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, chunk, &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return 0;
      // A message-mode pipe delivers a message longer than the buffer in parts; the rest comes
      // with the next read.
      if (err == ERROR_MORE_DATA && got > 0) return static_cast<std::size_t>(got);
      return fail(windows_error("read stdin", err));
    }
    if (got > 0 || !is_pipe) return static_cast<std::size_t>(got);
    DWORD available = 0;
    if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return 0;
    // The pipe is still open. The next read normally blocks until data comes; should a system
    // answer zero bytes again at once, waiting a little between tries keeps this from spinning.
    if (empty_reads > 0 && available == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(empty_reads, 50)));
    }
  }
}

namespace {

struct CodePageName {
  std::string_view name;  // lower case
  UINT code_page;
};

// The character sets that web servers name in practice, by their IANA names and common aliases.
constexpr CodePageName CODE_PAGES[] = {
    {"us-ascii", 20127},    {"ascii", 20127},       {"iso-8859-1", 28591},  {"latin1", 28591},
    {"iso-8859-2", 28592},  {"iso-8859-3", 28593},  {"iso-8859-4", 28594},  {"iso-8859-5", 28595},
    {"iso-8859-6", 28596},  {"iso-8859-7", 28597},  {"iso-8859-8", 28598},  {"iso-8859-9", 28599},
    {"iso-8859-13", 28603}, {"iso-8859-15", 28605}, {"windows-1250", 1250}, {"windows-1251", 1251},
    {"windows-1252", 1252}, {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255},
    {"windows-1256", 1256}, {"windows-1257", 1257}, {"windows-1258", 1258}, {"koi8-r", 20866},
    {"koi8-u", 21866},      {"shift_jis", 932},     {"euc-jp", 20932},      {"gb2312", 936},
    {"gbk", 936},           {"gb18030", 54936},     {"big5", 950},          {"euc-kr", 51949},
    {"ibm437", 437},        {"ibm850", 850},        {"ibm866", 866},        {"macintosh", 10000},
};

}  // namespace

std::optional<std::string> decode_to_utf8(std::string_view charset, std::string_view bytes) {
  std::string lower(charset);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; });
  auto known = std::ranges::find(CODE_PAGES, std::string_view(lower), &CodePageName::name);
  if (known == std::end(CODE_PAGES)) return std::nullopt;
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

namespace {

Result<void> write_std_handle(DWORD std_handle, std::string_view data, const std::string& what) {
  HANDLE handle = ::GetStdHandle(std_handle);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    DWORD err = handle == nullptr ? ERROR_INVALID_HANDLE : ::GetLastError();
    return fail(windows_error(what, err));
  }
  return win32::write_all(handle, data, what);
}

}  // namespace

Result<void> write_stdout(std::string_view data) {
  return write_std_handle(STD_OUTPUT_HANDLE, data, "write stdout");
}

Result<void> write_stderr(std::string_view data) {
  return write_std_handle(STD_ERROR_HANDLE, data, "write stderr");
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // The C runtime's argv went through the ANSI code page, which loses every character outside
  // it; the UTF-16 command line has them all. It is split by CommandLineToArgvW, whose rules for
  // quotes and backslashes are those the C runtime follows and run_process writes for.
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) {
    // An unpaired surrogate (possible in a Windows command line) becomes U+FFFD.
    arguments.push_back(to_utf8_lossy(wide[i]));
  }
  ::LocalFree(wide);
  return arguments;
}

namespace {

// A parent may start the program without some of the standard handles; _setmode on a stream
// with no handle behind it would reach the C runtime's invalid-parameter handler, which can abort.
void set_binary_mode(std::FILE* stream, DWORD std_handle) {
  HANDLE handle = ::GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  int fd = ::_fileno(stream);
  if (fd >= 0) ::_setmode(fd, _O_BINARY);
}

// The console's output code page before start-up changed it; 0 while unchanged. The console
// belongs to the shell too, which would go on showing text in the wrong code page if it stayed.
volatile LONG g_original_code_page = 0;

void restore_console_code_page() {
  LONG original = ::InterlockedExchange(&g_original_code_page, 0);
  if (original != 0) ::SetConsoleOutputCP(static_cast<UINT>(original));
}

// Ctrl+C, Ctrl+Break, closing the console window, logoff and shutdown: put the code page back,
// then let the next handler (in the end the default one, which ends the process) do its work.
BOOL WINAPI restore_on_console_event(DWORD) {
  restore_console_code_page();
  return FALSE;
}

}  // namespace

namespace {

// Whether stdout and stderr got a buffer of their own for a console (see prepare_process).
bool g_console_streams_buffered = false;

}  // namespace

// Windows has no SIGPIPE: a write to a closed pipe already fails with ERROR_NO_DATA. The C
// runtime's text mode would turn "\n" into "\r\n" (and treat "\x1a" as the end on input) in
// anything that goes through the standard streams, iostreams included; binary mode keeps the
// bytes as they are, as on POSIX. Text is UTF-8 everywhere in the program; a console shows it as
// such only with its output code page set to UTF-8 (pipes and files get the bytes unchanged).
// The C runtime writes an unbuffered stream to a console byte by byte, and the console decodes
// each write on its own, so the bytes of one character written apart show as U+FFFD each: the
// streams that reach a console are buffered, and iostreams flush them once per output operation
// (std::cerr) or at std::flush (std::cout), a whole text at a time.
void prepare_process() {
  set_binary_mode(stdin, STD_INPUT_HANDLE);
  set_binary_mode(stdout, STD_OUTPUT_HANDLE);
  set_binary_mode(stderr, STD_ERROR_HANDLE);
  const bool console_out = win32::is_console(::GetStdHandle(STD_OUTPUT_HANDLE));
  const bool console_err = win32::is_console(::GetStdHandle(STD_ERROR_HANDLE));
  if (console_out) std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);
  // Elsewhere stderr is unbuffered, as on POSIX: the C runtime buffers a redirected stderr, and a
  // diagnostic written just before the process ends must not stay in the buffer.
  std::setvbuf(stderr, nullptr, console_err ? _IOFBF : _IONBF, console_err ? 64 * 1024 : 0);
  g_console_streams_buffered = console_out || console_err;
  if (console_out || console_err) {
    UINT original = ::GetConsoleOutputCP();
    if (original != 0 && original != CP_UTF8) {
      ::SetConsoleCtrlHandler(restore_on_console_event, TRUE);
      ::InterlockedExchange(&g_original_code_page, static_cast<LONG>(original));
      if (!::SetConsoleOutputCP(CP_UTF8)) ::InterlockedExchange(&g_original_code_page, 0);
    }
  }
}

// TerminateProcess rather than ExitProcess: ExitProcess kills the other threads first and then
// runs DLL detach handlers and the C runtime's exit processing (atexit handlers, static
// destructors, stream flushing), which can wait forever on a lock a killed thread held or trip
// over state it left half-changed. TerminateProcess ends the process as it stands, like _exit.
// For the current process it does not return; ExitProcess only keeps the function from falling
// through should it ever do so. Text still in the console streams' buffers is written first.
void exit_process(int status) {
  if (g_console_streams_buffered) {
    std::fflush(stdout);
    std::fflush(stderr);
  }
  restore_console_code_page();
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

// The only door to the operating system. platform_posix.cc implements it for Linux and macOS,
// platform_win32.cc for Windows; the build picks one. Everything else in the program is portable
// and calls these functions instead of OS interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace norvane::platform {

// --- Environment -------------------------------------------------------------------------------

// The value of an environment variable, as UTF-8, when it is set and its value is valid Unicode.
// A set but empty variable yields an empty string.
std::optional<std::string> env_var(const char* name);

// The per-user base folder used when neither LOCALAPPDATA nor APPDATA is usable:
// "C:\ProgramData" on Windows; $XDG_DATA_HOME, else $HOME/.local/share elsewhere.
std::filesystem::path fallback_data_base();

// Converts between UTF-8 text and paths (Windows paths are UTF-16 underneath).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// --- Files -------------------------------------------------------------------------------------

// Creates a folder and its missing ancestors. Folders created here are private to the user
// (0700 on POSIX). Existing folders are left as they are.
Result<void> create_private_directories(const std::filesystem::path& dir);

// How long a temp file of an atomic save may stay untouched before it counts as abandoned.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{1};

// Replaces a file's whole content atomically: writes a temporary file in the same folder, flushes
// it and renames it over the target, so readers see the old or the new content, never a part.
// The file is private to the user (0600 on POSIX). The folder must exist. A file that already
// holds exactly these bytes (and is private, on POSIX) is left in place once a temp file has
// shown that the folder takes writes, so an unchanged save costs no flush to disk.
// The temp file is named "<file>.tmp<pid>_<random>". Temp files of that pattern for the same
// file that were last modified STALE_TEMP_AGE or longer ago are left over from saves cut short,
// and are removed first; younger ones may belong to a save in progress and are left alone.
Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents);

// A file opened for appending only, closed when the object is destroyed. Every write lands at the
// file's end as it is at that moment, also when other processes append to the same file, and one
// append() is one system call whenever the system takes the data whole, so the data of a call is
// not cut by theirs. Not inherited by child processes.
class AppendFile {
 public:
  // Opens the file for appending, creating it private to the user (0600 on POSIX) when missing.
  // Other processes may read, append to, rename and delete it meanwhile.
  static Result<AppendFile> open(const std::filesystem::path& file);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile();

  // Appends all of `data`. A write that takes only part of it goes on with the rest, at the
  // file's end again.
  Result<void> append(std::string_view data);

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  void close();

  // The descriptor (POSIX) or HANDLE (Windows); -1 once moved from.
  std::intptr_t handle_ = -1;
};

// --- Text --------------------------------------------------------------------------------------

// Converts text in the named character set (an IANA name such as "ISO-8859-1" or "windows-1252",
// as a Content-Type names it) to UTF-8; bytes that are not valid in that set become U+FFFD.
// nullopt when the system has no converter for that name. POSIX: iconv; Windows: the code pages
// of a fixed table of common names.
std::optional<std::string> decode_to_utf8(std::string_view charset, std::string_view bytes);

// --- Standard streams --------------------------------------------------------------------------

// Reads up to `size` bytes from standard input; returns 0 at end of input.
Result<std::size_t> read_stdin(char* buffer, std::size_t size);

// Writes all of `data` to standard output, unbuffered. A write that makes no progress fails.
Result<void> write_stdout(std::string_view data);

bool stdin_is_terminal();
bool stderr_is_terminal();

// --- Process and threads -----------------------------------------------------------------------

// Process-wide set-up done once at start: a write to a closed pipe must fail with an error
// instead of killing the process (POSIX SIGPIPE), and the memory allocator keeps freed memory for
// the next large message where it would otherwise return it to the OS at once.
void prepare_process();

// Ends the process at once with the status, without running destructors or exit handlers.
[[noreturn]] void exit_process(int status);

// Sets the OS-level name of the calling thread where the platform supports it (best effort).
void set_current_thread_name(std::string_view name);

// --- Time --------------------------------------------------------------------------------------

// The UTC calendar time of a time_t.
std::tm utc_calendar(std::time_t time);

// --- Child processes and the browser -----------------------------------------------------------

struct ProcessResult {
  // The exit code. On POSIX a child ended by a signal reports 128 + the signal number, as shells
  // do; on Windows the code is the process's DWORD exit code cast to int.
  int exit_code;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Passed as the timeout of run_process: wait as long as the child runs.
inline constexpr std::chrono::milliseconds NO_TIMEOUT = std::chrono::milliseconds::max();

// Runs `program` (found through the normal program search, PATH) with `args` as its argument
// vector, never through a shell, and with `extra_env` added to (or replacing in) its environment,
// the program's own environment unchanged. The child's stdin is the null device, never the
// program's stdin, which is the MCP protocol channel; its stdout and stderr are captured whole.
// Waits until the child has ended and both streams are closed, for at most `timeout`.
//
// On timeout the child (with everything it started, where the OS allows: a process group on POSIX,
// a job on Windows) is killed and reaped, and the call fails with an error whose message is
// exactly "timed out" and whose kind is ErrorKind::TimedOut. A program that cannot be started fails with an error whose message is
// "cannot start <program>" and whose one cause is the OS reason as the short description of its
// category ("entity not found", "permission denied"), or the OS's own text where no category fits.
Result<ProcessResult> run_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds timeout);

// Opens a URL in the user's browser. Windows: the shell's "open" verb, normal window. Linux and
// macOS: the program named by $BROWSER when set and non-empty, else "xdg-open" (Linux) or "open"
// (macOS), started directly with the URL as its one argument (no shell), with stdin and stdout on
// the null device so that it can neither take nor corrupt the protocol channel; it is not waited
// for (a detached thread reaps it). Fails, as run_process does, when the program cannot be started.
Result<void> open_browser(const std::string& url);

// --- Loopback TCP server ----------------------------------------------------------------------

// One accepted TCP connection, closed when the object is destroyed. Every wait is bounded, so a
// peer that stalls can hold up its reader for at most the time the reader allows.
class TcpConnection {
 public:
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  ~TcpConnection();

  // Waits at most `timeout` for bytes and reads up to `size` of them. Returns how many were read,
  // 0 once the peer has closed its side, or nullopt when the time passed with nothing to read.
  Result<std::optional<std::size_t>> receive(char* buffer, std::size_t size,
                                             std::chrono::milliseconds timeout);

  // Sends all of `data`; fails when the peer takes nothing for `timeout`, or has gone.
  Result<void> send_all(std::string_view data, std::chrono::milliseconds timeout);

  // Tells the peer that nothing more will be sent (a half close); receiving goes on working.
  void shutdown_send();

  struct Impl;

 private:
  friend class TcpListener;
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A listening TCP socket on the loopback interface, closed when the object is destroyed. Neither
// it nor the connections it accepts are inherited by child processes.
class TcpListener {
 public:
  // Binds 127.0.0.1:port (0 lets the system pick a free port) and listens. A port that another
  // socket holds fails to bind; one left only by connections still in TIME_WAIT can be taken:
  // POSIX sets SO_REUSEADDR for that (never SO_REUSEPORT, which would share a live port); Windows
  // behaves so with no option, and its SO_REUSEADDR would share a live port.
  static Result<TcpListener> bind_loopback(int port);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  ~TcpListener();

  // The port bound.
  int port() const;

  // Waits at most `timeout` for a connection. nullopt when none arrived in time, and at once
  // after interrupt(). A connection that the peer abandons before it is taken counts as none.
  Result<std::optional<TcpConnection>> accept(std::chrono::milliseconds timeout);

  // Makes a pending accept() return promptly (POSIX at once, Windows within 50 ms) and every later
  // one return at once. The one member that may be called from another thread while a thread
  // waits in accept().
  void interrupt();

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// --- Terminal ----------------------------------------------------------------------------------

enum class StdStream { Stdout, Stderr };

// Whether text written to the stream reaches a terminal that shows ANSI colours: a terminal, and
// on POSIX $TERM set and not "dumb"; on Windows a console that accepts virtual-terminal sequences
// (they are switched on here when the console allows it).
bool shows_colors(StdStream stream);

// Writes all of `data` to standard error, unbuffered.
Result<void> write_stderr(std::string_view data);

enum class KeyKind { Text, Up, Down, Left, Right, Enter, Backspace, Escape, Other };

// One key press. `text` holds the typed character (UTF-8) for KeyKind::Text and is empty otherwise.
struct Key {
  KeyKind kind;
  std::string text;

  bool operator==(const Key&) const = default;
};

// Raw key input on the terminal behind stdin, for the interactive prompts. While an object lives,
// keys arrive one by one without echo or line editing. The terminal's previous settings come back
// when the object is destroyed, when SIGINT or SIGTERM arrive (the signal then ends the process as
// it would have), and when Ctrl+C is pressed: in raw mode Ctrl+C is a key, and read_key answers it
// by restoring the terminal and ending the process as an interrupt does (status 130 in a shell).
// Only one object may exist at a time.
class RawTerminal {
 public:
  // Fails when stdin is not a terminal or its settings cannot be changed.
  static Result<RawTerminal> enter();

  RawTerminal(RawTerminal&& other) noexcept;
  RawTerminal& operator=(RawTerminal&&) = delete;
  ~RawTerminal();

  // Blocks until the next key. Arrow keys arrive as escape sequences; an Escape followed by
  // nothing within a short time is the Escape key itself, and a key that follows it is kept for the
  // next call, never swallowed. Enter is CR or LF, Backspace DEL or BS. Fails at the end of input.
  Result<Key> read_key();

 private:
  RawTerminal() = default;
  bool active_ = false;
  std::string pending_;  // bytes read ahead, decoded by the next read_key
};

}  // namespace norvane::platform

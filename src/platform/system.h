// The platform layer's environment, text, standard-stream and process set-up functions:
// environment variables and the per-user fallback folder, UTF-8 paths and character sets, the
// program's arguments, raw reads and writes of the standard streams, start-up and exit, thread
// names and calendar time. system_posix.cc implements them for Linux and macOS, system_win32.cc
// for Windows.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvane::platform {

// --- Environment -------------------------------------------------------------------------------

// The value of an environment variable, as UTF-8, when it is set and its value is valid Unicode.
// A set but empty variable yields an empty string.
std::optional<std::string> env_var(const char* name);

// The per-user base folder used when neither LOCALAPPDATA nor APPDATA is usable:
// "C:\ProgramData" on Windows; $XDG_DATA_HOME, else $HOME/.local/share elsewhere.
std::filesystem::path fallback_data_base();

// --- Text --------------------------------------------------------------------------------------

// Converts between UTF-8 text and paths (Windows paths are UTF-16 underneath).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// Converts text in the named character set (an IANA name such as "ISO-8859-1" or "windows-1252",
// as a Content-Type names it) to UTF-8; bytes that are not valid in that set become U+FFFD.
// nullopt when the system has no converter for that name. POSIX: iconv; Windows: the code pages
// of a fixed table of common names.
std::optional<std::string> decode_to_utf8(std::string_view charset, std::string_view bytes);

// --- Standard streams --------------------------------------------------------------------------

// Reads up to `size` bytes from standard input; returns 0 at end of input (on Windows also when
// the process was started without standard input). A pipe's end is its end whatever way the
// system reports it; an empty write into a pipe that stays open is not the end.
Result<std::size_t> read_stdin(char* buffer, std::size_t size);

// Writes all of `data` to standard output, unbuffered, as raw bytes: "\n" stays "\n". A write
// that makes no progress fails.
Result<void> write_stdout(std::string_view data);

// Writes all of `data` to standard error, unbuffered.
Result<void> write_stderr(std::string_view data);

// --- Process -----------------------------------------------------------------------------------

// The command-line arguments after the program name, as UTF-8. POSIX passes argv through as it
// is; Windows reads the UTF-16 command line, so that arguments outside the ANSI code page
// survive, and splits it by the same rules as the C runtime.
std::vector<std::string> program_arguments(int argc, char** argv);

// Process-wide set-up done once at start, before anything is written:
// - a write to a closed pipe must fail with an error instead of killing the process (POSIX
//   SIGPIPE);
// - the standard streams carry bytes as they are, with no "\n" to "\r\n" translation (Windows),
//   also for text written through iostreams;
// - UTF-8 text written to a console shows as the characters it encodes (Windows: the console's
//   output code page becomes UTF-8 until the process ends, and is put back at exit_process, on
//   Ctrl+C, Ctrl+Break and when the console closes);
// - the memory allocator keeps freed memory for the next large message where it would otherwise
//   return it to the OS at once.
void prepare_process();

// Ends the process at once with the status, without running destructors or exit handlers. What
// prepare_process changed outside the process (the console's code page) is put back first.
[[noreturn]] void exit_process(int status);

// Sets the OS-level name of the calling thread where the platform supports it (best effort).
void set_current_thread_name(std::string_view name);

// --- Time --------------------------------------------------------------------------------------

// The UTC calendar time of a time_t.
std::tm utc_calendar(std::time_t time);

}  // namespace norvane::platform

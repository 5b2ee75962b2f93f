// The only door to the operating system. platform_posix.cc implements it for Linux and macOS,
// platform_win32.cc for Windows; the build picks one. Everything else in the program is portable
// and calls these functions instead of OS interfaces.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Replaces a file's whole content atomically: writes a temporary file in the same folder, flushes
// it and renames it over the target, so readers see the old or the new content, never a part.
// The file is private to the user (0600 on POSIX). The folder must exist.
Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view contents);

// Opens a file for appending, creating it private to the user when missing.
Result<std::FILE*> open_append_private(const std::filesystem::path& file);

// --- Standard streams --------------------------------------------------------------------------

// Reads up to `size` bytes from standard input; returns 0 at end of input.
Result<std::size_t> read_stdin(char* buffer, std::size_t size);

// Writes all of `data` to standard output, unbuffered. A write that makes no progress fails.
Result<void> write_stdout(std::string_view data);

bool stdin_is_terminal();
bool stderr_is_terminal();

// --- Process and threads -----------------------------------------------------------------------

// Process-wide set-up done once at start: a write to a closed pipe must fail with an error
// instead of killing the process (POSIX SIGPIPE).
void prepare_process();

// Ends the process at once with the status, without running destructors or exit handlers.
[[noreturn]] void exit_process(int status);

// Sets the OS-level name of the calling thread where the platform supports it (best effort).
void set_current_thread_name(std::string_view name);

// --- Time --------------------------------------------------------------------------------------

// The UTC calendar time of a time_t.
std::tm utc_calendar(std::time_t time);

}  // namespace norvane::platform

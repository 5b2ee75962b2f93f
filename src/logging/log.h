// The logging facility: leveled records from any thread, filtered by target, formatted on the
// calling thread and appended by one background writer to a file per UTC day under the log
// directory. Nothing is ever written to stdout.
//
// Use the NV_TRACE .. NV_ERROR macros. They check the filter before any formatting happens and
// capture the source location. The target of a record is NV_LOG_TARGET, which every module that
// logs defines in its own log_target.h ("norvane_mcp_cli" for the start-up module,
// "norvane_mcp_cli::<module>" for the others); a source file that logs includes it, and one that
// forgets does not compile.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace norvane::logging {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

inline constexpr std::string_view LOG_FILE_PREFIX = "norvane_mcp_cli.log";
inline constexpr std::size_t LOG_QUEUE_CAPACITY = 128000;
// The variable holding the filter directives, e.g. "norvane_mcp_cli::proxy=trace,libcurl=warn".
inline constexpr const char* LOG_FILTER_VAR = "NV_LOG";

// Creates the log directory `dir`, opens the day's file in it and starts the writer. Call once,
// first.
Result<void> init_logging(const std::filesystem::path& dir);

// Names the calling thread for log lines and gives it the next thread number (the first thread
// to call this is number 1, which is why main calls it before starting any other thread).
// Also sets the OS-level thread name where the platform has one.
void register_thread(std::string_view name);

// Whether a record of this level and target passes the filter. Cheap; no allocation.
bool enabled(Level level, std::string_view target);

// Formats one record into a line and queues it for the writer (dropped when the queue is full).
// Only the first MESSAGE_HEAD bytes of the message are kept (see log_format.h); the rest is only
// counted, so that a record of a large payload costs no copy of it.
void emit_formatted(Level level, std::string_view target, std::string_view file, int line,
                    fmt::string_view format, fmt::format_args args);

template <typename... Args>
void emit_record(Level level, std::string_view target, std::string_view file, int line,
                 fmt::format_string<Args...> format, Args&&... args) {
  emit_formatted(level, target, file, line, format, fmt::make_format_args(args...));
}

// Waits until the writer has written everything queued so far, or until max_wait has passed.
// Used right before the process exits on purpose, so that the last lines reach the file.
void flush(std::chrono::milliseconds max_wait);

}  // namespace norvane::logging

#define NV_LOG(level, ...)                                                                     \
  do {                                                                                         \
    constexpr std::string_view nv_log_target_ = NV_LOG_TARGET;                                 \
    if (::norvane::logging::enabled(level, nv_log_target_)) {                                  \
      ::norvane::logging::emit_record(level, nv_log_target_, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                                          \
  } while (0)

#define NV_TRACE(...) NV_LOG(::norvane::logging::Level::Trace, __VA_ARGS__)
#define NV_DEBUG(...) NV_LOG(::norvane::logging::Level::Debug, __VA_ARGS__)
#define NV_INFO(...) NV_LOG(::norvane::logging::Level::Info, __VA_ARGS__)
#define NV_WARN(...) NV_LOG(::norvane::logging::Level::Warn, __VA_ARGS__)
#define NV_ERROR(...) NV_LOG(::norvane::logging::Level::Error, __VA_ARGS__)

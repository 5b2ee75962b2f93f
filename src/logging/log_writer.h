// The background writer: a bounded queue of formatted lines that many threads fill and one
// thread drains into the current UTC day's file in the log folder. Emitting threads only take a
// short lock to append to the queue; all file work happens on the writer thread, so logging never
// waits on the disk, and a full queue drops the new line instead of blocking.
//
// Several runs of the program append to the same day's file at once, so the writer hands the
// system whole lines only: the lines of a burst are joined into writes of up to WRITE_LIMIT bytes,
// each one system call on a file opened for appending, which other processes' writes cannot cut.
// After its first burst the writer also removes the daily files older than LOG_RETENTION.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "logging/log.h"
#include "platform/files.h"

namespace norvane::logging {

// The most bytes the writer hands the system at once, unless one line alone is longer.
inline constexpr std::size_t WRITE_LIMIT = 1 << 20;
// Daily files whose date lies more than this before today are removed.
inline constexpr std::chrono::days LOG_RETENTION{30};

// Removes the daily files (named by log_file_name()) in `dir` whose date lies more than
// LOG_RETENTION before `today`. Other names, folders and links are left alone, and so is
// everything that cannot be looked at or removed. Returns how many files were removed.
std::size_t remove_old_log_files(const std::filesystem::path& dir, std::chrono::sys_days today);

class LogWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // The log folder; the day's file is named by log_file_name().
    std::filesystem::path dir;
    // Read once when starting and then on the writer thread before each line, to find the day.
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // Lines waiting for the writer; more are dropped.
    std::size_t capacity = LOG_QUEUE_CAPACITY;
    // Where a failed switch to a new day's file is reported.
    std::FILE* diagnostics = stderr;
  };

  // Creates the folder with its ancestors (a failure is returned unchanged), opens the current
  // day's file for appending (a failure becomes "failed to create initial log file" over the
  // system error) and starts the writer thread, registered as "log-writer". Old daily files are
  // removed on that thread once it has written its first lines, so that starting costs nothing.
  static Result<std::unique_ptr<LogWriter>> start(Options options);

  // Writes the lines still queued, then stops the writer thread and closes the file.
  ~LogWriter();

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues a complete line. Returns false, dropping the line, when the queue is full.
  bool push(std::string line);

  // Waits until every line queued before the call has been written to the file (and, after the
  // first lines, the old files removed), or until max_wait has passed. Returns whether everything
  // was written.
  bool flush(std::chrono::milliseconds max_wait);

 private:
  LogWriter(Options options, platform::AppendFile file, std::chrono::sys_days day);

  void run();
  void write_batch(const std::vector<std::string>& batch);
  // Hands the joined lines to the file.
  void write_pending();
  // Opens the file of `day`; on failure reports it (once per day) and keeps the open file.
  bool switch_day(std::chrono::sys_days day);

  // Owned by the writer thread once it runs.
  Options options_;
  platform::AppendFile file_;
  std::chrono::sys_days day_;  // the day of file_
  std::chrono::sys_days started_day_;
  std::optional<std::chrono::sys_days> reported_day_;  // the last day a failed switch was reported
  std::string pending_;                                // whole lines waiting for one write
  bool old_files_removed_ = false;

  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable batch_done_;
  std::vector<std::string> queue_;
  std::uint64_t pushed_count_ = 0;   // lines accepted so far
  std::uint64_t written_count_ = 0;  // lines written and flushed so far
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace norvane::logging

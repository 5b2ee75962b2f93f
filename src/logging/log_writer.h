// The background writer: a bounded queue of formatted lines that many threads fill and one
// thread drains into the current UTC day's file in the log folder. Emitting threads only take a
// short lock to append to the queue; all file work happens on the writer thread, so logging never
// waits on the disk, and a full queue drops the new line instead of blocking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "support/error.h"

namespace norvane::logging {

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
  // system error) and starts the writer thread, registered as "log-writer".
  static Result<std::unique_ptr<LogWriter>> start(Options options);

  // Writes the lines still queued, then stops the writer thread and closes the file.
  ~LogWriter();

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues a complete line. Returns false, dropping the line, when the queue is full.
  bool push(std::string line);

  // Waits until every line queued before the call has been written and flushed to the file, or
  // until max_wait has passed. Returns whether everything was written.
  bool flush(std::chrono::milliseconds max_wait);

 private:
  LogWriter(Options options, std::FILE* file, std::chrono::sys_days day);

  void run();
  void write_line(const std::string& line);
  void switch_day(std::chrono::system_clock::time_point now);

  // Owned by the writer thread once it runs.
  Options options_;
  std::FILE* file_;
  std::chrono::sys_days day_;  // the day of file_, or the last day a switch was tried for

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

// The writer thread, the queue, the switch to a new file when the UTC day changes, and the removal
// of old daily files.
#include "logging/log_writer.h"

#include <fmt/format.h>

#include "logging/log_format.h"
#include "logging/log_internal.h"
#include "logging/log_target.h"
#include "platform/files.h"
#include "platform/system.h"

namespace norvane::logging {
namespace {

// How long the writer keeps collecting after the first line of a burst.
constexpr std::chrono::milliseconds BATCH_LINGER{2};

std::chrono::sys_days day_of(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time);
}

std::filesystem::path file_for(const std::filesystem::path& dir,
                               std::chrono::system_clock::time_point time) {
  return dir / platform::path_from_utf8(log_file_name(time));
}

}  // namespace

std::size_t remove_old_log_files(const std::filesystem::path& dir, std::chrono::sys_days today) {
  // Every step may fail (the folder listed while another run removes the same files, a file held
  // open elsewhere): whatever cannot be removed now is tried again at the next start.
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) {
    NV_DEBUG("Couldn't list the log folder for old files: {}", error.message());
    return 0;
  }
  std::size_t removed = 0;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto& entry = *entries;
    auto name = platform::path_to_utf8(entry.path().filename());
    auto day = log_file_day(name);
    if (!day || today - *day <= LOG_RETENTION) continue;
    // Not followed: a link under a daily file's name is not one of the program's files.
    std::error_code entry_error;
    auto status = entry.symlink_status(entry_error);
    if (entry_error || !std::filesystem::is_regular_file(status)) continue;
    if (std::filesystem::remove(entry.path(), entry_error)) {
      ++removed;
      NV_DEBUG("Removed old log file {}", name);
    } else if (entry_error) {
      NV_DEBUG("Couldn't remove old log file {}: {}", name, entry_error.message());
    }
  }
  if (error) NV_DEBUG("Couldn't list the log folder for old files: {}", error.message());
  return removed;
}

Result<std::unique_ptr<LogWriter>> LogWriter::start(Options options) {
  if (auto made = platform::create_private_directories(options.dir); !made) {
    return fail(std::move(made.error()));
  }
  auto now = options.clock();
  auto file = platform::AppendFile::open(file_for(options.dir, now));
  if (!file) return fail(std::move(file.error()).context("failed to create initial log file"));

  std::unique_ptr<LogWriter> writer(
      new LogWriter(std::move(options), std::move(*file), day_of(now)));
  // The number is taken here rather than by the new thread, so that the writer started by the
  // main flow is always number 2 without waiting for it to run.
  writer->thread_ = std::thread([raw = writer.get(), number = reserve_thread_number()] {
    register_thread_numbered("log-writer", number);
    raw->run();
  });
  return writer;
}

LogWriter::LogWriter(Options options, platform::AppendFile file, std::chrono::sys_days day)
    : options_(std::move(options)), file_(std::move(file)), day_(day), started_day_(day) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LogWriter::push(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.capacity) return false;
    wake = queue_.empty();
    queue_.push_back(std::move(line));
    ++pushed_count_;
  }
  // The writer only sleeps on an empty queue, so only the first line of a burst needs to wake it.
  if (wake) wake_writer_.notify_one();
  return true;
}

bool LogWriter::flush(std::chrono::milliseconds max_wait) {
  std::unique_lock lock(mutex_);
  auto target = pushed_count_;
  return batch_done_.wait_for(lock, max_wait, [&] { return written_count_ >= target; });
}

void LogWriter::run() {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_writer_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // A message usually brings a few records a little apart; collecting them for a moment
      // turns a wake-up and a write per record into one per burst.
      wake_writer_.wait_for(lock, BATCH_LINGER, [&] { return stopping_; });
      if (queue_.empty()) return;  // stopping, and everything is written
      // Taking the whole queue at once keeps the lock out of the file writes, so emitting
      // threads never wait for the disk.
      batch.swap(queue_);
    }
    write_batch(batch);
    if (!old_files_removed_) {
      old_files_removed_ = true;
      remove_old_log_files(options_.dir, started_day_);
    }
    {
      std::lock_guard lock(mutex_);
      written_count_ += batch.size();
    }
    batch_done_.notify_all();
    batch.clear();
  }
}

void LogWriter::write_batch(const std::vector<std::string>& batch) {
  bool switch_failed = false;
  for (const auto& line : batch) {
    auto today = day_of(options_.clock());
    // A failed switch is tried again with the next batch, not for every line of this one.
    if (today != day_ && !switch_failed) {
      write_pending();
      switch_failed = !switch_day(today);
    }
    if (!pending_.empty() && pending_.size() + line.size() > WRITE_LIMIT) write_pending();
    if (pending_.empty() && line.size() >= WRITE_LIMIT) {
      (void)file_.append(line);
    } else {
      pending_.append(line);
    }
  }
  write_pending();
}

void LogWriter::write_pending() {
  if (pending_.empty()) return;
  // Write errors have nowhere to go: stdout belongs to the protocol and stderr to the client.
  (void)file_.append(pending_);
  pending_.clear();
}

bool LogWriter::switch_day(std::chrono::sys_days day) {
  auto report = [&](std::string_view reason) {
    if (reported_day_ == day) return;
    reported_day_ = day;
    fmt::print(options_.diagnostics, "Couldn't create writer for logs: {}\n", reason);
    std::fflush(options_.diagnostics);
  };
  if (!platform::create_private_directories(options_.dir)) {
    report("failed to create log directory");
    return false;
  }
  auto file = platform::AppendFile::open(file_for(options_.dir, day));
  if (!file) {
    report("failed to create initial log file");
    return false;
  }
  file_ = std::move(*file);
  day_ = day;
  return true;
}

}  // namespace norvane::logging

// The writer thread, the queue and the switch to a new file when the UTC day changes.
#include "logging/log_writer.h"

#include <fmt/format.h>

#include "logging/log_format.h"
#include "logging/log_internal.h"
#include "platform/platform.h"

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

Result<std::unique_ptr<LogWriter>> LogWriter::start(Options options) {
  if (auto made = platform::create_private_directories(options.dir); !made) {
    return fail(std::move(made).error());
  }
  auto now = options.clock();
  auto file = platform::open_append_private(file_for(options.dir, now));
  if (!file) return fail(std::move(file).error().context("failed to create initial log file"));

  std::unique_ptr<LogWriter> writer(new LogWriter(std::move(options), *file, day_of(now)));
  // The number is taken here rather than by the new thread, so that the writer started by the
  // main flow is always number 2 without waiting for it to run.
  writer->thread_ = std::thread([raw = writer.get(), number = reserve_thread_number()] {
    register_thread_numbered("log-writer", number);
    raw->run();
  });
  return writer;
}

LogWriter::LogWriter(Options options, std::FILE* file, std::chrono::sys_days day)
    : options_(std::move(options)), file_(file), day_(day) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::fclose(file_);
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
    for (const auto& line : batch) write_line(line);
    std::fflush(file_);
    {
      std::lock_guard lock(mutex_);
      written_count_ += batch.size();
    }
    batch_done_.notify_all();
    batch.clear();
  }
}

void LogWriter::write_line(const std::string& line) {
  auto now = options_.clock();
  if (day_of(now) != day_) switch_day(now);
  // Write errors have nowhere to go: stdout belongs to the protocol and stderr to the client.
  std::fwrite(line.data(), 1, line.size(), file_);
}

void LogWriter::switch_day(std::chrono::system_clock::time_point now) {
  // One attempt per day: a failure is reported once, not for every line of that day.
  day_ = day_of(now);
  auto report = [this](std::string_view reason) {
    fmt::print(options_.diagnostics, "Couldn't create writer for logs: {}\n", reason);
    std::fflush(options_.diagnostics);
  };
  if (!platform::create_private_directories(options_.dir)) {
    report("failed to create log directory");
    return;
  }
  auto file = platform::open_append_private(file_for(options_.dir, now));
  if (!file) {
    report("failed to create initial log file");
    return;
  }
  std::fclose(file_);
  file_ = *file;
}

}  // namespace norvane::logging

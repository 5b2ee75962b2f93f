// The process-wide logger behind the NV_* macros: thread identities, the filter, the line
// formatter and the writer, installed once by init_logging and never torn down.
#include "logging/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "logging/log_filter.h"
#include "logging/log_format.h"
#include "logging/log_internal.h"
#include "logging/log_writer.h"
#include "platform/system.h"

namespace norvane::logging {
namespace {

struct ThreadIdentity {
  std::string name;
  std::uint64_t number = 0;  // 0 until the thread registers or first logs
};

thread_local ThreadIdentity t_thread;
std::atomic<std::uint64_t> g_next_thread_number{1};

struct Logger {
  LogFilter filter;
  LineFormatter formatter;
  std::unique_ptr<LogWriter> writer;
};

// Never freed: records may come from any thread until the process ends, and the writer thread
// keeps running until then.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<bool> g_initialising{false};

std::uint64_t thread_number() {
  if (t_thread.number == 0) {
    t_thread.number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  }
  return t_thread.number;
}

}  // namespace

ThreadLabel current_thread_label() { return {t_thread.name, thread_number()}; }

Result<void> init_logging(const std::filesystem::path& dir) {
  if (g_initialising.exchange(true)) return fail("logging is already initialised");

  LogWriter::Options options;
  options.dir = dir;
  auto writer = LogWriter::start(std::move(options));
  if (!writer) {
    g_initialising = false;
    return fail(std::move(writer.error()));
  }

  std::vector<std::string> warnings;
  auto directives = platform::env_var(LOG_FILTER_VAR);
  auto filter = LogFilter::from_directives(directives.value_or(""), warnings);
  for (const auto& warning : warnings) fmt::print(stderr, "{}\n", warning);

  auto* logger = new Logger;
  logger->filter = std::move(filter);
  logger->writer = std::move(*writer);
  g_logger.store(logger, std::memory_order_release);
  return {};
}

std::uint64_t reserve_thread_number() {
  return g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
}

void register_thread_numbered(std::string_view name, std::uint64_t number) {
  t_thread.number = number;
  t_thread.name.assign(name);
  platform::set_current_thread_name(name);
}

void register_thread(std::string_view name) {
  t_thread.name.assign(name);
  // A thread that logged before registering keeps the number its earlier lines carry.
  thread_number();
  platform::set_current_thread_name(name);
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  // Before init_logging there is no sink, and such records are discarded unformatted.
  return logger != nullptr && logger->filter.enabled(level, target);
}

void emit_formatted(Level level, std::string_view target, std::string_view file, int line,
                    fmt::string_view format, fmt::format_args args) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  // The message is formatted into a buffer of the thread's own that holds only its head: fmt
  // writes that part there directly and merely counts the rest, so a payload of megabytes is
  // neither copied nor held twice. A formatter that logs while formatting gets a buffer of its
  // own.
  thread_local std::unique_ptr<char[]> t_head;
  thread_local bool t_head_busy = false;
  std::unique_ptr<char[]> own_head;
  char* head = nullptr;
  if (t_head_busy) {
    own_head = std::make_unique_for_overwrite<char[]>(MESSAGE_HEAD);
    head = own_head.get();
  } else {
    if (!t_head) t_head = std::make_unique_for_overwrite<char[]>(MESSAGE_HEAD);
    head = t_head.get();
    t_head_busy = true;
  }
  // Given back also when a formatter throws.
  struct Release {
    bool own;
    ~Release() {
      if (!own) t_head_busy = false;
    }
  } release{own_head != nullptr};
  auto formatted = fmt::vformat_to_n(head, MESSAGE_HEAD, format, args);
  std::string_view message(head, std::min(formatted.size, MESSAGE_HEAD));

  std::string text;
  // Room for the length marker of a cut message too.
  text.reserve(LINE_PREFIX_RESERVE + message.size() + (formatted.size > MESSAGE_LIMIT ? 32 : 1));
  logger->formatter.append_prefix(text, std::chrono::system_clock::now(), level,
                                  current_thread_label(), target, file, line);
  append_message(text, message, formatted.size);
  text.push_back('\n');
  logger->writer->push(std::move(text));
}

void flush(std::chrono::milliseconds max_wait) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) logger->writer->flush(max_wait);
}

}  // namespace norvane::logging

// The stdin reader thread and its line splitting.
#include "streamable_http/stdin_reader.h"

#include <chrono>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "logging/log.h"
#include "platform/system.h"
#include "streamable_http/log_target.h"
#include "streamable_http/message.h"

namespace norvane {
namespace {

// As large as a Linux pipe's buffer, so a large message is taken in a few reads rather than
// hundreds of small ones.
constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;
// How long the exit paths wait for the log writer, so that their last record reaches the file.
constexpr auto EXIT_LOG_FLUSH = std::chrono::milliseconds(250);

[[noreturn]] void exit_with(int status) {
  close_stdout_lines();
  logging::flush(EXIT_LOG_FLUSH);
  platform::exit_process(status);
}

void read_stdin_until_end(std::shared_ptr<LineChannel> channel) {
  logging::register_thread("stdin-reader");
  NV_INFO("stdin reader thread started");
  LineSplitter splitter([&](std::string line) -> Result<void> {
    if (!channel->send(std::move(line))) {
      NV_ERROR("stdin reader: receiver dropped, exiting process");
      exit_with(1);
    }
    return {};
  });
  std::vector<char> storage(READ_BUFFER_SIZE);
  char* buffer = storage.data();
  for (;;) {
    auto count = platform::read_stdin(buffer, storage.size());
    Result<void> step =
        count ? (*count == 0 ? splitter.finish() : splitter.feed(std::string_view(buffer, *count)))
              : fail(std::move(count.error()));
    if (!step) {
      NV_ERROR("stdin reader: error reading from stdin: {}", step.error().message());
      exit_with(1);
    }
    if (*count == 0) {
      NV_INFO("stdin has been closed, exiting process");
      exit_with(0);
    }
  }
}

}  // namespace

LineReceiver start_stdin_reader() {
  auto channel = std::make_shared<LineChannel>();
  std::thread(read_stdin_until_end, channel).detach();
  return LineReceiver(channel);
}

Result<void> LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      return {};
    }
    std::string line;
    if (pending_.empty()) {
      line.assign(bytes.substr(0, newline));
    } else {
      line = std::move(pending_);
      pending_.clear();
      line.append(bytes.substr(0, newline));
    }
    bytes.remove_prefix(newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto delivered = deliver(std::move(line)); !delivered) return delivered;
  }
  return {};
}

Result<void> LineSplitter::finish() {
  if (pending_.empty()) return {};
  std::string line = std::move(pending_);
  pending_.clear();
  return deliver(std::move(line));
}

Result<void> LineSplitter::deliver(std::string line) {
  if (!utf8::is_valid(line)) return fail("stream did not contain valid UTF-8");
  return sink_(std::move(line));
}

}  // namespace norvane

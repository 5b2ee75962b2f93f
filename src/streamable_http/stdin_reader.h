// The stdin reader: a thread of its own that splits standard input into lines and queues them for
// the message loop. It ends the process when input ends (status 0) or breaks (status 1), at once,
// whatever the loop is doing: for an MCP client, closing our stdin is how it stops us.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "streamable_http/line_channel.h"

namespace norvane {

// Starts the reader thread and returns the receiving end of its line channel.
LineReceiver start_stdin_reader();

// Splits a byte stream into lines: a line ends at "\n"; the "\n" and a "\r" directly before it are
// removed; a last line without "\n" is delivered by finish(). Lines must be valid UTF-8.
class LineSplitter {
 public:
  using Sink = std::function<Result<void>(std::string line)>;
  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}
  Result<void> feed(std::string_view bytes);
  Result<void> finish();

 private:
  Result<void> deliver(std::string line);
  Sink sink_;
  std::string pending_;
};

}  // namespace norvane

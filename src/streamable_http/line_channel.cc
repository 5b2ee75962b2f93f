// Unbounded line channel between the stdin reader thread and the message loop.
#include "streamable_http/line_channel.h"

namespace norvane {

bool LineChannel::send(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_dropped_) return false;
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
  return true;
}

void LineChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<std::string> LineChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !lines_.empty() || closed_ || interrupted_; });
  if (lines_.empty() || interrupted_) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LineChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_dropped_ = true;
  lines_.clear();
}

void LineChannel::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  ready_.notify_all();
}

}  // namespace norvane

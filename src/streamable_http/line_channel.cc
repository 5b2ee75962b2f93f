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
  ready_.wait(lock, [&] {
    return (!lines_.empty() && !turn_taken_) || (closed_ && lines_.empty()) || interrupted_;
  });
  if (lines_.empty() || interrupted_) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  turn_taken_ = true;
  return line;
}

void LineChannel::release_turn() {
  bool waiting_lines = false;
  {
    std::lock_guard lock(mutex_);
    turn_taken_ = false;
    waiting_lines = !lines_.empty() || closed_;
  }
  // Only a line that is already there needs a taker woken; the next one wakes one itself.
  if (waiting_lines) ready_.notify_one();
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

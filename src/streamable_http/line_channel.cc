// Unbounded line channel between the stdin reader thread and the message loop.
//
// Takers wait each on a condition of its own, in a stack: a line wakes the taker that began to
// wait last. When the client sends one message at a time, the thread that has just finished the
// last one takes the next, warm on its processor, and the others sleep on; woken in arrival order,
// the threads would take turns and be moved between processors on every message.
#include "streamable_http/line_channel.h"

#include <algorithm>

namespace norvane {

bool LineChannel::send(std::string line) {
  std::lock_guard lock(mutex_);
  if (receiver_dropped_) return false;
  lines_.push_back(std::move(line));
  if (!turn_taken_) {
    wake_one();
  } else if (in_turn_waiting_) {
    in_turn_ready_.notify_one();
  }
  return true;
}

void LineChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_all();
}

std::optional<std::string> LineChannel::receive() {
  std::unique_lock lock(mutex_);
  Waiter self;
  while (!((!lines_.empty() && !turn_taken_) || (closed_ && lines_.empty()) || interrupted_)) {
    waiters_.push_back(&self);
    self.ready.wait(lock);
    // Woken by a wake (which took it off the stack) or spuriously (still on it).
    std::erase(waiters_, &self);
  }
  if (lines_.empty() || interrupted_) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  turn_taken_ = true;
  return line;
}

LineChannel::InTurn LineChannel::receive_in_turn() {
  std::unique_lock lock(mutex_);
  in_turn_waiting_ = true;
  in_turn_ready_.wait(lock, [&] { return interrupted_ || !lines_.empty() || poked_ || closed_; });
  in_turn_waiting_ = false;
  if (interrupted_) return {InTurn::Wake::Ended, {}};
  if (!lines_.empty()) {
    InTurn next{InTurn::Wake::Line, std::move(lines_.front())};
    lines_.pop_front();
    return next;
  }
  if (closed_) return {InTurn::Wake::Ended, {}};
  poked_ = false;
  return {InTurn::Wake::Poked, {}};
}

void LineChannel::poke() {
  std::lock_guard lock(mutex_);
  poked_ = true;
  if (in_turn_waiting_) in_turn_ready_.notify_one();
}

void LineChannel::release_turn() {
  std::lock_guard lock(mutex_);
  turn_taken_ = false;
  // Only a line that is already there needs a taker woken; the next one wakes one itself.
  if (!lines_.empty() || closed_) wake_one();
}

void LineChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_dropped_ = true;
  lines_.clear();
}

void LineChannel::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  wake_all();
}

void LineChannel::wake_one() {
  if (waiters_.empty()) return;
  Waiter* last = waiters_.back();
  waiters_.pop_back();
  last->ready.notify_one();
}

void LineChannel::wake_all() {
  for (Waiter* waiter : waiters_) waiter->ready.notify_one();
  waiters_.clear();
  if (in_turn_waiting_) in_turn_ready_.notify_one();
}

}  // namespace norvane

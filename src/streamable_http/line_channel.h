// The unbounded first-in-first-out channel that carries stdin lines from the reader thread to the
// message loop. The sender never waits; the receiver waits for the next line.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvane {

class LineChannel {
 public:
  // Queues a line. Returns false when the receiving side is gone.
  bool send(std::string line);
  // Marks the end of the lines; receive() returns nullopt once the queue is empty.
  void close();
  // The next line, waiting for it; nullopt when the channel has ended.
  std::optional<std::string> receive();
  // The receiving side is going away; later sends fail.
  void drop_receiver();
  // Makes receive() return nullopt at once, whatever is queued: the receiver is to stop.
  void interrupt();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool receiver_dropped_ = false;
  bool interrupted_ = false;
};

// The receiving end handed to the message loop; dropping it tells the sender.
class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept = default;
  ~LineReceiver() {
    if (channel_) channel_->drop_receiver();
  }
  std::optional<std::string> receive() { return channel_->receive(); }
  // Ends a receive() waiting on another thread, and every later one.
  void interrupt() const { channel_->interrupt(); }

 private:
  std::shared_ptr<LineChannel> channel_;
};

}  // namespace norvane

// The unbounded first-in-first-out channel that carries stdin lines from the reader thread to the
// message loop. The sender never waits. Several threads of the loop may wait for lines; they take
// them in turns: whoever takes a line holds the turn until it releases it, and the next line goes
// out only then, so that each line can be dealt with before any later one where order matters.
// The thread holding the turn may also take the lines after its own without letting the turn go
// (receive_in_turn), while it waits for something else that poke() tells it of.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvane {

class LineChannel {
 public:
  // Queues a line. Returns false when the receiving side is gone.
  bool send(std::string line);
  // Marks the end of the lines; receive() returns nullopt once the queue is empty.
  void close();
  // The next line, waiting for it and for the turn, which the caller then holds until
  // release_turn(); nullopt when the channel has ended or was interrupted.
  std::optional<std::string> receive();
  // Lets the next line go out to whoever waits for it.
  void release_turn();

  // What receive_in_turn() returns: the next line, or why it returned without one.
  struct InTurn {
    enum class Wake { Line, Poked, Ended };
    Wake wake = Wake::Ended;
    std::string line;  // for Line
  };
  // For the thread that holds the turn: the next line, taken while it keeps the turn (no other
  // taker gets it, and the caller still releases the turn once, when done), waiting for it.
  // Returns Poked instead when poke() has been called since the last Poked, and Ended when the
  // channel has ended (closed, nothing queued) or was interrupted, which it then returns at once
  // on every call: a caller that gets Ended waits for what it wanted some other way, not here. A
  // queued line comes before a poke, and so does the end.
  InTurn receive_in_turn();
  // Wakes the thread waiting in receive_in_turn(). The poke is kept until that returns Poked, so
  // one made before it began to wait is not lost. May be called from any thread.
  void poke();
  // The receiving side is going away; later sends fail.
  void drop_receiver();
  // Makes receive() return nullopt at once, whatever is queued: the receiver is to stop.
  void interrupt();

 private:
  // A thread waiting in receive().
  struct Waiter {
    std::condition_variable ready;
  };
  // Called with the mutex held.
  void wake_one();
  void wake_all();

  std::mutex mutex_;
  std::vector<Waiter*> waiters_;  // the last to begin waiting at the back
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool receiver_dropped_ = false;
  bool interrupted_ = false;
  bool turn_taken_ = false;
  bool poked_ = false;
  // The turn holder waiting in receive_in_turn(), woken by a line, a poke or the end.
  std::condition_variable in_turn_ready_;
  bool in_turn_waiting_ = false;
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
  void release_turn() const { channel_->release_turn(); }
  LineChannel::InTurn receive_in_turn() { return channel_->receive_in_turn(); }
  void poke() const { channel_->poke(); }
  // Ends a receive() waiting on another thread, and every later one.
  void interrupt() const { channel_->interrupt(); }

 private:
  std::shared_ptr<LineChannel> channel_;
};

}  // namespace norvane

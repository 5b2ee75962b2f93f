// A fixed-size pool of worker threads running jobs in the order they were submitted. Threads are
// started as jobs need them, up to the limit; past it, jobs wait their turn in a queue. The
// threads are detached and never end before the process does, except when the pool stops: jobs
// may block for as long as an exchange takes, and the process ends without waiting for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace norvane {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // `limit`: the most threads the pool starts; `thread_name`: their name in log records.
  WorkerPool(std::size_t limit, std::string thread_name);
  // Stops the pool: queued jobs are dropped, running ones finish on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Job job);
  // Waits until no job is queued or running.
  void wait_until_idle();
  // Threads started so far.
  std::size_t threads() const;

 private:
  struct Shared;
  static void work(std::shared_ptr<Shared> shared);

  // Shared with the threads, which may outlive the pool object.
  std::shared_ptr<Shared> shared_;
};

}  // namespace norvane

// The worker pool.
#include "support/worker_pool.h"

#include <thread>

#include "logging/log.h"

namespace norvane {

// The pool and its detached threads share this state, all of it guarded by mutex; it is held
// through shared_ptr, so a thread still running a job keeps it alive after the pool is destroyed.
struct WorkerPool::Shared {
  std::size_t limit;
  std::string thread_name;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable idle;
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads waiting for a job
  std::size_t running = 0;  // jobs being run
  bool stopping = false;
};

WorkerPool::WorkerPool(std::size_t limit, std::string thread_name)
    : shared_(std::make_shared<Shared>()) {
  shared_->limit = limit;
  shared_->thread_name = std::move(thread_name);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(shared_->mutex);
    // Waiting threads wake, see stopping and return; a thread running a job returns the next time
    // it waits in its loop, and nothing here waits for it.
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->work_ready.notify_all();
}

void WorkerPool::submit(Job job) {
  bool start_thread = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
    // A waiting thread takes the job unless earlier jobs already claim every waiting thread.
    if (shared_->waiting < shared_->queue.size() && shared_->threads < shared_->limit) {
      // Counted under the lock before the thread exists, so a submit racing this one sees it and
      // starts no thread past the limit.
      ++shared_->threads;
      start_thread = true;
    }
  }
  if (start_thread) {
    std::thread(work, shared_).detach();
  } else {
    shared_->work_ready.notify_one();
  }
}

void WorkerPool::wait_until_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->queue.empty() && shared_->running == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

void WorkerPool::work(std::shared_ptr<Shared> shared) {
  logging::register_thread(shared->thread_name);
  std::unique_lock lock(shared->mutex);
  for (;;) {
    // Counted before waiting, so submit can tell whether a queued job will find a thread or needs
    // a new one.
    ++shared->waiting;
    shared->work_ready.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->waiting;
    if (shared->stopping) return;
    Job job = std::move(shared->queue.front());
    shared->queue.pop_front();
    ++shared->running;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is let go before the pool counts it as done
    lock.lock();
    --shared->running;
    if (shared->queue.empty() && shared->running == 0) shared->idle.notify_all();
  }
}

}  // namespace norvane

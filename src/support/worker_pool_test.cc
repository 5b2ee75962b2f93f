// The worker pool: its bound, the order of waiting jobs, and waiting until idle.
#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace norvane {
namespace {

using namespace std::chrono_literals;

// A gate the jobs wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return waiting >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(WorkerPoolTest, RunsNoMoreThanTheLimitAtOnce) {
  WorkerPool pool(3, "pool-test");
  Gate gate;
  std::mutex order_mutex;
  std::vector<int> started;
  for (int i = 0; i < 7; ++i) {
    pool.submit([&, i] {
      {
        std::lock_guard lock(order_mutex);
        started.push_back(i);
      }
      if (i < 3) gate.pass();
    });
  }
  ASSERT_TRUE(gate.wait_for_waiting(3));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(started.size(), 3u);  // the other four wait for a thread
  }
  gate.release();
  pool.wait_until_idle();
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(started.size(), 7u);
}

TEST(WorkerPoolTest, WaitingJobsRunInTheOrderTheyCame) {
  WorkerPool pool(1, "pool-test");
  Gate gate;
  std::vector<int> ran;  // one thread: no lock needed
  pool.submit([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  for (int i = 0; i < 6; ++i) pool.submit([&, i] { ran.push_back(i); });
  gate.release();
  pool.wait_until_idle();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(WorkerPoolTest, ThreadsAreStartedOnlyAsJobsNeedThem) {
  WorkerPool pool(16, "pool-test");
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.submit([&] { ++done; });
    pool.wait_until_idle();
  }
  EXPECT_EQ(done, 5);
  // One job at a time never needs a second thread.
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace norvane

// Workers that serve in long time slices while a run flag is set, as the
// driver's do: joining must end them without waiting out a slice, and the
// slices must still sleep while the run goes on.  A failure shows as a test
// that hangs until the test runner's time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/coop.h"

namespace {

constexpr int32_t kLongSlice = 600000;  // ten minutes: far longer than any run of this test

void startSlicedWorkers(thread_coop& pool, std::atomic<bool>& running, int n) {
  for (int i = 0; i < n; ++i)
    pool.spawn([&pool, &running](int32_t) {
      while (running) pool.serve(kLongSlice);
    });
}

void waitUntilIdle(thread_coop& pool, int n) {
  while (pool.waitingThreads(0) < n) std::this_thread::yield();
}

TEST(ThreadCoopJoin, JoinEndsWorkersSleepingInTimedServes) {
  thread_coop pool(nullptr);
  std::atomic<bool> running{true};
  constexpr int kWorkers = 4;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    running = true;
    startSlicedWorkers(pool, running, kWorkers);
    std::atomic<int> ran{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 50; ++i) done.push_back(pool.submit([&ran] { ++ran; }));
    for (auto& f : done) f.get();
    EXPECT_EQ(ran, 50);
    // Every worker asleep in its slice; after the first round this also
    // shows that a finished join leaves timed serves waiting again.
    waitUntilIdle(pool, kWorkers);
    running = false;
    pool.join();
  }
}

TEST(ThreadCoopJoin, TasksQueuedBeforeJoinStillRun) {
  thread_coop pool(nullptr);
  std::atomic<bool> running{true};
  std::atomic<int> ran{0};
  startSlicedWorkers(pool, running, 2);
  waitUntilIdle(pool, 2);
  // A task that queues more work, the last of it only after the creator has
  // started joining: the workers leave their slices but drain the queues.
  std::future<void> first = pool.submit([&pool, &ran, &running] {
    while (running) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) pool.submit([&ran] { ++ran; });
  });
  running = false;
  pool.join();
  EXPECT_EQ(ran, 20);
  first.get();
}

}  // namespace

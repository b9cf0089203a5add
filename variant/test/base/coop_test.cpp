#include "base/coop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace {

// Records the order in which tasks ran; tasks of one test may run on several
// threads.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(entry));
  }
};

// Submits from a fresh thread outside the pool that called prioritize()
// `depth` times, so the task lands at level `depth`.
std::future<void> submitAtLevel(thread_coop& pool, int depth, std::function<void()> fn) {
  std::future<void> future;
  std::thread([&] {
    for (int i = 0; i < depth; ++i) prioritize();
    future = pool.submit(std::move(fn));
  }).join();
  return future;
}

TEST(ThreadCoop, DeeperLevelsRunFirstAndEachLevelIsFifo) {
  struct Case {
    const char* name;
    std::vector<int> levels;  // level of each submission, in order
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one level keeps submission order", {0, 0, 0, 0}, {"0#0", "0#1", "0#2", "0#3"}},
      {"level 2 before level 0", {0, 2}, {"2#1", "0#0"}},
      {"mixed levels", {0, 1, 2, 1, 0, 7}, {"7#5", "2#2", "1#1", "1#3", "0#0", "0#4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_coop pool;
    Journal journal;
    std::vector<std::future<void>> futures;
    for (size_t i = 0; i < c.levels.size(); ++i) {
      std::string entry = std::to_string(c.levels[i]) + "#" + std::to_string(i);
      futures.push_back(submitAtLevel(pool, c.levels[i], [&journal, entry] { journal.add(entry); }));
    }
    // One worker alone takes every task, so its order is the pool's order.
    pool.spawn([](int32_t) {});
    pool.join();
    for (auto& f : futures) f.get();
    EXPECT_EQ(journal.entries, c.expected);
  }
}

TEST(ThreadCoop, WaitingTaskServesOnlyItsOwnLevelOrDeeper) {
  thread_coop pool;
  Journal journal;
  int32_t levelInWalker = -2, levelInSubtask = -2;
  int32_t walkerThread = -2, subtaskThread = -3;
  pool.spawn([&](int32_t) {
    EXPECT_EQ(thread_coop::nestingLevel(), 0);
    // Both go to level 0; the walker runs first and, while it serves, must
    // not start the other level-0 task but must run its own sub-task.
    auto walker = pool.submit([&] {
      levelInWalker = thread_coop::nestingLevel();
      walkerThread = thread_coop::threadIndex();
      journal.add("walker start");
      auto sub = pool.submit([&] {
        levelInSubtask = thread_coop::nestingLevel();
        subtaskThread = thread_coop::threadIndex();
        journal.add("subtask");
      });
      pool.serve(0);
      journal.add("walker served");
      sub.get();
    });
    auto other = pool.submit([&] { journal.add("other walker"); });
    pool.serve(0);
    walker.get();
    other.get();
  });
  pool.join();
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"walker start", "subtask", "walker served", "other walker"}));
  EXPECT_EQ(levelInWalker, 1);
  EXPECT_EQ(levelInSubtask, 2);
  EXPECT_EQ(walkerThread, 0);
  EXPECT_EQ(subtaskThread, 0);
}

TEST(ThreadCoop, ServeOneRunsOneTaskOfItsLevelOrDeeperPerCall) {
  thread_coop pool;
  Journal journal;
  std::vector<bool> ran;
  bool failurePropagated = false;
  std::future<void> failing;
  // Outside the pool nothing runs.
  auto outside = pool.submit([&] { journal.add("outside"); });
  EXPECT_FALSE(pool.serveOne());
  pool.spawn([&](int32_t) {
    EXPECT_TRUE(pool.serveOne());  // the outside task, at level 0
    auto walker = pool.submit([&] {
      for (const char* name : {"a", "b", "c"}) pool.submit([&journal, name] { journal.add(name); });
      // Each call runs one sub-task, first in first out, and never the
      // other level-0 walker; then the levels it may serve are empty.
      for (int i = 0; i < 4; ++i) {
        ran.push_back(pool.serveOne());
        journal.add("after " + std::to_string(i));
      }
      failing = pool.submit([] { throw std::runtime_error("task failed"); });
      try {
        pool.serveOne();
      } catch (const std::runtime_error&) {
        failurePropagated = true;
      }
    });
    auto other = pool.submit([&] { journal.add("other walker"); });
    pool.serve(0);
    walker.get();
    other.get();
  });
  pool.join();
  outside.get();
  EXPECT_EQ(journal.entries, (std::vector<std::string>{"outside", "a", "after 0", "b", "after 1", "c", "after 2",
                                                       "after 3", "other walker"}));
  EXPECT_EQ(ran, (std::vector<bool>{true, true, true, false}));
  EXPECT_TRUE(failurePropagated);
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadCoop, ServeOutsideThePoolRunsNothing) {
  thread_coop pool;
  std::atomic<bool> ran{false};
  auto future = pool.submit([&] { ran = true; });
  EXPECT_EQ(thread_coop::nestingLevel(), -1);
  EXPECT_EQ(thread_coop::threadIndex(), -1);
  pool.serve(0);
  pool.serve(50);
  EXPECT_FALSE(ran.load());
  pool.spawn([](int32_t) {});
  pool.join();
  future.get();
  EXPECT_TRUE(ran.load());
}

TEST(ThreadCoop, ThrowingTaskReachesItsWaiterAndItsServer) {
  struct Case {
    const char* name;
    std::function<void()> fn;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("task failed"); }},
      {"empty callable", std::function<void()>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_coop pool;
    std::future<void> failed;
    bool serverSawIt = false;
    int32_t levelAfter = -5;
    std::atomic<bool> laterRan{false};
    pool.spawn([&](int32_t) {
      failed = pool.submit(c.fn);
      try {
        pool.serve(0);
      } catch (const std::exception&) {
        serverSawIt = true;
      }
      levelAfter = thread_coop::nestingLevel();
      // The pool stays usable after a failed task.
      pool.submit([&] { laterRan = true; });
    });
    pool.join();
    EXPECT_TRUE(serverSawIt);
    EXPECT_EQ(levelAfter, 0);
    EXPECT_TRUE(laterRan.load());
    ASSERT_TRUE(failed.valid());
    EXPECT_ANY_THROW(failed.get());
  }
}

TEST(ThreadCoop, FailureReachesAWaiterOnAnotherThread) {
  thread_coop pool;
  std::latch submitted(1);
  std::future<void> failed;
  std::string caught;
  pool.spawn([&](int32_t) {
    submitted.wait();
    try {
      pool.serve(0);
    } catch (const std::exception&) {
    }
  });
  failed = pool.submit([] { throw std::runtime_error("disk full"); });
  submitted.count_down();
  // The waiter wakes even though the task never completed normally.
  failed.wait();
  // The exception object is shared with the worker that rethrew it; read it
  // only once that worker has ended (the sanitizer cannot see the reference
  // count inside the runtime library).
  pool.join();
  try {
    failed.get();
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, "disk full");
}

TEST(ThreadCoop, JoinRunsEverythingAndSpawnWorksAgain) {
  thread_coop pool;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> done{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 50; ++i) futures.push_back(pool.submit([&] { ++done; }));
    std::mutex mutex;
    std::vector<int32_t> indexes;
    for (int w = 0; w < 3; ++w) {
      pool.spawn([&](int32_t index) {
        EXPECT_EQ(thread_coop::threadIndex(), index);
        std::lock_guard<std::mutex> lock(mutex);
        indexes.push_back(index);
      });
    }
    pool.join();
    EXPECT_EQ(done.load(), 50);
    for (auto& f : futures) EXPECT_NO_THROW(f.get());
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<int32_t>{0, 1, 2}));
  }
}

TEST(ThreadCoop, TaskLeftQueuedWhenThePoolDiesBreaksItsPromise) {
  std::future<void> orphan;
  {
    thread_coop pool;
    orphan = pool.submit([] {});
    pool.join();  // no workers: nobody ran it
  }
  try {
    orphan.get();
    FAIL() << "expected a broken promise";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadCoop, PoolDestroyedWithoutJoinStillFinishesItsWork) {
  std::atomic<int> done{0};
  std::vector<std::future<void>> futures;
  {
    thread_coop pool;
    for (int i = 0; i < 20; ++i) futures.push_back(pool.submit([&] { ++done; }));
    pool.spawn([](int32_t) {});
  }
  EXPECT_EQ(done.load(), 20);
  for (auto& f : futures) EXPECT_NO_THROW(f.get());
}

TEST(ThreadCoop, IdleTimerCountsWorkerWaits) {
  TimerStats idle;
  {
    thread_coop pool(&idle);
    pool.spawn([](int32_t) {});
    // Wait (without a clock) until the worker sleeps for work.
    while (pool.waitingThreads(0) == 0) std::this_thread::yield();
    EXPECT_EQ(idle.calls.load(), 0u);
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    ran.get_future().get();
    pool.join();
  }
  // One wait ended by the submission, at most one more ended by join.
  EXPECT_GE(idle.calls.load(), 1u);
  EXPECT_LE(idle.calls.load(), 2u);
  EXPECT_EQ(idle.unmeasuredCalls.load(), 0u);

  // A pool without an idle timer measures nothing and still works.
  thread_coop plain;
  plain.spawn([](int32_t) {});
  plain.join();
}

TEST(ThreadCoop, SubmissionWakesAWaiterThatMayTakeIt) {
  thread_coop pool;
  std::promise<void> inWalker;
  // Worker 0 takes a walker-like task that then waits for work at level 1.
  auto walker = pool.submit([&] {
    inWalker.set_value();
    pool.serve(-1);
  });
  pool.spawn([](int32_t) {});
  inWalker.get_future().get();
  while (pool.waitingThreads(1) != 1) std::this_thread::yield();
  // Worker 1 idles at level 0.
  pool.spawn([](int32_t) {});
  while (pool.waitingThreads(0) != 1) std::this_thread::yield();

  // A level-0 task can only go to the idle worker: the waiting walker never
  // starts level-0 work.
  int32_t levelZeroRanOn = -1;
  pool.submit([&] { levelZeroRanOn = thread_coop::threadIndex(); }).get();
  EXPECT_EQ(levelZeroRanOn, 1);
  while (pool.waitingThreads(0) != 1) std::this_thread::yield();

  // A level-1 task wakes the nearest level able to take it: the walker.
  int32_t levelOneRanOn = -1;
  submitAtLevel(pool, 1, [&] { levelOneRanOn = thread_coop::threadIndex(); }).get();
  EXPECT_EQ(levelOneRanOn, 0);

  pool.join();  // the last participant leaves: the walker's wait ends
  walker.get();
}

TEST(ThreadCoop, ManyWorkersNestedTasksAllComplete) {
  thread_coop pool;
  std::atomic<int64_t> sum{0};
  constexpr int kWalkers = 8, kSubtasks = 40;
  std::vector<std::future<void>> walkers;
  for (int w = 0; w < kWalkers; ++w) {
    walkers.push_back(pool.submit([&pool, &sum, w] {
      std::vector<std::future<void>> subs;
      for (int s = 0; s < kSubtasks; ++s) {
        subs.push_back(pool.submit([&pool, &sum, w, s] {
          // A third nesting level, as a compression task inside a sub-task.
          auto leaf = pool.submit([&sum] { sum += 1; });
          pool.serve(0);
          leaf.get();
          sum += w * 1000 + s;
        }));
      }
      pool.serve(0);
      for (auto& f : subs) f.get();
    }));
  }
  for (int i = 0; i < 4; ++i) pool.spawn([](int32_t) {});
  pool.join();
  for (auto& f : walkers) f.get();
  int64_t expected = kWalkers * kSubtasks;
  for (int w = 0; w < kWalkers; ++w)
    for (int s = 0; s < kSubtasks; ++s) expected += w * 1000 + s;
  EXPECT_EQ(sum.load(), expected);
}

// Every index runs once, on the pool's workers or, without a usable pool,
// here in order, where a failure ends the loop at once.
TEST(ThreadCoop, IndexedTasksRunOnceEach) {
  thread_coop workers, idle;
  for (int i = 0; i < 3; ++i) workers.spawn([](int32_t) {});
  for (thread_coop* pool : {static_cast<thread_coop*>(nullptr), &idle, &workers}) {
    std::vector<std::atomic<int>> runs(50);
    std::vector<size_t> order;
    std::mutex mutex;
    runIndexedTasks(pool, runs.size(), [&](size_t i) {
      ++runs[i];
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    if (pool == &workers) continue;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    int ended = 0;
    auto failAtThree = [&](size_t i) {
      ++ended;
      if (i == 3) throw std::runtime_error("task 3");
    };
    EXPECT_THROW(runIndexedTasks(pool, 20, failAtThree), std::runtime_error);
    EXPECT_EQ(ended, 4);
  }
  workers.join();
}

TEST(ThreadCoopDeathTest, MisuseStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread([] {
          for (int i = 0; i < 8; ++i) prioritize();
          thread_coop pool;
          pool.submit([] {});
        }).join();
      },
      "q < kLevels");
  EXPECT_DEATH(
      {
        thread_coop pool;
        pool.spawn([](int32_t) { prioritize(); });
        pool.join();
      },
      "nested < 0");
}

}  // namespace

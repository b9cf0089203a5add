#include "base/coop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/timer.h"

namespace {

// Nesting level of the calling thread: -1 outside every pool, 0 in a worker
// between tasks, one more per task being run; below -1 after prioritize().
thread_local int32_t nested = -1;
thread_local int32_t workerIndex = -1;

// Misuse of the pool is a programming error that must stop the run even in a
// release build, so these checks are not compiled out with NDEBUG.
[[noreturn]] void assertionFailed(const char* text) {
  std::fprintf(stderr, "Assertion failed: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

#define COOP_REQUIRE(cond) \
  do {                     \
    if (!(cond)) assertionFailed(#cond); \
  } while (0)

constexpr std::chrono::hours kMaxWaitSlice{1};

}  // namespace

thread_coop::thread_coop(TimerStats* idleTimer) : idleTimer_(idleTimer) {}

thread_coop::~thread_coop() {
  // Destroying a running std::thread would terminate the process; a pool
  // left unjoined is joined here instead.
  if (!workers_.empty()) join();
}

int32_t thread_coop::threadIndex() { return workerIndex; }

int32_t thread_coop::nestingLevel() { return nested; }

int32_t thread_coop::waitingThreads(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  return levels_[level].waiters;
}

int32_t thread_coop::workerCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(workers_.size());
}

void thread_coop::spawn(std::function<void(int32_t)> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++live_;
  }
  try {
    int32_t index = static_cast<int32_t>(workers_.size());
    workers_.emplace_back(&thread_coop::workerMain, this, std::move(fn), index);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --live_;
    throw;
  }
}

std::future<void> thread_coop::submit(std::function<void()> fn) {
  Task task;
  task.fn = std::move(fn);
  std::future<void> future = task.promise.get_future();
  enqueue(std::move(task));
  return future;
}

void thread_coop::enqueue(Task task) {
  // Checked on the queue index rather than on `nested` alone, so a thread
  // that called prioritize() once too often cannot index past the levels.
  const int32_t q = nested >= 0 ? nested : -nested - 1;
  COOP_REQUIRE(q < kLevels);
  std::lock_guard<std::mutex> lock(mutex_);
  // One signal, to the nearest level whose waiters may take a level-q task.
  for (int32_t i = q; i >= 0; --i) {
    if (levels_[i].waiters != 0) {
      levels_[i].cond.notify_one();
      break;
    }
  }
  levels_[q].tasks.push_back(std::move(task));
}

bool thread_coop::dequeue(Task& out, int32_t timeoutMs) {
  COOP_REQUIRE(nested >= 0);
  const int32_t n = nested;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (int32_t i = kLevels - 1; i >= n; --i) {
      auto& tasks = levels_[i].tasks;
      if (!tasks.empty()) {
        out = std::move(tasks.front());
        tasks.pop_front();
        return true;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (timeoutMs >= 0 && now >= deadline) return false;
    if (live_ <= 0) return false;
    if (timeoutMs >= 0 && joining_) return false;

    ScopedTimer idle(idleTimer_);
    Level& level = levels_[n];
    ++level.waiters;
    if (timeoutMs >= 0) {
      level.cond.wait_until(lock, deadline);
    } else {
      level.cond.wait_for(lock, kMaxWaitSlice);
    }
    --level.waiters;
  }
}

void thread_coop::run(Task& task) {
  ++nested;
  try {
    task.fn();
  } catch (...) {
    // The waiter sees the failure through its future; the exception still
    // ends this thread's serving, which the run treats as fatal.
    --nested;
    task.promise.set_exception(std::current_exception());
    task = Task();
    throw;
  }
  --nested;
  task.promise.set_value();
  task = Task();
}

void thread_coop::serve(int32_t timeoutMs) {
  if (nested < 0) {
    std::this_thread::yield();
    return;
  }
  Task task;
  while (dequeue(task, timeoutMs)) run(task);
}

bool thread_coop::serveOne() {
  if (nested < 0) return false;
  Task task;
  if (!dequeue(task, 0)) return false;
  run(task);
  return true;
}

void thread_coop::wait(std::future<void>& done) {
  if (nested < 0) {
    done.wait();
    return;
  }
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) serve(0);
}

void thread_coop::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_-- <= 1) {
    for (Level& level : levels_) level.cond.notify_all();
  }
}

void thread_coop::workerMain(thread_coop* pool, std::function<void(int32_t)> fn, int32_t index) {
  nested = 0;
  workerIndex = index;
  fn(index);
  pool->leave();
  pool->serve(-1);
}

void thread_coop::join() {
  std::this_thread::yield();
  {
    // The creating thread leaves.  Every waiter is woken, not only when the
    // count runs out: a worker whose function serves in time slices until a
    // run flag drops would otherwise sleep out its slice (up to a second in
    // the driver) before it can see the flag.  It still drains the queues
    // afterwards in its final untimed serve.
    std::lock_guard<std::mutex> lock(mutex_);
    joining_ = true;
    --live_;
    for (Level& level : levels_) level.cond.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_;
  joining_ = false;
}

void runIndexedTasks(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn) {
  if (!pool || n < 2 || pool->workerCount() == 0) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(n);
  for (size_t i = 0; i < n; ++i) futures.push_back(pool->submit([&fn, i] { fn(i); }));
  for (auto& f : futures) pool->wait(f);
  for (auto& f : futures) f.get();
}

void prioritize() {
  COOP_REQUIRE(nested < 0);
  --nested;
}

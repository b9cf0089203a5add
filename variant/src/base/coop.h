// The co-operative task pool shared by every parallel stage of a run.
//
// A task is a callable without arguments; submit() returns a future that is
// ready once the task ran.  A thread about to wait for futures first serves
// queued tasks itself.  Eight nesting levels keep this bounded: a thread
// running at level n takes tasks only from levels n..7, and its own
// submissions go to level n, so a walker waiting for its sub-tasks never
// starts a second walker, and deeper work runs first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

struct TimerStats;

class thread_coop {
 public:
  static constexpr int kLevels = 8;

  struct Task {
    std::function<void()> fn;
    std::promise<void> promise;
  };

  struct Level {
    std::deque<Task> tasks;
    std::condition_variable cond;
    int32_t waiters = 0;
  };

  // idleTimer collects the time workers wait for work (the driver passes the
  // timer "idle"); null for private pools.
  explicit thread_coop(TimerStats* idleTimer = nullptr);
  // Joins workers still running, which first drain the queues; tasks left in
  // a pool without workers are dropped unrun (broken promise).
  ~thread_coop();
  thread_coop(const thread_coop&) = delete;
  thread_coop& operator=(const thread_coop&) = delete;

  // Starts a worker that runs fn(index), then keeps serving until join().
  void spawn(std::function<void(int32_t)> fn);

  // Queues fn at the caller's level.  The future carries fn's exception if
  // it throws, so a failed task never looks successful to its waiter; a task
  // still queued when the pool is destroyed leaves a broken promise.
  std::future<void> submit(std::function<void()> fn);

  // Runs queued tasks of the caller's level or deeper; timeoutMs 0 returns as
  // soon as those levels are empty, negative waits until the pool drains.
  // Outside the pool (level -1) it only yields.  A task's exception is
  // stored in its future and then propagates out of serve().
  void serve(int32_t timeoutMs);

  // Runs at most one queued task of the caller's level or deeper, without
  // waiting for one; true when it ran one.  A thread waiting for its own
  // futures checks them between tasks instead of draining the queues first,
  // so it does not stay busy with other threads' work while its own result
  // is ready and idle workers could take that work.  Outside the pool it
  // runs nothing and returns false.  A task's exception propagates as from
  // serve().
  bool serveOne();

  // Waits until the task of `done` has run.  A pool thread serves queued
  // tasks meanwhile (the task may be queued behind others, or not yet
  // taken); a thread outside the pool, which runs none of them, sleeps
  // instead of spinning beside the workers.  Does not rethrow the task's
  // exception: get() on the future does.
  void wait(std::future<void>& done);

  // Called by the creating thread once all work is submitted: lets the
  // workers drain the queues and end.  spawn() may be used again afterwards,
  // with worker indexes counted from 0 again.
  void join();

  // Index of the calling pool worker, -1 elsewhere.
  static int32_t threadIndex();
  // Nesting level of the calling thread (-1 outside the pool).
  static int32_t nestingLevel();

  // Threads currently waiting for work at `level` (0..7); lets tests and
  // diagnostics observe an idle pool without sleeping.
  int32_t waitingThreads(int32_t level);
  // Workers started by spawn() and not yet joined.
  int32_t workerCount();

 private:
  void enqueue(Task task);
  bool dequeue(Task& out, int32_t timeoutMs);
  // Runs a dequeued task one nesting level deeper and fulfils its promise.
  void run(Task& task);
  static void workerMain(thread_coop* pool, std::function<void(int32_t)> fn, int32_t index);
  // One participant stops submitting; the last one wakes every waiter so the
  // workers can drain the queues and end.
  void leave();

  std::mutex mutex_;
  Level levels_[kLevels];
  std::vector<std::thread> workers_;
  int32_t live_ = 1;
  // Set while join() runs: timed serves then end as soon as the queues are
  // empty instead of waiting out their slice.
  bool joining_ = false;
  TimerStats* idleTimer_;
};

// fn(0) .. fn(n - 1) as tasks of `pool`, all ended on return.  Without a
// pool, with a pool without workers, or for fewer than two, they run here in
// order.
void runIndexedTasks(thread_coop* pool, size_t n, const std::function<void(size_t)>& fn);

// Makes the calling thread (outside the pool) submit one level deeper; seven
// calls reach the deepest level.  The
// output thread calls it once so output compression runs ahead of walkers.
void prioritize();

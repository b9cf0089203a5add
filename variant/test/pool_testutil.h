// A task pool like the driver's for tests of pool-driven code: `workers`
// threads serve tasks until the pool goes out of scope.
#pragma once

#include <atomic>

#include "base/coop.h"
#include "base/error.h"

namespace testutil {

class TestPool {
 public:
  explicit TestPool(int workers) {
    for (int i = 0; i < workers; ++i)
      pool.spawn([this](int32_t) {
        // A failed task reaches its waiter through the future as well.
        while (running) {
          try {
            pool.serve(50);
          } catch (const Exception&) {
          }
        }
      });
  }
  ~TestPool() {
    running = false;
    pool.join();
  }
  thread_coop pool;
  std::atomic<bool> running{true};
};

}  // namespace testutil

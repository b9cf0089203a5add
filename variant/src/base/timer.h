// Named time accumulators, per-thread time samples and the run's resource
// figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

struct TimerStats {
  std::atomic<uint64_t> userMicros{0};
  std::atomic<uint64_t> systemMicros{0};
  std::atomic<uint64_t> realMicros{0};
  std::atomic<uint32_t> calls{0};            // calls whose time was measured
  std::atomic<uint32_t> unmeasuredCalls{0};  // calls counted without measuring
};

struct ThreadTimes {
  uint64_t userMicros = 0;
  uint64_t systemMicros = 0;
  uint64_t wallMicros = 0;
};

// Fills a sample for the calling thread; zeros where the system cannot tell.
void sampleThreadTimes(ThreadTimes& out);

// Measures one stretch of the calling thread's work into a TimerStats.  The
// constructor starts it (unless target is null); destruction stops it.
// Several threads may feed one TimerStats: every addition is atomic.
class ScopedTimer {
 public:
  explicit ScopedTimer(TimerStats* target = nullptr, bool countOnly = false);
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;
  void start();
  void stop();

 private:
  TimerStats* target_;
  ThreadTimes start_;
  bool running_ = false;
  bool countOnly_;
};

// Finds or creates the named timer; the pointer stays valid for the run.
TimerStats* getTimer(const char* name);

// Every timer with a measured call in name order, then the "overall:" line.
void printTimers(std::ostream& out);

// One timer's line of printTimers, empty when no call was measured.
std::string formatTimerLine(const char* name, const TimerStats& timer);
// The closing line of printTimers from its figures.
std::string formatOverallLine(uint64_t memBytes, uint64_t userMicros, uint64_t sysMicros,
                              uint64_t realMicros);

double wallClockSeconds();
int64_t peakMemoryBytes();      // peak resident size in bytes
int64_t residentMemoryBytes();  // current resident size, 0 when unknown

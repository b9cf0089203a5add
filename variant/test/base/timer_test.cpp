/*
 * Tests the timing and memory helpers from base/timer.h. These cover the text of per-timer and
 * overall lines, the name-keyed timer registry and its printout, ScopedTimer's counting into
 * TimerStats from one or many threads, per-thread time samples, and resident and peak memory
 * figures. Local helpers read the calling thread's CPU time with getrusage and burn CPU for a set
 * time. Another helper fills a TimerStats directly, so the formatting cases can use exact numbers.
 */
#include "base/timer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// RUSAGE_THREAD limits the figure to the calling thread. User and system time are summed into
// microseconds.
uint64_t threadCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000ull + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// Spends at least `micros` of this thread's processor time.
void burnCpu(uint64_t micros) {
  // volatile keeps the additions from being optimized away. The clock is read only once per 100000
  // additions, so the getrusage calls do not dominate the loop.
  volatile uint64_t x = 0;
  uint64_t start = threadCpuMicros();
  while (threadCpuMicros() - start < micros) {
    for (int i = 0; i < 100000; ++i) x = x + i;
  }
}

void setTimer(TimerStats& t, uint64_t user, uint64_t sys, uint64_t real, uint32_t calls, uint32_t unmeasured) {
  t.userMicros = user;
  t.systemMicros = sys;
  t.realMicros = real;
  t.calls = calls;
  t.unmeasuredCalls = unmeasured;
}

// Unmeasured calls are credited with the average of the measured ones. For example, 1,000,000 µs
// user over 2 measured calls is 0.5 s per call, so 4 calls show 2.000 user. This line rounds to
// the millisecond: 999 µs shows 0.001 and 1500 µs shows 0.002. With no measured call nothing is
// printed, even when unmeasured calls exist.
TEST(Timers, TimerLineExtendsTheMeasuredAverageToEveryCall) {
  struct Case {
    uint64_t user, sys, real;
    uint32_t calls, unmeasured;
    const char* expected;
  };
  const Case cases[] = {
      {1000000, 0, 0, 2, 2, "t: 4 calls 2.000 user 0.000 sys 0.000 real\n"},
      {1500, 250000, 3000000, 1, 0, "t: 1 calls 0.002 user 0.250 sys 3.000 real\n"},
      {999, 1, 2000001, 3, 0, "t: 3 calls 0.001 user 0.000 sys 2.000 real\n"},
      {10, 10, 10, 0, 5, ""},  // nothing measured: no line
      {0, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    TimerStats t;
    setTimer(t, c.user, c.sys, c.real, c.calls, c.unmeasured);
    EXPECT_EQ(formatTimerLine("t", t), c.expected);
  }
}

// Unlike the timer line, this one truncates: 1,999,999 µs shows 1.999 and 999 µs shows 0.000.
// Memory is printed as a plain count.
TEST(Timers, OverallLineTruncatesToMilliseconds) {
  struct Case {
    uint64_t mem, user, sys, real;
    const char* expected;
  };
  const Case cases[] = {
      {1048576, 1500000, 999, 0, "overall: 1048576 mem 1.500 user 0.000 sys 0.000 real\n"},
      {0, 1999999, 1000, 61234567, "overall: 0 mem 1.999 user 0.001 sys 61.234 real\n"},
      {123, 0, 0, 5000000000000ull, "overall: 123 mem 0.000 user 0.000 sys 5000000.000 real\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatOverallLine(c.mem, c.user, c.sys, c.real), c.expected);
}

// getTimer returns the same accumulator for a name on every call, so values set here reach
// printTimers. Lines come in byte order, so "A" precedes "b", timers without a measured call are
// omitted, and the overall line comes last.
TEST(Timers, PrintTimersListsMeasuredTimersInNameOrderThenOverall) {
  // Names unique to this test keep it independent of other users of the map.
  setTimer(*getTimer("zz.print.b"), 1000000, 0, 0, 2, 2);
  setTimer(*getTimer("zz.print.A"), 0, 0, 1000, 1, 0);
  setTimer(*getTimer("zz.print.unmeasured"), 0, 0, 0, 0, 3);
  EXPECT_EQ(getTimer("zz.print.b"), getTimer("zz.print.b"));
  std::ostringstream out;
  printTimers(out);
  std::string text = out.str();
  size_t a = text.find("zz.print.A: 1 calls 0.000 user 0.000 sys 0.001 real\n");
  size_t b = text.find("zz.print.b: 4 calls 2.000 user 0.000 sys 0.000 real\n");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_LT(a, b);  // byte order: upper case first
  EXPECT_EQ(text.find("zz.print.unmeasured"), std::string::npos);
  size_t overall = text.rfind("overall: ");
  ASSERT_NE(overall, std::string::npos);
  unsigned long long mem = 0;
  unsigned u1, u2, s1, s2, r1, r2;
  // The overall figures change from run to run, so only the shape of the line is checked: all
  // seven fields must parse.
  ASSERT_EQ(std::sscanf(text.c_str() + overall, "overall: %llu mem %u.%3u user %u.%3u sys %u.%3u real", &mem, &u1,
                        &u2, &s1, &s2, &r1, &r2),
            7)
      << text.substr(overall);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_GT(mem, 1024u * 1024u);  // peak resident size in bytes, not KiB
}

// Passing true makes a ScopedTimer count one unmeasured call and add no time. Without it, the
// timer records a call with user, system and real time from construction to destruction.
TEST(Timers, ScopedTimerMeasuresAndCounts) {
  TimerStats measured, counted;
  {
    ScopedTimer a(&measured);
    ScopedTimer b(&counted, true);
    // Burn a little CPU so user time has something to show on any clock.
    burnCpu(20000);
  }
  EXPECT_EQ(measured.calls.load(), 1u);
  EXPECT_EQ(measured.unmeasuredCalls.load(), 0u);
  EXPECT_GT(measured.userMicros.load() + measured.systemMicros.load(), 0u);
  EXPECT_GT(measured.realMicros.load(), 0u);
  EXPECT_EQ(counted.calls.load(), 0u);
  EXPECT_EQ(counted.unmeasuredCalls.load(), 1u);
  EXPECT_EQ(counted.userMicros.load(), 0u);

  // stop() is idempotent, start() after stop() measures a second call, and a
  // null target does nothing.
  ScopedTimer t(&measured);
  t.stop();
  t.stop();
  t.start();
  t.stop();
  // Construction starts call 2 and the first stop records it. The repeated stop adds nothing, and
  // start then stop records call 3.
  EXPECT_EQ(measured.calls.load(), 3u);
  ScopedTimer none(nullptr);
  none.stop();
}

// 8 threads each run 500 timers, alternating measured and unmeasured, giving 2000 of each. The
// exact totals require that no concurrent update is lost.
TEST(Timers, ManyThreadsFeedOneTimer) {
  TimerStats shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 500; ++i) {
        ScopedTimer timer(&shared, i % 2 == 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.calls.load(), 2000u);
  EXPECT_EQ(shared.unmeasuredCalls.load(), 2000u);
  // getTimer from many threads hands out one accumulator per name.
  std::vector<TimerStats*> got(8);
  threads.clear();
  // Each thread writes only its own slot, so the vector needs no lock.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&got, t] { got[t] = getTimer("zz.threads.same"); });
  for (auto& th : threads) th.join();
  for (auto* p : got) EXPECT_EQ(p, got[0]);
}

// Another thread's 200 ms of CPU must add less than 150 ms to this thread's user time; the margin
// covers this thread's own work. wallClockSeconds must agree with gettimeofday within 5 s.
TEST(Timers, ThreadSampleFollowsThisThreadOnly) {
  ThreadTimes before, after;
  sampleThreadTimes(before);
  // Another thread burning CPU must not show in this thread's sample.
  std::thread([] { burnCpu(200000); }).join();
  sampleThreadTimes(after);
  EXPECT_LT(after.userMicros - before.userMicros, 150000u);
  EXPECT_GE(after.wallMicros, before.wallMicros);
  timeval tv;
  gettimeofday(&tv, nullptr);
  EXPECT_NEAR(wallClockSeconds(), tv.tv_sec + tv.tv_usec * 1e-6, 5.0);
}

// Returns the number after the given key in /proc/self/status, or -1 when no line starts with it;
// stol skips the spaces before the number.
long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

TEST(Timers, MemoryFiguresAreBytesAndAgreeWithProcStatus) {
  // Writing a byte every 4096 bytes makes the 64 MiB block resident, so the figures must rise by
  // at least its size.
  std::vector<char> block(64 << 20);
  for (size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  int64_t resident = residentMemoryBytes();
  long vmRss = statusKiB("VmRSS:");
  long vmHwm = statusKiB("VmHWM:");
  ASSERT_GT(vmRss, 0);
  EXPECT_GE(resident, int64_t(64) << 20);
  // The two readings are moments apart: allow 8 MiB of drift.
  EXPECT_NEAR(double(resident), vmRss * 1024.0, 8 << 20);
  int64_t peak = peakMemoryBytes();
  // Peak memory can be no less than current residence, give or take the drift allowed between
  // readings.
  EXPECT_GE(peak, resident - (8 << 20));
  EXPECT_NEAR(double(peak), vmHwm * 1024.0, 8 << 20);
  // Reading the block after the measurements keeps it alive and in use until then.
  EXPECT_EQ(block[4096], 1);
}

}  // namespace

/*
 * Gathers per-name user, system and real times and prints them with process totals. getTimer hands
 * out a pointer into a mutex-guarded map; a ScopedTimer samples the calling thread's times when it
 * starts and adds the differences to that entry's atomic counters when it stops. printTimers walks
 * the map under the same lock, then appends an overall line from getrusage.
 */
#include "base/timer.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

uint64_t micros(const timeval& tv) {
  // Example: 2 s and 500 µs give 2,000,500.
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t wallMicros() {
  timeval tv;
  // A failed read gives 0, which the diff in ScopedTimer::stop turns into nothing added.
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return micros(tv);
}

// The process's user and system times are measured from 0; its real time
// from the moment the program was loaded.
const uint64_t realBaseline = wallMicros();

struct TimerRegistry {
  std::mutex mutex;
  std::map<std::string, TimerStats> timers;  // byte-wise name order
};

TimerRegistry& registry() {
  // Built on first use, so calls from other static initialisers find it ready. It is never
  // deleted, so the pointers getTimer hands out stay valid through exit.
  static TimerRegistry* r = new TimerRegistry;  // lives until exit
  return *r;
}

}  // namespace

void sampleThreadTimes(ThreadTimes& out) {
  rusage ru;
  // RUSAGE_THREAD counts only the calling thread, so start and stop must run on the same thread
  // for the difference to mean anything.
  if (getrusage(RUSAGE_THREAD, &ru) == 0) {
    out.userMicros = micros(ru.ru_utime);
    out.systemMicros = micros(ru.ru_stime);
  } else {
    out.userMicros = 0;
    out.systemMicros = 0;
  }
  out.wallMicros = wallMicros();
}

// With a null target, start never sets running_, so stop and the destructor do nothing.
ScopedTimer::ScopedTimer(TimerStats* target, bool countOnly) : target_(target), countOnly_(countOnly) {
  start();
}

ScopedTimer::~ScopedTimer() { stop(); }

void ScopedTimer::start() {
  if (!target_) return;
  sampleThreadTimes(start_);
  running_ = true;
}

void ScopedTimer::stop() {
  // running_ is cleared first, so an explicit stop followed by the destructor adds only once.
  if (!running_) return;
  running_ = false;
  if (countOnly_) {
    target_->unmeasuredCalls.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ThreadTimes end;
  sampleThreadTimes(end);
  // A clock that went backwards or could not be read adds nothing.
  auto diff = [](uint64_t a, uint64_t b) { return b > a ? b - a : 0; };
  target_->userMicros.fetch_add(diff(start_.userMicros, end.userMicros), std::memory_order_relaxed);
  target_->systemMicros.fetch_add(diff(start_.systemMicros, end.systemMicros), std::memory_order_relaxed);
  target_->realMicros.fetch_add(diff(start_.wallMicros, end.wallMicros), std::memory_order_relaxed);
  target_->calls.fetch_add(1, std::memory_order_relaxed);
}

TimerStats* getTimer(const char* name) {
  TimerRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The first use of a name creates a default-constructed entry. Map nodes never move, so the
  // pointer survives later insertions.
  return &r.timers.try_emplace(name).first->second;
}

std::string formatTimerLine(const char* name, const TimerStats& timer) {
  uint32_t calls = timer.calls.load();
  // A timer with only counted calls prints nothing.
  if (calls == 0) return std::string();
  uint32_t total = calls + timer.unmeasuredCalls.load();
  // The measured average stands for every call, counted or measured.
  double factor = total * 0.000001 / calls;
  char line[1024];
  std::snprintf(line, sizeof line, "%s: %u calls %.3f user %.3f sys %.3f real\n", name, total,
                timer.userMicros.load() * factor, timer.systemMicros.load() * factor,
                timer.realMicros.load() * factor);
  return line;
}

std::string formatOverallLine(uint64_t memBytes, uint64_t userMicros, uint64_t sysMicros,
                              uint64_t realMicros) {
  using ull = unsigned long long;
  char line[256];
  // Microseconds are shown as seconds with three digits: 1,234,567 prints as 1.234.
  std::snprintf(line, sizeof line, "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
                ull(memBytes), ull(userMicros / 1000000), ull(userMicros % 1000000 / 1000),
                ull(sysMicros / 1000000), ull(sysMicros % 1000000 / 1000), ull(realMicros / 1000000),
                ull(realMicros % 1000000 / 1000));
  return line;
}

void printTimers(std::ostream& out) {
  TimerRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& [name, timer] : r.timers) out << formatTimerLine(name.c_str(), timer);

  uint64_t user = 0, sys = 0, mem = 0;
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    user = micros(ru.ru_utime);
    sys = micros(ru.ru_stime);
    mem = static_cast<uint64_t>(ru.ru_maxrss) * 1024;  // KiB on Linux
  }
  uint64_t now = wallMicros();
  // Measured from realBaseline, set when this file's statics were initialised; a clock behind it
  // gives 0.
  uint64_t real = now > realBaseline ? now - realBaseline : 0;
  out << formatOverallLine(mem, user, sys, real);
}

double wallClockSeconds() {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

int64_t peakMemoryBytes() {
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

int64_t residentMemoryBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  // The second field of statm is the resident size in pages; it is multiplied by the page size
  // below.
  int fields = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (fields != 2) return 0;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  return static_cast<int64_t>(resident) * page;
}

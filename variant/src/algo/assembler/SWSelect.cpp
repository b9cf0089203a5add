/*
 * Picks and builds Smith-Waterman engines by name, checking processor features through CPUID leaf
 * 1. A table records which instruction sets each engine name needs. findEngine looks a name up
 * there, engineSupported compares its needs with the processor, and makeEngine rejects unknown or
 * unsupported names before constructing the matching class. create gives each thread one engine,
 * made on its first call from the swimpl environment variable or, when that is unset, from
 * defaultEngineName.
 */
#include <cpuid.h>

#include <cstdlib>
#include <cstring>

#include "algo/assembler/SWEngines.h"
#include "base/error.h"

namespace SMITHWATERMAN {

namespace {

unsigned cpuidLeaf1Ecx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // A processor without leaf 1 yields 0 here, so both feature tests read false and
  // defaultEngineName falls back to the scalar "base-ar".
  if (__get_cpuid_max(0, nullptr) < 1) return 0;
  __cpuid(1, eax, ebx, ecx, edx);
  return ecx;
}

struct EngineName {
  const char* name;
  bool needsSSSE3;
  bool needsSSE41;
};
// The "sse2" forms shift lanes with the SSSE3 byte-align instruction.
constexpr EngineName kEngines[] = {
    {"orig", false, false},    {"base-ra", false, false}, {"base-ar", false, false}, {"sse2-ra", true, false},
    {"sse2-ar", true, false}, {"sse4-ra", true, true},   {"sse4-ar", true, true},
};

const EngineName* findEngine(const std::string& name) {
  for (const EngineName& e : kEngines)
    if (name == e.name) return &e;
  return nullptr;
}

}  // namespace

// In leaf 1, ECX bit 9 reports SSSE3 and bit 19 reports SSE4.1.
bool cpuHasSSSE3() { return cpuidLeaf1Ecx() >> 9 & 1; }
bool cpuHasSSE41() { return cpuidLeaf1Ecx() >> 19 & 1; }

bool isEngineName(const std::string& name) { return findEngine(name) != nullptr; }

bool engineSupported(const std::string& name) {
  const EngineName* e = findEngine(name);
  if (!e) return false;
  if (e->needsSSE41 && !cpuHasSSE41()) return false;
  if (e->needsSSSE3 && !cpuHasSSSE3()) return false;
  return true;
}

const char* defaultEngineName() {
  if (cpuHasSSE41() && cpuHasSSSE3()) return "sse4-ar";
  if (cpuHasSSSE3()) return "sse2-ar";
  return "base-ar";
}

std::unique_ptr<SWEngine> makeEngine(const std::string& name) {
  if (!isEngineName(name))
    throw InvalidArgument(ERROR_MESSAGE(
        "Unknown Smith-Waterman engine '%s' in swimpl (orig, base-ra, base-ar, sse2-ra, sse2-ar, sse4-ra, sse4-ar)",
        name.c_str()));
  if (!engineSupported(name))
    throw InvalidArgument(
        ERROR_MESSAGE("Smith-Waterman engine '%s' in swimpl needs instructions this processor lacks", name.c_str()));
  if (name == "orig") return std::make_unique<SWEngineOrig>();
  if (name == "base-ra") return std::make_unique<SWEngineRA>();
  if (name == "base-ar") return std::make_unique<SWEngineAR>();
  if (name == "sse2-ra") return std::make_unique<SWEngineRASSE2>();
  if (name == "sse2-ar") return std::make_unique<SWEngineARSSE2>();
  if (name == "sse4-ra") return std::make_unique<SWEngineRASSE4>();
  // Only "sse4-ar" reaches this line, since every other name in the table returns above.
  return std::make_unique<SWEngineARSSE4>();
}

SWEngine* create() {
  // The slot's destructor deletes the engine when the thread ends.
  thread_local std::unique_ptr<SWEngine> engine;
  // If makeEngine throws, the slot stays empty, so the next call reads swimpl again and retries.
  if (!engine) {
    const char* choice = std::getenv("swimpl");
    engine = makeEngine(choice ? choice : defaultEngineName());
  }
  return engine.get();
}

}  // namespace SMITHWATERMAN

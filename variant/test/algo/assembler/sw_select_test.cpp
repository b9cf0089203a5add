// Engine choice per thread, and the reference engine's documented cases.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/error.h"

using namespace SMITHWATERMAN;

namespace {

// The engine `create` gives a new thread under the given `swimpl`, or the
// error text it throws.
std::string engineInNewThread(const char* swimpl) {
  // The variable is set in the process environment before the thread starts and cleared after the
  // join, so later tests run with no `swimpl` set.
  if (swimpl) setenv("swimpl", swimpl, 1); else unsetenv("swimpl");
  std::string got;
  // A new thread is needed because `create` keeps one engine per thread (see the next test), so
  // the calling thread would keep the engine it already has whatever `swimpl` now says.
  std::thread t([&] {
    try {
      got = create()->name();
    } catch (const InvalidArgument& e) {
      // The "error: " prefix lets callers tell a refusal from an engine name by testing the start
      // of the text.
      got = std::string("error: ") + e.what();
    }
  });
  t.join();
  unsetenv("swimpl");
  return got;
}

}  // namespace

TEST(SWCreate, OneEnginePerThreadKeptForTheThread) {
  // The first call in a thread fixes that thread's engine, and every later call in the same thread
  // returns the same pointer.
  SWEngine* mine = create();
  EXPECT_EQ(create(), mine);
  SWEngine* other = nullptr;
  std::thread t([&] {
    other = create();
    EXPECT_EQ(create(), other);
  });
  t.join();
  // Each thread gets its own engine, so the worker's pointer differs from the main thread's.
  EXPECT_NE(other, mine);
}

TEST(SWCreate, ChoiceFollowsProcessorWithoutSwimpl) {
  // `c` starts at zero because `__get_cpuid` returns 0 without writing its outputs when leaf 1 is
  // unavailable; both flags then read false and the expected engine is "base-ar".
  unsigned a, b, c = 0, d;
  __get_cpuid(1, &a, &b, &c, &d);
  // In CPUID leaf 1, ECX bit 19 is SSE4.1 and bit 9 is SSSE3.
  const bool sse41 = c >> 19 & 1, ssse3 = c >> 9 & 1;
  // For example, a processor with SSSE3 but no SSE4.1 expects "sse2-ar".
  const std::string want = sse41 && ssse3 ? "sse4-ar" : ssse3 ? "sse2-ar" : "base-ar";
  EXPECT_EQ(defaultEngineName(), want);
  EXPECT_EQ(engineInNewThread(nullptr), want);
}

TEST(SWCreate, SwimplNamesEveryEngineAndRefusesOthers) {
  // An engine that is supported must come back under its own name, both through `swimpl` and after
  // `clone`; an unsupported one must still be named in the error text.
  for (const char* name : {"orig", "base-ra", "base-ar", "sse2-ra", "sse2-ar", "sse4-ra", "sse4-ar"}) {
    if (!engineSupported(name)) {
      EXPECT_NE(engineInNewThread(name).find(name), std::string::npos);
      continue;
    }
    EXPECT_EQ(engineInNewThread(name), name);
    EXPECT_EQ(makeEngine(name)->clone()->name(), std::string(name));
  }
  // Refusal is exact: "ORIG" differs from "orig" only in case, and "" is refused too; the error
  // must quote the name, e.g. "'avx2'", or "''" for the empty name.
  for (const char* bad : {"sse9-ar", "", "ORIG", "avx2"}) {
    std::string got = engineInNewThread(bad);
    // `rfind(prefix, 0) == 0` is a starts-with test.
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << bad;
    EXPECT_NE(got.find(std::string("'") + bad + "'"), std::string::npos) << got;
  }
}

TEST(SWCreate, EmptySequencesAreRefused) {
  SWParameters p(200, -150, -260, -11);
  for (const char* name : {"orig", "base-ra", "base-ar", "sse4-ar"}) {
    if (!engineSupported(name)) continue;
    auto e = makeEngine(name);
    Cigar cigar;
    SWResult r(&cigar);
    // A zero length on either side throws, even though the pointer still points at four bases.
    EXPECT_THROW(e->align(r, "ACGT", 0, "ACGT", 4, p, 0), InvalidArgument) << name;
    EXPECT_THROW(e->align(r, "ACGT", 4, "ACGT", 0, p, 0), InvalidArgument) << name;
  }
}

struct Case {
  const char* what;
  const char* ref;
  const char* alt;
  int32_t mode;
  const char* cigar;
  int32_t score, offset, refEnd, altEnd;
};

// Scores are worked by hand with match 1, mismatch -4, gap open -6, gap
// extend -1 (default set where noted).
TEST(SWEngineOrig, DocumentedCases) {
  // Example, global leading deletion: 10 matches give 10, and the 3-base deletion costs open -6
  // plus two extends -1, so the score is 10 - 8 = 2. Example, the end overhang: ACGTAC matches at
  // reference offset 5, so the score is 6, refEnd = 5 + 6 = 11 and the 4 trailing bases are
  // clipped.
  const Case cases[] = {
      {"identical, clip mode", "ACGTACGTAC", "ACGTACGTAC", 0, "10M", 10, 0, 10, 10},
      {"reference 3 longer, global: leading deletion", "GGGACGTACGTAC", "ACGTACGTAC", 1, "3D10M", 10 - 8, 0, 13, 10},
      {"alternate hangs over the reference end", "TTTTTACGTAC", "ACGTACGGGG", 0, "6M4S", 6, 5, 11, 6},
      {"alternate hangs over the reference start, counted", "ACGTACGTTT", "GGGACGTACG", 3, "10M", 7, -3, 7, 10},
      {"local, middle matches", "TTTTACGTACGTTTTT", "GGACGTACGGG", 4, "2S7M2S", 7, 4, 11, 9},
      {"local, nothing above zero", "AAAA", "CCC", 4, "3S", 0, 0, 0, 0},
      {"global alt ends at the best row of the last column", "ACGTACGTTTTT", "ACGTACGT", 2, "8M", 8, 0, 8, 8},
  };
  SWParameters p(1, -4, -6, -1);
  // Ties, with match 1, mismatch -100, gap open and extend -1: an insertion
  // beats a deletion of the same score, the diagonal beats a gap, the last
  // column prefers the deepest row, the bottom row the cell nearest the
  // diagonal.
  const Case ties[] = {
      {"insertion over deletion", "A", "C", 1, "1D1I", -2, 0, 1, 1},
      {"diagonal over gap", "AA", "A", 1, "1D1M", 0, 0, 2, 1},
      {"deepest row of the last column", "AAA", "A", 0, "1M", 1, 2, 3, 1},
      {"bottom-row cell nearest the diagonal", "A", "AAA", 0, "1M2S", 1, 0, 1, 1},
  };
  // With mismatch -100, a single gap step costs -1. So for "A" against "C", a deletion plus an
  // insertion scores -2, while the mismatch would score -100.
  SWParameters q(1, -100, -1, -1);
  for (const Case& c : ties) {
    SCOPED_TRACE(c.what);
    // The tie-breaking rules are checked on each listed engine the processor supports, not only on
    // the reference engine.
    for (const char* name : {"orig", "base-ra", "base-ar", "sse2-ra", "sse4-ar"}) {
      if (!engineSupported(name)) continue;
      Cigar cigar;
      SWResult r(&cigar);
      makeEngine(name)->align(r, c.ref, std::strlen(c.ref), c.alt, std::strlen(c.alt), q, c.mode);
      EXPECT_EQ(cigarToString(cigar), c.cigar) << name;
      EXPECT_EQ(r.score, c.score) << name;
      EXPECT_EQ(r.offset, c.offset) << name;
      EXPECT_EQ(r.refEnd, c.refEnd) << name;
      EXPECT_EQ(r.altEnd, c.altEnd) << name;
    }
  }
  // The documented cases run only on `SWEngineOrig`, built directly rather than through `create`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SWEngineOrig orig;
    Cigar cigar;
    SWResult r(&cigar);
    orig.align(r, c.ref, std::strlen(c.ref), c.alt, std::strlen(c.alt), p, c.mode);
    EXPECT_EQ(cigarToString(cigar), c.cigar);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.refEnd, c.refEnd);
    EXPECT_EQ(r.altEnd, c.altEnd);
  }
}

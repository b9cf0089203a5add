// Pair-HMM engines: every engine against a log-space forward algorithm in
// numpy (pairhmm_oracle.py), the two layouts against each other, each vector
// engine against its plain engine under cell reuse, engine names, the
// processor bits that choose the default, the set-up check of "phmm", and
// the floating-point mode around the vector kernels.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"
#include "base/error.h"
#include "testutil.h"

namespace {

using pairhmm::CpuBits;

struct Pair {
  std::string read, hap;
  std::vector<int> bq, iq, dq, gq;
};

Pair uniform(const std::string& read, const std::string& hap, int bq, int iq = 45, int dq = 45, int gq = 10) {
  const size_t n = read.size();
  return {read, hap, std::vector<int>(n, bq), std::vector<int>(n, iq), std::vector<int>(n, dq), std::vector<int>(n, gq)};
}

std::string randomBases(std::mt19937& rng, int n, bool withN) {
  static const char kBases[] = "ACGT";
  std::string s;
  for (int i = 0; i < n; ++i) s += (withN && rng() % 40 == 0) ? 'N' : kBases[rng() % 4];
  return s;
}

// Copies `s` with a few substitutions, insertions and deletions.
std::string mutate(std::mt19937& rng, const std::string& s, int edits) {
  std::string out = s;
  for (int e = 0; e < edits && !out.empty(); ++e) {
    const size_t at = rng() % out.size();
    switch (rng() % 3) {
      case 0: out[at] = "ACGT"[rng() % 4]; break;
      case 1: out.insert(at, 1, "ACGT"[rng() % 4]); break;
      default: if (out.size() > 1) out.erase(at, 1);
    }
  }
  return out;
}

// The fixed table of cases and random pairs from a fixed seed.
std::vector<Pair> oraclePairs() {
  std::vector<Pair> pairs = {
      uniform("A", "ACGTTGCA", 30),                 // one-base read
      uniform("ACGTTGCA", "G", 30),                 // one-base haplotype
      uniform("A", "A", 30),
      uniform("A", "C", 30),
      uniform("ACGTACGTACGTACGT", "ACGTAC", 25),    // read longer than haplotype
      uniform("ACNTA", "ACGTA", 30),                // N in the read
      uniform("ACGTTAGC", "ACNTTANC", 30),          // N in the haplotype
      uniform("acgtACGT", "ACGTACGT", 30),          // lower case is a mismatch
      uniform("ACGTACGT", "acgtacgtACGTACGT", 30),
      uniform("ACGTTGCAAC", "ACGTTGCAAC", 0),       // base qualities 0, 6, 40, 127
      uniform("ACGTTGCAAC", "ACGTAGCAAC", 6),
      uniform("ACGTTGCAAC", "ACGTAGCAAC", 40),
      uniform("ACGTTGCAAC", "ACGTAGCAAC", 127),
      uniform("ACGTTGCAAC", "ACGTGCAAC", 30, 0, 45),  // gap qualities 0, 6, 40, 127
      uniform("ACGTTGCAAC", "ACGTGCAAC", 30, 6, 6, 6),
      uniform("ACGTTGCAAC", "ACGTTTGCAAC", 30, 40, 127, 40),
      uniform("ACGTTGCAAC", "ACGTTTGCAAC", 30, 127, 127, 127),
      uniform("ACGTTGCAAC", "ACGTTTGCAAC", 30, 127, 40, 0),
      uniform("ACCCCCCCCGT", "ACCCCCCGT", 35, 45, 45, 10),  // a repeat losing two units
  };
  // Per-base gap qualities (as BI/BD give them) against constant ones.
  {
    Pair p = uniform("ACGTTGCAACGTTAGC", "ACGTTGCACGTTTAGC", 30);
    for (size_t i = 0; i < p.read.size(); ++i) p.iq[i] = 10 + int(i * 7 % 50), p.dq[i] = 60 - int(i * 5 % 45);
    pairs.push_back(p);
  }
  // Divergent pairs scoring below -300 (still far above double underflow).
  {
    std::mt19937 rng(7);
    const std::string read = randomBases(rng, 70, false);
    pairs.push_back(uniform(read, randomBases(rng, 90, false), 42));
  }
  std::mt19937 rng(18);
  for (int k = 0; k < 40; ++k) {
    const std::string hap = randomBases(rng, 1 + int(rng() % 60), true);
    std::string read = mutate(rng, hap.substr(rng() % hap.size()), int(rng() % 4));
    if (read.size() > 40) read.resize(40);
    if (read.empty()) read = "A";
    if (k % 5 == 0) read = randomBases(rng, 1 + int(rng() % 30), true);
    Pair p{read, hap, {}, {}, {}, {}};
    for (size_t i = 0; i < read.size(); ++i) {
      p.bq.push_back(int(rng() % 61));
      p.iq.push_back(10 + int(rng() % 50));
      p.dq.push_back(10 + int(rng() % 50));
      p.gq.push_back(5 + int(rng() % 35));
    }
    pairs.push_back(p);
  }
  return pairs;
}

std::string joined(const std::vector<int>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

// Within tol, or the same infinity (a pair no path explains).
::testing::AssertionResult close(double got, double want, double tol) {
  if (got == want || std::fabs(got - want) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << want << " (tolerance " << tol << ")";
}

bool haveNumpy() { return testutil::shell("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1 && echo ok") == "ok\n"; }

std::vector<double> oracle(const std::vector<Pair>& pairs) {
  testutil::TempDir dir;
  std::string tsv;
  for (const Pair& p : pairs)
    tsv += p.read + "\t" + p.hap + "\t" + joined(p.bq) + "\t" + joined(p.iq) + "\t" + joined(p.dq) + "\t" +
           joined(p.gq) + "\n";
  testutil::writeFile(dir / "pairs.tsv", tsv);
  const std::string out = testutil::shell("/usr/bin/python3 " VQ_TEST_ROOT_DIR "/algo/vcall/pairhmm_oracle.py < " +
                                          testutil::quote(dir / "pairs.tsv"));
  std::vector<double> values;
  for (const std::string& l : testutil::lines(out)) values.push_back(std::strtod(l.c_str(), nullptr));
  return values;
}

const char* const kEngineNames[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                    "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};

bool runsHere(const char* name) {
  const CpuBits bits = pairhmm::hostCpuBits();
  switch (pairhmm::engineInstructionSet(name)) {
    case 1: return pairhmm::hasSSE41(bits);
    case 2: return pairhmm::hasAVX(bits);
    default: return true;
  }
}

void loadRead(PairHMM::Engine& e, const Pair& p) {
  const int n = int(p.read.size());
  for (int i = 0; i < n; ++i)
    e.setReadPosition(n, i, uint8_t(p.bq[i]), uint8_t(p.iq[i]), uint8_t(p.dq[i]), uint8_t(p.gq[i]));
}

double computeFresh(PairHMM::Engine& e, const Pair& p, int maxRead, int maxHap) {
  e.init(maxRead, maxHap, 0);
  loadRead(e, p);
  return e.compute(int(p.read.size()), reinterpret_cast<const uint8_t*>(p.read.data()), int(p.hap.size()),
                   reinterpret_cast<const uint8_t*>(p.hap.data()), false);
}

// One read against a series of haplotypes, computed by one engine in turn
// (reusing cells between neighbours).
std::vector<double> computeSeries(PairHMM::Engine& e, const Pair& p, const std::vector<std::string>& haps) {
  int maxHap = 1;
  for (const std::string& h : haps) maxHap = std::max(maxHap, int(h.size()));
  e.init(int(p.read.size()) + 3, maxHap + 5, 0);
  loadRead(e, p);
  std::vector<double> out;
  for (const std::string& h : haps)
    out.push_back(e.compute(int(p.read.size()), reinterpret_cast<const uint8_t*>(p.read.data()), int(h.size()),
                            reinterpret_cast<const uint8_t*>(h.data()), false));
  return out;
}

TEST(PairHMMEngine, DoubleEnginesMatchTheForwardAlgorithm) {
  if (!haveNumpy()) GTEST_SKIP() << "/usr/bin/python3 without numpy (install python3-numpy)";
  const std::vector<Pair> pairs = oraclePairs();
  const std::vector<double> want = oracle(pairs);
  ASSERT_EQ(want.size(), pairs.size());
  bool sawDivergent = false;
  for (double w : want) sawDivergent |= w < -300;
  EXPECT_TRUE(sawDivergent);
  for (const char* name : kEngineNames) {
    if (name[0] != 'd') continue;
    if (!runsHere(name)) {
      std::printf("skipping %s: the processor lacks its instruction set\n", name);
      continue;
    }
    std::unique_ptr<PairHMM::Engine> e = PairHMM::Engine::create(name);
    ASSERT_TRUE(e) << name;
    for (size_t k = 0; k < pairs.size(); ++k) {
      // Sizes above the pair's own exercise the 1/maxHapLen start scale.
      const double got = computeFresh(*e, pairs[k], int(pairs[k].read.size()) + 7, int(pairs[k].hap.size()) + 13);
      EXPECT_TRUE(close(got, want[k], 1e-9)) << name << " pair " << k << " " << pairs[k].read << " / " << pairs[k].hap;
    }
  }
}

TEST(PairHMMEngine, FloatEnginesMatchAboveTheFallbackThreshold) {
  if (!haveNumpy()) GTEST_SKIP() << "/usr/bin/python3 without numpy (install python3-numpy)";
  const std::vector<Pair> pairs = oraclePairs();
  const std::vector<double> want = oracle(pairs);
  ASSERT_EQ(want.size(), pairs.size());
  for (const char* name : kEngineNames) {
    if (name[0] != 'f' || !runsHere(name)) continue;
    std::unique_ptr<PairHMM::Engine> e = PairHMM::Engine::create(name);
    for (size_t k = 0; k < pairs.size(); ++k) {
      if (want[k] < PairHMM::kFallbackThreshold) continue;  // the driver recomputes these in double
      const double got = computeFresh(*e, pairs[k], int(pairs[k].read.size()), int(pairs[k].hap.size()) + 2);
      EXPECT_TRUE(close(got, want[k], 1e-4)) << name << " pair " << k;
    }
  }
}

// Haplotypes of one read sharing prefixes and suffixes, in sorted order, as
// the driver visits them: reuse starts groups at odd columns and rows.
std::vector<std::string> sortedVariants(std::mt19937& rng, const std::string& base, int count) {
  std::vector<std::string> haps = {base};
  for (int k = 1; k < count; ++k) haps.push_back(mutate(rng, base, 1 + int(rng() % 3)));
  std::sort(haps.begin(), haps.end());
  return haps;
}

struct SeriesCase {
  Pair read;
  std::vector<std::string> haps;
};

std::vector<SeriesCase> seriesCases() {
  std::mt19937 rng(2024);
  std::vector<SeriesCase> cases;
  for (int k = 0; k < 30; ++k) {
    // Short ones run entirely below the lane count.
    const int hapLen = k < 8 ? 1 + k : 20 + int(rng() % 140);
    const std::string hap = randomBases(rng, hapLen, k % 3 == 0);
    std::string read = mutate(rng, hap.substr(rng() % hap.size()), 2);
    if (k < 8) read = read.substr(0, 1 + k % 7);
    if (read.empty()) read = "C";
    Pair p = uniform(read, hap, 30);
    for (size_t i = 0; i < read.size(); ++i)
      p.bq[i] = 10 + int(rng() % 30), p.iq[i] = 20 + int(rng() % 30), p.dq[i] = 20 + int(rng() % 30);
    cases.push_back({p, sortedVariants(rng, hap, 2 + int(rng() % 10))});
  }
  return cases;
}

TEST(PairHMMEngine, BothLayoutsGiveTheSameBits) {
  const std::pair<const char*, const char*> layouts[] = {{"drh", "dhr"}, {"frh", "fhr"}};
  for (const auto& [rh, hr] : layouts) {
    std::unique_ptr<PairHMM::Engine> a = PairHMM::Engine::create(rh), b = PairHMM::Engine::create(hr);
    for (const Pair& p : oraclePairs()) {
      const double x = computeFresh(*a, p, int(p.read.size()), int(p.hap.size()));
      const double y = computeFresh(*b, p, int(p.read.size()), int(p.hap.size()));
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << rh << " " << x << " " << hr << " " << y;
    }
    for (const SeriesCase& c : seriesCases()) {
      const std::vector<double> x = computeSeries(*a, c.read, c.haps), y = computeSeries(*b, c.read, c.haps);
      EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(double)), 0) << rh << " vs " << hr;
    }
  }
}

// A vector engine (named `name`, or built another way) against the plain
// engine of its element type and layout, fresh and under reuse.
void expectAgreesWithPlainEngine(PairHMM::Engine& v, const char* name) {
  const std::string plainName = std::string(name).substr(0, 3);
  const double tolerance = name[0] == 'd' ? 1e-12 : 1e-5;
  std::unique_ptr<PairHMM::Engine> plain = PairHMM::Engine::create(plainName.c_str());
  for (const SeriesCase& c : seriesCases()) {
    const std::vector<double> got = computeSeries(v, c.read, c.haps), want = computeSeries(*plain, c.read, c.haps);
    for (size_t h = 0; h < got.size(); ++h)
      EXPECT_TRUE(close(got[h], want[h], tolerance)) << name << " read " << c.read.read << " hap " << c.haps[h];
  }
  // The same series with the gap qualities equal at every position, which
  // the vector kernels run with one set of transition terms for all rows.
  for (SeriesCase c : seriesCases()) {
    std::fill(c.read.iq.begin(), c.read.iq.end(), 40);
    std::fill(c.read.dq.begin(), c.read.dq.end(), 35);
    std::fill(c.read.gq.begin(), c.read.gq.end(), 10);
    const std::vector<double> got = computeSeries(v, c.read, c.haps), want = computeSeries(*plain, c.read, c.haps);
    for (size_t h = 0; h < got.size(); ++h)
      EXPECT_TRUE(close(got[h], want[h], tolerance))
          << name << " read " << c.read.read << " hap " << c.haps[h] << ", uniform gaps";
  }
  for (const Pair& p : oraclePairs()) {
    const double got = computeFresh(v, p, int(p.read.size()), int(p.hap.size()));
    const double want = computeFresh(*plain, p, int(p.read.size()), int(p.hap.size()));
    if (want < PairHMM::kFallbackThreshold && name[0] == 'f') continue;
    EXPECT_TRUE(close(got, want, tolerance)) << name << " " << p.read << " / " << p.hap;
  }
}

TEST(PairHMMEngine, VectorEnginesAgreeWithTheirPlainEngine) {
  const char* const vectors[] = {"drhsse", "frhsse", "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};
  for (const char* name : vectors) {
    if (!runsHere(name)) {
      std::printf("skipping %s: the processor lacks its instruction set\n", name);
      continue;
    }
    std::unique_ptr<PairHMM::Engine> v = PairHMM::Engine::create(name);
    expectAgreesWithPlainEngine(*v, name);
  }
}

// The AVX engines pick AVX-512VL or AVX2/FMA kernels where they can; the
// narrower kernels they fall back on must agree too.
TEST(PairHMMEngine, NarrowerAVXKernelsAgreeWithTheirPlainEngine) {
  if (!runsHere("fhravx")) GTEST_SKIP() << "the processor lacks AVX";
  using pairhmm::AvxKernels;
  const bool avx2 = pairhmm::hasAVX2FMA(pairhmm::hostCpuBits());
  for (const AvxKernels widest : {AvxKernels::kAVX, AvxKernels::kAVX2}) {
    if (widest == AvxKernels::kAVX2 && !avx2) {
      std::printf("skipping the AVX2 kernels: the processor lacks AVX2 or FMA\n");
      continue;
    }
    std::unique_ptr<PairHMM::Engine> f = pairhmm::makeAVXEngine<float>(pairhmm::Layout::kHapMajor, widest);
    expectAgreesWithPlainEngine(*f, "fhravx");
    std::unique_ptr<PairHMM::Engine> d = pairhmm::makeAVXEngine<double>(pairhmm::Layout::kHapMajor, widest);
    expectAgreesWithPlainEngine(*d, "dhravx");
  }
}

TEST(PairHMMEngine, ReuseGivesAFreshReadsValues) {
  for (const char* name : kEngineNames) {
    if (name[0] != 'd' || !runsHere(name)) continue;
    std::unique_ptr<PairHMM::Engine> series = PairHMM::Engine::create(name), fresh = PairHMM::Engine::create(name);
    for (const SeriesCase& c : seriesCases()) {
      const std::vector<double> got = computeSeries(*series, c.read, c.haps);
      for (size_t h = 0; h < c.haps.size(); ++h) {
        Pair p = c.read;
        p.hap = c.haps[h];
        EXPECT_TRUE(close(got[h], computeFresh(*fresh, p, int(p.read.size()), int(p.hap.size())), 1e-12))
            << name << " " << p.read << " / " << p.hap;
      }
    }
  }
}

// Setting an engine up again with the bounds it has (the next chunk of a
// caller's reads) may keep its boundary cells; every series then equals a
// fresh engine's bit for bit, whether the bounds changed since the last
// set-up (from the case before) or not (the same case again).
TEST(PairHMMEngine, SettingUpAgainGivesAFreshEnginesValues) {
  for (const char* name : kEngineNames) {
    if (!runsHere(name)) continue;
    std::unique_ptr<PairHMM::Engine> kept = PairHMM::Engine::create(name);
    for (const SeriesCase& c : seriesCases()) {
      std::unique_ptr<PairHMM::Engine> fresh = PairHMM::Engine::create(name);
      const std::vector<double> want = computeSeries(*fresh, c.read, c.haps);
      for (int again = 0; again < 2; ++again) {
        const std::vector<double> got = computeSeries(*kept, c.read, c.haps);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0)
            << name << " read " << c.read.read << (again ? ", same bounds again" : "");
      }
    }
  }
}

TEST(PairHMMEngine, SameHaplotypeTwiceAndNewReadOnTheSameBytes) {
  std::unique_ptr<PairHMM::Engine> e = PairHMM::Engine::create("drh");
  const Pair a = uniform("ACGTTGCA", "TTACGTAGCATT", 30), b = uniform("GGGGCCCC", "TTACGTAGCATT", 20);
  e->init(10, 20, 0);
  loadRead(*e, a);
  const auto* hap = reinterpret_cast<const uint8_t*>(a.hap.data());
  const double first = e->compute(8, reinterpret_cast<const uint8_t*>(a.read.data()), 12, hap, false);
  const double again = e->compute(8, reinterpret_cast<const uint8_t*>(a.read.data()), 12, hap, false);
  EXPECT_EQ(first, again);
  // A new read on the same haplotype pointer must not see the old cells.
  loadRead(*e, b);
  const double other = e->compute(8, reinterpret_cast<const uint8_t*>(b.read.data()), 12, hap, false);
  std::unique_ptr<PairHMM::Engine> f = PairHMM::Engine::create("drh");
  EXPECT_EQ(other, computeFresh(*f, b, 10, 20));
}

TEST(PairHMMEngine, EnginesRestoreTheFloatingPointMode) {
  for (const char* name : kEngineNames) {
    if (!runsHere(name)) continue;
    const unsigned before = _mm_getcsr();
    std::unique_ptr<PairHMM::Engine> e = PairHMM::Engine::create(name);
    EXPECT_EQ(_mm_getcsr(), before) << name << " construction";
    computeFresh(*e, uniform("ACGTACGTACGT", "ACGTACCTACGTAA", 30), 12, 14);
    EXPECT_EQ(_mm_getcsr(), before) << name;
    // Subnormal results of the thread's own arithmetic survive.
    volatile float tiny = 1e-30f;
    volatile float product = tiny * 1e-10f;
    EXPECT_GT(product, 0.0f) << name;
  }
}

TEST(PairHMMEngine, NamesCreateTheirEngines) {
  for (const char* name : kEngineNames) {
    if (!runsHere(name)) continue;
    EXPECT_TRUE(PairHMM::Engine::create(name)) << name;
  }
  for (const char* bad : {"", "DRH", "drh ", "avx", "fhravx2", "dhrsse4"}) {
    EXPECT_FALSE(PairHMM::Engine::create(bad)) << bad;
    EXPECT_EQ(pairhmm::engineInstructionSet(bad), -1) << bad;
  }
}

constexpr uint32_t kSSE41 = 1u << 19, kOSXSave = 1u << 27, kAVX = 1u << 28;

TEST(PairHMMEngine, DefaultEngineFollowsTheProcessorBits) {
  struct Case {
    CpuBits bits;
    const char* name;
  };
  const Case cases[] = {
      {{0, kSSE41 | kOSXSave | kAVX, 6}, "frh"},    // highest leaf 0: leaf 1 is not there
      {{1, 0, 0}, "frh"},
      {{1, kSSE41, 0}, "frhsse"},
      {{13, kSSE41 | kAVX, 6}, "frhsse"},           // AVX without OSXSAVE
      {{13, kSSE41 | kOSXSave | kAVX, 2}, "frhsse"},  // system does not save YMM
      {{13, kSSE41 | kOSXSave | kAVX, 4}, "frhsse"},  // nor XMM
      {{13, kSSE41 | kOSXSave, 7}, "frhsse"},       // no AVX
      {{13, kSSE41 | kOSXSave | kAVX, 6}, "fhravx"},
      {{13, kOSXSave | kAVX, 0xe7}, "fhravx"},      // AVX alone decides, other XCR0 bits do not matter
      {{13, kOSXSave | kAVX, 3}, "frh"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(pairhmm::defaultEngineName(c.bits), c.name)
        << std::hex << c.bits.maxLeaf << " " << c.bits.leaf1Ecx << " " << c.bits.xcr0;
}

TEST(PairHMMEngine, AVX2KernelsFollowTheProcessorBits) {
  constexpr uint32_t kFMA = 1u << 12, kAVX2 = 1u << 5;
  struct Case {
    CpuBits bits;
    bool avx2;
  };
  const Case cases[] = {
      {{13, kOSXSave | kAVX | kFMA, 6, kAVX2}, true},
      {{7, kOSXSave | kAVX | kFMA, 6, kAVX2}, true},
      {{6, kOSXSave | kAVX | kFMA, 6, kAVX2}, false},  // leaf 7 is not there
      {{13, kOSXSave | kAVX, 6, kAVX2}, false},        // no FMA
      {{13, kOSXSave | kAVX | kFMA, 6, 0}, false},     // no AVX2
      {{13, kOSXSave | kAVX | kFMA, 2, kAVX2}, false}, // system does not save YMM
      {{13, kAVX | kFMA, 6, kAVX2}, false},            // nor says it would
  };
  for (const Case& c : cases)
    EXPECT_EQ(pairhmm::hasAVX2FMA(c.bits), c.avx2)
        << std::hex << c.bits.maxLeaf << " " << c.bits.leaf1Ecx << " " << c.bits.xcr0 << " " << c.bits.leaf7Ebx;
  // The default engine does not depend on them.
  EXPECT_STREQ(pairhmm::defaultEngineName(cases[0].bits), "fhravx");
  EXPECT_STREQ(pairhmm::defaultEngineName(cases[3].bits), "fhravx");
}

TEST(PairHMMEngine, AVX512KernelsFollowTheProcessorBits) {
  constexpr uint32_t kFMA = 1u << 12, kAVX2 = 1u << 5, kF = 1u << 16, kVL = 1u << 31;
  constexpr uint32_t kAvx2Ecx = kOSXSave | kAVX | kFMA;
  struct Case {
    CpuBits bits;
    bool avx512;
  };
  const Case cases[] = {
      {{13, kAvx2Ecx, 0xe6, kAVX2 | kF | kVL}, true},
      {{7, kAvx2Ecx, 0xff, kAVX2 | kF | kVL}, true},
      {{13, kAvx2Ecx, 0xe6, kF | kVL}, false},          // no AVX2
      {{13, kOSXSave | kAVX, 0xe6, kAVX2 | kF | kVL}, false},  // no FMA
      {{13, kAvx2Ecx, 0xe6, kAVX2 | kVL}, false},       // no AVX-512F
      {{13, kAvx2Ecx, 0xe6, kAVX2 | kF}, false},        // no VL
      {{13, kAvx2Ecx, 0x66, kAVX2 | kF | kVL}, false},  // opmask state not saved
      {{13, kAvx2Ecx, 0xa6, kAVX2 | kF | kVL}, false},  // upper halves of ZMM0-15 not saved
      {{13, kAvx2Ecx, 0xc6, kAVX2 | kF | kVL}, false},  // ZMM16-31 not saved
      {{13, kAvx2Ecx, 0xe2, kAVX2 | kF | kVL}, false},  // nor YMM
      {{6, kAvx2Ecx, 0xe6, kAVX2 | kF | kVL}, false},   // leaf 7 is not there
  };
  for (const Case& c : cases)
    EXPECT_EQ(pairhmm::hasAVX512VL(c.bits), c.avx512)
        << std::hex << c.bits.maxLeaf << " " << c.bits.leaf1Ecx << " " << c.bits.xcr0 << " " << c.bits.leaf7Ebx;
  EXPECT_STREQ(pairhmm::defaultEngineName(cases[0].bits), "fhravx");
}

TEST(PairHMMEngine, SetUpRefusesUnknownOrUnrunnableNames) {
  const CpuBits none{1, 0, 0}, sse{1, kSSE41, 0}, avx{13, kSSE41 | kOSXSave | kAVX, 6};
  struct Case {
    const char* name;
    CpuBits bits;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"drh", none, nullptr},
      {"fhr", none, nullptr},
      {"frhsse", sse, nullptr},
      {"fhravx", avx, nullptr},
      {"frhsse", none, "Caller: phmm=frhsse needs SSE4.1 instructions, which this processor lacks"},
      {"dhravx", sse, "Caller: phmm=dhravx needs AVX instructions, which this processor lacks"},
      {"avx", avx, "Caller: phmm=avx names no pair-HMM engine"},
      {"", avx, "Caller: phmm= names no pair-HMM engine"},
  };
  for (const Case& c : cases) {
    try {
      pairhmm::checkEngineName("Caller", c.name, c.bits);
      EXPECT_EQ(c.error, nullptr) << c.name;
    } catch (const InvalidArgument& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The check reads the environment variable.
  setenv("phmm", "fastest", 1);
  EXPECT_THROW(PairHMM::checkEngineChoice("Caller"), InvalidArgument);
  setenv("phmm", "drh", 1);
  EXPECT_NO_THROW(PairHMM::checkEngineChoice("Caller"));
  unsetenv("phmm");
  EXPECT_NO_THROW(PairHMM::checkEngineChoice("Caller"));
}

}  // namespace

// The likelihood driver: sorted visiting with values in their own columns,
// rows marked NaN left alone, the double-precision fallback only below its
// threshold, float engines with fallback against the numpy forward
// algorithm, chunks on pool threads equal to one call bit for bit, the
// engine each "phmm" name picks, and the parameter readers' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"
#include "base/coop.h"
#include "base/error.h"
#include "testutil.h"

namespace {

// A read with per-base gap qualities beside its base qualities.
struct TestRead {
  // Each of the four quality vectors holds one value per base, indexed like bases.
  std::string bases;
  std::vector<uint8_t> bq, iq, dq, gq;
};

// Loads each read's own qualities; records which reads it saw.
class DirectModel : public PairHMM::Model {
 public:
  // Keeps only a pointer to the reads, so the vector must outlive the model and must not be
  // reallocated while the model is in use.
  explicit DirectModel(const std::vector<TestRead>* reads) : reads_(reads) {}
  bool setParams(const PairHMM::ParamMap&) override { return true; }
  int engineBufferSize(int readLen) const override { return readLen; }
  // Looks up the read by inputIndex, so reads need their position set there, as Batch::finish
  // does. Read position p takes its qualities from base soff + p. For example, a clip with soff 2
  // and eoff 5 loads bases 2 to 4 as positions 0 to 2.
  void setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool) const override {
    const TestRead& r = (*reads_)[size_t(clip.read->inputIndex)];
    const int n = clip.eoff - clip.soff;
    for (int p = 0; p < n; ++p) {
      const int q = clip.soff + p;
      engine->setReadPosition(n, p, r.bq[q], r.iq[q], r.dq[q], r.gq[q]);
    }
  }
  // Capping does nothing, so the values written are the engines' raw output.
  void capLikelihoods(const ReadClip&, double*, int, int) const override {}

 private:
  const std::vector<TestRead>* reads_;
};

// Reads, clips and haplotypes of one call, kept together so that every
// pointer stays valid.
struct Batch {
  // The chain of pointers runs from clips into readObjects and from readObjects into reads'
  // buffers. Resizing reads after finish would leave clips pointing at stale data, so finish must
  // follow the last change.
  std::vector<TestRead> reads;
  std::vector<Read> readObjects;
  std::vector<ReadClip> clips;
  std::vector<std::string> hapText;
  std::vector<Allele> haps;

  void finish() {
    readObjects.resize(reads.size());
    clips.resize(reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
      Read& r = readObjects[i];
      r.inputIndex = int32_t(i);
      r.bases = reads[i].bases.data();
      r.quals = reads[i].bq.data();
      r.len = int32_t(reads[i].bases.size());
      clips[i].read = &r;
      clips[i].soff = 0;
      clips[i].eoff = r.len;
    }
    // Rebuilds haps from hapText on each call, so calling finish again does not append duplicates.
    haps.clear();
    for (const std::string& h : hapText) haps.emplace_back(h.c_str(), int32_t(h.size()));
  }
};

// Gives every base the same quality. The defaults are 45 for insertions and deletions and 10 for
// the last value.
TestRead makeRead(const std::string& bases, uint8_t bq, uint8_t iq = 45, uint8_t dq = 45, uint8_t gq = 10) {
  const size_t n = bases.size();
  return {bases, std::vector<uint8_t>(n, bq), std::vector<uint8_t>(n, iq), std::vector<uint8_t>(n, dq),
          std::vector<uint8_t>(n, gq)};
}

// With a seeded generator, the same bases come out on every run.
std::string randomBases(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

// Runs fn on a new thread (which builds its engines from "phmm" as it is now).
template <class Fn>
void onFreshThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

// The value a named engine gives for one read against a series of haplotypes
// in the given order (as the driver visits them).
std::vector<double> engineSeries(const char* name, const TestRead& r, const std::vector<std::string>& haps,
                                 int maxHapLen) {
  // A single engine scores every haplotype in the given order, with the read loaded once. This
  // matches the driver's visiting order, so its values can be compared bit for bit.
  std::unique_ptr<PairHMM::Engine> e = PairHMM::Engine::create(name);
  const int n = int(r.bases.size());
  e->init(n, maxHapLen, 0);
  for (int p = 0; p < n; ++p) e->setReadPosition(n, p, r.bq[p], r.iq[p], r.dq[p], r.gq[p]);
  std::vector<double> out;
  for (const std::string& h : haps)
    out.push_back(e->compute(n, reinterpret_cast<const uint8_t*>(r.bases.data()), int(h.size()),
                             reinterpret_cast<const uint8_t*>(h.data()), false));
  return out;
}

// Compares bit patterns, so -0.0 differs from 0.0 and identical NaNs count as equal, unlike ==.
bool bitsEqual(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class PairHMMDriver : public ::testing::Test {
 protected:
  // Clears the engine choice so that the next test starts from the default engine.
  void TearDown() override { unsetenv("phmm"); }
};

TEST_F(PairHMMDriver, VisitsSortedAndStoresEachValueInItsOwnColumn) {
  Batch b;
  b.reads = {makeRead("ACGTAC", 30), makeRead("CGTTT", 25)};
  b.hapText = {"ACGT", "AC", "ACG"};
  b.finish();
  PairHMM hmm(std::make_unique<DirectModel>(&b.reads));
  setenv("phmm", "drh", 1);
  std::vector<double> out(6, 0.0);
  std::string dump;
  onFreshThread([&] {
    ::testing::internal::CaptureStderr();
    // The "drh" engine writes a "HAP\t<haplotype>" line to stderr for each haplotype it visits.
    // That dump is the visiting order checked below.
    PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, out.data(), 0, 2, -1);
    dump = ::testing::internal::GetCapturedStderr();
  });
  std::vector<std::string> visited;
  for (const std::string& l : testutil::lines(dump))
    if (l.rfind("HAP\t", 0) == 0) visited.push_back(l.substr(4));
  // The haplotypes are given as ACGT, AC, ACG and visited in sorted order once per read.
  EXPECT_EQ(visited, (std::vector<std::string>{"AC", "ACG", "ACGT", "AC", "ACG", "ACGT"}));
  for (size_t r = 0; r < 2; ++r) {
    const std::vector<double> sorted = engineSeries("drh", b.reads[r], {"AC", "ACG", "ACGT"}, 4);
    // Output is read-major with haplotypes in input order, so column 0 (ACGT) holds the third
    // value in sorted order.
    EXPECT_TRUE(bitsEqual(out[r * 3 + 0], sorted[2])) << r;
    EXPECT_TRUE(bitsEqual(out[r * 3 + 1], sorted[0])) << r;
    EXPECT_TRUE(bitsEqual(out[r * 3 + 2], sorted[1])) << r;
  }
}

TEST_F(PairHMMDriver, RowsMarkedNaNAreLeftAlone) {
  Batch b;
  b.reads = {makeRead("ACGTAC", 30), makeRead("CGTTT", 25), makeRead("GGATC", 20)};
  b.hapText = {"ACGTACGG", "TTCGTTTA"};
  b.finish();
  PairHMM hmm(std::make_unique<DirectModel>(&b.reads));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With 3 reads and 2 haplotypes, entries 2 and 3 form row 1. Its NaN in column 0 leaves the
  // whole row alone, so 123.5 in column 1 also survives.
  std::vector<double> out = {0, 0, nan, 123.5, 0, 0};
  PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, out.data(), 0, 3, 0);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], 123.5);
  for (int k : {0, 1, 4, 5}) EXPECT_LT(out[k], 0.0) << k;
  // Rows outside the range are not touched either; an empty range writes nothing.
  std::vector<double> untouched = {7, 7, 7, 7, 7, 7};
  // The range [1, 2) covers only row 1, entries 2 and 3. Rows 0 and 2 keep their 7s.
  PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, untouched.data(), 1, 2, 0);
  EXPECT_EQ(untouched[0], 7);
  EXPECT_EQ(untouched[4], 7);
  PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, untouched.data(), 2, 2, 0);
  EXPECT_EQ(untouched[4], 7);
}

TEST_F(PairHMMDriver, FallsBackToDoubleOnlyBelowTheThreshold) {
  // One read against a close haplotype (about -1), one scoring between the
  // threshold and -60, and a divergent one (far below -64.12); a second,
  // unrelated read, longer than every haplotype, falls back on all three
  // after the first read's fallback, and each of its values is still that
  // of a fresh engine.
  std::mt19937 rng(5);
  const std::string read = randomBases(rng, 60);
  Batch b;
  b.reads = {makeRead(read, 35, 45, 45, 30), makeRead(randomBases(rng, 100), 40, 40, 40, 10)};
  std::string near = read, mid = read;
  // near differs from the read at position 30 only.
  near[30] = near[30] == 'A' ? 'C' : 'A';
  // mid changes every fifth base, 12 substitutions in all.
  for (int k = 0; k < 60; k += 5) mid[k] = mid[k] == 'G' ? 'T' : 'G';
  // The TT and GG flanks give each related haplotype room around the 60-base read. The third
  // haplotype is 64 T's.
  b.hapText = {"TT" + near + "GG", "TT" + mid + "GG", std::string(64, 'T')};
  b.finish();
  PairHMM hmm(std::make_unique<DirectModel>(&b.reads));
  for (const char* name : {"frh", "fhr", "frhsse", "fhravx"}) {
    const int set = pairhmm::engineInstructionSet(name);
    const pairhmm::CpuBits bits = pairhmm::hostCpuBits();
    // Skips engines that the host cannot run: instruction set 1 needs SSE4.1 and set 2 needs AVX.
    if ((set == 1 && !pairhmm::hasSSE41(bits)) || (set == 2 && !pairhmm::hasAVX(bits))) continue;
    setenv("phmm", name, 1);
    std::vector<double> out(6, 0.0);
    onFreshThread([&] { PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, out.data(), 0, 2, 0); });
    // Sorted visiting order of the three haplotypes.
    std::vector<size_t> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return b.hapText[x] < b.hapText[y]; });
    std::vector<std::string> sorted;
    for (size_t h : order) sorted.push_back(b.hapText[h]);
    // Names the double engine of the same kind by changing the first letter, for example "frhsse"
    // to "drhsse".
    std::string doubleName = name;
    doubleName[0] = 'd';
    int fallbacks = 0;
    for (size_t r = 0; r < 2; ++r) {
      const std::vector<double> single = engineSeries(name, b.reads[r], sorted, 64);
      for (size_t k = 0; k < 3; ++k) {
        const size_t h = order[k];
        const double value = out[r * 3 + h];
        // At or above the threshold the float result stands unchanged. Below it, the value must
        // equal that of a fresh double engine scoring this haplotype alone.
        if (single[k] >= PairHMM::kFallbackThreshold) {
          EXPECT_TRUE(bitsEqual(value, single[k])) << name << " read " << r << " hap " << h << " " << value;
        } else {
          ++fallbacks;
          const double fresh = engineSeries(doubleName.c_str(), b.reads[r], {b.hapText[h]}, 64)[0];
          EXPECT_TRUE(bitsEqual(value, fresh)) << name << " read " << r << " hap " << h << " " << value << " " << fresh;
        }
      }
    }
    // The four fallbacks are read 0 against the run of T's and read 1 against all three
    // haplotypes.
    EXPECT_EQ(fallbacks, 4) << name;
    // out[0] to out[2] are read 0 against near, mid and the T run, in input order.
    EXPECT_GT(out[0], -8.0);
    EXPECT_LT(out[1], -20.0);
    EXPECT_GT(out[1], PairHMM::kFallbackThreshold);
    EXPECT_LT(out[2], -100.0);
  }
}

bool haveNumpy() { return testutil::shell("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1 && echo ok") == "ok\n"; }

TEST_F(PairHMMDriver, DefaultEnginesWithFallbackMatchTheForwardAlgorithm) {
  if (!haveNumpy()) GTEST_SKIP() << "/usr/bin/python3 without numpy (install python3-numpy)";
  std::mt19937 rng(99);
  Batch b;
  const std::string hap = randomBases(rng, 120);
  b.hapText = {hap, hap.substr(0, 60) + "T" + hap.substr(61), randomBases(rng, 90), hap.substr(10, 70)};
  for (int k = 0; k < 12; ++k) {
    // Every fourth read is random, 80 bases long. The others are substrings of hap starting at
    // offset 0 to 39 and 30 to 79 bases long.
    std::string bases = k % 4 == 3 ? randomBases(rng, 80) : hap.substr(rng() % 40, 30 + rng() % 50);
    TestRead r = makeRead(bases, 30);
    for (size_t i = 0; i < bases.size(); ++i)
      r.bq[i] = uint8_t(5 + rng() % 40), r.iq[i] = uint8_t(20 + rng() % 40), r.dq[i] = uint8_t(20 + rng() % 40);
    b.reads.push_back(r);
  }
  b.finish();
  PairHMM hmm(std::make_unique<DirectModel>(&b.reads));
  std::vector<double> out(b.reads.size() * b.haps.size(), 0.0);
  onFreshThread([&] { PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, out.data(), 0, unsigned(b.reads.size()), 0); });

  testutil::TempDir dir;
  std::string tsv;
  // Writes each quality vector as comma-separated decimal numbers for the oracle script.
  auto list = [](const std::vector<uint8_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(v[i]);
    }
    return s;
  };
  // Writes one line per read and haplotype in read-major order, matching out's index of read times
  // haplotype count plus haplotype.
  for (const TestRead& r : b.reads)
    for (const std::string& h : b.hapText)
      tsv += r.bases + "\t" + h + "\t" + list(r.bq) + "\t" + list(r.iq) + "\t" + list(r.dq) + "\t" + list(r.gq) + "\n";
  testutil::writeFile(dir / "pairs.tsv", tsv);
  const std::vector<std::string> want = testutil::lines(testutil::shell(
      "/usr/bin/python3 " VQ_TEST_ROOT_DIR "/algo/vcall/pairhmm_oracle.py < " + testutil::quote(dir / "pairs.tsv")));
  ASSERT_EQ(want.size(), out.size());
  bool sawFallback = false;
  for (size_t k = 0; k < out.size(); ++k) {
    const double w = std::strtod(want[k].c_str(), nullptr);
    sawFallback |= w < PairHMM::kFallbackThreshold;
    // The tolerance is absolute, 1e-4 in log10 units, for every pair.
    EXPECT_NEAR(out[k], w, 1e-4) << "read " << k / b.haps.size() << " hap " << k % b.haps.size();
  }
  // At least one pair must score below the threshold, so the fallback path is exercised against
  // the oracle.
  EXPECT_TRUE(sawFallback);
}

TEST_F(PairHMMDriver, ChunksOnEightPoolThreadsEqualOneCall) {
  std::mt19937 rng(8);
  Batch b;
  const std::string ref = randomBases(rng, 400);
  // Each haplotype is a prefix of ref, 300 to 399 bases long, with h % 4 random substitutions
  // between positions 150 and 249. A substitution may repeat the reference base.
  for (int h = 0; h < 16; ++h) {
    std::string hap = ref.substr(0, 300 + rng() % 100);
    for (int e = 0; e < h % 4; ++e) hap[150 + rng() % 100] = "ACGT"[rng() % 4];
    b.hapText.push_back(hap);
  }
  for (int k = 0; k < 160; ++k) {
    // Reads are 150 bases long, and every tenth is random. Each read has one base set to N.
    std::string bases = k % 10 == 9 ? randomBases(rng, 150) : ref.substr(rng() % 250, 150);
    bases[rng() % 150] = 'N';
    TestRead r = makeRead(bases, uint8_t(10 + rng() % 30));
    b.reads.push_back(r);
  }
  b.finish();
  PairHMM hmm(std::make_unique<DirectModel>(&b.reads));
  const size_t cells = b.reads.size() * b.haps.size();
  std::vector<double> whole(cells, 0.0);
  // Entry 80 is row 5, column 0. The NaN makes both runs skip read 5.
  whole[5 * 16] = std::numeric_limits<double>::quiet_NaN();
  onFreshThread([&] {
    PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, whole.data(), 0, unsigned(b.reads.size()), 0);
  });

  // Chunks of 7 reads, and one of 100 reads followed by single reads: the
  // calls that finish first take reads of the others still running.
  for (const unsigned first : {7u, 100u}) {
    SCOPED_TRACE(first);
    std::vector<double> chunked(cells, 0.0);
    chunked[5 * 16] = std::numeric_limits<double>::quiet_NaN();
    thread_coop pool;
    std::vector<std::future<void>> futures;
    // With first = 7 the 160 reads form 22 chunks of 7 and one of 6. With first = 100 they form
    // [0, 100) followed by 60 single-read calls.
    for (unsigned begin = 0; begin < b.reads.size();) {
      const unsigned size = first == 7 || begin == 0 ? first : 1;
      const unsigned end = std::min<unsigned>(begin + size, unsigned(b.reads.size()));
      futures.push_back(pool.submit(
          [&, begin, end] { PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, chunked.data(), begin, end, 0); }));
      begin = end;
    }
    for (int t = 0; t < 8; ++t) pool.spawn([](int32_t) {});
    pool.join();
    // The futures are read only after join. get rethrows any exception that a chunk raised.
    for (auto& f : futures) f.get();
    // Compares every byte, including the skipped NaN row.
    EXPECT_EQ(std::memcmp(whole.data(), chunked.data(), cells * sizeof(double)), 0);
  }
}

TEST_F(PairHMMDriver, EachNamePicksItsEngine) {
  Batch b;
  std::mt19937 rng(3);
  const std::string hap = randomBases(rng, 40);
  // The read is hap[5..24]. The second haplotype differs from hap at position 20, inside the read.
  b.reads = {makeRead(hap.substr(5, 20), 30)};
  b.hapText = {hap, hap.substr(0, 20) + "A" + hap.substr(21)};
  b.finish();
  PairHMM hmm(std::make_unique<DirectModel>(&b.reads));
  std::vector<std::string> sorted = b.hapText;
  std::sort(sorted.begin(), sorted.end());
  const pairhmm::CpuBits bits = pairhmm::hostCpuBits();
  for (const char* name : {"drh", "frh", "dhr", "fhr", "drhsse", "frhsse", "dhrsse", "fhrsse", "drhavx", "frhavx",
                           "dhravx", "fhravx"}) {
    const int set = pairhmm::engineInstructionSet(name);
    if ((set == 1 && !pairhmm::hasSSE41(bits)) || (set == 2 && !pairhmm::hasAVX(bits))) continue;
    setenv("phmm", name, 1);
    std::string used;
    std::vector<double> out(2, 0.0);
    onFreshThread([&] {
      PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, out.data(), 0, 1, 0);
      // Asked on the same thread that computed, so it names the engine that thread built.
      used = PairHMM::threadEngineName();
    });
    EXPECT_EQ(used, name);
    const std::vector<double> want = engineSeries(name, b.reads[0], sorted, 40);
    for (size_t h = 0; h < 2; ++h) {
      const size_t k = size_t(std::find(sorted.begin(), sorted.end(), b.hapText[h]) - sorted.begin());
      EXPECT_TRUE(bitsEqual(out[h], want[k])) << name;
    }
  }
  unsetenv("phmm");
  std::string used;
  onFreshThread([&] {
    std::vector<double> out(2, 0.0);
    PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, out.data(), 0, 1, 0);
    used = PairHMM::threadEngineName();
  });
  // With "phmm" unset, the thread uses the default engine for the host CPU.
  EXPECT_EQ(used, pairhmm::defaultEngineName(bits));
  // A name the set-up check would refuse still fails in order on a thread.
  setenv("phmm", "bogus", 1);
  onFreshThread([&] {
    std::vector<double> out(2, 0.0);
    // The throw is caught inside the thread. An exception escaping a std::thread function would
    // terminate the program.
    EXPECT_THROW(PairHMM::computeLikelihoods(&hmm, b.clips, b.haps, out.data(), 0, 1, 0), RuntimeError);
  });
}

TEST(PairHMMParams, ReadersRefuseWhatTheyCannotConvert) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  enum Reader { kInt, kDouble, kFlag };
  enum Outcome { kValue, kDomain, kRange };
  struct Case {
    Reader reader;
    double value;
    Outcome outcome;
    double result;       // for kValue
    const char* message;  // for refusals
  };
  // intParam accepts whole numbers from 0 to 255, and 29.9999999999 counts as 30 while 3.5 is
  // refused. flagParam accepts the 32-bit signed range, so -2^31 passes and 2^31 is refused.
  // doubleParam refuses only infinities. NaN is a domain error for every reader.
  const Case cases[] = {
      {kInt, 30, kValue, 30, nullptr},
      {kInt, 29.9999999999, kValue, 30, nullptr},
      {kInt, 255, kValue, 255, nullptr},
      {kInt, 3.5, kDomain, 0, "PairHMM param k value 3.500000 is not an integer"},
      {kInt, 256, kRange, 0, "PairHMM param k value 256.000000 is out of range"},
      {kInt, -1, kRange, 0, "PairHMM param k value -1.000000 is out of range"},
      {kInt, nan, kDomain, 0, "PairHMM param k value nan is not a number"},
      {kInt, inf, kRange, 0, "PairHMM param k value inf is out of range"},
      {kFlag, -2147483648.0, kValue, -2147483648.0, nullptr},
      {kFlag, 2147483648.0, kRange, 0, "value 2147483648.000000 is out of range"},
      {kFlag, nan, kDomain, 0, "PairHMM param k value nan is not a number"},
      {kDouble, -4.5, kValue, -4.5, nullptr},
      {kDouble, inf, kRange, 0, "PairHMM param k value inf is out of range"},
      {kDouble, -inf, kRange, 0, "PairHMM param k value -inf is out of range"},
      {kDouble, nan, kDomain, 0, "PairHMM param k value nan is not a number"},
  };
  for (const Case& c : cases) {
    const PairHMM::ParamMap params = {{"k", c.value}};
    auto read = [&]() -> double {
      switch (c.reader) {
        case kInt: return PairHMM::Model::intParam(params, "k", 7);
        case kFlag: return PairHMM::Model::flagParam(params, "k", 7);
        default: return PairHMM::Model::doubleParam(params, "k", 7);
      }
    };
    // A refusal of the wrong kind fails the outcome check. An exception of any other type escapes
    // and fails the test. The message is checked only as a substring.
    try {
      const double got = read();
      EXPECT_EQ(c.outcome, kValue) << c.value;
      EXPECT_EQ(got, c.result) << c.value;
    } catch (const std::domain_error& e) {
      EXPECT_EQ(c.outcome, kDomain) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.outcome, kRange) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // An absent key keeps the current value.
  EXPECT_EQ(PairHMM::Model::intParam({}, "k", 9), 9);
  EXPECT_EQ(PairHMM::Model::doubleParam({}, "k", -2.5), -2.5);
  EXPECT_EQ(PairHMM::Model::flagParam({}, "k", -3), -3);
}

TEST(PairHMMParams, PcrIndelModelIndexOutsideZeroToThreeIsRefused) {
  for (int index : {0, 1, 2, 3}) EXPECT_NO_THROW(PairHMM::requirePcrIndelModel(index));
  // Each refused index must throw InvalidArgument whose message names it. ADD_FAILURE marks an
  // index that was accepted.
  for (int index : {-1, 4, 45}) {
    try {
      PairHMM::requirePcrIndelModel(index);
      ADD_FAILURE() << index;
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find("PCR indel model index " + std::to_string(index)), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace

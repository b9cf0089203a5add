// The read-threading assembler over small hand-made regions: planted events
// come back exactly, the k-mer size retries, the 30-base bound, given
// alleles, and unusable input ending as a status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/HCLocalAssembler.h"

namespace {

// A fixed pseudo-random window without repeats of 10 bases.
std::string randomBases(size_t n, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "ACGT"[(x >> 16) & 3];
  }
  return s;
}

// A region's inputs kept alive for the assembly.
struct Region {
  std::string refBases;
  Haplotype ref;
  std::deque<std::string> texts;
  std::vector<int8_t> quals;
  AssemblySequences seqs;
  std::deque<Haplotype> alleles;

  explicit Region(std::string bases, int32_t minStretch = 10) : refBases(std::move(bases)) {
    ref.bases = refBases.data();
    ref.len = refBases.size();
    ref.loc = {1000, 1000 + static_cast<int32_t>(refBases.size()), "chr1"};
    ref.isRef = true;
    seqs.minStretchLength = minStretch;
    seqs.minBaseQual = 10;
    seqs.add("ref", "XXX_UNNAMED_XXX", ref.bases, 0, static_cast<int32_t>(ref.len), 1, true);
  }
  void addAllele(const std::string& bases) {
    const std::string& b = texts.emplace_back(bases);
    seqs.add("activeAllele", "XXX_UNNAMED_XXX", b.data(), 0, static_cast<int32_t>(b.size()), 1000, false);
  }
  // Reads of `length` bases every `step` bases across a haplotype, `depth`
  // copies each.
  void addReads(const std::string& haplotype, int32_t length, int32_t step, int32_t depth = 1) {
    const std::string& h = texts.emplace_back(haplotype);
    if (quals.size() < h.size()) quals.assign(h.size(), 30);
    for (int32_t start = 0; start + length <= static_cast<int32_t>(h.size()); start += step)
      for (int32_t d = 0; d < depth; ++d)
        seqs.addReadStretches("S1", "read", h.data() + start, 0, length, quals.data());
  }
};

struct Assembly {
  AssemblyResultSet out;
  GRAPH::AssemblyStatus status = GRAPH::FAILED;
};

HCLocalAssembler callerSettings(const std::vector<int32_t>& sizes) {
  HCLocalAssembler a;
  a.kmerSizes = &sizes;
  a.debugFlags = 0;
  return a;
}

void assemble(HCLocalAssembler& a, Region& r, Assembly& result) {
  result.status = a.runLocalAssembly_(r.seqs, r.ref, result.out);
}

std::string basesOf(const Haplotype* h) { return std::string(h->bases, h->len); }

const Haplotype* find(const AssemblyResultSet& out, const std::string& bases) {
  for (const Haplotype* h : out.haplotypes)
    if (basesOf(h) == bases) return h;
  return nullptr;
}

}  // namespace

// Planted events in a 200-base window, reads from the alternative haplotype
// only or from both: the haplotype comes back with exactly the CIGAR of its
// event against the window.
TEST(HCLocalAssembler, RecoversPlantedEvents) {
  const std::string ref = randomBases(200, 7);
  const struct {
    const char* what;
    std::string alt;
    const char* cigar;
  } rows[] = {
      {"SNV", ref.substr(0, 100) + (ref[100] == 'A' ? "C" : "A") + ref.substr(101), "200M"},
      {"insertion", ref.substr(0, 90) + "TTGCA" + ref.substr(90), "90M5I110M"},
      {"deletion", ref.substr(0, 80) + ref.substr(92), "80M12D108M"},
  };
  const std::vector<int32_t> sizes{10, 25};
  for (const auto& row : rows) {
    for (int variant = 0; variant < 3; ++variant) {
      const bool heterozygous = variant > 0, adaptive = variant == 2;
      SCOPED_TRACE(std::string(row.what) + (heterozygous ? " het" : " hom") + (adaptive ? " adaptive" : ""));
      Region r(ref);
      r.addReads(row.alt, 100, 4);
      if (heterozygous) r.addReads(ref, 100, 4);
      HCLocalAssembler a = callerSettings(sizes);
      a.adaptivePruning = adaptive;
      Assembly result;
      assemble(a, r, result);
      EXPECT_EQ(result.status, GRAPH::HAS_VARIATION);
      ASSERT_GE(result.out.haplotypes.size(), 2u);
      EXPECT_EQ(basesOf(result.out.haplotypes[0]), ref);
      EXPECT_TRUE(result.out.haplotypes[0]->isRef);
      const Haplotype* h = find(result.out, row.alt);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(cigarToString(h->cigar), row.cigar);
      EXPECT_FALSE(h->isRef);
      EXPECT_EQ(h->loc.start, 1000);
      EXPECT_LE(h->score, 0.0);
      // Nothing else than the two haplotypes: the reads carry no errors.
      EXPECT_EQ(result.out.haplotypes.size(), 2u);
    }
  }
}

namespace {

// A window whose middle repeats a stretch of `repeat` bases exactly.
std::string windowWithRepeat(int32_t repeat) {
  const std::string unit = randomBases(repeat, 99);
  return randomBases(60, 11) + unit + randomBases(40, 12) + unit + randomBases(60, 13);
}

std::string withSnv(std::string s, size_t at) {
  s[at] = s[at] == 'A' ? 'C' : 'A';
  return s;
}

}  // namespace

// Which k-mer sizes give results: configured ones in order, retries at the
// largest + 10 ... + 60 only when none gave any, a window shorter than k
// failing (which stops the retries), repeats of the reference pushing the
// size beyond them, and the last retry accepting repeats.
TEST(HCLocalAssembler, KmerSizeRetries) {
  const struct {
    const char* what;
    std::string ref;
    std::vector<int32_t> sizes;
    bool noRetry;
    std::vector<int32_t> results;  // k of each result, 0 for FAILED without a graph
  } rows[] = {
      {"20 bases, 25 then 10", randomBases(20, 3), {25, 10}, false, {0, 10}},
      {"20 bases, 25 alone", randomBases(20, 3), {25}, false, {0}},
      {"repeated 10-mer, 10 alone", randomBases(50, 4) + "GATTACAGGC" + randomBases(50, 5) + "GATTACAGGC" + randomBases(50, 6),
       {10}, false, {20}},
      {"repeated 10-mer, 10 and 25", randomBases(50, 4) + "GATTACAGGC" + randomBases(50, 5) + "GATTACAGGC" + randomBases(50, 6),
       {10, 25}, false, {25}},
      {"30-base repeat", windowWithRepeat(30), {10, 25}, false, {35}},
      {"50-base repeat", windowWithRepeat(50), {10, 25}, false, {55}},
      {"100-base repeat: the last retry takes it", windowWithRepeat(100), {10, 25}, false, {85}},
      {"30-base repeat without retries", windowWithRepeat(30), {10, 25}, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Region r(row.ref);
    HCLocalAssembler a = callerSettings(row.sizes);
    a.noKmerSizeRetry = row.noRetry;
    const auto results = a.assembleAllKmerSizes(r.seqs, r.ref);
    std::vector<int32_t> got;
    for (const auto& res : results) got.push_back(res->pGraph_ ? res->pGraph_->kmerSize : 0);
    EXPECT_EQ(got, row.results);
    for (const auto& res : results) EXPECT_EQ(res->status, res->pGraph_ ? GRAPH::HAS_VARIATION : GRAPH::FAILED);
  }
}

// A SNV beside a repeat longer than the configured sizes is found through
// the retries, and not at all without them.
TEST(HCLocalAssembler, RepeatReachesTheTruthThroughRetries) {
  const std::vector<int32_t> sizes{10, 25};
  for (int32_t repeat : {30, 100}) {
    for (bool noRetry : {false, true}) {
      SCOPED_TRACE(std::to_string(repeat) + (noRetry ? " without retries" : ""));
      const std::string ref = windowWithRepeat(repeat);
      const std::string alt = withSnv(ref, 80 + repeat);  // between the copies
      Region r(ref);
      r.addReads(alt, 100, 3);
      r.addReads(ref, 100, 3);
      HCLocalAssembler a = callerSettings(sizes);
      a.noKmerSizeRetry = noRetry;
      Assembly result;
      assemble(a, r, result);
      EXPECT_EQ(result.status, noRetry ? GRAPH::REFERENCE_ONLY : GRAPH::HAS_VARIATION);
      const Haplotype* h = find(result.out, alt);
      if (noRetry) {
        EXPECT_EQ(result.out.haplotypes.size(), 1u);
        continue;
      }
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(cigarToString(h->cigar), std::to_string(ref.size()) + "M");
    }
  }
}

// Haplotypes need a CIGAR over at least 30 reference bases.
TEST(HCLocalAssembler, ThirtyBaseBound) {
  const std::vector<int32_t> sizes{10};
  for (size_t length : {29u, 30u}) {
    SCOPED_TRACE(length);
    const std::string ref = randomBases(length, 21);
    Region r(ref);
    for (int i = 0; i < 5; ++i) r.addReads(withSnv(ref, 15), static_cast<int32_t>(length), 1);
    HCLocalAssembler a = callerSettings(sizes);
    Assembly result;
    assemble(a, r, result);
    EXPECT_EQ(result.status, GRAPH::HAS_VARIATION);
    EXPECT_EQ(result.out.haplotypes.size(), length < 30 ? 1u : 2u);
  }
}

// A given allele weighs 1000 and needs no read.
TEST(HCLocalAssembler, GivenAlleleWithoutReads) {
  const std::string ref = randomBases(150, 31);
  const std::string alt = ref.substr(0, 70) + ref.substr(73);
  const std::vector<int32_t> sizes{10, 25};
  Region r(ref);
  r.addAllele(alt);
  HCLocalAssembler a = callerSettings(sizes);
  Assembly result;
  assemble(a, r, result);
  EXPECT_EQ(result.status, GRAPH::HAS_VARIATION);
  const Haplotype* h = find(result.out, alt);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(cigarToString(h->cigar), "70M3D77M");
}

// Inputs the assembly cannot use end as a status with the reference alone:
// an empty window, and a second reference sequence (a broken invariant of
// the read threading, reported as a warning instead of stopping the run).
TEST(HCLocalAssembler, UnusableInputEndsAsAStatus) {
  const std::vector<int32_t> sizes{10, 25};
  {
    Region r("");
    HCLocalAssembler a = callerSettings(sizes);
    Assembly result;
    assemble(a, r, result);
    EXPECT_EQ(result.status, GRAPH::FAILED);
    EXPECT_EQ(result.out.haplotypes.size(), 1u);
  }
  {
    const std::string ref = randomBases(120, 41);
    Region r(ref);
    r.addReads(withSnv(ref, 60), 100, 4);
    const std::string& second = r.texts.emplace_back(ref);
    r.seqs.add("ref", "XXX_UNNAMED_XXX", second.data(), 0, static_cast<int32_t>(second.size()), 1, true);
    HCLocalAssembler a = callerSettings(sizes);
    Assembly result;
    assemble(a, r, result);
    EXPECT_EQ(result.status, GRAPH::FAILED);
    ASSERT_EQ(result.out.haplotypes.size(), 1u);
    EXPECT_TRUE(result.out.haplotypes[0]->isRef);
  }
}

// The same alternative sequence from two graphs is added once, with the
// first graph's score.
TEST(HCLocalAssembler, FirstGraphsScoreStays) {
  const std::string ref = randomBases(61, 51);
  const std::string prefix = ref.substr(0, 30), suffix = ref.substr(31);
  const std::string refBase = ref.substr(30, 1), altBase = ref[30] == 'A' ? "C" : "A";
  int32_t counter = 0;
  std::vector<std::unique_ptr<GRAPH::SequenceGraph>> graphs;
  for (int32_t refWeight : {3, 1}) {
    auto g = std::make_unique<GRAPH::SequenceGraph>(10, &counter);
    auto p = g->addVertex({prefix, 0, false, -1});
    auto x = g->addVertex({refBase, 0, false, -1});
    auto y = g->addVertex({altBase, 0, false, -1});
    auto s = g->addVertex({suffix, 0, false, -1});
    g->addOrUpdateEdge(p, x, GRAPH::SimpleEdge(true, refWeight));
    g->addOrUpdateEdge(p, y, GRAPH::SimpleEdge(false, 4 - refWeight));
    g->addOrUpdateEdge(x, s, GRAPH::SimpleEdge(true, 1));
    g->addOrUpdateEdge(y, s, GRAPH::SimpleEdge(false, 1));
    graphs.push_back(std::move(g));
  }
  Region r(ref);
  HCLocalAssembler a;
  AssemblyResultSet out;
  out.add(&r.ref);
  a.findBestPaths({graphs[0].get(), graphs[1].get()}, r.ref, out);
  ASSERT_EQ(out.haplotypes.size(), 2u);
  EXPECT_EQ(basesOf(out.haplotypes[1]), prefix + altBase + suffix);
  EXPECT_NEAR(out.haplotypes[1]->score, std::log10(0.25), 1e-12);
  EXPECT_EQ(cigarToString(out.haplotypes[1]->cigar), "61M");
}

// The multi-k-mer assembler's parameters and small steps, case by case:
// the k-mer evidence (against closed-form binomial and normal values), the
// adaptation to the read length, the down-sampling of read clips, the read
// cover ranking and the CIGAR normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/assembler/multikmer/MultiKmerAssembler.h"
#include "base/error.h"
#include "readdata/filter/ReadClip.h"

namespace {

// The first depth 10, 15, ... at which a true k-mer is seen fewer than
// pruneFactor times with a chance below the rate, by exact binomial sums.
int32_t depthByFormula(int32_t minKmer, int32_t pruneFactor, double af, double rate) {
  const double p = af * (80.0 - minKmer) / 80.0;
  for (int32_t d = 10;; d += 5) {
    double below = 0;
    for (int32_t k = 0; k < std::max(pruneFactor, 1); ++k)
      below += std::exp(std::lgamma(d + 1.0) - std::lgamma(k + 1.0) - std::lgamma(d - k + 1.0) + k * std::log(p) +
                        (d - k) * std::log1p(-p));
    if (std::log10(below) < std::log10(rate)) return d;
  }
}

TEST(KmerEvidence, DerivedDepthAndThreshold) {
  struct Case {
    int32_t minKmer, pruneFactor;
    double af, rate, z;
  } cases[] = {
      {10, 2, 0.25, 1e-9, 6.0},   // 3.0 + 15 steps of 0.2
      {10, 2, 0.25, 0.01, 3.0},   // Phi(3) = 0.99865 > 0.99 already
      {10, 1, 0.25, 1e-9, 6.0},   // prune factor 1: only the term of no success
      {25, 3, 0.5, 1e-6, 4.8},
      {10, 0, 0.25, 1e-3, 3.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.minKmer) + " " + std::to_string(c.pruneFactor) + " " + std::to_string(c.rate));
    KmerEvidenceParam e;
    deriveKmerEvidenceParam(c.minKmer, c.pruneFactor, e, c.af, c.rate, 80.0);
    EXPECT_NEAR(e.zThreshold, c.z, 1e-9);
    EXPECT_EQ(e.minDepth, depthByFormula(c.minKmer, c.pruneFactor, c.af, c.rate));
    EXPECT_DOUBLE_EQ(e.log10KmerMissingRate, std::log10(c.rate));
    EXPECT_EQ(e.alleleFraction, c.af);
  }
}

// Settings with which a search would never end are refused, and a prune
// factor no depth in reach can meet ends in a refusal, not a hang.
TEST(KmerEvidence, RefusesEndlessSearches) {
  struct Case {
    int32_t minKmer, pruneFactor;
    double rate;
  } cases[] = {{80, 2, 1e-9}, {95, 2, 1e-9}, {10, 2, 0.0}, {10, 2, 1.0}, {10, 2, 1.5}, {10, INT32_MAX, 1e-9}};
  for (const Case& c : cases) {
    KmerEvidenceParam e;
    EXPECT_THROW(deriveKmerEvidenceParam(c.minKmer, c.pruneFactor, e, 0.25, c.rate, 80.0), InvalidArgument)
        << c.minKmer << " " << c.pruneFactor << " " << c.rate;
  }
}

MultiKmerAssembler assemblerAt(int32_t minDp, int32_t pruneFactor, double rate) {
  MultiKmerAssembler a;
  KmerEvidenceParam e;
  deriveKmerEvidenceParam(10, pruneFactor, e, 0.25, rate, 80.0);
  a.setKmerEvidence(e, minDp);
  a.pruneFactor = pruneFactor;
  a.minKmerSize = 10;
  return a;
}

// Expected values by hand: the binomial test of the next size, then the
// Poisson count (python: smallest n with P(Y <= n) >= 1e-9) or the normal
// bound m - 6 sqrt((1 - p) m).
TEST(MultiKmerAssembler, AdaptToReadLength) {
  struct Case {
    const char* name;
    int32_t minDp, readLength, maxPruneFactor;
    int32_t minKmer, pruneFactor;  // afterwards
  } cases[] = {
      // Below the evidence's minDepth (100 at prune factor 2): nothing changes.
      {"shallow", 60, 150, 15, 10, 2},
      // 1000 reads of 150: k grows to 90 (0.6 x 150), the count is capped.
      {"deep long reads", 1000, 150, 15, 90, 15},
      // 0.6 x 20 = 12 > 10, but k = 15 is in a read with chance 0.0625:
      // at depth 200 it is missed with chance 4e-5, above the rate, so the
      // loop returns before the prune factor is looked at.
      {"next size too thin", 200, 20, 15, 10, 2},
      // At depth 1000 that chance is 1e-26: k = 15, then the Poisson count
      // at mean 62.5 is 21, capped at 15.
      {"one step then capped", 1000, 20, 15, 15, 15},
      // 0.6 x 16 < 10: no step; p = 6 x 0.25 / 16 = 0.09375.
      {"poisson count 0", 100, 16, 15, 10, 2},    // mean 9.4: P(Y = 0) is above the rate
      {"poisson count 9", 427, 16, 15, 10, 9},    // mean 40.03
      {"normal bound", 2000, 16, 1000, 10, 109},  // mean 187.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiKmerAssembler a = assemblerAt(c.minDp, 2, 1e-9);
    ASSERT_EQ(a.evidence.minDepth, 100);
    a.maxPruneFactor = c.maxPruneFactor;
    a.adaptToReadLength(c.readLength);
    EXPECT_EQ(a.minKmerSize, c.minKmer);
    EXPECT_EQ(a.pruneFactor, c.pruneFactor);
  }
}

struct Clips {
  std::vector<Read> reads;
  std::vector<ReadClip> clips;
  // One read of `len` bases per start, in order.
  explicit Clips(const std::vector<int32_t>& starts, int32_t len = 100) {
    reads.resize(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      reads[i].pos = starts[i];
      reads[i].len = len;
      reads[i].inputIndex = static_cast<int32_t>(i);
    }
    for (Read& r : reads) {
      ReadClip c;
      c.read = &r;
      clips.push_back(c);
    }
  }
};

std::vector<int32_t> indexes(const std::vector<ReadClip>& out) {
  std::vector<int32_t> v;
  for (const ReadClip& c : out) v.push_back(c.read->inputIndex);
  return v;
}

TEST(ResampleReadClips, Cases) {
  // Few clips: all kept, in input order.
  Clips ten({5, 3, 9, 1, 0, 2, 2, 8, 7, 6});
  std::vector<ReadClip> out;
  resampleReadClips(ten.clips, out, 200, 4);  // target 4 x 300 / 100 = 12
  EXPECT_EQ(indexes(out), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // 40 clips at one start and 5 at another, target 1 x 120 / 100 = 1: a
  // share of 0 per start, so the over-full buckets give nothing.
  std::vector<int32_t> starts(40, 0);
  starts.insert(starts.end(), 5, 10);
  Clips skewed(starts);
  resampleReadClips(skewed.clips, out, 20, 1);
  EXPECT_TRUE(out.empty());

  // Deep: 3000 clips over 30 starts.
  std::vector<int32_t> many;
  for (int s = 0; s < 30; ++s)
    for (int j = 0; j < 100; ++j) many.push_back(s);
  Clips deep(many);
  resampleReadClips(deep.clips, out, 30, 200);  // target 200 x 130 / 100 = 260: 100 empty buckets, cap 260 / 30 = 8
  ASSERT_EQ(out.size(), 240u);
  std::vector<int32_t> perStart(30, 0);
  for (const ReadClip& c : out) ++perStart[static_cast<size_t>(c.read->pos)];
  for (int n : perStart) EXPECT_EQ(n, 8);
  // Fixed seed: the same choice again, in start order.
  std::vector<ReadClip> again;
  resampleReadClips(deep.clips, again, 30, 200);
  EXPECT_EQ(indexes(again), indexes(out));
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].read->pos, out[i].read->pos);

  // A bucket holding exactly the cap is copied whole and unshuffled.
  std::vector<int32_t> even;
  for (int s = 0; s < 3; ++s)
    for (int j = 0; j < 4; ++j) even.push_back(s);
  even.push_back(0);  // bucket 0 holds 5, above the cap
  Clips capped(even, 100);
  resampleReadClips(capped.clips, out, 0, 12);  // target 12 over 3 starts: cap 4
  ASSERT_EQ(out.size(), 12u);
  const std::vector<int32_t> got = indexes(out);
  EXPECT_EQ(std::vector<int32_t>(got.begin() + 4, got.end()), (std::vector<int32_t>{4, 5, 6, 7, 8, 9, 10, 11}));

  // A target depth below the read length: the share per start position is
  // below one read, yet the empty positions leave theirs to the others, so
  // 300 clips over 3 starts at target 50 x 200 / 100 = 100 keep 33 each.
  std::vector<int32_t> three;
  for (int s = 0; s < 3; ++s)
    for (int j = 0; j < 100; ++j) three.push_back(s);
  Clips sparse(three);
  resampleReadClips(sparse.clips, out, 100, 50);
  EXPECT_EQ(out.size(), 99u);

  // A target past 2^31 stays positive and keeps everything.
  resampleReadClips(ten.clips, out, 2000000000, 1000);
  EXPECT_EQ(out.size(), 10u);

  // Reads of length 0 give nothing.
  Clips empty({1, 2}, 0);
  resampleReadClips(empty.clips, out, 100, 10);
  EXPECT_TRUE(out.empty());
}

TEST(EvaluateHaps, RanksByUniqueThenTotalCover) {
  // Haplotypes: 0 and 1 share the read "ACGT"; 2 alone holds "TTTT".
  const std::vector<std::string> haps = {"GGACGTGG", "CCACGTCC", "TTTTAAAA"};
  AssemblySequences seqs;
  const char* bases = "ACGTTTTTGGACCCACCCAA";
  seqs.add("r1", "s", bases, 0, 4, 1, false);     // ACGT: in 0 and 1
  seqs.add("r2", "s", bases, 4, 8, 3, false);     // TTTT: in 2
  seqs.add("r3", "s", bases, 8, 11, 2, false);    // GGA: in 0
  seqs.add("r4", "s", bases, 11, 15, 1, false);   // CCCA: nowhere
  std::vector<std::string_view> views(haps.begin(), haps.end());
  std::vector<HapCoverInfo> out;
  evaluateHaps(seqs, views, out);
  // Removal order: 1 (unique 0); r1 then belongs to 0 alone, whose unique
  // cover grows from 2 to 3; 0 and 2 then tie on unique and total cover,
  // and the lower index goes first.
  const std::vector<HapCoverInfo> expected = {
      {2, 3, 3, 3, 3},
      {0, 3, 2, 3, 6},
      {1, 1, 0, 0, 6},
  };
  EXPECT_EQ(out, expected);
}

TEST(NormalizeHapCigar, Cases) {
  static char refBases[] = "AAAACCCCGGGGTTTT";
  Haplotype ref(refBases, 16, GenomeLoc{100, 116, "c"}, true);
  struct Case {
    std::string bases;
    int32_t start;
    const char* cigar;
    const char* expected;
    int32_t newStart, newEnd;
  } cases[] = {
      {"AAAACCCCGGGGTTTT", 100, "16M", "16M", 100, 116},
      {"AAAACCCAGGGGTTTT", 100, "16M", "16M", 100, 116},          // a mismatch stays in M
      {"AAAACCCCAGGGGTTTT", 100, "8M1I8M", "8M1I8M", 100, 116},   // insertion kept
      {"AAAACCCGGGGTTTT", 100, "7M1D8M", "7M1D8M", 100, 116},     // deletion kept
      {"AAAACCCAGGGTTTT", 100, "7M1X1D7M", "8M1D7M", 100, 116},   // a mismatch beside a gap: M, then D
      {"TTAACCCCGGGGTTTT", 100, "16M", "2S14M", 102, 116},         // leading difference: soft clip
      {"TTCCCCGGGG", 104, "2S8M", "2S8M", 104, 112},               // a leading clip keeps its anchor
      {"AAAACCCCGGGGTTAA", 100, "16M", "14M2S", 100, 114},         // open at the end: soft clip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bases + " " + c.cigar);
    std::string bases = c.bases;
    Haplotype h(bases.data(), bases.size(), GenomeLoc{c.start, 0, "c"}, false);
    h.cigar = Cigar(c.cigar);
    normalizeHapCigar(h, ref);
    EXPECT_EQ(cigarToString(h.cigar), c.expected);
    EXPECT_EQ(h.loc.start, c.newStart);
    EXPECT_EQ(h.loc.end, c.newEnd);
  }
}

}  // namespace

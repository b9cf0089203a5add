// The counting core of GCBias: sliding window GC against a plain recount,
// read errors against hand-counted alignments, and the derived table values
// against hand-computed figures.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "algo/metrics/GCBiasStats.h"
#include "readdata/read/read_fixtures.h"

namespace {

// GC of one window counted from scratch.
int32_t recount(const std::string& ref, int32_t from, int32_t to) {
  int32_t gc = 0, n = 0;
  for (int32_t i = from; i < to; ++i) {
    gc += ref[i] == 'C' || ref[i] == 'G';
    n += ref[i] == 'N';
  }
  return n > 4 ? kGcUnknown : gc * 100 / (to - from);
}

TEST(GcWindow, SlidingAgreesWithRecountOverRandomReference) {
  std::mt19937 rng(7);
  const std::string alphabet = "ACGTNacgt";
  // Long runs of N drive windows across the 4-N limit both ways.
  std::string ref;
  while (ref.size() < 5000) {
    char c = alphabet[rng() % alphabet.size()];
    ref.append(c == 'N' ? rng() % 8 + 1 : 1, c);
  }
  const int32_t offset = 1000;  // the text starts at reference position 1000
  for (int32_t w : {100, 37}) {
    GcWindowState state;
    for (int32_t i = offset; i + w <= offset + int32_t(ref.size()); ++i) {
      ASSERT_EQ(computeWindowGc(ref, offset, i, i + w, state), recount(ref, i - offset, i - offset + w))
          << "window " << w << " at " << i;
    }
  }
}

TEST(GcWindow, NLimitAndLowerCase) {
  struct Case {
    std::string window;
    int32_t gc;
  } cases[] = {
      {std::string(4, 'N') + std::string(96, 'G'), 96},  // 4 N still counted, over the full length
      {std::string(5, 'N') + std::string(95, 'G'), kGcUnknown},
      {std::string(50, 'c') + std::string(50, 'A'), 0},  // lower case is neither
      {std::string(100, 'C'), 100},
      {std::string(33, 'G') + std::string(67, '\0'), 33},
  };
  for (const Case& c : cases) {
    GcWindowState state;
    EXPECT_EQ(computeWindowGc(c.window, 0, 0, 100, state), c.gc) << c.window;
  }
}

TEST(ReadErrors, CountsMismatchesInsertionsAndDeletions) {
  //                 position 100
  const std::string ref = "ACGTACGTACGTACGTACGTACGTACGTAC";
  struct Case {
    const char* cigar;
    std::string seq;
    int32_t pos;
    int32_t refStart;
    int32_t refLength;
    int32_t errors;
  } cases[] = {
      {"10M", "ACGTACGTAC", 100, 100, 30, 0},
      {"10M", "acgtacgtac", 100, 100, 30, 0},       // case does not matter
      {"4M2I3M3D4M", "ACGTTTACGGTAA", 100, 100, 30, 6},  // 2 inserted, 3 deleted, 1 mismatch
      {"3S5M2S", "GGGACGTTCC", 100, 100, 30, 1},    // clips add nothing
      {"5M5N5M", "ACGTAGTACC", 100, 100, 30, 1},   // a skip adds nothing; mismatch at 114
      {"10M", "TTTTTTTTTT", 100, 100, 5, 4},        // only the bases the text covers
      {"10M", "ACGT", 100, 100, 30, 0},             // CIGAR past the stored bases
  };
  for (const Case& c : cases) {
    readfx::Spec spec;
    spec.pos = c.pos;
    spec.cigar = c.cigar;
    spec.seq = c.seq;
    auto read = readfx::makeRead(spec);
    EXPECT_EQ(countMismatchesWithInsDel(*read, ref.substr(0, size_t(c.refLength)), c.refStart), c.errors)
        << c.cigar << " " << c.seq;
  }
}

TEST(GcStats, MeanBaseQualityOfErrorRates) {
  EXPECT_EQ(phredOfErrorRate(0, 1000), 0);
  EXPECT_EQ(phredOfErrorRate(1, 1000), 30);
  EXPECT_EQ(phredOfErrorRate(1, 1500), 32);  // 31.76
  EXPECT_EQ(phredOfErrorRate(1, 1), 0);
}

TEST(GcStats, FinalizeComputesCoverageAndDropouts) {
  GCBiasCategoryStats s;
  s.windows[40] = 10;
  s.readStarts[40] = 40;
  s.windows[60] = 30;
  s.readStarts[60] = 20;
  s.readStarts[70] = 5;  // reads without a window there: no row
  s.windows[70] = 0;
  s.bases[40] = 4000;
  s.errors[40] = 4;
  ASSERT_EQ(s.finalize(), 1);
  ASSERT_EQ(s.rows.size(), 2u);
  // mean = 65 starts / 40 windows
  const double mean = 65.0 / 40;
  EXPECT_EQ(s.rows[0].gc, 40);
  EXPECT_EQ(s.rows[0].meanBaseQuality, 30);
  EXPECT_DOUBLE_EQ(s.rows[0].normalizedCoverage, 4 / mean);
  EXPECT_DOUBLE_EQ(s.rows[0].errorBarWidth, std::sqrt(40.0) / 10 / mean);
  EXPECT_EQ(s.rows[1].gc, 60);
  EXPECT_EQ(s.rows[1].meanBaseQuality, 0);
  EXPECT_DOUBLE_EQ(s.rows[1].normalizedCoverage, 20.0 / 30 / mean);
  EXPECT_DOUBLE_EQ(s.atDropout, 0);
  EXPECT_DOUBLE_EQ(s.gcDropout, (30.0 / 40 - 20.0 / 65) * 100);
  EXPECT_DOUBLE_EQ(s.normalizedCoverageByRange[2], 40 / (10 * mean));
  EXPECT_DOUBLE_EQ(s.normalizedCoverageByRange[3], 20 / (30 * mean));  // GC 70's starts left out
  EXPECT_DOUBLE_EQ(s.normalizedCoverageByRange[0], 0);
  // A second finalize changes nothing.
  s.windows[40] = 1000;
  EXPECT_EQ(s.finalize(), -1);
  EXPECT_DOUBLE_EQ(s.rows[0].normalizedCoverage, 4 / mean);
}

TEST(GcStats, DropoutsAndRangesAtTheirBounds) {
  GCBiasCategoryStats s;
  s.windows[50] = 10;  // GC 50 adds to both dropouts
  s.readStarts[50] = 1;
  s.windows[19] = 10;
  s.windows[20] = 10;
  s.windows[100] = 10;
  s.readStarts[100] = 39;
  ASSERT_EQ(s.finalize(), 1);
  const double d50 = (10.0 / 40 - 1.0 / 40) * 100;
  EXPECT_DOUBLE_EQ(s.atDropout, d50 + 25 + 25);
  EXPECT_DOUBLE_EQ(s.gcDropout, d50);
  EXPECT_DOUBLE_EQ(s.normalizedCoverageByRange[0], 0);  // GC 19 has windows, no starts
  EXPECT_DOUBLE_EQ(s.normalizedCoverageByRange[4], 39 / 10.0);
}

TEST(GcStats, NothingToReportWithoutReadStarts) {
  GCBiasCategoryStats s;
  s.windows[30] = 100;
  s.totalClusters = 3;
  EXPECT_EQ(s.finalize(), 0);
  EXPECT_TRUE(s.rows.empty());
}

TEST(GcStats, MergeAddsCounters) {
  GCBiasCategoryStats a, b;
  a.windows[1] = 2;
  a.errors[100] = 3;
  a.totalClusters = 4;
  b.windows[1] = 5;
  b.bases[7] = 6;
  b.alignedReads = 7;
  a.merge(b);
  EXPECT_EQ(a.windows[1], 7);
  EXPECT_EQ(a.errors[100], 3);
  EXPECT_EQ(a.bases[7], 6);
  EXPECT_EQ(a.totalClusters, 4);
  EXPECT_EQ(a.alignedReads, 7);
}

}  // namespace

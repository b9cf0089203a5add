// Quiet-locus masking of the multi-k-mer input: with masking on, a read
// base that differs from the reference at a locus whose activity is
// confidently nil (phred of the activity at or above the threshold) gets
// quality 0 and so splits the read's stretch; a mismatch at an active locus
// keeps its quality, and so does every matching base.  The read's own
// offsets (soft clips, insertions) are followed to find the locus.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/feature/feature_fixture.h"
#include "algo/assembler/multikmer/MultiKmerAssembler.h"

namespace {

using featuretest::Region;

TEST(QuietLocusScore, PhredOfTheActivity) {
  const std::pair<double, double> cases[] = {
      {0.0, std::numeric_limits<double>::infinity()}, {1e-10, 100.0}, {1e-9, 90.0}, {1e-8, 80.0}, {0.5, 3.0103},
      {1.0, 0.0},
  };
  for (const auto& [activity, score] : cases) {
    if (std::isinf(score)) EXPECT_TRUE(std::isinf(quietLocusScore(activity)) && quietLocusScore(activity) > 0);
    else EXPECT_NEAR(quietLocusScore(activity), score, 1e-4) << activity;
  }
}

// One read over a 100-base window with a mismatch at window offset 40; the
// read's stretches as [start, end) in read coordinates.
TEST(MultiKmerPrepareSequences, MasksMismatchesAtQuietLociOnly) {
  struct Shape {
    const char* name;
    const char* cigar;
    uint32_t at;           // window offset of the first aligned base
    std::string prefix;    // read bases before the aligned ones
    int32_t mismatchRead;  // read index of the window's offset 40
  };
  const std::string ref = featuretest::randomBases(100, 11);
  auto other = [](char c) { return c == 'A' ? 'C' : 'A'; };
  const Shape shapes[] = {
      {"matches", "60M", 10, "", 30},
      {"soft clip", "5S55M", 10, "GGGGG", 35},
      // The two inserted bases lie before the mismatch: read index 32.
      {"insertion", "20M2I38M", 10, "", 32},
  };
  const struct {
    double activity;  // at offset 40; every other locus 0
    double threshold;
    bool masked;
  } rows[] = {
      {0.0, kQuietLocusThreshold, true},     // nothing seen there: quiet
      {1e-10, kQuietLocusThreshold, true},   // phred 100
      {1e-8, kQuietLocusThreshold, false},   // phred 80
      {0.99, kQuietLocusThreshold, false},   // an active locus keeps its mismatch
      {0.0, 0.0, false},                     // masking off
  };
  for (const Shape& shape : shapes)
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(shape.name) + " activity " + std::to_string(row.activity) + " threshold " +
                   std::to_string(row.threshold));
      Region region(ref);
      std::string bases;
      if (std::string(shape.name) == "insertion")
        bases = ref.substr(10, 20) + "TT" + ref.substr(30, 38);
      else
        bases = shape.prefix + ref.substr(shape.at, 60 - shape.prefix.size());
      bases[static_cast<size_t>(shape.mismatchRead)] = other(bases[static_cast<size_t>(shape.mismatchRead)]);
      region.add(shape.at, shape.cigar, bases);
      MultiKmerAssembler a;
      a.minBaseQual = 10;
      a.maskThreshold = row.threshold;
      a.maskMismatches = row.threshold > 0;
      std::vector<double> scores(ref.size());
      for (size_t i = 0; i < ref.size(); ++i) scores[i] = quietLocusScore(i == 40 ? row.activity : 0.0);
      const auto seqs = a.prepareSequences(region.clips(), region.refHap, {}, nullptr, 10, scores);
      std::vector<std::pair<int32_t, int32_t>> stretches;
      for (const AssemblySequence& e : seqs->entries)
        if (!e.isRef) stretches.emplace_back(e.start, e.end);
      const std::vector<std::pair<int32_t, int32_t>> whole = {{0, 60}},
                                                     split = {{0, shape.mismatchRead}, {shape.mismatchRead + 1, 60}};
      EXPECT_EQ(stretches, row.masked ? split : whole);
    }
}

}  // namespace

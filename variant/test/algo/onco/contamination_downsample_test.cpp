// Thinning a contaminated sample's reads at one site: which reads count for
// an allele, how many each allele loses, and which ones go.
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/ContaminationDownsample.h"

namespace {

TEST(ContaminationDownsample, ReadsClearlyFavouringOneAllele) {
  struct Case {
    std::vector<double> row;
    int32_t expected;
  } cases[] = {
      {{-1.0, -2.0}, 0},
      {{-2.0, -1.0}, 1},
      {{-1.0, -1.2}, -1},       // ahead by 0.2 only
      {{-1.0, -1.00005, -5}, -1},  // within 1e-4: the first stays best, the second close behind
      {{-5.0, -1.0, -1.5}, 1},
      {{-5.0, -1.0, -1.1}, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contaminationAllele(c.row.data(), int32_t(c.row.size())), c.expected) << c.row[0] << " " << c.row[1];
}

TEST(ContaminationDownsample, TargetsTakeTheForeignShareWhereItChangesLeast) {
  struct Case {
    std::vector<int32_t> counts, order;
    int32_t remove;
    std::vector<int32_t> expected;
  } cases[] = {
      {{50, 5}, {0, 1}, 5, {50, 0}},        // the ALT alone explained by contamination
      {{50, 5}, {0, 1}, 0, {50, 5}},        // 10 reads at 5%: nothing to remove
      {{27, 27}, {0, 1}, 2, {27, 27}},      // a balanced site: no removal lowers the score
      {{40, 3, 3}, {0, 1, 2}, 3, {40, 0, 3}},  // equal ALTs: the first in list order
      {{40, 3, 3}, {0, 2, 1}, 3, {40, 3, 0}},
      {{40, 2, 9}, {0, 1, 2}, 4, {40, 0, 7}},  // half from each of two alleles
  };
  for (const Case& c : cases)
    EXPECT_EQ(contaminationTarget(c.counts, c.order, c.remove), c.expected) << c.counts[0] << " " << c.remove;
}

TEST(ContaminationDownsample, ExactlyTheExcessReadsGo) {
  // Reads of alleles 0 and 1 interleaved, two unassigned.
  const std::vector<int32_t> allele = {0, 1, -1, 1, 0, 1, 1, -1, 1, 0, 1, 1};
  const std::vector<int32_t> counts = alleleCounts(allele, 2);
  ASSERT_EQ(counts, (std::vector<int32_t>{3, 7}));
  const std::vector<int32_t> target = {3, 4};
  for (bool random : {false, true}) {
    const std::vector<bool> keep = thinReads(allele, counts, target, random);
    std::vector<int32_t> left(2, 0);
    for (size_t r = 0; r < allele.size(); ++r) {
      if (allele[r] < 0) {
        EXPECT_TRUE(keep[r]);
      } else if (keep[r]) {
        ++left[size_t(allele[r])];
      }
    }
    EXPECT_EQ(left, target) << random;
    EXPECT_EQ(thinReads(allele, counts, target, random), keep) << "same reads, same choice";
    if (!random) {
      // First come, first removed: the first three reads of allele 1.
      EXPECT_EQ(keep, (std::vector<bool>{true, false, true, false, true, false, true, true, true, true, true, true}));
    }
  }
}

}  // namespace

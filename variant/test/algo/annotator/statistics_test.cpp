// The statistics behind FS/SOR, the rank sums, ExcessHet and the medians,
// against values computed once with scipy (annotator_oracle.py).
#include <gtest/gtest.h>

#include <cmath>

#include "algo/annotator/GermlineAnnotators.h"

namespace {

std::string fixed3(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.3f", v);
  return buffer;
}

TEST(FisherExact, MatchesScipyAfterTheCapScaling) {
  struct Case {
    int table[4];  // REF fwd, REF rev, ALT fwd, ALT rev
    double p;      // scipy.stats.fisher_exact of the (scaled) table
    const char* fs;
    const char* sor;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 1.0, "0.000", "0.693"},
      {{10, 10, 10, 10}, 1.0, "0.000", "0.693"},
      {{5, 0, 0, 5}, 0.007936507936507938, "21.004", "3.584"},
      {{3, 0, 0, 3}, 0.10000000000000002, "10.000", "2.776"},
      {{12, 5, 3, 20}, 0.0002999894216743347, "35.229", "3.324"},
      {{20, 2, 4, 25}, 2.4765811285550898e-08, "76.061", "3.298"},
      {{0, 7, 9, 0}, 8.741258741258741e-05, "40.584", "4.605"},
      // 400 reads: at the cap, not scaled.
      {{100, 100, 150, 50}, 3.4920512601039007e-07, "64.569", "2.279"},
      // 401 reads: scaled to 50, 49, 74, 24.
      {{101, 100, 150, 50}, 0.0003733325400262549, "34.279", "2.261"},
      // Totals above 1,000 stay finite: tested as 66, 44, 33, 55 and 82, 66, 1, 49.
      {{600, 400, 300, 500}, 0.002576532680451932, "25.890", "1.168"},
      {{1500, 1200, 30, 900}, 4.382892551317682e-13, "123.582", "6.740"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.table, c.table + 4)));
    const double p = fisherExactPValue(200, c.table);
    EXPECT_NEAR(p, c.p, 1e-9 * c.p + 1e-15);
    EXPECT_EQ(fixed3(phredScaledPValue(p)), c.fs);
    EXPECT_EQ(fixed3(strandOddsRatio(c.table)), c.sor);
  }
}

TEST(RankSum, MatchesScipyOnBothBranches) {
  struct Case {
    const char* name;
    std::vector<int> alt, ref;
    double z;  // NaN: no test
  };
  const Case cases[] = {
      {"all tied, normal branch", std::vector<int>(10, 30), std::vector<int>(10, 30), 0.0},
      {"all tied, exact branch", {20, 20, 20}, {20, 20, 20}, 0.0},
      {"no REF reads", {30, 31, 32}, {}, NAN},
      {"no ALT reads", {}, {30}, NAN},
      {"one against one", {10}, {20}, -0.6744897501960817},
      // Exact distribution of U with mid-ranks, mid-p turned by norm.ppf.
      {"9 vs 9", {20, 25, 25, 30, 31, 12, 40, 33, 25}, {30, 30, 35, 38, 25, 40, 41, 39, 37}, -2.1181437425510743},
      // rankdata + tiecorrect, (U - nA nB / 2 + 0.5) / sd.
      {"10 vs 10", {20, 25, 25, 30, 31, 12, 40, 33, 25, 18}, {30, 30, 35, 38, 25, 40, 41, 39, 37, 30},
       -2.2097084211136813},
      {"10 vs 10, ALT higher", std::vector<int>(10, 60), {60, 60, 60, 59, 20, 60, 60, 60, 60, 60},
       1.5235001252310243},
      {"10 vs 5", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {5, 5, 11, 12, 13}, -1.6593424198118514},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double z = rankSumTest(-1, c.alt, c.ref);
    if (std::isnan(c.z)) {
      EXPECT_TRUE(std::isnan(z)) << z;
    } else {
      EXPECT_NEAR(z, c.z, 1e-9);
    }
  }
}

TEST(ExcessHet, MatchesExactEnumerationOfHetCounts) {
  struct Case {
    int homRef, het, homVar;
    double p;  // from the exact conditional distribution of het counts
  };
  const Case cases[] = {
      {0, 1, 0, 0.5},
      {1, 0, 0, 0.5},
      {9, 1, 0, 0.5},
      {5, 10, 5, 0.5416367666210486},
      {3, 4, 3, 0.7485765008984824},
      {0, 10, 0, 0.0027712225854640716},
      {10, 0, 10, 0.9999993298489211},
      {2, 8, 0, 0.04572517266015718},
      {80, 15, 5, 0.9962923905520711},
      {4, 4, 2, 0.718266253869969},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.homRef << "/" << c.het << "/" << c.homVar);
    EXPECT_NEAR(excessHetPValue(c.homRef, c.het, c.homVar), c.p, 1e-12);
  }
}

TEST(Median, EvenCountsRoundTheMiddleUp) {
  struct Case {
    std::vector<int> values;
    int median;
  };
  const Case cases[] = {{{}, 0}, {{7}, 7}, {{300, 310}, 305}, {{300, 301}, 301}, {{9, 1, 5}, 5}, {{-3, -2}, -2}};
  for (auto c : cases) EXPECT_EQ(medianOf(c.values), c.median);
}

}  // namespace

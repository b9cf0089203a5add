// Phred tables against long double arithmetic that shares no code with them.
#include "base/math/phred.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

long double errorProb(int q) { return std::pow(10.0L, -q / 10.0L); }

TEST(QualToErrorProbTable, EntriesAreTenToMinusQOverTen) {
  for (int q = 0; q < kQualToErrorProbTableSize; ++q) {
    SCOPED_TRACE(q);
    const double expected = static_cast<double>(errorProb(q));
    // The exponent -q/10 is rounded to double first; 10^x magnifies that
    // rounding by ln(10) * |x|.
    EXPECT_NEAR(qualToErrorProbTable[q], expected, expected * 4e-15);
    EXPECT_EQ(qualToErrorProbTableF[q], static_cast<float>(qualToErrorProbTable[q]));
  }
  EXPECT_EQ(qualToErrorProbTable[0], 1.0);
  EXPECT_EQ(qualToErrorProbTable[10], 0.1);
}

TEST(MatchToMatchTable, TriangleLayout) {
  EXPECT_EQ(kMatchToMatchTableSize, 32640);
  const struct {
    int a, b, index;
  } cases[] = {{0, 0, 0}, {0, 1, 1}, {1, 1, 2}, {0, 2, 3}, {45, 10, 45 * 46 / 2 + 10}, {254, 254, 32639}};
  for (const auto& c : cases) {
    EXPECT_EQ(matchToMatchIndex(c.a, c.b), c.index) << c.a << "," << c.b;
    EXPECT_EQ(matchToMatchIndex(c.b, c.a), c.index) << c.b << "," << c.a;
  }
}

TEST(MatchToMatchTable, EntriesAreOneMinusBothGapProbabilities) {
  for (int hi = 0; hi < kMatchToMatchRows; ++hi) {
    for (int lo = 0; lo <= hi; ++lo) {
      const int i = matchToMatchIndex(lo, hi);
      // Past a difference of 80 the smaller probability is dropped.
      const long double u = errorProb(lo) + (hi - lo <= 80 ? errorProb(hi) : 0.0L);
      const double expected = u >= 1.0L ? 0.0 : static_cast<double>(1.0L - u);
      ASSERT_NEAR(matchToMatchTable[i], expected, 4e-16) << lo << "," << hi;
      ASSERT_EQ(matchToMatchTableF[i], static_cast<float>(matchToMatchTable[i])) << lo << "," << hi;
    }
  }
  // A gap quality of 0 is certain failure: no match-to-match mass is left.
  for (int hi = 0; hi < kMatchToMatchRows; ++hi) EXPECT_EQ(matchToMatchTable[matchToMatchIndex(0, hi)], 0.0);
  // Qualities 3 and 3 put the sum just above one (2 x 0.501).
  EXPECT_EQ(matchToMatchTable[matchToMatchIndex(3, 3)], 0.0);
  EXPECT_NEAR(matchToMatchTable[matchToMatchIndex(45, 10)], 1.0 - 0.1 - std::pow(10.0, -4.5), 1e-16);
}

}  // namespace

// Log10-space tables and sums against values computed with mpmath at 50
// digits, with long double arithmetic, and (for the exact table layout) with
// Python's float arithmetic over the C library.
#include "base/math/logspace.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "base/error.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNegInf = -kInf;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();
// log10(2): adding two equal probabilities gives log10(10^a + 10^a) = a + log10(2).
constexpr double kLog10Of2 = 0.3010299956639812;

// log10(10^a + 10^b) in long double, independent of the tables.
double referenceSum(double a, double b) {
  // Factoring out the larger value keeps 10^(lo - hi) within (0, 1], so large magnitudes never
  // overflow; e.g. a = -1, b = -2 gives -1 + log10(1.1) = -0.9586. A lo of -infinity makes the
  // power 0 and returns hi unchanged.
  const long double hi = std::max(a, b);
  const long double lo = std::min(a, b);
  return static_cast<double>(hi + std::log10(1.0L + std::pow(10.0L, lo - hi)));
}

// Expected results compare NaN with NaN and infinities exactly.
void expectSame(double got, double expected, double tolerance) {
  // NaN never compares equal, so it is checked with isnan; infinities need exact equality because
  // EXPECT_NEAR would subtract them and get NaN.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else if (std::isinf(expected)) {
    EXPECT_EQ(got, expected);
  } else {
    EXPECT_NEAR(got, expected, tolerance);
  }
}

// ---- Tables -------------------------------------------------------------

TEST(JacobianTable, EntriesAreBuiltFromTheDoubleExponent) {
  // Entry i is log10(1 + 10^y) with y the double -i times the double 0.0001.
  // Indices 225 to 686 are among those where -i / 10000 would round to a
  // different exponent and a different entry; values from Python floats.
  const struct {
    int index;
    double expected;
  } cases[] = {
      {0, 0.3010299956639812},         {1, 0.3009799985422125},       {225, 0.28992568983400413},
      {232, 0.2895848951721957},       {642, 0.2701152204331434},     {681, 0.2683134418362163},
      {686, 0.2680830740412813},       {12345, 0.024599512425555106}, {79999, 4.343944874929234e-09},
      {80000, 4.3429447709236736e-09},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // The float table must equal each double entry rounded to float, entry for entry.
    EXPECT_EQ(jacobianLog10Table[c.index], c.expected);
    EXPECT_EQ(jacobianLog10TableF[c.index], static_cast<float>(c.expected));
  }
  // 80001 entries cover differences 0 to 8 in steps of 0.0001 (80000 x 0.0001 = 8).
  EXPECT_EQ(jacobianLog10Table.size(), 80001u);
}

TEST(JacobianTable, FollowsTheExactFunctionEverywhere) {
  // mpmath values of log10(1 + 10^-d); the entries near d = 8 keep only about
  // eight digits (1 + 10^-8 rounds), which is 1e-17 in absolute terms.
  const struct {
    int index;
    double expected;
  } cases[] = {
      {0, 0.3010299956639812},   {1, 0.3009799985422126},       {2, 0.30093000717690654},
      {4999, 0.1193550754749855}, {5000, 0.11933104806609457},   {12345, 0.02459951242555512},
      {40000, 4.3427276862669634e-05}, {79999, 4.343944912445882e-09}, {80000, 4.342944797317794e-09},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_NEAR(jacobianLog10Table[c.index], c.expected, 1e-16);
  }
  // ASSERT stops at the first bad index rather than reporting up to 80001 failures.
  for (int i = 0; i < kJacobianLog10TableSize; ++i) {
    ASSERT_EQ(jacobianLog10TableF[i], static_cast<float>(jacobianLog10Table[i])) << i;
    if (i > 0) {
      // log10(1 + 10^-d) falls as d grows, so each entry must be strictly below the one before.
      ASSERT_LT(jacobianLog10Table[i], jacobianLog10Table[i - 1]) << i;
    }
  }
}

TEST(IntegerCaches, LogsAndFactorialsMatchHighPrecisionValues) {
  // log10(n!) from mpmath; n <= 200 comes from the start-up cache, larger n
  // from lgamma (or a cache enlarged by another test: the values agree).
  const struct {
    int n;
    double expected;
  } cases[] = {
      {1, 0.0},
      {2, 0.3010299956639812},
      {5, 2.0791812460476247},
      {20, 18.386124616877716},
      {170, 306.8607819948283},
      {200, 374.89688864004023},
      {201, 377.20008469746074},
      {1000, 2567.6046442221327},
      {100000, 456573.4508999709},
      {2147483646, 19107526478.720554},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // The cache sums its entries one by one: up to 200 roundings.
    EXPECT_NEAR(log10Factorial(c.n), c.expected, 1e-13 * std::max(1.0, c.expected));
    EXPECT_NEAR(log10FactorialF(c.n), c.expected, 2e-5 * std::max(1.0, c.expected));
    // log10Int must agree bitwise with std::log10, both inside and beyond the cache.
    EXPECT_EQ(log10Int(c.n), std::log10(static_cast<double>(c.n)));
    EXPECT_EQ(log10IntF(c.n), static_cast<float>(std::log10(static_cast<double>(c.n))));
  }
  // The cache holds at least the entries 0 to 200.
  EXPECT_GE(log10Cache.size(), 201u);
  // n = 0 gives log10(0) = -infinity for the integer and log10(0!) = log10(1) = 0 for the
  // factorial; negative n gives NaN in both precisions.
  EXPECT_EQ(log10Int(0), kNegInf);
  EXPECT_EQ(log10Factorial(0), 0.0);
  EXPECT_TRUE(std::isnan(log10Int(-1)));
  EXPECT_TRUE(std::isnan(log10Factorial(-1)));
  EXPECT_EQ(log10IntF(0), -kInfF);
  EXPECT_EQ(log10FactorialF(0), 0.0f);
  EXPECT_TRUE(std::isnan(log10IntF(-1)));
  EXPECT_TRUE(std::isnan(log10FactorialF(-1)));
}

TEST(IntegerCaches, GrowthContinuesTheSums) {
  const double before200 = log10Factorial(200);
  // Grows the caches to 1200 entries; the later request for 10 must leave them at that size. The
  // exact size 1200 holds only if no earlier test grew them further.
  initLog10Cache(1200);
  initLog10CacheF(1200);
  initLog10Cache(10);  // never shrinks
  ASSERT_EQ(log10Cache.size(), 1200u);
  ASSERT_EQ(log10FactorialCache.size(), 1200u);
  ASSERT_EQ(log10CacheF.size(), 1200u);
  // Growing must leave the existing cumulative sums bitwise unchanged.
  EXPECT_EQ(log10Factorial(200), before200);
  EXPECT_NEAR(log10Factorial(1000), 2567.6046442221327, 1e-11);
  // 0.05 on 2567 is about 2e-5 relative, room for float accumulation over 1000 terms.
  EXPECT_NEAR(log10FactorialF(1000), 2567.6046442221327, 0.05);
  EXPECT_EQ(log10Int(1000), 3.0);
  // Entry 0 is log10(0).
  EXPECT_EQ(log10Cache[0], kNegInf);
}

TEST(Binomial, CoefficientsMatchHighPrecisionValues) {
  const struct {
    int n;
    int k;
    double expected;
  } cases[] = {
      {10, 3, 2.0791812460476247},   {52, 5, 6.41479959542523},      {1000, 500, 299.43182715186373},
      {250, 1, 2.3979400086720375},  {300, 299, 2.4771212547196626}, {5, 0, 0.0},
      {5, 5, 0.0},                   {0, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " choose " << c.k);
    EXPECT_NEAR(log10BinomialCoefficient(c.n, c.k), c.expected, 1e-12);
    EXPECT_NEAR(log10BinomialCoefficientF(c.n, c.k), c.expected, 1e-3);
  }
  // k above n and any negative argument give NaN.
  for (const auto& [n, k] : std::vector<std::pair<int, int>>{{3, 5}, {-1, 0}, {4, -1}, {-3, -5}}) {
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(n, k))) << n << " " << k;
    EXPECT_TRUE(std::isnan(log10BinomialCoefficientF(n, k))) << n << " " << k;
  }
}

// The result is log10 of C(n, k) p^k (1 - p)^(n - k), with p passed as log10p. E.g. n = 10, k = 3,
// p = 0.25: 120 x 0.015625 x 0.1335 = 0.2503, and log10 of that is -0.6016. With p = 0.01 and n =
// 30, both k = 0 and k = 30 (p and 1 - p swapped) give 30 x log10(0.99) = -0.1309.
TEST(Binomial, ProbabilitiesMatchHighPrecisionValues) {
  const struct {
    int n;
    int k;
    double log10p;
    double expected;
  } cases[] = {
      {10, 3, -0.6020599913279624, -0.601569884194362},
      {30, 0, -2.0, -0.13094416207350254},
      {30, 30, -0.004364805402450085, -0.13094416207350254},
      {500, 123, -0.5228787452803375, -2.9491861658359557},
      {7, 2, -30.0, -58.67778070526608},
      // A probability a rounding step above one counts as one.
      {5, 5, 1e-19, 5e-19},
      {5, 5, 9e-19, 4.5e-18},
      // Certain outcomes: p = 1 with every trial a success, p = 0 with none.
      {5, 5, 0.0, 0.0},
      {6, 0, kNegInf, 0.0},
      // Impossible outcomes.
      {5, 4, 0.0, kNegInf},
      {6, 1, kNegInf, kNegInf},
      // Not a probability.
      {5, 2, 1.1e-18, kNaN},
      {5, 2, 0.5, kNaN},
      {3, 5, -0.3, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.k << " " << c.log10p);
    // A log10p of 1e-19 or 9e-19 counts as p = 1 and yields k x log10p, while 1.1e-18 is already
    // refused. The n >= 0 guard keeps a NaN factorial from making the float tolerance NaN; for n =
    // 500, log10(500!) is about 1134, giving roughly 4.6e-4.
    expectSame(log10BinomialProbability(c.n, c.k, c.log10p), c.expected, 1e-12);
    // The float factorials carry a relative error of a few 1e-8 each.
    expectSame(log10BinomialProbabilityF(c.n, c.k, static_cast<float>(c.log10p)), c.expected,
               1e-5 + 4e-7 * (c.n >= 0 ? log10Factorial(c.n) : 0.0));
  }
}

// ---- Sums ---------------------------------------------------------------

TEST(ExactSum, MatchesHighPrecisionValues) {
  // E.g. {-1, -2, -3}: 0.1 + 0.01 + 0.001 = 0.111, and log10(0.111) = -0.9547. -infinity entries
  // add nothing, and NaN wins wherever it stands.
  const struct {
    std::vector<double> values;
    double expected;
  } cases[] = {
      {{-1.0, -2.0, -3.0}, -0.9546770212133425},
      {{0.0, 0.0}, 0.3010299956639812},
      {{-300.0, -301.5, -299.25, -310.0}, -299.1768495890275},
      {{-5.0, kNegInf, -5.0}, -4.698970004336019},
      {{2.5}, 2.5},
      {{-1e-05, -2e-05, -7.0, -20.0, -0.5}, 0.3647683301699924},
      {{kNegInf, kNegInf}, kNegInf},
      {{kNegInf}, kNegInf},
      {{-1.0, kNaN}, kNaN},
      {{kNaN, -1.0}, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    // The pointer-range form and the container form must agree.
    expectSame(log10SumLog10(c.values.data(), c.values.data() + c.values.size()), c.expected, 1e-14);
    expectSame(log10SumLog10(c.values), c.expected, 1e-14);
    std::vector<float> floats(c.values.begin(), c.values.end());
    // Float tolerance is relative once the result passes 1 in magnitude.
    expectSame(log10SumLog10F(floats), c.expected, 1e-5 * std::max(1.0, std::fabs(c.expected)));
  }
}

TEST(ExactSum, ArrayFormsCoverTheirRangeOnly) {
  const std::vector<double> values = {-100.0, -1.0, -2.0, -3.0, 5.0};
  // Half-open index ranges: (1, 4) sums -1, -2 and -3, while (4) runs from index 4 to the end and
  // leaves only 5.0.
  EXPECT_NEAR(log10SumLog10(values, 1, 4), -0.9546770212133425, 1e-14);
  EXPECT_NEAR(log10SumLog10(values, 4), 5.0, 1e-14);
  // Any empty range sums to zero probability, -infinity.
  EXPECT_EQ(log10SumLog10(values, 2, 2), kNegInf);  // nothing to add
  EXPECT_EQ(log10SumLog10(values.data(), values.data()), kNegInf);
  const std::vector<float> floats(values.begin(), values.end());
  EXPECT_NEAR(log10SumLog10F(floats, 1, 4), -0.9546770212133425, 1e-5);
  // A range beyond the array is refused rather than read.
  EXPECT_THROW(log10SumLog10(values, 2, 6), InvalidArgument);
  // A start past the end and a start after the stop throw as well.
  EXPECT_THROW(log10SumLog10(values, 6), InvalidArgument);
  EXPECT_THROW(log10SumLog10(values, 3, 2), InvalidArgument);
  EXPECT_THROW(log10SumLog10F(floats, 0, 9), InvalidArgument);
}

TEST(ApproximateSum, EdgeValuesNeverLeaveTheTable) {
  constexpr double kMax = DBL_MAX;
  const struct {
    const char* name;
    double a;
    double b;
    double expected;
  } cases[] = {
      {"equal values use entry 0", -3.0, -3.0, -3.0 + kLog10Of2},
      {"adjacent doubles", 1.0, std::nextafter(1.0, 0.0), 1.0 + kLog10Of2},
      {"denormal difference", 5e-324, 0.0, kLog10Of2},
      {"zero probability second", -2.0, kNegInf, -2.0},
      {"zero probability first", kNegInf, -2.0, -2.0},
      {"both zero probability", kNegInf, kNegInf, kNegInf},
      {"difference exactly 8", 0.0, -8.0, 0.0},
      {"difference exactly 8, swapped", -8.0, 0.0, 0.0},
      {"difference just below 8 uses the last entry", 0.0, -7.99999999, 4.3429447709236736e-09},
      {"difference overflows", 1e308, -1e308, 1e308},
      {"largest values", kMax, kMax, kMax},
      {"largest against lowest", kMax, -kMax, kMax},
      {"infinite values", kInf, kInf, kInf},
      {"infinity against zero probability", kInf, kNegInf, kInf},
      {"infinity against a number", 5.0, kInf, kInf},
      {"NaN first", kNaN, 0.0, kNaN},
      {"NaN second", 0.0, kNaN, kNaN},
      {"NaN with zero probability", kNaN, kNegInf, kNaN},
      {"zero probability with NaN", kNegInf, kNaN, kNaN},
      {"NaN with infinity", kInf, kNaN, kNaN},
      {"both NaN", kNaN, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Differences of 8 or more return the larger value alone. 7.99999999 still adds the final
    // entry, index 80000. A difference that overflows to infinity also returns the larger value.
    expectSame(approxLog10SumLog10(c.a, c.b), c.expected, 1e-15);
    // The expectations are cast to float too, so 1e308 and DBL_MAX become infinities on both sides
    // and 5e-324 becomes 0.
    expectSame(approxLog10SumLog10F(static_cast<float>(c.a), static_cast<float>(c.b)),
               static_cast<float>(c.expected), 1e-7);
  }
}

TEST(ApproximateSum, WithinATenThousandthOfTheExactSum) {
  // Differences from 0 to beyond 8 in steps that fall between table entries,
  // at several magnitudes of the larger value.
  for (const double hi : {0.0, -0.5, -37.25, -1234.5678, 12.0}) {
    // The step 0.000731 is no multiple of the 0.0001 table step, so lookups land between entries;
    // running to 9 also covers differences past the table.
    for (double diff = 0; diff < 9; diff += 0.000731) {
      const double lo = hi - diff;
      const double expected = referenceSum(hi, lo);
      ASSERT_NEAR(approxLog10SumLog10(hi, lo), expected, 1e-4) << hi << " " << lo;
      // The order of the arguments must not change the result.
      ASSERT_NEAR(approxLog10SumLog10(lo, hi), expected, 1e-4) << hi << " " << lo;
      // Float cannot hold a value such as -1234.5678 exactly, hence the term that grows with |hi|.
      ASSERT_NEAR(approxLog10SumLog10F(static_cast<float>(hi), static_cast<float>(lo)), expected,
                  1e-4 + 1e-6 * std::fabs(hi))
          << hi << " " << lo;
    }
  }
  // Three values: (a + (b + c)).
  const struct {
    double a, b, c;
  } triples[] = {{-1, -1, -1}, {-0.3, -5.2, -2.9}, {-20, -20.0001, kNegInf}, {kNegInf, -3, -3}};
  for (const auto& t : triples) {
    // The three-argument form is checked as a + (b + c); 2e-4 allows two table lookups.
    const double expected = referenceSum(t.a, referenceSum(t.b, t.c));
    EXPECT_NEAR(approxLog10SumLog10(t.a, t.b, t.c), expected, 2e-4);
    EXPECT_NEAR(approxLog10SumLog10F(static_cast<float>(t.a), static_cast<float>(t.b), static_cast<float>(t.c)),
                expected, 2e-4);
  }
  EXPECT_EQ(approxLog10SumLog10(kNegInf, kNegInf, kNegInf), kNegInf);
  // A NaN in the middle position still reaches the result.
  EXPECT_TRUE(std::isnan(approxLog10SumLog10(-1, kNaN, -2)));
  EXPECT_TRUE(std::isnan(approxLog10SumLog10F(-1, kNaNF, -2)));
}

// ---- Normalisation and powers -------------------------------------------

TEST(Normalize, MatchesHighPrecisionValues) {
  const std::vector<double> input = {-1.0, -2.5, -0.25, -4.0};
  const std::vector<double> linear = {0.1502395713781288, 0.004750992402423293, 0.8448591966480697,
                                      0.0001502395713781288};
  const std::vector<double> logs = {-0.823215664084747, -2.323215664084747, -0.07321566408474695,
                                    -3.823215664084747};
  const std::vector<double> shifted = {-0.75, -2.25, 0.0, -3.75};
  // Input -1, -2.5, -0.25, -4 is 0.1, 0.00316, 0.5623 and 0.0001 linearly, summing to 0.6657.
  // Linear output divides by that (0.5623 / 0.6657 = 0.8449). Log output subtracts log10(0.6657) =
  // -0.1768. Kept log space subtracts the maximum, -0.25.
  const struct {
    bool takeLog10;
    bool keepInLogSpace;
    // A reference to vectors that outlive the case table.
    const std::vector<double>& expected;
  } cases[] = {
      {false, false, linear},
      {true, false, logs},
      {false, true, shifted},
      {true, true, shifted},  // keeping log space wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.takeLog10 << c.keepInLogSpace);
    std::vector<double> values = input;
    normalizeFromLog10(values, c.takeLog10, c.keepInLogSpace);
    std::vector<float> floats(input.begin(), input.end());
    normalizeFromLog10F(floats, c.takeLog10, c.keepInLogSpace);
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(values[i], c.expected[i], 1e-15 * std::max(1.0, std::fabs(c.expected[i])));
      EXPECT_NEAR(floats[i], c.expected[i], 1e-6 * std::max(1.0, std::fabs(c.expected[i])));
    }
  }
}

TEST(Normalize, EqualValuesAndEmptyRanges) {
  for (const int n : {1, 2, 3, 7}) {
    SCOPED_TRACE(n);
    std::vector<double> linear(n, -42.5), logs(n, -42.5), kept(n, -42.5);
    normalizeFromLog10(linear);
    normalizeFromLog10(logs, true);
    normalizeFromLog10(kept, false, true);
    for (int i = 0; i < n; ++i) {
      // Equal inputs give 1/n each linearly, -log10(n) in log form, and exactly 0 after the
      // maximum is subtracted.
      EXPECT_NEAR(linear[i], 1.0 / n, 1e-15);
      EXPECT_NEAR(logs[i], -std::log10(static_cast<double>(n)), 1e-14);
      EXPECT_EQ(kept[i], 0.0);
    }
  }
  std::vector<double> empty;
  normalizeFromLog10(empty);
  EXPECT_TRUE(empty.empty());
  double one = -3;
  // A range from a pointer to itself leaves the value untouched.
  normalizeFromLog10(&one, &one);  // empty range: untouched
  EXPECT_EQ(one, -3);
}

TEST(Powers, TenToTheX) {
  const struct {
    double x;
    double expected;
  } cases[] = {{0, 1}, {1, 10}, {-1, 0.1}, {2.5, 316.22776601683796}, {-300, 1e-300}, {kNegInf, 0}, {400, kInf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // Where the expected value is 0 the tolerance is 0, so 10^-infinity, and the float underflow
    // of 10^-300, must come out exactly zero; 10^400 overflows to infinity.
    expectSame(pow10(c.x), c.expected, 1e-15 * std::fabs(c.expected));
    expectSame(pow10F(static_cast<float>(c.x)), static_cast<float>(c.expected),
               1e-6 * std::fabs(static_cast<float>(c.expected)));
  }
  EXPECT_TRUE(std::isnan(pow10(kNaN)));
}

}  // namespace

// Special functions and the rank-sum z-score against values computed with
// mpmath at 50 digits (digamma, inverse error functions) and a brute-force
// enumeration over raw observations (Mann-Whitney), with Boost.Math as a
// second, independent oracle over dense grids.
#include "base/math/functions.h"

#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"

namespace {

struct FunctionCase {
  double x;
  double expected;
};

double relativeError(double got, double expected) {
  return std::fabs(got - expected) / std::fabs(expected);
}

std::string dollarLine() { return std::string(72, '$'); }

// ---- Digamma ------------------------------------------------------------

TEST(Digamma, MatchesHighPrecisionValues) {
  // Rows cover the series with upward recurrence (x <= 10), downward
  // recurrence (0 < x < 1 and negative x), the asymptotic branch (x > 10),
  // beyond the point where its correction vanishes (x > 2^26.5), and the
  // reflection for x < -10.
  const FunctionCase cases[] = {
  {1, -0.5772156649015329},
  {2, 0.42278433509846713},
  {0.5, -1.9635100260214235},
  {11, 2.351752589066721},
  {-0.5, 0.03648997397857652},
  {10, 2.251752589066721},
  {10.000001, 2.2517526942330512},
  {0.001, -1000.5755719318103},
  {1e-8, -100000000.57721564},
  {3.7, 1.1671535393615113},
  {9.99, 2.250700372831201},
  {25.3, 3.210911380182536},
  {1000, 6.907255195648812},
  {1e8, 18.420680738952367},
  {1e15, 34.538776394910684},
  {-0.1, 9.245073050052948},
  {-1.5, 0.7031566406452432},
  {-9.5, 2.3030010342976865},
  {-10.5, 2.3982391295357814},
  {-25.25, 6.390090103854888},
  {-3.999, -998.4908138087342},
  {1.4616321449683623, -9.241265521729427e-17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const double got = DPSI(c.x);
    // Negative arguments lose a little to cancellation against pi / tan(pi x);
    // the function's own error estimate bounds it.
    const double tolerance = c.x > 0 ? 2e-15 : std::max(4e-15, 8 * DPSIError() / std::fabs(c.expected));
    if (std::fabs(c.expected) < 1e-10) {
      EXPECT_NEAR(got, c.expected, 1e-15);  // the positive zero of psi
    } else {
      EXPECT_LE(relativeError(got, c.expected), tolerance) << got;
    }
    EXPECT_EQ(DPSIErrorCode(), 0);
  }
}

TEST(Digamma, PublishedReferenceValues) {
  // The classic routine's own outputs, to the last bit or the next double.
  const FunctionCase cases[] = {
      {1, -0.5772156649015329}, {2, 0.42278433509846713},  {0.5, -1.9635100260214235},
      {11, 2.3517525890667215}, {-0.5, 0.03648997397857645},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_LE(std::fabs(DPSI(c.x) - c.expected), 2 * std::fabs(std::nextafter(c.expected, 0.0) - c.expected));
  }
}

TEST(Digamma, AgreesWithBoostOverAGrid) {
  constexpr double kEps = 2.220446049250313e-16;
  constexpr double kPi = 3.141592653589793;
  for (double x = -30.05; x < 60; x += 0.0731) {
    SCOPED_TRACE(x);
    const double expected = boost::math::digamma(x);
    const double got = DPSI(x);
    // For negative x the reflection term pi / tan(pi x) inherits the rounding
    // of pi * x (about |x| eps), magnified by its slope pi^2 / sin^2(pi x).
    const double s = std::sin(kPi * x);
    const double reflection = x < 0 ? 4 * kEps * kPi * kPi * std::fabs(x) / (s * s) : 0;
    EXPECT_LE(std::fabs(got - expected), 8 * kEps * std::max(1.0, std::fabs(expected)) + reflection);
  }
}

TEST(Digamma, PolesThrowInsteadOfEndingTheProcess) {
  const struct {
    double x;
    const char* message;
  } cases[] = {
      {0.0, "X is 0.0"},
      {-0.0, "X is 0.0"},
      {-1, "X is a negative integer"},
      {-3, "X is a negative integer"},
      {-10, "X is a negative integer"},
      {-11, "X is a negative integer"},
      {-1e6, "X is a negative integer"},
      {-std::numeric_limits<double>::infinity(), "X is a negative integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    try {
      DPSI(c.x);
      ADD_FAILURE() << "no exception";
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Error: ", 0), 0u) << e.what();
    }
  }
  // The state recovers with the next good call.
  EXPECT_NEAR(DPSI(2), 0.42278433509846713, 1e-15);
  EXPECT_EQ(DPSIErrorCode(), 0);
}

TEST(Digamma, NearANegativePoleWarnsAndStillAnswers) {
  // Within 1e-9 of -3 the cancellation costs about eps * x * b^2 / psi of
  // relative accuracy, far above 2^-26: a warning, not a failure.
  for (const double x : {-3 + 1e-9, -12 - 1e-10}) {
    SCOPED_TRACE(x);
    testing::internal::CaptureStderr();
    const double got = DPSI(x);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(DPSIErrorCode(), -3);
    EXPECT_GT(DPSIError(), 1.4901161193847656e-08);
    EXPECT_EQ(report.rfind(" \n" + dollarLine() + "\n SUBPROGRAM DPSI REPORTS ERROR NO.   -3\n", 0), 0u) << report;
    EXPECT_NE(report.find("Desired precision not achieved because X is too near a negative integer \n"
                          "or a zero of PSI(x) \nTOL\t = 1.49012e-08 \nERR\t = "),
              std::string::npos)
        << report;
    EXPECT_EQ(report.substr(report.size() - 75), dollarLine() + "\n \n");
    // The value is still close: psi has a simple pole with residue -1.
    const double pole = std::round(x);
    // pi * x is rounded to about |x| * 1e-16, so next to the pole the
    // value keeps only about five digits: that is what the warning says.
    EXPECT_NEAR(got * (x - pole), -1, 1e-4);
  }
  DPSI(1);
  EXPECT_EQ(DPSIErrorCode(), 0);
}

TEST(Digamma, NotANumberPassesThrough) {
  EXPECT_TRUE(std::isnan(DPSI(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(DPSI(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
}

// ---- Chebyshev helpers --------------------------------------------------

TEST(ChebyshevSeries, EvaluatesAgainstTheCosineForm) {
  // sum' c_k T_k(cos t) = c_0 / 2 + sum c_k cos(k t).
  const std::vector<double> cs = {0.75, -0.5, 0.25, 0.125, -0.0625};
  for (const double t : {0.0, 0.3, 1.1, 2.0, 3.14159}) {
    SCOPED_TRACE(t);
    double expected = cs[0] / 2;
    for (size_t k = 1; k < cs.size(); ++k) expected += cs[k] * std::cos(static_cast<double>(k) * t);
    EXPECT_NEAR(DCSEVL(cs.data(), static_cast<long>(cs.size()), std::cos(t)), expected, 1e-15);
  }
  // Fewer terms: only the leading ones count.
  EXPECT_DOUBLE_EQ(DCSEVL(cs.data(), 1, 0.4), 0.375);
  EXPECT_DOUBLE_EQ(DCSEVL(cs.data(), 2, 0.4), 0.375 - 0.5 * 0.4);
}

TEST(ChebyshevSeries, BadTermCountsAreReported) {
  const std::vector<double> cs(1001, 0.0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(DCSEVL(cs.data(), 0, 0.5), 0.0);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, " \n" + dollarLine() + "\n SUBPROGRAM DCSEVL REPORTS ERROR NO.    1\nNUMBER OF TERMS .LE. 0 \n\tARG =     0\n" +
                        dollarLine() + "\n \n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(DCSEVL(cs.data(), 1001, 0.5), 0.0);
  report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("NUMBER OF TERMS .GT. 1000 \n\tARG =  1001\n"), std::string::npos) << report;
}

TEST(ChebyshevTermCount, CountsTermsForTheAccuracy) {
  const double cs[] = {1, 0.5, 1e-3, 1e-6, 1e-9};
  const struct {
    long nos;
    double eta;
    long expected;
    bool reported;
  } cases[] = {
      {5, 1e-5, 3, false},    // 1e-9 + 1e-6 stay below, 1e-3 does not
      {5, 1e-2, 2, false},    // only the 0.5 term tips the tail sum over
      {5, 10, 1, false},      // nothing beyond the first term matters
      {5, 1e-12, 5, true},    // the last term alone is too big: series too short
      {1, 1e-5, 1, true},     // a single coefficient cannot be judged
      {0, 1e-5, 0, true},     // no coefficients at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nos << " " << c.eta);
    long count = -99;
    testing::internal::CaptureStderr();
    DINITS(cs, c.nos, c.eta, &count);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, c.expected);
    EXPECT_EQ(!report.empty(), c.reported) << report;
  }
  long count = 0;
  testing::internal::CaptureStderr();
  DINITS(cs, 5, 1e-12, &count);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " \n" + dollarLine() + "\n SUBPROGRAM DINITS REPORTS ERROR NO.    2\nRequested accuracy ETA is too small. \n" +
                "ETA\t = 1e-12 \n" + dollarLine() + "\n \n");
}

// ---- Inverse error functions -------------------------------------------

TEST(InverseErrorFunction, ComplementMatchesHighPrecisionValues) {
  // Rows straddle every series boundary: a = |1 - x| = 0.8 (0.2, 0.19 and
  // 1.8, 1.81), tails of 0.0025 and of 5e-16, and reach 1e-300.
  const FunctionCase cases[] = {
  {1e-300, 26.209469960516124},
  {1e-100, 15.065574702592645},
  {1e-20, 6.601580622355143},
  {4.9e-16, 5.737429608521501},
  {5e-16, 5.735694354927136},
  {1e-10, 4.572824967389486},
  {0.001, 2.3267537655135246},
  {0.0024999, 2.1378337925766084},
  {0.0025, 2.1378252338818506},
  {0.01, 1.8213863677184496},
  {0.19, 0.9267193774955287},
  {0.2, 0.9061938024368232},
  {0.5, 0.4769362762044699},
  {0.9, 0.08885599049425767},
  {1.1, -0.08885599049425777},
  {1.5, -0.4769362762044699},
  {1.8, -0.9061938024368233},
  {1.81, -0.9267193774955288},
  {1.99, -1.8213863677184494},
  {1.9999999999, -4.572824958544925},
  {1.9999999999999998, -5.805018683193453},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_LE(relativeError(erfcInv(c.x), c.expected), 4e-16) << erfcInv(c.x);
  }
  EXPECT_EQ(erfcInv(1), 0.0);
  EXPECT_EQ(erfcInv(0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(erfcInv(2), -std::numeric_limits<double>::infinity());
}

TEST(InverseErrorFunction, MatchesHighPrecisionValues) {
  const FunctionCase cases[] = {
  {0.1, 0.08885599049425769},
  {-0.3, -0.2724627147267543},
  {0.8, 0.9061938024368233},
  {0.80001, 0.9062139484884317},
  {0.95, 1.3859038243496777},
  {0.9975, 2.1378252338818555},
  {0.9976, 2.146544515902623},
  {-0.999999, -3.458910737275499},
  {0.9999999999999, 5.261483331372676},
  {0.9999999999999999, 5.8635847487551676},
  {-0.9999999999999998, -5.805018683193453},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_LE(relativeError(erfInv(c.x), c.expected), 4e-16) << erfInv(c.x);
  }
  EXPECT_EQ(erfInv(0), 0.0);
}

TEST(InverseErrorFunction, AgreesWithBoostAndIsOddAboutOne) {
  for (int i = 1; i < 16384; ++i) {
    const double x = i / 8192.0;  // (0, 2), dyadic so that 2 - x is exact
    SCOPED_TRACE(x);
    const double got = erfcInv(x);
    EXPECT_LE(std::fabs(got - boost::math::erfc_inv(x)), 4e-16 * std::max(1.0, std::fabs(got)));
    EXPECT_EQ(got, -erfcInv(2 - x));
    const double a = x - 1;  // (-1, 1)
    EXPECT_LE(std::fabs(erfInv(a) - boost::math::erf_inv(a)), 4e-16 * std::max(1.0, std::fabs(erfInv(a))));
  }
  for (double c = 1e-3; c > 1e-300; c *= 0.037) {
    SCOPED_TRACE(c);
    EXPECT_LE(relativeError(erfcInv(c), boost::math::erfc_inv(c)), 4e-16);
  }
}

// ---- Mann-Whitney -------------------------------------------------------

constexpr int kNoDirection = 99;

TEST(MannWhitney, MatchesEnumerationAndNormalApproximation) {
  // Expected z-scores from raw observations: average ranks by sorting, the
  // exact mid-p lower tail by enumerating every choice of sample-1 positions
  // (both samples up to 9), otherwise the tie-corrected normal approximation
  // with a continuity correction of one half towards zero (or against the
  // given direction), evaluated with integers of unlimited size.
  const struct {
    const char* name;
    int direction;
    int m;
    int n;
    RankSumCounts counts;
    double expected;
  } cases[] = {
    {"interleaved, exact", kNoDirection, 3, 4, {{1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {0, 1}}, -1.0062699858608397},
    {"ties, exact 9 by 9", kNoDirection, 9, 9, {{2, 0}, {1, 2}, {3, 1}, {0, 1}, {1, 2}, {0, 1}, {2, 1}, {0, 1}}, -1.0687301554580715},
    {"sample 1 lowest", kNoDirection, 5, 6, {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}, -3.0666803114797605},
    {"sample 1 highest", kNoDirection, 3, 2, {{0, 1}, {0, 1}, {1, 0}, {1, 0}, {1, 0}}, 1.6448536269514726},
    {"heavy ties, exact 9 by 2", kNoDirection, 9, 2, {{4, 1}, {3, 0}, {2, 1}}, -0.2298841175792321},
    {"sample 2 inside sample 1, exact 2 by 8", kNoDirection, 2, 8, {{1, 0}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 0}}, 0.0},
    {"all equal, exact", kNoDirection, 4, 5, {{4, 5}}, 0.0},
    {"one each", kNoDirection, 1, 1, {{1, 0}, {0, 1}}, -0.6744897501960817},
    {"m 10 n 3, normal", kNoDirection, 10, 3, {{1, 0}, {2, 0}, {1, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 0}, {0, 1}}, -1.1032563234513806},
    {"10 by 10 ties", kNoDirection, 10, 10, {{2, 0}, {2, 1}, {2, 2}, {2, 1}, {2, 1}, {0, 2}, {0, 2}, {0, 1}}, -2.1749355915948883},
    {"10 by 10 direction up", 1, 10, 10, {{2, 0}, {2, 1}, {2, 2}, {2, 1}, {2, 1}, {0, 2}, {0, 2}, {0, 1}}, -2.2512491211245336},
    {"10 by 10 direction down", -1, 10, 10, {{2, 0}, {2, 1}, {2, 2}, {2, 1}, {2, 1}, {0, 2}, {0, 2}, {0, 1}}, -2.1749355915948883},
    {"10 by 10 direction zero", 0, 10, 10, {{2, 0}, {2, 1}, {2, 2}, {2, 1}, {2, 1}, {0, 2}, {0, 2}, {0, 1}}, -2.213092356359711},
    {"all equal, normal", kNoDirection, 12, 4, {{12, 4}}, 0.0},
    {"deep pileup, m n beyond 32 bits", kNoDirection, 50000, 65000, {{20000, 10000}, {15000, 20000}, {10000, 15000}, {5000, 20000}}, -106.63672539489883},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int* direction = c.direction == kNoDirection ? nullptr : &c.direction;
    EXPECT_NEAR(mannWhitneyZ(direction, c.m, c.n, c.counts), c.expected, 1e-12);
  }
}

TEST(MannWhitney, EmptySampleIsNotANumber) {
  EXPECT_TRUE(std::isnan(mannWhitneyZ(nullptr, 0, 3, {{0, 3}})));
  EXPECT_TRUE(std::isnan(mannWhitneyZ(nullptr, 3, 0, {{3, 0}})));
  EXPECT_TRUE(std::isnan(mannWhitneyZ(nullptr, 0, 0, {})));
}

TEST(MannWhitney, InconsistentCountsAreRejected) {
  // Counts that do not add up to the sample sizes would index the exact
  // distribution out of range; they are refused.
  const struct {
    int m;
    int n;
    RankSumCounts counts;
  } cases[] = {
      {3, 3, {{1, 1}, {1, 1}}},            // too few observations
      {2, 2, {{2, 1}, {1, 1}}},            // too many in sample 1
      {2, 2, {{3, 1}, {-1, 1}}},           // negative count
      {12, 12, {{10, 12}}},                // normal branch too
      {-1, 2, {{0, 2}}},                   // negative size
  };
  for (const auto& c : cases) {
    EXPECT_THROW(mannWhitneyZ(nullptr, c.m, c.n, c.counts), InvalidArgument);
  }
}

}  // namespace

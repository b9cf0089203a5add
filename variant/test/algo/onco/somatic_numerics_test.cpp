// The allele-fraction model, the power tables and the genotype models
// against their worked values and against an independent recomputation
// (onco_oracle.py: numpy's psi and gammaln, scipy's binomial).
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/DiploidLikelihoodModel.h"
#include "algo/onco/MedianAndMad.h"
#include "algo/onco/PowerTables.h"
#include "algo/onco/SomaticLikelihoodModel.h"
#include "testutil.h"

namespace {

const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/onco_oracle.py";

double f32(double x) { return double(float(x)); }

// Runs the Python oracle in the given mode on one input file and returns its stdout. Status starts
// at -1, so a status the shell never sets still fails the check. The output is returned either
// way, so the caller's size check fails next to the printed script text.
std::string oracle(const std::string& mode, const std::string& input) {
  int status = -1;
  std::string out = testutil::shell("/usr/bin/python3 " + testutil::quote(kOracle) + " " + mode + " " +
                                    testutil::quote(input), &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The 1e-6 tolerance at x = 1e-6 is absolute on a result near -1e6. It still demands about twelve
// significant digits, close to the 1e-14 the other cases use near 1.
TEST(SomaticModel, DigammaWorkedValues) {
  struct Case {
    double x, psi, tolerance;
  } cases[] = {
      {1.0, -0.5772156649015329, 1e-14},
      {0.5, -1.9635100260214235, 1e-14},
      {1e-6, -1000000.5772156649, 1e-6},
      {100.0, 4.600161852738087, 1e-14},
  };
  for (const Case& c : cases) EXPECT_NEAR(somatic::digamma(c.x), c.psi, c.tolerance) << c.x;
}

TEST(SomaticModel, SmallCases) {
  // No reads: the prior comes back and the evidence is 0.
  std::vector<double> alpha;
  // With zero reads the likelihood vectors are empty, and the posterior must come back as the
  // prior {2, 3} unchanged.
  somatic::getAlleleFractionsPosterior(0, 2, {}, {2.0, 3.0}, alpha);
  EXPECT_EQ(alpha, (std::vector<double>{2.0, 3.0}));
  EXPECT_EQ(somatic::log10Evidence(0, 2, {}, {}, {2.0, 3.0}), 0.0);
  // One allele: every read belongs to it.
  const std::vector<double> one{-0.5, -1.25, -2.0};
  std::vector<double> lin;
  for (double v : one) lin.push_back(std::pow(10.0, v));
  // The first likelihood argument takes linear values, 10 raised to each log10 entry. With one
  // allele each of the three reads is wholly assigned to it, so alpha is the prior 1.5 plus 3
  // reads, 4.5.
  somatic::getAlleleFractionsPosterior(3, 1, lin, {1.5}, alpha);
  EXPECT_DOUBLE_EQ(alpha[0], 4.5);
  // With a single allele the evidence is just the sum of the rows' log10 likelihoods, -0.5 - 1.25
  // - 2.0 = -3.75, whatever the prior.
  EXPECT_NEAR(somatic::log10Evidence(3, 1, one, lin, {1.0}), -3.75, 1e-12);
  std::vector<double> odds{7.0};
  // Odds starts non-empty, so the check shows that the call clears it when a lone allele has
  // nothing to be compared against.
  somatic::getAlleleLog10Odds(3, 1, one, odds);
  EXPECT_TRUE(odds.empty());
}

// Rows far below the smallest double, and rows with no finite value at all,
// must neither hang the iteration nor poison the result.
TEST(SomaticModel, UnderflowingRowsConvergeAndAgreeWithShiftedRows) {
  // Three reads by two alleles, read by read. Every value lies hundreds of orders below the
  // smallest double, so 10 to these powers is 0.
  const std::vector<double> low{-1000, -1003, -1200, -1201, -900, -905};
  std::vector<double> shifted;
  // Adds 1000 to row 0, 1200 to row 1 and 900 to row 2. This gives rows {0, -3}, {0, -1} and {0,
  // -5}: the same shape within each row, at a representable level.
  for (size_t i = 0; i < low.size(); ++i) shifted.push_back(low[i] + (i < 2 ? 1000 : i < 4 ? 1200 : 900));
  std::vector<double> a, b;
  somatic::getAlleleLog10Odds(3, 2, low, a);
  somatic::getAlleleLog10Odds(3, 2, shifted, b);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(std::isfinite(a[0]));
  // The evidence carries the rows' own level; the odds only the shape.
  EXPECT_NEAR(a[0], b[0], 1e-9);
  // A fourth read with both alleles at -infinity carries no information, so the odds must match
  // the three-read result.
  std::vector<double> withDeadRow = low;
  withDeadRow.insert(withDeadRow.end(), {-INFINITY, -INFINITY});
  somatic::getAlleleLog10Odds(4, 2, withDeadRow, b);
  EXPECT_NEAR(a[0], b[0], 1e-9);
  std::vector<double> alpha;
  // These are linear likelihoods whose first row is all zero: that read favours no allele. The
  // posterior must stay finite instead of dividing zero by zero.
  somatic::getAlleleFractionsPosterior(2, 2, {0, 0, 0.5, 0.5}, {1, 1}, alpha);
  EXPECT_TRUE(std::isfinite(alpha[0]) && std::isfinite(alpha[1]));
}

TEST(SomaticModel, AgreesWithNumpyOnRandomMatrices) {
  testutil::TempDir dir;
  const std::string in = dir.path() + "/matrices.txt";
  // A fixed seed makes the matrices, and so the oracle's answers, the same on every run.
  std::mt19937_64 rng(20261213);
  std::uniform_real_distribution<double> unit(0, 1);
  struct Matrix {
    uint64_t n, k;
    std::vector<double> prior, logL;
  };
  std::vector<Matrix> matrices;
  // Zero reads is included so the empty case is also compared. Each read count is crossed with 1
  // to 5 alleles, 35 matrices in all.
  const uint64_t reads[] = {0, 1, 2, 7, 30, 120, 500};
  for (uint64_t n : reads) {
    for (uint64_t k = 1; k <= 5; ++k) {
      Matrix m{n, k, {}, {}};
      for (uint64_t a = 0; a < k; ++a) m.prior.push_back(0.5 + 2.5 * unit(rng));
      for (uint64_t r = 0; r < n; ++r) {
        // Rows from near 0 down to -400; most of a row's alleles a few
        // orders below its best one.
        const double level = -395 * unit(rng) * unit(rng);
        // The product of two uniforms crowds row levels toward 0. About 30% of a row's alleles
        // fall at most 0.2 below its level, the rest up to 4 below.
        for (uint64_t a = 0; a < k; ++a) m.logL.push_back(level - (unit(rng) < 0.3 ? 0.2 : 4.0) * unit(rng));
      }
      matrices.push_back(std::move(m));
    }
  }
  // The input holds the matrix count, then per matrix a line "n k" and a line with k priors
  // followed by n*k log10 likelihoods, read by read. %.17g keeps each double exact.
  FILE* f = std::fopen(in.c_str(), "w");
  std::fprintf(f, "%zu\n", matrices.size());
  for (const Matrix& m : matrices) {
    std::fprintf(f, "%lu %lu\n", (unsigned long)m.n, (unsigned long)m.k);
    for (double v : m.prior) std::fprintf(f, "%.17g ", v);
    for (double v : m.logL) std::fprintf(f, "%.17g ", v);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
  // The oracle answers with one line per matrix, in input order.
  const std::vector<std::string> expected = testutil::lines(oracle("model", in));
  ASSERT_EQ(expected.size(), matrices.size());
  for (size_t i = 0; i < matrices.size(); ++i) {
    const Matrix& m = matrices[i];
    std::vector<double> lin, alpha, odds;
    for (double v : m.logL) lin.push_back(std::pow(10.0, v));
    somatic::getAlleleFractionsPosterior(m.n, m.k, lin, m.prior, alpha);
    const double ev = somatic::log10Evidence(m.n, m.k, m.logL, lin, m.prior);
    somatic::getAlleleLog10Odds(m.n, m.k, m.logL, odds);
    // Our values are joined in the oracle's field order: the posterior alphas, then the evidence,
    // then the odds.
    std::vector<double> ours = alpha;
    ours.push_back(ev);
    ours.insert(ours.end(), odds.begin(), odds.end());
    const std::vector<std::string> theirs = testutil::fields(expected[i], ' ');
    ASSERT_EQ(theirs.size(), ours.size()) << "matrix " << i;
    for (size_t j = 0; j < ours.size(); ++j)
      EXPECT_NEAR(ours[j], std::stod(theirs[j]), 1e-9) << "matrix " << i << " (" << m.n << "x" << m.k << ") value " << j;
  }
}

// Each tolerance is half a unit in the last quoted digit, e.g. 5e-6 for 0.99257 and 5e-7 for
// 0.019982.
TEST(PowerTables, WorkedValues) {
  const double e = f32(0.001);
  NormalPowerTable n22, n55;
  n22.init(1024, e, f32(2.2));
  n55.init(1024, e, f32(5.5));
  TumorPowerTable tumor;
  tumor.init(1024, e, f32(0.02), f32(6.3), f32(0.3), 1.0);
  StrandPowerTable strand;
  strand.init(1024, e, 0, 2.0, 1.0);
  // Below depth 8 at threshold 2.2, and below depth 19 at 5.5, the normal tables report exactly
  // zero power; the tumour table does so below depth 4.
  for (int d = 0; d < 8; ++d) EXPECT_EQ(n22.power(d), 0.0) << d;
  for (int d = 0; d < 19; ++d) EXPECT_EQ(n55.power(d), 0.0) << d;
  for (int d = 0; d < 4; ++d) EXPECT_EQ(tumor.power(d), 0.0) << d;
  EXPECT_EQ(strand.power(0, 0.3), 0.0);
  EXPECT_EQ(normalPowerAtDepth(0, e, 0.0), 1.0);
  struct Case {
    const char* what;
    double value, expected, tolerance;
  } cases[] = {
      {"normal 2.2 at 8", n22.power(8), 0.99257, 5e-6},
      {"normal 2.2 at 10", n22.power(10), 0.99271, 5e-6},
      {"normal 5.5 at 19", n55.power(19), 0.98248, 5e-6},
      {"tumour crossing weight at 4", cappedLodCrossing(4, e, f32(0.02), f32(6.3)).weight, 0.15606, 5e-6},
      {"tumour at 4", tumor.power(4), 0.019982, 5e-7},
      {"tumour at 10", tumor.power(10), 0.099721, 5e-7},
      {"tumour at 30", tumor.power(30), 0.69367, 5e-6},
      {"strand weight at 1", strand.crossingWeight[1], 0.33324, 5e-6},
      {"strand at 1, fraction 0.3", strand.power(1, 0.3), 0.53353, 5e-6},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.value, c.expected, c.tolerance) << c.what;
  EXPECT_EQ(cappedLodCrossing(4, e, f32(0.02), f32(6.3)).count, 4);
  EXPECT_EQ(cappedLodCrossing(10, e, f32(0.02), f32(6.3)).count, 6);
  EXPECT_EQ(strand.minAltCount[1], 1);
}

// The short tables hold 16 depths. Values computed past their end must equal the long table's
// stored ones exactly, not within a tolerance. Depth 16 is the first one outside the short table
// and 299 the last one inside the long table.
TEST(PowerTables, PastTheTableEqualsALongerTable) {
  const double e = f32(0.001);
  NormalPowerTable shortN, longN;
  shortN.init(16, e, f32(2.2));
  longN.init(300, e, f32(2.2));
  TumorPowerTable shortT, longT;
  shortT.init(16, e, f32(0.02), f32(6.3), f32(0.3), 1.0);
  longT.init(300, e, f32(0.02), f32(6.3), f32(0.3), 1.0);
  StrandPowerTable shortS, longS;
  shortS.init(16, e, 0, 2.0, 1.0);
  longS.init(300, e, 0, 2.0, 1.0);
  for (int d : {16, 17, 60, 299}) {
    EXPECT_EQ(shortN.power(d), longN.power(d)) << d;
    EXPECT_EQ(shortT.power(d), longT.power(d)) << d;
    EXPECT_EQ(shortS.power(d, 0.17), longS.power(d, 0.17)) << d;
  }
}

// Alternate-read probability 0 (fraction 0 without an error term): no read
// shows the allele, so only a crossing count of 1 leaves its interpolated
// share of the empty count; never NaN.
TEST(PowerTables, CertainReadsGiveTheBinomialLimits) {
  StrandPowerTable s;
  s.init(64, 0.001, 0, 2.0, 0.0);
  for (int d : {1, 5, 40, 100}) {
    // Built from the same arguments as the table, so its count and weight are what the table's
    // power must reduce to.
    const PowerCrossing c = cappedLodCrossing(d, 0.001, 0, 2.0);
    ASSERT_GT(c.count, 0);
    EXPECT_EQ(s.power(d, 0.0), c.count == 1 ? c.weight : 0.0) << d;
  }
}

TEST(PowerTables, AgreeWithScipyToDepth2000) {
  const double e = f32(0.001);
  NormalPowerTable n22, n55;
  n22.init(1024, e, f32(2.2));
  n55.init(1024, e, f32(5.5));
  TumorPowerTable tumor;
  tumor.init(1024, e, f32(0.02), f32(6.3), f32(0.3), 1.0);
  StrandPowerTable strand;
  strand.init(1024, e, 0, 2.0, 1.0);
  testutil::TempDir dir;
  const std::string in = dir.path() + "/powers.txt";
  FILE* f = std::fopen(in.c_str(), "w");
  // Every depth up to 299, then every 7th: 300, 307 and so on up to 1994, the last one not past
  // 2000.
  for (int d = 0; d <= 2000; d += d < 300 ? 1 : 7) {
    std::fprintf(f, "normal22 %d %.17g\nnormal55 %d %.17g\n", d, n22.power(d), d, n55.power(d));
    std::fprintf(f, "tumor %d %.17g\nstrand03 %d %.17g\n", d, tumor.power(d), d, strand.power(d, 0.3));
  }
  std::fclose(f);
  // The oracle recomputes each of the four series and prints one line per series, whose second
  // field is the largest difference it found.
  const std::vector<std::string> worst = testutil::lines(oracle("power", in));
  ASSERT_EQ(worst.size(), 4u);
  for (const std::string& l : worst) EXPECT_LT(std::stod(testutil::fields(l, ' ')[1]), 1e-9) << l;
}

TEST(GenotypeModels, WorkedValues) {
  VarAlleleDiploidModelWithCache cache;
  cache.init(0.5, 0);
  double gl[kGenotypeCount] = {};
  cache.addBase(0, 0, 30, gl);
  const double e = 0.001;
  // The ten genotypes are indexed (0,0), (0,1), (1,1), (0,2), … The observed quality-30 base, e =
  // 10^-3, matches allele 0, so index 0 gets 1 - e. Indices 1, 3 and 6, the hets holding allele 0,
  // mix it at fraction 0.5 with e/3, and the rest get e/3 alone.
  const double expected[kGenotypeCount] = {
      std::log10(1 - e),         std::log10(0.5 * (1 - e) + 0.5 * e / 3), std::log10(e / 3),
      std::log10(0.5 * (1 - e) + 0.5 * e / 3), std::log10(e / 3),       std::log10(e / 3),
      std::log10(0.5 * (1 - e) + 0.5 * e / 3), std::log10(e / 3),       std::log10(e / 3),
      std::log10(e / 3)};
  for (int g = 0; g < kGenotypeCount; ++g) EXPECT_NEAR(gl[g], expected[g], 1e-12) << g;
  double zero[kGenotypeCount] = {};
  // A quality-0 base adds nothing: the likelihoods stay exactly 0.
  cache.addBase(2, 1, 0, zero);
  for (double v : zero) EXPECT_EQ(v, 0.0);
  // The uncached model gives the cache's values at another fraction.
  VarAlleleDiploidModelWithCache cached02;
  cached02.init(0.2, 0);
  const VarAlleleDiploidModel direct(0.2, 0);
  double a[kGenotypeCount] = {}, b[kGenotypeCount] = {};
  // The three bases accumulate into a and b, so the check covers the sum over qualities 2, 17 and
  // 40.
  for (int q : {2, 17, 40}) {
    cached02.addBase(1, 3, q, a);
    direct.addBase(1, 3, q, b);
  }
  for (int g = 0; g < kGenotypeCount; ++g) EXPECT_DOUBLE_EQ(a[g], b[g]) << g;
  const double flat[kGenotypeCount] = {};
  // When all ten are tied, index 9, the last, is returned.
  EXPECT_EQ(bestGenotype(flat), 9);
  // Summing two log10 values of 0 gives log10(1 + 1) = 0.30103.
  EXPECT_NEAR(log10SumLog10(0.0, 0.0), 0.30103, 1e-6);
  // For alleles 0 and 2 the triple takes indices 0, 3 and 5 of the ten.
  const GenotypeTriple t = refHetHom(expected, 0, 2);
  EXPECT_EQ(t.refHom, expected[0]);
  EXPECT_EQ(t.het, expected[3]);
  EXPECT_EQ(t.homAlt, expected[5]);
}

// {4,1,3,2} sorts to 1,2,3,4 with median 2.5, and its deviations 1.5,0.5,0.5,1.5 have median 1.0.
// An empty input gives -1 for both. {0,0,9} has median 0 and deviations 0,0,9, so its MAD is 0.
TEST(ReadPositions, MedianAndMad) {
  struct Case {
    std::vector<uint64_t> values;
    double median, mad;
  } cases[] = {
      {{4, 1, 3, 2}, 2.5, 1.0},
      {{}, -1, -1},
      {{0, 0, 9}, 0, 0},
      {{5}, 5, 0},
  };
  for (Case& c : cases) {
    const MedianAndMad m = medianAndMad(c.values);
    EXPECT_EQ(m.median, c.median);
    EXPECT_EQ(m.mad, c.mad);
  }
}

}  // namespace

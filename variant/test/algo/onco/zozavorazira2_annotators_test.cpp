// The per-read rules under ZOzavorazira2's annotations: which allele a read
// supports, the integer medians of the median annotations, and the strand
// artifact model (against numpy and scipy, strand_artifact_oracle.py).
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/ZOzavorazira2.h"
#include "algo/onco/ZOzavorazira2Annotators.h"
#include "base/error.h"
#include "testutil.h"

namespace {

TEST(ZOzavorazira2Annotation, InformativeReadsBeatTheRestByMoreThanAFifth) {
  const char bases[] = "ACG";
  const std::vector<Allele> two = {Allele(bases, 1), Allele(bases + 1, 1)};
  std::vector<Allele> secondDropped = two;
  secondDropped[1].length = 0;
  struct Case {
    std::vector<double> row;
    const std::vector<Allele>* alts;
    int32_t expected;
  } cases[] = {
      {{-1.0, -3.0, -3.0}, &two, 0},
      {{-3.0, -1.0, -3.0}, &two, 1},
      {{-3.0, -3.0, -1.0}, &two, 2},
      {{-1.25, -1.0, -9.0}, &two, 1},          // ahead by 0.25
      {{-1.0, -0.8, -9.0}, &two, -1},          // ahead by 0.2 only: not informative
      {{-3.0, -1.0, -1.0}, &two, -1},          // a tie between two ALTs
      {{-3.0, -1.0, -0.5}, &secondDropped, 1}, // a dropped ALT takes no part
  };
  for (const Case& c : cases) EXPECT_EQ(informativeAllele(c.row.data(), *c.alts), c.expected) << c.row[0];
}

TEST(ZOzavorazira2Annotation, IntegerMedians) {
  struct Case {
    std::vector<int32_t> values;
    int32_t empty, expected;
  } cases[] = {
      {{30, 40}, 0, 35}, {{30, 41}, 0, 36}, {{30, 40, 50}, 0, 40}, {{50, 30, 40}, 0, 40},
      {{}, 60, 60},      {{7}, 0, 7},       {{1, 1, 9, 9}, 0, 5},
  };
  for (Case& c : cases) {
    std::vector<int32_t> v = c.values;
    EXPECT_EQ(integerMedian(v, c.empty), c.expected);
  }
}

}  // namespace

namespace {

TEST(ZOzavorazira2StrandArtifact, SmallGaussLegendreRules) {
  const GaussLegendreRule& one = gaussLegendreRule(1);
  EXPECT_EQ(one.abscissae, std::vector<double>{0.0});
  EXPECT_EQ(one.weights, std::vector<double>{2.0});
  const GaussLegendreRule& two = gaussLegendreRule(2);
  EXPECT_NEAR(two.abscissae[0], -0.5773502691896257, 1e-15);
  EXPECT_NEAR(two.abscissae[1], 0.5773502691896257, 1e-15);
  EXPECT_NEAR(two.weights[0], 1.0, 1e-14);
  const GaussLegendreRule& three = gaussLegendreRule(3);
  EXPECT_NEAR(three.abscissae[0], -0.7745966692414834, 1e-15);
  EXPECT_NEAR(three.abscissae[1], 0.0, 1e-15);
  EXPECT_NEAR(three.weights[1], 8.0 / 9, 1e-14);
  EXPECT_NEAR(three.weights[2], 5.0 / 9, 1e-14);
  EXPECT_THROW(gaussLegendreRule(101), RuntimeError);
}

// The model against numpy's rules and scipy's binomial, and its posteriors
// against a fine-grid integral.  The second case holds the fixture's
// one-strand site as the caller counts it (all 20 ALT reads forward).
TEST(ZOzavorazira2StrandArtifact, MatchesAnIndependentEvaluation) {
  const std::vector<std::vector<int32_t>> cases = {
      {0, 0, 0, 0},     {20, 0, 25, 45}, {0, 20, 45, 25},     {10, 10, 40, 40},  {3, 1, 30, 28},
      {50, 48, 100, 100}, {0, 5, 60, 6},  {150, 140, 300, 290}, {1, 0, 1, 0},     {12, 0, 30, 30},
  };
  testutil::TempDir dir;
  std::string in;
  for (const auto& c : cases) in += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " + std::to_string(c[3]) + "\n";
  testutil::writeFile(dir / "in.txt", in);
  const std::string oracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/strand_artifact_oracle.py";
  const auto lines = testutil::lines(testutil::quietTool("/usr/bin/python3 " + testutil::quote(oracle) + " " +
                                                         testutil::quote(dir / "in.txt")));
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) +
                 " " + std::to_string(c[3]));
    const StrandArtifact m = strandArtifact(c[0], c[1], c[2], c[3]);
    std::vector<double> expected;
    for (const std::string& v : testutil::fields(lines[i], ' ')) expected.push_back(std::stod(v));
    ASSERT_EQ(expected.size(), 9u);
    for (int k = 0; k < 3; ++k) {
      if (std::isnan(expected[size_t(k)])) {
        EXPECT_TRUE(std::isnan(m.posterior[k]));
        continue;
      }
      EXPECT_NEAR(m.posterior[k], expected[size_t(k)], 1e-9);
      EXPECT_NEAR(m.posterior[k], expected[size_t(6 + k)], 0.01);
    }
    for (int k = 0; k < 3; ++k) {
      if (std::isnan(expected[size_t(3 + k)])) {
        EXPECT_TRUE(std::isnan(m.mapFraction[k]));
      } else {
        EXPECT_NEAR(m.mapFraction[k], expected[size_t(3 + k)], 1e-9) << k;
      }
    }
  }
  EXPECT_GT(strandArtifact(20, 0, 25, 45).posterior[0], 0.9);
  EXPECT_GT(strandArtifact(0, 20, 45, 25).posterior[1], 0.9);
  EXPECT_GT(strandArtifact(10, 10, 40, 40).posterior[2], 0.9);
}

}  // namespace

namespace {

// Mates grouped into fragments: a pair sums its rows and joins its
// windows; a lone read keeps its own; a read without a usable row takes no
// part; of three reads of a name only the first two primary ones count.
TEST(ZOzavorazira2Fragments, MatesSumTheirLikelihoods) {
  struct Spec {
    const char* name;
    uint32_t start, end;
    uint16_t flag;
    double lk0, lk1;
  };
  const Spec specs[] = {
      {"pair", 100, 150, 0x41, -1.0, -2.0},  {"lone", 120, 170, 0x0, -3.0, -0.5},
      {"pair", 140, 190, 0x81, -1.5, -2.5},  {"dropped", 100, 150, 0x0, NAN, -1.0},
      {"three", 10, 20, 0x41, -1.0, -1.0},   {"three", 15, 25, 0x541, -7.0, -7.0},
      {"three", 30, 40, 0x81, -2.0, -2.0},   {"three", 50, 60, 0x81, -9.0, -9.0},
  };
  const size_t n = sizeof specs / sizeof specs[0];
  std::vector<Read> reads(n);
  std::vector<ReadClip> clips(n);
  std::vector<double> lk;
  for (size_t i = 0; i < n; ++i) {
    reads[i].name = specs[i].name;
    reads[i].flag = specs[i].flag;
    reads[i].len = int32_t(specs[i].end - specs[i].start);
    clips[i].read = &reads[i];
    clips[i].sloc = specs[i].start;
    clips[i].eloc = specs[i].end;
    clips[i].eoff = reads[i].len;
    lk.push_back(specs[i].lk0);
    lk.push_back(specs[i].lk1);
  }
  std::vector<Fragment> fragments;
  std::vector<double> rows;
  groupFragments(clips, lk, 2, fragments, rows);
  ASSERT_EQ(fragments.size(), n);
  struct Expected {
    int32_t row;
    int64_t begin, end;
    double lk0, lk1;
  } expected[] = {
      {0, 100, 190, -2.5, -4.5}, {1, 120, 170, -3.0, -0.5}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0},
      // The duplicate adds to the sum as it is met, but the span is that of
      // the two primary reads, and the fourth read is not reached.
      {2, 10, 40, -10.0, -10.0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0},
  };
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fragments[i].row, expected[i].row);
    if (expected[i].row < 0) continue;
    EXPECT_EQ(fragments[i].begin, expected[i].begin);
    EXPECT_EQ(fragments[i].end, expected[i].end);
    EXPECT_DOUBLE_EQ(rows[size_t(expected[i].row) * 2], expected[i].lk0);
    EXPECT_DOUBLE_EQ(rows[size_t(expected[i].row) * 2 + 1], expected[i].lk1);
  }
}

}  // namespace

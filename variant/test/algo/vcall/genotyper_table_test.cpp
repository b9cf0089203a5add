// The Genotyper's SNP likelihood table against a direct double-precision
// computation of its model: every single-read vector (all 256 qualities,
// every base) for ploidies 1 to 4, every mate-pair vector of ploidy 2 (built
// on first use by racing threads), the genotype order of the VCF text, and
// the sizes of large ploidies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "algo/vcall/Genotyper.h"
#include "algo/vcall/genotyper_model.h"

namespace {

// The four-base genotypes of `ploidy` copies in the order the VCF text
// defines by nested loops (for a_P in 0..3, for a_{P-1} in 0..a_P, ...),
// as copy counts of A, C, G, T.
std::vector<std::vector<int>> vcfOrder(int ploidy) {
  std::vector<std::vector<int>> out;
  std::vector<int> high(static_cast<size_t>(ploidy), 0);
  auto rec = [&](auto&& self, int depth, int bound) -> void {
    if (depth == ploidy) {
      std::vector<int> counts(4, 0);
      for (int a : high) ++counts[size_t(a)];
      out.push_back(counts);
      return;
    }
    for (int a = 0; a <= bound; ++a) {
      high[size_t(depth)] = a;
      self(self, depth + 1, a);
    }
  };
  rec(rec, 0, 3);
  return out;
}

double entry(const std::vector<int>& n, const double S[4], int ploidy) {
  return genotyper_model::genotype(n.data(), S, ploidy);
}

::testing::AssertionResult near(double got, double want) {
  if (std::isinf(want) && got == want) return ::testing::AssertionSuccess();
  if (std::fabs(got - want) <= 1e-12 * std::max(1.0, std::fabs(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << want;
}

TEST(GenotyperTable, SingleVectorsEqualTheModelForPloidiesOneToFour) {
  const struct {
    int ploidy;
    int width;
  } cases[] = {{1, 4}, {2, 10}, {3, 20}, {4, 36}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ploidy " + std::to_string(c.ploidy));
    SnpLikelihoodTable table(c.ploidy, 17, 1);
    const std::vector<std::vector<int>> order = vcfOrder(c.ploidy);
    EXPECT_EQ(table.width, c.width);
    EXPECT_EQ(table.genotypes, int(order.size()));
    // The table's enumeration is the VCF order.
    int g = 0;
    for (AlleleCount ac(3, c.ploidy); ac.index >= 0; ac.next(), ++g) EXPECT_EQ(ac.counts, order[size_t(g)]);
    int bad = 0;
    for (int q = 0; q < 256; ++q)
      for (int b = 0; b < 4; ++b) {
        double S[4];
        genotyper_model::singleS(c.ploidy, q, b, S);
        const double* v = table.single(q, b);
        for (size_t k = 0; k < order.size(); ++k) {
          auto r = near(v[k], entry(order[k], S, c.ploidy));
          if (!r && ++bad <= 5) ADD_FAILURE() << "q " << q << " base " << b << " genotype " << k << ": " << r.message();
        }
        // The padding that makes the width even adds nothing.
        for (int k = table.genotypes; k < table.width; ++k) EXPECT_EQ(v[k], 0.0);
      }
    EXPECT_EQ(bad, 0);
  }
}

TEST(GenotyperTable, PairVectorsEqualTheModel) {
  SnpLikelihoodTable table(2, 17, 1);
  // Pair vectors are built on first use: threads asking for every quality
  // pair at once, each in its own order, must all be handed one block per
  // pair, whose values the model checks below.
  constexpr int kThreads = 4;
  std::vector<std::vector<const double*>> seen(kThreads, std::vector<const double*>(256 * 256));
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 256 * 256; ++i) {
          const int slot = (i * (2 * t + 1) + t * 9973) % (256 * 256);
          seen[size_t(t)][size_t(slot)] = table.pair(slot / 256, slot % 256, 0, 0);
        }
      });
    for (std::thread& th : threads) th.join();
  }
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[size_t(t)], seen[0]) << "thread " << t;
  const std::vector<std::vector<int>> order = vcfOrder(2);
  int bad = 0;
  for (int q1 = 0; q1 < 256; ++q1)
    for (int q2 = 0; q2 < 256; ++q2)
      for (int b1 = 0; b1 < 4; ++b1)
        for (int b2 = 0; b2 < 4; ++b2) {
          double S[4];
          genotyper_model::pairS(q1, b1, q2, b2, S);
          const double* v = table.pair(q1, q2, b1, b2);
          for (size_t k = 0; k < order.size(); ++k) {
            auto r = near(v[k], entry(order[k], S, 2));
            if (!r && ++bad <= 5)
              ADD_FAILURE() << "q " << q1 << "," << q2 << " bases " << b1 << "," << b2 << " genotype " << k << ": "
                            << r.message();
          }
        }
  EXPECT_EQ(bad, 0);
  // A fragment whose two bases both fall below the quality bar tells
  // nothing: exact zeros, so a sample with only such pairs has no data.
  for (int b1 = 0; b1 < 4; ++b1)
    for (int b2 = 0; b2 < 4; ++b2)
      for (int k = 0; k < 10; ++k) EXPECT_EQ(table.pair(0, 0, b1, b2)[k], 0.0);
}

// Sizes are computed in 64 bits and report overflow instead of wrapping.
TEST(GenotyperTable, SizesOfLargePloidies) {
  const struct {
    uint64_t ploidy;
    uint64_t genotypes;
  } cases[] = {
      {1, 4}, {2, 10}, {3, 20}, {4, 35}, {100, 176851}, {2000, 1337337001}, {100000, 166676666850001ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SnpLikelihoodTable::genotypeCount(c.ploidy), c.genotypes) << c.ploidy;
    const uint64_t width = c.genotypes + (c.genotypes & 1);
    const uint64_t vectors = 1024 + (c.ploidy == 2 ? 256 * 256 * 16 : 0);
    EXPECT_EQ(SnpLikelihoodTable::tableBytes(c.ploidy), width * vectors * 8) << c.ploidy;
  }
  EXPECT_EQ(SnpLikelihoodTable::genotypeCount(uint64_t(1) << 62), UINT64_MAX);
  EXPECT_EQ(SnpLikelihoodTable::tableBytes(uint64_t(1) << 40), UINT64_MAX);
  EXPECT_EQ(SnpLikelihoodTable::tableBytes(uint64_t(INT32_MAX)), UINT64_MAX);
}

}  // namespace

// The allele-count models: genotype enumeration order, the informative
// threshold, PL-style quantisation, the worked cases of the exact and
// multinomial models, and the exact models against a brute-force
// enumeration of genotype configurations in numpy.
#include "algo/vcall/AlleleCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCountPriors.h"
#include "base/math/logspace.h"
#include "testutil.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// The genotypes of `ploidy` copies over `alleles` alleles in the order the
// VCF text defines by nested loops (for a_P in 0..N-1, for a_{P-1} in
// 0..a_P, ..., for a_1 in 0..a_2), as copy counts per allele.
std::vector<std::vector<int>> vcfOrder(int ploidy, int alleles) {
  std::vector<std::vector<int>> out;
  if (ploidy == 0) return {std::vector<int>(alleles, 0)};
  std::vector<int> high(ploidy);  // high[0] = a_P, high[1] = a_{P-1}, ...
  auto rec = [&](auto&& self, int depth, int bound) -> void {
    if (depth == ploidy) {
      std::vector<int> counts(alleles, 0);
      for (int a : high) ++counts[a];
      out.push_back(counts);
      return;
    }
    for (int a = 0; a <= bound; ++a) {
      high[depth] = a;
      self(self, depth + 1, a);
    }
  };
  for (int top = 0; top < alleles; ++top) {
    high[0] = top;
    rec(rec, 1, top);
  }
  return out;
}

SampleLikelihoods sample(std::vector<double> likelihoods, int ploidy = 2) {
  SampleLikelihoods s;
  s.ploidy = ploidy;
  s.likelihoods = std::move(likelihoods);
  return s;
}

// ---- AlleleCount --------------------------------------------------------

TEST(AlleleCount, EnumeratesVcfOrderAndRecalcFindsEveryIndex) {
  for (int ploidy = 1; ploidy <= 4; ++ploidy) {
    for (int nAlts = 0; nAlts <= 4; ++nAlts) {
      SCOPED_TRACE("ploidy " + std::to_string(ploidy) + ", ALTs " + std::to_string(nAlts));
      const std::vector<std::vector<int>> expected = vcfOrder(ploidy, nAlts + 1);
      ASSERT_EQ(AlleleCount::genotypeCount(nAlts, ploidy), static_cast<int>(expected.size()));
      AlleleCount ac(nAlts, ploidy);
      for (size_t g = 0; g < expected.size(); ++g) {
        ASSERT_EQ(ac.index, static_cast<int>(g));
        ASSERT_EQ(ac.counts, expected[g]);
        ASSERT_EQ(ac.total, ploidy);
        // The same counts set one by one on a fresh object give the index
        // back without enumerating.
        AlleleCount fresh(nAlts, 1);
        for (int a = 0; a <= nAlts; ++a) fresh.set(a, expected[g][a]);
        EXPECT_EQ(fresh.index, -1);
        fresh.recalc();
        EXPECT_EQ(fresh.index, static_cast<int>(g));
        EXPECT_EQ(fresh.total, ploidy);
        ac.next();
      }
      EXPECT_EQ(ac.index, -1);  // past the last genotype
    }
  }
}

TEST(AlleleCount, DiploidThreeAllelesInVcfOrder) {
  // 0/0, 0/1, 1/1, 0/2, 1/2, 2/2 as copy counts.
  const std::vector<std::vector<int>> expected = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0},
                                                  {1, 0, 1}, {0, 1, 1}, {0, 0, 2}};
  AlleleCount ac(2, 2);
  for (const auto& counts : expected) {
    EXPECT_EQ(ac.counts, counts);
    ac.next();
  }
  EXPECT_EQ(ac.index, -1);
}

TEST(AlleleCount, EmptyStates) {
  AlleleCount none(2, 0);
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.total, 0);
  // Every count zeroed: only the total changes.
  AlleleCount ac(1, 2);
  ac.set(0, 0);
  ac.recalc();
  EXPECT_EQ(ac.total, 0);
  EXPECT_EQ(ac.index, -1);
}

// ---- Informative threshold and quantisation ------------------------------

TEST(AlleleCount, InformativeThreshold) {
  struct Case {
    std::vector<double> likelihoods;
    bool informative;
  };
  const Case cases[] = {
      {{0, 0, 0}, false},
      {{-0.1, 0, 0}, false},           // exactly -0.1
      {{-0.05, -0.05, 0}, false},      // sums to exactly -0.1
      {{-0.1000001, 0, 0}, true},
      {{0, -0.05, -0.0500001}, true},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isInformative(sample(c.likelihoods)), c.informative);

  // A sample at the threshold leaves the biallelic model's result as if it
  // were absent; just beyond it, it takes part.
  const std::vector<double> priors(7, std::log10(1.0 / 7));
  AlleleFrequencyResult alone, withFlat, withInformative;
  biallelic_diploid_compute({sample({-4, 0, -4})}, priors, alone, true);
  biallelic_diploid_compute({sample({-4, 0, -4}), sample({0, -0.1, 0})}, priors, withFlat, true);
  biallelic_diploid_compute({sample({-4, 0, -4}), sample({0, -0.1000001, 0})}, priors, withInformative, true);
  EXPECT_EQ(withFlat.log10LikelihoodAC0, alone.log10LikelihoodAC0);
  EXPECT_EQ(withFlat.mleCounts, alone.mleCounts);
  EXPECT_NE(withInformative.log10LikelihoodAC0, alone.log10LikelihoodAC0);
}

TEST(AlleleCount, QuantisesLikePL) {
  struct Case {
    std::vector<double> in, out;
  };
  const Case cases[] = {
      {{0, -0.25, -0.75, -1.04}, {0, -0.3, -0.8, -1.0}},  // halves away from zero
      {{-3, -3.25, -5}, {0, -0.3, -2.0}},                   // best need not be 0
      {{-2, -1, -2}, {-1.0, 0, -1.0}},
      {{-7, kNegInf}, {0, kNegInf}},
  };
  for (const Case& c : cases) {
    std::vector<double> v = c.in;
    quantizeLikePL(v.data(), v.data() + v.size());
    ASSERT_EQ(v.size(), c.out.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (std::isinf(c.out[i])) EXPECT_EQ(v[i], c.out[i]) << "entry " << i;
      else EXPECT_NEAR(v[i], c.out[i], 1e-12) << "entry " << i;
    }
  }
}

// ---- Exact models: worked cases ------------------------------------------

TEST(ExactModel, ReferenceSampleUnderFlatPriors) {
  const std::vector<double> flat(3, std::log10(1.0 / 3));
  AlleleFrequencyResult r;
  diploid::compute(1, {sample({0, -5, -10})}, flat, r);
  EXPECT_GT(r.log10LikelihoodAC0, r.log10LikelihoodACgt0);
  EXPECT_EQ(r.mleCounts, std::vector<int>{0});
  EXPECT_EQ(r.log10PAbsent, std::vector<double>{0});
}

TEST(ExactModel, EqualLikelihoodsGiveTheLowerCount) {
  // With one sample L(k) is its k-copy likelihood.
  const std::vector<double> flat(3, std::log10(1.0 / 3));
  AlleleFrequencyResult r;
  for (bool anyPloidy : {false, true}) {
    if (anyPloidy) omniploid::compute(1, {sample({-1, 0, 0})}, flat, r);
    else diploid::compute(1, {sample({-1, 0, 0})}, flat, r);
    EXPECT_EQ(r.mleCounts, std::vector<int>{1}) << (anyPloidy ? "any ploidy" : "diploid");
  }
}

TEST(ExactModel, NoInformativeSampleMeansCertainlyNoAlt) {
  AlleleCountPriors priors;
  AlleleFrequencyResult r;
  biallelic_diploid_compute({sample({0, 0, 0}), sample({}), sample({-0.05, 0, -0.05})}, priors.get(6, true), r, true);
  EXPECT_EQ(r.log10LikelihoodAC0, 0);
  EXPECT_EQ(r.log10LikelihoodACgt0, -1000000);
  EXPECT_EQ(r.log10PosteriorAC0, 0);
  EXPECT_EQ(r.log10PAbsent, std::vector<double>{0});
  EXPECT_EQ(r.mleCounts, std::vector<int>{0});
}

// Exact collapse of a diploid sample's genotypes into (no copy, one copy, two
// copies) of `alt`, PL-quantised: the per-ALT input of the multi-ALT model.
std::vector<double> collapseDiploid(const std::vector<double>& g, int nAlts, int alt) {
  std::vector<std::vector<double>> bins(3);
  const auto order = vcfOrder(2, nAlts + 1);
  for (size_t i = 0; i < order.size(); ++i) bins[order[i][alt]].push_back(g[i]);
  std::vector<double> w;
  for (auto& b : bins) w.push_back(log10SumLog10(b));
  quantizeLikePL(w.data(), w.data() + w.size());
  return w;
}

// log10PAbsent of an ALT ranked `rank` (0 = best) from its collapsed run.
double absentAtRank(const AlleleFrequencyResult& run, const std::vector<double>& priors, int rank) {
  const double s = log10SumLog10(priors, 1);
  std::vector<double> p = {0, (rank + 1) * s};
  p[0] = std::log10(1 - pow10(p[1]));
  normalizeFromLog10(p, true);
  std::vector<double> q = {p[0] + run.log10LikelihoodAC0, p[1] + run.log10LikelihoodACgt0};
  normalizeFromLog10(q, true);
  return q[0];
}

TEST(ExactModel, MultiAltRanking) {
  AlleleCountPriors priors;
  // Three ALTs over two diploid samples (10 genotypes each, VCF order), read
  // as 0/2 and 1/3: a copy of ALT 2 is told apart sharply, of ALT 3 less,
  // of ALT 1 hardly, so the ALTs rank 2, 3, 1.
  const auto order = vcfOrder(2, 4);
  const double weight[] = {1, 0.5, 4, 2};
  auto likelihoods = [&](std::vector<int> truth) {
    std::vector<double> g;
    for (const auto& counts : order) {
      double d = 0;
      for (int a = 0; a < 4; ++a) d += std::abs(counts[a] - truth[a]) * weight[a];
      g.push_back(-d);
    }
    return g;
  };
  const std::vector<SampleLikelihoods> samples = {sample(likelihoods({1, 0, 1, 0})),
                                                  sample(likelihoods({0, 1, 0, 1}))};
  const std::vector<double>& log10Priors = priors.get(4, true);
  AlleleFrequencyResult r;
  diploid::compute(3, samples, log10Priors, r);

  // The collapsed run of each ALT, and its rank by decreasing posterior of
  // a non-zero count.
  std::vector<AlleleFrequencyResult> runs(3);
  for (int a = 1; a <= 3; ++a) {
    std::vector<SampleLikelihoods> collapsed;
    for (const auto& s : samples) collapsed.push_back(sample(collapseDiploid(s.likelihoods, 3, a)));
    biallelic_diploid_compute(collapsed, log10Priors, runs[a - 1], false);
  }
  std::vector<int> byEvidence = {0, 1, 2};
  std::sort(byEvidence.begin(), byEvidence.end(), [&](int x, int y) {
    return runs[x].log10PosteriorACgt0 > runs[y].log10PosteriorACgt0;
  });
  ASSERT_EQ(byEvidence, (std::vector<int>{1, 2, 0}));
  for (int rank = 0; rank < 3; ++rank) {
    const int a = byEvidence[rank];
    SCOPED_TRACE("ALT " + std::to_string(a + 1));
    EXPECT_EQ(r.mleCounts[a], runs[a].mleCounts[0]);
    EXPECT_NEAR(r.log10PAbsent[a], absentAtRank(runs[a], log10Priors, rank), 1e-12);
  }
}

TEST(ExactModel, IdenticalAltsTakeConsecutivePriors) {
  AlleleCountPriors priors;
  // 0/0, 0/1, 1/1, 0/2, 1/2, 2/2: read as 1/2, ALT 1 and ALT 2 mirror each
  // other.
  const std::vector<SampleLikelihoods> samples = {sample({-9, -5, -6, -5, 0, -6})};
  const std::vector<double>& log10Priors = priors.get(2, true);
  AlleleFrequencyResult r;
  diploid::compute(2, samples, log10Priors, r);
  ASSERT_EQ(r.mleCounts, (std::vector<int>{1, 1}));
  AlleleFrequencyResult run;
  biallelic_diploid_compute({sample(collapseDiploid(samples[0].likelihoods, 2, 1))}, log10Priors, run, false);
  // Which of the two ranks first is not fixed; one gets s, the other 2 s.
  std::vector<double> got = r.log10PAbsent;
  std::sort(got.begin(), got.end());
  EXPECT_NEAR(got[0], absentAtRank(run, log10Priors, 0), 1e-12);
  EXPECT_NEAR(got[1], absentAtRank(run, log10Priors, 1), 1e-12);
  EXPECT_LT(got[0], got[1]);
}

TEST(ExactModel, FlatSampleAtMultiAltSite) {
  // An all-zero sample is skipped by the per-ALT runs of both forms; the
  // diploid site-level run takes it with (0, 0, 0), the any-ploidy one drops
  // it again.
  AlleleCountPriors priors;
  const std::vector<double>& log10Priors = priors.get(4, true);
  const SampleLikelihoods carrier = sample({-8, -3, -9, 0, -4, -6});
  const SampleLikelihoods flat = sample({0, 0, 0, 0, 0, 0});
  for (bool anyPloidy : {false, true}) {
    SCOPED_TRACE(anyPloidy ? "any ploidy" : "diploid");
    AlleleFrequencyResult without, with;
    auto run = [&](const std::vector<SampleLikelihoods>& s, AlleleFrequencyResult& r) {
      if (anyPloidy) omniploid::compute(2, s, log10Priors, r);
      else diploid::compute(2, s, log10Priors, r);
    };
    run({carrier}, without);
    run({carrier, flat}, with);
    EXPECT_EQ(with.mleCounts, without.mleCounts);
    EXPECT_EQ(with.log10PAbsent, without.log10PAbsent);
    if (anyPloidy) EXPECT_EQ(with.log10LikelihoodAC0, without.log10LikelihoodAC0);
    else EXPECT_NE(with.log10LikelihoodAC0, without.log10LikelihoodAC0);
  }
}

TEST(ExactModel, DiploidAndAnyPloidyFormsAgreeOnLargeCohorts) {
  // Two recurrences for the same likelihood of k copies; cohorts past the
  // shared log tables (more than 200 chromosomes) included.
  AlleleCountPriors priors;
  for (int n : {40, 150, 400}) {
    std::vector<SampleLikelihoods> samples;
    std::mt19937 rng(n);
    std::uniform_real_distribution<double> noise(0, 0.5);
    int carried = 0;
    for (int j = 0; j < n; ++j) {
      const int alt = j % 10 == 3 ? 1 : j % 25 == 7 ? 2 : 0;
      carried += alt;
      std::vector<double> g(3);
      for (int m = 0; m < 3; ++m) g[m] = -3.0 * std::abs(m - alt) - noise(rng);
      samples.push_back(sample(g));
    }
    const std::vector<double>& log10Priors = priors.get(2 * n, true);
    AlleleFrequencyResult d, a;
    biallelic_diploid_compute(samples, log10Priors, d, true);
    biallelic_omniploid_compute(samples, log10Priors, a);
    SCOPED_TRACE(n);
    EXPECT_EQ(d.mleCounts, std::vector<int>{carried});
    EXPECT_EQ(a.mleCounts, std::vector<int>{carried});
    EXPECT_NEAR(d.log10LikelihoodACgt0, a.log10LikelihoodACgt0, 1e-3);
    EXPECT_LT(d.log10LikelihoodAC0, -10);
    EXPECT_NEAR(d.log10LikelihoodAC0, a.log10LikelihoodAC0, 1e-4);
  }
}

// ---- Multinomial model ---------------------------------------------------

TEST(MultinomialModel, ClearGenotypes) {
  // Diploid samples called confidently: the expected ALT copies converge to
  // the carried copies; an ALT nobody carries is absent.
  auto called = [](int genotype, int genotypes) {
    std::vector<double> g(genotypes, -30);
    g[genotype] = 0;
    return sample(g);
  };
  struct Case {
    int nAlts;
    std::vector<int> genotypes;  // index in VCF order per sample
    std::vector<int> mle;
    std::vector<bool> present;
  };
  const Case cases[] = {
      {1, {0, 1, 2}, {3}, {true}},
      {1, {0, 0, 0, 0}, {0}, {false}},
      {2, {1, 1, 2, 0}, {4, 0}, {true, false}},
      {2, {3, 4, 0}, {1, 2}, {true, true}},
  };
  for (const Case& c : cases) {
    std::vector<SampleLikelihoods> samples;
    for (int g : c.genotypes) samples.push_back(called(g, AlleleCount::genotypeCount(c.nAlts, 2)));
    AlleleCountPriors priors;
    priors.derivePseudocounts();
    std::vector<double> pseudo(c.nAlts + 1, priors.snpPseudocount);
    pseudo[0] = priors.refPseudocount;
    AlleleFrequencyResult r;
    computeWithAllelePriors(c.nAlts, samples, pseudo, r);
    EXPECT_EQ(r.mleCounts, c.mle);
    for (int a = 0; a < c.nAlts; ++a) {
      if (c.present[a]) EXPECT_LT(r.log10PAbsent[a], -20) << "ALT " << a + 1;
      else EXPECT_GT(r.log10PAbsent[a], -1e-6) << "ALT " << a + 1;
    }
    // Without a prior over the total count the posterior pair is the
    // likelihood pair.
    EXPECT_NEAR(r.log10PosteriorAC0, r.log10LikelihoodAC0, 1e-12);
    EXPECT_EQ(r.log10PriorAC0, -1e-10);
  }
}

TEST(MultinomialModel, GenotypePosteriorsUnderFlatFrequencies) {
  // Flat likelihoods of a diploid biallelic sample at frequency 1/2 give the
  // Hardy-Weinberg proportions 1/4, 1/2, 1/4.
  AlleleCount scratch(1, 2);
  double out[3];
  log10GenotypePosteriors(out, {std::log10(0.5), std::log10(0.5)}, {0, 0, 0}, 2, scratch);
  EXPECT_NEAR(out[0], std::log10(0.25), 1e-12);
  EXPECT_NEAR(out[1], std::log10(0.5), 1e-12);
  EXPECT_NEAR(out[2], std::log10(0.25), 1e-12);
}

// ---- Exact models against a brute-force enumeration -----------------------

struct OracleCase {
  bool anyPloidy;
  int nAlts;
  std::vector<double> priors;
  std::vector<SampleLikelihoods> samples;
  AlleleFrequencyResult result;
};

// Random cohorts: each sample's reads point at a random genotype with a
// random strength; some samples have no data, some a flat vector.
std::vector<OracleCase> randomCases(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<OracleCase> cases;
  AlleleCountPriors priors;
  priors.snpHeterozygosity = 0.01;
  for (int i = 0; i < count; ++i) {
    OracleCase c;
    c.anyPloidy = i % 2 == 1;
    c.nAlts = 1 + static_cast<int>(rng() % 3);
    const int n = 1 + static_cast<int>(rng() % 6);
    const int commonPloidy = 1 + static_cast<int>(rng() % 4);
    const bool mixed = rng() % 2 == 0;
    int total = 0;
    for (int j = 0; j < n; ++j) {
      const int ploidy = !c.anyPloidy ? 2 : mixed ? 1 + static_cast<int>(rng() % 4) : commonPloidy;
      const auto order = vcfOrder(ploidy, c.nAlts + 1);
      SampleLikelihoods s;
      s.ploidy = ploidy;
      const double kind = unit(rng);
      if (kind < 0.1) {
        // no data
      } else if (kind < 0.2) {
        s.likelihoods.assign(order.size(), 0.0);
      } else {
        const auto& truth = order[rng() % order.size()];
        const double strength = 0.3 + 4 * unit(rng);
        for (const auto& counts : order) {
          double d = 0;
          for (int a = 0; a <= c.nAlts; ++a) d += std::abs(counts[a] - truth[a]);
          s.likelihoods.push_back(-strength * d / 2 - 0.5 * unit(rng));
        }
      }
      if (!s.likelihoods.empty()) total += ploidy;
      c.samples.push_back(std::move(s));
    }
    c.priors = priors.get(total, true);
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(ExactModel, MatchesBruteForceEnumeration) {
  if (testutil::shell("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1 && echo ok") != "ok\n") {
    GTEST_SKIP() << "/usr/bin/python3 without numpy (install python3-numpy)";
  }
  std::vector<OracleCase> cases = randomCases(400, 20240617);
  std::ostringstream text;
  text.precision(17);
  for (size_t i = 0; i < cases.size(); ++i) {
    OracleCase& c = cases[i];
    if (c.anyPloidy) omniploid::compute(c.nAlts, c.samples, c.priors, c.result);
    else diploid::compute(c.nAlts, c.samples, c.priors, c.result);
    text << "case " << i << (c.anyPloidy ? " omniploid " : " diploid ") << c.nAlts << "\npriors";
    for (double p : c.priors) text << ' ' << p;
    for (const SampleLikelihoods& s : c.samples) {
      text << "\nsample " << s.ploidy;
      for (double v : s.likelihoods) text << ' ' << v;
    }
    text << "\nend\n";
  }
  testutil::TempDir dir;
  testutil::writeFile(dir / "cases.txt", text.str());
  int status = 0;
  const std::string out = testutil::shell("/usr/bin/python3 " +
                                              testutil::quote(std::string(VQ_TEST_ROOT_DIR) +
                                                              "/algo/vcall/allele_count_oracle.py") +
                                              " " + testutil::quote(dir / "cases.txt"),
                                          &status);
  ASSERT_EQ(status, 0);
  const std::vector<std::string> lines = testutil::lines(out);
  ASSERT_EQ(lines.size(), cases.size());

  int compared = 0, mlesCompared = 0;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    size_t id;
    int fragile;
    double likelihoodAC0, posteriorAC0;
    in >> id >> fragile >> likelihoodAC0 >> posteriorAC0;
    const OracleCase& c = cases[id];
    std::vector<int> mle(c.nAlts);
    std::vector<double> margin(c.nAlts);
    for (int& m : mle) in >> m;
    for (double& m : margin) in >> m;
    // A collapsed value at a PL rounding boundary may round either way
    // under table-based sums; such cases are not compared.
    if (fragile) continue;
    SCOPED_TRACE("case " + line);
    ++compared;
    EXPECT_NEAR(c.result.log10LikelihoodAC0, likelihoodAC0, 1e-3);
    EXPECT_NEAR(c.result.log10PosteriorAC0, posteriorAC0, 1e-3);
    for (int a = 0; a < c.nAlts; ++a) {
      // Counts within 1e-3 of each other are a tie the table-based sums may
      // break either way.
      if (margin[a] < 1e-3) continue;
      ++mlesCompared;
      EXPECT_EQ(c.result.mleCounts[a], mle[a]) << "ALT " << a + 1;
    }
  }
  EXPECT_GT(compared, 300);
  EXPECT_GT(mlesCompared, 400);
}

}  // namespace

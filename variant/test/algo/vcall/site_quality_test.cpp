// Heterozygosity priors (values, caches, the too-high refusal at a site and
// at set-up, pseudocounts) and the site-quality step: model choice, ALT
// passing, QUAL and the emit decision of each mode.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/AlleleCountPriors.h"
#include "base/error.h"

namespace {

// Builds a sample with one likelihood per ALT copy count, so a sample of ploidy p holds p + 1
// entries. An empty vector stands for a sample without data.
SampleLikelihoods sample(std::vector<double> likelihoods, int ploidy = 2) {
  SampleLikelihoods s;
  s.ploidy = ploidy;
  s.likelihoods = std::move(likelihoods);
  return s;
}

// ---- Priors --------------------------------------------------------------

TEST(AlleleCountPriors, Values) {
  // The expected vector holds chromosomes + 1 log10 priors, and entry k is the prior of k ALT
  // copies. The cases imply heterozygosities of 0.001 for SNPs and 0.000125 for indels, with entry
  // k = log10(h / k) and entry 0 taking the rest. At 2 chromosomes that is 1 - (0.001 + 0.0005) =
  // 0.9985.
  struct Case {
    int chromosomes;
    bool isSnp;
    std::vector<double> expected;
  };
  // With zero chromosomes the only entry is log10 1 = 0.
  const Case cases[] = {
      {2, true, {std::log10(0.9985), -3, std::log10(0.0005)}},
      {2, false, {std::log10(1 - 0.0001875), std::log10(0.000125), std::log10(0.0000625)}},
      {0, true, {0}},
      {0, false, {0}},
      {4, true, {std::log10(1 - 0.001 * (1 + 1.0 / 2 + 1.0 / 3 + 1.0 / 4)), -3, std::log10(0.0005),
                 std::log10(0.001 / 3), std::log10(0.00025)}},
  };
  for (const Case& c : cases) {
    // A fresh object per case, so caches filled by an earlier case cannot answer for this one.
    AlleleCountPriors priors;
    const std::vector<double>& got = priors.get(c.chromosomes, c.isSnp);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.expected[k], 1e-12) << "entry " << k;
  }
  AlleleCountPriors priors;
  // The same entry written as a decimal, so a wrong formula in the table above cannot hide behind
  // a matching wrong expectation.
  EXPECT_NEAR(priors.get(2, true)[0], -0.000652, 1e-6);
}

// get hands back a reference into a cache kept apart by count and by SNP or indel. The test
// compares addresses, so any reallocation of a cached vector fails it.
TEST(AlleleCountPriors, CachesByKindAndCount) {
  AlleleCountPriors priors;
  const std::vector<double>* snp = &priors.get(6, true);
  const std::vector<double>* indel = &priors.get(6, false);
  EXPECT_NE(snp, indel);
  // Other counts filled later keep the first vectors where they are.
  priors.get(2, true);
  priors.get(100, true);
  EXPECT_EQ(&priors.get(6, true), snp);
  EXPECT_EQ(&priors.get(6, false), indel);
  // A copy (an engine's) fills its own caches.
  AlleleCountPriors copy = priors;
  EXPECT_NE(&copy.get(6, true), snp);
  EXPECT_EQ(copy.get(6, true), *snp);
}

TEST(AlleleCountPriors, HeterozygosityTooHighAtASite) {
  AlleleCountPriors priors;
  priors.snpHeterozygosity = 0.5;  // sum over 4 chromosomes: 1.0417
  // Captured because the advice goes to standard error before the exception. The advice is 1 over
  // the harmonic sum of the count: 1 / (1 + 1/2 + 1/3 + 1/4) = 0.48.
  testing::internal::CaptureStderr();
  try {
    priors.get(4, true);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid sum of priors"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The heterozygosity value is set too high, please reduce it to below 0.48\n");
  // Three chromosomes still fit (sum 0.9167).
  EXPECT_EQ(priors.get(3, true).size(), 4u);
}

// check refuses at set-up exactly when get would fail at a site of maxChromosomes copies. It
// throws InvalidArgument with the caller's name in front, where a site throws RuntimeError.
// Refusal comes when heterozygosity times the harmonic sum H(n) exceeds 1. For example, 0.2 ×
// H(83) ≈ 1.0004 is refused and 0.2 × H(82) ≈ 0.998 passes. The advice 0.199917 is 1 / H(83).
TEST(AlleleCountPriors, SetUpCheckRefusesWhatASiteWould) {
  struct Case {
    double snp, indel;
    int maxChromosomes;
    bool refused;
    const char* advice;
  };
  const Case cases[] = {
      {0.5, 0.000125, 4, true, "0.48"},
      {0.5, 0.000125, 3, false, ""},
      {0.001, 0.3, 16, true, "0.295794"},  // the indel value counts too
      {0.001, 0.3, 15, false, ""},
      {0.001, 0.000125, 2000, false, ""},
      {0.2, 0.000125, 83, true, "0.199917"},
      {0.2, 0.000125, 82, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.snp) + " " + std::to_string(c.indel) + " " + std::to_string(c.maxChromosomes));
    AlleleCountPriors priors;
    priors.snpHeterozygosity = c.snp;
    priors.indelHeterozygosity = c.indel;
    // Capturing per case shows that a passing check prints nothing.
    testing::internal::CaptureStderr();
    bool refused = false;
    try {
      priors.check(c.maxChromosomes, "Genotyper");
    } catch (const InvalidArgument& e) {
      refused = true;
      EXPECT_NE(std::string(e.what()).find("Genotyper: Invalid sum of priors"), std::string::npos) << e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, c.refused);
    if (c.refused) {
      EXPECT_EQ(err, std::string("The heterozygosity value is set too high, please reduce it to below ") + c.advice +
                         "\n");
    } else {
      EXPECT_EQ(err, "");
      // What passed the check never fails at a site of that many copies.
      EXPECT_NO_THROW(priors.get(c.maxChromosomes, true));
      EXPECT_NO_THROW(priors.get(c.maxChromosomes, false));
    }
  }
}

// refPseudocount stays NaN until derivePseudocounts runs. The results are 10 for REF and ten times
// each default heterozygosity: 0.01 and 0.00125.
TEST(AlleleCountPriors, Pseudocounts) {
  AlleleCountPriors priors;
  EXPECT_TRUE(std::isnan(priors.refPseudocount));
  priors.derivePseudocounts();
  EXPECT_NEAR(priors.refPseudocount, 10, 1e-9);
  EXPECT_NEAR(priors.snpPseudocount, 0.01, 1e-12);
  EXPECT_NEAR(priors.indelPseudocount, 0.00125, 1e-12);
}

// ---- computeQual ---------------------------------------------------------

struct Site {
  // refText and altText are declared before ref and alts, so they are built first and their
  // c_str() exists when the Alleles are made from them. qual starts at -123 so a run that never
  // sets it shows.
  AlleleCountPriors priors;
  AlleleFrequencyResult result;
  std::string refText = "A", altText = "C";
  Allele ref{refText.c_str()};
  std::vector<Allele> alts{Allele(altText.c_str())};
  double qual = -123;

  int run(const std::vector<SampleLikelihoods>& samples, int emitMode, double callConf = 30, double emitConf = 30,
          bool hasGiven = false, int genotypeModel = 0) {
    return computeQual(priors, result, hasGiven, ref, alts, samples, qual, emitMode, callConf, emitConf,
                       genotypeModel, true);
  }
};

// kHet's samples are most likely at one ALT copy and kRef's at none.
const std::vector<SampleLikelihoods> kHet = {sample({-20, 0, -20}), sample({-10, 0, -15})};
const std::vector<SampleLikelihoods> kRef = {sample({0, -8, -20}), sample({0, -6, -15})};

// An empty cohort, or one whose samples all lack data, returns 0 and touches neither qual nor the
// ALT.
TEST(ComputeQual, NothingToComputeLeavesQualAlone) {
  Site site;
  EXPECT_EQ(site.run({}, kEmitAll), 0);
  EXPECT_EQ(site.run({sample({}), sample({})}, kEmitAll), 0);
  EXPECT_EQ(site.qual, -123);
  EXPECT_EQ(site.alts[0].length, 1);
}

// altLength 0 means computeQual dropped the ALT. The return is 1 when a passing ALT is emitted, -1
// when a site without a passing ALT is emitted in confident or all mode, and 0 otherwise. gVCF
// mode keeps the ALT even when it fails.
TEST(ComputeQual, ReturnsByModeAndThreshold) {
  // qual of the two cohorts: a passing ALT gives -10 log10 P(AC = 0), none
  // gives -10 log10 P(AC > 0).
  struct Case {
    const char* name;
    const std::vector<SampleLikelihoods>* samples;
    int emitMode;
    double callConf, emitConf;
    bool hasGiven;
    int expected;
    int altLength;  // after the call
  };
  const Case cases[] = {
      {"variant, passing", &kHet, kEmitVariant, 30, 30, false, 1, 1},
      {"variant, failing ALT dropped", &kRef, kEmitVariant, 30, 30, false, 0, 0},
      {"variant, failing ALT kept with given alleles", &kRef, kEmitVariant, 30, 30, true, 0, 1},
      {"confident, no ALT, confident reference", &kRef, kEmitConfident, 30, 30, false, -1, 0},
      {"confident, no ALT, conf too high", &kRef, kEmitConfident, 1e6, 1e6, false, 0, 0},
      {"all, no ALT, conf too high", &kRef, kEmitAll, 1e6, 1e6, false, -1, 0},
      {"gvcf, no ALT", &kRef, kEmitGvcf, 30, 30, false, 0, 1},
      {"gvcf, passing", &kHet, kEmitGvcf, 30, 30, false, 1, 1},
      {"variant, passing but qual low", &kHet, kEmitVariant, 1e6, 1e6, false, 0, 1},
      {"all, passing, qual low", &kHet, kEmitAll, 1e6, 1e6, false, 1, 1},
      // q = 1e7 for a passing single ALT; equal to emitConf is no pass.
      {"variant, q equals emitConf", &kHet, kEmitVariant, 30, 1e7, false, 0, 0},
      {"variant, q just above emitConf", &kHet, kEmitVariant, 30, 1e7 - 1e-6, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    EXPECT_EQ(site.run(*c.samples, c.emitMode, c.callConf, c.emitConf, c.hasGiven), c.expected);
    EXPECT_EQ(site.alts[0].length, c.altLength);
    // An ALT passes only when its -10 log10 P(absent) is strictly above emitConf. Given alleles
    // always report qual in the AC = 0 form.
    const bool passed = -10 * site.result.log10PAbsent[0] > c.emitConf;
    EXPECT_EQ(site.qual, passed || c.hasGiven ? -10 * site.result.log10PosteriorAC0
                                              : -10 * site.result.log10PosteriorACgt0);
  }
}

// Thresholds of 0 give the site's own qual. Setting either threshold exactly to it still emits, so
// the smaller threshold is compared and equality counts as confident. nextafter towards 1e9 moves
// both just above qual, which is no longer enough.
TEST(ComputeQual, QualAtTheSmallerThresholdIsNotLow) {
  Site first;
  first.run(kRef, kEmitConfident, 0, 0);
  const double qual = first.qual;
  ASSERT_GT(qual, 0);
  struct Case {
    double callConf, emitConf;
    int expected;
  };
  const Case cases[] = {
      {qual, 1e6, -1},
      {1e6, qual, -1},
      {std::nextafter(qual, 1e9), std::nextafter(qual, 1e9), 0},
  };
  for (const Case& c : cases) {
    Site site;
    EXPECT_EQ(site.run(kRef, kEmitConfident, c.callConf, c.emitConf), c.expected)
        << c.callConf << " " << c.emitConf;
  }
}

TEST(ComputeQual, AllModeEmitsEvenAtQualZero) {
  // A certain variant whose ALT misses an unreachable emitConf: no ALT
  // passes, so qual is -10 log10 P(AC > 0), about 0.
  for (int mode : {kEmitVariant, kEmitConfident, kEmitAll}) {
    Site site;
    // 2e7 lies above the 1e7 that a passing single ALT reaches, so the ALT fails in every mode.
    // Only all mode still emits the site.
    EXPECT_EQ(site.run(kHet, mode, 30, 2e7), mode == kEmitAll ? -1 : 0) << "mode " << mode;
    EXPECT_LT(site.qual, 1e-6);
  }
  // Without an informative sample the site is certainly without ALT copies:
  // qual is the confidence of that: the stand-in likelihood -1e6 of a count
  // above 0 times -10, plus the prior odds.
  Site flat;
  EXPECT_EQ(flat.run({sample({0, 0, 0})}, kEmitConfident), -1);
  EXPECT_NEAR(flat.qual, 1e7 - 10 * (flat.result.log10PriorACgt0 - flat.result.log10PriorAC0), 1e-6);
}

// The diploid model is used when every sample with data has ploidy 2, and the omniploid model
// otherwise. Each case is checked against a direct call of the expected model with priors for the
// summed ploidy.
TEST(ComputeQual, ChoosesTheModelBySamplePloidy) {
  struct Case {
    std::vector<SampleLikelihoods> samples;
    bool diploidModel;
  };
  // Samples without data do not count towards the common ploidy.
  const Case cases[] = {
      {{sample({-9, 0, -9}), sample({-1, 0, -3})}, true},
      {{sample({-9, 0, -9}), sample({}, 1)}, true},
      {{sample({-9, 0, -9}), sample({-4, 0}, 1)}, false},
      {{sample({-9, 0, -9, -9}, 3)}, false},
  };
  for (const Case& c : cases) {
    Site site;
    site.run(c.samples, kEmitVariant);
    int total = 0;
    // Samples without data add no chromosomes: {ploidy 2, empty ploidy 1} takes priors for 2.
    for (const auto& s : c.samples) total += s.likelihoods.empty() ? 0 : s.ploidy;
    AlleleCountPriors priors;
    AlleleFrequencyResult expected;
    // Exact equality holds because both paths do the same arithmetic on the same inputs.
    if (c.diploidModel) diploid::compute(1, c.samples, priors.get(total, true), expected);
    else omniploid::compute(1, c.samples, priors.get(total, true), expected);
    EXPECT_EQ(site.result.log10PosteriorAC0, expected.log10PosteriorAC0);
    EXPECT_EQ(site.result.mleCounts, expected.mleCounts);
  }
}

// Genotype model 1 takes the multinomial path. It is compared with computeWithAllelePriors given
// {REF pseudocount, ALT pseudocount}.
TEST(ComputeQual, MultinomialPseudocountByAltLength) {
  // A <NON_REF> ALT at a one-base REF is as long as the REF: SNP pseudocount;
  // an ALT of another length takes the indel one.
  const std::string nonRef(1, static_cast<char>(Allele::kNonRefCode));
  struct Case {
    std::string ref, alt;
    bool snp;
  };
  const Case cases[] = {{"A", nonRef, true}, {"A", "G", true}, {"A", "ACG", false}, {"AT", "A", false}};
  const std::vector<SampleLikelihoods> samples = {sample({-9, 0, -9}), sample({-2, 0, -4}), sample({0, -3, -9})};
  for (const Case& c : cases) {
    Site site;
    // Needed first: without it refPseudocount is NaN and both sides would compare NaNs.
    site.priors.derivePseudocounts();
    // c.ref outlives the run, so the Allele built from its c_str() stays valid throughout.
    site.ref = Allele(c.ref.c_str());
    site.alts = {Allele(c.alt.c_str())};
    site.run(samples, kEmitVariant, 30, 30, false, 1);
    AlleleFrequencyResult expected;
    computeWithAllelePriors(1, samples,
                            {site.priors.refPseudocount,
                             c.snp ? site.priors.snpPseudocount : site.priors.indelPseudocount},
                            expected);
    EXPECT_EQ(site.result.log10PosteriorAC0, expected.log10PosteriorAC0) << c.alt;
    EXPECT_EQ(site.result.log10PAbsent, expected.log10PAbsent) << c.alt;
  }
}

}  // namespace

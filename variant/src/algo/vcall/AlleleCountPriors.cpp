/*
 * Builds and caches the log10 priors of a site's total ALT count from the SNP and indel
 * heterozygosities, checks at set-up that those priors can sum to at most one, derives the
 * multinomial model's pseudocounts, and runs the per-site quality step. computeQual picks the
 * coalescent or multinomial model, then uses the result's per-ALT absence probabilities to mark
 * failing ALTs and choose the return value.
 */
#include "algo/vcall/AlleleCountPriors.h"

#include <cstdio>

#include "base/error.h"

namespace {

// sum of h / i over i = 1..nChromosomes, added in that order (get() and
// check() must agree to the last bit).
double priorSum(double h, int nChromosomes) {
  double sum = 0;
  for (int i = 1; i <= nChromosomes; ++i) sum += h / i;
  return sum;
}

void printTooHigh(double largestFitting) {
  std::fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", largestFitting);
}

}  // namespace

bool heterozygosityFits(double h, int nChromosomes, double& largestFitting) {
  const double sum = priorSum(h, nChromosomes);
  if (sum <= 1) return true;
  // The sum is linear in h, so h / sum is the h whose sum is exactly one; e.g. h = 0.6, n = 3
  // gives sum 1.1 and largestFitting 0.545.
  largestFitting = h / sum;
  return false;
}

const std::vector<double>& AlleleCountPriors::get(int nChromosomes, bool isSnp) {
  // operator[] inserts an empty vector on first use; empty means not yet computed, and std::map
  // references stay valid as entries are added.
  std::vector<double>& priors = (isSnp ? snpPriors : indelPriors)[nChromosomes];
  if (!priors.empty()) return priors;
  const double h = isSnp ? snpHeterozygosity : indelHeterozygosity;
  std::vector<double> values(nChromosomes + 1);
  double sum = 0;
  for (int i = 1; i <= nChromosomes; ++i) {
    const double p = h / i;
    values[i] = std::log10(p);
    sum += p;
  }
  // On throw the cached entry stays empty, so a later call recomputes and throws again.
  if (sum > 1) {
    printTooHigh(h / sum);
    throw RuntimeError(ERROR_MESSAGE("Invalid sum of priors"));
  }
  // Zero ALT copies takes the remaining probability mass.
  values[0] = std::log10(1 - sum);
  priors = std::move(values);
  return priors;
}

void AlleleCountPriors::check(int maxChromosomes, const char* algoName) const {
  for (double h : {snpHeterozygosity, indelHeterozygosity}) {
    double fit = 0;
    if (!heterozygosityFits(h, maxChromosomes, fit)) {
      printTooHigh(fit);
      throw InvalidArgument(ERROR_MESSAGE("%s: Invalid sum of priors", algoName));
    }
  }
}

void AlleleCountPriors::derivePseudocounts() {
  // With the defaults, h = 0.001 and sd = 0.01 give refPseudocount 10, snpPseudocount 0.01 and
  // indelPseudocount 0.00125.
  refPseudocount = snpHeterozygosity / (heterozygosityStdDev * heterozygosityStdDev);
  snpPseudocount = refPseudocount * snpHeterozygosity;
  indelPseudocount = refPseudocount * indelHeterozygosity;
}

int computeQual(AlleleCountPriors& priors, AlleleFrequencyResult& result, bool hasGiven, const Allele& ref,
                std::vector<Allele>& alts, const std::vector<SampleLikelihoods>& samples, double& qual, int emitMode,
                double callConf, double emitConf, int genotypeModel, bool isSnp) {
  if (samples.empty()) return 0;
  int total = 0;
  int commonPloidy = -1;  // -1: none seen yet; -2: samples differ
  for (const SampleLikelihoods& s : samples) {
    if (s.likelihoods.empty()) continue;
    total += s.ploidy;
    if (commonPloidy == -1) commonPloidy = s.ploidy;
    else if (commonPloidy != s.ploidy) commonPloidy = -2;
  }
  if (total == 0) return 0;

  const int nAlts = static_cast<int>(alts.size());
  if (genotypeModel == 1) {
    std::vector<double> pseudocounts;
    pseudocounts.reserve(nAlts + 1);
    pseudocounts.push_back(priors.refPseudocount);
    for (const Allele& alt : alts) {
      pseudocounts.push_back(alt.length == ref.length ? priors.snpPseudocount : priors.indelPseudocount);
    }
    computeWithAllelePriors(nAlts, samples, pseudocounts, result);
  } else {
    const std::vector<double>& log10Priors = priors.get(total, isSnp);
    // The diploid model is used only when every sample with data has ploidy 2.
    if (commonPloidy == 2) diploid::compute(nAlts, samples, log10Priors, result);
    else omniploid::compute(nAlts, samples, log10Priors, result);
  }

  int passing = 0;
  for (int j = 0; j < nAlts; ++j) {
    const bool passes = -10.0 * result.log10PAbsent[j] > emitConf;
    if (passes) ++passing;
    else if (emitMode != kEmitGvcf && !hasGiven) alts[j].length = 0;
  }
  // With a passing ALT or given alleles, qual is the confidence of a variant; otherwise it is the
  // confidence of reference only.
  qual = passing > 0 || hasGiven ? -10.0 * result.log10PosteriorAC0 : -10.0 * result.log10PosteriorACgt0;

  // A site is dropped only when qual is below both thresholds; all mode never drops it.
  const bool low = emitMode != kEmitAll && qual < callConf && qual < emitConf;
  if (low) return 0;
  if (passing > 0) return passing;
  return emitMode == kEmitConfident || emitMode == kEmitAll ? -1 : 0;
}

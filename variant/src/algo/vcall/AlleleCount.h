// Allele-count models: from per-sample genotype likelihoods to a site's
// allele-count evidence (how likely it is that no sample carries an ALT copy,
// the maximum-likelihood copies of each ALT, and per ALT the probability that
// no sample carries it).
//
// Usage:
//   std::vector<SampleLikelihoods> samples = ...;   // one per sample, VCF order
//   AlleleFrequencyResult result;                   // one per engine, reused
//   diploid::compute(nAlts, samples, priors.get(2 * n, true), result);
//   double qual = -10 * result.log10PosteriorAC0;
//
// Every function is pure: it reads the caller's samples and priors, writes
// the caller's result and keeps nothing between calls, so engines on
// different threads call them concurrently with their own results.
#pragma once

#include <cstdint>
#include <vector>

// One sample's log10 genotype likelihoods at the current site, one value per
// genotype in AlleleCount enumeration order over the site's alleles (REF
// first).  An empty vector means the sample has no data here.
struct SampleLikelihoods {
  int32_t tag = 0;  // the caller's own word; the models never read it
  int32_t ploidy = 2;
  std::vector<double> likelihoods;
};

// One genotype written as copies per allele (counts[0] is the REF).  Stepping
// with next() from the constructed state visits every genotype of the ploidy
// in VCF genotype order (0/0, 0/1, 1/1, 0/2, 1/2, 2/2, ...), so `index` is
// the genotype's position in a likelihood vector.
struct AlleleCount {
  int index = -1;  // -1: stale (after set) or past the last genotype
  int total = 0;   // chromosome copies, the sum of counts
  std::vector<int> counts;

  AlleleCount() = default;
  // The first genotype of `ploidy` copies over nAlts + 1 alleles: all REF.
  AlleleCount(int nAlts, int ploidy);

  // Back to the first genotype of `ploidy` copies, keeping the allele count.
  void reset(int ploidy);
  // The next genotype in enumeration order; index becomes -1 after the last.
  void next();
  // counts[allele] = c (c >= 0); the index is stale until recalc().
  void set(int allele, int c);
  // Total and index recomputed from the counts (the index combinatorially,
  // without enumerating); with every count 0 only the total changes.
  void recalc();

  // Genotypes of `ploidy` copies over nAlts + 1 alleles: C(ploidy + nAlts, nAlts).
  static int genotypeCount(int nAlts, int ploidy);
};

// A site's allele-count evidence, overwritten by every model run.  The two
// likelihoods are normalised together and the two posteriors together into
// log10 probabilities; the priors are stored as computed.
struct AlleleFrequencyResult {
  double log10LikelihoodAC0 = 0;
  double log10LikelihoodACgt0 = 0;
  double log10PriorAC0 = 0;
  double log10PriorACgt0 = 0;
  double log10PosteriorAC0 = 0;
  double log10PosteriorACgt0 = 0;
  std::vector<int> mleCounts;        // per ALT, in ALT order
  std::vector<double> log10PAbsent;  // per ALT: log10 P(no sample carries it)
};

// Likelihood values summing (plainly, in log10) to this or more carry no
// information: an all-zero vector, for one.
inline constexpr double kInformativeThreshold = -0.1;

// True when the sample's likelihoods sum below kInformativeThreshold.
bool isInformative(const SampleLikelihoods& sample);

// Rewrites [begin, end) the way PL values are quantised: each v becomes
// round(-10 * (v - max)) * -0.1, halves rounded away from zero.
void quantizeLikePL(double* begin, double* end);

// ---- Exact models over the total ALT count ------------------------------
// priors[k] is the log10 prior of k ALT copies in total; it must hold at least
// one entry more than the chromosome copies of the samples that take part.

// One ALT, every taking-part sample diploid with likelihoods (0/0, 0/1, 1/1).
// With dropUninformative only informative samples take part, otherwise every
// sample with data.  Fills the six doubles and appends one entry to each
// vector (after clearing them).
void biallelic_diploid_compute(const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
                               AlleleFrequencyResult& result, bool dropUninformative);

// One ALT, any ploidy: informative samples take part, each with ploidy + 1
// likelihoods (ALT copies 0..ploidy).
void biallelic_omniploid_compute(const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
                                 AlleleFrequencyResult& result);

namespace diploid {
// nAlts >= 1.  Several ALTs are ranked by collapsed single-ALT runs; the site
// doubles come from a run that sets REF against any ALT.
void compute(int nAlts, const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
             AlleleFrequencyResult& result);
}  // namespace diploid

namespace omniploid {
// As diploid::compute for samples of any ploidy.
void compute(int nAlts, const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
             AlleleFrequencyResult& result);
}  // namespace omniploid

// ---- Multinomial model --------------------------------------------------

// Allele frequencies estimated by expectation-maximisation under a Dirichlet
// prior; pseudocounts holds nAlts + 1 entries, REF first.  Every sample with
// data takes part.
void computeWithAllelePriors(int nAlts, const std::vector<SampleLikelihoods>& samples,
                             const std::vector<double>& pseudocounts, AlleleFrequencyResult& result);

// out[g] = normalised log10 posterior of genotype g of `ploidy` copies given
// the allele log10 frequencies and the genotype likelihoods; out must hold
// C(ploidy + nAlts, nAlts) values.  `scratch` must have log10Freqs.size()
// alleles; it is reset here.
void log10GenotypePosteriors(double* out, const std::vector<double>& log10Freqs, const std::vector<double>& likelihoods,
                             int ploidy, AlleleCount& scratch);

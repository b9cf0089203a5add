// How much read support the multi-k-mer assembler asks of a true k-mer
// before it trusts pruning: the evidence thresholds, derived once per caller
// from its smallest k-mer size, prune factor, ploidy and accepted missing
// rate, and applied per region by MultiKmerAssembler::adaptToReadLength.
//
//   KmerEvidenceParam evidence;
//   deriveKmerEvidenceParam(10, 2, evidence, 0.5 / ploidy, 1e-9, 80.0);  // minDepth, zThreshold
//   assembler.setKmerEvidence(evidence, std::min(regionDepth, 1000));
#pragma once

#include <cstdint>

struct KmerEvidenceParam {
  double alleleFraction = 0.2;       // that a true haplotype is expected to carry
  double kmerMissingRate = 1e-9;     // accepted chance that a true k-mer is pruned away
  double log10KmerMissingRate = -9.0;
  double zThreshold = 3.0;           // one-sided normal quantile matching the missing rate
  int32_t minDepth = 200;            // smallest depth at which the tests are relied on
};

// The deepest depth the minDepth search tries: far beyond any region the
// assembler is handed after down-sampling.
inline constexpr int32_t kMaxEvidenceDepth = 100000;

// Fills `param` from the smallest k-mer size (below readLength), the prune
// factor, the allele fraction (in (0, 1]) and the k-mer missing rate (in
// (0, 1)).  InvalidArgument for values with which a search would not end,
// and when no depth up to kMaxEvidenceDepth meets the missing rate.
void deriveKmerEvidenceParam(int32_t minKmer, int32_t pruneFactor, KmerEvidenceParam& param, double alleleFraction,
                             double missingRate, double readLength);

// log10 P(X < pruneFactor) for X ~ Binomial(depth, 10^log10p), at least the
// term of no success, summed in ascending order.  Stops early and returns a
// value >= stopAbove once the partial sum reaches it: the terms only add.
double log10BinomialBelow(int32_t depth, int32_t pruneFactor, double log10p, double stopAbove);

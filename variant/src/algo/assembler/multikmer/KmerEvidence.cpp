#include "algo/assembler/multikmer/KmerEvidence.h"

#include <algorithm>
#include <cmath>

#include "base/error.h"
#include "base/math/logspace.h"

double log10BinomialBelow(int32_t depth, int32_t pruneFactor, double log10p, double stopAbove) {
  double s = log10BinomialProbability(depth, 0, log10p);
  // More successes than trials cannot happen: those terms are zero, so a
  // huge prune factor costs no more than the depth.
  const int32_t terms = std::min<int64_t>(std::max(pruneFactor, 1), int64_t(depth) + 1);
  for (int32_t k = 1; k < terms && s < stopAbove; ++k)
    s = approxLog10SumLog10(s, log10BinomialProbability(depth, k, log10p));
  return s;
}

void deriveKmerEvidenceParam(int32_t minKmer, int32_t pruneFactor, KmerEvidenceParam& param, double alleleFraction,
                             double missingRate, double readLength) {
  const double p = alleleFraction * (readLength - minKmer) / readLength;
  // Without a positive chance of a read carrying the k-mer, or with a rate
  // that every depth meets or none can, neither search below would end.
  if (!(p > 0 && p <= 1) || !(missingRate > 0 && missingRate < 1))
    throw InvalidArgument(ERROR_MESSAGE(
        "k-mer evidence needs a smallest k-mer size %d below the read length %g, an allele fraction in (0, 1] "
        "and a missing rate in (0, 1), not %g and %g",
        minKmer, readLength, alleleFraction, missingRate));
  param.alleleFraction = alleleFraction;
  param.kmerMissingRate = missingRate;
  param.log10KmerMissingRate = std::log10(missingRate);
  const double log10p = std::log10(p);

  // The first depth at which a true k-mer is seen fewer than pruneFactor
  // times with a chance below the missing rate.  A depth whose partial sum
  // already reaches the rate fails, whatever the remaining terms add.
  // Depths whose median count is below the prune factor miss the k-mer
  // with a chance of at least a half; for rates below that they are
  // skipped, so a huge prune factor costs no endless walk.
  int32_t depth = 10;
  if (missingRate < 0.5 && pruneFactor > 1) {
    const double from = std::ceil(double(pruneFactor - 1) / p);
    if (from > kMaxEvidenceDepth) depth = kMaxEvidenceDepth + 5;
    else if (from > depth) depth = 10 + 5 * int32_t((int64_t(from) - 10) / 5);
  }
  for (;; depth += 5) {
    if (depth > kMaxEvidenceDepth)
      throw InvalidArgument(ERROR_MESSAGE(
          "k-mer evidence: no depth up to %d meets the missing rate %g at allele fraction %g with prune factor %d",
          kMaxEvidenceDepth, missingRate, alleleFraction, pruneFactor));
    if (log10BinomialBelow(depth, pruneFactor, log10p, param.log10KmerMissingRate) < param.log10KmerMissingRate)
      break;
  }
  param.minDepth = depth;

  // Phi(z) > 1 - rate, tested also on the upper tail: in double precision
  // Phi saturates at 1 near z = 8.3, so for rates below about 1e-16 the
  // first test alone would never pass.  The upper tail reaches any positive
  // rate by z = 40, which bounds the search.
  double z = 3.0;
  while (!(0.5 * std::erfc(-z / std::sqrt(2.0)) > 1.0 - missingRate) &&
         !(0.5 * std::erfc(z / std::sqrt(2.0)) < missingRate) && z < 40.0)
    z += 0.2;
  param.zThreshold = z;
}

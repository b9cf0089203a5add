// The annotation context of ZOzavorazira2's records and the step that fills
// it.  The caller's own annotators (DP, AD, F1R2/F2R1, the medians MBQ,
// MPOS, MFRL and MMQ, SB and AS_SB_TABLE) register themselves for this
// caller only and read the per-read facts gathered here once per record:
//
//   SomaticAnnotationContext ctx;   // base fields filled by the caller
//   prepareSomaticContext(ctx, tumorIndex, normalIndex);
//   for (auto& a : annotators) a->annotate(record, ctx);
//
// Everything is borrowed from the caller for one record.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/annotator/Annotator.h"

struct SomaticAnnotationContext : AnnotationContext {
  int32_t normalSampleIndex = -1;  // -1 without a normal
  int32_t tumorSampleIndex = -1;
  // Per clip: the allele it clearly supports (-1: not informative), and the
  // query offset of the locus (-9999: not determined).
  std::vector<int32_t> bestAllele;
  std::vector<int32_t> informativeCount;  // per allele, REF first
  std::vector<int32_t> variantOffset;
};

inline constexpr int32_t kNoVariantOffset = -9999;
// A read supports an allele when it favours it over every other by more
// than this (log10).
inline constexpr double kInformativeMargin = 0.2;

// Index of the best of REF and the kept ALTs of a likelihood row when it
// beats the second by more than kInformativeMargin, else -1.
int32_t informativeAllele(const double* row, const std::vector<Allele>& alts);

// Fills the per-read vectors of `ctx` from its clips and likelihood rows.
void prepareSomaticContext(SomaticAnnotationContext& ctx, int32_t tumorSampleIndex, int32_t normalSampleIndex);

// Integer median of non-negative values: the middle one, or the rounded-up
// mean of the two middle ones; `empty` for no values.
int32_t integerMedian(std::vector<int32_t>& values, int32_t empty);

// The n-point Gauss-Legendre rule on [-1, 1] (n from 1 to 100), computed
// once per thread and size: abscissae ascending, and their weights.
struct GaussLegendreRule {
  std::vector<double> abscissae;
  std::vector<double> weights;
};
const GaussLegendreRule& gaussLegendreRule(int32_t n);

// Whether the tumour's ALT reads look like an artifact of one strand, from
// its clear reads: ALT reads and all reads per strand.  The allele fraction
// and the artifact fraction (prior Beta(1, 6)) are integrated out; the
// hypotheses forward artifact, reverse artifact and none have priors 0.025,
// 0.025 and 0.95.
struct StrandArtifact {
  // Posteriors of forward artifact, reverse artifact, none; NaN when the
  // evidence vanishes altogether.
  double posterior[3];
  // The allele fraction of the 0.001 grid at which each artifact
  // hypothesis is likeliest, and the ALT reads' share of all reads.
  double mapFraction[3];
};
StrandArtifact strandArtifact(int32_t altForward, int32_t altReverse, int32_t totalForward, int32_t totalReverse);


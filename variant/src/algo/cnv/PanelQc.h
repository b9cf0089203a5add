// Quality control of the normal samples a panel is built from.
//
//   std::vector<double> factors = normalizeByTargetFactors(counts, 25);  // per-target medians
//   TargetWeightMatrix logNormals = counts;
//   filterAndNormalize(logNormals, 2, 5, 2.5, 0.1);   // log2 ratios, centred
//   ... decompose, tangent-normalise the panel's own samples ...
//   std::vector<std::string> bad = findSuspiciousSamples(tangent, input);
//
// A value counts as zero below 1e-10.  Failures are RuntimeError with the
// stage's fixed text; the matrix is left as far as the stage got.
#pragma once

#include <string>
#include <vector>

#include "algo/cnv/TargetWeightMatrix.h"

class DenseMatrix;

// Rounds every value (three decimals, or four significant digits below 1),
// drops targets whose median lies below the given percentile of all target
// medians and divides each remaining target by its median (0 stays 0).
// Returns the medians of the surviving targets.
std::vector<double> normalizeByTargetFactors(TargetWeightMatrix& matrix, double minMedianPercentile);

// Drops samples and then targets with too many zeros and samples with
// extreme medians, gives zeros their target's non-zero median, truncates
// outliers, turns each sample into log2 ratios to its median and subtracts
// the median of the sample medians.
void filterAndNormalize(TargetWeightMatrix& matrix, double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                        double outlierMedianSamplePercentile, double truncatePercentile);

// Samples whose tangent-normalised coverage drifts within a contig: in
// segments of at least four targets, a quarter whose median ratio departs
// by 0.12 or more from the segment's median over all samples.
std::vector<std::string> findSuspiciousSamples(const DenseMatrix& tangentNormalized, const TargetWeightMatrix& input);

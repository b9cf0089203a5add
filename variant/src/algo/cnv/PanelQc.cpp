/*
 * Quality control for building the panel of normals from coverage tables. filterAndNormalize drops
 * samples and targets with too many zeros and samples with extreme medians, fills the remaining
 * zeros, truncates outliers and turns coverage into centred log2 ratios. normalizeByTargetFactors
 * rounds coverage, drops low-median targets and divides each kept row by its median, returning
 * those medians. findSuspiciousSamples compares quarter-contig medians of a tangent-normalised
 * result against each contig's overall median. Any step that leaves no samples or no targets
 * throws RuntimeError, and progress goes to stderr, with more detail as cnvDebugLevel rises.
 */
#include "algo/cnv/PanelQc.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/cnv/CNV.h"
#include "algo/cnv/PanelOfNormals.h"
#include "base/error.h"

namespace {

// Values whose magnitude is below this count as zero in the zero filters and in imputation, and
// also stop roundCoverage's scaling loop.
constexpr double kZero = 1e-10;

bool isZero(double x) { return std::fabs(x) < kZero; }

// Three decimals, after scaling values below 1 up by tens so that they keep
// four significant digits.
double roundCoverage(double x) {
  // k counts the factors of ten applied: 0.0123456 becomes 1.23456 with k = 2, rounds to 1.235 and
  // returns 0.01235. Values at or below kZero, and values of 1 or more, are only rounded to three
  // decimals.
  int k = 0;
  while (x > kZero && x < 1) {
    x *= 10;
    ++k;
  }
  return std::round(x * 1000) / 1000 / std::pow(10.0, k);
}

const char kNoSamples[] = "All samples are removed. Cannot perform CNV PoN creation. Exiting.";
const char kNoTargets[] = "All target probes are removed. Cannot perform CNV PoN creation. Exiting.";

// The largest number of zeros allowed, rounded up: 5 percent of 30 samples gives ceil(1.5) = 2, so
// a column with 3 zeros is dropped.
int32_t zeroBound(double percent, size_t count) { return int32_t(std::ceil(percent * double(count) / 100)); }

}  // namespace

std::vector<double> normalizeByTargetFactors(TargetWeightMatrix& matrix, double minMedianPercentile) {
  // Rounding happens before the medians are taken, so the factors come from the same rounded
  // values the rows keep.
  for (double& v : matrix.values) v = roundCoverage(v);
  const std::vector<double> medians = matrix.rowMedians();
  const double threshold = percentile(medians, minMedianPercentile);
  if (cnvDebugLevel != 0) {
    std::fputs("Column medians: ", stderr);
    for (double m : matrix.columnMedians()) std::fprintf(stderr, "%g, ", m);
    std::fprintf(stderr, "\nRemoving targets with low medians (threshold = %g).\n", threshold);
  }
  std::vector<bool> drop(matrix.nRows(), false);
  size_t removed = 0;
  for (size_t r = 0; r < medians.size(); ++r) {
    // A relative test: a row is dropped only when its median is more than 1e-5 of the threshold
    // below it, so rows sitting at the threshold survive small floating-point error.
    if ((medians[r] - threshold) / threshold < -1e-5) {
      drop[r] = true;
      ++removed;
      if (cnvDebugLevel >= 2) std::fprintf(stderr, "Remove target #%zu with median = %g.\n", r, medians[r]);
    }
  }
  std::fprintf(stderr, "Removed %zu out of %zu targets with low medians below threshold %g.\n", removed,
               matrix.nRows(), threshold);
  matrix.removeRows(drop);
  if (matrix.nRows() == 0) throw RuntimeError(kNoTargets);
  // The factors are the kept rows' medians in the surviving row order, one per remaining row. A
  // zero median maps its whole row to 0 instead of dividing by it.
  std::vector<double> factors;
  for (size_t r = 0; r < medians.size(); ++r)
    if (!drop[r]) factors.push_back(medians[r]);
  for (size_t r = 0; r < matrix.nRows(); ++r)
    for (size_t c = 0; c < matrix.nCols(); ++c)
      matrix.set(r, c, factors[r] == 0 ? 0.0 : matrix.get(r, c) / factors[r]);
  return factors;
}

void filterAndNormalize(TargetWeightMatrix& m, double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                        double outlierMedianSamplePercentile, double truncatePercentile) {
  // Samples with too many zeros.
  int32_t maxZeros = zeroBound(maxZeroSamplePercentile, m.nRows());
  if (cnvDebugLevel != 0) std::fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
  // Samples are filtered first, so the target test below counts zeros only among the samples that
  // are kept.
  std::vector<bool> drop(m.nCols(), false);
  int32_t removed = 0;
  for (size_t c = 0; c < m.nCols(); ++c) {
    int32_t zeros = 0;
    for (size_t r = 0; r < m.nRows(); ++r) zeros += isZero(m.get(r, c));
    if (zeros > maxZeros) {
      drop[c] = true;
      ++removed;
      if (cnvDebugLevel >= 2) std::fprintf(stderr, "Remove sample #%zu with # of zeros = %d.\n", c, zeros);
    }
  }
  std::fprintf(stderr, "Removed %d out of %zu samples with too many zeros (>%d).\n", removed, m.nCols(), maxZeros);
  m.removeColumns(drop);
  if (m.nCols() == 0) throw RuntimeError(kNoSamples);

  // Targets with too many zeros.
  maxZeros = zeroBound(maxZeroTargetPercentile, m.nCols());
  if (cnvDebugLevel != 0) std::fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
  drop.assign(m.nRows(), false);
  removed = 0;
  for (size_t r = 0; r < m.nRows(); ++r) {
    int32_t zeros = 0;
    for (size_t c = 0; c < m.nCols(); ++c) zeros += isZero(m.get(r, c));
    // A target without any covered sample has no median to impute from.
    if (zeros > maxZeros || size_t(zeros) == m.nCols()) {
      drop[r] = true;
      ++removed;
      if (cnvDebugLevel >= 2) std::fprintf(stderr, "Remove target #%zu with # of zeros = %d.\n", r, zeros);
    }
  }
  std::fprintf(stderr, "Removed %d out of %zu targets with too many zeros (>%d).\n", removed, m.nRows(), maxZeros);
  m.removeRows(drop);
  if (m.nRows() == 0) throw RuntimeError(kNoTargets);

  // Samples with extreme medians.
  const std::vector<double> sampleMedians = m.columnMedians();
  // Both bounds come from the same medians, so both tails are trimmed; a median exactly at a bound
  // is kept.
  const double hi = percentile(sampleMedians, 100 - outlierMedianSamplePercentile);
  const double lo = percentile(sampleMedians, outlierMedianSamplePercentile);
  if (cnvDebugLevel != 0) std::fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lo, hi);
  drop.assign(m.nCols(), false);
  removed = 0;
  for (size_t c = 0; c < m.nCols(); ++c) {
    if (sampleMedians[c] < lo || sampleMedians[c] > hi) {
      drop[c] = true;
      ++removed;
      if (cnvDebugLevel >= 2)
        std::fprintf(stderr, "Remove sample #%zu (%s) with median = %g.\n", c, m.sampleNames[c].c_str(), sampleMedians[c]);
    }
  }
  std::fprintf(stderr, "Removed %d out of %zu samples with extreme medians (>%g or <%g).\n", removed, m.nCols(), hi, lo);
  m.removeColumns(drop);
  if (m.nCols() == 0) throw RuntimeError(kNoSamples);

  // Zeros take the median of their target's other values.
  if (cnvDebugLevel != 0) std::fputs("Impute the elements of zero values with non-zero sample median.\n", stderr);
  int32_t imputed = 0;
  for (size_t r = 0; r < m.nRows(); ++r) {
    std::vector<double> nonZero;
    for (size_t c = 0; c < m.nCols(); ++c)
      if (!isZero(m.get(r, c))) nonZero.push_back(m.get(r, c));
    // Rows without zeros are skipped. Every remaining row has at least one non-zero value because
    // all-zero targets were dropped above, so the median always exists.
    if (nonZero.size() == m.nCols()) continue;
    const double fill = median(nonZero);
    for (size_t c = 0; c < m.nCols(); ++c) {
      if (!isZero(m.get(r, c))) continue;
      if (cnvDebugLevel >= 2) std::fprintf(stderr, "Set element (%zu, %zu) %g -> %g.\n", r, c, m.get(r, c), fill);
      m.set(r, c, fill);
      ++imputed;
    }
  }
  std::fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);

  // Truncation of outliers.
  const double low = percentile(m.values, truncatePercentile);
  const double high = percentile(m.values, 100 - truncatePercentile);
  if (cnvDebugLevel != 0) std::fprintf(stderr, "Truncate outlier elements (%g - %g).\n", low, high);
  int32_t truncated = 0;
  for (double& v : m.values) {
    const double before = v;
    if (v > high) v = high;
    else if (v < low) v = low;
    if (v != before) ++truncated;
  }
  std::fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, low, high);

  // log2 ratios to each sample's median, then centred on the median of
  // the sample medians.
  if (cnvDebugLevel != 0) std::fputs("Normalize by column median and apply log_2.\n", stderr);
  // Imputation runs first, so log2 never sees a zero. The column medians are taken after
  // truncation.
  const std::vector<double> columnMedians = m.columnMedians();
  for (size_t r = 0; r < m.nRows(); ++r)
    for (size_t c = 0; c < m.nCols(); ++c) m.set(r, c, std::log2(m.get(r, c) / columnMedians[c]));
  // The centre is the median of the columns' medians, recomputed on the log2 values.
  const double centre = median(m.columnMedians());
  if (cnvDebugLevel != 0) std::fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", centre);
  for (double& v : m.values) v -= centre;
}

std::vector<std::string> findSuspiciousSamples(const DenseMatrix& tangent, const TargetWeightMatrix& input) {
  // tangent is read as targets x samples, in input's row order, so only the sample counts are
  // compared.
  if (input.nCols() != size_t(tangent.cols))
    throw InvalidArgument(
        "The number of targets in the input tangent normalization result does not match the number of samples");
  const size_t samples = input.nCols(), count = input.nRows();
  std::vector<bool> reported(samples, false);
  std::vector<std::string> out;
  // test examines targets [s, e). overall is the median of 2^value over all samples in that range.
  // Each sample not yet reported is flagged at the first quarter window whose median differs from
  // overall by at least 0.12.
  auto test = [&](size_t s, size_t e, const char* contig) {
    const size_t length = e - s;
    std::vector<double> all;
    for (size_t r = s; r < e; ++r)
      for (size_t c = 0; c < samples; ++c) all.push_back(std::exp2(tangent.get(int32_t(r), int32_t(c))));
    const double overall = median(all);
    const size_t q = length / 4;
    // Each window is q = length/4 targets long and starts at one of these offsets. For length 10,
    // q = 2 and the starts are 0, 2, 5 and 7, covering targets 0-3 and 5-8 and leaving 4 and 9
    // unread.
    const size_t starts[] = {0, q, length / 2, 3 * length / 4};
    for (size_t c = 0; c < samples; ++c) {
      // Each sample is reported at most once, across all contigs.
      if (reported[c]) continue;
      for (size_t start : starts) {
        std::vector<double> quarter;
        for (size_t k = start; k < start + q; ++k) quarter.push_back(std::exp2(tangent.get(int32_t(s + k), int32_t(c))));
        const double d = median(quarter) - overall;
        if (std::fabs(d) >= 0.12) {
          std::fprintf(stderr, "Sample #%zu %s is suspicious at contig %s with partial median %g larger than %g.\n", c,
                       input.sampleNames[c].c_str(), contig, d, 0.12);
          out.push_back(input.sampleNames[c]);
          reported[c] = true;
          break;
        }
      }
    }
  };
  std::string current;
  size_t s = 0;
  for (size_t j = 0; j < count; ++j) {
    const char* contig = input.targets[j]->contig;
    const bool last = j + 1 == count;
    // Runs of consecutive targets that share a contig name are collected. A run ends at the first
    // target with a different contig, or at the last target, where e becomes j + 1 so that the
    // last target is included.
    if (current.empty()) {
      current = contig;
      s = j;
      if (!last) continue;
    } else if (!last && current == contig) {
      continue;
    }
    const size_t e = last ? j + 1 : j;
    if (e - s < 4) continue;  // a short contig runs on into the next
    // A merged short run is tested under the name of its first contig. A final run shorter than 4
    // targets is skipped altogether.
    test(s, e, current.c_str());
    // The new run starts at j, the first target of the differing contig.
    current = contig;
    s = j;
  }
  return out;
}

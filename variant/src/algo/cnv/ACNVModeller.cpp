/*
 * Fits two models to one segment list and merges similar neighbours. CopyRatioModeller::initialize
 * gathers each segment's target values from its owner's work array and derives a pooled variance
 * and slice widths, then fitMCMC runs a Gibbs chain of variance, outlier probability, segment
 * means and outlier flags. AllelicFractionModeller starts from AllelicFraction's
 * maximum-likelihood fit and slice-samples its three global parameters and the per-segment minor
 * fractions, writing the fractions back into the shared AllelicFraction. ACNVModeller::fitModel
 * runs both chains and summarises per-segment posteriors; mergeSimilarSegments and writeModelFiles
 * index those summaries by segment, so fitModel must run first.
 */
#include "algo/cnv/ACNVModeller.h"

#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/error.h"
#include "base/math/logspace.h"
#include "readdata/io/Staging.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Transposes the recorded draws: column s holds draw[s] from every draw, so each draw needs at
// least `segments` entries.
std::vector<PosteriorSummary> perSegment(const std::vector<std::vector<double>>& samples, size_t segments,
                                         double alpha) {
  std::vector<PosteriorSummary> out;
  out.reserve(segments);
  std::vector<double> column;
  for (size_t s = 0; s < segments; ++s) {
    column.clear();
    for (const std::vector<double>& draw : samples) column.push_back(draw[s]);
    out.push_back(getPosteriorSummary(column, alpha));
  }
  return out;
}

}  // namespace

double curvatureWidth(const LogDensity& f, double x) {
  // The step is the smaller of |x|/2 and 1e-6, so x ± step keeps the sign of x (parameters bounded
  // at 0 are not evaluated below it).
  const double step = std::fabs(x) / 2 < 1e-6 ? std::fabs(x) / 2 : 1e-6;
  const double curvature = (f(x + step) - 2 * f(x) + f(x - step)) / (step * step);
  // A negative second difference marks a maximum, and sqrt(-1/curvature) is the standard deviation
  // of a Gaussian with that curvature: f(x) = -x²/0.08 has curvature -25 and gives width 0.2. A
  // flat or convex f falls back to a tenth of |x|.
  return curvature < 0 ? std::sqrt(-1 / curvature) : std::fabs(x) / 10;
}

// ---- copy ratio ----

void CopyRatioModeller::initialize(const std::vector<UnionSegment>& list) {
  segments = list;
  numTargets = 0;
  segmentMeans.clear();
  outlierFlags.clear();
  targetCopyRatios.clear();
  // Start beyond any expected value so the first target sets both ends of the range.
  minCopyRatio = 2147483647.0;
  maxCopyRatio = -2147483647.0;
  // A segment of fewer than two values has no sample variance; pooling only
  // the others, weighted by their degrees of freedom, keeps one short
  // segment from turning the variance and both widths into NaN.
  double weightedVariance = 0, degrees = 0;
  for (const UnionSegment& seg : segments) {
    std::vector<double> values;
    // A segment without an owner or with an empty target range contributes no values; its mean is
    // NaN and its chain entries stay NaN.
    if (seg.targetOwner && seg.targetFirst >= 0 && seg.targetFirst < seg.targetEnd)
      values.assign(seg.targetOwner->work.begin() + seg.targetFirst, seg.targetOwner->work.begin() + seg.targetEnd);
    double sum = 0;
    for (double v : values) {
      sum += v;
      minCopyRatio = std::min(minCopyRatio, v);
      maxCopyRatio = std::max(maxCopyRatio, v);
    }
    const double n = double(values.size());
    const double mean = values.empty() ? kNaN : sum / n;
    if (values.size() >= 2) {
      double s1 = 0, s2 = 0;
      for (double v : values) {
        s1 += v - mean;
        s2 += (v - mean) * (v - mean);
      }
      // s2 - s1²/n is the corrected two-pass sum of squares; s1 is only rounding error. Values 1,
      // 2, 3 give mean 2, s1 0, s2 2, adding 2 with 2 degrees, so variance 1.
      weightedVariance += s2 - s1 * s1 / n;
      degrees += n - 1;
    }
    numTargets += int32_t(values.size());
    segmentMeans.push_back(mean);
    outlierFlags.emplace_back(values.size(), false);
    targetCopyRatios.push_back(std::move(values));
  }
  pooledVariance = degrees > 0 ? weightedVariance / degrees : 0;
  // Constant values, or no segment of two: a small positive variance keeps
  // the slice widths positive.
  if (!(pooledVariance > 1e-12)) pooledVariance = 1e-6;
  const double targets = std::max(1, numTargets);
  // With pooled variance 1 and 3 targets, varianceWidth is sqrt(2/3)/10 ≈ 0.082 and, for one
  // segment, meanWidth is sqrt(1/3) ≈ 0.58.
  varianceWidth = std::sqrt(2 * pooledVariance / targets) / 10;
  meanWidth = std::sqrt(double(segments.size()) * pooledVariance / targets);
  if (!(maxCopyRatio > minCopyRatio)) {  // no spread: widen the outlier range around the value(s)
    // With no targets at all the range becomes [-1, 1].
    const double centre = numTargets ? minCopyRatio : 0;
    minCopyRatio = centre - 1;
    maxCopyRatio = centre + 1;
  }
  // Outliers are uniform over [minCopyRatio, maxCopyRatio]; this is the log of that density, used
  // in sampleOutlierFlags.
  logUniformDensity = -std::log(maxCopyRatio - minCopyRatio);
  variance = pooledVariance;
  outlierProbability = 0.05;
  meanSamples.clear();
  varianceSamples.clear();
  outlierProbabilitySamples.clear();
}

// Gaussian log-likelihood of the segment's non-outlier values, dropping the terms in variance
// alone, which are constant while the mean is drawn.
double CopyRatioModeller::segmentMeanLogLikelihood(double mean, size_t s) const {
  double total = 0;
  const std::vector<double>& values = targetCopyRatios[s];
  for (size_t j = 0; j < values.size(); ++j)
    if (!outlierFlags[s][j]) total += (values[j] - mean) * (values[j] - mean) / (-2 * variance);
  return total;
}

// Normal log-likelihood of every non-outlier value around its current segment mean, as a function
// of the variance v only.
double CopyRatioModeller::varianceLogLikelihood(double v) const {
  double total = 0;
  const double halfLog = 0.5 * std::log(v);
  for (size_t s = 0; s < targetCopyRatios.size(); ++s) {
    const std::vector<double>& values = targetCopyRatios[s];
    for (size_t j = 0; j < values.size(); ++j) {
      if (outlierFlags[s][j]) continue;
      const double d = values[j] - segmentMeans[s];
      total -= d * d / (v + v) + halfLog;
    }
  }
  return total;
}

double CopyRatioModeller::sampleOutlierProbability(JavaUtil::Random& rng) const {
  int64_t outliers = 0;
  for (const std::vector<bool>& flags : outlierFlags)
    for (bool f : flags) outliers += f;
  const double u = rng.nextDouble();
  // Draws from Beta(5 + outliers, 95 + inliers) by inverting the regularised incomplete beta at a
  // uniform u. With 1000 targets and 10 outliers that is Beta(15, 1085), mean about 0.014.
  return boost::math::ibeta_inv(5.0 + double(outliers), 95.0 + double(numTargets - outliers), u);
}

std::vector<double> CopyRatioModeller::sampleSegmentMeans(JavaUtil::Random& rng) const {
  std::vector<double> out(segmentMeans.size(), kNaN);
  for (size_t s = 0; s < out.size(); ++s) {
    // Segments without values keep NaN, which similarPosteriors and combinePosteriors treat as no
    // data.
    if (targetCopyRatios[s].empty()) continue;
    out[s] = sliceSample(
        rng, [&](double mu) { return segmentMeanLogLikelihood(mu, s); }, minCopyRatio, maxCopyRatio, segmentMeans[s],
        meanWidth);
  }
  return out;
}

std::vector<std::vector<bool>> CopyRatioModeller::sampleOutlierFlags(JavaUtil::Random& rng) const {
  const double p = outlierProbability;
  // a is log10 of p times the uniform outlier density, b (below) log10 of (1 - p) times the normal
  // density of the value. With p 0.05, range 2, variance 1 and d 0: a ≈ -1.60, b ≈ -0.42, so the
  // outlier probability is about 0.062.
  const double a = (std::log(p) + logUniformDensity) * kLog10OfE;
  const double c = std::log(1 - p) - 0.5 * std::log(variance * 6.283185307179586);
  std::vector<std::vector<bool>> out = outlierFlags;
  for (size_t s = 0; s < targetCopyRatios.size(); ++s) {
    for (size_t j = 0; j < targetCopyRatios[s].size(); ++j) {
      const double d = targetCopyRatios[s][j] - segmentMeans[s];
      const double b = (d * d / (variance * -2) + c) * kLog10OfE;
      // 10^a / (10^a + 10^b), with the limits 0 and 1 when one side is -inf.
      const double share = 1 / (1 + std::pow(10.0, b - a));
      out[s][j] = share > rng.nextDouble();
    }
  }
  return out;
}

// The loop starts at 1, so a chain of 100 with burnin 50 runs 99 steps and records steps 50 to 99,
// 50 draws. Each step uses the values the previous updates just set: flags are drawn around the
// new means.
void CopyRatioModeller::fitMCMC(JavaUtil::Random& rng, int32_t numSamples, int32_t burnin) {
  for (int32_t i = 1; i < numSamples; ++i) {
    variance = sliceSample(
        rng, [&](double v) { return varianceLogLikelihood(v); }, 1e-10, 10, variance, varianceWidth);
    outlierProbability = sampleOutlierProbability(rng);
    segmentMeans = sampleSegmentMeans(rng);
    outlierFlags = sampleOutlierFlags(rng);
    if (i >= burnin) {
      varianceSamples.push_back(variance);
      outlierProbabilitySamples.push_back(outlierProbability);
      meanSamples.push_back(segmentMeans);
    }
  }
}

std::vector<PosteriorSummary> CopyRatioModeller::segmentMeanPosteriors(double alpha) const {
  return perSegment(meanSamples, segments.size(), alpha);
}

PosteriorSummary CopyRatioModeller::variancePosterior(double alpha) const {
  return getPosteriorSummary(varianceSamples, alpha);
}

PosteriorSummary CopyRatioModeller::outlierProbabilityPosterior(double alpha) const {
  return getPosteriorSummary(outlierProbabilitySamples, alpha);
}

// ---- allele fraction ----

void AllelicFractionModeller::initialize(const std::vector<UnionSegment>& list, AllelicFraction* af) {
  // data is written by fitMCMC (segmentFractions), so the caller's AllelicFraction changes and
  // must outlive this modeller.
  segments = list;
  data = af;
  // The chain starts at the maximum-likelihood values, and each slice width comes from the
  // log-likelihood's curvature at that optimum, one parameter at a time with the others held.
  data->fitMaximumLikelihood();
  meanBias = data->meanBias;
  biasVariance = data->biasVariance;
  outlierProbability = data->outlierProbability;
  minorFractions = data->segmentFractions;
  meanBiasWidth = curvatureWidth([&](double x) { return data->logLikelihood(x, biasVariance, outlierProbability); },
                                 meanBias);
  biasVarianceWidth = curvatureWidth([&](double x) { return data->logLikelihood(meanBias, x, outlierProbability); },
                                     biasVariance);
  outlierProbabilityWidth =
      curvatureWidth([&](double x) { return data->logLikelihood(meanBias, biasVariance, x); }, outlierProbability);
  minorFractionWidths.assign(minorFractions.size(), 0);
  for (size_t i = 0; i < minorFractions.size(); ++i)
    minorFractionWidths[i] = curvatureWidth(
        [&](double m) { return data->segmentLogLikelihood(int32_t(i), meanBias, biasVariance, outlierProbability, m); },
        minorFractions[i]);
  meanBiasSamples.clear();
  biasVarianceSamples.clear();
  outlierProbabilitySamples.clear();
  minorFractionSamples.clear();
}

void AllelicFractionModeller::fitMCMC(JavaUtil::Random& rng, int32_t numSamples, int32_t burnin) {
  // Bounds match those of AllelicFraction's maximum-likelihood fit: mean bias [0, 5], bias
  // variance [0, 1], outlier probability [0, 0.1], minor fraction [0, 0.5].
  for (int32_t i = 1; i < numSamples; ++i) {
    meanBias = sliceSample(
        rng, [&](double x) { return data->logLikelihood(x, biasVariance, outlierProbability); }, 0, 5, meanBias,
        meanBiasWidth);
    biasVariance = sliceSample(
        rng, [&](double x) { return data->logLikelihood(meanBias, x, outlierProbability); }, 0, 1, biasVariance,
        biasVarianceWidth);
    outlierProbability = sliceSample(
        rng, [&](double x) { return data->logLikelihood(meanBias, biasVariance, x); }, 0, 0.1, outlierProbability,
        outlierProbabilityWidth);
    std::vector<double> next(minorFractions.size(), kNaN);
    for (size_t s = 0; s < next.size(); ++s) {
      // Segments without sites get NaN rather than a draw.
      if (segments[s].siteCount == 0) continue;
      next[s] = sliceSample(
          rng,
          [&](double m) { return data->segmentLogLikelihood(int32_t(s), meanBias, biasVariance, outlierProbability, m); },
          0, 0.5, minorFractions[s], minorFractionWidths[s]);
    }
    minorFractions = next;
    // logLikelihood reads data->segmentFractions, so the next step's global draws use these new
    // fractions.
    data->segmentFractions = next;
    if (i >= burnin) {
      meanBiasSamples.push_back(meanBias);
      biasVarianceSamples.push_back(biasVariance);
      outlierProbabilitySamples.push_back(outlierProbability);
      minorFractionSamples.push_back(minorFractions);
    }
  }
}

std::vector<PosteriorSummary> AllelicFractionModeller::minorFractionPosteriors(double alpha) const {
  return perSegment(minorFractionSamples, segments.size(), alpha);
}

PosteriorSummary AllelicFractionModeller::meanBiasPosterior(double alpha) const {
  return getPosteriorSummary(meanBiasSamples, alpha);
}

PosteriorSummary AllelicFractionModeller::biasVariancePosterior(double alpha) const {
  return getPosteriorSummary(biasVarianceSamples, alpha);
}

PosteriorSummary AllelicFractionModeller::outlierProbabilityPosterior(double alpha) const {
  return getPosteriorSummary(outlierProbabilitySamples, alpha);
}

// ---- segments and merging ----

bool similarPosteriors(const PosteriorSummary& last, const PosteriorSummary& next, double threshold) {
  // A segment without data is similar to anything, so it merges into its left neighbour.
  if (std::isnan(last.mode) || std::isnan(next.mode)) return true;
  const double d = std::fabs(last.mode - next.mode);
  // Similar when the modes differ by less than threshold times either interval width. Modes 1.0
  // and 1.1, widths 0.04 and 0.06, threshold 2: 0.08 > 0.1 fails, 0.1 < 0.12 holds, so similar.
  return (last.upper - last.lower) * threshold > d || d < (next.upper - next.lower) * threshold;
}

PosteriorSummary combinePosteriors(const PosteriorSummary& last, const PosteriorSummary& next) {
  if (std::isnan(last.mode)) return std::isnan(next.mode) ? last : next;
  if (std::isnan(next.mode)) return last;
  // Half interval widths serve as standard deviations for an inverse-variance weighted mode. Last
  // 1.0 ± 0.1 and next 1.2 ± 0.2: weights 100 and 25, mode (100 + 30)/125 = 1.04, interval 1.04 ±
  // 0.089.
  const double sn = (next.upper - next.lower) / 2, sl = (last.upper - last.lower) / 2;
  const double precision = 1 / (1 / (sn * sn) + 1 / (sl * sl));
  PosteriorSummary out = last;  // the deciles stay the left one's until the next fit
  out.mode = (next.mode / (sn * sn) + last.mode / (sl * sl)) * precision;
  out.lower = out.mode - std::sqrt(precision);
  out.upper = out.mode + std::sqrt(precision);
  return out;
}

ACNVModeller::ACNVModeller(std::vector<UnionSegment> list, AllelicFraction* alleleData, ChainLengths lengths)
    : segments(std::move(list)), alleleData(alleleData), random(42), lengths(lengths) {}

void ACNVModeller::fitModel() {
  // The allele-fraction segments are reset to the current list before either model is initialised.
  alleleData->assignSegments(segments);
  // Each chain is reseeded with 42, so its draws do not depend on the other chain's length.
  random.setSeed(42);
  copyRatioModel.initialize(segments);
  alleleFractionModel.initialize(segments, alleleData);
  copyRatioModel.fitMCMC(random, lengths.copyRatioSamples, lengths.copyRatioBurnin);
  random.setSeed(42);
  alleleFractionModel.fitMCMC(random, lengths.alleleFractionSamples, lengths.alleleFractionBurnin);
  copyRatioPosteriors = copyRatioModel.segmentMeanPosteriors(0.05);
  alleleFractionPosteriors = alleleFractionModel.minorFractionPosteriors(0.05);
}

void ACNVModeller::mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold) {
  if (segments.empty()) return;
  // Greedy left to right: each segment is compared with the running merged posteriors, not with
  // its original neighbour, and merges only on the same contig with both copy ratio and allele
  // fraction similar.
  std::vector<UnionSegment> list{segments[0]};
  std::vector<PosteriorSummary> cr{copyRatioPosteriors[0]}, af{alleleFractionPosteriors[0]};
  for (size_t i = 1; i < segments.size(); ++i) {
    if (segments[i].contig == list.back().contig &&
        similarPosteriors(cr.back(), copyRatioPosteriors[i], copyRatioThreshold) &&
        similarPosteriors(af.back(), alleleFractionPosteriors[i], alleleFractionThreshold)) {
      // The merged posteriors are approximations that hold until the next fitModel.
      list.back() = UnionSegment::merge(list.back(), segments[i]);
      cr.back() = combinePosteriors(cr.back(), copyRatioPosteriors[i]);
      af.back() = combinePosteriors(af.back(), alleleFractionPosteriors[i]);
    } else {
      list.push_back(segments[i]);
      cr.push_back(copyRatioPosteriors[i]);
      af.push_back(alleleFractionPosteriors[i]);
    }
  }
  segments = std::move(list);
  copyRatioPosteriors = std::move(cr);
  alleleFractionPosteriors = std::move(af);
}

// With 2 passes and resampleEvery 1, pass 1 merges and refits; pass 2 merges, then refits either
// as converged or as the last pass. Passes below 1 do nothing, not even a fit.
void ACNVModeller::mergeAndRefit(int32_t passes, int32_t resampleEvery, double copyRatioThreshold,
                                 double alleleFractionThreshold) {
  for (int32_t i = 1; i <= passes; ++i) {
    const size_t before = segments.size();
    mergeSimilarSegments(copyRatioThreshold, alleleFractionThreshold);
    if (tncnvDebugLevel != 0)
      std::fprintf(stderr, "Iteration %d: before merging: %zu segments, after merging: %zu segments.\n", i, before,
                   segments.size());
    if (segments.size() == before) {
      if (tncnvDebugLevel != 0) std::fputs("Number of segments have converged. \nPerforming final model fitting.\n", stderr);
      fitModel();
      return;
    }
    // resampleEvery 0 skips the periodic refit and fits only on the last pass.
    if ((resampleEvery != 0 && i % resampleEvery == 0) || i == passes) {
      if (tncnvDebugLevel != 0 && i == passes) std::fputs("Performing final model fitting.\n", stderr);
      fitModel();
    }
  }
}

namespace {

void printSummary(FILE* f, const PosteriorSummary& s, bool lastField) {
  // Twelve fields: mode, lower, upper and nine deciles; lastField ends the row with a newline
  // instead of a tab.
  std::fprintf(f, "%.8f\t%.8f\t%.8f\t", s.mode, s.lower, s.upper);
  for (size_t d = 0; d < 9; ++d) std::fprintf(f, d == 8 && lastField ? "%.8f\n" : "%.8f\t", s.deciles[d]);
}

void writeParameterTable(FILE* f, const char* const* labels, const PosteriorSummary* summaries, size_t rows) {
  std::fputs("Parameter\tPost_Mode\tPost_Lo\tPost_Hi\t", f);
  for (int p = 10; p <= 90; p += 10) std::fprintf(f, p < 90 ? "Post_%d\t" : "Post_%d", p);
  for (size_t r = 0; r < rows; ++r) {
    // Rows start with their newline, so the table ends with the single newline after the loop.
    std::fprintf(f, "\n%s\t", labels[r]);
    printSummary(f, summaries[r], false);
  }
  std::fputc('\n', f);
}

}  // namespace

void ACNVModeller::writeModelFiles(const std::string& path, const std::string& sample) const {
  const PosteriorSummary afParams[] = {alleleFractionModel.meanBiasPosterior(0.05),
                                       alleleFractionModel.biasVariancePosterior(0.05),
                                       alleleFractionModel.outlierProbabilityPosterior(0.05)};
  // The segments' posteriors as the last fit left them.
  const std::vector<PosteriorSummary>& maf = alleleFractionPosteriors;
  const std::vector<PosteriorSummary>& means = copyRatioPosteriors;
  const PosteriorSummary crParams[] = {copyRatioModel.variancePosterior(0.05),
                                       copyRatioModel.outlierProbabilityPosterior(0.05)};
  writeStagedTable(path + ".seg", "TNcnv", [&](FILE* f) {
    std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
               "Segment_Mean_Post_Hi\t", f);
    for (int p = 10; p <= 90; p += 10) std::fprintf(f, "Segment_Mean_Post_%d\t", p);
    std::fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", f);
    for (int p = 10; p <= 90; p += 10) std::fprintf(f, p < 90 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", p);
    // One row per segment, which needs one posterior per segment in both lists, as fitModel or
    // mergeSimilarSegments leave them.
    for (size_t i = 0; i < segments.size(); ++i) {
      const UnionSegment& s = segments[i];
      std::fprintf(f, "%s\t%s\t%u\t%u\t%d\t%d\t", sample.c_str(), s.contig.c_str(), s.start, s.end, s.targetCount,
                   s.siteCount);
      printSummary(f, means[i], false);
      printSummary(f, maf[i], true);
    }
  });
  static const char* const kAfLabels[] = {"MEAN_BIAS", "BIAS_VARIANCE", "OUTLIER_PROBABILITY"};
  static const char* const kCrLabels[] = {"VARIANCE", "OUTLIER_PROBABILITY"};
  writeStagedTable(path + ".af.param", "TNcnv", [&](FILE* f) { writeParameterTable(f, kAfLabels, afParams, 3); });
  writeStagedTable(path + ".cr.param", "TNcnv", [&](FILE* f) { writeParameterTable(f, kCrLabels, crParams, 2); });
}

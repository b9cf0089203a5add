// Allelic copy-number modelling of one segment list: a copy-ratio model
// (normal target values around per-segment means, one variance, uniform
// outliers) and an allele-fraction model (AllelicFraction's likelihood),
// each sampled by a Gibbs chain of slice draws from seed 42; neighbours with
// similar posteriors are merged and the models refitted.
//
//   ACNVModeller modeller(segments, &alleleData, {100, 50, 200, 100});
//   modeller.fitInitialModel();
//   modeller.mergeAndRefit(2, 1, 2.0, 2.0);
//   modeller.writeModelFiles(out, "tumour");   // out.seg, out.af.param, out.cr.param
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/SliceSampler.h"

class CopyRatioModeller {
 public:
  virtual ~CopyRatioModeller() = default;

  void initialize(const std::vector<UnionSegment>& list);
  void fitMCMC(JavaUtil::Random& rng, int32_t numSamples, int32_t burnin);
  std::vector<PosteriorSummary> segmentMeanPosteriors(double alpha) const;
  PosteriorSummary variancePosterior(double alpha) const;
  PosteriorSummary outlierProbabilityPosterior(double alpha) const;

  double segmentMeanLogLikelihood(double mean, size_t segment) const;
  double varianceLogLikelihood(double variance) const;

  std::vector<double> segmentMeans;
  std::vector<std::vector<bool>> outlierFlags;
  double variance = 0;
  double outlierProbability = 0.05;
  std::vector<std::vector<double>> meanSamples;
  std::vector<double> varianceSamples;
  std::vector<double> outlierProbabilitySamples;
  std::vector<UnionSegment> segments;
  std::vector<std::vector<double>> targetCopyRatios;
  double pooledVariance = 0;
  double varianceWidth = 0;
  double minCopyRatio = 0;
  double maxCopyRatio = 0;
  double meanWidth = 0;
  double logUniformDensity = 0;
  int32_t numTargets = 0;

 private:
  double sampleOutlierProbability(JavaUtil::Random& rng) const;
  std::vector<double> sampleSegmentMeans(JavaUtil::Random& rng) const;
  std::vector<std::vector<bool>> sampleOutlierFlags(JavaUtil::Random& rng) const;
};

class AllelicFractionModeller {
 public:
  virtual ~AllelicFractionModeller() = default;

  void initialize(const std::vector<UnionSegment>& list, AllelicFraction* data);
  void fitMCMC(JavaUtil::Random& rng, int32_t numSamples, int32_t burnin);
  std::vector<PosteriorSummary> minorFractionPosteriors(double alpha) const;
  PosteriorSummary meanBiasPosterior(double alpha) const;
  PosteriorSummary biasVariancePosterior(double alpha) const;
  PosteriorSummary outlierProbabilityPosterior(double alpha) const;

  double meanBias = 1;
  double biasVariance = 0.1;
  double outlierProbability = 0.01;
  std::vector<double> minorFractions;
  std::vector<double> meanBiasSamples;
  std::vector<double> biasVarianceSamples;
  std::vector<double> outlierProbabilitySamples;
  std::vector<std::vector<double>> minorFractionSamples;
  std::vector<UnionSegment> segments;
  AllelicFraction* data = nullptr;
  double meanBiasWidth = 0;
  double biasVarianceWidth = 0;
  double outlierProbabilityWidth = 0;
  std::vector<double> minorFractionWidths;
};

struct ChainLengths {
  int32_t copyRatioSamples = 100;
  int32_t copyRatioBurnin = 50;
  int32_t alleleFractionSamples = 200;
  int32_t alleleFractionBurnin = 100;
};

class ACNVModeller {
 public:
  ACNVModeller(std::vector<UnionSegment> list, AllelicFraction* alleleData, ChainLengths lengths);
  virtual ~ACNVModeller() = default;

  void fitInitialModel() { fitModel(); }
  void fitModel();
  void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
  // Merge passes with refits every `resampleEvery` passes (0: only the last)
  // until the list stops changing or `passes` are done; ends with a fit.
  void mergeAndRefit(int32_t passes, int32_t resampleEvery, double copyRatioThreshold, double alleleFractionThreshold);
  // RuntimeError naming the file; each file is staged and appears only whole.
  void writeModelFiles(const std::string& path, const std::string& sample) const;

  std::vector<UnionSegment> segments;
  AllelicFraction* alleleData;
  JavaUtil::Random random;
  ChainLengths lengths;
  std::vector<PosteriorSummary> copyRatioPosteriors;
  std::vector<PosteriorSummary> alleleFractionPosteriors;
  CopyRatioModeller copyRatioModel;
  AllelicFractionModeller alleleFractionModel;
};

// Whether two posteriors are alike under a threshold of interval widths, and
// the precision-weighted combination of two (the merged segment's).
bool similarPosteriors(const PosteriorSummary& last, const PosteriorSummary& next, double threshold);
PosteriorSummary combinePosteriors(const PosteriorSummary& last, const PosteriorSummary& next);
// Slice width from the curvature of f at x.
double curvatureWidth(const LogDensity& f, double x);

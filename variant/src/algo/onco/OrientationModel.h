// The twelve-state read-orientation artifact model and its beta-binomial.
//
// Learning (OrientationBias):
//   OrientationModel model;
//   model.init();
//   model.learn(foldedRefHistogram, foldedAltHistogram, altSites);
//   model.writePriorTable(path, tumorSample, algoName);
// Filtering:
//   OrientationModel model;
//   model.readPriorTable(path, tumorSample);
//   model.buildDistributions();
//   std::vector<double> p = model.posterior("ACG", 'T', altReads, altF1R2, depth, false);
//
// States, in this order everywhere: F1R2 artifacts with alternate A, C, G, T
// (0-3), F2R1 artifacts (4-7), hom_ref, germline_het, somatic_het, hom_var.
// Each state has a prior per context and two fixed beta-binomials: the
// alternate allele fraction of a site and the share of F1R2 reads among its
// alternate reads.  Likelihoods and log priors are natural logarithms;
// posteriors are linear.  A loaded model is only read by posterior(), so one
// model may serve several threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/onco/OrientationTables.h"


struct BetaBinomial {
  double alpha = 1, beta = 1;
  double logBeta = 0;  // ln B(alpha, beta)

  void init(double a, double b);
  // ln P(k successes in n trials).
  double logProbability(int32_t n, int32_t k) const;
};

class OrientationModel {
 public:
  static constexpr int kStates = 12;
  static constexpr int kHomRef = 8, kGermlineHet = 9, kSomaticHet = 10, kHomVar = 11;
  // f1r2State/f2r1State of a character that is not A, C, G or T.
  static constexpr int kNoState = 13;
  static const char* const kStateNames[kStates];

  int32_t maxIterations = 20;
  double tolerance = 0.0001;
  double artifactAfAlpha = 1.0, artifactAfBeta = 9.0;
  double refAfAlpha = 3.0, refAfBeta = 10000.0;
  double germlineHetShape = 5.0;
  double balancedOrientationShape = 10.0;
  double somaticAfAlpha = 2.0, somaticAfBeta = 5.0;
  double artifactOrientationAlpha = 100.0, artifactOrientationBeta = 1.0;

  std::vector<std::string> learning;  // contexts not yet converged
  std::map<std::string, std::vector<double>> pseudoCounts, priors, logPriors;
  std::map<std::string, int32_t> refExamples, altExamples, numExamples;
  std::vector<BetaBinomial> alleleFraction, orientation;  // per state

  void buildDistributions();
  // Uniform priors over the ten states possible in each canonical context.
  void init();
  // Expectation maximisation over the folded histograms and the alt sites;
  // returns the contexts that had not converged when the iterations ran out.
  std::vector<std::string> learn(const orientation::ContextHistogram& refHistogram,
                                 const orientation::ContextHistogram& altHistogram,
                                 const orientation::AltSiteMap& altSites);
  // Posterior state probabilities of a site with k alternate reads, j of
  // them F1R2, among n.  RuntimeError for a context without priors.
  std::vector<double> posterior(const std::string& context, char altBase, int32_t k, int32_t j, int32_t n,
                                bool excludeHomRef) const;

  static int32_t f1r2State(char base);
  static int32_t f2r1State(char base);

  // The 64-context table: canonical contexts as learned, the others
  // mirrored from their reverse complement.
  void writePriorTable(const std::string& path, const std::string& tumorSample, const std::string& name) const;
  // Priors and log priors of every context of the table; the sample line
  // must name `tumorSample`.
  void readPriorTable(const std::string& path, const std::string& tumorSample);

 private:
  void addPosterior(std::vector<double>& sum, const std::string& context, char alt, int32_t k, int32_t j, int32_t n,
                    double weight) const;
};

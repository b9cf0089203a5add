// The allele-fraction model of a tumour's heterozygous sites: per-site
// reference bias drawn from a gamma distribution (mean, variance), a share of
// outlier sites, and one minor allele fraction per segment; the site and
// segment likelihoods (natural logarithms), the maximum-likelihood fit, and
// the SNP segmentation that cuts the sites by minor allele fraction.
//
//   AllelicFraction af;
//   af.inputSites = tumourSites;       // genome order
//   af.groupSitesByContig();           // contigs in name order; sites without reads left out
//   af.prepareSites();                 // unit intervals, per-site estimates, tie-breaks seeded
//   af.snpSegmentation(25);            // af.snpSegments
//
// Segment indices of the likelihoods index af.snpSegments->segments, site
// indices index af.sites; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/HetSite.h"
#include "algo/cnv/Segments.h"
#include "algo/varcal/JavaRandom.h"
#include "readdata/interval/IntervalList.h"

class thread_coop;

// Log likelihood of one site's counts at a fixed bias, either allele minor.
double siteLogLikelihood(int32_t altCount, int32_t refCount, double bias, double minorFraction);

// The process-wide generator of the tie-breaks of segment merging.
JavaUtil::Random& tieBreakRandom();

// Debug level of the allelic copy-number code (option `debug` of TNcnv).
extern int32_t tncnvDebugLevel;

class AllelicFraction {
 public:
  virtual ~AllelicFraction() = default;

  void groupSitesByContig();
  void prepareSites();
  std::vector<double> estimateSiteFractions(double bias) const;

  double segmentLogLikelihood(int32_t segment, double meanBias, double biasVariance, double outlierProbability,
                              double minorFraction) const;
  double logLikelihood(double meanBias, double biasVariance, double outlierProbability) const;
  void initSegmentFractions();
  double fitMeanBias() const;
  double fitBiasVariance() const;
  double fitOutlierProbability() const;
  std::vector<double> fitSegmentFractions() const;
  double fitMaximumLikelihood();

  void runSnpSegmentation();
  void snpSegmentation(int32_t maxPasses);
  // Replaces the SNP segments by one per record's site range.
  void assignSegments(const std::vector<UnionSegment>& segments);

  std::vector<HetSite> sites;
  std::vector<HetSite> inputSites;
  std::vector<std::string> sortedContigs;
  std::vector<std::unique_ptr<IntervalList::Entry>> siteIntervals;
  std::unique_ptr<Segments> snpSegments;
  std::vector<double> segmentFractions;
  std::vector<double> siteFractions;
  double siteBias = 1.0;
  double meanBias = 1.0;
  double biasVariance = 0.1;
  double outlierProbability = 0.01;
  // Sites dropped by grouping for want of reads.
  size_t sitesWithoutReads = 0;
  // Private folder of the debug files (made on first use).
  std::string debugDirectory;
  // Per site, the parameter-free part of its outlier term (log-gammas of the
  // counts), filled by prepareSites.
  std::vector<double> outlierTerms;
  // Workers for the sums over segments and the per-segment and per-site
  // fits (null: this thread alone); results never depend on it.
  thread_coop* pool = nullptr;

 private:
  std::vector<const IntervalList::Entry*> intervalPointers() const;
  double siteOutlierTerm(size_t i) const;
  std::string debugFile(const char* base);
};

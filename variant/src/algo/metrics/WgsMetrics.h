// Whole-genome coverage statistics: the record each WgsMetricsAlgo engine
// fills per shard and the run sums, the counting of one traversal step into
// it, and the summary derived from the run's sums.
//
//   WgsStepCounter counter;                       // one per engine, reused
//   WgsMetrics shard = WgsMetrics::empty();
//   counter.count(param, refBases, n, start, reads, countFrom, shard);
//   run.accumulate(shard);                        // in shard order
//   run.summarize(param.sampleSize);              // once, at the end
//   std::string text = run.tables(param.baseQualHistogram);
//
// The reads are borrowed for the call only; the counter keeps no read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/read/CigarWalker.h"
#include "readdata/read/Read.h"

struct WgsMetricsParam {
  int32_t minMapQual = 20;
  int32_t minBaseQual = 20;
  int32_t coverageCap = 250;
  bool includeUnpaired = false;
  bool baseQualHistogram = false;
  int32_t sampleSize = 10000;
};

// The depths PCT_1X ... PCT_100X report.
inline constexpr int32_t kWgsDepthThresholds[] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};
inline constexpr int kWgsDepthThresholdCount = sizeof kWgsDepthThresholds / sizeof kWgsDepthThresholds[0];

// Fields follow the summary columns.  While reads are counted the exclusion
// and PCT_nX fields hold counts (whole numbers); `summarize` turns them into
// fractions.
struct WgsMetrics {
  int64_t genomeTerritory = 0;
  double meanCoverage = 0;
  double sdCoverage = 0;
  double medianCoverage = 0;
  double madCoverage = 0;
  double excMapq = 0;
  double excDupe = 0;
  double excUnpaired = 0;
  double excBaseq = 0;
  double excOverlap = 0;
  double excCapped = 0;
  double excTotal = 0;
  double pctAtLeast[kWgsDepthThresholdCount] = {};
  double hetSnpSensitivity = 0;
  double hetSnpQ = 0;
  std::vector<int64_t> baseQualHistogram;         // by base quality
  std::vector<int64_t> unfilteredDepthHistogram;  // by depth, capped
  std::vector<int64_t> highQualityDepthHistogram;  // by depth, capped

  // The run's record: 127 quality bins and cap + 1 depth bins, all 0.
  static WgsMetrics forRun(int32_t coverageCap);

  // Adds the counts and histograms of a shard; derived fields stay.
  void accumulate(const WgsMetrics& shard);
  // Turns the counts into the summary; nothing when no territory was seen.
  void summarize(int32_t sampleSize);
  // The summary title and row, an empty line, then the depth histogram,
  // with the base-quality counts as a third column when asked for.
  std::string tables(bool withBaseQualities) const;
};

// Counts one traversal step into a shard's WgsMetrics.  Its buffers are
// reused from step to step; it holds no read between calls.
class WgsStepCounter {
 public:
  // `ref` holds the n bases of [start, start + n); `reads` are the step's
  // reads (unmapped, secondary and QC-failed ones already left out), in
  // position order.  Reads starting before `countFrom` were judged by an
  // earlier step: they add depth here but no read-level exclusion.
  void count(const WgsMetricsParam& param, const char* ref, uint32_t n, uint32_t start, const ReadList& reads,
             uint32_t countFrom, WgsMetrics& metrics);

 private:
  // Adds the passing bases of `read` within the step to `depth`, indexed
  // from `origin`; failing bases go to PCT_EXC_BASEQ.
  void addPassingBases(const WgsMetricsParam& param, Read& read, int32_t* depth, uint32_t origin,
                       WgsMetrics& metrics);

  struct NameEqual {
    bool operator()(const char* a, const char* b) const;
  };

  const char* ref_ = nullptr;
  uint32_t start_ = 0;
  uint32_t stop_ = 0;
  std::vector<int32_t> unfiltered_;
  std::vector<int32_t> highQuality_;
  std::vector<int32_t> fragment_;
  std::vector<Read*> counted_;
  std::vector<std::vector<Read*>> groups_;
  std::unordered_map<const char*, int32_t, ReadNameHash, NameEqual> groupOf_;
};

// The median of a histogram: the mean of its lower and upper middle
// observation; 0 for an empty one.
double histogramMedian(const std::vector<int64_t>& counts);

// The theoretical sensitivity for heterozygous SNPs: the chance that the
// alternative reads of a site, their depth drawn from `depth` and their
// base qualities from `quality` (both as fractions), sum to a quality that
// reaches a log-odds of `logOddsThreshold` against the depth.  Sampled with
// a fixed-seed generator, so equal inputs give equal results.
double hetSnpSensitivity(const std::vector<double>& quality, const std::vector<double>& depth, int32_t sampleSize,
                         double logOddsThreshold);

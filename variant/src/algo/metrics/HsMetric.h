// The counting behind HsMetricAlgo: how the reads of a capture run fall on,
// near or off the baits, how deeply they cover the targets, which aligned
// bases were excluded and why, and the summary row and coverage histogram
// derived from the run's totals.
//
//   CaptureDesign design = ...;              // targets, baits, GC, territories
//   HsMetric shard(&options, &design);       // one per shard and engine
//   shard.addRead(read, ref, refStart);      // reads in position order
//   total.merge(shard);                      // in shard order
//   total.finalize();                        // once, then the two tables
//
// A metric points at the options and the design it was made with; both
// belong to the factory and stay unchanged for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/interval/IntervalList.h"

struct HsMetricOptions {
  int32_t nearDistance = 250;  // a base within this many bases of a bait is near it
  int32_t minMapQual = 20;
  int32_t minBaseQual = 20;
  bool clipOverlappingReads = true;
  int32_t coverageCap = 200;  // 0 to 32767: depths are 16-bit
};

// The targets and baits of one contig, sorted and merged, and where its
// targets start in the run-wide numbering of targets.
struct ContigCapture {
  const IntervalList::Entry* targets = nullptr;
  int32_t targetCount = 0;
  int32_t firstTarget = 0;
  const IntervalList::Entry* baits = nullptr;
  int32_t baitCount = 0;
};

// Everything about the capture design that the counting reads.
struct CaptureDesign {
  std::string baitSetName;
  int64_t baitTerritory = 0;   // bases of the merged baits
  int64_t targetTerritory = 0;  // bases of the merged targets
  int64_t genomeSize = 0;       // bases of all reference contigs
  int64_t targetCount = 0;      // intervals of the target file, before merging
  int64_t baitCount = 0;
  IntervalList::TargetMap targetMap;  // contig -> merged targets, in name order
  IntervalList::TargetMap baitMap;
  std::map<std::string, ContigCapture, std::less<>> contigs;  // points into the two maps
  std::vector<const IntervalList::Entry*> targets;  // run-wide numbering, contigs in name order
  std::vector<double> targetGc;                     // GC fraction of each target, same numbering

  // Fills `contigs`, `targets` and the territories from the two maps; the
  // maps must not change afterwards.
  void index();
  // The capture of a contig, null when it has neither targets nor baits.
  const ContigCapture* find(const char* contig) const;
};

// The G and C share of a sequence; 0.5 for an empty one.
double gcFraction(const char* bases, size_t length);

// The number of distinct fragments a library of pairs holds, estimated from
// `pairs` read pairs of which `uniquePairs` were no duplicates; 0 when there
// are no duplicates or the counts admit no estimate.
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);

class TargetMetric : public ReadMetrics {
 public:
  TargetMetric(const HsMetricOptions* options, const CaptureDesign* design);

  void addRead(Read& read, const std::string& ref, int32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  // The ratios, exclusion fractions, coverage statistics and dropouts.
  void finalize() override;
  int64_t readCount() const override { return totalReads; }

  // The reference bases of the read's alignment its mate also covers, to
  // leave out of the depths; 0 unless the mate lies on the same contig at or
  // after the read's start (at the same start the second read yields).
  static int64_t countOverlappingBases(const Read& read);

  const HsMetricOptions* options;
  const CaptureDesign* design;

  int64_t totalReads = 0, pfReads = 0, pfBases = 0, pfUniqueReads = 0;
  int64_t selectedPairs = 0, selectedUniquePairs = 0;
  int64_t pfUqReadsAligned = 0, pfUqBasesAligned = 0, pfBasesAligned = 0;
  int64_t onBaitBases = 0, nearBaitBases = 0, offBaitBases = 0;
  int64_t onTargetBases = 0, onTargetFromPairBases = 0;

  // Per-base depths of the targets reached so far, by run-wide target number.
  struct TargetDepth {
    std::vector<int16_t> highQuality;  // bases passing every rule
    std::vector<int16_t> unfiltered;   // every base of quality 3 or more
  };
  std::map<int32_t, TargetDepth> coverage;
  std::vector<int64_t> baseQualityCounts;  // coverageCap + 1 places, by base quality
  std::vector<int64_t> coverageHistogram;  // coverageCap + 1 places, by depth; from finalize

  // Bases until finalize divides them by pfBasesAligned.
  double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;

  double pctPfReads = 0, pctPfUqReads = 0, pctPfUqReadsAligned = 0;
  double pctSelectedBases = 0, pctOffBait = 0, onBaitVsSelected = 0;
  double meanBaitCoverage = 0, foldEnrichment = 0, meanTargetCoverage = 0, zeroCvgTargetsPct = 0;
  double fold80BasePenalty = 0;
  double pctTargetBases[8] = {};  // 1, 2, 10, 20, 30, 40, 50 and 100X
  double atDropout = 0, gcDropout = 0;

  // One aligned (M, = or X) element of a read.
  struct AlignedPiece {
    int32_t refBegin, refEnd, queryBegin;
  };

 private:
  TargetDepth& depthOf(int32_t target);
  void finalizeCoverage();
  void finalizeDropout();
  void dumpDepths() const;

  // Where the interval searches resume: reads arrive in position order
  // within a contig, so the cursors only move forward until it changes.
  int32_t cursorTid_ = -2;
  int32_t lastStart_ = 0;
  const ContigCapture* capture_ = nullptr;
  int32_t targetCursor_ = 0;
  int32_t baitCursor_ = 0;
  std::vector<AlignedPiece> pieces_;  // of the read being counted
};

class HsMetric : public TargetMetric {
 public:
  using TargetMetric::TargetMetric;

  void reset() override;
  // TargetMetric's results, then the design efficiency, the usable shares,
  // the library size and the coverage penalties.
  void finalize() override;
  int32_t typeCount() const override { return 2; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;

  // The sequencing multiple needed to reach `goal` depth over 80% of the
  // target bases; 0 without a library size, -1 when the search fails.
  double coveragePenalty(int32_t goal) const;

  double baitDesignEfficiency = 0, pctUsableBasesOnBait = 0, pctUsableBasesOnTarget = 0;
  int64_t hsLibrarySize = 0;
  double hsPenalty[6] = {};  // 10, 20, 30, 40, 50 and 100X
};

class HsMetricBuilder : public ReadMetricsFactory {
 public:
  // The design is filled in place after construction (its index points
  // into its own maps) and is read-only once the first metric is made.
  explicit HsMetricBuilder(const HsMetricOptions& options);
  ReadMetrics* create() const override { return new HsMetric(&options, &design); }

  HsMetricOptions options;
  CaptureDesign design;
};

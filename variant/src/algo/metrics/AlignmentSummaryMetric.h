// The alignment summary of one set of reads: read and base counts,
// pass-filter and alignment fractions, high-quality alignment counts,
// mismatch, error and indel rates, pairing, strand balance, chimeras,
// adapter reads and bad cycles, as one table row of 21 columns.
//
// PF means the QC-fail flag (0x200) is clear; HQ a mapping quality of 20 or
// more.  Secondary and supplementary reads are not counted.  The cycle of a
// base is counted from the first base sequenced (from the end of a reverse
// read's stored sequence), 1-based.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

struct AlignmentSummarySettings {
  const std::vector<std::string>* adapterKmers = nullptr;  // 16-base k-mers
  int64_t maxInsertSize = 100000;  // a larger insert makes a pair chimeric
};

class AlignmentSummaryMetric : public ReadMetrics {
 public:
  explicit AlignmentSummaryMetric(const AlignmentSummarySettings* settings) : settings(settings) {}

  using ReadMetrics::addRead;
  void addRead(Read& read, const std::string& ref, int32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t readCount() const override { return totalReads; }

  // The median of a histogram held as counts by value; the mean of the two
  // middle values for an even count, 0 when empty.
  static double histogramMedian(const std::vector<int64_t>& counts);

  const AlignmentSummarySettings* settings;

  // Counted read by read and merged.
  int64_t totalReads = 0, pfReads = 0, pfNoiseReads = 0, pfReadsAligned = 0, pfAlignedBases = 0;
  int64_t pfHqAlignedReads = 0, pfHqAlignedBases = 0, pfHqAlignedQ20Bases = 0, readsAlignedInPairs = 0;
  int64_t adapterReads = 0, forwardAlignedReads = 0, chimeraCandidates = 0, chimericReads = 0;
  int64_t totalReadBases = 0, indelEvents = 0, mismatchedBases = 0;
  std::vector<int64_t> badCycleCounts;       // by cycle: no-calls and mismatches
  std::vector<int64_t> hqMismatchHistogram;  // by a read's HQ mismatch count: reads

  // Derived by finalize.
  double pctPfReads = 0, pctPfReadsAligned = 0, pfHqMedianMismatches = 0, pfMismatchRate = 0;
  double pfHqErrorRate = 0, pfIndelRate = 0, meanReadLength = 0, pctReadsAlignedInPairs = 0;
  double strandBalance = 0, pctChimeras = 0, pctAdapter = 0;
  int64_t badCycles = 0;

 private:
  bool isAdapter(const char* bases, int32_t length) const;
  void countAlignedBases(Read& read, const std::string& ref, int32_t refStart);
  void countNoCallCycles(Read& read);
};

class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
 public:
  // The k-mers of `adapters`: every 16-base window with at most one 'N',
  // and its reverse complement.
  explicit AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters);
  AlignmentSummaryMetricBuilder(const AlignmentSummaryMetricBuilder&) = delete;
  AlignmentSummaryMetricBuilder& operator=(const AlignmentSummaryMetricBuilder&) = delete;
  AlignmentSummaryMetric* create() const override { return new AlignmentSummaryMetric(&settings); }

  std::vector<std::string> adapterKmers;
  AlignmentSummarySettings settings;
};

// MeanQualityByCycle: the mean base quality at each sequencing cycle, the
// cycles of the second reads of pairs numbered after those of the first.
//
// Two tables: the reads' qualities, then original qualities, which no read
// fills (an empty title and no rows).  Reads failing the vendor check,
// secondary and supplementary alignments are left out; a read stored
// without qualities counts as a read but adds no cycle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetricsAlgo.h"

class MeanQualityByCycle : public ReadMetricsAlgo {
 public:
  MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv);
};

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
 public:
  struct Flags {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = true;
    bool useOriginalQualities = false;
  };
  explicit MeanQualityByCycleMetricBuilder(const Flags& flags) : flags(flags) {}
  ReadMetrics* create() const override;

  Flags flags;
};

class MeanQualityByCycleMetric : public ReadMetrics {
 public:
  explicit MeanQualityByCycleMetric(const MeanQualityByCycleMetricBuilder::Flags& flags) : flags_(&flags) {}

  void addRead(Read& read, const std::string& ref, int32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t readCount() const override { return reads_; }

 private:
  // Grows all four vectors, zero-filled, to n cycles.
  void ensureCycles(size_t n);

  const MeanQualityByCycleMetricBuilder::Flags* flags_;
  // Per read end (0: unpaired and first reads, 1: second reads), element i
  // for cycle i + 1; all four vectors have the same length.
  std::array<std::vector<double>, 2> cycleQualitySums_;
  std::array<std::vector<int64_t>, 2> cycleBaseCounts_;
  int64_t reads_ = 0;
};

// QualDistribution: how many called bases carry each quality value, over
// the reads that pass the vendor check (unmapped reads included; secondary
// and supplementary alignments left out).  No-call bases ('.', 'N', 'n')
// are not counted, nor are reads stored without qualities.
//
// The second table is kept for the qualities of the OQ tag, which no read
// fills: it writes an empty title and no rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetricsAlgo.h"

class QualDistribution : public ReadMetricsAlgo {
 public:
  QualDistribution(const AlgoContext& ctx, int argc, char** argv);
};

class QualityDistributionMetricBuilder : public ReadMetricsFactory {
 public:
  struct Flags {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = true;
    bool includeNoCalls = false;
    bool useOqQualities = false;
  };
  explicit QualityDistributionMetricBuilder(const Flags& flags) : flags(flags) {}
  ReadMetrics* create() const override;

  Flags flags;
};

class QualityDistributionMetric : public ReadMetrics {
 public:
  static constexpr int kQualities = 128;

  explicit QualityDistributionMetric(const QualityDistributionMetricBuilder::Flags& flags) : flags_(&flags) {}

  void addRead(Read& read, const std::string& ref, int32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t readCount() const override { return count_; }

 private:
  const QualityDistributionMetricBuilder::Flags* flags_;
  int64_t count_ = 0;
  std::array<int64_t, kQualities> histogram_{};
};

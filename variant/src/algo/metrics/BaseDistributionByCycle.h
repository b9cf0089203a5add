// BaseDistributionByCycle: at each sequencing cycle, the percentages of A,
// C, G, T and other bases, for the first and the second reads of pairs
// (unpaired reads count as first reads).  Bases are taken as stored: a
// reverse-strand read's last stored base is its cycle 1, not complemented.
// Secondary and supplementary alignments are left out; the options leave
// out unmapped reads and reads failing the vendor check.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetricsAlgo.h"

class BaseDistributionByCycle : public ReadMetricsAlgo {
 public:
  BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv);
};

class BaseDistributionByCycleMetricsBuilder : public ReadMetricsFactory {
 public:
  struct Flags {
    bool alignedReadsOnly = false;
    bool pfReadsOnly = false;
  };
  explicit BaseDistributionByCycleMetricsBuilder(const Flags& flags) : flags(flags) {}
  ReadMetrics* create() const override;

  Flags flags;
};

class BaseDistributionByCycleMetrics : public ReadMetrics {
 public:
  // Base classes in column order.
  enum BaseClass { kA, kC, kG, kT, kOther, kClasses };

  explicit BaseDistributionByCycleMetrics(const BaseDistributionByCycleMetricsBuilder::Flags& flags)
      : flags_(&flags) {}

  void addRead(Read& read, const std::string& ref, int32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override {}
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t readCount() const override { return count_; }

  // Lengthens every per-cycle array to n cycles with zeros.
  void ensureCycles(size_t n);

 private:
  struct ReadEnd {
    std::array<std::vector<double>, kClasses> bases;  // per class, per cycle
    std::vector<int64_t> total;                       // per cycle
  };

  const BaseDistributionByCycleMetricsBuilder::Flags* flags_;
  int64_t count_ = 0;
  std::array<ReadEnd, 2> ends_;  // first (and unpaired) reads, second reads
};

// QualityYield: reads, bases, bases of quality 20 and 30 or more and the
// Q20-equivalent yield (sum of base qualities / 20), over all counted reads
// and over those passing the vendor check; one row.  Secondary and
// supplementary alignments count only when their option says so.  A read
// stored without qualities counts its read and bases and no quality.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetricsAlgo.h"

class QualityYield : public ReadMetricsAlgo {
 public:
  QualityYield(const AlgoContext& ctx, int argc, char** argv);
};

class QualityYieldMetricsBuilder : public ReadMetricsFactory {
 public:
  struct Flags {
    bool includeSecondary = false;
    bool includeSupplementary = false;
  };
  explicit QualityYieldMetricsBuilder(const Flags& flags) : flags(flags) {}
  ReadMetrics* create() const override;

  Flags flags;
};

class QualityYieldMetrics : public ReadMetrics {
 public:
  // The counters in column order.
  enum Counter {
    TOTAL_READS,
    PF_READS,
    READ_LENGTH,
    TOTAL_BASES,
    PF_BASES,
    Q20_BASES,
    PF_Q20_BASES,
    Q30_BASES,
    PF_Q30_BASES,
    Q20_EQUIVALENT_YIELD,
    PF_Q20_EQUIVALENT_YIELD,
    kCounters
  };

  explicit QualityYieldMetrics(const QualityYieldMetricsBuilder& builder) : builder_(builder) {}

  void addRead(Read& read, const std::string& ref, int32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  // READ_LENGTH from the totals, and the yields from quality sums to
  // Q20-equivalent bases; once, after the last merge.
  void finalize() override;
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t readCount() const override { return counters_[TOTAL_READS]; }

  int64_t counter(Counter c) const { return counters_[c]; }

 private:
  const QualityYieldMetricsBuilder& builder_;
  int64_t counters_[kCounters] = {};
};

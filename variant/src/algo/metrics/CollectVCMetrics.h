// CollectVCMetrics: a call set measured against dbSNP.  It needs the
// reference but no reads, and runs in every mode, sharded runs included.
//
//   driver -r ref.fa --algo CollectVCMetrics -v calls.vcf.gz -d dbsnp.vcf.gz out
//
// writes out.variant_calling_summary_metrics (one row over the call set) and
// out.variant_calling_detail_metrics (one row per sample of the VCF).  Both
// VCFs need an index.
//
// Each walker's engine reads the records of its shards through its own
// copies of the two readers and counts every record in the step where it
// begins; the output thread adds the shard counters in shard order and
// finish derives the ratios, so the tables do not depend on the cutting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/VariantCallingMetric.h"

class VCFCache;
struct VCFCacheEvent;

class CollectVCMetrics : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    VariantCallingMetric summary;
    std::vector<VariantCallingMetric> details;  // one per sample
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, CollectVCMetrics* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;

   private:
    std::unique_ptr<VCFCache> vcf_;
    std::unique_ptr<VCFCache> dbsnp_;
    VariantCallingCounter counter_;
    std::vector<const VCFCacheEvent*> records_;
    std::vector<const VCFCacheEvent*> known_;
    std::vector<int8_t> knownClasses_;
  };

  CollectVCMetrics(const AlgoContext& ctx, int32_t argc, char** argv);
  ~CollectVCMetrics() override;

  // Prepares the detail records; no run-mode check.
  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  std::string vcfPath;
  std::string dbsnpPath;
  std::string summaryPath;
  std::string detailPath;
  FILE* summaryFile = nullptr;
  FILE* detailFile = nullptr;
  std::unique_ptr<VCFCache> vcf;
  std::unique_ptr<VCFCache> dbsnp;
  std::vector<std::string> samples;  // the VCF header's, in column order
  VariantCallingMetric summary;
  std::vector<VariantCallingMetric> details;
};

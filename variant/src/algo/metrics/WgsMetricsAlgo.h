// WgsMetricsAlgo: whole-genome coverage.  Over every traversed reference
// position that is not N it counts the high-quality depth (reads and bases
// passing the quality rules, one per fragment, capped), the unfiltered
// depth, and the aligned bases each exclusion rule removed; at the end it
// writes one summary row (coverage statistics, exclusion shares, the share
// of positions reaching fixed depths, the theoretical heterozygous-SNP
// sensitivity) and the depth histogram.
//
// Each walker's engine counts its shards into a WgsMetrics of its own; the
// output thread adds the shard results in shard order, so the tables do not
// depend on how the genome was cut or how many walkers ran.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/WgsMetrics.h"

class WgsMetricsAlgo : public Algo {
 public:
  using Param = WgsMetricsParam;

  class Result : public Algo::Result {
   public:
    explicit Result(const WgsMetrics& metrics) : metrics(metrics) {}
    WgsMetrics metrics;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, WgsMetricsAlgo* algo) : Algo::Engine(ctx, algo), param(&algo->param) {}
    void begin() override;
    void exec(int32_t start, int32_t end) override;
    Algo::Result* done() override;

    const Param* param;
    WgsMetrics metrics;

   private:
    std::vector<char> ref_;  // the bases of the current step
    WgsStepCounter counter_;
  };

  WgsMetricsAlgo(const AlgoContext& ctx, int32_t argc, char** argv);
  ~WgsMetricsAlgo() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  std::string outputPath;
  FILE* outputFile = nullptr;
  Param param;
  WgsMetrics metrics;  // the run's sums
};

// LocusCollector: the first pass of duplicate marking.  Each walker's engine
// judges the reads of every step and collects the score lines of distant
// pairs (ScoreInfo.h) in its own sorted chunk writer; finish merges all
// chunks into the sorted, indexed score file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "algo/algo.h"
#include "algo/dedup/ScoreInfo.h"
#include "readdata/vcf/SortedChunkWriter.h"
#include "readdata/vcf/VcfMerge.h"

class LocusCollector : public Algo {
 public:
  class Result : public Algo::Result {};

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, LocusCollector* algo);
    void begin() override;
    void exec(int32_t start, int32_t end) override;
    Algo::Result* done() override { return new Result(); }
    void collectScores(int32_t rangeStart, int32_t rangeEnd, const ReadList& reads);

    SortedChunkWriter chunks;

   private:
    ReadList reads_;
  };

  LocusCollector(const AlgoContext& ctx, int32_t argc, char** argv);
  ~LocusCollector() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override { delete result; }
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  void destroyEngine(Algo::Engine* engine) override;

  int32_t pairStartDistThr = 600;
  int32_t readbehind = 0;
  int32_t readahead = 0;
  int32_t scoreInfoReduce = 1;
  int32_t function = 0;  // 0 score_info, 1 fixmate
  int32_t fixmate = 0;
  uint32_t flagMask = 0x20B04;
  std::string outputPath;

 private:
  std::mutex mutex_;
  VcfRangeMap chunkTable_;
};

// The base of the read-metric algorithms (AlignmentStat, InsertSizeMetricAlgo,
// GCBias, MeanQualityByCycle, QualDistribution, BaseDistributionByCycle,
// QualityYield): an ordered list of metric factories.
//
// A subclass constructor parses its options, then calls `openOutput`, then
// fills `metricFactories` and `totalMetrics` (one `create()` per factory):
//
//   X::X(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
//     ... options (help mode returns early) ...
//     openOutput(argc, argv, header);
//     addFactory(std::make_unique<MyFactory>(...));
//   }
//
// Each walker's engine makes one object per factory for every shard and
// offers it each read of the shard once, with the reference bases under it:
// a read is counted by the step that holds its start (see countingBound).
// The output thread merges the shard objects into the totals in shard
// order; `finish` writes every total's tables, in factory order, and closes
// the file, failing on any write error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/read/Read.h"

class ReadMetricsAlgo : public Algo {
 public:
  class Result : public Algo::Result {
   public:
    std::vector<std::unique_ptr<ReadMetrics>> metrics;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, ReadMetricsAlgo* algo);
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    // Offers `reads` to every metric with the reference window
    // [windowStart, windowEnd); stepEnd is the end of the step.
    virtual void feedReads(const ReadList& reads, int32_t windowStart, int32_t stepEnd, int32_t windowEnd);

    std::vector<std::unique_ptr<ReadMetrics>> metrics;  // of the current shard, in factory order
    // Overlapping mate pairs of the current step, both ways round.
    std::map<const Read*, Read*> mates;

   protected:
    ReadMetricsAlgo* owner;

   private:
    ReadList reads_, unpaired_, pairs_;
    std::string window_;
  };

  ReadMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
  ~ReadMetricsAlgo() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  // The unplaced reads are metrics' reads too.
  bool ignoreNoCoor() const override { return false; }
  // Adds a shard's metrics into the totals, in factory order; takes `result`.
  virtual void mergeResult(Algo::Result* result);

  // The construction steps after the options: the output path, both inputs,
  // the file created with `headerLine` as its first line.
  void openOutput(int argc, char** argv, const std::string& headerLine);
  // Appends a factory and its run total.
  void addFactory(std::unique_ptr<ReadMetricsFactory> factory);
  // Writes one metric's tables: every title with its rows, then an empty line.
  void writeTables(ReadMetrics& metric);

  std::string outputPath;
  FILE* outputFile = nullptr;
  std::vector<std::unique_ptr<ReadMetrics>> totalMetrics;
  std::vector<std::unique_ptr<ReadMetricsFactory>> metricFactories;
  // Reads with any of these bits of the flag word are never offered:
  // those whose CIGAR does not fit their contig.
  uint32_t readFlagMask = 0x20000;
};

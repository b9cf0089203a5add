// CoverageMetrics: depth of coverage at every traversed locus, per group of
// read groups (by sample, read group, library, platform or center).  It
// writes a per-locus table at the output path and, named after it, summaries
// per interval, per group, cumulative depth tables, interval statistics and,
// with a RefSeq table, per gene.
//
// Each walker's engine counts a shard's bases into flat per-read-group
// arrays one step at a time, writes the shard's rows to a temporary file and
// hands the file and the shard's statistics over as its result; the output
// thread appends the files in shard order and adds the statistics per
// interval, so the outputs do not depend on how the genome was cut or how
// many walkers ran.
//
//   driver -r ref.fa -i a.bam -i b.bam --interval targets.bed
//       --algo CoverageMetrics --partition sample --gene_list refGene.txt depth
//   depth                        one row per locus whose reference base is A, C, G or T
//   depth.sample_summary         ... and the other summaries, per partition
//
// Every file is the algorithm's until finish() closes it; the temporary
// files of the shards pass to the output thread with their results.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/CoverageStats.h"
#include "readdata/interval/RefSeqTable.h"
#include "readdata/read/CigarWalker.h"

class CoverageMetrics : public Algo {
 public:
  struct Settings {
    uint32_t readFlagMask = 0x320704;
    int32_t minMapQual = -1;
    int32_t maxMapQual = 2147483647;
    int32_t minBaseQual = -1;
    int32_t maxBaseQual = 127;
    int32_t countType = 0;
    bool omitBaseOutput = false;
    bool printBaseCounts = false;
    bool omitLocusStat = false;
    bool omitIntervalStat = false;
    bool omitSampleStat = false;
    bool includeRefN = false;
    bool ignoreDelSites = false;
    bool includeDel = false;
    bool countTranscriptsMultiple = false;
  };

  // Depth, then the A, C, G, T, N and D counts of one group at one locus.
  struct BaseCounts {
    int32_t v[7];
  };

  class Result : public Algo::Result {
   public:
    std::string tempPath;  // empty without per-locus rows
    CoverageStats stats;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, CoverageMetrics* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t start, int32_t end) override;
    Algo::Result* done() override;

   private:
    // One CIGAR element clipped to a read's counting window, its start
    // movable while mates' overlaps are cut off it.
    struct Piece {
      bool valid = false;
      uint32_t kind = 0;
      int32_t refBegin = 0, refEnd = 0, queryBegin = 0;
    };
    struct Walk {
      Read* read;
      CigarWalker walker;
      Piece piece;
      bool advance();
    };

    bool mapqPasses(const Read& read) const;
    // [*from, *to) of the step the read counts over, short inserts' adapter
    // read-through left out; false when empty.
    bool countingWindow(const Read& read, int32_t* from, int32_t* to) const;
    void countSegment(Read& read, const Piece& piece, int32_t from, int32_t to);
    void countOverlap(Read& first, const Piece& a, Read& second, const Piece& b, int32_t from, int32_t to);
    void countSingleReads(const ReadList& reads);
    void countMatePairs(const ReadList& pairs);
    void extractMatePairs();
    void startStats();
    void aggregate(const char* contig, const char* ref, int32_t limit);
    void flushRows();

    CoverageMetrics* algo_;
    const Settings& settings_;
    std::string tempPath_;
    FILE* temp_ = nullptr;
    std::string ref_;
    int32_t start_ = 0;
    size_t stepLength_ = 0;
    // A, C, G, T, N and D counts of one locus and read group.
    struct Letters {
      int32_t v[6];
    };
    std::vector<int32_t> depth_;     // [read group][locus of the step]
    std::vector<Letters> letters_;   // the same, with print_base_counts only
    std::vector<BaseCounts> groupSums_;  // per partition, per group; one locus
    std::vector<int64_t> rankScratch_;
    CoverageStats stats_;
    bool statsStarted_ = false;
    std::vector<GroupCoverage*> groupCoverage_;  // flat, as groupSums_
    std::vector<DepthHistogram*> rankHistograms_;  // per partition, rank 0; null without
    std::vector<char> rows_;
    size_t rowsUsed_ = 0;
    ReadList reads_, pairs_;
    std::vector<ReadList> byInput_;
  };

  CoverageMetrics(const AlgoContext& ctx, int32_t argc, char** argv);
  ~CoverageMetrics() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  Settings settings;
  std::vector<int32_t> covThresholds;
  std::set<int32_t> partitionMasks;
  Partitions partitions;
  int32_t groupColumns = 0;  // groups over all partitions
  DepthBins bins;
  std::string outputPath;

 private:
  struct Interval {
    std::string contig;
    uint32_t start = 0, end = 0;
  };
  struct SummaryFile {
    std::string path;
    FILE* file = nullptr;
  };
  struct GeneStats {
    CoverageStats stats;
    std::string name;
  };

  // Appends a shard's rows file to the per-locus file.
  void appendTempFile(const std::string& path);
  std::string summaryFileName(int32_t mask, const char* suffix) const;
  FILE* openSummary(const std::string& path) const;
  const Partitions::Partition& partitionOf(int32_t mask) const;
  // Per group: total and mean, the three quantile labels and the share
  // above each threshold; `meanLoci` divides the group's depth sum.
  void appendGroupColumns(std::string& line, const GroupCoverage& g, int64_t meanLoci) const;
  std::string groupColumnTitles(const Partitions::Partition& p) const;
  void writeIntervalSummary(const Interval& interval, const CoverageStats& stats);
  void writeSampleSummary();
  void writeSampleStatistics();
  void writeCumulativeCoverage();
  void writeIntervalStatistics();
  void writeGeneSummary();
  void closeAll();

  FILE* locusFile_ = nullptr;
  CoverageStats totalStats_;
  CoverageStats intervalStats_;
  std::unique_ptr<Interval> currentInterval_;
  std::map<int32_t, SummaryFile> intervalSummaryFiles_;
  std::map<int32_t, std::vector<DepthHistogram>> intervalMedianRanks_;
  std::unique_ptr<RefSeqTable> geneTable_;
  std::vector<GeneStats> geneStats_;
  std::vector<char> copyBuffer_;
};

// Dedup: the second pass of duplicate marking.  Per step it fetches the
// reads around the step, loads the score records of that stretch, and hands
// the window trailing the step by `readahead` to the duplicate-marking core;
// the reads are written (duplicates flagged with 0x400, or dropped with
// --rmdup) through an inner ReadWriter, which owns the output and its merge.
//
// Other functions: "fixmate" mends mate fields only; "score_info" runs an
// inner LocusCollector; --output_dup_read_name writes the names of the
// duplicates instead of reads; --dup_read_name marks the reads named in such
// lists.  Sharded runs write partial metrics that --merge joins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/dedup/DedupCore.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/dedup/ScoreInfo.h"
#include "algo/readwriter/ReadWriterAlgo.h"

class IOHandle;
class ReadFilter;
class StringMdbSet;

class Dedup : public Algo {
 public:
  enum Mode : int32_t { kScoreInfo = 0, kMark = 1, kFixmate = 2, kListed = 3 };

  class Result : public Algo::Result {
   public:
    ~Result() override;
    Algo::Result* writerResult = nullptr;
    Algo::Result* collectorResult = nullptr;
    std::vector<LibraryCounters> counters;
    std::vector<LocusStat> histograms;
    std::string namePath;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, Dedup* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t start, int32_t end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;
    void processWindow(int32_t start, int32_t end, const ReadList& reads);

    ReadWriterAlgo::Engine* writerEngine = nullptr;   // owned
    LocusCollector::Engine* collectorEngine = nullptr;  // handed back through destroyEngine

   private:
    Dedup* dedup() const { return static_cast<Dedup*>(algo); }
    void markDuplicates(const DedupWindow& window, const ReadList& reads);
    void fixMates(const DedupWindow& window, const ReadList& reads);
    void markListedReads(const DedupWindow& window, const ReadList& reads);
    void writeRead(Read* read, bool duplicate, bool applyFixes);
    void writeNames();
    int32_t lowerBound(int32_t windowStart) const;

    std::vector<LibraryCounters> counters_;
    std::vector<LocusStat> histograms_;
    std::vector<std::unique_ptr<ScoreFileReader>> readers_;
    MateInfoByVcf mateInfo_;
    ReadList reads_;
    ReadSet duplicates_;
    MateFixes fixes_;
    std::vector<ReadFilter*> filters_;  // owned clones
    BamRecord* scratch_;
    std::vector<std::string> windowNames_;
    std::string namePath_;
    FILE* nameFile_ = nullptr;
  };

  Dedup(const AlgoContext& ctx, int32_t argc, char** argv);
  ~Dedup() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  void destroyEngine(Algo::Engine* engine) override;
  bool ignoreNoCoor() const override;

  int32_t mode = kMark;
  bool rmdup = false;
  int32_t fixmate = 0;
  bool fixisize = false;
  bool mergeRun = false;
  bool printHistogram = false;
  int32_t pixelDistance = 100;
  uint32_t flagMask = 0x20B04;
  DedupParam param;
  std::string metricsPath;
  std::string programCommandLine;
  std::vector<std::string> scorePaths;
  std::vector<std::string> nameListPaths;
  std::string nameOutputPath;
  LibraryTable libraries;
  DedupTotals totals;
  std::vector<LocusStat> histograms;

  std::unique_ptr<ReadWriterAlgo> writer;
  std::unique_ptr<LocusCollector> collector;
  std::vector<std::unique_ptr<ScoreFileReader>> readers;
  std::vector<ReadFilter*> filters;  // owned

 private:
  std::vector<std::string> writerArgs_;
  std::vector<std::string> collectorArgs_;
  IOHandle* nameOutput_ = nullptr;
  std::unique_ptr<StringMdbSet> nameSet_;
  void buildLibraries();
  void appendNames(const std::string& path);
};

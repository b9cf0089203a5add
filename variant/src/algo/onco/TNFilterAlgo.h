// TNfilter: the last step of somatic calling.  Reads a candidate VCF with
// the caller's ".stats" file, scores every ALT allele with the enabled
// filters, learns the somatic clustering and the filters' models over three
// learning passes, picks a probability threshold and writes every record
// again with a new FILTER and INFO "AS_FilterStatus", plus a statistics file.
//
//   driver -r ref.fa -t 8 --algo TNfilter -v calls.vcf.gz --tumor_sample T
//       --normal_sample N out.vcf.gz          (writes out.vcf.gz.stats too)
//
// init runs the learning passes on the task pool in 1 Mb chunks, each worker
// with its own engine holding clones of the filters, a copy of the
// clustering and of the threshold state, merged after every pass in worker
// order, each filter and the clustering side by side (the results do not
// depend on which worker read what: the merged data are keyed by contig
// and position).  The output
// pass is the driver's traversal: walkers share the learned filters,
// clustering and threshold read-only, write shard files that merge appends
// in genome order, and sum the statistics.  Where a walker's shard is made
// of whole chunks of the last learning pass, it takes the filter values that
// pass kept instead of asking the filters again.
//
// Records keep every column but FILTER and INFO byte for byte; INFO keeps
// its items and gains AS_FilterStatus (and the annotating filters' keys).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilter.h"
#include "readdata/bam/Contig.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

class FAHandle;

struct TNFilterStats {
  int32_t passCount = 0;
  double truePass = 0;
  double falsePass = 0;
  double trueFiltered = 0;
  std::map<std::string, std::vector<double>> perFilter;  // name -> {FP, FN}

  void add(const TNFilterStats& other);
  // Counts one record with combined probabilities `p` at threshold t.
  void count(const std::map<const TNFilter*, std::vector<double>>& predictions, const std::vector<double>& p,
             double t);
  // The threshold, fdr, sensitivity and per-filter lines.
  std::string text(double threshold) const;
};

struct TNFilterThreshold {
  enum Strategy : int32_t { kConstant = 0, kFScore = 1, kPrecision = 2 };
  int32_t strategy = kFScore;
  double fScoreBeta = 1;
  double maxFpRate = 0.05;
  double thresholdOption = 0.1;
  double current = 0.1;
  // Per contig, (position, probability) in the order merged: engines in
  // worker order, each in the order it read its records.
  std::map<std::string, std::vector<std::pair<uint32_t, double>>> probabilities;

  // Sets `current` from the probabilities gathered in contig-list order,
  // positions ascending (merge order within a position).
  void choose(const std::vector<Contig>& contigs, thread_coop* pool = nullptr);
  // The threshold compared with filter values.
  double clamped() const;
  // The strategies on ascending probabilities.
  static double fScoreThreshold(const std::vector<double>& sorted, double beta);
  static double precisionThreshold(const std::vector<double>& sorted, double maxFpRate);
};

// The FILTER set and "AS_FilterStatus" value of one record, decided from
// the filters' values at threshold t.
struct TNFilterDecision {
  std::vector<std::string> filters;  // in byte order
  std::string alleleStatus;          // per ALT allele, joined by '|'
};
TNFilterDecision decideFilters(const std::vector<bool>& symbolicAlts,
                               const std::map<const TNFilter*, std::vector<double>>& predictions, double t);

// Per ALT allele: the largest value of each category, and the combined
// error probability 1 - prod(1 - max).
void combinePredictions(const std::map<const TNFilter*, std::vector<double>>& predictions, size_t altCount,
                        std::vector<double>& combined, std::vector<std::vector<double>>& categoryMax);

// Fills one record from cached lines again and again, as VCFRecord::assign
// would, but keeps the INFO and FORMAT map entries and value strings of the
// keys the record already holds: the records of a file mostly share their
// keys, and rebuilding every entry cost a pass more than its filters did.
class TNRecordFiller {
 public:
  void fill(VCFRecord& record, const VCFCacheEvent& event, const std::vector<std::string>& samples);

 private:
  std::string key_;
  std::vector<const void*> seen_;
  std::vector<const void*> seenSamples_;
  // Per map, the entries of the last record's keys in line order.
  const VCFRecord* owner_ = nullptr;
  std::vector<void*> lastInfo_;
  std::vector<std::vector<void*>> lastSamples_;
  std::vector<const void*> lastSampleMaps_;
};

class TNFilterAlgo : public Algo {
 public:
  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string tempPath;
    TNFilterStats statistics;
  };

  // The filter values of the last learning pass, per chunk of it: the
  // models do not change after that pass, so the output pass takes them
  // instead of asking the filters again wherever its shard is made of
  // whole chunks.
  struct StoredChunk {
    std::vector<uint32_t> positions;  // per record
    std::vector<uint8_t> counts;      // per record and filter, its number of values
    std::vector<double> values;
    bool complete = true;  // false when a record could not be kept
  };

  class Engine : public Algo::Engine {
   public:
    // A learning engine when the algorithm has no writer yet.
    Engine(const AlgoContext& ctx, TNFilterAlgo* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;
    // Hand a learning engine's clone of filter i to the algorithm.
    void mergeFilterInto(TNFilterAlgo& algo, size_t i);
    // Hands the engines' clustering and threshold copies to the algorithm,
    // in engine order, and with them each filter of `filterTasks` its
    // clones: the tasks run side by side, one per filter and one per contig
    // (the data move node by node instead of being copied).
    static void mergeModels(TNFilterAlgo& algo, std::vector<std::unique_ptr<Engine>>& engines,
                            const std::vector<size_t>& filterTasks, thread_coop* tasks);

   private:
    void processRecord(const VCFCache::Event& event);
    void keepValues(uint32_t pos, size_t altCount);
    bool takeValues(uint32_t pos);
    bool valuesKept(uint32_t pos);
    TNFilterAlgo* tn_;
    bool learning_;
    std::string tempPath_;
    std::unique_ptr<VCFCache> reader_;
    std::unique_ptr<VCFWriter> writer_;
    std::vector<TNFilter*> filters_;  // owned while learning
    std::unique_ptr<SomaticClustering> ownClustering_;
    SomaticClustering* clustering_;
    std::map<std::string, std::vector<std::pair<uint32_t, double>>> probabilities_;
    TNFilterStats statistics_;
    int32_t windowStart_ = 0;
    std::vector<char> reference_;
    std::vector<const VCFCache::Event*> events_;
    std::map<const TNFilter*, std::vector<double>> predictions_;
    std::vector<std::vector<double>*> slots_;  // per filter, its entry in predictions_
    std::vector<double> combined_;
    std::vector<std::vector<double>> categoryMax_;
    std::vector<std::pair<const std::string*, size_t>> before_;
    std::string line_;
    VCFRecord record_;
    TNRecordFiller filler_;
    StoredChunk* keeping_ = nullptr;  // the learning chunk whose values this engine keeps
    std::vector<StoredChunk*> shardChunks_;  // the output shard's stored chunks in order, freed when done
    size_t shardChunk_ = 0;                  // the one whose records come next
    StoredChunk* taking_ = nullptr;  // that chunk while the shard's records match the chunks'
    size_t takenRecords_ = 0;
    size_t takenValues_ = 0;
  };

  TNFilterAlgo(const AlgoContext& ctx, int32_t argc, char** argv);
  ~TNFilterAlgo() override;
  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  void report(RunSummary& summary) override;

  bool debugProb = false;
  int32_t lastLearningPass = 2;
  bool gathering = true;  // the running learning pass feeds the models
  std::string inputVcf;
  std::string output;
  VCFHeader header;
  std::unique_ptr<VCFCache> reader;
  std::unique_ptr<VCFWriter> writer;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  std::vector<TNFilter*> filters;  // owned, in byte order of their names
  std::string inputStats;
  double callable = 0;
  TNFilterStats statistics;
  std::string tumorSample;
  std::string normalSample;
  std::unique_ptr<SomaticClustering> clustering;
  TNFilterThreshold thresholdState;
  std::string outputStats;
  bool keeping = false;  // the running learning pass keeps its filter values
  // Contig -> (start, end) -> the values the last learning pass kept.
  std::map<std::string, std::map<std::pair<uint32_t, uint32_t>, StoredChunk>> storedChunks;

 private:
  void readStats();
  // One learning pass; `inTail`, when set, runs as one more task after
  // the chunks' (which a worker takes when they run out).
  void learningPass(int32_t pass, const std::function<void()>& inTail);
};

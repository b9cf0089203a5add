// DNAModelApply: scores the calls of a single-sample VCF or gVCF with a model
// bundle (ModelFile.h) and rewrites them: GT from the chosen genotype class,
// and either FORMAT ML (gVCF: genotype probabilities) or INFO ML_PROB with
// FILTER MLrejected (plain VCF: the reject probability).
//
//   driver -r ref.fa --algo DNAModelApply -m bundle.model -v calls.vcf.gz out.vcf.gz   (by shard)
//   driver --algo DNAModelApply -m bundle.model [-v calls.vcf[.gz]] out.vcf.gz           (one stream;
//                                                                   standard input without -v)
//
// Pieces, usable apart:
//  - Model: the bundle checked against the input header (read-only once
//    loaded, shared by every thread);
//  - Predictor: the scoring core, one per thread, with boosters of its own;
//    it scores a batch of records around a window and writes the window's
//    records;
//  - Streamer: the whole input as one stream (a file, BGZF, standard input or
//    an open descriptor "&N"), cut into windows scored on the task pool and
//    written strictly in input order.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vmodel/FeatureEncoder.h"
#include "algo/vmodel/LightGbm.h"
#include "readdata/interval/Region.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

class IOHandle;
class thread_coop;

class DNAModelApply : public Algo {
 public:
  // Newest bundle content this program understands.
  static constexpr uint64_t kNewestModelVersion = 20220301;
  // Records within this many bases of a window take part as context.
  static constexpr uint32_t kContext = 1000;

  struct Model {
    std::string modelId;
    DNAModelData modelData;
    std::string snpModelText;
    std::string indelModelText;
    std::map<std::string, std::string> modelParams;
    int headerHasDb = 0;
    uint64_t modelVersion = 0;
    int ploidy = 0;  // of the first record's call; 0 until known
    bool gvcfInput = false;
    // Records printed with their rows and predictions (environment
    // variable dbgloc: "region,region...[#level]", "*" for every record).
    struct DebugRegion {
      std::string contig;
      uint32_t start = 0, end = 0;
    };
    int debugLevel = 0;
    std::vector<DebugRegion> debugRegions;
    bool debugAll = false;

    // Reads and checks the bundle at `path` against the input header:
    // RuntimeError or InvalidArgument naming `name` (and the file).  Both
    // models must load, have 4 classes and as many features as their lists.
    void load(const std::string& path, const VCFHeader& header, const std::string& name);
  };

  // FORMAT ML, or FILTER MLrejected and INFO ML_PROB; the provenance line
  // when `commandLine` is not empty.
  static void addHeaderLines(VCFHeader& header, const Model& model, const std::string& name,
                             const std::string& commandLine);
  // 1 or 2, the GT allele count of the first record; InvalidArgument else.
  static int detectPloidy(const VCFCache::Event& event, const VCFHeader& header, const DNAModelData& modelData,
                          const std::string& name);

  // One written record of a batch.
  struct ScoredRecord {
    int32_t event = 0;    // index in the batch's event list
    int32_t alleles = 0;  // while building: datum index or -1; then alt1 * 65536 + alt2
    int32_t flags = 0;    // hasNonRef; the sign bit marks debug output
    int16_t predictions = 0;
    int16_t genotypeClass = 0;
    double probabilities[6] = {};
  };

  class Predictor {
   public:
    Predictor(const std::string& name, const VCFHeader& header, const Model& model);

    // Scores the events whose 0-based position lies in [start, end); the
    // others (up to kContext bases either side) are context.  One entry of
    // `scored` per written event, in event order.
    void predict(const std::string& contig, uint32_t start, uint32_t end,
                 const std::vector<const VCFCache::Event*>& events, std::vector<ScoredRecord>& scored);
    // Rewrites and prints the scored records, indexing each.
    void writeRecords(VCFWriter* writer, const std::vector<const VCFCache::Event*>& events,
                      const std::vector<ScoredRecord>& scored) const;
    // The same lines as text, for a thread that does not own the writer:
    // `spans` gets each line's length and indexed span, in order.
    struct LineSpan {
      uint32_t length, start, end;
    };
    void formatRecords(const std::vector<const VCFCache::Event*>& events, const std::vector<ScoredRecord>& scored,
                       std::string& text, std::vector<LineSpan>& spans) const;

   private:
    void addPrediction(ScoredRecord& r, const double s[4]) const;
    // Gives the record the GT, FILTER, INFO and FORMAT that its score gives.
    void rewrite(const ScoredRecord& r, VCFRecord& rec) const;
    // Scored record k's VCF record: the one predict kept, or `spare` filled
    // from its event.
    VCFRecord& batchRecord(const std::vector<const VCFCache::Event*>& events, const std::vector<ScoredRecord>& scored,
                           size_t k, VCFRecord& spare) const;
    std::string rowText(const DNAModelData::Datum& d) const;
    bool debugSelected(const VCFRecord& rec) const;

    const std::string* name_;
    const VCFHeader* header_;
    const Model* model_;
    LightGbmBooster snpBooster_;
    LightGbmBooster indelBooster_;
    // The parsed records of the last batch's window, rewritten in place by
    // writeRecords or formatRecords (which must follow predict on the same
    // Predictor to use them).
    mutable std::vector<VCFRecord> records_;
    mutable bool recordsFresh_ = false;
  };

  class Streamer {
   public:
    // `input`: a path, "" for standard input, or "&N" for descriptor N (a
    // name ending ".gz" is read as BGZF).  Reads the header, loads the model
    // and writes the output header.
    Streamer(const std::string& input, const std::string& outputPath, const std::string& modelPath,
             const std::string& name, const std::string& commandLine);
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // Reads, scores and writes the whole input, `slots` windows in flight,
    // scored on the pool's workers; closes the output.
    void run(thread_coop* pool, int slots);

    const Model& model() const { return model_; }

    // The working state of one run: contigs read, windows in flight.
    struct RunState;

   private:
    void readInput(RunState& st);

    std::string name_;
    std::string inputName_;
    VCFHeader header_;
    std::unique_ptr<IOHandle> input_;
    std::unique_ptr<VCFWriter> writer_;
    Model model_;
    std::vector<std::unique_ptr<Predictor>> predictors_;
  };

  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string tempFile;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, DNAModelApply* algo);
    ~Engine() override;
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;

   private:
    // Scores and writes the steps gathered since the last call.
    void scorePending();

    DNAModelApply* apply_;
    Predictor predictor_;
    VCFCache cache_;
    std::unique_ptr<VCFWriter> writer_;
    std::string tempFile_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<ScoredRecord> scored_;
    // Steps not yet scored: [pendingStart_, pendingEnd_).
    bool pending_ = false;
    uint32_t pendingStart_ = 0, pendingEnd_ = 0;
  };

  DNAModelApply(const AlgoContext& ctx, int32_t argc, char** argv);
  ~DNAModelApply() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  std::string vcfPath;
  std::string outputPath;
  std::string modelPath;
  std::string commandLine;
  VCFHeader header;
  Model model;

 private:
  std::unique_ptr<VCFCache> cache_;
  std::unique_ptr<VCFWriter> writer_;
  std::unique_ptr<Streamer> streamer_;
};

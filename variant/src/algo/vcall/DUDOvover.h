// The joint genotyping of a cohort from per-sample gVCF files, "DUDOvover":
// one output VCF with the genotypes of every input sample at each site where
// some input has a variant (or, in the confident and all modes, also where
// inputs only hold reference blocks).
//
//   driver -r ref.fa -t 8 --algo DUDOvover cohort.vcf.gz s1.g.vcf.gz s2.g.vcf.gz ...
//   driver -r ref.fa --algo DUDOvover -v s1.g.vcf.gz -v s2.g.vcf.gz cohort.vcf.gz
//   ls *.g.vcf.gz | driver -r ref.fa --algo DUDOvover cohort.vcf.gz -
//
// The algorithm opens every input with its index in init, merges their
// headers and samples (DUDOvoverInputs.cpp) and then runs in one of two ways:
//  - shard mode (no --io_threads): each walker runs a ShardEngine that reads
//    its own copies of the inputs step by step and writes the shard's
//    temporary VCF, joined in shard order by the caller base;
//  - streaming mode (--io_threads N): walkers only note step boundaries and a
//    Streamer, owned by the algorithm from init to finish, reads, genotypes
//    and writes in genome order on private pools.
// Both genotype a position with Engine::genotypeSite, which reads one
// SiteInput per input: that input's record at the position, or none.
//
// Ownership: the algorithm owns the input readers (`caches`) and the
// Streamer; engines own their reader copies and their per-site state and
// only read the algorithm's members, which are written before any engine
// exists.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/annotator/Annotator.h"
#include "base/coop.h"
#include "readdata/interval/Region.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

class FAHandle;

// One input's record at the position being genotyped.  `alts` views the
// record's ALT column in place; symbolic alleles are one-byte codes and the
// "<*:DEL>" code is replaced by the shared "*" allele.  Allele::reserved is
// the per-site mark that genotypeSite writes for each input allele.
struct SiteInput {
  const VCFCache::Event* event = nullptr;  // null: no record of this input here
  const char* ref = nullptr;                // the REF text inside the record's line
  int32_t refLength = 0;
  std::vector<Allele> alts;

  // Points the view at a record (or at none).  The record already held is
  // not read again: only its marks go back to 0.
  void set(const VCFCache::Event* record);
};

// The FORMAT values of one merged sample at the current site, remapped to
// the merged alleles.
struct SampleFormatData {
  std::vector<int> AD;
  std::vector<int> SAC;
  int32_t DP = 0;
  std::vector<std::pair<std::string, std::string>> other;  // further FORMAT key/value texts
};

// A deletion called at some position: positions in (start, end) are inside
// it, where a "*" ALT stays.
struct PendingDeletion {
  uint32_t start;
  uint32_t end;
};

// Fills `bases` with the reference of [start - 10, end + 110) of the contig
// (clipped to the contig; refStart and refEnd are its bounds) and lowers
// `end` to refEnd when the contig ends before it.  A failed read of the
// FASTA throws, naming the file: only the contig's end makes the window
// shorter.
void loadReferenceWindow(FAHandle* reference, const char* contig, uint32_t start, uint32_t& end,
                         std::vector<char>& bases, uint32_t& refStart, uint32_t& refEnd);

// Keeps the part of a CIGAR that covers query positions [from, to).
void clipCigarToQuery(std::vector<uint32_t>& cigar, int from, int to);

class DUDOvover : public VariantCallAlgo {
 public:
  // The settings the site genotyping reads.
  struct Options {
    int32_t maxAltAlleles = 100;    // 0: merged ALTs are never pruned
    int32_t bndHapMinOverlap = 20;  // shared haplotype bases that fold two breakends
  };

  class Streamer;
  class StreamEngine;
  class StreamHandler;
  class StreamResult;
  class ShardEngine;
  struct StreamTask;

  // The joint-genotyping state of one thread, shared by the shard engine and
  // the streaming handlers.
  class Engine : public VariantCallAlgo::Engine {
   public:
    Engine(const AlgoContext& ctx, DUDOvover* algo);
    ~Engine() override;

    // Genotypes position `pos` (0-based) of `contig` from the inputs' records
    // there and writes the joint record, if any, through writeRecord.
    // refBases holds the reference [refStart, refEnd) and covers pos;
    // knownEvents are the dbSNP records of the step.
    void genotypeSite(const char* contig, int pos, std::vector<SiteInput>& inputs, int refStart, int refEnd,
                      const std::vector<char>& refBases, std::vector<const VCFCache::Event*> knownEvents);

    const Options* options;
    const std::vector<std::vector<int>>* sampleIndex;
    const std::vector<int>* ploidies;
    std::vector<Allele> mergedAlts;
    std::vector<std::vector<int>> alleleMaps;  // per input: merged allele -> input allele
    std::vector<SampleLikelihoods> genotypes;  // per merged sample
    std::vector<char> scratchBases;
    std::list<PendingDeletion> pendingDeletions;  // called deletions, in start order
    std::map<std::string, std::unique_ptr<Annotator::RawData>> rawData;
    DUDOvover* algo;
    std::vector<SampleFormatData> sampleData;  // per merged sample
    std::vector<int> scratchInts;
    std::vector<std::string> bndHaps;  // haplotype text of merged ALT i, for the first ALTs
    std::vector<SiteInput> siteInputs;  // per input

   private:
    // Site genotyping
    // Folds breakend ALTs of the records starting at pos into the longest
    // one that shares their junction, and lists the distinct ones first in
    // mergedAlts with their haplotypes in bndHaps.
    void mergeBndHap(int pos, std::vector<SiteInput>& inputs);
    // Builds the merged REF and ALTs and marks every input ALT with its
    // merged allele; false when the position has nothing to write.
    bool unifyAlleles(int pos, std::vector<SiteInput>& inputs, int refStart, const std::vector<char>& refBases,
                      Allele& ref, bool& snpPrior, bool& refOnly);
    // Keeps the maxAltAlleles merged ALTs that the samples' PLs favour most.
    void pruneAlleles(std::vector<SiteInput>& inputs);
    // Every sample's ploidy, likelihoods and FORMAT values over the merged
    // alleles, and every input's allele map.
    void remapSamples(std::vector<SiteInput>& inputs);
    // QUAL and the kept ALTs; follows called deletions so that "*" survives
    // inside them.  > 0: ALTs kept, 0: nothing to write, -1: a non-variant
    // record.
    int callSite(const char* contig, int pos, const Allele& ref, std::vector<Allele>& alts,
                 std::vector<SampleLikelihoods>& genotypes, double* qual, bool snpPrior);
    // Adds the merged FORMAT values and INFO annotations of the inputs to
    // the record.
    void addInputValues(int pos, std::vector<SiteInput>& inputs);
    Annotator::RawData* getRawData(const std::string& key);
    void resetRawData();
  };

  DUDOvover(const AlgoContext& ctx, int32_t argc, char** argv);
  ~DUDOvover() override;

  void init() override;
  int64_t chromosomeCount() const override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  void report(RunSummary& summary) override;

  // Opens every input, checks it against the reference, and merges the
  // headers into `header`: fills caches, sampleIndex, ploidies, the sample
  // list and the annotation keys.  Throws on the first unusable input.
  void mergeVCFHeaders();

  Options options;
  bool uniquifySamples = false;
  int32_t ioThreads = 0;  // 0: shard mode
  int32_t ioQueueDepth = 0;
  int32_t ioWindowSize = 0;
  int32_t ioMinSkip = 0;
  std::vector<std::string> inputs;       // gVCF paths in command-line order
  std::vector<std::string> annotations;  // --annotation items
  // Per input, per sample column: the merged sample index.
  std::vector<std::vector<int>> sampleIndex;
  std::vector<VCFCache*> caches;  // one per input, owned
  std::vector<int> ploidies;      // per merged sample
  Streamer* streamer = nullptr;   // owned; null in shard mode
};

// Prepares inputs [first, last): opens each into caches[i], checks that it is
// a gVCF whose contigs agree with the reference, merges its header into
// `header` (sampleIndex[i] gets its columns' indexes there) and sets the
// ploidy of its samples from its first record's GT.
void prepareInputs(const std::vector<std::string>& paths, size_t first, size_t last,
                   const GenomeIndex::Param& params, std::vector<VCFCache*>& caches, VCFHeader& header,
                   std::vector<std::vector<int>>& sampleIndex, std::vector<int>& ploidies,
                   const std::vector<Contig>& refContigs, const std::map<std::string, int32_t>& refContigIndex);

// The engine of shard mode: one per walker, with its own reader of every
// input.  Each step reads the inputs' records once and genotypes, in
// increasing order, every position where some input starts a record (or,
// outside variant mode, where some input covers it).
class DUDOvover::ShardEngine : public DUDOvover::Engine {
 public:
  ShardEngine(const AlgoContext& ctx, DUDOvover* algo);
  ~ShardEngine() override;

  void begin() override;
  void exec(int32_t start, int32_t end) override;
  Algo::Result* done() override;
  void writeRecord(VCFRecord& record) override;

  std::vector<VCFCache*> readers;  // owned copies of the algorithm's caches

 private:
  // Genotypes the positions of [start, end) that need it; with `only`, just
  // the listed positions (ascending).
  void genotypeRange(uint32_t start, uint32_t end, const std::vector<uint32_t>* only);
  // Calls again, without writing, the deletions that start before the shard
  // and reach into it, so that "*" alleles inside them are kept.
  void recallCrossingDeletions();

  bool silent = false;  // records are dropped while set
  std::vector<std::vector<const VCFCache::Event*>> inputEvents;  // per input, the step's records
  std::vector<const VCFCache::Event*> stepKnownEvents;
};

// ---------------------------------------------------------------------------
// Streaming
//
// The walkers' StreamEngines only note their shards' step boundaries; merge
// hands them, in shard order, to the Streamer on the output thread.  The
// Streamer cuts them into windows of consecutive positions, fetches every
// input's records of a window on its input pool, marks the positions to
// genotype, hands the window to one of its compute threads (a StreamHandler
// running genotypeSite per position) and writes finished windows in window
// order.  A window never ends inside a variant record: every deletion is
// genotyped together with the positions it spans, so its "*" alleles there
// survive and no position is genotyped twice.  Memory stays bounded by the
// queue depth (--io_qdepth windows) and the window span (--io_winsize bases
// from the oldest unwritten window).
//
//   Streamer s(ctx, algo);      // after the output header is written
//   s.submit(shard, steps);     // per shard, in shard order, output thread
//   (destruction)               // writes the rest, gives the writer back
//
// Ownership: the Streamer holds the algorithm's writer and dbSNP reader from
// construction to destruction and owns its handlers, pools and windows.
// Window records are owned by the window until written.

// The walkers' engine of streaming mode: it only notes the boundaries of its
// shard's steps.
class DUDOvover::StreamEngine : public Algo::Engine {
 public:
  StreamEngine(const AlgoContext& ctx, DUDOvover* algo, Streamer* streamer);
  void exec(int32_t start, int32_t end) override;
  // Hands the boundaries over in shard order, waiting while a few results
  // already wait for the output thread.
  Algo::Result* done() override;

  Streamer* streamer;
  std::vector<uint32_t> steps;
};

// A shard's step boundaries: its start, then the end of each step.
class DUDOvover::StreamResult : public Algo::Result {
 public:
  std::vector<uint32_t> steps;
};

// One finished output line of a window and the span the index gets.
struct StreamRecord {
  uint32_t start;
  uint32_t end;
  std::string text;  // the whole line with its line end
};

// One window [begin, end) of a contig on its way from loading to output.
struct DUDOvover::StreamTask {
  // Bits of `flags`, one byte per position of the window.
  static constexpr char kVariantStart = 1;   // a record with a real ALT starts here
  static constexpr char kVariantInside = 2;  // inside such a record, past its start
  static constexpr char kCovered = 4;        // covered by a block or earlier record (not in variant mode)

  const char* contig = nullptr;  // null: the task is free
  uint32_t begin = 0, end = 0;
  uint32_t procStart = 0, procEnd = 0;  // the positions to genotype
  uint32_t refStart = 0, refEnd = 0;    // bounds of refBases
  std::vector<char> refBases;
  std::vector<const VCFCache::Event*> dbsnpEvents;
  std::vector<std::vector<const VCFCache::Event*>> events;  // per input, in file order
  std::vector<char> flags;
  std::vector<StreamRecord> records;  // produced by the handler, in position order
  // The fetch tasks while loading, then the processing task; each carries
  // its task's failure.
  std::vector<std::future<void>> futures;
  int32_t busy = 0;  // 1 while a handler processes the window (atomic access)
};

// The genotyping state of one compute thread of the Streamer.
class DUDOvover::StreamHandler : public DUDOvover::Engine {
 public:
  StreamHandler(const AlgoContext& ctx, DUDOvover* algo, Streamer* streamer);
  // Never called: the driver does not walk a handler.
  void exec(int32_t start, int32_t end) override;
  // Keeps the record's line in the window being processed.
  void writeRecord(VCFRecord& record) override;
  // Genotypes the marked positions of a fetched window into its records.
  void process(StreamTask& task);

  Streamer* streamer;
  std::vector<StreamRecord>* currentRecords = nullptr;  // of the window being processed
  MallocIOHandle buffer;

 private:
  std::vector<size_t> firstLive_;  // per input: its first event not ended before the position
};

class DUDOvover::Streamer {
 public:
  Streamer(const AlgoContext& ctx, DUDOvover& algo);
  // Completes the last contig, writes every pending record and gives the
  // writer and dbSNP reader back.  A write failure is raised after the
  // pools have stopped.
  ~Streamer() noexcept(false);
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Takes one shard's step boundaries (output thread, shard order).
  void submit(const Shard& shard, std::vector<uint32_t>& steps);

  const AlgoContext* ctx;
  DUDOvover* algo;
  GVCFWriter* writer;
  VCFCache* dbsnp;
  std::vector<std::unique_ptr<StreamHandler>> handlers;  // one per compute worker
  RegionMap regions;  // the run's intervals, sorted and merged; empty without
  const char* contig = nullptr;  // being streamed
  uint32_t loadedTo = 0;   // where the next window begins
  uint32_t claimedTo = 0;  // the next window reaches at least here
  std::mutex mutex;        // guards nextShard and pending
  std::condition_variable cond;
  int32_t nextShard = 1;
  int32_t pending = 0;  // results released by done and not yet submitted
  StreamTask loading;   // the window being fetched, or free
  std::deque<StreamTask> queue;  // handed to handlers, not yet written
  thread_coop computePool;
  thread_coop ioPool;

 private:
  // Completes `loading` and hands it to a handler, or frees it when it has
  // nothing to genotype.
  void submit(StreamTask& task);
  void submitLoading();
  // Starts fetching the window [loadedTo, target) into `loading`.
  void load(uint32_t target);
  // Loads and completes windows until everything claimed is covered.
  void loadClaimed();
  void writeTask(StreamTask& task);
  void writeFront();
  void writeAll();
  // Ends the current contig: everything claimed loaded, written, indexed.
  void finishContig();
  void markPositions(StreamTask& task, unsigned long input) const;
  static bool busy(StreamTask& task);
  StreamHandler& handlerOfThisThread();
};

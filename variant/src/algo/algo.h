// The contract of every --algo algorithm: its run context, life cycle,
// per-walker engine and per-shard result, and the registry that builds
// algorithms by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/Shard.h"
#include "readdata/read/ReadParts.h"

class FAHandle;
class ReadCache;
class IntervalList;
class thread_coop;
struct Contig;

enum AlgoMode : int32_t {
  kModeTraversal = 0,
  kModeSharded = 1,
  kModeNonTraversal = 2,
  kModeHelp = 31,
};

// Handed to every algorithm and engine.  The run keeps one; each walker keeps
// a copy whose shard fields change per shard and whose reference and read
// cache are the walker's own.
struct AlgoContext {
  int32_t mode = kModeTraversal;
  Shard shard;
  const Contig* contig = nullptr;
  FAHandle* reference = nullptr;
  ReadCache* reads = nullptr;
  IntervalList* intervals = nullptr;
  std::string commandLine;
  std::string tempDir;
  thread_coop* pool = nullptr;
};

// "traversal", "sharded traversal", "non-traversal".
const char* modeName(int32_t mode);

// The run's command line with one algorithm's segment, "... --algo NAME
// OPTIONS...", as provenance lines record it.
std::string algoCommandLine(const AlgoContext& ctx, int32_t argc, char** argv);

using RunSummary = std::map<std::string, std::vector<std::string>>;

class Algo {
 public:
  class Result {
   public:
    virtual ~Result() = default;
    // Bytes held while waiting for the output thread (the output bound).
    virtual uint64_t size() const { return 1024; }
  };

  class Engine {
   public:
    Engine(const AlgoContext& ctx, Algo* algo) : ctx(&ctx), algo(algo) {}
    virtual ~Engine() = default;
    // Start of a shard: the read window becomes the shard; overrides call
    // this first and may widen it.
    virtual void begin();
    // One step [pos, end) of the shard.
    virtual void exec(int32_t pos, int32_t end) = 0;
    // One batch of unplaced reads; only for algorithms that want them.
    virtual void exec_no_coor();
    // Finishes the shard; null when it produced nothing.
    virtual Result* done() = 0;
    // Called after begin(): an engine that looks only at the reads covering
    // certain loci appends every 0-based position in [from, to) whose
    // covering reads it may use, ascending, and returns true.  Then a read
    // lying inside [from, to) and covering none of them is never handed to
    // it.  The positions must be those of the genome, not of the shard:
    // the same for any [from, to) holding them, since a read skipped for
    // one shard is not read again for the next.  When every engine of the
    // run says so, the walker's cache skips such reads before decoding
    // them; one engine returning false (the default: it wants every read)
    // keeps every read for all.
    virtual bool wantedLoci(int32_t from, int32_t to, std::vector<int32_t>& loci) { return false; }
    // The parts of each read's record this engine looks at, asked once,
    // before the first shard: the walker's cache keeps what some engine of
    // the run needs.  The default keeps the whole record.
    virtual ReadParts readParts() const { return ReadParts::kWhole; }

    // The per-shard temporary file for output `path`, keeping the last
    // `slen` characters (its suffix) at the end.
    std::string tempfile(const std::string& path, int32_t slen) const;

    const AlgoContext* ctx;
    Algo* algo;
    int32_t lo = 0;  // reads overlapping [lo, hi) must stay loaded
    int32_t hi = 0;
  };

  Algo(const AlgoContext& ctx, int32_t argc, char** argv);
  virtual ~Algo() = default;
  Algo(const Algo&) = delete;
  Algo& operator=(const Algo&) = delete;

  // Checks the run mode; overrides call it first, then open outputs.
  virtual void init();
  virtual void finish() {}
  // Results of this algorithm, strictly in shard order, on the output
  // thread; takes ownership of `result`.
  virtual void merge(const Shard& shard, Result* result) = 0;
  virtual Engine* createEngine(const AlgoContext& walkerContext) = 0;
  virtual void destroyEngine(Engine* engine) { delete engine; }
  // True when the algorithm does not want the unplaced-read shard.
  virtual bool ignoreNoCoor() const { return true; }
  virtual void report(RunSummary& summary) {}
  // A non-zero status the process ends with once every algorithm has
  // finished and every output is closed: a complete run whose answer is
  // "nothing to report" (its outputs stay).  The largest status wins.
  virtual int32_t exitStatus() const { return 0; }

  // Builds the algorithm named by argv[0]; prints "Unknown algo %s\n" and
  // gives null when no builder has that name.  Exceptions of the
  // constructor pass through.
  static Algo* create(const AlgoContext& ctx, int32_t argc, char** argv);

  // Refuses (InvalidArgument, naming the output and its folder) an output
  // whose folder is missing or cannot be written, so that the run stops
  // while setting up instead of after its work; "-" passes.
  void checkOutputFolder(const std::string& path) const;

  const AlgoContext* ctx;
  std::string name;
  uint32_t modeMask = 1u << kModeTraversal;
};

// In help mode: lets the algorithm run in that mode, prints `usage` (a
// format with the algorithm's name for both %s) and the option help to
// standard error, and gives true, so the constructor stops there.
class OptionParser;
bool printAlgoHelp(Algo& algo, const OptionParser& parser, const char* usage);

class AlgoBuilder {
 public:
  explicit AlgoBuilder(std::string tag = "") : tag_(std::move(tag)) {}
  virtual ~AlgoBuilder() = default;
  virtual Algo* create(const AlgoContext& ctx, int32_t argc, char** argv) const = 0;
  bool isVisible() const { return tag_.empty() || tag_[0] != '_'; }

 private:
  std::string tag_;
};

// Registers `builder` under `name`; a later registration replaces it.
void registerAlgo(const std::string& name, const AlgoBuilder* builder);

// One static instance per algorithm: `static TemplateAlgoBuilder<X> b("X");`
// registers X under its name during static initialisation.  A name that
// begins with '_' is hidden from listings but still runs.
template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
 public:
  explicit TemplateAlgoBuilder(const char* name) : AlgoBuilder(name) { registerAlgo(name, this); }
  Algo* create(const AlgoContext& ctx, int32_t argc, char** argv) const override {
    return new X(ctx, argc, argv);
  }
};

const AlgoBuilder* findAlgoBuilder(const std::string& name);
// Visible algorithm names in byte order.
std::vector<std::string> listAlgoNames();
// The help topic "algo": the list, or each named algorithm's usage.
int helpAlgo(int argc, char** argv);

// A unique empty file in `dir` (the directory of `name` when `dir` is empty)
// named after `name`'s base with "_XXXXXX" before its last `slen`
// characters.  Throws RuntimeError naming the directory when none can be made.
std::string tempfile(const std::string& dir, const std::string& name, int32_t slen);

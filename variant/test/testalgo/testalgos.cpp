// Algorithms that exist only in the test build of the driver.  Their names
// begin with '_' so that no listing shows them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/interval/IntervalList.h"
#include "readdata/read/ReadCache.h"
#include "readdata/read/Read.h"

namespace {

const OptionSpec kEchoOptions[] = {
    {"text", 1, 0, "Text to write to the output"},
    {"tasks", 1, 0, "Number of pool tasks to run in finish"},
    {"keep_temp", 0, 0, "Leave a temporary file in the job directory"},
    {nullptr, 0, 0, nullptr},
};

// Non-traversal: runs pool tasks in finish and writes its text and the
// number of tasks that ran to its output file.
class EchoAlgo : public Algo {
 public:
  EchoAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
    // Adds non-traversal to the modes this algorithm accepts.
    modeMask |= 1u << kModeNonTraversal;
    OptionParser parser;
    parser.addTable(kEchoOptions);
    if (ctx.mode == kModeHelp) {
      std::fprintf(stderr, "Usage for %s:\n  driver ... --algo %s [options] output\n", name.c_str(), name.c_str());
      parser.printHelp(stderr, "Options for %s:\n", name.c_str());
      return;
    }
    int index = -1;
    for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
      if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option %c", name.c_str(), c));
      // index is the option's position in kEchoOptions. Each of these three options sets one
      // field, and std::stoi throws on text that is not a number.
      if (index == 0) text_ = optarg;
      if (index == 1) tasks_ = std::stoi(optarg);
      if (index == 2) keepTemp_ = true;
    }
    if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
    if (optind + 1 < argc) throw InvalidArgument(ERROR_MESSAGE("%s: extra argument after output", name.c_str()));
    output_ = argv[optind];
  }

  void finish() override {
    std::vector<std::future<void>> futures;
    std::vector<int> ran(tasks_, 0);
    // Each task marks its own slot, so total counts the tasks that actually ran. ran is captured
    // by reference, and every future is waited on before ran leaves scope.
    for (int i = 0; i < tasks_; ++i) futures.push_back(ctx->pool->submit([&ran, i] { ran[i] = 1; }));
    ctx->pool->serve(0);
    // get() waits for each task and rethrows anything the task threw.
    for (auto& f : futures) f.get();
    int total = 0;
    for (int r : ran) total += r;
    FILE* f = std::fopen(output_.c_str(), "w");
    if (!f) throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s", output_.c_str(), std::strerror(errno)));
    std::fprintf(f, "%s\n%d\n", text_.c_str(), total);
    std::fclose(f);
    // The kept file's path is stored so that report can list it.
    if (keepTemp_) tempFile_ = ::tempfile(ctx->tempDir, "kept.txt", 4);
  }

  void report(RunSummary& summary) override {
    summary["echo output"].push_back(output_);
    // An empty job directory is reported as "none".
    summary["echo job dir"].push_back(ctx->tempDir.empty() ? "none" : ctx->tempDir);
    if (!tempFile_.empty()) summary["echo temp file"].push_back(tempFile_);
    if (ctx->intervals) {
      // Every region of the run's intervals is listed as text, grouped contig by contig in the
      // order toRegionMap gives.
      for (const auto& [contig, regions] : ctx->intervals->toRegionMap()) {
        for (const Region& r : regions) summary["echo intervals"].push_back(r.toString());
      }
    }
  }

  // No engine exists, so any result that arrives here is only deleted.
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* createEngine(const AlgoContext&) override { return nullptr; }

 private:
  std::string text_;
  std::string output_;
  std::string tempFile_;
  int tasks_ = 0;
  bool keepTemp_ = false;
};

const OptionSpec kFailOptions[] = {
    {"when", 1, 0, "ctor, init or finish"},
    {"kind", 1, 0, "runtime (RuntimeError), invalid (InvalidArgument) or std (std::runtime_error)"},
    {nullptr, 0, 0, nullptr},
};

// Fails on purpose at a chosen point of the life cycle.
class FailAlgo : public Algo {
 public:
  FailAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
    modeMask |= 1u << kModeNonTraversal;
    OptionParser parser;
    parser.addTable(kFailOptions);
    if (ctx.mode == kModeHelp) {
      parser.printHelp(stderr, "Options for %s:\n", name.c_str());
      return;
    }
    int index = -1;
    for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
      if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: invalid option %c", name.c_str(), c));
      (index == 0 ? when_ : kind_) = optarg;
    }
    // The constructor check runs only after parsing, and help mode returns before reaching it.
    failIf("ctor");
  }
  void init() override {
    Algo::init();
    failIf("init");
  }
  void finish() override { failIf("finish"); }
  void merge(const Shard&, Result* result) override { delete result; }
  // In traversal it walks the reads and produces nothing, so that it can
  // fail after other algorithms of the run have done their work.
  Engine* createEngine(const AlgoContext& walker) override {
    struct Idle : Engine {
      using Engine::Engine;
      void exec(int32_t, int32_t) override {}
      Result* done() override { return nullptr; }
    };
    return new Idle(walker, this);
  }

 private:
  void failIf(const char* when) {
    // Does nothing unless --when names this exact point. Any kind other than "std" or "invalid",
    // including the default, throws RuntimeError.
    if (when_ != when) return;
    if (kind_ == "std") throw std::runtime_error(std::string("planned failure in ") + when);
    if (kind_ == "invalid") throw InvalidArgument(ERROR_MESSAGE("%s: planned failure in %s", name.c_str(), when));
    throw RuntimeError(ERROR_MESSAGE("%s: planned failure in %s", name.c_str(), when));
  }
  std::string when_;
  std::string kind_ = "runtime";
};

// Supports only traversal: exercises the mode check of init.
class TraverseOnlyAlgo : public Algo {
 public:
  using Algo::Algo;
  // The constructor adds no mode to modeMask, so the algorithm keeps only the modes the base class
  // grants.
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* createEngine(const AlgoContext&) override { return nullptr; }
};

// Traversal: counts reads by the contig and position they start at, once
// each however the shards and steps cut the genome, and writes
// "contig<TAB>count" lines in contig order (NO_COOR last).  It also checks
// that results reach merge strictly in genome order.
class CountReadsAlgo : public Algo {
 public:
  struct Counts : Result {
    std::map<std::string, int64_t> perContig;
    // Never written or read by CountEngine or CountReadsAlgo.
    std::map<std::string, int64_t> firstPos;  // smallest start seen per contig
  };

  class CountEngine : public Engine {
   public:
    using Engine::Engine;
    void begin() override {
      Engine::begin();
      // Every shard starts a fresh Counts that done hands over.
      counts_ = new Counts;
    }
    void exec(int32_t pos, int32_t end) override {
      if (!ctx->reads) return;  // a run over the reference alone
      ReadList reads;
      ctx->reads->getReads(static_cast<uint32_t>(pos), static_cast<uint32_t>(end), 0, reads);
      for (Read* r : reads) {
        // A read is counted in the step that holds its start.
        if (r->pos >= pos && r->pos < end) ++counts_->perContig[ctx->shard.contig];
      }
      lo = end;
    }
    void exec_no_coor() override {
      ReadList reads;
      if (!ctx->reads) return;
      // getAllReads' return value is added to the NO_COOR line. reads is left unused.
      counts_->perContig["NO_COOR"] += ctx->reads->getAllReads(0, reads);
    }
    Result* done() override {
      // Ownership passes to the caller. counts_ is nulled so that the engine no longer points at
      // the handed-over result.
      Result* r = counts_;
      counts_ = nullptr;
      return r;
    }

   private:
    Counts* counts_ = nullptr;
  };

  CountReadsAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
    modeMask |= 1u << kModeSharded;
    if (ctx.mode == kModeHelp) {
      std::fprintf(stderr, "Usage for %s:\n  driver ... --algo %s output\n", name.c_str(), name.c_str());
      return;
    }
    // Exactly one argument after argv[0] is accepted, and it is taken as the output.
    if (argc != 2) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
    output_ = argv[1];
  }
  // Returning false keeps the reads without coordinates in the run; exec_no_coor counts them.
  bool ignoreNoCoor() const override { return false; }
  Engine* createEngine(const AlgoContext& walker) override { return new CountEngine(walker, this); }
  void merge(const Shard& shard, Result* result) override {
    std::unique_ptr<Counts> c(static_cast<Counts*>(result));
    std::pair<int32_t, int32_t> key(shard.intervalIndex, static_cast<int32_t>(shard.start));
    // Keys are (interval index, shard start) compared as pairs. A key equal to or below the
    // previous one flags OUT_OF_ORDER, a repeated shard included.
    if (merged_ && key <= last_) outOfOrder_ = true;
    merged_ = true;
    last_ = key;
    for (const auto& [contig, n] : c->perContig) total_[contig] += n;
  }
  void finish() override {
    FILE* f = std::fopen(output_.c_str(), "w");
    if (!f) throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s", output_.c_str(), std::strerror(errno)));
    // Lines come out in std::map order, which sorts contig names byte by byte.
    for (const auto& [contig, n] : total_) std::fprintf(f, "%s\t%lld\n", contig.c_str(), static_cast<long long>(n));
    if (outOfOrder_) std::fprintf(f, "OUT_OF_ORDER\n");
    std::fclose(f);
  }

 private:
  std::string output_;
  std::map<std::string, int64_t> total_;
  std::pair<int32_t, int32_t> last_;
  bool merged_ = false;
  bool outOfOrder_ = false;
};

// Traversal: the depth at given loci (1-based, the same on every contig),
// naming them to the walker so that the reads covering none of them may be
// skipped; writes "contig:position<TAB>depth" lines and "seen<TAB>N", the
// reads handed to it counted once each at their start.
//   driver ... --algo _LocusDepth 1000,50000 output
class LocusDepthAlgo : public Algo {
 public:
  struct Depths : Result {
    std::map<std::pair<std::string, int32_t>, int64_t> depth;
    int64_t seen = 0;
  };

  class DepthEngine : public Engine {
   public:
    // loci_ refers to the algorithm's vector, so the algorithm must outlive the engine.
    DepthEngine(const AlgoContext& ctx, LocusDepthAlgo* algo) : Engine(ctx, algo), loci_(algo->loci_) {}
    void begin() override {
      Engine::begin();
      depths_ = std::make_unique<Depths>();
    }
    bool wantedLoci(int32_t from, int32_t to, std::vector<int32_t>& loci) override {
      // Reports each locus inside [from, to) and always returns true.
      for (int32_t p : loci_)
        if (p >= from && p < to) loci.push_back(p);
      return true;
    }
    void exec(int32_t pos, int32_t end) override {
      lo = end;
      if (!ctx->reads) return;
      ReadList reads;
      ctx->reads->getReads(static_cast<uint32_t>(pos), static_cast<uint32_t>(end), 0, reads);
      for (Read* r : reads) {
        if (r->pos >= pos && r->pos < end) ++depths_->seen;
        // A read whose end is not past its start is taken to cover its start position only.
        const int32_t readEnd = r->end > r->pos ? r->end : r->pos + 1;
        for (int32_t p : loci_)
          if (p >= pos && p < end && r->pos <= p && p < readEnd) ++depths_->depth[{ctx->shard.contig, p}];
      }
    }
    Result* done() override { return depths_.release(); }

   private:
    const std::vector<int32_t>& loci_;
    std::unique_ptr<Depths> depths_;
  };

  LocusDepthAlgo(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
    modeMask |= 1u << kModeSharded;
    if (ctx.mode == kModeHelp) return;
    if (argc != 3) throw InvalidArgument(ERROR_MESSAGE("%s: loci and output file needed", name.c_str()));
    // Each comma-separated number is turned from 1-based to 0-based: "1000,50000" gives 999 and
    // 49999.
    for (const char* p = argv[1]; *p;) {
      char* next = nullptr;
      loci_.push_back(static_cast<int32_t>(std::strtol(p, &next, 10)) - 1);
      p = *next == ',' ? next + 1 : next;
    }
    output_ = argv[2];
  }
  Engine* createEngine(const AlgoContext& walker) override { return new DepthEngine(walker, this); }
  void merge(const Shard&, Result* result) override {
    std::unique_ptr<Depths> d(static_cast<Depths*>(result));
    // Per-shard depths are summed by (contig, position). finish prints them back 1-based in that
    // key order, followed by the seen total.
    for (const auto& [key, n] : d->depth) total_.depth[key] += n;
    total_.seen += d->seen;
  }
  void finish() override {
    FILE* f = std::fopen(output_.c_str(), "w");
    if (!f) throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s", output_.c_str(), std::strerror(errno)));
    for (const auto& [key, n] : total_.depth)
      std::fprintf(f, "%s:%d\t%lld\n", key.first.c_str(), key.second + 1, static_cast<long long>(n));
    std::fprintf(f, "seen\t%lld\n", static_cast<long long>(total_.seen));
    std::fclose(f);
  }

 private:
  std::vector<int32_t> loci_;
  std::string output_;
  Depths total_;
};

TemplateAlgoBuilder<EchoAlgo> echoBuilder("_Echo");
TemplateAlgoBuilder<LocusDepthAlgo> locusDepthBuilder("_LocusDepth");
TemplateAlgoBuilder<CountReadsAlgo> countReadsBuilder("_CountReads");
TemplateAlgoBuilder<FailAlgo> failBuilder("_Fail");
TemplateAlgoBuilder<TraverseOnlyAlgo> traverseOnlyBuilder("_TraverseOnly");

}  // namespace

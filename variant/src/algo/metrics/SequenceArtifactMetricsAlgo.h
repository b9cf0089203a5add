// SequenceArtifactMetricsAlgo: single-base substitution errors of each
// library by reference context, split the two ways library damage shows:
// pre-adapter artifacts (an excess of one substitution in one read
// orientation of the fragment, such as oxidised G read as T) and bait-bias
// artifacts (an excess on one reference strand).  It writes six tables named
// after the output prefix (pre-adapter and bait-bias detail and summary, an
// error summary by substitution, oxoG metrics by context); positions of a
// known-polymorphism VCF are left out.
//
// Each walker's engine tallies its shard's bases per (library, reference
// base, context) cell (SequenceArtifactMetrics.h); the output thread adds
// the shard results in shard order, so the tables do not depend on how the
// genome was cut or how many walkers ran.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/metrics/SequenceArtifactMetrics.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

class SequenceArtifactMetricsAlgo : public Algo {
 public:
  struct Param {
    std::string dbsnp;
    int32_t minBaseQual = 20;
    int32_t minMapQual = 30;
    int32_t minInsertSize = 60;
    int32_t maxInsertSize = 600;  // 0: no upper limit
    bool includeUnpaired = false;
    bool includeDuplicates = false;
    bool includeNonPfReads = false;
    bool tandemReads = false;  // both mates read from the same strand
    int32_t contextSize = 1;
  };

  class Result : public Algo::Result {
   public:
    explicit Result(std::vector<ArtifactCellCounts> cells) : cells(std::move(cells)) {}
    // What the shard's counts hold while they wait for the output thread.
    uint64_t size() const override { return sizeof(*this) + cells.capacity() * sizeof(ArtifactCellCounts); }
    std::vector<ArtifactCellCounts> cells;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo* algo);
    void begin() override;
    void exec(int32_t start, int32_t end) override;
    Algo::Result* done() override;

   private:
    // Adds the bases of one read that fall on positions [first, first +
    // keys_.size()) with a usable context.
    void countRead(Read& read, int32_t first);

    const SequenceArtifactMetricsAlgo* owner_;
    const Param& param_;
    // Rows of the tally: one per cell, or one per position and library of
    // the step when the cells are too many (ArtifactTally).
    bool rowPerCell_;
    uint32_t libraries_;
    std::unique_ptr<VCFCache> knownSites_;
    ArtifactTally tally_;
    std::string window_;          // reference bases of the step and k on either side
    std::vector<int64_t> keys_;   // per position of the step: its key, -1 when not counted
    std::vector<const VCFCache::Event*> known_;  // known sites overlapping the step
    ReadList reads_;
  };

  SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int32_t argc, char** argv);
  ~SequenceArtifactMetricsAlgo() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  std::string outputPrefix;
  FILE* files[kArtifactTables] = {};
  Param param;
  std::unique_ptr<VCFCache> knownSites;  // positions never counted
  std::unique_ptr<ArtifactContexts> contexts;
  std::unique_ptr<ArtifactTotals> totals;
  std::string sampleAlias;  // every sample of the input, in header order, joined by ","
  std::vector<std::string> libraryNames;
  std::vector<int32_t> libraryOfReadGroup;  // by read-group index of the merged header
};

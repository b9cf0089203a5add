// SVSolver: joins single breakends into mate pairs.
//
//   driver -r ref.fa --algo SVSolver -v breakends.vcf.gz out.vcf.gz
//
// The input's breakend alleles ("ACG." or ".ACG") carry, per allele, the
// haplotype seen at the breakpoint in INFO BNDHAP ("bases" or
// "bases|CIGAR", the anchored part as aligned to the reference) and their
// support in FORMAT AD.  Two breakends that are the two sides of one
// junction see its sequence from opposite strands: the reverse complement
// of one haplotype overlaps the other.  After the traversal, finish loads
// the accepted breakends, searches every pair (in pool tasks of 100), gives
// each breakend at most one partner, longest overlap first, and copies the
// input with each solved allele rewritten in mate notation plus INFO CIPOS
// and BNDOVL.  Every other record is copied as read.  Loading, the seed
// lookup and the formatting of output lines run in pool tasks too, whose
// results are taken in file order, so the output is the same at any -t.
//
// The breakend map owns its keys; adjacencies point at them and map values
// point into `adjacencies`, so neither changes between solving and writing.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"

class SVSolver : public Algo {
 public:
  struct Param {
    int64_t repeat_min_copies = 3;
    int64_t repeat_min_span = 20;
    int64_t repeat_max_period = 6;
    int64_t min_support = 2;
    int64_t min_match = 20;
    int64_t max_seed = 20;
    int64_t max_insertion = 30;
    int64_t max_overlap = 50;
    int64_t chunk_size = 100;
    // Loading and writing run in pool tasks of this many 1,000-base windows
    // of one contig.
    int64_t slice_windows = 500;
    bool dump_matches = false;
  };

  struct Breakend {
    std::string chrom;
    int32_t pos = 0;  // 0-based POS
    int32_t end = 0;  // 0-based exclusive end of the record
    std::string alt;  // the allele text; alt.size() - 2 bases were clipped
    std::string hap;  // clipped bases, then the anchored ones, read away from the breakpoint
    std::string cigar;
    int32_t allele = 0;
    int32_t side = 0;  // 1: bases then '.'; 0: '.' then bases
    int32_t support = -1;
    // Which input record loaded this key (its slice in the high 32 bits,
    // its place in the slice below, so file order is number order): a
    // later record with the same CHROM, POS and end must not take its
    // solution.
    int64_t record = -1;

    int32_t clipped() const { return int32_t(alt.size()) - 2; }
    // Reference offset of moving `a` bases into the anchored sequence.
    int32_t refOffset(int32_t a) const;
    // Map order: chrom bytes, then pos and end as unsigned, then allele.
    bool operator<(const Breakend& o) const;
  };

  struct Adjacency {
    int32_t overlap = 0;
    int32_t homology = 0;  // > 0 shared bases, < 0 inserted bases
    int32_t shift[2] = {0, 0};
    const Breakend* b1 = nullptr;
    const Breakend* b2 = nullptr;  // may be b1
    // Places of b1 and b2 in map order.
    int32_t place[2] = {-1, -1};
  };

  using BreakendMap = std::pmr::map<Breakend, const Adjacency*>;

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, SVSolver* solver) : Algo::Engine(ctx, solver), param(&solver->param) {}
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override { return new Algo::Result; }
    const Param* param;
  };

  SVSolver(const AlgoContext& ctx, int32_t argc, char** argv);
  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override { delete result; }
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override { return new Engine(walkerContext, this); }

  void loadBreakends();
  void solve();
  void writeOutput();
  // Appends every adjacency whose b1 lies in [begin, end), comparing each
  // b1 with itself and every later breakend.
  void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator begin,
                  BreakendMap::const_iterator end) const;
  // The same adjacencies in the same order for the whole map, visiting only
  // the places of the search windows that hold a b1's seed (each window
  // slid once along a table of the seeds), in tasks of chunk_size b1 on
  // `pool` when there are more breakends.
  void searchAdjacencies(std::vector<Adjacency>& out, thread_coop* pool) const;
  // The mate-notation allele of `self` solved by `adjacency`.
  static std::string bndAlt(const Adjacency& adjacency, const Breakend* self);
  // True when `seq` begins with a tandem repeat of at least `minCopies`
  // copies of a unit of at most `maxPeriod` bases spanning `minSpan`.
  static bool hasLeadingRepeat(const std::string& seq, int64_t minCopies, int64_t minSpan, int64_t maxPeriod);

  Param param;
  std::string input;
  std::string output;
  // The map's nodes come from large blocks freed all at once: inserting a
  // node is then no call to the allocator, which grew its heap (and faulted
  // its pages in) while the loading tasks grew theirs.
  std::pmr::monotonic_buffer_resource nodeMemory{size_t(1) << 20};
  BreakendMap breakends{&nodeMemory};
  std::vector<Adjacency> adjacencies;

 private:
  struct Seed;
  // searchAdjacencies over `order`, the map's keys in map order, as lists
  // that joined in turn give its adjacencies.
  void searchOrdered(std::vector<std::vector<Adjacency>>& lists, std::vector<const Breakend*> order,
                     thread_coop* pool) const;
  std::pair<int32_t, int32_t> searchWindow(const Breakend& q, int32_t anchored, int32_t seedLength) const;
  // Extends one occurrence of b1's seed in q's hap into an adjacency when
  // long enough; false when the pair only joins neighbouring reference
  // bases, which ends the search in q.
  bool examineOccurrence(const Breakend& b1, const Seed& seed, const Breakend& q, int32_t p,
                         const int32_t (&places)[2], std::vector<Adjacency>& out) const;
  // Frees the breakends and adjacencies.
  void releaseSolution();
  // The map's entries in map order, gathered while loading (walking the
  // map for them took 3 ms at 10^5 breakends); solve walks the map instead
  // when it no longer matches.
  std::vector<BreakendMap::value_type*> loadedOrder_;
  // Set by finish: writeOutput frees the solution on the pool once every
  // line is formatted, so nothing may use it afterwards.
  bool releaseAfterFormatting_ = false;
};

// Exact search of one pattern with a failure table built once.
class KmpSearcher {
 public:
  KmpSearcher(const char* pattern, int32_t length);
  // Leftmost occurrence at or after `from` lying wholly inside
  // text[from, to), or -1.  An empty pattern occurs at `from`.
  int32_t find(const char* text, int32_t from, int32_t to) const;

 private:
  const char* pattern_;
  int32_t length_;
  std::vector<int32_t> failure_;  // length_ + 1 entries, failure_[0] = -1
};

// Reverse complement in the BAM 4-bit nucleotide code (either case in,
// upper case out, anything else N).
std::string reverseComplementCode(const std::string& text);

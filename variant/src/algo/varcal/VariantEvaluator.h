// VariantEvaluator: compares evaluation call sets with comparison call sets
// position by position and writes a report of eight tables.
//
//   driver -r ref.fa --algo VariantEvaluator --eval calls.vcf.gz --comp truth.vcf.gz
//       [--dbsnp dbsnp.vcf.gz] [--name N --comp other.vcf.gz] [--known N] report.txt
//
// Each eval record is paired with a comp record of the same position (the
// first with identical REF and first ALT, else the first of a compatible
// type), per comparison track; the pairs are stratified by comp track, eval
// track, an expression state and novelty, and every evaluation module counts
// them into its cell of that stratum.  Engines count per shard, merge adds the
// shards in order, finish writes the report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/vcf/VCFCache.h"

class VariantEvaluator : public Algo {
 public:
  // Type bits of a site's ALT entries.
  enum : uint32_t { kSnp = 1, kIndel = 2, kMnp = 4, kSymbolic = 8 };
  // Genotype codes of sample columns.
  enum Genotype : int32_t { kUnknown = -1, kNoCall = 0, kHomRef = 1, kHomVar = 2, kHet = 3 };

  struct Allele {
    const char* text = nullptr;
    int32_t length = 0;
    bool operator==(const Allele& o) const;
  };

  // The parsed view of one record of one track; absent: no event, track -1.
  struct Site {
    const VCFCache::Event* event = nullptr;
    int32_t track = -1;
    uint32_t type = 0;
    int32_t altCount = 0;
    Allele ref, alt;
    bool present() const { return event != nullptr; }
  };

  struct SitePair {
    Site eval, comp;
  };

  struct Evaluation {
    virtual ~Evaluation() = default;
  };

  struct Column {
    const char* name;
    const char* format;
  };

  // One evaluation module: stateless, all counts live in its cells.
  class Evaluator {
   public:
    virtual ~Evaluator() = default;
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    virtual void update(std::unique_ptr<Evaluation>& cell, const SitePair& pair) const = 0;
    virtual void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const = 0;
    virtual const std::vector<Column>& columns() const = 0;
    virtual uint32_t rowCount() const { return 1; }
    virtual void printRow(FILE* f, const Evaluation* cell, uint32_t row) const = 0;
  };

  class Result : public Algo::Result {
   public:
    uint64_t processedLoci = 0;
    std::vector<std::unique_ptr<Evaluation>> cells;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, VariantEvaluator* algo);
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;

   private:
    void count(const SitePair& pair);

    VariantEvaluator* eval_;
    std::vector<std::unique_ptr<VCFCache>> evalCaches_, compCaches_;
    std::vector<std::unique_ptr<Evaluation>> cells_;
    uint64_t processedLoci_ = 0;
    std::vector<const VCFCache::Event*> events_;
  };

  VariantEvaluator(const AlgoContext& ctx, int32_t argc, char** argv);
  ~VariantEvaluator() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  std::vector<std::string> evalPaths, evalNames, compPaths, compNames;
  std::set<int32_t> knownComps;
  std::string outputPath;
  std::vector<std::unique_ptr<Evaluator>> evaluators;
  Result accumulated;
  std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;

  // Cells per stratum combination: comp track, eval track, expression
  // ("none"), novelty ("all", "known", "novel").
  size_t combinationIndex(size_t comp, size_t eval, size_t novelty) const {
    return (comp * evalNames.size() + eval) * 3 + novelty;
  }
  size_t cellCount() const { return compNames.size() * evalNames.size() * 3 * evaluators.size(); }
};

namespace vareval {

using Site = VariantEvaluator::Site;
using SitePair = VariantEvaluator::SitePair;
using Allele = VariantEvaluator::Allele;

void parseSite(Site& site, const VCFCache::Event* event, int32_t track);
// 0 incompatible types, 2 identical REF and first ALT, else 1.
int matchLevel(const Site& eval, const Site& comp);
std::vector<int32_t> parseGenotypes(const Site& site);
bool isFiltered(const Site& site);
// REF then every ALT entry, symbolic entries as their one-byte codes.
std::vector<Allele> allAlleles(const Site& site);
bool allelesConcordant(const Site& eval, const Site& comp);
bool isTransition(char ref, char alt);

// The eight modules in report order; the three that print the walked
// bases read them through `processedLoci`.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeEvaluators(const uint64_t* processedLoci);

}  // namespace vareval

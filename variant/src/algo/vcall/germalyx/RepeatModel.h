// "RepeatModel" (class HiFiHPModeler): learns how the reads of a sample
// misstate the length of reference tandem repeats, for the repeat-length
// caller GermalyxHP.
//
//   driver -r ref.fa -i sample.bam --algo RepeatModel [--detail counts.txt] repeat_model.txt
//
// Engines count, per stranded unit and reference repeat count, how many
// copies each clean read shows at sites that look homozygous for the
// reference; finish pools the counts of a canonical unit, keeps the counts
// around the reference one that decay away from it, fits gap qualities and
// writes "unit\tcount\tins\tdel\tcount:phred,..." lines.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/RepeatSites.h"

class VCFCache;

class HiFiHPModeler : public Algo {
 public:
  struct Settings {
    uint32_t read_flag_mask = 0x370704;
    int32_t max_repeat_unit_size = 2;
    int32_t min_repeat_count = 4;
    int32_t max_repeat_count = 100;
    int32_t min_map_qual = 20;
    int32_t min_group_count = 100;
    double min_decay = 1.5;
    bool phased = false;
  };
  // Per repeat key, reads by the count of copies they show.
  using Table = std::map<uint32_t, std::vector<uint32_t>>;

  class Result : public Algo::Result {
   public:
    Table table;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, HiFiHPModeler* algo);
    void begin() override;
    void exec(int32_t a, int32_t b) override;
    Algo::Result* done() override;

   private:
    const Settings& settings_;
    RepeatWindow window_;
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    Table table_;
  };

  HiFiHPModeler(const AlgoContext& ctx, int32_t argc, char** argv);
  ~HiFiHPModeler() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walker) override { return new Engine(walker, this); }

  Settings settings;
  std::string output;
  std::string detail;
  std::vector<std::string> knownSitesPaths;
  std::vector<std::unique_ptr<VCFCache>> knownSites;
  Table table;
};

// The detail text: per key "unit\tcount\tobserved:reads,...".
std::string formatRepeatCounts(const HiFiHPModeler::Table& table);
// The model text of a table (pooled per canonical unit, fitted).
std::string fitRepeatModel(const HiFiHPModeler::Table& table, int32_t minGroupCount, double minDecay);

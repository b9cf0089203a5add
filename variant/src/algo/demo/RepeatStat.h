// "RepeatStat": indel stutter at reference tandem repeats, written as a PCR
// indel model file (unit, repeat count, insertion and deletion gap-open
// qualities) that the germline callers load with --pcr_indel_model.
//
//   driver -r ref.fa -i in.bam --algo RepeatStat [--detail stats.txt] pcr_model.txt
//   driver --algo RepeatStat --detail stats.txt pcr_model.txt   # refit saved counts
//
// Engines count, per stranded unit and repeat count, the reads that span a
// repeat at its reference length and those with whole units inserted or
// deleted at its start, at sites that look homozygous for the reference;
// finish pools the units of one canonical group and fits the qualities.
#pragma once

#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/RepeatSites.h"
#include "algo/vcall/RepeatStutter.h"

class RepeatStat : public Algo {
 public:
  struct Settings {
    int32_t max_repeat_unit_size = 3;
    int32_t min_repeat_count = 3;
    int32_t max_repeat_count = 100;  // records per unit; longer repeats count here
    int32_t min_map_qual = 20;
    int32_t min_depth = 1;
    double max_allele_frac = 0.1;
  };

  class Result : public Algo::Result {
   public:
    RepeatStatTable table;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, RepeatStat* algo);
    void exec(int32_t a, int32_t b) override;
    Algo::Result* done() override;

   private:
    const Settings& settings_;
    RepeatWindow window_;
    RepeatStatTable table_;
  };

  RepeatStat(const AlgoContext& ctx, int32_t argc, char** argv);

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walker) override { return new Engine(walker, this); }

  Settings settings;
  std::string output;
  std::string detail;
  RepeatStatTable table;
};

// The PCR indel model text of a table (lines "unit\tcount\tins\tdel").
std::string fitRepeatStats(const RepeatStatTable& table);

// "GermalyxHP" (class HiFiHPCaller): genotypes the lengths of homopolymers
// and short tandem repeats.  At every reference repeat it measures how many
// bases of the repeat each spanning read shows, and genotypes the length
// alleles with the empirical repeat model that RepeatModel fits (where it
// has a row) or a Poisson slippage model.
//
//   driver -r ref.fa -i in.bam --algo GermalyxHP [--repeat_model model.txt] out.vcf.gz
//   driver --algo GermalyxHP --model_param params.json --repeat_model model.txt bundle.model
//   driver -r ref.fa -i in.bam --algo GermalyxHP --model bundle.model out.vcf.gz
//
// The second form packs a repeat model into a model bundle that the third
// loads.  With --repeat_stat every measured site's length histogram is
// written too, one line per site in genome order.
//
// The algorithm owns the settings, the repeat model table and the
// known-sites readers; engines read them unlocked and own copies of the
// readers.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/VariantCallAlgo.h"
#include "algo/vcall/germalyx/RepeatModelTable.h"
#include "algo/vcall/RepeatSites.h"

class HiFiHPCaller : public VariantCallAlgo {
 public:
  struct Settings {
    int32_t ploidy = 2;
    uint32_t read_flag_mask = 0x370704;
    int32_t max_repeat_unit_size = 2;
    int32_t min_repeat_count = 4;
    int32_t max_repeat_count = 100;
    int32_t min_map_qual = 20;
    double lambda = 0.01;
    double beta = 0.0;
  };

  class Engine : public VariantCallAlgo::Engine {
   public:
    Engine(const AlgoContext& ctx, HiFiHPCaller* algo);
    void begin() override;
    void exec(int32_t beg, int32_t end) override;
    Algo::Result* done() override;

   private:
    struct Measured {
      Read* read;
      int32_t length;  // bases of the repeat the read shows
      int32_t quality;
      ReadClip clip;
    };
    void callSite(uint32_t anchor, const RepeatSite& site, const ReadList& reads, const std::vector<int32_t>& noise);
    int columnOf(const Read* read) const;

    HiFiHPCaller* self_;
    const Settings& settings_;
    RepeatWindow window_;
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    FILE* stats_ = nullptr;
    std::string statsPath_;
    std::vector<char> alleleBases_;
    std::vector<double> likelihoods_;
    std::vector<SampleLikelihoods> genotypes_;
  };

  HiFiHPCaller(const AlgoContext& ctx, int32_t argc, char** argv);
  ~HiFiHPCaller() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walker) override { return new Engine(walker, this); }
  bool loadModel(const void* json) override;
  int64_t chromosomeCount() const override { return int64_t(samples.size()) * settings.ploidy; }

  // Writes the parameter file's JSON object with "repeat_model" added as a
  // model bundle.
  void buildModelFile(const std::string& paramPath, const std::string& outputPath) const;

  Settings settings;
  std::vector<std::string> knownSitesPaths;
  std::vector<std::unique_ptr<VCFCache>> knownSites;
  std::string repeatStatPath;
  FILE* repeatStat = nullptr;
  std::string repeatModelText;
  RepeatModelTable table;
};

// Readers of known-variant VCFs, checked against the reference's contigs.
std::vector<std::unique_ptr<VCFCache>> openKnownSites(const std::string& algo, const std::vector<std::string>& paths,
                                                      FAHandle* reference);
// Empties the sites anchored at a known variant of [a, b).
void dropKnownSites(std::vector<std::unique_ptr<VCFCache>>& caches, uint32_t a, uint32_t b,
                    std::vector<RepeatSite>& sites);

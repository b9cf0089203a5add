// VarCal: trains variant quality score recalibration of a call set.
//
//   driver -r ref.fa --algo VarCal --vcf calls.vcf.gz --var_type SNP
//       --resource truth.vcf.gz --resource_param truth,known=false,training=true,truth=true,prior=15
//       --annotation QD --annotation MQ --tranches_file snp.tranches [--plot_file snp.plot] snp.recal.vcf.gz
//
// Engines collect one VariantDatum per usable call shard by shard (marked
// known, truth, training or bad by the resources); merge appends them in
// shard order; finish normalises the annotations, fits a positive mixture to
// the training calls and a negative one to the worst-scoring calls, scores
// every call with its VQSLOD and culprit and writes the sites-only
// recalibration VCF, the tranches file and the plot data.  Every random draw
// comes from one generator seeded by --srand, so the outputs depend on the
// seed, the options and the input only, not on the thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/GaussianMixture.h"
#include "algo/varcal/JavaRandom.h"
#include "algo/varcal/VariantDatum.h"
#include "readdata/bam/Contig.h"
#include "readdata/vcf/VCFCache.h"

class VarCal : public Algo {
 public:
  using Param = VarCalParam;

  struct Resource {
    std::unique_ptr<VCFCache> cache;
    bool known = false, training = false, bad = false, truth = false, consensus = false;
    double prior = 0.0;
    std::string name;

    // Fills the flags and prior from "name,key=value,..." and opens the
    // reader; RuntimeError on a text it cannot read.
    static void parse(Resource& resource, const std::string& path, const std::string& text);
  };

  class Result : public Algo::Result {
   public:
    std::vector<VariantDatum> data;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, VarCal* algo);
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;

   private:
    void collect(uint32_t start, uint32_t end, const std::vector<const VCFCache::Event*>& records, bool aggregate);

    VarCal* varcal_;
    std::vector<std::unique_ptr<VCFCache>> aggregateCaches_;
    std::vector<Resource> resources_;
    std::unique_ptr<VCFCache> inputCache_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<VariantDatum> data_;
  };

  VarCal(const AlgoContext& ctx, int32_t argc, char** argv);
  ~VarCal() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  // 255 after a model became unusable: the run fails once every other
  // algorithm has finished and closed its outputs.
  int32_t exitStatus() const override { return failed ? 255 : 0; }

  // The steps of finish, usable apart by tests.
  void recalibrate();
  void normalizeAnnotations();
  void writeRecalFile(const std::vector<const VariantDatum*>& list);
  void writePlotData(std::vector<VariantDatum*>& sample, GaussianMixtureModel& positive,
                     GaussianMixtureModel& negative);
  void writeTranches(const std::vector<const VariantDatum*>& list);

  int32_t varType = kClassSnp;  // 1 SNP, 2 INDEL, 3 BOTH
  std::string varTypeName = "SNP";
  bool allPoly = false;
  double targetTiTv = 2.15;
  int32_t plotSampleSize = 1000;
  int32_t plotSimuSteps = 60;
  std::vector<std::string> annotations;
  std::string outputPath;
  std::string plotFile;
  std::string vcfPath;
  std::vector<double> tranches;
  std::string tranchesFile;
  std::set<std::string> ignoredFilters;
  std::vector<std::string> aggregatePaths;
  std::vector<std::pair<std::string, std::string>> resourceSpecs;
  std::vector<VariantDatum> data;
  std::vector<double> means, sigmas;
  Param param;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  int64_t seed = 47382911;
  std::unique_ptr<JavaUtil::Random> random;
  std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
  std::vector<Resource> resources;
  std::unique_ptr<VCFCache> inputCache;
  std::string commandLine;
  bool failed = false;  // a model became unusable; nothing was written

  // Trains or scores with one model ("positive" or "negative"); a covariance
  // that cannot be inverted becomes a RuntimeError naming the model, the
  // annotations and the variant type, instead of an exception the run
  // cannot report.
  void trainModel(GaussianMixtureModel& model, std::vector<Datum*>& list, const char* which) const;
  void evaluateModel(GaussianMixtureModel& model, std::vector<Datum*>& list, bool negative, const char* which) const;
  void fail();
  static void explainSingular(const std::function<void()>& step, const std::string& name, const char* which,
                              const std::string& varTypeName, const std::vector<std::string>& annotations);
};

// Four bytes of the system's random device as a little-endian int32.
int32_t randomSeed();

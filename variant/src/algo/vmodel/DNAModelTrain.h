// DNAModelTrain (hidden): trains the SNP and INDEL models of a model bundle
// from call sets labelled against truth, or packages a parameter file into a
// model file in a run without reads and reference.
//
// Traversal: the constructor checks every input; init opens twelve row files
// (rows and weights per variant type and per training, validation and test
// set); each shard's engine labels and encodes the calls of every training
// VCF into shard row files, which merge appends in shard order; finish
// closes the row files, trains both models and writes the bundle.  The row
// files are temporaries unless --out_mat asks to keep them.
//
// The object owns its VCF caches; engines take copies.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/algo.h"
#include "algo/vmodel/FeatureEncoder.h"
#include "readdata/vcf/VCFHeader.h"

class VCFCache;
struct VCFCacheEvent;

class DNAModelTrain : public Algo {
 public:
  static constexpr uint64_t kModelVersion = 20220301;
  static constexpr int kRowFileCount = 12;
  // Row file i is base + kTypeSuffix[i / 6] + kSetSuffix[i / 2 % 3], with
  // ".weight" after it for odd i.
  static const char* const kTypeSuffix[2];
  static const char* const kSetSuffix[3];
  static std::array<std::string, kRowFileCount> rowFileNames(const std::string& base);
  // Flushes and closes `file` (set to null); a failure of either throws
  // RuntimeError `message` + path + ": " + the system's text.
  static void closeRowFile(FILE*& file, const std::string& message, const std::string& path);

  class Engine;
  struct Result : Algo::Result {
    std::string shardBase;
    std::array<std::string, kRowFileCount> paths;
  };

  DNAModelTrain(const AlgoContext& ctx, int32_t argc, char** argv);
  ~DNAModelTrain() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  bool ignoreNoCoor() const override { return true; }

  // The hyper-parameter file into the two maps (values as compact JSON
  // text); the check prints a line per bad value and throws after the last.
  void loadHyperParams(const std::string& path);
  void checkHyperParams(const std::unordered_map<std::string, std::string>& params) const;
  // The stencil's identity, parameters, version and feature lists; returns
  // its model ID.
  std::string loadStencil(const std::string& path);
  void packageModel(const nlohmann::json& params);
  void train();

  std::vector<std::string> truthFiles;
  std::vector<std::string> vcfFiles;
  std::vector<float> weights;
  std::unordered_map<std::string, std::string> snpParams;
  std::unordered_map<std::string, std::string> indelParams;
  std::string holdout;
  std::string outputPath;
  int32_t outMat = 0;
  std::vector<VCFCache*> truthCaches;
  std::vector<VCFCache*> vcfCaches;
  std::vector<VCFHeader> truthHeaders;
  std::vector<VCFHeader> vcfHeaders;
  std::vector<int32_t> vcfHasDb;
  DNAModelData modelData;
  std::vector<std::string> snpFeatures;
  std::vector<std::string> indelFeatures;
  std::map<std::string, std::string> modelParams;
  uint64_t modelVersion = kModelVersion;
  std::string rowBase;
  std::array<std::string, kRowFileCount> rowPaths;
  std::array<FILE*, kRowFileCount> rowFiles = {};
  nlohmann::json modelBundle = nlohmann::json::object();

 private:
  void checkInputs(const std::string& stencilId);
  void closeRowFiles();
};

// Labelling helpers of the engine, exposed for tests.
namespace dnamodeltrain {
// Adds one to counts[k] for every allele number k of a GT text; "." entries
// and numbers outside the counts are left out.
void addGenotypeCounts(const std::string& gt, std::vector<int>& counts);
// Whether call ALT ac (REF rc) and truth ALT at (REF rt) are the same change
// written with different amounts of trailing reference.
bool allelesMatch(const std::string& rc, const std::string& ac, const std::string& rt, const std::string& at);
// One rows-file line (without its newline): the label and the model row in
// the stream's default format ("%g", NaN as "nan").
std::string formatRow(const DNAModelData& encoder, const DNAModelData::Datum& d);
}  // namespace dnamodeltrain

// ApplyVarCal: writes a call set again with the VQSLOD, culprit and
// training-site flags of a VarCal recalibration and a FILTER chosen by a
// truth-sensitivity tranche or a VQSLOD cut-off.
//
//   driver -r ref.fa --algo ApplyVarCal --vcf calls.vcf.gz --var_type SNP
//       --recal snp.recal.vcf.gz --tranches_file snp.tranches --sensitivity 99 out.vcf.gz
//   (several types at once: --vqsr_model var_type=SNP,recal=...,tranches_file=...,sensitivity=99
//                           --vqsr_model var_type=INDEL,...)
//
// Each engine reads the input and every model's recalibration records step
// by step, matches a record to its entry by position and end, decides its
// FILTER and writes the shard's temporary VCF; merge appends the shard files
// in shard order.  Records without a variant allele ("." or "*" or a
// symbolic ALT) and records another FILTER rejects are written through
// unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/Tranche.h"
#include "readdata/bam/Contig.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFWriter.h"

struct VqsrModel {
  std::string name;
  std::map<std::string, std::string> params;
  int32_t varType = 1;
  std::string recalPath;
  std::string tranchesPath;
  std::vector<Tranche> tranches;  // descending target, those at or above `sensitivity`
  std::unique_ptr<VCFCache> recalCache;
  // A cut-off of any sign, negative ones included, is a cut-off.
  std::optional<double> sensitivity;
  std::optional<double> vqslodCutoff;

  // Per step: the recalibration records of the window by position.
  std::vector<const VCFCache::Event*> windowEvents;
  std::multimap<uint32_t, int32_t> positionIndex;

  // Validates a parameter map, printing each problem; false when any.
  bool parseParams(const std::map<std::string, std::string>& map);
  // The FILTER value for a VQSLOD.
  std::string decideFilter(double vqslod) const;
  std::unique_ptr<VqsrModel> copy() const;
};

class ApplyVarCal : public Algo {
 public:
  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string tempPath;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, ApplyVarCal* algo);
    void begin() override;
    void exec(int32_t pos, int32_t end) override;
    Algo::Result* done() override;

   private:
    ApplyVarCal* apply_;
    std::string tempPath_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> inputCache_;
    std::vector<const VCFCache::Event*> events_;
    std::vector<std::unique_ptr<VqsrModel>> models_;
  };

  ApplyVarCal(const AlgoContext& ctx, int32_t argc, char** argv);
  ~ApplyVarCal() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  void report(RunSummary& summary) override;

  std::vector<std::unique_ptr<VqsrModel>> models;
  std::unique_ptr<VCFWriter> writer;
  std::string outputPath;
  std::string inputPath;
  std::set<std::string> ignoreFilters;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  std::unique_ptr<VCFCache> inputCache;
  std::string commandLine;

 private:
  void prepareModel(VqsrModel& model, bool& failed);
  void writeHeader();
};

// The ID of a header definition line "##KEY=<ID=...,...>", empty when none.
std::string headerLineId(const std::string& line);

// TNsnv: somatic single-nucleotide variants from tumour and normal pileups.
//
//   driver -r ref.fa -i tumour.bam -i normal.bam --algo TNsnv
//       --tumor_sample T --normal_sample N [--call_stats_out stats.txt] out.vcf.gz
//
// Per step of a shard the engine gathers the reads, measures coverage locus
// by locus (five optional wiggle tracks), screens candidate alleles in two
// passes, builds tumour and normal pileups at the survivors and judges each
// allele (twelve failure reasons).  Engines write per-shard temporary files
// that merge() appends in shard order; sharded runs are joined later with
// `--merge` (VCF) or `--merge --merge_txt` (call statistics).
//
// Lookup tables and power tables are filled by the constructor and only
// read by the engines afterwards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/DiploidLikelihoodModel.h"
#include "algo/onco/PowerTables.h"
#include "readdata/interval/Region.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

class TNsnv : public Algo {
 public:
  // Output slots; the VCF goes through the writer, the others are text.
  enum Output { kCallStats, kVcf, kStdCov, kQ20Cov, kPower, kTumorDepth, kNormalDepth, kOutputCount };

  // Failure reasons of an allele, in the order their names print.
  enum Failure : int32_t {
    kFstarTumorLod = 0x1,
    kNearbyGapEvents = 0x2,
    kPossibleContamination = 0x4,
    kGermlineRisk = 0x8,
    kNormalLod = 0x10,
    kAltAlleleInNormal = 0x20,
    kClusteredReadPosition = 0x40,
    kStrandArtifact = 0x80,
    kPoorMappingRegionMapq0 = 0x100,
    kPoorMappingRegionAltMapq = 0x200,
    kSeenInPanelOfNormals = 0x400,
    kTriallelicSite = 0x800,
  };
  static const char* const kFailureNames[12];

  class Engine;

  class Result : public Algo::Result, public VCFWriter::Result {
   public:
    std::string tempPaths[kOutputCount];
    std::string trackStartContig, trackContig;
    int32_t trackStartPos = 0;
    int32_t trackNextPos = 0;
    bool trackEmpty = true;
  };

  TNsnv(const AlgoContext& ctx, int32_t argc, char** argv);
  ~TNsnv() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  void report(RunSummary& summary) override;

  // ---- options (defaults as documented in the help) ----
  bool detect_pon = false;
  bool out_only_pass = false;
  bool out_all_locus = false;
  bool out_all_allele = false;
  bool verbose_wiggle_file = false;
  bool more_info_in_vcf = false;
  uint8_t max_alt_mapq = 20;
  int32_t min_base_qual = 5;
  // Alternate bases at or below this quality are not confident evidence.
  int32_t confidentQual = 13;
  float min_tumor_allele_frac = 0.005f;
  float min_init_tumor_lod = 4.0f;
  float contamination_frac = 0.02f;
  float min_cell_mutation_frac = 0;
  // A read whose mismatching bases sum to more quality than this is noisy.
  int32_t maxMismatchQualSum = 100;
  int32_t max_indel = 3;
  float min_tumor_lod = 6.3f;
  float min_normal_allele_frac = 0;
  float min_dbsnp_normal_lod = 5.5f;
  double min_normal_lod = double(2.2f);
  double min_pir_median = 10;
  double min_pir_mad = 3;
  float max_read_clip_frac = 0.3f;
  float max_mapq0_frac = 0.5f;
  float min_strand_bias_lod = 2.0f;
  float min_strand_bias_power = 0.9f;
  double errorRate = double(0.001f);
  double power_allele_frac = double(0.3f);
  int32_t max_normal_alt_cnt = 2;
  double max_normal_alt_frac = 0.03;
  int32_t max_normal_alt_qsum = 20;
  int32_t powerTableSize = 1024;
  uint32_t read_flag_mask = 0x360704;
  static constexpr uint32_t kFixedReadFlagMask = 0x360204;
  double tumorContaminationCap = 0;

  std::string tumor_sample, normal_sample;
  int32_t tumorSampleIndex = -1, normalSampleIndex = -1;
  std::string dbsnp;
  std::vector<std::string> cosmic, pon;
  std::unique_ptr<VCFCache> dbsnpCache;
  std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;

  std::string outputPaths[kOutputCount];
  FILE* outputHandles[kOutputCount] = {};

  // Where the merged tracks stopped.
  std::string mergeTrackContig;
  int32_t mergeTrackNextPos = 0;
  bool mergeFirst = true;

  TumorPowerTable tumorPowerTable;
  StrandPowerTable strandPowerTable;
  NormalPowerTable normalPowerTable, dbsnpNormalPowerTable;
  VarAlleleDiploidModelWithCache diploidModel;        // fraction 0.5
  VarAlleleDiploidModelWithCache contaminationModel;  // fraction tumorContaminationCap

  // Diagnostics of the environment variable dbgloc ("regions[#level]"):
  // loci inside the regions (contig "*": every locus) print their passes
  // on standard error.  debugText holds the regions' names.
  std::string debugText;
  std::vector<Region> debugRegions;
  int32_t debugLevel = 0;

  VCFHeader vcfHeader;
  std::unique_ptr<VCFWriter> vcfWriter;
  int32_t mergeKind = 0;  // 0 VCF, 1 call statistics text

  // ---- lookup tables ----
  uint8_t baseIndex[256];
  double errorProb[257];
  double log10TwoThirdsError[257];
  int32_t qualPass[257];
  int32_t isQ20[257];
  // [ref][alt][observed][qual]: the base's log10 likelihood when the locus
  // is reference (fraction 0).
  std::vector<double> baseLikelihoodF0;
  double f0(int ref, int alt, int base, int qual) const {
    return baseLikelihoodF0[((size_t(ref) * 4 + alt) * 4 + base) * 257 + qual];
  }

 private:
  void parseOptions(int32_t argc, char** argv);
  void parseDebugRegions(const char* text);
  void chooseSamples();
  void fillTables();
  void addCommandLineHeader(int32_t argc, char** argv);
  void mergePartialOutputs(int32_t count, char** paths);
  void closeOutputs();
  bool mergeMode_ = false;
};

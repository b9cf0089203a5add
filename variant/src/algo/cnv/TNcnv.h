// TNcnv: allele-specific copy number of a tumour against its matched normal.
//
//   driver -r ref.fa -i normal.bam -i tumour.bam --interval targets.bed
//     --algo TNcnv --tumor_sample T --normal_sample N
//     --tan_normal out.seg.tn.tsv --cnv out.seg acnv      (one command line)
//
// Walkers count the bases of both samples at target positions and keep the
// positions where the normal is heterozygous (with the tumour's counts
// there); `merge` appends them in genome order.  `finish` writes
// acnv_normal.het and acnv_tumor.het, segments the tumour's minor allele
// fractions, joins them with the CNV segments, fits and merges the allelic
// models and writes acnv.seg, acnv.af.param and acnv.cr.param.  Without read
// inputs, --tumor_het gives the tumour sites and no het file is written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/HetSite.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "readdata/interval/IntervalList.h"

class TNcnv : public Algo {
 public:
  static constexpr uint32_t kDefaultReadFlagMask = 0x220F04;
  static constexpr uint32_t kFixedReadFlagMask = 0x220204;

  TNcnv(const AlgoContext& ctx, int argc, char** argv);
  ~TNcnv() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Result* result) override;
  Engine* createEngine(const AlgoContext& walkerContext) override;

  std::string outputPath;
  std::string tumorHetPath;
  IntervalList::TargetMap targets;
  std::vector<const IntervalList::Entry*> orderedTargets;
  uint32_t readFlagMask = kDefaultReadFlagMask;
  bool noReadInput = false;
  std::string tumorSample;
  std::string normalSample;
  // Per sample of the merged read header: 0 normal, 1 tumour, -1 neither.
  std::vector<int8_t> sampleRole;
  std::vector<HetSite> normalSites;
  std::vector<HetSite> tumorSites;
  int32_t minMapQual = 30;
  int32_t minBaseQual = 20;
  int32_t minReads = 15;
  double pThresh = 0.05;
  std::unique_ptr<CoverageTable> coverageTable;
  std::vector<double> tumorCopyRatios;
  std::unique_ptr<Segments> cnvSegments;
  std::string cnvPath;
  bool noMergeNeutral = false;
  int32_t maxSnpIterations = 25;
  int32_t minSnpWidth = 3;
  AllelicFraction alleleData;
  ChainLengths chains;
  double copyRatioThreshold = 2.0;
  double alleleFractionThreshold = 2.0;
  int32_t segmentMergingIterations = 2;
  int32_t resampleInterval = 1;

  class Engine;
  class Result;
};

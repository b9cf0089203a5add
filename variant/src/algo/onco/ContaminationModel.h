// ContaminationModel: the share of the tumour's reads that come from another
// person, from read counts at common population sites, and the tumour's
// segments of like minor-allele fraction.
//
//   driver -r ref.fa -i t.bam -i n.bam --algo ContaminationModel -v pop.vcf.gz
//       --tumor_sample T [--normal_sample N] [--tumor_segments seg.tsv] cont.tsv
//
// Engines count, per sample, the reads showing the REF base, the ALT base or
// another base at every single-base population site with a population AF
// inside (min_af, max_af); merge() keeps the records in genome order; finish()
// filters them by depth, fits the minor-allele fractions of the tumour's
// segments and the contamination, estimates the contamination (genotyping
// in the normal when there is one) and writes the tables.  Every table is
// written whole or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/onco/ContaminationTables.h"
#include "algo/onco/KernelSegmentation.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

class ContaminationModel : public Algo {
 public:
  using PileupRecord = contamination::PileupRecord;

  // Heterozygous sites of each contig cut into segments of like minor-allele
  // fraction; one group of records per segment.
  class ContaminationSegmentation : public KernelSegmentation<PileupRecord> {
   public:
    double minHetFraction = 0.1;
    double maxHetFraction = 0.9;
    double kernelVariance = 0.025;
    std::vector<std::vector<PileupRecord>> groups;

    double kernel(const PileupRecord& a, const PileupRecord& b) const override;
    void segmentByContig(const std::vector<PileupRecord>& records);

   private:
    void finishContig(const std::vector<PileupRecord>& all, const std::vector<PileupRecord>& het);
  };

  // One sample's mixture model: its own genotypes at a site plus a share c
  // of reads from a person drawn from the population.
  class Contamination {
   public:
    explicit Contamination(const std::vector<PileupRecord>& sampleRecords);

    void fit();
    // This model genotypes the sites; the reads of `counted` are counted.
    void estimate(const Contamination& counted);

    std::vector<double> genotypeLikelihoods(const PileupRecord& record, double c, double m) const;
    // The same into out[0..3], without allocating.
    void likelihoods(const PileupRecord& record, double c, double m, double out[4]) const;
    double groupLogLikelihood(const std::vector<PileupRecord>& group, double c, double m) const;
    double contaminationLogLikelihood(double c, const std::vector<int32_t>& chosenGroups) const;
    double fitMinorAlleleFraction(const std::vector<PileupRecord>& group) const;
    double fitContamination() const;
    std::vector<std::vector<int32_t>> selectGenotype(int32_t genotype, double threshold) const;
    std::vector<int32_t> matchSites(const std::vector<std::vector<int32_t>>& lists,
                                    const Contamination& counted) const;

    std::vector<PileupRecord> records;
    double errorRate = 0;
    int32_t iterations = 3;
    std::vector<double> startPoints{0.02, 0.05, 0.1, 0.2};
    ContaminationSegmentation segmenter;
    std::vector<double> minorAlleleFractions;
    double contamination = 0;
    double error = 1;
  };

  class Engine;
  class Result : public Algo::Result {
   public:
    std::vector<PileupRecord> tumor, normal;
  };

  ContaminationModel(const AlgoContext& ctx, int32_t argc, char** argv);
  ~ContaminationModel() override;

  void merge(const Shard& shard, Algo::Result* result) override;
  void finish() override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  // Sets depth in every record and keeps those of usual depth: above
  // max(lowerFactor x median, minDepth) and below upperFactor x mean of the
  // depths above minDepth.
  void filterByDepth(std::vector<PileupRecord>& records) const;
  static void filterByDepth(std::vector<PileupRecord>& records, int32_t minDepth, double lowerFactor,
                            double upperFactor);

  std::string outputPath, normalPileupPath, tumorPileupPath, tumorSegmentsPath, vcfPath;
  std::vector<PileupRecord> tumorRecords, normalRecords;
  int32_t min_depth = 10;
  double upperDepthFactor = 3.0;
  double lowerDepthFactor = 0.5;
  uint32_t read_flag_mask = 0x7F0F04;
  static constexpr uint32_t kFixedReadFlagMask = 0x7F0204;
  int32_t min_base_qual = 0;
  int32_t min_map_qual = 50;
  std::unique_ptr<VCFCache> population;
  std::string tumor_sample, normal_sample;
  int32_t tumorSampleIndex = -1, normalSampleIndex = -1;
  double min_af = 0.01;
  double max_af = 0.2;
  VCFHeader populationHeader;

 private:
  void parseOptions(int32_t argc, char** argv);
};

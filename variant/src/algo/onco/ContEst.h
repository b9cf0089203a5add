// ContaminationAssessment: the fraction of a sample's, a read group's or a
// run's reads that comes from another person.
//
//   driver -r ref.fa -i sample.bam --algo ContaminationAssessment
//       --pop_vcf population.vcf.gz --genotype_vcf genotypes.vcf.gz
//       [--type SAMPLE|READGROUP|META] [--base_report bases.txt] out.txt
//
// Evidence: the bases at single-nucleotide population sites (frequencies in
// INFO as POP={A=0.62,G=0.38}) where the person's own genotype, from the
// genotype VCF, is homozygous for the population's minor allele; every base
// of the major allele there is an error or a contaminating read.  Per site
// and category the engines keep a log-likelihood over a grid of
// contamination fractions; finish() sums the grids per category and writes
// the most likely fraction with its 95% interval.
//
// When the run has no usable site, or no category an estimate, the output
// holds its header only and exitStatus() gives 1 (no population site),
// 2 (no homozygous genotype site), 3 (no covered site) or 4 (no estimate).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "readdata/vcf/VCFCache.h"

class Read;

// One site's evidence for one category.
struct ContaminationData {
  const char* contig = nullptr;  // the shard's contig name, not owned
  int32_t position = 0;          // 0-based
  std::vector<double> bins;      // natural-log likelihood per grid point
  uint64_t basesMatching = 0;    // the person's own (minor) allele
  uint64_t basesMismatching = 0; // the major allele
  double p = 0;                  // P(mismatch fraction >= 0.5)
};

// Grid point j stands for the fraction 1 - j / n.  Throws InvalidArgument
// for a precision of 0 or below, or one too fine to hold the grid.
int32_t contaminationGridSize(double precision);

// One site's record from its selected bases (letters A, C, G, T and their
// qualities), the population's alleles and minor-allele frequency.
std::unique_ptr<ContaminationData> evaluateContaminationSite(const std::vector<char>& bases,
                                                             const std::vector<uint8_t>& quals, char major,
                                                             char minor, double maf, int32_t gridSize);

struct ContaminationEstimate {
  bool ok = false;          // false: no site left after trimming
  double contamination = 0; // percent
  double low = 0, high = 0; // 95% interval, percent
  int32_t sites = 0;        // sites summed
};

// Trims the sites that look like a wrong genotype, sums the rest and grows
// the 95% interval around the most likely point.  Reorders `records`.
ContaminationEstimate estimateContamination(std::vector<std::unique_ptr<ContaminationData>>& records,
                                            int32_t gridSize, double trimFrac, double trimThresh);

class ContaminationAssessment : public Algo {
 public:
  enum EstimateType { kSample = 0, kReadGroup = 1, kMeta = 2 };

  class Result : public Algo::Result {
   public:
    std::string partFile;
    uint64_t populationSites = 0, homSites = 0, coveredSites = 0;
    std::vector<std::vector<std::unique_ptr<ContaminationData>>> siteLists;  // per category
  };
  class Engine;

  ContaminationAssessment(const AlgoContext& ctx, int32_t argc, char** argv);
  ~ContaminationAssessment() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  int32_t exitStatus() const override { return exitStatus_; }

  // Options.
  int32_t type = kMeta;
  int32_t min_base_qual = 20;
  int32_t min_map_qual = 20;
  double trim_frac = 0.01;
  double trim_thresh = 0.95;
  double precision = 0.1;
  int32_t min_basecount = 500;
  std::string population = "CEU";
  int32_t trim_interval = 0;
  int32_t min_depth = 0;
  int32_t min_genotype_depth = 50;
  double min_genotype_ratio = 0.8;
  double min_ug_likelihood = 5.0;
  std::string pop_vcf, genotype_vcf, base_report, outputPath;
  uint32_t read_flag_mask = 0x320704;
  static constexpr uint32_t kFixedReadFlagMask = 0x320204;

  // Set up by init.
  int32_t gridSize = 0;
  int32_t dbglevel = 0;
  std::vector<std::string> categoryNames;
  // Per category: the genotype VCF's sample column that judges it.
  std::vector<int32_t> genotypeColumn;
  std::vector<int32_t> distinctColumns;  // ascending
  std::unique_ptr<VCFCache> popCache, genotypeCache;
  std::unique_ptr<Result> total;
  FILE* baseReport = nullptr;

  // The categories of a read: indexes into categoryNames.
  bool inCategory(const Read& read, int32_t category) const;

 private:
  int32_t exitStatus_ = 0;
};

// INFO text -> (major, minor, maf); false when the population's allele
// group is not there.
bool parsePopulationAlleles(const char* info, const std::string& population, char* major, char* minor, double* maf);
// Whether sample column `column` (0-based) of a record is exactly "1/1".
bool isHomVarGenotype(const char* format, const char* samples, int32_t column);

// CNV: copy-number analysis of capture data in three modes.
//
//   driver -r ref.fa -i n1.bam ... --algo CNV --target targets.bed --create_pon pon.h5
//   driver -r ref.fa -i tumour.bam --algo CNV --pon pon.h5 out.seg
//   driver -r ref.fa -i n1.bam ... --algo CNV --target targets.bed --create_coverage counts.tsv
//
// `init` pads the targets, merges and splits them (or meets overlapping
// ones at their midpoint), or takes them from a coverage table or a panel,
// and gives each a row and each sample (SM of the read groups, in byte
// order) a column.  Every walker counts the reads that start in its steps,
// once per target their aligned span [pos, end) overlaps; `merge` adds the
// shard counts.  `finish` writes the coverage table (OUT.targetWeights, or
// OUT itself with --create_coverage), then builds and saves a panel of
// normals, or tangent-normalises the sample against the panel and writes its
// segments (OUT) and tangent-normalised table (OUT.tn.tsv).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "readdata/interval/IntervalList.h"

// Copy-number messages beyond the fixed ones, and the debug files, need a
// level above 0; 3 adds the per-contig target counts.
extern int32_t cnvDebugLevel;

class CNV : public Algo {
 public:
  // Reads dropped by default: unmapped, QC-failed, duplicate and the two
  // malformed-read bits; all but DUP stay dropped whatever the option says.
  static constexpr uint32_t kDefaultReadFlagMask = 0x00220604;
  static constexpr uint32_t kFixedReadFlagMask = 0x00220204;

  // One target of a contig's sorted list with the row it counts into.
  struct ContigTarget {
    const IntervalList::Entry* entry;
    int32_t row;
  };

  CNV(const AlgoContext& ctx, int argc, char** argv);
  ~CNV() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, Result* result) override;
  Engine* createEngine(const AlgoContext& walkerContext) override;

  // The contig's targets sorted by start, then end; null when it has none.
  const std::vector<ContigTarget>* targetsOfContig(const char* contig) const;
  void printSettings(FILE* file) const;

  std::string outputFile;
  std::string targetWeights;
  std::string targetFile;
  std::map<std::string, int32_t> targetNameIndex;
  std::vector<const IntervalList::Entry*> targets;
  std::map<std::string, std::vector<ContigTarget>, std::less<>> contigTargets;
  std::vector<std::string> sampleNames;
  // Column of each sample of the merged read header (-1: not counted).
  std::vector<int32_t> columnOfHeaderSample;
  uint32_t readFlagMask = kDefaultReadFlagMask;
  size_t numSamples = 0;
  size_t numTargets = 0;
  bool createPON = false;
  bool createCoverage = false;
  bool noReads = false;
  std::string ponFile;
  std::string coverageFile;
  bool noQc = false;
  bool dumpPon = false;
  std::unique_ptr<TargetWeightMatrix> countMatrix;

  double min_median_target_percentile = 25;
  double max_zero_sample_percentile = 2;
  double max_zero_target_percentile = 5;
  double outlier_median_sample_percentile = 2.5;
  double truncate_percentile = 0.1;
  int32_t num_eigen_samples = -1;
  int32_t target_padding = 250;
  int32_t target_min_split = 500;
  int32_t min_target_per_segment = 2;
  double alpha = 0.01;
  int32_t nperm = 10000;
  int32_t kmax = 25;
  int32_t nmin = 200;
  double eta = 0.05;
  double trim = 0.025;
  double undo_prune = 0.05;
  int32_t undo_SD = 3;
  std::string undo_splits;
  double outlier_cutoff = 0.1;
  double neutral_threshold = 2.0;

  std::unique_ptr<IntervalList> targetList;
  IntervalList::TargetMap preparedTargets;  // owns the entries of a target file
  std::unique_ptr<CoverageTable> coverageTable;
  std::unique_ptr<PanelOfNormals> panel;  // loaded for calling

  class Engine;
  class Result;

 private:
  void prepareTargetFile();
  void indexGivenTargets();
  void setUpSamples();
  static bool sameTargets(const TargetWeightMatrix& table, const std::vector<const IntervalList::Entry*>& list);
  void callCnv(TargetWeightMatrix counts);
  void normalizeBySampleTotals();
  void createPon();
  // The final or screening decomposition of the counts, filtered into `qc`.
  std::unique_ptr<PanelOfNormals> decomposePanel(TargetWeightMatrix& qc, int32_t eigenSamples, bool screening);
};

// The bound phrases of the range messages: "not an integer >= LO",
// "not an integer <= HI" or "out of range [LO, HI]" (and the same with
// "a double" and six decimals).
std::string describeIntRange(int64_t lo, int64_t hi);

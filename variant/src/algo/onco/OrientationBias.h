// OrientationBias: per-context priors of read-orientation artifacts.
//
//   driver -r ref.fa -i tumour.bam --algo OrientationBias --tumor_sample T pri.tsv
//
// Engines count every reference position of the tumour's reads by context
// and depth (reference-only and single-alternate-read sites as counts only);
// sites with two or more alternate reads are streamed by merge() to the
// alt-site table in genome order.  finish() reads that table back, folds
// everything onto the 32 canonical contexts, learns the OrientationModel and
// writes the prior table.  Only the output path (and, with f1r2_stats, the
// count files) remain after a run; a failed run leaves none of them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/ReadFilterChain.h"
#include "algo/algo.h"
#include "algo/onco/OrientationTables.h"

class OrientationBias : public Algo {
 public:
  // Sites per depth: one map per context (in allContexts order) and per
  // alt key (in allAltKeys order), indexed rather than keyed by text so the
  // per-site work stays a table look-up.
  using DepthCounts = std::map<int32_t, int32_t>;
  using ContextCounts = std::array<DepthCounts, 64>;
  using AltKeyCounts = std::array<DepthCounts, 384>;

  class Engine;
  class Result : public Algo::Result {
   public:
    std::unique_ptr<ContextCounts> refDepthCounts;
    std::unique_ptr<AltKeyCounts> altDepthCounts;
    std::vector<orientation::ContextSite> altSites;
  };

  // The deepest depth bin the tables give its own row; deeper sites share it.
  static constexpr int32_t kMaxDepthLimit = 10000;

  OrientationBias(const AlgoContext& ctx, int32_t argc, char** argv);
  ~OrientationBias() override;

  void merge(const Shard& shard, Algo::Result* result) override;
  void finish() override;
  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;

  int32_t min_base_qual = 20;
  int32_t min_map_qual = 20;
  int32_t min_median_map_qual = 50;
  int32_t max_depth = 200;
  float max_indel_ratio = 0.01f;
  int32_t trim_itr_errors = 1;
  uint32_t read_flag_mask = 0x360704;
  static constexpr uint32_t kFixedReadFlagMask = 0x360204;
  std::string tumor_sample;
  int32_t tumorSampleIndex = -1;
  std::string outputPath, statsPrefix;
  std::string refHistogramPath, altHistogramPath, altTablePath;

  orientation::DepthBins bins;
  orientation::ContextHistogram refHistogram, altHistogram;
  std::unique_ptr<ReadFilterChain> filters;

 private:
  void parseOptions(int32_t argc, char** argv);
  void openAltTable();
  void writeHistogram(const std::string& path, const orientation::ContextHistogram& histogram) const;
  FILE* altTable_ = nullptr;
  bool altTableKept_ = false;  // an f1r2_stats output, not a temporary
};

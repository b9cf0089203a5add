// GCBias: how read coverage depends on the GC content of the reference.
//
// Every position of the traversed genome starts a 100-base window whose GC
// percentage (0..100, or unknown) is computed once, sliding one base at a
// time.  Windows are counted per GC percentage; every aligned read is
// assigned to the window at its start (one base after a forward read's
// start, a window length before a reverse read's end) and counted there
// with its bases and its errors against the reference.  All counts exist per
// accumulation category: all reads, and with --accum_level each sample,
// library or read group, each optionally twice (--also_ignore_duplicates
// adds a twin without duplicate reads).
//
//   driver -i in.bam -r ref.fa --algo GCBias --summary gc_summary.txt gc.txt
//
// gc.txt gets one row per category and GC percentage that has windows;
// gc_summary.txt one row per category with dropouts and the normalized
// coverage of five GC ranges.  Categories without read starts write no row.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/metrics/GCBiasStats.h"
#include "algo/metrics/ReadMetricsAlgo.h"

struct ReadGroupInfo;

// The four accumulation levels, compared by exact text.
extern const char* const kAccumAllReads;
extern const char* const kAccumSample;
extern const char* const kAccumLibrary;
extern const char* const kAccumReadGroup;

struct GCBiasCategory {
  std::string level;       // one of the four level words
  bool uniqueOnly = false;  // duplicates left out ("UNIQUE" rows)
  std::string name;        // "All Reads", or the sample, library or read group
};

// Fixed once the algorithm is built; every metric points to one copy.
struct GCBiasParam {
  int32_t windowSize = 100;
  bool alsoIgnoreDuplicates = false;
  std::set<std::string> accumLevels{kAccumAllReads};
  const std::vector<GCBiasCategory>* categories = nullptr;
  // For each read group (by its index in the merged header) the categories
  // whose reads it gives; the last entry serves reads without a read group.
  std::vector<std::vector<int32_t>> categoriesOfReadGroup;

  const std::vector<int32_t>& categoriesOf(const ReadGroupInfo* readGroup) const;
};

// The words of a comma-separated list, sorted and without repeats; empty
// pieces are words too.  Words are not checked: unknown ones select nothing.
std::set<std::string> parseAccumLevels(const std::string& text);
// "All Reads", "Library", "Sample", else "Read Group".
const char* accumLevelDisplayName(const std::string& level);
// The name a read group goes by at a level: SM, LB, or PU else ID;
// "unknown" when it has none (or for a read without read group).
std::string readGroupNameAt(const std::string& level, const ReadGroupInfo* readGroup);
// All reads (and its twin), then per level in use the distinct names of the
// read groups in header order, each followed by its twin when asked.
std::vector<GCBiasCategory> buildGCBiasCategories(const GCBiasParam& param,
                                                  const std::vector<ReadGroupInfo>& readGroups);

class GCBiasMetric : public ReadMetrics {
 public:
  explicit GCBiasMetric(const GCBiasParam* param);

  // Reads reach this metric only with the GC of their window: see
  // accumulateRead.  Throws RuntimeError.
  void addRead(Read& read, const std::string& ref, int32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override;
  int64_t readCount() const override { return 0; }
  virtual void getSummaryTitle(std::string& text) const;
  virtual void getSummaryTextOutputs(std::vector<std::string>& lines) const;

  // Counts one read in every category it belongs to.  `gcArray` holds the
  // window GC of the positions from arrayStart on (kGcUnknown where none);
  // `reference` the bases from referenceStart on, covering the read.
  void accumulateRead(Read& read, const std::string& reference, int32_t referenceStart,
                      const std::vector<int8_t>& gcArray, int32_t arrayStart);
  // One more counted window of that GC percentage, in every category.
  void addWindow(int32_t gc) { ++windows[size_t(gc)]; }

  const GCBiasParam* param;
  // Every category counts the same windows: they are counted once here and
  // handed to the categories when finalizing.
  GCBiasCategoryStats::Bins windows{};
  std::vector<GCBiasCategoryStats> stats;  // by category
  std::vector<int32_t> reported;           // by category: 1 once finalized with read starts
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
 public:
  explicit GCBiasMetricMetricBuilder(const GCBiasParam& param) : param(param) {}
  ReadMetrics* create() const override { return new GCBiasMetric(&param); }

  GCBiasParam param;
};

class GCBias : public ReadMetricsAlgo {
 public:
  class Engine : public ReadMetricsAlgo::Engine {
   public:
    Engine(const AlgoContext& ctx, GCBias* algo);
    void begin() override;
    // Every step, with or without reads: its positions carry windows.
    void exec(int32_t pos, int32_t end) override;
    void feedReads(const ReadList& reads, int32_t windowStart, int32_t stepEnd, int32_t windowEnd) override;

    // Window GC of the positions from arrayStart on; positions whose window
    // was not evaluated (it would pass the contig's end) are kGcUnknown.
    std::vector<int8_t> gcArray;
    int32_t arrayStart = 0;
    GcWindowState window;
    bool firstRange = true;

   private:
    ReadList reads_;
    std::string reference_;
  };

  GCBias(const AlgoContext& ctx, int32_t argc, char** argv);
  ~GCBias() override;

  Algo::Engine* createEngine(const AlgoContext& walkerContext) override;
  // The summary table first, then the detail table.
  void finish() override;

  GCBiasParam param;
  std::string summaryPath;
  FILE* summaryFile = nullptr;
  std::vector<GCBiasCategory> categories;
};

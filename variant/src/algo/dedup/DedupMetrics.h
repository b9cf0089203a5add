// Per-library duplicate counters, the optical-duplicate histogram, the
// metrics table with its library-size estimate, and the partial metrics of
// sharded runs with their merge.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/math/librarysize.h"

enum LibraryCounter : int32_t {
  kChimericPaired,
  kDuped,
  kDupedChimericPaired,
  kDupedPaired,
  kDupedUnpaired,
  kIsizeErrors,
  kOpticalDup,
  kPaired,
  kReads,
  kRErrors,
  kSecondarySupplementary,
  kUErrors,
  kUnmapped,
  kUnpaired,
  kQcfail,
  kLibraryCounterCount,
};

extern const char* const kLibraryCounterNames[kLibraryCounterCount];

using LibraryCounters = std::array<int64_t, kLibraryCounterCount>;

// A histogram of values: bin k counts values in (min + (k-1)*binsize, min + k*binsize].
struct LocusStat {
  std::vector<int32_t> bins;
  double binsize = 1.0;
  double min = 1.0;
  double max = 2147483647.0;
  double peak = 1.0;

  void add(double v);
  LocusStat& operator+=(const LocusStat& other);
  void reset() {
    bins.clear();
    peak = min;
  }
};


struct DedupTotals {
  std::vector<std::string> libraries;
  std::vector<LibraryCounters> counters;
};

// The full table (or, when `partial`, the partial form of a sharded run).
void writeDedupMetrics(const DedupTotals& totals, const std::string& path, bool partial,
                       const std::string& commandLine);
// The summary on standard error; `histograms` may be null (merge runs).
void printDedupSummary(const DedupTotals& totals, const std::vector<LocusStat>* histograms, bool printHistogram);
// Adds the partial metrics file at `path` into `totals`; InvalidArgument on
// any malformed line.
void mergePartialMetrics(DedupTotals& totals, const std::string& path);

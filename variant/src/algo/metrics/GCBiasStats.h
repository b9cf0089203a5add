// The counting core of GCBias, free of the read-metric framework: the GC
// percentage of a sliding reference window, the errors of one read against
// the reference, and the per-category counters with the arithmetic that
// turns them into detail and summary rows.
//
//   GcWindowState w;                        // fresh
//   for (i = from; i < to; ++i)             // consecutive starts only
//     gc[i] = computeWindowGc(ref, refStart, i, i + 100, w);
//   GCBiasCategoryStats s;                  // counters, zero
//   s.windows[gc] += 1; s.readStarts[gc] += 1; ...
//   if (s.finalize() == 1) rows = s.rows;   // derived values
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class Read;

// GC percentages run from 0 to 100; -1 marks a window with too many N bases
// or a position whose window was never seen (no read start there).
constexpr int32_t kGcBins = 101;
constexpr int32_t kGcUnknown = -1;

// The base counts of the window last evaluated.  A fresh state counts its
// first window in full; after that every call must move the window by
// exactly one base, so that one base enters and one leaves.
struct GcWindowState {
  int32_t nCount = 0;
  int32_t gcCount = 0;
  char leaving = 0;
  bool fresh = true;
};

// GC percentage of the window [from, to) of `reference`, whose first byte is
// the base at `referenceStart`: kGcUnknown with more than 4 'N' bases,
// otherwise the 'C' and 'G' count times 100 over the window length,
// truncated.  Only upper-case letters count (the reference reader
// upper-cases); NUL bytes count as neither.
// Inline: it runs once per reference position.
inline int32_t computeWindowGc(const std::string& reference, int32_t referenceStart, int32_t from, int32_t to,
                               GcWindowState& window);

// Mismatching bases inside match elements plus inserted and deleted bases
// of `read`, walked over the part of the read that `reference` (starting at
// `referenceStart`) covers.  Letters compare without case.  Match bases past
// the read's stored sequence (a CIGAR longer than SEQ) are not compared.
int32_t countMismatchesWithInsDel(Read& read, const std::string& reference, int32_t referenceStart);

struct GCBiasDetailRow {
  int32_t gc = 0;
  int64_t windows = 0;
  int64_t readStarts = 0;
  int32_t meanBaseQuality = 0;
  double normalizedCoverage = 0;
  double errorBarWidth = 0;
};

// Counters of one accumulation category, indexed by GC percentage, and the
// values derived from them once all shards are merged.
struct GCBiasCategoryStats {
  using Bins = std::array<int64_t, kGcBins>;

  Bins windows{};
  Bins readStarts{};
  Bins bases{};
  Bins errors{};
  int64_t totalClusters = 0;
  int64_t alignedReads = 0;

  std::vector<GCBiasDetailRow> rows;
  double atDropout = 0;
  double gcDropout = 0;
  // Normalized coverage of the GC ranges 0-19, 20-39, 40-59, 60-79, 80-100.
  std::array<double, 5> normalizedCoverageByRange{};

  void merge(const GCBiasCategoryStats& other);
  // Back to the state at creation.
  void reset() { *this = GCBiasCategoryStats(); }
  // Fills the derived values: -1 when already done (nothing changes), 0 when
  // there is no read start (nothing to report), 1 otherwise.
  int32_t finalize();
};

// -10 log10 of the error rate, rounded half away from zero; 0 without errors.
int32_t phredOfErrorRate(int64_t errors, int64_t bases);

// ------------------------------------------------------------ inline

namespace gcbias_detail {
inline int32_t gcWeight(char c) { return c == 'C' || c == 'G'; }
inline int32_t nWeight(char c) { return c == 'N'; }
constexpr int32_t kMaxWindowN = 4;  // windows with more N bases have no GC
}  // namespace gcbias_detail

inline int32_t computeWindowGc(const std::string& reference, int32_t referenceStart, int32_t from, int32_t to,
                               GcWindowState& window) {
  using namespace gcbias_detail;
  const char* ref = reference.data() - referenceStart;
  if (window.fresh) {
    window.fresh = false;
    window.gcCount = window.nCount = 0;
    for (int32_t i = from; i < to; ++i) {
      window.gcCount += gcWeight(ref[i]);
      window.nCount += nWeight(ref[i]);
    }
  } else {
    const char entering = ref[to - 1];
    window.gcCount += gcWeight(entering) - gcWeight(window.leaving);
    window.nCount += nWeight(entering) - nWeight(window.leaving);
  }
  window.leaving = ref[from];
  if (window.nCount > kMaxWindowN) return kGcUnknown;
  // The usual window of 100 bases needs no division.
  const int32_t length = to - from;
  return length == 100 ? window.gcCount : std::min(window.gcCount * 100 / length, 100);
}

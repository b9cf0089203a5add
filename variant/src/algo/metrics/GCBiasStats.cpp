/*
 * Holds the non-inline arithmetic of GC bias counting. countMismatchesWithInsDel counts a read's
 * errors along its CIGAR against a reference slice, phredOfErrorRate turns an error rate into a
 * Phred value, and GCBiasCategoryStats sums and derives one category's per-GC counters. merge must
 * combine all counters before finalize runs, because finalize fills rows, dropouts and range
 * coverages only once.
 */
#include "algo/metrics/GCBiasStats.h"

#include <algorithm>
#include <cmath>

#include "readdata/read/CigarWalker.h"

namespace {

inline char upper(char c) { return uint8_t(c) > 'Z' ? char(c - 32) : c; }

}  // namespace

int32_t countMismatchesWithInsDel(Read& read, const std::string& reference, int32_t referenceStart) {
  const char* bases = read.getBases();
  const int32_t stored = read.len;
  const int32_t refEnd = referenceStart + int32_t(reference.size());
  int32_t errors = 0;
  CigarWalker w;
  // The walk stops at the read's end or the slice's end, whichever comes first.
  CigarWalker::init(read, w, read.pos, std::min(read.end, refEnd),
                    kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion);
  while (CigarWalker::next(read, w)) {
    if (w.kind == kCigarKindDeletion) {
      errors += w.refEnd - w.refBegin;
    } else if (w.kind == kCigarKindInsertion) {
      errors += w.queryEnd - w.queryBegin;
    } else {
      // Match bases are clipped to the stored sequence, so a CIGAR longer than SEQ reads no bases
      // past it.
      const int32_t n = std::min(w.refEnd - w.refBegin, stored - w.queryBegin);
      const char* r = reference.data() + (w.refBegin - referenceStart);
      const char* q = bases + w.queryBegin;
      for (int32_t i = 0; i < n; ++i) errors += upper(q[i]) != upper(r[i]);
    }
  }
  return errors;
}

int32_t phredOfErrorRate(int64_t errors, int64_t bases) {
  if (errors <= 0) return 0;
  // The floor caps the result at 200. Example: 1 error in 1000 bases gives rate 0.001, which is
  // 30.
  const double rate = std::max(double(errors) / double(bases), 1e-20);
  return int32_t(std::round(-10.0 * std::log10(rate)));
}

void GCBiasCategoryStats::merge(const GCBiasCategoryStats& other) {
  for (int32_t gc = 0; gc < kGcBins; ++gc) {
    windows[gc] += other.windows[gc];
    readStarts[gc] += other.readStarts[gc];
    bases[gc] += other.bases[gc];
    errors[gc] += other.errors[gc];
  }
  totalClusters += other.totalClusters;
  alignedReads += other.alignedReads;
}

int32_t GCBiasCategoryStats::finalize() {
  if (!rows.empty()) return -1;
  int64_t totalWindows = 0, totalStarts = 0;
  for (int32_t gc = 0; gc < kGcBins; ++gc) {
    totalWindows += windows[gc];
    totalStarts += readStarts[gc];
  }
  if (totalStarts == 0) return 0;
  const double L = double(totalWindows), M = double(totalStarts);
  const double mean = M / L;

  for (int32_t gc = 0; gc < kGcBins; ++gc) {
    if (windows[gc] == 0) continue;
    GCBiasDetailRow row;
    row.gc = gc;
    row.windows = windows[gc];
    row.readStarts = readStarts[gc];
    row.meanBaseQuality = phredOfErrorRate(errors[gc], bases[gc]);
    // Example: 1000 windows and 5000 starts give mean 5. A bin with 10 windows and 100 starts then
    // gets coverage (100/10)/5 = 2.0 and error bar sqrt(100)/10/5 = 0.2.
    row.normalizedCoverage = (double(readStarts[gc]) / double(windows[gc])) / mean;
    row.errorBarWidth = (std::sqrt(double(readStarts[gc])) / double(windows[gc])) / mean;
    rows.push_back(row);
  }

  atDropout = gcDropout = 0;
  for (const GCBiasDetailRow& row : rows) {
    // d is the bin's share of windows minus its share of read starts, in percent. Only deficits
    // count, and GC 50 adds to both dropouts.
    const double d = (double(row.windows) / L - double(row.readStarts) / M) * 100;
    if (d <= 0) continue;
    if (row.gc <= 50) atDropout += d;
    if (row.gc >= 50) gcDropout += d;
  }

  // Ranges 0-19, 20-39, 40-59, 60-79 and 80-100: the last one is 21 wide.
  for (int32_t r = 0; r < 5; ++r) {
    const int32_t lo = r * 20, hi = r == 4 ? 100 : lo + 19;
    int64_t w = 0, s = 0;
    for (int32_t gc = lo; gc <= hi; ++gc) {
      w += windows[gc];
      // Read starts in bins without windows are left out.
      if (windows[gc] != 0) s += readStarts[gc];
    }
    normalizedCoverageByRange[r] = w == 0 ? 0 : double(s) / (double(w) * mean);
  }
  return 1;
}

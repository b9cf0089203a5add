// Read rules shared by the read-based annotators: the sample of a read, the
// trimmed read window of pileup reads, the informative allele of a scored
// clip, and where a reference position falls in a read.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/CigarOps.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"

namespace annot {

// Reads carry their sample as the read group's sample index (-1: none).
inline int readSampleId(const Read& read) { return read.readGroup ? read.readGroup->sampleIndex : -1; }

// The reference span of a read, cut at the fragment end when the pair
// overlaps so that adaptor bases past the mate's end never count.
inline void trimmedWindow(const Read& r, int32_t& start, int32_t& end) {
  start = r.pos;
  end = r.end;
  // Signed test: every negative insert size qualifies.
  if (r.isize == 0 || r.isize > 100) return;
  if ((r.flag & (0x1 | 0x4 | 0x8)) != 0x1) return;
  const bool reverse = r.flag & 0x10;
  const bool mateReverse = r.flag & 0x20;
  if (reverse == mateReverse) return;
  if (!reverse) {
    // In 64 bits: a damaged negative insert size must not overflow.
    if (int64_t{r.mpos} + r.isize >= r.pos)
      end = int32_t(std::min<int64_t>(end, int64_t{r.pos} + std::llabs(int64_t{r.isize})));
  } else if (r.end > r.mpos + 1) {
    start = std::max(start, r.mpos);
  }
}

// A REF likelihood NaN with its sign bit clear marks a read to ignore
// completely; with the sign bit set, a read that counts for depth only.
inline bool ignoredRead(const double* row) { return std::isnan(row[0]) && !std::signbit(row[0]); }

inline bool droppedAllele(const std::vector<Allele>& alts, int allele) {
  return allele > 0 && alts[size_t(allele) - 1].length == 0;
}

// The first best allele of a likelihood row, when it beats the largest
// other value by more than 0.2 and was not dropped; -1 otherwise.  With
// keptOnly the dropped ALTs take no part at all; without, a dropped ALT
// still competes and, when best, leaves the read to no allele.
inline int clearBestAllele(const double* row, const std::vector<Allele>& alts, bool keptOnly) {
  const int n = int(alts.size()) + 1;
  int best = -1;
  double bestValue = -std::numeric_limits<double>::infinity();
  double runnerUp = -std::numeric_limits<double>::infinity();
  for (int a = 0; a < n; ++a) {
    if (keptOnly && droppedAllele(alts, a)) continue;
    if (best < 0 || row[a] > bestValue) {
      if (best >= 0) runnerUp = std::max(runnerUp, bestValue);
      best = a;
      bestValue = row[a];
    } else {
      runnerUp = std::max(runnerUp, row[a]);
    }
  }
  if (best < 0 || droppedAllele(alts, best)) return -1;
  return bestValue - runnerUp > 0.2 ? best : -1;
}

// The allele the read supports, over every allele index.
inline int informativeAllele(const double* row, const std::vector<Allele>& alts) {
  if (std::isnan(row[0])) return -1;
  return clearBestAllele(row, alts, false);
}

// The same over the kept alleles only.
inline int bestKeptAllele(const double* row, const std::vector<Allele>& alts) {
  return clearBestAllele(row, alts, true);
}

// The read offset at reference position pos, looking only at match elements
// (and deletion elements with withDeletions, where the offset is the
// element's first read offset) and only inside [winStart, winEnd).  -1 when
// no such element holds pos.
inline int32_t offsetAtPosition(const Read& r, int32_t pos, int32_t winStart, int32_t winEnd,
                                bool withDeletions, bool* inDeletion = nullptr) {
  if (inDeletion) *inDeletion = false;
  if (pos < winStart || pos >= winEnd) return -1;
  int32_t ref = r.pos;
  int32_t query = 0;
  for (int32_t i = 0; i < r.nCigar; ++i) {
    const uint32_t w = r.cigarWord(i);
    const uint32_t op = w & 0xF;
    const int32_t len = int32_t(w >> 4);
    const bool consumesRef = cigarConsumesReference(op);
    if (consumesRef && pos >= ref && pos < ref + len) {
      if (op == kCigarM || op == kCigarEq || op == kCigarX) return query + (pos - ref);
      if (op == kCigarD && withDeletions) {
        if (inDeletion) *inDeletion = true;
        return query;
      }
      return -1;
    }
    if (consumesRef) ref += len;
    if (cigarConsumesQuery(op)) query += len;
    if (ref > pos) break;
  }
  return -1;
}

}  // namespace annot

// The engine-free pieces of the Rivozidiza pileups (RivozidizaPileup.cpp),
// kept apart so that they can be exercised on hand-made reads and tables.
//
//   using namespace rivozidiza::pileup;
//   addActivityRead(read, from, to, ref, rows, k, minBaseQual, entries, depth, count, value);
//   addRefConfClip(clip, quals, window, rows, ploidy, minBaseQual, maxIndel, entries, depth, count, scratch);
//
// `rows` is the row-pointer list of a BaseLikelihoodTable (513 rows, row r at
// rows[r]).  Buffers are the engine's: per position `k` entries of one
// sample, a depth, a count and a value, index 0 at the first position of the
// pileup.  Nothing here allocates except the scratch, which only grows.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/filter/ReadClip.h"
#include "readdata/read/Read.h"

struct Region;

namespace rivozidiza::pileup {

// Rows of the likelihood table the pileups read.
constexpr int32_t kTableRows = 513;
constexpr int32_t kAtLeastDiploidRows = 257;  // + quality: the rows of at least two copies
constexpr int32_t kDeletionQual = 30;         // quality a deleted base stands for

// The sign bit of a depth marks a position where non-reference evidence was
// seen; the other bits count the reads.
constexpr uint32_t kNonRefMark = 0x80000000u;

// A base that agrees with the reference: entry j gains row[j], the
// likelihood of the observation under j non-reference copies.
inline void addReference(double* entries, const double* row, int32_t k) {
  for (int32_t j = 0; j < k; ++j) entries[j] += row[j];
}
// A base that does not: the same observation seen from the other allele,
// so entry j gains row[k - 1 - j].
inline void addNonReference(double* entries, const double* row, int32_t k) {
  for (int32_t j = 0; j < k; ++j) entries[j] += row[k - 1 - j];
}

// How far a position's activity is spread for the soft clips seen there:
// the integer part of their mean high-quality clipped length, only above six
// bases (short clips are ordinary alignment noise).
inline int32_t softClipExtent(double mean) { return mean > 6.0 ? int32_t(mean) : 0; }

// Genotype likelihoods handed to the quality code: normalised to their best
// value and rounded to tenths.
void roundedLikelihoods(const double* entries, int32_t k, std::vector<double>& out);

// For each read offset p of a stretch of n read bases compared with the
// reference ref[0..m) from the same point: whether the read tells an indel of
// up to maxIndel bases apart from no indel at p.  S0(p) is the summed quality
// of the mismatches from p on; Sd(p) the same with the reference shifted by d
// = 1..maxIndel against the read either way.  Informative when S0(p) < Sd(p)
// for every shift, and never within the last maxIndel comparable bases
// (min(n, m) of them), where a shift has too little left to lose.  `work`
// holds n values.
void indelInformativeMask(const char* read, const uint8_t* quals, int32_t n, const char* ref, int32_t m,
                          int32_t maxIndel, uint8_t* mask, int64_t* work);

// Zeroes the depth of [from, to) outside the traversal interval the shard
// was cut from (`interval`, entry `intervalIndex` of its list) and the
// earlier entries of the same contig that end after `from`.  A null
// interval masks nothing.
void clearOutsideIntervals(const Region* interval, int32_t intervalIndex, uint32_t from, uint32_t to,
                           int32_t* depth);

// Activity pileup of one read over [from, to): depth over its aligned span
// (cut at the adaptor), base evidence with the at-least-diploid rows, the
// non-reference mark, and the soft-clip statistics (count and running mean
// of the read's clipped bases of quality 29 or more) at bases next to a
// soft clip.  ref[p - from] is the reference base of p; index 0 of every
// buffer is `from`.
void addActivityRead(Read& read, uint32_t from, uint32_t to, const char* ref, const double* const* rows,
                     int32_t k, int32_t minBaseQual, double* entries, int32_t* depth, int32_t* count,
                     double* value);

// Where a reference-confidence pileup writes and what it compares with.
struct RefConfWindow {
  uint32_t pileupStart = 0;  // position of index 0
  uint32_t lo = 0;           // positions written: [lo, hi)
  uint32_t hi = 0;
  const char* ref = nullptr;  // ref[p - refStart] for refStart <= p < refHigh
  uint32_t refStart = 0;
  uint32_t refHigh = 0;  // first position without a comparable reference base
};

struct RefConfScratch {
  std::vector<uint8_t> mask;
  std::vector<int64_t> work;
};

// Reference-confidence pileup of one clip with the ploidy's rows: per
// position ploidy + 1 entries.  `quals` are the clip's qualities from its
// first base (ReadClip::getQuals).  Kept soft clips are compared as if
// aligned; deletions count as quality-30 non-reference evidence when
// minBaseQual is below 30; `count` gains the indel-informative positions.
void addRefConfClip(const ReadClip& clip, const uint8_t* quals, const RefConfWindow& window,
                    const double* const* rows, int32_t ploidy, int32_t minBaseQual, int32_t maxIndel,
                    double* entries, int32_t* depth, int32_t* count, RefConfScratch& scratch);

}  // namespace rivozidiza::pileup

// Trimming of read clips before assembly and genotyping, for reads whose
// errors would otherwise become candidate haplotypes.
//
//   collectTrimmedReadClips(beg, end, minQual, reads, clips, flags);
//   clipStrErrors(clips, 3, minQual, windowBases, beg, nullptr);
//   trimLargeInsertions(clips, keep);
//   ReadClip::pairMatesByName(clips, ...);   // pair only after trimming
//
// Both functions change the clips in place and may reorder the vector (and
// trimLargeInsertions adds clips), so they run before mates are paired: a
// paired clip points into the vector.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/filter/ReadClip.h"

// Reads that pass through a reference homopolymer of 10 bases or more often
// carry a burst of errors after it in their direction of sequencing.  A clip
// that overlaps such a run and has at least `minMismatches` mismatches of
// quality above `minQual` beyond it (after it on a forward read, before it on
// a reverse one) loses the bases from the first such mismatch on (forward)
// or before the last one (reverse).  `reference` holds the bases of the
// window from reference position `refStart`; clips lie inside it.  A sorted
// list of candidate allele positions, when given, protects clips with a
// candidate at or after the mismatches.
void clipStrErrors(std::vector<ReadClip>& clips, int32_t minMismatches, int32_t minQual,
                   const std::vector<char>& reference, uint32_t refStart, const std::vector<uint32_t>* candidates);

// Splits each clip at every insertion longer than 2 x keep into a piece
// before and a piece after it, each keeping `keep` inserted bases, and
// shortens soft clips longer than `keep` to `keep` bases.  The vector ends
// sorted by ReadClip::less.
void trimLargeInsertions(std::vector<ReadClip>& clips, int32_t keep);

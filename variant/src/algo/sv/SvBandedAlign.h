// Smith-Waterman of two long sequences that differ little, within a band of
// diagonals around the one joining their starts and their ends.
//
//   Cigar cigar;
//   SWResult result(&cigar);
//   alignBanded(result, consensus.data(), n, clip.data(), m, scoring, SW_CLIP_ENDS);
//
// The clips of one read set agree over most of their length, so their
// optimal path keeps near the diagonal: a band of a few hundred diagonals
// holds it, where the full matrix of two 10 kb clips has 10^8 cells (and
// 100 MB of traceback held by the thread).  The band is widened while the
// optimal path comes near its edge, and the whole matrix is filled as one
// band (a weighted scoring by a full engine) when the band would cover a
// good part of it; the result is then the full engine's:
// the same recurrence, tie rules, end cell and CIGAR.  End to end
// (SW_GLOBAL) the band is accepted only when no path off it can score as
// high, so the result is always the full engine's; once a band has found a
// path, the band that holds every path scoring as high is filled at once.
// With free ends (SW_CLIP_ENDS) a path wholly off the band cannot be ruled
// out that cheaply (a repeat shifted by more than the band), and the band is
// accepted when the optimal path keeps clear of its edges.  Rows are filled
// 16 or 8 cells at a time where the CPU has AVX-512 or AVX2.  Plain
// match/mismatch scoring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "algo/assembler/SmithWaterman.h"

namespace sv {

// Which corners of the matrix the path is expected to pass near: the band
// holds the diagonals of those.  A clip that starts where the reference
// starts but stops short of its end is anchored at the start only.
enum class BandAnchor { kBothEnds, kStart, kEnd };

// Appends the CIGAR to result.cigar (which must be empty) and fills score,
// offset, refEnd and altEnd, as SWPairwiseAlignment(mode) would.
void alignBanded(SMITHWATERMAN::SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                 const SMITHWATERMAN::SWParameters& scoring, int32_t mode, BandAnchor anchor = BandAnchor::kBothEnds);

// End to end, for a caller that needs the alignment only when it has at
// least minMatches matched bases (M elements whose bases are equal): false,
// with result untouched, when the optimal alignment is sure to have fewer;
// else as alignBanded.
bool alignBandedUnlessFewerMatches(SMITHWATERMAN::SWResult& result, const char* ref, int32_t refLen, const char* alt,
                                   int32_t altLen, const SMITHWATERMAN::SWParameters& scoring, int32_t minMatches);

// With free ends (SW_CLIP_ENDS), for a caller that uses the alignment only
// when wanted(alignment) holds, which it never does for one with fewer than
// minMatches matched bases (M elements whose bases are equal): false, with
// result untouched, when the alignment alignBanded would give is sure not to
// be wanted; else as alignBanded (the same alignment, wanted or not).
bool alignBandedIfWanted(SMITHWATERMAN::SWResult& result, const char* ref, int32_t refLen, const char* alt,
                         int32_t altLen, const SMITHWATERMAN::SWParameters& scoring, BandAnchor anchor,
                         int32_t minMatches, const std::function<bool(const SMITHWATERMAN::SWResult&)>& wanted);

// Sets the band's half-width the first try uses, beyond the diagonals of the
// anchored corners, and returns the previous one; for the tests, which force
// narrow bands.
int32_t setInitialBandForTesting(int32_t halfWidth);

// Sets the most cells a band row's fill takes at once (16, the default, 8 or
// 1), as far as the CPU allows, and returns the previous setting; for the
// tests, which check each fill.
int32_t setRowLanesForTesting(int32_t lanes);

// Sets the largest traceback (bytes) kept whole, larger ones keeping that
// many bytes of their last rows whole and the rows before a stretch of rows
// at a time, filled again as the path reaches each; returns the previous
// setting; for the tests.
size_t setStretchedTracebackForTesting(size_t bytes);

}  // namespace sv

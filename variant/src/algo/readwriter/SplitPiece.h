// Cutting spliced reads into pieces and hard clipping pieces to a window.
//
//   std::deque<SplitPiece> pieces;
//   splitRead(read, pieces, windowStart, windowEnd, nullptr);  // or a fixer
//   for (SplitPiece& p : pieces) { ...use p.read...; if (p.owned) delete p.read; }
//
// A read without N becomes one piece that borrows the read itself; every
// section between N operators of a spliced read becomes a new `BAMRead`
// owned by its piece, keeping the section's bases and replacing the rest
// of the read by hard clips.  The input read is never changed.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "readdata/read/Read.h"

class OverhangFixer;

// One piece of a read.  Coordinates are reference positions extended by
// the soft clips at either end, so that a clip window covers clipped bases.
struct SplitPiece {
  BAMRead* read = nullptr;
  int32_t softStart = 0;  // position minus the leading soft clips
  int32_t softEnd = 0;    // end plus the trailing soft clips
  int32_t keepStart = 0;  // the stretch to keep, in the same coordinates
  int32_t keepEnd = 0;
  bool owned = false;  // `read` was made here and is deleted by its user
  int32_t readLength = 0;
  // The read it came from carried NM: a piece made anew should carry its
  // own edit distance.
  bool hadEditDistance = false;

  // A piece covering the whole of `read`.
  static SplitPiece of(BAMRead* read, bool owned);
  // Clips the read to [keepStart, keepEnd) when that cuts anything,
  // replacing (and, when owned, deleting) the read.
  static void apply(SplitPiece& piece);
};

// The reference span [start, end) of one N operator.
struct Splice {
  int32_t start = 0;
  int32_t end = 0;
  bool operator==(const Splice&) const = default;
  auto operator<=>(const Splice&) const = default;
};

// Pieces of the sections of `read` overlapping [windowStart, windowEnd)
// go to the fixer when there is one, else to the back of `queue`; with a
// fixer, the read's splices overlapping the window go to it as well.
void splitRead(BAMRead& read, std::deque<SplitPiece>& queue, int32_t windowStart, int32_t windowEnd,
               OverhangFixer* fixer);

// A new read of CIGAR operators [first, last) of `read`, the rest hard
// clipped.  Hard-clip lengths count reference positions (introns included)
// plus soft clips, so a piece's clip tells how far its read reached.
BAMRead* makeSectionRead(BAMRead& read, int32_t first, int32_t last);

// Moves D and N operators next to an outer H into that H; returns the
// length moved into the leading one.
int32_t foldHardClipNeighbours(std::vector<uint32_t>& cigar);

// A new read like `read` at `position` with `cigar` and query bases
// [queryOffset, queryOffset + queryLength).  Name, flag, mate fields and
// tags are kept, except MD and NM, which described the whole alignment, and
// BI/BD, which are cut with the bases.
BAMRead* makePieceRead(BAMRead& read, int32_t position, const std::vector<uint32_t>& cigar, int32_t queryOffset,
                       int32_t queryLength);

// Edit distance (NM) of `read` against the reference bases [refStart,
// refEnd), or -1 when the read's span is not inside them.
int32_t editDistance(Read& read, const char* ref, int32_t refStart, int32_t refEnd);

// The piece's read clipped to its keep window, or the read itself when the
// window cuts nothing or is empty.
BAMRead* hardClipToWindow(const SplitPiece& piece);

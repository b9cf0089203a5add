// The part of one read that a caller hands to likelihood, pileup and
// assembly code for a reference window.
//
// A `ReadClip` is a query interval [soff, eoff) of a read and the reference
// interval [sloc, eloc) it covers.  When the read's mate overlaps it, `mate`
// links the two clips and the overlapping bases get their qualities capped:
// base soff + mateOffset + k of this clip faces base mate->soff +
// mate->mateOffset + k of the mate, for k in [0, mateLength).  Clips live
// in vectors owned by the caller; `mate` points into such vectors, which
// therefore must not reallocate while pairs exist.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/read/Read.h"

// initTrimmed flags.
enum : int32_t {
  kClipAlignedOnly = 1,      // no soft-clipped bases
  kClipFragmentEnd = 2,      // soft clips only when the fragment end is known; cut there
  kClipNoShift = 4,          // keep reads whose kept bases all lie in the leading clip in place
};

struct ReadClip {
  Read* read = nullptr;
  int32_t soff = 0;
  int32_t eoff = 0;
  uint32_t sloc = 0;
  uint32_t eloc = 0;
  ReadClip* mate = nullptr;
  int32_t mateOffset = 0;  // from soff: first base facing the mate
  int32_t mateLength = 0;  // number of facing bases
  int32_t alignStart = 0;  // aligned start used for the clip
  int32_t alignEnd = 0;
  uint8_t capAgree = 0;     // cap of overlap bases equal to the mate's
  uint8_t capDisagree = 0;  // cap of overlap bases that differ
  uint8_t capIndel = 0;     // cap of BI/BD qualities in the overlap; > 221: none

  // The read inside [beg, end): starting and ending on neither side of a
  // deletion, an insertion at the start included.
  static bool initWindow(Read* read, uint32_t beg, uint32_t end, ReadClip& clip);
  // The read's bases of quality >= minQual inside [beg, end), soft clips
  // included as the flags allow, cut at the fragment end for kClipFragmentEnd.
  static bool initTrimmed(Read* read, uint32_t beg, uint32_t end, int32_t minQual, ReadClip& clip,
                          int32_t flags);
  // The read inside [winBeg, winEnd), trimmed to qualities above minQual and
  // at the adaptor; soft-clipped bases stay only when `locus` lies within
  // `radius` of where the aligned part begins or ends.  [sloc, eloc) is
  // widened by the radius.  Leaves mate fields, alignment and caps alone.
  static bool clipAtLocus(Read* read, uint32_t winBeg, uint32_t winEnd, uint32_t locus,
                          int32_t radius, int32_t minQual, ReadClip& clip);

  // Pairs two clips by their reference intervals; false when they do not
  // overlap.
  static bool setMateOverlap(ReadClip& a, ReadClip& b, uint8_t capAgree, uint8_t capDisagree,
                             uint8_t capIndel);
  // Pairs two clips through the reads' alignments; false without overlap.
  static bool setMateOverlapByAlignment(ReadClip& a, ReadClip& b, uint8_t capAgree,
                                        uint8_t capDisagree, uint8_t capIndel);

  // Qualities of the clip from soff, capped in the mate overlap (then
  // copied into `buffer`, which holds eoff - soff bytes).
  static const uint8_t* getQuals(uint8_t* buffer, const ReadClip& clip);
  // Quality of query offset i of the read, capped in the overlap.
  static int getQual(const ReadClip& clip, int32_t i);
  // BI / BD texts from soff ("N" for each base when the read has none),
  // capped in the overlap.
  static const char* getInsertionQuals(char* buffer, const ReadClip& clip);
  static const char* getDeletionQuals(char* buffer, const ReadClip& clip);

  // sloc, then the read order of Read::compare.
  static bool less(const ReadClip& a, const ReadClip& b);

  // Pairs clips of one name whose mate starts before the clip's end.
  static void pairMatesByName(std::vector<ReadClip>& clips, uint8_t capAgree, uint8_t capDisagree,
                              uint8_t capIndel);
  // Pairs clips with mates found in `list` that may have no clip: a clip of
  // the whole mate read is appended to mateClips (call with an empty vector;
  // it is reserved so that no mate pointer moves).
  static void pairMatesFromReadList(std::vector<ReadClip>& clips, const ReadList& list,
                                    std::vector<ReadClip>& mateClips, uint8_t capAgree,
                                    uint8_t capDisagree, uint8_t capIndel);
};

// FNV-1a of a read name: the hash of the flat tables that pair clips by
// name, whose power-of-two sizes want every byte mixed into the low bits.
inline uint32_t clipNameHash(const char* name) {
  uint32_t h = 2166136261u;
  for (const char* p = name; *p; ++p) h = (h ^ uint8_t(*p)) * 16777619u;
  return h;
}

// Sorts by ReadClip::less, stably (as the collections below leave them).
void sortReadClips(std::vector<ReadClip>& clips);
// initWindow of each read of `list`; the clips made, sorted by ReadClip::less.
void collectReadClips(uint32_t beg, uint32_t end, const ReadList& list, std::vector<ReadClip>& clips);
// The same, with mates[i] the index of the other clip of clip i's name
// (-1 without); a name's later clips all point to its first clip.
void collectPairedReadClips(uint32_t beg, uint32_t end, const ReadList& list,
                            std::vector<ReadClip>& clips, std::vector<int32_t>& mates);
// initTrimmed of each read of `list`, sorted.
void collectTrimmedReadClips(uint32_t beg, uint32_t end, int32_t minQual, const ReadList& list,
                             std::vector<ReadClip>& clips, int32_t flags);

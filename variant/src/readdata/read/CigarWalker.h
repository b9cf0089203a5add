// Walking a read's CIGAR against the reference.
//
// `CigarWalker` reports the CIGAR elements of a read clipped to a reference
// window, one per `next` call, as plain integers that callers read directly
// inside per-base loops.  `getAlignment` maps a reference window to the
// query interval that aligns inside it.  The mate-pair extractors group the
// two reads of a template found in one read list.
//
// Window conventions shared by these operations: a query-only element (I, S)
// that sits exactly at the window start belongs to the window on its left,
// one at the window end to this window; an element with reference length
// that ends exactly at the window start is outside.
#pragma once

#include <cstdint>

#include "readdata/read/Read.h"

// Kinds of CIGAR elements, as walker masks.
enum : uint32_t {
  kCigarKindNone = 0,  // H: never reported
  kCigarKindMatch = 1,  // M, =, X
  kCigarKindInsertion = 2,
  kCigarKindDeletion = 4,
  kCigarKindSoftClip = 16,
  kCigarKindOther = 0x80000000u,  // N, P, B and codes 10-15
  kCigarKindAll = kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion | kCigarKindSoftClip |
                  kCigarKindOther,
};

// Kind of an operator code (H gives none).
uint32_t cigarKind(uint32_t op);

struct CigarWalker {
  int32_t refBegin;    // reference start of the reported piece
  int32_t refEnd;      // running reference position; end of the reported piece
  int32_t winBegin;    // max(requested start, read pos)
  int32_t winEnd;      // min(requested end, read end)
  int32_t queryBegin;  // query offset where the reported piece starts
  int32_t queryEnd;    // running query offset; end of the reported piece
  int32_t op;          // operator letter of the element last read
  int32_t nextIndex;   // next CIGAR element to read
  uint32_t mask;       // kinds to report
  uint32_t kind;       // kind of the element last read
  // Kind before the reported piece: the previous element's, or its own when
  // the window cut the element's start.
  uint32_t prevKind;
  // Kind after the reported piece: the next element's (0 at the CIGAR's
  // end, H counting as other), or its own when the window cut its end.
  uint32_t nextKind;

  static void init(const Read& read, CigarWalker& w, int32_t beg, int32_t end, uint32_t mask);
  // Advances to the next reported piece; false when the walk is over.
  static bool next(const Read& read, CigarWalker& w);
};

// The query interval [*qbeg, *qend) of the read that aligns within the
// reference window [beg, end).  False when the window misses the read, and
// for a malformed read whose CIGAR reaches past its bases (a warning is
// logged; callers skip the read).
bool getAlignment(const Read& read, int32_t beg, int32_t end, int32_t* qbeg, int32_t* qend);

// Logs (the first few times) that the read's CIGAR reaches past its bases
// and returns false: the caller skips the read.
bool skipCigarPastBases(const Read& read);

// Mate pairs of `list`: both reads of a pair leave `list` and are appended to
// `out`, adjacent, in the order the second read of each pair was met; reads
// without a mate stay.  A name met a third time starts a new pair.
// Only reads whose mate starts before their own end take part:
void extractOverlappingMatePairs(ReadList& list, ReadList& out);
// Only paired reads (flag 0x1):
void extractMatePairs(ReadList& list, ReadList& out);
// Paired reads whose flag word has no bit of `mask`:
void extractMatePairsMasked(ReadList& list, ReadList& out, uint32_t mask);

// The name hash used wherever reads are paired by name: h = h * 131 + c over
// the signed bytes.
struct ReadNameHash {
  size_t operator()(const char* name) const;
};

// A gVCF reference-confidence block: consecutive non-variant positions of
// one sample whose genotype quality falls in one band, and the two forms in
// which it leaves memory: the block record of a finished block
// (VCFRecord::fromBlock) and the "#FGQB" line that carries a block still
// open at the end of a partial output to the next part.
//
// The "#FGQB" line, tab-separated: "#FGQB", length, minGQ, maxGQ, contig,
// POS (start + 1), the bases run-length coded (A2C = AAAC), the depths and
// the GQs as runs (7x3+9 = 7,7,7,9), the minimum PLs joined by ','.  The
// state right after a record (an unset block: start past the record, end at
// its first position) has the negative length end - start, the base after
// the record when known, and no depths or GQs.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/io/IOHandle.h"

struct GQBlock {
  static constexpr uint32_t kUnsetStart = 0xFFFFFFFFu;

  int32_t minGQ = -1;  // inclusive lower bound of the band; -1 when empty
  int32_t maxGQ = -1;  // exclusive upper bound
  uint32_t start = 0;  // first position, 0-based
  uint32_t end = 0;    // past the last position
  std::vector<int32_t> minPL;  // per genotype, the minimum over the positions
  std::vector<int32_t> GQs;    // per position
  std::vector<int32_t> DPs;    // per position
  std::vector<char> bases;     // per position; '.' when unknown

  // Set: start < end; empty: start == end; unset: end < start.
  bool isSet() const { return start < end; }
  bool isEmpty() const { return start == end; }
  bool isUnset() const { return end < start; }
  // No positions, no band, at `at`.
  void clear(uint32_t at) {
    minGQ = maxGQ = -1;
    start = end = at;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    bases.clear();
  }
};

// Writes the block's "#FGQB" line; true when the handle reports no error.
bool writeGQBlockLine(const GQBlock& block, IOHandle* out, const char* contig);
// Reads an "#FGQB" line at the handle's position into the block and the
// contig buffer (`size` bytes).  At a line that is no block line the
// position is restored, the block emptied, the contig made "" and the result
// is true.  False for a malformed line.
bool readGQBlockLine(GQBlock& block, IOHandle* in, char* contig, int size);

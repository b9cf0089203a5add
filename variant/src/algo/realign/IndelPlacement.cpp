/*
 * Places a single indel for the realigner. leftAlignIndel shifts it as far left as the bases
 * allow, and updateRead turns a read laid on the chosen consensus into a pending start and CIGAR.
 * reducesMismatchColumns then decides whether the pending placements lower the number of window
 * columns with heavy mismatch quality. cleanReads calls them in that order once a consensus wins.
 * CIGAR words here are length << 4 | code.
 */
#include "algo/realign/IndelPlacement.h"

#include "algo/realign/AlignedRead.h"
#include "algo/realign/Consensus.h"
#include "algo/realign/TargetEvent.h"
#include "readdata/read/CigarOps.h"
#include "readdata/read/Read.h"

namespace {

uint32_t op(uint32_t w) { return w & 0xF; }
uint32_t len(uint32_t w) { return w >> 4; }
uint32_t word(uint32_t length, uint32_t code) { return length << 4 | code; }
bool isMatch(uint32_t code) { return code == kCigarM || code == kCigarEq || code == kCigarX; }
bool isIndel(uint32_t code) { return code == kCigarI || code == kCigarD; }

// Appends to `out`, merging an M directly after an M.
void pushMerged(std::vector<uint32_t>& out, uint32_t w) {
  // Lengths add because the words are added without their code bits; only M merges, so = and X
  // stay separate.
  if (!out.empty() && op(w) == kCigarM && op(out.back()) == kCigarM) out.back() += w & ~0xFu;
  else out.push_back(w);
}

}  // namespace

std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref, int32_t refLength,
                                     const char* seq, int32_t refIndex, int32_t seqIndex) {
  int32_t indels = 0;
  for (uint32_t w : cigar) indels += isIndel(op(w));
  // With zero indels or several, the CIGAR comes back unchanged.
  if (indels != 1) return cigar;
  std::vector<uint32_t> out, pending;
  for (uint32_t w : cigar) {
    if (!isIndel(op(w))) {
      pushMerged(pending, w);
      continue;
    }
    pending.push_back(w);
    // Shifting needs exactly one M word before the indel. Earlier Ms have been merged, so a clip
    // or any other word before it leaves the indel in place.
    if (pending.size() == 2 && isMatch(op(pending[0]))) {
      int64_t m = len(pending[0]), n = len(w);
      // The indel must stay inside the reference text: past its end there is
      // nothing to compare, so it is left where it is.
      if (m + n <= refLength && int64_t(refIndex) + m + n <= refLength) {
        int64_t j = 0;
        // Counts the shift: a deletion slides one base when the base before it equals the last
        // deleted base, an insertion when the read base before it equals both the last inserted
        // base and the reference. Example: ref CAGAGT with M3 D2 M1 slides by 2 (G=G, A=A, then
        // C≠G), giving M1 D2 M3 once the following M merges.
        for (int64_t k = 0; k < m; ++k) {
          int64_t at = m - 1 - k;
          bool same;
          if (op(w) == kCigarD) {
            same = ref[refIndex + at] == ref[refIndex + at + n];
          } else {
            same = seq[seqIndex + at] == seq[seqIndex + at + n] && seq[seqIndex + at] == ref[refIndex + at];
          }
          if (!same) break;
          ++j;
        }
        if (j > 0) {
          pending.clear();
          if (m > j) pending.push_back(word(uint32_t(m - j), kCigarM));
          pending.push_back(w);
          pending.push_back(word(uint32_t(j), kCigarM));
        }
      }
    }
    for (uint32_t p : pending) pushMerged(out, p);
    pending.clear();
  }
  for (uint32_t p : pending) pushMerged(out, p);
  return out;
}

bool updateRead(const Consensus& consensus, int32_t leftMostIndex, AlignedRead& read, int32_t myPos) {
  const std::vector<uint32_t>& c = consensus.cigar;
  if (c.size() < 2) return false;
  uint32_t indel;
  int32_t leading;
  if (op(c[0]) == kCigarI && op(c[1]) == kCigarM) {
    indel = c[0];
    leading = 0;
  } else if (op(c[0]) == kCigarM && (op(c[1]) == kCigarI || op(c[1]) == kCigarD)) {
    indel = c[1];
    leading = int32_t(len(c[0]));
  } else {
    return false;
  }
  const int32_t a = read.read->len - read.leadingClip - read.trailingClip;
  // endFirst is the consensus offset where the indel begins; myPos and readEnd are offsets on the
  // consensus bases.
  const int32_t endFirst = consensus.refOffset + leading;
  const int32_t readEnd = myPos + a;
  std::vector<uint32_t> cigar;
  bool begun = false;
  // Before the indel the consensus offsets equal window offsets, so the start carries over
  // directly; a read ending before the indel gets an empty newCigar.
  if (myPos < endFirst) {
    read.newStart = leftMostIndex + myPos;
    if (readEnd <= endFirst) {
      read.newCigar.clear();
      return true;
    }
    cigar.push_back(word(uint32_t(endFirst - myPos), kCigarM));
    begun = true;
  }
  const int32_t n = int32_t(len(indel));
  // Example with endFirst 50 and an indel of 4: a 30-base read from 40 gives M10 D4 M20 or M10 I4
  // M16; 7 bases from 45 give M5 I2; 10 bases from 52 start at 50 with I2 M8. A read from 50 on,
  // past a deletion, or from 54 on, past an insertion, gets an empty newCigar.
  if (op(indel) == kCigarD) {
    if (!begun) {
      read.newCigar.clear();
      return true;
    }
    cigar.push_back(indel);
  } else if (readEnd < endFirst + n) {
    cigar.push_back(word(uint32_t(begun ? readEnd - endFirst : a), kCigarI));
    read.setCigar(cigar);
    return true;
  } else if (!begun && endFirst + n - myPos > 0) {
    read.newStart = leftMostIndex + endFirst;
    cigar.push_back(word(uint32_t(endFirst + n - myPos), kCigarI));
    begun = true;
  } else if (begun) {
    cigar.push_back(indel);
  } else {
    read.newCigar.clear();
    return true;
  }
  int32_t used = 0;
  // Deletions consume no read bases; the rest of the aligned part becomes one trailing M, and
  // setCigar adds back the read's clip runs.
  for (uint32_t w : cigar) used += op(w) == kCigarD ? 0 : int32_t(len(w));
  if (a - used > 0) cigar.push_back(word(uint32_t(a - used), kCigarM));
  read.setCigar(cigar);
  return true;
}

bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& window, int32_t leftMostIndex,
                            FILE* trace) {
  const int64_t w = int64_t(window.size());
  // 64-bit sums and products: thousands of reads of quality 40 overflow 32
  // bits in the cross products and would make the test decide at random.
  std::vector<uint64_t> initMis(size_t(w), 0), initTotal(size_t(w), 0), cleanMis(size_t(w), 0),
      cleanTotal(size_t(w), 0);
  for (AlignedRead* ar : reads) {
    const Read* r = ar->read;
    int32_t matches = 0;
    for (int32_t i = 0; i < r->nCigar; ++i) matches += isMatch(op(r->cigarWord(i)));
    // Reads with more than one match word are left out of both tallies.
    if (matches > 1) continue;
    const char* bases = const_cast<Read*>(r)->getBases();
    const uint8_t* quals = const_cast<Read*>(r)->getQuals();
    const int32_t a = r->len - ar->leadingClip - ar->trailingClip;
    // Initial tally: the aligned part laid ungapped at the read's position.
    int64_t off = int64_t(r->pos) - leftMostIndex;
    for (int32_t j = 0; j < a && off + j < w; ++j) {
      if (off + j < 0) continue;
      size_t at = size_t(off + j);
      int32_t q = ar->leadingClip + j;
      initTotal[at] += quals[q];
      if (bases[q] != window[at]) initMis[at] += quals[q];
    }
    // Cleaned tally: the pending CIGAR from start(), or the read's own CIGAR when none is pending;
    // clip words advance neither position.
    std::vector<uint32_t> cigar = ar->newCigar;
    if (cigar.empty())
      for (int32_t i = 0; i < r->nCigar; ++i) cigar.push_back(r->cigarWord(i));
    int64_t ref = int64_t(ar->start()) - leftMostIndex;
    int32_t q = ar->leadingClip;
    for (uint32_t c : cigar) {
      uint32_t code = op(c), l = len(c);
      if (isMatch(code)) {
        for (uint32_t k = 0; k < l && ref + k < w; ++k) {
          if (ref + k < 0) continue;
          size_t at = size_t(ref + k);
          cleanTotal[at] += quals[q + k];
          if (bases[q + k] != window[at]) cleanMis[at] += quals[q + k];
        }
        ref += l;
        q += int32_t(l);
      } else if (code == kCigarI) {
        q += int32_t(l);
      } else if (code == kCigarD) {
        ref += l;
      }
    }
  }
  int32_t initialColumns = 0, cleanedColumns = 0;
  for (size_t i = 0; i < size_t(w); ++i) {
    // A column is heavy when over 15% of its quality mismatches. An initially heavy column still
    // counts unless its mismatch fraction drops to a quarter or less, e.g. 40 of 200 to 5 of 200
    // (1000 is not above 2000); a column that becomes heavy also counts.
    if (cleanMis[i] == initMis[i]) continue;
    if (double(initMis[i]) > 0.15 * double(initTotal[i])) {
      ++initialColumns;
      if (double(cleanMis[i] * initTotal[i]) > double(initMis[i] * cleanTotal[i]) * 0.25) ++cleanedColumns;
    } else if (double(cleanMis[i]) > 0.15 * double(cleanTotal[i])) {
      ++cleanedColumns;
    }
  }
  // Passes when no column was heavy to begin with, or when cleaning leaves fewer heavy columns.
  bool reduces = initialColumns == 0 || cleanedColumns < initialColumns;
  if (trace && (realignDebugLevel() & kDebugClean))
    std::fprintf(trace, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", initialColumns, cleanedColumns,
                 reduces ? 't' : 'f');
  return reduces;
}

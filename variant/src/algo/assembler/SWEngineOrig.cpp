/*
 * Computes a full-matrix affine-gap Smith-Waterman alignment in one of several end modes and
 * appends its CIGAR to the result, optionally dumping inputs and results to standard output.
 * origAlign fills a score matrix S and a back-track matrix B held in per-thread buffers, picks the
 * end cell by mode, and traces back to build the CIGAR in reverse. It then reverses the appended
 * part and may free oversized buffers. SWEngineOrig either aligns each pair directly or keeps a
 * reference from setReference for later alignToReference calls, which need setReference first.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "algo/assembler/SWEngines.h"
#include "base/error.h"

namespace SMITHWATERMAN {

namespace {

// Maps A, C, G, T in either case to 0..3 and every other byte to 4; 'g' and 'G' both give 2.
uint8_t* makeBuiltinIndex() {
  static uint8_t table[256];
  for (int b = 0; b < 256; ++b) table[b] = 4;
  const char* letters = "ACGT";
  for (int k = 0; k < 4; ++k) {
    table[static_cast<uint8_t>(letters[k])] = static_cast<uint8_t>(k);
    table[static_cast<uint8_t>(letters[k] - 'A' + 'a')] = static_cast<uint8_t>(k);
  }
  return table;
}

// `swcap`: how many alignments the reference engine writes to standard output.
int32_t swcap() {
  // Read once on first call; an unset or non-numeric value gives 0, which turns dumping off.
  static const int32_t cap = [] {
    const char* v = std::getenv("swcap");
    return v ? std::atoi(v) : 0;
  }();
  return cap;
}
std::atomic<int32_t> dumpCounter{0};

void dumpBases(const char* s, int32_t n) {
  // Prints at most 60 bases per line; 130 bases give lines of 60, 60 and 10.
  for (int32_t k = 0; k < n; k += 60) std::printf("%.*s\n", std::min<int32_t>(60, n - k), s + k);
}

void dumpReference(const char* ref, int32_t refLen, const SWParameters& p, int32_t mode, int32_t len) {
  if (dumpCounter.load(std::memory_order_relaxed) >= swcap()) return;
  std::printf(">ref %d %d,%d,%d,%d %d\n", mode, p.match, p.mismatch, p.gapOpen, p.gapExtend, len);
  dumpBases(ref, refLen);
}

void dumpAlternate(const char* alt, int32_t altLen, const SWResult& r, size_t cigarFrom) {
  if (dumpCounter.load(std::memory_order_relaxed) >= swcap()) return;
  // Only alternates advance the counter, which numbers each dumped sequence from 1 across all
  // threads.
  int32_t n = ++dumpCounter;
  Cigar part;
  // Prints only the CIGAR ops this alignment appended, from cigarFrom on.
  part.assign(r.cigar->begin() + cigarFrom, r.cigar->end());
  std::printf(">seq%d %s %d,%d,%d,%d\n", n, cigarToString(part).c_str(), r.offset, r.score, r.refEnd, r.altEnd);
  dumpBases(alt, altLen);
}

}  // namespace

const uint8_t* builtinBaseIndex() {
  static const uint8_t* table = makeBuiltinIndex();
  return table;
}

namespace detail {

void checkLengths(int32_t refLen, int32_t altLen) {
  // Both lengths must be at least 1; zero or negative lengths throw.
  if (refLen <= 0 || altLen <= 0)
    throw InvalidArgument(ERROR_MESSAGE("Smith-Waterman alignment of empty sequences (reference %d, alternate %d bases)",
                                        refLen, altLen));
}

void reverseFrom(Cigar& cigar, size_t from) { std::reverse(cigar.begin() + from, cigar.end()); }

namespace {

// The matrices of one thread's alignments, kept between calls: allocating and
// clearing them for each alignment (megabytes for a window of a few hundred
// bases, page faults included) cost a good part of the fill.  Only the
// borders are written before a fill; the fill writes every inner cell.
struct OrigWork {
  // S and B are (refLen+1) by (altLen+1), row-major; vBest and vLen hold each column's running
  // vertical-gap score and gap length.
  std::vector<int32_t> S, B, vBest, vLen;
  std::vector<uint8_t> mark;
};
// Above this many cells the matrices are freed after the alignment, so that
// one long pair does not pin its memory on a pool thread.
constexpr size_t kKeptCells = size_t(1) << 20;

OrigWork& origWork() {
  thread_local OrigWork work;
  return work;
}

void releaseLarge(OrigWork& w) {
  if (w.S.size() <= kKeptCells && w.mark.size() <= kKeptCells) return;
  std::vector<int32_t>().swap(w.S);
  std::vector<int32_t>().swap(w.B);
  std::vector<uint8_t>().swap(w.mark);
}

}  // namespace

// Marks of the marked aligner live beside the back-track values, so gap
// lengths of any size read back unchanged.
void origAlign(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const SWParameters& p, int32_t mode, bool marked) {
  checkLengths(refLen, altLen);
  // 64-bit row width, so index products such as i * W are computed in 64 bits.
  const int64_t W = altLen + 1;
  const size_t cells = static_cast<size_t>(refLen + 1) * W;
  const bool global = mode == SW_GLOBAL || mode == SW_GLOBAL_ALT;
  const bool local = mode == SW_LOCAL;
  marked = marked && !local;
  OrigWork& work = origWork();
  // Buffers only grow here, so a smaller pair reuses larger storage and reads only its leading
  // cells.
  if (work.S.size() < cells) work.S.resize(cells), work.B.resize(cells);
  if (marked && work.mark.size() < cells) work.mark.resize(cells);
  int32_t* const S = work.S.data();
  int32_t* const B = work.B.data();
  uint8_t* const mark = work.mark.data();
  const int32_t gO = p.gapOpen, gE = p.gapExtend;
  S[0] = B[0] = 0;
  for (int32_t j = 1; j <= altLen; ++j) {
    // A global border costs a gap of length j: with gapOpen -6 and gapExtend -1, j = 3 gives -8. B
    // holds -j, a horizontal run back to the corner. Other modes start free from any border cell.
    S[j] = global ? gO + (j - 1) * gE : 0;
    B[j] = global ? -j : 0;
  }
  for (int32_t i = 1; i <= refLen; ++i) {
    // Column 0 likewise: B holds i, a vertical run of i back to the corner.
    S[i * W] = global ? gO + (i - 1) * gE : 0;
    B[i * W] = global ? i : 0;
  }
  const uint8_t* idx = detail::symbolIndex(p);
  const int32_t width = detail::matrixWidth(p);
  work.vBest.assign(static_cast<size_t>(altLen) + 2, kNegInf);
  work.vLen.assign(static_cast<size_t>(altLen) + 2, 0);
  int32_t* const vBest = work.vBest.data();
  int32_t* const vLen = work.vLen.data();
  for (int32_t i = 1; i <= refLen; ++i) {
    int32_t hBest = kNegInf, hLen = 0;
    const uint8_t rb = static_cast<uint8_t>(ref[i - 1]);
    int32_t* row = &S[i * W];
    const int32_t* up = &S[(i - 1) * W];
    int32_t* brow = &B[i * W];
    uint8_t* mrow = marked ? &mark[i * W] : nullptr;
    for (int32_t j = 1; j <= altLen; ++j) {
      const uint8_t ab = static_cast<uint8_t>(alt[j - 1]);
      // Without a weight matrix the raw bytes are compared, so case matters; with one, both bytes
      // go through the symbol index.
      int32_t s = p.w_matrix ? p.w_matrix[idx[rb] * width + idx[ab]] : (rb == ab ? p.match : p.mismatch);
      int32_t diag = up[j - 1] + s;
      int32_t cand = up[j] + gO;
      vBest[j] += gE;
      // Opening costs gapOpen once and each extension adds gapExtend; a tie keeps the extended
      // gap. With up[j] = 10 and vBest 7, cand is 4, the extended 6 wins, and vLen grows by one.
      if (cand > vBest[j]) vBest[j] = cand, vLen[j] = 1; else ++vLen[j];
      int32_t down = vBest[j];
      cand = row[j - 1] + gO;
      hBest += gE;
      if (cand > hBest) hBest = cand, hLen = 1; else ++hLen;
      int32_t right = hBest;
      int32_t v;
      uint8_t tied = 0;
      // Diagonal wins ties, and vertical needs to beat horizontal strictly, so a
      // vertical-horizontal tie takes the horizontal gap. B stores 0, the vertical gap length, or
      // minus the horizontal length, so traceback jumps a whole gap in one step.
      if (diag >= down && diag >= right) {
        v = diag, brow[j] = 0;
        // Flags a diagonal choice when the gap that would win between the two gaps scores the
        // same; the horizontal branch always flags.
        tied = (down == diag && down > right) || (right == diag && right >= down);
      } else if (down > right) {
        v = down, brow[j] = vLen[j];
      } else {
        v = right, brow[j] = -hLen;
        tied = 1;
      }
      if (mrow) mrow[j] = tied;
      // The clamp comes after B is written, so a clamped cell keeps its unclamped back-track;
      // traceback stops at a zero score before reading it.
      row[j] = local ? std::max(v, 0) : v;
    }
  }

  // Start cell.
  int32_t p1 = refLen, p2 = altLen, trailing = 0;
  if (mode == SW_LOCAL) {
    int64_t best = INT64_MIN;
    for (int32_t i = 0; i <= refLen; ++i)
      for (int32_t j = 0; j <= altLen; ++j) {
        int32_t v = S[i * W + j];
        // Highest score wins; among equals the cell nearest the diagonal wins, then the first in
        // row order.
        if (v > best || (v == best && std::abs(i - j) < std::abs(p1 - p2))) best = v, p1 = i, p2 = j;
      }
    trailing = altLen - p2;
  } else if (mode != SW_GLOBAL) {
    int64_t best = INT64_MIN;
    for (int32_t i = 0; i <= refLen; ++i)
      if (S[i * W + altLen] >= best) best = S[i * W + altLen], p1 = i;
    p2 = altLen;
    if (mode != SW_GLOBAL_ALT) {
      for (int32_t j = 0; j <= altLen; ++j) {
        int32_t v = S[refLen * W + j];
        // The bottom row replaces the column pick only if strictly better, or equal and nearer the
        // diagonal; alternate bases after column j become trailing.
        if (v > best || (v == best && std::abs(refLen - j) < std::abs(p1 - p2)))
          best = v, p1 = refLen, p2 = j, trailing = altLen - j;
      }
    }
  }
  result.score = S[p1 * W + p2];
  result.refEnd = p1;
  result.altEnd = p2;

  // Traceback, built from the end of the alignment backwards.
  Cigar& cigar = *result.cigar;
  // The CIGAR may already hold ops; everything from here on is appended and reversed in place at
  // the end.
  const size_t from = cigar.size();
  int32_t runLen = 0;
  uint32_t runOp = CIGAR_M;
  // Trailing alternate bases are soft-clipped in clip and local modes; elsewhere they seed the
  // first match run and count as matches.
  if ((mode == SW_CLIP_ENDS || mode == SW_LOCAL) && trailing > 0) {
    cigar.pushMerge(trailing, CIGAR_S);
  } else if (mode != SW_CLIP_ENDS && mode != SW_LOCAL) {
    runLen = trailing;
  }
  bool tie = false;
  while (p1 > 0 && p2 > 0) {
    uint32_t op;
    int32_t step;
    // A zero local score marks the alignment start; this base and all alternate bases before it
    // are soft-clipped, the rest via p2 below.
    if (local && S[p1 * W + p2] == 0) {
      op = CIGAR_S, step = 1, p2 -= 1;
    } else {
      int32_t b = B[p1 * W + p2];
      if (marked && mark[p1 * W + p2]) tie = true;
      if (b > 0) {
        op = CIGAR_D, step = b, p1 -= b;
      } else if (b < 0) {
        op = CIGAR_I, step = -b, p2 += b;
      } else {
        op = CIGAR_M, step = 1, --p1, --p2;
      }
    }
    // Consecutive steps of one op merge into a single run before being pushed.
    if (op == runOp) {
      runLen += step;
    } else {
      cigar.pushMerge(runLen, runOp);
      runOp = op, runLen = step;
    }
    if (op == CIGAR_S) break;
  }
  switch (mode) {
    case SW_CLIP_ENDS:
    case SW_LOCAL:
      cigar.pushMerge(runLen, runOp);
      cigar.pushMerge(p2, CIGAR_S);
      result.offset = p1;
      break;
    case SW_COUNT_ENDS:
      // The alternate bases before the alignment count as matches; a leading
      // gap keeps its own length, so the CIGAR still spans the alternate.
      if (runOp == CIGAR_M) {
        // A leading match run of 5 with p2 = 3 becomes one M of 8; the offset p1 - p2 goes
        // negative when the alternate overhangs the reference start.
        cigar.pushMerge(runLen + p2, CIGAR_M);
      } else {
        cigar.pushMerge(runLen, runOp);
        cigar.pushMerge(p2, CIGAR_M);
      }
      result.offset = p1 - p2;
      break;
    default:
      cigar.pushMerge(runLen, runOp);
      // The loop ended with one index at zero; the other's remaining bases become a leading
      // deletion or insertion.
      if (p1 > 0) cigar.pushMerge(p1, CIGAR_D); else cigar.pushMerge(p2, CIGAR_I);
      result.offset = 0;
      break;
  }
  reverseFrom(cigar, from);
  if (marked) {
    // tieFlag is only set here, never cleared.
    result.reservedFlag = 0;
    if (tie) result.tieFlag = 1;
  }
  releaseLarge(work);
}

}  // namespace detail

void SWEngineOrig::align(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                         const SWParameters& parameters, int32_t mode) {
  const size_t from = result.cigar->size();
  detail::origAlign(result, ref, refLen, alt, altLen, parameters, mode, false);
  // Pairs other than the kept reference, compared by pointer and not content, print their own
  // reference header.
  if (swcap() > 0 && (ref != ref_ || refLen != refLen_ || &parameters != parameters_ || mode != mode_)) {
    dumpReference(ref, refLen, parameters, mode, altLen);
    dumpAlternate(alt, altLen, result, from);
  }
}

void SWEngineOrig::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters& parameters,
                                int32_t mode) {
  ref_ = ref, refLen_ = refLen, parameters_ = &parameters, mode_ = mode;
  if (swcap() > 0) dumpReference(ref, refLen, parameters, mode, maxAltLen);
}

void SWEngineOrig::alignToReference(const char* alt, int32_t altLen, SWResult& result, int32_t) {
  if (!parameters_) throw InvalidArgument(ERROR_MESSAGE("Smith-Waterman alignment to a kept reference before setReference"));
  const size_t from = result.cigar->size();
  detail::origAlign(result, ref_, refLen_, alt, altLen, *parameters_, mode_, false);
  if (swcap() > 0) dumpAlternate(alt, altLen, result, from);
}

}  // namespace SMITHWATERMAN

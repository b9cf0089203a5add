// Pieces shared by the Smith-Waterman engines: the end-cell rules, the
// one-byte traceback of the profile engines and the row recurrence.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN::detail {

// Far below any reachable score, far enough above INT32_MIN that adding a
// few gap scores cannot wrap.
inline constexpr int32_t kNegInf = -(1 << 30);

// InvalidArgument unless both sequences are non-empty.
void checkLengths(int32_t refLen, int32_t altLen);

// Symbol index table of a scoring set.
inline const uint8_t* symbolIndex(const SWParameters& p) {
  return p.baseIndex ? p.baseIndex : builtinBaseIndex();
}

// Symbols per row of a substitution matrix: alphabetSize when set, else the
// five of the built-in table.
inline int32_t matrixWidth(const SWParameters& p) { return p.alphabetSize > 0 ? p.alphabetSize : 5; }

// A work array of an engine, kept from one alignment to the next (a thread's
// engine lives as long as the thread).  It grows without copying or clearing,
// since every user writes a cell before reading it: vectors resized for each
// window zero-filled, and when growing copied, megabytes of matrices, which
// with eight threads cost memory bandwidth and page faults out of proportion
// to the fill.  Above kKeptBytes it is not kept: the next smaller request
// gives it back, so that one long pair does not pin its memory on a pool
// thread.
template <class T>
class WorkArray {
 public:
  static constexpr size_t kKeptBytes = size_t(4) << 20;

  // Room for n entries, their contents undefined.
  T* get(size_t n) {
    const size_t kept = kKeptBytes / sizeof(T);
    if (n > capacity_ || (capacity_ > kept && n < capacity_)) {
      data_.reset();
      // Headroom within the kept size, so that a slowly growing series of
      // problems does not allocate each time; untouched pages cost nothing.
      const size_t room = n + n / 4;
      capacity_ = n <= kept ? std::min(room, kept) : n;
      data_.reset(new T[capacity_]);
    }
    return data_.get();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

// The start cell of the traceback by the reference engine's rules, fed with
// cells in the reference engine's coordinates (i reference bases and j
// alternate bases consumed; 0 is the border).
class EndPicker {
 public:
  EndPicker(int32_t mode, int32_t refLen, int32_t altLen) : mode_(mode), refLen_(refLen), altLen_(altLen) {}

  // Cells of the last column, in any order: ties go to the larger i.
  void lastColumn(int32_t i, int32_t v) {
    if (!haveLast_ || v > lastV_ || (v == lastV_ && i > lastI_)) {
      lastI_ = i;
      lastV_ = v;
      haveLast_ = true;
    }
  }
  // Cells of the bottom row, in any order: the best value, then the cell
  // nearest the diagonal, then the smaller j.
  void bottomRow(int32_t j, int32_t v) {
    const int32_t d = std::abs(refLen_ - j), bd = std::abs(refLen_ - bottomJ_);
    if (!haveBottom_ || v > bottomV_ || (v == bottomV_ && (d < bd || (d == bd && j < bottomJ_)))) {
      bottomJ_ = j;
      bottomV_ = v;
      haveBottom_ = true;
    }
  }
  // Any cell, any order (local mode).
  void anyCell(int32_t i, int32_t j, int32_t v) {
    if (v < localV_) return;
    if (v == localV_) {
      int32_t d = std::abs(i - j), bd = std::abs(localI_ - localJ_);
      if (d > bd || (d == bd && (i > localI_ || (i == localI_ && j >= localJ_)))) return;
    }
    localI_ = i;
    localJ_ = j;
    localV_ = v;
  }
  void corner(int32_t v) { cornerV_ = v; }
  // The best score of a local alignment so far.
  int32_t localScore() const { return localV_; }

  // The chosen cell (i, j) and its score.
  void finish(int32_t& i, int32_t& j, int32_t& score) const {
    if (mode_ == SW_GLOBAL) {
      i = refLen_, j = altLen_, score = cornerV_;
    } else if (mode_ == SW_LOCAL) {
      i = localI_, j = localJ_, score = localV_;
    } else {
      i = lastI_, j = altLen_, score = lastV_;
      if (mode_ != SW_GLOBAL_ALT && haveBottom_ &&
          (bottomV_ > lastV_ ||
           (bottomV_ == lastV_ && std::abs(refLen_ - bottomJ_) < std::abs(lastI_ - altLen_)))) {
        i = refLen_, j = bottomJ_, score = bottomV_;
      }
    }
  }

  bool wantsBottomRow() const { return mode_ == SW_CLIP_ENDS || mode_ == SW_COUNT_ENDS; }

 private:
  int32_t mode_, refLen_, altLen_;
  bool haveLast_ = false, haveBottom_ = false;
  int32_t lastI_ = 0, lastV_ = 0, bottomJ_ = 0, bottomV_ = 0, cornerV_ = 0;
  int32_t localI_ = 0, localJ_ = 0, localV_ = 0;
};

// Offers the value at the last inner position of row o (outer position o)
// to the end-cell rules; the border cell of the last column or bottom row
// goes first.
inline void observeRowEnd(EndPicker& picker, bool ar, int32_t mode, int32_t o, int32_t lastValue,
                          int32_t lastColumnBorder) {
  const bool ends = mode == SW_CLIP_ENDS || mode == SW_GLOBAL_ALT || mode == SW_COUNT_ENDS;
  if (ar) {
    if (o == 0 && picker.wantsBottomRow()) picker.bottomRow(0, 0);
    if (picker.wantsBottomRow()) picker.bottomRow(o + 1, lastValue);
  } else {
    if (o == 0 && ends) picker.lastColumn(0, lastColumnBorder);
    if (ends) picker.lastColumn(o + 1, lastValue);
  }
}

// Offers row o (values H over the inner positions) to the end-cell rules:
// its last value, the whole last row, every cell in local mode.
inline void observeRow(EndPicker& picker, bool ar, int32_t mode, int32_t o, int32_t R, const int32_t* H, int32_t C,
                       int32_t lastColumnBorder) {
  observeRowEnd(picker, ar, mode, o, H[C - 1], lastColumnBorder);
  const bool last = o == R - 1;
  const bool ends = mode == SW_CLIP_ENDS || mode == SW_GLOBAL_ALT || mode == SW_COUNT_ENDS;
  if (last && ar && ends) {
    picker.lastColumn(0, lastColumnBorder);
    for (int32_t c = 0; c < C; ++c) picker.lastColumn(c + 1, H[c]);
  }
  if (last && !ar && picker.wantsBottomRow()) {
    picker.bottomRow(0, 0);
    for (int32_t c = 0; c < C; ++c) picker.bottomRow(c + 1, H[c]);
  }
  if (mode == SW_LOCAL)
    for (int32_t c = 0; c < C; ++c) {
      if (ar) picker.anyCell(c + 1, o + 1, H[c]); else picker.anyCell(o + 1, c + 1, H[c]);
    }
  if (last) picker.corner(H[C - 1]);
}

// Traceback byte of the profile engines: bits 0-1 where the cell's value came
// from (0 diagonal, 1 insertion gap, 2 deletion gap), bit 2 the outer-direction
// gap into the next row opens at this cell, bit 3 the inner-direction gap into
// the next position opens here, bit 4 the value was cut at the floor.
enum : uint8_t { kTbInsertion = 1, kTbDeletion = 2, kTbOuterOpen = 4, kTbInnerOpen = 8, kTbFloored = 16 };

// One row of the profile recurrence over the inner positions [0, C).
// `ar`: alternate rows and reference columns, so the outer-direction gap is the
// insertion; otherwise the reference is outer and the inner gap the insertion.
// Hin/Hout and Vin/Vout may be the same arrays.
struct RowArgs {
  const int32_t* profile;
  int32_t C;
  int32_t diagCarry;  // matrix value above-left of inner position 0
  int32_t innerGap;   // gap value entering inner position 0
  const int32_t* Hin;
  const int32_t* Vin;
  int32_t* Hout;
  int32_t* Vout;
  uint8_t* tb;
  int32_t gapOpen;
  int32_t gapExtend;
  bool local;
  bool ar;
};

inline void fillRowScalar(const RowArgs& a) {
  int32_t d = a.diagCarry, e = a.innerGap;
  const int32_t gO = a.gapOpen, gE = a.gapExtend;
  for (int32_t c = 0; c < a.C; ++c) {
    int32_t diag = d + a.profile[c];
    d = a.Hin[c];
    int32_t V = a.Vin[c];
    int32_t ins = a.ar ? V : e, del = a.ar ? e : V;
    uint8_t byte;
    int32_t value;
    if (diag >= ins && diag >= del) {
      value = diag, byte = 0;
    } else if (ins >= del) {
      value = ins, byte = kTbInsertion;
    } else {
      value = del, byte = kTbDeletion;
    }
    if (a.local && value <= 0) {
      value = 0;
      byte |= kTbFloored;
    }
    int32_t open = value + gO;
    if (open > V + gE) {
      a.Vout[c] = open;
      byte |= kTbOuterOpen;
    } else {
      a.Vout[c] = V + gE;
    }
    if (open > e + gE) {
      e = open;
      byte |= kTbInnerOpen;
    } else {
      e += gE;
    }
    a.Hout[c] = value;
    a.tb[c] = byte;
  }
}

// fillRow on eight 32-bit lanes, for the SSE4.1 forms on processors with
// AVX2 (fillRowAVX2Supported); the values and traceback bytes of the scalar
// row.
void fillRowAVX2(const RowArgs& a);
bool fillRowAVX2Supported();

// A whole plain alignment for the vector forms that fill by blocks of the
// row rather than row by row through fillRow.
struct MatrixArgs {
  const char* outer;
  int32_t R;
  int32_t C;
  const int32_t* profile;  // 32-bit profile rows of `stride` entries
  int32_t profileRows;
  const uint8_t* symbolIndex;
  uint8_t* tb;  // R rows of `stride` bytes
  int32_t stride;  // a multiple of 8
  int32_t gapOpen;
  int32_t gapExtend;
  int32_t mode;
  bool global;  // border values gapOpen + k x gapExtend, else 0
  bool ar;
  int32_t lastColumnBorder;
  int16_t* narrow;  // (profileRows + 2) x stride entries for the 16-bit fill
  int32_t* bases;   // stride / 8 + C entries for the 16-bit fill
};

// Walks the traceback bytes from the start cell (outer index row, inner
// index col, 0-based; -1 for a border) and finishes the CIGAR by mode.
// Appends to cigar in reverse order; returns the offset.
int32_t profileTraceback(const uint8_t* tb, int32_t stride, int32_t row, int32_t col, bool ar, int32_t mode,
                         int32_t trailing, Cigar& cigar);

// The walk and finish of profileTraceback from a given state (0 diagonal,
// 1 outer-direction gap, 2 inner-direction gap) at a cell; appends in reverse
// order without reversing.
int32_t profileTracebackFrom(const uint8_t* tb, int32_t stride, int32_t row, int32_t col, int32_t state, bool ar,
                             int32_t mode, Cigar& cigar);

// The reference engine: full matrices; `marked` makes it the marked aligner.
void origAlign(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
               const SWParameters& p, int32_t mode, bool marked);

// Reverses cigar[from, end).
void reverseFrom(Cigar& cigar, size_t from);

}  // namespace SMITHWATERMAN::detail

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/SWEngines.h"
#include "base/error.h"

namespace SMITHWATERMAN {

namespace {

using detail::EndPicker;
using detail::observeRow;
using detail::RowArgs;

// `swdbg`: the column-wise traceback prints every cell it visits.
bool tracebackDebug() {
  static const bool on = [] {
    const char* v = std::getenv("swdbg");
    return v && std::atoi(v) != 0;
  }();
  return on;
}

int32_t stitchSetting() {
  static const int32_t value = [] {
    const char* v = std::getenv("stitch");
    return v ? std::atoi(v) : 1;
  }();
  return value;
}

// Border value b(k): the score of reaching position k of a border.
struct Borders {
  bool global;
  int32_t gO, gE;
  int32_t operator()(int32_t k) const { return global ? gO + k * gE : 0; }
};

// Rows are padded to whole vector blocks.
int32_t paddedWidth(int32_t C) { return (C + 7) & ~7; }

int32_t profileRows(const SWParameters& p) { return p.baseIndex ? p.alphabetSize : 5; }

// Symbols named by the alphabet; rows past its end match nothing.
int32_t alphabetLength(const SWParameters& p) {
  if (!p.alphabet) return 5;
  return p.alphabetSize > 0 ? p.alphabetSize : static_cast<int32_t>(std::strlen(p.alphabet));
}

// Row k, position c: the score of symbol k against the inner byte at c.
void buildProfile(int32_t* profile, int32_t stride, const char* inner, int32_t C, const SWParameters& p) {
  const uint8_t* idx = detail::symbolIndex(p);
  const char* alphabet = p.alphabet ? p.alphabet : "ACGTN";
  const int32_t A = profileRows(p), width = detail::matrixWidth(p), named = alphabetLength(p);
  for (int32_t k = 0; k < A; ++k) {
    int32_t* row = profile + static_cast<size_t>(k) * stride;
    for (int32_t c = 0; c < C; ++c) {
      const uint8_t b = static_cast<uint8_t>(inner[c]);
      row[c] = p.w_matrix ? p.w_matrix[k * width + idx[b]]
                          : (k < named && alphabet[k] == inner[c] ? p.match : p.mismatch);
    }
    for (int32_t c = C; c < stride; ++c) row[c] = 0;
  }
}

void borderRows(int32_t* H, int32_t* V, int32_t C, int32_t stride, const Borders& b) {
  for (int32_t c = 0; c < C; ++c) H[c] = b(c), V[c] = H[c] + b.gO;
  for (int32_t c = C; c < stride; ++c) H[c] = V[c] = detail::kNegInf;
}

// Settles the start cell and traces back.
void finishAlignment(SWResult& result, const EndPicker& picker, const uint8_t* tb, int32_t stride, bool ar,
                     int32_t mode, int32_t altLen) {
  int32_t i, j, score;
  picker.finish(i, j, score);
  result.score = score;
  result.refEnd = i;
  result.altEnd = j;
  result.offset = ar ? detail::profileTraceback(tb, stride, j - 1, i - 1, true, mode, altLen - j, *result.cigar)
                     : detail::profileTraceback(tb, stride, i - 1, j - 1, false, mode, altLen - j, *result.cigar);
}

}  // namespace

namespace detail {

int32_t profileTraceback(const uint8_t* tb, int32_t stride, int32_t row, int32_t col, bool ar, int32_t mode,
                         int32_t trailing, Cigar& cigar) {
  const size_t from = cigar.size();
  if (trailing > 0) cigar.pushMerge(trailing, mode == SW_COUNT_ENDS ? CIGAR_M : CIGAR_S);
  const int32_t offset = profileTracebackFrom(tb, stride, row, col, 0, ar, mode, cigar);
  reverseFrom(cigar, from);
  return offset;
}

int32_t profileTracebackFrom(const uint8_t* tb, int32_t stride, int32_t row, int32_t col, int32_t state, bool ar,
                             int32_t mode, Cigar& cigar) {
  // States: 0 diagonal, 1 outer-direction gap, 2 inner-direction gap.
  const uint32_t opOf[3] = {CIGAR_M, ar ? CIGAR_I : CIGAR_D, ar ? CIGAR_D : CIGAR_I};
  const int32_t fromSource[3] = {0, ar ? 1 : 2, ar ? 2 : 1};
  while (row >= 0 && col >= 0) {
    const uint8_t b = tb[static_cast<size_t>(row) * stride + col];
    if (b & kTbFloored) break;
    const int32_t source = fromSource[b & 3];
    if (ar && tracebackDebug()) {
      // The cell's choices as next states: inner gap (D) continues or opens,
      // outer gap (I) continues or opens, where the value came from.
      static const char kStates[] = "MID.";
      std::fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", row, col, state, (b & kTbInnerOpen) ? 'M' : 'D',
                   (b & kTbOuterOpen) ? 'M' : 'I', kStates[source]);
    }
    if (state == 0) {
      state = source;
    } else if (state == 1) {
      state = (b & kTbOuterOpen) ? source : 1;
    } else {
      state = (b & kTbInnerOpen) ? source : 2;
    }
    cigar.pushMerge(1, opOf[state]);
    if (state == 0) {
      --row, --col;
    } else if (state == 1) {
      --row;
    } else {
      --col;
    }
  }
  const int32_t remRef = (ar ? col : row) + 1, remAlt = (ar ? row : col) + 1;
  int32_t offset;
  switch (mode) {
    case SW_CLIP_ENDS:
    case SW_LOCAL:
      cigar.pushMerge(remAlt, CIGAR_S);
      offset = remRef;
      break;
    case SW_COUNT_ENDS:
      cigar.pushMerge(remAlt, CIGAR_M);
      offset = remRef - remAlt;
      break;
    default:
      cigar.pushMerge(remRef, CIGAR_D);
      cigar.pushMerge(remAlt, CIGAR_I);
      offset = 0;
      break;
  }
  return offset;
}

}  // namespace detail

void SWEngineBase::setReference(const char* ref, int32_t refLen, int32_t, const SWParameters& parameters,
                                int32_t mode) {
  ref_ = ref, refLen_ = refLen, parameters_ = &parameters, mode_ = mode;
}

void SWEngineBase::alignToReference(const char* alt, int32_t altLen, SWResult& result, int32_t) {
  if (!parameters_) throw InvalidArgument(ERROR_MESSAGE("Smith-Waterman alignment to a kept reference before setReference"));
  align(result, ref_, refLen_, alt, altLen, *parameters_, mode_);
}

void SWEngineBase::alignProfile(SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
                                const SWParameters& p, int32_t mode, bool ar) {
  detail::checkLengths(refLen, altLen);
  const char* outer = ar ? alt : ref;
  const char* inner = ar ? ref : alt;
  const int32_t R = ar ? altLen : refLen, C = ar ? refLen : altLen;
  const int32_t stride = paddedWidth(C);
  const int32_t A = profileRows(p);
  const size_t need = static_cast<size_t>(A + 2) * stride;
  int32_t* H = workRows_.get(need);
  int32_t* V = H + stride;
  int32_t* profile = V + stride;
  uint8_t* tb = workTraceback_.get(static_cast<size_t>(R) * stride);
  buildProfile(profile, stride, inner, C, p);
  const Borders b{mode == SW_GLOBAL || mode == SW_GLOBAL_ALT, p.gapOpen, p.gapExtend};
  borderRows(H, V, C, stride, b);
  const uint8_t* idx = detail::symbolIndex(p);
  EndPicker picker(mode, refLen, altLen);
  const int32_t lastColumnBorder = b(altLen - 1);
  // Buffers of the block-wise vector fill, sized here in baseline code.
  int16_t* narrow = workNarrow_.get(need);
  int32_t* bases = workBases_.get(static_cast<size_t>(stride / 8 + C));
  const detail::MatrixArgs whole{outer, R, C, profile, A, idx, tb, stride, p.gapOpen, p.gapExtend, mode, b.global, ar,
                                 lastColumnBorder, narrow, bases};
  for (int32_t o = fillMatrix(whole, picker) ? R : 0; o < R; ++o) {
    RowArgs args{profile + static_cast<size_t>(idx[static_cast<uint8_t>(outer[o])]) * stride,
                 C,
                 o == 0 ? 0 : b(o - 1),
                 b(o) + p.gapOpen,
                 H, V, H, V,
                 tb + static_cast<size_t>(o) * stride,
                 p.gapOpen, p.gapExtend, mode == SW_LOCAL, ar};
    fillRow(args);
    observeRow(picker, ar, mode, o, R, H, C, lastColumnBorder);
  }
  finishAlignment(result, picker, tb, stride, ar, mode, altLen);
}

SWEngineAR::SWEngineAR() : stitch_(stitchSetting()) {}

void SWEngineAR::setReference(const char* ref, int32_t refLen, int32_t maxAltLen, const SWParameters& parameters,
                              int32_t mode) {
  SWEngineBase::setReference(ref, refLen, maxAltLen, parameters, mode);
  keptRows_ = 0;
  keptBackRows_ = 0;
  rowsComputed_ = 0;
  maxAltLen_ = 0;
  if (!incremental()) return;
  if (refLen <= 0 || maxAltLen < 0)
    throw InvalidArgument(ERROR_MESSAGE("Smith-Waterman reference of %d bases with alternates up to %d bases",
                                        refLen, maxAltLen));
  maxAltLen_ = maxAltLen;
  stride_ = paddedWidth(refLen);
  const size_t rows = static_cast<size_t>(maxAltLen) + 1;
  profile_.resize(static_cast<size_t>(profileRows(parameters)) * stride_);
  buildProfile(profile_.data(), stride_, ref, refLen, parameters);
  // Only row 0 and the profile are set here: the rows below are filled
  // before they are read, as are the backward rows and the marks.
  H_ = workH_.get(rows * stride_);
  V_ = workV_.get(rows * stride_);
  tb_ = workTb_.get(static_cast<size_t>(maxAltLen) * stride_);
  keptPrefix_.resize(maxAltLen);
  const size_t backward = static_cast<size_t>(maxAltLen) * (refLen + 1);
  BH_ = workBH_.get(backward);
  BV_ = workBV_.get(backward);
  BE_ = workBE_.get(backward);
  marks_ = workMarks_.get(backward);
  keptSuffix_.resize(maxAltLen);
  const Borders b{mode == SW_GLOBAL || mode == SW_GLOBAL_ALT, parameters.gapOpen, parameters.gapExtend};
  borderRows(H_, V_, refLen, stride_, b);
}

namespace {

// Floor of the backward scores: far below any score, far enough above the
// 32-bit limit that adding scores to it cannot wrap.
constexpr int32_t kBackNeg = -(1 << 29);

enum NodeKind : int32_t { kNodeH = 0, kNodeV = 1, kNodeE = 2 };

}  // namespace

// Best scores to an end from the nodes of alternate position o = altLen-1-r:
// H the cell's value, V an insertion gap ending at the cell, E a deletion
// gap ending there; the moves and scores are those of the forward recurrence.
void SWEngineAR::computeBackwardRow(const char* alt, int32_t altLen, int32_t r) {
  const SWParameters& p = *parameters_;
  const int32_t R = refLen_, W = R + 1, gO = p.gapOpen, gE = p.gapExtend;
  const int32_t o = altLen - 1 - r;
  int32_t* bh = &BH_[size_t(r) * W];
  int32_t* bv = &BV_[size_t(r) * W];
  int32_t* be = &BE_[size_t(r) * W];
  auto floor = [](int32_t v) { return v < kBackNeg ? kBackNeg : v; };
  // x[k], k = c + 1: the best through the cell's moves other than a deletion
  // along the row (an end, a diagonal step or a gap into the next row).
  backX_.resize(W);
  int32_t* x = backX_.data();
  if (r == 0) {
    // The last alternate position: nothing below, ends by mode.
    for (int32_t k = 0; k < W; ++k) {
      const bool end = mode_ != SW_GLOBAL || k == W - 1;
      x[k] = end ? 0 : kBackNeg;
    }
  } else {
    const int32_t* nh = &BH_[size_t(r - 1) * W];
    const int32_t* nv = &BV_[size_t(r - 1) * W];
    const int32_t* next = profile_.data() + size_t(detail::symbolIndex(p)[static_cast<uint8_t>(alt[o + 1])]) * stride_;
    for (int32_t k = 0; k < W - 1; ++k) x[k] = next[k] + nh[k + 1];
    const bool endColumn = mode_ == SW_CLIP_ENDS || mode_ == SW_COUNT_ENDS;
    x[W - 1] = endColumn ? 0 : kBackNeg;
    for (int32_t k = 1; k < W; ++k) x[k] = std::max(x[k], gO + nv[k]);
    const bool global = mode_ == SW_GLOBAL || mode_ == SW_GLOBAL_ALT;
    x[0] = std::max(x[0], (global ? gE : 0) + nh[0]);  // down the border column
    for (int32_t k = 1; k < W; ++k) bv[k] = gE + nv[k];
  }
  // The deletion gap runs from right to left.
  int32_t after = kBackNeg;  // BE of the position to the right
  for (int32_t k = W - 1; k >= 1; --k) {
    const int32_t h = floor(std::max(x[k], gO + after));
    bh[k] = h;
    after = be[k] = floor(std::max(h, gE + after));
    bv[k] = r == 0 ? h : floor(std::max(h, bv[k]));
  }
  bh[0] = floor(std::max(x[0], gO + after));
  be[0] = bv[0] = kBackNeg;
}

// The forward rows 0..J and the backward rows J+1..altLen-1 meet at the
// junction: every best path crosses from row J to row J+1 by a diagonal step,
// an insertion gap or the border column.  The nodes of the backward rows on
// best paths are found by following the moves that keep the best score from
// the junction; a node's forward score is then the total minus its backward
// score, which is all the forward traceback needs to make the choices it
// would make with the full matrix (diagonal before insertion before deletion,
// a continuing gap before an opening one).
bool SWEngineAR::alignTwoSided(const char* alt, int32_t L, int32_t E, SWResult& result) {
  const SWParameters& p = *parameters_;
  const int32_t R = refLen_, W = R + 1, J = E - 1, gO = p.gapOpen, gE = p.gapExtend, mode = mode_;
  const size_t stride = stride_;
  const Borders b{mode == SW_GLOBAL || mode == SW_GLOBAL_ALT, gO, gE};
  const uint8_t* idx = detail::symbolIndex(p);
  auto FH = [&](int32_t o, int32_t c) -> int64_t {  // o <= J
    if (c < 0) return o < 0 ? 0 : b(o);
    return H_[size_t(o + 1) * stride + c];
  };
  auto FV = [&](int32_t o, int32_t c) -> int64_t { return V_[size_t(o) * stride + c]; };
  auto at = [&](int32_t o, int32_t c) { return size_t(L - 1 - o) * W + (c + 1); };
  auto BH = [&](int32_t o, int32_t c) -> int64_t { return BH_[at(o, c)]; };
  auto BV = [&](int32_t o, int32_t c) -> int64_t { return BV_[at(o, c)]; };
  auto BE = [&](int32_t o, int32_t c) -> int64_t { return BE_[at(o, c)]; };
  auto score = [&](int32_t o, int32_t c) -> int64_t {
    return profile_[size_t(idx[static_cast<uint8_t>(alt[o])]) * stride + c];
  };
  const int64_t stepJ = b.global ? (J < 0 ? gO : gE) : 0;

  // Junction and the ends before it.
  int64_t Mj = INT64_MIN;
  for (int32_t c = -1; c <= R - 2; ++c) Mj = std::max(Mj, FH(J, c) + score(J + 1, c + 1) + BH(J + 1, c + 1));
  for (int32_t c = 0; c < R; ++c) Mj = std::max(Mj, FV(J + 1, c) + BV(J + 1, c));
  Mj = std::max(Mj, FH(J, -1) + stepJ + BH(J + 1, -1));
  EndPicker picker(mode, R, L);
  int64_t M = Mj;
  if (mode == SW_CLIP_ENDS || mode == SW_COUNT_ENDS) {
    picker.bottomRow(0, 0);
    M = std::max<int64_t>(M, 0);
    for (int32_t o = 0; o <= J; ++o) {
      picker.bottomRow(o + 1, static_cast<int32_t>(FH(o, R - 1)));
      M = std::max(M, FH(o, R - 1));
    }
  }

  // Best paths through the backward rows.
  if (Mj == M) {
    std::fill(marks_, marks_ + size_t(L - 1 - J) * W, 0);
    pending_.clear();
    auto visit = [&](int32_t kind, int32_t o, int32_t c) {
      uint8_t& m = marks_[at(o, c)];
      if (m & (1 << kind)) return;
      m |= static_cast<uint8_t>(1 << kind);
      pending_.push_back((int64_t(o) * W + (c + 1)) * 3 + kind);
    };
    for (int32_t c = -1; c <= R - 2; ++c)
      if (FH(J, c) + score(J + 1, c + 1) + BH(J + 1, c + 1) == M) visit(kNodeH, J + 1, c + 1);
    for (int32_t c = 0; c < R; ++c)
      if (FV(J + 1, c) + BV(J + 1, c) == M) visit(kNodeV, J + 1, c);
    if (FH(J, -1) + stepJ + BH(J + 1, -1) == M) visit(kNodeH, J + 1, -1);
    const int64_t borderStep = b.global ? gE : 0;
    while (!pending_.empty()) {
      const int64_t node = pending_.back();
      pending_.pop_back();
      const int32_t kind = static_cast<int32_t>(node % 3);
      const int32_t o = static_cast<int32_t>(node / 3 / W), c = static_cast<int32_t>(node / 3 % W) - 1;
      const bool below = o + 1 <= L - 1, right = c + 1 <= R - 1;
      if (kind == kNodeH) {
        const int64_t h = BH(o, c);
        if (h == 0) {
          if (mode == SW_GLOBAL) {
            if (o == L - 1 && c == R - 1) picker.corner(static_cast<int32_t>(M));
          } else {
            if (o == L - 1) picker.lastColumn(c + 1, static_cast<int32_t>(M));
            if (c == R - 1 && mode != SW_GLOBAL_ALT) picker.bottomRow(o + 1, static_cast<int32_t>(M));
          }
        }
        if (below && right && h == score(o + 1, c + 1) + BH(o + 1, c + 1)) visit(kNodeH, o + 1, c + 1);
        if (below && c >= 0 && h == gO + BV(o + 1, c)) visit(kNodeV, o + 1, c);
        if (right && h == gO + BE(o, c + 1)) visit(kNodeE, o, c + 1);
        if (below && c < 0 && h == borderStep + BH(o + 1, -1)) visit(kNodeH, o + 1, -1);
      } else if (kind == kNodeV) {
        const int64_t v = BV(o, c);
        if (v == BH(o, c)) visit(kNodeH, o, c);
        if (below && v == gE + BV(o + 1, c)) visit(kNodeV, o + 1, c);
      } else {
        const int64_t e = BE(o, c);
        if (e == BH(o, c)) visit(kNodeH, o, c);
        if (right && e == gE + BE(o, c + 1)) visit(kNodeE, o, c + 1);
      }
    }
  }
  int32_t i, j, best;
  picker.finish(i, j, best);
  if (best != M) return false;
  result.score = best;
  result.refEnd = i;
  result.altEnd = j;

  // Traceback: through the backward rows by the marks, then by the forward
  // traceback bytes from the junction row up.
  Cigar& cigar = *result.cigar;
  const size_t from = cigar.size();
  if (L - j > 0) cigar.pushMerge(L - j, mode == SW_COUNT_ENDS ? CIGAR_M : CIGAR_S);
  auto marked = [&](int32_t kind, int32_t o, int32_t c) { return (marks_[at(o, c)] >> kind & 1) != 0; };
  int32_t o = j - 1, c = i - 1, kind = kNodeH;
  int32_t offset = 0;
  if (o <= J) {
    offset = detail::profileTracebackFrom(tb_, stride_, o, c, 0, true, mode, cigar);
  } else {
    for (int32_t guard = 0;; ++guard) {
      if (guard > 3 * (L + R + 2)) return false;
      if (kind == kNodeH) {
        if (c < 0) {
          offset = detail::profileTracebackFrom(tb_, stride_, o, -1, 0, true, mode, cigar);
          break;
        }
        if (!marked(kNodeH, o, c)) return false;
        const int64_t target = BH(o, c), w = score(o, c);
        const bool diagonal = o - 1 <= J ? FH(o - 1, c - 1) + w == M - target
                                         : marked(kNodeH, o - 1, c - 1) && BH(o - 1, c - 1) == w + target;
        if (diagonal) {
          cigar.pushMerge(1, CIGAR_M);
          --o, --c;
          if (o <= J) {
            offset = detail::profileTracebackFrom(tb_, stride_, o, c, 0, true, mode, cigar);
            break;
          }
        } else if (marked(kNodeV, o, c) && BV(o, c) == target) {
          kind = kNodeV;
        } else if (marked(kNodeE, o, c) && BE(o, c) == target) {
          kind = kNodeE;
        } else {
          return false;
        }
      } else if (kind == kNodeV) {
        cigar.pushMerge(1, CIGAR_I);
        if (o - 1 <= J) {
          offset = detail::profileTracebackFrom(tb_, stride_, o - 1, c, 1, true, mode, cigar);
          break;
        }
        if (!(marked(kNodeV, o - 1, c) && BV(o - 1, c) == gE + BV(o, c))) kind = kNodeH;
        --o;
      } else {
        cigar.pushMerge(1, CIGAR_D);
        if (c - 1 < 0) {
          offset = detail::profileTracebackFrom(tb_, stride_, o, -1, 2, true, mode, cigar);
          break;
        }
        if (!(marked(kNodeE, o, c - 1) && BE(o, c - 1) == gE + BE(o, c))) kind = kNodeH;
        --c;
      }
    }
  }
  detail::reverseFrom(cigar, from);
  result.offset = offset;
  return true;
}

// Plans which rows to reuse and to compute: the forward rows of the prefix
// shared with the previous alternate, the backward rows of the shared suffix;
// with a split hint, the rows after it are computed backward so that the next
// alternate, which shares the suffix from there, reuses them.
void SWEngineAR::alignToReference(const char* alt, int32_t altLen, SWResult& result, int32_t split) {
  if (!parameters_) throw InvalidArgument(ERROR_MESSAGE("Smith-Waterman alignment to a kept reference before setReference"));
  if (!incremental()) {
    align(result, ref_, refLen_, alt, altLen, *parameters_, mode_);
    return;
  }
  detail::checkLengths(refLen_, altLen);
  if (altLen > maxAltLen_)
    throw InvalidArgument(ERROR_MESSAGE("Smith-Waterman alternate of %d bases is longer than the %d bases given with the reference",
                                        altLen, maxAltLen_));
  const SWParameters& p = *parameters_;
  const int32_t L = altLen;
  int32_t F = 0, B = 0;
  if (stitch_ == 1) {
    const int32_t limit = std::min(keptRows_, L);
    while (F < limit && keptPrefix_[F] == alt[F]) ++F;
    // Backward row r depends on the last r bases.
    int32_t suffix = 0;
    const int32_t kept = std::min(keptBackRows_, L);
    while (suffix < kept && keptSuffix_[suffix] == alt[L - 1 - suffix]) ++suffix;
    B = std::min(kept, suffix + 1);
  }
  int32_t E;
  if (F + B >= L) {
    E = F;
  } else if (split < 0 || split >= L - B) {
    E = L - B;
  } else {
    E = std::max(split, F);
  }
  const int32_t G = L - E;
  const Borders b{mode_ == SW_GLOBAL || mode_ == SW_GLOBAL_ALT, p.gapOpen, p.gapExtend};
  const uint8_t* idx = detail::symbolIndex(p);
  const size_t stride = stride_;
  for (int32_t o = F; o < E; ++o) {
    RowArgs args{profile_.data() + idx[static_cast<uint8_t>(alt[o])] * stride,
                 refLen_,
                 o == 0 ? 0 : b(o - 1),
                 b(o) + p.gapOpen,
                 H_ + o * stride, V_ + o * stride,
                 H_ + (o + 1) * stride, V_ + (o + 1) * stride,
                 tb_ + o * stride,
                 p.gapOpen, p.gapExtend, false, true};
    fillRow(args);
    keptPrefix_[o] = alt[o];
  }
  const int32_t reused = std::min(B, G);
  for (int32_t r = reused; r < G; ++r) computeBackwardRow(alt, L, r);
  for (int32_t r = 0; r < G; ++r) keptSuffix_[r] = alt[L - 1 - r];
  keptRows_ = E;
  keptBackRows_ = G;
  rowsComputed_ = (E - F) + (G - reused);
  if (G > 0) {
    const size_t from = result.cigar->size();
    if (alignTwoSided(alt, L, E, result)) return;
    // Not expected: the halves disagreed.  Align plainly and keep nothing.
    result.cigar->resize(from);
    keptRows_ = keptBackRows_ = 0;
    align(result, ref_, refLen_, alt, altLen, p, mode_);
    return;
  }
  EndPicker picker(mode_, refLen_, L);
  for (int32_t o = 0; o < L; ++o)
    observeRow(picker, true, mode_, o, L, H_ + (o + 1) * stride, refLen_, b(L - 1));
  finishAlignment(result, picker, tb_, stride_, true, mode_, L);
}

}  // namespace SMITHWATERMAN

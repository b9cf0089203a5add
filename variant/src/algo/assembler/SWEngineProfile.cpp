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
  if (workRows_.size() < need) workRows_.resize(need);
  const size_t tbNeed = static_cast<size_t>(R) * stride;
  if (workTraceback_.size() < tbNeed) workTraceback_.resize(tbNeed);
  int32_t* H = workRows_.data();
  int32_t* V = H + stride;
  int32_t* profile = V + stride;
  uint8_t* tb = workTraceback_.data();
  buildProfile(profile, stride, inner, C, p);
  const Borders b{mode == SW_GLOBAL || mode == SW_GLOBAL_ALT, p.gapOpen, p.gapExtend};
  borderRows(H, V, C, stride, b);
  const uint8_t* idx = detail::symbolIndex(p);
  EndPicker picker(mode, refLen, altLen);
  const int32_t lastColumnBorder = b(altLen - 1);
  // Buffers of the block-wise vector fill, sized here in baseline code.
  if (workNarrow_.size() < need) workNarrow_.resize(need);
  if (workBases_.size() < static_cast<size_t>(stride / 8 + C)) workBases_.resize(stride / 8 + C);
  const detail::MatrixArgs whole{outer, R, C, profile, A, idx, tb, stride, p.gapOpen, p.gapExtend, mode, b.global, ar,
                                 lastColumnBorder};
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
  H_.resize(rows * stride_);
  V_.resize(rows * stride_);
  tb_.resize(static_cast<size_t>(maxAltLen) * stride_);
  keptPrefix_.resize(maxAltLen);
  const Borders b{mode == SW_GLOBAL || mode == SW_GLOBAL_ALT, parameters.gapOpen, parameters.gapExtend};
  borderRows(H_.data(), V_.data(), refLen, stride_, b);
}

// Row o of the matrix depends only on the reference and the first o + 1
// alternate bases, so the rows of the prefix shared with the previous
// alternate are kept as they are.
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
  int32_t F = 0;
  if (stitch_ == 1) {
    const int32_t limit = std::min(keptRows_, altLen);
    while (F < limit && keptPrefix_[F] == alt[F]) ++F;
  }
  const Borders b{mode_ == SW_GLOBAL || mode_ == SW_GLOBAL_ALT, p.gapOpen, p.gapExtend};
  const uint8_t* idx = detail::symbolIndex(p);
  const size_t stride = stride_;
  for (int32_t o = F; o < altLen; ++o) {
    RowArgs args{profile_.data() + idx[static_cast<uint8_t>(alt[o])] * stride,
                 refLen_,
                 o == 0 ? 0 : b(o - 1),
                 b(o) + p.gapOpen,
                 H_.data() + o * stride, V_.data() + o * stride,
                 H_.data() + (o + 1) * stride, V_.data() + (o + 1) * stride,
                 tb_.data() + o * stride,
                 p.gapOpen, p.gapExtend, false, true};
    fillRow(args);
    keptPrefix_[o] = alt[o];
  }
  keptRows_ = altLen;
  rowsComputed_ = altLen - F;
  EndPicker picker(mode_, refLen_, altLen);
  for (int32_t o = 0; o < altLen; ++o)
    observeRow(picker, true, mode_, o, altLen, H_.data() + (o + 1) * stride, refLen_, b(altLen - 1));
  finishAlignment(result, picker, tb_.data(), stride_, true, mode_, altLen);
}

}  // namespace SMITHWATERMAN

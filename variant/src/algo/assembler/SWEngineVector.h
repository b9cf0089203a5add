// The row recurrence with four 32-bit lanes per register.  Included only by
// the files compiled for the instruction set of each form, inside an
// anonymous namespace, so no form's code is shared with another's.
//
// The inner-direction gap is a prefix maximum over the lanes.  It leaves out
// a gap reopening from its own value (gap + gapOpen), which never wins when
// gapOpen <= gapExtend; other scoring sets take the scalar row.
#include <tmmintrin.h>

#include <cstring>

#include "algo/assembler/SWEngineDetail.h"

namespace {

using SMITHWATERMAN::detail::RowArgs;

// Lane k of the result: lane k - 1 of v, lane 0 taken from lane 3 of carry.
inline __m128i shiftUp1(__m128i v, __m128i carry) { return _mm_alignr_epi8(v, carry, 12); }
inline __m128i shiftUp2(__m128i v, __m128i carry) { return _mm_alignr_epi8(v, carry, 8); }
inline int32_t lane3(__m128i v) { return _mm_cvtsi128_si32(_mm_shuffle_epi32(v, 0xff)); }

template <class Max>
void fillRowVector(const RowArgs& a, Max max) {
  // Magnitudes this large could wrap next to the -2^30 fill value.
  if (a.gapOpen > a.gapExtend || a.gapOpen < -(1 << 24) || a.gapExtend < -(1 << 24)) {
    SMITHWATERMAN::detail::fillRowScalar(a);
    return;
  }
  const __m128i gO = _mm_set1_epi32(a.gapOpen), gE = _mm_set1_epi32(a.gapExtend);
  const __m128i gE2 = _mm_set1_epi32(2 * a.gapExtend);
  const __m128i gEk = _mm_setr_epi32(a.gapExtend, 2 * a.gapExtend, 3 * a.gapExtend, 4 * a.gapExtend);
  const __m128i negInf = _mm_set1_epi32(SMITHWATERMAN::detail::kNegInf);
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2);
  const __m128i outerBit = _mm_set1_epi32(SMITHWATERMAN::detail::kTbOuterOpen);
  const __m128i innerBit = _mm_set1_epi32(SMITHWATERMAN::detail::kTbInnerOpen);
  const __m128i flooredBit = _mm_set1_epi32(SMITHWATERMAN::detail::kTbFloored);
  int32_t d = a.diagCarry, e = a.innerGap;
  for (int32_t c = 0; c < a.C; c += 4) {
    const __m128i Hp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.Hin + c));
    const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.Vin + c));
    const __m128i P = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.profile + c));
    const __m128i diag = _mm_add_epi32(shiftUp1(Hp, _mm_set1_epi32(d)), P);
    d = lane3(Hp);
    __m128i x = max(diag, V);
    if (a.local) x = max(x, zero);
    // Gap leaving lane k: max(e + (k+1) gE, max over j <= k of x_j + gO + (k-j) gE).
    __m128i t = _mm_add_epi32(x, gO);
    t = max(t, _mm_add_epi32(shiftUp1(t, negInf), gE));
    t = max(t, _mm_add_epi32(shiftUp2(t, negInf), gE2));
    const __m128i eVec = _mm_set1_epi32(e);
    const __m128i eOut = max(t, _mm_add_epi32(eVec, gEk));
    const __m128i eIn = shiftUp1(eOut, eVec);
    e = lane3(eOut);
    const __m128i H = max(x, eIn);
    // Where the value came from: the diagonal wins ties, then the insertion.
    const __m128i ins = a.ar ? V : eIn, del = a.ar ? eIn : V;
    const __m128i insWins = _mm_cmpgt_epi32(ins, diag);
    const __m128i delWins = _mm_cmpgt_epi32(del, max(diag, ins));
    __m128i byte = _mm_or_si128(_mm_and_si128(delWins, two), _mm_andnot_si128(delWins, _mm_and_si128(insWins, one)));
    if (a.local) byte = _mm_or_si128(byte, _mm_andnot_si128(_mm_cmpgt_epi32(max(diag, max(ins, del)), zero), flooredBit));
    const __m128i open = _mm_add_epi32(H, gO);
    const __m128i vExt = _mm_add_epi32(V, gE);
    byte = _mm_or_si128(byte, _mm_and_si128(_mm_cmpgt_epi32(open, vExt), outerBit));
    byte = _mm_or_si128(byte, _mm_and_si128(_mm_cmpgt_epi32(open, _mm_add_epi32(eIn, gE)), innerBit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a.Hout + c), H);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a.Vout + c), max(open, vExt));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(byte, byte), byte);
    const int32_t four = _mm_cvtsi128_si32(packed);
    std::memcpy(a.tb + c, &four, 4);
  }
}

}  // namespace

namespace {

using SMITHWATERMAN::detail::EndPicker;
using SMITHWATERMAN::detail::MatrixArgs;

inline int16_t clamp16(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
inline __m128i shiftUp16By1(__m128i v, __m128i carry) { return _mm_alignr_epi8(v, carry, 14); }
inline __m128i shiftUp16By2(__m128i v, __m128i carry) { return _mm_alignr_epi8(v, carry, 12); }
inline __m128i shiftUp16By4(__m128i v, __m128i carry) { return _mm_alignr_epi8(v, carry, 8); }
inline int16_t lane(__m128i v, int k) {
  alignas(16) int16_t t[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(t), v);
  return t[k];
}
template <int k>
inline int16_t laneOf(__m128i v) {
  return static_cast<int16_t>(_mm_extract_epi16(v, k));
}
inline int16_t horizontalMax16(__m128i v) {
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0x4e));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0xb1));
  v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, 0xb1));
  return static_cast<int16_t>(_mm_cvtsi128_si32(v));
}

// The plain fill with eight 16-bit lanes: each block of eight inner positions
// keeps its scores as differences from a 32-bit base, the absolute score of
// its first lane in the row last computed.  Within a block cells differ by a
// few substitution and gap scores, so the differences fit 16 bits for the
// scoring sets accepted here; a gap far below its block saturates at the
// bottom of the range, where it loses every comparison it would lose anyway.
// Returns false (nothing done) for scoring sets that could leave that range.
// The arguments' `narrow` and `bases` buffers are sized by the caller, so
// nothing here instantiates library code for this file's instruction set.
bool fillMatrix16(const MatrixArgs& a, EndPicker& picker) {
  const int32_t gOs = a.gapOpen, gEs = a.gapExtend;
  if (gOs > gEs || gEs > 0) return false;
  int64_t maxScore = 0;
  for (int32_t k = 0; k < a.profileRows; ++k)
    for (int32_t c = 0; c < a.C; ++c) {
      const int64_t v = a.profile[int64_t(k) * a.stride + c];
      if (v > maxScore) maxScore = v;
      if (-v > maxScore) maxScore = -v;
    }
  if (16 * (maxScore - int64_t(gOs)) - 8 * int64_t(gEs) >= 30000) return false;

  const int32_t nb = a.stride / 8, C = a.C, R = a.R;
  int16_t* profile = a.narrow;
  int32_t* bases = a.bases;
  int16_t* Hd = profile + size_t(a.profileRows) * a.stride;
  int16_t* Vd = Hd + a.stride;
  for (int32_t k = 0; k < a.profileRows; ++k)
    for (int32_t c = 0; c < a.stride; ++c)
      profile[size_t(k) * a.stride + c] = c < C ? static_cast<int16_t>(a.profile[size_t(k) * a.stride + c]) : 0;
  auto border = [&](int64_t k) -> int64_t { return a.global ? gOs + k * gEs : 0; };
  for (int32_t j = 0; j < nb; ++j) {
    bases[j] = static_cast<int32_t>(border(8 * j));
    for (int32_t k = 0; k < 8; ++k) {
      Hd[8 * j + k] = clamp16(border(8 * j + k) - bases[j]);
      Vd[8 * j + k] = clamp16(border(8 * j + k) + gOs - bases[j]);
    }
  }
  const bool local = a.mode == SMITHWATERMAN::SW_LOCAL;
  const __m128i gO = _mm_set1_epi16(int16_t(gOs)), gE = _mm_set1_epi16(int16_t(gEs));
  const __m128i gE2 = _mm_set1_epi16(int16_t(2 * gEs)), gE4 = _mm_set1_epi16(int16_t(4 * gEs));
  const __m128i gEk = _mm_setr_epi16(int16_t(gEs), int16_t(2 * gEs), int16_t(3 * gEs), int16_t(4 * gEs),
                                     int16_t(5 * gEs), int16_t(6 * gEs), int16_t(7 * gEs), int16_t(8 * gEs));
  const __m128i neg = _mm_set1_epi16(-32768);
  const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2);
  const __m128i outerBit = _mm_set1_epi16(SMITHWATERMAN::detail::kTbOuterOpen);
  const __m128i innerBit = _mm_set1_epi16(SMITHWATERMAN::detail::kTbInnerOpen);
  const __m128i flooredBit = _mm_set1_epi16(SMITHWATERMAN::detail::kTbFloored);
  const int32_t lastBlock = (C - 1) / 8, lastLane = (C - 1) % 8;
  int32_t* lastRow = bases + nb;
  for (int32_t o = 0; o < R; ++o) {
    const int16_t* P = profile + size_t(a.symbolIndex[static_cast<uint8_t>(a.outer[o])]) * a.stride;
    uint8_t* tb = a.tb + size_t(o) * a.stride;
    int64_t d = o == 0 ? 0 : border(o - 1);  // absolute, above-left of the block's lane 0
    int64_t e = border(o) + gOs;             // absolute, gap entering the block's lane 0
    for (int32_t j = 0; j < nb; ++j) {
      const int64_t B = bases[j];
      const __m128i Hp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Hd + 8 * j));
      const __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Vd + 8 * j));
      const __m128i Pv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 8 * j));
      const __m128i diag = _mm_adds_epi16(shiftUp16By1(Hp, _mm_set1_epi16(clamp16(d - B))), Pv);
      d = B + laneOf<7>(Hp);
      __m128i x = _mm_max_epi16(diag, V);
      const __m128i floor = _mm_set1_epi16(clamp16(-B));
      if (local) x = _mm_max_epi16(x, floor);
      __m128i t = _mm_adds_epi16(x, gO);
      t = _mm_max_epi16(t, _mm_adds_epi16(shiftUp16By1(t, neg), gE));
      t = _mm_max_epi16(t, _mm_adds_epi16(shiftUp16By2(t, neg), gE2));
      t = _mm_max_epi16(t, _mm_adds_epi16(shiftUp16By4(t, neg), gE4));
      const __m128i eVec = _mm_set1_epi16(clamp16(e - B));
      const __m128i eOut = _mm_max_epi16(t, _mm_adds_epi16(eVec, gEk));
      const __m128i eIn = shiftUp16By1(eOut, eVec);
      e = B + laneOf<7>(eOut);
      const __m128i H = _mm_max_epi16(x, eIn);
      const __m128i ins = a.ar ? V : eIn, del = a.ar ? eIn : V;
      const __m128i insWins = _mm_cmpgt_epi16(ins, diag);
      const __m128i delWins = _mm_cmpgt_epi16(del, _mm_max_epi16(diag, ins));
      __m128i byte = _mm_or_si128(_mm_and_si128(delWins, two), _mm_andnot_si128(delWins, _mm_and_si128(insWins, one)));
      if (local) {
        const __m128i value = _mm_max_epi16(_mm_max_epi16(diag, V), eIn);
        byte = _mm_or_si128(byte, _mm_andnot_si128(_mm_cmpgt_epi16(value, floor), flooredBit));
      }
      const __m128i open = _mm_adds_epi16(H, gO);
      const __m128i vExt = _mm_adds_epi16(V, gE);
      byte = _mm_or_si128(byte, _mm_and_si128(_mm_cmpgt_epi16(open, vExt), outerBit));
      byte = _mm_or_si128(byte, _mm_and_si128(_mm_cmpgt_epi16(open, _mm_adds_epi16(eIn, gE)), innerBit));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(tb + 8 * j), _mm_packus_epi16(byte, byte));
      const int16_t h0 = laneOf<0>(H);
      const __m128i h0v = _mm_set1_epi16(h0);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Hd + 8 * j), _mm_subs_epi16(H, h0v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Vd + 8 * j), _mm_subs_epi16(_mm_max_epi16(open, vExt), h0v));
      bases[j] = static_cast<int32_t>(B + h0);
      if (local && o != R - 1) {
        const int32_t lanes = j == lastBlock ? lastLane + 1 : 8;
        const int16_t top = j == lastBlock ? 32767 : horizontalMax16(H);
        if (j == lastBlock || B + top >= picker.localScore()) {
          for (int32_t k = 0; k < lanes; ++k) {
            const int32_t c = 8 * j + k, v = static_cast<int32_t>(B + lane(H, k));
            if (a.ar) picker.anyCell(c + 1, o + 1, v); else picker.anyCell(o + 1, c + 1, v);
          }
        }
      }
    }
    if (o == R - 1) {
      for (int32_t c = 0; c < C; ++c) lastRow[c] = bases[c / 8] + Hd[c];
      SMITHWATERMAN::detail::observeRow(picker, a.ar, a.mode, o, R, lastRow, C, a.lastColumnBorder);
    } else {
      SMITHWATERMAN::detail::observeRowEnd(picker, a.ar, a.mode, o, bases[lastBlock] + Hd[C - 1], a.lastColumnBorder);
    }
  }
  return true;
}

}  // namespace

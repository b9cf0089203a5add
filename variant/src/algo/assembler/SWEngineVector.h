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

#include <immintrin.h>

#include <cstring>

#include "algo/assembler/SWEngineDetail.h"

// Only the code below is built for AVX2; everything included above stays
// baseline, so no shared inline code carries it.  The SSE4.1 forms call it
// when the processor runs it (fillRowAVX2Supported).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace SMITHWATERMAN {
namespace detail {

namespace {

// Lane k of the result: lane k - n of v, the lanes below n taken from the top
// of carry.  AVX2 byte shifts stay inside each 128-bit half, so the low half
// of v is first put beside the high half of carry.
inline __m256i shiftUp1(__m256i v, __m256i carry) {
  return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(carry, v, 0x21), 12);
}
inline __m256i shiftUp2(__m256i v, __m256i carry) {
  return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(carry, v, 0x21), 8);
}
inline __m256i shiftUp4(__m256i v, __m256i carry) { return _mm256_permute2x128_si256(carry, v, 0x21); }
inline int32_t lane7(__m256i v) { return _mm256_extract_epi32(v, 7); }

}  // namespace

// The row recurrence of the four-lane forms (SWEngineVector.h) on eight
// 32-bit lanes: the same values and traceback bytes, twice the cells per
// instruction.  Rows are padded to multiples of eight positions.
void fillRowAVX2(const RowArgs& a) {
  if (a.gapOpen > a.gapExtend || a.gapOpen < -(1 << 24) || a.gapExtend < -(1 << 24)) {
    fillRowScalar(a);
    return;
  }
  const __m256i gO = _mm256_set1_epi32(a.gapOpen), gE = _mm256_set1_epi32(a.gapExtend);
  const __m256i gE2 = _mm256_set1_epi32(2 * a.gapExtend), gE4 = _mm256_set1_epi32(4 * a.gapExtend);
  const __m256i gEk = _mm256_setr_epi32(a.gapExtend, 2 * a.gapExtend, 3 * a.gapExtend, 4 * a.gapExtend,
                                        5 * a.gapExtend, 6 * a.gapExtend, 7 * a.gapExtend, 8 * a.gapExtend);
  const __m256i negInf = _mm256_set1_epi32(kNegInf);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2);
  const __m256i outerBit = _mm256_set1_epi32(kTbOuterOpen);
  const __m256i innerBit = _mm256_set1_epi32(kTbInnerOpen);
  const __m256i flooredBit = _mm256_set1_epi32(kTbFloored);
  int32_t d = a.diagCarry, e = a.innerGap;
  for (int32_t c = 0; c < a.C; c += 8) {
    const __m256i Hp = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.Hin + c));
    const __m256i V = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.Vin + c));
    const __m256i P = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.profile + c));
    const __m256i diag = _mm256_add_epi32(shiftUp1(Hp, _mm256_set1_epi32(d)), P);
    d = lane7(Hp);
    __m256i x = _mm256_max_epi32(diag, V);
    if (a.local) x = _mm256_max_epi32(x, zero);
    // Gap leaving lane k: max(e + (k+1) gE, max over j <= k of x_j + gO + (k-j) gE).
    __m256i t = _mm256_add_epi32(x, gO);
    t = _mm256_max_epi32(t, _mm256_add_epi32(shiftUp1(t, negInf), gE));
    t = _mm256_max_epi32(t, _mm256_add_epi32(shiftUp2(t, negInf), gE2));
    t = _mm256_max_epi32(t, _mm256_add_epi32(shiftUp4(t, negInf), gE4));
    const __m256i eVec = _mm256_set1_epi32(e);
    const __m256i eOut = _mm256_max_epi32(t, _mm256_add_epi32(eVec, gEk));
    const __m256i eIn = shiftUp1(eOut, eVec);
    e = lane7(eOut);
    const __m256i H = _mm256_max_epi32(x, eIn);
    // Where the value came from: the diagonal wins ties, then the insertion.
    const __m256i ins = a.ar ? V : eIn, del = a.ar ? eIn : V;
    const __m256i insWins = _mm256_cmpgt_epi32(ins, diag);
    const __m256i delWins = _mm256_cmpgt_epi32(del, _mm256_max_epi32(diag, ins));
    __m256i byte = _mm256_or_si256(_mm256_and_si256(delWins, two),
                                   _mm256_andnot_si256(delWins, _mm256_and_si256(insWins, one)));
    if (a.local)
      byte = _mm256_or_si256(byte, _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_max_epi32(diag, _mm256_max_epi32(ins, del)), zero),
                                                       flooredBit));
    const __m256i open = _mm256_add_epi32(H, gO);
    const __m256i vExt = _mm256_add_epi32(V, gE);
    byte = _mm256_or_si256(byte, _mm256_and_si256(_mm256_cmpgt_epi32(open, vExt), outerBit));
    byte = _mm256_or_si256(byte, _mm256_and_si256(_mm256_cmpgt_epi32(open, _mm256_add_epi32(eIn, gE)), innerBit));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.Hout + c), H);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.Vout + c), _mm256_max_epi32(open, vExt));
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(byte), _mm256_extracti128_si256(byte, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(a.tb + c), _mm_packus_epi16(words, words));
  }
}

}  // namespace detail
}  // namespace SMITHWATERMAN
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace SMITHWATERMAN {
namespace detail {

bool fillRowAVX2Supported() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

}  // namespace detail
}  // namespace SMITHWATERMAN

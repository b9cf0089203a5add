// The AVX engines' kernels for processors with AVX-512VL: the same 256-bit
// vectors as the AVX2/FMA kernels, with twice the registers (two strips in
// flight keep all their state in registers) and a two-source permute that
// moves a strip's lanes up and takes the row above in one instruction.
#include <immintrin.h>

#include <limits>

#include "algo/vcall/PairHMMVectorEngine.h"

#define PHMM_KERNEL __attribute__((target("avx2,fma,avx512f,avx512vl")))
#define PHMM_INLINE __attribute__((target("avx2,fma,avx512f,avx512vl"), always_inline))

namespace {

struct Avx512Float {
  using T = float;
  using V = __m256;
  static constexpr int W = 8;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_ps(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_ps(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_ps(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  // Comparisons give mask registers, which select by one blend.
  PHMM_KERNEL static V select(__mmask8 mask, V ifSet, V ifClear) { return _mm256_mask_blend_ps(mask, ifClear, ifSet); }
  // Lane 0 from the top lane of below, lane k from lane k - 1 of v.
  PHMM_KERNEL static V shiftUp(V v, V below) {
    return _mm256_permutex2var_ps(v, _mm256_setr_epi32(15, 0, 1, 2, 3, 4, 5, 6), below);
  }
  PHMM_KERNEL static __mmask8 sameOrNaN(V a, V b) { return _mm256_cmp_ps_mask(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static __mmask8 less(V a, V b) { return _mm256_cmp_ps_mask(a, b, _CMP_LT_OQ); }
};

struct Avx512Double {
  using T = double;
  using V = __m256d;
  static constexpr int W = 4;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_pd(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_pd(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_pd(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  PHMM_KERNEL static V select(__mmask8 mask, V ifSet, V ifClear) { return _mm256_mask_blend_pd(mask, ifClear, ifSet); }
  PHMM_KERNEL static V shiftUp(V v, V below) {
    return _mm256_permutex2var_pd(v, _mm256_setr_epi64x(7, 0, 1, 2), below);
  }
  PHMM_KERNEL static __mmask8 sameOrNaN(V a, V b) { return _mm256_cmp_pd_mask(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static __mmask8 less(V a, V b) { return _mm256_cmp_pd_mask(a, b, _CMP_LT_OQ); }
};

}  // namespace

#include "algo/vcall/PairHMMKernels.h"

namespace {

// G vectors per strip, P strips in flight: two strips of one float vector
// (or two double vectors) beat one strip of twice the rows.
template <class S, int G, int P>
struct DiagonalKernels {
  using T = typename S::T;
  static constexpr int kStripRows = S::W * G;
  PHMM_KERNEL static void forwardDiagonal(const pairhmm::DiagonalArgs<T>& a, int readLen, const uint8_t* read,
                                          int hapLen, int first, int last) {
    ::forwardDiagonal<S, G, P>(a, readLen, read, hapLen, first, last);
  }
  PHMM_KERNEL static void backwardDiagonal(const pairhmm::DiagonalArgs<T>& a, int readLen, const uint8_t* read,
                                           int hapLen, int first, int last) {
    ::backwardDiagonal<S, G, P>(a, readLen, read, hapLen, first, last);
  }
};

}  // namespace

namespace pairhmm {

template <>
std::unique_ptr<PairHMM::Engine> makeAVX512DiagonalEngine<float>() {
  return std::make_unique<DiagonalEngine<float, DiagonalKernels<Avx512Float, 1, 2>>>();
}
template <>
std::unique_ptr<PairHMM::Engine> makeAVX512DiagonalEngine<double>() {
  return std::make_unique<DiagonalEngine<double, DiagonalKernels<Avx512Double, 2, 2>>>();
}

}  // namespace pairhmm

// The AVX engines' kernels for processors with AVX2 and FMA:
// one-instruction lane rotations across the halves, and products fused
// into the sums that follow them.
#include <immintrin.h>

#include <limits>

#include "algo/vcall/PairHMMVectorEngine.h"

#define PHMM_KERNEL __attribute__((target("avx2,fma")))
#define PHMM_INLINE __attribute__((target("avx2,fma"), always_inline))

namespace {

struct Avx2Float {
  using T = float;
  using V = __m256;
  static constexpr int W = 8;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_ps(p); }
  // *p in lane 0 (the other lanes are not used).
  PHMM_KERNEL static V loadFirst(const T* p) { return _mm256_broadcast_ss(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_ps(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_ps(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm256_blendv_ps(ifClear, ifSet, mask); }
  // Lanes moved one place up, the top lane wrapping round to lane 0.
  PHMM_KERNEL static V rotate(V v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6)); }
  // Lane 0 of b, the other lanes of a.
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm256_blend_ps(a, b, 0x01); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static V less(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
};

struct Avx2Double {
  using T = double;
  using V = __m256d;
  static constexpr int W = 4;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_pd(p); }
  PHMM_KERNEL static V loadFirst(const T* p) { return _mm256_broadcast_sd(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_pd(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_pd(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm256_blendv_pd(ifClear, ifSet, mask); }
  PHMM_KERNEL static V rotate(V v) { return _mm256_permute4x64_pd(v, _MM_SHUFFLE(2, 1, 0, 3)); }
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm256_blend_pd(a, b, 0x1); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static V less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
};

}  // namespace

#include "algo/vcall/PairHMMKernels.h"

namespace {

// G vectors per strip, P strips in flight: two float strips of one vector
// fit the 16 registers and overlap; two double strips spill.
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
std::unique_ptr<PairHMM::Engine> makeAVX2DiagonalEngine<float>() {
  return std::make_unique<DiagonalEngine<float, DiagonalKernels<Avx2Float, 1, 2>>>();
}
template <>
std::unique_ptr<PairHMM::Engine> makeAVX2DiagonalEngine<double>() {
  return std::make_unique<DiagonalEngine<double, DiagonalKernels<Avx2Double, 2, 1>>>();
}

}  // namespace pairhmm

// The 256-bit (AVX) pair-HMM engines: 8 float or 4 double lanes.  Only AVX
// itself is assumed here; processors with AVX2 and FMA get the kernels of
// PairHMMEngineAVX2.cpp instead.
#include <immintrin.h>

#include <limits>

#include "algo/vcall/PairHMMVectorEngine.h"
#include "base/error.h"

#define PHMM_KERNEL __attribute__((target("avx")))
#define PHMM_INLINE __attribute__((target("avx"), always_inline))

namespace {

struct AvxFloat {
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
  // Bitwise: GCC rewrites a variable blend as a test of the mask's sign,
  // which AVX without AVX2 can only do lane by lane with branches.
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) {
    return _mm256_or_ps(_mm256_and_ps(mask, ifSet), _mm256_andnot_ps(mask, ifClear));
  }
  // Lanes moved one place up, the top lane wrapping round to lane 0: a
  // rotation within each half, then the halves' wrapped lanes swapped in.
  PHMM_KERNEL static V rotate(V v) {
    const V t = _mm256_permute_ps(v, _MM_SHUFFLE(2, 1, 0, 3));
    return _mm256_blend_ps(t, _mm256_permute2f128_ps(t, t, 0x01), 0x11);
  }
  // Lane 0 of b, the other lanes of a.
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm256_blend_ps(a, b, 0x01); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static V less(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
};

struct AvxDouble {
  using T = double;
  using V = __m256d;
  static constexpr int W = 4;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_pd(p); }
  PHMM_KERNEL static V loadFirst(const T* p) { return _mm256_broadcast_sd(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_pd(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_pd(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) {
    return _mm256_or_pd(_mm256_and_pd(mask, ifSet), _mm256_andnot_pd(mask, ifClear));
  }
  PHMM_KERNEL static V rotate(V v) {
    const V t = _mm256_permute_pd(v, 0x5);
    return _mm256_blend_pd(t, _mm256_permute2f128_pd(t, t, 0x01), 0x5);
  }
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm256_blend_pd(a, b, 0x1); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static V less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
};

}  // namespace

#include "algo/vcall/PairHMMKernels.h"

namespace {

// G vectors per strip: enough independent chains to cover the latency of
// one step; P strips in flight (two need more than the 16 vector
// registers, and the spills cost more than the overlap gains).
template <class S, int G, int P>
struct Kernels {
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

template <typename T>
struct KernelsOf;
template <>
struct KernelsOf<float> {
  using type = Kernels<AvxFloat, 2, 1>;
};
template <>
struct KernelsOf<double> {
  using type = Kernels<AvxDouble, 2, 1>;
};

}  // namespace

namespace pairhmm {

template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVXEngine(Layout, AvxKernels widest) {
  const CpuBits bits = hostCpuBits();
  if (!hasAVX(bits)) throw RuntimeError(ERROR_MESSAGE("AVX instructions are not supported"));
  if (widest == AvxKernels::kAVX512 && hasAVX512VL(bits)) return makeAVX512DiagonalEngine<T>();
  if (widest != AvxKernels::kAVX && hasAVX2FMA(bits)) return makeAVX2DiagonalEngine<T>();
  return std::make_unique<DiagonalEngine<T, typename KernelsOf<T>::type>>();
}

template std::unique_ptr<PairHMM::Engine> makeAVXEngine<float>(Layout, AvxKernels);
template std::unique_ptr<PairHMM::Engine> makeAVXEngine<double>(Layout, AvxKernels);

}  // namespace pairhmm

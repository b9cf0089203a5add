// The 128-bit (SSE4.1) pair-HMM engines: 4 float or 2 double lanes.
#include <smmintrin.h>

#include <limits>
#include <type_traits>

#include "algo/vcall/PairHMMVectorEngine.h"
#include "base/error.h"

#define PHMM_KERNEL __attribute__((target("sse4.1")))
#define PHMM_INLINE __attribute__((target("sse4.1"), always_inline))

namespace {

struct SseFloat {
  using T = float;
  using V = __m128;
  static constexpr int W = 4;
  PHMM_KERNEL static V load(const T* p) { return _mm_loadu_ps(p); }
  // *p in lane 0 (the other lanes are not used).
  PHMM_KERNEL static V loadFirst(const T* p) { return _mm_load_ss(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm_storeu_ps(p, v); }
  // Lane 0 of v to *p.
  PHMM_KERNEL static void storeFirst(T* p, V v) { _mm_store_ss(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm_set1_ps(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm_add_ps(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm_blendv_ps(ifClear, ifSet, mask); }
  // Lanes moved one place up, the top lane wrapping round to lane 0.
  PHMM_KERNEL static V rotate(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 3)); }
  // Lane 0 of b, the other lanes of a.
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm_blend_ps(a, b, 0x1); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm_or_ps(_mm_cmpeq_ps(a, b), _mm_cmpunord_ps(a, b)); }
  PHMM_KERNEL static V less(V a, V b) { return _mm_cmplt_ps(a, b); }
};

struct SseDouble {
  using T = double;
  using V = __m128d;
  static constexpr int W = 2;
  PHMM_KERNEL static V load(const T* p) { return _mm_loadu_pd(p); }
  PHMM_KERNEL static V loadFirst(const T* p) { return _mm_load_sd(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm_storeu_pd(p, v); }
  PHMM_KERNEL static void storeFirst(T* p, V v) { _mm_store_sd(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm_set1_pd(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm_add_pd(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm_blendv_pd(ifClear, ifSet, mask); }
  PHMM_KERNEL static V rotate(V v) { return _mm_shuffle_pd(v, v, 0x1); }
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm_blend_pd(a, b, 0x1); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm_or_pd(_mm_cmpeq_pd(a, b), _mm_cmpunord_pd(a, b)); }
  PHMM_KERNEL static V less(V a, V b) { return _mm_cmplt_pd(a, b); }
};

}  // namespace

#include "algo/vcall/PairHMMKernels.h"

namespace pairhmm {

template <typename T>
std::unique_ptr<PairHMM::Engine> makeSSEEngine(Layout) {
  if (!hasSSE41(hostCpuBits())) throw RuntimeError(ERROR_MESSAGE("SSE4.1 instructions are not supported"));
  // Float: two vectors per strip, one strip in flight (two strips need
  // more than the 16 vector registers, and the spills cost more than the
  // overlap gains).  Double: two strips of one vector each, which beat one
  // strip of four since reads with fixed gap qualities share their
  // transition terms (0.87 against 0.78 G cells/s on unrelated haplotypes).
  using K = std::conditional_t<std::is_same_v<T, float>, DiagonalKernels<SseFloat, 2, 1>,
                               DiagonalKernels<SseDouble, 1, 2>>;
  return std::make_unique<DiagonalEngine<T, K>>();
}

template std::unique_ptr<PairHMM::Engine> makeSSEEngine<float>(Layout);
template std::unique_ptr<PairHMM::Engine> makeSSEEngine<double>(Layout);

}  // namespace pairhmm

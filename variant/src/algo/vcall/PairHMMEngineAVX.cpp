// The 256-bit (AVX) pair-HMM engines: 8 float or 4 double lanes.  Only AVX
// itself is assumed here; processors with AVX2 and FMA get the kernels of
// PairHMMEngineAVX2.cpp instead.
#include <immintrin.h>

#include <limits>
#include <type_traits>

#include "algo/vcall/PairHMMVectorEngine.h"
#include "base/error.h"

#define PHMM_KERNEL __attribute__((target("avx")))
#define PHMM_INLINE __attribute__((target("avx"), always_inline))

#include "algo/vcall/PairHMMLanes256.h"

namespace {

struct AvxFloat : Lanes256Float {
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
};

struct AvxDouble : Lanes256Double {
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) {
    return _mm256_or_pd(_mm256_and_pd(mask, ifSet), _mm256_andnot_pd(mask, ifClear));
  }
  PHMM_KERNEL static V rotate(V v) {
    const V t = _mm256_permute_pd(v, 0x5);
    return _mm256_blend_pd(t, _mm256_permute2f128_pd(t, t, 0x01), 0x5);
  }
};

}  // namespace

#include "algo/vcall/PairHMMKernels.h"

namespace pairhmm {

template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVXEngine(Layout, AvxKernels widest) {
  const CpuBits bits = hostCpuBits();
  if (!hasAVX(bits)) throw RuntimeError(ERROR_MESSAGE("AVX instructions are not supported"));
  if (widest == AvxKernels::kAVX512 && hasAVX512VL(bits)) return makeAVX512DiagonalEngine<T>();
  if (widest != AvxKernels::kAVX && hasAVX2FMA(bits)) return makeAVX2DiagonalEngine<T>();
  // Two vectors per strip give enough independent chains to cover the
  // latency of one step; one strip in flight (two need more than the 16
  // vector registers, and the spills cost more than the overlap gains).
  using K = std::conditional_t<std::is_same_v<T, float>, DiagonalKernels<AvxFloat, 2, 1>,
                               DiagonalKernels<AvxDouble, 2, 1>>;
  return std::make_unique<DiagonalEngine<T, K>>();
}

template std::unique_ptr<PairHMM::Engine> makeAVXEngine<float>(Layout, AvxKernels);
template std::unique_ptr<PairHMM::Engine> makeAVXEngine<double>(Layout, AvxKernels);

}  // namespace pairhmm

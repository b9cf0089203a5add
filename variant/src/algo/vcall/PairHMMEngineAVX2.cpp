// The AVX engines' kernels for processors with AVX2 and FMA:
// one-instruction lane rotations across the halves, and products fused
// into the sums that follow them.
#include <immintrin.h>

#include <limits>
#include <type_traits>

#include "algo/vcall/PairHMMVectorEngine.h"

#define PHMM_KERNEL __attribute__((target("avx2,fma")))
#define PHMM_INLINE __attribute__((target("avx2,fma"), always_inline))

#include "algo/vcall/PairHMMLanes256.h"

namespace {

struct Avx2Float : Lanes256Float {
  PHMM_KERNEL static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  // An and and an xor, the two values' xor being the same for every step
  // of a strip: cheaper than a variable blend, and the same bits.
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) {
    return _mm256_xor_ps(ifClear, _mm256_and_ps(mask, _mm256_xor_ps(ifSet, ifClear)));
  }
  // Lanes moved one place up, the top lane wrapping round to lane 0.
  PHMM_KERNEL static V rotate(V v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6)); }
};

struct Avx2Double : Lanes256Double {
  PHMM_KERNEL static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm256_blendv_pd(ifClear, ifSet, mask); }
  PHMM_KERNEL static V rotate(V v) { return _mm256_permute4x64_pd(v, _MM_SHUFFLE(2, 1, 0, 3)); }
};

}  // namespace

#include "algo/vcall/PairHMMKernels.h"

namespace pairhmm {

// Two float strips of one vector fit the 16 registers and overlap; two
// double strips spill, so one strip of two vectors.
template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVX2DiagonalEngine() {
  using K = std::conditional_t<std::is_same_v<T, float>, DiagonalKernels<Avx2Float, 1, 2>,
                               DiagonalKernels<Avx2Double, 2, 1>>;
  return std::make_unique<DiagonalEngine<T, K>>();
}

template std::unique_ptr<PairHMM::Engine> makeAVX2DiagonalEngine<float>();
template std::unique_ptr<PairHMM::Engine> makeAVX2DiagonalEngine<double>();

}  // namespace pairhmm

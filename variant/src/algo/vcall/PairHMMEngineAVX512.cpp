// The AVX engines' kernels for processors with AVX-512VL: the same 256-bit
// vectors as the AVX2/FMA kernels, with twice the registers (two strips in
// flight keep all their state in registers) and a two-source permute that
// moves a strip's lanes up and takes the row above in one instruction.
#include <immintrin.h>

#include <limits>
#include <type_traits>

#include "algo/vcall/PairHMMVectorEngine.h"

#define PHMM_KERNEL __attribute__((target("avx2,fma,avx512f,avx512vl")))
#define PHMM_INLINE __attribute__((target("avx2,fma,avx512f,avx512vl"), always_inline))

#include "algo/vcall/PairHMMLanes256.h"

namespace {

// Comparisons give mask registers, which select by one blend.
struct Avx512Float : Lanes256Float {
  PHMM_KERNEL static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  PHMM_KERNEL static V select(__mmask8 mask, V ifSet, V ifClear) { return _mm256_mask_blend_ps(mask, ifClear, ifSet); }
  // Lane 0 from the top lane of below, lane k from lane k - 1 of v.
  PHMM_KERNEL static V shiftUp(V v, V below) {
    return _mm256_permutex2var_ps(v, _mm256_setr_epi32(15, 0, 1, 2, 3, 4, 5, 6), below);
  }
  PHMM_KERNEL static __mmask8 sameOrNaN(V a, V b) { return _mm256_cmp_ps_mask(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static __mmask8 less(V a, V b) { return _mm256_cmp_ps_mask(a, b, _CMP_LT_OQ); }
};

struct Avx512Double : Lanes256Double {
  PHMM_KERNEL static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  PHMM_KERNEL static V select(__mmask8 mask, V ifSet, V ifClear) { return _mm256_mask_blend_pd(mask, ifClear, ifSet); }
  PHMM_KERNEL static V shiftUp(V v, V below) {
    return _mm256_permutex2var_pd(v, _mm256_setr_epi64x(7, 0, 1, 2), below);
  }
  PHMM_KERNEL static __mmask8 sameOrNaN(V a, V b) { return _mm256_cmp_pd_mask(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static __mmask8 less(V a, V b) { return _mm256_cmp_pd_mask(a, b, _CMP_LT_OQ); }
};

}  // namespace

#include "algo/vcall/PairHMMKernels.h"

namespace pairhmm {

// Two strips of one vector each beat one strip of twice the rows, and for
// double (since reads with fixed gap qualities share their transition
// terms) also two strips of two vectors: 1.88 against 1.44 G cells/s on
// unrelated haplotypes.
template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVX512DiagonalEngine() {
  using K = std::conditional_t<std::is_same_v<T, float>, DiagonalKernels<Avx512Float, 1, 2>,
                               DiagonalKernels<Avx512Double, 1, 2>>;
  return std::make_unique<DiagonalEngine<T, K>>();
}

template std::unique_ptr<PairHMM::Engine> makeAVX512DiagonalEngine<float>();
template std::unique_ptr<PairHMM::Engine> makeAVX512DiagonalEngine<double>();

}  // namespace pairhmm

// The 256-bit (AVX) pair-HMM engines: 8 float or 4 double lanes.  Only AVX
// itself is assumed (not AVX2): byte tests run in 128-bit registers and are
// widened into the 256-bit lane masks.
#include <immintrin.h>

#include <cstring>
#include <limits>

#include "algo/vcall/PairHMMVectorEngine.h"
#include "base/error.h"

#define PHMM_KERNEL __attribute__((target("avx")))
#define PHMM_INLINE __attribute__((target("avx"), always_inline))

namespace {

// Lanes whose byte equals `other`, or where either side is 'N', as 0xff.
PHMM_KERNEL inline __m128i byteMatchMask(__m128i bytes, uint8_t other) {
  if (other == 'N') return _mm_set1_epi8(-1);
  return _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(other))), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N')));
}

struct AvxFloat {
  using T = float;
  using V = __m256;
  static constexpr int W = 8;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_ps(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_ps(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_ps(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  // Bitwise: GCC rewrites a variable blend as a test of the mask's sign,
  // which AVX without AVX2 can only do lane by lane with branches.
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) {
    return _mm256_or_ps(_mm256_and_ps(mask, ifSet), _mm256_andnot_ps(mask, ifClear));
  }
  // Lanes moved s places up (towards higher lanes) or down, zeros shifted
  // in; AVX has no cross-half lane shift, so the halves are swapped and the
  // crossing lanes blended in.
  template <int s>
  PHMM_KERNEL static V up(V v) {
    const V low = _mm256_permute2f128_ps(v, v, 0x08);  // [0 | low half]
    if constexpr (s == 4) return low;
    else if constexpr (s == 2)
      return _mm256_blend_ps(_mm256_permute_ps(v, 0x4e), _mm256_permute_ps(low, 0x4e), 0x33);
    else return _mm256_blend_ps(_mm256_permute_ps(v, 0x93), _mm256_permute_ps(low, 0x93), 0x11);
  }
  template <int s>
  PHMM_KERNEL static V down(V v) {
    const V high = _mm256_permute2f128_ps(v, v, 0x81);  // [high half | 0]
    if constexpr (s == 4) return high;
    else if constexpr (s == 2)
      return _mm256_blend_ps(_mm256_permute_ps(v, 0x4e), _mm256_permute_ps(high, 0x4e), 0xcc);
    else return _mm256_blend_ps(_mm256_permute_ps(v, 0x39), _mm256_permute_ps(high, 0x39), 0x88);
  }
  PHMM_KERNEL static V firstLane(V v) {
    const V t = _mm256_permute_ps(v, 0x00);
    return _mm256_permute2f128_ps(t, t, 0x00);
  }
  PHMM_KERNEL static V lastLane(V v) {
    const V t = _mm256_permute_ps(v, 0xff);
    return _mm256_permute2f128_ps(t, t, 0x11);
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
  PHMM_KERNEL static V matchMask(const uint8_t* bytes, uint8_t other) {
    int64_t w;
    std::memcpy(&w, bytes, sizeof w);
    const __m128i m = byteMatchMask(_mm_cvtsi64_si128(w), other);
    const __m256i wide =
        _mm256_insertf128_si256(_mm256_castsi128_si256(_mm_cvtepi8_epi32(m)), _mm_cvtepi8_epi32(_mm_srli_si128(m, 4)), 1);
    return _mm256_castsi256_ps(wide);
  }
};

struct AvxDouble {
  using T = double;
  using V = __m256d;
  static constexpr int W = 4;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_pd(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_pd(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_pd(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) {
    return _mm256_or_pd(_mm256_and_pd(mask, ifSet), _mm256_andnot_pd(mask, ifClear));
  }
  template <int s>
  PHMM_KERNEL static V up(V v) {
    const V low = _mm256_permute2f128_pd(v, v, 0x08);  // [0 | low half]
    if constexpr (s == 2) return low;
    else return _mm256_shuffle_pd(low, v, 0x5);
  }
  template <int s>
  PHMM_KERNEL static V down(V v) {
    const V high = _mm256_permute2f128_pd(v, v, 0x81);  // [high half | 0]
    if constexpr (s == 2) return high;
    else return _mm256_shuffle_pd(v, high, 0x5);
  }
  PHMM_KERNEL static V firstLane(V v) {
    const V t = _mm256_permute_pd(v, 0x0);
    return _mm256_permute2f128_pd(t, t, 0x00);
  }
  PHMM_KERNEL static V lastLane(V v) {
    const V t = _mm256_permute_pd(v, 0xf);
    return _mm256_permute2f128_pd(t, t, 0x11);
  }
  PHMM_KERNEL static V rotate(V v) {
    const V t = _mm256_permute_pd(v, 0x5);
    return _mm256_blend_pd(t, _mm256_permute2f128_pd(t, t, 0x01), 0x5);
  }
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm256_blend_pd(a, b, 0x1); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static V less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  PHMM_KERNEL static V matchMask(const uint8_t* bytes, uint8_t other) {
    int32_t w;
    std::memcpy(&w, bytes, sizeof w);
    const __m128i m = byteMatchMask(_mm_cvtsi32_si128(w), other);
    const __m256i wide =
        _mm256_insertf128_si256(_mm256_castsi128_si256(_mm_cvtepi8_epi64(m)), _mm_cvtepi8_epi64(_mm_srli_si128(m, 2)), 1);
    return _mm256_castsi256_pd(wide);
  }
};

}  // namespace

using pairhmm::kScanSteps;

#include "algo/vcall/PairHMMKernels.h"

namespace {

// G vectors per strip: enough independent chains to cover the latency of
// one step.
template <class S, int G>
struct Kernels {
  using T = typename S::T;
  static constexpr int kStripRows = S::W * G;
  PHMM_KERNEL static void forward(const pairhmm::KernelArgs<T>& a, int readLen, const uint8_t* read,
                                  const uint8_t* hap, int from, int to) {
    forwardRowMajor<S>(a, readLen, read, hap, from, to);
  }
  PHMM_KERNEL static void backward(const pairhmm::KernelArgs<T>& a, int readLen, const uint8_t* read, int from,
                                   int to) {
    backwardRowMajor<S>(a, readLen, read, from, to);
  }
  PHMM_KERNEL static void forwardDiagonal(const pairhmm::DiagonalArgs<T>& a, int readLen, const uint8_t* read,
                                          int hapLen, int first, int last) {
    ::forwardDiagonal<S, G>(a, readLen, read, hapLen, first, last);
  }
  PHMM_KERNEL static void backwardDiagonal(const pairhmm::DiagonalArgs<T>& a, int readLen, const uint8_t* read,
                                           int hapLen, int first, int last) {
    ::backwardDiagonal<S, G>(a, readLen, read, hapLen, first, last);
  }
};

template <typename T>
struct KernelsOf;
template <>
struct KernelsOf<float> {
  using type = Kernels<AvxFloat, 2>;
};
template <>
struct KernelsOf<double> {
  using type = Kernels<AvxDouble, 2>;
};

}  // namespace

namespace pairhmm {

template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVXEngine(Layout layout, bool allowAVX2) {
  const CpuBits bits = hostCpuBits();
  if (!hasAVX(bits)) throw RuntimeError(ERROR_MESSAGE("AVX instructions are not supported"));
  using K = typename KernelsOf<T>::type;
  if (layout == Layout::kHapMajor && allowAVX2 && hasAVX2FMA(bits)) return makeAVX2DiagonalEngine<T>();
  if (layout == Layout::kHapMajor) return std::make_unique<DiagonalEngine<T, K>>();
  return std::make_unique<VectorEngine<T, K>>();
}

template std::unique_ptr<PairHMM::Engine> makeAVXEngine<float>(Layout, bool);
template std::unique_ptr<PairHMM::Engine> makeAVXEngine<double>(Layout, bool);

}  // namespace pairhmm

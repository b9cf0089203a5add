// The 256-bit (AVX) pair-HMM engines: 8 float or 4 double lanes.  Only AVX
// itself is assumed (not AVX2): byte tests run in 128-bit registers and are
// widened into the 256-bit lane masks.
#include <immintrin.h>

#include <cstring>

#include "algo/vcall/PairHMMVectorEngine.h"
#include "base/error.h"

#define PHMM_KERNEL __attribute__((target("avx")))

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
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm256_blendv_ps(ifClear, ifSet, mask); }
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
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm256_blendv_pd(ifClear, ifSet, mask); }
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

template <class S>
struct Kernels {
  using T = typename S::T;
  static constexpr int W = S::W;
  PHMM_KERNEL static void forward(const pairhmm::KernelArgs<T>& a, pairhmm::Layout layout, int readLen,
                                  const uint8_t* read, const uint8_t* hap, int from, int to) {
    if (layout == pairhmm::Layout::kReadMajor) forwardRowMajor<S>(a, readLen, read, hap, from, to);
    else forwardColumnMajor<S>(a, readLen, read, hap, from, to);
  }
  PHMM_KERNEL static void backward(const pairhmm::KernelArgs<T>& a, pairhmm::Layout layout, int readLen,
                                   const uint8_t* read, int hapLen, const uint8_t* hap, int from, int to) {
    if (layout == pairhmm::Layout::kReadMajor) backwardRowMajor<S>(a, readLen, read, from, to);
    else backwardColumnMajor<S>(a, readLen, read, hapLen, hap, from, to);
  }
};

template <typename T>
struct LanesOf;
template <>
struct LanesOf<float> {
  using type = AvxFloat;
};
template <>
struct LanesOf<double> {
  using type = AvxDouble;
};

}  // namespace

namespace pairhmm {

template <typename T>
std::unique_ptr<PairHMM::Engine> makeAVXEngine(Layout layout) {
  if (!hasAVX(hostCpuBits())) throw RuntimeError(ERROR_MESSAGE("AVX instructions are not supported"));
  return std::make_unique<VectorEngine<T, Kernels<typename LanesOf<T>::type>>>(layout);
}

template std::unique_ptr<PairHMM::Engine> makeAVXEngine<float>(Layout);
template std::unique_ptr<PairHMM::Engine> makeAVXEngine<double>(Layout);

}  // namespace pairhmm

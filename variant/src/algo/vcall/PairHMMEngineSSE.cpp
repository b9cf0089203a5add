// The 128-bit (SSE4.1) pair-HMM engines: 4 float or 2 double lanes.
#include <smmintrin.h>

#include <cstring>
#include <limits>

#include "algo/vcall/PairHMMVectorEngine.h"
#include "base/error.h"

#define PHMM_KERNEL __attribute__((target("sse4.1")))
#define PHMM_INLINE __attribute__((target("sse4.1"), always_inline))

namespace {

// Lanes whose byte equals `other`, or where either side is 'N', as 0xff.
PHMM_KERNEL inline __m128i byteMatchMask(__m128i bytes, uint8_t other) {
  if (other == 'N') return _mm_set1_epi8(-1);
  return _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(char(other))), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N')));
}

struct SseFloat {
  using T = float;
  using V = __m128;
  static constexpr int W = 4;
  PHMM_KERNEL static V load(const T* p) { return _mm_loadu_ps(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm_storeu_ps(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm_set1_ps(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm_add_ps(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm_blendv_ps(ifClear, ifSet, mask); }
  // Lanes moved s places up (towards higher lanes) or down, zeros shifted in.
  template <int s>
  PHMM_KERNEL static V up(V v) { return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4 * s)); }
  template <int s>
  PHMM_KERNEL static V down(V v) { return _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(v), 4 * s)); }
  PHMM_KERNEL static V firstLane(V v) { return _mm_shuffle_ps(v, v, 0x00); }
  PHMM_KERNEL static V lastLane(V v) { return _mm_shuffle_ps(v, v, 0xff); }
  // Lanes moved one place up, the top lane wrapping round to lane 0.
  PHMM_KERNEL static V rotate(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 3)); }
  // Lane 0 of b, the other lanes of a.
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm_blend_ps(a, b, 0x1); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm_or_ps(_mm_cmpeq_ps(a, b), _mm_cmpunord_ps(a, b)); }
  PHMM_KERNEL static V less(V a, V b) { return _mm_cmplt_ps(a, b); }
  PHMM_KERNEL static V matchMask(const uint8_t* bytes, uint8_t other) {
    int32_t w;
    std::memcpy(&w, bytes, sizeof w);
    return _mm_castsi128_ps(_mm_cvtepi8_epi32(byteMatchMask(_mm_cvtsi32_si128(w), other)));
  }
};

struct SseDouble {
  using T = double;
  using V = __m128d;
  static constexpr int W = 2;
  PHMM_KERNEL static V load(const T* p) { return _mm_loadu_pd(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm_storeu_pd(p, v); }
  PHMM_KERNEL static V set1(T x) { return _mm_set1_pd(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm_add_pd(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  PHMM_KERNEL static V select(V mask, V ifSet, V ifClear) { return _mm_blendv_pd(ifClear, ifSet, mask); }
  template <int s>
  PHMM_KERNEL static V up(V v) { return _mm_castsi128_pd(_mm_slli_si128(_mm_castpd_si128(v), 8 * s)); }
  template <int s>
  PHMM_KERNEL static V down(V v) { return _mm_castsi128_pd(_mm_srli_si128(_mm_castpd_si128(v), 8 * s)); }
  PHMM_KERNEL static V firstLane(V v) { return _mm_unpacklo_pd(v, v); }
  PHMM_KERNEL static V lastLane(V v) { return _mm_unpackhi_pd(v, v); }
  PHMM_KERNEL static V rotate(V v) { return _mm_shuffle_pd(v, v, 0x1); }
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm_blend_pd(a, b, 0x1); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm_or_pd(_mm_cmpeq_pd(a, b), _mm_cmpunord_pd(a, b)); }
  PHMM_KERNEL static V less(V a, V b) { return _mm_cmplt_pd(a, b); }
  PHMM_KERNEL static V matchMask(const uint8_t* bytes, uint8_t other) {
    uint16_t w;
    std::memcpy(&w, bytes, sizeof w);
    return _mm_castsi128_pd(_mm_cvtepi8_epi64(byteMatchMask(_mm_cvtsi32_si128(w), other)));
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
  using type = Kernels<SseFloat, 2>;
};
template <>
struct KernelsOf<double> {
  using type = Kernels<SseDouble, 4>;
};

}  // namespace

namespace pairhmm {

template <typename T>
std::unique_ptr<PairHMM::Engine> makeSSEEngine(Layout layout) {
  if (!hasSSE41(hostCpuBits())) throw RuntimeError(ERROR_MESSAGE("SSE4.1 instructions are not supported"));
  using K = typename KernelsOf<T>::type;
  if (layout == Layout::kHapMajor) return std::make_unique<DiagonalEngine<T, K>>();
  return std::make_unique<VectorEngine<T, K>>();
}

template std::unique_ptr<PairHMM::Engine> makeSSEEngine<float>(Layout);
template std::unique_ptr<PairHMM::Engine> makeSSEEngine<double>(Layout);

}  // namespace pairhmm

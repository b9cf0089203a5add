// The operations every 256-bit pair-HMM lane type (AVX, AVX2/FMA,
// AVX-512VL) does alike: 8 float or 4 double lanes, loads, stores,
// arithmetic, the lane-0 blend and the comparisons as vectors.  Each
// instruction set's file derives its lane types from these, adding the
// selects and lane moves it does its own way (a derived function of the
// same name takes the place of one here).  Included after that file
// defines PHMM_KERNEL as its target attribute; everything here lies in an
// anonymous namespace, so every file builds its own copy for its own set.
#pragma once

#include <immintrin.h>

namespace {

struct Lanes256Float {
  using T = float;
  using V = __m256;
  static constexpr int W = 8;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_ps(p); }
  // *p in lane 0 (the other lanes are not used).
  PHMM_KERNEL static V loadFirst(const T* p) { return _mm256_broadcast_ss(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  // Lane 0 of v to *p.
  PHMM_KERNEL static void storeFirst(T* p, V v) { _mm_store_ss(p, _mm256_castps256_ps128(v)); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_ps(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_ps(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  // Lane 0 of b, the other lanes of a.
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm256_blend_ps(a, b, 0x01); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static V less(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
};

struct Lanes256Double {
  using T = double;
  using V = __m256d;
  static constexpr int W = 4;
  PHMM_KERNEL static V load(const T* p) { return _mm256_loadu_pd(p); }
  PHMM_KERNEL static V loadFirst(const T* p) { return _mm256_broadcast_sd(p); }
  PHMM_KERNEL static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
  PHMM_KERNEL static void storeFirst(T* p, V v) { _mm_store_sd(p, _mm256_castpd256_pd128(v)); }
  PHMM_KERNEL static V set1(T x) { return _mm256_set1_pd(x); }
  PHMM_KERNEL static V add(V a, V b) { return _mm256_add_pd(a, b); }
  PHMM_KERNEL static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  PHMM_KERNEL static V blendFirst(V a, V b) { return _mm256_blend_pd(a, b, 0x1); }
  PHMM_KERNEL static V sameOrNaN(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_UQ); }
  PHMM_KERNEL static V less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
};

}  // namespace

// JavaUtil::Random: the 48-bit linear congruential generator whose every
// draw is a fixed function of its seed and of the steps taken since seeding,
// bit for bit the sequence of java.util.Random, so that recalibration runs
// are reproducible from a seed and comparable with that generator.
//
//   JavaUtil::Random rng(47382911);
//   double u = rng.nextDouble();     // 2 steps
//   double z = rng.nextGaussian();   // 4 steps per polar attempt, or 0 when cached
//
// A plain value object with no lock: one thread at a time; parallel work
// gives each task a generator of its own.
#pragma once

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>

namespace JavaUtil {

namespace detail {

// Natural logarithm of a positive finite x computed as the JDK's StrictMath
// does (the fdlibm method): x = 2^k (1 + f) with 1 + f near 1, then
// log(1 + f) from s = f / (2 + f) and a degree-14 polynomial in s.  The
// platform's log may differ in the last bit, which would change the normal
// deviates of the polar method and every draw that depends on them.
inline double strictLog(double x) {
  constexpr double ln2Hi = 6.93147180369123816490e-01, ln2Lo = 1.90821492927058770002e-10;
  constexpr double two54 = 1.80143985094819840000e+16;
  constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                   Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                   Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                   Lg7 = 1.479819860511658591e-01;
  auto high = [](double v) { return int32_t(uint64_t(std::bit_cast<uint64_t>(v)) >> 32); };
  auto withHigh = [](double v, int32_t h) {
    const uint64_t bits = (uint64_t(uint32_t(h)) << 32) | (std::bit_cast<uint64_t>(v) & 0xFFFFFFFFULL);
    return std::bit_cast<double>(bits);
  };
  int32_t hx = high(x);
  int32_t k = 0;
  if (hx < 0x00100000) {  // subnormal: scale into the normal range
    k -= 54;
    x *= two54;
    hx = high(x);
  }
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  int32_t i = (hx + 0x95f64) & 0x100000;
  x = withHigh(x, hx | (i ^ 0x3ff00000));  // x or x/2, within [sqrt(2)/2, sqrt(2))
  k += i >> 20;
  const double f = x - 1.0;
  const double dk = double(k);
  if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
    if (f == 0.0) return k == 0 ? 0.0 : dk * ln2Hi + dk * ln2Lo;
    const double R = f * f * (0.5 - 0.33333333333333333 * f);
    return k == 0 ? f - R : dk * ln2Hi - ((R - dk * ln2Lo) - f);
  }
  const double s = f / (2.0 + f);
  const double z = s * s;
  i = hx - 0x6147a;
  const double w = z * z;
  const int32_t j = 0x6b851 - hx;
  const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
  const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
  i |= j;
  const double R = t2 + t1;
  if (i > 0) {
    const double hfsq = 0.5 * f * f;
    return k == 0 ? f - (hfsq - s * (hfsq + R)) : dk * ln2Hi - ((hfsq - (s * (hfsq + R) + dk * ln2Lo)) - f);
  }
  return k == 0 ? f - s * (f - R) : dk * ln2Hi - ((s * (f - R) - dk * ln2Lo) - f);
}

}  // namespace detail

class Random {
 public:
  static constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
  static constexpr uint64_t kAddend = 0xBULL;
  static constexpr uint64_t kMask = (1ULL << 48) - 1;

  Random() = default;
  explicit Random(int64_t s) { setSeed(s); }

  void setSeed(int64_t s) {
    seed = (uint64_t(s) ^ kMultiplier) & kMask;
    haveNextNextGaussian = false;
  }

  // One step; the top `bits` bits of the new state as a signed value.
  int32_t next(int bits) {
    seed = (seed * kMultiplier + kAddend) & kMask;
    return int32_t(uint32_t(seed >> (48 - bits)));
  }

  int32_t nextInt() { return next(32); }

  int32_t nextInt(int32_t n) {
    assert(n >= 0);
    if ((n & -n) == n) return int32_t((int64_t(n) * int64_t(next(31))) >> 31);
    int32_t bits, val;
    do {
      bits = next(31);
      val = bits % n;
      // The sum wraps negative exactly when bits lies in the incomplete
      // last block of n values, which would bias small results.
    } while (int32_t(uint32_t(bits) - uint32_t(val) + uint32_t(n - 1)) < 0);
    return val;
  }

  int64_t nextLong() {
    const int64_t hi = next(32);
    const int64_t lo = next(32);
    return int64_t((uint64_t(hi) << 32) + uint64_t(lo));
  }

  bool nextBoolean() { return next(1) != 0; }

  double nextDouble() {
    const int64_t hi = next(26);
    const int64_t lo = next(27);
    return double((hi << 27) + lo) * 0x1.0p-53;
  }

  double nextGaussian() {
    if (haveNextNextGaussian) {
      haveNextNextGaussian = false;
      return nextNextGaussian;
    }
    double x, y, s;
    do {
      x = 2 * nextDouble() - 1;
      y = 2 * nextDouble() - 1;
      s = x * x + y * y;
    } while (s >= 1 || s == 0);
    const double m = std::sqrt(-2 * detail::strictLog(s) / s);
    nextNextGaussian = y * m;
    haveNextNextGaussian = true;
    return x * m;
  }

  uint64_t seed = 0;  // only the low 48 bits are ever set
  bool haveNextNextGaussian = false;
  double nextNextGaussian = 0;
};

}  // namespace JavaUtil

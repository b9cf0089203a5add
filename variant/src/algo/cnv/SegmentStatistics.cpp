// The statistics that test a split of circular binary segmentation.
#include <boost/math/distributions/normal.hpp>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "algo/cnv/Segments.h"
#include "base/math/logspace.h"

namespace {

// ln a! for a up to the largest permutation count seen: the boundary
// search evaluates millions of binomial coefficients of the same numbers.
double lnFactorial(int32_t a) {
  // The table grows to cover a and keeps all earlier entries, so repeated smaller arguments are
  // lookups. Each entry is the base-10 value scaled by ln 10.
  static std::vector<double> table;
  if (size_t(a) >= table.size()) {
    const size_t from = table.size();
    table.resize(size_t(a) + 1);
    for (size_t i = from; i < table.size(); ++i) table[i] = log10Factorial(int32_t(i)) * M_LN10;
  }
  return table[size_t(a)];
}

// ln C(a, c); -DBL_MAX when c > a, so that its term vanishes.
double lnChoose(int32_t a, int32_t c) {
  if (c > a || c < 0 || a < 0) return -DBL_MAX;
  return lnFactorial(a) - lnFactorial(c) - lnFactorial(a - c);
}

// P(X <= i) for X hypergeometric: k marked among n, `drawn` drawn.
double hypergeometricCdf(int32_t i, int32_t n, int32_t k, int32_t drawn) {
  // lo and hi bound the support of X. An i at or above hi returns exactly 1, which the summed
  // terms could miss through rounding.
  const int32_t lo = std::max(0, drawn + k - n), hi = std::min(k, drawn);
  if (i < lo) return 0;
  if (i >= hi) return 1;
  const double total = lnChoose(n, drawn);
  double p = 0;
  for (int32_t x = lo; x <= i; ++x) p += std::exp(lnChoose(k, x) + lnChoose(n - k, drawn - x) - total);
  return std::min(p, 1.0);
}

// These are the parameters the cached table was built for; an nperm of -1 matches no request, so
// the first call always builds.
struct BoundaryKey {
  int32_t nperm = -1;
  double alpha = 0;
  double eta = 0;
};

}  // namespace

// For each exceedance count i, bisection finds the smallest number of permutations b[i] at which
// P(X ≤ i) falls to rate or below. The search starts past b[i-1], so b rises strictly. The
// function then returns p, a sum of log-space terms, each taken over the common denominator C(n,
// k).
double boundaryBlock(int32_t n, int32_t k, int32_t* b, double rate) {
  for (int32_t i = 0; i < k; ++i) {
    int32_t lo = i == 0 ? 1 : b[i - 1] + 1, hi = n;
    while (hi - lo >= 2) {
      const int32_t mid = (lo + hi) / 2;
      // When mid + k - n > i, i lies below the support, so the CDF is 0 and no summation is done.
      const double h = mid + k - n > i ? 0.0 : hypergeometricCdf(i, n, k, mid);
      if (rate >= h) hi = mid;
      else lo = mid;
    }
    b[i] = hi;
  }
  const double d = lnChoose(n, k);
  auto x = [&](int32_t i) { return lnChoose(n - b[i], k - i) - d; };
  double p = std::exp(lnChoose(n - b[0], k) - d);
  if (k >= 2) p += std::exp(std::log(b[0]) + lnChoose(n - b[1], k - 1) - d);
  if (k >= 3)
    p += std::exp(std::log(b[0]) + std::log(b[0] - 1.0) - M_LN2 + x(2)) +
         std::exp(std::log(b[0]) + std::log(double(b[1] - b[0])) + x(2));
  for (int32_t i = 3; i < k; ++i) {
    const double a = b[i - 3];
    p += std::exp(lnChoose(b[i - 3], i) + x(i)) + std::exp(lnChoose(b[i - 3], i - 1) + std::log(b[i - 1] - a) + x(i)) +
         std::exp(lnChoose(b[i - 3], i - 2) + std::log(b[i - 2] - a) + std::log(double(b[i - 1] - b[i - 2])) + x(i)) +
         std::exp(lnChoose(b[i - 3], i - 2) + std::log(b[i - 2] - a) + std::log(b[i - 2] - a - 1) - M_LN2 + x(i));
  }
  return p;
}

// Block j has j entries and starts at j(j-1)/2, so m blocks take m(m+1)/2 entries. For example,
// nperm 10000 and alpha 0.01 give m = 101 and 5151 entries, and eta 0.05 makes block 1 equal 9500.
const std::vector<int32_t>& boundaryTable(int32_t nperm, double alpha, double eta) {
  static std::vector<int32_t> table;
  static BoundaryKey built;
  // A table built for other parameters has other blocks: later, larger
  // tests would read past it.
  if (built.nperm == nperm && built.alpha == alpha && built.eta == eta) return table;
  const int32_t m = int32_t(std::floor(nperm * alpha)) + 1;
  table.assign(size_t(m) * size_t(m + 1) / 2, 0);
  table[0] = nperm - int32_t(nperm * eta);
  double r = eta;
  for (int32_t j = 2; j <= m; ++j) {
    // False position searches for the rate whose crossing probability equals eta, starting between
    // 0.25r and 1.1r of the previous block's rate. The block keeps the boundaries of the last rate
    // evaluated, and r carries over as the start for the next j.
    int32_t* block = &table[size_t(j) * size_t(j - 1) / 2];
    double hi = 1.1 * r;
    double pHi = boundaryBlock(nperm, j, block, hi);
    double lo = 0.25 * r;
    double pLo = boundaryBlock(nperm, j, block, lo);
    while ((hi - lo) / lo > 0.01) {
      r = lo + (hi - lo) * (eta - pLo) / (pHi - pLo);
      const double p = boundaryBlock(nperm, j, block, r);
      if (p > eta) {
        hi = r;
        pHi = p;
      } else {
        lo = r;
        pLo = p;
      }
    }
  }
  // The key is recorded only after every block is filled.
  built = {nperm, alpha, eta};
  return table;
}

// This one generator serves every permutation test; segment reseeds it, so results repeat only
// when calls happen in the same order.
MTRandom& segmentationRandom() {
  static MTRandom random(25);
  return random;
}

namespace {

// With centred values, an arc of length l whose partial sums differ by d has a between-group sum
// of squares of d²/l + d²/(n−l), which equals n·d²/(l(n−l)).
double betweenSum(double n, double d, double length) { return n * d * d / (length * (n - length)); }

double finalStatistic(double b, double sumOfSquares, int32_t n) {
  // When the residual sum of squares is about zero, (n-2)·b replaces a division by a near-zero
  // value.
  return sumOfSquares <= b + 0.0001 ? (n - 2) * b : b / ((sumOfSquares - b) / (n - 2));
}

}  // namespace

Segment::Arc Segment::maxStatistic() const {
  const int32_t n = count, al0 = owner->minTargetsPerSegment;
  std::vector<double> s(static_cast<size_t>(n));
  double running = 0;
  for (int32_t p = 0; p < n; ++p) s[size_t(p)] = running += values[size_t(p)];
  // The arc between the extreme partial sums, of any length.
  double maxValue = 0, minValue = 0;
  // When all partial sums are zero, best stays at n−1 with b = 0. Because centred partial sums end
  // at zero, the extremes at their defaults mark the end.
  int32_t maxAt = n - 1, minAt = n - 1;
  for (int32_t p = 0; p < n; ++p) {
    if (s[size_t(p)] > maxValue) maxValue = s[size_t(p)], maxAt = p;
    if (s[size_t(p)] < minValue) minValue = s[size_t(p)], minAt = p;
  }
  Arc best{n - 1, n - 1, 0};
  double b = 0;
  if (maxValue - minValue > 0) {
    const int32_t l0 = std::abs(maxAt - minAt);
    b = betweenSum(n, maxValue - minValue, l0);
    best.i = std::min(maxAt, minAt);
    best.j = std::max(maxAt, minAt);
    // Every arc of an allowed length; the first position wins a tie.
    for (int32_t length = al0; length <= n - al0; ++length) {
      double d = -1;
      int32_t at = -1;
      // Arcs here never wrap. The strict comparison keeps the first position of equal sums, and at
      // stays −1 only when length reaches n.
      for (int32_t i = 0; i + length < n; ++i) {
        const double here = std::fabs(s[size_t(i + length)] - s[size_t(i)]);
        if (here > d) d = here, at = i;
      }
      if (at < 0) continue;
      const double v = betweenSum(n, d, length);
      if (v > b) {
        b = v;
        best.i = at;
        best.j = at + length;
      }
    }
  }
  best.statistic = finalStatistic(b, sumOfSquares, n);
  return best;
}

// Only arcs of up to k targets are scored, including arcs that wrap around the end. Because the
// permuted values still sum to zero, a wrapped arc's sum is the negative of the sum of the span it
// leaves out.
double Segment::shortArcStatistic(int32_t k) const {
  const int32_t n = count;
  std::vector<double> s(static_cast<size_t>(n));
  double running = 0;
  for (int32_t p = 0; p < n; ++p) s[size_t(p)] = running += values[size_t(p)];
  double h = 0;
  for (int32_t length = owner->minTargetsPerSegment; length <= k && length < n; ++length) {
    double d = 0;
    for (int32_t i = 0; i + length < n; ++i) d = std::max(d, std::fabs(s[size_t(i + length)] - s[size_t(i)]));
    // Arcs that run over the last value back to the first.
    for (int32_t i = 0; i < length; ++i) d = std::max(d, std::fabs(s[size_t(n - length + i)] - s[size_t(i)]));
    h = std::max(h, betweenSum(n, d, length));
  }
  return h + 0.0001 <= sumOfSquares ? h / ((sumOfSquares - h) / (n - 2)) : (n - 2) * h;
}

// The tail probability is integrated over u from 0.5 to 1 − delta with 100 midpoint cells, which
// requires delta < 0.5; segmentRange sets delta to (kmax+1)/count in hybrid mode. ln ν is found
// from its series, adding terms in doubling batches until the relative change drops below
// tolerance; small x use a linear form.
double Segment::tailProbability(double t) const {
  const boost::math::normal_distribution<double> normal;
  const int32_t g = 100;
  const double tolerance = 1e-6;
  const double c = t / std::sqrt(double(count));
  const double step = (0.5 - delta) / g;
  auto f = [](double y) {
    const double z = y - 0.5;
    return 8 * z / (1 - 4 * z * z) + 2 * std::log((1 + 2 * z) / (1 - 2 * z));
  };
  double sum = 0;
  for (int32_t i = 1; i <= g; ++i) {
    const double tl = 0.5 + (i - 1) * step;
    const double u = 0.5 + (i - 0.5) * step;
    const double x = c / std::sqrt(u * (1 - u));
    double lnu1;
    if (x > 0.01) {
      auto term = [&](int32_t d) { return 2.0 / d * boost::math::cdf(normal, -x * std::sqrt(double(d)) / 2); };
      double lnu0 = M_LN2 - 2 * std::log(x);
      lnu1 = lnu0 - term(1) - term(2);
      int32_t next = 3, batch = 2;
      while (std::fabs((lnu1 - lnu0) / lnu1) > tolerance) {
        lnu0 = lnu1;
        for (int32_t d = 0; d < batch; ++d) lnu1 -= term(next++);
        batch *= 2;
      }
    } else {
      lnu1 = -0.583 * x;
    }
    const double nu = std::exp(lnu1);
    sum += nu * nu * (f(tl + step) - f(tl));
  }
  return 0.19947114 * t * t * t * std::exp(-t * t / 2) * sum;
}

// The shuffle walks from the end, swapping position i with a draw from [0, i]. The swap is skipped
// when both indices are equal.
void Segment::permute(MTRandom& random) {
  for (int32_t i = count - 1; i >= 0; --i) {
    const int32_t j = int32_t(random.nextDouble() * (i + 1));
    if (i > j) std::swap(values[size_t(i)], values[size_t(j)]);
  }
}

double Segments::permutationPValue(int32_t nLeft, int32_t nRight, const double* data) const {
  // A side with a single value cannot be tested, so the edge is treated as not significant.
  if (nLeft == 1 || nRight == 1) return 1;
  const int32_t n = nLeft + nRight;
  double s1 = 0, s2 = 0, q = 0;
  for (int32_t i = 0; i < n; ++i) {
    (i < nLeft ? s1 : s2) += data[i];
    q += data[i] * data[i];
  }
  const double xbar = (s1 + s2) / n;
  const bool rightSmaller = nRight < nLeft;
  const int32_t m = rightSmaller ? nRight : nLeft;
  const double t0 = 0.99999 * std::fabs((rightSmaller ? s2 : s1) / m - xbar);
  // t is the between-group sum of squares of the smaller side against the overall mean, and q −
  // n·x̄² − t is the within-group rest. A ratio above 25 with at least 10 values on the smaller
  // side returns 0 without permuting.
  const double t = t0 * t0 * m * n / (n - m);
  if (t / ((q - n * xbar * xbar - t) / (n - 2)) > 25 && m >= 10) return 0;
  std::vector<double> scratch(data, data + n);
  MTRandom& random = segmentationRandom();
  int32_t exceed = 0;
  for (int32_t p = 0; p < nperm; ++p) {
    double sum = 0;
    // Each permutation draws m values into the tail of scratch by a partial shuffle. Scratch is
    // not restored, which still gives uniform draws. The 0.99999 factor on t0 lets ties with the
    // observed arrangement count as exceedances.
    for (int32_t i = n; i > n - m; --i) {
      const int32_t j = int32_t(i * random.nextDouble());
      std::swap(scratch[size_t(i - 1)], scratch[size_t(j)]);
      sum += scratch[size_t(i - 1)];
    }
    if (t0 <= std::fabs(sum / m - xbar)) ++exceed;
  }
  return double(exceed) / nperm;
}

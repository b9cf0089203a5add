/*
 * Draws exponential deviates, slice-samples one parameter from a log density, and summarises a
 * chain's draws by a kernel-density mode, a shortest interval and deciles. sliceSample takes its
 * slice level from sampleExponential. getPosteriorSummary uses gaussianKernelDensity as the
 * objective of a bounded Brent search and computeDeciles for the percentiles. The only shared
 * state is the read-only table that exponentialTable builds on first use, and every random number
 * comes from the caller's generator.
 */
#include "algo/cnv/SliceSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algo/cnv/TargetWeightMatrix.h"
#include "base/error.h"
#include "base/math/brent.h"

namespace {

// q_k = sum over i = 1..k of ln(2)^i / i!, up to the first entry not below 1.
const std::vector<double>& exponentialTable() {
  static const std::vector<double> table = [] {
    std::vector<double> q;
    const double ln2 = 0.6931471805599453;
    double term = 1, sum = 0;
    // Entries run about 0.693, 0.933 and 0.989 and rise toward 1; the cap of 19 terms bounds the
    // table if rounding keeps the sum below 1.
    for (int i = 1; i <= 19; ++i) {
      term *= ln2 / i;
      sum += term;
      q.push_back(sum);
      if (sum >= 1) break;
    }
    return q;
  }();
  return table;
}

double evaluate(const LogDensity& f, double x, double a, double b) {
  return x > a && x < b ? f(x) : -std::numeric_limits<double>::infinity();
}

}  // namespace

double sampleExponential(double mean, JavaUtil::Random& rng) {
  const std::vector<double>& q = exponentialTable();
  double u = rng.nextDouble();
  double a = 0;
  // Each pass adds q[0] to the offset a and doubles u, until u lies in [0.5, 1).
  while (u < 0.5) {
    a += q[0];
    u += u;
  }
  // u becomes 2u - 1, in [0, 1). Example: u = 0.3 doubles once, giving a ≈ 0.693 and u = 0.6, then
  // 0.2; since 0.2 ≤ q[0], the result is mean × 0.893.
  u += u - 1;
  if (u <= q[0]) return mean * (a + u);
  double umin = rng.nextDouble();
  // Otherwise the result uses the minimum of k + 1 uniforms, k being the first index with u ≤
  // q[k]; the size check stops at the table's last entry instead of reading past it.
  for (size_t k = 1;; ++k) {
    umin = std::min(umin, rng.nextDouble());
    if (!(u > q[k]) || k + 1 == q.size()) break;
  }
  return mean * (a + umin * q[0]);
}

double sliceSample(JavaUtil::Random& rng, const LogDensity& f, double a, double b, double x, double w) {
  const double lo = a + 1e-10, hi = b - 1e-10;
  const double x0 = std::min(hi, std::max(lo, x));
  // The slice level is in log terms: f(x0) minus an Exp(1) deviate, which equals the log of a
  // uniform fraction of the density at x0.
  const double y = f(x0) - sampleExponential(1.0, rng);
  // The window of width w is placed at a random offset so that it covers x0.
  double L = x0 - rng.nextDouble() * w;
  double R = L + w;
  double fL = L > a ? f(L) : -std::numeric_limits<double>::infinity();
  double fR = R < b ? f(R) : -std::numeric_limits<double>::infinity();
  // Step-out doubles the window on a randomly chosen side while either end is still above the
  // slice; an end outside (a, b) counts as -infinity and so stops that side growing.
  for (int k = 0; k < 16 && (fL > y || fR > y); ++k) {
    const double width = R - L;
    if (rng.nextBoolean()) {
      L -= width;
      fL = L > a ? f(L) : -std::numeric_limits<double>::infinity();
    } else {
      R += width;
      fR = R < b ? f(R) : -std::numeric_limits<double>::infinity();
    }
  }
  double x1 = L + rng.nextDouble() * (R - L);
  for (int k = 0; k < 100; ++k) {
    if (evaluate(f, x1, a, b) > y) break;
    if (k == 99) break;  // the last proposal stands unevaluated
    // Shrinkage: a rejected proposal becomes the new end on its side of x0, so the interval always
    // keeps x0.
    if (x1 < x0) L = x1;
    else R = x1;
    x1 = L + rng.nextDouble() * (R - L);
  }
  return std::min(hi, std::max(lo, x1));
}

double gaussianKernelDensity(double x, const std::vector<double>& draws, double bandwidth) {
  const double n = double(draws.size());
  // Subtracting logNorm inside the exponent divides each kernel by bandwidth times a fixed
  // constant; the division by n averages the kernels.
  const double logNorm = std::log(bandwidth) + 0.9189385332046727;
  double sum = 0;
  for (double s : draws) {
    const double d = (x - s) / bandwidth;
    sum += std::exp(-0.5 * d * d - logNorm) / n;
  }
  return sum;
}

std::array<double, 9> computeDeciles(const std::vector<double>& draws) {
  if (draws.empty()) throw InvalidArgument("Cannot get percentile for zero-length dataset.");
  std::array<double, 9> out{};
  for (int i = 0; i < 9; ++i) out[size_t(i)] = percentile(draws, 10.0 * (i + 1));
  return out;
}

PosteriorSummary getPosteriorSummary(const std::vector<double>& draws, double alpha) {
  if (draws.empty()) throw InvalidArgument("Cannot get posterior for zero-length dataset.");
  if (!(alpha > 0 && alpha < 1)) throw InvalidArgument("Alpha should be within 0 and 1.");
  const size_t n = draws.size();
  double total = 0;
  for (double s : draws) total += s;
  const double mean = total / double(n);
  // s1 would be zero in exact arithmetic; subtracting s1²/n removes its rounding error from s2
  // before the division by n - 1.
  double s1 = 0, s2 = 0;
  for (double s : draws) {
    const double d = s - mean;
    s1 += d;
    s2 += d * d;
  }
  const double sd = std::sqrt((s2 - s1 * s1 / double(n)) / double(n - 1));
  const double lowest = *std::min_element(draws.begin(), draws.end());
  const double highest = *std::max_element(draws.begin(), draws.end());
  PosteriorSummary out;
  out.mode = mean;
  // A single draw has sd NaN, which fails the comparison: its mode is itself.
  if (!std::isnan(mean) && std::fabs(sd) >= 1e-10) {
    // The bandwidth shrinks as n^(-1/5): sd 2 with 1000 draws gives h = 2 × 1.06 × 0.251 ≈ 0.53.
    const double h = sd * 1.06 * std::pow(double(n), -0.2);
    const BrentOptimizer brent(100, 0.01, 0.01 * (highest - lowest));
    // The search runs over [lowest, highest], starts at the mean, and its point is taken as the
    // mode.
    out.mode = brent.optimize([&](double x) { return gaussianKernelDensity(x, draws, h); }, false, lowest, highest,
                              mean).point;
  }
  if (std::isnan(out.mode)) {
    out.lower = out.upper = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::vector<double> t(draws);
    std::sort(t.begin(), t.end());
    // Each window t[i] .. t[i + k] holds k + 1 draws. With n = 100 and alpha = 0.05, k = 95, and
    // the windows starting at i = 0 .. 4 are compared. The whole range is the first candidate, and
    // the strict < keeps the earliest of equal widths.
    const size_t k = size_t(std::floor(double(n) * (1 - alpha)));
    out.lower = t.front();
    out.upper = t.back();
    double best = out.upper - out.lower;
    for (size_t i = 0; i + k < n; ++i) {
      if (t[i + k] - t[i] < best) {
        best = t[i + k] - t[i];
        out.lower = t[i];
        out.upper = t[i + k];
      }
    }
  }
  // Deciles are taken even when the mode is NaN.
  out.deciles = computeDeciles(draws);
  return out;
}

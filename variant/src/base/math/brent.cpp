#include "base/math/brent.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The single-precision value of (3 - sqrt(5)) / 2 widened to double; the
// golden-section steps use exactly this ratio.
constexpr double kGolden = 0.3819659948348999;

// Maps a double onto a signed integer line on which neighbouring doubles
// differ by one (negative values mirrored), so that two points of opposite
// sign are "equal" only when their distances from zero add up to one unit.
int64_t orderedBits(double v) {
  int64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits < 0 ? INT64_MIN - bits : bits;
}

// Equal within one unit in the last place.
bool sameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  const int64_t ia = orderedBits(a);
  const int64_t ib = orderedBits(b);
  // Both lie in [-2^63 + 1, 2^63 - 1] minus the NaN patterns; the difference
  // is taken in unsigned arithmetic to avoid overflow.
  const uint64_t diff = ia > ib ? static_cast<uint64_t>(ia) - static_cast<uint64_t>(ib)
                                : static_cast<uint64_t>(ib) - static_cast<uint64_t>(ia);
  return diff <= 1;
}

}  // namespace

PointValuePair BrentOptimizer::optimize(const std::function<double(double)>& f, bool minimize, double lo, double hi,
                                        double start) const {
  const double sign = minimize ? 1.0 : -1.0;
  // Ties keep the first pair.
  const auto better = [minimize](const PointValuePair& p, const PointValuePair& q) -> const PointValuePair& {
    if (minimize) return p.value <= q.value ? p : q;
    return p.value >= q.value ? p : q;
  };

  double a = lo < hi ? lo : hi;
  double b = lo < hi ? hi : lo;
  double x = start;
  double v = x;
  double w = x;
  double d = 0;
  double e = 0;
  const double startValue = f(x);
  double fx = sign * startValue;
  double fv = fx;
  double fw = fx;

  PointValuePair current{x, startValue};
  PointValuePair previous;
  PointValuePair best = current;
  bool stepped = false;

  for (int k = 1;; ++k) {
    const double m = 0.5 * (a + b);
    const double tol1 = relativeThreshold * std::fabs(x) + absoluteThreshold;
    const double tol2 = 2 * tol1;
    if (std::fabs(x - m) <= tol2 - 0.5 * (b - a)) break;

    bool golden = true;
    if (std::fabs(e) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double p = (x - v) * q - (x - w) * r;
      q = 2 * (q - r);
      if (q > 0) {
        p = -p;
      } else {
        q = -q;
      }
      r = e;
      e = d;
      if (p > q * (a - x) && p < q * (b - x) && std::fabs(p) < std::fabs(0.5 * q * r)) {
        d = p / q;
        const double u = x + d;
        // Never evaluate too close to the bracket's ends.
        if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
        golden = false;
      }
    }
    if (golden) {
      e = x < m ? b - x : a - x;
      d = kGolden * e;
    }

    // Never step by less than the tolerance.
    double u;
    if (std::fabs(d) >= tol1) {
      u = x + d;
    } else {
      u = d >= 0 ? x + tol1 : x - tol1;
    }
    const double valueAtU = f(u);
    const double fu = sign * valueAtU;
    previous = current;
    current = PointValuePair{u, valueAtU};
    best = better(best, better(previous, current));
    stepped = true;

    if (fu <= fx) {
      if (u < x) {
        b = x;
      } else {
        a = x;
      }
      v = w;
      fv = fw;
      w = x;
      fw = fx;
      x = u;
      fx = fu;
    } else {
      if (u < x) {
        a = u;
      } else {
        b = u;
      }
      if (fu <= fw || sameDouble(w, x)) {
        v = w;
        fv = fw;
        w = u;
        fw = fu;
      } else if (fu <= fv || sameDouble(v, x) || sameDouble(v, w)) {
        v = u;
        fv = fu;
      }
    }
    // A count at or below zero still stops after one step rather than never.
    if (k >= maxIterations) break;
  }

  if (!stepped) return PointValuePair{start, startValue};
  return better(best, better(previous, current));
}

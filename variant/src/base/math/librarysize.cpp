#include "base/math/librarysize.h"

#include <boost/math/tools/roots.hpp>
#include <cmath>
#include <cstdio>
#include <limits>

int64_t estimateLibrarySize(int64_t readPairs, int64_t uniqueReadPairs, int64_t opticalDupPairs) {
  const int64_t n = readPairs - opticalDupPairs;
  const int64_t c = uniqueReadPairs;
  if (n <= 0 || n <= c) return 0;
  const double r = double(c) / double(n);
  const double lo = r;
  const double hi = -1.0 / std::log(r);
  auto f = [r](double y) { return r / y - 1.0 + std::exp(-1.0 / y); };
  // With no unique pair at all r is 0 and the logarithm is not finite:
  // nothing brackets a root, which is what the bracket test reports.
  if (!(r > 0) || !std::isfinite(hi) || f(lo) <= 0 || f(hi) >= 0) {
    std::fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, r);
    return -1;
  }
  auto tol = [](double a, double b) { return std::fabs(b - a) <= 1e-10; };
  std::uintmax_t iterations = std::numeric_limits<std::uintmax_t>::max();
  auto bracket = boost::math::tools::bisect(f, lo, hi, tol, iterations);
  // Whole molecules, cut as picard cuts them: rounding up would report one
  // more than picard on every small library.
  return int64_t(double(n) * (bracket.first + bracket.second) / 2.0);
}

// One-dimensional optimisation by Brent's method.
//
// Golden-section steps combined with parabolic interpolation on a closed
// interval, starting from a given point, stopping when the bracket is
// narrower than a tolerance relative to the current point plus an absolute
// one, or after a fixed number of steps.  Callers maximise log-likelihoods of
// one parameter; minimising runs the same code.
#pragma once

#include <functional>

// A point and the function's own value there (never negated).
struct PointValuePair {
  double point = 0;
  double value = 0;

  bool operator==(const PointValuePair&) const = default;
};

class BrentOptimizer {
 public:
  BrentOptimizer(int maxIterations, double relativeThreshold, double absoluteThreshold)
      : maxIterations(maxIterations), relativeThreshold(relativeThreshold), absoluteThreshold(absoluteThreshold) {}
  virtual ~BrentOptimizer() = default;

  // Best point found for f on the interval between lo and hi (either order),
  // starting from start, which lies between them; f at that point.  An empty
  // f throws std::bad_function_call.  Does not change the optimiser, so one
  // instance may serve several threads.
  PointValuePair optimize(const std::function<double(double)>& f, bool minimize, double lo, double hi,
                          double start) const;

  int maxIterations;          // most steps after the first evaluation
  double relativeThreshold;   // tolerance per unit of |current point|
  double absoluteThreshold;   // tolerance added to the relative one
};

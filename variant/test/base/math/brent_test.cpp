// Brent's method against optima known in closed form or found with mpmath
// (a root of the derivative at 40 digits), and its step and evaluation
// bounds.
#include "base/math/brent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

// The mixture log-likelihood sum log(c a_i + (1 - c) b_i) of a contamination
// fraction; its maximum, from mpmath, is at c = 0.4536976604772164.
double mixtureLogLikelihood(double c) {
  const double a[] = {0.9, 0.1, 0.8, 0.05, 0.7};
  const double b[] = {0.2, 0.6, 0.3, 0.5, 0.4};
  double sum = 0;
  for (int i = 0; i < 5; ++i) sum += std::log(c * a[i] + (1 - c) * b[i]);
  return sum;
}

struct OptimumCase {
  const char* name;
  std::function<double(double)> f;
  bool minimize;
  double lo;
  double hi;
  double start;
  int maxIterations;
  double relative;
  double absolute;
  double optimum;
};

TEST(BrentOptimizer, FindsKnownOptima) {
  const OptimumCase cases[] = {
      {"parabola", [](double x) { return -(x - 0.3) * (x - 0.3); }, false, 0, 1, 0.5, 1000, 0.001, 0.001, 0.3},
      {"binomial likelihood", [](double p) { return 7 * std::log(p) + 3 * std::log(1 - p); }, false, 1e-6,
       1 - 1e-6, 0.5, 100, 0.01, 0.01 * (1 - 2e-6), 0.7},
      {"x log x, minimised", [](double x) { return x * std::log(x); }, true, 0.01, 2, 1.5, 30, 0.01, 0.01,
       1 / std::exp(1.0)},
      {"quartic, minimised", [](double x) { return x * x * x * x - 3 * x * x * x + 2; }, true, 0, 5, 4, 20, 1e-4,
       1e-4, 2.25},
      {"mixture likelihood", mixtureLogLikelihood, false, 0, 1, 0.5, 1000, 0.001, 0.001, 0.4536976604772164},
      {"kink", [](double x) { return -std::fabs(x - 0.123); }, false, -1, 1, 0.9, 100, 1e-6, 1e-6, 0.123},
      {"increasing, maximum at the upper bound", [](double x) { return x; }, false, 0, 1, 0.5, 100, 0.001, 0.001,
       1},
      {"NaN below zero", [](double x) { return std::log(x) - x; }, false, -1, 3, 2, 100, 1e-6, 1e-6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BrentOptimizer optimizer(c.maxIterations, c.relative, c.absolute);
    int evaluations = 0;
    const auto counted = [&](double x) {
      ++evaluations;
      return c.f(x);
    };
    const PointValuePair result = optimizer.optimize(counted, c.minimize, c.lo, c.hi, c.start);
    // The search stops once the bracket is within twice the tolerance of
    // its centre, so the answer lies within a few tolerances of the optimum.
    const double tolerance = c.relative * std::fabs(c.optimum) + c.absolute;
    EXPECT_NEAR(result.point, c.optimum, 4 * tolerance);
    EXPECT_EQ(result.value, c.f(result.point));  // the function's own value, never negated
    EXPECT_LE(evaluations, c.maxIterations + 1);
  }
}

TEST(BrentOptimizer, ParabolaWithinTheStatedDistance) {
  const BrentOptimizer optimizer(1000, 0.001, 0.001);
  const auto f = [](double x) { return -(x - 0.3) * (x - 0.3); };
  const PointValuePair result = optimizer.optimize(f, false, 0, 1, 0.5);
  EXPECT_NEAR(result.point, 0.3, 0.002);
  EXPECT_EQ(result.value, f(result.point));
}

TEST(BrentOptimizer, SwappedBoundsGiveTheSameResult) {
  const BrentOptimizer optimizer(100, 0.01, 0.01);
  const auto f = [](double p) { return 7 * std::log(p) + 3 * std::log(1 - p); };
  EXPECT_EQ(optimizer.optimize(f, false, 0.01, 0.99, 0.2), optimizer.optimize(f, false, 0.99, 0.01, 0.2));
  EXPECT_EQ(optimizer.optimize(mixtureLogLikelihood, false, 0, 1, 0.9),
            optimizer.optimize(mixtureLogLikelihood, false, 1, 0, 0.9));
}

TEST(BrentOptimizer, StepCapBoundsTheEvaluations) {
  const auto parabola = [](double x) { return -(x - 0.3) * (x - 0.3); };
  const struct {
    const char* name;
    std::function<double(double)> f;
    int maxIterations;
    double threshold;
    int expectedEvaluations;
  } cases[] = {
      {"one step", parabola, 1, 0.001, 2},
      {"zero tolerance never converges", parabola, 50, 0, 51},
      {"NaN everywhere", [](double) { return std::numeric_limits<double>::quiet_NaN(); }, 40, 0, 41},
      {"a count below one still stops", parabola, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BrentOptimizer optimizer(c.maxIterations, c.threshold, c.threshold);
    std::vector<PointValuePair> seen;
    const auto recorded = [&](double x) {
      seen.push_back({x, c.f(x)});
      return seen.back().value;
    };
    const PointValuePair result = optimizer.optimize(recorded, false, 0, 1, 0.5);
    EXPECT_EQ(static_cast<int>(seen.size()), c.expectedEvaluations);
    // The answer is one of the evaluated points, and none evaluated was better.
    bool found = false;
    for (const auto& p : seen) {
      found = found || (p.point == result.point && (p.value == result.value || std::isnan(p.value)));
      EXPECT_FALSE(p.value > result.value) << p.point;
    }
    EXPECT_TRUE(found);
  }
}

TEST(BrentOptimizer, NarrowIntervalReturnsTheStart) {
  const BrentOptimizer optimizer(100, 0.001, 0.001);
  int evaluations = 0;
  const auto f = [&](double x) {
    ++evaluations;
    return -(x - 0.3) * (x - 0.3);
  };
  const double start = 0.3 + 5e-7;
  const PointValuePair result = optimizer.optimize(f, false, 0.3, 0.3 + 1e-6, start);
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(result.point, start);
  EXPECT_EQ(result.value, -(start - 0.3) * (start - 0.3));
}

TEST(BrentOptimizer, EmptyFunctionThrows) {
  const BrentOptimizer optimizer(100, 0.01, 0.01);
  EXPECT_THROW(optimizer.optimize(std::function<double(double)>(), true, 0, 1, 0.5), std::bad_function_call);
}

}  // namespace

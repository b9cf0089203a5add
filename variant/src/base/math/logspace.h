// Log10-space probability helpers shared by callers, filters and metrics.
//
// Probabilities travel as base-10 logarithms.  This unit keeps the
// process-wide tables (log10 of small integers and factorials, the Jacobian
// table of log10(1 + 10^-d)) and the free functions that sum, normalise and
// exponentiate such values, in a double and a float family with the same
// rules.  The Jacobian tables are constants computed at build time
// (make_tables.cpp).  The integer caches are built during static
// initialisation; afterwards they are only read, except that they may grow
// while algorithms are being set up on the main thread (growth may move the
// arrays, so it must happen before worker threads read them).  Being filled
// during static initialisation, they must not be used by other static
// initialisers.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

// log10(e): turns a natural logarithm into a base-10 one.
inline constexpr double kLog10OfE = 0.4342944819032518;

// ---- Tables -------------------------------------------------------------

// Entries of the Jacobian tables: index i stands for a difference of
// i * 0.0001 between the two log10 values, up to a difference of 8.
inline constexpr int kJacobianLog10TableSize = 80001;

// log10Cache[i] = log10(i) (entry 0: -inf); log10FactorialCache[i] = log10(i!)
// summed entry by entry.  Both hold 201 entries after start-up.
extern std::vector<double> log10Cache;
extern std::vector<double> log10FactorialCache;
// jacobianLog10Table[i] = log10(1 + 10^(-i * 0.0001)).
extern const std::array<double, kJacobianLog10TableSize> jacobianLog10Table;

// Float family: log10CacheF[i] is log10(i) rounded to float; the factorial
// cache is summed in float; the Jacobian entries are the double entries
// rounded to float.
extern std::vector<float> log10CacheF;
extern std::vector<float> log10FactorialCacheF;
extern const std::array<float, kJacobianLog10TableSize> jacobianLog10TableF;

// ---- Double family ------------------------------------------------------

// 10^x through the C library's pow, bound once by symbol lookup.
double pow10(double x);

// Grows both integer caches to at least n entries.  Main thread only, before
// workers start.
void initLog10Cache(int n);

// log10(n); NaN for n < 0, -inf for n = 0.
double log10Int(int n);
// log10(n!); NaN for n < 0.
double log10Factorial(int n);
// log10(n choose k); NaN when k > n or either is negative.
double log10BinomialCoefficient(int n, int k);
// log10 of the binomial probability of k successes in n trials with success
// probability 10^log10p; NaN when log10p > 1e-18 (values in (0, 1e-18] are
// taken as probability one).
double log10BinomialProbability(int n, int k, double log10p);

// log10(sum of 10^v) over [begin, end), computed exactly by shifting by the
// first maximum.  The range must hold at least one value.
double log10SumLog10(const double* begin, const double* end);
// The same over values[from, to) and values[from, size).
double log10SumLog10(const std::vector<double>& values, size_t from, size_t to);
double log10SumLog10(const std::vector<double>& values, size_t from = 0);

// log10(10^a + 10^b) from the Jacobian table, within 1e-4 of the exact sum.
// -inf acts as zero probability; NaN in gives NaN out.  Inline because it sits
// in per-read and per-genotype loops.
inline double approxLog10SumLog10(double a, double b) {
  const double hi = a > b ? a : b;
  const double lo = a > b ? b : a;
  const double diff = hi - lo;
  // Only a finite difference below 8 reaches the table: NaN inputs, -inf and
  // equal infinities all give a difference that fails this test, so the
  // index below always lies in [0, 80000].
  if (diff < 8.0) {
    const double d = diff * 10000.0;
    return hi + jacobianLog10Table[static_cast<int>(d + 0.5)];
  }
  if (std::isnan(a) || std::isnan(b)) return a + b;
  return hi;
}
inline double approxLog10SumLog10(double a, double b, double c) {
  return approxLog10SumLog10(a, approxLog10SumLog10(b, c));
}

// Rewrites [begin, end) in place.  keepInLogSpace: v - max.  Otherwise the
// values are normalised to sum to one in linear space: log10 values with
// takeLog10, linear probabilities without.
void normalizeFromLog10(double* begin, double* end, bool takeLog10 = false, bool keepInLogSpace = false);
void normalizeFromLog10(std::vector<double>& values, bool takeLog10 = false, bool keepInLogSpace = false);

// ---- Float family -------------------------------------------------------

// 10^x through the C library's powf, bound once by symbol lookup.
float pow10F(float x);

// Grows both float integer caches to at least n entries (same rule as
// initLog10Cache).
void initLog10CacheF(int n);

float log10IntF(int n);
float log10FactorialF(int n);
float log10BinomialCoefficientF(int n, int k);
float log10BinomialProbabilityF(int n, int k, float log10p);

float log10SumLog10F(const float* begin, const float* end);
float log10SumLog10F(const std::vector<float>& values, size_t from, size_t to);
float log10SumLog10F(const std::vector<float>& values, size_t from = 0);

// The difference is taken in float, scaled in double, and the float table
// entry is added in float.
inline float approxLog10SumLog10F(float a, float b) {
  const float hi = a > b ? a : b;
  const float lo = a > b ? b : a;
  const float diff = hi - lo;
  if (diff < 8.0f) {
    const double d = static_cast<double>(diff) * 10000.0;
    return hi + jacobianLog10TableF[static_cast<int>(d + 0.5)];
  }
  if (std::isnan(a) || std::isnan(b)) return a + b;
  return hi;
}
inline float approxLog10SumLog10F(float a, float b, float c) {
  return approxLog10SumLog10F(a, approxLog10SumLog10F(b, c));
}

void normalizeFromLog10F(float* begin, float* end, bool takeLog10 = false, bool keepInLogSpace = false);
void normalizeFromLog10F(std::vector<float>& values, bool takeLog10 = false, bool keepInLogSpace = false);

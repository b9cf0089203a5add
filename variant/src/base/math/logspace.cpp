/*
 * Keeps process-wide caches of log10(i) and log10(i!) in a double and a float family, and sums and
 * normalises arrays of log10 values. kTablesBuilt fills every cache to 201 entries during static
 * initialisation; later init calls only append entries. Lookups past a cache's end fall back to
 * log10 or lgamma_r. Summing and normalising shift every value by the maximum before raising 10 to
 * it through the library pow, so the largest term is exactly 1 and none overflows.
 */
#include "base/math/logspace.h"

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/math/librarypow.h"

namespace {

// Entries 0 to 200.
constexpr int kStartupCacheSize = 201;


// lgamma_r gives ln|Gamma(x)|, and the sign is dropped; scaling by log10(e) turns it into base 10.
// For example, x = 4 gives ln 6 * 0.4343 = 0.778 = log10 6.
double log10Gamma(double x) {
  int sign = 0;  // lgamma_r: no write to the shared signgam
  return lgamma_r(x, &sign) * kLog10OfE;
}

// Index of the first maximum: only a strictly greater value replaces it, so a
// leading NaN stays and later NaNs never win.
template <typename T>
T firstMaximum(const T* begin, const T* end) {
  T m = *begin;
  for (const T* p = begin + 1; p < end; ++p) {
    if (*p > m) m = *p;
  }
  return m;
}

template <typename T, typename Pow>
T shiftedLog10Sum(const T* begin, const T* end, Pow pow10Fn) {
  if (begin >= end) return -std::numeric_limits<T>::infinity();  // an empty sum is zero
  // For {-300, -301}: m = -300, sum = 1 + 0.1 = 1.1, result -300 + 0.0414 = -299.9586.
  const T m = firstMaximum(begin, end);
  // When every value is -inf, *p - m would be NaN, so -inf is returned directly.
  if (m == -std::numeric_limits<T>::infinity()) return m;
  T sum = 0;
  for (const T* p = begin; p < end; ++p) sum += pow10Fn(*p - m);
  return m + std::log10(sum);
}

template <typename T, typename Pow>
void normalize(T* begin, T* end, bool takeLog10, bool keepInLogSpace, Pow pow10Fn) {
  if (begin >= end) return;
  const T m = firstMaximum<T>(begin, end);
  // Here the values are only shifted so that the largest becomes 0; they do not sum to one.
  if (keepInLogSpace) {
    for (T* p = begin; p < end; ++p) *p -= m;
    return;
  }
  T sum = 0;
  for (T* p = begin; p < end; ++p) sum += pow10Fn(*p - m);
  // For {0, -1}: m = 0, sum = 1.1, total = 0.0414, giving linear outputs 0.909 and 0.0909.
  const T total = m + std::log10(sum);
  for (T* p = begin; p < end; ++p) *p = takeLog10 ? *p - total : pow10Fn(*p - total);
}

// Bounds of an array form; a range beyond the array is a caller's fault.
template <typename T>
void checkRange(const std::vector<T>& values, size_t from, size_t to) {
  // An empty range, including from == to == size, passes. Only a reversed range or an end past the
  // size throws.
  if (from > to || to > values.size()) {
    throw InvalidArgument(ERROR_MESSAGE("log10SumLog10: range [%zu, %zu) outside an array of %zu values\n", from, to,
                                        values.size()));
  }
}

template <typename T, typename LogFn>
void growCaches(std::vector<T>& logs, std::vector<T>& factorials, int n, LogFn logOf) {
  // Caches only grow; a smaller or non-positive n leaves them untouched.
  if (n <= 0 || logs.size() >= static_cast<size_t>(n)) return;
  const size_t oldSize = logs.size();
  // Resizing may reallocate, invalidating any pointer or reference into either cache.
  logs.resize(n);
  factorials.resize(n);
  // Set only on the first fill: log10(0) = -inf, and log10(0!) = 0.
  if (oldSize == 0) {
    logs[0] = -std::numeric_limits<T>::infinity();
    factorials[0] = 0;
  }
  // Continues the running sum from the last existing entry. Growing from 201 to 300 computes i =
  // 201..299, with factorials[201] = factorials[200] + log10(201).
  for (size_t i = oldSize == 0 ? 1 : oldSize; i < static_cast<size_t>(n); ++i) {
    logs[i] = logOf(i);
    factorials[i] = factorials[i - 1] + logs[i];
  }
}

}  // namespace

// These must stay above kTablesBuilt so that they are constructed before it fills them.
std::vector<double> log10Cache;
std::vector<double> log10FactorialCache;
std::vector<float> log10CacheF;
std::vector<float> log10FactorialCacheF;

namespace {

// Runs after the definitions above (same translation unit, declaration order).
const bool kTablesBuilt = [] {
  initLog10Cache(kStartupCacheSize);
  initLog10CacheF(kStartupCacheSize);
  return true;
}();

}  // namespace

// ---- Double family ------------------------------------------------------

double pow10(double x) { return libraryPow()(10.0, x); }

void initLog10Cache(int n) {
  growCaches(log10Cache, log10FactorialCache, n, [](size_t i) { return std::log10(static_cast<double>(i)); });
}

double log10Int(int n) {
  if (n < 0) return std::numeric_limits<double>::quiet_NaN();
  // n = 0 reads the -inf held in entry 0.
  if (static_cast<size_t>(n) < log10Cache.size()) return log10Cache[n];
  return std::log10(static_cast<double>(n));
}

double log10Factorial(int n) {
  if (n < 0) return std::numeric_limits<double>::quiet_NaN();
  if (static_cast<size_t>(n) < log10FactorialCache.size()) return log10FactorialCache[n];
  // Past the cache the value comes from lgamma_r at n + 1, not from the running sum.
  return log10Gamma(static_cast<double>(n) + 1.0);
}

double log10BinomialCoefficient(int n, int k) {
  if (k > n || n < 0 || k < 0) return std::numeric_limits<double>::quiet_NaN();
  return log10Factorial(n) - log10Factorial(k) - log10Factorial(n - k);
}

double log10BinomialProbability(int n, int k, double log10p) {
  if (log10p > 1e-18) return std::numeric_limits<double>::quiet_NaN();
  // A probability a rounding step above one is taken as one.
  const double q = log10p > 0 ? 0.0 : std::log10(1.0 - pow10(log10p));
  // A term with no trials behind it contributes nothing, even when its log10
  // probability is -inf (p = 1 with k = n, p = 0 with k = 0); multiplying
  // would turn a certain outcome into NaN.
  const double failures = n == k ? 0.0 : (n - k) * q;
  const double successes = k == 0 ? 0.0 : k * log10p;
  // For n = 2, k = 1, p = 0.5: failures -0.301, successes -0.301, coefficient log10 2 = 0.301,
  // total -0.301, i.e. probability 0.5.
  return failures + (successes + log10BinomialCoefficient(n, k));
}

double log10SumLog10(const double* begin, const double* end) { return shiftedLog10Sum(begin, end, pow10); }

double log10SumLog10(const std::vector<double>& values, size_t from, size_t to) {
  // Bounds are checked before any pointer is formed from them.
  checkRange(values, from, to);
  return log10SumLog10(values.data() + from, values.data() + to);
}

double log10SumLog10(const std::vector<double>& values, size_t from) {
  checkRange(values, from, values.size());
  return log10SumLog10(values.data() + from, values.data() + values.size());
}

void normalizeFromLog10(double* begin, double* end, bool takeLog10, bool keepInLogSpace) {
  normalize(begin, end, takeLog10, keepInLogSpace, pow10);
}

void normalizeFromLog10(std::vector<double>& values, bool takeLog10, bool keepInLogSpace) {
  // An empty vector gives begin == end, which normalize returns on untouched.
  normalizeFromLog10(values.data(), values.data() + values.size(), takeLog10, keepInLogSpace);
}

// ---- Float family -------------------------------------------------------

float pow10F(float x) { return libraryPowF()(10.0f, x); }

void initLog10CacheF(int n) {
  // Each log is computed in double and rounded, while the factorial running sum is kept in float.
  growCaches(log10CacheF, log10FactorialCacheF, n,
             [](size_t i) { return static_cast<float>(std::log10(static_cast<double>(i))); });
}

float log10IntF(int n) {
  if (n < 0) return std::numeric_limits<float>::quiet_NaN();
  if (static_cast<size_t>(n) < log10CacheF.size()) return log10CacheF[n];
  return static_cast<float>(std::log10(static_cast<double>(n)));
}

float log10FactorialF(int n) {
  if (n < 0) return std::numeric_limits<float>::quiet_NaN();
  if (static_cast<size_t>(n) < log10FactorialCacheF.size()) return log10FactorialCacheF[n];
  return static_cast<float>(log10Gamma(static_cast<double>(n) + 1.0));
}

float log10BinomialCoefficientF(int n, int k) {
  if (k > n || n < 0 || k < 0) return std::numeric_limits<float>::quiet_NaN();
  return log10FactorialF(n) - log10FactorialF(k) - log10FactorialF(n - k);
}

float log10BinomialProbabilityF(int n, int k, float log10p) {
  // The comparison is done in double, so the cut-off is the same 1e-18 as in the double family.
  if (static_cast<double>(log10p) > 1e-18) return std::numeric_limits<float>::quiet_NaN();
  // 1 - p is formed through the double pow10 and only then rounded to float.
  const float q = log10p > 0 ? 0.0f : static_cast<float>(std::log10(1.0 - pow10(log10p)));
  const float failures = n == k ? 0.0f : static_cast<float>(n - k) * q;
  const float successes = k == 0 ? 0.0f : static_cast<float>(k) * log10p;
  return failures + (successes + log10BinomialCoefficientF(n, k));
}

// Shifting and summing are done in float with powf.
float log10SumLog10F(const float* begin, const float* end) { return shiftedLog10Sum(begin, end, pow10F); }

float log10SumLog10F(const std::vector<float>& values, size_t from, size_t to) {
  checkRange(values, from, to);
  return log10SumLog10F(values.data() + from, values.data() + to);
}

float log10SumLog10F(const std::vector<float>& values, size_t from) {
  // Same rule as the double form: an empty tail is allowed, while from past the size throws.
  checkRange(values, from, values.size());
  return log10SumLog10F(values.data() + from, values.data() + values.size());
}

void normalizeFromLog10F(float* begin, float* end, bool takeLog10, bool keepInLogSpace) {
  normalize(begin, end, takeLog10, keepInLogSpace, pow10F);
}

void normalizeFromLog10F(std::vector<float>& values, bool takeLog10, bool keepInLogSpace) {
  normalizeFromLog10F(values.data(), values.data() + values.size(), takeLog10, keepInLogSpace);
}

/*
 * Computes the chance that a site of a given depth passes a log10-odds test. cappedLodCrossing
 * scans counts upward to the first whose odds reach the threshold, and weights the count just
 * below by interpolation. crossingPower then sums binomial probabilities from that count up. The
 * tables do this once per depth in init(), and compute the same value on demand for depths past
 * the table. The normal test counts reference reads instead, with error reads as the binomial
 * successes.
 */
#include "algo/onco/PowerTables.h"

#include <algorithm>
#include <cmath>

#include "base/math/logspace.h"

namespace {

// The probability is evaluated in log10 space and converted back; the helper takes n before k.
double binom(int32_t k, int32_t n, double p) { return pow10(log10BinomialProbability(n, k, std::log10(p))); }

// P(X >= m) + w P(X = m - 1) for X ~ Binom(n, p).
double crossingPower(int32_t n, double p, const PowerCrossing& c) {
  // Without a crossing no count passes, so the power is 0. A crossing at 0 sums the whole
  // distribution to 1. Example: m = 2 and w = 0.4 give P(2) + ... + P(n) + 0.4 P(1).
  if (c.count < 0) return 0;
  double sum = 0;
  for (int32_t j = c.count; j <= n; ++j) sum += binom(j, n, p);
  if (c.count > 0) sum += c.weight * binom(c.count - 1, n, p);
  return sum;
}

double cappedLod(int32_t n, int32_t k, double e, double cap) {
  // f is the observed fraction and g the best fraction allowed under the cap. When f is at or
  // below the cap the odds are exactly 0, so only fractions above the cap can reach a positive
  // threshold.
  const double f = double(k) / n;
  const double g = std::min(cap, f);
  auto ll = [&](double x) { return k * std::log10((1 - x) * e + x * (1 - e)) + (n - k) * std::log10((1 - e) * (1 - x) + e * x); };
  return ll(f) - ll(g);
}

}  // namespace

PowerCrossing cappedLodCrossing(int32_t n, double e, double cap, double t) {
  PowerCrossing c;
  double previous = 0;
  // At depth 0 the odds are 0/0 and never reach a threshold.
  for (int32_t k = 0; n > 0 && k <= n; ++k) {
    const double lod = cappedLod(n, k, e, cap);
    if (lod >= t) {
      c.count = k;
      // Linear interpolation between the two odds: previous 4, lod 8 and threshold 6.3 give 1 -
      // 2.3/4 = 0.425.
      c.weight = 1 - (t - previous) / (lod - previous);
      return c;
    }
    previous = lod;
  }
  return c;
}

double normalPowerAtDepth(uint64_t depth, double e, double t) {
  const int32_t n = int32_t(depth);
  PowerCrossing c;
  double previous = 0;
  for (int32_t i = 0; i <= n; ++i) {
    // Reference site (other reads errors) against a heterozygous one.
    const double lod = (n - i) * std::log10(e) + i * std::log10(1 - e) - n * std::log10(0.5);
    if (lod >= t) {
      c.count = i;
      c.weight = 1 - (t - previous) / (lod - previous);
      break;
    }
    previous = lod;
  }
  if (c.count < 0) return 0;
  // At least m reference reads: at most n - m errors.
  double sum = 0;
  // Error reads r follow Binom(n, e). At least m reference reads means r is at most n - m, and the
  // weighted term is r = n - m + 1, that is, m - 1 reference reads.
  for (int32_t r = 0; r <= n - c.count; ++r) sum += binom(r, n, e);
  if (c.count > 0) sum += c.weight * binom(n - c.count + 1, n, e);
  return sum;
}

void NormalPowerTable::init(int32_t size, double e, double t) {
  errorRate = e;
  lodThreshold = t;
  powers.resize(size_t(size));
  for (int32_t d = 0; d < size; ++d) powers[size_t(d)] = normalPowerAtDepth(uint64_t(d), e, t);
}

double NormalPowerTable::power(int32_t depth) const {
  if (size_t(depth) < powers.size()) return powers[size_t(depth)];
  return normalPowerAtDepth(uint64_t(depth), errorRate, lodThreshold);
}

void TumorPowerTable::init(int32_t size, double e, double cap, double t, double fraction, double term) {
  errorRate = e;
  contaminationCap = cap;
  lodThreshold = t;
  alleleFraction = fraction;
  errorTerm = term != 0;
  powers.resize(size_t(size));
  for (int32_t d = 0; d < size; ++d) powers[size_t(d)] = compute(d);
}

double TumorPowerTable::compute(int32_t n) const {
  const double e = errorRate, f = alleleFraction;
  // This is the chance that a read shows the alternate allele. Example: f = 0.3 and e = 0.001 give
  // 0.3004 with the error term and 0.2997 without.
  const double p = errorTerm ? f * (1 - e) + (1 - f) * e : f * (1 - e);
  return crossingPower(n, p, cappedLodCrossing(n, e, contaminationCap, lodThreshold));
}

double TumorPowerTable::power(int32_t depth) const {
  if (size_t(depth) < powers.size()) return powers[size_t(depth)];
  return compute(depth);
}

void StrandPowerTable::init(int32_t size, double e, double cap, double t, double weight) {
  errorRate = e;
  fractionCap = cap;
  lodThreshold = t;
  errorTermWeight = weight;
  // Depths where no count reaches the threshold keep -1 and weight 0, and crossingPower then gives
  // power 0.
  minAltCount.assign(size_t(size), -1);
  crossingWeight.assign(size_t(size), 0.0);
  for (int32_t d = 0; d < size; ++d) {
    const PowerCrossing c = cappedLodCrossing(d, e, cap, t);
    minAltCount[size_t(d)] = c.count;
    if (c.count >= 0) crossingWeight[size_t(d)] = c.weight;
  }
}

double StrandPowerTable::power(int32_t depth, double f) const {
  const double e = errorRate;
  // errorTermWeight scales how much error-turned reference reads add to the alternate fraction.
  // The cached crossing does not depend on f.
  const double p = f * (1 - e) + (1 - f) * e * errorTermWeight;
  PowerCrossing c;
  if (size_t(depth) < minAltCount.size()) {
    c.count = minAltCount[size_t(depth)];
    c.weight = crossingWeight[size_t(depth)];
  } else {
    c = cappedLodCrossing(depth, e, fractionCap, lodThreshold);
  }
  return crossingPower(depth, p, c);
}

/*
 * Fits a Dirichlet over allele fractions to a read-by-allele likelihood matrix and scores the fit
 * in log10. scaledRows rescales each read's row to a maximum of one and marks rows without a
 * positive finite maximum unusable. posterior turns pseudo-counts into effective weights, splits
 * each usable read among the alleles, and repeats until the counts settle. evidence adds the prior
 * and posterior Dirichlet normalisers to each usable read's expected log10 likelihood and
 * responsibility entropy. getAlleleLog10Odds runs evidence once on all alleles and once per
 * alternate allele with that allele's column dropped.
 */
#include "algo/onco/SomaticLikelihoodModel.h"

#include <cassert>
#include <cmath>

#include "base/math/logspace.h"

namespace somatic {
namespace {

// digamma takes psi(x) as -1/x minus this constant for x at or below 1e-5.
constexpr double kEulerGamma = 0.5772156649015329;
// posterior stops once the summed absolute change of the pseudo-counts is below this fraction of
// their total.
constexpr double kConvergence = 0.001;
// Responsibilities below this are left out of the entropy term, so log10(0) is never taken; each
// one skipped would add less than 8e-8 in magnitude.
constexpr double kEntropyFloor = 1e-8;

// ln|Gamma(x)|; the sign that lgamma_r reports is discarded.
double lnGamma(double x) {
  int sign = 0;
  return lgamma_r(x, &sign);  // lgamma itself writes a global sign
}

// Each read's likelihoods divided by their largest: responsibilities do
// not change, and weights below one cannot push a row of tiny values to
// zero.  A row whose largest value is zero, infinite or NaN gives no
// responsibilities; it becomes zero and is marked unusable.
struct ScaledRows {
  // nRead * nAllele scaled likelihoods, row-major like the input; rows of unusable reads stay
  // zero.
  std::vector<double> values;
  // One flag per read, 1 when its row was scaled and takes part in posterior and evidence.
  std::vector<char> use;
};

// Example: a row {2e-300, 1e-300} becomes {1, 0.5}, while a row {0, 0} or one holding inf or NaN
// keeps zeros and use 0.
ScaledRows scaledRows(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods) {
  ScaledRows s{std::vector<double>(nRead * nAllele, 0.0), std::vector<char>(nRead, 0)};
  for (uint64_t r = 0; r < nRead; ++r) {
    double top = 0;
    bool finite = true;
    for (uint64_t a = 0; a < nAllele; ++a) {
      const double v = likelihoods[r * nAllele + a];
      // fmax ignores NaN, so a NaN entry is caught only by this flag.
      finite = finite && std::isfinite(v);
      top = std::fmax(top, v);
    }
    // top starts at 0, so a row whose values are all zero or negative is rejected here as well as
    // a non-finite one.
    if (!finite || !(top > 0)) continue;
    s.use[r] = 1;
    for (uint64_t a = 0; a < nAllele; ++a) s.values[r * nAllele + a] = likelihoods[r * nAllele + a] / top;
  }
  return s;
}

// w[j] = exp(psi(alpha_j) - psi(sum alpha)), the exponent of E[ln theta_j] under Dirichlet(alpha).
// Example: alpha {1, 1} gives psi(1) - psi(2) = -1, so w = {0.368, 0.368}; the weights sum to less
// than one.
void effectiveWeights(const std::vector<double>& alpha, std::vector<double>& w) {
  double total = 0;
  for (double a : alpha) total += a;
  const double psiTotal = digamma(total);
  w.resize(alpha.size());
  for (size_t j = 0; j < alpha.size(); ++j) w[j] = std::exp(digamma(alpha[j]) - psiTotal);
}

// alpha starts at all ones whatever the prior and is overwritten in place. Each step derives
// weights from alpha, gives each usable read to the alleles in proportion to w[j] times its scaled
// likelihood, and sets alpha to the summed shares plus the prior, which must hold nAllele values.
void posterior(uint64_t nRead, uint64_t nAllele, const ScaledRows& rows, const std::vector<double>& prior,
               std::vector<double>& alpha) {
  const std::vector<double>& likelihoods = rows.values;
  const std::vector<char>& use = rows.use;
  alpha.assign(nAllele, 1.0);
  std::vector<double> w, count(nAllele);
  for (int step = 0; step < kMaxPosteriorSteps; ++step) {
    effectiveWeights(alpha, w);
    count.assign(nAllele, 0.0);
    for (uint64_t r = 0; r < nRead; ++r) {
      if (!use[r]) continue;
      const double* row = likelihoods.data() + r * nAllele;
      // s is positive for a usable row, because its scaled maximum is one and exp gives positive
      // weights; each read's shares therefore sum to one.
      double s = 0;
      for (uint64_t j = 0; j < nAllele; ++j) s += w[j] * row[j];
      for (uint64_t j = 0; j < nAllele; ++j) count[j] += w[j] * row[j] / s;
    }
    double total = 0, change = 0;
    for (uint64_t j = 0; j < nAllele; ++j) {
      const double next = count[j] + prior[j];
      total += next;
      change += std::fabs(next - alpha[j]);
      alpha[j] = next;
    }
    // Each usable read adds one to the counts, so total is the usable-read count plus the prior
    // sum. Example: 100 reads and prior {1, 1} give total 102, so the loop ends once the counts
    // move by less than 0.102 in all.
    if (change < kConvergence * total) return;
  }
}

// L sets the responsibilities and log10L the expected log-likelihood term; the result is
// consistent only when each row of L is 10^log10L up to a per-row factor, which scaling cancels.
double evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10L, const std::vector<double>& L,
                const std::vector<double>& prior) {
  const ScaledRows rows = scaledRows(nRead, nAllele, L);
  const std::vector<char>& use = rows.use;
  std::vector<double> alpha;
  posterior(nRead, nAllele, rows, prior, alpha);
  double priorSum = 0, priorLn = 0, postSum = 0, postLn = 0;
  for (uint64_t j = 0; j < nAllele; ++j) {
    priorSum += prior[j];
    priorLn += lnGamma(prior[j]);
    postSum += alpha[j];
    postLn += lnGamma(alpha[j]);
  }
  // b0 and b1 are log10 of the Dirichlet normalisers Gamma(sum)/prod Gamma of the prior and of the
  // posterior; multiplying by kLog10OfE turns the natural logs into log10.
  const double b0 = (lnGamma(priorSum) - priorLn) * kLog10OfE;
  const double b1 = (lnGamma(postSum) - postLn) * kLog10OfE;
  std::vector<double> w;
  // The weights of the final alpha give each usable read's responsibilities z below.
  effectiveWeights(alpha, w);
  double reads = 0;
  for (uint64_t r = 0; r < nRead; ++r) {
    if (!use[r]) continue;
    const double* row = rows.values.data() + r * nAllele;
    const double* logRow = log10L.data() + r * nAllele;
    double s = 0;
    for (uint64_t j = 0; j < nAllele; ++j) s += w[j] * row[j];
    double e = 0, h = 0;
    for (uint64_t j = 0; j < nAllele; ++j) {
      const double z = w[j] * row[j] / s;
      // A zero responsibility weighs nothing, even against a log10 of -inf.
      if (z > 0) e += z * logRow[j];
      // Subtracting sum z log10 z adds the read's entropy. Example: a read split evenly over two
      // alleles gains log10 2 ≈ 0.301 on top of its expected log10 likelihood.
      if (z >= kEntropyFloor) h += z * std::log10(z);
    }
    reads += e - h;
  }
  return b0 - b1 + reads;
}

}  // namespace

// Example: x = 2.5 is raised in 47 steps to 49.5, with shift collecting 1/2.5 + 1/3.5 + ... +
// 1/48.5; the series at 49.5 minus shift gives psi(2.5).
double digamma(double x) {
  assert(x > 0. && "x > 0.");
  // At or below 1e-5 the two-term expansion is returned directly.
  if (x <= 1e-5) return -1.0 / x - kEulerGamma;
  // psi(x) = psi(x + 1) - 1/x, raised until the series is accurate.
  double shift = 0;
  while (x < 49) {
    shift += 1.0 / x;
    x += 1;
  }
  const double r = 1.0 / (x * x);
  return std::log(x) - 0.5 / x - r / 12 + r * r / 120 - r * r * r / 252 - shift;
}

void getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                 const std::vector<double>& priorPseudocounts, std::vector<double>& out) {
  assert(likelihoods.size() == nRead * nAllele && "likelihoods.size() == nRead * nAllele");
  assert(priorPseudocounts.size() == nAllele && "priorPseudocounts.size() == nAllele");
  posterior(nRead, nAllele, scaledRows(nRead, nAllele, likelihoods), priorPseudocounts, out);
}

double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts) {
  assert(log10Likelihoods.size() == nRead * nAllele && "log10Likelihoods.size() == nRead*nAllele");
  assert(likelihoods.size() == log10Likelihoods.size() && "likelihoods.size() == log10Likelihoods.size()");
  assert(priorPseudocounts.size() == nAllele && "priorPseudocounts.size() == nAllele");
  return evidence(nRead, nAllele, log10Likelihoods, likelihoods, priorPseudocounts);
}

void getAlleleLog10Odds(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                        std::vector<double>& out) {
  out.clear();
  // With fewer than two alleles there is no alternate, and out stays empty.
  if (nAllele < 2) return;
  // Rows scaled to a maximum of one: responsibilities do not change, and a
  // row whose values all lie below the smallest double stays usable.  A row
  // without a finite maximum becomes zero, which the model leaves out.
  auto linear = [](uint64_t n, uint64_t k, const std::vector<double>& log10L) {
    std::vector<double> L(n * k, 0.0);
    for (uint64_t r = 0; r < n; ++r) {
      // top stays -inf when every entry is -inf or NaN (fmax ignores NaN) and becomes +inf when
      // any entry is; both rows are left as zeros.
      double top = -INFINITY;
      for (uint64_t a = 0; a < k; ++a) top = std::fmax(top, log10L[r * k + a]);
      if (!std::isfinite(top)) continue;
      // A NaN entry beside a finite maximum turns into NaN here, and scaledRows then drops that
      // row.
      for (uint64_t a = 0; a < k; ++a) L[r * k + a] = pow10(log10L[r * k + a] - top);
    }
    return L;
  };
  const double full =
      evidence(nRead, nAllele, log10Likelihoods, linear(nRead, nAllele, log10Likelihoods), std::vector<double>(nAllele, 1.0));
  out.resize(nAllele - 1);
  std::vector<double> reduced;
  reduced.reserve(nRead * (nAllele - 1));
  for (uint64_t i = 1; i < nAllele; ++i) {
    reduced.clear();
    // Column i is dropped from the row-major matrix. Example: with two reads, nAllele 3 and i 1, k
    // runs 0..5 and keeps entries 0, 2, 3 and 5.
    for (uint64_t k = 0; k < nRead * nAllele; ++k)
      if (k % nAllele != i) reduced.push_back(log10Likelihoods[k]);
    // The reduced rows are rescaled on their own, because dropping column i may remove a row's
    // maximum; a positive out[i - 1] means the reads favour the model that keeps allele i.
    out[i - 1] = full - evidence(nRead, nAllele - 1, reduced, linear(nRead, nAllele - 1, reduced),
                                 std::vector<double>(nAllele - 1, 1.0));
  }
}

}  // namespace somatic

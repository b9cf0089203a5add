/*
 * Fits and scores a mixture of full-covariance Gaussian components over D-dimensional annotation
 * vectors. train seeds the component means by k-means, then alternates expectation (per-datum
 * responsibilities from variational log10 densities) and maximize (chunked weighted sums folded
 * into each component's mean and covariance together with prior terms). After each round it
 * re-normalises the log10 mixture weights, stops once their change falls below probTol, and ends
 * with one update without priors. evaluate and findCulprits then read the fitted means,
 * covariances and weights. Every data pass goes through forChunks, whose tasks write only their
 * own datum entries or chunk-indexed accumulators, which are combined afterwards in chunk order.
 */
#include "algo/varcal/GaussianMixture.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <future>
#include <stdexcept>
#include <utility>

#include "base/coop.h"
#include "base/error.h"
#include "base/math/functions.h"

namespace {

// -1/2 log10(e): the quadratic form of a normal density in log10 units.
constexpr double kHalfLog10E = -0.21714724095162588;
constexpr double kLog10TwoPi = 0.798179868358115;
constexpr double kLn10 = 2.302585092994046;

// The covariances are small (one row per annotation), so plain loops
// serve: no library call, no threads of a numeric library in every run,
// and the same bits on every processor.

// Lower Cholesky factor of a symmetric positive-definite D x D matrix, in
// place in the lower triangle (row-major; the upper triangle is left as it
// was).  0, or the 1-based column whose pivot is not finite and positive.
int cholesky(std::vector<double>& a, int D) {
  for (int j = 0; j < D; ++j) {
    double d = a[size_t(j) * D + j];
    // d is a_jj minus the squares of row j's finished entries. For [[4,2],[2,5]], column 0 gives l
    // = 2 and row 1's entry 2/2 = 1; column 1 then gives d = 5 - 1 = 4 and l = 2.
    for (int k = 0; k < j; ++k) d -= a[size_t(j) * D + k] * a[size_t(j) * D + k];
    // The negated comparison also rejects a NaN pivot. An early return leaves `a` partly
    // overwritten, which is why every caller factorises a copy of sigma.
    if (!(d > 0) || !std::isfinite(d)) return j + 1;
    const double l = std::sqrt(d);
    a[size_t(j) * D + j] = l;
    for (int i = j + 1; i < D; ++i) {
      double v = a[size_t(i) * D + j];
      for (int k = 0; k < j; ++k) v -= a[size_t(i) * D + k] * a[size_t(j) * D + k];
      a[size_t(i) * D + j] = v / l;
    }
  }
  return 0;
}

// The inverse of L L^T from the factor L (lower triangle of `l`):
// (L^-1)^T L^-1, symmetric by construction.
std::vector<double> inverseFromCholesky(const std::vector<double>& l, int D) {
  std::vector<double> m(size_t(D) * D, 0.0);  // L^-1, lower triangular
  for (int i = 0; i < D; ++i) {
    // Forward substitution builds L^-1 row by row. Only entries k from j to i-1 enter, because
    // L^-1 is lower triangular like L.
    m[size_t(i) * D + i] = 1.0 / l[size_t(i) * D + i];
    for (int j = 0; j < i; ++j) {
      double v = 0;
      for (int k = j; k < i; ++k) v -= l[size_t(i) * D + k] * m[size_t(k) * D + j];
      m[size_t(i) * D + j] = v / l[size_t(i) * D + i];
    }
  }
  std::vector<double> inv(size_t(D) * D, 0.0);
  for (int i = 0; i < D; ++i)
    for (int j = 0; j <= i; ++j) {
      double v = 0;
      // Entry (i, j) with j <= i sums over k >= i only, since m[k][i] is zero above the diagonal.
      for (int k = i; k < D; ++k) v += m[size_t(k) * D + i] * m[size_t(k) * D + j];
      // Both halves are written, so the result is fully symmetric.
      inv[size_t(i) * D + j] = inv[size_t(j) * D + i] = v;
    }
  return inv;
}

// Determinant by LU factorisation with partial pivoting.
double determinant(std::vector<double> a, int D) {
  double det = 1.0;
  for (int c = 0; c < D; ++c) {
    int p = c;
    for (int r = c + 1; r < D; ++r)
      if (std::fabs(a[size_t(r) * D + c]) > std::fabs(a[size_t(p) * D + c])) p = r;
    if (p != c) {
      for (int k = 0; k < D; ++k) std::swap(a[size_t(p) * D + k], a[size_t(c) * D + k]);
      // Each row swap flips the sign of the determinant.
      det = -det;
    }
    const double pivot = a[size_t(c) * D + c];
    det *= pivot;
    // A zero pivot has already made det zero, and skipping the elimination avoids dividing by it.
    if (pivot == 0) continue;
    for (int r = c + 1; r < D; ++r) {
      const double f = a[size_t(r) * D + c] / pivot;
      for (int k = c; k < D; ++k) a[size_t(r) * D + k] -= f * a[size_t(c) * D + k];
    }
  }
  return det;
}

// log10 of 10^t summed over t, kept in range by the largest term (the first
// maximum).
double log10SumPow10(const double* t, int32_t n) {
  int32_t best = 0;
  for (int32_t k = 1; k < n; ++k)
    if (t[k] > t[best]) best = k;
  // Subtracting the maximum keeps 10^(t-m) in range. For t = {-400, -401}, 10^t underflows to
  // zero, but m = -400 and s = 1 + 0.1 give -400 + log10(1.1), about -399.959.
  const double m = t[best];
  double s = 0;
  for (int32_t k = 0; k < n; ++k) s += std::pow(10.0, t[k] - m);
  return m + std::log10(s);
}

}  // namespace

// ------------------------------------------------------------ components

MultivariateGaussian::MultivariateGaussian(int32_t D)
    : D(D), mu(size_t(D), 0.0), sigma(size_t(D) * D, 0.0), sigmaInverse(size_t(D) * D, 0.0) {}

void MultivariateGaussian::randomizeMean(JavaUtil::Random& rng) {
  // Each coordinate is an affine map of one nextDouble draw: a draw of 0.25 gives -2, and 0.5
  // gives 0.
  for (int32_t i = 0; i < D; ++i) mu[i] = rng.nextDouble() * 8.0 + -4.0;
}

void MultivariateGaussian::randomizeSigma(JavaUtil::Random& rng) {
  std::vector<double> L(size_t(D) * D, 0.0);
  for (int32_t i = 0; i < D; ++i) {
    for (int32_t j = i; j < D; ++j) {
      const double u = rng.nextDouble();
      const bool negative = rng.nextBoolean();
      // Each entry costs one nextDouble and one nextBoolean, column by column, so the draw order
      // fixes the matrix for a given seed. For u = 0.2 the magnitude is 0.8.
      L[size_t(j) * D + i] = (u * 1.25 + 0.55) * (negative ? -1.0 : 1.0);
      if (j != i) L[size_t(i) * D + j] = 0;
    }
  }
  for (int32_t a = 0; a < D; ++a)
    for (int32_t b = 0; b < D; ++b) {
      double s = 0;
      // sigma[a][b] is the dot product of rows a and b of L, which is L L^T and symmetric.
      for (int32_t c = 0; c < D; ++c) s += L[size_t(a) * D + c] * L[size_t(b) * D + c];
      sigma[size_t(a) * D + b] = s;
    }
}

// Plain Euclidean distance that ignores sigma; k-means uses it to assign data to means.
double MultivariateGaussian::squaredDistance(const std::vector<double>& values) const {
  double s = 0;
  for (int32_t i = 0; i < D; ++i) {
    const double d = mu[i] - values[i];
    s += d * d;
  }
  return s;
}

void MultivariateGaussian::invertSigma() {
  // A copy is factorised so that sigma stays unchanged when the factorisation fails.
  std::vector<double> a = sigma;
  if (cholesky(a, D) != 0) throw std::domain_error("Singular matrix");
  std::vector<double> inv = inverseFromCholesky(a, D);
  // Tiny but positive pivots can still produce infinite entries in the inverse.
  for (double v : inv)
    if (!std::isfinite(v)) throw std::domain_error("Failed matrix inverse");
  // The inverse is assigned only after both checks pass, so a throw leaves the previous
  // sigmaInverse in place.
  sigmaInverse = std::move(inv);
}

double MultivariateGaussian::logNormalizer10() const {
  std::vector<double> a = sigma;
  if (cholesky(a, D) != 0) throw std::domain_error("Singular matrix");
  double s = 0;
  // The summed log10 diagonal of L is half of log10 det sigma, since det = (product of the
  // diagonal)^2.
  for (int32_t i = 0; i < D; ++i) s += std::log10(a[size_t(i) * D + i]);
  const double h = 0.5 * (2 * s);
  // With sigma = 4I and D = 2, the diagonal is 2 and 2, so h is about 0.602 and the result is
  // about -0.798 - 0.602 = -1.400.
  return (-D * 0.5) * kLog10TwoPi - h;
}

void MultivariateGaussian::makePositiveDefinite(double epsilon) {
  // At most D diagonal bumps are made. A matrix that needs more than D x epsilon still fails, and
  // invertSigma below then throws.
  for (int32_t attempt = 0; attempt < D; ++attempt) {
    std::vector<double> a = sigma;
    const int info = cholesky(a, D);
    // A result of 0 means the factorisation succeeded.
    if (info <= 0) break;
    for (int32_t i = 0; i < D; ++i) sigma[size_t(i) * D + i] += epsilon;
  }
  invertSigma();
}

// Sets the plain (unscaled) inverse and normaliser. This replaces the hp_a-scaled inverse left by
// the last expectation step.
void BayesianMultivariateGaussian::prepareForEvaluation() {
  invertSigma();
  cachedDenomLog10 = logNormalizer10();
}

void BayesianMultivariateGaussian::prepareVariationalStep(double sumLambda) {
  invertSigma();
  // After scaling, logDensity10's quadratic form becomes hp_a (x-mu)^T sigma^-1 (x-mu).
  for (double& v : sigmaInverse) v *= hp_a;
  double g = 0;
  // Adds DPSI((hp_a - j)/2) for j = 0..D-1.
  for (int32_t j = 0; j < D; ++j) g += DPSI((hp_a - j) * 0.5);
  std::vector<double> a = sigma;
  if (cholesky(a, D) != 0) throw std::domain_error("Singular matrix");
  double logDet = 0;
  for (int32_t i = 0; i < D; ++i) logDet += std::log(a[size_t(i) * D + i]);
  // This is the natural log det of sigma: twice the summed log of the Cholesky diagonal.
  logDet *= 2;
  const double lambda = (D * 0.6931471805599453 + (g - logDet)) * 0.5;
  // This is the component's weight term, taken against the sum of all components' hp_lambda.
  const double pi = DPSI(hp_lambda) - DPSI(sumLambda);
  // The sum is in natural-log units. Dividing by ln 10 matches the log10 quadratic term that
  // logDensity10 adds.
  cachedDenomLog10 = ((-D) / (hp_b + hp_b) + (pi + lambda)) / kLn10;
}

double BayesianMultivariateGaussian::logDensity10(const std::vector<double>& x) const {
  // A stack buffer covers D <= 64 and the heap is used only above that, so this hot per-datum call
  // allocates nothing in the usual case.
  double d[64];
  std::vector<double> big;
  double* dp = d;
  if (D > 64) {
    big.resize(size_t(D));
    dp = big.data();
  }
  for (int32_t i = 0; i < D; ++i) dp[i] = x[i] - mu[i];
  double q = 0;
  // Computes q = d^T S d one row at a time, where S is sigmaInverse as last set by either prepare
  // call.
  for (int32_t r = 0; r < D; ++r) {
    const double* row = &sigmaInverse[size_t(r) * D];
    double s = 0;
    for (int32_t c = 0; c < D; ++c) s += row[c] * dp[c];
    q += dp[r] * s;
  }
  return q * kHalfLog10E + cachedDenomLog10;
}

void BayesianMultivariateGaussian::resetAccumulators(int32_t chunks, bool final) {
  // Non-final passes start the weight sum at 1e-10. The final pass starts at zero, so its
  // covariance divides by the responsibility sum itself, floored only in finishMean.
  probSum = final ? 0.0 : 1e-10;
  std::fill(mu.begin(), mu.end(), 0.0);
  const size_t DD = size_t(D) * D;
  // sigma must be zero here because finishCovariance adds the old sigma into its result.
  sigma.assign(DD, 0.0);
  wishart.assign(DD, 0.0);
  scatter.assign(DD, 0.0);
  // Each chunk gets its own slot, so parallel tasks never write to the same accumulator.
  chunkProbSums.assign(size_t(chunks), 0.0);
  chunkSums.assign(size_t(chunks), std::vector<double>(size_t(D), 0.0));
  chunkScatters.assign(size_t(chunks), std::vector<double>(DD, 0.0));
}

void BayesianMultivariateGaussian::finishMean(int32_t chunks, const std::vector<double>& priorMean, double shrinkage) {
  // Chunks are added in index order, so the floating-point sums do not depend on which thread ran
  // which chunk.
  for (int32_t c = 0; c < chunks; ++c) {
    probSum += chunkProbSums[c];
    for (int32_t i = 0; i < D; ++i) mu[i] += chunkSums[c][i];
  }
  // The floor keeps a component with no responsibility from dividing by zero.
  if (probSum < 1e-10) probSum = 1e-10;
  for (double& m : mu) m /= probSum;
  // b = N / (N + shrinkage). With N = 30 and shrinkage 1, b = 30/31, about 0.968.
  const double b = probSum / (probSum + shrinkage);
  meanWeight = b;
  priorWeight = 1 - b;
  for (int32_t j = 0; j < D; ++j)
    for (int32_t l = 0; l < D; ++l) {
      const double dj = mu[j] - priorMean[j], dl = mu[l] - priorMean[l];
      // The Wishart term is N*s/(N+s) times the outer product of (data mean - prior mean). It
      // needs the unshrunk data mean, which is also the mean the scatter pass centres on, so
      // finishMean must run before that pass and before finishCovariance.
      wishart[size_t(j) * D + l] = dl * (dj * (b * shrinkage));
    }
}

void BayesianMultivariateGaussian::finishCovariance(int32_t chunks, const std::vector<double>& priorMean,
                                                    const std::vector<double>& priorCovariance, bool final,
                                                    double shrinkage, double dirichlet, double priorCounts) {
  const size_t DD = size_t(D) * D;
  for (int32_t c = 0; c < chunks; ++c)
    for (size_t e = 0; e < DD; ++e) scatter[e] += chunkScatters[c][e];
  for (int32_t i = 0; i < D; ++i)
    for (int32_t j = 0; j < i; ++j) scatter[size_t(i) * D + j] = scatter[size_t(j) * D + i];
  // sigma is still zero from resetAccumulators, so this is scatter + prior covariance + Wishart
  // term.
  for (size_t e = 0; e < DD; ++e) sigma[e] = ((sigma[e] + scatter[e]) + priorCovariance[e]) + wishart[e];
  // The mean is shrunk toward the prior only after the scatter has used the data mean. In the
  // final pass b = 1, so it stays the weighted data mean.
  for (int32_t i = 0; i < D; ++i) mu[i] = priorWeight * priorMean[i] + meanWeight * mu[i];
  if (!final) {
    // The hyperparameters follow the effective count, so they grow with the data a component
    // explains.
    hp_a = probSum + priorCounts;
    hp_b = probSum + shrinkage;
    hp_lambda = dirichlet + probSum;
  } else {
    // In the final pass the prior and Wishart terms are zero (zero prior covariance, shrinkage 0),
    // so this gives the weighted covariance of the data.
    for (double& v : sigma) v /= probSum;
  }
}

void BayesianMultivariateGaussian::dump(FILE* f, const char* prefix) const {
  char line[4096];
  // The determinant is computed for the printout only.
  const double det = D >= 1 ? determinant(sigma, D) : 1.0;
  std::snprintf(line, sizeof line,
                "%shp_a = %g, hp_b = %g, hp_lambda = %g, probSum = %g, cachedDenomLog10 = %g, det = %g", prefix, hp_a,
                hp_b, hp_lambda, probSum, cachedDenomLog10, det);
  std::fprintf(f, "%s\n", line);
  std::string text = std::string(prefix) + "mu = [ ";
  for (int32_t i = 0; i < D; ++i) {
    std::snprintf(line, sizeof line, "%5.6f\t", mu[i]);
    text += line;
  }
  // This drops the trailing tab after the last value.
  if (D > 0) text.pop_back();
  text += " ]";
  std::fprintf(f, "%s\n", text.c_str());
  for (int32_t r = 0; r < D; ++r) {
    // Continuation rows start with eight spaces and then the prefix.
    text = r == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
    for (int32_t c = 0; c < D; ++c) {
      std::snprintf(line, sizeof line, "%5.6f\t", sigma[size_t(r) * D + c]);
      text += line;
    }
    if (D > 0) text.pop_back();
    std::fprintf(f, "%s\n", text.c_str());
  }
}

// ------------------------------------------------------------ the model

GaussianMixtureModel::GaussianMixtureModel(int32_t K, int32_t D, const VarCalParam& param, JavaUtil::Random* rng)
    : K(K), D(D), param(param), priorMean(size_t(D), 0.0), priorCovariance(size_t(D) * D, 0.0), rng(rng) {
  // The prior covariance is 0.005 times the identity.
  for (int32_t i = 0; i < D; ++i) priorCovariance[size_t(i) * D + i] = 1.0 / 200.0;
  for (int32_t k = 0; k < K; ++k)
    gaussians.push_back(new BayesianMultivariateGaussian(D, param.priorCounts, param.shrinkage, param.dirichlet));
  // Weights start equal: for K = 4 each is log10 0.25, about -0.602.
  mixtureWeightsLog10.assign(size_t(K), std::log10(1.0 / K));
  // There is one responsibility vector per component, sized to the data in each expectation pass.
  responsibilities.resize(size_t(K));
}

GaussianMixtureModel::~GaussianMixtureModel() {
  // The model owns its components and deletes them here.
  for (auto* g : gaussians) delete g;
}

int32_t GaussianMixtureModel::chunkCount(int32_t partSize, size_t n) {
  // In 32-bit arithmetic an empty list gives one empty chunk, or none with
  // a chunk size of 1.
  return (int32_t(n) - 1) / partSize + 1;
}

void GaussianMixtureModel::forChunks(thread_coop* pool, int32_t partSize, size_t n,
                                     const std::function<void(int32_t, size_t, size_t)>& fn) {
  const int32_t C = chunkCount(partSize, n);
  auto range = [&](int32_t c) {
    // Ranges are clamped to n. For n = 300000 and partSize 131072, C = 3 and the last chunk is
    // [262144, 300000); an empty list gives one chunk [0, 0).
    const size_t b = size_t(c) * size_t(partSize);
    return std::make_pair(std::min(b, n), std::min(b + size_t(partSize), n));
  };
  if (!pool) {
    for (int32_t c = 0; c < C; ++c) {
      const auto [b, e] = range(c);
      fn(c, b, e);
    }
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(size_t(C));
  for (int32_t c = 0; c < C; ++c) {
    const auto [b, e] = range(c);
    // fn is captured by reference, which is why every future is waited on below before returning.
    futures.push_back(pool->submit([&fn, c, b = b, e = e] { fn(c, b, e); }));
  }
  // Every task must have ended before one's exception is raised: the
  // tasks refer to data of the caller.
  for (auto& f : futures) {
    try {
      pool->serve(0);
    } catch (const std::exception&) {
      // Also carried by the task's future.
    }
    f.wait();
  }
  // get rethrows a stored exception, so the first failed chunk in index order decides which
  // exception the caller sees.
  for (auto& f : futures) f.get();
}

void GaussianMixtureModel::initialize(std::vector<Datum*>& data) {
  // All draws from rng happen on this thread, outside the chunk tasks, so initialisation is
  // reproducible for a given seed.
  for (auto* g : gaussians) g->randomizeMean(*rng);
  const size_t N = data.size();
  for (int32_t iter = 0; iter < param.kmeansIter; ++iter) {
    // Assignment: ties go to the lower index; a NaN distance never wins.
    forChunks(pool, param.partSize, N, [&](int32_t, size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const MultivariateGaussian* best = nullptr;
        double min = DBL_MAX;
        for (int32_t k = 0; k < K; ++k) {
          const double dist = gaussians[k]->squaredDistance(data[i]->x);
          if (min > dist) {
            best = gaussians[k];
            min = dist;
          }
        }
        // The component pointer serves as the cluster label. It stays null if every distance is
        // NaN, and such a datum is then counted in no cluster below.
        data[i]->component = best;
      }
    });
    const int32_t C = chunkCount(param.partSize, N);
    std::vector<std::vector<int32_t>> counts(size_t(C), std::vector<int32_t>(size_t(K), 0));
    std::vector<std::vector<std::vector<double>>> sums(
        size_t(C), std::vector<std::vector<double>>(size_t(K), std::vector<double>(size_t(D), 0.0)));
    // Counts and coordinate sums go into per-chunk slots and are combined below in chunk order.
    forChunks(pool, param.partSize, N, [&](int32_t c, size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        for (int32_t k = 0; k < K; ++k)
          if (data[i]->component == gaussians[k]) {
            ++counts[c][k];
            for (int32_t d = 0; d < D; ++d) sums[c][k][d] += data[i]->x[d];
            break;
          }
      }
    });
    std::vector<int64_t> totals(size_t(K), 0);
    // The means are zeroed and rebuilt from the combined sums.
    for (auto* g : gaussians) std::fill(g->mu.begin(), g->mu.end(), 0.0);
    for (int32_t c = 0; c < C; ++c)
      for (int32_t k = 0; k < K; ++k) {
        totals[k] += counts[c][k];
        for (int32_t d = 0; d < D; ++d) gaussians[k]->mu[d] += sums[c][k][d];
      }
    for (int32_t k = 0; k < K; ++k) {
      if (totals[k] != 0) {
        for (double& m : gaussians[k]->mu) m /= double(totals[k]);
      } else {
        // An empty cluster gets a fresh random mean instead of a division by zero.
        gaussians[k]->randomizeMean(*rng);
      }
    }
  }
  for (auto* g : gaussians) {
    // The means from k-means are kept; each component gets an equal weight sum and a random
    // positive-definite sigma before the first expectation step.
    g->probSum = 1.0 / K;
    g->randomizeSigma(*rng);
  }
}

void GaussianMixtureModel::expectation(std::vector<Datum*>& data) {
  double sumLambda = 0;
  // sumLambda has to be complete before any component's variational normaliser is prepared.
  for (auto* g : gaussians) sumLambda += g->hp_lambda;
  const size_t N = data.size();
  for (int32_t k = 0; k < K; ++k) {
    gaussians[k]->prepareVariationalStep(sumLambda);
    // Sizes only; every entry is overwritten in the pass below.
    responsibilities[k].resize(N, 0.0);
  }
  forChunks(pool, param.partSize, N, [&](int32_t, size_t b, size_t e) {
    // A per-task scratch vector, so tasks share nothing but read-only components.
    std::vector<double> l(static_cast<size_t>(K));
    for (size_t i = b; i < e; ++i) {
      int32_t best = 0;
      for (int32_t k = 0; k < K; ++k) {
        l[k] = gaussians[k]->logDensity10(data[i]->x);
        if (l[k] > l[best]) best = k;
      }
      const double m = l[best];
      double s = 0;
      // Normalising against the maximum keeps the powers in range. l = {-3, -4} gives terms 1 and
      // 0.1, s = 1.1, and responsibilities 0.909 and 0.091.
      for (int32_t k = 0; k < K; ++k) s += (l[k] = std::pow(10.0, l[k] - m));
      for (int32_t k = 0; k < K; ++k) responsibilities[k][i] = l[k] / s;
    }
  });
}

void GaussianMixtureModel::maximize(std::vector<Datum*>& data, const std::vector<double>& mu0,
                                    const std::vector<double>& sigma0, bool final, double shrinkage, double dirichlet,
                                    double priorCounts) {
  const size_t N = data.size();
  const int32_t C = chunkCount(param.partSize, N);
  // Every accumulator and chunk slot is cleared before the first pass writes to it.
  for (auto* g : gaussians) g->resetAccumulators(C, final);
  forChunks(pool, param.partSize, N, [&](int32_t c, size_t b, size_t e) {
    std::vector<double> local(size_t(K), 0.0);
    for (size_t i = b; i < e; ++i) {
      const std::vector<double>& x = data[i]->x;
      for (int32_t k = 0; k < K; ++k) {
        const double p = responsibilities[k][i];
        local[k] += p;
        std::vector<double>& sum = gaussians[k]->chunkSums[c];
        for (int32_t d = 0; d < D; ++d) sum[d] += x[d] * p;
      }
    }
    // Each chunk stores its own totals, which finishMean combines in chunk order.
    for (int32_t k = 0; k < K; ++k) gaussians[k]->chunkProbSums[c] = local[k];
  });
  // The scatter pass below needs the finished data mean of each component, so the two passes are
  // kept apart.
  for (auto* g : gaussians) g->finishMean(C, mu0, shrinkage);
  forChunks(pool, param.partSize, N, [&](int32_t c, size_t b, size_t e) {
    std::vector<double> d(static_cast<size_t>(D));
    for (int32_t k = 0; k < K; ++k) {
      // Only the diagonal and the upper triangle; mirrored once afterwards.
      std::vector<double>& m = gaussians[k]->chunkScatters[c];
      const std::vector<double>& mean = gaussians[k]->mu;
      const std::vector<double>& resp = responsibilities[k];
      for (size_t i = b; i < e; ++i) {
        const double p = resp[i];
        const std::vector<double>& x = data[i]->x;
        for (int32_t r = 0; r < D; ++r) d[r] = x[r] - mean[r];
        for (int32_t r = 0; r < D; ++r) {
          const double pr = p * d[r];
          double* row = &m[size_t(r) * D];
          // Only columns cc >= r are accumulated; finishCovariance mirrors them.
          for (int32_t cc = r; cc < D; ++cc) row[cc] += d[cc] * pr;
        }
      }
    }
  });
  for (auto* g : gaussians) g->finishCovariance(C, mu0, sigma0, final, shrinkage, dirichlet, priorCounts);
}

double GaussianMixtureModel::updateMixtureWeights() {
  double t = 0;
  for (auto* g : gaussians) t += g->probSum;
  std::vector<double> w(static_cast<size_t>(K));
  // For weight sums {3, 1}, this gives log10 0.75 and log10 0.25.
  for (int32_t k = 0; k < K; ++k) w[k] = std::log10(gaussians[k]->probSum / t);
  int32_t best = 0;
  for (int32_t k = 1; k < K; ++k)
    if (w[k] > w[best]) best = k;
  const double m = w[best];
  double s = 0;
  for (int32_t k = 0; k < K; ++k) s += (w[k] = std::pow(10.0, w[k] - m));
  double delta = 0;
  for (int32_t k = 0; k < K; ++k) {
    // The renormalisation in log space leaves weights that already sum to 1 unchanged, up to
    // rounding.
    w[k] = std::log10(w[k] / s);
    // delta is the summed absolute change. For K = 2, going from -0.301 each to -0.125 and -0.602
    // gives 0.176 + 0.301, about 0.477.
    delta += std::fabs(mixtureWeightsLog10[k] - w[k]);
    mixtureWeightsLog10[k] = w[k];
  }
  return delta;
}

void GaussianMixtureModel::train(std::vector<Datum*>& data) {
  initialize(data);
  if (param.debug) {
    std::fprintf(stderr, "Model after random init\n");
    dump(stderr);
  }
  for (int32_t i = 0; i < param.maxIter; ++i) {
    expectation(data);
    maximize(data, priorMean, priorCovariance, false, param.shrinkage, param.dirichlet, param.priorCounts);
    const double delta = updateMixtureWeights();
    if (param.debug) std::fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
    // With minIter 2 the earliest stop is at i = 1, and only when delta is below probTol.
    if (i >= param.minIter - 1 && param.probTol > delta) break;
  }
  // The final update needs responsibilities even when no iteration ran.
  if (param.maxIter < 1) expectation(data);
  const std::vector<double> zeroMean(size_t(D), 0.0), zeroCovariance(size_t(D) * D, 0.0);
  // Zero prior mean, zero prior covariance and zero shrinkage turn the final pass into a plain
  // weighted mean and covariance.
  maximize(data, zeroMean, zeroCovariance, true, 0.0, 0.0, 0.0);
  // This makes sure scoring can invert every covariance, adding at most D x 0.0001 to the
  // diagonal.
  for (auto* g : gaussians) g->makePositiveDefinite(0.0001);
  // The final weights come from the final pass's weight sums, which start at zero.
  updateMixtureWeights();
  if (param.debug) {
    std::fprintf(stderr, "Model after EM\n");
    dump(stderr);
  }
}

void GaussianMixtureModel::dump(FILE* f) const {
  std::vector<std::pair<double, int32_t>> order;
  for (int32_t k = 0; k < K; ++k) order.emplace_back(mixtureWeightsLog10[k], k);
  // Pairs sort ascending and are printed in reverse, so the heaviest component comes first; equal
  // weights print the higher index first.
  std::sort(order.begin(), order.end());
  std::fprintf(f, "GaussianMixtureModel: \n");
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::fprintf(f, "Gaussians[%d]:\n", it->second);
    std::fprintf(f, "    mixtureWeightLog10 = %f\n", it->first);
    gaussians[it->second]->dump(f, "    ");
  }
}

// ------------------------------------------------------------ scoring

double GaussianMixtureModel::marginalLog10Likelihood(Datum& datum, JavaUtil::Random& g) const {
  double total = 0;
  int64_t count = 0;
  std::vector<double> r(static_cast<size_t>(K));
  // Adds the linear-scale mixture likelihood 10^m * s for the current values of datum.x.
  auto accumulate = [&] {
    for (int32_t k = 0; k < K; ++k) r[k] = mixtureWeightsLog10[k] + gaussians[k]->logDensity10(datum.x);
    int32_t best = 0;
    for (int32_t k = 1; k < K; ++k)
      if (r[k] > r[best]) best = k;
    const double m = r[best];
    double s = 0;
    for (int32_t k = 0; k < K; ++k) s += std::pow(10.0, r[k] - m);
    total += std::pow(10.0, m) * s;
    ++count;
  };
  const int32_t n = param.iterForMarginal;
  const size_t D = datum.x.size();
  if (param.iterForMarginalMode == 0) {
    for (size_t j = 0; j < D; ++j) {
      // In mode 0, each absent annotation in turn gets n draws, while the other entries keep their
      // current values.
      if (!datum.absent(j) || n <= 0) continue;
      for (int32_t t = 0; t < n; ++t) {
        // The draws overwrite datum.x in place, and the last draw stays there after the call.
        datum.x[j] = g.nextGaussian();
        accumulate();
      }
    }
  } else {
    int32_t absentCount = 0;
    for (size_t j = 0; j < D; ++j) absentCount += datum.absent(j);
    // In other modes, every round redraws all absent entries. For n = 20 and 3 absent values, T =
    // 60.
    const int32_t T = int32_t(uint32_t(n) * uint32_t(absentCount));
    for (int32_t t = 0; t < T; ++t) {
      for (size_t j = 0; j < D; ++j)
        if (datum.absent(j)) datum.x[j] = g.nextGaussian();
      accumulate();
    }
  }
  // Averaging happens in linear space, and only then is the log10 taken.
  return std::log10(total / double(count));
}

double GaussianMixtureModel::datumLog10Likelihood(Datum& datum, JavaUtil::Random& g) const {
  // Any missing value switches to averaging over draws from g.
  if (datum.anyMissing()) return marginalLog10Likelihood(datum, g);
  std::vector<double> t(static_cast<size_t>(K));
  for (int32_t k = 0; k < K; ++k) t[k] = mixtureWeightsLog10[k] + gaussians[k]->logDensity10(datum.x);
  // The log10 weights are added to the densities, then summed stably in linear space.
  return log10SumPow10(t.data(), K);
}

void GaussianMixtureModel::evaluateChunk(std::vector<Datum*>& data, size_t begin, size_t end, bool negative,
                                         JavaUtil::Random& g) {
  for (size_t i = begin; i < end; ++i) {
    // The relaxed flag lets the other chunks stop at their next datum once any chunk finds a NaN.
    // Data after that point keep their previous lod.
    if (!usable.load(std::memory_order_relaxed)) return;
    Datum& d = *data[i];
    const double s = datumLog10Likelihood(d, g);
    if (std::isnan(s)) {
      usable.store(false, std::memory_order_relaxed);
      return;
    }
    // Negative pass: lod 5, prior 2 and s = -3 give 5 + (2 + 3) = 10. An infinite lod with a draw
    // of 0.5 becomes 1.5 x minAcceptLod.
    if (!negative)
      d.lod = s;
    else if (std::isinf(d.lod))
      d.lod = (g.nextDouble() + 1.0) * param.minAcceptLod;
    else
      d.lod = d.lod + (d.prior - s);
  }
}

void GaussianMixtureModel::evaluate(std::vector<Datum*>& data, bool negative) {
  // The plain densities are prepared once per model, replacing the variational inverse left from
  // training.
  if (!readyForEvaluation) {
    for (auto* g : gaussians) g->prepareForEvaluation();
    readyForEvaluation = true;
  }
  if (param.debug) std::fprintf(stderr, "evaluating %lu variants\n", (unsigned long)data.size());
  // In consistent mode everything runs on this thread with the model's own generator, in chunk
  // order.
  if (param.consistent) {
    forChunks(nullptr, param.partSize, data.size(),
              [&](int32_t, size_t b, size_t e) { evaluateChunk(data, b, e, negative, *rng); });
    return;
  }
  const int32_t C = chunkCount(param.partSize, data.size());
  std::vector<JavaUtil::Random> generators(size_t(std::max(C, 0)));
  // One generator per chunk, seeded from one draw of the model's generator
  // and the chunk index, so scores do not depend on which thread runs which
  // chunk.
  const int32_t S = int32_t(uint32_t(uint64_t(rng->nextLong())));
  for (int32_t c = 0; c < C; ++c) {
    const uint32_t mix = 0x9E3779B9u + (uint32_t(S) << 6) + uint32_t(S >> 2) + uint32_t(c);
    // Seeds depend on S and the chunk index only. Scores therefore change with partSize but not
    // with the number of threads.
    generators[c].setSeed(int64_t(int32_t(uint32_t(S) ^ mix)));
  }
  forChunks(pool, param.partSize, data.size(),
            [&](int32_t c, size_t b, size_t e) { evaluateChunk(data, b, e, negative, generators[c]); });
}

double GaussianMixtureModel::annotationLog10Likelihood(const Datum& datum, size_t j) const {
  // NaN marks an absent annotation, and findCulprits skips those.
  if (datum.absent(j)) return NAN;
  std::vector<double> t(static_cast<size_t>(K));
  for (int32_t k = 0; k < K; ++k) {
    const auto* g = gaussians[k];
    // Only the diagonal variance of annotation j is used; correlations with the other annotations
    // are ignored.
    const double s = std::sqrt(g->sigma[j * size_t(D) + j]);
    const double d = datum.x[j] - g->mu[j];
    // t[k] is the component's log10 weight plus a one-dimensional log10 density term: the squared
    // standardized distance times -1/2 log10(e), minus log10 of s times a fixed constant.
    t[k] = (d / s) * (d / s) * kHalfLog10E - std::log10(s * 2.5066282746310002) + mixtureWeightsLog10[k];
  }
  return log10SumPow10(t.data(), K);
}

void findCulprits(std::vector<Datum*>& data, GaussianMixtureModel* positive, GaussianMixtureModel* negative) {
  // The positive model's pool and chunk size are used; each task writes only the culprit fields of
  // its own data.
  GaussianMixtureModel::forChunks(positive->pool, positive->param.partSize, data.size(),
                                  [&](int32_t, size_t b, size_t e) {
                                    for (size_t i = b; i < e; ++i) {
                                      Datum& d = *data[i];
                                      // -1 remains when no annotation has a likelihood under both
                                      // models.
                                      int32_t c = -1;
                                      double best = DBL_MAX;
                                      for (size_t j = 0; j < d.x.size(); ++j) {
                                        const double p = positive->annotationLog10Likelihood(d, j);
                                        const double q = negative->annotationLog10Likelihood(d, j);
                                        if (std::isnan(p) || std::isnan(q)) continue;
                                        const double diff = p - q;
                                        // A NaN difference (equal infinities) changes nothing.
                                        if (best > diff) {
                                          c = int32_t(j);
                                          best = diff;
                                        }
                                      }
                                      d.culprit = c;
                                    }
                                  });
}

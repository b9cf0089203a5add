#include "algo/vcall/AlleleCount.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/math/logspace.h"

namespace {

// C(n, k) in integers; the genotype counts of real sites stay far below the
// 64-bit range.
int64_t binomial(int n, int k) {
  if (k < 0 || k > n) return 0;
  if (k > n - k) k = n - k;
  int64_t value = 1;
  for (int i = 1; i <= k; ++i) value = value * (n - k + i) / i;
  return value;
}

}  // namespace

AlleleCount::AlleleCount(int nAlts, int ploidy) : counts(nAlts + 1, 0) { reset(ploidy); }

void AlleleCount::reset(int ploidy) {
  std::fill(counts.begin(), counts.end(), 0);
  counts[0] = ploidy;
  total = ploidy;
  index = ploidy == 0 ? -1 : 0;
}

void AlleleCount::next() {
  const int last = static_cast<int>(counts.size()) - 1;
  if (counts[0] > 0 && last >= 1) {
    --counts[0];
    ++counts[1];
    ++index;
    return;
  }
  int i = 1;
  while (i <= last && counts[i] == 0) ++i;
  if (i >= last) {
    // Every copy sits on the last allele (or there is no ALT): that was the
    // final genotype.
    counts[last] = 0;
    index = -1;
    return;
  }
  counts[0] = counts[i] - 1;
  counts[i] = 0;
  ++counts[i + 1];
  ++index;
}

void AlleleCount::set(int allele, int c) {
  assert(c >= 0 && "c >= 0");
  counts[allele] = c;
  index = -1;
}

void AlleleCount::recalc() {
  total = 0;
  for (int c : counts) total += c;
  if (total == 0) return;
  // With the copies listed as sorted alleles a_1 <= ... <= a_P, the genotype's
  // position in VCF order is the sum over m of C(m - 1 + a_m, m).
  int64_t position = 0;
  int m = 1;
  for (int allele = 0; allele < static_cast<int>(counts.size()); ++allele) {
    for (int copy = 0; copy < counts[allele]; ++copy, ++m) position += binomial(m - 1 + allele, m);
  }
  index = static_cast<int>(position);
  assert(index >= 0 && "index >= 0");
}

int AlleleCount::genotypeCount(int nAlts, int ploidy) { return static_cast<int>(binomial(ploidy + nAlts, nAlts)); }

bool isInformative(const SampleLikelihoods& sample) {
  double sum = 0;
  for (double v : sample.likelihoods) sum += v;
  return sum < kInformativeThreshold;
}

void quantizeLikePL(double* begin, double* end) {
  if (begin >= end) return;
  double best = *begin;
  for (const double* p = begin + 1; p < end; ++p) {
    if (*p > best) best = *p;
  }
  for (double* p = begin; p < end; ++p) *p = std::round(-10.0 * (*p - best)) * -0.1;
}

// ---- Exact models -------------------------------------------------------

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Stands for "no count above zero was evaluated" in place of -inf, so that the
// normalised pair stays finite.
constexpr double kNoAltLikelihood = -1000000.0;
// The walk over total counts stops once the likelihood has fallen this far
// (log10) below its best value.
constexpr double kStopBelowBest = 6.0;

inline double S(double a, double b) { return approxLog10SumLog10(a, b); }

// log10(i) and log10(i!) for i = 0..n with the values of log10Int and
// log10Factorial: read from the shared tables when they reach that far, else
// tabulated once for the call, so that the inner loops of large cohorts take
// no log10 or log-gamma per term.
class Log10Tables {
 public:
  Log10Tables(int n, bool withFactorials) {
    if (static_cast<size_t>(n) < log10Cache.size()) {
      logs_ = log10Cache.data();
    } else {
      ownLogs_.resize(n + 1);
      for (int i = 0; i <= n; ++i) ownLogs_[i] = log10Int(i);
      logs_ = ownLogs_.data();
    }
    if (!withFactorials) return;
    if (static_cast<size_t>(n) < log10FactorialCache.size()) {
      factorials_ = log10FactorialCache.data();
    } else {
      ownFactorials_.resize(n + 1);
      for (int i = 0; i <= n; ++i) ownFactorials_[i] = log10Factorial(i);
      factorials_ = ownFactorials_.data();
    }
  }
  double log(int i) const { return logs_[i]; }
  // log10(n choose k) for 0 <= k <= n, as log10BinomialCoefficient.
  double binomial(int n, int k) const { return factorials_[n] - factorials_[k] - factorials_[n - k]; }

 private:
  const double* logs_ = nullptr;
  const double* factorials_ = nullptr;
  std::vector<double> ownLogs_, ownFactorials_;
};

void normalizePair(double& a, double& b) {
  double pair[2] = {a, b};
  normalizeFromLog10(pair, pair + 2, true);
  a = pair[0];
  b = pair[1];
}

// Tracks the walk over total counts k shared by both exact biallelic models:
// the likelihoods seen so far, the first maximum-likelihood count and the
// maximum-posterior count.
struct CountWalk {
  const std::vector<double>& priors;
  std::vector<double> likelihoods;  // L_k for k = 0..K
  double maxL = kNegInf;
  double bestPost = kNegInf;
  int mle = 0;
  int map = 0;

  // Records L_k; true while the walk should go on.
  bool add(int k, double lk) {
    likelihoods.push_back(lk);
    if (lk > maxL) {
      mle = k;
      maxL = lk;
    }
    const double post = priors[k] + lk;
    if (post > bestPost) map = k;
    bestPost = std::max(bestPost, post);
    return !(lk < maxL - kStopBelowBest);
  }

  void finish(AlleleFrequencyResult& result) const {
    result.log10LikelihoodAC0 = likelihoods[0];
    result.log10LikelihoodACgt0 =
        likelihoods.size() > 1 ? log10SumLog10(likelihoods.data() + 1, likelihoods.data() + likelihoods.size())
                               : kNoAltLikelihood;
    result.log10PriorAC0 = priors[0];
    result.log10PriorACgt0 = log10SumLog10(priors.data() + 1, priors.data() + priors.size());
    result.log10PosteriorAC0 = result.log10PriorAC0 + result.log10LikelihoodAC0;
    result.log10PosteriorACgt0 = result.log10PriorACgt0 + result.log10LikelihoodACgt0;
    normalizePair(result.log10LikelihoodAC0, result.log10LikelihoodACgt0);
    normalizePair(result.log10PosteriorAC0, result.log10PosteriorACgt0);
    result.log10PAbsent.push_back(map > 0 ? kNoAltLikelihood : 0.0);
    result.mleCounts.push_back(mle);
  }
};

}  // namespace

void biallelic_diploid_compute(const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
                               AlleleFrequencyResult& result, bool dropUninformative) {
  result.mleCounts.clear();
  result.log10PAbsent.clear();

  std::vector<const double*> g;
  g.reserve(samples.size());
  for (const SampleLikelihoods& s : samples) {
    if (s.likelihoods.empty() || (dropUninformative && !isInformative(s))) continue;
    g.push_back(s.likelihoods.data());
  }
  const int n = static_cast<int>(g.size());
  const int chromosomes = 2 * n;
  assert(static_cast<int>(priors.size()) >= chromosomes + 1 && "priors.size() >= N + 1");

  // Three rolling rows of L(j, .) for the counts k, k - 1 and k - 2; L(j, k)
  // is the likelihood of the first j samples given k ALT copies among their
  // 2j chromosomes, placed uniformly.
  std::vector<double> rows(3 * static_cast<size_t>(n + 1), kNegInf);
  double* cur = rows.data();
  double* prev1 = cur + (n + 1);
  double* prev2 = prev1 + (n + 1);

  const Log10Tables lg(chromosomes, false);
  CountWalk walk{priors, {}};
  walk.likelihoods.reserve(chromosomes + 1);
  cur[0] = 0;
  for (int j = 1; j <= n; ++j) cur[j] = cur[j - 1] + g[j - 1][0];
  bool goOn = walk.add(0, cur[n]);
  for (int k = 1; goOn && k <= chromosomes; ++k) {
    std::swap(prev2, prev1);
    std::swap(prev1, cur);  // cur now holds the row of k - 3, overwritten below
    cur[0] = kNegInf;
    const double lgk = lg.log(k);
    const double lgk1 = k >= 2 ? lg.log(k - 1) : kNegInf;
    for (int j = 1; j <= n; ++j) {
      const double* gj = g[j - 1];
      const int twoJ = 2 * j;
      const double aa = k < twoJ - 1 ? lg.log(twoJ - k) + lg.log(twoJ - k - 1) + cur[j - 1] + gj[0] : kNegInf;
      const double ab = k < twoJ ? lg.log(2) + lgk + lg.log(twoJ - k) + prev1[j - 1] + gj[1] : kNegInf;
      const double norm = lg.log(twoJ) + lg.log(twoJ - 1);
      if (k >= 2) {
        const double bb = lgk + lgk1 + prev2[j - 1] + gj[2];
        cur[j] = S(aa, S(ab, bb)) - norm;
      } else {
        cur[j] = S(aa, ab) - norm;
      }
    }
    goOn = walk.add(k, cur[n]);
  }
  walk.finish(result);
}

void biallelic_omniploid_compute(const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
                                 AlleleFrequencyResult& result) {
  result.mleCounts.clear();
  result.log10PAbsent.clear();

  std::vector<const SampleLikelihoods*> taking;
  taking.reserve(samples.size());
  int maxPloidy = 0;
  for (const SampleLikelihoods& s : samples) {
    if (s.likelihoods.empty() || !isInformative(s)) continue;
    assert(static_cast<int>(s.likelihoods.size()) == s.ploidy + 1 && "likelihoods.size() == ploidy + 1");
    taking.push_back(&s);
    maxPloidy = std::max(maxPloidy, static_cast<int>(s.ploidy));
  }
  const int n = static_cast<int>(taking.size());
  // cumulative[j] = chromosomes of the first j samples.
  std::vector<int> cumulative(n + 1, 0);
  for (int j = 1; j <= n; ++j) cumulative[j] = cumulative[j - 1] + taking[j - 1]->ploidy;
  const int chromosomes = cumulative[n];
  assert(static_cast<int>(priors.size()) >= chromosomes + 1 && "priors.size() >= N + 1");

  // maxPloidy + 1 rolling rows: the row of count k sits at k mod rowCount,
  // so the rows of k - m for m = 0..maxPloidy are all at hand.
  const int rowCount = maxPloidy + 1;
  const size_t width = static_cast<size_t>(n + 1);
  std::vector<double> rows(static_cast<size_t>(rowCount) * width, kNegInf);
  auto row = [&](int k) { return rows.data() + static_cast<size_t>(k % rowCount) * width; };

  const Log10Tables lg(chromosomes, true);
  CountWalk walk{priors, {}};
  walk.likelihoods.reserve(chromosomes + 1);
  double* cur = row(0);
  cur[0] = 0;
  for (int j = 1; j <= n; ++j) cur[j] = cur[j - 1] + taking[j - 1]->likelihoods[0];
  bool goOn = walk.add(0, cur[n]);
  for (int k = 1; goOn && k <= chromosomes; ++k) {
    cur = row(k);
    cur[0] = kNegInf;
    for (int j = 1; j <= n; ++j) {
      const double* gj = taking[j - 1]->likelihoods.data();
      const int nj = taking[j - 1]->ploidy;
      const int vj = cumulative[j];
      double acc = kNegInf;
      // m copies in sample j, k - m among the samples before it.
      for (int m = std::max(0, k - cumulative[j - 1]); m <= std::min(nj, k); ++m) {
        acc = S(acc, row(k - m)[j - 1] + gj[m] + lg.binomial(k, m) + lg.binomial(vj - k, nj - m));
      }
      cur[j] = acc - lg.binomial(vj, nj);
    }
    goOn = walk.add(k, cur[n]);
  }
  walk.finish(result);
}

namespace {

// Collapsed likelihoods of the multi-ALT procedure, built in the working
// vectors: for informative samples fill(sample, working vector); the others
// get `uninformative` (empty, or zeros of the sample's ploidy + 1).
template <typename Fill>
void collapse(const std::vector<SampleLikelihoods>& samples, std::vector<SampleLikelihoods>& working, bool zerosForFlat,
              Fill fill) {
  for (size_t i = 0; i < samples.size(); ++i) {
    const SampleLikelihoods& s = samples[i];
    std::vector<double>& w = working[i].likelihoods;
    working[i].ploidy = s.ploidy;
    if (s.likelihoods.empty()) {
      w.clear();
    } else if (isInformative(s)) {
      w.assign(s.ploidy + 1, kNegInf);
      fill(s, w);
      quantizeLikePL(w.data(), w.data() + w.size());
    } else if (zerosForFlat) {
      w.assign(s.ploidy + 1, 0.0);
    } else {
      w.clear();
    }
  }
}

// Sums, exactly (shifted by each bin's first maximum, as log10SumLog10
// does), the genotypes of `s` into the bins chosen by binOf(counts); w holds
// one bin per entry.
// The diploid form bins into 0, 1 or 2 copies.
constexpr int kMaxExactBins = 3;

template <typename BinOf>
void exactBins(const SampleLikelihoods& s, int nAlts, std::vector<double>& w, BinOf binOf) {
  AlleleCount ac(nAlts, s.ploidy);
  for (double v : s.likelihoods) {
    double& best = w[binOf(ac.counts)];
    if (v > best) best = v;
    ac.next();
  }
  double sums[kMaxExactBins] = {};
  ac.reset(s.ploidy);
  for (double v : s.likelihoods) {
    const int b = binOf(ac.counts);
    if (w[b] != kNegInf) sums[b] += pow10(v - w[b]);
    ac.next();
  }
  for (size_t b = 0; b < w.size(); ++b) {
    if (w[b] != kNegInf) w[b] += std::log10(sums[b]);
  }
}

// Sums, with the table-based S, the genotypes of `s` into ploidy + 1 bins
// chosen by binOf(counts).
template <typename BinOf>
void anyPloidyBins(const SampleLikelihoods& s, int nAlts, std::vector<double>& w, BinOf binOf) {
  AlleleCount ac(nAlts, s.ploidy);
  for (double v : s.likelihoods) {
    double& bin = w[binOf(ac.counts)];
    bin = S(bin, v);
    ac.next();
  }
}

template <bool kDiploid>
void multiAllelicCompute(int nAlts, const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
                         AlleleFrequencyResult& result) {
  result.mleCounts.clear();
  result.log10PAbsent.clear();
  std::vector<SampleLikelihoods> working(samples.size());
  AlleleFrequencyResult run;
  std::vector<double> keys(nAlts), likelihoodAC0(nAlts), likelihoodACgt0(nAlts);

  auto runBiallelic = [&](AlleleFrequencyResult& into) {
    if constexpr (kDiploid) biallelic_diploid_compute(working, priors, into, false);
    else biallelic_omniploid_compute(working, priors, into);
  };
  auto fill = [&](const SampleLikelihoods& s, std::vector<double>& w, auto binOf) {
    if constexpr (kDiploid) exactBins(s, nAlts, w, binOf);
    else anyPloidyBins(s, nAlts, w, binOf);
  };

  // One collapsed run per ALT: the ALT's copies against everything else.
  for (int a = 1; a <= nAlts; ++a) {
    collapse(samples, working, false, [&](const SampleLikelihoods& s, std::vector<double>& w) {
      fill(s, w, [a](const std::vector<int>& counts) { return counts[a]; });
    });
    runBiallelic(run);
    result.mleCounts.push_back(run.mleCounts[0]);
    keys[a - 1] = -run.log10PosteriorACgt0;
    likelihoodAC0[a - 1] = run.log10LikelihoodAC0;
    likelihoodACgt0[a - 1] = run.log10LikelihoodACgt0;
  }

  // The ALT ranked i-th (best evidence first) gets the prior of i + 1
  // independent variant events.
  const double s = log10SumLog10(priors.data() + 1, priors.data() + priors.size());
  std::vector<int> order(nAlts);
  for (int a = 0; a < nAlts; ++a) order[a] = a;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return keys[x] < keys[y]; });
  result.log10PAbsent.assign(nAlts, 0.0);
  for (int rank = 0; rank < nAlts; ++rank) {
    const int a = order[rank];
    double pAlt = (rank + 1) * s;
    double p0 = std::log10(1.0 - pow10(pAlt));
    normalizePair(p0, pAlt);
    double q0 = p0 + likelihoodAC0[a];
    double q1 = pAlt + likelihoodACgt0[a];
    normalizePair(q0, q1);
    result.log10PAbsent[a] = q0;
  }

  // The site as REF against any ALT: bins by non-REF copies.
  collapse(samples, working, true, [&](const SampleLikelihoods& s, std::vector<double>& w) {
    fill(s, w, [](const std::vector<int>& counts) {
      int nonRef = 0;
      for (size_t i = 1; i < counts.size(); ++i) nonRef += counts[i];
      return nonRef;
    });
  });
  runBiallelic(run);
  result.log10LikelihoodAC0 = run.log10LikelihoodAC0;
  result.log10LikelihoodACgt0 = run.log10LikelihoodACgt0;
  result.log10PriorAC0 = run.log10PriorAC0;
  result.log10PriorACgt0 = run.log10PriorACgt0;
  result.log10PosteriorAC0 = run.log10PosteriorAC0;
  result.log10PosteriorACgt0 = run.log10PosteriorACgt0;
}

}  // namespace

namespace diploid {
void compute(int nAlts, const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
             AlleleFrequencyResult& result) {
  assert(nAlts >= 1 && "nAlts >= 1");
  if (nAlts == 1) biallelic_diploid_compute(samples, priors, result, true);
  else multiAllelicCompute<true>(nAlts, samples, priors, result);
}
}  // namespace diploid

namespace omniploid {
void compute(int nAlts, const std::vector<SampleLikelihoods>& samples, const std::vector<double>& priors,
             AlleleFrequencyResult& result) {
  assert(nAlts >= 1 && "nAlts >= 1");
  if (nAlts == 1) biallelic_omniploid_compute(samples, priors, result);
  else multiAllelicCompute<false>(nAlts, samples, priors, result);
}
}  // namespace omniploid

// ---- Multinomial model --------------------------------------------------

void log10GenotypePosteriors(double* out, const std::vector<double>& log10Freqs, const std::vector<double>& likelihoods,
                             int ploidy, AlleleCount& scratch) {
  const int nAlts = static_cast<int>(log10Freqs.size()) - 1;
  const int genotypes = AlleleCount::genotypeCount(nAlts, ploidy);
  assert(static_cast<int>(likelihoods.size()) >= genotypes && "likelihoods.size() >= genotypes");
  scratch.reset(ploidy);
  const double lfPloidy = log10Factorial(ploidy);
  for (int g = 0; g < genotypes; ++g) {
    double p = likelihoods[g] + lfPloidy;
    for (int i = 0; i <= nAlts; ++i) {
      const int c = scratch.counts[i];
      if (c > 0) p += c * log10Freqs[i] - log10Factorial(c);
    }
    out[g] = p;
    scratch.next();
  }
  normalizeFromLog10(out, out + genotypes, true);
}

void computeWithAllelePriors(int nAlts, const std::vector<SampleLikelihoods>& samples,
                             const std::vector<double>& pseudocounts, AlleleFrequencyResult& result) {
  result.mleCounts.clear();
  result.log10PAbsent.clear();
  const int alleles = nAlts + 1;
  std::vector<double> freqs(alleles, -log10Int(alleles));
  std::vector<double> expected(alleles, 0.0);
  std::vector<double> e(alleles);

  int maxGenotypes = 1;
  for (const SampleLikelihoods& s : samples) {
    if (!s.likelihoods.empty()) maxGenotypes = std::max(maxGenotypes, AlleleCount::genotypeCount(nAlts, s.ploidy));
  }
  std::vector<double> posteriors(maxGenotypes);
  AlleleCount ac(nAlts, 0);

  double delta = 0;
  do {
    std::fill(e.begin(), e.end(), kNegInf);
    for (const SampleLikelihoods& s : samples) {
      if (s.likelihoods.empty()) continue;
      log10GenotypePosteriors(posteriors.data(), freqs, s.likelihoods, s.ploidy, ac);
      if (s.ploidy == 0) continue;
      const int genotypes = AlleleCount::genotypeCount(nAlts, s.ploidy);
      ac.reset(s.ploidy);
      for (int g = 0; g < genotypes; ++g, ac.next()) {
        for (int i = 0; i < alleles; ++i) {
          if (ac.counts[i] > 0) e[i] = S(e[i], posteriors[g] + log10Int(ac.counts[i]));
        }
      }
    }
    delta = 0;
    for (int i = 0; i < alleles; ++i) {
      const double next = pow10(e[i]);
      delta = std::max(delta, std::fabs(expected[i] - next));
      expected[i] = next;
    }
    // Later passes use the posterior mean of the Dirichlet.
    double sum = 0;
    for (int i = 0; i < alleles; ++i) sum += expected[i] + pseudocounts[i];
    const double log10Sum = std::log10(sum);
    for (int i = 0; i < alleles; ++i) freqs[i] = std::log10(expected[i] + pseudocounts[i]) - log10Sum;
  } while (delta > 0.1);

  for (int a = 1; a <= nAlts; ++a) result.mleCounts.push_back(static_cast<int>(std::round(expected[a])));

  std::vector<double> absent(nAlts, 0.0);
  std::vector<double> present(nAlts);
  double pNoVariant = 0;
  for (const SampleLikelihoods& s : samples) {
    if (s.likelihoods.empty()) continue;
    log10GenotypePosteriors(posteriors.data(), freqs, s.likelihoods, s.ploidy, ac);
    const int genotypes = AlleleCount::genotypeCount(nAlts, s.ploidy);
    std::fill(present.begin(), present.end(), kNegInf);
    ac.reset(s.ploidy);
    for (int g = 0; g < genotypes; ++g, ac.next()) {
      for (int a = 1; a <= nAlts; ++a) {
        if (ac.counts[a] > 0) present[a - 1] = S(present[a - 1], posteriors[g]);
      }
    }
    for (int a = 0; a < nAlts; ++a) {
      // A sample certain to carry the ALT makes its absence impossible.
      if (present[a] >= 0) absent[a] = kNegInf;
      else absent[a] += std::log10(1.0 - pow10(present[a]));
    }
    pNoVariant += posteriors[0];
  }
  result.log10PAbsent = absent;

  // This model has no prior over the total count; a flat, near-certain
  // stand-in keeps the posterior pair equal to the likelihood pair.
  constexpr double kFlatPrior = -1e-10;
  result.log10LikelihoodAC0 = pNoVariant;
  result.log10LikelihoodACgt0 = std::log10(1.0 - pow10(pNoVariant));
  result.log10PriorAC0 = kFlatPrior;
  result.log10PriorACgt0 = kFlatPrior;
  result.log10PosteriorAC0 = result.log10LikelihoodAC0 + kFlatPrior;
  result.log10PosteriorACgt0 = result.log10LikelihoodACgt0 + kFlatPrior;
  normalizePair(result.log10LikelihoodAC0, result.log10LikelihoodACgt0);
  normalizePair(result.log10PosteriorAC0, result.log10PosteriorACgt0);
}

#include "algo/onco/SomaticClustering.h"

#include <algorithm>
#include <atomic>
#include <boost/math/special_functions/digamma.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "algo/onco/TNFilter.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

constexpr double kLn3 = 1.0986122886681098;

// Digamma in double precision: the default policy promotes to long double,
// several times slower in the beta-binomial updates that run 10 epochs over
// every datum.
double psi(double x) {
  using Policy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;
  return boost::math::digamma(x, Policy());
}

// The beta-binomial step's two digamma terms.  Each step needs
//   ga = psi(k + a) - psi(a) - u,  gb = psi(n - k + b) - psi(b) - u,
//   u = psi(n + a + b) - psi(a + b),
// and waits for them before the next step can start, so they are taken in
// a form with a short chain.  For y >= 10, psi(y) = ln y + phi(y) with phi
// the asymptotic series, so each term's three logarithms combine into one
// logarithm of a ratio 1 + w, corrected with w formed from the whole counts
// so that small differences keep their precision; the series of the six
// arguments go two at a time.  A state argument below 10 (a, b, a + b) is
// first raised by whole steps, psi(x) = psi(x + t) - sum 1 / (x + j).
// Every term is within a few units in the last place of the larger of its
// two digamma differences; a difference of separately rounded digammas
// carries their rounding, many such units when the difference is small.
typedef double Pair __attribute__((vector_size(16)));

constexpr double kSeriesFrom = 10;

// psi(y) - ln y for y >= 10, two arguments at once: -1 / (2y) and the
// Bernoulli terms up to y^-14 (the next is below 5e-17 at 10); `inverse`
// gets 1 / y.
inline Pair seriesPart(Pair y, Pair& inverse) {
  const Pair one = {1.0, 1.0};
  const Pair r = one / y;
  const Pair z = r * r, z2 = z * z, z4 = z2 * z2;
  const Pair sum = ((1.0 / 12 - z * (1.0 / 120)) + z2 * (1.0 / 252 - z * (1.0 / 240))) +
                   z4 * ((1.0 / 132 - z * (691.0 / 32760)) + z2 * (1.0 / 12));
  inverse = r;
  return -0.5 * r - z * sum;
}

inline double seriesPart(double y) {
  Pair inverse;
  return seriesPart(Pair{y, y}, inverse)[0];
}

// x raised by `steps` whole steps to 10 or more; `rest` = the sum of
// 1 / (x + j) over them, so that psi(x) = psi(raised) - rest.  Four terms
// at a time as two pairs, each pair over one division.
inline double raised(double x, double& rest, int32_t& steps) {
  double r = 0, y = x;
  int32_t t = 0;
  while (y + 3 < kSeriesFrom) {
    const Pair low = {y, y + 2};
    const Pair q = (2.0 * low + 1.0) / (low * (low + 1.0));
    r += q[0] + q[1];
    y += 4;
    t += 4;
  }
  while (y < kSeriesFrom) {
    r += 1 / y;
    y += 1;
    ++t;
  }
  rest = r;
  steps = t;
  return y;
}

// ln(1 + w) for w > -1 from the same ratio 1 + w formed directly, and
// about its inverse: the logarithm of the ratio plus, from w -0.5 up, what
// rounding the ratio lost against w (there 1 - ratio is exact).  Below,
// the ratio's own rounding is small beside its logarithm and w's is not.
inline Pair lnOnePlus(Pair w, Pair ratio, Pair inverse) {
  const Pair one = {1.0, 1.0}, half = {-0.5, -0.5}, zero = {0.0, 0.0};
  const Pair lost = w >= half ? ((one - ratio) + w) * inverse : zero;
  return Pair{std::log(ratio[0]), std::log(ratio[1])} + lost;
}

// psi(x + m) - psi(x) for a state argument x (raised to `up` by `steps`,
// with `rest`) and a count m >= 0.
inline double digammaStep(double x, double up, double rest, int32_t steps, int32_t m) {
  const double top = x + m;
  if (top < kSeriesFrom) {
    double sum = 0;
    for (int32_t j = 0; j < m; ++j) sum += 1 / (x + j);
    return sum;
  }
  const Pair w = {double(m - steps) / up, 0};
  return lnOnePlus(w, Pair{top / up, 1}, Pair{up / top, 1})[0] + (seriesPart(top) - seriesPart(up)) + rest;
}

struct Terms {
  double alpha, beta;
};

inline Terms shapeTerms(double a, double b, int32_t k, int32_t n) {
  if (!(a >= 0.5 && b >= 0.5 && a < 1e15 && b < 1e15) || k < 0 || k > n) {
    // Outside what the steps produce (shapes start at 1 or more and stay
    // at 1 and 0.5 or more, far below where whole counts are lost in them;
    // counts come from one record): the digammas as they are.
    const double u = psi(n + a + b) - psi(a + b);
    return {psi(k + a) - u - psi(a), psi(n - k + b) - u - psi(b)};
  }
  const double s = a + b;
  const double topA = a + k, topB = b + (n - k), topS = s + n;
  double restA, restB, restS;
  int32_t stepsA, stepsB, stepsS;
  const double upA = raised(a, restA, stepsA), upB = raised(b, restB, stepsB), upS = raised(s, restS, stepsS);
  if (topA >= kSeriesFrom && topB >= kSeriesFrom && topS >= kSeriesFrom) {
    Pair inverseTop, inverseUp, inverseS;
    const Pair up = {upA, upB};
    const Pair own = seriesPart(Pair{topA, topB}, inverseTop) - seriesPart(up, inverseUp);
    const Pair both = seriesPart(Pair{topS, upS}, inverseS);
    // 1 + w = (top / up) / (topS / upS), with top = up + K, topS = upS + N.
    const Pair whole = {double(k - stepsA), double(n - k - stepsB)};
    const double N = double(n - stepsS);
    const Pair top = {topA, topB}, below = up * topS;
    const Pair one = {1.0, 1.0};
    const Pair inverseBelow = one / below;
    const Pair w = (whole * upS - N * up) * inverseBelow;
    const Pair logs = lnOnePlus(w, (top * upS) * inverseBelow, (up * inverseTop) * (topS * inverseS[1]));
    const double common = (both[0] - both[1]) + restS;
    const Pair rest = {restA, restB};
    const Pair t = logs + ((own + rest) - common);
    return {t[0], t[1]};
  }
  const double u = digammaStep(s, upS, restS, stepsS, n);
  return {digammaStep(a, upA, restA, stepsA, k) - u, digammaStep(b, upB, restB, stepsB, n - k) - u};
}

double lnBetaNorm(double a, double b) { return std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b); }

// The log-gamma terms of one learning step's weights and responsibilities,
// for every count up to the largest depth of the data: the same arguments,
// formed by the same additions as in prob_not_somatic and
// clusterLogLikelihoods, so each entry is the value those would compute.
// Counts outside the tables (negative, or beyond the cap) go the long way.
struct LogGammaTables {
  static constexpr int32_t kCap = 1 << 14;
  int32_t top = -1;  // counts 0..top are tabled
  size_t m = 0;
  std::vector<double> integers;        // lgamma(i), i in 0..top + 2
  std::vector<double> alphaPlusK;      // [c * (top + 1) + k] lgamma(alpha + k)
  std::vector<double> alphaBetaPlusN;  // lgamma(alpha + beta + n)
  std::vector<double> restPlusBeta;    // lgamma((n - k) + beta)
  std::vector<double> alphaNBeta;      // lgamma(alpha + n + beta)

  bool covers(int32_t k, int32_t n) const { return k >= 0 && k <= n && n <= top; }
  size_t at(size_t c, int32_t i) const { return c * size_t(top + 1) + size_t(i); }
};

// The tables for every depth up to `top`, the largest depth of the data
// within the cap (-1: none); each cluster's four columns are filled as
// separate tasks on `pool` (some thousands of log-gammas each, ahead of
// every weights and responsibilities step).
LogGammaTables makeLogGammaTables(const std::vector<SomaticClustering::Cluster>& clusters, int32_t top,
                                  thread_coop* pool) {
  LogGammaTables t;
  if (top < 0) return t;
  t.top = top;
  t.m = clusters.size();
  const size_t width = size_t(top) + 1;
  t.integers.resize(width + 2);
  for (size_t i = 0; i < t.integers.size(); ++i) t.integers[i] = std::lgamma(double(i));
  t.alphaPlusK.resize(t.m * width);
  t.alphaBetaPlusN.resize(t.m * width);
  t.restPlusBeta.resize(t.m * width);
  t.alphaNBeta.resize(t.m * width);
  runIndexedTasks(pool, t.m * 4, [&](size_t task) {
    const size_t c = task / 4;
    const SomaticClustering::Cluster& cl = clusters[c];
    switch (task % 4) {
      case 0:
        for (int32_t i = 0; i <= top; ++i) t.alphaPlusK[t.at(c, i)] = std::lgamma(cl.alpha + i);
        break;
      case 1:
        for (int32_t i = 0; i <= top; ++i) t.alphaBetaPlusN[t.at(c, i)] = std::lgamma(cl.alpha + cl.beta + i);
        break;
      case 2:
        for (int32_t i = 0; i <= top; ++i) t.restPlusBeta[t.at(c, i)] = std::lgamma(i + cl.beta);
        break;
      default:
        for (int32_t i = 0; i <= top; ++i) t.alphaNBeta[t.at(c, i)] = std::lgamma(cl.alpha + i + cl.beta);
    }
  });
  return t;
}

}  // namespace

SomaticClustering::Cluster SomaticClustering::Cluster::betaBinomial(double alpha, double beta, double logWeight) {
  Cluster c;
  c.log_weight = logWeight;
  c.setShape(alpha, beta);
  return c;
}

SomaticClustering::Cluster SomaticClustering::Cluster::binomial(double f, double logWeight) {
  Cluster c;
  c.type = 1;
  c.log_weight = logWeight;
  c.setMean(std::min(f, 0.99));
  return c;
}

void SomaticClustering::Cluster::setShape(double a, double b) {
  alpha = a;
  beta = b;
  log_norm = lnBetaNorm(a, b);
}

void SomaticClustering::Cluster::setMean(double f) {
  mean = f;
  const double total = (1 - f) / (f * relative_std * relative_std) - 1;
  const double a = f * total;
  setShape(a, total - a);
}

SomaticClustering::SomaticClustering(double callable) : log_real_prior(std::log(0.1)), callable(callable) {
  for (int32_t l = -max_indel_length; l <= max_indel_length; ++l) log_priors[l] = std::log(l == 0 ? 1e-6 : 1e-7);
  // The background's weight is ln 1.01, not ln 0.99: the weights are
  // normalised by the first EM iteration, and this start is what the
  // learned numbers are defined from.
  clusters.push_back(Cluster::betaBinomial(1, 1, std::log(1 + high_af_weight)));
  clusters.push_back(Cluster::betaBinomial(high_af_alpha, high_af_beta, std::log(high_af_weight)));
}

SomaticClustering::SomaticClustering(const SomaticClustering& other) = default;
SomaticClustering& SomaticClustering::operator=(const SomaticClustering& other) = default;

void SomaticClustering::accumulate(const VCFRecord& record, const std::string& tumorSample,
                                   const std::vector<double>& artifactProbs,
                                   const std::vector<double>& nonSomaticProbs) {
  const std::vector<int32_t> ads = getFormatInts(record, tumorSample, "AD", {});
  const std::vector<double> tlods = getInfoDoubles(record, "TLOD", {});
  if (ads.empty() || tlods.empty()) return;
  if (ads.size() != tlods.size() + 1 || record.alts.size() != tlods.size())
    throw InvalidArgument(ERROR_MESSAGE("Invalid VCF format with inconsistent number of fields at %s:%d",
                                        record.contig.c_str(), record.pos));
  if (artifactProbs.size() != tlods.size() || nonSomaticProbs.size() != tlods.size())
    throw RuntimeError(ERROR_MESSAGE("SomaticClustering: %zu artifact and %zu non-somatic probabilities for %zu alleles",
                                     artifactProbs.size(), nonSomaticProbs.size(), tlods.size()));
  int32_t depth = ads[0];
  for (size_t i = 0; i < record.alts.size(); ++i)
    if (!isSymbolicAllele(record.alts[i].bases, record.alts[i].length)) depth += ads[i + 1];
  const int32_t refLength = int32_t(VCFRecord::alleleText(record.ref).size());
  for (size_t j = 0; j < record.alts.size(); ++j) {
    if (isSymbolicAllele(record.alts[j].bases, record.alts[j].length)) continue;
    if (artifactProbs[j] > probability_threshold) {
      ++artifact_count;
    } else if (nonSomaticProbs[j] <= probability_threshold) {
      Datum d;
      d.tlod = tlods[j] / kLog10OfE;
      d.alt_count = ads[j + 1];
      d.depth = depth;
      d.artifact_prob = artifactProbs[j];
      d.length_diff = record.alts[j].length - refLength;
      d.non_somatic_prob = 1 - (1 - artifactProbs[j]) * (1 - nonSomaticProbs[j]);
      data[record.contig][uint32_t(record.pos)].push_back(d);
    }
  }
}

void SomaticClustering::merge(SomaticClustering&& other) {
  for (const auto& [contig, byPos] : other.data) data.try_emplace(contig);
  for (const auto& [contig, byPos] : other.data) mergeContig(other, contig);
  mergeCounts(other);
}

void SomaticClustering::mergeContig(SomaticClustering& other, const std::string& contig) {
  const auto from = other.data.find(contig);
  if (from == other.data.end()) return;
  auto into = data.find(contig);
  if (into == data.end()) into = data.try_emplace(contig).first;
  auto& dst = into->second;
  auto& src = from->second;
  if (dst.empty()) {
    dst.swap(src);
    return;
  }
  // A copy's positions come in runs (its chunks) that no other copy holds,
  // so each node mostly goes right before the node after the last one
  // placed.  Where positions meet, other's data follow this model's.
  auto hint = dst.end();
  while (!src.empty()) {
    auto node = src.extract(src.begin());
    const auto at = dst.insert(hint, std::move(node));
    if (!node.empty()) at->second.insert(at->second.end(), node.mapped().begin(), node.mapped().end());
    hint = std::next(at);
  }
}

void SomaticClustering::mergeCounts(const SomaticClustering& other) {
  merge_priors(other);
  artifact_count += other.artifact_count;
}

void SomaticClustering::merge_priors(const SomaticClustering& other) {
  // Filters sharing this model merge their copies' priors at once.
  std::unique_lock<std::shared_mutex> writing(lock_.m);
  for (const auto& [key, value] : other.log_priors) log_priors[key] = value;
}

void SomaticClustering::learn(const std::vector<Contig>& contigList) {
  std::vector<std::string> names;
  for (const Contig& c : contigList) names.emplace_back(c.name);
  learn(names);
}

void SomaticClustering::learn(const std::vector<std::string>& contigNames) {
  contigs = contigNames;
  if (data.empty()) return;
  // Every step below visits the same data in the same order: list them, and
  // their count pairs, once.
  struct Listed {
    VisitOrder& order;
    ~Listed() {
      std::vector<const Datum*>().swap(order.data);
      order.pairs = CountPairs();
      order.facts = Facts();
    }
  } listed{learning_};
  listInto(learning_);
  if (!fitted) findBinomialClusters();
  for (int32_t i = 0; i < em_iterations; ++i) emIteration(true);
  artifact_count = 0;
  // Freeing the data (a node per position) is left to the pool, beside
  // whatever runs next.
  if (pool && pool->workerCount() > 0) {
    auto old = std::make_shared<decltype(data)>(std::move(data));
    pool->submit([old]() mutable { old.reset(); });
  }
  data.clear();
}

std::vector<double> SomaticClustering::clusterLogLikelihoods(int32_t k, int32_t n, bool normalise,
                                                             bool log10) const {
  std::vector<double> v;
  v.reserve(clusters.size());
  const double lnChoose = log10BinomialCoefficient(n, k) / kLog10OfE;
  for (const Cluster& c : clusters)
    v.push_back(c.log_weight + lnChoose + std::lgamma(c.alpha + k) + std::lgamma(n - k + c.beta) -
                std::lgamma(c.alpha + n + c.beta) + c.log_norm);
  if (normalise || log10)
    for (double& x : v) x *= kLog10OfE;
  if (normalise) normalizeFromLog10(v);
  return v;
}

double SomaticClustering::log_likelihood(int32_t altCount, int32_t depth) const {
  return log10SumLog10(clusterLogLikelihoods(altCount, depth, false, true)) / kLog10OfE;
}

double SomaticClustering::log_prior(int32_t lengthDiff) {
  {
    std::shared_lock<std::shared_mutex> reading(lock_.m);
    const auto it = log_priors.find(lengthDiff);
    if (it != log_priors.end()) return lengthDiff == 0 ? it->second - kLn3 : it->second;
  }
  std::unique_lock<std::shared_mutex> writing(lock_.m);
  auto it = log_priors.find(lengthDiff);
  if (it == log_priors.end()) {
    double smallest = 1.0;
    for (const auto& [key, value] : log_priors) smallest = std::min(smallest, value);
    it = log_priors.emplace(lengthDiff, smallest).first;
  }
  return lengthDiff == 0 ? it->second - kLn3 : it->second;
}

double SomaticClustering::prob_not_somatic(const Datum& d) {
  const int32_t k = d.alt_count, n = d.depth;
  std::vector<double> v;
  v.reserve(clusters.size());
  // TLOD assumes a flat prior on the allele fraction; each term corrects it
  // to the cluster's distribution.
  const double flat = std::lgamma(n + 2.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
  for (const Cluster& c : clusters) {
    const double l = c.log_norm -
                     (std::lgamma(c.alpha + c.beta + n) - std::lgamma(c.alpha + k) - std::lgamma(c.beta + n - k)) +
                     flat + d.tlod;
    v.push_back((l + c.log_weight) * kLog10OfE);
  }
  const double s = log10SumLog10(v);
  const double lp = log_prior(d.length_diff);
  double w[2] = {(s / kLog10OfE + lp) * kLog10OfE, std::log10(1 - std::exp(lp))};
  normalizeFromLog10(w, w + 2);
  return w[1];
}

double SomaticClustering::posterior_not_somatic(double logLr, double logPrior) {
  double w[2] = {(logLr + logPrior) * kLog10OfE, std::log10(1 - std::exp(logPrior))};
  normalizeFromLog10(w, w + 2);
  return w[1];
}

double SomaticClustering::somaticWeight(const Datum& d) {
  // The artifact probability is part of non_somatic_prob as well, so it
  // counts twice; the learned numbers are defined that way.
  return (1 - prob_not_somatic(d)) * (1 - d.non_somatic_prob) * (1 - d.artifact_prob);
}

void SomaticClustering::listInto(VisitOrder& order) const {
  // Each contig's positions are walked as a task of its own, node by node
  // (the walk waits on memory more than it computes); the facts are then
  // copied in chunks, and the count pairs found from them.
  std::vector<const std::map<uint32_t, std::vector<Datum>>*> byContig;
  for (const std::string& contig : contigs) {
    const auto it = data.find(contig);
    if (it != data.end()) byContig.push_back(&it->second);
  }
  std::vector<std::vector<const Datum*>> parts(byContig.size());
  runIndexedTasks(pool, byContig.size(), [&](size_t j) {
    for (const auto& [pos, list] : *byContig[j])
      for (const Datum& d : list) parts[j].push_back(&d);
  });
  std::vector<const Datum*>& all = order.data;
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  all.clear();
  all.reserve(total);
  for (auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
    std::vector<const Datum*>().swap(part);
  }
  order.facts = findFacts(all, pool);
  order.pairs = findCountPairs(order.facts.counts);
}

const SomaticClustering::VisitOrder& SomaticClustering::visitOrder(VisitOrder& fresh) const {
  if (!learning_.data.empty()) return learning_;
  listInto(fresh);
  return fresh;
}

void SomaticClustering::forChunks(size_t n, const std::function<void(size_t, size_t)>& fn) const {
  constexpr size_t kChunk = 4096;
  runIndexedTasks(pool, (n + kChunk - 1) / kChunk, [&](size_t i) { fn(i * kChunk, std::min(n, (i + 1) * kChunk)); });
}

SomaticClustering::CountPairs SomaticClustering::findCountPairs(
    const std::vector<std::pair<int32_t, int32_t>>& counts) {
  CountPairs cp;
  cp.of.assign(counts.size(), -1);
  int32_t top = -1;
  for (const auto& [k, n] : counts)
    if (n <= kPairedDepth) top = std::max(top, n);
  if (top < 0) return cp;
  const size_t width = size_t(top) + 1;
  std::vector<int32_t> index(width * width, -1);
  for (size_t i = 0; i < counts.size(); ++i) {
    const auto [k, n] = counts[i];
    if (k < 0 || k > n || n > top) continue;
    int32_t& id = index[size_t(n) * width + size_t(k)];
    if (id < 0) {
      id = int32_t(cp.pairs.size());
      cp.pairs.emplace_back(k, n);
    }
    cp.of[i] = id;
  }
  return cp;
}

SomaticClustering::Facts SomaticClustering::findFacts(const std::vector<const Datum*>& all, thread_coop* pool) {
  Facts f;
  f.counts.resize(all.size());
  f.rows.resize(all.size());
  // Copied in chunks (each datum is a reach into its position's node),
  // with each chunk's range of lengths and largest tabled depth.
  constexpr size_t kChunk = 1 << 15;
  struct Range {
    int32_t lo = INT32_MAX, hi = INT32_MIN, top = -1;
  };
  std::vector<Range> ranges((all.size() + kChunk - 1) / kChunk);
  runIndexedTasks(pool, ranges.size(), [&](size_t c) {
    Range& r = ranges[c];
    for (size_t i = c * kChunk, e = std::min(all.size(), (c + 1) * kChunk); i < e; ++i) {
      const Datum& d = *all[i];
      f.counts[i] = {d.alt_count, d.depth};
      f.rows[i] = {d.length_diff, d.tlod, d.non_somatic_prob, d.artifact_prob};
      r.lo = std::min(r.lo, d.length_diff);
      r.hi = std::max(r.hi, d.length_diff);
      if (d.depth <= LogGammaTables::kCap) r.top = std::max(r.top, d.depth);
    }
  });
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  for (const Range& r : ranges) {
    lo = std::min(lo, r.lo);
    hi = std::max(hi, r.hi);
    f.top_depth = std::max(f.top_depth, r.top);
  }
  // The lengths present, ascending: marked in a table over their range when
  // it is short (as real lengths are), else gathered in a set.
  if (!all.empty() && int64_t(hi) - lo < (1 << 16)) {
    std::vector<char> present(size_t(int64_t(hi) - lo + 1), 0);
    for (const Facts::Row& r : f.rows) present[size_t(r.length_diff - lo)] = 1;
    for (size_t i = 0; i < present.size(); ++i)
      if (present[i]) f.lengths.push_back(int32_t(lo + int64_t(i)));
  } else {
    std::set<int32_t> seen;
    for (const Facts::Row& r : f.rows) seen.insert(r.length_diff);
    f.lengths.assign(seen.begin(), seen.end());
  }
  return f;
}

struct SomaticClustering::StepTerms {
  SomaticClustering& model;
  const std::vector<const Datum*>& all;
  const Facts& facts;
  const CountPairs& cp;
  const size_t m;
  // The priors' two terms per length, read without the priors' lock.
  std::map<int32_t, std::pair<double, double>> priorTerms;
  LogGammaTables t;
  // Per count pair, m each: prob_not_somatic's cluster terms up to the
  // TLOD, and the responsibilities.
  std::vector<double> weightTerms, responsibilityTerms;

  StepTerms(SomaticClustering& model, const std::vector<const Datum*>& all, const Facts& facts, const CountPairs& cp,
            bool weights, bool responsibilities)
      : model(model), all(all), facts(facts), cp(cp), m(model.clusters.size()) {
    // Lengths not yet among the priors get their fallback here, one at a
    // time, so that the per-datum work only reads them.
    if (weights)
      for (int32_t l : facts.lengths) {
        const double lp = model.log_prior(l);
        priorTerms.emplace(l, std::make_pair(lp, std::log10(1 - std::exp(lp))));
      }
    t = makeLogGammaTables(model.clusters, facts.top_depth, model.pool);
    if (weights) weightTerms.resize(cp.pairs.size() * m);
    if (responsibilities) responsibilityTerms.resize(cp.pairs.size() * m);
    model.forChunks(cp.pairs.size(), [&](size_t b, size_t e) {
      for (size_t p = b; p < e; ++p) {
        const auto [k, n] = cp.pairs[p];
        if (weights) counted(k, n, weightTerms.data() + p * m);
        if (responsibilities) likelihoods(k, n, responsibilityTerms.data() + p * m);
      }
    });
  }

  // prob_not_somatic with the tabled terms: each cluster's term up to the
  // TLOD added last, which depends on the counts alone.
  void counted(int32_t k, int32_t n, double* out) const {
    const double flat = t.integers[size_t(n) + 2] - t.integers[size_t(k) + 1] - t.integers[size_t(n - k) + 1];
    for (size_t c = 0; c < m; ++c) {
      const Cluster& cl = model.clusters[c];
      out[c] = cl.log_norm -
               (t.alphaBetaPlusN[t.at(c, n)] - t.alphaPlusK[t.at(c, k)] - std::lgamma(cl.beta + n - k)) + flat;
    }
  }

  // clusterLogLikelihoods(k, n, true, false), with the tabled terms where
  // the tables reach.
  void likelihoods(int32_t k, int32_t n, double* v) const {
    if (!t.covers(k, n)) {
      const std::vector<double> u = model.clusterLogLikelihoods(k, n, true, false);
      std::copy(u.begin(), u.end(), v);
      return;
    }
    const double lnChoose = log10BinomialCoefficient(n, k) / kLog10OfE;
    for (size_t c = 0; c < m; ++c) {
      const Cluster& cl = model.clusters[c];
      v[c] = cl.log_weight + lnChoose + t.alphaPlusK[t.at(c, k)] + t.restPlusBeta[t.at(c, n - k)] -
             t.alphaNBeta[t.at(c, n)] + cl.log_norm;
    }
    for (size_t c = 0; c < m; ++c) v[c] *= kLog10OfE;
    normalizeFromLog10(v, v + m);
  }

  // The somatic weights of data b..e - 1 into w[b..e - 1].
  void weightsIn(size_t b, size_t e, double* w) const {
    std::vector<double> v(m), own(m);
    for (size_t i = b; i < e; ++i) {
      const auto [k, n] = facts.counts[i];
      if (!t.covers(k, n)) {
        w[i] = model.somaticWeight(*all[i]);
        continue;
      }
      const Facts::Row& d = facts.rows[i];
      const double* terms = own.data();
      if (cp.of[i] >= 0) terms = weightTerms.data() + size_t(cp.of[i]) * m;
      else counted(k, n, own.data());
      for (size_t c = 0; c < m; ++c) v[c] = (terms[c] + d.tlod + model.clusters[c].log_weight) * kLog10OfE;
      const double sum = log10SumLog10(v.data(), v.data() + v.size());
      const auto& [lp, rest] = priorTerms.find(d.length_diff)->second;
      double p[2] = {(sum / kLog10OfE + lp) * kLog10OfE, rest};
      normalizeFromLog10(p, p + 2);
      w[i] = (1 - p[1]) * (1 - d.non_somatic_prob) * (1 - d.artifact_prob);
    }
  }

  // The clusters' responsibilities for datum i into v[0..m - 1].
  void responsibilitiesOf(size_t i, double* v) const {
    if (cp.of[i] >= 0) std::copy_n(responsibilityTerms.data() + size_t(cp.of[i]) * m, m, v);
    else likelihoods(all[i]->alt_count, all[i]->depth, v);
  }
};

struct SomaticClustering::Chunks {
  // Small enough that the shapes' steps start soon after the first is
  // filled, large enough that claiming costs nothing beside filling.
  static constexpr size_t kSize = 2048;
  static constexpr uint32_t kOpen = 0, kReady = 1, kFailed = 2;
  static constexpr int32_t kSpins = 1000;
  const size_t n, count;
  const std::function<void(size_t, size_t)>& fill;
  std::atomic<size_t> next{0};
  std::unique_ptr<std::atomic<uint32_t>[]> state;
  // Set once filling failed or the step is abandoned: nothing more is
  // claimed, and waiters give up.
  std::atomic<bool> stopped{false};

  Chunks(size_t n, const std::function<void(size_t, size_t)>& fill)
      : n(n), count((n + kSize - 1) / kSize), fill(fill), state(std::make_unique<std::atomic<uint32_t>[]>(count)) {}
  size_t begin(size_t c) const { return c * kSize; }
  size_t end(size_t c) const { return std::min(n, (c + 1) * kSize); }

  // Claims the next unclaimed chunk and fills it; false when none is left.
  // A claimed chunk is always filled or marked failed by its claimer, which
  // waits for nothing meanwhile, so a waiter never waits for a chunk that
  // no running thread holds.
  bool claim() {
    if (stopped.load(std::memory_order_relaxed)) return false;
    const size_t c = next.fetch_add(1, std::memory_order_relaxed);
    if (c >= count) return false;
    try {
      fill(begin(c), end(c));
    } catch (...) {
      stopped.store(true);
      state[c].store(kFailed, std::memory_order_release);
      state[c].notify_all();
      throw;
    }
    state[c].store(kReady, std::memory_order_release);
    state[c].notify_all();
    return true;
  }

  // Waits until chunk c is filled; false when it never will be.  Chunks
  // up to c that nobody claimed yet are filled here meanwhile, and any
  // unclaimed one while the others fill c: the steps take a chunk in a
  // fraction of the time it takes to fill, so while they wait, filling is
  // what holds them up.  A long wait sleeps until c's claimer marks it.
  bool await(size_t c) {
    for (int32_t spins = 0;; ++spins) {
      const uint32_t s = state[c].load(std::memory_order_acquire);
      if (s == kReady) return true;
      if (s == kFailed || stopped.load(std::memory_order_relaxed)) return false;
      if (next.load(std::memory_order_relaxed) < count) {
        claim();
        spins = 0;
      } else if (spins < kSpins) {
        std::this_thread::yield();
      } else {
        state[c].wait(kOpen, std::memory_order_acquire);
      }
    }
  }
};

std::vector<double> SomaticClustering::weightsOf(const VisitOrder& visiting) {
  const StepTerms terms(*this, visiting.data, visiting.facts, visiting.pairs, true, false);
  std::vector<double> w(visiting.data.size());
  forChunks(w.size(), [&](size_t b, size_t e) { terms.weightsIn(b, e, w.data()); });
  return w;
}

std::vector<double> SomaticClustering::alleleFractionQuantiles() {
  VisitOrder fresh;
  const VisitOrder& visiting = visitOrder(fresh);
  return quantilesOf(visiting.data, weightsOf(visiting), fractionOrder(visiting));
}

SomaticClustering::FractionOrder SomaticClustering::fractionOrder(const VisitOrder& visiting) {
  // The fractions are those of the few distinct count pairs: the pairs are
  // ranked by fraction and the data placed by rank in visiting order, the
  // order a stable sort of every datum gives.
  FractionOrder order;
  const std::vector<const Datum*>& all = visiting.data;
  const CountPairs& cp = visiting.pairs;
  bool ranked = !all.empty();
  for (size_t i = 0; ranked && i < all.size(); ++i) ranked = cp.of[i] >= 0;
  std::vector<double> pairFraction(cp.pairs.size());
  for (size_t p = 0; ranked && p < cp.pairs.size(); ++p) {
    pairFraction[p] = double(cp.pairs[p].first) / cp.pairs[p].second;
    ranked = !std::isnan(pairFraction[p]);
  }
  if (!ranked) return order;
  std::vector<uint32_t> byFraction(cp.pairs.size());
  for (size_t p = 0; p < byFraction.size(); ++p) byFraction[p] = uint32_t(p);
  std::sort(byFraction.begin(), byFraction.end(),
            [&](uint32_t x, uint32_t y) { return pairFraction[x] < pairFraction[y]; });
  std::vector<uint32_t> rank(cp.pairs.size());
  size_t ranks = 0;
  for (size_t j = 0; j < byFraction.size(); ++j) {
    if (j > 0 && pairFraction[byFraction[j - 1]] < pairFraction[byFraction[j]]) ++ranks;
    rank[byFraction[j]] = uint32_t(ranks);
  }
  std::vector<size_t> start(ranks + 2, 0);
  for (size_t i = 0; i < all.size(); ++i) ++start[rank[size_t(cp.of[i])] + 1];
  for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  order.index.resize(all.size());
  order.fraction.resize(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const size_t p = size_t(cp.of[i]);
    const size_t j = start[rank[p]]++;
    order.index[j] = uint32_t(i);
    order.fraction[j] = pairFraction[p];
  }
  return order;
}

std::vector<double> SomaticClustering::quantilesOf(const std::vector<const Datum*>& all,
                                                   const std::vector<double>& weights,
                                                   const FractionOrder& order) const {
  // The grid over (fraction, weight) ascending by fraction, equal fractions
  // in visiting order.
  auto gridOf = [&](size_t n, auto fractionAt, auto weightAt) {
    double total = 0;
    for (size_t j = 0; j < n; ++j) total += weightAt(j);
    const double step = total / num_quantiles;
    double next = step, cumulative = 0;
    std::vector<double> grid;
    for (size_t j = 0; j < n; ++j) {
      const double fraction = fractionAt(j);
      cumulative += weightAt(j);
      if (cumulative > next) {
        if (grid.empty() || std::fabs(grid.back() - fraction) > 1e-10) grid.push_back(fraction);
        while (next < cumulative && step > 0) next += step;
      }
    }
    if (n > 0 && (grid.empty() || std::fabs(grid.back() - fractionAt(n - 1)) > 1e-10))
      grid.push_back(fractionAt(n - 1));
    if (!grid.empty() && grid.back() >= 1) grid.back() = 0.9999999999;
    return grid;
  };
  if (!order.index.empty())
    return gridOf(
        order.index.size(), [&](size_t j) { return order.fraction[j]; },
        [&](size_t j) { return weights[order.index[j]]; });
  // Data outside the pairs, or a fraction that is no number: the sort
  // itself.
  std::vector<std::pair<double, double>> pairs(all.size());
  for (size_t i = 0; i < all.size(); ++i) pairs[i] = {double(all[i]->alt_count) / all[i]->depth, weights[i]};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return gridOf(
      pairs.size(), [&](size_t j) { return pairs[j].first; }, [&](size_t j) { return pairs[j].second; });
}

std::vector<std::pair<double, double>> identify_peaks(const std::vector<double>& grid,
                                                      const std::vector<double>& density) {
  if (grid.size() != density.size())
    throw RuntimeError(ERROR_MESSAGE("identify_peaks: %zu grid points but %zu densities", grid.size(),
                                     density.size()));
  std::vector<std::pair<double, double>> peaks;
  const size_t n = grid.size();
  double mass = 0, m = 0, a = 0;
  for (size_t i = 0; i < n; ++i) {
    const double left = i == 0 ? 0 : density[i - 1];
    const double right = i + 1 == n ? 0 : density[i + 1];
    const double xPrev = i == 0 ? 0 : grid[i - 1];
    mass += (left + density[i]) * (grid[i] - xPrev) * 0.5;
    const double candidate = density[i] > m ? grid[i] : a;
    const bool valley = (left >= density[i] && right > density[i]) || (left > density[i] && right >= density[i]);
    if (i > 0 && (i + 1 == n || valley)) {
      peaks.emplace_back(candidate, mass);
      mass = 0;
      m = density[i];
      a = grid[i];
    } else {
      m = std::max(m, density[i]);
      a = candidate;
    }
  }
  return peaks;
}

void SomaticClustering::findBinomialClusters() {
  VisitOrder fresh;
  const VisitOrder& visiting = visitOrder(fresh);
  const std::vector<const Datum*>& all = visiting.data;
  const Facts& facts = visiting.facts;
  const CountPairs& cp = visiting.pairs;
  // Each attempt needs the data's weights under the model as it stands
  // and the background's responsibility for each datum: both are taken in
  // one pass from one set of shared terms.  The weights of the starting
  // model weigh the densities and the scores of every attempt.
  std::vector<double> weights(all.size()), current(all.size()), background(all.size());
  auto weigh = [&](std::vector<double>& into) {
    const StepTerms terms(*this, all, facts, cp, true, true);
    forChunks(all.size(), [&](size_t b, size_t e) {
      terms.weightsIn(b, e, into.data());
      std::vector<double> v(clusters.size());
      for (size_t i = b; i < e; ++i) {
        terms.responsibilitiesOf(i, v.data());
        background[i] = v[0];
      }
    });
  };
  weigh(weights);
  // The data's order by fraction, which the counts alone decide.
  const FractionOrder order = fractionOrder(visiting);
  double total = 0;
  for (double w : weights) total += w;
  double best = -1e10;
  for (int32_t attempt = 0; attempt < max_binomial_clusters; ++attempt) {
    // The first attempt's model is the one the weights above come from.
    if (attempt > 0) weigh(current);
    const std::vector<double> grid = quantilesOf(all, attempt == 0 ? weights : current, order);
    std::vector<double> saved;
    for (const Cluster& c : clusters) saved.push_back(c.log_weight);
    // The binomial density of every datum at every grid point, weighted by
    // the background's share of it; the logs of the grid are taken once.
    std::vector<double> density(grid.size(), 0.0), log10Grid, log10Rest;
    for (double g : grid) {
      log10Grid.push_back(std::log10(g));
      log10Rest.push_back(std::log10(1 - g));
    }
    // Summed per fixed chunk of data, then chunk by chunk in order.
    const size_t g = grid.size();
    // (n + 1) times the binomial probability at each grid point, per count
    // pair once.
    auto densities = [&](int32_t k, int32_t n, double* out) {
      const double choose = log10BinomialCoefficient(n, k);
      for (size_t j = 0; j < g; ++j) out[j] = (n + 1) * pow10(choose + k * log10Grid[j] + (n - k) * log10Rest[j]);
    };
    std::vector<double> byPair(cp.pairs.size() * g);
    forChunks(cp.pairs.size(), [&](size_t b, size_t e) {
      for (size_t p = b; p < e; ++p) densities(cp.pairs[p].first, cp.pairs[p].second, byPair.data() + p * g);
    });
    std::vector<std::vector<double>> partial((all.size() + 4095) / 4096, std::vector<double>(g, 0.0));
    forChunks(all.size(), [&](size_t from, size_t to) {
      std::vector<double>& part = partial[from / 4096];
      std::vector<double> own(g);
      for (size_t i = from; i < to; ++i) {
        const double b = weights[i] * background[i];
        const double* dens = own.data();
        if (cp.of[i] >= 0) dens = byPair.data() + size_t(cp.of[i]) * g;
        else densities(all[i]->alt_count, all[i]->depth, own.data());
        for (size_t j = 0; j < g; ++j) part[j] += dens[j] * b;
      }
    });
    for (const auto& part : partial)
      for (size_t j = 0; j < grid.size(); ++j) density[j] += part[j];
    const auto peaks = identify_peaks(grid, density);
    if (peaks.empty()) break;
    double mass = 0, f = 0, sum = 0;
    for (const auto& [fraction, peakMass] : peaks) {
      sum += peakMass;
      if (peakMass > mass) {
        mass = peakMass;
        f = fraction;
      }
    }
    const size_t bar = std::min(grid.size() - 1, size_t(std::floor(num_quantiles * quantile_fraction)));
    if (grid[bar] > f) break;
    const double t = std::min(mass / sum, max_peak_weight);
    clusters.push_back(Cluster::binomial(f, std::log(t) + clusters[0].log_weight));
    clusters[0].log_weight += std::log(1 + t);
    for (int32_t i = 0; i < em_iterations; ++i) emIteration(false);
    std::vector<double> likelihoods(all.size());
    std::vector<double> pairLikelihoods(cp.pairs.size());
    forChunks(cp.pairs.size(), [&](size_t from, size_t to) {
      for (size_t p = from; p < to; ++p) pairLikelihoods[p] = log_likelihood(cp.pairs[p].first, cp.pairs[p].second);
    });
    forChunks(all.size(), [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        likelihoods[i] = cp.of[i] >= 0 ? pairLikelihoods[size_t(cp.of[i])]
                                       : log_likelihood(all[i]->alt_count, all[i]->depth);
    });
    double score = -double(clusters.size()) * std::log(total);
    for (size_t i = 0; i < all.size(); ++i) score += weights[i] * likelihoods[i];
    if (best > score) {
      clusters.pop_back();
      for (size_t c = 0; c < clusters.size(); ++c) clusters[c].log_weight = saved[c];
      break;
    }
    best = score;
  }
  fitted = true;
}

std::pair<double, double> SomaticClustering::shapeGradient(double alpha, double beta, int32_t k, int32_t n) {
  const Terms t = shapeTerms(alpha, beta, k, n);
  return {t.alpha, t.beta};
}

namespace {

// Steps from..to - 1 of a beta-binomial shape's epoch.  The shape is kept
// in locals for the loop: the clusters lie side by side in one array, and
// two threads storing their clusters' shapes there at every step shared
// cache lines (one cluster's steps took 1.5 times as long).
inline void shapeSteps(double& alphaIo, double& betaIo, double rate, const std::pair<int32_t, int32_t>* counts,
                       const double* weights, size_t from, size_t to) {
  double alpha = alphaIo, beta = betaIo;
  for (size_t i = from; i < to; ++i) {
    // The step size is off the chain from one shape to the next.
    const double size = rate * weights[i];
    const Terms t = shapeTerms(alpha, beta, counts[i].first, counts[i].second);
    alpha = std::max(alpha + t.alpha * size, 1.0);
    beta = std::max(beta + t.beta * size, 0.5);
  }
  alphaIo = alpha;
  betaIo = beta;
}

}  // namespace

void SomaticClustering::updateBetaBinomial(Cluster& c, const std::vector<std::pair<int32_t, int32_t>>& counts,
                                           const double* weights, Chunks* ready) {
  double alpha = c.alpha, beta = c.beta;
  const double rate = c.learning_rate;
  const int64_t epochs = c.num_epochs;
  int64_t epoch = 0;
  if (ready) {
    // Every chunk is awaited even without epochs: the others' filling reads
    // this cluster's shape until then.
    for (size_t k = 0; k < ready->count; ++k) {
      if (!ready->await(k)) return;
      if (epochs > 0) shapeSteps(alpha, beta, rate, counts.data(), weights, ready->begin(k), ready->end(k));
    }
    epoch = 1;
  }
  for (; epoch < epochs; ++epoch) shapeSteps(alpha, beta, rate, counts.data(), weights, 0, counts.size());
  c.setShape(alpha, beta);
}

void SomaticClustering::emIteration(bool updatePriors) {
  VisitOrder fresh;
  const VisitOrder& visiting = visitOrder(fresh);
  const std::vector<const Datum*>& all = visiting.data;
  const Facts& facts = visiting.facts;
  const CountPairs& cp = visiting.pairs;
  const size_t m = clusters.size(), n = all.size();
  const bool pooled = pool && pool->workerCount() > 0;
  // Each datum's weight, and each cluster's list of its responsibility
  // times that weight, are filled chunk by chunk from terms shared by all
  // data.  On a pool the beta-binomial steps start with the first chunk
  // and take the others as they are filled, by idle workers, by this
  // thread, or by the steps themselves when they catch up.
  const StepTerms terms(*this, all, facts, cp, true, true);
  std::unique_ptr<double[]> weights(new double[n]);
  std::vector<std::unique_ptr<double[]>> lists(m);
  for (auto& list : lists) list.reset(new double[n]);
  const std::function<void(size_t, size_t)> fill = [&](size_t b, size_t e) {
    terms.weightsIn(b, e, weights.get());
    std::vector<double> v(m);
    for (size_t i = b; i < e; ++i) {
      terms.responsibilitiesOf(i, v.data());
      for (size_t p = 0; p < m; ++p) lists[p][i] = v[p] * weights[i];
    }
  };
  Chunks chunks(n, fill);
  // Each beta-binomial cluster learns from its own list and shape alone, so
  // the clusters run side by side; within one the steps stay in visiting
  // order.  The sums below touch no shape of theirs.
  std::vector<size_t> betaClusters;
  for (size_t p = 0; p < m; ++p)
    if (clusters[p].type == 0) betaClusters.push_back(p);
  auto update = [&](size_t j, Chunks* ready) {
    updateBetaBinomial(clusters[betaClusters[j]], facts.counts, lists[betaClusters[j]].get(), ready);
  };
  std::vector<std::future<void>> tasks;
  // The tasks hold references into this frame: stop them and wait for
  // them however this step ends.
  struct Joined {
    thread_coop* pool;
    Chunks& chunks;
    std::vector<std::future<void>>& futures;
    ~Joined() {
      chunks.stopped.store(true);
      for (auto& f : futures)
        if (f.valid()) pool->wait(f);
    }
  } joined{pool, chunks, tasks};
  if (pooled) {
    for (size_t j = 0; j < betaClusters.size(); ++j)
      tasks.push_back(pool->submit([&update, &chunks, j] { update(j, &chunks); }));
    const size_t helpers = std::min(size_t(pool->workerCount()), chunks.count);
    for (size_t h = 0; h < helpers; ++h)
      tasks.push_back(pool->submit([&chunks] {
        while (chunks.claim()) {
        }
      }));
  }
  while (chunks.claim()) {
  }
  // Every sum is taken in visiting order as one pass would, chunk by chunk
  // as they are ready.
  std::vector<double> totals(m, 1.0), sk(m, 1e-4), sn(m, 1e-4);
  // The weight of each length: those the priors cover side by side, any
  // other in a map; summed below in ascending order of length either way.
  const int32_t span = max_indel_length;
  std::vector<double> coveredWeights(span >= 0 ? size_t(2 * span + 1) : 0, 0.0);
  std::map<int32_t, double> otherWeights;
  double artifacts = artifact_count;
  for (size_t c = 0; c < chunks.count; ++c) {
    if (!chunks.await(c)) {
      // A task failed filling: its exception is the step's.
      for (auto& f : tasks) pool->wait(f);
      for (auto& f : tasks) f.get();
      throw RuntimeError(ERROR_MESSAGE("SomaticClustering: chunk %zu of a learning step was never filled", c));
    }
    const size_t b = chunks.begin(c), e = chunks.end(c);
    for (size_t i = b; i < e; ++i) {
      const double w = weights[i];
      const int32_t l = facts.rows[i].length_diff;
      if (span >= 0 && l >= -span && l <= span) coveredWeights[size_t(l + span)] += w;
      else otherWeights[l] += w;
      artifacts += facts.rows[i].artifact_prob;
    }
    for (size_t p = 0; p < m; ++p) {
      const double* list = lists[p].get();
      for (size_t i = b; i < e; ++i) totals[p] += list[i];
      if (clusters[p].type == 0) continue;
      for (size_t i = b; i < e; ++i) {
        sk[p] += list[i] * facts.counts[i].first;
        sn[p] += list[i] * facts.counts[i].second;
      }
    }
  }
  double sumTotals = 0;
  for (double t : totals) sumTotals += t;
  for (size_t p = 0; p < clusters.size(); ++p) {
    Cluster& c = clusters[p];
    c.log_weight = std::log(totals[p] / sumTotals);
    if (c.type == 0) continue;
    c.setMean(std::min(sk[p] / sn[p], 1 - c.relative_std));
  }
  if (!pooled)
    for (size_t j = 0; j < betaClusters.size(); ++j) update(j, nullptr);
  for (auto& f : tasks) pool->wait(f);
  for (auto& f : tasks) f.get();
  if (!updatePriors) return;
  double s = 0;
  for (const auto& [l, w] : otherWeights)
    if (span < 0 || l < -span) s += w;
  for (double w : coveredWeights) s += w;
  for (const auto& [l, w] : otherWeights)
    if (span >= 0 && l > span) s += w;
  log_real_prior = std::log((s + 1) / (s + artifacts + 2));
  if (callable == 0) return;
  for (int32_t l = -span; l <= span; ++l)
    log_priors[l] = std::log(std::max(l == 0 ? 1e-8 : 1e-9, coveredWeights[size_t(l + span)] / callable));
}

std::string SomaticClustering::write_priors() const {
  std::string out;
  char line[256];
  for (int32_t l = -max_indel_length; l <= max_indel_length; ++l) {
    const auto it = log_priors.find(l);
    const double v = it == log_priors.end() ? 0.0 : it->second;
    if (l < 0)
      std::snprintf(line, sizeof line, "#<METADATA>Ln prior of deletion of length %d=%.10g\n", l, v);
    else if (l == 0)
      std::snprintf(line, sizeof line, "#<METADATA>Ln prior of SNV=%.10g\n", v);
    else
      std::snprintf(line, sizeof line, "#<METADATA>Ln prior of insertion of length %d=%.10g\n", l, v);
    out += line;
  }
  for (size_t i = 0; i < clusters.size(); ++i) {
    const Cluster& c = clusters[i];
    const double w = std::exp(c.log_weight);
    if (i == 0)
      std::snprintf(line, sizeof line,
                    "#<METADATA>Background beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n", w,
                    c.alpha, c.beta);
    else if (i == 1)
      std::snprintf(line, sizeof line,
                    "#<METADATA>High-AF beta-binomial cluster=weight = %.4f, alpha = %.2f, beta = %.2f\n", w, c.alpha,
                    c.beta);
    else
      std::snprintf(line, sizeof line, "#<METADATA>Binomial cluster=weight = %.4f, mean = %.3f\n", w, c.mean);
    out += line;
  }
  return out;
}

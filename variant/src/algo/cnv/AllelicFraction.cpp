/*
 * Holds heterozygous site counts and the allele-fraction likelihood over SNP segments.
 * groupSitesByContig filters and orders the sites, prepareSites caches per-site outlier terms,
 * one-base intervals and fraction estimates, and fitMaximumLikelihood alternates bounded Brent
 * maximisations of the mean bias, bias variance, outlier probability and per-segment minor
 * fractions. snpSegmentation repeats that fit and a segmentation of the site estimates until a
 * breakpoint set recurs; assignSegments instead applies segments given from outside. The fitted
 * parameters are members that the likelihood helpers read, and heavy loops are spread over an
 * optional thread pool.
 */
#include "algo/cnv/AllelicFraction.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <unistd.h>

#include "base/coop.h"
#include "base/error.h"
#include "base/math/brent.h"

// Nonzero turns on progress messages on stderr and debug files.
int32_t tncnvDebugLevel = 0;

namespace {

const BrentOptimizer& sharedOptimizer() {
  // Built once on first use and shared by every maximisation in this file.
  static const BrentOptimizer optimizer(1000, 0.001, 0.001);
  return optimizer;
}

double maximise(const std::function<double(double)>& f, double lo, double hi, double start) {
  return sharedOptimizer().optimize(f, false, lo, hi, start).point;
}

// A site whose fraction estimate is 0 (every tumour read on one allele) would
// be dropped by the log step of the segmenter and shift every later site
// index; the floor keeps it, far below any real minor fraction.
constexpr double kSegmentationFloor = 1e-4;

// Runs body(i) for i in [0, n) in chunks on the pool's workers (and the
// caller), or here when there is no pool or too little work.  Callers write
// results by index and combine them in index order, so the outcome does
// not depend on the number of threads.
void forEachIndex(thread_coop* pool, size_t n, size_t work, const std::function<void(size_t)>& body) {
  const int32_t workers = pool ? pool->workerCount() : 0;
  constexpr size_t kMinWork = 4000;  // site evaluations worth a task
  // Serial when there is no pool, under two items or under 8000 units of work.
  if (workers <= 0 || n < 2 || work < 2 * kMinWork) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // With 10 segments, 4 workers and work 60000, chunks is min(10, 8, 15) = 8, covering [0,1),
  // [1,2), [2,3), [3,5), [5,6), [6,7), [7,8), [8,10).
  const size_t chunks = std::min({n, size_t(workers) * 2, work / kMinWork});
  std::vector<std::future<void>> futures;
  for (size_t c = 0; c < chunks; ++c) {
    const size_t from = n * c / chunks, to = n * (c + 1) / chunks;
    futures.push_back(pool->submit([&body, from, to] {
      for (size_t i = from; i < to; ++i) body(i);
    }));
  }
  for (auto& f : futures) {
    // The calling thread runs queued tasks before blocking.
    pool->serve(0);
    f.wait();
  }
  // get comes only after every wait, so no task still uses body, captured by reference, when a
  // stored exception is rethrown.
  for (auto& f : futures) f.get();
}

}  // namespace

JavaUtil::Random& tieBreakRandom() {
  // Shared generator; prepareSites reseeds it with 42.
  static JavaUtil::Random random(42);
  return random;
}

double siteLogLikelihood(int32_t altCount, int32_t refCount, double bias, double m) {
  const double a = altCount, r = refCount, n = a + r;
  // A is the log-likelihood with the alternate allele at minor fraction m, B with it at 1 - m,
  // reference reads scaled by bias; the two are added by log-sum-exp around the larger so exp
  // cannot overflow.
  const double A = a * std::log(m) + r * (std::log(bias) + std::log(1 - m)) - n * std::log((1 - m) * bias + m);
  const double B = a * std::log(1 - m) + r * (std::log(bias) + std::log(m)) - n * std::log(m * bias + (1 - m));
  const double hi = std::max(A, B), lo = std::min(A, B);
  return hi + std::log(1 + std::exp(lo - hi));
}

void AllelicFraction::groupSitesByContig() {
  sortedContigs.clear();
  for (size_t i = 0; i < inputSites.size(); ++i)
    if (i == 0 || inputSites[i].contig != inputSites[i - 1].contig) sortedContigs.push_back(inputSites[i].contig);
  std::sort(sortedContigs.begin(), sortedContigs.end());
  sortedContigs.erase(std::unique(sortedContigs.begin(), sortedContigs.end()), sortedContigs.end());
  // Contigs in name order, each contig's sites by position (as collected;
  // a hand-made het file may list them otherwise, or one contig in more than
  // one run).  Sites without reads have no allele fraction and are left out
  // of everything that follows.
  sites.clear();
  sitesWithoutReads = 0;
  for (const HetSite& s : inputSites) {
    // The 64-bit sum keeps two large counts from overflowing.
    if (int64_t(s.refCount) + s.altCount > 0) sites.push_back(s);
    else ++sitesWithoutReads;
  }
  // stable_sort keeps sites with equal contig and position in input order.
  std::stable_sort(sites.begin(), sites.end(), [](const HetSite& x, const HetSite& y) {
    return x.contig != y.contig ? x.contig < y.contig : x.position < y.position;
  });
}

void AllelicFraction::prepareSites() {
  outlierTerms.clear();
  // outlierTerms is cleared first, so each call computes the term fresh and the list becomes the
  // cache.
  for (size_t i = 0; i < sites.size(); ++i) outlierTerms.push_back(siteOutlierTerm(i));
  for (const HetSite& s : sites) {
    auto e = std::make_unique<IntervalList::Entry>();
    // The interval points into the site's contig string, so sites must stay unchanged while
    // siteIntervals is used.
    e->contig = s.contig.c_str();
    e->start = s.position;
    e->end = s.position + 1;
    e->name = s.contig + "_" + std::to_string(s.position);
    siteIntervals.push_back(std::move(e));
  }
  const std::vector<double> estimates = estimateSiteFractions(siteBias);
  siteFractions.reserve(siteFractions.size() + estimates.size());
  siteFractions.insert(siteFractions.end(), estimates.begin(), estimates.end());
  // Reseeding makes tie-breaks repeat from run to run.
  tieBreakRandom().setSeed(42);
}

std::vector<double> AllelicFraction::estimateSiteFractions(double bias) const {
  // Estimates at siteBias are cached in siteFractions; a bias within 1e-8 returns the cache.
  if (!siteFractions.empty() && std::fabs(bias - siteBias) < 1e-8) return siteFractions;
  std::vector<double> out(sites.size());
  forEachIndex(pool, sites.size(), 30 * sites.size(), [&](size_t i) {
    const HetSite& s = sites[i];
    const double f = double(s.altCount) / double(s.refCount + s.altCount);
    // Starts at the folded raw fraction: 3 alternate and 7 reference reads start at 0.3, 8 and 2
    // at 0.2. Only sites with reads remain, so the division is defined.
    const double x0 = f < 0.5 ? f : 1 - f;
    out[i] = maximise([&](double m) { return siteLogLikelihood(s.altCount, s.refCount, bias, m); }, 0.0, 0.5, x0);
  });
  return out;
}

double AllelicFraction::siteOutlierTerm(size_t i) const {
  if (i < outlierTerms.size()) return outlierTerms[i];
  const double a = sites[i].altCount, r = sites[i].refCount;
  // log B(a + 1, r + 1), the likelihood of the counts with the fraction uniform on [0, 1].
  return std::lgamma(a + 1) + std::lgamma(r + 1) - std::lgamma(a + r + 2);
}

double AllelicFraction::segmentLogLikelihood(int32_t segment, double mu, double variance, double pi, double m) const {
  const Segment& seg = *snpSegments->segments[size_t(segment)];
  if (seg.start >= seg.end) return 0;
  // Gamma prior on the bias with shape mu²/variance and rate mu/variance, so its mean is mu and
  // its variance the given one; mu 1 and variance 0.1 give shape 10 and rate 10.
  const double alpha = mu * mu / variance, beta = mu / variance;
  // The two phasings share the non-outlier weight 1 - pi equally.
  const double c = std::log((1 - pi) / 2);
  const double logPi = std::log(pi);
  const double gammaTerm = alpha * std::log(beta) - std::lgamma(alpha);
  // Both phasings: f the alternate fraction, g = 1 - f.
  const double f[2] = {m, 1 - m}, g[2] = {1 - f[0], 1 - f[1]};
  const double logF[2] = {std::log(f[0]), std::log(f[1])}, logG[2] = {std::log(g[0]), std::log(g[1])};
  double total = 0;
  for (int32_t i = seg.start; i < seg.end; ++i) {
    const double a = sites[size_t(i)].altCount, r = sites[size_t(i)].refCount, n = a + r;
    const double l0 = logPi + siteOutlierTerm(size_t(i));
    double lf[2];
    for (int k = 0; k < 2; ++k) {
      const double p = (a - alpha + 1) * g[k] + beta * f[k];
      // lambda is the mode of the integrand over the bias, the positive root of beta·g·λ² + p·λ −
      // f·(alpha + r − 1) = 0; rho and kappa are the rate and shape of the gamma density with that
      // mode and the integrand's curvature there, which approximates the integral in closed form.
      const double lambda = (std::sqrt(p * p + 4 * beta * f[k] * g[k] * (alpha + r - 1)) - p) / (2 * beta * g[k]);
      const double w = g[k] / (f[k] + g[k] * lambda);
      const double rho = (alpha + r - 1) / lambda - n * w * w * lambda;
      const double kappa = 1 + rho * lambda;
      lf[k] = c + a * logF[k] + r * logG[k] + gammaTerm + (alpha + r - kappa) * std::log(lambda) -
              n * std::log(f[k] + g[k] * lambda) + (rho - beta) * lambda + std::lgamma(kappa) - kappa * std::log(rho);
    }
    const double top = std::max({l0, lf[0], lf[1]});
    // Three-way log-sum-exp of the outlier term and both phasings.
    total += top + std::log(std::exp(l0 - top) + std::exp(lf[0] - top) + std::exp(lf[1] - top));
  }
  return total;
}

double AllelicFraction::logLikelihood(double mu, double variance, double pi) const {
  // Zero until a segmentation exists; segmentFractions needs one entry per segment.
  if (!snpSegments) return 0;
  const size_t n = snpSegments->segments.size();
  std::vector<double> parts(n);
  forEachIndex(pool, n, sites.size(), [&](size_t s) {
    parts[s] = segmentLogLikelihood(int32_t(s), mu, variance, pi, segmentFractions[s]);
  });
  double total = 0;
  for (double part : parts) total += part;
  return total;
}

void AllelicFraction::initSegmentFractions() {
  segmentFractions.clear();
  if (!snpSegments) return;
  for (const auto& seg : snpSegments->segments) {
    double expected = 0, total = 0;
    for (int32_t i = seg->start; i < seg->end; ++i) {
      const double a = sites[size_t(i)].altCount, r = sites[size_t(i)].refCount;
      // P(fraction < 0.5) under Beta(a + 1, r + 1); expected counts the reads of the likelier
      // minor allele. One site with 0 alternate and 10 reference reads gives expected ≈ 0.005 and
      // fraction (0.005 + 1)/12 ≈ 0.084.
      const double below = boost::math::ibeta(a + 1, r + 1, 0.5);
      expected += r * (1 - below) + a * below;
      total += a + r;
    }
    // The +1/+2 smoothing gives an empty segment 0.5.
    segmentFractions.push_back((expected + 1) / (total + 2));
  }
}

double AllelicFraction::fitMeanBias() const {
  return maximise([&](double x) { return logLikelihood(x, biasVariance, outlierProbability); }, 0, 5, meanBias);
}

double AllelicFraction::fitBiasVariance() const {
  return maximise([&](double x) { return logLikelihood(meanBias, x, outlierProbability); }, 0, 1, biasVariance);
}

double AllelicFraction::fitOutlierProbability() const {
  return maximise([&](double x) { return logLikelihood(meanBias, biasVariance, x); }, 0, 0.1, outlierProbability);
}

std::vector<double> AllelicFraction::fitSegmentFractions() const {
  std::vector<double> out(segmentFractions.size());
  // Some 30 evaluations of each segment: worth spreading from fewer sites.
  forEachIndex(pool, out.size(), 30 * sites.size(), [&](size_t s) {
    out[s] = maximise(
        [&](double x) { return segmentLogLikelihood(int32_t(s), meanBias, biasVariance, outlierProbability, x); }, 0,
        0.5, segmentFractions[s]);
  });
  return out;
}

double AllelicFraction::fitMaximumLikelihood() {
  siteBias = 1.0;
  meanBias = 1.0;
  biasVariance = 0.1;
  outlierProbability = 0.01;
  initSegmentFractions();
  double previous = 0, current = 0;
  for (int k = 0; k < 50; ++k) {
    // All three are fitted at the previous values and only then stored together.
    const double mu = fitMeanBias(), variance = fitBiasVariance(), pi = fitOutlierProbability();
    meanBias = mu;
    biasVariance = variance;
    outlierProbability = pi;
    segmentFractions = fitSegmentFractions();
    current = logLikelihood(meanBias, biasVariance, outlierProbability);
    // Stops after a change below 0.5 or after 50 rounds and returns the last log-likelihood.
    if (k > 0 && std::fabs(current - previous) < 0.5) break;
    previous = current;
  }
  return current;
}

std::vector<const IntervalList::Entry*> AllelicFraction::intervalPointers() const {
  std::vector<const IntervalList::Entry*> out;
  out.reserve(siteIntervals.size());
  // The pointers are owned by siteIntervals and stay valid while it holds the entries.
  for (const auto& e : siteIntervals) out.push_back(e.get());
  return out;
}

std::string AllelicFraction::debugFile(const char* base) {
  if (debugDirectory.empty()) {
    char pattern[] = "/tmp/tncnv_debug_XXXXXX";
    // The directory is created once, on first use.
    if (!mkdtemp(pattern))
      throw RuntimeError(ERROR_MESSAGE("Failed to create debug folder %s: %s\n", pattern, std::strerror(errno)));
    debugDirectory = pattern;
    std::fprintf(stderr, "TNcnv: debug files in %s\n", debugDirectory.c_str());
  }
  for (int i = 0;; ++i) {
    // Returns the first name not yet present: base, then base_1, base_2 and so on.
    std::string path = debugDirectory + "/" + base + (i ? "_" + std::to_string(i) : std::string());
    if (access(path.c_str(), F_OK) != 0) return path;
  }
}

void AllelicFraction::runSnpSegmentation() {
  std::vector<double> values = estimateSiteFractions(meanBias);
  // Values below kSegmentationFloor are raised to it.
  for (double& v : values) v = std::max(v, kSegmentationFloor);
  if (tncnvDebugLevel != 0) {
    const std::string path = debugFile("segmentation_signal");
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)));
    for (size_t i = 0; i < sites.size(); ++i)
      std::fprintf(f, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, values[i]);
    if (std::fclose(f) != 0)
      throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", path.c_str(), std::strerror(errno)));
  }
  snpSegments = std::make_unique<Segments>(intervalPointers(), values.data());
  snpSegments->input = nullptr;  // the working copy is all it keeps
  snpSegments->name = "TNcnv";
  snpSegments->prepare(true, true);
  snpSegments->segment();
  if (tncnvDebugLevel != 0) {
    const std::string path = debugFile("segments");
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)));
    for (const auto& seg : snpSegments->segments)
      std::fprintf(f, "%s\t%u\t%u\t%d\n", seg->contig.c_str(), sites[size_t(seg->start)].position,
                   sites[size_t(seg->end - 1)].position, seg->count);
    if (std::fclose(f) != 0)
      throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", path.c_str(), std::strerror(errno)));
  }
}

void AllelicFraction::snpSegmentation(int32_t maxPasses) {
  std::vector<std::vector<int32_t>> history;
  for (int32_t k = 0; k < maxPasses; ++k) {
    // The first pass segments with the current fit; each later pass refits over the previous
    // pass's segments first.
    if (k > 0) fitMaximumLikelihood();
    runSnpSegmentation();
    std::vector<int32_t> breakpoints;
    const auto& segs = snpSegments->segments;
    // Breakpoints are the end indexes of all segments but the last.
    for (size_t i = 0; i + 1 < segs.size(); ++i) breakpoints.push_back(segs[i]->end);
    // A breakpoint set seen in any earlier pass ends the loop after one more segmentation;
    // otherwise it runs maxPasses times.
    if (std::find(history.begin(), history.end(), breakpoints) != history.end()) {
      runSnpSegmentation();
      break;
    }
    history.push_back(std::move(breakpoints));
  }
  if (tncnvDebugLevel != 0) {
    std::fputs("SNP segmentation result:\n", stderr);
    for (size_t i = 0; i < snpSegments->segments.size(); ++i) {
      const Segment& s = *snpSegments->segments[i];
      if (s.start >= s.end) continue;
      std::fprintf(stderr, "%zu: %s %u -> %u\n", i, s.contig.c_str(), sites[size_t(s.start)].position,
                   sites[size_t(s.end - 1)].position + 1);
    }
  }
}

void AllelicFraction::assignSegments(const std::vector<UnionSegment>& segments) {
  // Without a SNP segmentation, a Segments without values is built over the site intervals.
  if (!snpSegments) snpSegments = std::make_unique<Segments>(intervalPointers(), nullptr);
  setSegments(*snpSegments, segments);
}

// The allele-fraction model TNfilter learns from a tumour's own calls: a
// mixture of a broad background beta-binomial, a high-fraction
// beta-binomial and up to five narrow binomial clusters found at peaks of
// the fraction distribution, with natural-log priors of a somatic variant
// per length difference and the prior that a candidate is real.
//
//   SomaticClustering model(callable);
//   copy.accumulate(record, "T", artifactProbs, nonSomaticProbs);  // per worker copy
//   model.merge(std::move(copy));
//   model.learn(contigs);                         // after learning passes 0 and 1
//   double p = model.prob_not_somatic(datum);     // filters, any thread
//
// Everything is in natural logarithms; the log10 helpers of base/math are
// reached by multiplying with log10 e.  Data are kept by contig and position
// so that every pass visits them in one fixed order (contigs as `learn` was
// given them, positions ascending, insertion order within a position), which
// keeps the learned numbers independent of how workers split the input.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/Contig.h"

class VCFRecord;
class thread_coop;

class SomaticClustering {
 public:
  struct Datum {
    double tlod = 0;  // natural-log units
    int32_t alt_count = 0;
    int32_t depth = 0;
    double artifact_prob = 0;
    int32_t length_diff = 0;  // ALT length minus REF length
    double non_somatic_prob = 0;
  };

  struct Cluster {
    double alpha = 1;
    double beta = 1;
    double log_weight = 0;
    double mean = 0;  // binomial clusters only
    double learning_rate = 0.01;
    int64_t num_epochs = 10;
    double log_norm = 0;
    double relative_std = 0.01;
    int32_t type = 0;  // 0 beta-binomial, 1 binomial

    static Cluster betaBinomial(double alpha, double beta, double logWeight);
    // A binomial cluster kept as a very narrow beta distribution around `f`.
    static Cluster binomial(double f, double logWeight);
    void setShape(double a, double b);
    void setMean(double f);
  };

  int32_t max_indel_length = 10;
  std::map<int32_t, double> log_priors;
  double log_real_prior;
  std::vector<Cluster> clusters;
  int32_t max_binomial_clusters = 5;
  int32_t em_iterations = 5;
  double quantile_fraction = 0.1;
  int32_t num_quantiles = 50;
  double max_peak_weight = 0.9;
  double callable = 0;
  double high_af_alpha = 10.0;
  double high_af_beta = 1.0;
  double high_af_weight = 0.01;
  int32_t artifact_count = 0;
  double probability_threshold = 0.9;
  std::map<std::string, std::map<uint32_t, std::vector<Datum>>> data;
  bool fitted = false;
  std::vector<std::string> contigs;
  // When set, learning spreads its per-datum work (weights,
  // responsibilities, densities) over the pool; the sums are taken in the
  // same fixed order either way, so the learned numbers do not depend on it.
  thread_coop* pool = nullptr;

  explicit SomaticClustering(double callable);
  SomaticClustering(const SomaticClustering& other);
  SomaticClustering& operator=(const SomaticClustering& other);

  // Records the tumour evidence of each ALT allele that is neither a likely
  // artifact nor likely non-somatic; one probability per ALT allele in each
  // vector.  Throws InvalidArgument naming contig and position for AD, TLOD
  // and ALT counts that disagree or values that are no numbers.
  void accumulate(const VCFRecord& record, const std::string& tumorSample, const std::vector<double>& artifactProbs,
                  const std::vector<double>& nonSomaticProbs);
  // Moves other's data into this model (other keeps none of them), after
  // the data this model holds at the same positions, then adds its priors
  // and artifact count.
  void merge(SomaticClustering&& other);
  // The data part of merge for one contig.  Calls for different contigs
  // may run at once once this model holds an entry for each of them.
  void mergeContig(SomaticClustering& other, const std::string& contig);
  // The rest of merge: other's priors and artifact count.
  void mergeCounts(const SomaticClustering& other);
  // Safe from several threads at once (filters sharing the model merge
  // their copies' priors side by side).
  void merge_priors(const SomaticClustering& other);
  void learn(const std::vector<Contig>& contigList);
  void learn(const std::vector<std::string>& contigNames);

  // Per-cluster log-likelihoods of k ALT reads among n; with `normalise`
  // the responsibilities (linear, summing to one), with `log10` in log10.
  std::vector<double> clusterLogLikelihoods(int32_t k, int32_t n, bool normalise, bool log10) const;
  double log_likelihood(int32_t altCount, int32_t depth) const;
  // Safe from several threads at once: the fallback it stores for a length
  // outside the learned range is taken under a lock.
  double log_prior(int32_t lengthDiff);
  double prob_not_somatic(const Datum& d);
  static double posterior_not_somatic(double logLr, double logPrior);
  // The prior and cluster lines of the statistics file.
  std::string write_priors() const;

  // Steps of learning, open to tests: the weighted allele-fraction grid of
  // the data and one EM iteration.
  std::vector<double> alleleFractionQuantiles();
  void emIteration(bool updatePriors);
  // The digamma terms of one beta-binomial step from shape (alpha, beta)
  // for k ALT reads among n: psi(k + alpha) - psi(alpha) - u and
  // psi(n - k + beta) - psi(beta) - u, u = psi(n + alpha + beta) -
  // psi(alpha + beta).
  static std::pair<double, double> shapeGradient(double alpha, double beta, int32_t k, int32_t n);

 private:
  struct CacheLock {
    std::shared_mutex m;
    CacheLock() = default;
    CacheLock(const CacheLock&) {}
    CacheLock& operator=(const CacheLock&) { return *this; }
  };
  mutable CacheLock lock_;
  // The distinct (ALT count, depth) pairs of data in visiting order:
  // responsibilities, likelihoods and binomial densities depend on nothing
  // else, so they are computed once per pair (a few hundred) rather than per
  // datum (about a third of a million on a whole genome).  Depths above
  // 1023, or counts outside 0..depth, keep to the datum.
  struct CountPairs {
    std::vector<int32_t> of;                          // per datum: its pair, or -1
    std::vector<std::pair<int32_t, int32_t>> pairs;  // (ALT count, depth)
  };
  // The visiting order and its count pairs while `learn` runs (the data do
  // not change then); empty otherwise, and never copied.
  // What the learning steps read of each datum, side by side in visiting
  // order: every step walks all the data, and reaching each datum through
  // its position's node missed the cache for several ms per step, on the
  // thread the next beta-binomial steps wait for.
  struct Facts {
    struct Row {
      int32_t length_diff;
      double tlod, non_somatic_prob, artifact_prob;
    };
    std::vector<std::pair<int32_t, int32_t>> counts;  // (ALT count, depth)
    std::vector<Row> rows;
    std::vector<int32_t> lengths;  // the distinct length differences, ascending
    int32_t top_depth = -1;        // the largest depth the log-gamma tables cover
  };
  struct VisitOrder {
    std::vector<const Datum*> data;
    CountPairs pairs;
    Facts facts;
    VisitOrder() = default;
    VisitOrder(const VisitOrder&) {}
    VisitOrder& operator=(const VisitOrder&) { return *this; }
  };
  VisitOrder learning_;
  // learn's visiting order, count pairs and facts while it runs, else all
  // three found afresh into `fresh`.
  const VisitOrder& visitOrder(VisitOrder& fresh) const;

  double somaticWeight(const Datum& d);
  // Lists the data in visiting order into `order`, with their facts and
  // count pairs.
  void listInto(VisitOrder& order) const;
  static constexpr int32_t kPairedDepth = 1023;
  // The count pairs of the data's (ALT count, depth) in visiting order.
  static CountPairs findCountPairs(const std::vector<std::pair<int32_t, int32_t>>& counts);
  static Facts findFacts(const std::vector<const Datum*>& all, thread_coop* pool);
  // fn(begin, end) over [0, n) in fixed chunks, on the pool when there is one.
  void forChunks(size_t n, const std::function<void(size_t, size_t)>& fn) const;
  // What one learning step's weights and responsibilities share: the
  // log-gamma tables, the per-count-pair terms and the prior terms per
  // length.  Each datum's values are then computed alone.
  struct StepTerms;
  // Consecutive stretches of the data whose values are filled by whichever
  // thread claims them first, each marked when ready.
  struct Chunks;
  // The beta-binomial shape's epochs of gradient steps, one datum's
  // (ALT count, depth) at a time in visiting order, each weighted by its
  // entry in `weights`.  With `ready`, the first epoch takes each chunk's
  // weights once they are filled (filling unclaimed ones itself), and ends
  // early, leaving the shape, when filling failed elsewhere.
  static void updateBetaBinomial(Cluster& c, const std::vector<std::pair<int32_t, int32_t>>& counts,
                                 const double* weights, Chunks* ready);
  std::vector<double> weightsOf(const VisitOrder& visiting);
  // The data's indices ascending by allele fraction, equal fractions in
  // visiting order, with each one's fraction; empty when a datum is outside
  // the count pairs or a fraction is no number.
  struct FractionOrder {
    std::vector<uint32_t> index;
    std::vector<double> fraction;
  };
  static FractionOrder fractionOrder(const VisitOrder& visiting);
  // alleleFractionQuantiles of `all`, the data in visiting order, with
  // their weights, in `order` unless that is empty.
  std::vector<double> quantilesOf(const std::vector<const Datum*>& all, const std::vector<double>& weights,
                                  const FractionOrder& order) const;
  void findBinomialClusters();
};

// The peaks of a density sampled on an ascending grid: (fraction of the
// highest point, trapezoid mass) per stretch between valleys.
std::vector<std::pair<double, double>> identify_peaks(const std::vector<double>& afQuantiles,
                                                      const std::vector<double>& density);

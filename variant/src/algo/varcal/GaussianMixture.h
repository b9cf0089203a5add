// The Gaussian mixture models of variant recalibration: full-covariance
// components fitted by variational Bayes EM with a Normal-Wishart prior on
// each component and a Dirichlet prior on the weights, then scored as log10
// densities.
//
//   GaussianMixtureModel model(K, D, param, &rng);
//   model.pool = ctx.pool;               // or null: everything on this thread
//   model.train(trainingList);           // k-means start, EM, one ML update
//   model.evaluate(scoredList, false);   // lod := log10 likelihood
//   negativeModel.evaluate(scoredList, true);  // lod := lod + prior - negative
//   findCulprits(scoredList, &model, &negativeModel);
//
// Every pass over the data is cut into chunks of param.partSize entries that
// run as pool tasks and write only their own entries or chunk-indexed slots,
// combined afterwards in chunk order, so models and scores are bit-identical
// for any number of threads.  Random draws come from the caller's generator
// on the calling thread, or from one generator per chunk seeded from it.
//
// The model reads the data through the pointers of the lists it is given;
// it owns its components, not the generator nor the pool.  A covariance that
// cannot be factorised raises std::domain_error ("Singular matrix").
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "algo/varcal/JavaRandom.h"
#include "algo/varcal/VariantDatum.h"

class thread_coop;

// The training parameters of a recalibration run, copied into every model.
struct VarCalParam {
  double shrinkage = 1.0;
  double dirichlet = 0.001;
  double priorCounts = 20.0;
  double maxMQ = 0.0;
  int32_t maxGaussians = -1;
  int32_t maxNegGaussians = 2;
  int32_t kmeansIter = 100;
  int32_t maxIter = 150;
  int32_t minIter = 2;
  int32_t minTrainingVariants = 1000;
  int32_t iterForMarginal = 20;
  int32_t iterForMarginalMode = 0;
  double stdThresh = 10.0;
  double probTol = 0.002;
  double minAcceptLod = -2000.0;
  double badLodThresh = -5.0;
  int32_t consistent = 0;
  int32_t partSize = 131072;
  int32_t debug = 0;
};

// One component: mean and covariance with its cached inverse.  Matrices are
// D x D, row-major, in flat vectors.
class MultivariateGaussian {
 public:
  explicit MultivariateGaussian(int32_t D);
  virtual ~MultivariateGaussian() = default;

  void randomizeMean(JavaUtil::Random& rng);
  // sigma = L L^T from a random lower-triangular L whose diagonal entries
  // are at least 0.55 in magnitude, so it is positive definite.
  void randomizeSigma(JavaUtil::Random& rng);
  double squaredDistance(const std::vector<double>& values) const;
  // Cholesky inverse of sigma into sigmaInverse; std::domain_error when
  // sigma is not positive definite.
  void invertSigma();
  // -(D/2) log10(2 pi) - 1/2 log10 det sigma.
  double logNormalizer10() const;
  // Adds epsilon to the diagonal (at most D times) until a Cholesky
  // factorisation succeeds, then inverts.
  void makePositiveDefinite(double epsilon);

  int32_t D;
  std::vector<double> mu;
  std::vector<double> sigma;
  std::vector<double> sigmaInverse;
  double probSum = 0;
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
 public:
  BayesianMultivariateGaussian(int32_t D, double a, double b, double lambda)
      : MultivariateGaussian(D), hp_a(a), hp_b(b), hp_lambda(lambda) {}

  // Inverse and normaliser of the plain density, for scoring.
  void prepareForEvaluation();
  // Inverse scaled by hp_a and the variational normaliser with the
  // component's expected log weight, for the expectation step.
  void prepareVariationalStep(double sumLambda);
  double logDensity10(const std::vector<double>& x) const;

  void resetAccumulators(int32_t chunks, bool final);
  void finishMean(int32_t chunks, const std::vector<double>& priorMean, double shrinkage);
  void finishCovariance(int32_t chunks, const std::vector<double>& priorMean, const std::vector<double>& priorCovariance,
                        bool final, double shrinkage, double dirichlet, double priorCounts);
  void dump(FILE* f, const char* prefix) const;

  double hp_a, hp_b, hp_lambda;
  double cachedDenomLog10 = 0;
  std::vector<double> wishart;
  std::vector<double> scatter;
  double meanWeight = 0, priorWeight = 0;
  std::vector<double> chunkProbSums;
  std::vector<std::vector<double>> chunkSums;
  std::vector<std::vector<double>> chunkScatters;
};

class GaussianMixtureModel {
 public:
  GaussianMixtureModel(int32_t K, int32_t D, const VarCalParam& param, JavaUtil::Random* rng);
  ~GaussianMixtureModel();
  GaussianMixtureModel(const GaussianMixtureModel&) = delete;
  GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

  // Fits the model to the list, which must not change during the call.
  void train(std::vector<Datum*>& data);
  // Positive pass: lod := log10 likelihood.  Negative pass: lod := lod +
  // prior - log10 likelihood, an infinite lod becoming (1 + u) x
  // minAcceptLod.  A likelihood that is not a number clears `usable`.
  void evaluate(std::vector<Datum*>& data, bool negative);
  // log10 likelihood of one datum; absent values are averaged over normal
  // draws from g.
  double datumLog10Likelihood(Datum& datum, JavaUtil::Random& g) const;
  // One-dimensional mixture likelihood of annotation j, NaN when absent.
  double annotationLog10Likelihood(const Datum& datum, size_t j) const;
  void dump(FILE* f) const;

  // Runs fn(chunk, begin, end) over the chunks of an n-entry list, as pool
  // tasks when `pool` is given, and waits for all of them; a task's
  // exception is raised here after every task ended.
  static void forChunks(thread_coop* pool, int32_t partSize, size_t n,
                        const std::function<void(int32_t, size_t, size_t)>& fn);
  static int32_t chunkCount(int32_t partSize, size_t n);

  int32_t K;
  int32_t D;
  VarCalParam param;
  std::vector<double> priorMean;
  std::vector<double> priorCovariance;
  std::vector<BayesianMultivariateGaussian*> gaussians;
  std::vector<double> mixtureWeightsLog10;
  std::vector<std::vector<double>> responsibilities;
  bool readyForEvaluation = false;
  std::atomic<bool> usable{true};
  JavaUtil::Random* rng;
  thread_coop* pool = nullptr;

 private:
  void initialize(std::vector<Datum*>& data);
  void expectation(std::vector<Datum*>& data);
  void maximize(std::vector<Datum*>& data, const std::vector<double>& mu0, const std::vector<double>& sigma0,
                bool final, double shrinkage, double dirichlet, double priorCounts);
  double updateMixtureWeights();
  double marginalLog10Likelihood(Datum& datum, JavaUtil::Random& g) const;
  void evaluateChunk(std::vector<Datum*>& data, size_t begin, size_t end, bool negative, JavaUtil::Random& g);
};

// Gives every listed datum the annotation whose one-dimensional likelihood
// under the positive model is lowest against the negative model (the first
// such index), or -1 when none can be compared.
void findCulprits(std::vector<Datum*>& data, GaussianMixtureModel* positive, GaussianMixtureModel* negative);

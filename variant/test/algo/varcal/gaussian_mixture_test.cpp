// The mixture model against scipy (the density of exported components) and
// scikit-learn (a fit of the same points), and its independence of the
// thread count.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>

#include "algo/varcal/GaussianMixture.h"
#include "algo/varcal/VarCal.h"
#include "base/coop.h"
#include "base/error.h"
#include "pool_testutil.h"
#include "testutil.h"

using namespace testutil;

namespace {


// Well-separated clusters of different sizes, each with its own random
// covariance, z-scored per dimension as the recalibration normalises them.
std::vector<Datum> clusters(int32_t D, int32_t K, int64_t seed) {
  JavaUtil::Random r(seed);
  std::vector<std::vector<double>> means;
  while (int32_t(means.size()) < K) {
    std::vector<double> m(static_cast<size_t>(D));
    for (double& v : m) v = r.nextDouble() * 24 - 12;
    bool apart = true;
    for (const auto& o : means) {
      double d = 0;
      for (int32_t i = 0; i < D; ++i) d += (m[i] - o[i]) * (m[i] - o[i]);
      apart = apart && std::sqrt(d) > 8;
    }
    if (apart) means.push_back(m);
  }
  std::vector<Datum> data;
  for (int32_t c = 0; c < K; ++c) {
    std::vector<double> A(size_t(D) * D, 0.0);
    for (int32_t i = 0; i < D; ++i)
      for (int32_t j = 0; j <= i; ++j) A[size_t(i) * D + j] = i == j ? 0.4 + 0.6 * r.nextDouble() : r.nextDouble() - 0.5;
    const int32_t n = 600 + 250 * c;
    for (int32_t p = 0; p < n; ++p) {
      std::vector<double> z(static_cast<size_t>(D)), x(static_cast<size_t>(D));
      for (double& v : z) v = r.nextGaussian();
      for (int32_t i = 0; i < D; ++i) {
        x[i] = means[c][i];
        for (int32_t j = 0; j <= i; ++j) x[i] += A[size_t(i) * D + j] * z[j];
      }
      Datum d;
      d.x = x;
      d.missing.assign(size_t(D), 0);
      data.push_back(d);
    }
  }
  for (int32_t i = 0; i < D; ++i) {
    double s = 0, ss = 0;
    for (const Datum& d : data) s += d.x[i];
    const double mean = s / data.size();
    for (const Datum& d : data) ss += (d.x[i] - mean) * (d.x[i] - mean);
    const double sd = std::sqrt(ss / data.size());
    for (Datum& d : data) d.x[i] = (d.x[i] - mean) / sd;
  }
  return data;
}

std::vector<Datum*> pointers(std::vector<Datum>& data) {
  std::vector<Datum*> p;
  for (Datum& d : data) p.push_back(&d);
  return p;
}

VarCalParam smallChunks() {
  VarCalParam p;
  p.partSize = 997;  // several chunks, the last one short
  return p;
}

}  // namespace

TEST(GaussianMixture, AgreesWithScipyAndScikitLearn) {
  if (shell("/usr/bin/python3 -c 'import sklearn, scipy' 2>/dev/null && echo ok") != "ok\n")
    GTEST_SKIP() << "python3 with scipy and scikit-learn is needed as the oracle";
  struct Case {
    int32_t D, K;
  } cases[] = {{2, 2}, {3, 4}, {4, 5}, {6, 8}};
  TestPool workers(3);
  TempDir dir;
  // Every case is fitted and exported first, so that one Python run serves
  // them all.
  std::vector<std::vector<Datum>> data;
  std::vector<std::unique_ptr<JavaUtil::Random>> generators;
  std::vector<std::unique_ptr<GaussianMixtureModel>> models;
  std::string oracle = "/usr/bin/python3 " + quote(std::string(VQ_TEST_ROOT_DIR) + "/algo/varcal/gmm_oracle.py");
  for (const Case& c : cases) {
    const std::string tag = std::to_string(c.D) + "_" + std::to_string(c.K);
    data.push_back(clusters(c.D, c.K, 1000 + c.D));
    std::vector<Datum*> list = pointers(data.back());
    // The k-means start from random means can leave two clusters under one
    // component, a local optimum that no EM iteration leaves; this seed's
    // start separates every cluster of the table, so both fits must reach
    // the same optimum.
    generators.push_back(std::make_unique<JavaUtil::Random>(5));
    models.push_back(std::make_unique<GaussianMixtureModel>(c.K, c.D, smallChunks(), generators.back().get()));
    GaussianMixtureModel& model = *models.back();
    model.pool = &workers.pool;
    model.train(list);
    model.evaluate(list, false);
    ASSERT_TRUE(model.usable);
    std::ofstream points(dir / ("points" + tag)), exported(dir / ("model" + tag));
    points.precision(17);
    exported.precision(17);
    for (const Datum& d : data.back()) {
      for (double v : d.x) points << v << ' ';
      points << '\n';
    }
    for (int32_t k = 0; k < c.K; ++k) {
      exported << model.mixtureWeightsLog10[k];
      for (double v : model.gaussians[k]->mu) exported << ' ' << v;
      for (double v : model.gaussians[k]->sigma) exported << ' ' << v;
      exported << '\n';
    }
    oracle += " " + quote(dir / ("points" + tag)) + " " + quote(dir / ("model" + tag)) + " " + std::to_string(c.K) +
              " " + quote(dir / ("out" + tag));
  }
  int status = 0;
  shell(oracle, &status);
  ASSERT_EQ(status, 0);

  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE("D " + std::to_string(c.D) + " K " + std::to_string(c.K));
    const GaussianMixtureModel& model = *models[n];
    const auto out = lines(readFile(dir / ("out" + std::to_string(c.D) + "_" + std::to_string(c.K))));
    ASSERT_EQ(out.size(), data[n].size() + 1 + c.K);

    // Our scoring equals scipy's density of the same components.
    double worst = 0, meanLogLik = 0;
    for (size_t i = 0; i < data[n].size(); ++i) {
      const double theirs = std::stod(out[i]);
      worst = std::max(worst, std::fabs(data[n][i].lod - theirs) / std::max(1.0, std::fabs(theirs)));
      meanLogLik += data[n][i].lod * std::log(10.0);
    }
    EXPECT_LT(worst, 1e-9);
    meanLogLik /= double(data[n].size());

    // The fit agrees with scikit-learn's: weights, means, mean log-likelihood.
    const double skLogLik = std::stod(fields(out[data[n].size()], ' ')[1]);
    EXPECT_NEAR(meanLogLik, skLogLik, 0.01 * std::fabs(skLogLik));
    for (int32_t k = 0; k < c.K; ++k) {
      const auto f = fields(out[data[n].size() + 1 + k], ' ');
      const double w = std::stod(f[0]);
      int32_t nearest = -1;
      double best = std::numeric_limits<double>::max();
      for (int32_t j = 0; j < c.K; ++j) {
        double d = 0;
        for (int32_t i = 0; i < c.D; ++i) d += std::pow(model.gaussians[j]->mu[i] - std::stod(f[1 + i]), 2);
        if (d < best) best = d, nearest = j;
      }
      EXPECT_NEAR(std::pow(10.0, model.mixtureWeightsLog10[nearest]), w, 0.02) << "component " << k;
      for (int32_t i = 0; i < c.D; ++i)
        EXPECT_NEAR(model.gaussians[nearest]->mu[i], std::stod(f[1 + i]), 0.05) << "component " << k << " dim " << i;
    }
  }
}

// Chunks, not threads, fix the grouping of every sum and the generator of
// every scored datum: any pool size gives the same bits as none.
TEST(GaussianMixture, SameBitsForAnyThreadCount) {
  std::vector<std::vector<double>> reference;
  for (int workers : {0, 1, 2, 8}) {
    std::vector<Datum> data = clusters(3, 3, 5);
    // Some absent values, scored by averaging over normal draws.
    for (size_t i = 0; i < data.size(); i += 7) data[i].missing[i % 3] = 1;
    std::vector<Datum*> list = pointers(data);
    JavaUtil::Random rng(11);
    VarCalParam p = smallChunks();
    GaussianMixtureModel model(3, 3, p, &rng);
    GaussianMixtureModel negative(2, 3, p, &rng);
    std::unique_ptr<TestPool> pool(workers ? new TestPool(workers) : nullptr);
    model.pool = negative.pool = pool ? &pool->pool : nullptr;
    model.train(list);
    model.evaluate(list, false);
    std::vector<Datum*> worst(list.begin(), list.begin() + 500);
    negative.train(worst);
    negative.evaluate(list, true);
    findCulprits(list, &model, &negative);
    std::vector<double> bits = model.mixtureWeightsLog10;
    for (auto* g : model.gaussians) bits.insert(bits.end(), g->sigma.begin(), g->sigma.end());
    for (const Datum& d : data) bits.push_back(d.lod), bits.push_back(d.culprit);
    if (reference.empty())
      reference.push_back(bits);
    else
      EXPECT_EQ(bits, reference[0]) << workers << " workers";
  }
}

TEST(GaussianMixture, ComponentDensityAndCovarianceDraw) {
  // A unit component at its mean: -(D/2) log10(2 pi).
  BayesianMultivariateGaussian g(3, 1, 1, 1);
  for (int i = 0; i < 3; ++i) g.sigma[i * 3 + i] = 1;
  g.prepareForEvaluation();
  EXPECT_NEAR(g.logDensity10({0, 0, 0}), -1.5 * std::log10(2 * M_PI), 1e-12);
  // A random covariance is symmetric positive definite and takes three
  // steps per entry of its triangle.
  JavaUtil::Random r(3), copy(3);
  MultivariateGaussian m(2);
  m.randomizeSigma(r);
  for (int i = 0; i < 9; ++i) copy.next(32);
  EXPECT_EQ(r.seed, copy.seed);
  EXPECT_EQ(m.sigma[1], m.sigma[2]);
  EXPECT_NO_THROW(m.invertSigma());
  // A singular covariance is reported, not inverted.
  MultivariateGaussian s(2);
  s.sigma = {1, 1, 1, 1};
  EXPECT_THROW(s.invertSigma(), std::domain_error);
}

// A covariance that cannot be factorised (here from a value that is not a
// number) is reported as the run's own failure, naming the model, the
// variant type and the annotations.
TEST(GaussianMixture, SingularCovarianceIsExplained) {
  std::vector<Datum> data = clusters(2, 2, 9);
  data[3].x[1] = NAN;
  std::vector<Datum*> list = pointers(data);
  JavaUtil::Random rng(1);
  GaussianMixtureModel model(2, 2, smallChunks(), &rng);
  EXPECT_THROW(model.train(list), std::domain_error);
  GaussianMixtureModel again(2, 2, smallChunks(), &rng);
  try {
    VarCal::explainSingular([&] { again.train(list); }, "VarCal", "positive", "INDEL", {"QD", "FS"});
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Singular matrix in the positive model of var_type INDEL over annotations QD,FS"),
              std::string::npos)
        << e.what();
  }
}

// One variational EM iteration of the recalibration mixture model on N
// synthetic vectors: a training with no k-means round and one iteration,
// which is the iteration's expectation and maximisation steps and the final
// maximum-likelihood update.  Prints the median wall seconds of the runs.
//   varcal_em_bench N D K THREADS REPS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "algo/varcal/GaussianMixture.h"
#include "base/coop.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s N D K THREADS REPS\n", argv[0]);
    return 1;
  }
  const size_t N = std::strtoul(argv[1], nullptr, 10);
  const int32_t D = std::atoi(argv[2]), K = std::atoi(argv[3]), threads = std::atoi(argv[4]);
  const int reps = std::atoi(argv[5]);
  JavaUtil::Random r(1);
  std::vector<Datum> data(N);
  for (size_t i = 0; i < N; ++i) {
    data[i].x.resize(size_t(D));
    const double shift = double(i % size_t(K)) * 3;
    for (double& v : data[i].x) v = r.nextGaussian() + shift;
    data[i].missing.assign(size_t(D), 0);
  }
  std::vector<Datum*> list;
  for (Datum& d : data) list.push_back(&d);
  thread_coop pool;
  std::atomic<bool> running{true};
  for (int i = 0; i < threads; ++i)
    pool.spawn([&](int32_t) {
      while (running) pool.serve(50);
    });
  VarCalParam param;
  param.kmeansIter = 0;
  param.maxIter = 1;
  param.minIter = 1;
  std::vector<double> times;
  for (int rep = 0; rep < reps; ++rep) {
    JavaUtil::Random rng(47382911);
    GaussianMixtureModel model(K, D, param, &rng);
    model.pool = threads > 0 ? &pool : nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    model.train(list);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  running = false;
  pool.join();
  std::sort(times.begin(), times.end());
  std::printf("%.4f\n", times[(times.size() - 1) / 2]);
  return 0;
}

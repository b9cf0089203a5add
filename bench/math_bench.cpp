// Micro-benchmarks of the log10-space sums that run inside per-read and
// per-genotype loops: the table approximation against the exact sum.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/math/logspace.h"
#include "base/math/functions.h"

namespace {

// Pairs of log10 likelihoods spread like genotype likelihoods: mostly within
// a few units of each other, some far apart, a few zero probabilities.
std::vector<double> makeValues(size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> near(-12.0, 0.0);
  std::uniform_real_distribution<double> far(-300.0, -20.0);
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) {
    // About 80% of values fall in the near range (picks 0 to 79), 18% in the far range (80 to 97)
    // and 2% are minus infinity (98 and 99).
    const uint64_t pick = rng() % 100;
    values[i] = pick < 80 ? near(rng) : pick < 98 ? far(rng) : -INFINITY;
  }
  return values;
}

// 16,384 values per pass, small enough to stay in cache.
constexpr size_t kValues = 1 << 14;

void BM_ApproxLog10SumLog10(benchmark::State& state) {
  const std::vector<double> values = makeValues(kValues);
  for (auto _ : state) {
    double acc = -INFINITY;
    // Each call waits on the previous accumulator, so this measures latency along a dependency
    // chain; the chain starts at minus infinity, the log of zero.
    for (const double v : values) acc = approxLog10SumLog10(acc, v);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ApproxLog10SumLog10);

void BM_ApproxLog10SumLog10Pairs(benchmark::State& state) {
  // Independent pairs: no dependency chain between calls.
  const std::vector<double> values = makeValues(kValues + 1);
  // The kValues + 1 inputs give kValues adjacent pairs.
  std::vector<double> out(kValues);
  for (auto _ : state) {
    for (size_t i = 0; i < kValues; ++i) out[i] = approxLog10SumLog10(values[i], values[i + 1]);
    benchmark::DoNotOptimize(out.data());
    // Makes the stores to out count as observed, so the loop is not removed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ApproxLog10SumLog10Pairs);

void BM_ApproxLog10SumLog10F(benchmark::State& state) {
  const std::vector<double> doubles = makeValues(kValues);
  // Minus infinity survives the conversion to float, and log values down to -300 fit in a float's
  // range.
  const std::vector<float> values(doubles.begin(), doubles.end());
  for (auto _ : state) {
    float acc = -INFINITY;
    for (const float v : values) acc = approxLog10SumLog10F(acc, v);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ApproxLog10SumLog10F);

void BM_ExactLog10SumLog10Pairs(benchmark::State& state) {
  const std::vector<double> values = makeValues(kValues + 1);
  std::vector<double> out(kValues);
  for (auto _ : state) {
    // A two-element range over the same adjacent pairs as the approximate Pairs benchmark, so the
    // two rates compare directly.
    for (size_t i = 0; i < kValues; ++i) out[i] = log10SumLog10(&values[i], &values[i] + 2);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ExactLog10SumLog10Pairs);

void BM_ExactLog10SumLog10Vector(benchmark::State& state) {
  const std::vector<double> values = makeValues(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(log10SumLog10(values));
  // Items are the elements summed: range(0) per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExactLog10SumLog10Vector)->Arg(3)->Arg(10)->Arg(100);

void BM_MannWhitneyExact(benchmark::State& state) {
  // The two 9s passed below equal the sums of the first and second entries of these pairs
  // (2+1+3+0+1+0+2+0 and 0+2+1+1+2+1+1+1).
  const RankSumCounts counts = {{2, 0}, {1, 2}, {3, 1}, {0, 1}, {1, 2}, {0, 1}, {2, 1}, {0, 1}};
  for (auto _ : state) benchmark::DoNotOptimize(mannWhitneyZ(nullptr, 9, 9, counts));
}
BENCHMARK(BM_MannWhitneyExact);

}  // namespace

// Micro-benchmark of the site-quality step (computeQual with the coalescent
// model) at cohorts of 1, 100 and 1,000 diploid samples, bi- and tri-allelic:
// sites per second, to show how the cost grows with the sample count.  The
// exact model walks the total ALT count up to a little past its most likely
// value, so its cost follows samples x carried copies: sites of a common
// variant (each copy an ALT with probability 5%) and of a rare one (two
// carriers whatever the cohort size) are measured apart.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/AlleleCountPriors.h"

namespace {

// Sites of a germline cohort at about 30x: most samples homozygous REF, the
// carriers spread over the ALTs, a few samples without data.  Likelihoods
// fall by about 3 log10 units per mismatching copy, with noise.
std::vector<std::vector<SampleLikelihoods>> makeSites(int samples, int nAlts, bool common, int sites) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  AlleleCount ac(nAlts, 2);
  std::vector<std::vector<int>> genotypes;
  for (ac.reset(2); ac.index >= 0; ac.next()) genotypes.push_back(ac.counts);
  std::vector<std::vector<SampleLikelihoods>> out(sites);
  for (auto& site : out) {
    for (int s = 0; s < samples; ++s) {
      SampleLikelihoods sample;
      if (unit(rng) < 0.02) {
        site.push_back(sample);  // no reads here
        continue;
      }
      std::vector<int> truth(nAlts + 1, 0);
      for (int copy = 0; copy < 2; ++copy) {
        const double u = unit(rng);
        const bool alt = common ? u >= 0.95 : copy == 0 && s < 2;
        truth[alt ? 1 + static_cast<int>(unit(rng) * nAlts) : 0]++;
      }
      const double depth = 20 + 20 * unit(rng);
      for (const auto& counts : genotypes) {
        double d = 0;
        for (int a = 0; a <= nAlts; ++a) d += std::abs(counts[a] - truth[a]);
        sample.likelihoods.push_back(-0.1 * depth * d - 0.3 * unit(rng));
      }
      site.push_back(std::move(sample));
    }
  }
  return out;
}

void BM_ComputeQual(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const int nAlts = static_cast<int>(state.range(1));
  const auto sites = makeSites(samples, nAlts, state.range(2) != 0, 64);
  AlleleCountPriors priors;
  AlleleFrequencyResult result;
  const std::string refText = "A";
  const std::vector<std::string> altTexts = {"C", "G", "T"};
  size_t i = 0;
  for (auto _ : state) {
    std::vector<Allele> alts;
    for (int a = 0; a < nAlts; ++a) alts.emplace_back(altTexts[a].c_str());
    double qual = 0;
    const int n = computeQual(priors, result, false, Allele(refText.c_str()), alts, sites[i++ % sites.size()],
                              qual, kEmitVariant, 30, 30, 0, true);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(qual);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeQual)
    ->ArgNames({"samples", "alts", "common"})
    ->ArgsProduct({{1, 100, 1000}, {1, 2}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Smith-Waterman cells per second for every engine, on haplotype-like pairs
// (related sequences, a few events) of several sizes, and for the
// incremental path on a sorted series of haplotypes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"

using namespace SMITHWATERMAN;

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) s += "ACGT"[rng() % 4];
  return s;
}

std::string mutate(std::mt19937& rng, std::string s) {
  for (int e = 0; e < 3; ++e) {
    size_t pos = rng() % s.size();
    switch (e) {
      case 0: s[pos] = s[pos] == 'A' ? 'C' : 'A'; break;
      case 1: s.erase(pos, 1 + rng() % 10); break;
      default: s.insert(pos, randomBases(rng, 1 + rng() % 10)); break;
    }
  }
  return s;
}

void BM_Align(benchmark::State& state, const char* engineName, int32_t mode) {
  if (!engineSupported(engineName)) {
    state.SkipWithError("engine not supported on this processor");
    return;
  }
  auto engine = makeEngine(engineName);
  std::mt19937 rng(42);
  const size_t n = state.range(0);
  const std::string ref = randomBases(rng, n), alt = mutate(rng, ref);
  SWParameters p(200, -150, -260, -11);
  Cigar cigar;
  for (auto _ : state) {
    cigar.clear();
    SWResult r(&cigar);
    engine->align(r, ref.data(), ref.size(), alt.data(), alt.size(), p, mode);
    benchmark::DoNotOptimize(r.score);
  }
  state.counters["cells/s"] =
      benchmark::Counter(double(ref.size()) * double(alt.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Sixteen haplotypes of one region, sorted, against one kept reference;
// cells/s counts every cell of every pair, computed or reused.
void BM_Incremental(benchmark::State& state, const char* engineName) {
  if (!engineSupported(engineName)) {
    state.SkipWithError("engine not supported on this processor");
    return;
  }
  auto engine = makeEngine(engineName);
  std::mt19937 rng(7);
  const size_t n = state.range(0);
  const std::string pad = "NNNNNNNNNN";
  const std::string core = randomBases(rng, n);
  const std::string ref = pad + core + pad;
  std::vector<std::string> haps;
  for (int k = 0; k < 16; ++k) haps.push_back(mutate(rng, core));
  std::sort(haps.begin(), haps.end());
  size_t longest = 0, cells = 0;
  for (auto& h : haps) {
    h = pad + h + pad;
    longest = std::max(longest, h.size());
    cells += h.size() * ref.size();
  }
  // The hint of each haplotype: where its suffix shared with the next begins.
  std::vector<int32_t> hints;
  for (size_t k = 0; k < haps.size(); ++k) {
    int32_t hint = -1;
    if (k + 1 < haps.size()) {
      const std::string &a = haps[k], &b = haps[k + 1];
      size_t t = 0;
      while (t < a.size() && t < b.size() && a[a.size() - 1 - t] == b[b.size() - 1 - t]) ++t;
      hint = static_cast<int32_t>(a.size() - t);
    }
    hints.push_back(state.range(1) ? hint : -1);
  }
  SWParameters p(200, -150, -260, -11);
  Cigar cigar;
  for (auto _ : state) {
    engine->setReference(ref.data(), ref.size(), longest, p, SW_CLIP_ENDS);
    for (size_t k = 0; k < haps.size(); ++k) {
      const std::string& h = haps[k];
      cigar.clear();
      SWResult r(&cigar);
      engine->alignToReference(h.data(), h.size(), r, hints[k]);
      benchmark::DoNotOptimize(r.score);
    }
  }
  state.counters["cells/s"] = benchmark::Counter(double(cells), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace


BENCHMARK_CAPTURE(BM_Align, orig_clip, "orig", SW_CLIP_ENDS)->Arg(100)->Arg(300)->Arg(1000);
BENCHMARK_CAPTURE(BM_Align, orig_local, "orig", SW_LOCAL)->Arg(300);
BENCHMARK_CAPTURE(BM_Align, base_ra_clip, "base-ra", SW_CLIP_ENDS)->Arg(100)->Arg(300)->Arg(1000);
BENCHMARK_CAPTURE(BM_Align, base_ra_local, "base-ra", SW_LOCAL)->Arg(300);
BENCHMARK_CAPTURE(BM_Align, base_ar_clip, "base-ar", SW_CLIP_ENDS)->Arg(100)->Arg(300)->Arg(1000);
BENCHMARK_CAPTURE(BM_Align, base_ar_local, "base-ar", SW_LOCAL)->Arg(300);
BENCHMARK_CAPTURE(BM_Align, sse2_ra_clip, "sse2-ra", SW_CLIP_ENDS)->Arg(100)->Arg(300)->Arg(1000);
BENCHMARK_CAPTURE(BM_Align, sse2_ar_clip, "sse2-ar", SW_CLIP_ENDS)->Arg(100)->Arg(300)->Arg(1000);
BENCHMARK_CAPTURE(BM_Align, sse4_ra_clip, "sse4-ra", SW_CLIP_ENDS)->Arg(100)->Arg(300)->Arg(1000);
BENCHMARK_CAPTURE(BM_Align, sse4_ar_clip, "sse4-ar", SW_CLIP_ENDS)->Arg(100)->Arg(300)->Arg(1000);
BENCHMARK_CAPTURE(BM_Align, sse4_ar_local, "sse4-ar", SW_LOCAL)->Arg(300);
// Second argument: 1 with suffix hints, 0 without.
BENCHMARK_CAPTURE(BM_Incremental, base_ar, "base-ar")->Args({300, 0})->Args({300, 1});
BENCHMARK_CAPTURE(BM_Incremental, sse4_ar, "sse4-ar")->Args({300, 0})->Args({300, 1});
BENCHMARK_CAPTURE(BM_Incremental, orig, "orig")->Args({300, 0});

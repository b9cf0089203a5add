// Pair-HMM cells per second: each of the twelve engines and a plain double
// forward loop written here (no reuse, no vectors), 150-base reads against
// (a) 16 haplotypes of 300-500 bases sharing prefixes, visited sorted as the
// driver visits them, and (b) 16 unrelated haplotypes; then
// PairHMM::computeLikelihoods over many reads in pool chunks at 1, 4, 6 and 8
// threads.  A cell is one read base against one haplotype base.  On a shared
// machine, interleave the runs and take medians:
//
//   pairhmm_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//
// The AVX engines run the widest kernels the processor has;
// BM_AVX2Kernels<T> run the AVX2/FMA kernels alone, as on a processor
// without AVX-512.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"
#include "base/coop.h"
#include "base/math/phred.h"

namespace {

constexpr int kReadLen = 150;
constexpr int kReads = 16;
constexpr int kHaps = 16;

struct Workload {
  std::vector<std::string> reads;
  std::vector<std::vector<uint8_t>> quals;
  std::vector<std::string> haps;  // sorted
  double cellsPerPass = 0;        // over all reads and haplotypes
};

std::string randomBases(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
  return s;
}

Workload makeWorkload(bool sharedPrefixes, int nReads = kReads) {
  std::mt19937 rng(sharedPrefixes ? 11 : 12);
  Workload w;
  const std::string ref = randomBases(rng, 500);
  for (int h = 0; h < kHaps; ++h) {
    const int len = 300 + int(rng() % 201);
    if (sharedPrefixes) {
      // One event each, past the first 200 bases: long common prefixes.
      std::string hap = ref.substr(0, size_t(len));
      hap[200 + rng() % size_t(len - 200)] = "ACGT"[rng() % 4];
      w.haps.push_back(hap);
    } else {
      w.haps.push_back(randomBases(rng, len));
    }
  }
  std::sort(w.haps.begin(), w.haps.end());
  for (int r = 0; r < nReads; ++r) {
    const std::string& src = w.haps[size_t(r) % w.haps.size()];
    std::string read = src.substr(rng() % (src.size() - kReadLen), kReadLen);
    for (int e = 0; e < 3; ++e) read[rng() % kReadLen] = "ACGT"[rng() % 4];
    w.reads.push_back(read);
    std::vector<uint8_t> q(kReadLen);
    for (uint8_t& v : q) v = uint8_t(20 + rng() % 21);
    w.quals.push_back(q);
  }
  for (const std::string& h : w.haps) w.cellsPerPass += double(h.size()) * kReadLen * double(w.reads.size());
  return w;
}

const Workload& workload(int which) {
  static const Workload prefixes = makeWorkload(true), unrelated = makeWorkload(false);
  return which == 0 ? prefixes : unrelated;
}

void runEngine(benchmark::State& state, PairHMM::Engine* e) {
  const Workload& w = workload(int(state.range(0)));
  int maxHap = 0;
  for (const std::string& h : w.haps) maxHap = std::max(maxHap, int(h.size()));
  e->init(kReadLen, maxHap, 0);
  double sink = 0;
  for (auto _ : state) {
    for (size_t r = 0; r < w.reads.size(); ++r) {
      for (int p = 0; p < kReadLen; ++p) e->setReadPosition(kReadLen, p, w.quals[r][size_t(p)], 45, 45, 10);
      for (const std::string& h : w.haps)
        sink += e->compute(kReadLen, reinterpret_cast<const uint8_t*>(w.reads[r].data()), int(h.size()),
                           reinterpret_cast<const uint8_t*>(h.data()), false);
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(int64_t(double(state.iterations()) * w.cellsPerPass));
}

void engineBench(benchmark::State& state, const char* name) {
  const pairhmm::CpuBits bits = pairhmm::hostCpuBits();
  const int set = pairhmm::engineInstructionSet(name);
  if ((set == 1 && !pairhmm::hasSSE41(bits)) || (set == 2 && !pairhmm::hasAVX(bits))) {
    state.SkipWithError("the processor lacks this engine's instruction set");
    return;
  }
  runEngine(state, PairHMM::Engine::create(name).get());
}

template <typename T>
void BM_AVX2Kernels(benchmark::State& state) {
  if (!pairhmm::hasAVX2FMA(pairhmm::hostCpuBits())) {
    state.SkipWithError("the processor lacks AVX2 or FMA");
    return;
  }
  runEngine(state, pairhmm::makeAVXEngine<T>(pairhmm::Layout::kHapMajor, pairhmm::AvxKernels::kAVX2).get());
}
BENCHMARK(BM_AVX2Kernels<double>)->ArgName("unrelated")->Arg(0)->Arg(1);
BENCHMARK(BM_AVX2Kernels<float>)->ArgName("unrelated")->Arg(0)->Arg(1);

// The yardstick: the textbook forward algorithm in double, two rolling rows
// per state, every cell of every pair computed.  Scalar code: at -O3 the
// compiler would otherwise put the match and insertion rows (which do not
// depend on their left neighbour) into SSE2 pairs, and the loop stands for
// code written without vectors.  Kept out of line so the attribute holds.
[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] double plainForward(const std::string& read,
                                                                         const std::vector<uint8_t>& quals,
                                                                         const std::string& hap,
                                                                         std::vector<double>& rows) {
  const int R = int(read.size()), H = int(hap.size());
  rows.assign(size_t(6) * (H + 1), 0.0);
  double* M = rows.data();
  double* X = M + (H + 1);
  double* D = X + (H + 1);
  double* M2 = D + (H + 1);
  double* X2 = M2 + (H + 1);
  double* D2 = X2 + (H + 1);
  const double scale = std::ldexp(1.0, 120);
  for (int j = 0; j <= H; ++j) D[j] = scale / H;
  const double gapOpen = qualToErrorProbTable[45], gapExtend = qualToErrorProbTable[10];
  const double mm = matchToMatchTable[size_t(matchToMatchIndex(45, 45))], gm = 1 - gapExtend;
  for (int i = 1; i <= R; ++i) {
    const double e = qualToErrorProbTable[quals[size_t(i - 1)]];
    const double match = 1 - e, mismatch = e / 3;
    const char b = read[size_t(i - 1)];
    M2[0] = X2[0] = D2[0] = 0;
    for (int j = 1; j <= H; ++j) {
      const char h = hap[size_t(j - 1)];
      const double prior = (b == h || b == 'N' || h == 'N') ? match : mismatch;
      M2[j] = prior * (mm * M[j - 1] + gm * (X[j - 1] + D[j - 1]));
      X2[j] = gapOpen * M[j] + gapExtend * X[j];
      D2[j] = gapOpen * M2[j - 1] + gapExtend * D2[j - 1];
    }
    std::swap(M, M2);
    std::swap(X, X2);
    std::swap(D, D2);
  }
  double sum = 0;
  for (int j = 1; j <= H; ++j) sum += M[j] + X[j];
  return std::log10(sum) - std::log10(scale);
}

void BM_PlainDoubleLoop(benchmark::State& state) {
  const Workload& w = workload(int(state.range(0)));
  std::vector<double> rows;
  double sink = 0;
  for (auto _ : state)
    for (size_t r = 0; r < w.reads.size(); ++r)
      for (const std::string& h : w.haps) sink += plainForward(w.reads[r], w.quals[r], h, rows);
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(int64_t(double(state.iterations()) * w.cellsPerPass));
}
BENCHMARK(BM_PlainDoubleLoop)->ArgName("unrelated")->Arg(0)->Arg(1);

#define ENGINE_BENCH(NAME)                                                                \
  void BM_Engine_##NAME(benchmark::State& state) { engineBench(state, #NAME); }         \
  BENCHMARK(BM_Engine_##NAME)->ArgName("unrelated")->Arg(0)->Arg(1);
ENGINE_BENCH(drh)
ENGINE_BENCH(frh)
ENGINE_BENCH(dhr)
ENGINE_BENCH(fhr)
ENGINE_BENCH(drhsse)
ENGINE_BENCH(frhsse)
ENGINE_BENCH(dhrsse)
ENGINE_BENCH(fhrsse)
ENGINE_BENCH(drhavx)
ENGINE_BENCH(frhavx)
ENGINE_BENCH(dhravx)
ENGINE_BENCH(fhravx)

// CPU time of every thread of the process.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Loads each read's base qualities with fixed gap qualities, no caps.
class FixedGapModel : public PairHMM::Model {
 public:
  bool setParams(const PairHMM::ParamMap&) override { return true; }
  int engineBufferSize(int) const override { return 0; }
  void setupRead(const ReadClip& clip, PairHMM::Engine* engine, bool) const override {
    const int n = clip.eoff - clip.soff;
    for (int p = 0; p < n; ++p) engine->setReadPosition(n, p, clip.read->quals[clip.soff + p], 45, 45, 10);
  }
  void capLikelihoods(const ReadClip&, double*, int, int) const override {}
};

// computeLikelihoods over 256 reads against workload range(1)'s haplotypes
// (0 sharing prefixes, 1 unrelated), in chunks of range(2) reads run as tasks
// of one pool of range(0) workers (default engine).  Chunks of 8 reads make
// 4 tasks per worker at 8 threads, so a round ends with the last of them
// (which the calls done first help with); chunks of 2 show how much of
// the scaling that tail costs.  The pool, its threads and their engines
// live across iterations and are warmed by untimed rounds, so the time is
// the work and not thread, engine or memory set-up.
void BM_ComputeLikelihoods(benchmark::State& state) {
  static const Workload shared = makeWorkload(true, 256), unrelated = makeWorkload(false, 256);
  const Workload& w = state.range(1) == 0 ? shared : unrelated;
  const unsigned chunk = unsigned(state.range(2));
  std::vector<Read> reads(w.reads.size());
  std::vector<std::vector<uint8_t>> quals = w.quals;
  std::vector<ReadClip> clips(w.reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    reads[i].bases = const_cast<char*>(w.reads[i].data());
    reads[i].quals = quals[i].data();
    reads[i].len = kReadLen;
    clips[i].read = &reads[i];
    clips[i].eoff = kReadLen;
  }
  std::vector<Allele> haps;
  for (const std::string& h : w.haps) haps.emplace_back(h.c_str(), int32_t(h.size()));
  PairHMM hmm(std::make_unique<FixedGapModel>());
  std::vector<double> out(reads.size() * haps.size());
  thread_coop pool;
  for (int t = 0; t < int(state.range(0)); ++t) pool.spawn([](int32_t) {});
  auto round = [&] {
    std::vector<std::future<void>> futures;
    for (unsigned b = 0; b < reads.size(); b += chunk)
      futures.push_back(pool.submit([&, b] {
        PairHMM::computeLikelihoods(&hmm, clips, haps, out.data(), b, std::min<unsigned>(b + chunk, unsigned(reads.size())),
                                    0);
      }));
    for (auto& f : futures) f.get();
  };
  for (int warm = 0; warm < 3; ++warm) round();
  const double cpu0 = processCpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) round();
  const double cpu = processCpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  pool.join();
  benchmark::DoNotOptimize(out.data());
  const double cells = double(state.iterations()) * w.cellsPerPass;
  state.SetItemsProcessed(int64_t(cells));
  // On a shared machine the pool's threads get what cores the others leave:
  // cells per CPU second stay flat as threads are added when the work
  // itself scales, and busy_cores tells how many cores the run was given.
  state.counters["cells_per_cpu_s"] = cells / cpu;
  state.counters["busy_cores"] = cpu / wall;
}
BENCHMARK(BM_ComputeLikelihoods)
    ->ArgNames({"threads", "unrelated", "reads_per_task"})
    ->ArgsProduct({{1, 4, 6, 8}, {0, 1}, {8, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

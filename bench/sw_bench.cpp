// Smith-Waterman cells per second for every engine, beside parasail and
// libssw (when installed) on the same pairs:
//
//   Pair/<aligner>/hapwin:N  padded haplotype against its padded window of
//                            N bases (a few SNPs and indels), free ends
//   Pair/<aligner>/read:150  a 150-base read against a 400-base haplotype
//   Series/<aligner>/N/E     N haplotypes of a 300-base window, 1 to E
//                            events each, aligned in sorted order to one
//                            kept reference with the hints
//                            cigarsForHaplotypes gives; cells/s counts every
//                            cell of every pair (effective rate), rows/alt
//                            the rows our incremental path computed per
//                            haplotype
//
// Our engines use the default scoring (200, -150, -260, -11) and free ends
// (SW_CLIP_ENDS), with traceback.  parasail runs its SSE4.1 striped
// semi-global traceback kernels (query = alternate), at 32 bits with our
// scores and at 16 bits with 1, -4, -6, -1 (ours would not fit there), and
// builds the CIGAR; libssw aligns locally with 8-bit scores 1, -4, -6, -1 and
// returns its CIGAR.  Run with --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if VQ_HAVE_PARASAIL
#include <parasail.h>
#endif
#if VQ_HAVE_SSW
#include <ssw.h>
#endif

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"

using namespace SMITHWATERMAN;

namespace {

const std::string kPad = "NNNNNNNNNN";

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s;
  while (s.size() < n) {
    if (rng() % 8 == 0) s.append(2 + rng() % 8, "ACGT"[rng() % 4]);  // short runs, as in real windows
    else s += "ACGT"[rng() % 4];
  }
  s.resize(n);
  return s;
}

// One SNP, one deletion and one insertion of up to ten bases.
std::string mutate(std::mt19937& rng, std::string s) {
  for (int e = 0; e < 3; ++e) {
    const size_t pos = rng() % s.size();
    switch (e) {
      case 0: s[pos] = s[pos] == 'A' ? 'C' : 'A'; break;
      case 1: s.erase(pos, 1 + rng() % 10); break;
      default: s.insert(pos, randomBases(rng, 1 + rng() % 10)); break;
    }
  }
  return s;
}

struct Pair {
  std::string ref, alt;
};

// kind 0: padded haplotype against its padded window of n bases; kind 1: a
// 150-base read cut from a 400-base haplotype (with one SNP of its own).
Pair makePair(int kind, size_t n) {
  std::mt19937 rng(42 + n);
  if (kind == 0) {
    const std::string window = randomBases(rng, n);
    return {kPad + window + kPad, kPad + mutate(rng, window) + kPad};
  }
  const std::string hap = randomBases(rng, 400);
  std::string read = hap.substr(rng() % (400 - n), n);
  read[n / 2] = read[n / 2] == 'G' ? 'T' : 'G';
  return {hap, read};
}

struct Series {
  std::string ref;
  std::vector<std::string> alts;
  std::vector<int32_t> hints;
  size_t longest = 0, cells = 0;
};

// count haplotypes of a 300-base window, sorted and padded, one to
// maxEvents events each; hints where each one's suffix shared with the next
// begins.
Series makeSeries(int count, int maxEvents) {
  std::mt19937 rng(7 + count + 100 * maxEvents);
  const std::string core = randomBases(rng, 300);
  std::vector<std::string> haps;
  for (int k = 0; k < count; ++k) {
    std::string h = core;
    for (int e = 1 + rng() % maxEvents; e > 0; --e) {
      const size_t pos = rng() % h.size();
      switch (rng() % 3) {
        case 0: h[pos] = h[pos] == 'A' ? 'C' : 'A'; break;
        case 1: h.erase(pos, 1 + rng() % 10); break;
        default: h.insert(pos, randomBases(rng, 1 + rng() % 10)); break;
      }
    }
    haps.push_back(h);
  }
  std::sort(haps.begin(), haps.end());
  Series s;
  s.ref = kPad + core + kPad;
  for (size_t k = 0; k < haps.size(); ++k) {
    int32_t hint = -1;
    if (k + 1 < haps.size()) {
      const std::string &a = haps[k], &b = haps[k + 1];
      size_t t = 0;
      while (t < a.size() && t < b.size() && a[a.size() - 1 - t] == b[b.size() - 1 - t]) ++t;
      hint = static_cast<int32_t>(a.size() - t + kPad.size() + 1);
    }
    s.alts.push_back(kPad + haps[k] + kPad);
    s.hints.push_back(hint);
    s.longest = std::max(s.longest, s.alts.back().size());
    s.cells += s.alts.back().size() * s.ref.size();
  }
  return s;
}

// One aligner run on one pair; each keeps what it can between calls, as a
// caller aligning many pairs would.
class Aligner {
 public:
  virtual ~Aligner() = default;
  virtual bool available() const { return true; }
  virtual void align(const std::string& ref, const std::string& alt) = 0;
  // A series against one kept reference; by default pair by pair.
  virtual void series(const Series& s) {
    for (const std::string& alt : s.alts) align(s.ref, alt);
  }
  // Rows the last series computed, where the aligner counts them.
  virtual double rowsPerSeries() const { return -1; }
};

class Ours : public Aligner {
 public:
  Ours(const char* name, int32_t stitch) {
    if (!engineSupported(name)) return;
    const std::string n = name;
    if (stitch < 0) engine_ = makeEngine(n);
    else if (n == "sse4-ar") engine_ = std::make_unique<SWEngineARSSE4>(stitch);
    else if (n == "sse2-ar") engine_ = std::make_unique<SWEngineARSSE2>(stitch);
    else engine_ = std::make_unique<SWEngineAR>(stitch);
  }
  bool available() const override { return engine_ != nullptr; }
  void align(const std::string& ref, const std::string& alt) override {
    cigar_.clear();
    SWResult r(&cigar_);
    engine_->align(r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), params_, SW_CLIP_ENDS);
    benchmark::DoNotOptimize(r.score);
  }
  void series(const Series& s) override {
    engine_->setReference(s.ref.data(), int32_t(s.ref.size()), int32_t(s.longest), params_, SW_CLIP_ENDS);
    auto* columns = dynamic_cast<SWEngineAR*>(engine_.get());
    rows_ = 0;
    for (size_t k = 0; k < s.alts.size(); ++k) {
      cigar_.clear();
      SWResult r(&cigar_);
      engine_->alignToReference(s.alts[k].data(), int32_t(s.alts[k].size()), r, s.hints[k]);
      benchmark::DoNotOptimize(r.score);
      rows_ += columns ? columns->rowsComputed() : 0;
    }
  }
  double rowsPerSeries() const override { return double(rows_); }

 private:
  std::unique_ptr<SWEngine> engine_;
  SWParameters params_{200, -150, -260, -11};
  int64_t rows_ = 0;
  Cigar cigar_;
};

#if VQ_HAVE_PARASAIL
class Parasail : public Aligner {
 public:
  explicit Parasail(int bits) : bits_(bits) {
    // 16-bit lanes saturate with our scores on long pairs: small ones there.
    if (bits == 16) matrix_ = parasail_matrix_create("ACGTN", 1, -4), open_ = 6, extend_ = 1;
    else matrix_ = parasail_matrix_create("ACGTN", 200, -150), open_ = 260, extend_ = 11;
  }
  ~Parasail() override { parasail_matrix_free(matrix_); }
  void align(const std::string& ref, const std::string& alt) override {
    auto fn = bits_ == 16 ? parasail_sg_trace_striped_sse41_128_16 : parasail_sg_trace_striped_sse41_128_32;
    parasail_result_t* r = fn(alt.data(), int(alt.size()), ref.data(), int(ref.size()), open_, extend_, matrix_);
    parasail_cigar_t* c = parasail_result_get_cigar(r, alt.data(), int(alt.size()), ref.data(), int(ref.size()), matrix_);
    benchmark::DoNotOptimize(c->len);
    parasail_cigar_free(c);
    parasail_result_free(r);
  }

 private:
  int bits_;
  parasail_matrix_t* matrix_;
  int open_, extend_;
};
#endif

#if VQ_HAVE_SSW
class Ssw : public Aligner {
 public:
  Ssw() {
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 5; ++c) matrix_[r * 5 + c] = int8_t(r == c ? 1 : -4);
  }
  void align(const std::string& ref, const std::string& alt) override {
    codes(alt, alt_);
    codes(ref, ref_);
    s_profile* p = ssw_init(alt_.data(), int32_t(alt_.size()), matrix_, 5, 2);
    // 0x0f: begin position and CIGAR always.
    s_align* a = ssw_align(p, ref_.data(), int32_t(ref_.size()), 6, 1, 0x0f, 0, 0, 15);
    benchmark::DoNotOptimize(a->cigarLen);
    align_destroy(a);
    init_destroy(p);
  }

 private:
  static void codes(const std::string& s, std::vector<int8_t>& out) {
    out.resize(s.size());
    for (size_t k = 0; k < s.size(); ++k) {
      const char b = s[k];
      out[k] = int8_t(b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : 4);
    }
  }
  int8_t matrix_[25];
  std::vector<int8_t> alt_, ref_;
};
#endif

using Factory = std::unique_ptr<Aligner> (*)();

void BM_Pair(benchmark::State& state, Factory make, int kind) {
  auto aligner = make();
  if (!aligner->available()) {
    state.SkipWithError("not available here");
    return;
  }
  const Pair pr = makePair(kind, size_t(state.range(0)));
  for (auto _ : state) aligner->align(pr.ref, pr.alt);
  state.counters["cells/s"] =
      benchmark::Counter(double(pr.ref.size()) * double(pr.alt.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Series(benchmark::State& state, Factory make) {
  auto aligner = make();
  if (!aligner->available()) {
    state.SkipWithError("not available here");
    return;
  }
  const Series s = makeSeries(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) aligner->series(s);
  state.counters["cells/s"] = benchmark::Counter(double(s.cells), benchmark::Counter::kIsIterationInvariantRate);
  if (aligner->rowsPerSeries() >= 0) state.counters["rows/alt"] = aligner->rowsPerSeries() / double(s.alts.size());
}

// A factory of one of our engines (stitch -1: the engine by name).
#define VQ_OURS(name, stitch) +[]() -> std::unique_ptr<Aligner> { return std::make_unique<Ours>(name, stitch); }

void registerAll() {
  struct Entry {
    const char* tag;
    Factory make;
  };
  std::vector<Entry> pairAligners = {
      {"orig", VQ_OURS("orig", -1)},          {"base-ra", VQ_OURS("base-ra", -1)},
      {"base-ar", VQ_OURS("base-ar", -1)}, {"sse2-ra", VQ_OURS("sse2-ra", -1)},
      {"sse2-ar", VQ_OURS("sse2-ar", -1)}, {"sse4-ra", VQ_OURS("sse4-ra", -1)},
      {"sse4-ar", VQ_OURS("sse4-ar", -1)},
  };
  std::vector<Entry> seriesAligners = {
      {"base-ar_stitch0", VQ_OURS("base-ar", 0)}, {"base-ar_stitch1", VQ_OURS("base-ar", 1)},
      {"base-ar_stitch2", VQ_OURS("base-ar", 2)}, {"sse2-ar_stitch0", VQ_OURS("sse2-ar", 0)},
      {"sse2-ar_stitch1", VQ_OURS("sse2-ar", 1)}, {"sse2-ar_stitch2", VQ_OURS("sse2-ar", 2)},
      {"sse4-ar_stitch0", VQ_OURS("sse4-ar", 0)},
      {"sse4-ar_stitch1", VQ_OURS("sse4-ar", 1)}, {"sse4-ar_stitch2", VQ_OURS("sse4-ar", 2)},
  };
#if VQ_HAVE_PARASAIL
  for (auto* v : {&pairAligners, &seriesAligners}) {
    v->push_back({"parasail-sg-trace-sse41-16", +[]() -> std::unique_ptr<Aligner> { return std::make_unique<Parasail>(16); }});
    v->push_back({"parasail-sg-trace-sse41-32", +[]() -> std::unique_ptr<Aligner> { return std::make_unique<Parasail>(32); }});
  }
#endif
#if VQ_HAVE_SSW
  for (auto* v : {&pairAligners, &seriesAligners})
    v->push_back({"libssw-local", +[]() -> std::unique_ptr<Aligner> { return std::make_unique<Ssw>(); }});
#endif
  for (const Entry& e : pairAligners) {
    benchmark::RegisterBenchmark((std::string("Pair/") + e.tag + "/hapwin").c_str(), BM_Pair, e.make, 0)
        ->Arg(300)->Arg(600)->Arg(1000);
    benchmark::RegisterBenchmark((std::string("Pair/") + e.tag + "/read").c_str(), BM_Pair, e.make, 1)->Arg(150);
  }
  for (const Entry& e : seriesAligners)
    benchmark::RegisterBenchmark((std::string("Series/") + e.tag).c_str(), BM_Series, e.make)
        ->Args({16, 1})->Args({32, 1})->Args({64, 1})->Args({64, 3});
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

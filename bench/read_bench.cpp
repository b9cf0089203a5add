// Read layer throughput: a contig walked through a read cache over two
// inputs in overlapping steps (reads handed out per second), the CIGAR walk
// of every read, and window clips of every read.  Inputs are the test
// fixtures and the real reads of the shared data.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"
#include "readdata/filter/ReadClip.h"

namespace {

struct Inputs {
  std::vector<BAMHandle*> handles;
  explicit Inputs(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) handles.push_back(openAlignmentFile(p.c_str(), nullptr, true));
  }
  ~Inputs() {
    for (BAMHandle* h : handles) delete h;
  }
};

const std::vector<std::string> kSamples = {VQ_TEST_DATA "/reads/sample1.bam",
                                           VQ_TEST_DATA "/reads/sample2.bam"};

// A walker's pattern: steps of `step` bases, each asking for its window.
void BM_ReadCacheWalk(benchmark::State& state) {
  Inputs in(kSamples);
  ReadCache main(in.handles);
  const uint32_t step = uint32_t(state.range(0));
  int64_t handed = 0;
  for (auto _ : state) {
    std::unique_ptr<ReadCache> cache(main.clone(nullptr));
    for (const char* contig : {"chr1", "chr2", "chrM"}) {
      const Contig* c = cache->setContig(contig);
      for (uint32_t at = 0; at < c->length; at += step) {
        cache->advance(at, at + step);
        ReadList reads;
        handed += cache->getReads(at, at + step, 0x400, reads);
      }
    }
  }
  state.counters["reads/s"] = benchmark::Counter(double(handed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadCacheWalk)->Arg(300)->Arg(5000)->Unit(benchmark::kMillisecond);

// Reads of the real file, loaded once.
const ReadList& realReads() {
  static Inputs* in = new Inputs({VQ_REALDATA "/freebayes-tiny/NA12878.chr22.tiny.bam"});
  static ReadCache* cache = new ReadCache(in->handles);
  static ReadList reads = [] {
    ReadList l;
    const Contig* c = cache->setContig("q");
    cache->advance(0, c->length);
    cache->getAllReads(0, l);
    return l;
  }();
  return reads;
}

void BM_CigarWalk(benchmark::State& state) {
  const ReadList& reads = realReads();
  int64_t bases = 0;
  for (auto _ : state) {
    for (const Read* r : reads) {
      CigarWalker w;
      CigarWalker::init(*r, w, r->pos, r->end, kCigarKindAll);
      while (CigarWalker::next(*r, w)) bases += w.queryEnd - w.queryBegin;
    }
  }
  benchmark::DoNotOptimize(bases);
  state.counters["reads/s"] =
      benchmark::Counter(double(reads.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CigarWalk);

void BM_WindowClips(benchmark::State& state) {
  const ReadList& reads = realReads();
  std::vector<ReadClip> clips;
  int64_t n = 0;
  for (auto _ : state) {
    for (uint32_t at = 0; at < 12356; at += 200) {
      collectReadClips(at, at + 300, reads, clips);
      n += int64_t(reads.size());
    }
  }
  state.counters["reads/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WindowClips)->Unit(benchmark::kMillisecond);

}  // namespace

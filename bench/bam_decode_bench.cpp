// BAM record decoding throughput: every record of a file through read1, and
// a contig walked in consecutive windows through the index.  Reported as
// records per second; bench/run_bam.sh runs this beside `samtools view -c`
// on the same file.
//
// Input: the BAM named by BAM_BENCH_INPUT for decoding and the sorted BAM
// (with its .bai) named by BAM_BENCH_SORTED for fetching; otherwise a file
// made once from the reads of a real BAM, each written 60 times in a row so
// that the copy stays sorted (it compresses unusually well).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BAMImpl.h"

namespace {

std::string makeInput() {
  std::string out = "/tmp/vq_bam_bench." + std::to_string(getpid()) + ".bam";
  std::string src = std::string(VQ_REALDATA) + "/freebayes-tiny/NA12878.chr22.tiny.bam";
  BAMImpl in(src.c_str());
  in.open("r");
  if (in.readHeader() < 0) return "";
  BAMImpl w(out.c_str());
  w.open("w");
  w.setHeader(in.header);
  w.writeHeader();
  BamRecord* r = nullptr;
  while (in.read1(&r) > 0)
    for (int k = 0; k < 60; ++k) {
      w.ensureRoom(size_t(r->data_len) + 36);
      w.write(r);
    }
  BamRecord::destroy(r);
  w.close();
  BamIndex built(out.c_str(), "2");  // writes out.bai
  std::atexit([] {
    std::string p = "/tmp/vq_bam_bench." + std::to_string(getpid()) + ".bam";
    std::remove(p.c_str());
    std::remove((p + ".bai").c_str());
  });
  return out;
}

const std::string& generated() {
  static const std::string path = makeInput();
  return path;
}

std::string input(const char* variable) {
  const char* env = std::getenv(variable);
  return env ? std::string(env) : generated();
}

void BM_ReadAllRecords(benchmark::State& state) {
  int64_t records = 0;
  std::string path = input("BAM_BENCH_INPUT");
  for (auto _ : state) {
    BAMImpl h(path.c_str());
    h.open("r");
    if (h.readHeader() < 0) {
      state.SkipWithError("cannot read the input header");
      return;
    }
    BamRecord* r = nullptr;
    while (h.read1(&r) > 0) ++records;
    BamRecord::destroy(r);
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_ReadAllRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first contig in windows of state.range(0) bases, as the read cache
// walks it: after the first window no index query and no seek.
void BM_FetchConsecutiveWindows(benchmark::State& state) {
  int64_t records = 0;
  std::string path = input("BAM_BENCH_SORTED");
  for (auto _ : state) {
    BAMImpl h(path.c_str());
    h.open("r");
    h.setIndex(new BamIndex(path.c_str(), "0"));
    if (h.readHeader() < 0) {
      state.SkipWithError("cannot read the input header");
      return;
    }
    std::unique_ptr<BAMHandle::FetchState> fs(h.newFetchState());
    int32_t len = int32_t(h.header->target_len[0]), w = int32_t(state.range(0));
    for (int32_t b = 0; b < len; b += w)
      for (fs->fetch(0, b, b + w, b); fs->record; fs->next()) ++records;
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_FetchConsecutiveWindows)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// VCF output throughput: records per second built with VCFRecord, printed
// and indexed through VCFWriter, to a plain file (.idx) and to BGZF (.tbi)
// with compression on the calling thread or on a pool.  The output goes to
// a temporary directory and is removed afterwards.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/coop.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

VCFHeader benchHeader() {
  VCFHeader h;
  h.addInfo("DP", "1", "Integer", "\"Depth\"");
  h.addStandardFormat("GT");
  h.addStandardFormat("AD");
  h.addStandardFormat("DP");
  h.addLine("contig", "chr1", "length", "250000000", nullptr);
  h.addSample("s1");
  h.addSample("s2");
  return h;
}

// state.range(0): 0 plain, 1 BGZF, 2 BGZF compressed on a pool of 4.
void BM_WriteRecords(benchmark::State& state) {
  char dir[] = "/tmp/vq_vcfbench_XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  int mode = int(state.range(0));
  std::string path = std::string(dir) + (mode == 0 ? "/out.vcf" : "/out.vcf.gz");
  thread_coop pool;
  if (mode == 2) {
    for (int i = 0; i < 4; ++i) pool.spawn([](int32_t) {});
  }
  VCFHeader header = benchHeader();
  const int64_t perIteration = 200000;
  for (auto _ : state) {
    VCFWriter w("Bench");
    w.open(path.c_str());
    if (mode == 2) w.setAsync(&pool);
    w.writeHeader(header);
    w.beginContig("chr1");
    VCFRecord r;
    for (int64_t i = 0; i < perIteration; ++i) {
      r.clear();
      r.contig = "chr1";
      r.pos = int32_t(i * 50);
      r.end = r.pos + 1;
      r.ref = Allele("A", 1);
      r.alts = {Allele("C", 1)};
      r.qual = 30 + double(i % 17);
      r.addInfoInt("DP", int(i % 60));
      r.addFormat("s1", "GT", "0/1");
      r.addFormatInt("s1", "AD", int(i % 20));
      r.addFormatInt("s1", "AD", int(i % 23));
      r.addFormatInt("s1", "DP", int(i % 43));
      r.addFormat("s2", "GT", "1/1");
      r.print(w.out, &header.getSamples());
      w.queue.add(uint32_t(r.pos), uint32_t(r.end));
    }
    w.close();
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * perIteration);
  std::system((std::string("rm -rf ") + dir).c_str());
}
BENCHMARK(BM_WriteRecords)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

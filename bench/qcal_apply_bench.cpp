// Applying a recalibration table: bases rewritten per second by
// ReadQualCal::recalibrate (base qualities, and BI/BD as a read without
// them gets), over the reads of a BAM held in memory.  The table and BAM
// come from the environment (bench/run_qcal.sh sets them):
//   VQ_QCAL_TABLE=recal.table VQ_QCAL_BAM=reads.bam qcal_apply_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/qcal/ReadQualCal.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/ReadCache.h"
#include "readdata/read/Read.h"

namespace {

struct Loaded {
  std::vector<BAMHandle*> handles;
  ReadCache* cache = nullptr;
  ReadList reads;
  ReadGroupInfo group;
  ReadQualCal* table = nullptr;
  QualCalReadGroupEntry entry;
  int64_t bases = 0;
};

// Every read of the first contig, all given the table's first read group.
Loaded* load() {
  const char* tablePath = std::getenv("VQ_QCAL_TABLE");
  const char* bamPath = std::getenv("VQ_QCAL_BAM");
  if (!tablePath || !bamPath) return nullptr;
  auto* l = new Loaded;
  l->handles.push_back(openAlignmentFile(bamPath, nullptr, true));
  l->cache = new ReadCache(l->handles);
  const Contig* c = l->cache->setContig(l->handles[0]->header->target_name[0]);
  l->cache->advance(0, uint32_t(c->length));
  l->cache->getAllReads(0, l->reads);
  l->table = new ReadQualCal(tablePath, false);
  l->table->load(false);
  const std::string readGroup = l->table->readGroupIndex.begin()->first;
  l->entry.table = 0;
  l->entry.readGroup = l->table->getReadGroupIndex(readGroup.c_str(), "ILLUMINA");
  for (Read* r : l->reads) {
    r->readGroup = &l->group;
    l->bases += r->len;
  }
  return l;
}

void BM_Recalibrate(benchmark::State& state) {
  static Loaded* l = load();
  if (!l) {
    state.SkipWithError("set VQ_QCAL_TABLE and VQ_QCAL_BAM");
    return;
  }
  const bool indel = state.range(0) != 0;
  std::vector<uint8_t> quals;
  std::vector<char> bi, bd;
  for (auto _ : state) {
    for (Read* r : l->reads) {
      auto* b = static_cast<BAMRead*>(r);
      const size_t n = size_t(r->len);
      quals.assign(b->bam.qual(), b->bam.qual() + n);
      bi.assign(n, 'N');
      bd.assign(n, 'N');
      l->table->recalibrate(*r, b->bam.seq(), quals.data(), indel ? bi.data() : nullptr,
                            indel ? bd.data() : nullptr, l->entry);
    }
    benchmark::DoNotOptimize(quals.data());
  }
  state.counters["bases/s"] =
      benchmark::Counter(double(l->bases) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Recalibrate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

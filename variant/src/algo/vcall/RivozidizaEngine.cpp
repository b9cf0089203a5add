// Rivozidiza: the shard walk, the region queue, task set-up and the
// assembly step.
#include "algo/vcall/Rivozidiza.h"

#include "algo/vcall/HapBamWriter.h"
#include "readdata/read/ReadCache.h"

Rivozidiza::AssemblyTask::~AssemblyTask() {
  for (Haplotype* h : haplotypes) delete h;
}
void Rivozidiza::AssemblyTask::operator()() { state.store(1); }

Rivozidiza::Engine::Engine(const AlgoContext& ctx, Rivozidiza* algo)
    : VariantCallAlgo::Engine(ctx, algo), Param(algo->param), self(algo), pairHmm(algo->pairHmm.get()),
      table(algo->table.get()) {
  genotypes.resize(samples->size());
}
Rivozidiza::Engine::~Engine() = default;
void Rivozidiza::Engine::begin() { VariantCallAlgo::Engine::begin(); }
void Rivozidiza::Engine::exec(int32_t, int32_t) {}
Algo::Result* Rivozidiza::Engine::done() {
  auto* r = new Result;
  r->inner = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
  return r;
}
void Rivozidiza::Engine::writeRecord(VCFRecord& record) { VariantCallAlgo::Engine::writeRecord(record); }
void Rivozidiza::Engine::processRegions(bool) {}
void Rivozidiza::Engine::queueRegion(const TaskRegion&) {}
void Rivozidiza::Engine::finishTask(AssemblyTask&) {}
void Rivozidiza::Engine::refConfGap(uint32_t, uint32_t) {}
int Rivozidiza::Engine::columnOf(const Read* read) const {
  const int id = read->readGroup ? read->readGroup->sampleIndex : -1;
  if (id < 0 || size_t(id) >= sampleIndexById->size()) return -1;
  return (*sampleIndexById)[size_t(id)];
}

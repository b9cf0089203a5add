// The shard-mode engine: per step, each input's records are read once, each
// position gets at most one record per input (one starting there before one
// that started earlier), and the positions that need it are genotyped in
// increasing order into the shard's temporary VCF.
//
// A called deletion keeps the "*" alleles of the positions it spans.  A shard
// that starts inside such a deletion therefore first calls again, without
// writing anything, the sites before its start whose records reach into it:
// the deletions they call are exactly those an unsharded run knows at the
// shard's start (a call never depends on earlier deletions, only the "*"
// alleles do), so every shard writes its own positions, once, as one run
// over the whole contig would.
#include <algorithm>
#include <cstring>
#include <vector>

#include "algo/vcall/DUDOvover.h"
#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/interval/Region.h"

namespace {

// The length of a record's REF column.
uint32_t refLength(const VCFCache::Event& e) {
  const char* ref = e.column(3);
  const char* alt = e.column(4);
  return alt > ref ? uint32_t(alt - ref - 1) : 0;
}

}  // namespace

void loadReferenceWindow(FAHandle* reference, const char* contig, uint32_t start, uint32_t& end,
                         std::vector<char>& bases, uint32_t& refStart, uint32_t& refEnd) {
  // Ten bases before and 110 after the window let REF alleles that start
  // near its end be read without another fetch.
  refStart = start < 10 ? 0 : start - 10;
  refEnd = end + 110;
  bases.resize(refEnd - refStart);
  // getSequence throws, naming the FASTA, when the bytes cannot be read; a
  // short count only means that the contig ends.
  const uint32_t got = reference->getSequence(contig, refStart, refEnd, bases.data());
  if (got < bases.size()) {
    bases.resize(got);
    refEnd = refStart + got;
    if (end > refEnd) end = refEnd;
  }
}

DUDOvover::ShardEngine::ShardEngine(const AlgoContext& ctx, DUDOvover* algo) : Engine(ctx, algo) {
  readers.reserve(algo->caches.size());
  for (const VCFCache* c : algo->caches) readers.push_back(new VCFCache(*c));
  inputEvents.resize(readers.size());
}

DUDOvover::ShardEngine::~ShardEngine() {
  for (VCFCache* r : readers) delete r;
}

void DUDOvover::ShardEngine::begin() {
  VariantCallAlgo::Engine::begin();
  for (VCFCache* r : readers) r->setContig(ctx->shard.contig);
  pendingDeletions.clear();
  recallCrossingDeletions();
}

void DUDOvover::ShardEngine::exec(int32_t start, int32_t end) {
  // No alignments are read: the walker may let every read go.
  lo = end;
  genotypeRange(uint32_t(start), uint32_t(end), nullptr);
}

Algo::Result* DUDOvover::ShardEngine::done() {
  pendingDeletions.clear();
  // Joint calls write no reference blocks, so the shard hands over none.
  // The block bookkeeping of the records written would otherwise tell the
  // joiner that the next shard's sites inside this shard's last deletion
  // are already covered, and it would drop them, "*" sites included.
  first.clear(GQBlock::kUnsetStart);
  current.clear(0);
  return VariantCallAlgo::Engine::done();
}

void DUDOvover::ShardEngine::writeRecord(VCFRecord& record) {
  if (silent) return;
  VariantCallAlgo::Engine::writeRecord(record);
}

void DUDOvover::ShardEngine::recallCrossingDeletions() {
  const Shard& shard = ctx->shard;
  if (shard.start == 0 || readers.empty()) return;
  // An unsharded run genotypes only positions inside the traversal list, but
  // keeps the deletions it called in one entry while it walks the next entry
  // of the contig.  So a record before the shard is recalled when it starts
  // inside this or an earlier entry of the contig.
  auto walked = [&shard](uint32_t pos) {
    if (!shard.interval) return true;
    for (int32_t i = 0; i <= shard.intervalIndex; ++i) {
      const Region& r = shard.interval[-i];
      if (std::strcmp(r.contig, shard.interval->contig) != 0) break;
      if (r.start <= pos && pos < r.end) return true;
    }
    return false;
  };
  std::vector<uint32_t> starts;
  std::vector<const VCFCache::Event*> crossing;
  for (VCFCache* r : readers) {
    crossing.clear();
    r->load(shard.start, shard.start + 1);
    r->get(shard.start, shard.start + 1, crossing);
    for (const VCFCache::Event* e : crossing)
      if (e->pos < shard.start && e->pos + refLength(*e) > shard.start && walked(e->pos)) starts.push_back(e->pos);
  }
  if (starts.empty()) return;
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  silent = true;
  try {
    genotypeRange(starts.front(), shard.start, &starts);
  } catch (...) {
    silent = false;
    throw;
  }
  silent = false;
  // The silent records must not count as the shard's first output.
  first.clear(GQBlock::kUnsetStart);
  current.clear(0);
}

void DUDOvover::ShardEngine::genotypeRange(uint32_t start, uint32_t end, const std::vector<uint32_t>* only) {
  const char* contig = ctx->shard.contig;
  uint32_t windowStart = 0, windowEnd = 0;
  loadReferenceWindow(ctx->reference, contig, start, end, refBases, windowStart, windowEnd);
  refStart = int32_t(windowStart);
  refEnd = int32_t(windowEnd);
  if (end <= start) return;

  stepKnownEvents.clear();
  if (dbsnp) {
    dbsnp->load(start, end);
    dbsnp->get(start, end, stepKnownEvents);
  }
  const size_t n = readers.size();
  for (size_t k = 0; k < n; ++k) {
    inputEvents[k].clear();
    readers[k]->load(start, end);
    readers[k]->get(start, end, inputEvents[k]);
  }

  // Per input a front index into its records and a mark per record passed
  // for good, so that each position looks only at records that can still
  // cover it.
  std::vector<size_t> front(n, 0);
  std::vector<std::vector<char>> consumed(n);
  for (size_t k = 0; k < n; ++k) consumed[k].assign(inputEvents[k].size(), 0);
  std::vector<const VCFCache::Event*> chosen(n);

  // A record is read anew at the first position of each step where it is
  // chosen.
  for (SiteInput& s : siteInputs) s.set(nullptr);

  auto next = only ? only->begin() : std::vector<uint32_t>::const_iterator();
  for (uint32_t p = start; p < end; ++p) {
    if (only) {
      while (next != only->end() && *next < p) ++next;
      if (next == only->end()) break;
      if (*next != p) {
        p = *next - 1;
        continue;
      }
    }
    int starting = 0, covering = 0;
    for (size_t k = 0; k < n; ++k) {
      const std::vector<const VCFCache::Event*>& events = inputEvents[k];
      const VCFCache::Event* startsHere = nullptr;
      const VCFCache::Event* covers = nullptr;
      for (size_t j = front[k]; j < events.size(); ++j) {
        const VCFCache::Event* e = events[j];
        if (consumed[k][j]) {
          if (j == front[k]) ++front[k];
          continue;
        }
        if (e->end <= p) {
          consumed[k][j] = 1;
          if (j == front[k]) ++front[k];
          continue;
        }
        if (e->pos > p) break;
        if (!covers) covers = e;
        if (e->pos == p && !startsHere) startsHere = e;
      }
      chosen[k] = startsHere ? startsHere : covers;
      if (startsHere) ++starting;
      else if (covers) ++covering;
    }
    if (starting == 0 && (covering == 0 || emitMode == kEmitVariant)) continue;
    for (size_t k = 0; k < n; ++k) siteInputs[k].set(chosen[k]);
    genotypeSite(contig, int(p), siteInputs, refStart, refEnd, refBases, stepKnownEvents);
  }
}

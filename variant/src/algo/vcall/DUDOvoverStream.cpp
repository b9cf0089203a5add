// Streaming joint genotyping (--io_threads): windows fetched on the input
// pool, genotyped on the compute pool and written in genome order by the
// output thread.  See the Streaming section of DUDOvover.h.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>

#include "algo/vcall/DUDOvover.h"
#include "base/error.h"
#include "readdata/interval/IntervalList.h"

namespace {

using Event = VCFCache::Event;
using Task = DUDOvover::StreamTask;

// Results released by StreamEngine::done and not yet submitted: a walker
// waits while more than this many are on their way to the output thread.
constexpr int32_t kMaxPendingResults = 5;

// A broken invariant of the window bookkeeping is a fault of the program that
// would silently lose or double records, so it stops the run in every build.
[[noreturn]] void brokenInvariant(const char* text) {
  std::fprintf(stderr, "DUDOvover streaming: broken invariant: %s\n", text);
  std::fflush(stderr);
  std::abort();
}

#define STREAM_REQUIRE(cond)              \
  do {                                    \
    if (!(cond)) brokenInvariant(#cond);  \
  } while (0)

// Queues `body` on the pool.  A pool worker whose task throws ends the
// process, so the failure is caught here and delivered by the returned
// future to the thread that collects the window.
std::future<void> submitCarrying(thread_coop& pool, std::function<void()> body) {
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> result = promise->get_future();
  pool.submit([promise, body = std::move(body)] {
    try {
      body();
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return result;
}

// Waits for every task of a window before raising the first failure, so that
// no task still writes into the window while the failure unwinds it.
void collect(std::vector<std::future<void>>& futures) {
  for (std::future<void>& f : futures) f.wait();
  std::vector<std::future<void>> done;
  done.swap(futures);
  for (std::future<void>& f : done) f.get();
}

bool nonRefOnly(const Event& e) { return e.hasColumn(4) && std::strcmp(e.column(4), "<NON_REF>") == 0; }

void orFlag(Task& task, uint32_t pos, char bit) {
  std::atomic_ref<char>(task.flags[pos - task.begin]).fetch_or(bit, std::memory_order_relaxed);
}

// Queues the dbSNP fetch of a window: the reader's cache is made to cover
// [lowerBound, end), which keeps the records older windows still read.
void fetch_db(VCFCache* reader, uint32_t lowerBound, uint32_t begin, uint32_t end, std::vector<const Event*>& out,
              thread_coop& pool, std::vector<std::future<void>>& futures) {
  futures.push_back(submitCarrying(pool, [=, &out] {
    reader->load(lowerBound, end);
    reader->get(begin, end, out);
  }));
}

// Queues the input fetches of a window, one task per group of consecutive
// inputs so that every pool worker gets one group; `fetched` runs after each
// input's records are in.
void fetch_vc(const std::vector<VCFCache*>& readers, uint32_t lowerBound, uint32_t begin, uint32_t end,
              std::vector<std::vector<const Event*>>& perInput, thread_coop& pool,
              std::vector<std::future<void>>& futures, const std::function<void(unsigned long)>& fetched) {
  const size_t n = readers.size();
  const size_t workers = size_t(std::max(1, pool.workerCount()));
  const size_t group = (n + workers - 1) / workers;
  for (size_t first = 0; first < n; first += group) {
    const size_t last = std::min(n, first + group);
    futures.push_back(submitCarrying(pool, [&readers, &perInput, fetched, first, last, lowerBound, begin, end] {
      for (size_t i = first; i < last; ++i) {
        readers[i]->load(lowerBound, end);
        readers[i]->get(begin, end, perInput[i]);
        fetched(i);
      }
    }));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Walkers

DUDOvover::StreamEngine::StreamEngine(const AlgoContext& ctx, DUDOvover* algo, Streamer* streamer)
    : Algo::Engine(ctx, algo), streamer(streamer) {}

void DUDOvover::StreamEngine::exec(int32_t start, int32_t end) {
  // No alignments are read: the walker may let every read go.
  lo = end;
  if (steps.empty()) steps.push_back(uint32_t(start));
  steps.push_back(uint32_t(end));
}

Algo::Result* DUDOvover::StreamEngine::done() {
  const int32_t number = ctx->shard.shardNumber;
  {
    // Results leave in shard order, so the few allowed to wait for the
    // output thread are the ones it needs next.
    std::unique_lock<std::mutex> lock(streamer->mutex);
    streamer->cond.wait(lock, [&] {
      return number < streamer->nextShard ||
             (number == streamer->nextShard && streamer->pending <= kMaxPendingResults);
    });
    if (number == streamer->nextShard) {
      ++streamer->nextShard;
      streamer->cond.notify_all();
    }
    ++streamer->pending;
  }
  auto* result = new StreamResult;
  result->steps.swap(steps);
  return result;
}

// ---------------------------------------------------------------------------
// Compute threads

DUDOvover::StreamHandler::StreamHandler(const AlgoContext& ctx, DUDOvover* algo, Streamer* streamer)
    : Engine(ctx, algo), streamer(streamer) {}

void DUDOvover::StreamHandler::exec(int32_t, int32_t) { brokenInvariant("a stream handler is never walked"); }

void DUDOvover::StreamHandler::writeRecord(VCFRecord& record) {
  buffer.seek(0, 0);
  record.print(&buffer, samples);
  if (buffer.errorCode() != 0) {
    throw RuntimeError(
        ERROR_MESSAGE("%s: failed to format a record, %s", caller->name.c_str(), buffer.errorText()));
  }
  currentRecords->push_back({uint32_t(record.pos), uint32_t(record.end),
                             std::string(reinterpret_cast<const char*>(buffer.data()), buffer.position())});
}

void DUDOvover::StreamHandler::process(StreamTask& task) {
  const uint32_t from = task.procStart, to = task.procEnd;
  if (!streamer->regions.empty()) {
    auto it = streamer->regions.find(task.contig);
    if (it == streamer->regions.end()) return;
    // Regions are sorted and disjoint: clear the gaps before, between and
    // after those that meet [from, to).
    const std::vector<Region>& regions = it->second;
    auto r = std::upper_bound(regions.begin(), regions.end(), from,
                              [](uint32_t pos, const Region& region) { return pos < region.end; });
    uint32_t p = from;
    while (p < to) {
      const uint32_t keep = r == regions.end() ? to : std::min(to, std::max(p, r->start));
      std::fill(task.flags.begin() + (p - task.begin), task.flags.begin() + (keep - task.begin), 0);
      if (r == regions.end()) break;
      p = std::max(keep, std::min(to, r->end));
      ++r;
    }
  }

  for (SiteInput& s : siteInputs) s.set(nullptr);
  const size_t n = siteInputs.size();
  firstLive_.assign(n, 0);
  pendingDeletions.clear();
  currentRecords = &task.records;
  const bool variantOnly = emitMode == VariantCallAlgo::kEmitVariant;
  for (uint32_t p = from; p < to && n > 0; ++p) {
    const char f = task.flags[p - task.begin];
    if (f == 0 || (variantOnly && !(f & StreamTask::kVariantStart))) continue;
    bool anyStarts = false, anyCovers = false;
    for (size_t k = 0; k < n; ++k) {
      const std::vector<const Event*>& list = task.events[k];
      size_t& live = firstLive_[k];
      while (live < list.size() && list[live]->end <= p) ++live;
      const Event* starting = nullptr;
      const Event* covering = nullptr;
      for (size_t i = live; i < list.size() && list[i]->pos <= p; ++i) {
        const Event* e = list[i];
        if (e->end <= p) continue;
        if (e->pos == p) {
          starting = e;
          break;
        }
        if (!covering) covering = e;
      }
      anyStarts = anyStarts || starting;
      anyCovers = anyCovers || covering;
      siteInputs[k].set(starting ? starting : covering);
    }
    if (anyStarts || (anyCovers && !variantOnly)) {
      genotypeSite(task.contig, int(p), siteInputs, int(task.refStart), int(task.refEnd), task.refBases,
                   task.dbsnpEvents);
    }
  }
  // Every deletion of the window ended inside it: windows end only where no
  // variant record is open.
  pendingDeletions.clear();
  currentRecords = nullptr;
}

// ---------------------------------------------------------------------------
// Streamer

DUDOvover::Streamer::Streamer(const AlgoContext& ctx, DUDOvover& algo) : ctx(&ctx), algo(&algo) {
  const int32_t workers = ctx.pool ? std::max(1, ctx.pool->workerCount()) : 1;
  if (algo.ioQueueDepth < 1) algo.ioQueueDepth = workers;
  if (algo.ioWindowSize < 1) algo.ioWindowSize = 1000000;
  if (algo.ioMinSkip < 1) algo.ioMinSkip = 2000;
  if (ctx.intervals) {
    ctx.intervals->toRegionMap(regions);
    mergeRegionMap(regions);
  }
  writer = algo.writer;
  algo.writer = nullptr;
  dbsnp = algo.dbsnp;
  algo.dbsnp = nullptr;
  // Handlers are built while the writer and dbSNP reader are taken, so they
  // get neither a shard writer nor a reader of their own.
  for (int32_t i = 0; i < workers; ++i) {
    handlers.push_back(std::make_unique<StreamHandler>(ctx, &algo, this));
    computePool.spawn([](int32_t) {});
  }
  const size_t readers = std::min(size_t(std::max(1, algo.ioThreads)), std::max<size_t>(1, algo.caches.size()));
  for (size_t i = 0; i < readers; ++i) ioPool.spawn([](int32_t) {});
  if (writer) writer->setAsync(&ioPool);
}

DUDOvover::Streamer::~Streamer() noexcept(false) {
  std::exception_ptr failure;
  try {
    if (contig) {
      submitLoading();
      finishContig();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Queued tasks still point at windows and handlers: the pools finish them
  // before anything goes away.
  computePool.join();
  handlers.clear();
  if (writer) writer->setAsync(nullptr);
  ioPool.join();
  algo->writer = writer;
  algo->dbsnp = dbsnp;
  if (failure) std::rethrow_exception(failure);
}

void DUDOvover::Streamer::submit(const Shard& shard, std::vector<uint32_t>& steps) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (--pending == kMaxPendingResults) cond.notify_all();
  }
  submitLoading();
  if (!contig || std::strcmp(contig, shard.contig) != 0) {
    finishContig();
    contig = shard.contig;
    loadedTo = claimedTo = shard.start;
    for (VCFCache* c : algo->caches) c->setContig(contig);
    if (dbsnp) dbsnp->setContig(contig);
    writer->beginContig(contig);
  }
  if (steps.empty()) return;
  if (claimedTo < steps[0]) {
    // A gap before this shard (an interval boundary).  Windows may only
    // start where no variant record is open, so whatever the last window
    // claimed is completed first, however far the records chain on.
    STREAM_REQUIRE(steps[0] == shard.start);
    loadClaimed();
    if (claimedTo < shard.start) {
      if (uint64_t(claimedTo) + uint64_t(algo->ioMinSkip) < shard.start) writeAll();
      loadedTo = claimedTo = shard.start;
    }
  }
  for (size_t i = 1; i < steps.size(); ++i) {
    submitLoading();
    if (claimedTo <= steps[i]) load(steps[i]);
  }
}

void DUDOvover::Streamer::submitLoading() {
  if (!loading.contig) return;
  submit(loading);
  STREAM_REQUIRE(!loading.contig);
}

void DUDOvover::Streamer::loadClaimed() {
  // Each round either covers everything claimed or claims strictly more,
  // up to the contig's end.
  while (loadedTo < claimedTo) {
    load(claimedTo);
    submitLoading();
  }
}

void DUDOvover::Streamer::finishContig() {
  if (!contig) return;
  loadClaimed();
  writeAll();
  // A null part only ends the contig: its index part is finished and kept
  // when it holds records.
  writer->merge(nullptr, nullptr);
  contig = nullptr;
}

void DUDOvover::Streamer::load(uint32_t target) {
  StreamTask& task = loading;
  task.contig = contig;
  task.begin = loadedTo;
  task.end = target;
  task.procStart = target;
  task.procEnd = loadedTo;
  loadReferenceWindow(ctx->reference, contig, task.begin, task.end, task.refBases, task.refStart, task.refEnd);
  if (task.end <= task.begin) {
    // At or past the contig's end: nothing is there to genotype.
    task = StreamTask();
    loadedTo = claimedTo = std::max(claimedTo, target);
    return;
  }

  // Window span: no window is loaded too far beyond the oldest unwritten
  // one, whose records the readers must keep.
  while (!queue.empty()) {
    StreamTask& head = queue.front();
    if (busy(head) && uint64_t(head.begin) + uint64_t(algo->ioWindowSize) >= task.end) break;
    writeFront();
  }
  const uint32_t lowerBound = queue.empty() ? task.begin : queue.front().begin;

  task.flags.assign(task.end - task.begin, 0);
  task.dbsnpEvents.clear();
  if (dbsnp) fetch_db(dbsnp, lowerBound, task.begin, task.end, task.dbsnpEvents, ioPool, task.futures);
  task.events.assign(algo->caches.size(), {});
  fetch_vc(algo->caches, lowerBound, task.begin, task.end, task.events, ioPool, task.futures,
           [this, &task](unsigned long input) { markPositions(task, input); });

  // Queue depth: finished windows are written at once, busy ones are
  // waited for beyond the depth.
  while (!queue.empty()) {
    if (busy(queue.front()) && queue.size() <= size_t(algo->ioQueueDepth)) break;
    writeFront();
  }
}

void DUDOvover::Streamer::markPositions(StreamTask& task, unsigned long input) const {
  const bool variantOnly = algo->emitMode == VariantCallAlgo::kEmitVariant;
  uint32_t minStart = task.end, maxEnd = task.begin;
  for (const Event* e : task.events[input]) {
    if (e->end <= task.begin) continue;
    if (e->pos >= task.end) break;
    const uint32_t last = std::min(e->end, task.end);
    if (e->pos >= task.begin && !nonRefOnly(*e)) {
      orFlag(task, e->pos, StreamTask::kVariantStart);
      for (uint32_t p = e->pos + 1; p < last; ++p) orFlag(task, p, StreamTask::kVariantInside);
      minStart = std::min(minStart, e->pos);
      maxEnd = std::max(maxEnd, e->end);
    } else if (!variantOnly) {
      for (uint32_t p = std::max(e->pos, task.begin); p < last; ++p) orFlag(task, p, StreamTask::kCovered);
      minStart = std::min(minStart, std::max(e->pos, task.begin));
      // Only variant records stretch the window: a block's positions can be
      // genotyped in any window, and stretching to a long block's end would
      // make windows as long as the block.
      maxEnd = std::max(maxEnd, last);
    }
  }
  // Inputs of other groups mark the same window at the same time.
  std::atomic_ref<uint32_t> procStart(task.procStart), procEnd(task.procEnd);
  uint32_t seen = procStart.load();
  while (minStart < seen && !procStart.compare_exchange_weak(seen, minStart)) {
  }
  seen = procEnd.load();
  while (maxEnd > seen && !procEnd.compare_exchange_weak(seen, maxEnd)) {
  }
}

void DUDOvover::Streamer::submit(StreamTask& task) {
  if (!task.contig) return;
  collect(task.futures);
  loadedTo = claimedTo = task.end;
  task.procStart = std::max(task.procStart, task.begin);
  if (task.end == task.refEnd) {
    task.procEnd = std::min(task.procEnd, task.end);
  } else if (task.procEnd > task.end) {
    // A variant record runs past the window: the window ends at the last
    // position where no variant record is open (its begin at worst), and
    // the next one starts there and reaches past the record.
    claimedTo = task.procEnd;
    uint32_t p = task.end - 1;
    while (p > task.begin && (task.flags[p - task.begin] & StreamTask::kVariantInside)) --p;
    loadedTo = p;
    task.procEnd = p;
  }
  if (task.procStart >= task.procEnd) {
    task = StreamTask();
    return;
  }
  queue.push_back(std::move(task));
  task = StreamTask();
  StreamTask& window = queue.back();  // a deque keeps it in place
  window.busy = 1;
  window.futures.push_back(submitCarrying(computePool, [this, &window] {
    struct Done {
      int32_t& busy;
      ~Done() { std::atomic_ref<int32_t>(busy).store(0, std::memory_order_release); }
    } done{window.busy};
    handlerOfThisThread().process(window);
  }));
}

bool DUDOvover::Streamer::busy(StreamTask& task) {
  return std::atomic_ref<int32_t>(task.busy).load(std::memory_order_acquire) != 0;
}

DUDOvover::StreamHandler& DUDOvover::Streamer::handlerOfThisThread() {
  // Only the compute workers run compute tasks (no other thread serves that
  // pool), so a worker's index picks a handler no other thread uses.
  const int32_t index = thread_coop::threadIndex();
  STREAM_REQUIRE(index >= 0 && size_t(index) < handlers.size());
  return *handlers[size_t(index)];
}

void DUDOvover::Streamer::writeTask(StreamTask& task) {
  collect(task.futures);
  IOHandle* out = writer->out;
  for (const StreamRecord& r : task.records) {
    out->write(r.text.data(), r.text.size());
    if (out->errorCode() != 0) {
      throw RuntimeError(ERROR_MESSAGE("%s: failed to write to output file %s, %s", algo->name.c_str(),
                                       algo->outputFile.c_str(), out->errorText()));
    }
    writer->queue.add(r.start, r.end);
  }
}

void DUDOvover::Streamer::writeFront() {
  writeTask(queue.front());
  queue.pop_front();
}

void DUDOvover::Streamer::writeAll() {
  while (!queue.empty()) writeFront();
}

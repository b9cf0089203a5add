#include "driver/Walker.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "algo/algo.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "driver/DriverOptions.h"
#include "driver/Sharder.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/read/ReadCache.h"
#include "readdata/read/Read.h"

namespace {

// Unplaced reads are handed to the engines in batches of this many records.
constexpr int32_t kUnplacedBatch = 100000;

std::string nowTimestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

// Records placed at or past their contig's end are legal SAM but lie in no
// step of the genome.  The shard that reaches the end hands them to the
// engines in one more step, which runs only when such records exist and
// ends after the furthest of them, so that no read is lost.
// The window keeps its start at `lo`: engines that still hold reads of the
// shard (queued regions) must not see them evicted.
void execPastContigEnd(ReadCache& reads, const AlgoContext& ctx, const std::vector<Algo::Engine*>& engines,
                       int64_t lo) {
  const uint32_t length = ctx.contig->length;
  reads.advance(static_cast<uint32_t>(std::min<int64_t>(lo, length)), INT32_MAX);
  ReadList past;
  reads.getReads(length, INT32_MAX, 0, past);
  int64_t end = length;
  for (const Read* r : past) {
    if (r->pos < 0 || static_cast<uint32_t>(r->pos) < length) continue;
    end = std::max<int64_t>(end, std::max<int64_t>(r->end, r->pos + 1));
  }
  if (end == length) return;
  end = std::min<int64_t>(end, INT32_MAX);
  for (Algo::Engine* e : engines) e->exec(static_cast<int32_t>(length), static_cast<int32_t>(end));
}

// When every engine names the loci of [lo, hi) it needs reads for, the
// cache skips the reads covering none of them before decoding them: a run
// over a few sites a kilobase reads little more than the records' fixed
// fields.  One engine wanting every read keeps them all.
void declareWantedLoci(ReadCache& reads, const std::vector<Algo::Engine*>& engines, int64_t lo, int64_t hi) {
  reads.clearWantedLoci();
  if (engines.empty() || lo >= hi) return;
  std::vector<int32_t> all, mine;
  for (Algo::Engine* e : engines) {
    mine.clear();
    if (!e->wantedLoci(static_cast<int32_t>(lo), static_cast<int32_t>(hi), mine)) return;
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> loci;
  loci.reserve(all.size());
  for (int32_t p : all)
    if (p >= lo && p < hi && (loci.empty() || loci.back() != uint32_t(p))) loci.push_back(uint32_t(p));
  reads.setWantedLoci(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), std::move(loci));
}

}  // namespace

void failRun(const Exception& e) {
  static std::atomic<bool> reported{false};
  if (!runIsEnding() && !reported.exchange(true)) {
    std::fprintf(stderr, "%s\n", e.what());
    removeRunTemporaries();
    std::fflush(nullptr);
    std::_Exit(255);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void Walker::operator()() {
  try {
    walk();
  } catch (const Exception& e) {
    failRun(e);
  }
}

void Walker::walk() {
  std::unique_ptr<FAHandle> reference(options_.reference ? new FAHandle(*options_.reference) : nullptr);
  std::unique_ptr<ReadCache> reads(options_.reads ? options_.reads->clone(reference.get()) : nullptr);
  if (!reference && !reads) throw InvalidArgument(ERROR_MESSAGE("No read input or reference file set"));

  AlgoContext ctx;
  ctx.mode = options_.mode;
  ctx.reference = reference.get();
  ctx.reads = reads.get();
  ctx.intervals = options_.intervals;
  ctx.commandLine = options_.commandLine;
  ctx.tempDir = options_.tempDir;
  ctx.pool = &pool_;

  std::vector<Algo::Engine*> engines;
  for (Algo* algo : algos_) engines.push_back(algo->createEngine(ctx));
  if (reads && !engines.empty()) {
    ReadParts parts = ReadParts::kAlignment;
    for (Algo::Engine* e : engines) parts = std::max(parts, e->readParts());
    reads->keepReadParts(parts);
  }

  Shard shard;
  while (sharder_.next(&shard, index_)) {
    ctx.shard = shard;
    ShardStats stats;
    ThreadTimes t0Times;
    sampleThreadTimes(t0Times);
    double t0 = g_progress >= 2 ? wallClockSeconds() : 0;
    std::string stamp = g_progress >= 2 ? nowTimestamp() : std::string();

    bool unplaced = std::string(shard.contig) == "NO_COOR";
    if (reads) reads->setContig(shard.contig);
    ctx.contig = &contigs_[contigIndex_.at(shard.contig)];

    std::vector<bool> began(algos_.size(), false);
    int64_t lo = shard.end, hi = shard.end;
    for (size_t i = 0; i < algos_.size(); ++i) {
      if (unplaced && (options_.skipNoCoor || algos_[i]->ignoreNoCoor())) continue;
      engines[i]->begin();
      began[i] = true;
      lo = std::min<int64_t>(lo, engines[i]->lo);
      hi = std::max<int64_t>(hi, engines[i]->hi);
    }
    hi = std::min<int64_t>(hi, ctx.contig->length);
    if (reads && !unplaced) declareWantedLoci(*reads, engines, lo, hi);

    if (!unplaced) {
      // Engines may want reads past the shard end: every step loads that margin too.
      int64_t margin = hi - shard.end;
      for (int64_t pos = shard.start; pos < shard.end; pos += options_.stepSize) {
        int64_t stepEnd = std::min<int64_t>(pos + options_.stepSize, shard.end);
        int64_t target = margin + stepEnd;
        if (lo < target && reads) reads->advance(static_cast<uint32_t>(lo), static_cast<uint32_t>(target));
        lo = stepEnd;
        for (Algo::Engine* e : engines) {
          e->exec(static_cast<int32_t>(pos), static_cast<int32_t>(stepEnd));
          lo = std::min<int64_t>(lo, e->lo);
        }
      }
      if (reads && shard.end >= ctx.contig->length) execPastContigEnd(*reads, ctx, engines, lo);
    } else if (!options_.skipNoCoor && reads) {
      while (reads->readUnplaced(kUnplacedBatch) > 0) {
        for (size_t i = 0; i < algos_.size(); ++i) {
          if (began[i]) engines[i]->exec_no_coor();
        }
      }
    }

    std::vector<Algo::Result*> results(algos_.size(), nullptr);
    for (size_t i = 0; i < algos_.size(); ++i) {
      if (!unplaced || began[i]) results[i] = engines[i]->done();
    }

    ThreadTimes t1Times;
    sampleThreadTimes(t1Times);
    stats.userMicros = static_cast<int64_t>(t1Times.userMicros - t0Times.userMicros);
    stats.systemMicros = static_cast<int64_t>(t1Times.systemMicros - t0Times.systemMicros);
    stats.realMicros = static_cast<int64_t>(t1Times.wallMicros - t0Times.wallMicros);
    stats.measuredCalls = 1;
    int64_t seen = reads ? reads->recordCount : 0;
    stats.reads = seen - recordsSeen_;
    recordsSeen_ = seen;

    if (g_progress >= 2) {
      double now = wallClockSeconds();
      int mem = static_cast<int>(peakMemoryBytes() >> 20);
      if (options_.readCountsKnown)
        std::fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, %ld reads, mem = %dM, timestamp %s\n",
                     shard.shardNumber, shard.contig, shard.start, shard.end, t0 - sharder_.startTime(), now - t0,
                     static_cast<long>(stats.reads), mem, stamp.c_str());
      else
        std::fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, mem = %dM, timestamp %s\n",
                     shard.shardNumber, shard.contig, shard.start, shard.end, t0 - sharder_.startTime(), now - t0,
                     mem, stamp.c_str());
    }
    sharder_.shardDone(shard, results, stats);
    pool_.serve(0);
  }

  for (size_t i = 0; i < algos_.size(); ++i) algos_[i]->destroyEngine(engines[i]);
  // Freed here, while the output thread still merges the last shards,
  // rather than when the pool's threads end, which the run waits for.
  releaseReaderThreadBuffers();
}

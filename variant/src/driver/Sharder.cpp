/*
 * Cuts a run's genome into numbered shards, hands them to walker threads and passes their results
 * to the algorithms in shard order. The traversal list comes from the contigs and any intervals,
 * and the piece list from the traversal list; in sharded mode each piece is the overlap of an
 * entry with the shard regions. ShardScheduler keeps one queue per worker, refills it from the
 * cutting generator `nextRaw` and steals between queues once cutting is done. Walkers file results
 * with `shardDone` under a map keyed by (interval index, shard number). A merge cursor walks those
 * keys in order, and the output thread takes and merges everything before it. All this state is
 * shared under `mutex_`, and walkers are held while too many results wait to be merged.
 */
#include "driver/Sharder.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "driver/DriverOptions.h"
#include "driver/Walker.h"
#include "readdata/interval/IntervalList.h"

namespace {

constexpr const char* kNoCoorName = "NO_COOR";

// A null contig name is never NO_COOR.
bool isNoCoor(const char* contig) { return contig && std::strcmp(contig, kNoCoorName) == 0; }

// Regions and shards point at the contig list's own texts, so equal pointers are the usual match;
// two nulls also count as the same contig.
bool sameContig(const char* a, const char* b) {
  if (a == b) return true;
  return a && b && std::strcmp(a, b) == 0;
}

// Computed in 64 bits so an end before its start gives 0 instead of wrapping the unsigned
// difference.
int64_t lengthOf(uint32_t start, uint32_t end) { return end > start ? int64_t{end} - start : 0; }

// Settings the driver already refuses on its command line; a scheduler built
// with them would loop forever or index nothing.
[[noreturn]] void refuseSetting(const char* what, int64_t value) {
  throw InvalidArgument(ERROR_MESSAGE("Invalid %s %s\n", what, std::to_string(value).c_str()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Traversal and piece lists

std::vector<Region> buildTraversalList(const std::vector<Contig>& contigs, const RegionMap* intervals) {
  std::vector<Region> out;
  // Without intervals every contig is taken whole, from 0 to its length, in contig-list order.
  if (!intervals) {
    for (const Contig& c : contigs) out.push_back(Region{c.name, 0, c.length});
    return out;
  }
  // A copy, so each matched contig can be erased; whatever is left afterwards names contigs that
  // are not in the list.
  RegionMap left = *intervals;
  for (const Contig& c : contigs) {
    // A null contig name is looked up as the empty string.
    auto it = left.find(c.name ? c.name : "");
    if (it == left.end()) continue;
    // Only the end is clipped to the contig length; regions keep the order they have in the map.
    for (const Region& r : it->second) out.push_back(Region{c.name, r.start, std::min(r.end, c.length)});
    left.erase(it);
  }
  // What remains is reported in the map's key order, which is by name.
  for (const auto& [name, regions] : left) std::fprintf(stderr, "Unknown contig %s, ignored\n", name.c_str());
  return out;
}

std::vector<Region> buildTraversalList(const std::vector<Contig>& contigs, const IntervalList* intervals) {
  // The cast picks the RegionMap overload, which takes every contig whole.
  if (!intervals) return buildTraversalList(contigs, static_cast<const RegionMap*>(nullptr));
  // The map is local, but the regions built from it carry the contig list's names, so the result
  // stays valid after it is destroyed.
  const RegionMap map = intervals->toRegionMap();
  return buildTraversalList(contigs, &map);
}

int64_t buildPieceList(const std::vector<Region>& traversal, const std::vector<Contig>& contigs,
                       const DriverOptions& options, std::vector<Shard>& pieces) {
  pieces.clear();
  int64_t total = 0;
  // Outside sharded mode each traversal entry becomes one piece: its interval index is its
  // position, its shard number is 0, and it points back at the entry, so the traversal list must
  // outlive the pieces.
  if (options.mode != kModeSharded) {
    for (size_t i = 0; i < traversal.size(); ++i) {
      const Region& e = traversal[i];
      pieces.push_back(Shard{e.contig, e.start, e.end, static_cast<int32_t>(i), 0, &e});
      total += lengthOf(e.start, e.end);
    }
    return total;
  }

  // A merged copy, so the options stay untouched.
  RegionMap shards = options.shardRegions;
  mergeRegionMap(shards);

  // The shard regions of one run must form a single stretch of the genome:
  // at most one region per contig, each after the first starting at 0 on the
  // contig right after the previous one, which it must run to its end.
  const Region* prev = nullptr;
  // Example: with chr1 of length 100 followed by chr2, the regions chr1:50-100 and chr2:0-40 pass;
  // chr1:50-90 with chr2:0-40 throws, because 90 is short of 100.
  int32_t prevIndex = -1;
  for (size_t ci = 0; ci < contigs.size(); ++ci) {
    auto it = shards.find(contigs[ci].name ? contigs[ci].name : "");
    if (it == shards.end()) continue;
    const std::vector<Region>& regs = it->second;
    const Region& first = regs.front();
    if (prev) {
      const bool follows = static_cast<int32_t>(ci) == prevIndex + 1 &&
                           prev->end >= contigs[prevIndex].length && first.start == 0;
      if (!follows)
        throw RuntimeError(ERROR_MESSAGE("Discontinuity between shard %s and %s\n", prev->toString().c_str(),
                                         first.toString().c_str()));
    }
    // Two regions left on one contig after merging leave a gap between them.
    if (regs.size() > 1)
      throw RuntimeError(ERROR_MESSAGE("Discontinuity between shard %s and %s\n", regs[0].toString().c_str(),
                                       regs[1].toString().c_str()));
    prev = &regs.back();
    prevIndex = static_cast<int32_t>(ci);
  }

  // A static empty list, so `regs` points at something valid even for contigs that have no shard
  // region.
  static const std::vector<Region> kNone;
  const std::vector<Region>* regs = &kNone;
  const char* curContig = nullptr;
  size_t ri = 0;
  for (size_t i = 0; i < traversal.size(); ++i) {
    const Region& e = traversal[i];
    const int32_t index = static_cast<int32_t>(i);
    // `ri` resets only when the contig changes, so the forward-only scan below relies on one
    // contig's entries being consecutive and sorted by start.
    if (i == 0 || !sameContig(e.contig, curContig)) {
      curContig = e.contig;
      auto it = shards.find(e.contig ? e.contig : "");
      regs = it == shards.end() ? &kNone : &it->second;
      ri = 0;
    }
    // A NO_COOR entry gets at most one piece, clipped to its first shard region, and its bases are
    // not added to the total.
    if (isNoCoor(e.contig)) {
      if (ri < regs->size()) {
        const Region& r = (*regs)[ri];
        pieces.push_back(Shard{e.contig, std::max(r.start, e.start), std::min(r.end, e.end), index, 0, &e});
      }
      continue;
    }
    while (ri < regs->size() && (*regs)[ri].end <= e.start) ++ri;
    while (ri < regs->size()) {
      const Region& r = (*regs)[ri];
      if (e.end <= r.start) break;
      Shard piece{e.contig, std::max(e.start, r.start), std::min(e.end, r.end), index, 0, &e};
      pieces.push_back(piece);
      total += lengthOf(piece.start, piece.end);
      // Example: for the entry 100-500 with regions 0-200 and 300-800 the pieces are 100-200 and
      // 300-500. The scan moves past 0-200 but stays on 300-800 for the contig's next entry.
      if (e.end < r.end) break;  // the region carries on into the next entry
      ++ri;
    }
  }
  return total;
}

// ---------------------------------------------------------------------------
// ShardScheduler

ShardScheduler::ShardScheduler(const DriverOptions& options)
    : threadCount_(options.threadCount),
      groupRefLen_(options.groupRefLen),
      groupRefGap_(options.groupRefGap),
      interStealPolicy_(options.interStealPolicy),
      intraStealPolicy_(options.intraStealPolicy) {
  // Values outside these ranges are refused with InvalidArgument before any queue exists.
  if (threadCount_ < 1) refuseSetting("thread_count", threadCount_);
  if (interStealPolicy_ < 0 || interStealPolicy_ > 2)
    refuseSetting("inter_traverse_group_steal_policy", interStealPolicy_);
  if (intraStealPolicy_ < 0 || intraStealPolicy_ > 2)
    refuseSetting("intra_traverse_group_steal_policy", intraStealPolicy_);
  // One queue per worker index; `next` indexes this vector by thread.
  queues_.resize(threadCount_);
}

// A group gathers shards of one contig whose start lies within `groupRefGap_` of the end of the
// group's first shard. It closes once its span reaches `groupRefLen_` or right after a NO_COOR
// shard. Example: with length 2500, gap 1 and shards of 1000, the shard 0-1000 is joined by
// 1000-2000 (span 2000). 2000-3000 lies 1000 past the first shard's end, so it is stashed.
bool ShardScheduler::fillGroup(std::vector<Shard>& queue) {
  queue.clear();
  Shard first;
  int64_t span = 0;
  for (;;) {
    Shard s;
    // A shard stashed by the previous call starts the next group, possibly in another worker's
    // queue.
    if (lookAhead_.contig) {
      s = lookAhead_;
      lookAhead_ = Shard{};
    } else if (!nextRaw(&s)) {
      break;
    }
    if (queue.empty()) {
      first = s;
      span = int64_t{s.end} - s.start;
      queue.push_back(s);
    } else if (sameContig(s.contig, first.contig) && int64_t{s.start} - first.end <= groupRefGap_) {
      // The gap is measured from the group's first shard, not the previous one.
      span = int64_t{s.end} - first.start;
      queue.push_back(s);
    } else {
      lookAhead_ = s;
      break;
    }
    // A zero-length shard has a span of 0 and does not close the group by itself.
    if (span >= groupRefLen_ || isNoCoor(s.contig)) break;
  }
  return !queue.empty();
}

bool ShardScheduler::next(Shard* out, int thread) {
  // The lock is held for the whole call, so `fillGroup` and `nextRaw` run under it, as they
  // require.
  std::lock_guard<std::mutex> lock(mutex_);
  // Out-of-range workers take the queue whose front has the lowest shard number; if every queue is
  // empty, queue 0 is used and may be refilled.
  if (thread < 0 || thread >= threadCount_) {
    thread = 0;
    int32_t best = -1;
    for (int32_t q = 0; q < threadCount_; ++q) {
      if (queues_[q].empty()) continue;
      if (best < 0 || queues_[q].front().shardNumber < best) {
        best = queues_[q].front().shardNumber;
        thread = q;
      }
    }
  }
  std::vector<Shard>& queue = queues_[thread];
  // The worker's own queue comes first; an empty one is refilled with a new group before anything
  // is stolen.
  if (!queue.empty() || fillGroup(queue)) {
    *out = queue.front();
    queue.erase(queue.begin());
    return true;
  }

  // The generator is dry: take from another queue.
  int32_t victim = -1;
  // Policy 0 takes the shortest non-empty queue and policy 1 the longest; the strict comparisons
  // settle ties on the lowest index.
  if (interStealPolicy_ == 0) {
    for (int32_t q = 0; q < threadCount_; ++q)
      if (!queues_[q].empty() && (victim < 0 || queues_[q].size() < queues_[victim].size())) victim = q;
  } else if (interStealPolicy_ == 1) {
    for (int32_t q = 0; q < threadCount_; ++q)
      if (!queues_[q].empty() && (victim < 0 || queues_[q].size() > queues_[victim].size())) victim = q;
  } else {
    std::vector<int32_t> candidates;
    for (int32_t q = 0; q < threadCount_; ++q)
      if (!queues_[q].empty()) candidates.push_back(q);
    // Every thread draws from the same `randomState_`, under the mutex.
    if (!candidates.empty()) victim = candidates[nrand48(randomState_) % candidates.size()];
  }
  // Every queue is empty and cutting is done, so the worker is finished.
  if (victim < 0) return false;

  std::vector<Shard>& from = queues_[victim];
  size_t at = 0;
  // Policy 0 takes the victim's front, 1 its back and 2 a random position.
  if (intraStealPolicy_ == 1)
    at = from.size() - 1;
  else if (intraStealPolicy_ == 2)
    at = nrand48(randomState_) % from.size();
  *out = from[at];
  from.erase(from.begin() + at);
  return true;
}

// ---------------------------------------------------------------------------
// Sharder: cutting

Sharder::Sharder(const std::vector<Shard>& pieces, const DriverOptions& options)
    : ShardScheduler(options),
      pieces_(pieces),
      shardSize_(options.shardSize),
      countLimit_(options.schedulerCapacity),
      countResume_(static_cast<uint32_t>(0.8 * options.schedulerCapacity)),
      memoryLimit_(options.schedulerMemoryCapacity),
      memoryResume_(static_cast<int64_t>(0.8 * static_cast<double>(options.schedulerMemoryCapacity))),
      activeWalkers_(options.threadCount),
      startTime_(wallClockSeconds()) {
  // A shard size of 0 would cut the same empty shard forever.
  if (shardSize_ == 0) refuseSetting("traverse_param shard size", shardSize_);
  // NO_COOR pieces count here too, unlike the total returned by `buildPieceList`.
  for (const Shard& p : pieces_) totalBases_ += lengthOf(p.start, p.end);
  if (pieces_.empty()) {
    // With no pieces, `nextRaw` fails at once, and cursor interval -1 makes `takeReadyResults`
    // report that everything is merged.
    cur_ = curInterval_ = cursorInterval_ = -1;
    return;
  }
  const int32_t n = static_cast<int32_t>(pieces_.size());
  int32_t firstNoCoor = n;
  while (firstNoCoor > 0 && isNoCoor(pieces_[firstNoCoor - 1].contig)) --firstNoCoor;
  // Only when trailing NO_COOR pieces follow regular ones. Cutting then starts at them, and cursor
  // shard -1 keeps every key from counting as ready (shard numbers start at 0). It also switches
  // off the output bound until the regular pieces begin.
  if (firstNoCoor < n && firstNoCoor > 0) {
    // Unmapped reads are cut first so they overlap the regular shards, but
    // merged last: nothing may merge before the regular pieces start.
    cur_ = noCoorStart_ = firstNoCoor;
    cursorShard_ = -1;
  } else {
    cur_ = noCoorStart_ = 0;
    cursorShard_ = 0;
  }
  limit_ = n;
  pos_ = pieces_[cur_].start;
  curInterval_ = pieces_[cur_].intervalIndex;
  // The cursor begins at the first piece's interval, which is merged first.
  cursorInterval_ = pieces_[0].intervalIndex;
  int32_t maxInterval = 0;
  for (const Shard& p : pieces_) {
    // Interval indexes address `ranges_` and `hasPiece_`, so a negative one is refused.
    if (p.intervalIndex < 0) refuseSetting("interval index", p.intervalIndex);
    maxInterval = std::max(maxInterval, p.intervalIndex);
  }
  ranges_.assign(maxInterval + 1, {0, -1});
  hasPiece_.assign(maxInterval + 1, false);
  for (const Shard& p : pieces_) hasPiece_[p.intervalIndex] = true;
}

Sharder::~Sharder() {
  // Results that were filed but never merged are freed here.
  for (auto& [key, entry] : pending_)
    for (Algo::Result* r : entry.results) delete r;
}

// Cuts the next stretch of `shardSize_` bases, with consecutive shard numbers. Example: the piece
// 0-2500 with size 1000 gives 0-1000, 1000-2000 and 2000-2500.
bool Sharder::nextRaw(Shard* out) {
  if (cur_ < 0) return false;
  const Shard& piece = pieces_[cur_];
  *out = piece;
  out->start = pos_;
  // 64-bit so that a huge shard size cannot wrap past the piece end.
  const uint64_t after = uint64_t{pos_} + shardSize_;
  out->end = after > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(after);
  pos_ = out->end;
  out->shardNumber = nextShardNumber_++;
  // At a piece end the cut moves to the next piece. When the interval changes, the old interval's
  // range closes and the new one's opens at the next shard number.
  if (after >= piece.end) {
    out->end = piece.end;
    ++cur_;
    if (cur_ < limit_) {
      pos_ = pieces_[cur_].start;
      if (pieces_[cur_].intervalIndex != curInterval_) {
        ranges_[curInterval_].second = nextShardNumber_;
        curInterval_ = pieces_[cur_].intervalIndex;
        ranges_[curInterval_].first = nextShardNumber_;
      }
    } else if (noCoorStart_ == 0) {
      cur_ = -1;
      ranges_[curInterval_].second = nextShardNumber_;
      // The output thread may be waiting for cutting to end before it can return false.
      outputWake_.notify_one();
    } else {
      // The leading unmapped-read pieces are done; the regular ones follow.
      limit_ = noCoorStart_;
      cur_ = 0;
      noCoorStart_ = 0;
      pos_ = pieces_[0].start;
      if (pieces_[0].intervalIndex != curInterval_) {
        ranges_[curInterval_].second = nextShardNumber_;
        curInterval_ = pieces_[0].intervalIndex;
        ranges_[curInterval_].first = nextShardNumber_;
      }
      cursorInterval_ = pieces_[0].intervalIndex;
      cursorShard_ = ranges_[cursorInterval_].first;
    }
  }
  return true;
}

bool Sharder::next(Shard* out, int thread) {
  // `activeWalkers_` does not count walkers held in `shardDone`, so the last walker still running
  // takes the earliest shard. That moves the cursor and frees the others.
  if (activeWalkers_.load() < 2) thread = -1;
  return ShardScheduler::next(out, thread);
}

// ---------------------------------------------------------------------------
// Sharder: ordered hand-off

void Sharder::stepCursor() {
  ++cursorShard_;
  // At the end of an interval's range the cursor skips the intervals that hold no piece; past the
  // last one it becomes -1, meaning done.
  if (cursorShard_ != ranges_[cursorInterval_].second) return;
  const int32_t last = static_cast<int32_t>(ranges_.size()) - 1;
  do {
    ++cursorInterval_;
  } while (cursorInterval_ <= last && !hasPiece_[cursorInterval_]);
  if (cursorInterval_ > last)
    cursorInterval_ = -1;
  else
    cursorShard_ = ranges_[cursorInterval_].first;
}

void Sharder::advanceCursor() {
  // Called right after the entry at the cursor was filed: move over every
  // consecutive filed entry.
  stepCursor();
  for (;;) {
    if (cursorInterval_ < 0) return;
    auto it = pending_.find(Key{cursorInterval_, cursorShard_});
    if (it == pending_.end()) return;
    stepCursor();
  }
}

void Sharder::shardDone(const Shard& shard, const ResultList& results, const ShardStats& stats) {
  std::unique_lock<std::mutex> lock(mutex_);
  // While in here the walker does not count as active, which is what `next` and the wait below
  // look at.
  activeWalkers_.fetch_sub(1);
  int64_t bytes = 0;
  for (Algo::Result* r : results)
    if (r) bytes += static_cast<int64_t>(r->size());
  pendingBytes_ += bytes;
  userMicrosTotal_ += stats.userMicros;
  systemMicrosTotal_ += stats.systemMicros;
  reportProgress(shard);

  const Key key{shard.intervalIndex, shard.shardNumber};
  Pending& entry = pending_[key];
  for (Algo::Result* r : entry.results) delete r;  // a shard filed twice keeps its last results
  entry.shard = shard;
  entry.results = results;
  entry.bytes = bytes;
  // Only filing the shard at the cursor can move it; shards filed early wait in `pending_`.
  if (cursorInterval_ >= 0 && key == Key{cursorInterval_, cursorShard_}) advanceCursor();
  outputWake_.notify_one();

  // Output bound: hold a walker that runs too far ahead of the merge, unless
  // it is the last one still working.
  if (activeWalkers_.load() > 0) {
    // The predicate is checked again on each wake-up. Only shards past the cursor are held, so the
    // one the cursor waits on always gets through.
    walkerWake_.wait(lock, [&] {
      if (activeWalkers_.load() == 0) return true;
      const bool held = shard.shardNumber > cursorShard_ && cursorShard_ >= 0 &&
                        (pending_.size() > countLimit_ || pendingBytes_ > memoryLimit_);
      return !held;
    });
  }
  activeWalkers_.fetch_add(1);
}

bool Sharder::popReady(Shard& shard, ResultList& results) {
  if (pending_.empty()) return false;
  auto it = pending_.begin();
  const Key& key = it->first;
  // `pending_` is ordered by (interval, shard), so its first entry is the next to merge, and it is
  // ready once the cursor has passed it.
  const bool ready = cursorInterval_ == -1 || key.first < cursorInterval_ ||
                     (key.first == cursorInterval_ && key.second < cursorShard_);
  if (!ready) return false;
  shard = it->second.shard;
  results = std::move(it->second.results);
  pending_.erase(it);
  return true;
}

bool Sharder::takeReadyResults(std::vector<Shard>& shards, std::vector<ResultList>& results) {
  shards.clear();
  results.clear();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Shard s;
    ResultList r;
    while (popReady(s, r)) {
      shards.push_back(s);
      results.push_back(std::move(r));
    }
    // Everything ready is drained under one lock, in order.
    if (!shards.empty()) return true;
    // Cutting is done and the cursor is past the last interval, so nothing more can arrive.
    if (cur_ == -1 && cursorInterval_ == -1) return false;
    outputWake_.wait(lock);
  }
}

void Sharder::outputLoop(const std::vector<Algo*>& algos) {
  std::vector<Shard> shards;
  std::vector<ResultList> results;
  while (takeReadyResults(shards, results)) {
    for (size_t i = 0; i < shards.size(); ++i) {
      int64_t bytes = 0;
      ResultList& list = results[i];
      for (size_t a = 0; a < list.size(); ++a) {
        Algo::Result* r = list[a];
        if (!r) continue;
        // The list slot is cleared, so the result is held only by the merge call or freed here.
        list[a] = nullptr;
        bytes += static_cast<int64_t>(r->size());
        if (a < algos.size()) {
          algos[a]->merge(shards[i], r);
        } else {
          delete r;  // no algorithm to take it
        }
      }
      // The mutex is not held during merges, so walkers can file results meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      pendingBytes_ -= bytes;
      // Walkers resume only at 80% of the limits. With a count capacity of 1000000 they are held
      // above 1000000 entries and woken at 800000 or fewer.
      if (pending_.size() <= countResume_ && pendingBytes_ <= memoryResume_) walkerWake_.notify_all();
    }
  }
}

void Sharder::reportProgress(const Shard& shard) {
  if (g_progress == 0) return;
  // Compares 5% steps. Example: with 1000 bases total, 240 done gives step 4; after 20 more, 26%
  // is step 5 and a line is printed. With no bases the two sides are equal and nothing prints.
  const int64_t before = totalBases_ > 0 ? doneBases_ * 100 / totalBases_ / 5 : 20;
  doneBases_ += lengthOf(shard.start, shard.end);
  const int64_t now = totalBases_ > 0 ? doneBases_ * 100 / totalBases_ : 100;
  if (before >= now / 5) return;
  // A line prints only when `now` is at least 5, so the estimate below never divides by zero.
  const double elapsed = wallClockSeconds() - startTime_;
  std::fprintf(stderr,
               "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, sys %.1fs, "
               "output queue size %d\n",
               static_cast<int>(now), shard.contig ? shard.contig : "", static_cast<int>(shard.start + 1), elapsed,
               (100 - now) * elapsed / now, static_cast<int>(peakMemoryBytes() >> 20), userMicrosTotal_ / 1e6,
               systemMicrosTotal_ / 1e6, static_cast<int>(pending_.size()));
}

int64_t Sharder::doneBases() {
  // Readers take the mutex because the writers update these fields under it.
  std::lock_guard<std::mutex> lock(mutex_);
  return doneBases_;
}

size_t Sharder::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

int64_t Sharder::pendingBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pendingBytes_;
}

std::pair<int32_t, int32_t> Sharder::mergeCursor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {cursorInterval_, cursorShard_};
}

// ---------------------------------------------------------------------------
// Output thread

void outputThreadMain(OutputThreadArg arg) {
  prioritize();
  try {
    // The argument is a copy, so the algorithm list lives as long as this thread.
    arg.sharder->outputLoop(arg.algos);
  } catch (const Exception& e) {
    // Walkers held by the output bound would wait for this thread forever,
    // and half-merged outputs must not look complete: stop the process.
    failRun(e);
  }
}

// `std::thread` copies the argument, so only the Sharder it points at must outlive the thread.
std::thread startOutputThread(const OutputThreadArg& arg) { return std::thread(outputThreadMain, arg); }

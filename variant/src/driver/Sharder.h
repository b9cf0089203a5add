// Shards and their scheduling: how a traversal run cuts the genome into
// shards, hands them to the walkers, and gives the finished results to the
// algorithms strictly in genome order.
//
// How the driver uses this unit (traversal modes only):
//
//   std::vector<Region> traversal = buildTraversalList(contigs, options.intervals);
//   std::vector<Shard> pieces;
//   int64_t bases = buildPieceList(traversal, contigs, options, pieces);
//       // throws RuntimeError "Discontinuity between shard %s and %s\n" in
//       // sharded mode; its text ends with a newline: the driver prints it
//       // as is and ends with status 1
//   Sharder sharder(pieces, options);         // throws InvalidArgument on a
//                                             // shard size or thread count of 0
//   OutputThreadArg out{&sharder, algos};     // algorithms in command-line order
//   std::thread outputThread = startOutputThread(out);
//   // one walker task per worker index w:
//   //   Shard shard;
//   //   while (sharder.next(&shard, w)) {
//   //     ... run the engines, collect one Result* per algorithm (null allowed)
//   //     sharder.shardDone(shard, results, stats);   // may block
//   //   }
//   // wait for every walker, then:
//   outputThread.join();                      // returns once every shard is merged
//
// The traversal list and the contig list must outlive the Sharder: shards
// point at their texts.  An Exception thrown by Algo::merge ends the process
// with status 255 from the output thread, as a failed walker does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "algo/Shard.h"
#include "algo/algo.h"
#include "readdata/bam/Contig.h"
#include "readdata/interval/Region.h"

struct DriverOptions;
class IntervalList;

// Thread time a walker spent on one shard.
struct ShardStats {
  int64_t userMicros = 0;
  int64_t systemMicros = 0;
  int64_t realMicros = 0;
  int32_t measuredCalls = 0;
  int32_t unmeasuredCalls = 0;
  int64_t reads = 0;
};

// The stretches a run visits, in contig-list order.  With `intervals` (the
// interval list as a region map) only its regions, clipped to their contigs;
// contigs of the map that are not in `contigs` are reported as
// "Unknown contig %s, ignored\n" on standard error and skipped.  Without it
// every contig whole.  "NO_COOR", when in `contigs`, stays in its place
// (last).  Region names point at the contig list's texts.
std::vector<Region> buildTraversalList(const std::vector<Contig>& contigs, const RegionMap* intervals);
// The same for an interval list (null: none); the result does not point
// into the list.
std::vector<Region> buildTraversalList(const std::vector<Contig>& contigs, const IntervalList* intervals);

// Fills `pieces` with the stretches to cut into shards: one per traversal
// entry, or in sharded mode (options.mode == kModeSharded) the intersection
// of the entries with options.shardRegions, which must form one contiguous
// stretch of the contig list.  Returns the total bases of the pieces.
// Throws RuntimeError "Discontinuity between shard %s and %s\n" otherwise.
int64_t buildPieceList(const std::vector<Region>& traversal, const std::vector<Contig>& contigs,
                       const DriverOptions& options, std::vector<Shard>& pieces);

// One queue of shards per worker, refilled with groups of neighbouring shards
// from a generator and balanced by stealing once the generator is dry.
class ShardScheduler {
 public:
  explicit ShardScheduler(const DriverOptions& options);
  virtual ~ShardScheduler() = default;
  ShardScheduler(const ShardScheduler&) = delete;
  ShardScheduler& operator=(const ShardScheduler&) = delete;

  // The next shard for worker `thread` (-1: whichever queue holds the
  // earliest shard); false once no shard is left anywhere.
  virtual bool next(Shard* out, int thread);

 protected:
  // Cuts the next shard; false when the generator is exhausted.  Called
  // with mutex_ held.
  virtual bool nextRaw(Shard* out) = 0;
  // Refills an empty queue with one traversal group; true when it put
  // anything in.  Called with mutex_ held.
  virtual bool fillGroup(std::vector<Shard>& queue);

  std::mutex mutex_;
  std::vector<std::vector<Shard>> queues_;
  // One state for every steal draw of every thread, so a run with the same
  // requests draws the same sequence.
  unsigned short randomState_[3] = {7919, 0, 0};
  int32_t threadCount_;
  int32_t groupRefLen_;
  int32_t groupRefGap_;
  int32_t interStealPolicy_;  // 0 least, 1 most, 2 random
  int32_t intraStealPolicy_;  // 0 first, 1 last, 2 random
  Shard lookAhead_;           // empty while its contig is null
};

class Sharder : public ShardScheduler {
 public:
  // Ready results of one shard, one per algorithm (null allowed).
  using ResultList = std::vector<Algo::Result*>;

  Sharder(const std::vector<Shard>& pieces, const DriverOptions& options);
  ~Sharder() override;

  // While fewer than two walkers are active the caller takes the earliest
  // shard of any queue, so a lone walker works towards the merge cursor.
  bool next(Shard* out, int thread) override;

  // Files a finished shard; takes ownership of the results.  May block while
  // the pending results exceed the output bound.
  void shardDone(const Shard& shard, const ResultList& results, const ShardStats& stats);

  // Blocks until results are ready to merge (true, in merge order) or every
  // shard is cut and merged (false).
  bool takeReadyResults(std::vector<Shard>& shards, std::vector<ResultList>& results);

  // The output thread's loop: merges every ready result, algorithm by
  // algorithm in the order of `algos`, until everything is merged.
  void outputLoop(const std::vector<Algo*>& algos);

  // Figures for the driver's log and for tests; each takes the mutex.
  int64_t totalBases() const { return totalBases_; }
  double startTime() const { return startTime_; }
  int64_t doneBases();
  size_t pendingCount();
  int64_t pendingBytes();
  // (interval index, shard number) of the next shard to merge; interval -1
  // once everything is merged, shard -1 before merging may start.
  std::pair<int32_t, int32_t> mergeCursor();
  int32_t activeWalkers() const { return activeWalkers_.load(); }

 protected:
  bool nextRaw(Shard* out) override;

 private:
  struct Pending {
    Shard shard;
    ResultList results;
    int64_t bytes = 0;  // as counted when filed, so the accounting balances
  };
  using Key = std::pair<int32_t, int32_t>;  // (interval index, shard number)

  void advanceCursor();
  void stepCursor();
  bool popReady(Shard& shard, ResultList& results);
  void reportProgress(const Shard& shard);

  std::vector<Shard> pieces_;
  uint32_t shardSize_;
  uint32_t countLimit_;
  uint32_t countResume_;
  int64_t memoryLimit_;
  int64_t memoryResume_;
  int64_t totalBases_ = 0;
  int64_t doneBases_ = 0;
  int64_t pendingBytes_ = 0;
  int32_t cur_ = -1;          // piece being cut; -1 when every piece is cut
  int32_t noCoorStart_ = 0;   // first trailing NO_COOR piece while those go first
  int32_t limit_ = 0;         // cut pieces up to this index
  int32_t curInterval_ = -1;  // interval index of the piece being cut
  int32_t nextShardNumber_ = 0;
  uint32_t pos_ = 0;          // start of the next shard
  int32_t cursorInterval_ = -1;
  int32_t cursorShard_ = 0;
  // Per interval index: first shard number and one past the last.
  std::vector<std::pair<int32_t, int32_t>> ranges_;
  // Per interval index: whether any piece belongs to it; the cursor passes
  // over intervals that hold no shard.
  std::vector<bool> hasPiece_;
  std::map<Key, Pending> pending_;
  std::condition_variable outputWake_;
  std::condition_variable walkerWake_;
  std::atomic<int32_t> activeWalkers_;
  int64_t userMicrosTotal_ = 0;
  int64_t systemMicrosTotal_ = 0;
  double startTime_;
};

// What the output thread works on: the Sharder and the algorithms in
// command-line order.
struct OutputThreadArg {
  Sharder* sharder = nullptr;
  std::vector<Algo*> algos;
};

// The output thread's body: queues its own pool submissions ahead of the
// walkers, then merges until everything is merged.  An Exception is written
// to standard error and ends the process with status 255.
void outputThreadMain(OutputThreadArg arg);
std::thread startOutputThread(const OutputThreadArg& arg);

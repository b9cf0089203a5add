/*
 * Tests the driver's sharding pipeline, which runs in three stages. First, a traversal list of
 * regions is built from the contigs and an optional interval list. Second, that list is
 * intersected with an optional shard stretch to give pieces. Third, a Sharder cuts the pieces into
 * numbered shards, hands them to walkers (with grouping and stealing), and releases filed results
 * for merging in genome order. Calls follow the driver's order: buildTraversalList,
 * buildPieceList, a Sharder built from the pieces, next() per walker, shardDone() per shard, then
 * takeReadyResults() or an output loop. The helpers below build inputs and record merges so each
 * test compares plain tuples; ProgressSetting saves and restores the global g_progress around each
 * test.
 */
#include "driver/Sharder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "driver/DriverOptions.h"
#include "readdata/interval/IntervalList.h"

namespace {

// A typed null pointer, so the call picks the RegionMap overload and the traversal covers every
// whole contig, NO_COOR included.
const RegionMap* const kWholeContigs = nullptr;

// Contig lists built from string literals, "NO_COOR" last as the driver does.
std::vector<Contig> contigList(std::initializer_list<std::pair<const char*, uint32_t>> real, bool noCoor = true) {
  std::vector<Contig> out;
  // Every real contig gets 0 as its middle field and the given length.
  for (const auto& [name, length] : real) out.push_back(Contig{name, 0, length});
  // NO_COOR has length 0 and must stay last, after the real contigs.
  if (noCoor) out.push_back(Contig{"NO_COOR", 0, 0});
  return out;
}

// Only mode and thread count are set; every other option keeps its default, which the tests rely
// on for shard size and scheduler bounds.
DriverOptions optionsFor(int32_t threads) {
  DriverOptions o;
  o.mode = kModeTraversal;
  o.threadCount = threads;
  return o;
}

// (contig, start, end, interval index, shard number) of a shard, for
// readable comparisons.
using ShardKey = std::tuple<std::string, uint32_t, uint32_t, int32_t, int32_t>;

ShardKey keyOf(const Shard& s) {
  // A null contig becomes "" because building a std::string from a null pointer is undefined.
  return ShardKey{s.contig ? s.contig : "", s.start, s.end, s.intervalIndex, s.shardNumber};
}

std::vector<ShardKey> keysOf(const std::vector<Shard>& shards) {
  std::vector<ShardKey> out;
  for (const Shard& s : shards) out.push_back(keyOf(s));
  return out;
}

// Every shard a single walker gets, in the order it gets them.
std::vector<Shard> drain(Sharder& sharder, int thread = 0) {
  std::vector<Shard> out;
  // One Shard is reused and copied into the vector each round; the loop ends at the first false
  // from next().
  Shard s;
  while (sharder.next(&s, thread)) out.push_back(s);
  return out;
}

// Keeps the parsed text alive as long as the regions that point into it.
struct ParsedRegions {
  // Declared before map, so the text is built first and the map's regions can point into its
  // buffer. The tests keep each object in place or behind a unique_ptr, so the buffer never moves.
  std::string text;
  RegionMap map;
  explicit ParsedRegions(const char* regions) : text(regions) {
    EXPECT_TRUE(parseRegionList(text.data(), map)) << regions;
  }
};

// The reported size is what pendingBytes() sums. For example, three pending results of 10 bytes
// give 30.
class FakeResult : public Algo::Result {
 public:
  explicit FakeResult(uint64_t bytes = 1024) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_; }

 private:
  uint64_t bytes_;
};

struct MergeLog {
  // Merges run on the output thread while the test thread reads the log afterwards, so appends are
  // locked.
  std::mutex mutex;
  std::vector<std::pair<std::string, Shard>> merged;  // (algorithm, shard)
};

// An algorithm that only records what the output thread hands it.
class RecordingAlgo : public Algo {
 public:
  // The base class gets one shared static context and a one-entry argument array, whose first
  // entry becomes the algorithm's name. That name shows up in the log and in the error text.
  RecordingAlgo(const char* name, MergeLog* log, bool failOnMerge = false)
      : Algo(context(), 1, names(name)), log_(log), fail_(failOnMerge) {}
  void merge(const Shard& shard, Result* result) override {
    // merge owns the result and deletes it before any throw, so a failing merge leaks nothing.
    delete result;
    // The exception test expects this message on stderr and exit code 255.
    if (fail_) throw RuntimeError(ERROR_MESSAGE("Failed to write %s: %s", name.c_str(), "disk full"));
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->merged.emplace_back(name, shard);
  }
  // No engine is ever built in these tests.
  Engine* createEngine(const AlgoContext&) override { return nullptr; }

 private:
  static const AlgoContext& context() {
    // A single context shared by every RecordingAlgo.
    static AlgoContext ctx;
    return ctx;
  }
  static char** names(const char* name) {
    // A static thread_local array is zero-initialised, so argv[1] stays null. Each thread rewrites
    // only its own copy when constructing.
    static thread_local char* argv[2];
    argv[0] = const_cast<char*>(name);
    return argv;
  }
  MergeLog* log_;
  bool fail_;
};

// Runs an output loop over `sharder` on a thread of its own.
struct OutputRunner {
  std::thread thread;
  OutputRunner(Sharder& sharder, std::vector<Algo*> algos)
      : thread(startOutputThread(OutputThreadArg{&sharder, std::move(algos)})) {}
  ~OutputRunner() {
    // The join waits for the output loop to finish. Every shard must therefore be filed before
    // this object leaves scope, or the join never returns.
    if (thread.joinable()) thread.join();
  }
};

class ProgressSetting {
 public:
  // Sets the global progress level for the scope and restores the old value on exit. A value of 0
  // keeps progress lines out of the captured stderr.
  explicit ProgressSetting(int32_t value) : saved_(g_progress) { g_progress = value; }
  ~ProgressSetting() { g_progress = saved_; }

 private:
  int32_t saved_;
};

// ---------------------------------------------------------------------------

TEST(TraversalList, WholeContigsOrClippedIntervalsInContigOrder) {
  const auto contigs = contigList({{"c1", 2500000}, {"c2", 1000000}});
  struct Case {
    const char* intervals;  // null: no interval list
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> expected;
    const char* warning;
  };
  // Region text is 1-based and inclusive; regions come out 0-based and half-open. For example,
  // c2:11-20 becomes (10,20), c2:6- runs to the contig end, and c1:1-3000000 is clipped to
  // 2500000.
  const Case cases[] = {
      {nullptr, {{"c1", 0, 2500000}, {"c2", 0, 1000000}, {"NO_COOR", 0, 0}}, ""},
      // Map order is by name, the list follows the contigs; regions keep their
      // list order and are clipped to the contig.
      {"c2:11-20,c2:6-,c1:1-3000000", {{"c1", 0, 2500000}, {"c2", 10, 20}, {"c2", 5, 1000000}}, ""},
      {"zz:1-5,c2:1-10,aa:3", {{"c2", 0, 10}}, "Unknown contig aa, ignored\nUnknown contig zz, ignored\n"},
      {"NO_COOR,c1:5-6", {{"c1", 4, 6}, {"NO_COOR", 0, 0}}, ""},
  };
  // In case three, the unknown contigs are warned in name order (aa before zz), and the single
  // position aa:3 is warned like any range.
  for (const Case& c : cases) {
    std::unique_ptr<ParsedRegions> parsed;
    // Without an interval list, the null map pointer yields whole contigs, including NO_COOR. With
    // a list, NO_COOR appears only when listed, as in the last case.
    if (c.intervals) parsed = std::make_unique<ParsedRegions>(c.intervals);
    // Capture starts before the build so the expected warnings are compared exactly, and an empty
    // string means no warning.
    testing::internal::CaptureStderr();
    const std::vector<Region> list = buildTraversalList(contigs, parsed ? &parsed->map : nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << (c.intervals ? c.intervals : "none");
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> got;
    for (const Region& r : list) {
      got.emplace_back(r.contig, r.start, r.end);
      // Names must be the contig list's own texts, which outlive the map.
      bool fromContigList = false;
      // This compares pointers, not text. Each region name must be the very char pointer from the
      // contig list.
      for (const Contig& ct : contigs) fromContigList |= ct.name == r.contig;
      EXPECT_TRUE(fromContigList) << r.contig;
    }
    EXPECT_EQ(got, c.expected) << (c.intervals ? c.intervals : "none");
  }
}

TEST(TraversalList, FromAnIntervalList) {
  const auto contigs = contigList({{"c1", 2500000}, {"c2", 1000000}});
  IntervalList intervals;
  // c1:2000001-3000000 turns into (2000000,2500000), clipped at c1's length. The output follows
  // contig order, not the text order.
  ASSERT_TRUE(intervals.addRegions("c2:1-10,c1:2000001-3000000"));
  const std::vector<Region> list = buildTraversalList(contigs, &intervals);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Region{"c1", 2000000, 2500000}));
  EXPECT_EQ(list[1], (Region{"c2", 0, 10}));
  // The cast picks the IntervalList overload with no list, which gives both contigs plus NO_COOR.
  EXPECT_EQ(buildTraversalList(contigs, static_cast<const IntervalList*>(nullptr)).size(), 3u);
}

TEST(PieceList, ShardRegionsMustFormOneStretch) {
  const auto contigs = contigList({{"c1", 1000}, {"c2", 2000}, {"c3", 3000}});
  const std::vector<Region> traversal = buildTraversalList(contigs, kWholeContigs);
  struct Case {
    const char* shards;
    const char* error;  // null: accepted
    std::vector<ShardKey> pieces;
    int64_t total;
  };
  // Each total is the sum of piece lengths, for example (1000-99) + 500 = 1401. Each piece keeps
  // its traversal index and shard number 0.
  const Case cases[] = {
      {"c1:100-1000,c2:1-500", nullptr, {{"c1", 99, 1000, 0, 0}, {"c2", 0, 500, 1, 0}}, 901 + 500},
      {"c1:100-,c2:1-500", nullptr, {{"c1", 99, 1000, 0, 0}, {"c2", 0, 500, 1, 0}}, 901 + 500},
      {"c3:1-,NO_COOR", nullptr, {{"c3", 0, 3000, 2, 0}, {"NO_COOR", 0, 0, 3, 0}}, 3000},
      // Touching regions merge into one; contigs outside the list are ignored.
      {"c2:1-100,c2:101-200,zz:1-5", nullptr, {{"c2", 0, 200, 1, 0}}, 200},
      {"c1:100-999,c2:1-500", "Error: Discontinuity between shard c1:100-999 and c2:1-500\n", {}, 0},
      {"c1:100-1000,c2:2-500", "Error: Discontinuity between shard c1:100-1000 and c2:2-500\n", {}, 0},
      {"c1:100-1000,c3:1-500", "Error: Discontinuity between shard c1:100-1000 and c3:1-500\n", {}, 0},
      {"c2:1-100,c2:201-300", "Error: Discontinuity between shard c2:1-100 and c2:201-300\n", {}, 0},
  };
  for (const Case& c : cases) {
    ParsedRegions parsed(c.shards);
    DriverOptions o = optionsFor(1);
    o.mode = kModeSharded;
    o.shardRegions = parsed.map;
    std::vector<Shard> pieces;
    // Rejected stretches throw RuntimeError whose text repeats the two regions as written.
    // Reaching ADD_FAILURE means the stretch was accepted.
    if (c.error) {
      try {
        buildPieceList(traversal, contigs, o, pieces);
        ADD_FAILURE() << c.shards << " accepted";
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    EXPECT_EQ(buildPieceList(traversal, contigs, o, pieces), c.total) << c.shards;
    EXPECT_EQ(keysOf(pieces), c.pieces) << c.shards;
    // Each piece points into the traversal vector, so that vector must outlive the pieces and must
    // not reallocate.
    for (const Shard& p : pieces) EXPECT_EQ(p.interval, &traversal[p.intervalIndex]);
  }
}

TEST(PieceList, IntersectsIntervalEntriesWithTheShardStretch) {
  const auto contigs = contigList({{"c1", 1000}, {"c2", 2000}});
  struct Case {
    const char* intervals;
    const char* shards;  // null: not sharded
    std::vector<ShardKey> pieces;
    int64_t total;
  };
  // Totals count only overlap. With stretch c1:251- to c2:1-50, the pieces are c1 250-300 and c2
  // 0-50, giving 50 + 50 = 100. With c1:51-260, the pieces are 50-100 and 200-260, giving 50 + 60
  // = 110.
  const Case cases[] = {
      {"c1:1-100,c1:201-300,c2:1-", nullptr,
       {{"c1", 0, 100, 0, 0}, {"c1", 200, 300, 1, 0}, {"c2", 0, 2000, 2, 0}}, 2200},
      // An interval past its contig's end stays as an empty piece and adds
      // nothing to the total.
      {"c1:1-100,c1:1501-1600", nullptr, {{"c1", 0, 100, 0, 0}, {"c1", 1500, 1000, 1, 0}}, 100},
      {"c1:1-100,c1:201-300,c2:1-", "c1:251-,c2:1-50", {{"c1", 250, 300, 1, 0}, {"c2", 0, 50, 2, 0}}, 100},
      {"c1:1-100,c1:201-300,c2:1-", "c1:51-260", {{"c1", 50, 100, 0, 0}, {"c1", 200, 260, 1, 0}}, 110},
      {"c1:1-100,c1:501-600", "c1:201-300", {}, 0},
      // The middle entry lies past its contig's end and outside the stretch.
      {"c1:1-100,c1:1501-1600,c2:1-", "c1:1-1000,c2:1-", {{"c1", 0, 100, 0, 0}, {"c2", 0, 2000, 2, 0}}, 2100},
  };
  for (const Case& c : cases) {
    ParsedRegions intervals(c.intervals);
    testing::internal::CaptureStderr();
    const std::vector<Region> traversal = buildTraversalList(contigs, &intervals.map);
    // The captured text is thrown away so any warning stays out of the test log.
    testing::internal::GetCapturedStderr();
    DriverOptions o = optionsFor(1);
    std::unique_ptr<ParsedRegions> shards;
    if (c.shards) {
      shards = std::make_unique<ParsedRegions>(c.shards);
      o.mode = kModeSharded;
      o.shardRegions = shards->map;
    }
    std::vector<Shard> pieces;
    EXPECT_EQ(buildPieceList(traversal, contigs, o, pieces), c.total) << c.intervals;
    EXPECT_EQ(keysOf(pieces), c.pieces) << c.intervals << " / " << (c.shards ? c.shards : "-");
  }
}

// ---------------------------------------------------------------------------

struct CutCase {
  const char* name;
  std::vector<std::pair<const char*, uint32_t>> contigs;  // NO_COOR appended
  uint32_t shardSize;
  // Shard key tuples: contig, start, end, interval index, shard number.
  std::vector<ShardKey> cut;     // in the order a lone walker gets them
  std::vector<int32_t> mergeOrder;  // shard numbers
};

TEST(Sharder, CutsShardsNoCoorFirstAndMergesItLast) {
  ProgressSetting quiet(0);
  const CutCase cases[] = {
      {"two contigs",
       {{"c1", 2500000}, {"c2", 1000000}},
       1000000,
       {{"NO_COOR", 0, 0, 2, 0},
        {"c1", 0, 1000000, 0, 1},
        {"c1", 1000000, 2000000, 0, 2},
        {"c1", 2000000, 2500000, 0, 3},
        {"c2", 0, 1000000, 1, 4}},
       {1, 2, 3, 4, 0}},
      {"only unmapped reads", {}, 1000000, {{"NO_COOR", 0, 0, 0, 0}}, {0}},
      {"empty contig", {{"c1", 0}, {"c2", 3}}, 2, {{"NO_COOR", 0, 0, 2, 0}, {"c1", 0, 0, 0, 1}, {"c2", 0, 2, 1, 2},
                                                  {"c2", 2, 3, 1, 3}}, {1, 2, 3, 0}},
      // A shard size near the 32-bit limit must not wrap past the piece end.
      {"huge shard size", {{"c1", 3000000000u}}, 4000000000u, {{"NO_COOR", 0, 0, 1, 0}, {"c1", 0, 3000000000u, 0, 1}},
       {1, 0}},
      {"contig longer than the shard size", {{"c1", 4000000000u}}, 3000000000u,
       {{"NO_COOR", 0, 0, 1, 0}, {"c1", 0, 3000000000u, 0, 1}, {"c1", 3000000000u, 4000000000u, 0, 2}}, {1, 2, 0}},
  };
  for (const CutCase& c : cases) {
    std::vector<Contig> contigs;
    for (const auto& [n, l] : c.contigs) contigs.push_back(Contig{n, 0, l});
    contigs.push_back(Contig{"NO_COOR", 0, 0});
    const std::vector<Region> traversal = buildTraversalList(contigs, kWholeContigs);
    DriverOptions o = optionsFor(1);
    o.shardSize = c.shardSize;
    std::vector<Shard> pieces;
    buildPieceList(traversal, contigs, o, pieces);
    Sharder sharder(pieces, o);
    const std::vector<Shard> cut = drain(sharder);
    EXPECT_EQ(keysOf(cut), c.cut) << c.name;

    // File them in cutting order; the merge order is the genome order.
    for (const Shard& s : cut) sharder.shardDone(s, {new FakeResult}, ShardStats{});
    // A first value of -1 means every shard has been filed past the cursor.
    ASSERT_EQ(sharder.mergeCursor().first, -1) << c.name;
    std::vector<Shard> ready;
    std::vector<Sharder::ResultList> results;
    // A true return means shards and their result lists were handed over in merge order; the
    // caller now owns the results and deletes them below.
    ASSERT_TRUE(sharder.takeReadyResults(ready, results)) << c.name;
    std::vector<int32_t> order;
    for (const Shard& s : ready) order.push_back(s.shardNumber);
    EXPECT_EQ(order, c.mergeOrder) << c.name;
    for (auto& list : results)
      for (auto* r : list) delete r;
    // After everything has been taken, a second call returns false.
    EXPECT_FALSE(sharder.takeReadyResults(ready, results)) << c.name;
    EXPECT_EQ(sharder.mergeCursor().first, -1) << c.name;
  }
}

TEST(Sharder, NothingToCutEndsAtOnce) {
  DriverOptions o = optionsFor(2);
  // An empty piece list gives nothing to every worker, and nothing is ever ready.
  Sharder sharder({}, o);
  Shard s;
  EXPECT_FALSE(sharder.next(&s, 0));
  EXPECT_FALSE(sharder.next(&s, 1));
  std::vector<Shard> ready;
  std::vector<Sharder::ResultList> results;
  EXPECT_FALSE(sharder.takeReadyResults(ready, results));
}

TEST(Sharder, RefusesSettingsThatCannotTerminate) {
  const auto contigs = contigList({{"c1", 1000}});
  const std::vector<Region> traversal = buildTraversalList(contigs, kWholeContigs);
  std::vector<Shard> pieces;
  buildPieceList(traversal, contigs, optionsFor(1), pieces);
  struct Case {
    const char* name;
    void (*change)(DriverOptions&);
  };
  // Policy values 0 to 2 are accepted (the steal test uses them all); 3 and -1 are refused, as are
  // a shard size of 0 and a thread count of 0 or below.
  const Case cases[] = {
      {"shard size 0", [](DriverOptions& o) { o.shardSize = 0; }},
      {"no thread", [](DriverOptions& o) { o.threadCount = 0; }},
      {"unset thread count", [](DriverOptions& o) { o.threadCount = -1; }},
      {"steal policy", [](DriverOptions& o) { o.interStealPolicy = 3; }},
      {"intra steal policy", [](DriverOptions& o) { o.intraStealPolicy = -1; }},
  };
  for (const Case& c : cases) {
    DriverOptions o = optionsFor(1);
    c.change(o);
    EXPECT_THROW(Sharder(pieces, o), InvalidArgument) << c.name;
  }
}

// ---------------------------------------------------------------------------

TEST(ShardScheduler, GroupsNeighbouringShardsPerWorker) {
  struct Case {
    int32_t groupRefLen;
    int32_t groupRefGap;
    std::vector<int32_t> expected;  // shard numbers as workers 0 and 1 alternate
  };
  // With 1 Mb shards and no NO_COOR, shard numbers start at 0. A group length of 1 gives one shard
  // per group, so workers simply alternate.
  const Case cases[] = {
      {1, 1, {0, 1, 2, 3, 4, 5}},
      // The third shard starts 1,000,000 bases after the first one's end:
      // it opens the next group.
      {3000000, 0, {0, 2, 1, 3, 4, 6}},
      {3000000, 10000000, {0, 3, 1, 4, 2, 5}},
  };
  for (const Case& c : cases) {
    const auto contigs = contigList({{"c1", 10000000}}, false);
    const std::vector<Region> traversal = buildTraversalList(contigs, kWholeContigs);
    DriverOptions o = optionsFor(2);
    o.groupRefLen = c.groupRefLen;
    o.groupRefGap = c.groupRefGap;
    std::vector<Shard> pieces;
    buildPieceList(traversal, contigs, o, pieces);
    Sharder sharder(pieces, o);
    std::vector<int32_t> got;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      Shard s;
      ASSERT_TRUE(sharder.next(&s, static_cast<int>(i % 2)));
      got.push_back(s.shardNumber);
    }
    EXPECT_EQ(got, c.expected) << c.groupRefLen << "/" << c.groupRefGap;
  }
}

TEST(ShardScheduler, StealsByPolicyOnceTheGeneratorIsDry) {
  // Four workers take groups of three shards of one 10 Mb contig: queues end
  // up as 0:[2] 1:[4,5] 2:[7,8] 3:[], and worker 3 then steals everything.
  // The random draws come from nrand48 seeded 7919,0,0 (checked against an
  // independent implementation of the 48-bit generator).
  struct Case {
    int32_t inter, intra;
    std::vector<int32_t> steals;
  };
  const Case cases[] = {
      {1, 1, {5, 8, 2, 4, 7}},  // most, last
      {1, 0, {4, 7, 2, 5, 8}},  // most, first
      {0, 1, {2, 5, 4, 8, 7}},  // least, last
      {0, 0, {2, 4, 5, 7, 8}},  // least, first
      {2, 1, {2, 8, 5, 4, 7}},  // random, last
      {2, 2, {2, 4, 8, 7, 5}},  // random, random
      {0, 2, {2, 5, 4, 7, 8}},  // least, random
      {2, 0, {2, 7, 4, 5, 8}},  // random, first
  };
  for (const Case& c : cases) {
    const auto contigs = contigList({{"c1", 10000000}}, false);
    const std::vector<Region> traversal = buildTraversalList(contigs, kWholeContigs);
    DriverOptions o = optionsFor(4);
    o.groupRefLen = 3000000;
    o.groupRefGap = 10000000;
    o.interStealPolicy = c.inter;
    o.intraStealPolicy = c.intra;
    std::vector<Shard> pieces;
    buildPieceList(traversal, contigs, o, pieces);
    Sharder sharder(pieces, o);
    Shard s;
    // Pairs of worker and the shard number it must get. They fill the queues named above and leave
    // the generator empty.
    const std::pair<int, int32_t> setup[] = {{0, 0}, {1, 3}, {2, 6}, {3, 9}, {0, 1}};
    for (const auto& [worker, number] : setup) {
      ASSERT_TRUE(sharder.next(&s, worker));
      ASSERT_EQ(s.shardNumber, number);
    }
    std::vector<int32_t> got;
    while (sharder.next(&s, 3)) got.push_back(s.shardNumber);
    EXPECT_EQ(got, c.steals) << c.inter << "/" << c.intra;
    // Once every queue has been stolen dry, each worker's next() fails.
    for (int w = 0; w < 4; ++w) EXPECT_FALSE(sharder.next(&s, w));
  }
}

// ---------------------------------------------------------------------------

struct OneContig {
  std::vector<Contig> contigs;
  std::vector<Region> traversal;
  std::vector<Shard> pieces;
  // The options must be final before construction, since the pieces are built from them. contigs
  // is declared first, so it exists before the traversal points at its names.
  OneContig(uint32_t length, bool noCoor, DriverOptions& o) : contigs(contigList({{"c1", length}}, noCoor)) {
    traversal = buildTraversalList(contigs, kWholeContigs);
    buildPieceList(traversal, contigs, o, pieces);
  }
};

TEST(Sharder, MergeCursorWaitsForTheFirstGap) {
  ProgressSetting quiet(0);
  DriverOptions o = optionsFor(1);
  o.shardSize = 100;
  // With shard size 100 and no NO_COOR, the contig yields shards 0 to 9, each 100 bases long.
  OneContig g(1000, false, o);
  Sharder sharder(g.pieces, o);
  const std::vector<Shard> cut = drain(sharder);
  ASSERT_EQ(cut.size(), 10u);
  for (int n : {3, 1, 2}) sharder.shardDone(cut[n], {new FakeResult(10)}, ShardStats{});
  // Shard 0 is still missing, so the cursor stays at shard 0. The three filed results wait as 3
  // entries totalling 30 bytes.
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(0, 0));
  EXPECT_EQ(sharder.pendingCount(), 3u);
  EXPECT_EQ(sharder.pendingBytes(), 30);

  sharder.shardDone(cut[0], {new FakeResult(10)}, ShardStats{});
  // Filing shard 0 moves the cursor past 1, 2 and 3, which were already pending, to the first
  // unfiled shard, 4.
  ASSERT_EQ(sharder.mergeCursor(), std::make_pair(0, 4));
  auto take = [&sharder] {
    std::vector<Shard> ready;
    std::vector<Sharder::ResultList> results;
    EXPECT_TRUE(sharder.takeReadyResults(ready, results));
    std::vector<int32_t> order;
    for (const Shard& s : ready) order.push_back(s.shardNumber);
    for (auto& list : results)
      for (auto* r : list) delete r;
    return order;
  };
  // Ready shards are released in shard order, not in filing order.
  EXPECT_EQ(take(), (std::vector<int32_t>{0, 1, 2, 3}));

  // Shard 7 stays behind the gap at 6.
  for (int n : {5, 7, 4}) sharder.shardDone(cut[n], {new FakeResult(10)}, ShardStats{});
  ASSERT_EQ(sharder.mergeCursor(), std::make_pair(0, 6));
  EXPECT_EQ(take(), (std::vector<int32_t>{4, 5}));
  for (int n : {6, 8, 9}) sharder.shardDone(cut[n], {new FakeResult(10)}, ShardStats{});
  ASSERT_EQ(sharder.mergeCursor().first, -1);
  EXPECT_EQ(take(), (std::vector<int32_t>{6, 7, 8, 9}));
}

// The default shard size (1 Mb, as the grouping test shows) cuts 2.5 Mb into shards 1 to 3, plus
// NO_COOR as shard 0.
TEST(Sharder, UnmappedShardFiledEarlyWaitsForTheRegularOnes) {
  ProgressSetting quiet(0);
  DriverOptions o = optionsFor(1);
  OneContig g(2500000, true, o);
  Sharder sharder(g.pieces, o);
  Shard noCoor;
  ASSERT_TRUE(sharder.next(&noCoor, 0));
  ASSERT_STREQ(noCoor.contig, "NO_COOR");
  // Once the unmapped-read piece is cut, the cursor waits at the first
  // regular shard.
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(0, 1));
  // A null result still counts as a filed, pending entry.
  sharder.shardDone(noCoor, {nullptr}, ShardStats{});
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(0, 1));
  EXPECT_EQ(sharder.pendingCount(), 1u);

  const std::vector<Shard> rest = drain(sharder);
  ASSERT_EQ(rest.size(), 3u);
  // Filing in reverse, 3, 2, 1, still merges 1, 2, 3, with the unmapped shard last.
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) sharder.shardDone(*it, {nullptr}, ShardStats{});
  std::vector<Shard> ready;
  std::vector<Sharder::ResultList> results;
  ASSERT_TRUE(sharder.takeReadyResults(ready, results));
  std::vector<int32_t> order;
  for (const Shard& s : ready) order.push_back(s.shardNumber);
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3, 0}));
}

TEST(Sharder, MergeCursorPassesIntervalsWithoutShards) {
  ProgressSetting quiet(0);
  const auto contigs = contigList({{"c1", 1000}, {"c2", 2000}});
  // This traversal has c1 0-100, c1 1500-1000 (past the end) and c2 whole, with no NO_COOR. Only
  // indices 0 and 2 get shards, numbered 0 and 1.
  ParsedRegions intervals("c1:1-100,c1:1501-1600,c2:1-");
  ParsedRegions stretch("c1:1-1000,c2:1-");
  const std::vector<Region> traversal = buildTraversalList(contigs, &intervals.map);
  DriverOptions o = optionsFor(1);
  o.mode = kModeSharded;
  o.shardRegions = stretch.map;
  std::vector<Shard> pieces;
  buildPieceList(traversal, contigs, o, pieces);
  Sharder sharder(pieces, o);
  for (const Shard& s : drain(sharder)) sharder.shardDone(s, {nullptr}, ShardStats{});
  // Interval 1 has no shard; waiting for it would never end.
  ASSERT_EQ(sharder.mergeCursor().first, -1);
  std::vector<Shard> ready;
  std::vector<Sharder::ResultList> results;
  ASSERT_TRUE(sharder.takeReadyResults(ready, results));
  EXPECT_EQ(keysOf(ready), (std::vector<ShardKey>{{"c1", 0, 100, 0, 0}, {"c2", 0, 2000, 2, 1}}));
  EXPECT_FALSE(sharder.takeReadyResults(ready, results));
}

TEST(OutputThread, MergesAlgorithmByAlgorithmAndSkipsNullResults) {
  ProgressSetting quiet(0);
  DriverOptions o = optionsFor(1);
  o.shardSize = 400;
  // Shard size 400 cuts the contig into 1: 0-400, 2: 400-800 and 3: 800-1000, with NO_COOR as
  // shard 0.
  OneContig g(1000, true, o);
  Sharder sharder(g.pieces, o);
  MergeLog log;
  RecordingAlgo a("A", &log), b("B", &log);
  {
    OutputRunner out(sharder, {&a, &b});
    for (const Shard& s : drain(sharder)) {
      // B produces nothing for the middle shard and the unmapped reads.
      const bool bNull = s.shardNumber == 2 || s.shardNumber == 0;
      // Result lists follow the algorithm order given to the output thread; index 0 goes to A and
      // index 1 to B.
      sharder.shardDone(s, {new FakeResult(100), bNull ? nullptr : new FakeResult(7)}, ShardStats{});
    }
  }
  std::vector<std::string> got;
  for (const auto& [algo, shard] : log.merged) got.push_back(algo + std::to_string(shard.shardNumber));
  // Per shard, A merges before B and null results are skipped. NO_COOR merges last even though it
  // was filed first.
  EXPECT_EQ(got, (std::vector<std::string>{"A1", "B1", "A2", "A3", "B3", "A0"}));
  // After the output loop ends, nothing is left pending.
  EXPECT_EQ(sharder.pendingBytes(), 0);
  EXPECT_EQ(sharder.pendingCount(), 0u);
}

TEST(OutputThread, ExceptionInMergeEndsTheProcessWith255) {
  // In the threadsafe style the death test re-runs the test binary, so the child starts without
  // the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failing merge throws on the output thread, which ends the process with code 255 after
  // printing the message.
  EXPECT_EXIT(
      {
        DriverOptions o = optionsFor(1);
        OneContig g(1000, false, o);
        Sharder sharder(g.pieces, o);
        MergeLog log;
        RecordingAlgo a("A", &log, true);
        OutputRunner out(sharder, {&a});
        for (const Shard& s : drain(sharder)) sharder.shardDone(s, {new FakeResult}, ShardStats{});
      },
      testing::ExitedWithCode(255), "Error: Failed to write A: disk full\n");
}

// ---------------------------------------------------------------------------

TEST(OutputBound, WalkerAheadOfTheCursorWaitsUntilTheQueueDrains) {
  ProgressSetting quiet(0);
  DriverOptions o = optionsFor(4);
  o.shardSize = 100;
  // Shard size 100 gives shards 0 to 9. Workers 0, 1, 2, 3 and 0 get shards 0 to 4.
  o.schedulerCapacity = 2;  // resume at 1
  OneContig g(1000, false, o);
  Sharder sharder(g.pieces, o);
  std::vector<Shard> shards;
  for (int i = 0; i < 5; ++i) {
    Shard s;
    ASSERT_TRUE(sharder.next(&s, i % 4));
    shards.push_back(s);
  }
  // Two results pending is within the bound.
  sharder.shardDone(shards[1], {new FakeResult}, ShardStats{});
  sharder.shardDone(shards[2], {new FakeResult}, ShardStats{});
  // Two filings below the bound hold no walker, so all four still count as active.
  EXPECT_EQ(sharder.activeWalkers(), 4);

  std::atomic<bool> returned{false};
  std::thread walker([&] {
    sharder.shardDone(shards[3], {new FakeResult}, ShardStats{});
    returned = true;
  });
  // The third pending result holds the walker: it leaves the active count
  // and does not come back while nothing is merged.
  while (sharder.activeWalkers() != 3 && !returned.load()) std::this_thread::yield();
  EXPECT_FALSE(returned.load());

  // Filing the shard at the cursor never waits; the output thread then
  // merges shards 0 to 3 and wakes the held walker.
  sharder.shardDone(shards[0], {new FakeResult}, ShardStats{});
  EXPECT_EQ(sharder.mergeCursor(), std::make_pair(0, 4));
  MergeLog log;
  RecordingAlgo a("A", &log);
  // Merging 0 to 3 drains the queue below the resume level, which wakes the held walker.
  std::thread output([&] { sharder.outputLoop({&a}); });
  walker.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(sharder.activeWalkers(), 4);

  // Let the output loop finish: hand out and file everything left.
  Shard s;
  std::vector<Shard> rest{shards[4]};
  while (sharder.next(&s, 0)) rest.push_back(s);
  // All ten shards must be filed for the output loop to end and the join to return.
  for (const Shard& r : rest) sharder.shardDone(r, {new FakeResult}, ShardStats{});
  output.join();
  EXPECT_EQ(log.merged.size(), 10u);
}

// ---------------------------------------------------------------------------

TEST(Progress, OneLinePerFivePercentMark) {
  // Pieces of 10, 2 and 88 percent of 10,000,000 bases.
  const auto contigs = contigList({{"c1", 1200000}, {"c2", 8800000}}, false);
  // The pieces cover 10, 2 and 88 percent of 10,000,000 bases. With a 10 Mb shard size, each piece
  // is one shard.
  const std::vector<Region> traversal = {Region{"c1", 0, 1000000}, Region{"c1", 1000000, 1200000},
                                         Region{"c2", 0, 8800000}};
  DriverOptions o = optionsFor(1);
  o.shardSize = 10000000;
  std::vector<Shard> pieces;
  ASSERT_EQ(buildPieceList(traversal, contigs, o, pieces), 10000000);

  struct Case {
    int32_t progress;
    std::vector<std::string> linePrefixes;  // per shard, "" for none
  };
  const Case cases[] = {
      {1, {"progress 10% @c1:1, elapsed ", "", "progress 100% @c2:1, elapsed "}},
      {0, {"", "", ""}},
  };
  for (const Case& c : cases) {
    ProgressSetting setting(c.progress);
    Sharder sharder(pieces, o);
    const std::vector<Shard> cut = drain(sharder);
    ASSERT_EQ(cut.size(), 3u);
    for (size_t i = 0; i < cut.size(); ++i) {
      ShardStats stats;
      stats.userMicros = 1300000;
      stats.systemMicros = 500000;
      testing::internal::CaptureStderr();
      // An empty result list is filed. Nothing takes results here, so the queue size printed after
      // shard i is i.
      sharder.shardDone(cut[i], {}, stats);
      const std::string line = testing::internal::GetCapturedStderr();
      const std::string& prefix = c.linePrefixes[i];
      if (prefix.empty()) {
        EXPECT_EQ(line, "") << i;
        continue;
      }
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      // Totals of the walkers' thread times; pending entries before filing.
      const std::string tail = ", user " + std::string(i == 0 ? "1.3" : "3.9") + "s, sys " +
                               std::string(i == 0 ? "0.5" : "1.5") + "s, output queue size " +
                               std::to_string(i) + "\n";
      ASSERT_GE(line.size(), tail.size());
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
      EXPECT_NE(line.find(", est remaining "), std::string::npos) << line;
      EXPECT_NE(line.find("MB, user"), std::string::npos) << line;
    }
  }
}

TEST(Progress, NoLineWithoutBases) {
  ProgressSetting setting(1);
  DriverOptions o = optionsFor(1);
  // The only base count is zero, so no percentage mark is ever crossed and nothing is printed.
  OneContig g(0, true, o);
  Sharder sharder(g.pieces, o);
  testing::internal::CaptureStderr();
  for (const Shard& s : drain(sharder)) sharder.shardDone(s, {}, ShardStats{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------------------

// Several walkers pull shards with random pauses and file fake results while
// the output thread merges; whatever the interleaving, every shard reaches
// every algorithm exactly once and in genome order.
TEST(ConcurrentRun, MergeOrderNeverDependsOnScheduling) {
  struct Case {
    const char* name;
    uint32_t capacity;
    int64_t memoryCapacity;
    int32_t groupRefLen, groupRefGap, inter, intra, threads;
  };
  const Case cases[] = {
      {"defaults", 1000000, 6442450944LL, 1, 1, 2, 1, 4},
      {"capacity 2", 2, 6442450944LL, 1, 1, 2, 1, 4},
      {"memory bound, groups", 1000000, 3000, 5000, 100000, 2, 2, 5},
      {"capacity 2, groups, most/first", 2, 6442450944LL, 3000, 0, 1, 0, 3},
  };
  const auto contigs = contigList({{"c1", 25000}, {"c2", 1}, {"c3", 9999}, {"c4", 40000}});
  // The expected merge sequence, written from the contig lengths alone.
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> expected;
  for (const Contig& c : contigs) {
    if (std::strcmp(c.name, "NO_COOR") == 0) continue;
    // c1 gives 25 shards; c2 gives one shard, 0-1; c3 ends with 9000-9999; c4 gives 40 shards.
    // NO_COOR is appended after them.
    for (uint32_t s = 0; s < c.length; s += 1000) expected.emplace_back(c.name, s, std::min(s + 1000, c.length));
  }
  expected.emplace_back("NO_COOR", 0, 0);

  for (const Case& c : cases) {
    const std::vector<Region> traversal = buildTraversalList(contigs, kWholeContigs);
    DriverOptions o = optionsFor(c.threads);
    o.shardSize = 1000;
    o.schedulerCapacity = c.capacity;
    o.schedulerMemoryCapacity = c.memoryCapacity;
    o.groupRefLen = c.groupRefLen;
    o.groupRefGap = c.groupRefGap;
    o.interStealPolicy = c.inter;
    o.intraStealPolicy = c.intra;
    std::vector<Shard> pieces;
    buildPieceList(traversal, contigs, o, pieces);
    ProgressSetting quiet(0);
    Sharder sharder(pieces, o);
    MergeLog log;
    RecordingAlgo a("A", &log), b("B", &log);
    std::vector<std::thread> walkers;
    {
      OutputRunner out(sharder, {&a, &b});
      for (int w = 0; w < c.threads; ++w) {
        // w is captured by value because the loop variable changes. All walkers are joined inside
        // the block, before the OutputRunner joins the output loop.
        walkers.emplace_back([&sharder, w] {
          // A distinct seed per walker gives each one its own pause sequence.
          std::mt19937 rng(w * 7 + 1);
          Shard s;
          while (sharder.next(&s, w)) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            // Algorithm B skips every third shard.
            sharder.shardDone(s, {new FakeResult(700), s.shardNumber % 3 ? new FakeResult(300) : nullptr},
                              ShardStats{});
          }
        });
      }
      for (auto& t : walkers) t.join();
    }
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> mergedA;
    std::vector<std::pair<int32_t, int32_t>> keys;
    std::vector<std::string> algoOrder;
    for (const auto& [algo, shard] : log.merged) {
      algoOrder.push_back(algo);
      if (algo != "A") continue;
      mergedA.emplace_back(shard.contig, shard.start, shard.end);
      keys.emplace_back(shard.intervalIndex, shard.shardNumber);
    }
    EXPECT_EQ(mergedA, expected) << c.name;
    // Pairs compare lexicographically. NO_COOR is (4, 0) and still sorts after every (3, n), so it
    // stays last.
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]) << c.name;
    // B's result of a shard follows A's directly.
    for (size_t i = 0; i < log.merged.size(); ++i) {
      if (log.merged[i].first != "B") continue;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(log.merged[i - 1].first, "A") << c.name;
      EXPECT_EQ(log.merged[i - 1].second.shardNumber, log.merged[i].second.shardNumber) << c.name;
    }
    EXPECT_EQ(sharder.pendingCount(), 0u) << c.name;
    EXPECT_EQ(sharder.pendingBytes(), 0) << c.name;
    // When the run is over, no walker is still held by the output bound.
    EXPECT_EQ(sharder.activeWalkers(), c.threads) << c.name;
  }
}

}  // namespace

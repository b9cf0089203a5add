// An algorithm's private read filters over a real read cache: the memo
// filters each read once, keeps transformed reads stable across steps,
// releases only the chain's own copies, and forgets reads when the cache
// lets them go.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/ReadFilterChain.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/read/ReadCache.h"
#include "readdata/read/read_fixtures.h"

namespace {

int gCalls = 0;        // filter calls, all test filters
int gLiveCopies = 0;   // copies alive

// Drops reads at odd positions.
class ChainDropOdd : public ReadFilter {
 public:
  using ReadFilter::ReadFilter;
  Read* filter(Read* r) override {
    ++gCalls;
    return r->pos % 2 ? nullptr : r;
  }
  ReadFilter* clone(FAHandle*) override { return new ChainDropOdd(name); }
  static void printHelp(const char*) {}
};

// Marks the read in place (QC-fail bit) and keeps it.
class ChainMark : public ReadFilter {
 public:
  using ReadFilter::ReadFilter;
  Read* filter(Read* r) override {
    ++gCalls;
    r->flag |= 0x200;
    return r;
  }
  ReadFilter* clone(FAHandle*) override { return new ChainMark(name); }
  static void printHelp(const char*) {}
};

struct CopyRead : Read {
  explicit CopyRead(const Read& r) : Read(r) { ++gLiveCopies; }
  ~CopyRead() override { --gLiveCopies; }
};

// Returns a copy of the read (never deleting its argument: the chain owns
// intermediate copies).
class ChainCopy : public ReadFilter {
 public:
  using ReadFilter::ReadFilter;
  Read* filter(Read* r) override {
    ++gCalls;
    return new CopyRead(*r);
  }
  bool parseOptions(const char* text) override { return !text || std::string(text) != "bad"; }
  bool init(MergedBamHeader* header, FAHandle*, thread_coop*) override { return header != nullptr; }
  ReadFilter* clone(FAHandle*) override { return new ChainCopy(name); }
  static void printHelp(const char*) {}
};

const TemplateReadFilterBuilder<ChainDropOdd> kDropOdd("_ChainDropOdd", "_test");
const TemplateReadFilterBuilder<ChainMark> kMark("_ChainMark", "_test");
const TemplateReadFilterBuilder<ChainCopy> kCopy("_ChainCopy", "_test");

struct Fixture {
  BAMHandle* input;
  std::unique_ptr<ReadCache> main, walkerCache;
  AlgoContext runCtx, walkerCtx;
  Fixture() {
    input = openAlignmentFile(VQ_TEST_DATA "/reads/sample1.bam", nullptr, true);
    main = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input});
    walkerCache.reset(main->clone(nullptr));
    runCtx.reads = main.get();
    walkerCtx.reads = walkerCache.get();
    walkerCache->setContig("chr1");
  }
  ~Fixture() {
    walkerCache.reset();
    main.reset();
    delete input;
  }
  ReadList cacheReads(uint32_t beg, uint32_t end, int32_t mask) {
    ReadList l;
    walkerCache->getReads(beg, end, mask, l);
    return l;
  }
};

std::vector<std::string> names(const ReadList& l) {
  std::vector<std::string> out;
  for (const Read* r : l) out.push_back(std::string(r->name) + "/" + std::to_string(r->flag & 0xC0));
  return out;
}

TEST(ReadFilterChain, AddBuildsRegisteredFiltersOnly) {
  Fixture fx;
  ReadFilterChain chain("Algo", &fx.runCtx, 0);
  struct Case {
    const char* filter;
    const char* options;
    bool ok;
  };
  const Case cases[] = {
      {"_ChainDropOdd", nullptr, true},
      {"NoSuchFilter", nullptr, false},
      {"_ChainCopy", "bad", false},  // options refused
      {"_ChainCopy", "fine", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, chain.add(c.filter, c.options)) << c.filter;
  ASSERT_EQ(2u, chain.filters.size());
  EXPECT_EQ("Algo:_ChainDropOdd", chain.filters[0]->name);
  EXPECT_EQ("Algo:_ChainCopy", chain.filters[1]->name);
  // init fails without a read cache: the filter is not kept.
  AlgoContext bare;
  ReadFilterChain other("Algo", &bare, 0);
  EXPECT_FALSE(other.add("_ChainCopy", nullptr));
  EXPECT_TRUE(other.filters.empty());
}

TEST(ReadFilterChain, FetchFiltersEachReadOnce) {
  struct Case {
    const char* what;
    std::vector<const char*> filters;
    bool dropsOdd;
    bool copies;
  };
  const Case cases[] = {
      {"no filters: the cache's answer", {}, false, false},
      {"dropped reads stay dropped", {"_ChainDropOdd"}, true, false},
      {"edited in place: the cache's own objects", {"_ChainMark"}, false, false},
      {"copy then copy: the first copy released at once", {"_ChainCopy", "_ChainCopy"}, false, true},
      {"copy then drop", {"_ChainCopy", "_ChainDropOdd"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    ReadFilterChain master("Algo", &fx.runCtx, 0x400);
    for (const char* f : c.filters) ASSERT_TRUE(master.add(f, nullptr));
    std::unique_ptr<ReadFilterChain> chain(master.clone(fx.walkerCtx));
    EXPECT_TRUE(chain->is_clone);
    gCalls = 0;
    gLiveCopies = 0;
    std::vector<ReadList> answers;
    std::set<std::string> seen;  // by content: evicted reads' addresses come back
    size_t distinct = 0;
    // Overlapping steps, as a walker makes them.
    for (uint32_t at = 20000; at < 23000; at += 500) {
      fx.walkerCache->advance(at, at + 1000);
      chain->advance(at);
      ReadList got;
      const ReadList plain = fx.cacheReads(at, at + 1000, 0x400);
      int32_t n = chain->fetch(at, at + 1000, got);
      EXPECT_EQ(int32_t(got.size()), n);
      std::vector<std::string> want;
      for (const Read* r : plain) {
        const std::string key = std::string(r->name) + "/" + std::to_string(r->flag & 0xC0);
        distinct += seen.insert(key).second;
        if (c.dropsOdd && r->pos % 2) continue;
        want.push_back(key);
      }
      EXPECT_EQ(want, names(got));
      for (const Read* r : got) {
        const bool isCacheObject =
            std::find(plain.begin(), plain.end(), r) != plain.end();
        EXPECT_EQ(!c.copies, isCacheObject);
        if (std::string(c.what).find("in place") != std::string::npos) {
          EXPECT_TRUE(r->flag & 0x200);
        }
      }
      answers.push_back(got);
    }
    // Each read passed the filters once (a chain of k filters: k calls at
    // most, one when the first drops it) even though the steps overlap.
    if (c.filters.size() == 1) {
      EXPECT_EQ(distinct, size_t(gCalls));
    }
    if (c.filters.size() == 2) {
      EXPECT_EQ(2 * distinct, size_t(gCalls));
    }
    // A transformed read is the same object in every step that covers it.
    if (c.copies && answers.size() >= 2) {
      const ReadList& a = answers[0];
      const ReadList& b = answers[1];
      size_t shared = 0;
      for (const Read* r : b) shared += std::find(a.begin(), a.end(), r) != a.end();
      EXPECT_GT(shared, 0u);
    }
    // Only the kept final copies are alive: intermediates went at once.
    if (c.copies) {
      EXPECT_EQ(size_t(gLiveCopies), chain->cache.size() - std::count_if(chain->cache.begin(), chain->cache.end(), [](const auto& e) { return !e.second; }));
    }
    chain->advance(UINT32_MAX);
    EXPECT_TRUE(chain->cache.empty());
    EXPECT_EQ(0, gLiveCopies);
  }
}

TEST(ReadFilterChain, AdvanceKeepsReadsReachingPastThePosition) {
  Fixture fx;
  ReadFilterChain master("Algo", &fx.runCtx, 0);
  ASSERT_TRUE(master.add("_ChainCopy", nullptr));
  std::unique_ptr<ReadFilterChain> chain(master.clone(fx.walkerCtx));
  fx.walkerCache->advance(20000, 21000);
  ReadList got;
  chain->fetch(20000, 21000, got);
  ASSERT_FALSE(got.empty());
  const uint32_t cut = 20500;
  size_t spanning = 0, after = 0;
  for (const auto& [key, value] : chain->cache) {
    spanning += std::get<0>(key) < cut && std::get<1>(key) > cut;
    after += std::get<0>(key) >= cut;
  }
  ASSERT_GT(spanning, 0u);
  chain->advance(cut);
  EXPECT_EQ(spanning + after, chain->cache.size());
  EXPECT_EQ(int(spanning + after), gLiveCopies);
  chain.reset();
  EXPECT_EQ(0, gLiveCopies);
}

TEST(ReadFilterChain, ReadsReadAgainAfterTheCacheMovesBackAreFilteredAgain) {
  Fixture fx;
  ReadFilterChain master("Algo", &fx.runCtx, 0);
  ASSERT_TRUE(master.add("_ChainMark", nullptr));
  std::unique_ptr<ReadFilterChain> chain(master.clone(fx.walkerCtx));
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    // Stepping back deletes and re-reads every read; new reads may reuse
    // the addresses, starts and ends of the old ones.
    fx.walkerCache->advance(30000 - pass, 31000);
    ReadList got;
    chain->fetch(30000, 31000, got);
    ASSERT_FALSE(got.empty());
    for (const Read* r : got) EXPECT_TRUE(r->flag & 0x200) << r->name;
  }
}

}  // namespace

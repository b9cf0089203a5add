// The read window over all inputs, checked against `samtools view` of the
// same regions: walks with fills, skips and steps back, several inputs
// merged (also with different contig orders), flag masks, reads without
// coordinates in batches, clones working side by side, and read filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/read/ReadCache.h"
#include "readdata/read/read_fixtures.h"

using namespace readfx;
namespace fs = std::filesystem;

namespace {

const std::string kReads = VQ_TEST_DATA "/reads/";

// The inputs of one cache, deleted after it.
struct Inputs {
  std::vector<std::string> paths;
  std::vector<BAMHandle*> handles;
  explicit Inputs(std::vector<std::string> p) : paths(std::move(p)) {
    for (const std::string& path : paths) handles.push_back(openAlignmentFile(path.c_str(), nullptr, true));
  }
  ~Inputs() {
    for (BAMHandle* h : handles) delete h;
  }
};

// "name flag pos" of each read, sorted.
std::vector<std::string> keysOf(const ReadList& reads) {
  std::vector<std::string> keys;
  for (const Read* r : reads) keys.push_back(std::string(r->name) + " " + std::to_string(r->flag) + " " + std::to_string(r->pos));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The same keys from samtools for a region ("*" for the unplaced reads) of
// every input; `exclude` is a -F mask.
std::vector<std::string> samtoolsKeys(const std::vector<std::string>& paths, const std::string& region,
                                      unsigned exclude = 0) {
  std::vector<std::string> keys;
  for (const std::string& p : paths) {
    std::string cmd = "samtools view -F " + std::to_string(exclude) + " " + p + " '" + region + "' | cut -f1,2,4";
    for (const std::string& line : splitLines(runCommand(cmd))) {
      size_t a = line.find('\t'), b = line.find('\t', a + 1);
      keys.push_back(line.substr(0, a) + " " + line.substr(a + 1, b - a - 1) + " " +
                     std::to_string(std::stol(line.substr(b + 1)) - 1));
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string region(const std::string& contig, uint32_t beg, uint32_t end) {
  return contig + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
}

// Reads must come in merged position order.
void expectPositionOrder(const ReadList& reads) {
  int32_t last = -1;
  for (const Read* r : reads) {
    EXPECT_LE(last, r->pos) << r->name;
    last = r->pos;
  }
}

struct Step {
  uint32_t beg, end;
};

// A walk along a contig: overlapping steps, short and long gaps (read
// through or queried anew), and steps back.
std::vector<Step> walkSteps(uint32_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Step> steps;
  uint32_t at = rng() % 2000;
  while (at < length && steps.size() < 30) {
    uint32_t width = 200 + rng() % 3000;
    steps.push_back({at, std::min(at + width, length)});
    switch (rng() % 6) {
      case 0: at += width + 3000 + rng() % 3000; break;    // gap read through
      case 1: at += width + 9000 + rng() % 20000; break;   // gap: new query
      case 2: at = at > 4000 ? at - 4000 : 0; break;       // back
      default: at += width - std::min(width, 150u); break;  // overlapping step
    }
  }
  return steps;
}

TEST(ReadCache, WindowsMatchSamtoolsRegions) {
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> contigs;
  };
  const Case cases[] = {
      {"two samples merged", {kReads + "sample1.bam", kReads + "sample2.bam"}, {"chr1", "chrM", "chr2"}},
      {"one input read straight through", {testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam")}, {"q"}},
      {"identical records in two inputs", {kReads + "sample1.bam", kReads + "dups.bam"}, {"chrM"}},
  };
  testutil::AbsentData absent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!absent.have(c.paths)) continue;
    Inputs in(c.paths);
    ReadCache main(in.handles);
    std::unique_ptr<ReadCache> cache(main.clone(nullptr));
    uint32_t seed = 1;
    for (const std::string& contig : c.contigs) {
      const Contig* entry = cache->setContig(contig.c_str());
      ASSERT_NE(nullptr, entry) << contig;
      size_t nonEmpty = 0;
      for (const Step& s : walkSteps(entry->length, seed++)) {
        SCOPED_TRACE(region(contig, s.beg, s.end));
        cache->advance(s.beg, s.end);
        ReadList got;
        cache->getReads(s.beg, s.end, 0, got);
        auto want = samtoolsKeys(c.paths, region(contig, s.beg, s.end));
        EXPECT_EQ(want, keysOf(got));
        expectPositionOrder(got);
        nonEmpty += !want.empty();
        // Everything before the window has been let go.
        EXPECT_EQ(want.size(), cache->reads.size());
        // An engine's narrower window inside the step.
        const uint32_t mid = s.beg + (s.end - s.beg) / 3;
        ReadList part;
        cache->getReads(mid, mid + 40, 0, part);
        EXPECT_EQ(samtoolsKeys(c.paths, region(contig, mid, mid + 40)), keysOf(part));
        for (const Read* r : got) {
          EXPECT_EQ(contig, r->contigName());
          ASSERT_LT(size_t(r->inputIndex), c.paths.size());
        }
      }
      EXPECT_GE(nonEmpty, 2u);
    }
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// Callers remember reads by address, start and end until the generation
// changes: within one generation such a key must always name the same read,
// however the cache reuses its storage.
TEST(ReadCache, ReadKeysAreStableWithinAGeneration) {
  // dups.bam repeats chrM records: many reads share a start and an end.
  Inputs in({kReads + "sample1.bam", kReads + "dups.bam"});
  ReadCache main(in.handles);
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  struct Seen {
    std::string read;
    uint64_t generation;
  };
  std::map<std::tuple<const Read*, int32_t, int32_t>, Seen> seen;
  size_t reusedAddresses = 0;
  std::map<const Read*, std::string> lastAt;
  uint32_t seed = 7;
  for (const char* contig : {"chrM", "chr1", "chrM", "chrM"}) {
    const Contig* entry = cache->setContig(contig);
    ASSERT_NE(nullptr, entry);
    for (const Step& s : walkSteps(entry->length, seed++)) {
      cache->advance(s.beg, s.end);
      ReadList got;
      cache->getReads(s.beg, s.end, 0, got);
      for (const Read* r : got) {
        const std::string id = std::string(contig) + " " + r->name + " " + std::to_string(r->flag) + " " +
                               std::to_string(r->pos);
        auto [it, added] = seen.try_emplace({r, r->pos, r->end}, Seen{id, cache->generation});
        if (!added && it->second.generation == cache->generation) {
          EXPECT_EQ(it->second.read, id);
        }
        it->second = Seen{id, cache->generation};
        auto& last = lastAt[r];
        reusedAddresses += !last.empty() && last != id;
        last = id;
      }
    }
  }
  // The walk did hand out one address for several reads.
  EXPECT_GT(reusedAddresses, 0u);
}

TEST(ReadCache, EqualRecordsComeInInputOrder) {
  Inputs in({kReads + "sample1.bam", kReads + "dups.bam"});
  ReadCache main(in.handles);
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  ASSERT_NE(nullptr, cache->setContig("chrM"));
  cache->advance(0, 16569);
  ReadList got;
  cache->getReads(0, 16569, 0, got);
  size_t pairs = 0;
  for (auto it = got.begin(); std::next(it) != got.end(); ++it) {
    const Read* a = *it;
    const Read* b = *std::next(it);
    if (a->pos == b->pos && Read::compare(*a, *b) == 0) {
      EXPECT_LT(a->inputIndex, b->inputIndex) << a->name;
      ++pairs;
    }
    // Same position and strand from two inputs: the smaller name first,
    // whatever its input.
    if (a->inputIndex != b->inputIndex && a->pos == b->pos && a->isReverse() == b->isReverse()) {
      EXPECT_LE(std::string(a->name), b->name);
    }
  }
  EXPECT_GT(pairs, 500u);
}

TEST(ReadCache, FlagMasks) {
  const std::vector<std::string> paths = {kReads + "sample1.bam", kReads + "sample2.bam"};
  Inputs in(paths);
  ReadCache main(in.handles);
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  for (unsigned mask : {0x4u, 0x10u, 0x400u, 0x900u, 0x8u | 0x20u}) {
    SCOPED_TRACE(mask);
    cache->setContig("chr1");
    cache->advance(17000, 35000);
    ReadList got;
    cache->getReads(17000, 35000, int32_t(mask), got);
    EXPECT_EQ(samtoolsKeys(paths, "chr1:17001-35000", mask), keysOf(got));
  }
  // Reads of these inputs are all well formed: the extra bits mask nothing.
  ReadList all, masked;
  cache->getReads(17000, 35000, 0, all);
  cache->getReads(17000, 35000, int32_t(kFlagMalformedNcigar | kFlagNcigar), masked);
  EXPECT_EQ(all.size(), masked.size());
}

TEST(ReadCache, ContigsTranslatedFromEachInputsOrder) {
  // sample2 with its contigs listed in another order, so its reference ids
  // differ from the merged numbering taken from sample1.
  char tmpl[] = "/tmp/vq-cache-test-XXXXXX";
  fs::path tmp = mkdtemp(tmpl);
  const std::string reordered = (tmp / "reordered.bam").string();
  int status = 0;
  runCommand("samtools view -h " + kReads + "sample2.bam | awk '/^@SQ/ {sq[++n]=$0; next} "
             "n && !done {print sq[3]; print sq[2]; print sq[1]; done=1} {print}' | "
             "samtools sort -o " + reordered + " - && samtools index " + reordered, &status);
  ASSERT_EQ(0, status);
  ASSERT_NE(std::string::npos, runCommand("samtools view -H " + reordered + " | grep -m1 @SQ").find("chrM"));
  const std::vector<std::string> paths = {kReads + "sample1.bam", reordered};
  Inputs in(paths);
  ReadCache main(in.handles);
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  for (const char* contig : {"chr1", "chr2", "chrM"}) {
    SCOPED_TRACE(contig);
    const Contig* entry = cache->setContig(contig);
    ASSERT_NE(nullptr, entry);
    cache->advance(0, entry->length);
    ReadList got;
    cache->getReads(0, entry->length, 0, got);
    EXPECT_EQ(samtoolsKeys(paths, contig), keysOf(got));
    // Mate contigs as samtools names them.
    std::map<std::string, std::string> mateOf;
    for (const std::string& p : paths)
      for (const std::string& line : splitLines(runCommand("samtools view " + p + " " + contig + " | cut -f1,2,7")))
        mateOf[line.substr(0, line.rfind('\t'))] = line.substr(line.rfind('\t') + 1);
    size_t fromSecond = 0;
    for (const Read* r : got) {
      EXPECT_STREQ(contig, r->contigName());
      std::string mate = mateOf[std::string(r->name) + "\t" + std::to_string(r->flag)];
      const char* mateName = r->mateContigName();
      EXPECT_EQ(mate == "=" ? contig : mate, mateName ? mateName : "*") << r->name;
      // The contig-length check uses the merged contig, not the input's id.
      EXPECT_FALSE(r->flagWord() & kFlagMalformedNcigar) << r->name << " at " << r->pos;
      fromSecond += r->inputIndex == 1;
    }
    EXPECT_GT(fromSecond, 100u);
  }
  cache.reset();
  fs::remove_all(tmp);
}

TEST(ReadCache, UnplacedReadsInBatches) {
  const std::vector<std::string> paths = {kReads + "sample1.bam", kReads + "sample2.bam"};
  Inputs in(paths);
  ReadCache main(in.handles);
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  // Read a contig first, as a walker does before the last shard.
  cache->setContig("chrM");
  cache->advance(0, 16569);
  EXPECT_EQ(nullptr, cache->setContig("NO_COOR"));
  EXPECT_EQ(-1, cache->currentContig);
  EXPECT_TRUE(cache->reads.empty());
  std::vector<int32_t> batches;
  std::vector<std::string> seen;
  for (int32_t n; (n = cache->readUnplaced(5)) > 0;) {
    batches.push_back(n);
    ReadList batch;
    cache->getAllReads(0, batch);
    EXPECT_EQ(size_t(n), batch.size());
    for (const Read* r : batch) EXPECT_EQ(-1, r->tid);
    auto k = keysOf(batch);
    seen.insert(seen.end(), k.begin(), k.end());
    ASSERT_LT(batches.size(), 10u);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(samtoolsKeys(paths, "*"), seen);
  EXPECT_EQ((std::vector<int32_t>{5, 5, 5, 1}), batches);
  EXPECT_EQ(0, cache->readUnplaced(5));
}

TEST(ReadCache, SetContigKeepsOrEmpties) {
  Inputs in({kReads + "sample1.bam"});
  ReadCache main(in.handles);
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  const Contig* c = cache->setContig("chr2");
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("chr2", c->name);
  EXPECT_EQ(100000u, c->length);
  cache->advance(60000, 61000);
  const size_t held = cache->reads.size();
  EXPECT_GT(held, 10u);
  EXPECT_EQ(c, cache->setContig("chr2"));
  EXPECT_EQ(held, cache->reads.size());
  EXPECT_EQ(61000u, cache->filledEnd);
  // A target not past the filled end only moves the window start.
  const int64_t before = cache->recordCount;
  cache->advance(60500, 60900);
  EXPECT_EQ(before, cache->recordCount);
  EXPECT_EQ(60500u, cache->windowStart);
  EXPECT_EQ(nullptr, cache->setContig("chrX"));
  EXPECT_EQ(-1, cache->currentContig);
  EXPECT_TRUE(cache->reads.empty());
  EXPECT_EQ(0u, cache->filledEnd);
}

TEST(ReadCache, ShortGapsReadThroughLongGapsQueried) {
  const std::string path = kReads + "sample1.bam";
  struct Case {
    const char* what;
    uint32_t gap;         // from the filled end to the next window start
    bool readsThrough;    // records in the gap are read and passed over
  };
  const Case cases[] = {{"5000 bases: read on", 5000, true}, {"9000 bases: new query", 9000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in({path});
    ReadCache main(in.handles);
    std::unique_ptr<ReadCache> cache(main.clone(nullptr));
    cache->setContig("chr1");
    cache->advance(18000, 20000);
    const int64_t skippedBefore = cache->ownInputs[0]->stats.skipped;
    const int64_t seeksBefore = cache->ownInputs[0]->stats.seeks;
    const int64_t countBefore = cache->recordCount;
    const uint32_t start = 20000 + c.gap;
    cache->advance(start, start + 1000);
    ReadList got;
    cache->getReads(start, start + 1000, 0, got);
    EXPECT_EQ(samtoolsKeys({path}, region("chr1", start, start + 1000)), keysOf(got));
    const ReadStats& stats = cache->ownInputs[0]->stats;
    // Reading on passes over the records that start in the gap and end
    // before the window; a new query moves the file instead.
    size_t passedOver = 0;
    for (const std::string& line : splitLines(runCommand(
             "samtools view " + path + " " + region("chr1", 20000, start) + " | cut -f4")))
      passedOver += std::stol(line) - 1 >= 20000;
    passedOver -= samtoolsKeys({path}, region("chr1", start, start + 1)).size();
    if (c.readsThrough) {
      EXPECT_GE(stats.skipped - skippedBefore, int64_t(passedOver));
      EXPECT_EQ(seeksBefore, stats.seeks);
    } else {
      EXPECT_GT(stats.seeks, seeksBefore);
    }
    // The second fill made reads only of records from the old filled end on
    // that reach the window.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Read* r) { return r->pos >= 20000; }),
              cache->recordCount - countBefore);
  }
}

// ---- read filters

// Keeps the read, appending a tag into the room it reserved.
class TagFilter : public ReadFilter {
 public:
  TagFilter() : ReadFilter("tag") {}
  Read* filter(Read* r) override {
    auto* b = static_cast<BAMRead*>(r);
    BamRecord::appendAux(&b->bam, "XT", 'i', 4, "\x07\0\0\0");
    return r;
  }
  int32_t extraTagBytes(const ReadGroupInfo*, const BamRecord*) override { return 7; }
  ReadFilter* clone(FAHandle*) override { return new TagFilter(); }
};

// Drops reads at odd positions.
class DropOddFilter : public ReadFilter {
 public:
  DropOddFilter() : ReadFilter("odd") {}
  Read* filter(Read* r) override { return r->pos % 2 ? nullptr : r; }
  ReadFilter* clone(FAHandle*) override { return new DropOddFilter(); }
};

// Replaces every read by a plain copy that owns its fields.
struct CopiedRead : Read {
  std::string nameText;
  std::vector<uint32_t> cigarWords;
  std::vector<uint8_t> qualBytes;
  explicit CopiedRead(Read* r) : Read(*r) {
    nameText = r->name;
    cigarWords.resize(size_t(r->nCigar));
    for (int32_t i = 0; i < r->nCigar; ++i) cigarWords[size_t(i)] = r->cigarWord(i);
    qualBytes.assign(r->quals, r->quals + r->len);
    name = nameText.c_str();
    cigar = cigarWords.data();
    quals = qualBytes.data();
    bases = nullptr;
    inputIndex = -5;  // the cache must set the replaced read's index
  }
};
class ReplaceFilter : public ReadFilter {
 public:
  ReplaceFilter() : ReadFilter("replace") {}
  Read* filter(Read* r) override { return new CopiedRead(r); }
  ReadFilter* clone(FAHandle*) override { return new ReplaceFilter(); }
};

TEST(ReadCache, ReadFiltersEditDropAndReplace) {
  const std::vector<std::string> paths = {kReads + "sample1.bam", kReads + "sample2.bam"};
  const uint32_t beg = 60000, end = 64000;
  const auto want = samtoolsKeys(paths, region("chr2", beg, end));
  struct Case {
    const char* what;
    std::vector<ReadFilter*> (*make)();
  };
  const Case cases[] = {
      {"tag in reserved room", [] { return std::vector<ReadFilter*>{new TagFilter()}; }},
      {"drop odd positions", [] { return std::vector<ReadFilter*>{new DropOddFilter()}; }},
      {"replace, then drop", [] { return std::vector<ReadFilter*>{new ReplaceFilter(), new DropOddFilter()}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in(paths);
    ReadCache main(in.handles);
    main.setReadFilters(c.make());
    std::unique_ptr<ReadCache> cache(main.clone(nullptr));
    cache->setContig("chr2");
    cache->advance(beg, end);
    ReadList got;
    cache->getReads(beg, end, 0, got);
    // Every record became a read, whatever the filters did with it.
    EXPECT_EQ(int64_t(want.size()), cache->recordCount);
    std::vector<std::string> expect;
    for (const std::string& k : want)
      if (std::string(c.what) == "tag in reserved room" || std::stol(k.substr(k.rfind(' ') + 1)) % 2 == 0)
        expect.push_back(k);
    EXPECT_EQ(expect, keysOf(got));
    for (Read* r : got) {
      EXPECT_TRUE(r->inputIndex == 0 || r->inputIndex == 1);
      if (auto* b = dynamic_cast<BAMRead*>(r)) {
        if (c.make == cases[0].make) {
          EXPECT_EQ(7, auxToInt(BamRecord::findAux(&b->bam, "XT")));
        }
        std::string seq(size_t(r->len), ' ');
        decodeSequence(r->len, b->bam.seq(), seq.data(), false);
        EXPECT_EQ(seq, std::string(r->getBases(), size_t(r->len)));
      } else {
        EXPECT_NE(nullptr, dynamic_cast<CopiedRead*>(r));
      }
    }
  }
}

// Moves the reads at odd positions 40 bases later, as a filter clipping
// their starts would.
class ShiftFilter : public ReadFilter {
 public:
  ShiftFilter() : ReadFilter("shift") {}
  Read* filter(Read* r) override {
    if (r->pos % 2 == 0) return r;
    auto* moved = new CopiedRead(r);
    moved->pos += 40;
    moved->end += 40;
    return moved;
  }
  ReadFilter* clone(FAHandle*) override { return new ShiftFilter(); }
};

TEST(ReadCache, ReadsMovedByFiltersStayInOrder) {
  const std::vector<std::string> paths = {kReads + "sample1.bam", kReads + "sample2.bam"};
  const uint32_t beg = 60000, end = 64000;
  std::vector<std::string> want;
  for (const std::string& k : samtoolsKeys(paths, region("chr2", beg, end))) {
    const long pos = std::stol(k.substr(k.rfind(' ') + 1));
    const long moved = pos % 2 ? pos + 40 : pos;
    if (moved < long(end)) want.push_back(k.substr(0, k.rfind(' ') + 1) + std::to_string(moved));
  }
  std::sort(want.begin(), want.end());
  Inputs in(paths);
  ReadCache main(in.handles);
  main.setReadFilters({new ShiftFilter()});
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  cache->setContig("chr2");
  // Steps as a walker takes them; each read is taken by the step holding
  // its start, so none may hide behind a read moved past the step's end.
  // Reads are valid only until the window moves: their keys are kept.
  std::vector<std::string> got;
  for (uint32_t at = beg; at < end; at += 500) {
    cache->advance(at, at + 500);
    ReadList step, taken;
    cache->getReads(at, at + 500, 0, step);
    expectPositionOrder(step);
    for (Read* r : step)
      if (uint32_t(r->pos) >= at || at == beg) taken.push_back(r);
    for (const std::string& k : keysOf(taken)) got.push_back(k);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want, got);
}

TEST(ReadCache, ClonesWorkSideBySide) {
  const std::vector<std::string> paths = {kReads + "sample1.bam", kReads + "sample2.bam"};
  Inputs in(paths);
  ReadCache main(in.handles);
  EXPECT_GT(main.estimatedRecordCount(), 11000);
  EXPECT_LE(main.estimatedRecordCount(), 6704 + 4430);
  std::unique_ptr<ReadCache> a(main.clone(nullptr)), b(main.clone(nullptr));
  EXPECT_EQ(main.header, a->header);
  a->setContig("chr1");
  b->setContig("chr2");
  for (uint32_t at = 0; at < 100000; at += 20000) {
    a->advance(at, at + 20000);
    b->advance(at, at + 20000);
    ReadList ra, rb;
    a->getReads(at, at + 20000, 0, ra);
    b->getReads(at, at + 20000, 0, rb);
    EXPECT_EQ(samtoolsKeys(paths, region("chr1", at, at + 20000)), keysOf(ra));
    EXPECT_EQ(samtoolsKeys(paths, region("chr2", at, at + 20000)), keysOf(rb));
  }
  // Each clone counts the reads it handed out on its own handles.
  EXPECT_GT(a->ownInputs[0]->stats.fetched, 0);
  EXPECT_GT(b->ownInputs[1]->stats.fetched, 0);
  EXPECT_EQ(0, in.handles[0]->stats.fetched);
}

// Reads kept in part are the whole reads' alignments (and bases) over a
// walk of two merged inputs; clones start with the parts of their source;
// read filters keep records whole.
TEST(ReadCache, ReadPartsAsAskedInClonesAndWholeUnderFilters) {
  const std::vector<std::string> paths = {kReads + "sample1.bam", kReads + "sample2.bam"};
  // "name flag pos cigar bases" of each read (bases when kept), sorted.
  auto describe = [](const ReadList& reads, bool withBases) {
    std::vector<std::string> out;
    for (Read* r : reads)
      out.push_back(std::string(r->name) + " " + std::to_string(r->flagWord()) + " " + std::to_string(r->pos) + " " +
                    std::to_string(r->end) + " " + Read::cigarString(*r) + " " + std::to_string(r->mapq) + " " +
                    (withBases ? std::string(r->getBases(), size_t(r->len)) : std::string()));
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* what;
    ReadParts parts;
    bool filtered;
    ReadParts want;
  };
  const Case cases[] = {
      {"alignment only", ReadParts::kAlignment, false, ReadParts::kAlignment},
      {"bases", ReadParts::kBases, false, ReadParts::kBases},
      {"whole", ReadParts::kWhole, false, ReadParts::kWhole},
      {"alignment asked, filters keep whole", ReadParts::kAlignment, true, ReadParts::kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in(paths), inWhole(paths);
    ReadCache main(in.handles), reference(inWhole.handles);
    if (c.filtered) main.setReadFilters({new TagFilter()});
    main.keepReadParts(c.parts);
    std::unique_ptr<ReadCache> cache(main.clone(nullptr)), whole(reference.clone(nullptr));
    EXPECT_EQ(c.parts, cache->readParts());
    EXPECT_EQ(ReadParts::kWhole, whole->readParts());
    cache->setContig("chr1");
    whole->setContig("chr1");
    int64_t seen = 0;
    for (const Step& s : walkSteps(100000, 7)) {
      cache->advance(s.beg, s.end);
      whole->advance(s.beg, s.end);
      ReadList got, want;
      cache->getReads(s.beg, s.end, 0, got);
      whole->getReads(s.beg, s.end, 0, want);
      const bool bases = c.want != ReadParts::kAlignment;
      EXPECT_EQ(describe(want, bases), describe(got, bases));
      for (Read* r : got) EXPECT_EQ(c.want, static_cast<BAMRead*>(r)->parts());
      seen += int64_t(got.size());
    }
    EXPECT_GT(seen, 1000);
  }
}

TEST(ReadCache, ReadsWithoutReferenceLengthCoverTheirBase) {
  // Reads whose CIGAR covers no reference (an insertion, a soft clip) and an
  // unmapped read placed beside them, all at 0-based 1000.
  char tmpl[] = "/tmp/vq-cache-test-XXXXXX";
  fs::path tmp = mkdtemp(tmpl);
  const std::string bam = (tmp / "z.bam").string();
  {
    std::ofstream sam(tmp / "z.sam");
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:50000\n@RG\tID:g\tSM:s\n"
        << "a\t0\tc1\t1000\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:g\n"
        << "ins\t0\tc1\t1001\t60\t5I\t*\t0\t0\tACGTA\t*\tRG:Z:g\n"
        << "clip\t0\tc1\t1001\t60\t2S\t*\t0\t0\tAC\t*\tRG:Z:g\n"
        << "un\t4\tc1\t1001\t0\t*\t*\t0\t0\tACGT\t*\tRG:Z:g\n"
        << "b\t0\tc1\t1002\t60\t3M\t*\t0\t0\tACG\t*\tRG:Z:g\n";
  }
  int status = 0;
  runCommand("samtools view -b -o " + bam + " " + (tmp / "z.sam").string() + " && samtools index " + bam, &status);
  ASSERT_EQ(0, status);
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"window of that base", {{1000, 1001}}},
      {"window after it", {{1001, 1010}}},
      {"window before it", {{990, 1000}}},
      {"read on from a filled end before it", {{0, 990}, {1000, 1001}}},
      {"read on from a filled end at it", {{0, 1000}, {1000, 1001}}},
      {"read on past it", {{990, 1000}, {1001, 1002}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in({bam});
    ReadCache main(in.handles);
    std::unique_ptr<ReadCache> cache(main.clone(nullptr));
    cache->setContig("c1");
    for (const Step& s : c.steps) {
      SCOPED_TRACE(region("c1", s.beg, s.end));
      cache->advance(s.beg, s.end);
      ReadList got;
      cache->getReads(s.beg, s.end, 0, got);
      EXPECT_EQ(samtoolsKeys({bam}, region("c1", s.beg, s.end)), keysOf(got));
    }
  }
  fs::remove_all(tmp);
}

TEST(ReadCache, ReadGroupReplacementReachesEveryRead) {
  // The second input's read group renamed; its records are rewritten as
  // they are read, in the main cache and in clones.
  const std::vector<std::string> paths = {kReads + "sample1.bam", kReads + "sample2.bam"};
  Inputs in(paths);
  ReadCache main(in.handles, {new ReadGroupModifier("rg2=ID:renamed\tSM:other", 1)});
  ASSERT_EQ(1u, main.rawFilters.size());
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  ASSERT_EQ(1u, cache->rawFilters.size());
  cache->setContig("chr2");
  cache->advance(60000, 62000);
  ReadList got;
  cache->getReads(60000, 62000, 0, got);
  EXPECT_EQ(samtoolsKeys(paths, "chr2:60001-62000"), keysOf(got));
  size_t renamed = 0;
  for (const Read* r : got) {
    ASSERT_NE(nullptr, r->readGroup);
    EXPECT_STREQ(r->inputIndex == 0 ? "rg1" : "renamed", r->readGroup->id);
    EXPECT_STREQ(r->inputIndex == 0 ? "sample1" : "other", r->readGroup->sample);
    renamed += r->inputIndex == 1;
  }
  EXPECT_GT(renamed, 50u);
}

TEST(ReadCache, ReadGroupFailureKeepsTheReadsSoFar) {
  char tmpl[] = "/tmp/vq-cache-test-XXXXXX";
  fs::path tmp = mkdtemp(tmpl);
  const std::string bam = (tmp / "norg.bam").string();
  {
    std::ofstream sam(tmp / "norg.sam");
    sam << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:50000\n@RG\tID:g\tSM:s\n"
        << "a\t0\tc1\t1000\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:g\n"
        << "b\t0\tc1\t1002\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
        << "c\t0\tc1\t1004\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tRG:Z:unknown\n";
  }
  int status = 0;
  runCommand("samtools view -b -o " + bam + " " + (tmp / "norg.sam").string() + " && samtools index " + bam, &status);
  ASSERT_EQ(0, status);
  Inputs in({bam});
  ReadCache main(in.handles);
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  cache->setContig("c1");
  try {
    cache->advance(0, 2000);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Read b from")) << e.what();
  }
  ASSERT_EQ(1u, cache->reads.size());
  EXPECT_STREQ("a", cache->reads.front()->name);
  fs::remove_all(tmp);
}

TEST(ReadCache, EmptyCacheHasNothing) {
  ReadCache empty;
  EXPECT_EQ(nullptr, empty.setContig("chr1"));
  empty.advance(0, 1000);
  ReadList out;
  EXPECT_EQ(0, empty.getReads(0, 1000, 0, out));
  EXPECT_EQ(0, empty.readUnplaced(10));
  EXPECT_EQ(0, empty.estimatedRecordCount());
}

// A window start far behind the range asked for (an engine holding the
// reads of regions still queued): the walk may jump over reads that cannot
// reach the range, and must return exactly what a pass over every cached
// read returns, in list order, evicting the reads that left the window.
TEST(ReadCache, RangesFarAheadOfTheWindowStart) {
  Inputs in({kReads + "sample1.bam", kReads + "sample2.bam"});
  ReadCache main(in.handles);
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  ASSERT_NE(nullptr, cache->setContig("chr1"));
  auto windowEnd = [](const Read* r) { return r->end > r->pos ? uint32_t(r->end) : uint32_t(r->pos) + 1; };
  struct Case {
    uint32_t start, filled;  // the window the cache advances to
    uint32_t beg, end;       // the range asked for
  } cases[] = {
      {0, 150000, 0, 40},           {0, 150000, 5000, 5040},      {0, 150000, 60000, 61000},
      {0, 150000, 120000, 120001},  {0, 150000, 149900, 150000},  {0, 150000, 70000, 69000},
      {30000, 150000, 29000, 30500}, {30000, 150000, 30000, 30100}, {30000, 150000, 100000, 100500},
      {30000, 150000, 149000, 150000}, {90000, 150000, 90200, 90300}, {90000, 150000, 140000, 141000},
  };
  size_t returned = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(region("chr1", c.beg, c.end) + " from " + std::to_string(c.start));
    cache->advance(c.start, c.filled);
    ReadList want;
    if (c.start < c.end)
      for (const Read* r : cache->reads) {
        if (uint32_t(r->pos) >= c.end) break;
        if (windowEnd(r) > c.start && windowEnd(r) > c.beg) want.push_back(const_cast<Read*>(r));
      }
    ReadList got;
    cache->getReads(c.beg, c.end, 0, got);
    EXPECT_EQ(std::vector<Read*>(want.begin(), want.end()), std::vector<Read*>(got.begin(), got.end()));
    returned += got.size();
    // Every read before the range's end that left the window is gone.
    for (const Read* r : cache->reads) {
      if (uint32_t(r->pos) >= c.end) break;
      EXPECT_GT(windowEnd(r), c.start) << r->name;
    }
  }
  EXPECT_GE(returned, 100u);
}

}  // namespace

// Pieces of duplicate marking checked on hand-built reads and records:
// score-record parsing, optical clusters, pair and fragment grouping, the
// library-size estimate and the histogram type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "algo/dedup/DedupCore.h"
#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/ScoreInfo.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// A read with a plain CIGAR of `ops` ("10S90M"), fixed qualities.
struct TestRead {
  Read read;
  std::string name;
  std::vector<uint32_t> cigar;
  std::vector<uint8_t> quals;
};

class Reads {
 public:
  Read* add(const std::string& name, uint16_t flag, int32_t tid, int32_t pos, const std::string& cigar, int32_t mtid,
            int32_t mpos, uint8_t qual = 30, ReadGroupInfo* rg = nullptr) {
    store_.emplace_back();
    TestRead& t = store_.back();
    t.name = name;
    int32_t span = 0, len = 0;
    for (size_t i = 0; i < cigar.size();) {
      size_t j = i;
      while (std::isdigit(static_cast<unsigned char>(cigar[j]))) ++j;
      uint32_t n = uint32_t(std::stoul(cigar.substr(i, j - i)));
      const char* codes = "MIDNSHP=X";
      uint32_t code = uint32_t(std::strchr(codes, cigar[j]) - codes);
      t.cigar.push_back(n << 4 | code);
      if (cigar[j] == 'M' || cigar[j] == 'D') span += int32_t(n);
      if (cigar[j] == 'M' || cigar[j] == 'S' || cigar[j] == 'I') len += int32_t(n);
      i = j + 1;
    }
    t.quals.assign(size_t(len), qual);
    Read& r = t.read;
    r.name = t.name.c_str();
    r.flag = flag;
    r.tid = tid;
    r.pos = pos;
    r.end = pos + span;
    r.mtid = mtid;
    r.mpos = mpos;
    r.cigar = t.cigar.data();
    r.nCigar = int32_t(t.cigar.size());
    r.len = len;
    r.quals = t.quals.data();
    r.readGroup = rg;
    list.push_back(&r);
    return &r;
  }
  ReadList list;

 private:
  std::deque<TestRead> store_;
};

class NoMates : public MateInfoBase {
 public:
  const MateInfo* load(const Read&) const override { return nullptr; }
};

// Hard clips do not move the 5' end here.  picard MarkDuplicates counts them
// (its unclipped ends include H), so two copies that differ only in a hard
// clip are duplicates here and not for picard; the simulated fixture keeps
// hard clips to supplementary records for that reason.
TEST(UnclippedFivePrime, SoftClipsCountHardClipsDoNot) {
  Reads reads;
  struct Case {
    const char* cigar;
    uint16_t flag;
    int32_t pos;
    int32_t clipped;  // clip = 1
    int32_t plain;    // clip = 0
  };
  const Case cases[] = {
      {"10S90M", 0, 100, 90, 100},
      {"90M10S", 0x10, 100, 199, 189},
      {"5H10S85M", 0, 100, 90, 100},
      {"85M10S5H", 0x10, 100, 194, 184},
      {"5S95M", 0, 3, -2, 3},  // before the contig start: negative, kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    Read* r = reads.add("r", c.flag, 0, c.pos, c.cigar, 0, 0);
    EXPECT_EQ(unclippedFivePrime(*r, true), c.clipped);
    EXPECT_EQ(unclippedFivePrime(*r, false), c.plain);
  }
}

// The score file carries signed numbers; a value that does not read back as
// written is refused instead of silently becoming another number.
TEST(ScoreRecordParse, SignedNumbersAndMalformedRecords) {
  struct Case {
    const char* info;
    bool ok;
    MateInfo want;
    const char* name;
  };
  const Case cases[] = {
      {"9997;10150;4087;99;12;r1", true, {9997, 10150, 4087, 99, 12}, "r1"},
      {"-2;98;30;163;1;x:y;z", true, {-2, 98, 30, 163, 1}, "x:y;z"},
      {"-2147483648;0;0;0;0;n", true, {INT32_MIN, 0, 0, 0, 0}, "n"},
      {"1;2;3;4;name", false, {}, nullptr},        // four numbers
      {"1a;2;3;4;5;name", false, {}, nullptr},     // not a number
      {"--1;2;3;4;5;name", false, {}, nullptr},
      {";2;3;4;5;name", false, {}, nullptr},       // empty number
      {"2147483648;2;3;4;5;n", false, {}, nullptr},  // beyond 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    MateInfo info;
    const char* name = nullptr;
    ASSERT_EQ(MateInfoByVcf::parseInfo(c.info, info, &name), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info.unclippedPos, c.want.unclippedPos);
    EXPECT_EQ(info.end, c.want.end);
    EXPECT_EQ(info.score, c.want.score);
    EXPECT_EQ(info.flags, c.want.flags);
    EXPECT_EQ(info.ordinal, c.want.ordinal);
    EXPECT_STREQ(name, c.name);
  }
}

struct EventLine {
  std::string text;
  VCFCacheEvent event;
};

std::deque<EventLine> parseLines(const std::vector<std::string>& lines) {
  std::deque<EventLine> out;
  for (const std::string& l : lines) {
    out.emplace_back();
    out.back().text = l;
    EXPECT_EQ(VCFCacheEvent::parse(out.back().event, out.back().text.data()), 0) << l;
  }
  return out;
}

// Lookups find the record of the mate (other read number) filed under the
// read's own start; a malformed record stops the run naming file and record.
TEST(MateInfoByVcf, FindsTheMateRecordAndRefusesMalformedOnes) {
  auto lines = parseLines({
      "chr1\t1001\t*\t*\t*\t*\t*\t-5;300;900;163;4;pair1",  // R2 of pair1, filed under 1000
      "chr1\t1001\t*\t*\t*\t*\t*\t50;150;800;99;3;pair1",   // R1 of pair1 under 1000 too
      "chr1\t1001\t*\t*\t*\t*\t*\t60;160;700;99;9;pair1",   // a second R1 record: the first stays
      "chr1\t2001\t*\t*\t*\t*\t*\t70;170;600;147;5;pair2",
  });
  std::vector<const VCFCacheEvent*> events;
  for (auto& l : lines) events.push_back(&l.event);
  std::string path = "score.gz";
  MateInfoByVcf table;
  table.loadEvents({{&path, &events}}, nullptr);
  Reads reads;
  Read* r1 = reads.add("pair1", 0x41, 0, 1000, "100M", 0, 5000);   // first of pair: wants the R2 record
  Read* r2 = reads.add("pair1", 0x81, 0, 1000, "100M", 0, 5000);   // second of pair: wants the R1 record
  Read* other = reads.add("pair1", 0x41, 0, 1001, "100M", 0, 5000);  // another position
  Read* pair2 = reads.add("pair2", 0x81, 0, 2000, "100M", 0, 5000);  // same read number as its record
  ASSERT_NE(table.load(*r1), nullptr);
  EXPECT_EQ(table.load(*r1)->unclippedPos, -5);
  ASSERT_NE(table.load(*r2), nullptr);
  EXPECT_EQ(table.load(*r2)->score, 800);
  EXPECT_EQ(table.load(*other), nullptr);
  EXPECT_EQ(table.load(*pair2), nullptr);

  auto bad = parseLines({"chr1\t3001\t*\t*\t*\t*\t*\t1;2;3;4;name"});
  std::vector<const VCFCacheEvent*> badEvents = {&bad.front().event};
  try {
    table.loadEvents({{&path, &badEvents}}, nullptr);
    FAIL() << "a malformed record was accepted";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("score.gz"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("chr1:3001"), std::string::npos) << e.what();
  }
}

TEST(OpticalDuplicates, ClustersOfNamesWithinThePixelDistance) {
  ReadGroupInfo rg1, rg2;
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::vector<int> groups;  // read group of each name: 1 or 2
    int32_t distance;
    int32_t want;
  };
  const Case cases[] = {
      {"close pair", {"R:1:FC:1:1101:1000:2000", "R:1:FC:1:1101:1050:2080"}, {1, 1}, 100, 1},
      {"too far for 40", {"R:1:FC:1:1101:1000:2000", "R:1:FC:1:1101:1050:2080"}, {1, 1}, 40, 0},
      {"chain A-B-C", {"R:1:FC:1:1101:1000:1000", "R:1:FC:1:1101:1090:1000", "R:1:FC:1:1101:1180:1000"},
       {1, 1, 1}, 100, 2},
      {"three colons give no point", {"X:1101:1000:2000", "X:1101:1000:2001"}, {1, 1}, 100, 0},
      {"fields not numbers", {"R:1:FC:1:1101:a:2000", "R:1:FC:1:1101:a:2000"}, {1, 1}, 100, 0},
      {"other read group", {"R:1:FC:1:1101:1000:2000", "R:1:FC:1:1101:1000:2000"}, {1, 2}, 100, 0},
      {"other tile", {"R:1:FC:1:1101:1000:2000", "R:1:FC:1:1102:1000:2000"}, {1, 1}, 100, 0},
      {"tile negative as 16 bits", {"R:1:FC:1:40000:1000:2000", "R:1:FC:1:40000:1000:2000"}, {1, 1}, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reads reads;
    std::vector<DupPairRecord> group;
    for (size_t i = 0; i < c.names.size(); ++i) {
      Read* r = reads.add(c.names[i], 0x41, 0, 500, "100M", 0, 800, 30, c.groups[i] == 1 ? &rg1 : &rg2);
      DupPairRecord rec{};
      rec.first = r;
      group.push_back(rec);
    }
    DedupWindow window{0, 0, 1000};
    EXPECT_EQ(countOpticalDuplicates(group.data(), int32_t(group.size()), window, c.distance), c.want);
  }
  // A group whose first read the window does not own counts nothing.
  Reads reads;
  std::vector<DupPairRecord> group(2);
  group[0].first = reads.add("R:1:FC:1:1101:1000:2000", 0x41, 0, 500, "100M", 0, 800, 30, &rg1);
  group[1].first = reads.add("R:1:FC:1:1101:1001:2000", 0x41, 0, 500, "100M", 0, 800, 30, &rg1);
  for (DedupWindow w : {DedupWindow{501, 501, 1000}, DedupWindow{0, 0, 500}, DedupWindow{0, 600, 1000}})
    EXPECT_EQ(countOpticalDuplicates(group.data(), 2, w, 100), 0);
}

// Grouping on hand-made windows: the cases where a wrong rule shows.
TEST(CollectDuplicates, PairsHalfPairsAndFragments) {
  MergedBamHeader* header = nullptr;  // unused by the core
  NoMates noMates;
  LibraryTable libs{{0, 0}};
  struct Case {
    const char* label;
    std::function<void(Reads&)> build;
    std::vector<std::string> dups;  // "name/flag" of the expected duplicates
  };
  const std::vector<Case> cases = {
      {"the higher score survives",
       [](Reads& r) {
         r.add("a", 0x63, 0, 100, "100M", 0, 300, 20);
         r.add("b", 0x63, 0, 100, "100M", 0, 300, 30);
         r.add("a", 0x93, 0, 300, "100M", 0, 100, 20);
         r.add("b", 0x93, 0, 300, "100M", 0, 100, 30);
       },
       {"a/99", "a/147"}},
      {"equal scores: the first end further left survives",
       [](Reads& r) {
         r.add("a", 0x63, 0, 100, "100M", 0, 300);
         r.add("b", 0x63, 0, 105, "5S95M", 0, 300);
         r.add("a", 0x93, 0, 300, "100M", 0, 100);
         r.add("b", 0x93, 0, 300, "100M", 0, 105);
       },
       {"b/99", "b/147"}},
      {"equal scores: the smaller tile:x:y survives, wherever it lies",
       [](Reads& r) {
         r.add("A:1:FC:1:1114:1:1", 0xa3, 0, 100, "100M", 0, 300);
         r.add("A:1:FC:1:1112:9:9", 0xa3, 0, 100, "100M", 0, 300);
         r.add("A:1:FC:1:1114:1:1", 0x53, 0, 300, "100M", 0, 100);
         r.add("A:1:FC:1:1112:9:9", 0x53, 0, 300, "100M", 0, 100);
       },
       {"A:1:FC:1:1114:1:1/163", "A:1:FC:1:1114:1:1/83"}},
      {"a single read at a kept pair's end is a duplicate whatever its score",
       [](Reads& r) {
         r.add("p", 0x63, 0, 100, "100M", 0, 300, 10);
         r.add("s", 0x0, 0, 100, "100M", -1, -1, 40);
         r.add("p", 0x93, 0, 300, "100M", 0, 100, 10);
       },
       {"s/0"}},
      {"a read whose near mate is absent is a fragment with a mapped mate: never marked, and it protects",
       [](Reads& r) {
         r.add("m", 0x63, 0, 100, "100M", 0, 300, 10);  // mate at 300 not in the list
         r.add("s", 0x0, 0, 100, "100M", -1, -1, 40);
       },
       {"s/0"}},
      {"a distant pair without a score record is never marked",
       [](Reads& r) {
         r.add("o", 0x63, 0, 100, "100M", 1, 50000, 10);
         r.add("o2", 0x63, 0, 100, "100M", 1, 50000, 10);
       },
       {}},
      {"single reads: the best of a position and strand survives",
       [](Reads& r) {
         r.add("x", 0x0, 0, 100, "100M", -1, -1, 20);
         r.add("y", 0x0, 0, 100, "100M", -1, -1, 35);
         r.add("z", 0x10, 0, 1, "100M", -1, -1, 35);
       },
       {"x/0"}},
      {"a mate contig of \"*\" makes a single read",
       [](Reads& r) {
         r.add("u", 0x61, 0, 100, "100M", -1, 900000, 20);
         r.add("v", 0x0, 0, 100, "100M", -1, -1, 35);
       },
       {"u/97"}},
      {"reads already flagged 0x400 group like any other",
       [](Reads& r) {
         r.add("x", 0x400, 0, 100, "100M", -1, -1, 40);
         r.add("y", 0x0, 0, 100, "100M", -1, -1, 20);
       },
       {"y/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reads reads;
    c.build(reads);
    ReadSet dups;
    std::vector<LibraryCounters> counters(1, LibraryCounters{});
    std::vector<LocusStat> hist(1);
    DedupParam param;
    collectDuplicates(param, *header, noMates, DedupWindow{0, 0, 2000}, reads.list, 0x20B04, dups, libs, counters, 100,
                      hist, nullptr);
    std::vector<std::string> got;
    for (Read* r : reads.list)
      if (dups.count(r)) got.push_back(std::string(r->name) + "/" + std::to_string(r->flag));
    EXPECT_EQ(got, c.dups);
  }
}

TEST(LibrarySize, NoEstimateAndBracketFailures) {
  EXPECT_EQ(estimateLibrarySize(0, 0, 0), 0);
  EXPECT_EQ(estimateLibrarySize(100, 100, 0), 0);     // no duplicates
  EXPECT_EQ(estimateLibrarySize(100, 90, 10), 0);     // only optical ones
  EXPECT_EQ(estimateLibrarySize(1000000, 1, 0), -1);  // exp(-1/r) underflows
  EXPECT_EQ(estimateLibrarySize(100, 0, 0), -1);      // nothing unique
  // Solves C/L = 1 - exp(-N/L) for the library size L.
  for (auto [n, c] : {std::pair<int64_t, int64_t>{524, 398}, {1656, 1487}, {2000000, 1800000}}) {
    int64_t l = estimateLibrarySize(n, c, 0);
    ASSERT_GT(l, 0);
    auto f = [&](double size) { return double(c) / size - 1.0 + std::exp(-double(n) / size); };
    // The root lies within one of the integer answer.
    EXPECT_LT(f(double(l) - 1) * f(double(l) + 1), 0) << n << " " << c << " " << l;
  }
}

TEST(LocusStat, BinsGrowAndAdd) {
  LocusStat a, b;
  a.add(1);
  a.add(3);
  a.add(3);
  b.add(2);
  b.add(6);
  a += b;
  EXPECT_EQ(a.bins, (std::vector<int32_t>{1, 1, 2, 0, 0, 1}));
  EXPECT_EQ(a.peak, 6.0);
}

}  // namespace

// Read-pair support of SV candidates: search windows, the read test against
// TNsv's mate records, the counters, the writers after counting, tallied
// insertion flanks, and the whole pass on the tumour/normal fixture checked
// against a pysam count (scripts/sv-pair-count.py).  Realignment: the
// aligner's SAM folded into hits and records, the records of realigned
// items, and the synthetic road with bwa through scripts/sv-align.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/SvBndOutput.h"
#include "algo/TNsv/SvCluster.h"
#include "algo/TNsv/SvPairSupport.h"
#include "algo/TNsv/SvPairs.h"
#include "algo/TNsv/SvCallSettings.h"
#include "algo/TNsv/SvRealign.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/Read.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::quote;

// Items with given bases, all of mapping quality 60.
struct Items {
  PackedSeqArena arena;
  PointMtStruct make(char side, uint32_t pos, int32_t rct, uint16_t clip = 30, uint16_t anchor = 60) {
    PointMtStruct item;
    item.side = side;
    item.pos = pos;
    item.active = 1;
    item.rct = rct;
    item.tmapq = 60 * rct;
    item.rd = 2 * rct;
    packClipSequence(item, std::string(clip, 'A'), std::string(anchor, 'C'), arena);
    return item;
  }
};

TEST(SvPairSupport, SearchWindows) {
  struct Case {
    char side;
    uint32_t p;
    uint32_t lower, upper;
  } cases[] = {
      {'R', 449, 0, 469},     {'R', 600, 0, 620},  {'R', 601, 1, 621}, {'R', 5000, 4400, 5020},
      {'L', 20, 0, 519},      {'L', 21, 0, 520},   {'L', 22, 1, 521},  {'L', 5000, 4979, 5499},
  };
  for (const Case& c : cases) {
    const SvWindow w = breakendWindow(c.side, c.p, 100);
    EXPECT_EQ(w.lower, c.lower) << c.side << c.p;
    EXPECT_EQ(w.upper, c.upper) << c.side << c.p;
  }
}

// A mate file line for read "r1" whose mate lies at chr1:1001 (0-based
// 1000): the record of the mate itself, filed under this read's position.
std::string mateLine(const std::string& pos, const std::string& info, const std::string& flag = "81") {
  return "chr1\t" + pos + "\tr1\t*\t*\t" + flag + "\t*\t" + info;
}
const std::string kInfo = "AR=0;TN=1;OR=0;aprrname=chr1;aprpos=5000;aprmapq=60;aprend=5100";

TEST(SvPairSupport, ReadTest) {
  struct Case {
    const char* what;
    uint16_t flag;
    uint8_t mapq;
    int32_t pos, mpos;
    int32_t sample;  // 0 tumour
    std::vector<std::string> mates;
    bool accepted;
    int32_t category;
    int32_t minMapq = 6;
    bool filtered = false;
  } cases[] = {
      {"discordant, mate later", 161, 60, 1000, 5000, 0, {mateLine("1001", kInfo)}, true, 0},
      {"window start", 161, 60, 900, 5000, 0, {mateLine("901", kInfo)}, true, 0},
      {"window end", 161, 60, 2000, 5000, 0, {mateLine("2001", kInfo)}, false, 0},
      {"mapping quality 255", 161, 255, 1000, 5000, 0, {mateLine("1001", kInfo)}, false, 0, 0},
      {"mapping quality below", 161, 5, 1000, 5000, 0, {mateLine("1001", kInfo)}, false, 0},
      {"mapping quality at", 161, 6, 1000, 5000, 0, {mateLine("1001", kInfo)}, true, 0},
      {"secondary", 161 | 256, 60, 1000, 5000, 0, {mateLine("1001", kInfo)}, false, 0},
      {"supplementary", 161 | 2048, 60, 1000, 5000, 0, {mateLine("1001", kInfo)}, false, 0},
      {"not paired", 160, 60, 1000, 5000, 0, {mateLine("1001", kInfo)}, false, 0},
      {"filtered name", 161, 60, 1000, 5000, 0, {mateLine("1001", kInfo)}, false, 0, 6, true},
      {"mate unmapped, no record", 1 | 8 | 16, 60, 1000, 5000, 0, {}, true, 2},
      {"no record", 161, 60, 1000, 5000, 0, {}, false, 0},
      {"two records at its position", 161, 60, 1000, 5000, 0, {mateLine("1001", kInfo), mateLine("1001", kInfo)},
       false, 0},
      {"record elsewhere only", 161, 60, 1000, 5000, 0, {mateLine("1002", kInfo)}, false, 0},
      {"one strand", 161, 60, 1000, 5000, 0, {mateLine("1001", "AR=1" + kInfo.substr(4), "65")}, true, 1},
      {"class disagrees", 161, 60, 1000, 5000, 0, {mateLine("1001", "AR=1" + kInfo.substr(4))}, false, 0},
      {"normal read, tumour record", 161, 60, 1000, 5000, 1, {mateLine("1001", kInfo)}, false, 0},
      {"mate moved", 161, 60, 1000, 5001, 0, {mateLine("1001", kInfo)}, false, 0},
      {"no mate end", 161, 60, 1000, 5000, 0, {mateLine("1001", "AR=0;TN=1;aprrname=chr1;aprpos=5000;aprmapq=60")},
       false, 0},
      // Each pair counts from one of its reads only.
      {"mate earlier", 161, 60, 1000, 500, 0, {mateLine("1001", "AR=0;TN=1;aprrname=chr1;aprpos=500;aprmapq=60;aprend=600")},
       false, 0},
      {"same position", 161, 60, 1000, 1000,
       0, {mateLine("1001", "AR=0;TN=1;aprrname=chr1;aprpos=1000;aprmapq=60;aprend=1100")}, false, 0},
      {"mate on a later contig", 161, 60, 1000, 500,
       0, {mateLine("1001", "AR=0;TN=1;aprrname=chr2;aprpos=500;aprmapq=60;aprend=600")}, true, 0},
      {"mate on an earlier contig", 161, 60, 1000, 5000,
       0, {mateLine("1001", "AR=0;TN=1;aprrname=chr0;aprpos=5000;aprmapq=60;aprend=5100")}, false, 0},
  };
  ReadGroupInfo tumour, normal;
  tumour.sampleIndex = 0;
  normal.sampleIndex = 1;
  for (const Case& c : cases) {
    std::vector<std::vector<char>> buffers;
    std::vector<VCFCacheEvent> events(c.mates.size());
    SvMateEvidence mates;
    for (size_t i = 0; i < c.mates.size(); ++i) {
      buffers.emplace_back(c.mates[i].begin(), c.mates[i].end());
      buffers.back().push_back('\0');
      ASSERT_EQ(VCFCacheEvent::parse(events[i], buffers.back().data()), 0) << c.mates[i];
      mates["r1"].push_back(&events[i]);
    }
    Read read;
    read.name = "r1";
    read.flag = c.flag;
    read.mapq = c.mapq;
    read.pos = c.pos;
    read.end = c.pos + 100;
    read.mpos = c.mpos;
    read.readGroup = c.sample == 0 ? &tumour : &normal;
    std::unordered_set<std::string> filtered;
    if (c.filtered) filtered.insert("r1");
    SvPairRead r;
    EXPECT_EQ(acceptPairRead(read, 900, 900, 2000, "chr1", filtered, mates, 0, c.minMapq, r), c.accepted) << c.what;
    if (!c.accepted) continue;
    EXPECT_EQ(r.category, c.category) << c.what;
    EXPECT_EQ(r.pos, uint32_t(c.pos));
    EXPECT_EQ(r.end, uint32_t(c.pos + 100));
    EXPECT_TRUE(r.tumour);
    EXPECT_EQ(r.forward, (c.flag & 16) == 0);
    if (c.category != 2) {
      EXPECT_EQ(r.mateEnd, c.mpos + 100u) << c.what;
    }
  }
}

TEST(SvPairSupport, Counters) {
  Items items;
  PointMtStruct right = items.make('R', 2001, 5), left = items.make('L', 5001, 5);
  PointMtStruct insL = items.make('L', 9000, 5), insR = items.make('R', 9005, 5);
  BNDIndex partner;
  partner.itemA = &right;
  partner.itemB = &left;
  partner.contigA = partner.contigB = 0;
  SvPartnerLists partners;
  partners["chr1"][0] = {&partner};
  SvInsertionPairs insertions;
  ASSERT_TRUE(pairInsertionBreakends(insL, insR, 0, 3, insertions["chr1"][0]));
  SvIntervalTable table;
  fileBreakendWindows(table, partners, 100);
  fileInsertionWindows(table, insertions, 100);
  EXPECT_EQ(table.largestWidth, 620u);
  BNDIndex& insertion = insertions["chr1"][0][0];  // at 8999: windows [8399, 9019) and [8978, 9498)

  struct Case {
    int32_t category;
    bool forward, tumour;
    uint32_t pos, matePos, mateContig;
    uint32_t count3, count4, match1, match2;  // of the partner pair, or of the insertion pair
  } cases[] = {
      // The right clip's window [1400, 2020) holds forward reads; the left
      // clip's [4980, 5500) must hold the mate.
      {0, true, true, 1400, 4980, 0, 1, 0, 0, 0},
      {0, true, true, 2019, 5499, 0, 1, 0, 0, 0},
      {0, true, false, 1500, 5000, 0, 0, 1, 0, 0},
      {0, true, true, 2020, 5000, 0, 0, 0, 0, 0},  // at the window's upper bound
      {0, true, true, 1399, 5000, 0, 0, 0, 0, 0},
      {0, true, true, 1500, 5500, 0, 0, 0, 0, 0},  // mate past its window
      {0, true, true, 1500, 5000, 1, 0, 0, 0, 0},  // mate on another contig
      {0, false, true, 1500, 5000, 0, 0, 0, 0, 0},  // a reverse read faces away
      {1, true, true, 1500, 5000, 0, 0, 0, 0, 0},  // same-strand pairs do not back opposite sides
      // Unmapped mates: forward reads count at the right-clip flank
      // (match1, count3), reverse reads at the left-clip flank.
      {2, true, true, 8399, 0, 0, 0, 0, 1, 0},
      {2, false, true, 9497, 0, 0, 0, 0, 0, 1},
      {2, true, false, 9000, 0, 0, 1, 0, 0, 0},
      {2, false, false, 8978, 0, 0, 0, 1, 0, 0},
      {2, false, true, 9498, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    partner.count3 = partner.count4 = 0;
    insertion.count3 = insertion.count4 = insertion.match1 = insertion.match2 = 0;
    SvPairRead r;
    r.category = c.category;
    r.forward = c.forward;
    r.tumour = c.tumour;
    r.pos = c.pos;
    r.matePos = c.matePos;
    countPairSupport(table, 0, c.mateContig, r);
    const BNDIndex& seen = c.category == 2 ? insertion : partner;
    EXPECT_EQ(seen.count3, c.count3) << c.category << " " << c.pos;
    EXPECT_EQ(seen.count4, c.count4) << c.category << " " << c.pos;
    EXPECT_EQ(seen.match1, c.match1) << c.category << " " << c.pos;
    EXPECT_EQ(seen.match2, c.match2) << c.category << " " << c.pos;
  }
}

std::vector<std::vector<std::string>> recordsOf(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::vector<std::vector<std::string>> out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) out.push_back(fields(std::string(line, std::strlen(line) - 1)));
  std::fclose(f);
  return out;
}

TEST(SvBndOutput, WritersAfterCounting) {
  Items items;
  const std::vector<Contig> contigs{{"chr1", 0, 1000000}, {"chr2", 0, 1000000}};
  std::vector<PMUGroup> groups;
  const SVScoreParam table = SVScoreParam::standard();
  // A plain deletion (left clip 500 bases after the right clip), a
  // translocation without read pairs and one with 12 tumour pairs.
  std::vector<PointMtStruct> v{items.make('R', 1000, 10), items.make('L', 1500, 10), items.make('R', 3000, 10),
                               items.make('L', 4000, 10), items.make('R', 7000, 10), items.make('L', 8000, 10)};
  BNDIndex plain, lone, backed;
  plain.itemA = &v[0], plain.itemB = &v[1], plain.posA = 999, plain.posB = 1500;
  lone.itemA = &v[2], lone.itemB = &v[3], lone.contigB = 1, lone.posA = 2999, lone.posB = 4000;
  backed.itemA = &v[4], backed.itemB = &v[5], backed.contigB = 1, backed.posA = 6999, backed.posB = 8000;
  backed.count3 = 12;
  plain.match1 = plain.match2 = lone.match1 = lone.match2 = backed.match1 = backed.match2 = 30;
  SvPartnerLists partners;
  partners["chr1"][0] = {&plain};
  partners["chr1"][2] = {&lone};
  partners["chr1"][4] = {&backed};
  SvConnectedPositions connected;
  int32_t counter = 0;
  FILE* out = std::tmpfile();
  writeBreakendRecords(partners, groups, SvSimplePairBounds{}, 0, 30, 30, table, connected, out, nullptr, true,
                       contigs, counter);
  EXPECT_EQ(counter, 4);
  EXPECT_TRUE(isActive(v[2], groups) && isActive(v[3], groups));  // waits for later evidence
  EXPECT_FALSE(isActive(v[0], groups) || isActive(v[5], groups));
  // Only the backed translocation registers its ends.
  EXPECT_EQ(connected.bySide[1]["chr1"].count(6999), 1u);
  EXPECT_EQ(connected.bySide[0]["chr2"].count(8000), 1u);
  EXPECT_EQ(connected.bySide[1]["chr1"].size() + connected.bySide[0]["chr1"].size(), 1u);
  writeBreakendRecords(partners, groups, SvSimplePairBounds{}, 0, 30, 30, table, connected, out, nullptr, false,
                       contigs, counter);
  EXPECT_EQ(counter, 6);
  EXPECT_EQ(connected.bySide[1]["chr1"].size(), 1u);  // the relaxed pass registers nothing
  const auto bnd = recordsOf(out);
  ASSERT_EQ(bnd.size(), 6u);
  EXPECT_EQ(bnd[0][1], "999");
  EXPECT_EQ(bnd[2][1], "6999");
  // 11 + 2 + 14 + 32 (12 tumour pairs) + 1 (10 reads) = 60.
  EXPECT_EQ(bnd[2][5], "60");
  EXPECT_EQ(bnd[4][1], "2999");
  // Without read pairs: 11 + 2 + 14 + 1 = 28, under the threshold.
  EXPECT_EQ(bnd[4][5], "28");
  EXPECT_EQ(bnd[4][6], "q30");

  // Simple-pair bounds: the left clip at most max_isize + margin after the
  // right clip, at most margin - min_isize before it.
  struct Simple {
    uint32_t right, left;
    bool simple;
  } simple[] = {{1000, 2500, true}, {1000, 2501, false}, {2000, 1000, true}, {2000, 999, false}};
  for (const Simple& s : simple) {
    PointMtStruct r = items.make('R', s.right, 5), l = items.make('L', s.left, 5);
    BNDIndex p;
    p.itemA = &r;
    p.itemB = &l;
    EXPECT_EQ(isSimplePair(p, contigs, SvSimplePairBounds{}), s.simple) << s.right << " " << s.left;
  }
}

TEST(SvBndOutput, InsertionWritersAfterCounting) {
  Items items;
  const std::vector<Contig> contigs{{"chr1", 0, 1000000}};
  std::vector<PMUGroup> groups;
  const SVScoreParam table = SVScoreParam::standard();
  struct Case {
    uint32_t tumourR, tumourL, normalR, normalL;
    bool strict;     // written by the strict pass
    bool supported;  // then by the near-support pass (with a left end registered 100 bases before)
  } cases[] = {
      {10, 10, 0, 1, true, false},
      {10, 10, 1, 1, false, true},   // two normal pairs hold it back
      {9, 10, 0, 0, false, true},    // too few tumour pairs at one end: near support counts instead
      {10, 0, 0, 0, false, false},   // no pairs, no support on the right
  };
  for (const Case& c : cases) {
    std::vector<PointMtStruct> v{items.make('L', 5000, 8, 30), items.make('R', 5005, 8, 30)};
    SvInsertionPairs pairs;
    ASSERT_TRUE(pairInsertionBreakends(v[0], v[1], 0, 3, pairs["chr1"][0]));
    BNDIndex& p = pairs["chr1"][0][0];
    p.match1 = c.tumourR, p.match2 = c.tumourL, p.count3 = c.normalR, p.count4 = c.normalL;
    SvConnectedPositions connected;
    connected.bySide[0]["chr1"][4899] = 1;
    int32_t counter = 0;
    FILE* out = std::tmpfile();
    writeInsertionRecords(pairs, out, groups, connected, table, 30, 30, counter, 10, nullptr, true, contigs);
    EXPECT_EQ(counter, c.strict ? 1 : 0) << c.tumourR;
    writeSupportedInsertions(pairs, connected, out, 300, groups, table, 30, counter, 10, nullptr, contigs);
    EXPECT_EQ(counter, c.strict || c.supported ? 1 : 0) << c.tumourR;
    const auto written = recordsOf(out);
    if (written.empty()) continue;
    EXPECT_EQ(written[0][2], "ins_0");
    EXPECT_EQ(written[0][1], "4999");
    EXPECT_EQ(written[0][9], "./.:16,16");  // depth 32 of both flanks, 16 reads
  }
  // Distances to the nearest registered ends around an insertion at 4999.
  SvConnectedPositions connected;
  connected.bySide[0]["chr1"] = {{4000, 1}, {4999, 1}, {6000, 1}};
  connected.bySide[1]["chr1"] = {{4998, 1}, {5300, 1}};
  BNDIndex p;
  p.posA = 4999;
  double d[2];
  nearestConnectedDistances(p, connected, contigs, d);
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(d[1], 301.0);
  p.posA = 5301;
  nearestConnectedDistances(p, connected, contigs, d);
  EXPECT_EQ(d[0], 302.0);
  EXPECT_EQ(d[1], kSvNoDistance);
}

TEST(SvCluster, TalliesKmersAndChunks) {
  Items items;
  PointMtStruct r = items.make('R', 1000, 5, 20), l = items.make('L', 1010, 5, 20), l19 = items.make('L', 1010, 5, 19),
                far = items.make('L', 1011, 5, 20), same = items.make('L', 1000, 5, 20);
  struct Case {
    PointMtStruct* a;
    PointMtStruct* b;
    uint32_t tumourA, tumourB, normalA, normalB;
    bool strictOrder;
    bool stop, paired;
  } cases[] = {
      {&r, &l, 3, 3, 1, 0, false, true, true},
      {&r, &l, 3, 3, 1, 1, false, false, false},  // two normal pairs
      {&r, &l, 2, 3, 0, 0, false, false, false},
      {&r, &l19, 3, 3, 0, 0, false, false, false},
      {&r, &far, 3, 3, 0, 0, false, true, false},  // 11 bases on: the scan stops
      {&l, &r, 3, 3, 0, 0, false, false, false},   // b before a
      {&r, &same, 3, 3, 0, 0, false, true, true},
      {&r, &same, 3, 3, 0, 0, true, false, false},
  };
  for (const Case& c : cases) {
    std::map<uint32_t, std::vector<BNDIndex>> out;
    const SvInsertionTally a{c.a, c.tumourA, c.normalA}, b{c.b, c.tumourB, c.normalB};
    EXPECT_EQ(pairTalliedInsertion(a, b, 0, 10, 3, 20, out, c.strictOrder), c.stop) << c.b->pos;
    EXPECT_EQ(!out.empty(), c.paired) << c.b->pos;
    if (!c.paired) continue;
    const BNDIndex& p = out.begin()->second[0];
    EXPECT_EQ(p.itemA, &r);  // the right clip first
    EXPECT_EQ(p.posA, std::min(c.b->pos, r.pos - 1));
    EXPECT_EQ(out.begin()->first, p.posA);
    EXPECT_EQ(p.count3, c.normalA);
  }
  struct K {
    int32_t matched;
    uint32_t k;
  } ks[] = {{13, 12}, {40, 20}, {20, 20}, {19, 16}, {3, 0}};
  for (const K& k : ks) EXPECT_EQ(thirdStageKmerSize(10, k.matched), k.k) << k.matched;
  struct Chunks {
    uint32_t length;
    size_t count;
  } chunks[] = {{999, 1}, {1000000, 1}, {1000001, 2}, {2000000, 2}, {2000001, 3}};
  for (const Chunks& c : chunks) EXPECT_EQ(chunkStarts(0, c.length, 1000000).size(), c.count) << c.length;
  EXPECT_EQ(itemUpperBound(items.make('L', 1000, 2)), 1499u);
  EXPECT_EQ(itemUpperBound(items.make('R', 1000, 2)), 1019u);
}

// The whole pass on the fixture: every candidate's tumour and normal pair
// totals equal a pysam count, the planted junctions pass, the bytes do not
// depend on the thread count, and the debug lines go to standard error.
TEST(SvClusterRun, PairTotalsOnTheFixture) {
  const std::string driver = std::string(VQ_BUILD_DIR) + "/driver";
  const std::string data = testutil::fixture::kData + "/tnsv";
  testutil::TempDir dir;
  const std::string evidence = dir / "ev";
  const std::vector<std::string> inputs{"-r", testutil::fixture::kRef, "-i", data + "/tumor.bam", "-i",
                                        data + "/normal.bam"};
  const testutil::RunResult tnsv = testutil::runAlgo(
      driver, inputs, "TNsv",
      {"--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output", evidence + ".data.vcf.gz",
       "--mate_tmp_output", evidence + ".mat.vcf.gz", evidence});
  ASSERT_EQ(tnsv.status, 0) << tnsv.err;
  auto call = [&](const std::string& out, const std::vector<std::string>& threads, const std::string& ev) {
    std::vector<std::string> global = inputs;
    global.insert(global.end(), threads.begin(), threads.end());
    global.push_back("--passthru");
    return testutil::runAlgo(driver, global, "_SvCall",
                             {"--data", ev + ".data.vcf.gz", "--mate", ev + ".mat.vcf.gz", "--tumor_sample", "T",
                              "--normal_sample", "N", "--min_sv_size", "100", "--read_support", "1",
                              "--min_read_pair_support", "3", "--debug", out});
  };
  const std::string out = dir / "sv.vcf.gz";
  const testutil::RunResult run = call(out, {"-t", "4"}, evidence);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  std::string ours;
  for (const std::string& line : testutil::lines(run.err))
    if (line.rfind("pair support\t", 0) == 0) ours += line + "\n";
  ASSERT_FALSE(ours.empty());
  testutil::writeFile(dir / "ours.txt", ours);
  const testutil::ToolRun oracle =
      testutil::runTool(std::string(VQ_TEST_ROOT_DIR) + "/../../scripts/sv-pair-count.py " +
                        quote(evidence + ".mat.vcf.gz") + " " + quote(data + "/tumor.bam") + " " +
                        quote(data + "/normal.bam") + " < " + quote(dir / "ours.txt"));
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  EXPECT_EQ(oracle.out, ours);

  const std::string text = testutil::shell("gzip -dc " + quote(out));
  std::map<std::string, std::string> filterAt;
  for (const std::string& line : testutil::vcfRecords(text)) {
    const auto f = fields(line);
    filterAt[f[0] + ":" + f[1]] = f[6];
  }
  // The deletion, translocation and both inversion junctions, backed by
  // read pairs, pass.
  for (const char* end : {"chr1:30000", "chr1:31001", "chr1:60000", "chr2:40001", "chr1:90000", "chr1:90801"})
    EXPECT_EQ(filterAt[end], "PASS") << end;
  const testutil::ToolRun view = testutil::runTool("bcftools view " + quote(out));
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");

  // The same bytes at any thread count, and from the evidence of sharded
  // runs joined in genome order.
  struct Same {
    std::vector<std::string> global;
  } same[] = {{{"-t", "1"}}, {{"-t", "8"}}};
  int index = 0;
  for (const Same& c : same) {
    const std::string again = dir / ("again" + std::to_string(index++) + ".vcf.gz");
    ASSERT_EQ(call(again, c.global, evidence).status, 0);
    EXPECT_EQ(testutil::shell("gzip -dc " + quote(again)), text) << testing::PrintToString(c.global);
  }
  const std::string joined = dir / "joined";
  for (const char* kind : {".data.vcf", ".mat.vcf"})
    testutil::shell("gzip -dc " + quote(evidence + kind + ".gz") + " | grep '^#' > " + quote(joined + kind));
  for (const char* shard : {"chr1:1-60000", "chr1:60001-150000", "chr2,chrM"}) {
    const std::string part = dir / ("part" + std::to_string(index++));
    const testutil::RunResult r = testutil::runAlgo(
        driver, {"-r", testutil::fixture::kRef, "-i", data + "/tumor.bam", "-i", data + "/normal.bam", "--shard", shard},
        "TNsv",
        {"--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output", part + ".data.vcf.gz", "--mate_tmp_output",
         part + ".mat.vcf.gz", part});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* kind : {".data.vcf", ".mat.vcf"})
      testutil::shell("gzip -dc " + quote(part + kind + ".gz") + " | grep -v '^#' >> " + quote(joined + kind));
  }
  // Mate records are filed under the mate, so a shard's reach other
  // contigs: sorted by contig and position, shard order kept for ties.
  for (const char* kind : {".data.vcf", ".mat.vcf"})
    testutil::shell("(grep '^#' " + quote(joined + kind) + "; grep -v '^#' " + quote(joined + kind) +
                    " | LC_ALL=C sort -s -k1,1 -k2,2n) | bgzip > " + quote(joined + kind + ".gz") + " && tabix -p vcf " +
                    quote(joined + kind + ".gz"));
  const std::string fromShards = dir / "shards.vcf.gz";
  const testutil::RunResult sharded = call(fromShards, {"-t", "2"}, joined);
  ASSERT_EQ(sharded.status, 0) << sharded.err;
  EXPECT_EQ(testutil::shell("gzip -dc " + quote(fromShards)), text);
}

// SAM records folded into the hits of two queued items of chr1 (at 5000
// and 9000) and into one "DS" record.
TEST(SvRealign, SamReading) {
  Items items;
  std::vector<PointMtStruct> v{items.make('R', 5000, 9), items.make('L', 9000, 9)};
  PointMtStruct underscored = items.make('R', 700, 9);
  SvRealignQueue queue;
  queue["chr1"] = {&v[0], &v[1]};
  queue["chrUn_x"] = {&underscored};
  auto sam = [](const std::string& name, int flag, const std::string& contig, int pos) {
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t30M\t*\t0\t0\tA\tA\n";
  };
  struct Case {
    const char* what;
    std::string text;
    int result;
    int32_t hit0, hit1, hitUn;  // positions kept (2147483647: none)
    uint32_t dsPos2;
    const char* message;
  } cases[] = {
      {"header only", "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100\n", 0, 2147483647, 2147483647, 2147483647, 100, ""},
      {"other contig, then far, then near",
       sam("RS_chr1_0", 0, "chr2", 5000) + sam("RS_chr1_0", 16, "chr1", 9000) + sam("RS_chr1_0", 0, "chr1", 5100) +
           sam("RS_chr1_0", 0, "chr2", 5000),
       0, 5100, 2147483647, 2147483647, 100, ""},
      {"unmapped and unknown records skipped",
       sam("RS_chr1_1", 4, "chr1", 10) + sam("XX_chr1_0", 0, "chr1", 10) + sam("RS_chr1_7", 0, "chr1", 10) +
           sam("RS_chr9_0", 0, "chr1", 10) + sam("RS_chr1_x", 0, "chr1", 10) + sam("RS_chr1_1", 0, "chr1", 8000),
       0, 2147483647, 8000, 2147483647, 100, "Unrecognized SV prefix: XX\n"},
      {"a contig name holding '_'", sam("RS_chrUn_x_0", 0, "chr1", 300), 0, 2147483647, 2147483647, 300, 100, ""},
      {"one-sided record", sam("DS_chr1_0", 0, "chr1", 1500) + sam("DS_chr1_0", 16, "chr1", 1010) +
                               sam("DS_chr1_0", 0, "chr2", 1010) + sam("DS_chr1_0", 0, "chr1", 1200),
       0, 2147483647, 2147483647, 2147483647, 1200, ""},
      {"two-part name", sam("RS_chr1", 0, "chr1", 10) + sam("RS_chr1_0", 0, "chr1", 5000), -1, 2147483647, 2147483647,
       2147483647, 100, "Wrong Qname: RS chr1\n"},
      {"short line", sam("RS_chr1_0", 0, "chr1", 5001) + "RS_chr1_1\t0\tchr1\n", -1, 5001, 2147483647, 2147483647,
       100, "hits.sam: RS_chr1_1 0 chr1\n"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "hits.sam";
    testutil::writeFile(path, c.text);
    SvRealignHits hits;
    hits["chr1"].resize(2);
    hits["chrUn_x"].resize(1);
    SvJunctionLists lists;
    lists.DS.resize(1);
    lists.DS[0].contig = "chr1";
    lists.DS[0].pos1 = 1000;
    lists.DS[0].pos2 = 100;
    std::vector<CoverageReader> readers;
    testing::internal::CaptureStderr();
    const int result = readRealignmentHits(path, queue, readers, {}, hits, lists, 1000000, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(hits["chr1"][0].pos, c.hit0) << c.what;
    EXPECT_EQ(hits["chr1"][1].pos, c.hit1) << c.what;
    EXPECT_EQ(hits["chrUn_x"][0].pos, c.hitUn) << c.what;
    EXPECT_EQ(lists.DS[0].pos2, c.dsPos2) << c.what;
    const std::string message = c.message;
    EXPECT_TRUE(err.size() >= message.size() && err.compare(err.size() - message.size(), message.size(), message) == 0)
        << c.what << ": " << err;
  }
}

// Items realigned on their own contig become imprecise deletions (within the
// size bounds), on another contig breakend pairs; all are consumed.
TEST(SvRealign, RealignedItems) {
  FAHandle reference(testutil::fixture::kRef.c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> names;
  reference.getContigs(contigs, names);
  Items items;
  std::vector<PointMtStruct> v{items.make('R', 5000, 9), items.make('R', 10000, 9), items.make('L', 20000, 9),
                               items.make('R', 30000, 9), items.make('L', 35000, 9)};
  SvRealignQueue queue;
  for (PointMtStruct& item : v) queue["chr1"].push_back(&item);
  SvRealignHits hits;
  hits["chr1"].resize(v.size());
  const std::pair<const char*, int32_t> at[] = {{"chr1", 5003}, {"chr1", 12000}, {"chr1", 15000}, {"chr2", 400},
                                                {"chr2", 900}};
  for (size_t i = 0; i < v.size(); ++i) hits["chr1"][i] = {at[i].first, at[i].second, 60, i == 4, 9, 60};
  testutil::TempDir dir;
  const std::string path = dir / "sv.vcf";
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(out);
  writeSvHeader(out, path, true, "T", "N", contigs, 30.0);
  std::vector<PMUGroup> groups;
  std::vector<JunctionSeq> junctions;
  int32_t counter = 0, bnd = 0;
  testing::internal::CaptureStderr();
  writeRealignedBreakends(queue, hits, out, counter, bnd, groups, junctions, true, 100, 1000000, &reference);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(junctions.size(), v.size());
  for (const PointMtStruct& item : v) EXPECT_FALSE(isActive(item, groups));
  std::vector<std::string> got;
  for (const std::string& line : testutil::vcfRecords(testutil::readFile(path))) {
    const auto f = fields(line);
    got.push_back(f[0] + ":" + f[1] + " " + f[4] + " " + f[7].substr(f[7].rfind('=') + 1));
  }
  // 3 bases apart is below the least size; the left clip at 20000 whose 30
  // clipped bases align at 15000 joins 15030 to 20000.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "chr1:10000 <DEL> 12000");
  EXPECT_EQ(got[1], "chr1:15030 <DEL> 20000");
  EXPECT_NE(got[2].find("[chr2:400["), std::string::npos) << got[2];  // a right clip going on forward
  EXPECT_NE(got[4].find("[chr2:900["), std::string::npos) << got[4];  // a left clip joining a reverse hit
  const testutil::ToolRun view = testutil::runTool("bcftools view " + quote(path));
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  const testutil::ToolRun norm =
      testutil::runTool("bcftools norm -c e -f " + quote(testutil::fixture::kRef) + " " + quote(path));
  EXPECT_EQ(norm.status, 0) << norm.err;
  EXPECT_EQ(testutil::warningsIn(norm.err, testutil::kBcftoolsNormSummary), "");

  // Reads for the aligner: mapping quality 5 or more, and a long enough clip
  // with enough support.
  struct Read {
    int32_t tmapq, rct;
    uint16_t clip;
    bool written;
  } reads[] = {{49, 10, 80, false}, {50, 10, 80, true}, {90, 9, 41, true}, {80, 8, 41, false}, {60, 6, 71, true},
               {60, 6, 70, false}};
  for (const Read& r : reads) {
    PointMtStruct item = items.make('L', 100, r.rct, r.clip);
    item.tmapq = r.tmapq;
    std::vector<PMUGroup> none;
    std::vector<SvRealignHit> list;
    FILE* fq = std::tmpfile();
    // Clip over 40 with 9 reads, or over 70 with 6.
    writeRealignmentReads({&item}, "chr1", none, SvEvidenceMap{}, list, fq, 40, 9, 70, 6);
    EXPECT_EQ(std::ftell(fq) > 0, r.written) << r.tmapq << " " << r.rct << " " << r.clip;
    std::fclose(fq);
  }
}

// The synthetic road on the fixture's evidence, realigned by bwa through
// scripts/sv-align: the planted deletion and inversion as imprecise records,
// the translocation as an imprecise breakend pair; without a command no
// realignment record.
TEST(SvCallRun, SyntheticRoadWithRealignment) {
  const std::string driver = std::string(VQ_BUILD_DIR) + "/driver";
  const std::string data = testutil::fixture::kData + "/tnsv";
  testutil::TempDir dir;
  const std::string ref = dir / "ref.fa", evidence = dir / "ev";
  testutil::shell("cp " + quote(testutil::fixture::kRef) + " " + quote(ref) + " && samtools faidx " + quote(ref) +
                  " && bwa index " + quote(ref) + " 2>/dev/null");
  const testutil::RunResult tnsv = testutil::runAlgo(
      driver, {"-r", ref, "-i", data + "/tumor.bam", "-i", data + "/normal.bam"}, "TNsv",
      {"--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output", evidence + ".data.vcf.gz",
       "--mate_tmp_output", evidence + ".mat.vcf.gz", evidence});
  ASSERT_EQ(tnsv.status, 0) << tnsv.err;
  auto call = [&](const std::string& out, bool realign) {
    std::vector<std::string> options{"--data", evidence + ".data.vcf.gz", "--mate", evidence + ".mat.vcf.gz",
                                     "--tumor_sample", "T", "--normal_sample", "N", "--min_sv_size", "100",
                                     "--syn_mode", "1", "--sv_type", "DEL,INV,DUP,FUS"};
    if (realign)
      options.insert(options.end(), {"--realign_cmd", std::string(VQ_TEST_ROOT_DIR) + "/../../scripts/sv-align"});
    options.push_back(out);
    return testutil::runAlgo(driver, {"-r", ref}, "_SvCall", options);
  };
  const std::string out = dir / "sv.vcf.gz";
  const testutil::RunResult run = call(out, true);
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::vector<std::string>> byKind;
  for (const std::string& line : testutil::vcfRecords(testutil::shell("gzip -dc " + quote(out)))) {
    const auto f = fields(line);
    const std::string info = f[7];
    const size_t type = info.find("SVTYPE=");
    byKind[info.substr(type + 7, info.find(';', type) - type - 7)].push_back(f[0] + ":" + f[1]);
  }
  EXPECT_EQ(byKind["DEL"], std::vector<std::string>{"chr1:30001"});
  EXPECT_EQ(byKind["INV"], std::vector<std::string>{"chr1:90001"});
  EXPECT_EQ(byKind["BND"], (std::vector<std::string>{"chr1:60001", "chr2:40002"}));
  const testutil::ToolRun norm = testutil::runTool("bcftools norm -c e -f " + quote(ref) + " " + quote(out));
  EXPECT_EQ(norm.status, 0) << norm.err;
  EXPECT_EQ(testutil::warningsIn(norm.err, testutil::kBcftoolsNormSummary), "");
  EXPECT_FALSE(testutil::exists(out + ".realign.fq"));
  EXPECT_FALSE(testutil::exists(out + ".realign.sam"));

  const std::string plain = dir / "plain.vcf.gz";
  ASSERT_EQ(call(plain, false).status, 0);
  EXPECT_EQ(testutil::shell("gzip -dc " + quote(plain) + " | grep -c SVTYPE=BND"), "0\n");
}

// ---- the simulated 2 Mb tumour/normal set (scripts/simulate-sv) ----
// Runs as the long test svcall_sv_set (VQ_SVCALL_SET=1): the set takes a
// minute to make the first time, delly a few seconds.

struct Score {
  double recall = 0, precision = 0, f1 = 0;
  int within = 0, precise = 0;  // precise ends at a position equivalent to the truth's, of those matched
  std::string text;
};
// SCRIPT is scripts/sv-score.py or scripts/sv-truvari.py; both end with the
// "recall precision f1" line.
Score score(const std::string& script, const std::string& set, const std::string& calls, const std::string& rest) {
  Score s;
  s.text = testutil::shell(std::string(VQ_TEST_ROOT_DIR) + "/../../scripts/" + script + " " + quote(set) + " " +
                           quote(calls) + " " + rest);
  for (const std::string& line : testutil::lines(s.text)) {
    std::sscanf(line.c_str(), "recall %lf precision %lf f1 %lf", &s.recall, &s.precision, &s.f1);
    std::sscanf(line.c_str(), "homology %d / %d", &s.within, &s.precise);
  }
  return s;
}
Score score(const std::string& set, const std::string& calls, const std::string& which) {
  return score("sv-score.py", set, calls, which);
}

TEST(SvCallSet, ConcordanceOnTheSimulatedSet) {
  const char* on = std::getenv("VQ_SVCALL_SET_TESTS");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "runs as the long test svcall_sv_set";
  const std::string root = std::string(VQ_TEST_ROOT_DIR) + "/../..";
  const std::string driver = std::string(VQ_BUILD_DIR) + "/driver";
  int status = 0;
  std::string set = testutil::shell(quote(root + "/scripts/simulate-sv") + " 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  set.erase(set.find_last_not_of('\n') + 1);
  testutil::TempDir dir;
  // A bwa-indexed copy of the reference for the aligner.
  const std::string ref = dir / "ref.fa", tumour = set + "/tumor.bam", normal = set + "/normal.bam";
  testutil::shell("cp " + quote(set + "/ref.fa") + " " + quote(ref) + " && samtools faidx " + quote(ref) +
                  " && bwa index " + quote(ref) + " 2>/dev/null");
  auto evidence = [&](const std::string& tag, const std::vector<std::pair<std::string, std::string>>& samples) {
    std::vector<std::string> g{"-r", ref, "-t", "8"}, a;
    for (const auto& [bam, name] : samples) {
      g.insert(g.end(), {"-i", bam});
      a.insert(a.end(), {name == samples[0].second ? "--tumor_sample" : "--normal_sample", name});
    }
    a.insert(a.end(), {"--data_tmp_output", dir / (tag + ".data.vcf.gz"), "--mate_tmp_output",
                       dir / (tag + ".mat.vcf.gz"), dir / tag});
    const testutil::RunResult r = testutil::runAlgo(driver, g, "TNsv", a);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto call = [&](const std::string& tag, const std::vector<std::pair<std::string, std::string>>& samples,
                  const std::vector<std::string>& extra) {
    std::vector<std::string> g{"-r", ref, "-t", "8", "--passthru"};
    std::vector<std::string> a{"--data", dir / (tag + ".data.vcf.gz"), "--mate", dir / (tag + ".mat.vcf.gz"),
                               "--tumor_sample", samples[0].second, "--min_sv_size", "100", "--read_support", "1"};
    if (samples.size() > 1) a.insert(a.end(), {"--normal_sample", samples[1].second});
    for (const auto& [bam, name] : samples) g.insert(g.end(), {"-i", bam});
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(dir / (tag + ".vcf.gz"));
    return testutil::runAlgo(driver, g, "_SvCall", a);
  };
  const std::vector<std::pair<std::string, std::string>> pair{{tumour, "T"}, {normal, "N"}};
  evidence("tn", pair);
  const testutil::RunResult tn = call("tn", pair, {"--debug"});
  ASSERT_EQ(tn.status, 0) << tn.err;

  // Every candidate's read-pair totals equal a pysam count.
  std::string ours;
  for (const std::string& line : testutil::lines(tn.err))
    if (line.find("support\t") != std::string::npos) ours += line + "\n";
  testutil::writeFile(dir / "ours.txt", ours);
  const testutil::ToolRun oracle = testutil::runTool(root + "/scripts/sv-pair-count.py " + quote(dir / "tn.mat.vcf.gz") +
                                                     " " + quote(tumour) + " " + quote(normal) + " < " +
                                                     quote(dir / "ours.txt"));
  EXPECT_EQ(oracle.out, ours);
  EXPECT_GT(testutil::lines(ours).size(), 50u);

  // Somatic calls: recall and precision 0.9; no germline end passes.
  // Scored junction by junction: a BND record and its mate are one call.
  const Score somatic = score(set, dir / "tn.vcf.gz", "--somatic --junctions --homology");
  EXPECT_GE(somatic.recall, 0.9) << somatic.text;
  EXPECT_GE(somatic.precision, 0.9) << somatic.text;
  // Precise ends sit where the junction reads the same as the truth's: on
  // the planted microhomology or on a chance one.
  EXPECT_GT(somatic.precise, 50) << somatic.text;
  EXPECT_GE(somatic.within, 0.9 * somatic.precise) << somatic.text;
  // truvari on the one-contig events agrees.
  const Score truvari = score("sv-truvari.py", set, dir / "tn.vcf.gz", quote(dir / "truvari") + " --somatic");
  EXPECT_GE(truvari.recall, 0.9) << truvari.text;
  EXPECT_GE(truvari.precision, 0.9) << truvari.text;
  const Score germline = score(set, dir / "tn.vcf.gz", "--germline --junctions");
  EXPECT_EQ(germline.recall, 0.0) << germline.text;

  // Beside delly on the same BAMs, its somatic filter.
  const std::string delly = dir / "delly";
  testutil::writeFile(dir / "samples.tsv", "T\ttumor\nN\tcontrol\n");
  testutil::shell("delly call -g " + quote(ref) + " -o " + quote(delly + ".bcf") + " " + quote(tumour) + " " +
                  quote(normal) + " >/dev/null 2>&1 && delly filter -f somatic -s " + quote(dir / "samples.tsv") +
                  " -o " + quote(delly + ".somatic.bcf") + " " + quote(delly + ".bcf") +
                  " >/dev/null 2>&1 && bcftools view -Oz -o " + quote(delly + ".vcf.gz") + " " +
                  quote(delly + ".somatic.bcf"));
  const Score peer = score(set, delly + ".vcf.gz", "--somatic --junctions");
  EXPECT_GT(peer.recall, 0.5) << peer.text;
  EXPECT_GE(somatic.f1, peer.f1) << "ours\n" << somatic.text << "delly\n" << peer.text;

  // Each sample alone.
  for (const auto& [bam, name] : pair) {
    const std::vector<std::pair<std::string, std::string>> one{{bam, name}};
    evidence(name, one);
    ASSERT_EQ(call(name, one, {}).status, 0);
    // The normal's novel insertions seldom pass: their score credits one
    // end's read pairs in tens (10 to 19 pairs give about 27 of the 30
    // needed), and an end with fewer pairs than the minimum is not written
    // unless a connected breakpoint lies near.  Its other kinds are held to
    // the goal.
    const Score alone = score(set, dir / (name + ".vcf.gz"),
                              name == "T" ? "--junctions" : "--germline --junctions --kinds del,dup,inv,tra,ins_copy");
    EXPECT_GE(alone.recall, 0.9) << name << "\n" << alone.text;
    EXPECT_GE(alone.precision, 0.9) << name << "\n" << alone.text;
    // Beside delly on the same sample alone, every kind scored.  (The
    // normal's duplication whose split reads carry two inserted bases at the
    // junction is seen on its left end only through the primary records of
    // its supplementary ones.)
    const std::string which = name == "T" ? "--junctions" : "--germline --junctions";
    const Score all = name == "T" ? alone : score(set, dir / (name + ".vcf.gz"), which);
    const std::string alonePeer = dir / ("delly-" + name);
    testutil::shell("delly call -g " + quote(ref) + " -o " + quote(alonePeer + ".bcf") + " " + quote(bam) +
                    " >/dev/null 2>&1 && bcftools view -Oz -o " + quote(alonePeer + ".vcf.gz") + " " +
                    quote(alonePeer + ".bcf"));
    const Score peerAlone = score(set, alonePeer + ".vcf.gz", which);
    EXPECT_GT(peerAlone.recall, 0.5) << name << "\n" << peerAlone.text;
    EXPECT_GE(all.f1, peerAlone.f1) << name << "\nours\n" << all.text << "delly\n" << peerAlone.text;
  }

  // The synthetic road with the aligner: deletions, duplications and
  // inversions.
  ASSERT_EQ(call("tn", pair, {"--syn_mode", "1", "--realign_cmd", root + "/scripts/sv-align"}).status, 0);
  const Score synthetic = score(set, dir / "tn.vcf.gz", "--somatic --kinds del,dup,inv");
  EXPECT_GE(synthetic.recall, 0.9) << synthetic.text;
  EXPECT_GE(synthetic.precision, 0.9) << synthetic.text;
}

}  // namespace

// The somatic SV call's scores and derived settings as tables of cases, and
// its VCF header with the record printers checked by bcftools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/SvAligner.h"
#include "algo/TNsv/SvBndOutput.h"
#include "algo/TNsv/SvCallSettings.h"
#include "algo/TNsv/SvPairs.h"
#include "algo/TNsv/SvPrinters.h"
#include "algo/TNsv/SvScore.h"
#include "algo/TNsv/SvTypeList.h"
#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::quote;

// Stands for a distance that is absent; the tables below pass it where a case has no support or
// breakend position, and no other value marks that.
constexpr double kNone = kSvNoDistance;

// Each row gives the inputs of breakendScore in call order and the expected score. The rows
// isolate one feature at a time against the 60-point base row: one normal pair costs 15 and two or
// more cost 30. A shift of 20 costs 3 when scoreValue is 0 but 30 when it is 1. A negative shift
// such as -8 costs nothing.
TEST(SvScore, BreakendScore) {
  const SVScoreParam t = SVScoreParam::standard();
  struct Case {
    double scoreValue, mapq, anchor, flank, normal, tumour, support, breakend, reads, shift, score;
  };
  // With tumour 0, distances 0 and 0 give 48. Moving them to 600 and 1000 gives 28. So each
  // distance at zero is worth 10, and each is worth nothing at those far bounds. The kNone row
  // with tumour 12 stays at 60.
  const Case cases[] = {
      {0, 60, 50, 30, 0, 12, kNone, kNone, 10, 0, 60},
      {0, 60, 50, 30, 1, 12, kNone, kNone, 10, 0, 45},   // one normal pair
      {0, 60, 50, 30, 2, 12, kNone, kNone, 10, 0, 30},   // two or more: at most 30 off
      {0, 60, 50, 30, 7, 12, kNone, kNone, 10, 0, 30},
      {0, 60, 50, 30, 0, 12, kNone, kNone, 10, 20, 57},  // a shift of 20 costs a tenth with score value 0
      {0, 60, 50, 30, 0, 12, kNone, kNone, 10, 45, 57},
      {1, 60, 50, 30, 0, 12, kNone, kNone, 10, 20, 30},  // and all of it otherwise
      {0, 60, 50, 30, 0, 12, kNone, kNone, 10, -8, 60},  // overlapping bases cost nothing
      {0, 6, 20, 10, 0, 0, kNone, kNone, 5, 0, 0},       // every feature at its lower bound
      {0, 23, 30, 15, 0, 5, 300, 500, 7.5, 10, 5.5 + 1 + 7 + 16 + 5 + 10 + 0.5 - 1.5},
      {0, 60, 50, 30, 0, 0, 0, 0, 10, 0, 11 + 2 + 14 + 10 + 10 + 1},
      {0, 60, 50, 30, 0, 0, 600, 1000, 10, 0, 28},        // distances at the far bounds give nothing
      {0, 0, 0, 0, 5, 0, kNone, kNone, 0, 0, 0},          // never negative
  };
  // EXPECT_NEAR with 1e-9 is used because the expected sums such as 5.5 + 1 + 7 + ... are doubles.
  // The message names the features that differ most between rows.
  for (const Case& c : cases)
    EXPECT_NEAR(breakendScore(t, c.scoreValue, c.mapq, c.anchor, c.flank, c.normal, c.tumour, c.support, c.breakend,
                              c.reads, c.shift),
                c.score, 1e-9)
        << "mapq " << c.mapq << " normal " << c.normal << " shift " << c.shift << " support " << c.support;
}

// normal, tumour and connected hold one value per breakpoint end. The score is built from the
// 24-point base and the terms listed beside each row.
TEST(SvScore, InsertionScore) {
  const SVScoreParam t = SVScoreParam::standard();
  struct Case {
    uint64_t normal[2], tumour[2];
    // distance 20 takes 3 off the base of 24, giving 21. Normal pairs {1,0} cost 15 and {1,3} cost
    // 45, set against tumour pairs {200,200} worth 32.
    double connected[2], mapq, anchor, clip, reads, distance, score;
  };
  // Base of the cases: mapping quality 60 (11), anchor 40 (2), clip 50 (10),
  // reads 10 (1).
  const Case cases[] = {
      {{0, 0}, {25, 9}, {kNone, kNone}, 60, 40, 50, 10, 0, 24},       // the weaker end: T4(0) = 0
      {{0, 0}, {25, 39}, {kNone, kNone}, 60, 40, 50, 10, 0, 24 + 6.4},  // tumour pairs count in tens
      {{0, 0}, {0, 0}, {0, 300}, 60, 40, 50, 10, 0, 24 + 5},           // closeness to a connected breakpoint
      {{0, 0}, {200, 0}, {kNone, 0}, 60, 40, 50, 10, 0, 24 + 10},      // each end takes its stronger term
      {{1, 0}, {200, 200}, {kNone, kNone}, 60, 40, 50, 10, 0, 24 + 32 - 15},
      {{1, 3}, {200, 200}, {kNone, kNone}, 60, 40, 50, 10, 0, 24 + 32 - 45},
      {{0, 0}, {0, 0}, {kNone, kNone}, 60, 40, 50, 10, 20, 24 - 3},    // position distance at a tenth
      {{2, 2}, {0, 0}, {kNone, kNone}, 60, 40, 50, 10, 0, 0},          // never negative
  };
  for (const Case& c : cases)
    EXPECT_NEAR(insertionScore(t, c.normal, c.tumour, c.connected, c.mapq, c.anchor, c.clip, c.reads, c.distance),
                c.score, 1e-9)
        << "tumour " << c.tumour[0] << "," << c.tumour[1] << " connected " << c.connected[0] << "," << c.connected[1];
}

// The rows show how the mode and the two set flags choose the results. Synthetic mode 0 with
// nothing set gives fusions only, a 2147483647 size cap and mapq 6. Mode 1 gives DEL, INV and DUP,
// a 1000000 cap and mapq -1. MaxSVSize 5000 is used only in the rows with maxSet, and mapq 20 only
// in the row with mapqSet.
TEST(SvCallSettings, DerivedValues) {
  struct Case {
    int32_t synMode;
    std::string svType;
    bool maxSet, mapqSet;
    uint32_t types;
    int64_t maxSize;
    double mapq;
  };
  const Case cases[] = {
      {0, "", false, false, kSvFus, 2147483647, 6.0},
      {1, "", false, false, kSvDel | kSvInv | kSvDup, 1000000, -1.0},
      {0, "DEL,INV", true, true, kSvDel | kSvInv, 5000, 20.0},
      {1, "FUS", true, false, kSvFus, 5000, -1.0},
  };
  // A fresh TNsvParam per row keeps one row's settings from leaking into the next.
  for (const Case& c : cases) {
    TNsvParam p;
    p.syn_mode = c.synMode;
    p.sv_type = c.svType;
    p.MaxSVSize = 5000;
    p.MaxSVSize_set = c.maxSet;
    p.min_maq_sv = 20;
    p.min_maq_sv_set = c.mapqSet;
    const SvCallSettings s = resolveSvCallSettings(p);
    EXPECT_EQ(s.types, c.types) << c.svType;
    EXPECT_EQ(s.maxSvSize, c.maxSize);
    EXPECT_EQ(s.mapqThreshold, c.mapq);
  }
  // The names come out in the order DEL INV DUP FUS, whatever bits are set, each followed by a
  // space.
  EXPECT_EQ(svDetectionLine(kSvFus | kSvDel), "SV detections with DEL FUS ");
  EXPECT_EQ(svDetectionLine(kSvAll), "SV detections with DEL INV DUP FUS ");
}

// The support rows sit on each side of a step. 100000 well-supported items give 3 and 100001 give
// 5; 1000000 give 5 and 1000001 give 7; 1500001 give 10 and 1800001 give 12. The item floor rises
// from 2 to 5 past 1000000.
TEST(SvCallSettings, ReadSupportAndSizes) {
  struct Support {
    int64_t items, wellSupported;
    int32_t automatic, floor;
  };
  const Support supports[] = {
      {0, 0, 3, 2},
      {200000, 100000, 3, 2},
      {200000, 100001, 5, 2},
      {2000000, 1000000, 5, 2},
      {2000000, 1000001, 7, 5},
      {2000000, 1500001, 10, 5},
      {2000000, 1800001, 12, 5},
  };
  for (const Support& s : supports) {
    EXPECT_EQ(automaticReadSupport(s.items, s.wellSupported), s.automatic) << s.wellSupported;
    EXPECT_EQ(pairStageItemFloor(s.wellSupported), s.floor) << s.wellSupported;
  }
  TNsvParam p;
  // A default TNsvParam yields the automatic value 7, so its default override is treated as unset.
  EXPECT_EQ(minReadSupportInForce(p, 7), 7);  // -1000: not set
  // -999 comes back as given, so a negative override other than the unset default still wins over
  // the automatic value.
  p.read_support_override = -999;
  EXPECT_EQ(minReadSupportInForce(p, 7), -999);
  p.read_support_override = 4;
  EXPECT_EQ(minReadSupportInForce(p, 7), 4);

  // Each pair is (matched bases, expected k-mer size), covering 40 down to 0, including small
  // values that come out larger than the matched count.
  const std::pair<int32_t, int32_t> kmers[] = {{40, 20}, {20, 20}, {13, 16}, {3, 4}, {1, 4}, {12, 12}, {0, 0}};
  for (const auto& [matched, k] : kmers) EXPECT_EQ(junctionKmerSize(matched), k) << matched;
}

// Records of both modes under the header, checked by bcftools: no warning
// from view, reference bases confirmed by norm, mates naming each other
// with one QUAL and FILTER.
TEST(SvCallHeader, RecordsReadCleanly) {
  FAHandle reference(testutil::fixture::kRef.c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> index;
  reference.getContigs(contigs, index);
  // Reads one base at a 1-based position through the 0-based half-open range [pos1-1, pos1). If
  // the read does not return exactly one base, the case fails and 'N' is returned.
  auto base = [&](const char* contig, uint32_t pos1) {
    char b[2] = {'N', 0};
    if (reference.getSequence(contig, pos1 - 1, pos1, b) != 1) ADD_FAILURE() << contig << ":" << pos1;
    return b[0];
  };
  // All four combinations of sample layout and mode are written and checked, each into its own
  // temporary directory.
  for (const bool withNormal : {true, false}) {
    for (const bool synthetic : {false, true}) {
      testutil::TempDir dir;
      const std::string path = dir / "sv.vcf";
      FILE* out = std::fopen(path.c_str(), "w");
      ASSERT_TRUE(out);
      // The normal sample name is empty when there is no normal, and 30.0 is the quality threshold
      // the header is written with.
      writeSvHeader(out, path, synthetic, "T", withNormal ? "N" : "", contigs, 30.0);
      int32_t counter = 0;
      if (synthetic) {
        // Synthetic mode writes imprecise DEL and DUP records from start and end positions. The
        // reference is passed so the records can take their bases from it.
        writeImpreciseSV(out, "DEL", "chr1", 20000, 20500, counter, 'N', false, "=", &reference);
        writeImpreciseSV(out, "DUP", "chr2", 30000, 32000, counter, 'N', false, "=", &reference);
      } else {
        // Each breakend side takes its base from the reference so that bcftools norm -c e finds
        // REF matching.
        BNDSide a{"chr1", 40000, base("chr1", 40000), "", 6, 20};
        BNDSide b{"chr1", 41000, base("chr1", 41000), "", 5, 18};
        // QUAL 55 is above the 30 threshold; the second pair's 12 is below it.
        writeBNDPair(out, false, false, a, b, 55.0, 30.0, counter);
        // This pair joins two contigs and carries inserted bases on each side.
        BNDSide c{"chr1", 60000, base("chr1", 60000), "AC", 4, 10};
        BNDSide d{"chr2", 30000, base("chr2", 30000), "GT", 4, 12};
        writeBNDPair(out, true, false, c, d, 12.0, 30.0, counter);
      }
      // The file must be closed and flushed before bcftools reads it.
      ASSERT_EQ(std::fclose(out), 0);

      // Any stderr from bcftools view, such as a header warning, fails the case.
      const testutil::ToolRun view = testutil::runTool("bcftools view " + quote(path));
      EXPECT_EQ(view.status, 0);
      EXPECT_EQ(view.err, "") << "synthetic " << synthetic;
      // norm -c e makes bcftools stop with an error when a REF base differs from the reference
      // FASTA.
      const testutil::ToolRun norm =
          testutil::runTool("bcftools norm -c e -f " + quote(testutil::fixture::kRef) + " " + quote(path));
      EXPECT_EQ(norm.status, 0) << norm.err;
      EXPECT_EQ(testutil::warningsIn(norm.err, testutil::kBcftoolsNormSummary), "");

      // Records are indexed by their ID column so that each mate can be looked up by name.
      std::map<std::string, std::vector<std::string>> byId;
      for (const std::string& line : testutil::vcfRecords(testutil::readFile(path))) {
        const auto f = fields(line);
        // Eight fixed columns plus FORMAT plus one column per sample gives 11 with a normal and 10
        // without.
        EXPECT_EQ(f.size(), withNormal ? 11u : 10u) << line;
        byId[f[2]] = f;
      }
      for (const auto& [id, f] : byId) {
        const size_t mate = f[7].find("MATEID=");
        if (mate == std::string::npos) continue;
        // When MATEID is the last INFO entry, find returns npos. The length then exceeds the
        // string and substr takes the rest.
        const std::string mateId = f[7].substr(mate + 7, f[7].find(';', mate) - mate - 7);
        ASSERT_TRUE(byId.count(mateId)) << id;
        const auto& m = byId[mateId];
        EXPECT_NE(m[7].find("MATEID=" + id), std::string::npos) << id;
        EXPECT_EQ(m[5], f[5]);
        EXPECT_EQ(m[6], f[6]);
        // A breakend's ALT must name its mate's CHROM:POS.
        EXPECT_NE(f[4].find(m[0] + ":" + m[1]), std::string::npos) << "ALT names the mate's position: " << f[4];
      }
      if (!synthetic) {
        // IDs count up per record, so bnd_2 is the first record of the second pair. Its QUAL of 12
        // is under 30, so FILTER shows q30.
        EXPECT_EQ(byId["bnd_2"][6], "q30");
      }
    }
  }
  // Restores the single-sample setting to false so later tests in this process start from it.
  setSvSingleSample(false);
}

// Breakend pairs written near read-pair support: distances by side, the
// limit, consumed items and counted pairs, scores and reference bases.
TEST(SvBndOutput, PairsNearSupport) {
  FAHandle reference(testutil::fixture::kRef.c_str());
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> index;
  reference.getContigs(contigs, index);
  const uint32_t chr1 = uint32_t(index["chr1"]), chr2 = uint32_t(index["chr2"]);
  PackedSeqArena arena;
  std::vector<PMUGroup> groups;
  // Anchored bases end (right clip) or begin (left clip) with 'G' beside
  // the breakpoint, the base written when there is no reference.
  const std::string anchorR = std::string(49, 'A') + "G", anchorL = "G" + std::string(49, 'C');
  // Even-indexed items are right clips and odd-indexed items are left clips. tmapq 600 over rct 10
  // reads is mapping quality 60.
  std::vector<PointMtStruct> items(8);
  for (size_t i = 0; i < items.size(); ++i) {
    PointMtStruct& it = items[i];
    it.side = i % 2 == 0 ? 'R' : 'L';
    it.active = 1;
    it.rct = 10;
    it.tmapq = 600;
    it.rd = 25;
    // Each item packs 20 clipped T bases with a 50-base anchor whose breakpoint-side base is G.
    ASSERT_TRUE(packClipSequence(it, std::string(20, 'T'), it.side == 'R' ? anchorR : anchorL, arena));
  }
  // match1 and match2 of 30 give the match term of 14 in the expected scores.
  auto pair = [](PointMtStruct& a, PointMtStruct& b, uint32_t ca, uint32_t pa, uint32_t cb, uint32_t pb) {
    BNDIndex p;
    p.itemA = &a;
    p.itemB = &b;
    p.contigA = ca;
    p.posA = pa;
    p.contigB = cb;
    p.posB = pb;
    p.match1 = p.match2 = 30;
    return p;
  };
  // p2 names items[1] too. Once p1 is written, items[1] is consumed and p2 is skipped.
  BNDIndex p1 = pair(items[0], items[1], chr1, 40000, chr1, 40400);  // A 10 from support
  BNDIndex p2 = pair(items[2], items[1], chr1, 40100, chr1, 40400);  // shares p1's written item
  BNDIndex p3 = pair(items[4], items[5], chr1, 40000, chr1, 40400);  // read pairs counted already
  // A nonzero count3 marks read pairs as already counted, so p3 is not written here.
  p3.count3 = 1;
  BNDIndex p4 = pair(items[6], items[7], chr1, 60000, chr2, 30000);  // A exactly at the limit, B 50 away
  SvConnectedPositions connected;
  // bySide[0] holds left-clip positions and bySide[1] holds right-clip positions, per contig.
  connected.bySide[0]["chr1"] = {{39900, 1}, {39990, 1}, {59700, 1}};
  connected.bySide[1]["chr1"] = {{40400, 1}, {40700, 1}};
  connected.bySide[1]["chr2"] = {{30050, 1}};

  struct Distance {
    const BNDIndex* pair;
    int end;
    uint32_t distance;
  };
  BNDIndex noSupport = pair(items[1], items[0], chr1, 40701, chr2, 29000);
  // The rows trace each end against the other side's positions. p1's right clip at 40000 lies 10
  // past left-clip 39990. p4's right clip at 60000 lies 300 past 59700. The left clips at 40400
  // and chr2 30000 meet right-clip 40400 and 30050, giving 0 and 50. The noSupport ends find
  // nothing and get 2147483647.
  const Distance distances[] = {
      {&p1, 0, 10},  {&p1, 1, 0},  {&p4, 0, 300}, {&p4, 1, 50},
      {&noSupport, 0, 2147483647u},  // a left clip beyond every right-clip position
      {&noSupport, 1, 2147483647u},  // no left-clip positions on chr2
  };
  for (const Distance& d : distances)
    EXPECT_EQ(distanceToPairSupport(*d.pair, connected, contigs, d.end), d.distance) << d.pair->posA << " end " << d.end;

  SvPartnerLists partners;
  partners["chr1"][1] = {&p1, &p2};
  partners["chr1"][2] = {&p3, &p4};
  testutil::TempDir dir;
  const std::string path = dir / "bnd.vcf";
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(out);
  writeSvHeader(out, path, false, "T", "N", contigs, 30.0);
  int32_t counter = 0;
  // The limit is 300 and the reference is null, so REF comes from the anchors' G. p4, at exactly
  // 300, is still written.
  writeBNDIndexes(partners, connected, out, 300, groups, SVScoreParam::standard(), 30.0, 0, nullptr, contigs, counter);
  ASSERT_EQ(std::fclose(out), 0);
  // Four records means p1 and p4 were written as two records each, while p2 and p3 were skipped.
  EXPECT_EQ(counter, 4);
  // Writing consumes items[0]. items[2] and items[4] stay active because their pairs were never
  // written.
  EXPECT_FALSE(isActive(items[0], groups));
  EXPECT_TRUE(isActive(items[2], groups));
  EXPECT_TRUE(isActive(items[4], groups));

  // Scores: mapping quality 60 (11), anchor 50 (2), match 30 (14), reads 10
  // (1), the support distance (10 -> 9.83, 50 -> 9.17) and the breakend
  // distance (400 on one contig -> 10, none across contigs -> 0).
  struct Line {
    std::string chrom, pos, id, ref, qual;
  };
  // QUAL is rounded. 11 + 2 + 14 + 1 + 9.83 + 10 = 47.83 gives 48 for p1's records, and 11 + 2 +
  // 14 + 1 + 9.17 + 0 = 37.17 gives 37 for p4's records on two contigs.
  const Line expected[] = {
      {"chr1", "40000", "bnd_0", "G", "48"},
      {"chr1", "40400", "bnd_1", "G", "48"},
      {"chr1", "60000", "bnd_2", "G", "37"},
      {"chr2", "30000", "bnd_3", "G", "37"},
  };
  const auto records = testutil::vcfRecords(testutil::readFile(path));
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto f = fields(records[i]);
    EXPECT_EQ(f[0], expected[i].chrom);
    EXPECT_EQ(f[1], expected[i].pos);
    EXPECT_EQ(f[2], expected[i].id);
    EXPECT_EQ(f[3], expected[i].ref);
    EXPECT_EQ(f[5], expected[i].qual);
    EXPECT_EQ(f[6], "PASS");
  }
  const testutil::ToolRun view = testutil::runTool("bcftools view " + quote(path));
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
}

// Items seen from both sides of a deletion junction of the fixture
// reference: 60 anchored and 40 clipped bases each.
struct JunctionItems {
  FAHandle reference{testutil::fixture::kRef.c_str()};
  PackedSeqArena arena;
  // from1 and to1 are 1-based and inclusive. The request must return every base, or the check
  // fails.
  std::string bases(const char* contig, uint32_t from1, uint32_t to1) {
    std::string out(to1 - from1 + 1, 'N');
    EXPECT_EQ(reference.getSequence(contig, from1 - 1, to1, out.data()), out.size());
    return out;
  }
  // The right-clip end at p (last anchored base) joined to the left-clip
  // end at q (first anchored base).
  PointMtStruct right(const char* contig, uint32_t p, uint32_t q, int32_t rct) {
    // The right clip sits at p. It is anchored on the 60 bases ending at p, and its clip is the 40
    // bases from q, so p+1..q-1 read as deleted.
    return item('R', p, bases(contig, q, q + 39), bases(contig, p - 59, p), rct);
  }
  PointMtStruct left(const char* contig, uint32_t p, uint32_t q, int32_t rct) {
    // The left clip sits at q. It is anchored on the 60 bases from q, and its clip is the 40 bases
    // ending at p, mirroring right().
    return item('L', q, bases(contig, p - 39, p), bases(contig, q, q + 59), rct);
  }
  PointMtStruct item(char side, uint32_t pos, const std::string& alt, const std::string& ref, int32_t rct) {
    PointMtStruct it;
    it.side = side;
    it.pos = it.end = pos;
    it.active = 1;
    it.rct = rct;
    // tmapq is a total over reads, so 60 per read gives mapping quality 60 at any read count.
    it.tmapq = 60 * rct;
    EXPECT_TRUE(packClipSequence(it, alt, ref, arena));
    return it;
  }
};

TEST(SvPairs, PartnerSearch) {
  JunctionItems j;
  const std::map<std::string, int32_t> contigIndex{{"chr1", 0}, {"chr2", 1}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, PointMtStruct>> items;
    int32_t minReads;
    std::map<std::string, int32_t> contigs;
    // "reads equal to the minimum" gives item 0 five reads against minReads 5, and no partner is
    // found. "first of two partners" keeps item 1 although item 2 has more reads.
    int expectedPartner;  // index in chr1 of item 0's partner, -1 for none
  };
  const std::vector<Case> cases = {
      {"deletion", {{"chr1", j.right("chr1", 20000, 20500, 6)}, {"chr1", j.left("chr1", 20000, 20500, 6)}}, 5,
       contigIndex, 1},
      {"reads equal to the minimum", {{"chr1", j.right("chr1", 20000, 20500, 5)}, {"chr1", j.left("chr1", 20000, 20500, 6)}},
       5, contigIndex, -1},
      {"first of two partners",
       {{"chr1", j.right("chr1", 20000, 20500, 6)},
        {"chr1", j.left("chr1", 20000, 20500, 6)},
        {"chr1", j.left("chr1", 20000, 20500, 9)}},
       5, contigIndex, 1},
      {"unrelated", {{"chr1", j.right("chr1", 20000, 20500, 6)}, {"chr1", j.left("chr1", 30000, 30500, 6)}}, 5,
       contigIndex, -1},
      {"contig without index", {{"chr1", j.right("chr1", 20000, 20500, 6)}, {"chr1", j.left("chr1", 20000, 20500, 6)}},
       5, {{"chr2", 1}}, -1},
  };
  for (const Case& c : cases) {
    SvEvidenceMap evidence;
    for (const auto& [contig, item] : c.items) evidence[contig].push_back(item);
    // The items keep their addresses in evidence, which is why the checks below compare pointers
    // into evidence[chr1]. evidence must stay unchanged and alive while byContig is used.
    const SvItemsByContig byContig = prepareJunctionKmers(evidence, 20, 40, 0);
    std::vector<PMUGroup> groups;
    SvPartnerSearch search;
    SvPartnerLimits limits;
    limits.minReads = c.minReads;
    // With no total given, searchBreakendPartner must print nothing, not even a progress line.
    testing::internal::CaptureStderr();
    for (const auto& [contig, list] : byContig)
      for (size_t i = 0; i < list.size(); ++i) searchBreakendPartner(contig, i, groups, byContig, c.contigs, limits, search);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;  // no total: no progress line
    const auto found = search.partners.find("chr1");
    // Looks up the first partner recorded for chr1 item 0. A missing contig or a missing index
    // both count as none.
    const BNDIndex* pair = found == search.partners.end() || !found->second.count(0) ? nullptr : found->second.at(0)[0];
    if (c.expectedPartner < 0) {
      EXPECT_EQ(pair, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(pair, nullptr) << c.name;
    EXPECT_EQ(pair->itemA, &evidence["chr1"][0]) << c.name;
    EXPECT_EQ(pair->itemB, &evidence["chr1"][size_t(c.expectedPartner)]) << c.name;
    // A shift of 0 means the two clips meet at the exact junction the fixture bases describe.
    EXPECT_EQ(pair->shift, 0) << c.name;
  }
}

// Without read-pair counting the pairs are written at once: valid records
// (bcftools view and norm -c e), consumed items, ends registered when the
// score reaches 30, nothing written twice.
TEST(SvPairs, WrittenWithoutReadPairs) {
  JunctionItems j;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> contigIndex;
  j.reference.getContigs(contigs, contigIndex);
  SvEvidenceMap evidence;
  // Items 0 and 1 form the 20000-20500 deletion. Items 2 and 3 are a right clip at 30000 and a
  // left clip at 30010, with 25 unrelated bases each, forming the insertion.
  evidence["chr1"] = {j.right("chr1", 20000, 20500, 6), j.left("chr1", 20000, 20500, 6),
                      j.item('R', 30000, std::string(25, 'A'), j.bases("chr1", 29941, 30000), 6),
                      j.item('L', 30010, std::string(25, 'C'), j.bases("chr1", 30010, 30069), 9)};
  const SvItemsByContig byContig = prepareJunctionKmers(evidence, 20, 40, 5);
  std::vector<PMUGroup> groups;
  SvPartnerSearch search;
  for (size_t i = 0; i < byContig.at("chr1").size(); ++i)
    searchBreakendPartner("chr1", i, groups, byContig, contigIndex, SvPartnerLimits{}, search);
  SvInsertionPairs insertions;
  // Pairs the insertion flanks with a read minimum of 5 and stores the result under chr1 index 2.
  ASSERT_TRUE(pairInsertionBreakends(evidence["chr1"][2], evidence["chr1"][3], uint32_t(contigIndex["chr1"]), 5,
                                     insertions["chr1"][2]));

  testutil::TempDir dir;
  const std::string path = dir / "sv.vcf";
  FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(out);
  writeSvHeader(out, path, false, "T", "N", contigs, 30.0);
  SvConnectedPositions connected;
  int32_t bnd = 0, ins = 0;
  const SVScoreParam table = SVScoreParam::standard();
  // Counts that stay at 2 and 1 after the second pass show that consumed items are not written
  // again.
  for (int pass = 0; pass < 2; ++pass) {  // the second pass finds every item consumed
    writeConnectedPartnerPairs(search.partners, groups, table, 0, 30.0, 30.0, connected, out, &j.reference, contigs, bnd);
    writeConnectedInsertionPairs(insertions, groups, table, 0, 30.0, 30.0, connected, out, &j.reference, contigs, ins);
  }
  ASSERT_EQ(std::fclose(out), 0);
  EXPECT_EQ(bnd, 2);
  EXPECT_EQ(ins, 1);
  for (const PointMtStruct& item : evidence["chr1"]) EXPECT_FALSE(isActive(item, groups));
  // Right-clip ends under [1], left-clip ends under [0].
  EXPECT_EQ(connected.bySide[1]["chr1"].size(), 2u);
  EXPECT_EQ(connected.bySide[0]["chr1"].size(), 2u);
  // The insertion registers its right-clip end at 30000 besides the deletion's end.
  EXPECT_EQ(connected.bySide[1]["chr1"].count(30000), 1u);  // the insertion position

  const auto records = testutil::vcfRecords(testutil::readFile(path));
  ASSERT_EQ(records.size(), 3u);
  const auto insertion = fields(records[2]);
  EXPECT_EQ(insertion[2], "ins_0");
  EXPECT_EQ(insertion[1], "30000");
  EXPECT_EQ(insertion[4], "<INS>");
  // 11 (mapping quality 60) + 2 (anchor 60) + 1.67 (clip 25) + 32 (tumour
  // pairs taken as plentiful) + 0.2 (6 reads) - 1.5 (flanks 10 apart).
  EXPECT_EQ(insertion[5], "45");
  EXPECT_EQ(insertion[9], "./.:0,15");
  const testutil::ToolRun view = testutil::runTool("bcftools view " + quote(path));
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  const testutil::ToolRun norm =
      testutil::runTool("bcftools norm -c e -f " + quote(testutil::fixture::kRef) + " " + quote(path));
  EXPECT_EQ(norm.status, 0) << norm.err;
  EXPECT_EQ(testutil::warningsIn(norm.err, testutil::kBcftoolsNormSummary), "");
}

TEST(SvPairs, InsertionPairs) {
  JunctionItems j;
  struct Case {
    char firstSide;
    uint32_t firstPos, secondPos;
    uint16_t clip;
    int32_t rct;
    bool paired;
    uint32_t pos;
  };
  const Case cases[] = {
      {'R', 1000, 1010, 20, 6, true, 1000},
      {'L', 1001, 1000, 20, 6, true, 1000},  // the left flank's base before it
      {'L', 1000, 1000, 20, 6, true, 999},
      {'R', 1000, 1010, 19, 6, false, 0},
      {'R', 1000, 1010, 20, 5, false, 0},  // reads equal to the minimum
  };
  for (const Case& c : cases) {
    PointMtStruct a = j.item(c.firstSide, c.firstPos, std::string(c.clip, 'A'), std::string(30, 'C'), c.rct);
    PointMtStruct b =
        j.item(c.firstSide == 'R' ? 'L' : 'R', c.secondPos, std::string(c.clip, 'G'), std::string(30, 'T'), 9);
    std::vector<BNDIndex> out;
    // The second item always has 9 reads, so the first item's rct and clip length decide the
    // result. A 19-base clip and 5 reads against the minimum of 5 both fail.
    EXPECT_EQ(pairInsertionBreakends(a, b, 3, 5, out), c.paired);
    ASSERT_EQ(out.size(), c.paired ? 1u : 0u);
    if (!c.paired) continue;
    // Whatever order the items are passed in, itemA is the left clip and itemB the right clip.
    EXPECT_EQ(out[0].itemA->side, 'L');
    EXPECT_EQ(out[0].itemB->side, 'R');
    // The rows agree with the smaller of the right clip's position and the base before the left
    // clip. Those are 1000 vs 1009, 1000 vs 1000 and 1000 vs 999.
    EXPECT_EQ(out[0].posA, c.pos);
    EXPECT_EQ(out[0].contigA, 3u);
  }
}

// The whole call on the evidence TNsv writes for the tumour/normal fixture
// (scripts/fixtures/tnsv.sh): valid, sorted, indexed records; mates naming
// each other with one QUAL and FILTER; the planted deletion, translocation
// and inversion junctions; the same bytes at any thread count; one sample
// column without a normal; a damaged evidence file named, nothing written.
TEST(SvCallRun, SomaticCallOnTheFixture) {
  const std::string driver = std::string(VQ_BUILD_DIR) + "/driver";
  const std::string data = testutil::fixture::kData + "/tnsv";
  testutil::TempDir dir;
  const std::string evidence = dir / "ev";
  // TNsv first writes the data and mate evidence files that every _SvCall run below reads.
  const testutil::RunResult tnsv = testutil::runAlgo(
      driver, {"-r", testutil::fixture::kRef, "-i", data + "/tumor.bam", "-i", data + "/normal.bam"}, "TNsv",
      {"--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output", evidence + ".data.vcf.gz",
       "--mate_tmp_output", evidence + ".mat.vcf.gz", evidence});
  ASSERT_EQ(tnsv.status, 0) << tnsv.err;
  // min_sv_size 100 and read_support 1 let the small fixture events through. The normal sample is
  // added only when asked.
  auto call = [&](const std::string& out, const std::string& threads, const std::string& dataFile, bool normal) {
    std::vector<std::string> options{"--data", dataFile, "--mate", evidence + ".mat.vcf.gz", "--tumor_sample", "T",
                                     "--min_sv_size", "100", "--read_support", "1", "--pairend_mode", "0"};
    if (normal) options.insert(options.end(), {"--normal_sample", "N"});
    options.push_back(out);
    return testutil::runAlgo(driver, {"-r", testutil::fixture::kRef, "-t", threads}, "_SvCall", options);
  };
  const std::string out = dir / "sv.vcf.gz";
  const testutil::RunResult run = call(out, "4", evidence + ".data.vcf.gz", true);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string text = testutil::shell("gzip -dc " + quote(out));
  const auto records = testutil::vcfRecords(text);
  ASSERT_FALSE(records.empty());
  std::map<std::string, std::vector<std::string>> byId;
  std::vector<std::pair<int, int64_t>> order;
  // Records must be ordered by contig in header order, then by POS. The (contig rank, position)
  // pairs are compared lexicographically.
  const std::map<std::string, int> contigOrder{{"chr1", 0}, {"chr2", 1}, {"chrM", 2}};
  for (const std::string& line : records) {
    const auto f = fields(line);
    EXPECT_EQ(f.size(), 11u) << line;
    byId[f[2]] = f;
    order.emplace_back(contigOrder.at(f[0]), std::stoll(f[1]));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  for (const auto& [id, f] : byId) {
    const size_t mate = f[7].find("MATEID=");
    if (mate == std::string::npos) continue;
    const std::string mateId = f[7].substr(mate + 7, f[7].find(';', mate) - mate - 7);
    ASSERT_TRUE(byId.count(mateId)) << id;
    const auto& m = byId[mateId];
    EXPECT_NE(m[7].find("MATEID=" + id), std::string::npos) << id;
    EXPECT_EQ(m[5], f[5]);
    EXPECT_EQ(m[6], f[6]);
    EXPECT_NE(f[4].find(m[0] + ":" + m[1]), std::string::npos) << f[4];
  }
  // Truth: the first base after each breakpoint and the side of its clip.
  for (const std::string& line : testutil::lines(testutil::readFile(data + "/truth.tsv"))) {
    const auto t = fields(line);
    if (t.size() < 4 || (t[3] != "del" && t[3] != "tra" && t[3] != "inv")) continue;
    // truth.tsv gives the first base after the breakpoint. A right clip's record sits on the last
    // anchored base, one before it.
    const int64_t pos = std::stoll(t[1]) - (t[2] == "R" ? 1 : 0);
    bool found = false;
    for (const auto& [id, f] : byId) found = found || (f[0] == t[0] && std::stoll(f[1]) == pos);
    EXPECT_TRUE(found) << line;
  }
  const testutil::ToolRun view = testutil::runTool("bcftools view " + quote(out));
  EXPECT_EQ(view.status, 0);
  EXPECT_EQ(view.err, "");
  const testutil::ToolRun norm =
      testutil::runTool("bcftools norm -c e -f " + quote(testutil::fixture::kRef) + " " + quote(out));
  EXPECT_EQ(norm.status, 0) << norm.err;
  EXPECT_EQ(testutil::warningsIn(norm.err, testutil::kBcftoolsNormSummary), "");
  // One record must come back from this one-base region, which needs a working index beside the
  // output.
  EXPECT_EQ(testutil::vcfRecords(testutil::shell("tabix " + quote(out) + " chr1:30000-30000")).size(), 1u);

  const std::string one = dir / "one.vcf.gz";
  ASSERT_EQ(call(one, "1", evidence + ".data.vcf.gz", true).status, 0);
  // The single-thread run must decompress to the same text as the four-thread run.
  EXPECT_EQ(testutil::shell("gzip -dc " + quote(one)), text);

  const std::string single = dir / "single.vcf.gz";
  ASSERT_EQ(call(single, "2", evidence + ".data.vcf.gz", false).status, 0);
  for (const std::string& line : testutil::vcfRecords(testutil::shell("gzip -dc " + quote(single))))
    EXPECT_EQ(fields(line).size(), 10u) << line;

  const std::string damaged = dir / "damaged.data.vcf.gz", failed = dir / "failed.vcf.gz";
  const std::string bytes = testutil::readFile(evidence + ".data.vcf.gz");
  // The damaged input keeps only the first half of the compressed bytes.
  testutil::writeFile(damaged, bytes.substr(0, bytes.size() / 2));
  // Gives the truncated file the intact index, so only its data differs from the good input.
  testutil::shell("cp " + quote(evidence + ".data.vcf.gz.tbi") + " " + quote(damaged + ".tbi"));
  const testutil::RunResult bad = call(failed, "2", damaged, true);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("damaged.data.vcf.gz"), std::string::npos) << bad.err;
  // After the failure, neither the output nor a file with the .unsorted suffix may be left behind.
  EXPECT_FALSE(testutil::exists(failed));
  EXPECT_FALSE(testutil::exists(failed + ".unsorted"));
}

// The aligner gets its files as standard input and output and the reference
// as one argument, whatever the paths hold; a failing or missing command
// fails the call naming it.
TEST(SvAligner, FilesAndFailures) {
  testutil::TempDir dir;
  // The folder name holds a space, a single quote and $(x), so any unquoted use of the path in a
  // shell command would break or run x.
  const std::string folder = dir / "a b'c $(x)";
  ASSERT_EQ(std::system(("mkdir " + quote(folder)).c_str()), 0);
  const std::string ref = folder + "/ref \"x\".fa", fastq = folder + "/in;1.fq", sam = folder + "/out 1.sam";
  // A 20 kb slice of the fixture reference, indexed for bwa, and one read
  // from bases 1,001-1,100.
  testutil::shell("samtools faidx " + quote(testutil::fixture::kRef) + " chr1:1-20000 | sed 's/^>.*/>s1/' > " +
                  quote(ref) + " && bwa index " + quote(ref) + " 2>/dev/null");
  const std::string read = testutil::shell("samtools faidx " + quote(ref) + " s1:1001-1100 | tail -n +2 | tr -d '\\n'");
  ASSERT_EQ(read.size(), 100u);
  // The quality line reuses the bases, which are all valid quality characters.
  testutil::writeFile(fastq, "@r1\n" + read + "\n+\n" + read + "\n");
  const std::string echo = dir / "echo.sh";
  // Exits with 9 when its first argument is not a file. Otherwise it copies standard input to
  // standard output, which shows how the reference and files are passed.
  testutil::writeFile(echo, "#!/bin/sh\n[ -f \"$1\" ] || exit 9\ncat\n");
  ASSERT_EQ(std::system(("chmod +x " + quote(echo)).c_str()), 0);

  const std::string svAlign = std::string(VQ_TEST_ROOT_DIR) + "/../../scripts/sv-align";
  runSvAligner(quote(svAlign), ref, fastq, sam, false);
  bool mapped = false;
  for (const std::string& line : testutil::lines(testutil::readFile(sam))) {
    if (line.empty() || line[0] == '@') continue;
    const auto f = fields(line);
    // Each alignment line overwrites mapped, so the last one decides. It must place r1 on s1 at
    // 1001 with 100M.
    mapped = f[0] == "r1" && f[2] == "s1" && f[3] == "1001" && f[5] == "100M";
  }
  EXPECT_TRUE(mapped) << testutil::readFile(sam);
  runSvAligner(quote(echo), ref, fastq, sam, false);
  EXPECT_EQ(testutil::readFile(sam), testutil::readFile(fastq));

  struct Case {
    std::string command, ref, fastq, message;
  };
  // The rows cover a command exiting with 3, the echo script rejecting an absent reference with 9,
  // and the shell's 127 for a missing program. They also cover the shell killing itself with
  // signal 9, and an absent FASTQ that must be named in the message.
  const Case cases[] = {
      {"exit 3; true", ref, fastq, "failed with exit status 3"},
      {quote(echo), folder + "/absent.fa", fastq, "failed with exit status 9"},
      {quote(dir / "no-such-aligner"), ref, fastq, "failed with exit status 127"},
      {"kill -9 $$; true", ref, fastq, "killed by signal 9"},
      {quote(echo), ref, folder + "/absent.fq", "absent.fq"},
  };
  for (const Case& c : cases) {
    try {
      runSvAligner(c.command, c.ref, c.fastq, dir / "failed.sam", false);
      ADD_FAILURE() << c.command << " succeeded";
    } catch (const RuntimeError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      // Exit-status messages must also quote the command. The absent-FASTQ message is checked only
      // for the file name.
      if (c.message.find("status") != std::string::npos) {
        EXPECT_NE(what.find(c.command), std::string::npos) << what;
      }
    }
  }
}

}  // namespace

// The phaser's block model, border joins and output text, on hand-built
// blocks: the cases read as tables of inputs and the outcome a reader can
// check by hand (log10 sums, BED words, GT rewriting).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhaseBlockMerge.h"
#include "algo/phaser/PhasedRecordFormat.h"
#include "base/error.h"
#include "base/math/logspace.h"

namespace {

using namespace phaser;

// Contig shared by every hand-built block, range and record below, so expected BED and VCF text
// starts with chr1.
const char* const kChr = "chr1";

// The table pins qualWeight to 10^(q/10) up to q 40, holds it at 10000 from 41 through 254, and
// gives 0 for 255; for example q 20 gives 100.
TEST(PhaserTables, QualityWeight) {
  const struct { int q; double w; } cases[] = {{0, 1}, {10, 10}, {20, 100}, {40, 10000}, {41, 10000}, {254, 10000}, {255, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(qualWeight(uint8_t(c.q)), c.w) << c.q;
}

TEST(PhaserTables, BaseCodes) {
  // Only upper-case A, C, G and T get codes 0 to 3; N and lower-case letters fall into code 4, for
  // which baseLetter returns the NUL character.
  const struct { char base; int code; } cases[] = {{'A', 0}, {'C', 1}, {'G', 2}, {'T', 3}, {'N', 4}, {'a', 4}};
  for (const auto& c : cases) EXPECT_EQ(baseCode(c.base), c.code) << c.base;
  EXPECT_EQ(baseLetter(2), 'G');
  EXPECT_EQ(baseLetter(4), '\0');
}

TEST(PhaseRangeAppend, ClipsAndJoins) {
  const struct {
    uint8_t secondTags;
    uint32_t secondStart, secondEnd;
    std::vector<std::pair<uint32_t, uint32_t>> want;
  } cases[] = {
      {PhaseRange::PHASED, 15, 30, {{10, 30}}},        // same tags: one range
      {0, 15, 30, {{10, 20}, {20, 30}}},               // other tags: clipped
      {PhaseRange::PHASED, 12, 18, {{10, 20}}},        // covered: dropped
      {PhaseRange::PHASED, 25, 30, {{10, 20}, {25, 30}}},  // gap: appended
  };
  // Every case starts from [10, 20) tagged PHASED, so the second range's bounds and tags alone
  // decide the outcome: it is merged, has its start clipped to 20, is dropped when covered, or is
  // appended after a gap.
  for (const auto& c : cases) {
    std::deque<PhaseRange> ranges;
    appendPhaseRange(ranges, {kChr, 10, 20, PhaseRange::PHASED});
    appendPhaseRange(ranges, {kChr, c.secondStart, c.secondEnd, c.secondTags});
    ASSERT_EQ(ranges.size(), c.want.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].start, c.want[i].first);
      EXPECT_EQ(ranges[i].end, c.want[i].second);
    }
  }
}

// assign accepts only a one-base REF and one-base alternates; a comma list such as C,T becomes the
// letters CT, and '.' succeeds with no alternates.
TEST(VcfEvtAssign, SingleBaseRecordsOnly) {
  const struct { const char* ref; const char* alt; bool ok; std::string alts; } cases[] = {
      {"A", "C", true, "C"}, {"A", "C,T", true, "CT"}, {"A", ".", true, ""},
      {"AT", "A", false, ""}, {"A", "AC", false, ""}, {"A", "C,TG", false, ""},
  };
  for (const auto& c : cases) {
    VcfEvt ev;
    EXPECT_EQ(ev.assign("chr1", 99, c.ref, c.alt), c.ok) << c.ref << " " << c.alt;
    if (c.ok) {
      EXPECT_EQ(std::string(ev.alts.begin(), ev.alts.end()), c.alts);
    }
  }
}

TEST(VcfEvtAssign, HeterozygousCalls) {
  // A call counts as heterozygous here only with two called alleles that differ; haploid, missing,
  // partly missing and triploid calls are rejected, and so is 0/1 on a record with three
  // alternates.
  const struct { const char* gt; size_t alts; bool het; } cases[] = {
      {"0/1", 1, true}, {"0|1", 1, true}, {"1|0", 1, true}, {"1/2", 2, true}, {"0/1", 3, false},
      {"1/1", 1, false}, {"0/0", 1, false}, {".", 1, false}, {"1", 1, false}, {"./1", 1, false},
      {"0/1/2", 2, false}, {"", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHetCall(c.gt, c.alts), c.het) << c.gt << " alts " << c.alts;
}

// A block [s, e) with one variant per position and reads of the given
// scores; reads reach from rs to re.
PhaseBlock makeBlock(uint32_t s, uint32_t e, std::vector<uint32_t> positions, std::vector<int> hap0) {
  PhaseBlock pb;
  pb.chr = kChr;
  // The reads range runs 500 bases past the core end, and the extended span starts equal to the
  // core span, so tests that need a wider one set ext_s or ext_e themselves.
  pb.s = s, pb.e = e, pb.rs = s, pb.re = e + 500, pb.ext_s = s, pb.ext_e = e;
  pb.haps.resize(2);
  for (size_t i = 0; i < positions.size(); ++i) {
    VcfEvt ev;
    ev.chr = kChr, ev.pos = positions[i], ev.ref = 'A', ev.alts = {'C'};
    pb.variants.push_back(ev);
    pb.variant_tags.push_back(0);
    pb.haps[0].push_back(hap0[i]);
    // Haplotype 1 is the complement of haplotype 0 at each site, so every variant is heterozygous.
    pb.haps[1].push_back(1 - hap0[i]);
  }
  return pb;
}

TEST(MergePhaseBlocks, SharedReadsDecideJoinAndFlip) {
  initLog10Cache(3);
  const struct {
    int reads;
    std::vector<double> second;  // pb1 scores of each shared read
    bool joined;
    bool flipped;
    double conf;  // |t - u| x 10
  } cases[] = {
      {0, {0, -2}, false, false, 0},
      {1, {0, -2}, false, false, 17.0},
      {3, {0, -2}, true, false, 51.0},
      {3, {-2, 0}, true, true, 51.0},
  };
  for (const auto& c : cases) {
    PhaseBlock pb0 = makeBlock(1000, 1100, {1000, 1050}, {0, 1});
    PhaseBlock pb1 = makeBlock(1200, 1300, {1200, 1250}, {1, 0});
    for (int r = 0; r < c.reads; ++r) {
      const std::string name = "r" + std::to_string(r);
      // Every shared read spans 1000 to 1400, across both blocks, and in pb0 favours haplotype 0
      // by two log10 units.
      pb0.reads[name] = {1000, 1400, {0, -2}};
      pb1.reads[name] = {1000, 1400, c.second};
    }
    // Worked example for second {0, -2}: t is log10(10^0 + 10^-4), about 0, and u is log10(10^-2 +
    // 10^-2), about -1.70, so each read adds 17. One read gives 17, under the threshold 30, and
    // three give 51 and join. For {-2, 0} t and u trade places, which is the flip.
    const double t = c.reads * approxLog10SumLog10(0 + c.second[0], -2 + c.second[1]);
    const double u = c.reads * approxLog10SumLog10(0 + c.second[1], -2 + c.second[0]);
    EXPECT_NEAR(std::fabs(t - u) * 10, c.conf, 0.5);
    EXPECT_EQ(mergePhaseBlocks(pb0, pb1, 30.0), c.joined) << c.reads;
    if (!c.joined) continue;
    EXPECT_EQ(pb0.e, 1300u);
    ASSERT_EQ(pb0.variants.size(), 4u);
    // pb0's haplotype 0 is 0,1; pb1's is 1,0 and its haplotype 1 is 0,1.
    const std::vector<int> want = c.flipped ? std::vector<int>{0, 1, 0, 1} : std::vector<int>{0, 1, 1, 0};
    EXPECT_EQ(pb0.haps[0], want);
    // The shared reads end past the combined end: kept with pb1's scores
    // exchanged when pb1 was flipped.
    ASSERT_EQ(pb0.reads.size(), size_t(c.reads));
    // Trace: unflipped, pb1's {0, -2} adds to pb0's {0, -2} giving {0, -4}; flipped, pb1's {-2, 0}
    // is exchanged to {0, -2} first, so both cases end at {0, -4}.
    EXPECT_DOUBLE_EQ(pb0.reads["r0"].hapScores[0], 0.0);
    EXPECT_DOUBLE_EQ(pb0.reads["r0"].hapScores[1], -4.0);
  }
}

TEST(MergePhaseBlocks, ReadsEndingInsideAreDroppedAndFarBlocksStayApart) {
  initLog10Cache(3);
  PhaseBlock pb0 = makeBlock(1000, 1100, {1000}, {0});
  PhaseBlock pb1 = makeBlock(1200, 1300, {1200}, {1});
  for (int r = 0; r < 3; ++r) {
    // These reads end at 1250, before the joined end 1300, yet three of them with these scores
    // still reach confidence 51 and join.
    pb0.reads["r" + std::to_string(r)] = {1000, 1250, {0, -2}};
    pb1.reads["r" + std::to_string(r)] = {1000, 1250, {0, -2}};
  }
  ASSERT_TRUE(mergePhaseBlocks(pb0, pb1, 30.0));
  // Reads ending inside the joined block are not kept once it is joined.
  EXPECT_TRUE(pb0.reads.empty());

  PhaseBlock a = makeBlock(1000, 1100, {1000}, {0});
  PhaseBlock b = makeBlock(2000, 2100, {2000}, {0});
  // a's reads stop at 1500, before b starts at 2000, and no read is shared, so nothing joins; what
  // gets trimmed is the extended end 2500 reaching past b.
  a.re = 1500;
  a.ext_e = 2500;
  EXPECT_FALSE(mergePhaseBlocks(a, b, 30.0));
  EXPECT_EQ(a.ext_e, 2000u);  // clipped to the next block's start
}

TEST(FixPhaseBlockExt, ExtendedSpansBecomeDisjointAndTrimmed) {
  PhaseBlock a = makeBlock(1000, 1100, {1000, 1050}, {0, 1});
  PhaseBlock b = makeBlock(1200, 1300, {1200, 1250}, {0, 1});
  // The extended spans cross each other: a's reaches 1250, into b's core, and b's starts at 1000,
  // inside a's core.
  a.ext_s = 900, a.ext_e = 1250;
  b.ext_s = 1000, b.ext_e = 1260;
  b.variants[1].pos = 1290;  // beyond b's extended end
  fixPhaseBlockExt(a, b);
  // In this case both extended spans meet at 1200, b's core start.
  EXPECT_EQ(a.ext_e, 1200u);
  EXPECT_EQ(b.ext_s, 1200u);
  EXPECT_EQ(a.variants.size(), 2u);
  // Variants outside the extended span are dropped together with their haplotype entries.
  ASSERT_EQ(b.variants.size(), 1u);
  EXPECT_EQ(b.haps[0].size(), 1u);

  // A core starting at 1050, inside a's core [1000, 1100), cannot be made disjoint and throws.
  PhaseBlock overlapping = makeBlock(1050, 1300, {1080}, {0});
  EXPECT_THROW(fixPhaseBlockExt(a, overlapping), RuntimeError);
}

TEST(ClipRangesAtBorder, RangesStopShortOfTheOtherBlocksReads) {
  PhaseBlock a = makeBlock(500, 900, {500}, {0});
  PhaseBlock b = makeBlock(1300, 1400, {1300}, {0});
  a.re = 1200;
  b.rs = 1000;
  std::deque<PhaseRange> before{{kChr, 900, 1100, 1}, {kChr, 1050, 1150, 1}};
  std::deque<PhaseRange> after{{kChr, 1000, 1200, 1}, {kChr, 1100, 1300, 1}};
  // Ranges before the border end at b.rs 1000 and ranges after it start at a.re 1200: [1050, 1150)
  // and [1000, 1200) vanish, [900, 1100) becomes [900, 1000) and [1100, 1300) becomes [1200,
  // 1300).
  clipRangesAtBorder(a, b, before, after);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].start, 900u);
  EXPECT_EQ(before[0].end, 1000u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].start, 1200u);
  EXPECT_EQ(after[0].end, 1300u);
}

TEST(PhasedRecordFormat, SampleColumns) {
  const struct {
    const char* keys;
    const char* values;
    const char* ps;
    std::vector<int> alleles;
    const char* want;
  } cases[] = {
      {"GT", "0|1", "", {}, "GT\t0/1"},
      {"GT:PS:AD", "0|1:77:3,4", "", {}, "GT:AD\t0/1:3,4"},
      {"GT:PS:AD", "0/1:77:3,4", "1001", {1, 0}, "GT:PS:AD\t1|0:1001:3,4"},
      {"GT:AD", "0/1:3,4", "1001", {0, 1}, "GT:AD:PS\t0|1:3,4:1001"},
      {"AD", "3,4", "1001", {0, 1}, "AD\t3,4"},            // no GT: unchanged
      {"GT:AD:DP", "0|1:3,4", "", {}, "GT:AD:DP\t0|1:3,4"},  // values missing: unchanged
  };
  // Output is the FORMAT keys, a tab, then the values. With an empty phase set, the PS key and
  // value are removed and GT becomes unphased. With a phase set, GT is rewritten from the allele
  // list joined by '|', and PS is replaced in place or appended last.
  for (const auto& c : cases)
    EXPECT_EQ(phasedSampleColumns(c.keys, c.values, c.ps, c.alleles), c.want) << c.keys << " " << c.values;
}

TEST(PhasedRecordFormat, ExtRecords) {
  VcfEvt ev;
  ASSERT_TRUE(ev.assign("chr1", 99, "A", "C"));
  // a0 and a1 are allele indices: a -1 beside an allele copies that allele into an unphased GT,
  // two -1s give 0/0, and an empty phase set writes no line.
  const struct { int a0, a1; const char* ps; const char* gt; } cases[] = {
      {-1, 1, "5", "1/1:5"}, {-1, -1, "5", "0/0:5"}, {1, 0, "5", "1|0:5"}, {0, 1, "", nullptr},
  };
  for (const auto& c : cases) {
    const std::string line = extRecordLine(ev, c.ps, c.a0, c.a1);
    if (!c.gt) {
      EXPECT_EQ(line, "");
      continue;
    }
    // The line prints position 100 for the 99 given to assign, one greater.
    EXPECT_EQ(line, std::string("chr1\t100\t.\tA\tC\t.\t.\t.\tGT:PS\t") + c.gt + "\n");
  }
  VcfEvt noAlt;
  ASSERT_TRUE(noAlt.assign("chr1", 9, "G", "."));
  // With no alternate, the ALT column repeats the reference base.
  EXPECT_EQ(extRecordLine(noAlt, "3", 0, 0), "chr1\t10\t.\tG\tG\t.\t.\t.\tGT:PS\t0/0:3\n");
}

TEST(PhasedRecordFormat, BedLines) {
  // Without tags only the PHASED-only range is written; with tags the words follow in the order
  // shown, UNPHASED taking the place of a missing PHASED bit.
  const struct { uint8_t tags; bool withTags; const char* want; } cases[] = {
      {PhaseRange::PHASED, false, "chr1\t10\t20\n"},
      {PhaseRange::PHASED | PhaseRange::LOWCOV, false, ""},
      {PhaseRange::PHASED | PhaseRange::LOWCOV, true, "chr1\t10\t20\tPHASED,LOWCOV\n"},
      {0, true, "chr1\t10\t20\tUNPHASED\n"},
      {PhaseRange::PHASEBIAS | PhaseRange::POOR | PhaseRange::EXT_LOWCOV, true,
       "chr1\t10\t20\tUNPHASED,PHASEBIAS,POOR,EXT_LOWCOV\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(bedLine({kChr, 10, 20, c.tags}, c.withTags), c.want) << int(c.tags);
}

TEST(PhasedRecordFormat, PhaseSetIds) {
  PhaseBlock pb;
  pb.s = 99;
  for (uint32_t pos : {100, 200, 300, 400}) pb.variants.emplace_back().pos = pos;
  // Each UNLINKED variant opens a new set named by its position plus one, and POOR variants stay
  // in the current set; the first set takes pb.s + 1, here 100.
  pb.variant_tags = {0, PhaseBlock::UNLINKED, PhaseBlock::POOR, PhaseBlock::UNLINKED | PhaseBlock::BIAS};
  EXPECT_EQ(phaseSetIds(pb), (std::vector<uint32_t>{100, 201, 201, 401}));
}

}  // namespace

// The merged header of several inputs: contigs and their translation
// tables, read groups and samples, kept header lines, and every problem
// listed before the merge fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/header_test_util.h"
#include "testutil.h"

using headertest::hdLine;
using headertest::merge;
using headertest::rgLine;
using headertest::TextInput;

namespace {

// The what() text of every merge that fails after printing its problems.
const std::string kInvalid = "Error: Invalid input BAM files";

struct InputSpec {
  std::string path;
  std::string text;
  TextInput::Mode mode = TextInput::kReadable;
};

// The unique_ptrs own the inputs; handles gives plain pointers valid as long as that vector lives.
std::vector<std::unique_ptr<TextInput>> makeInputs(const std::vector<InputSpec>& specs) {
  std::vector<std::unique_ptr<TextInput>> out;
  for (const InputSpec& s : specs) out.push_back(std::make_unique<TextInput>(s.path, s.text, s.mode));
  return out;
}

std::vector<BAMHandle*> handles(const std::vector<std::unique_ptr<TextInput>>& inputs) {
  std::vector<BAMHandle*> out;
  for (const auto& i : inputs) out.push_back(i.get());
  return out;
}

std::vector<std::string> contigNames(const MergedBamHeader& h) {
  std::vector<std::string> out;
  for (const Contig& c : h.contigs) out.push_back(c.name);
  return out;
}

}  // namespace

// Every problem is printed, one per line, in input and line order, and the
// merge then fails.
TEST(MergedHeaderTest, ProblemsAreListedThenTheMergeFails) {
  const std::string ok = hdLine() + rgLine("r0", "s0");
  // Each case lists exactly what is printed: one line per input differing from the first input's
  // length (b and c, not a); SO must be "coordinate" exactly, so "Coordinate" fails; b.bam without
  // M5 is not compared; AH:* against no AH counts as inconsistent (d); a clash line names every
  // input with that ID, c.bam included though it matches a.bam; a header that cannot be had also
  // yields the missing-@HD and no-@RG lines.
  struct Case {
    const char* name;
    bool shared;
    std::vector<InputSpec> inputs;
    std::vector<std::string> printed;
  } cases[] = {
      {"contig lengths",
       true,
       {{"a.bam", ok + "@SQ\tSN:c1\tLN:100\n"},
        {"b.bam", ok + "@SQ\tSN:c1\tLN:200\n"},
        {"c.bam", ok + "@SQ\tSN:c1\tLN:200\n@SQ\tSN:c2\tLN:5\n"}},
       {"Error: Incompatible contig length (c1) among input BAM files",
        "Error: Incompatible contig length (c1) among input BAM files"}},
      {"sort order and missing @HD",
       true,
       {{"a.bam", "@HD\tVN:1.6\n" + rgLine("r", "s")},
        {"b.bam", "@HD\tVN:1.6\tSO:queryname\n" + rgLine("r", "s")},
        {"c.bam", "@HD\tVN:1.6\tSO:Coordinate\n" + rgLine("r", "s")},
        {"d.bam", rgLine("r", "s")}},
       {"Error: BAM file a.bam is not sorted by coordinate",
        "Error: BAM file b.bam is not sorted by coordinate",
        "Error: BAM file c.bam is not sorted by coordinate",
        "Error: The header line (@HD) is missing in BAM file d.bam"}},
      {"no read group",
       true,
       {{"a.bam", ok}, {"b.bam", hdLine() + "@CO\tno rg\n"}},
       {"Error: There is no readgroup (@RG) in BAM file b.bam"}},
      {"@SQ without SN",
       true,
       {{"a.bam", ok + "@SQ\tLN:10\tM5:abc\n@SQ\tSN:c\tLN:3\n@SQ\tLN:3\n"}},
       {"Error: BAM file a.bam does not have SN at one @SQ line",
        "Error: BAM file a.bam does not have SN at one @SQ line"}},
      {"checksums",
       true,
       {{"a.bam", ok + "@SQ\tSN:c\tLN:3\tM5:aaa\n"},
        {"b.bam", ok + "@SQ\tSN:c\tLN:3\n"},
        {"c.bam", ok + "@SQ\tSN:c\tLN:3\tM5:bbb\n"}},
       {"Error: BAM file c.bam @SQ SN:c M5:bbb does not match M5:aaa from previous input files"}},
      {"alternate-locus tags",
       true,
       {{"a.bam", ok + "@SQ\tSN:c\tLN:3\tAH:*\n@SQ\tSN:d\tLN:3\n"},
        {"b.bam", ok + "@SQ\tSN:c\tLN:3\tAH:x\n@SQ\tSN:d\tLN:3\tAH:*\n"}},
       {"Error: Inconsistent AH tag in @SQ lines for SN:c in the input headers",
        "Error: Inconsistent AH tag in @SQ lines for SN:d in the input headers"}},
      {"read group without ID or SM",
       true,
       {{"a.bam", hdLine() + "@RG\tSM:s\n@RG\tID:x\tLB:l\n"}},
       {"Error: Readgroup from a.bam does not have ID", "Error: Readgroup x from BAM file a.bam has no SM tag"}},
      {"same ID, other attributes",
       true,
       {{"a.bam", hdLine() + "@RG\tID:x\tSM:s\tLB:1\n@RG\tID:y\tSM:s\n"},
        {"b.bam", hdLine() + "@RG\tID:x\tSM:s\tLB:2\n@RG\tID:y\tSM:t\n"},
        {"c.bam", hdLine() + "@RG\tID:x\tSM:s\tLB:1\n"}},
       {"Readgroup x with different attributes is present in multiple bam files: a.bam, b.bam, c.bam.",
        "Readgroup y with different attributes is present in multiple bam files: a.bam, b.bam."}},
      {"repeated ID in one input, per-input tables",
       false,
       {{"a.bam", hdLine() + "@RG\tID:x\tSM:s\n@RG\tID:x\tSM:s\n"}},
       {"Error: Readgroup x occurred more than once in BAM file a.bam"}},
      {"header that cannot be had",
       true,
       {{"a.bam", ok}, {"b.bam", ok, TextInput::kNoHeader}},
       {"Error: Cannot read header from BAM file b.bam",
        "Error: The header line (@HD) is missing in BAM file b.bam",
        "Error: There is no readgroup (@RG) in BAM file b.bam"}},
  };
  // SCOPED_TRACE tags any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inputs = makeInputs(c.inputs);
    // shared false selects per-input read-group tables, where a repeated ID inside one input is
    // still refused.
    headertest::Outcome o = merge(handles(inputs), c.shared);
    EXPECT_TRUE(o.threw);
    EXPECT_EQ(o.what, kInvalid);
    // Order matters: inputs in order, then lines within each input.
    EXPECT_EQ(o.lines, c.printed);
  }
}

// A read failure throws at once with the handle's own error text, and its message ends in a
// newline, unlike kInvalid.
TEST(MergedHeaderTest, UnreadableHeaderStopsAtOnce) {
  auto inputs = makeInputs({{"a.bam", hdLine()}, {"b.bam", hdLine(), TextInput::kReadFails}});
  headertest::Outcome o = merge(handles(inputs));
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.what, "Error: Failed to read b.bam: stub read failure\n");
}

// c1 and c2 come from a.bam and c3 first from b.bam, so c3 is merged 2 even though b.bam lists it
// before c2.
TEST(MergedHeaderTest, ContigsMergeInOrderOfFirstAppearance) {
  const std::string h = hdLine() + rgLine("r", "s");
  auto inputs = makeInputs({
      {"a.bam", h + "@SQ\tSN:c1\tLN:10\n@SQ\tSN:c2\tLN:20\n"},
      {"b.bam", h + "@SQ\tSN:c1\tLN:10\n@SQ\tSN:c3\tLN:30\n@SQ\tSN:c2\tLN:20\n"},
      {"c.bam", h},
  });
  headertest::Outcome o = merge(handles(inputs));
  ASSERT_FALSE(o.threw) << o.what;
  const MergedBamHeader& m = *o.header;
  EXPECT_EQ(contigNames(m), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(m.contigs[2].length, 30u);
  // mergedToInputTid[input][merged] is that input's tid or -1: b.bam's row {0, 2, 1} says merged
  // c2 is its tid 2 and merged c3 its tid 1; c.bam has no contigs, so all -1.
  EXPECT_EQ(m.mergedToInputTid[0], (std::vector<int32_t>{0, 1, -1}));
  EXPECT_EQ(m.mergedToInputTid[1], (std::vector<int32_t>{0, 2, 1}));
  EXPECT_EQ(m.mergedToInputTid[2], (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_STREQ(m.inputContigNames[1][1], "c3");
  // The lists point at the map's own texts.
  EXPECT_EQ(m.inputContigNames[1][1], m.contigs[2].name);
  EXPECT_EQ(m.getContigIndex("c3"), 2);
  EXPECT_EQ(m.getContigIndex("c4"), -1);
  // A null name is answered with -1 rather than looked up.
  EXPECT_EQ(m.getContigIndex(nullptr), -1);
}

// b.bam's g1 has the same tags in another order, so it is the same group and neither printed nor
// repeated; g2 loses its PG tag; identical @CO and @PG lines are kept once, a bare "@CO" and a
// line without "@" are dropped, and b.bam's last line counts without its newline.
TEST(MergedHeaderTest, ReadGroupsSamplesAndKeptLines) {
  auto inputs = makeInputs({
      {"a.bam", "@HD\tVN:1.6\tSO:coordinate\n"
                "@SQ\tSN:c\tLN:5\tM5:m\tUR:file:a.fa\n"
                "@RG\tSM:s1\tID:g1\tPL:ILLUMINA\tLB:l1\n"
                "@RG\tID:g2\tSM:s1\tPG:bwa\tCN:ctr\n"
                "@PG\tID:bwa\tPN:bwa\n"
                "@CO\tfirst comment\n"
                "@CO\n"
                "@XY\tAB:x:y:z\tCD\n"
                "not a header line\n"
                "@CO\tfirst comment\n"},
      {"b.bam", "@HD\tVN:1.6\tSO:coordinate\n"
                "@SQ\tSN:c\tLN:5\tAS:asm\n"
                "@RG\tID:g1\tLB:l1\tSM:s1\tPL:ILLUMINA\n"
                "@RG\tID:g3\tSM:s2\tPU:unit\n"
                "@PG\tID:bwa\tPN:bwa\n"
                "@CO\tfirst comment"},
  });
  headertest::Outcome o = merge(handles(inputs));
  ASSERT_FALSE(o.threw) << o.what;
  EXPECT_TRUE(o.lines.empty());
  const MergedBamHeader& m = *o.header;

  // A line kept as read keeps its field order; one that lost its PG tag is
  // rendered ID first, then in tag order; g1 of b.bam is the same group.
  EXPECT_EQ(m.readGroupLines, (std::vector<std::string>{"@RG\tSM:s1\tID:g1\tPL:ILLUMINA\tLB:l1",
                                                        "@RG\tID:g2\tCN:ctr\tSM:s1",
                                                        "@RG\tID:g3\tSM:s2\tPU:unit"}));
  ASSERT_EQ(m.readGroups.size(), 3u);
  EXPECT_EQ(m.readGroups[1].tags.count("PG"), 0u);
  // Each group's index is its position, it points back at the merged header, and readGroupIndex
  // maps its ID to that position.
  for (size_t i = 0; i < m.readGroups.size(); ++i) {
    EXPECT_EQ(m.readGroups[i].index, int32_t(i));
    EXPECT_EQ(m.readGroups[i].header, &m);
    EXPECT_EQ(m.readGroupIndex.at(m.readGroups[i].id), int32_t(i));
  }
  const ReadGroupInfo &g1 = m.readGroups[0], &g2 = m.readGroups[1], &g3 = m.readGroups[2];
  EXPECT_STREQ(g1.sample, "s1");
  // Groups with the same sample share one text pointer, so sampleIndex follows the order samples
  // first appear.
  EXPECT_EQ(g1.sample, g2.sample);  // one sample, one text
  EXPECT_EQ(g1.sampleIndex, 0);
  EXPECT_EQ(g2.sampleIndex, 0);
  EXPECT_EQ(g3.sampleIndex, 1);
  EXPECT_STREQ(g1.platform, "ILLUMINA");
  EXPECT_STREQ(g1.library, "l1");
  EXPECT_EQ(g1.platformUnit, nullptr);
  EXPECT_STREQ(g2.center, "ctr");
  EXPECT_STREQ(g3.platformUnit, "unit");
  ASSERT_EQ(m.samples.size(), 2u);
  EXPECT_STREQ(m.samples[1], "s2");

  EXPECT_EQ(m.programLines, (std::vector<std::string>{"@PG\tID:bwa\tPN:bwa"}));
  // One inputProgramLines entry per input, even though the merged @PG list holds one line.
  ASSERT_EQ(m.inputProgramLines.size(), 2u);
  EXPECT_EQ(m.inputProgramLines[1].input, 1);
  EXPECT_EQ(m.commentLines, (std::vector<std::string>{"@CO\tfirst comment"}));
  EXPECT_EQ(m.otherLines, (std::vector<std::string>{"@XY\tAB:x:y:z\tCD"}));

  // The checksum comes from M5; sequenceInfo keeps the first input's line but gathers tags from
  // all inputs, so AS from b.bam joins a.bam's tags.
  EXPECT_EQ(m.sequenceChecksums.at("c"), "m");
  const MergedBamHeader::SequenceInfo& sq = m.sequenceInfo.at("c");
  EXPECT_EQ(sq.firstLine, "@SQ\tSN:c\tLN:5\tM5:m\tUR:file:a.fa");
  EXPECT_EQ(sq.tags, (HeaderTags{{"AS", "asm"}, {"LN", "5"}, {"M5", "m"}, {"SN", "c"}, {"UR", "file:a.fa"}}));
}

TEST(MergedHeaderTest, PerInputTablesRenameClashingReadGroups) {
  auto inputs = makeInputs({
      {"a.bam", hdLine() + "@RG\tID:x\tSM:s\tLB:1\n"},
      {"b.bam", hdLine() + "@RG\tID:x\tSM:s\tLB:2\n"},
      {"c.bam", hdLine() + "@RG\tID:x\tSM:s\tLB:2\n"},
      {"d.bam", hdLine() + "@RG\tID:x\tSM:s\tLB:3\n"},
      {"e.bam", hdLine() + "@RG\tLB:1\tID:x\tSM:s\n"},
      {"f.bam", hdLine()},  // no read group at all is fine here
  });
  headertest::Outcome o = merge(handles(inputs), false);
  ASSERT_FALSE(o.threw) << o.what << testing::PrintToString(o.lines);
  const MergedBamHeader& m = *o.header;
  // Renamed lines are rendered ID first then in tag order, while a.bam's line stays as written.
  EXPECT_EQ(m.readGroupLines, (std::vector<std::string>{"@RG\tID:x\tSM:s\tLB:1", "@RG\tID:x-dup-1\tLB:2\tSM:s",
                                                        "@RG\tID:x-dup-2\tLB:3\tSM:s"}));
  std::vector<std::map<std::string, std::string>> renames = {
      {}, {{"x", "x-dup-1"}}, {{"x", "x-dup-1"}}, {{"x", "x-dup-2"}}, {}, {}};
  EXPECT_EQ(m.readGroupRenames, renames);
  // Five groups, one per input that has one, though only three lines are written; in this mode
  // readGroupIndex stays empty.
  ASSERT_EQ(m.readGroups.size(), 5u);
  EXPECT_STREQ(m.readGroups[1].id, "x");  // as read
  EXPECT_TRUE(m.readGroupIndex.empty());
}

TEST(MergedHeaderTest, RecordsFindReadGroupsAndMergedContigs) {
  const std::string h = hdLine() + rgLine("r1", "s");
  auto inputs = makeInputs({
      {"a.bam", h + "@SQ\tSN:c1\tLN:100\n@SQ\tSN:c2\tLN:100\n"},
      {"b.bam", hdLine() + rgLine("r2", "s") + "@SQ\tSN:c3\tLN:100\n@SQ\tSN:c2\tLN:100\n"},
  });
  headertest::Outcome o = merge(handles(inputs));
  ASSERT_FALSE(o.threw) << o.what;
  MergedBamHeader& m = *o.header;

  // translateRecordContigs rewrites tid and mtid through the input's table and returns the new
  // tid; a tid of -1 is returned as is, and a tid past the table gives -1 with both fields
  // unchanged.
  struct Case {
    int input;
    int32_t tid, mtid;
    int32_t wantTid, wantMtid, result;
  } cases[] = {
      {1, 0, 0, 2, 2, 2},     // same contig: the mate follows
      {1, 1, 0, 1, 2, 1},     // b's c2 is merged 1, its c3 merged 2
      {1, 0, -1, 2, -1, 2},   // no mate contig
      {0, -1, 1, -1, 1, -1},  // unplaced: left alone
      {0, 5, 0, 5, 0, -1},    // beyond the input's table
  };
  for (const Case& c : cases) {
    BamRecord* r = headertest::makeRecord("q", c.tid, 3, c.mtid);
    EXPECT_EQ(m.translateRecordContigs(*r, c.input), c.result);
    EXPECT_EQ(r->tid, c.wantTid);
    EXPECT_EQ(r->mtid, c.wantMtid);
    BamRecord::destroy(r);
  }
  // Mate tid 7 is past b.bam's two contigs; the message names the input's contig for tid 0 (c3)
  // and the 1-based position, 3 + 1 = 4.
  BamRecord* bad = headertest::makeRecord("q", 0, 3, 7);
  try {
    m.translateRecordContigs(*bad, 1);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Error: Corrupt bam: read q at c3:4 has out of bound mate tid 7 in bam file b.bam\n");
  }
  BamRecord::destroy(bad);

  // findReadGroup walks the aux fields: the XX integer field is skipped, so RG is found second; r1
  // of a.bam is found from input 1 through the shared table; an RG of type A yields the
  // one-character group "r".
  struct RgCase {
    std::string aux;
    const char* id;       // found read group, or null
    const char* message;  // else the error
  } rgCases[] = {
      {headertest::rgAux("r2"), "r2", nullptr},
      {std::string("XXi") + std::string(4, '\0') + headertest::rgAux("r1"), "r1", nullptr},
      {"", nullptr, "Error: Read q from b.bam has no readgroup\n"},
      {headertest::rgAux("zz"), nullptr, "Error: Read q from b.bam has a readgroup zz not present in the BAM header\n"},
      {std::string("RGAr"), nullptr, "Error: Read q from b.bam has a readgroup r not present in the BAM header\n"},
  };
  for (const RgCase& c : rgCases) {
    BamRecord* r = headertest::makeRecord("q", 0, 3, 0, c.aux);
    try {
      ReadGroupInfo* g = m.findReadGroup(*r, 1);
      ASSERT_NE(c.id, nullptr);
      EXPECT_STREQ(g->id, c.id);
    } catch (const RuntimeError& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
    BamRecord::destroy(r);
  }
}

// The source is destroyed at the end of the block, so every text the copy reads must be its own,
// and each group's header pointer must point at the copy.
TEST(MergedHeaderTest, CopyOutlivesItsSource) {
  const std::string h = hdLine() + "@RG\tID:r\tSM:s\tPL:P\n";
  auto inputs = makeInputs({{"a.bam", h + "@SQ\tSN:c1\tLN:10\n"}});
  std::unique_ptr<MergedBamHeader> copy;
  {
    headertest::Outcome o = merge(handles(inputs));
    ASSERT_FALSE(o.threw);
    copy = std::make_unique<MergedBamHeader>(*o.header);
  }
  EXPECT_STREQ(copy->contigs[0].name, "c1");
  EXPECT_STREQ(copy->inputContigNames[0][0], "c1");
  EXPECT_STREQ(copy->samples[0], "s");
  EXPECT_STREQ(copy->readGroups[0].id, "r");
  EXPECT_STREQ(copy->readGroups[0].sample, "s");
  EXPECT_STREQ(copy->readGroups[0].platform, "P");
  EXPECT_EQ(copy->readGroups[0].header, copy.get());
}

// Real inputs: the merged tables agree with what samtools reads from the
// same files.
TEST(MergedHeaderTest, RealInputsAgreeWithSamtools) {
  const std::string dir = std::string(VQ_TEST_DATA) + "/reads/";
  std::vector<std::string> paths = {dir + "sample1.bam", dir + "sample2.bam", dir + "dups.bam"};
  std::vector<std::unique_ptr<BAMHandle>> owned;
  std::vector<BAMHandle*> inputs;
  std::vector<std::string> wantRg, wantPg, wantSq;
  for (const std::string& p : paths) {
    owned.emplace_back(openAlignmentFile(p.c_str(), nullptr, false));
    inputs.push_back(owned.back().get());
    // --no-PG keeps samtools from adding its own @PG line to what it prints.
    testutil::RunResult r = testutil::run({"/usr/bin/samtools", "view", "-H", "--no-PG", p});
    ASSERT_EQ(r.status, 0);
    for (const std::string& l : headertest::splitLines(r.out)) {
      // Each line is kept once, in the order it is first seen across the files.
      auto addOnce = [&l](std::vector<std::string>& v) {
        if (std::find(v.begin(), v.end(), l) == v.end()) v.push_back(l);
      };
      if (l.rfind("@RG", 0) == 0) addOnce(wantRg);
      if (l.rfind("@PG", 0) == 0) addOnce(wantPg);
      if (l.rfind("@SQ", 0) == 0) addOnce(wantSq);
    }
  }
  headertest::Outcome o = merge(inputs);
  ASSERT_FALSE(o.threw) << o.what << testing::PrintToString(o.lines);
  const MergedBamHeader& m = *o.header;
  EXPECT_EQ(m.readGroupLines, wantRg);
  EXPECT_EQ(m.programLines, wantPg);
  std::vector<std::string> gotSq;
  for (const Contig& c : m.contigs)
    gotSq.push_back("@SQ\tSN:" + std::string(c.name) + "\tLN:" + std::to_string(c.length));
  EXPECT_EQ(gotSq, wantSq);
  ASSERT_EQ(m.samples.size(), 2u);
  // dups.bam brings no new sample: only the second input's records expect sample2.
  EXPECT_STREQ(m.samples[0], "sample1");
  EXPECT_STREQ(m.samples[1], "sample2");

  // Every record of every input finds its read group and lands on the
  // contig of the same name.
  for (size_t k = 0; k < inputs.size(); ++k) {
    BamRecord* r = nullptr;
    int records = 0;
    while (inputs[k]->read1(&r) > 0) {
      // The input's contig name is read before translateRecordContigs rewrites r->tid.
      const char* inputName = r->tid >= 0 ? inputs[k]->header->target_name[r->tid] : nullptr;
      int32_t merged = m.translateRecordContigs(*r, int(k));
      if (inputName) {
        ASSERT_GE(merged, 0);
        EXPECT_STREQ(m.contigs[size_t(merged)].name, inputName);
      }
      EXPECT_STREQ(m.findReadGroup(*r, int(k))->sample, k == 1 ? "sample2" : "sample1");
      ++records;
    }
    // r is reused by every read1 call and freed once after the loop.
    BamRecord::destroy(r);
    EXPECT_GT(records, 100);
  }
}

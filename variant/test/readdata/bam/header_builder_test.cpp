// Output headers: the @HD/@SQ/@RG text, the merge of the inputs' @PG
// records into one set with unique IDs, and the writing program's lines
// chained to every end of the input chains.  Expected texts follow the
// SAM rules for PP chains worked out by hand for each fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/header_test_util.h"

namespace {

using headertest::TextInput;
using testing::HasSubstr;

// Program name the builder is given; writerLine puts it in both ID and PN, and when the ID is
// already taken or a second leaf needs its own line, "_1" is appended, as the WriterIdAlreadyUsed
// and two-leaf cases expect.
const std::string kWriter = "varqolin-ReadWriter";
// VN value every expected writer line carries, although addProgram is always called here with an
// empty third argument, so the builder supplies this value itself.
const std::string kVersion = "varqolin-genomics-202112.04";

// One contig c1 of length 1000, the same in every input, so a shared merge finds no length
// conflict.
std::string sq() { return "@SQ\tSN:c1\tLN:1000\n"; }

// Keeps each TextInput alive in owned while handles holds the plain pointers the merge takes; each
// object lives on the heap, so growing owned leaves earlier pointers valid.
struct Inputs {
  std::vector<std::unique_ptr<TextInput>> owned;
  std::vector<BAMHandle*> handles;
  // Input i gets @HD, contig c1, its own read group gi/si and then its @PG text; the distinct
  // read-group IDs keep the merge from reporting a clash.
  explicit Inputs(const std::vector<std::string>& programTexts) {
    for (size_t i = 0; i < programTexts.size(); ++i) {
      std::string text = headertest::hdLine() + sq() +
                         headertest::rgLine("g" + std::to_string(i), "s" + std::to_string(i)) +
                         programTexts[i];
      // Names are 1-based: i = 1 gives "in2.bam", the file the MissingId and PpOfAnotherInput
      // messages quote.
      owned.push_back(std::make_unique<TextInput>("in" + std::to_string(i + 1) + ".bam", text));
      handles.push_back(owned.back().get());
    }
  }
};

// Writer line as the builder renders it: ID first, then CL, PN, PP and VN in tag order, the same
// order the expected input lines use; no newline, since programLinesOf compares split lines.
std::string writerLine(const std::string& id, const std::string& pp) {
  return "@PG\tID:" + id + "\tCL:cmd\tPN:" + kWriter + "\tPP:" + pp + "\tVN:" + kVersion;
}

// Collects the output's @PG lines in order; rfind with position 0 is a prefix test, so a line that
// only contains "@PG" elsewhere is not taken.
std::vector<std::string> programLinesOf(const BamHeader* h) {
  std::vector<std::string> out;
  for (const std::string& l : headertest::splitLines(h->text))
    if (l.rfind("@PG", 0) == 0) out.push_back(l);
  return out;
}

struct ProgramCase {
  const char* name;
  std::vector<std::string> inputs;    // the @PG lines of each input
  std::vector<std::string> expected;  // every @PG line of the output, in order
};

// Each ProgramCase runs one merge and one build; its name becomes the test name.
class ProgramMerge : public testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramMerge, WritesEachProgramOnceAndChainsTheWriterToEveryLeaf) {
  const ProgramCase& c = GetParam();
  Inputs in(c.inputs);
  auto merged = headertest::merge(in.handles);
  ASSERT_FALSE(merged.threw) << merged.what;
  BamHeaderBuilder builder(merged.header.get());
  // One addProgram call can yield several writer lines, one per leaf of the merged chains; the
  // expected lists order them by the leaf ID they point to (beta_1 before x, p1 before p2), with
  // the first taking kWriter and the next kWriter_1.
  builder.addProgram(kWriter, "cmd", "");
  BamHeader* h = builder.build();
  // With no input @PG lines there is no leaf, so even the writer's line is absent
  // (NoProgramsNoLine).
  EXPECT_EQ(programLinesOf(h), c.expected);
  // The header comes from build and is freed through release.
  BamHeaderBuilder::release(h);
}

// Worked rules: a record equal in PN, VN and CL to an earlier one is written once (bwa.2 folds
// into bwa, and its child keeps ID a); a clashing ID takes its PN plus "_1" (beta_1), or its ID
// plus "_1" without PN (x_1); a record without PN sorts before one with it, and capitals before
// lowercase; A stays a leaf of in1.bam even though in2.bam extends it; a value is split at its
// first colon only, and a bare field XX is written as "XX:".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramMerge,
    testing::Values(
        ProgramCase{"NoProgramsNoLine", {"", ""}, {}},
        ProgramCase{"SameChainUnderOtherIdsOnce",
                    {"@PG\tID:bwa\tPN:bwa\tVN:1\tCL:x\n@PG\tID:st\tPN:samtools\tPP:bwa\tVN:2\tCL:y\n",
                     "@PG\tID:bwa.2\tPN:bwa\tVN:1\tCL:x\n@PG\tID:a\tPN:samtools\tPP:bwa.2\tVN:2\tCL:y\n"},
                    {"@PG\tID:bwa\tCL:x\tPN:bwa\tVN:1", "@PG\tID:a\tCL:y\tPN:samtools\tPP:bwa\tVN:2",
                     writerLine(kWriter, "a")}},
        ProgramCase{"SameIdOtherProgramTakesPnSuffix",
                    {"@PG\tID:x\tPN:alpha\n", "@PG\tID:x\tPN:beta\n"},
                    {"@PG\tID:x\tPN:alpha", "@PG\tID:beta_1\tPN:beta", writerLine(kWriter, "beta_1"),
                     writerLine(kWriter + "_1", "x")}},
        ProgramCase{"RecordWithoutPnSortsFirst",
                    {"@PG\tID:x\tPN:alpha\n", "@PG\tID:x\tCL:z\n"},
                    {"@PG\tID:x\tCL:z", "@PG\tID:alpha_1\tPN:alpha", writerLine(kWriter, "alpha_1"),
                     writerLine(kWriter + "_1", "x")}},
        ProgramCase{"NoPnFallsBackToTheId",
                    {"@PG\tID:x\tCL:a\n", "@PG\tID:x\tCL:b\n"},
                    {"@PG\tID:x\tCL:a", "@PG\tID:x_1\tCL:b", writerLine(kWriter, "x"),
                     writerLine(kWriter + "_1", "x_1")}},
        ProgramCase{"LeafInFirstInputStaysLeaf",
                    {"@PG\tID:A\tPN:pa\n", "@PG\tID:A\tPN:pa\n@PG\tID:B\tPN:pb\tPP:A\n"},
                    {"@PG\tID:A\tPN:pa", "@PG\tID:B\tPN:pb\tPP:A", writerLine(kWriter, "A"),
                     writerLine(kWriter + "_1", "B")}},
        ProgramCase{"BranchingChainHasTwoLeaves",
                    {"@PG\tID:r\tPN:root\n@PG\tID:b2\tPN:y\tPP:r\n@PG\tID:b1\tPN:x\tPP:r\n"},
                    {"@PG\tID:r\tPN:root", "@PG\tID:b1\tPN:x\tPP:r", "@PG\tID:b2\tPN:y\tPP:r",
                     writerLine(kWriter, "b1"), writerLine(kWriter + "_1", "b2")}},
        ProgramCase{"CapitalPnFirst",
                    {"@PG\tID:p1\tPN:zeta\n@PG\tID:p2\tPN:Alpha\n"},
                    {"@PG\tID:p2\tPN:Alpha", "@PG\tID:p1\tPN:zeta", writerLine(kWriter, "p1"),
                     writerLine(kWriter + "_1", "p2")}},
        ProgramCase{"WriterIdAlreadyUsed",
                    {"@PG\tID:" + kWriter + "\tPN:old\n"},
                    {"@PG\tID:" + kWriter + "\tPN:old", writerLine(kWriter + "_1", kWriter)}},
        ProgramCase{"ColonsInValuesAndBareFieldsKept",
                    {"@PG\tID:p\tPN:p\tCL:a:b c\tXX\n"},
                    {"@PG\tID:p\tCL:a:b c\tPN:p\tXX:", writerLine(kWriter, "p")}}),
    [](const testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

struct FaultCase {
  const char* name;
  std::vector<std::string> inputs;
  std::string message;
};

class ProgramFaults : public testing::TestWithParam<FaultCase> {};

// Each fault is raised by addProgram, after a merge that succeeded, and the builder's programLines
// must stay empty, so the checks run before any line is added.
TEST_P(ProgramFaults, RefusedWithTheInputNamedAndNothingAdded) {
  const FaultCase& c = GetParam();
  Inputs in(c.inputs);
  auto merged = headertest::merge(in.handles);
  ASSERT_FALSE(merged.threw) << merged.what;
  BamHeaderBuilder builder(merged.header.get());
  try {
    builder.addProgram(kWriter, "cmd", "");
    // Reached only when addProgram returned normally.
    FAIL() << "accepted";
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
  EXPECT_TRUE(builder.programLines.empty());
}

// A PP must name an ID from the same input: in2.bam pointing at in1.bam's a is refused; LongCycle
// loops a to c to b to a, and the unrelated root r does not hide the cycle.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramFaults,
    testing::Values(
        FaultCase{"MissingId", {"", "@PG\tPN:x\n"}, "BAM file in2.bam has \"@PG\" line that doesn't contain 'ID'"},
        FaultCase{"DuplicateId", {"@PG\tID:a\tPN:x\n@PG\tID:a\tPN:y\n"},
                  "BAM file in1.bam has duplicated \"@PG\" lines for 'ID' a"},
        FaultCase{"UnknownPp", {"@PG\tID:a\tPN:x\tPP:zz\n"}, "BAM file in1.bam has \"@PG\" line that has invalid 'PP' zz"},
        FaultCase{"PpOfAnotherInput", {"@PG\tID:a\tPN:x\n", "@PG\tID:b\tPN:y\tPP:a\n"},
                  "BAM file in2.bam has \"@PG\" line that has invalid 'PP' a"},
        FaultCase{"SelfCycle", {"@PG\tID:a\tPN:x\tPP:a\n"},
                  "BAM file in1.bam has \"@PG\" lines that contain 'PP' attributes that create a cycle"},
        FaultCase{"LongCycle", {"@PG\tID:r\tPN:r\n@PG\tID:a\tPN:x\tPP:c\n@PG\tID:b\tPN:y\tPP:a\n@PG\tID:c\tPN:z\tPP:b\n"},
                  "BAM file in1.bam has \"@PG\" lines that contain 'PP' attributes that create a cycle"}),
    [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// The @HD line is written with VN:1.5 whatever the input had (hdLine gives 1.6), and the @SQ tags
// after SN and LN come out sorted (AS, M5, UR); the lines run @HD, @SQ, @RG, @PG, the writer, then
// @CO.
TEST(HeaderText, LinesInOrderWithSequenceTagsSorted) {
  std::string text = headertest::hdLine() + "@SQ\tSN:c1\tLN:1000\tUR:file:/x.fa\tM5:abc\tAS:hg\n" +
                     "@SQ\tSN:c2\tLN:50\n" + headertest::rgLine("g1", "s1") + "@PG\tID:p\tPN:p\n" +
                     "@CO\tfree text\n";
  TextInput input("in1.bam", text);
  auto merged = headertest::merge({&input});
  ASSERT_FALSE(merged.threw) << merged.what;
  BamHeaderBuilder builder(merged.header.get());
  // The whole command text becomes the writer's CL value unchanged, spaces included.
  builder.addProgram(kWriter, "driver -i in1.bam --algo ReadWriter out.bam", "");
  BamHeader* h = builder.build();
  // Compared through l_text, so a stray NUL or a wrong length fails the test.
  EXPECT_EQ(std::string(h->text, h->l_text),
            "@HD\tVN:1.5\tSO:coordinate\n"
            "@SQ\tSN:c1\tLN:1000\tAS:hg\tM5:abc\tUR:file:/x.fa\n"
            "@SQ\tSN:c2\tLN:50\n"
            "@RG\tID:g1\tSM:s1\n"
            "@PG\tID:p\tPN:p\n"
            "@PG\tID:varqolin-ReadWriter\tCL:driver -i in1.bam --algo ReadWriter out.bam\tPN:varqolin-ReadWriter\tPP:p\tVN:" +
                kVersion + "\n@CO\tfree text\n");
  // The target tables come from the merged contig list, in its order.
  ASSERT_EQ(h->n_targets, 2);
  EXPECT_STREQ(h->target_name[0], "c1");
  EXPECT_EQ(h->target_len[0], 1000u);
  EXPECT_STREQ(h->target_name[1], "c2");
  EXPECT_EQ(h->target_len[1], 50u);
  // The text is also NUL-terminated just past l_text.
  EXPECT_EQ(h->text[h->l_text], '\0');
  BamHeaderBuilder::release(h);
}

TEST(HeaderText, EmptyContigListGivesNoSequenceLines) {
  TextInput input("in1.bam", headertest::hdLine() + sq() + headertest::rgLine("g", "s"));
  auto merged = headertest::merge({&input});
  ASSERT_FALSE(merged.threw) << merged.what;
  merged.header->contigs.clear();  // inputs always have contigs; a caller's list may not
  BamHeaderBuilder builder(merged.header.get());
  builder.addProgram(kWriter, "cmd", "");
  BamHeader* h = builder.build();
  EXPECT_EQ(h->n_targets, 0);
  // With no input @PG record there is no leaf, so the writer adds no line either;
  // std::string(h->text) relies on the terminator checked above.
  EXPECT_EQ(std::string(h->text), "@HD\tVN:1.5\tSO:coordinate\n@RG\tID:g\tSM:s\n");
  BamHeaderBuilder::release(h);
}

}  // namespace

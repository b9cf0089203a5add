// Input header checks end to end: every problem of the inputs' headers is
// listed before the run stops with status 1, and a read whose read group the
// headers do not hold stops the walk with status 255.  The fixtures in
// broken/ each carry one fault (see data/README.md).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriverTest = std::string(VQ_BUILD_DIR) + "/driver_test";
const std::string kData = VQ_TEST_DATA;
const std::string kRef = kData + "/ref/ref.fa";
const std::string kSample1 = kData + "/reads/sample1.bam";

std::string broken(const std::string& name) { return kData + "/broken/" + name + ".bam"; }

// Runs the counting algorithm; `counts` receives its output file.
testutil::RunResult countReads(const std::vector<std::string>& inputs, const std::vector<std::string>& extra = {},
                               std::string* counts = nullptr) {
  testutil::TempDir dir;
  std::vector<std::string> args = {kDriverTest, "-r", kRef};
  for (const std::string& in : inputs) {
    args.push_back("-i");
    args.push_back(in);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  for (const std::string& w : {std::string("--algo"), std::string("_CountReads"), dir / "counts.txt"})
    args.push_back(w);
  testutil::RunResult r = testutil::run(args, {{"VARQOLIN_TMPDIR", ""}});
  if (counts) *counts = testutil::readFile(dir / "counts.txt");
  return r;
}

// Standard error without the leading command-line echo.
std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("cmdline: ", 0) != 0) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

const std::string kInvalid = "Error: Invalid input BAM files";

TEST(HeaderChecks, EveryHeaderProblemIsListedThenTheRunStops) {
  const std::string m5 = "57152ef0067815a75c60f951bc090bca";  // chrM by samtools dict
  const std::string otherM5 = "68263f01178926b86d710a62cd1a1cdb";
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    std::vector<std::string> lines;  // the whole of standard error after the command line
  } cases[] = {
      {"no @HD", {broken("nohd")},
       {"Error: The header line (@HD) is missing in BAM file " + broken("nohd"), kInvalid}},
      {"sorted by name", {broken("queryname")},
       {"Error: BAM file " + broken("queryname") + " is not sorted by coordinate", kInvalid}},
      {"no @RG", {broken("norg")}, {"Error: There is no readgroup (@RG) in BAM file " + broken("norg"), kInvalid}},
      {"@RG without SM", {broken("nosm")},
       {"Error: Readgroup rg1 from BAM file " + broken("nosm") + " has no SM tag", kInvalid}},
      {"read group rg1 with another library", {kSample1, broken("rg-clash")},
       {"Readgroup rg1 with different attributes is present in multiple bam files: " + kSample1 + ", " +
            broken("rg-clash") + ".",
        kInvalid}},
      {"chrM one base longer than in the first input", {kSample1, broken("sq-length")},
       {"Error: Incompatible contig length (chrM) among input BAM files", kInvalid}},
      {"another M5 for chrM", {broken("m5"), broken("m5-other")},
       {"Error: BAM file " + broken("m5-other") + " @SQ SN:chrM M5:" + otherM5 + " does not match M5:" + m5 +
            " from previous input files",
        kInvalid}},
      // One run lists the problems of every input: contig lengths first,
      // then each input's header text in input order.
      {"several inputs at once", {broken("nohd"), kSample1, broken("queryname"), broken("sq-length")},
       {"Error: Incompatible contig length (chrM) among input BAM files",
        "Error: The header line (@HD) is missing in BAM file " + broken("nohd"),
        "Error: BAM file " + broken("queryname") + " is not sorted by coordinate", kInvalid}},
      // rg1 without SM comes first, so the SM-carrying rg1 lines after it differ.
      {"@RG without SM before the same ID with SM", {broken("nosm"), kSample1, broken("rg-clash")},
       {"Error: Readgroup rg1 from BAM file " + broken("nosm") + " has no SM tag",
        "Readgroup rg1 with different attributes is present in multiple bam files: " + broken("nosm") + ", " +
            kSample1 + ", " + broken("rg-clash") + ".",
        kInvalid}},
      // Against the reference, after the merge.
      {"contig the reference lacks", {broken("extra-contig")},
       {"Error: Contig chrX from the bam files is not present in the reference"}},
      {"chrM one base longer than the reference's", {broken("sq-length")},
       {"Error: Contig chrM has different size in the bam files than in the reference"}},
      {"contigs listed chr2, chrM, chr1", {broken("reordered")},
       {"Contigs in bam file " + broken("reordered") +
        " are not in the same order as the reference contigs. The input bam file need be sorted in the reference "
        "order."}},
      {"second input out of order", {kSample1, broken("reordered")},
       {"Contigs in bam file " + broken("reordered") +
        " are not in the same order as the reference contigs. The input bam file need be sorted in the reference "
        "order."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::RunResult r = countReads(c.inputs);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(joined(errorLines(r.err)), joined(c.lines));
  }
}

TEST(HeaderChecks, ConsistentHeadersPass) {
  // A checksum in one input only, equal read groups in two inputs, and an
  // input holding only some of the reference's contigs are all accepted.
  testutil::RunResult r = countReads({broken("m5"), kSample1, broken("read-unknown-rg")}, {"--interval", "chr1"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = countReads({broken("m5"), broken("m5")});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(HeaderChecks, ReadWithoutItsReadGroupStopsTheWalk) {
  // The fifth chrM read of each file: its RG tag removed, or naming rg9.
  const std::string name = "s1bT:chrM:290";
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {broken("read-without-rg"), "Error: Read " + name + " from " + broken("read-without-rg") + " has no readgroup"},
      {broken("read-unknown-rg"),
       "Error: Read " + name + " from " + broken("read-unknown-rg") + " has a readgroup rg9 not present in the BAM header"},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(c.input + " -t " + threads);
      testutil::RunResult r = countReads({c.input}, {"-t", threads});
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find("\n" + c.message + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Invalid input BAM files"), std::string::npos) << r.err;
    }
  }
  // The same read in a walk that never reaches chrM is not looked at.
  testutil::RunResult r = countReads({broken("read-without-rg")}, {"--interval", "chr1"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A replacement with an empty old ID gives a read group to the input named
// after it: the header gains its @RG line, and the records without an RG tag
// take the new ID, so inputs refused above go through.
TEST(HeaderChecks, ReadGroupReplacementSuppliesMissingGroups) {
  testutil::TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"input without @RG", {"--replace_rg", "=ID:added\\tSM:s9", "-i", broken("norg")}},
      {"read without RG tag, a real tab", {"--replace_rg", "=ID:added\tSM:s9", "-i", broken("read-without-rg"), "-t", "8"}},
      // Bound to the next input only: sample1 keeps its own read groups.
      {"two inputs", {"-i", kSample1, "--replace_rg", "=ID:added\\tSM:s9", "-i", broken("read-without-rg")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::RunResult r = countReads({}, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // No read is lost on the way: all 20 reach the counting algorithm.
  std::string counts;
  countReads({}, {"--replace_rg", "=ID:added\\tSM:s9", "-i", broken("read-without-rg")}, &counts);
  EXPECT_NE(counts.find("chrM\t20\n"), std::string::npos) << counts;
  // Bound to another input, it does not help the one lacking the tag.
  testutil::RunResult r = countReads({}, {"--replace_rg", "=ID:added\\tSM:s9", "-i", kSample1, "-i",
                                          broken("read-without-rg")});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find(" has no readgroup\n"), std::string::npos) << r.err;
}

}  // namespace

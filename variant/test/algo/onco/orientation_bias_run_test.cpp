// OrientationBias end to end: its count files against a pysam count under
// the same rules (orientation_count.py), the prior table's independence of
// threads and step sizes, and its refusals.
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The driver binary the test runs as a child process; each run's exit status and standard error
// come back in a RunResult.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
// The pysam counter is given, in order, the reads, the reference, the sample, the three quality
// bars, the depth cap and an output prefix. It writes the same three suffixed files that
// --f1r2_stats writes for us.
const std::string kCounter = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/orientation_count.py";
const std::string kRef = testutil::fixture::kRef;
const std::string kReads = testutil::fixture::kSample1;
using testutil::quote;

// The global options go before the algorithm name and the algorithm's options after it, as the
// driver's command line needs.
testutil::RunResult orientationBias(const std::vector<std::string>& global, const std::vector<std::string>& options) {
  return testutil::runAlgo(kDriver, global, "OrientationBias", options);
}

// The three count files, under the default bars and under low ones that let
// deletions and low-quality reads count (and a depth cap of 40 that pools
// the deeper sites), with many small steps on three threads; and on
// fragments shorter than their reads, whose adapter bases must not count.
TEST(OrientationBiasRun, CountFilesEqualPysam) {
  const std::string readThrough = testutil::fixture::kData + "/orientation/readthrough.bam";
  // Every field is a string because each value goes both into the driver's argument list and,
  // unquoted, into the shell line for the counter.
  struct Case {
    std::string reads, sample, minBaseQual, minMapQual, minMedianMapQual, maxDepth;
  } cases[] = {{kReads, "sample1", "20", "20", "50", "200"},
               {kReads, "sample1", "10", "0", "0", "40"},
               {readThrough, "readthrough", "20", "20", "50", "200"}};
  for (const Case& c : cases) {
    testutil::TempDir dir;
    // Three threads with --traverse_param 1000/100 give the run many small steps to join.
    // --f1r2_stats names the prefix of the count files, and the last argument is the prior table.
    const auto r = orientationBias({"-r", kRef, "-i", c.reads, "-t", "3", "--traverse_param", "1000/100"},
                                   {"--tumor_sample", c.sample, "--trim_itr_errors", "0", "--min_base_qual",
                                    c.minBaseQual, "--min_map_qual", c.minMapQual, "--min_median_map_qual",
                                    c.minMedianMapQual, "--max_depth", c.maxDepth, "--f1r2_stats", dir / "ours",
                                    dir / "pri.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The status starts at -1 so that a shell that never reports one fails the assertion.
    int status = -1;
    // "2>&1" folds the counter's error text into out, so a failing counter shows its reason in the
    // assertion message.
    const std::string out =
        testutil::shell("/usr/bin/python3 " + quote(kCounter) + " " + quote(c.reads) + " " + quote(kRef) + " " +
                            c.sample + " " + c.minBaseQual + " " + c.minMapQual + " " + c.minMedianMapQual + " " +
                            c.maxDepth + " " + quote(dir / "py") + " 2>&1",
                        &status);
    ASSERT_EQ(status, 0) << out;
    for (const char* suffix : {".ref_histogram", ".alt_histogram", ".alt_table"}) {
      const std::string ours = testutil::readFile(dir / "ours" + suffix);
      // Checked first so that two empty files cannot pass as equal.
      EXPECT_FALSE(ours.empty()) << suffix;
      EXPECT_TRUE(ours == testutil::readFile(dir / "py" + suffix)) << suffix << " differs, bars " << c.minBaseQual;
    }
    // Only the sample1 reads must give more than 50 alt-table lines, so the comparison covers many
    // alt sites. The read-through case is exempt.
    if (c.reads == kReads) {
      EXPECT_GT(testutil::lines(testutil::readFile(dir / "ours.alt_table")).size(), 50u);
    }
  }
}

TEST(OrientationBiasRun, PriorTableIndependentOfThreadsAndSteps) {
  testutil::TempDir dir;
  std::string first;
  // One thread, eight threads, and four threads with a different step size. The prior table must
  // come out byte-identical under all three.
  const std::vector<std::vector<std::string>> globals = {
      {"-t", "1"}, {"-t", "8"}, {"-t", "4", "--traverse_param", "2000/50"}};
  for (size_t i = 0; i < globals.size(); ++i) {
    std::vector<std::string> global{"-r", kRef, "-i", kReads};
    global.insert(global.end(), globals[i].begin(), globals[i].end());
    // Each run writes its own file in the same directory, so the final listing sees all three and
    // anything a run left behind.
    const std::string out = dir / ("pri" + std::to_string(i) + ".tsv");
    const auto r = orientationBias(global, {"--tumor_sample", "sample1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = testutil::readFile(out);
    // The first run's table is the reference. Its shape is checked once: two header rows plus one
    // row per context, 2 + 64 = 66.
    if (i == 0) {
      first = table;
      const auto rows = testutil::lines(table);
      ASSERT_EQ(rows.size(), 66u);
      EXPECT_EQ(rows[0], "#<METADATA>SAMPLE=sample1");
    }
    EXPECT_TRUE(table == first) << i;
  }
  // Only the prior tables: the site table was a temporary.
  EXPECT_EQ(testutil::listing(dir.path()), (std::set<std::string>{"pri0.tsv", "pri1.tsv", "pri2.tsv"}));
}

TEST(OrientationBiasRun, RefusalsNameTheCause) {
  testutil::TempDir dir;
  const std::string out = dir / "pri.tsv";
  const std::vector<std::string> both{"-r", kRef, "-i", kReads};
  struct Case {
    std::vector<std::string> global, options;
    std::string message;
  } cases[] = {
      {both, {"--tumor_sample", "sample1"}, "OrientationBias: missing output file"},
      {both, {"--tumor_sample", "sample1", out, out}, "OrientationBias: extra argument after output"},
      {{"-i", kReads}, {"--tumor_sample", "sample1", out}, "OrientationBias: Missing reference"},
      {{"-r", kRef}, {"--tumor_sample", "sample1", out}, "OrientationBias: Missing bam input"},
      {both, {out}, "OrientationBias: Missing tumor sample name"},
      {both, {"--tumor_sample", "x", out}, "OrientationBias: sample name not found: x."},
      {both, {"--tumor_sample", "sample1", "--min_base_qual", "256", out},
       "OrientationBias: min_base_qual value 256 is out of range [0, 255]."},
      {both, {"--tumor_sample", "sample1", "--min_base_qual", "-1", out},
       "OrientationBias: min_base_qual value -1 is out of range [0, 255]."},
      {both, {"--tumor_sample", "sample1", "--min_map_qual", "abc", out},
       "OrientationBias: Invalid min_map_qual value abc."},
      {both, {"--tumor_sample", "sample1", "--max_depth", "0", out},
       "OrientationBias: max_depth value 0 is out of range [1, 10000]."},
      {both, {"--tumor_sample", "sample1", "--max_depth", "2147483648", out},
       "OrientationBias: max_depth value 2147483648 is out of range [1, 10000]."},
      {both, {"--tumor_sample", "sample1", "--trim_itr_errors", "2", out},
       "OrientationBias: trim_itr_errors value 2 is out of range [0, 1]."},
      {both, {"--tumor_sample", "sample1", "--max_indel_ratio", "0.1", out},
       "OrientationBias: option --max_indel_ratio needs a value attached with '='"},
      {both, {"--tumor_sample", "sample1", "--read_flag_mask", out},
       "OrientationBias: option --read_flag_mask needs a value attached with '='"},
      {both, {"--tumor_sample", "sample1", "--bogus", "1", out}, "OrientationBias: unknown option"},
      {{"-r", kRef, "-i", kReads, "--shard", "chr1:1-1000"}, {"--tumor_sample", "sample1", out},
       "does not support"},
  };
  // The directory is shared by all cases, so a file left by any refused run also fails every later
  // case. A run that stops before writing passes.
  for (const Case& c : cases) {
    const auto r = orientationBias(c.global, c.options);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    EXPECT_TRUE(testutil::listing(dir.path()).empty()) << c.message;
  }
}

// A BAM cut short fails while its reads are counted: the message names it
// and neither the table nor the site table is left behind.
TEST(OrientationBiasRun, TruncatedInputLeavesNothing) {
  // The input and the outputs live in separate directories, so the emptiness check on dir is not
  // muddied by the cut BAM.
  testutil::TempDir in, dir;
  // The BAM is cut to its first 300000 bytes but keeps its whole index. Opening can succeed, and
  // the failure comes while reads are being counted.
  testutil::writeFile(in / "cut.bam", testutil::readFile(kReads).substr(0, 300000));
  testutil::writeFile(in / "cut.bam.bai", testutil::readFile(kReads + ".bai"));
  const auto r = orientationBias({"-r", kRef, "-i", in / "cut.bam"},
                                 {"--tumor_sample", "sample1", "--f1r2_stats", dir / "stats", dir / "pri.tsv"});
  EXPECT_NE(r.status, 0);
  // The error must carry the cut file's path.
  EXPECT_NE(r.err.find(in / "cut.bam"), std::string::npos) << r.err;
  EXPECT_TRUE(testutil::listing(dir.path()).empty());
}

}  // namespace

// CNV end to end: refusals of its options, the shaping of targets into rows,
// and read counts per target and sample against pysam and samtools bedcov.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/germline_testutil.h"
#include "testutil.h"

namespace {

using testutil::quote;

// Every run goes through this driver binary: the shell command in runIn joins it with the case's
// arguments.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
// The oracle takes processed.bed, a drop mask and the BAM paths, in that order, and prints rows
// that are compared with the table's body.
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/cnv/count_oracle.py";
const std::string kRef = testutil::fixture::kRef;
const std::string kData = testutil::fixture::kData;

// Four named targets on chr2, far from the cases' chr1 targets, so that
// every case has the five rows a run needs.
const char kFillers[] = "chr2\t10000\t10200\tf1\nchr2\t20000\t20200\tf2\nchr2\t30000\t30200\tf3\nchr2\t40000\t40200\tf4\n";

// Targets of 100 to 300 bases, 200 to 3000 apart, named contig_tN, over the
// fixture genome (a fixed pseudo-random walk), plus one on a contig the
// reference lacks.
std::string fixtureTargets() {
  // The bed text grows contig by contig, with no header line.
  std::string bed;
  // The seed is fixed at 7, so every call returns the same targets and every test sees the same
  // rows.
  uint32_t x = 7;
  // This is a linear congruential step with the multiplier 1103515245 and the increment 12345; the
  // draw is bits 16 and up, taken modulo n, so it falls in [0, n). For example, next(201) adds 0
  // to 200 to the 100-base minimum.
  auto next = [&x](uint32_t n) { return (x = x * 1103515245u + 12345u) / 65536u % n; };
  // The lengths bound where targets may start, so each target ends inside its contig.
  const std::pair<const char*, uint32_t> contigs[] = {{"chr1", 150000}, {"chr2", 100000}, {"chrM", 16569}};
  for (const auto& [contig, length] : contigs) {
    int i = 0;
    // The loop runs only while pos + 1500 is below the length, and a target is at most 300 bases,
    // so each target ends more than 1200 bases before the contig's end. The counter i restarts per
    // contig, which gives names such as chr1_t0 and chr2_t0.
    for (uint32_t pos = 500; pos + 1500 < length; ++i) {
      const uint32_t len = 100 + next(201);
      bed += std::string(contig) + "\t" + std::to_string(pos) + "\t" + std::to_string(pos + len) + "\t" + contig + "_t" +
             std::to_string(i) + "\n";
      // Each gap after a target is 200 plus a draw of 0 to 2800, so consecutive starts move by the
      // target's length plus 200 to 3000.
      pos += len + 200 + next(2801);
    }
  }
  // This line is added once, after the three contigs; the PaddingMergingAndSplitting cases show
  // that such a target yields no row.
  return bed + "chrX\t100\t400\tnowhere\n";
}

// Runs the driver in `dir` (debug files land there); stderr in err.
testutil::ToolRun runIn(const testutil::TempDir& dir, const std::string& args) {
  // The cd makes relative names such as t.bed, o and cov.tsv resolve inside dir. Both paths are
  // quoted, because the string runs through a shell.
  return testutil::runTool("cd " + quote(dir.path()) + " && " + quote(kDriver) + " " + args);
}

// Only data rows are kept: comment lines starting with '#' and the header starting with "contig\t"
// are dropped, so the table can be compared row for row with the oracle's or bedcov's output.
std::string body(const std::string& table) {
  std::string out;
  for (const std::string& l : testutil::lines(table))
    if (l[0] != '#' && l.rfind("contig\t", 0) != 0) out += l + "\n";
  return out;
}

// Each case must exit non-zero, print its message in stderr, and leave no output file o.
TEST(CnvOptions, RefusalsNameTheCause) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "t.bed", fixtureTargets());
  // The shared pieces are split, so that the last two cases can drop -i or -r to reach the
  // missing-input and missing-reference refusals.
  const std::string ref = "-r " + quote(kRef), in = " -i " + quote(kData + "/reads/sample1.bam");
  const std::string cnv = ref + in + " --algo CNV ";
  // The message is matched as a substring of stderr, so a longer error text still passes.
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {cnv + "--target t.bed --nmin 100 --create_coverage o", "CNV: nmin should be larger than 4 * kmax."},
      {cnv + "--target t.bed --target_min_split 9 --create_coverage o", "CNV: Split size is too small to be feasible for CNV."},
      {cnv + "--target t.bed --target_min_split -2 --create_coverage o", "CNV: target_min_split value -2 is not an integer >= -1."},
      {cnv + "--target t.bed --target_padding abc --create_coverage o", "CNV: Invalid target_padding value abc."},
      {cnv + "--target t.bed --nperm 99 --create_coverage o", "CNV: nperm value 99 is not an integer >= 100."},
      {cnv + "--target t.bed --min_target_per_segment 6 --create_coverage o", "CNV: min_target_per_segment value 6 is out of range [2, 5]."},
      {cnv + "--target t.bed --kmax 99999999999 --create_coverage o", "CNV: kmax value 99999999999 is out of range."},
      {cnv + "--target t.bed --min_median_target_percentile 101 --create_coverage o",
       "CNV: min_median_target_percentile value 101 is out of range [0.000000, 100.000000]."},
      {cnv + "--target t.bed --truncate_percentile 50 --create_coverage o",
       "CNV: truncate_percentile value 50 is out of range [0.000000, 49.000000]."},
      {cnv + "--target t.bed --alpha x --create_coverage o", "CNV: Invalid alpha value x."},
      {cnv + "--target t.bed --undo_splits none --create_coverage o", "CNV: undoSplits option can only be 'prune' or 'sdundo'."},
      {cnv + "--target t.bed --bogus 1 o", "CNV: invalid option"},
      {cnv + "--target t.bed --coverage c.tsv --create_coverage o", "CNV: No need to specify --target when coverage file is specified."},
      {cnv + "--target t.bed --pon p.h5 o", "CNV: No need to specify --target when Panel of Normal (PoN) file is specified."},
      {cnv + "--create_pon o", "CNV: missing target file."},
      {cnv + "--target t.bed --create_coverage", "CNV: missing output file"},
      {cnv + "--target t.bed --create_coverage o p", "CNV: extra argument after output"},
      {cnv + "--pon p.h5 --create_pon o", "CNV: You should not define input Panel of Normals(PoN) file to create PoN."},
      {cnv + "--target t.bed o", "CNV: You need to define the file of Panel of Normals to run CNV"},
      // Both would be written to o, the panel over the table.
      {cnv + "--target t.bed --create_pon --create_coverage o", "CNV: --create_pon and --create_coverage write to the same output"},
      {ref + " --algo CNV --target t.bed --create_coverage o", "CNV: You need to specify either the input BAM file(s)"},
      {"--algo CNV --coverage c.tsv --create_coverage o", "CNV: missing reference"},
  };
  // All cases share one directory and one t.bed, so an o left by any case would also fail every
  // later case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const testutil::ToolRun r = runIn(dir, c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // This checks that the option is refused before anything is written to the output path.
    EXPECT_FALSE(testutil::exists(dir / "o"));
  }
}

// Each case's chr1 targets (before the fillers) and the rows they become.
TEST(CnvTargets, PaddingMergingAndSplitting) {
  // The cases show adjacent targets joined with a "|" name, a -1 split keeping them apart, and
  // overlapping targets meeting at the midpoint (250 for 100-300 and 200-400). A 1000-base target
  // splits into two halves (t_0, t_1), 1100 bases split into two of 550, 1999 bases stay whole,
  // and 1500 bases split into three of 500.
  struct Case {
    std::string options;
    std::string bed;       // chr1 targets
    std::string expected;  // processed.bed rows of chr1
  } cases[] = {
      {"--target_padding 0", "chr1\t100\t200\ta\nchr1\t200\t300\tb\n", "chr1\t100\t300\ta|b\n"},
      {"--target_padding 0 --target_min_split -1", "chr1\t100\t200\ta\nchr1\t200\t300\tb\n",
       "chr1\t100\t200\ta\nchr1\t200\t300\tb\n"},
      {"--target_padding 0 --target_min_split -1", "chr1\t100\t300\ta\nchr1\t200\t400\tb\n",
       "chr1\t100\t250\ta\nchr1\t250\t400\tb\n"},
      {"--target_padding 0", "chr1\t1000\t2000\tt\n", "chr1\t1000\t1500\tt_0\nchr1\t1500\t2000\tt_1\n"},
      {"--target_padding 0", "chr1\t1000\t2100\tt\n", "chr1\t1000\t1550\tt_0\nchr1\t1550\t2100\tt_1\n"},
      {"--target_padding 0", "chr1\t1000\t1999\tt\n", "chr1\t1000\t1999\tt\n"},
      {"--target_padding 0", "chr1\t1000\t2500\tt\n", "chr1\t1000\t1500\tt_0\nchr1\t1500\t2000\tt_1\nchr1\t2000\t2500\tt_2\n"},
      // Default padding 250 joins targets less than 500 apart; 1150 bases
      // then split into two.
      {"", "chr1\t1000\t1100\ta\nchr1\t1550\t1650\tb\n", "chr1\t750\t1325\ta|b_0\nchr1\t1325\t1900\ta|b_1\n"},
      {"", "chr1\t100\t200\ta\nchrX\t100\t200\tx\n", "chr1\t0\t450\ta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " / " + c.bed);
    // Each case gets a fresh directory, because --debug 1 writes processed.bed into it and one
    // case's file must not be read by the next.
    testutil::TempDir dir;
    // The fillers follow the case's rows, so the chr1 targets come first in the file.
    testutil::writeFile(dir / "t.bed", c.bed + kFillers);
    // c.options comes last on the command line; the empty options of the default-padding cases
    // leave the defaults in force.
    const testutil::ToolRun r = runIn(dir, "-r " + quote(kRef) + " -i " + quote(kData + "/reads/sample1.bam") +
                                               " --algo CNV --debug 1 --target t.bed --create_coverage o " + c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string chr1;
    // The fillers on chr2 are dropped here, so only rows from the case's own targets are compared.
    for (const std::string& l : testutil::lines(testutil::readFile(dir / "processed.bed")))
      if (l.rfind("chr1\t", 0) == 0) chr1 += l + "\n";
    EXPECT_EQ(chr1, c.expected);
    // The logged total is the expected chr1 rows plus the four fillers. For the three-way split it
    // is 3 + 4 = 7; in the last case the chrX target adds nothing, so it is 1 + 4 = 5.
    EXPECT_NE(r.err.find("Target list (total " + std::to_string(testutil::lines(c.expected).size() + 4) + ")."),
              std::string::npos);
  }
}

TEST(CnvTargets, InitRefusals) {
  // The two-input string exists for the panel refusal: a panel needs more than two samples.
  const std::string one = " -i " + quote(kData + "/reads/sample1.bam");
  const std::string two = one + " -i " + quote(kData + "/reads/sample2.bam");
  struct Case {
    std::string bed;
    std::string inputs;
    std::string options;
    // Expected substring of stderr.
    std::string message;
  } cases[] = {
      {std::string("chr1\t100\t200\tdup\nchr1\t5000\t5200\tdup\n") + kFillers, one, "--create_coverage",
       "Target name dup is not unique."},
      {std::string("chr1\t100\t200\n") + kFillers, one, "--create_coverage",
       "Target name cannot be empty in the input bed file. Exiting."},
      {"chr1\t100\t200\ta\nchr1\t900\t1000\tb\n", one, "--create_coverage", "Need more target probes for CNV calling."},
      // In file order the second starts before the first ends: both meet at
      // the midpoint, which leaves the first empty.
      {std::string("chr1\t500\t600\tx\nchr1\t100\t550\ty\n") + kFillers, one,
       "--target_padding 0 --target_min_split -1 --create_coverage",
       "Error: Invalid input bed file with invalid intervals at target x (start: 500, end: 350), after padding and "
       "removing overlaps."},
      {std::string("chr1\t100\t200\ta\n") + kFillers, two, "--create_pon",
       "ERROR: Need more than two samples to create a Panel of Normals."},
  };
  // Each case writes its own bed in full: only the "more target probes" case leaves out the
  // fillers, so that it has too few targets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bed);
    testutil::TempDir dir;
    testutil::writeFile(dir / "t.bed", c.bed);
    // " o" is appended after the options, so --create_coverage or --create_pon takes o as its
    // output.
    const testutil::ToolRun r = runIn(dir, "-r " + quote(kRef) + c.inputs + " --algo CNV --target t.bed " + c.options + " o");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Init refusals must also come before the output file is created.
    EXPECT_FALSE(testutil::exists(dir / "o"));
  }
}

// One comparison setup: the driver's inputs and mask, and the matching mask handed to the oracle.
struct CountSet {
  std::string name;
  std::string ref;
  // The same list, in the same order, goes to the driver as -i, to the oracle and to bedcov, so
  // the sample columns line up.
  std::vector<std::string> bams;
  std::string flagOption;  // read_flag_mask text, empty for the default
  std::string dropMask;    // the SAM bits it drops, for the oracle
  bool bedcov;             // one sample per file, files in sample order
};

// Counts over the processed targets equal pysam's count of the same rule
// and, with the default mask, samtools bedcov -c with secondary reads kept.
void checkCounts(const CountSet& set, const std::string& targets) {
  // Three sets share the name "mixed flags", so the flag text is what tells their failures apart.
  SCOPED_TRACE(set.name + " " + set.flagOption);
  testutil::TempDir dir;
  testutil::writeFile(dir / "t.bed", targets);
  // inputs is for the driver (one -i per file); files is the bare list for the oracle and bedcov.
  std::string inputs, files;
  for (const std::string& b : set.bams) {
    inputs += " -i " + quote(b);
    files += " " + quote(b);
  }
  // An empty flagOption passes no --read_flag_mask, which tests the driver's default mask.
  const std::string flags = set.flagOption.empty() ? "" : " --read_flag_mask " + set.flagOption;
  const testutil::ToolRun r =
      runIn(dir, "-r " + quote(set.ref) + inputs + " --algo CNV --debug 1 --target t.bed" + flags + " --create_coverage cov.tsv");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ours = body(testutil::readFile(dir / "cov.tsv"));
  // The table must have more than 20 rows, so the comparison cannot pass on an almost empty table.
  ASSERT_GT(testutil::lines(ours).size(), 20u);
  // The TempDir's / operator is converted to a string path here, for the commands below.
  const std::string processed = dir / "processed.bed";
  const testutil::ToolRun oracle = testutil::runTool("/usr/bin/python3 " + quote(kOracle) + " " + quote(processed) + " " +
                                                     set.dropMask + files);
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  EXPECT_EQ(ours, oracle.out);
  // bedcov reports per file, not per sample, so it is only used where each file is one sample.
  if (!set.bedcov) return;
  // -c adds read counts after the base sums. -g 0x100 takes SECONDARY out of bedcov's default skip
  // flags (UNMAP, SECONDARY, QCFAIL, DUP), which leaves the same 0x604 bits as the driver's
  // default mask.
  const testutil::ToolRun bedcov = testutil::runTool("samtools bedcov -c -g 0x100 " + quote(processed) + files);
  ASSERT_EQ(bedcov.status, 0) << bedcov.err;
  std::string expected;
  for (const std::string& l : testutil::lines(bedcov.out)) {
    const std::vector<std::string> f = testutil::fields(l);
    // The first four fields are processed.bed's contig, start, end and name.
    std::string row = f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3];
    // Per file: the base sum, then the read count.
    for (size_t i = 0; i < set.bams.size(); ++i) row += "\t" + f[4 + set.bams.size() + i];
    expected += row + "\n";
  }
  // The driver's rows must equal bedcov's counts byte for byte, in the same row order.
  EXPECT_EQ(ours, expected);
}

TEST(CnvCounting, EqualsPysamAndBedcovOnFixtureReads) {
  const std::string targets = fixtureTargets();
  // These three files go into one run. No bedcov check is made on them, because their sample
  // columns need not be one per file.
  const std::vector<std::string> mixed = {kData + "/metrics/mixed.bam", kData + "/reads/simdup.bam",
                                          kData + "/reads/dups.bam"};
  // The masks are SAM bits: 0x604 is unmapped (0x4), QC fail (0x200) and duplicate (0x400).
  // pass=DUP clears 0x400, giving 0x204; drop=SECONDARY+SUPPLEMENTARY adds 0x100 and 0x800, giving
  // 0xF04.
  const CountSet sets[] = {
      {"sample1+2", kRef, {kData + "/reads/sample1.bam", kData + "/reads/sample2.bam"}, "", "0x604", true},
      {"mixed flags", kRef, mixed, "", "0x604", false},
      {"mixed flags", kRef, mixed, "pass=DUP", "0x204", false},
      {"mixed flags", kRef, mixed, "drop=SECONDARY+SUPPLEMENTARY", "0xF04", false},
  };
  for (const CountSet& s : sets) checkCounts(s, targets);
}

TEST(CnvCounting, EqualsPysamAndBedcovOnNA12878Small) {
  const std::string ref = testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz");
  const std::string source = testutil::realData("nucleus/NA12878_small.bam");
  // The test is skipped when either real-data file is absent.
  VQ_SKIP_WITHOUT(ref, source);
  testutil::TempDir dir;
  const std::string bam = dir / "NA12878_small.bam";
  // This writes the BAM to be counted into the temporary directory; the counts read that copy, not
  // the source.
  germline::na12878SmallCopy(ref, source, bam);
  // 120 targets of 150 bases every 250 over the reads' stretch of chr20.
  std::string targets;
  // The starts run from 9999000 to 9999000 + 250*119 = 10028750, so the last target ends at
  // 10028900.
  for (int i = 0; i < 120; ++i) {
    const int start = 9999000 + 250 * i;
    targets += "chr20\t" + std::to_string(start) + "\t" + std::to_string(start + 150) + "\tt" + std::to_string(i) + "\n";
  }
  // There is a single BAM, so the bedcov check runs too.
  checkCounts({"NA12878_small", ref, {bam}, "", "0x604", true}, targets);
}

// Counts are summed per row, whatever the shard and step cuts and the
// number of walkers: the table comes out the same byte for byte.
TEST(CnvCounting, TableIndependentOfThreadsAndShards) {
  testutil::TempDir dir;
  // Every run uses the same directory and target file, and overwrites the same cov.tsv.
  testutil::writeFile(dir / "t.bed", fixtureTargets());
  const std::string inputs = " -i " + quote(kData + "/reads/sample1.bam") + " -i " + quote(kData + "/reads/sample2.bam") +
                             " -i " + quote(kData + "/metrics/mixed.bam");
  std::string first;
  // The thread counts and --traverse_param pairs vary how the work is cut; 7919 and 101 are
  // primes, so their cuts fall unlike those of the round sizes.
  for (const std::string global : {"-t 1", "-t 8", "-t 8 --traverse_param 1000000/1000", "-t 3 --traverse_param 20000/500",
                                   "-t 8 --traverse_param 7919/101"}) {
    SCOPED_TRACE(global);
    const testutil::ToolRun r =
        runIn(dir, global + " -r " + quote(kRef) + inputs + " --algo CNV --target t.bed --target_padding 100 --create_coverage cov.tsv");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = testutil::readFile(dir / "cov.tsv");
    // The first run's table becomes the reference that later runs must match.
    if (first.empty()) first = table;
    EXPECT_EQ(table, first);
  }
  // Columns are per sample, not per file: three inputs give only the sample1 and sample2 columns,
  // after a metrics column.
  EXPECT_NE(first.find("contig\tstart\tstop\tname\tmetrics\tsample1\tsample2\n"), std::string::npos);
}

}  // namespace

// MeanQualityByCycle, QualDistribution, BaseDistributionByCycle and
// QualityYield run by the program: their tables against picard's on every
// data set, on reads made to show the edge cases (reads without qualities,
// second reads longer than first reads), the same bytes at any thread
// count and sharding, and their construction messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::fixture::kSample2;
using testutil::quote;

// One of our runs and the picard program that computes the same table.
struct MetricCase {
  // Words placed right after "--algo"; runAll appends this case's output path after them, so the
  // algorithm's options always come before the file name.
  std::vector<std::string> segment;  // algorithm and options, before the output
  const char* file;
  // Passed to the comparison as "--kind", which picks the per-column tolerances for this table.
  const char* kind;  // compare-metrics tolerance set
  std::string picard;
  // A "CHART=name" entry is rewritten by runPicard to a path inside the output directory; the
  // other entries are passed through quoted.
  std::vector<std::string> picardArgs;
  // Picard writes no table, and fails drawing its chart, when no read it
  // counts has qualities.
  bool needsQualities = false;
};

// Only the first two cases set needsQualities. Every file name and every chart name differs,
// because all six of our tables and all of picard's share one directory and picard's programs run
// at the same time. SameBytesAtAnyThreadCountAndSharding matches tables by their index in this
// vector.
const std::vector<MetricCase> kCases = {
    {{"MeanQualityByCycle"}, "mq.txt", "mq", "MeanQualityByCycle", {"PF_READS_ONLY=true", "CHART=mq.pdf"}, true},
    {{"QualDistribution"}, "qd.txt", "qd", "QualityScoreDistribution", {"PF_READS_ONLY=true", "CHART=qd.pdf"}, true},
    {{"BaseDistributionByCycle"}, "bd.txt", "bd", "CollectBaseDistributionByCycle", {"CHART=bd.pdf"}},
    {{"BaseDistributionByCycle", "--aligned_reads_only", "true", "--pf_reads_only", "true"},
     "bd_aligned_pf.txt",
     "bd",
     "CollectBaseDistributionByCycle",
     {"ALIGNED_READS_ONLY=true", "PF_READS_ONLY=true", "CHART=bd2.pdf"}},
    {{"QualityYield"}, "qy.txt", "qy", "CollectQualityYieldMetrics", {}},
    {{"QualityYield", "--include_secondary", "true", "--include_supplementary", "true"},
     "qy_all.txt",
     "qy",
     "CollectQualityYieldMetrics",
     {"INCLUDE_SECONDARY_ALIGNMENTS=true", "INCLUDE_SUPPLEMENTAL_ALIGNMENTS=true"}},
};

// Every case in one run of the program; files under `out`.
testutil::RunResult runAll(const std::string& ref, const std::vector<std::string>& bams, const std::string& out,
                           const std::vector<std::string>& global = {}) {
  // The reference comes first, then one "-i" per BAM, then the global options, so all of them
  // precede the first "--algo".
  std::vector<std::string> args{kDriver, "-r", ref};
  for (const std::string& b : bams) args.insert(args.end(), {"-i", b});
  args.insert(args.end(), global.begin(), global.end());
  // Each case adds "--algo", its segment and its output path, so one process computes all six
  // tables over the same pass of the reads.
  for (const MetricCase& c : kCases) {
    args.push_back("--algo");
    args.insert(args.end(), c.segment.begin(), c.segment.end());
    args.push_back(out + "/" + c.file);
  }
  return testutil::run(args);
}

// Whether a primary read passing the vendor check has qualities.
bool anyQualities(const std::string& bam) {
  // 0xB00 is 0x800|0x200|0x100, so supplementary, QC-failed and secondary records are dropped.
  // Field 11 is the SAM QUAL column, where "*" means no qualities are stored. head stops at the
  // first match, so the output is empty exactly when no such read has qualities.
  return !testutil::quietTool("samtools view -F 0xB00 " + quote(bam) + " | awk '$11 != \"*\"' | head -n 1").empty();
}

// Picard's programs on one BAM, side by side; each writes "picard_<file>".
void runPicard(const std::string& bam, const std::string& dir, bool qualities) {
  // The programs are joined into one shell line, each ending in " & ", so they run in parallel;
  // the trailing "wait" makes runTool return only after all of them finish.
  std::string command;
  for (const MetricCase& c : kCases) {
    // These programs are skipped when no counted read has qualities, because picard would fail on
    // its chart; expectPicardAgrees then checks our table alone.
    if (c.needsQualities && !qualities) continue;
    command += metrics::picardProgram() + " " + c.picard + " VERBOSITY=ERROR QUIET=true VALIDATION_STRINGENCY=SILENT" +
               " I=" + quote(bam) + " O=" + quote(dir + "/picard_" + c.file);
    for (const std::string& a : c.picardArgs) {
      // rfind with position 0 is a prefix test. substr(6) drops the six characters "CHART=", so
      // "CHART=mq.pdf" becomes "CHART=<dir>/mq.pdf".
      command += " " + quote(a.rfind("CHART=", 0) == 0 ? "CHART=" + dir + "/" + a.substr(6) : a);
    }
    command += " & ";
  }
  testutil::runTool(command + "wait");
}

// The tables of every case equal picard's on the same reads.
void expectPicardAgrees(const std::string& ref, const std::vector<std::string>& bams, const std::string& dir,
                        const std::string& what) {
  // Our run goes first. An ASSERT failure returns from this helper, so picard is never started on
  // a failed run.
  const testutil::RunResult r = runAll(ref, bams, dir);
  ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
  // Picard is given a single I=, so several BAMs are first merged into one file holding the same
  // reads our run saw.
  std::string bam = bams[0];
  if (bams.size() > 1) {
    bam = dir + "/merged.bam";
    std::string inputs;
    for (const std::string& b : bams) inputs += " " + quote(b);
    // "-f" overwrites a merged.bam left from an earlier call, and "--no-PG" leaves the header
    // without a new program line.
    testutil::quietTool("samtools merge -f --no-PG -o " + quote(bam) + inputs);
  }
  // The check runs on the file picard actually reads, so the skipping in runPicard and below
  // agrees with what picard wrote.
  const bool qualities = anyQualities(bam);
  runPicard(bam, dir, qualities);
  for (const MetricCase& c : kCases) {
    // Labels every failure with the data set, the algorithm and the file it came from.
    SCOPED_TRACE(what + ": " + c.segment[0] + " " + c.file);
    if (c.needsQualities && !qualities) {
      // Picard prints no row; ours is the title line and no row.
      const std::vector<std::string> ours = testutil::lines(metrics::body(dir + "/" + c.file));
      ASSERT_GE(ours.size(), 2u);
      EXPECT_EQ(ours[1], "");
      continue;
    }
    // The needsQualities cases reach this line only when the reads have qualities, so both picard_
    // files exist here.
    VQ_EXPECT_METRICS_AGREE(dir + "/" + c.file, dir + "/picard_" + c.file, {"--kind", c.kind});
  }
}

TEST(BaseMetricsRun, AgreeWithPicardOnEveryDataSet) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  // Collects the data sets that could not be found. dataSets returns only the sets that exist, so
  // those are compared before the skip at the end reports the missing ones.
  testutil::AbsentData absent;
  const std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  for (size_t i = 0; i < sets.size(); ++i) {
    // One subdirectory per data set, so the same file names from different sets do not overwrite
    // each other.
    const std::string out = dir / ("set" + std::to_string(i));
    std::filesystem::create_directory(out);
    expectPicardAgrees(sets[i].ref, sets[i].bams, out, sets[i].name);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// Reads placed to show what the fixtures lack: reads stored without
// qualities (longer than any other read of their end), second reads longer
// than first reads, reverse reads, no-call bases, and one read of each kind
// the metrics leave out or count apart.
const char* const kEdgeSam =
    "@HD\tVN:1.6\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:150000\n"
    "@RG\tID:rg1\tSM:s1\n"
    "p1\t99\tchr1\t1001\t60\t6M\t=\t1101\t106\tACGTNA\tIIII#5\tRG:Z:rg1\n"
    "u1\t16\tchr1\t1010\t60\t4M\t*\t0\t0\tACGT\tABCD\tRG:Z:rg1\n"
    "noq\t0\tchr1\t1020\t60\t9M\t*\t0\t0\tAACCGGTTA\t*\tRG:Z:rg1\n"
    "noq2\t147\tchr1\t1050\t60\t12M\t=\t1001\t-60\tAACCGGTTAACC\t*\tRG:Z:rg1\n"
    "p1\t147\tchr1\t1101\t60\t8M\t=\t1001\t-106\tGGNACGTA\t((((5555\tRG:Z:rg1\n"
    "qc\t512\tchr1\t1110\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg1\n"
    "sec\t256\tchr1\t1120\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg1\n"
    "sup\t2048\tchr1\t1130\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:rg1\n"
    "um\t4\tchr1\t1140\t0\t*\t*\t0\t0\tTTTT\t!!!!\tRG:Z:rg1\n";

TEST(BaseMetricsRun, ReadsWithoutQualitiesAndUnevenReadEndsAgreeWithPicard) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const std::string sam = dir / "edge.sam", bam = dir / "edge.bam";
  testutil::writeFile(sam, kEdgeSam);
  // Converts the text SAM into a BAM and indexes it. The reads lie on chr1 of the fixture
  // reference kRef.
  testutil::quietTool("samtools view -b --no-PG -o " + quote(bam) + " " + quote(sam) + " && samtools index " +
                      quote(bam));
  expectPicardAgrees(kRef, {bam}, dir.path(), "edge reads");
  // No quality value of a read without qualities: its 0xFF bytes would be
  // quality 255 (and past the quality histogram).
  const std::string qd = testutil::readFile(dir / "qd.txt");
  // A row for quality 255 would begin with "\n255\t".
  EXPECT_EQ(qd.find("\n255\t"), std::string::npos) << qd;
  const std::string qy = testutil::readFile(dir / "qy.txt");
  // Secondary and supplementary reads are left out, which leaves 7 reads and 6+4+9+12+8+4+4 = 47
  // bases; mean length 47/7 rounds down to 6. Removing the QC-failed read leaves 6 reads and 43
  // bases. In Phred+33, 'I' is 40, '5' is 20, "ABCD" is 32 to 35, '(' is 7 and '#' is 2, which
  // gives Q20 = 5+4+4+4 = 17. The qualities sum to 584, and 584/20 rounds down to 29. The PF sums
  // drop qc's 4 bases of 40: 424/20 gives 21.
  EXPECT_NE(qy.find("\n7\t6\t6\t47\t43\t17\t13\t12\t8\t29\t21\n"), std::string::npos) << qy;
}

TEST(BaseMetricsRun, SameBytesAtAnyThreadCountAndSharding) {
  testutil::TempDir dir;
  // Two fixture samples plus the mixed BAM, so the reads come from several inputs.
  const std::vector<std::string> bams = {kSample1, kSample2, metrics::kMixedBam};
  std::vector<std::string> first;
  for (size_t s = 0; s < metrics::kTraversalVariants.size(); ++s) {
    // Each variant pairs a directory name with global options for thread count or sharding; the
    // tables of variant 0 are the reference the others must match.
    const auto& [variant, global] = metrics::kTraversalVariants[s];
    const std::string out = dir / variant;
    std::filesystem::create_directory(out);
    const testutil::RunResult r = runAll(kRef, bams, out, global);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t c = 0; c < kCases.size(); ++c) {
      const std::string body = metrics::body(out + "/" + kCases[c].file);
      if (s == 0) {
        // More than two lines means the table has data rows, so the byte comparison below is not
        // between empty tables.
        EXPECT_GT(testutil::lines(body).size(), 2u) << kCases[c].file;
        first.push_back(body);
      } else {
        // first is indexed by case number, because only variant 0 pushed one body per case in
        // kCases order.
        EXPECT_EQ(body, first[c]) << kCases[c].file << " at " << variant;
      }
    }
  }
}

// The whole file of a run in which no read reaches the metrics.
TEST(BaseMetricsRun, RunWithoutReadsWritesTheTitlesAlone) {
  testutil::TempDir dir;
  const std::string bam = dir / "empty.bam";
  // "-H" copies only the header, which gives a valid, indexed BAM with no reads.
  testutil::quietTool("samtools view -H -b --no-PG -o " + quote(bam) + " " + quote(kSample1) +
                      " && samtools index " + quote(bam));
  const testutil::RunResult r = runAll(kRef, {bam}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Each file's command line lists only its own "--algo" segment, not the other five cases of the
  // same run.
  const std::string header = "#VarqolinCommandLine: " + kDriver + " -r " + kRef + " -i " + bam + " --algo ";
  struct Case {
    const char* file;
    std::string text;
  } cases[] = {
      {"mq.txt", header + "MeanQualityByCycle " + dir.path() + "/mq.txt\nCYCLE\tMEAN_QUALITY\n\n\n\n"},
      {"qd.txt", header + "QualDistribution " + dir.path() + "/qd.txt\nQUALITY\tCOUNT_OF_Q\n\n\n\n"},
      {"bd.txt", header + "BaseDistributionByCycle " + dir.path() +
                     "/bd.txt\nREAD_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N\n\n"},
      {"qy.txt", header + "QualityYield " + dir.path() +
                     "/qy.txt\nTOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\t"
                     "Q30_BASES\tPF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD\n"
                     "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n\n"},
  };
  // Byte-for-byte comparison of the whole file. MeanQualityByCycle and QualDistribution end their
  // titles with three blank lines, BaseDistributionByCycle with one, and QualityYield prints a row
  // of zeros.
  for (const Case& c : cases) EXPECT_EQ(testutil::readFile(dir / c.file), c.text) << c.file;
}

TEST(BaseMetricsRun, ConstructionMessages) {
  testutil::TempDir dir;
  const std::string out = dir / "out.txt";
  // Both a reference and an input, so only the "--algo" part can be wrong.
  const std::vector<std::string> both = {"-r", kRef, "-i", kSample1};
  struct Case {
    std::vector<std::string> global;
    std::string algo;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {both, "MeanQualityByCycle", {"--pf_reads_only", "true", out}, "MeanQualityByCycle: unknown option"},
      {both, "QualDistribution", {"-x", out}, "QualDistribution: unknown option"},
      {both, "BaseDistributionByCycle", {"--aligned_reads_only", "TRUE", out},
       "BaseDistributionByCycle: set true or false for argument aligned_reads_only"},
      {both, "BaseDistributionByCycle", {"--pf_reads_only", "1", out},
       "BaseDistributionByCycle: set true or false for argument pf_reads_only"},
      {both, "BaseDistributionByCycle", {"--pf_reads_only"}, "BaseDistributionByCycle: unknown option"},
      {both, "QualityYield", {"--include_secondary", "yes", out},
       "QualityYield: set true or false for argument include_secondary"},
      {both, "QualityYield", {"--include_supplementary", "", out},
       "QualityYield: set true or false for argument include_supplementary"},
      {both, "QualityYield", {"--min_base_qual", "20", out}, "QualityYield: unknown option"},
      {both, "QualityYield", {}, "QualityYield: missing output file"},
      {both, "MeanQualityByCycle", {out, out}, "MeanQualityByCycle: extra argument after output"},
      {{"-i", kSample1}, "QualDistribution", {out}, "Error: QualDistribution: Missing reference"},
      {{"-r", kRef}, "BaseDistributionByCycle", {out}, "Error: BaseDistributionByCycle: Missing bam input"},
      {both, "QualityYield", {dir / "missing/out.txt"},
       "cannot open file " + (dir / "missing/out.txt") + ", No such file or directory"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::runAlgo(kDriver, c.global, c.algo, c.options);
    // Every case must fail, and its message must appear somewhere in stderr.
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
}

TEST(BaseMetricsRun, HelpListsUsageAndOptions) {
  struct Case {
    const char* algo;
    const char* output;
    std::vector<std::string> options;
  } cases[] = {
      {"MeanQualityByCycle", "mq_metrics.txt", {}},
      {"QualDistribution", "qd_metrics.txt", {}},
      {"BaseDistributionByCycle", "bd_metrics.txt",
       {"      --aligned_reads_only\n"
        "                        Calculate the base distribution over aligned reads only\n"
        "                        (default: false)\n",
        "      --pf_reads_only   Calculate the base distribution over PF reads only\n"
        "                        (default: false)\n"}},
      {"QualityYield", "qy_metrics.txt",
       {"      --include_secondary\n"
        "                        Include bases from secondary alignments in metrics\n"
        "                        (default: false)\n",
        "      --include_supplementary\n"
        "                        Include bases from supplementary alignments in metrics\n"
        "                        (default: false)\n"}},
  };
  for (const Case& c : cases) {
    // Help for one algorithm; it needs no reference or input.
    const testutil::RunResult r = testutil::run({kDriver, "--help", "algo", c.algo});
    const std::string usage = std::string("Usage for ") + c.algo +
                              ":\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo " +
                              c.algo + " " + c.output + "\n\n";
    // Both streams are searched, so the test holds whichever stream the help is printed on.
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(usage), std::string::npos) << all;
    // The "Options for" section appears exactly when the algorithm has options of its own.
    EXPECT_EQ(all.find("Options for") != std::string::npos, !c.options.empty()) << all;
    for (const std::string& o : c.options) EXPECT_NE(all.find(o), std::string::npos) << o << "\n" << all;
  }
}

}  // namespace

// AlignmentStat and InsertSizeMetricAlgo run by the program: their tables
// against picard's on every data set, the rules the read-metric framework
// decides (each read counted once, the same bytes at any thread count and
// traversal, several metrics in one run as alone, sharded runs refused,
// failed writes and reference reads reported) and their construction
// messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::fixture::kSample2;
using testutil::quote;

// Puts the global options before the --algo segments on the driver's command line and runs it; the
// result carries the exit status and standard error that the tests check.
testutil::RunResult runDriver(const std::vector<std::string>& global, const std::vector<std::string>& segments) {
  std::vector<std::string> args{kDriver};
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), segments.begin(), segments.end());
  return testutil::run(args);
}

// Gives one -i per BAM after the reference, so {a.bam, b.bam} becomes -r ref -i a.bam -i b.bam and
// every BAM of a data set goes into one run.
std::vector<std::string> inputs(const std::string& ref, const std::vector<std::string>& bams) {
  std::vector<std::string> args{"-r", ref};
  for (const std::string& b : bams) args.insert(args.end(), {"-i", b});
  return args;
}

// Row of a table by its first column: column name -> text.
std::map<std::string, std::map<std::string, std::string>> tableRows(const std::string& path) {
  // Only the first table is read. Comment and blank lines before its header are skipped, and the
  // first such line after the header ends the parse, so the histogram that follows a blank line in
  // an insert-size file is never reached. Rows that share a first column merge into one map, later
  // fields overwriting earlier ones.
  std::map<std::string, std::map<std::string, std::string>> rows;
  std::vector<std::string> header;
  for (const std::string& l : testutil::lines(testutil::readFile(path))) {
    if (l.empty() || l[0] == '#') {
      if (!header.empty()) break;
      continue;
    }
    const std::vector<std::string> f = testutil::fields(l);
    if (header.empty()) {
      header = f;
      continue;
    }
    // Fields past the header's width are dropped. For example, header CATEGORY TOTAL_READS and
    // line PAIR 10 give rows["PAIR"]["TOTAL_READS"] = "10", and also rows["PAIR"]["CATEGORY"] =
    // "PAIR".
    for (size_t i = 0; i < f.size() && i < header.size(); ++i) rows[f[0]][header[i]] = f[i];
  }
  return rows;
}

// MEAN_READ_LENGTH counts every primary read, QC-failed ones included,
// where picard averages over PF reads only: per category, the mean stored
// length of the primary reads, from samtools.
std::map<std::string, double> meanReadLengths(const std::string& bam) {
  // Category -> (sum of stored lengths, number of reads).
  std::map<std::string, std::pair<double, double>> sums;
  // -F 0x900 drops secondary and supplementary records but keeps QC-failed ones. f[1] is the flag
  // and f[9] the stored sequence; a "*" sequence adds length 0 but still counts as a read.
  for (const std::string& l : testutil::lines(testutil::shell("samtools view -F 0x900 " + quote(bam)))) {
    const std::vector<std::string> f = testutil::fields(l);
    const int flag = std::stoi(f[1]);
    const double length = f[9] == "*" ? 0 : double(f[9].size());
    // A paired read counts toward PAIR and toward one mate category chosen by 0x40; flag 99
    // (0x63), for example, goes to PAIR and FIRST_OF_PAIR. An unpaired read counts only toward
    // UNPAIRED.
    std::vector<std::string> categories{(flag & 1) ? "PAIR" : "UNPAIRED"};
    if (flag & 1) categories.push_back((flag & 0x40) ? "FIRST_OF_PAIR" : "SECOND_OF_PAIR");
    for (const std::string& c : categories) {
      sums[c].first += length;
      sums[c].second += 1;
    }
  }
  std::map<std::string, double> means;
  // A category exists only once a read has been added to it, so the count is never zero.
  for (const auto& [c, s] : sums) means[c] = s.first / s.second;
  return means;
}

// The insert-size file of a run without countable pairs, after its first line.
const char* const kNoPairsTables =
    "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
    "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
    "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
    "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT\n\ninsert_size\n\n";

TEST(ReadMetricsRun, AgreeWithPicardOnEveryDataSet) {
  // Runs the whole test only when picard's launcher is found.
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  // Data sets whose files are missing are recorded in `absent` rather than failing. The skip that
  // reports them comes last, so every present set is still checked.
  const std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  for (size_t i = 0; i < sets.size(); ++i) {
    const metrics::DataSet& set = sets[i];
    SCOPED_TRACE(set.name);
    const std::string out = dir / ("set" + std::to_string(i));
    std::filesystem::create_directory(out);
    // Both metrics are run together in one pass, which is the way their tables are compared with
    // picard's.
    const testutil::RunResult r = runDriver(inputs(set.ref, set.bams), {"--algo", "AlignmentStat", out + "/aln.txt",
                                                                        "--algo", "InsertSizeMetricAlgo", out + "/is.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bam = set.bams[0];
    // picard is given one input here, so a set of several BAMs is first merged into one file. -f
    // overwrites a merged file left from an earlier run.
    if (set.bams.size() > 1) {
      bam = out + "/merged.bam";
      std::string words;
      for (const std::string& b : set.bams) words += " " + quote(b);
      testutil::quietTool("samtools merge -f --no-PG -o " + quote(bam) + words);
    }
    // The copy carries the .dict that picard needs beside the FASTA.
    const std::string ref = metrics::picardReference(set.ref, dir);
    const std::string common = " VERBOSITY=ERROR QUIET=true VALIDATION_STRINGENCY=SILENT I=" + quote(bam);
    // The two picard programs run at the same time (each started with &, then waited for). Their
    // exit status is not checked; whether each wrote its output file decides which branch below is
    // taken.
    testutil::runTool(metrics::picardProgram() + " CollectAlignmentSummaryMetrics" + common + " R=" + quote(ref) +
                      " O=" + quote(out + "/picard.aln") + " & " + metrics::picardProgram() +
                      " CollectInsertSizeMetrics" + common + " O=" + quote(out + "/picard.is") +
                      " H=" + quote(out + "/is.pdf") + " & wait");
    if (testutil::exists(out + "/picard.aln")) {
      // MEAN_READ_LENGTH is ignored here because it is checked against samtools just below.
      VQ_EXPECT_METRICS_AGREE(out + "/aln.txt", out + "/picard.aln",
                              {"--kind", "aln", "--ignore", "MEAN_READ_LENGTH"});
    } else {
      // picard 2.27 ends with an index error on a read stored without
      // qualities; such a read must be why it wrote nothing.
      EXPECT_NE(testutil::shell("samtools view " + quote(bam) + " | awk '$11 == \"*\"' | head -1"), "");
    }
    // Only categories that samtools produced are compared; any other row, such as a total, is
    // skipped.
    const std::map<std::string, double> means = meanReadLengths(bam);
    for (const auto& [category, row] : tableRows(out + "/aln.txt")) {
      if (means.count(category)) {
        EXPECT_NEAR(std::stod(row.at("MEAN_READ_LENGTH")), means.at(category), 1e-6) << category;
      }
    }
    if (testutil::exists(out + "/picard.is")) {
      // One pair has no deviation: picard prints "?", we print 0.
      std::vector<std::string> options{"--kind", "is"};
      // Each orientation row that has exactly one pair must print a deviation of 0 and also adds
      // an --ignore, so the same option can be passed more than once.
      for (const auto& [orientation, row] : tableRows(out + "/is.txt")) {
        if (row.count("READ_PAIRS") && row.at("READ_PAIRS") == "1") {
          EXPECT_EQ(row.at("STANDARD_DEVIATION"), "0.000000");
          options.insert(options.end(), {"--ignore", "STANDARD_DEVIATION"});
        }
      }
      VQ_EXPECT_METRICS_AGREE(out + "/is.txt", out + "/picard.is", options);
    } else {
      // picard writes nothing without pairs; we write the empty tables.
      EXPECT_EQ(metrics::body(out + "/is.txt"), std::string(kNoPairsTables));
    }
  }
  // Marks the test as skipped for missing real data only after every present set has been
  // compared.
  VQ_SKIP_IF_ABSENT(absent);
}

const std::vector<std::string> kBothMetrics = {"AlignmentStat", "InsertSizeMetricAlgo"};

// The variants below use the same options as metrics::kTraversalVariants, apart from its t1 entry,
// under other tags. Every output must match the single-thread run byte for byte, once the
// command-line line is dropped.
TEST(ReadMetricsRun, SameBytesAtAnyThreadCountTraversalAndAloneOrTogether) {
  testutil::TempDir dir;
  const std::vector<std::string> in = inputs(kRef, {kSample1, testutil::fixture::kData + "/metrics/mixed.bam"});
  // `global` is taken by value, so prepending the inputs leaves each variant's list unchanged.
  // EXPECT rather than ASSERT lets the other variants still run; a failed run then shows up as a
  // differing file.
  auto runBoth = [&](const std::string& tag, std::vector<std::string> global) {
    global.insert(global.begin(), in.begin(), in.end());
    const testutil::RunResult r = runDriver(global, {"--algo", "AlignmentStat", dir / (tag + ".aln"), "--algo",
                                                     "InsertSizeMetricAlgo", dir / (tag + ".is")});
    EXPECT_EQ(r.status, 0) << tag << "\n" << r.err;
  };
  runBoth("t1", {"-t", "1"});
  const std::vector<std::pair<std::string, std::vector<std::string>>> variants = {
      {"t2", {"-t", "2"}},
      {"t8", {"-t", "8"}},
      {"big", {"-t", "8", "--traverse_param", "1000000/1000"}},
      {"mid", {"-t", "3", "--traverse_param", "20000/500"}},
      {"odd", {"-t", "8", "--traverse_param", "7919/101"}},
      {"first", {"-t", "4", "--traverse_param", "7919/101", "--inter_traverse_group_steal_policy", "least",
                 "--intra_traverse_group_steal_policy", "first"}},
      {"last", {"-t", "4", "--traverse_param", "7919/101", "--inter_traverse_group_steal_policy", "most",
                "--intra_traverse_group_steal_policy", "last"}},
      {"random", {"-t", "4", "--traverse_param", "7919/101", "--inter_traverse_group_steal_policy", "random",
                  "--intra_traverse_group_steal_policy", "random"}},
  };
  for (const auto& [tag, global] : variants) runBoth(tag, global);
  // Each metric is also run alone, at two threads, to show that the other metric's presence does
  // not change its table.
  for (const std::string& algo : kBothMetrics) {
    const std::string suffix = algo == "AlignmentStat" ? ".aln" : ".is";
    std::vector<std::string> global = in;
    global.insert(global.end(), {"-t", "2"});
    const testutil::RunResult r = runDriver(global, {"--algo", algo, dir / ("alone" + suffix)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string reference = metrics::body(dir / ("t1" + suffix));
    // Guards against passing on two files that are both empty: the reference must hold at least
    // one line after its command line.
    EXPECT_NE(reference.find("\n"), std::string::npos);
    EXPECT_EQ(metrics::body(dir / ("alone" + suffix)), reference) << algo;
    for (const auto& [tag, global] : variants) EXPECT_EQ(metrics::body(dir / (tag + suffix)), reference) << tag;
  }
}

// Reads starting in the gaps between intervals of one contig, and reads
// spanning two of them, count once; so do the reads in front of a
// contig's first interval.
TEST(ReadMetricsRun, EachReadCountsOnceOverSeveralIntervals) {
  testutil::TempDir dir;
  const std::string bam = testutil::fixture::kData + "/metrics/mixed.bam";
  const std::string bed = dir / "iv.bed";
  // Intervals that touch (1000-5000 and 5000-9000) and gaps within a contig (9000-9150,
  // 9400-20000, 50000-50030) give reads that span two intervals or start between them.
  testutil::writeFile(bed, "chr1\t1000\t5000\nchr1\t5000\t9000\nchr1\t9150\t9400\nchr1\t20000\t30000\n"
                           "chr2\t100\t50000\nchr2\t50030\t50100\n");
  for (const char* threads : {"1", "8"}) {
    // The small traversal step of 1000/100 cuts the intervals into many pieces, so reads cross
    // piece borders both on one thread and on eight.
    const testutil::RunResult r = runDriver({"-r", kRef, "-i", bam, "-t", threads, "--interval", bed,
                                             "--traverse_param", "1000/100", "--skip_no_coor"},
                                            {"--algo", "AlignmentStat", dir / "aln.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = tableRows(dir / "aln.txt");
    const int64_t total = std::stoll(rows["UNPAIRED"]["TOTAL_READS"]) + std::stoll(rows["PAIR"]["TOTAL_READS"]);
    // -M merges the regions, so a primary read that overlaps several intervals is counted once,
    // matching the rule under test.
    const std::string expected =
        testutil::quietTool("samtools view -c -M -F 0x900 -L " + quote(bed) + " " + quote(bam));
    EXPECT_EQ(total, std::stoll(expected)) << threads;
  }
}

// Whole-run counts against samtools flagstat: primary reads, mapped reads,
// paired reads with both mates mapped.
TEST(ReadMetricsRun, CountsAgreeWithFlagstat) {
  testutil::TempDir dir;
  const std::string bam = testutil::fixture::kData + "/metrics/mixed.bam";
  const testutil::RunResult r = runDriver({"-r", kRef, "-i", bam}, {"--algo", "AlignmentStat", dir / "aln.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = tableRows(dir / "aln.txt");
  auto sum = [&](const char* column) {
    return std::stoll(rows["UNPAIRED"][column]) + std::stoll(rows["PAIR"][column]);
  };
  auto count = [&](const std::string& filter) {
    return std::stoll(testutil::quietTool("samtools view -c " + filter + " " + quote(bam)));
  };
  // Each mask adds one exclusion: 0x900 keeps primary reads, 0x200 also drops QC-failed reads, 0x4
  // unmapped ones, and 0x8 reads whose mate is unmapped. -f 1 restricts the last count to paired
  // reads.
  EXPECT_EQ(sum("TOTAL_READS"), count("-F 0x900"));
  EXPECT_EQ(sum("PF_READS"), count("-F 0xB00"));
  EXPECT_EQ(sum("PF_READS_ALIGNED"), count("-F 0xB04"));
  EXPECT_EQ(sum("READS_ALIGNED_IN_PAIRS"), count("-f 1 -F 0xB0C"));
}

TEST(ReadMetricsRun, FailuresNameTheirFileAndFailTheRun) {
  testutil::TempDir dir;
  // A reference cut short after its index was made.
  const std::string ref = dir / "cut.fa";
  const std::string text = testutil::readFile(kRef);
  // The copied .fai still describes the whole file, so contigs or positions past the cut point
  // beyond the file's end and reading them fails.
  testutil::writeFile(ref, text.substr(0, text.size() * 3 / 4));
  std::filesystem::copy_file(kRef + ".fai", ref + ".fai");
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> segment;
    std::string message;
  } cases[] = {
      {{"-r", kRef, "-i", kSample1}, {"AlignmentStat", "/dev/full"}, "AlignmentStat: Failed to write file /dev/full"},
      {{"-r", kRef, "-i", kSample1}, {"InsertSizeMetricAlgo", "/dev/full"},
       "InsertSizeMetricAlgo: Failed to write file /dev/full"},
      {{"-r", ref, "-i", kSample2}, {"AlignmentStat", dir / "cut.txt"}, ref},
      {{"-r", kRef, "-i", kSample1, "--shard", "chr1"}, {"AlignmentStat", dir / "s.txt"},
       "Algo AlignmentStat does not support sharded traversal mode"},
      {{"-r", kRef, "-i", kSample1, "--shard", "chr1"}, {"InsertSizeMetricAlgo", dir / "s.txt"},
       "Algo InsertSizeMetricAlgo does not support sharded traversal mode"},
  };
  // The segment is prefixed with --algo here, so each case lists only the algorithm and its
  // arguments.
  for (const Case& c : cases) {
    std::vector<std::string> segment{"--algo"};
    segment.insert(segment.end(), c.segment.begin(), c.segment.end());
    const testutil::RunResult r = runDriver(c.global, segment);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The reference's failure also names the contig it was reading.
  const testutil::RunResult r = runDriver({"-r", ref, "-i", kSample2}, {"--algo", "AlignmentStat", dir / "cut.txt"});
  // The reference failure must also give a location in the form chrN:position.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" at chr[0-9M]+:[0-9]+"))) << r.err;
}

TEST(ReadMetricsRun, ConstructionMessages) {
  testutil::TempDir dir;
  const std::string out = dir / "out.txt";
  const std::vector<std::string> both = {"-r", kRef, "-i", kSample1};
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> segment;
    std::string message;
  } cases[] = {
      {both, {"AlignmentStat"}, "AlignmentStat: missing output file"},
      {both, {"AlignmentStat", out, out}, "AlignmentStat: extra argument after output"},
      {both, {"AlignmentStat", "--bogus", out}, "AlignmentStat: invalid option ?"},
      {both, {"AlignmentStat", "--adapter_seq"}, "AlignmentStat: invalid option ?"},
      {{"-i", kSample1}, {"AlignmentStat", out}, "Error: AlignmentStat: Missing reference"},
      {{"-r", kRef}, {"AlignmentStat", out}, "Error: AlignmentStat: Missing bam input"},
      {both, {"AlignmentStat", dir / "no/such/out.txt"},
       "cannot open file " + dir / "no/such/out.txt" + ", No such file or directory"},
      {both, {"InsertSizeMetricAlgo"}, "InsertSizeMetricAlgo: missing output file"},
      {both, {"InsertSizeMetricAlgo", "--bogus", "1", out}, "InsertSizeMetricAlgo: unknown option"},
      {both, {"InsertSizeMetricAlgo", "--min_read_ratio", "0.6", out},
       "Error: InsertSizeMetricAlgo: min_read_ratio value 0.6 is out of range [0.000000, 0.500000]."},
      {both, {"InsertSizeMetricAlgo", "--deviation", "-1", out},
       "Error: InsertSizeMetricAlgo: deviation value -1 is not a double >= 0.000000."},
      {both, {"InsertSizeMetricAlgo", "--deviation", "x", out},
       "Error: InsertSizeMetricAlgo: Invalid deviation value x."},
      {both, {"InsertSizeMetricAlgo", "--hist_width", "-5", out},
       "Error: InsertSizeMetricAlgo: hist_width value -5 is not an integer >= 0."},
      {both, {"InsertSizeMetricAlgo", "--hist_width", "0x100000000", out},
       "Error: InsertSizeMetricAlgo: hist_width value 0x100000000 is not an integer >= 0."},
      {both, {"InsertSizeMetricAlgo", "--hist_width", "abc", out},
       "Error: InsertSizeMetricAlgo: Invalid hist_width value abc."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> segment{"--algo"};
    segment.insert(segment.end(), c.segment.begin(), c.segment.end());
    const testutil::RunResult r = runDriver(c.global, segment);
    EXPECT_NE(r.status, 0) << c.message;
    // Requiring a newline after the message makes it match the end of a line, so a message that
    // merely begins the same way does not pass.
    EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << c.message << "\n" << r.err;
  }
  // An empty option value is written "''" by AlignmentStat, as nothing by
  // InsertSizeMetricAlgo; "12abc" is a width of 12.
  ASSERT_EQ(runDriver(both, {"--algo", "AlignmentStat", "--adapter_seq", "", out}).status, 0);
  // These 22 characters are exactly the header prefix that metrics::body strips.
  EXPECT_EQ(testutil::lines(testutil::readFile(out))[0].substr(0, 22), "#VarqolinCommandLine: ");
  EXPECT_TRUE(testutil::lines(testutil::readFile(out))[0].ends_with(" --algo AlignmentStat --adapter_seq '' " + out));
  // A width followed by trailing text is accepted.
  ASSERT_EQ(runDriver(both, {"--algo", "InsertSizeMetricAlgo", "--hist_width", "12abc", out}).status, 0);
  // The file must hold a summary table with its header, showing the width option did not break the
  // output.
  EXPECT_EQ(tableRows(out).begin()->second.count("MEAN_INSERT_SIZE"), 1u);
}

}  // namespace

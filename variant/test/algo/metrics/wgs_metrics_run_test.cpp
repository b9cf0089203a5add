// WgsMetricsAlgo run by the program: its summary and histograms against
// picard CollectWgsMetrics on every data set at several settings, the same
// bytes at any thread count and step size, a reference that cannot be read,
// reads without qualities, and its construction messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::fixture::kSample2;
using testutil::quote;

// Our options and picard's for the same counting.  Where the cap lies below
// the qualities, picard lists the base-quality histogram past the cap and we
// end the histogram at the cap, so those settings leave that column out.
struct Setting {
  std::vector<std::string> ours;
  std::vector<std::string> picard;
  bool baseQualities = true;
};

const std::vector<Setting> kSettings = {
    {{}, {}},
    {{"--coverage_cap", "20", "--min_base_qual", "10", "--min_map_qual", "0"},
     {"COVERAGE_CAP=20", "MINIMUM_BASE_QUALITY=10", "MINIMUM_MAPPING_QUALITY=0"},
     false},
    {{"--include_unpaired", "true", "--coverage_cap=5", "--min_map_qual", "30"},
     {"COUNT_UNPAIRED=true", "COVERAGE_CAP=5", "MINIMUM_MAPPING_QUALITY=30"},
     false},
    {{"--min_base_qual", "30", "--sample_size", "500", "--coverage_cap", "1200"},
     {"MINIMUM_BASE_QUALITY=30", "SAMPLE_SIZE=500", "COVERAGE_CAP=1200"}},
};

std::string outputOf(const std::string& dir, size_t setting) { return dir + "/wgs" + std::to_string(setting) + ".txt"; }

// Every setting as one segment of a single run; outputs under `dir`.
testutil::RunResult runAll(const std::string& ref, const std::vector<std::string>& bams, const std::string& dir,
                           const std::vector<std::string>& global = {}) {
  std::vector<std::string> args{kDriver, "-r", ref};
  for (const std::string& b : bams) args.insert(args.end(), {"-i", b});
  args.insert(args.end(), global.begin(), global.end());
  for (size_t s = 0; s < kSettings.size(); ++s) {
    const char* histogram = kSettings[s].baseQualities ? "true" : "false";
    args.insert(args.end(), {"--algo", "WgsMetricsAlgo", "--base_qual_histogram", histogram});
    args.insert(args.end(), kSettings[s].ours.begin(), kSettings[s].ours.end());
    args.push_back(outputOf(dir, s));
  }
  return testutil::run(args);
}

// picard at the first `settings` settings, side by side; each writes
// "picard_wgs<s>.txt".
void runPicard(const std::string& ref, const std::string& bam, const std::string& dir, size_t settings) {
  testutil::TempDir refDir;
  const std::string picardRef = metrics::picardReference(ref, refDir);
  std::string command;
  for (size_t s = 0; s < settings; ++s) {
    command += metrics::picardProgram() +
               " CollectWgsMetrics VERBOSITY=ERROR QUIET=true VALIDATION_STRINGENCY=SILENT INCLUDE_BQ_HISTOGRAM=true" +
               " R=" + quote(picardRef) + " I=" + quote(bam) +
               " O=" + quote(dir + "/picard_wgs" + std::to_string(s) + ".txt");
    for (const std::string& a : kSettings[s].picard) command += " " + quote(a);
    command += " & ";
  }
  testutil::runTool(command + "wait");
}

// The reads as picard is to see them.  picard judges QC-failed reads, and
// unmapped reads that keep a CIGAR, by mapping quality, duplicate flag and
// pairing before it drops them, so their bases reach its exclusion columns;
// ours never sees them.  And picard fails
// on a read stored without qualities, whose bases ours takes as quality 0.
std::string picardInput(const std::vector<std::string>& bams, const std::string& dir) {
  std::string bam = bams[0];
  if (bams.size() > 1) {
    bam = dir + "/merged.bam";
    std::string inputs;
    for (const std::string& b : bams) inputs += " " + quote(b);
    testutil::quietTool("samtools merge -f --no-PG -o " + quote(bam) + inputs);
  }
  const std::string out = dir + "/picard_input.bam";
  testutil::quietTool("samtools view -h --no-PG -F 0x204 " + quote(bam) +
                      " | awk 'BEGIN { OFS = \"\\t\" } !/^@/ && $11 == \"*\" && $10 != \"*\" {"
                      " q = \"\"; for (i = 0; i < length($10); ++i) q = q \"!\"; $11 = q } { print }'"
                      " | samtools view -b --no-PG -o " + quote(out) + " -");
  return out;
}

void expectPicardAgrees(const std::string& ref, const std::vector<std::string>& bams, const std::string& dir,
                        const std::string& what, size_t settings = kSettings.size()) {
  const testutil::RunResult r = runAll(ref, bams, dir);
  ASSERT_EQ(r.status, 0) << what << "\n" << r.err;
  runPicard(ref, picardInput(bams, dir), dir, settings);
  for (size_t s = 0; s < settings; ++s) {
    SCOPED_TRACE(what + ": setting " + std::to_string(s));
    std::vector<std::string> options = {"--kind", "wgs"};
    if (!kSettings[s].baseQualities) options.push_back("--missing-zero");
    VQ_EXPECT_METRICS_AGREE(outputOf(dir, s), dir + "/picard_wgs" + std::to_string(s) + ".txt", options);
  }
}

TEST(WgsMetricsRun, AgreesWithPicardOnEveryDataSet) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  const std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].name.rfind("stat/", 0) == 0) continue;
    const std::string out = dir / ("set" + std::to_string(i));
    std::filesystem::create_directory(out);
    expectPicardAgrees(sets[i].ref, sets[i].bams, out, sets[i].name);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// samtools' small alignment sets, many of them with reads stored without
// qualities: the default setting only, and not the "_large" copies, which
// repeat the same alignments; that keeps the run short.
// picard takes about a minute over each of these tiny sets, most of it
// after its table is written, so the whole set waits for
// VQ_METRICS_STAT_TESTS=1 instead of holding up every test run.
TEST(WgsMetricsRun, AgreesWithPicardOnSamtoolsStatSets) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  if (!std::getenv("VQ_METRICS_STAT_TESTS")) GTEST_SKIP() << "set VQ_METRICS_STAT_TESTS=1 to run";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  const std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].name.rfind("stat/", 0) != 0 || sets[i].name.ends_with("_large")) continue;
    const std::string out = dir / ("set" + std::to_string(i));
    std::filesystem::create_directory(out);
    expectPicardAgrees(sets[i].ref, sets[i].bams, out, sets[i].name, 1);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(WgsMetricsRun, SameBytesAtAnyThreadCountStepAndInterval) {
  testutil::TempDir dir;
  const std::vector<std::vector<std::string>> settings = {
      {"-t", "1"},
      {"-t", "2"},
      {"-t", "8"},
      {"-t", "8", "--traverse_param", "1000000/1000"},
      {"-t", "8", "--traverse_param", "20000/500"},
      {"-t", "3", "--traverse_param", "7919/101", "--intra_traverse_group_steal_policy", "random"},
      {"-t", "5", "--traverse_param", "7919/101", "--inter_traverse_group_steal_policy", "most"},
  };
  const std::vector<std::string> bams = {kSample1, kSample2, metrics::kMixedBam};
  std::vector<std::string> first;
  for (size_t s = 0; s < settings.size(); ++s) {
    const std::string out = dir / ("run" + std::to_string(s));
    std::filesystem::create_directory(out);
    const testutil::RunResult r = runAll(kRef, bams, out, settings[s]);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t c = 0; c < kSettings.size(); ++c) {
      const std::string body = metrics::body(outputOf(out, c));
      if (s == 0) first.push_back(body);
      else EXPECT_EQ(body, first[c]) << "setting " << c << " with " << settings[s][1] << " " << settings[s].back();
    }
  }
}

// Several intervals on one contig, 100 bases apart, cut into odd steps:
// each read is judged once, so the exclusions equal picard's over the same
// intervals, and the depths count the intervals' positions only.
TEST(WgsMetricsRun, IntervalsCountEachReadOnce) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const std::string bed = dir / "iv.bed";
  testutil::writeFile(bed, "chr1\t1000\t5000\nchr1\t5100\t9000\nchr1\t20000\t30000\n");
  const std::string ours = dir / "wgs.txt";
  const testutil::RunResult r = testutil::run({kDriver, "-r", kRef, "-i", kSample1, "-t", "4", "--traverse_param",
                                               "7919/101", "--interval", bed, "--algo", "WgsMetricsAlgo",
                                               "--base_qual_histogram", "true", ours});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string list = dir / "iv.interval_list";
  testutil::TempDir refDir;
  const std::string picardRef = metrics::picardReference(kRef, refDir);
  testutil::writeFile(list, testutil::readFile(picardRef + ".dict") +
                                "chr1\t1001\t5000\t+\ta\nchr1\t5101\t9000\t+\tb\nchr1\t20001\t30000\t+\tc\n");
  const std::string theirs = dir / "picard.txt";
  const testutil::ToolRun p = metrics::picard(
      "CollectWgsMetrics", {"R=" + picardRef, "I=" + kSample1, "O=" + theirs, "INTERVALS=" + list,
                            "INCLUDE_BQ_HISTOGRAM=true", "VALIDATION_STRINGENCY=SILENT"});
  ASSERT_EQ(p.status, 0) << p.err;
  VQ_EXPECT_METRICS_AGREE(ours, theirs, {"--kind", "wgs"});
}

// A FASTA cut short after its index was made: the run fails naming the
// reference and the contig instead of counting against bases never read.
TEST(WgsMetricsRun, UnreadableReferenceFailsNamingIt) {
  testutil::TempDir dir;
  const std::string fasta = dir / "short.fa";
  const std::string text = testutil::readFile(kRef);
  testutil::writeFile(fasta, text.substr(0, text.size() / 2));
  testutil::writeFile(fasta + ".fai", testutil::readFile(kRef + ".fai"));
  const std::string out = dir / "wgs.txt";
  const testutil::RunResult r =
      testutil::run({kDriver, "-r", fasta, "-i", kSample1, "--algo", "WgsMetricsAlgo", out});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(fasta), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("chr"), std::string::npos) << r.err;
  EXPECT_EQ(testutil::readFile(out).find("GENOME_TERRITORY"), std::string::npos);
}

// Reads stored without qualities: their bases fail the base-quality test and
// enter neither the unfiltered depth nor the base-quality histogram.
TEST(WgsMetricsRun, ReadsWithoutQualitiesFailTheBaseQualityTest) {
  testutil::TempDir dir;
  const std::string sam = dir / "noq.sam", bam = dir / "noq.bam";
  testutil::writeFile(sam,
                      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@RG\tID:g\tSM:s\n"
                      "a\t99\tchr1\t1001\t60\t10M\t=\t1101\t110\tACGTACGTAC\t*\tRG:Z:g\n"
                      "b\t0\tchr1\t1001\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n"
                      "a\t147\tchr1\t1101\t60\t10M\t=\t1001\t-110\tACGTACGTAC\tIIIIIIIIII\tRG:Z:g\n");
  testutil::quietTool("samtools view -b --no-PG -o " + quote(bam) + " " + quote(sam) + " && samtools index " +
                      quote(bam));
  const std::string out = dir / "wgs.txt";
  const testutil::RunResult r = testutil::run({kDriver, "-r", kRef, "-i", bam, "--algo", "WgsMetricsAlgo",
                                               "--include_unpaired", "true", "--base_qual_histogram", "true", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> l = testutil::lines(testutil::readFile(out));
  ASSERT_GT(l.size(), 45u);
  const std::vector<std::string> title = testutil::fields(l[1]), row = testutil::fields(l[2]);
  // 10 failing bases of 30 counted or excluded.
  for (size_t i = 0; i < title.size(); ++i) {
    if (title[i] == "PCT_EXC_BASEQ") {
      EXPECT_EQ(row[i], "0.33333");
    }
  }
  // Quality 40 from the 20 bases with qualities, nothing past the histogram.
  EXPECT_EQ(l[4 + 1 + 40], "40\t0\t20");
  EXPECT_EQ(l.size(), 4u + 1 + 251);
}

TEST(WgsMetricsRun, ConstructionMessages) {
  testutil::TempDir dir;
  const std::string out = dir / "out.txt";
  const std::vector<std::string> both = {"-r", kRef, "-i", kSample1};
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {both, {"--bogus", "1", out}, "WgsMetricsAlgo: invalid option?"},
      {both, {"--min_map_qual"}, "WgsMetricsAlgo: invalid option?"},
      {both, {"--include_unpaired", "TRUE", out}, "WgsMetricsAlgo: set true or false for argument include_unpaired"},
      {both, {"--base_qual_histogram", "1", out},
       "WgsMetricsAlgo: set true or false for argument base_qual_histogram"},
      {both, {"--coverage_cap", "0", out}, "WgsMetricsAlgo: coverage_cap should be a positive number"},
      {both, {"--coverage_cap=-3", out}, "WgsMetricsAlgo: coverage_cap should be a positive number"},
      {both, {"--coverage_cap", "many", out}, "WgsMetricsAlgo: coverage_cap should be a positive number"},
      {both, {}, "WgsMetricsAlgo: missing output file"},
      {both, {out, out}, "WgsMetricsAlgo: extra argument after output"},
      {{"-i", kSample1}, {out}, "Error: WgsMetricsAlgo: Missing reference"},
      {{"-r", kRef}, {out}, "Error: WgsMetricsAlgo: Missing bam input"},
      {both, {dir / "missing/out.txt"},
       "WgsMetricsAlgo: failed to create output file " + (dir / "missing/out.txt") + ": No such file or directory"},
      {{"-r", kRef, "-i", kSample1, "--shard", "chr1:1-1000"}, {out},
       "Algo WgsMetricsAlgo does not support sharded traversal mode"},
      {both, {"/dev/full"}, "WgsMetricsAlgo: Failed to write file /dev/full"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::runAlgo(kDriver, c.global, "WgsMetricsAlgo", c.options);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
}

TEST(WgsMetricsRun, OptionValuesReachTheCounting) {
  // The cap sets the histogram's length; "--coverage_cap=40" reaches the
  // option whose name ends in a blank.
  testutil::TempDir dir;
  for (const char* cap : {"40", "7"}) {
    const std::string out = dir / (std::string("wgs") + cap + ".txt");
    const testutil::RunResult r = testutil::run(
        {kDriver, "-r", kRef, "-i", kSample1, "--algo", "WgsMetricsAlgo", std::string("--coverage_cap=") + cap, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = testutil::lines(testutil::readFile(out));
    ASSERT_EQ(l.size(), 5u + std::stoul(cap) + 1);
    EXPECT_EQ(l.back().substr(0, l.back().find('\t')), cap);
  }
}

TEST(WgsMetricsRun, HelpListsUsageAndOptions) {
  const testutil::RunResult r = testutil::run({kDriver, "--help", "algo", "WgsMetricsAlgo"});
  const std::string all = r.out + r.err;
  for (const char* text :
       {"Usage for WgsMetricsAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
        "         --algo WgsMetricsAlgo \\\n         wgs_metrics.txt\n\nOptions for WgsMetricsAlgo:\n",
        "      --coverage_cap    Maximum coverage limit for histogram\n",
        "      --include_unpaired\n                        Count unpaired reads, and paired reads with one end\n"
        "                        unmapped (default: false)\n"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
  }
}

}  // namespace

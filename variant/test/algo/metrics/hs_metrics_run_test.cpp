// HsMetricAlgo run by the program: its summary row and coverage histogram
// against picard CollectHsMetrics on the fixtures and on a simulated capture
// run, the rules where it parts from picard checked against a pysam count,
// the counting rules on reads made to show them, the same bytes at any
// thread count and step size, and its construction messages.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/HsMetric.h"
#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using metrics::kPython;
using testutil::quote;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::fixture::kSample2;

const std::string kCaptureScript = metrics::kScripts + "/make_capture_bam.py";
const std::string kOverlapOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/metrics/hs_overlap_oracle.py";

// The summary row of one of our files, by column.
std::map<std::string, std::string> summaryOf(const std::string& path) {
  const std::vector<std::string> l = testutil::lines(testutil::readFile(path));
  std::map<std::string, std::string> out;
  if (l.size() < 3) return out;
  const std::vector<std::string> title = testutil::fields(l[1]), row = testutil::fields(l[2]);
  for (size_t i = 0; i < title.size() && i < row.size(); ++i) out[title[i]] = row[i];
  return out;
}

// The rows of the coverage histogram, after its title.
std::vector<std::string> histogramOf(const std::string& path) {
  const std::vector<std::string> l = testutil::lines(testutil::readFile(path));
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : l) {
    if (in && !line.empty()) out.push_back(line);
    if (line == "coverage\tcount\tbaseq_count") in = true;
  }
  return out;
}

// The intervals of `bed` widened by 100 bases on each side, cut to the
// contig as picard wants them.
void writeBaits(const std::string& bed, const std::string& out, const std::string& ref = kRef) {
  testutil::quietTool(
      "awk 'BEGIN { OFS = \"\\t\" } NR == FNR { len[$1] = $2; next }"
      " { s = $2 - 100; if (s < 0) s = 0; e = $3 + 100; if (e > len[$1]) e = len[$1]; print $1, s, e }' " +
      quote(ref + ".fai") + " " + quote(bed) + " > " + quote(out));
}

// `bed` as a Picard interval list over the fixture reference.
// `bed` as a Picard interval list: the reference's sequence dictionary,
// then one 1-based line per interval (as picard BedToIntervalList writes it,
// without starting a JVM for it).
std::string intervalList(const std::string& bed, const std::string& dict, const std::string& out) {
  std::string text = testutil::readFile(dict);
  int n = 0;
  for (const std::string& line : testutil::lines(testutil::readFile(bed))) {
    const std::vector<std::string> f = testutil::fields(line);
    if (f.size() < 3) continue;
    text +=
        f[0] + "\t" + std::to_string(std::stol(f[1]) + 1) + "\t" + f[2] + "\t+\tinterval-" + std::to_string(++n) + "\n";
  }
  testutil::writeFile(out, text);
  return out;
}

struct HsRun {
  std::vector<std::string> bams;
  std::string targets, baits;
  std::vector<std::string> options;  // ours
  std::string out;
  std::string ref = kRef;
};

testutil::RunResult runOurs(const HsRun& run, const std::vector<std::string>& global = {}) {
  std::vector<std::string> args{kDriver, "-r", run.ref};
  for (const std::string& b : run.bams) args.insert(args.end(), {"-i", b});
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), {"--algo", "HsMetricAlgo", "--targets_list", run.targets, "--baits_list", run.baits});
  args.insert(args.end(), run.options.begin(), run.options.end());
  args.push_back(run.out);
  return testutil::run(args);
}

// One picard CollectHsMetrics command line, to be run beside others.
std::string picardCommand(const std::string& ref, const std::string& bam, const std::string& targets,
                          const std::string& baits, const std::string& out,
                          const std::vector<std::string>& options = {}) {
  std::string command = metrics::picardProgram() +
                        " CollectHsMetrics VERBOSITY=ERROR QUIET=true VALIDATION_STRINGENCY=SILENT R=" + quote(ref) +
                        " I=" + quote(bam) + " TI=" + quote(targets) + " BI=" + quote(baits) + " O=" + quote(out);
  for (const std::string& o : options) command += " " + quote(o);
  return command;
}

// The simulated capture run (scripts/make_capture_bam.py) under `dir`.
void makeCapture(const std::string& dir) {
  testutil::quietTool(kPython + " " + quote(kCaptureScript) + " --ref " + quote(kRef) + " --seed 7 --out " +
                      quote(dir));
}

// The reads as picard is to see them where our overlap rule differs: picard
// clips a read against a mate placed after it on another contig, as if the
// mate lay on the read's own contig.  Its copy has such mates moved to their
// contig's first base, before every read, which turns that clipping off;
// nothing else that picard counts reads the mate's position.
std::string picardCaptureInput(const std::string& bam, const std::string& dir) {
  const std::string out = dir + "/picard_input.bam";
  testutil::quietTool("samtools view -h --no-PG " + quote(bam) +
                      " | awk 'BEGIN { OFS = \"\\t\" } !/^@/ && $7 != \"=\" && $7 != \"*\" && $7 != $3 { $8 = 1 }"
                      " { print }' | samtools view -b --no-PG -o " +
                      quote(out) + " -");
  return out;
}

// Our overlap rule and picard's, counted with pysam: "ours picard".
std::pair<long, long> overlapCounts(const std::string& bam, int minMapq) {
  const testutil::ToolRun r =
      testutil::runTool(kPython + " " + quote(kOverlapOracle) + " " + quote(bam) + " " + std::to_string(minMapq));
  const std::vector<std::string> f = testutil::fields(r.out.substr(0, r.out.find('\n')), ' ');
  if (r.status != 0 || f.size() != 2) {
    ADD_FAILURE() << "overlap oracle failed\n" << r.err;
    return {-1, -1};
  }
  return {std::stol(f[0]), std::stol(f[1])};
}

void expectNear(const std::string& text, double expected, const std::string& what) {
  ASSERT_FALSE(text.empty()) << what;
  const double value = std::stod(text);
  EXPECT_NEAR(value, expected, 1e-5 * std::max(1.0, std::fabs(expected))) << what;
}

TEST(HsMetricsRun, AgreesWithPicard) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const std::string ref = metrics::picardReference(kRef, dir);
  const std::string dict = dir / "ref.dict";
  const std::string capture = dir / "capture";
  std::filesystem::create_directory(capture);
  makeCapture(capture);

  const std::string fixtureBed = testutil::fixture::kData + "/ref/targets.bed";
  writeBaits(fixtureBed, dir / "baits.bed");
  const std::string fixtureTargets = intervalList(fixtureBed, dict, dir / "targets.interval_list");
  const std::string fixtureBaits = intervalList(dir / "baits.bed", dict, dir / "baits.interval_list");
  const std::string captureTargets = intervalList(capture + "/targets.bed", dict, capture + "/targets.interval_list");
  const std::string captureBaits = intervalList(capture + "/baits.bed", dict, capture + "/baits.interval_list");
  // picard takes one input: sample1 and sample2 merged.
  const std::string merged = dir / "merged.bam";
  testutil::quietTool("samtools merge -f --no-PG -o " + quote(merged) + " " + quote(kSample1) + " " + quote(kSample2));
  const std::string captureBam = capture + "/capture.bam";
  const std::string picardCapture = picardCaptureInput(captureBam, dir / "");

  const std::vector<std::string> lowCap = {"--coverage_cap", "10", "--min_base_qual",          "10",
                                           "--min_map_qual", "5",  "--clip_overlapping_reads", "FALSE"};
  struct Case {
    std::string name;
    HsRun ours;
    std::string picardBam, picardTargets, picardBaits;
    std::vector<std::string> picardOptions;
    std::vector<std::string> compareOptions;
    std::string picardRef = "";
  };
  std::vector<Case> cases = {
      // Targets and baits as BED files for us, as interval lists for picard.
      {"sample1+sample2",
       {{kSample1, kSample2}, fixtureBed, dir / "baits.bed", {}, dir / "s.txt"},
       merged,
       fixtureTargets,
       fixtureBaits,
       {},
       {}},
      // Where a fifth of the target bases or more have no depth, picard
      // divides by that depth of 0 and writes ?; we write 0.
      {"mixed",
       {{metrics::kMixedBam}, fixtureTargets, fixtureBaits, {}, dir / "m.txt"},
       metrics::kMixedBam,
       fixtureTargets,
       fixtureBaits,
       {},
       {"--empty-zero", "FOLD_80_BASE_PENALTY"}},
      // Our overlap counts the match and deleted bases past the mate's
      // start, picard's the read bases (insertions and soft clips, not
      // deletions): both are checked below against pysam instead.
      {"capture",
       {{captureBam}, captureTargets, captureBaits, {}, dir / "c.txt"},
       picardCapture,
       captureTargets,
       captureBaits,
       {},
       {"--ignore", "PCT_EXC_OVERLAP"}},
      // Below the depths, picard also stops counting base qualities at
      // positions whose depth reached the cap, and lists them past the cap;
      // ours counts every base and ends at the cap.
      {"capture, low cap",
       {{captureBam}, captureTargets, captureBaits, lowCap, dir / "c10.txt"},
       picardCapture,
       captureTargets,
       captureBaits,
       {"COVERAGE_CAP=10", "MINIMUM_BASE_QUALITY=10", "MINIMUM_MAPPING_QUALITY=5", "CLIP_OVERLAPPING_READS=false"},
       {"--ignore", "unfiltered_baseq_count", "--missing-zero"}},
  };
  for (Case& c : cases) c.picardRef = ref;
  // Real reads, where present: four targets over the covered stretch.
  testutil::AbsentData absent;
  if (absent.have({metrics::kTinyBam, metrics::kTinyRef})) {
    const std::string tinyRef = metrics::picardReference(metrics::kTinyRef, dir);
    testutil::writeFile(dir / "tiny_targets.bed", "q\t1000\t1300\nq\t2000\t2150\nq\t5000\t5600\nq\t9000\t9100\n");
    writeBaits(dir / "tiny_targets.bed", dir / "tiny_baits.bed", metrics::kTinyRef);
    const std::string targets =
        intervalList(dir / "tiny_targets.bed", dir / "q.dict", dir / "tiny_targets.interval_list");
    const std::string baits = intervalList(dir / "tiny_baits.bed", dir / "q.dict", dir / "tiny_baits.interval_list");
    cases.push_back({"freebayes-tiny",
                     {{metrics::kTinyBam}, targets, baits, {}, dir / "tiny.txt", metrics::kTinyRef},
                     metrics::kTinyBam,
                     targets,
                     baits,
                     {},
                     {},
                     tinyRef});
  }
  // Beside them, picard on the capture reads as they are, for its overlap.
  std::string picardAll = picardCommand(ref, captureBam, captureTargets, captureBaits, dir / "p_raw.txt") + " & ";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    picardAll += picardCommand(c.picardRef, c.picardBam, c.picardTargets, c.picardBaits,
                               dir / ("p" + std::to_string(i) + ".txt"), c.picardOptions) +
                 " & ";
  }
  testutil::runTool(picardAll + "wait");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const testutil::RunResult r = runOurs(c.ours);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> options = {"--kind", "hs"};
    options.insert(options.end(), c.compareOptions.begin(), c.compareOptions.end());
    VQ_EXPECT_METRICS_AGREE(c.ours.out, dir / ("p" + std::to_string(i) + ".txt"), options);
  }

  // The differences, each against its rule.
  const auto mixed = summaryOf(dir / "m.txt");
  const std::vector<std::string> mixedHistogram = histogramOf(dir / "m.txt");
  ASSERT_FALSE(mixedHistogram.empty());
  EXPECT_GE(std::stod(testutil::fields(mixedHistogram[0])[1]), 0.2 * std::stod(mixed.at("TARGET_TERRITORY")));
  EXPECT_EQ(mixed.at("FOLD_80_BASE_PENALTY"), "0");

  const auto ours = summaryOf(dir / "c.txt");
  const auto [oursOverlap, picardOverlap] = overlapCounts(captureBam, 20);
  EXPECT_NE(oursOverlap, picardOverlap) << "the set should show where the rules part";
  const double aligned = std::stod(ours.at("PF_BASES_ALIGNED"));
  expectNear(ours.at("PCT_EXC_OVERLAP"), double(oursOverlap) / aligned, "our overlap rule");
  const std::string rawPicard = testutil::readFile(dir / "p_raw.txt");
  const std::vector<std::string> rawLines = testutil::lines(rawPicard);
  std::map<std::string, std::string> picardRow;
  for (size_t i = 0; i + 1 < rawLines.size(); ++i) {
    if (rawLines[i].rfind("## METRICS CLASS", 0) != 0) continue;
    const auto title = testutil::fields(rawLines[i + 1]), row = testutil::fields(rawLines[i + 2]);
    for (size_t k = 0; k < title.size() && k < row.size(); ++k) picardRow[title[k]] = row[k];
    break;
  }
  ASSERT_TRUE(picardRow.count("PCT_EXC_OVERLAP")) << rawPicard;
  EXPECT_NEAR(std::stod(picardRow.at("PCT_EXC_OVERLAP")), double(picardOverlap) / aligned, 5e-7)
      << "picard's overlap, mates on other contigs included";
}

// The capture run at every traversal variant writes the bytes of one thread.
TEST(HsMetricsRun, SameBytesAtAnyTraversal) {
  testutil::TempDir dir;
  makeCapture(dir / "");
  HsRun run{{dir / "capture.bam"}, dir / "targets.bed", dir / "baits.bed", {}, ""};
  std::string first;
  for (const auto& [name, global] : metrics::kTraversalVariants) {
    run.out = dir / ("hs_" + name + ".txt");
    const testutil::RunResult r = runOurs(run, global);
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    const std::string body = metrics::body(run.out);
    if (first.empty()) first = body;
    EXPECT_EQ(body, first) << name;
  }
  EXPECT_NE(summaryOf(dir / "hs_t1.txt").at("HS_LIBRARY_SIZE"), "0");
}

// Beside other read metrics in one run, it writes what it writes alone.
TEST(HsMetricsRun, BesideOtherMetricsAsAlone) {
  testutil::TempDir dir;
  makeCapture(dir / "");
  const HsRun alone{{dir / "capture.bam"}, dir / "targets.bed", dir / "baits.bed", {}, dir / "alone.txt"};
  ASSERT_EQ(runOurs(alone).status, 0);
  const testutil::RunResult r = testutil::run({kDriver,
                                               "-r",
                                               kRef,
                                               "-i",
                                               dir / "capture.bam",
                                               "-t",
                                               "4",
                                               "--traverse_param",
                                               "7919/101",
                                               "--algo",
                                               "AlignmentStat",
                                               dir / "aln.txt",
                                               "--algo",
                                               "HsMetricAlgo",
                                               "--targets_list",
                                               dir / "targets.bed",
                                               "--baits_list",
                                               dir / "baits.bed",
                                               dir / "together.txt",
                                               "--algo",
                                               "WgsMetricsAlgo",
                                               dir / "wgs.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(metrics::body(dir / "together.txt"), metrics::body(dir / "alone.txt"));
}

// Reads made to show one counting rule each, over the target chr1:1001-1100
// (also the bait).
TEST(HsMetricsRun, CountingRules) {
  testutil::TempDir dir;
  const std::string bed = dir / "t.bed";
  testutil::writeFile(bed, "chr1\t1000\t1100\n");
  const std::string header =
      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@SQ\tSN:chr2\tLN:100000\n@SQ\tSN:chrM\tLN:16569\n"
      "@RG\tID:g\tSM:s\n";
  const std::string hq10 = "IIIIIIIIII", seq10 = "ACGTACGTAC";
  struct Case {
    std::string name;
    std::string records;
    std::map<std::string, std::string> expected;
  } cases[] = {
      // Of one read's bases inside the target none is off target, and a
      // low-quality one is a quality exclusion alone.
      {"target bases",
       "a\t0\tchr1\t1001\t60\t10M\t*\t0\t0\t" + seq10 + "\tIIIII+++++\tRG:Z:g\n",
       {{"ON_TARGET_BASES", "5"}, {"PCT_EXC_BASEQ", "0.5"}, {"PCT_EXC_OFF_TARGET", "0"}}},
      // Outside the targets a low-quality base is a quality exclusion too,
      // a high-quality one off target.
      {"off-target bases",
       "a\t0\tchr1\t5001\t60\t10M\t*\t0\t0\t" + seq10 + "\tIIIIIII+++\tRG:Z:g\n",
       {{"ON_TARGET_BASES", "0"}, {"PCT_EXC_BASEQ", "0.3"}, {"PCT_EXC_OFF_TARGET", "0.7"}}},
      // A mate a few bases on, but on another contig, shares no base.
      {"mate on another contig",
       "a\t65\tchr1\t1001\t60\t10M\tchr2\t1005\t0\t" + seq10 + "\t" + hq10 +
           "\tRG:Z:g\n"
           "a\t129\tchr2\t1005\t60\t10M\tchr1\t1001\t0\t" +
           seq10 + "\t" + hq10 + "\tRG:Z:g\n",
       {{"ON_TARGET_BASES", "10"}, {"PCT_EXC_OVERLAP", "0"}, {"PCT_EXC_OFF_TARGET", "0.5"}}},
      // Mates on one contig: the left one stops where the right one starts.
      {"overlapping mates",
       "a\t99\tchr1\t1001\t60\t10M\t=\t1006\t15\t" + seq10 + "\t" + hq10 +
           "\tRG:Z:g\n"
           "a\t147\tchr1\t1006\t60\t10M\t=\t1001\t-15\t" +
           seq10 + "\t" + hq10 + "\tRG:Z:g\n",
       {{"ON_TARGET_BASES", "15"}, {"PCT_EXC_OVERLAP", "0.25"}}},
      // At a shared start the second read yields all its bases: excluded as
      // overlap, never counted in the depth as well.
      {"mates at one start",
       "a\t99\tchr1\t1001\t60\t10M\t=\t1001\t10\t" + seq10 + "\t" + hq10 +
           "\tRG:Z:g\n"
           "a\t147\tchr1\t1001\t60\t10M\t=\t1001\t-10\t" +
           seq10 + "\t" + hq10 + "\tRG:Z:g\n",
       {{"ON_TARGET_BASES", "10"}, {"PCT_EXC_OVERLAP", "0.5"}, {"MEAN_TARGET_COVERAGE", "0.1"}}},
      // A read stored without qualities has no base that passes.
      {"no qualities",
       "a\t0\tchr1\t1001\t60\t10M\t*\t0\t0\t" + seq10 + "\t*\tRG:Z:g\n",
       {{"ON_TARGET_BASES", "0"}, {"PCT_EXC_BASEQ", "1"}, {"PCT_TARGET_BASES_1X", "0"}}},
      // Mapping quality and duplicates exclude whole reads.
      {"read exclusions",
       "a\t0\tchr1\t1001\t19\t10M\t*\t0\t0\t" + seq10 + "\t" + hq10 +
           "\tRG:Z:g\n"
           "b\t1024\tchr1\t1001\t60\t10M\t*\t0\t0\t" +
           seq10 + "\t" + hq10 + "\tRG:Z:g\n",
       {{"PF_UQ_READS_ALIGNED", "1"}, {"PCT_EXC_MAPQ", "0.5"}, {"PCT_EXC_DUPE", "0.5"}, {"ON_TARGET_BASES", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sam = dir / "r.sam", bam = dir / "r.bam", out = dir / "hs.txt";
    testutil::writeFile(sam, header + c.records);
    testutil::quietTool("samtools sort --no-PG -o " + quote(bam) + " " + quote(sam) + " && samtools index " +
                        quote(bam));
    const testutil::RunResult r = runOurs({{bam}, bed, bed, {}, out});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto row = summaryOf(out);
    for (const auto& [column, value] : c.expected) {
      ASSERT_TRUE(row.count(column)) << column;
      EXPECT_EQ(row.at(column), value) << column;
    }
  }
}

// With debugDump set, each target that has depth prints its depths.
TEST(HsMetricsRun, DebugDumpPrintsTargetDepths) {
  testutil::TempDir dir;
  const std::string bed = dir / "t.bed", sam = dir / "r.sam", bam = dir / "r.bam", out = dir / "hs.txt";
  testutil::writeFile(bed, "chr1\t1000\t1003\nchr1\t2000\t2010\n");
  testutil::writeFile(sam,
                      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@SQ\tSN:chr2\tLN:100000\n"
                      "@SQ\tSN:chrM\tLN:16569\n@RG\tID:g\tSM:s\n"
                      "a\t0\tchr1\t1001\t60\t2M\t*\t0\t0\tAC\tII\tRG:Z:g\n"
                      "b\t0\tchr1\t1002\t60\t1M\t*\t0\t0\tC\tI\tRG:Z:g\n");
  testutil::quietTool("samtools view -b --no-PG -o " + quote(bam) + " " + quote(sam) + " && samtools index " +
                      quote(bam));
  const testutil::RunResult r = testutil::run(
      {kDriver, "-r", kRef, "-i", bam, "--algo", "HsMetricAlgo", "--targets_list", bed, out}, {{"debugDump", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("chr1:1001-1003:3:1, 2, 0\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("chr1:2001-2010"), std::string::npos) << r.err;
}

// Without reads: the design's columns, zeros, and a histogram of zeros with
// every target base at depth 0; one interval file serves as both lists.
TEST(HsMetricsRun, RunWithoutReads) {
  testutil::TempDir dir;
  const std::string sam = dir / "empty.sam", bam = dir / "empty.bam", out = dir / "hs.txt";
  testutil::writeFile(sam,
                      "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@SQ\tSN:chr2\tLN:100000\n"
                      "@SQ\tSN:chrM\tLN:16569\n@RG\tID:g\tSM:s\n");
  testutil::quietTool("samtools view -b --no-PG -o " + quote(bam) + " " + quote(sam) + " && samtools index " +
                      quote(bam));
  const std::string targets = dir / "panel.v2.bed";
  testutil::writeFile(targets, "chr1\t100\t200\nchr1\t150\t300\nchr2\t0\t50\n");
  const testutil::RunResult r = testutil::run({kDriver, "-r", kRef, "-i", bam, "--algo", "HsMetricAlgo",
                                               "--targets_list", targets, "--coverage_cap", "3", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto row = summaryOf(out);
  EXPECT_EQ(row.at("BAIT_SET"), "panel.v2");
  EXPECT_EQ(row.at("GENOME_SIZE"), "266569");
  EXPECT_EQ(row.at("BAIT_TERRITORY"), "250");
  EXPECT_EQ(row.at("TARGET_TERRITORY"), "250");
  EXPECT_EQ(row.at("BAIT_DESIGN_EFFICIENCY"), "1");
  for (const char* zero : {"TOTAL_READS", "PCT_PF_READS", "HS_LIBRARY_SIZE", "HS_PENALTY_10X", "AT_DROPOUT"})
    EXPECT_EQ(row.at(zero), "0") << zero;
  EXPECT_EQ(histogramOf(out), (std::vector<std::string>{"0\t0\t0", "1\t0\t0", "2\t0\t0", "3\t0\t0"}));
}

TEST(HsMetricsUnits, LibrarySizeAndGc) {
  EXPECT_EQ(estimateLibrarySize(100, 90), 466);
  EXPECT_EQ(estimateLibrarySize(1000, 500), 627);
  EXPECT_EQ(estimateLibrarySize(90, 90), 0);
  EXPECT_EQ(estimateLibrarySize(0, 0), 0);
  EXPECT_EQ(estimateLibrarySize(10, 0), 0);
  EXPECT_DOUBLE_EQ(gcFraction("ACGTNNgc", 8), 0.5);
  EXPECT_DOUBLE_EQ(gcFraction("NNNN", 4), 0.0);
  EXPECT_DOUBLE_EQ(gcFraction("", 0), 0.5);
}

TEST(HsMetricsRun, ConstructionMessages) {
  testutil::TempDir dir;
  const std::string out = dir / "out.txt";
  const std::string targets = testutil::fixture::kData + "/ref/targets.bed";
  const std::string intervals = std::string(VQ_TEST_DATA) + "/intervals/";
  const std::string foreign = dir / "foreign.bed";
  testutil::writeFile(foreign, "chr1\t10\t20\nchrX\t10\t20\n");
  const std::vector<std::string> both = {"-r", kRef, "-i", kSample1};
  const std::vector<std::string> t = {"--targets_list", targets};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {both, with(t, {"--bogus", "1", out}), "HsMetricAlgo: invalid option ?"},
      {both, with(t, {"--clip_overlapping_reads", "no", out}),
       "HsMetricAlgo: clip_overlapping_reads possible values: {true, false} "},
      {both, t, "HsMetricAlgo: missing output file"},
      {both, with(t, {out, out}), "HsMetricAlgo: extra argument after output"},
      {{"-i", kSample1}, with(t, {out}), "Error: HsMetricAlgo: Missing reference"},
      {{"-r", kRef}, with(t, {out}), "Error: HsMetricAlgo: Missing bam input"},
      {both, {out}, "HsMetricAlgo: missing options --targets_list and --baits_list"},
      {both, with(t, {dir / "missing/out.txt"}),
       "HsMetricAlgo: cannot open file " + (dir / "missing/out.txt") + ", No such file or directory"},
      {both,
       {"--targets_list", dir / "none.bed", out},
       "HsMetricAlgo: cannot open interval list file " + (dir / "none.bed")},
      {both,
       {"--targets_list", intervals + "sites.vcf", out},
       "HsMetricAlgo: invalid interval list file " + intervals + "sites.vcf"},
      {both, with(t, {"--baits_list", intervals + "regions.list", out}),
       "HsMetricAlgo: invalid interval list file " + intervals + "regions.list"},
      {both,
       {"--targets_list", foreign, "--baits_list", targets, out},
       "HsMetricAlgo: the contigs in target list don't match the reference"},
      {both, with(t, {"--baits_list", foreign, out}),
       "HsMetricAlgo: the contigs in baits list don't match the reference"},
      {both, with(t, {"--coverage_cap", "-1", out}),
       "HsMetricAlgo: coverage_cap must be an integer from 0 to 32767, not -1"},
      {both, with(t, {"--coverage_cap", "32768", out}),
       "HsMetricAlgo: coverage_cap must be an integer from 0 to 32767, not 32768"},
      {both, with(t, {"--coverage_cap", "99999999999999999999", out}), "HsMetricAlgo: coverage_cap must be an integer"},
      {{"-r", kRef, "-i", kSample1, "--shard", "chr1:1-1000"},
       with(t, {out}),
       "Algo HsMetricAlgo does not support sharded traversal mode"},
      {both, with(t, {"/dev/full"}), "HsMetricAlgo: Failed to write file /dev/full"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::runAlgo(kDriver, c.global, "HsMetricAlgo", c.options);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
}

TEST(HsMetricsRun, HelpListsUsageAndOptions) {
  const testutil::RunResult r = testutil::run({kDriver, "--help", "algo", "HsMetricAlgo"});
  const std::string all = r.out + r.err;
  for (const char* text :
       {"Usage for HsMetricAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
        "         --algo HsMetricAlgo --targets_list targets --baits_list baits \\\n         hs_metrics.txt\n\n"
        "Options for HsMetricAlgo:\n",
        "Targets location interval list file", "Clip overlapping reads (default: true)",
        "Maximum coverage limit for histogram"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
  }
}

}  // namespace

// Realigner end to end on the planted-indel fixture (variant/test/data/
// realign, made by scripts/fixtures/realign.sh): the oracles are the planted
// truth, samtools, picard, bcftools and realign_oracle.py (pysam).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::exists;
using testutil::quote;
using testutil::RunResult;
using testutil::TempDir;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kDir = std::string(VQ_TEST_DATA) + "/realign";
const std::string kRef = kDir + "/ref.fa";
const std::string kReads = kDir + "/reads.bam";
const std::string kTruth = kDir + "/truth.vcf.gz";
const std::string kOracle = std::string(VQ_TEST_DATA) + "/../algo/realign/realign_oracle.py";
const std::string kPython = "/usr/bin/python3";

std::string oracle(const std::string& args) {
  return testutil::quietTool(kPython + " " + quote(kOracle) + " " + args);
}

// "class=held/total ..." per line, as the oracle prints it.
std::map<std::string, std::pair<long, long>> parsePlacement(const std::string& line) {
  std::map<std::string, std::pair<long, long>> out;
  std::istringstream in(line);
  for (std::string item; in >> item;) {
    size_t eq = item.find('='), slash = item.find('/');
    out[item.substr(0, eq)] = {std::stol(item.substr(eq + 1, slash - eq - 1)), std::stol(item.substr(slash + 1))};
  }
  return out;
}

double fraction(const std::pair<long, long>& p) { return p.second ? double(p.first) / double(p.second) : 1.0; }

// Picard's error and warning counts of a BAM.
std::map<std::string, long> picardSummary(const std::string& bam, const std::string& ref) {
  std::map<std::string, long> counts;
  testutil::ToolRun v =
      testutil::runTool("PicardCommandLine ValidateSamFile I=" + quote(bam) + " R=" + quote(ref) + " MODE=SUMMARY");
  EXPECT_TRUE(v.out.find("No errors found") != std::string::npos || v.out.find("ERROR:") != std::string::npos ||
              v.out.find("WARNING:") != std::string::npos)
      << v.out << v.err;
  for (const std::string& line : testutil::lines(v.out)) {
    std::vector<std::string> f = testutil::fields(line);
    if (f.size() == 2 && (f[0].rfind("ERROR:", 0) == 0 || f[0].rfind("WARNING:", 0) == 0))
      counts[f[0]] = std::stol(f[1]);
  }
  return counts;
}

// Picard reports nothing of the output that it did not report of the input.
void expectNoNewPicardFaults(const std::string& in, const std::string& out, const std::string& ref) {
  if (!testutil::haveTool("PicardCommandLine")) return;
  std::map<std::string, long> before = picardSummary(in, ref), after = picardSummary(out, ref);
  for (const auto& [kind, n] : after) EXPECT_LE(n, before[kind]) << kind;
}

class RealignerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"samtools", "bcftools", "tabix", "bgzip"})
      if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " not installed";
  }
  RunResult realign(const std::vector<std::string>& global, const std::vector<std::string>& options,
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{kDriver};
    args.insert(args.end(), global.begin(), global.end());
    args.push_back("--algo");
    args.push_back("Realigner");
    args.insert(args.end(), options.begin(), options.end());
    return testutil::run(args, env);
  }
  // Realigns the fixture into `name` in the test folder.
  std::string realignFixture(const std::string& name, std::vector<std::string> global = {},
                             const std::vector<std::string>& options = {}) {
    std::string out = dir / name;
    global.insert(global.begin(), {"-r", kRef, "-i", kReads});
    std::vector<std::string> opts = options;
    opts.push_back(out);
    RunResult r = realign(global, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  std::string records(const std::string& bam) { return testutil::quietTool("samtools view " + quote(bam)); }
  TempDir dir;
};

TEST_F(RealignerRun, OutputIsValidAndKeepsEveryRecord) {
  const std::string out = realignFixture("out.bam", {"-t", "2"});
  EXPECT_EQ(std::system(("samtools quickcheck " + quote(out)).c_str()), 0);
  // Our .bai answers region queries as one samtools builds for the same file.
  ASSERT_EQ(std::system(("cp " + quote(out) + " " + quote(dir / "rebuilt.bam") + " && samtools index " +
                         quote(dir / "rebuilt.bam")).c_str()),
            0);
  for (const char* region : {"rl", "rl:1-640", "rl:600-700", "rl:20000-20100", "rl:59900-60000"}) {
    EXPECT_EQ(testutil::quietTool("samtools view -c " + quote(out) + " " + region),
              testutil::quietTool("samtools view -c " + quote(dir / "rebuilt.bam") + " " + region))
        << region;
  }
  EXPECT_EQ(oracle("records " + quote(kReads) + " " + quote(out)), "ok\n");
  EXPECT_NE(records(out).find("\tOC:Z:"), std::string::npos) << "nothing was realigned";
  // The fixture is clean to picard, so its output must be too.
  if (testutil::haveTool("PicardCommandLine")) {
    EXPECT_TRUE(picardSummary(out, kRef).empty());
  }
}

// Reads of a carrying haplotype that span the indel (with its repeat) hold
// it at its left-aligned place more often after realignment, in every class,
// and reads of the other haplotype never take it.
TEST_F(RealignerRun, ReadsAgreeOnThePlantedIndels) {
  const std::string out = realignFixture("out.bam");
  std::vector<std::string> lines = testutil::lines(
      oracle("placement " + quote(kRef) + " " + quote(kTruth) + " " + quote(kDir + "/repeats.bed") + " " +
             quote(kReads) + " " + quote(out)));
  ASSERT_EQ(lines.size(), 2u);
  auto before = parsePlacement(lines[0]), after = parsePlacement(lines[1]);
  for (const char* cls : {"all", "repeat", "end", "unique"}) {
    SCOPED_TRACE(cls);
    ASSERT_GT(after[cls].second, 0);
    EXPECT_GE(fraction(after[cls]), fraction(before[cls])) << lines[0] << "\n" << lines[1];
  }
  EXPECT_GT(after["all"].first, before["all"].first);
  EXPECT_GE(fraction(after["all"]), 0.95);
  EXPECT_LE(after["absent"].first, before["absent"].first);
}

TEST_F(RealignerRun, ThreadsAndStepLayoutsWriteTheSameRecords) {
  const std::string first = records(realignFixture("t1.bam", {"-t", "1"}));
  const std::vector<std::vector<std::string>> layouts = {
      {"-t", "8"},
      {"-t", "3", "--traverse_param", "7001"},
      {"-t", "4", "--traverse_param", "10000/100"},
      {"-t", "6", "--traverse_param", "2000/300"},
  };
  for (size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(testing::PrintToString(layouts[i]));
    EXPECT_TRUE(records(realignFixture("l" + std::to_string(i) + ".bam", layouts[i])) == first);
  }
  // Every consensus search scored as pool tasks, or none.
  for (const char* chunk : {"1", "0"}) {
    SCOPED_TRACE(chunk);
    EXPECT_TRUE(records(realignFixture(std::string("c") + chunk + ".bam", {"-t", "8"}, {"--chunk_size", chunk})) ==
                first);
  }
}

// rl:641 cuts through the target at 631-646; rl:1501 falls between the
// mates of a realigned pair (1408 and 1668).
TEST_F(RealignerRun, ShardedPartsMakeTheWholeRun) {
  const std::string whole = records(realignFixture("whole.bam", {"-t", "4"}));
  ASSERT_NE(whole.find("h1:hap1:844\t83\trl\t1668\t70\t139M1I10M"), std::string::npos)
      << "the pair the border splits is no longer realigned";
  std::string joined;
  const std::vector<std::string> parts = {"rl:1-640", "rl:641-1500", "rl:1501-60000", "NO_COOR"};
  for (size_t i = 0; i < parts.size(); ++i)
    joined += records(realignFixture("part" + std::to_string(i) + ".bam", {"-t", "4", "--shard", parts[i]}));
  EXPECT_TRUE(joined == whole);
}

TEST_F(RealignerRun, KnownSitesAddSupportButNoAbsentIndel) {
  const std::string plain = realignFixture("plain.bam");
  const std::string known = realignFixture("known.bam", {}, {"-k", kDir + "/known.vcf.gz"});
  const std::string both =
      realignFixture("both.bam", {}, {"--known_sites", kDir + "/known.vcf.gz", "-k", kDir + "/absent.vcf.gz"});
  std::vector<std::string> lines =
      testutil::lines(oracle("placement " + quote(kRef) + " " + quote(kTruth) + " " + quote(kDir + "/repeats.bed") +
                             " " + quote(plain) + " " + quote(known) + " " + quote(both)));
  ASSERT_EQ(lines.size(), 3u);
  auto base = parsePlacement(lines[0]);
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(parsePlacement(lines[i])["all"].first, base["all"].first) << lines[i];
  for (const std::string& bam : {known, both}) {
    EXPECT_EQ(oracle("holding " + quote(kDir + "/absent.vcf.gz") + " " + quote(bam)), "0\n");
    EXPECT_EQ(oracle("records " + quote(kReads) + " " + quote(bam)), "ok\n");
  }
}

TEST_F(RealignerRun, IntervalListConfinesTargets) {
  const std::string list = dir / "first.interval_list";
  testutil::writeFile(list, "@HD\tVN:1.6\n@SQ\tSN:rl\tLN:60000\nrl\t1\t10000\t+\tfirst\n");
  const std::string out = realignFixture("confined.bam", {}, {"--interval_list", list});
  int realigned = 0;
  for (const std::string& line : testutil::lines(records(out))) {
    if (line.find("\tOC:Z:") == std::string::npos) continue;
    ++realigned;
    // A target inside the list holds reads that may reach a read length past it.
    EXPECT_LT(std::stol(testutil::fields(line)[3]), 10000 + 300) << line;
  }
  EXPECT_GT(realigned, 0);
}

// Calls of bcftools, normalised, matched exactly against the truth.
struct Calls {
  double snv = 0, indel = 0;
};
Calls callF1(const std::string& ref, const std::string& bam, const std::string& truth, const std::string& dir) {
  const std::string calls = dir + "/calls.vcf.gz";
  testutil::runTool("bcftools mpileup -f " + quote(ref) + " " + quote(bam) + " | bcftools call -mv | bcftools norm -f " +
                    quote(ref) + " -Oz -o " + quote(calls) + " && tabix -f -p vcf " + quote(calls));
  std::vector<std::string> f = testutil::fields(oracle("calls " + quote(truth) + " " + quote(calls)), ' ');
  EXPECT_EQ(f.size(), 10u);
  if (f.size() != 10) return {};
  return {std::stod(f[4]), std::stod(f[9])};
}

TEST_F(RealignerRun, CallsAreNoWorse) {
  const std::string out = realignFixture("out.bam");
  Calls before = callF1(kRef, kReads, kTruth, dir.path()), after = callF1(kRef, out, kTruth, dir.path());
  EXPECT_GE(after.indel, before.indel);
  EXPECT_GE(after.snv, before.snv);
  EXPECT_GT(before.indel, 0.9);

  if (!exists(testutil::realData("freebayes-tiny/q.fa"))) GTEST_SKIP() << "freebayes-tiny not present";
  const std::string fb = testutil::realData("freebayes-tiny/");
  const std::string fbOut = dir / "fb.bam";
  RunResult r = realign({"-r", fb + "q.fa", "-i", fb + "NA12878.chr22.tiny.bam"}, {fbOut});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(oracle("records " + quote(fb + "NA12878.chr22.tiny.bam") + " " + quote(fbOut)), "ok\n");
  // The benchmark set's INFO keys are undeclared and its contigs are b37's;
  // the stretch is contig q here.
  const std::string truth = dir / "fbtruth.vcf.gz";
  testutil::runTool("awk 'BEGIN{OFS=\"\\t\"} /^##(INFO|contig)/{next} /^#CHROM/{print \"##contig=<ID=q,length=12356>\"; "
                    "print; next} /^#/{print; next} {$8=\".\"; print}' " +
                    quote(fb + "NA12878.chr22.tiny.giab.vcf") + " | bcftools norm -f " + quote(fb + "q.fa") +
                    " -Oz -o " + quote(truth) + " && tabix -f -p vcf " + quote(truth));
  Calls fbBefore = callF1(fb + "q.fa", fb + "NA12878.chr22.tiny.bam", truth, dir.path());
  Calls fbAfter = callF1(fb + "q.fa", fbOut, truth, dir.path());
  EXPECT_GE(fbAfter.indel, fbBefore.indel);
  EXPECT_GE(fbAfter.snv, fbBefore.snv);
  EXPECT_GT(fbBefore.snv, 0.9);
  // Picard finds faults in this input already; the output adds none.
  {
    expectNoNewPicardFaults(fb + "NA12878.chr22.tiny.bam", fbOut, fb + "q.fa");
  }
}

TEST_F(RealignerRun, SettingErrorsNameTheCause) {
  const std::string out = dir / "e.bam";
  const std::string badVcf = dir / "other.vcf";
  testutil::writeFile(badVcf, "##fileformat=VCFv4.2\n##contig=<ID=rl,length=5>\n"
                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nrl\t1\t.\tA\tAT\t.\t.\t.\n");
  ASSERT_EQ(std::system(("bgzip -f " + quote(badVcf) + " && tabix -p vcf " + quote(badVcf + ".gz")).c_str()), 0);
  const std::vector<std::string> withInput = {"-r", kRef, "-i", kReads};
  struct Case {
    std::vector<std::string> global, options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {withInput, {}, "Realigner: missing output file"},
      {withInput, {out, out}, "Realigner: extra argument after output"},
      {withInput, {"--no_such", out}, "Realigner: unknown option"},
      {{"-i", kReads}, {out}, "Realigner: Missing reference"},
      {{"-r", kRef}, {out}, "Realigner: Missing bam input"},
      {withInput, {"-k", badVcf + ".gz", out}, "Realigner: Contigs in vcf " + badVcf + ".gz are not compatible"},
      {withInput, {"--interval_list", dir / "missing.bed", out}, "Realigner: Failed to load interval list"},
      {withInput, {"--chunk_size", "ten", out}, "invalid chunk_size ten"},
      {withInput, {"--max_isize_for_matefix", "-1", out}, "invalid max_isize_for_matefix -1"},
      {withInput, {"--max_isize_for_matefix", "3k", out}, "invalid max_isize_for_matefix 3k"},
      {{"-r", kRef, "-i", kReads, "--interval", "rl:1-100"}, {out}, "Realigner: interval is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::remove(out.c_str());
    RunResult r = realign(c.global, c.options, {{"dbglevel", ""}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
  }
}

// A reference whose index promises more bases than its file holds fails
// the run with the reader's message instead of leaving targets uncleaned.
TEST_F(RealignerRun, DamagedReferenceFailsTheRun) {
  const std::string ref = dir / "cut.fa";
  std::string text = testutil::readFile(kRef);
  testutil::writeFile(ref, text.substr(0, text.size() / 2));
  testutil::writeFile(ref + ".fai", testutil::readFile(kRef + ".fai"));
  const std::string out = dir / "cut.bam";
  RunResult r = realign({"-r", ref, "-i", kReads}, {out});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(ref), std::string::npos) << r.err;
  EXPECT_FALSE(exists(out));
  EXPECT_FALSE(exists(out + ".bai"));
}

TEST_F(RealignerRun, FailedWriteLeavesNoOutput) {
  const std::string out = dir / "lim.bam";
  std::string command = "ulimit -f 100; trap '' XFSZ; exec " + kDriver + " -t 4 -r " + kRef + " -i " + kReads +
                        " --algo Realigner " + out;
  RunResult r = testutil::run({"/bin/bash", "-c", command});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Failed to write to"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(out));
  EXPECT_FALSE(exists(out + ".bai"));
}

// Diagnostics go to standard error only; the records stay the same.
TEST_F(RealignerRun, DebugOutputOnStandardErrorOnly) {
  const std::string quiet = realignFixture("quiet.bam");
  const std::string out = dir / "dbg.bam";
  // Every switch but the per-locus and mate-buffer traces, which print
  // several lines per base and per read.
  RunResult r = realign({"-r", kRef, "-i", kReads}, {out}, {{"dbglevel", "207"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  for (const char* line : {"clean reads for rl:", "emit ", "Event: start=", "after exec ", "nOrgMismatch="})
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  EXPECT_TRUE(records(out) == records(quiet));
}

// A pair whose mates lie on two contigs: the one realignment would move
// stays where it is, since the buffer never sees its mate to mend it (the
// read cache's badmate bit already keeps it out of cleaning).
TEST_F(RealignerRun, MateOnAnotherContigStaysInPlace) {
  const std::string ref = dir / "two.fa", bam = dir / "two.bam";
  testutil::writeFile(ref, testutil::readFile(kRef) + ">rl2\n" + std::string(1000, 'A') + "\n");
  ASSERT_EQ(std::system(("samtools faidx " + quote(ref)).c_str()), 0);
  // h2:hap2:922 is moved from 8592 to 8593 when its mate is beside it.
  const std::string awk =
      "awk 'BEGIN{OFS=\"\\t\"} /^@SQ/{print; print \"@SQ\\tSN:rl2\\tLN:1000\"; next} /^@/{print; next} "
      "$1==\"h2:hap2:922\" && $2==99 {$7=\"rl2\"; $8=100; $9=0; print; next} "
      "$1==\"h2:hap2:922\" && $2==147 {$3=\"rl2\"; $4=100; $7=\"rl\"; $8=8592; $9=0; print; next} {print}'";
  ASSERT_EQ(std::system(("samtools view -h " + quote(kReads) + " | " + awk + " | samtools sort -o " + quote(bam) +
                         " - 2>/dev/null && samtools index " + quote(bam)).c_str()),
            0);
  const std::string out = dir / "two.out.bam";
  RunResult r = realign({"-r", ref, "-i", bam}, {out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string moved;
  for (const std::string& line : testutil::lines(records(out)))
    if (line.rfind("h2:hap2:922\t99\t", 0) == 0) moved = line;
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(testutil::fields(moved)[3], "8592") << moved;
  EXPECT_EQ(moved.find("\tOC:Z:"), std::string::npos) << moved;
  EXPECT_EQ(oracle("records " + quote(bam) + " " + quote(out)), "ok\n");
  expectNoNewPicardFaults(bam, out, ref);
}

// Pairs whose insert size passes max_isize_for_matefix are not matched in
// the output buffer, so neither mate is moved: with 0 (no buffering) or a
// bound below the library's inserts, picard still finds every mate in place.
TEST_F(RealignerRun, MatesBeyondTheFixingBoundStayInPlace) {
  for (const char* bound : {"0", "300"}) {
    SCOPED_TRACE(bound);
    const std::string out = realignFixture(std::string("b") + bound + ".bam", {}, {"--max_isize_for_matefix", bound});
    EXPECT_EQ(oracle("records " + quote(kReads) + " " + quote(out)), "ok\n");
    if (testutil::haveTool("PicardCommandLine")) {
      EXPECT_TRUE(picardSummary(out, kRef).empty());
    }
  }
}

TEST_F(RealignerRun, UnmappedAndNoCleanInputsPassUnchanged) {
  // Unplaced pairs after the placed reads come through as they were.
  const std::string withUnplaced = dir / "unplaced.bam";
  const std::string pair = "u1\t77\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:rl\n"
                           "u1\t141\t*\t0\t0\t*\t*\t0\t0\tTTGCAAGCTA\tIIIIIIIIII\tRG:Z:rl\n";
  testutil::writeFile(dir / "pair.sam", pair);
  ASSERT_EQ(std::system(("(samtools view -h " + quote(kReads) + "; cat " + quote(dir / "pair.sam") +
                         ") | samtools view -b -o " + quote(withUnplaced) + " - && samtools index " +
                         quote(withUnplaced)).c_str()),
            0);
  const std::string unplacedOut = dir / "unplaced.out.bam";
  RunResult u = realign({"-r", kRef, "-i", withUnplaced, "-t", "3"}, {unplacedOut});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(oracle("records " + quote(withUnplaced) + " " + quote(unplacedOut)), "ok\n");
  EXPECT_NE(records(unplacedOut).find(pair), std::string::npos);

  // A platform whose reads are never cleaned: the records come through
  // as they were read (reads of one position may change places: a target's
  // reads leave in the buffer's order).
  const std::string ion = dir / "ion.bam";
  ASSERT_EQ(std::system(("samtools view -h " + quote(kReads) + " | sed 's/PL:ILLUMINA/PL:IONTORRENT/' | samtools view -b -o " +
                         quote(ion) + " - && samtools index " + quote(ion)).c_str()),
            0);
  const std::string out = dir / "ion.out.bam";
  RunResult r = realign({"-r", kRef, "-i", ion}, {out});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sorted = [&](const std::string& bam) {
    std::vector<std::string> l = testutil::lines(records(bam));
    std::sort(l.begin(), l.end());
    return l;
  };
  EXPECT_TRUE(sorted(out) == sorted(ion));
  EXPECT_EQ(records(out).find("\tOC:Z:"), std::string::npos);
}

}  // namespace

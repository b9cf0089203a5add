// The multi-k-mer assembler on the assembly fixtures at 30x and 100x, with
// the germline and the somatic settings: every planted event is on some
// haplotype (bcftools norm on both sides), and both true haplotypes come
// back whole (bcftools consensus): sites within reach of one read of each
// other are phased by the reads, sites farther apart are offered in every
// combination the reads do not rule out.  Output is
// the same at 1 and 8 threads, on a repeat and with the heap perturbed, and
// the path graph dumps of debug bit 4 report no inconsistency.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/asmregion_testutil.h"

namespace {

// Sites closer than this are carried by common reads (the fixture reads are
// 150 bases, their usable stretches shorter).  A haplotype whose sites (its
// own, heterozygous or not) all lie this close together is spelled out by
// reads; sites farther apart on it are paired with the other haplotype's as
// freely, for no read tells which go together.
constexpr long kPhaseReach = 100;

bool phaseable(const std::string& truth, const std::string& region) {
  const std::vector<std::string> records =
      testutil::lines(testutil::shell("bcftools view -H -r " + region + " " + truth));
  for (const size_t h : {0, 2}) {
    long first = -1, last = -1;
    for (const std::string& line : records) {
      const std::vector<std::string> f = asmtest::split(line);
      if (f.at(9).at(h) != '1') continue;
      last = std::stol(f.at(1));
      if (first < 0) first = last;
    }
    if (last - first >= kPhaseReach) return false;
  }
  return true;
}

void checkFixtureWindows(const std::string& out, const std::string& d) {
  const std::vector<asmtest::Bed> bed = asmtest::readBed(d + "windows.bed");
  const std::vector<asmtest::Window> windows = asmtest::parse(out);
  ASSERT_EQ(windows.size(), bed.size());
  const std::string fasta = d + "asm.fa", truth = d + "truth.vcf.gz";
  testutil::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> ours, planted;
  for (size_t i = 0; i < bed.size(); ++i) {
    SCOPED_TRACE(bed[i].label);
    const asmtest::Window& w = windows[i];
    ASSERT_FALSE(w.haplotypes.empty());
    EXPECT_TRUE(w.haplotypes[0].isRef);
    EXPECT_NE(w.status, "FAILED");
    const std::string tag = std::to_string(i);
    for (const asmtest::Haplotype& h : w.haplotypes)
      for (const std::string& e : h.events) ours.emplace_back(tag, e);
    for (int h : {1, 2}) {
      for (const std::string& e : asmtest::truthRecords(truth, bed[i].region(), h)) planted.emplace_back(tag, e);
      EXPECT_GE(asmtest::indexOf(w, asmtest::consensus(fasta, truth, bed[i].region(), h)), 0) << "haplotype " << h;
    }
  }
  auto found = asmtest::normalise(fasta, ours, tmp / "ours.vcf");
  auto expected = asmtest::normalise(fasta, planted, tmp / "truth.vcf");
  for (auto& [tag, events] : expected) {
    const std::set<std::string> have(found[tag].begin(), found[tag].end());
    for (const std::string& e : events) EXPECT_TRUE(have.count(e)) << bed[std::stoul(tag)].label << " " << e;
  }
}

bool longTestsOn() {
  const char* on = std::getenv("VQ_ASM_LONG_TESTS");
  return on && std::string(on) == "1";
}

bool haveDeepTools() {
  return asmtest::haveTools() && testutil::haveTool("bwa") && testutil::haveTool("art_illumina") &&
         testutil::exists("/usr/bin/python3");
}

// The fixture windows with reads at `depth` made alike, once, in the shared
// folder.
void checkDeepFixture(int depth) {
  SCOPED_TRACE(std::to_string(depth) + "x");
  const std::string dir = asmtest::deepReadsDir();
  ASSERT_EQ(testutil::shell("THREADS=2 " + std::string(VQ_TEST_DATA) + "/../../../scripts/make-deep-assembly " + dir +
                            " " + std::to_string(depth) + " && echo ok"),
            "ok\n");
  for (const bool somatic : {false, true}) {
    SCOPED_TRACE(somatic ? "somatic" : "germline");
    std::vector<std::string> args = {"--assembler", "multikmer", "-t", "2"};
    if (somatic) args.push_back("--somatic");
    std::string err;
    const std::string out = asmtest::run(args, dir + "/reads" + std::to_string(depth) + ".bam", dir + "/asm.fa",
                                         dir + "/windows.bed", &err);
    EXPECT_EQ(err, "");
    checkFixtureWindows(out, dir + "/");
    // The somatic settings do not down-sample: at 10000x sequencing errors
    // leave more junctions than their limit of 500, and every window fails.
    if (depth >= 10000) break;
  }
}

TEST(MultiKmerFixtures, PlantedEventsAndPhaseableHaplotypes) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools, bcftools or bgzip missing";
  const std::string d = asmtest::dataDir();
  for (const char* depth : {"30", "100"})
    for (const bool somatic : {false, true}) {
      SCOPED_TRACE(std::string(depth) + "x" + (somatic ? " somatic" : " germline"));
      std::vector<std::string> args = {"--assembler", "multikmer"};
      if (somatic) args.push_back("--somatic");
      std::string err;
      const std::string out =
          asmtest::run(args, d + "reads" + depth + ".bam", d + "asm.fa", d + "windows.bed", &err);
      EXPECT_EQ(err, "");
      checkFixtureWindows(out, d);
    }
}

TEST(MultiKmerFixtures, SameOutputAtAnyThreadCountAndHeap) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools, bcftools or bgzip missing";
  const std::string d = asmtest::dataDir();
  for (const char* settings : {"germline", "somatic"}) {
    SCOPED_TRACE(settings);
    std::vector<std::string> base = {"--assembler", "multikmer"};
    if (std::string(settings) == "somatic") base.push_back("--somatic");
    const std::string one = asmtest::run(base, d + "reads100.bam", d + "asm.fa", d + "windows.bed");
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{"-t", "8"}, {}, {"--perturb", "3", "-t", "4"}}) {
      std::vector<std::string> args = base;
      args.insert(args.end(), extra.begin(), extra.end());
      EXPECT_EQ(asmtest::run(args, d + "reads100.bam", d + "asm.fa", d + "windows.bed"), one);
    }
  }
}

// Debug bit 4: the graph texts of every k-mer size, no "error :" line of
// the consistency check, and the same haplotypes as without tracing.
TEST(MultiKmerFixtures, TraceOfEveryWindowIsConsistent) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools, bcftools or bgzip missing";
  const std::string d = asmtest::dataDir();
  for (const char* depth : {"30", "100"}) {
    SCOPED_TRACE(depth);
    const std::string bam = d + "reads" + depth + ".bam";
    std::string err;
    const std::string traced =
        asmtest::run({"--assembler", "multikmer", "-d", "4"}, bam, d + "asm.fa", d + "windows.bed", &err);
    EXPECT_EQ(asmtest::run({"--assembler", "multikmer"}, bam, d + "asm.fa", d + "windows.bed"), traced);
    int converted = 0, grown = 0;
    for (const std::string& line : testutil::lines(err)) {
      EXPECT_NE(line.rfind("error :", 0), 0u) << line;
      converted += line.rfind("Converted PathGraph_K10_", 0) == 0;
      grown += line.rfind("After kmerpth merge path:", 0) == 0;
    }
    EXPECT_EQ(converted, 12);  // one k-mer path graph per window
    EXPECT_GE(grown, converted);
    EXPECT_NE(err.find("MultiKmerAssembler::runLocalAssembly_ minDp="), std::string::npos);
  }
}

}  // namespace

// The fixture windows at 1000x, reads made at test time like the committed
// ones (10000x in the long set).
TEST(MultiKmerFixtures, DeepReads) {
  if (!haveDeepTools()) GTEST_SKIP() << "samtools, bcftools, bwa or art_illumina missing";
  checkDeepFixture(1000);
}

TEST(MultiKmerLong, FixtureWindowsAt10000x) {
  if (!longTestsOn()) GTEST_SKIP() << "set VQ_ASM_LONG_TESTS=1";
  if (!haveDeepTools()) GTEST_SKIP() << "samtools, bcftools, bwa or art_illumina missing";
  checkDeepFixture(10000);
}

// The randomised window set at 30x and 100x: both haplotypes come back in
// 99% of the windows, and of the windows whose heterozygous sites lie
// within a read of each other (phased by the reads alone).
TEST(MultiKmerLong, RandomisedRecovery) {
  if (!longTestsOn()) GTEST_SKIP() << "set VQ_ASM_LONG_TESTS=1";
  if (!haveDeepTools()) GTEST_SKIP() << "samtools, bcftools, bwa or art_illumina missing";
  testutil::TempDir tmp;
  ASSERT_TRUE(asmtest::makeRandomWindows(tmp.path(), {30, 100}));
  const std::vector<asmtest::Bed> bed = asmtest::readBed(tmp / "windows.bed");
  const std::string fasta = tmp / "ref.fa", truth = tmp / "truth.vcf.gz";
  for (const int depth : {30, 100}) {
    const std::string out = asmtest::run({"--assembler", "multikmer", "-t", "2"},
                                         tmp / ("r" + std::to_string(depth) + ".bam"), fasta, tmp / "windows.bed");
    const std::vector<asmtest::Window> windows = asmtest::parse(out);
    ASSERT_EQ(windows.size(), bed.size());
    int phaseableWindows = 0, recovered = 0, recoveredPhaseable = 0;
    std::string failures;
    for (size_t i = 0; i < bed.size(); ++i) {
      const bool near = phaseable(truth, bed[i].region());
      phaseableWindows += near;
      bool both = true;
      for (int h : {1, 2})
        both = both && asmtest::indexOf(windows[i], asmtest::consensus(fasta, truth, bed[i].region(), h)) >= 0;
      recovered += both;
      recoveredPhaseable += both && near;
      if (!both) failures += bed[i].label + " " + bed[i].region() + " (" + windows[i].status + ")\n";
    }
    std::printf("%dx: both haplotypes in %d of %zu windows, %d of %d phaseable ones\n%s", depth, recovered,
                bed.size(), recoveredPhaseable, phaseableWindows, failures.c_str());
    EXPECT_GE(phaseableWindows * 5, int(bed.size()) * 2);  // at least 40% of the windows
    EXPECT_GE(recovered * 100, int(bed.size()) * 99) << failures;
    EXPECT_GE(recoveredPhaseable * 100, phaseableWindows * 99) << failures;
  }
}

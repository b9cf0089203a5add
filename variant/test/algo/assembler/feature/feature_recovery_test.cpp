// Recovery of the planted haplotypes of the assembly fixture windows by the
// feature-graph assembler, through asmregion: both true haplotypes are its
// two best colours (the first haplotypes after the reference), at 30x and
// 100x on the committed reads and at 1000x on reads made alike at test time
// (10000x in the long set).
//
// Where no read pair spans two groups of events (window_ends: 540 bases
// apart, fragments of 350), the reads cannot tell how the groups pair up:
// there the two best colours must hold the true events, in either pairing.
// The homopolymer, mixed and long_indels windows hold the reads that end
// inside an insertion, a deletion or the repeat around one, which show the
// reference there whatever their molecule holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/asmregion_testutil.h"

namespace {

const std::set<std::string> kUnlinked = {"window_ends"};

std::string script() { return std::string(VQ_TEST_DATA) + "/../../../scripts/make-deep-assembly"; }

// Checks every window of the fixture at one depth; `dir` holds asm.fa,
// truth.vcf.gz, windows.bed and reads<depth>.bam.
void checkDepth(const std::string& dir, int depth, const std::string& scratch) {
  SCOPED_TRACE(std::to_string(depth) + "x");
  const std::string fasta = dir + "asm.fa", truth = dir + "truth.vcf.gz";
  const std::vector<asmtest::Bed> bed = asmtest::readBed(dir + "windows.bed");
  const std::string out = asmtest::run({"--assembler", "feature", "-t", "2"},
                                       dir + "reads" + std::to_string(depth) + ".bam", fasta, dir + "windows.bed");
  const std::vector<asmtest::Window> windows = asmtest::parse(out);
  ASSERT_EQ(windows.size(), bed.size());
  for (size_t i = 0; i < bed.size(); ++i) {
    const asmtest::Window& w = windows[i];
    SCOPED_TRACE(bed[i].label);
    ASSERT_FALSE(w.haplotypes.empty());
    EXPECT_TRUE(w.haplotypes[0].isRef);
    std::set<std::string> alternatives;
    for (int h : {1, 2}) {
      const std::string bases = asmtest::consensus(fasta, truth, bed[i].region(), h);
      if (bases != w.haplotypes[0].bases) alternatives.insert(bases);
    }
    const size_t best = alternatives.size();
    ASSERT_GE(w.haplotypes.size(), best + 1) << w.status;
    if (kUnlinked.count(bed[i].label)) {
      // The true events, each group on one of the two best colours.
      std::vector<std::pair<std::string, std::string>> ours, planted;
      for (size_t k = 1; k <= best; ++k)
        for (const std::string& e : w.haplotypes[k].events) ours.emplace_back("w", e);
      for (int h : {1, 2})
        for (const std::string& e : asmtest::truthRecords(truth, bed[i].region(), h)) planted.emplace_back("w", e);
      EXPECT_EQ(asmtest::normalise(fasta, ours, scratch + ".ours.vcf"),
                asmtest::normalise(fasta, planted, scratch + ".truth.vcf"));
      continue;
    }
    std::set<std::string> first;
    for (size_t k = 1; k <= best; ++k) first.insert(w.haplotypes[k].bases);
    EXPECT_EQ(first, alternatives);
  }
  EXPECT_EQ(bed.size(), 12u);
}

bool haveDeepTools() {
  return asmtest::haveTools() && testutil::haveTool("bwa") && testutil::haveTool("art_illumina") &&
         testutil::exists("/usr/bin/python3");
}

// Reads at `depth` over the fixture windows, made once into the shared folder.
void makeDeep(int depth) {
  ASSERT_EQ(testutil::shell("THREADS=2 " + script() + " " + asmtest::deepReadsDir() + " " + std::to_string(depth) +
                            " && echo ok"),
            "ok\n");
}

TEST(FeatureRecovery, FixtureWindowsAt30And100And1000x) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools, bcftools or bgzip missing";
  testutil::TempDir tmp;
  for (int depth : {30, 100}) checkDepth(asmtest::dataDir(), depth, tmp / "norm");
  if (!haveDeepTools()) GTEST_SKIP() << "bwa or art_illumina missing: 1000x not made";
  makeDeep(1000);
  checkDepth(asmtest::deepReadsDir() + "/", 1000, tmp / "norm");
}

// The same bytes at one and eight threads, and with the heap moved under the
// assembler, soft-clip extension on and off.
TEST(FeatureRecovery, SameOutputAtAnyThreadCountAndHeap) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools, bcftools or bgzip missing";
  const std::string d = asmtest::dataDir();
  for (const char* extend : {"0", "1"}) {
    SCOPED_TRACE(std::string("fg_extend_softclip ") + extend);
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.end(), {"--assembler", "feature", "-e", "100", "--fg_extend_softclip", extend});
      return asmtest::run(args, d + "reads100.bam", d + "asm.fa", d + "windows.bed");
    };
    const std::string one = run({"-t", "1"});
    EXPECT_EQ(asmtest::parse(one).size(), 12u);
    EXPECT_EQ(run({"-t", "8"}), one);
    EXPECT_EQ(run({"-t", "8", "--perturb", "11"}), one);
    EXPECT_EQ(run({"-t", "1", "--perturb", "12"}), one);
  }
}

// Run with VQ_ASM_LONG_TESTS=1.
TEST(FeatureRecoveryLong, FixtureWindowsAt10000x) {
  const char* on = std::getenv("VQ_ASM_LONG_TESTS");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set VQ_ASM_LONG_TESTS=1";
  if (!haveDeepTools()) GTEST_SKIP() << "samtools, bcftools, bwa or art_illumina missing";
  testutil::TempDir tmp;
  makeDeep(10000);
  checkDepth(asmtest::deepReadsDir() + "/", 10000, tmp / "norm");
}

}  // namespace

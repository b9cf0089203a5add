// Recovery of planted haplotypes by asmregion on every fixture window at 30x
// and 100x: both true haplotypes (bcftools consensus -H 1 and -H 2) are among
// the first 2^b + 1 haplotypes, the reference first, b being the window's
// separate heterozygous bubbles; their events, normalised by bcftools norm,
// are the planted truth normalised alike.  The trimmed result of every window
// holds the reference of the haplotype region (samtools faidx), cuts without
// indel ends, each carrying exactly the events of an assembled haplotype
// inside the region.  A randomised set (long) asks for both haplotypes in 99%
// of windows at each depth.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "asmregion_testutil.h"

namespace {

struct Recovery {
  int windows = 0, recovered = 0;
  std::string failures;
};

// Checks every window of `bed` in asmregion's output; with `strict` each
// failure is a test failure, otherwise only counted.
Recovery checkRecovery(const std::string& out, const std::vector<asmtest::Bed>& bed, const std::string& fasta,
                       const std::string& truth, const std::string& scratch, bool strict) {
  const std::vector<asmtest::Window> windows = asmtest::parse(out);
  Recovery r;
  EXPECT_EQ(windows.size(), bed.size());
  if (windows.size() != bed.size()) return r;
  std::vector<std::pair<std::string, std::string>> ours, planted;
  std::vector<bool> found(bed.size(), true);
  for (size_t i = 0; i < bed.size(); ++i) {
    const asmtest::Window& w = windows[i];
    EXPECT_EQ(w.region, bed[i].region());
    ++r.windows;
    const int allowed = (1 << bed[i].bubbles) + 1;
    if (w.haplotypes.empty() || !w.haplotypes[0].isRef) {
      found[i] = false;
      r.failures += bed[i].label + ": no reference first (" + w.status + ")\n";
      continue;
    }
    for (int h : {1, 2}) {
      const std::string tag = std::to_string(i) + "h" + std::to_string(h);
      const int at = asmtest::indexOf(w, asmtest::consensus(fasta, truth, bed[i].region(), h));
      if (at < 0 || at >= allowed) {
        found[i] = false;
        r.failures += bed[i].label + " " + bed[i].region() + ": haplotype " + std::to_string(h) + " at " +
                      std::to_string(at) + " of " + std::to_string(w.haplotypes.size()) + ", allowed " +
                      std::to_string(allowed) + "\n";
        continue;
      }
      for (const std::string& e : w.haplotypes[at].events) ours.emplace_back(tag, e);
      for (const std::string& e : asmtest::truthRecords(truth, bed[i].region(), h)) planted.emplace_back(tag, e);
    }
  }
  // Events of the found haplotypes against the planted truth, both through
  // bcftools norm.
  auto normOurs = asmtest::normalise(fasta, ours, scratch + ".ours.vcf");
  auto normTruth = asmtest::normalise(fasta, planted, scratch + ".truth.vcf");
  for (size_t i = 0; i < bed.size(); ++i) {
    if (!found[i]) continue;
    bool same = true;
    for (int h : {1, 2}) {
      const std::string tag = std::to_string(i) + "h" + std::to_string(h);
      if (normOurs[tag] != normTruth[tag]) {
        same = false;
        std::string a, b;
        for (const auto& e : normOurs[tag]) a += e + " ";
        for (const auto& e : normTruth[tag]) b += e + " ";
        r.failures += bed[i].label + " " + bed[i].region() + " haplotype " + std::to_string(h) + ": events " + a +
                      "truth " + b + "\n";
      }
    }
    if (same) ++r.recovered;
  }
  if (strict) {
    EXPECT_EQ(r.recovered, r.windows) << r.failures;
  }
  return r;
}

}  // namespace

TEST(AsmregionRecovery, EveryFixtureWindowAtBothDepths) {
  if (!asmtest::haveTools()) GTEST_SKIP() << "asmregion, samtools, bcftools or bgzip missing";
  const std::string d = asmtest::dataDir();
  const std::vector<asmtest::Bed> bed = asmtest::readBed(d + "windows.bed");
  ASSERT_EQ(bed.size(), 12u);
  testutil::TempDir tmp;
  for (const char* depth : {"30", "100"}) {
    SCOPED_TRACE(std::string(depth) + "x");
    const std::string out = asmtest::run({"--trim"}, d + "reads" + depth + ".bam", d + "asm.fa", d + "windows.bed");
    checkRecovery(out, bed, d + "asm.fa", d + "truth.vcf.gz", tmp / "norm", true);

    // Trimming of every window's assembly.
    for (const asmtest::Window& w : asmtest::parse(out)) {
      SCOPED_TRACE(w.label);
      if (w.haplotypes.size() < 2) {
        EXPECT_EQ(w.trim, "none");
        continue;
      }
      const std::vector<std::string> regions = asmtest::split(w.trim);
      ASSERT_EQ(regions.size(), 3u) << w.trim;
      const std::string& region = regions[2];
      int references = 0;
      std::set<std::string> assembled;
      for (const asmtest::Haplotype& h : w.haplotypes) {
        // The events of an assembled haplotype inside the haplotype region.
        const size_t colon = region.find(':'), dash = region.find('-');
        const long from = std::stol(region.substr(colon + 1, dash - colon - 1)),
                   to = std::stol(region.substr(dash + 1));
        std::string inside;
        for (const std::string& e : h.events) {
          const std::vector<std::string> f = asmtest::split(e);
          const long pos = std::stol(f[1]);
          if (pos >= from && pos + long(f[2].size()) - 1 <= to) inside += e + ";";
        }
        assembled.insert(inside);
      }
      for (const asmtest::Haplotype& t : w.trimmed) {
        EXPECT_TRUE(t.cigar.back() != 'I' && t.cigar.back() != 'D') << t.cigar;
        const size_t first = t.cigar.find_first_not_of("0123456789");
        EXPECT_TRUE(t.cigar[first] != 'I' && t.cigar[first] != 'D') << t.cigar;
        if (t.isRef) {
          ++references;
          EXPECT_EQ(t.bases, asmtest::fastaSequence(testutil::shell("samtools faidx " + d + "asm.fa " + region)));
        }
        std::string own;
        for (const std::string& e : t.events) own += e + ";";
        EXPECT_TRUE(assembled.count(own)) << own;
      }
      EXPECT_EQ(references, 1);
    }
  }
}

// A randomised set of windows made at test time: both haplotypes in at least
// 99% of windows at each depth.  Run with VQ_ASM_LONG_TESTS=1.
TEST(AsmregionLong, RandomisedRecovery) {
  const char* on = std::getenv("VQ_ASM_LONG_TESTS");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set VQ_ASM_LONG_TESTS=1";
  if (!asmtest::haveTools() || !testutil::haveTool("bwa") || !testutil::haveTool("art_illumina"))
    GTEST_SKIP() << "samtools, bcftools, bwa or art_illumina missing";
  testutil::TempDir tmp;
  ASSERT_TRUE(asmtest::makeRandomWindows(tmp.path(), {30, 100}));
  const std::vector<asmtest::Bed> bed = asmtest::readBed(tmp / "windows.bed");
  for (const char* depth : {"30", "100"}) {
    std::string bam = "r";
    bam.append(depth).append(".bam");
    const std::string out = asmtest::run({"-t", "2"}, tmp / bam, tmp / "ref.fa", tmp / "windows.bed");
    const Recovery r = checkRecovery(out, bed, tmp / "ref.fa", tmp / "truth.vcf.gz", tmp / "norm", false);
    std::printf("%sx: both haplotypes recovered in %d of %d windows\n%s", depth, r.recovered, r.windows,
                r.failures.c_str());
    EXPECT_GE(r.recovered * 100, r.windows * 99) << depth << "x: " << r.recovered << " of " << r.windows << "\n"
                                                 << r.failures;
  }
}

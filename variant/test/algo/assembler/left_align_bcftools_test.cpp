// Left alignment of indels placed rightmost in homopolymers and tandem
// repeats, against `bcftools norm` on the same synthetic reference: of a
// CIGAR alone, and of a haplotype's CIGAR and events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "testutil.h"

namespace {

using testutil::shell;

struct Indel {
  bool deletion;
  int anchor;  // 1-based position of the base before the indel
  std::string ref, alt;
};

}  // namespace

TEST(LeftAlign, AgreesWithBcftoolsNorm) {
  if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
  std::mt19937 rng(2024);
  // Repeats separated by random spacers; each case puts one indel at the
  // right end of one repeat.
  std::string genome;
  struct Repeat {
    int start, unit, copies;
  };
  std::vector<Repeat> repeats;
  for (int k = 0; k < 40; ++k) {
    for (int s = 0; s < 25; ++s) genome += "ACGT"[rng() % 4];
    int unitLen = 1 + rng() % 4, copies = 3 + rng() % 6;
    std::string unit;
    for (int u = 0; u < unitLen; ++u) unit += "ACGT"[rng() % 4];
    repeats.push_back({int(genome.size()), unitLen, copies});
    for (int c = 0; c < copies; ++c) genome += unit;
  }
  for (int s = 0; s < 25; ++s) genome += "ACGT"[rng() % 4];

  testutil::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fa = dir / "ref.fa", vcf = dir / "in.vcf";
  {
    std::ofstream f(fa);
    f << ">chrT\n";
    for (size_t k = 0; k < genome.size(); k += 60) f << genome.substr(k, 60) << "\n";
  }
  std::vector<Indel> indels;
  std::ofstream v(vcf);
  v << "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=" << genome.size()
    << ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::vector<Cigar> cigars;
  std::vector<std::string> reads;
  for (const Repeat& r : repeats) {
    const int end = r.start + r.unit * r.copies;  // 0-based end of the repeat
    const int k = r.unit * (1 + rng() % 2);
    const bool deletion = rng() % 2 == 0 && k < r.unit * r.copies;
    std::string read;
    Cigar cigar;
    // Rightmost: the indel sits at the right end of the repeat.
    const int n = end;
    if (deletion) {
      read = genome.substr(0, end - k) + genome.substr(end);
      // The deleted bases are the last k of the repeat: place them at the
      // end, anchored on the base before them.
      cigar.pushMerge(end - k, CIGAR_M);
      cigar.pushMerge(k, CIGAR_D);
      cigar.pushMerge(genome.size() - end, CIGAR_M);
      v << "chrT\t" << end - k << "\t.\t" << genome.substr(end - k - 1, k + 1) << "\t" << genome[end - k - 1] << "\t.\t.\t.\n";
    } else {
      const std::string ins = genome.substr(end - k, k);
      read = genome.substr(0, n) + ins + genome.substr(n);
      cigar.pushMerge(n, CIGAR_M);
      cigar.pushMerge(k, CIGAR_I);
      cigar.pushMerge(genome.size() - n, CIGAR_M);
      v << "chrT\t" << n << "\t.\t" << genome[n - 1] << "\t" << genome[n - 1] << ins << "\t.\t.\t.\n";
    }
    cigars.push_back(cigar);
    reads.push_back(read);
  }
  v.close();
  const std::string out = testutil::quietTool("bcftools norm -f " + fa + " " + vcf + " | grep -v '^#'", nullptr,
                                              testutil::kBcftoolsNormSummary);
  std::istringstream lines(out);
  std::string line;
  size_t k = 0, moved = 0;
  for (; std::getline(lines, line) && k < cigars.size(); ++k) {
    std::istringstream fields(line);
    std::string chrom, id, refAllele, altAllele;
    int pos = 0;
    fields >> chrom >> pos >> id >> refAllele >> altAllele;
    Cigar left;
    leftAlignCigarSequentially(cigars[k], genome.data(), genome.size(), reads[k].data(), reads[k].size(), 0, 0, left,
                               false);
    ASSERT_EQ(left.size(), 3u) << cigarToString(left);
    moved += left != cigars[k];
    // The first M ends at the anchor base: its length is the VCF position.
    EXPECT_EQ(int(Cigar::getLength(left[0])), pos) << cigarToString(cigars[k]) << " -> " << cigarToString(left)
                                                   << " bcftools " << line;
  }
  EXPECT_EQ(k, cigars.size()) << "bcftools norm output:\n" << out;
  EXPECT_GT(moved, cigars.size() / 2);  // the cases exercise the shift
}

// 2,000 haplotypes of a synthetic reference, each with one indel of 1-50
// bases placed rightmost in a homopolymer or short tandem repeat: the CIGAR
// of the haplotype against its reference window, read back as events, gives
// the POS, REF and ALT that `bcftools norm` gives the rightmost record.
TEST(LeftAlign, HaplotypeEventsAgreeWithBcftoolsNorm) {
  if (!testutil::haveTool("bcftools")) GTEST_SKIP() << "bcftools not installed";
  std::mt19937 rng(77);
  auto randomBase = [&] { return "ACGT"[rng() % 4]; };
  constexpr int kCases = 2000, kFlank = 40;
  struct Case {
    int start, end;  // 0-based repeat [start, end)
    std::string unit;
    bool deletion;
    int length;
  };
  std::string genome;
  std::vector<Case> cases;
  for (int k = 0; k < kCases; ++k) {
    for (int s = 0; s < kFlank; ++s) genome += randomBase();
    Case c;
    const int unitLen = k % 3 == 0 ? 1 : 1 + int(rng() % 6);
    while (int(c.unit.size()) < unitLen) c.unit += randomBase();
    const int copies = std::max(2, (5 + int(rng() % 56)) / unitLen);
    c.start = int(genome.size());
    for (int n = 0; n < copies; ++n) genome += c.unit;
    c.end = int(genome.size());
    c.deletion = rng() % 2 == 0;
    c.length = 1 + int(rng() % 50);
    if (c.deletion) c.length = std::min(c.length, c.end - c.start);
    cases.push_back(c);
  }
  for (int s = 0; s < kFlank; ++s) genome += randomBase();

  testutil::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fa = dir / "ref.fa", vcf = dir / "in.vcf";
  {
    std::ofstream f(fa);
    f << ">chrT\n";
    for (size_t k = 0; k < genome.size(); k += 60) f << genome.substr(k, 60) << "\n";
    std::ofstream v(vcf);
    v << "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=" << genome.size()
      << ">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[k];
      const int anchor = c.deletion ? c.end - c.length - 1 : c.end - 1;  // 0-based
      std::string ref = genome.substr(anchor, 1), alt = ref;
      if (c.deletion) {
        ref += genome.substr(anchor + 1, c.length);
      } else {
        // The repeat continued by `length` bases, inserted after its end.
        for (int i = 0; i < c.length; ++i) alt += c.unit[(c.end - c.start + i) % c.unit.size()];
      }
      v << "chrT\t" << anchor + 1 << "\t" << k << "\t" << ref << "\t" << alt << "\t.\t.\t.\n";
    }
  }
  const std::string out = testutil::quietTool("bcftools norm -f " + fa + " " + vcf + " | grep -v '^#'", nullptr,
                                              testutil::kBcftoolsNormSummary);
  std::istringstream lines(out);
  std::string line;
  size_t checked = 0, shifted = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string chrom, refAllele, altAllele;
    int pos = 0;
    size_t id = 0;
    fields >> chrom >> pos >> id >> refAllele >> altAllele;
    ASSERT_LT(id, cases.size()) << line;
    const Case& c = cases[id];
    // The haplotype over a window of the repeat and its flanks.
    const int windowStart = c.start - kFlank, windowEnd = c.end + kFlank;
    const std::string window = genome.substr(windowStart, windowEnd - windowStart);
    std::string hap = genome.substr(windowStart, c.end - windowStart);
    if (c.deletion) {
      hap.resize(hap.size() - c.length);
    } else {
      for (int i = 0; i < c.length; ++i) hap += c.unit[(c.end - c.start + i) % c.unit.size()];
    }
    hap += genome.substr(c.end, windowEnd - c.end);
    Cigar cigar;
    ASSERT_TRUE(cigarForHaplotype(window.data(), window.size(), hap.data(), hap.size(), cigar)) << line;
    std::string refCopy = window;
    Haplotype refHap(refCopy.data(), refCopy.size(), {windowStart, windowEnd, "chrT"}, true);
    Haplotype alt(hap.data(), hap.size(), {windowStart, windowStart + int32_t(hap.size()), "chrT"}, false);
    alt.cigar = cigar;
    std::vector<HaplotypeEvent> events;
    alt.getEvents(refHap, events, 0);
    ASSERT_EQ(events.size(), 1u) << cigarToString(cigar) << " bcftools " << line;
    const HaplotypeEvent& e = events[0];
    EXPECT_EQ(e.type, c.deletion ? kEventDeletion : kEventInsertion) << line;
    EXPECT_EQ(e.loc.start + 1, pos) << cigarToString(cigar) << " bcftools " << line;
    EXPECT_EQ(genome.substr(e.loc.start, e.loc.end - e.loc.start), refAllele) << cigarToString(cigar) << " " << line;
    EXPECT_EQ(e.allele(), altAllele) << cigarToString(cigar) << " bcftools " << line;
    ++checked;
    shifted += pos < (c.deletion ? c.end - c.length : c.end);
  }
  EXPECT_EQ(checked, cases.size()) << "bcftools norm output:\n" << out.substr(0, 2000);
  EXPECT_GT(shifted, cases.size() / 2);  // the cases exercise the shift
}

// Left alignment of indels placed rightmost in homopolymers and tandem
// repeats, against `bcftools norm` on the same synthetic reference.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"

namespace {

struct Indel {
  bool deletion;
  int anchor;  // 1-based position of the base before the indel
  std::string ref, alt;
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(LeftAlign, AgreesWithBcftoolsNorm) {
  if (std::system("command -v bcftools >/dev/null 2>&1") != 0) GTEST_SKIP() << "bcftools not installed";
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

  char dir[] = "/tmp/vq_leftalignXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fa = std::string(dir) + "/ref.fa", vcf = std::string(dir) + "/in.vcf";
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
  const std::string out = run("bcftools norm -f " + fa + " " + vcf + " 2>/dev/null | grep -v '^#'");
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
  std::system(("rm -rf " + std::string(dir)).c_str());
}

// Hand-written gVCF inputs for the joint-genotyping tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace joint {

// The header of a gVCF as a haplotype caller writes it: the meta lines that
// make it a gVCF (NON_REF, END and a GQ band; left out when `gvcf` is
// false), INFO DP, the FORMAT keys of variant records and reference blocks,
// one contig line per (name, length), and the column line with `samples`.
inline std::string gvcfHeader(const std::vector<std::pair<std::string, size_t>>& contigs,
                              const std::vector<std::string>& samples, bool gvcf = true) {
  std::string t = "##fileformat=VCFv4.2\n";
  if (gvcf) {
    t += "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n";
    t += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n";
    t += "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";
    t += "##GVCFBlock20-100=minGQ=20(inclusive),maxGQ=100(exclusive)\n";
  }
  t += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n";
  t += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
  t += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n";
  t += "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n";
  t += "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n";
  t += "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP observed within the block\">\n";
  t += "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n";
  for (const auto& [name, length] : contigs)
    t += "##contig=<ID=" + name + ",length=" + std::to_string(length) + ">\n";
  t += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  if (!samples.empty()) t += "\tFORMAT";
  for (const std::string& s : samples) t += "\t" + s;
  return t + "\n";
}

// Writes `text` as `path` (BGZF, so the name ends in ".gz") with its tabix
// index.
inline void writeIndexed(const std::string& path, const std::string& text) {
  const std::string plain = path + ".txt";
  testutil::writeFile(plain, text);
  testutil::quietTool("bgzip -c " + testutil::quote(plain) + " > " + testutil::quote(path) + " && tabix -f -p vcf " +
                      testutil::quote(path));
}

}  // namespace joint

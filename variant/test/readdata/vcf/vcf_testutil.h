// Helpers of the VCF tests: shell commands, files, the fixture reference and
// a generator of sorted VCF records over it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace vcftest {

using testutil::haveTool;
using testutil::quote;
using testutil::shell;
using testutil::writeFile;

// Contig name -> upper-case sequence of a FASTA file.
inline std::map<std::string, std::string> readFasta(const std::string& path) {
  std::map<std::string, std::string> seqs;
  std::ifstream in(path);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '>') {
      name = line.substr(1, line.find_first_of(" \t") - 1);
      seqs[name];
    } else {
      for (char& c : line) c = char(std::toupper(static_cast<unsigned char>(c)));
      seqs[name] += line;
    }
  }
  return seqs;
}

inline const std::string& refPath() {
  static const std::string path = std::string(VQ_TEST_DATA) + "/ref/ref.fa";
  return path;
}

inline const std::map<std::string, std::string>& reference() {
  static const auto seqs = readFasta(refPath());
  return seqs;
}

// Contig order of the fixture reference.
inline const std::vector<std::string>& contigOrder() {
  static const std::vector<std::string> order = {"chr1", "chr2", "chrM"};
  return order;
}

// One generated record: its line (no line feed) and its span.
struct GenRecord {
  std::string contig;
  uint32_t start;
  uint32_t end;
  std::string line;
};

// Sorted records over the fixture reference: SNPs and short deletions with
// REF from the reference, and symbolic deletions with INFO END, some long
// enough to span several 16-kb windows.
inline std::vector<GenRecord> generateRecords(uint32_t seed, int perContig) {
  std::mt19937 rng(seed);
  std::vector<GenRecord> out;
  const char* bases = "ACGT";
  for (const std::string& contig : contigOrder()) {
    const std::string& seq = reference().at(contig);
    std::vector<uint32_t> starts;
    for (int i = 0; i < perContig; ++i) starts.push_back(uint32_t(rng() % (seq.size() - 200)));
    std::sort(starts.begin(), starts.end());
    for (uint32_t s : starts) {
      GenRecord r;
      r.contig = contig;
      r.start = s;
      std::ostringstream line;
      int kind = int(rng() % 10);
      std::string ref;
      if (kind < 6) {  // SNP
        ref = seq.substr(s, 1);
        char alt = bases[rng() % 4];
        if (alt == ref[0]) alt = alt == 'A' ? 'C' : 'A';
        r.end = s + 1;
        line << contig << '\t' << s + 1 << "\t.\t" << ref << '\t' << alt << "\t50\tPASS\tDP=" << rng() % 90
             << "\tGT:DP\t0/1:" << rng() % 40 << "\t1/1:" << rng() % 40;
      } else if (kind < 8) {  // short deletion
        size_t len = 2 + rng() % 12;
        ref = seq.substr(s, len);
        r.end = uint32_t(s + len);
        line << contig << '\t' << s + 1 << "\t.\t" << ref << '\t' << ref[0] << "\t30.5\tPASS\tDP=7"
             << "\tGT:DP\t0/1:3\t0/0:9";
      } else {  // symbolic deletion with END
        uint32_t len = kind == 8 ? 100 + rng() % 900 : 16384 + rng() % 40000;
        uint32_t end = std::min<uint32_t>(uint32_t(seq.size()), s + 1 + len);
        ref = seq.substr(s, 1);
        r.end = end;
        line << contig << '\t' << s + 1 << "\t.\t" << ref << "\t<DEL>\t20\tPASS\tEND=" << end
             << ";SVTYPE=DEL\tGT:DP\t0/1:5\t./.:.";
      }
      r.line = line.str();
      out.push_back(r);
    }
  }
  return out;
}

inline std::string headerText() {
  std::string h =
      "##fileformat=VCFv4.2\n"
      "##ALT=<ID=DEL,Description=\"Deletion\">\n"
      "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
      "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n";
  for (const std::string& c : contigOrder()) {
    h += "##contig=<ID=" + c + ",length=" + std::to_string(reference().at(c).size()) + ">\n";
  }
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample1\tsample2\n";
  return h;
}

// Random regions over the fixture contigs, as "contig:start-end" (1-based).
inline std::vector<std::string> randomRegions(uint32_t seed, int n) {
  std::mt19937 rng(seed);
  std::vector<std::string> regions;
  for (int i = 0; i < n; ++i) {
    const std::string& c = contigOrder()[rng() % 3];
    uint32_t len = uint32_t(reference().at(c).size());
    uint32_t s = 1 + rng() % len;
    uint32_t width = rng() % 4 == 0 ? 1 + rng() % 40000 : 1 + rng() % 3000;
    uint32_t e = std::min(len, s + width);
    regions.push_back(c + ":" + std::to_string(s) + "-" + std::to_string(e));
  }
  return regions;
}

}  // namespace vcftest

// Running asmregion and reading its output; the planted truth of a window
// through bcftools consensus and bcftools norm.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace asmtest {

inline std::string dataDir() { return std::string(VQ_TEST_DATA) + "/assembly/"; }
// Deep reads over the fixture windows, made once per build tree by
// scripts/make-deep-assembly and shared by the tests that need them.
inline std::string deepReadsDir() { return std::string(VQ_BUILD_DIR) + "/deep-assembly"; }
inline std::string program() { return std::string(VQ_BUILD_DIR) + "/variant/test/algo/assembler/asmregion"; }

// The tools the checks need, and the program itself.
inline bool haveTools() {
  return testutil::exists(program()) && testutil::haveTool("samtools") && testutil::haveTool("bcftools") &&
         testutil::haveTool("bgzip");
}

struct Haplotype {
  bool isRef = false;
  std::string score, cigar, bases;
  std::vector<std::string> events;  // "contig\tpos\tREF\tALT"
};

struct Window {
  std::string region, label, status;
  std::vector<Haplotype> haplotypes, trimmed;
  std::string trim;  // the T line's fields
};

struct Bed {
  std::string contig, label;
  int start = 0, end = 0, bubbles = 0;
  std::string region() const { return contig + ":" + std::to_string(start + 1) + "-" + std::to_string(end); }
};

inline std::vector<Bed> readBed(const std::string& path) {
  std::vector<Bed> out;
  for (const std::string& line : testutil::lines(testutil::readFile(path))) {
    std::istringstream in(line);
    Bed b;
    in >> b.contig >> b.start >> b.end >> b.label >> b.bubbles;
    out.push_back(b);
  }
  return out;
}

inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
  return f;
}

inline std::vector<Window> parse(const std::string& out) {
  std::vector<Window> windows;
  for (const std::string& line : testutil::lines(out)) {
    const std::vector<std::string> f = split(line);
    if (f.empty()) continue;
    if (f[0] == "W") {
      windows.push_back({f.at(1), f.at(2), f.at(3), {}, {}, {}});
    } else if (f[0] == "H" || f[0] == "TH") {
      auto& list = f[0] == "H" ? windows.back().haplotypes : windows.back().trimmed;
      list.push_back({f.at(2) == "R", f.at(3), f.at(4), f.at(5), {}});
    } else if (f[0] == "V" || f[0] == "TV") {
      auto& list = f[0] == "V" ? windows.back().haplotypes : windows.back().trimmed;
      list.at(std::stoul(f.at(1))).events.push_back(f.at(2) + "\t" + f.at(3) + "\t" + f.at(4) + "\t" + f.at(5));
    } else if (f[0] == "T") {
      windows.back().trim = line.substr(2);
    }
  }
  return windows;
}

// Runs asmregion; its output, with a failed run or any warning reported.
inline std::string run(const std::vector<std::string>& args, const std::string& bam, const std::string& fasta,
                       const std::string& bed, std::string* err = nullptr) {
  std::vector<std::string> argv = {program()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {bam, fasta, bed});
  const testutil::RunResult r = testutil::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  if (err) *err = r.err;
  return r.out;
}

inline std::string fastaSequence(const std::string& text) {
  std::string seq;
  for (const std::string& line : testutil::lines(text))
    if (!line.empty() && line[0] != '>') seq += line;
  return seq;
}

// Haplotype h (1 or 2) of a region: bcftools consensus of the truth.
inline std::string consensus(const std::string& fasta, const std::string& vcf, const std::string& region, int h) {
  return fastaSequence(testutil::shell("samtools faidx " + fasta + " " + region + " | bcftools consensus -H " +
                                       std::to_string(h) + " " + vcf + " 2>/dev/null"));
}

// The records "contig\tpos\tREF\tALT" normalised by bcftools norm -f, each
// tagged with an ID, returned by tag in sorted order.
inline std::map<std::string, std::vector<std::string>> normalise(
    const std::string& fasta, const std::vector<std::pair<std::string, std::string>>& taggedRecords,
    const std::string& scratch) {
  std::string vcf = "##fileformat=VCFv4.2\n";
  for (const std::string& line : testutil::lines(testutil::readFile(fasta + ".fai"))) {
    const std::vector<std::string> f = split(line);
    vcf += "##contig=<ID=" + f.at(0) + ",length=" + f.at(1) + ">\n";
  }
  vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::vector<std::pair<std::string, std::string>> sorted = taggedRecords;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    const auto fa = split(a.second), fb = split(b.second);
    return std::make_pair(fa.at(0), std::stol(fa.at(1))) < std::make_pair(fb.at(0), std::stol(fb.at(1)));
  });
  for (const auto& [tag, rec] : sorted) {
    const std::vector<std::string> f = split(rec);
    vcf += f.at(0) + "\t" + f.at(1) + "\t" + tag + "\t" + f.at(2) + "\t" + f.at(3) + "\t.\t.\t.\n";
  }
  testutil::writeFile(scratch, vcf);
  std::map<std::string, std::vector<std::string>> out;
  const std::string normed =
      testutil::shell("bcftools norm -f " + fasta + " " + scratch + " 2>/dev/null | grep -v '^#'");
  for (const std::string& line : testutil::lines(normed)) {
    const std::vector<std::string> f = split(line);
    out[f.at(2)].push_back(f.at(0) + ":" + f.at(1) + ":" + f.at(3) + ">" + f.at(4));
  }
  for (auto& [tag, list] : out) std::sort(list.begin(), list.end());
  return out;
}

// The truth records of haplotype h (1 or 2) inside a region.
inline std::vector<std::string> truthRecords(const std::string& vcf, const std::string& region, int h) {
  std::vector<std::string> out;
  const std::string text = testutil::shell("bcftools view -H -r " + region + " " + vcf);
  for (const std::string& line : testutil::lines(text)) {
    const std::vector<std::string> f = split(line);
    const std::string& gt = f.at(9);
    if (gt.at(h == 1 ? 0 : 2) != '1') continue;
    out.push_back(f.at(0) + "\t" + f.at(1) + "\t" + f.at(3) + "\t" + f.at(4));
  }
  return out;
}

// The randomised window set of the long recovery tests, made in `dir`:
// ref.fa (contig "rnd"), truth.vcf.gz and windows.bed from make_fixtures.py
// (seed 4242, 200 windows), and r<depth>.bam for each depth: ART 2x150
// pairs from both haplotypes aligned by bwa mem.  True when made.
inline bool makeRandomWindows(const std::string& dir, const std::vector<int>& depths) {
  const std::string script = std::string(VQ_TEST_DATA) + "/../../../scripts/make_fixtures.py";
  std::string list;
  for (int d : depths) list += " " + std::to_string(d);
  const std::string make =
      "cd " + dir + " && /usr/bin/python3 " + script +
      " assembly-windows --seed 4242 --random 200 --contig rnd --fasta ref.fa --vcf truth.vcf --bed windows.bed"
      " --hap-prefix hap && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && bgzip -f truth.vcf &&"
      " tabix -p vcf truth.vcf.gz && for depth in" + list + "; do for h in 1 2; do art_illumina -ss HS25 -p -l 150"
      " -m 350 -s 30 -na -q -i hap$h.fa -f $((depth / 2)) -rs $((depth + h)) -o a$depth.$h. >/dev/null 2>&1;"
      " done; cat a$depth.1.1.fq a$depth.2.1.fq > r1.fq; cat a$depth.1.2.fq a$depth.2.2.fq > r2.fq;"
      " bwa mem -t 2 -R '@RG\\tID:r\\tSM:r' ref.fa r1.fq r2.fq 2>/dev/null | samtools sort --no-PG -o r$depth.bam -"
      " && samtools index r$depth.bam; done && echo ok";
  return testutil::shell(make) == "ok\n";
}

// Index of the haplotype with these bases, or -1.
inline int indexOf(const Window& w, const std::string& bases) {
  for (size_t i = 0; i < w.haplotypes.size(); ++i)
    if (w.haplotypes[i].bases == bases) return static_cast<int>(i);
  return -1;
}

}  // namespace asmtest

// The multi-k-mer assembler against the read-threading one on simple
// windows: one planted event (SNV, indel of 1 to 30 bases, a repeat-unit
// change), error-free reads tiled over both haplotypes and aligned with bwa
// mem.  Both assemblers must return the same haplotype sequences, the
// planted haplotypes among them, with the same events after bcftools norm,
// in either CIGAR mode.  Two heterozygous sites 60 bases apart on one
// haplotype come back as that pair only, never crossed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/asmregion_testutil.h"

namespace {

struct Edit {
  int pos;  // 0-based in the contig
  std::string ref, alt;
};

struct Case {
  const char* name;
  std::vector<Edit> hap1, hap2;  // the contig's two haplotypes
  bool crossedByReadThreading = false;
};

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

std::string apply(const std::string& ref, std::vector<Edit> edits) {
  std::string out = ref;
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.pos > b.pos; });
  for (const Edit& e : edits) {
    EXPECT_EQ(out.substr(static_cast<size_t>(e.pos), e.ref.size()), e.ref);
    out.replace(static_cast<size_t>(e.pos), e.ref.size(), e.alt);
  }
  return out;
}

// A 2000-base contig with a (CA)x8 repeat at 1000; the window is [700, 1300).
const std::string& contig() {
  static const std::string c = [] {
    std::string s = randomBases(2000, 7);
    s.replace(1000, 16, "CACACACACACACACA");
    return s;
  }();
  return c;
}

std::string at(int pos, size_t n) { return contig().substr(static_cast<size_t>(pos), n); }

std::vector<Case> cases() {
  const std::string& c = contig();
  auto other = [&](int pos) { return std::string(1, c[static_cast<size_t>(pos)] == 'A' ? 'G' : 'A'); };
  return {
      {"het_snv", {{900, at(900, 1), other(900)}}, {}},
      {"hom_snv", {{900, at(900, 1), other(900)}}, {{900, at(900, 1), other(900)}}},
      {"het_del_1", {{950, at(950, 2), at(950, 1)}}, {}},
      {"het_ins_12", {{950, at(950, 1), at(950, 1) + "GATTACAGATTA"}}, {}},
      {"hom_del_30", {{880, at(880, 31), at(880, 1)}}, {{880, at(880, 31), at(880, 1)}}},
      {"het_ins_30", {{1100, at(1100, 1), at(1100, 1) + randomBases(30, 99)}}, {}},
      {"str_unit_gain", {{999, at(999, 1), at(999, 1) + "CA"}}, {}},
      {"str_unit_loss", {{999, at(999, 3), at(999, 1)}}, {}},
      {"phased_pair_60", {{880, at(880, 1), other(880)}, {940, at(940, 1), other(940)}}, {}, true},
  };
}

// Reads of 150 bases every 3 bases over each haplotype, error-free, aligned
// with bwa mem; the files are made in `dir`.
void makeWindow(const testutil::TempDir& dir, const Case& c) {
  const std::string h1 = apply(contig(), c.hap1), h2 = apply(contig(), c.hap2);
  testutil::writeFile(dir / "ref.fa", ">w\n" + contig() + "\n");
  std::string fq;
  int n = 0;
  for (const std::string* h : {&h1, &h2})
    for (size_t p = 0; p + 150 <= h->size(); p += 3)
      fq += "@r" + std::to_string(n++) + "\n" + h->substr(p, 150) + "\n+\n" + std::string(150, 'I') + "\n";
  testutil::writeFile(dir / "reads.fq", fq);
  testutil::writeFile(dir / "window.bed", "w\t700\t1300\tcase\t1\n");
  // Truth as a VCF for bcftools consensus and the event comparison.
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=w,length=2000>\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n";
  std::vector<std::pair<Edit, std::string>> records;
  for (const Edit& e : c.hap1) {
    const bool both = std::any_of(c.hap2.begin(), c.hap2.end(), [&](const Edit& f) { return f.pos == e.pos; });
    records.push_back({e, both ? "1|1" : "1|0"});
  }
  for (const Edit& e : c.hap2)
    if (std::none_of(c.hap1.begin(), c.hap1.end(), [&](const Edit& f) { return f.pos == e.pos; }))
      records.push_back({e, "0|1"});
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first.pos < b.first.pos; });
  for (const auto& [e, gt] : records)
    vcf += "w\t" + std::to_string(e.pos + 1) + "\t.\t" + e.ref + "\t" + e.alt + "\t.\tPASS\t.\tGT\t" + gt + "\n";
  testutil::writeFile(dir / "truth.vcf", vcf);
  const std::string made = testutil::shell(
      "cd " + dir.path() +
      " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && bwa mem -R '@RG\\tID:r\\tSM:r' ref.fa reads.fq "
      "2>/dev/null | samtools sort --no-PG -o reads.bam - 2>/dev/null && samtools index reads.bam && bgzip -f "
      "truth.vcf && tabix -p vcf truth.vcf.gz && echo ok");
  ASSERT_EQ(made, "ok\n");
}

std::set<std::string> sequences(const asmtest::Window& w) {
  std::set<std::string> out;
  for (const asmtest::Haplotype& h : w.haplotypes) out.insert(h.bases);
  return out;
}

// Every haplotype's events through bcftools norm, one sorted list each.
std::set<std::vector<std::string>> normalisedEvents(const asmtest::Window& w, const std::string& fasta,
                                                    const std::string& scratch) {
  std::vector<std::pair<std::string, std::string>> tagged;
  for (size_t i = 0; i < w.haplotypes.size(); ++i)
    for (const std::string& e : w.haplotypes[i].events) tagged.emplace_back("h" + std::to_string(i), e);
  auto normed = asmtest::normalise(fasta, tagged, scratch);
  std::set<std::vector<std::string>> out;
  for (size_t i = 0; i < w.haplotypes.size(); ++i) out.insert(normed["h" + std::to_string(i)]);
  return out;
}

TEST(MultiKmerAgreement, SimpleWindowsMatchReadThreading) {
  if (!asmtest::haveTools() || !testutil::haveTool("bwa") || !testutil::haveTool("tabix"))
    GTEST_SKIP() << "asmregion, samtools, bcftools, bgzip, tabix or bwa missing";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    makeWindow(dir, c);
    const std::string bam = dir / "reads.bam", fasta = dir / "ref.fa", bed = dir / "window.bed";
    const auto rt = asmtest::parse(asmtest::run({}, bam, fasta, bed));
    ASSERT_EQ(rt.size(), 1u);
    std::set<std::string> truth;
    for (int h : {1, 2}) truth.insert(asmtest::consensus(fasta, dir / "truth.vcf.gz", "w:701-1300", h));
    for (const char* coalign : {"0", "1"}) {
      SCOPED_TRACE(std::string("coalign ") + coalign);
      std::string err;
      const auto mk = asmtest::parse(asmtest::run({"--assembler", "multikmer", "--coalign", coalign}, bam, fasta, bed, &err));
      ASSERT_EQ(mk.size(), 1u);
      EXPECT_EQ(err, "");
      const std::set<std::string> ours = sequences(mk[0]);
      for (const std::string& t : truth) EXPECT_TRUE(ours.count(t)) << t;
      // The reference plus the planted haplotypes, nothing else.
      std::set<std::string> expected = truth;
      expected.insert(asmtest::fastaSequence(testutil::shell("samtools faidx " + fasta + " w:701-1300")));
      EXPECT_EQ(ours, expected);
      if (c.crossedByReadThreading) {
        // The read-threading graph also offers the crossed pair.
        EXPECT_GT(sequences(rt[0]).size(), ours.size());
        for (const std::string& s : ours) EXPECT_TRUE(sequences(rt[0]).count(s));
        continue;
      }
      EXPECT_EQ(ours, sequences(rt[0]));
      EXPECT_EQ(normalisedEvents(mk[0], fasta, dir / "mk.vcf"), normalisedEvents(rt[0], fasta, dir / "rt.vcf"));
    }
  }
}

}  // namespace

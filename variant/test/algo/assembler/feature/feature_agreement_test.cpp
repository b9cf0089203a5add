// The feature-graph assembler against the read-threading one and the planted
// truth, through asmregion: error-free reads tiled from both haplotypes of a
// window and aligned with bwa mem.  On one SNV, indel or STR unit change
// both return the same haplotypes, with the same events after bcftools
// norm; two heterozygous sites 60 bases apart come back as the phased pair
// alone.  With fg_extend_softclip 1, the reads bwa soft-clips at a long
// insertion or deletion add their support to its alleles.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/asmregion_testutil.h"
#include "algo/assembler/feature/feature_fixture.h"

namespace {

struct Change {
  int hap;  // 1, 2 or 3 for both
  size_t at;
  std::string ref, alt;
};

// hap (1 or 2) of `ref` with the changes applied, right to left.
std::string apply(const std::string& ref, const std::vector<Change>& changes, int hap) {
  std::string s = ref;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it)
    if (it->hap & hap) s = s.substr(0, it->at) + it->alt + s.substr(it->at + it->ref.size());
  return s;
}

struct Result {
  std::set<std::string> haplotypes;  // non-reference bases
  std::vector<std::string> ranked;   // the same in output order
  std::vector<std::pair<std::string, std::string>> events;
};

// Events are tagged by their haplotype's place among the sorted bases, so
// that equal haplotype sets tag alike whatever order they came in.
Result read(const std::string& out) {
  Result r;
  const std::vector<asmtest::Window> windows = asmtest::parse(out);
  EXPECT_EQ(windows.size(), 1u);
  if (windows.empty()) return r;
  for (const asmtest::Haplotype& h : windows[0].haplotypes)
    if (!h.isRef) r.haplotypes.insert(h.bases), r.ranked.push_back(h.bases);
  for (const asmtest::Haplotype& h : windows[0].haplotypes) {
    if (h.isRef) continue;
    const auto at = std::distance(r.haplotypes.begin(), r.haplotypes.find(h.bases));
    for (const std::string& e : h.events) r.events.emplace_back("h" + std::to_string(at), e);
  }
  return r;
}

// ref.fa (indexed for samtools and bwa) holding `ref` as contig w, and
// w.bed with the window [940, 1060).
bool writeWindow(const testutil::TempDir& tmp, const std::string& ref) {
  testutil::writeFile(tmp / "ref.fa", ">w\n" + ref + "\n");
  testutil::writeFile(tmp / "w.bed", "w\t940\t1060\n");
  return testutil::shell("cd " + tmp.path() + " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && echo ok") ==
         "ok\n";
}

TEST(FeatureAgreement, SimpleWindowsAssembleAsWithReadThreading) {
  if (!asmtest::haveTools() || !testutil::haveTool("bwa")) GTEST_SKIP() << "asmregion, samtools, bcftools or bwa missing";
  std::string ref = featuretest::randomBases(2000, 17);
  ref.replace(1000, 12, "CACACACACACA");  // a short tandem repeat for the unit change
  struct Case {
    const char* what;
    std::vector<Change> changes;
    bool phasedPairOnly;
    // Reads ending inside the repeat, which bwa aligns with mismatches
    // instead of the gained unit, form one more colour below the truth.
    bool endArtefacts = false;
  };
  const std::vector<Case> cases = {
      {"heterozygous SNV", {{1, 990, ref.substr(990, 1), ref[990] == 'A' ? "G" : "A"}}, false},
      {"homozygous SNV", {{3, 990, ref.substr(990, 1), ref[990] == 'A' ? "G" : "A"}}, false},
      {"one-base deletion", {{1, 980, ref.substr(980, 2), ref.substr(980, 1)}}, false},
      {"12-base deletion", {{2, 970, ref.substr(970, 13), ref.substr(970, 1)}}, false},
      {"30-base insertion", {{1, 975, ref.substr(975, 1), ref.substr(975, 1) + featuretest::randomBases(30, 99)}},
       false},
      {"STR unit gained", {{1, 1000, "C", "CCA"}}, false, true},
      {"two heterozygous SNVs 60 apart in trans",
       {{1, 960, ref.substr(960, 1), ref[960] == 'A' ? "G" : "A"},
        {2, 1020, ref.substr(1020, 1), ref[1020] == 'A' ? "G" : "A"}},
       true},
  };
  testutil::TempDir tmp;
  ASSERT_TRUE(writeWindow(tmp, ref));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 150-base reads every 3 bases from each haplotype, both strands.
    std::string fq;
    int n = 0;
    for (int hap : {1, 2}) {
      const std::string h = apply(ref, c.changes, hap);
      for (size_t at = 0; at + 150 <= h.size(); at += 3) {
        std::string seq = h.substr(at, 150);
        if (n % 2) {
          std::string rc(seq.rbegin(), seq.rend());
          for (char& b : rc) b = b == 'A' ? 'T' : b == 'C' ? 'G' : b == 'G' ? 'C' : 'A';
          seq = rc;
        }
        fq += "@r" + std::to_string(n++) + "\n" + seq + "\n+\n" + std::string(150, 'I') + "\n";
      }
    }
    testutil::writeFile(tmp / "r.fq", fq);
    ASSERT_EQ(testutil::shell("cd " + tmp.path() + " && bwa mem -R '@RG\\tID:r\\tSM:r' ref.fa r.fq 2>/dev/null | "
                              "samtools sort --no-PG -o r.bam - && samtools index r.bam && echo ok"),
              "ok\n");
    const std::string threading = asmtest::run({"-e", "100"}, tmp / "r.bam", tmp / "ref.fa", tmp / "w.bed");
    const std::string feature =
        asmtest::run({"-e", "100", "--assembler", "feature"}, tmp / "r.bam", tmp / "ref.fa", tmp / "w.bed");
    const Result ours = read(feature), theirs = read(threading);
    // The truth inside the assembled window [840, 1160).
    std::set<std::string> truth;
    for (int hap : {1, 2}) {
      const std::string h = apply(ref, c.changes, hap);
      const std::string window = h.substr(840, h.size() - ref.size() + 320);
      if (window != ref.substr(840, 320)) truth.insert(window);
    }
    if (c.endArtefacts) {
      ASSERT_GE(ours.ranked.size(), truth.size());
      EXPECT_EQ(std::set<std::string>(ours.ranked.begin(), ours.ranked.begin() + long(truth.size())), truth);
      EXPECT_EQ(theirs.haplotypes, truth);
      continue;
    }
    EXPECT_EQ(ours.haplotypes, truth);
    if (c.phasedPairOnly) {
      for (const std::string& h : truth) EXPECT_TRUE(theirs.haplotypes.count(h));
      continue;
    }
    EXPECT_EQ(ours.haplotypes, theirs.haplotypes);
    // The same events after bcftools norm, haplotype by haplotype.
    EXPECT_EQ(asmtest::normalise(tmp / "ref.fa", ours.events, tmp / "ours.vcf"),
              asmtest::normalise(tmp / "ref.fa", theirs.events, tmp / "theirs.vcf"));
  }
}

// Support of the allele of `length` characters (0: the deletion, printed
// "-") at `pos` in the trace's first "Features at" line of that position,
// 0 when absent.
int traceSupport(const std::string& trace, const std::string& contig, long pos, size_t length) {
  const std::string head = "Features at " + contig + ":" + std::to_string(pos) + "(";
  const size_t at = trace.find(head);
  if (at == std::string::npos) return 0;
  std::istringstream fields(trace.substr(at + head.size(), trace.find('\n', at) - at - head.size()));
  std::string f;
  fields >> f;  // the reference base and observations
  while (fields >> f) {
    const size_t open = f.find('(');
    const std::string allele = f.substr(0, open);
    if (length == 0 ? allele == "-" : allele.size() == length) return std::stoi(f.substr(open + 1));
  }
  return 0;
}

TEST(FeatureAgreement, SoftClipsAtLongIndelsAddTheirSupport) {
  if (!asmtest::haveTools() || !testutil::haveTool("bwa")) GTEST_SKIP() << "asmregion, samtools, bcftools or bwa missing";
  const std::string ref = featuretest::randomBases(2000, 17);
  const std::string inserted = featuretest::randomBases(40, 7);
  struct Case {
    const char* what;
    std::string hap;
    long site;      // 0-based position of the event's allele
    size_t length;  // of the allele: inserted bases and the site's base, 0 for a deletion
  };
  const std::vector<Case> cases = {
      // The inserted bases end with the base before them: bwa places the
      // insertion one base to the left.
      {"40-base insertion", ref.substr(0, 980) + inserted + ref.substr(980), 979, 41},
      {"50-base deletion", ref.substr(0, 1000) + ref.substr(1050), 1000, 0},
  };
  testutil::TempDir tmp;
  ASSERT_TRUE(writeWindow(tmp, ref));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Error-free 2x150 pairs of 350-base fragments every 2 bases from the
    // changed haplotype and the reference; bwa's default clipping penalty
    // soft-clips the reads that end shortly past the event.
    std::string fq1, fq2;
    int n = 0;
    for (const std::string& h : {c.hap, ref})
      for (size_t at = 0; at + 350 <= h.size(); at += 2, ++n) {
        std::string a = h.substr(at, 150), b = h.substr(at + 200, 150);
        std::reverse(b.begin(), b.end());
        for (char& x : b) x = x == 'A' ? 'T' : x == 'C' ? 'G' : x == 'G' ? 'C' : 'A';
        if (n % 2) std::swap(a, b);
        fq1 += "@p" + std::to_string(n) + "\n" + a + "\n+\n" + std::string(150, 'I') + "\n";
        fq2 += "@p" + std::to_string(n) + "\n" + b + "\n+\n" + std::string(150, 'I') + "\n";
      }
    testutil::writeFile(tmp / "r1.fq", fq1);
    testutil::writeFile(tmp / "r2.fq", fq2);
    ASSERT_EQ(testutil::shell("cd " + tmp.path() + " && bwa mem -R '@RG\\tID:r\\tSM:r' ref.fa r1.fq r2.fq 2>/dev/null | "
                              "samtools sort --no-PG -o r.bam - && samtools index r.bam && echo ok"),
              "ok\n");
    // Reads with 10 or more clipped bases over the window.
    const int clipped = std::stoi(testutil::shell("samtools view " + tmp.path() +
                                                  "/r.bam w:941-1060 | awk '$6 ~ /[0-9][0-9]+S/' | wc -l"));
    ASSERT_GT(clipped, 20);
    const std::string truth = c.hap.substr(840, c.hap.size() - ref.size() + 320);
    int support[2] = {0, 0};
    for (int extend : {0, 1}) {
      std::string err;
      const std::string out = asmtest::run({"-e", "100", "--assembler", "feature", "-d", "4", "--fg_extend_softclip",
                                            std::to_string(extend)},
                                           tmp / "r.bam", tmp / "ref.fa", tmp / "w.bed", &err);
      const std::vector<asmtest::Window> windows = asmtest::parse(out);
      ASSERT_EQ(windows.size(), 1u);
      ASSERT_GE(windows[0].haplotypes.size(), 2u);
      EXPECT_EQ(windows[0].haplotypes[1].bases, truth) << "extension " << extend;
      support[extend] = traceSupport(err, "w", c.site, c.length);
    }
    EXPECT_GT(support[0], 0);
    EXPECT_GE(support[1] - support[0], clipped / 2) << support[0] << " -> " << support[1] << ", " << clipped
                                                    << " clipped reads";
  }
}

}  // namespace

// Trimming the true haplotypes of every fixture window (bcftools consensus of
// the planted truth): the reference cut is samtools faidx of the haplotype
// region, each cut carries exactly its haplotype's events inside that region,
// and no cut begins or ends in an indel.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/TrimAssembly.h"
#include "testutil.h"

namespace {

// `windows.bed`, `asm.fa` and `truth.vcf.gz` are all read from this directory.
const std::string kData = std::string(VQ_TEST_DATA) + "/assembly/";

struct BedWindow {
  std::string contig, label;
  int32_t start, end;
};

// Each line is read as contig, start, end and label, in that order.
std::vector<BedWindow> fixtureWindows() {
  std::vector<BedWindow> out;
  for (const std::string& line : testutil::lines(testutil::readFile(kData + "windows.bed"))) {
    std::istringstream in(line);
    BedWindow w;
    in >> w.contig >> w.start >> w.end >> w.label;
    out.push_back(w);
  }
  return out;
}

// The sequence of a one-record FASTA text.
std::string fastaSequence(const std::string& text) {
  std::string seq;
  for (const std::string& line : testutil::lines(text))
    if (!line.empty() && line[0] != '>') seq += line;
  return seq;
}

// A 0-based half-open [start, end) becomes the 1-based inclusive region samtools expects. Example:
// start 1000, end 1500 asks for "contig:1001-1500", which is 500 bases.
std::string faidx(const std::string& contig, int32_t start, int32_t end) {
  return fastaSequence(testutil::shell("samtools faidx " + kData + "asm.fa " + contig + ":" + std::to_string(start + 1) +
                                       "-" + std::to_string(end)));
}

// Each event is rendered as type@location/allele plus a space, so whole event lists compare as
// strings. With `inside`, only events lying wholly within the region are kept; with null, all are
// kept.
std::string eventText(const std::vector<HaplotypeEvent>& events, const GenomeLoc* inside) {
  std::string s;
  for (const HaplotypeEvent& e : events) {
    if (inside && (e.loc.start < inside->start || e.loc.end > inside->end)) continue;
    s += std::to_string(e.type) + "@" + e.loc.toString() + "/" + e.allele() + " ";
  }
  return s;
}

// Substitutions never count; an indel counts when it crosses either edge of the region, e.g. one
// spanning from region.start - 1 to region.start + 2.
bool straddles(const std::vector<HaplotypeEvent>& events, const GenomeLoc& region) {
  for (const HaplotypeEvent& e : events) {
    if (e.type == kEventSubstitution) continue;
    if ((e.loc.start < region.start && e.loc.end > region.start) || (e.loc.start < region.end && e.loc.end > region.end))
      return true;
  }
  return false;
}

}  // namespace

TEST(TrimFixture, TrueHaplotypesOfEveryWindow) {
  // Both tools are run through the shell, so the test is skipped rather than failed without them.
  if (!testutil::haveTool("samtools") || !testutil::haveTool("bcftools")) GTEST_SKIP() << "samtools or bcftools missing";
  const std::vector<BedWindow> windows = fixtureWindows();
  // The fixture must hold exactly 12 windows.
  ASSERT_EQ(windows.size(), 12u);
  TrimParam germline, gvcf, masked;
  gvcf.useVariantSpan = true;
  masked.maskIndels = true;
  for (const BedWindow& w : windows) {
    std::string ref = faidx(w.contig, w.start, w.end);
    ASSERT_EQ(ref.size(), size_t(w.end - w.start)) << w.label;
    std::vector<std::string> bases = {ref};
    for (int h : {1, 2}) {
      // `bcftools consensus -H 1` and `-H 2` apply the first and second haplotype of the truth
      // calls to the window's sequence.
      bases.push_back(fastaSequence(testutil::shell("samtools faidx " + kData + "asm.fa " + w.contig + ":" +
                                                    std::to_string(w.start + 1) + "-" + std::to_string(w.end) +
                                                    " | bcftools consensus -H " + std::to_string(h) + " " + kData +
                                                    "truth.vcf.gz 2>/dev/null")));
    }
    // `haps` is sized before any pointer is taken and is never resized, so the pointers stored in
    // `all` stay valid.
    std::vector<Haplotype> haps(3);
    std::vector<Haplotype*> all;
    std::vector<std::vector<HaplotypeEvent>> events(3);
    for (size_t k = 0; k < 3; ++k) {
      Haplotype& h = haps[k];
      h.bases = bases[k].data();
      h.len = bases[k].size();
      h.loc = {w.start, w.end, w.contig.c_str()};
      h.isRef = k == 0;
      if (k == 0) {
        // The reference is a single M run over the whole window.
        h.cigar = {Cigar::element(static_cast<uint32_t>(ref.size()), CIGAR_M)};
      } else {
        // Each alternate is aligned to the reference to get its CIGAR; a false return fails the
        // window.
        ASSERT_TRUE(cigarForHaplotype(ref.data(), ref.size(), h.bases, h.len, h.cigar)) << w.label;
      }
      all.push_back(&h);
    }
    // Every haplotype's events, including the reference's own, are taken against `haps[0]`.
    for (size_t k = 0; k < 3; ++k) haps[k].getEvents(haps[0], events[k], 0);
    // The active region is the window minus 100 bases at each end.
    const GenomeLoc active{w.start + 100, w.end - 100, w.contig.c_str()};
    for (const TrimParam* param : {&germline, &gvcf, &masked}) {
      const std::string what = w.label + (param == &gvcf ? " gVCF" : param == &masked ? " masked" : "");
      GenomeLoc trimmedActive{}, extended{};
      std::vector<Haplotype*> cut;
      trimAssembly(*param, active, 100, &haps[0], all, {}, trimmedActive, extended, cut, nullptr);
      // The window labelled "reference" must give no cuts under any parameter set.
      if (w.label == "reference") {
        EXPECT_TRUE(cut.empty()) << what;
        continue;
      }
      ASSERT_FALSE(cut.empty()) << what;
      // All cuts must share one region, so the first cut's region stands for all of them.
      const GenomeLoc region = cut[0]->loc;
      std::set<std::string> want, got;
      for (size_t k = 0; k < 3; ++k)
        if (!straddles(events[k], region)) want.insert(eventText(events[k], &region));
      int references = 0;
      for (Haplotype* c : cut) {
        EXPECT_EQ(c->loc.start, region.start) << what;
        EXPECT_EQ(c->loc.end, region.end) << what;
        // A cut must neither start nor end with an insertion or a deletion.
        const uint32_t first = Cigar::getOp(c->cigar.front()), last = Cigar::getOp(c->cigar.back());
        EXPECT_TRUE(first != CIGAR_I && first != CIGAR_D && last != CIGAR_I && last != CIGAR_D)
            << what << " " << cigarToString(c->cigar);
        if (c->isRef) {
          ++references;
          EXPECT_EQ(std::string(c->bases, c->len), faidx(w.contig, region.start, region.end)) << what;
        }
        std::vector<HaplotypeEvent> own;
        c->getEvents(haps[0], own, 0);
        got.insert(eventText(own, nullptr));
        // The caller owns the cuts, so each one is deleted once it has been checked.
        delete c;
      }
      // Exactly one cut is the reference.
      EXPECT_EQ(references, 1) << what;
      EXPECT_EQ(got, want) << what;
      // The trimmed active region lies in the window's active region, the
      // extended region holds it and the haplotype region holds both.
      EXPECT_LE(active.start, trimmedActive.start) << what;
      EXPECT_LE(trimmedActive.end, active.end) << what;
      EXPECT_LE(extended.start, trimmedActive.start) << what;
      EXPECT_LE(trimmedActive.end, extended.end) << what;
      EXPECT_LE(region.start, extended.start) << what;
      EXPECT_LE(extended.end, region.end) << what;
    }
  }
}

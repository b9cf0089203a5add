// Genomic locations, haplotype order, result sets and haplotype events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "base/error.h"

namespace {

// A haplotype over a string kept alive by the caller.
struct Hap {
  // h.bases points into this string's buffer, so each Hap has to stay where it was built; the
  // tests only keep them as locals and never copy them.
  std::string bases;
  Haplotype h;
  Hap(std::string b, int32_t start, const char* cigar, bool isRef = false, double score = 0) : bases(std::move(b)) {
    h.bases = bases.data();
    h.len = bases.size();
    // The end is the start plus the length, so 8 bases at 100 give {100, 108}, which prints as
    // chr1:101-108.
    h.loc = {start, start + static_cast<int32_t>(bases.size()), "chr1"};
    h.isRef = isRef;
    h.score = score;
    h.cigar = Cigar(cigar);
  }
};

// Each event becomes type@location/allele plus a space, so an empty list gives "" and each row
// compares the whole string. In the rows, type 0 is a SNP or MNP, 1 an insertion, 2 a deletion and
// 3 a clip.
std::string describe(const std::vector<HaplotypeEvent>& events) {
  std::string s;
  for (const auto& e : events)
    s += std::to_string(e.type) + "@" + e.loc.toString() + "/" + e.allele() + " ";
  return s;
}

}  // namespace

TEST(GenomeLoc, Text) {
  GenomeLoc loc{99, 150, "chr1"};
  // The start is printed one higher and the end as stored: 99 becomes 100, while 150 stays 150.
  EXPECT_EQ(loc.toString(), "chr1:100-150");
  GenomeLoc none{1, 2, nullptr};
  // With no contig name, toString throws InvalidArgument rather than printing.
  EXPECT_THROW(none.toString(), InvalidArgument);
}

TEST(HaplotypeEvents, FromCigar) {
  const struct {
    const char* what;
    const char* ref;
    const char* hap;
    const char* cigar;
    int mnp;
    const char* want;
  } rows[] = {
      {"two SNPs", "ACGTACGT", "ACTTACGA", "8M", 0, "0@chr1:103-103/T 0@chr1:108-108/A "},
      {"one MNP within 5", "ACGTACGT", "ACTTACGA", "8M", 5, "0@chr1:103-108/TTACGA "},
      {"two events at distance 4", "ACGTACGT", "ACTTACGA", "8M", 4, "0@chr1:103-103/T 0@chr1:108-108/A "},
      {"N never mismatches", "ACNTACGT", "ACTTACGN", "8M", 0, ""},
      {"insertion", "ACGTAC", "ACGTTTAC", "3M2I3M", 0, "1@chr1:103-103/GTT "},
      {"insertion first gives none", "ACGTAC", "GGACGTAC", "2I6M", 0, ""},
      {"deletion", "ACGTACGT", "ACGCGT", "3M2D3M", 0, "2@chr1:103-105/G "},
      {"deletion of an N gives none", "ACGNACGT", "ACGCGT", "3M2D3M", 0, ""},
      {"leading clip", "ACGTACGT", "TTACGTAC", "2S6M", 0, "3@chr1:101-101/TTA "},
      {"trailing clip", "ACGTACGT", "ACGTACAA", "6M2S", 0, "3@chr1:106-106/CAA "},
      // An indel preceded only by a deletion has no anchor base on the
      // haplotype: no event rather than a read before its first base.
      {"deletion then insertion", "ACGTACGT", "TTGTAC", "2D2I4M", 0, ""},
      {"deletions around a match", "ACGTACGT", "GTGT", "2D2M2D2M", 0, "2@chr1:104-106/T "},
  };
  // Both haplotypes start at 100 and the reference gets an empty CIGAR. In "two SNPs" the
  // mismatches at offsets 2 and 7 print as 103 and 108. A distance of 5 merges them into one
  // event, 103-108/TTACGA, while a distance of 4 keeps them apart.
  for (const auto& row : rows) {
    Hap ref(row.ref, 100, "", true), hap(row.hap, 100, row.cigar);
    std::vector<HaplotypeEvent> events;
    // The third argument is the largest distance at which mismatches join into one MNP.
    hap.h.getEvents(ref.h, events, row.mnp);
    EXPECT_EQ(describe(events), row.want) << row.what;
  }
}

TEST(HaplotypeEvents, ClipInsideIsRefused) {
  Hap ref("ACGTACGT", 0, "", true), hap("ACGTACGT", 0, "2M2S4M");
  std::vector<HaplotypeEvent> events;
  // An S operation between matches makes getEvents throw InvalidArgument instead of returning
  // events.
  EXPECT_THROW(hap.h.getEvents(ref.h, events, 0), InvalidArgument);
}

TEST(HaplotypeEvents, PrintWithEvents) {
  Hap ref("ACGTACGT", 100, "8M", true), same("ACGTACGT", 100, "8M"), snp("ACTTACGT", 100, "8M", false, 1.5);
  for (auto* h : {&same, &snp}) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    h->h.printWithEvents(f, ref.h, true);
    std::fclose(f);
    std::string text(buf, len);
    std::free(buf);
    if (h == &same) {
      // The score prints in thousandths, so 0 gives 0*.001 and 1.5 gives 1500*.001. The SNP at
      // offset 2 of a window starting at 100 prints as chr1:103-103/T.
      EXPECT_EQ(text, "bases=ACGTACGT,len=8,GenomeLoc=chr1:101-108,isRef=f,score=0*.001,cigar=8M,events=EventMap{}");
    } else {
      EXPECT_EQ(text,
                "bases=ACTTACGT,len=8,GenomeLoc=chr1:101-108,isRef=f,score=1500*.001,cigar=8M,events=EventMap{"
                "chr1:103-103/T,}");
    }
  }
}

TEST(AssemblyResultSet, KeepsDistinctCopies) {
  AssemblyResultSet set;
  Hap ref("ACGT", 0, "4M", true), again("ACGT", 0, "4M", false), other("ACGA", 0, "4M");
  // add returns true only for a sequence it does not hold yet. The same pointer and a copy with
  // equal bases both return false, even though the copy's isRef differs.
  EXPECT_TRUE(set.add(&ref.h));
  EXPECT_FALSE(set.add(&ref.h));
  EXPECT_FALSE(set.add(&again.h));
  EXPECT_TRUE(set.add(&other.h));
  EXPECT_EQ(set.getHaplotypeCount(), 2u);
  ASSERT_NE(set.referenceHaplotype, nullptr);
  EXPECT_EQ(set.referenceHaplotype, set.haplotypes[0]);
  // The set stores its own copy of the bases, so the stored pointer differs from the Hap's buffer
  // and ownsBases is set.
  EXPECT_NE(set.haplotypes[0]->bases, ref.h.bases);  // a private copy
  EXPECT_TRUE(set.haplotypes[0]->ownsBases);
  EXPECT_THROW(set.add(nullptr), InvalidArgument);
}

TEST(HaplotypeOrder, StableSortOrder) {
  Hap ref("TTTT", 0, "", true), hi("GGGGG", 0, "", false, 2.0), lo("AAAA", 0, "", false, 1.0),
      loShort("CCC", 0, "", false, 1.0000004), loSmaller("AAAC", 0, "", false, 1.0);
  std::vector<const Haplotype*> v = {&lo.h, &loSmaller.h, &hi.h, &loShort.h, &ref.h};
  // The reference comes first, then the higher score. Among the tied scores, the expected order
  // puts the 3-base CCC before the 4-base ones, and AAAA before AAAC.
  std::stable_sort(v.begin(), v.end(), [](const Haplotype* a, const Haplotype* b) { return HaplotypeOrder()(a, b); });
  std::vector<std::string> got;
  for (auto* h : v) got.emplace_back(h->bases, h->len);
  // The score key truncates to millionths, so 1.0000004 ties with 1.0.
  EXPECT_EQ(got, (std::vector<std::string>{"TTTT", "GGGGG", "CCC", "AAAA", "AAAC"}));
}

TEST(AssemblySequences, ReadStretches) {
  const struct {
    const char* bases;
    const char* quals;  // as digits
    int begin, end;
    const char* want;  // start-end of each entry, relative to begin
  } rows[] = {
      {"ACGTACGTAC", "9999999999", 0, 10, "0-10 "},
      {"ACGTNCGTAC", "9999999999", 0, 10, "0-4 5-10 "},
      {"ACGTACGTAC", "9919999999", 0, 10, "3-10 "},  // quality 1 is below 5; 0-2 is too short
      {"ACGTACGTAC", "9999999999", 2, 8, "0-6 "},
      {"ACNTACGTNC", "9999999999", 0, 10, "3-8 "},       // runs shorter than 3 are dropped
      {"NNNNNNNNNN", "9999999999", 0, 10, ""},
  };
  for (const auto& row : rows) {
    AssemblySequences seqs;
    seqs.minStretchLength = 3;
    seqs.minBaseQual = 5;
    std::vector<int8_t> quals;
    // Only positions begin..end-1 are converted, so quals[0] belongs to bases[begin].
    for (int k = row.begin; k < row.end; ++k) quals.push_back(row.quals[k] - '0');
    seqs.addReadStretches("sample", "read", row.bases, row.begin, row.end, quals.data());
    std::string got;
    int64_t total = 0;
    int32_t longest = 0;
    for (const auto& e : seqs.entries) {
      got += std::to_string(e.start) + "-" + std::to_string(e.end) + " ";
      // Every entry points at row.bases + begin, so start and end count from begin. The row with
      // begin 2 and end 8 gives 0-6, and in ACGTNCGTAC the N at 4 splits the read into 0-4 and
      // 5-10.
      EXPECT_EQ(e.bases, row.bases + row.begin);
      EXPECT_EQ(e.weight, 1);
      EXPECT_FALSE(e.isRef);
      total += e.end - e.start;
      longest = std::max(longest, e.end - e.start);
    }
    EXPECT_EQ(got, row.want) << row.bases;
    // count, totalLength and maxLength are running totals that addReadStretches keeps alongside
    // the entries, so they must agree with the entries listed.
    EXPECT_EQ(seqs.count, int32_t(seqs.entries.size()));
    EXPECT_EQ(seqs.totalLength, total);
    EXPECT_EQ(seqs.maxLength, longest);
  }
}

// The haplotype BAM writer and its reads on their own: the output order of
// the pending heap, the mapping quality from a likelihood row, the worked
// placements of realigned reads, the pseudo-read of a haplotype, and how
// shard files are joined (a region seen by two shards is kept once), read
// back with samtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/hapbam/HapBamWriter.h"
#include "algo/hapbam/HapRead.h"
#include "algo/hapbam/RealignedRead.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamHeaderBuilder.h"
#include "readdata/bam/MergedBamHeader.h"
#include "testutil.h"

namespace {

using testutil::quote;

// Fixture BAM whose merged header every writer below is built from; its read group rg1 is why the
// final header must contain "@RG\tID:rg1".
const std::string kSample1 = std::string(VQ_TEST_DATA) + "/reads/sample1.bam";

// A read with its own storage.
struct OwnRead : Read {
  // The Read pointers set in the constructor point into these members, so a copy of an OwnRead
  // would still point at the original's storage.
  std::string nameStore, seq;
  std::vector<uint8_t> qualStore;
  Cigar cigarStore;

  // Fills every Read field from the arguments plus fixed mate data. For example, ("q1", 90,
  // "3S12M", ...) gives pos 90 and end 102, because only the 12 M bases span the reference.
  OwnRead(const char* readName, int32_t start, const std::string& cigarText, const std::string& bases)
      : nameStore(readName), seq(bases), cigarStore(cigarText) {
    qualStore.resize(seq.size());
    // Qualities run 10, 11, ... 39 and then wrap back to 10 at base 30.
    for (size_t i = 0; i < seq.size(); ++i) qualStore[i] = uint8_t(10 + i % 30);
    name = nameStore.c_str();
    this->bases = seq.data();
    quals = qualStore.data();
    len = int32_t(seq.size());
    cigar = cigarStore.data();
    nCigar = int32_t(cigarStore.size());
    pos = start;
    end = start + int32_t(cigarStore.getReferenceLength());
    tid = 0;
    mapq = 37;
    // Paired (0x1), mate reverse (0x20), first in pair (0x40), as in the SAM flag bits. With mapq
    // 37 and mpos start + 200, a read at 200 gets mate position 400, which the BAM output test
    // expects.
    flag = 0x1 | 0x20 | 0x40;
    mtid = 0;
    mpos = start + 200;
    isize = 350;
  }
};

using RecordPtr = std::unique_ptr<BamRecord, void (*)(BamRecord*)>;

// Builds a 4-base "ACGT" record with CIGAR 4M and quality 30 at every base, so only the keys
// passed in differ between records. The end is pos + 4, and the deleter frees the record through
// BamRecord::destroy.
RecordPtr makeRecord(int32_t tid, int32_t pos, uint16_t flag, const char* name, uint8_t mapq, int32_t mtid,
                     int32_t mpos, int32_t isize) {
  RecordPtr r(BamRecord::create(), BamRecord::destroy);
  // A BAM CIGAR word holds the length in its upper bits and the operation in the low 4 bits; M is
  // operation 0, so this is 4M.
  const uint32_t cigar = 4u << 4;  // 4M
  const uint8_t quals[4] = {30, 30, 30, 30};
  BamRecord::set(r.get(), name, int32_t(std::strlen(name)), flag, tid, pos, pos + 4, mapq, 1, &cigar, mtid, mpos,
                 isize, 4, "ACGT", quals, 0, nullptr);
  return r;
}

// ---- Output order -----------------------------------------------------------

TEST(HapBamOrder, EachKeyDecidesInTurn) {
  // The keys hapBamRecordBefore is expected to compare, listed in the order the cases below expect
  // them to decide.
  struct Key {
    int32_t tid, pos;
    uint16_t flag;
    const char* name;
    uint8_t mapq;
    int32_t mtid, mpos, isize;
  };
  struct Case {
    const char* what;
    Key first, second;
  };
  // Every case is this key with one or two fields changed, so the changed field is the one that
  // must decide the order.
  const Key base{1, 100, 0x40, "r", 30, 1, 300, 50};
  auto with = [&](auto change) {
    Key k = base;
    change(k);
    return k;
  };
  // In each pair, first must come before second. Where both a higher and a lower key differ, the
  // higher key wins. For example, contig 1 at 900 still precedes contig 2 at 5, and a forward "z"
  // precedes a reverse "a". Names compare by bytes ("R" 0x52 before "r" 0x72, "read" before
  // "read1"), and mtid -1 comes first. The INT32_MIN/INT32_MAX and -1/INT32_MAX pairs overflow
  // int32 if subtracted, so they hold only if the order never rests on a difference.
  const Case cases[] = {
      {"contig before position", with([](Key& k) { k.pos = 900; }), with([](Key& k) { k.tid = 2; k.pos = 5; })},
      {"position", base, with([](Key& k) { k.pos = 101; })},
      {"forward before reverse, before name", with([](Key& k) { k.name = "z"; }),
       with([](Key& k) { k.flag |= 0x10; k.name = "a"; })},
      {"name by bytes", with([](Key& k) { k.name = "R"; }), with([](Key& k) { k.name = "r"; })},
      {"name prefix", with([](Key& k) { k.name = "read"; }), with([](Key& k) { k.name = "read1"; })},
      {"flag", base, with([](Key& k) { k.flag = 0x80; })},
      {"mapping quality", base, with([](Key& k) { k.mapq = 31; })},
      {"mate contig", with([](Key& k) { k.mtid = -1; }), base},
      {"mate position", base, with([](Key& k) { k.mpos = 301; })},
      {"insert size", base, with([](Key& k) { k.isize = 51; })},
      {"insert sizes far apart", with([](Key& k) { k.isize = INT32_MIN; }), with([](Key& k) { k.isize = INT32_MAX; })},
      {"positions far apart", with([](Key& k) { k.pos = -1; }), with([](Key& k) { k.pos = INT32_MAX; })},
  };
  // Checks strict order both ways and that no record precedes itself, as std::sort and heap
  // operations need.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto make = [](const Key& k) { return makeRecord(k.tid, k.pos, k.flag, k.name, k.mapq, k.mtid, k.mpos, k.isize); };
    RecordPtr a = make(c.first), b = make(c.second);
    EXPECT_TRUE(hapBamRecordBefore(a.get(), b.get()));
    EXPECT_FALSE(hapBamRecordBefore(b.get(), a.get()));
    EXPECT_FALSE(hapBamRecordBefore(a.get(), a.get()));
  }
}

// 300 records with seed 7 draw from tiny ranges (2 contigs, 40 positions, 5 names, 3 values each
// for mapq, mpos and isize), so ties in early keys are common and later keys must decide.
TEST(HapBamOrder, HeapGivesRecordsInOrder) {
  std::vector<RecordPtr> owned;
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    const char name[] = {'r', char('0' + random() % 5), 0};
    owned.push_back(makeRecord(int32_t(random() % 2), int32_t(random() % 40), uint16_t((random() % 2) * 0x10),
                               name, uint8_t(random() % 3), 0, int32_t(random() % 3), int32_t(random() % 3)));
  }
  // A raw-pointer view used as the heap; owned keeps the records alive. Records are appended one
  // at a time, with pushBamRecordHeap after each append.
  std::vector<BamRecord*> heap;
  for (auto& r : owned) {
    heap.push_back(r.get());
    pushBamRecordHeap(heap);
  }
  std::vector<BamRecord*> popped;
  while (!heap.empty()) popped.push_back(popBamRecordHeap(heap));
  ASSERT_EQ(popped.size(), owned.size());
  std::vector<BamRecord*> sorted;
  for (auto& r : owned) sorted.push_back(r.get());
  std::sort(sorted.begin(), sorted.end(), hapBamRecordBefore);
  // Ties can come out in any order, so entries are compared by equivalence (neither before the
  // other) rather than by pointer.
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_FALSE(hapBamRecordBefore(popped[i], sorted[i])) << i;
    EXPECT_FALSE(hapBamRecordBefore(sorted[i], popped[i])) << i;
  }
}

// ---- Mapping quality --------------------------------------------------------

// Records equal in every key above (two haplotypes of a region placed at
// the same position, one read in two regions) still have one order: region,
// haplotype and read index, then the bytes.  So the heap gives them the same
// way whatever else it held, and small shards write what one run writes.
TEST(HapBamOrder, TiedRecordsByRegionHaplotypeReadAndBytes) {
  // A null zh or zr means the record gets no ZH or ZR tag.
  struct Tagged {
    const char* zh;
    const char* zr;
    const char* bases;
  };
  struct Case {
    const char* what;
    Tagged first, second;
  };
  // "H2" precedes "H10" even though the bytes say otherwise, and its bases TTTT > AAAA would also
  // say otherwise. So the haplotype index is read as a number before the bytes are looked at.
  // Likewise R9 precedes R10, and H-1 precedes H0. In "region start", A99 with H1 precedes A100
  // with H0, so the region decides before the haplotype.
  const Case cases[] = {
      {"no region tag first", {nullptr, nullptr, "ACGT"}, {"A100_400_H0", nullptr, "ACGT"}},
      {"region start", {"A99_400_H1", nullptr, "ACGT"}, {"A100_400_H0", nullptr, "ACGT"}},
      {"region end", {"A100_399_H1", nullptr, "ACGT"}, {"A100_400_H0", nullptr, "ACGT"}},
      {"haplotype index as a number", {"A100_400_H2", nullptr, "TTTT"}, {"A100_400_H10", nullptr, "AAAA"}},
      {"unrealigned read first", {"A100_400_H-1", "A100_400_H-1_R5", "ACGT"}, {"A100_400_H0", "A100_400_H0_R1", "ACGT"}},
      {"read index as a number", {"A100_400_H0", "A100_400_H0_R9", "ACGT"}, {"A100_400_H0", "A100_400_H0_R10", "ACGT"}},
      {"then the bytes", {"A100_400_H0", nullptr, "ACGA"}, {"A100_400_H0", nullptr, "ACGT"}},
  };
  // Every other key is fixed (name HAPLOTYPE, flag 0x40, contig 0 at 100, mapq 60, mate 0/100,
  // isize 0), so only tags and bases separate the records. Z tag lengths count the terminating
  // NUL.
  auto make = [](const Tagged& t) {
    RecordPtr r(BamRecord::create(), BamRecord::destroy);
    const uint32_t cigar = 4u << 4;
    const uint8_t quals[4] = {40, 40, 40, 40};
    BamRecord::set(r.get(), "HAPLOTYPE", 9, 0x40, 0, 100, 104, 60, 1, &cigar, 0, 100, 0, 4, t.bases, quals, 0, nullptr);
    if (t.zh) BamRecord::appendAux(r.get(), "ZH", 'Z', int32_t(std::strlen(t.zh) + 1), t.zh);
    if (t.zr) BamRecord::appendAux(r.get(), "ZR", 'Z', int32_t(std::strlen(t.zr) + 1), t.zr);
    return r;
  };
  // Keeps all 14 records alive while raw pointers to them are shuffled and heaped.
  std::vector<RecordPtr> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordPtr a = make(c.first), b = make(c.second);
    EXPECT_TRUE(hapBamRecordBefore(a.get(), b.get()));
    EXPECT_FALSE(hapBamRecordBefore(b.get(), a.get()));
    all.push_back(std::move(a));
    all.push_back(std::move(b));
  }
  // Whatever the order records reach the heap in, they leave it the same way.
  auto drain = [](std::vector<BamRecord*> in) {
    std::vector<BamRecord*> heap;
    for (BamRecord* r : in) {
      heap.push_back(r);
      pushBamRecordHeap(heap);
    }
    std::vector<std::string> out;
    while (!heap.empty()) {
      const BamRecord* r = popBamRecordHeap(heap);
      out.emplace_back(reinterpret_cast<const char*>(r->data), size_t(r->data_len));
    }
    return out;
  };
  std::vector<BamRecord*> records;
  for (auto& r : all) records.push_back(r.get());
  const std::vector<std::string> forward = drain(records);
  // Five shuffles with seed 11; each must drain byte for byte like the first order.
  std::mt19937 random(11);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(records.begin(), records.end(), random);
    EXPECT_EQ(drain(records), forward) << round;
  }
}

// The expected values match ten times the margin between the best and second-best entries, rounded
// half away from zero and capped at 254. For example, a margin of 1.5 gives 15, 0.25 gives 2.5 →
// 3, and 25.45 gives 254.5 → 255 → 254. The cap keeps 255 (unknown in SAM) out and stops 260 from
// wrapping to 4 in a uint8_t. A single finite entry or an impossible runner-up gives 254; a tie or
// an all-impossible row gives 0.
TEST(HapBamMappingQuality, FromTheLikelihoodMargin) {
  // Two NaNs that differ only in the sign bit. A row with the positive one yields 0, and a row
  // with the negative one yields the caller's own value (42 below).
  const double dropped = std::nan(""), excluded = -std::nan("");
  struct Case {
    const char* what;
    std::vector<double> row;
    uint8_t expected;
  };
  const Case cases[] = {
      {"margin 3.14", {-10, -13.14}, 31},
      {"best last", {-13.14, -20, -10}, 31},
      {"second best among three", {-1, -9, -2.5}, 15},
      {"half rounds away from zero", {0, -0.25}, 3},
      {"tie", {-4, -4, -9}, 0},
      {"margin 25.34", {0, -25.34}, 253},
      {"margin 25.45 rounds to 254", {0, -25.45}, 254},
      {"margin 25.5 is not 255 (unknown)", {0, -25.5}, 254},
      {"margin 26 is not 4", {0, -26}, 254},
      {"margin 100", {-1, -101}, 254},
      {"one haplotype", {-7}, 254},
      {"second best impossible", {-3, -INFINITY}, 254},
      {"no haplotype explains the read", {-INFINITY, -INFINITY}, 0},
      {"dropped by the read model", {dropped, 0}, 0},
      {"dropped, one haplotype", {dropped}, 0},
      {"excluded keeps its own", {excluded, 0}, 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(int(haplotypeMappingQuality(c.row.data(), c.row.size(), 42)), int(c.expected)) << c.what;
  }
}

// ---- Realigned reads --------------------------------------------------------

std::string cigarText(const Read& r) { return Read::cigarString(r); }

// A source "3S12M" at 90 has bases TTTACGTACGTACGT, and the clip takes bases 3..11 (ACGTACGT).
// Each case places those 8 bases at newPos with a haplotype CIGAR. Leading deletions shift the
// position: 1D2D at 10 gives 13, and end 13 + 6 = 19. Edge insertions become soft clips only when
// softClipInsertions is set. The all-insertion "8I" gives 8S with end equal to pos 5.
TEST(RealignedRead, PlacedThroughAHaplotype) {
  struct Case {
    const char* cigar;
    int32_t newPos;
    bool softClipInsertions;
    int32_t pos;
    const char* expected;
    int32_t end;
  };
  const Case cases[] = {
      {"2D5M3I", 100, true, 102, "5M3S", 107},
      {"2D5M3I", 100, false, 102, "5M3I", 107},
      {"3I5M", 40, true, 40, "3S5M", 45},
      {"1D2D3M2I3M", 10, true, 13, "3M2I3M", 19},  // every leading deletion moves the position
      {"2M1D3M1N3M", 0, true, 0, "2M1D3M1N3M", 10},
      {"8I", 5, true, 5, "8S", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    OwnRead source("q1", 90, "3S12M", "TTTACGTACGTACGT");
    ReadClip clip;
    clip.read = &source;
    clip.soff = 3;
    clip.eoff = 11;
    clip.sloc = 90;
    clip.eloc = 98;
    // Arguments: the clip, the new position, the CIGAR, haplotype index 2, and whether edge
    // insertions are soft-clipped.
    RealignedRead r(clip, c.newPos, Cigar(c.cigar), 2, c.softClipInsertions);
    EXPECT_EQ(r.pos, c.pos);
    EXPECT_EQ(cigarText(r), c.expected);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.haplotypeIndex(), 2);
    EXPECT_EQ(r.len, 8);
    EXPECT_EQ(std::string(r.bases, 8), "ACGTACGT");
    // Pointer equality: the realigned read shares the source's quality storage from offset 3, so
    // the source must outlive it.
    EXPECT_EQ(r.quals, source.quals + 3);
    EXPECT_STREQ(r.name, "q1");
    EXPECT_EQ(r.flag, source.flag);
    EXPECT_EQ(r.mpos, source.mpos);
    EXPECT_EQ(r.isize, source.isize);
    // The clip now covers the new read whole.
    EXPECT_EQ(clip.sloc, uint32_t(c.pos));
    EXPECT_EQ(clip.eloc, uint32_t(c.end));
    EXPECT_EQ(clip.soff, 0);
    EXPECT_EQ(clip.eoff, 8);
  }
}

// The clip window's bases are cut out and given a CIGAR of their own. Soft-clipped bases that the
// window reaches past the read's aligned start or end become M. For example, 3S20M at 50 with
// window 47..60 gives 13M at 47, and 10S40M at 100 with bases 0..5 gives 5M at 90, where those
// clip bases lie. A clip at an edge the window does not move past stays S: soff 1 at 50 gives
// 2S7M. For 5M2I5M3D5M with bases 3..14 the result is 2M2I5M3D2M, ending at 25.
TEST(RealignedRead, CutToTheClipWindow) {
  struct Case {
    const char* what;
    int32_t readPos;
    const char* readCigar;
    int32_t soff, eoff;
    uint32_t sloc, eloc;
    int32_t pos;
    const char* cigar;
    int32_t end;
  };
  const Case cases[] = {
      {"window over a 3-base leading clip", 50, "3S20M", 0, 13, 47, 60, 47, "13M", 60},
      {"leading clip outside the window", 50, "3S20M", 5, 13, 52, 60, 52, "8M", 60},
      {"leading clip kept when the read starts at the window", 50, "3S20M", 1, 10, 50, 57, 50, "2S7M", 57},
      {"window moved down to the clip", 100, "10S40M", 0, 5, 95, 100, 90, "5M", 95},
      {"hard clips passed over", 50, "5H3S20M2H", 0, 13, 47, 60, 47, "13M", 60},
      {"window into the trailing clip", 50, "20M4S", 10, 24, 60, 74, 60, "14M", 74},
      {"trailing clip outside the window", 50, "20M4S", 10, 24, 60, 70, 60, "10M4S", 70},
      {"inside, across an insertion and a deletion", 10, "5M2I5M3D5M", 3, 14, 13, 25, 13, "2M2I5M3D2M", 25},
      {"window ending at a deletion", 10, "5M3D5M", 0, 5, 10, 15, 10, "5M", 15},
      {"whole read", 10, "5M2I5M", 0, 12, 10, 20, 10, "5M2I5M", 20},
      {"insertion at the cut becomes a clip", 10, "5M2I5M", 5, 12, 15, 20, 15, "2S5M", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 28 bases, cut to the CIGAR's read length. Hard clips do not count, so 5H3S20M2H takes 23.
    const std::string bases = "ACGTACGTACGTACGTACGTACGTACGT";
    Cigar parsed(c.readCigar);
    OwnRead source("q2", c.readPos, c.readCigar, bases.substr(0, size_t(parsed.getReadLength())));
    ReadClip clip;
    clip.read = &source;
    clip.soff = c.soff;
    clip.eoff = c.eoff;
    clip.sloc = c.sloc;
    clip.eloc = c.eloc;
    RealignedRead r(true, clip);
    EXPECT_EQ(r.pos, c.pos);
    EXPECT_EQ(cigarText(r), c.cigar);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.haplotypeIndex(), -1);
    EXPECT_EQ(r.len, c.eoff - c.soff);
    // The bases are shared with the source starting at soff, not copied.
    EXPECT_EQ(r.bases, source.bases + c.soff);
    // The CIGAR covers exactly the read's bases.
    EXPECT_EQ(Cigar(cigarText(r)).getReadLength(), r.len);
  }
}

// The BAM form: the source's fields, the new placement, and RG:Z naming the
// read group (none without one).
TEST(RealignedRead, WritesItsReadGroup) {
  // Runs once with a read group and once without; the cast gives the list a single element type.
  ReadGroupInfo group;
  group.id = "grp7";
  for (ReadGroupInfo* g : {&group, static_cast<ReadGroupInfo*>(nullptr)}) {
    OwnRead source("q3", 200, "10M", "ACGTACGTAC");
    source.readGroup = g;
    // Fields in order: read, soff, eoff, sloc, eloc. This selects 6 bases placed at 202..208.
    ReadClip clip{&source, 2, 8, 202, 208};
    RealignedRead r(clip, 202, Cigar("6M"), 1, true);
    RecordPtr b(BamRecord::create(), BamRecord::destroy);
    r.toBam(*b);
    EXPECT_EQ(b->pos, 202);
    EXPECT_EQ(b->l_qseq, 6);
    EXPECT_EQ(b->mapq, 37);
    EXPECT_EQ(b->mpos, 400);
    EXPECT_STREQ(b->qname(), "q3");
    const uint8_t* rg = BamRecord::findAux(b.get(), "RG");
    if (g) {
      ASSERT_NE(rg, nullptr);
      EXPECT_STREQ(auxToString(rg), "grp7");
    } else {
      // Without a read group the record carries no tags at all.
      EXPECT_EQ(b->l_aux, 0);
    }
  }
}

// The pseudo-read takes its bases, start and CIGAR from the haplotype, and its contig, mate
// contig, input index and read group from the template. b->tid is 2 from the template, not taken
// from the loc's "chr1". In BAM form it has flag 0x40, mapq 60, the mate at its own start, isize
// 0, quality 40 everywhere and no tags, not even RG.
TEST(HapRead, PseudoReadOfAHaplotype) {
  char bases[] = "ACGTTGCA";
  Haplotype hap(bases, 8, GenomeLoc{500, 507, "chr1"}, false);
  hap.cigar = Cigar("3M1I4M");
  OwnRead templ("t", 480, "10M", "ACGTACGTAC");
  templ.tid = 2;
  templ.mtid = 2;
  templ.inputIndex = 1;
  ReadGroupInfo group;
  group.id = "g";
  templ.readGroup = &group;
  HapRead h(templ, hap);
  EXPECT_STREQ(h.name, "HAPLOTYPE");
  EXPECT_EQ(h.readGroup, &group);
  EXPECT_EQ(h.inputIndex, 1);
  RecordPtr b(BamRecord::create(), BamRecord::destroy);
  h.toBam(*b);
  EXPECT_STREQ(b->qname(), "HAPLOTYPE");
  EXPECT_EQ(b->flag, 0x40);
  EXPECT_EQ(b->mapq, 60);
  EXPECT_EQ(b->tid, 2);
  EXPECT_EQ(b->mtid, 2);
  EXPECT_EQ(b->pos, 500);
  EXPECT_EQ(b->mpos, 500);
  EXPECT_EQ(b->isize, 0);
  EXPECT_EQ(b->l_aux, 0);  // no tags of its own
  ASSERT_EQ(b->l_qseq, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(b->qual()[i], 40);
    // Decodes the 4-bit BAM base code back to a letter for comparison.
    EXPECT_EQ(kBaseLetters[b->baseCode(i)], bases[i]);
  }
  ASSERT_EQ(b->n_cigar, 3);
  // The middle of 3M1I4M must be the 1-base insertion.
  EXPECT_EQ(b->cigarWord(1), Cigar::element(1, CIGAR_I));
}

// ---- Writing and joining shard files ----------------------------------------

struct Merged {
  // Declared before header, so the input is built first and destroyed last; the constructor opens
  // it before the merged header is made from it.
  std::unique_ptr<BAMHandle> input{openAlignmentFile(kSample1.c_str(), nullptr, false)};
  std::unique_ptr<MergedBamHeader> header;
  Merged() {
    input->open("r");
    header = std::make_unique<MergedBamHeader>(std::vector<BAMHandle*>{input.get()}, nullptr, true);
  }
};

// A record of region [start, end) with its ZH tag.
BamRecord* regionRecord(int32_t tid, int32_t pos, const char* name, int32_t start, int32_t end, int hap) {
  // No mate (-1, -1), mapq 30 and isize 0. The tag reads "A<start>_<end>_H<hap>", so (100, 200, 1)
  // gives "A100_200_H1", and n + 1 counts its NUL. The record is released so its raw pointer can
  // go to add, and nothing here frees it afterwards.
  BamRecord* r = makeRecord(tid, pos, 0, name, 30, -1, -1, 0).release();
  char zh[64];
  const int n = std::snprintf(zh, sizeof zh, "A%d_%d_H%d", start, end, hap);
  BamRecord::appendAux(r, "ZH", 'Z', n + 1, zh);
  return r;
}

// "name pos ZH" per record of the file, by samtools.
std::vector<std::string> viewRecords(const std::string& path) {
  // SAM has 11 fixed columns, so $12 is the first tag, which is ZH for regionRecord's records. $4
  // is 1-based, so pos 100 prints as 101.
  return testutil::lines(testutil::quietTool("samtools view " + quote(path) +
                                             " | awk -v OFS=' ' '{print $1, $3, $4, $12}'"));
}

// Each shard is a clone of out writing its own piece file, which out.merge then appends to the
// final file and deletes. out keeps lastTid and lastRegionEnd, starting at -2, to recognize
// regions already written. Region 300-400 appears in two shards but is written once; 350-450 only
// overlaps it and is kept. An empty shard leaves both values as they were, and a new contig resets
// them (1, 90).
TEST(HapBamWriter, ShardFilesJoinInOrderAndDropRegionsSeenBefore) {
  Merged merged;
  testutil::TempDir dir;
  BamHeaderBuilder builder(merged.header.get());
  HapBamWriter out(*merged.header, builder, {});
  const std::string final = dir / "hap.bam";
  out.open(final.c_str());
  EXPECT_EQ(out.lastTid, -2);

  struct Rec {
    int32_t tid, pos;
    const char* name;
    int32_t start, end, hap;
  };
  struct Shard {
    const char* what;
    std::vector<Rec> records;  // added in this order, one flush per region start
    int32_t lastTid, lastRegionEnd;
  };
  const Shard shards[] = {
      {"first shard: two regions, added out of order",
       {{0, 120, "b", 100, 200, 1}, {0, 100, "HAPLOTYPE", 100, 200, 0}, {0, 110, "a", 100, 200, 0},
        {0, 300, "HAPLOTYPE", 300, 400, 0}, {0, 310, "c", 300, 400, -1}},
       0, 400},
      {"empty shard", {}, 0, 400},
      {"second shard saw region 300-400 again; region 350-450 only overlaps it and stays",
       {{0, 300, "HAPLOTYPE", 300, 400, 0}, {0, 310, "c", 300, 400, -1}, {0, 350, "HAPLOTYPE", 350, 450, 0},
        {0, 400, "HAPLOTYPE", 400, 500, 0}, {0, 405, "d", 400, 500, 1}},
       0, 500},
      {"a new contig is copied whole",
       {{1, 5, "HAPLOTYPE", 0, 90, 0}, {1, 8, "e", 0, 90, 0}}, 1, 90},
  };
  const std::vector<std::string> expected = {
      "HAPLOTYPE chr1 101 ZH:Z:A100_200_H0", "a chr1 111 ZH:Z:A100_200_H0", "b chr1 121 ZH:Z:A100_200_H1",
      "HAPLOTYPE chr1 301 ZH:Z:A300_400_H0", "c chr1 311 ZH:Z:A300_400_H-1",
      "HAPLOTYPE chr1 351 ZH:Z:A350_450_H0", "HAPLOTYPE chr1 401 ZH:Z:A400_500_H0", "d chr1 406 ZH:Z:A400_500_H1",
      "HAPLOTYPE chr2 6 ZH:Z:A0_90_H0",      "e chr2 9 ZH:Z:A0_90_H0",
  };
  int n = 0;
  for (const Shard& s : shards) {
    SCOPED_TRACE(s.what);
    // A clone shares out's header and is opened on its own file.
    HapBamWriter clone(out);
    EXPECT_TRUE(clone.isClone);
    EXPECT_EQ(clone.header, out.header);
    const std::string piece = dir / ("piece" + std::to_string(n++) + ".bam");
    clone.open(piece.c_str());
    int32_t region = -1;
    for (const Rec& r : s.records) {
      // Flushing at each new region start writes the pending records that lie below it.
      if (r.start != region) clone.flush(r.start);
      region = r.start;
      clone.add(regionRecord(r.tid, r.pos, r.name, r.start, r.end, r.hap));
    }
    clone.close();
    EXPECT_TRUE(clone.pending.empty());
    // Pieces get no index; only the final file is indexed.
    EXPECT_FALSE(testutil::exists(piece + ".bai"));
    out.merge(piece.c_str());
    EXPECT_FALSE(testutil::exists(piece));
    EXPECT_EQ(out.lastTid, s.lastTid);
    EXPECT_EQ(out.lastRegionEnd, s.lastRegionEnd);
  }
  out.close();
  EXPECT_EQ(viewRecords(final), expected);
  // quickcheck must exit 0. In the region query that follows, chr1:300-402 counts the records at
  // 1-based 301, 311, 351 and 401 (each spans 4 bases); d at 406 falls outside, so the count is 4.
  int status = -1;
  testutil::quietTool("samtools quickcheck " + quote(final), &status);
  EXPECT_EQ(status, 0);
  // The index written beside the final file serves region queries.
  EXPECT_EQ(testutil::lines(testutil::quietTool("samtools view -c " + quote(final) + " chr1:300-402")),
            std::vector<std::string>{"4"});
  // The header must begin with a coordinate-sorted @HD line and keep the sample's read group.
  const std::string header = testutil::quietTool("samtools view -H " + quote(final));
  EXPECT_EQ(header.rfind("@HD\tVN:1.5\tSO:coordinate\n", 0), 0u) << header;
  EXPECT_NE(header.find("@RG\tID:rg1"), std::string::npos) << header;
}

// A shard's records may begin up to a read window before the shard: with
// holdFrom set, merge keeps the previous shard's records from there on
// pending and writes them in order among the next shard's, and close
// writes what is left.
TEST(HapBamWriter, HeldRecordsInterleaveWithTheNextShard) {
  // The trace: after shard 0 with holdFrom 80, a is written and b90 and c150 are held. Shard 1
  // with holdFrom 180 writes d85, b90, e120 and c150 in order and holds f290. The empty shard with
  // holdFrom 280 keeps f. The last merge writes g270 and f290, leaving h (contig 1) pending until
  // close.
  Merged merged;
  testutil::TempDir dir;
  BamHeaderBuilder builder(merged.header.get());
  HapBamWriter out(*merged.header, builder, {});
  const std::string final = dir / "hap.bam";
  out.open(final.c_str());
  struct Rec {
    int32_t tid, pos;
    const char* name;
    int32_t start, end;
  };
  struct Shard {
    std::vector<Rec> records;
    int32_t holdFrom;
  };
  const Shard shards[] = {
      {{{0, 10, "a", 10, 200}, {0, 90, "b", 10, 200}, {0, 150, "c", 10, 200}}, 80},
      {{{0, 85, "d", 185, 300}, {0, 120, "e", 185, 300}, {0, 290, "f", 185, 300}}, 180},
      {{}, 280},
      {{{0, 270, "g", 370, 400}, {1, 5, "h", 0, 50}}, 0},
  };
  int n = 0;
  for (const Shard& s : shards) {
    HapBamWriter clone(out);
    const std::string piece = dir / ("piece" + std::to_string(n++) + ".bam");
    clone.open(piece.c_str());
    for (const Rec& r : s.records) clone.add(regionRecord(r.tid, r.pos, r.name, r.start, r.end, 0));
    clone.close();
    out.holdFrom = s.holdFrom;
    out.merge(piece.c_str());
  }
  EXPECT_EQ(out.pending.size(), 1u);  // h, held until close
  out.close();
  std::vector<std::string> names;
  for (const std::string& l : viewRecords(final)) names.push_back(l.substr(0, l.find(' ')));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "d", "b", "e", "c", "g", "f", "h"}));
  int status = -1;
  testutil::quietTool("samtools quickcheck " + quote(final), &status);
  EXPECT_EQ(status, 0);
}

// flush writes only what lies below its bound, in output order.
TEST(HapBamWriter, FlushWritesBelowTheBound) {
  // The clone is never merged; the piece file is read back directly.
  Merged merged;
  testutil::TempDir dir;
  BamHeaderBuilder builder(merged.header.get());
  HapBamWriter out(*merged.header, builder, {});
  HapBamWriter clone(out);
  const std::string piece = dir / "p.bam";
  clone.open(piece.c_str());
  for (int32_t pos : {50, 10, 30, 20, 40}) clone.add(regionRecord(0, pos, "r", 0, 60, 0));
  // Writes 10 and 20 only; the front of pending is then the smallest left, 30.
  clone.flush(30);
  EXPECT_EQ(clone.pending.size(), 3u);
  EXPECT_EQ(clone.pending.front()->pos, 30);
  // A bound below every record writes nothing.
  clone.flush(0);
  EXPECT_EQ(clone.pending.size(), 3u);
  clone.close();
  std::vector<std::string> positions;
  // "r chr1 " is 7 characters, so this cuts out the two-digit 1-based position.
  for (const std::string& l : viewRecords(piece)) positions.push_back(l.substr(7, 2));
  EXPECT_EQ(positions, (std::vector<std::string>{"11", "21", "31", "41", "51"}));
}


// Failures name the file: a write that fails when the clone is closed, and
// a shard file cut short when it is joined.
TEST(HapBamWriter, FailuresNameTheFile) {
  // Opening /dev/full succeeds but writes to it fail with no space left. 10,000 records (positions
  // 0, 2, ... 19998) give close data to write, and the error must name the path.
  Merged merged;
  testutil::TempDir dir;
  BamHeaderBuilder builder(merged.header.get());
  HapBamWriter out(*merged.header, builder, {});
  {
    HapBamWriter clone(out);
    clone.open("/dev/full");
    for (int32_t pos = 0; pos < 20000; pos += 2) clone.add(regionRecord(0, pos, "r", 0, 20000, 0));
    try {
      clone.close();
      ADD_FAILURE() << "writing to /dev/full succeeded";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to write to /dev/full: "), std::string::npos) << e.what();
    }
  }
  // A complete piece, closed when its scope ends, then cut by 200 bytes. Merging it must fail with
  // an error that names the piece.
  const std::string piece = dir / "cut.bam";
  {
    HapBamWriter clone(out);
    clone.open(piece.c_str());
    for (int32_t pos = 0; pos < 20000; pos += 2) clone.add(regionRecord(0, pos, "r", 0, 20000, 0));
    clone.close();
  }
  const std::string bytes = testutil::readFile(piece);
  testutil::writeFile(piece, bytes.substr(0, bytes.size() - 200));
  out.open((dir / "final.bam").c_str());
  try {
    out.merge(piece.c_str());
    ADD_FAILURE() << "a cut shard file was joined";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to read " + piece + ": "), std::string::npos) << e.what();
  }
}

}  // namespace

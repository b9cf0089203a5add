// The pieces of the realigner, case by case: left alignment, re-placement,
// the column test, events, allele classes, the aligned read's output record,
// the consensus choice and the output buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/realign/AlignedRead.h"
#include "algo/realign/Consensus.h"
#include "algo/realign/IndelPlacement.h"
#include "algo/realign/RealignMateFixer.h"
#include "algo/realign/Realigner.h"
#include "algo/realign/TargetEvent.h"
#include "base/coop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/read/Read.h"

namespace {

// Parses CIGAR text into packed words: the length goes in the bits above the low 4, and the
// operation is its index in kCigarLetters. For "10M2D", the digits build n = 1, then 10; 'M'
// pushes 10 << 4 | index of M and resets n; "2D" then pushes 2 << 4 | index of D.
std::vector<uint32_t> cigarOf(const std::string& text) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
    } else {
      out.push_back(n << 4 | uint32_t(std::strchr(kCigarLetters, c) - kCigarLetters));
      n = 0;
    }
  }
  return out;
}

std::string cigarText(const std::vector<uint32_t>& words) { return cigarToString(int32_t(words.size()), words.data()); }

// Counts the reference bases the CIGAR covers by testing each word's low 4 bits. Under SAM rules M
// and D consume the reference, so "10M2D20M" gives 32 and "2I" gives 0.
int32_t refLength(const std::vector<uint32_t>& words) {
  int32_t n = 0;
  for (uint32_t w : words)
    if (cigarConsumesReference(w & 0xF)) n += int32_t(w >> 4);
  return n;
}

// Default reads are unpaired-looking (mtid and mpos -1) with quality 30 on every base and mapping
// quality 60.
struct RecordSpec {
  std::string name = "r";
  int32_t pos = 0;
  std::string cigar;
  std::string bases;
  uint8_t qual = 30;
  uint16_t flag = 0;
  uint8_t mapq = 60;
  int32_t mpos = -1;
  int32_t isize = 0;
  int32_t mtid = -1;
  std::vector<uint8_t> aux;
};

// Builds a record the caller owns and must release with BamRecord::destroy.
BamRecord* makeRecord(const RecordSpec& s) {
  BamRecord* r = BamRecord::create();
  std::vector<uint32_t> cigar = cigarOf(s.cigar);
  std::vector<uint8_t> quals(s.bases.size(), s.qual);
  // Because & binds tighter than &&, tid is -1 only for a read flagged unmapped (0x4) at a
  // negative position; every other read sits on contig 0.
  int32_t tid = s.flag & 0x4 && s.pos < 0 ? -1 : 0;
  // An empty CIGAR covers no reference, so max(1, ...) gives such a read a one-base span.
  BamRecord::set(r, s.name.c_str(), int32_t(s.name.size()), s.flag, tid, s.pos, s.pos + std::max(1, refLength(cigar)),
                 s.mapq, int32_t(cigar.size()), cigar.data(), s.mtid, s.mpos, s.isize, int32_t(s.bases.size()),
                 s.bases.c_str(), quals.data(), int32_t(s.aux.size()), s.aux.data());
  // The end given to set is replaced by the end computed from the stored alignment.
  r->end = BamRecord::alignmentEnd(r);
  return r;
}

// The intermediate record is released here, so the caller owns only the returned read.
std::unique_ptr<BAMRead> makeRead(const RecordSpec& s) {
  BamRecord* r = makeRecord(s);
  auto read = std::make_unique<BAMRead>(*r, nullptr, 0);
  BamRecord::destroy(r);
  return read;
}

// Returns "-" for an absent tag so tests compare plain strings. Otherwise it formats from two
// bytes before the value pointer, so the text includes the tag itself, as in "NM:i:1".
std::string auxText(const BamRecord* r, const char* tag) {
  uint8_t* t = BamRecord::findAux(r, tag);
  if (!t) return "-";
  char buffer[256];
  formatAuxField(buffer, sizeof buffer, t - 2);
  return buffer;
}

TEST(LeftAlignIndel, MovesTheIndelToItsLeftmostPlace) {
  struct Case {
    const char* cigar;
    const char* ref;
    const char* seq;  // read text from the CIGAR's first base
    const char* expected;
  };
  // Worked case "6M1D5M": the reference has T at offsets 3..7, and the deleted T at offset 6
  // slides left to offset 3, giving 3M1D8M. With a leading soft clip the same deletion stays put.
  // A CIGAR holding both a deletion and an insertion comes back unchanged.
  const std::vector<Case> cases = {
      // Two deleted bases equal to the two before them.
      {"10M2D10M", "AAAAAAAACTCTGGGGGGGGGG", "AAAAAAAACTGGGGGGGGGG", "8M2D12M"},
      // A one-base deletion in a homopolymer goes to the run's first base.
      {"6M1D5M", "ACGTTTTTGCAG", "ACGTTTTGCAG", "3M1D8M"},
      // Inserted bases repeating the read but not the reference stay.
      {"4M2I4M", "ACGAACGT", "ACGTGTACGT", "4M2I4M"},
      // An insertion in a repeat of the reference moves to its start.
      {"6M2I4M", "AACACACGTT", "AACACACACGTT", "1M2I9M"},
      {"20M", "ACGTACGTACGTACGTACGT", "ACGTACGTACGTACGTACGT", "20M"},
      {"3M1D3M1I3M", "AAAAAAAAAA", "AAAAAAAAAA", "3M1D3M1I3M"},
      {"2S8M2D10M", "AAAAAAAACTCTGGGGGGGGGG", "TTAAAAAAAACTGGGGGGGGGG", "2S8M2D10M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    // The reference starts at offset 0, and the read text starts at the CIGAR's first base.
    std::vector<uint32_t> out =
        leftAlignIndel(cigarOf(c.cigar), c.ref, int32_t(std::strlen(c.ref)), c.seq, 0, 0);
    EXPECT_EQ(cigarText(out), c.expected);
  }
}

// Only the CIGAR and reference offset are set; all other fields keep their defaults.
Consensus consensusOf(const char* cigar, int32_t refOffset) {
  Consensus c;
  c.cigar = cigarOf(cigar);
  c.refOffset = refOffset;
  return c;
}

TEST(UpdateRead, PlacesReadsOnTheConsensus) {
  struct Case {
    const char* consensus;
    const char* readCigar;
    int32_t length;
    int32_t myPos;
    bool ok;
    int32_t newStart;  // relative to L = 1000; -1 unchanged
    const char* newCigar;
  };
  // Trace of the third case: the read 10M at offset 5 covers consensus bases 5..14. Bases 5..9 lie
  // before the deletion (5M), then the 2D follows, then 5 more bases (5M), and the start becomes
  // 1005. A consensus that opens with a deletion makes updateRead fail.
  const std::vector<Case> cases = {
      {"10M2D20M", "5M", 5, 0, true, 1000, ""},             // entirely before: start set, CIGAR kept
      {"10M2D20M", "5M", 5, 15, true, -1, ""},              // entirely after a deletion: input kept
      {"10M2D20M", "10M", 10, 5, true, 1005, "5M2D5M"},     // across the deletion
      {"10M3I20M", "7M", 7, 5, true, 1005, "5M2I"},         // ends inside the insertion
      {"10M3I20M", "10M", 10, 11, true, 1010, "2I8M"},      // starts inside the insertion
      {"10M3I20M", "2S10M3S", 15, 5, true, 1005, "2S5M3I2M3S"},  // clips kept
      {"10M3I20M", "3H10M", 10, 5, true, 1005, "3H5M3I2M"},      // hard clips kept too
      {"2D20M", "10M", 10, 0, false, -1, ""},               // a deletion pushed onto the first base
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.consensus) + " " + c.readCigar);
    RecordSpec s;
    s.pos = 1000 + c.myPos;
    s.cigar = c.readCigar;
    s.bases = std::string(size_t(c.length), 'A');
    auto read = makeRead(s);
    int32_t lead, trail;
    // For "2S10M3S" these are 2 and 3, and AlignedRead is told them.
    Read::softClipLengths(*read, &lead, &trail);
    AlignedRead ar(read.get(), lead, trail);
    EXPECT_EQ(updateRead(consensusOf(c.consensus, 0), 1000, ar, c.myPos), c.ok);
    EXPECT_EQ(ar.newStart, c.newStart);
    EXPECT_EQ(cigarText(ar.newCigar), c.newCigar);
  }
}

// One column of `mismatching` reads of quality 40 against `matching` ones;
// the cleaned alignment moves `moved` of the mismatching reads off it.
bool columnTest(int mismatching, int matching, int moved) {
  // The window starts at 100 (see the call below), so reference base 100 is C and 101 is A. An "A"
  // read mismatches at 100 but matches once moved to 101.
  const std::string window = "CA";
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<std::unique_ptr<AlignedRead>> aligned;
  std::vector<AlignedRead*> list;
  for (int i = 0; i < mismatching + matching; ++i) {
    RecordSpec s;
    s.pos = 100;
    s.cigar = "1M";
    s.bases = i < mismatching ? "A" : "C";
    s.qual = 40;
    reads.push_back(makeRead(s));
    aligned.push_back(std::make_unique<AlignedRead>(reads.back().get(), 0, 0));
    // Moved reads are always among the first `mismatching` reads in these cases. At 101 their A
    // matches the window.
    if (i < moved) {
      aligned.back()->newStart = 101;
      aligned.back()->newCigar = cigarOf("1M");
    }
    list.push_back(aligned.back().get());
  }
  return reducesMismatchColumns(list, window, 100, nullptr);
}

TEST(ReducesMismatchColumns, CountsColumnsExactlyAtAnyDepth) {
  struct Case {
    int mismatching, matching, moved;
    bool reduces;
  };
  // {10, 10, 9}: before, 10 of 20 reads mismatch at 100. After the move, 1 of 11 still does (about
  // 9%), and the nine moved reads match at 101, so it reduces. {10, 0, 9}: the one read left is 1
  // of 1, still a mismatch column.
  const std::vector<Case> cases = {
      {0, 10, 0, true},       // nothing mismatches before
      {10, 10, 9, true},      // the column is cleaned
      {10, 0, 9, false},      // what stays on it still mismatches
      {10, 0, 1, false},
      {20, 80, 1, false},     // 20 of 100 counts as a mismatch column (above 15%)...
      {15, 85, 1, true},      // ...15 of 100 does not
      // Thousands of quality-40 reads: the cross products pass 32 bits.
      {2000, 1000, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mismatching << "/" << c.matching << "/" << c.moved);
    EXPECT_EQ(columnTest(c.mismatching, c.matching, c.moved), c.reduces);
  }
}

TEST(TargetEvent, MergesSpansAndPointEvents) {
  struct Case {
    TargetEvent first, second;
    int32_t start, stop;
    std::vector<int32_t> points;
  };
  // Points at 100 and 105 or 109 merge into a span. At 110 they stay separate points and the span
  // is -1..-1. Merging two indels keeps no points. An indel with a point keeps the indel's span
  // and records the point.
  const std::vector<Case> cases = {
      {{"c", 100, 100, 200, TargetEvent::kPoint}, {"c", 105, 105, 210, TargetEvent::kPoint}, 100, 105, {100, 105}},
      {{"c", 100, 100, 200, TargetEvent::kPoint}, {"c", 109, 109, 210, TargetEvent::kPoint}, 100, 109, {100, 109}},
      {{"c", 100, 100, 200, TargetEvent::kPoint}, {"c", 110, 110, 210, TargetEvent::kPoint}, -1, -1, {100, 110}},
      {{"c", 100, 100, 200, TargetEvent::kIndel}, {"c", 102, 102, 210, TargetEvent::kIndel}, 100, 102, {}},
      {{"c", 100, 101, 200, TargetEvent::kIndel}, {"c", 104, 104, 210, TargetEvent::kPoint}, 100, 101, {104}},
  };
  for (const Case& c : cases) {
    // The merge works on a copy, so the const case table is not changed.
    TargetEvent e = c.first;
    e.merge(c.second);
    EXPECT_EQ(e.eventStart, c.start);
    EXPECT_EQ(e.eventStop, c.stop);
    EXPECT_EQ(e.pointEvents, c.points);
  }
  // With start 0, a stop of 499 still makes a target but a stop of 500 does not.
  EXPECT_TRUE(TargetEvent("c", 0, 499, 600, TargetEvent::kIndel).isTarget());
  EXPECT_FALSE(TargetEvent("c", 0, 500, 600, TargetEvent::kIndel).isTarget());
}

TEST(ClassifyAllele, NamesTheKindOfEachAllele) {
  struct Case {
    int32_t refLength;
    const char* alt;
    int32_t cls;
  };
  // Length differences are indels, and an empty alt counts as one. Equal single bases are SNPs,
  // and equal longer runs are MNPs. Symbolic, missing, breakend and non-printing alts are ignored.
  const std::vector<Case> cases = {
      {1, "AT", kAlleleIndel}, {1, "A", kAlleleSnp},     {3, "A", kAlleleIndel},   {2, "GT", kAlleleMnp},
      {1, "<DEL>", kAlleleIgnored}, {1, ".", kAlleleIgnored}, {1, "A[1:5[", kAlleleIgnored},
      {1, "\x01", kAlleleIgnored},  {1, "", kAlleleIndel},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyAllele(c.refLength, c.alt), c.cls) << c.alt;
}

TEST(AlignedRead, AcceptsOnlyRealMovesWithinTheLimit) {
  struct Case {
    int32_t newStart;
    const char* newCigar;
    bool accepted;
  };
  // The read starts at 1000, and the limit of 200 allows starts from 800 to 1200 inclusive. A
  // moved start with the input CIGAR is refused. An unchanged start (-1) is accepted only with a
  // new CIGAR.
  const std::vector<Case> cases = {
      {1200, "5M1D5M", true}, {1201, "5M1D5M", false}, {800, "5M1D5M", true}, {799, "5M1D5M", false},
      {1100, "10M", false},   // the input CIGAR, even though the start moved
      {-1, "5M1I4M", true},   {-1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newStart);
    RecordSpec s;
    s.pos = 1000;
    s.cigar = "10M";
    s.bases = "ACGTACGTAC";
    auto read = makeRead(s);
    AlignedRead ar(read.get(), 0, 0);
    ar.newStart = c.newStart;
    ar.newCigar = cigarOf(c.newCigar);
    EXPECT_EQ(ar.finalizeUpdate(200), c.accepted);
  }
}

TEST(AlignedRead, EditDistanceOfThePendingAlignment) {
  struct Case {
    const char* cigar;
    const char* bases;
    int32_t start;  // window offset
    int32_t nm;
    const char* md;
  };
  const std::string window = "ACGTACGTAC";
  // Trace of "4M2D4M" on ACGTGTAC: ACGT matches window 0..3, window bases AC at 4..5 are deleted,
  // and GTAC matches 6..9. That gives NM 2 and MD "4^AC4". In the last case the window holds only
  // GTAC past offset 6, so the two extra bases become N.
  const std::vector<Case> cases = {
      {"10M", "ACGTACGTAC", 0, 0, "10"},
      {"10M", "ACGTTCGTAC", 0, 1, "4A5"},
      {"4M2D4M", "ACGTGTAC", 0, 2, "4^AC4"},
      {"2D8M", "GTACGTAC", 0, 0, "8"},      // a deletion at either end is no edit
      {"2S6M1I1M", "TTACGTACAG", 0, 1, "7"},
      {"6M", "GTACAA", 6, 0, "4N0N0"},      // past the window: N, and no mismatch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    RecordSpec s;
    s.pos = 500 + c.start;
    s.cigar = c.cigar;
    s.bases = c.bases;
    auto read = makeRead(s);
    AlignedRead ar(read.get(), 0, 0);
    // The pending CIGAR is set equal to the input, so calcMdAndNm scores that alignment against
    // the window at 500.
    ar.newCigar = cigarOf(c.cigar);
    ar.calcMdAndNm(window, 500);
    EXPECT_EQ(ar.nm, c.nm);
    EXPECT_EQ(ar.mdString, c.md);
  }
}

// Builds aux bytes by appending to a throwaway one-base record and copying its aux block. NM is
// stored as one unsigned byte ('C'). Other tags are Z strings whose length counts the terminating
// NUL.
std::vector<uint8_t> auxOf(const std::vector<std::pair<std::string, std::string>>& fields) {
  RecordSpec one;
  one.cigar = "1M";
  one.bases = "A";
  BamRecord* r = makeRecord(one);
  for (const auto& [tag, value] : fields) {
    if (tag == "NM") {
      uint8_t v = uint8_t(std::stoi(value));
      BamRecord::appendAux(r, "NM", 'C', 1, &v);
    } else {
      BamRecord::appendAux(r, tag.c_str(), 'Z', int32_t(value.size() + 1), value.c_str());
    }
  }
  std::vector<uint8_t> out(r->aux(), r->aux() + r->l_aux);
  BamRecord::destroy(r);
  return out;
}

TEST(AlignedRead, OutputRecordCarriesTheInputAlignment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> aux;
    int32_t newStart;
    int32_t nm;
    const char* oc;
    const char* op;
    const char* nmText;
  };
  // First case: the start moves from 1000 to 1002, so OP holds the input position 1-based (1001).
  // OC holds the input CIGAR, and NM takes ar.nm while MD is dropped. Second case: an older OC is
  // replaced by 10M, and an unmoved start adds no OP.
  const std::vector<Case> cases = {
      {{{"NM", "3"}, {"MD", "10"}}, 1002, 1, "OC:Z:10M", "OP:i:1001", "NM:i:1"},
      {{{"NM", "3"}, {"OC", "3M"}}, 1000, 300, "OC:Z:10M", "-", "NM:i:300"},
      {{}, 1000, 1, "OC:Z:10M", "-", "-"},  // no NM before: none after
  };
  for (const Case& c : cases) {
    RecordSpec s;
    s.pos = 1000;
    s.cigar = "10M";
    s.bases = "ACGTACGTAC";
    s.aux = auxOf(c.aux);
    auto read = makeRead(s);
    AlignedRead ar(read.get(), 0, 0);
    ar.newStart = c.newStart;
    ar.newCigar = cigarOf("4M1I5M");
    ar.nm = c.nm;
    ar.realignedMappingQual = 70;
    // Returns a new record, released at the end of each case.
    BamRecord* out = ar.toBamRecord(true);
    EXPECT_EQ(out->pos, c.newStart);
    EXPECT_EQ(out->mapq, 70);
    EXPECT_EQ(auxText(out, "OC"), c.oc);
    EXPECT_EQ(auxText(out, "OP"), c.op);
    EXPECT_EQ(auxText(out, "NM"), c.nmText);
    EXPECT_EQ(auxText(out, "MD"), "-");
    EXPECT_EQ(BamRecord::checkCigar(out) & 1, 0);
    // The type is checked only for an NM that fits one byte; NM 300 is left unchecked.
    if (c.nm < 256 && c.nmText[0] != '-') {
      EXPECT_EQ(*BamRecord::findAux(out, "NM"), 'C');
    }
    BamRecord::destroy(out);
  }
}

// Reads carrying a 2-base deletion in a repeat at different places, some
// matching the reference: the serial and the parallel search pick the same
// consensus (the earliest of equal ones) and place the same reads.
TEST(ConsensusChoice, SerialAndParallelChooseAlike) {
  fillBaseCodeTable();
  const std::string window = "GATTACAGATTACACACACACAGGTTCCAAGGTTCCAAGGTTCCAAGGTT";
  const int32_t L = 1000;
  Consensus del, same, ins;
  // Window offsets 12..21 hold a CACACA run. Replacing 3 bases at 1012 or at 1014 with "C" removes
  // one "AC" unit either way, giving the same bases. The third consensus inserts "AC" instead.
  createConsensus(window, L, 1012, 3, "C", del);
  createConsensus(window, L, 1014, 3, "C", same);  // the same sequence written further on
  createConsensus(window, L, 1012, 1, "CAC", ins);
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<std::unique_ptr<AlignedRead>> aligned;
  std::vector<AlignedRead*> altReads;
  for (int i = 0; i < 12; ++i) {
    RecordSpec s;
    s.name = "r" + std::to_string(i);
    // Reads start at three offsets, 2, 3 and 4, in turn.
    s.pos = L + 2 + i % 3;
    // Haplotype bases of the deletion, laid at the input position as 20M.
    std::string hap = del.bases.substr(size_t(s.pos - L), 20);
    s.bases = hap;
    s.cigar = "20M";
    // Qualities 20..31 give each read a different weight.
    s.qual = uint8_t(20 + i);
    // Sets the SAM duplicate flag on one read, so both searches face the same flagged read.
    if (i == 5) s.flag = 0x400;
    reads.push_back(makeRead(s));
    aligned.push_back(std::make_unique<AlignedRead>(reads.back().get(), 0, 0));
    // Both searches read these scores, so they are filled before either runs.
    aligned.back()->mismatchScore = mismatchQualitySum(reads.back().get(), window, L, 0, 0, 0, INT32_MAX);
    aligned.back()->alignedScore = alignedMismatchQualitySum(reads.back().get(), window, L);
    altReads.push_back(aligned.back().get());
  }
  // del comes before same in the first order and after it in the second. Both searches must still
  // agree on the index and on the deletion's bases.
  for (std::vector<Consensus> order : {std::vector<Consensus>{ins, del, same}, {same, ins, del}}) {
    std::vector<Consensus> serial = order, parallel = order;
    std::vector<int32_t> si, sp, pi, pp;
    Consensus* s = scoreConsensuses(L, altReads, serial, si, sp);
    // Four no-op tasks are spawned, and the pool is joined only after the parallel search returns.
    thread_coop pool;
    for (int t = 0; t < 4; ++t) pool.spawn([](int32_t) {});
    Consensus* p = scoreConsensusesParallel(&pool, L, altReads, parallel, pi, pp, 1);
    pool.join();
    ASSERT_TRUE(s && p);
    // The winners are compared by index, since each points into its own vector.
    EXPECT_EQ(s - serial.data(), p - parallel.data());
    EXPECT_EQ(s->bases, del.bases);
    EXPECT_EQ(s->mismatchSum, p->mismatchSum);
    EXPECT_EQ(si, pi);
    EXPECT_EQ(sp, pp);
  }
}

// The output buffer: reads written in order, mates of realigned reads mended.
class MateFixerTest : public ::testing::Test {
 protected:
  MateFixerTest() {
    ctx.shard.contig = "c";
    ctx.shard.start = 0;
    ctx.shard.end = 100000;
  }
  // The callback keeps a duplicate of every record written. A modified read gets 0xFF and is added
  // with false, an untouched one gets 0 and true. Results accumulate in `written`, which callers
  // clear between runs.
  std::vector<BamRecord*> run(const std::vector<std::pair<RecordSpec, bool>>& reads, int32_t maxIsize) {
    RealignMateFixer fixer(ctx, [this](BamRecord* r) { written.push_back(BamRecord::duplicate(r)); }, maxIsize, 200,
                           150000);
    fixer.reset(0);
    for (const auto& [spec, modified] : reads)
      fixer.addRead(new BufferedRead(makeRecord(spec), modified ? 0xFF : 0), !modified);
    fixer.flushAll();
    return written;
  }
  // Releases the duplicates kept by the callback.
  ~MateFixerTest() override {
    for (BamRecord* r : written) BamRecord::destroy(r);
  }
  // Returns the first written record with this name and any of the given flag bits, or null.
  const BamRecord* find(const std::string& name, uint16_t flagBit) {
    for (BamRecord* r : written)
      if (name == r->qname() && (r->flag & flagBit)) return r;
    return nullptr;
  }
  AlgoContext ctx;
  std::vector<BamRecord*> written;
};

RecordSpec pairRead(const char* name, uint16_t flag, int32_t pos, const char* cigar, int32_t mpos, int32_t isize) {
  RecordSpec s;
  s.name = name;
  s.flag = flag;
  s.pos = pos;
  s.cigar = cigar;
  s.bases = std::string(10, 'A');
  s.mpos = mpos;
  s.isize = isize;
  s.mtid = 0;
  return s;
}

TEST_F(MateFixerTest, RealignedReadsMendTheirMates) {
  struct Case {
    int32_t mateIsize;  // the pair's input insert size
    int32_t maxIsize;
    bool fixed;
  };
  // The insert-size limit is inclusive (3000 fixes, 3001 does not), and a limit of 0 fixes no pair
  // in these cases.
  const std::vector<Case> cases = {{2000, 3000, true}, {3000, 3000, true}, {3001, 3000, false}, {2000, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mateIsize << " " << c.maxIsize);
    written.clear();
    // The first mate was realigned: it moved from 100 to 103 with a new CIGAR.
    RecordSpec moved = pairRead("p", 0x1 | 0x40 | 0x20, 103, "3M1I6M", 100 + c.mateIsize - 10, c.mateIsize);
    moved.mapq = 70;
    RecordSpec mate = pairRead("p", 0x1 | 0x80 | 0x10, 100 + c.mateIsize - 10, "10M", 100, -c.mateIsize);
    run({{moved, true}, {mate, false}}, c.maxIsize);
    ASSERT_EQ(written.size(), 2u);
    const BamRecord* m = find("p", 0x80);
    ASSERT_TRUE(m);
    if (c.fixed) {
      EXPECT_EQ(m->mpos, 103);
      EXPECT_EQ(auxText(m, "MC"), "MC:Z:3M1I6M");
      EXPECT_EQ(auxText(m, "MQ"), "MQ:i:70");
      // Trace with 2000: 2090 + 9 - 103 + 1 = 1997, so isize becomes -1997.
      EXPECT_EQ(m->isize, -(100 + c.mateIsize - 10 + 9 - 103 + 1));
    } else {
      // An unfixed mate keeps the input mate position and gains no MQ.
      EXPECT_EQ(m->mpos, 100);
      EXPECT_EQ(auxText(m, "MQ"), "-");
    }
  }
}

TEST_F(MateFixerTest, OrderAndUnmappedMates) {
  // An unmapped mate placed at its mate's old start follows the realigned
  // mate to its new one; untouched pairs, secondary and supplementary reads
  // keep their fields; everything comes out in position order.
  RecordSpec moved = pairRead("u", 0x1 | 0x8 | 0x40, 205, "5M1D5M", 200, 0);
  // The unmapped mate sits at 200, the moved mate's old start, and must follow it to 205.
  RecordSpec unmapped = pairRead("u", 0x1 | 0x4 | 0x80, 200, "", 200, 0);
  unmapped.cigar = "";
  RecordSpec plainA = pairRead("q", 0x1 | 0x40 | 0x20, 150, "10M", 300, 160);
  RecordSpec plainB = pairRead("q", 0x1 | 0x80 | 0x10, 300, "10M", 150, -160);
  RecordSpec secondary = pairRead("q", 0x1 | 0x100 | 0x40, 120, "10M", 300, 190);
  RecordSpec supplementary = pairRead("u", 0x1 | 0x800 | 0x40, 210, "10M", 200, 0);
  run({{plainA, false}, {unmapped, false}, {secondary, false}, {supplementary, false}, {moved, true},
       {plainB, false}},
      3000);
  ASSERT_EQ(written.size(), 6u);
  // Output positions never decrease, whatever the input order.
  for (size_t i = 1; i < written.size(); ++i) EXPECT_LE(written[i - 1]->pos, written[i]->pos);
  const BamRecord* u = find("u", 0x4);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pos, 205);
  EXPECT_EQ(u->mpos, 205);
  EXPECT_EQ(u->isize, 0);
  EXPECT_EQ(auxText(u, "MC"), "MC:Z:5M1D5M");
  // The unmapped read's bin is recomputed for a one-base span at its new position.
  EXPECT_EQ(u->bin, binOf(205, 206));
  const BamRecord* m = find("u", 0x40);
  EXPECT_EQ(m->mpos, 205);
  EXPECT_EQ(auxText(m, "MQ"), "-");
  for (const char* name : {"q"}) {
    const BamRecord* a = find(name, 0x40);
    EXPECT_EQ(auxText(a, "MQ"), "-");
  }
  const BamRecord* supp = find("u", 0x800);
  // The supplementary record keeps its input mate position.
  EXPECT_EQ(supp->mpos, 200);
}

TEST(NoCleanPlatforms, AreMatchedExactly) {
  // Matching is case-sensitive. Lowercase or mixed-case names, the empty string and null are all
  // rejected.
  for (const char* p : {"454", "LS454", "IONTORRENT"}) EXPECT_TRUE(isNoCleanPlatform(p)) << p;
  for (const char* p : {"ILLUMINA", "ls454", "IonTorrent", ""}) EXPECT_FALSE(isNoCleanPlatform(p)) << p;
  EXPECT_FALSE(isNoCleanPlatform(nullptr));
}

}  // namespace

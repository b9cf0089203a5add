// Cutting spliced reads into pieces, clipping pieces to a window and
// clipping overhangs into junctions, on reads built in the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/readwriter/OverhangFixer.h"
#include "algo/readwriter/RNASplitReadsAtJunction.h"
#include "algo/readwriter/SplitPiece.h"

namespace {

std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> words;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
      continue;
    }
    words.push_back(n << 4 | uint32_t(std::string("MIDNSHP=X").find(c)));
    n = 0;
  }
  return words;
}

int32_t queryLength(const std::vector<uint32_t>& cigar) {
  int32_t n = 0;
  for (uint32_t w : cigar) {
    if (cigarConsumesQuery(w & 0xF)) n += int32_t(w >> 4);
  }
  return n;
}

// Bases cycling ACGT, qualities 0, 1, 2, ...: a piece's bases show which
// part of the read it holds.
std::string basesOf(int32_t n, int32_t from = 0) {
  std::string s;
  for (int32_t i = from; i < from + n; ++i) s += "ACGT"[i % 4];
  return s;
}

std::unique_ptr<BAMRead> makeRead(int32_t pos, const std::string& cigarText, std::string bases = "",
                                  const std::vector<std::pair<std::string, std::string>>& zTags = {}) {
  std::vector<uint32_t> cigar = parseCigar(cigarText);
  const int32_t len = queryLength(cigar);
  if (bases.empty()) bases = basesOf(len);
  std::vector<uint8_t> quals(static_cast<size_t>(len));
  for (int32_t i = 0; i < len; ++i) quals[size_t(i)] = uint8_t(i % 60);
  std::vector<uint8_t> aux;
  for (const auto& [tag, value] : zTags) {
    aux.insert(aux.end(), {uint8_t(tag[0]), uint8_t(tag[1]), 'Z'});
    aux.insert(aux.end(), value.begin(), value.end());
    aux.push_back(0);
  }
  aux.insert(aux.end(), {'N', 'M', 'C', 3});
  BamRecord* rec = BamRecord::create();
  int32_t end = pos;
  for (uint32_t w : cigar) {
    if (cigarConsumesReference(w & 0xF)) end += int32_t(w >> 4);
  }
  EXPECT_EQ(BamRecord::set(rec, "r1", 2, 99, 0, pos, end, 60, int32_t(cigar.size()), cigar.data(), 0, 5000, 300, len,
                           bases.c_str(), quals.data(), int32_t(aux.size()), aux.data()),
            0);
  auto read = std::make_unique<BAMRead>(*rec, nullptr, 0);
  BamRecord::destroy(rec);
  return read;
}

struct Expected {
  int32_t pos;
  std::string cigar;
  int32_t queryOffset;  // where the piece's bases start in the read
};

// Frees the owned reads of the pieces it holds.
struct Pieces {
  std::deque<SplitPiece> queue;
  ~Pieces() {
    for (SplitPiece& p : queue)
      if (p.owned) delete p.read;
  }
};

void expectPiece(const SplitPiece& p, const Read& input, const Expected& e) {
  BAMRead& r = *p.read;
  EXPECT_EQ(r.pos, e.pos);
  EXPECT_EQ(Read::cigarString(r), e.cigar);
  const std::string bases = r.getBases() ? std::string(r.getBases(), size_t(r.len)) : "";
  EXPECT_EQ(bases, basesOf(r.len, e.queryOffset));
  for (int32_t i = 0; i < r.len; ++i) EXPECT_EQ(r.quals[i], (e.queryOffset + i) % 60) << i;
  EXPECT_STREQ(r.name, input.name);
  EXPECT_EQ(r.flag, input.flag);
  EXPECT_EQ(r.mtid, input.mtid);
  EXPECT_EQ(r.mpos, input.mpos);
  EXPECT_EQ(r.isize, input.isize);
  EXPECT_EQ(r.mapq, input.mapq);
}

TEST(SplitRead, EachSectionBecomesAHardClippedPiece) {
  const int32_t P = 10000;
  struct Case {
    std::string cigar;
    std::vector<Expected> pieces;
  };
  const std::vector<Case> cases = {
      {"10M1000N10M", {{P, "10M1010H", 0}, {P + 1010, "1010H10M", 10}}},
      // A deletion beside the cut goes into the hard clip.
      {"10M5D1000N10M", {{P, "10M1015H", 0}, {P + 1015, "1015H10M", 10}}},
      // Outer soft clips stay on their sections and count in the other's clip.
      {"5S10M1000N10M3S", {{P, "5S10M1013H", 0}, {P + 1010, "1015H10M3S", 15}}},
      {"4M100N3M2I3M200N5M",
       {{P, "4M311H", 0}, {P + 104, "104H3M2I3M205H", 4}, {P + 310, "310H5M", 12}}},
      {"20M", {{P, "20M", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    auto read = makeRead(P, c.cigar);
    Pieces out;
    splitRead(*read, out.queue, 0, 1 << 30, nullptr);
    ASSERT_EQ(out.queue.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) expectPiece(out.queue[i], *read, c.pieces[i]);
    // Only a read without N is passed on as it is.
    EXPECT_EQ(out.queue[0].read == read.get(), c.pieces.size() == 1);
    EXPECT_EQ(out.queue[0].owned, c.pieces.size() > 1);
  }
}

TEST(SplitRead, OnlySectionsOverlappingTheWindowArePieces) {
  auto read = makeRead(10000, "10M1000N10M");
  struct Case {
    int32_t start, end;
    std::vector<int32_t> positions;
  };
  for (const Case& c : std::vector<Case>{{0, 10005, {10000}}, {10010, 11010, {}}, {11015, 20000, {11010}},
                                         {10009, 11011, {10000, 11010}}}) {
    SCOPED_TRACE(c.start);
    Pieces out;
    splitRead(*read, out.queue, c.start, c.end, nullptr);
    std::vector<int32_t> got;
    for (const SplitPiece& p : out.queue) got.push_back(p.read->pos);
    EXPECT_EQ(got, c.positions);
  }
}

// The tags of the whole alignment go; BI and BD are cut with the bases;
// other tags stay.
TEST(SplitRead, PiecesDropMismatchTagsAndCutBaseQualityTags) {
  const std::string bi = basesOf(20), bd = basesOf(20, 1);
  auto read = makeRead(10000, "10M1000N10M", "", {{"MD", "20"}, {"BI", bi}, {"BD", bd}, {"XY", "keep"}});
  Pieces out;
  splitRead(*read, out.queue, 0, 1 << 30, nullptr);
  ASSERT_EQ(out.queue.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    BAMRead& r = *out.queue[i].read;
    EXPECT_EQ(BamRecord::findAux(&r.bam, "MD"), nullptr);
    EXPECT_EQ(BamRecord::findAux(&r.bam, "NM"), nullptr);
    ASSERT_NE(BamRecord::findAux(&r.bam, "XY"), nullptr);
    EXPECT_STREQ(auxToString(BamRecord::findAux(&r.bam, "XY")), "keep");
    EXPECT_EQ(std::string(r.getInsertionQuals()), bi.substr(10 * i, 10));
    EXPECT_EQ(std::string(r.getDeletionQuals()), bd.substr(10 * i, 10));
  }
}

TEST(HardClipToWindow, ClipsThePieceToItsKeepWindow) {
  const int32_t P = 10000;
  struct Case {
    int32_t pos;
    std::string cigar;
    int32_t keepStart, keepEnd;  // -1: unchanged
    Expected out;
  };
  const std::vector<Case> cases = {
      {P + 1010, "1010H10M", P + 1013, -1, {P + 1013, "1013H7M", 3}},
      {P, "10M1010H", -1, P + 8, {P, "8M1012H", 0}},
      // The window counts bases: a deletion cut away at the front moves
      // the position past it and lengthens the clip.
      {P, "3M2D7M", P + 5, -1, {P + 7, "7H5M", 5}},
      // Inserted bases cut away shorten the clip.
      {P, "3M2I7M", P + 4, -1, {P + 3, "3H1I7M", 4}},
      {P, "5S10M", P, -1, {P, "5H10M", 5}},
      // Nothing to cut, or nothing left: the read itself.
      {P, "10M", P, P + 10, {P, "10M", 0}},
      {P, "10M", P + 6, P + 4, {P, "10M", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar + " " + std::to_string(c.keepStart) + " " + std::to_string(c.keepEnd));
    auto read = makeRead(c.pos, c.cigar);
    SplitPiece piece = SplitPiece::of(read.get(), false);
    if (c.keepStart >= 0) piece.keepStart = c.keepStart;
    if (c.keepEnd >= 0) piece.keepEnd = c.keepEnd;
    std::unique_ptr<BAMRead> clipped(hardClipToWindow(piece));
    if (clipped.get() == read.get()) {
      (void)clipped.release();
      EXPECT_EQ(Read::cigarString(*read), c.out.cigar);
      continue;
    }
    SplitPiece out = SplitPiece::of(clipped.get(), false);
    expectPiece(out, *read, c.out);
  }
}

// Overhangs into a splice start or end, their bases set against a
// reference of all A: a base other than A is a mismatch.
TEST(OverhangFixer, ClipsShortOverhangsThatDisagreeWithTheReference) {
  const int32_t P = 10000;
  const std::string ref(4000, 'A');
  const Splice splice{P + 1000, P + 2000};
  struct Case {
    std::string what;
    int32_t pos;
    std::string cigar;
    std::string bases;
    int32_t maxMismatches, maxBases;
    std::string cigarAfter;
  };
  const std::string tail30(30, 'C');
  const std::vector<Case> cases = {
      // Right overhangs: the piece ends 2 or 3 bases into the intron.
      {"2 bases, 1 mismatch", P + 968, "34M", tail30 + "CAC" + "A", 1, 40, "32M2H"},
      {"2 bases, 0 mismatches", P + 968, "34M", tail30 + "CCAA", 1, 40, "34M"},
      {"3 bases, 1 mismatch", P + 968, "35M", tail30 + "CCAAC", 1, 40, "35M"},
      {"3 bases, 2 mismatches", P + 968, "35M", tail30 + "CCACC", 1, 40, "32M3H"},
      {"3 bases, 1 mismatch, none allowed", P + 968, "35M", tail30 + "CCAAC", 0, 40, "32M3H"},
      // Left overhang: the piece starts 3 bases before the splice end.
      {"left, 2 mismatches", P + 1997, "33M", "CCA" + tail30, 1, 40, "3H30M"},
      {"left, 1 mismatch", P + 1997, "33M", "CAA" + tail30, 1, 40, "33M"},
      // Longer than allowed, or than half the read: never tested.
      {"over max bases", P + 968, "35M", tail30 + "CCCCC", 1, 2, "35M"},
      {"over half the read", P + 996, "9M", "CCCCCCCCC", 1, 40, "9M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool spliceFirst : {false, true}) {
      SCOPED_TRACE(spliceFirst ? "splice first" : "piece first");
      auto read = makeRead(c.pos, c.cigar, c.bases);
      OverhangFixer fixer;
      fixer.maxMismatches = c.maxMismatches;
      fixer.maxBases = c.maxBases;
      fixer.setReference(ref.data(), P, P + int32_t(ref.size()));
      if (spliceFirst) fixer.addSplice(splice);
      fixer.addPiece(SplitPiece::of(read.get(), false));
      if (!spliceFirst) fixer.addSplice(splice);
      fixer.addSplice(splice);  // met again: stored once, no second test
      EXPECT_EQ(fixer.spliceCount(), 1u);
      Pieces out;
      fixer.takePieces(out.queue);
      ASSERT_EQ(out.queue.size(), 1u);
      EXPECT_EQ(Read::cigarString(*out.queue[0].read), c.cigarAfter);
      const std::string kept(out.queue[0].read->getBases(), size_t(out.queue[0].read->len));
      EXPECT_NE(c.bases.find(kept), std::string::npos);
    }
  }
}

TEST(WriteHistogram, BucketWidthIsARoundTwentiethOfTheLargestKey) {
  struct Case {
    int32_t maxKey;
    int32_t width;
  };
  for (const Case& c : std::vector<Case>{{3, 1}, {9, 1}, {29, 1}, {57, 5}, {130, 10}, {1000, 50}, {2500, 100}}) {
    SCOPED_TRACE(c.maxKey);
    RNASplitReadsAtJunction::Histogram h = {{0, 4}, {1, 1}, {c.maxKey, 2}};
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    writeHistogram(h, f);
    std::fclose(f);
    std::string expected;
    for (int32_t i = 0; i <= c.maxKey / c.width; ++i) {
      int32_t sum = (i == 0 ? 4 + (c.width > 1 ? 1 : 0) : 0) + (i == 1 && c.width == 1 ? 1 : 0) +
                    (i == c.maxKey / c.width ? 2 : 0);
      expected += std::to_string(i * c.width) + " " + std::to_string(sum) + "\n";
    }
    EXPECT_EQ(std::string(text, size), expected);
    std::free(text);
  }
}

}  // namespace

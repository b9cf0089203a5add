// The read-level rules of the somatic pileups: indel marks, the choice
// between overlapping mates, the removal of double-counted mates from a
// pileup, and the clipping of short fragments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/onco/TNsnvEngine.h"

namespace {

uint32_t op(uint32_t length, char code) {
  const std::string codes = "MIDNSHP=X";
  return length << 4 | uint32_t(codes.find(code));
}

TEST(TNsnvPileup, IndelMarksSitAtTheIndelsReadOffset) {
  // Hard clips and deletions take no query bases, so they must not move
  // the marks: the insertion of 5H30M1I20M sits at read offset 30.
  struct Case {
    std::vector<uint32_t> cigar;
    int32_t len;
    int32_t first, last;  // marked offsets [first, last]
    uint8_t mark;
  } cases[] = {
      {{op(5, 'H'), op(30, 'M'), op(1, 'I'), op(20, 'M')}, 51, 25, 35, 1},
      {{op(30, 'M'), op(4, 'D'), op(20, 'M')}, 50, 25, 35, 2},
      {{op(10, 'S'), op(10, 'M'), op(3, 'D'), op(7, 'N'), op(20, 'M')}, 40, 15, 25, 2},
      {{op(3, 'M'), op(2, 'I'), op(40, 'M')}, 45, 0, 8, 1},
  };
  for (const Case& c : cases) {
    Read r;
    r.cigar = c.cigar.data();
    r.nCigar = int32_t(c.cigar.size());
    r.len = c.len;
    std::vector<uint8_t> marks;
    markNearIndels(r, marks);
    ASSERT_EQ(marks.size(), size_t(c.len));
    for (int32_t i = 0; i < c.len; ++i) {
      const bool inside = i >= c.first && i <= c.last;
      EXPECT_EQ(marks[size_t(i)] != 0, inside) << "offset " << i << " of case " << c.first;
      if (inside) {
        EXPECT_EQ(marks[size_t(i)], c.mark) << i;
      }
    }
  }
}

TEST(TNsnvPileup, OverlappingMatesCountOnce) {
  const MateView none{}, del{MateView::kDeletion, 0, 0};
  auto base = [](uint8_t b, uint8_t q) { return MateView{MateView::kBase, b, q}; };
  const int A = 0, G = 2;
  struct Case {
    MateView first, second;
    bool prefer;
    int counted;
  } cases[] = {
      {base(G, 30), base(G, 20), true, 1},   // same base: the better quality
      {base(G, 20), base(G, 30), false, 2},
      {base(G, 30), base(G, 30), false, 1},  // a tie keeps the first
      {base(A, 30), base(G, 30), false, 0},  // disagreement without preference
      {base(A, 30), base(G, 30), true, 2},   // the non-reference base
      {base(G, 30), base(A, 30), true, 1},
      {base(G, 30), del, true, 0},
      {base(G, 30), none, false, 1},
      {del, base(G, 30), true, 2},
      {del, base(A, 30), true, 0},
      {del, base(G, 30), false, 0},
      {none, base(A, 30), false, 2},
      {none, none, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveMateOverlap(c.first, c.second, A, c.prefer), c.counted)
        << int(c.first.kind) << int(c.first.base) << " " << int(c.second.kind) << int(c.second.base) << " " << c.prefer;
}

TEST(TNsnvPileup, RemoveMateOverlapsKeepsOneElementPerFragment) {
  Read a, b, c;
  a.name = "frag";
  b.name = "frag";
  c.name = "other";
  auto element = [](Read* r, uint8_t base, uint8_t qual) {
    PileupElement e;
    e.read = r;
    e.base = base;
    e.qual = qual;
    e.flags = kElemBase;
    return e;
  };
  std::vector<PileupElement> pile = {element(&a, 0, 30), element(&c, 2, 30), element(&b, 2, 20)};
  removeMateOverlaps(pile, 0, false);
  EXPECT_FALSE(pile[0].flags & kElemKept);
  EXPECT_TRUE(pile[1].flags & kElemKept);
  EXPECT_FALSE(pile[2].flags & kElemKept);
  removeMateOverlaps(pile, 0, true);
  EXPECT_FALSE(pile[0].flags & kElemKept);
  EXPECT_TRUE(pile[2].flags & kElemKept);
  pile = {element(&a, 2, 30), element(&b, 2, 20)};
  removeMateOverlaps(pile, 0, false);
  EXPECT_TRUE(pile[0].flags & kElemKept);
  EXPECT_FALSE(pile[1].flags & kElemKept);
}

TEST(TNsnvPileup, ShortFragmentsAreClippedToTheirInsert) {
  Read r;
  r.flag = 0x1 | 0x20;  // paired, mate reverse
  r.pos = 1000;
  r.end = 1100;
  r.mpos = 960 + 40;
  r.isize = 60;
  int32_t b = 900, e = 1200;
  clipToFragment(r, &b, &e);
  EXPECT_EQ(b, 1000);
  EXPECT_EQ(e, 1060);
  r.isize = 101;
  b = 900, e = 1200;
  clipToFragment(r, &b, &e);
  EXPECT_EQ(e, 1100);
}

}  // namespace

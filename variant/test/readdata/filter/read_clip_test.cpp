// Read clips: the three ways of cutting a read for a window, quality views
// of overlapping mates, pairing and collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/read/ReadCache.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/read_fixtures.h"

using namespace readfx;

namespace {

std::string text(const ReadClip& c) {
  return "[" + std::to_string(c.soff) + "," + std::to_string(c.eoff) + ") " + std::to_string(c.sloc) +
         "-" + std::to_string(c.eloc);
}

// A read whose bases and qualities are given.
std::unique_ptr<OwnedRead> read(const std::string& cigar, int32_t pos, std::vector<uint8_t> qual = {},
                                const std::string& seq = "", const std::string& name = "r") {
  Spec s;
  s.cigar = cigar;
  s.pos = pos;
  s.qual = std::move(qual);
  s.seq = seq;
  s.name = name;
  return makeRead(s);
}

std::vector<uint8_t> quals(int32_t n, int32_t goodFrom, int32_t goodTo) {
  std::vector<uint8_t> q(size_t(n), 10);
  for (int32_t i = goodFrom; i < goodTo; ++i) q[size_t(i)] = 30;
  return q;
}

std::string window(const std::string& cigar, uint32_t beg, uint32_t end) {
  auto r = read(cigar, 100);
  ReadClip c;
  return ReadClip::initWindow(r.get(), beg, end, c) ? text(c) : "none";
}

std::string trimmed(std::unique_ptr<OwnedRead> r, int32_t flags, uint32_t beg = 0, uint32_t end = 100000) {
  ReadClip c;
  return ReadClip::initTrimmed(r.get(), beg, end, 20, c, flags) ? text(c) : "none";
}

std::string atLocus(std::unique_ptr<OwnedRead> r, uint32_t winBeg, uint32_t winEnd, uint32_t locus,
                    int32_t radius) {
  ReadClip c;
  return ReadClip::clipAtLocus(r.get(), winBeg, winEnd, locus, radius, 20, c) ? text(c) : "none";
}

std::unique_ptr<OwnedRead> paired(const std::string& cigar, int32_t pos, uint16_t flag, int32_t mpos,
                                  int32_t isize) {
  Spec s;
  s.cigar = cigar;
  s.pos = pos;
  s.flag = flag;
  s.mtid = 0;
  s.mpos = mpos;
  s.isize = isize;
  return makeRead(s);
}

// Two mates over a shared reference text, with base `differ` of the second
// changed; overlap [120, 150).
struct Mates {
  std::string ref;
  std::unique_ptr<OwnedRead> a, b;
  ReadClip ca, cb;
  explicit Mates(int32_t differ = -1, const std::string& bi = "") {
    for (int i = 0; i < 300; ++i) ref += "ACGT"[(i * 7 + i / 3) % 4];
    std::string sb = ref.substr(120, 50);
    if (differ >= 0) sb[size_t(differ)] = sb[size_t(differ)] == 'A' ? 'C' : 'A';
    Spec s;
    s.cigar = "50M";
    s.pos = 100;
    s.name = "m";
    s.seq = ref.substr(100, 50);
    s.qual.assign(50, 30);
    s.aux = bi.empty() ? "" : auxZ("BI", bi);
    a = makeRead(s);
    s.pos = 120;
    s.seq = sb;
    s.aux = "";
    b = makeRead(s);
    ReadClip::initWindow(a.get(), 0, 1000, ca);
    ReadClip::initWindow(b.get(), 0, 1000, cb);
  }
};

// BI text is read from a BAMRead; OwnedRead has none, so give it one.
struct BIRead : OwnedRead {
  std::string bi;
  BIRead(const Spec& s, std::string text) : OwnedRead(s), bi(std::move(text)) {}
  const char* getInsertionQuals() override { return bi.c_str(); }
};

TEST(ReadClip, WorkedCases) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"window starting in a deletion starts after it", [] { return window("10M2D10M", 110, 130); },
       "[10,20) 112-122"},
      {"window ending in a deletion ends before it", [] { return window("10M2D10M", 100, 111); },
       "[0,10) 100-110"},
      {"window ending right after a deletion ends before it", [] { return window("10M2D10M", 100, 112); },
       "[0,10) 100-110"},
      {"insertion at the window start is inside", [] { return window("10M5I10M", 110, 130); },
       "[10,25) 110-120"},
      {"insertion at the window end is inside", [] { return window("10M5I10M", 90, 110); },
       "[0,15) 100-110"},
      {"window inside a deletion: nothing", [] { return window("10M4D10M", 111, 113); }, "none"},
      {"soft clips belong to a window from the read start", [] { return window("3S10M2S", 90, 200); },
       "[0,15) 100-110"},
      {"trimmed: five low-quality bases at the end", [] { return trimmed(read("50M", 100, quals(50, 0, 45)), 0); },
       "[0,45) 100-145"},
      {"trimmed: kept bases all in the leading clip are shifted",
       [] { return trimmed(read("30S20M", 100, quals(50, 0, 25)), 0); }, "[0,25) 75-100"},
      {"trimmed: ... or left in place with flag 4",
       [] { return trimmed(read("30S20M", 100, quals(50, 0, 25)), kClipNoShift); }, "[0,25) 70-95"},
      {"trimmed: soft clips kept by default", [] { return trimmed(read("5S50M", 100), 0); }, "[0,55) 95-150"},
      {"trimmed: aligned part only with flag 1", [] { return trimmed(read("5S50M3S", 100), kClipAlignedOnly); },
       "[5,55) 100-150"},
      {"trimmed: cut at the fragment end with flag 2",
       [] { return trimmed(paired("70M", 100, 0x1 | 0x20, 130, 50), kClipFragmentEnd); }, "[0,50) 100-150"},
      {"trimmed: fragment end unknown, no soft clips with flag 2",
       [] { return trimmed(read("5S50M", 100), kClipFragmentEnd); }, "[5,55) 100-150"},
      {"trimmed: reverse read cut at its mate's start with flag 2",
       [] { return trimmed(paired("50M", 100, 0x1 | 0x10, 110, -40), kClipFragmentEnd); }, "[10,50) 110-150"},
      {"trimmed: window start in a deletion", [] {
         ReadClip c;
         auto r = read("10M3D10M", 100);
         return ReadClip::initTrimmed(r.get(), 111, 200, 20, c, 0) ? text(c) : "none";
       }, "[10,20) 113-123"},
      {"trimmed: low-quality start moves the start", [] { return trimmed(read("5M2I10M", 100, quals(17, 6, 17)), 0); },
       "[6,17) 105-115"},
      {"locus at the aligned start keeps the clipped bases",
       [] { return atLocus(read("10S40M", 100), 95, 130, 100, 2); }, "[5,40) 93-132"},
      {"locus away from it drops them", [] { return atLocus(read("10S40M", 100), 95, 130, 120, 2); },
       "[10,40) 98-132"},
      {"plain read, locus 110", [] { return atLocus(read("50M", 100), 110, 140, 110, 0); }, "[10,40) 110-140"},
      {"plain read, locus 139", [] { return atLocus(read("50M", 100), 110, 140, 139, 0); }, "[10,40) 110-140"},
      {"plain read, locus 5000", [] { return atLocus(read("50M", 100), 110, 140, 5000, 0); }, "[10,40) 110-140"},
      {"adaptor past a short fragment is cut (forward read)",
       [] { return atLocus(paired("50M", 100, 0x1 | 0x20, 120, 30), 90, 200, 110, 0); }, "[0,30) 100-130"},
      {"adaptor before the mate's start is cut (reverse read)",
       [] { return atLocus(paired("50M", 100, 0x1 | 0x10, 110, -40), 90, 200, 105, 0); }, "[10,50) 110-150"},
      {"low qualities trimmed at a locus", [] { return atLocus(read("50M", 100, quals(50, 3, 47)), 90, 200, 125, 0); },
       "[3,47) 103-147"},
      {"trailing insertion widens the end", [] { return atLocus(read("20M4I", 100), 90, 200, 150, 1); },
       "[0,24) 99-125"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.run()) << c.what;
}

TEST(ReadClip, OverlappingMatesCapQualities) {
  struct Case {
    const char* what;
    int32_t differ;  // base of the second read that disagrees, -1 none
    bool byAlignment;
  };
  const Case cases[] = {
      {"all agree, by reference interval", -1, false},
      {"one disagrees, by reference interval", 7, false},
      {"one disagrees, by alignment", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mates m(c.differ);
    ASSERT_TRUE(c.byAlignment ? ReadClip::setMateOverlapByAlignment(m.ca, m.cb, 20, 0, 255)
                              : ReadClip::setMateOverlap(m.ca, m.cb, 20, 0, 255));
    EXPECT_EQ(&m.cb, m.ca.mate);
    EXPECT_EQ(&m.ca, m.cb.mate);
    EXPECT_EQ(20, m.ca.mateOffset);
    EXPECT_EQ(0, m.cb.mateOffset);
    EXPECT_EQ(30, m.ca.mateLength);
    EXPECT_EQ(30, m.cb.mateLength);
    uint8_t bufA[50], bufB[50];
    const uint8_t* qa = ReadClip::getQuals(bufA, m.ca);
    const uint8_t* qb = ReadClip::getQuals(bufB, m.cb);
    for (int32_t i = 0; i < 50; ++i) {
      // Read a's base i faces read b's base i - 20 inside [120, 150).
      const bool overlapA = i >= 20;
      const int wantA = !overlapA ? 30 : (i - 20 == c.differ ? 0 : 20);
      EXPECT_EQ(wantA, qa[i]) << "a " << i;
      EXPECT_EQ(wantA, ReadClip::getQual(m.ca, i)) << "a " << i;
      const int wantB = i >= 30 ? 30 : (i == c.differ ? 0 : 20);
      EXPECT_EQ(wantB, qb[i]) << "b " << i;
      EXPECT_EQ(wantB, ReadClip::getQual(m.cb, i)) << "b " << i;
    }
  }
  // Reads that do not overlap are not paired.
  auto x = read("10M", 100), y = read("10M", 110);
  ReadClip cx, cy;
  ReadClip::initWindow(x.get(), 0, 1000, cx);
  ReadClip::initWindow(y.get(), 0, 1000, cy);
  EXPECT_FALSE(ReadClip::setMateOverlap(cx, cy, 20, 0, 255));
  EXPECT_FALSE(ReadClip::setMateOverlapByAlignment(cx, cy, 20, 0, 255));
  EXPECT_EQ(nullptr, cx.mate);
}

TEST(ReadClip, IndelQualityViews) {
  struct Case {
    const char* what;
    bool hasBI;
    uint8_t capIndel;
    std::string want;  // of read a from base 15 to 25
  };
  std::string bi(50, 'Z');  // Phred 57
  const Case cases[] = {
      {"no BI: N for every base", false, 255, std::string(10, 'N')},
      {"cap 255 leaves the text unchanged in the overlap", true, 255, std::string(10, 'Z')},
      {"cap 30 applies from the overlap on", true, 30, "ZZZZZ?????"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mates m;
    Spec s;
    s.cigar = "50M";
    s.pos = 100;
    s.name = "m";
    s.seq = m.ref.substr(100, 50);
    BIRead withBI(s, bi);
    if (c.hasBI) ReadClip::initWindow(&withBI, 0, 1000, m.ca);
    ASSERT_TRUE(ReadClip::setMateOverlap(m.ca, m.cb, 20, 0, c.capIndel));
    char buf[50];
    const char* q = ReadClip::getInsertionQuals(buf, m.ca);
    EXPECT_EQ(c.want, std::string(q + 15, 10));
    if (!c.hasBI) {
      EXPECT_EQ(std::string(50, 'N'), std::string(ReadClip::getDeletionQuals(buf, m.ca), 50));
    }
    if (c.hasBI && c.capIndel == 255) {
      EXPECT_EQ(withBI.bi.c_str(), q);  // no copy when nothing is capped
    }
  }
}

TEST(ReadClip, CollectAndPair) {
  struct R {
    const char* name;
    const char* cigar;
    int32_t pos, mpos;
  };
  const std::vector<R> reads = {
      {"t", "20M", 120, 100}, {"t", "30M", 100, 120}, {"u", "20M", 105, 500},
      {"t", "20M", 130, 100}, {"v", "20M", 300, 100},  // outside the window
  };
  std::vector<std::unique_ptr<OwnedRead>> owned;
  ReadList list;
  for (const R& r : reads) {
    Spec s;
    s.name = r.name;
    s.cigar = r.cigar;
    s.pos = r.pos;
    s.flag = 1;
    s.mtid = 0;
    s.mpos = r.mpos;
    owned.push_back(makeRead(s));
    list.push_back(owned.back().get());
  }
  std::vector<ReadClip> clips;
  std::vector<int32_t> mates;
  collectPairedReadClips(90, 200, list, clips, mates);
  ASSERT_EQ(4u, clips.size());
  // Sorted by start: t@100, u@105, t@120, t@130.
  std::vector<std::string> order;
  for (const ReadClip& c : clips) order.push_back(std::string(c.read->name) + "@" + std::to_string(c.sloc));
  EXPECT_EQ((std::vector<std::string>{"t@100", "u@105", "t@120", "t@130"}), order);
  // Three clips of one name: the later ones point to the first, the first
  // to the last.
  EXPECT_EQ((std::vector<int32_t>{3, -1, 0, 0}), mates);

  // By name: the first two clips of t pair; u's mate starts past its end;
  // the third t waits alone.
  ReadClip::pairMatesByName(clips, 20, 0, 255);
  EXPECT_EQ(&clips[2], clips[0].mate);
  EXPECT_EQ(&clips[0], clips[2].mate);
  EXPECT_EQ(nullptr, clips[1].mate);
  EXPECT_EQ(nullptr, clips[3].mate);
}

TEST(ReadClip, MateClipsFromTheReadListStayValid) {
  // One name met three times, all with clips: four mate clips are made, more
  // than one per clip, and every link must still point at live storage.
  std::vector<std::unique_ptr<OwnedRead>> owned;
  ReadList list;
  for (int32_t pos : {100, 110, 120}) {
    Spec s;
    s.name = "x";
    s.cigar = "30M";
    s.pos = pos;
    s.flag = 1;
    s.mtid = 0;
    s.mpos = 100;
    owned.push_back(makeRead(s));
    list.push_back(owned.back().get());
  }
  std::vector<ReadClip> clips, mateClips;
  collectReadClips(0, 1000, list, clips);
  ASSERT_EQ(3u, clips.size());
  ReadClip::pairMatesFromReadList(clips, list, mateClips, 20, 0, 255);
  ASSERT_EQ(4u, mateClips.size());
  for (const ReadClip& c : clips) {
    ASSERT_NE(nullptr, c.mate);
    EXPECT_GE(c.mate, mateClips.data());
    EXPECT_LT(c.mate, mateClips.data() + mateClips.size());
    EXPECT_EQ(&c, c.mate->mate);
  }
  for (const ReadClip& m : mateClips) {
    EXPECT_EQ(0, m.soff);
    EXPECT_EQ(30, m.eoff);
    EXPECT_GT(m.mateLength, 0);
  }
}

TEST(ReadClip, RealReadsGiveSoundClipsAndMateViews) {
  // Every cut of real reads, many of them overlapping pairs: query
  // intervals inside the bases with kept qualities at both ends, reference
  // intervals non-empty, capped views never above the read's qualities.
  const std::string bam = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  VQ_SKIP_WITHOUT(bam);
  std::unique_ptr<BAMHandle> input(openAlignmentFile(bam.c_str(), nullptr, true));
  ReadCache main({input.get()});
  std::unique_ptr<ReadCache> cache(main.clone(nullptr));
  ASSERT_NE(nullptr, cache->setContig("q"));
  size_t cuts = 0, paired = 0;
  for (uint32_t beg = 0; beg < 12356; beg += 700) {
    const uint32_t end = beg + 600;
    cache->advance(beg, end);
    ReadList list;
    cache->getReads(beg, end, 0x4, list);
    for (Read* r : list) {
      ReadClip c;
      int32_t firstGood = r->len, lastGood = -1;
      for (int32_t i = 0; i < r->len; ++i)
        if (r->quals[i] >= 20) firstGood = std::min(firstGood, i), lastGood = i;
      int32_t firstAbove = r->len, lastAbove = -1;
      for (int32_t i = 0; i < r->len; ++i)
        if (r->quals[i] > 20) firstAbove = std::min(firstAbove, i), lastAbove = i;
      for (int32_t flags : {0, 1, 2, 3, 4}) {
        if (!ReadClip::initTrimmed(r, beg, end, 20, c, flags)) continue;
        ++cuts;
        ASSERT_LE(0, c.soff);
        ASSERT_LT(c.soff, c.eoff);
        ASSERT_LE(c.eoff, r->len);
        EXPECT_LT(c.sloc, c.eloc) << r->name;
        // Trimming drops the low-quality ends of the read, not of the window.
        EXPECT_GE(c.soff, firstGood) << r->name;
        EXPECT_LE(c.eoff, lastGood + 1) << r->name;
      }
      for (uint32_t locus : {beg, beg + 150, uint32_t(r->pos), uint32_t(r->end)}) {
        if (!ReadClip::clipAtLocus(r, beg, end, locus, 5, 20, c)) continue;
        ++cuts;
        ASSERT_LE(0, c.soff);
        ASSERT_LT(c.soff, c.eoff);
        ASSERT_LE(c.eoff, r->len);
        EXPECT_LT(c.sloc, c.eloc) << r->name;
        // Trimmed to bases above 20, then perhaps cut back to the aligned part.
        EXPECT_GE(c.soff, firstAbove) << r->name;
        EXPECT_LE(c.eoff, lastAbove + 1) << r->name;
      }
    }
    // Neighbouring clips paired as if they were mates: real CIGARs, soft
    // clips and indels inside the overlap.
    std::vector<ReadClip> clips;
    collectReadClips(beg, end, list, clips);
    for (int method = 0; method < 2; ++method) {
      std::vector<ReadClip> v = clips;
      for (size_t i = 0; i + 1 < v.size(); i += 2) {
        if (method == 0) ReadClip::setMateOverlap(v[i], v[i + 1], 20, 0, 30);
        else ReadClip::setMateOverlapByAlignment(v[i], v[i + 1], 20, 0, 30);
      }
      for (const ReadClip& c : v) {
        if (!c.mate) continue;
        ++paired;
        std::vector<uint8_t> q(size_t(c.eoff - c.soff));
        std::vector<char> bi(size_t(c.eoff - c.soff));
        const uint8_t* view = ReadClip::getQuals(q.data(), c);
        const char* ins = ReadClip::getInsertionQuals(bi.data(), c);
        for (int32_t i = 0; i < c.eoff - c.soff; ++i) {
          EXPECT_LE(view[i], c.read->quals[c.soff + i]);
          EXPECT_EQ(view[i], ReadClip::getQual(c, c.soff + i));
          EXPECT_LE(ins[i], 'N');
        }
      }
    }
  }
  EXPECT_GT(cuts, 2000u);
  EXPECT_GT(paired, 100u);
}

TEST(ReadClip, CigarPastTheBasesIsSkipped) {
  Spec s;
  s.cigar = "20M";
  s.seq = std::string(20, 'A');
  auto r = makeRead(s);
  r->len = 12;  // the CIGAR needs 20 bases
  ReadClip c;
  EXPECT_FALSE(ReadClip::initWindow(r.get(), 0, 1000, c));
  EXPECT_TRUE(ReadClip::initWindow(r.get(), 100, 110, c));  // the part that has bases
  // Trimming measures from the bases it has and never reaches past them.
  if (ReadClip::initTrimmed(r.get(), 0, 1000, 20, c, kClipAlignedOnly)) {
    EXPECT_LE(c.eoff, r->len);
  }
  if (ReadClip::clipAtLocus(r.get(), 90, 200, 110, 0, 20, c)) {
    EXPECT_LE(c.eoff, r->len);
  }
  ReadList list = {r.get()};
  std::vector<ReadClip> clips;
  collectReadClips(0, 1000, list, clips);
  EXPECT_TRUE(clips.empty());
}

// Clips of reads whose names recur (pairs, and names met up to a handful of
// times), on both strands, with mates, mapping qualities and sizes drawn
// from a few values so that whole reads tie too; a quarter of them start at
// the window start, the rest within `spread` of it.
struct RandomClips {
  std::vector<std::unique_ptr<OwnedRead>> owned;
  std::vector<ReadClip> clips;
  RandomClips(uint32_t seed, int n, uint32_t spread, const std::string& prefix) {
    std::mt19937 rng(seed);
    for (int i = 0; i < n; ++i) {
      Spec s;
      s.name = prefix + std::to_string(rng() % uint32_t(n / 3 + 1));
      s.flag = uint16_t(0x1 | (rng() % 2 ? 0x10 : 0));
      s.mapq = rng() % 2 ? 60 : 20;
      s.mtid = 0;
      s.mpos = rng() % 4 == 0 ? -1 : int32_t(1000 + rng() % (spread + 1));
      s.isize = int32_t(rng() % 2);
      s.cigar = "50M";
      s.pos = rng() % 4 == 0 ? 1000 : int32_t(1000 + rng() % (spread + 1));
      owned.push_back(makeRead(s));
      ReadClip c;
      c.read = owned.back().get();
      c.soff = 0;
      c.eoff = 50;
      c.sloc = uint32_t(s.pos);
      c.eloc = c.sloc + 50;
      clips.push_back(c);
    }
  }
};

TEST(ReadClip, SortingKeepsTheReadOrderStably) {
  // Deep windows sort their clips by buckets of starts and keys of the
  // names; the result must be the stable sort by ReadClip::less exactly.
  struct Case {
    const char* what;
    int n;
    uint32_t spread;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"few clips", 40, 30, "r"},
      {"deep, short names", 4000, 40, ""},
      {"deep, names alike for 20 bytes", 4000, 40, "HWI-ST1234:8:1101:1"},
      {"deep, names alike for 7 bytes", 4000, 200, "b10000:"},
      {"starts too far apart for buckets", 600, 1000000, "q:"},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u}) {
      RandomClips r(seed, c.n, c.spread, c.prefix);
      std::vector<ReadClip> expected = r.clips;
      std::stable_sort(expected.begin(), expected.end(), ReadClip::less);
      sortReadClips(r.clips);
      ASSERT_EQ(expected.size(), r.clips.size());
      for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(expected[i].read, r.clips[i].read) << c.what << ", seed " << seed << ", clip " << i;
    }
  }
}

TEST(ReadClip, PairingByNameTakesNamesInTurn) {
  // A name's first waiting clip pairs with its next one; a third waits
  // afresh.  Against that rule kept in a map, over many recurring names
  // (more than the table's first size).
  for (uint32_t seed : {3u, 4u, 5u}) {
    RandomClips r(seed, 3000, 120, "n");
    std::stable_sort(r.clips.begin(), r.clips.end(), ReadClip::less);
    std::vector<ReadClip> expected = r.clips;
    std::map<std::string, size_t> waiting;
    for (size_t i = 0; i < expected.size(); ++i) {
      ReadClip& c = expected[i];
      if (c.read->mpos == -1 || uint32_t(c.read->mpos) >= c.eloc) continue;
      auto [it, added] = waiting.emplace(c.read->name, i);
      if (added) continue;
      ReadClip::setMateOverlap(expected[it->second], c, 20, 0, 255);
      waiting.erase(it);
    }
    ReadClip::pairMatesByName(r.clips, 20, 0, 255);
    size_t paired = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      const ReadClip& e = expected[i];
      const ReadClip& g = r.clips[i];
      ASSERT_EQ(e.mate ? e.mate - expected.data() : -1, g.mate ? g.mate - r.clips.data() : -1)
          << "seed " << seed << ", clip " << i;
      EXPECT_EQ(e.mateOffset, g.mateOffset);
      EXPECT_EQ(e.mateLength, g.mateLength);
      paired += g.mate != nullptr;
    }
    EXPECT_GT(paired, 200u);
  }
}

}  // namespace

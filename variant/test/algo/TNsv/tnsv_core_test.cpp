// The SV core's primitives: packed items and their merging, match lengths
// on packed words, coverage files, record printers, junction assembly and
// the loader of data lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvCoverage.h"
#include "algo/TNsv/SvJunction.h"
#include "algo/TNsv/SvMatch.h"
#include "algo/TNsv/SvPairs.h"
#include "algo/TNsv/SvPrinters.h"
#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "testutil.h"

namespace {

// Each base is chosen by the low two bits of one draw, so a seeded generator always yields the
// same genome and every test below is reproducible.
std::string randomBases(size_t n, std::mt19937& rng) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

// Builds an active one-base item (end = pos + 1) and packs its clip (alt) and anchor (ref) into
// the arena; the return of packClipSequence is ignored. The tests treat tmapq divided by rct as
// the mean MAPQ, so the defaults 240 and 4 give a mean of 60.
PointMtStruct item(char side, uint32_t pos, const std::string& alt, const std::string& ref, PackedSeqArena& arena,
                   int32_t rct = 4, int32_t tmapq = 240) {
  PointMtStruct x;
  x.side = side;
  x.pos = pos;
  x.end = pos + 1;
  x.active = 1;
  x.rct = rct;
  x.tmapq = tmapq;
  packClipSequence(x, alt, ref, arena);
  return x;
}

// Flushing and rewinding first lets a test read back, from the start, what a printer just wrote
// through the same FILE; the loop stops when fread returns 0.
std::string readAll(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  return text;
}

// Word counts round up at 32 bases per 64-bit word: 32 bases need 1 word, 33 need 2, and 0 bases
// need none.
TEST(SvPacking, WordsAndLayout) {
  struct Case {
    size_t bases;
    size_t words;
  } cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}};
  for (const Case& c : cases) EXPECT_EQ(packedWordCount(c.bases), c.words) << c.bases;

  PackedSeqArena arena;
  // The first five packed bases of this 'R' item read GTTAC, the reverse complement of its full
  // sequence GTAAC (ref "GT" then alt "AAC").
  PointMtStruct r = item('R', 10, "AAC", "GT", arena);
  std::string stored;
  // packedBase returns a two-bit code that indexes "ACGT".
  for (size_t i = 0; i < 5; ++i) stored += "ACGT"[packedBase(r.packed, i)];
  EXPECT_EQ(stored, "GTTAC");
  EXPECT_EQ(unpackAlt(r), "AAC");
  EXPECT_EQ(unpackRef(r), "GT");
  EXPECT_EQ(unpackFull(r), "GTAAC");
  // For an 'L' item the full sequence is alt then ref, the reverse of the 'R' order above.
  PointMtStruct l = item('L', 10, "AAC", "GT", arena);
  EXPECT_EQ(unpackFull(l), "AACGT");
}

// With 4 words per block, take(2) then take(1) are contiguous (b == a + 2). A request that would
// bring the block exactly to its size opens a new block, and a request larger than a block gets a
// block of its own.
TEST(SvPacking, ArenaOpensABlockWhenOneWouldFill) {
  PackedSeqArena arena(4);
  uint64_t* a = arena.take(2);
  EXPECT_EQ(arena.blockCount(), 1u);
  uint64_t* b = arena.take(1);
  EXPECT_EQ(b, a + 2);
  arena.take(1);  // 3 + 1 fills the block exactly: a new one
  EXPECT_EQ(arena.blockCount(), 2u);
  arena.take(9);  // larger than a block
  EXPECT_EQ(arena.blockCount(), 3u);
}

// A side may hold at most 65535 bases, so its length fits in 16 bits; 65536 is refused with false.
TEST(SvPacking, TooLongSideIsRefused) {
  PackedSeqArena arena;
  PointMtStruct x;
  EXPECT_FALSE(packClipSequence(x, std::string(65536, 'A'), "AC", arena));
  EXPECT_TRUE(packClipSequence(x, std::string(65535, 'A'), "AC", arena));
  EXPECT_EQ(x.altLen, 65535);
}

// 'N' complements to itself. An unknown base makes complementBase return 'N' with a warning on
// stderr, yet reverseComplement keeps the 'x' in place ("AxC" gives "GxT").
TEST(SvPacking, Complements) {
  EXPECT_EQ(reverseComplement("AACGTN"), "NACGTT");
  testing::internal::CaptureStderr();
  EXPECT_EQ(complementBase('x'), 'N');
  EXPECT_EQ(reverseComplement("AxC"), "GxT");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unrecognized base x"), std::string::npos);
}

// X spans genome[150, 240) with its junction at 200, and Y spans [170, 270). A merge should leave
// both spanning the 120-base union [150, 270) while X's alt keeps its 50 bases, so the junction
// does not move.
TEST(SvMerge, OverlapsAndGroups) {
  std::mt19937 rng(5);
  const std::string genome = randomBases(400, rng);
  // Two left-clip consensus sequences of one breakpoint, X reaching
  // further left, Y further right.
  PackedSeqArena arena;
  // A group of -1 means ungrouped, the value the loader gives fresh items.
  struct Case {
    const char* what;
    bool reverseY;
    int16_t groupX, groupY;
    bool merged;
  } cases[] = {
      {"same orientation", false, -1, -1, true},
      {"reverse-complement orientation", true, -1, -1, true},
      {"ungrouped joins a grouped one", false, -1, 0, true},
      {"both grouped", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PointMtStruct x = item('L', 200, genome.substr(150, 50), genome.substr(200, 40), arena);
    // The reverse form reads the same junction from the other strand.
    PointMtStruct y = c.reverseY ? item('R', 200, reverseComplement(genome.substr(170, 30)),
                                        reverseComplement(genome.substr(200, 70)), arena)
                                 : item('L', 200, genome.substr(170, 30), genome.substr(200, 70), arena);
    // A single inactive group 0 exists so that the grouped cases can point at index 0; a merge of
    // two ungrouped items is expected to append group 1 with both items as members.
    std::vector<PMUGroup> groups(1);
    groups[0].active = 0;
    x.group = c.groupX;
    y.group = c.groupY;
    const std::string yBefore = unpackFull(y);
    EXPECT_EQ(mergeOverlappingPoints(x, y, groups, {"chr1", 0}, {"chr1", 1}, arena), c.merged);
    // When both items already have groups, the merge is refused and Y's sequence must stay byte
    // for byte as it was.
    if (!c.merged) {
      EXPECT_EQ(unpackFull(y), yBefore);
      continue;
    }
    // Both now span the union, each in its own orientation, junction kept.
    EXPECT_EQ(unpackFull(x), genome.substr(150, 120));
    EXPECT_EQ(unpackAlt(x), genome.substr(150, 50));
    EXPECT_EQ(unpackFull(y), c.reverseY ? reverseComplement(genome.substr(150, 120)) : genome.substr(150, 120));
    EXPECT_EQ(x.group, y.group);
    if (c.groupY == 0) {
      EXPECT_EQ(x.group, 0);
      EXPECT_EQ(groups[0].active, 0);  // the group's flag stays as it was
      EXPECT_EQ(groups.size(), 1u);
    } else {
      EXPECT_EQ(groups.size(), 2u);
      EXPECT_EQ(groups[1].members.size(), 2u);
    }
  }
}

// Random pairs of 1 to 200 bases share a planted stretch that starts at a0 and b0 and ends with a
// 1 in 90 chance at each base. The packed match lengths are checked against a plain character
// loop.
TEST(SvMatch, MatchLengthsEqualBaseByBase) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const size_t la = 1 + rng() % 200, lb = 1 + rng() % 200;
    std::string a = randomBases(la, rng), b = randomBases(lb, rng);
    // Long agreeing stretches so that the word steps are exercised.
    const size_t a0 = rng() % la, b0 = rng() % lb;
    for (size_t t = 0; a0 + t < la && b0 + t < lb && rng() % 90 != 0; ++t) b[b0 + t] = a[a0 + t];
    // packRightAligned places a sequence at view.offset inside its words, so every base index
    // passed to the packed functions adds that offset.
    PackedSequence pa = packRightAligned(a), pb = packRightAligned(b);
    // The limit n runs from -5 to 114; the expected values clamp negatives to 0, so a negative
    // limit must return 0.
    const int32_t n = int32_t(rng() % 120) - 5;
    int32_t forward = 0;
    while (forward < n && a0 + size_t(forward) < la && b0 + size_t(forward) < lb && a[a0 + size_t(forward)] == b[b0 + size_t(forward)])
      ++forward;
    // nf caps the limit at the bases left in the shorter tail, so the packed scan never runs past
    // either sequence; for example a0 = 190 with la = 200 allows at most 10.
    const int32_t nf = std::min<int32_t>(n, int32_t(std::min(la - a0, lb - b0)));
    EXPECT_EQ(int32_t(forwardMatchLength(pa.words.data(), pa.view.offset + uint32_t(a0), pb.words.data(),
                                         pb.view.offset + uint32_t(b0), nf)),
              std::min(forward, std::max(nf, 0)));
    int32_t backward = 0;
    while (backward < n && size_t(backward) <= a0 && size_t(backward) <= b0 &&
           a[a0 - size_t(backward)] == b[b0 - size_t(backward)])
      ++backward;
    // The backward scan counts the base at a0 itself, so a0 + 1 bases are available: a0 = 0 allows
    // exactly 1.
    const int32_t nb = std::min<int32_t>(n, int32_t(std::min(a0, b0)) + 1);
    EXPECT_EQ(int32_t(backwardMatchLength(pa.words.data(), pa.view.offset + uint32_t(a0), pb.words.data(),
                                          pb.view.offset + uint32_t(b0), nb)),
              std::min(backward, std::max(nb, 0)));
  }
}

// A planted junction: X is the right-clip item at the left end of a
// deletion, Y the left-clip item at its right end, with `inserted` bases
// between the two sides.
struct Junction {
  PointMtStruct x, y;
  std::string p;  // X's sequence reverse-complemented (read orientation for 'R')
};
// Both items carry a 40-base clip. For left 1000, right 2500 and inserted "GGA", X is an 'R' item
// at 1001 with alt "GGA" + g[2500, 2537) and ref g[940, 1000), and Y is an 'L' item at 2501 with
// alt g[963, 1000) + "GGA" and ref g[2500, 2560).
Junction deletion(const std::string& g, uint32_t left, uint32_t right, const std::string& inserted,
                  PackedSeqArena& arena) {
  Junction j;
  j.x = item('R', left + 1, inserted + g.substr(right, 40 - inserted.size()), g.substr(left - 60, 60), arena);
  j.y = item('L', right + 1, g.substr(left - (40 - inserted.size()), 40 - inserted.size()) + inserted,
             g.substr(right, 60), arena);
  j.p = unpackFull(j.x);
  return j;
}

TEST(SvMatch, SeededAndPartialJoins) {
  std::mt19937 rng(17);
  const std::string g = randomBases(5000, rng);
  PackedSeqArena arena;
  const uint32_t k = 25;
  PairRequest request;
  request.minimumLength = 40;
  request.k = k;
  struct Case {
    std::string inserted;
  } cases[] = {{""}, {"GGA"}, {"T"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("inserted " + c.inserted);
    Junction j = deletion(g, 1000, 2500, c.inserted, arena);
    // Y's junction k-mer must be set before either join: the partial path looks it up in the set
    // built from j.y.junctionKmer.
    setJunctionKmer(j.y, k);
    PackedSequence p = packRightAligned(j.p);
    // The k-mer index is built over X's full sequence in read orientation (p), the same view
    // passed to both joins.
    KmerIndex index = buildKmerIndex(p.view, k);
    BNDIndex seeded;
    // Both join paths are expected to report posA = left, posB = right + 1 and a shift equal to
    // the inserted length, with the inserted bases as insA.
    ASSERT_TRUE(makeSeededBND(index, j.x, p.view, j.y, request, j.x.refLen, seeded));
    EXPECT_EQ(seeded.posA, 1000u);
    EXPECT_EQ(seeded.posB, 2501u);
    EXPECT_EQ(seeded.shift, int32_t(c.inserted.size()));
    EXPECT_EQ(seeded.insA, c.inserted);
    EXPECT_EQ(seeded.insB, c.inserted);
    BNDIndex partial;
    std::vector<PMUGroup> groups;
    std::unordered_set<uint64_t> kmers{j.y.junctionKmer};
    ASSERT_TRUE(matchPointPair(j.x, j.y, kmers, p.view, groups, request, 5, ~uint64_t(0), partial));
    EXPECT_EQ(partial.posA, 1000u);
    EXPECT_EQ(partial.posB, 2501u);
    EXPECT_EQ(partial.shift, int32_t(c.inserted.size()));
    EXPECT_EQ(partial.insA, c.inserted);
  }
  // Unrelated pairs do not join.
  int32_t joined = 0, tried = 0;
  // A and B have different breakpoints on both sides, so neither of the two join paths may succeed
  // for any of the 40 pairs; joined adds each bool result.
  for (int32_t i = 0; i < 40; ++i) {
    Junction a = deletion(g, 200 + uint32_t(i) * 100, 3000 + uint32_t(i) * 37, "", arena);
    Junction b = deletion(g, 250 + uint32_t(i) * 100, 3020 + uint32_t(i) * 41, "", arena);
    setJunctionKmer(b.y, k);
    PackedSequence p = packRightAligned(a.p);
    KmerIndex index = buildKmerIndex(p.view, k);
    BNDIndex out;
    ++tried;
    joined += makeSeededBND(index, a.x, p.view, b.y, request, a.x.refLen, out);
    std::vector<PMUGroup> groups;
    joined += matchPointPair(a.x, b.y, {b.y.junctionKmer}, p.view, groups, request, 5, ~uint64_t(0), out);
  }
  EXPECT_EQ(joined, 0) << "of " << tried;
}

// The two ends of a stretch copied elsewhere: reads of the copy's new place
// align to the stretch with its new flanks clipped, so both items hold the
// new place's left flank, the stretch and its right flank, and match each
// other over all of it; moved over that overlap they only join neighbouring
// reference bases.  The same ends as a tandem duplication of the stretch
// (each clip the stretch's other end) still join.
TEST(SvMatch, EndsOfACopiedStretchDoNotJoin) {
  std::mt19937 rng(29);
  const std::string g = randomBases(6000, rng);
  const std::string stretch = g.substr(1000, 120);
  PackedSeqArena arena;
  PairRequest request;
  request.minimumLength = 40;
  request.k = 20;
  // minimumDistance 100 is below the 120-base stretch, so both cases get past the distance limit
  // and only the sequence match decides.
  request.minimumDistance = 100;
  struct Case {
    const char* what;
    std::string startClip, startAnchor, endAnchor, endClip;
    bool joins;
  } cases[] = {
      {"copied stretch", g.substr(3960, 40), stretch + g.substr(4000, 30), g.substr(3970, 30) + stretch,
       g.substr(4000, 40), false},
      {"tandem duplication", g.substr(1080, 40), g.substr(1000, 60), g.substr(1060, 60), g.substr(1000, 40), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The start item sits at 1001, the stretch's first base, and the end item at 1121, one past
    // its last base (1000 + 120 + 1).
    PointMtStruct start = item('L', 1001, c.startClip, c.startAnchor, arena);
    PointMtStruct end = item('R', 1121, c.endClip, c.endAnchor, arena);
    setJunctionKmer(end, request.k);
    // The index is built over the start item's full assembled sequence, and its refLen is passed
    // as the junction position within it.
    const PackedSequence p = assembledSequence(start);
    BNDIndex out;
    EXPECT_EQ(makeSeededBND(buildKmerIndex(p.view, request.k), start, p.view, end, request, start.refLen, out),
              c.joins);
  }
}

TEST(SvMatch, PartialFlankRule) {
  std::mt19937 rng(23);
  const std::string g = randomBases(400, rng);
  // Q agrees with P for `agree` bases after the junction, then differs.
  struct Case {
    int32_t agree;
    bool ok;
  } cases[] = {{10, true}, {9, false}, {60, true}};
  for (const Case& c : cases) {
    std::string q = g.substr(100, 100);
    // Q's base 0 is g[100], which is P's base 40. The planted mismatch sits at Q base 40 + agree,
    // so exactly `agree` bases agree after Q's junction at 40.
    std::string p = g.substr(60, 100);  // Q's base 0 faces P's base 40
    // With agree = 60, position 100 lies past Q's end, so no base is changed and the flanks agree
    // all the way.
    if (c.agree < 60) q[size_t(40 + c.agree)] = q[size_t(40 + c.agree)] == 'A' ? 'C' : 'A';
    PackedSequence pp = packRightAligned(p), pq = packRightAligned(q);
    PartialMatch m;
    // Junction of Y (g) at 40 in Q; X's junction f at 80 in P.
    EXPECT_EQ(checkPartialMatch2(pp.view, pq.view, 40, 40, 80, 40, 10, m), c.ok) << c.agree;
  }
}

// The .bpu file holds one little-endian uint32 depth per position, starting at position 1, named
// prefix_contig.bpu. The numpy script is the reference: the window [lo, hi) averages positions lo
// to hi - 1 over hi - lo, counting position 0 and positions past the file as zero.
TEST(SvCoverage, WindowsAgainstNumpy) {
  testutil::TempDir dir;
  const std::string bam = testutil::fixture::kData + "/tnsv/tumor.bam";
  const std::string prefix = dir / "t";
  // chr1's depth, every position, as the .bpu layout.
  testutil::shell("samtools depth -a -r chr1 " + testutil::quote(bam) +
                  " | /usr/bin/python3 -c 'import sys, numpy; "
                  "numpy.array([int(l.split()[2]) for l in sys.stdin], dtype=\"<u4\").tofile(sys.argv[1])' " +
                  testutil::quote(prefix + "_chr1.bpu"));
  ASSERT_TRUE(testutil::exists(prefix + "_chr1.bpu"));
  CoverageReader reader;
  // bound is the number of positions in the file, 150000 here.
  const uint32_t n = openCoverageFile(reader, prefix, "chr1").bound;
  ASSERT_EQ(n, 150000u);
  // For {n - 10, n + 40}, only positions n - 10 to n exist, so 11 depths are summed and divided by
  // 50. {500, 500} is empty and gives 0. {0, 100} averages positions 1 to 99 over 100.
  const std::pair<uint32_t, uint32_t> windows[] = {{0, 100}, {29950, 30050}, {n - 10, n + 40}, {n + 5, n + 50},
                                                   {500, 500}, {1, 150000}};
  std::string args;
  for (auto [lo, hi] : windows) args += " " + std::to_string(lo) + " " + std::to_string(hi);
  const std::vector<std::string> expected = testutil::lines(testutil::shell(
      "/usr/bin/python3 -c 'import sys, numpy\n"
      "v = numpy.fromfile(sys.argv[1], dtype=\"<u4\").astype(numpy.uint64)\n"
      "w = [int(x) for x in sys.argv[2:]]\n"
      "for lo, hi in zip(w[0::2], w[1::2]):\n"
      "    s = v[max(lo, 1) - 1:max(min(hi - 1, len(v)), 0)].sum() if hi > lo else 0\n"
      "    print(\"%.6f\" % (float(s) / (hi - lo) if hi > lo else 0.0))' " +
      testutil::quote(prefix + "_chr1.bpu") + args));
  ASSERT_GE(expected.size(), std::size(windows));
  for (size_t i = 0; i < std::size(windows); ++i) {
    auto [lo, hi] = windows[i];
    EXPECT_NEAR(meanCoverage(reader, prefix, lo, hi, "chr1"), std::stod(expected[i]), 1e-3) << lo << "-" << hi;
  }
  // A missing file is zero coverage.
  EXPECT_EQ(meanCoverage(reader, prefix, 10, 20, "chr2"), 0.0f);
  // Counts near 2^32 over a long window do not wrap.
  {
    // 100000 positions at 4e9 sum to 4e14, far beyond 32 bits, so the window sum must be kept in a
    // wider type for the mean to come out at 4e9.
    std::vector<uint32_t> deep(100000, 4000000000u);
    FILE* f = std::fopen((prefix + "_deep.bpu").c_str(), "wb");
    std::fwrite(deep.data(), 4, deep.size(), f);
    std::fclose(f);
    CoverageReader fresh;
    EXPECT_FLOAT_EQ(meanCoverage(fresh, prefix, 1, 100001, "deep"), 4e9f);
  }
  std::vector<std::string> prefixes{prefix, prefix};
  std::vector<CoverageReader> readers(2);
  // Two identical samples give a ratio of exactly 1. A mate contig other than "=" or the item's
  // own contig gives -1 for every sample, and coverageRatio of anything but two values is -1.
  EXPECT_EQ(coverageRatio(sampleCoverages(readers, prefixes, 29900, 30100, "chr1", "=")), 1.0f);
  EXPECT_EQ(sampleCoverages(readers, prefixes, 29900, 30100, "chr1", "chr2"), (std::vector<float>{-1.0f, -1.0f}));
  EXPECT_EQ(coverageRatio({1.0f, 2.0f, 3.0f}), -1.0f);
}

TEST(SvCoverage, TruncatedFileIsAnError) {
  testutil::TempDir dir;
  const std::string prefix = dir / "t";
  std::vector<uint32_t> values(100000, 7);
  FILE* f = std::fopen((prefix + "_c.bpu").c_str(), "wb");
  std::fwrite(values.data(), 4, values.size(), f);
  std::fclose(f);
  CoverageReader reader;
  // The reader measures the file at 100000 values when it is opened. Cutting the file to 40000
  // bytes (10000 values) afterwards makes the read at 50000 fail, and the error must name the
  // offset and the file.
  openCoverageFile(reader, prefix, "c");
  // Cut after the reader measured it, far before the window.
  ASSERT_EQ(::truncate((prefix + "_c.bpu").c_str(), 40000), 0);
  try {
    meanCoverage(reader, prefix, 50000, 60000, "c");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("corrupted/truncated file at offset"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("t_c.bpu"), std::string::npos) << e.what();
  }
}

TEST(SvCoverage, PlacementRules) {
  testutil::TempDir dir;
  // Sample 0 at 10x everywhere; sample 1 at 20x before position 500, 5x after.
  auto write = [&](const std::string& prefix, uint32_t before, uint32_t after) {
    std::vector<uint32_t> v(1000);
    // Index i holds position i + 1, so positions 1 to 499 get `before` and positions 500 on get
    // `after`.
    for (size_t i = 0; i < v.size(); ++i) v[i] = i + 1 < 500 ? before : after;
    FILE* f = std::fopen((prefix + "_c.bpu").c_str(), "wb");
    std::fwrite(v.data(), 4, v.size(), f);
    std::fclose(f);
  };
  write(dir / "n", 10, 10);
  write(dir / "t", 20, 5);
  std::vector<std::string> prefixes{dir / "n", dir / "t"};
  struct Case {
    const char* what;
    std::vector<uint32_t> candidates;
    int32_t side;
    size_t samples;
    uint32_t pos1, pos2;
  } cases[] = {
      // Side 1: a candidate before b needs sample 1 not above sample 0.
      {"ratio refuses the nearer one", {290, 320, 310}, 1, 2, 310, 300},
      {"three samples refuse nothing", {290, 320, 310}, 1, 3, 290, 300},
      {"nothing nearer than the junction", {}, 1, 2, 100, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> p(prefixes.begin(), prefixes.end());
    if (c.samples == 3) p.push_back(dir / "n");
    std::vector<CoverageReader> readers(p.size());
    AssembledJunction j;
    j.pos1 = 100;
    j.pos2 = 900;
    CandidatePositions table;
    // The candidate table is indexed by contig, then by side.
    table["c"][size_t(c.side)] = c.candidates;
    placeByNearestPosition(j, table, 300, c.side, readers, p, "c");
    EXPECT_EQ(j.pos1, c.pos1);
    EXPECT_EQ(j.pos2, c.pos2);
  }
  struct RatioCase {
    const char* what;
    uint32_t partner;
    int32_t side;
    float best;
    bool moved;
  } ratioCases[] = {
      {"better ratio moves it", 50, 1, 3.0f, true},
      {"not better than best", 50, 1, 1.0f, false},
      {"partner on the wrong side", 50, 0, 3.0f, false},
      {"no partner", 2147483647u, 1, 3.0f, false},
  };
  for (const RatioCase& c : ratioCases) {
    SCOPED_TRACE(c.what);
    AssembledJunction j;
    j.ratio2 = 2.0f;
    j.pos1 = 1;
    j.pos2 = 2;
    PartnerCoverage table;
    table["c"][size_t(c.side)] = {{10.0f, 10.0f}, c.partner};
    float best = c.best;
    const std::vector<float> here{10.0f, 5.0f};
    placeByCoverageRatio(j, table, best, here, 100, c.side, "c");
    // A move sets pos1 to the partner, pos2 to the given position 100, the contig, and coverage2
    // to the current sample coverages.
    EXPECT_EQ(j.pos1 == 50 && j.pos2 == 100 && j.contig == "c", c.moved);
    EXPECT_EQ(best, c.moved ? 1.5f : c.best);
    if (c.moved) {
      EXPECT_EQ(j.coverage2, here);
    }
  }
}

TEST(SvPrinters, ImpreciseLines) {
  testutil::TempDir dir;
  const std::string fasta = dir / "r.fa";
  testutil::writeFile(fasta, ">c1\nACGTACGTAC\n");
  testutil::shell("samtools faidx " + testutil::quote(fasta));
  FAHandle reference(fasta.c_str());
  struct Case {
    uint32_t a, b;
    const char* mate;
    bool single;
    FAHandle* reference;
    const char* line;
  } cases[] = {
      {5, 5, "=", false, nullptr, "c1\t5\t.\tN\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=1;SOMATIC;"
                                  "CIEND=-100,100;END=6\tGT\t./.\t./.\n"},
      {8, 3, "c1", true, nullptr, "c1\t3\t.\tN\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=6;SOMATIC;"
                                  "CIEND=-100,100;END=9\tGT\t./.\n"},
      {3, 8, "=", true, &reference, "c1\t3\t.\tG\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=6;"
                                    "SOMATIC;CIEND=-100,100;END=9\tGT\t./.\n"},
      {3, 8, "c2", true, nullptr, ""},
  };
  for (const Case& c : cases) {
    setSvSingleSample(c.single);
    FILE* f = std::tmpfile();
    int32_t counter = 0;
    writeImpreciseSV(f, "DEL", "c1", c.a, c.b, counter, 'N', false, c.mate, c.reference);
    EXPECT_EQ(readAll(f), c.line);
    EXPECT_EQ(counter, 1);
    std::fclose(f);
  }
  // The single-sample switch is global state, so it is reset to keep later tests on the two-sample
  // layout.
  setSvSingleSample(false);
}

TEST(SvPrinters, BreakendPairs) {
  struct Case {
    bool aIsL, bIsR;
    std::string insA, insB;
    double score, threshold;
    std::string line1, line2;
  } cases[] = {
      {true, true, "", "", 19.6, 20.4,
       "c1\t100\tbnd_7\tA\t]c2:200]A\t20\tPASS\tSVTYPE=BND;MATEID=bnd_8;SOMATIC\tGT:AD\t./.:0,5\t./.:.",
       "c2\t200\tbnd_8\tG\tG[c1:100[\t20\tPASS\tSVTYPE=BND;MATEID=bnd_7;SOMATIC\tGT:AD\t./.:6,4\t./.:."},
      {false, false, "TT", "AA", 18.4, 20.0,
       "c1\t100\tbnd_7\tA\tATT[c2:200[\t18\tq20\tSVTYPE=BND;MATEID=bnd_8;SOMATIC\tGT:AD\t./.:0,5\t./.:.",
       "c2\t200\tbnd_8\tG\t]c1:100]AAG\t18\tq20\tSVTYPE=BND;MATEID=bnd_7;SOMATIC\tGT:AD\t./.:6,4\t./.:."},
  };
  for (const Case& c : cases) {
    // b's 4 and 10 print as AD 6,4, and a's 5 and 3 as 0,5, so the first count never goes below
    // zero.
    BNDSide a{"c1", 100, 'A', c.insA, 5, 3};
    BNDSide b{"c2", 200, 'G', c.insB, 4, 10};
    FILE* f = std::tmpfile();
    // The pair takes two consecutive ids, bnd_7 and bnd_8, and leaves the counter at 9.
    int32_t counter = 7;
    writeBNDPair(f, c.aIsL, c.bIsR, a, b, c.score, c.threshold, counter);
    EXPECT_EQ(readAll(f), c.line1 + "\n" + c.line2 + "\n");
    EXPECT_EQ(counter, 9);
    std::fclose(f);
  }
  std::vector<AssembledJunction> junctions(1);
  junctions[0].seq1 = "ACGT";
  junctions[0].seq2 = "GG";
  FILE* f = std::tmpfile();
  // Each junction gives an L record from seq1 and an R record from seq2, named prefix_side_index,
  // with the quality line repeating the sequence.
  writeJunctionFastq(junctions, f, "ID");
  EXPECT_EQ(readAll(f), "@ID_L_0\nACGT\n+\nACGT\n@ID_R_0\nGG\n+\nGG\n");
  std::fclose(f);
}

// Owns every container that the context points to, so the context is valid only while this object
// lives. The temporary output file is closed by the destructor.
struct Assembly {
  std::vector<JunctionSeq> junctions;
  std::vector<PMUGroup> groups;
  SvEvidenceMap items;
  int32_t counter = 0;
  std::vector<AssembledJunction> oneSided, twoSided;
  FILE* out = std::tmpfile();
  JunctionContext ctx;
  Assembly() {
    ctx.out = out;
    ctx.junctions = &junctions;
    ctx.groups = &groups;
    ctx.items = &items;
    ctx.counter = &counter;
    ctx.oneSided = &oneSided;
    ctx.twoSided = &twoSided;
    ctx.minimumLength = 50;
    ctx.maximumLength = 100000;
  }
  ~Assembly() { std::fclose(out); }
};

TEST(SvJunctions, RLJunctionShifts) {
  std::mt19937 rng(29);
  const std::string g = randomBases(3000, rng);
  struct Case {
    const char* what;
    int32_t homology;
    std::string inserted;
    bool readError;
    bool joined;
  } cases[] = {
      {"plain", 0, "", false, true},
      {"microhomology 4", 4, "", false, true},
      {"microhomology 10", 10, "", false, true},
      {"microhomology 11", 11, "", false, false},
      {"3 inserted bases", 0, "GTA", false, true},
      {"a read error in a consensus", 0, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The deleted stretch [1000 + h, 2000 + h) starts with the h bases that
    // follow it: reads place the breakpoint anywhere within h bases.
    std::string genome = g;
    // The first h bases of the deleted stretch become copies of the h bases that follow it, so R's
    // breakpoint shifts to 1000 + h + 1 while L stays at 2001.
    genome.replace(1000, size_t(c.homology), g.substr(2000, size_t(c.homology)));
    PackedSeqArena arena;
    Assembly as;
    const uint32_t h = uint32_t(c.homology);
    const size_t ins = c.inserted.size();
    std::string anchorR = genome.substr(1000 + h - 60, 60);
    // Flipping one anchor base 30 bases from R's junction models a sequencing error; the join must
    // still succeed.
    if (c.readError) anchorR[30] = anchorR[30] == 'A' ? 'C' : 'A';
    PointMtStruct r = item('R', 1000 + h + 1, c.inserted + genome.substr(2000 + h, 40 - ins), anchorR, arena);
    PointMtStruct l = item('L', 2000 + 1, genome.substr(1000 - 40 + ins, 40 - ins) + c.inserted,
                           genome.substr(2000, 60), arena);
    // The cases expect up to 10 bases of microhomology to join and 11 to fail. A join clears
    // r.active and prints a <DEL> line at R's position.
    EXPECT_EQ(assembleRLJunction(r, l, "c1", "=", as.ctx), c.joined);
    EXPECT_EQ(r.active == 0, c.joined);
    if (!c.joined) continue;
    const auto fields = testutil::fields(testutil::lines(readAll(as.out))[0]);
    EXPECT_EQ(fields[4], "<DEL>");
    EXPECT_EQ(fields[1], std::to_string(1000 + h + 1));
  }
}

TEST(SvJunctions, LowMappingQualityAndGroups) {
  std::mt19937 rng(31);
  const std::string g = randomBases(3000, rng);
  struct Case {
    int32_t mapqR, mapqL;  // mean MAPQ
    size_t one, two, lines;
    int32_t orientation;
  } cases[] = {{60, 60, 0, 0, 1, 0}, {60, 4, 1, 0, 0, 1}, {4, 60, 1, 0, 0, -1}, {4, 4, 0, 1, 0, 1}, {5, 5, 0, 0, 1, 0}};
  for (const Case& c : cases) {
    PackedSeqArena arena;
    Assembly as;
    // tmapq is 4 × mean with rct 4. The cases expect two high sides to print one line, exactly one
    // low side (mean 4) to give a one-sided junction oriented 1 or -1 by which side is low, and
    // two low sides to give a two-sided junction. A mean of 5 still prints.
    PointMtStruct r = item('R', 1001, g.substr(2000, 40), g.substr(940, 60), arena, 4, 4 * c.mapqR);
    PointMtStruct l = item('L', 2001, g.substr(960, 40), g.substr(2000, 60), arena, 4, 4 * c.mapqL);
    ASSERT_TRUE(assembleRLJunction(r, l, "c1", "=", as.ctx));
    EXPECT_EQ(as.oneSided.size(), c.one);
    EXPECT_EQ(as.twoSided.size(), c.two);
    EXPECT_EQ(testutil::lines(readAll(as.out)).size(), c.lines);
    if (!as.oneSided.empty()) {
      EXPECT_EQ(as.oneSided[0].orientation, c.orientation);
    }
  }
  // Two items of one group add their group's reads once.
  PackedSeqArena arena;
  Assembly as;
  as.items["c1"] = {item('L', 10, "ACGT", "ACGT", arena, 3), item('R', 20, "ACGT", "ACGT", arena, 5),
                    item('R', 30, "ACGT", "ACGT", arena, 7)};
  as.groups.push_back(PMUGroup{1, {{"c1", 0}, {"c1", 1}}});
  as.items["c1"][0].group = 0;
  as.items["c1"][1].group = 0;
  // 15 = 3 + 5 + 7: the two grouped items' reads count once, not twice. The list of items ends at
  // the null pointer.
  EXPECT_EQ(countSupportReads(as.groups, as.items, {&as.items["c1"][0], &as.items["c1"][1], &as.items["c1"][2], nullptr}),
            15);
}

TEST(SvJunctions, InversionPairs) {
  std::mt19937 rng(37);
  const std::string g = randomBases(3000, rng);
  // Inversion of [1000, 1800).  At each end, reads aligned outside it clip
  // into the inverted stretch, and reads aligned inside it (reverse
  // strand) clip into the outside: a left-clip and a right-clip item at
  // 1001 and at 1801.
  PackedSeqArena arena;
  // Items 0 and 1 form pair A at 1001, and items 2 and 3 form pair B at 1801; in each pair the
  // clip is the reverse complement of the sequence beyond the far end.
  std::vector<PointMtStruct> base{
      item('L', 1001, reverseComplement(g.substr(1800, 40)), g.substr(1000, 60), arena),
      item('R', 1001, reverseComplement(g.substr(1760, 40)), g.substr(940, 60), arena),
      item('L', 1801, reverseComplement(g.substr(1000, 40)), g.substr(1800, 60), arena),
      item('R', 1801, reverseComplement(g.substr(960, 40)), g.substr(1740, 60), arena),
  };
  struct Case {
    const char* what;
    size_t i, j;
    bool singleA, singleB;
    uint32_t moveA;  // added to pair A's right-clip position
    bool accepted;
  } cases[] = {
      {"both pairs, tight", 0, 2, false, false, 0, true},
      {"pair A wider than the limit", 0, 2, false, false, 25, false},
      {"single items of different sides", 0, 3, true, true, 0, false},
      {"single right-clip items, stitched", 1, 3, true, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Assembly as;
    std::vector<PointMtStruct> v = base;
    // v[1] is pair A's right-clip item; moving it 25 bases puts the pair beyond the
    // maximumPairDistance of 20.
    v[1].pos += c.moveA;
    as.ctx.maximumPairDistance = 20;
    EXPECT_EQ(assembleInversionPair(v, c.i, c.j, "c1", as.ctx, c.singleA, c.singleB), c.accepted);
    // An accepted pair adds two junction sequences and deactivates item i; a refusal adds none and
    // leaves the item active.
    EXPECT_EQ(as.junctions.size(), c.accepted ? 2u : 0u);
    EXPECT_EQ(v[c.i].active == 0, c.accepted);
    if (c.accepted && !c.singleA) {
      // Neither pair is low: one imprecise inversion line from 1001 to 1801.
      const auto fields = testutil::fields(testutil::lines(readAll(as.out))[0]);
      EXPECT_EQ(fields[1], "1001");
      EXPECT_NE(fields[7].find("END=1802"), std::string::npos) << fields[7];  // B's end is its position + 1
    }
  }
}

TEST(SvLoader, LinesIntoItems) {
  testutil::TempDir dir;
  const std::string text = dir / "d.vcf";
  std::string body =
      "##fileformat=VCFv4.2\n##contig=<ID=c1,length=5000>\n##contig=<ID=c2,length=3000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // Four data lines: one kept, one dropped for low mean MAPQ, one skipped because its 65536-base
  // ref exceeds the 16-bit side limit, and one with its keys in a different order.
  body += "c1\t100\t*\t*\t*\t*\t*\tend=101;rct=3;type=L;ref=ACGTA;alt=GGC;tmapq=180;rd=9\n";
  body += "c1\t1500\t*\t*\t*\t*\t*\tend=1501;rct=4;type=R;ref=TTAC;alt=CA;tmapq=24;rd=8\n";  // mean MAPQ 6: not above
  body += "c1\t2000\t*\t*\t*\t*\t*\tend=2001;rct=2;type=L;ref=" + std::string(65536, 'A') + ";alt=C;tmapq=120;rd=5\n";
  // Keys in another order, the first of them read too.
  body += "c2\t7\t*\t*\t*\t*\t*\ttype=R;end=8;rct=2;ref=AC;alt=GT;tmapq=14;rd=2x\n";
  testutil::writeFile(text, body);
  // The loader reads the file through a bgzip and tabix index, so both are built here.
  testutil::shell("bgzip -f " + testutil::quote(text) + " && tabix -p vcf " + testutil::quote(text + ".gz"));
  std::vector<std::string> names{"c1", "c2"};
  // Contig keeps pointers into names, so names must outlive contigs.
  std::vector<Contig> contigs{{names[0].c_str(), 0, 5000}, {names[1].c_str(), 0, 3000}};
  PackedSeqArena arena;
  SvEvidenceMap items;
  testing::internal::CaptureStderr();
  // records counts every data line, kept the items stored, and skipped only the unreadable line,
  // which is reported on stderr as contig:position. The low-MAPQ line is neither kept nor skipped.
  SvLoadStats stats = loadSvItems(text + ".gz", contigs, TNsvParam(), arena, items);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stats.records, 4);
  EXPECT_EQ(stats.kept, 2);
  EXPECT_EQ(stats.skipped, 1);
  EXPECT_NE(err.find("c1:2000"), std::string::npos) << err;
  ASSERT_EQ(items["c1"].size(), 1u);
  const PointMtStruct& a = items["c1"][0];
  EXPECT_EQ(a.pos, 100u);
  EXPECT_EQ(a.side, 'L');
  EXPECT_EQ(unpackRef(a), "ACGTA");
  EXPECT_EQ(unpackAlt(a), "GGC");
  EXPECT_EQ(a.rct, 3);
  EXPECT_EQ(a.tmapq, 180);
  EXPECT_EQ(a.rd, 9);
  EXPECT_EQ(a.group, -1);
  ASSERT_EQ(items["c2"].size(), 1u);
  // rd "2x" is read as 2: parsing stops at the first non-digit.
  EXPECT_EQ(items["c2"][0].rd, 2);
  EXPECT_EQ(items["c2"][0].side, 'R');
  // An 'R' item's full sequence is ref then alt: "AC" + "GT".
  EXPECT_EQ(unpackFull(items["c2"][0]), "ACGT");
  // In synthetic mode every readable line is kept.
  TNsvParam synthetic;
  synthetic.syn_mode = 1;
  SvEvidenceMap all;
  testing::internal::CaptureStderr();
  // Synthetic mode keeps the low-MAPQ line as well, giving 3; the too-long line is still skipped.
  EXPECT_EQ(loadSvItems(text + ".gz", contigs, synthetic, arena, all).kept, 3);
  testing::internal::GetCapturedStderr();
}

}  // namespace

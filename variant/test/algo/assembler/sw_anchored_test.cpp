// Exact-match stitching around a matrix over the middle, and the marked
// aligner.
#include <gtest/gtest.h>

#include <string>

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/error.h"

using namespace SMITHWATERMAN;

namespace {

const std::string kPad = "NNNNNNNNNN";

struct Got {
  std::string cigar;
  int32_t score, offset;
  bool junction, tie;
};

Got anchored(const std::string& ref, const std::string& alt, SWAlignOptions o, const SWParameters& p,
             int32_t startScore = 0) {
  Cigar cigar;
  SWResult r(&cigar);
  r.score = startScore;
  align(o, r, ref.data(), ref.size(), alt.data(), alt.size(), p);
  return {cigarToString(cigar), r.score, r.offset, r.junctionFlag != 0, r.tieFlag != 0};
}

SWAlignOptions utilityOptions() {
  SWAlignOptions o;
  o.mode = SW_CLIP_ENDS;
  o.markedSelector[0] = o.markedSelector[1] = o.markedSelector[2] = 1;
  o.trimPrefix = 1;
  return o;
}

}  // namespace

TEST(SWAnchored, Stitching) {
  SWParameters p(200, -150, -260, -11);
  const std::string core = "ACGTTGCAAGGCTTACCGATGCATGCAAGT";
  const std::string ref = kPad + core + kPad;
  struct Row {
    const char* what;
    std::string alt;
    const char* cigar;
    int32_t score;  // the score set before the call is 0
    bool junction;
    uint8_t trimPrefix = 1;
  } rows[] = {
      {"identical", ref, "50M", 0, false},
      // The reference is a prefix: the extra bases are an insertion; the last
      // inserted base equals the last reference base, so it could move left.
      {"reference plus extra bases", ref + "CN", "50M2I", 0, true},
      {"reference plus extra bases, no move", ref + "NC", "50M2I", 0, false},
      // One substitution: the middle is aligned end to end, all M.
      {"substitution", kPad + "ACGTTGCAAGGCTAACCGATGCATGCAAGT" + kPad, "50M", 49 * 200 - 150, false},
      // An empty middle on the alternate side: stitched deletion, score
      // untouched; the base before the suffix is tested as a junction.
      {"deletion", kPad + "ACGTTGCAAGGCTTAATGCATGCAAGT" + kPad, "25M3D22M", 0, true, 0},
      // Trimming the prefix by the length difference leaves a middle to align.
      {"deletion, trimmed prefix", kPad + "ACGTTGCAAGGCTTAATGCATGCAAGT" + kPad, "25M3D22M",
       44 * 200 + 200 * 3 - 260 - 2 * 11, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SWAlignOptions o = utilityOptions();
    o.trimPrefix = row.trimPrefix;
    Got g = anchored(ref, row.alt, o, p);
    EXPECT_EQ(g.cigar, row.cigar);
    EXPECT_EQ(g.score, row.score);
    EXPECT_EQ(g.offset, 0);
    EXPECT_EQ(g.junction, row.junction);
  }
}

TEST(SWAnchored, UnpaddedPairGoesToTheThreadEngine) {
  SWParameters p(1, -4, -6, -1);
  const std::string ref = "TTTTACGTACGTTTTT", alt = "GGACGTACGGG";
  Got g = anchored(ref, alt, utilityOptions(), p);
  Cigar want;
  SWResult r(&want);
  create()->align(r, ref.data(), ref.size(), alt.data(), alt.size(), p, SW_CLIP_ENDS);
  EXPECT_EQ(g.cigar, cigarToString(want));
  EXPECT_EQ(g.score, r.score);
  EXPECT_EQ(g.offset, r.offset);
}

// With fallback, a raised flag redoes the whole pair with the thread's engine.
TEST(SWAnchored, FallbackEqualsThreadEngine) {
  SWParameters p(200, -150, -260, -11);
  const std::string ref = kPad + "ACGTTGCAAAAGGCTTACCG" + kPad;
  const std::string alt = kPad + "ACGTTGCAAAAAGGCTTACCG" + kPad;
  SWAlignOptions o = utilityOptions();
  Got stitched = anchored(ref, alt, o, p);
  EXPECT_TRUE(stitched.junction || stitched.tie);
  o.fallback = 1;
  Got redone = anchored(ref, alt, o, p);
  Cigar want;
  SWResult r(&want);
  create()->align(r, ref.data(), ref.size(), alt.data(), alt.size(), p, SW_CLIP_ENDS);
  EXPECT_EQ(redone.cigar, cigarToString(want));
  EXPECT_EQ(redone.score, r.score);
  EXPECT_FALSE(redone.junction);
}

TEST(SWAnchored, SubstitutionMatrixRefused) {
  SWParameters p(200, -150, -260, -11);
  static const int32_t matrix[25] = {};
  p.w_matrix = matrix;
  Cigar cigar;
  SWResult r(&cigar);
  EXPECT_THROW(align(utilityOptions(), r, "NNNNNNNNNNA", 11, "NNNNNNNNNNC", 11, p), InvalidArgument);
}

// A shorter sequence that is all suffix of the longer one leaves no exact
// prefix; the junction test must not read before the sequences.
TEST(SWAnchored, WholeSuffixWithoutPrefix) {
  SWParameters p(200, -150, -260, -11);
  SWAlignOptions o;
  o.mode = SW_GLOBAL;
  o.trimPrefix = 1;
  Got g = anchored("AGGGGTTT", "AGTTT", o, p);
  EXPECT_EQ(g.cigar, "1M3D4M");
  EXPECT_EQ(g.offset, 0);
}

// The marked aligner reads back gap lengths of any size and flags ties.
TEST(SWMarked, LongGapsAndTies) {
  SWParameters p(200, -150, -260, -11);
  const std::string left = "ACGTTGCAAGGCTTACCGATGCATGCAAGT", right = "TTGACCAGGATCCATGACGTAGGACCTAGA";
  for (int gap : {1, 999, 1000, 1500}) {
    std::string ref = left + std::string(gap, 'C') + right, alt = left + right;
    Cigar cigar;
    SWResult r(&cigar);
    align(SW_GLOBAL, r, ref.data(), ref.size(), alt.data(), alt.size(), p);
    EXPECT_EQ(cigarToString(cigar), "30M" + std::to_string(gap) + "D30M") << gap;
    EXPECT_EQ(r.secondMarkFlag, 0);
    Cigar plain;
    SWResult q(&plain);
    SWEngineOrig().align(q, ref.data(), ref.size(), alt.data(), alt.size(), p, SW_GLOBAL);
    EXPECT_EQ(cigar, plain);
    EXPECT_EQ(r.score, q.score);
  }
  // An insertion in a homopolymer: the horizontal gap is marked.
  Cigar cigar;
  SWResult r(&cigar);
  align(SW_GLOBAL, r, "ACGTAAAACG", 10, "ACGTAAAAACG", 11, p);
  EXPECT_TRUE(r.tieFlag);
  Cigar none;
  SWResult s(&none);
  align(SW_GLOBAL, s, "ACGTAAAACG", 10, "ACGTAAAACG", 10, p);
  EXPECT_FALSE(s.tieFlag);
}

// Dangling-end recovery on threaded reads: a variant too close to a read's
// end leaves a branch that rejoins the reference only through recovery.
// The oracle is the planted haplotype among the graph's source-to-sink
// sequences, with recovery and without.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/graph/DanglingEnds.h"
#include "algo/assembler/kmer_graph_fixture.h"

using namespace GRAPH;

namespace {

std::string substitute(const std::string& s, size_t at) {
  std::string t = s;
  t[at] = s[at] == 'A' ? 'C' : 'A';
  return t;
}

}  // namespace

TEST(DanglingEnds, TailsAndHeadsRejoinTheReference) {
  const std::string ref = randomBases(100, 21);
  const std::string snv90 = substitute(ref, 90);
  const std::string snv30 = substitute(ref, 30);
  const std::string del85 = ref.substr(0, 85) + ref.substr(88);
  const std::string ins85 = ref.substr(0, 85) + "TTT" + ref.substr(85);
  const struct {
    const char* what;
    std::string haplotype;  // planted
    size_t readStart, readEnd;  // the reads: haplotype[readStart, readEnd)
    int32_t pruneFactor, minBranch;
    bool recovered;
  } cases[] = {
      {"tail SNV 5 bases before the read end", snv90, 0, 95, 2, 4, true},
      {"tail SNV as the read's last base", snv90, 0, 91, 2, 0, false},
      {"tail at the minimum branch length", snv90, 0, 95, 2, 5, true},  // 5 branch vertices and the common one
      {"tail below the minimum branch length", snv90, 0, 95, 2, 6, false},
      {"tail whose every edge is weak", snv90, 0, 95, 6, 4, false},
      {"tail deletion 7 bases before the read end", del85, 0, 92, 2, 4, true},
      {"tail insertion 8 bases before the read end", ins85, 0, 96, 2, 4, true},
      {"head SNV 3 bases after the read start, extended", snv30, 27, 100, 2, 4, true},
      {"head SNV 10 bases after the read start", snv30, 20, 100, 2, 4, true},
      // The extension borrows the reference's bases upstream of the read.
      {"head SNV as the read's first base", snv30, 30, 100, 2, 0, true},
      {"head below the minimum branch length", snv30, 27, 100, 2, 5, false},
  };
  for (const auto& c : cases) {
    for (bool recover : {false, true}) {
      ThreadedRegion r;
      r.addRef(ref);
      for (int i = 0; i < 5; ++i) r.addRead(c.haplotype.substr(c.readStart, c.readEnd - c.readStart));
      SeqKmerGraph* g = r.build(15);
      ASSERT_TRUE(g);
      ASSERT_FALSE(hasCycle(*g));
      int32_t added = 0;
      if (recover) {
        DanglingMerger merger{-1, &r.table, g};
        added += recoverDanglingTails(merger, c.pruneFactor, c.minBranch);
        added += recoverDanglingHeads(merger, c.pruneFactor, c.minBranch);
      }
      const auto paths = sourceToSinkSequences(*g);
      EXPECT_TRUE(paths.count(ref)) << c.what;
      EXPECT_EQ(paths.count(c.haplotype) == 1, recover && c.recovered) << c.what << " recover " << recover;
      EXPECT_EQ(paths.size(), recover && c.recovered ? 2u : 1u) << c.what;
      EXPECT_EQ(added, recover && c.recovered ? 1 : 0) << c.what;
      EXPECT_FALSE(hasCycle(*g)) << c.what;
    }
  }
}

TEST(DanglingEnds, HeadMismatchLimitFollowsTheKmerSize) {
  // Two substitutions 3 and 6 bases into a head: one mismatch is allowed per
  // k-mer of the matched prefix (at least one), or as many as the merger
  // says.  The prefix is the head's 7 vertices and its first k-mer: 7 + k
  // bases, two k-mers only at k = 7.
  const std::string ref = randomBases(80, 22);
  const std::string two = substitute(substitute(ref, 50), 53);
  const struct {
    int32_t k, maxMismatches;
    bool recovered;
  } cases[] = {{15, -1, false}, {15, 2, true}, {11, -1, false}, {7, -1, true}};
  for (const auto& c : cases) {
    ThreadedRegion r;
    r.addRef(ref);
    for (int i = 0; i < 5; ++i) r.addRead(two.substr(47));
    SeqKmerGraph* g = r.build(c.k);
    ASSERT_TRUE(g);
    DanglingMerger merger{c.maxMismatches, &r.table, g};
    recoverDanglingHeads(merger, 2, 4);
    EXPECT_EQ(sourceToSinkSequences(*g).count(two) == 1, c.recovered) << c.k << " " << c.maxMismatches;
  }
}

TEST(DanglingEnds, ATailVertexMustEndTheBranch) {
  const std::string ref = randomBases(40, 23);
  ThreadedRegion r;
  r.addRef(ref);
  SeqKmerGraph* g = r.build(11);
  DanglingMerger merger{-1, &r.table, g};
  EXPECT_THROW(recoverDanglingTail(merger, g->ref_source, 2, 4), AssemblyInvariantError);
}

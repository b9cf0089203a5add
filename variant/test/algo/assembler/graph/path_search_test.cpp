// Best paths of sequence graphs against scores computed by brute force,
// and the listing of k-mer path graphs with its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "algo/assembler/graph/PathSearch.h"
#include "algo/assembler/graph/sequence_graph_fixture.h"

using GRAPH::AssemblyPath;
using GRAPH::SequenceGraph;

namespace {

// Every source-to-sink path with its score computed from the definition:
// the sum over edges of log10(w / W), w = max(multiplicity, 0.5), W the
// weight of the edges leaving the same vertex towards the sink.
struct Scored {
  std::string bases;
  double score;
};
void allPaths(const SequenceGraph& g, SequenceGraph::Vertex v, SequenceGraph::Vertex sink, std::string bases,
              double score, std::vector<Scored>& out) {
  bases += g.data(v).sequence;
  if (g.outDegree(v) == 0) {
    if (v == sink) out.push_back({bases, score});
    return;
  }
  const auto reaches = [&](auto self, SequenceGraph::Vertex x) -> bool {
    if (x == sink) return true;
    for (auto e : g.outEdges(x))
      if (self(self, g.target(e))) return true;
    return false;
  };
  double total = 0;
  for (auto e : g.outEdges(v))
    if (reaches(reaches, g.target(e))) total += g.data(e).multiplicity == 0 ? 0.5 : g.data(e).multiplicity;
  for (auto e : g.outEdges(v)) {
    const double w = g.data(e).multiplicity == 0 ? 0.5 : g.data(e).multiplicity;
    allPaths(g, g.target(e), sink, bases, score + std::log10(w / total), out);
  }
}

}  // namespace

TEST(FindKBestPaths, WorkedCases) {
  const struct {
    const char* what;
    HandGraph graph;
    struct Want {
      const char* bases;
      double probability;  // 10^score
      bool isRef;
    };
    std::vector<Want> want;
  } rows[] = {
      {"reference chain", HandGraph({"ACGT", "T", "G"}, {{0, 1, 1, true}, {1, 2, 1, true}}), {{"ACGTTG", 1.0, true}}},
      {"weights 3 and 1", HandGraph({"AC", "G", "T", "CA"}, {{0, 1, 3, true}, {0, 2, 1, false}, {1, 3, 3, true}, {2, 3, 1, false}}),
       {{"ACGCA", 0.75, true}, {"ACTCA", 0.25, false}}},
      {"multiplicity 0 weighs 0.5", HandGraph({"AC", "G", "T", "CA"}, {{0, 1, 0, true}, {0, 2, 1, false}, {1, 3, 1, true}, {2, 3, 1, false}}),
       {{"ACTCA", 2.0 / 3, false}, {"ACGCA", 1.0 / 3, true}}},
      {"dead end takes no share", HandGraph({"AC", "G", "T", "CA", "TTT"}, {{0, 1, 3, true}, {0, 2, 1, false}, {1, 3, 3, true}, {2, 3, 1, false}, {0, 4, 50, false}}),
       {{"ACGCA", 0.75, true}, {"ACTCA", 0.25, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<AssemblyPath> paths;
    GRAPH::findKBestPaths(*row.graph.graph, 128, paths);
    ASSERT_EQ(paths.size(), row.want.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(paths[i].bases, row.want[i].bases);
      EXPECT_NEAR(paths[i].score, std::log10(row.want[i].probability), 1e-12);
      EXPECT_EQ(paths[i].isRef, row.want[i].isRef);
      EXPECT_TRUE(paths[i].isStart);
      EXPECT_TRUE(paths[i].isEnd);
    }
  }
}

// Eight bubbles in series give 256 paths: the search keeps the 128 best,
// which are the best by the brute-force scores.
TEST(FindKBestPaths, KeepsTheBestK) {
  int32_t counter = 0;
  SequenceGraph g(5, &counter);
  auto prev = g.addVertex({"GATTACA", 0, false, -1});
  const std::string ref = "ACGTACGT", alt = "TGCATGCA";
  for (int i = 0; i < 8; ++i) {
    auto r = g.addVertex({std::string(1, ref[i]), 0, false, -1});
    auto a = g.addVertex({std::string(1, alt[i]), 0, false, -1});
    auto join = g.addVertex({"CC", 0, false, -1});
    g.addOrUpdateEdge(prev, r, GRAPH::SimpleEdge(true, 10 + i));
    g.addOrUpdateEdge(prev, a, GRAPH::SimpleEdge(false, 1 + 2 * i));
    g.addOrUpdateEdge(r, join, GRAPH::SimpleEdge(true, 1));
    g.addOrUpdateEdge(a, join, GRAPH::SimpleEdge(false, 1));
    prev = join;
  }
  std::vector<Scored> every;
  allPaths(g, g.get_ref_source(), g.get_ref_sink(), "", 0, every);
  ASSERT_EQ(every.size(), 256u);
  std::sort(every.begin(), every.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  std::vector<AssemblyPath> paths;
  GRAPH::findKBestPaths(g, 128, paths);
  ASSERT_EQ(paths.size(), 128u);
  EXPECT_TRUE(paths.front().isRef);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_NEAR(paths[i].score, every[i].score, 1e-9) << i;
    if (i > 0) {
      EXPECT_LE(paths[i].score, paths[i - 1].score + 1e-12);
    }
    EXPECT_EQ(paths[i].isRef, i == 0);
    const auto found = std::find_if(every.begin(), every.end(), [&](const Scored& s) { return s.bases == paths[i].bases; });
    ASSERT_NE(found, every.end());
    EXPECT_NEAR(found->score, paths[i].score, 1e-9);
  }
}

// A cycle cannot be searched: the search says so as a broken invariant
// instead of recursing for ever.
TEST(FindKBestPaths, CycleIsABrokenInvariant) {
  HandGraph h({"AC", "G", "T", "CA"}, {{0, 1, 3, true}, {1, 2, 1, false}, {2, 1, 1, false}, {1, 3, 3, true}});
  std::vector<AssemblyPath> paths;
  EXPECT_THROW(GRAPH::findKBestPaths(h.g(), 128, paths), GRAPH::AssemblyInvariantError);
}

namespace {

// A k-mer path graph of `bubbles` two-way bubbles in series with k = 3:
// reference branches "ref" and alternative branches "alt".
void bubbleChain(GRAPH::KmerPathGraph& g, int bubbles) {
  g.k = 3;
  int32_t prev = g.addKmer();
  g.kmers[prev].is_ref = true;
  g.kmers[prev].ref_start = true;
  for (int i = 0; i < bubbles; ++i) {
    const int32_t next = g.addKmer();
    g.kmers[next].is_ref = true;
    std::string r = "CCCAGGG", a = "CCCTGGG";
    g.addPath(prev, next, r, true);
    g.addPath(prev, next, a, false);
    prev = next;
  }
  g.kmers[prev].ref_end = true;
  g.ref_source = 0;
  g.ref_sink = prev;
}

}  // namespace

TEST(EnumerateKmerPaths, ListsEveryPath) {
  GRAPH::KmerPathGraph g;
  bubbleChain(g, 2);
  std::vector<AssemblyPath> paths;
  ASSERT_EQ(GRAPH::enumerateKmerPaths(g, paths, false), GRAPH::PathEnumeration::Complete);
  ASSERT_EQ(paths.size(), 4u);
  const char* want[] = {"CCCAGGGAGGG", "CCCAGGGTGGG", "CCCTGGGAGGG", "CCCTGGGTGGG"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(paths[i].bases, want[i]);
    EXPECT_EQ(paths[i].isRef, i == 0);
    EXPECT_TRUE(paths[i].isStart);
    EXPECT_TRUE(paths[i].isEnd);
    EXPECT_EQ(paths[i].score, 0);
  }
  // The only start k-mer not valid: no path.
  GRAPH::KmerPathGraph lone;
  lone.k = 3;
  lone.addKmer();
  lone.kmers[0].not_valid = true;
  paths.clear();
  EXPECT_EQ(GRAPH::enumerateKmerPaths(lone, paths, false), GRAPH::PathEnumeration::Complete);
  EXPECT_TRUE(paths.empty());
}

// Forty unlinked bubbles in series are 2^40 paths: the listing stops at its
// bound at once and leaves the output as it was.
TEST(EnumerateKmerPaths, StopsAtTheBound) {
  GRAPH::KmerPathGraph g;
  bubbleChain(g, 40);
  std::vector<AssemblyPath> paths(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GRAPH::enumerateKmerPaths(g, paths, false), GRAPH::PathEnumeration::TooManyPaths);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(paths.size(), 1u);
  // Twelve bubbles (4,096 paths) are still listed whole; thirteen are not.
  for (int bubbles : {12, 13}) {
    GRAPH::KmerPathGraph h;
    bubbleChain(h, bubbles);
    std::vector<AssemblyPath> listed;
    EXPECT_EQ(GRAPH::enumerateKmerPaths(h, listed, false),
              bubbles == 12 ? GRAPH::PathEnumeration::Complete : GRAPH::PathEnumeration::TooManyPaths);
    EXPECT_EQ(listed.size(), bubbles == 12 ? 4096u : 0u);
  }
  // A loop is reported, not followed.
  GRAPH::KmerPathGraph loop;
  bubbleChain(loop, 2);
  std::string back = "GGGTCCC";
  loop.addPath(2, 1, back, false);
  std::vector<AssemblyPath> none;
  EXPECT_EQ(GRAPH::enumerateKmerPaths(loop, none, false), GRAPH::PathEnumeration::Cycle);
  EXPECT_TRUE(none.empty());
}

// The assembly graph model: edge insertion, per-sample counts, reference
// ends, vertex removal, reachability, cycles, copies and the dot text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/graph/AssemblyGraph.h"
#include "algo/assembler/kmer/KmerTable.h"

using namespace GRAPH;

namespace {

// A sequence graph from vertex texts and edges (source, target, multiplicity, isRef).
struct Edge4 {
  int from, to, multiplicity;
  bool isRef;
};
// Vertices are added in text order, so edge indices are positions in seqs and ids come from the
// shared counter in that order; a repeated pair goes through addOrUpdateEdge and merges into the
// existing edge.
std::vector<SequenceGraph::Vertex> fill(SequenceGraph& g, const std::vector<std::string>& seqs,
                                        const std::vector<Edge4>& edges) {
  std::vector<SequenceGraph::Vertex> v;
  for (const auto& s : seqs) v.push_back(g.addVertex({s}));
  for (const auto& e : edges) g.addOrUpdateEdge(v[e.from], v[e.to], SimpleEdge(e.isRef, e.multiplicity));
  return v;
}

// Returns the dot text written for g, so graphs can be compared as plain strings.
std::string dot(const SequenceGraph& g, int pruneFactor = 2, bool wrap = true) {
  std::string s;
  writeGraphDot(g, s, pruneFactor, wrap);
  return s;
}

}  // namespace

TEST(AssemblyGraph, AddOrUpdateEdgeSumsAndKeepsTheReferenceFlag) {
  int32_t counter = 0;
  SequenceGraph g(3, &counter);
  // Three updates of one pair merge into a single edge: 2 + 3 + 4 = 9. The reference flag stays
  // set once any update carried it, and the first update, a reference edge, also flags both
  // endpoints.
  auto v = fill(g, {"ACG", "T", "G"}, {{0, 1, 2, true}, {0, 1, 3, true}, {0, 1, 4, false}});
  ASSERT_EQ(g.edgeCount(), 1u);
  auto e = *g.outEdges(v[0]).begin();
  EXPECT_EQ(g.data(e).multiplicity, 9);
  EXPECT_TRUE(g.data(e).isRef);
  EXPECT_TRUE(g.data(v[0]).isRef && g.data(v[1]).isRef);
  // An existing edge that gains the flag leaves the vertices' flags alone.
  g.addOrUpdateEdge(v[1], v[2], SimpleEdge(false, 1));
  g.addOrUpdateEdge(v[1], v[2], SimpleEdge(true, 1));
  EXPECT_FALSE(g.data(v[2]).isRef);
  // addEdgeIfAbsent returns an existing edge unchanged.
  auto same = g.addEdgeIfAbsent(v[0], v[1], SimpleEdge(false, 100));
  EXPECT_EQ(g.data(same).multiplicity, 9);
  // Three vertices were added, each taking the next counter value, so ids run 0, 1, 2 and the
  // counter ends at 3.
  EXPECT_EQ(counter, 3);
  EXPECT_EQ(g.data(v[2]).id, 2);
}

TEST(AssemblyGraph, PruningMultiplicityKeepsTheLargestSampleCounts) {
  const struct {
    uint64_t capacity;
    std::vector<uint64_t> flushes;
    int32_t pruning;
  } cases[] = {
      {1, {5, 2, 7}, 7},
      {2, {5, 2, 7}, 5},
      {3, {5, 2, 7}, 2},
      {2, {5}, 1},  // the creation multiplicity stays a count of its own
      {1, {}, 1},
  };
  for (const auto& c : cases) {
    // The edge starts with its creation multiplicity 1 as the current count. Each flush moves the
    // current count into sampleCounts and resets it to zero, keeping at most capacity counts. With
    // every slot filled, the result is the smallest kept count: capacity 2 with flushes 5, 2, 7
    // keeps 7 and 5 and gives 5.
    MultiSampleEdge e(false, 1, c.capacity);
    EXPECT_EQ(e.currentSampleCount, 1u);
    for (uint64_t n : c.flushes) {
      e.currentSampleCount = n;
      e.flushSampleCount();
      EXPECT_EQ(e.currentSampleCount, 0u);
    }
    EXPECT_EQ(e.pruningMultiplicity(), c.pruning) << "capacity " << c.capacity;
    EXPECT_LE(e.sampleCounts.size(), c.capacity);
  }
  // Zero values for these constructor arguments are rejected by throwing AssemblyInvariantError.
  EXPECT_THROW(MultiSampleEdge(false, 1, 0), AssemblyInvariantError);
  int32_t counter = 0;
  EXPECT_THROW(SequenceGraph(0, &counter), AssemblyInvariantError);
  EXPECT_THROW(SeqKmerGraph(5, 0, &counter), AssemblyInvariantError);
}

TEST(AssemblyGraph, KmerEdgeUpdateLeavesTheSampleCount) {
  int32_t counter = 0;
  KmerTable table;
  const char* bases = "ACGTA";
  SeqKmerGraph g(4, 1, &counter);
  // Two overlapping 4-mers, ACGT and CGTA, taken at offsets 0 and 1 of the bases.
  auto a = g.addKmerVertex(table.kmer(table.intern(bases, 4, KmerTable::hashOf(bases, 4))), 0);
  auto b = g.addKmerVertex(table.kmer(table.intern(bases + 1, 4, KmerTable::hashOf(bases + 1, 4))), 1);
  auto e = g.addOrUpdateEdge(a, b, g.createEdge(false, 2));
  // The second update adds 3, making 5, and sets the reference flag. The current sample count
  // stays the 2 from creation, so the label joins 5 and 2.
  g.addOrUpdateEdge(a, b, g.createEdge(true, 3));
  EXPECT_EQ(g.data(e).multiplicity, 5);
  EXPECT_TRUE(g.data(e).isRef);
  EXPECT_EQ(g.data(e).currentSampleCount, 2u);
  EXPECT_EQ(g.data(e).edgeLabel(), "5/2");
}

TEST(AssemblyGraph, ReferenceSourceAndSink) {
  int32_t counter = 0;
  {
    SequenceGraph g(3, &counter);
    auto v = fill(g, {"ACG"}, {});
    // A lone vertex with no edges counts as both the reference source and the sink.
    EXPECT_EQ(g.get_ref_source(), v[0]);
    EXPECT_EQ(g.get_ref_sink(), v[0]);
  }
  {
    // 0 -> 1 -> 2 on the reference, 3 -> 1 off it; 1 has reference edges
    // both ways and is neither end.
    SequenceGraph g(3, &counter);
    auto v = fill(g, {"A", "C", "G", "T"}, {{0, 1, 1, true}, {1, 2, 1, true}, {3, 1, 1, false}});
    // Here v[0] has a reference edge only going out and v[2] only coming in. v[3] has only a
    // non-reference edge, so it starts nothing.
    EXPECT_EQ(g.get_ref_source(), v[0]);
    EXPECT_EQ(g.get_ref_sink(), v[2]);
    EXPECT_FALSE(g.startsReference(v[1]));
    EXPECT_FALSE(g.startsReference(v[3]));
    EXPECT_FALSE(g.endsReference(v[1]));
    // A cached end wins even when another vertex qualifies.
    g.ref_source = v[3];
    EXPECT_EQ(g.get_ref_source(), v[3]);
    EXPECT_TRUE(g.isRefSource(v[3]));
    EXPECT_FALSE(g.isRefSource(v[0]));
  }
  {
    SequenceGraph g(3, &counter);
    fill(g, {"A", "C"}, {{0, 1, 1, false}});
    // With no reference edges and two vertices, neither end exists and null_vertex is returned.
    EXPECT_EQ(g.get_ref_source(), SequenceGraph::null_vertex());
    EXPECT_EQ(g.get_ref_sink(), SequenceGraph::null_vertex());
  }
}

TEST(AssemblyGraph, RemoveVertexTakesItsEdgesAndKeepsOtherOrders) {
  int32_t counter = 0;
  SequenceGraph g(3, &counter);
  auto v = fill(g, {"A", "C", "G", "T"},
                {{0, 1, 1, false}, {0, 2, 2, false}, {1, 2, 3, false}, {0, 3, 4, false}, {2, 2, 5, false}});
  EXPECT_FALSE(g.removeVertex(SequenceGraph::null_vertex()));
  EXPECT_TRUE(g.removeVertex(v[2]));  // with a self-loop
  EXPECT_EQ(g.vertexCount(), 3u);
  std::vector<int> left;
  for (auto e : g.edgeRange()) left.push_back(g.data(e).multiplicity);
  // Removing v[2] takes its incoming edges (2 and 3) and its self-loop (5). The edges left keep
  // their insertion order.
  EXPECT_EQ(left, (std::vector<int>{1, 4}));
  std::vector<int> out;
  for (auto e : g.outEdges(v[0])) out.push_back(g.data(e).multiplicity);
  EXPECT_EQ(out, (std::vector<int>{1, 4}));
  std::vector<int32_t> ids;
  for (auto x : g.vertexRange()) ids.push_back(g.data(x).id);
  // Ids are neither reused nor renumbered: the remaining vertices keep 0, 1 and 3.
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 3}));
}

TEST(AssemblyGraph, MarkReachable) {
  int32_t counter = 0;
  SequenceGraph g(3, &counter);
  // Two parts: 0 -> 1 -> 2 <- 3 and 4 -> 5.
  auto v = fill(g, {"A", "C", "G", "T", "AA", "CC"},
                {{0, 1, 1, false}, {1, 2, 1, false}, {3, 2, 1, false}, {4, 5, 1, false}});
  const struct {
    int start;
    bool in, out;
    std::string black;  // per vertex, 1 when reached
  } cases[] = {
      {1, true, true, "111100"}, {1, false, true, "011000"}, {2, true, false, "111100"},
      {1, true, false, "110000"}, {5, true, true, "000011"},  {3, false, false, "000100"},
  };
  for (const auto& c : cases) {
    // The graph is reused across cases without resetting colours, so each call recolours every
    // vertex: reached ones black, the rest white. Following incoming edges from 2 reaches 1 and 3,
    // then 0.
    markReachable(g, v[c.start], c.in, c.out);
    std::string black;
    // Any colour other than black or white shows as '?', so a leftover grey fails the case.
    for (auto x : v) black += g.colour(x) == boost::black_color ? '1' : (g.colour(x) == boost::white_color ? '0' : '?');
    EXPECT_EQ(black, c.black) << c.start << c.in << c.out;
  }
}

TEST(AssemblyGraph, HasCycle) {
  const struct {
    std::vector<Edge4> edges;
    bool cyclic;
  } cases[] = {
      {{{0, 1, 1, false}, {1, 2, 1, false}}, false},
      {{{0, 1, 1, false}, {0, 2, 1, false}, {1, 3, 1, false}, {2, 3, 1, false}}, false},
      {{{0, 1, 1, false}, {1, 1, 1, false}}, true},
      {{{0, 1, 1, false}, {1, 2, 1, false}, {2, 3, 1, false}, {3, 1, 1, false}}, true},
      // The cycle sits in a part reached from a later root only.
      {{{3, 2, 1, false}, {2, 3, 1, false}}, true},
  };
  for (const auto& c : cases) {
    int32_t counter = 0;
    SequenceGraph g(3, &counter);
    // All four vertices are added in every case, including ones no edge touches.
    fill(g, {"A", "C", "G", "T"}, c.edges);
    EXPECT_EQ(hasCycle(g), c.cyclic);
  }
}

TEST(AssemblyGraph, CopyKeepsIdsOrdersAndEnds) {
  // The counter starts at 7, so the four vertices get ids 7 to 10.
  int32_t counter = 7;
  SequenceGraph g(3, &counter);
  auto v = fill(g, {"ACG", "T", "G", "C"}, {{0, 2, 1, true}, {0, 1, 2, false}, {1, 3, 3, false}, {2, 3, 4, true}});
  // Adding and removing X takes id 11, leaving a gap in the ids and the counter at 12.
  g.removeVertex(g.addVertex({"X"}));
  g.ref_source = v[0];
  // Equal dot text means the copy keeps ids, edge order and vertex order. It also keeps the cached
  // ref_source, while the unset ref_sink stays null.
  SequenceGraph copy(g);
  EXPECT_EQ(dot(copy), dot(g));
  EXPECT_EQ(copy.data(copy.ref_source).id, 7);
  EXPECT_EQ(copy.ref_sink, SequenceGraph::null_vertex());
  EXPECT_EQ(counter, 12);  // the copy takes no ids
}

TEST(AssemblyGraph, VertexSetsFollowIds) {
  int32_t counter = 0;
  SequenceGraph g(3, &counter);
  std::vector<SequenceGraph::Vertex> v;
  for (int i = 0; i < 40; ++i) v.push_back(g.addVertex({std::string(1 + i % 3, 'A')}));
  // Removing and re-adding scatters addresses; the set still iterates by id.
  for (int i = 0; i < 40; i += 3) g.removeVertex(v[i]);
  for (int i = 0; i < 10; ++i) g.addVertex({"C"});
  auto set = makeVertexSet(g);
  for (auto x : g.vertexRange()) set.insert(x);
  // Starting below every id, each step must see a larger id than the last, which also rules out
  // duplicates.
  int32_t previous = -1;
  for (auto x : set) {
    EXPECT_GT(g.data(x).id, previous);
    previous = g.data(x).id;
  }
  // Every live vertex went in once: 40, minus 14 removed, plus 10 added, gives 36.
  EXPECT_EQ(set.size(), g.vertexCount());
}

TEST(AssemblyGraph, SequenceGraphDotText) {
  int32_t counter = 12;
  // The counter at 12 gives ids 12, 13 and 14, which appear in the SV_ vertex names.
  SequenceGraph g(4, &counter);
  auto v = fill(g, {"ACGT", "A", "C"}, {{0, 1, 7, true}, {0, 2, 1, false}, {1, 2, 0, false}});
  // The mark character is appended to the vertex label, as A+ shows.
  g.data(v[1]).mark = '+';
  // A reference edge is written twice, once with its label and once as a red line. Vertex lines
  // follow all edge lines, each a box labelled with the vertex text.
  EXPECT_EQ(dot(g),
            "digraph assemblyGraphs {\n"
            "\tSV_12_ACGT -> SV_13_A [label=\"7\"];\n"
            "\tSV_12_ACGT -> SV_13_A [color=red];\n"
            "\tSV_12_ACGT -> SV_14_C [style=dotted,color=grey,label=\"1\"];\n"
            "\tSV_13_A -> SV_14_C [label=\"0\"];\n"
            "\tSV_12_ACGT [label=\"ACGT\",shape=box]\n"
            "\tSV_13_A [label=\"A+\",shape=box]\n"
            "\tSV_14_C [label=\"C\",shape=box]\n"
            "}\n");
  // Unwrapped, with a prune factor that dots nothing.
  EXPECT_EQ(dot(g, 1, false).find("digraph"), std::string::npos);
  EXPECT_EQ(dot(g, 1, false).find("dotted"), std::string::npos);
  // The name carries the k-mer size given at construction.
  EXPECT_EQ(graphName(SequenceGraph(25, &counter)), "SeqBaseGraph_kmerSize=25_");
}

TEST(AssemblyGraph, KmerGraphDotText) {
  int32_t counter = 3;
  KmerTable table;
  const char* bases = "ACGTAC";
  // K-mer size 4 and a second argument of 2; the counter at 3 gives ids 3, 4 and 5.
  SeqKmerGraph g(4, 2, &counter);
  std::vector<SeqKmerGraph::Vertex> v;
  // Three overlapping 4-mers, ACGT, CGTA and GTAC, taken from successive offsets.
  for (int i = 0; i < 3; ++i) v.push_back(g.addKmerVertex(table.kmer(table.intern(bases + i, 4, KmerTable::hashOf(bases + i, 4))), i));
  auto e = g.addOrUpdateEdge(v[0], v[1], g.createEdge(true, 3));
  g.data(e).multiplicity = 7;  // 7 walks, 3 of them by the weakest kept sample
  g.addOrUpdateEdge(v[1], v[2], g.createEdge(false, 1));
  g.data(v[0]).mark = '+';
  g.data(v[2]).mark = '+';
  std::string text;
  writeGraphDot(g, text, 2, true);
  // ACGT, which has no incoming edge, shows its whole k-mer, while CGTA and GTAC show only their
  // last base. Edge labels join the multiplicity and a second count, as 7/3 and 1/1.
  EXPECT_EQ(text,
            "digraph assemblyGraphs {\n"
            "\tMV_3_ACGT -> MV_4_CGTA [label=\"7/3\"];\n"
            "\tMV_3_ACGT -> MV_4_CGTA [color=red];\n"
            "\tMV_4_CGTA -> MV_5_GTAC [style=dotted,color=grey,label=\"1/1\"];\n"
            "\tMV_3_ACGT [label=\"ACGT+\",shape=box]\n"
            "\tMV_4_CGTA [label=\"A\",shape=box]\n"
            "\tMV_5_GTAC [label=\"C+\",shape=box]\n"
            "}\n");
}

TEST(AssemblyGraph, ReferencePathAndCheck) {
  int32_t counter = 0;
  SequenceGraph g(3, &counter);
  // ACG -> T -> G -> C on the reference, T -> A off it.
  auto v = fill(g, {"ACG", "T", "G", "C", "A"}, {{0, 1, 1, true}, {1, 4, 1, false}, {1, 2, 1, true}, {2, 3, 1, true}});
  const struct {
    int source, sink;
    bool withSource, withSink;
    const char* bases;
  } cases[] = {
      {0, 3, true, true, "ACGTGC"}, {0, 3, false, true, "TGC"}, {0, 3, true, false, "ACGTG"},
      {0, 4, true, true, "ACGTGC"},  // the path breaks at C: the sink's bases never come
      {1, 2, true, true, "TG"},
  };
  // The walk follows reference edges from the source and joins vertex texts, dropping the source's
  // or the sink's text when its flag is off. ACG, T, G and C give ACGTGC, or TGC without the
  // source.
  for (const auto& c : cases)
    EXPECT_EQ(referencePathBases(g, v[c.source], v[c.sink], c.withSource, c.withSink), c.bases);
  // A null source yields an empty string.
  EXPECT_EQ(referencePathBases(g, SequenceGraph::null_vertex(), v[3], true, true), "");

  auto check = [&](const char* hap) {
    std::string bases = hap;
    // The haplotype is built over the local string's buffer, and its bases pointer is set to null
    // before it goes out of scope.
    Haplotype h(bases.data(), bases.size(), {0, static_cast<int32_t>(bases.size()), "c"}, true);
    const bool ok = sanityCheckReferenceGraph(g, h);
    h.bases = nullptr;
    return ok;
  };
  EXPECT_TRUE(check("ACGTGC"));
  EXPECT_TRUE(check("ACGTG"));     // a longer path whose start agrees
  EXPECT_FALSE(check("ACGTGCA"));  // a shorter path never matches
  // ACGAGC differs from the reference path ACGTGC at its fourth base, so the check fails.
  EXPECT_FALSE(check("ACGAGC"));

  SequenceGraph empty(3, &counter);
  fill(empty, {"A", "C"}, {{0, 1, 1, false}});
  std::string bases = "AC";
  Haplotype h(bases.data(), 2, {0, 2, "c"}, true);
  // This graph has no reference edges and so no reference source or sink; the check throws instead
  // of returning false.
  EXPECT_THROW(sanityCheckReferenceGraph(empty, h), AssemblyInvariantError);
  h.bases = nullptr;
}

// Pruning, conversion and cleanup between the read-threading graph and the
// path search.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/graph/GraphCleanup.h"
#include "algo/assembler/graph/sequence_graph_fixture.h"
#include "algo/assembler/kmer_graph_fixture.h"
#include "testutil.h"

using GRAPH::SequenceGraph;

namespace {

const char* kRef = "GATTACAGGCTTCACGTAGCATCGGACTAGCTTAGGCATTCG";

}  // namespace

// A reference alone: the conversion spells its first k-mer whole and then
// one base per vertex; cleanup zips it into one vertex and adds an empty
// sink behind a reference edge of multiplicity 0.
TEST(GraphCleanup, ReferenceOnly) {
  ThreadedRegion r;
  r.addRef(kRef);
  ASSERT_NE(r.build(10), nullptr);
  int32_t counter = 100;
  auto seq = GRAPH::buildSequenceGraph(*r.graph, &counter);
  const std::string ref = kRef;
  std::vector<std::string> vertices;
  for (auto v : seq->vertexRange()) vertices.push_back(seq->data(v).sequence);
  ASSERT_EQ(vertices.size(), ref.size() - 10 + 1);
  EXPECT_EQ(vertices.front(), ref.substr(0, 10));
  for (size_t i = 1; i < vertices.size(); ++i) EXPECT_EQ(vertices[i], ref.substr(9 + i, 1));
  EXPECT_EQ(seq->data(*seq->vertexRange().begin()).id, 100);
  EXPECT_EQ(counter, 100 + static_cast<int32_t>(vertices.size()));

  GRAPH::removeNonRefEnds(*seq);
  EXPECT_EQ(GRAPH::cleanupSequenceGraph({}, *seq), GRAPH::HAS_VARIATION);
  EXPECT_EQ(shape(*seq), ref + "->:0r");
}

TEST(GraphCleanup, RemoveSingletonOrphanVertices) {
  // The cached reference source survives alone; other bare vertices go.
  HandGraph cached({"A", "C", "G", "T"}, {{2, 3, 1, true}});
  cached.g().ref_source = cached.v[0];
  GRAPH::removeSingletonOrphanVertices(cached.g());
  EXPECT_EQ(shape(cached.g()), "G->T:1r [A]");
  // Without a cached source a bare vertex survives only as the only vertex.
  HandGraph two({"A", "C"}, {});
  GRAPH::removeSingletonOrphanVertices(two.g());
  EXPECT_EQ(shape(two.g()), "[C]");
  HandGraph withEdges({"A", "C", "G"}, {{1, 2, 1, true}});
  GRAPH::removeSingletonOrphanVertices(withEdges.g());
  EXPECT_EQ(shape(withEdges.g()), "C->G:1r");
}

TEST(GraphCleanup, RemoveNonRefEndsAndUnconnected) {
  // Branches leading into the reference source and out of the reference
  // sink go, with everything behind them; the rest stays.
  HandGraph ends({"X", "Y", "S", "M", "T", "Z", "W", "B"},
                 {{1, 0, 1, false}, {0, 2, 1, false}, {2, 3, 5, true}, {3, 4, 5, true}, {4, 5, 1, false}, {5, 6, 1, false},
                  {2, 7, 1, false}, {7, 4, 1, false}});
  GRAPH::removeNonRefEnds(ends.g());
  EXPECT_EQ(shape(ends.g()), "B->T:1 M->T:5r S->B:1 S->M:5r");

  // Vertices not reached from the source, or not reaching the sink, go.
  HandGraph loose({"S", "M", "T", "D", "U"}, {{0, 1, 5, true}, {1, 2, 5, true}, {1, 3, 1, false}, {4, 1, 1, false}});
  GRAPH::removePathsNotConnectedToRef(loose.g());
  EXPECT_EQ(shape(loose.g()), "M->T:5r S->M:5r");

  // Disconnected parts go; parts joined in either direction stay.
  HandGraph parts({"S", "M", "T", "D", "U", "P", "Q"},
                  {{0, 1, 5, true}, {1, 2, 5, true}, {1, 3, 1, false}, {4, 1, 1, false}, {5, 6, 1, false}});
  GRAPH::removeVerticesDisconnectedFromRef(parts.g());
  EXPECT_EQ(shape(parts.g()), "M->D:1 M->T:5r S->M:5r U->M:1");
}

// A read carrying a SNV n times: with prune factor 2 its branch goes at
// n = 1 and stays at n = 2; a reference edge always stays.
TEST(GraphCleanup, PruneLowWeightChains) {
  std::string alt = kRef;
  alt[20] = alt[20] == 'A' ? 'C' : 'A';
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    ThreadedRegion r;
    r.addRef(kRef);
    for (int i = 0; i < n; ++i) r.addRead(alt);
    ASSERT_NE(r.build(10), nullptr);
    const size_t before = r.graph->vertexCount();
    GRAPH::pruneLowWeightChains(*r.graph, 2);
    EXPECT_EQ(r.graph->vertexCount(), n == 1 ? std::string(kRef).size() - 9 : before);
    size_t refEdges = 0;
    for (auto e : r.graph->edgeRange()) refEdges += r.graph->data(e).isRef;
    EXPECT_EQ(refEdges, std::string(kRef).size() - 10);
  }
}

// With debug bit 4 every step of the cleanup dumps the graph under its
// name, in order, each followed by the dot text; without it nothing.
TEST(GraphCleanup, DumpNames) {
  std::string alt = kRef;
  alt[20] = alt[20] == 'A' ? 'C' : 'A';
  for (int32_t flags : {4, 0}) {
    SCOPED_TRACE(flags);
    ThreadedRegion r;
    r.addRef(kRef);
    r.addRead(alt);
    r.addRead(alt);
    ASSERT_NE(r.build(25), nullptr);
    int32_t counter = 0;
    auto seq = GRAPH::buildSequenceGraph(*r.graph, &counter);
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(GRAPH::cleanupSequenceGraph({flags, 2, stream}, *seq), GRAPH::HAS_VARIATION);
    const std::vector<std::string> lines = testutil::lines(readAll(stream));
    std::fclose(stream);
    if (flags == 0) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    std::vector<std::string> dumps;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind("C ", 0) == 0) {
        if (lines[i].find("simplifyGraph") == std::string::npos) dumps.push_back(lines[i].substr(2));
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1], "digraph assemblyGraphs {");
      }
    EXPECT_EQ(dumps, (std::vector<std::string>{"sequenceGraph.25.1.dot", "sequenceGraph.25.2.zipped.dot",
                                               "sequenceGraph.25.3.removeSingletonOrphanVertices.dot",
                                               "sequenceGraph.25.3.pruned.dot", "sequenceGraph.25.4.merged.dot",
                                               "sequenceGraph.25.5.final.dot"}));
    // The simplification between them dumps its cycles under the prefixes
    // of its two rounds, with the same headers.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "C sequenceGraph.25.1_simplifyGraph.0.1.dot"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "C sequenceGraph.25.2_simplifyGraph.0.1.dot"), lines.end());
  }
}

// Shared-sequence splitting and sequence-graph simplification on hand-made
// graphs: the worked shapes, bases spelled along paths kept, id order, and
// the end of simplification.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/graph/SimplifyGraph.h"
#include "algo/assembler/graph/SplitSharedSequence.h"
#include "algo/assembler/graph/sequence_graph_fixture.h"
#include "testutil.h"

using GRAPH::SequenceGraph;

// Each transformation at the first vertex: the shape after it, and the
// bases along every source-to-sink path before and after.
TEST(SplitSharedSequence, WorkedShapes) {
  const struct {
    const char* what;
    HandGraph graph;
    bool (*step)(SequenceGraph&, SequenceGraph::Vertex);
    int at;
    bool changes;
    const char* shape;
  } rows[] = {
      {"diamond ACGT AGGT", HandGraph({"TTT", "ACGT", "AGGT", "CCC"}, {{0, 1, 3, false}, {0, 2, 4, false}, {1, 3, 5, false}, {2, 3, 6, false}}),
       GRAPH::mergeDiamond, 0, true, "A->C:3 A->G:4 C->GT:5 G->GT:6 GT->CCC:1 TTT->A:1"},
      {"diamond sharing nothing", HandGraph({"TTT", "AC", "GT", "CCC"}, {{0, 1, 1, false}, {0, 2, 1, false}, {1, 3, 1, false}, {2, 3, 1, false}}),
       GRAPH::mergeDiamond, 0, false, "AC->CCC:1 GT->CCC:1 TTT->AC:1 TTT->GT:1"},
      {"diamond TTTT TT: the prefix only", HandGraph({"G", "TTTT", "TT", "C"}, {{0, 1, 2, false}, {0, 2, 3, false}, {1, 3, 4, false}, {2, 3, 5, false}}),
       GRAPH::mergeDiamond, 0, true, "G->TT:1 TT->C:4 TT->C:8 TT->TT:2"},
      {"reference diamond", HandGraph({"TTT", "ACGT", "AGGT", "CCC"}, {{0, 1, 3, true}, {0, 2, 4, false}, {1, 3, 5, true}, {2, 3, 6, false}}),
       GRAPH::mergeDiamond, 0, true, "A->C:3r A->G:4 C->GT:5r G->GT:6 GT->CCC:1r TTT->A:1r"},
      {"tails sharing 9 bases", HandGraph({"AAA", "GATTACAGACTT", "GATTACAGAGAA"}, {{0, 1, 2, false}, {0, 2, 3, false}}),
       GRAPH::mergeTail, 0, false, "AAA->GATTACAGACTT:2 AAA->GATTACAGAGAA:3"},
      {"tails sharing 10 bases", HandGraph({"AAA", "GATTACAGACTT", "GATTACAGACAA"}, {{0, 1, 2, false}, {0, 2, 3, false}}),
       GRAPH::mergeTail, 0, true, "AA->:0 AAA->GATTACAGAC:1 GATTACAGAC->AA:3 GATTACAGAC->TT:2 TT->:0"},
      {"suffix split", HandGraph({"CCA", "GA", "T"}, {{0, 2, 2, false}, {1, 2, 3, false}}),
       GRAPH::split, 2, true, "A->T:2 A->T:3 CC->A:1 G->A:1"},
      {"suffix split keeps in-edges", HandGraph({"X", "CCA", "GA", "T"}, {{0, 1, 4, false}, {1, 3, 2, false}, {2, 3, 3, false}}),
       GRAPH::split, 3, true, "A->T:2 A->T:3 CC->A:1 G->A:1 X->CC:4"},
      {"reference source exactly the suffix", HandGraph({"A", "CA", "GG"}, {{0, 2, 2, true}, {1, 2, 3, false}}),
       GRAPH::split, 2, false, "A->GG:2r CA->GG:3"},
      {"other source exactly the suffix", HandGraph({"A", "CA", "GG"}, {{0, 2, 2, false}, {1, 2, 3, false}}),
       GRAPH::split, 2, true, "A->GG:2 A->GG:3 C->A:1"},
      {"every predecessor exactly the suffix", HandGraph({"A", "A", "GG"}, {{0, 2, 2, false}, {1, 2, 3, false}}),
       GRAPH::split, 2, false, "A->GG:2 A->GG:3"},
      {"predecessor with a second successor", HandGraph({"CA", "GA", "T", "C"}, {{0, 2, 2, false}, {1, 2, 3, false}, {1, 3, 1, false}}),
       GRAPH::split, 2, false, "CA->T:2 GA->C:1 GA->T:3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HandGraph& h = const_cast<HandGraph&>(row.graph);
    const std::vector<std::string> before = spelled(h.g());
    EXPECT_EQ(row.step(h.g(), h.v[row.at]), row.changes);
    EXPECT_EQ(shape(h.g()), row.shape);
    EXPECT_EQ(spelled(h.g()), before);
  }
}

TEST(SplitSharedSequence, IdsTaken) {
  // A diamond sharing nothing still takes the two ids of its shared vertices.
  HandGraph plain({"TTT", "AC", "GT", "CCC"}, {{0, 1, 1, false}, {0, 2, 1, false}, {1, 3, 1, false}, {2, 3, 1, false}});
  EXPECT_FALSE(GRAPH::mergeDiamond(plain.g(), plain.v[0]));
  EXPECT_EQ(plain.counter, 6);
  // Tails sharing too little take none.
  HandGraph tails({"AAA", "GATTACAGACTT", "GATTACAGAGAA"}, {{0, 1, 2, false}, {0, 2, 3, false}});
  EXPECT_FALSE(GRAPH::mergeTail(tails.g(), tails.v[0]));
  EXPECT_EQ(tails.counter, 3);
  // Suffix splitting takes one id for the suffix, then two per predecessor
  // (its suffix copy, then its remainder).
  HandGraph split({"CCA", "GA", "T"}, {{0, 2, 2, false}, {1, 2, 3, false}});
  ASSERT_TRUE(GRAPH::split(split.g(), split.v[2]));
  std::vector<std::string> byId;
  for (auto v : split.g().vertexRange())
    byId.push_back(std::to_string(split.g().data(v).id) + split.g().data(v).sequence);
  EXPECT_EQ(byId, (std::vector<std::string>{"2T", "4A", "5CC", "6A", "7G"}));
}

// The middles of a bubble are taken in increasing vertex id, whatever the
// order of the edges or of the vertices' creation (and so of their
// addresses): the remainder of the lower-id middle gets the lower new id.
TEST(SplitSharedSequence, MiddlesInIdOrder) {
  for (bool lowIdFirst : {true, false}) {
    SCOPED_TRACE(lowIdFirst);
    int32_t counter = 10;
    SequenceGraph g(5, &counter);
    auto top = g.addVertexKeepingId({"TTT", 0, false, 0});
    auto low = SequenceGraph::null_vertex(), high = SequenceGraph::null_vertex();
    if (lowIdFirst) {
      low = g.addVertexKeepingId({"ACGT", 0, false, 1});
      high = g.addVertexKeepingId({"AGGT", 0, false, 2});
    } else {
      high = g.addVertexKeepingId({"AGGT", 0, false, 2});
      low = g.addVertexKeepingId({"ACGT", 0, false, 1});
    }
    auto bottom = g.addVertexKeepingId({"CCC", 0, false, 3});
    g.addOrUpdateEdge(top, lowIdFirst ? low : high, GRAPH::SimpleEdge(false, 1));
    g.addOrUpdateEdge(top, lowIdFirst ? high : low, GRAPH::SimpleEdge(false, 1));
    g.addOrUpdateEdge(low, bottom, GRAPH::SimpleEdge(false, 1));
    g.addOrUpdateEdge(high, bottom, GRAPH::SimpleEdge(false, 1));
    ASSERT_TRUE(GRAPH::mergeDiamond(g, top));
    int32_t c = -1, gid = -1;
    for (auto v : g.vertexRange()) {
      if (g.data(v).sequence == "C") c = g.data(v).id;
      if (g.data(v).sequence == "G") gid = g.data(v).id;
    }
    EXPECT_EQ(c, 12);  // after the prefix (10) and suffix (11) ids
    EXPECT_EQ(gid, 13);
  }
}

TEST(SimplifyGraph, ZipChains) {
  // A reference chain becomes one vertex; simplification then has nothing
  // left to do.
  HandGraph line({"ACG", "T", "T", "A"}, {{0, 1, 1, true}, {1, 2, 1, true}, {2, 3, 1, true}});
  EXPECT_TRUE(GRAPH::simplifyGraph(false, line.g(), "x_", INT32_MAX));
  EXPECT_EQ(shape(line.g()), "[ACGTTA]");
  // A chain never crosses a change of the reference flag.
  HandGraph mixed({"A", "B", "C", "D", "E"}, {{0, 1, 1, true}, {1, 2, 1, true}, {2, 3, 1, false}, {3, 4, 1, false}});
  EXPECT_TRUE(GRAPH::zipChains(mixed.g()));
  EXPECT_EQ(shape(mixed.g()), "ABC->D:1 D->E:1");
  // Edges into the chain's first vertex and out of its last are kept.
  HandGraph bubble({"S", "A", "B", "C", "X", "T"},
                   {{0, 1, 2, false}, {1, 2, 2, false}, {2, 3, 2, false}, {0, 4, 3, false}, {3, 5, 2, false}, {4, 5, 3, false}});
  EXPECT_TRUE(GRAPH::zipChains(bubble.g()));
  EXPECT_EQ(shape(bubble.g()), "ABC->T:2 S->ABC:2 S->X:3 X->T:3");
}

TEST(SimplifyGraph, MergeSuffixes) {
  HandGraph both({"X", "Y", "AC", "AC", "G", "Z"}, {{0, 2, 2, false}, {1, 3, 3, false}, {2, 4, 1, false}, {3, 4, 1, false}, {4, 5, 7, false}});
  EXPECT_TRUE(GRAPH::mergeSuffixes(both.g(), both.v[4]));
  EXPECT_EQ(shape(both.g()), "ACG->Z:7 X->ACG:2 Y->ACG:3");
  // Sources are never merged this way.
  HandGraph sources({"AC", "AC", "G"}, {{0, 2, 1, false}, {1, 2, 1, false}});
  EXPECT_FALSE(GRAPH::mergeSuffixes(sources.g(), sources.v[2]));
  // Different sequences are not merged.
  HandGraph differ({"X", "Y", "AC", "AG", "G"}, {{0, 2, 2, false}, {1, 3, 3, false}, {2, 4, 1, false}, {3, 4, 1, false}});
  EXPECT_FALSE(GRAPH::mergeSuffixes(differ.g(), differ.v[4]));
}

TEST(SimplifyGraph, SameGraphAndClone) {
  HandGraph h({"ACG", "T", "C", "A"}, {{0, 1, 2, true}, {0, 2, 1, false}, {1, 3, 2, true}, {2, 3, 1, false}});
  std::unique_ptr<SequenceGraph> copy = GRAPH::cloneGraph(h.g());
  EXPECT_TRUE(GRAPH::sameGraph(h.g(), *copy));
  EXPECT_EQ(shape(*copy), shape(h.g()));
  copy->data(*copy->edgeRange().begin()).multiplicity += 1;
  EXPECT_FALSE(GRAPH::sameGraph(h.g(), *copy));
  // The same shape made again has new ids: not the same graph.
  HandGraph again({"ACG", "T", "C", "A"}, {{0, 1, 2, true}, {0, 2, 1, false}, {1, 3, 2, true}, {2, 3, 1, false}});
  again.counter = 0;
  EXPECT_TRUE(GRAPH::sameGraph(h.g(), again.g()));  // ids 0..3 in both
  HandGraph shifted({"X", "ACG", "T", "C", "A"}, {{1, 2, 2, true}, {1, 3, 1, false}, {2, 4, 2, true}, {3, 4, 1, false}});
  shifted.g().removeVertex(shifted.v[0]);
  EXPECT_FALSE(GRAPH::sameGraph(h.g(), shifted.g()));
  HandGraph otherK({"ACG", "T", "C", "A"}, {{0, 1, 2, true}, {0, 2, 1, false}, {1, 3, 2, true}, {2, 3, 1, false}}, 7);
  EXPECT_FALSE(GRAPH::sameGraph(h.g(), otherK.g()));
}

// Two sources into one vertex, one of them exactly the common suffix:
// splitting the suffix off and zipping it back on undo each other with new
// ids every time, so simplification gives up when cycle 101 would begin.
TEST(SimplifyGraph, GivesUpAtCycle101) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    HandGraph h({"A", "ACA", "ACC"}, {{0, 2, 3, false}, {1, 2, 3, false}});
    const testutil::TempDir dir;
    const std::string prefix = dir / "x_";
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(GRAPH::simplifyGraph(debug, h.g(), prefix, INT32_MAX, stream));
    const std::vector<std::string> lines = testutil::lines(readAll(stream));
    std::fclose(stream);
    EXPECT_EQ(testutil::exists(prefix + "debugMeMark.dot"), debug);
    const std::string kept = testutil::readFile(prefix + "debugMeMark.dot");
    if (!debug) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    std::vector<std::string> names;
    for (const std::string& l : lines)
      if (l.rfind("C " + prefix, 0) == 0) names.push_back(l.substr(2 + prefix.size()));
    ASSERT_EQ(names.size(), 101u * 5);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
              (std::vector<std::string>{"simplifyGraph.0.1.dot", "simplifyGraph.0.2.diamonds.dot",
                                        "simplifyGraph.0.2.tails.dot", "simplifyGraph.0.3.split_suffix.dot",
                                        "simplifyGraph.0.4.merge_suffix.dot", "simplifyGraph.1.1.dot"}));
    EXPECT_EQ(names.back(), "simplifyGraph.100.4.merge_suffix.dot");
    EXPECT_EQ(kept.rfind("digraph assemblyGraphs {\n", 0), 0u);
    // A bound of 101 cycles ends before cycle 101 would begin; 102 does not.
    for (int32_t bound : {101, 102}) {
      HandGraph bounded({"A", "ACA", "ACC"}, {{0, 2, 3, false}, {1, 2, 3, false}});
      EXPECT_EQ(GRAPH::simplifyGraph(false, bounded.g(), prefix, bound), bound == 101);
    }
  }
}

// Bubbles in series, each with a shared prefix and suffix in its branches,
// simplify to one vertex per shared piece; the spelled haplotypes stay.
TEST(SimplifyGraph, KeepsSpelledSequences) {
  HandGraph h({"GATTACA", "TCAGT", "TCTGT", "CCGGA", "AATGG", "AATCG", "TTT"},
              {{0, 1, 5, true}, {0, 2, 2, false}, {1, 3, 5, true}, {2, 3, 2, false}, {3, 4, 5, true}, {3, 5, 2, false},
               {4, 6, 5, true}, {5, 6, 2, false}});
  const std::vector<std::string> before = spelled(h.g());
  EXPECT_TRUE(GRAPH::simplifyGraph(false, h.g(), "x_", INT32_MAX));
  EXPECT_EQ(spelled(h.g()), before);
  // Each bubble is down to its shared prefix, two single-base middles and
  // its shared suffix, joined by zipping.
  EXPECT_LE(h.g().vertexCount(), 7u);
}

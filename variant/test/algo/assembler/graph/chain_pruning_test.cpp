// Chain pruning: chain collection, low-weight removal and marking, the
// digamma function, the heaviest chain, and adaptive error-chain selection
// on hand-made graphs and on threaded reads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/assembler/graph/ChainPruning.h"
#include "algo/assembler/kmer_graph_fixture.h"

using namespace GRAPH;

namespace {

struct KEdge {
  int from, to, multiplicity;
  bool isRef = false;
  int pruning = -1;  // pruning multiplicity; the multiplicity when -1
};

// A k-mer graph over named k-mers (any texts of one length).
struct HandGraph {
  std::deque<std::string> kmers;
  KmerTable table;
  int32_t counter = 0;
  SeqKmerGraph graph{4, 1, &counter};
  std::vector<SeqKmerGraph::Vertex> v;

  HandGraph(const std::vector<std::string>& names, const std::vector<KEdge>& edges) {
    for (const auto& n : names) {
      const char* b = kmers.emplace_back(n).c_str();
      const int32_t id = table.intern(b, static_cast<int32_t>(n.size()), KmerTable::hashOf(b, static_cast<int32_t>(n.size())));
      v.push_back(graph.addKmerVertex(table.kmer(id), id));
    }
    for (const auto& e : edges) {
      auto x = graph.addOrUpdateEdge(v[e.from], v[e.to], graph.createEdge(e.isRef, e.multiplicity));
      graph.data(x).sampleCounts.assign(1, static_cast<uint64_t>(e.pruning < 0 ? e.multiplicity : e.pruning));
    }
  }
  int index(SeqKmerGraph::Vertex x) const { return static_cast<int>(std::find(v.begin(), v.end(), x) - v.begin()); }
  // "0-1-2" per chain.
  std::string describe(const GraphChain& c) const {
    std::string s = std::to_string(index(c.first));
    for (auto e : c.edges) s += "-" + std::to_string(index(graph.target(e)));
    return s;
  }
  std::vector<std::string> describe(const std::vector<GraphChain>& chains) const {
    std::vector<std::string> out;
    for (const auto& c : chains) out.push_back(describe(c));
    return out;
  }
};

std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string("V") + static_cast<char>('A' + i / 26) + static_cast<char>('A' + i % 26) + "X");
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(ChainPruning, CollectChains) {
  const struct {
    int vertices;
    std::vector<KEdge> edges;
    Strings chains;
  } cases[] = {
      {4, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}, {"0-1-2-3"}},
      // A bubble: the branch vertex and the join end chains.
      {6, {{0, 1, 1}, {1, 2, 1}, {2, 4, 1}, {1, 3, 1}, {3, 4, 1}, {4, 5, 1}}, {"0-1", "1-2-4", "1-3-4", "4-5"}},
      // Two roots, discovered in vertex order.
      {5, {{3, 2, 1}, {0, 1, 1}, {1, 2, 1}, {2, 4, 1}}, {"0-1-2", "3-2", "2-4"}},
      // A loop back to the chain's first vertex ends the chain there.
      {4, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 1, 1}, {1, 0, 1}}, {}},
      {4, {{0, 1, 1}, {1, 2, 1}, {1, 3, 1}, {2, 1, 1}}, {"0-1", "1-2-1", "1-3"}},
  };
  for (const auto& c : cases) {
    HandGraph h(names(c.vertices), c.edges);
    EXPECT_EQ(h.describe(collectChains(h.graph)), c.chains);
  }
}

TEST(ChainPruning, LowWeightChainsGoAndMarkedChainsStay) {
  // 0 -> 1 -> 2 -> 3 reference; branch 1 -> 4 -> 5 -> 3 and tail 2 -> 6 -> 7.
  const struct {
    int branchPruning[3];
    int tailPruning[2];
    bool tailRef;
    int pruneFactor;
    const char* kept;  // which of branch, tail survive
  } cases[] = {
      {{1, 1, 1}, {1, 1}, false, 2, "--"}, {{1, 2, 1}, {1, 1}, false, 2, "b-"}, {{2, 2, 2}, {3, 1}, false, 3, "-t"},
      {{1, 1, 1}, {1, 1}, true, 2, "-t"},   {{1, 1, 1}, {1, 1}, false, 1, "bt"}, {{0, 0, 0}, {0, 0}, false, 0, "bt"},
  };
  for (const auto& c : cases) {
    const std::vector<KEdge> edges = {
        {0, 1, 5, true}, {1, 2, 5, true}, {2, 3, 5, true},
        {1, 4, 1, false, c.branchPruning[0]}, {4, 5, 1, false, c.branchPruning[1]}, {5, 3, 1, false, c.branchPruning[2]},
        {2, 6, 1, c.tailRef, c.tailPruning[0]}, {6, 7, 1, false, c.tailPruning[1]}};
    for (bool marking : {false, true}) {
      HandGraph h(names(8), edges);
      if (marking) {
        // Every edge of a chain with a supported edge is marked; the rest goes.
        for (auto e : h.graph.edgeRange()) h.graph.colour(e) = boost::white_color;
        markSupportedChains(h.graph, c.pruneFactor);
        std::vector<SeqKmerGraph::Edge> doomed;
        for (auto e : h.graph.edgeRange())
          if (h.graph.colour(e) != boost::black_color) doomed.push_back(e);
        for (auto e : doomed) h.graph.removeEdge(e);
      } else {
        std::vector<GraphChain> weak;
        for (auto& chain : collectChains(h.graph)) {
          bool any = false;
          for (auto e : chain.edges) any = any || isSupported(h.graph.data(e), c.pruneFactor);
          if (!any) weak.push_back(chain);
        }
        removeChainEdges(h.graph, weak);
      }
      std::string kept;
      kept += h.graph.findEdge(h.v[1], h.v[4]).second ? 'b' : '-';
      kept += h.graph.findEdge(h.v[2], h.v[6]).second ? 't' : '-';
      EXPECT_EQ(kept, c.kept) << "marking " << marking << " factor " << c.pruneFactor;
      EXPECT_EQ(h.graph.edgeCount(), 3u + (kept[0] == 'b') * 3 + (kept[1] == 't') * 2);
      EXPECT_EQ(h.graph.vertexCount(), 8u);  // vertices stay
    }
  }
}

TEST(ChainPruning, Digamma) {
  const double gamma = 0.5772156649015329;
  auto harmonic = [](int n) {
    double h = 0;
    for (int k = n; k >= 1; --k) h += 1.0 / k;
    return h;
  };
  auto oddHarmonic = [](int n) {
    double h = 0;
    for (int k = n; k >= 1; --k) h += 2.0 / (2 * k - 1);
    return h;
  };
  // psi(n) = H(n-1) - gamma; psi(n + 1/2) = -gamma - 2 ln 2 + sum 2/(2k-1).
  const struct {
    double x, expected;
  } cases[] = {
      {1, -gamma},
      {2, 1 - gamma},
      {10, harmonic(9) - gamma},
      {49, harmonic(48) - gamma},
      {100, harmonic(99) - gamma},
      {0.5, -gamma - 2 * std::log(2.0)},
      {60.5, -gamma - 2 * std::log(2.0) + oddHarmonic(60)},
      {1e-6, -1e6 - gamma},
  };
  for (const auto& c : cases) EXPECT_NEAR(digamma(c.x), c.expected, 1e-9 * std::max(1.0, std::fabs(c.expected))) << c.x;
  EXPECT_THROW(digamma(0), AssemblyInvariantError);
  // Odds grow with the alternate count and fall with the reference count.
  EXPECT_LT(logOdds(20, 1, 1e-3), logOdds(20, 5, 1e-3));
  EXPECT_GT(logOdds(1, 5, 1e-3), logOdds(20, 5, 1e-3));
  EXPECT_TRUE(std::isinf(logOdds(3, 2, 0)));
  EXPECT_TRUE(std::isnan(logOdds(3, 0, 0)));
}

TEST(ChainPruning, HeaviestChain) {
  const struct {
    std::vector<std::string> kmers;
    std::vector<KEdge> edges;
    const char* heaviest;
  } cases[] = {
      // The greatest maximum multiplicity wins over length.
      {{"AAAA", "CCCC", "GGGG", "TTTT", "ACGT"}, {{0, 1, 9}, {1, 2, 1}, {1, 3, 2}, {3, 4, 2}}, "0-1"},
      // Equal maxima: more edges.
      {{"AAAA", "CCCC", "GGGG", "TTTT", "ACGT"}, {{0, 1, 1}, {1, 2, 5}, {1, 3, 5}, {3, 4, 1}}, "1-3-4"},
      // Equal maxima and lengths: the greater first k-mer.
      {{"CCCC", "AAAA", "GGGG", "TTTT"}, {{0, 2, 4}, {1, 3, 4}}, "0-2"},
      {{"AAAA", "CCCC", "GGGG", "TTTT"}, {{0, 2, 4}, {1, 3, 4}}, "1-3"},
  };
  for (const auto& c : cases) {
    HandGraph h(c.kmers, c.edges);
    const auto chains = collectChains(h.graph);
    EXPECT_EQ(h.describe(heaviestChain(h.graph, chains)), c.heaviest);
  }
}

TEST(ChainPruning, SeedsWhereThreeGoodChainsMeet) {
  // A heavy chain alone (0 -> 1) and, apart from it, a double diamond
  // r -> p => h => t -> u whose hub h meets four good chains; without the
  // second lower branch h meets two and is no seed, so that part is never
  // reached from the heaviest chain.
  const std::vector<KEdge> common = {{0, 1, 100}, {2, 3, 20}, {3, 4, 20}, {4, 6, 20},
                                     {3, 5, 20}, {5, 6, 20}, {6, 7, 20}, {7, 9, 20}};
  const struct {
    bool fourth;  // h -> d -> t
    size_t errors;
  } cases[] = {{true, 0}, {false, 4}};
  for (const auto& c : cases) {
    std::vector<KEdge> edges = common;
    if (c.fourth) edges.insert(edges.end(), {{6, 8, 20}, {8, 9, 20}});
    edges.push_back({9, 10, 20});
    HandGraph h(names(11), edges);
    const auto chains = collectChains(h.graph);
    const auto errors = findErrorChains(h.graph, chains, 1e-3, 100, 1.0, 4.0);
    EXPECT_EQ(errors.size(), c.errors) << testing::PrintToString(h.describe(errors));
  }
}

TEST(ChainPruning, AdaptiveSelectionOnThreadedReads) {
  const std::string ref = randomBases(80, 11);
  const std::string alt = ref.substr(0, 40) + (ref[40] == 'A' ? "C" : "A") + ref.substr(41);
  const struct {
    int refReads, altReads, maxUnprunedVariants;
    std::set<std::string> kept;  // source-to-sink sequences after pruning
  } cases[] = {
      {30, 1, 100, {ref}},       // a lone error read
      {15, 15, 100, {ref, alt}},  // a heterozygous site
      {15, 15, -1, {ref}},       // nothing accepted: every non-reference chain goes
      {1, 30, 100, {ref, alt}},  // a weak reference path is never removed
  };
  for (const auto& c : cases) {
    ThreadedRegion r;
    r.addRef(ref);
    for (int i = 0; i < c.refReads; ++i) r.addRead(ref);
    for (int i = 0; i < c.altReads; ++i) r.addRead(alt);
    SeqKmerGraph* g = r.build(15);
    ASSERT_TRUE(g);
    const auto chains = collectChains(*g);
    const auto errors = selectErrorChains(*g, chains, c.maxUnprunedVariants, 0.001, 1.0, 4.0);
    for (const auto& e : errors)
      for (auto edge : e.edges) EXPECT_FALSE(g->data(edge).isRef);
    removeChainEdges(*g, errors);
    EXPECT_EQ(sourceToSinkSequences(*g), c.kept) << c.refReads << "/" << c.altReads;
  }
}

// Small read-threading set-ups for the graph tests: sequences kept alive,
// a table, a builder and its graph, and the haplotypes a graph spells.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/graph/AssemblyGraph.h"
#include "algo/assembler/kmer/KmerTable.h"
#include "algo/assembler/kmer/ReadSequenceKmerGraphBuilder.h"

struct ThreadedRegion {
  // Declaration order is destruction order reversed: the graph goes first,
  // the bases its k-mers point into last.
  std::deque<std::string> texts;
  AssemblySequences sequences;
  KmerTable table;
  int32_t vertexCounter = 0;
  std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
  std::unique_ptr<GRAPH::SeqKmerGraph> graph;

  const char* keep(const std::string& s) { return texts.emplace_back(s).c_str(); }
  void addRef(const std::string& bases) {
    const char* b = keep(bases);
    sequences.add("ref", "XXX_UNNAMED_XXX", b, 0, static_cast<int32_t>(bases.size()), 1, true);
  }
  void addAllele(const std::string& bases) {
    const char* b = keep(bases);
    sequences.add("activeAllele", "XXX_UNNAMED_XXX", b, 0, static_cast<int32_t>(bases.size()), 1000, false);
  }
  // `sample` is copied, so equal names are separate objects, as the sample
  // names of two read groups are.
  void addRead(const std::string& bases, const std::string& sample = "S1", int32_t start = 0, int32_t end = -1) {
    const char* b = keep(bases);
    const char* s = keep(sample);
    sequences.add("read", s, b, start, end < 0 ? static_cast<int32_t>(bases.size()) : end, 1, false);
  }
  GRAPH::SeqKmerGraph* build(int32_t k, bool startOnlyAtExistingVertex = false, int32_t capacity = 1,
                             bool allowRepeats = false, int32_t debugFlags = 0) {
    builder = std::make_unique<ReadSequenceKmerGraphBuilder>(table, sequences, k, startOnlyAtExistingVertex,
                                                             capacity, allowRepeats);
    graph = builder->build(&vertexCounter, debugFlags);
    return graph.get();
  }
};

// Bases a path of k-mer vertices spells: the first whole, then last bases.
inline std::string spell(const GRAPH::SeqKmerGraph& g, const std::vector<GRAPH::SeqKmerGraph::Vertex>& path) {
  std::string s(g.data(path.front()).kmer->view());
  for (size_t i = 1; i < path.size(); ++i) s += g.data(path[i]).kmer->view().back();
  return s;
}

// Every sequence spelled by a path from the reference source to the
// reference sink of an acyclic graph.
inline std::set<std::string> sourceToSinkSequences(const GRAPH::SeqKmerGraph& g) {
  std::set<std::string> out;
  using V = GRAPH::SeqKmerGraph::Vertex;
  const V source = g.get_ref_source(), sink = g.get_ref_sink();
  if (source == g.null_vertex() || sink == g.null_vertex()) return out;
  std::vector<V> path{source};
  std::function<void()> walk = [&] {
    if (path.back() == sink) {
      out.insert(spell(g, path));
      return;
    }
    if (out.size() > 1000 || path.size() > g.vertexCount()) return;
    for (auto e : g.outEdges(path.back())) {
      path.push_back(g.target(e));
      walk();
      path.pop_back();
    }
  };
  walk();
  return out;
}

// A reproducible random sequence of upper-case bases without short repeats
// mattering at the k-mer sizes of the tests.
inline std::string randomBases(size_t n, uint32_t seed) {
  std::string s;
  uint64_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += "ACGT"[(x >> 33) & 3];
  }
  return s;
}

// Hand-made sequence graphs for the simplification, splitting, cleanup and
// path tests, a text of a graph's shape to compare them by, and the text a
// graph step wrote to its trace stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph/AssemblyGraph.h"

struct HandGraph {
  int32_t counter = 0;
  std::unique_ptr<GRAPH::SequenceGraph> graph;
  std::vector<GRAPH::SequenceGraph::Vertex> v;  // in the order given

  struct E {
    int a, b;
    int32_t multiplicity;
    bool isRef;
  };
  HandGraph(std::initializer_list<const char*> sequences, std::initializer_list<E> edges, int32_t kmerSize = 5)
      : graph(std::make_unique<GRAPH::SequenceGraph>(kmerSize, &counter)) {
    for (const char* s : sequences) v.push_back(graph->addVertex({s, 0, false, -1}));
    for (const E& e : edges) graph->addOrUpdateEdge(v[e.a], v[e.b], GRAPH::SimpleEdge(e.isRef, e.multiplicity));
  }
  GRAPH::SequenceGraph& g() { return *graph; }
};

// "AB->CD:3r" per edge (r for a reference edge), sorted, then "[X]" per
// vertex without edges: the shape of a graph apart from ids and orders.
inline std::string shape(const GRAPH::SequenceGraph& g) {
  std::vector<std::string> items;
  for (auto e : g.edgeRange())
    items.push_back(g.data(g.source(e)).sequence + "->" + g.data(g.target(e)).sequence + ":" +
                    std::to_string(g.data(e).multiplicity) + (g.data(e).isRef ? "r" : ""));
  for (auto x : g.vertexRange())
    if (g.inDegree(x) == 0 && g.outDegree(x) == 0) items.push_back("[" + g.data(x).sequence + "]");
  std::sort(items.begin(), items.end());
  std::string s;
  for (const std::string& i : items) s += (s.empty() ? "" : " ") + i;
  return s;
}

// Every sequence spelled from a vertex without in-edges to one without
// out-edges, sorted (acyclic graphs only).
inline std::vector<std::string> spelled(const GRAPH::SequenceGraph& g) {
  std::vector<std::string> out;
  struct Walk {
    const GRAPH::SequenceGraph& g;
    std::vector<std::string>& out;
    void from(GRAPH::SequenceGraph::Vertex x, std::string prefix) {
      prefix += g.data(x).sequence;
      if (g.outDegree(x) == 0) out.push_back(prefix);
      for (auto e : g.outEdges(x)) from(g.target(e), prefix);
    }
  } walk{g, out};
  for (auto x : g.vertexRange())
    if (g.inDegree(x) == 0) walk.from(x, "");
  std::sort(out.begin(), out.end());
  return out;
}

// Everything written so far to `f`, a stream opened for update (tmpfile).
inline std::string readAll(FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

// Pulls bases that several branches of a sequence graph have in common out
// into shared vertices: the middles of a bubble (mergeDiamond), the tails of
// a vertex (mergeTail), the predecessors of a vertex (split).
//
//   if (GRAPH::mergeDiamond(graph, top)) ...  // true when the graph changed
//
// Each transformation keeps the bases spelled along every path it rewires.
// New vertices take ids from the graph's counter, carry mark 0 and become
// reference vertices only through reference edges added to them.  Where a
// step visits a set of vertices it does so in increasing id, so the result
// never depends on where the heap put them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/graph/AssemblyGraph.h"

namespace GRAPH {

// The common prefix and suffix of a set of vertices, and the piece of graph
// that shares them.
class SplitSharedSequence {
 public:
  using Vertex = SequenceGraph::Vertex;

  // At least two vertices, all of `outer`.
  SplitSharedSequence(SequenceGraph& outer, const std::vector<Vertex>& toSplits);
  virtual ~SplitSharedSequence() = default;

  // The split piece: prefix -> remainder of each vertex -> suffix, each
  // remainder's edges carrying its vertex's single in- and out-edge values.
  void buildSplitGraph();
  // Replaces the vertices by the piece between top and bottom (either may be
  // null: the piece then starts or ends open).
  void update(Vertex top, Vertex bottom);

  SequenceGraph* outer;
  std::string prefix;
  std::string suffix;  // does not overlap the prefix
  Vertex prefixVertex = SequenceGraph::null_vertex();  // of splitGraph
  Vertex suffixVertex = SequenceGraph::null_vertex();
  const std::vector<Vertex>* toSplits;  // not owned
  std::unique_ptr<SequenceGraph> splitGraph;
  std::vector<Vertex> newMiddles;  // remainders in splitGraph, in toSplits order
};

// The successors of v, each once, in increasing id.
std::vector<SequenceGraph::Vertex> successorSet(const SequenceGraph& graph, SequenceGraph::Vertex v);
std::vector<SequenceGraph::Vertex> predecessorSet(const SequenceGraph& graph, SequenceGraph::Vertex v);

// A bubble top -> middles -> bottom whose middles share a prefix or suffix.
// When they share nothing the counter still advances by the two ids the
// shared vertices would have taken.
bool mergeDiamond(SequenceGraph& graph, SequenceGraph::Vertex top);
// Sinks hanging off top that share a prefix or suffix of 10 bases or more.
bool mergeTail(SequenceGraph& graph, SequenceGraph::Vertex top);
// Predecessors of v leading only to v: their common suffix is split off
// each into a vertex of its own in front of v.  Never when that would leave
// the reference source as a bare copy of the suffix, nor when every
// predecessor is exactly the suffix.  Takes one id from the counter once the
// predecessors qualify, split or not.
bool split(SequenceGraph& graph, SequenceGraph::Vertex v);

// Length of the common suffix of the vertices' sequences, at most `limit`.
size_t commonSuffixLength(const SequenceGraph& graph, const std::vector<SequenceGraph::Vertex>& vertices,
                          size_t limit);

}  // namespace GRAPH

// The graph steps between building a read-threading graph and reading
// haplotypes off the sequence graph: pruning of weak chains, removal of
// what does not connect to the reference, the conversion into a sequence
// graph, and its cleanup.
//
//   GRAPH::pruneLowWeightChains(kmerGraph, pruneFactor);
//   GRAPH::removePathsNotConnectedToRef(kmerGraph);
//   auto seq = GRAPH::buildSequenceGraph(kmerGraph, &sequenceVertexCounter);
//   GRAPH::removeNonRefEnds(*seq);
//   GRAPH::AssemblyStatus status = GRAPH::cleanupSequenceGraph({debugFlags, pruneFactor}, *seq);
//
// The sequence graph returned by buildSequenceGraph is the caller's; it takes
// its vertex ids from the counter, which the caller keeps for all sequence
// graphs of one region so that ids are unique among them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "algo/assembler/graph/AssemblyGraph.h"

namespace GRAPH {

// What became of one assembly attempt.
enum AssemblyStatus : int32_t {
  FAILED = 0,
  REFERENCE_ONLY = 1,
  HAS_VARIATION = 2,
};

// Where graph dumps go and how they are drawn.  Dumps are written only with
// bit value 4 of debugFlags.
struct GraphDumpSettings {
  int32_t debugFlags = 0;
  int32_t pruneFactor = 2;  // edges of lower multiplicity are drawn dotted
  FILE* stream = stderr;
};

// "C <name>" and the graph's dot text, in one write, when bit 4 is set.
void dumpSequenceGraph(const GraphDumpSettings& settings, const SequenceGraph& graph, const std::string& name);
void dumpKmerGraph(const GraphDumpSettings& settings, const SeqKmerGraph& graph, const std::string& name);

// Removes every vertex without edges other than the reference source (the
// cached one, or else a one-vertex graph's only vertex).
template <class G>
void removeSingletonOrphanVertices(G& graph) {
  for (auto v : graph.vertexList())
    if (graph.inDegree(v) == 0 && graph.outDegree(v) == 0 && !graph.isRefSource(v)) graph.removeVertex(v);
}

// Removes the chains none of whose edges is supported (pruning multiplicity
// below pruneFactor, not on the reference), then the vertices left bare.
void pruneLowWeightChains(SeqKmerGraph& graph, int32_t pruneFactor);
// Removes the chains adaptive selection finds to be errors, then the
// vertices left bare.
void pruneAdaptively(SeqKmerGraph& graph, int32_t maxUnprunedVariants, double initialErrorRate,
                     double logOddsThreshold, double seedLogOddsThreshold);

// Keeps only vertices reachable from the reference source and reaching the
// reference sink.  Both must exist.
template <class G>
void removePathsNotConnectedToRef(G& graph);

// The sequence graph of a k-mer graph: one vertex per k-mer vertex (its
// whole k-mer without in-edges, else its last base), one edge per k-mer
// edge with its multiplicity and reference flag.
std::unique_ptr<SequenceGraph> buildSequenceGraph(const SeqKmerGraph& graph, int32_t* vertexCounter);

// Removes the non-reference branches that lead into the reference source or
// out of the reference sink, then the vertices left bare; nothing without
// both ends.
void removeNonRefEnds(SequenceGraph& graph);
// Removes every vertex not connected, in either direction, to the reference
// source; everything when there is none.
void removeVerticesDisconnectedFromRef(SequenceGraph& graph);

// Zips, prunes and simplifies a sequence graph: FAILED when simplification
// does not settle, REFERENCE_ONLY when the reference source or sink is gone,
// else HAS_VARIATION.  A graph left with one vertex gets an empty second one
// behind a reference edge, so that it keeps a source and a sink.
AssemblyStatus cleanupSequenceGraph(const GraphDumpSettings& settings, SequenceGraph& graph);

// ---------------------------------------------------------------------------

template <class G>
void removePathsNotConnectedToRef(G& graph) {
  auto source = graph.get_ref_source();
  auto sink = graph.get_ref_sink();
  GRAPH_REQUIRE(source != graph.null_vertex());
  GRAPH_REQUIRE(sink != graph.null_vertex());
  markReachable(graph, source, false, true);
  for (auto v : graph.vertexRange()) graph[v].index = graph.colour(v) == boost::black_color ? 1 : 0;
  markReachable(graph, sink, true, false);
  for (auto v : graph.vertexList())
    if (graph[v].index == 0 || graph.colour(v) != boost::black_color) graph.removeVertex(v);
}

}  // namespace GRAPH

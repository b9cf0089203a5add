// Chain pruning of the read-threading graph: sequencing errors leave weak
// side branches, which are cut away chain by chain (a chain being a maximal
// run of edges without a branch).
//
//   std::vector<GRAPH::GraphChain> chains = GRAPH::collectChains(graph);
//   // low-weight pruning: the chains none of whose edges is supported
//   // adaptive pruning:
//   auto errors = GRAPH::selectErrorChains(graph, chains, 100, 0.001, 1.0, 4.0);
//   GRAPH::removeChainEdges(graph, errors);   // vertices stay
//
// An edge is supported when its pruning multiplicity reaches the prune
// factor or it lies on the reference.  Chains hold edge handles of the
// graph they came from and are valid until that graph changes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/assembler/graph/AssemblyGraph.h"

namespace GRAPH {

struct GraphChain {
  SeqKmerGraph::Vertex first;  // the source of the first edge
  SeqKmerGraph::Vertex last;   // where the chain ends
  std::vector<SeqKmerGraph::Edge> edges;  // in chain order, never empty
};

// Whether an edge survives low-weight pruning by itself.
inline bool isSupported(const MultiSampleEdge& e, int32_t pruneFactor) {
  return e.isRef || e.pruningMultiplicity() >= pruneFactor;
}

// Every chain reachable from a vertex without in-edges, in discovery order:
// vertices without in-edges in vertex order first, then chain ends as found.
std::vector<GraphChain> collectChains(const SeqKmerGraph& graph);
// The chain that starts with `edge` (whose source is `firstVertex`): it ends
// at the first vertex with several or no out-edges, several in-edges, or
// back at its first vertex.
GraphChain extendChain(const SeqKmerGraph& graph, SeqKmerGraph::Vertex firstVertex, SeqKmerGraph::Edge edge);
// Removes every edge of the chains (in edge order); vertices stay.
void removeChainEdges(SeqKmerGraph& graph, const std::vector<GraphChain>& chains);

// Adaptive pruning: the error rate is estimated from a first pass at
// initialErrorRate, the accepted part is grown again at that rate, and the
// chains never accepted are returned, in the order of `chains`, except those
// holding a reference edge.
std::vector<GraphChain> selectErrorChains(const SeqKmerGraph& graph, const std::vector<GraphChain>& chains,
                                          int32_t maxUnprunedVariants, double initialErrorRate,
                                          double logOddsThreshold, double seedLogOddsThreshold);
// The chains never added to the accepted part, grown from the heaviest chain
// (and vertices where three good chains meet) by decreasing end score; the
// growth stops once more than maxUnprunedVariants chains left a vertex that
// already started one.  No chains give none.
std::vector<GraphChain> findErrorChains(const SeqKmerGraph& graph, const std::vector<GraphChain>& chains,
                                        double errorRate, int32_t maxUnprunedVariants, double logOddsThreshold,
                                        double seedLogOddsThreshold);
// log10 odds that the chain's left (right) end is real rather than an error
// at rate epsilon; 0 at an end without further edges.
std::pair<double, double> chainEndLogOdds(const SeqKmerGraph& graph, const GraphChain& chain, double epsilon);
double logOdds(int64_t nRef, int64_t nAlt, double epsilon);
double digamma(double x);
// The chain with the greatest maximum edge multiplicity, then the most
// edges, then the greater first k-mer; the earliest among equals.
const GraphChain& heaviestChain(const SeqKmerGraph& graph, const std::vector<GraphChain>& chains);

// Colours black (4) every edge of every chain that holds a supported edge;
// chains here also stop at the reference source.  Other colours are left.
void markSupportedChains(SeqKmerGraph& graph, int32_t pruneFactor);

}  // namespace GRAPH

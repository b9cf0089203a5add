/*
 * Runs the graph steps between building a read-threading graph and reading haplotypes off it:
 * debug dumps, pruning of weak or erroneous chains in the k-mer graph, conversion into a sequence
 * graph, and the trimming and simplification of that graph. cleanupSequenceGraph chains the
 * sequence-graph steps in a fixed order and dumps the graph between them. Graph colours are shared
 * scratch state: removeNonRefEnds uses edge colours, the reachability steps read vertex colours
 * left by markReachable, and removePathsNotConnectedToRef also borrows the vertex index field.
 */
#include "algo/assembler/graph/GraphCleanup.h"

#include <deque>
#include <unordered_map>
#include <vector>

#include "algo/assembler/graph/ChainPruning.h"
#include "algo/assembler/graph/SimplifyGraph.h"

namespace GRAPH {

namespace {

template <class G>
void dumpGraph(const GraphDumpSettings& settings, const G& graph, const std::string& name) {
  // Both dump functions funnel here, so bit value 4 of debugFlags alone decides whether any graph
  // is written.
  if (!(settings.debugFlags & 4)) return;
  std::string text = "C " + name + "\n";
  writeGraphDot(graph, text, settings.pruneFactor, true);
  // Header and dot text go out in one write, so that they stay adjacent even when several writers
  // share the stream.
  std::fwrite(text.data(), 1, text.size(), settings.stream);
}

}  // namespace

void dumpSequenceGraph(const GraphDumpSettings& settings, const SequenceGraph& graph, const std::string& name) {
  dumpGraph(settings, graph, name);
}

void dumpKmerGraph(const GraphDumpSettings& settings, const SeqKmerGraph& graph, const std::string& name) {
  dumpGraph(settings, graph, name);
}

void pruneLowWeightChains(SeqKmerGraph& graph, int32_t pruneFactor) {
  std::vector<GraphChain> weak;
  for (GraphChain& chain : collectChains(graph)) {
    bool supported = false;
    // A single supported edge is enough to keep the whole chain.
    for (auto e : chain.edges) supported = supported || isSupported(graph.data(e), pruneFactor);
    if (!supported) weak.push_back(std::move(chain));
  }
  // Edges are removed only after every chain has been judged, so no chain is seen half-removed.
  removeChainEdges(graph, weak);
  removeSingletonOrphanVertices(graph);
}

void pruneAdaptively(SeqKmerGraph& graph, int32_t maxUnprunedVariants, double initialErrorRate,
                     double logOddsThreshold, double seedLogOddsThreshold) {
  const std::vector<GraphChain> chains = collectChains(graph);
  // Selection works on the chain list taken before any removal.
  removeChainEdges(graph, selectErrorChains(graph, chains, maxUnprunedVariants, initialErrorRate, logOddsThreshold,
                                            seedLogOddsThreshold));
  removeSingletonOrphanVertices(graph);
}

std::unique_ptr<SequenceGraph> buildSequenceGraph(const SeqKmerGraph& graph, int32_t* vertexCounter) {
  auto out = std::make_unique<SequenceGraph>(graph.kmerSize, vertexCounter);
  // Looked up only, never iterated.
  std::unordered_map<SeqKmerGraph::Vertex, SequenceGraph::Vertex> mapped;
  mapped.reserve(graph.vertexCount());
  for (auto v : graph.vertexRange()) {
    const MultiSampleKmerVertex& d = graph.data(v);
    const std::string_view kmer = d.kmer->view();
    // A start vertex keeps its whole k-mer; every other vertex adds only its last base, because
    // its earlier bases are already carried by its predecessor. With k=4, ACGT followed by CGTA
    // spells ACGT then A, which reads ACGTA.
    std::string sequence = graph.inDegree(v) == 0 ? std::string(kmer) : std::string(1, kmer.back());
    mapped.emplace(v, out->addVertex({std::move(sequence), d.mark, d.isRef, -1}));
  }
  for (auto e : graph.edgeRange()) {
    const MultiSampleEdge& d = graph.data(e);
    // Every k-mer vertex was mapped above, so at() finds both ends of each edge.
    out->addOrUpdateEdge(mapped.at(graph.source(e)), mapped.at(graph.target(e)), SimpleEdge(d.isRef, d.multiplicity));
  }
  return out;
}

void removeNonRefEnds(SequenceGraph& graph) {
  using Edge = SequenceGraph::Edge;
  const auto source = graph.get_ref_source();
  const auto sink = graph.get_ref_sink();
  // Without both reference ends the graph is left untouched.
  if (source == graph.null_vertex() || sink == graph.null_vertex()) return;
  // Colours are reset so that grey left by earlier use cannot stop an edge from being queued.
  for (Edge e : graph.edgeRange()) graph.colour(e) = boost::white_color;
  // Walks away from an end, removing non-reference edges and queueing the
  // edges behind each removed one; an edge is queued once (grey).
  const auto prune = [&](SequenceGraph::Vertex end, bool upstream) {
    std::deque<Edge> queue;
    const auto enqueueFrom = [&](SequenceGraph::Vertex v) {
      if (upstream) {
        for (Edge e : graph.inEdges(v))
          if (graph.colour(e) == boost::white_color) {
            graph.colour(e) = boost::gray_color;
            queue.push_back(e);
          }
      } else {
        for (Edge e : graph.outEdges(v))
          if (graph.colour(e) == boost::white_color) {
            graph.colour(e) = boost::gray_color;
            queue.push_back(e);
          }
      }
    };
    enqueueFrom(end);
    while (!queue.empty()) {
      Edge x = queue.front();
      queue.pop_front();
      // A reference edge stops the walk: it is neither removed nor followed.
      if (graph.data(x).isRef) continue;
      // The far end is read and its edges queued before x is removed.
      enqueueFrom(upstream ? graph.source(x) : graph.target(x));
      graph.removeEdge(x);
    }
  };
  prune(source, true);
  prune(sink, false);
  // Vertices stranded by the removed edges are dropped.
  removeSingletonOrphanVertices(graph);
}

void removeVerticesDisconnectedFromRef(SequenceGraph& graph) {
  const auto source = graph.get_ref_source();
  if (source == graph.null_vertex()) {
    for (auto v : graph.vertexList()) graph.removeVertex(v);
    return;
  }
  // Vertices reached from the source are coloured black; everything else is removed below.
  markReachable(graph, source, true, true);
  for (auto v : graph.vertexList())
    if (graph.colour(v) != boost::black_color) graph.removeVertex(v);
}

AssemblyStatus cleanupSequenceGraph(const GraphDumpSettings& settings, SequenceGraph& graph) {
  const std::string prefix = "sequenceGraph." + std::to_string(graph.kmerSize) + ".";
  const bool trace = settings.debugFlags & 4;
  dumpSequenceGraph(settings, graph, prefix + "1.dot");
  zipChains(graph);
  dumpSequenceGraph(settings, graph, prefix + "2.zipped.dot");
  removeSingletonOrphanVertices(graph);
  dumpSequenceGraph(settings, graph, prefix + "3.removeSingletonOrphanVertices.dot");
  removeVerticesDisconnectedFromRef(graph);
  dumpSequenceGraph(settings, graph, prefix + "3.pruned.dot");
  // INT32_MAX lifts the caller's cycle limit; simplifyGraph still stops at its own cap and then
  // returns false.
  if (!simplifyGraph(trace, graph, prefix + "1_", INT32_MAX, settings.stream)) return FAILED;
  dumpSequenceGraph(settings, graph, prefix + "4.merged.dot");
  // Simplification can remove a reference end; this check comes before
  // removePathsNotConnectedToRef, which requires both ends.
  if (graph.get_ref_source() == graph.null_vertex() || graph.get_ref_sink() == graph.null_vertex())
    return REFERENCE_ONLY;
  removePathsNotConnectedToRef(graph);
  if (!simplifyGraph(trace, graph, prefix + "2_", INT32_MAX, settings.stream)) return FAILED;
  // A graph simplified down to one vertex would have the same vertex as source and sink, so an
  // empty vertex joined by a reference edge of multiplicity 0 is added behind it.
  if (graph.vertexCount() == 1) {
    const auto only = *graph.vertexRange().begin();
    const auto empty = graph.addVertex({std::string(), 0, false, -1});
    graph.addOrUpdateEdge(only, empty, SimpleEdge(true, 0));
  }
  dumpSequenceGraph(settings, graph, prefix + "5.final.dot");
  return HAS_VARIATION;
}

}  // namespace GRAPH

/*
 * Defines the non-template parts of the assembly graphs: per-sample edge counts kept in a bounded
 * min-heap, the k-mer vertex factory, dot text shared by both graph kinds through one template,
 * and the walk along reference edges that checks a sequence graph against the reference haplotype.
 * Edge counts go through init once, then one flushSampleCount per threaded sample, after which
 * pruningMultiplicity reads the heap's top.
 */
#include "algo/assembler/graph/AssemblyGraph.h"

#include <cstring>

#include "algo/assembler/Haplotype.h"

namespace GRAPH {

void MultiSampleEdge::init(bool ref, int32_t mult, uint64_t capacity) {
  GRAPH_REQUIRE(capacity > 0);
  isRef = ref;
  multiplicity = mult;
  singleSampleCapacity = capacity;
  // The creation multiplicity is both the first kept count and the running count of the current
  // sample, so a later flush stores it again together with whatever the sample added.
  sampleCounts.assign(1, static_cast<uint64_t>(static_cast<int64_t>(mult)));
  currentSampleCount = static_cast<uint64_t>(static_cast<int64_t>(mult));
}

void MultiSampleEdge::flushSampleCount() {
  sampleCounts.push_back(currentSampleCount);
  std::push_heap(sampleCounts.begin(), sampleCounts.end(), std::greater<uint64_t>());
  currentSampleCount = 0;
  // Push first, then drop the smallest, so the largest counts survive: with capacity 2 and kept
  // {3,5}, flushing 4 gives {3,4,5}, the 3 is dropped, and the top becomes 4, the second largest.
  // A flushed 0 is kept like any other count.
  if (sampleCounts.size() > singleSampleCapacity) {
    std::pop_heap(sampleCounts.begin(), sampleCounts.end(), std::greater<uint64_t>());
    sampleCounts.pop_back();
  }
}

SeqKmerGraph::SeqKmerGraph(int32_t kmerSize, int32_t capacity, int32_t* vertexCounter)
    : SeqBaseGraph(kmerSize, vertexCounter), singleSampleCapacity(capacity) {
  GRAPH_REQUIRE(capacity > 0);
}

SeqKmerGraph::Vertex SeqKmerGraph::addKmerVertex(const Kmer* kmer, int32_t kmerId) {
  MultiSampleKmerVertex v;
  v.kmer = kmer;
  v.kmerId = kmerId;
  return addVertex(v);
}

std::string vertexName(const SeqStringVertex& v) { return "SV_" + std::to_string(v.id) + "_" + v.sequence; }

std::string vertexName(const MultiSampleKmerVertex& v) {
  std::string name = "MV_" + std::to_string(v.id) + "_";
  name.append(v.kmer->view());
  return name;
}

namespace {

std::string vertexLabel(const SeqKmerGraph& graph, SeqKmerGraph::Vertex v) {
  const MultiSampleKmerVertex& d = graph.data(v);
  std::string_view kmer = d.kmer->view();
  // A vertex with in-edges gets its other k-1 bases from its predecessor on a path, so only its
  // last base is shown.
  std::string label(graph.inDegree(v) == 0 ? kmer : kmer.substr(kmer.size() - 1));
  if (d.mark) label += d.mark;
  return label;
}

std::string vertexLabel(const SequenceGraph& graph, SequenceGraph::Vertex v) {
  const SeqStringVertex& d = graph.data(v);
  std::string label = d.sequence;
  if (d.mark) label += d.mark;
  return label;
}

template <class G>
void writeDot(const G& graph, std::string& out, int32_t pruneFactor, bool wrap) {
  if (wrap) out += "digraph assemblyGraphs {\n";
  for (auto e : graph.edgeRange()) {
    const auto& d = graph.data(e);
    const std::string source = vertexName(graph.data(graph.source(e)));
    const std::string target = vertexName(graph.data(graph.target(e)));
    out += '\t';
    out += source;
    out += " -> ";
    out += target;
    out += " [";
    // Edges with multiplicity 0 are drawn plainly; only counts between 0 and pruneFactor,
    // exclusive, are greyed.
    if (d.multiplicity > 0 && d.multiplicity < pruneFactor) out += "style=dotted,color=grey,";
    out += "label=\"";
    out += d.edgeLabel();
    out += "\"];\n";
    // A reference edge is written twice, once labelled and once in red, so the dot output holds
    // two parallel lines for it.
    if (d.isRef) {
      out += '\t';
      out += source;
      out += " -> ";
      out += target;
      out += " [color=red];\n";
    }
  }
  for (auto v : graph.vertexRange()) {
    out += '\t';
    out += vertexName(graph.data(v));
    out += " [label=\"";
    out += vertexLabel(graph, v);
    out += "\",shape=box]\n";
  }
  if (wrap) out += "}\n";
}

}  // namespace

void writeGraphDot(const SeqKmerGraph& graph, std::string& out, int32_t pruneFactor, bool wrap) {
  writeDot(graph, out, pruneFactor, wrap);
}

void writeGraphDot(const SequenceGraph& graph, std::string& out, int32_t pruneFactor, bool wrap) {
  writeDot(graph, out, pruneFactor, wrap);
}

std::string referencePathBases(const SequenceGraph& graph, SequenceGraph::Vertex source, SequenceGraph::Vertex sink,
                               bool includeSource, bool includeSink) {
  std::string bases;
  if (source == SequenceGraph::null_vertex()) return bases;
  if (includeSource) bases += graph.data(source).sequence;
  auto nextOnReference = [&](SequenceGraph::Vertex v) {
    for (auto e : graph.outEdges(v))
      if (graph.data(e).isRef) return graph.target(e);
    return SequenceGraph::null_vertex();
  };
  SequenceGraph::Vertex v = nextOnReference(source);
  // A source without a reference out-edge yields just its own bases, or nothing when includeSource
  // is false.
  if (v == SequenceGraph::null_vertex()) return bases;
  // The graphs given here are acyclic, but a reference cycle must not loop
  // forever: a path never has more vertices than the graph.
  size_t steps = 0;
  while (v != sink) {
    // A walk longer than the vertex count stops with the bases gathered so far and without the
    // sink's.
    if (++steps > graph.vertexCount()) return bases;
    bases += graph.data(v).sequence;
    v = nextOnReference(v);
    if (v == SequenceGraph::null_vertex()) return bases;
  }
  if (includeSink) bases += graph.data(sink).sequence;
  return bases;
}

bool sanityCheckReferenceGraph(const SequenceGraph& graph, const Haplotype& refHaplotype) {
  const SequenceGraph::Vertex source = graph.get_ref_source();
  GRAPH_REQUIRE(source != SequenceGraph::null_vertex());
  const SequenceGraph::Vertex sink = graph.get_ref_sink();
  GRAPH_REQUIRE(sink != SequenceGraph::null_vertex());
  const std::string path = referencePathBases(graph, source, sink, true, true);
  // This is a prefix test: the path "ACGTA" passes for the haplotype "ACGT", because only the
  // haplotype's len bases are compared.
  return path.size() >= refHaplotype.len && std::memcmp(path.data(), refHaplotype.bases, refHaplotype.len) == 0;
}

}  // namespace GRAPH

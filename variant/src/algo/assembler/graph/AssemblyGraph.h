// The assembly graphs of the local assemblers: the read-threading k-mer
// graph `SeqKmerGraph` and the sequence graph `SequenceGraph` made from it.
//
//   int32_t vertexCounter = 0;                       // one per assembler and graph kind
//   GRAPH::SeqKmerGraph g(kmerSize, 1, &vertexCounter);
//   auto u = g.addKmerVertex(table.kmer(a), a);      // id from the counter
//   auto v = g.addKmerVertex(table.kmer(b), b);
//   g.addOrUpdateEdge(u, v, g.createEdge(true, 1));   // reference edge u -> v
//   std::string dot;
//   GRAPH::writeGraphDot(g, dot, pruneFactor, true);
//
// Who owns what: a graph owns its vertices, edges and payloads.  k-mer
// vertices point at `Kmer` records of the `KmerTable` the graph was built
// from, which must outlive the graph.
//
// Orders the algorithms rely on (Boost adjacency list: vertices and edges in
// linked lists, each vertex's out- and in-edges in vectors):
// - vertices iterate in creation order, which is increasing id order within
//   one graph; removing one keeps the order of the rest;
// - out-edges and in-edges of a vertex iterate in insertion order, the
//   graph's edge list in creation order;
// - vertex and edge handles stay valid until that vertex or edge is removed.
// Nothing may depend on vertex addresses: sets and maps of vertices are
// ordered by vertex id (`VertexIdLess`), so results never depend on the heap.
#pragma once

#include <boost/graph/adjacency_list.hpp>
#include <boost/range/iterator_range.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/assembler/kmer/KmerTable.h"
#include "base/error.h"

class Haplotype;

namespace GRAPH {

// A broken invariant of the assembly code.  Input can reach some of them
// (odd bases, repeats); the assembler turns one into a FAILED region with a
// warning naming it instead of stopping the run.
class AssemblyInvariantError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

#define GRAPH_REQUIRE(condition)                                                                   \
  do {                                                                                             \
    if (!(condition))                                                                              \
      throw ::GRAPH::AssemblyInvariantError(ERROR_MESSAGE("Assembly invariant broken: %s", #condition)); \
  } while (0)

// Scratch marks of the graph algorithms: white 0, grey 1, black 4.  Every
// algorithm sets the colours it reads first.
using Colour = boost::default_color_type;

// Vertex of the sequence graph.
struct SeqStringVertex {
  std::string sequence;
  char mark = 0;       // the k-mer vertex's mark it came from; 0 for vertices made by simplification
  bool isRef = false;  // set on both ends when a reference edge is created
  int32_t id = -1;     // from the graph's vertex counter; copies of a graph keep it
};

// Vertex of the k-mer graph.  Its own base on a path is the k-mer's last
// base; a vertex without in-edges stands for its whole k-mer.
struct MultiSampleKmerVertex {
  const Kmer* kmer = nullptr;  // not owned
  char mark = 0;               // '+' after a build when no sequence repeats the k-mer
  bool isRef = false;
  int32_t id = -1;
  int32_t kmerId = -1;  // id in the KmerTable
};

struct SimpleEdge {
  int32_t multiplicity = 0;  // summed weight of the sequences that walked the edge
  bool isRef = false;

  SimpleEdge() = default;
  SimpleEdge(bool isRef, int32_t multiplicity) : multiplicity(multiplicity), isRef(isRef) {}
  // The dot label: the multiplicity.
  std::string edgeLabel() const { return std::to_string(multiplicity); }
};

// An edge of the k-mer graph that also keeps per-sample counts for pruning.
struct MultiSampleEdge : SimpleEdge {
  uint64_t currentSampleCount = 0;    // weight added while the current sample is threaded
  uint64_t singleSampleCapacity = 1;  // how many per-sample counts are kept
  std::vector<uint64_t> sampleCounts;  // min-heap: the smallest kept count on top

  MultiSampleEdge() = default;
  MultiSampleEdge(bool isRef, int32_t multiplicity, uint64_t capacity) { init(isRef, multiplicity, capacity); }

  // The creation multiplicity is kept as a count of its own.
  void init(bool isRef, int32_t multiplicity, uint64_t capacity);
  // Closes the current sample's count: keeps it, dropping the smallest
  // count once more than singleSampleCapacity are kept.
  void flushSampleCount();
  // The smallest kept count: with capacity N, the N-th largest sample count.
  int32_t pruningMultiplicity() const { return static_cast<int32_t>(sampleCounts.front()); }
  // "multiplicity/pruningMultiplicity", e.g. 7/3.
  std::string edgeLabel() const {
    return std::to_string(multiplicity) + "/" + std::to_string(pruningMultiplicity());
  }
};

template <class V>
struct VertexProperty {
  Colour colour = boost::white_color;
  uint64_t index = 0;  // scratch of the algorithms
  V data;
};

template <class E>
struct EdgeProperty {
  Colour colour = boost::white_color;
  E data;
};

template <class V, class E>
using DirectedGraph = boost::adjacency_list<boost::vecS, boost::listS, boost::bidirectionalS, VertexProperty<V>,
                                            EdgeProperty<E>, boost::no_property, boost::listS>;

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
 public:
  using Base = DirectedGraph<V, E>;
  using Vertex = typename boost::graph_traits<Base>::vertex_descriptor;
  using Edge = typename boost::graph_traits<Base>::edge_descriptor;
  using VertexData = V;
  using EdgeData = E;

  SeqBaseGraph(int32_t kmerSize, int32_t* vertexCounter) : kmerSize(kmerSize), vertexCounter(vertexCounter) {
    GRAPH_REQUIRE(kmerSize >= 1);
  }
  // A copy with the same vertex ids, vertex order, edge order and cached
  // reference ends; it shares the vertex counter.
  SeqBaseGraph(const SeqBaseGraph& other);
  SeqBaseGraph& operator=(const SeqBaseGraph&) = delete;
  virtual ~SeqBaseGraph() = default;

  static Vertex null_vertex() { return boost::graph_traits<Base>::null_vertex(); }

  V& data(Vertex v) { return (*this)[v].data; }
  const V& data(Vertex v) const { return (*this)[v].data; }
  E& data(Edge e) { return (*this)[e].data; }
  const E& data(Edge e) const { return (*this)[e].data; }
  Colour& colour(Vertex v) { return (*this)[v].colour; }
  Colour& colour(Edge e) { return (*this)[e].colour; }
  Vertex source(Edge e) const { return boost::source(e, *this); }
  Vertex target(Edge e) const { return boost::target(e, *this); }

  auto vertexRange() const { return boost::make_iterator_range(boost::vertices(*this)); }
  auto edgeRange() const { return boost::make_iterator_range(boost::edges(*this)); }
  auto outEdges(Vertex v) const { return boost::make_iterator_range(boost::out_edges(v, *this)); }
  auto inEdges(Vertex v) const { return boost::make_iterator_range(boost::in_edges(v, *this)); }
  size_t outDegree(Vertex v) const { return boost::out_degree(v, *this); }
  size_t inDegree(Vertex v) const { return boost::in_degree(v, *this); }
  size_t vertexCount() const { return boost::num_vertices(*this); }
  size_t edgeCount() const { return boost::num_edges(*this); }
  // Vertices in vertex order, a snapshot that survives removals of others.
  std::vector<Vertex> vertexList() const;

  // Appends a vertex whose id is taken from the counter (post-increment).
  Vertex addVertex(V data);
  // Appends a vertex keeping data.id (copies of vertices).
  Vertex addVertexKeepingId(V data);

  // The edge source -> target, when there is one.
  std::pair<Edge, bool> findEdge(Vertex source, Vertex target) const { return boost::edge(source, target, *this); }
  // An existing edge gets the template's multiplicity added and its
  // reference flag or-ed in (vertex flags and sample counts unchanged);
  // otherwise a copy of the template is appended to the source's out-edges,
  // the target's in-edges and the edge list, and a reference template sets
  // isRef on both vertices.
  Edge addOrUpdateEdge(Vertex source, Vertex target, const E& edgeTemplate);
  // As addOrUpdateEdge, but an existing edge is returned unchanged.
  Edge addEdgeIfAbsent(Vertex source, Vertex target, const E& edgeTemplate);
  void removeEdge(Edge e) { boost::remove_edge(e, *this); }
  // Removes every in-edge, then every out-edge of v (a self-loop once),
  // then v.  False for the null vertex.  The cached ends are not touched.
  bool removeVertex(Vertex v);

  // The cached end when set, else the first vertex in vertex order that
  // starts (ends) the reference; null_vertex() when none.
  Vertex get_ref_source() const;
  Vertex get_ref_sink() const;
  // No reference in-edge and a reference out-edge, or the graph's only vertex.
  bool startsReference(Vertex v) const;
  bool endsReference(Vertex v) const;
  // Whether v is the reference source (sink): the cached vertex when one is
  // set, else startsReference (endsReference).
  bool isRefSource(Vertex v) const { return ref_source != null_vertex() ? v == ref_source : startsReference(v); }
  bool isRefSink(Vertex v) const { return ref_sink != null_vertex() ? v == ref_sink : endsReference(v); }

  int32_t kmerSize;
  Vertex ref_source = null_vertex();
  Vertex ref_sink = null_vertex();
  int32_t* vertexCounter;  // not owned; shared by the graphs of one kind of an assembler
};

// The read-threading graph: one vertex per k-mer (several for a repeated
// one), one edge per observed step.
class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
 public:
  SeqKmerGraph(int32_t kmerSize, int32_t singleSampleCapacity, int32_t* vertexCounter);

  // An edge template carrying the graph's sample capacity.
  MultiSampleEdge createEdge(bool isRef, int32_t multiplicity) const {
    return MultiSampleEdge(isRef, multiplicity, static_cast<uint64_t>(singleSampleCapacity));
  }
  Vertex addKmerVertex(const Kmer* kmer, int32_t kmerId);

  int32_t singleSampleCapacity;
  int32_t refSourceKmerId = -1;  // table ids of the reference's first and last k-mers
  int32_t refSinkKmerId = -1;
};

using SequenceGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

// Orders vertices of one graph by id, never by address.
template <class G>
struct VertexIdLess {
  const G* graph;
  bool operator()(typename G::Vertex a, typename G::Vertex b) const { return graph->data(a).id < graph->data(b).id; }
};
template <class G>
using VertexSet = std::set<typename G::Vertex, VertexIdLess<G>>;
template <class G>
VertexSet<G> makeVertexSet(const G& graph) {
  return VertexSet<G>(VertexIdLess<G>{&graph});
}

// Afterwards exactly the vertices reachable from start (start included)
// are black and all others white; along out-edges, in-edges or both.
template <class G>
void markReachable(G& graph, typename G::Vertex start, bool followIn, bool followOut);

// Whether the graph has a directed cycle, a self-loop included.
template <class G>
bool hasCycle(G& graph);

// "SV_<id>_<sequence>" and "MV_<id>_<k-mer>": the node names of the dot texts.
std::string vertexName(const SeqStringVertex& v);
std::string vertexName(const MultiSampleKmerVertex& v);
// "SeqBaseGraph_kmerSize=<k>_".
template <class G>
std::string graphName(const G& graph) {
  return "SeqBaseGraph_kmerSize=" + std::to_string(graph.kmerSize) + "_";
}

// The dot text of a graph appended to `out`: edges in edge order (dotted
// grey when 0 < multiplicity < pruneFactor, a second red line for a
// reference edge), then vertices in vertex order with their labels; the
// "digraph assemblyGraphs {" ... "}" lines when `wrap`.  A k-mer vertex is
// labelled with its whole k-mer when it has no in-edge, else its last base;
// a sequence vertex with its sequence; the mark follows when not 0.
void writeGraphDot(const SeqKmerGraph& graph, std::string& out, int32_t pruneFactor, bool wrap);
void writeGraphDot(const SequenceGraph& graph, std::string& out, int32_t pruneFactor, bool wrap);
// The same text written to a stream in one piece, so that dumps of threads
// running at once do not interleave.
template <class G>
void writeGraphDot(const G& graph, FILE* stream, int32_t pruneFactor, bool wrap) {
  std::string text;
  writeGraphDot(graph, text, pruneFactor, wrap);
  std::fwrite(text.data(), 1, text.size(), stream);
}

// The bases along the first reference out-edge of each vertex from source
// to sink; a path that breaks early ends with the last vertex reached,
// without the sink's bases.
std::string referencePathBases(const SequenceGraph& graph, SequenceGraph::Vertex source, SequenceGraph::Vertex sink,
                               bool includeSource, bool includeSink);
// Whether the graph's reference path starts with the reference haplotype's
// bases.  The graph must have a reference source and sink.
bool sanityCheckReferenceGraph(const SequenceGraph& graph, const Haplotype& refHaplotype);

// ---------------------------------------------------------------------------
// Template definitions.

template <class V, class E>
SeqBaseGraph<V, E>::SeqBaseGraph(const SeqBaseGraph& other)
    : Base(), kmerSize(other.kmerSize), vertexCounter(other.vertexCounter) {
  // Looked up only, never iterated: the address keys cannot leak into any order.
  std::unordered_map<Vertex, Vertex> mapped;
  mapped.reserve(other.vertexCount());
  for (Vertex v : other.vertexRange()) {
    Vertex copy = boost::add_vertex(*this);
    (*this)[copy] = other[v];
    mapped.emplace(v, copy);
  }
  for (Edge e : other.edgeRange())
    boost::add_edge(mapped.at(other.source(e)), mapped.at(other.target(e)), other[e], *this);
  ref_source = other.ref_source == null_vertex() ? null_vertex() : mapped.at(other.ref_source);
  ref_sink = other.ref_sink == null_vertex() ? null_vertex() : mapped.at(other.ref_sink);
}

template <class V, class E>
std::vector<typename SeqBaseGraph<V, E>::Vertex> SeqBaseGraph<V, E>::vertexList() const {
  std::vector<Vertex> list;
  list.reserve(vertexCount());
  for (Vertex v : vertexRange()) list.push_back(v);
  return list;
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::addVertex(V data) {
  data.id = (*vertexCounter)++;
  return addVertexKeepingId(std::move(data));
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::addVertexKeepingId(V data) {
  Vertex v = boost::add_vertex(*this);
  (*this)[v].data = std::move(data);
  return v;
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Edge SeqBaseGraph<V, E>::addOrUpdateEdge(Vertex source, Vertex target,
                                                                      const E& edgeTemplate) {
  auto [e, found] = findEdge(source, target);
  if (found) {
    E& d = data(e);
    d.multiplicity += edgeTemplate.multiplicity;
    d.isRef = d.isRef || edgeTemplate.isRef;
    return e;
  }
  return addEdgeIfAbsent(source, target, edgeTemplate);
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Edge SeqBaseGraph<V, E>::addEdgeIfAbsent(Vertex source, Vertex target,
                                                                      const E& edgeTemplate) {
  auto [existing, found] = findEdge(source, target);
  if (found) return existing;
  EdgeProperty<E> property;
  property.data = edgeTemplate;
  Edge e = boost::add_edge(source, target, property, *this).first;
  if (edgeTemplate.isRef) {
    data(source).isRef = true;
    data(target).isRef = true;
  }
  return e;
}

template <class V, class E>
bool SeqBaseGraph<V, E>::removeVertex(Vertex v) {
  if (v == null_vertex()) return false;
  std::vector<Edge> incident;
  incident.reserve(inDegree(v) + outDegree(v));
  for (Edge e : inEdges(v)) incident.push_back(e);
  for (Edge e : outEdges(v))
    if (target(e) != v) incident.push_back(e);  // a self-loop is already listed
  for (Edge e : incident) removeEdge(e);
  boost::remove_vertex(v, *this);
  return true;
}

template <class V, class E>
bool SeqBaseGraph<V, E>::startsReference(Vertex v) const {
  for (Edge e : inEdges(v))
    if (data(e).isRef) return false;
  for (Edge e : outEdges(v))
    if (data(e).isRef) return true;
  return vertexCount() == 1;
}

template <class V, class E>
bool SeqBaseGraph<V, E>::endsReference(Vertex v) const {
  for (Edge e : outEdges(v))
    if (data(e).isRef) return false;
  for (Edge e : inEdges(v))
    if (data(e).isRef) return true;
  return vertexCount() == 1;
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::get_ref_source() const {
  if (ref_source != null_vertex()) return ref_source;
  for (Vertex v : vertexRange())
    if (startsReference(v)) return v;
  return null_vertex();
}

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::get_ref_sink() const {
  if (ref_sink != null_vertex()) return ref_sink;
  for (Vertex v : vertexRange())
    if (endsReference(v)) return v;
  return null_vertex();
}

template <class G>
void markReachable(G& graph, typename G::Vertex start, bool followIn, bool followOut) {
  using Vertex = typename G::Vertex;
  for (Vertex v : graph.vertexRange()) graph.colour(v) = boost::white_color;
  std::vector<Vertex> stack;
  stack.reserve(std::max<size_t>(1, graph.vertexCount() / 2));
  graph.colour(start) = boost::gray_color;
  stack.push_back(start);
  while (!stack.empty()) {
    Vertex u = stack.back();
    stack.pop_back();
    if (followOut)
      for (auto e : graph.outEdges(u)) {
        Vertex t = graph.target(e);
        if (graph.colour(t) == boost::white_color) {
          graph.colour(t) = boost::gray_color;
          stack.push_back(t);
        }
      }
    if (followIn)
      for (auto e : graph.inEdges(u)) {
        Vertex s = graph.source(e);
        if (graph.colour(s) == boost::white_color) {
          graph.colour(s) = boost::gray_color;
          stack.push_back(s);
        }
      }
    graph.colour(u) = boost::black_color;
  }
}

template <class G>
bool hasCycle(G& graph) {
  using Vertex = typename G::Vertex;
  using OutIterator = typename boost::graph_traits<typename G::Base>::out_edge_iterator;
  for (Vertex v : graph.vertexRange()) graph.colour(v) = boost::white_color;
  struct Frame {
    Vertex vertex;
    OutIterator next, end;
  };
  std::vector<Frame> stack;
  bool cyclic = false;
  auto discover = [&](Vertex v) {
    graph.colour(v) = boost::gray_color;
    auto [first, last] = boost::out_edges(v, graph);
    stack.push_back({v, first, last});
  };
  for (Vertex root : graph.vertexRange()) {
    if (graph.colour(root) != boost::white_color) continue;
    discover(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.end) {
        graph.colour(top.vertex) = boost::black_color;
        stack.pop_back();
        continue;
      }
      Vertex t = graph.target(*top.next++);
      if (graph.colour(t) == boost::gray_color)
        cyclic = true;
      else if (graph.colour(t) == boost::white_color)
        discover(t);  // may reallocate the stack: `top` is not used after this
    }
  }
  return cyclic;
}

}  // namespace GRAPH

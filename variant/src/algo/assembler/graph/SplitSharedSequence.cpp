/*
 * Finds the bases that a set of sibling vertices share at both ends and rewires the graph so those
 * bases are spelled once. The constructor measures the shared prefix and suffix. buildSplitGraph
 * lays out prefix, per-vertex remainders and suffix in a separate graph that draws ids from the
 * outer graph's counter. update then removes the original vertices and copies that piece between a
 * top and a bottom, so the two calls must run in that order. mergeDiamond and mergeTail choose the
 * sibling sets and drive the splitter, while split works on the graph directly, cutting a common
 * suffix off the predecessors of a vertex.
 */
#include "algo/assembler/graph/SplitSharedSequence.h"

#include <algorithm>
#include <unordered_map>

namespace GRAPH {

namespace {

using Vertex = SequenceGraph::Vertex;
using Edge = SequenceGraph::Edge;

// The values a split remainder inherits from one side of its vertex: the
// single edge's, or none (0 and the vertex's own flag) when there are
// several or no edges.
SimpleEdge sideValues(const SequenceGraph& g, Vertex v, bool incoming) {
  // Example: a vertex with two out-edges yields no edge values on that side, so its remainder's
  // edge there gets multiplicity 0.
  if (incoming ? g.inDegree(v) == 1 : g.outDegree(v) == 1) {
    Edge e = incoming ? *g.inEdges(v).begin() : *g.outEdges(v).begin();
    return g.data(e);
  }
  return SimpleEdge(g.data(v).isRef, 0);
}

std::vector<Vertex> sortedById(const SequenceGraph& g, std::vector<Vertex> vs) {
  std::sort(vs.begin(), vs.end(), VertexIdLess<SequenceGraph>{&g});
  // Duplicates come from parallel edges to the same vertex; std::unique removes them only because
  // the sort has put equal vertices side by side.
  vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
  return vs;
}

}  // namespace

std::vector<Vertex> successorSet(const SequenceGraph& g, Vertex v) {
  std::vector<Vertex> out;
  for (Edge e : g.outEdges(v)) out.push_back(g.target(e));
  return sortedById(g, std::move(out));
}

std::vector<Vertex> predecessorSet(const SequenceGraph& g, Vertex v) {
  std::vector<Vertex> out;
  for (Edge e : g.inEdges(v)) out.push_back(g.source(e));
  return sortedById(g, std::move(out));
}

// Reads each string from its end, so vs must not be empty, and the limit first shrinks to the
// shortest sequence so no index runs below zero. Example: "GGAT" and "CAT" with limit 4 give limit
// 3 and stop at n = 2, where G meets C.
size_t commonSuffixLength(const SequenceGraph& g, const std::vector<Vertex>& vs, size_t limit) {
  const std::string& first = g.data(vs.front()).sequence;
  for (Vertex v : vs) limit = std::min(limit, g.data(v).sequence.size());
  size_t n = 0;
  for (; n < limit; ++n) {
    const char c = first[first.size() - 1 - n];
    for (Vertex v : vs) {
      const std::string& s = g.data(v).sequence;
      if (s[s.size() - 1 - n] != c) return n;
    }
  }
  return n;
}

SplitSharedSequence::SplitSharedSequence(SequenceGraph& outerGraph, const std::vector<Vertex>& toSplitsArg)
    : outer(&outerGraph), toSplits(&toSplitsArg) {
  GRAPH_REQUIRE(toSplitsArg.size() >= 2);
  const std::string& first = outer->data(toSplitsArg.front()).sequence;
  size_t shortest = first.size();
  for (Vertex v : toSplitsArg) shortest = std::min(shortest, outer->data(v).sequence.size());
  size_t prefixLen = 0;
  for (; prefixLen < shortest; ++prefixLen) {
    bool agree = true;
    for (Vertex v : toSplitsArg) agree = agree && outer->data(v).sequence[prefixLen] == first[prefixLen];
    if (!agree) break;
  }
  // The suffix may use only what the prefix left of the shortest sequence. Example: "ACGT" and
  // "ACTT" give prefix "AC" (G against T stops it), then suffix "T", leaving remainders "G" and
  // "T".
  const size_t suffixLen = commonSuffixLength(*outer, toSplitsArg, shortest - prefixLen);
  prefix = first.substr(0, prefixLen);
  suffix = first.substr(first.size() - suffixLen);
}

void SplitSharedSequence::buildSplitGraph() {
  // The piece shares the outer counter, so its prefix and suffix vertices take the next two ids
  // before any remainder does.
  splitGraph = std::make_unique<SequenceGraph>(outer->kmerSize, outer->vertexCounter);
  newMiddles.clear();
  SequenceGraph& g = *splitGraph;
  prefixVertex = g.addVertex({prefix, 0, false, -1});
  suffixVertex = g.addVertex({suffix, 0, false, -1});
  for (Vertex m : *toSplits) {
    const SimpleEdge in = sideValues(*outer, m, true);
    const SimpleEdge out = sideValues(*outer, m, false);
    const std::string& s = outer->data(m).sequence;
    const size_t remaining = s.size() - prefix.size() - suffix.size();
    // A vertex that is exactly prefix plus suffix leaves no remainder; the values of both its
    // sides are folded onto the one prefix-to-suffix edge.
    if (remaining > 0) {
      Vertex r = g.addVertex({s.substr(prefix.size(), remaining), 0, false, -1});
      newMiddles.push_back(r);
      g.addOrUpdateEdge(prefixVertex, r, in);
      g.addOrUpdateEdge(r, suffixVertex, out);
    } else {
      g.addOrUpdateEdge(prefixVertex, suffixVertex,
                        SimpleEdge(in.isRef || out.isRef, in.multiplicity + out.multiplicity));
    }
  }
}

void SplitSharedSequence::update(Vertex top, Vertex bottom) {
  GRAPH_REQUIRE(splitGraph != nullptr);
  SequenceGraph& g = *splitGraph;
  // The originals go first; the copies below keep the ids the piece gave them.
  for (Vertex v : *toSplits) outer->removeVertex(v);

  // Looked up only, never iterated.
  std::unordered_map<Vertex, Vertex> copyOf;
  for (Vertex m : newMiddles) {
    const SeqStringVertex& d = g.data(m);
    copyOf.emplace(m, outer->addVertexKeepingId({d.sequence, d.mark, false, d.id}));
  }

  const auto [direct, hasDirect] = g.findEdge(prefixVertex, suffixVertex);
  // True when the direct edge is the prefix's only out-edge, that is when no split vertex left a
  // remainder.
  const bool prefixSuffixOnly = hasDirect && g.outDegree(prefixVertex) == 1;
  // At an open end an empty prefix or suffix still gets a vertex, as a join for the remainders,
  // unless only the direct edge exists; with top present, an empty prefix lets the remainders hang
  // straight off top.
  const bool needPrefix = !prefix.empty() || (top == SequenceGraph::null_vertex() && !prefixSuffixOnly);
  const bool needSuffix = !suffix.empty() || (bottom == SequenceGraph::null_vertex() && !prefixSuffixOnly);

  Vertex topConnect = top;
  if (needPrefix) {
    const SeqStringVertex& d = g.data(prefixVertex);
    topConnect = outer->addVertexKeepingId({d.sequence, d.mark, false, d.id});
    if (top != SequenceGraph::null_vertex()) {
      bool isRef = false;
      for (Edge e : g.outEdges(prefixVertex)) isRef = isRef || g.data(e).isRef;
      // The edge into the new prefix is a reference edge when any branch leaving the prefix was
      // one; its multiplicity is 1.
      outer->addOrUpdateEdge(top, topConnect, SimpleEdge(isRef, 1));
    }
  }
  Vertex bottomConnect = bottom;
  if (needSuffix) {
    const SeqStringVertex& d = g.data(suffixVertex);
    bottomConnect = outer->addVertexKeepingId({d.sequence, d.mark, false, d.id});
    if (bottom != SequenceGraph::null_vertex()) {
      bool isRef = false;
      for (Edge e : g.inEdges(suffixVertex)) isRef = isRef || g.data(e).isRef;
      outer->addOrUpdateEdge(bottomConnect, bottom, SimpleEdge(isRef, 1));
    }
  }

  if (topConnect != SequenceGraph::null_vertex()) {
    for (Edge e : g.outEdges(prefixVertex)) {
      if (g.target(e) == suffixVertex) {
        // The direct branch is connected only when something stands at the bottom end.
        if (bottomConnect != SequenceGraph::null_vertex()) outer->addOrUpdateEdge(topConnect, bottomConnect, g.data(e));
      } else {
        // Every other target of the prefix is a remainder, so copyOf holds it.
        outer->addOrUpdateEdge(topConnect, copyOf.at(g.target(e)), g.data(e));
      }
    }
  }
  if (bottomConnect != SequenceGraph::null_vertex()) {
    for (Edge e : g.inEdges(suffixVertex))
      if (g.source(e) != prefixVertex) outer->addOrUpdateEdge(copyOf.at(g.source(e)), bottomConnect, g.data(e));
  }
}

bool mergeDiamond(SequenceGraph& graph, Vertex top) {
  const std::vector<Vertex> middles = successorSet(graph, top);
  if (middles.size() < 2) return false;
  Vertex bottom = SequenceGraph::null_vertex();
  for (Vertex m : middles) {
    // Each middle must be entered only from top and must leave only towards one shared bottom; the
    // first out-edge seen fixes that bottom.
    if (graph.inDegree(m) != 1 || graph.outDegree(m) < 1) return false;
    for (Edge e : graph.outEdges(m)) {
      if (bottom == SequenceGraph::null_vertex()) bottom = graph.target(e);
      if (graph.target(e) != bottom) return false;
    }
  }
  // Bottom may have no predecessors outside the bubble.
  if (graph.inDegree(bottom) != middles.size()) return false;
  SplitSharedSequence splitter(graph, middles);
  if (splitter.prefix.empty() && splitter.suffix.empty()) {
    *graph.vertexCounter += 2;  // the ids the shared vertices would have taken
    return false;
  }
  splitter.buildSplitGraph();
  splitter.update(top, bottom);
  return true;
}

bool mergeTail(SequenceGraph& graph, Vertex top) {
  const std::vector<Vertex> tails = successorSet(graph, top);
  if (tails.size() < 2) return false;
  // Every tail must be a sink entered at most once, so top is its only neighbour.
  for (Vertex t : tails)
    if (graph.outDegree(t) != 0 || graph.inDegree(t) > 1) return false;
  SplitSharedSequence splitter(graph, tails);
  constexpr size_t kMinCommonLength = 10;
  if (splitter.prefix.size() < kMinCommonLength && splitter.suffix.size() < kMinCommonLength) return false;
  splitter.buildSplitGraph();
  splitter.update(top, SequenceGraph::null_vertex());
  return true;
}

bool split(SequenceGraph& graph, Vertex v) {
  GRAPH_REQUIRE(v != graph.null_vertex());
  std::vector<Vertex> preds;
  for (Edge e : graph.inEdges(v)) preds.push_back(graph.source(e));
  if (preds.size() < 2) return false;
  const std::vector<Vertex> succs = successorSet(graph, v);
  for (Vertex t : preds) {
    // Refuses when a predecessor is v itself, leads anywhere but v, or is also a successor of v,
    // so no self-loop or two-cycle through v is rewired.
    if (t == v || graph.outDegree(t) != 1 || graph.target(*graph.outEdges(t).begin()) != v) return false;
    if (std::find(succs.begin(), succs.end(), t) != succs.end()) return false;
  }
  const std::string& first = graph.data(preds.front()).sequence;
  // Example: predecessors "GGAT" and "CAT" give suffix "AT"; they become GG -> AT -> v and C -> AT
  // -> v, each with its own copy of AT.
  const std::string suffix = first.substr(first.size() - commonSuffixLength(graph, preds, first.size()));
  (*graph.vertexCounter)++;  // an id for the suffix, although no vertex is made from it
  if (suffix.empty()) return false;
  for (Vertex t : preds)
    if (graph.isRefSource(t)) {
      // Only the first predecessor that is the reference source is checked.
      if (graph.data(t).sequence.size() == suffix.size()) return false;
      break;
    }
  if (std::all_of(preds.begin(), preds.end(),
                  [&](Vertex t) { return graph.data(t).sequence.size() == suffix.size(); }))
    return false;

  std::vector<Edge> toRemove;
  for (Vertex t : preds) {
    Vertex s = graph.addVertex({suffix, 0, false, -1});
    const std::string& seq = graph.data(t).sequence;
    Vertex r = SequenceGraph::null_vertex();
    // A predecessor equal to the suffix keeps no remainder, and its in-edges then enter its suffix
    // copy directly.
    if (seq.size() > suffix.size()) r = graph.addVertex({seq.substr(0, seq.size() - suffix.size()), 0, false, -1});
    const Edge o = *graph.outEdges(t).begin();
    const SimpleEdge out = graph.data(o);
    if (r != SequenceGraph::null_vertex()) {
      // The remainder's edge keeps only the reference flag of the old out-edge, with multiplicity
      // 1, while the suffix's edge into v takes the old values whole.
      graph.addOrUpdateEdge(r, s, SimpleEdge(out.isRef, 1));
      toRemove.push_back(o);
    }
    graph.addOrUpdateEdge(s, v, out);
    const Vertex head = r != SequenceGraph::null_vertex() ? r : s;
    for (Edge e : graph.inEdges(t)) {
      graph.addOrUpdateEdge(graph.source(e), head, graph.data(e));
      toRemove.push_back(e);
    }
  }
  // Old edges are removed only after every predecessor has been rewired, and the predecessors
  // themselves last.
  for (Edge e : toRemove) graph.removeEdge(e);
  for (Vertex t : preds) graph.removeVertex(t);
  return true;
}

}  // namespace GRAPH

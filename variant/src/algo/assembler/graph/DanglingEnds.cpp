/*
 * Reconnects dangling branches (tails without out-edges and heads without in-edges) to the
 * reference path they left. Each branch is traced back to where it meets the rest of the graph,
 * and the branch bases and reference bases from that vertex are aligned with Smith-Waterman. When
 * the cigar has at most three elements and ends (for a tail) or starts (for a head) with a match,
 * a single non-reference edge is added joining the branch to the reference. Head paths and bases
 * run upward from the join vertex. A head may first be lengthened with new vertices so that the
 * merge point exists. The recover functions return how many edges were added.
 */
#include "algo/assembler/graph/DanglingEnds.h"

#include <algorithm>

#include "algo/assembler/SmithWaterman.h"

namespace GRAPH {

namespace {

using Vertex = SeqKmerGraph::Vertex;
using Edge = SeqKmerGraph::Edge;

char lastBase(const SeqKmerGraph& graph, Vertex v) {
  const Kmer& k = *graph.data(v).kmer;
  return k.bases[k.length - 1];
}

// One base per vertex; with `expandSources` (heads, read upstream) a vertex
// without in-edges gives its whole k-mer reversed.
std::string pathBases(const SeqKmerGraph& graph, const std::vector<Vertex>& path, bool expandSources) {
  std::string bases;
  for (Vertex v : path) {
    if (expandSources && graph.inDegree(v) == 0) {
      const std::string_view kmer = graph.data(v).kmer->view();
      // Reversed because head strings run upstream, so the source's earlier bases follow in that
      // order; this makes altBases longer than altPath.
      bases.append(kmer.rbegin(), kmer.rend());
    } else {
      bases += lastBase(graph, v);
    }
  }
  return bases;
}

void alignBranch(DanglingBranch& branch) {
  static const SMITHWATERMAN::SWParameters parameters(25, -50, -110, -6);
  branch.cigar.clear();
  SMITHWATERMAN::SWResult result(&branch.cigar);
  SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SW_GLOBAL_ALT);
  aligner.align(result, branch.refBases.data(), static_cast<int32_t>(branch.refBases.size()), branch.altBases.data(),
                static_cast<int32_t>(branch.altBases.size()), parameters);
  // A trailing deletion is dropped, so the merge checks only need to see whether the cigar ends
  // with a match.
  if (!branch.cigar.empty() && Cigar::getOp(branch.cigar.back()) == CIGAR_D) branch.cigar.pop_back();
}

// Upwards from a dangling end to the vertex where it leaves the rest of the
// graph, reversed; a weak edge drops everything below it.  Empty when the
// walk ends at a vertex without a branch.
std::vector<Vertex> traceTailBranch(const SeqKmerGraph& graph, Vertex v, int32_t pruneFactor) {
  std::vector<Vertex> path;
  size_t steps = 0;
  // The steps bound stops the walk on a cycle. A weak in-edge clears what was gathered, so the
  // branch kept is the part above the lowest weak edge.
  while (graph.inDegree(v) == 1 && graph.outDegree(v) < 2 && steps++ <= graph.vertexCount()) {
    const Edge e = *boost::in_edges(v, graph).first;
    if (graph.data(e).pruningMultiplicity() < pruneFactor)
      path.clear();
    else
      path.push_back(v);
    v = graph.source(e);
  }
  path.push_back(v);
  std::reverse(path.begin(), path.end());
  // A walk that ends without reaching a vertex with two or more out-edges has no branch point to
  // merge back to.
  if (graph.outDegree(v) < 2) path.clear();
  return path;
}

std::vector<Vertex> referencePathFrom(const SeqKmerGraph& graph, Vertex v, Vertex branchStart) {
  std::vector<Vertex> path;
  while (path.size() <= graph.vertexCount()) {
    path.push_back(v);
    Vertex next = SeqKmerGraph::null_vertex();
    for (Edge e : graph.outEdges(v))
      if (graph.data(e).isRef) {
        next = graph.target(e);
        break;
      }
    if (next == SeqKmerGraph::null_vertex()) {
      // Off the reference: follow the one way on that does not enter the branch.
      int32_t others = 0;
      for (Edge e : graph.outEdges(v))
        if (graph.target(e) != branchStart) ++others, next = graph.target(e);
      if (others != 1) next = graph.outDegree(v) == 1 ? graph.target(*boost::out_edges(v, graph).first)
                                                      : SeqKmerGraph::null_vertex();
    }
    if (next == SeqKmerGraph::null_vertex()) break;
    v = next;
  }
  return path;
}

// Downwards from a dangling start to the reference vertex it joins, reversed;
// empty when it joins none.
std::vector<Vertex> traceHeadBranch(const SeqKmerGraph& graph, Vertex v, int32_t pruneFactor) {
  std::vector<Vertex> path;
  size_t steps = 0;
  while (!graph.data(v).isRef && graph.outDegree(v) == 1 && steps++ <= graph.vertexCount()) {
    const Edge e = *boost::out_edges(v, graph).first;
    if (graph.data(e).pruningMultiplicity() < pruneFactor)
      path.clear();
    else
      path.push_back(v);
    v = graph.target(e);
  }
  path.push_back(v);
  std::reverse(path.begin(), path.end());
  // The path is kept only if it reaches a reference vertex; then front() is that vertex and back()
  // is the branch's top.
  if (!graph.data(v).isRef) path.clear();
  return path;
}

std::vector<Vertex> referencePathUpFrom(const SeqKmerGraph& graph, Vertex v) {
  std::vector<Vertex> path;
  while (path.size() <= graph.vertexCount()) {
    path.push_back(v);
    Vertex previous = SeqKmerGraph::null_vertex();
    for (Edge e : graph.inEdges(v))
      if (graph.data(e).isRef) {
        previous = graph.source(e);
        break;
      }
    if (previous == SeqKmerGraph::null_vertex()) break;
    v = previous;
  }
  return path;
}

}  // namespace

int32_t mergeDanglingTail(DanglingMerger& merger, const DanglingBranch& branch) {
  SeqKmerGraph& graph = *merger.graph;
  const Cigar& cigar = branch.cigar;
  GRAPH_REQUIRE(!cigar.empty() && Cigar::getOp(cigar.back()) == CIGAR_M);
  const int64_t refLen = cigar.getReferenceLength();
  const int64_t altLen = cigar.getReadLength();
  const int64_t len = static_cast<int64_t>(branch.altBases.size());
  int64_t matched = 0;
  // Counts how many trailing bases of the two strings agree, limited by both lengths and then by
  // the final match length.
  while (matched < refLen && matched < len &&
         branch.refBases[refLen - 1 - matched] == branch.altBases[len - 1 - matched])
    ++matched;
  const int64_t matchingSuffix = std::min<int64_t>(matched, Cigar::getLength(cigar.back()));
  if (matchingSuffix == 0) return 0;
  const bool leadingDeletion =
      Cigar::getOp(cigar.front()) == CIGAR_D && Cigar::getLength(cigar.front()) + matchingSuffix == refLen;
  // Example: refLen 10, altLen 8 and a 3-base suffix give refIndex 7 and altIndex 4. The new edge
  // runs from the last differing alt vertex to the first vertex of the matching reference suffix.
  // A leading deletion that covers the rest of the reference moves the target down by one.
  const int64_t refIndex = refLen - matchingSuffix + (leadingDeletion ? 1 : 0);
  // An edge back into the common vertex would close a cycle.
  if (refIndex == 0 || refIndex >= static_cast<int64_t>(branch.refPath.size())) return 0;
  const int64_t altIndex = std::max<int64_t>(altLen - matchingSuffix - 1, 0);
  if (altIndex >= static_cast<int64_t>(branch.altPath.size())) return 0;
  graph.addEdgeIfAbsent(branch.altPath[altIndex], branch.refPath[refIndex], graph.createEdge(false, 1));
  return 1;
}

int32_t recoverDanglingTail(DanglingMerger& merger, Vertex vertex, int32_t pruneFactor,
                            int32_t minDanglingBranchLength) {
  SeqKmerGraph& graph = *merger.graph;
  GRAPH_REQUIRE(graph.outDegree(vertex) == 0);
  DanglingBranch branch;
  branch.altPath = traceTailBranch(graph, vertex, pruneFactor);
  // altPath includes the branch vertex, so with minDanglingBranchLength 4 the path needs at least
  // 5 vertices. The lower limit of 1 makes sure altPath[1] exists for the next line.
  if (branch.altPath.empty() || graph.isRefSource(branch.altPath.front()) ||
      static_cast<int64_t>(branch.altPath.size()) <= std::max(1, minDanglingBranchLength))
    return 0;
  branch.refPath = referencePathFrom(graph, branch.altPath.front(), branch.altPath[1]);
  branch.altBases = pathBases(graph, branch.altPath, false);
  branch.refBases = pathBases(graph, branch.refPath, false);
  alignBranch(branch);
  if (branch.cigar.empty() || branch.cigar.size() > 3 || Cigar::getOp(branch.cigar.back()) != CIGAR_M) return 0;
  return mergeDanglingTail(merger, branch);
}

int32_t recoverDanglingTails(DanglingMerger& merger, int32_t pruneFactor, int32_t minDanglingBranchLength) {
  SeqKmerGraph& graph = *merger.graph;
  int32_t added = 0;
  // Only edges are added here, so the vertex list can be walked as it is.
  for (Vertex v : graph.vertexRange())
    if (graph.outDegree(v) == 0 && !graph.isRefSink(v))
      added += recoverDanglingTail(merger, v, pruneFactor, minDanglingBranchLength);
  return added;
}

bool extendHeadBranch(DanglingMerger& merger, DanglingBranch& branch, int32_t n) {
  SeqKmerGraph& graph = *merger.graph;
  const int32_t k = graph.kmerSize;
  // r is the reference vertex whose first n bases are put in front of the head's k-mer; it must
  // exist.
  const size_t r = branch.altPath.size() + static_cast<size_t>(n) - 1;
  if (r >= branch.refPath.size()) return false;
  const Vertex start = branch.altPath.back();
  GRAPH_REQUIRE(graph.outDegree(start) == 1);
  branch.altPath.pop_back();
  std::string text(graph.data(branch.refPath[r]).kmer->view().substr(0, static_cast<size_t>(n)));
  text.append(graph.data(start).kmer->view());
  const char* bases = merger.table->keepExtension(std::move(text));
  const Edge out = *boost::out_edges(start, graph).first;
  const int32_t multiplicity = graph.data(out).multiplicity;
  Vertex below = graph.target(out);
  graph.removeEdge(out);
  // The head's out-edge is removed and replaced by n vertices built from the k-mers at offsets n
  // down to 1 of the extended text. Each is linked downward with the old edge's multiplicity, so
  // altPath grows by n − 1 entries.
  for (int32_t i = n; i >= 1; --i) {
    const int32_t id = merger.table->intern(bases + i, k, KmerTable::hashOf(bases + i, k));
    const Vertex v = graph.addKmerVertex(merger.table->kmer(id), id);
    const Edge e = graph.addEdgeIfAbsent(v, below, graph.createEdge(false, 1));
    graph.data(e).multiplicity = multiplicity;
    branch.altPath.push_back(v);
    below = v;
  }
  return true;
}

int32_t mergeDanglingHead(DanglingMerger& merger, DanglingBranch& branch) {
  SeqKmerGraph& graph = *merger.graph;
  GRAPH_REQUIRE(!branch.cigar.empty() && Cigar::getOp(branch.cigar.front()) == CIGAR_M);
  const int32_t matchLength = static_cast<int32_t>(Cigar::getLength(branch.cigar.front()));
  if (matchLength == 0) return 0;
  // Example: with no limit set, a 50-base match and k = 25 allow 2 mismatches.
  const int32_t maxMismatches =
      merger.maxMismatchesInHead >= 1 ? merger.maxMismatchesInHead : std::max(1, matchLength / graph.kmerSize);
  int32_t mismatches = 0;
  int64_t index = -1;
  for (int32_t j = 0; j < matchLength; ++j) {
    if (branch.refBases[j] == branch.altBases[j]) continue;
    index = j;
    if (++mismatches > maxMismatches) return 0;
  }
  // index is the last mismatch; −1 (no mismatch) or 0 cannot be merged, and refPath[index + 1]
  // must exist.
  if (index <= 0 || index >= static_cast<int64_t>(branch.refPath.size()) - 1) return 0;
  // A mismatch can fall inside the head's expanded k-mer, past altPath's end. Example: altPath
  // size 5 and index 6 give n = 3, which lengthens altPath to 7.
  if (index >= static_cast<int64_t>(branch.altPath.size()) &&
      !extendHeadBranch(merger, branch, static_cast<int32_t>(index - static_cast<int64_t>(branch.altPath.size()) + 2)))
    return 0;
  // The edge leads from the reference vertex just above the mismatch down into the branch.
  graph.addEdgeIfAbsent(branch.refPath[index + 1], branch.altPath[index], graph.createEdge(false, 1));
  return 1;
}

int32_t recoverDanglingHead(DanglingMerger& merger, Vertex vertex, int32_t pruneFactor,
                            int32_t minDanglingBranchLength) {
  SeqKmerGraph& graph = *merger.graph;
  DanglingBranch branch;
  branch.altPath = traceHeadBranch(graph, vertex, pruneFactor);
  if (branch.altPath.empty() || graph.isRefSink(branch.altPath.front()) ||
      static_cast<int64_t>(branch.altPath.size()) <= minDanglingBranchLength)
    return 0;
  branch.refPath = referencePathUpFrom(graph, branch.altPath.front());
  branch.altBases = pathBases(graph, branch.altPath, true);
  branch.refBases = pathBases(graph, branch.refPath, true);
  alignBranch(branch);
  if (branch.cigar.empty() || branch.cigar.size() > 3 || Cigar::getOp(branch.cigar.front()) != CIGAR_M) return 0;
  return mergeDanglingHead(merger, branch);
}

int32_t recoverDanglingHeads(DanglingMerger& merger, int32_t pruneFactor, int32_t minDanglingBranchLength) {
  SeqKmerGraph& graph = *merger.graph;
  // Heads are collected first because extendHeadBranch adds vertices and removes edges while the
  // list is walked.
  std::vector<Vertex> heads;
  for (Vertex v : graph.vertexRange())
    if (graph.inDegree(v) == 0 && !graph.isRefSource(v)) heads.push_back(v);
  int32_t added = 0;
  for (Vertex v : heads) added += recoverDanglingHead(merger, v, pruneFactor, minDanglingBranchLength);
  return added;
}

}  // namespace GRAPH

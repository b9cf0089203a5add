// Candidate haplotype sequences read off assembly graphs.
//
//   std::vector<GRAPH::AssemblyPath> paths;
//   GRAPH::findKBestPaths(sequenceGraph, 128, paths);       // best first
//   if (GRAPH::enumerateKmerPaths(pathGraph, paths, false) != GRAPH::PathEnumeration::Complete) ...
//
// findKBestPaths ranks the paths from the reference source to the reference
// sink by how strongly the reads support each branch: a path's score is the
// sum over its edges of log10(w(e) / W), W being the weight of the edges
// leaving the same vertex that lead to the sink, and w = max(multiplicity,
// 0.5).  enumerateKmerPaths lists, unscored, every path of a k-mer path
// graph; their number grows as the product of the graph's branchings, so
// the listing stops at kMaxEnumeratedPaths and says so.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/graph/AssemblyGraph.h"
#include "algo/assembler/pathgraph/KmerPathGraph.h"

namespace GRAPH {

struct AssemblyPath {
  double score = 0;  // log10 of the path's branch probability
  std::string bases;
  bool isRef = false;   // every edge and the last vertex on the reference
  bool isStart = true;  // starts at the reference start
  bool isEnd = true;    // ends at the reference end
};

// `out` receives at most k paths from the reference source to the reference
// sink, best first; among equal scores (rounded to 1e-8) the order is that
// of the merge heap.  Both reference ends must exist and the graph must be
// acyclic.
void findKBestPaths(const SequenceGraph& graph, int32_t k, std::vector<AssemblyPath>& out);

// More paths than the multi-k-mer assembler can align (it keeps at most
// 128 haplotypes), yet few enough to list in a few milliseconds.
inline constexpr size_t kMaxEnumeratedPaths = 4096;

enum class PathEnumeration {
  Complete,
  TooManyPaths,  // some start k-mer has more than kMaxEnumeratedPaths paths
  Cycle,         // a path returns to a k-mer it passed
};

// Appends every path of every start k-mer (valid, without in-paths), grouped
// by start k-mer in k-mer order.  Anything but Complete leaves `out` as it
// was.  With debug each k-mer's paths are printed to standard error.
[[nodiscard]] PathEnumeration enumerateKmerPaths(const KmerPathGraph& graph, std::vector<AssemblyPath>& out,
                                                 bool debug);

}  // namespace GRAPH

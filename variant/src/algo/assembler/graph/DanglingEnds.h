// Reattaches dangling ends of a read-threading graph to its reference path.
//
//   GRAPH::DanglingMerger merger{-1, &table, &graph};
//   GRAPH::recoverDanglingTails(merger, pruneFactor, minDanglingBranchLength);
//   GRAPH::recoverDanglingHeads(merger, pruneFactor, minDanglingBranchLength);
//
// A read carrying a variant near its end leaves a branch that never rejoins
// the reference (a tail) or that starts off it (a head): the read shares no
// whole k-mer with the reference beyond the variant.  Each branch is aligned
// with Smith-Waterman against the reference path beside it; a simple enough
// alignment earns one new edge where the branch agrees with the reference
// again.  The graph must be acyclic.  Head extensions intern new k-mers into
// the table, whose extension strings keep their bases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/graph/AssemblyGraph.h"
#include "algo/assembler/kmer/KmerTable.h"

namespace GRAPH {

struct DanglingMerger {
  // Mismatches allowed in a head's matched prefix; below 1, derived from the
  // prefix length (one per k-mer, at least one).
  int32_t maxMismatchesInHead = -1;
  KmerTable* table = nullptr;
  SeqKmerGraph* graph = nullptr;
};

struct DanglingBranch {
  // Tail: from the common vertex on the reference side (index 0) down to the
  // branch end.  Head: from the reference vertex where it joins (index 0)
  // back up to the branch start.
  std::vector<SeqKmerGraph::Vertex> altPath;
  std::vector<SeqKmerGraph::Vertex> refPath;  // from the same index-0 vertex, downwards (tail) or upwards (head)
  std::string altBases;
  std::string refBases;
  Cigar cigar;  // altBases against refBases, one trailing deletion removed
};

// Each returns how many edges it added.
int32_t recoverDanglingTails(DanglingMerger& merger, int32_t pruneFactor, int32_t minDanglingBranchLength);
// The heads are listed before any is repaired: extensions add vertices.
int32_t recoverDanglingHeads(DanglingMerger& merger, int32_t pruneFactor, int32_t minDanglingBranchLength);
// 1 when an edge was added, else 0 with the graph unchanged.
int32_t recoverDanglingTail(DanglingMerger& merger, SeqKmerGraph::Vertex vertex, int32_t pruneFactor,
                            int32_t minDanglingBranchLength);
int32_t recoverDanglingHead(DanglingMerger& merger, SeqKmerGraph::Vertex vertex, int32_t pruneFactor,
                            int32_t minDanglingBranchLength);
int32_t mergeDanglingTail(DanglingMerger& merger, const DanglingBranch& branch);
int32_t mergeDanglingHead(DanglingMerger& merger, DanglingBranch& branch);
// Replaces the branch start by n vertices whose k-mers continue it upstream
// with reference bases; false (nothing changed) when the reference path is
// too short.
bool extendHeadBranch(DanglingMerger& merger, DanglingBranch& branch, int32_t n);

}  // namespace GRAPH

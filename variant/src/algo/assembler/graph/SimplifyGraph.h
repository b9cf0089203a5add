// Simplification of a sequence graph before its paths are read: linear
// chains become single vertices, bases the branches of a bubble or of a set
// of tails share are pulled out, predecessors spelling the same bases are
// merged, and all of it is repeated until nothing changes.
//
//   if (!GRAPH::simplifyGraph(false, graph, "sequenceGraph.25.1_", INT32_MAX)) ...  // did not settle
//
// Every step keeps the bases spelled along the paths it rewires.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "algo/assembler/graph/AssemblyGraph.h"

namespace GRAPH {

// Cycles after which simplification gives up: numbered 0 to 100, so at most
// 101 run.
inline constexpr int32_t kMaxSimplifyCycles = 101;

// zipChains, then cycles of simplifyGraphOnce until one changes nothing
// (true), maxCycles have run (true), a cycle from the seventh on leaves the
// graph as the one before it (true), or cycle 101 would begin (false; with
// debug a warning and the graph written to namePrefix + "debugMeMark.dot").
// With debug every cycle dumps the graph after each stage to `stream`.
bool simplifyGraph(bool debug, SequenceGraph& graph, const std::string& namePrefix, int32_t maxCycles,
                   FILE* stream = stderr);
// One cycle: diamonds, tails, suffix splitting, suffix merging, zipping.
// Without debug it ends after the first stage that changed something; true
// when anything changed.
bool simplifyGraphOnce(SequenceGraph& graph, int32_t cycle, const std::string& namePrefix, bool debug,
                       FILE* stream = stderr);
// Merges each maximal linear chain into one vertex; a chain never crosses a
// change of the reference flag.  True when anything was merged.
bool zipChains(SequenceGraph& graph);
// Predecessors of v with equal sequences, each leading only to v and each
// with an in-edge, become one vertex spelling their sequence and v's.
bool mergeSuffixes(SequenceGraph& graph, SequenceGraph::Vertex v);
// Same k-mer size, vertex ids in the same order, edges in the same order
// with the same values between the same positions.
bool sameGraph(const SequenceGraph& a, const SequenceGraph& b);
std::unique_ptr<SequenceGraph> cloneGraph(const SequenceGraph& graph);
// "C ", the name and the graph's dot text, when debug.
void dumpSimplification(const SequenceGraph& graph, const std::string& name, bool debug, FILE* stream = stderr);

}  // namespace GRAPH

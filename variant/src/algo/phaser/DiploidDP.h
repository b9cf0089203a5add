// Two haplotypes read off a region's feature graph: a dynamic programming
// over the loci (windows) in order whose states are unordered pairs of
// vertices, scored by the read threads that agree with at least one of the
// two paths, with a penalty where a path crosses a gap of the graph.  The
// best final state is accepted only when the threads that support exactly
// one haplotype are balanced between the two.
//
//   std::vector<std::vector<Feature>> dipHaps;
//   std::vector<uint8_t> shared;
//   std::vector<std::set<size_t>> hapThreads;
//   if (callDipoldyByDP(rg, dipHaps, shared, hapThreads)) { /* dipHaps[0], dipHaps[1] */ }
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "algo/phaser/FeatureGraph.h"

namespace phaser {

// Threads that supports only the first and only the second haplotype pass
// the balance test when z = 2 (n/2 - min(a, b)) / sqrt(n) < 3, n = a + b > 0.
bool balancedSupport(int onlyFirst, int onlySecond);

// True on success, with one Feature per locus in each of dipHaps[0] and
// dipHaps[1], sharedVertex[k] = 1 where both paths pass the same vertex and
// the supporting threads of each haplotype.  On failure dipHaps is empty and
// the other outputs are untouched.
bool callDipoldyByDP(const RegionGraph& rg, std::vector<std::vector<Feature>>& dipHaps,
                     std::vector<uint8_t>& sharedVertex, std::vector<std::set<size_t>>& hapThreads);

}  // namespace phaser

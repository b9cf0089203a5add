// Clustering of breakend signatures into structural-variant candidates.
//
//   SvCluster c{&contigs, &param, pool};
//   std::sort(sigs.begin(), sigs.end(), signatureBefore);
//   c.cluster(sigs, cands);         // groups clustered on the pool
//   c.generateFromBnds(cands);      // insertions whose bases align elsewhere
//
// Signatures of one event in different reads merge (closest pairs first)
// unless a read supports both sides: one read never counts twice.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "algo/sv/SvSignature.h"

class thread_coop;

struct SvCluster {
  const SvContigs* contigs = nullptr;
  const SvParam* param = nullptr;
  thread_coop* pool = nullptr;

  // How far apart two signatures or candidates lie (their edges only):
  // 1000 for different kinds, contigs or orientations.
  double distance(const SvEdge& x, const SvEdge& y) const;
  // Sorted signatures in, candidates appended group by group.
  void cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidateWithReads>& out) const;
  void clusterFine(const std::deque<SvEdgeSignature>& sigs, size_t begin, size_t end,
                   std::deque<SVCandidateWithReads>& out) const;
  // Adds an insertion candidate at the site an aligned piece's two
  // junctions link it to; returns how many were made.
  int32_t generateFromBnds(std::deque<SVCandidateWithReads>& cands) const;
};

// Candidate indexes by breakend position, per contig.
class SvBreakendIndex {
 public:
  SvBreakendIndex(const std::deque<SVCandidateWithReads>& cands, size_t contigCount);
  void add(int32_t i);
  // Candidates with a breakend in [lo, hi] on contig tid.
  void query(int32_t tid, uint32_t lo, uint32_t hi, std::set<int32_t>& out, bool splitOnly) const;

 private:
  const std::deque<SVCandidateWithReads>& cands_;
  std::vector<std::map<uint32_t, std::vector<int32_t>>> maps_;
};

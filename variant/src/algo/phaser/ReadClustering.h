// Clustering the reads of one window by the alleles they show: farthest-
// first seeding with majority-vote refinement, then pruning of centres that
// hold too few reads.  A read (and a centre) is one allele code per window
// locus: -1 no call, 0 reference, k the k-th alternate base.
#pragma once

#include <vector>

namespace phaser {

using AlleleCodes = std::vector<int>;

// Loci where both are calls and differ.
int mismatchCount(const AlleleCodes& a, const AlleleCodes& b);

// Nearest centre of every read (-1 on a tie) and the distance to it.
void assignReads(const std::vector<AlleleCodes>& reads, const std::vector<AlleleCodes>& centres,
                 std::vector<int>& assignment, std::vector<int>& distance);

// Each centre becomes the majority code of its reads at every locus (0
// where none of them has a call).
void updateCenters(const std::vector<AlleleCodes>& reads, std::vector<AlleleCodes>& centres,
                   const std::vector<int>& assignment);

void clusterReads(int maxCenters, int maxPasses, const std::vector<AlleleCodes>& reads,
                  std::vector<AlleleCodes>& centres, std::vector<int>& assignment, std::vector<int>& distance);

}  // namespace phaser

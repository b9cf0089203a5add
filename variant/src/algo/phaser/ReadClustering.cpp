/*
 * Groups a window's reads into haplotype centres by their allele codes. clusterReads seeds with
 * the read that has the most calls, then repeatedly adds the read farthest from its centre,
 * refining through updateCenters and assignReads until the distance sum stops falling. It then
 * drops centres holding under a tenth of the assigned reads and assigns once more. Ties leave a
 * read unassigned (-1), and such reads shape no centre.
 */
#include "algo/phaser/ReadClustering.h"

#include <algorithm>
#include <array>

namespace phaser {

namespace {

bool hasNoCall(const AlleleCodes& c) { return std::find(c.begin(), c.end(), -1) != c.end(); }

int64_t distanceSum(const std::vector<int>& distance) {
  int64_t s = 0;
  for (int d : distance) s += d;
  return s;
}

}  // namespace

int mismatchCount(const AlleleCodes& a, const AlleleCodes& b) {
  int m = 0;
  // Only the common prefix is compared. {0,1,-1} against {0,0,1} gives 1.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m += a[i] != -1 && b[i] != -1 && a[i] != b[i];
  return m;
}

void assignReads(const std::vector<AlleleCodes>& reads, const std::vector<AlleleCodes>& centres,
                 std::vector<int>& assignment, std::vector<int>& distance) {
  assignment.assign(reads.size(), -1);
  distance.assign(reads.size(), 0);
  if (centres.empty()) return;
  for (size_t r = 0; r < reads.size(); ++r) {
    int best = 0;
    for (size_t c = 0; c < centres.size(); ++c) {
      const int m = mismatchCount(reads[r], centres[c]);
      // A tie with the current best marks the read -1, and a later strictly closer centre claims
      // it again. Distances of 2, 2 and 1 give centre 2; distances of 1 and 1 give -1 with
      // distance 1.
      if (c == 0 || m < best) {
        assignment[r] = int(c);
        best = m;
      } else if (m == best) {
        assignment[r] = -1;
      }
    }
    distance[r] = best;
  }
}

void updateCenters(const std::vector<AlleleCodes>& reads, std::vector<AlleleCodes>& centres,
                   const std::vector<int>& assignment) {
  for (size_t c = 0; c < centres.size(); ++c) {
    const size_t L = centres[c].size();
    std::vector<std::array<int, 4>> tally(L, {0, 0, 0, 0});
    for (size_t r = 0; r < reads.size(); ++r) {
      if (assignment[r] != int(c)) continue;
      for (size_t i = 0; i < L && i < reads[r].size(); ++i)
        if (reads[r][i] >= 0 && reads[r][i] < 4) ++tally[i][reads[r][i]];
    }
    for (size_t i = 0; i < L; ++i)
      centres[c][i] = int(std::max_element(tally[i].begin(), tally[i].end()) - tally[i].begin());
  }
}

void clusterReads(int maxCenters, int maxPasses, const std::vector<AlleleCodes>& reads,
                  std::vector<AlleleCodes>& centres, std::vector<int>& assignment, std::vector<int>& distance) {
  centres.clear();
  assignment.clear();
  distance.clear();
  if (reads.empty()) return;
  size_t seed = 0;
  int mostCalls = -1;
  for (size_t r = 0; r < reads.size(); ++r) {
    // The seed is the first read with the most calls, since only a strictly larger count replaces
    // it.
    const int calls = int(std::count_if(reads[r].begin(), reads[r].end(), [](int c) { return c != -1; }));
    if (calls > mostCalls) {
      mostCalls = calls;
      seed = r;
    }
  }
  auto addCentre = [&](const AlleleCodes& c) {
    centres.push_back(c);
    assignReads(reads, centres, assignment, distance);
    // A centre copied from a read with no-calls gets them filled by one update and reassignment.
    if (hasNoCall(centres.back())) {
      updateCenters(reads, centres, assignment);
      assignReads(reads, centres, assignment, distance);
    }
  };
  addCentre(reads[seed]);
  while (true) {
    const size_t far = size_t(std::max_element(distance.begin(), distance.end()) - distance.begin());
    // The loop stops once every read matches its centre, or when maxCenters is reached; a
    // maxCenters of 1 or less keeps only the seed.
    if (distance[far] == 0 || int(centres.size()) >= maxCenters) break;
    addCentre(reads[far]);
    const int64_t s0 = distanceSum(distance);
    if (s0 == 0) continue;
    for (int pass = 0; pass < maxPasses; ++pass) {
      updateCenters(reads, centres, assignment);
      assignReads(reads, centres, assignment, distance);
      const int64_t s = distanceSum(distance);
      // Each pass is compared with the sum right after the centre was added (s0), not with the
      // previous pass, and at most maxPasses passes run.
      if (s == 0 || s >= s0) break;
    }
  }
  std::vector<int> counts(centres.size(), 0);
  int assigned = 0;
  for (int a : assignment)
    if (a >= 0) ++counts[a], ++assigned;
  std::vector<AlleleCodes> kept;
  for (size_t c = 0; c < centres.size(); ++c)
    if (counts[c] >= 0.1 * assigned) kept.push_back(std::move(centres[c]));
  centres = std::move(kept);
  assignReads(reads, centres, assignment, distance);
}

}  // namespace phaser

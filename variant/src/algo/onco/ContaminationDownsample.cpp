/*
 * Chooses which reads to drop at one site so that a given number of reads leaves the counts, in
 * three steps. First, each read is given the allele its likelihood row clearly favours and reads
 * are counted per allele. Next, a target set of counts is chosen by trying removals from one
 * allele or split over two. Last, a keep mask is drawn per read to reach that target.
 */
#include "algo/onco/ContaminationDownsample.h"

#include <algorithm>
#include <cmath>

// Example: row {-0.1, -0.5, -1.0}: column 1 becomes second, column 2 beats neither, and best 0
// leads second by 0.4 > 0.2, giving 0; with a single allele no second exists and the result is -1.
int32_t contaminationAllele(const double* row, int32_t nAllele) {
  constexpr double kTie = 1e-4;
  int32_t best = 0, second = -1;
  for (int32_t a = 1; a < nAllele; ++a) {
    if (row[a] > row[best] + kTie) {
      second = best;
      best = a;
    } else if (second < 0 || row[a] > row[second] + kTie) {
      second = a;
    }
  }
  if (second < 0) return -1;
  return row[best] - row[second] > 0.2 ? best : -1;
}

std::vector<int32_t> alleleCounts(const std::vector<int32_t>& allele, int32_t nAllele) {
  std::vector<int32_t> counts(size_t(nAllele), 0);
  for (int32_t a : allele)
    if (a >= 0 && a < nAllele) ++counts[size_t(a)];
  return counts;
}

namespace {

int64_t score(const std::vector<int32_t>& counts) {
  int64_t sum = 0, first = 0, second = 0;
  for (int32_t c : counts) {
    sum += c;
    if (c > first) {
      second = first;
      first = c;
    } else if (c > second) {
      second = c;
    }
  }
  // Counts {10, 6, 2}: sum 18, first 10, second 6, so min(8, 6) = 6; the score is small when one
  // allele holds nearly all reads or two hold them about equally.
  return std::min(sum - first, sum - 2 * second);
}

}  // namespace

std::vector<int32_t> contaminationTarget(const std::vector<int32_t>& counts, const std::vector<int32_t>& order,
                                         int32_t remove) {
  std::vector<int32_t> target = counts;
  if (remove < 1) return target;
  int64_t best = score(counts);
  // With an odd count a pair loses only 2 × half: remove = 5 takes 2 from each of the two alleles,
  // 4 in all.
  const int32_t half = remove / 2;
  std::vector<int32_t> trial;
  for (int32_t i : order)
    for (int32_t j : order) {
      trial = counts;
      if (i == j) {
        trial[size_t(i)] = std::max(0, trial[size_t(i)] - remove);
      } else {
        trial[size_t(i)] = std::max(0, trial[size_t(i)] - half);
        trial[size_t(j)] = std::max(0, trial[size_t(j)] - half);
      }
      const int64_t s = score(trial);
      if (s < best) {
        best = s;
        target = trial;
      }
    }
  return target;
}

std::vector<bool> thinReads(const std::vector<int32_t>& allele, const std::vector<int32_t>& counts,
                            const std::vector<int32_t>& target, bool random) {
  const size_t n = counts.size();
  std::vector<int32_t> toRemove(n), seed(n), remaining(counts);
  for (size_t a = 0; a < n; ++a) {
    toRemove[a] = counts[a] - target[a];
    // Wrapping 32-bit arithmetic, as the generator was defined.
    seed[a] = int32_t(uint32_t(counts[a]) * 32719u + uint32_t(toRemove[a]));
  }
  std::vector<bool> keep(allele.size(), true);
  for (size_t r = 0; r < allele.size(); ++r) {
    const int32_t a = allele[r];
    if (a < 0 || size_t(a) >= n) continue;
    if (!random) {
      if (toRemove[size_t(a)] > 0) {
        keep[r] = false;
        --toRemove[size_t(a)];
      }
      continue;
    }
    if (toRemove[size_t(a)] <= 0) {
      --remaining[size_t(a)];
      continue;
    }
    const int32_t m = remaining[size_t(a)];
    // A read of an allele still owing removals is dropped when this draw modulo the allele's
    // remaining reads falls below its removals left; the reduced draw seeds the allele's next
    // draw.
    const int32_t v = int32_t(uint32_t(seed[size_t(a)]) * 32719u + 32722u) % 32749;
    seed[size_t(a)] = v % m;
    remaining[size_t(a)] = m - 1;
    if (v % m < toRemove[size_t(a)]) {
      keep[r] = false;
      --toRemove[size_t(a)];
    }
  }
  return keep;
}

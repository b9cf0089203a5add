// The persistence extremum finder against a brute-force sweep that relabels
// every position of a dying basin (instead of only its edges), on worked
// sequences and on random ones full of ties.
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "external/persistence1d/PersistenceFinder.h"

namespace {

struct BrutePair {
  int32_t minPos, maxPos;
  float persistence;
  bool operator==(const BrutePair& o) const {
    return std::tie(minPos, maxPos, persistence) == std::tie(o.minPos, o.maxPos, o.persistence);
  }
};

// Basins as full label arrays: a position joins the basin of a visited
// neighbour; a position between two basins merges them, the basin with the
// higher minimum (on a tie, the one whose minimum lies further right) dying
// with its minimum paired to the joining position.
std::pair<int32_t, std::vector<BrutePair>> bruteForce(const std::vector<float>& v) {
  const int32_t n = int32_t(v.size());
  std::vector<int32_t> order(size_t(n), 0);
  for (int32_t i = 0; i < n; ++i) order[size_t(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return v[size_t(a)] < v[size_t(b)]; });
  std::vector<int32_t> label(size_t(n), -1);
  std::vector<int32_t> minOf;  // basin -> its minimum's position
  std::vector<BrutePair> pairs;
  for (int32_t i : order) {
    const int32_t l = i > 0 ? label[size_t(i - 1)] : -1;
    const int32_t r = i + 1 < n ? label[size_t(i + 1)] : -1;
    if (l < 0 && r < 0) {
      label[size_t(i)] = int32_t(minOf.size());
      minOf.push_back(i);
    } else if (l < 0 || r < 0 || l == r) {
      label[size_t(i)] = l < 0 ? r : l;
    } else {
      const int32_t ml = minOf[size_t(l)], mr = minOf[size_t(r)];
      const bool leftDies = v[size_t(ml)] > v[size_t(mr)] || (v[size_t(ml)] == v[size_t(mr)] && ml > mr);
      const int32_t dead = leftDies ? l : r, alive = leftDies ? r : l;
      const int32_t young = v[size_t(ml)] > v[size_t(mr)] ? ml : mr;
      int32_t lo = young, hi = i;
      if (v[size_t(lo)] > v[size_t(hi)] || (v[size_t(lo)] == v[size_t(hi)] && lo > hi)) std::swap(lo, hi);
      pairs.push_back({lo, hi, v[size_t(hi)] - v[size_t(lo)]});
      for (int32_t& x : label)
        if (x == dead) x = alive;
      label[size_t(i)] = alive;
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const BrutePair& a, const BrutePair& b) {
    return a.persistence != b.persistence ? a.persistence < b.persistence : a.minPos < b.minPos;
  });
  return {n ? order[0] : -1, pairs};
}

std::vector<BrutePair> pairsOf(const PersistenceFinder& f) {
  std::vector<BrutePair> out;
  for (const auto& p : f.Pairs) out.push_back({p.MinPos, p.MaxPos, p.PersistenceValue});
  return out;
}

TEST(PersistenceFinder, WorkedSequences) {
  struct Case {
    std::vector<float> values;
    int global;
    std::vector<BrutePair> pairs;
  } cases[] = {
      {{}, -1, {}},
      {{3}, 0, {}},
      {{1, 2, 3, 4}, 0, {}},
      {{4, 3, 2, 1}, 3, {}},
      {{1, 0, 1, 0, 1}, 1, {{3, 2, 1}}},
      {{2, 2, 2}, 0, {}},
      {{0, 5, 1, 3, 2, 4}, 0, {{4, 3, 1}, {2, 1, 4}}},
  };
  for (const Case& c : cases) {
    PersistenceFinder f;
    EXPECT_EQ(f.Run(c.values), !c.values.empty());
    EXPECT_EQ(f.GetGlobalMinimumIndex(), c.global);
    EXPECT_EQ(pairsOf(f), c.pairs) << c.values.size();
  }
}

TEST(PersistenceFinder, EqualsBruteForceOnRandomSequencesWithTies) {
  std::mt19937 rng(20261213);
  PersistenceFinder f;  // reused: every run starts afresh
  for (int trial = 0; trial < 400; ++trial) {
    const int n = 1 + int(rng() % 300);
    const int levels = 2 + int(rng() % 12);
    std::vector<float> v(size_t(n), 0);
    for (float& x : v) x = float(rng() % unsigned(levels)) * 0.25f;
    ASSERT_TRUE(f.Run(v));
    const auto [global, pairs] = bruteForce(v);
    ASSERT_EQ(f.GetGlobalMinimumIndex(), global) << trial;
    ASSERT_EQ(pairsOf(f), pairs) << trial;
    EXPECT_TRUE(f.Components.front().Alive);
  }
}

}  // namespace

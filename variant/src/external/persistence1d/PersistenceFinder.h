// Local minima of a sequence ranked by topological persistence.
//
//   PersistenceFinder finder;
//   finder.Run(values);                         // false for an empty sequence
//   int deepest = finder.GetGlobalMinimumIndex();
//   for (const auto& p : finder.Pairs) ...      // ascending persistence
//
// A sweep visits the positions from the lowest value up (equal values left to
// right); each unvisited stretch that a position starts is a basin, and a
// position that touches two basins joins them: the basin with the higher
// minimum dies and is reported as a pair (its minimum, the joining position,
// the rise between them).  Every local minimum but the global one ends in
// exactly one pair.  One sort and one linear sweep; only the edge entries of
// Owner are kept current, so a join costs O(1).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <vector>

class PersistenceFinder {
 public:
  struct IndexedValue {
    int32_t Index;
    float Value;
  };
  struct Component {
    int32_t LeftEdge;
    int32_t RightEdge;
    int32_t MinPos;
    float MinValue;
    bool Alive;
  };
  struct Pair {
    int32_t MinPos;
    int32_t MaxPos;
    float PersistenceValue;
  };

  std::vector<float> Values;
  std::vector<IndexedValue> Order;
  std::vector<int32_t> Owner;
  std::vector<Component> Components;
  std::vector<Pair> Pairs;
  uint32_t ComponentCount = 0;

  bool Run(const std::vector<float>& data) {
    Values = data;
    const size_t n = Values.size();
    Order.clear();
    Order.reserve(n);
    Owner.assign(n, -1);
    Components.clear();
    Components.reserve(n / 20 + 1);
    Pairs.clear();
    Pairs.reserve(n / 20 + 1);
    ComponentCount = 0;
    if (Values.empty()) return false;
    for (size_t i = 0; i < n; ++i) Order.push_back({int32_t(i), Values[i]});
    std::sort(Order.begin(), Order.end(), [](const IndexedValue& a, const IndexedValue& b) {
      return a.Value != b.Value ? a.Value < b.Value : a.Index < b.Index;
    });
    Sweep();
    std::sort(Pairs.begin(), Pairs.end(), [](const Pair& a, const Pair& b) {
      return a.PersistenceValue != b.PersistenceValue ? a.PersistenceValue < b.PersistenceValue
                                                      : a.MinPos < b.MinPos;
    });
    return true;
  }

  int GetGlobalMinimumIndex() const {
    if (Components.empty()) return -1;
    assert(Components.front().Alive && "Components.front().Alive");
    return Components.front().MinPos;
  }

 private:
  void Sweep() {
    const int32_t n = int32_t(Values.size());
    if (n == 1) {
      Create(0);
      return;
    }
    for (const IndexedValue& entry : Order) {
      const int32_t i = entry.Index;
      if (i == 0) {
        if (Owner[1] == -1) Create(0);
        else Grow(Owner[1], 0);
      } else if (i == n - 1) {
        if (Owner[size_t(n - 2)] == -1) Create(i);
        else Grow(Owner[size_t(n - 2)], i);
      } else {
        const int32_t left = Owner[size_t(i - 1)], right = Owner[size_t(i + 1)];
        if (left == -1 && right == -1) {
          Create(i);
        } else if (left == -1 || right == -1) {
          Grow(left == -1 ? right : left, i);
        } else {
          const Component& l = Components[size_t(left)];
          const Component& r = Components[size_t(right)];
          AddPair(l.MinValue > r.MinValue ? l.MinPos : r.MinPos, i);
          Join(left, right);
          Owner[size_t(i)] = Owner[size_t(i - 1)];
        }
      }
    }
  }

  void Create(int32_t i) {
    Components.push_back({i, i, i, Values[size_t(i)], true});
    Owner[size_t(i)] = int32_t(ComponentCount);
    ++ComponentCount;
  }

  void Grow(int32_t c, int32_t i) {
    Component& comp = Components[size_t(c)];
    if (i + 1 == comp.LeftEdge) comp.LeftEdge = i;
    else if (i - 1 == comp.RightEdge) comp.RightEdge = i;
    Owner[size_t(i)] = c;
  }

  void Join(int32_t a, int32_t b) {
    const Component& ca = Components[size_t(a)];
    const Component& cb = Components[size_t(b)];
    const bool aSurvives = ca.MinValue != cb.MinValue ? ca.MinValue < cb.MinValue : a < b;
    const int32_t survivor = aSurvives ? a : b, dead = aSurvives ? b : a;
    Component& s = Components[size_t(survivor)];
    Component& d = Components[size_t(dead)];
    d.Alive = false;
    Owner[size_t(d.LeftEdge)] = survivor;
    Owner[size_t(d.RightEdge)] = survivor;
    if (s.MinPos > d.MinPos) s.LeftEdge = d.LeftEdge;
    else s.RightEdge = d.RightEdge;
  }

  void AddPair(int32_t a, int32_t b) {
    int32_t minPos, maxPos;
    if (Values[size_t(a)] > Values[size_t(b)]) {
      minPos = b;
      maxPos = a;
    } else if (Values[size_t(b)] > Values[size_t(a)]) {
      minPos = a;
      maxPos = b;
    } else {
      minPos = std::min(a, b);
      maxPos = std::max(a, b);
    }
    Pairs.push_back({minPos, maxPos, Values[size_t(maxPos)] - Values[size_t(minPos)]});
  }
};

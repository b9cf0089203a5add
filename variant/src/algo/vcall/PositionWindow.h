// Per-position values of a caller engine that follow its active regions:
// read depths (DepthWindow) and raw activity probabilities (ProbWindow).
//
// Usage, per shard:
//   depth.reset(windowStart, width);  probs.reset(windowStart);
//   depth.set(from, to, depths);      probs.set(from, to, rawProbs);
//   int32_t mean = depth.minWindowMean(region.start, region.end);
//   probs.copyRange(paddedStart, paddedEnd, out);
//   depth.advance(region.end);        probs.advance(region.end);
//
// Each window keeps a double-ended queue of the positions from its start to
// the end of the last set(); advance() drops the front, so memory follows the
// region in use, not the shard.  Single-threaded, owned by one engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// A queue of values for the positions [start, start + size).
template <typename T>
class PositionWindow {
 public:
  uint32_t start() const { return start_; }
  size_t size() const { return values_.size(); }
  // The value of pos, 0 outside the window.
  T at(uint32_t pos) const { return pos >= start_ && pos - start_ < values_.size() ? values_[pos - start_] : T(); }

 protected:
  void restart(uint32_t pos) {
    start_ = pos;
    values_.clear();
  }
  // Drops the values of positions before pos; a pos at or before the start
  // changes nothing.
  void dropBefore(uint32_t pos) {
    if (start_ >= pos) return;
    const uint64_t drop = pos - start_;
    if (drop >= values_.size()) values_.clear();
    else values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(drop));
    start_ = pos;
  }
  // The window becomes exactly [start, to), new cells 0, and the values of
  // [from, to) are stored; those before the start are not kept.
  void store(uint32_t from, uint32_t to, const T* v) {
    values_.resize(to > start_ ? to - start_ : 0, T());
    for (uint32_t p = std::max(from, start_); p < to; ++p) values_[p - start_] = v[p - from];
  }

  std::deque<T> values_;
  uint32_t start_ = 0;
};

// Read depth per position, with the smallest mean over sliding windows of a
// fixed width.  The window keeps half a width before the positions it is
// advanced to, so that windows centred on them are complete.
class DepthWindow : public PositionWindow<int32_t> {
 public:
  // Empties the window; it starts half a width before pos (0 at the latest).
  void reset(uint32_t pos, int32_t width);
  void advance(uint32_t pos);
  void set(uint32_t from, uint32_t to, const int32_t* depths) { store(from, to, depths); }
  // Over the windows of `width` positions centred on from..to (inclusive,
  // clipped to the complete windows held), the smallest summed depth divided
  // by the width, rounded up; 0 when no window fits.
  int32_t minWindowMean(uint32_t from, uint32_t to) const;
  int32_t width() const { return width_; }

 private:
  uint32_t halfBefore(uint32_t pos) const;
  int32_t width_ = 0;
};

// Raw activity probability per position.
class ProbWindow : public PositionWindow<double> {
 public:
  void reset(uint32_t pos) { restart(pos); }
  void advance(uint32_t pos) { dropBefore(pos); }
  void set(uint32_t from, uint32_t to, const double* probs) { store(from, to, probs); }
  // out = the values of [from, to), 0 for positions outside the window.
  void copyRange(uint32_t from, uint32_t to, std::vector<double>& out) const;
};

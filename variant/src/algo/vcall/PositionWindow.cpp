/*
 * Computes the depth window's smallest sliding mean and copies probability ranges out. reset and
 * advance keep the depth window starting half a width before the given position.
 */
#include "algo/vcall/PositionWindow.h"

#include <algorithm>
#include <limits>

uint32_t DepthWindow::halfBefore(uint32_t pos) const {
  const uint32_t half = static_cast<uint32_t>(width_ / 2);
  // Clamps at 0 so early positions do not wrap: width 5 and pos 1 give a start of 0.
  return pos < half ? 0 : pos - half;
}

void DepthWindow::reset(uint32_t pos, int32_t width) {
  width_ = width;
  restart(halfBefore(pos));
}

void DepthWindow::advance(uint32_t pos) { dropBefore(halfBefore(pos)); }

int32_t DepthWindow::minWindowMean(uint32_t from, uint32_t to) const {
  const int64_t w = width_;
  const int64_t n = static_cast<int64_t>(values_.size());
  if (w <= 0 || w >= n) return 0;
  const int64_t h = w / 2;
  // Centres whose whole window lies inside the queue.
  const int64_t lo = std::max<int64_t>(from, start_ + h);
  // The window centred on c covers [c - h, c - h + w), so its right end stays inside the queue
  // while c <= start + n - w + h.
  const int64_t hi = std::min<int64_t>(to, start_ + n - w + h);
  if (hi <= lo) return 0;
  const int64_t first = lo - h - start_;  // queue index of the first window's left end
  int64_t sum = 0;
  for (int64_t i = first; i < first + w; ++i) sum += values_[i];
  int64_t best = sum;
  for (int64_t i = first + 1; i <= first + (hi - lo); ++i) {
    // Slides one position: adds the new right end and drops the old left end, so each further
    // window costs two reads.
    sum += values_[i + w - 1] - values_[i - 1];
    best = std::min(best, sum);
  }
  // Rounds up: a smallest sum of 10 over width 4 gives 3.
  return static_cast<int32_t>((best + w - 1) / w);
}

void ProbWindow::copyRange(uint32_t from, uint32_t to, std::vector<double>& out) const {
  // A range whose end is not above its start yields an empty vector.
  out.assign(from < to ? to - from : 0, 0.0);
  const uint64_t end = static_cast<uint64_t>(start_) + values_.size();
  for (uint64_t p = std::max(from, start_); p < std::min<uint64_t>(to, end); ++p) out[p - from] = values_[p - start_];
}

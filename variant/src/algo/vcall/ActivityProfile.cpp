#include "algo/vcall/ActivityProfile.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

namespace {

// Gaussian weights of distances 0..halfWidth, scaled so that the full kernel
// over -halfWidth..halfWidth sums to one.
std::vector<double> halfGaussian(int halfWidth, double sigma) {
  std::vector<double> k(halfWidth + 1);
  const double c = 1.0 / (std::sqrt(2.0 * std::numbers::pi) * sigma);
  for (int i = 0; i <= halfWidth; ++i) k[i] = c * std::exp(-static_cast<double>(i) * i / (2.0 * sigma * sigma));
  double sum = 0;
  for (int i = 1; i <= halfWidth; ++i) sum += k[i];
  sum = k[0] + 2.0 * sum;
  for (double& w : k) w /= sum;
  return k;
}

}  // namespace

ActivityProfile::ActivityProfile(int halfWidth, double sigma, double minKernel) {
  if (halfWidth <= 0) return;
  kernel_ = halfGaussian(halfWidth, sigma);
  int kept = halfWidth;
  for (int i = halfWidth; i >= 0; --i) {
    if (kernel_[i] >= minKernel) {
      kept = i;
      break;
    }
  }
  if (kept != halfWidth) kernel_ = halfGaussian(kept, sigma);
}

void ActivityProfile::reset(uint32_t pos) {
  start_ = pos;
  processedEnd_ = 0;
  readyLimit_ = 0;
  values_.clear();
}

int ActivityProfile::maxSpread() const {
  return maxExtension_ + (kernel_.empty() ? 0 : static_cast<int>(kernel_.size()) - 1);
}

void ActivityProfile::addOne(uint32_t pos, double x) {
  if (kernel_.empty()) {
    if (pos >= start_) values_[pos] += x;
    return;
  }
  const int64_t h = static_cast<int64_t>(kernel_.size()) - 1;
  const int64_t p = pos;
  // Mass that would land below start is dropped, not folded back.
  for (int64_t i = std::max(-h, static_cast<int64_t>(start_) - p); i <= h; ++i) {
    values_[static_cast<uint32_t>(p + i)] += kernel_[i < 0 ? -i : i] * x;
  }
}

void ActivityProfile::add(uint32_t begin, uint32_t end, const double* probs, const int32_t* extents) {
  for (uint32_t p = begin; p < end; ++p) {
    const double x = probs[p - begin];
    if (!(x > 0)) continue;
    const int32_t extent = extents ? extents[p - begin] : 0;
    if (extent <= 0) {
      addOne(p, x);
    } else if (spreadFlag) {
      // The value counts once per position of its window (e on the right,
      // up to e on the left), but stays where it is.
      const uint32_t e = static_cast<uint32_t>(std::min(extent, maxSpread()));
      const uint32_t m = std::min(p, e);
      addOne(p, x * static_cast<double>(e + m + 1));
    } else {
      const uint32_t e = static_cast<uint32_t>(std::min(extent, maxExtension_));
      const uint32_t m = std::min(p, e);
      for (uint32_t q = p - m; q <= p + e; ++q) addOne(q, x);
    }
  }
  const uint32_t spread = static_cast<uint32_t>(maxSpread());
  readyLimit_ = end < spread ? 0 : end - spread;
  processedEnd_ = end;
}

void ActivityProfile::truncate(uint32_t pos) {
  processedEnd_ = std::min(processedEnd_, pos);
  values_.erase(values_.lower_bound(processedEnd_), values_.end());
  readyLimit_ = UINT32_MAX;
}

bool ActivityProfile::popRegion(uint32_t& regionStart, uint32_t& regionEnd, uint32_t minSize, uint32_t maxSize) {
  if (readyLimit_ <= maxSize) {
    regionStart = regionEnd = 0;
    return false;
  }
  regionStart = regionEnd = readyLimit_;
  // Inactive values before the first active one can never join a region.
  auto it = values_.begin();
  while (it != values_.end() && it->first < readyLimit_ && !(it->second > threshold)) it = values_.erase(it);
  if (it == values_.end() || it->first >= readyLimit_) return false;
  const uint64_t s = it->first;
  regionStart = it->first;
  // Every position the decision reads must be final: the run up to s + maxSize
  // and, for a full-size region, the position just past it, whose value
  // decides whether the region's last position is its cut.
  if (readyLimit_ <= s + maxSize) {
    regionEnd = regionStart;
    return false;
  }

  uint64_t e = s + 1;
  uint64_t cut = s;
  double minVal = DBL_MAX;
  double prev = it->second;
  double prevprev = 0;
  auto next = std::next(it);
  while (e < s + maxSize && next != values_.end() && next->first == e && next->second > threshold) {
    const double v = next->second;
    // e - 1 is a local minimum (strictly below its left neighbour, not above
    // its right one) and at least as low as every earlier cut, so the last of
    // equal minima wins.
    if (e >= s + minSize && prevprev > prev && v >= prev && prev <= minVal) {
      minVal = prev;
      cut = e;
    }
    prevprev = prev;
    prev = v;
    ++e;
    ++next;
  }

  uint64_t end = cut;
  if (cut == s || e < s + maxSize) {
    end = e;
  } else if (prev <= minVal && prevprev > prev && next != values_.end() && next->first == e && next->second >= prev) {
    end = e;  // the region's own last position is its lowest minimum
  }
  regionEnd = static_cast<uint32_t>(end);
  values_.erase(values_.begin(), values_.lower_bound(regionEnd));
  return true;
}

double ActivityProfile::value(uint32_t pos) const {
  const auto it = values_.find(pos);
  return it == values_.end() ? 0.0 : it->second;
}

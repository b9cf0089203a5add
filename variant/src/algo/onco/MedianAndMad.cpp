/*
 * Sorts the values in place and takes their median, then the median of their absolute deviations
 * from it; an empty list returns the defaults unchanged.
 */
#include "algo/onco/MedianAndMad.h"

#include <algorithm>
#include <cmath>

MedianAndMad medianAndMad(std::vector<uint64_t>& values) {
  MedianAndMad out;
  const size_t n = values.size();
  if (n == 0) return out;
  std::sort(values.begin(), values.end());
  out.median = n % 2 ? double(values[n / 2]) : double(float(values[n / 2 - 1] + values[n / 2])) * 0.5;
  std::vector<double> dev(n);
  for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(out.median - double(values[i]));
  std::sort(dev.begin(), dev.end());
  out.mad = n % 2 ? dev[n / 2] : (dev[n / 2 - 1] + dev[n / 2]) / 2;
  return out;
}

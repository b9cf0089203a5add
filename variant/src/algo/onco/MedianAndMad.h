// Median and median absolute deviation of the positions of alternate bases
// in their reads, used to reject calls whose evidence clusters at read ends.
#pragma once

#include <cstdint>
#include <vector>

struct MedianAndMad {
  double median = -1;  // -1 for an empty list
  double mad = -1;
};

// Sorts `values`.  For an even count the median is the mean of the two
// middle values, that sum taken in single precision.
MedianAndMad medianAndMad(std::vector<uint64_t>& values);

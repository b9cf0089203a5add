/*
 * Collects a per-orientation histogram of absolute insert sizes, one count per pair through its
 * second read. In finalize it sums those counts, picks the orientations holding enough pairs and
 * derives their statistics from the histogram. finalize must run before getTitles and
 * getTextOutputs, since reported reads the pair totals that finalize sets. computeStatistics trims
 * each reported histogram in place before taking the mean and standard deviation, so the histogram
 * table written afterwards shows only the kept sizes. The median, MAD, extremes and window widths
 * come from the full histogram. merge adds histograms only; the totals are recomputed at finalize.
 */
#include "algo/metrics/InsertSizeMetric.h"

#include <cmath>
#include <cstdlib>

namespace {

// Indexed by PairOrientation; the histogram column names follow the same order and carry their
// leading tab.
const char* const kOrientationNames[kPairOrientationCount] = {"FR", "TANDEM", "RF"};
const char* const kHistogramColumns[kPairOrientationCount] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count",
                                                              "\tAll_Reads.rf_count"};
// Thresholds for widthOf, in the same order; reaching the last one, 99%, also ends the window
// search.
const double kWidthFractions[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};

// The middle key of a histogram (the mean of the two middle keys for an
// even count); the first key for one entry, 0 when empty.
template <class K>
double histogramMedian(const std::map<K, int64_t>& h) {
  // Two passes: the total, then a running sum. `a` takes the first key where the sum reaches
  // (n+1)/2, and the result averages it with the first key where the sum passes n/2. For {100:1,
  // 200:1, 300:2}, n = 4: a = 200 and the sum passes 2 at 300, giving 250. For the single keys 10,
  // 20, 30 both are 20.
  int64_t n = 0;
  for (const auto& [key, count] : h) n += count;
  if (n == 0) return 0;
  if (n == 1) return double(h.begin()->first);
  const int64_t lowHalf = n / 2, highHalf = (n + 1) / 2;
  int64_t sum = 0;
  K a = h.begin()->first;
  bool haveA = false;
  for (const auto& [key, count] : h) {
    sum += count;
    if (!haveA && sum >= highHalf) {
      a = key;
      haveA = true;
    }
    if (sum > lowHalf) return double(a + key) * 0.5;
  }
  return 0;
}

// Zero for a size absent from the histogram, so the window can step over gaps.
int64_t countAt(const std::map<int32_t, int64_t>& h, int64_t key) {
  auto it = h.find(int32_t(key));
  return it == h.end() ? 0 : it->second;
}

}  // namespace

PairOrientation getPairOrientation(const Read& read) {
  // 0x10 is this read's reverse flag and 0x20 its mate's; both on the same strand is TANDEM.
  if (bool(read.flag & 0x10) == bool(read.flag & 0x20)) return kPairTandem;
  // Unsigned 32-bit: a negative sum wraps to a large position.
  if (!read.isReverse()) return uint32_t(read.pos) < uint32_t(read.pos) + uint32_t(read.isize) ? kPairFR : kPairRF;
  // A reverse read is FR when its mate starts before this read's end.
  return uint32_t(read.mpos) < uint32_t(read.end) ? kPairFR : kPairRF;
}

void InsertSizeMetric::addRead(Read& read, const std::string&, int32_t) {
  // Paired, both mapped, the second read of the pair only (not READ1), not
  // secondary, duplicate or supplementary.  QC failure does not exclude.
  if ((read.flag & 0xD4D) != 0x1 || read.isize == 0) return;
  // Keyed by the absolute insert size, so either sign of isize lands in one bin.
  ++histogram[getPairOrientation(read)][std::abs(read.isize)];
}

void InsertSizeMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const InsertSizeMetric&>(other);
  for (int i = 0; i < kPairOrientationCount; ++i)
    for (const auto& [size, pairs] : o.histogram[i]) histogram[i][size] += pairs;
}

void InsertSizeMetric::reset() {
  for (auto& h : histogram) h.clear();
}

bool InsertSizeMetric::reported(int orientation) const {
  // Truncated toward zero and compared strictly: with 1000 pairs and ratio 0.05 the threshold is
  // 50, so an orientation needs 51 pairs. With no pairs nothing is reported, which keeps
  // computeStatistics away from empty histograms.
  const int64_t threshold = int64_t(double(totalPairs) * minReadRatio);
  return orientationPairs[orientation] > threshold;
}

void InsertSizeMetric::finalize() {
  totalPairs = 0;
  for (int i = 0; i < kPairOrientationCount; ++i) {
    orientationPairs[i] = 0;
    for (const auto& [size, pairs] : histogram[i]) orientationPairs[i] += pairs;
    totalPairs += orientationPairs[i];
  }
  for (int i = 0; i < kPairOrientationCount; ++i) {
    if (reported(i)) computeStatistics(i);
  }
}

void InsertSizeMetric::computeStatistics(int orientation) {
  std::map<int32_t, int64_t>& h = histogram[orientation];
  InsertSizeStatistics& s = statistics[orientation];
  // Cleared first so widths from an earlier finalize cannot survive the widthOf == 0 tests below.
  s = InsertSizeStatistics();
  s.readPairs = orientationPairs[orientation];
  s.minInsertSize = h.begin()->first;
  s.maxInsertSize = h.rbegin()->first;
  s.median = histogramMedian(h);
  std::map<double, int64_t> deviations;
  // The MAD is the median of the distances from the median, binned in a double-keyed map because
  // the median may end in .5.
  for (const auto& [size, pairs] : h) deviations[std::fabs(double(size) - s.median)] += pairs;
  s.medianAbsoluteDeviation = histogramMedian(deviations);

  // Widen a window around the median one step each side at a time until it
  // holds 99% of the pairs or covers the whole histogram.
  int64_t low = int64_t(s.median), high = low, added = 0;
  // The window starts at the median truncated to an integer, and each pass adds the counts of its
  // two new edges. Example: {100:5, 101:3, 102:2}, median 100.5. Width 1 holds 50% and sets 10% to
  // 50%. Width 3 over 99..101 holds 80% and sets 60% to 80%. Width 5 over 98..102 holds all and
  // sets 90% and 99%.
  for (;;) {
    added += countAt(h, low);
    if (high != low) added += countAt(h, high);
    const double fraction = double(added) / double(s.readPairs);
    const int64_t width = high - low + 1;
    for (int p = 0; p < 9; ++p) {
      // widthOf stays 0 until first set, so each entry keeps the narrowest width reaching its
      // fraction.
      if (s.widthOf[p] == 0 && fraction >= kWidthFractions[p]) s.widthOf[p] = width;
    }
    if (fraction >= kWidthFractions[9]) {
      s.widthOf[9] = width;
      break;
    }
    // Widening stops once the window spans from the smallest to the largest size.
    if (!(low > s.minInsertSize || high < s.maxInsertSize)) break;
    --low;
    ++high;
  }

  // A nonzero histWidth fixes the cutoff; otherwise it is median + deviation * MAD, truncated.
  // Median 250, MAD 20 and deviation 10 give 450.
  const int64_t cutoff = histWidth ? histWidth : int64_t(s.median + deviation * s.medianAbsoluteDeviation);
  // Drops every size above the cutoff from the stored histogram itself, with the cutoff clamped to
  // the int32 key range.
  h.erase(h.upper_bound(int32_t(std::min<int64_t>(cutoff, INT32_MAX))), h.end());
  double sum = 0, n = 0;
  for (const auto& [size, pairs] : h) {
    // The product is taken in 64 bits before conversion to double.
    sum += double(int64_t(size) * pairs);
    n += double(pairs);
  }
  s.mean = n > 0 ? sum / n : 0;
  double squares = 0;
  for (const auto& [size, pairs] : h) squares += double(pairs) * (double(size) - s.mean) * (double(size) - s.mean);
  // Sample standard deviation with divisor n - 1, and 0 for fewer than two pairs.
  s.standardDeviation = n > 1 ? std::sqrt(squares / (n - 1)) : 0;
}

void InsertSizeMetric::getTitles(std::vector<std::string>& titles) const {
  std::string histogramTitle = "insert_size";
  for (int i = 0; i < kPairOrientationCount; ++i) {
    // One histogram column per reported orientation, in FR, TANDEM, RF order; getTextOutputs
    // writes its counts in the same order.
    if (reported(i)) histogramTitle += kHistogramColumns[i];
  }
  titles = {
      "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
      "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
      "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
      "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT",
      histogramTitle};
}

void InsertSizeMetric::getTextOutputs(std::vector<std::vector<std::string>>& tables) const {
  tables.assign(2, {});
  // The union of sizes over the reported orientations, ascending by map order; each row gives 0
  // where an orientation lacks that size.
  std::map<int32_t, bool> keys;
  for (int i = 0; i < kPairOrientationCount; ++i) {
    if (!reported(i)) continue;
    const InsertSizeStatistics& s = statistics[i];
    const int64_t* w = s.widthOf;
    tables[0].push_back(formatText("%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                                   s.median, s.medianAbsoluteDeviation, s.minInsertSize, s.maxInsertSize, s.mean,
                                   s.standardDeviation, long(s.readPairs), kOrientationNames[i], long(w[0]),
                                   long(w[1]), long(w[2]), long(w[3]), long(w[4]), long(w[5]), long(w[6]),
                                   long(w[7]), long(w[8]), long(w[9])));
    for (const auto& [size, pairs] : histogram[i]) keys[size] = true;
  }
  for (const auto& [size, unused] : keys) {
    std::string row = formatText("%d", size);
    for (int i = 0; i < kPairOrientationCount; ++i) {
      if (reported(i)) row += formatText("\t%ld", long(countAt(histogram[i], size)));
    }
    tables[1].push_back(row);
  }
}

// Insert sizes of read pairs by pair orientation (FR, TANDEM, RF): per
// orientation holding enough pairs a summary row (median, median absolute
// deviation, min, max, trimmed mean and standard deviation, pair count and
// the widths of the central windows holding 10% to 99% of the pairs) and a
// column of the shared insert-size histogram.
//
// Each pair counts once, through its read without the first-of-pair flag,
// when both reads are mapped and that read is neither secondary,
// supplementary nor a duplicate.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

enum PairOrientation { kPairFR = 0, kPairTandem = 1, kPairRF = 2, kPairOrientationCount = 3 };

// The orientation of the pair of a mapped paired read.
PairOrientation getPairOrientation(const Read& read);

struct InsertSizeStatistics {
  int64_t readPairs = 0;  // untrimmed
  int32_t maxInsertSize = 0;
  int32_t minInsertSize = 0;
  double median = 0;
  double medianAbsoluteDeviation = 0;
  double mean = 0;  // of the trimmed histogram, as the deviation
  double standardDeviation = 0;
  int64_t widthOf[10] = {};  // 10%, 20%, ..., 90%, 99%
};

class InsertSizeMetric : public ReadMetrics {
 public:
  InsertSizeMetric(double deviation, double minReadRatio, int32_t histWidth)
      : deviation(deviation), minReadRatio(minReadRatio), histWidth(histWidth) {}

  using ReadMetrics::addRead;
  void addRead(Read& read, const std::string& ref, int32_t refStart) override;
  void merge(const ReadMetrics& other) override;
  void reset() override;
  void finalize() override;
  int32_t typeCount() const override { return 2; }
  void getTitles(std::vector<std::string>& titles) const override;
  void getTextOutputs(std::vector<std::vector<std::string>>& tables) const override;
  int64_t readCount() const override { return totalPairs; }

  // Whether an orientation holds more than the share minReadRatio of all
  // pairs (as finalize counted them).
  bool reported(int orientation) const;

  std::map<int32_t, int64_t> histogram[kPairOrientationCount];  // insert size -> pairs
  int64_t orientationPairs[kPairOrientationCount] = {};
  int64_t totalPairs = 0;
  InsertSizeStatistics statistics[kPairOrientationCount];
  double deviation;
  double minReadRatio;
  int32_t histWidth;  // 0: trim at median + deviation * MAD

 private:
  void computeStatistics(int orientation);
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
 public:
  InsertSizeMetric* create() const override { return new InsertSizeMetric(deviation, minReadRatio, histWidth); }

  double deviation = 10.0;
  double minReadRatio = 0.05;
  int32_t histWidth = 0;
};

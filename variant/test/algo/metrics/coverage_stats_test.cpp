// CoverageMetrics' statistics: the depth bins of every histogram option
// (refused where they cannot increase, never a bin outside the tables), the
// partition words, the groups read groups fall into, and the quantile
// labels.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "algo/metrics/CoverageStats.h"
#include "readdata/bam/MergedBamHeader.h"

namespace {

std::vector<int32_t> range(int32_t from, int32_t to) {
  std::vector<int32_t> v(size_t(to - from + 1));
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(CoverageStats, DepthBinsOfEachHistogramOption) {
  struct Case {
    int32_t low, high, count;
    bool log;
    std::vector<int32_t> boundaries;  // empty: refused
    int32_t countAfter;
  } cases[] = {
      {1, 500, 499, true, range(0, 500), 499},
      {1, 500, 499, false, range(0, 500), 499},
      {0, 10, 4, false, {0, 2, 5, 8, 10}, 4},  // rint(2.5) is 2, rint(7.5) is 8
      {2, 6, 10, false, {0, 2, 3, 4, 5, 6}, 4},  // more bins than depths: one per depth
      {0, 10, 1, true, {0, 1, 10}, 1},           // log treats low 0 as 1
      {1, 1000, 3, true, {0, 1, 2, 10, 1000}, 3},
      // Refused: no bin at all, a high not above low, log bins pushed past
      // high by their one-depth minimum, a negative low, tables too large.
      {1, 500, 0, true, {}, 0},
      {1, 500, -3, false, {}, -3},
      {10, 10, 5, false, {}, 5},
      {20, 10, 5, true, {}, 5},
      {1, 10, 499, true, {}, 499},
      {-5, 10, 5, false, {}, 5},
      {1, 2000000000, 499, true, {}, 499},
      {1, 100000, 100000, false, {}, 100000},
  };
  for (const Case& c : cases) {
    DepthBins bins;
    bins.low = c.low;
    bins.high = c.high;
    bins.binCount = c.count;
    bins.logScale = c.log;
    const bool built = bins.build();
    const std::string what = std::to_string(c.low) + "/" + std::to_string(c.high) + "/" + std::to_string(c.count) +
                             (c.log ? " log" : " linear");
    EXPECT_EQ(built, !c.boundaries.empty()) << what;
    EXPECT_EQ(bins.boundaries, c.boundaries) << what;
    if (!built) continue;
    EXPECT_EQ(bins.binCount, c.countAfter) << what;
    // Every depth lands in the bin whose boundaries hold it.
    for (int64_t d = -3; d < bins.high + 5; ++d) {
      const int32_t b = bins.binOf(d);
      ASSERT_GE(b, 0) << what;
      ASSERT_LT(b, bins.count()) << what;
      if (d >= 0) {
        EXPECT_LE(bins.boundaries[size_t(b)], d) << what;
        if (b + 1 < bins.count()) {
          EXPECT_LT(d, bins.boundaries[size_t(b) + 1]) << what;
        }
      }
    }
  }
}

TEST(CoverageStats, PartitionWords) {
  struct Case {
    const char* text;
    int32_t status;
    int32_t mask;
  } cases[] = {
      {"sample", 0, 1},        {"readgroup", 0, 2},       {"library,", 0, 4},    {"platform,center", 0, 24},
      {"sample,library", 0, 5}, {"sample,sample", 0, 1},  {"", 0, 0},            {",library", -1, 0},
      {"Sample", -1, 0},        {"sample,,library", -1, 0}, {"sample,readgroup", -2, 0}, {"readgroup,readgroup", 0, 2},
  };
  for (const Case& c : cases) {
    std::set<int32_t> masks;
    EXPECT_EQ(parsePartition(c.text, masks), c.status) << c.text;
    const std::set<int32_t> expected = c.status == 0 ? std::set<int32_t>{c.mask} : std::set<int32_t>{};
    EXPECT_EQ(masks, expected) << c.text;
  }
  EXPECT_EQ(partitionName(1), "sample");
  EXPECT_EQ(partitionName(5), "sample_library");
  EXPECT_EQ(partitionName(24), "platform_center");
  EXPECT_EQ(partitionName(0), "");
}

TEST(CoverageStats, GroupsOrderedByFirstAppearanceMissingFirst) {
  // NA1 has two libraries; RG9 lacks LB and SM.
  std::vector<ReadGroupInfo> rgs(4);
  const char* ids[] = {"RG7", "RG8", "RG3", "RG9"};
  const char* samples[] = {"NA1", "NA1", "NA2", nullptr};
  const char* libraries[] = {"LIB2", "LIB5", "LIB2", nullptr};
  for (size_t i = 0; i < rgs.size(); ++i) {
    rgs[i].id = ids[i];
    rgs[i].sample = samples[i];
    rgs[i].library = libraries[i];
    rgs[i].index = int32_t(i);
  }
  Partitions parts;
  parts.build(rgs, {1, 2, 4, 5});
  ASSERT_EQ(parts.list.size(), 4u);
  const std::vector<std::vector<std::string>> names = {
      {"null", "NA1", "NA2"},
      {"NA1_rg_RG7", "NA1_rg_RG8", "NA2_rg_RG3", "null_rg_RG9"},
      {"null_lb_null", "NA1_lb_LIB2", "NA1_lb_LIB5"},
      {"null_lb_null", "NA1_lb_LIB2", "NA1_lb_LIB5", "NA2_lb_LIB2"},
  };
  const std::vector<std::vector<int32_t>> groupOf = {{1, 1, 2, 0}, {0, 1, 2, 3}, {1, 2, 1, 0}, {1, 2, 3, 0}};
  for (size_t p = 0; p < 4; ++p) {
    EXPECT_EQ(parts.list[p].names, names[p]) << parts.list[p].mask;
    EXPECT_EQ(parts.list[p].groupOf, groupOf[p]) << parts.list[p].mask;
  }
}

TEST(CoverageStats, QuantileLabelsAndIntervalMedian) {
  DepthBins bins;
  ASSERT_TRUE(bins.build());
  struct Case {
    std::vector<int32_t> depths;
    std::string q1, median, q3;
    int32_t intervalMedian;
  } cases[] = {
      // The labels name the upper boundary of the bin, the interval median
      // the lower one.
      {std::vector<int32_t>(10, 30), "31", "31", "31", 30},
      {{0, 0, 10, 20}, "1", "1", "11", 0},
      {{600, 700, 800}, ">500", ">500", ">500", 500},
      {{}, "1", "1", "1", 0},
  };
  for (const Case& c : cases) {
    GroupCoverage g;
    g.histogram.reset(bins);
    for (int32_t d : c.depths) {
      ++g.histogram.binCounts[size_t(bins.binOf(d))];
      ++g.histogram.lociCount;
      g.depthSum += d;
    }
    EXPECT_EQ(g.quantileLabel(0.25), c.q1);
    EXPECT_EQ(g.quantileLabel(0.5), c.median);
    EXPECT_EQ(g.quantileLabel(0.75), c.q3);
    EXPECT_EQ(g.intervalMedian(), c.intervalMedian);
  }
  EXPECT_EQ(GroupCoverage().quantileLabel(0.5), "1");  // never entered
  GroupCoverage g;
  g.histogram.reset(bins);
  ++g.histogram.binCounts[3];
  ++g.histogram.lociCount;
  EXPECT_DOUBLE_EQ(g.percentAtLeast(-2), 100.0);
  EXPECT_DOUBLE_EQ(g.percentAtLeast(3), 100.0);
  EXPECT_DOUBLE_EQ(g.percentAtLeast(4), 0.0);
}

}  // namespace

// Insert-size statistics and the alignment summary's rules on hand-made
// reads, where the data sets have no such case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/AlignmentSummaryMetric.h"
#include "algo/metrics/InsertSizeMetric.h"

namespace {

// A second-of-pair read, both mates mapped, of the given insert size and
// orientation (forward with the mate reverse and downstream: FR).
Read pairRead(int32_t insert, uint16_t strands = 0x20) {
  Read r;
  r.flag = uint16_t(0x81 | strands);
  r.pos = 1000;
  r.end = 1100;
  r.mpos = 1000 + insert - 100;
  r.isize = insert;
  return r;
}

std::vector<std::vector<std::string>> tables(InsertSizeMetric& m) {
  m.finalize();
  std::vector<std::vector<std::string>> t;
  m.getTextOutputs(t);
  return t;
}

TEST(InsertSizeMetric, StatisticsWidthsAndTrimming) {
  struct Case {
    std::vector<int32_t> inserts;
    int32_t histWidth;
    const char* summary;
    size_t histogramRows;
  } cases[] = {
      {{100, 101}, 0,
       "100.500000\t0.500000\t100\t101\t100.500000\t0.707107\t2\tFR\t1\t1\t1\t1\t1\t3\t3\t3\t3\t3", 2},
      {{250}, 0, "250.000000\t0.000000\t250\t250\t250.000000\t0.000000\t1\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1", 1},
      // The 400 pair is cut from the mean and the histogram, not from the
      // maximum and the pair count; the window around the median 325
      // reaches both pairs at once.
      {{250, 400}, 300,
       "325.000000\t75.000000\t250\t400\t250.000000\t0.000000\t2\tFR\t151\t151\t151\t151\t151\t151\t151\t151\t151\t151", 1},
  };
  for (const Case& c : cases) {
    InsertSizeMetric total(10, 0.05, c.histWidth), shard(10, 0.05, c.histWidth);
    for (int32_t insert : c.inserts) {
      Read r = pairRead(insert);
      shard.addRead(r, std::string(), 0);
    }
    total.merge(shard);
    const auto t = tables(total);
    ASSERT_EQ(t[0].size(), 1u);
    EXPECT_EQ(t[0][0], c.summary);
    EXPECT_EQ(t[1].size(), c.histogramRows);
  }
}

TEST(InsertSizeMetric, OrientationsBelowTheRatioAndReadsNotCountedAreLeftOut) {
  InsertSizeMetric m(10, 0.05, 0);
  for (int i = 0; i < 90; ++i) {
    Read r = pairRead(300);
    m.addRead(r, std::string(), 0);
  }
  for (int i = 0; i < 4; ++i) {
    Read r = pairRead(300);
    r.mpos = 900;  // the mate upstream of a forward read: RF
    r.isize = -300;
    m.addRead(r, std::string(), 0);
  }
  // First reads, duplicates, secondary, supplementary, unmapped mates.
  for (uint16_t flag : {0x61, 0x4A1, 0x1A1, 0x8A1, 0xA9}) {
    Read r = pairRead(300);
    r.flag = flag;
    m.addRead(r, std::string(), 0);
  }
  const auto t = tables(m);
  EXPECT_EQ(m.totalPairs, 94);
  ASSERT_EQ(t[0].size(), 1u);  // 4 pairs are not above 94 * 0.05
  EXPECT_NE(t[0][0].find("\t90\tFR\t"), std::string::npos);
  std::vector<std::string> titles;
  m.getTitles(titles);
  EXPECT_EQ(titles[1], "insert_size\tAll_Reads.fr_count");
}

TEST(AlignmentSummaryMetric, AdapterKmersAndMedian) {
  AlignmentSummaryMetricBuilder defaults({"AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG"});
  AlignmentSummaryMetricBuilder lowerCase({"agatcggaagagctcgtatg"});
  struct Case {
    const AlignmentSummaryMetricBuilder* builder;
    std::string bases;
    bool adapter;
  } cases[] = {
      {&defaults, "AGATCGGAAGAGCTCG", true},
      {&defaults, "CGAGCTCTTCCGATCT", true},   // reverse complement
      {&defaults, "AGATCGGAAGAGCTCA", true},   // one difference
      {&defaults, "AGATCGGAAGAGCTAA", false},  // two
      {&defaults, "AGATCGGAAGAGCTC", false},   // 15 bases
      {&lowerCase, "AGATCGGAAGAGCTCG", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AlignmentSummaryMetric> m(c.builder->create());
    std::string bases = c.bases;
    Read r;
    r.flag = 0x4;
    r.bases = bases.data();
    r.len = int32_t(bases.size());
    m->addRead(r, std::string(), 0);
    EXPECT_EQ(m->adapterReads, c.adapter ? 1 : 0) << c.bases;
  }
  EXPECT_EQ(AlignmentSummaryMetric::histogramMedian({2, 1, 0, 1}), 0.5);  // 0, 0, 1, 3
  EXPECT_EQ(AlignmentSummaryMetric::histogramMedian({0, 0, 1}), 2.0);
  EXPECT_EQ(AlignmentSummaryMetric::histogramMedian({}), 0.0);
}

}  // namespace

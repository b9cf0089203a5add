// The pieces recalibration is built from: the quality estimate, the cycle
// and context covariates, platform names, the static quantization of the
// lookup tables, and the filter registry's single initialisation.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "algo/qcal/QualCalCommon.h"
#include "algo/qcal/QualCalFilter.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/error.h"
#include "readdata/MergedBamHeader.h"
#include "readdata/read.h"
#include "testutil.h"

namespace {

TEST(QualCalEstimate, EmpiricalQuality) {
  const struct {
    int64_t observations;
    double errors;
    int32_t maxQ;
    double reported;
    double expected;
  } cases[] = {
      {0, 0, 93, 30, 30},         // no data: the prior's centre
      {1000, 10, 93, 30, 29},     // 1% errors, pulled towards the prior
      {10, 20, 93, 30, 0},        // more errors than bases
      {10000000, 0, 40, 45, 40},  // never above the maximum
      {100000, 1000, 93, 20, 20},
  };
  for (const auto& c : cases) {
    QCalDataUnit cell;
    cell.observations = c.observations;
    cell.errors = uint64_t(c.errors * kErrorScale);
    EXPECT_EQ(cell.empiricalQuality(c.maxQ, c.reported), c.expected) << c.observations << " " << c.errors;
    EXPECT_EQ(cell.empirical, c.expected);
  }
}

TEST(QualCalCovariates, DiscreteCycles) {
  const int32_t maxCycle = 500, lo = -500, hi = 500, outside = hi - lo + 1;
  std::vector<int32_t> rows = buildDiscreteCycleTable(maxCycle, lo, hi);
  const char* bases = "ACGTACGTAC";
  const struct {
    bool second, reverse;
    std::vector<int32_t> cycles;
  } cases[] = {
      {false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {false, true, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {true, false, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10}},
      {true, true, {-10, -9, -8, -7, -6, -5, -4, -3, -2, -1}},
  };
  for (const auto& c : cases) {
    const int32_t* mm = nullptr;
    std::vector<int32_t> work(10), indel(10);
    computeCycleKeys(bases, 10, 0, c.second, c.reverse, lo, hi, outside, maxCycle, rows.data(), &mm, work.data(),
                     indel.data());
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(mm[i] + lo, c.cycles[size_t(i)]) << i;
      EXPECT_EQ(indel[size_t(i)], i < 4 || i >= 6 ? outside : mm[i]) << i;
    }
  }
  const int32_t* mm = nullptr;
  std::vector<int32_t> work(8), indel(8);
  computeCycleKeys(bases, 8, 0, false, false, lo, hi, outside, maxCycle, rows.data(), &mm, work.data(), indel.data());
  for (int32_t v : indel) EXPECT_EQ(v, outside);
  std::string longRead(501, 'A');
  std::vector<int32_t> w(501), ind(501);
  try {
    computeCycleKeys(longRead.c_str(), 501, 0, false, false, lo, hi, outside, maxCycle, rows.data(), &mm, w.data(),
                     ind.data());
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("cycle 501 exceeding the maximum allowed: 500"), std::string::npos);
  }
}

TEST(QualCalCovariates, FlowCycles) {
  const int32_t lo = -500, hi = 500, outside = hi - lo + 1;
  const struct {
    const char* bases;
    std::vector<int32_t> cycles;
  } cases[] = {
      {"TTAACG", {1, 1, 1, 1, 1, 1}},
      {"TTAXCG", {1, 1, 1, 2, 2, 2}},
      {"GATC", {1, 2, 3, 3}},  // flows run T, A, C, G: the T after A waits for the next
  };
  for (const auto& c : cases) {
    int32_t n = int32_t(std::string(c.bases).size());
    const int32_t* mm = nullptr;
    std::vector<int32_t> work(static_cast<size_t>(n)), indel(static_cast<size_t>(n));
    computeCycleKeys(c.bases, n, 5, false, false, lo, hi, outside, 500, nullptr, &mm, work.data(), indel.data());
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(mm[i] + lo, c.cycles[size_t(i)]) << c.bases << " " << i;
  }
}

TEST(QualCalCovariates, Contexts) {
  const int32_t none = 16;
  const struct {
    const char* bases;
    bool reverse;
    int32_t first, last;
    std::vector<int32_t> keys;
  } cases[] = {
      {"ACGT", false, 0, 3, {none, 4, 9, 14}},
      {"ACGT", true, 0, 3, {14, 9, 4, none}},
      {"ANGT", false, 0, 3, {none, none, none, 2 + 4 * 3}},
      {"ACGT", false, 1, 3, {none, none, 9, 14}},  // base 0 lies in a low-quality tail
      {"ACGT", false, 4, -1, {none, none, none, none}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> out(4);
    computeContextKeys(c.bases, 4, 2, c.first, c.last, c.reverse, out.data());
    EXPECT_EQ(out, c.keys) << c.bases << (c.reverse ? " reverse" : "");
  }
}

TEST(QualCalCovariates, Platforms) {
  const struct {
    const char* text;
    int32_t index;
  } cases[] = {{"ILLUMINA", 0}, {"illumina", 0}, {"LS454", 5}, {"IONTORRENT", 6}, {"ION_TORRENT", -1},
               {"CompleteGenomics", 3}, {"ONT", -1}, {"PACBIO", 2}};
  for (const auto& c : cases) EXPECT_EQ(platformIndexOf(c.text), c.index) << c.text;
}

// A table whose read group has only its read-group cell: every base at or
// above the minimum takes the overall value, which the static levels map.
std::string overallOnlyTable(const std::string& path) {
  std::ofstream out(path);
  out << "#:VARQOLIN_QCAL_TABLE.V1:3\n"
         "#:VARQOLIN_QCAL_TABLE:2:0;\n#:VARQOLIN_QCAL_TABLE:Arguments:x\nArgument\tValue\n\n"
         "#:VARQOLIN_QCAL_TABLE:3:0\n#:VARQOLIN_QCAL_TABLE:Quantized:x\nQualityScore\tCount\tQuantizedScore\n\n"
         "#:VARQOLIN_QCAL_TABLE:6:1\n#:VARQOLIN_QCAL_TABLE:RecalTable0:\n"
         "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n"
         "rg\tM\t0\t30.0\t0\t0.00\n\n";
  return path;
}

TEST(QualCalLookup, StaticQuantization) {
  testutil::TempDir dir;
  std::string path = overallOnlyTable(dir / "t.table");
  // The overall value of an empty cell is its reported quality, 30; the
  // prior option moves it, so each quality can be mapped in turn.
  const struct {
    std::vector<int> levels;
    bool down;
    std::vector<std::pair<int, int>> map;  // quality -> output
  } cases[] = {
      {{10, 20, 30}, true, {{6, 6}, {9, 6}, {10, 10}, {19, 10}, {20, 20}, {29, 20}, {30, 30}, {60, 30}}},
      {{10, 20, 30}, false, {{6, 6}, {7, 6}, {8, 10}, {12, 10}, {13, 20}, {22, 20}, {23, 30}, {60, 30}}},
      {{30, 10, 20}, false, {{8, 10}, {13, 20}, {23, 30}}},
      {{20}, false, {{6, 20}, {40, 20}}},
      {{10, 300}, true, {{40, 10}, {60, 10}}},  // a level beyond any quality is never reached
      {{10, 200}, false, {{60, 93}}},             // nor written past the maximum
  };
  for (const auto& c : cases) {
    for (const auto& [q, expected] : c.map) {
      ReadQualCal table(path, false);
      table.args.quality_prior = q;
      table.setQuantizationLevels(c.levels);
      table.roundingDown = c.down;
      table.load(false);
      ASSERT_GE(table.getReadGroupIndex("rg", "ILLUMINA"), 0);
      const std::vector<uint8_t>& t = table.lookupTable(0, kEventMismatch);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(int(t[0]), expected) << "quality " << q << (c.down ? " down" : " nearest");
    }
  }
}

// The registry maps read groups to tables once; a filter whose table came
// after that is refused instead of passing every read unchanged.
TEST(QualCalRegistryTest, TableAddedAfterInitialisationIsRefused) {
  testutil::TempDir dir;
  std::string path = overallOnlyTable(dir / "t.table");
  QualCalRegistry::instance().reset();
  QualCalFilter first("QualCalFilter");
  ASSERT_TRUE(first.parseOptions(("table=" + path).c_str()));
  EXPECT_TRUE(first.init(nullptr, nullptr, nullptr));
  QualCalFilter late("QualCalFilter");
  ASSERT_TRUE(late.parseOptions(("table=" + path).c_str()));
  EXPECT_FALSE(late.init(nullptr, nullptr, nullptr));
  // The first filter's clones still initialise (nothing new to set up).
  std::unique_ptr<ReadFilter> clone(first.clone(nullptr));
  EXPECT_TRUE(clone->init(nullptr, nullptr, nullptr));
  QualCalRegistry::instance().reset();
}

}  // namespace

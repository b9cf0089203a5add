// The conventions every metric algorithm shares and the category split of
// read metrics, on hand-made reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "algo/Shard.h"
#include "algo/algo.h"
#include "algo/metrics/MetricFile.h"
#include "algo/metrics/MultiLevelMetrics.h"
#include "base/error.h"
#include "readdata/interval/Region.h"

namespace {

// Checks the helpers every metric algorithm shares (the command-line header, write and open
// failures, strict boolean parsing, the counting bound within a traversal list) and then the
// category split of read metrics on reads built from flags alone. CountMetric is the inner metric
// and CountFactory makes one per category; the split collects reads in one instance, is merged
// into another, finalized, and only then asked for titles and rows.
TEST(MetricFile, HeaderLineQuotesEmptyWordsOnlyWhenAsked) {
  AlgoContext ctx;
  ctx.commandLine = "driver -t 2 -r ref.fa";
  std::string words[] = {"AlignmentStat", "--adapter_seq", "", "out.txt"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data()};
  // With the last argument true the empty word is written as '', with false it leaves two spaces
  // in a row; the context's command line comes first and the algo name follows --algo.
  EXPECT_EQ(metricHeaderLine(ctx, 4, argv, true),
            "#VarqolinCommandLine: driver -t 2 -r ref.fa --algo AlignmentStat --adapter_seq '' out.txt");
  EXPECT_EQ(metricHeaderLine(ctx, 4, argv, false),
            "#VarqolinCommandLine: driver -t 2 -r ref.fa --algo AlignmentStat --adapter_seq  out.txt");
}

TEST(MetricFile, WriteErrorsFailNamingTheFile) {
  // /dev/full opens without error, so the failure is expected only when the buffered header is
  // flushed at close.
  FILE* f = openMetricFile("/dev/full");
  std::fprintf(f, "#header\n");
  try {
    closeMetricFile(f, "AlignmentStat", "/dev/full");
    FAIL() << "a full disk passed";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("AlignmentStat: Failed to write file /dev/full"), std::string::npos)
        << e.what();
  }
  // Even though the close threw, the caller's handle is expected to be null afterwards.
  EXPECT_EQ(f, nullptr);
  try {
    openMetricFile("/nonexistent-folder/out.txt");
    FAIL() << "opened a file in a missing folder";
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open file /nonexistent-folder/out.txt, No such file or directory");
  }
}

TEST(MetricFile, BooleanOptionsTakeExactlyTrueOrFalse) {
  EXPECT_TRUE(parseMetricBool("GCBias", "also_ignore_duplicates", "true"));
  EXPECT_FALSE(parseMetricBool("GCBias", "also_ignore_duplicates", "false"));
  // Matching is exact and case-sensitive: "True", "1", the empty string and "yes" all fail with
  // the same message.
  for (const char* bad : {"True", "1", "", "yes"}) {
    try {
      parseMetricBool("GCBias", "also_ignore_duplicates", bad);
      FAIL() << bad;
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "GCBias: set true or false for argument also_ignore_duplicates");
    }
  }
}

TEST(MetricFile, CountingBoundReachesBackToThePreviousRegionOfTheContig) {
  // Traversal list: chr1 [100, 200), chr1 [500, 600), chr2 [50, 80).
  const Region list[] = {{"chr1", 100, 200}, {"chr1", 500, 600}, {"chr2", 50, 80}};
  struct Case {
    int region;
    int32_t pos;
    int32_t bound;
  } cases[] = {
      {0, 100, 0},    // first region of the contig: back to its start
      {0, 150, 150},  // not the region's first step
      {1, 500, 200},  // back to the previous region's end only
      {1, 550, 550},
      {2, 50, 0},  // the previous region is on another contig
  };
  // Each case traces the bound: region 1 at 500 reaches back only to 200, the end of chr1's
  // previous region, while region 2 at 50 goes to 0 because its previous region is on chr1.
  for (const Case& c : cases) {
    Shard shard;
    shard.contig = list[c.region].contig;
    shard.interval = &list[c.region];
    shard.intervalIndex = c.region;
    EXPECT_EQ(countingBound(shard, c.pos), c.bound) << c.region << " " << c.pos;
  }
}

// An inner metric that counts its reads and prints the count.
class CountMetric : public ReadMetrics {
 public:
  using ReadMetrics::addRead;
  void addRead(Read& read, const std::string&, int32_t) override {
    // 0x900 is secondary (0x100) plus supplementary (0x800), so only primary records are counted.
    if (!(read.flag & 0x900)) ++count;
  }
  // The cast assumes `other` is a CountMetric, which holds when both sides come from CountFactory.
  void merge(const ReadMetrics& other) override { count += static_cast<const CountMetric&>(other).count; }
  void reset() override { count = 0; }
  void finalize() override {}
  void getTitles(std::vector<std::string>& titles) const override { titles = {"READS"}; }
  void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override {
    lines = {{std::to_string(count)}};
  }
  int64_t readCount() const override { return count; }
  int64_t count = 0;
};

class CountFactory : public ReadMetricsFactory {
 public:
  CountMetric* create() const override { return new CountMetric; }
};

TEST(MultiCategoryMetric, RowsFollowTheCategoriesPresent) {
  using Split = MultiCategroyReadMetric<CountMetric, CountFactory>;
  struct Case {
    std::vector<uint16_t> flags;
    // 0x41 is paired plus first of pair and 0x81 paired plus second; PAIR sums both, so two firsts
    // and one second give PAIR 3.
    std::vector<std::string> rows;
  } cases[] = {
      {{}, {"UNPAIRED\t0"}},
      {{0, 16}, {"UNPAIRED\t2"}},
      {{0x41, 0x81, 0x41}, {"FIRST_OF_PAIR\t2", "SECOND_OF_PAIR\t1", "PAIR\t3"}},
      {{0x41, 0x81, 0}, {"FIRST_OF_PAIR\t1", "SECOND_OF_PAIR\t1", "PAIR\t2", "UNPAIRED\t1"}},
      // Without first-of-pair reads only the (empty) UNPAIRED row shows.
      {{0x81, 0x81}, {"UNPAIRED\t0"}},
      // Secondary and supplementary reads, ignored by the inner metric.
      {{0x141, 0x841, 0x81}, {"UNPAIRED\t0"}},
  };
  CountFactory inner;
  for (const Case& c : cases) {
    // Reads go into `shard` and reach `total` only through merge, so the rows test merge as well
    // as addRead.
    Split total(inner), shard(inner);
    for (uint16_t flag : c.flags) {
      Read r;
      r.flag = flag;
      shard.addRead(r, nullptr, std::string(), 0);
    }
    total.merge(shard);
    total.finalize();
    std::vector<std::string> titles;
    total.getTitles(titles);
    EXPECT_EQ(titles, std::vector<std::string>{"CATEGORY\tREADS"});
    std::vector<std::vector<std::string>> lines;
    total.getTextOutputs(lines);
    // All category rows arrive as the fields of a single output line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.rows) << c.flags.size();
  }
}

}  // namespace

// The metrics that count bases and qualities per cycle and per quality
// value, on hand-made reads: which reads and bases count, how cycles are
// numbered, what a read stored without qualities adds, and that merging
// shard objects gives what one object counting every read gives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/BaseDistributionByCycle.h"
#include "algo/metrics/MeanQualityByCycle.h"
#include "algo/metrics/QualDistribution.h"
#include "algo/metrics/QualityYield.h"

namespace {

// SAM flag bits, as they appear in the flag field of a read.
constexpr uint16_t kPaired = 0x1, kUnmapped = 0x4, kReverse = 0x10, kRead1 = 0x40, kRead2 = 0x80,
                   kSecondary = 0x100, kQcFail = 0x200, kSupplementary = 0x800;

// A read as the cache hands it over; no qualities means 0xFF in every
// quality byte, as a BAM record without them stores.
struct TestRead {
  uint16_t flag;
  std::string bases;
  // Filled with 0xFF bytes by OwnedRead when empty.
  std::vector<uint8_t> quals;  // empty: none stored
};

// Owns the bases and qualities a Read points to. Its Read stays valid only while this object
// lives, which is why callers keep it for one addRead call.
class OwnedRead {
 public:
  explicit OwnedRead(const TestRead& t) : bases_(t.bases), quals_(t.quals) {
    // One 0xFF per base, matching the length a BAM record without qualities has.
    if (quals_.empty()) quals_.assign(bases_.size(), 0xFF);
    read_.flag = t.flag;
    // len comes from the bases; the qualities have the same length, either given or filled above.
    read_.len = int32_t(bases_.size());
    read_.bases = bases_.data();
    read_.quals = quals_.data();
  }
  Read& read() { return read_; }

 private:
  std::string bases_;
  std::vector<uint8_t> quals_;
  Read read_;
};

// Bases "A..." of the given qualities.
TestRead quals(uint16_t flag, std::vector<uint8_t> q) { return {flag, std::string(q.size(), 'A'), q}; }

struct Table {
  std::string title;
  std::vector<std::string> rows;
  int64_t reads;
};

// A fresh object counts the reads and is finalized before any output is read. Each metric tested
// here must produce exactly one title and one table.
Table count(const ReadMetricsFactory& factory, const std::vector<TestRead>& reads) {
  std::unique_ptr<ReadMetrics> m(factory.create());
  for (const TestRead& t : reads) {
    OwnedRead r(t);
    // r lives only for this iteration, so addRead must finish with the read before the loop moves
    // on.
    m->addRead(r.read(), nullptr, std::string(), 0);
  }
  m->finalize();
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> lines;
  m->getTitles(titles);
  m->getTextOutputs(lines);
  EXPECT_EQ(titles.size(), 1u);
  EXPECT_EQ(lines.size(), 1u);
  // at(0) throws rather than reading past an empty vector when a metric gives no table.
  return {titles.at(0), lines.at(0), m->readCount()};
}

TEST(MeanQualityByCycle, CyclesFollowTheSequencingOrderOfEachReadEnd) {
  struct Case {
    const char* what;
    std::vector<TestRead> reads;
    std::vector<std::string> rows;
    int64_t reads_counted;
  } cases[] = {
      {"a reverse read's last stored quality is cycle 1",
       {quals(0, {40, 30, 20}), quals(kReverse, {10, 20, 30})},
       {"1\t35.000000", "2\t25.000000", "3\t15.000000"},
       2},
      // The second reads are longer: no row for the first reads' empty
      // cycles, and the second reads' cycles follow the first reads' last.
      {"second reads numbered after the first reads",
       {quals(kPaired | kRead1, {10, 20}), quals(kPaired | kRead2 | kReverse, {50, 40, 30})},
       {"1\t10.000000", "2\t20.000000", "3\t30.000000", "4\t40.000000", "5\t50.000000"},
       2},
      {"READ2 without PAIRED is a first read",
       {quals(kRead2, {10}), quals(0, {20})},
       {"1\t15.000000"},
       2},
      {"QC-failed, secondary and supplementary reads are left out; unmapped ones count",
       {quals(kQcFail, {2}), quals(kSecondary, {2}), quals(kSupplementary, {2}), quals(kUnmapped, {9})},
       {"1\t9.000000"},
       1},
      {"a read without qualities counts but adds no cycle",
       {{0, "ACGTACGT", {}}, quals(0, {30, 20})},
       {"1\t30.000000", "2\t20.000000"},
       2},
      {"no reads", {}, {}, 0},
  };
  // Default flags, which use the qualities as stored.
  const MeanQualityByCycleMetricBuilder factory{{}};
  for (const Case& c : cases) {
    const Table t = count(factory, c.reads);
    EXPECT_EQ(t.title, "CYCLE\tMEAN_QUALITY") << c.what;
    EXPECT_EQ(t.rows, c.rows) << c.what;
    EXPECT_EQ(t.reads, c.reads_counted) << c.what;
  }
  // The original-quality table counts reads and stays empty.
  MeanQualityByCycleMetricBuilder::Flags original;
  // With original qualities asked for, these reads give an empty title and no rows, yet each read
  // is still counted.
  original.useOriginalQualities = true;
  const Table t = count(MeanQualityByCycleMetricBuilder(original), {quals(0, {30, 20})});
  EXPECT_EQ(t.title, "");
  EXPECT_TRUE(t.rows.empty());
  EXPECT_EQ(t.reads, 1);
}

TEST(QualDistribution, CountsCalledBasesPerQualityValue) {
  struct Case {
    const char* what;
    std::vector<TestRead> reads;
    std::vector<std::string> rows;
    int64_t reads_counted;
  } cases[] = {
      {"no-call bases are not counted", {{0, "ACNTn", {30, 30, 2, 20, 2}}}, {"20\t1", "30\t2"}, 1},
      {"'.' is a no-call, other IUPAC letters are called", {{0, ".RY", {5, 6, 6}}}, {"6\t2"}, 1},
      {"QC-failed, secondary and supplementary reads are left out; unmapped ones count",
       {quals(kQcFail, {2}), quals(kSecondary, {2}), quals(kSupplementary, {2}), quals(kUnmapped, {0})},
       {"0\t1"},
       1},
      {"a read without qualities counts but adds no quality", {{0, "ACGT", {}}}, {}, 1},
      {"the highest quality value kept", {quals(0, {127, 93, 93})}, {"93\t2", "127\t1"}, 1},
  };
  const QualityDistributionMetricBuilder factory{{}};
  for (const Case& c : cases) {
    const Table t = count(factory, c.reads);
    EXPECT_EQ(t.title, "QUALITY\tCOUNT_OF_Q") << c.what;
    EXPECT_EQ(t.rows, c.rows) << c.what;
    EXPECT_EQ(t.reads, c.reads_counted) << c.what;
  }
  QualityDistributionMetricBuilder::Flags oq;
  // As with MeanQualityByCycle, asking for OQ qualities gives an empty table while reads are still
  // counted.
  oq.useOqQualities = true;
  const Table t = count(QualityDistributionMetricBuilder(oq), {quals(0, {30})});
  EXPECT_EQ(t.title, "");
  EXPECT_TRUE(t.rows.empty());
}

TEST(BaseDistributionByCycle, PercentagesPerCycleAndReadEnd) {
  using Flags = BaseDistributionByCycleMetricsBuilder::Flags;
  struct Case {
    const char* what;
    Flags flags;
    std::vector<TestRead> reads;
    std::vector<std::string> rows;
  } cases[] = {
      {"forward and reverse reads, bases as stored",
       {},
       {{0, "ACGT", {}}, {kReverse, "ACGT", {}}},
       {"1\t1\t50.000000\t0.000000\t0.000000\t50.000000\t0.000000",
        "1\t2\t0.000000\t50.000000\t50.000000\t0.000000\t0.000000",
        "1\t3\t0.000000\t50.000000\t50.000000\t0.000000\t0.000000",
        "1\t4\t50.000000\t0.000000\t0.000000\t50.000000\t0.000000"}},
      {"N, R, Y and lower case",
       {},
       {{0, "NRYa", {}}},
       {"1\t1\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000",
        "1\t2\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000",
        "1\t3\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000",
        "1\t4\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000"}},
      {"longer second reads follow the first reads' last cycle",
       {},
       {{kPaired | kRead1, "G", {}}, {kPaired | kRead2, "TC", {}}},
       {"1\t1\t0.000000\t0.000000\t100.000000\t0.000000\t0.000000",
        "2\t2\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000",
        "2\t3\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000"}},
      {"by default QC-failed and unmapped reads count, secondary and supplementary do not",
       {},
       {{kQcFail, "A", {}}, {kUnmapped, "C", {}}, {kSecondary, "G", {}}, {kSupplementary, "G", {}}},
       {"1\t1\t50.000000\t50.000000\t0.000000\t0.000000\t0.000000"}},
      {"PF and aligned reads only",
       {true, true},
       {{kQcFail, "A", {}}, {kUnmapped, "C", {}}, {0, "T", {}}},
       {"1\t1\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000"}},
      {"no reads", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const Table t = count(BaseDistributionByCycleMetricsBuilder(c.flags), c.reads);
    EXPECT_EQ(t.title, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N") << c.what;
    EXPECT_EQ(t.rows, c.rows) << c.what;
  }
}

TEST(QualityYield, CountsReadsBasesAndQualityYield) {
  using Flags = QualityYieldMetricsBuilder::Flags;
  struct Case {
    const char* what;
    Flags flags;
    std::vector<TestRead> reads;
    // TOTAL_READS PF_READS READ_LENGTH TOTAL_BASES PF_BASES Q20 PF_Q20 Q30
    // PF_Q30 Q20_EQUIVALENT_YIELD PF_Q20_EQUIVALENT_YIELD
    const char* row;
  } cases[] = {
      {"no reads", {}, {}, "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"},
      {"mean read length rounds down",
       {},
       {quals(0, std::vector<uint8_t>(100, 0)), quals(0, std::vector<uint8_t>(151, 0))},
       "2\t2\t125\t251\t251\t0\t0\t0\t0\t0\t0"},
      {"Q19 in neither, Q20 in Q20 only; qualities summing to 39 yield 1",
       {},
       {quals(0, {19, 20}), quals(0, {0, 0}), quals(0, {0})},
       "3\t3\t1\t5\t5\t1\t1\t0\t0\t1\t1"},
      {"a QC-failed read in no PF column",
       {},
       {quals(kQcFail, {30, 29}), quals(0, {40})},
       "2\t1\t1\t3\t1\t3\t1\t2\t1\t4\t2"},
      {"secondary and supplementary reads skipped by default",
       {},
       {quals(kSecondary, {30}), quals(kSupplementary, {30})},
       "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"},
      {"and counted when asked",
       {true, true},
       {quals(kSecondary, {30}), quals(kSupplementary, {30})},
       "2\t2\t1\t2\t2\t2\t2\t2\t2\t3\t3"},
      {"a read without qualities counts its read and bases only",
       {},
       {{0, "ACGTACGT", {}}, quals(0, {40, 40})},
       "2\t2\t5\t10\t10\t2\t2\t2\t2\t4\t4"},
  };
  for (const Case& c : cases) {
    const Table t = count(QualityYieldMetricsBuilder(c.flags), c.reads);
    EXPECT_EQ(t.rows, std::vector<std::string>{c.row}) << c.what;
  }
}

// Reads of every kind and length, dealt round-robin to three shard objects
// (the longest reads in the last), merged into an empty total: the tables
// equal those of one object that counted every read.
TEST(BaseMetrics, MergedShardsEqualOneObject) {
  std::vector<TestRead> reads;
  const uint16_t flags[] = {0,
                            kReverse,
                            kPaired | kRead1,
                            kPaired | kRead2 | kReverse,
                            kPaired | kRead2,
                            kQcFail,
                            kUnmapped,
                            kSecondary};
  for (int i = 0; i < 40; ++i) {
    // i*7%13 lies in 0..12, and reads with i%3 == 2 get 10 more bases; those reads are dealt to
    // shard 2. For example i=5 gives 1+9+10 = 20, so lengths run from 1 to 23.
    const size_t len = 1 + size_t(i * 7 % 13) + (i % 3 == 2 ? 10 : 0);
    std::string bases;
    std::vector<uint8_t> q;
    for (size_t k = 0; k < len; ++k) {
      // The bases cycle through A, C, G, T, N, so every cycle sees no-calls.
      bases += "ACGTN"[(i + k) % 5];
      // Qualities run from 0 to 41, below and above both 20 and 30.
      q.push_back(uint8_t((i * 11 + k * 5) % 42));
    }
    // i = 4, 13, 22 and 31 give four reads without qualities.
    if (i % 9 == 4) q.clear();  // no qualities
    // i%8 gives each of the eight flag kinds to five reads.
    reads.push_back({flags[i % 8], bases, q});
  }
  const MeanQualityByCycleMetricBuilder mq{{}};
  const QualityDistributionMetricBuilder qd{{}};
  const BaseDistributionByCycleMetricsBuilder bd{{}};
  const QualityYieldMetricsBuilder qy{{}};
  for (const ReadMetricsFactory* factory : std::vector<const ReadMetricsFactory*>{&mq, &qd, &bd, &qy}) {
    std::unique_ptr<ReadMetrics> whole(factory->create()), total(factory->create());
    std::unique_ptr<ReadMetrics> shards[3] = {std::unique_ptr<ReadMetrics>(factory->create()),
                                              std::unique_ptr<ReadMetrics>(factory->create()),
                                              std::unique_ptr<ReadMetrics>(factory->create())};
    for (size_t i = 0; i < reads.size(); ++i) {
      // Separate buffers for whole and for the shard, so neither object sees the other's read.
      OwnedRead a(reads[i]), b(reads[i]);
      whole->addRead(a.read(), nullptr, std::string(), 0);
      shards[i % 3]->addRead(b.read(), nullptr, std::string(), 0);
    }
    // total starts empty, so after these merges it holds exactly the three shards.
    for (auto& s : shards) total->merge(*s);
    // A reset object is empty again.
    shards[0]->reset();
    // Merging the reset shard must add no reads and no counts.
    total->merge(*shards[0]);
    whole->finalize();
    total->finalize();
    std::vector<std::vector<std::string>> expected, got;
    whole->getTextOutputs(expected);
    total->getTextOutputs(got);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(total->readCount(), whole->readCount());
    // Guards against the comparison above passing only because both objects are empty.
    EXPECT_GT(whole->readCount(), 0);
  }
}

}  // namespace

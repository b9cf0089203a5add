// Whole-genome coverage counting of one step, the summary derived from the
// sums, and the tables, on reads built by hand whose expected counts follow
// from the exclusion and depth rules.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "algo/metrics/WgsMetrics.h"
#include "testutil.h"

namespace {

// One read of a case.  quals: Phred+33 text, "" for all 40, "*" for a
// record stored without qualities; bases: "" for all 'A', "*" for a record
// without a sequence.
struct ReadSpec {
  const char* name;
  uint16_t flag;
  int mapq;
  int pos;
  const char* cigar;
  const char* quals = "";
  const char* bases = "";
};

// kFirst and kSecond already include the paired bit 0x1, alongside the SAM first-in-pair bit 0x40
// or second-in-pair bit 0x80, so a spec using either one is a paired read.
constexpr uint16_t kPaired = 0x1, kFirst = 0x41, kSecond = 0x81, kMateUnmapped = 0x8, kDup = 0x400, kSupp = 0x800;

// Builds Read records from ReadSpecs, and `list` hands them to the counter. Each Read points into
// strings and vectors of its own Stored entry. A deque keeps earlier entries in place as more are
// added, which a vector's reallocation would not.
class Reads {
 public:
  // Packs the CIGAR in BAM form and measures the reference span and query length. For example,
  // "2S3M4I2D5M" gives span 3+2+5 = 10 and length 2+3+4+5 = 14, so the read covers [100, 110) and
  // holds 14 bases.
  void add(const ReadSpec& s) {
    store_.emplace_back();
    Stored& t = store_.back();
    t.name = s.name;
    int32_t span = 0, len = 0;
    for (const char* p = s.cigar; *p;) {
      char* after;
      // `after` is left on the operation letter that follows the count, and the loop resumes just
      // past it.
      const uint32_t n = uint32_t(std::strtoul(p, &after, 10));
      const char* codes = "MIDNSHP=X";
      // The code is the letter's index in "MIDNSHP=X", stored below the count shifted by 4; "5S"
      // becomes 5<<4 | 4 = 84.
      const uint32_t code = uint32_t(std::strchr(codes, *after) - codes);
      t.cigar.push_back(n << 4 | code);
      if (std::strchr("MDN=X", *after)) span += int32_t(n);
      if (std::strchr("MIS=X", *after)) len += int32_t(n);
      p = after + 1;
    }
    // A record without a sequence gets length 0, so no bases are made and `quals` becomes nullptr
    // below.
    if (std::string(s.bases) == "*") len = 0;
    t.bases = *s.bases && std::string(s.bases) != "*" ? s.bases : std::string(size_t(len), 'A');
    // 0xFF at every base marks a record stored without qualities. Explicit quality text sets its
    // own length rather than `len`, so it must match the CIGAR's query length.
    if (std::string(s.quals) == "*") t.quals.assign(size_t(len), 0xFF);
    else if (*s.quals) for (const char* q = s.quals; *q; ++q) t.quals.push_back(uint8_t(*q - 33));
    else t.quals.assign(size_t(len), 40);
    Read& r = t.read;
    r.name = t.name.c_str();
    r.flag = s.flag;
    r.mapq = uint8_t(s.mapq);
    r.tid = 0;
    r.pos = s.pos;
    // `end` is one past the last reference position, because `span` counts only M, D, N, = and X.
    r.end = s.pos + span;
    r.cigar = t.cigar.data();
    r.nCigar = int32_t(t.cigar.size());
    r.len = len;
    r.bases = t.bases.data();
    r.quals = len ? t.quals.data() : nullptr;
    list.push_back(&r);
  }
  ReadList list;

 private:
  struct Stored {
    Read read;
    std::string name, bases;
    std::vector<uint32_t> cigar;
    std::vector<uint8_t> quals;
  };
  std::deque<Stored> store_;
};

// One hand-built step. The reads are counted over `ref`, and the six exclusion sums, both depth
// histograms and the number of base-quality entries are compared with the expected values.
struct StepCase {
  const char* what;
  std::vector<ReadSpec> reads;
  WgsMetricsParam param = {};
  const char* ref = "ACGTACGTAC";  // the step [100, 110)
  // In the cases, a read starting before countFrom adds depth but no exclusion, as if judged by an
  // earlier step. The 5S20M3D20M read at 95 with countFrom 90 is charged its 40 aligned bases. The
  // 30M read at 95 with countFrom 100 is charged nothing.
  uint32_t countFrom = 100;
  // Expected:
  double mapq = 0, dupe = 0, unpaired = 0, baseq = 0, overlap = 0, capped = 0;
  // Indexed by depth: {0, 5, 5} means no position at depth 0, five at depth 1 and five at depth 2.
  std::vector<int64_t> highQuality;
  std::vector<int64_t> unfiltered;
  int64_t qualityBases = 0;  // bases entering the base-quality histogram
};

// Fields not set here keep WgsMetricsParam's defaults, which the `{}` cases use as they stand.
WgsMetricsParam withParam(int minBaseQual, int cap, bool includeUnpaired) {
  WgsMetricsParam p;
  p.minBaseQual = minBaseQual;
  p.coverageCap = cap;
  p.includeUnpaired = includeUnpaired;
  return p;
}

TEST(WgsStepCounter, ExclusionAndDepthRules) {
  const WgsMetricsParam unpairedToo = withParam(20, 250, true);
  const std::vector<StepCase> cases = {
      {"low mapping quality beats duplicate", {{"a", kFirst | kDup, 19, 100, "10M"}}, {}, "ACGTACGTAC", 100,
       10, 0, 0, 0, 0, 0, {10}, {10}, 0},
      {"unpaired duplicate is a duplicate", {{"a", kDup, 60, 100, "10M"}}, {}, "ACGTACGTAC", 100,
       0, 10, 0, 0, 0, 0, {10}, {10}, 0},
      {"unpaired read excluded", {{"a", 0, 60, 100, "10M"}}, {}, "ACGTACGTAC", 100,
       0, 0, 10, 0, 0, 0, {10}, {10}, 0},
      {"mate unmapped is unpaired", {{"a", kPaired | kMateUnmapped, 60, 100, "10M"}}, {}, "ACGTACGTAC", 100,
       0, 0, 10, 0, 0, 0, {10}, {10}, 0},
      {"unpaired read counted when asked", {{"a", 0, 60, 100, "10M"}}, unpairedToo, "ACGTACGTAC", 100,
       0, 0, 0, 0, 0, 0, {0, 10}, {0, 10}, 10},
      {"equal to both minimums passes", {{"a", kFirst, 20, 100, "10M", "5555555555"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 0, 0, 0, {0, 10}, {0, 10}, 10},
      {"exclusion counts the whole alignment, deletions not",
       {{"a", kFirst, 0, 95, "5S20M3D20M"}}, {}, "ACGTACGTAC", 90,
       40, 0, 0, 0, 0, 0, {10}, {10}, 0},
      {"excluded read judged by an earlier step", {{"a", kFirst, 0, 95, "30M"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 0, 0, 0, {10}, {10}, 0},
      {"counted read from an earlier step adds depth", {{"a", kFirst, 60, 95, "10M"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 0, 0, 0, {5, 5}, {5, 5}, 5},
      {"overlapping mates: one depth, the rest overlap",
       {{"a", kFirst, 60, 100, "10M"}, {"a", kSecond, 60, 105, "10M"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 0, 5, 0, {0, 10}, {0, 5, 5}, 15},
      {"a failing mate base is no overlap",
       {{"a", kFirst, 60, 100, "10M"}, {"a", kSecond, 60, 100, "10M", "IIIII+++++"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 5, 5, 0, {0, 10}, {0, 0, 10}, 20},
      {"three reads of a name are one fragment",
       {{"a", kFirst, 60, 100, "10M"}, {"a", kSecond, 60, 100, "10M"}, {"a", kFirst | kSupp, 60, 100, "10M"}},
       {}, "ACGTACGTAC", 100, 0, 0, 0, 0, 20, 0, {0, 10}, {0, 0, 0, 10}, 30},
      {"insertions and clips take no position",
       {{"a", kFirst, 60, 100, "2S3M4I2D5M"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 0, 0, 0, {2, 8}, {2, 8}, 8},
      {"quality below 3 never counts", {{"a", 0, 60, 100, "10M", "##########"}}, withParam(0, 250, true),
       "ACGTACGTAC", 100, 0, 0, 0, 10, 0, 0, {10}, {10}, 0},
      {"N read bases fail but enter the unfiltered depth",
       {{"a", kFirst, 60, 100, "10M", "", "NNNNNAAAAA"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 5, 0, 0, {5, 5}, {0, 10}, 10},
      {"N reference positions count nothing", {{"a", kFirst, 60, 100, "10M", "+++++IIIII"}}, {}, "ACNNnn.TAC", 100,
       0, 0, 0, 2, 0, 0, {2, 3}, {0, 5}, 5},
      {"cap: excess depth capped, unfiltered stops at the cap",
       {{"x", 0, 60, 100, "10M"}, {"y", 0, 60, 100, "10M"}, {"z", 0, 60, 102, "8M"}}, withParam(20, 2, true),
       "ACGTACGTAC", 100, 0, 0, 0, 0, 0, 8, {0, 0, 10}, {0, 0, 10}, 20},
      {"no qualities: every base fails", {{"a", kFirst, 60, 100, "10M", "*"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 10, 0, 0, {10}, {10}, 0},
      {"no bases under a CIGAR: every base fails", {{"a", kFirst, 60, 100, "10M", "", "*"}}, {}, "ACGTACGTAC", 100,
       0, 0, 0, 10, 0, 0, {10}, {10}, 0},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    Reads reads;
    for (const ReadSpec& r : c.reads) reads.add(r);
    WgsMetrics m;
    WgsStepCounter counter;
    // The 10 is the step's length and 100 its first position, matching the ten-letter reference
    // text `c.ref`.
    counter.count(c.param, c.ref, 10, 100, reads.list, c.countFrom, m);
    int64_t territory = 0;
    // Territory leaves out 'N', 'n' and '.' positions; "ACNNnn.TAC" gives 5.
    for (const char* p = c.ref; *p; ++p) territory += !std::strchr("Nn.", *p);
    EXPECT_EQ(m.genomeTerritory, territory);
    EXPECT_EQ(m.excMapq, c.mapq);
    EXPECT_EQ(m.excDupe, c.dupe);
    EXPECT_EQ(m.excUnpaired, c.unpaired);
    EXPECT_EQ(m.excBaseq, c.baseq);
    EXPECT_EQ(m.excOverlap, c.overlap);
    EXPECT_EQ(m.excCapped, c.capped);
    EXPECT_EQ(m.highQualityDepthHistogram, c.highQuality);
    EXPECT_EQ(m.unfilteredDepthHistogram, c.unfiltered);
    int64_t qualityBases = 0;
    for (int64_t n : m.baseQualHistogram) qualityBases += n;
    EXPECT_EQ(qualityBases, c.qualityBases);
    // The base-quality histogram is expected to stay within 41 entries, indices 0 through 40.
    EXPECT_LE(m.baseQualHistogram.size(), 41u);
    int64_t reached = 0;
    // Before summarize, pctAtLeast[0] holds a raw count of positions at depth 1 or more, so it is
    // checked against the summed high-quality histogram past depth 0.
    for (size_t d = 1; d < c.highQuality.size(); ++d) reached += c.highQuality[d];
    EXPECT_EQ(m.pctAtLeast[0], double(reached));
  }
}

TEST(WgsStepCounter, BuffersReusedAcrossSteps) {
  // A fragment met in one step must not leak into the next one's groups.
  Reads first, second;
  first.add({"a", kFirst, 60, 100, "10M"});
  first.add({"a", kSecond, 60, 100, "10M"});
  second.add({"a", kFirst, 60, 110, "10M"});
  WgsMetrics m;
  WgsStepCounter counter;
  const WgsMetricsParam param;
  // The mates at 100 make one depth of 10 positions and 10 overlap bases. A same-named read in the
  // next step must be counted fresh, giving 20 positions at depth 1 over both steps.
  counter.count(param, "ACGTACGTAC", 10, 100, first.list, 100, m);
  counter.count(param, "ACGTACGTAC", 10, 110, second.list, 110, m);
  EXPECT_EQ(m.excOverlap, 10);
  EXPECT_EQ(m.highQualityDepthHistogram, (std::vector<int64_t>{0, 20}));
  EXPECT_EQ(m.genomeTerritory, 20);
}

// The median of the depths the counts describe, with the two middle values averaged. {1,0,0,0,1}
// holds depths 0 and 4, so 2. {3,0,0,0,1} holds 0,0,0,4, so 0. An empty or all-zero histogram
// gives 0.
TEST(WgsSummary, HistogramMedian) {
  struct Case {
    std::vector<int64_t> counts;
    double median;
  } cases[] = {
      {{}, 0}, {{0, 0, 0}, 0}, {{0, 0, 5}, 2}, {{0, 0, 0, 1}, 3},
      {std::vector<int64_t>(10, 0), 0}, {{3, 0, 0, 0, 1}, 0}, {{1, 0, 0, 0, 1}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(histogramMedian(c.counts), c.median);
  std::vector<int64_t> tenAndEleven(12, 0);
  tenAndEleven[10] = tenAndEleven[11] = 1;
  EXPECT_EQ(histogramMedian(tenAndEleven), 10.5);
}

TEST(WgsSummary, StatisticsFromSums) {
  // Depths 0, 2, 2, 4.
  WgsMetrics m = WgsMetrics::forRun(4);
  m.genomeTerritory = 4;
  m.highQualityDepthHistogram = {1, 0, 2, 0, 1};
  m.excMapq = 2;
  m.excBaseq = 6;
  m.pctAtLeast[0] = 3;
  m.pctAtLeast[1] = 0;
  // Mean is 8/4. The deviation divides by n-1: (4+0+0+4)/3. The denominator is all high-quality
  // depth plus exclusions: depths 0+2+2+4 = 8 plus excMapq 2 and excBaseq 6 = 16. So mapq is 2/16,
  // baseq 6/16, and pctAtLeast[0] 3 of 4 territory becomes 0.75.
  m.summarize(100);
  EXPECT_DOUBLE_EQ(m.meanCoverage, 2);
  EXPECT_DOUBLE_EQ(m.sdCoverage, std::sqrt(8.0 / 3));
  EXPECT_EQ(m.medianCoverage, 2);
  EXPECT_EQ(m.madCoverage, 1);  // deviations 2, 0, 0, 2
  // 8 excluded of 8 + 8 bases.
  EXPECT_EQ(m.excMapq, 0.125);
  EXPECT_EQ(m.excBaseq, 0.375);
  EXPECT_EQ(m.excTotal, 0.5);
  EXPECT_EQ(m.pctAtLeast[0], 0.75);
  // No base quality seen: no sensitivity.
  EXPECT_EQ(m.hetSnpSensitivity, 0);
  EXPECT_EQ(m.hetSnpQ, 0);
}

TEST(WgsSummary, NoTerritoryKeepsRawCounts) {
  WgsMetrics m = WgsMetrics::forRun(3);
  m.excMapq = 123456;
  m.summarize(100);
  // With no territory the exclusion stays a raw 123456, printed in the summary row with five
  // significant digits.
  const std::vector<std::string> l = testutil::lines(m.tables(false));
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[1], "0\t0\t0\t0\t0\t1.2346e+05\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t");
}

TEST(WgsSummary, HetSnpSensitivityOfFixedQuality) {
  // Every base at quality 40: m alternative reads of a site of depth k are
  // detected when 40 m >= 10 (k log10(2) + 3): at least 2 reads up to depth
  // 13, at least 3 from 14 to 26, so the sensitivity is a sum of binomial
  // tails.
  std::vector<double> quality(41, 0.0);
  quality[40] = 1;
  // Sums C(k,m)/2^k for m from `from` to k, stepping each binomial coefficient by C(k,m+1) =
  // C(k,m)·(k−m)/(m+1).
  auto binomialTail = [](int k, int from) {
    double sum = 0, choose = 1;
    for (int m = 0; m <= k; ++m) {
      if (m >= from) sum += choose;
      choose = choose * (k - m) / (m + 1);
    }
    return sum / std::pow(2.0, k);
  };
  std::vector<double> depth(21, 0.0);
  // Depth fractions: a quarter of sites at 4, a quarter at 10 and half at 20. Depths 4 and 10 need
  // 2 alternative reads and depth 20 needs 3.
  depth[4] = depth[10] = 0.25;
  depth[20] = 0.5;
  const double expected = 0.25 * binomialTail(4, 2) + 0.25 * binomialTail(10, 2) + 0.5 * binomialTail(20, 3);
  EXPECT_NEAR(hetSnpSensitivity(quality, depth, 2000, 3.0), expected, 1e-9);
  // A zero or negative third argument gives no sensitivity at all.
  EXPECT_EQ(hetSnpSensitivity(quality, depth, 0, 3.0), 0);
  EXPECT_EQ(hetSnpSensitivity(quality, depth, -5, 3.0), 0);
  // Depths above 1000 do not contribute.
  std::vector<double> deep(1501, 0.0);
  deep[1500] = 1;
  EXPECT_EQ(hetSnpSensitivity(quality, deep, 10, 3.0), 0);
}

TEST(WgsSummary, TableLayout) {
  // A cap of 2 gives depth rows 0 to 2. With the summary title, values, blank line and histogram
  // title, that makes seven lines.
  WgsMetrics m = WgsMetrics::forRun(2);
  m.baseQualHistogram = {0, 7};
  const std::string plain = m.tables(false), withQualities = m.tables(true);
  const std::vector<std::string> p = testutil::lines(plain), q = testutil::lines(withQualities);
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(testutil::fields(p[0]).size(), 28u);
  EXPECT_EQ(p[0].back(), '\t');
  EXPECT_EQ(p[1].back(), '\t');
  EXPECT_EQ(p[2], "");
  EXPECT_EQ(p[3], "coverage\thigh_quality_coverage_count\t");
  EXPECT_EQ(p[4], "0\t0");
  EXPECT_EQ(plain.substr(plain.size() - 5), "\n2\t0\n");
  ASSERT_EQ(q.size(), 7u);
  EXPECT_EQ(q[3], "coverage\thigh_quality_coverage_count\tunfiltered_baseq_count\t");
  // The base-quality column comes only with tables(true). Depth 1 shows baseQualHistogram[1] = 7,
  // and depth 2, past that histogram's end, shows 0.
  EXPECT_EQ(q[5], "1\t0\t7");
  EXPECT_EQ(q[6], "2\t0\t0");
}

}  // namespace

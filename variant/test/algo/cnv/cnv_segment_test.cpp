// Segmentation: the early-stopping table and the split statistics against
// scipy and brute force, calls of planted events, repeatable runs, and the
// segment file reader, neutral joining and union records.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/Segments.h"
#include "base/error.h"
#include "testutil.h"

namespace {

using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kSegmentOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/cnv/segment_oracle.py";
const std::string kPanelOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/cnv/panel_oracle.py";
const std::string kRef = testutil::fixture::kRef;

TEST(BoundaryTable, DefaultShapeAndScipyTranscription) {
  // The default table is held by reference: blocks j = 1 to 101 hold j entries each, so 101*102/2
  // = 5151 entries, and the first entry is 9500.
  const std::vector<int32_t>& table = boundaryTable(10000, 0.01, 0.05);
  EXPECT_EQ(table.size(), 5151u);
  EXPECT_EQ(table[0], 9500);
  // Block j starts at index j(j-1)/2: block 2 at 1, block 101 at 5050. Block 1 has one entry, so
  // the check starts at block 2.
  for (size_t j = 2; j <= 101; ++j) {  // each block increases
    const size_t first = j * (j - 1) / 2;
    for (size_t i = first + 1; i < first + j; ++i) ASSERT_LT(table[i - 1], table[i]) << "block " << j;
  }
  struct Case {
    int32_t nperm;
    double alpha, eta;
  } cases[] = {{200, 0.05, 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nperm));
    // The oracle prints the table for the same three parameters, one integer per line.
    const testutil::ToolRun r = testutil::runTool("/usr/bin/python3 " + quote(kSegmentOracle) + " boundary " +
                                                  std::to_string(c.nperm) + " " + std::to_string(c.alpha) + " " +
                                                  std::to_string(c.eta));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int32_t> expected;
    for (const std::string& l : testutil::lines(r.out)) expected.push_back(std::stoi(l));
    // Another table is built for other parameters, not the first one read past.
    EXPECT_EQ(boundaryTable(c.nperm, c.alpha, c.eta), expected);
  }
  // Asking again for the default parameters after other ones must still give the 5151-entry table.
  EXPECT_EQ(boundaryTable(10000, 0.01, 0.05).size(), 5151u);
}

TEST(SegmentStatistics, EqualBruteForceOverAllArcs) {
  // Fixed seed 5, so the series and the oracle's input repeat on every run.
  std::mt19937 engine(5);
  std::normal_distribution<double> noise;
  struct Case {
    int32_t n;
    double shift;  // a step of this height over the second third
  } cases[] = {{5, 0}, {12, 1.5}, {60, 0.8}, {301, 0}, {800, 0.4}, {2000, 0.3}};
  testutil::TempDir dir;
  std::ostringstream series;
  std::vector<std::vector<double>> all;
  for (const Case& c : cases) {
    std::vector<double> x(size_t(c.n));
    double mean = 0;
    // The shift is added only for n/3 < i < 2n/3. For n = 12 these are i = 5, 6 and 7.
    for (int32_t i = 0; i < c.n; ++i) mean += x[size_t(i)] = noise(engine) + (i > c.n / 3 && i < 2 * c.n / 3 ? c.shift : 0);
    mean /= c.n;
    // Each series is centred, so its values sum to zero up to rounding. The same centred values go
    // to the oracle file and to the segment.
    for (double& v : x) {
      v -= mean;
      // Space-separated, 17 significant digits, one series per line, so the oracle reads the same
      // doubles.
      series << (&v == &x[0] ? "" : " ") << std::setprecision(17) << v;
    }
    series << "\n";
    all.push_back(x);
  }
  testutil::writeFile(dir / "series", series.str());
  for (int32_t kmax : {3, 25}) {
    // One minimum arc length for all series keeps the oracle to one run.
    const testutil::ToolRun r = testutil::runTool("/usr/bin/python3 " + quote(kSegmentOracle) + " arcs " +
                                                  quote(dir / "series") + " 2 " + std::to_string(kmax));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> expected = testutil::lines(r.out);
    ASSERT_EQ(expected.size(), all.size());
    for (size_t k = 0; k < all.size(); ++k) {
      SCOPED_TRACE("n " + std::to_string(all[k].size()) + " kmax " + std::to_string(kmax));
      // The oracle's line k holds the maximum statistic, then the short-arc statistic, for series
      // k.
      const std::vector<std::string> f = testutil::fields(expected[k], ' ');
      // An owner with no targets and no values; only its work vector and minimum segment size are
      // used.
      Segments owner({}, nullptr);
      owner.work = all[k];
      owner.minTargetsPerSegment = 2;
      Segment seg("chr1", &owner, 0, int32_t(all[k].size()));
      // sumOfSquares is filled by the test from seg.values before either statistic is asked for.
      for (double v : seg.values) seg.sumOfSquares += v * v;
      const double expectedMax = std::stod(f[0]), expectedShort = std::stod(f[1]);
      // The tolerance is relative: 1e-9 times the expected value, but never below 1e-9.
      EXPECT_NEAR(seg.maxStatistic().statistic, expectedMax, 1e-9 * std::max(1.0, expectedMax));
      EXPECT_NEAR(seg.shortArcStatistic(kmax), expectedShort, 1e-9 * std::max(1.0, expectedShort));
    }
  }
}

TEST(SegmentStatistics, EqualValuesNeverSplit) {
  Segments owner({}, nullptr);
  // Forty equal values give no arc any weight.
  owner.work.assign(40, 0.0);
  Segment seg("chr1", &owner, 0, 40);
  const Segment::Arc arc = seg.maxStatistic();
  // The returned arc is the degenerate i = j = 39, the last index, with statistic 0, so no split
  // is made.
  EXPECT_EQ(arc.i, 39);
  EXPECT_EQ(arc.j, 39);
  EXPECT_EQ(arc.statistic, 0);
}

// Planted events of a simulated tumour against a panel of its normals.
TEST(SegmentCalls, PlantedEventsAndRepeatableRuns) {
  testutil::TempDir dir;
  // Seed 11, 20 normal samples and 240 targets, with no duplicates or drift. The tumour table goes
  // to t.tsv.
  ASSERT_EQ(testutil::runTool("/usr/bin/python3 " + quote(kPanelOracle) + " simulate " + quote(dir / "n.tsv") +
                              " 11 20 240 0 0 " + quote(dir / "t.tsv"))
                .status,
            0);
  const std::string driver = quote(kDriver) + " -r " + quote(kRef) + " --algo CNV --coverage ";
  // The panel is built with the default QC.
  ASSERT_EQ(testutil::runTool(driver + quote(dir / "n.tsv") + " --create_pon " + quote(dir / "p.h5")).status, 0);
  std::string first, firstTn;
  // Two runs write the same o.seg and its .tn.tsv, and both must match the first byte for byte.
  for (int run = 0; run < 2; ++run) {
    const testutil::ToolRun r = testutil::runTool(driver + quote(dir / "t.tsv") + " --pon " + quote(dir / "p.h5") + " " +
                                                  quote(dir / "o.seg"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string seg = testutil::readFile(dir / "o.seg"), tn = testutil::readFile(dir / "o.seg.tn.tsv");
    if (run == 0) {
      first = seg;
      firstTn = tn;
    }
    EXPECT_EQ(seg, first);
    EXPECT_EQ(tn, firstTn);
  }
  EXPECT_TRUE(testutil::exists(dir / "o.seg.targetWeights"));
  // At a debug level the factor-normalised counts, pre-tangent values and
  // beta hats join the outputs; numpy recomputes them from the panel file.
  testutil::TempDir debug;
  // The cd puts processed.bed and the dumps into the debug directory. --dump_pon adds the
  // o.seg.pon_* files.
  const testutil::ToolRun r = testutil::runTool("cd " + quote(debug.path()) + " && " + driver + quote(dir / "t.tsv") +
                                                " --pon " + quote(dir / "p.h5") + " --debug 1 --dump_pon o.seg");
  ASSERT_EQ(r.status, 0) << r.err;
  // The listing must equal this set exactly, so no file is missing and none is extra.
  std::set<std::string> expected = {"o.seg", "o.seg.targetWeights", "o.seg.tn.tsv", "o.segfnt.txt", "o.seg.betaHats.txt",
                                    "o.seg.preTangent.txt", "processed.bed"};
  for (const char* dump : {"inverse", "reduced_counts", "reduced_counts_inverse", "singular", "targetVar", "targetFactor",
                           "logNormTargetList", "rawTargetList", "targetList"})
    expected.insert(std::string("o.seg.pon_") + dump + ".txt");
  EXPECT_EQ(testutil::listing(debug.path()), expected);
  // The debug run must not change the calls.
  EXPECT_EQ(testutil::readFile(debug / "o.seg"), first);
  const testutil::ToolRun tangent =
      testutil::runTool("/usr/bin/python3 " + quote(kPanelOracle) + " tangent " + quote(dir / "p.h5") + " " + quote(debug / "o.seg"));
  EXPECT_EQ(tangent.status, 0) << tangent.err;
  // Reads of one sample plus a table of another would be two calls written
  // to one file; a table of other targets does not fit the panel.
  std::string otherTargets = testutil::readFile(dir / "t.tsv");
  // The first "\t1200\t" field becomes 1201, so one target's coordinate differs and the target
  // lists no longer match.
  otherTargets.replace(otherTargets.find("\t1200\t"), 6, "\t1201\t");
  testutil::writeFile(dir / "other.tsv", otherTargets);
  // sample1's reads plus the tumour table hold two samples, which the message lists.
  const std::string reads = " -i " + quote(testutil::fixture::kSample1);
  const struct {
    std::string args, message;
  } refusals[] = {
      {reads + " --algo CNV --coverage " + quote(dir / "t.tsv"),
       "ERROR: Only a single-sample BAM file is supported for CNV call; the input holds sample1, tumour."},
      {" --algo CNV --coverage " + quote(dir / "other.tsv"),
       "ERROR: Target list in Coverage file does not match that in the Panel of Normals."},
  };
  for (const auto& c : refusals) {
    const testutil::ToolRun r = testutil::runTool(quote(kDriver) + " -r " + quote(kRef) + c.args + " --pon " +
                                                  quote(dir / "p.h5") + " " + quote(dir / "refused.seg"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused call must not create its output file.
    EXPECT_FALSE(testutil::exists(dir / "refused.seg"));
  }
  EXPECT_EQ(testutil::lines(firstTn)[0], "contig\tstart\tstop\tname\ttumour");
  // The normalised table must hold no NaN or infinite values.
  EXPECT_EQ(firstTn.find("nan"), std::string::npos);
  EXPECT_EQ(firstTn.find("inf"), std::string::npos);
  // Calls: the gain over targets 50-79 on chr1, the single-copy loss over
  // 120-139 and the deletion over 160-169 on chr2.
  std::vector<std::string> calls;
  for (const std::string& l : testutil::lines(first)) {
    const std::vector<std::string> f = testutil::fields(l);
    // Field 6 is the call and field 1 the chromosome; only the tumour's non-neutral rows are kept.
    if (f[6] != "0" && f[0] == "tumour") calls.push_back(f[1] + ":" + f[6]);
  }
  // One gain on chr1, then two losses on chr2, in file order.
  EXPECT_EQ(calls, (std::vector<std::string>{"chr1:+", "chr2:-", "chr2:-"})) << first;
}

// Ten targets on chr1, five on chr2, 100 bases each.
struct Layout {
  std::vector<IntervalList::Entry> entries;
  std::vector<const IntervalList::Entry*> targets;
  std::vector<double> values;
  Layout() {
    for (int i = 0; i < 15; ++i)
      entries.push_back({i < 10 ? "chr1" : "chr2", uint32_t(1000 * i), uint32_t(1000 * i + 100), false, "t" + std::to_string(i)});
    // The pointers are taken only after all 15 entries are pushed, so they stay valid.
    for (const auto& e : entries) targets.push_back(&e);
    // Every target value is 0.25.
    values.assign(15, 0.25);
  }
};

TEST(SegmentFile, ReadCases) {
  Layout layout;
  const std::string header = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
  struct Case {
    std::string sample, text;
    std::string expected;  // "first-end:call" per segment, or part of the refusal
    // Cases that should read return their segments; refused cases must throw.
    bool refused = false;
  } cases[] = {
      {"s", header + "s\tchr1\t1\t4100\t5\t1.5\t+\ns\tchr1\t5001\t9100\t5\t0.5\t-\ns\tchr2\t10001\t14100\t5\t1\t0\n",
       "0-5:1 5-10:-1 10-15:0"},
      {"s", "#c\n" + header, ""},
      // A sample named "Sample..." keeps its rows; a start of "01001" is decimal.
      {"Sample7", header + "Sample7\tchr1\t01\t100\t1\t1\t0\n", "0-1:0"},
      {"s", header + "s\tchr1\t1\t100\t1\t1\t0\textra\n", "line 2: a row of other than 7 fields", true},
      {"s", header + "u\tchr1\t1\t100\t1\t1\t0\n", "line 2: the sample name does not match", true},
      {"s", header + "s\tchr1\t2\t100\t1\t1\t0\n", "Interval list contig/start/end locus does not match", true},
      {"s", header + "s\tchr2\t1\t100\t1\t1\t0\n", "Interval list contig/start/end locus does not match", true},
      {"s", header + "s\tchr1\t1\t14100\t16\t1\t0\n", "Interval list contig/start/end locus does not match", true},
      {"s", header + "s\tchr1\t0x1\t100\t1\t1\t0\n", "not a whole decimal number", true},
      {"s", header + "s\tchr1\t1\t100\t0\t1\t0\n", "not a whole decimal number", true},
  };
  // In the first case, start 1 is target 0's start plus one and end 4100 is target 4's end, giving
  // targets 0-5. The next rows give 5-10 and 10-15, and the calls +, - and 0 become 1, -1 and 0. A
  // start of 2, a chr2 row at 1, or a row spanning 16 targets across both contigs matches no
  // target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::TempDir dir;
    testutil::writeFile(dir / "x.seg", c.text);
    const bool refusal = c.refused;
    try {
      // read is given the sample name, the file, the targets and their values.
      const auto s = Segments::read(c.sample, dir / "x.seg", layout.targets, layout.values.data());
      std::string got;
      for (const auto& seg : s->segments)
        got += (got.empty() ? "" : " ") + std::to_string(seg->start) + "-" + std::to_string(seg->end) + ":" +
               std::to_string(seg->call);
      // A refusal case that reads without throwing fails here and shows what it read.
      EXPECT_FALSE(refusal) << got;
      EXPECT_EQ(got, c.expected);
    } catch (const RuntimeError& e) {
      EXPECT_TRUE(refusal) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      // Every refusal also names the file.
      EXPECT_NE(std::string(e.what()).find(dir / "x.seg"), std::string::npos) << e.what();
    }
  }
}

TEST(SegmentFile, MergeNeutralNeighbours) {
  Layout layout;
  struct Case {
    std::vector<std::pair<int32_t, int32_t>> pieces;  // end, call
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{15, 0}}, "0-15"},
      {{{3, 0}, {6, 0}, {10, 0}, {12, 0}, {15, 1}}, "0-10 10-12 12-15"},  // never across contigs
      {{{3, 0}, {6, 1}, {8, 0}, {10, 0}, {15, 0}}, "0-3 3-6 6-10 10-15"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty Segments over the same layout.
    Segments s(layout.targets, layout.values.data());
    int32_t from = 0;
    for (auto [to, call] : c.pieces) {
      // Pieces follow each other from 0; a piece is on chr1 when it starts below target 10.
      s.segments.push_back(std::make_unique<Segment>(from < 10 ? "chr1" : "chr2", &s, from, to));
      s.segments.back()->call = call;
      from = to;
    }
    // In case three, the neutral 0-3, 3-6 and 6-10 join into 0-10, while 10-12 on chr2 stays apart
    // from the gain at 12-15. In case four, only 6-8 and 8-10 join.
    s.mergeNeutralNeighbours();
    std::string got;
    for (const auto& seg : s.segments) {
      got += (got.empty() ? "" : " ") + std::to_string(seg->start) + "-" + std::to_string(seg->end);
      // A merged segment's values must cover exactly its count of targets.
      EXPECT_EQ(seg->values.size(), size_t(seg->count));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(UnionSegments, BuildJoinTightenAndRebuild) {
  // Both layouts are the same: sites use target 1000i as their starts.
  Layout targets, sites;
  Segments targetSide(targets.targets, targets.values.data()), siteSide(sites.targets, sites.values.data());
  Segment t("chr1", &targetSide, 0, 10), s("chr1", &siteSide, 0, 10);
  // Bases 2050 .. 5050 overlap targets 2-5 and hold sites starting 3000-5000.
  UnionSegment a("chr1", 2050, 5050, &t, &s);
  EXPECT_EQ(std::vector<int32_t>({a.targetFirst, a.targetEnd, a.targetCount, a.siteFirst, a.siteEnd, a.siteCount}),
            std::vector<int32_t>({2, 6, 4, 3, 6, 3}));
  // The range 2101 to 2900 lies between target 2's end (2100) and site 3's start (3000). With no
  // target side, there are no targets, and the site indices are -1.
  UnionSegment none("chr1", 2101, 2900, nullptr, &s);
  EXPECT_EQ(std::vector<int32_t>({none.siteFirst, none.siteEnd, none.siteCount, none.targetCount}),
            std::vector<int32_t>({-1, -1, 0, 0}));
  // With nothing inside, tightening leaves the bounds as given.
  none.tightenBounds();
  EXPECT_EQ(none.start, 2101u);
  EXPECT_EQ(none.end, 2900u);
  // b, from 7000 to 9100, covers targets and sites 7 to 9.
  UnionSegment b("chr1", 7000, 9100, &t, &s);
  // none brings no targets or sites, so the join has b's index ranges.
  const UnionSegment joined = UnionSegment::merge(none, b);
  EXPECT_EQ(std::vector<int32_t>({joined.targetFirst, joined.targetEnd, joined.siteFirst, joined.siteEnd}),
            std::vector<int32_t>({7, 10, 7, 10}));
  const UnionSegment ab = UnionSegment::merge(a, b);
  // The length is 9100 - 2050 = 7050, from a's start to b's end.
  EXPECT_EQ(std::vector<int32_t>({ab.targetFirst, ab.targetEnd, ab.targetCount, ab.length}),
            std::vector<int32_t>({2, 10, 8, 9100 - 2050}));
  a.tightenBounds();
  EXPECT_EQ(a.start, 2050u);  // max(2050, 2000), then min with the first site's 3000
  // 5100 is the end of target 5 (5000 + 100).
  EXPECT_EQ(a.end, 5100u);
  UnionSegment other("chr2", 10000, 11000, nullptr, nullptr);
  // The records are on different contigs, so the merge throws.
  EXPECT_THROW(UnionSegment::merge(a, other), RuntimeError);
  // The site side is rebuilt from the union records: the counts come from a's three sites and
  // none's zero.
  setSegments(siteSide, {a, none});
  ASSERT_EQ(siteSide.segments.size(), 2u);
  EXPECT_EQ(siteSide.segments[0]->count, 3);
  EXPECT_EQ(siteSide.segments[1]->count, 0);
}

}  // namespace

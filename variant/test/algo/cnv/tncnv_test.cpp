// Allelic copy number of a tumour-normal pair: the het-site test and files,
// the allele-fraction likelihoods, slice sampling and posterior summaries
// against Python transcriptions with scipy, the neighbour tests and segment
// union, and whole runs on the small simulated pair (against samtools and
// the planted truth).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/ACNVModeller.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/HetSite.h"
#include "algo/cnv/SegmentUnion.h"
#include "algo/cnv/SliceSampler.h"
#include "base/error.h"
#include "testutil.h"

namespace {

using testutil::quote;

// The driver executable runs each whole-pipeline case below as a separate process.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
// The Python transcription, run with "batch" for the model sections and with "pileup" for the
// per-site counts.
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/cnv/tncnv_oracle.py";
// The small simulated tumour-normal pair, with its reference, targets, BAMs, CNV segments,
// tangent-normal table and truth.
const std::string kPair = std::string(VQ_TEST_DATA) + "/tncnv";
// A quiet NaN for the NaN-density and all-NaN draw cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Seventeen significant digits let every double reach Python exactly, so the oracle computes on
// the same values. Each value is followed by a space, including the last.
std::string joined(const std::vector<double>& v) {
  std::ostringstream line;
  line.precision(17);
  for (double x : v) line << x << " ";
  return line.str();
}

// Fixed inputs of the oracle comparisons, one builder per section.
const int32_t kTails[][2] = {{15, 4}, {15, 3}, {20, 8}, {30, 9}, {9, 3}, {200, 85}, {1000, 480}};
// The arguments of siteLogLikelihood, in its order: a, r, bias, m.
struct SiteCase {
  int32_t a, r;
  double bias, m;
};
// Five single-site cases, from one read each to a lopsided 60 against 2, with biases of 0.3 to
// 1.7.
const SiteCase kSiteCases[] = {{1, 1, 1.0, 0.5}, {30, 70, 1.1, 0.3}, {0, 20, 0.9, 0.01}, {60, 2, 1.7, 0.05},
                               {7, 9, 0.3, 0.45}};
// The pairs are (alt, ref): ModelFixture stores second as the reference count and first as the
// alternate count.
const std::vector<std::pair<int32_t, int32_t>> kModelCounts = {{1, 1}, {30, 70}, {5, 45}, {0, 20},
                                                              {12, 11}, {60, 2}, {3, 97}};
// Half-open site ranges, one SNP segment each. Segment 2, {3, 3}, holds no site; segment 0 spans
// all seven sites.
const std::vector<std::pair<int32_t, int32_t>> kModelRanges = {{0, 7}, {1, 3}, {3, 3}, {5, 7}};
// A segment index into kModelRanges and the four parameters passed to segmentLogLikelihood after
// it.
struct SegmentCase {
  int32_t segment;
  double mu, variance, pi, m;
};
// Segment 0 appears twice with different parameters, and segment 2, the empty one, is never sent
// to the oracle.
const SegmentCase kSegmentCases[] = {
    {0, 1.0, 0.1, 0.01, 0.3}, {1, 1.05, 0.02, 0.05, 0.25}, {3, 0.8, 0.5, 0.001, 0.07}, {0, 2.0, 0.9, 0.09, 0.5}};

// The seed is fixed at 9, so oracleInput and the test regenerate the same two draw sets, of 100
// and 57 values, from Gamma(shape 3, scale 0.1).
std::vector<std::vector<double>> summaryDraws() {
  std::mt19937 rng(9);
  std::gamma_distribution<double> g(3.0, 0.1);
  std::vector<std::vector<double>> out;
  for (int n : {100, 57}) {
    out.emplace_back();
    for (int i = 0; i < n; ++i) out.back().push_back(g(rng));
  }
  return out;
}

// Pairs of samples: with ties (tenths) and without, of unequal sizes.
std::vector<std::pair<std::vector<double>, std::vector<double>>> neighbourSamples() {
  // The generator is fixed at seed 3, so the samples sent to Python equal the ones the test
  // compares. Tied samples are tenths from 0.0 to 0.9, with b shifted by 0.1; the others are
  // standard normals, with b shifted by 0.3.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> tie(0, 9);
  std::normal_distribution<double> z;
  struct Shape {
    size_t na, nb;
    bool ties;
  } shapes[] = {{5, 7, true}, {40, 40, true}, {300, 401, false}, {1, 1, false}, {2, 9, true}};
  std::vector<std::pair<std::vector<double>, std::vector<double>>> out;
  for (const Shape& s : shapes) {
    std::vector<double> a, b;
    for (size_t i = 0; i < s.na; ++i) a.push_back(s.ties ? tie(rng) / 10.0 : z(rng));
    for (size_t i = 0; i < s.nb; ++i) b.push_back(s.ties ? tie(rng) / 10.0 + 0.1 : z(rng) + 0.3);
    out.push_back({a, b});
  }
  return out;
}

// The Python transcription's answers for some sections, from one run
// (starting Python with scipy costs more than the comparisons); not ok when
// python3 with numpy and scipy is missing.
struct Answers {
  // Set only when python3 exited with status 0 and every requested section came back.
  bool ok = false;
  // Output lines grouped by the section name that followed "== " in the oracle's output.
  std::map<std::string, std::vector<std::string>> sections;
  // at() throws std::out_of_range for a section that was not requested, rather than inserting an
  // empty one.
  const std::vector<std::string>& operator[](const std::string& name) const { return sections.at(name); }
};

// Writes one section's input after its "== name" header. A segment line carries mu, variance, pi
// and m, then the (alt, ref) pairs of its range: segment 1, range {1, 3}, appends " 30 70 5 45".
std::string oracleInput(const std::string& section) {
  std::ostringstream in;
  in.precision(17);
  in << "== " << section << "\n";
  // Each pair is (total, minority); the test builds counts of total - minority and minority from
  // it, so {15, 4} becomes 11 and 4.
  if (section == "pvalue") {
    for (const auto& t : kTails) in << t[0] << " " << t[1] << "\n";
  } else if (section == "site") {
    for (const SiteCase& c : kSiteCases) in << c.a << " " << c.r << " " << c.bias << " " << c.m << "\n";
  } else if (section == "segment") {
    for (const SegmentCase& c : kSegmentCases) {
      in << c.mu << " " << c.variance << " " << c.pi << " " << c.m;
      const auto& [b, e] = kModelRanges[size_t(c.segment)];
      for (int32_t i = b; i < e; ++i) in << " " << kModelCounts[size_t(i)].first << " " << kModelCounts[size_t(i)].second;
      in << "\n";
    }
  } else if (section == "draws") {
    in << "20251213 1000\n";
  } else if (section == "summary") {
    // The same draws getPosteriorSummary receives in the test, since summaryDraws is
    // deterministic.
    for (const auto& d : summaryDraws()) in << joined(d) << "\n";
  } else {  // ks, diffmed
    // Both neighbour sections send the same pairs, as line a then line b.
    for (const auto& [a, b] : neighbourSamples()) in << joined(a) << "\n" << joined(b) << "\n";
  }
  return in.str();
}

// Runs Python once per distinct list of section names. The cache keeps the result, and because
// std::map never moves its nodes, the returned reference stays valid after later insertions.
const Answers& oracle(const std::vector<std::string>& names) {
  static std::map<std::vector<std::string>, Answers> cache;
  auto found = cache.find(names);
  if (found != cache.end()) return found->second;
  std::string input;
  for (const std::string& n : names) input += oracleInput(n);
  testutil::TempDir dir;
  testutil::writeFile(dir / "in", input);
  // All requested sections go in on one standard input, so Python starts once for the whole list.
  const testutil::ToolRun r = testutil::runTool("/usr/bin/python3 " + quote(kOracle) + " batch < " + quote(dir / "in"));
  // The entry is created before the result is known, so a failed run is cached too and never
  // retried for the same list.
  Answers& out = cache[names];
  out.ok = r.status == 0;
  std::vector<std::string>* current = nullptr;
  for (const std::string& l : testutil::lines(r.out)) {
    // A "== name" line opens a section; output before the first header is dropped.
    if (l.rfind("== ", 0) == 0) current = &out.sections[l.substr(3)];
    else if (current) current->push_back(l);
  }
  // A section that is missing from the output marks the whole answer as not ok, even when Python
  // exited with 0.
  for (const std::string& n : names) out.ok = out.ok && out.sections.count(n);
  // A missing module (numpy or scipy) stays silent so that the callers can skip; any other failure
  // is recorded as a test failure before they skip.
  if (!out.ok && r.err.find("ModuleNotFoundError") == std::string::npos) ADD_FAILURE() << r.err;
  return out;
}

// The tolerance is absolute for |want| up to 1 and relative above it. With tolerance 1e-12, want
// 0.3 allows 1e-12, and want 250 allows 2.5e-10.
void expectRelative(double got, double want, double tolerance, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), tolerance * std::max(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

// ---- sites ----

TEST(HetSite, Decisions) {
  // Counts are in A, C, G, T, N order, as the cases show: reference T with {12, 0, 0, 8, 0} gives
  // a reference count of 8.
  struct Case {
    int32_t counts[5];
    char ref;
    bool binomial;
    bool site;
    int32_t refCount, altCount;
  } cases[] = {
      {{11, 0, 4, 0, 0}, 'A', true, true, 11, 4},     // x 15, minority 4: p 0.1185
      {{12, 3, 0, 0, 0}, 'C', true, false, 0, 0},     // minority 3: p 0.0352
      {{12, 0, 0, 8, 0}, 'T', true, true, 8, 12},     // p 0.5034
      {{21, 9, 0, 0, 0}, 'A', true, false, 0, 0},     // p 0.0428
      {{5, 0, 4, 0, 6}, 'A', true, true, 5, 4},       // N largest: x - m = 3 over 9
      {{0, 16, 0, 0, 0}, 'C', true, false, 0, 0},     // one base only
      {{0, 10, 0, 0, 10}, 'C', true, false, 0, 0},    // N as large: still one base
      {{1, 2, 0, 0, 30}, 'A', true, false, 0, 0},     // N above x: no tail, no failure
      {{8, 7, 0, 0, 0}, 'G', true, true, 0, 15},      // reference base not seen
      {{7, 7, 0, 0, 0}, 'A', true, false, 0, 0},      // 14 < 15 reads
      {{7, 7, 0, 0, 1}, 'A', true, true, 7, 7},       // x + N = 15 passes
      {{0, 0, 16, 0, 0}, 'G', false, true, 16, 0},    // tumour: depth only
      {{3, 2, 0, 0, 0}, 'A', false, false, 0, 0},
      {{8, 7, 0, 0, 0}, 'X', true, true, 0, 15},      // a reference base without counter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.counts[0]) + "," + std::to_string(c.counts[1]) + "," + std::to_string(c.counts[2]));
    // Tested at the depth floor of 15 and threshold 0.05 that the case notes refer to. The first
    // case, 11 A and 4 G with p 0.1185, is a site with reference 11 and alternate 4. The second, p
    // 0.0352, is not.
    const HetCounts h = testHetSite(c.counts, c.ref, c.binomial, 15, 0.05);
    // A reference absent from the counts puts every non-N base into the alternate count (G with 8
    // A and 7 C gives 0 and 15). N counts toward depth, as x + N = 15 shows, but never toward
    // either allele.
    EXPECT_EQ(h.isSite(), c.site);
    EXPECT_EQ(h.refCount, c.refCount);
    EXPECT_EQ(h.altCount, c.altCount);
  }
  // p is not capped: three equal bases give 2 P(K <= 10) > 1, a site even at threshold 1.
  const int32_t three[5] = {5, 5, 5, 0, 0};
  // Three bases of 5 each give a p above 1, which still passes a threshold of 1.0.
  EXPECT_TRUE(testHetSite(three, 'A', true, 15, 1.0).isSite());
  // The third case's p of 0.5034 falls below a threshold of 1.0, so it is no longer a site.
  EXPECT_FALSE(testHetSite(cases[2].counts, 'T', true, 15, 1.0).isSite());
}

TEST(HetPileupFile, RoundTripAndRefusedLines) {
  testutil::TempDir dir;
  // Positions are 0-based in memory and 1-based on disk: 0 is written as 1, 12344 as 12345, and
  // 4294967294 as 4294967295, the largest value a uint32_t holds.
  const std::vector<HetSite> sites = {{"chr1", 0, 3, 4}, {"chr1", 12344, 10, 0}, {"chr10", 4294967294u, 0, 7}};
  // Only the file written with true is checked for the CONTIG header; both files must read back
  // the same sites, so the reader takes either form.
  writeHetPileupFile(dir / "n.het", sites, true);
  writeHetPileupFile(dir / "t.het", sites, false);
  EXPECT_EQ(testutil::readFile(dir / "n.het"),
            "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t1\t3\t4\nchr1\t12345\t10\t0\nchr10\t4294967295\t0\t7\n");
  EXPECT_EQ(readHetPileupFile(dir / "n.het"), sites);
  EXPECT_EQ(readHetPileupFile(dir / "t.het"), sites);
  // An empty list round-trips to an empty list.
  writeHetPileupFile(dir / "e.het", {}, false);
  EXPECT_TRUE(readHetPileupFile(dir / "e.het").empty());
  // Comment and blank lines are skipped, a fifth field is ignored, and "0123" is read as decimal
  // 123, stored 0-based as 122.
  testutil::writeFile(dir / "ok.het", "# note\n\nchr2\t0123\t5\t6\textra\n");
  EXPECT_EQ(readHetPileupFile(dir / "ok.het"), (std::vector<HetSite>{{"chr2", 122, 5, 6}}));  // decimal, not octal
  struct Bad {
    const char* text;
    const char* cause;
  } bad[] = {
      {"chr1\t10\t5\n", "fewer than four fields"},
      {"chr1\t0\t5\t6\n", "POSITION 0"},
      {"chr1\t-1\t5\t6\n", "POSITION -1"},
      {"chr1\t4294967296\t5\t6\n", "POSITION 4294967296"},
      {"chr1\t0x10\t5\t6\n", "POSITION 0x10"},
      {"chr1\t10\tfive\t6\n", "counts five, 6"},
      {"chr1\t10\t5\t6x\n", "counts 5, 6x"},
      {"chr1\t10\t-5\t6\n", "counts -5, 6"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    testutil::writeFile(dir / "bad.het", std::string("chr1\t5\t1\t1\n") + b.text);
    try {
      readHetPileupFile(dir / "bad.het");
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(dir / "bad.het"), std::string::npos) << m;
      EXPECT_NE(m.find("line 2"), std::string::npos) << m;
      EXPECT_NE(m.find(b.cause), std::string::npos) << m;
    }
  }
  // A missing file throws InvalidArgument, while bad lines throw RuntimeError.
  EXPECT_THROW(readHetPileupFile(dir / "missing.het"), InvalidArgument);
}

// ---- allele-fraction model ----

// An AllelicFraction over the given sites with one SNP segment per range.
struct ModelFixture {
  // Stores each (alt, ref) pair as a chr1 site at position 100 * i. prepareSites must run before
  // siteIntervals is read, because the SNP segments are built over those intervals. Each range
  // becomes one Segment over the site indices.
  explicit ModelFixture(const std::vector<std::pair<int32_t, int32_t>>& counts,
                        const std::vector<std::pair<int32_t, int32_t>>& ranges) {
    for (size_t i = 0; i < counts.size(); ++i) af.sites.push_back({"chr1", uint32_t(100 * i), counts[i].second, counts[i].first});
    af.prepareSites();
    // Starts with no targets and a null value pointer; the site intervals are appended as targets
    // just below.
    af.snpSegments = std::make_unique<Segments>(std::vector<const IntervalList::Entry*>{}, nullptr);
    for (const auto& e : af.siteIntervals) af.snpSegments->targets.push_back(e.get());
    for (const auto& [b, e] : ranges) af.snpSegments->segments.push_back(std::make_unique<Segment>("chr1", af.snpSegments.get(), b, e));
  }
  AllelicFraction af;
};

TEST(AllelicFractionModel, LikelihoodsStartsAndSiteTestMatchScipy) {
  ModelFixture m(kModelCounts, kModelRanges);
  // Start fractions are set here, before the empty segment's fraction is read and before any
  // oracle comparison.
  m.af.initSegmentFractions();
  // A segment without sites adds nothing and starts at one half.
  EXPECT_EQ(m.af.segmentLogLikelihood(2, 1.0, 0.1, 0.01, 0.2), 0.0);
  EXPECT_EQ(m.af.segmentFractions[2], 0.5);
  // All three sections come from one Python run; a missing scipy skips the test after the two
  // checks above.
  const Answers& want = oracle({"pvalue", "site", "segment"});
  if (!want.ok) GTEST_SKIP() << "python3 with numpy and scipy missing";
  ASSERT_EQ(want["pvalue"].size(), std::size(kTails));
  for (size_t i = 0; i < std::size(kTails); ++i) {
    // A depth floor of 1 and threshold 0 let every tail pair reach the p-value, which is compared
    // alone. {15, 4} becomes 11 A and 4 C.
    const int32_t counts[5] = {kTails[i][0] - kTails[i][1], kTails[i][1], 0, 0, 0};
    expectRelative(testHetSite(counts, 'A', true, 1, 0.0).pValue, std::stod(want["pvalue"][i]), 1e-12,
                   "p " + std::to_string(i));
  }
  const std::vector<std::string>& sites = want["site"];
  ASSERT_EQ(sites.size(), std::size(kSiteCases));
  for (size_t i = 0; i < sites.size(); ++i) {
    const SiteCase& c = kSiteCases[i];
    expectRelative(siteLogLikelihood(c.a, c.r, c.bias, c.m), std::stod(sites[i]), 1e-12, "site " + std::to_string(i));
  }
  const std::vector<std::string>& segments = want["segment"];
  ASSERT_EQ(segments.size(), std::size(kSegmentCases));
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::vector<std::string> f = testutil::fields(segments[i], ' ');
    const SegmentCase& c = kSegmentCases[i];
    expectRelative(m.af.segmentLogLikelihood(c.segment, c.mu, c.variance, c.pi, c.m), std::stod(f[0]), 1e-12,
                   "segment " + std::to_string(i));
    // The oracle's second field on each segment line is that segment's start fraction.
    expectRelative(m.af.segmentFractions[size_t(c.segment)], std::stod(f[1]), 1e-12, "start " + std::to_string(i));
  }
}

TEST(AllelicFractionModel, SitesGroupedByContigNameAndPosition) {
  AllelicFraction af;
  // The chr1 site has no reads in either allele and is the one expected to be dropped.
  af.inputSites = {{"chr2", 500, 7, 3}, {"chr2", 100, 10, 10}, {"chr10", 300, 3, 7}, {"chr1", 12344, 0, 0},
                   {"chr2", 200, 4, 4}};
  // The cases show the sort: contigs by name, so chr10 comes before chr2, and positions ascending
  // within a contig. A contig whose only site was dropped (chr1) still appears in sortedContigs.
  af.groupSitesByContig();
  EXPECT_EQ(af.sites, (std::vector<HetSite>{{"chr10", 300, 3, 7}, {"chr2", 100, 10, 10}, {"chr2", 200, 4, 4},
                                             {"chr2", 500, 7, 3}}));
  EXPECT_EQ(af.sortedContigs, (std::vector<std::string>{"chr1", "chr10", "chr2"}));
  EXPECT_EQ(af.sitesWithoutReads, 1u);
  af.prepareSites();
  ASSERT_EQ(af.siteIntervals.size(), 4u);
  // Each site interval is named <contig>_<position> and is one base long: position 100 ends at
  // 101.
  EXPECT_EQ(af.siteIntervals[1]->name, "chr2_100");
  EXPECT_EQ(af.siteIntervals[1]->end, 101u);
  // 3 of 10 and 7 of 10 alternate reads start alike; the estimates are the
  // likelihood's maxima, so 10 of 20 stays at one half.
  EXPECT_NEAR(af.siteFractions[0], af.siteFractions[3], 1e-12);
  EXPECT_NEAR(af.siteFractions[1], 0.5, 1e-3);
  // Equality with the stored vector shows this call returns the stored fractions.
  EXPECT_EQ(af.estimateSiteFractions(1.0), af.siteFractions);  // the stored ones, not refitted
}

TEST(AllelicFractionModel, MaximumLikelihoodRecoversDrawnFractions) {
  // Counts drawn from the model itself: gamma biases of mean 1.1, five
  // segments of known minor fractions, either allele minor at random.
  std::mt19937 rng(44);
  const double mu = 1.1, variance = 0.02, truth[] = {0.5, 0.1, 0.33, 0.2, 0.45};
  // A shape of mu^2 / variance = 60.5 and a scale of variance / mu = 0.01818 give a bias with mean
  // 1.1 and variance 0.02.
  std::gamma_distribution<double> bias(mu * mu / variance, variance / mu);
  std::vector<std::pair<int32_t, int32_t>> counts, ranges;
  for (double m : truth) {
    const int32_t first = int32_t(counts.size());
    for (int i = 0; i < 80; ++i) {
      // Either allele is minor with probability one half, so the fit must handle both
      // orientations.
      const double f = std::bernoulli_distribution(0.5)(rng) ? m : 1 - m;
      const double lambda = bias(rng);
      // The alternate-read probability is f / (f + (1 - f) * lambda); f 0.2 and lambda 1.1 give
      // 0.2 / 1.08 = 0.185.
      const int32_t alt = std::binomial_distribution<int32_t>(80, f / (f + (1 - f) * lambda))(rng);
      counts.push_back({alt, 80 - alt});
    }
    // Each segment is a half-open range of 80 sites, in the same order as truth.
    ranges.push_back({first, int32_t(counts.size())});
  }
  ModelFixture m(counts, ranges);
  // The likelihood must come out finite, the mean bias must be near 1.1, and every segment's
  // fraction must be within 0.02 of its planted value.
  const double l = m.af.fitMaximumLikelihood();
  EXPECT_TRUE(std::isfinite(l));
  EXPECT_NEAR(m.af.meanBias, mu, 0.05);
  for (size_t s = 0; s < std::size(truth); ++s) EXPECT_NEAR(m.af.segmentFractions[s], truth[s], 0.02) << "segment " << s;
  // Without segments every likelihood is 0 and the fit stops after two cycles.
  AllelicFraction empty;
  empty.snpSegments = std::make_unique<Segments>();
  // With an empty Segments the fit still returns, with a likelihood of exactly 0.
  EXPECT_EQ(empty.fitMaximumLikelihood(), 0.0);
}

// ---- sampling ----

TEST(SliceSampling, DrawForDrawBetaKsAndSummariesMatchPython) {
  // Both sections come from one Python run; without numpy and scipy the test is skipped.
  const Answers& answers = oracle({"draws", "summary"});
  if (!answers.ok) GTEST_SKIP() << "python3 with numpy and scipy missing";
  const std::vector<std::string>& want = answers["draws"];
  // 1000 exponential draws, 1000 slice draws and one KS p-value, in that order.
  ASSERT_EQ(want.size(), 2001u);
  // Seeded like the oracle's draws section, so every draw must match bit for bit.
  JavaUtil::Random rng(20251213);
  // Exact equality, not a tolerance: both sides must perform the same arithmetic.
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(sampleExponential(1.0, rng), std::stod(want[i])) << "exponential " << i;
  // 1.5 log x + 3 log(1 - x) is the log of an unnormalised Beta(2.5, 4) density.
  const LogDensity beta = [](double x) { return 1.5 * std::log(x) + 3.0 * std::log(1 - x); };
  double x = 0.5;
  for (size_t i = 0; i < 1000; ++i) {
    // Each draw starts from the previous one, within bounds 0 and 1, with 0.1 as the last
    // argument. The generator carries on from where the 1000 exponential draws left it, so the
    // order of the two loops matters.
    x = sliceSample(rng, beta, 0.0, 1.0, x, 0.1);
    ASSERT_EQ(x, std::stod(want[1000 + i])) << "slice draw " << i;
  }
  EXPECT_GT(std::stod(want[2000]), 0.01) << "KS p-value of 10,000 slice draws against Beta(2.5, 4)";
  // Summaries: numpy's shortest window and weibull deciles, scipy's mode search.
  const std::vector<std::vector<double>> all = summaryDraws();
  const std::vector<std::string>& summaries = answers["summary"];
  // Twelve lines per draw set: mode, lower, upper, then nine deciles.
  ASSERT_EQ(summaries.size(), 12 * all.size());
  for (size_t k = 0; k < all.size(); ++k) {
    const std::vector<double>& draws = all[k];
    SCOPED_TRACE(draws.size());
    const PosteriorSummary s = getPosteriorSummary(draws, 0.05);
    const double range = *std::max_element(draws.begin(), draws.end()) - *std::min_element(draws.begin(), draws.end());
    // The mode is held only to 2% of the draws' range, while the interval ends are exact and the
    // deciles are relative to 1e-12.
    EXPECT_NEAR(s.mode, std::stod(summaries[12 * k]), 0.02 * range) << "mode";
    EXPECT_EQ(s.lower, std::stod(summaries[12 * k + 1]));
    EXPECT_EQ(s.upper, std::stod(summaries[12 * k + 2]));
    for (size_t d = 0; d < 9; ++d)
      expectRelative(s.deciles[d], std::stod(summaries[12 * k + 3 + d]), 1e-12, "decile " + std::to_string(d));
  }
}

TEST(SliceSampling, EdgeCases) {
  // The same state and density give the same draw and leave the same state;
  // one call evaluates the density at most 119 times.
  int calls = 0;
  // The density is flat above 0.9 and -1e300 everywhere else. From 0.05 with a width of 1e-6, the
  // sampler has to search far, and calls counts its evaluations.
  const LogDensity flatFar = [&](double v) { ++calls; return v > 0.9 ? 0.0 : -1e300; };
  JavaUtil::Random a(7), b(7);
  const double x1 = sliceSample(a, flatFar, 0, 1, 0.05, 1e-6);
  EXPECT_LE(calls, 119);
  // The same seed and density give the same draw.
  EXPECT_EQ(sliceSample(b, flatFar, 0, 1, 0.05, 1e-6), x1);
  // The next value from each generator must match, so both calls consumed the same number of
  // random values.
  EXPECT_EQ(a.nextDouble(), b.nextDouble());
  // A density that is NaN everywhere yields the last proposal, clamped.
  JavaUtil::Random c(3);
  // The result must stay at least 1e-10 inside the bounds 0 and 0.1.
  const double y = sliceSample(c, [](double) { return kNaN; }, 0, 0.1, 0.05, 0.01);
  EXPECT_GE(y, 1e-10);
  EXPECT_LE(y, 0.1 - 1e-10);

  struct Case {
    std::vector<double> draws;
    double mode, lower, upper, decile50;
  } cases[] = {
      {{0.3}, 0.3, 0.3, 0.3, 0.3},
      {{2, 2, 2, 2}, 2, 2, 2, 2},
      {{kNaN, kNaN, kNaN}, kNaN, kNaN, kNaN, kNaN},
  };
  // One draw, identical draws and all-NaN draws; same() treats two NaNs as equal.
  for (const Case& k : cases) {
    const PosteriorSummary s = getPosteriorSummary(k.draws, 0.05);
    auto same = [](double p, double q) { return (std::isnan(p) && std::isnan(q)) || p == q; };
    EXPECT_TRUE(same(s.mode, k.mode)) << s.mode;
    EXPECT_TRUE(same(s.lower, k.lower)) << s.lower;
    EXPECT_TRUE(same(s.upper, k.upper)) << s.upper;
    EXPECT_TRUE(same(s.deciles[4], k.decile50)) << s.deciles[4];
  }
  // 50 draws, k = 47: the narrowest of three windows.
  std::vector<double> fifty;
  // The sorted draws are -100, 1 to 48, and 100. The windows from index i to i + 47, for i = 0, 1,
  // 2, span 147, 47 and 98, so the narrowest runs from 1 to 48.
  for (int i = 0; i < 50; ++i) fifty.push_back(i == 0 ? -100 : i == 49 ? 100 : i);
  const PosteriorSummary s = getPosteriorSummary(fifty, 0.05);
  EXPECT_EQ(s.lower, 1);
  EXPECT_EQ(s.upper, 48);
  // Empty draws are refused, and so are alpha values of 0 and 1.
  EXPECT_THROW(getPosteriorSummary({}, 0.05), InvalidArgument);
  EXPECT_THROW(getPosteriorSummary({1, 2}, 0.0), InvalidArgument);
  EXPECT_THROW(getPosteriorSummary({1, 2}, 1.0), InvalidArgument);
  EXPECT_THROW(computeDeciles({}), InvalidArgument);
}

// ---- neighbour tests, union and merging ----

TEST(SegmentNeighbours, KsAndMedianOfDifferencesMatchScipy) {
  // Zero reads in both alleles throw. This check runs before the oracle, so it holds even when the
  // test is skipped.
  EXPECT_THROW(altFraction(0, 0), RuntimeError);
  const Answers& want = oracle({"ks", "diffmed"});
  if (!want.ok) GTEST_SKIP() << "python3 with numpy and scipy missing";
  const auto samples = neighbourSamples();
  const std::vector<std::string>& ks = want["ks"];
  const std::vector<std::string>& medians = want["diffmed"];
  ASSERT_EQ(ks.size(), samples.size());
  ASSERT_EQ(medians.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& [a, b] = samples[i];
    SCOPED_TRACE(std::to_string(a.size()) + "x" + std::to_string(b.size()));
    // Both statistics are held to an absolute 1e-12 for every pair of samples, including the 1 x 1
    // pair and the tied pairs.
    EXPECT_NEAR(ksDistance(a, b), std::stod(ks[i]), 1e-12);
    EXPECT_NEAR(medianOfDifferences(a, b), std::stod(medians[i]), 1e-12);
  }
}

// The cases expect the following. With d1 the median shift from the left neighbour to the middle
// and d2 the shift from the middle to the right, equal signs weight left and right by |d2| and
// |d1| over their sum. Opposite signs give all weight to one side. No shift gives one half each.
TEST(SegmentNeighbours, WeightBranches) {
  struct Case {
    std::vector<double> a, b, c;
    double left, right;
  } cases[] = {
      {{1, 1}, {1}, {1, 1}, 0.5, 0.5},             // no shift at all
      {{0}, {1}, {3}, 1.0 / 3 * 2, 1.0 / 3},       // both shifts down: 2 and 1 -> (2/3, 1/3)
      {{0}, {1}, {0.5}, 0, 1},                      // opposite signs, |d1| larger -> right
      {{0}, {1}, {-2}, 1, 0},                       // opposite signs, |d2| larger -> left
  };
  for (const Case& k : cases) {
    // Case two: the shifts are 1 and 2, so the left neighbour gets 2 / 3 and the right one gets 1
    // / 3.
    const NeighbourWeights w = medianShiftWeights(k.a, k.b, k.c);
    EXPECT_NEAR(w.first, k.left, 1e-15);
    EXPECT_NEAR(w.second, k.right, 1e-15);
  }
}

// Copy-ratio segments over unit targets every 100 bases; SNP segments over
// sites at the given positions.
struct UnionFixture {
  // Target i spans 100 * i to 100 * i + 50 on contig "c". Consecutive copy-ratio cuts form
  // half-open target ranges: {0, 4, 8} gives [0, 4) and [4, 8). Every site gets 10 reads of each
  // allele, so none is dropped. The SNP cuts range over the sites' indices.
  UnionFixture(const std::vector<int32_t>& crCuts, const std::vector<double>& crValues, const std::vector<uint32_t>& sitePositions,
               const std::vector<int32_t>& snpCuts) {
    for (size_t i = 0; i < crValues.size(); ++i)
      targets.push_back({"c", uint32_t(100 * i), uint32_t(100 * i + 50), false, "t" + std::to_string(i)});
    // Pointers are taken only after targets is fully built, so no later push_back can move the
    // entries they point to.
    std::vector<const IntervalList::Entry*> ptrs;
    for (const auto& t : targets) ptrs.push_back(&t);
    // The copy ratios are passed as a pointer into the caller's vector.
    copyRatio = std::make_unique<Segments>(ptrs, crValues.data());
    for (size_t k = 0; k + 1 < crCuts.size(); ++k)
      copyRatio->segments.push_back(std::make_unique<Segment>("c", copyRatio.get(), crCuts[k], crCuts[k + 1]));
    for (uint32_t p : sitePositions) af.inputSites.push_back({"c", p, 10, 10});
    af.groupSitesByContig();
    af.prepareSites();
    af.snpSegments = std::make_unique<Segments>(std::vector<const IntervalList::Entry*>{}, nullptr);
    for (const auto& e : af.siteIntervals) af.snpSegments->targets.push_back(e.get());
    for (size_t k = 0; k + 1 < snpCuts.size(); ++k)
      af.snpSegments->segments.push_back(std::make_unique<Segment>("c", af.snpSegments.get(), snpCuts[k], snpCuts[k + 1]));
  }
  std::vector<IntervalList::Entry> targets;
  std::unique_ptr<Segments> copyRatio;
  AllelicFraction af;
};

// Each segment is rendered as "start-end:<targets>t<sites>s ".
std::string describe(const std::vector<UnionSegment>& list) {
  std::string out;
  for (const UnionSegment& s : list)
    out += std::to_string(s.start) + "-" + std::to_string(s.end) + ":" + std::to_string(s.targetCount) + "t" +
           std::to_string(s.siteCount) + "s ";
  return out;
}

TEST(SegmentUnion, BranchesAndSmallSegmentMerging) {
  struct Case {
    const char* what;
    std::vector<int32_t> crCuts;
    std::vector<double> values;  // one per target, every 100 bases
    std::vector<uint32_t> sites;
    std::vector<int32_t> snpCuts;
    std::string unionList;
  } cases[] = {
      {"abutting copy-ratio segments split at a SNP cut", {0, 4, 8}, std::vector<double>(8), {110, 310, 520, 720},
       {0, 2, 4}, "0-350:4t2s 400-750:4t2s "},
      {"copy-ratio fragments at both edges of a SNP segment join it", {0, 8}, std::vector<double>(8), {320, 510, 640},
       {0, 3}, "0-750:8t3s "},
      {"a SNP gap between copy-ratio segments without sites is dropped", {0, 2, 4}, std::vector<double>(4),
       {20, 120, 330}, {0, 3}, "0-150:2t2s 200-350:2t1s "},
      {"a spurious middle joins the neighbour whose copy ratios it shares", {0, 6}, {0, 0, 1, 1, 1, 1},
       {20, 120, 420, 520}, {0, 2, 4}, "0-121:2t2s 121-550:5t2s "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnionFixture f(c.crCuts, c.values, c.sites, c.snpCuts);
    std::vector<UnionSegment> list = unionSegments(f.af, *f.copyRatio);
    // Bounds are tightened before rendering, so the rendered starts and ends are the tightened
    // ones.
    for (UnionSegment& s : list) s.tightenBounds();
    EXPECT_EQ(describe(list), c.unionList);
  }
  // Small-segment merging: a first small one joins its successor (again
  // while still small), a last small one its predecessor, one alone stays.
  std::vector<double> values(12, 0.0);
  // The cuts give segments of 1, 1, 4 and 1 targets, with 3 as the size limit. The first joins the
  // second (2 targets, still small), which joins the 4 (6 targets); the last joins that, giving 7
  // targets from 0 to 650.
  UnionFixture f({0, 1, 2, 6, 7}, values, {}, {});
  std::vector<UnionSegment> list;
  for (const auto& seg : f.copyRatio->segments) {
    const uint32_t start = f.targets[size_t(seg->start)].start, end = f.targets[size_t(seg->end - 1)].end;
    list.emplace_back("c", start, end, seg.get(), nullptr);
  }
  // Alone on contig "d" with no copy-ratio or SNP segment, it has no neighbour and stays as 0-10.
  list.emplace_back("d", 0, 10, nullptr, nullptr);
  EXPECT_EQ(describe(mergeSmallSegments(list, f.af, 3)), "0-650:7t0s 0-10:0t0s ");
  // A small middle between equal neighbours and equal gaps: the first
  // tie-break of a fresh seed-42 generator says left.
  UnionFixture g({0, 3, 4, 7}, values, {}, {});
  list.clear();
  for (const auto& seg : g.copyRatio->segments)
    list.emplace_back("c", g.targets[size_t(seg->start)].start, g.targets[size_t(seg->end - 1)].end, seg.get(), nullptr);
  // tieBreakRandom() is reseeded so the result does not depend on any earlier use of that
  // generator in the same process.
  tieBreakRandom().setSeed(42);
  EXPECT_EQ(describe(mergeSmallSegments(list, g.af, 2)), "0-350:4t0s 400-650:3t0s ");
}

TEST(CopyRatioModel, OneTargetSegmentKeepsTheVarianceFinite) {
  std::vector<double> values = {0.1, -0.1, 0.05, -0.05, 1.0, 0.02, -0.02};
  // The cuts form [0, 4), the single target 4 holding 1.0, and [5, 7); a targetless segment is
  // appended after them.
  UnionFixture f({0, 4, 5, 7}, values, {}, {});
  std::vector<UnionSegment> list;
  for (const auto& seg : f.copyRatio->segments)
    list.emplace_back("c", f.targets[size_t(seg->start)].start, f.targets[size_t(seg->end - 1)].end, seg.get(), nullptr);
  list.emplace_back("c", 800, 900, nullptr, nullptr);  // no targets at all
  CopyRatioModeller m;
  m.initialize(list);
  // Pooled over the segments of two or more values, weighted by n - 1.
  const double ss1 = 0.01 + 0.01 + 0.0025 + 0.0025, ss3 = 2 * 0.0004;
  EXPECT_NEAR(m.pooledVariance, (ss1 + ss3) / (3 + 1), 1e-15);
  JavaUtil::Random rng(42);
  // The 15 variance samples checked below are 20 minus 5.
  m.fitMCMC(rng, 20, 5);
  const std::vector<PosteriorSummary> means = m.segmentMeanPosteriors(0.05);
  EXPECT_NEAR(means[1].mode, 1.0, 0.2);
  // Index 3 is the appended segment with no targets; its mean posterior is NaN rather than a
  // value.
  EXPECT_TRUE(std::isnan(means[3].mode));
  EXPECT_TRUE(std::isfinite(m.variancePosterior(0.05).mode));
  EXPECT_EQ(m.varianceSamples.size(), 15u);
}

// ---- whole runs ----

struct PairRun {
  testutil::RunResult run;
  std::string prefix;
};

// Global options: reference, interval list and, unless withReads is false, both BAMs; then any
// caller's additions. TNcnv options: sample names, tangent-normal table and CNV segments from the
// pair, then the extras, then the output prefix, which must come last.
PairRun runPair(const testutil::TempDir& dir, const std::string& name, const std::vector<std::string>& global,
                const std::vector<std::string>& extra = {}, bool withReads = true) {
  std::vector<std::string> g = {"-r", kPair + "/ref.fa", "--interval", kPair + "/targets.bed"};
  if (withReads) g.insert(g.end(), {"-i", kPair + "/normal.bam", "-i", kPair + "/tumour.bam"});
  g.insert(g.end(), global.begin(), global.end());
  std::vector<std::string> o = {"--tumor_sample", "tumour", "--normal_sample", "normal", "--tan_normal",
                                kPair + "/cnv.seg.tn.tsv", "--cnv", kPair + "/cnv.seg"};
  o.insert(o.end(), extra.begin(), extra.end());
  o.push_back(dir / name);
  return {testutil::runAlgo(kDriver, g, "TNcnv", o), dir / name};
}

// The five files each run writes next to its prefix.
const char* const kOutputs[] = {"_normal.het", "_tumor.het", ".seg", ".af.param", ".cr.param"};

// Counts at the normal's het sites equal samtools mpileup's and pysam's
// with the same filters (base quality 20, mapping quality 30, no BAQ, no
// overlap correction, unmapped, secondary, QC-failed, duplicate and
// supplementary reads dropped).
void expectCountsOfSamtools(const std::string& prefix) {
  // Without samtools the comparison is skipped silently, the pysam half included.
  if (!testutil::haveTool("samtools")) return;
  for (const char* sample : {"normal", "tumour"}) {
    SCOPED_TRACE(sample);
    const std::string het = prefix + (std::string(sample) == "normal" ? "_normal.het" : "_tumor.het");
    std::map<std::string, std::pair<int, int>> ours;
    for (const std::string& l : testutil::lines(testutil::readFile(het))) {
      const std::vector<std::string> f = testutil::fields(l);
      // The header row is the only line skipped.
      if (f[0] == "CONTIG") continue;
      ours[f[0] + ":" + f[1]] = {std::stoi(f[2]), std::stoi(f[3])};
    }
    // More than 80 sites, so the comparison covers a substantial set of sites.
    ASSERT_GT(ours.size(), 80u);
    // -B turns BAQ off, -x turns overlap detection off, -d 0 lifts the depth cap, and -q 30 and -Q
    // 20 are the quality floors. --ff 0xF04 is 0x4 + 0x100 + 0x200 + 0x400 + 0x800: unmapped,
    // secondary, QC-failed, duplicate and supplementary reads.
    const testutil::ToolRun p = testutil::runTool("samtools mpileup -B -x -d 0 -q 30 -Q 20 --ff 0xF04 -f " +
                                                  quote(kPair + "/ref.fa") + " -l " + quote(kPair + "/targets.bed") + " " +
                                                  quote(kPair + "/" + sample + ".bam"));
    ASSERT_EQ(p.status, 0) << p.err;
    size_t compared = 0;
    for (const std::string& l : testutil::lines(p.out)) {
      const std::vector<std::string> f = testutil::fields(l);
      auto it = ours.find(f[0] + ":" + f[1]);
      if (it == ours.end()) continue;
      int ref = 0, alt = 0;
      // In mpileup's fifth column, '^' is followed by a mapping-quality character that is skipped.
      // '.' and ',' count as reference matches, bases in either case as alternates, and everything
      // else is ignored.
      for (size_t i = 0; i < f[4].size(); ++i) {
        const char c = f[4][i];
        if (c == '^') ++i;
        else if (c == '.' || c == ',') ++ref;
        else if (std::strchr("ACGTacgt", c)) ++alt;
      }
      EXPECT_EQ(std::make_pair(ref, alt), it->second) << l.substr(0, 40);
      ++compared;
    }
    // Every site in our het file must also appear in samtools' pileup.
    EXPECT_EQ(compared, ours.size());
    // And pysam's count of the same rule, site by site.
    std::string input = kPair + "/" + sample + ".bam " + kPair + "/ref.fa\n";
    for (const auto& entry : ours) {
      const std::string& site = entry.first;
      input += site.substr(0, site.rfind(':')) + " " + site.substr(site.rfind(':') + 1) + "\n";
    }
    testutil::TempDir scratch;
    testutil::writeFile(scratch / "sites", input);
    const testutil::ToolRun py =
        testutil::runTool("/usr/bin/python3 " + quote(kOracle) + " pileup < " + quote(scratch / "sites"));
    ASSERT_EQ(py.status, 0) << py.err;
    size_t counted = 0;
    for (const std::string& l : testutil::lines(py.out)) {
      const std::vector<std::string> f = testutil::fields(l, ' ');
      EXPECT_EQ(std::make_pair(std::stoi(f[2]), std::stoi(f[3])), ours[f[0] + ":" + f[1]]) << l;
      ++counted;
    }
    // Python must answer for exactly as many sites as we counted.
    EXPECT_EQ(counted, ours.size());
  }
}

TEST(TNcnvRun, ReproducibleLaidOutAndTrue) {
  testutil::TempDir dir;
  // The baseline run uses 8 threads and --traverse_param 1000000/1000; the variants change threads
  // and traversal, and every output must stay byte-identical.
  const PairRun base = runPair(dir, "t8", {"-t", "8", "--traverse_param", "1000000/1000"});
  ASSERT_EQ(base.run.status, 0) << base.run.err;
  struct Variant {
    const char* name;
    std::vector<std::string> global;
  } variants[] = {{"t1", {"-t", "1", "--traverse_param", "7919/101"}},
                  {"t2", {"-t", "2"}},
                  {"t8again", {"-t", "8", "--traverse_param", "1000000/1000"}}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const PairRun r = runPair(dir, v.name, v.global);
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    for (const char* suffix : kOutputs)
      EXPECT_EQ(testutil::readFile(r.prefix + suffix), testutil::readFile(base.prefix + suffix)) << suffix;
  }
  // The tumour het file alone, without reads, gives the same model files,
  // also with sites that have no reads (left out before segmenting).
  const std::string het = testutil::readFile(base.prefix + "_tumor.het");
  // Two sites with no reads, one before and one after the real sites, must be dropped with the
  // message naming two. With no reads given, no normal het file is written.
  testutil::writeFile(dir / "holes.het", "chr1\t2001\t0\t0\n" + het + "chr4\t26000\t0\t0\n");
  const PairRun rerun = runPair(dir, "rerun", {"-t", "2"}, {"--tumor_het", dir / "holes.het"}, false);
  ASSERT_EQ(rerun.run.status, 0) << rerun.run.err;
  EXPECT_NE(rerun.run.err.find("2 tumour sites without reads left out"), std::string::npos);
  EXPECT_FALSE(testutil::exists(rerun.prefix + "_normal.het"));
  for (const char* suffix : {".seg", ".af.param", ".cr.param"})
    EXPECT_EQ(testutil::readFile(rerun.prefix + suffix), testutil::readFile(base.prefix + suffix)) << suffix;
  expectCountsOfSamtools(base.prefix);

  // No merge passes: the list straight from small-segment merging, with at
  // least as many segments; no resampling between passes still ends fitted.
  const PairRun none = runPair(dir, "n", {}, {"--tumor_het", base.prefix + "_tumor.het", "--segment_merging_iter", "0", "--num_allelefraction_samples", "30",
                                          "--num_allelefraction_burnin", "10"}, false);
  // No resampling between passes, three merge passes, and debug output on.
  const PairRun lazy = runPair(dir, "l", {}, {"--tumor_het", base.prefix + "_tumor.het", "--resample_after_iterations", "0",
                                              "--segment_merging_iter", "3", "--debug", "1",
                                              "--num_allelefraction_samples", "30", "--num_allelefraction_burnin", "10"}, false);
  ASSERT_EQ(none.run.status, 0) << none.run.err;
  ASSERT_EQ(lazy.run.status, 0) << lazy.run.err;
  EXPECT_GE(testutil::lines(testutil::readFile(none.prefix + ".seg")).size(),
            testutil::lines(testutil::readFile(base.prefix + ".seg")).size());
  EXPECT_NE(lazy.run.err.find("Performing final model fitting."), std::string::npos);
  // Debug files go to a private folder whose name is printed.
  const size_t at = lazy.run.err.find("debug files in ");
  ASSERT_NE(at, std::string::npos) << lazy.run.err;
  // 15 is the length of "debug files in "; the folder runs to the end of that line.
  const std::string folder = lazy.run.err.substr(at + 15, lazy.run.err.find('\n', at) - at - 15);
  EXPECT_EQ(folder.rfind("/tmp/tncnv_debug_", 0), 0u) << folder;
  EXPECT_TRUE(testutil::exists(folder + "/segmentation_signal"));
  std::error_code ec;
  // Cleanup goes through an error_code, so a failure to remove the folder does not throw out of
  // the test.
  std::filesystem::remove_all(folder, ec);

  // Layout: 30 fields on every line, %.8f numbers, parameter rows in order
  // under a header as wide as they are.
  const std::vector<std::string> seg = testutil::lines(testutil::readFile(base.prefix + ".seg"));
  // The header line plus more than three segments.
  ASSERT_GT(seg.size(), 4u);
  for (const std::string& l : seg) EXPECT_EQ(testutil::fields(l).size(), 30u) << l;
  for (const std::string& l : std::vector<std::string>(seg.begin() + 1, seg.end())) {
    const std::vector<std::string> f = testutil::fields(l);
    // Fields 6 to 29 hold eight decimals: for "0.12345678" the dot is at 1, the size is 10, and 10
    // - 1 = 9. NaN may print as "nan" or "-nan".
    for (size_t i = 6; i < 30; ++i) {
      const size_t dot = f[i].find('.');
      EXPECT_TRUE(f[i] == "nan" || f[i] == "-nan" || (dot != std::string::npos && f[i].size() - dot == 9)) << f[i];
    }
  }
  struct Table {
    const char* suffix;
    std::vector<std::string> rows;
  } tables[] = {{".af.param", {"MEAN_BIAS", "BIAS_VARIANCE", "OUTLIER_PROBABILITY"}},
                {".cr.param", {"VARIANCE", "OUTLIER_PROBABILITY"}}};
  for (const Table& t : tables) {
    const std::vector<std::string> l = testutil::lines(testutil::readFile(base.prefix + t.suffix));
    ASSERT_EQ(l.size(), t.rows.size() + 1) << t.suffix;
    EXPECT_EQ(testutil::fields(l[0]).size(), 13u);
    for (size_t r = 0; r < t.rows.size(); ++r) {
      std::vector<std::string> f = testutil::fields(l[r + 1]);
      EXPECT_EQ(f[0], t.rows[r]);
      EXPECT_EQ(f.size(), 13u);
      // Each parameter row ends in a tab.
      EXPECT_EQ(l[r + 1].back(), '\t');
    }
  }
  {
    // Python's csv reader checks each file: every row must be as wide as the header, not counting
    // one empty field left by a trailing tab. It exits non-zero on the first mismatch.
    const testutil::ToolRun csv = testutil::runTool(
        "/usr/bin/python3 -c \"import csv,sys\nfor p in sys.argv[1:]:\n rows=list(csv.reader(open(p),delimiter='\\t'))\n"
        " w=len(rows[0])\n assert all(len(r) - (r[-1]=='') == w for r in rows[1:]), p\n print(len(rows))\" " +
        quote(base.prefix + ".seg") + " " + quote(base.prefix + ".af.param") + " " + quote(base.prefix + ".cr.param"));
    EXPECT_EQ(csv.status, 0) << csv.err;
  }

  // Every planted event lies mostly within one segment whose minor allele
  // fraction and log2 ratio are near the truth; neutral segments look
  // balanced.
  std::vector<std::vector<std::string>> segments;
  for (size_t i = 1; i < seg.size(); ++i) segments.push_back(testutil::fields(seg[i]));
  // A truth line gives the contig in field 0, the bounds in 1 and 2, the log2 ratio in 7 and the
  // minor allele fraction in 8. A segment gives the contig in 1, the bounds in 2 and 3, the log2
  // mode in 6 and the MAF mode in 18.
  for (const std::string& line : testutil::lines(testutil::readFile(kPair + "/truth.tsv"))) {
    const std::vector<std::string> t = testutil::fields(line);
    SCOPED_TRACE(line);
    const double start = std::stod(t[1]), end = std::stod(t[2]);
    const std::vector<std::string>* best = nullptr;
    double bestOverlap = 0;
    for (const auto& s : segments) {
      if (s[1] != t[0]) continue;
      // The overlap is min(end) - max(start); a negative value never wins. An event from 1000 to
      // 2000 and a segment from 1500 to 3000 overlap by 500, which is half the event and below the
      // required 0.8.
      const double overlap = std::min(end, std::stod(s[3])) - std::max(start, std::stod(s[2]));
      if (overlap > bestOverlap) bestOverlap = overlap, best = &s;
    }
    ASSERT_NE(best, nullptr);
    EXPECT_GE(bestOverlap / (end - start), 0.8);
    EXPECT_NEAR(std::stod((*best)[18]), std::stod(t[8]), 0.05) << "MAF mode";
    EXPECT_NEAR(std::stod((*best)[6]), std::stod(t[7]), 0.15) << "log2 ratio mode";
  }
}

TEST(TNcnvRun, Refusals) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "bad.het", "chr1\t100\t5\t5\nchr1\t0200x\t5\t5\n");
  testutil::writeFile(dir / "empty.het", "");
  // The header alone: a segment file with no rows.
  testutil::writeFile(dir / "empty.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n");
  struct Case {
    const char* what;
    std::vector<std::string> global, options;
    bool withReads;
    std::string message;
  } cases[] = {
      {"no output", {}, {"--tumor_sample", "tumour"}, true, "TNcnv: missing output file"},
      {"two outputs", {}, {dir / "a", dir / "b"}, true, "TNcnv: extra argument after output"},
      {"no sample names", {}, {"--tumor_sample", "", dir / "o"}, true, "required to specify tumor and normal sample name"},
      {"pThresh above 1", {}, {"--pThresh", "1.5", dir / "o"}, true, "pThresh should be between 0 and 1."},
      {"pThresh below 0", {}, {"--pThresh", "-0.1", dir / "o"}, true, "pThresh should be between 0 and 1."},
      {"max_snp_iter 0", {}, {"--max_snp_iter", "0", dir / "o"}, true, "Maximum SNP segmentation iteration has to be positive."},
      {"min_snp_width 0", {}, {"--min_snp_width", "0", dir / "o"}, true, "Minimum SNP segmentation width"},
      {"text for a number", {}, {"--min_map_qual", "3x", dir / "o"}, true, "option min_map_qual needs an integer, not \"3x\""},
      {"text for a real", {}, {"--copyratio_thresh", "two", dir / "o"}, true, "option copyratio_thresh needs a number"},
      {"burn-in as long as the chain", {}, {"--num_allelefraction_burnin", "200", dir / "o"}, true,
       "num_allelefraction_samples (200) must be at least 2 and above num_allelefraction_burnin (200)"},
      {"one copy-ratio sample", {}, {"--num_copyratio_samples", "1", "--num_copyratio_burnin", "0", dir / "o"}, true,
       "num_copyratio_samples (1)"},
      {"tumour not in the table", {}, {"--tumor_sample", "normal", dir / "o"}, true,
       "TNcnv: Tumor sample is not found in the tangent norm input file."},
      {"no reads and no tumor_het", {}, {dir / "o"}, false, "Failed to specify input tumor HET pileup file"},
      {"bad het line", {}, {"--tumor_het", dir / "bad.het", dir / "o"}, false, "line 2: POSITION 0200x"},
      {"interval list of region strings", {"--interval", "chr1:1-30000"}, {dir / "o"}, true, "gives no targets"},
      {"no interval list", {"--interval", ""}, {dir / "o"}, true, "TNcnv: missing interval list or bed file."},
      {"unknown option", {}, {"--no_such", "1", dir / "o"}, true, "TNcnv: invalid option"},
      {"normal not in the reads", {}, {"--normal_sample", "panel", dir / "o"}, true,
       "Normal sample not found in the input BAM file."},
      {"nothing to model", {}, {"--cnv", dir / "empty.seg", "--tumor_het", dir / "empty.het", dir / "o"}, false,
       "no segment holds targets or heterozygous sites"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> g = {"-r", kPair + "/ref.fa"};
    if (c.withReads) g.insert(g.end(), {"-i", kPair + "/normal.bam", "-i", kPair + "/tumour.bam"});
    // An empty global list uses the pair's targets. A list whose second entry is empty drops
    // --interval altogether, which triggers the missing-interval refusal.
    if (c.global.empty()) g.insert(g.end(), {"--interval", kPair + "/targets.bed"});
    else if (!c.global[1].empty()) g.insert(g.end(), c.global.begin(), c.global.end());
    std::vector<std::string> o = {"--tumor_sample", "tumour", "--normal_sample", "normal", "--tan_normal",
                                  kPair + "/cnv.seg.tn.tsv", "--cnv", kPair + "/cnv.seg"};
    o.insert(o.end(), c.options.begin(), c.options.end());
    const testutil::RunResult r = testutil::runAlgo(kDriver, g, "TNcnv", o);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // No refusal may leave a segment file behind.
    EXPECT_FALSE(testutil::exists(dir / "o.seg"));
  }
}

// The 2,000-target pair of scripts/simulate-tncnv (normal 60x, tumour 100x
// at purity 0.8, copy-neutral LOH, losses and gains of one and two copies of
// 10-40 targets): CNV's panel and call feed TNcnv, and scripts/score-tncnv
// holds every event of 20 or more SNPs to its segment, minor allele fraction
// and log2 ratio.  Minutes: VQ_TNCNV_SET=1 runs it.
TEST(TNcnvSimulatedSet, PlantedEventsRecovered) {
  // Any value of VQ_TNCNV_SET runs the test; only its presence is checked.
  if (!std::getenv("VQ_TNCNV_SET")) GTEST_SKIP() << "set VQ_TNCNV_SET=1 to run the 2,000-target pair";
  testutil::TempDir dir;
  const std::string set = dir / "set", scripts = std::string(VQ_TEST_ROOT_DIR) + "/../../scripts";
  testutil::ToolRun r = testutil::runTool("/usr/bin/python3 " + quote(scripts + "/simulate-tncnv") + " " + quote(set) +
                                          " --panel-depth 20");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string panel;
  // Panel files are looked up as panel_0<i>.bam from i = 0, and the loop stops at the first
  // missing one: i = 3 looks for panel_03.bam.
  for (int i = 0; testutil::exists(set + "/panel_0" + std::to_string(i) + ".bam"); ++i)
    panel += " -i " + quote(set + "/panel_0" + std::to_string(i) + ".bam");
  const std::string ref = " -t 8 -r " + quote(set + "/ref.fa");
  r = testutil::runTool(quote(kDriver) + ref + panel + " --algo CNV --target " + quote(set + "/targets.bed") +
                        " --create_pon " + quote(dir / "pon.h5"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The TNcnv step below reads dir/cnv.seg.tn.tsv beside cnv.seg, so this call must produce both.
  r = testutil::runTool(quote(kDriver) + ref + " -i " + quote(set + "/tumour.bam") + " --algo CNV --pon " +
                        quote(dir / "pon.h5") + " " + quote(dir / "cnv.seg"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = testutil::runTool(quote(kDriver) + ref + " -i " + quote(set + "/normal.bam") + " -i " + quote(set + "/tumour.bam") +
                        " --interval " + quote(set + "/targets.bed") + " --algo TNcnv --tumor_sample tumour" +
                        " --normal_sample normal --tan_normal " + quote(dir / "cnv.seg.tn.tsv") + " --cnv " +
                        quote(dir / "cnv.seg") + " " + quote(dir / "acnv"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The score script's exit status is the verdict; its report is printed whether it passes or not.
  r = testutil::runTool("/usr/bin/python3 " + quote(scripts + "/score-tncnv") + " " + quote(set) + " " + quote(dir / "acnv.seg"));
  std::printf("%s", r.out.c_str());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

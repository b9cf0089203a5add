// The somatic allele-fraction clustering against its worked values and an
// independent transcription (somatic_clustering_oracle.py: numpy, scipy's
// gammaln and psi).
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/SomaticClustering.h"
#include "base/error.h"
#include "pool_testutil.h"
#include "readdata/vcf/VCFRecord.h"
#include "testutil.h"

namespace {

// Path of the independent transcription; the first test runs it through python3 and parses its
// output with parseLines.
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/somatic_clustering_oracle.py";

// Alt counts drawn around two fractions (0.2 and 0.45) plus a low-fraction
// tail, from a fixed linear congruential sequence so that the data are the
// same everywhere.
std::vector<SomaticClustering::Datum> drawData() {
  // Fixed seed and wrapping 64-bit multiply-add, so the sequence is identical on every platform
  // and matches what the oracle is fed.
  uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits over 2^53 give a double in [0, 1) with no rounding.
    return double(state >> 11) / double(1ULL << 53);
  };
  std::vector<SomaticClustering::Datum> out;
  const double fractions[] = {0.2, 0.45, 0.06};
  // 165 data in all: 70 around 0.2, 70 around 0.45 and 25 around 0.06, in that order.
  const int counts[] = {70, 70, 25};
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < counts[g]; ++i) {
      SomaticClustering::Datum d;
      // Depth falls in 80..139.
      d.depth = 80 + int(uniform() * 60);
      // Binomial draw: each of the depth reads is alt with the group's fraction.
      for (int r = 0; r < d.depth; ++r) d.alt_count += uniform() < fractions[g];
      // A zero draw is raised to 1, so every datum has at least one alt read.
      if (d.alt_count == 0) d.alt_count = 1;
      d.tlod = 2.5 * d.alt_count;
      // Cycles 0, 0.01, ..., 0.04 by index within the group; the non-somatic probability below
      // cycles 0, 0.02, 0.04.
      d.artifact_prob = 0.01 * (i % 5);
      d.non_somatic_prob = 0.02 * (i % 3);
      // Multiples of 7 get -1 and other multiples of 11 get 2: i = 0 gives -1, i = 11 gives 2, i =
      // 77 gives -1, i = 5 gives 0.
      d.length_diff = i % 7 == 0 ? -1 : i % 11 == 0 ? 2 : 0;
      out.push_back(d);
    }
  return out;
}

SomaticClustering modelWith(const std::vector<SomaticClustering::Datum>& data) {
  // The constructor argument matches the "callable 100000" line written for the oracle.
  SomaticClustering m(100000);
  // Positions in drawing order: the visiting order is the drawing order.
  for (size_t i = 0; i < data.size(); ++i) m.data["chr1"][uint32_t(i * 10 / 3)].push_back(data[i]);
  m.contigs = {"chr1"};
  return m;
}

// Keys carry the tag, plus an index for pns and ll, and for em and learn a kind with an index
// unless the kind is real_prior. For example, "em cluster 0 1 2.5 ..." files its numbers under "em
// cluster 0". Every remaining number on the line is appended to that key.
std::map<std::string, std::vector<double>> parseLines(const std::string& text) {
  std::map<std::string, std::vector<double>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string tag, key;
    f >> tag;
    key = tag;
    if (tag == "pns" || tag == "ll") {
      std::string i;
      f >> i;
      key += " " + i;
    } else if (tag == "em" || tag == "learn") {
      std::string kind, i;
      f >> kind;
      key += " " + kind;
      if (kind != "real_prior") {
        f >> i;
        key += " " + i;
      }
    }
    double v;
    while (f >> v) out[key].push_back(v);
  }
  return out;
}

void expectClose(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  // Without a size match the element loop would misread, so this stops the helper here.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i]))) << what << " [" << i << "]";
}

// Builds keys in the oracle's format: each cluster as type, alpha, beta, log_weight, mean, then
// the real prior, then priors for lengths -10..10 read with at(), which throws if any length is
// absent.
void describe(const std::string& tag, const SomaticClustering& m, std::map<std::string, std::vector<double>>& out) {
  for (size_t p = 0; p < m.clusters.size(); ++p) {
    const auto& c = m.clusters[p];
    out[tag + " cluster " + std::to_string(p)] = {double(c.type), c.alpha, c.beta, c.log_weight, c.mean};
  }
  out[tag + " real_prior"] = {m.log_real_prior};
  for (int l = -10; l <= 10; ++l) out[tag + " prior " + std::to_string(l)] = {m.log_priors.at(l)};
}

TEST(SomaticClustering, LearningEqualsIndependentTranscription) {
  const std::vector<SomaticClustering::Datum> data = drawData();
  testutil::TempDir dir;
  // Input format the oracle reads: a callable line, then one datum line per datum.
  std::string in = "callable 100000\n";
  char line[256];
  for (const auto& d : data) {
    // %.17g prints each double with enough digits to round-trip exactly, so both sides see
    // identical inputs.
    std::snprintf(line, sizeof line, "datum %.17g %d %d %.17g %d %.17g\n", d.tlod, d.alt_count, d.depth,
                  d.artifact_prob, d.length_diff, d.non_somatic_prob);
    in += line;
  }
  testutil::writeFile(dir / "in.txt", in);
  int status = -1;
  const std::string text = testutil::shell("/usr/bin/python3 " + testutil::quote(kOracle) + " " +
                                               testutil::quote(dir / "in.txt"),
                                           &status);
  ASSERT_EQ(status, 0) << text;
  auto want = parseLines(text);

  SomaticClustering m = modelWith(data);
  std::map<std::string, std::vector<double>> got;
  for (size_t i = 0; i < data.size(); ++i) {
    // Both are taken on the unfitted model built by modelWith.
    got["pns " + std::to_string(i)] = {m.prob_not_somatic(data[i])};
    got["ll " + std::to_string(i)] = {m.log_likelihood(data[i].alt_count, data[i].depth)};
  }
  got["grid"] = m.alleleFractionQuantiles();
  // Peaks are found on this grid with the oracle's density, so peak finding is checked separately
  // from the density computation.
  const auto peaks = identify_peaks(got["grid"], want["density"]);
  for (const auto& [f, mass] : peaks) {
    got["peaks"].push_back(f);
    got["peaks"].push_back(mass);
  }
  SomaticClustering em = modelWith(data);
  em.emIteration(true);
  describe("em", em, got);
  SomaticClustering learned = modelWith(data);
  learned.learn(std::vector<std::string>{"chr1"});
  describe("learn", learned, got);
  // The density was an input to identify_peaks above and has no counterpart in got.
  want.erase("density");
  // got[key] creates an empty vector for a missing key, which then fails the size check in
  // expectClose.
  for (const auto& [key, values] : want) expectClose(got[key], values, key);

  // Two binomial clusters land on the fractions the data were drawn around.
  std::vector<double> means;
  for (const auto& c : learned.clusters)
    if (c.type == 1) means.push_back(c.mean);
  ASSERT_GE(means.size(), 2u);
  for (double target : {0.2, 0.45}) {
    double nearest = 1;
    for (double mean : means) nearest = std::min(nearest, std::fabs(mean - target));
    EXPECT_LT(nearest, 0.02) << target;
  }
  // Learning consumes the accumulated data and marks the model fitted.
  EXPECT_TRUE(learned.data.empty());
  EXPECT_TRUE(learned.fitted);
}

TEST(SomaticClustering, PeaksOfWorkedDensities) {
  struct Case {
    std::vector<double> grid, density;
    std::vector<std::pair<double, double>> peaks;
  } cases[] = {
      {{0.5}, {3.0}, {}},  // one point: no peak
      // One hump: closed at the last point with the trapezoid mass.
      {{0.1, 0.2, 0.3}, {1, 3, 1}, {{0.2, 0.05 + 0.2 + 0.2}}},
      // A valley at 0.3 closes the first peak there.
      {{0.1, 0.2, 0.3, 0.4, 0.5}, {1, 4, 1, 5, 2}, {{0.2, 0.05 + 0.25 + 0.25}, {0.4, 0.3 + 0.35}}},
  };
  for (const Case& c : cases) {
    const auto got = identify_peaks(c.grid, c.density);
    ASSERT_EQ(got.size(), c.peaks.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].first, c.peaks[i].first);
      EXPECT_NEAR(got[i].second, c.peaks[i].second, 1e-12);
    }
  }
}

// A record of one sample "T" with the given alleles, TLOD and AD texts.
struct Rec {
  std::string ref;
  std::vector<std::string> alts;
  // Comma-separated texts; an empty text leaves the field out of the record.
  std::string tlod, ad;
  int pos;
};

VCFRecord makeRecord(const Rec& r) {
  VCFRecord v;
  v.contig = "chr1";
  v.pos = r.pos;
  // Alleles do not own their text; the cases are often temporaries.
  static std::deque<std::string> texts;
  v.ref = Allele(texts.emplace_back(r.ref).c_str());
  for (const std::string& a : r.alts) v.alts.push_back(Allele(texts.emplace_back(a).c_str()));
  if (!r.tlod.empty()) v.info["TLOD"] = testutil::fields(r.tlod, ',');
  if (!r.ad.empty()) v.sampleData["T"]["AD"] = testutil::fields(r.ad, ',');
  return v;
}

TEST(SomaticClustering, AccumulateKeepsOrDropsEachAllele) {
  struct Case {
    const char* what;
    Rec rec;
    // Per-ALT probabilities, one entry for each allele of the record.
    std::vector<double> artifact, nonSomatic;
    int artifacts;
    std::vector<std::vector<int>> recorded;  // {alt, depth, length_diff}
  } cases[] = {
      {"kept", {"A", {"T"}, "12.5", "30,8", 100}, {0.0}, {0.0}, 0, {{8, 38, 0}}},
      {"artifact above 0.9 only counted", {"A", {"T"}, "12.5", "30,8", 100}, {0.95}, {0.0}, 1, {}},
      {"non-somatic above 0.9 dropped", {"A", {"T"}, "12.5", "30,8", 100}, {0.0}, {0.95}, 0, {}},
      {"exactly 0.9 recorded", {"A", {"T"}, "12.5", "30,8", 100}, {0.9}, {0.9}, 0, {{8, 38, 0}}},
      {"symbolic allele neither counted nor recorded",
       {"A", {"ATT", "<NON_REF>"}, "6,3", "50,10,4", 100},
       {0, 0},
       {0, 0},
       0,
       {{10, 60, 2}}},
      {"no TLOD: nothing", {"A", {"T"}, "", "30,8", 100}, {0.0}, {0.0}, 0, {}},
  };
  for (const Case& c : cases) {
    SomaticClustering m(1000);
    const Rec& r = c.rec;
    m.accumulate(makeRecord(r), "T", c.artifact, c.nonSomatic);
    EXPECT_EQ(m.artifact_count, c.artifacts) << c.what;
    std::vector<std::vector<int>> recorded;
    for (const auto& [contig, byPos] : m.data)
      for (const auto& [pos, list] : byPos)
        for (const auto& d : list) recorded.push_back({d.alt_count, d.depth, d.length_diff});
    EXPECT_EQ(recorded, c.recorded) << c.what;
  }
  SomaticClustering m(1000);
  m.accumulate(makeRecord({"A", {"T"}, "12.5", "30,8", 100}), "T", {0.2}, {0.5});
  // A single record at position 100, so its datum is the first in that list.
  const auto& d = m.data.at("chr1").at(100).at(0);
  // 0.4342944819032518 is log10(e), so TLOD is turned from log10 to natural-log units: 12.5 * ln
  // 10.
  EXPECT_NEAR(d.tlod, 12.5 / 0.4342944819032518, 1e-12);
  // Artifact and non-somatic probabilities combine as 1 - (1 - 0.2)(1 - 0.5) = 0.6.
  EXPECT_NEAR(d.non_somatic_prob, 1 - 0.8 * 0.5, 1e-15);
}

TEST(SomaticClustering, InconsistentFieldsNameTheRecord) {
  const Rec bad[] = {
      {"A", {"T"}, "5,6", "30,8", 41},         // two TLODs for one ALT
      {"A", {"T", "G"}, "5,6", "30,8", 41},    // AD one short
      {"A", {"T"}, "x5", "30,8", 41},          // TLOD not a number
  };
  // The first two messages name the record as contig:pos; the third names the field.
  const char* expected[] = {"chr1:41", "chr1:41", "TLOD"};
  for (size_t i = 0; i < 3; ++i) {
    SomaticClustering m(1000);
    const size_t n = bad[i].alts.size();
    try {
      // The probability vectors match the ALT count, so only the record's own inconsistency can
      // raise.
      m.accumulate(makeRecord(bad[i]), "T", std::vector<double>(n, 0), std::vector<double>(n, 0));
      ADD_FAILURE() << i << ": accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find(expected[i]), std::string::npos) << e.what();
    }
  }
}

TEST(SomaticClustering, PriorsFallbackAndWrittenLines) {
  SomaticClustering m(0);
  // The stored SNV prior is ln 1e-6 (see the written line below), and log_prior(0) divides it by
  // 3.
  EXPECT_NEAR(m.log_prior(0), std::log(1e-6) - std::log(3.0), 1e-12);
  // Length 12 is outside the -10..10 table and takes the ln 1e-7 fallback.
  EXPECT_NEAR(m.log_prior(12), std::log(1e-7), 1e-12);
  m.log_priors[-1] = -30;  // learning lowers a prior: the stored fallback stays
  EXPECT_NEAR(m.log_prior(12), std::log(1e-7), 1e-12);
  // Only the checked results are known: with the -1 entry lowered, length -13 reads -30 while
  // length 12 keeps ln 1e-7.
  EXPECT_NEAR(m.log_prior(-13), -30, 1e-12);

  // With callable 0 learning changes the real prior only; data whose only
  // peak lies low add no binomial cluster.
  SomaticClustering low(0);
  SomaticClustering::Datum d;
  d.depth = 100;
  d.alt_count = 3;
  d.tlod = 6;
  // Twenty identical data at fraction 0.03, on distinct positions.
  for (uint32_t p = 0; p < 20; ++p) low.data["chr1"][p].push_back(d);
  const auto priors = low.log_priors;
  low.learn(std::vector<std::string>{"chr1"});
  EXPECT_EQ(low.log_priors, priors);
  EXPECT_NE(low.log_real_prior, std::log(0.1));
  EXPECT_EQ(low.clusters.size(), 2u);
  const std::vector<std::string> lines = testutil::lines(low.write_priors());
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[9], "#<METADATA>Ln prior of deletion of length -1=-16.11809565");
  EXPECT_EQ(lines[10], "#<METADATA>Ln prior of SNV=-13.81551056");
  // rfind(prefix, 0) == 0 tests that the line starts with the prefix.
  EXPECT_EQ(lines[21].rfind("#<METADATA>Background beta-binomial cluster=weight = ", 0), 0u);
  EXPECT_EQ(lines[22].rfind("#<METADATA>High-AF beta-binomial cluster=weight = ", 0), 0u);
}

TEST(SomaticClustering, CopiesMergedEqualOneAccumulation) {
  std::vector<Rec> recs;
  for (int i = 0; i < 40; ++i)
    recs.push_back({"A", {i % 4 ? "T" : "AT"}, std::to_string(5 + i % 9), "40," + std::to_string(4 + i % 13), i * 7});
  SomaticClustering whole(5000), merged(5000), a(5000), b(5000);
  for (size_t i = 0; i < recs.size(); ++i) {
    const double art = 0.05 * (i % 3);
    whole.accumulate(makeRecord(recs[i]), "T", {art}, {0.0});
    (i < 17 ? a : b).accumulate(makeRecord(recs[i]), "T", {art}, {0.0});
  }
  merged.merge(std::move(b));  // merge order does not matter: data are keyed by position
  merged.merge(std::move(a));
  whole.learn(std::vector<std::string>{"chr1"});
  merged.learn(std::vector<std::string>{"chr1"});
  // Doubles are compared exactly, not within a tolerance.
  EXPECT_EQ(whole.write_priors(), merged.write_priors());
  ASSERT_EQ(whole.clusters.size(), merged.clusters.size());
  for (size_t i = 0; i < whole.clusters.size(); ++i) {
    EXPECT_EQ(whole.clusters[i].alpha, merged.clusters[i].alpha);
    EXPECT_EQ(whole.clusters[i].log_weight, merged.clusters[i].log_weight);
  }
}

TEST(SomaticClustering, ShapeStepTermsMatchHighPrecisionDigammas) {
  // psi(k + a) - psi(a) - u and psi(n - k + b) - psi(b) - u, u = psi(n + a +
  // b) - psi(a + b), at 50 digits (mpmath), with the larger of each term's
  // two digamma differences: every term is within 4 units in its last
  // place.  Shapes at and below 10 (raised by whole steps), the floors 1 and
  // 0.5, counts of 0, k = n, arguments under 10 after the counts, small
  // differences of large shapes, and ratios far below 1.
  struct Case {
    double alpha, beta;
    int32_t k, n;
    double termAlpha, termBeta, scaleAlpha, scaleBeta;
  };
  // For example {1, 1, 3, 3}: psi(4) - psi(1) = 1 + 1/2 + 1/3 = 1.8333, and u = psi(5) - psi(2) =
  // 1/2 + 1/3 + 1/4 = 1.0833. That gives termAlpha 0.75 and termBeta -1.0833, with the alpha scale
  // being the larger difference, 1.8333.
  const Case cases[] = {
      {1.0, 1.0, 0, 0, 0.0, 0.0, 0.0, 0.0},
      {1.0, 1.0, 3, 3, 0.75, -1.0833333333333333, 1.83333, 1.08333},
      {1.0, 1.0, 0, 5, -1.45, 0.83333333333333333, 1.45, 2.28333},
      {1.0, 0.5, 1, 1, 0.33333333333333333, -0.66666666666666667, 1.0, 0.666667},
      {10.0, 1.0, 4, 53, -1.4481321485720139, 2.67990768859191, 1.7993, 4.47921},
      {9.837086254512423, 1.5011684832536434, 31, 68, -0.52114319857586919, 1.6160951626665487, 1.98397, 3.60006},
      {6.6486079758610614, 16.267123112918885, 12, 50, -0.091188128172028871, 0.053996542925636285, 1.17259, 1.22658},
      {1.3, 0.7, 1, 5, -0.6807692307692308, 1.2074473633297164, 1.45, 2.65745},
      {2.35449, 2.78525, 1912, 1937, 0.89298199914965132, -3.5625167421542375, 6.92769, 6.03471},
      {4.77812, 0.5, 27, 1912, -4.0053501435554718, 3.5126506660505175, 5.99254, 9.50519},
      {67.8804, 200.392, 0, 1, -0.0037275545303952253, 0.0012626646400307399, 0.00372755, 0.00499022},
      {13.9584, 264.379, 1, 1, 0.068048686998452402, -0.0035927618782096834, 0.0716414, 0.00359276},
      {196.009, 89.6168, 1, 1, 0.0016007222638959354, -0.0035010842858033135, 0.00510181, 0.00350108},
      {25.5, 3.2, 1, 200, -2.0516331897693527, 2.217094701806881, 2.09085, 4.30794},
      {33.2847, 2.07651, 6, 1389, -3.5416657805247176, 3.0524499188946497, 3.70972, 6.76217},
      {2.93316, 2.50415, 7, 28, -0.54746474359988215, 0.5344371839207101, 1.89613, 2.43056},
      {3.92564, 10.5814, 7, 7, 0.70468293930134316, -0.40517975831923148, 1.10986, 0.40518},
      {11.7388, 3.28078, 0, 270, -2.9751070260593436, 1.6055567728802583, 2.97511, 4.58066},
      {1000.25, 0.5, 500, 1000, -0.28747373711765193, 7.4850961183490476, 0.693022, 8.17812},
      {1.0000001, 9.999, 2, 9, 0.88118457749093221, -0.06700997575569563, 1.5, 0.618815},
  };
  for (const Case& c : cases) {
    const auto [ga, gb] = SomaticClustering::shapeGradient(c.alpha, c.beta, c.k, c.n);
    const double eps = std::numeric_limits<double>::epsilon();
    // The tolerance is 4 units of epsilon times each term's scale field.
    EXPECT_NEAR(ga, c.termAlpha, 4 * eps * c.scaleAlpha) << c.alpha << " " << c.beta << " " << c.k << " " << c.n;
    EXPECT_NEAR(gb, c.termBeta, 4 * eps * c.scaleBeta) << c.alpha << " " << c.beta << " " << c.k << " " << c.n;
  }
}

TEST(SomaticClustering, LearningOnAPoolEqualsLearningAlone) {
  // Fractions near 0.9 in a third of the data, so that the high-fraction
  // cluster learns beside the background.
  std::vector<SomaticClustering::Datum> data;
  for (int copy = 0; copy < 9; ++copy)
    for (SomaticClustering::Datum d : drawData()) {
      // Every third copy flips to a high fraction: depth 100, alt 20 becomes 100 - 5 = 95.
      if (copy % 3 == 0) d.alt_count = d.depth - d.alt_count / 4;
      d.tlod = 2.5 * d.alt_count;
      data.push_back(d);
    }
  SomaticClustering alone = modelWith(data), pooled = modelWith(data);
  alone.learn(std::vector<std::string>{"chr1"});
  // The pooled model is given three workers, and its results must equal the unpooled ones bit for
  // bit.
  testutil::TestPool workers(3);
  pooled.pool = &workers.pool;
  pooled.learn(std::vector<std::string>{"chr1"});
  // Index 1 is the high-AF cluster, which must hold more than 5% of the weight.
  EXPECT_GT(std::exp(alone.clusters[1].log_weight), 0.05);
  EXPECT_EQ(alone.write_priors(), pooled.write_priors());
  ASSERT_EQ(alone.clusters.size(), pooled.clusters.size());
  for (size_t i = 0; i < alone.clusters.size(); ++i) {
    EXPECT_EQ(alone.clusters[i].alpha, pooled.clusters[i].alpha) << i;
    EXPECT_EQ(alone.clusters[i].beta, pooled.clusters[i].beta) << i;
    EXPECT_EQ(alone.clusters[i].log_weight, pooled.clusters[i].log_weight) << i;
  }
  EXPECT_EQ(alone.log_real_prior, pooled.log_real_prior);
}

TEST(SomaticClustering, ChunkedLearningEqualsLearningAloneOnAnyPool) {
  // Enough data for several chunks of every learning step, with depths
  // that the count pairs (above 1023) and the log-gamma tables (above
  // 16384) leave to the datum.  Learned without a pool, on pools of one,
  // two and seven workers (fewer workers than clusters, chunks filled out
  // of order), and as a task of a pool whose only worker is the learner
  // itself, which then fills every chunk and takes both shapes' steps.
  std::vector<SomaticClustering::Datum> data;
  // 40 copies of 165 data, 6600 in all.
  for (int copy = 0; copy < 40; ++copy)
    for (SomaticClustering::Datum d : drawData()) {
      if (copy % 3 == 0) d.alt_count = d.depth - d.alt_count / 4;
      // Copies 7 and 27 are scaled by 12, giving depths 960..1668, some of them above 1023.
      const int scale = copy % 20 == 7 ? 12 : 1;
      d.depth *= scale;
      d.alt_count *= scale;
      d.tlod = 2.5 * d.alt_count;
      data.push_back(d);
    }
  for (int i = 0; i < 3; ++i) {
    // Data 4000, 4007 and 4014 get depths above 16384 with alt counts 3000, 6000 and 9000.
    data[4000 + i * 7].depth = 17000 + i;
    data[4000 + i * 7].alt_count = 3000 * (i + 1);
  }
  auto learned = [&](thread_coop* pool, bool inside) {
    SomaticClustering m = modelWith(data);
    // Fewer iterations, clusters and epochs keep the repeated learning short while still covering
    // several steps.
    m.em_iterations = 2;
    m.max_binomial_clusters = 2;
    for (auto& c : m.clusters) c.num_epochs = 3;
    m.pool = pool;
    if (inside) {
      // With one worker, the learner occupies the pool's only worker, and get() waits for it to
      // finish.
      std::future<void> f = pool->submit([&m] { m.learn(std::vector<std::string>{"chr1"}); });
      f.get();
    } else {
      m.learn(std::vector<std::string>{"chr1"});
    }
    return m;
  };
  const SomaticClustering alone = learned(nullptr, false);
  // At least one binomial cluster beside the two fixed ones, so the chunks are spread over more
  // clusters than some pools have workers.
  ASSERT_GE(alone.clusters.size(), 3u);
  const struct {
    int workers;
    bool inside;
  } cases[] = {{1, false}, {2, false}, {7, false}, {1, true}};
  for (const auto& c : cases) {
    testutil::TestPool workers(c.workers);
    const SomaticClustering pooled = learned(&workers.pool, c.inside);
    const std::string what = std::to_string(c.workers) + (c.inside ? " workers, inside" : " workers");
    EXPECT_EQ(alone.write_priors(), pooled.write_priors()) << what;
    EXPECT_EQ(alone.log_priors, pooled.log_priors) << what;
    EXPECT_EQ(alone.log_real_prior, pooled.log_real_prior) << what;
    ASSERT_EQ(alone.clusters.size(), pooled.clusters.size()) << what;
    for (size_t i = 0; i < alone.clusters.size(); ++i) {
      EXPECT_EQ(alone.clusters[i].alpha, pooled.clusters[i].alpha) << what << " " << i;
      EXPECT_EQ(alone.clusters[i].beta, pooled.clusters[i].beta) << what << " " << i;
      EXPECT_EQ(alone.clusters[i].log_weight, pooled.clusters[i].log_weight) << what << " " << i;
      EXPECT_EQ(alone.clusters[i].mean, pooled.clusters[i].mean) << what << " " << i;
    }
  }
}

}  // namespace

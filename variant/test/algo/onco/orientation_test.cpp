// The read-orientation model and its tables: the beta-binomial against
// scipy, posteriors and learning against a numpy transcription
// (orientation_oracle.py), and the context tables, depth bins, histograms,
// alt-site table and prior table on hand-built cases.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/OrientationModel.h"
#include "algo/onco/OrientationTables.h"
#include "base/error.h"
#include "testutil.h"

using namespace orientation;

namespace {

const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/orientation_oracle.py";

// The status check is non-fatal, so a failing oracle still returns its lines. The size assertions
// of the caller then stop the test.
std::vector<std::string> oracleLines(const std::string& mode, const std::string& input) {
  int status = -1;
  std::string out = testutil::shell("/usr/bin/python3 " + testutil::quote(kOracle) + " " + mode + " " +
                                        testutil::quote(input),
                                    &status);
  EXPECT_EQ(status, 0) << out;
  return testutil::lines(out);
}

// Skips `skip` whitespace-separated words, then reads doubles until the first word that is not a
// number. For example, numbers("ACG TGC 0.5 0.25", 2) gives {0.5, 0.25}.
std::vector<double> numbers(const std::string& line, size_t skip) {
  std::istringstream in(line);
  std::string word;
  for (size_t i = 0; i < skip; ++i) in >> word;
  std::vector<double> out;
  for (double v; in >> v;) out.push_back(v);
  return out;
}

TEST(BetaBinomial, EqualsScipyOverTheModelShapes) {
  OrientationModel model;
  model.init();
  // Every beta-binomial the initialised model holds: the allele-fraction shapes followed by the
  // orientation shapes.
  std::vector<BetaBinomial> shapes = model.alleleFraction;
  shapes.insert(shapes.end(), model.orientation.begin(), model.orientation.end());
  testutil::TempDir dir;
  std::string input;
  std::vector<double> ours;
  for (const BetaBinomial& d : shapes) {
    // The k values are clipped to [0, n]. For n = 0 they are 0, 1, 0, 0, -1, 0, so k = 1 and k =
    // -1 are skipped. Repeated (n, k) pairs stay in both lists and keep them aligned.
    for (int32_t n : {0, 1, 7, 150, 2001, 10000}) {
      for (int32_t k : {0, 1, n / 3, n / 2, n - 1, n}) {
        if (k < 0 || k > n) continue;
        input += std::to_string(d.alpha) + " " + std::to_string(d.beta) + " " + std::to_string(n) + " " +
                 std::to_string(k) + "\n";
        ours.push_back(d.logProbability(n, k));
      }
    }
  }
  testutil::writeFile(dir / "in", input);
  const std::vector<std::string> expected = oracleLines("betabinom", dir / "in");
  ASSERT_EQ(expected.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    const double e = std::stod(expected[i]);
    // The tolerance is 1e-10 in absolute terms for |e| ≤ 1 and relative above that. Large negative
    // log probabilities at n = 10000 get proportionally wider room.
    EXPECT_NEAR(ours[i], e, 1e-10 * std::max(1.0, std::fabs(e))) << i;
  }
  // Zero successes in zero trials must give a log probability of exactly 0.
  EXPECT_EQ(shapes[0].logProbability(0, 0), 0.0);
}

// A few contexts with reference-only rows, single-alternate rows of both
// orientations and alt sites, among them a planted F1R2 G>T excess in CCG
// (its canonical twin of C>A damage) and a context without any data.
TEST(OrientationModel, PosteriorAndLearningEqualNumpy) {
  // Forty bins for depths 1 to 40, with deeper sites pooled into the last one. AAA's depth-70 row
  // therefore lands in the same bin as its depth-40 row.
  DepthBins bins(1, 41, 40);
  ContextHistogram ref, alt;
  // Ref counts are keyed by the 32 canonical contexts and alt counts by the 192 canonical alt
  // keys, so the rows below are already canonical.
  ref.init(canonicalContexts(), bins);
  alt.init(canonicalAltKeys(), bins);
  // The oracle's input: a line of bin bounds, then "ref", "alt", "site" and "query" lines in that
  // order, each holding the same numbers given to the C++ side.
  std::string input = "bins";
  for (int32_t b : bins.bounds) input += " " + std::to_string(b);
  input += "\n";
  struct Row {
    const char* key;
    int32_t depth, count;
  } refRows[] = {{"ACG", 30, 5000}, {"ACG", 12, 800}, {"CCG", 35, 9000}, {"AAA", 40, 300}, {"AAA", 70, 20}},
    altRows[] = {{"ACG_T_F1R2", 30, 40}, {"ACG_T_F2R1", 30, 38}, {"CCG_A_F1R2", 35, 200},
                 {"CCG_A_F2R1", 35, 9}, {"AAA_G_F2R1", 40, 3}};
  for (const Row& r : refRows) ref.add(r.key, r.depth, r.count);
  for (const Row& r : altRows) alt.add(r.key, r.depth, r.count);
  // Empty rows are skipped, so the oracle sees only rows that carry data.
  for (const auto& [key, row] : ref.rows) {
    if (row.total == 0) continue;
    input += "ref " + key;
    for (int32_t c : row.counts) input += " " + std::to_string(c);
    input += "\n";
  }
  for (const auto& [key, row] : alt.rows) {
    if (row.total == 0) continue;
    input += "alt " + key;
    for (int32_t c : row.counts) input += " " + std::to_string(c);
    input += "\n";
  }
  AltSiteMap sites;
  // operator[] creates an empty site list for every canonical context, so learning finds all 32
  // keys even where no site is given.
  for (const std::string& c : canonicalContexts()) sites[c];
  struct Site {
    const char* context;
    char alt;
    int32_t k, j, n;
  } siteRows[] = {{"CCG", 'A', 4, 4, 30}, {"CCG", 'A', 3, 3, 28}, {"ACG", 'T', 12, 6, 25},
                  {"ACG", 'A', 2, 1, 40}, {"AAA", 'T', 30, 14, 31}};
  for (const Site& s : siteRows) {
    ContextSite site;
    site.context = s.context;
    site.alt = s.alt;
    site.altCount = s.k;
    site.altF1R2 = s.j;
    site.depth = s.n;
    sites[s.context].push_back(site);
    input += std::string("site ") + s.context + " " + s.alt + " " + std::to_string(s.k) + " " + std::to_string(s.j) +
             " " + std::to_string(s.n) + "\n";
  }
  struct Query {
    const char* context;
    char alt;
    int32_t k, j, n;
    bool excl;
  } queries[] = {{"ACG", 'C', 0, 0, 50, false}, {"ACG", 'T', 5, 5, 20, false}, {"ACG", 'T', 5, 0, 20, true},
                 {"GTA", 'G', 60, 29, 61, false}, {"TCA", 'A', 1, 0, 1, false}};
  // The posteriors are taken after init but before learn, so they rest on the initial priors. The
  // oracle must compute them before it learns too.
  OrientationModel model;
  model.init();
  std::vector<std::vector<double>> ourPosteriors;
  for (const Query& q : queries) {
    ourPosteriors.push_back(model.posterior(q.context, q.alt, q.k, q.j, q.n, q.excl));
    input += std::string("query ") + q.context + " " + q.alt + " " + std::to_string(q.k) + " " + std::to_string(q.j) +
             " " + std::to_string(q.n) + " " + (q.excl ? "1" : "0") + "\n";
  }
  // The list of unconverged contexts that learn returns is ignored here.
  model.learn(ref, alt, sites);

  testutil::TempDir dir;
  testutil::writeFile(dir / "in", input);
  const std::vector<std::string> expected = oracleLines("model", dir / "in");
  // The oracle prints one line per query, then one line per canonical context, in
  // canonicalContexts order.
  ASSERT_EQ(expected.size(), std::size(queries) + 32);
  for (size_t q = 0; q < std::size(queries); ++q) {
    // Query lines carry one leading word before their 12 state values, and context lines carry
    // two.
    const std::vector<double> e = numbers(expected[q], 1);
    ASSERT_EQ(e.size(), 12u);
    for (int s = 0; s < 12; ++s) EXPECT_NEAR(ourPosteriors[q][size_t(s)], e[size_t(s)], 1e-9) << q << " " << s;
  }
  for (size_t c = 0; c < 32; ++c) {
    const std::string& context = canonicalContexts()[c];
    const std::vector<double> e = numbers(expected[std::size(queries) + c], 2);
    ASSERT_EQ(e.size(), 12u);
    for (int s = 0; s < 12; ++s) EXPECT_NEAR(model.priors[context][size_t(s)], e[size_t(s)], 1e-9) << context << s;
  }
  // The planted excess shows as CCG's F1R2 C>A prior, far above its F2R1 twin.
  EXPECT_GT(model.priors["CCG"][0], 10 * model.priors["CCG"][4]);
  // A context without data keeps its normalised pseudo-counts.
  EXPECT_NEAR(model.priors["TCA"][OrientationModel::kHomRef], 0.1, 1e-12);
  // A context without data keeps state 1 at exactly zero.
  EXPECT_EQ(model.priors["TCA"][1], 0.0);
  // The ACG examples are 5000 + 800 ref counts, 40 + 38 alt counts and one per ACG alt site (two),
  // so 5880 in all.
  EXPECT_EQ(model.numExamples["ACG"], 5800 + 78 + 2);
}

// With the iterations used up the learned values stand and the contexts
// still moving are named (the algorithm warns about each).
TEST(OrientationModel, UnconvergedContextsAreNamed) {
  DepthBins bins(1, 41, 40);
  ContextHistogram ref, alt;
  ref.init(canonicalContexts(), bins);
  alt.init(canonicalAltKeys(), bins);
  ref.add("CCG", 30, 5000);
  alt.add("CCG_A_F1R2", 30, 300);
  AltSiteMap sites;
  for (const std::string& c : canonicalContexts()) sites[c];
  OrientationModel model;
  model.init();
  // One iteration guarantees that learning stops before CCG's planted excess settles.
  model.maxIterations = 1;
  const std::vector<std::string> open = model.learn(ref, alt, sites);
  EXPECT_NE(std::find(open.begin(), open.end(), "CCG"), open.end());
  double sum = 0;
  for (double v : model.priors["CCG"]) sum += v;
  // Priors cut off early are still a normalised distribution over the 12 states.
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_GT(model.priors["CCG"][OrientationModel::kHomRef], 0.5);
}

TEST(OrientationModel, PosteriorEdgeCases) {
  OrientationModel model;
  model.init();
  // With no alt reads, states 0–7 (the four F1R2 and four F2R1 alt columns of the prior table) get
  // exactly zero posterior.
  const std::vector<double> refOnly = model.posterior("ACG", 'C', 0, 0, 30, false);
  for (int s = 0; s < 8; ++s) EXPECT_EQ(refOnly[size_t(s)], 0.0) << s;
  // The last argument set to true zeroes the hom-ref state, and the remaining states still sum to
  // one.
  const std::vector<double> noHomRef = model.posterior("ACG", 'T', 3, 2, 30, true);
  double sum = 0;
  for (double v : noHomRef) sum += v;
  EXPECT_EQ(noHomRef[OrientationModel::kHomRef], 0.0);
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // Any byte other than an upper-case base, including lower case, maps to 13, which lies outside
  // the 12 states, for both orientations.
  for (char c : {'N', 'a', 'x'}) {
    EXPECT_EQ(OrientationModel::f1r2State(c), 13);
    EXPECT_EQ(OrientationModel::f2r1State(c), 13);
  }
  EXPECT_THROW(model.posterior("CGT", 'A', 1, 1, 10, false), RuntimeError);  // not canonical, never learned
}

// 64 = 4³ contexts and 384 = 64 × 3 alt bases × 2 orientations. Folding strands halves each count.
TEST(OrientationTables, ContextsKeysAndFolding) {
  EXPECT_EQ(allContexts().size(), 64u);
  EXPECT_EQ(canonicalContexts().size(), 32u);
  EXPECT_EQ(allAltKeys().size(), 384u);
  EXPECT_EQ(canonicalAltKeys().size(), 192u);
  EXPECT_EQ(canonicalContexts().back(), "TCA");
  EXPECT_EQ(canonicalContextOf("TTT"), "AAA");
  EXPECT_EQ(canonicalContextOf("ACG"), "ACG");
  EXPECT_EQ(reverseComplement("ACG"), "CGT");
  // The partner key is the reverse-complemented context with the complemented alt and the opposite
  // orientation.
  EXPECT_EQ(partnerAltKey("ACG_T_F1R2"), "CGT_A_F2R1");
  EXPECT_EQ(allAltKeys()[0], "AAA_C_F1R2");

  DepthBins bins(1, 201, 200);
  ContextHistogram alt;
  alt.init(allAltKeys(), bins);
  // After fold, the depth-10 counts of the two partner rows meet in bin 9 (2 + 3 = 5). The
  // depth-500 count is clamped into the last bin, 199. The NCG count of 7 is never added, so the
  // total is 6.
  alt.add("ACG_T_F1R2", 10, 2);
  alt.add("CGT_A_F2R1", 10, 3);
  alt.add("CGT_A_F2R1", 500, 1);
  alt.add("NCG_T_F1R2", 10, 7);  // not a key: dropped
  alt.fold(canonicalAltKeys());
  EXPECT_EQ(alt.rows.count("CGT_A_F2R1"), 0u);
  EXPECT_EQ(alt.rows["ACG_T_F1R2"].counts[9], 5);
  EXPECT_EQ(alt.rows["ACG_T_F1R2"].counts[199], 1);
  EXPECT_EQ(alt.rows["ACG_T_F1R2"].total, 6);
  EXPECT_EQ(alt.rows.size(), 192u);
}

// The bin is depth − 1 clamped to [0, maxDepth − 1], and its label is bin + 1. For example, depth
// 0 gives bin 0 with label 1, and depth 5000 under maxDepth 200 gives bin 199 with label 200.
TEST(OrientationTables, DepthBins) {
  struct Case {
    int32_t maxDepth, depth, bin, label;
  } cases[] = {
      {200, 1, 0, 1}, {200, 199, 198, 199}, {200, 200, 199, 200}, {200, 5000, 199, 200}, {200, 0, 0, 1},
      {1, 1, 0, 1},   {1, 70, 0, 1},        {40000, 39999, 39998, 39999}, {40000, 40000, 39999, 40000},
  };
  for (const Case& c : cases) {
    DepthBins bins(1, c.maxDepth + 1, c.maxDepth);
    ASSERT_EQ(bins.count, c.maxDepth);
    EXPECT_EQ(bins.binOf(c.depth), c.bin) << c.maxDepth << " " << c.depth;
    EXPECT_EQ(bins.bounds[size_t(bins.binOf(c.depth))], c.label);
  }
}

TEST(OrientationTables, HistogramFileRows) {
  DepthBins bins(1, 4, 3);
  ContextHistogram ref;
  ref.init(allContexts(), bins);
  // Depth 9 is clamped into the last of three bins, whose label is 3.
  ref.add("AAA", 9, 2);
  testutil::TempDir dir;
  FILE* f = std::fopen((dir / "h").c_str(), "w");
  ref.write(f);
  std::fclose(f);
  const std::vector<std::string> rows = testutil::lines(testutil::readFile(dir / "h"));
  // A header row ("depth" followed by the contexts in allContexts order), then one row per bin.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].substr(0, 14), "depth\tAAA\tAAC\t");
  EXPECT_EQ(rows[3].substr(0, 6), "3\t2\t0\t");
}

TEST(OrientationTables, AltSiteTableComesBackCanonical) {
  testutil::TempDir dir;
  FILE* f = std::fopen((dir / "t").c_str(), "w");
  writeAltSiteHeader(f, "T");
  ContextSite site;
  site.context = "CGT";
  site.refCount = 7;
  site.refF1R2 = 2;
  site.altCount = 5;
  site.altF1R2 = 5;
  site.alt = 'A';
  writeAltSiteLine(f, site);
  // A raw line whose context holds an N; reading must drop it.
  std::fputs("NGT\t1\t2\t0\t1\t3\tA\n", f);
  std::fclose(f);
  // The columns are context, ref count, alt count, ref F1R2, alt F1R2, depth and alt. The depth
  // was never set, and 12 = 7 + 5 is written.
  EXPECT_EQ(testutil::lines(testutil::readFile(dir / "t"))[2], "CGT\t7\t5\t2\t5\t12\tA");
  // CGT folds into ACG: alt A becomes T, and F1R2 counts become the F2R1 ones. refF1R2 becomes 7 −
  // 2 = 5 and altF1R2 becomes 5 − 5 = 0.
  AltSiteMap sites = readAltSites(dir / "t", "OrientationBias");
  // Every canonical context gets a key, even without sites.
  EXPECT_EQ(sites.size(), 32u);
  ASSERT_EQ(sites["ACG"].size(), 1u);
  const ContextSite& back = sites["ACG"][0];
  EXPECT_EQ(back.alt, 'T');
  EXPECT_EQ(back.refF1R2, 5);
  EXPECT_EQ(back.altF1R2, 0);
  EXPECT_EQ(back.depth, 12);
  EXPECT_THROW(readAltSites(dir / "missing", "OrientationBias"), InvalidArgument);
}

TEST(OrientationTables, PriorTableRoundTripAndRefusals) {
  OrientationModel learned;
  learned.init();
  // The 12 states in prior-table column order: F1R2 A, C, G, T, then F2R1 A, C, G, T, then four
  // further states.
  learned.priors["ACG"] = {0.01, 0.0, 0.02, 0.03, 0.04, 0.0, 0.05, 0.06, 0.7, 0.05, 0.02, 0.02};
  learned.numExamples["ACG"] = 17;
  testutil::TempDir dir;
  learned.writePriorTable(dir / "pri.tsv", "T", "OrientationBias");
  const std::vector<std::string> rows = testutil::lines(testutil::readFile(dir / "pri.tsv"));
  ASSERT_EQ(rows.size(), 66u);
  EXPECT_EQ(rows[0], "#<METADATA>SAMPLE=T");
  // CGT mirrors ACG: its f1r2 columns are ACG's f2r1 of the complements.
  const std::vector<std::string> cgt = testutil::fields(rows[2 + 27]);
  EXPECT_EQ(cgt[0], "CGT");
  EXPECT_EQ(cgt[1], "ACG");
  EXPECT_EQ(cgt[2], "0.06");  // f1r2_a <- f2r1_t
  EXPECT_EQ(cgt[7], "0.02");  // f2r1_c <- f1r2_g
  // State 8 is not an orientation state, so it carries over unchanged; column 14 holds the example
  // count.
  EXPECT_EQ(cgt[10], "0.7");
  EXPECT_EQ(cgt[14], "17");

  OrientationModel loaded;
  loaded.readPriorTable(dir / "pri.tsv", "T");
  // Reading fills both strands' contexts, all 64, where learning filled 32.
  EXPECT_EQ(loaded.priors.size(), 64u);
  EXPECT_NEAR(loaded.priors["CGT"][0], 0.06, 1e-15);
  // The loaded model never had init called. Its distributions are built here, before posterior is
  // used.
  loaded.buildDistributions();
  EXPECT_NO_THROW(loaded.posterior("CGT", 'A', 3, 0, 20, false));

  const std::string body = testutil::readFile(dir / "pri.tsv");
  // The row holds only eleven state values after the two context names. Appending "\tx\t1\t1"
  // makes the twelfth value not a number.
  const std::string row = "AAA\tTTT\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t0.1";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"other sample", "#<METADATA>SAMPLE=N\n" + body.substr(body.find('\n') + 1), "does not match tumor sample"},
      {"carriage return", "#<METADATA>SAMPLE=T\r\n" + body.substr(body.find('\n') + 1), "does not match tumor"},
      {"no hash line", body.substr(body.find('\n') + 1), "Empty orientation bias prior table file"},
      {"empty", "", "Empty orientation bias prior table file"},
      {"eleven values", "#<METADATA>SAMPLE=T\n" + row + "\n", "Incomplete line"},
      {"not a number", "#<METADATA>SAMPLE=T\n" + row + "\tx\t1\t1\n", "Incomplete line"},
  };
  // Every case overwrites the same file. A read that does not throw fails the case, and any
  // Exception is accepted only if its message holds the expected words.
  for (const Case& c : cases) {
    testutil::writeFile(dir / "bad.tsv", c.text);
    try {
      loaded.readPriorTable(dir / "bad.tsv", "T");
      ADD_FAILURE() << c.what;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  EXPECT_THROW(loaded.readPriorTable(dir / "missing.tsv", "T"), InvalidArgument);
}

}  // namespace

// TNfilter's model filters: contamination, germline, slippage, normal
// artifact and strand states against scipy (tnfilter_models_oracle.py, with
// the unlearned clustering transcribed independently), the haplotype
// filter's learning, the orientation filter, and the Phred annotations.
#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/OrientationModel.h"
#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilter.h"
#include "base/error.h"
#include "readdata/vcf/VCFRecord.h"
#include "testutil.h"

namespace {

// The script reads a file of case lines and prints one number per line, which the tests compare
// value by value.
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/tnfilter_models_oracle.py";

// A compact description turned into a VCFRecord by makeRecord. The default pos 99 appears as
// chr1:100 in the error messages the tests expect.
struct Rec {
  std::string ref;
  std::vector<std::string> alts;
  std::vector<std::string> info;    // "K=v1,v2" or a flag
  std::vector<std::string> format;  // "T:AD=30,8"
  int pos = 99;
  std::string contig = "chr1";
};

// End is pos plus the REF length, e.g. 99 + 1 = 100 for a one-base REF.
VCFRecord makeRecord(const Rec& r) {
  VCFRecord v;
  v.contig = r.contig;
  v.pos = r.pos;
  v.end = r.pos + int32_t(r.ref.size());
  // Alleles do not own their text; the cases are often temporaries.
  static std::deque<std::string> texts;
  v.ref = Allele(texts.emplace_back(r.ref).c_str());
  for (const std::string& a : r.alts) v.alts.push_back(Allele(texts.emplace_back(a).c_str()));
  for (const std::string& item : r.info) {
    // An item without '=' is a flag: substr(0, npos) takes the whole item as the key, and its
    // value list is empty.
    const size_t eq = item.find('=');
    v.info[item.substr(0, eq)] =
        eq == std::string::npos ? VCFRecord::ValueList{} : testutil::fields(item.substr(eq + 1), ',');
  }
  for (const std::string& item : r.format) {
    // "T:AD=30,8" gives colon 1 and eq 4, so the entry is sampleData["T"]["AD"] holding {"30",
    // "8"}.
    const size_t colon = item.find(':'), eq = item.find('=');
    v.sampleData[item.substr(0, colon)][item.substr(colon + 1, eq - colon - 1)] =
        testutil::fields(item.substr(eq + 1), ',');
  }
  return v;
}

std::unique_ptr<TNFilter> make(const char* name, const TNFilterContext& ctx,
                               const std::map<std::string, std::string>& options = {}) {
  // Looks the filter up by name in the registry; at() throws std::out_of_range for an unknown
  // name. The unique_ptr releases the filter when the case's scope ends.
  return std::unique_ptr<TNFilter>(TNFilterRegistry::get().at(name)->create(options, ctx, name));
}

TEST(TNModelFilters, ValuesEqualScipy) {
  // Each case pairs a record with the oracle's case line; the oracle's answer for case i is line i
  // of its output.
  struct Case {
    const char* filter;
    std::map<std::string, std::string> options;
    Rec rec;
    std::string oracle;  // the oracle's case line
    size_t n;            // values expected (all equal to the oracle's)
  } cases[] = {
      {"slippage", {}, {"A", {"AA"}, {"RPA=10,11", "RU=A"}, {"T:AD=40,6"}}, "slip 1000 0.1 1 40 6", 1},
      {"slippage", {}, {"AC", {"ACAC", "A"}, {"RPA=4,5,3", "RU=AC"}, {"T:AD=30,3,1"}}, "slip 1000 0.1 2 30 3 1", 2},
      {"slippage", {{"slippage_rate", "0.3"}}, {"A", {"AA"}, {"RPA=12,11", "RU=A"}, {"T:AD=20,9"}},
       "slip 1000 0.3 1 20 9", 1},
      {"normal_artifact", {}, {"A", {"T"}, {"TLOD=20", "NALOD=-1.5"}, {"T:AD=40,20", "N:AD=100,4"}},
       "normal 0.001 -1.5 30 40 20 100 4", 1},
      {"normal_artifact", {}, {"A", {"T"}, {"TLOD=20", "NALOD=-1.5"}, {"T:AD=40,20", "N:AD=100,6"}},
       "normal 0.001 -1.5 30 40 20 100 6", 1},
      {"normal_artifact", {}, {"A", {"T"}, {"TLOD=20", "NALOD=2.1", "MBQ=20,30"}, {"T:AD=40,20", "N:AD=100,4"}},
       "normal 0.001 2.1 20 40 20 100 4", 1},
      {"normal_artifact", {}, {"A", {"T"}, {"TLOD=20", "NALOD=-1"}, {"T:AD=40,20", "N:AD=100,3"}},
       "normal 0.001 -1 30 40 20 100 3", 1},
      // Two ALT alleles: judged on the one of larger TLOD.
      {"normal_artifact", {}, {"A", {"T", "G"}, {"TLOD=5,9", "NALOD=0.5,-0.8"}, {"T:AD=40,2,20", "N:AD=100,0,5"}},
       "normal 0.001 -0.8 30 42 20 100 5", 2},
      {"strand_bias", {}, {"A", {"T"}, {"AS_SB_TABLE=40,40|30,0"}, {}}, "strand 70 40 30 0 0", 1},
      {"strand_bias", {}, {"A", {"T"}, {"AS_SB_TABLE=45,45|5,5"}, {}}, "strand 50 50 5 5 0", 1},
      {"strand_bias", {}, {"A", {"ATTTT"}, {"AS_SB_TABLE=20,25|0,9"}, {}}, "strand 20 34 0 9 4", 1},
      {"strand_bias", {}, {"A", {"AT"}, {"AS_SB_TABLE=20,25|12,1"}, {}}, "strand 32 26 12 1 1", 1},
      {"contamination", {{"contamination", "CONT"}}, {"A", {"T"}, {"POPAF=1.0"}, {"T:AD=40,10"}},
       "contam 0.02 1.0 40 10 0", 1},
      {"contamination", {{"contamination", "CONT"}}, {"A", {"T"}, {"POPAF=0.3"}, {"T:AD=95,3"}},
       "contam 0.02 0.3 95 3 0", 1},
      {"germline", {}, {"A", {"T"}, {"TLOD=20", "POPAF=1.3", "NLOD=2.5"}, {"T:AD=30,25", "T:AF=0.45"}},
       "germ 1.3 2.5 30 25 0.45 0.5 0", 1},
      {"germline", {}, {"A", {"T"}, {"TLOD=20", "POPAF=0.2", "NLOD=0.5"}, {"T:AD=2,38", "T:AF=0.95"}},
       "germ 0.2 0.5 2 38 0.95 0.5 0", 1},
      {"germline", {}, {"A", {"T"}, {"TLOD=20", "POPAF=0.2", "NLOD=0.5"}, {"T:AD=5,35", "T:AF=0.85"}},
       "germ 0.2 0.5 5 35 0.85 0.5 0", 1},
      {"germline", {{"tumor_segments", "SEG"}}, {"A", {"AT"}, {"TLOD=20", "POPAF=1.5"}, {"T:AD=40,12", "T:AF=0.23"}, 199},
       "germ 1.5 0 40 12 0.23 0.3 1", 1},
  };
  testutil::TempDir dir;
  // Two contamination rows for sample T. The contam oracle lines all use 0.02, so the first row is
  // the one the filter must take.
  testutil::writeFile(dir / "cont.tsv", "sample\tcontamination\terror\nT\t0.02\t0.001\nT\t0.5\t0.001\n");
  // One segment, chr1 101 to 200, with minor allele fraction 0.3. The germline case at pos 199
  // falls in it, and its oracle line carries 0.3 where the other germline lines carry 0.5.
  testutil::writeFile(dir / "seg.tsv", "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n"
                                       "chr1\t101\t200\t0.3\n");
  std::string in;
  for (const Case& c : cases) in += c.oracle + "\n";
  testutil::writeFile(dir / "cases.txt", in);
  int status = -1;
  const auto expected = testutil::lines(
      testutil::shell("/usr/bin/python3 " + testutil::quote(kOracle) + " " + testutil::quote(dir / "cases.txt"),
                      &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A fresh clustering and context per case, so no state carries from one case to the next.
    SomaticClustering clustering(1000);
    const TNFilterContext ctx{"T", "N", &clustering};
    std::map<std::string, std::string> options;
    // CONT and SEG select the files written above; any other option value passes through
    // unchanged.
    for (const auto& [k, v] : c.options) options[k] = v == "CONT" ? dir / "cont.tsv" : v == "SEG" ? dir / "seg.tsv" : v;
    // An empty reference window at offset 0: none of these filters gets reference bases.
    const auto got = make(c.filter, ctx, options)->predict(makeRecord(c.rec), {}, 0);
    const double want = std::stod(expected[i]);
    ASSERT_EQ(got.size(), c.n) << c.oracle;
    // A relative tolerance with a floor: want 0.5 allows 5e-10, and any want below 1e-3 allows
    // 1e-12.
    for (double v : got) EXPECT_NEAR(v, want, 1e-9 * std::max(1e-3, want)) << c.oracle;
  }
}

// One fit of the strand-artifact model to records gathered by two learning
// clones: the probe's probability after it equals scipy's, whose optimiser
// finds the artifact shape to far finer tolerance than the fit's 0.01.
TEST(TNModelFilters, StrandFitEqualsScipy) {
  SomaticClustering clustering(1000);
  const TNFilterContext ctx{"T", "", &clustering};
  auto master = make("strand_bias", ctx);
  // The two clones play two engines in one learning pass; the master sees their records only
  // through merge.
  std::unique_ptr<TNFilter> a(master->clone()), b(master->clone());
  std::string oracle = "strandfit";
  for (int i = 0; i < 60; ++i) {
    // Balanced calls, and one in four with its ALT reads on one strand.
    const int F = 30 + i % 17, R = 28 + i % 13, alt = 4 + i % 9;
    const int f = i % 4 == 0 ? alt : alt / 2, r = i % 4 == 0 ? 0 : alt - alt / 2;
    const std::string table = std::to_string(F - f) + "," + std::to_string(R - r) + "|" + std::to_string(f) + "," +
                              std::to_string(r);
    (i % 2 ? a : b)->accumulate(makeRecord({"A", {"T"}, {"AS_SB_TABLE=" + table}, {}, 100 + i}), {}, {}, {});
    // The oracle gets the totals and the ALT counts, one ';'-ended group per record.
    oracle += " " + std::to_string(F) + " " + std::to_string(R) + " " + std::to_string(f) + " " + std::to_string(r) +
              " ;";
  }
  master->merge(*a);
  master->merge(*b);
  master->learn();
  // The probe's totals 60 and 50, with 12 forward ALT reads, are the table 48,50|12,0 predicted
  // below.
  oracle += " probe 60 50 12 0";
  testutil::TempDir dir;
  testutil::writeFile(dir / "fit.txt", oracle + "\n");
  int status = -1;
  const std::string want =
      testutil::shell("/usr/bin/python3 " + testutil::quote(kOracle) + " " + testutil::quote(dir / "fit.txt"), &status);
  ASSERT_EQ(status, 0) << want;
  const auto got = master->predict(makeRecord({"A", {"T"}, {"AS_SB_TABLE=48,50|12,0"}, {}}), {}, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0], std::stod(want), 1e-3);
  // Before any fit the same probe scores differently: the fit took hold.
  EXPECT_GT(std::fabs(make("strand_bias", ctx)->predict(makeRecord({"A", {"T"}, {"AS_SB_TABLE=48,50|12,0"}, {}}), {},
                                                          0)[0] -
                      got[0]),
            1e-3);
}

// A learning clone that keeps its strand records from predictToLearn for
// the accumulate after it learns exactly what one recomputing them does,
// and predictToLearn gives predict's values.
TEST(TNModelFilters, StrandRecordsKeptForAccumulateFitAsRecomputed) {
  SomaticClustering clustering(1000);
  const TNFilterContext ctx{"T", "", &clustering};
  auto kept = make("strand_bias", ctx), recomputed = make("strand_bias", ctx);
  std::unique_ptr<TNFilter> k(kept->clone()), r(recomputed->clone());
  // Tables with two '|' take two ALT alleles. "20,20" has no ALT group and "9,9|0,0" an ALT with
  // no reads, so these shapes pass through both paths as well.
  const std::vector<std::string> tables = {"30,28|10,0", "31,29|5,6", "40,2|0,9", "12,12|3,3|0,7", "20,20", "9,9|0,0"};
  for (size_t i = 0; i < 40; ++i) {
    const std::string& table = tables[i % tables.size()];
    const std::vector<std::string> alts = std::count(table.begin(), table.end(), '|') == 2
                                              ? std::vector<std::string>{"T", "G"}
                                              : std::vector<std::string>{"T"};
    const VCFRecord record = makeRecord({"A", alts, {"AS_SB_TABLE=" + table}, {}, int(100 + i)});
    // Only k calls predictToLearn, just before its accumulate; r accumulates without it. Whatever
    // k keeps must therefore fit to the model r builds by recomputing.
    EXPECT_EQ(k->predictToLearn(record, {}, 0), k->predict(record, {}, 0)) << table;
    k->accumulate(record, {}, {}, {});
    r->accumulate(record, {}, {}, {});
  }
  kept->merge(*k);
  recomputed->merge(*r);
  kept->learn();
  recomputed->learn();
  const VCFRecord probe = makeRecord({"A", {"T"}, {"AS_SB_TABLE=48,50|12,0"}, {}});
  // Exact equality: the two paths must yield identical fits, not merely close ones.
  EXPECT_EQ(kept->predict(probe, {}, 0), recomputed->predict(probe, {}, 0));
}

// An empty list means the filter gives no value for the record, unlike {0.0}, an explicit zero. An
// error case must throw InvalidArgument whose message contains the given text.
TEST(TNModelFilters, SilentCasesAndRefusedRecords) {
  SomaticClustering clustering(1000);
  const TNFilterContext paired{"T", "N", &clustering}, alone{"T", "", &clustering};
  // Each per-allele list is checked against the ALT count. Two ALTs need three AD values (REF plus
  // each ALT), two POPAF values and three AS_SB_TABLE groups; a shorter list throws.
  struct Case {
    const char* filter;
    const TNFilterContext* ctx;
    Rec rec;
    std::vector<double> values;
    const char* error;
  } cases[] = {
      {"slippage", &paired, {"A", {"AA"}, {"RPA=7,8", "RU=A"}, {"T:AD=40,6"}}, {0.0}, nullptr},
      {"slippage", &paired, {"A", {"AAA"}, {"RPA=10,12", "RU=A"}, {"T:AD=40,6"}}, {0.0}, nullptr},
      {"slippage", &paired, {"A", {"AA"}, {"RPA=10,11"}, {"T:AD=40,6"}}, {}, nullptr},
      {"slippage", &paired, {"A", {"AA"}, {"RPA=10", "RU=A"}, {"T:AD=40,6"}}, {0.0}, nullptr},
      {"slippage", &paired, {"A", {"AA"}, {"RPA=10,11", "RU=A"}, {"T:AD=40"}}, {0.0}, nullptr},
      {"normal_artifact", &alone, {"A", {"T"}, {"TLOD=20", "NALOD=-1.5"}, {"T:AD=40,20"}}, {}, nullptr},
      {"normal_artifact", &paired, {"A", {"T"}, {"TLOD=20"}, {"T:AD=40,20", "N:AD=100,4"}}, {}, nullptr},
      {"normal_artifact", &paired, {"A", {"T"}, {"TLOD=20", "NALOD=1", "MBQ=300,30"}, {"T:AD=40,20", "N:AD=100,4"}},
       {}, "MBQ value 300 outside 0-127 at chr1:100"},
      {"normal_artifact", &paired, {"A", {"T", "G"}, {"TLOD=2,20", "NALOD=1,1"}, {"T:AD=40,20", "N:AD=100,4,1"}},
       {}, "AD holds 2 values where 3 are needed at chr1:100"},
      {"germline", &paired, {"A", {"T"}, {"TLOD=20", "POPAF=11"}, {"T:AD=30,25", "T:AF=0.45"}}, {}, nullptr},
      {"germline", &paired, {"A", {"T", "G"}, {"TLOD=20,3", "POPAF=0,0"}, {}}, {1.0, 1.0}, nullptr},
      {"germline", &paired, {"A", {"T"}, {"TLOD=20", "POPAF=2"}, {"T:AD=0,0", "T:AF=0.45"}}, {}, nullptr},
      {"germline", &paired, {"A", {"T"}, {"TLOD=20", "POPAF=2"}, {"T:AD=30,25"}}, {}, nullptr},
      {"germline", &paired, {"A", {"T", "G"}, {"TLOD=2,20", "POPAF=2"}, {"T:AD=30,25,3", "T:AF=0.4,0.1"}}, {},
       "POPAF holds 1 values where 2 are needed at chr1:100"},
      {"strand_bias", &paired, {"A", {"T"}, {}, {}}, {}, nullptr},
      {"strand_bias", &paired, {"A", {"T"}, {"AS_SB_TABLE=40,40"}, {}}, {}, nullptr},
      {"strand_bias", &paired, {"A", {"<NON_REF>"}, {"AS_SB_TABLE=40,40|3,0"}, {}}, {}, nullptr},
      {"strand_bias", &paired, {"A", {"T", "ATTTTT"}, {"AS_SB_TABLE=40,40|0,0|9,0"}, {}}, {0.0, 0.0}, nullptr},
      {"strand_bias", &paired, {"A", {"T", "G"}, {"AS_SB_TABLE=40,40|9,0"}, {}}, {},
       "AS_SB_TABLE holds 2 values where 3 are needed at chr1:100"},
      {"contamination", &paired, {"A", {"T"}, {"POPAF=1"}, {"T:AD=40,10"}}, {}, nullptr},  // no table
  };
  // If predict returns, the case must expect no error; if it throws InvalidArgument, the case must
  // name an error found in the message.
  for (const Case& c : cases) {
    const auto f = make(c.filter, *c.ctx);
    try {
      EXPECT_EQ(f->predict(makeRecord(c.rec), {}, 0), c.values) << c.filter << " " << c.rec.info[0];
      EXPECT_EQ(c.error, nullptr) << c.filter;
    } catch (const InvalidArgument& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(TNModelFilters, PhredAnnotations) {
  struct Case {
    double p;
    int32_t q;
  } cases[] = {{0.001, 30}, {1, 1}, {0, 93}, {1e-12, 93}, {0.01, 20}, {0.5, 3}, {std::nan(""), 93}, {2, 1}};
  for (const Case& c : cases) EXPECT_EQ(phredAnnotation(c.p), c.q) << c.p;
  SomaticClustering clustering(1000);
  const TNFilterContext ctx{"T", "", &clustering};
  const auto germline = make("germline", ctx), slippage = make("slippage", ctx);
  VCFRecord r = makeRecord({"A", {"T"}, {"TLOD=20", "POPAF=2", "RPA=3,4"}, {}});
  // The germline value 0.01 becomes GERMQ 20. Slippage, given no value, still writes STRQ, at the
  // cap of 93.
  germline->annotate(r, {0.01}, 0.1);
  slippage->annotate(r, {}, 0.1);
  EXPECT_EQ(r.info["GERMQ"], VCFRecord::ValueList{"20"});
  EXPECT_EQ(r.info["STRQ"], VCFRecord::ValueList{"93"});
  // With only TLOD in INFO neither annotation is written, even though both filters get 0.5.
  VCFRecord bare = makeRecord({"A", {"T"}, {"TLOD=20"}, {}});
  germline->annotate(bare, {0.5}, 0.1);
  slippage->annotate(bare, {0.5}, 0.1);
  EXPECT_FALSE(bare.info.count("GERMQ"));
  EXPECT_FALSE(bare.info.count("STRQ"));
}

TEST(TNModelFilters, HaplotypeLearnsFromOtherFiltersPerContig) {
  SomaticClustering clustering(1000);
  const TNFilterContext ctx{"T", "", &clustering};
  auto master = make("haplotype", ctx);
  const auto strict = make("base_qual", ctx), weak = make("weak_evidence", ctx);
  // Builds a record phased 0|1 with the given PID on the given contig; only the position, contig
  // and PID vary between calls.
  auto phased = [](int pos, const std::string& contig = "chr1", const std::string& pid = "P1") {
    return makeRecord({"A", {"T"}, {}, {"T:PGT=0|1", "T:PID=" + pid}, pos, contig});
  };
  // One learning pass over two engines' clones, then learn.
  std::unique_ptr<TNFilter> a(master->clone()), b(master->clone());
  // Other filters' values arrive with each record, and only base_qual's are kept. The model thus
  // learns 0.9 at 1000 and 0.2 at 1150 on chr1, and 0.7 at 1000 on chr2.
  a->accumulate(phased(1000), {}, {}, {{strict.get(), {0.9}}, {weak.get(), {0.99}}});
  a->accumulate(phased(1050), {}, {}, {{weak.get(), {0.99}}});  // tumour evidence does not count
  b->accumulate(phased(1150), {}, {}, {{strict.get(), {0.2}}});
  b->accumulate(phased(1000, "chr2"), {}, {}, {{strict.get(), {0.7}}});
  master->merge(*a);
  master->merge(*b);
  master->learn();
  struct Case {
    VCFRecord rec;
    std::vector<double> values;
  } cases[] = {
      {phased(1050), {0.9}},
      {phased(1101), {0.2}},
      {phased(1300), {}},
      {phased(900), {0.9}},  // the distance holds on both sides, ends included
      {phased(899), {}},
      {phased(1250), {0.2}},
      {phased(1251), {}},
      {phased(1000, "chr1", "P2"), {}},  // another phase set
      {phased(1050, "chr2"), {0.7}},     // the same PGT and PID on another contig is its own haplotype
      {phased(1200, "chr2"), {}},
      {makeRecord({"A", {"T"}, {}, {}, 1000}), {}},
  };
  // The next pass's clones predict as the model they were made from.
  std::unique_ptr<TNFilter> next(master->clone());
  // A record takes the value of a learned site at most 100 positions away. At 1050 both chr1 sites
  // are in range and 0.9 is given. 1101 is 101 from 1000, so it gets only 1150's 0.2, and 1251 is
  // 101 from 1150, so it gets nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(master->predict(c.rec, {}, 0), c.values) << c.rec.contig << c.rec.pos;
    EXPECT_EQ(next->predict(c.rec, {}, 0), c.values) << c.rec.contig << c.rec.pos;
  }
  // Learning again keeps only that pass's phase sets; a clone made before
  // keeps the table it was made with.
  next->accumulate(phased(1300), {}, {}, {{strict.get(), {0.4}}});
  // After this second pass the master holds only 1300's 0.4, and 1050 gets nothing. The clone next
  // still predicts from the first pass's table.
  master->merge(*next);
  master->learn();
  EXPECT_EQ(master->predict(phased(1300), {}, 0), std::vector<double>{0.4});
  EXPECT_EQ(master->predict(phased(1050), {}, 0), std::vector<double>{});
  EXPECT_EQ(next->predict(phased(1050), {}, 0), std::vector<double>{0.9});
  EXPECT_EQ(next->predict(phased(1300), {}, 0), std::vector<double>{});
}

TEST(TNModelFilters, OrientationScoresSubstitutionsFromTheWindow) {
  testutil::TempDir dir;
  OrientationModel prior;
  prior.init();
  // The prior table is written from a freshly initialised model and read by both the filter,
  // through its option, and the reference model below, so both score with the same priors.
  prior.writePriorTable(dir / "pri.tsv", "T", "OrientationBias");
  SomaticClustering clustering(1000);
  const TNFilterContext ctx{"T", "", &clustering};
  const auto filter = make("orientation", ctx, {{"orientation_priors", dir / "pri.tsv"}});
  OrientationModel model;
  model.readPriorTable(dir / "pri.tsv", "T");
  model.buildDistributions();
  const std::string window = "GACGTNCAGT";  // starts at contig position 95
  const std::vector<char> ref(window.begin(), window.end());
  auto snv = [&](int pos, const std::string& r, const std::string& a) {
    return makeRecord({r, {a}, {"TLOD=9"}, {"T:F1R2=10,12", "T:F2R1=11,0"}, pos});
  };
  // At pos 97 window index 2 holds C between A and G, so the context is "ACG". The record has 12
  // ALT reads, all in F1R2, among 10 + 12 + 11 + 0 = 33 reads, and these counts are fed to the
  // reference model here.
  const auto onePost = model.posterior("ACG", 'A', 12, 12, 33, true);
  // The expected score is the larger of the F1R2 and F2R1 state posteriors for ALT A.
  const double expected = std::max(onePost[size_t(OrientationModel::f1r2State('A'))],
                                   onePost[size_t(OrientationModel::f2r1State('A'))]);
  struct Case {
    VCFRecord rec;
    std::vector<double> values;
  } cases[] = {
      {snv(97, "C", "A"), {expected}},
      {snv(95, "G", "A"), {0.0}},         // no base before it in the window
      {snv(100, "N", "A"), {0.0}},        // a context with N is skipped
      {snv(97, "C", "N"), {0.0}},         // no state for an ALT N
      {snv(97, "C", "CA"), {}},           // an insertion
      {makeRecord({"C", {"A"}, {"TLOD=9"}, {}, 97}), {}},
  };
  // The filter gets the window and its start, 95, so pos 97 maps to index 2 and pos 95 to index 0.
  for (const Case& c : cases) EXPECT_EQ(filter->predict(c.rec, ref, 95), c.values) << c.rec.pos;
  const auto dinucleotide = filter->predict(snv(97, "CG", "AT"), ref, 95);
  ASSERT_EQ(dinucleotide.size(), 1u);
  // A two-base substitution at the same spot must score at least as high as the single-base one.
  EXPECT_GE(dinucleotide[0], expected);
  const std::string lower = "gacgtncagt";
  // A lowercase window gives no value at all, unlike the 0.0 given for an N context.
  EXPECT_TRUE(filter->predict(snv(97, "C", "A"), std::vector<char>(lower.begin(), lower.end()), 95).empty());
  VCFRecord indel = snv(97, "C", "CA");
  filter->annotate(indel, {}, 0.1);
  // With a table loaded, an insertion that gets no value is still annotated, at the cap of 93.
  EXPECT_EQ(indel.info["ROQ"], VCFRecord::ValueList{"93"});
  VCFRecord silent = snv(97, "C", "CA");
  make("orientation", ctx)->annotate(silent, {}, 0.1);  // without a table: no ROQ
  EXPECT_FALSE(silent.info.count("ROQ"));
}

}  // namespace

// TNfilter: the filters' verdict rules and record decision, the threshold
// strategies, each filter's cases, and runs of the program on call sets
// the test writes (bcftools reads every output; numpy recomputes the
// learned threshold from the --debug_prob table).
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilter.h"
#include "algo/onco/TNFilterAlgo.h"
#include "base/error.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "pool_testutil.h"
#include "testutil.h"

namespace {

using testutil::quote;

// Checks TNfilter in two ways: in process, through the static verdict helpers, decideFilters,
// combinePredictions, TNFilterThreshold, TNRecordFiller and filters built from TNFilterRegistry,
// and as a program, by running the driver on bgzipped, indexed call sets and reading the results
// back with bcftools. In-process filters receive a TNFilterContext holding the tumour name, an
// optional normal name and a SomaticClustering the test owns. Named stands in for a filter
// wherever only its name, per-allele flag and category matter, and makeRecord turns a compact Rec
// into a VCFRecord. Program runs use one TempDir per test, so listing it before and after a run
// shows every file the run left.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kRef = testutil::fixture::kRef;
// Run with /usr/bin/python3 on the --debug_prob table written to a file; its first output line
// holds the learned thresholds as space-separated fields, and given a fixed threshold as an extra
// argument it prints a statistics block instead.
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/tnfilter_oracle.py";

// Separates words by single spaces; an empty list gives an empty string. The separator depends on
// whether anything has been written yet, so a leading empty word adds no space before the next
// one.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A filter stub whose values come from the test itself: decideFilters and combinePredictions
// receive values keyed by the filter's address, so predict never has to produce any. cat_ defaults
// to kArtifact; the tests use 1 and 2 for the other categories, and WeakEvidenceAsksTheClustering
// shows that 2 is weak_evidence's category.
class Named : public RuledTNFilter {
 public:
  Named(const std::string& name, bool perAllele, int32_t cat = kArtifact)
      : RuledTNFilter(name, perAllele, ""), cat_(cat) {}
  TNFilter* clone() const override { return new Named(*this); }
  std::vector<double> predict(const VCFRecord&, const std::vector<char>&, int32_t) const override { return {}; }
  int32_t category() const override { return cat_; }
  int32_t cat_;
};

// failIfAbove gives one status per value: the filter's name when the value exceeds the threshold,
// "SITE" otherwise. siteIfAllFail maps the name to 1.0 only when every value exceeds it, and
// siteIfFirstFails maps the name to the first value when that value exceeds it. In the second case
// the all-fail verdict is 1.0, not the largest value 0.3, and an empty list yields no statuses and
// no verdicts.
TEST(TNFilterRules, VerdictRules) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> v;
    std::vector<std::string> perAllele;
    std::map<std::string, double> allFail, firstFails;
  } cases[] = {
      {{0.2, 0.05}, {"f", "SITE"}, {}, {{"f", 0.2}}},
      {{0.2, 0.3}, {"f", "f"}, {{"f", 1.0}}, {{"f", 0.2}}},
      {{0.05, 0.9}, {"SITE", "f"}, {}, {}},
      {{0.1}, {"SITE"}, {}, {}},  // equal to the threshold passes
      {{}, {}, {}, {}},
      {{nan, 0.3}, {"SITE", "f"}, {{"f", 1.0}}, {}},  // NaN fails only the all-fail rule
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TNFilter::failIfAbove("f", c.v, 0.1), c.perAllele);
    EXPECT_EQ(TNFilter::siteIfAllFail("f", c.v, 0.1), c.allFail);
    EXPECT_EQ(TNFilter::siteIfFirstFails("f", c.v, 0.1), c.firstFails);
  }
}

// decideFilters takes each allele's symbolic flag and every filter's values, and returns the
// FILTER column and the per-allele status joined by "|". In these cases a record passes when at
// least one allele's status is SITE. It gets FAIL when its alleles fail on different filters, and
// the filter's name when all of them fail the same one. A symbolic allele is SITE with no values
// at all. A real allele that no per-allele filter judged gets an empty status and, when it is the
// only allele, leaves the record FAIL.
TEST(TNFilterRules, RecordDecision) {
  // baseQual and mapQual judge each allele, while germline (category 1) and clustered (kArtifact)
  // give one value for the whole site. In the fifth case germline's 0.5 is listed and clustered's
  // 0.05, below the 0.1 threshold, is not.
  Named baseQual("base_qual", true), mapQual("map_qual", true), germline("germline", false, 1),
      clustered("clustered_events", false);
  // symbolic has one entry per ALT allele, so its length sets the allele count and an empty list
  // is a record with no ALT. values need not cover every allele: in the last case baseQual holds
  // one value for two alleles, and the second allele's empty status still keeps its slot after the
  // "|".
  struct Case {
    const char* what;
    std::vector<bool> symbolic;
    std::map<const TNFilter*, std::vector<double>> values;
    std::vector<std::string> filters;
    std::string status;
  } cases[] = {
      {"one allele passes", {false, false}, {{&baseQual, {0.9, 0.0}}}, {"PASS"}, "base_qual|SITE"},
      {"alleles fail differently", {false, false}, {{&baseQual, {0.9, 0}}, {&mapQual, {0, 0.9}}}, {"FAIL"},
       "base_qual|map_qual"},
      {"both fail one filter", {false, false}, {{&baseQual, {0.9, 0.95}}}, {"base_qual"}, "base_qual|base_qual"},
      {"lone low site verdict", {false}, {{&baseQual, {0}}, {&germline, {0.05}}}, {"PASS"}, "SITE"},
      {"site verdicts above the largest's bar", {false},
       {{&baseQual, {0}}, {&germline, {0.5}}, {&clustered, {0.05}}}, {"germline"}, "SITE"},
      {"symbolic allele", {true}, {}, {"PASS"}, "SITE"},
      {"no ALT allele", {}, {}, {"FAIL"}, ""},
      {"allele no filter judged per allele", {false}, {{&clustered, {0.0}}}, {"FAIL"}, ""},
      {"an empty status keeps its place", {false, false}, {{&baseQual, {0.0}}}, {"PASS"}, "SITE|"},
  };
  for (const Case& c : cases) {
    const TNFilterDecision d = decideFilters(c.symbolic, c.values, 0.1);
    EXPECT_EQ(d.filters, c.filters) << c.what;
    EXPECT_EQ(d.alleleStatus, c.status) << c.what;
  }
}

// combinePredictions takes, for each category, the largest value each allele gets from that
// category's filters, and combines the categories as 1 minus the product of (1 minus each
// maximum). a and b share kArtifact, so maxima[0] is {max(0.2, 0.5), 0.1}; b's missing second
// value adds nothing. g's NaN counts as 0, and w's -1 does not go below 0.
TEST(TNFilterRules, CombinationTakesEachCategorysLargest) {
  Named a("a", true), b("b", true), g("g", true, 1), w("w", true, 2);
  std::vector<double> combined;
  std::vector<std::vector<double>> maxima;
  combinePredictions({{&a, {0.2, 0.1}}, {&b, {0.5}}, {&g, {0.1, std::nan("")}}, {&w, {-1, 0.3}}}, 2, combined,
                     maxima);
  EXPECT_EQ(maxima[0], (std::vector<double>{0.5, 0.1}));
  EXPECT_EQ(maxima[1], (std::vector<double>{0.1, 0.0}));
  EXPECT_EQ(maxima[2], (std::vector<double>{0.0, 0.3}));
  // Allele 0: 1 - (1-0.5)(1-0.1)(1-0.0) = 0.55; allele 1: 1 - (1-0.1)(1-0.0)(1-0.3) = 0.37.
  EXPECT_NEAR(combined[0], 1 - 0.5 * 0.9, 1e-15);
  EXPECT_NEAR(combined[1], 1 - 0.9 * 0.7, 1e-15);
}

// Both strategies return one of the probabilities or an end of [0, 1]: 1.0 keeps every call and
// 0.0 keeps none. The precision cases match keeping the longest run of the smallest values whose
// mean stays within max_fp_rate. At 0.05, {0.01, 0.02} has mean 0.015 and adding 0.2 lifts it to
// about 0.077, so the bar is 0.02. A lone 0.3 already exceeds the rate and gives 0.0. For F-score,
// two values near 1 put the bar at 0.02, while {0.01, 0.02, 0.2} is kept whole at 1.0.
TEST(TNFilterRules, ThresholdStrategies) {
  struct Case {
    std::vector<double> p;
    double fscore, precision;
  } cases[] = {
      {{0.01, 0.02, 0.9, 0.95}, 0.02, 0.02},
      {{0.01, 0.02, 0.2}, 1.0, 0.02},
      {{0.01, 0.02}, 1.0, 1.0},
      {{0.3}, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(TNFilterThreshold::fScoreThreshold(c.p, 1.0), c.fscore);
    EXPECT_DOUBLE_EQ(TNFilterThreshold::precisionThreshold(c.p, 0.05), c.precision);
  }
  TNFilterThreshold t;
  t.strategy = TNFilterThreshold::kPrecision;
  t.current = t.thresholdOption = 0.3;
  t.choose({});  // nothing gathered: the option stays
  EXPECT_EQ(t.current, 0.3);
  // clamped() caps a threshold above the range just below 1, so 2 comes back as 0.9999999999.
  t.current = 2;
  EXPECT_EQ(t.clamped(), 0.9999999999);
}

// The threshold does not depend on how the gathered probabilities are
// spread over contigs and in which order each list holds them: it is the
// strategy's value on all of them sorted.  A NaN orders with nothing; then
// the values reach the sort in genome order.
TEST(TNFilterRules, ThresholdChoiceIgnoresGatheringOrder) {
  // The list is not in name order, and choose takes only these three contigs: chrM's thirty values
  // are gathered but left out of expected.
  const std::vector<Contig> contigs = {{"chr2", 0, 1000}, {"chr1", 0, 1000}, {"chr10", 0, 1000}};
  struct Case {
    int32_t strategy;
    double beta;
    int32_t workers;
    bool nan;
  } cases[] = {
      {TNFilterThreshold::kFScore, 1.0, 0, false},     {TNFilterThreshold::kFScore, 1.0, 3, false},
      {TNFilterThreshold::kFScore, 0.5, 2, false},     {TNFilterThreshold::kPrecision, 1.0, 0, false},
      {TNFilterThreshold::kPrecision, 1.0, 3, false},  {TNFilterThreshold::kFScore, 1.0, 0, true},
      {TNFilterThreshold::kFScore, 1.0, 3, true},      {TNFilterThreshold::kPrecision, 1.0, 2, true},
  };
  for (const Case& c : cases) {
    // Tied values on a grid, with 0 and 1, in lists of unequal length whose
    // positions are shuffled; "chrM" is not in the contig list.
    uint64_t state = 7;
    // A linear congruential step on a 64-bit state that returns its top 31 bits. state restarts at
    // 7 in each case, so every case gathers the same values.
    auto next = [&state] { return (state = state * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
    TNFilterThreshold t;
    t.strategy = c.strategy;
    t.fScoreBeta = c.beta;
    t.maxFpRate = 0.1;
    // 700, 1, 450 and 30 entries, so the lists differ in length and one holds a single value.
    const std::vector<std::pair<const char*, size_t>> sizes = {{"chr1", 700}, {"chr2", 1}, {"chr10", 450}, {"chrM", 30}};
    for (const auto& [name, n] : sizes) {
      auto& list = t.probabilities[name];
      // Mostly low values, a fifth high ones.
      for (size_t i = 0; i < n; ++i) {
        // step is one of 0, 0.025, ..., 0.25. Four times in five the value is step, otherwise 1 -
        // step, so both 0 and 1 occur and many values tie. Positions are below 997, so chr1's 700
        // entries must repeat some.
        const double step = double(next() % 11) / 40;
        list.emplace_back(uint32_t(next() % 997), next() % 5 ? step : 1 - step);
      }
    }
    // Index 17 exists because chr10 holds 450 entries.
    if (c.nan) t.probabilities["chr10"][17].second = std::nan("");
    std::vector<double> genomeOrder;
    for (const Contig& contig : contigs) {
      // A copy, so the gathered lists stay in the order choose receives them.
      auto byPos = t.probabilities[contig.name];
      // stable_sort keeps tied positions in insertion order; choose must do the same for the NaN
      // cases to match.
      std::stable_sort(byPos.begin(), byPos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [pos, p] : byPos) genomeOrder.push_back(p);
    }
    std::sort(genomeOrder.begin(), genomeOrder.end());
    const double expected = c.strategy == TNFilterThreshold::kFScore
                                ? TNFilterThreshold::fScoreThreshold(genomeOrder, c.beta)
                                : TNFilterThreshold::precisionThreshold(genomeOrder, t.maxFpRate);
    std::unique_ptr<testutil::TestPool> workers;
    // With zero workers choose gets no pool; otherwise it gets a TestPool with that many workers.
    if (c.workers) workers = std::make_unique<testutil::TestPool>(c.workers);
    t.choose(contigs, workers ? &workers->pool : nullptr);
    // Exact equality: the threshold must be bit-identical with and without a pool, for either
    // strategy.
    EXPECT_EQ(t.current, expected) << c.strategy << " " << c.workers << " " << c.nan;
    if (!c.nan) {
      // A threshold between the values, not one of the strategies' ends.
      EXPECT_GT(t.current, 0.0);
      EXPECT_LT(t.current, 1.0);
    }
  }
}

TEST(TNFilterRules, RegistryAndRangeChecks) {
  std::vector<std::string> names;
  // The listing comes out in name order, nineteen filters in all, so a new filter has to be added
  // in its sorted place.
  for (const auto& [name, builder] : TNFilterRegistry::get()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"base_qual", "clustered_events", "contamination", "duplicate",
                                              "fragment", "germline", "haplotype", "low_allele_frac", "map_qual",
                                              "multiallelic", "n_ratio", "normal_artifact", "orientation",
                                              "panel_of_normals", "position", "slippage", "strand_bias",
                                              "strict_strand", "weak_evidence"}));

  // The messages show three kinds of refusal: text that is no number at all ("2x", "abc"), NaN,
  // and a number out of range. Integer options state a lower bound instead of a range. 255 and 1
  // are accepted as the inclusive upper ends for their options. error is matched as a substring of
  // the message.
  struct Case {
    const char* filter;
    std::map<std::string, std::string> options;
    const char* error;  // null: accepted
  } cases[] = {
      {"base_qual", {{"min_median_base_qual", "255"}}, nullptr},
      {"base_qual", {{"min_median_base_qual", "256"}}, "TNfilter: min_median_base_qual 256 is out of range [0, 255]."},
      {"base_qual", {{"min_median_base_qual", "nan"}}, "TNfilter: min_median_base_qual nan is not a number."},
      {"base_qual", {{"min_median_base_qual", "2x"}}, "TNfilter: Invalid min_median_base_qual value 2x."},
      {"low_allele_frac", {{"min_tumor_af", "1.5"}}, "TNfilter: min_tumor_af 1.5 is out of range [0, 1]."},
      {"clustered_events", {{"max_event_count", "0"}}, "TNfilter: max_event_count 0 is not an int >= 1."},
      {"multiallelic", {{"max_alt_count", "abc"}}, "TNfilter: Invalid max_alt_count value abc."},
      {"duplicate", {{"unique_alt_reads", "-1"}}, "TNfilter: unique_alt_reads -1 is not an int >= 0."},
      {"n_ratio", {{"max_n_ratio", "1.5"}}, "TNfilter: max_n_ratio 1.5 is out of range [0, 1]."},
      {"n_ratio", {{"max_n_ratio", "1"}}, nullptr},
  };
  // The context names tumour T and, through the empty string, no normal; weak_evidence reads the
  // clustering through it.
  SomaticClustering clustering(1000);
  const TNFilterContext ctx{"T", "", &clustering};
  for (const Case& c : cases) {
    try {
      // When a case expects an error that is not thrown, the next check fails. at() throws for a
      // name that is not registered.
      std::unique_ptr<TNFilter> f(TNFilterRegistry::get().at(c.filter)->create(c.options, ctx, c.filter));
      EXPECT_EQ(c.error, nullptr) << c.filter << " accepted";
    } catch (const InvalidArgument& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// A record of samples N and T: INFO items "K=v1,v2" or flags, and FORMAT
// items "T:AD=30,8".
struct Rec {
  std::string ref;
  std::vector<std::string> alts;
  std::vector<std::string> info;
  std::vector<std::string> format;
};

// pos is 0-based: 99 appears as chr1:100 in the refusals FilterCases expects.
VCFRecord makeRecord(const Rec& r) {
  VCFRecord v;
  v.contig = "chr1";
  v.pos = 99;
  // Alleles do not own their text; the cases are often temporaries.
  static std::deque<std::string> texts;
  v.ref = Allele(texts.emplace_back(r.ref).c_str());
  for (const std::string& a : r.alts) v.alts.push_back(Allele(texts.emplace_back(a).c_str()));
  for (const std::string& item : r.info) {
    const size_t eq = item.find('=');
    // An item without "=" becomes a key with no values, that is, a flag; substr(0, npos) keeps the
    // whole item as the key.
    v.info[item.substr(0, eq)] = eq == std::string::npos ? VCFRecord::ValueList{}
                                                         : testutil::fields(item.substr(eq + 1), ',');
  }
  for (const std::string& item : r.format) {
    // The sample name comes before ":", the key between ":" and "=", and the values after; each
    // FORMAT item needs both signs.
    const size_t colon = item.find(':'), eq = item.find('=');
    v.sampleData[item.substr(0, colon)][item.substr(colon + 1, eq - colon - 1)] =
        testutil::fields(item.substr(eq + 1), ',');
  }
  return v;
}

// Each case builds one filter with its options and predicts on one record. A value of 1.0 fails
// the allele, 0.0 passes it, and an empty result means the filter did not judge the record.
// map_qual shows which MMQ an indel takes: an insertion 5 bases longer than REF fails on the
// reference's 20, and one 4 longer fails on its own 20. The 7-base deletion fails too, so it is
// not judged by the reference's 60. A <NON_REF> allele gets 0.0 whatever its value.
TEST(TNFilterRules, FilterCases) {
  struct Case {
    const char* filter;
    // Options override the filter's defaults. With defaults, strict_strand and n_ratio judge
    // nothing, duplicate passes both alleles, and low_allele_frac passes an AF of 0.001.
    std::map<std::string, std::string> options;
    Rec rec;
    // strict_strand with a bar of 1 fails 10,12|0,7 because one of the ALT's strand counts is 0.
    // In 5,5|3,2|2,0 it passes T and fails G, whose second count is 0. The table needs one group
    // per allele, REF first, and a <NON_REF> allele gets 0.0.
    std::vector<double> values;
    // A refusal names the field and the offending text, and gives the position 1-based.
    const char* error;  // a refused record: part of the message
  } cases[] = {
      {"base_qual", {}, {"A", {"T"}, {"MBQ=30,15"}, {}}, {1.0}, nullptr},
      {"base_qual", {}, {"A", {"T"}, {"MBQ=30,20"}, {}}, {0.0}, nullptr},
      {"base_qual", {}, {"A", {"T", "G"}, {"MBQ=30,12"}, {}}, {1.0}, nullptr},  // judges the alleles it covers
      {"base_qual", {}, {"A", {"T"}, {"MBQ=30,300"}, {}}, {}, "MBQ value 300 outside 0-127 at chr1:100"},
      {"base_qual", {}, {"A", {"T"}, {"MBQ=30,x"}, {}}, {}, "Invalid MBQ value 'x' at chr1:100"},
      {"map_qual", {}, {"A", {"ATTTTT"}, {"MMQ=20,60"}, {}}, {1.0}, nullptr},  // 5 longer: reference's
      {"map_qual", {}, {"A", {"ATTTT"}, {"MMQ=60,20"}, {}}, {1.0}, nullptr},   // 4 longer: its own
      {"map_qual", {}, {"ATTTTTTT", {"A"}, {"MMQ=60,20"}, {}}, {1.0}, nullptr},
      {"map_qual", {}, {"A", {"<NON_REF>", "T"}, {"MMQ=60,10,20"}, {}}, {0.0, 1.0}, nullptr},
      {"low_allele_frac", {}, {"A", {"T"}, {}, {"T:AF=0.001"}}, {0.0}, nullptr},
      {"low_allele_frac", {{"min_tumor_af", "0.1"}}, {"A", {"T"}, {}, {"T:AF=0.05"}}, {1.0}, nullptr},
      {"position", {}, {"A", {"T"}, {"MPOS=-1"}, {}}, {0.0}, nullptr},
      {"position", {}, {"A", {"T"}, {"MPOS=0"}, {}}, {1.0}, nullptr},
      {"multiallelic", {}, {"A", {"T", "G", "C"}, {"TLOD=3.0,2.5,1.0"}, {}}, {1.0, 1.0, 1.0}, nullptr},
      {"multiallelic", {}, {"A", {"T", "G"}, {"TLOD=3.0,1.0"}, {}}, {0.0, 0.0}, nullptr},
      {"clustered_events", {}, {"A", {"T", "G"}, {"ECNT=3"}, {}}, {1.0, 1.0}, nullptr},
      {"clustered_events", {}, {"A", {"T", "G"}, {"ECNT=2"}, {}}, {0.0, 0.0}, nullptr},
      {"fragment", {}, {"A", {"T"}, {"MFRL=300,10400"}, {}}, {1.0}, nullptr},
      {"fragment", {}, {"A", {"T"}, {"MFRL=300"}, {}}, {}, "MFRL holds 1 values where 2 are needed"},
      {"duplicate", {{"unique_alt_reads", "3"}}, {"A", {"T", "G"}, {"AS_UNIQ_ALT_READ_COUNT=1,5"}, {}}, {1.0, 0.0},
       nullptr},
      {"duplicate", {}, {"A", {"T", "G"}, {"AS_UNIQ_ALT_READ_COUNT=1,5"}, {}}, {0.0, 0.0}, nullptr},
      {"strict_strand", {}, {"A", {"T"}, {"AS_SB_TABLE=10,12|0,7"}, {}}, {}, nullptr},
      {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, {"A", {"T"}, {"AS_SB_TABLE=10,12|0,7"}, {}}, {1.0},
       nullptr},
      {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, {"A", {"T"}, {"AS_SB_TABLE=10,12|3,7"}, {}}, {0.0},
       nullptr},
      // The option is the bar each strand must reach.
      {"strict_strand", {{"min_alt_reads_per_strand", "5"}}, {"A", {"T"}, {"AS_SB_TABLE=10,12|3,7"}, {}}, {1.0},
       nullptr},
      {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, {"A", {"T", "G"}, {"AS_SB_TABLE=5,5|3,2|2,0"}, {}},
       {0.0, 1.0}, nullptr},
      {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, {"A", {"T", "<NON_REF>"}, {"AS_SB_TABLE=5,5|3,2|2,0"}, {}},
       {0.0, 0.0}, nullptr},
      {"strict_strand", {{"min_alt_reads_per_strand", "1"}}, {"A", {"T", "G"}, {"AS_SB_TABLE=5,5|3,2"}, {}}, {},
       "AS_SB_TABLE holds 2 groups for 3 alleles at chr1:100"},
      {"n_ratio", {}, {"A", {"T"}, {"NCount=3"}, {"T:AD=10,6"}}, {}, nullptr},
      {"n_ratio", {{"max_n_ratio", "0.5"}}, {"A", {"T"}, {"NCount=3"}, {"T:AD=10,6"}}, {1.0}, nullptr},
      {"n_ratio", {{"max_n_ratio", "0.5"}}, {"A", {"T"}, {"NCount=2"}, {"T:AD=10,6"}}, {0.0}, nullptr},
      {"panel_of_normals", {}, {"A", {"T", "G"}, {"PON"}, {}}, {1.0, 1.0}, nullptr},
      {"panel_of_normals", {}, {"A", {"T", "G"}, {"PON=1"}, {}}, {1.0, 1.0}, nullptr},
      {"panel_of_normals", {}, {"A", {"T"}, {}, {}}, {}, nullptr},
      // The missing value reads as an absent annotation; inside a list it is refused.
      {"base_qual", {}, {"A", {"T"}, {"MBQ=."}, {}}, {}, nullptr},
      {"low_allele_frac", {{"min_tumor_af", "0.1"}}, {"A", {"T"}, {}, {"T:AF=."}}, {}, nullptr},
      {"map_qual", {}, {"A", {"T"}, {"MMQ=60,."}, {}}, {}, "Invalid MMQ value '.' at chr1:100"},
  };
  SomaticClustering clustering(1000);
  const TNFilterContext ctx{"T", "", &clustering};
  for (const Case& c : cases) {
    // Creation sits outside the try, so refused options end the whole test instead of being
    // matched against error.
    std::unique_ptr<TNFilter> f(TNFilterRegistry::get().at(c.filter)->create(c.options, ctx, c.filter));
    const VCFRecord r = makeRecord(c.rec);
    try {
      EXPECT_EQ(f->predict(r, {}, 0), c.values) << c.filter << " " << joined(c.rec.info);
      EXPECT_EQ(c.error, nullptr) << c.filter;
    } catch (const InvalidArgument& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // With a normal, N bases are weighed against both samples' ALT reads.
  const TNFilterContext paired{"T", "N", &clustering};
  std::unique_ptr<TNFilter> n(TNFilterRegistry::get().at("n_ratio")->create({{"max_n_ratio", "0.5"}}, paired,
                                                                            "n_ratio"));
  EXPECT_EQ(n->predict(makeRecord({"A", {"T"}, {"NCount=3"}, {"T:AD=10,6", "N:AD=20,2"}}), {}, 0),
            std::vector<double>{0.0});
  // Brackets around a group are dropped.
  EXPECT_EQ(parseStrandTable("[20,14]|[8,0]"), (std::vector<std::vector<int32_t>>{{20, 14}, {8, 0}}));
  // The group "3,4," with its trailing comma is left out entirely.
  EXPECT_EQ(parseStrandTable("1,2|3,4,"), (std::vector<std::vector<int32_t>>{{1, 2}}));
  // An empty group between "||" is skipped, not kept as an empty entry.
  EXPECT_EQ(parseStrandTable("1,2||3,4"), (std::vector<std::vector<int32_t>>{{1, 2}, {3, 4}}));
}

// One record filled line after line keeps map entries between lines; it
// must hold what a fresh VCFRecord::assign of each line holds, whatever keys
// come, go, change order, repeat or lose their values.
TEST(TNFilterRules, RefilledRecordEqualsAFreshOne) {
  // Successive lines change the ID, QUAL, ALT count (one allele symbolic), FILTER, INFO order and
  // sample keys. They repeat TLOD and PON, and hold an empty INFO key, an empty value, an INFO of
  // ".", a line with only the normal's column, and a record with no FORMAT on a new contig.
  // Repeated content is refilled as well.
  const char* lines[] = {
      "chr1\t10\t.\tA\tG\t.\tPASS\tDP=5;ECNT=1;PON;TLOD=3.5\tGT:AD:AF\t0/0:5,0:0.1\t0/1:3,2:0.4",
      "chr1\t11\tid1\tAC\tA,<NON_REF>\t12.5\tPASS\tDP=6;ECNT=2;PON;TLOD=4.5,0\tGT:AD:AF\t0/0:6,0,0:.\t0/1:4,2,0:0.3,0",
      "chr1\t12\t.\tA\tT\t.\tweak;germline\tTLOD=1;DP=7;RPA=3,4;RU=A\tAD:GT\t7,0:0/0\t5,2:0/1",
      "chr1\t13\t.\tA\tT\t.\t.\tTLOD=1;TLOD=2;PON;PON=x;;EMPTY=\tGT:AD\t./.:.\t0/1:1,1",
      "chr1\t14\t.\tA\tC\t.\tPASS\t.\tGT:AD\t0/0:3,0",
      "chr1\t15\t.\tA\tC\t.\tPASS\tDP=5;ECNT=1;PON;TLOD=3.5\tGT:AD:AF\t0/0:5,0:0.1\t0/1:3,2:0.4",
      "chr1\t16\t.\tA\tC\t.\tPASS\tDP=5;ECNT=1;PON;TLOD=3.5\tGT:AD:AF\t0/0:5,0:0.1\t0/1:3,2:0.4",
      "chr1\t17\t.\tA\tC\t.\tPASS\tDP=5;ECNT=1;TLOD=3.5;ZZ\tGT:AD:F1R2\t0/0:5,0:1,2\t0/1:3,2:.",
      "chr2\t18\t.\tA\t.\t.\tPASS",
      "chr2\t19\t.\tA\tC\t.\tPASS\tDP=5\tGT:AD:AF\t0/0:5,0:0.1\t0/1:3,2:0.4",
  };
  // The header needs only the sample names, N before T, matching the sample columns.
  VCFHeader header;
  header.addSample("N");
  header.addSample("T");
  // Renders every field fill touches: contig, POS, END, ID, REF, QUAL (a missing one printed as
  // "nan"), ALTs, filters, INFO and per-sample items. Records then compare as strings, and a
  // mismatch prints both.
  auto text = [](const VCFRecord& r) {
    std::string out = r.contig + " " + std::to_string(r.pos) + " " + std::to_string(r.end) + " " + r.id + " " +
                      VCFRecord::alleleText(r.ref) + " " + (std::isnan(r.qual) ? "nan" : std::to_string(r.qual));
    for (const Allele& a : r.alts) out += " alt:" + VCFRecord::alleleText(a);
    for (const std::string& f : r.filters) out += " filter:" + f;
    auto item = [](const std::string& key, const VCFRecord::ValueList& values) {
      // The count after "#" tells an empty value list apart from a list holding one empty string.
      return " " + key + "=" + joined(values) + "#" + std::to_string(values.size());
    };
    for (const auto& [key, values] : r.info) out += " info" + item(key, values);
    for (const auto& [sample, keys] : r.sampleData) {
      out += " sample:" + sample;
      for (const auto& [key, values] : keys) out += item(key, values);
    }
    return out;
  };
  TNRecordFiller filler;
  VCFRecord refilled;
  // The second round starts from the record the last line left, so the step from a chr2 record
  // without FORMAT back to the first line is checked too.
  for (int round = 0; round < 2; ++round) {
    for (const char* line : lines) {
      // A writable copy that includes the terminating NUL, since parse takes a char pointer into
      // the line.
      std::vector<char> buffer(line, line + std::strlen(line) + 1);
      VCFCacheEvent event;
      ASSERT_EQ(VCFCacheEvent::parse(event, buffer.data()), 0) << line;
      VCFRecord fresh;
      fresh.assign(event, header);
      // filler reuses refilled's containers from the previous line, while fresh is built from
      // nothing.
      filler.fill(refilled, event, header.getSamples());
      EXPECT_EQ(text(refilled), text(fresh)) << line;
      refilled.addInfo("GERMQ", "%d", 93);  // annotations of the last record go with it
    }
  }
}

// weak_evidence is category 2, and its values must equal the clustering's prob_not_somatic for one
// Datum per ALT allele. Each Datum is built from the allele's TLOD divided by a constant, its AD
// count, and the depth summed over all AD entries. Without AD in the tumour the record is not
// judged.
TEST(TNFilterRules, WeakEvidenceAsksTheClustering) {
  SomaticClustering clustering(1000);
  const TNFilterContext ctx{"T", "", &clustering};
  std::unique_ptr<TNFilter> f(TNFilterRegistry::get().at("weak_evidence")->create({}, ctx, "weak_evidence"));
  EXPECT_EQ(f->category(), 2);
  const auto v = f->predict(makeRecord({"A", {"T", "ATTT"}, {"TLOD=6.0,3.0"}, {"T:AD=50,10,4"}}), {}, 0);
  SomaticClustering::Datum a, b;
  // depth 64 is 50 + 10 + 4. b's length_diff of 3 is ATTT's length over REF's; a keeps the
  // default, since T is as long as REF.
  a.tlod = 6.0 / 0.4342944819032518, a.alt_count = 10, a.depth = 64;
  b.tlod = 3.0 / 0.4342944819032518, b.alt_count = 4, b.depth = 64, b.length_diff = 3;
  EXPECT_EQ(v, (std::vector<double>{clustering.prob_not_somatic(a), clustering.prob_not_somatic(b)}));
  EXPECT_TRUE(f->predict(makeRecord({"A", {"T"}, {"TLOD=6.0"}, {}}), {}, 0).empty());
}

// ---- runs of the program ----------------------------------------------------

// A call set over the fixture's reference: strong calls, weak ones, and
// calls each threshold or hard filter fails, spread over two contigs.
std::string callSet() {
  // Three contigs are declared but records go only to chr1 and chr2, so chrM stays empty. The
  // header declares only the INFO and FORMAT keys the records carry.
  std::string text =
      "##fileformat=VCFv4.2\n"
      "##contig=<ID=chr1,length=150000>\n##contig=<ID=chr2,length=100000>\n##contig=<ID=chrM,length=16569>\n"
      "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Tumor LOD\">\n"
      "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"Median base quality\">\n"
      "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"Median mapping quality\">\n"
      "##INFO=<ID=MPOS,Number=A,Type=Integer,Description=\"Median distance from end of read\">\n"
      "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Events in haplotype\">\n"
      "##INFO=<ID=PON,Number=0,Type=Flag,Description=\"In panel of normals\">\n"
      "##INFO=<ID=AS_FilterStatus,Number=1,Type=String,Description=\"Earlier status\">\n"
      "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
      "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fraction\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n";
  const char* bases = "ACGT";
  // 120 records; i % 3 == 2 puts 40 on chr2 and 80 on chr1. i = 0 gives chr1:1000, kind 0, depth
  // 60, 27 ALT reads (45% of 60), TLOD 81.00, ID id0 and QUAL 50.5.
  for (int i = 0; i < 120; ++i) {
    const std::string contig = i % 3 == 2 ? "chr2" : "chr1";
    // i * 811 % 90000 is rounded down to a multiple of 3, and chr2 records move 7 bases on, so
    // positions stay below 91005, inside both contigs. The products wrap past 90000 from i = 111,
    // so records are not written in position order.
    const int pos = 1000 + i * 811 % 90000 / 3 * 3 + (contig == "chr2" ? 7 : 0);
    // Kinds 6 to 9 each make one hard filter fail (ECNT 3, ALT MBQ 12, MPOS 0, PON). Each kind
    // occurs 12 times in 120 records.
    const int kind = i % 10;
    const int depth = 60 + i % 23;
    const bool weak = kind == 5;  // true-like calls but one in ten
    // Weak calls get 2 or 3 ALT reads and a TLOD from 2.5 to 3.1. The others get 20% or 45% of
    // depth, by integer division, and a TLOD three times that.
    int alt = weak ? 2 + i % 2 : depth * (i % 2 ? 20 : 45) / 100;
    double tlod = weak ? 2.5 + 0.2 * (i % 4) : 3.0 * alt;
    std::string info = "ECNT=" + std::string(kind == 6 ? "3" : "1") + ";MBQ=30," + (kind == 7 ? "12" : "33") +
                       ";MMQ=60,60;MPOS=" + (kind == 8 ? "0" : "20") + ";TLOD=";
    char num[32];
    std::snprintf(num, sizeof num, "%.2f", tlod);
    info += num;
    if (kind == 9) info += ";PON";
    if (i == 4) info += ";AS_FilterStatus=old";
    // num is reused: it now holds the AF with three decimals, after holding the TLOD.
    std::snprintf(num, sizeof num, "%.3f", double(alt) / depth);
    const std::string ref(1, bases[i % 4]), altBase(1, bases[(i + 1) % 4]);
    // Every seventh record gets an ID and every fifth a QUAL of 50.5, so the columns that must
    // pass through unchanged vary. The normal is always 0/0 with 40 REF reads.
    text += contig + "\t" + std::to_string(pos) + "\t" + (i % 7 ? "." : "id" + std::to_string(i)) + "\t" + ref +
            "\t" + altBase + "\t" + (i % 5 ? "." : "50.5") + "\tPASS\t" + info + "\tGT:AD:AF\t0/0:40,0:0.01\t0/1:" +
            std::to_string(depth - alt) + "," + std::to_string(alt) + ":" + num + "\n";
  }
  return text;
}

// The call set sorted, compressed and indexed, with its ".stats".
std::string writeCalls(const testutil::TempDir& dir, const std::string& text, const std::string& stats) {
  // The plain text stays in dir beside its sorted, bgzipped copy, and the given statistics are
  // written next to the compressed file under its name plus ".stats".
  const std::string plain = dir / "calls.vcf", path = dir / "calls.vcf.gz";
  testutil::writeFile(plain, text);
  // Sorting is needed because callSet's positions wrap; tabix then indexes the compressed file.
  testutil::quietTool("bcftools sort -Oz -o " + quote(path) + " " + quote(plain) + " && tabix -p vcf " + quote(path),
                      nullptr, testutil::kBcftoolsSortProgress);
  testutil::writeFile(path + ".stats", stats);
  return path;
}

// Builds the command as: driver, -r ref, the global options, --algo TNfilter, then the algorithm's
// options. Callers put the output path last.
testutil::RunResult tnfilter(const std::vector<std::string>& global, const std::vector<std::string>& options,
                             const std::string& ref = kRef) {
  std::vector<std::string> args = {kDriver, "-r", ref};
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), {"--algo", "TNfilter"});
  args.insert(args.end(), options.begin(), options.end());
  return testutil::run(args);
}

// Sorted file names, so listings compare regardless of directory order.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own directory and the standard call set, with a callable count of 250000.
class TNfilterRun : public ::testing::Test {
 protected:
  void SetUp() override { calls = writeCalls(dir, callSet(), "statistic\tvalue\ncallable\t250000\n"); }
  testutil::TempDir dir;
  std::string calls;
};

TEST_F(TNfilterRun, WritesIndexedRecordsChangedOnlyInFilterAndInfo) {
  const std::string out = dir / "out.vcf.gz";
  auto r = tnfilter({"-t", "2"}, {"-v", calls, "--tumor_sample", "T", "--normal_sample", "N", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // Besides the inputs, only the output, its index and its .stats appear, so no temporary file
  // remains.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"calls.vcf", "calls.vcf.gz", "calls.vcf.gz.stats",
                                                           "calls.vcf.gz.tbi", "out.vcf.gz", "out.vcf.gz.stats",
                                                           "out.vcf.gz.tbi"}));
  testutil::quietTool("bcftools view " + quote(out) + " > /dev/null");
  const std::string columns = "'%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL[\\t%GT:%AD:%AF]\\n'";
  // Everything but FILTER and INFO, samples included, must match the input record for record.
  EXPECT_EQ(testutil::quietTool("bcftools query -f " + columns + " " + quote(out)),
            testutil::quietTool("bcftools query -f " + columns + " " + quote(calls)));
  // Every record of a region, through the index.
  EXPECT_EQ(testutil::quietTool("bcftools view -H -r chr2 " + quote(out) + " | wc -l"),
            testutil::quietTool("bcftools view -H -r chr2 " + quote(calls) + " | wc -l"));
  // Fields: 0 POS, 1 FILTER, 2 AS_FilterStatus, 3 ECNT, 4 MBQ, 5 MPOS, 6 PON, which bcftools
  // prints as 1 when the flag is set.
  const auto rows = testutil::lines(
      testutil::quietTool("bcftools query -f '%POS\\t%FILTER\\t%INFO/AS_FilterStatus\\t%INFO/ECNT\\t%INFO/MBQ\\t"
                          "%INFO/MPOS\\t%INFO/PON\\n' " + quote(out)));
  ASSERT_EQ(rows.size(), 120u);
  int failedByKind[4] = {};
  for (const std::string& row : rows) {
    const auto f = testutil::fields(row);
    // clustered_events judges the whole site, so only FILTER is checked here. base_qual and
    // position also appear as the single allele's status.
    if (f[3] == "3") failedByKind[0] += f[1] == "clustered_events";
    if (f[4] == "30,12") failedByKind[1] += f[1] == "base_qual" && f[2] == "base_qual";
    if (f[5] == "0") failedByKind[2] += f[1] == "position" && f[2] == "position";
    if (f[6] == "1") failedByKind[3] += f[1] == "panel_of_normals";
    if (f[2].rfind("old,", 0) == 0) {  // an earlier status keeps its place, ours follows
      EXPECT_EQ(f[2], "old,SITE");
      EXPECT_EQ(f[1], "PASS");
    }
  }
  for (int n : failedByKind) EXPECT_EQ(n, 12);
  const auto stats = testutil::lines(testutil::readFile(out + ".stats"));
  size_t at = 0;
  while (at < stats.size() && stats[at].rfind("#<METADATA>threshold=", 0) != 0) ++at;
  // The threshold line must be followed by fdr, sensitivity and the per-filter table header.
  ASSERT_GE(stats.size(), at + 4);
  // The text before substr(46) is exactly 46 characters, so this checks only that the first line
  // starts with the deletion prior.
  EXPECT_EQ(stats[0], "#<METADATA>Ln prior of deletion of length -10=" + stats[0].substr(46));
  // The entry at index 21 must start the background beta-binomial cluster.
  EXPECT_EQ(stats[21].rfind("#<METADATA>Background beta-binomial cluster=weight = ", 0), 0u);
  EXPECT_EQ(stats[at + 1].rfind("#<METADATA>fdr=", 0), 0u);
  EXPECT_EQ(stats[at + 2].rfind("#<METADATA>sensitivity=", 0), 0u);
  EXPECT_EQ(stats[at + 3], "filter\tFP\tFDR\tFN\tFNR");
}

// Each run's records and statistics against the first run's.
struct SameAsFirstRun {
  // body holds the records without header lines; stats is compared whole.
  std::string body, stats;
  bool seen = false;
  // The first call only records the run; later calls compare against it.
  void check(const std::string& out, const std::string& label) {
    const std::string b = testutil::quietTool("bcftools view -H " + quote(out));
    const std::string s = testutil::readFile(out + ".stats");
    if (!seen) {
      body = b;
      stats = s;
      seen = true;
      return;
    }
    EXPECT_EQ(b, body) << label;
    EXPECT_EQ(s, stats) << label;
  }
};

// Thread counts from 1 to 8, two of them with a traverse_param value, and no normal sample.
TEST_F(TNfilterRun, SameBytesForAnyThreadCountAndShardSize) {
  SameAsFirstRun same;
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1"}, {"-t", "2"}, {"-t", "8", "--traverse_param", "7000"}, {"-t", "3", "--traverse_param", "2000"}};
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string out = dir / ("out" + std::to_string(i) + ".vcf.gz");
    auto r = tnfilter(runs[i], {"-v", calls, "--tumor_sample", "T", out});
    ASSERT_EQ(r.status, 0) << r.err;
    same.check(out, joined(runs[i]));
  }
}

// An interval list bounds the learning passes and the output alike.
TEST_F(TNfilterRun, IntervalsBoundWhatIsLearnedAndWritten) {
  const std::string out = dir / "out.vcf.gz";
  // --interval is a driver option, so it goes before --algo. --debug_prob 1 writes the probability
  // table to standard output, with a header line starting "Contig,".
  auto r = tnfilter({"--interval", "chr2:1-60000"}, {"-v", calls, "--tumor_sample", "T", "--debug_prob", "1", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string inside = testutil::quietTool("bcftools view -H -r chr2:1-60000 " + quote(calls) + " | cut -f 1,2");
  EXPECT_EQ(testutil::quietTool("bcftools view -H " + quote(out) + " | cut -f 1,2"), inside);
  size_t rows = 0;
  // Every row other than the header must be on chr2.
  for (const std::string& l : testutil::lines(r.out))
    if (l.rfind("Contig,", 0) != 0) {
      ++rows;
      EXPECT_EQ(l.rfind("chr2,", 0), 0u) << l;
    }
  EXPECT_EQ(rows, 3 * testutil::lines(inside).size());  // one row per record and learning pass
}

// The learning passes read a long contig in pieces: calls on both sides of
// the piece ends (a deletion across one, two records at one position) are
// each read once per pass, and the output is the same for any thread count
// and for shards that are not the passes' pieces.
TEST(TNfilterEdges, CallsAtThePiecesEndsAreReadOncePerPass) {
  // Builds a 1200000-base contig from a fixed seed; each base takes the state's top two bits.
  testutil::TempDir dir;
  const uint32_t length = 1200000;
  std::string bases(length, 'A');
  uint64_t state = 11;
  for (char& b : bases) b = "ACGT"[(state = state * 6364136223846793005ull + 1442695040888963407ull) >> 62];
  std::string fasta = ">chrL\n";
  for (uint32_t i = 0; i < length; i += 60) fasta += bases.substr(i, 60) + "\n";
  const std::string ref = dir / "long.fa";
  testutil::writeFile(ref, fasta);
  // The index gives 1200000 bases, sequence starting at byte 6 after ">chrL\n", 60 bases per line
  // and 61 bytes per line with the newline.
  testutil::writeFile(ref + ".fai", "chrL\t1200000\t6\t60\t61\n");
  std::string text =
      "##fileformat=VCFv4.2\n##contig=<ID=chrL,length=1200000>\n"
      "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Tumor LOD\">\n"
      "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"Median base quality\">\n"
      "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"Median mapping quality\">\n"
      "##INFO=<ID=MPOS,Number=A,Type=Integer,Description=\"Median distance from end of read\">\n"
      "##INFO=<ID=ECNT,Number=1,Type=Integer,Description=\"Events in haplotype\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n";
  // 1-based positions; a REF of `span` bases there (a deletion when longer
  // than one).
  const std::vector<std::pair<uint32_t, uint32_t>> calls = {
      {1, 1},       {499001, 1},  {499990, 20}, {500000, 1}, {500000, 3}, {500001, 1}, {500002, 1},
      {999999, 1},  {1000000, 1}, {1000001, 1}, {1000990, 1}, {1000991, 12}, {1199990, 1}, {1200000, 1}};
  // The calls crowd around 500000 and 1000000 and sit on the contig's first and last bases. The
  // 20-base deletion at 499990 reaches 500009, the 12-base one at 1000991 reaches 1001002, and two
  // records share 500000.
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto [pos, span] = calls[i];
    const std::string refText = bases.substr(pos - 1, span);
    // A deletion keeps REF's first base; an SNV takes C over an A, and A over any other base.
    const std::string alt = span > 1 ? refText.substr(0, 1) : std::string(1, refText[0] == 'A' ? 'C' : 'A');
    // Every fourth call, starting at i = 0, has only 3 ALT reads; the others have 12 + i. TLOD is
    // three times the reads, printed as an integer.
    const int depth = 50 + int(i), altReads = i % 4 ? 12 + int(i) : 3;
    text += "chrL\t" + std::to_string(pos) + "\t.\t" + refText + "\t" + alt + "\t.\tPASS\tECNT=1;MBQ=30,33;" +
            "MMQ=60,60;MPOS=20;TLOD=" + std::to_string(altReads * 3) + "\tGT:AD\t0/0:40,0\t0/1:" +
            std::to_string(depth - altReads) + "," + std::to_string(altReads) + "\n";
  }
  const std::string input = writeCalls(dir, text, "statistic\tvalue\ncallable\t1200000\n");
  SameAsFirstRun same;
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1"}, {"-t", "3"}, {"-t", "8", "--traverse_param", "300000"}};
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string out = dir / ("out" + std::to_string(i) + ".vcf.gz");
    auto r = tnfilter(runs[i], {"-v", input, "--tumor_sample", "T", "--debug_prob", "1", out}, ref);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, size_t> rows;
    for (const std::string& l : testutil::lines(r.out))
      if (l.rfind("Contig,", 0) != 0) ++rows[l.substr(0, l.find(',', 5))];
    std::map<std::string, size_t> expected;
    // Three rows per call; both records at 500000 map to "chrL,499999", which must count 6.
    for (const auto& [pos, span] : calls) expected["chrL," + std::to_string(pos - 1)] += 3;
    EXPECT_EQ(rows, expected) << joined(runs[i]);
    // No record may be dropped or written twice.
    EXPECT_EQ(testutil::lines(testutil::quietTool("bcftools view -H " + quote(out))).size(), calls.size());
    same.check(out, joined(runs[i]));
  }
}

// The program's threshold, with three decimals in the .stats METADATA line, must equal the
// oracle's. Column 0 of the oracle's answer serves the F-score cases and column 1 the precision
// case; PRECISION in capitals is accepted.
TEST_F(TNfilterRun, ThresholdEqualsNumpysChoiceFromTheDebugTable) {
  struct Case {
    std::vector<std::string> options;
    int column;  // of the oracle's answer; -1 for the constant
  } cases[] = {
      {{}, 0},
      {{"--f_score_beta", "2.5"}, 0},
      {{"--threshold_strategy", "PRECISION", "--max_fp_rate", "0.02"}, 1},
      {{"--threshold_strategy", "constant", "--threshold", "0.37"}, -1},
  };
  for (const Case& c : cases) {
    const std::string out = dir / "out.vcf.gz";
    std::vector<std::string> options = {"-v", calls, "--tumor_sample", "T", "--debug_prob", "1", out};
    // Strategy options go in front, so the output path stays last.
    options.insert(options.begin(), c.options.begin(), c.options.end());
    auto r = tnfilter({"-t", "1"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::writeFile(dir / "debug.csv", r.out);
    // These are used when a case leaves the options unset, so they must equal the program's
    // defaults for the comparison to hold.
    std::string beta = "1", maxFp = "0.05";
    for (size_t i = 0; i + 1 < c.options.size(); ++i) {
      if (c.options[i] == "--f_score_beta") beta = c.options[i + 1];
      if (c.options[i] == "--max_fp_rate") maxFp = c.options[i + 1];
    }
    int status = -1;
    const auto answer = testutil::fields(testutil::lines(testutil::shell(
        "/usr/bin/python3 " + quote(kOracle) + " " + quote(dir / "debug.csv") + " 3 " + beta + " " + maxFp,
        &status))[0], ' ');
    ASSERT_EQ(status, 0);
    // The constant case expects the given 0.37, written with three decimals.
    const std::string expected = c.column < 0 ? "0.370" : answer[size_t(c.column)];
    const std::string stats = testutil::readFile(out + ".stats");
    EXPECT_NE(stats.find("#<METADATA>threshold=" + expected + "\n"), std::string::npos)
        << joined(c.options) << "\n" << stats;
    if (c.column >= 0) continue;
    // At a set threshold the statistics are sums over the judged alleles.
    const std::string sums = testutil::shell("/usr/bin/python3 " + quote(kOracle) + " " + quote(dir / "debug.csv") +
                                                 " 3 1 0.05 0.37 2>/dev/null",
                                             &status);
    // Everything from fdr to the end must be the oracle's text for threshold 0.37.
    ASSERT_EQ(status, 0);
    EXPECT_EQ(stats.substr(stats.find("#<METADATA>fdr=")), sums);
  }
}

// Each case must end with its status and message and leave dir exactly as it was, so no partial
// output or index survives a refusal.
TEST_F(TNfilterRun, RefusedSetUpsNameTheCauseAndLeaveNoOutput) {
  testutil::writeFile(dir / "nocallable.stats", "statistic\tvalue\n");
  testutil::writeFile(dir / "badcallable.stats", "statistic\tvalue\ncallable\tmany\n");
  // A call set cut inside its compressed body.
  const std::string whole = testutil::readFile(calls);
  // Half the bytes. The copied index lets the file be opened as indexed, so the refusal has to
  // come from reading the cut body.
  testutil::writeFile(dir / "cut.vcf.gz", whole.substr(0, whole.size() / 2));
  testutil::writeFile(dir / "cut.vcf.gz.stats", "statistic\tvalue\ncallable\t100\n");
  std::filesystem::copy_file(calls + ".tbi", dir / "cut.vcf.gz.tbi");
  // global goes before --algo and options after it. CALLS, CUT and the other capitalised words are
  // replaced with paths below. Status 255 marks the sharded-traversal refusal and 1 every other. A
  // trailing comma in --disable_filter yields an empty name, which is reported as unknown.
  struct Case {
    std::vector<std::string> global, options;
    int status;
    const char* message;
  } cases[] = {
      {{}, {"--disable_filter", "nosuch", "--tumor_sample", "T", "-v", "CALLS"}, 1, "TNfilter: unknown filter nosuch"},
      {{}, {"--disable_filter", "base_qual,", "--tumor_sample", "T", "-v", "CALLS"}, 1, "TNfilter: unknown filter \n"},
      {{}, {"--threshold", "1.5", "--tumor_sample", "T", "-v", "CALLS"}, 1,
       "TNfilter: threshold value 1.5 is out of range [0.000000, 1.000000]."},
      {{}, {"--threshold", "low", "--tumor_sample", "T", "-v", "CALLS"}, 1, "TNfilter: Invalid threshold value low."},
      {{}, {"--f_score_beta", "x", "--tumor_sample", "T", "-v", "CALLS"}, 1, "TNfilter: Invalid f_score_beta value x."},
      {{}, {"--f_score_beta", "-1", "--tumor_sample", "T", "-v", "CALLS"}, 1,
       "TNfilter: fscore_beta has to be non-negative."},
      {{}, {"--threshold_strategy", "best", "--tumor_sample", "T", "-v", "CALLS"}, 1,
       "TNfilter: unknown threshold strategy (f_score, precision, or constant)."},
      {{}, {"--min_median_base_qual", "300", "--tumor_sample", "T", "-v", "CALLS"}, 1,
       "TNfilter: min_median_base_qual 300 is out of range [0, 255]."},
      {{}, {"--tumor_sample", "X", "-v", "CALLS"}, 1, "Tumor sample X does not exist in the input vcf"},
      {{}, {"--tumor_sample", "T", "--normal_sample", "Y", "-v", "CALLS"}, 1, "Normal sample Y does not exist"},
      {{}, {"-v", "CALLS"}, 1, "TNfilter: Missing tumor sample name"},
      {{}, {"--tumor_sample", "T", "--input_stats", "NOCALLABLE", "-v", "CALLS"}, 1,
       "Callable statistic is not found in ZOzavorazira2 stats file"},
      {{}, {"--tumor_sample", "T", "--input_stats", "BADCALLABLE", "-v", "CALLS"}, 1,
       "TNfilter: Invalid callable value many in stats file"},
      {{"--shard", "chr1:1-150000"}, {"--tumor_sample", "T", "-v", "CALLS"}, 255,
       "does not support sharded traversal mode"},
      {{}, {"--tumor_sample", "T", "-v", "CUT"}, 1, "cut.vcf.gz: truncated file"},
      {{}, {"--tumor_sample", "T", "--contamination", "/nonexistent/cont.tsv", "-v", "CALLS"}, 1,
       "ContaminationTNFilter: cannot open contamination file /nonexistent/cont.tsv"},
      {{}, {"--tumor_sample", "T", "--tumor_segments", "OTHERSEG", "-v", "CALLS"}, 1,
       "GermlineTNFilter: sample name in segmentation table file"},
      {{}, {"--tumor_sample", "T", "--orientation_priors", "OTHERPRI", "-v", "CALLS"}, 1,
       "Sample name in orientation bias prior table file"},
      {{}, {"--tumor_sample", "T", "--max_haplotype_distance", "far", "-v", "CALLS"}, 1,
       "TNfilter: Invalid max_haplotype_distance value far."},
      {{}, {"--tumor_sample", "T", "--slippage_rate", "1.5", "-v", "CALLS"}, 1,
       "TNfilter: slippage_rate 1.5 is out of range [0, 1]."},
  };
  // Both tables name sample N while the tumour is T, which the germline and orientation filters
  // refuse.
  testutil::writeFile(dir / "otherseg.tsv", "#<METADATA>SAMPLE=N\ncontig\tstart\tend\tmaf\nchr1\t1\t100\t0.4\n");
  testutil::writeFile(dir / "otherpri.tsv", "#<METADATA>SAMPLE=N\n");
  for (const Case& c : cases) {
    std::vector<std::string> options;
    for (const std::string& o : c.options)
      options.push_back(o == "CALLS"         ? calls
                        : o == "CUT"         ? dir / "cut.vcf.gz"
                        : o == "NOCALLABLE"  ? dir / "nocallable.stats"
                        : o == "BADCALLABLE" ? dir / "badcallable.stats"
                        : o == "OTHERSEG"    ? dir / "otherseg.tsv"
                        : o == "OTHERPRI"    ? dir / "otherpri.tsv"
                                             : o);
    options.push_back(dir / "out.vcf.gz");
    // Taken after the extra tables are written, so only files the run makes would show up.
    const auto before = filesIn(dir.path());
    auto r = tnfilter(c.global, options);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(filesIn(dir.path()), before) << c.message;
  }
}

// Records at the edges of what a caller writes: no ALT allele, a symbolic
// ALT beside a real one, no INFO at all, a call at the first base.
TEST(TNfilterEdges, UnusualRecordsAreWrittenCleanly) {
  // Reuses callSet's header lines without its records.
  testutil::TempDir dir;
  const std::string header = callSet();
  // The records are an SNV at the first base, a record with ALT "." and INFO ".", an ALT beside
  // <NON_REF>, and an SNV with INFO ".".
  const std::string text = header.substr(0, header.find("#CHROM")) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN\tT\n" +
         "chr1\t1\t.\tA\tG\t.\tPASS\tTLOD=30.0;ECNT=1\tGT:AD\t0/0:30,0\t0/1:20,10\n"
         "chr1\t500\t.\tC\t.\t.\tPASS\t.\tGT\t0/0\t0/0\n"
         "chr1\t900\t.\tC\tA,<NON_REF>\t.\tPASS\tTLOD=20.6,0;MBQ=30,37\tGT:AD\t0/0:40,0,0\t0/1:30,8,0\n"
         "chr1\t1200\t.\tG\tT\t.\tPASS\t.\tGT:AD\t0/0:40,0\t0/1:30,8\n";
  const std::string calls = writeCalls(dir, text, "statistic\tvalue\ncallable\t1000\n");
  const std::string out = dir / "out.vcf.gz";
  auto r = tnfilter({}, {"-v", calls, "--tumor_sample", "T", "--normal_sample", "N", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = testutil::lines(
      testutil::quietTool("bcftools query -f '%POS\\t%FILTER\\t%INFO/AS_FilterStatus\\n' " + quote(out)));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(testutil::fields(rows[1])[1], "FAIL");  // no ALT allele: nothing passes
  EXPECT_EQ(testutil::fields(rows[1])[2], ".");
  // The <NON_REF> allele's status is SITE, after whatever the real allele got.
  EXPECT_EQ(testutil::fields(rows[2])[2].substr(testutil::fields(rows[2])[2].find('|')), "|SITE");
}

// A reference cut short after its index was made: the records of the lost
// stretch must not vanish from an output that looks whole.
TEST_F(TNfilterRun, AFailedReferenceFetchEndsTheRunNamingTheFasta) {
  // Three quarters of the fasta with the whole reference's index, so the index promises bases the
  // file lacks.
  const std::string whole = testutil::readFile(kRef);
  testutil::writeFile(dir / "cut.fa", whole.substr(0, whole.size() * 3 / 4));
  std::filesystem::copy_file(kRef + ".fai", dir / "cut.fa.fai");
  const auto before = filesIn(dir.path());
  auto r = tnfilter({}, {"-v", calls, "--tumor_sample", "T", dir / "out.vcf.gz"}, dir / "cut.fa");
  // The error must name the fasta and chr2, whose sequence the expectation places in the lost
  // quarter, and the run must leave no output.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cut.fa"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("chr2"), std::string::npos) << r.err;
  EXPECT_EQ(filesIn(dir.path()), before);
}

// The fixture's pair called by ZOzavorazira2 with its panel, filtered with
// an orientation prior table OrientationBias learned from the tumour and
// contamination and segment tables: clean output, every record annotated,
// the one-strand artifact caught, PASS calls at least as precise as all.
TEST(TNfilterFixture, CallsOfThePairFilteredWithEveryTable) {
  // Calls the fixture pair with ZOzavorazira2 and its panel and learns orientation priors from the
  // tumour with OrientationBias. It then writes a contamination table and a chr2 segment table for
  // sample tumor, and filters with all of them on four threads.
  const std::string data = testutil::fixture::kData + "/somatic";
  testutil::TempDir dir;
  const std::string calls = dir / "calls.vcf.gz", priors = dir / "pri.tsv", out = dir / "out.vcf.gz";
  auto z = testutil::run({kDriver, "-r", kRef, "-i", data + "/tumor.bam", "-i", data + "/normal.bam", "--algo",
                          "ZOzavorazira2", "--tumor_sample", "tumor", "--normal_sample", "normal", "--pon",
                          data + "/pon.vcf.gz", "--call_pon_sites", calls});
  ASSERT_EQ(z.status, 0) << z.err;
  auto o = testutil::run({kDriver, "-r", kRef, "-i", data + "/tumor.bam", "--algo", "OrientationBias",
                          "--tumor_sample", "tumor", priors});
  ASSERT_EQ(o.status, 0) << o.err;
  testutil::writeFile(dir / "cont.tsv", "sample\tcontamination\terror\ntumor\t0.01\t0.002\n");
  testutil::writeFile(dir / "seg.tsv", "#<METADATA>SAMPLE=tumor\ncontig\tstart\tend\tminor_allele_fraction\n"
                                       "chr2\t1\t100000\t0.45\n");
  auto r = tnfilter({"-t", "4"}, {"-v", calls, "--tumor_sample", "tumor", "--normal_sample", "normal",
                                  "--contamination", dir / "cont.tsv", "--tumor_segments", dir / "seg.tsv",
                                  "--orientation_priors", priors, out});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::quietTool("bcftools view " + quote(out) + " > /dev/null");
  const std::string columns = "'%CHROM\\t%POS\\t%ID\\t%REF\\t%ALT\\t%QUAL[\\t%GT:%AD:%AF:%F1R2:%F2R1]\\n'";
  // As in the first run test, only FILTER and INFO may change; F1R2 and F2R1 are compared as well.
  EXPECT_EQ(testutil::quietTool("bcftools query -f " + columns + " " + quote(out)),
            testutil::quietTool("bcftools query -f " + columns + " " + quote(calls)));
  std::set<int> somatic, oneStrand;
  // In truth.tsv, column 1 is the position and column 6 the label. Positions are matched without
  // the contig.
  for (const std::string& l : testutil::lines(testutil::readFile(data + "/truth.tsv"))) {
    const auto f = testutil::fields(l);
    if (f.size() > 6 && f[6] == "somatic") somatic.insert(std::stoi(f[1]));
    if (f.size() > 6 && f[6] == "one_strand") oneStrand.insert(std::stoi(f[1]));
  }
  int all = 0, allTrue = 0, pass = 0, passTrue = 0;
  for (const std::string& row : testutil::lines(testutil::quietTool(
           "bcftools query -f '%POS\\t%FILTER\\t%INFO/GERMQ\\t%INFO/ROQ\\t%INFO/AS_FilterStatus\\n' " + quote(out)))) {
    const auto f = testutil::fields(row);
    const int pos = std::stoi(f[0]);
    // GERMQ and ROQ must be on every record, from 1 to 93; a "." there makes std::stoi throw.
    for (int i : {2, 3}) {
      const int q = std::stoi(f[size_t(i)]);
      EXPECT_TRUE(q >= 1 && q <= 93) << row;
    }
    EXPECT_FALSE(f[4].empty() || f[4] == ".") << row;
    ++all;
    // count is 0 or 1, so this adds up the somatic positions seen.
    allTrue += somatic.count(pos);
    if (f[1] == "PASS") {
      ++pass;
      passTrue += somatic.count(pos);
    }
    if (oneStrand.count(pos)) {
      EXPECT_NE(f[1].find("strand_bias"), std::string::npos) << row;
    }
  }
  ASSERT_GT(all, 5);
  ASSERT_GT(pass, 0);
  // The share of truly somatic calls among PASS records must be no lower than among all records.
  EXPECT_GE(double(passTrue) / pass, double(allTrue) / all);
}

}  // namespace

// The feature encoder against values worked out by hand from the feature
// definitions: each case is a run of VCF lines of one contig (fields
// separated by blanks) and, per row the encoder yields, the features that
// case is about.  Every row is checked to have all 82 values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/vmodel/FeatureEncoder.h"
#include "base/error.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

using Expected = std::map<std::string, double>;
constexpr double M = -999;  // a missing value

struct Case {
  const char* what;
  std::vector<std::string> lines;  // "POS REF ALT QUAL INFO FORMAT SAMPLE"
  std::vector<Expected> rows;      // one per row, mirrored rows after their call
};

// Encodes the lines as model application does (mirror mode 2): per record
// computeDatum, dropping type -1; the contig's context features; each row
// finalised, and a mirrored row after each call that mirrors.
std::vector<std::array<double, 82>> encode(const DNAModelData& enc, const std::vector<std::string>& lines,
                                           std::vector<DNAModelData::Datum>* kept = nullptr) {
  // A header with one sample, "S", so the SAMPLE column of every case line is read as that
  // sample's values.
  VCFHeader header;
  header.addSample("S");
  std::vector<DNAModelData::Datum> data;
  for (const std::string& l : lines) {
    // Inserts CHROM and an empty ID before the case's POS: "101 A G 50 ..." becomes "chr1 101 . A
    // G 50 ...". Blanks then become tabs, so no field of a case line may itself hold a blank.
    std::string text = "chr1 " + l.substr(0, l.find(' ')) + " ." + l.substr(l.find(' '));
    std::replace(text.begin(), text.end(), ' ', '\t');
    // FILTER column after QUAL.
    std::vector<std::string> f;
    size_t at = 0;
    // Steps past the tabs after CHROM, POS, ID, REF, ALT and QUAL, so `at` is where the FILTER
    // column belongs.
    for (int i = 0; i < 6; ++i) at = text.find('\t', at) + 1;
    text.insert(at, "PASS\t");
    VCFCacheEvent event;
    // The case's own line is printed with any parse failure, so the failing input can be found in
    // the table.
    EXPECT_EQ(VCFCacheEvent::parse(event, text.data()), 0) << l;
    VCFRecord record;
    record.assign(event, header);
    DNAModelData::Datum d;
    enc.computeDatum(record, header, d);
    // Records of type kNoDatum yield no row. They are also left out before the context features,
    // so they never count as a neighbour of another call.
    if (d.type != DNAModelData::kNoDatum) data.push_back(d);
  }
  // Sets the DB_present value to 1 on all kept data; the first case expects DB_present 1 from it.
  DNAModelData::setHasDb(data, 1);
  // Context features compare each datum with the others of the contig, so every record must be
  // computed first and finalised only afterwards.
  enc.addContextFeatures(data);
  std::vector<std::array<double, 82>> rows;
  for (DNAModelData::Datum& d : data) {
    enc.finalizeDatum(d);
    rows.push_back(enc.featureValues(d));
    // mirrorRecord changes the datum in place. When it returns true, the datum is finalised again
    // and its mirrored row goes right after the call's own. The datum stays mirrored afterwards.
    if (enc.mirrorRecord(d)) {
      enc.finalizeDatum(d);
      rows.push_back(enc.featureValues(d));
    }
  }
  // Callers get the data as left after the loop, so mirrored calls come back in their mirrored
  // form.
  if (kept) *kept = data;
  return rows;
}

// Expected values use M in the arithmetic as it stands: PL_23_diff_DP of the first case is (80 -
// (-999)) / 10 = 107.9. Ratios add one to both counts: AD 4,6 gives AD_1_r (6+1)/(4+1) = 7/5, and
// GQ 99 with DP 10 gives GQ_by_DP 100/11.
const std::vector<Case> kCases = {
    {"SNP, one ALT: PL positions, missing second allele, ratios, single-call context",
     {"101 A G 50 DP=10;MQ=60;AC=1;MLEAF=0.5 GT:AD:DP:GQ:PL 0/1:4,6:10:99:120,0,80"},
     {{{"QUAL", 50}, {"DP", 10}, {"MQ", 60}, {"GQ", 99}, {"AD_0", 4}, {"AD_2", 0}, {"PL_1", 0}, {"PL_2", 80},
       {"PL_3", M}, {"PL_1_r", 0}, {"PL_5_r", M / 120}, {"PLdiffOverDP", 80.0 / 11}, {"DPdiffratio", 0},
       {"AD_1_r", 7.0 / 5}, {"AD_2_r", 1.0 / 5}, {"AD_diff_DP", 0.2}, {"AD_12_diff", 6}, {"PL_12_diff_r", -80.0 / 120},
       {"PL_12_diff_DP", -8}, {"PL_23_diff_DP", (80 - M) / 10}, {"PL_13_diff_DP", (0 - M) / 10},
       {"PL_34_diff_r", 0}, {"PL_35_diff_r", 0}, {"PL_01_diff", -120}, {"PL_02_diff", -40},
       {"MQ_by_NBQ", 61 / (M + 1)}, {"MQRS_by_DP", (M + 1) / 11}, {"UDP_r", 10 / M}, {"UDP_diff", M - 10},
       {"GQ_by_DP", 100.0 / 11}, {"MQ0", M}, {"FS", M}, {"GC", M},
       {"AC", 1}, {"DB", 0}, {"REF", 0}, {"ALT", 8}, {"REF_ALT_inter", 3}, {"AC_MLEAF_inter", 1}, {"DB_present", 1},
       {"RPA_0", 0}, {"RPA_1_d", 0},
       {"pos_dist_mean", M}, {"mq_prev_diff_r", M / 60}, {"mq_diff_mean", M}, {"qual_after_diff_r", M / 50},
       {"NB_20", 0}, {"NB_1000", 0}, {"NB_QUAL_MEAN_100", 50}, {"NB_MQ_MEAN_1000", 60}, {"NB_GQ_MEAN_200", 99},
       {"NB_NBQ_MEAN_100", M}, {"NB_AD_diff_DP_MEAN_1000", 0.2}}}},
    {"SNP, two ALTs called 1/2: both taken, mirrored row exchanges them",
     {"101 A G,T 40 DP=13;AC=1,1;DB GT:AD:PL 1/2:2,5,6:90,60,50,70,0,80"},
     {{{"AC", 0}, {"ALT", 11}, {"REF_ALT_inter", 5}, {"AC_MLEAF_inter", 0}, {"DB", 1}, {"AD_0", 2}, {"AD_2", 6},
       {"AD_12_diff", -1}, {"PL_1", 60}, {"PL_2", 50}, {"PL_3", 70}, {"PL_5_r", 80.0 / 90},
       {"PL_34_diff_r", 70.0 / 90}, {"PL_35_diff_r", 70.0 / 90 - 80.0 / 90}, {"PL_01_diff", -30},
       {"PL_02_diff", -40}, {"PLdiffOverDP", 60.0 / 14}, {"AD_diff_DP", 4.0 / 13}},
      {{"AC", 0}, {"ALT", 15}, {"REF_ALT_inter", 8}, {"AD_0", 2}, {"AD_2", 5}, {"AD_12_diff", 1},
       {"AD_1_r", 7.0 / 3}, {"AD_2_r", 6.0 / 3}, {"PL_1", 70}, {"PL_2", 80}, {"PL_3", 60}, {"PL_5_r", 50.0 / 90},
       {"PL_34_diff_r", 60.0 / 90}, {"PL_35_diff_r", 60.0 / 90 - 50.0 / 90}, {"PL_01_diff", -20},
       {"PL_02_diff", -10}, {"PLdiffOverDP", 80.0 / 14}, {"AD_diff_DP", 4.0 / 13}}}},
    {"plain record, three ALTs: only the first two are taken whatever the GT",
     {"101 A G,T,C 30 AC=0,0,2 GT 3/3"},
     {{{"ALT", 11}, {"AC", 3}, {"REF_ALT_inter", 5}}, {{"ALT", 15}, {"REF_ALT_inter", 8}}}},
    {"gVCF record: alleles of the GT only; AC from the GT",
     {"101 A G,T,C,<NON_REF> 30 . GT 2/3", "201 A G,<NON_REF> 30 . GT 0/1", "301 A G,<NON_REF> 30 . GT 1/1",
      "401 A G,<NON_REF> 30 . GT ./."},
     {{{"ALT", 14}, {"AC", 0}, {"REF_ALT_inter", 7}}, {{"ALT", 7}, {"AC", 0}, {"REF_ALT_inter", 2}}, {{"ALT", 8}, {"AC", 1}}, {{"ALT", 8}, {"AC", 2}},
      {{"ALT", 16}, {"AC", 3}, {"AC_MLEAF_inter", 4}}}},
    {"gVCF: reference calls and a NON_REF-only record give no row; allele numbers past the ALTs are missing",
     {"101 A <NON_REF> 0 . GT 0/0", "201 A G,<NON_REF> 0 . GT 0/0", "301 A G,<NON_REF> 5 . GT 0/7",
      "401 A G 5 . GT 0/-1"},
     {{{"ALT", 16}, {"AC", 3}}, {{"ALT", 8}, {"AC", 3}}}},
    {"gVCF repairs: MQ from RAW_MQ and DP, QD from QUAL and FORMAT DP, SOR and FS from SB",
     {"101 A G,<NON_REF> 50 DP=10;RAW_MQ=36000 GT:DP:SB 0/1:5:1,1,1,1"},
     {{{"MQ", 60}, {"QD", 10}, {"SOR", std::log(2.0)}, {"FS", 0}, {"DPdiffratio", 500.0 / 11}}}},
    {"INDELs: repeat unit ratios and categories, long REF, RPA differences",
     {"101 ACA A 30 RU=CA;RPA=3,2;AC=2 GT 1/1", "201 A AAAAAC 30 RU=AAAAC GT 0/1",
      "301 A AAAAAAAAAAAAAAAA 30 RU=AAAAAAAAAAAAAAA GT 0/1", "401 A G,AT 30 . GT 0/1"},
     {{{"RU_A_r", 1.25 / 3}, {"RU_C_r", 1.25 / 3}, {"RU_G_r", 0.25 / 3}, {"RU_T_r", 0.25 / 3}, {"RU", 32},
       {"REF", 65}, {"ALT", 0}, {"AC", 2}, {"RPA_0", 3}, {"RPA_1_d", -1}, {"RPA_2_d", -3}},
      {{"RU", 7}, {"RU_A_r", 4.25 / 6}, {"ALT", 64}, {"REF", 0}},
      {{"RU", 88}, {"ALT", 64}},
      {{"RU", 0}, {"ALT", 64}, {"RU_A_r", 0.25}}, {{"RU", 0}, {"ALT", 64}}}},
    {"context: far neighbours are missing, windows count calls on both sides",
     {"101 A G 10 MQ=60;NBQ=20 GT:GQ 0/1:30", "601 A G 20 MQ=50;NBQ=30 GT:GQ 0/1:40",
      "1701 A G 30 MQ=40;NBQ=40 GT:GQ 0/1:50"},
     {{{"pos_dist_mean", (M + 500) * 0.5}, {"mq_after_diff_r", 10.0 / 60}, {"NB_1000", 1}, {"NB_200", 0},
       {"NB_QUAL_MEAN_1000", 15}, {"NB_GQ_MEAN_1000", 35}, {"NB_NBQ_MEAN_1000", 25}},
      {{"pos_dist_mean", (500 + M) * 0.5}, {"mq_prev_diff_r", -10.0 / 50}, {"mq_after_diff_r", M / 50},
       {"mq_diff_mean", (-10 + M) * 0.5}, {"qual_prev_diff_r", 10.0 / 20}, {"qual_after_diff_r", M / 20},
       {"NB_1000", 1}, {"NB_MQ_MEAN_1000", 55}},
      {{"pos_dist_mean", M}, {"NB_1000", 0}, {"NB_QUAL_MEAN_1000", 30}, {"NB_MQ_MEAN_100", 40}}}},
    {"context: near calls and one position shared",
     {"11 A G 10.5 MQ=60.7 GT 0/1", "51 A G 20 MQ=50 GT 0/1", "51 A T 30 MQ=40 GT 0/1"},
     {{{"NB_20", 0}, {"NB_100", 2}, {"mq_after_diff_r", (60.7 - 50) / 60.7}, {"NB_QUAL_MEAN_100", 60.5 / 3}},
      {{"NB_20", 1}, {"pos_dist_mean", 20}, {"mq_prev_diff_r", (50 - 60.0) / 50}, {"qual_prev_diff_r", 10.0 / 20},
       {"NB_MQ_MEAN_20", M}},
      {{"NB_20", 1}, {"pos_dist_mean", M * 0.5}, {"mq_prev_diff_r", -10.0 / 40}}}},
};

TEST(FeatureEncoder, CasesTable) {
  DNAModelData enc;
  // Configures with the newest supported model version and the default feature lists, the same
  // setup the other tests use.
  enc.configure(20220301, {}, DNAModelData::defaultSnpList(), DNAModelData::defaultIndelList());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::array<double, 82>> rows = encode(enc, c.lines);
    EXPECT_EQ(rows.size(), c.rows.size());
    // On a row-count mismatch the case is skipped, so the loop below never indexes a row that does
    // not exist.
    if (rows.size() != c.rows.size()) continue;
    for (size_t r = 0; r < rows.size(); ++r) {
      for (const auto& [name, want] : c.rows[r]) {
        auto it = enc.featureIndex.find(name);
        if (it == enc.featureIndex.end()) continue;  // NB_MQ_MEAN_20 is no feature: nothing to check
        double got = rows[r][size_t(it->second)];
        // The tolerance is relative for large values and absolute below 1: for want = M it is
        // 9.99e-10, and for 0.2 it is 1e-12.
        EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << "row " << r << " " << name;
      }
    }
  }
}

TEST(FeatureEncoder, RecordWithoutQualIsNaNAndLeavesOtherMeansAlone) {
  DNAModelData enc;
  enc.configure(20220301, {}, DNAModelData::defaultSnpList(), DNAModelData::defaultIndelList());
  // QUAL "." in the first line. In the second row, the 100-window means are averaged over both
  // calls.
  auto rows = encode(enc, {"101 A G . MQ=60 GT 0/1", "111 A G 20 MQ=40 GT 0/1"});
  ASSERT_EQ(rows.size(), 2u);
  // Column 0 is QUAL, so a record without QUAL gives NaN there rather than M.
  EXPECT_TRUE(std::isnan(rows[0][0]));
  EXPECT_DOUBLE_EQ(rows[1][enc.featureIndex.at("NB_MQ_MEAN_100")], 50);
  // In the neighbour mean the absent QUAL counts as M, (-999 + 20) / 2 = -489.5, while the MQ mean
  // (60 + 40) / 2 = 50 is untouched.
  EXPECT_DOUBLE_EQ(rows[1][enc.featureIndex.at("NB_QUAL_MEAN_100")], (M + 20) / 2);
}

TEST(FeatureEncoder, MirrorModesAndReversal) {
  struct {
    uint64_t version;
    std::map<std::string, std::string> params;
    int mode;
  } modes[] = {{20220111, {}, 0}, {20220112, {}, 2}, {20220111, {{"mirror", "1"}}, 1},
               {20220301, {{"mirror", " +1x"}}, 1}, {20220301, {{"mirror", "yes"}}, 0}};
  for (const auto& m : modes) {
    DNAModelData enc;
    enc.configure(m.version, m.params, {}, {});
    EXPECT_EQ(enc.mirrorMode, m.mode) << m.version;
  }

  DNAModelData enc;
  enc.configure(20220301, {}, DNAModelData::defaultSnpList(), DNAModelData::defaultIndelList());
  std::vector<DNAModelData::Datum> data;
  // The first ALT order is T,G here, so the mirrored form that encode leaves behind reads G,T.
  encode(enc, {"101 A T,G 40 DP=13 GT:AD:PL 1/2:2,5,6:90,60,50,70,0,80", "201 A G,T 40 . GT 1", "301 A G 4 . GT 0/1"},
         &data);
  ASSERT_EQ(data.size(), 3u);
  // encode left the first datum mirrored once; mirroring again restores it.
  DNAModelData::Datum d = data[0];
  EXPECT_EQ(d.altText, "G,T");
  ASSERT_TRUE(enc.mirrorRecord(d));
  EXPECT_EQ(d.altText, "T,G");
  // With the original PL 90,60,50,70,0,80, the restored datum has values 60 and 70 at positions 1
  // and 3 again.
  EXPECT_EQ(d.pl1, 60);
  EXPECT_EQ(d.pl3, 70);
  EXPECT_FALSE(enc.mirrorRecord(data[1]));  // haploid
  EXPECT_FALSE(enc.mirrorRecord(data[2]));  // one ALT

  DNAModelData repeatsOnly;
  // Mode 1 mirrors repeat indels only, so this encoder refuses the two-ALT SNP that mode 2
  // mirrors.
  repeatsOnly.configure(20220301, {{"mirror", "1"}}, {}, {});
  d = data[0];
  EXPECT_FALSE(repeatsOnly.mirrorRecord(d));  // a SNP
}

TEST(FeatureEncoder, FeatureListsAndCategoricalColumns) {
  DNAModelData enc;
  enc.configure(20220301, {}, DNAModelData::defaultSnpList(), DNAModelData::defaultIndelList());
  // Every datum has 82 feature values; the per-type lists pick columns out of them.
  ASSERT_EQ(enc.featureNames.size(), 82u);
  EXPECT_EQ(enc.featureNames[48], "GC");
  EXPECT_EQ(enc.featureNames[81], "DB_present");
  auto categorical = [](const std::vector<DNAModelData::FeatureColumn>& list) {
    std::vector<std::string> names;
    for (const auto& c : list)
      if (c.categorical) names.emplace_back(c.name);
    return names;
  };
  EXPECT_EQ(enc.snpFeatureList.size(), 71u);
  EXPECT_EQ(enc.indelFeatureList.size(), 74u);
  EXPECT_EQ(categorical(enc.snpFeatureList),
            (std::vector<std::string>{"AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter"}));
  EXPECT_EQ(categorical(enc.indelFeatureList), (std::vector<std::string>{"AC", "DB", "REF", "ALT", "RU"}));

  // Duplicate names are kept as separate columns and resolve to the same index, with QUAL at index
  // 0.
  auto twice = enc.resolveFeatures({"QUAL", "QUAL", "DB_present"});
  ASSERT_EQ(twice.size(), 3u);
  EXPECT_EQ(twice[1].index, 0);
  EXPECT_EQ(twice[2].categorical, 1);

  const auto before = enc.snpFeatureList.size();
  // Names are matched as written, so "qual" is no feature and configure throws.
  EXPECT_THROW(enc.configure(20220301, {}, {"qual"}, {}), InvalidArgument);
  // The failed configure left the previously configured lists as they were.
  EXPECT_EQ(enc.snpFeatureList.size(), before);
}

TEST(FeatureEncoder, FinalizeTwiceGivesTheSameRow) {
  DNAModelData enc;
  enc.configure(20220301, {}, DNAModelData::defaultSnpList(), DNAModelData::defaultIndelList());
  std::vector<DNAModelData::Datum> data;
  encode(enc, {"101 A G 50 AC=1 GT 0/1", "201 AC A 50 RU=C GT 0/1"}, &data);
  for (DNAModelData::Datum& d : data) {
    std::vector<double> first, second;
    // Finalising the same datum a second time must not change any value, because model application
    // may finalise a datum more than once.
    enc.finalizeDatum(d);
    enc.modelRow(d, first);
    enc.finalizeDatum(d);
    enc.modelRow(d, second);
    EXPECT_EQ(first, second);
    // Row width follows the datum's type: the 71 SNP columns for type 0 and the 74 INDEL columns
    // otherwise.
    EXPECT_EQ(first.size(), d.type == 0 ? 71u : 74u);
  }
}

}  // namespace

// The germline annotators on hand-built sites: builder choice and header
// lines, genotype statistics against numpy, repeats and GC against a scan of
// the reference, and the gVCF raw forms merged back into final values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/algo.h"
#include "algo/annotator/GermlineAnnotators.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/annotator_fixture.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

using namespace annot_test;

// ---- Builder choice and header lines ---------------------------------------------

class SomaticTestAlgo : public Algo {
 public:
  using Algo::Algo;
  // These bodies only make the class concrete; the tests use it solely as the algorithm type that
  // AlgoSpecificAnnotatorBuilder scores.
  void merge(const Shard&, Result*) override {}
  Engine* createEngine(const AlgoContext&) override { return nullptr; }
};

// Derives from SomaticTestAlgo, so the builder specific to SomaticTestAlgo also scores 10 on it.
class OtherTestAlgo : public SomaticTestAlgo {
 public:
  using SomaticTestAlgo::SomaticTestAlgo;
};

// Writes nothing; the registry tests compare builder pointers, never what an annotator writes.
class NothingAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord&, AnnotationContext&) const override {}
};

// A one-line INFO header table closed by an all-null entry; the specific builder and the Writer
// below take it as their table.
const HeaderDesc kSomaticDepth[] = {{HeaderDesc::kInfo, "DP", "1", "Integer", "\"Tumor depth\""},
                                    {0, nullptr, nullptr, nullptr, nullptr}};

// The families in registration order, each named by its first key.
const char* const kFamilies[][2] = {
    {"AN", "AN"}, {"DP", "DP"}, {"CCC", "NCC"}, {"InbreedingCoeff", "ExcessHet"}, {"MQ0", "MQ0"},
    {"BaseQRankSum", "MQRankSum"}, {"FS", "FS"}, {"RPA", "RU"}, {"GC", "GC"}, {"MBQ", "MBQ"},
    {"PGT", "PGT"}, {"Entropy", "Entropy"},
};

// The highest score wins. The germline DP builder scores 1 for any algorithm; the SomaticTestAlgo
// builder scores 10 inside SomaticTestAlgo or a subclass and 0 elsewhere. A score of 0 is never
// chosen, so a key that has only that builder resolves to null outside its algorithm.
TEST(AnnotatorRegistry, ChoosesByScore) {
  AlgoContext context;
  char name[] = "_somatic";
  char* argv[] = {name};
  SomaticTestAlgo somatic(context, 1, argv);
  OtherTestAlgo derived(context, 1, argv);
  struct PlainAlgo : Algo {
    using Algo::Algo;
    void merge(const Shard&, Result*) override {}
    Engine* createEngine(const AlgoContext&) override { return nullptr; }
  } plain(context, 1, argv);

  // registry is declared by value, so registering specific on it leaves annotationRegistryInfo()
  // itself unchanged.
  AnnotatorRegistry registry = annotationRegistryInfo();
  AnnotatorBuilder* germline = chooseAnnotatorBuilder(registry, "DP", nullptr);
  ASSERT_NE(germline, nullptr);
  AlgoSpecificAnnotatorBuilder<NothingAnnotator, SomaticTestAlgo> specific(kSomaticDepth);
  registerAnnotatorBuilder(registry, "DP", &specific);

  struct Case {
    const char* name;
    const Algo* algo;
    int specificScore;
    AnnotatorBuilder* chosen;
  };
  const Case cases[] = {
      {"inside its algorithm", &somatic, 10, &specific},
      {"inside a derived algorithm", &derived, 10, &specific},
      {"another algorithm", &plain, 0, germline},
      {"no algorithm", nullptr, 0, germline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(specific.score(c.algo), c.specificScore);
    EXPECT_EQ(germline->score(c.algo), 1);
    EXPECT_EQ(chooseAnnotatorBuilder(registry, "DP", c.algo), c.chosen);
  }
  // A key with no builder gives null rather than a fallback.
  EXPECT_EQ(chooseAnnotatorBuilder(registry, "NoSuchKey", nullptr), nullptr);
  // An algorithm-specific builder alone is never chosen outside its algorithm.
  AnnotatorRegistry only;
  registerAnnotatorBuilder(only, "TLOD", &specific);
  EXPECT_EQ(chooseAnnotatorBuilder(only, "TLOD", &plain), nullptr);
  EXPECT_EQ(chooseAnnotatorBuilder(only, "TLOD", &somatic), &specific);
}

// Every key in both registries must resolve with no algorithm. The 43 INFO and 9 FORMAT keys
// together yield one annotator per family, 12 in all, in the order of kFamilies. The unknown key
// is skipped and adds no header line.
TEST(AnnotatorRegistry, EveryGermlineKeyResolvesAndRunsInTableOrder) {
  std::set<std::string> info, format;
  for (const auto* registry : {&annotationRegistryInfo(), &annotationRegistryFormat()}) {
    for (const auto& [key, builder] : *registry) {
      EXPECT_NE(chooseAnnotatorBuilder(*registry, key, nullptr), nullptr) << key;
      (registry == &annotationRegistryInfo() ? info : format).insert(key);
    }
  }
  // These counts pin the registries' sizes: registering or removing a key changes them.
  EXPECT_EQ(info.size(), 43u);
  EXPECT_EQ(format.size(), 9u);
  info.insert("NoSuchKey");
  VCFHeader header;
  const auto list = createAnnotators(nullptr, info, format, false, header);
  ASSERT_EQ(list.size(), std::size(kFamilies));
  // Each annotator is identified by the first key of its table.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_STREQ(list[i]->table[0].key, kFamilies[i][0]) << i;
  const char *number, *type, *description;
  EXPECT_FALSE(header.getInfo("NoSuchKey", number, type, description));
  ASSERT_TRUE(header.getInfo("ExcessHet", number, type, description));
  // Descriptions are stored with their surrounding quotes.
  EXPECT_STREQ(description, "\"Phred-scaled p-value for exact test of excess heterozygosity\"");
}

// A value that prints as zero carries no sign, whichever helper writes it;
// other values keep theirs.
TEST(AnnotatorWrite, ZeroIsPrintedWithoutSign) {
  // Exposes the protected write helpers so they can be called on a bare record.
  class Writer : public Annotator {
   public:
    using Annotator::Annotator;
    void annotate(VCFRecord&, AnnotationContext&) const override {}
    void write(VCFRecord& r, const char* format, double v) const {
      addInfoFormatted(r, "MQRankSum", format, v);
      addFormatFormatted(r, "s1", "MBQ", format, v);
    }
    void writeDouble(VCFRecord& r, double v) const { addInfoDouble(r, "MQRankSum", v); }
  };
  // Keys are enabled directly on the annotator, since no builder is involved here.
  Writer writer(kSomaticDepth, false);
  writer.infoKeys.insert("MQRankSum");
  writer.formatKeys.insert("MBQ");
  const struct {
    const char* format;
    double value;
    const char* printed;
  } cases[] = {
      {"%.3f", -0.0, "0.000"}, {"%.3f", -0.0004, "0.000"}, {"%.3f", -0.004, "-0.004"}, {"%.3f", 0.0, "0.000"},
      {"%.2f", -0.001, "0.00"}, {"%.0f", -0.2, "0"},      {"%g", -0.0, "0"},          {"%.3f", -10.0, "-10.000"},
  };
  // Plain printf prints -0.000 for -0.0004 and -0 for -0.2 under %.0f. Each helper must drop the
  // sign when all printed digits are zero, while -0.004 keeps its sign as "-0.004".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.value));
    VCFRecord record;
    writer.write(record, c.format, c.value);
    EXPECT_EQ(record.info["MQRankSum"], VCFRecord::ValueList{c.printed});
    EXPECT_EQ(record.sampleData["s1"]["MBQ"], VCFRecord::ValueList{c.printed});
    // addInfoDouble takes no format, so it is checked only on the %.2f case, where it must print
    // "0.00" for -0.001.
    if (std::strcmp(c.format, "%.2f") != 0) continue;
    VCFRecord viaDouble;
    writer.writeDouble(viaDouble, c.value);
    EXPECT_EQ(viaDouble.info["MQRankSum"], VCFRecord::ValueList{c.printed});
  }
}

// Each carried key merges its inputs: DP 3+4=7, RAW_MQ 3600+100 printed as 3700.000, MQ0 and
// Entropy summed, and MQRankSum 1.5, -2, 0.5 to 0.500 and MBQ 30, 20, 10 to 20, the middle values.
// QD, AS_QD, AN and InbreedingCoeff get no accumulator and are not carried. An unknown key still
// gets one, which merges 4 and 2 to 4.
TEST(AnnotatorRegistry, JointGenotypingAccumulators) {
  struct Case {
    const char* key;
    std::vector<const char*> inputs;
    const char* merged;  // "<null>": the key is not carried
  };
  const Case cases[] = {
      {"DP", {"3", "4"}, "7"},
      {"RAW_MQ", {"3600.00", "100"}, "3700.000"},
      {"MQ0", {"1", "2"}, "3"},
      {"Entropy", {"0.5", "0.25"}, "0.750"},
      {"QD", {"1"}, "<null>"},
      {"AS_QD", {"1"}, "<null>"},
      {"AN", {"2"}, "<null>"},
      {"InbreedingCoeff", {"0.1"}, "<null>"},
      {"MQRankSum", {"1.5", "-2", "0.5"}, "0.500"},
      {"MBQ", {"30", "20", "10"}, "20"},
      {"NoSuchKey", {"4", "2"}, "4"},
      {"AS_RAW_MQ", {"100.000|50.000", "1|2"}, "101.000|52.000"},
      {"AS_SB_TABLE", {"1,2|3,4", "1,1|1,1"}, "2,3|4,5"},
      {"AS_RAW_BaseQRankSum", {"30,2|20,1", "30,1|"}, "30,3|20,1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto raw = newJointRawData(c.key, nullptr);
    if (!raw) {
      EXPECT_STREQ(c.merged, "<null>");
      continue;
    }
    // Allele-specific forms merge per '|' part. AS_RAW_MQ adds 100+1 and 50+2. AS_SB_TABLE adds
    // element by element (1+1,2+1|3+1,4+1 gives 2,3|4,5). AS_RAW_BaseQRankSum adds counts per
    // value, so value 30, seen 2 and then 1 times, gives 30,3, and an empty part adds nothing.
    // Every input gets the same {0, 1} argument.
    for (const char* text : c.inputs) EXPECT_TRUE(raw->accumulate({0, 1}, text, std::strlen(text)));
    std::string key, value;
    // For every carried case in the table, format returns the input key unchanged.
    ASSERT_TRUE(raw->format(key, value));
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.merged);
  }
}

// createAnnotators fits the header to the enabled keys. A definition that was present but not
// asked for, here an input's MQ, is removed. gVCF mode defines raw forms in place of the finals,
// plus FORMAT/MIN_DP. Raw keys asked for outside gVCF mode define the finals, QD included, and
// leave out the raw forms and MIN_DP.
TEST(AnnotatorHeader, DefinitionsFollowTheEnabledKeys) {
  struct Case {
    const char* name;
    std::set<std::string> info, format;
    bool gvcf;
    std::vector<std::string> present, absent;  // "INFO/X" or "FORMAT/X"
  };
  const Case cases[] = {
      {"DP alone drops an input's MQ", {"DP"}, {}, false, {"INFO/DP"}, {"INFO/MQ", "FORMAT/MIN_DP"}},
      {"gVCF carries raw forms",
       {"DP", "MQ", "AS_MQ", "FS", "SOR", "AS_FS", "AS_MQRankSum"},
       {},
       true,
       {"INFO/DP", "INFO/RAW_MQ", "INFO/AS_RAW_MQ", "FORMAT/SB", "INFO/AS_SB_TABLE", "INFO/AS_RAW_MQRankSum",
        "FORMAT/MIN_DP"},
       {"INFO/MQ", "INFO/AS_MQ", "INFO/FS", "INFO/SOR", "INFO/AS_FS", "INFO/AS_MQRankSum"}},
      {"joint genotyping turns raw forms final",
       {"RAW_MQ", "AS_RAW_MQ", "AS_SB_TABLE", "AS_RAW_ReadPosRankSum"},
       {"SB", "MIN_DP"},
       false,
       {"INFO/MQ", "INFO/AS_MQ", "INFO/FS", "INFO/SOR", "INFO/AS_FS", "INFO/AS_SOR", "INFO/AS_ReadPosRankSum",
        "INFO/QD"},
       {"INFO/RAW_MQ", "INFO/AS_RAW_MQ", "FORMAT/SB", "INFO/AS_SB_TABLE", "FORMAT/MIN_DP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VCFHeader header;
    header.addInfo("MQ", "1", "Float", "\"from an input\"");
    createAnnotators(nullptr, c.info, c.format, c.gvcf, header);
    auto has = [&](const std::string& line) {
      const char *number, *type, *description;
      // The ID is the text after the slash in "INFO/X" or "FORMAT/X".
      const std::string id = line.substr(line.find('/') + 1);
      return line.starts_with("INFO/") ? header.getInfo(id.c_str(), number, type, description)
                                       : header.getFormat(id.c_str(), number, type, description);
    };
    for (const auto& line : c.present) EXPECT_TRUE(has(line)) << line;
    for (const auto& line : c.absent) EXPECT_FALSE(has(line)) << line;
  }
}

// ---- Genotype statistics ----------------------------------------------------------

// Copies of each allele in the genotype of highest likelihood.
std::vector<int> bestGenotype(const std::vector<double>& gl, int alleles) {
  const size_t g = size_t(std::max_element(gl.begin(), gl.end()) - gl.begin());
  for (int b = 0; b < alleles; ++b) {
    for (int a = 0; a <= b; ++a) {
      if (size_t(a + b * (b + 1) / 2) != g) continue;
      std::vector<int> counts(size_t(alleles), 0);
      ++counts[size_t(a)];
      ++counts[size_t(b)];
      return counts;
    }
  }
  return {};
}

// Nine samples give no InbreedingCoeff or AS_InbreedingCoeff while ten do. A frequency of 0 or 1
// also gives none, though ExcessHet is still written. AS_InbreedingCoeff has one value per ALT, as
// the two-ALT case shows.
TEST(InbreedingAnnotator, SmallCohortsMatchNumpy) {
  const std::vector<std::vector<double>> cohortA = {
      {0, -3, -6}, {-4, 0, -5}, {-0.5, 0, -2}, {0, -1, -4}, {-8, -2, 0},
      {0, -2, -9}, {-3, 0, -3}, {0, -0.3, -3}, {-6, -0.5, 0}, {-2, 0, -6}};
  const std::vector<std::vector<double>> cohortB = {
      {0, -2, -5, -3, -6, -9}, {-3, 0, -4, -5, -5, -9}, {-5, -3, -6, -2, 0, -4}, {0, -1, -3, -1, -3, -5},
      {-9, -4, 0, -7, -4, -8}, {-2, -3, -6, 0, -3, -5}, {0, -4, -8, -4, -8, -8}, {-1, 0, -1, -2, -2, -4},
      {-6, -6, -6, -3, -3, 0}, {0, -0.5, -2, -1, -2, -3}, {-4, -1, -3, -1, -1, 0}};
  struct Case {
    const char* name;
    std::vector<std::vector<double>> samples;
    std::vector<std::string> alts;
    bool haploidExtra;
    const char* inbreeding;
    const char* alleleSpecific;
    const char* excessHet;
  };
  const Case cases[] = {
      {"ten diploid, one ALT", cohortA, {"C"}, false, "0.0755", "0.0755", "1.4371"},
      {"eleven diploid and one haploid, two ALTs with a 1/2", cohortB, {"C", "G"}, true, "0.4183", "0.1744,0.4439",
       "0.3308"},
      {"nine diploid: no coefficient", {cohortA.begin(), cohortA.begin() + 9}, {"C"}, false, "<absent>", "<absent>",
       "0.9154"},
      // Every sample surely hom-ref: frequency 0, no heterozygote expected.
      {"frequency 0", std::vector<std::vector<double>>(10, {0, -400, -400}), {"C"}, false, "<absent>", "<absent>",
       "3.0103"},
      {"frequency 1", std::vector<std::vector<double>>(10, {-400, -400, 0}), {"C"}, false, "<absent>", "<absent>",
       "3.0103"},
  };
  const auto list = annotators({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site("A", c.alts, 100);
    const int alleles = int(c.alts.size()) + 1;
    for (size_t s = 0; s < c.samples.size(); ++s) {
      site.addSample(std::string("S").append(std::to_string(s)), c.samples[s], bestGenotype(c.samples[s], alleles));
    }
    // A haploid sample with ploidy 1 and three likelihoods, called REF, mixed into the diploid
    // cohort.
    if (c.haploidExtra) site.addSample("H", {0, -3, -1}, {1, 0, 0}, 1);
    VCFRecord record = site.record();
    // No clips: the statistics come from the genotypes and allele counts alone.
    annotate(list, record, site.ctx(false));
    EXPECT_EQ(info(record, "InbreedingCoeff"), c.inbreeding);
    EXPECT_EQ(info(record, "AS_InbreedingCoeff"), c.alleleSpecific);
    EXPECT_EQ(info(record, "ExcessHet"), c.excessHet);
  }
}

TEST(AlleleCountAnnotator, CountsCalledChromosomes) {
  struct Case {
    int mleac;
    const char* mleaf;
  };
  for (const Case c : {Case{2, "0.333"}, Case{5, "0.833"}, Case{8, "1"}}) {
    Site site("A", {"C"}, 10);
    site.addSample("het1", {-5, 0, -5}, {1, 1});
    site.addSample("het2", {-5, 0, -5}, {1, 1});
    site.addSample("ref", {0, -5, -9}, {2, 0});
    site.addSample("nocall", {}, {});
    site.frequency.mleCounts = {c.mleac};
    VCFRecord record = site.record();
    AnnotationContext ctx = site.ctx(false);
    ctx.gqMean = 50;
    annotate(annotators({"AN", "AC", "AF", "MLEAC", "MLEAF", "NCC", "GQ_MEAN", "GQ_STDDEV", "CCC"}), record, ctx);
    EXPECT_EQ(info(record, "AN"), "6");
    EXPECT_EQ(info(record, "AC"), "2");
    EXPECT_EQ(info(record, "AF"), "0.333");
    EXPECT_EQ(info(record, "MLEAC"), std::to_string(c.mleac));
    EXPECT_EQ(info(record, "MLEAF"), c.mleaf);
    EXPECT_EQ(info(record, "NCC"), "1");
    EXPECT_EQ(info(record, "GQ_MEAN"), "50.00");
    EXPECT_EQ(info(record, "GQ_STDDEV"), "<absent>");
    EXPECT_EQ(info(record, "CCC"), "<absent>");
  }
}

// ---- Depth ------------------------------------------------------------------------

TEST(CoverageAnnotator, QualityByDepth) {
  // QD is 55 over the AD total: 55/11 = 5.00, 55/10 = 5.50 and 55/5 = 11.00. QUAL and
  // -10·log10PosteriorAC0 are both 55 here. The expected AS_QD values equal -10·log10PAbsent of
  // each ALT over that ALT's REF plus ALT depth: 40/(3+5) = 5.00 and 20/(3+2) = 4.00.
  struct Case {
    const char* name;
    std::vector<std::string> alts;
    std::vector<int> counts;
    const char* ad;
    const char* qd;
    const char* asQd;
  };
  const Case cases[] = {
      // AD 10,1: the ALT depth is too low for the per-ALT ratio; QD uses the AD total.
      {"low ALT depth", {"C"}, {1, 1}, "10,1", "5.00", "<absent>"},
      {"two ALTs", {"C", "G"}, {0, 1, 1}, "3,5,2", "5.50", "5.00,4.00"},
      // The second ALT has neither REF nor ALT depth: no ratio, no key.
      {"an ALT without depth", {"C", "G"}, {0, 1, 1}, "0,5,0", "11.00", "<absent>"},
  };
  const auto list = annotators({"QD", "AS_QD"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site("A", c.alts, 10);
    site.qual = 55;
    // Flat likelihoods of -1: three genotypes for one ALT, six for two.
    site.addSample("S", std::vector<double>(size_t(c.alts.size() == 1 ? 3 : 6), -1.0), c.counts);
    site.frequency.log10PAbsent = c.alts.size() == 1 ? std::vector<double>{-4} : std::vector<double>{-4, -2};
    site.frequency.log10PosteriorAC0 = -5.5;
    VCFRecord record = site.record();
    // AD is given as FORMAT text on the record, and the annotators read it from there.
    record.addFormat("S", "AD", "%s", c.ad);
    annotate(list, record, site.ctx(false));
    EXPECT_EQ(info(record, "QD"), c.qd);
    EXPECT_EQ(info(record, "AS_QD"), c.asQd);
  }
}

// ---- Reference scans ------------------------------------------------------------

// Copies of unit in text from offset `from`, scanning directly.
int copiesAt(const std::string& text, size_t from, const std::string& unit) {
  int copies = 0;
  while (text.compare(from, unit.size(), unit) == 0) {
    ++copies;
    from += unit.size();
  }
  return copies;
}

// The expected RPA lists the copies after the anchor base, then for each ALT those copies plus its
// length change over the unit length. ATT>A on "ATTTTTTC" gives 6, then 6 + (1-3)/1 = 4, so "6,4";
// G>GCACA on "GCACACAT" gives 3, then 3 + 4/2 = 5. Nothing is written for an insertion matching no
// repeat, an ALT of REF's length, or an ALT equal to REF.
TEST(TandemRepeatAnnotator, CountsMatchAScanOfTheReference) {
  struct Case {
    const char* window;  // starts at the site; the first base anchors every allele
    const char* ref;
    std::vector<std::string> alts;
    const char* unit;  // null: nothing written
  };
  const Case cases[] = {
      {"ATTTTTTC", "ATT", {"A"}, "T"},
      {"ATTTTC", "A", {"ATT"}, "T"},
      {"ATC", "A", {"AG"}, nullptr},
      {"GCACACAT", "GCA", {"G"}, "CA"},
      {"GCACACAT", "G", {"GCACA"}, "CA"},
      {"GATCATCATCG", "G", {"GATC"}, "ATC"},
      {"ATTTTTTC", "ATT", {"A", "ATTTT"}, "T"},
      {"ATTTTTTC", "A", {"T", "ATT"}, nullptr},  // an ALT of REF's length
      {"ATTTTTTC", "AT", {"AT", "A"}, nullptr},
  };
  const auto list = annotators({"RU", "RPA", "STR"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.ref);
    Site site(c.ref, c.alts, 100);
    site.window = c.window;
    site.windowStart = 100;
    site.variantType = 2;
    VCFRecord record = site.record();
    annotate(list, record, site.ctx(false));
    if (!c.unit) {
      EXPECT_EQ(info(record, "RU"), "<absent>");
      EXPECT_EQ(info(record, "RPA"), "<absent>");
      // STR is a flag with no values: here it must be absent, and when written it reads as an
      // empty string.
      EXPECT_EQ(record.info.count("STR"), 0u);
      continue;
    }
    const std::string unit = c.unit;
    // Offset 1 skips the anchor base that every allele shares.
    const int refCopies = copiesAt(c.window, 1, unit);
    std::string rpa = std::to_string(refCopies);
    for (const auto& alt : c.alts) {
      rpa.append(",").append(std::to_string(refCopies + (int(alt.size()) - int(std::strlen(c.ref))) / int(unit.size())));
    }
    EXPECT_EQ(info(record, "RU"), unit);
    EXPECT_EQ(info(record, "RPA"), rpa);
    EXPECT_EQ(info(record, "STR"), "");
  }
}

// GC is the percentage of C and G among the window's uppercase A, C, G and T; N and lowercase
// bases count on neither side. With no strong base the value is 0.00, which also covers the empty
// and all-N windows where the ratio would be 0/0. E.g. "GGGCATacgt" has 4 strong and 2 weak bases:
// 66.67.
TEST(GCContentAnnotator, CountsStrongAndWeakBasesOfTheWindow) {
  const auto list = annotators({"GC"});
  for (const std::string window : {"ACGTNN", "NNNN", "", "GGGCATacgt", "CCCCCCCG", "ATATATTA"}) {
    SCOPED_TRACE(window);
    Site site("A", {"C"}, 0);
    site.window = window;
    VCFRecord record = site.record();
    annotate(list, record, site.ctx(false));
    const auto strong = std::count_if(window.begin(), window.end(), [](char b) { return b == 'C' || b == 'G'; });
    const auto weak = std::count_if(window.begin(), window.end(), [](char b) { return b == 'A' || b == 'T'; });
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%.2f", strong ? 100.0 * double(strong) / double(strong + weak) : 0.0);
    EXPECT_EQ(info(record, "GC"), expected);
  }
}

// ---- Entropy --------------------------------------------------------------------

struct HaplotypeRead : TestRead, HaplotypeIndexedRead {
  // The index haplotypeIndex() reports. Every such read is the same 10M read, with quality 30,
  // MAPQ 60 and no read group.
  int hap;
  HaplotypeRead(int32_t start, int h) : TestRead(start, "10M", "ACGTACGTAC", 30, 60, false, nullptr), hap(h) {}
  int haplotypeIndex() const override { return hap; }
};

// Entropy is log10 of n!/Πk!, the ways to spread n reads over haplotypes, divided by n. Two reads
// on two haplotypes give log10 2/2 = 0.15, and ten on one give 0.00. A read without an index
// counts alone, so three such reads give log10 6/3 = 0.26. Index -1 acts as a haplotype like any
// other.
TEST(EntropyAnnotator, SpreadOfReadsOverHaplotypes) {
  struct Case {
    std::vector<int> haplotypes;  // -2: a read without a haplotype index
    const char* entropy;
  };
  const Case cases[] = {
      {{}, "<absent>"},  // no read: no value rather than 0/0
      {std::vector<int>(10, 0), "0.00"},
      {{0, 1}, "0.15"},
      {{0, 0, 1, 1, 2}, "0.30"},  // (log10 5! - 2 log10 2!) / 5
      {{-2, -2, -2}, "0.26"},     // log10 3! / 3
      {{-1, 0}, "0.15"},
  };
  const auto list = annotators({"Entropy"});
  for (const auto& c : cases) {
    Site site("A", {"C"}, 100);
    for (int h : c.haplotypes) {
      // Reads at 95 with 10M cover the site at 100.
      std::unique_ptr<Read> read = h == -2 ? std::unique_ptr<Read>(new TestRead(95, "10M", "ACGTACGTAC", 30, 60,
                                                                                 false, nullptr))
                                           : std::make_unique<HaplotypeRead>(95, h);
      // Every read gets the same row.
      site.addClip(std::move(read), {0, -1});
    }
    // A read away from the site does not count.
    site.addClip(std::make_unique<HaplotypeRead>(200, 3), {0, -1});
    VCFRecord record = site.record();
    // Clips on: entropy is taken from them.
    annotate(list, record, site.ctx(true));
    EXPECT_EQ(info(record, "Entropy"), c.entropy) << c.haplotypes.size();
  }
}

// ---- gVCF raw forms merged back -------------------------------------------------

TEST(JointGenotyping, SingleSampleGvcfGivesTheVariantModeValues) {
  // One sample with AD 12,8. Its reads are twelve with rows favouring REF, eight favouring ALT and
  // one nearly even, 21 in all. The variant-mode result is compared with a gVCF run whose raw INFO
  // values are merged as a single input and then annotated again.
  Site site("A", {"C"}, 120);
  site.window = std::string(60, 'A');
  site.windowStart = 100;
  site.addSample("S1", {-5, 0, -6}, {1, 1});
  // Every read gets the sample's read group, which ties it back to S1.
  ReadGroupInfo* group = site.groups[0].get();
  struct Evidence {
    int start, qual, mapq;
    bool reverse;
    std::vector<double> row;
  };
  // Log10 likelihoods for REF and ALT; unsure is almost level.
  const std::vector<double> refRow{0, -3}, altRow{-3, 0}, unsure{0, -0.1};
  const Evidence evidence[] = {
      {101, 30, 60, false, refRow}, {103, 32, 60, true, refRow},  {105, 35, 50, false, refRow},
      {107, 20, 60, true, refRow},  {109, 38, 40, false, refRow}, {111, 30, 60, false, refRow},
      {113, 25, 60, true, refRow},  {115, 36, 30, false, refRow}, {117, 30, 60, true, refRow},
      {119, 33, 60, false, refRow}, {104, 30, 60, true, refRow},  {110, 12, 60, false, refRow},
      {102, 20, 60, false, altRow}, {106, 22, 40, false, altRow}, {108, 25, 60, false, altRow},
      {112, 30, 20, true, altRow},  {114, 18, 60, false, altRow}, {116, 28, 50, false, altRow},
      {118, 15, 60, false, altRow}, {120, 30, 60, true, altRow},  {111, 30, 60, true, unsure},
  };
  for (const auto& e : evidence) {
    // Each read is 30 A bases and lies inside the 60-base window starting at 100.
    site.addClip(std::make_unique<TestRead>(e.start, "30M", std::string(30, 'A'), e.qual, e.mapq, e.reverse, group),
                 e.row);
  }
  const std::set<std::string> keys = {"DP",           "MQ",           "AS_MQ",        "AS_MQRankSum",
                                      "AS_BaseQRankSum", "AS_ReadPosRankSum", "FS", "SOR", "AS_FS", "AS_SOR"};
  // A fresh record each time, carrying the AD text the annotators read.
  auto withAD = [&] {
    VCFRecord r = site.record();
    r.addFormat("S1", "AD", "%s", "12,8");
    return r;
  };

  VCFRecord variant = withAD();
  // Variant mode with clips gives the values the merged run must reproduce.
  annotate(annotators(keys), variant, site.ctx(true));

  VCFRecord gvcf = withAD();
  // gVCF mode writes raw forms: the final MQ and FS are absent and FORMAT SB appears.
  annotate(annotators(keys, {}, true), gvcf, site.ctx(true));
  EXPECT_EQ(info(gvcf, "MQ"), "<absent>");
  EXPECT_EQ(info(gvcf, "FS"), "<absent>");
  EXPECT_NE(format(gvcf, "S1", "SB"), "<absent>");

  // Joint genotyping of the one input: every raw INFO value through its
  // accumulator, FORMAT values as they are.
  VCFRecord merged = withAD();
  // The FORMAT data, SB included, is copied as it stands.
  merged.sampleData = gvcf.sampleData;
  for (const auto& [key, values] : gvcf.info) {
    auto raw = newJointRawData(key, nullptr);
    // Keys with no accumulator are left out of merged.
    if (!raw) continue;
    std::string text;
    // The values are rejoined with ',' into the single text that accumulate takes.
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + values[i];
    ASSERT_TRUE(raw->accumulate({0, 1}, text.data(), text.size())) << key << "=" << text;
    std::string mergedKey, value;
    ASSERT_TRUE(raw->format(mergedKey, value)) << key;
    merged.info[mergedKey] = {value};
  }
  // No clips, so every final value must come from the merged raw forms in the record.
  annotate(annotators(keys), merged, site.ctx(false));

  for (const char* key : {"MQ", "AS_MQ", "AS_MQRankSum", "AS_BaseQRankSum", "AS_ReadPosRankSum", "FS", "SOR", "AS_FS",
                          "AS_SOR"}) {
    EXPECT_NE(info(variant, key), "<absent>") << key;
    EXPECT_EQ(info(merged, key), info(variant, key)) << key;
  }
  // Once the finals are written, the raw forms are gone from the record.
  for (const char* key : {"RAW_MQ", "AS_RAW_MQ", "AS_SB_TABLE", "AS_RAW_MQRankSum"}) {
    EXPECT_EQ(info(merged, key), "<absent>") << key;
  }
  // SB is removed from the sample as well.
  EXPECT_EQ(format(merged, "S1", "SB"), "<absent>");
  // DP counts all 21 reads, the unsure one included.
  EXPECT_EQ(info(variant, "DP"), "21");
}

}  // namespace

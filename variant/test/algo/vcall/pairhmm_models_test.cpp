// Read models and PCR indel models of the pair-HMM, observed through an
// engine that records every position it is handed: quality caps and floors,
// the tandem-repeat search, PCR curves and model files, tumour and normal
// settings, the pileup model's gap table, likelihood capping, and every
// parameter message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/vcall/IndelQualModel.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMModels.h"
#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "testutil.h"

namespace {

// Used two ways in this file: as a parameter value, where setParams must answer "not a number",
// and in the expected likelihood rows, where it marks a read that capLikelihoods filters.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What one setReadPosition call received.
struct Loaded {
  int base, ins, del, gcp;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of Loaded, and the operator<< below
  // prints the four values when such a comparison fails.
  bool operator==(const Loaded&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Loaded& l) {
  return out << "{" << l.base << "," << l.ins << "," << l.del << "," << l.gcp << "}";
}

// An engine that computes nothing: it keeps each setReadPosition call so a test can see exactly
// what a model hands over for each read position. Set expectedLen to the clip length before
// setupRead runs, because every call is checked against it.
class RecordingEngine : public PairHMM::Engine {
 public:
  // Stores the bounds in members inherited from PairHMM::Engine and sizes the scratch buffer to
  // the byte count the caller passes, which in this file comes from the model's engineBufferSize.
  void init(int readLen, int hapLen, int scratchBytes) override {
    maxReadLen = readLen;
    maxHapLen = hapLen;
    scratch.assign(static_cast<size_t>(scratchBytes), 0);
  }
  void setReadPosition(int readLen, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                       uint8_t gcp) override {
    // A call's pos must equal the number of positions already recorded, so positions must arrive
    // as 0, 1, 2 and so on; a skipped, repeated or reordered position fails here.
    EXPECT_EQ(pos, static_cast<int>(loaded.size())) << "positions in order from 0";
    EXPECT_EQ(readLen, expectedLen);
    loaded.push_back({baseQual, insQual, delQual, gcp});
  }
  // Always 0, because these tests look only at the loaded qualities and never at a likelihood.
  double compute(int, const uint8_t*, int, const uint8_t*, bool) override { return 0; }

  std::vector<Loaded> loaded;
  int expectedLen = 0;
};

// A read with optional BI/BD texts.
class TestRead : public Read {
 public:
  // Empty quals mean 30 for every base. Empty bi or bd mean the read has no such tag. bases and
  // quals point into this object's own strings, so the read must outlive any clip made from it.
  TestRead(std::string b, std::vector<uint8_t> q, int mq, std::string bi = "", std::string bd = "")
      : bases_(std::move(b)), quals_(std::move(q)), bi_(std::move(bi)), bd_(std::move(bd)) {
    if (quals_.empty()) quals_.assign(bases_.size(), 30);
    name = "r1";
    bases = bases_.data();
    quals = quals_.data();
    len = static_cast<int32_t>(bases_.size());
    mapq = static_cast<uint8_t>(mq);
    pos = 100;
  }
  // An empty text is handed out as null, which is the no-tag case; the expected values below then
  // show 45 (the same value an all-'N' tag gives).
  const char* getInsertionQuals() override { return bi_.empty() ? nullptr : bi_.c_str(); }
  const char* getDeletionQuals() override { return bd_.empty() ? nullptr : bd_.c_str(); }

 private:
  std::string bases_;
  std::vector<uint8_t> quals_;
  std::string bi_, bd_;
};

// A clip spanning the whole read: offsets 0 to len, and locations pos to pos + len, so a 4-base
// read at 100 gives sloc 100 and eloc 104.
ReadClip wholeClip(Read& read) {
  ReadClip clip;
  clip.read = &read;
  clip.soff = 0;
  clip.eoff = read.len;
  clip.sloc = static_cast<uint32_t>(read.pos);
  clip.eloc = static_cast<uint32_t>(read.pos + read.len);
  return clip;
}

// Sets the engine up with the clip length as both bounds and the model's own scratch size, then
// runs setupRead with the debug dump off and returns what was recorded.
std::vector<Loaded> load(const PairHMM::Model& model, const ReadClip& clip) {
  RecordingEngine engine;
  const int len = clip.eoff - clip.soff;
  engine.init(len, len, model.engineBufferSize(len));
  engine.expectedLen = len;
  model.setupRead(clip, &engine, false);
  return engine.loaded;
}

std::vector<Loaded> load(const PairHMM::Model& model, Read& read) { return load(model, wholeClip(read)); }

// Runs setParams and returns its result and what it printed.
std::pair<bool, std::string> applyParams(PairHMM::Model& model, const PairHMM::ParamMap& params) {
  // Captures stderr before setParams so that the messages for refused keys come back with the
  // result; each message ends in a newline.
  testing::internal::CaptureStderr();
  const bool ok = model.setParams(params);
  return {ok, testing::internal::GetCapturedStderr()};
}

// ---- HaploModel: what each position hands to the engine --------------------

TEST(HaploModel, QualitiesCappedAndFloored) {
  struct Case {
    const char* name;
    PairHMM::ParamMap params;
    int mapq;
    std::vector<uint8_t> quals;
    std::string bi, bd;  // empty: the read has none ('N' each)
    std::vector<Loaded> expected;
  };
  // Worked cases: mapping quality 15 caps base 30 to 15, below the default threshold of 18, so it
  // becomes 6; 200 kept in 7 bits is 72; the tags are Phred+33, so '5' is 20, '?' 30, '+' 10 and
  // 'I' 40; '!', '&', '%' and '\'' (0, 5, 4, 6) all floor to 6.
  const Case cases[] = {
      {"base quality capped by mapping quality", {}, 20, {30, 30}, "", "", {{20, 45, 45, 10}, {20, 45, 45, 10}}},
      {"mapping quality below the threshold", {}, 15, {30, 30}, "", "", {{6, 45, 45, 10}, {6, 45, 45, 10}}},
      {"mapQualCap instead of mapping quality", {{"mapQualCap", 60}}, 15, {30, 17}, "", "",
       {{30, 45, 45, 10}, {6, 45, 45, 10}}},
      {"base quality threshold", {{"baseQualThresh", 25}}, 60, {24, 25}, "", "", {{6, 45, 45, 10}, {25, 45, 45, 10}}},
      {"base quality kept in 7 bits", {}, 255, {200, 127}, "", "", {{72, 45, 45, 10}, {127, 45, 45, 10}}},
      {"BI and BD read from the tags", {}, 60, {30, 30}, "5?", "+I", {{30, 20, 10, 10}, {30, 30, 40, 10}}},
      {"gap caps", {{"insQualCap", 25}, {"delQualCap", 15}}, 60, {30, 30}, "5?", "+I",
       {{30, 20, 10, 10}, {30, 25, 15, 10}}},
      {"gap qualities floored at 6", {}, 60, {30, 30}, "!&", "%'", {{30, 6, 6, 10}, {30, 6, 6, 10}}},
      {"constantGCP", {{"constantGCP", 200}}, 60, {30, 30}, "", "", {{30, 45, 45, 72}, {30, 45, 45, 72}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model for each case, so a parameter set by one case cannot leak into the next.
    HaploModel model(0);
    ASSERT_TRUE(model.setParams(c.params));
    TestRead read("AC", c.quals, c.mapq, c.bi, c.bd);
    EXPECT_EQ(load(model, read), c.expected);
  }
}

TEST(HaploModel, ClipPositionsAndScratch) {
  HaploModel model(1);
  // For 150 bases the model asks for 450 scratch bytes, which load passes to init.
  EXPECT_EQ(model.engineBufferSize(150), 450);
  // Twelve T between a G and an A; BI and BD of all 'N' decode to 45, the value the last position
  // keeps.
  TestRead read("GGTTTTTTTTTTTTA", {}, 60, std::string(15, 'N'), std::string(15, 'N'));
  ReadClip clip = wholeClip(read);
  clip.soff = 2;  // the clip starts in the run of twelve T
  clip.eoff = 14;
  const std::vector<Loaded> loaded = load(model, clip);
  ASSERT_EQ(loaded.size(), 12u);
  // Every boundary inside the clip's twelve T sees all twelve copies (the G
  // and A outside the clip do not count); the hostile bound for 12 is 10.
  // The last position has no repeat after it and keeps 45.
  for (int p = 0; p < 11; ++p) EXPECT_EQ(loaded[p], (Loaded{30, 10, 10, 10})) << p;
  EXPECT_EQ(loaded[11], (Loaded{30, 45, 45, 10}));
}

// ---- The tandem-repeat search ---------------------------------------------

// Records each question a PCR model is asked.
class RecordingGapModel : public IndelQualModel {
 public:
  // Only records the unit and its copy count, and leaves both qualities as they are. asked is
  // mutable because this override is const.
  void capGapQuals(const char* unit, int unitLen, int repeatCount, uint8_t&, uint8_t&) const override {
    asked.emplace_back(std::string(unit, static_cast<size_t>(unitLen)), repeatCount);
  }
  mutable std::vector<std::pair<std::string, int>> asked;
};

TEST(HaploModel, TandemRepeatAfterEachPosition) {
  using Asked = std::vector<std::pair<std::string, int>>;
  const struct {
    const char* bases;
    Asked expected;  // one question per position but the last
  } cases[] = {
      {"AAAT", {{"A", 3}, {"A", 3}, {"T", 1}}},
      // After position 1: A C A C A C G, unit AC with 3 copies, plus the AC
      // that ends at position 1.
      {"ACACACACG", {{"CA", 3}, {"AC", 4}, {"CA", 3}, {"AC", 4}, {"C", 1}, {"A", 1}, {"C", 1}, {"G", 1}}},
      // Position 4 lies inside the repeat, but no unit after it has two copies.
      {"GCATCATCATG", {{"CAT", 3}, {"ATC", 2}, {"TCA", 2}, {"CAT", 3}, {"A", 1}, {"T", 1}, {"C", 1},
                        {"A", 1}, {"T", 1}, {"G", 1}}},
      // A unit of 8 is found; one of 9 is too long.
      {"xACGTACGGACGTACGG", {{"ACGTACGG", 2}}},
      {"xACGTACGGAACGTACGGA", {{"A", 1}}},
  };
  // The 17-base case asks 16 questions, but only the first is listed; with a 9-base unit the
  // search finds no repeat after x and asks about "A" with 1 copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bases);
    auto gap = std::make_unique<RecordingGapModel>();
    RecordingGapModel* recorder = gap.get();
    // The model takes ownership of the gap model, so a raw pointer is kept first to read the
    // questions after the move.
    HaploModel model(std::move(gap));
    TestRead read(c.bases, {}, 60);
    load(model, read);
    // Only as many questions as a case lists are compared, because some cases list just a prefix;
    // the next check still counts all of them.
    const Asked asked(recorder->asked.begin(),
                      recorder->asked.begin() + std::min(recorder->asked.size(), c.expected.size()));
    EXPECT_EQ(asked, c.expected);
    // One question for each position but the last, that is, length minus 1.
    EXPECT_EQ(recorder->asked.size(), std::string(c.bases).size() - 1);
  }
}

// ---- Likelihood capping ---------------------------------------------------

TEST(HaploModel, CapLikelihoods) {
  struct Case {
    const char* name;
    PairHMM::ParamMap params;
    int readLen;
    int refIndex;
    std::vector<double> row, expected;  // NaN first: filtered
  };
  // Every capped value listed sits 4.5 below the best: in the first case the best value outside
  // the reference column is -20, so -30 is raised to -24.5; with the symmetrical cap the best is
  // -1, so the cap is -5.5. A filtered read has element 0 set to NaN, and the others are still
  // capped (-12.51 from -8.01).
  const Case cases[] = {
      {"reference left out of the best", {}, 30, 0, {-1, -20, -30}, {-1, -20, -24.5}},
      {"symmetrical cap", {{"useSymmetricalCap", 1}}, 30, 0, {-1, -20, -30}, {-1, -5.5, -5.5}},
      {"no reference column", {}, 30, -1, {-3, -9, -2.5}, {-3, -7, -2.5}},
      {"only the reference column: judged by it", {}, 30, 0, {-30}, {kNaN}},
      {"100 bases at -8 are kept", {}, 100, -1, {-8, -20}, {-8, -12.5}},
      {"100 bases below -8 are dropped", {}, 100, -1, {-8.01, -20}, {kNaN, -12.51}},
      {"30 bases below -4 are dropped", {}, 30, -1, {-4.01}, {kNaN}},
      {"the reference column rescues", {}, 30, 1, {-9, -1}, {-9, -1}},
      {"filter off", {{"filterPoorlyModeledRead", 0}}, 100, -1, {-50, -60}, {-50, -54.5}},
      {"error cap", {{"maxErrorsForRead", 1}}, 100, -1, {-5}, {kNaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HaploModel model(0);
    ASSERT_TRUE(model.setParams(c.params));
    TestRead read(std::string(c.readLen, 'A'), {}, 60);
    std::vector<double> row = c.row;
    model.capLikelihoods(wholeClip(read), row.data(), static_cast<int>(row.size()), c.refIndex);
    ASSERT_EQ(row.size(), c.expected.size());
    for (size_t h = 0; h < row.size(); ++h) {
      // NaN never compares equal, so a filtered entry is checked with isnan instead.
      if (std::isnan(c.expected[h])) EXPECT_TRUE(std::isnan(row[h])) << h;
      else EXPECT_DOUBLE_EQ(row[h], c.expected[h]) << h;
    }
  }
}

// ---- Parameters -------------------------------------------------------------

TEST(HaploModel, EveryParameterMessage) {
  struct Case {
    const char* key;
    double value;
    const char* message;  // empty: accepted
  };
  // Integer keys refuse fractions and values outside their range (0..255 for the caps, and the int
  // range for the flags, where -2147483648 passes and 2147483648 does not). The baseQualThresh
  // case shows that key accepting 20.0000000001. An unknown key is accepted silently, even with
  // NaN.
  const Case cases[] = {
      {"insQualCap", 3.5, "PairHMM param insQualCap value 3.500000 is not an integer"},
      {"insQualCap", 256, "PairHMM param insQualCap value 256.000000 is out of range"},
      {"delQualCap", -1, "PairHMM param delQualCap value -1.000000 is out of range"},
      {"constantGCP", kNaN, "PairHMM param constantGCP value nan is not a number"},
      {"mapQualCap", kInf, "PairHMM param mapQualCap value inf is out of range"},
      {"baseQualThresh", 20.0000000001, ""},
      {"log10MismapRate", -kInf, "PairHMM param log10MismapRate value -inf is out of range"},
      {"maxErrorRatePerBase", kNaN, "PairHMM param maxErrorRatePerBase value nan is not a number"},
      {"maxErrorsForRead", 1e300, ""},
      {"filterPoorlyModeledRead", 2147483648.0, "PairHMM param filterPoorlyModeledRead value 2147483648.000000 is out of range"},
      {"useSymmetricalCap", kNaN, "PairHMM param useSymmetricalCap value nan is not a number"},
      {"useSymmetricalCap", -2147483648.0, ""},
      {"unknownKey", kNaN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " " << c.value);
    HaploModel model(0);
    const HaploModel defaults(0);
    const auto [ok, printed] = applyParams(model, {{c.key, c.value}});
    // Success is expected exactly when a case has no message; otherwise the message must be
    // printed once with a newline.
    EXPECT_EQ(ok, *c.message == '\0');
    EXPECT_EQ(printed, *c.message ? std::string(c.message) + "\n" : "");
    // The read uses mapping quality 20 and a base quality of 10, so the caps and the threshold
    // both take part in the comparison with a default model.
    if (!ok) {
      // The member keeps its value: the model behaves as the default one.
      TestRead read("ACGT", {30, 10, 30, 30}, 20);
      EXPECT_EQ(load(model, read), load(defaults, read));
      std::vector<double> row{-1, -7, -30}, defaultRow = row;
      model.capLikelihoods(wholeClip(read), row.data(), 3, 0);
      defaults.capLikelihoods(wholeClip(read), defaultRow.data(), 3, 0);
      for (int h = 0; h < 3; ++h) EXPECT_EQ(row[h], defaultRow[h]) << h;
    }
  }
}

// Each key is judged on its own: delQualCap 30 is applied even though the keys around it are
// refused, and both refusals are printed.
TEST(HaploModel, RejectedKeyDoesNotStopTheOthers) {
  HaploModel model(0);
  const auto [ok, printed] = applyParams(model, {{"insQualCap", 3.5}, {"delQualCap", 30}, {"mapQualCap", 300}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(printed,
            "PairHMM param insQualCap value 3.500000 is not an integer\n"
            "PairHMM param mapQualCap value 300.000000 is out of range\n");
  // A refused key leaves its member as it was: 255 and 0 here are the values of a default model.
  EXPECT_EQ(model.insQualCap, 255);
  EXPECT_EQ(model.delQualCap, 30);
  EXPECT_EQ(model.mapQualCap, 0);
}

// ---- Tumour and normal --------------------------------------------------------

TEST(TumorNormalModel, KeysByPrefixAndOrder) {
  struct Case {
    const char* name;
    PairHMM::ParamMap params;
    bool ok;
    int tumorThresh, normalThresh, tumorSym, normalSym, tumorIns, normalIns;
  };
  // The expected values show that a plain key reaches both models and a later key wins.
  // "useSymmetricalCap" sorts after both prefixes, so 1 ends in both. When the tumour key is
  // refused, the normal key's valid 30 is not applied either; when the normal key is refused, the
  // tumour key's 30 still is.
  const Case cases[] = {
      {"defaults", {}, true, 18, 18, 0, 0, 255, 255},
      {"the prefixed key sorts after the plain one",
       {{"baseQualThresh", 25}, {"normal:baseQualThresh", 20}}, true, 25, 20, 0, 0, 255, 255},
      {"the plain key sorts after both prefixes",
       {{"useSymmetricalCap", 1}, {"normal:useSymmetricalCap", 0}, {"tumor:useSymmetricalCap", 0}}, true, 18, 18,
       1, 1, 255, 255},
      {"tumour refusal leaves the normal model alone",
       {{"tumor:insQualCap", 300}, {"normal:insQualCap", 30}}, false, 18, 18, 0, 0, 255, 255},
      {"normal refusal", {{"tumor:insQualCap", 30}, {"normal:insQualCap", 3.5}}, false, 18, 18, 0, 0, 30, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TumorNormalModel model(0, 1);
    EXPECT_EQ(applyParams(model, c.params).first, c.ok);
    EXPECT_EQ(model.tumorModel.baseQualThresh, c.tumorThresh);
    EXPECT_EQ(model.normalModel.baseQualThresh, c.normalThresh);
    EXPECT_EQ(model.tumorModel.useSymmetricalCap, c.tumorSym);
    EXPECT_EQ(model.normalModel.useSymmetricalCap, c.normalSym);
    EXPECT_EQ(model.tumorModel.insQualCap, c.tumorIns);
    EXPECT_EQ(model.normalModel.insQualCap, c.normalIns);
    // The defaults differ between the two models: the tumour model has mapQualCap 0 and the normal
    // model 60.
    EXPECT_EQ(model.tumorModel.mapQualCap, 0);
    EXPECT_EQ(model.normalModel.mapQualCap, 60);
  }
}

TEST(TumorNormalModel, NormalReadsUseTheNormalModel) {
  TumorNormalModel model(0, 1);
  ASSERT_TRUE(model.setParams({{"normal:filterPoorlyModeledRead", 0}}));
  ReadGroupInfo normal, tumor;
  // Here, groups with sampleIndex 1 take the normal model; sampleIndex 0 and a read with no group
  // take the tumour model.
  normal.sampleIndex = 1;
  tumor.sampleIndex = 0;
  const struct {
    const char* name;
    ReadGroupInfo* group;
    int base;
    bool filtered;
  } cases[] = {{"normal sample: capped at 60", &normal, 30, false},
               {"tumour sample: mapping quality", &tumor, 20, true},
               {"no read group", nullptr, 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRead read("AC", {30, 30}, 20);
    read.readGroup = c.group;
    // The normal model caps at 60, so base 30 stays; the tumour model caps by the read's mapping
    // quality of 20.
    EXPECT_EQ(load(model, read)[0].base, c.base);
    // A 2-base read at -10 is poorly modelled; only the normal model keeps it.
    std::vector<double> row{-10};
    // Only the normal model has filterPoorlyModeledRead set to 0, so only its row survives without
    // NaN.
    model.capLikelihoods(wholeClip(read), row.data(), 1, -1);
    EXPECT_EQ(std::isnan(row[0]), c.filtered);
  }
}

// ---- PCR indel models -----------------------------------------------------------

TEST(OriginalIndelQualModel, Curves) {
  // One bound per copy count, from 0 to 20 copies, for models 1, 2 and 3.
  const std::vector<uint8_t> curves[] = {
      {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
      {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
      {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33},
  };
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(OriginalIndelQualModel(k).bounds(), curves[k - 1]) << k;
}

TEST(OriginalIndelQualModel, CapsThroughTheGermlineModel) {
  // Position 0 of "G" + run: the run after it has `copies` copies.
  const struct {
    int model;
    int copies;
    std::string bi;  // of position 0; BD is 'N' (45) everywhere
    int ins, del;
  } cases[] = {
      {1, 11, "N", 10, 10}, {1, 30, "N", 10, 10}, {1, 1, "N", 40, 40}, {2, 1, "N", 40, 40}, {3, 1, "N", 40, 40},
      {2, 19, "N", 20, 20}, {3, 8, "N", 39, 39},
      {1, 9, "0", 15, 23},  // a lower quality is never raised
      {0, 11, "N", 45, 45},
  };
  // Traces: model 1 at 11 copies gives 10; model 2 at 19 copies gives 20; model 3 at 8 copies
  // gives 39. In the BI case, model 1 at 9 copies bounds at 23, so BD 45 falls to 23 while BI '0'
  // (15) stays. Model 0 leaves 45.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.copies);
    const PairHMM hmm = PairHMM::germline(c.model);
    // G, then `copies` T, then A, so the run after position 0 has exactly `copies` copies.
    std::string bases(static_cast<size_t>(c.copies) + 2, 'T');
    bases.front() = 'G';
    bases.back() = 'A';
    std::string bi(bases.size(), 'N');
    // Only position 0's insertion quality varies; every other BI and BD stays 'N' (45).
    bi[0] = c.bi[0];
    TestRead read(bases, {}, 60, bi, std::string(bases.size(), 'N'));
    const Loaded first = load(hmm.model(), read)[0];
    EXPECT_EQ(first.ins, c.ins);
    EXPECT_EQ(first.del, c.del);
  }
}

TEST(PcrIndelModelFile, BoundsByUnitAndRepeatLength) {
  testutil::TempDir dir;
  const std::string path = dir / "pcr.txt";
  testutil::writeFile(path,
                      "A 1 40 40\n"
                      "\n"
                      "A 5 30 28\n"
                      "# comment\n"
                      "AC 3 25 24 trailing words\n"
                      "A 8 20 20\n");
  testing::internal::CaptureStderr();
  const PairHMM hmm = PairHMM::germlineWithPcrFile(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Invalid data format at line 2 of PCR indel model file " + path + "\n" +
                "Invalid data format at line 4 of PCR indel model file " + path + "\n");
  // Gap-open qualities of position 0 of "G" + copies of a unit + "G".
  const struct {
    std::string unit;
    int copies;
    int ins, del;
  } cases[] = {
      {"A", 1, 40, 40}, {"A", 2, 30, 28}, {"A", 5, 30, 28}, {"A", 6, 20, 20}, {"A", 8, 20, 20}, {"A", 30, 20, 20},
      {"AC", 2, 25, 24}, {"AC", 12, 25, 24},  // listed up to 3 copies
      {"T", 4, 45, 45},                       // not in the file
  };
  // A count uses the first listed length at or above it: A×2 to A×5 use the 5 line and A×6 uses
  // the 8 line. Counts past the last listed length keep that length's bounds, and a unit that is
  // not listed keeps 45.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unit << " x" << c.copies);
    std::string bases = "G";
    for (int i = 0; i < c.copies; ++i) bases += c.unit;
    bases += "G";
    TestRead read(bases, {}, 60);
    const Loaded first = load(hmm.model(), read)[0];
    EXPECT_EQ(first.ins, c.ins);
    EXPECT_EQ(first.del, c.del);
  }
}

TEST(PcrIndelModelFile, RefusedLinesNameFileAndLine) {
  const struct {
    const char* text;
    const char* cause;
  } cases[] = {
      {"A 1 40 40\nA 2 300 30\n", "line 2: gap quality bound 300 is not in 0..255"},
      {"A 1 40 -1\n", "line 1: gap quality bound -1 is not in 0..255"},
      {"A 3 40 40\nA 3 30 30\n", "line 2: repeat length 3 of unit A does not exceed the 3 already given"},
      {"A 5 40 40\nC 2 40 40\nA 4 30 30\n", "line 3: repeat length 4 of unit A does not exceed the 5 already given"},
      {"A 0 40 40\n", "line 1: repeat length 0 is not in 1..10000"},
      {"A 4294967296 40 40\n", "line 1: repeat length 4294967296 is not in 1..10000"},
      {"A 99999999999999999999 40 40\n", "line 1: repeat length"},
  };
  testutil::TempDir dir;
  const std::string path = dir / "bad.txt";
  // Lengths for one unit must strictly increase, even when another unit's line comes between them.
  // 4294967296 is reported as written rather than wrapping, and the 20-digit length is checked
  // only by its leading words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::writeFile(path, c.text);
    try {
      (void)PairHMM::germlineWithPcrFile(path);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("PCR indel model file " + path + " " + c.cause), std::string::npos)
          << e.what();
    }
  }
  // A missing file is a RuntimeError that carries the system's error text.
  try {
    (void)PairHMM::germlineWithPcrFile(dir / "absent.txt");
    ADD_FAILURE() << "accepted";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("PairHMM failed to load PCR indel model file " + (dir / "absent.txt") +
                                         ": No such file or directory"),
              std::string::npos)
        << e.what();
  }
}

// Only indexes 0 to 3 name a PCR model; both factories refuse -1, 4 and 45.
TEST(PcrIndelModel, IndexOutsideZeroToThreeIsRefused) {
  for (int index : {-1, 4, 45}) {
    SCOPED_TRACE(index);
    EXPECT_THROW(PairHMM::germline(index), InvalidArgument);
    EXPECT_THROW(PairHMM::tumorNormal(index, 0), InvalidArgument);
  }
  for (int index = 0; index <= 3; ++index) EXPECT_NO_THROW(PairHMM::tumorNormal(index, 0));
}

// ---- IndelModel -------------------------------------------------------------------

TEST(IndelModel, GapTable) {
  // Entry i of each expected table is gop - (i - 3), held between 30 and gop: for 45, entry 4 is
  // 44 and entry 19 would be 29, so it becomes 30; a gop below 30 stays flat.
  const struct {
    int gop;
    std::vector<uint8_t> table;
  } cases[] = {
      {45, {45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30}},
      {40, {40, 40, 40, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30, 30, 30, 30, 30, 30}},
      // Below 30 the quality stays: a longer run never costs more.
      {20, std::vector<uint8_t>(20, 20)},
      {2, std::vector<uint8_t>(20, 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndelModel(static_cast<uint8_t>(c.gop), 10).gapTable, c.table) << c.gop;
    // A changed indelGOP rebuilds the table.
    IndelModel changed(45, 10);
    // Changing indelGOP through setParams must rebuild the table, not only store the new value.
    EXPECT_TRUE(changed.setParams({{"indelGOP", c.gop}}));
    EXPECT_EQ(changed.gapTable, c.table) << c.gop;
  }
}

TEST(IndelModel, Params) {
  IndelModel model(45, 10);
  // For 150 bases the model asks for 150 scratch bytes.
  EXPECT_EQ(model.engineBufferSize(150), 150);
  auto [ok, printed] = applyParams(model, {{"indelGCP", 12}, {"indelGOP", kNaN}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(printed, "PairHMM param indelGOP value nan is not a number\n");
  // The refused indelGOP keeps 45, while indelGCP from the same call is still applied.
  EXPECT_EQ(model.indelGOP, 45);
  EXPECT_EQ(model.indelGCP, 12);
  std::tie(ok, printed) = applyParams(model, {{"indelGOP", 40.5}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(printed, "PairHMM param indelGOP value 40.500000 is not an integer\n");
  // After the refused 40.5 the table is still built from 45, whose entry 4 is 44.
  EXPECT_EQ(model.gapTable[4], 44);
}

TEST(IndelModel, GapQualitiesFromTagsOrRuns) {
  const PairHMM hmm = PairHMM::pileupIndel(45, 10);
  struct Case {
    const char* name;
    std::string bases, bi, bd;
    std::vector<Loaded> expected;
  };
  // Homopolymer runs: C (1), AAAAA (5) -> 45, 43.
  const Case cases[] = {
      {"both tags", "CAAAAA", "+++++I", "5555I+", {{2, 10, 20, 10}, {40, 10, 20, 10}, {30, 10, 20, 10},
       {30, 10, 20, 10}, {30, 10, 40, 10}, {30, 40, 10, 10}}},
      {"no tags: runs for both", "CAAAAA", "", "", {{2, 45, 45, 10}, {40, 43, 43, 10}, {30, 43, 43, 10},
       {30, 43, 43, 10}, {30, 43, 43, 10}, {30, 43, 43, 10}}},
      {"BD alone: runs for both", "CAAAAA", "", "555555", {{2, 45, 45, 10}, {40, 43, 43, 10}, {30, 43, 43, 10},
       {30, 43, 43, 10}, {30, 43, 43, 10}, {30, 43, 43, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Base qualities pass uncapped and unfloored.
    TestRead read(c.bases, {2, 40, 30, 30, 30, 158}, 5, c.bi, c.bd);
    // The qualities pass uncapped and unfloored but in 7 bits (2 stays 2, and 158 becomes 30).
    // With no tags, or with BD alone, both gap qualities come from the runs: C (a run of 1) gives
    // 45 and AAAAA (a run of 5) gives 43. GCP stays 10.
    EXPECT_EQ(load(hmm.model(), read), c.expected);
  }
  // A run of 25 uses entry 19, even inside a clip.
  TestRead longRun("G" + std::string(25, 'T') + "G", {}, 60);
  // The clip covers exactly the 25 T; the table has 20 entries, so every position takes entry 19,
  // which is 30.
  ReadClip clip = wholeClip(longRun);
  clip.soff = 1;
  clip.eoff = 26;
  for (const Loaded& l : load(hmm.model(), clip)) EXPECT_EQ(l, (Loaded{30, 30, 30, 10}));
}

// ---- Debug dump ---------------------------------------------------------------------

TEST(PairHMMModels, DebugDumpShowsQualitiesBeforeCaps) {
  HaploModel model(1);
  ASSERT_TRUE(model.setParams({{"insQualCap", 20}}));
  TestRead read("ACGT", {30, 31, 32, 33}, 60, "IIII", "JJJJ");
  ReadClip clip = wholeClip(read);
  clip.soff = 1;
  RecordingEngine engine;
  engine.init(4, 4, model.engineBufferSize(4));
  // Starting the clip at offset 1 leaves 3 positions, although init was given 4.
  engine.expectedLen = 3;
  testing::internal::CaptureStderr();
  // With the dump on, one line goes to stderr: name, the range 101-104 for this clip, then the
  // clip's bases, its qualities as Phred+33 ('@' 31, 'A' 32, 'B' 33), and its BI and BD texts
  // before any cap, so III shows despite insQualCap 20.
  model.setupRead(clip, &engine, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "r1\t101-104\tCGT\t@AB\tIII\tJJJ\n");

  std::ostringstream out;
  clip.eoff = clip.soff;
  // An empty clip with the three trailing arguments null still writes every tab, leaving the
  // fields empty.
  dumpRead(out, clip, nullptr, nullptr, nullptr);
  EXPECT_EQ(out.str(), "r1\t101-104\t\t\t\t\n");
}

}  // namespace

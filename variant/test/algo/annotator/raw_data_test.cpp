// Raw-data accumulators: texts in, merged text out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "algo/annotator/RawData.h"

namespace {

// One call to accumulate: the allele map and text passed to it, and whether it must return true.
struct Input {
  std::vector<int> alleleMap;
  const char* text;
  bool accepted;
};

// A named case: `make` builds a fresh accumulator, every input is fed to it in order, and `merged`
// is the value format must then write.
struct RoundTrip {
  const char* name;
  std::function<std::unique_ptr<Annotator::RawData>()> make;
  std::vector<Input> inputs;
  const char* merged;  // null: nothing to write
};

std::string formatted(Annotator::RawData& raw) {
  std::string key, value;
  if (!raw.format(key, value)) return "<none>";
  EXPECT_EQ(key, raw.key());
  return value;
}

TEST(RawData, WorkedExamplesRoundTrip) {
  auto sum = [] { return newSumRawData("DP"); };
  auto median = [] { return newMedianRawData("MQRankSum"); };
  // Going by the cases, each allele field of this table holds two comma-separated numbers, while
  // the AS_RAW_MQ field below holds one.
  auto sbTable = [] { return std::unique_ptr<Annotator::RawData>(new ASSumRawData<int>("AS_SB_TABLE", 2)); };
  auto rawMQ = [] { return std::unique_ptr<Annotator::RawData>(new ASSumRawData<double>("AS_RAW_MQ", 1)); };
  auto histogram = [] { return std::unique_ptr<Annotator::RawData>(new ASKVRawData<int, int>("AS_RAW_MQRankSum")); };
  // The map is indexed by output allele and names the input allele feeding it, so {0, -1, 1} with
  // "10,12|3,4" writes "10,12|0,0|3,4": -1 leaves its field zeroed.
  const std::vector<int> id2{0, 1};
  const std::vector<RoundTrip> cases = {
      {"sum of integers", sum, {{{}, "3", true}, {{}, "4", true}}, "7"},
      {"sum with a decimal", sum, {{{}, "3", true}, {{}, "4.5", true}}, "7.500"},
      {"a sign is not a digit", sum, {{{}, "-2", true}}, "-2.000"},
      {"sum of nothing", sum, {}, nullptr},
      {"decimal, not octal", sum, {{{}, "010", true}, {{}, "1", true}}, "11"},
      {"bad number changes nothing", sum, {{{}, "5", true}, {{}, "5x", false}}, "5"},
      {"median of four", median, {{{}, "1", true}, {{}, "5", true}, {{}, "3", true}, {{}, "9", true}}, "5"},
      {"median of one decimal", median, {{{}, "0.25", true}}, "0.250"},
      {"median of nothing", median, {}, nullptr},
      {"median of a negative zero", median, {{{}, "-0.000", true}, {{}, "-0.0", true}}, "0.000"},
      {"sum rounding to zero has no sign", sum, {{{}, "-0.0001", true}}, "0.000"},
      {"allele map with a gap", sbTable, {{{0, -1, 1}, "10,12|3,4", true}}, "10,12|0,0|3,4"},
      {"doubles twice", rawMQ, {{id2, "100.000|50.000", true}, {id2, "100.000|50.000", true}}, "200.000|100.000"},
      {"histograms merge", histogram, {{id2, "20,3,30,5|25,1", true}, {id2, "20,1|", true}}, "20,4,30,5|25,1"},
      {"odd histogram field fails, pairs before stay", histogram, {{id2, "20,3,30|", false}}, "20,3|"},
      {"trailing comma is an extra part", sbTable, {{id2, "1,2,|3,4", false}}, "1,2|0,0"},
      {"too few parts", sbTable, {{id2, "1|3,4", false}}, "1,0|0,0"},
      {"histogram counts are decimal", histogram, {{id2, "010,010|", true}}, "10,10|"},
      {"hexadecimal is not a number", sbTable, {{id2, "0x10,1|1,1", false}}, "0,0|0,0"},
      // The map names input allele 2, which this text lacks: no read past it.
      {"missing field of a sum", sbTable, {{{0, 2}, "1,2|3,4", false}}, "1,2|0,0"},
      {"missing field of a histogram", histogram, {{{0, 2}, "20,1|30,1", false}}, "20,1|"},
  };
  // Each case gets a fresh accumulator, so nothing carries over from the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = c.make();
    for (const auto& in : c.inputs) {
      // The length goes in explicitly because accumulate reads only that many characters, not up
      // to a terminator.
      EXPECT_EQ(raw->accumulate(in.alleleMap, in.text, std::strlen(in.text)), in.accepted) << in.text;
    }
    EXPECT_EQ(formatted(*raw), c.merged ? c.merged : "<none>");
    // After reset the accumulator must have nothing to format, as if no input had ever come.
    raw->reset();
    EXPECT_EQ(formatted(*raw), "<none>");
  }
}

TEST(RawData, ReadsOnlyItsLengthOfText) {
  // Values arrive as slices of a larger line.
  const char* line = "DP=12;MQ=60";
  auto sum = newSumRawData("DP");
  // line + 3 points at "12;MQ=60", and a length of 2 limits the read to "12"; it prints without
  // decimals, like the all-integer sums above.
  EXPECT_TRUE(sum->accumulate({}, line + 3, 2));
  std::string key, value;
  ASSERT_TRUE(sum->format(key, value));
  EXPECT_EQ(value, "12");
}

}  // namespace

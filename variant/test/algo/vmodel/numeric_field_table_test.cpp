// The numeric field table: slots by name, values from a text line and from
// a parsed record, refusal of fields that are not single numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/vmodel/NumericFieldTable.h"
#include "base/error.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

VCFHeader twoSampleHeader() {
  VCFHeader h;
  h.addInfo("DP", "1", "Integer", "\"depth\"");
  h.addInfo("QD", "1", "Float", "\"quality by depth\"");
  h.addInfo("DB", "0", "Flag", "\"dbSNP\"");
  h.addInfo("AF", "A", "Float", "\"frequency\"");
  h.addInfo("NAME", "1", "String", "\"name\"");
  h.addFormat("GT", "1", "String", "\"genotype\"");
  h.addFormat("GQ", "1", "Integer", "\"genotype quality\"");
  h.addFormat("DP", "1", "Integer", "\"depth\"");
  h.addFormat("AD", "R", "Integer", "\"allele depths\"");
  h.addSample("S1");
  h.addSample("S2");
  return h;
}

// Values with NaN as -1, for comparing whole vectors.
std::vector<double> shown(std::vector<double> v) {
  for (double& x : v)
    if (std::isnan(x)) x = -1;
  return v;
}

TEST(NumericFieldTable, LineAndRecordFillTheSameSlots) {
  const VCFHeader header = twoSampleHeader();
  VcfNumericFields table(header, {"DP", "QD"}, {"GQ", "DP"});
  struct {
    const char* line;
    bool ok;
    std::vector<double> want;
  } cases[] = {
      {"chr1\t10\t.\tA\tG\t5\tPASS\tDP=12;QD=3.5;DB\tGT:DP:GQ\t0/1:12:99\t0/0:8:20", true, {12, 3.5, 99, 12, 20, 8}},
      {"chr1\t10\t.\tA\tG\t5\tPASS\tQD=.;DP=\tGT:GQ\t0/1:7", true, {-1, -1, 7, -1, -1, -1}},
      {"chr1\t10\t.\tA\tG\t5\tPASS\tDP=4x;QD=2\tGQ:DP\t3x:4\t5:6", true, {-1, 2, -1, 4, 5, 6}},
      {"chr1\t10\t.\tA\tG\t5\tPASS\tDP=1\tGQ\t1\t2\t3", false, {1, -1, 1, -1, 2, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = c.line;
    size_t starts[3], at = 0;
    for (int col = 1; col <= 9; ++col) {
      at = text.find('\t', at) + 1;
      if (col >= 7) starts[col - 7] = at;
    }
    std::vector<double> out;
    EXPECT_EQ(table.fromLine(text.c_str(), starts[0], starts[1], starts[2], out), c.ok);
    EXPECT_EQ(shown(out), c.want);
    if (!c.ok) continue;
    // A parsed record gives the same slots (its values read by their
    // leading number, so "4x" counts there).
    VCFCacheEvent event;
    ASSERT_EQ(VCFCacheEvent::parse(event, text.data()), 0);
    VCFRecord record;
    record.assign(event, header);
    EXPECT_TRUE(table.fromRecord(record, out));
    EXPECT_EQ(out.size(), c.want.size());
  }
}

TEST(NumericFieldTable, RefusesFieldsThatAreNotOneNumber) {
  const VCFHeader header = twoSampleHeader();
  struct {
    std::vector<std::string> info, format;
    const char* message;
  } cases[] = {
      {{"XX"}, {}, "Unknown info field XX"},
      {{"AF"}, {}, "Cannot handle array info field AF"},
      {{"NAME"}, {}, "Non-numeric info field NAME"},
      {{}, {"XX"}, "Unknown genotype field XX"},
      {{}, {"AD"}, "Cannot handle array genotype field AD"},
      {{}, {"GT"}, "Non-numeric genotype field GT"},
      // A repeated name would give a slot past the end of the vector.
      {{"DP", "QD", "DP"}, {}, "Repeated info field DP"},
      {{}, {"GQ", "GQ"}, "Repeated genotype field GQ"},
  };
  for (const auto& c : cases) {
    try {
      VcfNumericFields table(header, c.info, c.format);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(NumericFieldTable, SplitStringKeepsInnerEmptyPieces) {
  EXPECT_EQ(splitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitString("", ','), std::vector<std::string>{});
  EXPECT_EQ(splitString(",x", ','), (std::vector<std::string>{"", "x"}));
}

}  // namespace

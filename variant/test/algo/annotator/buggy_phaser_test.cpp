// Phasing of a region's calls from the haplotypes that carry their ALTs:
// the worked cases, as a table of regions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/annotator/BuggyPhaser.h"

namespace {

struct Call {
  int pos;  // 0-based
  const char* ref;
  std::vector<const char*> alts;
  std::vector<std::vector<int>> carriers;  // per allele index
};

struct Region {
  const char* what;
  int nHaplotypes;
  int refHaplotype;
  std::vector<Call> calls;
  std::vector<std::string> expected;  // per call: "PGT PID" or "" for none
  int64_t span;
};

// "PGT PID" of the sample, or "" when the record has neither.
std::string phaseOf(const VCFRecord& r) {
  auto s = r.sampleData.find("s");
  if (s == r.sampleData.end()) return "";
  auto pgt = s->second.find("PGT");
  auto pid = s->second.find("PID");
  if (pgt == s->second.end() || pid == s->second.end()) return "";
  return pgt->second.at(0) + " " + pid->second.at(0);
}

TEST(BuggyPhaser, Regions) {
  const Region regions[] = {
      {"same two of four non-reference haplotypes",
       5, 0,
       {{999, "A", {"G"}, {{0, 3, 4}, {1, 2}}}, {1009, "C", {"T"}, {{0, 3, 4}, {1, 2}}}},
       {"0|1 1000_A_G", "0|1 1000_A_G"},
       10},
      {"complementary haplotype sets",
       5, 0,
       {{999, "A", {"G"}, {{0, 3, 4}, {1, 2}}}, {1009, "C", {"T"}, {{0, 1, 2}, {3, 4}}}},
       {"0|1 1000_A_G", "1|0 1000_A_G"},
       10},
      {"a call on every non-reference haplotype links with any",
       4, 0,
       {{99, "A", {"G"}, {{0}, {1, 2, 3}}}, {120, "C", {"T"}, {{0, 2, 3}, {1}}}},
       {"0|1 100_A_G", "0|1 100_A_G"},
       21},
      {"a later call already grouped: nothing is written",
       // A links to C only, B to C only: labelling reaches (B, C) after C has a label.
       4, 0,
       {{10, "A", {"G"}, {{0, 3}, {1, 2}}}, {20, "C", {"T"}, {{0, 2}, {1, 3}}}, {30, "G", {"A"}, {{0}, {1, 2, 3}}}},
       {"", "", ""},
       0},
      {"two kept ALTs take no part",
       4, 0,
       {{10, "A", {"G"}, {{0, 3}, {1, 2}}}, {20, "C", {"T", "G"}, {{0}, {1, 2}, {3}}}, {30, "G", {"A"}, {{0, 3}, {1, 2}}}},
       {"0|1 11_A_G", "", "0|1 11_A_G"},
       20},
      {"no reference haplotype",
       3, -1,
       {{10, "A", {"G"}, {{2}, {0, 1}}}, {20, "C", {"T"}, {{2}, {0, 1}}}},
       {"0|1 11_A_G", "0|1 11_A_G"},
       10},
  };
  for (const Region& region : regions) {
    SCOPED_TRACE(region.what);
    std::vector<VCFRecord> records;
    records.reserve(region.calls.size());
    BuggyPhaser phaser(region.nHaplotypes, region.refHaplotype, &records);
    for (const Call& c : region.calls) {
      VCFRecord r;
      r.contig = "chr1";
      r.pos = c.pos;
      r.ref = Allele(c.ref);
      for (const char* a : c.alts) r.alts.emplace_back(a);
      records.push_back(r);
      phaser.add(records.back().alts, c.carriers);
    }
    phaser.phase("s");
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(phaseOf(records[i]), region.expected[i]) << "call " << i;
    EXPECT_EQ(phaser.spanTotal, region.span);
  }
}

TEST(BuggyPhaser, PhaseSetAndRepeat) {
  std::vector<VCFRecord> records(1);
  records[0].pos = 999;
  records[0].ref = Allele("A");
  records[0].alts = {Allele("G")};
  BuggyPhaser phaser(3, 0, &records);
  phaser.setEmitPhaseSet(true);
  phaser.add(records[0].alts, {{0, 2}, {1}});
  records.push_back(records[0]);
  records[1].pos = 1004;
  records[1].sampleData.clear();
  phaser.add(records[1].alts, {{0, 2}, {1}});
  phaser.phase("s");
  EXPECT_EQ(records[0].sampleData["s"]["PS"], std::vector<std::string>{"1000"});
  EXPECT_EQ(records[1].sampleData["s"]["PS"], std::vector<std::string>{"1000"});
  phaser.phase("s");  // the same labelling, the span counted again
  EXPECT_EQ(phaser.spanTotal, 10);
}

}  // namespace

// The labelling helpers of DNAModelTrain and the rows-file line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vmodel/DNAModelTrain.h"

namespace {

using namespace dnamodeltrain;

TEST(TrainRows, AllelesMatchAcrossTrailingReference) {
  struct {
    const char *rc, *ac, *rt, *at;
    bool match;
  } cases[] = {
      {"AG", "ATG", "A", "AT", true},    // insertion written with one more base
      {"A", "AT", "AG", "ATG", true},    // the other way round
      {"ACG", "A", "AC", "A", false},    // deletions of different length
      {"ACGT", "AT", "ACG", "A", true},  // deletion of CG
      {"A", "G", "A", "G", true},
      {"A", "G", "A", "T", false},
      {"A", "<DEL>", "A", "<DEL>", true},
      {"AG", "TG", "A", "T", true},
      {"AG", "TC", "A", "T", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allelesMatch(c.rc, c.ac, c.rt, c.at), c.match) << c.rc << ">" << c.ac << " vs " << c.rt << ">" << c.at;
}

TEST(TrainRows, GenotypeCountsSkipMissingAndForeignAlleles) {
  struct {
    const char* gt;
    std::vector<int> counts;
  } cases[] = {
      {"0/1", {1, 1, 0}}, {"1|1", {0, 2, 0}}, {"./.", {0, 0, 0}}, {"1/2", {0, 1, 1}},
      {"2", {0, 0, 1}},   {"0/7", {1, 0, 0}}, {"-1/1", {0, 1, 0}}, {".", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<int> counts(3, 0);
    addGenotypeCounts(c.gt, counts);
    EXPECT_EQ(counts, c.counts) << c.gt;
  }
}

TEST(TrainRows, RowsUseTheStreamDefaultNumberFormat) {
  DNAModelData enc;
  enc.configure(20220301, {}, {"DP", "QUAL", "PL_1_r", "AD_1_r"}, {"DP"});
  DNAModelData::Datum d;
  d.type = DNAModelData::kSnp;
  d.label = 2;
  d.dp = 1234567;
  d.qual = 0.00001;
  d.pl1Ratio = -0.0 / 0.0;
  d.ad1Ratio = 1.0 / 0.0;
  EXPECT_EQ(formatRow(enc, d), "2,1.23457e+06,1e-05,nan,inf");
  d.type = DNAModelData::kNoDatum;  // rows of any type but SNP use the INDEL list
  EXPECT_EQ(formatRow(enc, d), "2,1.23457e+06");
}

}  // namespace

// scripts/model_quality_score.py, the judge of scripts/model-quality: a
// table of calls, each as the caller wrote it and as a model rewrote it,
// against a donor's truth.  The unit is the allele a call's genotype
// carries, so a 1/2 call that the model rewrote to 0/1 counts one allele
// (and the caller's 1/2 two); the QUAL cut takes whole groups of equal QUAL
// until it has as many true alleles as the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::quote;

const std::string kScorer =
    std::filesystem::path(__FILE__).parent_path().string() + "/../../../../scripts/model_quality_score.py";

std::string vcf(const std::vector<std::string>& records) {
  std::string text =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=10000>\n##FILTER=<ID=MLrejected,Description=\"r\">\n"
      "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"p\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tdonor\n";
  for (const std::string& r : records) text += "chr1\t" + r + "\n";
  return text;
}

TEST(ModelQualityScore, EachMethodIsJudgedByTheAllelesItsGenotypesCarry) {
  struct Case {
    const char* site;    // POS, REF, ALT, QUAL
    const char* called;  // the caller's genotype
    const char* scored;  // FILTER and genotype as the model wrote them
    const char* judged;  // kept, true/called alleles as the model wrote it, and as called
  };
  const Case cases[] = {
      // A noise allele beside a true one: the model's 0/1 drops it.
      {"100\t.\tA\tG,C\t90", "1/2", ".\t0/1", "1\t1/1\t1/2"},
      // Both alleles of a 1|2 site; the model keeps one of them.
      {"200\t.\tC\tT,G\t80", "1/2", ".\t0/2", "1\t1/1\t2/2"},
      // An insertion written with a trailing reference base.
      {"300\t.\tAC\tATC\t70", "0/1", ".\t0/1", "1\t1/1\t1/1"},
      // An allele of the site that this donor does not carry.
      {"400\t.\tG\tC\t60", "0/1", "MLrejected\t0/1", "0\t0/1\t0/1"},
      // The model keeps the noise allele and drops the true one.
      {"500\t.\tT\tA,C\t50", "1/2", ".\t0/2", "1\t0/1\t1/2"},
      // A true allele at the wrong zygosity is a true call.
      {"600\t.\tC\tG\t40", "0/1", "MLrejected\t0/1", "0\t1/1\t1/1"},
      // A false call and a genotype naming no allele, at one QUAL.
      {"700\t.\tA\tT\t30", "0/1", ".\t0/1", "1\t0/1\t0/1"},
      {"800\t.\tG\tA\t30", "./.", ".\t./.", "1\t1/1\t1/1"},
  };
  testutil::TempDir dir;
  std::vector<std::string> called, scored, want;
  for (const Case& c : cases) {
    called.push_back(std::string(c.site) + "\t.\t.\tGT\t" + c.called);
    const std::string s(c.scored);
    scored.push_back(std::string(c.site) + "\t" + s.substr(0, s.find('\t')) + "\tML_PROB=0.5\tGT" +
                     s.substr(s.find('\t')));
    const std::string site(c.site);
    want.push_back(site + "\t" + c.judged);
  }
  testutil::writeFile(dir / "calls.vcf", vcf(called));
  testutil::writeFile(dir / "scored.vcf", vcf(scored));
  testutil::writeFile(dir / "truth.vcf", vcf({"100\t.\tA\tG\t.\t.\t.\tGT\t1|1", "200\t.\tC\tT,G\t.\t.\t.\tGT\t1|2",
                                              "300\t.\tA\tAT\t.\t.\t.\tGT\t0|1", "400\t.\tG\tC,T\t.\t.\t.\tGT\t0|2",
                                              "500\t.\tT\tA\t.\t.\t.\tGT\t0|1", "600\t.\tC\tG\t.\t.\t.\tGT\t1|1",
                                              "800\t.\tG\tA\t.\t.\t.\tGT\t0|1"}));
  const std::string judged = dir / "judged.tsv";
  testutil::ToolRun r = testutil::runTool("/usr/bin/python3 " + quote(kScorer) + " " + quote(dir / "scored.vcf") +
                                          " " + quote(dir / "calls.vcf") + " " + quote(dir / "truth.vcf") + " " +
                                          quote(judged));
  // The model keeps 6 alleles, 4 true; the cut reaches 4 true alleles at
  // QUAL 70 with 5: the model is less precise, and the scorer says so.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "truth alleles 8\n"
            "model   calls 6 alleles 6 true 4 recall 0.5000 precision 0.6667\n"
            "QUAL>=70.00 calls 3 alleles 5 true 4 recall 0.5000 precision 0.8000\n");
  std::vector<std::string> got;
  for (const std::string& line : testutil::lines(testutil::readFile(judged))) {
    // POS, REF, ALTs, QUAL, judgements: the table's columns without ID.
    auto f = testutil::fields(line, '\t');
    ASSERT_EQ(f.size(), 7u) << line;
    got.push_back(f[0] + "\t.\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5] + "\t" + f[6]);
  }
  EXPECT_EQ(got, want);

  // A model that drops the noise alleles and rejects the false calls: the cut
  // needs the tie at QUAL 30 for its seventh true allele and takes both.
  const char* better[] = {".\t0/1", ".\t1/2", ".\t0/1", "MLrejected\t0/1",
                          ".\t0/1", ".\t0/1", "MLrejected\t0/1", ".\t./."};
  for (size_t i = 0; i < scored.size(); ++i) {
    const std::string b(better[i]);
    scored[i] = std::string(cases[i].site) + "\t" + b.substr(0, b.find('\t')) + "\tML_PROB=0.5\tGT" + b.substr(b.find('\t'));
  }
  testutil::writeFile(dir / "scored.vcf", vcf(scored));
  r = testutil::runTool("/usr/bin/python3 " + quote(kScorer) + " " + quote(dir / "scored.vcf") + " " +
                        quote(dir / "calls.vcf") + " " + quote(dir / "truth.vcf"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "truth alleles 8\n"
            "model   calls 6 alleles 7 true 7 recall 0.8750 precision 1.0000\n"
            "QUAL>=30.00 calls 8 alleles 11 true 7 recall 0.8750 precision 0.6364\n");

  // Files whose records differ are refused.
  called[2] = "300\t.\tAC\tATT\t70\t.\t.\tGT\t0/1";
  testutil::writeFile(dir / "calls.vcf", vcf(called));
  r = testutil::runTool("/usr/bin/python3 " + quote(kScorer) + " " + quote(dir / "scored.vcf") + " " +
                        quote(dir / "calls.vcf") + " " + quote(dir / "truth.vcf"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("differ at chr1:300"), std::string::npos) << r.err;
}

}  // namespace

// Germalyx's option and input errors, each with its message, and what its
// help prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::RunResult;
using namespace testutil::fixture;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";

// Every case is a refused run: the driver must exit nonzero, print the case's message on stderr
// and leave no o.vcf behind.
TEST(GermalyxOptions, ErrorsNameTheCause) {
  // Options before the algorithm's name go in `global`, the algorithm's own go in `algo`, and
  // runAlgo is handed them separately.
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> algo;
    // The message is found as a substring, so "Germalyx: kmer size list " also matches the error
    // for an empty list.
    std::string message;
  };
  // The reference and one sample; the cases that drop either one give their own global list
  // instead.
  const std::vector<std::string> inputs{"-r", kRef, "-i", kSample1};
  const std::vector<Case> cases = {
      {inputs, {"--var_type", "snp,foo", "o.vcf"}, "Germalyx: unknown variant type foo"},
      {inputs, {"--kmer_sizes", "", "o.vcf"}, "Germalyx: kmer size list "},
      {inputs, {"--kmer_sizes", "10,1a", "o.vcf"}, "Germalyx: kmer size list 10,1a"},
      {inputs, {"--ploidy", "0", "o.vcf"}, "Germalyx: invalid ploidy 0"},
      {inputs, {"--ploidy", "1", "--phasing", "1", "o.vcf"}, "Germalyx: phasing is only support for diploid samples"},
      {inputs, {"--min_base_qual", "256", "o.vcf"}, "Germalyx: invalid min_base_qual 256"},
      {inputs, {"--min_base_qual_asm", "-1", "o.vcf"}, "Germalyx: invalid min_base_qual_asm -1"},
      {inputs, {"--pcr_indel_model", "sometimes", "o.vcf"}, "Germalyx: invalid PCR indel model sometimes"},
      {inputs, {"--emit_mode", "gvcf", "--given", kTruth, "o.vcf"},
       "Germalyx: cannot specify a given vcf in gvcf emit mode"},
      {inputs, {"--apply", "s.vcf.gz", "o.vcf"}, "Germalyx: cannot apply with a model"},
      {inputs, {"--bogus", "o.vcf"}, "Germalyx: unknown option"},
      {inputs, {}, "Germalyx: missing output file"},
      {inputs, {"a.vcf", "b.vcf"}, "Germalyx: extra argument after output"},
      {{"-r", kRef}, {"o.vcf"}, "Germalyx: Missing bam input"},
      {{"-i", kSample1}, {"o.vcf"}, "Germalyx: Missing reference"},
      {inputs, {"--merge", "o.vcf", "p.vcf"}, "Germalyx: --merge must not have input reference or bam files"},
      {{}, {"--merge", "o.vcf"}, "Germalyx: no partial files for merge"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> algo = c.algo;
    // Each argument longer than four characters that ends in ".vcf" is moved into the temporary
    // folder, so "o.vcf" becomes dir/o.vcf, where the check below looks; "s.vcf.gz" ends otherwise
    // and stays as written.
    for (std::string& a : algo)
      if (a.size() > 4 && a.compare(a.size() - 4, 4, ".vcf") == 0) a = dir / a;
    const RunResult r = testutil::runAlgo(kDriver, c.global, "Germalyx", algo);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Only o.vcf is checked, so the outputs a.vcf, b.vcf and p.vcf of other cases are not looked
    // for.
    EXPECT_FALSE(testutil::exists(dir / "o.vcf")) << c.message;
  }
}

// The help text is read from stderr.
TEST(GermalyxOptions, HelpListsItsOwnOptions) {
  const RunResult r = testutil::run({kDriver, "-h", "--algo", "Germalyx"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"--var_type", "snp, indel or bnd (default: snp,indel)", "--trim_adaptor",
                           "--trim_large_insert", "--filter_chimeric_reads", "(applicable only to diploid samples)"})
    EXPECT_NE(r.err.find(text), std::string::npos) << text;
  // These options are still accepted, as the run tests use them, but the help must not print them.
  for (const char* hidden : {"--apply", "--trim_str_errors", "--min_base_qual_asm"})
    EXPECT_EQ(r.err.find(hidden), std::string::npos) << hidden;
}

}  // namespace

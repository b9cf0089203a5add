// Germalyx on the 1 Mb chr20 germline set (planted SNVs and 1-30 base
// indels on real sequence, art_illumina 2x150 at 30x, bwa mem) beside
// bcftools and freebayes on the same reads.  Making the set and calling it
// take minutes: the test runs only as the long test germalyx_germline_set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "algo/vcall/germline_testutil.h"
#include "testutil.h"

namespace {

using testutil::quote;

TEST(GermalyxChr20Set, AtLeastAsAccurateAsBcftoolsAndFreebayes) {
  const char* on = std::getenv("VQ_GERMALYX_SET_TESTS");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "runs as the long test germalyx_germline_set";
  for (const char* tool : {"art_illumina", "bwa", "samtools", "bcftools", "bgzip", "tabix", "freebayes"})
    if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  VQ_SKIP_WITHOUT(testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz"));
  int status = 0;
  const std::string made = testutil::shell(quote(germline::kScripts + "/make-germline-set") + " --chr20 2>&1", &status);
  ASSERT_EQ(status, 0) << made;
  const std::string set = testutil::lines(made).back();
  testutil::TempDir dir;
  const std::string out = dir / "calls.vcf.gz";
  const testutil::RunResult r = testutil::runAlgo(std::string(VQ_BUILD_DIR) + "/driver",
                                                  {"-r", set + "/ref.fa", "-i", set + "/donor.bam", "-t", "8"},
                                                  "Germalyx", {out});
  ASSERT_EQ(r.status, 0) << r.err;
  // SNV F1 >= 0.999, indel F1 >= 0.98 and above both peers', genotypes
  // right for 99.5% of the matches.
  const testutil::ToolRun check = testutil::runTool(
      germline::kPython + " " + quote(germline::kScripts + "/compare-germline") +
      " --check --name Germalyx --indel-f1 0.98 --gt-share 0.995 " + quote(set) + " " + quote(out));
  std::cout << check.out;
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace

// DUDOvover on the simulated cohorts (scripts/make-cohort-set: a trio over
// 1 Mb of chr20 and 20 donors over 150 kb, at 30x, made once and kept), in
// shard mode and streaming: scripts/compare-cohort --check calls each donor
// alone with Rivozidiza, genotypes the gVCFs jointly and the first donor's
// alone, and holds the outputs against bcftools (view, norm -c e,
// +fill-tags, no site twice), each donor's own calls, the truth and
// bcftools' joint calls.
// The set and the runs take minutes: they run as the long test
// dudovover_cohort, which sets VQ_DUDOVOVER_COHORT_TESTS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "germline_testutil.h"
#include "testutil.h"

namespace {

using germline::kPython;
using germline::kScripts;
using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";

// The folder of a cohort set ("trio" or "cohort"), made on first use.
std::string cohortSet(const std::string& kind) {
  int status = 0;
  const std::string out = testutil::shell(quote(kScripts + "/make-cohort-set") + " " + kind + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  const auto lines = testutil::lines(out);
  return lines.empty() ? std::string() : lines.back();
}

// Joint genotypes as each donor's own confident calls (>= 99%), recall and
// genotype share at least those of the own calls and of bcftools, the first
// donor's gVCF alone giving back its QUAL >= 30 calls, and clean outputs:
// compare-cohort --check says whether each holds.
TEST(DudovoverCohort, JointCallsMeetEveryGoal) {
  const char* on = std::getenv("VQ_DUDOVOVER_COHORT_TESTS");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "runs as the long test dudovover_cohort";
  for (const char* tool : {"art_illumina", "bwa", "samtools", "bcftools", "bgzip", "tabix"})
    if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  VQ_SKIP_WITHOUT(testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz"));
  const struct {
    const char* set;
    int ioThreads;
  } cases[] = {{"trio", 0}, {"trio", 4}, {"cohort", 0}, {"cohort", 4}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.set) + (c.ioThreads ? ", streaming" : ", shard mode");
    SCOPED_TRACE(what);
    const std::string set = cohortSet(c.set);
    ASSERT_FALSE(set.empty());
    const testutil::ToolRun r = testutil::runTool(kPython + " " + quote(kScripts + "/compare-cohort") +
                                                  " --check --driver " + quote(kDriver) + " --io_threads " +
                                                  std::to_string(c.ioThreads) + " " + quote(set));
    std::cout << what << ":\n" << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

}  // namespace

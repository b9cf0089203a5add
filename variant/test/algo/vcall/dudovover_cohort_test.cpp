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

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <map>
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

// Skips unless run as the long test, or without the tools or the real
// sequence the sets are made from.
#define VQ_COHORT_SETS_ONLY()                                                                          \
  do {                                                                                                 \
    const char* on = std::getenv("VQ_DUDOVOVER_COHORT_TESTS");                                         \
    if (!on || std::string(on) != "1") GTEST_SKIP() << "runs as the long test dudovover_cohort";       \
    for (const char* tool : {"art_illumina", "bwa", "samtools", "bcftools", "bgzip", "tabix"})         \
      if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";                      \
    VQ_SKIP_WITHOUT(testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz"));                  \
  } while (0)

// Runs compare-cohort --check with `driver` on a set.  The donors' own calls
// are made once per set and shared by the runs (every driver here calls them
// with the same build), so each run differs in its joint genotyping alone.
testutil::ToolRun compareCohort(const std::string& driver, int ioThreads, const std::string& set) {
  static std::map<std::string, testutil::TempDir> work;
  return testutil::runTool(kPython + " " + quote(kScripts + "/compare-cohort") + " --check --driver " + quote(driver) +
                           " --io_threads " + std::to_string(ioThreads) + " --work " + quote(work[set].path()) + " " +
                           quote(set));
}

// Joint genotypes as each donor's own confident calls (>= 99%), recall and
// genotype share at least those of the own calls and of bcftools, the first
// donor's gVCF alone giving back its QUAL >= 30 calls, and clean outputs:
// compare-cohort --check says whether each holds.
TEST(DudovoverCohort, JointCallsMeetEveryGoal) {
  VQ_COHORT_SETS_ONLY();
  const struct {
    const char* set;
    int ioThreads;
  } cases[] = {{"trio", 0}, {"trio", 4}, {"cohort", 0}, {"cohort", 4}};
  for (const auto& c : cases) {
    const std::string what = std::string(c.set) + (c.ioThreads ? ", streaming" : ", shard mode");
    SCOPED_TRACE(what);
    const std::string set = cohortSet(c.set);
    ASSERT_FALSE(set.empty());
    const testutil::ToolRun r = compareCohort(kDriver, c.ioThreads, set);
    std::cout << what << ":\n" << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// The check fails when the joint genotypes are damaged: a driver that turns
// the first donor's heterozygous calls homozygous at every fifth joint
// record (leaving AC as it was) fails the agreement with the own calls, the
// genotype share and the AC check.
TEST(DudovoverCohort, CheckFailsOnDamagedJointGenotypes) {
  VQ_COHORT_SETS_ONLY();
  const std::string set = cohortSet("trio");
  ASSERT_FALSE(set.empty());
  testutil::TempDir dir;
  const std::string damaging = dir / "driver";
  testutil::writeFile(damaging, "#!/bin/bash\n" + quote(kDriver) +
                                    " \"$@\" || exit\n"
                                    "for out in \"$@\"; do [[ $out == */joint.vcf.gz ]] && break; done\n"
                                    "[[ $out == */joint.vcf.gz ]] || exit 0\n"
                                    "zcat \"$out\" | awk -F '\\t' -v OFS='\\t' '!/^#/ && ++n % 5 == 0 && $10 ~ /^0\\/1/ "
                                    "{ $10 = \"1/1\" substr($10, 4) } { print }' | bgzip > \"$out.tmp\"\n"
                                    "mv \"$out.tmp\" \"$out\" && tabix -f -p vcf \"$out\"\n");
  ASSERT_EQ(chmod(damaging.c_str(), 0755), 0);
  const testutil::ToolRun r = compareCohort(damaging, 0, set);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const char* goal : {"goal joint genotype as single call (GQ >= 20): ", "goal genotype share at least single's: ",
                           "goal joint: AC, AN, AF as bcftools +fill-tags computes them: NO"}) {
    const auto at = r.out.find(goal);
    ASSERT_NE(at, std::string::npos) << goal << "\n" << r.out;
    EXPECT_NE(r.out.substr(at, r.out.find('\n', at) - at).find(" NO"), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("goal lone gVCF gives back its QUAL >= 30 calls: 1.0000"), std::string::npos) << r.out;
}

}  // namespace

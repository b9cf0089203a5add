// Annotations of the test pileup caller against an independent recomputation
// from the same reads and reference (annotation_oracle.py beside this file):
// depths and mapping qualities from pysam with the trimmed read window,
// allele depths and strand tables from bcftools mpileup, Fisher tests and
// rank sums from scipy, GC and repeat keys from a scan of the reference.
// Every emitted site is checked, for each kind of evidence the caller can
// hand to the annotators.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/vcall/annotation_oracle.py";
const std::string kData = VQ_TEST_DATA;
const std::string kPython = "/usr/bin/python3";

// The caller annotates against its step window; the oracle needs its length.
const char* const kStep = "1000";

using testutil::quote;

struct Input {
  std::string ref;
  std::vector<std::string> bams;
};

Input simulated() { return {kData + "/ref/ref.fa", {kData + "/reads/sample1.bam", kData + "/reads/sample2.bam"}}; }

Input freebayesTiny() {
  return {testutil::realData("freebayes-tiny/q.fa"), {testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam")}};
}

// What the oracle printed: site count, per key the values compared and the
// sites where both sides leave the key out, and the disagreements.
struct Report {
  int sites = -1;
  int trimmed = -1;
  std::map<std::string, std::pair<int, int>> keys;
  std::vector<std::string> mismatches;
};

Report parseReport(const std::string& text) {
  Report r;
  for (const std::string& line : testutil::lines(text)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "sites") {
      in >> r.sites;
    } else if (word == "trimmed") {
      in >> r.trimmed;
    } else if (word == "compared") {
      std::string key, absent;
      int values = 0, missing = 0;
      in >> key >> values >> absent >> missing;
      r.keys[key] = {values, missing};
    } else {
      r.mismatches.push_back(line);
    }
  }
  return r;
}

// Runs the caller with the given evidence on the input and the oracle on
// its output.  Without mpileup the oracle leaves out AD, FS and SOR.
Report callAndCheck(const Input& input, const std::string& evidence, bool mpileup) {
  testutil::TempDir dir;
  const std::string out = dir / "out.vcf.gz";
  std::vector<std::string> args{kDriver, "-r", input.ref};
  for (const std::string& bam : input.bams) {
    args.push_back("-i");
    args.push_back(bam);
  }
  for (const char* a : {"--traverse_param", "1000000/1000", "--algo", "_PileupCall", "--evidence"}) args.push_back(a);
  args.push_back(evidence);
  args.push_back("--annotation");
  args.push_back("UDP,GC,ReadPosEndDist,NBQ,RU,RPA,STR");
  args.push_back(out);
  const testutil::RunResult run = testutil::run(args);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> words{kPython, quote(kOracle), "--ref", quote(input.ref), "--vcf", quote(out),
                                 "--evidence", evidence, "--step", kStep};
  if (!mpileup) words.push_back("--no-mpileup");
  for (const std::string& bam : input.bams) words.push_back(quote(bam));
  std::string command;
  for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
  const testutil::ToolRun oracle = testutil::runTool(command);
  EXPECT_EQ(oracle.status, 0) << command << "\n" << oracle.err;
  return parseReport(oracle.out);
}

bool haveOracleTools() {
  return testutil::shell(kPython + " -c 'import pysam, numpy, scipy' >/dev/null 2>&1 && echo ok") == "ok\n";
}

struct Case {
  const char* what;
  Input (*input)();
  const char* evidence;
  // Keys the oracle must have compared values of at some site; every other
  // key of the report must be absent on both sides everywhere.
  std::vector<std::string> valued;
  // Every other pair of the first input gets fragments of 60 bases, so the
  // trimmed read window decides which reads count.  bcftools counts the
  // bases past a fragment's end, so AD, FS and SOR are left out then.
  bool shortFragments = false;
};

const std::vector<std::string> kDepthKeys{"DP", "UDP", "MQ", "MQ0", "GC", "ReadPosEndDist", "NBQ",
                                          "BaseQRankSum", "MQRankSum", "ReadPosRankSum"};

std::vector<std::string> with(std::vector<std::string> keys, const std::vector<std::string>& more) {
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

TEST(AnnotationOracle, EverySiteMatchesIndependentComputation) {
  if (!haveOracleTools()) {
    GTEST_SKIP() << kPython << " without pysam, numpy or scipy (install python3-pysam, python3-numpy, python3-scipy)";
  }
  const Case cases[] = {
      {"two samples, pileup", simulated, "pileup", with(kDepthKeys, {"AD", "FS", "SOR"})},
      {"two samples, clips", simulated, "clips", with(kDepthKeys, {"ClippingRankSum"})},
      {"two samples, pileup and clips", simulated, "both", with(kDepthKeys, {"FS", "SOR"})},
      {"two samples, short fragments, pileup", simulated, "pileup", kDepthKeys, true},
      {"freebayes-tiny, pileup", freebayesTiny, "pileup", with(kDepthKeys, {"AD", "FS", "SOR"})},
      {"freebayes-tiny, clips", freebayesTiny, "clips", with(kDepthKeys, {"ClippingRankSum"})},
  };
  testutil::AbsentData absent;
  for (const Case& c : cases) {
    Input input = c.input();
    std::vector<std::string> files{input.ref};
    files.insert(files.end(), input.bams.begin(), input.bams.end());
    if (!absent.have(files)) continue;
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    if (c.shortFragments) {
      const std::string derived = dir / "short.bam";
      const testutil::ToolRun made = testutil::runTool(kPython + " " + quote(kOracle) + " --derive-short-fragments " +
                                                       quote(input.bams[0]) + " " + quote(derived));
      ASSERT_EQ(made.status, 0) << made.err;
      input.bams[0] = derived;
    }
    const Report r = callAndCheck(input, c.evidence, !c.shortFragments);
    ASSERT_GT(r.sites, 0);
    if (c.shortFragments) EXPECT_GT(r.trimmed, 10);
    else EXPECT_EQ(r.trimmed, 0);
    std::string counts;
    for (const auto& [key, n] : r.keys) {
      // Every key is decided at every site (AD for every sample of it):
      // compared, or absent on both sides.
      EXPECT_EQ(n.first + n.second, r.sites * (key == "AD" ? int(input.bams.size()) : 1)) << key;
      counts += " " + key + "=" + std::to_string(n.first);
      bool expectValues = false;
      for (const std::string& k : c.valued) expectValues = expectValues || k == key;
      if (expectValues) EXPECT_GT(n.first, 0) << key << " never written";
      else EXPECT_EQ(n.first, 0) << key << " written";
    }
    for (const std::string& k : c.valued) EXPECT_EQ(r.keys.count(k), 1u) << k << " not checked";
    for (const std::string& m : r.mismatches) ADD_FAILURE() << m;
    std::printf("[ oracle   ] %s: %d sites, values compared:%s\n", c.what, r.sites, counts.c_str());
  }
  VQ_SKIP_IF_ABSENT(absent);
}

}  // namespace

// The eight read metrics in one run write what each writes alone: one pass
// over the reads feeds them all, and no metric sees another's reads or
// options.  And a run that fails leaves none of its metric tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "algo/metrics/metrics_testutil.h"

namespace {

struct Metric {
  const char* algo;
  std::vector<const char*> files;  // output names; GCBias writes its summary first
};

const std::vector<Metric> kEight = {
    {"AlignmentStat", {"aln.txt"}},
    {"InsertSizeMetricAlgo", {"is.txt"}},
    {"GCBias", {"gcs.txt", "gc.txt"}},
    {"MeanQualityByCycle", {"mq.txt"}},
    {"QualDistribution", {"qd.txt"}},
    {"BaseDistributionByCycle", {"bd.txt"}},
    {"QualityYield", {"qy.txt"}},
    {"WgsMetricsAlgo", {"wgs.txt"}},
};

// The segment of one metric writing into `dir`.
std::vector<std::string> segment(const Metric& m, const std::string& dir) {
  std::vector<std::string> s{"--algo", m.algo};
  if (m.files.size() == 2) s.insert(s.end(), {"--summary", dir + "/" + m.files[0]});
  s.push_back(dir + "/" + m.files.back());
  return s;
}

TEST(ReadMetricsTogether, EightInOneRunEqualEachAlone) {
  testutil::TempDir dir;
  const std::vector<std::string> input = {metrics::kDriver,        "-r", testutil::fixture::kRef, "-i",
                                          testutil::fixture::kSample1, "-i", metrics::kMixedBam};
  std::vector<std::string> together = input;
  together.insert(together.end(), {"-t", "4", "--traverse_param", "7919/101"});
  std::filesystem::create_directories(dir / "together");
  for (const Metric& m : kEight) {
    const std::vector<std::string> s = segment(m, dir / "together");
    together.insert(together.end(), s.begin(), s.end());
  }
  testutil::RunResult r = testutil::run(together);
  ASSERT_EQ(r.status, 0) << r.err;

  for (const Metric& m : kEight) {
    SCOPED_TRACE(m.algo);
    const std::string alone = dir / m.algo;
    std::filesystem::create_directories(alone);
    std::vector<std::string> args = input;
    args.insert(args.end(), {"-t", "1"});
    const std::vector<std::string> s = segment(m, alone);
    args.insert(args.end(), s.begin(), s.end());
    r = testutil::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : m.files) {
      const std::string one = metrics::body(alone + "/" + file);
      EXPECT_NE(one.find('\n'), std::string::npos) << file;
      EXPECT_EQ(metrics::body(dir / "together" + "/" + file), one) << file;
    }
  }
}

// A run that fails leaves no table behind: not the tables a metric had
// begun before its own set-up failed, nor those of metrics set up before it.
TEST(MetricOutputs, FailedRunLeavesNoTable) {
  testutil::TempDir dir;
  const std::string out = dir / "out";
  const std::string missing = dir / "absent.bed";
  const std::vector<std::string> wgs = {"--algo", "WgsMetricsAlgo", dir / "wgs.txt"};
  const std::vector<std::vector<std::string>> failing = {
      {"--algo", "HsMetricAlgo", "--targets_list", missing, out},
      {"--algo", "CoverageMetrics", "--gene_list", missing, out},
      {"--algo", "SequenceArtifactMetricsAlgo", "--dbsnp", dir / "absent.vcf.gz", out},
      {"--algo", "CollectVCMetrics", "--dbsnp", testutil::fixture::kData + "/ref/truth.vcf.gz", out},
      {"--algo", "GCBias", "--summary", dir / "gcs.txt", "--bogus", out},
  };
  for (const std::vector<std::string>& segment : failing) {
    SCOPED_TRACE(segment[1]);
    std::vector<std::string> args = {metrics::kDriver, "-r", testutil::fixture::kRef, "-i",
                                     testutil::fixture::kSample1};
    args.insert(args.end(), wgs.begin(), wgs.end());
    args.insert(args.end(), segment.begin(), segment.end());
    const testutil::RunResult r = testutil::run(args);
    EXPECT_NE(r.status, 0) << r.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  }
}

}  // namespace

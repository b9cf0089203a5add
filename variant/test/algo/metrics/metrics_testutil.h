// Helpers of the metric algorithms' tests: the data sets they run on,
// picard (the oracle) on the same reads, and scripts/compare-metrics, which
// joins one of our metric tables with picard's by column name and compares
// them with per-column tolerances.
#pragma once

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef VQ_TEST_ROOT_DIR
#define VQ_TEST_ROOT_DIR VQ_TEST_DATA "/.."
#endif
#include "algo/vcall/germline_testutil.h"
#include "testutil.h"

namespace metrics {

using testutil::quote;

inline const std::string kScripts = std::string(VQ_TEST_DATA) + "/../../../scripts";
inline const std::string kPython = "/usr/bin/python3";
inline const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";

// The fixture made for the metrics (scripts/make-fixtures, on ref/ref.fa):
// QC-failed, duplicate-flagged and unpaired reads, adapter read-through,
// chimeric pairs, FR, RF and tandem pairs, reads of 50 to 150 bases.
inline const std::string kMixedBam = testutil::fixture::kData + "/metrics/mixed.bam";

// Real reads outside the repository (tests skip without them).
inline const std::string kTinyBam = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
inline const std::string kTinyRef = testutil::realData("freebayes-tiny/q.fa");
inline const std::string kSmallSource = testutil::realData("nucleus/NA12878_small.bam");
inline const std::string kSmallRef = testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz");
inline const std::string kStatRef = testutil::samtoolsTestData("stat/test.fa");

// One set of reads with its reference.
struct DataSet {
  std::string name;
  std::string ref;
  std::vector<std::string> bams;  // given to one run together
};

// NA12878_small as a BAM the driver takes (with @HD, chr20 alone), written
// under `dir`; empty when the source is absent.
inline std::string smallBam(const testutil::TempDir& dir) {
  if (!testutil::exists(kSmallSource) || !testutil::exists(kSmallRef)) return "";
  const std::string bam = dir / "NA12878_small.bam";
  if (!testutil::exists(bam)) germline::na12878SmallCopy(kSmallRef, kSmallSource, bam);
  return bam;
}

// samtools-test's stat/*.sam whose contigs test.fa holds (name and length),
// each sorted into an indexed BAM under `dir`, in name order.
inline std::vector<std::string> statBams(const testutil::TempDir& dir) {
  std::vector<std::string> out;
  const std::string folder = testutil::samtoolsTestData("stat");
  if (!testutil::exists(kStatRef + ".fai")) return out;
  std::set<std::string> contigs;
  for (const std::string& l : testutil::lines(testutil::readFile(kStatRef + ".fai"))) {
    const auto f = testutil::fields(l);
    contigs.insert("SN:" + f[0] + "\tLN:" + f[1]);
  }
  std::vector<std::string> sams;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".sam") sams.push_back(e.path().string());
  std::sort(sams.begin(), sams.end());
  for (const std::string& sam : sams) {
    bool onRef = true, anySq = false;
    for (const std::string& l : testutil::lines(testutil::readFile(sam))) {
      if (l.rfind("@SQ\t", 0) != 0) continue;
      anySq = true;
      onRef = onRef && contigs.count(l.substr(4)) > 0;
    }
    if (!anySq || !onRef) continue;
    const std::string bam = dir / (std::filesystem::path(sam).stem().string() + ".bam");
    testutil::quietTool("samtools sort --no-PG -o " + quote(bam) + " " + quote(sam) + " && samtools index " +
                        quote(bam));
    out.push_back(bam);
  }
  return out;
}

// Every data set the concordance tests run on whose files are present: the
// fixtures (sample1 and sample2 alone and together, the metrics fixture),
// freebayes-tiny, NA12878_small and each usable samtools-test stat SAM.
// Absent real data is noted in `absent`.
inline std::vector<DataSet> dataSets(const testutil::TempDir& dir, testutil::AbsentData& absent) {
  using namespace testutil::fixture;
  std::vector<DataSet> sets = {
      {"sample1", kRef, {kSample1}},
      {"sample2", kRef, {kSample2}},
      {"sample1+sample2", kRef, {kSample1, kSample2}},
      {"mixed", kRef, {kMixedBam}},
  };
  if (absent.have({kTinyBam, kTinyRef})) sets.push_back({"freebayes-tiny", kTinyRef, {kTinyBam}});
  if (absent.have({kSmallSource, kSmallRef})) sets.push_back({"NA12878_small", kSmallRef, {smallBam(dir)}});
  if (absent.have({kStatRef})) {
    for (const std::string& bam : statBams(dir))
      sets.push_back({"stat/" + std::filesystem::path(bam).stem().string(), kStatRef, {bam}});
  }
  return sets;
}

// picard's launcher, empty when picard is not installed.
inline std::string picardProgram() { return germline::picardProgram(); }

// A copy of `fasta` under `dir` with the sequence dictionary picard wants
// beside it (both names it looks for); the .fai (and .gzi) come along.
inline std::string picardReference(const std::string& fasta, const testutil::TempDir& dir) {
  const std::filesystem::path source(fasta);
  const std::string copy = dir / source.filename().string();
  if (testutil::exists(copy)) return copy;
  for (const char* suffix : {"", ".fai", ".gzi"}) {
    if (testutil::exists(fasta + suffix)) std::filesystem::create_symlink(fasta + suffix, copy + suffix);
  }
  std::string stem = source.filename().string();
  for (const char* ext : {".gz", ".fasta", ".fa", ".fna"}) {
    if (stem.size() > std::string(ext).size() && stem.ends_with(ext)) stem.resize(stem.size() - std::string(ext).size());
  }
  testutil::quietTool("samtools dict -o " +
                      quote(dir / (stem + ".dict")) + " " + quote(fasta) + " && cp " + quote(dir / (stem + ".dict")) +
                      " " + quote(copy + ".dict"));
  return copy;
}

// Runs one picard program with NAME=VALUE arguments (I=, O=, R=, ...),
// with a quiet log; the result holds its exit status and standard error.
inline testutil::ToolRun picard(const std::string& program, const std::vector<std::string>& args) {
  std::string command = picardProgram() + " " + program + " VERBOSITY=WARNING QUIET=true";
  for (const std::string& a : args) command += " " + quote(a);
  return testutil::runTool(command);
}

// Input arguments for picard: one I= per BAM.
inline std::vector<std::string> picardInputs(const std::vector<std::string>& bams) {
  std::vector<std::string> out;
  for (const std::string& b : bams) out.push_back("I=" + b);
  return out;
}

// The outcome of scripts/compare-metrics: status 0 when the tables agree,
// 1 on a mismatch, 2 when a file could not be read; the report lists every
// difference.
struct Comparison {
  int status = -1;
  std::string report;
};

// Compares our metric file with picard's; `options` go to the script as
// they are (--kind is, --tol COL=X, --missing-zero, ...).
inline Comparison compareMetrics(const std::string& ours, const std::string& picardFile,
                                 const std::vector<std::string>& options = {}) {
  std::string command = kPython + " " + quote(kScripts + "/compare-metrics");
  for (const std::string& o : options) command += " " + quote(o);
  command += " " + quote(ours) + " " + quote(picardFile);
  const testutil::ToolRun r = testutil::runTool(command);
  return {r.status, command + "\n" + r.out + r.err};
}

// Global options of runs that must write the same tables: thread counts,
// traversal steps and steal policies, the first one a single thread.
inline const std::vector<std::pair<std::string, std::vector<std::string>>> kTraversalVariants = {
    {"t1", {"-t", "1"}},
    {"t2", {"-t", "2"}},
    {"t8", {"-t", "8"}},
    {"big", {"-t", "8", "--traverse_param", "1000000/1000"}},
    {"mid", {"-t", "3", "--traverse_param", "20000/500"}},
    {"odd", {"-t", "8", "--traverse_param", "7919/101"}},
    {"least", {"-t", "4", "--traverse_param", "7919/101", "--inter_traverse_group_steal_policy", "least",
               "--intra_traverse_group_steal_policy", "first"}},
    {"most", {"-t", "4", "--traverse_param", "7919/101", "--inter_traverse_group_steal_policy", "most",
              "--intra_traverse_group_steal_policy", "last"}},
    {"random", {"-t", "4", "--traverse_param", "7919/101", "--inter_traverse_group_steal_policy", "random",
                "--intra_traverse_group_steal_policy", "random"}},
};

// A metric file without its first line, the command line, which differs
// between runs that must otherwise write the same bytes.
inline std::string body(const std::string& path) {
  const std::string text = testutil::readFile(path);
  if (text.rfind("#VarqolinCommandLine: ", 0) != 0) return text;
  const size_t eol = text.find('\n');
  return eol == std::string::npos ? std::string() : text.substr(eol + 1);
}

}  // namespace metrics

// Expects our metric file and picard's to agree, showing the differences.
// Options for the script may follow as a braced list: {"--kind", "is"}.
#define VQ_EXPECT_METRICS_AGREE(ours, picardFile, ...)                                                              \
  do {                                                                                                              \
    const ::metrics::Comparison vqCmp_ = ::metrics::compareMetrics(ours, picardFile __VA_OPT__(, ) __VA_ARGS__); \
    EXPECT_EQ(vqCmp_.status, 0) << vqCmp_.report;                                                 \
  } while (0)

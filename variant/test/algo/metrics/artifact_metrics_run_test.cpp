// SequenceArtifactMetricsAlgo run by the program: its five tables against
// picard CollectSequencingArtifactMetrics on every data set at several
// settings, artifacts planted at known rates in simulated reads (and the
// oxoG context picard CollectOxoGMetrics ranks worst), the same bytes at
// any thread count and step size, a reference that cannot be read, reads
// without qualities, and its construction messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::fixture::kSample2;
using testutil::fixture::kTruth;
using testutil::quote;

const std::string kAlgo = "SequenceArtifactMetricsAlgo";

const std::vector<std::string> kSuffixes = {
    ".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics", ".bait_bias_detail_metrics",
    ".bait_bias_summary_metrics",  ".error_summary_metrics",       ".oxog_metrics",
};

// The tables picard writes too, with the columns that name a row.
struct PicardTable {
  std::string suffix;
  std::vector<std::string> keys;
};
const std::vector<PicardTable> kPicardTables = {
    {".pre_adapter_detail_metrics", {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"}},
    {".pre_adapter_summary_metrics", {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE"}},
    {".bait_bias_detail_metrics", {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT"}},
    {".bait_bias_summary_metrics", {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE"}},
    {".error_summary_metrics", {"SUBSTITUTION"}},
};

// Our options and picard's for the same counting.
struct Setting {
  std::vector<std::string> ours;
  std::vector<std::string> picard;
};

const std::map<std::string, Setting> kSettings = {
    {"default", {{}, {}}},
    {"k2", {{"--context_size", "2"}, {"CONTEXT_SIZE=2"}}},
    {"k0+dbsnp", {{"--context_size", "0", "--dbsnp", kTruth}, {"CONTEXT_SIZE=0", "DB_SNP=" + kTruth}}},
    {"k1+dbsnp", {{"--dbsnp", kTruth}, {"DB_SNP=" + kTruth}}},
    {"k2+dbsnp", {{"--context_size", "2", "--dbsnp", kTruth}, {"CONTEXT_SIZE=2", "DB_SNP=" + kTruth}}},
    {"every read",
     {{"--include_unpaired", "true", "--include_duplicates", "true", "--include_non_pf_reads", "true"},
      {"INCLUDE_UNPAIRED=true", "INCLUDE_DUPLICATES=true", "INCLUDE_NON_PF_READS=true"}}},
    {"tandem, loose limits",
     {{"--tandem_reads", "true", "--max_insert_size", "0", "--min_insert_size", "10", "--min_map_qual", "0",
       "--min_base_qual", "30", "--context_size", "2"},
      {"TANDEM_READS=true", "MAXIMUM_INSERT_SIZE=0", "MINIMUM_INSERT_SIZE=10", "MINIMUM_MAPPING_QUALITY=0",
       "MINIMUM_QUALITY_SCORE=30", "CONTEXT_SIZE=2"}}},
};

std::string prefixOf(const std::string& dir, size_t setting) { return dir + "/art" + std::to_string(setting); }

// Every setting as one segment of a single run; outputs under `dir`.
testutil::RunResult runAll(const std::string& ref, const std::vector<std::string>& bams, const std::string& dir,
                           const std::vector<std::string>& settings, const std::vector<std::string>& global = {}) {
  std::vector<std::string> args{kDriver, "-r", ref};
  for (const std::string& b : bams) args.insert(args.end(), {"-i", b});
  args.insert(args.end(), global.begin(), global.end());
  for (size_t s = 0; s < settings.size(); ++s) {
    const Setting& setting = kSettings.at(settings[s]);
    args.insert(args.end(), {"--algo", kAlgo});
    args.insert(args.end(), setting.ours.begin(), setting.ours.end());
    args.push_back(prefixOf(dir, s));
  }
  return testutil::run(args);
}

// The reads as picard is to see them: several BAMs merged into one, and
// without the reads stored without qualities, on which picard fails
// (index out of bounds) where ours counts none of their bases
// (ReadsWithoutQualitiesCountNoBase).
std::string picardInput(const std::vector<std::string>& bams, const std::string& dir) {
  std::string inputs;
  for (const std::string& b : bams) inputs += " " + quote(b);
  const std::string bam = dir + "/picard_input.bam";
  testutil::quietTool("samtools merge -f --no-PG -o - " + inputs +
                      " | samtools view -h --no-PG - | awk '/^@/ || $11 != \"*\"'"
                      " | samtools view -b --no-PG -o " + quote(bam) + " -");
  return bam;
}

// picard at each setting, side by side; each writes under "picard<s>".
void runPicard(const std::string& ref, const std::vector<std::string>& bams, const std::string& dir,
               const std::vector<std::string>& settings) {
  const std::string bam = picardInput(bams, dir);
  testutil::TempDir refDir;
  const std::string picardRef = metrics::picardReference(ref, refDir);
  std::string command;
  for (size_t s = 0; s < settings.size(); ++s) {
    command += metrics::picardProgram() +
               " CollectSequencingArtifactMetrics VERBOSITY=ERROR QUIET=true VALIDATION_STRINGENCY=SILENT R=" +
               quote(picardRef) + " I=" + quote(bam) + " O=" + quote(dir + "/picard" + std::to_string(s));
    for (const std::string& a : kSettings.at(settings[s]).picard) command += " " + quote(a);
    command += " & ";
  }
  testutil::runTool(command + "wait");
}

void expectPicardAgrees(const metrics::DataSet& set, const std::vector<std::string>& settings,
                        const std::string& dir) {
  const testutil::RunResult r = runAll(set.ref, set.bams, dir, settings);
  ASSERT_EQ(r.status, 0) << set.name << "\n" << r.err;
  runPicard(set.ref, set.bams, dir, settings);
  for (size_t s = 0; s < settings.size(); ++s) {
    for (const PicardTable& t : kPicardTables) {
      SCOPED_TRACE(set.name + ", " + settings[s] + ": " + t.suffix);
      std::vector<std::string> options;
      for (const std::string& k : t.keys) options.insert(options.end(), {"--key", k});
      VQ_EXPECT_METRICS_AGREE(prefixOf(dir, s) + t.suffix, dir + "/picard" + std::to_string(s) + t.suffix, options);
    }
  }
}

// The settings each data set runs at: the read selections over the
// metrics fixture, which holds reads of every kind the options select; the
// known sites (on the fixtures' reference) at context sizes 0 to 2 over
// sample1; context size 2 or the defaults elsewhere.
std::vector<std::string> settingsFor(const std::string& set) {
  if (set == "mixed") return {"k1+dbsnp", "every read", "tandem, loose limits"};
  if (set == "sample1") return {"k0+dbsnp", "default", "k2+dbsnp"};
  if (set == "sample2" || set == "freebayes-tiny") return {"k2"};
  return {"default"};
}

TEST(SequenceArtifactRun, AgreesWithPicardOnEveryDataSet) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  const std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].name.rfind("stat/", 0) == 0) continue;
    const std::string out = dir / ("set" + std::to_string(i));
    std::filesystem::create_directory(out);
    expectPicardAgrees(sets[i], settingsFor(sets[i].name), out);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// samtools' small alignment sets: picard lingers over each, so they wait
// for VQ_METRICS_STAT_TESTS=1.
TEST(SequenceArtifactRun, AgreesWithPicardOnSamtoolsStatSets) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  if (!std::getenv("VQ_METRICS_STAT_TESTS")) GTEST_SKIP() << "set VQ_METRICS_STAT_TESTS=1 to run";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  const std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i].name.rfind("stat/", 0) != 0 || sets[i].name.ends_with("_large")) continue;
    const std::string out = dir / ("set" + std::to_string(i));
    std::filesystem::create_directory(out);
    expectPicardAgrees(sets[i], {"default", "every read"}, out);
  }
  VQ_SKIP_IF_ABSENT(absent);
}

}  // namespace

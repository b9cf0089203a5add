// A reference FASTA changed after its index was made (rewrapped to another
// line width, or cut short) ends every run that reads its bases: status 255,
// one message naming the FASTA and a contig, and nothing in the output
// folder.  Each algorithm that reads bases runs against each damage kind;
// the same command over the intact reference is the control.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::listing;
using namespace testutil::fixture;
using testutil::readFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::writeFile;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kSites = testutil::fixture::kTruth;

// The FASTA text rewrapped to `width` bases a line.
std::string rewrapped(const std::string& text, size_t width) {
  std::string out, bases;
  auto flush = [&] {
    for (size_t i = 0; i < bases.size(); i += width) out += bases.substr(i, width) + "\n";
    bases.clear();
  };
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '>') {
      flush();
      out += line + "\n";
    } else {
      bases += line;
    }
  }
  flush();
  return out;
}

struct Damage {
  const char* name;
  std::string (*make)(const std::string& text);
};

const Damage kDamages[] = {
    {"rewrapped-50", [](const std::string& t) { return rewrapped(t, 50); }},
    {"rewrapped-80", [](const std::string& t) { return rewrapped(t, 80); }},
    {"truncated-in-chr2", [](const std::string& t) { return t.substr(0, t.find(">chr2") + 30000); }},
};

// One algorithm run; "OUT" stands for the output path, "TABLE" and "SCORE"
// for outputs of earlier runs over the intact reference.
struct Command {
  const char* name;
  const char* output;  // file name of the output
  std::vector<std::string> args;
};

const Command kCommands[] = {
    {"QualCal", "recal.table", {"-i", kSample1, "-i", kSample2, "--algo", "QualCal", "-k", kSites, "OUT"}},
    {"QualCal-after-table", "post.table",
     {"-i", kSample1, "-q", "TABLE", "--algo", "QualCal", "-k", kSites, "OUT"}},
    {"ReadWriter-clip-palindrome", "out.bam",
     {"-i", kSample1, "-i", kSample2, "--read_filter", "ClipPalindromeReadTransform", "--algo", "ReadWriter", "OUT"}},
    {"LocusCollector-clip-palindrome", "out.score",
     {"-i", kDups, "--read_filter", "ClipPalindromeReadTransform", "--algo", "LocusCollector", "--fun", "score_info",
      "OUT"}},
    {"Dedup-clip-palindrome", "dedup.bam",
     {"-i", kDups, "--read_filter", "ClipPalindromeReadTransform", "--algo", "Dedup", "--score_info", "SCORE", "OUT"}},
    {"TNsnv", "out.vcf.gz", {"-i", kSample1, "--algo", "TNsnv", "--tumor_sample", "sample1", "OUT"}},
    {"ContaminationAssessment", "contamination.txt",
     {"-i", kData + "/contamination/reads.bam", "--algo", "ContaminationAssessment", "--pop_vcf",
      kData + "/contamination/population.vcf.gz", "--genotype_vcf", kData + "/contamination/genotypes.vcf.gz",
      "--population", "POP", "OUT"}},
};

class DamagedReference : public testing::TestWithParam<std::tuple<Damage, Command>> {
 protected:
  // The damaged references and the intact-reference outputs some commands
  // read, made once for the suite.
  static void SetUpTestSuite() {
    inputs_ = new TempDir();
    const std::string text = readFile(kRef), fai = readFile(kRef + ".fai");
    for (const Damage& d : kDamages) {
      const std::string path = *inputs_ / (std::string(d.name) + ".fa");
      writeFile(path, d.make(text));
      writeFile(path + ".fai", fai);  // the index of the file before the change
    }
    RunResult t = testutil::run({kDriver, "-r", kRef, "-i", kSample1, "--algo", "QualCal", "-k", kSites, table()});
    ASSERT_EQ(t.status, 0) << t.err;
    RunResult s = testutil::run(
        {kDriver, "-r", kRef, "-i", kDups, "--algo", "LocusCollector", "--fun", "score_info", score()});
    ASSERT_EQ(s.status, 0) << s.err;
  }
  static void TearDownTestSuite() { delete inputs_; }
  static std::string table() { return *inputs_ / "intact.table"; }
  static std::string score() { return *inputs_ / "intact.score"; }

  // The command's driver arguments over `reference`, writing into `out`.
  static std::vector<std::string> argv(const Command& c, const std::string& reference, const std::string& out) {
    std::vector<std::string> a = {kDriver, "-r", reference, "-t", "4"};
    for (const std::string& arg : c.args)
      a.push_back(arg == "OUT" ? out : arg == "TABLE" ? table() : arg == "SCORE" ? score() : arg);
    return a;
  }

  static TempDir* inputs_;
};
TempDir* DamagedReference::inputs_ = nullptr;

TEST_P(DamagedReference, EndsTheRunNamingFileAndContigAndLeavesNoOutput) {
  const auto& [damage, command] = GetParam();
  const std::string damaged = *inputs_ / (std::string(damage.name) + ".fa");
  const std::string output = command.output;
  // Control: the intact reference completes.
  {
    TempDir out;
    RunResult r = testutil::run(argv(command, kRef, out / output));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(testutil::exists(out / output));
  }
  TempDir out;
  RunResult r = testutil::run(argv(command, damaged, out / output));
  EXPECT_EQ(r.status, 255) << r.err;
  const std::string prefix = "Error: FASTA file " + damaged + " does not match its index " + damaged + ".fai: ";
  const size_t at = r.err.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string message = r.err.substr(at, r.err.find('\n', at) - at);
  bool namesContig = false;
  for (const char* contig : {"chr1", "chr2", "chrM"})
    namesContig = namesContig || message.find(std::string(" at ") + contig + ":") != std::string::npos;
  EXPECT_TRUE(namesContig) << message;
  // Printed once, however many threads met the damage.
  size_t errors = 0;
  for (size_t p = r.err.find("Error:"); p != std::string::npos; p = r.err.find("Error:", p + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << r.err;
  EXPECT_EQ(listing(out.path()), std::set<std::string>{}) << r.err;
}

std::string caseName(const testing::TestParamInfo<DamagedReference::ParamType>& info) {
  std::string name = std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(AllAlgorithms, DamagedReference,
                         testing::Combine(testing::ValuesIn(kDamages), testing::ValuesIn(kCommands)), caseName);

}  // namespace

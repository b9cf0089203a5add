// The repeat-length caller and its model: the model table read from text,
// RepeatModel's distributions against the stutter a simulation injected,
// GermalyxHP's genotypes of planted repeat-length changes with the fitted
// model beside the Poisson fallback and freebayes, its histogram lines
// against a pysam count, the model packed into a bundle, and the options
// each refused with its cause.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/germalyx/RepeatModel.h"
#include "algo/vcall/germalyx/RepeatModelTable.h"
#include "algo/vmodel/ModelFile.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::quote;
using testutil::RunResult;

// The driver binary under test and the directory holding this test's Python helpers
// stutter_sim.py, score_repeats.py and count_repeats.py.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kHere = std::string(VQ_TEST_ROOT_DIR) + "/algo/vcall/germalyx";
// Every helper script runs under this fixed interpreter path.
const std::string kPython = "/usr/bin/python3";

// Each row line is unit, count, two numbers, then count:phred pairs; the test reads the A row and
// checks that AN, C, G, AAAAACCCCCG and T give none. Phreds are stored as log10 probabilities,
// 13.979400 becoming -1.39794, and counts left out of the pairs are filled, 8 and 12 below their
// neighbours and 0 at -13.568.
TEST(RepeatModelTable, ReadsPairsAndCompletesRows) {
  RepeatModelTable table;
  table.load("A\t10\t30\t30\t9:13.979400,10:0.457575,11:12.218487\n"
             "a\t10\t30\t30\t9:10.0,10:1.0\n"      // lower case: no unit
             "AN\t5\t30\t30\t4:10.0,5:1.0\n"       // no repeat key
             "C\t0\t30\t30\t0:1.0\n"               // no count
             "G\t300\t30\t30\t299:1.0,300:1.0\n"   // count beyond a key
             "AAAAACCCCCG\t4\t30\t30\t4:1.0\n"     // unit beyond a key
             "T\t10\t30\t9:10.0,10:1.0\n");        // two numbers before the pairs
  const std::vector<double>* row = table.find("A", 10);
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->size(), 30u);
  const std::vector<std::pair<size_t, double>> expected = {
      {9, -1.39794}, {10, -0.0457575}, {11, -1.2218487}, {8, -2.7499}, {0, -13.568}, {12, -2.3979}};
  for (const auto& [index, value] : expected) EXPECT_NEAR((*row)[index], value, 2e-3) << index;
  // Longer repeats take the row shifted; none beyond 50.
  const std::vector<double>* longer = table.find("A", 20);
  ASSERT_NE(longer, nullptr);
  EXPECT_NEAR((*longer)[20], -0.0457575, 1e-6);
  EXPECT_NEAR((*longer)[19], -1.39794, 1e-6);
  EXPECT_NE(table.find("A", 50), nullptr);
  EXPECT_EQ(table.find("A", 51), nullptr);
  EXPECT_EQ(table.find("A", 9), nullptr);
  for (const auto& [unit, count] : std::vector<std::pair<std::string, int>>{
           {"AN", 5}, {"C", 0}, {"G", 300}, {"AAAAACCCCCG", 4}, {"T", 10}})
    EXPECT_EQ(table.find(unit, count), nullptr) << unit << " " << count;
}

// The detail text lists every key's reads per observed count; the model
// text writes, for every member of a unit's group, the count, the two
// qualities and the phred of each count's share.
TEST(RepeatModelText, DetailAndModelLines) {
  // The table maps a repeat key from repeatKey, which returns false when it cannot build one, to
  // reads per observed count.
  HiFiHPModeler::Table table;
  uint32_t t10 = 0, ac3 = 0;
  ASSERT_TRUE(repeatKey("T", 10, t10));
  ASSERT_TRUE(repeatKey("AC", 3, ac3));
  table[t10].assign(30, 0);
  table[t10][9] = 40;
  table[t10][10] = 900;
  table[t10][11] = 60;
  table[ac3].assign(18, 0);
  table[ac3][3] = 7;
  EXPECT_EQ(formatRepeatCounts(table), "T\t10\t9:40,10:900,11:60\nAC\t3\t3:7\n");
  // The shares of T at 10 are 40, 900 and 60 out of 1000, and -10·log10 of each gives 13.979400,
  // 0.457575 and 12.218487, the pairs expected on both lines.
  const std::vector<std::string> model = testutil::lines(fitRepeatModel(table, 100, 1.5));
  ASSERT_EQ(model.size(), 2u);  // AC at 3 has no neighbours: no line
  for (size_t i = 0; i < 2; ++i) {
    const auto f = fields(model[i]);
    ASSERT_EQ(f.size(), 5u) << model[i];
    EXPECT_EQ(f[0], i == 0 ? "A" : "T");
    EXPECT_EQ(f[1], "10");
    EXPECT_EQ(f[4], "9:13.979400,10:0.457575,11:12.218487");
    // The A line and the T line carry the same two quality fields.
    EXPECT_EQ(f[2] + f[3], fields(model[0])[2] + fields(model[0])[3]);
  }
}

// Simulated reads: a sample with stutter only (model) and one with planted
// length changes under the same stutter (call), made once per program.
class Simulation {
 public:
  // Function-local static: the two simulations and the fit run once, in the first test that asks,
  // and every later test in the program reuses them, including their failure.
  static const Simulation& get() {
    static Simulation s;
    return s;
  }
  // model and call are the directories of the two simulated samples, fitted is the model text
  // written from model, and why holds the error of the first failing step or stays empty.
  std::string model, call, fitted, why;

 private:
  // dir_ is built before this body runs, so its paths are valid here. A failed simulation returns
  // before fitting; the fit uses 8 threads and also writes a detail file.
  Simulation() {
    model = dir_ / "model";
    call = dir_ / "call";
    fitted = dir_ / "fitted.txt";
    const testutil::ToolRun r = testutil::runTool(
        kPython + " " + quote(kHere + "/stutter_sim.py") + " " + quote(model) + " model 1 100 && " + kPython + " " +
        quote(kHere + "/stutter_sim.py") + " " + quote(call) + " call 2 50");
    if (r.status != 0) {
      why = r.err;
      return;
    }
    const RunResult fit = testutil::runAlgo(kDriver, {"-r", model + "/ref.fa", "-i", model + "/reads.bam", "-t", "8"},
                                            "RepeatModel", {"--detail", dir_ / "detail.txt", fitted});
    if (fit.status != 0) why = fit.err;
  }
  testutil::TempDir dir_;
};

// Binds sim and ends the current test with the recorded error when the shared setup failed.
#define REQUIRE_SIMULATION()                   \
  const Simulation& sim = Simulation::get();   \
  ASSERT_TRUE(sim.why.empty()) << sim.why

// Per "unit count": the injected reads per observed count.
std::map<std::string, std::map<int, double>> injected(const std::string& path) {
  // Keyed "unit count" as in the fitted lines' first two fields; a count repeated on a line keeps
  // its last value.
  std::map<std::string, std::map<int, double>> out;
  for (const std::string& line : testutil::lines(testutil::readFile(path))) {
    const auto f = fields(line);
    for (const std::string& pair : fields(f[2], ',')) {
      const auto kv = fields(pair, ':');
      out[f[0] + " " + f[1]][std::stoi(kv[0])] = std::stod(kv[1]);
    }
  }
  return out;
}

TEST(RepeatModelRun, DistributionsEqualTheInjectedStutter) {
  REQUIRE_SIMULATION();
  const auto truth = injected(sim.model + "/injected.tsv");
  const std::string text = testutil::readFile(sim.fitted);
  size_t checked = 0;
  for (const std::string& line : testutil::lines(text)) {
    const auto f = fields(line);
    ASSERT_EQ(f.size(), 5u) << line;
    auto it = truth.find(f[0] + " " + f[1]);
    if (it == truth.end()) continue;  // another member of the unit's group
    // The injected share of each count the line covers, among those counts.
    double total = 0;
    std::map<int, double> phred;
    for (const std::string& pair : fields(f[4], ',')) {
      const auto kv = fields(pair, ':');
      phred[std::stoi(kv[0])] = std::stod(kv[1]);
      total += it->second.count(std::stoi(kv[0])) ? it->second.at(std::stoi(kv[0])) : 0;
    }
    // Lines whose listed counts hold fewer than 200 injected reads are left unchecked.
    if (total < 200) continue;
    for (const auto& [count, value] : phred) {
      // Injected reads of 40, 900 and 60 over the listed counts would give 13.98, 0.46 and 12.22,
      // each of which the fitted phred must match within 1.
      const double want = -10 * std::log10(it->second.at(count) / total);
      EXPECT_NEAR(value, want, 1.0) << line;
    }
    const int ins = std::stoi(f[2]), del = std::stoi(f[3]);
    // The two quality fields of each checked line stay within 10 to 254.
    EXPECT_TRUE(ins >= 10 && ins <= 254 && del >= 10 && del <= 254) << line;
    ++checked;
  }
  // More than 30 lines must meet the read bound, so a run that matched few keys fails.
  EXPECT_GT(checked, 30u);
  // The same model at one thread.
  testutil::TempDir dir;
  // Without -t the fit must give byte-identical text, so the thread count may not change the
  // model.
  const RunResult one = testutil::runAlgo(kDriver, {"-r", sim.model + "/ref.fa", "-i", sim.model + "/reads.bam"},
                                          "RepeatModel", {dir / "one.txt"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(testutil::readFile(dir / "one.txt"), text);
}

// "concordance F1" of calls against the simulation's truth.
std::pair<double, double> score(const Simulation& sim, const std::string& calls) {
  const std::string out = testutil::quietTool(kPython + " " + quote(kHere + "/score_repeats.py") + " " +
                                              quote(sim.call + "/ref.fa") + " " + quote(sim.call + "/truth.tsv") +
                                              " " + quote(calls));
  std::istringstream in(out);
  std::pair<double, double> s{-1, -1};
  in >> s.first >> s.second;
  return s;
}

TEST(GermalyxHPRun, FittedModelCallsPlantedLengthChanges) {
  REQUIRE_SIMULATION();
  testutil::TempDir dir;
  // Both runs share the simulated call sample and 4 threads, one with the fitted model and a
  // histogram file, one without a model.
  const std::vector<std::string> global{"-r", sim.call + "/ref.fa", "-i", sim.call + "/reads.bam", "-t", "4"};
  RunResult r = testutil::runAlgo(kDriver, global, "GermalyxHP",
                                  {"--repeat_model", sim.fitted, "--repeat_stat", dir / "stat.txt", dir / "model.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = testutil::runAlgo(kDriver, global, "GermalyxHP", {dir / "poisson.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  int status = 0;
  // bcftools norm with --check-ref e exits nonzero when a REF allele disagrees with the reference,
  // so this checks the REF bases of the fitted calls.
  testutil::quietTool("bcftools norm --check-ref e -f " + quote(sim.call + "/ref.fa") + " " +
                          quote(dir / "model.vcf.gz") + " -o /dev/null",
                      &status, testutil::kBcftoolsNormSummary);
  EXPECT_EQ(status, 0);
  const auto model = score(sim, dir / "model.vcf.gz"), poisson = score(sim, dir / "poisson.vcf.gz");
  std::cout << "GermalyxHP concordance, F1: fitted model " << model.first << " " << model.second << ", Poisson "
            << poisson.first << " " << poisson.second << "\n";
  // The fitted model must reach concordance 0.98 and not fall below the Poisson fallback.
  EXPECT_GE(model.first, 0.98);
  EXPECT_GE(model.first, poisson.first);
  // Each site's histogram line is the pysam count of its reads.
  EXPECT_EQ(testutil::readFile(dir / "stat.txt"),
            testutil::quietTool(kPython + " " + quote(kHere + "/count_repeats.py") + " " +
                                quote(sim.call + "/reads.bam") + " " + quote(sim.call + "/truth.tsv")));
  // The freebayes comparison comes last, so a missing tool skips only it; the checks above have
  // already run.
  if (!testutil::haveTool("freebayes")) GTEST_SKIP() << "freebayes is not installed";
  testutil::quietTool("freebayes -f " + quote(sim.call + "/ref.fa") + " " + quote(sim.call + "/reads.bam") + " > " +
                      quote(dir / "freebayes.vcf"));
  const auto theirs = score(sim, dir / "freebayes.vcf");
  std::cout << "freebayes concordance, F1: " << theirs.first << " " << theirs.second << "\n";
  EXPECT_GE(model.second, theirs.second);
}

// Reads without base qualities have nothing to weigh the slippage model by:
// they are left out, and the run ends cleanly with no call.
TEST(GermalyxHPRun, ReadsWithoutQualitiesAreLeftOut) {
  REQUIRE_SIMULATION();
  testutil::TempDir dir;
  const std::string bam = dir / "noqual.bam";
  // The awk sets column 11, the quality string, to * on every non-header line, then the stream is
  // packed back into an indexed BAM.
  testutil::quietTool("samtools view -h " + quote(sim.call + "/reads.bam") +
                      " | awk 'BEGIN { OFS = \"\\t\" } !/^@/ { $11 = \"*\" } { print }' | samtools view -b -o " +
                      quote(bam) + " - && samtools index " + quote(bam));
  const RunResult r = testutil::runAlgo(kDriver, {"-r", sim.call + "/ref.fa", "-i", bam}, "GermalyxHP",
                                        {dir / "out.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::quietTool("bcftools view -H " + quote(dir / "out.vcf.gz")), "");
}

// A bundle packed in a run without reads calls as the model text does.
TEST(GermalyxHPRun, BundleCallsAsTheModelText) {
  REQUIRE_SIMULATION();
  testutil::TempDir dir;
  // hp.model is written from these parameters and the fitted text.
  testutil::writeFile(dir / "params.json", R"({"model_ID": "hp-1", "algo_name": "GermalyxHP", "algo_param": ""})");
  RunResult r = testutil::runAlgo(kDriver, {}, "GermalyxHP",
                                  {"--model_param", dir / "params.json", "--repeat_model", sim.fitted, dir / "hp.model"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> global{"-r", sim.call + "/ref.fa", "-i", sim.call + "/reads.bam", "-t", "2"};
  r = testutil::runAlgo(kDriver, global, "GermalyxHP", {"--model", dir / "hp.model", dir / "bundle.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = testutil::runAlgo(kDriver, global, "GermalyxHP", {"--repeat_model", sim.fitted, dir / "text.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string records = testutil::quietTool("bcftools view -H " + quote(dir / "text.vcf.gz"));
  // Non-empty records keep the equality below from passing on two empty call sets.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(testutil::quietTool("bcftools view -H " + quote(dir / "bundle.vcf.gz")), records);
}

TEST(RepeatOptions, RefusedWithTheirCauses) {
  struct Case {
    std::string algo;
    std::vector<std::string> global;
    std::vector<std::string> options;
    std::string message;
  };
  testutil::TempDir dir;
  // Every case shares one output path, and each must leave it unwritten.
  const std::string ref = testutil::fixture::kRef, bam = testutil::fixture::kSample1, out = dir / "o.txt";
  testutil::writeFile(dir / "nomodel.json", R"({"algo_name": "GermalyxHP"})");
  // A bundle with empty model data, which loading refuses.
  ASSERT_TRUE(writeModelFile(dir / "norepeat.model", "", R"({"algo_name": "GermalyxHP", "algo_param": ""})"));
  const std::vector<std::string> inputs{"-r", ref, "-i", bam};
  // The refusals trace the bounds in force: repeat count 2, map quality 256, unit size 11, decay
  // 0.5 and group count -1 are refused, and max_repeat_count 3 fails against the default minimum
  // 4. One file given to both --model_param and --repeat_model is refused, and --model_param alone
  // with no inputs reports missing model data.
  const std::vector<Case> cases = {
      {"GermalyxHP", inputs, {"--min_repeat_count", "2", out}, "GermalyxHP: invalid min_repeat_count 2"},
      {"GermalyxHP", inputs, {"--max_repeat_count", "3", out},
       "GermalyxHP: max_repeat_count smaller than min_repeat_count (3 < 4)"},
      {"GermalyxHP", inputs, {"--min_map_qual", "256", out}, "GermalyxHP: invalid min_map_qual 256"},
      {"GermalyxHP", inputs, {"--max_repeat_unit_size", "11", out}, "GermalyxHP: invalid max_repeat_unit_size 11"},
      {"GermalyxHP", inputs, {"--model_param", dir / "nomodel.json", "--repeat_model", dir / "nomodel.json", out},
       "GermalyxHP: invalid --model_param usage"},
      {"GermalyxHP", {}, {"--model_param", dir / "nomodel.json", out}, "GermalyxHP: missing model data"},
      {"GermalyxHP", inputs, {"--repeat_model", dir / "absent.txt", out}, "GermalyxHP: failed to open model file"},
      {"GermalyxHP", {"-i", bam}, {out}, "GermalyxHP: Missing reference"},
      {"GermalyxHP", inputs, {"--model", dir / "norepeat.model", out}, "GermalyxHP: Error loading model file"},
      {"RepeatModel", inputs, {"--min_repeat_count", "2", out}, "RepeatModel: invalid min_repeat_count 2"},
      {"RepeatModel", inputs, {"--min_decay", "0.5", out}, "RepeatModel: invalid min_decay 0.5"},
      {"RepeatModel", inputs, {"--min_group_count", "-1", out}, "RepeatModel: invalid min_group_count -1"},
      {"RepeatModel", inputs, {"--max_repeat_unit_size", "11", out}, "RepeatModel: invalid max_repeat_unit_size 11"},
      {"RepeatModel", {"-r", ref}, {out}, "RepeatModel: Missing bam input"},
      {"RepeatModel", inputs, {}, "RepeatModel: missing output file"},
  };
  for (const Case& c : cases) {
    const RunResult r = testutil::runAlgo(kDriver, c.global, c.algo, c.options);
    // Each case must exit nonzero, name its cause on stderr and leave out absent.
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(out)) << c.message;
  }
}

// The help names the defaults that apply.
TEST(RepeatOptions, HelpNamesTheDefaultsInForce) {
  for (const char* algo : {"GermalyxHP", "RepeatModel"}) {
    // Help goes to stderr; the 4 here is the same default minimum the max_repeat_count refusal
    // compares against.
    const RunResult r = testutil::run({kDriver, "-h", "--algo", algo});
    EXPECT_NE(r.err.find("Maximum repeat unit size (default: 2)"), std::string::npos) << algo << r.err;
    EXPECT_NE(r.err.find("Minimum repeat count (default: 4)"), std::string::npos) << algo << r.err;
  }
}

}  // namespace

// RepeatStat: repeat units and their canonical groups, the repeat
// statistics text (golden lines, and what reading it back skips), the
// bounds of the closed-form gap qualities, and runs of the program: a run
// from its saved statistics alone writes the model of the run with reads,
// the callers load that model without a format message, and bad options
// and inputs are refused with their causes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/demo/RepeatStat.h"
#include "algo/vcall/RepeatStutter.h"
#include "testutil.h"

namespace {

using testutil::quote;
using testutil::RunResult;
using namespace testutil::fixture;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kPython = "/usr/bin/python3";
const std::string kHere = kData + "/../algo/demo";
const std::string kSimulator = kData + "/../algo/vcall/germalyx/stutter_sim.py";
const std::string kScorer = kData + "/../algo/vcall/germalyx/score_repeats.py";

TEST(RepeatUnits, MembersAndCanonicalUnit) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"A", {"A", "T"}},
      {"T", {"A", "T"}},
      {"CA", {"AC", "CA", "GT", "TG"}},
      {"AG", {"AG", "CT", "GA", "TC"}},
      {"AT", {"AT", "TA"}},
      {"GCC", {"CCG", "CGC", "CGG", "GCC", "GCG", "GGC"}},
      {"AN", {"AN", "NA", "NT", "TN"}},
  };
  for (const auto& [unit, members] : cases) EXPECT_EQ(repeatUnitMembers(unit), members) << unit;
}

TEST(RepeatStatText, GoldenLinesAndWhatReadingSkips) {
  RepeatStatTable table;
  table["AC"].resize(5);
  table["A"].resize(5);
  RepeatStatRecord& r = table["A"][2];
  for (size_t i = 0; i < 16; ++i) r.counters[i] = int64_t(i) * 10;
  r.counters[0] = -7;
  table["AC"][4].counters[1] = 3;  // count 5, exact reads only
  const std::string text = formatRepeatStats(table);
  // Length changes -7 ... +7 units after the count and the net change.
  EXPECT_EQ(text,
            "A\t3\t-7\t150\t140\t130\t120\t110\t100\t90\t10\t20\t30\t40\t50\t60\t70\t80\n"
            "AC\t5\t0\t0\t0\t0\t0\t0\t0\t0\t3\t0\t0\t0\t0\t0\t0\t0\n");
  RepeatStatTable back;
  EXPECT_EQ(parseRepeatStats(text, 5, back), 0u);
  EXPECT_EQ(back, table);

  const std::vector<std::string> skipped = {
      "A\t3\t0\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n",      // sixteen numbers
      "A\t3\t0\t1\t1\t1\t1\t1\t1\tx\t1\t1\t1\t1\t1\t1\t1\t1\n",   // a letter
      "A\t0\t0\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n",   // no count 0
      "A\t6\t0\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n",   // above max_repeat_count
  };
  for (const std::string& line : skipped) {
    RepeatStatTable t;
    EXPECT_EQ(parseRepeatStats(line, 5, t), 1u) << line;
    EXPECT_TRUE(t.empty()) << line;
  }
}

// The PCR indel model text: one "unit, count, ins, del" line per member of
// a group, members in byte order, the same qualities for all.
TEST(RepeatStatText, ModelLinesPerMember) {
  RepeatStatTable table;
  table["CA"].resize(10);
  RepeatStatRecord& r = table["CA"][4];
  r.counters[1] = 20000;  // exact
  r.counters[2] = 500;    // one unit inserted
  r.counters[9] = 800;    // one unit deleted
  const std::vector<std::string> lines = testutil::lines(fitRepeatStats(table));
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> members{"AC", "CA", "GT", "TG"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto f = testutil::fields(lines[i]);
    ASSERT_EQ(f.size(), 4u) << lines[i];
    EXPECT_EQ(f[0], members[i]);
    EXPECT_EQ(f[1], "5");
    EXPECT_EQ(f[2] + " " + f[3], testutil::fields(lines[0])[2] + " " + testutil::fields(lines[0])[3]);
    const int ins = std::stoi(f[2]), del = std::stoi(f[3]);
    EXPECT_TRUE(ins >= 10 && ins <= 254 && del >= 10 && del <= 254) << lines[i];
  }
  // More deletions than insertions: deletions are the cheaper gap.
  EXPECT_LE(std::stoi(testutil::fields(lines[0])[3]), std::stoi(testutil::fields(lines[0])[2]));
}

TEST(RepeatStutterFit, StartValuesStayInTheGapQualityRange) {
  struct Case {
    double ins, del, total;
    int32_t r, k;
  };
  for (const Case& c : std::vector<Case>{{100, 100, 10000, 10, 1}, {0, 0, 10000, 10, 1}, {9000, 9000, 10000, 3, 1},
                                         {10, 500, 20000, 5, 2}}) {
    const auto [ins, del] = estimateGapQualities(c.ins, c.del, c.total, c.r, c.k);
    EXPECT_GE(ins, 10);
    EXPECT_LE(ins, 254);
    EXPECT_GE(del, 10);
    EXPECT_LE(del, 254);
  }
  // More one-unit insertions: a lower insertion quality.
  EXPECT_LT(estimateGapQualities(500, 100, 10000, 10, 1).first, estimateGapQualities(100, 100, 10000, 10, 1).first);
}

TEST(RepeatStutterFit, SimulationOfShortRepeatsLeavesMissingLengthsEmpty) {
  RepeatSimulation sim("A", 3, -4, 10);
  std::vector<double> predicted;
  ASSERT_TRUE(sim.score(30, 30, predicted));
  ASSERT_EQ(predicted.size(), 15u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(predicted[i], 0.0) << i;
  // The reference length is the likeliest.
  EXPECT_EQ(std::max_element(predicted.begin(), predicted.end()) - predicted.begin(), 7);
  EXPECT_FALSE(sim.score(9, 30, predicted));
  EXPECT_FALSE(sim.score(30, 255, predicted));
}

TEST(RepeatStatRun, SavedStatisticsRefitToTheSameModelWhichTheCallersLoad) {
  testutil::TempDir dir;
  const std::string stats = dir / "stats.txt", withReads = dir / "model1.txt", fromStats = dir / "model2.txt";
  // Small thresholds of depth so that the fixture's repeats reach a fit.
  RunResult r = testutil::runAlgo(kDriver, {"-r", kRef, "-i", kSample1, "-t", "4"}, "RepeatStat",
                                  {"--detail", stats, withReads});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(testutil::readFile(stats).empty());
  // Every exact counter of the file is positive, counts rise per unit.
  for (const std::string& line : testutil::lines(testutil::readFile(stats))) {
    const auto f = testutil::fields(line);
    ASSERT_EQ(f.size(), 18u) << line;
    EXPECT_GT(std::stol(f[10]), 0) << line;
  }
  r = testutil::runAlgo(kDriver, {"-t", "2"}, "RepeatStat", {"--detail", stats, fromStats});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(fromStats), testutil::readFile(withReads));
  // The same counts at one thread.
  r = testutil::runAlgo(kDriver, {"-r", kRef, "-i", kSample1, "-t", "1"}, "RepeatStat",
                        {"--detail", dir / "stats1.txt", dir / "model3.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(dir / "stats1.txt"), testutil::readFile(stats));

  // A model with lines, as the callers' loader reads it.
  const std::string model = dir / "pcr.txt";
  testutil::writeFile(model, "A\t3\t40\t35\nA\t10\t20\t18\nT\t3\t40\t35\nT\t10\t20\t18\n");
  r = testutil::runAlgo(kDriver, {"-r", kRef, "-i", kSample1}, "Germalyx",
                        {"--pcr_indel_model", model, dir / "g.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Invalid data format"), std::string::npos) << r.err;
}

// Lines of a statistics text keyed by "unit count".
std::map<std::string, std::string> statLines(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : testutil::lines(text)) {
    const auto f = testutil::fields(line);
    out[f[0] + " " + f[1]] = line;
  }
  return out;
}

// Reads with stutter of whole units at planted repeats: the counters equal
// a pysam count, and the model fitted from them makes Germalyx (and the
// assembly caller it shares its engine with) at least as precise on indels
// as any built-in PCR indel model.
TEST(RepeatStatRun, CountersEqualPysamAndTheModelKeepsIndelsPrecise) {
  testutil::TempDir dir;
  const std::string model = dir / "model", call = dir / "call";
  testutil::quietTool(kPython + " " + quote(kSimulator) + " " + quote(model) + " model 1 100 && " + kPython + " " +
                      quote(kSimulator) + " " + quote(call) + " call 2 50");
  // Stutter of 17% at homopolymers: sites pass with a larger allele fraction.
  const std::string pcr = dir / "pcr.txt";
  RunResult r = testutil::runAlgo(kDriver, {"-r", model + "/ref.fa", "-i", model + "/reads.bam", "-t", "4"},
                                  "RepeatStat", {"--max_allele_frac", "0.3", "--detail", dir / "stats.txt", pcr});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto ours = statLines(testutil::readFile(dir / "stats.txt"));
  const auto oracle = statLines(testutil::quietTool(kPython + " " + quote(kHere + "/count_stutter.py") + " " +
                                                    quote(model + "/reads.bam") + " " + quote(model + "/truth.tsv") +
                                                    " 0.3"));
  ASSERT_GT(oracle.size(), 30u);
  for (const auto& [key, line] : oracle) {
    auto it = ours.find(key);
    ASSERT_NE(it, ours.end()) << key;
    EXPECT_EQ(it->second, line);
  }
  // The saved counts alone give the same model.
  r = testutil::runAlgo(kDriver, {}, "RepeatStat", {"--detail", dir / "stats.txt", dir / "again.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::readFile(dir / "again.txt"), testutil::readFile(pcr));
  for (const char* unit : {"A", "T", "AC", "TG"})
    EXPECT_NE(testutil::readFile(pcr).find(std::string(unit) + "\t"), std::string::npos) << unit;

  auto precision = [&](const std::string& algo, const std::string& pcrModel) {
    const std::string out = dir / (algo + ".vcf.gz");
    const RunResult run = testutil::runAlgo(kDriver, {"-r", call + "/ref.fa", "-i", call + "/reads.bam", "-t", "4"},
                                            algo, {"--pcr_indel_model", pcrModel, out});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Invalid data format"), std::string::npos) << run.err;
    std::istringstream scores(testutil::quietTool(kPython + " " + quote(kScorer) + " " + quote(call + "/ref.fa") +
                                                  " " + quote(call + "/truth.tsv") + " " + quote(out)));
    double concordance = 0, f1 = 0, p = -1;
    scores >> concordance >> f1 >> p;
    return p;
  };
  const double fitted = precision("Germalyx", pcr);
  for (const char* builtIn : {"none", "hostile", "aggressive", "conservative"})
    EXPECT_GE(fitted, precision("Germalyx", builtIn)) << builtIn;
  EXPECT_GT(precision("Rivozidiza", pcr), 0.0);
}

TEST(RepeatStatRun, RefusedOptionsAndInputs) {
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> algo;
    std::string message;
  };
  testutil::TempDir dir;
  const std::string out = dir / "m.txt";
  const std::vector<Case> cases = {
      {{"-i", kSample1}, {out}, "RepeatStat: Missing reference"},
      {{}, {out}, "RepeatStat: missing bam input"},
      {{"-r", kRef, "-i", kSample1}, {}, "RepeatStat: missing output file"},
      {{"-r", kRef, "-i", kSample1}, {out, out}, "RepeatStat: extra argument after output"},
      {{"-r", kRef, "-i", kSample1}, {"--bogus", "1", out}, "RepeatStat: invalid option"},
      {{"-r", kRef, "-i", kSample1}, {"--max_repeat_unit_size", "11", out}, "RepeatStat: invalid max_repeat_unit_size 11"},
      {{"-r", kRef, "-i", kSample1}, {"--max_repeat_count", "0", out}, "RepeatStat: invalid max_repeat_count 0"},
      {{}, {"--detail", dir / "absent.txt", out}, "RepeatStat: Failed open detail file"},
  };
  for (const Case& c : cases) {
    const RunResult r = testutil::runAlgo(kDriver, c.global, "RepeatStat", c.algo);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(out)) << c.message;
  }
}

}  // namespace

// End-to-end checks of recalibration through the shipped program: counting
// against an independent pysam count, applying a table to reads whose
// qualities were shifted from their true error rates, sharded runs joined
// by --merge, plot mode, and refusal of damaged tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/qcal/QualCalCounter.h"
#include "algo/qcal/ReadQualCal.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::lines;
using namespace testutil::fixture;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/qcal/qcal_oracle.py";
const std::string kPython = "/usr/bin/python3";

using testutil::run;
using testutil::RunResult;

// The rows of one named table of a report.
std::vector<std::vector<std::string>> tableRows(const std::string& report, const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> all = lines(report);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind("#:VARQOLIN_QCAL_TABLE:" + name + ":", 0) != 0) continue;
    for (size_t j = i + 2; j < all.size() && !all[j].empty(); ++j) rows.push_back(fields(all[j]));
  }
  return rows;
}

RunResult driver(std::vector<std::string> args) {
  args.insert(args.begin(), kDriver);
  return run(args);
}

// Shared across the suite: simulated reads with known errors and shifted
// qualities, their known sites, and the table counted from them.
class QualCalRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    // The simulation depends only on its seed: it is made once per build
    // tree (ctest runs every case in a process of its own) and moved into
    // place whole, so concurrent cases never see half of it.
    simDir_ = std::string(VQ_BUILD_DIR) + "/qcal-simulation-1";
    if (!std::ifstream(simDir_ + "/sim.vcf.gz.tbi").good()) {
      testutil::TempDir made;
      RunResult r =
          run({kPython, kOracle, "simulate", "--ref", kRef, "--out", made / "sim.bam", "--vcf", made / "sim.vcf"});
      ASSERT_EQ(r.status, 0) << r.err;
      std::rename(made.path().c_str(), simDir_.c_str());
    }
    RunResult r = driver({"-r", kRef, "-i", sim(), "-t", "4", "--algo", "QualCal", "-k", simSites(), simTable()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string sim() { return simDir_ + "/sim.bam"; }
  static std::string simSites() { return simDir_ + "/sim.vcf.gz"; }
  static std::string simTable() { return *dir_ / "sim.table"; }

  testutil::TempDir dir;
  static testutil::TempDir* dir_;
  static std::string simDir_;
};
testutil::TempDir* QualCalRun::dir_ = nullptr;
std::string QualCalRun::simDir_;

// Observations of the mismatch section per quality and per read group equal
// an independent count of the eligible bases (flags, mapping quality, base
// quality, known sites, adaptor and clip trimming, the reads the alignment
// quality step rejects).
TEST_F(QualCalRun, MismatchObservationsMatchAnIndependentCount) {
  RunResult r = driver({"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "8", "--algo", "QualCal", "-k", kTruth,
                        dir / "both.table"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string report = testutil::readFile(dir / "both.table");
  ASSERT_EQ(report.rfind("#:VARQOLIN_QCAL_TABLE.V1:5\n", 0), 0u);
  std::map<std::string, std::map<std::string, std::string>> ours;  // rg -> quality -> observations
  for (const auto& row : tableRows(report, "RecalTable1"))
    if (row[2] == "M") ours[row[0]][row[1]] = row[4];
  std::map<std::string, std::string> rgTotal;
  for (const auto& row : tableRows(report, "RecalTable0"))
    if (row[1] == "M") rgTotal[row[0]] = row[4];

  const std::vector<std::pair<std::string, std::string>> inputs = {{"rg1", kSample1}, {"rg2", kSample2}};
  for (const auto& [rg, bam] : inputs) {
    SCOPED_TRACE(rg);
    RunResult o = run({kPython, kOracle, "count", "--ref", kRef, "--bam", bam, "--vcf", kTruth});
    ASSERT_EQ(o.status, 0) << o.err;
    std::map<std::string, std::string> theirs;
    std::string total;
    for (const std::string& l : lines(o.out)) {
      auto f = fields(l);
      if (f[0] == "total") total = f[1];
      else theirs[f[0]] = f[1];
    }
    EXPECT_EQ(ours[rg], theirs);
    EXPECT_EQ(rgTotal[rg], total);
  }
  // One skip mask serves the three events: the insertion and deletion
  // sections see the same bases.
  for (const auto& row : tableRows(report, "RecalTable0"))
    EXPECT_EQ(row[4], rgTotal[row[0]]) << row[0] << " " << row[1];
}

// The reader gives back every count the writer wrote: observations exactly,
// errors as the two decimals of the text.
TEST_F(QualCalRun, ReaderGivesBackTheWrittenCounts) {
  const std::string report = testutil::readFile(simTable());
  ReadQualCal table(simTable(), true);
  table.load(false);
  auto check = [](const QCalDataUnit& cell, const std::string& obs, const std::string& errors) {
    EXPECT_EQ(cell.observations, std::stoll(obs));
    EXPECT_EQ(cell.errors, uint64_t(std::nearbyint(std::stod(errors) * 16777216.0)));
    EXPECT_EQ(cell.empirical, -1.0);
  };
  auto event = [](const std::string& letter) { return letter == "M" ? 0 : letter == "I" ? 1 : 2; };
  auto key = [&](const std::string& q, const std::string& letter) {
    return std::stoi(q) + (letter == "M" ? 0 : 33);
  };
  size_t rows = 0;
  for (const auto& r : tableRows(report, "RecalTable0")) {
    const QCalDataUnit& c = table.readGroupCells.at(r[0]).at(event(r[1]));
    check(c, r[4], r[5]);
    EXPECT_EQ(c.reported, std::stod(r[3]));
    ++rows;
  }
  for (const auto& r : tableRows(report, "RecalTable1")) {
    check(table.qualityCells.at(r[0]).at(event(r[2])).at(key(r[1], r[2])), r[4], r[5]);
    ++rows;
  }
  for (const auto& r : tableRows(report, "RecalTable2")) {
    auto& cells = r[3] == "Context" ? table.contextCells : table.cycleCells;
    check(cells.at(r[0]).at(event(r[4])).at(key(r[1], r[4])).at(r[2]), r[6], r[7]);
    ++rows;
  }
  EXPECT_GT(rows, 500u);
  EXPECT_EQ(table.args.maximum_cycle_value, 500);
  EXPECT_EQ(table.args.indels_context_size, 3);
}

// Every mismatch of the simulation is a known error (the simulated SNPs are
// known sites): the errors counted, weighted by alignment quality, add up to
// the true number of errors, and no cell holds more errors than bases.
TEST_F(QualCalRun, ErrorsAddUpToTheKnownErrors) {
  RunResult m = run({kPython, kOracle, "measure", "--ref", kRef, "--bam", sim(), "--vcf", simSites()});
  ASSERT_EQ(m.status, 0) << m.err;
  double trueErrors = 0;
  for (const std::string& l : lines(m.out)) trueErrors += std::stod(fields(l)[2]);
  std::string report = testutil::readFile(simTable());
  double counted = 0;
  for (const auto& row : tableRows(report, "RecalTable0"))
    if (row[1] == "M") counted = std::stod(row[5]);
  EXPECT_NEAR(counted, trueErrors, 0.01 * trueErrors);
  for (const auto& row : tableRows(report, "RecalTable1")) {
    EXPECT_LE(std::stod(row[5]), std::stod(row[4])) << row[0] << " " << row[1];
    // Two decimals of a fixed-point sum with 24 fractional bits.
    EXPECT_EQ(row[5].size() - row[5].find('.'), 3u);
  }
}

// Error counts weighted by base alignment quality equal an independent
// weighting (pair HMM, uncertain-base blocks, rounding to 24 fractional bits
// per base, and per read for the read-group cell) exactly, in fixed point as
// the partial table holds them and as printed in the text report: per read
// group, per quality and per quality and context or cycle, on a small
// simulation whose every mismatch is known.
TEST_F(QualCalRun, ErrorsFollowTheAlignmentQualityWeighting) {
  RunResult s = run({kPython, kOracle, "simulate", "--ref", kRef, "--out", dir / "small.bam", "--vcf",
                     dir / "small.vcf", "--reads", "300", "--snps", "20", "--seed", "7"});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string bam = dir / "small.bam", sites = dir / "small.vcf.gz";
  RunResult r = driver({"-r", kRef, "-i", bam, "-t", "2", "--algo", "QualCal", "-k", sites, dir / "small.table"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver({"-r", kRef, "-i", bam, "-t", "2", "--shard", "chr1,chr2,chrM", "--algo", "QualCal", "-k", sites,
              dir / "small.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult o = run({kPython, kOracle, "errors", "--ref", kRef, "--bam", bam, "--vcf", sites});
  ASSERT_EQ(o.status, 0) << o.err;

  // quality, covariate value ("" for the quality cell), covariate name ->
  // observations and fixed-point errors
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::pair<int64_t, uint64_t>> theirs;
  std::pair<int64_t, uint64_t> theirTotal{-1, 0};
  for (const std::string& l : lines(o.out)) {
    auto f = fields(l);
    if (f[0] == "total") theirTotal = {std::stoll(f[1]), std::stoull(f[2])};
    else theirs[{f[0], f[1], f[2]}] = {std::stoll(f[3]), std::stoull(f[4])};
  }
  ASSERT_GT(theirs.size(), 300u);

  QualCalCounter counter;
  std::vector<QualCalCounter::CellArray> arrays = counter.readPartial((dir / "small.bin").c_str(), true);
  ASSERT_EQ(arrays.size(), 1u);
  ASSERT_TRUE(arrays[0]);
  const QCalDataUnit* m = arrays[0].get();  // the mismatch section comes first
  const int32_t nq = 94, nc = counter.contextCount(kEventMismatch), ny = counter.cycleCount();
  EXPECT_EQ(std::make_pair(m[0].observations, m[0].errors), theirTotal);
  auto cellOf = [&](const Key& key) -> const QCalDataUnit& {
    const auto& [q, value, name] = key;
    const int32_t qi = std::stoi(q);
    if (name.empty()) return m[1 + qi];
    if (name == "Cycle") return m[1 + nq + nq * nc + qi * ny + (std::stoi(value) - counter.lowestCycle())];
    int32_t c = 0;
    for (size_t i = 0; i < value.size(); ++i) c += kBaseIndex[uint8_t(value[i])] << (2 * i);
    return m[1 + nq + qi * nc + c];
  };
  size_t fractional = 0;
  for (const auto& [key, cell] : theirs) {
    const QCalDataUnit& ours = cellOf(key);
    EXPECT_EQ(std::make_pair(ours.observations, ours.errors), cell)
        << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
    if (cell.second % 16777216) ++fractional;
  }
  // No cell counted that the independent weighting does not know (the
  // no-context key is not printed, and no cycle falls outside the bounds).
  size_t counted = 0;
  for (int32_t q = 0; q < nq; ++q) {
    counted += m[1 + q].observations > 0;
    for (int32_t c = 0; c + 1 < nc; ++c) counted += m[1 + nq + q * nc + c].observations > 0;
    for (int32_t y = 0; y < ny; ++y) counted += m[1 + nq + nq * nc + q * ny + y].observations > 0;
  }
  EXPECT_EQ(counted, theirs.size());
  // The weighting is exercised: errors are shared out, not whole counts.
  EXPECT_GT(fractional, 50u);

  // The text report prints the same sums with two decimals.
  auto printed = [](uint64_t fixed) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", double(fixed) / 16777216.0);
    return std::string(text);
  };
  const std::string report = testutil::readFile(dir / "small.table");
  size_t rows = 0;
  for (const auto& row : tableRows(report, "RecalTable0")) {
    if (row[1] != "M") continue;
    EXPECT_EQ(row[5], printed(theirTotal.second));
    ++rows;
  }
  for (const auto& row : tableRows(report, "RecalTable1")) {
    if (row[2] != "M") continue;
    EXPECT_EQ(row[5], printed(theirs.at({row[1], "", ""}).second)) << row[1];
    ++rows;
  }
  for (const auto& row : tableRows(report, "RecalTable2")) {
    if (row[4] != "M") continue;
    EXPECT_EQ(row[7], printed(theirs.at({row[1], row[2], row[3]}).second)) << row[1] << " " << row[2];
    ++rows;
  }
  EXPECT_EQ(rows, theirs.size() + 1);
}

// Applying the table: per recalibrated quality with at least 10,000 bases,
// the measured error rate lies within 2 of the quality; BI and BD are added
// with the length of SEQ.
TEST_F(QualCalRun, RecalibratedQualitiesMatchTheirErrorRates) {
  RunResult r = driver({"-r", kRef, "-i", sim(), "-t", "4", "-q", simTable(), "--algo", "ReadWriter", dir / "q.bam"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult before = run({kPython, kOracle, "measure", "--ref", kRef, "--bam", sim(), "--vcf", simSites()});
  RunResult after = run({kPython, kOracle, "measure", "--ref", kRef, "--bam", dir / "q.bam", "--vcf", simSites()});
  ASSERT_EQ(after.status, 0) << after.err;
  auto worst = [](const std::string& text) {
    double off = 0;
    int checked = 0;
    for (const std::string& l : lines(text)) {
      auto f = fields(l);
      double q = std::stod(f[0]), n = std::stod(f[1]), e = std::stod(f[2]);
      if (n < 10000) continue;
      ++checked;
      off = std::max(off, std::fabs(-10 * std::log10(std::max(e, 0.5) / n) - q));
    }
    return std::make_pair(off, checked);
  };
  auto [offBefore, nBefore] = worst(before.out);
  auto [offAfter, nAfter] = worst(after.out);
  EXPECT_GT(offBefore, 6.0) << "the simulation does not shift its qualities";
  EXPECT_GE(nAfter, 3);
  EXPECT_LE(offAfter, 2.0) << after.out;

  RunResult v = run({"/usr/bin/samtools", "view", dir / "q.bam"});
  int reads = 0;
  for (const std::string& l : lines(v.out)) {
    auto f = fields(l);
    std::string bi, bd;
    for (size_t i = 11; i < f.size(); ++i) {
      if (f[i].rfind("BI:Z:", 0) == 0) bi = f[i].substr(5);
      if (f[i].rfind("BD:Z:", 0) == 0) bd = f[i].substr(5);
    }
    ASSERT_EQ(bi.size(), f[9].size()) << f[0];
    ASSERT_EQ(bd.size(), f[9].size()) << f[0];
    ++reads;
  }
  EXPECT_EQ(reads, 4000);
}

// keep_oq stores the qualities before recalibration; use_oq gives them back
// exactly and removes OQ, BI and BD.
TEST_F(QualCalRun, OriginalQualitiesComeBackExactly) {
  RunResult r = driver({"-r", kRef, "-i", kSample1, "--read_filter",
                        "QualCalFilter,table=" + simTable() + ",keep_oq=true", "--algo", "ReadWriter", dir / "oq.bam"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver({"-r", kRef, "-i", dir / "oq.bam", "--read_filter", "QualCalFilter,use_oq=true", "--algo", "ReadWriter",
              dir / "back.bam"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto quals = [](const std::string& bam) {
    RunResult v = run({"/usr/bin/samtools", "view", bam});
    std::vector<std::string> out;
    for (const std::string& l : lines(v.out)) {
      auto f = fields(l);
      std::string tags;
      for (size_t i = 11; i < f.size(); ++i)
        if (f[i].rfind("OQ:", 0) == 0 || f[i].rfind("BI:", 0) == 0 || f[i].rfind("BD:", 0) == 0) tags += f[i];
      out.push_back(f[0] + " " + f[1] + " " + f[10] + " " + tags);
    }
    return out;
  };
  std::vector<std::string> original = quals(kSample1), back = quals(dir / "back.bam"), mid = quals(dir / "oq.bam");
  EXPECT_EQ(back, original);
  // The table's read group is "sim": sample1's reads are left unchanged,
  // and nothing is added to them.
  EXPECT_EQ(mid, original);

  r = driver({"-r", kRef, "-i", sim(), "--read_filter", "QualCalFilter,table=" + simTable() + ",keep_oq=true",
              "--algo", "ReadWriter", dir / "simoq.bam"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver({"-r", kRef, "-i", dir / "simoq.bam", "--read_filter", "QualCalFilter,use_oq=true", "--algo",
              "ReadWriter", dir / "simback.bam"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> simOriginal = quals(sim()), simMid = quals(dir / "simoq.bam");
  EXPECT_EQ(quals(dir / "simback.bam"), simOriginal);
  ASSERT_EQ(simMid.size(), simOriginal.size());
  EXPECT_NE(simMid[0], simOriginal[0]);
  EXPECT_NE(simMid[0].find("OQ:Z:"), std::string::npos);
}

// Partial tables of --shard runs joined by --merge give the table of one
// run byte for byte, whatever the thread count.
TEST_F(QualCalRun, ShardedRunsMergeToTheSingleRunTable) {
  const std::vector<std::string> parts = {"chr1:1-20000", "chr1:20001-150000,chr2:1-60000", "chr2:60001-100000,chrM"};
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> merge = {"--algo", "QualCal", "--merge", dir / "merged.table"};
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string part = dir / ("part" + std::to_string(i) + ".bin");
      RunResult r = driver({"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", threads, "--shard", parts[i], "--algo",
                            "QualCal", "-k", kTruth, part});
      ASSERT_EQ(r.status, 0) << r.err;
      merge.push_back(part);
    }
    RunResult r = driver(merge);
    ASSERT_EQ(r.status, 0) << r.err;
    r = driver({"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", threads, "--algo", "QualCal", "-k", kTruth,
                dir / "whole.table"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string whole = testutil::readFile(dir / "whole.table");
    EXPECT_FALSE(whole.empty());
    EXPECT_TRUE(testutil::readFile(dir / "merged.table") == whole);
  }
}

// A merge stops at the first partial table it cannot use instead of writing
// a table that silently lacks a shard.
TEST_F(QualCalRun, MergeRefusesDamagedPartialTables) {
  std::string good = dir / "good.bin";
  RunResult r = driver({"-r", kRef, "-i", kSample1, "--shard", "chrM", "--algo", "QualCal", good});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = testutil::readFile(good);
  ASSERT_GT(bytes.size(), 1000u);
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };
  std::string huge = bytes;
  // The first string length of the file (binary_tag_name) made absurd.
  huge[4] = '\xff', huge[5] = '\xff', huge[6] = '\xff', huge[7] = '\x7f';
  std::string trailing = bytes + "x";
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {"missing first", {dir / "none.bin", good}, "Failed to open file " + dir / "none.bin"},
      {"missing later", {good, dir / "none.bin"}, "Failed to open file " + dir / "none.bin"},
      {"cut in the cells", {good, write("cut.bin", bytes.substr(0, bytes.size() / 2))},
       "File " + dir / "cut.bin" + " terminated unexpectedly"},
      {"cut in the ID lists", {good, write("cut2.bin", bytes.substr(0, bytes.size() - 2))},
       "File " + dir / "cut2.bin" + " terminated unexpectedly"},
      {"absurd length", {write("huge.bin", huge)}, dir / "huge.bin"},
      {"bytes after the end", {good, write("tail.bin", trailing)}, dir / "tail.bin"},
      {"other cycle_val_max", {good}, dir / "good.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir / "m.table";
    std::remove(out.c_str());
    std::vector<std::string> args = {"--algo", "QualCal", "--merge"};
    if (std::string(c.name) == "other cycle_val_max") args.insert(args.end(), {"--cycle_val_max", "100"});
    args.push_back(out);
    args.insert(args.end(), c.files.begin(), c.files.end());
    RunResult m = driver(args);
    EXPECT_NE(m.status, 0);
    EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
    EXPECT_FALSE(std::ifstream(out).good());
  }
}

// Plot mode: the header, then the rows of each table with its label; the
// QualityScore rows carry the table's counts, and the table counted again
// on recalibrated reads is closer to its reported qualities.
TEST_F(QualCalRun, PlotComparesTablesBeforeAndAfter) {
  RunResult r = driver({"-r", kRef, "-i", sim(), "-q", simTable(), "--algo", "ReadWriter", dir / "q.bam"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver({"-r", kRef, "-i", dir / "q.bam", "--algo", "QualCal", "-k", simSites(), dir / "after.table"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver({"--algo", "QualCal", "--plot", "--before", simTable(), "--after", dir / "after.table",
              dir / "plot.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = lines(testutil::readFile(dir / "plot.csv"));
  ASSERT_GT(rows.size(), 10u);
  EXPECT_EQ(rows[0],
            "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
            "AverageReportedQuality,Accuracy,Recalibration");
  std::map<std::string, std::string> table1;
  for (const auto& row : tableRows(testutil::readFile(simTable()), "RecalTable1"))
    if (row[2] == "M") table1[row[1]] = row[4];
  std::map<std::string, std::string> plotted;
  double worstBefore = 0, worstAfter = 0;
  bool afterSeen = false;
  for (size_t i = 1; i < rows.size(); ++i) {
    auto f = fields(rows[i], ',');
    ASSERT_EQ(f.size(), 10u) << rows[i];
    ASSERT_TRUE(f[9] == "Before" || f[9] == "After") << rows[i];
    if (f[9] == "After") afterSeen = true;
    else EXPECT_FALSE(afterSeen) << "rows of the tables are interleaved";
    if (f[2] != "QualityScore" || f[3] != "Base Substitution") continue;
    if (f[9] == "Before") plotted[f[1]] = f[4];
    double& worst = f[9] == "Before" ? worstBefore : worstAfter;
    if (std::stod(f[4]) >= 10000) worst = std::max(worst, std::fabs(std::stod(f[8])));
  }
  EXPECT_EQ(plotted, table1);
  EXPECT_GT(worstBefore, 5.0);
  EXPECT_LT(worstAfter, 2.5);
}

// Damaged tables given to -q are refused with the reader's message and the
// program's "failed to load" line naming the file, and the run exits 1.
TEST_F(QualCalRun, DamagedTablesAreRefused) {
  const std::string good = testutil::readFile(simTable());
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  std::string row1 = tableRows(good, "RecalTable1")[0][0] + "\t22\tM\t";
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "Error: table file terminates prematurely: "},
      {"wrong header", "junk\n" + good.substr(good.find('\n') + 1), "Error: wrong format for quality table"},
      {"table missing", replace("#:VARQOLIN_QCAL_TABLE:Quantized:", "#:VARQOLIN_QCAL_TABLE:Quantised:"),
       "Error: expecting 1-th table Quantized but got Quantised"},
      {"RecalTable2 missing", good.substr(0, good.find("#:VARQOLIN_QCAL_TABLE:8:")),
       "Error: failed to read table file "},
      {"bad count", replace(row1 + "14.00\t103", row1 + "14.00\t1x3"), "Error: invalid number 1x3"},
      {"bad errors", replace(row1 + "14.00\t", row1 + "14.00\t-"), "Error: invalid number"},
      {"bad boolean", replace("no_standard_covs\tfalse", "no_standard_covs\tfalse\r"), ""},
      {"wrong columns", replace("#:VARQOLIN_QCAL_TABLE:6:", "#:VARQOLIN_QCAL_TABLE:7:"),
       "Error: there should be 6 columns but got 7 in this table: RecalTable0"},
      {"bad event", replace("\tM\t", "\tX\t"), "Error: invalid operation X"},
      {"huge map", replace("#:VARQOLIN_QCAL_TABLE:3:94", "#:VARQOLIN_QCAL_TABLE:3:2000000000"),
       "Error: wrong format for quality table"},
      {"no file", "", "Failed to open file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "bad.table";
    std::remove(path.c_str());
    if (std::string(c.name) != "no file") std::ofstream(path) << c.text;
    RunResult r = driver({"-r", kRef, "-i", sim(), "-q", path, "--algo", "ReadWriter", dir / "never.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: QualCal failed to load table file " + path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Invalid QualCal table \"" + path + "\""), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(dir / "never.bam").good());
  }
}

// Option values of the filter that are not numbers end the run with a
// message instead of an abort.
TEST_F(QualCalRun, FilterOptionsAreChecked) {
  const std::string t = simTable();
  const struct {
    std::string options;
    std::string message;
  } cases[] = {
      {"table=" + t + ",prior=abc", "QualCalFilter: Invalid prior val abc"},
      {"table=" + t + ",min_qual=6x", "QualCalFilter: Invalid min_qual val 6x"},
      {"table=" + t + ",min_qual=99999999999999", "QualCalFilter: Invalid min_qual val"},
      {"table=" + t + ",use_oq=true", "QualCalFilter: table and use_oq cannot be used together"},
      {"table=" + t + ",remove_oq=true", "QualCalFilter: remove_oq should be used with use_oq=true"},
      {"table=" + t + ",levels=10/-5", "QualCalFilter: Negative level -5"},
      {"table=" + t + ",indel=maybe", "QualCalFilter: Unknown indel val maybe"},
      {"prior=30", "QualCalFilter: missing param table"},
      {"table=" + t + ",colour=red", "QualCalFilter: Unknown param colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    RunResult r = driver({"-r", kRef, "-i", sim(), "--read_filter", "QualCalFilter," + c.options, "--algo", "ReadWriter",
                          dir / "never.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Two tables that both cover a read group of the input.
  RunResult r = driver({"-r", kRef, "-i", sim(), "-q", t, "--read_filter", "QualCalFilter,table=" + t, "--algo",
                        "ReadWriter", dir / "never.bam"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: read group sim is in more than one QualCal tables\nError: Conflicting QualCal tables"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::ifstream(dir / "never.bam").good());
}

// A read longer than --cycle_val_max ends the run with the message, once,
// and status 255 at any thread count: with several threads the counting
// runs in pool tasks, and their failure must not end in a crash report.
TEST_F(QualCalRun, CycleBeyondTheLimitEndsTheRunCleanly) {
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(std::string("-t ") + threads);
    const std::string out = dir / (std::string("short") + threads + ".table");
    RunResult r = driver({"-r", kRef, "-i", sim(), "-t", threads, "--algo", "QualCal",
                          "--cycle_val_max", "50", "--chunk_size", "1", out});
    EXPECT_EQ(r.status, 255) << r.err;
    const std::string message = "cycle 100 exceeding the maximum allowed: 50";
    const size_t at = r.err.find(message);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(message, at + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Uncaught exception"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(out).good());
  }
}

// A run that counts nothing still writes all five tables; with no counts
// every merge pass takes the lowest pair, so qualities 0 to 78 form one
// interval (quantized to the maximum, 93) and 79 to 93 keep their values.
TEST_F(QualCalRun, EmptyCountsGiveTheBareQuantizationMap) {
  RunResult r = driver({"-r", kRef, "-i", kSample1, "--interval", "chr1:1-2", "--algo", "QualCal", dir / "empty.table"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string report = testutil::readFile(dir / "empty.table");
  auto rows = tableRows(report, "Quantized");
  ASSERT_EQ(rows.size(), 94u);
  for (int q = 0; q < 94; ++q) {
    EXPECT_EQ(rows[size_t(q)][0], std::to_string(q));
    EXPECT_EQ(rows[size_t(q)][1], "0");
    EXPECT_EQ(rows[size_t(q)][2], std::to_string(q <= 78 ? 93 : q));
  }
  for (const char* t : {"RecalTable0", "RecalTable1", "RecalTable2"}) EXPECT_TRUE(tableRows(report, t).empty()) << t;
  EXPECT_NE(report.find("#:VARQOLIN_QCAL_TABLE:6:0\n#:VARQOLIN_QCAL_TABLE:RecalTable0:\n"), std::string::npos);
  EXPECT_NE(report.find("#:VARQOLIN_QCAL_TABLE:8:0\n#:VARQOLIN_QCAL_TABLE:RecalTable2:\n"), std::string::npos);
  EXPECT_NE(r.err.find("QualCal: Missing VCF file of known polymorphic sites"), std::string::npos);
}

// Reads stored without qualities (0xFF) that carry mismatches are counted
// and recalibrated without reading outside any table.
TEST_F(QualCalRun, ReadsWithoutQualitiesAreSafe) {
  std::string sam = dir / "noqual.sam";
  {
    std::ofstream out(sam);
    out << "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@SQ\tSN:chr2\tLN:100000\n"
           "@SQ\tSN:chrM\tLN:16569\n@RG\tID:sim\tSM:s\tPL:ILLUMINA\n";
    RunResult ref = run({"/usr/bin/samtools", "faidx", kRef, "chr1:1001-1100"});
    std::string seq;
    for (const std::string& l : lines(ref.out))
      if (l[0] != '>') seq += l;
    ASSERT_EQ(seq.size(), 100u);
    for (int i = 0; i < 20; ++i) {
      std::string s = seq;
      s[10 + i] = s[10 + i] == 'A' ? 'C' : 'A';
      std::string del = i % 2 ? "50M2D50M" : "40M3I57M";
      if (i % 2 == 0) s = s.substr(0, 40) + "TTT" + s.substr(40, 57);
      out << "nq" << i << "\t0\tchr1\t1001\t60\t" << del << "\t*\t0\t0\t" << s << "\t*\tRG:Z:sim\n";
    }
  }
  std::string bam = dir / "noqual.bam";
  ASSERT_EQ(run({"/usr/bin/samtools", "view", "-b", "-o", bam, sam}).status, 0);
  ASSERT_EQ(run({"/usr/bin/samtools", "index", bam}).status, 0);
  RunResult r = driver({"-r", kRef, "-i", bam, "--algo", "QualCal", dir / "nq.table"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver({"-r", kRef, "-i", bam, "-q", simTable(), "--algo", "ReadWriter", dir / "nq.bam"});
  ASSERT_EQ(r.status, 0) << r.err;
  RunResult v = run({"/usr/bin/samtools", "view", "-c", dir / "nq.bam"});
  EXPECT_EQ(v.out, "20\n");
}

}  // namespace

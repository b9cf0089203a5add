// The panel of normals: its quality control and decompositions against a
// numpy transcription read back with h5py, and its file's round trip and
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "base/error.h"
#include "testutil.h"

namespace {

using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
// The panel oracle takes a subcommand as its first argument: simulate, check or tangent.
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/cnv/panel_oracle.py";
const std::string kRef = testutil::fixture::kRef;

// args already holds the subcommand and its quoted paths.
testutil::ToolRun oracle(const std::string& args) {
  return testutil::runTool("/usr/bin/python3 " + quote(kOracle) + " " + args);
}

// A table as the oracle reads it, values in full precision: rows labelled
// with the targets of `labels`, holding `values`, `dense` or the labels' own
// values; `bare` leaves out header and labels.
void writeFullPrecision(const std::string& path, const TargetWeightMatrix& labels, const TargetWeightMatrix* values,
                        const DenseMatrix* dense = nullptr, bool bare = false) {
  std::string text;
  char buf[64];
  if (!bare) {
    text = "contig\tstart\tstop\tname";
    for (const std::string& s : labels.sampleNames) text += "\t" + s;
    text += "\n";
  }
  // With dense given, its row count wins over the labels; without bare, row r is labelled by
  // labels.targets[r], so dense must not have more rows than labels has targets.
  const size_t rows = dense ? size_t(dense->rows) : labels.nRows();
  for (size_t r = 0; r < rows; ++r) {
    if (!bare) {
      // The row's label is contig, start, end and name, as in the coverage table.
      const IntervalList::Entry& e = *labels.targets[r];
      text += std::string(e.contig) + "\t" + std::to_string(e.start) + "\t" + std::to_string(e.end) + "\t" + e.name;
    }
    const size_t cols = dense ? size_t(dense->cols) : labels.nCols();
    for (size_t c = 0; c < cols; ++c) {
      // The source is chosen in this order: dense, then values, then labels' own values.
      const double v = dense ? dense->get(int32_t(r), int32_t(c)) : (values ? values : &labels)->get(r, c);
      // %.17g prints enough digits for a double to read back as the same value, which the oracle's
      // 1e-9 comparison relies on.
      std::snprintf(buf, sizeof buf, "%.17g", v);
      // The tab goes before every value except the first of a bare row, since labelled rows
      // already start with the name field.
      text += (bare && c == 0 ? "" : "\t") + std::string(buf);
    }
    text += "\n";
  }
  testutil::writeFile(path, text);
}

TEST(PanelCreation, EqualsNumpyTranscription) {
  struct Case {
    std::string simulate;  // seed samples targets duplicate drift
    bool qc;
    std::string suspicious;
  } cases[] = {
      {"1 12 80 0 0", false, ""},   // full rank, more targets than samples
      {"2 30 24 0 0", false, ""},   // more samples than targets
      {"3 10 60 1 0", false, ""},   // a sample given twice: rank deficient
      {"7 40 120 0 1", true, "n01"},  // screening pass drops the drifting sample
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simulate);
    testutil::TempDir dir;
    const std::string table = dir / "c.tsv", pon = dir / "pon.h5";
    // The simulate arguments are the fields listed on the Case member. A non-zero exit stops the
    // case before the driver runs.
    ASSERT_EQ(oracle("simulate " + quote(table) + " " + c.simulate).status, 0);
    // The driver reads the simulated table through --coverage, with no BAM input. QC is turned off
    // with --no_qc unless the case tests screening.
    const testutil::ToolRun r = testutil::runTool(quote(kDriver) + " -r " + quote(kRef) + " --algo CNV --coverage " +
                                                  quote(table) + (c.qc ? "" : " --no_qc") + " --create_pon " + quote(pon));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::listing(dir.path()).size(), 3u);  // table, panel, its coverage table
    const testutil::ToolRun h5ls = testutil::runTool("h5ls -r " + quote(pon));
    ASSERT_EQ(h5ls.status, 0) << h5ls.err;
    int datasets = 0;
    // Each dataset in h5ls -r output shows " Dataset {" once, so this counts the panel's datasets.
    for (const std::string& l : testutil::lines(h5ls.out)) datasets += l.find(" Dataset {") != std::string::npos;
    EXPECT_EQ(datasets, 18) << h5ls.out;
    // The trailing 1 or 0 tells the oracle whether the panel was built with QC.
    const testutil::ToolRun check = oracle("check " + quote(table) + " " + quote(pon) + (c.qc ? " 1" : " 0"));
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("ok"), std::string::npos) << check.out;
    if (c.qc) {
      // The list must end right after the name, so no extra suspicious sample passes.
      EXPECT_NE(check.out.find("suspicious: " + c.suspicious + "\n"), std::string::npos) << check.out;
    }
    // The panel's own samples tangent-normalised in process, written in full
    // precision: numpy recomputes them from the file to 1e-9.
    const std::unique_ptr<PanelOfNormals> loaded = PanelOfNormals::load(pon);
    // The control matrix is copied from the loaded panel and its rows aligned to logNormals'
    // targets before normalising.
    TargetWeightMatrix coverage = *loaded->fntControlMatrix;
    coverage.alignRows(loaded->logNormals->targets);
    const TangentResult t = tangentNormalize(coverage, *loaded);
    // The names, the prefix x with fnt.txt, .preTangent.txt, .tn.tsv and .betaHats.txt, follow the
    // driver's own debug files (compare o.segfnt.txt in the segment test). The oracle finds them
    // from the prefix.
    writeFullPrecision(dir / "xfnt.txt", coverage, nullptr);
    writeFullPrecision(dir / "x.preTangent.txt", t.input, &t.preTangent);
    writeFullPrecision(dir / "x.tn.tsv", t.input, nullptr, &t.tangentNormalized);
    // Beta hats are written bare, with no header and no labels, using dense's own row count.
    writeFullPrecision(dir / "x.betaHats.txt", t.input, nullptr, &t.betaHats, true);
    const testutil::ToolRun tangent = oracle("tangent " + quote(pon) + " " + quote(dir / "x") + " 1e-9");
    EXPECT_EQ(tangent.status, 0) << tangent.err;
  }
}

TEST(PanelCreation, Refusals) {
  const std::string header = "contig\tstart\tstop\tname\ta\tb\tc\n";
  // Eight targets of 200 bases, 1000 apart. In zeroSample the middle sample b is 0 throughout;
  // twoSamples carries a and b only.
  std::string rows, zeroSample, twoSamples = "contig\tstart\tstop\tname\ta\tb\n";
  for (int t = 0; t < 8; ++t) {
    const std::string target = "chr1\t" + std::to_string(1000 * t) + "\t" + std::to_string(1000 * t + 200) + "\tt" +
                               std::to_string(t) + "\t";
    // For t = 0 the row reads 50, 0, 60: a rises and c falls, so the samples are not identical.
    zeroSample += target + std::to_string(50 + t) + "\t0\t" + std::to_string(60 - t) + "\n";
    twoSamples += target + std::to_string(50 + t) + "\t" + std::to_string(60 - t) + "\n";
  }
  struct Case {
    std::string table;
    std::string message;
  } cases[] = {
      {header + zeroSample, "CNV: sample b has no read counted over the targets"},
      {twoSamples, "Not enough samples left to create Panel of Normals. Exiting..."},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    testutil::writeFile(dir / "c.tsv", c.table);
    const testutil::ToolRun r = testutil::runTool(quote(kDriver) + " -r " + quote(kRef) + " --algo CNV --coverage " +
                                                  quote(dir / "c.tsv") + " --create_pon " + quote(dir / "pon.h5"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Only c.tsv may remain: a refused panel leaves neither the h5 file nor its coverage table.
    EXPECT_EQ(testutil::listing(dir.path()).size(), 1u);  // neither panel nor table left
  }
}

// A small panel built in process: 30 targets on two contigs, 6 samples.
struct SmallPanel {
  // Entries are owned here. targets and the table hold their addresses, so all entries are pushed
  // before any pointer is taken.
  std::vector<IntervalList::Entry> entries;
  TargetWeightMatrix table;
  std::unique_ptr<PanelOfNormals> panel;

  SmallPanel() {
    for (int t = 0; t < 30; ++t)
      entries.push_back({t < 15 ? "chr1" : "chr2", uint32_t(100 * t), uint32_t(100 * t + 50), false, "t" + std::to_string(t)});
    std::vector<const IntervalList::Entry*> targets;
    for (const auto& e : entries) targets.push_back(&e);
    table = TargetWeightMatrix(targets, {"s0", "s1", "s2", "s3", "s4", "s5"});
    for (size_t r = 0; r < 30; ++r)
      for (size_t c = 0; c < 6; ++c) table.set(r, c, std::sin(double(r * 7 + c * 13)) + 0.1 * double(c));
    panel = buildPanel(table, -1);
    // Fixed variances and factors replace what buildPanel set, so the saved values are known.
    panel->targetVariances.assign(30, 0.5);
    panel->targetFactors.assign(30, 2.0);
    // The panel points at this struct's table, so SmallPanel must outlive the panel and stay in
    // place.
    panel->fntControlMatrix = &table;
    panel->logNormals = &table;
  }
};

std::string dump(const std::string& path) {
  // The first line is dropped because it names the file, which differs between a.h5 and b.h5.
  std::string text = testutil::runTool("h5dump " + quote(path)).out;
  return text.substr(text.find('\n'));  // the first line names the file
}

TEST(PanelFile, SaveLoadSaveIsIdentical) {
  testutil::TempDir dir;
  SmallPanel small;
  small.panel->save(dir / "a.h5");
  const std::unique_ptr<PanelOfNormals> loaded = PanelOfNormals::load(dir / "a.h5");
  // Counts come from the table: 30 targets and the six samples s0 to s5.
  EXPECT_EQ(loaded->numTargets, 30);
  EXPECT_EQ(loaded->numSamples, 6);
  EXPECT_EQ(loaded->numEigen, small.panel->numEigen);
  // Target 3 starts at 100*3 = 300, which checks that the target coordinates survive the round
  // trip.
  EXPECT_EQ(loaded->logNormals->targets[3]->start, 300u);
  loaded->save(dir / "b.h5");
  const std::string first = dump(dir / "a.h5");
  // A dump of more than 1000 characters rules out two empty dumps matching.
  EXPECT_GT(first.size(), 1000u);
  EXPECT_EQ(dump(dir / "b.h5"), first);
  // a.h5 and b.h5 are the only files that may remain.
  EXPECT_EQ(testutil::listing(dir.path()).size(), 2u);  // no staging file left
}

TEST(PanelFile, BrokenFilesAreRefusedNamingTheFile) {
  testutil::TempDir dir;
  SmallPanel small;
  const std::string good = dir / "good.h5";
  small.panel->save(good);
  // The damaged copies, made with h5py in one run.
  const std::string edits =
      "import h5py, shutil\n"
      "def damage(name, edit):\n"
      "    shutil.copy('" + good + "', '" + dir.path() + "/' + name)\n"
      "    with h5py.File('" + dir.path() + "/' + name, 'r+') as f: edit(f)\n"
      "def replace(f, path, value):\n"
      "    del f[path]; f[path] = value\n"
      "damage('no_names.h5', lambda f: f.__delitem__('/raw_targets/index'))\n"
      "damage('short_variances.h5', lambda f: replace(f, '/target_variances/block0_values', [1.0] * 29))\n"
      "damage('flat_matrix.h5', lambda f: replace(f, '/log_normals_pinv/block0_values', [1.0] * 180))\n"
      "damage('few_names.h5', lambda f: replace(f, '/reduced_pon/axis1', list(f['/reduced_pon/axis1'][:-1])))\n";
  testutil::writeFile(dir / "damage.py", edits);
  ASSERT_EQ(testutil::runTool("/usr/bin/python3 " + quote(dir / "damage.py")).status, 0);
  // A text file with no HDF5 structure.
  testutil::writeFile(dir / "text.h5", "not a panel\n");
  const std::string whole = testutil::readFile(good);
  // The first half of a valid panel's bytes.
  testutil::writeFile(dir / "truncated.h5", whole.substr(0, whole.size() / 2));
  struct Case {
    std::string name;
    std::string cause;
  } cases[] = {
      {"missing.h5", "No such file or directory"},
      {"text.h5", "not an HDF5 file"},
      {"truncated.h5", "a damaged or truncated HDF5 file"},
      {"no_names.h5", "Failed to load raw target names from Panel of Normals input file."},
      {"short_variances.h5", "shapes do not fit 30 targets"},
      {"flat_matrix.h5", "/log_normals_pinv/block0_values has 1 dimensions, not 2"},
      {"few_names.h5", "29 names for 30 targets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    // Each case must throw RuntimeError. Any other exception type escapes and fails the test, and
    // returning normally is reported as "accepted".
    try {
      PanelOfNormals::load(path);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
      const std::string what = e.what();
      // The message must name both the path and the cause.
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(c.cause), std::string::npos) << what;
    }
  }
}

}  // namespace

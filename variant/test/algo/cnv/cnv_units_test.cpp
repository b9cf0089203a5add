// The coverage table's reader and writer, and the segmentation generator
// against numpy's MT19937.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/MTRandom.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/error.h"
#include "testutil.h"

namespace {

// The two ## metadata lines and the fixed column names that every written table must begin with;
// the sample names follow, tab-separated.
const char kHeader[] = "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname";

// Writes a 2 x 3 table, checks its exact text, then reads it back 0-based.
TEST(CoverageTable, WrittenTableReadsBack) {
  testutil::TempDir dir;
  // The name "b|c_0" checks that a name with | and _ passes through the writer and reader
  // unchanged.
  IntervalList::Entry a{"chr1", 10, 250, false, "a"}, b{"chr2", 0, 99, false, "b|c_0"};
  TargetWeightMatrix m({&a, &b}, {"s1", "s2", "s3"});
  const double values[] = {0, 1, 2.5, 1234567, 1e-7, 3};
  // Fills rows from i / 3 and columns from i % 3. For example i = 4 lands in row 1, column 1 with
  // 1e-7, and i = 3 lands in row 1, column 0 with 1234567.
  for (size_t i = 0; i < 6; ++i) m.set(i / 3, i % 3, values[i]);
  writeCoverageTable(m, dir / "t.tsv");
  // Values are written to six significant digits in %g style: 2.5 stays 2.5, 1234567 becomes
  // 1.23457e+06, and 1e-7 becomes 1e-07.
  EXPECT_EQ(testutil::readFile(dir / "t.tsv"), std::string(kHeader) +
                                                   "\ts1\ts2\ts3\nchr1\t10\t250\ta\t0\t1\t2.5\nchr2\t0\t99\tb|c_0\t1."
                                                   "23457e+06\t1e-07\t3\n");
  // Exactly one entry in the folder means the written table alone, with no staging file beside it.
  EXPECT_EQ(testutil::listing(dir.path()).size(), 1u);  // no staging file left
  const CoverageTable t = readCoverageTable(dir / "t.tsv", false);
  ASSERT_EQ(t.matrix.nRows(), 2u);
  EXPECT_EQ(t.matrix.sampleNames, (std::vector<std::string>{"s1", "s2", "s3"}));
  const IntervalList::Entry& back = *t.matrix.targets[1];
  EXPECT_EQ(std::string(back.contig) + ":" + std::to_string(back.start) + "-" + std::to_string(back.end) + " " + back.name,
            "chr2:0-99 b|c_0");
  // The read-back value is the rounded 1234570, not the 1234567 that was set, because the text
  // kept only six significant digits.
  EXPECT_EQ(t.matrix.get(1, 0), 1234570);  // six significant digits
  EXPECT_EQ(t.matrix.get(1, 1), 1e-7);
}

TEST(CoverageTable, ReaderCases) {
  // One reader input per case: the file text, whether starts are read as 1-based, and either the
  // expected rows or a fragment of the refusal.
  struct Case {
    std::string text;
    bool oneBased;
    std::string rows;   // "contig:start-end:name=v,v" per row, or empty when refused
    std::string error;  // part of the refusal
  } cases[] = {
      // Leading zeros are decimal; CR line ends are white space.
      {"contig\tstart\tstop\tname\ts\r\nchr1\t010\t0020\tt\t5\r\n", false, "chr1:10-20:t=5", ""},
      {"contig\tstart\tstop\tname\ts\tu\nchr1\t11\t20\tt\t5\t6\n", true, "chr1:10-20:t=5,6", ""},
      // Only the header line is skipped: a sample named "Sample..." is data.
      {"#c\ncontig\tstart\tstop\tname\tSample1\nchr1\t1\t2\tSample2\t7\n\nchr2\t3\t4\tu\t8\n", false,
       "chr1:1-2:Sample2=7 chr2:3-4:u=8", ""},
      {"contig\tstart\tstop\tname\ts\tu\nchr1\t1\t2\tt\t5\n", false, "", "line 2: fewer values than samples"},
      {"contig\tstart\tstop\tname\ts\nchr1\t1\t2\tt\t5\t\n", false, "chr1:1-2:t=5", ""},
      {"contig\tstart\tstop\tname\ts\nchr1\t0x10\t20\tt\t5\n", false, "", "line 2: start or stop is not a whole decimal"},
      {"contig\tstart\tstop\tname\ts\nchr1\t1\t2\tt\tfive\n", false, "", "line 2: a value is not a number"},
      {"contig\tstart\tstop\tname\ts\nchr1\t0\t2\tt\t5\n", true, "", "line 2: a 1-based start of 0"},
      {"contig\tstart\tstop\tname\n", false, "", "line 1: the header names no sample column"},
      {"chr1\t1\t2\tt\t5\ncontig\tstart\tstop\tname\ts\n", false, "", "line 1: a target line before the header"},
      {"contig\tstart\tstop\tname\ts\nchr1\t1\t2\tt\t5\ncontig\tstart\tstop\tname\tu\n", false, "", "line 3: a second header"},
      {"#only a comment\ncontig\tstart\tstop\tname\ts\n", false, "", "holds no target row"},
      {"", false, "", "holds no target row"},
  };
  // Every case goes through its own file. The second case shows a 1-based start of 11 becoming 10
  // while the stop stays 20. Cases with an error refuse; the rest compare a rendering of every
  // row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::TempDir dir;
    const std::string path = dir / "c.tsv";
    testutil::writeFile(path, c.text);
    // An empty row string marks a case that must be refused, with a message naming both the file
    // path and the expected cause.
    if (c.rows.empty()) {
      try {
        readCoverageTable(path, c.oneBased);
        // Reached only if the reader returned; a thrown exception other than RuntimeError is not
        // caught here and fails the test through gtest.
        ADD_FAILURE() << "accepted";
      } catch (const RuntimeError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find(c.error), std::string::npos) << what;
      }
      continue;
    }
    // Renders each row as contig:start-end:name=v,v, with rows joined by single spaces, in the
    // same shape as the expected strings above.
    const CoverageTable t = readCoverageTable(path, c.oneBased);
    std::string rows;
    for (size_t r = 0; r < t.matrix.nRows(); ++r) {
      const IntervalList::Entry& e = *t.matrix.targets[r];
      std::ostringstream row;
      row << (r ? " " : "") << e.contig << ":" << e.start << "-" << e.end << ":" << e.name << "=";
      // Values go through the default stream precision, so 5 prints as 5 and matches the expected
      // text.
      for (size_t j = 0; j < t.matrix.nCols(); ++j) row << (j ? "," : "") << t.matrix.get(r, j);
      rows += row.str();
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// The refusal names the file followed by the system's own error text for it.
TEST(CoverageTable, UnreadableFileGivesTheSystemsReason) {
  testutil::TempDir dir;
  try {
    readCoverageTable(dir / "missing.tsv", false);
    ADD_FAILURE() << "accepted";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.tsv: No such file or directory"), std::string::npos) << e.what();
  }
}

// The target folder does not exist, so the write must throw and leave the temporary folder empty,
// with no partial table or staging file.
TEST(CoverageTable, FailedWriteLeavesNoFile) {
  testutil::TempDir dir;
  IntervalList::Entry a{"chr1", 10, 250, false, "a"};
  TargetWeightMatrix m({&a}, {"s"});
  EXPECT_THROW(writeCoverageTable(m, dir / "no/such/folder/t.tsv"), RuntimeError);
  EXPECT_TRUE(testutil::listing(dir.path()).empty());
}

// Each case seeds a generator and optionally draws before re-seeding. The draws of 623, 624 and
// 700 sit around the 624-word state of MT19937, where it regenerates its state.
TEST(MTRandom, RawWordsEqualNumpy) {
  struct Case {
    int32_t seed;
    int drawsBefore;   // draws before re-seeding (-1: no re-seeding)
    int32_t reseed;    // setSeed argument
  } cases[] = {
      {25, -1, 0}, {0, -1, 0}, {1, -1, 0}, {-7, -1, 0}, {2147483647, -1, 0},
      {25, 10, -1}, {25, 623, -1}, {25, 624, 99}, {12345, 700, -1},
  };
  // numpy's MT19937 loaded with each generator's state words and position
  // must give the words the generator gives next.
  testutil::TempDir dir;
  // One line per generator: its position first, then every state word, in the order the Python
  // script reads them back.
  std::ostringstream states;
  std::vector<MTRandom> generators;
  for (const Case& c : cases) {
    MTRandom random(c.seed);
    // drawsBefore = -1 skips both the draws and the re-seed.
    for (int i = 0; i < c.drawsBefore; ++i) random.nextWord();
    if (c.drawsBefore >= 0) random.setSeed(c.reseed);
    states << random.position();
    for (uint32_t i = 0; i < MTRandom::kStateWords; ++i) states << " " << random.stateWords()[i];
    states << "\n";
    // The generator is copied after its state is written out, so the copy continues from exactly
    // the state numpy is given.
    generators.push_back(random);
  }
  testutil::writeFile(dir / "states", states.str());
  // Loads each line into numpy's MT19937 as key and pos. It prints 1500 raw 32-bit words, more
  // than 624, so the comparison crosses at least one state regeneration.
  testutil::writeFile(dir / "raw.py",
                      "import numpy as np\n"
                      "for line in open('" + dir / "states" + "'):\n"
                      "    v = [int(x) for x in line.split()]\n"
                      "    g = np.random.MT19937(0)\n"
                      "    g.state = {'bit_generator': 'MT19937', 'state': {'key': np.array(v[1:], dtype=np.uint32), 'pos': v[0]}}\n"
                      "    print(' '.join(str(int(x)) for x in g.random_raw(1500)))\n");
  // No skip path here: without python3 and numpy the test fails at the status check.
  const testutil::ToolRun r = testutil::runTool("/usr/bin/python3 " + testutil::quote(dir / "raw.py"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> expected = testutil::lines(r.out);
  // One output line per case, in the order of the cases.
  ASSERT_EQ(expected.size(), generators.size());
  for (size_t k = 0; k < generators.size(); ++k) {
    SCOPED_TRACE(std::to_string(cases[k].seed) + " after " + std::to_string(cases[k].drawsBefore));
    const std::vector<std::string> words = testutil::fields(expected[k], ' ');
    ASSERT_EQ(words.size(), 1500u);
    // ASSERT stops a generator's comparison at its first differing word and reports that draw's
    // index.
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(generators[k].nextWord(), std::stoul(words[i])) << "draw " << i;
  }
}

TEST(MTRandom, SeedingAndScaling) {
  MTRandom a(25);
  // The first three doubles of seed 25, to within 5e-11.
  const double first[] = {0.4161184262, 0.6947636537, 0.1488006366};
  for (double x : first) EXPECT_NEAR(a.nextDouble(), x, 5e-11);
  MTRandom b(25);
  for (int i = 0; i < 10; ++i) b.nextDouble();
  // After ten draws, setSeed(-1) gives 0.4309 and 0.8510, not 0.4161 and 0.6948. Re-seeding after
  // draws therefore does not replay the fresh seed-25 sequence.
  b.setSeed(-1);
  EXPECT_NEAR(b.nextDouble(), 0.4309412974, 5e-11);
  EXPECT_NEAR(b.nextDouble(), 0.8510034909, 5e-11);
  // Seed 0's sequence is seed 1's one step earlier.
  MTRandom zero(0), one(1);
  // Word i + 1 of seed 0 equals word i of seed 1 for every index up to kStateWords - 2, which is
  // the one-step shift the comment describes.
  for (uint32_t i = 0; i + 1 < MTRandom::kStateWords; ++i) ASSERT_EQ(zero.stateWords()[i + 1], one.stateWords()[i]);
  // Re-seeding a fresh generator with its own seed changes nothing.
  MTRandom c(25), d(25);
  d.setSeed(-1);
  // 2000 draws cover more than three full state regenerations.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(c.nextDouble(), d.nextDouble());
  // The 100,000 doubles must all be strictly between 0 and 1, so neither end of the interval is
  // ever produced.
  for (int i = 0; i < 100000; ++i) {
    const double u = c.nextDouble();
    ASSERT_TRUE(u > 0 && u < 1);
  }
}

}  // namespace

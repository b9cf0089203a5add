// The index files of CRAM outputs: which ones CRAM_INDEX_OUTPUT_FORMAT and
// output_index_file choose, how a .bai addresses slices (container offset
// and ordinal), and region reads through the .bai we write finding what
// samtools finds with its own index.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/cram/CramIndex.h"
#include "testutil.h"

namespace {

using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kCramtool = std::string(VQ_BUILD_DIR) + "/cramtool";

TEST(CramIndexOutputs, ChosenByTheVariableUnlessAnOverrideNamesOne) {
  struct Case {
    const char* format;                   // CRAM_INDEX_OUTPUT_FORMAT, null: unset
    std::optional<std::string> override;  // output_index_file
    std::string crai, bai, error;
  };
  const std::vector<Case> cases = {
      {nullptr, {}, "o.cram.crai", "o.cram.bai", ""},
      {"both", {}, "o.cram.crai", "o.cram.bai", ""},
      {"CRAI", {}, "o.cram.crai", "", ""},
      {"bai", {}, "", "o.cram.bai", ""},
      {"Bai", {}, "", "o.cram.bai", ""},
      {"none", {}, "", "", ""},
      {"csi", {}, "", "", "Unknown env CRAM_INDEX_OUTPUT_FORMAT val csi"},
      {"", {}, "", "", "Unknown env CRAM_INDEX_OUTPUT_FORMAT val "},
      {"BAI", "x.crai", "x.crai", "", ""},
      {"NONE", "x.bai", "", "x.bai", ""},
      {nullptr, "", "", "", ""},
      {nullptr, "out.idx", "", "", "Invalid cram index file name out.idx"},
      {nullptr, "x.BAI", "", "", "Invalid cram index file name x.BAI"},
      {"csi", "x.crai", "", "", "Unknown env CRAM_INDEX_OUTPUT_FORMAT val csi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format ? c.format : "(unset)") + " / " + (c.override ? *c.override : "(none)"));
    try {
      CramIndexOutputs o = chooseCramIndexOutputs("o.cram", c.format, c.override ? &*c.override : nullptr);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(o.crai, c.crai);
      EXPECT_EQ(o.bai, c.bai);
    } catch (const InvalidArgument& e) {
      EXPECT_NE(c.error, "");
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// The variable and the override reach both writers: the sharded one of the
// driver and the serial one; a refused choice leaves no output at all.
TEST(CramIndexOutputs, WritersWriteTheChosenFilesOnly) {
  if (!testutil::exists(kDriver) || !testutil::exists(kCramtool)) GTEST_SKIP() << "no driver or cramtool";
  testutil::TempDir dir;
  const std::string out = dir / "out.cram";
  struct Case {
    bool serial;
    std::string format;    // empty: unset
    std::string override;  // empty: none
    std::vector<std::string> files;  // written beside out.cram, by suffix
    std::string error;
  };
  const std::vector<Case> cases = {
      {false, "", "", {".crai", ".bai"}, ""},
      {false, "bai", "", {".bai"}, ""},
      {true, "CRAI", "", {".crai"}, ""},
      {true, "none", "", {}, ""},
      {false, "BAI", "out.cram.crai", {".crai"}, ""},
      {true, "crai", "out.cram.bai", {".bai"}, ""},
      {false, "", "out.idx", {}, "Invalid cram index file name"},
      {true, "tbi", "out.cram.crai", {}, "Unknown env CRAM_INDEX_OUTPUT_FORMAT val tbi"},
      // An index that cannot be written fails the run and takes the output.
      {false, "", "missing/x.crai", {}, "missing/x.crai"},
      {true, "", "missing/x.bai", {}, "missing/x.bai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.serial ? "serial " : "sharded ") + c.format + " / " + c.override);
    for (const char* suffix : {"", ".crai", ".bai"}) std::remove((out + suffix).c_str());
    const std::string override = c.override.empty() ? "" : "output_index_file=" + dir / c.override;
    std::vector<std::string> argv;
    if (c.serial) {
      argv = {kCramtool, "cram", testutil::fixture::kRef, testutil::fixture::kSample1, out};
      if (!override.empty()) argv.push_back(override);
    } else {
      argv = {kDriver, "-t", "2", "-r", testutil::fixture::kRef, "-i", testutil::fixture::kSample1,
              "--algo", "ReadWriter", out};
      if (!override.empty()) argv.insert(argv.end(), {"--cram_write_options", override});
    }
    auto r = testutil::run(argv, {{"CRAM_INDEX_OUTPUT_FORMAT", c.format}});
    if (!c.error.empty()) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_FALSE(testutil::exists(out));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const char* suffix : {".crai", ".bai"})
      EXPECT_EQ(testutil::exists(out + suffix),
                std::find(c.files.begin(), c.files.end(), suffix) != c.files.end())
          << suffix;
  }
}

// A .bai names a slice by container offset and ordinal: the contig runs of
// one slice share its ordinal, and each container counts from 0.  A .crai
// line's start is 1-based.
TEST(CramIndexHelper, BaiChunksStartAtTheSliceOfTheRegion) {
  testutil::TempDir dir;
  const std::string cram = dir / "x.cram", bai = cram + ".bai", crai = dir / "x.crai";
  const std::vector<CramIndexEntry> entries = {
      {0, 0, 100, 1000, 0, 50},      {0, 20099, 100, 1000, 50, 60}, {1, 0, 100, 1000, 50, 60},
      {1, 40000, 100, 2000, 0, 70},  {-1, 0, 0, 3000, 0, 80},
  };
  for (const std::string& name : {bai, crai}) {
    CramIndexHelper helper(cram, 2, &name);
    for (const auto& e : entries) helper.add(e);
    helper.finish();
  }
  std::string text, why;
  ASSERT_TRUE(readMaybeGzipped(crai.c_str(), text, why)) << why;
  EXPECT_EQ(testutil::lines(text)[1], "0\t20100\t100\t1000\t50\t60");

  BamIndex index(cram.c_str(), "0");
  struct Query {
    int32_t tid, beg, end;
    uint64_t first;  // start of the first chunk
  };
  // Regions 16 kb apart fall in bins of their own.
  for (const Query& q : std::vector<Query>{{0, 0, 10, 1000ull << 16},
                                          {0, 20110, 20120, 1000ull << 16 | 1},
                                          {1, 0, 10, 1000ull << 16 | 1},
                                          {1, 40010, 40020, 2000ull << 16}}) {
    SCOPED_TRACE(std::to_string(q.tid) + ":" + std::to_string(q.beg));
    std::vector<IndexChunk> chunks;
    index.query(q.tid, q.beg, q.end, chunks);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.front().begin, q.first);
    // The last placed slice's chunk ends where the unplaced reads begin.
    if (q.tid == 1 && q.beg > 0) {
      EXPECT_EQ(chunks.back().end, 3000ull << 16);
    }
  }
}

// Positions beyond what the .bai bins describe, or slices out of contig
// order, cost the .bai only: the .crai still describes the file.
TEST(CramIndexHelper, ABaiThatCannotDescribeTheFileIsGivenUp) {
  testutil::TempDir dir;
  const std::vector<std::vector<CramIndexEntry>> cases = {
      {{0, 100, 10, 1000, 0, 10}, {0, 1 << 30, 10, 2000, 0, 10}},
      {{1, 100, 10, 1000, 0, 10}, {0, 100, 10, 2000, 0, 10}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string cram = dir / ("c" + std::to_string(i) + ".cram");
    const std::string crai = cram + ".crai", bai = cram + ".bai";
    {
      CramIndexHelper helper(cram, 2, nullptr);
      if (helper.outputs().crai != crai || helper.outputs().bai != bai)
        GTEST_SKIP() << "CRAM_INDEX_OUTPUT_FORMAT is set in this environment";
      for (const auto& e : cases[i]) helper.add(e);
      helper.finish();
    }
    EXPECT_TRUE(testutil::exists(crai)) << i;
    EXPECT_FALSE(testutil::exists(bai)) << i;
  }
}

// Over 200 random regions of a file of small slices, several per container,
// written by the driver's sharded writer: reads through our .bai (chosen
// over the .crai with cram_index_crai_first=0) count what samtools counts
// with the index it builds itself, also when each region is read on from
// its first chunk (cram_bai_query_merge=1).
TEST(CramIndexHelper, RegionReadsThroughOurBaiFindWhatSamtoolsFinds) {
  if (!testutil::exists(kDriver) || !testutil::haveTool("samtools")) GTEST_SKIP() << "no driver or samtools";
  testutil::TempDir dir;
  const std::string ref = testutil::fixture::kRef, cram = dir / "out.cram";
  auto w = testutil::run({kDriver, "-t", "3", "--traverse_param", "20000/500", "-r", ref, "-i",
                          testutil::fixture::kSample1, "--algo", "ReadWriter", "--cram_write_options",
                          "reads_per_slice=100,slices_per_container=3", cram});
  ASSERT_EQ(w.status, 0) << w.err;
  ASSERT_EQ(testutil::runTool("samtools index -o " + quote(dir / "theirs.crai") + " " + quote(cram)).status, 0);
  // Only our .bai is left beside the file.
  ASSERT_TRUE(testutil::exists(cram + ".bai"));
  std::remove((cram + ".crai").c_str());
  std::mt19937 rng(141);
  std::vector<std::string> regions = {"*", "chr1", "chr2", "chrM", "chr1:1-1"};
  const std::vector<std::pair<std::string, int>> contigs = {{"chr1", 150000}, {"chr2", 100000}, {"chrM", 16569}};
  while (regions.size() < 200) {
    const auto& [name, length] = contigs[rng() % contigs.size()];
    int start = 1 + int(rng() % uint32_t(length));
    int width = 1 + int(rng() % (rng() % 2 ? 200u : 20000u));
    regions.push_back(name + ":" + std::to_string(start) + "-" + std::to_string(start + width));
  }
  std::vector<std::string> argv = {kCramtool, "counts", ref, cram};
  std::string theirs;
  for (const std::string& r : regions) {
    argv.push_back(r);
    theirs += "samtools view -c -T " + quote(ref) + " -X " + quote(cram) + " " + quote(dir / "theirs.crai") + " " +
              quote(r) + "; ";
  }
  auto b = testutil::runTool(theirs);
  auto bc = testutil::lines(b.out);
  ASSERT_EQ(bc.size(), regions.size()) << b.err;
  // Reading a region on from its first chunk finds the same reads.
  for (const char* merge : {"", "1"}) {
    SCOPED_TRACE(std::string("cram_bai_query_merge=") + merge);
    auto a = testutil::run(argv, {{"cram_index_crai_first", "0"}, {"cram_bai_query_merge", merge}});
    ASSERT_EQ(a.status, 0) << a.err;
    auto ac = testutil::lines(a.out);
    ASSERT_EQ(ac.size(), regions.size());
    for (size_t i = 0; i < regions.size(); ++i) EXPECT_EQ(ac[i], bc[i]) << regions[i];
  }
}

}  // namespace

// A file whose reads all lack a contig gives a .bai with no placed chunk;
// its reads are still found, through either index.
TEST(CramIndexHelper, ReadsWithoutContigsAloneAreFoundThroughEitherIndex) {
  if (!testutil::exists(kCramtool) || !testutil::haveTool("samtools")) GTEST_SKIP() << "no cramtool or samtools";
  testutil::TempDir dir;
  testutil::writeFile(dir / "un.sam",
                      "@SQ\tSN:chr1\tLN:150000\n"
                      "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n"
                      "u2\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIIII\n");
  ASSERT_EQ(testutil::runTool("samtools view -b -o " + quote(dir / "un.bam") + " " + quote(dir / "un.sam")).status, 0);
  const std::string ref = testutil::fixture::kRef, cram = dir / "un.cram";
  auto w = testutil::run({kCramtool, "cram", ref, dir / "un.bam", cram}, {{"CRAM_INDEX_OUTPUT_FORMAT", ""}});
  ASSERT_EQ(w.status, 0) << w.err;
  for (const char* craiFirst : {"1", "0"}) {
    SCOPED_TRACE(std::string("cram_index_crai_first=") + craiFirst);
    auto r = testutil::run({kCramtool, "counts", ref, cram, "*", "chr1"}, {{"cram_index_crai_first", craiFirst}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2\n0\n");
  }
}

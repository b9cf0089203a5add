// The contamination estimate's tables: pileup, contamination and segment
// tables as written, and the readers the somatic call filter uses.
#include <string>
#include <vector>

#include "algo/onco/ContaminationTables.h"
#include "algo/onco/StagedTable.h"
#include "base/error.h"
#include "testutil.h"

using namespace contamination;

namespace {

TEST(ContaminationTables, WrittenLines) {
  static const char kChr[] = "chr20";
  std::vector<PileupRecord> records(3);
  for (PileupRecord& r : records) r.contig = kChr;
  records[0].position = 999;
  records[0].ref_count = 7;
  records[0].alt_count = 2;
  records[0].allele_frequency = 0.012345;
  records[1].position = 1500;  // no read at all: left out
  records[2].position = 2000;
  records[2].skipped_count = 3;  // covered only by unusable reads: kept
  records[2].allele_frequency = 0.1;
  testutil::TempDir dir;
  writeStagedTable(dir / "p.tsv", "ContaminationModel", [&](FILE* f) { writePileupTable(f, "T", records); });
  writeStagedTable(dir / "c.tsv", "ContaminationModel",
                   [&](FILE* f) { writeContaminationTable(f, "T", 1.0 / 3, 0.25); });
  writeStagedTable(dir / "s.tsv", "ContaminationModel", [&](FILE* f) {
    writeSegmentTable(f, "T", {{records[0]}, {records[0], records[2]}}, {0.5, 0.3});
  });
  EXPECT_EQ(testutil::readFile(dir / "p.tsv"),
            "#<METADATA>SAMPLE=T\ncontig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n"
            "chr20\t1000\t7\t2\t0\t0.0123\nchr20\t2001\t0\t0\t0\t0.1\n");
  EXPECT_EQ(testutil::readFile(dir / "c.tsv"), "sample\tcontamination\terror\nT\t0.3333333333\t0.25\n");
  EXPECT_EQ(testutil::readFile(dir / "s.tsv"),
            "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n"
            "chr20\t1000\t1000\t0.5\nchr20\t1000\t2001\t0.3\n");
  // Read back as the filters see them.
  EXPECT_EQ(readContaminationTable(dir / "c.tsv"), (std::map<std::string, double>{{"T", 0.3333333333}}));
  const std::vector<TumorSegment> segments = readSegmentTable(dir / "s.tsv", "T");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].contig, "chr20");
  EXPECT_EQ(segments[1].start, 999);
  EXPECT_EQ(segments[1].end, 2001);
  EXPECT_EQ(segments[1].minorAlleleFraction, 0.3);
}

TEST(ContaminationTables, ContaminationReader) {
  struct Case {
    const char* text;
    std::map<std::string, double> expected;
  } cases[] = {
      {"sample\tcontamination\terror\nT1\t0.02\t0.001\n", {{"T1", 0.02}}},
      {"sample\tcontamination\terror\nT1\t0.02\t0.001\nT1\t0.5\t0.1\n", {{"T1", 0.02}}},
      {"sample\tcontamination\terror\n", {}},
      {"h\nT1\t0.02\nN\tx\t1\n", {{"N", 0.0}}},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    testutil::writeFile(dir / "c.tsv", c.text);
    EXPECT_EQ(readContaminationTable(dir / "c.tsv"), c.expected) << c.text;
  }
  testutil::writeFile(dir / "empty.tsv", "");
  EXPECT_THROW(readContaminationTable(dir / "empty.tsv"), RuntimeError);
  EXPECT_THROW(readContaminationTable(dir / "missing.tsv"), InvalidArgument);
}

TEST(ContaminationTables, SegmentReaderRefusals) {
  const std::string head = "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Empty segmentation table file"},
      {"contig\tstart\tend\tminor_allele_fraction\nchr1\t101\t200\t0.3\n", "Empty segmentation table file"},
      {"#<METADATA>SAMPLE=N\n", "does not match tumor sample name"},
      {"#<METADATA>SAMPLE=T\r\n", "does not match tumor sample name"},
      {head + "chr1\t101\t200\n", "Incomplete line in segmentation table file"},
      {head + "chr1\tx\t200\t0.3\n", "Incomplete line in segmentation table file"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    testutil::writeFile(dir / "s.tsv", c.text);
    try {
      readSegmentTable(dir / "s.tsv", "T");
      ADD_FAILURE() << c.text;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
    }
  }
  EXPECT_THROW(readSegmentTable(dir / "missing.tsv", "T"), InvalidArgument);
}

}  // namespace

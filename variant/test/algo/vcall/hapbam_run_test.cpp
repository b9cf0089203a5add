// The haplotype BAM end to end, through the test build of the program and
// its test-only _HapBam algorithm (windows centred on every multiple of
// 1000, scored against the reference and, in three of four, a planted
// deletion): one
// thread and eight threads with small shards give the same bytes; samtools
// reads and indexes the file; every region has one pseudo-read per
// haplotype, every read its ZR once, with ZH, RG and a mapping quality
// recomputed here from the likelihood rows; picard finds only the faults
// the format implies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "germline_testutil.h"
#include "testutil.h"

namespace {

using namespace testutil::fixture;
using testutil::fields;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";

using testutil::quote;
using testutil::run;
using testutil::RunResult;

RunResult hapBam(std::vector<std::string> global, const std::vector<std::string>& options) {
  global.insert(global.begin(), {"-r", kRef, "-i", kSample1});
  return testutil::runAlgo(kDriver, global, "_HapBam", options);
}

// One run for the whole file: the output and its side table.
class HapBamRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    RunResult r = hapBam({"-t", "1"}, {"--table", *dir_ / "one.tsv", *dir_ / "one.bam"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return *dir_ / name; }
  static testutil::TempDir* dir_;
};
testutil::TempDir* HapBamRun::dir_ = nullptr;

// Windows centred on multiples of 1000 reach across every seam of the
// 5,000-base shards; each is written by two shards and kept once.
TEST_F(HapBamRun, OneAndEightThreadsGiveTheSameBytes) {
  const std::string one = testutil::readFile(path("one.bam"));
  ASSERT_GT(one.size(), 10000u);
  struct Case {
    const char* what;
    std::vector<std::string> global, options;
  };
  const Case cases[] = {
      {"8 threads, small shards, small chunks", {"-t", "8", "--traverse_param", "5000/500"}, {"--chunk", "40"}},
      {"8 threads, small shards, one call per window", {"-t", "8", "--traverse_param", "5000/500"}, {"--chunk", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    std::vector<std::string> options = c.options;
    options.push_back(dir / "out.bam");
    RunResult r = hapBam(c.global, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testutil::readFile(dir / "out.bam") == one);
    EXPECT_TRUE(testutil::readFile(dir / "out.bam.bai") == testutil::readFile(path("one.bam.bai")));
    // Only the final file is left: the shards' files were joined and removed.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 2);
  }
}

TEST_F(HapBamRun, SamtoolsReadsAndIndexesIt) {
  int status = -1;
  testutil::quietTool("samtools quickcheck -v " + quote(path("one.bam")), &status);
  EXPECT_EQ(status, 0);
  testutil::quietTool("samtools index -o " + quote(path("own.bai")) + " " + quote(path("one.bam")), &status);
  EXPECT_EQ(status, 0);
  // Our index and samtools' answer a region query alike.
  const std::string region = " chr1:40000-60000 | md5sum";
  const std::string ours = testutil::quietTool("samtools view " + quote(path("one.bam")) + region);
  const std::string theirs = testutil::quietTool("samtools view -X " + quote(path("one.bam")) + " " +
                                                 quote(path("own.bai")) + region);
  EXPECT_EQ(ours, theirs);
  const std::string header = testutil::quietTool("samtools view -H " + quote(path("one.bam")));
  EXPECT_EQ(header.rfind("@HD\tVN:1.5\tSO:coordinate\n", 0), 0u) << header;
  EXPECT_NE(header.find("\n@RG\tID:rg1\t"), std::string::npos) << header;
}

// The mapping quality of a read from its row: 10 x the margin of the best
// haplotype, rounded half away from zero, at most 254; a dropped read 0, an
// excluded one its own.
int expectedMapq(const std::vector<std::string>& row, int own) {
  if (row[0] == "NaN-") return own;
  if (row[0] == "NaN+") return 0;
  std::vector<double> v;
  for (const std::string& cell : row) v.push_back(std::strtod(cell.c_str(), nullptr));
  std::sort(v.begin(), v.end(), std::greater<double>());
  if (v.size() == 1 || v[1] == -INFINITY) return 254;
  const double tenths = std::round(10 * (v[0] - v[1]));
  return tenths > 254 ? 254 : int(tenths);
}

TEST_F(HapBamRun, RecordsCarryTheirRegionHaplotypeAndMappingQuality) {
  // contig + ZR -> {own mapping quality, row}
  std::map<std::string, std::pair<int, std::vector<std::string>>> table;
  for (const std::string& line : testutil::lines(testutil::readFile(path("one.tsv")))) {
    std::vector<std::string> f = fields(line);
    ASSERT_GE(f.size(), 4u) << line;
    table[f[0] + " " + f[1]] = {std::stoi(f[2]), {f.begin() + 3, f.end()}};
  }
  struct Region {
    std::set<std::string> haplotypes;
    std::set<int> readIndexes;
  };
  std::map<std::string, Region> regions;  // contig + region text
  std::set<std::string> seenZR;
  std::map<std::string, long> lastPos;
  std::map<int, int> mapqs, hapIndexes;
  int reads = 0;
  for (const std::string& line : testutil::lines(testutil::quietTool("samtools view " + quote(path("one.bam"))))) {
    std::vector<std::string> f = fields(line);
    ASSERT_GE(f.size(), 12u) << line;
    const std::string& contig = f[2];
    const long pos = std::stol(f[3]);
    EXPECT_GE(pos, lastPos[contig]) << "out of coordinate order: " << line;
    lastPos[contig] = pos;
    std::map<std::string, std::string> tags;
    for (size_t i = 11; i < f.size(); ++i) tags[f[i].substr(0, 2)] = f[i].substr(5);
    ASSERT_TRUE(tags.count("ZH")) << line;
    const std::string zh = tags["ZH"];
    const size_t h = zh.rfind("_H");
    const std::string region = zh.substr(0, h);
    const int hap = std::stoi(zh.substr(h + 2));
    long start = 0, end = 0;
    ASSERT_EQ(std::sscanf(region.c_str(), "A%ld_%ld", &start, &end), 2) << line;
    EXPECT_GE(pos, start + 1) << "placed before its region: " << line;
    Region& r = regions[contig + " " + region];
    if (f[0] == "HAPLOTYPE") {
      EXPECT_EQ(f[1], "64") << line;
      EXPECT_EQ(f[4], "60") << line;
      EXPECT_EQ(pos, start + 1) << line;
      EXPECT_EQ(f[10], std::string(f[9].size(), 'I')) << line;  // quality 40 throughout
      EXPECT_FALSE(tags.count("ZR") || tags.count("RG")) << line;
      EXPECT_TRUE(r.haplotypes.insert(zh.substr(h)).second) << "haplotype twice: " << line;
      continue;
    }
    ++reads;
    EXPECT_EQ(tags["RG"], "rg1") << line;
    ASSERT_TRUE(tags.count("ZR")) << line;
    const std::string& zr = tags["ZR"];
    ASSERT_EQ(zr.rfind(zh + "_R", 0), 0u) << line;
    EXPECT_TRUE(seenZR.insert(contig + " " + zr).second) << "ZR twice: " << line;
    EXPECT_TRUE(r.readIndexes.insert(std::stoi(zr.substr(zh.size() + 2))).second) << line;
    auto row = table.find(contig + " " + zr);
    ASSERT_NE(row, table.end()) << line;
    const int mapq = std::stoi(f[4]);
    EXPECT_EQ(mapq, expectedMapq(row->second.second, row->second.first)) << line;
    ++mapqs[mapq];
    ++hapIndexes[hap];
    // A read is realigned to its best haplotype, the first of equal ones.
    const std::vector<std::string>& cells = row->second.second;
    if (hap >= 0 && cells.size() == 2) {
      const double v0 = std::strtod(cells[0].c_str(), nullptr), v1 = std::strtod(cells[1].c_str(), nullptr);
      EXPECT_EQ(hap, v1 > v0 ? 1 : 0) << line;
    }
    if (hap >= 0 && cells.size() == 1) {
      EXPECT_EQ(hap, 0) << line;
    }
  }
  EXPECT_EQ(size_t(reads), table.size());
  EXPECT_GT(regions.size(), 200u);
  for (const auto& [name, r] : regions) {
    // Every fourth window, centred on a multiple of 4000, has the reference alone.
    long start = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "%*s A%ld_", &start), 1) << name;
    const std::set<std::string> expected =
        (start + 150) % 4000 == 0 ? std::set<std::string>{"_H0"} : std::set<std::string>{"_H0", "_H1"};
    EXPECT_EQ(r.haplotypes, expected) << name;
    // Read indexes 0..n-1 of the region, each once.
    if (!r.readIndexes.empty()) {
      EXPECT_EQ(*r.readIndexes.rbegin() + 1, int(r.readIndexes.size())) << name;
    }
  }
  // The run met single haplotypes, ties, dropped and excluded reads alike.
  EXPECT_GT(mapqs[254], 50);
  EXPECT_GT(mapqs[0], 50);
  EXPECT_GT(hapIndexes[-1], 0);
  EXPECT_GT(hapIndexes[0], 0);
  EXPECT_GT(hapIndexes[1], 0);
}

// picard's validation: the pseudo-reads are flagged first-of-pair without
// being paired and keep a mate contig; realigned reads have mates that are
// absent (outside every window) or moved.  Those are the only errors.
TEST_F(HapBamRun, PicardFindsOnlyWhatTheFormatImplies) {
  const std::string picard = germline::picardProgram();
  if (picard.empty()) GTEST_SKIP() << "picard is not installed";
  const std::vector<std::string> implied = {
      "INVALID_FLAG_FIRST_OF_PAIR", "INVALID_MATE_REF_INDEX", "INVALID_UNPAIRED_MATE_REFERENCE",
      "MATE_NOT_FOUND", "MISMATCH_MATE_ALIGNMENT_START",
  };
  std::string report;
  std::map<std::string, long> errors = germline::picardErrors(picard, path("one.bam"), &report);
  std::set<std::string> found;
  for (const auto& [type, count] : errors) found.insert(type);
  EXPECT_EQ(found, std::set<std::string>(implied.begin(), implied.end())) << report;
  const long pseudoReads = std::stol(
      testutil::quietTool("samtools view " + quote(path("one.bam")) + " | awk '$1 == \"HAPLOTYPE\"' | wc -l"));
  EXPECT_EQ(errors["INVALID_FLAG_FIRST_OF_PAIR"], pseudoReads);
  EXPECT_TRUE(germline::picardCleanIgnoring(picard, path("one.bam"), implied, report)) << report;
}

}  // namespace

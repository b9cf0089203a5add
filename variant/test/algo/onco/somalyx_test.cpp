// Somalyx: the masking rule as a table, and runs of the program on the SV
// fixture (a tumour with a deletion, a translocation and an inversion, a
// germline deletion in both samples, small variants beside the breakpoints)
// checked by bcftools and the planted truth: one valid, sorted, indexed VCF
// of both kinds of calls, each detector alone, masking, kept and removed
// intermediate files, and refused runs that write nothing.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/Somalyx.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/ReadCache.h"
#include "algo_inputs.h"
#include "somatic_fixture.h"
#include "testutil.h"

namespace {

using testutil::quote;
using testutil::RunResult;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kRef = testutil::fixture::kRef;
const std::string kSv = testutil::fixture::kData + "/tnsv";

TEST(SomalyxMask, IntervalsOfOneRecord) {
  struct Case {
    std::string line;
    int32_t ext;
    int64_t start, end;  // 0-based, end excluded
  };
  const std::string del = "chr1\t1000\tx\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;";
  const Case cases[] = {
      {del + "CIPOS=-100,100;END=5000;CIEND=-50,80", 1000, 0, 6000},           // precise: no CIPOS or CIEND
      {del + "IMPRECISE;CIPOS=-100,100;END=5000;CIEND=-50,80", 1000, 0, 6080},  // not below 0
      {del + "IMPRECISE;CIPOS=-100,100;END=5000;CIEND=-50,80", 0, 899, 5080},
      {del + "END=5000;CIPOS=20,30;CIEND=-50,80;IMPRECISE", 100, 919, 5180},   // the first value, the second
      {del + "IMPRECISE;CIPOS=-2000,0;END=5000", 0, 0, 5000},                  // widened start kept at 0
      {del + "END=5000", 998, 1, 5998},
      {del + "END=5000", 999, 0, 5999},
      {"chr1\t30000\tb\tT\tT[chr1:31001[\t59\tPASS\tSVTYPE=BND;MATEID=c", 10, 29989, 30010},  // over REF
      {"chr1\t30000\tb\tT\tT[chr1:31001[\t59\tPASS\tSVTYPE=BND;XEND=7", 0, 29999, 30000},  // END only as a key
      {"chr1\t100\tx\tACGT\tA\t.\tPASS\tSVTYPE=DEL", 0, 99, 103},
  };
  for (const Case& c : cases) {
    const SvMaskInterval m = svMaskInterval(c.line, 3, c.ext);
    EXPECT_EQ(m.contig, 3);
    EXPECT_EQ(m.start, c.start) << c.line << " ext " << c.ext;
    EXPECT_EQ(m.end, c.end) << c.line << " ext " << c.ext;
  }
  const SvMaskInterval m = {0, 100, 200};
  EXPECT_FALSE(svMaskOverlaps(m, 0, 99, 100));
  EXPECT_TRUE(svMaskOverlaps(m, 0, 99, 101));
  EXPECT_TRUE(svMaskOverlaps(m, 0, 199, 200));
  EXPECT_FALSE(svMaskOverlaps(m, 0, 200, 201));
  EXPECT_FALSE(svMaskOverlaps(m, 1, 150, 151));
  EXPECT_FALSE(svMaskOverlaps(SvMaskInterval{}, -1, 0, 1));
}

// Each case: the files made, the path removed, the files left.
TEST(SomalyxFiles, RemoveWithIndex) {
  struct Case {
    std::set<std::string> made;
    std::string path;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {{"x.vcf.gz", "x.vcf.gz.tbi", "x.vcf.gz.csi"}, "x.vcf.gz", {"x.vcf.gz.csi"}},
      {{"y.bam", "y.bam.bai", "y.bai"}, "y.bam", {"y.bai"}},
      {{"z.cram", "z.cram.crai", "z.cram.bai"}, "z.cram", {}},
      {{"w.vcf", "w.vcf.idx", "w.vcf.tbi"}, "w.vcf", {"w.vcf.tbi"}},
      {{"g.gvcf", "g.gvcf.idx"}, "g.gvcf", {}},
      {{"t.txt", "t.txt.tbi"}, "t.txt", {"t.txt.tbi"}},
      {{"m.vcf.gz.tbi"}, "m.vcf.gz", {"m.vcf.gz.tbi"}},        // no file: its index stays
      {{"c.cram", "c.cram.bai"}, "c.cram", {"c.cram.bai"}},    // stops at the missing .crai
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    for (const std::string& name : c.made) testutil::writeFile(dir / name, "x");
    removeWithIndex(dir / c.path);
    EXPECT_EQ(testutil::listing(dir.path()), c.left) << c.path;
  }
}

// The join of small records with SV calls, by the record IDs it writes.
TEST(SomalyxMask, JoinWritesPassingCallsAndMasksByTheNeighbouringOnes) {
  using Line = std::pair<int32_t, std::string>;  // contig index, record line
  auto sv = [](int32_t contig, int pos, const std::string& id, const std::string& filter = "PASS",
               const std::string& info = "SVTYPE=BND") {
    return Line{contig, "c" + std::to_string(contig) + "\t" + std::to_string(pos) + "\t" + id + "\tN\tN[c0:1[\t.\t" +
                            filter + "\t" + info};
  };
  auto small = [](int32_t contig, int pos, const std::string& id, const std::string& ref = "A") {
    return Line{contig, "c" + std::to_string(contig) + "\t" + std::to_string(pos) + "\t" + id + "\t" + ref +
                            "\tT\t.\tPASS\tECNT=1"};
  };
  struct Case {
    const char* what;
    int32_t ext;
    std::vector<Line> svs, smalls;
    std::string ids;
  };
  const Case cases[] = {
      {"no masking: passing calls sorted, an SV first at a shared position", 0,
       {sv(0, 500, "s2"), sv(0, 100, "s1"), sv(0, 300, "sq", "lowq"), sv(0, 700, "sd", ".")},
       {small(0, 50, "a"), small(0, 100, "b"), small(0, 400, "c"), small(0, 800, "d")},
       "a s1 b c s2 sd d"},
      {"spans against breakends; a failing call masks nothing", 10,
       {sv(0, 1000, "b1"), sv(0, 3000, "bq", "lowq"), sv(0, 5000, "b2")},
       {small(0, 980, "z", "ACGTACGTACG"), small(0, 985, "x"), small(0, 990, "y"), small(0, 1010, "w"),
        small(0, 1011, "v"), small(0, 3000, "t"), small(0, 4990, "u")},
       "x b1 v t b2"},
      {"a record inside a long deletion two calls back is kept", 10,
       {sv(0, 1000, "del", "PASS", "SVTYPE=DEL;END=9000"), sv(0, 2000, "k1"), sv(0, 3000, "k2"), sv(0, 20000, "k3")},
       {small(0, 1500, "n"), small(0, 4000, "m"), small(0, 9005, "o")},
       "del k1 k2 m o k3"},
      {"after the last call both intervals stay", 10,
       {sv(0, 1000, "p1"), sv(0, 2000, "p2")},
       {small(0, 995, "a"), small(0, 1995, "b"), small(0, 2005, "c"), small(0, 1005 + 2000, "d")},
       "p1 p2 d"},
      {"after the last call the one before it still masks", 10,
       {sv(0, 1000, "del", "PASS", "SVTYPE=DEL;END=9000"), sv(0, 2000, "k")},
       {small(0, 5000, "q"), small(0, 9500, "r")},
       "del k r"},
      {"contigs in reference order", 10,
       {sv(1, 100, "e1")},
       {small(0, 100, "a"), small(1, 105, "b"), small(1, 200, "c")},
       "a e1 c"},
  };
  for (const Case& c : cases) {
    std::string ids;
    SvRecordJoin join(c.ext, [&](const std::string& line) {
      ids += (ids.empty() ? "" : " ") + testutil::fields(line)[2];
    });
    for (const auto& [contig, line] : c.svs) join.sv(line, contig);
    for (const auto& [contig, line] : c.smalls) join.small(line, contig);
    join.finish();
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

struct Truth {
  std::string contig;
  int pos;
  std::string kind;
};

std::vector<Truth> svTruth() {
  std::vector<Truth> out;
  for (const std::string& l : testutil::lines(testutil::readFile(kSv + "/truth.tsv"))) {
    if (l.empty() || l[0] == '#') continue;
    const auto f = testutil::fields(l);
    out.push_back({f[0], std::stoi(f[1]), f[3]});
  }
  return out;
}

RunResult call(const std::vector<std::string>& options, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> args = {kDriver,  "-r",    kRef, "-i", kSv + "/tumor.bam", "-i", kSv + "/normal.bam",
                                   "-t",     "2",     "--algo", "Somalyx", "--tumor_sample", "T",
                                   "--normal_sample", "N"};
  args.insert(args.end(), options.begin(), options.end());
  return testutil::run(args, env);
}

bool isSv(const std::string& record) { return record.find("SVTYPE=") != std::string::npos; }

// Every name in `dir` with the unique part of a temporary name ("_" and six
// letters or digits before ".vcf.gz") written "_XXXXXX", mapped to its path.
std::map<std::string, std::string> namesInDir(const std::string& dir) {
  static const std::regex unique("_[A-Za-z0-9]{6}(\\.vcf\\.gz)");
  std::map<std::string, std::string> out;
  for (const std::string& name : testutil::listing(dir))
    out[std::regex_replace(name, unique, "_XXXXXX$1")] = (std::filesystem::path(dir) / name).string();
  return out;
}

std::set<std::string> keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

std::string info(const std::vector<std::string>& f, const std::string& key) {
  for (const std::string& item : testutil::fields(f[7], ';'))
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
  return "";
}

class SomalyxRun : public ::testing::Test {
 protected:
  testutil::TempDir dir;
};

// The main road: both kinds of calls in one file that bcftools reads without
// a word, already sorted, fully indexed, its small records normalised; each
// planted somatic breakpoint met by a passing breakend with a symmetric
// mate, the germline deletion not passing, and nothing else left behind.
TEST_F(SomalyxRun, OneSortedVcfOfSmallAndStructuralCalls) {
  const std::string vcf = dir / "out.vcf.gz";
  const RunResult r = call({vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::listing(dir.path()), (std::set<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"}));
  EXPECT_EQ(testutil::quietTool("bcftools view " + quote(vcf) + " > /dev/null"), "");
  EXPECT_EQ(testutil::quietTool("bcftools view -H " + quote(vcf)),
            testutil::quietTool("bcftools sort " + quote(vcf) + " | bcftools view -H", nullptr,
                                testutil::kBcftoolsSortProgress));
  const auto records = testutil::vcfRecords(testutil::vcfBody(vcf));
  EXPECT_EQ(testutil::quietTool("bcftools index -n " + quote(vcf)), std::to_string(records.size()) + "\n");
  const auto norm = testutil::runTool("bcftools view -e 'INFO/SVTYPE!=\"\"' " + quote(vcf) +
                                      " | bcftools norm -c e -f " + quote(kRef) + " -Ou -o /dev/null");
  EXPECT_EQ(norm.status, 0) << norm.err;

  std::map<std::string, std::string> mates;  // ID -> MATEID of passing breakends
  std::vector<std::vector<std::string>> passing;
  size_t small = 0;
  for (const std::string& l : records) {
    if (!isSv(l)) {
      ++small;
      continue;
    }
    const auto f = testutil::fields(l);
    if (f[6] != "PASS") continue;
    passing.push_back(f);
    mates[f[2]] = info(f, "MATEID");
  }
  EXPECT_GT(small, 0u);
  for (const auto& [id, mate] : mates) EXPECT_EQ(mates[mate], id) << id;
  for (const Truth& t : svTruth()) {
    bool near = false;
    for (const auto& f : passing) near = near || (f[0] == t.contig && std::abs(std::stoi(f[1]) - t.pos) <= 100);
    EXPECT_EQ(near, t.kind != "germline") << t.contig << ":" << t.pos << " " << t.kind;
  }
}

// Small records of the snv/indel detector on the somatic fixture (planted
// SNVs at 5-50% in the tumour, germline sites, a mapping-quality-0 zone).
class SomalyxSmall : public ::testing::Test {
 protected:
  testutil::TempDir dir;

  RunResult call(const std::string& out, const std::vector<std::string>& options = {},
                 const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {kDriver,         "-r",     kRef,          "-i",     somatic::kTumor,
                                     "-i",            somatic::kNormal, "-t",    "2",      "--algo",
                                     "Somalyx",       "--tumor_sample", "tumor", "--normal_sample", "normal",
                                     "--disable_detector", "sv"};
    args.insert(args.end(), options.begin(), options.end());  // the algorithm's options
    args.push_back(out);
    return testutil::run(args, env);
  }
};

// The value of FORMAT key `key` of sample column `column` (0 tumour).
std::string sampleValue(const std::vector<std::string>& f, const std::string& key, size_t column) {
  const auto keys = testutil::fields(f[8], ':');
  const auto values = testutil::fields(f[9 + column], ':');
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
    if (keys[i] == key) return values[i];
  return "";
}

size_t decimals(const std::string& number) {
  const size_t dot = number.find('.');
  return dot == std::string::npos ? 0 : number.size() - dot - 1;
}

// PV and PV2 are the one-sided Fisher tests (scipy) of the counts the record
// itself shows; ALTHC and AFDP agree with a pysam recount of the read pairs;
// every key is declared with the detector's texts and bcftools reads and
// normalises the file without a word; the traced calling detail of a region
// shows the counts its records carry.
TEST_F(SomalyxSmall, RecordsCarryTheDetectorsStatistics) {
  int status = -1;
  testutil::shell("/usr/bin/python3 -c 'import pysam, scipy' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "python3 with pysam and scipy is needed";
  const std::string vcf = dir / "out.vcf.gz";
  // The calling detail of one region goes to standard error beside the run;
  // the recount counts read pairs, so one read per pair counts here too.
  const RunResult r = call(vcf, {"--keep_overlap", "0"}, {{"dbgloc", "chr2:61890-61910#256"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::quietTool("bcftools view " + quote(vcf) + " > /dev/null"), "");
  const auto norm = testutil::runTool("bcftools norm -c e -f " + quote(kRef) + " -Ou -o /dev/null " + quote(vcf));
  EXPECT_EQ(norm.status, 0) << norm.err;
  const std::string header = testutil::quietTool("bcftools view -h " + quote(vcf));
  for (const char* line :
       {"##INFO=<ID=PV,Number=1,Type=Float,Description=\"Fisher's exact test p-value\">",
        "##INFO=<ID=PV2,Number=1,Type=Float,Description=\"Fisher's exact test p-value for high-confidence reads\">",
        "##INFO=<ID=NLODF,Number=1,Type=Float,Description=\"Normal LOD score at tumor frac\">",
        "##FORMAT=<ID=AFDP,Number=1,Type=Integer,Description=\"Read depth to calculate AF\">",
        "##FORMAT=<ID=ALTHC,Number=1,Type=Integer,Description=\"Depth of high confidence alt\">"})
    EXPECT_NE(header.find(line), std::string::npos) << line;
  EXPECT_EQ(header.find("##FORMAT=<ID=DP,"), std::string::npos);
  EXPECT_EQ(header.find("##INFO=<ID=TLODLOWMQ,"), std::string::npos);  // written in syn modes only

  const auto records = testutil::vcfRecords(testutil::vcfBody(vcf));
  ASSERT_GE(records.size(), 5u);
  // Reads of the mapping-quality-0 zone are no evidence for either tool.
  const std::vector<somatic::Site> truth = somatic::truth();
  std::string tables, sites;
  std::vector<std::vector<std::string>> recounted;
  for (const std::string& l : records) {
    const auto f = testutil::fields(l);
    auto alt = [&](size_t column) {
      return std::to_string(
          std::lround(std::stod(sampleValue(f, "AFDP", column)) * std::stod(sampleValue(f, "AF", column))));
    };
    const std::string depths = sampleValue(f, "AFDP", 0) + " " + sampleValue(f, "AFDP", 1) + " ";
    tables += depths + alt(0) + " " + alt(1) + "\n";
    tables += depths + sampleValue(f, "ALTHC", 0) + " " + sampleValue(f, "ALTHC", 1) + "\n";
    if (f[3].size() == 1 && f[4].size() == 1 && !somatic::inMapq0Zone(truth, std::stoi(f[1]))) {
      sites += f[0] + " " + f[1] + " " + f[3] + " " + f[4] + "\n";
      recounted.push_back(f);
    }
  }
  testutil::writeFile(dir / "tables", tables);
  testutil::writeFile(dir / "sites", sites);
  std::string traced, written;
  for (const std::string& l : testutil::lines(r.err))
    if (l.rfind("high confidence tumor alt cnt = ", 0) == 0) traced += l + "\n";
  for (const std::string& l : records) {
    const auto f = testutil::fields(l);
    if (f[0] == "chr2" && std::stoi(f[1]) >= 61890 && std::stoi(f[1]) <= 61910)
      written += "high confidence tumor alt cnt = " + sampleValue(f, "ALTHC", 0) + ", depth = " +
                 sampleValue(f, "DPHC", 0) + "\n";
  }
  EXPECT_NE(written, "");
  EXPECT_EQ(traced, written);
  const auto oracle = testutil::lines(testutil::shell(
      "/usr/bin/python3 " + quote(std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/somalyx_recount.py") + " " +
          quote(somatic::kTumor) + " " + quote(somatic::kNormal) + " " + quote(dir / "tables") + " " +
          quote(dir / "sites"),
      &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(oracle.size(), 2 * records.size() + recounted.size());
  ASSERT_GE(recounted.size(), 5u);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto f = testutil::fields(records[i]);
    for (const auto& [key, k] : {std::pair{"PV", 0}, std::pair{"PV2", 1}}) {
      const std::string text = info(f, key);
      EXPECT_EQ(decimals(text), 4u) << key << " " << records[i];
      EXPECT_NEAR(std::stod(text), std::stod(testutil::fields(oracle[2 * i + k], ' ')[1]), 5.1e-5)
          << key << " " << records[i];
    }
    EXPECT_FALSE(info(f, "NLODF").empty()) << records[i];
    EXPECT_EQ(info(f, "TLODLOWMQ"), "") << records[i];
  }
  for (size_t i = 0; i < recounted.size(); ++i) {
    const auto& f = recounted[i];
    const auto counts = testutil::fields(oracle[2 * records.size() + i], ' ');
    for (size_t column : {0, 1}) {
      const int alt = std::stoi(counts[1 + 2 * column]), depth = std::stoi(counts[2 + 2 * column]);
      const int althc = std::stoi(sampleValue(f, "ALTHC", column)), afdp = std::stoi(sampleValue(f, "AFDP", column));
      // A pair counts with confidence only where its likelihoods tell the
      // alleles apart: about the recount, rarely much less.
      EXPECT_LE(althc, alt + 1) << f[1] << " column " << column;
      EXPECT_GE(althc, alt - std::max(2, alt / 4)) << f[1] << " column " << column;
      EXPECT_LE(afdp, depth + 1) << f[1] << " column " << column;
      EXPECT_GE(afdp, depth * 4 / 5) << f[1] << " column " << column;
    }
  }
}

// Syn-mode levels: LOWMQ values from level 1, each declared where written;
// PV/PV2 with four decimals at levels 0-1, two decimals with the
// low-mapping-quality pair at 3-4 (the screening of 3-4 keeps no verdict of
// the locus); at most one class filter at level 4.
TEST_F(SomalyxSmall, SynLevels) {
  struct Case {
    const char* level;
    size_t pvDecimals;
    bool pvLowMq;
  };
  // Level 0 is the run above.
  const Case cases[] = {{"1", 4, false}, {"3", 2, true}, {"4", 2, true}};
  const std::set<std::string> classFilters = {"t_lod_fstar",      "germline_risk",  "alt_allele_in_normal",
                                              "clustered_events", "homologous_mapping_event",
                                              "multi_event_alt_allele_in_normal"};
  for (const Case& c : cases) {
    const std::string vcf = dir / (std::string("syn") + c.level + ".vcf.gz");
    const RunResult r = call(vcf, {}, {{"syndbgmode", c.level}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::quietTool("bcftools view " + quote(vcf) + " > /dev/null"), "") << c.level;
    const std::string text = testutil::vcfBody(vcf);
    EXPECT_NE(text.find("##INFO=<ID=TLODLOWMQ,Number=1,Type=Float,Description=\"Tumor LOD score with low mapq "
                          "reads\">"),
              std::string::npos)
        << c.level;
    const auto records = testutil::vcfRecords(text);
    ASSERT_FALSE(records.empty()) << c.level;
    for (const std::string& l : records) {
      const auto f = testutil::fields(l);
      for (const char* key : {"TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ"})
        EXPECT_NE(info(f, key), "") << c.level << " " << key << " " << l;
      EXPECT_NE(sampleValue(f, "AFLOWMQ", 0), "") << c.level << " " << l;
      for (const char* key : {"PV", "PV2"})
        EXPECT_EQ(decimals(info(f, key)), c.pvDecimals) << c.level << " " << key << " " << l;
      EXPECT_EQ(!info(f, "PVLOWMQ2").empty(), c.pvLowMq) << c.level << " " << l;
      size_t named = 0;
      for (const std::string& filter : testutil::fields(f[6], ';')) named += classFilters.count(filter);
      if (std::string(c.level) == "4") {
        EXPECT_LE(named, 1u) << l;
      } else if (std::string(c.level) == "3") {
        EXPECT_TRUE(f[6] == "PASS" || f[6] == "triallelic_site") << c.level << " " << l;
      }
    }
  }
}

// Overlapping mates both count at a locus unless keep_overlap is 0, and
// read clips shorter than min_clip_len take no part: every clip of these
// reads is shorter than 255 bases.
TEST_F(SomalyxSmall, OverlappingMatesAndShortClips) {
  auto depths = [&](const std::string& out, const std::vector<std::string>& options) {
    std::vector<std::string> args = {kDriver, "-r", kRef, "-i", somatic::kTumor, "-i", somatic::kNormal,
                                     "--interval", "chr2:60000-64000", "--algo", "Somalyx", "--tumor_sample",
                                     "tumor", "--normal_sample", "normal", "--disable_detector", "sv"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / out);
    const RunResult r = testutil::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> afdp;  // POS REF ALT -> tumour AFDP
    for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(dir / out))) {
      const auto f = testutil::fields(l);
      afdp[f[1] + " " + f[3] + " " + f[4]] = std::stoi(sampleValue(f, "AFDP", 0));
    }
    return afdp;
  };
  const auto both = depths("both.vcf.gz", {});
  const auto one = depths("one.vcf.gz", {"--keep_overlap", "0"});
  ASSERT_GE(both.size(), 3u);
  int deeper = 0;
  for (const auto& [site, depth] : one) {
    ASSERT_TRUE(both.count(site)) << site;
    EXPECT_GE(both.at(site), depth) << site;
    deeper += both.at(site) > depth;
  }
  EXPECT_GT(deeper, 0);
  EXPECT_TRUE(depths("short.vcf.gz", {"--min_clip_len", "255"}).empty());
}

// Given alleles: two shards joined by --merge write the records of one run,
// and those are the given alleles only, the decoy among them not passing.
TEST_F(SomalyxSmall, GivenAllelesInShardsEqualOneRun) {
  const std::string decoyRef = testutil::quietTool("samtools faidx " + quote(kRef) + " chr2:63000-63000 | tail -1");
  const std::string plain = dir / "given.vcf", given = plain + ".gz";
  testutil::writeFile(plain, "##fileformat=VCFv4.2\n##contig=<ID=chr2,length=100000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "chr2\t61136\t.\tC\tA\t.\t.\t.\n"
                             "chr2\t62669\t.\tG\tC\t.\t.\t.\n"
                             "chr2\t63000\tdecoy\t" + decoyRef.substr(0, 1) + "\t" +
                                 (decoyRef[0] == 'A' ? "T" : "A") + "\t.\t.\t.\n"
                             "chr2\t64160\t.\tC\tA\t.\t.\t.\n");
  testutil::quietTool("bgzip " + quote(plain) + " && tabix -p vcf " + quote(given));
  const std::string one = dir / "one.vcf.gz";
  // Given alleles turn the SV detector off anyway.
  ASSERT_EQ(call(one, {"--given", given}).status, 0);
  std::vector<std::string> parts;
  for (const char* border : {"chr1,chr2:1-62500", "chr2:62501-100000,chrM"}) {
    parts.push_back(dir / ("part" + std::to_string(parts.size()) + ".vcf.gz"));
    std::vector<std::string> args = {kDriver, "-r", kRef, "-i", somatic::kTumor, "-i", somatic::kNormal,
                                     "--shard", border, "--algo", "Somalyx", "--tumor_sample", "tumor",
                                     "--normal_sample", "normal", "--given", given, parts.back()};
    const RunResult r = testutil::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> merge = {"--merge", dir / "joined.vcf.gz"};
  merge.insert(merge.end(), parts.begin(), parts.end());
  const RunResult r = testutil::runAlgo(kDriver, {}, "Somalyx", merge);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto records = testutil::vcfRecords(testutil::vcfBody(one));
  EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(dir / "joined.vcf.gz")), records);
  std::set<std::string> positions;
  for (const std::string& l : records) {
    const auto f = testutil::fields(l);
    positions.insert(f[1]);
    if (f[1] == "63000") {
      EXPECT_NE(f[6], "PASS") << l;
    }
  }
  EXPECT_EQ(positions, (std::set<std::string>{"61136", "62669", "63000", "64160"}));
}

// Primer trimming: the snv/indel detector, its pre-scan included, reads the
// reads the amplicon table's trimmer leaves, as the run with that trimmer
// as a read filter of the whole driver does; untrimmed, the primers'
// planted mismatches are called.
TEST(SomalyxPrimers, TrimmedAsByTheDriversReadFilter) {
  testutil::TempDir dir;
  const std::string amplicon = testutil::fixture::kData + "/amplicon";
  // The records, and the pre-scan's trace of the loci it weighs.
  auto run = [&](const std::string& out, const std::vector<std::string>& driverOptions,
                 const std::vector<std::string>& options) {
    std::vector<std::string> args = {kDriver, "-r", kRef, "-i", amplicon + "/amplicon.bam"};
    args.insert(args.end(), driverOptions.begin(), driverOptions.end());
    for (const char* a : {"--algo", "Somalyx", "--tumor_sample", "amp", "--disable_detector", "sv"}) args.push_back(a);
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / out);
    const RunResult r = testutil::run(args, {{"dbgloc", "chr1:1-60000#64"}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string trace;
    for (const std::string& l : testutil::lines(r.err))
      if (l.rfind("At locus ", 0) == 0) trace += l + "\n";
    return std::pair{testutil::vcfRecords(testutil::vcfBody(dir / out)), trace};
  };
  const std::string table = amplicon + "/panel.bed";
  const auto trimmed = run("t.vcf.gz", {}, {"--trim_primer", table});
  const auto filtered = run("f.vcf.gz", {"--read_filter", "TrimPrimerReadTransform,amplicon_table=" + table}, {});
  const auto untrimmed = run("u.vcf.gz", {}, {});
  EXPECT_EQ(trimmed.first, filtered.first);
  EXPECT_NE(trimmed.second, "");
  EXPECT_EQ(trimmed.second, filtered.second);
  EXPECT_NE(trimmed.second, untrimmed.second);
  EXPECT_GT(untrimmed.first.size(), 4 * trimmed.first.size());
}

// Strand bias, per-sample rank sums and haplotype entropy on reads placed by
// hand (data/zozreads: exact reads, ALT bases of quality 35 among 30s, one
// site with the ALT on forward reads only, one with the ALT near the read
// ends, one with two ALT reads in the normal, a repeat contraction) equal a
// pysam recount with scipy's Fisher test and ranks.
TEST(SomalyxAnnotations, StrandRankSumsAndEntropyAgreeWithARecount) {
  int status = -1;
  testutil::shell("/usr/bin/python3 -c 'import pysam, scipy' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "python3 with pysam and scipy is needed";
  testutil::TempDir dir;
  const std::string data = testutil::fixture::kData + "/zozreads";
  auto run = [&](const std::string& out, const std::vector<std::string>& options) {
    std::vector<std::string> args = {kDriver, "-r", kRef, "-i", data + "/tumor.bam", "-i", data + "/normal.bam",
                                     "--algo", "Somalyx", "--tumor_sample", "tumor", "--normal_sample", "normal",
                                     "--disable_detector", "sv"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / out);
    const RunResult r = testutil::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return testutil::vcfBody(dir / out);
  };
  const std::string text = run("e.vcf.gz", {"--ann_entropy"});
  EXPECT_EQ(testutil::quietTool("bcftools view " + quote(dir / "e.vcf.gz") + " > /dev/null"), "");
  for (const char* line :
       {"##INFO=<ID=FS,Number=1,Type=Float,Description=\"Phred-scaled p-value using Fisher's exact test to detect "
        "strand bias\">",
        "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"Symmetric Odds Ratio of 2x2 contingency table to detect "
        "strand bias\">",
        "##FORMAT=<ID=BaseQRankSumPS,Number=1,Type=Float,Description=\"Z-score from Wilcoxon rank sum test of Alt Vs. "
        "Ref base qualities per sample\">",
        "##FORMAT=<ID=ClippingRankSumPS,Number=1,Type=Float,Description=\"Z-score From Wilcoxon rank sum test of Alt "
        "vs. Ref number of hard clipped bases per sample\">",
        "##FORMAT=<ID=MQRankSumPS,Number=1,Type=Float,Description=\"Z-score From Wilcoxon rank sum test of Alt vs. Ref "
        "read mapping qualities per sample\">",
        "##FORMAT=<ID=ReadPosRankSumPS,Number=1,Type=Float,Description=\"Z-score from Wilcoxon rank sum test of Alt "
        "vs. Ref read position bias per sample\">",
        "##FORMAT=<ID=ReadPosEndDistPS,Number=1,Type=Float,Description=\"Mean distance from either end of read per "
        "sample\">",
        "##FORMAT=<ID=NBQPS,Number=1,Type=Float,Description=\"Mean Neighboring Base Quality, includes 5bp on both "
        "sides per sample\">",
        "##FORMAT=<ID=HENTROPY,Number=1,Type=Float,Description=\"Haplotype entropy in active region\">"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  const auto records = testutil::vcfRecords(text);
  ASSERT_EQ(records.size(), 5u);
  std::string sites;
  for (const std::string& l : records) {
    const auto f = testutil::fields(l);
    sites += f[0] + " " + f[1] + " " + f[3] + " " + f[4] + "\n";
  }
  testutil::writeFile(dir / "sites", sites);
  const auto oracle = testutil::lines(testutil::shell(
      "/usr/bin/python3 " + quote(std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/somalyx_recount.py") + " --reads " +
          quote(data + "/tumor.bam") + " " + quote(data + "/normal.bam") + " " + quote(dir / "sites"),
      &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(oracle.size(), 3 * records.size());
  // The file writes the shortest text of each value, "." for none in a
  // sample column.
  auto expectValue = [](const std::string& got, const std::string& want, const std::string& what) {
    if (want == ".") {
      EXPECT_TRUE(got == "" || got == ".") << what << " " << got;
    } else {
      ASSERT_NE(got, "") << what;
      EXPECT_NEAR(std::stod(got), std::stod(want), 5e-4) << what;
    }
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const auto f = testutil::fields(records[i]);
    const auto strand = testutil::fields(oracle[3 * i], ' ');
    expectValue(info(f, "FS"), strand[1], "FS " + f[1]);
    expectValue(info(f, "SOR"), strand[2], "SOR " + f[1]);
    for (size_t column : {0, 1}) {
      const auto want = testutil::fields(oracle[3 * i + 1 + column], ' ');
      const char* keys[] = {"BaseQRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS",
                            "HENTROPY"};
      for (size_t k = 0; k < 6; ++k)
        expectValue(sampleValue(f, keys[k], column), want[1 + k], std::string(keys[k]) + " " + f[1]);
      // Reads cut at the region's borders leave bases outside their clip
      // window, so the clipping test has values wherever REF and ALT do.
      EXPECT_EQ(sampleValue(f, "ClippingRankSumPS", column) == ".", want[1] == ".") << f[1];
    }
  }
  // Without the option no entropy is declared or written.
  const std::string plain = run("p.vcf.gz", {});
  EXPECT_EQ(plain.find("HENTROPY"), std::string::npos);
  EXPECT_EQ(testutil::vcfRecords(plain).size(), records.size());
}

// Each detector alone, and the files kept on request.
TEST_F(SomalyxRun, DetectorsAloneAndKeptFiles) {
  struct Case {
    std::vector<std::string> options;
    bool small, sv;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {{"--disable_detector", "sv"}, true, false, {"o.vcf.gz", "o.vcf.gz.tbi"}},
      {{"--disable_detector", "SNV_INDEL"}, false, true, {"o.vcf.gz", "o.vcf.gz.tbi"}},
      // the detector switches act in order: the SV detector is on again
      {{"--disable_detector", "sv", "--enable_detector", "SV", "--disable_detector", "snv_indel"},
       false,
       true,
       {"o.vcf.gz", "o.vcf.gz.tbi"}},
      // the intermediate files take unique names beside the output
      {{"--keep_tmp_output"},
       true,
       true,
       {"o.vcf.gz", "o.vcf.gz.tbi", "o.vcf.gz_pre_XXXXXX.vcf.gz", "o.vcf.gz_pre_XXXXXX.vcf.gz.tbi",
        "o.vcf.gz_sv_XXXXXX.vcf.gz", "o.vcf.gz_sv_XXXXXX.vcf.gz.tbi", "o.vcf.gz_sv.data.data_XXXXXX.vcf.gz",
        "o.vcf.gz_sv.data.data_XXXXXX.vcf.gz.tbi", "o.vcf.gz_sv.data.mat_XXXXXX.vcf.gz",
        "o.vcf.gz_sv.data.mat_XXXXXX.vcf.gz.tbi"}},
      // in the job directory when there is one (emptied at the end)
      {{}, true, true, {"o.vcf.gz", "o.vcf.gz.tbi", "job"}},
  };
  for (const Case& c : cases) {
    const std::string label = c.options.empty() ? "--temp_dir" : c.options[0];
    testutil::TempDir run;
    // Files of the user's with the names the intermediates had before they
    // took unique ones are never touched.
    const std::vector<std::string> mine = {"o.vcf.gz_pre.vcf.gz", "o.vcf.gz_sv.vcf.gz"};
    for (const std::string& p : mine) testutil::writeFile(run / p, "mine\n");
    std::vector<std::string> options = c.options;
    options.push_back(run / "o.vcf.gz");
    std::vector<std::string> args = {kDriver, "-r", kRef, "-i", kSv + "/tumor.bam", "-i", kSv + "/normal.bam",
                                     "-t", "2"};
    if (c.options.empty()) {
      std::filesystem::create_directory(run / "job");
      args.insert(args.end(), {"--temp_dir", run / "job"});
    }
    args.insert(args.end(), {"--algo", "Somalyx", "--tumor_sample", "T", "--normal_sample", "N"});
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = testutil::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> files = c.files;
    files.insert(mine.begin(), mine.end());
    EXPECT_EQ(keys(namesInDir(run.path())), files) << label;
    for (const std::string& p : mine) EXPECT_EQ(testutil::readFile(run / p), "mine\n") << p;
    size_t small = 0, sv = 0;
    for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(run / "o.vcf.gz"))) ++(isSv(l) ? sv : small);
    EXPECT_EQ(small > 0, c.small) << label;
    EXPECT_EQ(sv > 0, c.sv) << label;
  }
}

// The SV stage is the stand-alone caller's: on the same reads Somalyx keeps
// the evidence TNsv writes alone (with the snv/indel detector reading the
// same reads beside it or not), and its SV records are those the call
// (_SvCall) makes of that evidence under the same size limits.  min_map_qual
// sets the SV mapping-quality floor as min_maq_sv does, for the call's item
// loader too.
TEST_F(SomalyxRun, SvStageIsTheStandAloneCallersOnTheSameReads) {
  const std::vector<std::string> inputs = {"-r", kRef, "-i", kSv + "/tumor.bam", "-i", kSv + "/normal.bam", "-t", "2"};
  const std::string data = dir / "ev.data.vcf.gz", mate = dir / "ev.mat.vcf.gz";
  const RunResult ev = testutil::runAlgo(kDriver, inputs, "TNsv",
                                         {"--tumor_sample", "T", "--normal_sample", "N", "--data_tmp_output", data,
                                          "--mate_tmp_output", mate, dir / "ev"});
  ASSERT_EQ(ev.status, 0) << ev.err;
  auto records = [](const std::string& path) { return testutil::vcfRecords(testutil::vcfBody(path)); };
  // Somalyx's SV records, from the SV call file it keeps on request.
  auto svRecords = [&](const std::string& tag, std::vector<std::string> options) {
    testutil::TempDir run;
    const std::string out = run / (tag + ".vcf.gz");
    options.insert(options.end(), {"--keep_tmp_output", out});
    const RunResult r = call(options);
    EXPECT_EQ(r.status, 0) << r.err;
    auto kept = namesInDir(run.path());
    EXPECT_EQ(records(kept[tag + ".vcf.gz_sv.data.data_XXXXXX.vcf.gz"]), records(data)) << tag;
    EXPECT_EQ(records(kept[tag + ".vcf.gz_sv.data.mat_XXXXXX.vcf.gz"]), records(mate)) << tag;
    return records(kept[tag + ".vcf.gz_sv_XXXXXX.vcf.gz"]);
  };
  struct Case {
    std::vector<std::string> somalyx, standAlone;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--disable_detector", "snv_indel", "--MinSVSize", "900"}, {"--min_sv_size", "900"}},
      {{"--disable_detector", "snv_indel", "--MaxSVSize", "500"}, {"--max_sv_size", "500"}},
  };
  std::set<std::vector<std::string>> distinct;
  std::vector<std::string> defaults;
  for (const Case& c : cases) {
    const std::string tag = "c" + std::to_string(&c - cases);
    std::vector<std::string> args = {"--data", data, "--mate", mate, "--tumor_sample", "T", "--normal_sample", "N"};
    args.insert(args.end(), c.standAlone.begin(), c.standAlone.end());
    args.push_back(dir / (tag + "_alone.vcf.gz"));
    std::vector<std::string> global = inputs;
    global.push_back("--passthru");
    const RunResult alone = testutil::runAlgo(kDriver, global, "_SvCall", args);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const auto expected = records(args.back());
    EXPECT_EQ(svRecords(tag, c.somalyx), expected) << tag;
    if (distinct.empty()) defaults = expected;
    distinct.insert(expected);
  }
  EXPECT_EQ(distinct.size(), 3u);  // the size limits each change the calls

  // Every junction item of the fixture has a mean mapping quality of 60: a
  // floor of 60 keeps none of them, whichever option sets it.
  const auto byMinMapQual = svRecords("mq", {"--disable_detector", "snv_indel", "--min_map_qual", "60"});
  EXPECT_EQ(byMinMapQual, svRecords("mqsv", {"--disable_detector", "snv_indel", "--min_maq_sv", "60"}));
  EXPECT_TRUE(byMinMapQual.empty());
  EXPECT_FALSE(defaults.empty());
}

// A somatic deletion shorter than the SV size limit but longer than the
// reads' overhang: bwa clips the reads crossing it, so only its two ends look
// active.  The region holding its start keeps the deletion's haplotype whole
// (cut where the trimming's reach ended, inside the deletion, it was dropped,
// and the region at its end does not own it): one passing small record, the
// planted one, and no SV.
TEST_F(SomalyxRun, DeletionLongerThanTheTrimmingReachComesOutOfTheSmallPath) {
  const std::string data = testutil::fixture::kData + "/tnmiddel";
  const std::string vcf = dir / "out.vcf.gz";
  const RunResult r = testutil::run({kDriver, "-r", kRef, "-i", data + "/tumor.bam", "-i", data + "/normal.bam", "-t",
                                     "2", "--algo", "Somalyx", "--tumor_sample", "T", "--normal_sample", "N", vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> truth;
  for (const std::string& l : testutil::lines(testutil::readFile(data + "/truth.tsv")))
    if (!l.empty() && l[0] != '#') truth.push_back(l);
  std::vector<std::string> called;
  for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(vcf))) {
    const auto f = testutil::fields(l);
    EXPECT_EQ(f[6], "PASS") << l;
    called.push_back(f[0] + "\t" + f[1] + "\t" + f[3] + "\t" + f[4]);
  }
  EXPECT_EQ(called, truth);
}

// The tumour alone: one sample column, SVs included; negative insert-size
// and soft-clip thresholds (their defaults are negative) are accepted.
TEST_F(SomalyxRun, TumourOnly) {
  const std::string vcf = dir / "t.vcf.gz";
  const RunResult r = testutil::run({kDriver, "-r", kRef, "-i", kSv + "/tumor.bam", "--algo", "Somalyx",
                                     "--tumor_sample", "T", "--min_isize", "-100", "--fg_extend_softclip_thresh", "-5",
                                     vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::quietTool("bcftools query -l " + quote(vcf)), "T\n");
  size_t sv = 0, small = 0;
  for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(vcf))) ++(isSv(l) ? sv : small);
  EXPECT_GT(sv, 0u);
  EXPECT_GT(small, 0u);
}

// Given alleles: the records are given alleles only (bcftools isec finds
// none of ours outside the given file), the decoy does not pass, and no SV
// stage runs.
TEST_F(SomalyxRun, GivenAllelesOnly) {
  const std::string ref50000 = testutil::quietTool("samtools faidx " + quote(kRef) + " chr1:50000-50000 | tail -1");
  const std::string plain = dir / "given.vcf", given = plain + ".gz";
  testutil::writeFile(plain, "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=150000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "chr1\t29998\t.\tG\tGCTAGTGTAATTATGTATGACA\t.\t.\t.\n"
                             "chr1\t50000\tdecoy\t" + ref50000.substr(0, 1) + "\t" +
                                 (ref50000[0] == 'T' ? "A" : "T") + "\t.\t.\t.\n");
  testutil::quietTool("bgzip " + quote(plain) + " && tabix -p vcf " + quote(given));
  const std::string vcf = dir / "out.vcf.gz";
  const RunResult r = call({"--given", given, vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto records = testutil::vcfRecords(testutil::vcfBody(vcf));
  EXPECT_FALSE(records.empty());
  for (const std::string& l : records) {
    EXPECT_FALSE(isSv(l)) << l;
    const auto f = testutil::fields(l);
    EXPECT_FALSE(f[1] == "50000" && f[6] == "PASS") << l;
  }
  EXPECT_EQ(testutil::quietTool("bcftools isec -C -w 1 " + quote(vcf) + " " + quote(given) + " | grep -vc '^#' || true"),
            "0\n");
  EXPECT_EQ(testutil::listing(dir.path()),
            (std::set<std::string>{"given.vcf.gz", "given.vcf.gz.tbi", "out.vcf.gz", "out.vcf.gz.tbi"}));
}

// With --sv_mask_ext exactly the small records whose span [POS, POS + REF
// length) comes within the extension of the passing SV written just before
// them or of the next one are gone (the fixture's calls are precise
// breakends, each covering its REF base).
TEST_F(SomalyxRun, MaskingDropsTheSmallRecordsNearPassingSvs) {
  const int ext = 40;
  ASSERT_EQ(call({dir / "plain.vcf.gz"}).status, 0);
  ASSERT_EQ(call({"--sv_mask_ext", std::to_string(ext), dir / "masked.vcf.gz"}).status, 0);
  const auto plain = testutil::vcfRecords(testutil::vcfBody(dir / "plain.vcf.gz"));
  struct Sv {
    std::string contig;
    long start, end;  // 0-based, end excluded
  };
  std::vector<Sv> svs;  // in file order
  std::vector<size_t> svsBefore;  // per record, the SV records before it
  for (const std::string& l : plain) {
    svsBefore.push_back(svs.size());
    if (!isSv(l)) continue;
    const auto f = testutil::fields(l);
    ASSERT_EQ(f[6], "PASS") << l;
    ASSERT_EQ(info(f, "END"), "") << l;
    ASSERT_EQ(l.find("IMPRECISE"), std::string::npos) << l;
    const long pos = std::stol(f[1]) - 1;
    svs.push_back({f[0], std::max(0L, pos - ext), pos + long(f[3].size()) + ext});
  }
  ASSERT_GE(svs.size(), 2u);
  std::vector<std::string> expected;
  size_t dropped = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (isSv(plain[i])) {
      expected.push_back(plain[i]);
      continue;
    }
    const auto f = testutil::fields(plain[i]);
    const long start = std::stol(f[1]) - 1, end = start + long(f[3].size());
    // The neighbours: the last SV written and the next; past the last SV,
    // the last two.
    const size_t next = std::min(svsBefore[i], svs.size() - 1);
    bool masked = false;
    for (size_t k : {next - (next > 0 ? 1 : 0), next})
      masked = masked || (svs[k].contig == f[0] && start < svs[k].end && svs[k].start < end);
    if (masked) ++dropped;
    else expected.push_back(plain[i]);
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(dir / "masked.vcf.gz")), expected);
}

// Two shards leaving their evidence, the three joins without reads or
// reference, then the solver: the records of one run (at one and at eight
// threads); each evidence join holds the union of its parts in order.
TEST_F(SomalyxRun, ShardsJoinsAndSolverEqualOneRun) {
  std::vector<std::vector<std::string>> runs;
  for (const char* threads : {"1", "8"}) {
    const std::string out = dir / (std::string("one") + threads + ".vcf.gz");
    std::vector<std::string> args = {kDriver, "-r", kRef, "-i", kSv + "/tumor.bam", "-i", kSv + "/normal.bam",
                                     "-t", threads, "--algo", "Somalyx", "--tumor_sample", "T", "--normal_sample",
                                     "N", out};
    ASSERT_EQ(testutil::run(args).status, 0);
    runs.push_back(testutil::vcfRecords(testutil::vcfBody(out)));
  }
  EXPECT_EQ(runs[0], runs[1]);
  const std::vector<std::string> borders = {"chr1:1-60000", "chr1:60001-150000,chr2,chrM"};
  std::vector<std::string> parts[3];
  for (size_t i = 0; i < borders.size(); ++i) {
    const std::string n = std::to_string(i);
    parts[0].push_back(dir / ("p" + n + ".vcf.gz"));
    parts[1].push_back(dir / ("d" + n + ".vcf.gz"));
    parts[2].push_back(dir / ("m" + n + ".vcf.gz"));
    const RunResult r = testutil::run({kDriver, "-r", kRef, "-i", kSv + "/tumor.bam", "-i", kSv + "/normal.bam",
                                       "--shard", borders[i], "--algo", "Somalyx", "--tumor_sample", "T",
                                       "--normal_sample", "N", "--sv_data_tmp_output", parts[1].back(),
                                       "--sv_mate_tmp_output", parts[2].back(), parts[0].back()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const char* joins[] = {"--merge", "--merge_sv_data", "--merge_sv_mate"};
  const std::string joined[] = {dir / "pre.vcf.gz", dir / "data.vcf.gz", dir / "mate.vcf.gz"};
  for (int k = 0; k < 3; ++k) {
    std::vector<std::string> args = {joins[k], joined[k]};
    args.insert(args.end(), parts[k].begin(), parts[k].end());
    const RunResult r = testutil::runAlgo(kDriver, {}, "Somalyx", args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Sorted by contig in reference order, position, then the line itself.
    std::vector<std::pair<std::pair<std::string, int>, std::string>> together;
    for (const std::string& p : parts[k])
      for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(p))) {
        const auto f = testutil::fields(l);
        together.push_back({{f[0] == "chrM" ? "chr3" : f[0], std::stoi(f[1])}, l});
      }
    std::sort(together.begin(), together.end());
    std::vector<std::string> expected;
    for (const auto& t : together) expected.push_back(t.second);
    EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(joined[k])), expected) << joins[k];
  }
  const std::string final = dir / "final.vcf.gz";
  const RunResult r = call({"--sv_solver", "--pre_output", joined[0], "--sv_data_tmp_output", joined[1],
                            "--sv_mate_tmp_output", joined[2], final});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(final)), runs[0]);
  for (const std::string& p : joined) EXPECT_TRUE(testutil::exists(p)) << p;  // named by options: kept
  for (const std::string& name : testutil::listing(dir.path()))
    EXPECT_NE(name.rfind("final.vcf.gz_", 0), 0u) << name;  // the SV calls are gone

  // Small calls with a record on a contig the reference lacks: refused
  // naming the file, nothing under the output name.
  const std::string foreign = dir / "foreign.vcf";
  testutil::writeFile(foreign, testutil::shell("gzip -dc " + quote(joined[0])) +
                                   "chrZ\t5\t.\tA\tC\t.\tPASS\t.\tGT\t0/1\t0/0\n");
  const RunResult f = call({"--sv_solver", "--pre_output", foreign, "--sv_data_tmp_output", joined[1],
                            "--sv_mate_tmp_output", joined[2], dir / "f.vcf.gz"});
  EXPECT_NE(f.status, 0);
  EXPECT_NE(f.err.find(foreign), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("chrZ"), std::string::npos) << f.err;
  EXPECT_FALSE(testutil::exists(dir / "f.vcf.gz"));

  // A misordered join of small calls, or a first evidence part without
  // contig lines, is refused naming the file, with nothing written.
  const std::string bare = dir / "bare.vcf";
  testutil::writeFile(bare, "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
  const std::vector<std::vector<std::string>> refused = {{"--merge", dir / "bad.vcf.gz", parts[0][0], parts[0][0]},
                                                         {"--merge_sv_data", dir / "bad.vcf.gz", bare, parts[1][0]}};
  for (const auto& args : refused) {
    const RunResult bad = testutil::runAlgo(kDriver, {}, "Somalyx", args);
    EXPECT_NE(bad.status, 0) << args[0];
    EXPECT_NE(bad.err.find(args[2] == bare ? bare : parts[0][0]), std::string::npos) << bad.err;
    EXPECT_FALSE(testutil::exists(dir / "bad.vcf.gz")) << args[0];
    EXPECT_FALSE(testutil::exists(dir / "bad.vcf.gz.tbi")) << args[0];
  }
}

// Refused runs: the message names the cause, status 1, nothing written.
TEST_F(SomalyxRun, RefusedRunsWriteNothing) {
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--disable_detector", "sv,snv_indel"}, "Somalyx: sv and snv_indel detectors cannot be both disabled"},
      {{"--disable_detector", "indel"}, "Somalyx: Unknown detector indel"},
      // given alleles turn the SV detector off: with the other off too
      // nothing would be called
      {{"--given", kSv + "/truth.tsv", "--disable_detector", "snv_indel"},
       "Somalyx: sv and snv_indel detectors cannot be both disabled"},
      {{"--sv_data_tmp_output", ""}, "Somalyx: --sv_data_tmp_output needs a file name"},
      {{"--sv_mask_ext", "-1"}, "Somalyx: sv_mask_ext val -1 is not an integer >= 0"},
      {{"--min_maq_sv", "0x100"}, "Somalyx: min_maq_sv val 0x100 is out of range [0, 255]"},
      {{"--MinSVSize", "abc"}, "Somalyx: Invalid MinSVSize value abc"},
      {{"--min_clip_len", "256"}, "Somalyx: min_clip_len val 256 is out of range [0, 255]"},
      {{"--keep_overlap", "-1"}, "Somalyx: keep_overlap val -1 is not an integer >= 0"},
      {{"--bogus", "1"}, "Somalyx: unknown option"},
      {{"--given", kSv + "/truth.tsv", "--sv_solver"}, "Somalyx: sv and snv_indel detectors cannot be both disabled"},
      {{"--disable_detector", "sv", "--sv_solver"}, "Somalyx: Cannot run --sv_solver when --disable_sv is on"},
      {{"--sv_solver", "--pre_output", "x.vcf.gz"},
       "Somalyx: --sv_solver requires options --pre_output --sv_data_tmp_output --sv_mate_tmp_output"},
      {{"--merge"}, "Somalyx: --merge must not have input reference or bam files"},
      {{"--kmer_sizes", "15,,31"}, "Somalyx: kmer size list 15,,31"},
      {{"--kmer_sizes", ""}, "Somalyx: kmer size list"},
      {{"--resample_read_len", "0"}, "Somalyx: invalid resample_read_len 0"},  // a divisor
      {{"--trim_primer", kSv + "/absent.bed"}, "Somalyx: failed to instantiate the \"TrimPrimerReadTransform\" read filter"},
      {{"--syn_mode", "--indel:chrx:syn_max_pv", "-1"},
       "Somalyx: indel:chrx:syn_max_pv val -1 is not a double >= 0.000000"},
      {{"--syn_mode", "--snv:syn_cluster_min_ed", "x"}, "Somalyx: Invalid snv:syn_cluster_min_ed value x"},
      // the SV stage fails at its end: the small calls made before go too
      {{"--sv_map_cmd", "false"}, "The aligner 'false' failed with exit status 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    options.push_back(dir / "out.vcf.gz");
    const RunResult r = call(options);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(testutil::listing(dir.path()).empty()) << c.message;
  }
  const Case sharded[] = {
      {{}, "Somalyx: sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output"},
      // an empty name would put the evidence under a generated one
      {{"--sv_data_tmp_output", "", "--sv_mate_tmp_output", "m.vcf.gz"}, "Somalyx: --sv_data_tmp_output needs"},
      {{"--pre_output", "p.vcf.gz"}, "Somalyx: sharded mode doesn't need --pre_output"},
      {{"--sv_solver"}, "Somalyx: --sv_solver and sharded mode are exclusive"},
  };
  for (const Case& c : sharded) {
    std::vector<std::string> args = {kDriver, "-r", kRef, "-i", kSv + "/tumor.bam", "--shard", "chr1:1-1000",
                                     "--algo", "Somalyx", "--tumor_sample", "T"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir / "out.vcf.gz");
    const RunResult r = testutil::run(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(testutil::listing(dir.path()).empty()) << c.message;
  }
  const RunResult merge = testutil::runAlgo(kDriver, {}, "Somalyx", {"--merge", dir / "out.vcf.gz"});
  EXPECT_EQ(merge.status, 1);
  EXPECT_NE(merge.err.find("Somalyx: no partial files for merge"), std::string::npos) << merge.err;
}

}  // namespace

namespace {

// The help: the usage line with the typed name and the shown options in
// table order, none of the hidden ones.
TEST(SomalyxHelp, ShownOptionsInOrder) {
  const RunResult r = testutil::run({kDriver, "--help", "algo", "Somalyx"});
  EXPECT_NE(r.err.find("--algo Somalyx [algo_options] output.vcf[.gz]"), std::string::npos) << r.err;
  std::vector<std::string> shown;
  const std::string help = r.err.substr(r.err.find("Options for Somalyx:"));
  for (const std::string& l : testutil::lines(help)) {
    const size_t at = l.find("--");
    if (l.rfind("  ", 0) != 0 || at == std::string::npos || at > 10) continue;
    shown.push_back(l.substr(at + 2, l.find(' ', at) - at - 2));
  }
  const std::vector<std::string> expected = {
      "normal_sample",       "tumor_sample",         "min_base_qual",    "pcr_indel_model",
      "phasing",             "prune_factor",         "trim_soft_clip",   "dbsnp",
      "cosmic",              "pon",                  "min_init_tumor_lod", "min_init_normal_lod",
      "min_tumor_lod",       "min_normal_lod",       "min_dbsnp_normal_lod", "tumor_contamination_frac",
      "normal_contamination_frac", "trim_primer",    "given",            "disable_detector"};
  EXPECT_EQ(shown, expected);
}

}  // namespace

namespace {

// Somalyx built in this process over the SV fixture's reads.
struct SomalyxInputs : AlgoInputs<Somalyx> {
  SomalyxInputs()
      : AlgoInputs(kRef, kSv + "/tumor.bam", kSv + "/normal.bam",
                   {"Somalyx", "--tumor_sample", "T", "--normal_sample", "N"}) {}
};

// The SV call's own limits are options too: each value, in any C number
// base, reaches the parameters the SV stage is run with (the embedded
// detector's copy); bad values are refused with the reason, bounds included.
TEST(SomalyxOptions, SvCallLimitsReachTheSvStage) {
  SomalyxInputs in;
  const struct {
    const char* option;
    const char* value;
    int32_t TNsvParam::*field;
    int32_t expected;
  } accepted[] = {
      {"MinMutLen", "25", &TNsvParam::MinMutLen, 25},
      {"MinReadSupport", "0x10", &TNsvParam::MinReadSupport, 16},
      {"InitMinMutLen", "050", &TNsvParam::InitMinMutLen, 40},
      {"InitMinReadSupport", "7", &TNsvParam::InitMinReadSupport, 7},
      {"gaptolinit", "0", &TNsvParam::gaptolinit, 0},
      {"MinSVMatchedLen", "33", &TNsvParam::MinSVMatchedLen, 33},
      {"isize_margin", "123", &TNsvParam::isize_margin, 123},
      {"MinReadPairSupport", "2", &TNsvParam::MinReadPairSupport, 2},
  };
  const std::unique_ptr<Somalyx> plain = in.build({});
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.option);
    EXPECT_NE(plain->svParam.*c.field, c.expected);  // not the default
    const std::unique_ptr<Somalyx> a = in.build({std::string("--") + c.option, c.value});
    EXPECT_EQ(a->svParam.*c.field, c.expected);
    ASSERT_TRUE(a->svDetector);
    EXPECT_EQ(a->svDetector->param.*c.field, c.expected);
  }
  EXPECT_EQ(in.build({"--svtype", "all,-Fus"})->svDetector->param.sv_type, "all,-Fus");
  EXPECT_EQ(plain->svParam.sv_type, "");
  EXPECT_FALSE(plain->svPileup);
  EXPECT_TRUE(in.build({"--output_sv_pileup"})->svPileup);

  const SomalyxInputs::Refusal refused[] = {
      {{"--MinMutLen", "-1"}, "Somalyx: MinMutLen val -1 is not an integer >= 0"},
      {{"--MinReadPairSupport", "x"}, "Somalyx: Invalid MinReadPairSupport value x"},
      {{"--isize_margin", "4294967296"}, "Somalyx: isize_margin val 4294967296 is not an integer >= 0"},
      {{"--svtype", "DEL,BND"}, "Somalyx: unknown SV type 'BND' in svtype DEL,BND"},
      {{"--svtype", "DEL,,INV"}, "Somalyx: unknown SV type '' in svtype DEL,,INV"},
      {{"--svtype", ""}, "Somalyx: unknown SV type '' in svtype "},
  };
  in.expectRefused(refused);
}

// The assembly's base-quality floor and graph pruning, and the Fisher limit
// of the normal's evidence in the pre-scan: the detector's defaults, each
// option's value, and bad values refused with their bounds.
TEST(SomalyxOptions, AssemblyAndScanSettingsReachTheDetector) {
  SomalyxInputs in;
  const std::unique_ptr<Somalyx> plain = in.build({"--min_base_qual", "17"});
  EXPECT_EQ(plain->param.min_base_qual, 17);
  EXPECT_EQ(plain->param.assembleMinBaseQual, 20);  // not min_base_qual's value
  EXPECT_TRUE(plain->param.lodPruningAtFactorZero);
  EXPECT_EQ(plain->param.prune_init_err, 0.001);
  EXPECT_EQ(plain->param.prune_min_lod, 1.0);
  EXPECT_EQ(plain->param.prune_min_seed_lod, 4.0);
  EXPECT_EQ(plain->param.prune_max_variants, 100);
  EXPECT_EQ(plain->tn.max_fisher_pv_active, 0.0);
  const std::unique_ptr<Somalyx> set =
      in.build({"--min_base_qual_asm", "0x1e", "--prune_init_err", "0.01", "--prune_min_lod", "-2.5",
                "--prune_min_seed_lod", "7", "--prune_max_variants", "50", "--max_fisher_pv_active", "0.05",
                "--prune_factor", "0"});
  EXPECT_EQ(set->param.assembleMinBaseQual, 30);
  EXPECT_EQ(set->param.prune_init_err, 0.01);
  EXPECT_EQ(set->param.prune_min_lod, -2.5);
  EXPECT_EQ(set->param.prune_min_seed_lod, 7.0);
  EXPECT_EQ(set->param.prune_max_variants, 50);
  EXPECT_EQ(set->param.prune_factor, 0);
  EXPECT_EQ(set->tn.max_fisher_pv_active, 0.05);

  const SomalyxInputs::Refusal refused[] = {
      {{"--min_base_qual_asm", "256"}, "Somalyx: min_base_qual_asm val 256 is out of range [0, 255]"},
      {{"--prune_init_err", "x"}, "Somalyx: Invalid prune_init_err value x"},
      {{"--prune_min_lod", "201"}, "Somalyx: prune_min_lod val 201 is out of range [-20.000000, 200.000000]"},
      {{"--prune_min_seed_lod", "-21"}, "Somalyx: prune_min_seed_lod val -21 is out of range [-20.000000, 200.000000]"},
      {{"--prune_max_variants", "-1"}, "Somalyx: prune_max_variants val -1 is not an integer >= 0"},
      {{"--max_fisher_pv_active", "1.5"}, "Somalyx: max_fisher_pv_active val 1.5 is out of range [0.000000, 1.000000]"},
  };
  in.expectRefused(refused);
}

// The multi-k-mer assembler (assemble_mode bit 8) has no log-odds pruning:
// asking for it there is warned about in one line naming what was asked;
// nothing is said when the read-threading assembler runs or nothing was asked.
TEST(SomalyxOptions, LogOddsPruningAskedOfTheMultiKmerAssemblerIsWarned) {
  SomalyxInputs in;
  const char* const kTail = ": no log-odds pruning with assemble_mode ";
  const struct {
    std::vector<std::string> options;
    std::string warning;  // empty: none
  } cases[] = {
      {{"--prune_factor", "0", "--prune_min_lod", "2"}, ""},
      {{"--assemble_mode", "8"}, ""},
      {{"--assemble_mode", "12", "--prune_factor", "2"}, ""},
      {{"--assemble_mode", "9", "--prune_factor", "0"}, "Somalyx: prune_factor 0" + std::string(kTail) + "9 "},
      {{"--assemble_mode", "8", "--prune_max_variants", "5", "--prune_init_err", "0.01"},
       "Somalyx: prune_init_err, prune_max_variants" + std::string(kTail) + "8 "},
      {{"--prune_factor", "0", "--assemble_mode", "12", "--prune_min_lod", "1", "--prune_min_seed_lod", "3"},
       "Somalyx: prune_factor 0, prune_min_lod, prune_min_seed_lod" + std::string(kTail) + "12 "},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    in.build(c.options);
    const std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(err);
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("Warning: ", at)) != std::string::npos; at += 9) ++lines;
    EXPECT_EQ(lines, c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_NE(err.find("Warning: " + c.warning), std::string::npos);
    }
  }
}

}  // namespace

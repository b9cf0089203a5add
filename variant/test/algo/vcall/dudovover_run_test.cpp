// DUDOvover end to end in shard mode on gVCFs that Rivozidiza makes from the
// fixture samples: the same bytes whatever the threads, the shard sizes
// (seams inside deletions included) or the --shard runs joined by --merge;
// no record outside --interval; bcftools reads the output silently, agrees
// on REF and finds no site twice; split outputs hold exactly the unsplit
// records; a damaged input is named and leaves nothing behind.  A
// hand-made cohort puts a shard seam inside a called deletion and checks
// that the "*" allele after the seam is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dudovover_testutil.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::quietTool;
using testutil::quote;
using testutil::run;
using testutil::RunResult;
using testutil::vcfBody;
using testutil::vcfRecords;
using namespace testutil::fixture;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";

RunResult driver(const std::vector<std::string>& global, const std::string& algo,
                 const std::vector<std::string>& options) {
  return testutil::runAlgo(kDriver, global, algo, options);
}

// Empty when the texts are equal, else their first differing lines.
std::string firstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  const auto la = testutil::lines(a), lb = testutil::lines(b);
  for (size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
    const std::string x = i < la.size() ? la[i] : "(end)", y = i < lb.size() ? lb[i] : "(end)";
    if (x != y) return "line " + std::to_string(i + 1) + ":\n  " + x + "\n  " + y;
  }
  return "differ";
}

class DUDOvoverRun : public ::testing::Test {
 protected:
  // gVCFs of five fixture samples, made once for the suite.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    const std::vector<std::string> bams = {kSample1, kSample2, kData + "/cohort/cohort01.bam",
                                           kData + "/cohort/cohort02.bam", kData + "/cohort/cohort03.bam"};
    for (size_t i = 0; i < bams.size(); ++i) {
      const std::string out = *dir_ / ("sample" + std::to_string(i) + ".g.vcf.gz");
      RunResult r = driver({"-r", kRef, "-t", "4", "-i", bams[i]}, "Rivozidiza", {"--emit_mode", "gvcf", out});
      ASSERT_EQ(r.status, 0) << r.err;
      gvcfs_.push_back(out);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    gvcfs_.clear();
  }

  // Runs DUDOvover over the suite's gVCFs into `out`.
  static void joint(const std::vector<std::string>& global, const std::vector<std::string>& options,
                    const std::string& out) {
    std::vector<std::string> g{"-r", kRef};
    g.insert(g.end(), global.begin(), global.end());
    std::vector<std::string> o = options;
    o.push_back(out);
    o.insert(o.end(), gvcfs_.begin(), gvcfs_.end());
    RunResult r = driver(g, "DUDOvover", o);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // 0-based [start, end) of every deletion record of the inputs.
  static std::vector<std::pair<std::string, std::pair<long, long>>> deletions() {
    std::vector<std::pair<std::string, std::pair<long, long>>> out;
    for (const std::string& g : gvcfs_)
      for (const std::string& rec : vcfRecords(vcfBody(g))) {
        const auto f = fields(rec);
        if (f[3].size() < 3) continue;
        const long pos = std::stol(f[1]) - 1;
        out.push_back({f[0], {pos, pos + long(f[3].size())}});
      }
    return out;
  }

  static testutil::TempDir* dir_;
  static std::vector<std::string> gvcfs_;
};

testutil::TempDir* DUDOvoverRun::dir_ = nullptr;
std::vector<std::string> DUDOvoverRun::gvcfs_;

TEST_F(DUDOvoverRun, SameBytesAtAnyThreadCountShardSizeAndMerge) {
  testutil::TempDir dir;
  joint({"-t", "1"}, {}, dir / "one.vcf.gz");
  const std::string body = vcfBody(dir / "one.vcf.gz");

  // A shard size whose first seam falls inside a deletion of length 3 or
  // more, one base after its anchor.
  const auto dels = deletions();
  ASSERT_FALSE(dels.empty());
  const std::string seam = std::to_string(dels.front().second.first + 2);

  for (const std::vector<std::string>& g :
       std::vector<std::vector<std::string>>{{"-t", "8"},
                                             {"-t", "8", "--traverse_param", "1000"},
                                             {"-t", "3", "--traverse_param", "333/50"},
                                             {"-t", "8", "--traverse_param", seam}}) {
    joint(g, {}, dir / "many.vcf.gz");
    EXPECT_EQ(firstDifference(vcfBody(dir / "many.vcf.gz"), body), "") << g.back();
  }

  // Runs of a distributed job, their borders inside the first deletion,
  // joined with --merge.
  const std::string contig = dels.front().first;
  const long cut = dels.front().second.first + 2;  // 1-based: the second deleted base starts the next part
  const std::vector<std::string> shards = {contig + ":1-" + std::to_string(cut),
                                           contig + ":" + std::to_string(cut + 1) + "-1000000000",
                                           contig == "chr1" ? "chr2,chrM" : "chr1,chrM"};
  std::vector<std::string> merge{"--merge", dir / "joined.vcf.gz"};
  std::string joinedFrom;
  for (size_t i = 0; i < shards.size(); ++i) {
    const std::string part = dir / ("part" + std::to_string(i) + ".vcf.gz");
    joint({"-t", "2", "--shard", shards[i]}, {}, part);
    merge.push_back(part);
  }
  RunResult m = driver({}, "DUDOvover", merge);
  ASSERT_EQ(m.status, 0) << m.err;
  // --merge keeps the shards' order, which here lists contigs differently
  // when the deletion is not on chr1: compare as sorted record sets then.
  auto sorted = [](const std::string& text) {
    std::vector<std::string> r = vcfRecords(text);
    std::sort(r.begin(), r.end());
    return r;
  };
  EXPECT_EQ(sorted(vcfBody(dir / "joined.vcf.gz")), sorted(body));
}

TEST_F(DUDOvoverRun, BcftoolsReadsTheOutputAndFindsNoSiteTwice) {
  testutil::TempDir dir;
  for (const char* mode : {"variant", "confident"}) {
    const std::string out = dir / (std::string(mode) + ".vcf.gz");
    joint({"-t", "4", "--traverse_param", "500"}, {"--emit_mode", mode}, out);
    const std::string view = quietTool("bcftools view -H " + quote(out));
    std::set<std::string> sites;
    for (const std::string& rec : vcfRecords(view)) {
      const auto f = fields(rec);
      EXPECT_TRUE(sites.insert(f[0] + ":" + f[1]).second) << "site written twice: " << rec;
    }
    int status = 0;
    quietTool("bcftools norm -c e -f " + quote(kRef) + " " + quote(out) + " -o /dev/null", &status,
              testutil::kBcftoolsNormSummary);
    EXPECT_EQ(status, 0) << mode;
  }
}

TEST_F(DUDOvoverRun, IntervalsBoundTheRecords) {
  testutil::TempDir dir;
  // Intervals that end and start inside deletions.
  const auto dels = deletions();
  ASSERT_FALSE(dels.empty());
  const auto& d = dels.front();
  const std::string bed = dir / "cut.bed";
  testutil::writeFile(bed, d.first + "\t" + std::to_string(d.second.first - 500) + "\t" +
                               std::to_string(d.second.first + 1) + "\n" + d.first + "\t" +
                               std::to_string(d.second.first + 2) + "\t" + std::to_string(d.second.second + 3000) +
                               "\nchr1\t18000\t34000\n");
  std::map<std::string, std::vector<std::pair<long, long>>> intervals;
  for (const std::string& l : testutil::lines(testutil::readFile(bed))) {
    const auto f = fields(l);
    intervals[f[0]].push_back({std::stol(f[1]), std::stol(f[2])});
  }
  joint({"-t", "1", "--interval", bed}, {"--emit_mode", "confident"}, dir / "one.vcf.gz");
  const std::string body = vcfBody(dir / "one.vcf.gz");
  for (const std::string& rec : vcfRecords(body)) {
    const auto f = fields(rec);
    const long pos = std::stol(f[1]) - 1;
    bool inside = false;
    for (const auto& [s, e] : intervals[f[0]]) inside = inside || (pos >= s && pos < e);
    EXPECT_TRUE(inside) << rec;
  }
  joint({"-t", "8", "--interval", bed, "--traverse_param", "100"}, {"--emit_mode", "confident"},
        dir / "many.vcf.gz");
  EXPECT_EQ(firstDifference(vcfBody(dir / "many.vcf.gz"), body), "");
}

// The main output and one file per group join back by RECID to the unsplit
// output.
TEST_F(DUDOvoverRun, SplitOutputsHoldTheUnsplitRecords) {
  testutil::TempDir dir;
  joint({"-t", "4"}, {}, dir / "whole.vcf.gz");
  const std::string samples = quietTool("bcftools query -l " + quote(dir / "whole.vcf.gz"));
  const auto names = testutil::lines(samples);
  ASSERT_EQ(names.size(), 5u);
  testutil::writeFile(dir / "split.txt", "G1\t" + names[3] + "\t" + names[0] + "\nG2\t" + names[1] + "\t" + names[2] +
                                             "\t" + names[4] + "\n");
  std::string cmd = "cd " + quote(dir.path()) + " && " + quote(kDriver) + " -r " + quote(kRef) +
                    " -t 4 --algo DUDOvover --split_by_sample split.txt main.vcf.gz";
  for (const std::string& g : gvcfs_) cmd += " " + quote(g);
  testutil::ToolRun split = testutil::runTool(cmd);
  ASSERT_EQ(split.status, 0) << split.err;

  const auto whole = vcfRecords(vcfBody(dir / "whole.vcf.gz"));
  const auto main = vcfRecords(vcfBody(dir / "main.vcf.gz"));
  ASSERT_EQ(main.size(), whole.size());
  std::map<std::string, std::map<std::string, std::string>> columns;  // RECID -> sample -> column
  // A group file names its samples in its column line.
  std::map<std::string, std::vector<std::string>> groups;
  for (const char* group : {"G1", "G2"})
    for (const std::string& l : testutil::lines(testutil::readFile(dir / group)))
      if (l.rfind("#CHROM", 0) == 0) {
        const auto f = fields(l);
        groups[group].assign(f.begin() + 9, f.end());
      }
  ASSERT_EQ(groups["G1"].size() + groups["G2"].size(), names.size());
  auto recid = [](const std::string& info) {
    const size_t at = info.find("RECID=");
    return at == std::string::npos ? std::string() : info.substr(at + 6, info.find(';', at) - at - 6);
  };
  std::map<std::string, std::string> formats;
  for (const auto& [group, members] : groups)
    for (const std::string& rec : vcfRecords(testutil::readFile(dir / group))) {
      const auto f = fields(rec);
      const std::string id = recid(f[7]);
      formats[id] = f[8];
      for (size_t i = 0; i < members.size() && 9 + i < f.size(); ++i) columns[id][members[i]] = f[9 + i];
    }
  for (size_t r = 0; r < whole.size(); ++r) {
    const auto w = fields(whole[r]), m = fields(main[r]);
    const std::string id = recid(m[7]);
    ASSERT_FALSE(id.empty()) << main[r];
    for (int c = 0; c < 7; ++c) EXPECT_EQ(m[size_t(c)], w[size_t(c)]) << whole[r];
    EXPECT_EQ(formats[id], w[8]) << whole[r];
    for (size_t s = 0; s < names.size(); ++s) EXPECT_EQ(columns[id][names[s]], w[9 + s]) << whole[r];
  }
}

TEST_F(DUDOvoverRun, DamagedInputIsNamedAndLeavesNoOutput) {
  testutil::TempDir dir;
  const std::string cut = dir / "cut.g.vcf.gz", out = dir / "out.vcf.gz";
  const std::string bytes = testutil::readFile(gvcfs_[0]);
  testutil::writeFile(cut, bytes.substr(0, bytes.size() * 2 / 3));
  quietTool("cp " + quote(gvcfs_[0] + ".tbi") + " " + quote(cut + ".tbi"));
  RunResult r = driver({"-r", kRef, "-t", "4"}, "DUDOvover", {out, gvcfs_[1], cut});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(cut), std::string::npos) << r.err;
  EXPECT_EQ(testutil::listing(dir.path()), (std::set<std::string>{"cut.g.vcf.gz", "cut.g.vcf.gz.tbi"}));

  // A reference cut short under an intact .fai: a read past its end is an
  // error naming the FASTA, not the end of the contig with records lost.
  const std::string fasta = dir / "cut.fa";
  testutil::writeFile(fasta, testutil::readFile(kRef).substr(0, 100000));
  testutil::writeFile(fasta + ".fai", testutil::readFile(kRef + ".fai"));
  for (const char* threads : {"0", "2"}) {
    SCOPED_TRACE(threads);
    r = driver({"-r", fasta, "-t", "4"}, "DUDOvover", {"--io_threads", threads, out, gvcfs_[0], gvcfs_[1]});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(fasta), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(out));
  }
}

// Sample A has a homozygous deletion; sample B a SNP on its second deleted
// base, whose joint record must carry "*" for A.  Cut there by a shard
// border, the second shard must still know the deletion.
TEST(DUDOvoverSeam, SpanningDeletionSurvivesAShardBorder) {
  testutil::TempDir dir;
  const long anchor = 20000;  // 1-based POS of the deletion's anchor base
  const std::string refText = testutil::lines(quietTool("samtools faidx " + quote(kRef) + " chr1:" +
                                                        std::to_string(anchor) + "-" + std::to_string(anchor + 5) +
                                                        " | tail -n 1"))[0];
  const std::string delRef = refText.substr(0, 5), delAlt = refText.substr(0, 1);
  const char snpRef = refText[2], snpAlt = snpRef == 'A' ? 'C' : 'A';
  auto gvcf = [&](const std::string& sample, const std::vector<std::string>& records) {
    std::string t = joint::gvcfHeader({{"chr1", 150000}}, {sample});
    for (const std::string& r : records) t += r + "\n";
    const std::string path = dir / (sample + ".g.vcf.gz");
    joint::writeIndexed(path, t);
    return path;
  };
  const std::string a = std::to_string(anchor);
  const std::string snp = std::to_string(anchor + 2);
  const std::string inputA = gvcf(
      "A", {"chr1\t" + a + "\t.\t" + delRef + "\t" + delAlt + ",<NON_REF>\t900\t.\tDP=30\tGT:AD:DP:PL\t1/1:0,30,0:30:" +
                "900,90,0,900,90,900"});
  const std::string inputB =
      gvcf("B", {"chr1\t" + a + "\t.\t" + std::string(1, refText[0]) + "\t<NON_REF>\t.\t.\tEND=" +
                     std::to_string(anchor + 1) + "\tGT:DP:GQ:MIN_DP:PL\t0/0:30:90:30:0,90,900",
                 "chr1\t" + snp + "\t.\t" + std::string(1, snpRef) + "\t" + std::string(1, snpAlt) +
                     ",<NON_REF>\t500\t.\tDP=30\tGT:AD:DP:PL\t0/1:15,15,0:30:500,0,500,900,900,900"});
  auto call = [&](const std::vector<std::string>& global, const std::string& out) {
    std::vector<std::string> g{"-r", kRef};
    g.insert(g.end(), global.begin(), global.end());
    RunResult r = driver(g, "DUDOvover", {out, inputA, inputB});
    EXPECT_EQ(r.status, 0) << r.err;
    return vcfRecords(vcfBody(out));
  };
  const auto whole = call({"-t", "1", "--interval", "chr1:19001-21000"}, dir / "whole.vcf.gz");
  // Shards of 1000 bases from 0-based 19000 start the second shard one
  // after the anchor (0-based 19999); 1001 starts it at the SNP.
  for (const char* size : {"1000", "1001"}) {
    const auto cut = call({"-t", "2", "--interval", "chr1:19001-21000", "--traverse_param", size},
                          dir / "cut.vcf.gz");
    EXPECT_EQ(cut, whole) << size;
  }
  bool sawStar = false;
  for (const std::string& rec : whole) {
    const auto f = fields(rec);
    if (f[1] == snp) sawStar = fields(f[4], ',').back() == "*";
  }
  EXPECT_TRUE(sawStar) << "no '*' ALT at the SNP inside the deletion";
}

}  // namespace

// Germalyx end to end: bcftools, tabix and samtools read every output
// without a word; the records do not depend on threads, step sizes or
// shards joined by --merge; the real benchmark sites of freebayes-tiny are
// called with their genotypes; gVCF blocks tile the intervals; and a model
// bundle scores the calls in the same run exactly as DNAModelApply does
// afterwards, without changing the caller's own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/vcall/germline_testutil.h"
#include "algo/vmodel/ModelFile.h"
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

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kTargets = kData + "/ref/targets.bed";
const std::string kModelScripts = std::string(VQ_TEST_ROOT_DIR) + "/algo/vmodel";

RunResult germalyx(const std::vector<std::string>& global, const std::vector<std::string>& algo) {
  return testutil::runAlgo(kDriver, global, "Germalyx", algo);
}

void call(const std::vector<std::string>& global, std::vector<std::string> algo, const std::string& out) {
  algo.push_back(out);
  const RunResult r = germalyx(global, algo);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GermalyxRun, SameRecordsAtAnyThreadCountStepAndShard) {
  testutil::TempDir dir;
  const std::vector<std::string> one{"-r", kRef, "-i", kSample1};
  // Clip trimming reorders and splits clips: the records must not depend
  // on the threads with it either.
  const std::vector<std::string> trimming{"--trim_str_errors", "2", "--trim_large_insert", "10", "--trim_soft_clip"};
  call(with(one, {"-t", "1"}), trimming, dir / "trim1.vcf.gz");
  call(with(one, {"-t", "8", "--traverse_param", "25000/700"}), trimming, dir / "trim8.vcf.gz");
  EXPECT_EQ(vcfBody(dir / "trim8.vcf.gz"), vcfBody(dir / "trim1.vcf.gz"));
  for (const char* mode : {"variant", "gvcf"}) {
    call(with(one, {"-t", "1", "--traverse_param", "25000"}), {"--emit_mode", mode}, dir / "one.vcf.gz");
    const std::string body = vcfBody(dir / "one.vcf.gz");
    ASSERT_GT(vcfRecords(body).size(), 60u) << mode;
    for (const std::vector<std::string>& v : {std::vector<std::string>{"-t", "2", "--traverse_param", "25000/700"},
                                              {"-t", "8"}}) {
      call(with(one, v), {"--emit_mode", mode}, dir / "many.vcf.gz");
      EXPECT_EQ(vcfBody(dir / "many.vcf.gz"), body) << mode << " -t " << v[1];
    }
    const char* shards[] = {"chr1:1-25000", "chr1:25001-150000,chr2:1-50000", "chr2:50001-100000,chrM"};
    std::vector<std::string> merge{kDriver, "--algo", "Germalyx", "--merge", dir / "joined.vcf.gz"};
    for (int i = 0; i < 3; ++i) {
      const std::string part = dir / ("part" + std::to_string(i) + ".vcf.gz");
      call(with(one, {"-t", "2", "--traverse_param", "25000", "--shard", shards[i]}), {"--emit_mode", mode}, part);
      merge.push_back(part);
    }
    const RunResult m = run(merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(vcfBody(dir / "joined.vcf.gz"), body) << mode;
  }
}

// bcftools reads the output silently and finds no REF that differs from
// the reference; tabix answers a region query with the records there.
TEST(GermalyxRun, BcftoolsAndTabixReadTheOutput) {
  testutil::TempDir dir;
  const std::string out = dir / "two.vcf.gz";
  call({"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "8"}, {}, out);
  ASSERT_GT(vcfRecords(quietTool("bcftools view -H " + quote(out))).size(), 60u);
  const std::string all = vcfBody(out);
  int status = 0;
  quietTool("bcftools norm --check-ref e -f " + quote(kRef) + " " + quote(out) + " -o /dev/null", &status,
            testutil::kBcftoolsNormSummary);
  EXPECT_EQ(status, 0);
  std::string inRegion;
  for (const std::string& rec : vcfRecords(all)) {
    const auto f = fields(rec);
    const long pos = std::stol(f[1]);
    if (f[0] == "chr2" && pos >= 20000 && pos <= 70000) inRegion += rec + "\n";
  }
  ASSERT_FALSE(inRegion.empty());
  EXPECT_EQ(quietTool("tabix " + quote(out) + " chr2:20000-70000"), inRegion);
}

// Every benchmark site of the real reads is called with its genotype, and
// Germalyx makes no more calls outside the benchmark than freebayes does
// at QUAL 20 or more.
TEST(GermalyxRun, FreebayesTinyBenchmarkSites) {
  const std::string ref = testutil::realData("freebayes-tiny/q.fa");
  const std::string bam = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  const std::string truth = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.giab.vcf");
  VQ_SKIP_WITHOUT(ref, bam, truth);
  testutil::TempDir dir;
  const std::string out = dir / "out.vcf.gz";
  call({"-r", ref, "-i", bam, "-t", "4"}, {}, out);
  std::map<std::string, std::string> ours;
  for (const std::string& rec : vcfRecords(vcfBody(out))) {
    const auto f = fields(rec);
    ours[f[1] + " " + f[3] + " " + f[4]] = fields(f[9], ':')[0];
  }
  std::set<std::string> benchmark;
  for (const std::string& rec : vcfRecords(testutil::readFile(truth))) {
    const auto f = fields(rec);
    const std::string key = f[1] + " " + f[3] + " " + f[4];
    benchmark.insert(key);
    auto it = ours.find(key);
    ASSERT_NE(it, ours.end()) << "benchmark site not called: " << key;
    EXPECT_EQ(it->second, fields(f[9], ':')[0]) << key;
  }
  EXPECT_EQ(benchmark.size(), 14u);
  if (!testutil::haveTool("freebayes")) GTEST_SKIP() << "freebayes is not installed";
  const std::string theirs = quietTool("freebayes -f " + quote(ref) + " " + quote(bam) +
                                       " | bcftools norm -m-any -f " + quote(ref) +
                                       " 2>/dev/null | bcftools view -H -i 'QUAL>=20'");
  size_t theirExtra = 0, ourExtra = 0;
  for (const std::string& rec : vcfRecords(theirs)) {
    const auto f = fields(rec);
    theirExtra += !benchmark.count(f[1] + " " + f[3] + " " + f[4]);
  }
  for (const auto& [key, gt] : ours) ourExtra += !benchmark.count(key);
  EXPECT_LE(ourExtra, theirExtra);
}

// gVCF records and blocks tile the intervals once, bcftools expands the
// blocks without a word, and the block GQs start at the given bands.
TEST(GermalyxRun, GvcfTilesTheIntervalsInTheGivenBands) {
  testutil::TempDir dir;
  const std::string gvcf = dir / "s1.g.vcf.gz";
  call({"-r", kRef, "-i", kSample1, "--interval", kTargets, "-t", "4"},
       {"--emit_mode", "gvcf", "--gq_bands", "1-90/30,90"}, gvcf);
  germline::expectTiling(gvcf, kTargets);
  quietTool("bcftools convert --gvcf2vcf -f " + quote(kRef) + " " + quote(gvcf) + " -o /dev/null");
  const std::set<int> starts{0, 1, 31, 61, 90};
  size_t blocks = 0;
  for (const std::string& line :
       testutil::lines(quietTool("bcftools query -i 'ALT=\"<NON_REF>\"' -f '[%GQ]\\n' " + quote(gvcf)))) {
    ++blocks;
    const int gq = std::stoi(line);
    // A block's GQ is the smallest of its positions: at least its band's start.
    auto band = starts.upper_bound(gq);
    EXPECT_NE(band, starts.begin()) << gq;
  }
  EXPECT_GT(blocks, 20u);
}

// The haplotype BAM passes samtools; every record carries its region and
// haplotype (ZH), every realigned read also its own tag (ZR); no mapping
// quality above 254.
TEST(GermalyxRun, HaplotypeBamTagsEveryRecord) {
  testutil::TempDir dir;
  const std::string bam = dir / "hap.bam";
  call({"-r", kRef, "-i", kSample1, "--interval", kTargets, "-t", "4"}, {"--bam_output", bam}, dir / "c.vcf.gz");
  quietTool("samtools quickcheck " + quote(bam));
  size_t haplotypes = 0, reads = 0;
  for (const std::string& line : testutil::lines(quietTool("samtools view " + quote(bam)))) {
    const auto f = fields(line);
    bool zh = false, zr = false;
    for (size_t i = 11; i < f.size(); ++i) {
      zh = zh || f[i].rfind("ZH:Z:", 0) == 0;
      zr = zr || f[i].rfind("ZR:Z:", 0) == 0;
    }
    EXPECT_TRUE(zh) << line;
    EXPECT_LE(std::stoi(f[4]), 254) << line;
    if (f[0] == "HAPLOTYPE") {
      ++haplotypes;
    } else {
      ++reads;
      EXPECT_TRUE(zr) << line;
    }
  }
  EXPECT_GT(haplotypes, 10u);
  EXPECT_GT(reads, 100u);
}

// Real reads of NA12878: the run is clean, and where Germalyx and freebayes
// (QUAL 30 or more, normalised) differ, the reads that hold the whole site
// with its flanks back Germalyx's genotype.
TEST(GermalyxRun, Na12878SmallDiffersFromFreebayesOnlyWhereTheReadsSaySo) {
  const std::string ref = testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz");
  const std::string source = testutil::realData("nucleus/NA12878_small.bam");
  VQ_SKIP_WITHOUT(ref, source);
  if (!testutil::haveTool("freebayes")) GTEST_SKIP() << "freebayes is not installed";
  testutil::TempDir dir;
  const std::string bam = dir / "in.bam", plain = dir / "chr20.fa", region = "chr20:9999000-10003000";
  germline::na12878SmallCopy(ref, source, bam);
  // freebayes reads only an uncompressed reference.
  quietTool("samtools faidx " + quote(ref) + " chr20 > " + quote(plain) + " && samtools faidx " + quote(plain));
  call({"-r", plain, "-i", bam, "--interval", region, "-t", "4"}, {}, dir / "ours.vcf.gz");
  quietTool("freebayes -f " + quote(plain) + " -r " + region + " " + quote(bam) + " | bgzip -c > " +
            quote(dir / "fb.vcf.gz"));
  auto sites = [&](const std::string& vcf) {
    std::map<std::string, std::string> out;
    const std::string text = quietTool("bcftools view -i 'QUAL>=30' " + quote(vcf) + " | bcftools norm -m -both -f " +
                                       quote(plain) + " 2>/dev/null | bcftools query -f '%POS %REF %ALT [%GT]\\n'");
    for (std::string line : testutil::lines(text)) {
      std::replace(line.begin(), line.end(), '|', '/');
      const size_t gt = line.rfind(' ');
      out[line.substr(0, gt)] = line.substr(gt + 1);
    }
    return out;
  };
  const auto ours = sites(dir / "ours.vcf.gz"), theirs = sites(dir / "fb.vcf.gz");
  ASSERT_GT(ours.size(), 10u);
  std::set<std::string> keys;
  for (const auto& [k, gt] : ours) keys.insert(k);
  for (const auto& [k, gt] : theirs) keys.insert(k);
  for (const std::string& key : keys) {
    auto a = ours.find(key), b = theirs.find(key);
    if (a != ours.end() && b != theirs.end() && a->second == b->second) continue;
    const auto f = fields(key, ' ');
    const std::string count = quietTool(germline::kPython + " " +
                                        quote(std::string(VQ_TEST_ROOT_DIR) + "/algo/vcall/spanning_reads_oracle.py") +
                                        " " + quote(plain) + " " + quote(bam) + " chr20 " + f[0] + " " + f[1] + " " + f[2]);
    int alt = -1, refReads = -1;
    std::sscanf(count.c_str(), "alt %d ref %d", &alt, &refReads);
    const std::string backed = refReads == 0 && alt >= 10 ? "1/1" : refReads >= 2 && alt >= 2 ? "0/1" : "0/0";
    const std::string mine = a == ours.end() ? "0/0" : a->second;
    std::cout << "differs from freebayes: " << key << " Germalyx " << mine << " freebayes "
              << (b == theirs.end() ? "-" : b->second) << " spanning reads: " << count;
    EXPECT_EQ(mine, backed) << key << ": " << count;
  }
}

// The model bundle of the runs: trained by Python lightgbm on our rows of
// bcftools' calls of the fixture (the model tests' oracle), once per
// program; each test writes it with its own option text.
struct Bundle {
  std::string path;
  std::string why;
};

const std::string& bundleJson(std::string& why) {
  static testutil::TempDir dir;
  static std::string json, error;
  static const bool made = [] {
    const std::string calls = dir / "calls.vcf.gz", rows = dir / "rows.txt", out = dir / "bundle.json";
    const testutil::ToolRun r = testutil::runTool(
        "bcftools mpileup -f " + quote(kRef) + " " + quote(kSample1) + " | bcftools call -mv -Oz -o " +
        quote(calls) + " && " + quote(std::string(VQ_BUILD_DIR) + "/featuredump") + " " + quote(calls) + " > " +
        quote(rows) + " && " + quote(VQ_LIGHTGBM_PYTHON) + " " + quote(kModelScripts + "/make_bundle.py") + " " +
        quote(rows) + " " + quote(out) + " " + quote(dir / "bundle.pred"));
    if (r.status != 0) error = r.err;
    else json = testutil::readFile(out);
    return true;
  }();
  (void)made;
  why = error;
  return json;
}

// `algoParam` is the bundle's option text.
Bundle makeBundle(const testutil::TempDir& dir, const std::string& algoParam = "") {
  Bundle b;
  std::string body = bundleJson(b.why);
  if (!b.why.empty()) return b;
  const std::string empty = "\"algo_param\":\"\"";
  const size_t at = body.find(empty);
  if (at == std::string::npos) {
    b.why = "no algo_param in the bundle";
    return b;
  }
  body.replace(at, empty.size(), "\"algo_param\":\"" + algoParam + "\"");
  b.path = dir / "bundle.model";
  if (!writeModelFile(b.path, "", body)) b.why = "cannot write " + b.path;
  return b;
}

TEST(GermalyxRun, ModelScoresTheCallsInTheSameRun) {
  testutil::TempDir dir;
  const Bundle bundle = makeBundle(dir);
  ASSERT_TRUE(bundle.why.empty()) << bundle.why;
  const std::vector<std::string> global{"-r", kRef, "-i", kSample2, "-t", "4"};
  call(global, {"--model", bundle.path}, dir / "plain.vcf.gz");
  for (const std::string out : {"out.vcf.gz", "out.vcf"}) {
    const std::string scored = dir / ("scored-" + out + ".gz");
    call(global, {"--model", bundle.path, "--apply", scored}, dir / out);
    // The caller's own output is that of the run without --apply.
    EXPECT_EQ(quietTool("bcftools view -H " + quote(dir / out)),
              quietTool("bcftools view -H " + quote(dir / "plain.vcf.gz")))
        << out;
    const RunResult apply = testutil::runAlgo(kDriver, {"-t", "2"}, "DNAModelApply",
                                              {"-m", bundle.path, "-v", dir / out, dir / "afterwards.vcf.gz"});
    ASSERT_EQ(apply.status, 0) << apply.err;
    const std::string records = quietTool("bcftools view -H " + quote(scored));
    ASSERT_GT(vcfRecords(records).size(), 30u);
    EXPECT_EQ(records, quietTool("bcftools view -H " + quote(dir / "afterwards.vcf.gz"))) << out;
    EXPECT_NE(records.find("ML_PROB="), std::string::npos);
  }
}

// The bundle's option words stand where "--model" stands: options written
// after it override them, options before it are overridden.
TEST(GermalyxRun, BundleOptionsYieldToLaterOptions) {
  testutil::TempDir dir;
  const Bundle bundle = makeBundle(dir, "--call_conf 60");
  ASSERT_TRUE(bundle.why.empty()) << bundle.why;
  const std::vector<std::string> global{"-r", kRef, "-i", kSample1, "-t", "4"};
  // Calls below the call confidence are written with FILTER LowQual.
  auto lowQual = [](const std::string& vcf) {
    size_t n = 0;
    for (const std::string& rec : vcfRecords(vcfBody(vcf))) n += fields(rec)[6] == "LowQual";
    return n;
  };
  call(global, {"--call_conf", "10", "--model", bundle.path}, dir / "before.vcf.gz");
  EXPECT_GT(lowQual(dir / "before.vcf.gz"), 5u);
  call(global, {"--model", bundle.path, "--call_conf", "10"}, dir / "after.vcf.gz");
  EXPECT_EQ(lowQual(dir / "after.vcf.gz"), 0u);
}

// A scoring thread that fails ends the run with its message; the run does
// not hang.  An output written to "-" leaves no file to score and is
// refused.
TEST(GermalyxRun, FailedScoringEndsTheRun) {
  testutil::TempDir dir;
  const Bundle bundle = makeBundle(dir);
  ASSERT_TRUE(bundle.why.empty()) << bundle.why;
  const RunResult toStdout = germalyx({"-r", kRef, "-i", kSample1},
                                      {"--model", bundle.path, "--apply", dir / "s.vcf.gz", "-"});
  EXPECT_NE(toStdout.status, 0);
  EXPECT_NE(toStdout.err.find("Germalyx: cannot apply to an output written to -"), std::string::npos)
      << toStdout.err;
  // The scored output's name is taken by a folder.
  testutil::quietTool("mkdir " + quote(dir / "taken.vcf.gz"));
  const RunResult r = germalyx({"-r", kRef, "-i", kSample1, "-t", "4"},
                               {"--model", bundle.path, "--apply", dir / "taken.vcf.gz", dir / "out.vcf.gz"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("taken.vcf.gz"), std::string::npos) << r.err;
}

}  // namespace

// Genotyper calls against truth sets and against bcftools: the simulated 1 Mb
// germline set (scripts/make-germline-set, made once and kept; the runs on it
// are the long test genotyper_germline_set), the benchmark SNVs of
// freebayes-tiny, NA12878_small of nucleus and the haploid chrM of the
// fixtures.  Calls are scored by scripts/score-germline
// (position and alleles after bcftools norm); indel anchors are counted
// independently with pysam (indel_anchor_oracle.py beside this file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "germline_testutil.h"
#include "testutil.h"

namespace {

using germline::kPython;
using germline::kScripts;
using germline::score;
using germline::Score;
using germline::summary;

using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kAnchorOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/vcall/indel_anchor_oracle.py";
const std::string kData = VQ_TEST_DATA;

// Runs the Genotyper on one input; the output is bgzipped and indexed.
void genotype(const std::string& ref, const std::vector<std::string>& bams, const std::vector<std::string>& options,
              const std::string& out) {
  std::vector<std::string> args{kDriver, "-r", ref};
  for (const std::string& bam : bams) {
    args.push_back("-i");
    args.push_back(bam);
  }
  args.push_back("-t");
  args.push_back("4");
  args.push_back("--algo");
  args.push_back("Genotyper");
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out);
  const testutil::RunResult run = testutil::run(args);
  ASSERT_EQ(run.status, 0) << run.err;
  testutil::quietTool("bcftools index -f -t " + quote(out));
}

// ------------------------------------------------ the simulated germline set

struct GermlineSet {
  std::string dir, ref, bam, truth, bcftools;
};

// The set, made on first use (a minute or so) and kept for later runs.
const GermlineSet& germlineSet() {
  static const GermlineSet set = [] {
    GermlineSet s;
    int status = 0;
    std::string out = testutil::shell(quote(kScripts + "/make-germline-set") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines = testutil::lines(out);
    s.dir = lines.empty() ? "" : lines.back();
    s.ref = s.dir + "/ref.fa";
    s.bam = s.dir + "/donor.bam";
    s.truth = s.dir + "/truth.vcf.gz";
    s.bcftools = s.dir + "/bcftools.vcf.gz";
    return s;
  }();
  return set;
}

bool haveSetTools() {
  for (const char* tool : {"art_illumina", "bwa", "samtools", "bcftools", "bgzip", "tabix", "flock"}) {
    if (!testutil::haveTool(tool)) return false;
  }
  return testutil::exists(kPython);
}

// The 1 Mb runs take minutes with the making of the set; they run as the
// long test genotyper_germline_set, which sets VQ_GERMLINE_SET_TESTS.
#define VQ_GERMLINE_SET_ONLY()                                                                          \
  do {                                                                                                  \
    const char* on = std::getenv("VQ_GERMLINE_SET_TESTS");                                              \
    if (!on || std::string(on) != "1") GTEST_SKIP() << "runs as the long test genotyper_germline_set"; \
    if (!haveSetTools()) GTEST_SKIP() << "art_illumina, bwa, samtools, bcftools, tabix or flock missing"; \
  } while (0)

TEST(GenotyperGermlineSet, SnvF1AtMostSlightlyBelowBcftools) {
  VQ_GERMLINE_SET_ONLY();
  const GermlineSet& set = germlineSet();
  testutil::TempDir dir;
  for (const char* varType : {"snp", "both"}) {
    SCOPED_TRACE(varType);
    const std::string out = dir / (std::string(varType) + ".vcf.gz");
    genotype(set.ref, {set.bam}, {"--var_type", varType}, out);
    const Score ours = score(set.ref, set.truth, out)["snv"];
    const Score theirs = score(set.ref, set.truth, set.bcftools)["snv"];
    std::cout << summary("Genotyper SNVs", ours) << "\n" << summary("bcftools SNVs", theirs) << "\n";
    EXPECT_GE(ours.f1, 0.995) << ours.listed;
    EXPECT_GE(ours.f1, theirs.f1 - 0.002) << ours.listed << "bcftools:\n" << theirs.listed;
  }
}

TEST(GenotyperGermlineSet, IndelPrecisionAtLeastBcftools) {
  VQ_GERMLINE_SET_ONLY();
  const GermlineSet& set = germlineSet();
  testutil::TempDir dir;
  const std::string out = dir / "both.vcf.gz";
  genotype(set.ref, {set.bam}, {"--var_type", "both"}, out);
  const Score ours = score(set.ref, set.truth, out)["indel"];
  const Score theirs = score(set.ref, set.truth, set.bcftools)["indel"];
  std::cout << summary("Genotyper indels", ours) << "\n" << summary("bcftools indels", theirs) << "\n";
  EXPECT_GT(ours.tp, 0);
  EXPECT_GE(ours.precision, theirs.precision) << ours.listed << "bcftools:\n" << theirs.listed;
}

// Runs the indel-only caller in "all" mode and the anchor oracle on its
// output: the number of anchors that need a record, and the faults found.
std::pair<int, std::string> indelAnchorFaults(const std::string& ref, const std::vector<std::string>& bams) {
  testutil::TempDir dir;
  const std::string out = dir / "all.vcf.gz";
  genotype(ref, bams, {"--var_type", "indel", "--emit_mode", "all"}, out);
  std::string command = kPython + " " + quote(kAnchorOracle) + " --min-mapq 17 --vcf " + quote(out);
  for (const std::string& bam : bams) command.append(" ").append(quote(bam));
  const testutil::ToolRun oracle = testutil::runTool(command);
  EXPECT_EQ(oracle.status, 0) << oracle.err;
  std::vector<std::string> lines = testutil::lines(oracle.out);
  if (lines.size() < 2 || lines[0].rfind("required ", 0) != 0) return {-1, oracle.out};
  std::string faults;
  for (size_t i = 2; i < lines.size(); ++i) faults += lines[i] + "\n";
  return {std::stoi(lines[0].substr(9)), faults};
}

bool havePysam() { return testutil::shell(kPython + " -c 'import pysam' >/dev/null 2>&1 && echo ok") == "ok\n"; }

TEST(GenotyperGermlineSet, IndelRecordAtEverySupportedAnchor) {
  VQ_GERMLINE_SET_ONLY();
  if (!havePysam()) GTEST_SKIP() << kPython << " without pysam (install python3-pysam)";
  const GermlineSet& set = germlineSet();
  const auto [required, faults] = indelAnchorFaults(set.ref, {set.bam});
  // Most planted indels are seen by enough reads; a handful is not a test.
  EXPECT_GE(required, 50);
  EXPECT_EQ(faults, "");
}

// ------------------------------------------------------------- real data

TEST(GenotyperConcordance, FreebayesTinyBenchmarkSnvsWithGenotypes) {
  const std::string ref = testutil::realData("freebayes-tiny/q.fa");
  const std::string bam = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  const std::string truth = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.giab.vcf");
  VQ_SKIP_WITHOUT(ref, bam, truth);
  testutil::TempDir dir;
  const std::string out = dir / "out.vcf.gz";
  genotype(ref, {bam}, {"--var_type", "snp"}, out);
  const Score s = score(ref, truth, out)["snv"];
  std::cout << summary("Genotyper SNVs", s) << "\n";
  EXPECT_EQ(s.truth, 14);
  EXPECT_EQ(s.tp, 14) << s.listed;
  EXPECT_EQ(s.gtTp, 14) << s.listed;
}

// The sites both call as SNVs with QUAL >= 30, and those of them where the
// ALT or the genotype differ.
TEST(GenotyperConcordance, Na12878SmallSnvsAgreeWithBcftools) {
  const std::string ref = testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz");
  const std::string source = testutil::realData("nucleus/NA12878_small.bam");
  VQ_SKIP_WITHOUT(ref, source);
  const std::string region = "chr20:9999000-10003000";
  testutil::TempDir dir;
  const std::string bam = dir / "in.bam";
  germline::na12878SmallCopy(ref, source, bam);
  const std::string ours = dir / "ours.vcf.gz", theirs = dir / "theirs.vcf.gz";
  genotype(ref, {bam}, {"--var_type", "snp"}, ours);
  const testutil::ToolRun bcftools = testutil::runTool("bcftools mpileup -f " + quote(ref) + " -r " + region + " " +
                                                       quote(bam) + " | bcftools call -mv -Oz -o " + quote(theirs));
  ASSERT_EQ(bcftools.status, 0) << bcftools.err;
  // ALT and GT by position of the biallelic SNVs of QUAL >= 30.
  auto snvs = [](const std::string& vcf) {
    std::map<std::string, std::string> sites;
    const std::string text = testutil::quietTool("bcftools view -v snps -m2 -M2 -i 'QUAL>=30' " + quote(vcf) +
                                                 " | bcftools query -f '%POS %ALT [%GT]\\n'");
    for (const std::string& line : testutil::lines(text)) {
      const size_t space = line.find(' ');
      sites[line.substr(0, space)] = line.substr(space);
    }
    return sites;
  };
  const auto a = snvs(ours), b = snvs(theirs);
  int both = 0, same = 0;
  std::string differ;
  for (const auto& [pos, call] : a) {
    auto it = b.find(pos);
    if (it == b.end()) continue;
    ++both;
    if (call == it->second) ++same;
    else differ += pos + ": Genotyper" + call + ", bcftools" + it->second + "\n";
  }
  std::cout << "sites both call with QUAL >= 30: " << both << ", same ALT and GT: " << same << "\n";
  EXPECT_GE(both, 10);
  EXPECT_GE(same, 0.99 * both) << differ;
}

// ------------------------------------------------------------- fixtures

TEST(GenotyperConcordance, IndelRecordAtEverySupportedAnchor) {
  if (!havePysam()) GTEST_SKIP() << kPython << " without pysam (install python3-pysam)";
  struct Case {
    const char* what;
    std::string ref;
    std::vector<std::string> bams;
    int required;  // at least this many anchors need a record
  };
  const Case cases[] = {
      {"two simulated samples", kData + "/ref/ref.fa", {kData + "/reads/sample1.bam", kData + "/reads/sample2.bam"}, 10},
      {"freebayes-tiny",
       testutil::realData("freebayes-tiny/q.fa"),
       {testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam")},
       1},
  };
  testutil::AbsentData absent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> paths = c.bams;
    paths.push_back(c.ref);
    if (!absent.have(paths)) continue;
    const auto [required, faults] = indelAnchorFaults(c.ref, c.bams);
    EXPECT_GE(required, c.required);
    EXPECT_EQ(faults, "");
  }
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(GenotyperConcordance, HaploidChrMMatchesTruth) {
  testutil::TempDir dir;
  const std::string ref = kData + "/ref/ref.fa";
  const std::string truth = dir / "truth.vcf.gz", out = dir / "out.vcf.gz";
  testutil::quietTool("bcftools view -r chrM -Oz -o " + quote(truth) + " " + quote(kData + "/ref/truth.vcf.gz"));
  genotype(ref, {kData + "/reads/sample1.bam"}, {"--var_type", "both", "--ploidy", "1"}, out);
  const std::string chrM = dir / "chrM.vcf.gz";
  testutil::quietTool("bcftools view -r chrM -Oz -o " + quote(chrM) + " " + quote(out));
  auto rows = score(ref, truth, chrM, "--truth-sample sample1");
  const Score snv = rows["snv"], indel = rows["indel"];
  std::cout << summary("SNVs", snv) << "\n" << summary("indels", indel) << "\n";
  EXPECT_GT(snv.truth, 5);
  EXPECT_EQ(snv.tp, snv.truth) << snv.listed;
  EXPECT_EQ(snv.fp, 0) << snv.listed;
  EXPECT_EQ(snv.gtTp, snv.tp) << snv.listed;
  EXPECT_EQ(indel.fp, 0) << indel.listed;
  EXPECT_EQ(indel.gtTp, indel.tp) << indel.listed;
  // Every genotype is haploid.
  const std::string gts = testutil::quietTool("bcftools query -f '[%GT]\\n' " + quote(chrM) + " | sort -u");
  for (const std::string& gt : testutil::lines(gts)) EXPECT_EQ(gt.find_first_of("/|"), std::string::npos) << gt;
}

}  // namespace

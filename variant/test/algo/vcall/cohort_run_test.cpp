// The caller base on more samples than two and on real reads, through the
// test build of the program and its test-only pileup caller: three simulated
// donors, a simulated cohort of ten, and a stretch of real human reads.
// bcftools reads every output without a word, finds its records normalised
// against the reference, and computes the same AC, AN and AF from the
// genotypes; on the cohort the calls are held against the planted variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::fields;
using namespace testutil::fixture;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";
const std::string kCohortRegion = "chr2:20001-50000";  // the stretch of cohort/region.bed
const std::string kRealRef = testutil::realData("freebayes-tiny/q.fa");
const std::string kRealBam = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
const std::string kRealTruth = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.giab.vcf");

using testutil::quote;

std::vector<std::string> threeSamples() {
  return {kData + "/reads/sample1.bam", kData + "/reads/sample2.bam", kData + "/reads/sample3.bam"};
}

std::vector<std::string> cohort() {
  std::vector<std::string> bams;
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/cohort/cohort%02d.bam", i);
    bams.push_back(kData + name);
  }
  return bams;
}

// Runs the test caller; a failed run fails the test.
void call(const std::string& ref, const std::vector<std::string>& bams, const std::vector<std::string>& global,
          const std::vector<std::string>& options, const std::string& out) {
  std::vector<std::string> args{kDriver, "-r", ref};
  for (const std::string& b : bams) args.insert(args.end(), {"-i", b});
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), {"--algo", "_PileupCall"});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out);
  testutil::RunResult r = testutil::run(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// bcftools view is silent; bcftools norm -c e finds every REF equal to the
// reference and realigns nothing; AC, AN and AF equal those bcftools
// +fill-tags computes from the genotypes, record by record (reference
// blocks, which carry none, aside).  Returns the number of records with AC.
size_t checkWithBcftools(const std::string& out, const std::string& ref) {
  testutil::quietTool("bcftools view " + quote(out) + " >/dev/null");
  testutil::ToolRun norm = testutil::runTool("bcftools norm -c e -f " + quote(ref) + " -o /dev/null " + quote(out));
  EXPECT_EQ(norm.status, 0) << norm.err;
  EXPECT_EQ(testutil::warningsIn(norm.err, testutil::kBcftoolsNormSummary), "") << norm.err;
  EXPECT_TRUE(std::regex_search(norm.err, std::regex("\t[0-9]+/0/0/0\n"))) << norm.err;

  const std::string query = " | bcftools query -f '%CHROM %POS %REF %ALT %INFO/AC %INFO/AN %INFO/AF\\n'";
  std::vector<std::string> ours = testutil::lines(testutil::quietTool("bcftools view " + quote(out) + query));
  std::vector<std::string> theirs =
      testutil::lines(testutil::quietTool("bcftools +fill-tags " + quote(out) + " -- -t AC,AN,AF" + query));
  EXPECT_EQ(ours.size(), theirs.size());
  size_t compared = 0;
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    std::vector<std::string> x = fields(ours[i], ' '), y = fields(theirs[i], ' ');
    if (x.size() != 7 || y.size() != 7) {
      ADD_FAILURE() << ours[i] << "\n" << theirs[i];
      continue;
    }
    EXPECT_EQ(std::vector<std::string>(x.begin(), x.begin() + 4), std::vector<std::string>(y.begin(), y.begin() + 4));
    if (x[4] == ".") {
      EXPECT_EQ(x[3], "<NON_REF>") << "a record without AC: " << ours[i];
      continue;
    }
    ++compared;
    EXPECT_EQ(x[4], y[4]) << ours[i];  // AC
    EXPECT_EQ(x[5], y[5]) << ours[i];  // AN
    std::vector<std::string> fx = fields(x[6], ','), fy = fields(y[6], ',');
    EXPECT_EQ(fx.size(), fy.size()) << ours[i];
    // Our AF is printed to three decimals.
    for (size_t j = 0; j < std::min(fx.size(), fy.size()); ++j) EXPECT_NEAR(std::stod(fx[j]), std::stod(fy[j]), 5e-4 + 1e-9) << ours[i];
  }
  return compared;
}

// Three donors, the cohort of ten, and real reads, in variant mode and, for
// one sample, in gvcf mode.
TEST(CohortRun, BcftoolsAgrees) {
  struct Case {
    const char* what;
    std::string ref;
    std::vector<std::string> bams;
    std::vector<std::string> global;
    std::vector<std::string> options;
    size_t minRecords;
  } cases[] = {
      {"three samples", kRef, threeSamples(), {}, {}, 100},
      {"three samples, clips and pileup, multinomial", kRef, threeSamples(), {},
       {"--evidence", "both", "--genotype_model", "multinomial"}, 100},
      {"cohort of ten", kRef, cohort(), {"--interval", kData + "/cohort/region.bed"}, {}, 50},
      {"one sample of the three, gvcf", kRef, {kData + "/reads/sample3.bam"}, {}, {"--emit_mode", "gvcf"}, 30},
      {"real reads", kRealRef, {kRealBam}, {}, {}, 10},
      {"real reads, gvcf", kRealRef, {kRealBam}, {}, {"--emit_mode", "gvcf"}, 10},
  };
  testutil::AbsentData absent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> files = c.bams;
    files.push_back(c.ref);
    if (!absent.have(files)) continue;
    testutil::TempDir dir;
    const bool gvcf = !c.options.empty() && c.options[1] == "gvcf";
    const std::string out = dir / (gvcf ? "out.g.vcf.gz" : "out.vcf.gz");
    call(c.ref, c.bams, c.global, c.options, out);
    EXPECT_GE(checkWithBcftools(out, c.ref), c.minRecords);
    if (gvcf) testutil::quietTool("bcftools convert --gvcf2vcf -f " + quote(c.ref) + " " + quote(out) + " >/dev/null");
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// Calls against the planted variants of the cohort.  Measured on the
// fixture: 63 of the 64 planted SNV sites with a carrier of 8 or more reads
// are called (the miss is a singleton whose carrier shows the ALT on 2 of
// its 11 reads), 522 of the 525 genotypes of samples with 8 or more reads
// agree, and the one call away from a planted SNV sits on a planted
// deletion, whose reads aligned across it look like a substitution to a
// pileup caller.
TEST(CohortRun, CallsMatchPlantedVariants) {
  testutil::TempDir dir;
  const std::string out = dir / "out.vcf.gz", truth = kData + "/cohort/truth.vcf.gz";
  const std::vector<std::string> bams = cohort();
  call(kRef, bams, {"--interval", kData + "/cohort/region.bed"}, {}, out);

  // Per-sample depth at every position of the stretch, from samtools.
  std::string bamList;
  for (const std::string& b : bams) bamList.append(" ").append(quote(b));
  std::map<long, std::vector<int>> depth;
  for (const std::string& l :
       testutil::lines(testutil::quietTool("samtools depth -a -r " + kCohortRegion + bamList))) {
    std::vector<std::string> f = fields(l);
    ASSERT_EQ(f.size(), 12u) << l;
    for (size_t s = 2; s < f.size(); ++s) depth[std::stol(f[1])].push_back(std::stoi(f[s]));
  }
  ASSERT_EQ(depth.size(), 30000u);

  // An unordered genotype as allele texts.
  auto genotype = [](const std::string& gt, const std::vector<std::string>& alleles) {
    std::vector<std::string> g;
    for (const std::string& a : fields(std::regex_replace(gt, std::regex("[|]"), "/"), '/'))
      g.push_back(a == "." ? "." : alleles.at(std::stoul(a)));
    std::sort(g.begin(), g.end());
    return g;
  };
  struct Site {
    std::vector<std::string> alleles;  // REF first
    std::vector<std::string> gts;
  };
  auto sites = [&](const std::string& command) {
    std::map<long, Site> m;
    for (const std::string& l : testutil::lines(testutil::quietTool(command))) {
      std::vector<std::string> f = fields(l);
      Site s;
      s.alleles.push_back(f[1]);
      for (const std::string& a : fields(f[2], ',')) s.alleles.push_back(a);
      s.gts.assign(f.begin() + 3, f.end());
      m[std::stol(f[0])] = s;
    }
    return m;
  };
  const std::string format = " -f '%POS\\t%REF\\t%ALT[\\t%GT]\\n' ";
  std::map<long, Site> snvs = sites("bcftools query -i 'TYPE=\"snp\"'" + format + quote(truth));
  std::map<long, Site> indels = sites("bcftools query -e 'TYPE=\"snp\"'" + format + quote(truth));
  std::map<long, Site> calls = sites("bcftools query" + format + quote(out));
  ASSERT_GT(snvs.size(), 50u);
  ASSERT_GT(indels.size(), 10u);

  // Sites: those with a carrier of 8 or more reads, called with every
  // planted ALT.  Genotypes: every sample of 8 or more reads at a planted
  // SNV, an uncalled site counting as homozygous REF.
  size_t covered = 0, found = 0, compared = 0, agreeing = 0;
  for (const auto& [pos, planted] : snvs) {
    const std::vector<int>& d = depth.at(pos);
    auto it = calls.find(pos);
    const Site* called = it == calls.end() ? nullptr : &it->second;
    bool carrierCovered = false;
    for (size_t s = 0; s < planted.gts.size(); ++s)
      if (planted.gts[s] != "0|0" && d[s] >= 8) carrierCovered = true;
    if (carrierCovered) {
      ++covered;
      bool allAlts = called && called->alleles[0] == planted.alleles[0];
      for (size_t a = 1; allAlts && a < planted.alleles.size(); ++a)
        allAlts = std::count(called->alleles.begin() + 1, called->alleles.end(), planted.alleles[a]) == 1;
      if (allAlts) ++found;
    }
    for (size_t s = 0; s < planted.gts.size(); ++s) {
      if (d[s] < 8) continue;
      ++compared;
      const std::vector<std::string> want = genotype(planted.gts[s], planted.alleles);
      const std::vector<std::string> got =
          called ? genotype(called->gts[s], called->alleles) : genotype("0/0", planted.alleles);
      if (want == got) ++agreeing;
    }
  }
  EXPECT_GE(covered, 50u);
  EXPECT_GE(double(found), 0.95 * double(covered)) << found << " of " << covered << " planted SNV sites called";
  EXPECT_GE(compared, 400u);
  EXPECT_GE(double(agreeing), 0.97 * double(compared)) << agreeing << " of " << compared << " genotypes agree";

  // A call away from the planted SNVs lies on or next to a planted indel.
  for (const auto& [pos, called] : calls) {
    if (snvs.count(pos)) continue;
    bool nearIndel = false;
    for (const auto& [ipos, indel] : indels)
      if (pos >= ipos - 10 && pos <= ipos + long(indel.alleles[0].size()) + 10) nearIndel = true;
    EXPECT_TRUE(nearIndel) << "call at chr2:" << pos << " far from every planted variant";
  }
}

// Real reads: every SNP of the benchmark call set of the stretch is called
// with the benchmark's genotype.
TEST(CohortRun, RealReadsFindBenchmarkSnps) {
  VQ_SKIP_WITHOUT(kRealRef, kRealBam, kRealTruth);
  testutil::TempDir dir;
  const std::string out = dir / "out.vcf.gz";
  call(kRealRef, {kRealBam}, {}, {}, out);
  const std::string format = " -f '%CHROM %POS %REF %ALT [%GT]\\n' ";
  // The benchmark file lacks some header lines; bcftools' notes about them
  // are not ours to silence.
  testutil::ToolRun bench = testutil::runTool("bcftools query -i 'TYPE=\"snp\"'" + format + quote(kRealTruth));
  ASSERT_EQ(bench.status, 0) << bench.err;
  std::vector<std::string> benchmark = testutil::lines(bench.out);
  ASSERT_GT(benchmark.size(), 10u);
  std::set<std::string> ours;
  for (const std::string& l : testutil::lines(testutil::quietTool("bcftools query" + format + quote(out))))
    ours.insert(l);
  for (const std::string& b : benchmark) EXPECT_TRUE(ours.count(b)) << "not called: " << b;
}

}  // namespace

// The Genotyper end to end on the fixture samples: outputs independent of
// threads, step sizes and shards joined by --merge; bcftools reads them
// without a word and agrees on normalisation and AC/AN/AF; two samples
// called together agree with each called alone; --sample orders the
// columns; other ploidies give the PL counts bcftools expects; --given
// calls only given sites; the option errors; and failing inputs named,
// with nothing left under the output name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "germline_testutil.h"
#include "testutil.h"

namespace {

using testutil::fields;
using testutil::vcfBody;
using testutil::vcfRecords;
using namespace testutil::fixture;

// The driver binary from the build directory; the --merge run below also starts it directly,
// without any reference or BAM inputs.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";

using testutil::quote;
using testutil::quietTool;
using testutil::run;
using testutil::RunResult;

// The global list holds -r, -i, -t, --traverse_param or --shard; the algo list holds the
// Genotyper's own options and ends with the output name. The exit status and stderr come back in
// the RunResult.
RunResult genotyper(const std::vector<std::string>& global, const std::vector<std::string>& algo) {
  return testutil::runAlgo(kDriver, global, "Genotyper", algo);
}

// Built fresh on each call, so callers can append thread, traversal or shard options without
// changing what later callers get.
std::vector<std::string> bothSamples() { return {"-r", kRef, "-i", kSample1, "-i", kSample2}; }

// Runs and requires success.
void call(std::vector<std::string> global, std::vector<std::string> algo, const std::string& out) {
  // The output name goes last. OptionErrors shows that any argument after it is refused.
  algo.push_back(out);
  RunResult r = genotyper(global, algo);
  // An ASSERT inside a void helper returns only from the helper, so the calling test keeps running
  // and then fails on the comparisons that follow.
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(GenotyperRun, SameBytesAtAnyThreadCountStepAndShard) {
  testutil::TempDir dir;
  const std::vector<std::string> algo{"--var_type", "both"};
  call(bothSamples(), algo, dir / "one.vcf.gz");
  const std::string one = vcfBody(dir / "one.vcf.gz");
  // Requiring more than 80 records keeps the equality checks below from passing on two empty
  // outputs.
  ASSERT_GT(vcfRecords(one).size(), 80u);
  // Each set changes the thread count, the --traverse_param value, or both. t.back() labels a
  // failure with the last value in the set.
  const std::vector<std::string> traversals[] = {
      {"-t", "8"}, {"-t", "8", "--traverse_param", "5000/300"}, {"-t", "3", "--traverse_param", "20000/1700"}};
  for (const auto& t : traversals) {
    std::vector<std::string> g = bothSamples();
    g.insert(g.end(), t.begin(), t.end());
    call(g, algo, dir / "many.vcf.gz");
    EXPECT_EQ(vcfBody(dir / "many.vcf.gz"), one) << t.back();
  }
  // The shard boundaries meet at 21000/21001 on chr1 and at 61800/61801 on chr2, so together the
  // three shards cover every position exactly once. The middle shard also spans two contigs.
  const char* shards[] = {"chr1:1-21000", "chr1:21001-150000,chr2:1-61800", "chr2:61801-100000,chrM"};
  // The merge command takes no -r or -i: OptionErrors shows --merge refuses them. The parts are
  // appended in shard order.
  std::vector<std::string> merge{kDriver, "--algo", "Genotyper", "--merge", dir / "joined.vcf.gz"};
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> g = bothSamples();
    g.insert(g.end(), {"-t", "2", "--shard", shards[i]});
    const std::string part = dir / ("part" + std::to_string(i) + ".vcf.gz");
    call(g, algo, part);
    merge.push_back(part);
  }
  RunResult m = run(merge);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(vcfBody(dir / "joined.vcf.gz"), one);
}

// bcftools reads every output silently, finds no REF mismatch, and
// computes our AC, AN and AF (ploidy 2; at ploidy 3, whose genotypes
// bcftools +fill-tags counts as diploid, AC and AN are counted from GT).
TEST(GenotyperRun, BcftoolsAgrees) {
  testutil::TempDir dir;
  for (const char* ploidy : {"2", "3"}) {
    SCOPED_TRACE(std::string("ploidy ") + ploidy);
    const std::string out = dir / (std::string("p") + ploidy + ".vcf.gz");
    call(bothSamples(), {"--var_type", "both", "--ploidy", ploidy}, out);
    quietTool("bcftools view " + quote(out) + " >/dev/null");
    int status = -1;
    // -c e checks each REF against the reference and errors on a mismatch. The exit status is
    // captured so the check does not rest on the output text.
    quietTool("bcftools norm -c e -f " + quote(kRef) + " -Ou -o /dev/null " + quote(out), &status,
              testutil::kBcftoolsNormSummary);
    EXPECT_EQ(status, 0);
    // The query prints nine space-separated fields: CHROM, POS, REF, ALT, AC, AN, AF, then one GT
    // for each of the two samples.
    const std::string query = " | bcftools query -f '%CHROM %POS %REF %ALT %INFO/AC %INFO/AN %INFO/AF[ %GT]\\n'";
    const auto ours = testutil::lines(quietTool("bcftools view " + quote(out) + query));
    // Our AC/AN/AF are stripped and recomputed by +fill-tags through the same query, so line i of
    // each list describes the same record.
    const auto filled = testutil::lines(quietTool("bcftools annotate -x INFO/AC,INFO/AN,INFO/AF " + quote(out) +
                                                  " | bcftools +fill-tags -- -t AC,AN,AF" + query));
    ASSERT_EQ(ours.size(), filled.size());
    ASSERT_GT(ours.size(), 80u);
    int indels = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      const auto x = fields(ours[i], ' ');
      ASSERT_EQ(x.size(), 9u) << ours[i];
      const auto alts = fields(x[3], ',');
      // AC has one slot per ALT. A GT index k above 0 counts toward ALT k-1, and "." is skipped,
      // so AN counts only called alleles. Example: 0/1 and 1/1 with one ALT give an=4, ac=[3],
      // af=0.75.
      std::vector<long> ac(alts.size(), 0);
      long an = 0;
      for (size_t s = 7; s < 9; ++s)
        for (const std::string& a : fields(x[s], '/')) {
          if (a == ".") continue;
          ++an;
          if (a != "0") ++ac[size_t(std::stoi(a) - 1)];
        }
      std::string acText;
      for (long c : ac) {
        if (!acText.empty()) acText += ',';
        acText += std::to_string(c);
      }
      std::vector<double> af;
      for (long c : ac) af.push_back(double(c) / double(an));
      // At ploidy 2, the first six fields, up to AN, must equal bcftools' values, and bcftools' AF
      // replaces the one computed here. At ploidy 3, the AF derived from GT is kept.
      if (std::string(ploidy) == "2") {
        const auto y = fields(filled[i], ' ');
        EXPECT_EQ(std::vector<std::string>(x.begin(), x.begin() + 6),
                  std::vector<std::string>(y.begin(), y.begin() + 6))
            << ours[i] << "\n"
            << filled[i];
        af.clear();
        for (const std::string& v : fields(y[6], ',')) af.push_back(std::stod(v));
      }
      EXPECT_EQ(x[4], acText) << ours[i];
      EXPECT_EQ(x[5], std::to_string(an)) << ours[i];
      const auto fx = fields(x[6], ',');
      ASSERT_EQ(fx.size(), af.size()) << ours[i];
      // The tolerance absorbs the rounding of AF as printed in the VCF.
      for (size_t k = 0; k < fx.size(); ++k) EXPECT_NEAR(std::stod(fx[k]), af[k], 5e-4) << ours[i];
      // A record counts as an indel when its REF or any ALT is longer than one base. At least six
      // such records are required, so indel calls are covered too.
      bool indel = x[2].size() != 1;
      for (const std::string& alt : alts) indel = indel || alt.size() != 1;
      indels += indel;
    }
    EXPECT_GT(indels, 5);
  }
}

// Per site (CHROM POS REF) and sample, the genotype in bases and its GQ.
std::map<std::string, std::pair<std::string, int>> genotypes(const std::string& vcf) {
  // The key is "CHROM POS REF SAMPLE", so two samples' maps can be merged without overwriting each
  // other.
  std::map<std::string, std::pair<std::string, int>> out;
  const std::string text =
      quietTool("bcftools query -f '[%CHROM %POS %REF %SAMPLE %TGT %GQ\\n]' " + quote(vcf));
  for (const std::string& l : testutil::lines(text)) {
    const auto f = fields(l, ' ');
    // Rows without a GQ are dropped, so records without a GQ never enter the comparison.
    if (f.size() != 6 || f[5] == ".") continue;
    std::string gt = f[4];
    // Phase and allele order are both removed. Example: "C|A" becomes "A/C".
    std::replace(gt.begin(), gt.end(), '|', '/');
    // Unordered: "A/C" and "C/A" are one genotype.
    auto alleles = fields(gt, '/');
    std::sort(alleles.begin(), alleles.end());
    gt.clear();
    for (const auto& x : alleles) {
      if (!gt.empty()) gt += '/';
      gt += x;
    }
    out[f[0] + " " + f[1] + " " + f[2] + " " + f[3]] = {gt, std::stoi(f[5])};
  }
  return out;
}

TEST(GenotyperRun, TwoSamplesAgreeWithEachAloneAndFollowSampleOrder) {
  testutil::TempDir dir;
  call(bothSamples(), {"--var_type", "both"}, dir / "both.vcf.gz");
  call({"-r", kRef, "-i", kSample1}, {"--var_type", "both"}, dir / "s1.vcf.gz");
  call({"-r", kRef, "-i", kSample2}, {"--var_type", "both"}, dir / "s2.vcf.gz");
  const auto joint = genotypes(dir / "both.vcf.gz");
  auto alone = genotypes(dir / "s1.vcf.gz");
  // The two keys differ by sample name, so insert adds every s2 entry rather than keeping the s1
  // one.
  for (const auto& kv : genotypes(dir / "s2.vcf.gz")) alone.insert(kv);
  int compared = 0;
  for (const auto& [key, g] : alone) {
    auto j = joint.find(key);
    // Only genotypes that both runs made with GQ of at least 20 are compared. Sites missing from
    // the joint call are passed over.
    if (j == joint.end() || g.second < 20 || j->second.second < 20) continue;
    EXPECT_EQ(j->second.first, g.first) << key;
    ++compared;
  }
  EXPECT_GT(compared, 60);

  call(bothSamples(), {"--var_type", "both", "--sample", "sample2,sample1"}, dir / "swapped.vcf.gz");
  EXPECT_EQ(quietTool("bcftools query -l " + quote(dir / "swapped.vcf.gz")), "sample2\nsample1\n");
  // Reordering the columns must not change any genotype, since the map is keyed by sample name
  // rather than by column.
  EXPECT_EQ(genotypes(dir / "swapped.vcf.gz"), joint);
  call(bothSamples(), {"--sample", "sample2"}, dir / "one.vcf.gz");
  EXPECT_EQ(quietTool("bcftools query -l " + quote(dir / "one.vcf.gz")), "sample2\n");
}

// Computes the binomial coefficient one factor at a time. Each intermediate value is itself a
// binomial coefficient, so the integer division is exact. Example: choose(4,2) gives 3 at i=1,
// then 3*4/2 = 6.
long choose(long n, long k) {
  long v = 1;
  for (long i = 1; i <= k; ++i) v = v * (n - k + i) / i;
  return v;
}

// PL counts of C(P + n, P) for n ALTs, and P alleles in every GT.
TEST(GenotyperRun, PloidiesGiveTheGenotypeCounts) {
  testutil::TempDir dir;
  for (int ploidy : {1, 3, 4, 8}) {
    SCOPED_TRACE("ploidy " + std::to_string(ploidy));
    const std::string out = dir / "p.vcf.gz";
    call(bothSamples(), {"--var_type", "both", "--ploidy", std::to_string(ploidy)}, out);
    // Prints ALT, then a GT and PL pair for each sample, all tab-separated.
    const std::string text = quietTool("bcftools query -f '%ALT[\\t%GT\\t%PL]\\n' " + quote(out));
    int checked = 0;
    for (const std::string& l : testutil::lines(text)) {
      const auto f = fields(l);
      // n ALTs plus REF give n+1 alleles, and unordered genotypes of P alleles number C(P+n, P).
      // Example: ploidy 3 with one ALT has C(4,3) = 4 PLs.
      const long n = long(fields(f[0], ',').size());
      // s steps over the GT/PL pairs. A sample whose PL is "." is skipped.
      for (size_t s = 1; s + 1 < f.size(); s += 2) {
        if (f[s + 1] == ".") continue;
        EXPECT_EQ(long(fields(f[s + 1], ',').size()), choose(ploidy + n, ploidy)) << l;
        EXPECT_EQ(long(fields(f[s], '/').size()), ploidy) << l;
        ++checked;
      }
    }
    EXPECT_GT(checked, 50);
  }
}

// Given alleles: only given sites are called; in all mode every usable
// given site gets one record (a no-call where no read covers it) and
// filtered records are passed over.
TEST(GenotyperRun, GivenAllelesOnly) {
  testutil::TempDir dir;
  // The truth sites of chr1 and chrM, one of them filtered, and a SNP
  // where no read lies.
  const std::string uncovered = testutil::shell(
      "samtools depth -a -r chr1:2000-9000 " + quote(kSample1) + " " + quote(kSample2) +
      " | awk '$3 == 0 && $4 == 0 {print $2; exit}'");
  ASSERT_FALSE(uncovered.empty());
  const int hole = std::stoi(uncovered);
  // faidx prints a header line and then the base. tail takes the base line, and substr drops its
  // newline.
  std::string refBase = testutil::shell("samtools faidx " + quote(kRef) + " chr1:" + std::to_string(hole) + "-" +
                                        std::to_string(hole) + " | tail -1");
  refBase = refBase.substr(0, 1);
  // A reference N would give no pileup and no call, as the pileup tests show, so the hole must be
  // a real base.
  ASSERT_NE(refBase, "N");
  const std::string alt = refBase == "A" ? "G" : "A";
  std::string vcf = quietTool("bcftools view -h " + quote(kTruth));
  const std::string truthRecords = quietTool("bcftools view -H -t chr1,chrM " + quote(kTruth));
  std::vector<std::string> lines = testutil::lines(truthRecords);
  ASSERT_GT(lines.size(), 50u);
  // Record 5 is given FILTER LowQual (column index 6) and is written back with its fields joined
  // by tabs.
  auto filtered = fields(lines[5]);
  filtered[6] = "LowQual";
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 5) {
      for (size_t k = 0; k < filtered.size(); ++k) text += (k ? "\t" : "") + filtered[k];
      text += "\n";
    } else {
      text += lines[i] + "\n";
    }
  }
  text += "chr1\t" + std::to_string(hole) + "\t.\t" + refBase + "\t" + alt + "\t.\t.\t.\tGT\t0|1\t0|0\n";
  // The LowQual FILTER line goes just before the #CHROM line, so the header declares it.
  vcf = vcf.substr(0, vcf.rfind("#CHROM")) + "##FILTER=<ID=LowQual,Description=\"Low quality\">\n" +
        vcf.substr(vcf.rfind("#CHROM")) + text;
  testutil::writeFile(dir / "given.vcf", vcf);
  // The hole record was appended last and may be out of order, so the file is sorted, compressed
  // and indexed before --given reads it.
  quietTool("bcftools sort -Oz -o " + quote(dir / "given.vcf.gz") + " " + quote(dir / "given.vcf") +
                " && tabix -p vcf " + quote(dir / "given.vcf.gz"),
            nullptr, testutil::kBcftoolsSortProgress);
  const std::string given = dir / "given.vcf.gz";

  // Variant mode: no record away from a given site.
  call(bothSamples(), {"--var_type", "both", "--given", given}, dir / "variant.vcf.gz");
  // Both files are split into biallelic records and normalised against the reference, so that isec
  // compares like with like.
  auto normalised = [&](const std::string& in, const std::string& out) {
    quietTool("bcftools norm -m -both -f " + quote(kRef) + " " + quote(in) + " -Oz -o " + quote(out) +
                  " && tabix -f -p vcf " + quote(out),
              nullptr, testutil::kBcftoolsNormSummary);
  };
  normalised(dir / "variant.vcf.gz", dir / "vn.vcf.gz");
  normalised(given, dir / "gn.vcf.gz");
  // -C -w1 lists the records of the calls that match no given record. An empty list means every
  // call lies at a given site.
  EXPECT_EQ(quietTool("bcftools isec -C -w1 " + quote(dir / "vn.vcf.gz") + " " + quote(dir / "gn.vcf.gz") +
                      " | grep -v '^#'"),
            "");
  EXPECT_GT(vcfRecords(vcfBody(dir / "variant.vcf.gz")).size(), 30u);

  // All mode: one record per usable given site, the filtered one left out.
  call(bothSamples(), {"--var_type", "both", "--given", given, "--emit_mode", "all"}, dir / "all.vcf.gz");
  // Multisets make a second record at the same position show up as a difference.
  std::multiset<std::string> got, want;
  for (const std::string& l : vcfRecords(vcfBody(dir / "all.vcf.gz"))) {
    const auto f = fields(l);
    got.insert(f[0] + ":" + f[1]);
    // No read covers the hole, so its record is a no-call that still carries the given ALT.
    if (f[0] == "chr1" && f[1] == std::to_string(hole)) {
      EXPECT_EQ(f[4], alt);
      EXPECT_EQ(f[9].substr(0, 3), "./.");
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto f = fields(lines[i]);
    // The filtered record 5 is expected to get no record.
    if (i != 5) want.insert(f[0] + ":" + f[1]);
  }
  want.insert("chr1:" + std::to_string(hole));
  EXPECT_EQ(got, want);
}

// Each refused option stops the run while it is set up, with the message
// naming the option and the value, and leaves no output.
TEST(GenotyperRun, OptionErrors) {
  testutil::TempDir dir;
  const struct {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"--var_type", "snps"}, "Genotyper: unknown variant type snps"},
      {{"--emit_mode", "gvcf"}, "Genotyper: unknown emit mode gvcf"},
      {{"--genotype_model", "exact"}, "Genotyper: unknown genotype model exact"},
      {{"--min_base_qual", "256"}, "Genotyper: invalid min_base_qual 256"},
      {{"--min_base_qual", "-1"}, "Genotyper: invalid min_base_qual -1"},
      {{"--min_base_qual", "abc"}, "Genotyper: invalid min_base_qual abc"},
      {{"--cap_base_qual", "2"}, "Genotyper: invalid cap_base_qual 2"},
      {{"--cap_base_qual", "one"}, "Genotyper: invalid cap_base_qual one"},
      {{"--ploidy", "0"}, "Genotyper: invalid ploidy 0"},
      {{"--ploidy", "2x"}, "Genotyper: invalid ploidy 2x"},
      {{"--ploidy", "2000"}, "Genotyper: ploidy 2000 is too large"},
      {{"--ploidy", "100000"}, "Genotyper: ploidy 100000 is too large"},
      {{"--ploidy", "2147483647"}, "Genotyper: ploidy 2147483647 is too large"},
      {{"--ploidy", "99999999999"}, "Genotyper: invalid ploidy 99999999999"},
      {{"--call_conf", "abc"}, "Genotyper: invalid call_conf abc"},
      {{"--call_conf", "nan"}, "Genotyper: invalid call_conf nan"},
      {{"--emit_conf", "10x"}, "Genotyper: invalid emit_conf 10x"},
      {{"--emit_conf", ""}, "Genotyper: invalid emit_conf "},
      {{"--phmm_param", "a=1,b"}, "Genotyper: invalid phmm_param format a=1,b"},
      {{"--phmm_param", "a="}, "Genotyper: invalid phmm_param format a="},
      {{"--phmm_param", "indelGOP=40", "--phmm_param", "indelGCP=300"},
       "Genotyper: invalid phmm_param settings indelGOP=40,indelGCP=300"},
      {{"--sample", "sample1,sample1"}, "Genotyper: invalid sample list"},
      {{"--sample", "nobody"}, "Genotyper: invalid sample list"},
      {{"--annotation", "NoSuchKey"}, "Genotyper: unknown annotations"},
      {{"--bogus"}, "Genotyper: unknown option"},
      {{"second.vcf"}, "Genotyper: extra argument after output"},
      {{"--merge"}, "Genotyper: --merge must not have input reference or bam files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> algo = c.options;
    // The output comes first for the extra-argument case.
    if (algo.size() == 1 && algo[0] == "second.vcf") algo.insert(algo.begin(), dir / "out.vcf");
    else algo.push_back(dir / "out.vcf");
    RunResult r = genotyper(bothSamples(), algo);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(std::string("Error: ") + c.message), std::string::npos) << r.err;
    // All cases share one directory, so any leftover output, even a partial file, fails this case
    // and every case after it.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "left behind in " << dir.path();
  }
  // Accepted edges: the variant type's other names, base quality 0 and
  // the pair-HMM settings joined across options.
  const std::vector<std::string> accepted[] = {
      {"--var_type", "Both", "--min_base_qual", "0"},
      {"--var_type", "all", "--phmm_param", "indelGOP=40", "--phmm_param", "indelGCP=12", "--ploidy", "6"},
  };
  for (const auto& a : accepted) {
    std::vector<std::string> algo = a;
    // ok.vcf.gz is written only after all the emptiness checks have run, so it cannot disturb
    // them.
    algo.push_back(dir / "ok.vcf.gz");
    RunResult r = genotyper(bothSamples(), algo);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // With no output name at all, the run must report the missing output.
  RunResult noOutput = genotyper(bothSamples(), {});
  EXPECT_NE(noOutput.err.find("Error: Genotyper: missing output file"), std::string::npos) << noOutput.err;
}

// A truncated BAM and a reference that cannot be read fail naming the
// file; nothing is left under the output name or beside it.
TEST(GenotyperRun, FailingInputsAreNamed) {
  // The broken inputs live in their own directory, so the emptiness check sees only what the run
  // writes.
  testutil::TempDir in, out;
  const std::vector<germline::FailingInput> cases = germline::failingInputs(in);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    // The output name comes last among the algorithm options, as call() also places it.
    RunResult r = genotyper(c.global, {"--var_type", "both", out / "calls.vcf.gz"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(out.path())) << "left behind in " << out.path();
  }
}

}  // namespace

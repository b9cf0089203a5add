// DUDOvover's set-up as a user meets it: every refusal of its options and
// inputs with its message, and nothing under the output name after one;
// the warnings that let a run go on; the input list on standard input; the
// progress lines of large cohorts; and the samples and ploidies that the
// input preparation derives from small hand-written gVCFs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "algo/vcall/DUDOvover.h"
#include "readdata/bam/Contig.h"
#include "dudovover_testutil.h"
#include "testutil.h"

namespace {

using testutil::quietTool;
using testutil::quote;
using testutil::run;
using testutil::RunResult;
using namespace testutil::fixture;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";

// A gVCF against the fixture reference with the given sample columns and
// record lines (tab-separated, CHROM first).  `gvcf` false leaves out the
// header lines that make a file a gVCF; `contig` names the contig
// declared besides chr1.
std::string gvcfText(const std::vector<std::string>& samples, const std::vector<std::string>& records,
                     bool gvcf = true, const std::string& contig = "") {
  std::vector<std::pair<std::string, size_t>> contigs{{"chr1", 150000}};
  if (!contig.empty()) contigs.emplace_back(contig, 1000);
  std::string t = joint::gvcfHeader(contigs, samples, gvcf);
  for (const std::string& r : records) t += r + "\n";
  return t;
}

using joint::writeIndexed;

// One reference block and one SNP at chr1:101 (reference base T there is not
// needed by the set-up tests).
std::string sampleGvcf(const std::string& sample, const std::string& gt = "0/0") {
  return gvcfText({sample}, {"chr1\t1\t.\tN\t<NON_REF>\t.\t.\tEND=100\tGT:DP:PL\t" + gt + ":10:0,30,300"});
}

RunResult dudovover(const std::vector<std::string>& algo, const std::vector<std::string>& global = {"-r", kRef}) {
  std::vector<std::string> args{kDriver};
  args.insert(args.end(), global.begin(), global.end());
  args.push_back("--algo");
  args.push_back("DUDOvover");
  args.insert(args.end(), algo.begin(), algo.end());
  return run(args);
}

TEST(DUDOvoverOptions, RefusalsNameTheOptionOrInputAndLeaveNoOutput) {
  testutil::TempDir dir;
  const std::string a = dir / "a.g.vcf.gz", b = dir / "b.g.vcf.gz", plain = dir / "plain.vcf.gz",
                    alien = dir / "alien.g.vcf.gz", noIndex = dir / "noindex.g.vcf.gz", cut = dir / "cut.g.vcf.gz",
                    out = dir / "out.vcf.gz";
  writeIndexed(a, sampleGvcf("A"));
  writeIndexed(b, sampleGvcf("B"));
  writeIndexed(plain, gvcfText({"P"}, {"chr1\t5\t.\tA\tC\t50\t.\tDP=3\tGT:PL\t0/1:50,0,50"}, false));
  writeIndexed(alien, gvcfText({"X"}, {}, true, "chr9"));
  testutil::writeFile(noIndex, testutil::readFile(a));
  const std::string split = dir / "split.txt";
  testutil::writeFile(split, "g1\tA\ng2\tB\n");

  struct Case {
    std::vector<std::string> algo;
    std::vector<std::string> global;  // empty: the reference only
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--max_alt_alleles", "abc", out, a}, {}, "DUDOvover: invalid max_alt_alleles abc"},
      {{"--max_alt_alleles", "-1", out, a}, {}, "DUDOvover: invalid max_alt_alleles -1"},
      {{"--io_threads", "abc", out, a}, {}, "DUDOvover: invalid io_threads abc"},
      {{"--io_qdepth", "4x", out, a}, {}, "DUDOvover: invalid io_qdepth 4x"},
      {{"--call_conf", "high", out, a}, {}, "DUDOvover: invalid call_conf high"},
      {{"--emit_mode", "gvcf", out, a}, {}, "DUDOvover: unknown emit mode gvcf"},
      {{"--genotype_model", "exact", out, a}, {}, "DUDOvover: unknown genotype model exact"},
      {{"--no_such_option", out, a}, {}, "DUDOvover: unknown option"},
      {{}, {}, "DUDOvover: missing output file"},
      {{out}, {}, "DUDOvover: missing input vcf files"},
      {{"--merge", out, a}, {}, "DUDOvover: --merge must not have input reference or bam files"},
      {{"--merge", out}, {"-t", "1"}, "DUDOvover: no partial files for merge"},
      {{out, a}, {"-t", "1"}, "DUDOvover: Missing reference"},
      {{"--split_by_sample", split, "--io_threads", "2", out, a, b},
       {},
       "DUDOvover: option --split_by_sample and --io_threads are mutually exclusive"},
      {{out, a, plain}, {}, "Input file " + plain + " is not a gvcf file"},
      {{out, alien}, {}, "contigs in vcf " + alien + " are not compatible with the reference"},
      {{out, alien}, {}, "Contig chr9 from the vcf file " + alien + " is not present in the reference"},
      {{out, a, noIndex}, {}, noIndex},
      {{out, a, dir / "absent.g.vcf.gz"}, {}, dir / "absent.g.vcf.gz"},
      {{"--snp_heterozygosity", "0.9", out, a, b}, {}, "DUDOvover: Invalid sum of priors"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> global = c.global.empty() ? std::vector<std::string>{"-r", kRef} : c.global;
    RunResult r = dudovover(c.algo, global);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << r.err;
    EXPECT_FALSE(testutil::exists(out)) << c.message;
  }
}

// The priors are checked against the cohort's own chromosomes: two haploid
// samples carry a heterozygosity that two diploid ones cannot.
TEST(DUDOvoverOptions, HeterozygosityIsCheckedAgainstTheCohortsPloidies) {
  testutil::TempDir dir;
  const std::string a = dir / "a.g.vcf.gz", b = dir / "b.g.vcf.gz", c = dir / "c.g.vcf.gz", d = dir / "d.g.vcf.gz";
  writeIndexed(a, sampleGvcf("A", "0"));
  writeIndexed(b, sampleGvcf("B", "0"));
  writeIndexed(c, sampleGvcf("C"));
  writeIndexed(d, sampleGvcf("D"));
  RunResult r = dudovover({"--snp_heterozygosity", "0.6", dir / "haploid.vcf.gz", a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  r = dudovover({"--snp_heterozygosity", "0.6", dir / "diploid.vcf.gz", c, d});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("DUDOvover: Invalid sum of priors"), std::string::npos) << r.err;
  EXPECT_FALSE(testutil::exists(dir / "diploid.vcf.gz"));
}

TEST(DUDOvoverOptions, DuplicateSamplesAreNamedPerColumnUnlessUniquified) {
  testutil::TempDir dir;
  const std::string a = dir / "a.g.vcf.gz", b = dir / "b.g.vcf.gz", out = dir / "out.vcf.gz";
  writeIndexed(a, sampleGvcf("S"));
  writeIndexed(b, sampleGvcf("S"));

  RunResult r = dudovover({out, a, b});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("DUDOvover: sample name S in " + a + " is a duplicate\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DUDOvover: sample name S in " + b + " is a duplicate\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DUDOvover: Duplicate sample names"), std::string::npos) << r.err;
  EXPECT_FALSE(testutil::exists(out));

  r = dudovover({"--uniquify_samples", out, a, b});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = quietTool("bcftools view -h " + quote(out) + " | tail -n 1");
  EXPECT_EQ(header, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\tS:1\n");
  // The gVCF-only lines do not reach the output.
  const std::string all = quietTool("bcftools view -h " + quote(out));
  EXPECT_EQ(all.find("GVCFBlock"), std::string::npos);
  EXPECT_EQ(all.find("ID=NON_REF"), std::string::npos);
  EXPECT_EQ(all.find("ID=END,"), std::string::npos);
}

TEST(DUDOvoverOptions, RepeatedPathIsWarnedOnceAndStdinListsInputs) {
  testutil::TempDir dir;
  const std::string a = dir / "a.g.vcf.gz", b = dir / "b.g.vcf.gz", out = dir / "out.vcf.gz";
  writeIndexed(a, sampleGvcf("A"));
  writeIndexed(b, sampleGvcf("B"));

  // The same file twice: one warning, then its samples collide.
  RunResult r = dudovover({"--uniquify_samples", out, a, b, a});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string warning = "Warning: DUDOvover: input file " + a + " specified more than once\n";
  const size_t at = r.err.find(warning);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("input file " + b + " specified"), std::string::npos) << r.err;
  EXPECT_EQ(quietTool("bcftools query -l " + quote(out)), "A\nB\nA:1\n");

  // A last "-" reads further paths, one per line (CR LF ends too), after
  // those of -v and the command line.
  int status = 0;
  const std::string err = dir / "err";
  testutil::shell("printf '%s\\r\\n' " + quote(b) + " | " + quote(kDriver) + " -r " + quote(kRef) +
                      " --algo DUDOvover -v " + quote(a) + " " + quote(out) + " - 2>" + quote(err),
                  &status);
  ASSERT_EQ(status, 0) << testutil::readFile(err);
  EXPECT_EQ(quietTool("bcftools query -l " + quote(out)), "A\nB\n");
}

TEST(DUDOvoverOptions, LargeCohortsReportMemoryWhilePreparing) {
  testutil::TempDir dir;
  const std::string one = dir / "one.g.vcf.gz";
  writeIndexed(one, sampleGvcf("S"));
  std::vector<std::string> inputs;
  for (int i = 0; i < 101; ++i) inputs.push_back(one);
  const char* lines[] = {"Preparing input files (mem ", "Merging input headers (mem ", "Input files ready (mem "};
  for (size_t count : {100u, 101u}) {
    std::vector<std::string> algo{"--uniquify_samples", dir / "out.vcf.gz"};
    algo.insert(algo.end(), inputs.begin(), inputs.begin() + long(count));
    RunResult r = dudovover(algo, {"-r", kRef, "-t", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* l : lines) EXPECT_EQ(r.err.find(l) != std::string::npos, count > 100) << count << " " << l;
    EXPECT_EQ(testutil::lines(quietTool("bcftools query -l " + quote(dir / "out.vcf.gz"))).size(), count);
  }
}

// The ploidy of each sample comes from the GT of the input's first record;
// samples are numbered in input, then column order.
TEST(DUDOvoverInputs, SampleIndexesAndPloidiesFromFirstGenotypes) {
  testutil::TempDir dir;
  struct Input {
    std::vector<std::string> samples;
    std::string format;
    std::vector<std::string> values;  // per sample
  };
  const std::vector<Input> inputs = {
      {{"a", "b", "c"}, "GT:DP", {"0/1:3", "1:3", "0/1/1:3"}},
      {{"d", "e", "f"}, "AD:GT", {"1,2:.", "1,2:./.", "1,2:0|1"}},
      {{"g"}, "DP", {"3"}},
      {{}, "", {}},
      {{"h"}, "", {}},  // no record
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    std::vector<std::string> records;
    if (!in.format.empty()) {
      std::string r = "chr1\t10\t.\tA\tC,<NON_REF>\t50\t.\tDP=3\t" + in.format;
      for (const std::string& v : in.values) r += "\t" + v;
      records.push_back(r);
    }
    paths.push_back(dir / ("in" + std::to_string(i) + ".g.vcf.gz"));
    writeIndexed(paths.back(), gvcfText(in.samples, records));
  }
  std::vector<Contig> contigs = {{"chr1", 0, 150000}};
  std::map<std::string, int32_t> contigIndex = {{"chr1", 0}};
  std::vector<VCFCache*> caches(paths.size(), nullptr);
  std::vector<std::vector<int>> sampleIndex(paths.size());
  std::vector<int> ploidies;
  VCFHeader header;
  header.setContigs(contigs, "test");
  prepareInputs(paths, 0, paths.size(), {}, caches, header, sampleIndex, ploidies, contigs, contigIndex);
  const std::vector<std::vector<int>> expectedIndex = {{0, 1, 2}, {3, 4, 5}, {6}, {}, {7}};
  EXPECT_EQ(sampleIndex, expectedIndex);
  EXPECT_EQ(ploidies, (std::vector<int>{2, 1, 3, 1, 2, 2, 2, 2}));
  EXPECT_EQ(header.samples, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  for (VCFCache* c : caches) delete c;
}

// The view of one record: REF, and ALTs with symbolic alleles as their codes.
TEST(DUDOvoverInputs, SiteInputReadsRefAndAlts) {
  std::string line = "chr1\t10\t.\tACG\tA,<NON_REF>,<*:DEL>,<DUP>,*\t50\t.\tDP=3\tGT\t0/1";
  VCFCache::Event e;
  ASSERT_EQ(VCFCache::Event::parse(e, line.data()), 0);
  SiteInput s;
  s.set(&e);
  EXPECT_EQ(std::string(s.ref, size_t(s.refLength)), "ACG");
  ASSERT_EQ(s.alts.size(), 5u);
  EXPECT_EQ(std::string(s.alts[0].bases, size_t(s.alts[0].length)), "A");
  EXPECT_EQ(s.alts[1].bases[0], Allele::kNonRefCode);
  EXPECT_EQ(s.alts[2].bases[0], Allele::kDelCode);
  EXPECT_EQ(s.alts[3].length, 1);
  EXPECT_EQ(s.alts[3].bases[0], '\0');  // a symbolic allele without a code
  EXPECT_EQ(std::string(s.alts[4].bases, 1), "*");
  // The same record again only resets the marks.
  s.alts[0].reserved = 7;
  const char* kept = s.alts[0].bases;
  s.set(&e);
  EXPECT_EQ(s.alts[0].reserved, 0);
  EXPECT_EQ(s.alts[0].bases, kept);
  s.set(nullptr);
  EXPECT_EQ(s.event, nullptr);
  EXPECT_TRUE(s.alts.empty());

  std::string noAlt = "chr1\t10\t.\tA\t.\t50\t.\t.\tGT\t0/0";
  ASSERT_EQ(VCFCache::Event::parse(e, noAlt.data()), 0);
  s.set(&e);
  EXPECT_TRUE(s.alts.empty());
  EXPECT_EQ(s.refLength, 1);
}

}  // namespace

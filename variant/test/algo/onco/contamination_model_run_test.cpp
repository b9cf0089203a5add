// ContaminationModel end to end: pileup tables against a pysam count and
// bcftools mpileup, outputs independent of threads and steps, the AF key
// read exactly, refusals, and no output left by a failed run.
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Both paths come from build macros; the oracle is the Python script the model tests also run,
// used here in its pileup mode.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kOracle = std::string(VQ_TEST_ROOT_DIR) + "/algo/onco/contamination_oracle.py";
const std::string kRef = testutil::fixture::kRef;
const std::string kTumor = testutil::fixture::kSample1;
const std::string kNormal = testutil::fixture::kSample2;
using testutil::quote;

// A population VCF over the fixture's SNPs (population frequencies spread
// over 0.02-0.18 by position), with `infos` replacing the INFO of the first
// records inside the deeply covered stretch of chr1.
std::string populationVcf(const testutil::TempDir& dir, const std::string& name,
                          const std::vector<std::string>& infos = {}) {
  // The header goes to the plain path and the awk body is appended to it; bgzip then replaces it
  // with `name.gz`, which tabix indexes and the function returns.
  const std::string vcf = dir / name;
  std::string header = "##fileformat=VCFv4.2\n";
  for (const char* c : {"chr1,length=150000", "chr2,length=100000", "chrM,length=16569"})
    header += std::string("##contig=<ID=") + c + ">\n";
  header += "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Population allele frequency\">\n";
  header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  testutil::writeFile(vcf, header);
  // Each record's AF is 0.02 + (POS mod 17) / 100, so it runs from 0.02 to 0.18; for POS 18005,
  // 18005 mod 17 = 2 and AF = 0.04.
  std::string awk = "BEGIN{OFS=\"\\t\"} {info=\"AF=\" (0.02 + ($2 % 17) / 100);";
  // k numbers the consecutive chr1 records with 18000 < POS <= 34000 from 1 and drops back to 0
  // outside that stretch, so k == i + 1 picks the i-th record there.
  awk += " if ($1 == \"chr1\" && $2 > 18000 && $2 <= 34000) k++; else k = 0;";
  // An entry replaces the whole INFO, so such a record keeps an AF only if its string spells one.
  for (size_t i = 0; i < infos.size(); ++i)
    awk += " if (k == " + std::to_string(i + 1) + ") info=\"" + infos[i] + "\";";
  // ID, QUAL and FILTER are written as '.'; REF and ALT come from the truth set, limited by
  // bcftools below to biallelic SNPs.
  awk += " print $1,$2,\".\",$4,$5,\".\",\".\",info}";
  int status = -1;
  // bgzip and tabix run only if the pipeline before them succeeds; bgzip -f replaces the plain
  // file with the compressed one.
  const std::string out = testutil::shell("bcftools view -H -v snps -m2 -M2 " + quote(testutil::fixture::kTruth) +
                                              " | awk " + quote(awk) + " >> " + quote(vcf) + " && bgzip -f " +
                                              quote(vcf) + " && tabix -f -p vcf " + quote(vcf + ".gz") + " 2>&1",
                                          &status);
  // A failure is recorded, but the .gz path is still returned.
  EXPECT_EQ(status, 0) << out;
  return vcf + ".gz";
}

// Runs the driver with the global options first and then the ContaminationModel options, giving
// back status and stderr.
testutil::RunResult contaminationModel(const std::vector<std::string>& global,
                                       const std::vector<std::string>& options) {
  return testutil::runAlgo(kDriver, global, "ContaminationModel", options);
}

// Data lines of a pileup table whose counts show a read, cut to `columns`.
std::string tableRows(const std::string& path, size_t columns, bool refAltOnly = false) {
  std::string out;
  for (const std::string& line : testutil::lines(testutil::readFile(path))) {
    // Blank lines, the #<METADATA> line and the header line, which starts with "contig", are
    // skipped.
    if (line.empty() || line[0] == '#' || line.rfind("contig", 0) == 0) continue;
    const auto f = testutil::fields(line);
    // With refAltOnly, rows whose REF and ALT counts (fields 3 and 4) are both zero are dropped,
    // matching the bcftools side, which prints a site only when REF plus population-ALT AD is
    // above zero.
    if (refAltOnly && std::stoi(f[2]) + std::stoi(f[3]) == 0) continue;
    // Fields are rejoined with tabs and each row ends in a newline, the shape of the shell outputs
    // compared against.
    for (size_t i = 0; i < columns; ++i) out += (i ? "\t" : "") + f[i];
    out += "\n";
  }
  return out;
}

TEST(ContaminationModelRun, PileupTablesEqualPysamAndBcftools) {
  testutil::TempDir dir;
  const std::string pop = populationVcf(dir, "pop.vcf");
  // Both BAMs, three threads and both pileup tables requested, so each sample's table can be
  // checked on its own.
  const auto r = contaminationModel(
      {"-r", kRef, "-i", kTumor, "-i", kNormal, "-t", "3"},
      {"-v", pop, "--tumor_sample", "sample1", "--normal_sample", "sample2", "--tumor_pileup", dir / "tp.tsv",
       "--normal_pileup", dir / "np.tsv", dir / "cont.tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // pop.body holds the population records without header; the awk below reads it first to map
  // CHROM:POS to the population ALT.
  testutil::shell("zcat " + quote(pop) + " | grep -v '^#' > " + quote(dir / "pop.body"));
  struct Sample {
    std::string bam, name, table;
  } samples[] = {{kTumor, "sample1", dir / "tp.tsv"}, {kNormal, "sample2", dir / "np.tsv"}};
  for (const Sample& s : samples) {
    int status = -1;
    // pysam: every site a read covers, with the counts that could not be read.
    const std::string py = testutil::shell("/usr/bin/python3 " + quote(kOracle) + " pileup " + quote(s.bam) + " " +
                                               quote(pop) + " " + s.name + " 0 50 | awk '$3+$4+$5+$6>0' | cut -f1-5",
                                           &status);
    ASSERT_EQ(status, 0) << py;
    // More than 150 rows, so two empty or near-empty outputs cannot pass as equal.
    EXPECT_GT(testutil::lines(py).size(), 150u);
    // cut -f1-5 on the oracle side and five columns here compare the same fields.
    EXPECT_TRUE(tableRows(s.table, 5) == py) << s.name;
    // bcftools: REF and population-ALT read counts from AD.
    const std::string bcf = testutil::shell(
        "bcftools mpileup -A -B -x -Q 0 -q 50 -a AD -d 100000 --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -I -T " +
            quote(pop) + " -f " + quote(kRef) + " " + quote(s.bam) +
            " 2>/dev/null | bcftools query -f '%CHROM\\t%POS\\t%ALT[\\t%AD]\\n' | "
            "awk 'BEGIN{FS=OFS=\"\\t\"} NR==FNR{alt[$1\":\"$2]=$5; next} {n=split($3,a,\",\"); split($4,ad,\",\"); "
            "x=0; for(i=1;i<=n;i++) if(a[i]==alt[$1\":\"$2]) x=ad[i+1]; if (ad[1]+x>0) print $1,$2,ad[1],x}' "
            + quote(dir / "pop.body") + " -",
        &status);
    ASSERT_EQ(status, 0);
    // The awk takes the AD of the ALT equal to the population ALT (ad[i+1], as ad[1] is REF) and
    // ignores any other ALT, so four columns are compared: contig, position, REF count and ALT
    // count.
    EXPECT_TRUE(tableRows(s.table, 4, true) == bcf) << s.name;
  }
  // The contamination table holds its header and one row, for the tumour sample.
  const auto cont = testutil::lines(testutil::readFile(dir / "cont.tsv"));
  ASSERT_EQ(cont.size(), 2u);
  EXPECT_EQ(cont[0], "sample\tcontamination\terror");
  EXPECT_EQ(cont[1].rfind("sample1\t", 0), 0u);
}

TEST(ContaminationModelRun, OutputsIndependentOfThreadsAndSteps) {
  testutil::TempDir dir;
  const std::string pop = populationVcf(dir, "pop.vcf");
  // One thread, eight threads, and four threads with another traversal step; all three runs must
  // write the same bytes.
  const std::vector<std::vector<std::string>> globals = {
      {"-t", "1"}, {"-t", "8"}, {"-t", "4", "--traverse_param", "3000/60"}};
  std::string first;
  for (size_t i = 0; i < globals.size(); ++i) {
    testutil::TempDir out;
    // Only --tumor_sample is given, though the normal BAM is still an input.
    std::vector<std::string> global{"-r", kRef, "-i", kTumor, "-i", kNormal};
    global.insert(global.end(), globals[i].begin(), globals[i].end());
    const auto r = contaminationModel(global, {"-v", pop, "--tumor_sample", "sample1", "--tumor_segments",
                                               out / "seg.tsv", "--tumor_pileup", out / "tp.tsv",
                                               "--normal_pileup", out / "np.tsv", out / "cont.tsv"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Tumour-only: no normal table even though its path was given.
    EXPECT_EQ(testutil::listing(out.path()), (std::set<std::string>{"cont.tsv", "seg.tsv", "tp.tsv"}));
    // All three tables are joined into one string and compared with the first run's.
    const std::string all = testutil::readFile(out / "cont.tsv") + testutil::readFile(out / "seg.tsv") +
                            testutil::readFile(out / "tp.tsv");
    if (i == 0) first = all;
    EXPECT_TRUE(all == first) << i;
  }
}

// Only the key AF gives the frequency: EAS_AF and CAF are other frequencies;
// a frequency equal to either bound is outside the range.
TEST(ContaminationModelRun, PopulationFrequencyIsTheAfKey) {
  testutil::TempDir dir;
  const std::string pop =
      populationVcf(dir, "pop.vcf",
                    {"EAS_AF=0.1;AF=0.5", "CAF=0.1", "AF=0.1;CAF=0.5", "DP=3;AF=0.05,0.6", "AF=0.01", "AF=0.2"});
  int status = -1;
  // The first six chr1 records past 18000 are read back; tr turns their CHROM and POS into one
  // space-separated list, so f[2i] and f[2i+1] name the i-th site.
  const std::string first =
      testutil::shell("zcat " + quote(pop) + " | grep -v '^#' | awk '$1 == \"chr1\" && $2 > 18000' | head -6 | " +
                          "cut -f1,2 | tr '\\n\\t' '  '",
                      &status);
  const auto f = testutil::fields(first, ' ');
  ASSERT_GE(f.size(), 12u) << first;
  // --min_depth 0 keeps depth from removing any of the six sites, so only the frequency decides.
  const auto r = contaminationModel({"-r", kRef, "-i", kTumor},
                                    {"-v", pop, "--tumor_sample", "sample1", "--min_depth", "0", "--tumor_pileup",
                                     dir / "tp.tsv", dir / "cont.tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string rows = tableRows(dir / "tp.tsv", 6);
  // A site is present when some row holds its contig, a tab, its position and a tab.
  auto has = [&](size_t i) { return rows.find(f[2 * i] + "\t" + f[2 * i + 1] + "\t") != std::string::npos; };
  // Site 0 has AF=0.5, out of range, so the EAS_AF before it must not be read as AF; site 1 has
  // CAF and no AF at all.
  EXPECT_FALSE(has(0));
  EXPECT_FALSE(has(1));
  // Site 2 is AF=0.1 with CAF after it; site 3 is kept, so of AF=0.05,0.6 the first value is used,
  // since 0.6 is out of range.
  EXPECT_TRUE(has(2));
  EXPECT_TRUE(has(3));
  // Sites 4 and 5 sit at 0.01 and 0.2; 0.2 is the max_af that the refusal with --min_af 0.2
  // reports, so it is excluded at the bound.
  EXPECT_FALSE(has(4));
  EXPECT_FALSE(has(5));
}

TEST(ContaminationModelRun, RefusalsNameTheCause) {
  testutil::TempDir dir;
  const std::string pop = populationVcf(dir, "pop.vcf");
  // Without an AF definition, and with a contig of another length.
  int status = -1;
  // noaf.vcf.gz loses every ##INFO header line, so AF is undefined; other.vcf.gz declares chr2
  // with a length that differs from the reference.
  testutil::shell("zcat " + quote(pop) + " | grep -v '^##INFO' | bgzip > " + quote(dir / "noaf.vcf.gz") +
                      " && tabix -p vcf " + quote(dir / "noaf.vcf.gz") + " && zcat " + quote(pop) +
                      " | sed 's/chr2,length=100000/chr2,length=5000/' | bgzip > " + quote(dir / "other.vcf.gz") +
                      " && tabix -p vcf " + quote(dir / "other.vcf.gz"),
                  &status);
  ASSERT_EQ(status, 0);
  const std::string out = dir / "out/cont.tsv";
  // The output directory starts empty so each refusal can be checked to leave nothing in it.
  testutil::shell("mkdir " + quote(dir / "out"));
  const std::vector<std::string> both{"-r", kRef, "-i", kTumor, "-i", kNormal};
  const std::string n = "ContaminationModel";
  struct Case {
    std::vector<std::string> global, options;
    std::string message;
  } cases[] = {
      {both, {"-v", pop, "--tumor_sample", "sample1"}, n + ": missing output file"},
      {both, {"-v", pop, "--tumor_sample", "sample1", out, out}, n + ": extra argument after output"},
      {{"-i", kTumor}, {"-v", pop, "--tumor_sample", "sample1", out}, n + ": Missing reference"},
      {{"-r", kRef}, {"-v", pop, "--tumor_sample", "sample1", out}, n + ": Missing bam input"},
      {both, {out}, n + ": Missing tumor sample name"},
      {both, {"--tumor_sample", "sample1", out}, n + ": Germline population vcf (--vcf or -v) is required."},
      {both, {"-v", pop, "--tumor_sample", "sample1", "--min_af", "0.2", out},
       n + ": max_af 0.2 has to be larger than min_af 0.2"},
      {both, {"-v", pop, "--tumor_sample", "x", out}, n + ": Tumor sample name not found: x."},
      {both, {"-v", pop, "--tumor_sample", "sample1", "--normal_sample", "y", out},
       n + ": Normal sample name not found: y."},
      {both, {"-v", pop, "--tumor_sample", "sample1", "--min_map_qual", "256", out},
       n + ": min_map_qual value 256 is out of range [0, 255]."},
      {both, {"-v", pop, "--tumor_sample", "sample1", "--min_depth", "-1", out},
       n + ": min_depth value -1 is not an integer >= 0."},
      {both, {"-v", pop, "--tumor_sample", "sample1", "--min_map_qual", "q", out},
       n + ": Invalid min_map_qual value q."},
      {both, {"-v", pop, "--tumor_sample", "sample1", "--max_af", "1.5", out},
       n + ": max_af value 1.5 is out of range [0.000000, 1.000000]."},
      {both, {"-v", pop, "--tumor_sample", "sample1", "--read_flag_mask", out},
       n + ": option --read_flag_mask needs a value attached with '='"},
      {both, {"-v", dir / "noaf.vcf.gz", "--tumor_sample", "sample1", out},
       n + ": Population VCF file  " + dir / "noaf.vcf.gz" + " does not contain AF INFO field."},
      {both, {"-v", dir / "other.vcf.gz", "--tumor_sample", "sample1", out},
       n + ": contigs in vcf " + dir / "other.vcf.gz" + " are not compatible with the reference"},
      {{"-r", kRef, "-i", kTumor, "--shard", "chr1:1-1000"}, {"-v", pop, "--tumor_sample", "sample1", out},
       "does not support"},
  };
  // dir/out must stay empty for each case, including those that give it a valid output path.
  for (const Case& c : cases) {
    const auto r = contaminationModel(c.global, c.options);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    EXPECT_TRUE(testutil::listing(dir / "out").empty()) << c.message;
  }
}

TEST(ContaminationModelRun, TruncatedInputLeavesNothing) {
  testutil::TempDir in, dir;
  const std::string pop = populationVcf(in, "pop.vcf");
  // Only the first 300000 bytes of the tumour BAM are kept, next to the full BAM's index.
  testutil::writeFile(in / "cut.bam", testutil::readFile(kTumor).substr(0, 300000));
  testutil::writeFile(in / "cut.bam.bai", testutil::readFile(kTumor + ".bai"));
  const auto r = contaminationModel({"-r", kRef, "-i", in / "cut.bam"},
                                    {"-v", pop, "--tumor_sample", "sample1", "--tumor_segments", dir / "seg.tsv",
                                     "--tumor_pileup", dir / "tp.tsv", dir / "cont.tsv"});
  EXPECT_NE(r.status, 0);
  // stderr must name the cut BAM's path.
  EXPECT_NE(r.err.find(in / "cut.bam"), std::string::npos) << r.err;
  // Outputs go to a second TempDir, so this listing sees only what the run wrote, and none of the
  // three tables may be left.
  EXPECT_TRUE(testutil::listing(dir.path()).empty());
}

}  // namespace

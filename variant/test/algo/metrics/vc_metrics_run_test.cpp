// CollectVCMetrics run by the program: both tables against picard
// CollectVariantCallingMetrics on calls made from the fixtures, on the truth
// set against half of itself and on freebayes-tiny's call set; the dbSNP
// columns against bcftools stats; the same bytes at any thread count and
// step, sharded pieces adding up to the whole run, intervals counting each
// record once; record classes and number formats; construction messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/VariantCallingMetric.h"
#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::fixture::kSample2;
using testutil::fixture::kTruth;
using testutil::quote;

const std::string kSummary = ".variant_calling_summary_metrics";
const std::string kDetail = ".variant_calling_detail_metrics";

// A VCF text written bgzipped and indexed as `path`.
std::string indexedVcf(const std::string& path, const std::string& text) {
  const std::string plain = path + ".txt";
  testutil::writeFile(plain, text);
  testutil::quietTool("bgzip -c " + quote(plain) + " > " + quote(path) + " && tabix -f -p vcf " + quote(path));
  return path;
}

// Calls of both fixture samples with allele depths, those below quality 30
// kept but filtered.
std::string fixtureCalls(const testutil::TempDir& dir) {
  const std::string out = dir / "calls.vcf.gz";
  if (testutil::exists(out)) return out;
  // bcftools notes on standard error that it assumes diploid samples.
  testutil::runTool("bcftools mpileup -Ou -a AD -f " + quote(kRef) + " " + quote(kSample1) + " " +
                      quote(kSample2) + " 2>/dev/null | bcftools call -Ou -mv | bcftools filter -Oz -s LowQual -e " +
                      quote("QUAL<30") + " -o " + quote(out) + " && tabix -f -p vcf " + quote(out));
  EXPECT_TRUE(testutil::exists(out + ".tbi"));
  return out;
}

// Every other record of a VCF: a dbSNP that knows half the sites.
std::string halfOf(const std::string& vcf, const std::string& out, const std::string& header = "") {
  std::string text = header;
  if (text.empty()) text = testutil::runTool("bcftools view -h " + quote(vcf)).out;
  const std::string body = testutil::runTool("bcftools view -H " + quote(vcf)).out;
  size_t n = 0;
  for (const std::string& l : testutil::lines(body))
    if (n++ % 2 == 0) text += l + "\n";
  return indexedVcf(out, text);
}

// Synthetic records on the fixture's reference, one or two of each class
// and rule: SNPs known and novel, transitions and transversions, allele
// depths, multi-allelic SNPs, simple, complex and multi-allelic indels, an
// MNP, breakends of all three spellings, a symbolic deletion, filtered
// records, an all-reference record, an ALT ".", a deletion across position
// 1301 (a piece and an interval boundary below), a long deletion, and
// haploid calls on chrM: a haploid ALT call is a homozygous call its sample
// carries.
const char* const kVcfHeader =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=LowQual,Description=\"low\">\n"
    "##ALT=<ID=DEL,Description=\"deletion\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"end\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"depths\">\n"
    "##contig=<ID=chr1,length=150000>\n##contig=<ID=chr2,length=100000>\n##contig=<ID=chrM,length=16569>\n";
const char* const kSyntheticRecords =
    "chr1\t1000\t.\tA\tG\t50\tPASS\t.\tGT:AD\t0/1:5,3\t0/0:7,0\n"
    "chr1\t1100\t.\tC\tA\t50\tPASS\t.\tGT:AD\t1/1:0,9\t0/1:4,4\n"
    "chr1\t1200\t.\tA\tC,T\t50\tPASS\t.\tGT:AD\t1/2:0,3,3\t0/0:6,0,0\n"
    "chr1\t1250\t.\tG\tT\t50\tPASS\t.\tGT:AD\t0|1:2,8\t0/1:.\n"
    "chr1\t1300\t.\tACGT\tA\t50\tPASS\t.\tGT:AD\t0/1:3,3\t0/1:3,3\n"
    "chr1\t1400\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1\t./.\n"
    "chr1\t1500\t.\tAC\tGT\t50\tPASS\t.\tGT\t0/1\t0/0\n"
    "chr1\t1600\t.\tA\tG\t5\tLowQual\t.\tGT\t0/1\t0/1\n"
    "chr1\t1650\t.\tAT\tA\t5\tLowQual\t.\tGT\t0/1\t0/0\n"
    "chr1\t1700\t.\tG\tG]chr2:500]\t50\tPASS\t.\tGT\t0/1\t0/0\n"
    "chr1\t1800\t.\tC\tC[chr2:900[\t50\tPASS\t.\tGT\t0/1\t0/0\n"
    "chr1\t1900\t.\tT\tT.\t50\tPASS\t.\tGT\t0/1\t0/0\n"
    "chr1\t2000\t.\tA\t<DEL>\t50\tPASS\tEND=2100\tGT\t1/1\t0/0\n"
    "chr1\t2100\t.\tATT\tA,AT\t50\tPASS\t.\tGT\t1/2\t0/1\n"
    "chr1\t2200\t.\tACG\tTG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
    "chr1\t2300\t.\tC\tT\t50\t.\t.\tGT\t0|1\t1|1\n"
    "chr1\t2400\t.\tG\tT\t50\tPASS\t.\tGT\t0/0\t0/0\n"
    "chr1\t2450\t.\tG\tA\t50\tPASS\t.\tGT\t0/0\t./.\n"
    "chr1\t2460\t.\tG\tGC\t5\tLowQual\t.\tGT\t./.\t./.\n"
    "chr1\t2500\t.\tG\t.\t50\tPASS\t.\tGT\t0/0\t0/0\n"
    "chr1\t2600\t.\tT\tC\t50\tPASS\t.\tGT:AD\t./.:.\t0/1:10,2\n"
    "chr1\t2700\t.\tG\tA\t50\tPASS\t.\tGT\t0/1\t0/1\n"
    "chr1\t2800\t.\tCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\tC\t50\tPASS\t.\tGT\t1/1\t0/1\n"
    "chr1\t2830\t.\tA\tAG\t50\tPASS\t.\tGT\t0/1\t0/0\n"
    "chr2\t500\t.\tT\tC\t50\tPASS\t.\tGT:AD\t0/1:1,1\t1/1:0,4\n"
    "chr2\t600\t.\tTA\tT\t50\tPASS\t.\tGT\t0/1\t0/1\n"
    "chrM\t100\t.\tA\tG\t50\tPASS\t.\tGT\t1/1\t1/1\n"
    "chrM\t200\t.\tC\tT\t50\tPASS\t.\tGT:AD\t1:0,5\t0:5,0\n"
    "chrM\t300\t.\tC\tT\t50\tPASS\t.\tGT:AD\t1:0,3\t0/1:2,2\n"
    "chrM\t400\t.\tG\tA\t50\tPASS\t.\tGT\t1\t.\n";
// Known sites: SNPs at 1000, 1250 and 2300 (a multi-allelic one), an
// insertion at the deletion's position 1300, a SNP where the VCF has an
// insertion (1400, no match), a deletion spanning 2105, an indel spanning
// 2830 from the long deletion's start, and a SNP on chr2.
const char* const kDbsnpRecords =
    "chr1\t1000\t.\tA\tG\t.\t.\t.\n"
    "chr1\t1250\t.\tG\tC\t.\t.\t.\n"
    "chr1\t1300\t.\tA\tAC\t.\t.\t.\n"
    "chr1\t1400\t.\tA\tT\t.\t.\t.\n"
    "chr1\t2098\t.\tTCATTA\tT\t.\t.\t.\n"
    "chr1\t2300\t.\tC\tT,A\t.\t.\t.\n"
    "chr1\t2700\t.\tG\tGA\t.\t.\t.\n"
    "chr1\t2800\t.\tCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\tC\t.\t.\t.\n"
    "chr2\t500\t.\tT\tC\t.\t.\t.\n";

struct Synthetic {
  std::string vcf;
  std::string dbsnp;
  std::string carried;  // the records of vcf that some sample carries
};

Synthetic synthetic(const testutil::TempDir& dir) {
  const std::string header = std::string(kVcfHeader) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\n";
  const std::string dbsnpHeader = std::string(kVcfHeader) + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  Synthetic s{indexedVcf(dir / "synthetic.vcf.gz", header + kSyntheticRecords),
              indexedVcf(dir / "synthetic_dbsnp.vcf.gz", dbsnpHeader + kDbsnpRecords), dir / "carried.vcf.gz"};
  testutil::quietTool("bcftools view -Oz -i 'GT=\"alt\"' -o " + quote(s.carried) + " " + quote(s.vcf) +
                      " && tabix -f -p vcf " + quote(s.carried));
  return s;
}

testutil::RunResult runOurs(const std::string& ref, const std::string& vcf, const std::string& dbsnp,
                            const std::string& prefix, const std::vector<std::string>& global = {}) {
  std::vector<std::string> args{kDriver, "-r", ref};
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), {"--algo", "CollectVCMetrics", "-v", vcf, "--dbsnp", dbsnp, prefix});
  return testutil::run(args);
}

void runPicard(const std::string& ref, const std::string& vcf, const std::string& dbsnp, const std::string& prefix,
               const std::vector<std::string>& extra = {}) {
  testutil::TempDir refDir;
  const std::string picardRef = metrics::picardReference(ref, refDir);
  std::string dict = picardRef;
  dict.resize(dict.rfind('.'));
  std::vector<std::string> args = {"I=" + vcf, "DBSNP=" + dbsnp, "O=" + prefix, "SEQUENCE_DICTIONARY=" + dict + ".dict"};
  args.insert(args.end(), extra.begin(), extra.end());
  const testutil::ToolRun p = metrics::picard("CollectVariantCallingMetrics", args);
  ASSERT_EQ(p.status, 0) << p.err;
}

// One table of a metric file as column name -> value, per row.
using Row = std::map<std::string, std::string>;
std::vector<Row> tableRows(const std::string& path) {
  std::vector<std::string> title;
  std::vector<Row> rows;
  for (const std::string& l : testutil::lines(testutil::readFile(path))) {
    if (l.empty()) {
      if (!title.empty()) break;
      continue;
    }
    if (l[0] == '#') continue;
    if (title.empty()) {
      title = testutil::fields(l);
      continue;
    }
    const std::vector<std::string> f = testutil::fields(l);
    Row row;
    for (size_t i = 0; i < title.size() && i < f.size(); ++i) row[title[i]] = f[i];
    rows.push_back(row);
  }
  return rows;
}

// The record lines of a VCF, each cut into its columns.
std::vector<std::vector<std::string>> vcfLines(const std::string& vcf) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& l : testutil::lines(testutil::quietTool("bgzip -dc " + quote(vcf))))
    if (!l.empty() && l[0] != '#') out.push_back(testutil::fields(l));
  return out;
}

// The value of FORMAT key `key` in one sample column, "" when absent.
std::string formatValue(const std::vector<std::string>& record, size_t column, const std::string& key) {
  const std::vector<std::string> keys = testutil::fields(record[8], ':');
  const std::vector<std::string> values = testutil::fields(record[column], ':');
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
    if (keys[i] == key) return values[i];
  return "";
}

// A diploid GT's two allele indexes, or nothing.
std::vector<std::string> alleles(const std::string& gt) {
  const size_t sep = gt.find_first_of("/|");
  if (sep == std::string::npos) return {};
  return {gt.substr(0, sep), gt.substr(sep + 1)};
}

// Where a ratio has no positive denominator picard prints "?" and we print
// 0.  Each such cell must be 0 on our side, and its denominator is checked
// to be 0 from the VCF itself or from picard's own counts; the cell is then
// set to 0 in a copy of picard's file, which is returned.
std::string withUndefinedRatiosChecked(const std::string& picardFile, const std::string& ours,
                                       const std::string& vcf) {
  const std::vector<Row> theirs = tableRows(picardFile), mine = tableRows(ours);
  const bool detail = !theirs.empty() && theirs[0].count("SAMPLE_ALIAS");
  for (const Row& row : theirs) {
    const std::string sample = detail ? row.at("SAMPLE_ALIAS") : "";
    const Row* match = nullptr;
    for (const Row& m : mine)
      if (!detail || m.at("SAMPLE_ALIAS") == sample) match = &m;
    if (!match) continue;
    // The sample columns this row covers, and the passing records.
    const std::vector<std::string> header =
        testutil::fields(testutil::lines(testutil::quietTool("bgzip -dc " + quote(vcf) + " | grep '^#CHROM'")).at(0));
    std::vector<size_t> columns;
    for (size_t i = 9; i < header.size(); ++i)
      if (!detail || header[i] == sample) columns.push_back(i);
    std::vector<std::vector<std::string>> passing;
    for (const auto& rec : vcfLines(vcf))
      if (rec[6] == "PASS" || rec[6] == ".") passing.push_back(rec);
    for (const auto& [column, value] : row) {
      if (value != "?" || !match->count(column)) continue;
      SCOPED_TRACE(picardFile + " " + sample + " " + column);
      EXPECT_EQ(match->at(column), "0");
      if (column == "PCT_DBSNP") {
        EXPECT_EQ(row.at("TOTAL_SNPS"), "0");
      } else if (column == "PCT_DBSNP_INDELS") {
        EXPECT_EQ(row.at("TOTAL_INDELS"), "0");
      } else if (column == "SNP_REFERENCE_BIAS") {
        // No depth of a heterozygous call at a passing bi-allelic SNP.
        long depth = 0;
        for (const auto& rec : passing) {
          if (rec[3].size() != 1 || rec[4].size() != 1 || rec[4] == "." || rec.size() < 10) continue;
          for (size_t c : columns) {
            const std::vector<std::string> a = alleles(formatValue(rec, c, "GT"));
            const std::vector<std::string> ad = testutil::fields(formatValue(rec, c, "AD"), ',');
            if (a.size() == 2 && a[0] != a[1] && ad.size() >= 2) depth += std::atol(ad[0].c_str()) + std::atol(ad[1].c_str());
          }
        }
        EXPECT_EQ(depth, 0);
      } else if (column == "HET_HOMVAR_RATIO") {
        int homVar = 0;
        for (const auto& rec : passing) {
          for (size_t c : columns) {
            const std::vector<std::string> a = alleles(formatValue(rec, c, "GT"));
            homVar += a.size() == 2 && a[0] == a[1] && a[0] != "0" && a[0] != ".";
          }
        }
        EXPECT_EQ(homVar, 0);
      } else {
        ADD_FAILURE() << "picard leaves a ratio undefined that we define";
      }
    }
  }
  const std::string copy = ours + ".picard";
  testutil::quietTool("sed 's/\\t?\\t/\\t0\\t/g; s/\\t?\\t/\\t0\\t/g; s/\\t?$/\\t0/' " + quote(picardFile) + " > " +
                      quote(copy));
  return copy;
}

// Counts exact, every ratio within 1e-5 (relative: we print six significant
// digits, picard six decimals).
const std::vector<std::string> kRatioTolerance = {
    "--rel", "PCT_*=1e-5", "--rel", "*_TITV=1e-5", "--rel", "*_RATIO=1e-5", "--rel", "SNP_REFERENCE_BIAS=1e-5"};

// What picard is given where it differs from the run of ours, and the
// run's global options.
struct PicardSide {
  std::vector<std::string> global = {};  // ours
  std::vector<std::string> extra = {};   // picard's NAME=VALUE options
  std::string vcf = "";                  // picard's call set, when not ours
  std::string dbsnp = "";                // picard's known sites, when not ours
};

void expectPicardAgrees(const std::string& ref, const std::string& vcf, const std::string& dbsnp,
                        const std::string& dir, const PicardSide& picard = {}) {
  const testutil::RunResult r = runOurs(ref, vcf, dbsnp, dir + "/ours", picard.global);
  ASSERT_EQ(r.status, 0) << r.err;
  runPicard(ref, picard.vcf.empty() ? vcf : picard.vcf, picard.dbsnp.empty() ? dbsnp : picard.dbsnp,
            dir + "/picard", picard.extra);
  for (const std::string& suffix : {kSummary, kDetail}) {
    SCOPED_TRACE(suffix);
    const std::string ours = dir + "/ours" + suffix;
    const std::string theirs = withUndefinedRatiosChecked(dir + "/picard" + suffix, ours, vcf);
    std::vector<std::string> options = kRatioTolerance;
    if (suffix == kDetail) options.insert(options.end(), {"--key", "SAMPLE_ALIAS"});
    VQ_EXPECT_METRICS_AGREE(ours, theirs, options);
    EXPECT_EQ(tableRows(ours).size(), tableRows(theirs).size());
  }
}

std::string subdir(const testutil::TempDir& dir, const std::string& name) {
  const std::string out = dir / name;
  std::filesystem::create_directories(out);
  return out;
}

TEST(VcMetricsRun, AgreesWithPicardOnFixtureCalls) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  expectPicardAgrees(kRef, fixtureCalls(dir), kTruth, subdir(dir, "calls"));
}

TEST(VcMetricsRun, AgreesWithPicardOnTruthAgainstHalfOfIt) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  expectPicardAgrees(kRef, kTruth, halfOf(kTruth, dir / "half.vcf.gz"), subdir(dir, "truth"));
}

// freebayes-tiny's benchmark calls, on contig "q" though their header lists
// GRCh37's contigs: the header gets q's line instead, for picard and us.
TEST(VcMetricsRun, AgreesWithPicardOnFreebayesTiny) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  const std::string source = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.giab.vcf");
  VQ_SKIP_WITHOUT(source, metrics::kTinyRef);
  testutil::TempDir dir;
  std::string header, body;
  for (const std::string& l : testutil::lines(testutil::readFile(source))) {
    if (l.rfind("##contig=", 0) == 0) continue;
    if (l.rfind("#CHROM", 0) == 0) header += "##contig=<ID=q,length=12356>\n";
    (l[0] == '#' ? header : body) += l + "\n";
  }
  const std::string vcf = indexedVcf(dir / "tiny.vcf.gz", header + body);
  expectPicardAgrees(metrics::kTinyRef, vcf, halfOf(vcf, dir / "tiny_half.vcf.gz"), subdir(dir, "tiny"));
}

// Every class of record and counting rule: SNPs, indels and their dbSNP
// matches, multi-allelic records, MNPs, breakends and symbolic alleles
// (counted as neither SNPs nor indels), filters.
//
// Deliberate difference: a record that no sample carries (no-calls beside
// reference calls) is a variant of nobody and counts nowhere, filtered or
// not; picard counts it in its summary by its listed alleles.  picard is
// given the records that some sample carries (bcftools view), and the
// summary of the whole file must equal its summary of those.
TEST(VcMetricsRun, AgreesWithPicardOnEveryRecordClass) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const Synthetic s = synthetic(dir);
  EXPECT_LT(testutil::lines(testutil::quietTool("bcftools view -H " + quote(s.carried))).size(),
            testutil::lines(testutil::quietTool("bcftools view -H " + quote(s.vcf))).size());
  expectPicardAgrees(kRef, s.vcf, s.dbsnp, subdir(dir, "synthetic"), {.vcf = s.carried});
}

// Split by the dbSNP SNP positions, bcftools stats counts the passing
// bi-allelic SNPs that some sample carries, and their transitions and
// transversions.
TEST(VcMetricsRun, DbsnpColumnsEqualBcftoolsStats) {
  testutil::TempDir dir;
  const Synthetic s = synthetic(dir);
  struct Case {
    std::string vcf, dbsnp;
  } cases[] = {{fixtureCalls(dir), kTruth}, {kTruth, halfOf(kTruth, dir / "half.vcf.gz")}, {s.vcf, s.dbsnp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vcf);
    const std::string prefix = dir / "stats";
    const testutil::RunResult r = runOurs(kRef, c.vcf, c.dbsnp, prefix);
    ASSERT_EQ(r.status, 0) << r.err;
    const Row ours = tableRows(prefix + kSummary).at(0);
    const std::string known = dir / "known.tsv", carried = dir / "carried.vcf.gz";
    // dbSNP records whose every ALT is one base for one base.
    std::string positions;
    for (const auto& rec : vcfLines(c.dbsnp)) {
      bool snp = rec[3].size() == 1;
      for (const std::string& alt : testutil::fields(rec[4], ',')) snp = snp && alt.size() == 1 && alt != "." && alt != rec[3];
      if (snp) positions += rec[0] + "\t" + rec[1] + "\n";
    }
    testutil::writeFile(known, positions);
    testutil::quietTool("bcftools view -Oz -f PASS,. -m2 -M2 -v snps -i 'GT=\"alt\"' -o " + quote(carried) + " " +
                        quote(c.vcf));
    for (const bool inDbsnp : {true, false}) {
      const std::string stats = testutil::quietTool("bcftools stats -T " +
                                                    quote(std::string(inDbsnp ? "" : "^") + known) + " " + quote(carried));
      long snps = -1, ts = -1, tv = -1;
      for (const std::string& l : testutil::lines(stats)) {
        const std::vector<std::string> f = testutil::fields(l);
        if (f.size() > 3 && f[0] == "SN" && f[2] == "number of SNPs:") snps = std::atol(f[3].c_str());
        if (f.size() > 4 && f[0] == "TSTV") {
          ts = std::atol(f[2].c_str());
          tv = std::atol(f[3].c_str());
        }
      }
      const std::string count = inDbsnp ? "NUM_IN_DB_SNP" : "NOVEL_SNPS";
      const std::string titv = inDbsnp ? "DBSNP_TITV" : "NOVEL_TITV";
      EXPECT_EQ(ours.at(count), std::to_string(snps)) << count;
      EXPECT_NEAR(std::atof(ours.at(titv).c_str()), tv > 0 ? double(ts) / double(tv) : 0.0, 1e-5) << titv;
    }
  }
}

TEST(VcMetricsRun, SameBytesAtAnyThreadCountAndStep) {
  testutil::TempDir dir;
  const Synthetic s = synthetic(dir);
  struct Case {
    std::string vcf, dbsnp;
  } cases[] = {{fixtureCalls(dir), kTruth}, {s.vcf, s.dbsnp}};
  for (size_t c = 0; c < 2; ++c) {
    std::vector<std::string> first;
    for (const auto& [name, global] : metrics::kTraversalVariants) {
      const std::string prefix = dir / (name + std::to_string(c));
      const testutil::RunResult r = runOurs(kRef, cases[c].vcf, cases[c].dbsnp, prefix, global);
      ASSERT_EQ(r.status, 0) << r.err;
      for (size_t i = 0; i < 2; ++i) {
        const std::string body = metrics::body(prefix + (i == 0 ? kSummary : kDetail));
        if (first.size() < 2) first.push_back(body);
        else EXPECT_EQ(body, first[i]) << name << " case " << c;
      }
    }
  }
}

// The counts (not the ratios) of a table's rows summed over runs.
std::map<std::string, double> countSums(const std::vector<std::string>& files) {
  static const char* const kCounts[] = {
      "TOTAL_SNPS", "NUM_IN_DB_SNP", "NOVEL_SNPS", "FILTERED_SNPS", "TOTAL_INDELS", "NOVEL_INDELS",
      "FILTERED_INDELS", "NUM_IN_DB_SNP_INDELS", "TOTAL_MULTIALLELIC_SNPS", "NUM_IN_DB_SNP_MULTIALLELIC",
      "TOTAL_COMPLEX_INDELS", "NUM_IN_DB_SNP_COMPLEX_INDELS", "NUM_SINGLETONS"};
  std::map<std::string, double> sums;
  for (const std::string& f : files) {
    for (const Row& row : tableRows(f)) {
      const std::string sample = row.count("SAMPLE_ALIAS") ? row.at("SAMPLE_ALIAS") + " " : "";
      for (const char* c : kCounts) sums[sample + c] += std::atof(row.at(c).c_str());
    }
  }
  return sums;
}

// Sharded runs: each piece counts the records that begin in it, so a
// deletion reaching over a cut is counted once and the pieces add up to the
// whole run.
TEST(VcMetricsRun, ShardedPiecesAddUpToTheWholeRun) {
  testutil::TempDir dir;
  const Synthetic s = synthetic(dir);
  struct Case {
    std::string vcf, dbsnp;
    std::vector<std::vector<std::string>> pieces;
  } cases[] = {
      {s.vcf, s.dbsnp,
       {{"--shard", "chr1:1-1301"},
        {"--shard", "chr1:1302-2810", "-t", "3", "--traverse_param", "500/7"},
        {"--shard", "chr1:2811-150000", "--shard", "chr2", "--shard", "chrM"}}},
      {fixtureCalls(dir), kTruth,
       {{"--shard", "chr1:1-75000", "-t", "2"}, {"--shard", "chr1:75001-150000", "--shard", "chr2:1-20"},
        {"--shard", "chr2:21-100000", "--shard", "chrM"}}},
  };
  for (const Case& c : cases) {
    const std::string whole = dir / "whole";
    ASSERT_EQ(runOurs(kRef, c.vcf, c.dbsnp, whole).status, 0);
    std::vector<std::string> summaries, details;
    for (size_t p = 0; p < c.pieces.size(); ++p) {
      const std::string prefix = dir / ("piece" + std::to_string(p));
      const testutil::RunResult r = runOurs(kRef, c.vcf, c.dbsnp, prefix, c.pieces[p]);
      ASSERT_EQ(r.status, 0) << r.err;
      summaries.push_back(prefix + kSummary);
      details.push_back(prefix + kDetail);
    }
    EXPECT_EQ(countSums(summaries), countSums({whole + kSummary})) << c.vcf;
    EXPECT_EQ(countSums(details), countSums({whole + kDetail})) << c.vcf;
  }
}

// Intervals with gaps: a deletion beginning in the gap before an interval
// and reaching into it is counted once, by that interval; a deletion
// reaching from one interval into the next is counted by the first.  picard
// counts the records overlapping the same intervals.
//
// Deliberate difference: the deletion from the gap is a known indel by the
// known insertion at its own position, as it is without intervals.  picard
// reads only the known sites overlapping the intervals, so that insertion,
// which ends in the gap, is lost to it and the deletion becomes novel.
// picard is therefore given the known sites with that insertion made a
// deletion reaching into the interval: the same position and class, which
// is all that membership looks at.  And picard reads only the records some
// sample carries, as in the test above.
TEST(VcMetricsRun, IntervalsCountEachRecordOnce) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const Synthetic s = synthetic(dir);
  const std::string bed = dir / "iv.bed";
  testutil::writeFile(bed, "chr1\t900\t1250\nchr1\t1301\t1420\nchr1\t1450\t2810\nchr1\t2820\t2900\nchr2\t0\t1000\n");
  testutil::TempDir refDir;
  const std::string picardRef = metrics::picardReference(kRef, refDir);
  const std::string list = dir / "iv.interval_list";
  testutil::writeFile(list, testutil::readFile(picardRef + ".dict") +
                                "chr1\t901\t1250\t+\ta\nchr1\t1302\t1420\t+\tb\nchr1\t1451\t2810\t+\tc\n"
                                "chr1\t2821\t2900\t+\td\nchr2\t1\t1000\t+\te\n");
  std::string reaching = testutil::quietTool("bgzip -dc " + quote(s.dbsnp));
  const std::string insertion = "chr1\t1300\t.\tA\tAC\t", deletion = "chr1\t1300\t.\tACGT\tA\t";
  ASSERT_NE(reaching.find(insertion), std::string::npos);
  reaching.replace(reaching.find(insertion), insertion.size(), deletion);
  const std::string picardDbsnp = indexedVcf(dir / "reaching.vcf.gz", reaching);
  for (const char* param : {"7/3", "1000000/1000"}) {
    SCOPED_TRACE(param);
    expectPicardAgrees(kRef, s.vcf, s.dbsnp, subdir(dir, std::string("iv") + param[0]),
                       {.global = {"--interval", bed, "-t", "4", "--traverse_param", param},
                        .extra = {"TARGET_INTERVALS=" + list},
                        .vcf = s.carried,
                        .dbsnp = picardDbsnp});
  }
  const Row summary = tableRows(dir / "iv7/ours" + kSummary).at(0);
  EXPECT_EQ(summary.at("NUM_IN_DB_SNP_INDELS"), "3");
}

// A call set without sample columns: nothing has a genotype, so every count
// and every ratio is 0 and the detail table has no row.
TEST(VcMetricsRun, VcfWithoutSamplesCountsNothing) {
  testutil::TempDir dir;
  const Synthetic s = synthetic(dir);
  const std::string vcf = indexedVcf(dir / "sites.vcf.gz", testutil::runTool("bcftools view -G " + quote(s.vcf)).out);
  const std::string prefix = dir / "sites";
  const testutil::RunResult r = runOurs(kRef, vcf, s.dbsnp, prefix);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> summary = testutil::lines(testutil::readFile(prefix + kSummary));
  ASSERT_EQ(summary.size(), 4u);
  EXPECT_EQ(summary[1], kVariantCallingSummaryTitle);
  EXPECT_EQ(summary[2], "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0");
  EXPECT_EQ(summary[3], "");
  const std::vector<std::string> detail = testutil::lines(testutil::readFile(prefix + kDetail));
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_EQ(detail[1], kVariantCallingDetailTitle);
  EXPECT_EQ(detail[2], "");
}

TEST(VcMetricsUnits, RowsPrintAsADefaultStream) {
  VariantCallingMetric m;
  m.TOTAL_SNPS = 3;
  m.NUM_IN_DB_SNP = 1;
  m.TOTAL_COMPLEX_INDELS = 1234567;
  m.dbsnpTransitions = 5;
  m.dbsnpTransversions = 2;
  m.novelTransitions = 25;
  m.novelTransversions = 12;
  m.hetCount = 4;
  m.derive(true);
  std::ostringstream out;
  writeDetailRow(out, "s", m);
  EXPECT_EQ(out.str(), "s\t0\t3\t1\t2\t0\t0.333333\t2.5\t2.08333\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1.23457e+06\t0\t0\t0");
}

TEST(VcMetricsUnits, AlleleClasses) {
  using namespace variant_class;
  struct Case {
    std::string ref, alts;
    int cls;
  } cases[] = {
      {"A", "G", kSnp},          {"A", "G,T", kSnp},         {"A", "AT", kIndel},        {"ACG", "A", kIndel},
      {"AC", "GT", kMnp},        {"A", "G,AT", kSnp | kIndel}, {"A", ".", 0},            {"A", "A", 0},
      {"A", "<DEL>", kSymbolic}, {"G", "G]chr2:5]", kSymbolic}, {"C", "C[chr2:9[", kSymbolic},
      {"T", "T.", kSymbolic},    {"T", ".T", kSymbolic},     {"A", "a", kSnp},           {"A", "G,,T", kSnp | kIndel},
  };
  std::vector<std::string_view> alts;
  for (const Case& c : cases) {
    splitAlleles(c.alts, alts);
    EXPECT_EQ(classifyAlleles(c.ref, alts), c.cls) << c.ref << " " << c.alts;
  }
  EXPECT_TRUE(isTransition("C", "T"));
  EXPECT_FALSE(isTransition("c", "t"));
  EXPECT_FALSE(isTransition("A", "C"));
}

TEST(VcMetricsRun, ConstructionMessages) {
  testutil::TempDir dir;
  const Synthetic s = synthetic(dir);
  const std::string out = dir / "out";
  const std::string badContigs = indexedVcf(
      dir / "bad.vcf.gz", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\t.\tA\tG\t.\t.\t.\n");
  const std::vector<std::string> ref = {"-r", kRef};
  const std::vector<std::string> inputs = {"-v", s.vcf, "-d", s.dbsnp};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = inputs;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {ref, with({"--bogus", out}), "CollectVCMetrics: unknown option"},
      {ref, {"-v"}, "CollectVCMetrics: unknown option"},
      {ref, {"-d", badContigs, "-v", s.vcf, out},
       "CollectVCMetrics: Contigs in vcf " + badContigs + " are not compatible with reference"},
      {ref, with({}), "CollectVCMetrics: missing output file"},
      {ref, with({out, out}), "CollectVCMetrics: extra argument after output"},
      {{"-i", kSample1}, with({out}), "Error: CollectVCMetrics: Missing reference"},
      {{}, with({out}), "Error: CollectVCMetrics: Missing reference"},
      {ref, with({dir / "missing/out"}),
       "CollectVCMetrics: cannot open file " + (dir / "missing/out") + kSummary + ", No such file or directory"},
      {ref, {"-v", s.vcf, out}, "CollectVCMetrics: no reference dbSNP file"},
      {ref, {"--dbsnp", s.dbsnp, out}, "CollectVCMetrics: no vcf file for analysis"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(out + kSummary);
    std::filesystem::remove(out + kDetail);
    const testutil::RunResult r = testutil::runAlgo(kDriver, c.global, "CollectVCMetrics", c.options);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
    // A failed run leaves no table behind, not even one begun.
    for (const std::string& suffix : {kSummary, kDetail}) EXPECT_FALSE(testutil::exists(out + suffix)) << c.message;
  }
}

TEST(VcMetricsRun, HelpListsUsageAndOptions) {
  const testutil::RunResult r = testutil::run({kDriver, "--help", "algo", "CollectVCMetrics"});
  const std::string expected =
      "Usage for CollectVCMetrics:\n  driver -r reference.fasta [driver_options] \\\n"
      "         --algo CollectVCMetrics [algo_options] --vcf/-v input.vcf \\\n"
      "         --dbsnp/-d dbsnp.vcf outputPrefix\n\n"
      "Options for CollectVCMetrics:\n"
      "  -d, --dbsnp           dbSNP file\n"
      "  -v, --vcf             Input VCF file for analysis\n";
  EXPECT_NE((r.out + r.err).find(expected), std::string::npos) << r.out + r.err;
}

}  // namespace

// ContaminationAssessment: the grid, the per-site probabilities, trimming
// and intervals as worked values; runs on the contamination fixture (a donor
// in a clean and a 5%-contaminated read group) against the planted fraction,
// its base report against samtools mpileup, and its refusals and statuses.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/ContEst.h"
#include "base/error.h"
#include "testutil.h"

namespace {

using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kRef = testutil::fixture::kRef;
// Reads, population and genotype VCFs, and the sites.bed for the base report check.
const std::string kData = testutil::fixture::kData + "/contamination";
const std::string kReads = kData + "/reads.bam";
const std::string kPop = kData + "/population.vcf.gz";
const std::string kGenotypes = kData + "/genotypes.vcf.gz";

// The expected sizes agree with ceil(100 / precision) + 1: 100 / 0.3 = 333.3 rounds up to 334,
// giving 335, and 100 / 0.1 gives 1001.
TEST(ContaminationModel, GridSizes) {
  EXPECT_EQ(contaminationGridSize(0.1), 1001);
  EXPECT_EQ(contaminationGridSize(0.3), 335);
  EXPECT_EQ(contaminationGridSize(0.25), 401);
  // Zero, a negative step, NaN and a step as fine as 1e-9 are refused with InvalidArgument.
  for (double bad : {0.0, -1.0, 1e-9, double(NAN)}) EXPECT_THROW(contaminationGridSize(bad), InvalidArgument) << bad;
}

TEST(ContaminationModel, SiteProbabilityOfAWrongGenotype) {
  struct Case {
    std::string bases;  // C minor (the person's), A major
    double p;
  } cases[] = {{"", 0.5}, {"A", 0.75}, {"C", 0.25}, {"AAAC", 0.8125}, {"GT", 0.5}};
  // The expected p values agree with a mid-p binomial at one half over the A and C bases only: for
  // AAAC, P(X < 3) + P(X = 3) / 2 = 11/16 + 2/16 = 0.8125; G and T count for neither, so GT gives
  // the 0.5 of no bases.
  for (const Case& c : cases) {
    std::vector<char> b(c.bases.begin(), c.bases.end());
    std::vector<uint8_t> q(b.size(), 30);
    // Bases, qualities all 30, major 'A', minor 'C', minor allele frequency 0.3 and 11 bins.
    auto d = evaluateContaminationSite(b, q, 'A', 'C', 0.3, 11);
    EXPECT_NEAR(d->p, c.p, 1e-12) << c.bases;
    EXPECT_EQ(d->bins.size(), 11u);
  }
  // Bins are sums over the bases of ln(c X + (1 - c) Y): for a major base
  // X = (1 - maf)(1 - e) + maf e / 3 and Y = e / 3, for a minor base
  // X = maf (1 - e) + (1 - maf) e / 3 and Y = 1 - e; other letters add
  // nothing.  Bases of one allele and quality recur among others.
  const std::vector<char> bases = {'A', 'C', 'A', 'G', 'C', 'A', 'C', 'A'};
  const std::vector<uint8_t> quals = {30, 20, 10, 30, 30, 30, 35, 10};
  const double maf = 0.3;
  auto d = evaluateContaminationSite(bases, quals, 'A', 'C', maf, 4);
  // Bin j stands for c = 1 − j / n, so with four bins c is 1, 0.75, 0.5 and 0.25.
  for (int j = 0; j < 4; ++j) {
    const double c = 1 - j / 4.0;
    double sum = 0;
    for (size_t i = 0; i < bases.size(); ++i) {
      // Phred quality to error probability: 30 gives 0.001, 10 gives 0.1.
      const double e = std::pow(10.0, -quals[i] / 10.0);
      if (bases[i] == 'A') sum += std::log(c * ((1 - maf) * (1 - e) + maf * e / 3) + (1 - c) * e / 3);
      if (bases[i] == 'C') sum += std::log(c * (maf * (1 - e) + (1 - maf) * e / 3) + (1 - c) * (1 - e));
    }
    EXPECT_NEAR(d->bins[j], sum, 1e-12) << j;
  }
  // The four A (major) bases count as mismatching and the three C (minor) as matching; the G is in
  // neither.
  EXPECT_EQ(d->basesMismatching, 4u);
  EXPECT_EQ(d->basesMatching, 3u);
}

// A site with only p and bins set, to drive estimateContamination directly.
std::unique_ptr<ContaminationData> record(double p, std::vector<double> bins) {
  auto d = std::make_unique<ContaminationData>();
  d->p = p;
  d->bins = std::move(bins);
  return d;
}

TEST(ContaminationModel, TrimmingAndIntervals) {
  const int n = 10;
  // 250 sites with trim fraction 0.01: at most two trimmed, only those with
  // p at the threshold or above.
  std::vector<std::unique_ptr<ContaminationData>> records;
  // 0.01 × 250 = 2.5 allows two trims, so of three sites at 0.99 one stays, leaving 248; with one
  // such site it alone goes, leaving 249.
  for (int i = 0; i < 250; ++i) records.push_back(record(i < 3 ? 0.99 : 0.1, std::vector<double>(n, 0.0)));
  EXPECT_EQ(estimateContamination(records, n, 0.01, 0.95).sites, 248);
  records.clear();
  for (int i = 0; i < 250; ++i) records.push_back(record(i == 0 ? 0.99 : 0.1, std::vector<double>(n, 0.0)));
  EXPECT_EQ(estimateContamination(records, n, 0.01, 0.95).sites, 249);
  records.clear();
  // 0.01 × 99 is below one, so none of the 99 sites is trimmed although all are at 0.99.
  for (int i = 0; i < 99; ++i) records.push_back(record(0.99, std::vector<double>(n, 0.0)));
  EXPECT_EQ(estimateContamination(records, n, 0.01, 0.95).sites, 99);
  // Every site trimmed: no estimate, rather than 100% from nothing.
  records.clear();
  for (int i = 0; i < 5; ++i) records.push_back(record(0.99, std::vector<double>(n, 0.0)));
  // A trim fraction of 1.0 removes all five sites.
  EXPECT_FALSE(estimateContamination(records, n, 1.0, 0.95).ok);
  // Equal maxima: the lowest index, the highest contamination.
  records.clear();
  // With n = 10, bin j stands for 100 − 10 j percent, so the tie between bins 2 and 3 gives 80.
  records.push_back(record(0.1, {-50, -50, 0, 0, -50, -50, -50, -50, -50, -50}));
  ContaminationEstimate e = estimateContamination(records, n, 0.01, 0.95);
  EXPECT_TRUE(e.ok);
  EXPECT_DOUBLE_EQ(e.contamination, 80.0);
  // A point holding 95% alone: the interval is it and its higher neighbour.
  records.clear();
  // e^0 beside e^-60 leaves bin 4 nearly all the mass; it stands for 60%, and its higher
  // neighbour, bin 3, for 70%.
  records.push_back(record(0.1, {-60, -60, -60, -60, 0, -60, -60, -60, -60, -60}));
  e = estimateContamination(records, n, 0.01, 0.95);
  EXPECT_DOUBLE_EQ(e.contamination, 60.0);
  EXPECT_DOUBLE_EQ(e.low, 60.0);
  EXPECT_DOUBLE_EQ(e.high, 70.0);
  records.clear();
  // Bin 0 is 100% and has no higher neighbour, so the interval reaches down to bin 1, 90%.
  records.push_back(record(0.1, {0, -60, -60, -60, -60, -60, -60, -60, -60, -60}));
  e = estimateContamination(records, n, 0.01, 0.95);
  EXPECT_DOUBLE_EQ(e.low, 90.0);
  EXPECT_DOUBLE_EQ(e.high, 100.0);
}

// The more frequent allele becomes major and maf is the other's frequency; at 0.5 each the second
// listed, G, is major.
TEST(ContaminationModel, PopulationAllelesAndGenotypes) {
  struct Case {
    const char* info;
    bool found;
    char major, minor;
    double maf;
  } cases[] = {
      {"POP={A=0.62,G=0.38}", true, 'A', 'G', 0.38},
      {"X=1;POP={A=0.3,G=0.7}", true, 'G', 'A', 0.3},
      {"POP={A=0.5,G=0.5}", true, 'G', 'A', 0.5},
      {"POPX={A=0.6,G=0.4};POP:{C=0.9,T=0.1}", true, 'C', 'T', 0.1},
      {"POP", false, 0, 0, 0},
      {"POP=={A=0.6,G=0.4}", false, 0, 0, 0},
      {"POP={A,G}", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    char major = 0, minor = 0;
    double maf = 0;
    // POPX is not taken for POP, and POP followed by ':' is accepted; a bare key, a doubled '=' or
    // alleles without frequencies give false.
    EXPECT_EQ(parsePopulationAlleles(c.info, "POP", &major, &minor, &maf), c.found) << c.info;
    if (!c.found) continue;
    EXPECT_EQ(major, c.major) << c.info;
    EXPECT_EQ(minor, c.minor) << c.info;
    EXPECT_NEAR(maf, c.maf, 1e-12) << c.info;
  }
  // GT is found by its place in FORMAT and the sample column by index; only unphased 1/1 counts,
  // and without GT the answer is false.
  EXPECT_TRUE(isHomVarGenotype("GT:DP", "1/1:30\t0/0:20", 0));
  EXPECT_FALSE(isHomVarGenotype("GT:DP", "1/1:30\t0/0:20", 1));
  EXPECT_TRUE(isHomVarGenotype("DP:GT", "30:0/1\t20:1/1", 1));
  EXPECT_FALSE(isHomVarGenotype("GT", "1|1", 0));
  EXPECT_FALSE(isHomVarGenotype("DP", "1/1", 0));
}

testutil::RunResult contest(const std::vector<std::string>& global, const std::vector<std::string>& options) {
  // The reference and the BAM come first, then the caller's global options; the default options
  // name both VCFs and population POP, and a caller's option of the same name comes after them.
  std::vector<std::string> g = {"-r", kRef, "-i", kReads};
  g.insert(g.end(), global.begin(), global.end());
  std::vector<std::string> o = {"--pop_vcf", kPop, "--genotype_vcf", kGenotypes, "--population", "POP"};
  o.insert(o.end(), options.begin(), options.end());
  return testutil::runAlgo(kDriver, g, "ContaminationAssessment", o);
}

std::map<std::string, std::vector<std::string>> table(const std::string& path) {
  std::map<std::string, std::vector<std::string>> out;
  const auto lines = testutil::lines(testutil::readFile(path));
  // Index 0 is the header; each row is keyed by its first field, and a later row with the same key
  // replaces the earlier one.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = testutil::fields(lines[i]);
    out[f[0]] = f;
  }
  return out;
}

// Each test gets its own temporary directory for outputs.
class ContaminationRun : public ::testing::Test {
 protected:
  testutil::TempDir dir;
};

TEST_F(ContaminationRun, ReadGroupsAgainstThePlantedFraction) {
  auto r = contest({"-t", "1"}, {"--type", "READGROUP", "--base_report", dir / "bases.txt", dir / "one.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto t = table(dir / "one.txt");
  ASSERT_TRUE(t.count("mixed") && t.count("clean")) << testutil::readFile(dir / "one.txt");
  // Column 3 is the estimate in percent; columns 5 and 6 must bracket the planted 5.
  const double mixed = std::stod(t.at("mixed")[3]);
  EXPECT_NEAR(mixed, 5.0, 1.0);
  EXPECT_LE(std::stod(t.at("mixed")[5]), 5.0);
  EXPECT_GE(std::stod(t.at("mixed")[6]), 5.0);
  EXPECT_LT(std::stod(t.at("clean")[3]), 1.0);
  // The same bytes at any thread count and step.
  auto m = contest({"-t", "8", "--traverse_param", "20000/700"},
                   {"--type", "READGROUP", "--base_report", dir / "bases8.txt", dir / "eight.txt"});
  ASSERT_EQ(m.status, 0) << m.err;
  // Eight threads and another traversal step must reproduce both files byte for byte.
  EXPECT_EQ(testutil::readFile(dir / "one.txt"), testutil::readFile(dir / "eight.txt"));
  EXPECT_EQ(testutil::readFile(dir / "bases.txt"), testutil::readFile(dir / "bases8.txt"));
}

// The donor's category is judged by the donor's own genotype column, not by
// the genotype VCF's first sample (the contaminating person).
TEST_F(ContaminationRun, SamplesAreJudgedByTheirOwnGenotypes) {
  // SAMPLE pools the donor's clean and mixed read groups, so the expected value is half of 5: 2.5.
  auto r = contest({}, {"--type", "SAMPLE", dir / "s.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto t = table(dir / "s.txt");
  ASSERT_TRUE(t.count("donor"));
  // Half the donor's reads carry 5% from the other person.
  EXPECT_NEAR(std::stod(t.at("donor")[3]), 2.5, 1.0);
  EXPECT_GT(std::stoi(t.at("donor")[7]), 100);
}

// Base counts of the report equal samtools mpileup's at the sites that are
// evidence (the person homozygous for the minor allele).
TEST_F(ContaminationRun, BaseReportCountsEqualMpileup) {
  auto r = contest({}, {"--type", "META", "--base_report", dir / "bases.txt", dir / "m.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<int, std::vector<int>> ours;
  const auto lines = testutil::lines(testutil::readFile(dir / "bases.txt"));
  ASSERT_GT(lines.size(), 10u);
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto f = testutil::fields(lines[i]);
    // Field 2 is the position and fields 11 to 14 the A, C, G and T counts, in the order of
    // `letters` below.
    ours[std::stoi(f[2])] = {std::stoi(f[11]), std::stoi(f[12]), std::stoi(f[13]), std::stoi(f[14])};
  }
  // -Q 20 -q 20 set samtools' minimum base and mapping qualities, and -l limits the pileup to
  // sites.bed.
  const std::string pileup = testutil::quietTool("samtools mpileup -B -x -Q 20 -q 20 -l " + quote(kData + "/sites.bed") +
                                                 " -f " + quote(kRef) + " " + quote(kReads) + " 2>/dev/null",
                                                 nullptr, "\\[mpileup\\] 1 samples in 1 input files");
  size_t compared = 0;
  for (const std::string& l : testutil::lines(pileup)) {
    const auto f = testutil::fields(l);
    auto it = ours.find(std::stoi(f[1]));
    if (it == ours.end()) continue;
    std::vector<int> counts(4, 0);
    const std::string letters = "ACGT";
    const std::string& s = f[4];
    for (size_t k = 0; k < s.size(); ++k) {
      char c = s[k];
      // '^' marks a read start and is followed by a mapping-quality character, which is skipped
      // with it.
      if (c == '^') {
        ++k;
        continue;
      }
      // '.' and ',' stand for the reference base in field 2; characters such as '$' or '*' match
      // no letter and are not counted.
      if (c == '.' || c == ',') c = f[2][0];
      const size_t b = letters.find(char(std::toupper(c)));
      if (b != std::string::npos) ++counts[b];
    }
    EXPECT_EQ(it->second, counts) << "position " << f[1];
    ++compared;
  }
  // Every site of the report must also appear in the pileup.
  EXPECT_EQ(compared, ours.size());
}

// The walker skips the reads outside the loci the scan of the files names,
// unless another algorithm of the run wants every read: both give the same
// bytes, also with records repeated at a position (an unparsed one, a later
// one with other alleles, one of two bases, a second genotype line), and for
// any steps.
TEST_F(ContaminationRun, SkippingReadsOutsideTheNamedLociChangesNothing) {
  const std::string pop = dir / "pop.vcf", genotypes = dir / "gt.vcf";
  // Every 7th record gets a copy with bare INFO "POP" printed before it, every 10th one after it
  // with frequencies ALT 0.3 and REF 0.7, and every 11th one with a two-base REF.
  const std::string popAwk =
      "BEGIN { OFS = \"\\t\" } /^#/ { print; next } { ++i }"
      " i % 7 == 0 { print $1, $2, \".\", $4, $5, \".\", \".\", \"POP\" } { print }"
      " i % 10 == 0 { print $1, $2, \".\", $4, $5, \".\", \".\", \"POP={\" $5 \"=0.3,\" $4 \"=0.7}\" }"
      " i % 11 == 0 { print $1, $2, \".\", $4 \"A\", $5, \".\", \".\", $8 }";
  // Every 5th genotype record is printed a second time with its first two sample columns swapped.
  const std::string gtAwk =
      "BEGIN { OFS = \"\\t\" } /^#/ { print; next } { print } ++i % 5 == 0 { t = $10; $10 = $11; $11 = t; print }";
  int status = -1;
  const std::string out = testutil::shell(
      "zcat " + quote(kPop) + " | awk " + quote(popAwk) + " > " + quote(pop) + " && zcat " + quote(kGenotypes) +
          " | awk " + quote(gtAwk) + " > " + quote(genotypes) + " && bgzip -f " + quote(pop) + " && bgzip -f " +
          quote(genotypes) + " && tabix -p vcf " + quote(pop + ".gz") + " && tabix -p vcf " +
          quote(genotypes + ".gz") + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  const struct {
    const char* what;
    std::vector<std::string> global;
    bool everyReadFirst;  // an algorithm wanting every read runs before
  } runs[] = {
      {"alone", {"-t", "1"}, false},
      {"every read wanted", {"-t", "1"}, true},
      {"other steps", {"-t", "8", "--traverse_param", "20000/700"}, false},
      {"other steps, every read wanted", {"-t", "8", "--traverse_param", "20000/700"}, true},
  };
  std::string table0, bases0;
  for (const auto& r : runs) {
    testutil::TempDir run;
    std::vector<std::string> args{kDriver, "-r", kRef, "-i", kReads};
    args.insert(args.end(), r.global.begin(), r.global.end());
    // AlignmentStat, placed first, is the algorithm that wants every read.
    if (r.everyReadFirst) args.insert(args.end(), {"--algo", "AlignmentStat", run / "stat.txt"});
    args.insert(args.end(), {"--algo", "ContaminationAssessment", "--pop_vcf", pop + ".gz", "--genotype_vcf",
                             genotypes + ".gz", "--population", "POP", "--type", "SAMPLE", "--base_report",
                             run / "bases.txt", run / "out.txt"});
    const testutil::RunResult res = testutil::run(args);
    ASSERT_EQ(res.status, 0) << r.what << ": " << res.err;
    const std::string table = testutil::readFile(run / "out.txt"), bases = testutil::readFile(run / "bases.txt");
    // The first run sets the expected bytes; its base report must hold more than ten lines, so the
    // comparison is not empty.
    if (table0.empty()) {
      table0 = table;
      bases0 = bases;
      EXPECT_GT(testutil::lines(bases).size(), 10u);
      continue;
    }
    EXPECT_EQ(table, table0) << r.what;
    EXPECT_EQ(bases, bases0) << r.what;
  }
}

// Data shortfalls exit with their own status, 1 to 4, and leave the header-only table; sharding
// exits 255 and option errors exit 1, both leaving nothing written.
TEST_F(ContaminationRun, StatusesAndRefusals) {
  struct Case {
    const char* what;
    std::vector<std::string> global, options;
    int status;
    std::string message;
    bool output;  // the table (header only) is left
  } cases[] = {
      {"no population site", {}, {"--population", "EUR"}, 1, "no valid site having variant for population EUR", true},
      {"no homozygous site", {}, {"--genotype_vcf", kPop}, 2, "no valid hom variant site from genotype vcf", true},
      {"no covered site", {}, {"--min_depth", "1000"}, 3, "no valid site with enough read coverage", true},
      {"no estimate", {}, {"--min_basecount", "100000000"}, 4, "is smaller than 100000000 for category META", true},
      {"sharded", {"--shard", "chr1:1-100000"}, {}, 255, "does not support sharded traversal mode", false},
      {"bad type", {}, {"--type", "LANE"}, 1, "invalid type (must be SAMPLE, READGROUP or META) LANE", false},
      {"zero precision", {}, {"--precision", "0"}, 1, "invalid precision 0", false},
      {"text for a number", {}, {"--min_depth", "many"}, 1, "\"many\" for option --min_depth", false},
      {"base report nowhere", {}, {"--base_report", "/nonexistent/dir/bases.txt"}, 1, "/nonexistent/dir", false},
  };
  for (const Case& c : cases) {
    testutil::TempDir run;
    std::vector<std::string> options = c.options;
    options.push_back(run / "out.txt");
    auto r = contest(c.global, options);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    if (c.output) {
      EXPECT_EQ(testutil::lines(testutil::readFile(run / "out.txt")).size(), 1u) << c.what;
    } else {
      EXPECT_TRUE(testutil::listing(run.path()).empty()) << c.what;
    }
  }
  struct Refusal {
    std::vector<std::string> global, options;
    std::string message;
  } refusals[] = {
      {{"-r", kRef, "-i", kReads}, {"--genotype_vcf", kGenotypes, "OUT"}, "must provide population vcf name"},
      {{"-r", kRef, "-i", kReads}, {"--pop_vcf", kPop, "OUT"}, "must provide genotype vcf name"},
      {{"-r", kRef, "-i", kReads}, {"--pop_vcf", kPop, "--genotype_vcf", kGenotypes}, ": missing output file"},
      {{"-r", kRef, "-i", kReads}, {"--pop_vcf", kPop, "--genotype_vcf", kGenotypes, "OUT", "OUT"},
       ": extra argument after output"},
      {{"-r", kRef, "-i", kReads}, {"--pop_vcf", kPop, "--genotype_vcf", kGenotypes, ""},
       ": must provide valid output file name"},
      {{"-i", kReads}, {"--pop_vcf", kPop, "--genotype_vcf", kGenotypes, "OUT"}, "ContaminationAssessment: Missing reference"},
  };
  for (const Refusal& c : refusals) {
    std::vector<std::string> options;
    // Each "OUT" entry becomes dir/x.txt, and that file must not exist after any refusal.
    for (const std::string& o : c.options) options.push_back(o == "OUT" ? dir / "x.txt" : o);
    // runAlgo is called without contest's defaults, so each case passes only the VCF options it
    // tests.
    auto r = testutil::runAlgo(kDriver, c.global, "ContaminationAssessment", options);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(dir / "x.txt"));
  }
}

}  // namespace

// VariantPhaser runs of the shipped driver on the simulated fixture: sample1's
// reads with sample1's column of the truth set, phase removed, as input.  The
// truth's phasing, bcftools, tabix and bedtools are the oracles; a run's
// outputs must not depend on the thread count or on how the genome is cut
// into shards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "testutil.h"

namespace {

using namespace testutil::fixture;
using testutil::fields;
using testutil::haveTool;
using testutil::lines;
using testutil::quietTool;
using testutil::shell;
using testutil::vcfBody;
using testutil::vcfRecords;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";

testutil::RunResult phase(const std::vector<std::string>& driverArgs, const std::vector<std::string>& algoArgs) {
  std::vector<std::string> args = {kDriver, "-r", kRef, "-i", kSample1};
  args.insert(args.end(), driverArgs.begin(), driverArgs.end());
  args.insert(args.end(), {"--algo", "VariantPhaser"});
  args.insert(args.end(), algoArgs.begin(), algoArgs.end());
  return testutil::run(args, {{"VARQOLIN_TMPDIR", ""}, {"dbgloc", ""}});
}

// FORMAT key -> value of a record line.
std::map<std::string, std::string> sampleFields(const std::string& record) {
  const std::vector<std::string> f = fields(record);
  const std::vector<std::string> keys = fields(f[8], ':'), values = fields(f[9], ':');
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i) out[keys[i]] = values[i];
  return out;
}

std::string site(const std::string& record) {
  const std::vector<std::string> f = fields(record);
  return f[0] + ":" + f[1];
}

class VariantPhaserRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTool("bcftools") || !haveTool("tabix") || !haveTool("bedtools")) return;
    dir_ = new testutil::TempDir;
    // Sample1's calls: phased as the truth holds them, and with phase removed.
    const std::string select = "bcftools view -s sample1 " + kTruth + " 2>/dev/null | bcftools view -i 'GT!=\"0|0\"' ";
    phasedInput_ = *dir_ / "phased.vcf.gz";
    shell(select + "-Oz -o " + phasedInput_ + " 2>/dev/null && tabix -f " + phasedInput_);
    input_ = *dir_ / "calls.vcf.gz";
    shell(select + "2>/dev/null | sed '/^#/!s/|/\\//g' | bgzip > " + input_ + " && tabix -f " + input_);
  }
  // The runs at 1, 2 and 8 threads, made by the first test that reads them
  // (each test may run in a process of its own).
  static std::map<std::string, testutil::RunResult>& runs() {
    if (runs_.empty()) {
      for (const char* t : {"1", "2", "8"}) {
        const std::string base = *dir_ / (std::string("t") + t);
        runs_[t] = phase({"-t", t}, {"-v", input_, "--out_ext", base + ".ext.vcf.gz", "--out_bed", base + ".bed",
                                     base + ".vcf.gz"});
      }
    }
    return runs_;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "bcftools, tabix or bedtools not installed";
  }
  static std::string out(const char* t, const char* suffix) { return *dir_ / (std::string("t") + t + suffix); }

  static testutil::TempDir* dir_;
  static std::string input_, phasedInput_;
  static std::map<std::string, testutil::RunResult> runs_;
};
testutil::TempDir* VariantPhaserRun::dir_ = nullptr;
std::string VariantPhaserRun::input_, VariantPhaserRun::phasedInput_;
std::map<std::string, testutil::RunResult> VariantPhaserRun::runs_;

TEST_F(VariantPhaserRun, RewritesEveryRecordAndPhasesWithTheTruth) {
  ASSERT_EQ(runs()["8"].status, 0) << runs()["8"].err;
  const std::string vcf = out("8", ".vcf.gz");
  quietTool("bcftools view " + vcf + " >/dev/null");
  EXPECT_FALSE(quietTool("tabix " + vcf + " chr1:1-150000").empty());
  EXPECT_NE(shell("bcftools view -h " + vcf).find("##FORMAT=<ID=PS,"), std::string::npos);
  const std::string query = "bcftools query -f '%CHROM %POS %REF %ALT\\n' ";
  EXPECT_EQ(quietTool(query + vcf), quietTool(query + input_));

  // Records no block phases are the input's; phased ones carry a|b and PS.
  const auto in = vcfRecords(vcfBody(input_));
  const auto got = vcfRecords(vcfBody(vcf));
  ASSERT_EQ(in.size(), got.size());
  std::map<std::string, std::pair<std::string, std::string>> phased;  // site -> (GT, PS)
  for (size_t i = 0; i < got.size(); ++i) {
    const auto f = sampleFields(got[i]);
    if (!f.count("PS")) {
      EXPECT_EQ(got[i], in[i]);
      continue;
    }
    EXPECT_NE(f.at("GT").find('|'), std::string::npos) << got[i];
    EXPECT_GT(std::stol(f.at("PS")), 0) << got[i];
    phased[site(got[i])] = {f.at("GT"), f.at("PS")};
  }
  EXPECT_GE(phased.size(), 20u);

  // Within a phase set, neighbouring sites keep the truth's relative phase
  // (up to the set's orientation).
  std::map<std::string, std::string> truthGT;
  for (const std::string& r : vcfRecords(vcfBody(phasedInput_))) truthGT[site(r)] = sampleFields(r).at("GT");
  std::map<std::string, std::vector<bool>> sameAsTruth;  // per PS, in order
  for (const std::string& r : got) {
    const auto it = phased.find(site(r));
    if (it == phased.end()) continue;
    sameAsTruth[fields(r)[0] + it->second.second].push_back(it->second.first == truthGT[site(r)]);
  }
  int pairs = 0, switches = 0;
  for (const auto& [ps, agree] : sameAsTruth)
    for (size_t i = 1; i < agree.size(); ++i) ++pairs, switches += agree[i] != agree[i - 1];
  EXPECT_LE(switches * 10, pairs) << switches << " switches in " << pairs << " pairs";

  // The phased-variants VCF holds exactly the phased sites, with their GT and PS.
  const std::string ext = out("8", ".ext.vcf.gz");
  quietTool("bcftools view " + ext + " >/dev/null");
  std::map<std::string, std::pair<std::string, std::string>> extSites;
  for (const std::string& r : vcfRecords(vcfBody(ext))) {
    const auto f = sampleFields(r);
    extSites[site(r)] = {f.at("GT"), f.at("PS")};
  }
  EXPECT_EQ(extSites, phased);

  // The BED is sorted and its stretches do not overlap.
  const std::string bed = out("8", ".bed");
  EXPECT_FALSE(testutil::readFile(bed).empty());
  EXPECT_EQ(quietTool("bedtools sort -i " + bed), testutil::readFile(bed));
  EXPECT_EQ(quietTool("bedtools merge -d -1 -c 1 -o count -i " + bed + " | awk '$4 > 1'"), "");
}

TEST_F(VariantPhaserRun, OutputsDoNotDependOnThreadsOrShards) {
  for (const char* t : {"1", "2"}) {
    ASSERT_EQ(runs()[t].status, 0) << runs()[t].err;
    EXPECT_EQ(vcfBody(out(t, ".vcf.gz")), vcfBody(out("8", ".vcf.gz"))) << "-t " << t;
    EXPECT_EQ(testutil::readFile(out(t, ".ext.vcf.gz")), testutil::readFile(out("8", ".ext.vcf.gz"))) << "-t " << t;
    EXPECT_EQ(testutil::readFile(out(t, ".bed")), testutil::readFile(out("8", ".bed"))) << "-t " << t;
  }
  // Shards of 5 kb cut blocks; the border merge joins them again.
  const std::string base = *dir_ / "small";
  const auto r = phase({"-t", "4", "--traverse_param", "5000/500"},
                       {"-v", input_, "--out_ext", base + ".ext.vcf.gz", "--out_bed", base + ".bed", base + ".vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vcfBody(base + ".vcf.gz"), vcfBody(out("8", ".vcf.gz")));
  EXPECT_EQ(testutil::readFile(base + ".bed"), testutil::readFile(out("8", ".bed")));
}

TEST_F(VariantPhaserRun, PhasedInputKeepsItsSites) {
  // '0|1' input is heterozygous like '0/1': the same sites are phased.
  ASSERT_EQ(runs()["8"].status, 0);
  const std::string vcf = *dir_ / "from_phased.vcf.gz";
  const auto r = phase({"-t", "2"}, {"-v", phasedInput_, vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(vcfRecords(vcfBody(vcf)) == vcfRecords(vcfBody(out("8", ".vcf.gz"))));
}

TEST_F(VariantPhaserRun, OnlyPassingSitesArePhased) {
  // chr1:18617 is phased with chr1:18533 from the calls as they are; with a
  // failed filter it is no site to phase and keeps its values.
  ASSERT_EQ(runs()["8"].status, 0);
  const auto phasedAt = [](const std::string& vcf, const std::string& where) {
    for (const std::string& r : vcfRecords(vcfBody(vcf)))
      if (site(r) == where) return sampleFields(r).count("PS") > 0;
    return false;
  };
  ASSERT_TRUE(phasedAt(out("8", ".vcf.gz"), "chr1:18617"));
  const std::string filtered = *dir_ / "filtered.vcf.gz";
  shell("bcftools view " + input_ + " | awk 'BEGIN{OFS=\"\\t\"} $1 == \"chr1\" && $2 == 18617 {$7 = \"LowQual\"} {print}' "
        "| bgzip > " + filtered + " && tabix -f " + filtered);
  const std::string vcf = *dir_ / "filtered.out.vcf.gz";
  const auto r = phase({}, {"-v", filtered, vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(phasedAt(vcf, "chr1:18617"));
}

TEST_F(VariantPhaserRun, RecordsWithoutPhaseKeepTheirValues) {
  // chrM:1-3 has no reads: nothing there is phased.
  const std::string vcf = *dir_ / "hand.vcf";
  testutil::writeFile(vcf,
                      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=150000>\n##contig=<ID=chr2,length=100000>\n"
                      "##contig=<ID=chrM,length=16569>\n"
                      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                      "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"p\">\n"
                      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"a\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n"
                      "chrM\t1\t.\tA\tG\t.\tPASS\t.\tAD\t3,4\n"
                      "chrM\t2\t.\tT\tC\t.\tPASS\t.\tGT:PS:AD\t0|1:77:3,4\n"
                      "chrM\t3\t.\tC\tA\t.\tPASS\t.\tGT\t1|1\n");
  shell("bgzip -f " + vcf + " && tabix -f " + vcf + ".gz");
  const std::string outVcf = *dir_ / "hand.out.vcf.gz";
  const auto r = phase({}, {"-v", vcf + ".gz", outVcf});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = vcfRecords(vcfBody(outVcf));
  const std::vector<std::string> want = {"chrM\t1\t.\tA\tG\t.\tPASS\t.\tAD\t3,4",
                                         "chrM\t2\t.\tT\tC\t.\tPASS\t.\tGT:AD\t0/1:3,4",
                                         "chrM\t3\t.\tC\tA\t.\tPASS\t.\tGT\t1/1"};
  EXPECT_EQ(got, want);
}

TEST_F(VariantPhaserRun, RefusesBadSetupsLeavingNoOutput) {
  const std::string twoSamples = kTruth;
  const std::string foreign = *dir_ / "foreign.vcf";
  testutil::writeFile(foreign,
                      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n");
  shell("bgzip -f " + foreign + " && tabix -f " + foreign + ".gz");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--var_type", "MNP"}, "VariantPhaser: unknown variant type MNP"},
      {{"--ploidy", "0"}, "VariantPhaser: invalid ploidy 0"},
      {{"--ploidy", "3"}, "VariantPhaser: unsupported ploidy 3"},
      {{"--ploidy", "two"}, "invalid value \"two\" for option --ploidy"},
      {{"--call_conf", "high"}, "invalid value \"high\" for option --call_conf"},
      {{"--max_region_size", "1"}, "invalid max_region_size 1"},
      {{"--max_region_vars", "5"}, "VariantPhaser: unknown option"},
      {{"OUT2"}, "VariantPhaser: extra argument after output"},
      {{"NOVCF"}, "VariantPhaser: missing input file"},
      {{"-v", twoSamples}, "VariantPhaser: only support single sample in vcf"},
      {{"-v", foreign + ".gz"}, "are not compatible with the reference"},
  };
  for (const auto& k : cases) {
    testutil::TempDir outDir;
    std::vector<std::string> args;
    bool vcfGiven = false, noVcf = false;
    for (const std::string& a : k.args) vcfGiven = vcfGiven || a == "-v", noVcf = noVcf || a == "NOVCF";
    if (!vcfGiven && !noVcf) args = {"-v", input_};
    for (const std::string& a : k.args)
      if (a == "OUT2") args.push_back(outDir / "second.vcf.gz");
      else if (a != "NOVCF") args.push_back(a);
    args.insert(args.end(), {"--out_bed", outDir / "o.bed", outDir / "o.vcf.gz"});
    const auto r = phase({}, args);
    EXPECT_EQ(r.status, 1) << k.message;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << k.message << "\n" << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_TRUE(testutil::listing(outDir.path()).empty()) << k.message;
  }
}

TEST_F(VariantPhaserRun, TruncatedInputsFailNamingThem) {
  const std::string cutVcf = *dir_ / "cut.vcf.gz";
  shell("head -c 3000 " + input_ + " > " + cutVcf + " && cp " + input_ + ".tbi " + cutVcf + ".tbi");
  const std::string cutBam = *dir_ / "cut.bam";
  shell("head -c 200000 " + kSample1 + " > " + cutBam + " && cp " + kSample1 + ".bai " + cutBam + ".bai");
  // A FASTA cut short under its index: the bases of chr2 cannot be fetched.
  const std::string cutRef = *dir_ / "cut.fa";
  shell("head -c 100000 " + kRef + " > " + cutRef + " && cp " + kRef + ".fai " + cutRef + ".fai");
  const struct { std::string ref, bam, vcf, named; } cases[] = {
      {kRef, kSample1, cutVcf, cutVcf},
      {kRef, cutBam, input_, cutBam},
      {cutRef, kSample1, input_, cutRef},
  };
  for (const auto& k : cases) {
    testutil::TempDir outDir;
    std::vector<std::string> args = {kDriver, "-r", k.ref, "-i", k.bam, "--algo", "VariantPhaser", "-v", k.vcf,
                                      "--out_ext", outDir / "e.vcf.gz", "--out_bed", outDir / "o.bed",
                                      outDir / "o.vcf.gz"};
    const auto r = testutil::run(args, {{"VARQOLIN_TMPDIR", ""}});
    EXPECT_NE(r.status, 0) << k.named;
    EXPECT_NE(r.err.find(k.named), std::string::npos) << r.err;
    EXPECT_TRUE(testutil::listing(outDir.path()).empty()) << k.named;
  }
}

TEST_F(VariantPhaserRun, FullDiskFailsNamingTheBed) {
  if (!testutil::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testutil::TempDir outDir;
  const auto r = phase({}, {"-v", input_, "--out_bed", "/dev/full", outDir / "o.vcf.gz"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  EXPECT_TRUE(testutil::listing(outDir.path()).empty());
}

TEST_F(VariantPhaserRun, TaggedBedNamesEveryStretch) {
  ASSERT_EQ(runs()["8"].status, 0);
  const std::string bed = *dir_ / "tagged.bed";
  const auto r = phase({"-t", "2"}, {"-v", input_, "--out_bed", bed, "--output_bed_tag", "1", *dir_ / "tagged.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> words = {"PHASED", "UNPHASED", "LOWCOV", "PHASEBIAS", "POOR", "EXT_LOWCOV"};
  size_t phasedOnly = 0;
  for (const std::string& l : lines(testutil::readFile(bed))) {
    const auto f = fields(l);
    ASSERT_EQ(f.size(), 4u) << l;
    for (const std::string& w : fields(f[3], ',')) EXPECT_TRUE(words.count(w)) << l;
    phasedOnly += f[3] == "PHASED";
  }
  // Without tags only the plain phased stretches are listed.
  EXPECT_EQ(phasedOnly, lines(testutil::readFile(out("8", ".bed"))).size());
  EXPECT_EQ(quietTool("bedtools sort -i " + bed), testutil::readFile(bed));
}

// Reads of 20 kb with Q20 bases over sites one per 2.2 kb: a read spans at
// most nine, too few to phase it, and only the reads that also reach the
// sites one per kb on the other side are phased.  With 20 kb shards the
// engine of the shard beside the sparse stretch sees 10 kb past its end:
// its last region is flushed there with reads running past that edge, and
// those reads must still be scored on the input sites they carry beyond it,
// or the sparse stretch loses its phasing 10-19 kb from the nearest border.
// The stretch lies at the contig's start, and mirrored at its end.
TEST(VariantPhaserEdge, ReadsCutByTheOuterEdgeKeepTheirSitesBeyondIt) {
  for (const char* tool : {"samtools", "bgzip", "tabix"})
    if (!haveTool(tool)) GTEST_SKIP() << tool << " not installed";
  for (const bool mirrored : {false, true}) {
    testutil::TempDir dir;
    const uint32_t length = mirrored ? 80000 : 70000;
    uint32_t seed = 12345;
    std::string ref(length, 'A');
    for (char& c : ref) c = "ACGT"[((seed = (seed * 1103515245u + 12345u) & 0x7fffffffu) >> 16) & 3];
    std::vector<uint32_t> sites;
    for (uint32_t p = 1000; p < 30000; p += 2200) sites.push_back(p);
    for (uint32_t p = 30500; p < 60000; p += 1000) sites.push_back(p);
    if (mirrored) {
      for (uint32_t& p : sites) p = length - 1 - p;
      std::reverse(sites.begin(), sites.end());
    }
    auto altOf = [&](uint32_t p) { return "ACGT"[(std::string("ACGT").find(ref[p]) + 1) % 4]; };
    // Haplotype 1 carries the alternate base at every second site, from the
    // second on.
    std::string hap[2] = {ref, ref};
    for (size_t i = 0; i < sites.size(); ++i) hap[(i + 1) % 2][sites[i]] = altOf(sites[i]);

    std::string fasta = ">c1\n";
    for (uint32_t i = 0; i < length; i += 60) fasta += ref.substr(i, 60) + "\n";
    testutil::writeFile(dir / "ref.fa", fasta);
    // Reads every 2.5 kb on each haplotype, offset by half a step.
    std::vector<std::tuple<uint32_t, std::string, std::string>> reads;
    for (int h = 0; h < 2; ++h)
      for (uint32_t start = uint32_t(h) * 1250, k = 0; start < length - 1000; start += 2500, ++k)
        reads.emplace_back(start, "h" + std::to_string(h + 1) + "_" + std::to_string(k),
                           hap[h].substr(start, std::min<uint32_t>(20000, length - start)));
    std::sort(reads.begin(), reads.end());
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(length) + "\n@RG\tID:g\tSM:s\n";
    for (const auto& [start, name, seq] : reads)
      sam += name + "\t0\tc1\t" + std::to_string(start + 1) + "\t60\t" + std::to_string(seq.size()) +
             "M\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), '5') + "\tRG:Z:g\n";
    testutil::writeFile(dir / "reads.sam", sam);
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(length) +
                      ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n";
    for (uint32_t p : sites)
      vcf += "c1\t" + std::to_string(p + 1) + "\t.\t" + ref[p] + "\t" + altOf(p) + "\t50\tPASS\t.\tGT\t0/1\n";
    testutil::writeFile(dir / "calls.vcf", vcf);
    shell("cd " + dir.path() + " && samtools faidx ref.fa && samtools view -b -o reads.bam reads.sam 2>/dev/null && "
          "samtools index reads.bam && bgzip -f calls.vcf && tabix -f calls.vcf.gz");

    // Every site phased in one set, as the haplotypes hold them up to the
    // set's orientation, with and without shards.
    const std::string ps = " " + std::to_string(sites[0] + 1);
    auto truth = [&](size_t i, bool flipped) { return ((i % 2 == 0) != flipped ? "0|1" : "1|0") + ps; };
    for (const char* shards : {"", "20000/1000", "30000/1000"}) {
      std::vector<std::string> args = {kDriver, "-r", dir / "ref.fa", "-i", dir / "reads.bam", "-t", "2"};
      if (*shards) args.insert(args.end(), {"--traverse_param", shards});
      const std::string out = dir / (*shards ? std::string("sh") + shards[0] + ".vcf.gz" : "one.vcf.gz");
      args.insert(args.end(), {"--algo", "VariantPhaser", "-v", dir / "calls.vcf.gz", out});
      const auto r = testutil::run(args, {{"VARQOLIN_TMPDIR", ""}, {"dbgloc", ""}});
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<std::string> gts;
      for (const std::string& rec : vcfRecords(vcfBody(out))) {
        auto f = sampleFields(rec);
        gts.push_back(f["GT"] + " " + f["PS"]);
      }
      ASSERT_EQ(gts.size(), sites.size()) << shards;
      const bool flipped = gts[0] != truth(0, false);
      for (size_t i = 0; i < sites.size(); ++i)
        EXPECT_EQ(gts[i], truth(i, flipped)) << (mirrored ? "mirrored, " : "") << shards << " at " << sites[i] + 1;
    }
  }
}
}  // namespace

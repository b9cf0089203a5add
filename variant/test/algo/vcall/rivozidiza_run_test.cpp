// Rivozidiza end to end on the fixture samples: the same bytes whatever the
// threads, the assembly queue or the shards joined by --merge; bcftools
// reads every output without a word and agrees on normalisation and
// AC/AN/AF; the planted truth is found; gVCF records and blocks tile the
// intervals once; --given calls only given sites; the haplotype BAM passes
// samtools; tracing changes no output; failing inputs are named and leave
// nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "germline_testutil.h"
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
const std::string kTargets = kData + "/ref/targets.bed";

RunResult rivozidiza(const std::vector<std::string>& global, const std::vector<std::string>& algo,
                     const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> args{kDriver};
  args.insert(args.end(), global.begin(), global.end());
  args.push_back("--algo");
  args.push_back("Rivozidiza");
  args.insert(args.end(), algo.begin(), algo.end());
  return run(args, env);
}

std::vector<std::string> targetsOf(const std::string& bam) {
  return {"-r", kRef, "-i", bam, "--interval", kTargets};
}

// Empty when the texts are equal, else their first differing lines: a
// diff of two whole outputs would take the test's memory.
std::string firstDifference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  const auto la = testutil::lines(a), lb = testutil::lines(b);
  for (size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
    const std::string x = i < la.size() ? la[i] : "(end)", y = i < lb.size() ? lb[i] : "(end)";
    if (x != y) return "line " + std::to_string(i + 1) + ":\n  " + x + "\n  " + y;
  }
  return "differ";
}

void call(const std::vector<std::string>& global, std::vector<std::string> algo, const std::string& out) {
  algo.push_back(out);
  RunResult r = rivozidiza(global, algo);
  ASSERT_EQ(r.status, 0) << r.err;
}

// "chrom pos ref alt" keys of the records, the first ALT's genotype beside.
std::map<std::string, std::string> callsOf(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const std::string& rec : vcfRecords(body)) {
    const auto f = fields(rec);
    if (f[4] == "<NON_REF>") continue;
    std::string gt = f.size() > 9 ? fields(f[9], ':')[0] : "";
    std::replace(gt.begin(), gt.end(), '|', '/');  // phased or not, the same genotype
    for (const std::string& alt : fields(f[4], ','))
      if (alt != "<NON_REF>") out[f[0] + " " + f[1] + " " + f[3] + " " + alt] = gt;
  }
  return out;
}

// "chrom pos ref alt" of the SNV records of a VCF.
std::set<std::string> snvsOf(const std::string& path) {
  std::set<std::string> out;
  const std::string text = quietTool("bcftools view -H -v snps " + quote(path) + " | cut -f1,2,4,5");
  for (const std::string& line : testutil::lines(text)) out.insert(line);
  return out;
}

TEST(RivozidizaRun, SameBytesAtAnyThreadCountQueueAndShard) {
  testutil::TempDir dir;
  for (const char* mode : {"variant", "gvcf"}) {
    const std::vector<std::string> one = {"-r", kRef, "-i", kSample1};
    std::vector<std::string> first = one;
    first.insert(first.end(), {"--traverse_param", "25000"});
    call(first, {"--emit_mode", mode}, dir / "one.vcf.gz");
    const std::string body = vcfBody(dir / "one.vcf.gz");
    ASSERT_GT(vcfRecords(body).size(), 60u) << mode;
    const std::vector<std::vector<std::string>> variants{{"-t", "8", "--traverse_param", "25000"},
                                                         {"-t", "3", "--traverse_param", "25000/700"}};
    for (const auto& v : variants) {
      std::vector<std::string> g = one;
      g.insert(g.end(), v.begin(), v.end());
      call(g, {"--emit_mode", mode}, dir / "many.vcf.gz");
      EXPECT_EQ(firstDifference(vcfBody(dir / "many.vcf.gz"), body), "") << mode << " " << v[1];
    }
    std::vector<std::string> g = first;
    g.insert(g.end(), {"-t", "8"});
    call(g, {"--emit_mode", mode, "--assemble_qlen", "0"}, dir / "inline.vcf.gz");
    EXPECT_EQ(firstDifference(vcfBody(dir / "inline.vcf.gz"), body), "") << mode;

    // Shards of a distributed run with the same borders, joined.
    const char* shards[] = {"chr1:1-25000", "chr1:25001-150000,chr2:1-50000", "chr2:50001-100000,chrM"};
    std::vector<std::string> merge{kDriver, "--algo", "Rivozidiza", "--merge", dir / "joined.vcf.gz"};
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> sg = first;
      sg.insert(sg.end(), {"-t", "2", "--shard", shards[i]});
      const std::string part = dir / ("part" + std::to_string(i) + ".vcf.gz");
      call(sg, {"--emit_mode", mode}, part);
      merge.push_back(part);
    }
    RunResult m = run(merge);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(firstDifference(vcfBody(dir / "joined.vcf.gz"), body), "") << mode;
  }
}

// bcftools reads every output silently, finds no REF mismatch and computes
// our AC, AN and AF.
TEST(RivozidizaRun, BcftoolsAgrees) {
  testutil::TempDir dir;
  call({"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "4"}, {}, dir / "two.vcf.gz");
  const std::string out = dir / "two.vcf.gz";
  const std::string view = quietTool("bcftools view -H " + quote(out));
  ASSERT_GT(vcfRecords(view).size(), 60u);
  int status = 0;
  // -c e: a REF that differs from the reference is an error.
  quietTool("bcftools norm -c e -f " + quote(kRef) + " " + quote(out) + " -o /dev/null", &status,
            testutil::kBcftoolsNormSummary);
  EXPECT_EQ(status, 0);
  const std::string ours = quietTool("bcftools query -f '%CHROM %POS %INFO/AC %INFO/AN %INFO/AF\\n' " + quote(out));
  const std::string theirs = quietTool("bcftools +fill-tags " + quote(out) +
                                       " -- -t AC,AN,AF | bcftools query -f '%CHROM %POS %INFO/AC %INFO/AN "
                                       "%INFO/AF\\n'", &status);
  EXPECT_EQ(status, 0);
  // AF is printed with our decimals and bcftools' own: compare AC and AN
  // exactly, AF to the decimals we print.
  const auto a = testutil::lines(ours), b = testutil::lines(theirs);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fa = fields(a[i], ' '), fb = fields(b[i], ' ');
    ASSERT_EQ(fa.size(), 5u);
    EXPECT_EQ(fa[2], fb[2]) << a[i] << " | " << b[i];
    EXPECT_EQ(fa[3], fb[3]) << a[i] << " | " << b[i];
    const auto afa = fields(fa[4], ','), afb = fields(fb[4], ',');
    ASSERT_EQ(afa.size(), afb.size());
    for (size_t k = 0; k < afa.size(); ++k) EXPECT_NEAR(std::stod(afa[k]), std::stod(afb[k]), 0.0051) << a[i];
  }
}

// Inside the deep targets the planted sites of sample1 are called with
// their genotypes; few calls are not planted.
TEST(RivozidizaRun, FindsThePlantedVariantsInTheTargets) {
  testutil::TempDir dir;
  call(targetsOf(kSample1), {}, dir / "calls.vcf.gz");
  const std::string truthText =
      quietTool("bcftools view -s sample1 -c 1 -R " + quote(kTargets) + " " + quote(kTruth));
  const auto truth = callsOf(truthText);
  const auto calls = callsOf(quietTool("bcftools view -i 'QUAL>=30' " + quote(dir / "calls.vcf.gz")));
  ASSERT_GT(truth.size(), 40u);
  size_t found = 0, sameGt = 0;
  for (const auto& [key, gt] : truth) {
    auto it = calls.find(key);
    if (it == calls.end()) continue;
    ++found;
    sameGt += (gt == "1/0" ? "0/1" : gt) == it->second;
  }
  size_t planted = 0;
  for (const auto& [key, gt] : calls) planted += truth.count(key);
  // At 10x an assembly cannot thread reads through the fixture's longest
  // tandem repeats (a k-mer must be longer than the repeat and reads must
  // overlap by as much): a quarter of the planted sites lie in or beside
  // one.  At 30x every planted site of the chr20 set is found (the long
  // test rivozidiza_germline_set).
  EXPECT_GE(double(found), 0.7 * double(truth.size())) << found << " of " << truth.size();
  EXPECT_GE(double(sameGt), 0.95 * double(found)) << sameGt << " of " << found;
  EXPECT_GE(double(planted), 0.9 * double(calls.size())) << planted << " of " << calls.size();
}

// Records and reference blocks cover every base of the intervals exactly
// once, bcftools expands the blocks without a word, and the confident calls
// of a variant-mode run are in the gVCF with the same alleles.
TEST(RivozidizaRun, GvcfTilesTheIntervalsOnce) {
  testutil::TempDir dir;
  const std::string gvcf = dir / "s1.g.vcf.gz";
  call(targetsOf(kSample1), {"--emit_mode", "gvcf"}, gvcf);
  call(targetsOf(kSample1), {}, dir / "s1.vcf.gz");
  germline::expectTiling(gvcf, kTargets);
  quietTool("bcftools convert --gvcf2vcf -f " + quote(kRef) + " " + quote(gvcf) + " -o /dev/null");
  int status = 0;
  quietTool("bcftools norm -c e -f " + quote(kRef) + " " + quote(gvcf) + " -o /dev/null", &status,
            testutil::kBcftoolsNormSummary);
  EXPECT_EQ(status, 0);
  // Intervals with gaps inside active stretches, and small shards.
  const std::string gaps = dir / "gaps.bed";
  testutil::writeFile(gaps, "chr1\t21000\t21290\nchr1\t21300\t24000\nchr2\t60100\t60200\nchr2\t60210\t66400\n"
                            "chrM\t6000\t7100\n");
  for (const char* shards : {"1000000", "700"}) {
    call({"-r", kRef, "-i", kSample1, "--interval", gaps, "-t", "4", "--traverse_param", shards},
         {"--emit_mode", "gvcf"}, dir / "gaps.g.vcf.gz");
    germline::expectTiling(dir / "gaps.g.vcf.gz", gaps);
  }
  const auto inGvcf = callsOf(vcfBody(gvcf));
  const auto confident = callsOf(quietTool("bcftools view -i 'QUAL>=30' " + quote(dir / "s1.vcf.gz")));
  ASSERT_GT(confident.size(), 30u);
  size_t same = 0;
  for (const auto& [key, gt] : confident) {
    auto it = inGvcf.find(key);
    same += it != inGvcf.end() && it->second == gt;
  }
  // The fixture's one weakly supported second ALT (chr1:21297 G>A,C) passes
  // at the gVCF's confidence 0 and not at 30: 1/2 there, 1/1 here.  The
  // chr20 set checks the 99% on a thousand calls.
  EXPECT_GE(double(same), 0.95 * double(confident.size())) << same << " of " << confident.size();
}

// With --given every record is a given site, and every given site with
// reads gets one.
TEST(RivozidizaRun, GivenAllelesOnly) {
  testutil::TempDir dir;
  const std::string given = dir / "given.vcf.gz";
  quietTool("bcftools view -s sample1 -c 1 -R " + quote(kTargets) + " -Oz -o " + quote(given) + " " +
            quote(kTruth) + " && tabix -p vcf " + quote(given));
  call(targetsOf(kSample1), {"--given", given}, dir / "g.vcf.gz");
  const auto sites = callsOf(quietTool("bcftools view " + quote(given)));
  const auto calls = callsOf(vcfBody(dir / "g.vcf.gz"));
  ASSERT_FALSE(calls.empty());
  std::set<std::string> givenPositions;
  for (const auto& [key, gt] : sites) givenPositions.insert(key.substr(0, key.find(' ', key.find(' ') + 1)));
  for (const auto& [key, gt] : calls)
    EXPECT_TRUE(givenPositions.count(key.substr(0, key.find(' ', key.find(' ') + 1)))) << key;
  // A given site without a call has no read the caller may use (mapping
  // quality 20 or more) over it.
  std::set<std::string> calledPositions;
  for (const auto& [key, gt] : calls) calledPositions.insert(key.substr(0, key.find(' ', key.find(' ') + 1)));
  for (const std::string& site : givenPositions) {
    if (calledPositions.count(site)) continue;
    const auto f = fields(site, ' ');
    const std::string reads = quietTool("samtools view -c -q 20 " + quote(kSample1) + " " + f[0] + ":" + f[1] + "-" +
                                        f[1]);
    EXPECT_EQ(std::stoi(reads), 0) << "given site without a call: " << site;
  }
}

// The haplotype BAM: samtools reads and indexes it; every realigned read
// carries its region and haplotype, each pseudo-read one haplotype.
TEST(RivozidizaRun, HaplotypeBamPassesSamtools) {
  testutil::TempDir dir;
  const std::string bam = dir / "hap.bam";
  call({"-r", kRef, "-i", kSample1, "--interval", kTargets, "-t", "4", "--traverse_param", "3000"},
       {"--bam_output", bam}, dir / "c.vcf.gz");
  quietTool("samtools quickcheck " + quote(bam));
  quietTool("samtools index -o " + quote(dir / "check.bai") + " " + quote(bam));
  const std::string sam = quietTool("samtools view " + quote(bam));
  size_t haps = 0, reads = 0;
  std::set<std::string> zr;
  for (const std::string& line : testutil::lines(sam)) {
    const auto f = fields(line);
    if (f.size() < 11) continue;
    std::string zh, r;
    for (size_t i = 11; i < f.size(); ++i) {
      if (f[i].rfind("ZH:Z:", 0) == 0) zh = f[i].substr(5);
      if (f[i].rfind("ZR:Z:", 0) == 0) r = f[i].substr(5);
    }
    EXPECT_FALSE(zh.empty()) << line;
    if (f[0] == "HAPLOTYPE") {
      ++haps;
      EXPECT_TRUE(r.empty()) << line;
      EXPECT_LE(std::stoi(f[4]), 254) << line;
    } else {
      ++reads;
      EXPECT_TRUE(zr.insert(r).second) << "ZR twice: " << r;
      EXPECT_LE(std::stoi(f[4]), 254) << line;
    }
  }
  EXPECT_GT(haps, 10u);
  EXPECT_GT(reads, 100u);
  // picard reports only what the format implies: pseudo-reads flagged
  // first-of-pair without a pair, realigned reads whose mates are absent or
  // moved, and reads of two overlapping regions written once for each.
  const std::string picard = germline::picardProgram();
  if (!picard.empty()) {
    const std::vector<std::string> implied = {
        "INVALID_FLAG_FIRST_OF_PAIR", "INVALID_MATE_REF_INDEX",     "INVALID_UNPAIRED_MATE_REFERENCE",
        "MATE_NOT_FOUND",             "MISMATCH_MATE_ALIGNMENT_START", "MATES_ARE_SAME_END",
        "MISMATCH_FLAG_MATE_NEG_STRAND"};
    std::string report;
    for (const auto& [type, count] : germline::picardErrors(picard, bam, &report))
      EXPECT_NE(std::find(implied.begin(), implied.end(), type), implied.end()) << type << "\n" << report;
    EXPECT_TRUE(germline::picardCleanIgnoring(picard, bam, implied, report)) << report;
  }
  // The same BAM at one thread and one shard.
  call({"-r", kRef, "-i", kSample1, "--interval", kTargets, "-t", "1"}, {"--bam_output", dir / "one.bam"},
       dir / "c1.vcf.gz");
  EXPECT_EQ(firstDifference(quietTool("samtools view " + quote(dir / "one.bam")), sam), "");
}

// chrM is homoplasmic: at ploidy 1 the planted sites are called as their
// ALT.  Three of its 21 sites are left to a deeper run: an insertion with 3
// reads and two 4-base changes of short tandem repeats with 7 reads each,
// too few to thread a k-mer longer than the repeat.
TEST(RivozidizaRun, HaploidChrM) {
  testutil::TempDir dir;
  call({"-r", kRef, "-i", kSample1, "--interval", "chrM"}, {"--ploidy", "1"}, dir / "m.vcf.gz");
  const auto truth = callsOf(quietTool("bcftools view -s sample1 -c 1 -r chrM " + quote(kTruth)));
  const auto calls = callsOf(vcfBody(dir / "m.vcf.gz"));
  ASSERT_GT(truth.size(), 5u);
  size_t found = 0;
  for (const auto& [key, gt] : truth) {
    auto it = calls.find(key);
    if (it != calls.end()) found += it->second == "1";
  }
  EXPECT_GE(double(found), 0.8 * double(truth.size())) << found << " of " << truth.size();
}

// --sample calls the named samples only, in the order named: one sample of
// two inputs gives the records of that sample's input alone.
TEST(RivozidizaRun, SampleSelectsAndOrders) {
  testutil::TempDir dir;
  const std::vector<std::string> both{"-r", kRef, "-i", kSample1, "-i", kSample2, "--interval", kTargets};
  call(both, {"--sample", "sample2,sample1"}, dir / "21.vcf.gz");
  const std::string header = quietTool("bcftools view -h " + quote(dir / "21.vcf.gz") + " | tail -1");
  EXPECT_NE(header.find("FORMAT\tsample2\tsample1\n"), std::string::npos) << header;
  call(both, {"--sample", "sample2"}, dir / "2.vcf.gz");
  call(targetsOf(kSample2), {}, dir / "alone.vcf.gz");
  const std::string two = vcfBody(dir / "2.vcf.gz");
  ASSERT_GT(vcfRecords(two).size(), 10u);
  EXPECT_EQ(firstDifference(two, vcfBody(dir / "alone.vcf.gz")), "");
}

// The feature-graph assembler, chosen by mode 2 or by regions as deep as
// --resample_depth, finds the SNVs the read-threading assembler finds; given
// alleles are still assembled by the read-threading assembler.
TEST(RivozidizaRun, FeatureGraphAssemblerCalls) {
  testutil::TempDir dir;
  const std::vector<std::string> g{"-r", kRef, "-i", kSample1, "--interval", "chrM", "-t", "4"};
  call(g, {}, dir / "kmer.vcf.gz");
  const std::set<std::string> kmer = snvsOf(dir / "kmer.vcf.gz");
  ASSERT_GT(kmer.size(), 5u);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--assemble_mode", "2"}, std::vector<std::string>{"--resample_depth", "5"}}) {
    SCOPED_TRACE(options[0] + " " + options[1]);
    call(g, options, dir / "feature.vcf.gz");
    const std::set<std::string> feature = snvsOf(dir / "feature.vcf.gz");
    size_t shared = 0;
    for (const std::string& v : kmer) shared += feature.count(v);
    EXPECT_GE(double(shared), 0.9 * double(kmer.size())) << shared << " of " << kmer.size();
  }
  const std::string given = dir / "given.vcf.gz";
  quietTool("bcftools view -s sample1 -c 1 -r chrM -Oz -o " + quote(given) + " " + quote(kTruth) + " && tabix -p vcf " +
            quote(given));
  call({"-r", kRef, "-i", kSample1, "--interval", "chrM"}, {"--assemble_mode", "2", "--given", given},
       dir / "g.vcf.gz");
}

// Bit 8 of the mode puts the multi-k-mer assembler in place of the
// read-threading one: it finds the SNVs the read-threading assembler
// finds, with either CIGAR mode, with quiet-locus masking and with reads
// down-sampled, and its output is the same at any thread count.
TEST(RivozidizaRun, MultiKmerAssemblerCalls) {
  testutil::TempDir dir;
  const std::vector<std::string> one{"-r", kRef, "-i", kSample1, "-t", "1"};
  std::vector<std::string> eight = one;
  eight.back() = "8";
  call(eight, {}, dir / "kmer.vcf.gz");
  const std::set<std::string> kmer = snvsOf(dir / "kmer.vcf.gz");
  ASSERT_GT(kmer.size(), 40u);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--assemble_mode", "8"}, std::vector<std::string>{"--assemble_mode", "9"},
        std::vector<std::string>{"--assemble_mode", "8", "--coalign_hap", "1"},
        std::vector<std::string>{"--assemble_mode", "8", "--clean_nocall_base", "1"},
        // Shallow enough a target that the fixture's deeper regions are
        // down-sampled.
        std::vector<std::string>{"--assemble_mode", "8", "--expect_dcov_MK", "15"}}) {
    const std::string what = options.size() > 2 ? options[2] : options[1];
    SCOPED_TRACE(what);
    call(one, options, dir / "mk1.vcf.gz");
    const std::set<std::string> found = snvsOf(dir / "mk1.vcf.gz");
    size_t shared = 0;
    for (const std::string& v : kmer) shared += found.count(v);
    EXPECT_GE(double(shared), 0.9 * double(kmer.size())) << shared << " of " << kmer.size();
    call(eight, options, dir / "mk8.vcf.gz");
    EXPECT_EQ(firstDifference(vcfBody(dir / "mk8.vcf.gz"), vcfBody(dir / "mk1.vcf.gz")), "");
  }
  // Its trace goes to standard error only.
  call(one, {"--assemble_mode", "8"}, dir / "plain.vcf.gz");
  RunResult traced =
      rivozidiza(one, {"--assemble_mode", "8", dir / "traced.vcf.gz"}, {{"dbgloc", "chr2:60001-64000#31"}});
  ASSERT_EQ(traced.status, 0) << traced.err.substr(0, 2000);
  EXPECT_NE(traced.err.find("MultiKmerAssembler::runLocalAssembly_ minDp="), std::string::npos);
  // Which haplotypes hold each sequence, and the cover table under its header.
  EXPECT_NE(traced.err.find("read clips matching haps:\nref:0-"), std::string::npos);
  const std::regex table("\nTotal \\d+ unmatched reads\np_cover\tp_distinct\to_distinct\to_cover\n"
                         "(\\d+\t){4}bases=[ACGT]+,len=\\d+,GenomeLoc=chr2:");
  EXPECT_TRUE(std::regex_search(traced.err, table));
  // The smallest of the k-mer sizes 10 and 25, and only that one, threads.
  EXPECT_NE(traced.err.find("Converted PathGraph_K10_"), std::string::npos);
  EXPECT_EQ(traced.err.find("Converted PathGraph_K25_"), std::string::npos);
  EXPECT_EQ(firstDifference(vcfBody(dir / "traced.vcf.gz"), vcfBody(dir / "plain.vcf.gz")), "");
  // Given alleles are assembled with k-mers whatever the mode.
  const std::string given = dir / "given.vcf.gz";
  quietTool("bcftools view -s sample1 -c 1 -Oz -o " + quote(given) + " " + quote(kTruth) + " && tabix -p vcf " +
            quote(given));
  call(one, {"--assemble_mode", "10", "--given", given}, dir / "g.vcf.gz");
  const std::set<std::string> called = snvsOf(dir / "g.vcf.gz"), offered = snvsOf(given);
  EXPECT_FALSE(called.empty());
  for (const std::string& v : called) EXPECT_TRUE(offered.count(v)) << v;
}

// dbgloc traces to standard error only: the output is the same.
TEST(RivozidizaRun, TracingChangesNoOutput) {
  testutil::TempDir dir;
  const std::vector<std::string> g{"-r", kRef, "-i", kSample1, "--interval", "chr2:60001-64000", "-t", "4"};
  call(g, {}, dir / "plain.vcf.gz");
  std::vector<std::string> algo{dir / "traced.vcf.gz"};
  RunResult r = rivozidiza(g, algo, {{"dbgloc", "chr2:60001-64000#31"}});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("@chr2:"), std::string::npos);
  EXPECT_NE(r.err.find("refHaplotype : "), std::string::npos);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(firstDifference(vcfBody(dir / "traced.vcf.gz"), vcfBody(dir / "plain.vcf.gz")), "");
}

// A truncated BAM and a reference that cannot be read fail naming the
// file; nothing is left under the output name or beside it.
TEST(RivozidizaRun, FailingInputsAreNamed) {
  testutil::TempDir in, out;
  const std::vector<germline::FailingInput> cases = germline::failingInputs(in);

  for (const char* mode : {"variant", "gvcf"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.named + " " + mode);
      RunResult r = rivozidiza(c.global, {"--emit_mode", mode, "--bam_output", out / "h.bam", out / "c.vcf.gz"});
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
      EXPECT_TRUE(std::filesystem::is_empty(out.path())) << "left behind in " << out.path();
    }
  }
}

}  // namespace

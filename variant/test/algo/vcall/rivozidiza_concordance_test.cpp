// Rivozidiza against truth sets and its peers: the benchmark SNVs of
// freebayes-tiny, the sites of NA12878_small that bcftools and freebayes
// both call, and the 1 Mb chr20 set (scripts/make-germline-set --chr20,
// made once and kept; the runs on it are the long test
// rivozidiza_germline_set): accuracy beside both peers
// (scripts/compare-germline), gVCF tiling and phasing (scripts/check-gvcf),
// and small shards, whose calls may differ from one shard's only near a
// seam.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "germline_testutil.h"
#include "testutil.h"

namespace {

using germline::kPython;
using germline::kScripts;
using testutil::fields;
using testutil::quote;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";

// Runs Rivozidiza; the output is bgzipped and indexed.
void callVariants(const std::string& ref, const std::string& bam, const std::vector<std::string>& global,
                  const std::vector<std::string>& options, const std::string& out) {
  std::vector<std::string> args{kDriver, "-r", ref, "-i", bam};
  args.insert(args.end(), global.begin(), global.end());
  args.push_back("--algo");
  args.push_back("Rivozidiza");
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(out);
  const testutil::RunResult run = testutil::run(args);
  ASSERT_EQ(run.status, 0) << run.err;
}

// "pos ref alt gt" of the records with QUAL >= minQual, by position.
std::map<std::string, std::string> sitesOf(const std::string& vcf, int minQual) {
  std::map<std::string, std::string> sites;
  const std::string text = testutil::quietTool("bcftools view -i 'QUAL>=" + std::to_string(minQual) + "' " +
                                               quote(vcf) + " | bcftools query -f '%POS %REF %ALT [%GT]\\n'");
  for (const std::string& line : testutil::lines(text)) {
    std::string key = line.substr(0, line.find(' '));
    std::string call = line.substr(line.find(' '));
    for (char& c : call) c = c == '|' ? '/' : char(std::toupper(static_cast<unsigned char>(c)));
    sites[key] = call;
  }
  return sites;
}

// ------------------------------------------------------------- real data

TEST(RivozidizaConcordance, FreebayesTinyBenchmarkSnvsWithGenotypes) {
  const std::string ref = testutil::realData("freebayes-tiny/q.fa");
  const std::string bam = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  const std::string truth = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.giab.vcf");
  VQ_SKIP_WITHOUT(ref, bam, truth);
  testutil::TempDir dir;
  const std::string out = dir / "out.vcf.gz";
  callVariants(ref, bam, {"-t", "4"}, {}, out);
  const germline::Score s = germline::score(ref, truth, out)["snv"];
  std::cout << germline::summary("Rivozidiza SNVs", s) << "\n";
  EXPECT_EQ(s.truth, 14);
  EXPECT_EQ(s.tp, 14) << s.listed;
  EXPECT_EQ(s.gtTp, 14) << s.listed;
  // The other calls, beside bcftools' (freebayes' when it is installed).
  const std::string bcf = dir / "bcftools.vcf.gz";
  ASSERT_EQ(testutil::runTool("bcftools mpileup -f " + quote(ref) + " " + quote(bam) +
                              " | bcftools call -mv -Oz -o " + quote(bcf))
                .status,
            0);
  const auto ours = sitesOf(out, 0), theirs = sitesOf(bcf, 0);
  std::set<std::string> truthPositions;
  for (const std::string& rec : testutil::vcfRecords(testutil::readFile(truth))) truthPositions.insert(fields(rec)[1]);
  std::cout << "calls outside the benchmark set (position: Rivozidiza | bcftools)\n";
  std::set<std::string> positions;
  for (const auto& [p, c] : ours) positions.insert(p);
  for (const auto& [p, c] : theirs) positions.insert(p);
  for (const std::string& p : positions) {
    if (truthPositions.count(p)) continue;
    const auto a = ours.find(p), b = theirs.find(p);
    std::cout << "  " << p << ":" << (a == ours.end() ? " -" : a->second) << " |"
              << (b == theirs.end() ? " -" : b->second) << "\n";
  }
}

// Every site that bcftools and freebayes both call alike with QUAL >= 30
// (normalised) is called with the same alleles; and with the same genotype,
// unless the reads that hold the whole site say otherwise: pileup callers
// count reads that end inside a repeat as reference, haplotypes do not
// (spanning_reads_oracle.py beside this file counts the reads holding either
// allele with its flanks).
TEST(RivozidizaConcordance, Na12878SmallSitesBothPeersCall) {
  const std::string ref = testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz");
  const std::string source = testutil::realData("nucleus/NA12878_small.bam");
  VQ_SKIP_WITHOUT(ref, source);
  if (!testutil::haveTool("freebayes")) GTEST_SKIP() << "freebayes is not installed";
  const std::string region = "chr20:9999000-10003000";
  testutil::TempDir dir;
  const std::string bam = dir / "in.bam";
  germline::na12878SmallCopy(ref, source, bam);
  const std::string ours = dir / "ours.vcf.gz", bcf = dir / "bcftools.vcf.gz", fb = dir / "freebayes.vcf.gz";
  callVariants(ref, bam, {"--interval", region}, {}, ours);
  ASSERT_EQ(testutil::runTool("bcftools mpileup -f " + quote(ref) + " -r " + region + " " + quote(bam) +
                              " | bcftools call -mv -Oz -o " + quote(bcf))
                .status,
            0);
  // freebayes reads only an uncompressed reference.
  const std::string plain = dir / "chr20.fa";
  ASSERT_EQ(testutil::runTool("samtools faidx " + quote(ref) + " chr20 > " + quote(plain) + " && samtools faidx " +
                              quote(plain))
                .status,
            0);
  ASSERT_EQ(testutil::runTool("freebayes -f " + quote(plain) + " -r " + region + " " + quote(bam) +
                              " | bgzip -c > " + quote(fb))
                .status,
            0);
  // "POS REF ALT" -> GT after bcftools norm -m -both, QUAL >= minQual.
  auto normalised = [&](const std::string& vcf, int minQual) {
    std::map<std::string, std::string> sites;
    const std::string text = testutil::runTool("bcftools view -i 'QUAL>=" + std::to_string(minQual) + "' " +
                                               quote(vcf) + " | bcftools norm -m -both -f " + quote(ref) +
                                               " | bcftools query -f '%POS %REF %ALT [%GT]\\n'")
                                 .out;
    for (std::string line : testutil::lines(text)) {
      for (char& c : line) c = c == '|' ? '/' : char(std::toupper(static_cast<unsigned char>(c)));
      const size_t gt = line.rfind(' ');
      sites[line.substr(0, gt)] = line.substr(gt + 1);
    }
    return sites;
  };
  const auto a = normalised(bcf, 30), b = normalised(fb, 30), mine = normalised(ours, 0);
  int both = 0, same = 0;
  std::string differ;
  for (const auto& [site, gt] : a) {
    auto it = b.find(site);
    if (it == b.end() || it->second != gt) continue;
    ++both;
    auto m = mine.find(site);
    ASSERT_NE(m, mine.end()) << "not called: " << site;
    if (m->second == gt) {
      ++same;
      continue;
    }
    const auto f = fields(site, ' ');
    const std::string count =
        testutil::runTool(kPython + " " + quote(std::string(VQ_TEST_ROOT_DIR) + "/algo/vcall/spanning_reads_oracle.py") +
                          " " + quote(ref) + " " + quote(bam) + " chr20 " + f[0] + " " + f[1] + " " + f[2])
            .out;
    int alt = -1, refReads = -1;
    std::sscanf(count.c_str(), "alt %d ref %d", &alt, &refReads);
    const bool homAlt = refReads == 0 && alt >= 10, het = refReads >= 2 && alt >= 2;
    EXPECT_TRUE((m->second == "1/1" && homAlt) || (m->second == "0/1" && het))
        << site << ": peers " << gt << ", Rivozidiza " << m->second << ", spanning reads " << count;
    differ += site + ": peers " + gt + ", Rivozidiza " + m->second + ", spanning reads " + count;
  }
  std::cout << "sites both peers call alike with QUAL >= 30: " << both << ", Rivozidiza the same: " << same << "\n"
            << differ;
  EXPECT_GE(both, 10);
}

// ------------------------------------------------------- the chr20 set

struct Chr20Set {
  std::string dir, ref, bam, truth;
};

const Chr20Set& chr20Set() {
  static const Chr20Set set = [] {
    Chr20Set s;
    int status = 0;
    const std::string out = testutil::shell(quote(kScripts + "/make-germline-set") + " --chr20 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    const auto lines = testutil::lines(out);
    s.dir = lines.empty() ? "" : lines.back();
    s.ref = s.dir + "/ref.fa";
    s.bam = s.dir + "/donor.bam";
    s.truth = s.dir + "/truth.vcf.gz";
    return s;
  }();
  return set;
}

// The set and the runs on it take minutes: they run as the long test
// rivozidiza_germline_set, which sets VQ_RIVOZIDIZA_SET_TESTS.
#define VQ_CHR20_SET_ONLY()                                                                               \
  do {                                                                                                    \
    const char* on = std::getenv("VQ_RIVOZIDIZA_SET_TESTS");                                              \
    if (!on || std::string(on) != "1") GTEST_SKIP() << "runs as the long test rivozidiza_germline_set";  \
    for (const char* tool : {"art_illumina", "bwa", "samtools", "bcftools", "bgzip", "tabix", "freebayes"}) \
      if (!testutil::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";                         \
    VQ_SKIP_WITHOUT(testutil::realData("nucleus/ucsc.hg19.chr20.unittest.fasta.gz"));                     \
  } while (0)

// SNV F1 >= 0.999, indel F1 >= 0.97 and above both peers', genotypes right
// for >= 99% of matches: compare-germline --check says whether each holds.
TEST(RivozidizaChr20Set, AtLeastAsAccurateAsBcftoolsAndFreebayes) {
  VQ_CHR20_SET_ONLY();
  const Chr20Set& set = chr20Set();
  testutil::TempDir dir;
  const std::string out = dir / "calls.vcf.gz";
  callVariants(set.ref, set.bam, {"-t", "8"}, {}, out);
  const testutil::ToolRun r = testutil::runTool(kPython + " " + quote(kScripts + "/compare-germline") +
                                                " --check --name Rivozidiza " + quote(set.dir) + " " + quote(out));
  std::cout << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The records outside a read length of every seam of 2 kb shards equal
// those of one shard; none twice; the gVCF tiles the contig once, its
// confident calls are the variant run's, and its phases follow the truth.
TEST(RivozidizaChr20Set, SmallShardsDifferOnlyNearSeamsAndGvcfTiles) {
  VQ_CHR20_SET_ONLY();
  const Chr20Set& set = chr20Set();
  testutil::TempDir dir;
  const int shard = 2000, readLength = 150;
  callVariants(set.ref, set.bam, {"-t", "8", "--traverse_param", "1000000"}, {}, dir / "one.vcf.gz");
  callVariants(set.ref, set.bam, {"-t", "8", "--traverse_param", std::to_string(shard)}, {}, dir / "small.vcf.gz");
  auto records = [](const std::string& path) {
    std::map<long, std::string> out;
    for (const std::string& rec : testutil::vcfRecords(testutil::vcfBody(path))) {
      const auto f = fields(rec);
      EXPECT_TRUE(out.emplace(std::stol(f[1]), rec).second) << "twice: " << rec;
    }
    return out;
  };
  const auto one = records(dir / "one.vcf.gz"), small = records(dir / "small.vcf.gz");
  ASSERT_GT(one.size(), 800u);
  auto nearSeam = [&](long pos) {
    const long offset = (pos - 1) % shard;
    return offset < readLength || offset >= shard - readLength;
  };
  size_t compared = 0;
  for (const auto& [pos, rec] : one) {
    if (nearSeam(pos)) continue;
    ++compared;
    auto it = small.find(pos);
    EXPECT_TRUE(it != small.end() && it->second == rec) << rec;
  }
  for (const auto& [pos, rec] : small) {
    if (!nearSeam(pos)) {
      EXPECT_TRUE(one.count(pos)) << "only with small shards: " << rec;
    }
  }
  EXPECT_GT(compared, 600u);

  const std::string gvcf = dir / "small.g.vcf.gz";
  callVariants(set.ref, set.bam, {"-t", "8", "--traverse_param", std::to_string(shard)}, {"--emit_mode", "gvcf"},
               gvcf);
  const testutil::ToolRun check =
      testutil::runTool(kPython + " " + quote(kScripts + "/check-gvcf") + " " + quote(gvcf) + " --fai " +
                        quote(set.ref + ".fai") + " --truth " + quote(set.truth));
  std::cout << check.out;
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const auto rate = check.out.find("switch rate ");
  ASSERT_NE(rate, std::string::npos) << check.out;
  EXPECT_LT(std::stod(check.out.substr(rate + 12)), 0.01);
  testutil::quietTool("bcftools convert --gvcf2vcf -f " + quote(set.ref) + " " + quote(gvcf) + " -o /dev/null");

  // Confident variant-mode calls are in the gVCF with their ALTs and GT.
  auto calls = [](const std::string& path, const char* filter) {
    std::set<std::string> out;
    const std::string text = testutil::quietTool("bcftools view " + std::string(filter) + " " + quote(path) +
                                                 " | bcftools query -f '%POS %REF %ALT [%GT]\\n'");
    for (std::string line : testutil::lines(text)) {
      for (const char* tail : {",<NON_REF>", " <NON_REF>"}) {
        const auto at = line.find(tail);
        if (at != std::string::npos) line.erase(at, std::string(tail).size());
      }
      for (char& c : line)
        if (c == '|') c = '/';
      out.insert(line);
    }
    return out;
  };
  const auto confident = calls(dir / "one.vcf.gz", "-i 'QUAL>=30'"), inGvcf = calls(gvcf, "");
  size_t found = 0;
  for (const std::string& c : confident) found += inGvcf.count(c);
  EXPECT_GE(double(found), 0.99 * double(confident.size())) << found << " of " << confident.size();
}

// Decompressed outputs are byte-identical at -t 1, -t 8 and with assembly
// done inline (--assemble_qlen 0).
TEST(RivozidizaChr20Set, SameBytesAtOneAndEightThreads) {
  VQ_CHR20_SET_ONLY();
  const Chr20Set& set = chr20Set();
  testutil::TempDir dir;
  callVariants(set.ref, set.bam, {"-t", "1", "--traverse_param", "100000"}, {}, dir / "t1.vcf.gz");
  callVariants(set.ref, set.bam, {"-t", "8", "--traverse_param", "100000"}, {}, dir / "t8.vcf.gz");
  callVariants(set.ref, set.bam, {"-t", "8", "--traverse_param", "100000"}, {"--assemble_qlen", "0"},
               dir / "q0.vcf.gz");
  const std::string t1 = testutil::vcfBody(dir / "t1.vcf.gz");
  EXPECT_TRUE(t1 == testutil::vcfBody(dir / "t8.vcf.gz"));
  EXPECT_TRUE(t1 == testutil::vcfBody(dir / "q0.vcf.gz"));
}

}  // namespace

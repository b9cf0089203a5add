// RivaVaveZU end to end on the longsv fixture (scripts/fixtures/longsv.sh):
// the calls against the planted truth, the output against bcftools and
// tabix, exactness over threads, step sizes and stages, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::fields;
using testutil::quote;
using testutil::shell;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kDir = testutil::fixture::kData + "/longsv";
const std::string kRef = kDir + "/ref.fa";
const std::string kReads = kDir + "/reads.bam";

testutil::RunResult callSv(const std::string& out, std::vector<std::string> global,
                           std::vector<std::string> options = {}, const std::string& reads = kReads) {
  std::vector<std::string> g{"-r", kRef, "-i", reads};
  g.insert(g.end(), global.begin(), global.end());
  options.push_back(out);
  return testutil::runAlgo(kDriver, g, "RivaVaveZU", options);
}

// One run shared by the tests that only read its output.
const std::string& referenceRun() {
  static testutil::TempDir dir;
  static const std::string path = dir / "sv.vcf.gz";
  static const testutil::RunResult r = callSv(path, {"-t", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

struct Sv {
  std::string chrom;
  int64_t pos;
  int64_t size;  // ALT length minus REF length
};

// Records of the input the read caches passed over without making reads of
// them, from the input's statistics line (BAMCACHE_DUMPSTAT); -1 without one.
long skippedRecords(const std::string& err) {
  const size_t at = err.find("stat: total ");
  long fills, seeks, fseeks, records, skipped = -1;
  if (at == std::string::npos ||
      std::sscanf(err.c_str() + at, "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld", &fills, &seeks, &fseeks,
                  &records, &skipped) != 5)
    return -1;
  return skipped;
}

std::vector<Sv> structuralVariants(const std::string& vcfText, int64_t minSize) {
  std::vector<Sv> out;
  for (const std::string& line : testutil::vcfRecords(vcfText)) {
    const std::vector<std::string> f = fields(line);
    if (f[4].find_first_of("[]<") != std::string::npos) continue;
    const int64_t size = int64_t(f[4].size()) - int64_t(f[3].size());
    if (f[7].find("KIND=INV") != std::string::npos || std::llabs(size) < minSize) continue;
    out.push_back(Sv{f[0], std::stoll(f[1]), size});
  }
  return out;
}

}  // namespace

TEST(RivaVaveZURun, FindsThePlantedVariants) {
  const std::string& out = referenceRun();
  const std::vector<Sv> truth = structuralVariants(shell("gzip -dc " + quote(kDir + "/truth.vcf.gz")), 50);
  const std::vector<Sv> calls = structuralVariants(testutil::vcfBody(out), 1);
  ASSERT_GE(truth.size(), 5u);
  for (const Sv& t : truth) {
    bool found = false;
    for (const Sv& c : calls)
      found = found || (c.chrom == t.chrom && std::llabs(c.pos - t.pos) <= 100 && (c.size > 0) == (t.size > 0) &&
                        std::llabs(c.size - t.size) * 10 <= std::llabs(t.size));
    EXPECT_TRUE(found) << t.chrom << ":" << t.pos << " size " << t.size;
  }
  EXPECT_LE(calls.size(), truth.size() + 1);
}

TEST(RivaVaveZURun, OutputPassesTheTools) {
  const std::string& out = referenceRun();
  testutil::quietTool("bcftools view " + quote(out) + " >/dev/null");
  // Every REF agrees with the reference (norm exits non-zero at the first
  // that does not).
  testutil::quietTool("bcftools norm -c e -f " + quote(kRef) + " " + quote(out) + " -o /dev/null", nullptr,
                      testutil::kBcftoolsNormSummary);
  const std::string body = testutil::vcfBody(out);
  EXPECT_NE(body.find("##FORMAT=<ID=PID"), std::string::npos);
  EXPECT_NE(body.find("\tFORMAT\tsim\n"), std::string::npos);
  const size_t records = testutil::vcfRecords(body).size();
  EXPECT_EQ(testutil::lines(testutil::quietTool("tabix " + quote(out) + " chr1 chr2")).size(), records);
  // The BAM with soft-clipped supplementary records gives the same events.
  testutil::TempDir dir;
  ASSERT_EQ(callSv(dir / "y.vcf.gz", {"-t", "2"}, {}, kDir + "/reads.Y.bam").status, 0);
  const std::vector<Sv> a = structuralVariants(body, 50), b = structuralVariants(testutil::vcfBody(dir / "y.vcf.gz"), 50);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::make_tuple(a[i].chrom, a[i].pos, a[i].size), std::make_tuple(b[i].chrom, b[i].pos, b[i].size));
}

TEST(RivaVaveZURun, SameRecordsWhateverTheThreadsAndShards) {
  const std::string expected = testutil::vcfBody(referenceRun());
  testutil::TempDir dir;
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "1", "--traverse_param", "5000"}, {"-t", "4", "--traverse_param", "17000"}};
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string out = dir / ("r" + std::to_string(i) + ".vcf.gz");
    const testutil::RunResult r = callSv(out, runs[i]);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::vcfBody(out), expected) << runs[i][1];
  }
}

// The walk keeps only each read's alignment for this algorithm; beside one
// that reads every base's quality, the reads stay whole for both, and each
// output is the one of its algorithm alone.
TEST(RivaVaveZURun, BesideAnAlgorithmReadingQualities) {
  const std::string expected = testutil::vcfBody(referenceRun());
  testutil::TempDir dir;
  const std::string alone = dir / "alone.txt", beside = dir / "beside.txt", out = dir / "sv.vcf.gz";
  const std::vector<std::string> global{kDriver, "-r", kRef, "-i", kReads, "-t", "2"};
  std::vector<std::string> args = global;
  args.insert(args.end(), {"--algo", "MeanQualityByCycle", alone});
  ASSERT_EQ(testutil::run(args).status, 0);
  args = global;
  args.insert(args.end(), {"--algo", "RivaVaveZU", out, "--algo", "MeanQualityByCycle", beside});
  const testutil::RunResult r = testutil::run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::vcfBody(out), expected);
  // The first line is the command line.
  auto body = [](const std::string& path) {
    const std::string text = testutil::readFile(path);
    return text.substr(std::min(text.size(), text.find('\n') + 1));
  };
  EXPECT_GT(body(alone).size(), 100u);
  EXPECT_EQ(body(alone), body(beside));
}

TEST(RivaVaveZURun, StagesOneAtATimeGiveTheOnePassCalls) {
  const std::string expected = testutil::vcfBody(referenceRun());
  testutil::TempDir dir;
  const std::string sig = dir / "s.txt", cand = dir / "c.txt", out = dir / "staged.vcf.gz";
  ASSERT_EQ(callSv(out, {"-t", "2"}, {"--stage", "0", "--signature", sig}).status, 0);
  EXPECT_FALSE(testutil::exists(out));
  EXPECT_TRUE(testutil::exists(sig + ".align"));
  ASSERT_EQ(callSv(out, {"-t", "2"}, {"--stage", "1", "--signature", sig, "--candidate", cand}).status, 0);
  EXPECT_FALSE(testutil::exists(out));
  const testutil::RunResult r = callSv(out, {"-t", "3"}, {"--stage", "2", "--candidate", cand});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::vcfBody(out), expected);
  EXPECT_TRUE(testutil::exists(cand + ".call"));
  // The walk of a run that starts from a stage's file makes no read of the
  // records inside its shards, which it once held to the contig's end: all
  // but a few of the fixture's 240 records are passed over beyond what a
  // one-pass run passes over.
  const std::vector<std::string> run{kDriver, "-r", kRef, "-i", kReads, "-t", "3", "--algo", "RivaVaveZU"};
  std::vector<std::string> staged = run, onePass = run;
  staged.insert(staged.end(), {"--stage", "2", "--candidate", cand, dir / "again.vcf.gz"});
  onePass.push_back(dir / "one.vcf.gz");
  const testutil::RunResult s2 = testutil::run(staged, {{"BAMCACHE_DUMPSTAT", "1"}});
  const testutil::RunResult s1 = testutil::run(onePass, {{"BAMCACHE_DUMPSTAT", "1"}});
  ASSERT_EQ(s2.status, 0) << s2.err;
  ASSERT_EQ(s1.status, 0) << s1.err;
  EXPECT_GE(skippedRecords(s1.err), 0) << s1.err;
  EXPECT_GE(skippedRecords(s2.err), skippedRecords(s1.err) + 200) << s2.err;
  // A debug run writes the same intermediate files, CID and RID defined.
  const std::string dsig = dir / "ds.txt", dcand = dir / "dc.txt", dout = dir / "debug.vcf.gz";
  ASSERT_EQ(callSv(dout, {"-t", "2"}, {"--debug", "1", "--signature", dsig, "--candidate", dcand}).status, 0);
  EXPECT_EQ(testutil::readFile(dsig), testutil::readFile(sig));
  EXPECT_EQ(testutil::readFile(dsig + ".align"), testutil::readFile(sig + ".align"));
  EXPECT_EQ(testutil::readFile(dcand), testutil::readFile(cand));
  EXPECT_EQ(testutil::readFile(dcand + ".call"), testutil::readFile(cand + ".call"));
  testutil::quietTool("bcftools view " + quote(dout) + " >/dev/null");
  EXPECT_NE(testutil::vcfBody(dout).find(";CID="), std::string::npos);
}

namespace {

// A breakend record as (chrom, pos, piece before it, mate chrom, mate pos,
// mate's piece before it); false for other records.
struct Junction {
  std::string chrom, mateChrom;
  int64_t pos = 0, matePos = 0;
  bool forward = false, mateForward = false;
};
bool parseJunction(const std::string& line, Junction& j) {
  const std::vector<std::string> f = fields(line);
  const size_t open = f[4].find_first_of("[]");
  if (open == std::string::npos) return false;
  const size_t close = f[4].find(f[4][open], open + 1);
  const std::string mate = f[4].substr(open + 1, close - open - 1);
  j.chrom = f[0];
  j.pos = std::stoll(f[1]);
  j.forward = open > 0;
  j.mateChrom = mate.substr(0, mate.rfind(':'));
  j.matePos = std::stoll(mate.substr(mate.rfind(':') + 1));
  j.mateForward = f[4][open] == ']';
  return true;
}
bool sameJunction(const Junction& a, const Junction& b) {
  auto near = [](const std::string& c1, int64_t p1, bool f1, const std::string& c2, int64_t p2, bool f2) {
    return c1 == c2 && std::llabs(p1 - p2) <= 100 && f1 == f2;
  };
  return (near(a.chrom, a.pos, a.forward, b.chrom, b.pos, b.forward) &&
          near(a.mateChrom, a.matePos, a.mateForward, b.mateChrom, b.matePos, b.mateForward)) ||
         (near(a.chrom, a.pos, a.forward, b.mateChrom, b.matePos, b.mateForward) &&
          near(a.mateChrom, a.matePos, a.mateForward, b.chrom, b.pos, b.forward));
}

}  // namespace

TEST(RivaVaveZURun, BreakendsOfTheInversionAndTheTranslocation) {
  testutil::TempDir dir;
  const std::string out = dir / "bnd.vcf.gz", again = dir / "bnd1.vcf.gz";
  ASSERT_EQ(callSv(out, {"-t", "3"}, {"--ignore_bnd", "0"}).status, 0);
  ASSERT_EQ(callSv(again, {"-t", "1", "--traverse_param", "9000"}, {"--ignore_bnd", "0"}).status, 0);
  EXPECT_EQ(testutil::vcfBody(again), testutil::vcfBody(out));
  testutil::quietTool("bcftools norm -c e -f " + quote(kRef) + " " + quote(out) + " -o /dev/null", nullptr,
                      testutil::kBcftoolsNormSummary);
  std::vector<Junction> calls, truth;
  Junction j;
  for (const std::string& line : testutil::vcfRecords(testutil::vcfBody(out)))
    if (parseJunction(line, j)) calls.push_back(j);
  for (const std::string& line : testutil::vcfRecords(testutil::readFile(kDir + "/truth.bnd.vcf")))
    if (parseJunction(line, j)) truth.push_back(j);
  ASSERT_EQ(truth.size(), 8u);  // two sides of two junctions each, inversion and translocation
  for (const Junction& t : truth) {
    bool found = false;
    for (const Junction& c : calls) found = found || sameJunction(c, t);
    EXPECT_TRUE(found) << t.chrom << ":" << t.pos << " - " << t.mateChrom << ":" << t.matePos;
  }
}

// The haplotype BAM: the same records at any thread count and shard size,
// the VCF of the run without it, one pseudo-read per haplotype of every
// region called, ZH on every record, and a file the tools accept.
TEST(RivaVaveZURun, HaplotypeBam) {
  const std::string expected = testutil::vcfBody(referenceRun());
  testutil::TempDir dir;
  const std::vector<std::vector<std::string>> runs = {{"-t", "1"}, {"-t", "8", "--traverse_param", "5000"}};
  std::string first;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string out = dir / ("r" + std::to_string(i) + ".vcf.gz"), bam = dir / ("h" + std::to_string(i) + ".bam");
    const testutil::RunResult r = callSv(out, runs[i], {"--bam_output", bam});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::vcfBody(out), expected) << runs[i][1];
    testutil::quietTool("samtools quickcheck " + quote(bam));
    testutil::quietTool("samtools index " + quote(bam) + " " + quote(bam + ".csi"));
    const std::string records = testutil::quietTool("samtools view " + quote(bam));
    if (i > 0) {
      EXPECT_EQ(records, first) << runs[i][1];
      continue;
    }
    first = records;
    EXPECT_NE(testutil::quietTool("samtools view -H " + quote(bam)).find("@PG\tID:varqolin-RivaVaveZU\t"),
              std::string::npos);
    // Region (contig and ZH's "A<start>_<end>") -> haplotype pseudo-reads.
    std::map<std::string, std::set<long>> haplotypes;
    std::map<std::string, std::set<long>> realigned;
    std::map<std::string, long> supporting;  // reads realigned to a haplotype of the region
    size_t reads = 0;
    for (const std::string& line : testutil::lines(records)) {
      const std::vector<std::string> f = fields(line);
      ASSERT_GE(f.size(), 12u) << line;
      std::string zh;
      bool rg = false;
      for (size_t k = 11; k < f.size(); ++k) {
        if (f[k].rfind("ZH:Z:", 0) == 0) zh = f[k].substr(5);
        rg = rg || f[k] == "RG:Z:sim";
      }
      const size_t h = zh.rfind("_H");
      ASSERT_TRUE(zh.size() > 1 && zh[0] == 'A' && h != std::string::npos) << line;
      const std::string region = f[2] + ":" + zh.substr(1, h - 1);
      const long index = std::stol(zh.substr(h + 2));
      if (f[0] == "HAPLOTYPE") {
        EXPECT_EQ(f[1], "64") << line;
        EXPECT_EQ(f[4], "60") << line;
        EXPECT_TRUE(haplotypes[region].insert(index).second) << "twice: " << line;
        EXPECT_EQ(f[3], std::to_string(std::stol(zh.substr(1)) + 1)) << line;
      } else {
        ++reads;
        EXPECT_TRUE(rg) << line;
        EXPECT_NE(f[9], "*") << line;
        EXPECT_NE(f[10], "*") << line;
        realigned[region].insert(index);
        if (index >= 0) ++supporting[region];
      }
    }
    EXPECT_GT(reads, 10 * haplotypes.size());
    // Haplotypes 0 .. n-1 of every region, at most three; its reads name one
    // of them or -1.
    for (const auto& [region, indexes] : haplotypes) {
      EXPECT_EQ(*indexes.begin(), 0) << region;
      EXPECT_EQ(*indexes.rbegin(), long(indexes.size()) - 1) << region;
      EXPECT_LE(indexes.size(), 3u) << region;
      for (long k : realigned[region]) EXPECT_TRUE(k == -1 || indexes.count(k)) << region << " H" << k;
    }
    for (const auto& [region, indexes] : realigned) EXPECT_TRUE(haplotypes.count(region)) << region;
    // Every phased record's region (PID contig_start_end) is in the BAM, and
    // its allele depths count the reads realigned to the region's
    // haplotypes.
    size_t phased = 0;
    for (const std::string& line : testutil::vcfRecords(expected)) {
      const std::vector<std::string> f = fields(line);
      const std::vector<std::string> keys = fields(f[8], ':'), values = fields(f[9], ':');
      ASSERT_EQ(keys.size(), values.size()) << line;
      const size_t ad = size_t(std::find(keys.begin(), keys.end(), "AD") - keys.begin());
      ASSERT_LT(ad, keys.size()) << line;
      for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k] != "PID") continue;
        const std::vector<std::string> p = fields(values[k], '_');
        ASSERT_EQ(p.size(), 3u) << line;
        const std::string region = p[0] + ":" + p[1] + "_" + p[2];
        EXPECT_TRUE(haplotypes.count(region)) << line;
        long depth = 0;
        for (const std::string& d : fields(values[ad], ',')) depth += std::stol(d);
        EXPECT_EQ(depth, supporting[region]) << line;
        ++phased;
      }
    }
    EXPECT_GT(phased, 0u);
  }
  // Each BAM with its index, nothing left under a temporary name.
  const std::set<std::string> files{"h0.bam", "h0.bam.bai", "h0.bam.csi", "h1.bam", "h1.bam.bai", "h1.bam.csi",
                                    "r0.vcf.gz", "r0.vcf.gz.tbi", "r1.vcf.gz", "r1.vcf.gz.tbi"};
  EXPECT_EQ(testutil::listing(dir.path()), files);
}

TEST(RivaVaveZURun, Refusals) {
  testutil::TempDir dir;
  const std::string out = dir / "o.vcf.gz";
  // Reads of a second sample: the fixture's reads under another SM.
  const std::string other = dir / "other.bam";
  shell("samtools addreplacerg -m overwrite_all -r '@RG\\tID:other\\tSM:other' -o " + quote(other) + " " +
        quote(kReads) + " && samtools index " + quote(other));
  // A BAM cut short, its index intact.
  const std::string cut = dir / "cut.bam";
  shell("head -c 300000 " + quote(kReads) + " > " + quote(cut) + " && cp " + quote(kReads + ".bai") + " " +
        quote(cut + ".bai"));
  struct Case {
    std::vector<std::string> global, options;
    int status;
    std::string message;
  } cases[] = {
      {{}, {"--stage", "3"}, 1, "RivaVaveZU: invaid stage"},
      {{}, {"--stage", "-2"}, 1, "RivaVaveZU: invaid stage"},
      {{}, {"--min_map_qual", "256"}, 1, "svcollect: invalid min_map_qual 256"},
      {{}, {"--min_map_qual", "-1"}, 1, "svcollect: invalid min_map_qual -1"},
      {{}, {"--min_af", "x"}, 1, "RivaVaveZU: invalid min_af x, not a number"},
      {{}, {"--min_sv_size", "2x"}, 1, "RivaVaveZU: invalid min_sv_size 2x, not an integer"},
      {{}, {"--bogus", "1"}, 1, "RivaVaveZU: unknown option"},
      {{}, {"--debug", "1"}, 1, "RivaVaveZU: missing signature file"},
      {{}, {"--stage", "1", "--signature", "s.txt"}, 1, "RivaVaveZU: missing candidate file"},
      {{}, {"--stage", "0"}, 1, "RivaVaveZU: missing signature file"},
      {{}, {"--stage", "2", "--candidate", "/nonexistent/c.txt"}, 1,
       "RivaVaveZU: Failed to open candidate file /nonexistent/c.txt"},
      {{}, {"--bam_output", "/nonexistent/h.bam"}, 1, "RivaVaveZU: cannot write output /nonexistent/h.bam"},
      {{"-i", other}, {}, 1, "RivaVaveZU: reads of several samples (sim, other)"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = callSv(out, c.global, c.options);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(out)) << c.message;
  }
  const testutil::RunResult r = callSv(out, {}, {}, cut);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(cut), std::string::npos) << r.err;
  EXPECT_FALSE(testutil::exists(out));
  // A reference cut short after its index was made: the region calls fail
  // naming it, never calling against missing bases.
  const std::string shortRef = dir / "short.fa";
  shell("head -c 100000 " + quote(kRef) + " > " + quote(shortRef) + " && cp " + quote(kRef + ".fai") + " " +
        quote(shortRef + ".fai"));
  const testutil::RunResult bad = testutil::runAlgo(kDriver, {"-r", shortRef, "-i", kReads}, "RivaVaveZU", {out});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("FASTA file " + shortRef), std::string::npos) << bad.err;
  EXPECT_FALSE(testutil::exists(out));
  const testutil::RunResult missing = testutil::runAlgo(kDriver, {"-r", kRef}, "RivaVaveZU", {out});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("RivaVaveZU: Missing bam input"), std::string::npos) << missing.err;
}

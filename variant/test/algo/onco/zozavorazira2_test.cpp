// ZOzavorazira2 run by the program on the somatic fixture, whose somatic and
// germline sites are known (data/somatic/truth.tsv): the planted sites'
// calls, the VCF checked by bcftools and tabix, the callable count against
// samtools depth, the same bytes at any thread count and across shard
// borders, panel and population lookups, and the messages of refused runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "algo/vcall/germline_testutil.h"
#include "algo/onco/somatic_fixture.h"
#include "testutil.h"

namespace {

using testutil::quote;
using testutil::RunResult;

using somatic::inMapq0Zone;
using somatic::kDriver;
using somatic::kNormal;
using somatic::kRef;
using somatic::kSomatic;
using somatic::kTumor;
using somatic::Site;
using somatic::truth;

RunResult call(const std::vector<std::string>& global, const std::vector<std::string>& options, bool normal = true,
                const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> args = {kDriver, "-r", kRef, "-i", kTumor};
  if (normal) args.insert(args.end(), {"-i", kNormal});
  args.insert(args.end(), global.begin(), global.end());
  args.insert(args.end(), {"--algo", "ZOzavorazira2", "--tumor_sample", "tumor"});
  if (normal) args.insert(args.end(), {"--normal_sample", "normal"});
  args.insert(args.end(), options.begin(), options.end());
  return testutil::run(args, env);
}

std::map<int, std::vector<std::string>> recordsByPos(const std::string& path) {
  std::map<int, std::vector<std::string>> out;
  for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(path))) {
    auto f = testutil::fields(l);
    out[std::stoi(f[1])] = f;
  }
  return out;
}

// One INFO value of a record's INFO column, "" when absent, "flag" for a flag.
std::string info(const std::string& column, const std::string& key) {
  for (const std::string& item : testutil::fields(column, ';')) {
    if (item == key) return "flag";
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
  }
  return "";
}

// A bgzipped, indexed sites VCF on the fixture's contig.
std::string sitesVcf(const testutil::TempDir& dir, const std::string& name, const std::vector<std::string>& records) {
  std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr2,length=100000>\n"
                     "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
                     "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const std::string& r : records) text += r + "\n";
  const std::string plain = dir / (name + ".vcf"), path = plain + ".gz";
  testutil::writeFile(plain, text);
  testutil::quietTool("bgzip -c " + quote(plain) + " > " + quote(path) + " && tabix -p vcf " + quote(path));
  return path;
}

class ZOzavorazira2Run : public ::testing::Test {
 protected:
  testutil::TempDir dir;
};

TEST_F(ZOzavorazira2Run, PairedRunCallsThePlantedSomaticSites) {
  const std::string vcf = dir / "out.vcf.gz";
  auto r = call({"-t", "8"}, {vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::quietTool("bcftools view " + quote(vcf) + " > /dev/null");
  const std::string norm = testutil::runTool("bcftools norm -c e -f " + quote(kRef) + " " + quote(vcf) +
                                             " -Ou -o /dev/null").err;
  EXPECT_NE(norm.find("total/split/realigned/skipped:"), std::string::npos) << norm;
  EXPECT_EQ(norm.find("REF_MISMATCH"), std::string::npos) << norm;
  EXPECT_NE(testutil::quietTool("tabix " + quote(vcf) + " chr2:61136-61136"), "");

  const std::string body = testutil::vcfBody(vcf);
  // Columns in byte order of the names: "normal" sorts before "tumor".
  EXPECT_NE(body.find("\tFORMAT\tnormal\ttumor\n"), std::string::npos);
  EXPECT_NE(body.find("##tumor_sample=tumor\n##normal_sample=normal\n"), std::string::npos);

  const auto records = recordsByPos(vcf);
  const std::vector<Site> sites = truth();
  std::set<int> planted;
  for (const Site& s : sites) {
    planted.insert(s.pos);
    SCOPED_TRACE(std::to_string(s.pos) + " " + s.kind);
    auto it = records.find(s.pos);
    if (s.kind == "somatic" && s.tumorFraction >= 0.15 && !inMapq0Zone(sites, s.pos)) {
      ASSERT_NE(it, records.end());
      EXPECT_EQ(it->second[4], s.alt);
      EXPECT_EQ(it->second[6], "PASS");
      // The tumour's allele fraction near the planted one.
      const auto tumor = testutil::fields(it->second[10], ':');
      EXPECT_NEAR(std::stod(tumor[2]), s.tumorFraction, 0.1) << it->second[10];
      EXPECT_GE(std::stod(info(it->second[7], "TLOD")), 3.0);
      EXPECT_GE(std::stod(info(it->second[7], "NLOD")), 2.2);
    }
    // The normal carries these: never somatic.
    if (s.kind == "germline" || s.kind == "normal_alt") {
      EXPECT_EQ(it, records.end());
    }
  }
  for (const auto& [pos, f] : records) EXPECT_TRUE(planted.count(pos)) << "unplanted call at " << pos;

  // Allele depths and strand counts as bcftools mpileup counts them (no
  // BAQ, no overlap correction, mapping quality 20, base quality 10), and
  // the orientation counts against its depths at base quality 20: within 2
  // reads or 5%, in a run that prunes the assembly graph by chain weight.
  // The default log-odds pruning drops the noise haplotypes, so a trimmed
  // region shrinks to its planted events' span; in clips that short a read
  // with two errors fails the well-modelled test and takes no part, which
  // bcftools cannot know: there each depth lies between 80% of bcftools'
  // and bcftools' own (plus the tolerance).
  const std::string weighted = dir / "weighted.vcf.gz";
  r = call({"-t", "8"}, {"--prune_factor", "2", weighted});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto weightedRecords = recordsByPos(weighted);
  ASSERT_EQ(weightedRecords.size(), records.size());
  for (const auto& [pos, f] : records) ASSERT_EQ(weightedRecords.count(pos), 1u) << pos;
  std::string called;
  for (const auto& [pos, f] : records) called += "chr2\t" + std::to_string(pos) + "\n";
  testutil::writeFile(dir / "sites.tsv", called);
  auto pileup = [&](int baseQuality) {
    return testutil::runTool("bcftools mpileup -B -x -q 20 -Q " + std::to_string(baseQuality) +
                             " -a AD,ADF,ADR -f " + quote(kRef) + " -T " + quote(dir / "sites.tsv") + " " +
                             quote(kTumor) + " " + quote(kNormal) +
                             " | bcftools query -f '%POS[\\t%AD:%ADF:%ADR]\\n'").out;
  };
  auto near = [](int expected, int got) { return std::abs(expected - got) <= std::max(2.0, 0.05 * expected); };
  auto numbers = [](const std::string& text) {
    std::vector<int> out;
    for (const std::string& v : testutil::fields(text, ',')) out.push_back(std::stoi(v));
    return out;
  };
  const auto q10 = testutil::lines(pileup(10)), q20 = testutil::lines(pileup(20));
  ASSERT_EQ(q10.size(), records.size());
  ASSERT_EQ(q20.size(), records.size());
  for (size_t i = 0; i < q10.size(); ++i) {
    const auto theirs = testutil::fields(q10[i]), theirs20 = testutil::fields(q20[i]);
    const auto& ours = weightedRecords.at(std::stoi(theirs[0]));
    const auto& byDefault = records.at(std::stoi(theirs[0]));
    const auto keys = testutil::fields(ours[8], ':');
    // bcftools columns: tumour then normal; ours: normal then tumour.
    for (const auto& [column, mine, mineByDefault] :
         {std::tuple{1, ours[10], byDefault[10]}, std::tuple{2, ours[9], byDefault[9]}}) {
      std::map<std::string, std::vector<int>> value;
      const auto parts = testutil::fields(mine, ':');
      for (size_t k = 0; k < keys.size(); ++k)
        if (keys[k] != "GT" && keys[k] != "AF") value[keys[k]] = numbers(parts[k]);
      const auto pile = testutil::fields(theirs[size_t(column)], ':');
      const auto ad = numbers(pile[0]), adf = numbers(pile[1]), adr = numbers(pile[2]);
      const auto ad20 = numbers(testutil::fields(theirs20[size_t(column)], ':')[0]);
      const int sb[4] = {adf[0], adr[0], adf[1], adr[1]};
      const auto defaultKeys = testutil::fields(byDefault[8], ':');
      const size_t adKey = size_t(std::find(defaultKeys.begin(), defaultKeys.end(), "AD") - defaultKeys.begin());
      ASSERT_LT(adKey, defaultKeys.size());
      const auto adByDefault = numbers(testutil::fields(mineByDefault, ':')[adKey]);
      for (size_t a = 0; a < 2; ++a) {
        EXPECT_LE(adByDefault[a], ad[a] + 2) << q10[i] << "\n" << mineByDefault;
        EXPECT_GE(adByDefault[a], 0.8 * ad[a]) << q10[i] << "\n" << mineByDefault;
        EXPECT_PRED2(near, ad[a], value["AD"][a]) << q10[i] << "\n" << mine;
        EXPECT_PRED2(near, ad20[a], value["F1R2"][a] + value["F2R1"][a]) << q20[i] << "\n" << mine;
      }
      for (size_t k = 0; k < 4; ++k) EXPECT_PRED2(near, sb[k], value["SB"][k]) << q10[i] << "\n" << mine;
    }
  }

  // Callable: positions where the two samples' depth (deletions counted,
  // mapping quality 20) reaches 10, as samtools depth counts them.
  const std::string depth = testutil::quietTool("samtools depth -a -J -Q 20 " + quote(kTumor) + " " + quote(kNormal) +
                                                " | awk '$3+$4>=10' | wc -l");
  const double expected = std::stod(depth);
  const auto stats = testutil::lines(testutil::readFile(vcf + ".stats"));
  ASSERT_GE(stats.size(), 2u);
  EXPECT_EQ(stats[0], "statistic\tvalue");
  ASSERT_EQ(stats[1].rfind("callable\t", 0), 0u) << stats[1];
  EXPECT_NEAR(std::stod(stats[1].substr(9)), expected, 0.01 * expected);
  EXPECT_GT(expected, 1000);
}

// Borders inside active regions (the first planted sites lie within 120
// bases of each other): each record comes from exactly one shard, and the
// joined parts equal the whole run, ".stats" included.  A given 400-base
// deletion across the first border makes a region longer than one piece, so
// that the shard before carries a chain of pieces past its end: the parts'
// haplotype BAMs, each sorted, still hold every record of the whole run's
// exactly once.
TEST_F(ZOzavorazira2Run, ShardsJoinedByMergeEqualTheWholeRun) {
  std::string deleted = testutil::quietTool("samtools faidx " + quote(kRef) + " chr2:61101-61500 | tail -n +2");
  deleted.erase(std::remove(deleted.begin(), deleted.end(), '\n'), deleted.end());
  ASSERT_EQ(deleted.size(), 400u);
  const std::string given =
      sitesVcf(dir, "long", {"chr2\t61101\t.\t" + deleted + "\t" + deleted.substr(0, 1) + "\t.\tPASS\t."});
  const std::string whole = dir / "whole.vcf.gz";
  auto w = call({"--traverse_param", "1000/100"}, {"--given", given, "--bam_output", whole + ".bam", whole});
  ASSERT_EQ(w.status, 0) << w.err;
  auto sortedRecords = [](const std::string& bam) {
    std::vector<std::string> out = testutil::lines(testutil::quietTool("samtools view " + quote(bam)));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> borders = {"chr1,chr2:1-61200", "chr2:61201-62440", "chr2:62441-100000,chrM"};
  std::vector<std::string> parts, partRecords;
  for (size_t i = 0; i < borders.size(); ++i) {
    parts.push_back(dir / ("part" + std::to_string(i) + ".vcf.gz"));
    const std::string bam = parts.back() + ".bam";
    auto r = call({"--shard", borders[i], "--traverse_param", "1000/100"},
                  {"--given", given, "--bam_output", bam, parts.back()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string indexed = "samtools quickcheck " + quote(bam) + " && samtools index " + quote(bam) + " && echo ok";
    EXPECT_EQ(testutil::quietTool(indexed), "ok\n");
    const auto records = sortedRecords(bam);
    partRecords.insert(partRecords.end(), records.begin(), records.end());
  }
  std::sort(partRecords.begin(), partRecords.end());
  const auto wholeRecords = sortedRecords(whole + ".bam");
  EXPECT_GT(wholeRecords.size(), 100u);
  EXPECT_TRUE(partRecords == wholeRecords) << partRecords.size() << " records in the parts, " << wholeRecords.size()
                                           << " in the whole run";
  std::vector<std::string> args = {"--merge", dir / "joined.vcf.gz"};
  args.insert(args.end(), parts.begin(), parts.end());
  auto m = testutil::runAlgo(kDriver, {}, "ZOzavorazira2", args);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(dir / "joined.vcf.gz")),
            testutil::vcfRecords(testutil::vcfBody(whole)));
  testutil::quietTool("bcftools view " + quote(dir / "joined.vcf.gz") + " > /dev/null");
  EXPECT_EQ(testutil::readFile(dir / "joined.vcf.gz.stats"), testutil::readFile(whole + ".stats"));

  // A part that would come out of order, or one without its ".stats", is
  // refused by name, and nothing is written.
  auto refused = [&](const std::vector<std::string>& given, const std::string& named) {
    std::vector<std::string> bad = {"--merge", dir / "bad.vcf.gz"};
    bad.insert(bad.end(), given.begin(), given.end());
    auto r = testutil::runAlgo(kDriver, {}, "ZOzavorazira2", bad);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(dir / "bad.vcf.gz"));
  };
  refused({parts[1], parts[0], parts[2]}, parts[0]);
  std::remove((parts[1] + ".stats").c_str());
  refused(parts, parts[1] + ".stats");
}

// The same VCF, ".stats" and haplotype BAM records at 1 and 8 threads and
// pair-HMM chunks of 0 and 50 clips, the second run tracing a stretch of
// somatic sites on standard error (dbgloc), and in one shard.  The haplotype
// BAM, over small shards whose seams cut active regions, is sorted and
// indexable, equals the one-shard run's, holds one pseudo-read per haplotype
// of each region and a ZR tag on every read, and picard finds in it only the
// errors the format implies.
TEST_F(ZOzavorazira2Run, SameBytesAtAnyThreadCountAndChunkWithAHaplotypeBam) {
  const std::string one = dir / "one.bam", many = dir / "many.bam";
  auto a = call({"-t", "1", "--traverse_param", "300/50"},
                {"--phmm_chunk_size", "0", "--bam_output", one, dir / "one.vcf.gz"});
  ASSERT_EQ(a.status, 0) << a.err;
  // Region headers, read dumps and the somatic scores.
  auto b = call({"-t", "8", "--traverse_param", "300/50"},
                {"--phmm_chunk_size", "50", "--bam_output", many, dir / "many.vcf.gz"}, true,
                {{"dbgloc", "chr2:61100-61300#259"}});
  ASSERT_EQ(b.status, 0) << b.err.substr(0, 2000);
  for (const char* traced : {"@chr2:", "Total tumor reads: ", "chr2:61136\nCalculated tumor LOD :\t"})
    EXPECT_NE(b.err.find(traced), std::string::npos) << traced;
  EXPECT_EQ(a.err.find("Calculated tumor LOD"), std::string::npos);
  EXPECT_EQ(testutil::vcfBody(dir / "one.vcf.gz"), testutil::vcfBody(dir / "many.vcf.gz"));
  EXPECT_EQ(testutil::readFile(dir / "one.vcf.gz.stats"), testutil::readFile(dir / "many.vcf.gz.stats"));
  EXPECT_FALSE(testutil::vcfRecords(testutil::vcfBody(dir / "one.vcf.gz")).empty());
  testutil::quietTool("samtools quickcheck " + quote(one) + " && samtools index " + quote(one));
  const std::string records = testutil::quietTool("samtools view " + quote(one));
  EXPECT_EQ(records, testutil::quietTool("samtools view " + quote(many)));
  // The small shards lose no region and double none: one shard writes the
  // same records.
  const std::string whole = dir / "whole.bam";
  auto c = call({"-t", "2"}, {"--bam_output", whole, dir / "whole.vcf.gz"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(testutil::vcfBody(dir / "whole.vcf.gz"), testutil::vcfBody(dir / "one.vcf.gz"));
  EXPECT_EQ(testutil::readFile(dir / "whole.vcf.gz.stats"), testutil::readFile(dir / "one.vcf.gz.stats"));
  EXPECT_EQ(records, testutil::quietTool("samtools view " + quote(whole)));
  std::map<std::string, std::set<std::string>> haplotypes;  // region -> haplotype tags
  size_t reads = 0, pseudo = 0;
  for (const std::string& l : testutil::lines(records)) {
    const auto f = testutil::fields(l);
    std::string zh, zr;
    for (size_t i = 11; i < f.size(); ++i) {
      if (f[i].rfind("ZH:Z:", 0) == 0) zh = f[i].substr(5);
      if (f[i].rfind("ZR:Z:", 0) == 0) zr = f[i].substr(5);
    }
    ASSERT_FALSE(zh.empty()) << l;
    if (f[0] == "HAPLOTYPE") {
      ++pseudo;
      const size_t h = zh.rfind("_H");
      EXPECT_TRUE(haplotypes[zh.substr(0, h)].insert(zh.substr(h)).second) << "second pseudo-read " << zh;
      EXPECT_TRUE(zr.empty()) << l;
    } else {
      ++reads;
      EXPECT_EQ(zr.rfind(zh + "_R", 0), 0u) << l;
    }
  }
  EXPECT_GT(haplotypes.size(), 5u);
  EXPECT_GT(reads, 10 * pseudo);
  const std::string picard = germline::picardProgram();
  if (picard.empty()) return;
  const std::vector<std::string> implied = {
      "INVALID_FLAG_FIRST_OF_PAIR", "INVALID_MATE_REF_INDEX",        "INVALID_UNPAIRED_MATE_REFERENCE",
      "MATE_NOT_FOUND",             "MISMATCH_MATE_ALIGNMENT_START", "MATES_ARE_SAME_END",
      "MISMATCH_FLAG_MATE_NEG_STRAND"};
  std::string report;
  for (const auto& [type, count] : germline::picardErrors(picard, one, &report))
    EXPECT_NE(std::find(implied.begin(), implied.end(), type), implied.end()) << type << "\n" << report;
}

// A tumour said to hold 5% foreign DNA: its allele depths lose that share
// where it can explain an allele, and the scores stay as they were.
TEST_F(ZOzavorazira2Run, ContaminationThinsDepthsNotScores) {
  const std::string clean = dir / "clean.vcf.gz", thinned = dir / "thinned.vcf.gz";
  ASSERT_EQ(call({}, {clean}).status, 0);
  auto r = call({}, {"--tumor_contamination_frac", "0.05", thinned});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto before = recordsByPos(clean), after = recordsByPos(thinned);
  ASSERT_EQ(before.size(), after.size());
  auto depths = [](const std::vector<std::string>& f) {
    const auto keys = testutil::fields(f[8], ':');
    const auto values = testutil::fields(f[10], ':');
    for (size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == "AD") {
        std::vector<int> out;
        for (const std::string& v : testutil::fields(values[k], ',')) out.push_back(std::stoi(v));
        return out;
      }
    return std::vector<int>();
  };
  int thinnedSites = 0;
  for (const auto& [pos, f] : before) {
    SCOPED_TRACE(pos);
    const auto& g = after.at(pos);
    for (const char* key : {"TLOD", "NLOD", "NALOD", "POPAF"}) EXPECT_EQ(info(f[7], key), info(g[7], key)) << key;
    EXPECT_EQ(testutil::fields(f[10], ':')[2], testutil::fields(g[10], ':')[2]);  // AF
    const auto a = depths(f), b = depths(g);
    const int total = a[0] + a[1], removed = total - b[0] - b[1];
    for (size_t i = 0; i < a.size(); ++i) EXPECT_LE(b[i], a[i]);
    // All of the share, or none when no removal makes the site less clear.
    EXPECT_TRUE(removed == 0 || removed == int(total * 0.05) || removed == int(total * 0.05) - 1) << removed;
    thinnedSites += removed > 0;
  }
  EXPECT_GT(thinnedSites, 3);
}

// Given alleles are called beside the assembled ones wherever reads reach
// them: a planted 5% site, a SNP, an insertion and a deletion no read
// carries (spliced into the haplotypes), and a record whose FILTER failed,
// which counts only with --given_include_all.
TEST_F(ZOzavorazira2Run, GivenAllelesBesideTheAssembledOnes) {
  auto bases = [](const std::string& region) {
    std::string out = testutil::quietTool("samtools faidx " + quote(kRef) + " " + region + " | tail -n +2");
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
  };
  const std::string anchor = bases("chr2:63300-63300"), deleted = bases("chr2:63400-63403");
  ASSERT_EQ(deleted.size(), 4u);
  const std::string given = sitesVcf(
      dir, "given",
      {"chr2\t62942\t.\tT\tA\t.\tPASS\t.", "chr2\t63300\t.\t" + anchor + "\t" + anchor + "AG\t.\tPASS\t.",
       "chr2\t63400\t.\t" + deleted + "\t" + deleted.substr(0, 1) + "\t.\tPASS\t.", "chr2\t63500\t.\tA\tG\t.\t.\t.",
       "chr2\t63768\t.\tG\tT\t.\tLowQual\t."});
  struct Case {
    std::vector<std::string> options;
    std::set<int> present, absent;
  } cases[] = {
      {{"--given", given}, {61136, 62942, 63300, 63400, 63500}, {63768}},
      {{"--given", given, "--given_include_all", "1"}, {61136, 62942, 63300, 63400, 63500, 63768}, {}},
  };
  for (const Case& c : cases) {
    testutil::TempDir run;
    std::vector<std::string> options = c.options;
    options.push_back(run / "out.vcf.gz");
    auto r = call({}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    testutil::quietTool("bcftools view " + quote(run / "out.vcf.gz") + " > /dev/null");
    const auto records = recordsByPos(run / "out.vcf.gz");
    for (int pos : c.present) EXPECT_TRUE(records.count(pos)) << pos;
    for (int pos : c.absent) EXPECT_FALSE(records.count(pos)) << pos;
    // The alleles no read carries: every tumour read supports REF.
    const std::map<int, std::string> unsupported = {{63300, anchor + "AG"}, {63400, deleted.substr(0, 1)}, {63500, "G"}};
    for (const auto& [pos, alt] : unsupported) {
      if (!records.count(pos)) continue;
      EXPECT_EQ(records.at(pos)[4], alt) << pos;
      EXPECT_EQ(testutil::fields(testutil::fields(records.at(pos)[10], ':')[1], ',')[1], "0") << pos;
    }
  }
}

// Given alleles leave the choice of assemblers to the mode and the depth:
// the read-threading one at ordinary depth (an allele no read carries is
// spliced into its haplotypes, so it is called), the feature-graph one
// alone in mode 2 and none in mode 5 (the reference alone: nothing called).
TEST_F(ZOzavorazira2Run, GivenAllelesLeaveTheAssemblerChoiceToTheMode) {
  const std::string given = sitesVcf(dir, "given", {"chr2\t63500\t.\tA\tG\t.\tPASS\t."});
  const struct {
    const char* mode;
    bool feature, readThreading;
  } cases[] = {{"1", false, true}, {"2", true, false}, {"5", false, false}};
  for (const auto& c : cases) {
    const std::string out = dir / (std::string("mode") + c.mode + ".vcf.gz");
    const RunResult r = call({"--interval", "chr2:63400-63600", "-t", "1"},
                             {"--given", given, "--assemble_mode", c.mode, out}, true,
                             {{"dbgloc", "chr2:63500-63500#1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string choice = std::string("doFeatureAssemble=") + (c.feature ? 't' : 'f') +
                               " doHCAssemble=" + (c.readThreading ? 't' : 'f');
    EXPECT_NE(r.err.find(choice), std::string::npos) << c.mode;
    EXPECT_EQ(r.err.find("after hc assembler") != std::string::npos, c.readThreading) << c.mode;
    EXPECT_EQ(r.err.find("after fg assembler") != std::string::npos, c.feature) << c.mode;
    const auto records = recordsByPos(out);
    if (c.readThreading) {
      EXPECT_TRUE(records.count(63500)) << c.mode;
    } else if (!c.feature) {
      EXPECT_TRUE(records.empty()) << c.mode;
    }
  }
}

// Reads shorter than --min_read_len take no part: longer than every read of
// the fixture, it leaves nothing to call or count.
TEST_F(ZOzavorazira2Run, ShortReadsTakeNoPart) {
  const std::string vcf = dir / "short.vcf.gz";
  auto r = call({}, {"--min_read_len", "1000", vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testutil::vcfRecords(testutil::vcfBody(vcf)).empty());
  EXPECT_EQ(testutil::readFile(vcf + ".stats"), "statistic\tvalue\ncallable\t0\n");
}

// Tumour alone: one column, no normal scores, POPAF from the resource where
// it names the allele and the default 5e-8 (7.3) elsewhere, also where the
// resource's AF is missing or 0; the resource's frequent alleles (the
// fixture's germline sites) are not called.
TEST_F(ZOzavorazira2Run, TumourOnlyWithPopulationFrequencies) {
  std::vector<std::string> resource = {"chr2\t61136\t.\tC\tA\t.\t.\tAF=0.001",
                                       "chr2\t61220\t.\tA\tG\t.\t.\tAF=.",
                                       "chr2\t61255\t.\tA\tC\t.\t.\tAF=0",
                                       "chr2\t61899\t.\tA\tG\t.\t.\tAF=0.005"};
  std::vector<int> germlineSites;
  for (const Site& s : truth())
    if (s.kind == "germline") {
      resource.push_back("chr2\t" + std::to_string(s.pos) + "\t.\t" + s.ref + "\t" + s.alt + "\t.\t.\tAF=0.3");
      germlineSites.push_back(s.pos);
    }
  std::sort(resource.begin(), resource.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(testutil::fields(a)[1]) < std::stoi(testutil::fields(b)[1]);
  });
  const std::string germline = sitesVcf(dir, "germline", resource);
  const std::string vcf = dir / "t.vcf.gz";
  auto r = call({}, {"--germline_vcf", germline, vcf}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::quietTool("bcftools view " + quote(vcf) + " > /dev/null");
  const std::string body = testutil::vcfBody(vcf);
  EXPECT_NE(body.find("\tFORMAT\ttumor\n"), std::string::npos);
  EXPECT_EQ(body.find("##normal_sample"), std::string::npos);
  const auto records = recordsByPos(vcf);
  const std::map<int, std::string> popaf = {{61136, "3"}, {61220, "7.3"}, {61255, "7.3"}, {61899, "7.3"}};
  for (const auto& [pos, value] : popaf) {
    SCOPED_TRACE(pos);
    auto it = records.find(pos);
    ASSERT_NE(it, records.end());
    EXPECT_EQ(info(it->second[7], "POPAF"), value);
    EXPECT_EQ(info(it->second[7], "NLOD"), "");
    EXPECT_EQ(it->second.size(), 10u);
  }
  ASSERT_FALSE(germlineSites.empty());
  for (int pos : germlineSites) EXPECT_FALSE(records.count(pos)) << pos;
}

// Panels: a site in any --pon file does not make its locus active, unless
// --call_pon_sites; a panel site called beside another site of its region
// is marked PON.  62669 and 65378 stand alone; 61220 shares its region.
TEST_F(ZOzavorazira2Run, EveryPanelVetoesItsSites) {
  const std::string first = sitesVcf(dir, "pon1", {"chr2\t61220\t.\tA\tG\t.\t.\t.", "chr2\t62669\t.\tG\tC\t.\t.\t."});
  const std::string second = sitesVcf(dir, "pon2", {"chr2\t65378\t.\tA\tG\t.\t.\t."});
  struct Case {
    std::vector<std::string> options;
    std::set<int> absent, flagged;
  } cases[] = {
      {{"--pon", first}, {62669}, {61220}},
      {{"--pon", first, "--pon", second}, {62669, 65378}, {61220}},
      {{"--pon", first, "--pon", second, "--call_pon_sites"}, {}, {61220, 62669, 65378}},
  };
  for (const Case& c : cases) {
    testutil::TempDir run;
    std::vector<std::string> options = c.options;
    options.push_back(run / "out.vcf.gz");
    auto r = call({}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto records = recordsByPos(run / "out.vcf.gz");
    EXPECT_TRUE(records.count(61136));
    for (int pos : c.absent) EXPECT_FALSE(records.count(pos)) << pos;
    for (int pos : c.flagged) EXPECT_TRUE(records.count(pos)) << pos;
    for (const auto& [pos, f] : records)
      EXPECT_EQ(info(f[7], "PON"), c.flagged.count(pos) ? "flag" : "") << pos;
  }
}

// Inputs that fail while reads are called, and a ".stats" that cannot be
// made: the message names the file, and no output is left.
TEST_F(ZOzavorazira2Run, BrokenFilesAreNamedAndLeaveNoOutput) {
  testutil::writeFile(dir / "cut.fa", testutil::readFile(kRef).substr(0, 200000));
  testutil::writeFile(dir / "cut.fa.fai", testutil::readFile(kRef + ".fai"));
  testutil::writeFile(dir / "cut.bam", testutil::readFile(kTumor).substr(0, 90000));
  testutil::writeFile(dir / "cut.bam.bai", testutil::readFile(kTumor + ".bai"));
  struct Case {
    const char* what;
    std::string reference, tumor, blocked, named;
  } cases[] = {
      {"reference shorter than its index", dir / "cut.fa", kTumor, "", dir / "cut.fa"},
      {"truncated BAM", kRef, dir / "cut.bam", "", dir / "cut.bam"},
      {"statistics file blocked", kRef, kTumor, ".stats", ".stats"},
  };
  for (const Case& c : cases) {
    testutil::TempDir run;
    const std::string out = run / "out.vcf.gz";
    if (!c.blocked.empty()) std::filesystem::create_directory(out + c.blocked);
    auto r = testutil::runAlgo(kDriver, {"-r", c.reference, "-i", c.tumor, "-i", kNormal}, "ZOzavorazira2",
                               {"--tumor_sample", "tumor", "--normal_sample", "normal", out});
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(testutil::exists(out)) << c.what;
  }
}

TEST_F(ZOzavorazira2Run, RefusedRunsNameTheCauseAndLeaveNoOutput) {
  // A resource of another genome: its chr2 is not the reference's.
  testutil::writeFile(dir / "foreign.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr2,length=5000>\n"
                                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr2\t1\t.\tA\tC\t.\t.\tAF=0.1\n");
  testutil::quietTool("bgzip -f " + quote(dir / "foreign.vcf") + " && tabix -p vcf " + quote(dir / "foreign.vcf.gz"));
  const std::string FOREIGN = dir / "foreign.vcf.gz";
  struct Case {
    const char* what;
    std::vector<std::string> global, options;
    std::string message;
  } cases[] = {
      {"no output", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor"}, "ZOzavorazira2: missing output file"},
      {"two outputs", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "OUT", "OUT2"},
       "ZOzavorazira2: extra argument after output"},
      {"merge with inputs", {"-r", kRef}, {"--merge", "OUT", "x.vcf.gz"},
       "ZOzavorazira2: --merge must not have input reference or bam files"},
      {"merge without parts", {}, {"--merge", "OUT"}, "ZOzavorazira2: no partial files for merge"},
      {"no tumour sample", {"-r", kRef, "-i", kTumor}, {"OUT"},
       "ZOzavorazira2: tumor sample SM tag \"\" is not present in the bam file"},
      {"normal not there", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--normal_sample", "x", "OUT"},
       "ZOzavorazira2: normal sample SM tag \"x\" is not present in the bam file"},
      {"sample not used", {"-r", kRef, "-i", kTumor, "-i", kNormal}, {"--tumor_sample", "tumor", "OUT"},
       "ZOzavorazira2: the input bam file has SM tags that are not being used"},
      {"panel run of two samples", {"-r", kRef, "-i", kTumor, "-i", kNormal}, {"--detect_pon", "OUT"},
       "ZOzavorazira2: multiple tumor sample id"},
      {"unknown option", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--bogus", "OUT"},
       "ZOzavorazira2: unknown option"},
      {"option without a rule", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--filter_t_alt_frac", "1", "OUT"},
       "ZOzavorazira2: unknown option"},
      {"base quality past 8 bits", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--min_base_qual", "256", "OUT"},
       "ZOzavorazira2: invalid min_base_qual 256"},
      {"negative base quality", {"-r", kRef, "-i", kTumor},
       {"--tumor_sample", "tumor", "--fg_min_base_qual", "-1", "OUT"}, "ZOzavorazira2: invalid fg_min_base_qual -1"},
      {"unknown PCR model", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--pcr_indel_model", "mild", "OUT"},
       "ZOzavorazira2: invalid PCR indel model mild"},
      {"k-mer list with a semicolon", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--kmer_sizes", "15;31", "OUT"},
       "ZOzavorazira2: kmer size list 15;31"},
      {"empty k-mer list", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--kmer_sizes", "", "OUT"},
       "kmer_sizes"},
      {"k-mer size 0", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--kmer_sizes", "21,,31", "OUT"},
       "21,,31"},
      {"negative k-mer size", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--kmer_sizes", "+-5", "OUT"},
       "-5"},
      {"population file of another genome", {"-r", kRef, "-i", kTumor},
       {"--tumor_sample", "tumor", "--germline_vcf", FOREIGN, "OUT"},
       "ZOzavorazira2: Contigs in vcf " + FOREIGN + " are not compatible with reference"},
      {"missing panel", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--pon", "/nonexistent/pon.vcf.gz", "OUT"},
       "/nonexistent/pon.vcf.gz"},
      {"read length 0", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--resample_read_len", "0", "OUT"},
       "ZOzavorazira2: invalid resample_read_len 0"},
      {"text for a number", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--min_tumor_lod", "six", "OUT"},
       "min_tumor_lod"},
      {"trailing text", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--callable_depth", "3x", "OUT"},
       "callable_depth"},
  };
  for (const Case& c : cases) {
    testutil::TempDir run;
    std::vector<std::string> options;
    for (const std::string& o : c.options)
      options.push_back(o == "OUT" ? run / "out.vcf.gz" : o == "OUT2" ? run / "b.vcf.gz" : o);
    auto r = testutil::runAlgo(kDriver, c.global, "ZOzavorazira2", options);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(testutil::listing(run.path()).empty()) << c.what;
  }
}

}  // namespace

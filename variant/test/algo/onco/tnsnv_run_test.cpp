// TNsnv run by the program on the somatic fixture, whose somatic and
// germline sites are known (data/somatic/truth.tsv): the planted sites'
// verdicts, the call statistics against the VCF, the depth tracks against
// samtools depth, the same bytes at any thread count, step and sharding,
// and the messages of refused runs.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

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

RunResult tnsnv(const std::vector<std::string>& global, const std::vector<std::string>& options) {
  std::vector<std::string> g = {"-r", kRef, "-i", kTumor, "-i", kNormal};
  g.insert(g.end(), global.begin(), global.end());
  std::vector<std::string> o = {"--tumor_sample", "tumor", "--normal_sample", "normal"};
  o.insert(o.end(), options.begin(), options.end());
  return testutil::runAlgo(kDriver, g, "TNsnv", o);
}

// Record lines by position.
std::map<int, std::vector<std::string>> vcfByPos(const std::string& path) {
  std::map<int, std::vector<std::string>> out;
  for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(path))) {
    auto f = testutil::fields(l);
    out[std::stoi(f[1])] = f;
  }
  return out;
}

std::map<int, std::vector<std::string>> callStatsByPos(const std::string& path) {
  std::map<int, std::vector<std::string>> out;
  const auto lines = testutil::lines(testutil::readFile(path));
  for (size_t i = 2; i < lines.size(); ++i) {
    auto f = testutil::fields(lines[i]);
    out[std::stoi(f[1])] = f;
  }
  return out;
}

// The values of a wiggle track by 1-based locus into locus (1-based) -> value.
std::map<int, std::string> track(const std::string& path) {
  std::map<int, std::string> out;
  int pos = 0;
  for (const std::string& l : testutil::lines(testutil::readFile(path))) {
    if (l.rfind("track", 0) == 0) continue;
    if (l.rfind("fixedStep", 0) == 0) {
      pos = std::stoi(l.substr(l.find("start=") + 6));
      continue;
    }
    out[pos++] = l;
  }
  return out;
}

class TNsnvRun : public ::testing::Test {
 protected:
  testutil::TempDir dir;
};

TEST_F(TNsnvRun, PlantedSitesAndAnnotations) {
  const std::string vcf = dir / "out.vcf.gz", stats = dir / "stats.txt";
  auto r = tnsnv({"-t", "2"}, {"--dbsnp", kSomatic + "/dbsnp.vcf.gz", "--cosmic", kSomatic + "/cosmic.vcf.gz",
                               "--pon", kSomatic + "/pon.vcf.gz", "--call_stats_out", stats, vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::quietTool("bcftools view " + quote(vcf) + " > /dev/null");
  EXPECT_NE(testutil::quietTool("tabix " + quote(vcf) + " chr2:61136-61136"), "");
  const auto records = vcfByPos(vcf);
  const auto calls = callStatsByPos(stats);
  const std::vector<Site> sites = truth();
  std::set<int> planted;
  std::vector<const Site*> somatic;
  for (const Site& s : sites) {
    planted.insert(s.pos);
    if (s.kind == "somatic") somatic.push_back(&s);
  }
  // The first somatic site is in dbSNP and COSMIC; the second in the panel.
  const int dbsnpCosmic = somatic[0]->pos, panel = somatic[1]->pos;
  for (const Site& s : sites) {
    SCOPED_TRACE(std::to_string(s.pos) + " " + s.kind);
    auto it = records.find(s.pos);
    if (s.kind == "somatic" && s.tumorFraction >= 0.15 && s.pos != panel && !inMapq0Zone(sites, s.pos)) {
      ASSERT_NE(it, records.end());
      EXPECT_EQ(it->second[4], s.alt);
      EXPECT_EQ(it->second[6], "PASS");
      EXPECT_NE(it->second[7].find("SOMATIC"), std::string::npos);
    }
    const std::map<std::string, std::string> reasons = {
        {"germline", "normal_lod"}, {"normal_alt", "alt_allele_in_normal"}, {"one_strand", "strand_artifact"}};
    if (reasons.count(s.kind)) {
      ASSERT_NE(it, records.end());
      EXPECT_EQ(it->second[6], "REJECT");
      EXPECT_NE(calls.at(s.pos)[49].find(reasons.at(s.kind)), std::string::npos) << calls.at(s.pos)[49];
    }
  }
  // Nothing but a planted somatic site passes.
  for (const auto& [pos, f] : records) {
    if (f[6] == "PASS") {
      EXPECT_TRUE(planted.count(pos)) << pos;
    }
  }
  // Known sites: the dbSNP ID and flag, COSMIC's lower normal depth, the
  // panel's rejection and its allele count.
  EXPECT_EQ(records.at(dbsnpCosmic)[2], "rs103");
  EXPECT_EQ(records.at(dbsnpCosmic)[7].rfind("DB;", 0), 0u) << records.at(dbsnpCosmic)[7];
  EXPECT_EQ(calls.at(dbsnpCosmic)[8], "DBSNP+COSMIC");
  EXPECT_EQ(records.at(panel)[6], "REJECT");
  EXPECT_EQ(calls.at(panel)[49], "seen_in_panel_of_normals");
  EXPECT_EQ(calls.at(panel)[48], "5");
  const int germlineInDbsnp = sites[0].pos;
  EXPECT_EQ(records.at(germlineInDbsnp)[2], "rs101");
  EXPECT_NE(calls.at(germlineInDbsnp)[49].find("germline_risk"), std::string::npos);
  // Every call-statistics line has 51 fields and says KEEP exactly where
  // the VCF says PASS; its context is the reference around the locus and
  // its tumour counts are the VCF's AD.
  ASSERT_EQ(calls.size(), records.size());
  for (const auto& [pos, f] : calls) {
    ASSERT_EQ(f.size(), 51u) << pos;
    const std::string region = "chr2:" + std::to_string(pos - 3) + "-" + std::to_string(pos + 3);
    std::string around;
    for (const std::string& l : testutil::lines(testutil::quietTool("samtools faidx " + quote(kRef) + " " + region)))
      if (l[0] != '>') around += l;
    around[3] = 'x';
    EXPECT_EQ(f[2], around) << pos;
    EXPECT_EQ(testutil::fields(records.at(pos)[9], ':')[1], f[25] + "," + f[26]) << pos;
    EXPECT_EQ(f[50] == "KEEP", records.at(pos)[6] == "PASS") << pos;
    EXPECT_EQ(f[50] == "KEEP", f[49].empty()) << pos;
  }
}

TEST_F(TNsnvRun, MoreInfoFiltersAreTheFailureReasons) {
  const std::string vcf = dir / "out.vcf.gz", stats = dir / "stats.txt";
  auto r = tnsnv({}, {"--more_info_in_vcf", "--pon", kSomatic + "/pon.vcf.gz", "--call_stats_out", stats, vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::quietTool("bcftools view " + quote(vcf) + " > /dev/null");
  const auto records = vcfByPos(vcf);
  const auto calls = callStatsByPos(stats);
  ASSERT_FALSE(records.empty());
  for (const auto& [pos, f] : records) {
    std::string reasons = calls.at(pos)[49];
    std::replace(reasons.begin(), reasons.end(), ',', ';');
    EXPECT_EQ(f[6], reasons.empty() ? "PASS" : reasons) << pos;
    EXPECT_NE(f[7].find("TLOD="), std::string::npos);
    EXPECT_EQ(f[8].rfind("GT:AD:BQ:DP:FA:RLOWBQ:RMAPQ0:RSC", 0), 0u);
  }
}

// A panel-of-normals run judges the tumour LOD alone: exactly the single
// alleles of a locus whose t_lod_fstar reaches min_tumor_lod pass.
TEST_F(TNsnvRun, PanelOfNormalsModePassesOnTheTumourLodAlone) {
  const std::string vcf = dir / "pon.vcf.gz", stats = dir / "pon.txt", only = dir / "only.vcf.gz";
  auto r = testutil::runAlgo(kDriver, {"-r", kRef, "-i", kTumor}, "TNsnv",
                             {"--detect_pon", "--call_stats_out", stats, vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto records = vcfByPos(vcf);
  const auto calls = callStatsByPos(stats);
  ASSERT_GT(records.size(), 10u);
  size_t passing = 0;
  for (const auto& [pos, f] : records) {
    const auto& c = calls.at(pos);
    const bool reaches = std::stod(c[18]) >= double(6.3f);
    EXPECT_EQ(f[6] == "PASS", reaches && c[49].find("triallelic_site") == std::string::npos) << pos;
    EXPECT_TRUE(c[49].empty() || c[49] == "fstar_tumor_lod" || c[49].find("triallelic_site") != std::string::npos)
        << pos << " " << c[49];
    EXPECT_EQ(f.size(), 10u);  // one sample column
    passing += f[6] == "PASS";
  }
  EXPECT_NE(testutil::shell("gzip -dc " + quote(vcf) + " | grep '^#CHROM'").find("FORMAT\ttumor"), std::string::npos);
  auto o = testutil::runAlgo(kDriver, {"-r", kRef, "-i", kTumor}, "TNsnv", {"--detect_pon", "--out_only_pass", only});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto kept = vcfByPos(only);
  EXPECT_EQ(kept.size(), passing);
  for (const auto& [pos, f] : kept) EXPECT_EQ(f[6], "PASS") << pos;
}

// The depth tracks count each base of quality 5 or more from reads of
// mapping quality 1 or more, as samtools depth -Q 1 -q 5 does, except where
// both mates of a pair cover a locus (counted once here, twice there).
TEST_F(TNsnvRun, DepthTracksEqualSamtoolsDepth) {
  const std::string vcf = dir / "out.vcf.gz", td = dir / "t.wig", nd = dir / "n.wig";
  auto r = tnsnv({}, {"--tumor_depth_out", td, "--normal_depth_out", nd, vcf});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [path, bam] : {std::pair{td, kTumor}, std::pair{nd, kNormal}}) {
    std::map<int, long> ours;
    for (const auto& [pos, value] : track(path)) ours[pos] = std::stol(value);
    ASSERT_GT(ours.size(), 5000u);
    // Loci inside both mates of a pair: their fragment is shorter than two
    // reads, so the mates overlap over [mate start, read end).
    std::set<int> overlapped;
    const std::string pairs = testutil::quietTool(
        "samtools view -F 0x904 -f 0x20 " + quote(bam) + " | awk '$9 > 0 && $8 < $4 + 100 {print $8, $4 + 99}'");
    for (const std::string& l : testutil::lines(pairs)) {
      const auto f = testutil::fields(l, ' ');
      for (int p = std::stoi(f[0]); p <= std::stoi(f[1]); ++p) overlapped.insert(p);
    }
    std::map<int, long> theirs;
    for (const std::string& l :
         testutil::lines(testutil::quietTool("samtools depth -a -Q 1 -q 5 -r chr2 " + quote(bam)))) {
      const auto f = testutil::fields(l);
      theirs[std::stoi(f[1])] = std::stol(f[2]);
    }
    size_t compared = 0;
    for (const auto& [p, depth] : ours) {
      if (overlapped.count(p)) continue;
      EXPECT_EQ(depth, theirs[p]) << bam << " " << p;
      ++compared;
    }
    EXPECT_GT(compared, 1000u);
  }
}

struct Outputs {
  std::string vcf, stats, cov, power, depth;
};

Outputs outputsIn(const std::string& dir, const std::string& tag) {
  return {dir + "/" + tag + ".vcf.gz", dir + "/" + tag + ".txt", dir + "/" + tag + ".cov", dir + "/" + tag + ".pw",
          dir + "/" + tag + ".td"};
}

TEST_F(TNsnvRun, SameBytesAtAnyThreadCountAndStep) {
  const Outputs one = outputsIn(dir.path(), "one"), many = outputsIn(dir.path(), "many");
  auto a = tnsnv({"-t", "1"}, {"--call_stats_out", one.stats, "--stdcov_out", one.cov, "--power_out", one.power,
                               "--tumor_depth_out", one.depth, one.vcf});
  ASSERT_EQ(a.status, 0) << a.err;
  auto b = tnsnv({"-t", "8", "--traverse_param", "700/130"},
                 {"--call_stats_out", many.stats, "--stdcov_out", many.cov, "--power_out", many.power,
                  "--tumor_depth_out", many.depth, many.vcf});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(testutil::vcfBody(one.vcf), testutil::vcfBody(many.vcf));
  for (auto path : {&Outputs::stats, &Outputs::cov, &Outputs::power, &Outputs::depth})
    EXPECT_EQ(testutil::readFile(one.*path), testutil::readFile(many.*path)) << one.*path;
  EXPECT_GT(testutil::lines(testutil::readFile(one.cov)).size(), 5000u);
}

TEST_F(TNsnvRun, ShardedRunsJoinToTheWholeRun) {
  const Outputs whole = outputsIn(dir.path(), "whole");
  auto w = tnsnv({"--traverse_param", "1000/100"}, {"--call_stats_out", whole.stats, whole.vcf});
  ASSERT_EQ(w.status, 0) << w.err;
  const std::vector<std::string> borders = {"chr1,chr2:1-62400", "chr2:62401-64100", "chr2:64101-100000,chrM"};
  std::vector<std::string> vcfs, stats;
  for (size_t i = 0; i < borders.size(); ++i) {
    const Outputs part = outputsIn(dir.path(), "part" + std::to_string(i));
    auto r = tnsnv({"--shard", borders[i], "--traverse_param", "1000/100"}, {"--call_stats_out", part.stats, part.vcf});
    ASSERT_EQ(r.status, 0) << r.err;
    vcfs.push_back(part.vcf);
    stats.push_back(part.stats);
  }
  auto join = [&](const std::string& out, const std::vector<std::string>& parts, bool text) {
    std::vector<std::string> args = {"--merge"};
    if (text) args.push_back("--merge_txt");
    args.push_back(out);
    args.insert(args.end(), parts.begin(), parts.end());
    return testutil::runAlgo(kDriver, {}, "TNsnv", args);
  };
  auto m = join(dir / "joined.vcf.gz", vcfs, false);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(testutil::vcfRecords(testutil::vcfBody(dir / "joined.vcf.gz")),
            testutil::vcfRecords(testutil::vcfBody(whole.vcf)));
  testutil::quietTool("bcftools view " + quote(dir / "joined.vcf.gz") + " > /dev/null");
  auto t = join(dir / "joined.txt", stats, true);
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(testutil::readFile(dir / "joined.txt"), testutil::readFile(whole.stats));
  // A part that would come out of order is refused, by name, and no output
  // is left behind.
  for (bool text : {false, true}) {
    const std::vector<std::string>& parts = text ? stats : vcfs;
    const std::string out = dir / (text ? "bad.txt" : "bad.vcf.gz");
    auto bad = join(out, {parts[1], parts[0], parts[2]}, text);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find(parts[0]), std::string::npos) << bad.err;
    EXPECT_FALSE(testutil::exists(out));
  }
}

TEST_F(TNsnvRun, RefusedRunsNameTheCauseAndLeaveNoOutput) {
  struct Case {
    const char* what;
    std::vector<std::string> global, options;
    std::string message;
  } cases[] = {
      {"no output", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor"}, "TNsnv: missing output file"},
      {"two outputs", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "OUT", "OUT2"},
       "TNsnv: extra argument after output"},
      {"no reference", {"-i", kTumor}, {"--tumor_sample", "tumor", "OUT"}, "TNsnv: Missing reference"},
      {"merge with inputs", {"-r", kRef}, {"--merge", "OUT", "x.vcf.gz"},
       "TNsnv: --merge must not have input reference or bam files"},
      {"merge without parts", {}, {"--merge", "OUT"}, "TNsnv: no partial files for merge"},
      {"no tumour sample", {"-r", kRef, "-i", kTumor}, {"OUT"},
       "TNsnv: tumor sample SM tag \"\" is not present in the bam file"},
      {"normal not there", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--normal_sample", "x", "OUT"},
       "TNsnv: normal sample SM tag \"x\" is not present in the bam file"},
      {"sample not used", {"-r", kRef, "-i", kTumor, "-i", kNormal}, {"--tumor_sample", "tumor", "OUT"},
       "TNsnv: the input bam file has SM tags that are not being used"},
      {"panel run of two samples", {"-r", kRef, "-i", kTumor, "-i", kNormal}, {"--detect_pon", "OUT"},
       "TNsnv: multiple tumor sample id"},
      {"unknown option", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--bogus", "OUT"},
       "TNsnv: unknown option"},
      {"mapping quality past 8 bits", {"-r", kRef, "-i", kTumor},
       {"--tumor_sample", "tumor", "--max_alt_mapq", "300", "OUT"}, "--max_alt_mapq"},
      {"text for a number", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--min_tumor_lod", "six", "OUT"},
       "\"six\" for option --min_tumor_lod"},
      {"trailing text", {"-r", kRef, "-i", kTumor}, {"--tumor_sample", "tumor", "--max_indel", "3x", "OUT"},
       "\"3x\" for option --max_indel"},
      {"missing dbSNP file", {"-r", kRef, "-i", kTumor},
       {"--tumor_sample", "tumor", "--dbsnp", "/nonexistent/db.vcf.gz", "OUT"}, "/nonexistent/db.vcf.gz"},
  };
  for (const Case& c : cases) {
    testutil::TempDir run;
    std::vector<std::string> options;
    for (const std::string& o : c.options) options.push_back(o == "OUT" ? run / "out.vcf.gz" : o == "OUT2" ? run / "b.vcf.gz" : o);
    options.insert(options.end() - (options.size() && options.back() == run / "out.vcf.gz" ? 1 : 0),
                   {"--call_stats_out", run / "stats.txt"});
    auto r = testutil::runAlgo(kDriver, c.global, "TNsnv", options);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(testutil::listing(run.path()).empty()) << c.what;
  }
}

// Two read groups of one sample (SM donor in the contamination fixture) are
// one tumour, not two.
TEST_F(TNsnvRun, ReadGroupsOfOneSampleAreOneSample) {
  auto r = testutil::runAlgo(kDriver, {"-r", kRef, "-i", testutil::fixture::kData + "/contamination/reads.bam"},
                             "TNsnv", {"--tumor_sample", "donor", "--normal_sample", "other", dir / "o.vcf.gz"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(testutil::exists(dir / "o.vcf.gz"));
}

// A locus counts as covered with 14 tumour bases and 8 normal ones, or 19
// normal ones at a dbSNP site that COSMIC does not list (a germline risk).
// A normal thinned to about 12x puts dbSNP sites between the two bounds.
TEST_F(TNsnvRun, CoveredLociFollowTheNormalDepthRule) {
  const std::string thin = dir / "thin.bam";
  testutil::quietTool("samtools view --no-PG -b -s 7.4 -o " + quote(thin) + " " + quote(kNormal) +
                      " && samtools index " + quote(thin));
  const std::string cov = dir / "cov.wig", td = dir / "t.wig", nd = dir / "n.wig";
  auto r = testutil::runAlgo(kDriver, {"-r", kRef, "-i", kTumor, "-i", thin}, "TNsnv",
                             {"--tumor_sample", "tumor", "--normal_sample", "normal", "--dbsnp",
                              kSomatic + "/dbsnp.vcf.gz", "--cosmic", kSomatic + "/cosmic.vcf.gz", "--stdcov_out", cov,
                              "--tumor_depth_out", td, "--normal_depth_out", nd, dir / "o.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<int> dbsnp, cosmic;
  for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(kSomatic + "/dbsnp.vcf.gz")))
    dbsnp.insert(std::stoi(testutil::fields(l)[1]));
  for (const std::string& l : testutil::vcfRecords(testutil::vcfBody(kSomatic + "/cosmic.vcf.gz")))
    cosmic.insert(std::stoi(testutil::fields(l)[1]));
  const auto covered = track(cov), tumorDepth = track(td), normalDepth = track(nd);
  int between = 0;
  for (const auto& [pos, value] : covered) {
    const long t = std::stol(tumorDepth.at(pos)), n = std::stol(normalDepth.at(pos));
    const bool germlineRisk = dbsnp.count(pos) && !cosmic.count(pos);
    EXPECT_EQ(value == "1", t >= 14 && n >= (germlineRisk ? 19 : 8)) << pos;
    if (dbsnp.count(pos) && n >= 8 && n < 19) ++between;
  }
  EXPECT_GE(between, 1);
}

// dbgloc names the loci whose passes print on standard error, at a level
// given after '#'; the outputs do not change.
TEST_F(TNsnvRun, DebugLociPrintTheirPasses) {
  const std::vector<Site> sites = truth();
  const int pos = sites[6].pos;  // the first somatic site
  const std::string region = "chr2:" + std::to_string(pos) + "-" + std::to_string(pos + 1);
  auto argv = [&](const std::string& tag) {
    return std::vector<std::string>{kDriver, "-r", kRef, "-i", kTumor, "-i", kNormal, "--algo", "TNsnv",
                                    "--tumor_sample", "tumor", "--normal_sample", "normal", "--call_stats_out",
                                    dir / (tag + ".txt"), dir / (tag + ".vcf.gz")};
  };
  auto r = testutil::run(argv("debug"), {{"dbgloc", region + "#3"}});
  ASSERT_EQ(r.status, 0) << r.err;
  for (int p : {pos - 1, pos})
    EXPECT_NE(r.err.find("debugLevel=3 at chr2:" + std::to_string(p) + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("debugLevel=3 at chr2:" + std::to_string(pos + 1) + "\n"), std::string::npos);
  EXPECT_NE(r.err.find("tumor_final_depth="), std::string::npos);
  EXPECT_NE(r.err.find("candidate score = "), std::string::npos);
  auto plain = testutil::run(argv("plain"), {{"dbgloc", ""}});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("debugLevel="), std::string::npos);
  EXPECT_EQ(testutil::readFile(dir / "debug.txt"), testutil::readFile(dir / "plain.txt"));
  EXPECT_EQ(testutil::vcfBody(dir / "debug.vcf.gz"), testutil::vcfBody(dir / "plain.vcf.gz"));
}

// Two rules decide most misses of low-fraction and clustered somatic SNVs,
// so they are pinned at their edges on reads written here, each locus with
// known bases and qualities (30 unless said):
//   - a read whose mismatching bases sum to more than 100 in quality is
//     noisy and leaves the strict view: 100 stays, 101 goes, and an N in
//     the read counts as a mismatch;
//   - the contamination test keeps the best int(0.02 x final depth)
//     alternate bases and reads the rest as reference: one of 100 reads
//     (0.02 held as a float is just below 0.02, so not two), none of 50.
TEST_F(TNsnvRun, NoisyReadsAndContaminationHoldAtTheirEdges) {
  const int length = 1400;
  std::string ref;
  for (uint32_t x = 12345, i = 0; i < uint32_t(length); ++i) {
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  auto other = [](char b, int step) { return "ACGT"[(std::string("ACGT").find(b) + uint32_t(step)) % 4]; };
  struct Change {
    int offset;  // from the locus
    char base;   // 0: a base other than the reference's
    char qual;
  };
  std::vector<std::string> tumor, normal;
  int serial = 0;
  // A 100-base read over locus (0-based) with the changes, starting at
  // one of 81 offsets before the locus.
  auto read = [&](std::vector<std::string>& out, int locus, const std::vector<Change>& changes) {
    const int before = 10 + (serial * 7) % 81, start = locus - before;
    std::string bases = ref.substr(size_t(start), 100), quals(100, '?');
    for (const Change& c : changes) {
      const size_t i = size_t(before + c.offset);
      bases[i] = c.base ? c.base : other(ref[size_t(locus + c.offset)], 1);
      quals[i] = c.qual;
    }
    out.push_back("r" + std::to_string(serial) + "\t" + (serial % 2 ? "16" : "0") + "\tt1\t" +
                  std::to_string(start + 1) + "\t60\t100M\t*\t0\t0\t" + bases + "\t" + quals);
    ++serial;
  };
  const char q30 = '?', q31 = '@', q40 = 'I';
  // Noisy reads at 200: 6 alternate reads summing to 100, 3 to 101, 2 to
  // 101 with an N.
  const int noisy = 200, keepOne = 600, keepNone = 1000;
  for (int i = 0; i < 40; ++i) read(tumor, noisy, {});
  for (int i = 0; i < 6; ++i) read(tumor, noisy, {{0, 0, q40}, {-7, 0, q30}, {5, 0, q30}});
  for (int i = 0; i < 3; ++i) read(tumor, noisy, {{0, 0, q40}, {-7, 0, q30}, {5, 0, q31}});
  for (int i = 0; i < 2; ++i) read(tumor, noisy, {{0, 0, q40}, {-7, 'N', q30}, {5, 0, q31}});
  // Contamination at 600: 100 reads, 6 alternate (one of quality 40); at
  // 1000: 50 reads, 3 alternate.
  for (int i = 0; i < 94; ++i) read(tumor, keepOne, {});
  read(tumor, keepOne, {{0, 0, q40}});
  for (int i = 0; i < 5; ++i) read(tumor, keepOne, {{0, 0, q30}});
  for (int i = 0; i < 47; ++i) read(tumor, keepNone, {});
  for (int i = 0; i < 3; ++i) read(tumor, keepNone, {{0, 0, q30}});
  for (int locus : {noisy, keepOne, keepNone})
    for (int i = 0; i < 30; ++i) read(normal, locus, {});

  const std::string fasta = dir / "ref.fa";
  testutil::writeFile(fasta, ">t1\n" + ref + "\n");
  testutil::quietTool("samtools faidx " + quote(fasta));
  auto bam = [&](const std::string& sample, const std::vector<std::string>& reads) {
    std::string sam = "@HD\tVN:1.6\n@SQ\tSN:t1\tLN:" + std::to_string(length) + "\n@RG\tID:" + sample + "\tSM:" +
                      sample + "\n";
    for (const std::string& r : reads) sam += r + "\tRG:Z:" + sample + "\n";
    const std::string path = dir / (sample + ".bam");
    testutil::writeFile(dir / (sample + ".sam"), sam);
    testutil::quietTool("samtools sort --no-PG -o " + quote(path) + " " + quote(dir / (sample + ".sam")) +
                        " && samtools index " + quote(path));
    return path;
  };
  const std::string stats = dir / "stats.txt";
  auto r = testutil::runAlgo(kDriver, {"-r", fasta, "-i", bam("tumor", tumor), "-i", bam("normal", normal)}, "TNsnv",
                             {"--tumor_sample", "tumor", "--normal_sample", "normal", "--call_stats_out", stats,
                              dir / "out.vcf.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto calls = callStatsByPos(stats);

  ASSERT_TRUE(calls.count(noisy + 1));
  EXPECT_EQ(calls.at(noisy + 1)[26], "6");   // t_alt_count
  EXPECT_EQ(calls.at(noisy + 1)[25], "40");  // t_ref_count

  // The heterozygous model at the contamination fraction against the
  // reference homozygote, base by base: a base read as the reference and
  // one read as the alternate.
  const double f = double(0.02f);
  auto asRef = [&](double q) {
    const double e = std::pow(10, -q / 10);
    return std::log10((1 - f) * (1 - e) + f * e / 3) - std::log10(1 - e);
  };
  auto asAlt = [&](double q) {
    const double e = std::pow(10, -q / 10);
    return std::log10((1 - f) * e / 3 + f * (1 - e)) - std::log10(e / 3);
  };
  struct Case {
    int locus;
    double contaminantLod;
  } cases[] = {
      {keepOne, asAlt(40) + 99 * asRef(30)},
      {keepNone, 50 * asRef(30)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(calls.count(c.locus + 1)) << c.locus;
    EXPECT_NEAR(std::stod(calls.at(c.locus + 1)[23]), c.contaminantLod, 1e-6) << c.locus;
  }
}

// A BAM cut short, or one without its index, fails naming the file.
TEST_F(TNsnvRun, DamagedInputsFailNamingTheFile) {
  const std::string cut = dir / "cut.bam", noIndex = dir / "noindex.bam";
  const std::string bytes = testutil::readFile(kTumor);
  testutil::writeFile(cut, bytes.substr(0, bytes.size() / 2));
  testutil::writeFile(cut + ".bai", testutil::readFile(kTumor + ".bai"));
  testutil::writeFile(noIndex, bytes);
  // A reference cut short after its index was made: the bases of the
  // fixture's stretch cannot be read, and calls made against 'N' would be
  // silently missing.
  const std::string shortRef = dir / "short.fa";
  testutil::writeFile(shortRef, testutil::readFile(kRef).substr(0, 200000));
  testutil::writeFile(shortRef + ".fai", testutil::readFile(kRef + ".fai"));
  {
    testutil::TempDir out;
    auto r = testutil::runAlgo(kDriver, {"-r", shortRef, "-i", kTumor, "-i", kNormal}, "TNsnv",
                               {"--tumor_sample", "tumor", "--normal_sample", "normal", "--call_stats_out",
                                out / "s.txt", out / "o.vcf.gz"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(shortRef), std::string::npos) << r.err;
    EXPECT_TRUE(testutil::listing(out.path()).empty());
  }
  for (const std::string& bam : {cut, noIndex}) {
    testutil::TempDir out;
    auto r = testutil::runAlgo(kDriver, {"-r", kRef, "-i", bam}, "TNsnv",
                               {"--tumor_sample", "tumor", "--call_stats_out", out / "s.txt", out / "o.vcf.gz"});
    EXPECT_NE(r.status, 0) << bam;
    EXPECT_NE(r.err.find(bam), std::string::npos) << r.err;
    EXPECT_TRUE(testutil::listing(out.path()).empty()) << bam;
  }
}

}  // namespace

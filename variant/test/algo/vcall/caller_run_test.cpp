// The caller base end to end, through the test build of the program and its
// test-only pileup caller on the simulated fixture: outputs of one thread,
// many threads with small shards, and sharded runs joined by --merge agree
// byte for byte; gVCF blocks tile the genome and expand back to the
// per-position values they were built from; bcftools reads everything
// without a word and agrees on normalisation and AC/AN/AF; split groups
// join back by RECID; refusals stop the run at set-up with their messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::fields;
using testutil::vcfBody;
using testutil::vcfRecords;
using namespace testutil::fixture;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver_test";

using testutil::quote;
using testutil::run;
using testutil::RunResult;

RunResult driver(const std::vector<std::string>& global, const std::vector<std::string>& algo) {
  return testutil::runAlgo(kDriver, global, "_PileupCall", algo);
}

std::vector<std::string> inputs(int samples) {
  std::vector<std::string> g{"-r", kRef, "-i", kSample1};
  if (samples > 1) {
    g.push_back("-i");
    g.push_back(kSample2);
  }
  return g;
}

// One thread, eight threads with small shards, and three sharded runs
// joined by --merge give the same bytes.  Seams fall inside reference
// blocks in gvcf mode.
TEST(CallerRun, ShardedAndJoinedOutputsAgree) {
  struct Case {
    const char* what;
    int samples;
    std::vector<std::string> options;
  } cases[] = {
      {"variant, two samples, pileup", 2, {}},
      {"variant, clips and pileup", 1, {"--evidence", "both"}},
      {"gvcf", 1, {"--emit_mode", "gvcf"}},
  };
  const std::vector<std::string> shards[] = {
      {"--shard", "chr1:1-60000"},
      {"--shard", "chr1:60001-150000,chr2:1-30000"},
      {"--shard", "chr2:30001-100000,chrM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    auto call = [&](std::vector<std::string> global, const std::string& out) {
      std::vector<std::string> g = inputs(c.samples);
      g.insert(g.end(), global.begin(), global.end());
      std::vector<std::string> a = c.options;
      a.push_back(out);
      RunResult r = driver(g, a);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    call({"-t", "1"}, dir / "one.vcf.gz");
    call({"-t", "8", "--traverse_param", "5000/500"}, dir / "eight.vcf.gz");
    std::vector<std::string> merge{"--merge", dir / "joined.vcf.gz"};
    for (int i = 0; i < 3; ++i) {
      std::string part = dir / ("part" + std::to_string(i) + ".vcf.gz");
      std::vector<std::string> g{"-t", "2"};
      g.insert(g.end(), shards[i].begin(), shards[i].end());
      call(g, part);
      merge.push_back(part);
    }
    RunResult m = run([&] {
      std::vector<std::string> a{kDriver, "--algo", "_PileupCall"};
      a.insert(a.end(), merge.begin(), merge.end());
      return a;
    }());
    ASSERT_EQ(m.status, 0) << m.err;
    const std::string one = vcfBody(dir / "one.vcf.gz");
    ASSERT_GT(vcfRecords(one).size(), 50u);
    EXPECT_EQ(vcfBody(dir / "eight.vcf.gz"), one);
    EXPECT_EQ(vcfBody(dir / "joined.vcf.gz"), one);
    testutil::quietTool("bcftools view " + quote(dir / "joined.vcf.gz") + " >/dev/null");
    if (c.options.empty() || c.options[1] != "gvcf") continue;
    // Blocks reach across the seams of the small shards.
    int across = 0;
    for (const std::string& l : vcfRecords(one)) {
      std::vector<std::string> f = fields(l);
      if (f[4] != "<NON_REF>") continue;
      long pos = std::stol(f[1]), end = std::stol(f[7].substr(4));
      if ((pos - 1) / 5000 != (end - 1) / 5000) ++across;
    }
    EXPECT_GT(across, 10);
  }
}

// gVCF parts whose first part ends right after a record (so it hands the
// state after the record to the next part) join to the one-thread bytes.
TEST(CallerRun, GvcfPartEndingAfterARecordJoins) {
  testutil::TempDir dir;
  auto call = [&](std::vector<std::string> global, const std::string& out) {
    std::vector<std::string> g = inputs(1);
    g.insert(g.end(), global.begin(), global.end());
    RunResult r = driver(g, {"--emit_mode", "gvcf", out});
    EXPECT_EQ(r.status, 0) << r.err;
  };
  call({"-t", "1"}, dir / "one.vcf.gz");
  const std::string one = vcfBody(dir / "one.vcf.gz");
  // chr1 records followed by a reference block: the first, and one past
  // the middle of the contig.
  std::vector<long> ends;
  const std::vector<std::string> recs = vcfRecords(one);
  for (size_t i = 0; i + 1 < recs.size(); ++i) {
    std::vector<std::string> f = fields(recs[i]), next = fields(recs[i + 1]);
    if (f[0] != "chr1" || f[4] == "<NON_REF>" || next[4] != "<NON_REF>") continue;
    long pos = std::stol(f[1]);
    if (ends.empty() || (ends.size() == 1 && pos > 75000)) ends.push_back(pos);
  }
  ASSERT_EQ(ends.size(), 2u);
  for (long end : ends) {
    SCOPED_TRACE(end);
    const std::string p1 = dir / "p1.vcf.gz", p2 = dir / "p2.vcf.gz", joined = dir / "joined.vcf.gz";
    call({"-t", "2", "--shard", "chr1:1-" + std::to_string(end)}, p1);
    call({"-t", "2", "--shard", "chr1:" + std::to_string(end + 1) + "-150000,chr2,chrM"}, p2);
    RunResult m = run({kDriver, "--algo", "_PileupCall", "--merge", joined, p1, p2});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(vcfBody(joined), one);
  }
}

// The GQ bands of the header: their number and their keys.
TEST(CallerRun, GvcfBandLines) {
  struct Case {
    std::vector<std::string> options;
    size_t count;
    const char* firstKey;
    const char* lastKey;
  } cases[] = {
      {{}, 65, "GVCFBlock0-1", "GVCFBlock99-2147483647"},
      {{"--gq_bands", "10-20"}, 11, "GVCFBlock0-10", "GVCFBlock19-2147483647"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    std::vector<std::string> a{"--emit_mode", "gvcf"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    a.push_back(dir / "out.g.vcf.gz");
    RunResult r = driver({"-r", kRef, "-i", kSample1, "--interval", "chrM"}, a);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> keys;
    for (const std::string& l : testutil::lines(testutil::shell("bcftools view -h " + quote(dir / "out.g.vcf.gz"))))
      if (l.rfind("##GVCFBlock", 0) == 0) keys.push_back(l.substr(2, l.find('=') - 2));
    ASSERT_EQ(keys.size(), c.count);
    EXPECT_EQ(keys.front(), c.firstKey);
    EXPECT_EQ(keys.back(), c.lastKey);
  }
}

// gVCF of eight threads with small shards: bcftools reads and expands it
// silently; blocks and records tile every contig once; each block matches
// the per-position side table.
TEST(CallerRun, GvcfBlocksTileAndExpand) {
  testutil::TempDir dir;
  const std::string out = dir / "out.g.vcf.gz", table = dir / "table.tsv";
  RunResult r = driver({"-r", kRef, "-i", kSample1, "-t", "8", "--traverse_param", "7000/700"},
                       {"--emit_mode", "gvcf", "--ref_table", table, out});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::quietTool("bcftools view " + quote(out) + " >/dev/null");
  testutil::quietTool("bcftools convert --gvcf2vcf -f " + quote(kRef) + " " + quote(out) + " >/dev/null");

  // Per-position rows of the side table: contig, POS, GQ, DP, PLs.
  struct Row {
    int gq, dp;
    std::vector<int> pl;
  };
  std::map<std::string, std::map<long, Row>> rows;
  for (const std::string& l : testutil::lines(testutil::readFile(table))) {
    std::vector<std::string> f = fields(l);
    ASSERT_EQ(f.size(), 5u) << l;
    Row row{std::stoi(f[2]), std::stoi(f[3]), {}};
    for (const std::string& p : fields(f[4], ',')) row.pl.push_back(std::stoi(p));
    rows[f[0]][std::stol(f[1])] = row;
  }
  std::vector<int> bandStarts{0};
  for (const std::string& l : testutil::lines(testutil::shell("bcftools view -h " + quote(out)))) {
    if (l.rfind("##GVCFBlock", 0) != 0) continue;
    bandStarts.push_back(std::stoi(l.substr(l.find('-') + 1)));
  }
  const std::map<std::string, long> lengths{{"chr1", 150000}, {"chr2", 100000}, {"chrM", 16569}};
  std::map<std::string, long> next;
  size_t blockPositions = 0;
  for (const std::string& l : vcfRecords(vcfBody(out))) {
    std::vector<std::string> f = fields(l);
    const std::string& contig = f[0];
    long pos = std::stol(f[1]);
    long end = pos + long(f[3].size()) - 1;
    if (next.find(contig) == next.end()) next[contig] = 1;
    ASSERT_EQ(pos, next[contig]) << "gap or overlap at " << l;
    if (f[4] != "<NON_REF>") {
      next[contig] = end + 1;
      continue;
    }
    end = std::stol(f[7].substr(4));
    next[contig] = end + 1;
    // FORMAT GT:DP:GQ:MIN_DP:PL
    ASSERT_EQ(f[8], "GT:DP:GQ:MIN_DP:PL");
    std::vector<std::string> s = fields(f[9], ':');
    std::vector<int> dps, minPL(3, INT_MAX);
    int band = -1;
    for (long p = pos; p <= end; ++p) {
      auto it = rows[contig].find(p);
      ASSERT_NE(it, rows[contig].end()) << contig << ":" << p << " has no table row";
      const Row& row = it->second;
      int b = int(std::upper_bound(bandStarts.begin(), bandStarts.end(), row.gq) - bandStarts.begin()) - 1;
      if (band < 0) band = b;
      EXPECT_EQ(b, band) << contig << ":" << p << " GQ " << row.gq << " outside the block's band";
      dps.push_back(row.dp);
      for (int j = 0; j < 3; ++j) minPL[size_t(j)] = std::min(minPL[size_t(j)], row.pl[size_t(j)]);
      ++blockPositions;
    }
    std::sort(dps.begin(), dps.end());
    EXPECT_EQ(s[3], std::to_string(dps.front())) << l;                 // MIN_DP
    EXPECT_EQ(s[1], std::to_string(dps[dps.size() / 2])) << l;        // DP
    EXPECT_EQ(s[4], std::to_string(minPL[0]) + "," + std::to_string(minPL[1]) + "," + std::to_string(minPL[2]))
        << l;
    std::vector<int> sorted = minPL;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(s[2], std::to_string(std::min(99, sorted[1] - sorted[0]))) << l;
  }
  for (const auto& [contig, length] : lengths) EXPECT_EQ(next[contig], length + 1) << contig;
  size_t tableRows = 0;
  for (const auto& [contig, m] : rows) tableRows += m.size();
  EXPECT_EQ(blockPositions, tableRows);
}

// Two samples, known sites as dbSNP: bcftools finds the records
// normalised, computes the same AC, AN and AF, and gives the same IDs.
TEST(CallerRun, AgreesWithBcftools) {
  testutil::TempDir dir;
  const std::string dbsnp = dir / "dbsnp.vcf.gz", out = dir / "out.vcf.gz";
  testutil::quietTool("bcftools annotate --set-id 'rs%POS' -Oz -o " + quote(dbsnp) + " " + quote(kTruth) +
                      " && tabix -p vcf " + quote(dbsnp));
  RunResult r = driver(inputs(2), {"--evidence", "both", "--dbsnp", dbsnp, out});
  ASSERT_EQ(r.status, 0) << r.err;
  testutil::quietTool("bcftools view " + quote(out) + " >/dev/null");
  testutil::quietTool("bcftools norm -c e -f " + quote(kRef) + " " + quote(out) + " >/dev/null", nullptr,
                      testutil::kBcftoolsNormSummary);

  const std::string query = " | bcftools query -f '%CHROM %POS %REF %ALT %INFO/AC %INFO/AN %INFO/AF\\n'";
  std::string ours = testutil::quietTool("bcftools view " + quote(out) + query);
  std::string theirs =
      testutil::quietTool("bcftools +fill-tags " + quote(out) + " -- -t AC,AN,AF" + query);
  std::vector<std::string> a = testutil::lines(ours), b = testutil::lines(theirs);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 50u);
  for (size_t i = 0; i < a.size(); ++i) {
    std::vector<std::string> x = fields(a[i], ' '), y = fields(b[i], ' ');
    ASSERT_EQ(x.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(x.begin(), x.begin() + 6), std::vector<std::string>(y.begin(), y.begin() + 6));
    std::vector<std::string> fx = fields(x[6], ','), fy = fields(y[6], ',');
    ASSERT_EQ(fx.size(), fy.size());
    for (size_t j = 0; j < fx.size(); ++j) EXPECT_NEAR(std::stod(fx[j]), std::stod(fy[j]), 5e-4) << a[i];
  }

  // IDs: bcftools annotate with the same file on the records stripped of theirs.
  const std::string ids = " | bcftools query -f '%CHROM %POS %ID\\n'";
  std::string ourIds = testutil::quietTool("bcftools view " + quote(out) + ids);
  const std::string stripped = dir / "stripped.vcf.gz";
  std::string oracle = testutil::quietTool("bcftools annotate -x ID -Oz -o " + quote(stripped) + " " + quote(out) +
                                           " && tabix -p vcf " + quote(stripped) + " && bcftools annotate -a " +
                                           quote(dbsnp) + " -c ID " + quote(stripped) + ids);
  EXPECT_EQ(ourIds, oracle);
  EXPECT_NE(ourIds.find(" rs"), std::string::npos);
}

// Partial outputs joined with split groups: the main file and one file per
// group join back by RECID to the unsplit output.
TEST(CallerRun, SplitGroupsJoinBack) {
  testutil::TempDir dir;
  std::vector<std::string> parts;
  const std::vector<std::string> shards{"chr1:1-80000", "chr1:80001-150000,chr2,chrM"};
  for (size_t i = 0; i < shards.size(); ++i) {
    parts.push_back(dir / ("part" + std::to_string(i) + ".vcf.gz"));
    std::vector<std::string> g = inputs(2);
    g.insert(g.end(), {"--shard", shards[i]});
    RunResult r = driver(g, {parts.back()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testutil::writeFile(dir / "split.txt", "# group\tsamples\nG1\tsample2\nG2\tsample1\n");
  std::string partList;
  for (const std::string& p : parts) partList += " " + quote(p);
  // The group outputs are named after the groups, in the working folder.
  testutil::ToolRun split = testutil::runTool("cd " + quote(dir.path()) + " && " + quote(kDriver) +
                                              " --algo _PileupCall --split_by_sample split.txt --merge main.vcf.gz" +
                                              partList);
  ASSERT_EQ(split.status, 0) << split.err;
  testutil::ToolRun whole = testutil::runTool(quote(kDriver) + " --algo _PileupCall --merge " +
                                              quote(dir / "whole.vcf.gz") + partList);
  ASSERT_EQ(whole.status, 0) << whole.err;

  std::vector<std::string> mainLines = vcfRecords(vcfBody(dir / "main.vcf.gz"));
  std::map<std::string, std::vector<std::string>> groupLines;
  for (const char* g : {"G1", "G2"}) groupLines[g] = vcfRecords(testutil::readFile(dir / g));
  std::vector<std::string> wholeLines = vcfRecords(vcfBody(dir / "whole.vcf.gz"));
  ASSERT_EQ(mainLines.size(), wholeLines.size());
  ASSERT_GT(mainLines.size(), 50u);
  // RECID -> sample columns of each group (G1 holds sample2, G2 sample1).
  auto byRecid = [](const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<std::string>> m;
    for (const std::string& l : lines) {
      std::vector<std::string> f = fields(l);
      std::string info = f[7];
      size_t at = info.find("RECID=");
      EXPECT_NE(at, std::string::npos) << l;
      std::string id = info.substr(at + 6, info.find(';', at) - at - 6);
      m[id] = f;
    }
    return m;
  };
  auto g1 = byRecid(groupLines["G1"]), g2 = byRecid(groupLines["G2"]);
  auto mainById = byRecid(mainLines);
  ASSERT_EQ(mainById.size(), mainLines.size());
  for (size_t i = 0; i < wholeLines.size(); ++i) {
    std::vector<std::string> w = fields(wholeLines[i]);
    std::vector<std::string> m = fields(mainLines[i]);
    std::string id = m[7].substr(6, m[7].find(';') - 6);
    std::string info = m[7];
    info.erase(0, info.find(';') + 1);  // RECID comes first
    std::vector<std::string> joined(m.begin(), m.begin() + 7);
    joined.push_back(info);
    ASSERT_TRUE(g1.count(id) && g2.count(id)) << id;
    joined.push_back(g2[id][8]);
    joined.push_back(g2[id][9]);  // sample1
    EXPECT_EQ(g1[id][8], g2[id][8]);
    joined.push_back(g1[id][9]);  // sample2
    EXPECT_EQ(joined, w) << wholeLines[i];
  }
}

// Refusals at set-up: the message, status 1, no output.
TEST(CallerRun, Refusals) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "nogroup.txt", "# header\n\tsample1\n");
  testutil::writeFile(dir / "unknown.txt", "G1\tsample1\tsampleX\n");
  testutil::writeFile(dir / "bad.vcf",
                      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t10\trs1\tA\tG\t.\t.\t.\n");
  testutil::shell("bgzip -f " + quote(dir / "bad.vcf") + " && tabix -p vcf " + quote(dir / "bad.vcf.gz"));
  struct Case {
    const char* what;
    int samples;
    std::vector<std::string> options;
    std::vector<std::string> messages;
  } cases[] = {
      {"GQ bands", 1, {"--emit_mode", "gvcf", "--gq_bands", "0-10"}, {"_PileupCall: invalid GQ bands 0-10"}},
      {"unknown annotations",
       1,
       {"--annotation", "Bogus,DP", "--annotation", "!Nothing"},
       {"_PileupCall: unknown annotation Bogus\n", "_PileupCall: unknown annotation Nothing\n",
        "_PileupCall: unknown annotations"}},
      {"split group name",
       2,
       {"--split_by_sample", dir / "nogroup.txt"},
       {"_PileupCall: Missing split group name at line 2 in file " + (dir / "nogroup.txt") + "\n",
        "_PileupCall: failed to load split config file"}},
      {"split group samples",
       2,
       {"--split_by_sample", dir / "unknown.txt"},
       {"_PileupCall: unknown sample name 'sampleX' in split group 'G1'\n",
        "_PileupCall: sample name 'sample2' not in any split group\n", "_PileupCall: split group configuration error"}},
      {"gvcf with two samples", 2, {"--emit_mode", "gvcf"},
       {"_PileupCall: Only a single sample is allowed in GVCF emit mode"}},
      {"dbsnp contigs", 1, {"--dbsnp", dir / "bad.vcf.gz"},
       {"_PileupCall: contigs in vcf " + (dir / "bad.vcf.gz") + " are not compatible with the reference"}},
      {"heterozygosity", 2, {"--snp_heterozygosity", "0.5"},
       {"The heterozygosity value is set too high, please reduce it to below 0.48\n", "Invalid sum of priors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> a = c.options;
    a.push_back(dir / "out.vcf.gz");
    RunResult r = driver(inputs(c.samples), a);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    EXPECT_FALSE(testutil::exists(dir / "out.vcf.gz"));
  }
  // The unknown names are each printed once, then the list fails once.
  RunResult r = driver(inputs(1), {"--annotation", "Bogus", dir / "out.vcf.gz"});
  size_t n = 0;
  for (size_t at = 0; (at = r.err.find("unknown annotation", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 2u) << r.err;
  // --merge takes neither reads nor a reference.
  RunResult m = driver(inputs(1), {"--merge", dir / "out.vcf.gz", dir / "part.vcf.gz"});
  EXPECT_EQ(m.status, 1);
  EXPECT_NE(m.err.find("_PileupCall: --merge must not have input reference or bam files"), std::string::npos) << m.err;
}

// Split groups need the samples of the first part: a first part whose
// header cannot be read fails naming it, instead of an unsplit output.
TEST(CallerRun, SplitMergeNeedsFirstHeader) {
  testutil::TempDir dir;
  const std::string part = dir / "part.vcf.gz";
  std::vector<std::string> g = inputs(2);
  g.insert(g.end(), {"--shard", "chrM"});
  ASSERT_EQ(driver(g, {part}).status, 0);
  testutil::writeFile(dir / "junk.vcf.gz", "not a VCF\n");
  testutil::writeFile(dir / "split.txt", "G1\tsample1\nG2\tsample2\n");
  testutil::ToolRun r = testutil::runTool("cd " + quote(dir.path()) + " && " + quote(kDriver) +
                                          " --algo _PileupCall --split_by_sample split.txt --merge main.vcf.gz " +
                                          quote(dir / "junk.vcf.gz") + " " + quote(part));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("_PileupCall: Failed to read the header of partial file " + (dir / "junk.vcf.gz")),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(testutil::exists(dir / "main.vcf.gz"));
}

// A shard's temporary file that cannot be written ends the run with status
// 255 and leaves nothing under the output's name.
TEST(CallerRun, FailedTemporaryWrite) {
  testutil::TempDir dir;
  const std::string out = dir / "out.g.vcf";
  // Files may grow to 64 KiB: the header fits, the first shard's blocks do
  // not.  SIGXFSZ ignored, the write fails with EFBIG instead.
  testutil::ToolRun r = testutil::runTool("trap '' XFSZ; ulimit -f 64; exec " + quote(kDriver) + " -r " + quote(kRef) +
                                          " -i " + quote(kSample1) + " --temp_dir " + quote(dir.path()) +
                                          " --traverse_param 1000000/100 --algo _PileupCall --emit_mode gvcf" +
                                          " --ref_table /dev/null " + quote(out));
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("_PileupCall"), std::string::npos) << r.err;
  EXPECT_FALSE(testutil::exists(out));
}

}  // namespace

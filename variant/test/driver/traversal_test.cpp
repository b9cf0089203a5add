// Traversal runs end to end: the test algorithm _CountReads counts reads by
// the contig they start on; samtools is the oracle.  Results must not depend
// on threads, scheduling, shard and step sizes, or how a run is split.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::shell;

const std::string kDriverTest = std::string(VQ_BUILD_DIR) + "/driver_test";
const std::string kData = VQ_TEST_DATA;
const std::string kRef = kData + "/ref/ref.fa";
const std::string kSample1 = kData + "/reads/sample1.bam";
const std::string kSample2 = kData + "/reads/sample2.bam";

using Counts = std::map<std::string, long long>;

// Reads per contig as samtools idxstats counts them: placed reads (mapped or
// not) under their contig, the unplaced ones under NO_COOR.
Counts idxstats(const std::string& bam) {
  Counts c;
  std::istringstream in(shell("samtools idxstats " + bam));
  std::string contig;
  long long length, mapped, unmapped;
  while (in >> contig >> length >> mapped >> unmapped) {
    long long n = contig == "*" ? unmapped : mapped + unmapped;
    if (n) c[contig == "*" ? "NO_COOR" : contig] += n;
  }
  return c;
}

Counts add(Counts a, const Counts& b) {
  for (const auto& [k, v] : b) a[k] += v;
  return a;
}

Counts parseCounts(const std::string& text) {
  Counts c;
  std::istringstream in(text);
  std::string contig;
  long long n;
  while (in >> contig) {
    if (contig == "OUT_OF_ORDER") {
      c[contig] = 1;
      continue;
    }
    in >> n;
    if (n) c[contig] = n;
  }
  return c;
}

struct CountRun {
  testutil::RunResult result;
  Counts counts;
};

CountRun countReads(const std::vector<std::string>& driverArgs) {
  testutil::TempDir dir;
  std::vector<std::string> args = {kDriverTest};
  args.insert(args.end(), driverArgs.begin(), driverArgs.end());
  for (const std::string& w : {std::string("--algo"), std::string("_CountReads"), dir / "counts.txt"}) args.push_back(w);
  CountRun r;
  r.result = testutil::run(args, {{"VARQOLIN_TMPDIR", ""}});
  r.counts = parseCounts(testutil::readFile(dir / "counts.txt"));
  return r;
}

std::string describe(const Counts& c) {
  std::string s;
  for (const auto& [k, v] : c) s += k + "=" + std::to_string(v) + " ";
  return s;
}

class Traversal : public testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
  }
};

TEST_F(Traversal, CountsDoNotDependOnScheduling) {
  const Counts expected = idxstats(kSample1);
  ASSERT_FALSE(expected.empty());
  const std::vector<std::vector<std::string>> variants = {
      {"-t", "1"},
      {"-t", "2"},
      {"-t", "8"},
      {"-t", "4", "--traverse_param", "10000/100"},
      {"-t", "3", "--traverse_param", "7001"},  // step stays 1000; shards end off the step grid
      {"-t", "4", "--traverse_param", "20000/3000", "--traverse_group_ref_len", "3000000", "--traverse_group_ref_gap",
       "0"},
      {"-t", "4", "--traverse_param", "10000/1000", "--traverse_group_ref_len", "50000", "--traverse_group_ref_gap",
       "20000"},
      {"-t", "4", "--traverse_param", "5000/500", "--scheduler_capacity", "2"},
      {"-t", "4", "--traverse_param", "5000/500", "--scheduler_memory_capacity", "1K"},
      {"-t", "5", "--traverse_param", "10000", "--inter_traverse_group_steal_policy", "least",
       "--intra_traverse_group_steal_policy", "first"},
      {"-t", "5", "--traverse_param", "10000", "--inter_traverse_group_steal_policy", "most",
       "--intra_traverse_group_steal_policy", "last"},
      {"-t", "5", "--traverse_param", "10000", "--inter_traverse_group_steal_policy", "random",
       "--intra_traverse_group_steal_policy", "random"},
      {"-t", "5", "--traverse_param", "10000", "--inter_traverse_group_steal_policy", "MOST",
       "--intra_traverse_group_steal_policy", "Random"},
  };
  for (const auto& v : variants) {
    std::vector<std::string> args = {"-r", kRef, "-i", kSample1};
    args.insert(args.end(), v.begin(), v.end());
    CountRun r = countReads(args);
    std::string what;
    for (const auto& w : v) what += w + " ";
    SCOPED_TRACE(what);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.counts, expected) << describe(r.counts) << " vs " << describe(expected);
  }
}

TEST_F(Traversal, SummaryAndProgressLines) {
  CountRun r = countReads({"-r", kRef, "-i", kSample1, "-t", "2", "--progress", "2", "--traverse_param", "50000"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  long long total = 0;
  for (const auto& [k, v] : idxstats(kSample1)) total += v;
  const std::string& err = r.result.err;
  EXPECT_NE(err.find("\nreads: " + std::to_string(total) + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\ncontig: 4 intervals 266569 bases\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nprogress 100% @"), std::string::npos) << err;
  // One line per shard with its read count: 3 + 2 + 1 regular shards and NO_COOR.
  int shardLines = 0;
  for (size_t p = 0; (p = err.find(" rcv'd at ", p)) != std::string::npos; ++p) ++shardLines;
  EXPECT_EQ(shardLines, 7) << err;
  EXPECT_NE(err.find(": chr1:0-50000 rcv'd at "), std::string::npos) << err;
  EXPECT_NE(err.find(" reads, mem = "), std::string::npos) << err;

  r = countReads({"-r", kRef, "-i", kSample1, "--progress", "0"});
  EXPECT_EQ(r.result.err.find("\nprogress "), std::string::npos) << r.result.err;
}

TEST_F(Traversal, SeveralInputsMergeAsOneStream) {
  CountRun r = countReads({"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "4", "--traverse_param", "20000"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.counts, add(idxstats(kSample1), idxstats(kSample2)));
  // Without a reference the contig list comes from the merged header.
  r = countReads({"-i", kSample2, "-i", kSample1, "-t", "3"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.counts, add(idxstats(kSample1), idxstats(kSample2)));
}

// An input whose header lacks a reference contig: input, merged-header and
// driver contig numbers all differ, and reads still land on the right contig.
TEST_F(Traversal, InputsLackingSomeContigs) {
  testutil::TempDir dir;
  const std::string sub = dir / "sub.bam";
  // chr2 and chrM only, without records whose mate sits on chr1.
  std::string cmd = "samtools view -h " + kSample1 + " chr2 chrM | awk -F'\\t' '/^@SQ/ && /SN:chr1\\t/ {next} " +
                    "/^@/ || $7 != \"chr1\"' | samtools view -b -o " + sub + " - && samtools index " + sub;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  CountRun r = countReads({"-r", kRef, "-i", sub, "-i", kSample2, "-t", "4", "--traverse_param", "30000"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.counts, add(idxstats(sub), idxstats(kSample2))) << describe(r.counts);
  // The same input alone, first on the command line, against the reference.
  r = countReads({"-r", kRef, "-i", sub, "-t", "2"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.counts, idxstats(sub));
}

TEST_F(Traversal, IntervalsRestrictTheWalk) {
  // Reads starting in chr1:10001-20000 and anywhere on chrM; no unplaced reads.
  std::string n1 = shell("samtools view " + kSample1 + " chr1:10001-20000 | awk '$4 >= 10001 && $4 <= 20000' | wc -l");
  Counts expected = {{"chr1", std::stoll(n1)}, {"chrM", idxstats(kSample1)["chrM"]}};
  CountRun r = countReads({"-r", kRef, "-i", kSample1, "-t", "4", "--traverse_param", "3000/700", "--interval",
                      "chrM,chr1:10001-15000", "--interval", "chr1:14001-20000"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.counts, expected) << describe(r.counts);
  // Padding widens them: chr1:10001-20000 padded by 500 on both sides.
  n1 = shell("samtools view " + kSample1 + " chr1:9501-20500 | awk '$4 >= 9501 && $4 <= 20500' | wc -l");
  r = countReads({"-r", kRef, "-i", kSample1, "--interval", "chr1:10001-20000", "--interval_padding", "500"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.counts, (Counts{{"chr1", std::stoll(n1)}}));
  // NO_COOR is walked only when the list names it.
  r = countReads({"-r", kRef, "-i", kSample1, "--interval", "NO_COOR"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.counts, (Counts{{"NO_COOR", idxstats(kSample1)["NO_COOR"]}}));
}

TEST_F(Traversal, ShardedRunsAddUpToTheWhole) {
  const std::vector<std::vector<std::string>> pieces = {
      {"--shard", "chr1:1-70000"},
      {"--shard", "chr1:70001-150000", "--shard", "chr2:1-60000"},
      {"--shard", "chr2:60001-", "--shard", "chrM,NO_COOR"},
  };
  Counts sum;
  for (const auto& p : pieces) {
    std::vector<std::string> args = {"-r", kRef, "-i", kSample1, "-t", "3", "--traverse_param", "25000"};
    args.insert(args.end(), p.begin(), p.end());
    CountRun r = countReads(args);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    sum = add(sum, r.counts);
  }
  EXPECT_EQ(sum, idxstats(kSample1)) << describe(sum);

  struct Refusal {
    std::vector<std::string> shards;
    const char* message;
  };
  const Refusal refusals[] = {
      {{"chr1:1-1000", "chr2"}, "Discontinuity between shard chr1:1-1000 and chr2:1-4294967295\n"},
      {{"chr1:1-1000,chr1:2001-3000"}, "Discontinuity between shard chr1:1-1000 and chr1:2001-3000\n"},
      {{"chr1:100-", "chrM"}, "Discontinuity between shard chr1:100-4294967295 and chrM:1-4294967295\n"},
  };
  for (const Refusal& f : refusals) {
    std::vector<std::string> args = {"-r", kRef, "-i", kSample1};
    for (const std::string& s : f.shards) {
      args.push_back("--shard");
      args.push_back(s);
    }
    CountRun r = countReads(args);
    EXPECT_EQ(r.result.status, 1);
    EXPECT_NE(r.result.err.find(f.message), std::string::npos) << r.result.err;
  }
}

// An algorithm that names its loci lets the walker skip the reads covering
// none of them, but only when every algorithm of the run names its loci:
// each still sees every read at its own loci (samtools counts them), and an
// algorithm wanting every read next to it gets every read.
TEST_F(Traversal, ReadsCoveringNoNamedLocusAreSkippedOnlyWhenEveryAlgorithmNamesLoci) {
  const std::string lociA = "1,1000,1001,5000,10000,10001,16569,73456,99999,100000,149000";
  const std::string lociB = "999,7001,16000,50000,60001";
  // samtools' records with their reference spans (a record covering no
  // reference covers its own base), counted at each locus.
  std::map<std::pair<std::string, std::string>, Counts> oracle;  // by loci and BAM
  auto expectedDepths = [&oracle](const std::string& loci, const std::vector<std::string>& bams) {
    Counts depth;
    for (const std::string& bam : bams) {
      auto known = oracle.find({loci, bam});
      if (known != oracle.end()) {
        depth = add(depth, known->second);
        continue;
      }
      Counts& mine = oracle[{loci, bam}];
      const std::string awk =
          "awk -v loci=" + loci +
          " 'BEGIN { n = split(loci, at, \",\") } $3 != \"*\" { e = $4; c = $6;"
          " while (c != \"*\" && match(c, /^[0-9]+[MIDNSHP=X]/)) { op = substr(c, RLENGTH, 1);"
          " if (op ~ /[MDN=X]/) e += substr(c, 1, RLENGTH - 1); c = substr(c, RLENGTH + 1) }"
          " if (e == $4) e = $4 + 1; for (i = 1; i <= n; ++i) if (at[i] >= $4 && at[i] < e) print $3 \":\" at[i] }'";
      std::istringstream in(shell("samtools view " + bam + " | " + awk));
      std::string key;
      while (in >> key) ++mine[key];
      depth = add(depth, mine);
    }
    return depth;
  };
  auto parseDepths = [](const std::string& text) {
    Counts depth;
    std::istringstream in(text);
    std::string key;
    long long n;
    while (in >> key >> n)
      if (key != "seen") depth[key] = n;
    return depth;
  };
  auto placedReads = [](const std::vector<std::string>& bams) {
    long long n = 0;
    for (const std::string& bam : bams)
      for (const auto& [contig, count] : idxstats(bam))
        if (contig != "NO_COOR") n += count;
    return n;
  };
  struct Case {
    std::vector<std::string> bams, options;
    bool withLociB, withCountReads;
  };
  const Case cases[] = {
      {{kSample1}, {"-t", "1"}, false, false},
      {{kSample1}, {"-t", "3", "--traverse_param", "10000/100"}, false, false},
      {{kSample1, kSample2}, {"-t", "4", "--traverse_param", "7001"}, true, false},
      {{kSample1}, {"-t", "2", "--traverse_param", "10000/100"}, false, true},
      {{kSample1, kSample2}, {"-t", "3"}, true, true},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    std::vector<std::string> args = {kDriverTest, "-r", kRef};
    std::string what;
    for (const std::string& bam : c.bams) {
      args.insert(args.end(), {"-i", bam});
      what += bam.substr(bam.rfind('/') + 1) + " ";
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--algo", "_LocusDepth", lociA, dir / "a.txt"});
    if (c.withLociB) args.insert(args.end(), {"--algo", "_LocusDepth", lociB, dir / "b.txt"});
    if (c.withCountReads) args.insert(args.end(), {"--algo", "_CountReads", dir / "counts.txt"});
    for (const auto& w : c.options) what += w + " ";
    SCOPED_TRACE(what + (c.withLociB ? "+B " : "") + (c.withCountReads ? "+_CountReads" : ""));
    testutil::RunResult r = testutil::run(args, {{"VARQOLIN_TMPDIR", ""}});
    ASSERT_EQ(r.status, 0) << r.err;

    const long long placed = placedReads(c.bams);
    const std::string seenLine = "seen\t" + std::to_string(placed) + "\n";
    for (const auto& [file, loci] : {std::pair{std::string("a.txt"), lociA}, std::pair{std::string("b.txt"), lociB}}) {
      if (file == "b.txt" && !c.withLociB) continue;
      const std::string text = testutil::readFile(dir / file);
      const size_t seen = text.rfind("seen\t");
      ASSERT_NE(seen, std::string::npos) << text;
      const Counts depths = parseDepths(text);
      EXPECT_FALSE(depths.empty()) << file;
      EXPECT_EQ(depths, expectedDepths(loci, c.bams)) << file << ": " << describe(depths);
      if (c.withCountReads) {
        EXPECT_EQ(text.substr(seen), seenLine) << file;
      } else {
        EXPECT_LT(std::stoll(text.substr(seen + 5)), placed / 10) << file << ": reads were not skipped";
      }
    }
    if (c.withCountReads) {
      Counts expected = idxstats(c.bams[0]);
      if (c.bams.size() > 1) expected = add(expected, idxstats(c.bams[1]));
      EXPECT_EQ(parseCounts(testutil::readFile(dir / "counts.txt")), expected);
    }
  }
}

TEST_F(Traversal, SetUpRefusalsAndEdgeRuns) {
  // An interval contig the reference lacks stops the run before any walk.
  CountRun r = countReads({"-r", kRef, "-i", kSample1, "--interval", "chr9:1-100"});
  EXPECT_EQ(r.result.status, 1);
  EXPECT_NE(r.result.err.find("The contigs in the interval list don't match the reference"), std::string::npos)
      << r.result.err;
  // A reference alone is walked: every contig, no reads.
  r = countReads({"-r", kRef, "-t", "2"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_TRUE(r.counts.empty()) << describe(r.counts);
  EXPECT_NE(r.result.err.find("\nreads: 0\n"), std::string::npos) << r.result.err;
  // --skip_no_coor leaves the unplaced reads alone.
  r = countReads({"-r", kRef, "-i", kSample1, "--skip_no_coor"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  Counts placed = idxstats(kSample1);
  placed.erase("NO_COOR");
  EXPECT_EQ(r.counts, placed);
  // A read-group rewrite runs through to a clean end (the read cache owns it).
  r = countReads({"-r", kRef, "--replace_rg", "rg1=ID:rgX\\tSM:other", "-i", kSample1, "-t", "2"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.counts, idxstats(kSample1));
  // A missing input is refused with its name.
  r = countReads({"-r", kRef, "-i", kData + "/reads/nosuch.bam"});
  EXPECT_EQ(r.result.status, 1);
  EXPECT_NE(r.result.err.find("nosuch.bam"), std::string::npos) << r.result.err;
}

}  // namespace

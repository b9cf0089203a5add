// RNASplitReadsAtJunction runs of the shipped driver end to end.  The
// spliced-read fixture's names tell each read's planted overhang, so the
// records every read must become follow from the truth alignments alone;
// samtools and picard judge the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::fields;
using testutil::haveTool;
using testutil::lines;
using testutil::shell;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kRef = testutil::fixture::kRef;
const std::string kSplice = testutil::fixture::kData + "/splice";
const std::string kTruthBam = kSplice + "/truth.bam";
const std::string kMinimap2Bam = kSplice + "/minimap2.bam";

struct SplitRun {
  testutil::RunResult result;
  std::string out;
};

SplitRun splitReads(const testutil::TempDir& dir, const std::vector<std::string>& driverArgs,
                    const std::vector<std::string>& algoArgs, const std::string& name = "out.bam") {
  std::vector<std::string> args = {kDriver};
  args.insert(args.end(), driverArgs.begin(), driverArgs.end());
  args.push_back("--algo");
  args.push_back("RNASplitReadsAtJunction");
  args.insert(args.end(), algoArgs.begin(), algoArgs.end());
  SplitRun r;
  r.out = dir / name;
  args.push_back(r.out);
  r.result = testutil::run(args, {{"VARQOLIN_TMPDIR", ""}});
  return r;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += w + " ";
  return s;
}

struct OverhangRule {
  int maxBases = 40;
  int maxMismatches = 1;
  bool ignore = false;
};

// The records one truth record must become.  Its sections between N
// operators are the pieces; every other base is a hard clip counted in
// reference positions.  A planted overhang of n bases with m changed
// bases sits on the outer section and is cut when the rule says so.
std::vector<std::string> expectedPieces(const std::string& line, const OverhangRule& rule, int mapqFrom,
                                        int mapqTo) {
  std::vector<std::string> f = fields(line);
  const std::vector<std::string> name = fields(f[0], ':');
  const std::string planted = name[(std::stoi(f[1]) & 16) ? 3 : 2];
  struct Section {
    long start, end, query;
  };
  std::vector<Section> sections;
  long ref = std::stol(f[3]) - 1, query = 0;
  const std::string& cigar = f[5];
  for (size_t i = 0; i < cigar.size();) {
    size_t j = cigar.find_first_not_of("0123456789", i);
    long n = std::stol(cigar.substr(i, j - i));
    if (cigar[j] == 'M') {
      sections.push_back({ref, ref + n, query});
      query += n;
    }
    ref += n;
    i = j + 1;
  }
  const long readStart = sections.front().start, readEnd = sections.back().end;
  long cutLeft = 0, cutRight = 0;
  if (planted != "-" && !rule.ignore) {
    const int n = std::stoi(planted.substr(1)), m = std::stoi(planted.substr(planted.find('.') + 1));
    const Section& s = planted[0] == 'L' ? sections.front() : sections.back();
    const bool tested = n <= (s.end - s.start) / 2 && n <= rule.maxBases;
    const bool agrees = m <= rule.maxMismatches && m < (n + 1) / 2;
    if (tested && !agrees) (planted[0] == 'L' ? cutLeft : cutRight) = n;
  }
  int mapq = std::stoi(f[4]);
  if (mapq == mapqFrom) mapq = mapqTo;
  std::vector<std::string> out;
  for (size_t i = 0; i < sections.size(); ++i) {
    Section s = sections[i];
    long lead = i > 0 ? s.start - readStart : 0, trail = i + 1 < sections.size() ? readEnd - s.end : 0;
    if (i == 0) {
      s.start += cutLeft, s.query += cutLeft, lead += cutLeft;
    }
    if (i + 1 == sections.size()) s.end -= cutRight, trail += cutRight;
    std::string c = (lead ? std::to_string(lead) + "H" : "") + std::to_string(s.end - s.start) + "M" +
                    (trail ? std::to_string(trail) + "H" : "");
    std::vector<std::string> g = f;
    g[3] = std::to_string(s.start + 1);
    g[4] = std::to_string(mapq);
    g[5] = c;
    g[9] = f[9].substr(size_t(s.query), size_t(s.end - s.start));
    g[10] = f[10].substr(size_t(s.query), size_t(s.end - s.start));
    std::string joined;
    for (const auto& x : g) joined += (joined.empty() ? "" : "\t") + x;
    out.push_back(joined);
  }
  return out;
}

class RNASplitRun : public testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
  }
  testutil::TempDir dir;
};

// Every truth read comes out as exactly its sections, the planted overhangs
// cut exactly when the rule says, at one thread and at eight.
TEST_F(RNASplitRun, PiecesFollowTheTruthAndThePlantedOverhangs) {
  struct Case {
    std::vector<std::string> options;
    OverhangRule rule;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--overhang_max_mismatches", "0"}, {40, 0, false}},
      {{"--overhang_max_bases", "5"}, {5, 1, false}},
      {{"--ignore_overhang"}, {40, 1, true}},
  };
  const std::vector<std::string> truth = lines(shell("samtools view " + kTruthBam));
  ASSERT_GT(truth.size(), 3000u);
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    int cut = 0, kept = 0;
    for (const std::string& line : truth) {
      std::vector<std::string> pieces = expectedPieces(line, c.rule, -1, -1);
      expected.insert(expected.end(), pieces.begin(), pieces.end());
      std::vector<std::string> uncut = expectedPieces(line, {40, 1, true}, -1, -1);
      const std::vector<std::string> name = fields(fields(line)[0], ':');
      if (name[(std::stoi(fields(line)[1]) & 16) ? 3 : 2] != "-") (pieces == uncut ? kept : cut)++;
    }
    if (!c.rule.ignore) {
      EXPECT_GT(cut, 20);
    }
    EXPECT_GT(kept, 20);
    expected = sorted(expected);
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(join(c.options) + " -t " + threads);
      SplitRun r = splitReads(dir, {"-r", kRef, "-i", kTruthBam, "-t", threads}, c.options);
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      std::vector<std::string> got = lines(shell("samtools view " + r.out));
      for (const std::string& l : got) EXPECT_EQ(fields(l)[5].find('N'), std::string::npos) << l;
      got = sorted(got);
      EXPECT_EQ(got.size(), expected.size());
      std::vector<std::string> missing, extra;
      std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
      std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
      EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing[0] << "\nextra "
                                   << (extra.empty() ? "" : extra[0]);
      EXPECT_TRUE(extra.empty()) << extra.size() << " unexpected, first " << extra[0];
    }
  }
}

// Mapping quality 255 becomes 60 and nothing else changes; a PG tag on the
// input, whole reads and pieces alike, is left out.
TEST_F(RNASplitRun, ReassignsOneMappingQuality) {
  const std::string input = dir / "pg.bam";
  ASSERT_EQ(std::system(("samtools view -h " + kTruthBam +
                         " | awk 'BEGIN{OFS=\"\\t\"} /^@/ {print; next} {print $0, \"PG:Z:aligner\"}' | samtools view -b -o " +
                         input + " - && samtools index " + input).c_str()),
            0);
  SplitRun r = splitReads(dir, {"-r", kRef, "-i", input}, {"--reassign_mapq", "255:60", "--ignore_overhang"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  std::vector<std::string> expected;
  int moved = 0;
  for (const std::string& line : lines(shell("samtools view " + kTruthBam))) {
    moved += fields(line)[4] == "255";
    for (const std::string& p : expectedPieces(line, {40, 1, true}, 255, 60)) expected.push_back(p);
  }
  EXPECT_GT(moved, 100);
  EXPECT_EQ(sorted(lines(shell("samtools view " + r.out))), sorted(expected));
}

// Aligner output: whatever the threads, steps and shards, the same records,
// each once, sorted and indexed as samtools indexes them; only the reads
// that were cut lose MD and NM.
TEST_F(RNASplitRun, RecordsDoNotDependOnThreadsStepsOrShards) {
  SplitRun whole = splitReads(dir, {"-r", kRef, "-i", kMinimap2Bam, "-t", "1"},
                              {"--reads_hist", dir / "reads1.txt", "--splices_hist", dir / "splices1.txt"}, "whole.bam");
  ASSERT_EQ(whole.result.status, 0) << whole.result.err;
  const std::string records = shell("samtools view " + whole.out);
  EXPECT_EQ(shell("samtools quickcheck " + whole.out + " && echo ok"), "ok\n");
  // Sorted: samtools' own sort of the file keeps every record in place.
  EXPECT_EQ(shell("samtools sort -O sam " + whole.out + " | grep -v '^@'"), records);
  // The index finds what samtools' own index of the same file finds.
  const std::string copy = dir / "copy.bam";
  ASSERT_EQ(std::system(("cp " + whole.out + " " + copy + " && samtools index " + copy).c_str()), 0);
  auto regionCounts = [](const std::string& bam) {
    std::string out;
    for (const char* r : {"chr1", "chr1:1-5000", "chr1:20000-40000", "chr2", "chr2:50000-70000", "chrM", "*"})
      out += std::string(r) + "=" + shell("samtools view -c " + bam + " '" + r + "'");
    return out;
  };
  EXPECT_EQ(regionCounts(whole.out), regionCounts(copy));
  EXPECT_EQ(shell("samtools idxstats " + whole.out), shell("samtools idxstats " + copy));

  // Cut pieces carry their own NM and no MD; records not cut are input
  // records as they were, and most unspliced reads (not those with an
  // overhang cut) are among them.
  const std::vector<std::string> input = sorted(lines(shell("samtools view " + kMinimap2Bam)));
  int cut = 0, unspliced = 0;
  std::vector<std::string> passed;
  for (const std::string& l : lines(records)) {
    if (fields(l)[5].find('H') == std::string::npos) {
      passed.push_back(l);
      continue;
    }
    ++cut;
    EXPECT_EQ(l.find("\tMD:Z:"), std::string::npos) << l;
    EXPECT_NE(l.find("\tNM:i:"), std::string::npos) << l;
  }
  passed = sorted(passed);
  for (const std::string& l : input) unspliced += fields(l)[5].find('N') == std::string::npos;
  EXPECT_GT(cut, 500);
  EXPECT_TRUE(std::includes(input.begin(), input.end(), passed.begin(), passed.end()));
  EXPECT_GT(passed.size(), size_t(unspliced) * 3 / 4);

  // An intron of the first gene, to cut the shards inside it.
  const std::vector<std::string> exons = lines(testutil::readFile(kSplice + "/exons.bed"));
  const long cutAt = (std::stol(fields(exons[0])[2]) + std::stol(fields(exons[1])[1])) / 2;
  const std::string left = "chr1:1-" + std::to_string(cutAt), right = "chr1:" + std::to_string(cutAt + 1) + "-150000";
  const std::vector<std::vector<std::string>> layouts = {
      {"-t", "8"},
      {"-t", "3", "--traverse_param", "1000/100"},
      {"-t", "4", "--traverse_param", "7001"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(join(layout));
    std::vector<std::string> args = {"-r", kRef, "-i", kMinimap2Bam};
    args.insert(args.end(), layout.begin(), layout.end());
    SplitRun r = splitReads(dir, args, {"--reads_hist", dir / "reads.txt", "--splices_hist", dir / "splices.txt"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_TRUE(shell("samtools view " + r.out) == records) << "records differ";
    if (layout.size() == 2) {
      EXPECT_EQ(testutil::readFile(dir / "reads.txt"), testutil::readFile(dir / "reads1.txt"));
      EXPECT_EQ(testutil::readFile(dir / "splices.txt"), testutil::readFile(dir / "splices1.txt"));
    }
  }
  std::string joined;
  const std::vector<std::string> parts = {left, right, "chr2,chrM", "NO_COOR"};
  for (size_t i = 0; i < parts.size(); ++i) {
    SplitRun r = splitReads(dir, {"-r", kRef, "-i", kMinimap2Bam, "-t", "4", "--shard", parts[i]}, {},
                            "part" + std::to_string(i) + ".bam");
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    joined += shell("samtools view " + r.out);
  }
  EXPECT_TRUE(joined == records) << "shard parts differ from the whole run";

  // One "key sum" line per bucket from 0, keys evenly spaced.
  const std::vector<std::string> hist = lines(testutil::readFile(dir / "reads1.txt"));
  ASSERT_GE(hist.size(), 2u);
  const long width = std::stol(fields(hist[1], ' ')[0]);
  long steps = 0;
  for (size_t i = 0; i < hist.size(); ++i) {
    EXPECT_EQ(std::stol(fields(hist[i], ' ')[0]), long(i) * width);
    steps += std::stol(fields(hist[i], ' ')[1]);
  }
  EXPECT_GT(steps, 0);
}

// Picard, given the reference, finds in the pieces nothing new but what
// pieces of one read sharing name and flag must give: mates it cannot pair.
// Cut pieces thus carry edit distances that agree with the reference.
TEST_F(RNASplitRun, PicardReportsOnlyPairingOfPieces) {
  std::string picard = haveTool("PicardCommandLine") ? "PicardCommandLine" : "picard-tools";
  if (!haveTool(picard)) GTEST_SKIP() << "picard-tools not installed";
  auto categories = [&](const std::string& bam) {
    std::map<std::string, std::string> found;
    for (const std::string& l : lines(shell(picard + " ValidateSamFile I=" + bam + " MODE=SUMMARY R=" + kRef +
                                            " 2>/dev/null | grep '^ERROR\\|^WARNING'")))
      found[fields(l)[0]] = l;
    return found;
  };
  for (const std::string& input : {kTruthBam, kMinimap2Bam}) {
    SCOPED_TRACE(input);
    SplitRun r = splitReads(dir, {"-r", kRef, "-i", input, "-t", "4"}, {});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    const auto before = categories(input);
    for (const auto& [category, line] : categories(r.out)) {
      if (before.count(category)) continue;
      EXPECT_TRUE(category.find("MATE") != std::string::npos || category.find("PAIR") != std::string::npos) << line;
    }
  }
}

TEST_F(RNASplitRun, RefusesBadSettingsNamingThem) {
  struct Case {
    std::vector<std::string> driver, algo;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-r", kRef, "-i", kTruthBam}, {"--reassign_mapq", "255"},
       "RNASplitReadsAtJunction: invalid reassign_mapq value, \"from:to\" expected"},
      {{"-r", kRef, "-i", kTruthBam}, {"--reassign_mapq", "256:60"},
       "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
      {{"-r", kRef, "-i", kTruthBam}, {"--reassign_mapq", "-1:60"},
       "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"},
      {{"-r", kRef, "-i", kTruthBam}, {"--readahead", "3OO"},
       "RNASplitReadsAtJunction: invalid readahead value 3OO, an integer expected"},
      {{"-r", kRef, "-i", kTruthBam}, {"--overhang_max_mismatches", "one"},
       "RNASplitReadsAtJunction: invalid overhang_max_mismatches value one, an integer expected"},
      {{"-i", kTruthBam}, {}, "RNASplitReadsAtJunction: Missing reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SplitRun r = splitReads(dir, c.driver, c.algo);
    EXPECT_NE(r.result.status, 0);
    EXPECT_NE(r.result.err.find(c.message), std::string::npos) << r.result.err;
    EXPECT_FALSE(testutil::exists(r.out));
  }
}

// A reference cut short after its index was made: the step cannot read its
// bases, and the run fails with the reader's message instead of leaving the
// step's reads out of an output that passes for complete.
TEST_F(RNASplitRun, FailedReferenceReadFailsTheRun) {
  const std::string ref = dir / "short.fa";
  ASSERT_EQ(std::system(("head -c 20000 " + kRef + " > " + ref + " && cp " + kRef + ".fai " + ref + ".fai").c_str()),
            0);
  SplitRun r = splitReads(dir, {"-r", ref, "-i", kTruthBam}, {});
  EXPECT_NE(r.result.status, 0);
  EXPECT_NE(r.result.err.find(ref), std::string::npos) << r.result.err;
  EXPECT_FALSE(testutil::exists(r.out));
}

}  // namespace

// Both passes of duplicate marking run through the shipped driver.  picard
// MarkDuplicates is the oracle for the duplicate set and the metrics;
// samtools, bgzip and awk check the outputs' form.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/dedup/ScoreInfo.h"
#include "readdata/vcf/VCFCache.h"
#include "testutil.h"

namespace {

using testutil::exists;
using testutil::haveTool;
using testutil::lines;
using testutil::shell;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";
const std::string kData = VQ_TEST_DATA;
const std::string kRef = kData + "/ref/ref.fa";
const std::string kSim = kData + "/reads/simdup.bam";

// "name flag" of every record carrying 0x400, sorted.
std::vector<std::string> duplicateSet(const std::string& bam, const std::string& extra = "") {
  std::vector<std::string> v = lines(shell("samtools view -f 0x400 " + extra + " " + bam + " | cut -f1,2"));
  std::sort(v.begin(), v.end());
  return v;
}

// The records with 0x400 cleared and the PG tag dropped, in file order.
std::vector<std::string> unmarkedRecords(const std::string& bam) {
  std::vector<std::string> v = lines(shell("samtools view --no-PG -x PG " + bam));
  for (std::string& l : v) {
    size_t a = l.find('\t'), b = l.find('\t', a + 1);
    int flag = std::stoi(l.substr(a + 1, b - a - 1)) & ~0x400;
    l = l.substr(0, a + 1) + std::to_string(flag) + l.substr(b);
  }
  return v;
}

// One library row of a metrics file: column name -> text.
using MetricsRow = std::map<std::string, std::string>;
std::map<std::string, MetricsRow> readMetrics(const std::string& path) {
  std::map<std::string, MetricsRow> out;
  std::vector<std::string> header;
  for (const std::string& l : lines(testutil::readFile(path))) {
    if (l.empty()) {
      if (!header.empty()) break;
      continue;
    }
    if (l[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string w; std::getline(in, w, '\t');) f.push_back(w);
    if (header.empty()) {
      header = f;
      continue;
    }
    MetricsRow row;
    for (size_t i = 0; i < f.size() && i < header.size(); ++i) row[header[i]] = f[i];
    out[f[0]] = row;
  }
  return out;
}

struct Passes {
  testutil::RunResult collect;
  testutil::RunResult dedup;
  std::string score;
  std::string out;
  std::string metrics;
};

testutil::RunResult runDriver(const std::vector<std::string>& args) {
  std::vector<std::string> all = {kDriver};
  all.insert(all.end(), args.begin(), args.end());
  return testutil::run(all, {{"VARQOLIN_TMPDIR", ""}});
}

// LocusCollector, then Dedup with its metrics, into `dir` with `tag`.
Passes twoPasses(const testutil::TempDir& dir, const std::string& tag, const std::vector<std::string>& input,
                 const std::vector<std::string>& dedupOptions = {}, const std::string& outName = "") {
  Passes p;
  p.score = dir / (tag + ".score.gz");
  p.out = dir / (outName.empty() ? tag + ".bam" : outName);
  p.metrics = dir / (tag + ".metrics.txt");
  std::vector<std::string> a = input;
  a.insert(a.end(), {"--algo", "LocusCollector", "--fun", "score_info", p.score});
  p.collect = runDriver(a);
  std::vector<std::string> b = input;
  b.insert(b.end(), {"--algo", "Dedup", "--score_info", p.score, "--metrics", p.metrics});
  b.insert(b.end(), dedupOptions.begin(), dedupOptions.end());
  b.push_back(p.out);
  p.dedup = runDriver(b);
  return p;
}

class DedupRun : public testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
  }
  testutil::TempDir dir;
};

// The real reads and the simulated duplicates, marked by both programs.
TEST_F(DedupRun, SameDuplicatesAndMetricsAsPicard) {
  if (!haveTool("PicardCommandLine")) GTEST_SKIP() << "picard-tools not installed";
  const std::string freebayesRef = testutil::realData("freebayes-tiny/q.fa");
  const std::string freebayes = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  const std::string nucleusSource = testutil::realData("nucleus/NA12878_small.bam");
  testutil::AbsentData absent;
  // The nucleus BAM lacks @HD, which the driver requires: a copy gets one.
  const std::string nucleus = dir / "nucleus.in.bam";
  if (absent.have({nucleusSource})) {
    const std::string reheader = "(printf '@HD\\tVN:1.6\\tSO:coordinate\\n'; samtools view --no-PG -H " +
                                 nucleusSource + ") > " + dir / "h.sam" + " && samtools reheader -P " + dir / "h.sam" +
                                 " " + nucleusSource + " > " + nucleus + " && samtools index " + nucleus;
    ASSERT_EQ(std::system(reheader.c_str()), 0) << reheader;
  }
  struct Case {
    const char* tag;
    std::vector<std::string> input;
    std::string bam;
    std::vector<std::string> needs;  // real-data files
  };
  const Case cases[] = {
      {"freebayes", {"-r", freebayesRef, "-i", freebayes, "-t", "8"}, freebayes, {freebayesRef, freebayes}},
      {"nucleus", {"-i", nucleus, "-t", "8"}, nucleus, {nucleusSource}},
      {"simulated", {"-r", kRef, "-i", kSim, "-t", "8"}, kSim, {}},
  };
  const char* equalColumns[] = {"UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED", "SECONDARY_OR_SUPPLEMENTARY_RDS",
                                "UNMAPPED_READS", "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES",
                                "READ_PAIR_OPTICAL_DUPLICATES", "PERCENT_DUPLICATION"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    if (!absent.have(c.needs)) continue;
    Passes p = twoPasses(dir, c.tag, c.input);
    ASSERT_EQ(p.collect.status, 0) << p.collect.err;
    ASSERT_EQ(p.dedup.status, 0) << p.dedup.err;
    const std::string picardBam = dir / (std::string(c.tag) + ".picard.bam");
    const std::string picardMetrics = dir / (std::string(c.tag) + ".picard.txt");
    ASSERT_EQ(std::system(("PicardCommandLine MarkDuplicates I=" + c.bam + " O=" + picardBam + " M=" + picardMetrics +
                           " ASSUME_SORT_ORDER=coordinate OPTICAL_DUPLICATE_PIXEL_DISTANCE=100"
                           " VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1")
                              .c_str()),
              0);
    std::vector<std::string> ours = duplicateSet(p.out), theirs = duplicateSet(picardBam);
    EXPECT_FALSE(theirs.empty());
    EXPECT_TRUE(ours == theirs) << ours.size() << " marked here, " << theirs.size() << " by picard";

    auto mine = readMetrics(p.metrics), picard = readMetrics(picardMetrics);
    ASSERT_EQ(mine.size(), picard.size());
    for (const auto& [library, row] : picard) {
      SCOPED_TRACE(library);
      ASSERT_TRUE(mine.count(library));
      for (const char* col : equalColumns) EXPECT_EQ(mine[library][col], row.at(col)) << col;
      // picard leaves the estimate empty where there is none.
      auto estimate = row.find("ESTIMATED_LIBRARY_SIZE");
      double want = estimate == row.end() || estimate->second.empty() ? 0 : std::stod(estimate->second);
      double got = std::stod(mine[library]["ESTIMATED_LIBRARY_SIZE"]);
      EXPECT_LE(std::fabs(got - want), 0.001 * want) << got << " vs " << want;
    }

    // The output is the input with duplicates flagged, sorted and indexed.
    EXPECT_EQ(std::system(("samtools quickcheck " + p.out).c_str()), 0);
    EXPECT_TRUE(exists(p.out + ".bai"));
    EXPECT_TRUE(unmarkedRecords(p.out) == unmarkedRecords(c.bam));
  }
  VQ_SKIP_IF_ABSENT(absent);
}

// picard ValidateSamFile finds nothing in the output it does not find in the
// input.
TEST_F(DedupRun, PicardValidationFindsNothingNew) {
  if (!haveTool("PicardCommandLine")) GTEST_SKIP() << "picard-tools not installed";
  Passes p = twoPasses(dir, "sim", {"-r", kRef, "-i", kSim, "-t", "4"});
  ASSERT_EQ(p.dedup.status, 0) << p.dedup.err;
  auto summary = [&](const std::string& bam) {
    std::vector<std::string> out;
    for (const std::string& l : lines(shell("PicardCommandLine ValidateSamFile I=" + bam +
                                            " MODE=SUMMARY 2>/dev/null | grep -E '^(ERROR|WARNING):'")))
      out.push_back(l);
    return out;
  };
  EXPECT_EQ(summary(p.out), summary(kSim));
}

// --rmdup drops exactly the reads marking flags; fixmate mends damaged mate
// fields as picard FixMateInformation does.
TEST_F(DedupRun, RemovalAndMateFixing) {
  Passes marked = twoPasses(dir, "m", {"-r", kRef, "-i", kSim, "-t", "4"});
  ASSERT_EQ(marked.dedup.status, 0) << marked.dedup.err;
  Passes removed = twoPasses(dir, "r", {"-r", kRef, "-i", kSim, "-t", "4"}, {"--rmdup"});
  ASSERT_EQ(removed.dedup.status, 0) << removed.dedup.err;
  EXPECT_EQ(lines(shell("samtools view --no-PG -x PG -F 0x400 " + marked.out)),
            lines(shell("samtools view --no-PG -x PG " + removed.out)));
  EXPECT_EQ(testutil::readFile(marked.metrics).substr(testutil::readFile(marked.metrics).find('\n')),
            testutil::readFile(removed.metrics).substr(testutil::readFile(removed.metrics).find('\n')));

  // Marks of an earlier run are replaced: an input with every read flagged
  // comes out marked exactly as the clean one.
  const std::string flagged = dir / "flagged.bam";
  ASSERT_EQ(std::system(("samtools view -h --no-PG " + kSim +
                         " | perl -F'\\t' -lane 'if (/^@/) { print; next } $F[1] |= 1024; print join(\"\\t\", @F)'"
                         " | samtools view -b -o " + flagged + " - && samtools index " + flagged)
                            .c_str()),
            0);
  auto again = runDriver({"-r", kRef, "-i", flagged, "--algo", "Dedup", "--score_info", marked.score, dir / "again.bam"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(duplicateSet(dir / "again.bam"), duplicateSet(marked.out));

  if (!haveTool("PicardCommandLine")) GTEST_SKIP() << "picard-tools not installed";
  // Damage: clear every mate-reverse bit and zero every template length.
  const std::string damaged = dir / "damaged.bam";
  ASSERT_EQ(std::system(("samtools view -h --no-PG " + kSim +
                         " | perl -F'\\t' -lane 'if (/^@/) { print; next } $F[1] &= ~32; $F[8] = 0; print join(\"\\t\", @F)'"
                         " | samtools view -b -o " + damaged + " - && samtools index " + damaged)
                            .c_str()),
            0);
  std::string score = dir / "fix.score.gz", fixed = dir / "fixed.bam", picard = dir / "picard.fixed.bam";
  auto c = runDriver({"-r", kRef, "-i", damaged, "--algo", "LocusCollector", "--fun", "fixmate", score});
  ASSERT_EQ(c.status, 0) << c.err;
  auto d = runDriver({"-r", kRef, "-i", damaged, "--algo", "Dedup", "--fun", "fixmate", "--fixisize", "--score_info",
                      score, fixed});
  ASSERT_EQ(d.status, 0) << d.err;
  ASSERT_EQ(std::system(("PicardCommandLine FixMateInformation I=" + damaged + " O=" + picard +
                         " VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1")
                            .c_str()),
            0);
  // Primary records of mapped pairs: name, flag and template length.  (picard
  // also adds MC and MQ tags, and leaves records of mates whose contig is
  // missing from the header alone, as do we.)
  const std::string fields =
      " | perl -F'\\t' -lane 'print join(\"\\t\", @F[0,1,8]) unless $F[1] & 0x90c or $F[6] eq \"*\"' | sort";
  std::string ours = shell("samtools view -F 0x900 " + fixed + fields);
  std::string theirs = shell("samtools view -F 0x900 " + picard + fields);
  EXPECT_FALSE(ours.empty());
  EXPECT_TRUE(ours == theirs) << "mate fields differ from picard FixMateInformation";
  EXPECT_FALSE(ours == shell("samtools view -F 0x900 " + damaged + fields));
}

// The inner writer writes CRAM as well: what samtools reads from it (what
// the file stores, without the MD and NM samtools would add) is the BAM
// output of the same run, through shards encoded on the task pool.
TEST_F(DedupRun, CramOutputHoldsTheRecordsOfTheBamOutput) {
  Passes marked = twoPasses(dir, "m", {"-r", kRef, "-i", kSim, "-t", "4", "--traverse_param", "20000/500"});
  ASSERT_EQ(marked.dedup.status, 0) << marked.dedup.err;
  const std::string cram = dir / "m.cram";
  auto r = runDriver({"-r", kRef, "-i", kSim, "-t", "4", "--traverse_param", "20000/500", "--algo", "Dedup",
                      "--score_info", marked.score, "--cram_write_options", "reads_per_slice=300", cram});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shell("samtools quickcheck -v " + cram), "");
  const std::string records = shell("samtools view --no-PG --input-fmt-option decode_md=0 -T " + kRef + " " + cram);
  EXPECT_FALSE(records.empty());
  EXPECT_TRUE(records == shell("samtools view --no-PG " + marked.out)) << "CRAM records differ from the BAM output";
}

// Threads, step sizes and shards change nothing: partial metrics of shards
// merged with --merge equal the metrics of one run.
TEST_F(DedupRun, ThreadsStepsAndShardsGiveTheSameResult) {
  Passes whole = twoPasses(dir, "whole", {"-r", kRef, "-i", kSim, "-t", "1"});
  ASSERT_EQ(whole.dedup.status, 0) << whole.dedup.err;
  const std::vector<std::string> expected = duplicateSet(whole.out);
  ASSERT_FALSE(expected.empty());
  for (auto opts : std::vector<std::vector<std::string>>{{"-t", "8"}, {"-t", "3", "--traverse_param", "5000/700"},
                                                         {"-t", "8", "--traverse_param", "1000/100"}}) {
    std::vector<std::string> input = {"-r", kRef, "-i", kSim};
    input.insert(input.end(), opts.begin(), opts.end());
    Passes p = twoPasses(dir, "t" + opts[1] + std::to_string(opts.size()), input);
    ASSERT_EQ(p.dedup.status, 0) << p.dedup.err;
    // Ordinals number the reads of a step, so they change with the steps.
    const std::string noOrdinal = " | perl -pe 's/;-?\\d+;([^;\\t]*)$/;$1/' | sort";
    EXPECT_EQ(shell("zcat " + p.score + noOrdinal), shell("zcat " + whole.score + noOrdinal));
    EXPECT_EQ(duplicateSet(p.out), expected);
    EXPECT_EQ(readMetrics(p.metrics), readMetrics(whole.metrics));
  }
  const std::vector<std::string> parts = {"chr1:1-20000", "chr1:20001-150000,chr2:1-15000",
                                          "chr2:15001-100000,chrM,NO_COOR"};
  std::vector<std::string> partials;
  std::vector<std::string> marked;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string metrics = dir / ("part" + std::to_string(i) + ".txt");
    std::string out = dir / ("part" + std::to_string(i) + ".bam");
    auto r = runDriver({"-r", kRef, "-i", kSim, "-t", "4", "--shard", parts[i], "--algo", "Dedup", "--score_info",
                        whole.score, "--metrics", metrics, out});
    ASSERT_EQ(r.status, 0) << r.err;
    partials.push_back(metrics);
    for (const std::string& d : duplicateSet(out)) marked.push_back(d);
  }
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, expected);
  std::vector<std::string> merge = {"--algo", "Dedup", "--merge", dir / "merged.txt"};
  merge.insert(merge.end(), partials.begin(), partials.end());
  auto m = runDriver(merge);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(readMetrics(dir / "merged.txt"), readMetrics(whole.metrics));
}

// Names of duplicates written as text or LMDB, then used to mark a second
// run: the same mapped primary reads carry 0x400.  (A list marks every
// record of a listed name, so it also marks the secondary, supplementary and
// unmapped records that duplicate marking itself leaves alone.)
TEST_F(DedupRun, DuplicateNameListsMarkTheSameReads) {
  Passes marked = twoPasses(dir, "m", {"-r", kRef, "-i", kSim, "-t", "4"});
  ASSERT_EQ(marked.dedup.status, 0) << marked.dedup.err;
  const std::vector<std::string> expected = duplicateSet(marked.out, "-F 0x904");
  for (const std::string list : {"names.txt", "names.db"}) {
    SCOPED_TRACE(list);
    auto w = runDriver({"-r", kRef, "-i", kSim, "-t", "4", "--algo", "Dedup", "--score_info", marked.score,
                        "--output_dup_read_name", dir / list});
    ASSERT_EQ(w.status, 0) << w.err;
    std::string out = dir / (list + ".bam");
    auto r = runDriver({"-r", kRef, "-i", kSim, "-t", "4", "--algo", "Dedup", "--dup_read_name", dir / list, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(duplicateSet(out, "-F 0x904"), expected);
    if (list == "names.txt") {
      std::set<std::string> names;
      for (const std::string& n : lines(testutil::readFile(dir / list))) names.insert(n);
      std::set<std::string> dupNames;
      for (const std::string& d : expected) dupNames.insert(d.substr(0, d.find('\t')));
      EXPECT_EQ(names, dupNames);
    }
  }
}

// The score file is BGZF with a tabix index; a window read through our
// reader holds the lines zcat and awk select.  No record lacks a contig.
TEST_F(DedupRun, ScoreFileIsIndexedBgzf) {
  if (!haveTool("bgzip")) GTEST_SKIP() << "bgzip not installed";
  Passes p = twoPasses(dir, "s", {"-r", kRef, "-i", kSim, "-t", "4"});
  ASSERT_EQ(p.collect.status, 0) << p.collect.err;
  EXPECT_EQ(std::system(("bgzip -t " + p.score).c_str()), 0);
  EXPECT_TRUE(exists(p.score + ".tbi"));
  EXPECT_EQ(shell("zcat " + p.score + " | grep -v '^#' | cut -f1 | sort -u"), "chr1\nchr2\n");
  // The fixture holds reads whose mate contig is "*"; they file nothing.
  ASSERT_NE(shell("samtools view -f 1 " + kSim + " | awk '$7==\"*\"' | head -1"), "");
  EXPECT_EQ(shell("zcat " + p.score + " | awk '$2==0'"), "");

  // Dedup's own score collection writes the same records; its metrics file
  // has nothing to report but the header.
  auto inner = runDriver({"-r", kRef, "-i", kSim, "-t", "4", "--algo", "Dedup", "--fun", "score_info", "--metrics",
                          dir / "inner.txt", dir / "inner.gz"});
  ASSERT_EQ(inner.status, 0) << inner.err;
  const std::string noOrdinal = " | perl -pe 's/;-?\\d+;([^;\\t]*)$/;$1/' | sort";
  EXPECT_EQ(shell("zcat " + dir / "inner.gz" + noOrdinal), shell("zcat " + p.score + noOrdinal));
  EXPECT_EQ(lines(testutil::readFile(dir / "inner.txt")).size(), 2u);

  ScoreFileReader reader(p.score);
  struct Window {
    const char* contig;
    uint32_t start, end;
  };
  for (Window w : {Window{"chr1", 0, 150000}, Window{"chr1", 5000, 9000}, Window{"chr2", 12000, 12500},
                   Window{"chrM", 0, 16569}}) {
    SCOPED_TRACE(std::string(w.contig) + ":" + std::to_string(w.start));
    ScoreFileReader copy(reader);
    copy.setContig(w.contig);
    copy.load(w.start, w.end);
    std::vector<std::string> got;
    for (const VCFCacheEvent* e : copy.events()) got.push_back(std::string(e->line) + "\t" + e->column(1) + "\t" + e->column(7));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = lines(shell("zcat " + p.score + " | awk -F'\\t' -v OFS='\\t' '$1==\"" + w.contig +
                                                "\" && $2-1>=" + std::to_string(w.start) + " && $2-1<" +
                                                std::to_string(w.end) + " {print $1,$2,$8}' | sort"));
    EXPECT_EQ(got, want);
  }
}

// The picard launcher installed, or empty.
std::string picardCommand() {
  for (const char* p : {"PicardCommandLine", "picard-tools"}) {
    if (haveTool(p)) return p;
  }
  return "";
}

// picard MarkDuplicates of `bam` into `out`; its exit status.
int picardMarkDuplicates(const std::string& picard, const std::string& bam, const std::string& out,
                         const std::string& metrics) {
  return std::system((picard + " MarkDuplicates I=" + bam + " O=" + out + " M=" + metrics +
                      " ASSUME_SORT_ORDER=coordinate VALIDATION_STRINGENCY=SILENT QUIET=true >/dev/null 2>&1")
                         .c_str());
}

// A python interpreter with pysam, or empty.
std::string pysamPython() {
  for (const char* py : {"python3", "/usr/bin/python3"}) {
    if (std::system((std::string(py) + " -c 'import pysam' >/dev/null 2>&1").c_str()) == 0) return py;
  }
  return "";
}

// Two pairs, one a duplicate of the other, whose mates have a contig
// (RNEXT "=") but no position (PNEXT 0).  samtools turns such a mate into
// RNEXT "*" when it reads SAM text, so pysam writes the records.
TEST_F(DedupRun, MatesWithoutPositionFileNothingAndPairsStayWhole) {
  const std::string python = pysamPython();
  if (python.empty()) GTEST_SKIP() << "no python with pysam";
  const std::string bam = dir / "unplaced.in.bam";
  const std::string script = dir / "make.py";
  testutil::writeFile(script,
                      "import pysam, sys\n"
                      "h = {'HD': {'VN': '1.6', 'SO': 'coordinate'}, 'SQ': [{'SN': 'chr1', 'LN': 150000},"
                      " {'SN': 'chr2', 'LN': 100000}], 'RG': [{'ID': 'g', 'SM': 's', 'LB': 'l'}]}\n"
                      "with pysam.AlignmentFile(sys.argv[1], 'wb', header=h) as out:\n"
                      "    for name, flag, pos in [('a', 67, 1000), ('b', 67, 1000), ('a', 131, 2000), ('b', 131, 2000)]:\n"
                      "        r = pysam.AlignedSegment(out.header)\n"
                      "        r.query_name, r.flag, r.reference_id, r.reference_start = name, flag, 1, pos\n"
                      "        r.mapping_quality, r.cigarstring = 60, '50M'\n"
                      "        r.next_reference_id, r.next_reference_start = 1, -1\n"
                      "        r.query_sequence = 'ACGTACGTAC' * 5\n"
                      "        r.query_qualities = pysam.qualitystring_to_array('I' * 50)\n"
                      "        r.set_tag('RG', 'g')\n"
                      "        out.write(r)\n");
  ASSERT_EQ(std::system((python + " " + script + " " + bam + " && samtools index " + bam).c_str()), 0);
  ASSERT_EQ(shell("samtools view " + bam + " | cut -f7,8 | sort -u"), "=\t0\n");

  Passes p = twoPasses(dir, "unplaced", {"-i", bam, "-t", "2"});
  ASSERT_EQ(p.collect.status, 0) << p.collect.err;
  ASSERT_EQ(p.dedup.status, 0) << p.dedup.err;
  // No mate can be looked up at a position it does not have.
  EXPECT_EQ(shell("zcat " + p.score + " | grep -v '^#'"), "");
  // The second pair is the duplicate, both of its reads.
  const std::vector<std::string> expected = {"b\t1091", "b\t1155"};
  EXPECT_EQ(duplicateSet(p.out), expected);
  const std::string picard = picardCommand();
  if (picard.empty()) return;
  ASSERT_EQ(picardMarkDuplicates(picard, bam, dir / "unplaced.picard.bam", dir / "unplaced.picard.txt"), 0);
  EXPECT_EQ(duplicateSet(dir / "unplaced.picard.bam"), expected);
}

// Where our marks part from picard MarkDuplicates by rule, each on a tiny
// hand-made input: the mark each program gives the named records, so that a
// change on either side shows.  Records are "name flag pos cigar rnext pnext
// tlen qual" on chr1; '#' stands for Q40 and '5' for Q20 over all 50 bases.
TEST_F(DedupRun, RulesThatPartFromPicard) {
  const std::string picard = picardCommand();
  if (picard.empty()) GTEST_SKIP() << "picard-tools not installed";
  struct Mark {
    std::string record;  // "name\tflag", flag without 0x400
    bool ours;
    bool picards;
  };
  struct Case {
    const char* rule;
    std::vector<std::string> records;
    std::vector<Mark> marks;
  };
  auto pair = [](const std::string& name) {
    return std::vector<std::string>{name + " 99 1001 = 1201 250 #", name + " 147 1201 = 1001 -250 #"};
  };
  auto pairs = [&](const std::string& first, const std::string& second) {
    std::vector<std::string> a = pair(first), b = pair(second);
    return std::vector<std::string>{a[0], b[0], a[1], b[1]};
  };
  // Of two equal pairs, the one named `kept` survives.
  auto pairMarks = [](const std::string& larger, const std::string& smaller, bool oursKeepsSmaller,
                      bool picardKeepsSmaller) {
    std::vector<Mark> m;
    for (const char* flag : {"\t99", "\t147"}) {
      m.push_back({larger + flag, oursKeepsSmaller, picardKeepsSmaller});
      m.push_back({smaller + flag, !oursKeepsSmaller, !picardKeepsSmaller});
    }
    return m;
  };
  const Case cases[] = {
      {"mateless fragments of equal score: we keep the first in the file, picard the smallest tile:x:y",
       {"M:1:FC:1:2:900:900 0 1001 * 0 0 #", "M:1:FC:1:2:100:100 0 1001 * 0 0 #"},
       {{"M:1:FC:1:2:900:900\t0", false, true}, {"M:1:FC:1:2:100:100\t0", true, false}}},
      {"six-field names: we read tile:x:y from the last three fields, picard reads no location",
       pairs("X:Y:Z:1:900:900", "X:Y:Z:1:100:100"), pairMarks("X:Y:Z:1:900:900", "X:Y:Z:1:100:100", true, false)},
      {"eight-field names: we read tile:x:y from the last three fields, picard reads no location",
       pairs("V:W:X:Y:Z:1:900:900", "V:W:X:Y:Z:1:100:100"),
       pairMarks("V:W:X:Y:Z:1:900:900", "V:W:X:Y:Z:1:100:100", true, false)},
      {"five-field names (agreement): both keep the smallest tile:x:y", pairs("Y:Z:1:900:900", "Y:Z:1:100:100"),
       pairMarks("Y:Z:1:900:900", "Y:Z:1:100:100", true, true)},
      {"QC-failed reads: we leave them out, picard scores them lowest and marks them",
       {"qcfail 512 1001 * 0 0 #", "plain 0 1001 * 0 0 5"},
       {{"qcfail\t512", false, true}, {"plain\t0", false, false}}},
  };
  const std::string seq(std::string("ACGTACGTAC") + "ACGTACGTAC" + "ACGTACGTAC" + "ACGTACGTAC" + "ACGTACGTAC");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string tag = "rule" + std::to_string(n++);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@RG\tID:g\tSM:s\tLB:l\n";
    for (const std::string& r : c.records) {
      std::istringstream in(r);
      std::string name, flag, pos, rnext, pnext, tlen, qual;
      in >> name >> flag >> pos >> rnext >> pnext >> tlen >> qual;
      sam += name + "\t" + flag + "\tchr1\t" + pos + "\t60\t50M\t" + rnext + "\t" + pnext + "\t" + tlen + "\t" + seq +
             "\t" + std::string(50, qual == "#" ? 'I' : '5') + "\tRG:Z:g\n";
    }
    const std::string bam = dir / (tag + ".in.bam");
    testutil::writeFile(dir / (tag + ".sam"), sam);
    ASSERT_EQ(std::system(("samtools view -b -o " + bam + " " + dir / (tag + ".sam") + " && samtools index " + bam)
                              .c_str()),
              0);
    Passes p = twoPasses(dir, tag, {"-i", bam, "-t", "2"});
    ASSERT_EQ(p.dedup.status, 0) << p.dedup.err;
    const std::string theirs = dir / (tag + ".picard.bam");
    ASSERT_EQ(picardMarkDuplicates(picard, bam, theirs, dir / (tag + ".picard.txt")), 0);
    auto marked = [](const std::string& out) {
      std::set<std::string> s;
      for (const std::string& l : lines(shell("samtools view -f 0x400 " + out + " | cut -f1,2"))) {
        size_t tab = l.find('\t');
        s.insert(l.substr(0, tab + 1) + std::to_string(std::stoi(l.substr(tab + 1)) & ~0x400));
      }
      return s;
    };
    const std::set<std::string> ours = marked(p.out), picards = marked(theirs);
    for (const Mark& m : c.marks) {
      EXPECT_EQ(ours.count(m.record) != 0, m.ours) << m.record << " here";
      EXPECT_EQ(picards.count(m.record) != 0, m.picards) << m.record << " by picard";
    }
    if (c.records.front().rfind("qcfail", 0) == 0) {
      EXPECT_EQ(readMetrics(p.metrics)["l"]["QCFAIL_READS"], "1");
    }
  }
}

TEST_F(DedupRun, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-i", kSim, "--algo", "Dedup", "out.bam"}, "Dedup: missing score_info file"},
      {{"-i", kSim, "--algo", "Dedup", "--fun", "mark", "--score_info", "s.gz", "out.bam"}, "unknown function mark"},
      {{"-i", kSim, "--algo", "Dedup", "--score_info", "s.gz", "a.bam", "b.bam"}, "extra argument after output"},
      {{"-i", kSim, "--algo", "Dedup", "--score_info", "s.gz", "--dup_read_name", "n.txt", "o.bam"},
       "--score_info and --dup_read_name are exclusive"},
      {{"-i", kSim, "--algo", "LocusCollector"}, "missing output file"},
      {{"--algo", "Dedup", "--merge", "m.txt"}, "no partial files for merge"},
  };
  for (const Case& c : cases) {
    auto r = runDriver(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace

// GCBias run by the program: its detail and summary tables against picard
// CollectGcBiasMetrics on every data set, at every accumulation level, with
// and without duplicates; reads at contig ends; the same bytes at any thread
// count and traversal; construction messages and failed writes.
//
// One deliberate difference from picard: a read assigned to a position whose
// window is never evaluated (it would reach past the contig's end, or end
// exactly at it) has no read start here, where picard counts it at GC 0
// without any window.  Such reads are counted from samtools' records and
// must be exactly picard's GC-0 read starts; their rows aside, the counts
// agree, and the derived columns (which depend on the total of read starts)
// are compared on the data sets without such reads.  A second one: the GC
// dropout sums the shortfall of the bins of at least 50% GC, where picard
// leaves the 50% bin out (it counts in both dropouts here); it is checked
// against the shortfalls computed from picard's own counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "algo/metrics/metrics_testutil.h"

namespace {

using metrics::kDriver;
using testutil::fixture::kRef;
using testutil::fixture::kSample1;
using testutil::quote;

const std::string kMixed = metrics::kMixedBam;
constexpr int kWindow = 100;

testutil::RunResult runDriver(const std::vector<std::string>& args) {
  std::vector<std::string> all{kDriver};
  all.insert(all.end(), args.begin(), args.end());
  return testutil::run(all);
}

std::vector<std::string> inputs(const std::string& ref, const std::vector<std::string>& bams) {
  std::vector<std::string> args{"-r", ref};
  for (const std::string& b : bams) args.insert(args.end(), {"-i", b});
  return args;
}

std::map<std::string, int64_t> contigLengths(const std::string& ref) {
  std::map<std::string, int64_t> out;
  for (const std::string& l : testutil::lines(testutil::readFile(ref + ".fai"))) {
    const auto f = testutil::fields(l);
    out[f[0]] = std::stoll(f[1]);
  }
  return out;
}

// Mapped reads with bases whose window would start at or after the last
// complete window of their contig: one base after a forward read's start, a
// window length before a reverse read's end.  `windowed` gets the number of
// those whose window lies inside.
int64_t readsWithoutWindow(const std::string& bam, const std::string& ref, bool withDuplicates,
                           int64_t* windowed = nullptr) {
  const auto lengths = contigLengths(ref);
  int64_t n = 0, inside = 0;
  const std::string filter = withDuplicates ? "-F 0x4" : "-F 0x404";
  for (const std::string& l : testutil::lines(testutil::shell("samtools view " + filter + " " + quote(bam)))) {
    const auto f = testutil::fields(l);
    if (f[9] == "*") continue;
    const int flag = std::stoi(f[1]);
    int64_t refLength = 0, count = 0;
    for (char c : f[5]) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        count = count * 10 + (c - '0');
        continue;
      }
      if (std::string("MDN=X").find(c) != std::string::npos) refLength += count;
      count = 0;
    }
    const int64_t start = std::stoll(f[3]) - 1;
    const int64_t assigned = (flag & 0x10) ? start + refLength - kWindow : start + 1;
    if (assigned > 0 && assigned >= lengths.at(f[2]) - kWindow) ++n;
    else if (assigned > 0) ++inside;
  }
  if (windowed) *windowed = inside;
  return n;
}

// picard's detail file without the GC-0 rows that hold read starts but no
// window; returns the read starts of the "All Reads" "ALL" such row.
int64_t dropReadStartsWithoutWindow(const std::string& picardFile, const std::string& out) {
  int64_t starts = 0;
  std::string text;
  for (const std::string& l : testutil::lines(testutil::readFile(picardFile))) {
    const auto f = testutil::fields(l);
    if (f.size() > 4 && f[2] == "0" && f[3] == "0" && f[4] != "READ_STARTS") {
      if (f[0] == "All Reads" && f[1] == "ALL") starts = std::stoll(f[4]);
      continue;
    }
    text += l + "\n";
  }
  testutil::writeFile(out, text);
  return starts;
}

// The tab-separated fields of a line, empty ones at its end included.
std::vector<std::string> allFields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// Per category (level, reads used and the three name columns) the AT and GC
// dropouts of a detail table: the percentage by which the bins' share of
// read starts falls short of their share of windows, summed over the bins
// of at most (AT) and at least (GC) 50% GC.
std::map<std::string, std::pair<double, double>> dropouts(const std::string& detail) {
  struct Bins {
    std::map<int, std::pair<double, double>> byGc;  // windows, read starts
    double windows = 0, starts = 0;
  };
  std::map<std::string, Bins> categories;
  for (const std::string& l : testutil::lines(testutil::readFile(detail))) {
    const auto f = allFields(l);
    if (f.size() != 11 || f[2] == "GC" || l[0] == '#') continue;
    Bins& b = categories[f[0] + "|" + f[1] + "|" + f[8] + "|" + f[9] + "|" + f[10]];
    const double w = std::stod(f[3]), r = std::stod(f[4]);
    b.byGc[std::stoi(f[2])] = {w, r};
    b.windows += w;
    b.starts += r;
  }
  std::map<std::string, std::pair<double, double>> out;
  for (const auto& [key, b] : categories) {
    if (b.starts == 0) continue;
    double at = 0, gc = 0;
    for (const auto& [g, wr] : b.byGc) {
      const double d = (wr.first / b.windows - wr.second / b.starts) * 100;
      if (d <= 0) continue;
      if (g <= 50) at += d;
      if (g >= 50) gc += d;
    }
    out[key] = {at, gc};
  }
  return out;
}

struct Tables {
  std::string detail, summary;
};

Tables runOurs(const std::string& dir, const std::string& tag, const std::string& ref,
               const std::vector<std::string>& bams, const std::vector<std::string>& options) {
  Tables t{dir + "/" + tag + ".gc", dir + "/" + tag + ".gcs"};
  std::vector<std::string> args = inputs(ref, bams);
  args.insert(args.end(), {"--algo", "GCBias", "--summary", t.summary});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(t.detail);
  const testutil::RunResult r = runDriver(args);
  EXPECT_EQ(r.status, 0) << tag << "\n" << r.err;
  return t;
}

Tables runPicard(const std::string& dir, const std::string& tag, const std::string& ref, const std::string& bam,
                 const std::vector<std::string>& options) {
  Tables t{dir + "/" + tag + ".picard.gc", dir + "/" + tag + ".picard.gcs"};
  std::vector<std::string> args{"VALIDATION_STRINGENCY=SILENT", "I=" + bam, "R=" + ref, "O=" + t.detail,
                                "S=" + t.summary, "CHART=" + dir + "/" + tag + ".pdf"};
  args.insert(args.end(), options.begin(), options.end());
  const testutil::ToolRun r = metrics::picard("CollectGcBiasMetrics", args);
  EXPECT_EQ(r.status, 0) << tag << "\n" << r.err;
  return t;
}

// Both programs on the same reads; counts equal, derived columns within
// 1e-6 where no read lacks its window.
void expectAgree(const testutil::TempDir& folder, const std::string& tag, const std::string& ref,
                 const std::vector<std::string>& bams, const std::string& picardBam,
                 const std::vector<std::string>& ourOptions, const std::vector<std::string>& picardOptions,
                 bool withDuplicates) {
  SCOPED_TRACE(tag);
  const std::string& dir = folder.path();
  std::vector<std::string> ours = ourOptions, theirs = picardOptions;
  if (!withDuplicates) {
    ours.push_back("--also_ignore_duplicates");
    theirs.push_back("ALSO_IGNORE_DUPLICATES=true");
  }
  const Tables a = runOurs(dir, tag, ref, bams, ours);
  const Tables b = runPicard(dir, tag, metrics::picardReference(ref, folder), picardBam, theirs);
  const std::string filtered = b.detail + ".windowed";
  const int64_t orphans = dropReadStartsWithoutWindow(b.detail, filtered);
  EXPECT_EQ(orphans, readsWithoutWindow(picardBam, ref, true));
  std::vector<std::string> detailOptions{"--kind", "gc", "--missing-zero"};
  std::vector<std::string> summaryOptions{"--kind", "gc", "--ignore", "GC_DROPOUT"};
  if (orphans > 0) {
    for (const char* c : {"NORMALIZED_COVERAGE", "ERROR_BAR_WIDTH"}) detailOptions.insert(detailOptions.end(), {"--ignore", c});
    for (const char* c : {"AT_DROPOUT", "GC_NC_*"}) summaryOptions.insert(summaryOptions.end(), {"--ignore", c});
  }
  VQ_EXPECT_METRICS_AGREE(a.detail, filtered, detailOptions);
  const auto expected = dropouts(filtered);
  if (expected.empty()) {
    // Every read start picard counts lacks its window: no category reports.
    EXPECT_EQ(testutil::lines(metrics::body(a.summary)).size(), 2u) << metrics::body(a.summary);
    return;
  }
  VQ_EXPECT_METRICS_AGREE(a.summary, b.summary, summaryOptions);
  size_t checked = 0;
  for (const std::string& l : testutil::lines(metrics::body(a.summary))) {
    const auto f = allFields(l);
    if (f.size() != 15 || f[0] == "ACCUMULATION_LEVEL") continue;
    const auto it = expected.find(f[0] + "|" + f[1] + "|" + f[12] + "|" + f[13] + "|" + f[14]);
    ASSERT_NE(it, expected.end()) << l;
    EXPECT_NEAR(std::stod(f[5]), it->second.first, 1e-6) << l;
    EXPECT_NEAR(std::stod(f[6]), it->second.second, 1e-6) << l;
    ++checked;
  }
  EXPECT_EQ(checked, expected.size());
}

TEST(GCBiasRun, AgreesWithPicardOnEveryDataSetAndLevel) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  testutil::AbsentData absent;
  const std::vector<metrics::DataSet> sets = metrics::dataSets(dir, absent);
  for (size_t i = 0; i < sets.size(); ++i) {
    const metrics::DataSet& set = sets[i];
    std::string bam = set.bams[0];
    if (set.bams.size() > 1) {
      bam = dir / ("merged" + std::to_string(i) + ".bam");
      std::string words;
      for (const std::string& b : set.bams) words += " " + quote(b);
      testutil::quietTool("samtools merge -f --no-PG -o " + quote(bam) + words);
    }
    // picard names a read group at READ_GROUP level by its PU alone; that
    // level is compared below on reads whose read groups have one.
    SCOPED_TRACE(set.name);
    for (bool duplicates : {true, false}) {
      expectAgree(dir, "set" + std::to_string(i) + (duplicates ? "" : "u"), set.ref,
                  set.bams, bam, {"--accum_level", "LIBRARY,ALL_READS,SAMPLE"},
                  {"LEVEL=ALL_READS", "LEVEL=SAMPLE", "LEVEL=LIBRARY"}, duplicates);
    }
  }
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(GCBiasRun, ReadGroupLevelAgreesWithPicardWhereReadGroupsHavePlatformUnits) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const std::string bam = dir / "pu.bam";
  testutil::quietTool("samtools view -H " + quote(kMixed) + " | sed 's/^@RG\\t.*/&\\tPU:unit7/' > " +
                      quote(dir / "h.sam") + " && samtools reheader --no-PG " + quote(dir / "h.sam") + " " +
                      quote(kMixed) + " > " + quote(bam) + " && samtools index " + quote(bam));
  for (bool duplicates : {true, false}) {
    expectAgree(dir, duplicates ? "rg" : "rgu", kRef, {bam}, bam, {"--accum_level", "READ_GROUP"},
                {"LEVEL=ALL_READS", "LEVEL=READ_GROUP"}, duplicates);
  }
  const std::string rows = testutil::readFile(dir / "rg.gcs");
  EXPECT_NE(rows.find("Read Group\tALL\t100\t"), std::string::npos) << rows;
  EXPECT_NE(rows.find("\tunit7\n"), std::string::npos) << rows;
}

// A read group without PU goes by its ID; with one read group its rows
// repeat the all-reads rows.
TEST(GCBiasRun, ReadGroupWithoutPlatformUnitGoesByItsId) {
  testutil::TempDir dir;
  const Tables t = runOurs(dir.path(), "id", kRef, {kSample1}, {"--accum_level", "READ_GROUP,sample"});
  // Rows without their level column and the three name columns.
  std::vector<std::string> all, byGroup;
  for (const std::string& l : testutil::lines(testutil::readFile(t.summary) + testutil::readFile(t.detail))) {
    const size_t first = l.find('\t'), names = l.rfind('\t', l.rfind('\t', l.rfind('\t') - 1) - 1);
    if (first == std::string::npos || names <= first) continue;
    const std::string measures = l.substr(first, names - first);
    if (l.rfind("All Reads\t", 0) == 0) {
      EXPECT_EQ(l.substr(names), "\t\t\t");
      all.push_back(measures);
    } else if (l.rfind("Read Group\t", 0) == 0) {
      EXPECT_EQ(l.substr(names), "\t\t\trg1");
      byGroup.push_back(measures);
    }
  }
  ASSERT_GT(all.size(), 10u);
  EXPECT_EQ(byGroup, all);
}

// Reads ending at a contig's last base, forward reads down to one base at
// its very end and one-base reads inside: every count equals picard's but
// for the reads whose window would pass the end.
TEST(GCBiasRun, ReadsAtTheContigEnd) {
  if (metrics::picardProgram().empty()) GTEST_SKIP() << "picard is not installed";
  testutil::TempDir dir;
  const auto lengths = contigLengths(kRef);
  const int64_t L = lengths.at("chrM");
  const std::string seq = testutil::quietTool("samtools faidx " + quote(kRef) + " chrM | tail -n +2 | tr -d '\\n'");
  ASSERT_EQ(int64_t(seq.size()), L);
  std::map<int64_t, std::vector<std::string>> records;
  auto add = [&](const std::string& name, int flag, int64_t start, int64_t length) {
    const std::string bases = seq.substr(size_t(start - 1), size_t(length));
    records[start].push_back(name + "\t" + std::to_string(flag) + "\tchrM\t" + std::to_string(start) + "\t60\t" +
                             std::to_string(length) + "M\t*\t0\t0\t" + bases + "\t" + std::string(bases.size(), 'I') +
                             "\tRG:Z:e");
  };
  for (int64_t i = 1; i < 160; ++i) add("f" + std::to_string(i), 0, L - i + 1, std::min<int64_t>(i, 50));
  for (int64_t i = 0; i < 160; ++i) add("r" + std::to_string(i), 16, L - 50 - i + 1, 50);
  for (int64_t i = 1; i < 120; ++i) add("s" + std::to_string(i), 16, i, 50);
  // One-base reads: a forward one is assigned one base past its end, which
  // at a step's end lies beyond everything the step's reads cover.
  for (int64_t i = 1000; i < 1400; ++i) add("o" + std::to_string(i), 0, i, 1);
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n";
  for (const auto& [name, length] : lengths) sam += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
  sam += "@RG\tID:e\tSM:e\n";
  for (const auto& [start, lines] : records)
    for (const std::string& l : lines) sam += l + "\n";
  testutil::writeFile(dir / "end.sam", sam);
  const std::string bam = dir / "end.bam";
  testutil::quietTool("samtools sort --no-PG -o " + quote(bam) + " " + quote(dir / "end.sam") + " && samtools index " +
                      quote(bam));
  int64_t windowed = 0;
  ASSERT_GT(readsWithoutWindow(bam, kRef, true, &windowed), 100);
  expectAgree(dir, "end", kRef, {bam}, bam, {}, {}, true);
  int64_t starts = 0;
  for (const std::string& l : testutil::lines(testutil::readFile(dir / "end.gc"))) {
    const auto f = allFields(l);
    if (f.size() == 11 && f[0] == "All Reads") starts += std::stoll(f[4]);
  }
  EXPECT_EQ(starts, windowed);
  // Short steps put many of the one-base reads at a step's end.
  const testutil::RunResult r = runDriver({"-r", kRef, "-i", bam, "-t", "3", "--traverse_param", "7919/101", "--algo",
                                           "GCBias", "--summary", dir / "steps.gcs", dir / "steps.gc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(metrics::body(dir / "steps.gc"), metrics::body(dir / "end.gc"));
  EXPECT_EQ(metrics::body(dir / "steps.gcs"), metrics::body(dir / "end.gcs"));
}

TEST(GCBiasRun, SameBytesAtAnyThreadCountAndTraversal) {
  testutil::TempDir dir;
  const std::vector<std::string> options{"--accum_level", "SAMPLE,LIBRARY,READ_GROUP", "--also_ignore_duplicates"};
  const std::vector<std::string> bams{kSample1, kMixed};
  const auto& variants = metrics::kTraversalVariants;
  std::map<std::string, Tables> out;
  for (const auto& [tag, global] : variants) {
    std::vector<std::string> args = inputs(kRef, bams);
    args.insert(args.end(), global.begin(), global.end());
    args.insert(args.end(), {"--algo", "GCBias", "--summary", dir / (tag + ".gcs")});
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir / (tag + ".gc"));
    const testutil::RunResult r = runDriver(args);
    ASSERT_EQ(r.status, 0) << tag << "\n" << r.err;
  }
  const std::string detail = metrics::body(dir / "t1.gc"), summary = metrics::body(dir / "t1.gcs");
  EXPECT_NE(summary.find("Sample\tUNIQUE\t100\t"), std::string::npos) << summary;
  for (const auto& [tag, global] : variants) {
    EXPECT_EQ(metrics::body(dir / (tag + ".gc")), detail) << tag;
    EXPECT_EQ(metrics::body(dir / (tag + ".gcs")), summary) << tag;
  }
}

// Reads starting in the gaps between intervals of one contig, reads
// spanning two and reads in front of a contig's first interval count once:
// clusters and aligned reads against samtools.
TEST(GCBiasRun, EachReadCountsOnceOverSeveralIntervals) {
  testutil::TempDir dir;
  const std::string bed = dir / "iv.bed";
  testutil::writeFile(bed, "chr1\t1000\t5000\nchr1\t5000\t9000\nchr1\t9150\t9400\nchr1\t20000\t30000\n"
                           "chr2\t100\t50000\nchr2\t50030\t50100\n");
  auto count = [&](const std::string& expression) {
    return testutil::quietTool("samtools view -c -M -L " + quote(bed) + " -e " + quote(expression) + " " +
                               quote(kMixed));
  };
  const std::string clusters = count("(!(flag & 1) || (flag & 0x40)) && length(seq) > 0");
  const std::string aligned = count("!(flag & 4) && length(seq) > 0");
  for (const char* threads : {"1", "8"}) {
    const testutil::RunResult r =
        runDriver({"-r", kRef, "-i", kMixed, "-t", threads, "--interval", bed, "--traverse_param", "1000/100",
                   "--skip_no_coor", "--algo", "GCBias", "--summary", dir / "s.txt", dir / "gc.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = testutil::lines(metrics::body(dir / "s.txt"));
    ASSERT_EQ(rows.size(), 3u);
    const auto f = allFields(rows[1]);
    EXPECT_EQ(f[3] + "\n", clusters) << threads;
    EXPECT_EQ(f[4] + "\n", aligned) << threads;
  }
}

TEST(GCBiasRun, ConstructionMessagesAndBadOptionValues) {
  testutil::TempDir dir;
  const std::string out = dir / "gc.txt", summary = dir / "s.txt";
  const std::string missingFolder = dir / "no/such/gc.txt";
  struct Case {
    std::vector<std::string> global;
    std::vector<std::string> segment;
    std::string message;
  } cases[] = {
      {{"-r", kRef, "-i", kSample1}, {"--bogus", "--summary", summary, out}, "GCBias: invalid option ?"},
      {{"-r", kRef, "-i", kSample1}, {"--summary"}, "GCBias: invalid option ?"},
      {{"-r", kRef, "-i", kSample1}, {"--summary", summary}, "GCBias: missing output file"},
      {{"-r", kRef, "-i", kSample1}, {"--summary", summary, out, out}, "GCBias: extra argument after output"},
      {{"-r", kRef, "-i", kSample1}, {out}, "GCBias: missing option --summary"},
      {{"-r", kRef, "-i", kSample1}, {"--summary", "", out}, "GCBias: missing option --summary"},
      {{"-i", kSample1}, {"--summary", summary, out}, "Error: GCBias: Missing reference"},
      {{"-r", kRef}, {"--summary", summary, out}, "Error: GCBias: Missing bam input"},
      {{"-r", kRef, "-i", kSample1}, {"--summary", summary, missingFolder}, "cannot open file " + missingFolder},
      {{"-r", kRef, "-i", kSample1}, {"--summary", missingFolder, out}, "cannot open file " + missingFolder},
      {{"-r", kRef, "-i", kSample1, "--shard", "chr1:1-1000"}, {"--summary", summary, out},
       "Algo GCBias does not support sharded traversal mode"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.global;
    args.insert(args.end(), {"--algo", "GCBias"});
    args.insert(args.end(), c.segment.begin(), c.segment.end());
    const testutil::RunResult r = runDriver(args);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << "\n" << r.err;
  }
  // Unknown and lower-case level words select nothing and are no error.
  const testutil::RunResult r =
      runDriver({"-r", kRef, "-i", kSample1, "--algo", "GCBias", "--accum_level", "sample,,NONE", "--summary", summary, out});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& l : testutil::lines(metrics::body(summary) + metrics::body(out))) {
    if (!l.empty() && l.rfind("ACCUMULATION_LEVEL", 0) != 0) {
      EXPECT_EQ(l.rfind("All Reads\tALL\t", 0), 0u) << l;
    }
  }
}

// A table cut short by a full device fails the run, naming the file.
TEST(GCBiasRun, WriteErrorsFailTheRun) {
  if (!testutil::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testutil::TempDir dir;
  for (const auto& [summary, detail] : {std::pair<std::string, std::string>{"/dev/full", dir / "gc.txt"},
                                        std::pair<std::string, std::string>{dir / "s.txt", "/dev/full"}}) {
    const testutil::RunResult r =
        runDriver({"-r", kRef, "-i", kSample1, "--algo", "GCBias", "--summary", summary, detail});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  }
}

}  // namespace

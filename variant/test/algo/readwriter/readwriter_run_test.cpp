// ReadWriter runs of the shipped driver end to end.  samtools and picard are
// the oracles: the output must hold the input's records, sorted and indexed
// as samtools would index them, whatever the threads, shards and intervals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using namespace testutil::fixture;
using testutil::exists;
using testutil::haveTool;
using testutil::lines;
using testutil::shell;

// The driver path is taken from the build directory given by the VQ_BUILD_DIR macro.
const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";

// The options are spliced into a shell command without quoting, so callers may pass shell-quoted
// text such as -e '...'.
std::string records(const std::string& bam, const std::string& options = "") {
  return shell("samtools view " + options + " " + bam);
}

// Sorting the lines lets record sets be compared without regard to order.
std::vector<std::string> sortedRecords(const std::string& bam, const std::string& options = "") {
  std::vector<std::string> v = lines(records(bam, options));
  std::sort(v.begin(), v.end());
  return v;
}

// The records of several inputs as one sorted list: the oracle for merged
// outputs (samtools merge itself may move RG tags to the end).
std::vector<std::string> sortedRecords(const std::vector<std::string>& bams, const std::string& options) {
  std::vector<std::string> all;
  for (const std::string& bam : bams) {
    std::vector<std::string> v = lines(records(bam, options));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// A header line's fields in byte order: tag order carries no meaning.
std::vector<std::string> fieldSet(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  // Splits the line on tabs, then sorts the fields so two lines with the same tags in any order
  // compare equal.
  for (std::string w; std::getline(in, w, '\t');) f.push_back(w);
  std::sort(f.begin(), f.end());
  return f;
}

// --no-PG keeps samtools from adding its own @PG line for this view, so the header shows only what
// the file holds.
std::string header(const std::string& bam) { return shell("samtools view --no-PG -H " + bam); }

// Keeps the lines that begin with `type`, for example "@SQ". Order within the header is preserved.
std::vector<std::string> headerLines(const std::string& bam, const std::string& type) {
  std::vector<std::string> out;
  for (const std::string& l : lines(header(bam)))
    if (l.compare(0, type.size(), type) == 0) out.push_back(l);
  return out;
}

// Regions that cut through the coverage: starts, ends, a deep target, chrM
// and the unplaced reads.
const std::vector<std::string> kProbeRegions = {
    "chr1", "chr1:1-1000", "chr1:18001-18100", "chr1:20000-26000", "chr1:33990-34010", "chr1:149000-150000",
    "chr2", "chr2:60001-72000", "chr2:71950", "chrM", "chrM:1-100", "chrM:16000-16569", "*"};

// Counts of the probe regions through the index beside `bam`.
std::string regionCounts(const std::string& bam) {
  std::string out;
  // Each count from samtools ends in a newline, which separates the regions in the joined string.
  // The region is single-quoted so the shell does not expand "*".
  for (const std::string& r : kProbeRegions) out += r + "=" + shell("samtools view -c " + bam + " '" + r + "'");
  return out;
}

struct WriterRun {
  testutil::RunResult result;
  std::string out;  // the output path
};

// Runs the driver as driverArgs, then --algo ReadWriter, then algoArgs, with the output path
// always last. A name without '/' is placed inside `dir`; any other name is used as given. The run
// gets VARQOLIN_TMPDIR set to an empty value.
WriterRun readWriter(const testutil::TempDir& dir, const std::vector<std::string>& driverArgs,
               const std::vector<std::string>& algoArgs, const std::string& name = "out.bam") {
  std::vector<std::string> args = {kDriver};
  args.insert(args.end(), driverArgs.begin(), driverArgs.end());
  args.push_back("--algo");
  args.push_back("ReadWriter");
  args.insert(args.end(), algoArgs.begin(), algoArgs.end());
  WriterRun r;
  r.out = name.find('/') == std::string::npos ? dir / name : name;
  args.push_back(r.out);
  r.result = testutil::run(args, {{"VARQOLIN_TMPDIR", ""}});
  return r;
}

// Joins the words with a trailing blank; the result is used only as a trace label.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += w + " ";
  return s;
}

class ReadWriterRun : public testing::Test {
 protected:
  void SetUp() override {
    // Every test in this fixture relies on samtools as its oracle, so all of them are skipped when
    // it is absent.
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools not installed";
  }
  testutil::TempDir dir;
};

// The output of each input is the input: same records in the same order,
// an index samtools agrees with, a clean picard validation.
TEST_F(ReadWriterRun, OutputHoldsTheInputAsSamtoolsSeesIt) {
  for (const std::string& input : {kSample1, kSample2, kDups}) {
    SCOPED_TRACE(input);
    testutil::TempDir runDir;
    // A private temp directory inside runDir lets the find listing show that no shard pieces
    // remain there either.
    ASSERT_EQ(mkdir((runDir / "tmp").c_str(), 0755), 0);
    WriterRun r = readWriter(runDir, {"-r", kRef, "-i", input, "-t", "8", "--temp_dir", runDir / "tmp"}, {});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    // The shard pieces are gone, wherever they were written.
    EXPECT_EQ(shell("cd " + runDir.path() + " && find . | sort"), ".\n./out.bam\n./out.bam.bai\n./tmp\n");
    // The second run has no --temp_dir. Its listing of out.bam* must hold exactly the output and
    // its index.
    r = readWriter(dir, {"-r", kRef, "-i", input, "-t", "8"}, {});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(shell("cd " + dir.path() + " && find . -name 'out.bam*' | sort"), "./out.bam\n./out.bam.bai\n");
    EXPECT_EQ(std::system(("samtools quickcheck " + r.out).c_str()), 0);
    ASSERT_TRUE(exists(r.out + ".bai"));
    // -x PG drops the PG tag from each record before the text is compared.
    EXPECT_EQ(records(r.out, "-x PG"), records(input, "-x PG"));
    EXPECT_EQ(shell("samtools idxstats " + r.out), shell("samtools idxstats " + input));
    // Our index against one samtools builds for the same bytes.
    const std::string copy = dir / "rebuilt.bam";
    // Indexing a byte-identical copy with samtools gives a reference index to compare with the one
    // the driver wrote.
    ASSERT_EQ(std::system(("cp " + r.out + " " + copy + " && samtools index " + copy).c_str()), 0);
    EXPECT_EQ(regionCounts(r.out), regionCounts(copy));
    EXPECT_EQ(regionCounts(r.out), regionCounts(input));
    EXPECT_EQ(shell("samtools idxstats " + r.out), shell("samtools idxstats " + copy));
  }
}

TEST_F(ReadWriterRun, PicardFindsNothingNew) {
  // Uses the first Picard launcher name found on the system.
  std::string picard = haveTool("PicardCommandLine") ? "PicardCommandLine" : "picard-tools";
  if (!haveTool(picard)) GTEST_SKIP() << "picard-tools not installed";
  WriterRun r = readWriter(dir, {"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "8"}, {});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  auto validate = [&](const std::string& bam) {
    // Strips comments, blank lines and Java/Picard banner lines, so that only the summary table is
    // compared.
    return shell(picard + " ValidateSamFile I=" + bam + " MODE=SUMMARY R=" + kRef + " 2>/dev/null | grep -v '^#' | grep -v '^$' | grep -v '^JavOpt\\|^Picard'");
  };
  EXPECT_EQ(validate(r.out), validate(kSample1)) << validate(r.out);
  EXPECT_NE(validate(r.out).find("No errors found"), std::string::npos) << validate(r.out);
}

TEST_F(ReadWriterRun, HeaderKeepsTheInputsAndChainsTheProgram) {
  WriterRun r = readWriter(dir, {"-r", kRef, "-i", kSample1, "-t", "2"}, {"--bam_compression", "1"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  std::string h = header(r.out);
  // The first 28 characters cover the @HD line with coordinate sort order and the start of the
  // first @SQ line.
  EXPECT_EQ(h.compare(0, 28, "@HD\tVN:1.5\tSO:coordinate\n@SQ"), 0) << h;
  EXPECT_EQ(headerLines(r.out, "@SQ"), headerLines(kSample1, "@SQ"));
  EXPECT_EQ(headerLines(r.out, "@RG"), headerLines(kSample1, "@RG"));
  std::vector<std::string> pg = headerLines(r.out, "@PG");
  ASSERT_EQ(pg.size(), 2u) << h;
  // The input's first @PG line must come through unchanged, compared without regard to tag order.
  EXPECT_EQ(fieldSet(pg[0]), fieldSet(headerLines(kSample1, "@PG")[0]));
  // CL must be exactly the driver's argv joined by single blanks, with the output path last.
  const std::string cl = kDriver + " -r " + kRef + " -i " + kSample1 + " -t 2 --algo ReadWriter --bam_compression 1 " + r.out;
  EXPECT_EQ(pg[1], "@PG\tID:varqolin-ReadWriter\tCL:" + cl +
                       "\tPN:varqolin-ReadWriter\tPP:bwa\tVN:varqolin-genomics-202112.04");

  // Two inputs whose bwa records differ: one program line per chain end.
  r = readWriter(dir, {"-r", kRef, "-i", kSample1, "-i", kSample2}, {}, "two.bam");
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  pg = headerLines(r.out, "@PG");
  int ours = 0, theirs = 0;
  // The conditional picks which counter to increment for each @PG line.
  for (const std::string& l : pg) (l.find("ID:varqolin-ReadWriter") != std::string::npos ? ours : theirs)++;
  EXPECT_EQ(theirs, 2) << header(r.out);
  EXPECT_EQ(ours, 2) << header(r.out);
  EXPECT_EQ(headerLines(r.out, "@RG").size(), 2u);

  // Inputs without any program record give an output without one.
  const std::string bare = dir / "bare.bam";
  // Removes the @PG lines from kSample1's header, reheaders the records with it, then indexes the
  // result. This gives an input with no program records at all.
  ASSERT_EQ(std::system(("samtools view --no-PG -H " + kSample1 + " | grep -v '^@PG' > " + dir / "h.sam" +
                         " && samtools reheader --no-PG " + dir / "h.sam" + " " + kSample1 + " > " + bare +
                         " && samtools index " + bare)
                            .c_str()),
            0);
  r = readWriter(dir, {"-r", kRef, "-i", bare}, {}, "nopg.bam");
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_TRUE(headerLines(r.out, "@PG").empty()) << header(r.out);
  EXPECT_EQ(records(r.out), records(kSample1));
}

// Records and index depend on neither threads nor the cut into shards and
// steps; several inputs come out as one sorted stream.
TEST_F(ReadWriterRun, RecordsDoNotDependOnThreadsOrShards) {
  // Variants that change the thread count, the traverse step and overlap, and the grouping of
  // references.
  const std::vector<std::vector<std::string>> variants = {
      {"-t", "1"},
      {"-t", "8"},
      {"-t", "3", "--traverse_param", "7001"},
      {"-t", "4", "--traverse_param", "10000/100"},
      {"-t", "6", "--traverse_param", "2000/300"},
      {"-t", "5", "--traverse_param", "20000/3000", "--traverse_group_ref_len", "50000", "--traverse_group_ref_gap",
       "20000"},
  };
  std::string first, firstCounts, firstIndex;
  for (const auto& v : variants) {
    SCOPED_TRACE(join(v));
    std::vector<std::string> args = {"-r", kRef, "-i", kSample1, "-i", kSample2};
    args.insert(args.end(), v.begin(), v.end());
    WriterRun r = readWriter(dir, args, {});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    std::string recs = records(r.out);
    std::string counts = regionCounts(r.out);
    // The index differs only through the header's length, which the command
    // line changes: samtools' rebuild of the same bytes must match.
    const std::string copy = dir / "rebuilt.bam";
    ASSERT_EQ(std::system(("cp " + r.out + " " + copy + " && samtools index " + copy).c_str()), 0);
    EXPECT_EQ(counts, regionCounts(copy));
    // On the first variant only, the output is checked against samtools merge of both inputs. The
    // other variants are checked against that first variant.
    if (first.empty()) {
      first = recs;
      firstCounts = counts;
      const std::string merged = dir / "merged.bam";
      ASSERT_EQ(std::system(("samtools merge -f -o " + merged + " " + kSample1 + " " + kSample2 +
                             " && samtools index " + merged).c_str()),
                0);
      // Compared sorted because the merged oracle may differ in tag order (see sortedRecords).
      EXPECT_TRUE(sortedRecords(r.out) == sortedRecords({kSample1, kSample2}, ""));
      EXPECT_EQ(counts, regionCounts(merged));
      EXPECT_EQ(shell("samtools idxstats " + r.out), shell("samtools idxstats " + merged));
    }
    // Record text and order must match the first variant exactly, whatever the threads and steps.
    EXPECT_TRUE(recs == first) << "records differ";
    EXPECT_EQ(counts, firstCounts);
  }
}

// The parts of a run split with --shard hold, in order, the records of the
// whole run, each once.
TEST_F(ReadWriterRun, ShardedPartsMakeTheWholeRun) {
  WriterRun whole = readWriter(dir, {"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "4"}, {}, "whole.bam");
  ASSERT_EQ(whole.result.status, 0) << whole.result.err;
  // The second split cuts chr1 at adjacent one- and two-base boundaries. NO_COOR selects the
  // unplaced reads.
  const std::vector<std::vector<std::string>> splits = {
      {"chr1:1-20000", "chr1:20001-150000,chr2:1-60000", "chr2:60001-100000,chrM", "NO_COOR"},
      {"chr1:1-18050", "chr1:18051-18052", "chr1:18053-150000", "chr2", "chrM,NO_COOR"},
  };
  for (const auto& parts : splits) {
    SCOPED_TRACE(join(parts));
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      WriterRun r = readWriter(dir, {"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "4", "--traverse_param", "5000/700",
                               "--shard", parts[i]},
                         {}, "part" + std::to_string(i) + ".bam");
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      EXPECT_EQ(std::system(("samtools quickcheck " + r.out).c_str()), 0);
      // Concatenating the parts in order must reproduce the whole run, so each record appears once
      // and in sorted position.
      joined += records(r.out);
      int ours = 0;
      for (const std::string& pg : headerLines(r.out, "@PG")) {
        if (pg.find("ID:varqolin-ReadWriter") == std::string::npos) continue;
        ++ours;
        // Each of our @PG lines must have lost --shard and ended with the sharded-output marker in
        // place of the path.
        EXPECT_EQ(pg.find("--shard"), std::string::npos) << pg;
        EXPECT_NE(pg.find(" --algo ReadWriter VARQOLIN_SHARDED_BAM_OUTPUT\t"), std::string::npos) << pg;
      }
      // Two inputs with differing bwa records give one ReadWriter line per chain end.
      EXPECT_EQ(ours, 2);
    }
    EXPECT_TRUE(joined == records(whole.out)) << "parts differ from the whole run";
  }
}

// One set of regions written as BED, Picard interval_list, VCF and region
// strings: the same records, equal to samtools view -L of the padded regions.
TEST_F(ReadWriterRun, IntervalFilesInEveryFormGiveTheSameReads) {
  struct Iv {
    std::string contig;
    long start, end;  // 0-based, exclusive
  };
  // Overlapping and touching after padding, one at a contig start and one at
  // a contig end, reads spanning two intervals and reads in the gaps.
  const std::vector<Iv> ivs = {{"chr1", 18000, 18500},  {"chr1", 18400, 19000}, {"chr1", 19300, 19400},
                               {"chr1", 25000, 25001},  {"chr2", 0, 700},       {"chr2", 65000, 66000},
                               {"chrM", 16000, 16569}};
  // Contig lengths feed both the file headers and the clamping of padded oracle intervals.
  const std::map<std::string, long> lengths = {{"chr1", 150000}, {"chr2", 100000}, {"chrM", 16569}};
  std::string bed = "track name=t\n", picard = "@HD\tVN:1.6\tSO:coordinate\n", vcf, list = "# regions\n";
  for (const auto& [c, l] : lengths) picard += "@SQ\tSN:" + c + "\tLN:" + std::to_string(l) + "\n";
  vcf = "##fileformat=VCFv4.2\n";
  for (const auto& [c, l] : lengths) vcf += "##contig=<ID=" + c + ",length=" + std::to_string(l) + ">\n";
  vcf += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (const Iv& iv : ivs) {
    // Worked example for {chr1,18000,18500}: the BED line is "18000 18500", while Picard and
    // region strings use "18001" to "18500". The 1-based inclusive end equals the 0-based
    // exclusive end.
    std::string s = std::to_string(iv.start + 1), e = std::to_string(iv.end);
    bed += iv.contig + "\t" + std::to_string(iv.start) + "\t" + e + "\tname\n";
    picard += iv.contig + "\t" + s + "\t" + e + "\t+\tname\n";
    // Each interval is written as a symbolic deletion whose POS and END span the region.
    vcf += iv.contig + "\t" + s + "\t.\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=" + e + "\n";
    list += iv.contig + ":" + s + "-" + e + "\n";
  }
  const std::map<std::string, std::string> files = {
      {"bed", bed}, {"bed.gz", bed}, {"interval_list", picard}, {"vcf", vcf}, {"list", list}};
  for (long padding : {0L, 150L}) {
    std::string oracleBed;
    for (const Iv& iv : ivs)
      oracleBed += iv.contig + "\t" + std::to_string(std::max(0L, iv.start - padding)) + "\t" +
                   std::to_string(std::min(lengths.at(iv.contig), iv.end + padding)) + "\n";
    std::FILE* f = std::fopen((dir / "oracle.bed").c_str(), "w");
    std::fputs(oracleBed.c_str(), f);
    std::fclose(f);
    // samtools view -L with the padded BED gives the expected record set.
    std::vector<std::string> oracle = sortedRecords({kSample1, kSample2}, "-L " + dir / "oracle.bed");
    ASSERT_FALSE(oracle.empty());
    std::string firstForm;
    for (const auto& [form, text] : files) {
      SCOPED_TRACE(form + " padding " + std::to_string(padding));
      const std::string path = dir / ("regions." + form);
      f = std::fopen(path.c_str(), "w");
      std::fputs(text.c_str(), f);
      std::fclose(f);
      if (form == "bed.gz") {
        // Compresses the BED with bgzip, so the .bed.gz form is genuinely compressed.
        ASSERT_EQ(std::system(("bgzip -c " + path + " > " + dir / "z && mv " + dir / "z " + path).c_str()), 0);
      }
      WriterRun r = readWriter(dir, {"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "4", "--traverse_param", "1000/100",
                               "--interval", path, "--interval_padding", std::to_string(padding)},
                         {}, "iv_" + form + ".bam");
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      std::vector<std::string> got = sortedRecords(r.out);
      EXPECT_EQ(got.size(), oracle.size());
      EXPECT_TRUE(got == oracle);
      std::string recs = records(r.out);
      // std::map iterates its keys in sorted order, so "bed" is the first form, and every later
      // form must match its record text and order.
      if (firstForm.empty()) firstForm = recs;
      EXPECT_TRUE(recs == firstForm) << "records differ between forms";
      EXPECT_EQ(std::system(("samtools quickcheck " + r.out).c_str()), 0);
    }
  }
}

// Driver read filters and the output filters select what samtools selects.
TEST_F(ReadWriterRun, FiltersSelectAsSamtools) {
  struct Case {
    std::vector<std::string> driverArgs;
    std::vector<std::string> algoArgs;
    std::string samtoolsOptions;
  };
  // Each driver read filter or output filter is paired with the samtools options that select the
  // same records. The last case combines a driver filter with an output filter.
  const std::vector<Case> cases = {
      {{"--read_filter", "MapQualFilter,min_map_qual=20"}, {}, "-q 20"},
      {{"--read_filter", "MapQualFilter,min_map_qual=1,max_map_qual=59"}, {}, "-e 'mapq>=1 && mapq<=59'"},
      {{"--read_filter", "ReadFlagFilter,0x10:0x10"}, {}, "-f 0x10"},
      {{"--read_filter", "ReadFlagFilter,0x904:0"}, {}, "-F 0x904"},
      {{"--read_filter", "ReadFlagFilter,0x50:0x40,0x10"}, {}, "-e '(flag & 0x50) == 0x40 || (flag & 0x50) == 0x10'"},
      {{"--read_filter", "AlgoFlagFilterModifier,drop=SUPPLEMENTARY+UNMAP"}, {}, "-F 0x804"},
      {{"--read_filter", "ReadTagFilter,RG:Z:rg2"}, {}, "-r rg2"},
      {{"--read_filter", "ReadTagFilter,-RG:Z:rg2"}, {}, "-e '[RG] != \"rg2\"'"},
      {{"--read_filter", "ReadLengthFilter,min_read_len=90"}, {}, "-e 'length(seq) >= 90'"},
      {{}, {"--output_mapq_filter", "min_map_qual=30"}, "-q 30"},
      {{}, {"--output_flag_filter", "0x4:0"}, "-F 0x4"},
      {{}, {"--output_flag_filter", "0x10:0x10", "--output_mapq_filter", "min_map_qual=20"}, "-f 0x10 -q 20"},
      {{"--read_filter", "MapQualFilter,min_map_qual=10"}, {"--output_flag_filter", "0x80:0x80"}, "-q 10 -f 0x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.driverArgs) + join(c.algoArgs));
    std::vector<std::string> args = {"-r", kRef, "-i", kSample1, "-i", kSample2, "-t", "4"};
    args.insert(args.end(), c.driverArgs.begin(), c.driverArgs.end());
    WriterRun r = readWriter(dir, args, c.algoArgs);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    // samtools applies the options to both inputs, and the results are sorted to form the expected
    // set.
    std::vector<std::string> expected = sortedRecords({kSample1, kSample2}, c.samtoolsOptions);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> got = sortedRecords(r.out);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(std::system(("samtools quickcheck " + r.out).c_str()), 0);
  }
}

// The output format follows output_format in any case, else the exact
// ".cram" ending.
TEST_F(ReadWriterRun, OutputFormatChoice) {
  struct Case {
    std::vector<std::string> algoArgs;
    std::string name;
    bool bam;  // else CRAM
  };
  // "x.CRAM" and "x.cram.bam" give BAM because only the exact lowercase ".cram" ending selects
  // CRAM. output_format overrides the name in any letter case.
  const std::vector<Case> cases = {
      {{}, "x.CRAM", true},
      {{}, "x.cram.bam", true},
      {{"--output_format", "BAM"}, "x.cram", true},
      {{}, "y.cram", false},
      {{"--output_format", "Cram"}, "z.bam", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + join(c.algoArgs));
    WriterRun r = readWriter(dir, {"-r", kRef, "-i", kSample1}, c.algoArgs, c.name);
    if (c.bam) {
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      EXPECT_EQ(shell("samtools view -c " + r.out), "6704\n");
      EXPECT_NE(shell("file -b " + r.out + " ; samtools view -H " + r.out + " >/dev/null && echo ok").find("ok"),
                std::string::npos);
    } else {
      ASSERT_EQ(r.result.status, 0) << r.result.err;
      // Decoding CRAM needs the reference, passed with -T.
      EXPECT_EQ(shell("samtools view -c -T " + kRef + " " + r.out), "6704\n");
      EXPECT_NE(shell("htsfile " + r.out).find("CRAM version 3.0"), std::string::npos);
    }
  }
}

// Refusals and failures: a clear message, a non-zero status, and nothing
// left at the output path that passes for a result.
TEST_F(ReadWriterRun, RefusalsAndFailures) {
  struct Case {
    std::vector<std::string> driverArgs;
    std::vector<std::string> algoArgs;  // the output last, when any
    std::string message;
  };
  const std::string missing = dir / "missing.bam";
  const std::string out = dir / "failed.bam";
  // Each case must fail with its message. Cases that name `out` must also leave neither it nor its
  // index behind.
  const std::vector<Case> cases = {
      {{"-i", kSample1}, {"-"}, "ReadWriter: Don't support using \"-\" as output file name"},
      {{"-i", kSample1}, {"--output_format", "sam", out}, "ReadWriter: Invalid output_format sam"},
      {{"-i", kSample1}, {"--bogus", out}, "ReadWriter: unknown option"},
      {{"-i", kSample1}, {}, "ReadWriter: missing output file"},
      {{"-i", kSample1}, {out, out + "2"}, "ReadWriter: extra argument after output"},
      {{"-r", kRef}, {out}, "ReadWriter: Missing bam input"},
      {{"-i", kSample1}, {"--output_mapq_filter", "min_map_qual=x", out},
       "ReadWriter: invalid output_mapq_filter min_map_qual=x"},
      {{"-i", kSample1}, {"--output_flag_filter", "0x4", out}, "ReadWriter: invalid output_flag_filter 0x4"},
      {{"-i", kSample1}, {"/dev/full"}, "/dev/full"},
      {{"-i", kSample1}, {dir / "no/such/dir/out.bam"}, dir / "no/such/dir/out.bam"},
      {{"-i", missing}, {out}, missing},
      {{"-i", kSample1, "--read_filter", "NoSuchFilter,x=1"}, {out}, "Unknown ReadFilter NoSuchFilter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.driverArgs) + join(c.algoArgs));
    std::vector<std::string> args = {kDriver, "-t", "4"};
    args.insert(args.end(), c.driverArgs.begin(), c.driverArgs.end());
    args.push_back("--algo");
    args.push_back("ReadWriter");
    args.insert(args.end(), c.algoArgs.begin(), c.algoArgs.end());
    testutil::RunResult r = testutil::run(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out)) << r.err;
    EXPECT_FALSE(exists(out + ".bai"));
  }
}

// An output that names an input or the reference, under any spelling, is
// refused before anything is opened for writing: the inputs stay whole.
TEST_F(ReadWriterRun, OutputOverAnInputIsRefused) {
  const std::string in = dir / "in.bam", ref = dir / "ref.fa";
  // Copies the input, reference and their indexes into dir and adds a relative symlink to the
  // input. This way, several spellings can name the same file.
  ASSERT_EQ(std::system(("cp " + kSample1 + " " + in + " && cp " + kSample1 + ".bai " + in + ".bai && cp " + kRef +
                         " " + ref + " && cp " + kRef + ".fai " + ref + ".fai && ln -s in.bam " + dir / "link.bam")
                            .c_str()),
            0);
  // Snapshots taken before the runs show that no refused run changed the input or the reference.
  const std::string before = testutil::readFile(in), refBefore = testutil::readFile(ref);
  struct Case {
    std::string output;
    std::string message;
  };
  const std::vector<Case> cases = {
      {in, "ReadWriter: output file " + in + " is also an input"},
      {dir / "link.bam", "ReadWriter: output file " + dir / "link.bam" + " is also an input"},
      {dir / "./in.bam", "is also an input"},
      {ref, "ReadWriter: output file " + ref + " is also the reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    testutil::RunResult r =
        testutil::run({kDriver, "-r", ref, "-i", kSample2, "-i", in, "--algo", "ReadWriter", c.output});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(testutil::readFile(in) == before);
    EXPECT_TRUE(testutil::readFile(ref) == refBefore);
  }
}

// Writes that fail in the middle of a run (a file-size limit makes write
// return EFBIG): on the output thread while pieces are appended, or on a
// walker while it writes its piece.  The run fails naming the file and
// removes the partial output and its index.
TEST_F(ReadWriterRun, FailedWritesLeaveNoOutput) {
  struct Case {
    int limitKiB;
    std::string message;  // the file named
  };
  const std::vector<Case> cases = {
      {200, "Failed to write to file " + dir / "lim.bam"},  // the final output grows past the limit
      {12, "ReadWriter: Failed to write to " + dir / "lim.bam_"},  // a shard's piece does
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limitKiB);
    const std::string out = dir / "lim.bam";
    // bash's ulimit -f counts in 1024-byte blocks. trap '' XFSZ ignores SIGXFSZ, so writes past
    // the limit fail with EFBIG instead of killing the process. exec makes the exit status the
    // driver's own.
    std::string command = "ulimit -f " + std::to_string(c.limitKiB) + "; trap '' XFSZ; exec " + kDriver +
                          " -t 4 --traverse_param 20000 -i " + kSample1 + " --algo ReadWriter " + out;
    testutil::RunResult r = testutil::run({"/bin/bash", "-c", command});
    // The run is expected to exit with status 255.
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(out + ".bai"));
  }
}

TEST_F(ReadWriterRun, HelpListsTheOptions) {
  // Help text is written to stderr.
  testutil::RunResult r = testutil::run({kDriver, "--help", "algo", "ReadWriter"});
  EXPECT_NE(r.err.find("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n"
                       "         --algo ReadWriter [algo_options] output.bam\n\n"
                       "Options for ReadWriter:\n"),
            std::string::npos)
      << r.err;
  for (const char* option : {"--bam_compression", "--cram_write_options", "--output_flag_filter",
                             "--output_mapq_filter"})
    EXPECT_NE(r.err.find(option), std::string::npos) << option;
  // --output_format is accepted (see OutputFormatChoice) but must not appear in the help listing.
  EXPECT_EQ(r.err.find("--output_format"), std::string::npos);
  r = testutil::run({kDriver, "--help", "algo"});
  EXPECT_NE(r.err.find("  ReadWriter\n"), std::string::npos) << r.err;
  r = testutil::run({kDriver, "--help", "read_filter", "MapQualFilter"});
  EXPECT_NE(r.err.find("MapQualFilter option:\n"), std::string::npos) << r.err;
}

}  // namespace

// PhasedReadFilter runs of the shipped driver through ReadWriter.  The
// fixture's read names tell the haplotype each read was simulated from
// (s1a: the first, s1b: the second), and the truth VCF's sample1 column,
// given two phase sets per contig here, is the phasing the filter reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using namespace testutil::fixture;
using testutil::fields;
using testutil::haveTool;
using testutil::lines;
using testutil::shell;

const std::string kDriver = std::string(VQ_BUILD_DIR) + "/driver";

testutil::RunResult readWriter(const std::vector<std::string>& driverArgs, const std::string& out) {
  std::vector<std::string> args = {kDriver};
  args.insert(args.end(), driverArgs.begin(), driverArgs.end());
  args.insert(args.end(), {"--algo", "ReadWriter", out});
  return testutil::run(args, {{"VARQOLIN_TMPDIR", ""}});
}

// Records by "name flag", the key of one read.
std::map<std::string, std::string> byRead(const std::string& bam) {
  std::map<std::string, std::string> out;
  for (const std::string& l : lines(shell("samtools view " + bam))) {
    std::vector<std::string> f = fields(l);
    out[f[0] + " " + f[1]] = l;
  }
  return out;
}

// The value of an integer tag as text ("" when absent, "Z" when not 'i').
std::string tagValue(const std::string& record, const std::string& tag) {
  for (const std::string& f : fields(record)) {
    if (f.compare(0, 3, tag + ":") == 0) return f.compare(3, 2, "i:") == 0 ? f.substr(5) : "Z";
  }
  return "";
}

class PhasedReadFilterRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveTool("samtools") || !haveTool("bcftools") || !haveTool("tabix")) return;
    dir_ = new testutil::TempDir;
    // Sample1's phased sites, each contig's first half one phase set and
    // its second half another.
    phased_ = *dir_ / "phased.vcf.gz";
    shell("bcftools view -s sample1 " + kTruth +
          " 2>/dev/null | awk 'BEGIN{OFS=\"\\t\"} /^##/ {print; next} /^#CHROM/ {print "
          "\"##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\\\"Phase set\\\">\"; print; next} "
          "{ half = $1 == \"chr1\" ? 75000 : $1 == \"chr2\" ? 50000 : 8000; ps = $2 <= half ? 101 : 202; "
          "if ($10 ~ /\\|/) { $9 = $9 \":PS\"; $10 = $10 \":\" ps } print }' | bgzip > " +
          phased_ + " && tabix -p vcf " + phased_);
    // The same reads carrying a stale assignment of an earlier run.
    stale_ = *dir_ / "stale.bam";
    shell("samtools view -h " + kSample1 + " | awk 'BEGIN{OFS=\"\\t\"} /^@/ {print; next} {print $0, \"PS:i:7\", "
          "\"HP:i:3\"}' | samtools view -b -o " + stale_ + " - && samtools index " + stale_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "samtools, bcftools or tabix not installed";
  }
  std::string filter(const std::string& options) const { return "PhasedReadFilter,phased_vcf=" + phased_ + options; }

  static testutil::TempDir* dir_;
  static std::string phased_, stale_;
  testutil::TempDir dir;
};
testutil::TempDir* PhasedReadFilterRun::dir_ = nullptr;
std::string PhasedReadFilterRun::phased_, PhasedReadFilterRun::stale_;

// Selections 1, 2 and 0 split the input into three parts; the reads kept
// as one haplotype come from it.  Mapping-quality 0 reads are left out of
// that count: they sit where their haplotype was not simulated.
TEST_F(PhasedReadFilterRun, SelectionsPartitionTheReadsByHaplotype) {
  const std::map<std::string, std::string> input = byRead(kSample1);
  std::map<std::string, std::string> parts[3];
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    std::map<std::string, int> seen;
    for (int sel : {1, 2, 0}) {
      const std::string out = dir / ("sel" + std::to_string(sel) + ".bam");
      testutil::RunResult r =
          readWriter({"-r", kRef, "-i", kSample1, "-t", threads, "--read_filter",
                      filter(",phase_select=" + std::to_string(sel))}, out);
      ASSERT_EQ(r.status, 0) << r.err;
      std::map<std::string, std::string> got = byRead(out);
      if (threads == std::string("1")) parts[sel] = got;
      EXPECT_TRUE(got == parts[sel]) << "differs between -t 1 and -t 8";
      int right = 0, wrong = 0;
      for (const auto& [key, line] : got) {
        ++seen[key];
        EXPECT_EQ(input.count(key), 1u) << key;
        std::vector<std::string> f = fields(line);
        if (sel == 0 || f[4] == "0" || f[0].compare(0, 2, "s1") != 0) continue;
        (f[0][2] == (sel == 1 ? 'a' : 'b') ? right : wrong)++;
      }
      if (sel != 0) {
        EXPECT_GT(right, 100);
        EXPECT_GE(right, 99 * (right + wrong) / 100) << wrong << " of " << right + wrong;
      }
    }
    EXPECT_EQ(seen.size(), input.size());
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
  }
}

// Tagging writes integer PS and the haplotype on exactly the reads the
// selections keep, and removes a stale pair from the others; with another
// tag, a read lacking it keeps what it had.
TEST_F(PhasedReadFilterRun, TagsTheReadsTheSelectionsAssign) {
  std::map<std::string, std::string> assigned;  // key -> "1" or "2"
  for (int sel : {1, 2}) {
    const std::string out = dir / "sel.bam";
    testutil::RunResult r =
        readWriter({"-r", kRef, "-i", kSample1, "--read_filter", filter(",phase_select=" + std::to_string(sel))}, out);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [key, line] : byRead(out)) assigned[key] = std::to_string(sel);
  }
  ASSERT_GT(assigned.size(), 200u);
  struct Case {
    std::string options, tag;
  };
  for (const Case& c : std::vector<Case>{{"", "HP"}, {",phase_select=tag:PH", "PH"}}) {
    std::string first;
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(c.tag + " -t " + threads);
      const std::string out = dir / "tagged.bam";
      testutil::RunResult r = readWriter({"-r", kRef, "-i", stale_, "-t", threads, "--read_filter", filter(c.options)}, out);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::map<std::string, std::string> got = byRead(out);
      EXPECT_EQ(got.size(), byRead(kSample1).size());
      for (const auto& [key, line] : got) {
        auto a = assigned.find(key);
        if (a != assigned.end()) {
          EXPECT_EQ(tagValue(line, c.tag), a->second) << line;
          const std::string ps = tagValue(line, "PS");
          EXPECT_TRUE(ps == "101" || ps == "202") << line;
        } else if (c.tag == "HP") {
          EXPECT_EQ(tagValue(line, "PS"), "") << line;
          EXPECT_EQ(tagValue(line, "HP"), "") << line;
        } else {
          EXPECT_EQ(tagValue(line, "PS"), "7") << line;
          EXPECT_EQ(tagValue(line, "HP"), "3") << line;
          EXPECT_EQ(tagValue(line, "PH"), "") << line;
        }
      }
      const std::string records = shell("samtools view " + out);
      if (first.empty()) first = records;
      EXPECT_TRUE(records == first) << "differs between -t 1 and -t 8";
    }
  }
}

// A filter after the phaser appends its tags into the room it reserved on
// the input read: the tagged copy that replaces the read keeps that room,
// and a third filter still finds the read's bases.
TEST_F(PhasedReadFilterRun, LaterFiltersStillAppendToTaggedReads) {
  const std::string input = dir / "tp.bam";
  shell("samtools view -h " + kSample1 + " | awk 'BEGIN{OFS=\"\\t\"} /^@/ {print; next} "
        "{ tp = \"tp:B:c\"; for (i = 1; i <= length($10); ++i) tp = tp \",\" (i % 3 - 1); print $0, tp }' | "
        "samtools view -b -o " + input + " - && samtools index " + input);
  const std::string out = dir / "out.bam";
  testutil::RunResult r = readWriter(
      {"-r", kRef, "-i", input, "-t", "4", "--read_filter", filter(""), "--read_filter", "UltimaReadFilter,keep_oq=true",
       "--read_filter", filter(",phase_select=0+1+2")},
      out);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::map<std::string, std::string> in = byRead(kSample1);
  int tagged = 0;
  for (const auto& [key, line] : byRead(out)) {
    std::vector<std::string> f = fields(line), g = fields(in.at(key));
    EXPECT_EQ(f[9], g[9]) << line;  // bases
    tagged += tagValue(line, "HP") != "";
    int found = 0;
    for (const std::string& field : f) {
      if (field.compare(0, 5, "BI:Z:") && field.compare(0, 5, "BD:Z:") && field.compare(0, 5, "OQ:Z:")) continue;
      ++found;
      EXPECT_EQ(field.size(), 5 + f[9].size()) << line;
    }
    EXPECT_EQ(found, 3) << line;
  }
  EXPECT_GT(tagged, 200);
}

// Sites laid out in the test: a read's phase follows its bases at them.
TEST_F(PhasedReadFilterRun, EdgeCasesOfTheAssignment) {
  const std::string ref = shell("samtools faidx " + kRef + " chr2:1001-7400 | grep -v '>' | tr -d '\\n'");
  ASSERT_EQ(ref.size(), 6400u);
  auto alt = [](char c) { return c == 'A' ? 'C' : 'A'; };
  // Sites at 1-based chr2 positions 1011..1016 (phase set 5) and 1021..1023
  // (phase set 6), 1101 (GT 1|0), 1201 and 1202 (poor-read case), 1301,
  // 1351..1353 (phase set 3, one 0|1 and two 1|0: no haplotype carries the
  // reference letter at all three).
  struct Site {
    int pos, ps;
    std::string gt;
  };
  const std::vector<Site> sites = {{1011, 5, "0|1"}, {1012, 5, "0|1"}, {1013, 5, "0|1"}, {1021, 6, "1|0"},
                                   {1022, 6, "1|0"}, {1023, 6, "1|0"}, {1101, 9, "1|0"}, {1201, 8, "0|1"},
                                   {1202, 8, "0|1"}, {1301, 7, "0|1"}, {1302, 7, "."},     {1303, 4, "0|1"},
                                   {1304, 4, "0|1"}, {1351, 3, "0|1"}, {1352, 3, "1|0"}, {1353, 3, "1|0"}};
  std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=150000>\n##contig=<ID=chr2,length=100000>\n"
                    "##contig=<ID=chrM,length=16569>\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                    "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"p\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n";
  for (const Site& s : sites) {
    const char r = ref[size_t(s.pos - 1001)];
    vcf += "chr2\t" + std::to_string(s.pos) + "\t.\t" + r + "\t" + alt(r) + "\t.\tPASS\t.\tGT:PS\t" + s.gt + ":" +
           std::to_string(s.ps) + "\n";
  }
  testutil::writeFile(dir / "sites.vcf", vcf);
  shell("bgzip -f " + dir / "sites.vcf" + " && tabix -p vcf " + dir / "sites.vcf.gz");

  // A read at 1-based `pos`, its bases the reference but for `changes`
  // (1-based position -> base), every quality `q` but `quals`.
  struct Read {
    std::string name;
    int pos;
    std::string cigar;
    std::map<int, char> changes;
    char q;
    std::map<int, char> quals;
    std::string expect;  // HP value, "" for none
  };
  auto altAt = [&](int p) { return alt(ref[size_t(p - 1001)]); };
  const std::vector<Read> reads = {
      {"none", 1030, "50M", {}, 'I', {}, ""},
      // Sets of 3 and 3 sites: the first set (PS 5) decides; ALT there is h2.
      {"first_set", 1005, "30M", {{1011, altAt(1011)}, {1012, altAt(1012)}, {1013, altAt(1013)}}, '?', {}, "2"},
      // One Q30 site agreeing with h1 (ALT of 1|0): 1; at Q10 the gap is 10.
      {"q30", 1090, "30M", {{1101, altAt(1101)}}, '?', {}, "1"},
      {"q10", 1091, "30M", {{1101, altAt(1101)}}, '?', {{1101, '+'}}, ""},
      // Inside a deletion the site gives N at Q10: nothing to go by.
      {"deleted", 1090, "10M3D20M", {}, '?', {}, ""},
      // Neither allele at a Q40 site, h1 at a Q30 one: poor, unassigned.
      {"poor", 1195, "100M", {{1201, 'N'}}, '?', {{1201, 'I'}}, ""},
      // A site of GT "." counts in its set's run (two and two: the earlier
      // set, PS 7, wins) but not in the scores.
      {"gt_dot", 1290, "30M", {{1301, altAt(1301)}}, '?', {}, "2"},
      // Reference letters at the three sites of set 3, as a copy of the
      // stretch inserted elsewhere would carry: each haplotype disagrees at
      // one or two of them, at any quality and read length.  h2's letters
      // are assigned; one disagreement in three sites leaves the read
      // nearer h2 but unassigned.
      {"copy_q20", 1340, "30M", {}, '5', {}, ""},
      {"copy_q40_long", 1340, "6000M", {}, 'I', {}, ""},
      {"h2_q20", 1340, "30M", {{1351, altAt(1351)}}, '5', {}, "2"},
      {"h2_q40_long", 1340, "6000M", {{1351, altAt(1351)}}, 'I', {}, "2"},
  };
  std::string sam = shell("samtools view -H " + kSample1);
  for (const Read& r : reads) {
    std::string bases, quals;
    int refLen = 0;
    for (size_t i = 0; i < r.cigar.size();) {
      size_t j = r.cigar.find_first_not_of("0123456789", i);
      int n = std::stoi(r.cigar.substr(i, j - i));
      for (int k = 0; k < n; ++k) {
        const int p = r.pos + refLen + k;
        if (r.cigar[j] == 'M') {
          bases += r.changes.count(p) ? r.changes.at(p) : ref[size_t(p - 1001)];
          quals += r.quals.count(p) ? r.quals.at(p) : r.q;
        }
      }
      refLen += n;
      i = j + 1;
    }
    if (r.name == "poor") {
      // The second poor-read site (1202, 0|1) agrees with h1 only.
      bases[size_t(1202 - r.pos)] = ref[size_t(1202 - 1001)];
    }
    sam += r.name + "\t0\tchr2\t" + std::to_string(r.pos) + "\t60\t" + r.cigar + "\t*\t0\t0\t" + bases + "\t" + quals +
           "\tRG:Z:rg1\n";
  }
  // An unmapped read placed over the sites: never assigned.
  sam += "unmapped\t4\tchr2\t1005\t0\t*\t*\t0\t0\t" + ref.substr(4, 30) + "\t" + std::string(30, '?') + "\tRG:Z:rg1\n";
  testutil::writeFile(dir / "reads.sam", sam);
  shell("samtools sort -o " + dir / "reads.bam" + " " + dir / "reads.sam" + " 2>/dev/null && samtools index " +
        dir / "reads.bam");
  const std::string out = dir / "out.bam";
  testutil::RunResult run = readWriter(
      {"-r", kRef, "-i", dir / "reads.bam", "--read_filter", "PhasedReadFilter,phased_vcf=" + dir / "sites.vcf.gz"}, out);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::map<std::string, std::string> got = byRead(out);
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(got.count(r.name + " 0"), 1u);
    EXPECT_EQ(tagValue(got.at(r.name + " 0"), "HP"), r.expect);
  }
  EXPECT_EQ(tagValue(got.at("first_set 0"), "PS"), "5");
  EXPECT_EQ(tagValue(got.at("gt_dot 0"), "PS"), "7");
  EXPECT_EQ(tagValue(got.at("unmapped 4"), "HP"), "");

  // Selections: bit n keeps the reads of result n, unassigned ones as 0.
  struct Selection {
    std::string value;
    std::set<std::string> kept;
  };
  const std::vector<Selection> selections = {
      {"1+2", {"first_set", "q30", "gt_dot", "h2_q20", "h2_q40_long"}},
      {"0", {"none", "q10", "deleted", "poor", "unmapped", "copy_q20", "copy_q40_long"}},
      {"2", {"first_set", "gt_dot", "h2_q20", "h2_q40_long"}},
  };
  for (const Selection& sel : selections) {
    SCOPED_TRACE(sel.value);
    testutil::RunResult r = readWriter({"-r", kRef, "-i", dir / "reads.bam", "--read_filter",
                                        "PhasedReadFilter,phased_vcf=" + dir / "sites.vcf.gz" + ",phase_select=" + sel.value},
                                       out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> kept;
    for (const auto& [key, line] : byRead(out)) kept.insert(fields(line)[0]);
    EXPECT_EQ(kept, sel.kept);
  }
}

TEST_F(PhasedReadFilterRun, RefusesBadOptionsNamingThem) {
  // A VCF made against another chr1.
  testutil::writeFile(dir / "other.vcf",
                      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=999>\n"
                      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n"
                      "chr1\t10\t.\tA\tC\t.\tPASS\t.\tGT\t0|1\n");
  shell("bgzip -f " + dir / "other.vcf" + " && tabix -p vcf " + dir / "other.vcf.gz");
  struct Case {
    std::string filterText, message;
  };
  const std::vector<Case> cases = {
      {"PhasedReadFilter,phased_vcf=" + dir / "other.vcf.gz",
       "PhasedReadFilter: contigs in phased vcf are not compatible with the bam/cram input"},
      {"PhasedReadFilter,phased_vcf=" + dir / "absent.vcf.gz", dir / "absent.vcf.gz"},
      {"PhasedReadFilter", "PhasedReadFilter: missing option phased_vcf"},
      {"PhasedReadFilter,phase_select=1", "PhasedReadFilter: missing option phased_vcf"},
      {filter(",phase_select=32"), "PhasedReadFilter: Invalid phase 32"},
      {filter(",phase_select=1+x"), "PhasedReadFilter: Invalid phase_select 1+x"},
      {filter(",phase_select=tag:P"), "PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)"},
      {filter(",colour=red"), "PhasedReadFilter: Unknown option colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filterText);
    testutil::RunResult r = readWriter({"-r", kRef, "-i", kSample1, "--read_filter", c.filterText}, dir / "out.bam");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::exists(dir / "out.bam"));
  }
}

}  // namespace

/*
 * Tests IntervalList as driven through its public members: loading BED, Picard interval lists, VCF
 * and region-string files, with the format chosen by content, and the exact stderr each failure
 * prints; accumulation across loads and addRegions; and the editing passes pad, sortAndMerge,
 * splitLong and splitOverlapsAtMidpoint, plus checkContigs, getTargets, toRegionMap and the two
 * field splitters. The helpers write text to a per-process temp file, capture stderr only around
 * load and put "{path}" in place of the real path, so messages compare as fixed strings. describe
 * flattens a list into one string, contig by contig, and most checks compare against it. Each test
 * builds its own list; only the data files under VQ_TEST_DATA are shared.
 */
#include "readdata/interval/IntervalList.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// From the cases below this is 4294967295, the end that a whole-contig entry such as "chr1" gets.
constexpr uint32_t kEnd = Region::kContigEnd;
// Ends in '/', so file names are appended directly.
const std::string kData = std::string(VQ_TEST_DATA) + "/intervals/";

// "contig:start-end[:name][-]" for every entry, in list order.
std::string describe(const IntervalList& list) {
  std::string out;
  // Walks contigs by index and takes intervals[i] alongside. Output is grouped by contig in
  // first-seen order, then by entry order within the contig, not by file order. This relies on
  // intervals and contigs having equal sizes, which FormatsByContent checks.
  for (size_t i = 0; i < list.contigs.size(); ++i) {
    for (const IntervalList::Entry& e : list.intervals[i]) {
      if (!out.empty()) out += ' ';
      out += std::string(e.contig) + ":" + std::to_string(e.start) + "-" + std::to_string(e.end);
      if (!e.name.empty()) out += ":" + e.name;
      // The strand mark comes after the name, giving forms such as "chr1:0-20:A|B(-)".
      if (e.negativeStrand) out += "(-)";
    }
  }
  return out;
}

std::string writeTemp(const std::string& name, const std::string& content) {
  // The pid keeps concurrent test processes from sharing a file. The name suffix lets a caller
  // pick the file's ending, as with "cut.bed.gz".
  const std::string path = testing::TempDir() + "interval_list_test_" + std::to_string(getpid()) + "_" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before load opens it. Binary mode keeps "\r\n" as written.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // pos moves past the inserted text, so a replacement is never searched again.
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// Loads `content` as a file; returns whether it loaded and what was printed,
// with the path replaced by "{path}".
bool loadText(IntervalList& list, const std::string& content, std::string& messages) {
  const std::string path = writeTemp("load", content);
  // Only load's output is captured, so messages holds nothing from writing or removing the file.
  testing::internal::CaptureStderr();
  const bool ok = list.load(path);
  messages = testing::internal::GetCapturedStderr();
  // The temp path differs between runs; after this, expected messages can name "{path}".
  replaceAll(messages, path, "{path}");
  // Removed even when load fails, so nothing is left in the temp directory.
  std::remove(path.c_str());
  return ok;
}

std::vector<std::string> sortedWords(const std::string& text) {
  // Splits on any whitespace, so trailing spaces and line breaks in the bcftools text do not
  // matter.
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

std::vector<IntervalList::Entry> allEntries(const IntervalList& list) {
  std::vector<IntervalList::Entry> out;
  // Entries come out in contig order, then in list order within each contig.
  for (const auto& entries : list.intervals) out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

TEST(IntervalListLoad, FormatsByContent) {
  struct Case {
    const char* label;
    std::string content;
    bool ok;
    // Bitmask of the formats loaded successfully: region file 1, Picard 2, BED 4, VCF 8 in these
    // cases. A failed load leaves it 0 even when some entries were kept, as in "bed two fields".
    int kinds;
    const char* entries;
    const char* messages;
  };
  // The @SQ line gives chr1 length 1000. "picard out of bound" (end 1001) only warns, and "picard
  // unknown contig" fails because chr9 has no @SQ line.
  const std::string hd = "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n";
  const std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // Worked conversions: Picard "chr1 1 100" (1-based, inclusive) becomes 0-100 and "5 5" becomes
  // 4-5. VCF POS 100 with REF "ACG" gives 99-102, or 99-150 with END=150. In "regions" the line
  // "chr1 100" counts only "chr1", so it spans the whole contig. BED keeps reporting bad lines
  // after the first error but adds no more entries.
  const Case cases[] = {
      // BED: 0-based, end exclusive, tabs or spaces, automatic number base.
      {"bed tabs", "chr1\t0\t100\n", true, 4, "chr1:0-100", ""},
      {"bed spaces", "chr1 0   100  name\n", true, 4, "chr1:0-100:name", ""},
      {"bed hex", "chr1\t0x10\t0x20\n", true, 4, "chr1:16-32", ""},
      {"bed empty entry", "chr1\t5\t5\n", true, 4, "chr1:5-5", ""},
      {"bed no final newline", "chr1\t1\t2", true, 4, "chr1:1-2", ""},
      {"bed track line", "track name=x\nchr1 1 2\n", true, 4, "chr1:1-2", ""},
      {"bed crlf", "chr1\t1\t2\r\nchr2\t3\t4\tN\r\n", true, 4, "chr1:1-2 chr2:3-4:N", ""},
      {"bed two fields", "chr1 0 100\nchr1 5\n", false, 0, "chr1:0-100",
       "Failed to parse line 2\nFailed to load BED file {path}\n"},
      {"bed end before start", "chr1 100 50\n", false, 0, "",
       "chromStart > chromEnd at line 1\nFailed to load BED file {path}\n"},
      {"bed bad numbers", "chr1 abc 10\nchr1 -1 10\nchr1 0 4294967296\nchr1 0 99999999999999999999\n", false, 0,
       "",
       "Invalid chromStart value abc at line 1\nInvalid chromStart value -1 at line 2\n"
       "Invalid chromEnd value 4294967296 at line 3\nInvalid chromEnd value 99999999999999999999 at line 4\n"
       "Failed to load BED file {path}\n"},
      {"bed largest coordinate", "chr1 0 4294967295\n", true, 4, "chr1:0-4294967295", ""},
      {"bed stops adding after an error", "chr1 0 10\nchr1 5\nchr1 20 30\nchr2 1 2\n", false, 0, "chr1:0-10",
       "Failed to parse line 2\nFailed to load BED file {path}\n"},
      // Picard: needs an @HD line before its first interval.
      {"picard", hd + "chr1\t1\t100\t+\tT1\nchr1\t5\t5\t-\tT2\n", true, 2, "chr1:0-100:T1 chr1:4-5:T2(-)", ""},
      {"picard comments", "#c\n" + hd + "#c\nchr1\t1\t100\t+\tT1\n", true, 2, "chr1:0-100:T1", ""},
      {"picard start 0", hd + "chr1\t0\t100\t+\tT1\n", false, 0, "",
       "Invalid interval [0,100] at line 3\nFailed to load Picard style interval list {path}\n"},
      {"picard end before start", hd + "chr1\t1\t10\t+\tA\nchr1\t10\t9\t+\tT1\n", false, 0, "chr1:0-10:A",
       "Invalid interval [10,9] at line 4\nFailed to load Picard style interval list {path}\n"},
      {"picard beyond 32 bits", hd + "chr1\t1\t4294967296\t+\tT1\n", false, 0, "",
       "Invalid interval [1,4294967296] at line 3\nFailed to load Picard style interval list {path}\n"},
      {"picard strand", hd + "chr1\t1\t100\t.\tT1\n", false, 0, "",
       "Invalid strand flag . at line 3\nFailed to load Picard style interval list {path}\n"},
      {"picard four columns", hd + "chr1\t1\t100\t+\n", false, 0, "",
       "5 tab separated columns expected, got 4 at line 3\nFailed to load Picard style interval list {path}\n"},
      {"picard unknown contig", hd + "chr9\t1\t100\t+\tT\n", false, 0, "",
       "Cannot find contig chr9 at line 3\nFailed to load Picard style interval list {path}\n"},
      {"picard out of bound", hd + "chr1\t900\t1001\t+\tT\n", true, 2, "chr1:899-1001:T",
       "Warning: target out of bound at line 3\n"},
      {"picard header errors",
       "@HD\tVN:1.6\n@SQ\tLN:5\n@SQ\tSN:c2\n@SQ\tSN:c3\tLN:10\n@SQ\tSN:c3\tLN:11\nc3\t1\t2\t+\tT\n", false, 0, "",
       "Missing SN in @SQ header at line 2\nMissing LN in @SQ header at line 3\n"
       "Inconsistent LN in @SQ header at line 5\nFailed to load Picard style interval list {path}\n"},
      {"picard-like without @HD is BED", "@SQ\tSN:chr1\tLN:1000\nchr1\t1\t100\t+\tT1\n", false, 0, "",
       "Invalid chromStart value SN:chr1 at line 1\nInvalid chromEnd value LN:1000 at line 1\n"
       "Failed to load BED file {path}\n"},
      // VCF: [POS-1, POS-1+len(REF)), or up to INFO END.
      {"vcf", vcf + "chr1\t100\t.\tACG\tA\t.\t.\t.\nchr1\t100\t.\tA\t<*>\t.\t.\tEND=150\n", true, 8,
       "chr1:99-102 chr1:99-150", ""},
      {"vcf key ending in END", vcf + "chr1\t100\t.\tA\tC\t.\t.\tXEND=900;DP=1\n", true, 8, "chr1:99-100", ""},
      {"vcf END after another key", vcf + "chr1\t100\t.\tA\tC\t.\t.\tXEND=900;END=200\n", true, 8,
       "chr1:99-200", ""},
      {"vcf four columns", vcf + "chr1\t100\t.\tAC\n", true, 8, "chr1:99-101", ""},
      {"vcf END before POS", vcf + "chr1\t100\t.\tA\tC\t.\t.\tEND=99\n", false, 0, "",
       "Invalid END value 99 < 100 at line 3\nFailed to load VCF file {path} as interval list\n"},
      {"vcf too few columns", vcf + "chr1\t100\t.\n", false, 0, "",
       "Too few columns at line 3\nFailed to load VCF file {path} as interval list\n"},
      {"vcf telomere at POS 0", vcf + "chr1\t0\t.\tA\tC\t.\t.\t.\nchr1\t0\t.\tAC\tC\t.\t.\t.\n", true, 8,
       "chr1:0-0 chr1:0-1", ""},
      {"vcf negative POS", vcf + "chr1\t-5\t.\tA\tC\t.\t.\t.\n", false, 0, "",
       "Invalid POS -5 at line 3\nFailed to load VCF file {path} as interval list\n"},
      {"vcf POS beyond 32 bits", vcf + "chr1\t4294967296\t.\tA\tC\t.\t.\t.\n", false, 0, "",
       "Invalid POS 4294967296 at line 3\nFailed to load VCF file {path} as interval list\n"},
      {"vcf contig lines", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=10>\n##contig=<length=5>\n", false, 0, "",
       "Missing ID in contig header at line 3\nFailed to load VCF file {path} as interval list\n"},
      {"vcf inconsistent contig", "##fileformat=VCFv4.2\n##contig=<ID=c1,length=10>\n##contig=<ID=c1,length=12>\n",
       false, 0, "", "Inconsistent length in contig header at line 3\nFailed to load VCF file {path} as interval list\n"},
      // Region strings: only the first field of a line counts.
      {"regions", "# c\n\nchr1 100\nchr2:5-10\n", true, 1, "chr1:0-4294967295 chr2:4-10", ""},
      {"regions bad line", "chr1:5\nchr1:0-3\n", false, 0, "chr1:4-5",
       "Failed to parse interval string chr1:0-3 at line 2\nFailed to load intervals from file {path}\n"},
      // Nothing to load.
      {"empty", "", true, 0, "", ""},
      {"comments only", "# a\n@CO\tx\n\n   \n", true, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    IntervalList list;
    std::string messages;
    // Every case checks the return value, kinds, entries and messages together, so a case that
    // fails partway shows exactly what was kept.
    EXPECT_EQ(loadText(list, c.content, messages), c.ok);
    EXPECT_EQ(list.kinds, c.kinds);
    EXPECT_EQ(describe(list), c.entries);
    EXPECT_EQ(messages, c.messages);
    // This holds even after a failed load: each contig has a matching entry vector.
    EXPECT_EQ(list.intervals.size(), list.contigs.size());
    if (c.ok) {
      // count is compared only after a successful load, where it must equal the entries actually
      // held.
      EXPECT_EQ(list.count, list.entryCount());
    }
  }
}

// A BED file and the interval_list picard-tools BedToIntervalList made of it
// name the same stretches; the BED is read with mixed separators and headers.
TEST(IntervalListLoad, BedMatchesPicardConversion) {
  IntervalList bed;
  IntervalList picard;
  ASSERT_TRUE(bed.load(kData + "targets.bed"));
  ASSERT_TRUE(picard.load(kData + "targets.interval_list"));
  // Each list holds one format flag, showing the two files were told apart by content.
  EXPECT_EQ(bed.kinds, IntervalList::kBed);
  EXPECT_EQ(picard.kinds, IntervalList::kPicard);
  EXPECT_EQ(bed.count, 6);
  EXPECT_EQ(picard.count, 6);

  IntervalList::TargetMap fromBed;
  IntervalList::TargetMap fromPicard;
  // getTargets groups entries by contig name, so the two lists can be compared regardless of their
  // internal contig order.
  ASSERT_TRUE(bed.getTargets(fromBed));
  ASSERT_TRUE(picard.getTargets(fromPicard));
  ASSERT_EQ(fromBed.size(), fromPicard.size());
  for (auto& [contig, entries] : fromPicard) {
    SCOPED_TRACE(contig);
    // operator[] would add an empty vector for a contig the BED lacks; the size check on the next
    // line then fails.
    const auto& other = fromBed[contig];
    ASSERT_EQ(entries.size(), other.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].start, other[i].start);
      EXPECT_EQ(entries[i].end, other[i].end);
      EXPECT_EQ(entries[i].name, other[i].name);
      // BED entries carry no strand, so none are negative even where the Picard file marks '-'.
      EXPECT_FALSE(other[i].negativeStrand);
    }
  }
  // Picard's 1-based starts appear 0-based here. The last contig name contains ':' and '*' and
  // still prints whole.
  EXPECT_EQ(describe(picard),
            "chr1:0-100:T1 chr1:150-250:T2(-) chr1:4000-5000:T3 chr2:10-11:T4 chr2:2000-2999:T5(-) "
            "HLA-A*01:01:01:01:99-3503:HLA1");
  // Lengths come from the @SQ lines; BED gives none.
  EXPECT_EQ(picard.contigs[picard.contigIndex.at("chr2")].length, 3000u);
  // A BED file has no header, so contig lengths stay unset.
  EXPECT_EQ(bed.contigs[bed.contigIndex.at("chr2")].length, IntervalList::kUnsetLength);
}

// The VCF reader's spans against bcftools' 0-based POS and END.
TEST(IntervalListLoad, VcfMatchesBcftools) {
  std::ifstream expected(kData + "sites.bcftools.bed");
  std::string want;
  // The expected file is read as whitespace-separated triples and joined in describe's format.
  for (std::string contig, start, end; expected >> contig >> start >> end;)
    want += (want.empty() ? "" : " ") + contig + ":" + start + "-" + end;
  // Guards against a missing expected file, which would otherwise make describe equal an empty
  // string trivially.
  ASSERT_FALSE(want.empty());
  for (const char* name : {"sites.vcf", "sites.vcf.gz"}) {
    SCOPED_TRACE(name);
    IntervalList list;
    ASSERT_TRUE(list.load(kData + name));
    EXPECT_EQ(list.kinds, IntervalList::kVcf);
    EXPECT_EQ(describe(list), want);
    // The length comes from the VCF's contig header, the same for the plain and gzip copies.
    EXPECT_EQ(list.contigs[list.contigIndex.at("chr1")].length, 5000u);
  }
}

// Real VCF files written by other tools, against bcftools' view of the same
// records (bcftools takes INFO END, else POS + the REF length).
TEST(IntervalListLoad, RealVcfFilesMatchBcftools) {
  // std::system returns nonzero when the command cannot run, so the test skips without bcftools.
  if (std::system("bcftools --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "bcftools not installed";
  using testutil::realData;
  const std::vector<std::string> files = {
      realData("freebayes-tiny/NA12878.chr22.tiny.giab.vcf"),
      realData("nucleus/test_samples.vcf.gz"),
      realData("hts-specs/vcf/4.2/passed/complexfile_passed_000.vcf"),
      realData("hts-specs/vcf/4.2/passed/passed_body_ref.vcf"),
      realData("hts-specs/vcf/4.2/passed/passed_meta_contig.vcf"),
      realData("hts-specs/vcf/4.2/passed/passed_symbolic_duplicates.vcf"),
  };
  testutil::AbsentData absent;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    // Files that are not present are recorded and skipped here; the rest are still compared.
    if (!absent.have({path})) continue;
    std::string want;
    int status = 0;
    const std::string out =
        testutil::shell("bcftools query -f '%CHROM:%POS0-%END\\n' " + testutil::quote(path) + " 2>/dev/null", &status);
    // Each line is followed by a space; sortedWords ignores that trailing space.
    for (const std::string& line : testutil::lines(out)) want += line + " ";
    ASSERT_EQ(status, 0);
    ASSERT_FALSE(want.empty());
    IntervalList list;
    ASSERT_TRUE(list.load(path));
    EXPECT_EQ(list.kinds, IntervalList::kVcf);
    // The list groups entries by contig, so compare them as sets of spans.
    EXPECT_EQ(sortedWords(describe(list)), sortedWords(want));
  }
  // Reports the skipped files once, after every file that exists has been checked.
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(IntervalListLoad, CompressedAndPlainGiveTheSameList) {
  IntervalList plain;
  IntervalList packed;
  ASSERT_TRUE(plain.load(kData + "targets.bed"));
  ASSERT_TRUE(packed.load(kData + "targets.bed.gz"));
  EXPECT_EQ(describe(plain), describe(packed));
}

TEST(IntervalListLoad, RegionFile) {
  IntervalList list;
  ASSERT_TRUE(list.load(kData + "regions.list"));
  EXPECT_EQ(list.kinds, IntervalList::kRegionFile);
  // The line giving only "chr2" yields the whole-contig span 0-4294967295.
  EXPECT_EQ(describe(list), "chr1:0-100 chr1:150-250 chr2:0-4294967295 chr2:10-11 HLA-A*01:01:01:01:99-3503");
}

TEST(IntervalListLoad, LoadsAccumulateAndHeadersSupplyLengths) {
  IntervalList list;
  // "chr9" has no coordinates, so it becomes a whole-contig entry on a contig no header will
  // mention.
  ASSERT_TRUE(list.addRegions("chr2:5-10,chr9"));
  EXPECT_EQ(list.kinds, 0);
  EXPECT_EQ(list.count, 0);  // only loads update the count
  ASSERT_TRUE(list.load(kData + "targets.interval_list"));
  ASSERT_TRUE(list.load(kData + "regions.list"));
  EXPECT_EQ(list.kinds, IntervalList::kPicard | IntervalList::kRegionFile);
  // Each load sets count to all entries held, so the two from addRegions are counted once a load
  // runs: 2 + 6 + 5 = 13.
  EXPECT_EQ(list.count, 2 + 6 + 5);
  // The four contigs are chr2, chr9, chr1 and the HLA contig, in first-seen order.
  ASSERT_EQ(list.contigs.size(), 4u);
  EXPECT_STREQ(list.contigs[0].name, "chr2");  // first seen first
  // chr2 was created by addRegions with no length; the later @SQ line fills it in.
  EXPECT_EQ(list.contigs[0].length, 3000u);     // supplied later by @SQ
  // chr9 appears in no header, so it keeps no length.
  EXPECT_EQ(list.contigs[1].length, IntervalList::kUnsetLength);
  // Every name handed out is the list's own copy.
  for (size_t i = 0; i < list.contigs.size(); ++i) {
    // Pointer comparison: each contig name, and each entry's contig, points at the key text held
    // by contigIndex.
    EXPECT_EQ(list.contigs[i].name, list.contigIndex.find(list.contigs[i].name)->first.c_str());
    for (const auto& e : list.intervals[i]) EXPECT_EQ(e.contig, list.contigs[i].name);
  }
}

TEST(IntervalListLoad, NamesStayValidWhenTheListIsMoved) {
  IntervalList list;
  ASSERT_TRUE(list.load(kData + "targets.bed"));
  const std::string before = describe(list);
  // Names point into contigIndex's keys. The move carries that storage over, so the pointers
  // checked below remain equal.
  IntervalList moved = std::move(list);
  EXPECT_EQ(describe(moved), before);
  const auto chr1 = moved.contigIndex.find("chr1");
  EXPECT_EQ(moved.contigs[chr1->second].name, chr1->first.c_str());
  EXPECT_EQ(moved.intervals[chr1->second][0].contig, chr1->first.c_str());
}

TEST(IntervalListLoad, BedReportsTenErrorsThenStops) {
  std::string content = "track\n";
  for (int i = 0; i < 12; ++i) content += "chr1 5\n";
  IntervalList list;
  std::string messages;
  EXPECT_FALSE(loadText(list, content, messages));
  std::string want;
  for (int line = 2; line <= 11; ++line) want += "Failed to parse line " + std::to_string(line) + "\n";
  EXPECT_EQ(messages, want + "Failed to load BED file {path}\n");
}

TEST(IntervalListLoad, LongLinesAreCutAndSkipped) {
  // A 3001-character comment line plus its newline, longer than the reader's line buffer.
  const std::string longComment = std::string(1, '#').append(3000, 'x').append(1, '\n');
  {
    // The rest of a long line is not read as lines of its own.
    IntervalList list;
    std::string messages;
    EXPECT_FALSE(loadText(list, longComment + "chr1:5\n" + longComment + "chr1:0\n", messages));
    EXPECT_EQ(describe(list), "chr1:4-5");
    EXPECT_EQ(messages, "Failed to parse interval string chr1:0 at line 4\nFailed to load intervals from file {path}\n");
  }
  {
    // Only the first 1023 bytes of a Picard line count, here cutting its name.
    IntervalList list;
    std::string messages;
    const std::string name(2000, 'n');
    const std::string prefix = "chr1\t1\t10\t+\t";
    EXPECT_TRUE(loadText(list, "@HD\tVN:1\n@SQ\tSN:chr1\tLN:99\n" + prefix + name + "\nchr1\t20\t30\t+\tB\n", messages));
    ASSERT_EQ(list.intervals[0].size(), 2u);
    // The prefix is 12 bytes, so 1023 - 12 = 1011 bytes of name survive. The rest of the line is
    // dropped, and the next line is read normally.
    EXPECT_EQ(list.intervals[0][0].name, std::string(1023 - prefix.size(), 'n'));
    EXPECT_EQ(list.intervals[0][1].name, "B");
  }
  {
    // A BED name cut at the buffer goes on into the rest of its line.
    IntervalList list;
    std::string messages;
    const std::string name(5000, 'n');
    EXPECT_TRUE(loadText(list, "chr1\t0\t10\t" + name + "\nchr1\t20\t30\tB\n", messages)) << messages;
    ASSERT_EQ(list.intervals[0].size(), 2u);
    // Unlike Picard, BED keeps all 5000 bytes of the name.
    EXPECT_EQ(list.intervals[0][0].name, name);
    EXPECT_EQ(list.intervals[0][1].name, "B");
  }
}

TEST(IntervalListLoad, UnopenableFile) {
  IntervalList list;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.load(kData + "no-such-file.bed"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open file " + kData + "no-such-file.bed: No such file or directory\n");
}

TEST(IntervalListLoad, TruncatedCompressedFileFails) {
  std::ifstream in(kData + "targets.bed.gz", std::ios::binary);
  std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(packed.size(), 60u);
  IntervalList list;
  std::string messages;
  // Dropping the last 40 bytes of the gzip stream makes decompression fail partway through.
  const std::string path = writeTemp("cut.bed.gz", packed.substr(0, packed.size() - 40));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.load(path));
  messages = testing::internal::GetCapturedStderr();
  std::remove(path.c_str());
  // rfind with position 0 only matches at the start, so this checks the message begins with
  // "Failed to read".
  EXPECT_EQ(messages.rfind("Failed to read", 0), 0u) << messages;
  // find and rfind agree only when the path occurs at most once.
  EXPECT_EQ(messages.find(path), messages.rfind(path)) << messages;  // named once, by the summary
}

TEST(IntervalListAddRegions, AddsEntriesWithoutTouchingTheText) {
  // A const array: addRegions must copy what it needs, not write terminators into the text.
  const char text[] = "chr1:100-200,,chr2,chr1:5,:7";
  IntervalList list;
  ASSERT_TRUE(list.addRegions(text));
  EXPECT_STREQ(text, "chr1:100-200,,chr2,chr1:5,:7");
  // Empty items are skipped, and ":7", whose contig name is empty, leaves no entry. Both chr1
  // entries print before chr2 because entries are grouped by contig.
  EXPECT_EQ(describe(list), "chr1:99-200 chr1:4-5 chr2:0-4294967295");
  EXPECT_EQ(list.kinds, 0);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(list.addRegions("chr3:1-2,chr3:abc,chr4"));
  // The first bad item ends the call: "chr3:1-2" is kept but "chr4", after it, is never added.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr3:abc\n");
  EXPECT_EQ(describe(list), "chr1:99-200 chr1:4-5 chr2:0-4294967295 chr3:0-2");
}

TEST(IntervalListPad, Table) {
  struct Case {
    uint32_t start, end;
    int32_t n;
    uint32_t wantStart, wantEnd;
  };
  // Padding moves the start down by n and the end up by n, clamping at 0 and kEnd. So 5-20 padded
  // by 10 gives 0-30, and by -10 gives 15-10, an inverted and therefore empty entry. In the
  // INT32_MIN case the start becomes 10 + 2147483648 = 2147483658 and the end clamps to 0.
  const Case cases[] = {
      {5, 20, 10, 0, 30},
      {50, 60, 10, 40, 70},
      {5, 20, -10, 15, 10},  // shrinks to empty
      {5, 20, -30, 35, 0},
      {5, 20, 0, 5, 20},
      {7, 7, 10, 7, 7},    // empty entries are left alone
      {9, 3, -10, 9, 3},
      // An entry running to the contig end still does after padding.
      {0, kEnd, 100, 0, kEnd},
      {1000, kEnd, 100, 900, kEnd},
      // No end wraps round past the top of the coordinates.
      {10, kEnd - 5, 100, 0, kEnd},
      {10, 20, INT32_MAX, 0, 20u + INT32_MAX},
      {kEnd - 10, kEnd - 1, -100, kEnd, kEnd - 101},
      {10, 20, INT32_MIN, 2147483658u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " by " << c.n);
    IntervalList list;
    // Default arguments: not on the negative strand and no name.
    list.addEntry("chr1", c.start, c.end);
    list.pad(c.n);
    EXPECT_EQ(list.intervals[0][0].start, c.wantStart);
    EXPECT_EQ(list.intervals[0][0].end, c.wantEnd);
  }
}

TEST(IntervalListPad, WholeContigIntervalSurvivesPaddingAndMerging) {
  IntervalList list;
  ASSERT_TRUE(list.addRegions("chr1,chr2:100-200"));
  list.pad(100);
  list.sortAndMerge();
  // chr2:100-200 is 99-200; padding by 100 clamps the start at 0 and gives 0-300, while chr1 keeps
  // its whole-contig end.
  EXPECT_EQ(describe(list), "chr1:0-4294967295 chr2:0-300");
}

TEST(IntervalListSortAndMerge, JoinsNamesAndDropsEmptyEntries) {
  IntervalList list;
  list.addEntry("chr1", 30, 40);
  list.addEntry("chr1", 10, 20, false, "B");
  list.addEntry("chr1", 0, 10, true, "A");
  list.addEntry("chr1", 15, 15, false, "E");
  list.addEntry("chr1", 50, 60, false, "");
  list.addEntry("chr1", 55, 58, false, "C");
  list.addEntry("chr1", 61, 70, false, "D");
  list.addEntry("chr2", 5, 4);
  list.sortAndMerge();
  // 0-10 and 10-20 touch and merge, with names joined by '|'. The empty 15-15 is dropped, so "E"
  // is not joined. The unnamed 50-60 absorbs 55-58 under the name "C". 61-70 stays apart because
  // it starts after 60.
  EXPECT_EQ(describe(list), "chr1:0-20:A|B(-) chr1:30-40 chr1:50-60:C chr1:61-70:D");
  // The inverted chr2 entry is dropped, but chr2 keeps its slot, now empty.
  EXPECT_TRUE(list.intervals[1].empty());
  EXPECT_EQ(list.count, 0);  // not a load
}

// The merged list covers exactly the union of the input entries, with sorted,
// disjoint, non-touching entries; checked against a per-base coverage array.
TEST(IntervalListSortAndMerge, CoversTheUnionOfItsInput) {
  // A fixed seed makes each round reproducible from the round number in the failure message.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    IntervalList list;
    std::vector<bool> covered(300, false);
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // Here a < 280 and b < 299, so every position fits the 300-entry arrays. Entries with b == a
      // are empty.
      const uint32_t a = rng() % 280, b = a + rng() % 20;
      list.addEntry("c", a, b);
      for (uint32_t p = a; p < b; ++p) covered[p] = true;
    }
    list.sortAndMerge();
    std::vector<bool> merged(300, false);
    const auto entries = allEntries(list);
    for (size_t i = 0; i < entries.size(); ++i) {
      ASSERT_LT(entries[i].start, entries[i].end);
      if (i > 0) {
        // Strictly greater: merged entries neither overlap nor touch.
        ASSERT_GT(entries[i].start, entries[i - 1].end);
      }
      for (uint32_t p = entries[i].start; p < entries[i].end; ++p) merged[p] = true;
    }
    ASSERT_EQ(merged, covered) << "round " << round;
  }
}

TEST(IntervalListSplitLong, Table) {
  struct Case {
    uint32_t start, end;
    uint64_t max;
    const char* want;
  };
  // An entry of length L with L / max >= 2 becomes L / max equal pieces, with "_i" appended to the
  // name. For example, 250 with max 100 gives 2 pieces of 125. 399 gives 3 pieces of 133
  // (1000-1133-1266-1399). 199 gives 1, so it is left unchanged.
  const Case cases[] = {
      {0, 199, 100, "c:0-199:T"},
      {0, 200, 100, "c:0-100:T_0 c:100-200:T_1"},
      {0, 250, 100, "c:0-125:T_0 c:125-250:T_1"},
      {0, 300, 100, "c:0-100:T_0 c:100-200:T_1 c:200-300:T_2"},
      {0, 400, 100, "c:0-100:T_0 c:100-200:T_1 c:200-300:T_2 c:300-400:T_3"},
      {1000, 1399, 100, "c:1000-1133:T_0 c:1133-1266:T_1 c:1266-1399:T_2"},
      {0, 400, 0, "c:0-400:T"},  // no positive maximum: unchanged
      {50, 40, 5, "c:50-40:T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " max " << c.max);
    IntervalList list;
    list.addEntry("c", c.start, c.end, false, "T");
    list.splitLong(c.max);
    EXPECT_EQ(describe(list), c.want);
  }
}

TEST(IntervalListSplitLong, PiecesTileTheEntry) {
  for (uint64_t max : {1u, 7u, 100u}) {
    // Lengths 1, 14, 27 up to 989, each split with every max.
    for (uint32_t length = 1; length < 1000; length += 13) {
      IntervalList list;
      list.addEntry("c", 10, 10 + length, true);
      list.splitLong(max);
      const auto pieces = allEntries(list);
      SCOPED_TRACE(testing::Message() << "length " << length << " max " << max);
      ASSERT_FALSE(pieces.empty());
      EXPECT_EQ(pieces.front().start, 10u);
      EXPECT_EQ(pieces.back().end, 10 + length);
      for (size_t i = 0; i < pieces.size(); ++i) {
        const uint64_t len = pieces[i].end - pieces[i].start;
        EXPECT_TRUE(pieces[i].negativeStrand);
        // An unnamed entry stays unnamed; no "_i" suffix is added.
        EXPECT_TRUE(pieces[i].name.empty());
        if (i > 0) {
          EXPECT_EQ(pieces[i].start, pieces[i - 1].end);
        }
        if (pieces.size() > 1) {
          // Once split, every piece is at least max and under 2 * max long, and every piece but
          // the last is under 1.5 * max.
          EXPECT_GE(len, max);
          EXPECT_LT(len, 2 * max);
          if (i + 1 < pieces.size()) {
            EXPECT_LT(2 * len, 3 * max);
          }
        }
      }
    }
  }
}

TEST(IntervalListSplitOverlaps, MeetAtTheMidpoint) {
  IntervalList list;
  list.addEntry("a", 0, 110);
  list.addEntry("a", 100, 200);
  list.addEntry("a", 200, 300);  // touching: unchanged
  list.addEntry("a", 250, 301);
  list.addEntry("b", 5, 500);  // alone on its contig
  list.addEntry("c", 0, 11);   // overlap [10, 11): the midpoint rounds up
  list.addEntry("c", 10, 20);
  list.splitOverlapsAtMidpoint();
  // Each overlap is cut at its middle: [100,110) at 105 and [250,300) at 275. For c, the overlap
  // is [10,11) and (10 + 11) / 2 rounds up to 11.
  EXPECT_EQ(describe(list), "a:0-105 a:105-200 a:200-275 a:275-301 b:5-500 c:0-11 c:11-20");
}

TEST(IntervalListCheckContigs, Codes) {
  IntervalList list;
  list.addContig("chr1", 1000);
  list.addContig("chrX");  // length unknown
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, uint64_t>> reference;
    int want;
    const char* messages;
  };
  // Returns 1 when every list contig is in the reference with a matching length, 0 when some are
  // missing, and -1 with a message on any length mismatch, even when a contig is also missing. A
  // contig of unknown length matches any length, and extra reference contigs are ignored.
  const Case cases[] = {
      {"all present", {{"chr1", 1000}, {"chrX", 5}, {"chr2", 7}}, 1, ""},
      {"chrX missing", {{"chr1", 1000}}, 0, ""},
      {"length differs", {{"chr1", 999}, {"chrX", 5}}, -1,
       "Contig chr1 from the interval list has an unexpected size 1000 != 999\n"},
      {"length differs and contig missing", {{"chr1", 1001}}, -1,
       "Contig chr1 from the interval list has an unexpected size 1000 != 1001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.checkContigs(c.reference), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);

    std::vector<Contig> contigs;
    // The names point into c.reference's strings, which outlive both calls.
    for (const auto& [name, length] : c.reference) contigs.push_back(Contig{name.c_str(), 0, uint32_t(length)});
    testing::internal::CaptureStderr();
    EXPECT_EQ(list.checkContigs(contigs), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
  }
  // An empty list has nothing to check, so it yields 1.
  EXPECT_EQ(IntervalList().checkContigs(std::vector<Contig>{}), 1);
}

TEST(IntervalListGetTargets, OnlyForPicardOrBed) {
  IntervalList regions;
  ASSERT_TRUE(regions.load(kData + "regions.list"));
  IntervalList vcf;
  ASSERT_TRUE(vcf.load(kData + "sites.vcf"));
  IntervalList::TargetMap targets;
  EXPECT_FALSE(regions.getTargets(targets));
  EXPECT_FALSE(vcf.getTargets(targets));
  // A refused call leaves the map as it was.
  EXPECT_TRUE(targets.empty());

  IntervalList bed;
  std::string messages;
  ASSERT_TRUE(loadText(bed, "chr1 50 60 B\nchr1 10 20 A\nchr3 1 2\n", messages));
  bed.addContig("chr9");
  targets["chr3"] = {};
  ASSERT_TRUE(bed.getTargets(targets));
  // Only chr1 and the existing chr3 key; chr9 has no entries, so no key is made for it.
  ASSERT_EQ(targets.size(), 2u);  // chr9 has no entries
  ASSERT_EQ(targets["chr1"].size(), 2u);
  // "A" comes first although "B" came first in the file.
  EXPECT_EQ(targets["chr1"][0].name, "A");
  // chr3's entry 1-2 is not added to the vector already in the map.
  EXPECT_TRUE(targets["chr3"].empty());  // an existing key keeps its vector
}

TEST(IntervalListToRegionMap, ExportsEveryEntryPointingIntoTheList) {
  IntervalList list;
  ASSERT_TRUE(list.addRegions("chr2:5-10,chr1,chr2:1-3"));
  list.addEntry("chr1", 7, 7);
  list.addContig("chr3");
  const RegionMap map = list.toRegionMap();
  // Only contigs with entries become keys, so the empty chr3 is absent.
  ASSERT_EQ(map.size(), 2u);
  const auto& chr2 = map.at("chr2");
  ASSERT_EQ(chr2.size(), 2u);
  EXPECT_EQ(chr2[0], (Region{"chr2", 4, 10}));
  // Entries keep the order they were added in (4-10 before 0-3), unsorted.
  EXPECT_EQ(chr2[1], (Region{"chr2", 0, 3}));
  EXPECT_EQ(chr2[0].contig, list.contigs[0].name);
  // The empty 7-7 entry is exported too.
  EXPECT_EQ(map.at("chr1"), (std::vector<Region>{{"chr1", 0, kEnd}, {"chr1", 7, 7}}));

  RegionMap appended;
  appended["chr1"] = {{"chr1", 1, 2}};
  list.toRegionMap(appended);
  // An existing key's vector gains the list's two chr1 entries: 1 + 2 = 3.
  EXPECT_EQ(appended["chr1"].size(), 3u);
}

TEST(SplitFields, Table) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"  a\tb  c \n", {"a", "b", "c"}},
      {"", {}},
      {" \t \n", {}},
      {"a\t\tb", {"a"}},  // an empty field ends the split
      {"a\t b", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    // The fields point into line, which the split cuts with terminators, so they read as separate
    // C strings.
    std::vector<char*> fields;
    EXPECT_EQ(splitFields(line.data(), fields), c.fields.size());
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), c.fields);
  }
}

TEST(SplitTabs, KeepsEmptyFields) {
  std::string line = " a\t\tb c\t\n";
  std::vector<char*> fields;
  EXPECT_EQ(splitTabs(line.data(), fields), 3u);
  // Leading blanks and the final tab and newline produce no fields, but the empty field between
  // two tabs is kept.
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()), (std::vector<std::string>{"a", "", "b c"}));
  std::string blank = "  \n";
  EXPECT_EQ(splitTabs(blank.data(), fields), 1u);
  // A line with no tab yields a single field, emptied of its blanks.
  EXPECT_STREQ(fields[0], "");
}

}  // namespace

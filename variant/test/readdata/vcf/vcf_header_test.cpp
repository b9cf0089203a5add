/*
 * Tests how VCFHeader reads, prints, edits, merges and groups contigs, using hand-written header
 * text and, when it is installed, bcftools on real files. `parse` reads a header from an in-memory
 * handle and keeps whatever the handle still holds, which shows where reading stopped. `print`
 * writes a header into a growable buffer and returns only the bytes written. Most tests combine
 * the two, so a change to either helper affects nearly every expectation below.
 */
#include "readdata/vcf/VCFHeader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

using vcftest::shell;

// Outcome of one `parse`: the header, the return value of `read`, and the bytes left after it.
struct Parsed {
  VCFHeader header;
  bool ok;
  std::string rest;  // what the handle reads after the header
};

// `read` must consume exactly the header, so the loop then drains the remainder in 256-byte chunks
// until `read` returns zero or less.
Parsed parse(const std::string& text) {
  Parsed p;
  MemoryIOHandle in(text.data(), text.size());
  p.ok = p.header.read(in);
  char buf[256];
  int64_t n;
  while ((n = in.read(buf, sizeof(buf))) > 0) p.rest.append(buf, size_t(n));
  return p;
}

// The buffer behind `bytes()` can be larger than what was written, so only the first `position()`
// bytes are returned.
std::string print(VCFHeader& h) {
  MallocIOHandle out;
  EXPECT_TRUE(h.write(out));
  return std::string(out.bytes().begin(), out.bytes().begin() + long(out.position()));
}

// The expected text shows the rules of `write`: fileformat is always printed as VCFv4.2, keys come
// in byte order so FILTER < INFO < contig, INFO is sorted by ID (AC before DP) while FILTER keeps
// q10 before a5, meta lines follow in input order, and the trailing tab and CR of "##bare line"
// are dropped.
TEST(VcfHeader, ReadWriteReordersAsDocumented) {
  const std::string in =
      "##fileformat=VCFv4.3\n"
      "##source=test\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
      "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
      "##FILTER=<ID=q10,Description=\"Low\">\n"
      "##FILTER=<ID=a5,Description=\"Also low\">\n"
      "##contig=<ID=chr1,length=100>\n"
      "##bare line\t\r\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
      "chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n";
  // Definitions by key in byte order (INFO and FORMAT sorted by ID, others
  // as added), then meta lines, then the column line.
  const std::string want =
      "##fileformat=VCFv4.2\n"
      "##FILTER=<ID=q10,Description=\"Low\">\n"
      "##FILTER=<ID=a5,Description=\"Also low\">\n"
      "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
      "##contig=<ID=chr1,length=100>\n"
      "##source=test\n"
      "##bare line\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  Parsed p = parse(in);
  EXPECT_TRUE(p.ok);
  // The handle is left exactly at the first record, so the record line is all that remains.
  EXPECT_EQ(p.rest, "chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\t0/0\n");
  EXPECT_EQ(print(p.header), want);

  const char *number, *type, *description;
  ASSERT_TRUE(p.header.getInfo("DP", number, type, description));
  EXPECT_STREQ(number, "1");
  EXPECT_STREQ(type, "Integer");
  EXPECT_STREQ(description, "\"Depth");  // items are cut at every comma
  // An ID defined only under INFO is not found under FORMAT, and the out pointers are set to null
  // on failure.
  EXPECT_FALSE(p.header.getFormat("DP", number, type, description));
  EXPECT_EQ(number, nullptr);
}

// `read` can report failure and still collect samples, as in "no fileformat". A column line
// without FORMAT gives no samples and false. Sample names are split on tabs only, so a CR stays in
// the last name.
TEST(VcfHeader, ReadOutcomes) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::vector<std::string> samples;
    std::string rest;
  };
  const std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
  // A 9000-byte sample name makes the column line several thousand bytes long.
  std::string longName(9000, 'x');
  const Case cases[] = {
      {"sites only", "##fileformat=VCFv4.2\n" + cols + "\nc\t1\n", false, {}, "c\t1\n"},
      {"no fileformat", cols + "\tFORMAT\tA\n", false, {"A"}, ""},
      {"carriage return stays in the last name", "##fileformat=VCFv4.2\n" + cols + "\tFORMAT\tA\tB\r\nx\n", true,
       {"A", "B\r"}, "x\n"},
      {"long column line", "##fileformat=VCFv4.2\n" + cols + "\tFORMAT\t" + longName + "\tB\n", true,
       {longName, "B"}, ""},
      {"last name without line feed", "##fileformat=VCFv4.2\n" + cols + "\tFORMAT\tA", true, {"A"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p = parse(c.text);
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.header.getSamples(), c.samples);
    EXPECT_EQ(p.rest, c.rest);
  }
}

// This input is already in the order `write` produces, so a full round trip must reproduce it byte
// for byte.
TEST(VcfHeader, LongLinesSurvive) {
  // Lines far longer than any read buffer keep every byte.
  std::string desc(20000, 'd');
  std::string meta = "##note=" + std::string(5000, 'm');
  std::string in = "##fileformat=VCFv4.2\n##INFO=<ID=X,Number=1,Type=String,Description=\"" + desc + "\">\n" +
                   meta + "\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n";
  Parsed p = parse(in);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(print(p.header), in);
}

TEST(VcfHeader, EditingDefinitionsAndMeta) {
  VCFHeader h;
  // `addInfo` takes the description with its quotes, and `print` writes it unchanged.
  h.addInfo("DP", "1", "Integer", "\"d\"");
  h.addInfo("AC", "A", "Integer", "\"c\"");
  h.addInfo("AF", "A", "Float", "\"f\"");
  h.addLine("FILTER", "z", "Description", "\"z\"", nullptr);
  // Attributes come as name/value pairs ended by nullptr; "Odd" has no value and is left out of
  // the output.
  h.addLine("FILTER", "a", "Description", "\"a\"", "Odd", nullptr);
  h.addStandardFormat("GT");
  h.addStandardFormat("XX");  // not a standard field: nothing
  h.addStandardInfo("DP");    // no standard INFO fields
  h.addMeta("source", "me");
  h.addMeta("sourceVersion", "1");
  h.addMeta("other", "x");
  h.addSample("s");
  EXPECT_EQ(print(h),
            "##fileformat=VCFv4.2\n"
            "##FILTER=<ID=z,Description=\"z\">\n"
            "##FILTER=<ID=a,Description=\"a\">\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"c\">\n"
            "##INFO=<ID=AF,Number=A,Type=Float,Description=\"f\">\n"
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
            "##source=me\n##sourceVersion=1\n##other=x\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n");

  size_t iter = 0;
  // `iter` resumes the search after the previous hit. Keys match whole, so "sourceVersion" does
  // not match "source".
  EXPECT_STREQ(h.findMeta("source", iter), "me");
  EXPECT_EQ(h.findMeta("source", iter), nullptr);  // sourceVersion is another key
  h.removeMeta("source");
  // Only the exact key is removed; the other meta lines keep their order.
  EXPECT_EQ(h.metaLines, (std::vector<std::string>{"sourceVersion=1", "other=x"}));

  // Duplicate IDs: reading keeps both, addLine rewrites the first in place,
  // removeLine removes both and then the empty key.
  Parsed p = parse("##fileformat=VCFv4.2\n##INFO=<ID=A,Number=1>\n##INFO=<ID=B,Number=2>\n##INFO=<ID=A,Number=3>\n");
  // Reading keeps both A definitions; `addLine` replaces the attributes of the first A only.
  p.header.addLine("INFO", "A", "Number", "9", nullptr);
  size_t it = 0;
  std::vector<std::string> seen;
  while (const VCFHeader::Definition* d = p.header.findLine("INFO", nullptr, it)) seen.push_back(d->id + d->attributes[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{"ANumber=9", "BNumber=2", "ANumber=3"}));
  p.header.removeInfo("A");
  p.header.removeInfo("B");
  // Removing the last ID of a key erases the key from `definitions`.
  EXPECT_EQ(p.header.definitions.count("INFO"), 0u);

  // Long meta values stay whole.
  std::string big(600, 'v');
  h.addMeta("big", big.c_str());
  iter = 0;
  EXPECT_EQ(std::string(h.findMeta("big", iter)), big);
}

// `uniquifySamples` returns true when any name repeats and suffixes later copies with ":k". For
// example, A,A,A becomes A,A:1,A:2; in A,A:1,A the third copy takes A:2 because A:1 is already
// present.
TEST(VcfHeader, UniquifySamples) {
  struct Case {
    std::vector<std::string> in, out;
    bool repeated;
  };
  const Case cases[] = {
      {{"A", "A", "A"}, {"A", "A:1", "A:2"}, true},
      {{"A", "A", "A:1"}, {"A", "A:1", "A:1"}, true},
      {{"A", "A:1", "A"}, {"A", "A:1", "A:2"}, true},
      {{"A", "B"}, {"A", "B"}, false},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    VCFHeader h;
    h.samples = c.in;
    EXPECT_EQ(h.uniquifySamples(), c.repeated);
    EXPECT_EQ(h.samples, c.out);
  }
}

// Merging appends the other header's samples, adds meta lines and definitions not already present,
// and keeps existing definitions.
TEST(VcfHeader, Merge) {
  Parsed base = parse(
      "##fileformat=VCFv4.2\n##m=1\n##INFO=<ID=DP,Number=1>\n##contig=<ID=c1,length=5>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\tc\n");
  Parsed extraInfo = parse(
      "##fileformat=VCFv4.2\n##m=1\n##m=2\n##INFO=<ID=DP,Number=9>\n##INFO=<ID=AF,Number=A>\n"
      "##contig=<ID=c1,length=5>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\td\n");
  VCFHeader h = base.header;
  std::vector<int> map;
  EXPECT_TRUE(h.merge(extraInfo.header, map));
  // `map` gives the merged index of each sample of the other header. The base has a,b,c, so the
  // incoming a and d land at 3 and 4.
  EXPECT_EQ(map, (std::vector<int>{3, 4}));
  EXPECT_EQ(h.samples, (std::vector<std::string>{"a", "b", "c", "a", "d"}));
  // m=1 is present in both headers but is kept once.
  EXPECT_EQ(h.metaLines, (std::vector<std::string>{"m=1", "m=2"}));
  ASSERT_EQ(h.definitions["INFO"].size(), 2u);
  EXPECT_EQ(h.definitions["INFO"][0].attributes[0], "Number=1");  // existing definition wins

  Parsed extraContig = parse("##fileformat=VCFv4.2\n##contig=<ID=c1>\n##contig=<ID=c2>\n");
  map.clear();
  // Contig lines that disagree with those already merged make `merge` return false.
  EXPECT_FALSE(h.merge(extraContig.header, map));
}

// `getContigs` groups contigs by assembly. B has no assembly and joins the b37 group of A before
// it. A missing length reads as 0xFFFFFFFF.
TEST(VcfHeader, Contigs) {
  Parsed p = parse(
      "##fileformat=VCFv4.2\n##contig=<ID=A,length=10,assembly=b37>\n##contig=<ID=B>\n"
      "##contig=<ID=C,length=7,assembly=hg>\n");
  auto groups = p.header.getContigs();
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups["b37"].size(), 2u);
  EXPECT_STREQ(groups["b37"][1].name, "B");
  EXPECT_EQ(groups["b37"][0].length, 10u);
  EXPECT_EQ(groups["b37"][1].length, 0xFFFFFFFFu);
  EXPECT_EQ(groups["hg"][0].length, 7u);

  std::vector<Contig> list(2);
  list[0].name = "x";
  list[0].length = 5;
  list[1].name = "y";
  list[1].length = 6;
  // `setContigs` replaces all contig lines with the list, each tagged with the given assembly.
  p.header.setContigs(list, "asm");
  // The new contig lines must come last among the definitions, right before the column line.
  EXPECT_NE(print(p.header).find("##contig=<ID=x,length=5,assembly=asm>\n##contig=<ID=y,length=6,assembly=asm>\n#"),
            std::string::npos);
  // An empty list removes every contig line.
  p.header.setContigs({}, nullptr);
  EXPECT_EQ(print(p.header).find("contig"), std::string::npos);
}

// Real files: samples and definition lines against bcftools.
TEST(VcfHeader, RealFilesAgainstBcftools) {
  // Checks real files against bcftools: sample names against `bcftools query -l`, the stream
  // position after `read` against the first non-# line, and every structured ## line printed back
  // unchanged.
  if (!vcftest::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
  testutil::AbsentData absent;
  std::vector<std::string> files;
  const std::string passed = testutil::realData("hts-specs/vcf/4.2/passed");
  if (absent.have({passed}))
    for (const auto& e : std::filesystem::directory_iterator(passed)) files.push_back(e.path().string());
  files.push_back(testutil::htslibTestData("formatcols.vcf"));
  files.push_back(testutil::realData("nucleus/test_samples.vcf.gz"));
  int checked = 0;
  for (const std::string& f : files) {
    if (!absent.have({f})) continue;
    SCOPED_TRACE(f);
    int status;
    // Not our files: some corner cases of the corpus bcftools itself rejects,
    // and they are left out.
    std::string names = shell("bcftools query -l " + vcftest::quote(f) + " 2>/dev/null", &status);
    // Files that bcftools cannot list are skipped rather than failed.
    if (status != 0) continue;
    std::unique_ptr<IOHandle> in{IOHandle::openCompressed(f.c_str(), "r")};
    ASSERT_TRUE(in);
    VCFHeader h;
    h.read(*in);
    // The stream is left at the first record, BGZF inputs included.
    char first[65536];
    // Reads the first record through its line feed so it can be compared with the first line from
    // grep and head. A negative count is treated as no bytes.
    int64_t n = in->read_until(first, sizeof(first), '\n');
    std::string want = shell((f.ends_with(".gz") ? "zcat " : "cat ") + vcftest::quote(f) +
                             " | grep -v '^#' | head -1");
    EXPECT_EQ(std::string(first, size_t(std::max<int64_t>(n, 0))), want);
    std::string ours;
    for (const std::string& s : h.getSamples()) ours += s + "\n";
    EXPECT_EQ(ours, names);
    // Every structured line of the input is printed back unchanged.
    std::string printed = print(h);
    std::istringstream lines(shell((f.ends_with(".gz") ? "zcat " : "cat ") + vcftest::quote(f) + " | grep '^##[A-Za-z]*=<'"));
    std::string line;
    while (std::getline(lines, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\t')) line.pop_back();
      EXPECT_NE(printed.find(line + "\n"), std::string::npos) << line;
    }
    ++checked;
  }
  VQ_SKIP_IF_ABSENT(absent);
  // Requires more than ten files to have been checked, so skipped or missing files cannot let the
  // test pass without checking anything.
  EXPECT_GT(checked, 10);
}

}  // namespace

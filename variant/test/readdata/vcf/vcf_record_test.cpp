/*
 * Checks how VCFRecord turns its fields into one tab-separated VCF line and how alleles, INFO
 * values and clear() behave. Each print case fills a fresh record through a lambda, prints it into
 * an in-memory handle and compares the exact text. The last test writes a header and a record to
 * disk and asks bcftools to parse and query them. The cases show that pos is printed one higher,
 * qual with two decimals, and FILTER names and INFO keys in sorted order.
 */
#include "readdata/vcf/VCFRecord.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

// Only the bytes up to the handle's current position are taken as the printed line.
std::string printed(const VCFRecord& r, const std::vector<std::string>* samples) {
  MallocIOHandle out;
  r.print(&out, samples);
  return std::string(out.bytes().begin(), out.bytes().begin() + long(out.position()));
}

TEST(VcfRecord, PrintCases) {
  const std::vector<std::string> two = {"s1", "s2"};
  struct Case {
    const char* what;
    std::function<void(VCFRecord&)> build;
    const std::vector<std::string>* samples;
    std::string line;
  };
  const Case cases[] = {
      {"empty record, no samples", [](VCFRecord&) {}, nullptr, ".\t1\t.\t\t.\t.\t.\t.\n"},
      {"sites only ignores sample data",
       [](VCFRecord& r) {
         r.contig = "chr1";
         r.pos = 99;
         r.ref = Allele("acgtn");
         r.alts = {Allele("acg")};
         r.qual = 50;
         // This DP never appears because the case passes no sample list, so no FORMAT columns are
         // printed. REF is printed upper case ("ACGTN") while the ALT keeps its lower case.
         r.addFormatInt("s1", "DP", 3);
       },
       nullptr, "chr1\t100\t.\tACGTN\tacg\t50.00\t.\t.\n"},
      {"IUPAC REF becomes N, qual below one",
       [](VCFRecord& r) {
         // "R" is printed as N, and qual 0.5 as "0.50".
         r.ref = Allele("R");
         r.qual = 0.5;
         r.id = "rs1";
         // Filters print sorted by bytes, so "LowQual" (capital L) comes before "q10".
         r.filters = {"q10", "LowQual"};
       },
       nullptr, ".\t1\trs1\tN\t.\t0.50\tLowQual;q10\t.\n"},
      {"GT first, other keys sorted; missing values",
       [](VCFRecord& r) {
         r.addFormatInt("s1", "DP", 3);
         r.addFormatInt("s1", "AD", 1);
         // A second AD for the same sample appends, giving "1,2".
         r.addFormatInt("s1", "AD", 2);
         // GT is added last but printed first. s2 has no GT and no DP, so its column reads
         // "./.:4:.".
         r.addFormat("s1", "GT", "%s", "0/1");
         r.addFormatInt("s2", "AD", 4);
       },
       &two, ".\t1\t.\t\t.\t.\t.\t.\tGT:AD:DP\t0/1:1,2:3\t./.:4:.\n"},
      {"sample without entry, no FORMAT keys",
       [](VCFRecord& r) { r.sampleData["other"]; }, &two, ".\t1\t.\t\t.\t.\t.\t.\tGT\t./.\t./.\n"},
      {"INFO values, flags and removal",
       [](VCFRecord& r) {
         r.addInfoInt("DP", 4);
         // Repeated keys append, giving DP=4,5. AF 0.125 prints as "0.12" with two decimals.
         r.addInfoInt("DP", 5);
         r.addInfoDouble("AF", 0.125);
         r.addInfoSize("N", 7);
         r.setInfoFlag("DB", true);
         r.addInfoInt("X", 1);
         // Setting a flag on a key that holds a value leaves a bare "X". Setting a flag to false
         // removes GONE entirely.
         r.setInfoFlag("X", true);
         r.addInfoLong("GONE", 1);
         r.setInfoFlag("GONE", false);
       },
       nullptr, ".\t1\t.\t\t.\t.\t.\tAF=0.12;DB;DP=4,5;N=7;X\n"},
      {"symbolic alleles: the two coded ones and others kept as text",
       [](VCFRecord& r) {
         r.ref = Allele("A");
         // nonRefAllele and the explicit "<NON_REF>" with length 9 both print "<NON_REF>", and
         // spanDelAllele prints "*". The other bracketed names come out as written.
         r.alts = {Allele("<*:DEL>"), nonRefAllele, Allele("<DEL>"), Allele("<DUP:TANDEM>"), spanDelAllele,
                   Allele("<NON_REF>", 9)};
       },
       nullptr, ".\t1\t.\tA\t<*:DEL>,<NON_REF>,<DEL>,<DUP:TANDEM>,*,<NON_REF>\t.\t.\t.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VCFRecord r;
    c.build(r);
    // A new record per case keeps one case's fields from leaking into the next.
    EXPECT_EQ(printed(r, c.samples), c.line);
  }
}

TEST(VcfRecord, AllelesAndValues) {
  // "<*:DEL>" is stored with length one, while "<DEL>" below keeps all five characters.
  EXPECT_EQ(Allele("<*:DEL>").length, 1);
  EXPECT_EQ(Allele("<NON_REF>").bases[0], Allele::kNonRefCode);
  Allele del("<DEL>");
  EXPECT_EQ(del.length, 5);
  EXPECT_EQ(VCFRecord::alleleText(del), "<DEL>");
  EXPECT_EQ(VCFRecord::alleleText(nonRefAllele), "<NON_REF>");
  // A symbol with no code gets an empty string, and so does the unterminated "<NON_REF".
  EXPECT_STREQ(VCFRecord::symbolicAlleleCode("<DEL>", 5), "");
  EXPECT_STREQ(VCFRecord::symbolicAlleleCode("<NON_REF", 8), "");
  Allele partial("ACGT", 2);
  // Only the first length bases count: "ACGT" with length 2 prints as "AC".
  EXPECT_EQ(VCFRecord::alleleText(partial), "AC");

  VCFRecord r;
  std::string big(100, 'x');
  // A formatted value longer than a small buffer (100 characters) is still stored whole.
  r.addInfo("K", "%s", big.c_str());
  EXPECT_EQ(r.info["K"][0], big);
  r.pos = 5;
  r.end = 9;
  r.ref = Allele("A");
  r.clear();
  EXPECT_TRUE(r.info.empty());
  EXPECT_EQ(r.pos, 0);
  EXPECT_EQ(r.ref.length, 1);  // clear leaves REF to the builder
}

// bcftools reads records built here, with the tags defined, without a
// warning, and sees the values we put in.
TEST(VcfRecord, BcftoolsReadsPrintedRecords) {
  if (!vcftest::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
  testutil::TempDir dir;
  VCFHeader h;
  h.addInfo("DP", "1", "Integer", "\"Depth\"");
  h.addInfo("END", "1", "Integer", "\"End\"");
  h.addInfo("DB", "0", "Flag", "\"dbSNP\"");
  h.addFormat("GT", "1", "String", "\"Genotype\"");
  h.addFormat("AD", "R", "Integer", "\"Depths\"");
  h.addLine("ALT", "DEL", "Description", "\"Deletion\"", nullptr);
  h.addLine("ALT", "NON_REF", "Description", "\"Any other\"", nullptr);
  h.addLine("FILTER", "q10", "Description", "\"Low\"", nullptr);
  h.addLine("contig", "chr1", "length", "1000", nullptr);
  h.addSample("a");
  h.addSample("b");
  std::string path = dir / "r.vcf";
  {
    std::unique_ptr<IOHandle> out{IOHandle::open(path.c_str(), "w")};
    ASSERT_TRUE(h.write(*out));
    VCFRecord r;
    r.contig = "chr1";
    // Written as POS 10. qual 12.345 comes back from bcftools as 12.35.
    r.pos = 9;
    r.ref = Allele("G");
    r.alts = {Allele("<DEL>"), nonRefAllele};
    r.qual = 12.345;
    r.filters = {"q10"};
    r.addInfoInt("END", 20);
    r.setInfoFlag("DB", true);
    r.addFormat("a", "GT", "0/1");
    r.addFormatInt("a", "AD", 3);
    r.addFormatInt("a", "AD", 4);
    // Sample a gets AD 3,4,0, one value per allele as the header's "R" count needs. Sample b has
    // no data and queries as "./." and ".", joined as "././.".
    r.addFormatInt("a", "AD", 0);
    r.print(out.get(), &h.getSamples());
    ASSERT_EQ(out->close(), 0);
  }
  // A full parse of the file before the query.
  testutil::quietTool("bcftools view " + path + " >/dev/null");
  std::string q = testutil::quietTool(
      "bcftools query -f '%CHROM %POS %REF %ALT %QUAL %FILTER %INFO/END %INFO/DB [%GT/%AD ]\\n' " + path);
  // The DB flag is queried as 1, and END as the value set in INFO.
  EXPECT_EQ(q, "chr1 10 G <DEL>,<NON_REF> 12.35 q10 20 1 0/1/3,4,0 ././. \n");
}

}  // namespace

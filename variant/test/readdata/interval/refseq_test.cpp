// The RefSeq gene table: lookups on the generated fixture against the
// overlaps its generator computed, and the handling of malformed lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "readdata/interval/RefSeqTable.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

// refGene-style rows, read line by line by RefSeqTable::load.
const std::string kFixture = std::string(VQ_TEST_DATA) + "/refseq/refGene.txt";

TEST(RefSeqTable, LookupsMatchTheFixture) {
  RefSeqTable table;
  ASSERT_TRUE(table.load(kFixture.c_str()));
  std::ifstream in(std::string(VQ_TEST_DATA) + "/refseq/queries.tsv");
  int checked = 0, nonEmpty = 0;
  // Each line holds contig, start, end, a "multiple" flag and the comma-joined gene names
  // expected, in the order query returns them.
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string contig, s, e, multiple, expect;
    std::getline(f, contig, '\t');
    std::getline(f, s, '\t');
    std::getline(f, e, '\t');
    std::getline(f, multiple, '\t');
    std::getline(f, expect, '\t');
    std::vector<const RefSeqTable::Gene*> genes;
    bool any = table.query(contig.c_str(), std::stoi(s), std::stoi(e), genes, multiple == "1");
    std::string got;
    for (const auto* g : genes) got += (got.empty() ? "" : ",") + g->name;
    EXPECT_EQ(got, expect) << line;
    EXPECT_EQ(any, !expect.empty()) << line;
    ++checked;
    nonEmpty += !expect.empty();
  }
  // The counts fail the test if queries.tsv is missing or short, which would otherwise pass with
  // no checks.
  EXPECT_GT(checked, 300);
  EXPECT_GT(nonEmpty, 20);
  // Genes are numbered in order of first appearance; only coding
  // transcripts with known CDS ends count.
  const auto& byIndex = table.genesByIndex();
  for (size_t i = 0; i < byIndex.size(); ++i) EXPECT_EQ(byIndex[i]->index, int32_t(i));
  // "NCGENE" has no gene entry, and "TWOTX" collects both of its transcripts under one gene.
  EXPECT_EQ(table.gene("NCGENE"), nullptr);
  ASSERT_NE(table.gene("TWOTX"), nullptr);
  EXPECT_EQ(table.gene("TWOTX")->transcripts.size(), 2u);
  EXPECT_EQ(byIndex.back()->name, "TWOTX");
}

TEST(RefSeqTable, MalformedLines) {
  testutil::TempDir dir;
  // Sixteen tab-separated columns: transcript span 100-500, CDS 110-490, and two exons, [100,200)
  // and [300,500).
  const std::string good = "1\tNM_1\tchr1\t+\t100\t500\t110\t490\t2\t100,300,\t200,500,\t0\tG1\tcmpl\tcmpl\t0,1,";
  struct Case {
    std::string line;
    bool ok;
    const char* message;
  } cases[] = {
      {good, true, ""},
      {good + "\textra\tcolumns", true, ""},
      {good.substr(0, good.rfind('\t')), false, "expecting at least 16 columns"},
      {"1\tNM_1\tchr1\t+\t100\t500\t110\t490\t2\t100,300,\t200,500,\t0\tG1\tcmpl\tdone\t0,1,", false,
       "Unknown cds stat descr at line \"1\tNM_1"},
      {"1\tNM_1\tchr1\t+\t100\t500\t110\t490\t4\t100,300,\t200,500,\t0\tG1\tcmpl\tcmpl\t0,1,", false,
       "does not match exonCount"},
      {"1\tNM_1\tchr1\t+\t100\t500\t110\t490\t2\t100,300,\t200,500,\t0\tG1\tcmpl\tcmpl\t0", false,
       "does not match exonCount"},
  };
  for (const Case& c : cases) {
    // Every case rewrites the same file, so the order of cases does not matter.
    std::string path = dir / "t.txt";
    vcftest::writeFile(path, "#header\n" + c.line + "\n");
    RefSeqTable table;
    testing::internal::CaptureStderr();
    bool ok = table.load(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << c.line;
    // The successful cases use "", which find matches at 0, so for them only ok is checked.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (ok) {
      std::vector<const RefSeqTable::Gene*> genes;
      // Between the two exons, touching the second's start: nothing.
      EXPECT_FALSE(table.query("chr1", 200, 300, genes, false));
      EXPECT_TRUE(table.query("chr1", 300, 301, genes, false));
    }
  }
  RefSeqTable missing;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(missing.load((dir / "absent.txt").c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open RefSeq file"), std::string::npos);
}

}  // namespace

// ReadPhaser on reads built in the test, for what a run cannot show: the
// tagged copy that replaces a read keeps the tag room the read had left.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/phaser/ReadPhaser.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/Read.h"
#include "testutil.h"

namespace {

// One phased site, chr2:1011 A>C 0|1 in phase set 5.
std::string writeSites(const testutil::TempDir& dir) {
  testutil::writeFile(dir / "sites.vcf",
                      "##fileformat=VCFv4.2\n##contig=<ID=chr2,length=100000>\n"
                      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                      "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"p\">\n"
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n"
                      "chr2\t1011\t.\tA\tC\t.\tPASS\t.\tGT:PS\t0|1:5\n");
  testutil::shell("bgzip -f " + dir / "sites.vcf" + " && tabix -p vcf " + dir / "sites.vcf.gz");
  return dir / "sites.vcf.gz";
}

// A 20M read at 0-based 1000 whose base at the site is `base` (Q30), with
// `reserved` bytes of tag room.
std::unique_ptr<BAMRead> makeRead(char base, int32_t reserved, ReadGroupInfo* rg,
                                  const std::vector<uint8_t>& aux = {}) {
  std::string bases(20, 'A');
  bases[10] = base;
  std::vector<uint8_t> quals(20, 30);
  const uint32_t cigar = 20u << 4;
  BamRecord* rec = BamRecord::create();
  EXPECT_EQ(BamRecord::set(rec, "r", 1, 0, 0, 1000, 1020, 60, 1, &cigar, -1, -1, 0, 20, bases.c_str(), quals.data(),
                           int32_t(aux.size()), aux.data()),
            0);
  auto read = std::make_unique<BAMRead>(*rec, rg, reserved);
  BamRecord::destroy(rec);
  return read;
}

int64_t spareRoom(const BAMRead& r) { return int64_t(r.bam.m_data) - r.bam.data_len - r.len; }

TEST(ReadPhaser, TaggedCopyKeepsTheReadsTagRoom) {
  if (!testutil::haveTool("tabix")) GTEST_SKIP() << "tabix not installed";
  testutil::TempDir dir;
  VCFCache vcf(writeSites(dir).c_str());
  MergedBamHeader header({}, nullptr, true);
  header.contigs.push_back(Contig{"chr2", 0, 100000});
  ReadGroupInfo rg;
  rg.header = &header;
  ReadPhaser phaser(&vcf, 0, "HP", false);

  // A stale pair from an earlier run, removed when the read is unassigned.
  const std::vector<uint8_t> stale = {'P', 'S', 'C', 7, 'H', 'P', 'C', 3};
  struct Case {
    char base;
    std::vector<uint8_t> aux;
    int64_t hp;  // -1: no HP
  };
  for (const Case& c : std::vector<Case>{{'A', {}, 1}, {'C', {}, 2}, {'G', stale, -1}}) {
    SCOPED_TRACE(c.base);
    for (int32_t reserved : {0, 64}) {
      auto read = makeRead(c.base, reserved, &rg, c.aux);
      ASSERT_EQ(spareRoom(*read), reserved);
      std::unique_ptr<Read> out(phaser.phaseRead(read.get()));
      ASSERT_NE(out.get(), read.get());
      auto* tagged = dynamic_cast<BAMRead*>(out.get());
      ASSERT_NE(tagged, nullptr);
      EXPECT_EQ(spareRoom(*tagged), reserved);
      const uint8_t* hp = BamRecord::findAux(&tagged->bam, "HP");
      EXPECT_EQ(hp ? auxToInt(hp) : -1, c.hp);
      EXPECT_EQ(std::string(tagged->getBases(), 20), std::string(read->getBases(), 20));
    }
  }
}

}  // namespace

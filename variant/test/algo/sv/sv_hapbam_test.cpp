// The haplotype BAM records of one called region: the haplotypes as
// pseudo-reads and each clip realigned to the reference through the
// haplotype it supports, on a made-up region with a 40-base deletion.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/sv/SvCaller.h"
#include "algo/sv/SvHapBam.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/read/Read.h"

namespace {

// A read over storage it owns: four bases either side of `core` (the
// clip), so that clip offsets count from the stored start.
struct TestRead {
  std::string name, bases;
  std::vector<uint8_t> quals;
  Cigar cigar;
  Read read;
  TestRead(const std::string& n, const std::string& core) : name(n), bases("TTTT" + core + "GGGG"), cigar() {
    for (size_t i = 0; i < bases.size(); ++i) quals.push_back(uint8_t(2 + i % 40));
    cigar.push_back(Cigar::element(uint32_t(bases.size()), CIGAR_M));
    read.name = name.c_str();
    read.tid = 0;
    read.mtid = -1;
    read.pos = 900;
    read.end = 900 + int32_t(bases.size());
    read.cigar = cigar.data();
    read.nCigar = int32_t(cigar.size());
    read.bases = bases.data();
    read.quals = quals.data();
    read.len = int32_t(bases.size());
    read.mapq = 60;
  }
};

std::string recordCigar(const BamRecord* b) {
  Cigar c;
  for (int32_t i = 0; i < b->n_cigar; ++i) c.push_back(b->cigarWord(i));
  return cigarToString(c);
}

}  // namespace

TEST(SvHapBam, RegionRecords) {
  std::string ref;
  for (uint32_t x = 12345; ref.size() < 300;) {
    x = x * 1103515245u + 12345u;
    ref += "ACGT"[(x >> 16) & 3];
  }
  const std::string del = ref.substr(0, 150) + ref.substr(190);  // 40 bases deleted after 150
  const std::string shifted = ref.substr(1);
  const Cigar refCigar("300M"), delCigar("150M40D110M"), shiftedCigar(anchorLeadingIndel(Cigar("1D299M")));
  std::vector<AlignedClip> onRef, onDel;

  struct Case {
    const char* name;
    std::string core;  // the clip's bases
    int list;          // 0, 1: that haplotype's clips; -1 unsupporting
    sv::BandAnchor shared;
    const char* expected;  // "pos cigar ZH", or "" for no record
  } cases[] = {
      {"whole-del", del, 1, sv::BandAnchor::kBothEnds, "1000 150M40D110M A1000_1300_H1"},
      {"whole-ref", ref, 0, sv::BandAnchor::kBothEnds, "1000 300M A1000_1300_H0"},
      {"across-del", del.substr(100, 100), 1, sv::BandAnchor::kBothEnds, "1100 50M40D50M A1000_1300_H1"},
      {"left-only", del.substr(0, 100), 1, sv::BandAnchor::kStart, "1000 100M A1000_1300_H1"},
      {"right-only", del.substr(160), 1, sv::BandAnchor::kEnd, "1200 100M A1000_1300_H1"},
      {"unsupporting", ref.substr(50, 200), -1, sv::BandAnchor::kBothEnds, "1050 200M A1000_1300_H-1"},
      {"empty", "", -1, sv::BandAnchor::kBothEnds, ""},
  };
  std::deque<TestRead> reads;
  SvHapBamRegion region;
  for (const Case& c : cases) {
    reads.emplace_back(c.name, c.core);
    AlignedClip clip;
    clip.read = &reads.back().read;
    clip.beg = 4;
    clip.end = 4 + int32_t(c.core.size());
    clip.shared = c.shared;
    (c.list == 0 ? onRef : c.list == 1 ? onDel : region.unsupporting).push_back(clip);
  }
  region.templateRead = &reads.front().read;
  region.contig = "chr1";
  region.sExt = 1000;
  region.eExt = 1300;
  region.reference = &ref;
  region.haplotypes = {{&ref, &refCigar, &onRef}, {&del, &delCigar, &onDel}, {&shifted, &shiftedCigar, nullptr}};

  std::vector<BamRecord*> out;
  buildRegionHapBam(region, out);
  std::map<std::string, std::vector<std::string>> got;
  for (BamRecord* b : out) {
    const std::string name = b->qname();
    got[name].push_back(std::to_string(b->pos) + " " + recordCigar(b) + " " + auxToString(BamRecord::findAux(b, "ZH")));
    if (name == "HAPLOTYPE") continue;
    // The clip's own bases and qualities, from the fifth stored base.
    for (const TestRead& r : reads) {
      if (r.name == name) {
        EXPECT_EQ(b->l_qseq, int32_t(r.bases.size()) - 8) << name;
      }
    }
    EXPECT_EQ(b->qual()[0], 2 + 4) << name;
  }
  for (BamRecord* b : out) BamRecord::destroy(b);
  EXPECT_EQ(got["HAPLOTYPE"], (std::vector<std::string>{"1000 300M A1000_1300_H0", "1000 150M40D110M A1000_1300_H1",
                                                        "1000 1M1D298M A1000_1300_H2"}));
  for (const Case& c : cases) {
    const std::vector<std::string> expected =
        *c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{};
    EXPECT_EQ(got[c.name], expected) << c.name;
  }
  EXPECT_EQ(out.size(), 3u + 6u);
}

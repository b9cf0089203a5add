// The somatic haplotype caller's rules as tables of cases: which shard calls
// a region piece, how the pair-HMM work of a region is cut into pool tasks,
// how given alleles are spliced into assembled haplotypes, which stacks of
// discordant pairs leave a region's reads, how the pruning options reach
// the assemblers; and the debug prints of a small run (dbgloc): the BED line
// of every piece, the locus decisions of the scan, the region's reads
// (palindromic adapter ends clipped) and clips before the pair-HMM, the
// likelihoods and the contamination thinning trace.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/ZOzavorazira2.h"
#include "algo/onco/algo_inputs.h"
#include "algo/onco/somatic_fixture.h"
#include "algo/vcall/Rivozidiza.h"
#include "algo/vcall/RivozidizaSites.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/interval/Region.h"
#include "readdata/read/ReadCache.h"
#include "testutil.h"

namespace {

// --- the shard-border rule --------------------------------------------------

TEST(ZOzavorazira2Cases, ShardBorderRule) {
  // Shard [1000, 2000); a shard starts with an empty last piece at its start.
  struct Case {
    uint32_t start, end, lastStart, lastEnd;
    bool called;
  };
  const Case cases[] = {
      {900, 1000, 1000, 1000, false},  // ends at the shard start: the shard before
      {990, 1010, 1000, 1000, true},   // straddles the start
      {1995, 2005, 1900, 1950, true},  // starts inside
      {2000, 2100, 1950, 2000, true},  // continues a chain that began inside
      {2000, 2100, 1900, 1950, false},  // the chain broke before the end
      {2050, 2100, 1995, 2050, true},  // a chain of touching pieces past the end
      {2000, 2100, 1000, 1000, false},  // no piece called yet (empty last)
      {2000, 2100, 2000, 2100, false},  // the last piece began past the end
  };
  for (const Case& c : cases) {
    const Rivozidiza::TaskRegion piece{"chr1", c.start, c.end};
    EXPECT_EQ(pieceInShard(piece, 1000, 2000, c.lastStart, c.lastEnd), c.called)
        << "[" << c.start << ", " << c.end << ") after [" << c.lastStart << ", " << c.lastEnd << ")";
  }
}

// --- region pieces -------------------------------------------------------------

TEST(ZOzavorazira2Cases, ActiveRegionPieces) {
  static const char* const chr1 = "chr1";
  static const char* const chr2 = "chr2";
  // An interval list: chr1 [0, 500), chr2 [0, 400), chr2 [600, 1000), chr2 [1100, 2000).
  const Region list[] = {{chr1, 0, 500}, {chr2, 0, 400}, {chr2, 600, 1000}, {chr2, 1100, 2000}};
  using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* name;
    uint32_t s, t;
    int32_t entry;  // the shard's entry, -1 without intervals
    Pieces pieces;
  };
  const Case cases[] = {
      {"700 bases: 300, 300 and 100", 0, 700, -1, {{0, 300}, {300, 600}, {600, 700}}},
      {"300 bases: one piece", 1000, 1300, -1, {{1000, 1300}}},
      {"split at the gap between two entries", 300, 800, 2, {{300, 400}, {600, 800}}},
      {"an earlier entry ending before the region is passed over", 700, 1200, 3, {{700, 1000}, {1100, 1200}}},
      {"never back onto another contig", 0, 300, 1, {{0, 300}}},
      {"clipped to the entry, then cut", 500, 1400, 2, {{600, 900}, {900, 1000}}},
      {"two entries back", 100, 1200, 3, {{100, 400}, {600, 900}, {900, 1000}, {1100, 1200}}},
  };
  for (const Case& c : cases) {
    const Region* entry = c.entry >= 0 ? &list[c.entry] : nullptr;
    Pieces got;
    for (const Rivozidiza::TaskRegion& p : regionPieces(chr2, c.s, c.t, 300, entry, std::max(c.entry, 0))) {
      EXPECT_EQ(p.contig, chr2);
      got.emplace_back(p.start, p.end);
    }
    EXPECT_EQ(got, c.pieces) << c.name;
  }
}

// --- pair-HMM chunks ----------------------------------------------------------

TEST(ZOzavorazira2Cases, LikelihoodChunks) {
  struct Case {
    int64_t chunkCells;
    size_t clips, haplotypes;
    bool pool;
    size_t perTask;  // 0: one inline call
    size_t tasks;
  };
  const Case cases[] = {
      {1000, 450, 24, true, 42, 11},  // ceil(1000 / 24) clips a task
      {50, 450, 24, true, 3, 150},    // ceil(50 / 24)
      {1000, 40, 24, true, 0, 1},     // 960 cells fit one chunk
      {960, 40, 24, true, 0, 1},      // exactly one chunk's worth
      {959, 40, 24, true, 40, 1},     // one cell short: one pool task of every clip
      {0, 450, 24, true, 0, 1},       // chunking off
      {-5, 450, 24, true, 0, 1},
      {1000, 450, 24, false, 0, 1},   // no pool to run tasks on
      {7, 10, 2, true, 4, 3},         // runs of 4, 4 and 2 clips
      {1000, 600, 4, true, 250, 3},   // 250, 250 and 100 clips
      {1000, 250, 4, true, 0, 1},     // 1000 cells: one call
  };
  for (const Case& c : cases) {
    const size_t per = rivozidiza::likelihoodChunkClips(c.chunkCells, c.clips, c.haplotypes, c.pool);
    EXPECT_EQ(per, c.perTask) << c.chunkCells << " cells, " << c.clips << "x" << c.haplotypes;
    // Consecutive runs of `per` clips, the last one shorter, cover every clip.
    const size_t tasks = per == 0 ? 1 : (c.clips + per - 1) / per;
    EXPECT_EQ(tasks, c.tasks) << c.chunkCells << " cells, " << c.clips << "x" << c.haplotypes;
  }
}

// --- given-allele records -----------------------------------------------------

TEST(ZOzavorazira2Cases, GivenRecordEvents) {
  struct Case {
    const char *ref, *alt;
    int32_t shift;
    std::vector<std::string> events;  // "REF>ALT", "A>" for REF only
  };
  const Case cases[] = {
      {"A", "AT,*", 0, {"A>AT"}},            // the spanning deletion is dropped
      {"ATT", "AT", 0, {"AT>A"}},            // the common suffix goes
      {"A", ".", 0, {"A>"}},                 // no ALT: REF only
      {"ACGT", "<DEL>", 0, {"A>"}},          // symbolic: REF only
      {"A", "AX,", 0, {"A>"}},               // nothing genotypable
      {"CAT", "CGT", 1, {"A>G"}},            // the common prefix moves the position
      {"CAGT", "CTGT,CACT", 1, {"AG>TG", "AG>AC"}},
      {"AC", "GC,AC", 0, {"A>G"}},           // an ALT equal to REF after trimming goes
      {"A", "A", 0, {}},                     // changes nothing
      {"", "A", 0, {}},                      // no REF
      {"GTT", "GT,GTTT", 0, {"GT>G", "GT>GTT"}},
      {"acg", "atg", 1, {"c>t"}},            // bases kept as written
  };
  for (const Case& c : cases) {
    std::vector<std::pair<Allele, Allele>> events;
    EXPECT_EQ(givenRecordEvents(c.ref, c.alt, events), c.shift) << c.ref << " " << c.alt;
    std::vector<std::string> got;
    for (const auto& [ref, alt] : events)
      got.push_back(std::string(ref.bases, size_t(ref.length)) + ">" + std::string(alt.bases, size_t(alt.length)));
    EXPECT_EQ(got, c.events) << c.ref << " " << c.alt;
  }
}

// --- spanned loci ----------------------------------------------------------------

TEST(ZOzavorazira2Cases, SpanningOffsets) {
  struct Case {
    int32_t ref, alt;
    std::vector<int32_t> offsets;
  };
  const Case cases[] = {
      {3, 3, {1, 2}},     // a 3-base substitution covers the next two loci
      {3, 1, {1, 2}},     // a 2-base deletion
      {4, 1, {1, 2, 3}},
      {3, 2, {2}},        // REF 3, ALT 2: only the deleted locus
      {2, 2, {1}},
      {1, 1, {}},         // a SNV covers only its own site
      {1, 3, {}},         // an insertion
      {2, 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(spanningOffsets(c.ref, c.alt), c.offsets) << c.ref << " " << c.alt;
}

// --- given alleles spliced into assembled haplotypes ------------------------------

TEST(ZOzavorazira2Cases, GivenAllelesSplicedIntoHaplotypes) {
  // A 20-base reference window at 100: position 100 + i holds kRef[i].
  static const std::string kRef = "ACGTTGCAACGTTGCAACGT";
  struct Hap {
    std::string bases, cigar;
  };
  struct Case {
    const char* name;
    std::vector<Hap> assembled;  // after the reference
    uint32_t pos;
    const char *ref, *alt;
    std::vector<Hap> spliced;  // the haplotypes added, in order
  };
  const std::string ins102 = kRef.substr(0, 3) + "GG" + kRef.substr(3);   // 3M2I17M
  const std::string del105 = kRef.substr(0, 5) + kRef.substr(8);          // 5M3D12M
  const std::string snp105 = kRef.substr(0, 5) + "A" + kRef.substr(6);    // G>A at 105
  const std::string snp104 = kRef.substr(0, 4) + "A" + kRef.substr(5);    // T>A at 104
  auto with = [](std::string b, size_t at, const std::string& from, size_t drop) { return b.replace(at, drop, from); };
  const Case cases[] = {
      {"SNP into the reference", {}, 105, "G", "C", {{with(kRef, 5, "C", 1), "20M"}}},
      {"insertion after its anchor", {}, 104, "T", "TAA", {{with(kRef, 4, "TAA", 1), "5M2I15M"}}},
      {"deletion after its anchor", {}, 104, "TGC", "T", {{with(kRef, 4, "T", 3), "5M2D13M"}}},
      {"already assembled", {{snp105, "20M"}}, 105, "G", "A", {}},
      {"another SNP there: the reference only", {{snp105, "20M"}}, 105, "G", "C", {{with(kRef, 5, "C", 1), "20M"}}},
      {"offsets past an insertion and a deletion",
       {{ins102, "3M2I17M"}, {del105, "5M3D12M"}},
       112, "T", "G",
       {{with(kRef, 12, "G", 1), "20M"}, {with(ins102, 14, "G", 1), "3M2I17M"}, {with(del105, 9, "G", 1), "5M3D12M"}}},
      {"an event ending at the anchor keeps a SNP", {{snp104, "20M"}}, 105, "G", "C",
       {{with(kRef, 5, "C", 1), "20M"}, {with(snp104, 5, "C", 1), "20M"}}},
      {"an event ending at the anchor rules out an indel", {{snp104, "20M"}}, 105, "G", "GT",
       {{with(kRef, 5, "GT", 1), "6M1I14M"}}},
      {"anchor on the last base of an M", {}, 119, "T", "TAA", {}},
      {"deleted bases up to the last base", {}, 116, "ACGT", "A", {}},
      {"deleted bases one short of the last base", {}, 115, "AACG", "A", {{with(kRef, 15, "A", 4), "16M3D1M"}}},
      {"past the window", {}, 119, "TA", "T", {}},
      {"REF only", {}, 105, "G", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> storage = {kRef};
    for (const Hap& h : c.assembled) storage.push_back(h.bases);
    AssemblyResultSet result;
    for (size_t i = 0; i < storage.size(); ++i) {
      Haplotype h(storage[i].data(), storage[i].size(), GenomeLoc{100, 120, "chr1"}, i == 0);
      h.cigar = Cigar(i == 0 ? "20M" : c.assembled[i - 1].cigar);
      ASSERT_TRUE(result.add(&h));
    }
    Rivozidiza::GivenMap given;
    Rivozidiza::GivenAllele g;
    g.ref = Allele(c.ref);
    g.alt = Allele(c.alt, int32_t(std::strlen(c.alt)));
    if (g.alt.length == 0) g.alt.bases = g.ref.bases;
    given[c.pos].push_back(g);
    spliceGivenAlleles(given, 1, result);
    std::vector<std::string> got, expected;
    for (size_t i = storage.size(); i < result.haplotypes.size(); ++i) {
      const Haplotype& h = *result.haplotypes[i];
      EXPECT_FALSE(h.isRef);
      EXPECT_EQ(h.loc.start, 100);
      got.push_back(std::string(h.bases, h.len) + " " + cigarToString(h.cigar));
    }
    for (const Hap& h : c.spliced) expected.push_back(h.bases + " " + h.cigar);
    EXPECT_EQ(got, expected);
  }
}

// --- discordant stacks --------------------------------------------------------

struct ReadSpec {
  uint16_t flag;
  int32_t tid, pos, softClip, mtid, isize, sample;
};

constexpr uint16_t kFirst = 0x1 | 0x40, kSecond = 0x1 | 0x80;

// The indexes of the reads that stay, in list order.
std::vector<int> survivors(const std::vector<ReadSpec>& specs) {
  static ReadGroupInfo groups[2];
  groups[0].sampleIndex = 0;
  groups[1].sampleIndex = 1;
  std::vector<Read> reads(specs.size());
  std::vector<std::vector<uint32_t>> cigars(specs.size());
  ReadList list;
  for (size_t i = 0; i < specs.size(); ++i) {
    const ReadSpec& s = specs[i];
    Read& r = reads[i];
    r.flag = s.flag;
    r.tid = s.tid;
    r.pos = s.pos;
    r.end = s.pos + 100;
    r.mtid = s.mtid;
    r.mpos = s.mtid >= 0 ? 5000 : -1;
    r.isize = s.isize;
    r.len = 100 + s.softClip;
    if (s.softClip > 0) cigars[i].push_back(uint32_t(s.softClip) << 4 | 4);
    cigars[i].push_back(100u << 4);
    r.cigar = cigars[i].data();
    r.nCigar = int32_t(cigars[i].size());
    r.readGroup = s.sample >= 0 ? &groups[s.sample] : nullptr;
    list.push_back(&r);
  }
  removeDiscordantStacks(list);
  std::vector<int> out;
  for (const Read* r : list) out.push_back(int(r - reads.data()));
  return out;
}

TEST(ZOzavorazira2Cases, DiscordantStacks) {
  struct Case {
    const char* name;
    std::vector<ReadSpec> reads;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {"mates on two other contigs: both go",
       {{kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, 2, 0, 0}},
       {}},
      {"three mates on one other contig: one stays",
       {{kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, 1, 0, 0}},
       {0}},
      {"a majority contig keeps its first read, the minority goes",
       {{kFirst, 0, 100, 0, 2, 0, 0}, {kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, 1, 0, 0}},
       {1}},
      {"half is no majority",
       {{kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, 2, 0, 0},
        {kFirst, 0, 100, 0, 2, 0, 0}},
       {}},
      {"a mate 1,000,000 bases away on the same contig is discordant",
       {{kFirst, 0, 100, 0, 0, 1000000, 0}, {kFirst, 0, 100, 0, 0, -1000000, 0}},
       {0}},
      {"999,999 bases is not",
       {{kFirst, 0, 100, 0, 0, 999999, 0}, {kFirst, 0, 100, 0, 0, 999999, 0}},
       {0, 1}},
      {"the unclipped start keys the stack",
       {{kFirst, 0, 105, 5, 1, 0, 0}, {kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 101, 0, 1, 0, 0}},
       {0, 2}},
      {"first and second reads of pairs stack apart",
       {{kFirst, 0, 100, 0, 1, 0, 0}, {kSecond, 0, 100, 0, 2, 0, 0}},
       {0, 1}},
      {"samples stack apart",
       {{kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, 2, 0, 1}},
       {0, 1}},
      {"unpaired, mate unmapped and unknown mate contig are left alone",
       {{0, 0, 100, 0, 1, 0, 0}, {kFirst | 0x8, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, -1, 0, 0},
        {kFirst, 0, 100, 0, 1, 0, 0}, {kFirst, 0, 100, 0, 2, 0, 0}},
       {0, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(survivors(c.reads), c.kept) << c.name;
}

// --- debug prints of a small run ------------------------------------------------

using somatic::kDriver;
using somatic::kNormal;
using somatic::kRef;
using somatic::kTumor;

class ZOzavorazira2Trace : public ::testing::Test {
 protected:
  testutil::RunResult run(const std::string& dbgloc, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {kDriver,   "-r",    kRef, "-i", kTumor, "-i", kNormal, "--interval",
                                     "chr2:60400-63000", "-t", "1",  "--algo", "ZOzavorazira2",
                                     "--tumor_sample",   "tumor", "--normal_sample", "normal"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir / "out.vcf.gz");
    return testutil::run(args, {{"dbgloc", dbgloc}});
  }
  testutil::TempDir dir;
};

// Bit 0: one BED line per piece called, whatever the traced regions; the
// traced region's pieces also get their "@" header with the padded window.
TEST_F(ZOzavorazira2Trace, EveryPieceHasItsBedLine) {
  const auto r = run("chr2:61100-61200#1");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex bed("chr2\t(\\d+)\t(\\d+)\tsize=(\\d+)\t1\\.00000");
  const std::regex header("@chr2:(\\d+)-(\\d+) chr2:(\\d+)-(\\d+)");
  std::set<std::pair<int, int>> pieces, headed;
  for (const std::string& l : testutil::lines(r.err)) {
    std::smatch m;
    if (std::regex_match(l, m, bed)) {
      const int s = std::stoi(m[1]), e = std::stoi(m[2]);
      EXPECT_EQ(std::stoi(m[3]), e - s) << l;
      EXPECT_GT(e - s, 0) << l;
      EXPECT_LE(e - s, 300) << l;
      EXPECT_TRUE(pieces.insert({s, e}).second) << "piece printed twice: " << l;
    } else if (std::regex_match(l, m, header)) {
      const int s = std::stoi(m[1]) - 1, e = std::stoi(m[2]);
      EXPECT_EQ(std::stoi(m[3]) - 1, std::max(0, s - 100)) << l;
      EXPECT_EQ(std::stoi(m[4]), e + 100) << l;
      headed.insert({s, e});
    }
  }
  EXPECT_GE(pieces.size(), 3u);  // the fixture's stretch holds several active regions
  ASSERT_EQ(headed.size(), 1u);  // only the traced one
  EXPECT_EQ(pieces.count(*headed.begin()), 1u);
}

// Bit 1: every covered locus's decision, in order, with the tumour log-odds
// in natural-log units; the planted sites of the stretch decided as planted.
TEST_F(ZOzavorazira2Trace, ScanTracesEveryLocusDecision) {
  const auto r = run("#2");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex tumorLine("At locus (\\d+) tumorAltCount=(\\d+) tumorRefCount=(\\d+) tumorQualSum=(\\d+) "
                             "tumorLOD=(-?[0-9.]+)");
  const std::regex normalLine("At locus (\\d+) normalAltCount=(\\d+) normalQualSum=(\\d+)");
  const std::regex lowLine("Locus (\\d+) is not active due to tumorLod\\((-?[0-9.]+)\\) < 4\\.605170");
  const std::regex normalVeto("Locus (\\d+) is not active due to normalAltCount\\((\\d+)\\) > ([0-9.]+) && "
                              "normalQualSum (\\d+) > 100");
  const std::regex activeLine("Locus (\\d+) is active");
  std::map<int, std::string> decision;  // locus -> active, low, normal
  int open = -1;                        // the locus whose decision is due
  std::string lod;
  int loci = 0;
  for (const std::string& l : testutil::lines(r.err)) {
    std::smatch m;
    if (std::regex_match(l, m, tumorLine)) {
      ASSERT_EQ(open, -1) << "undecided locus before " << l;
      open = std::stoi(m[1]);
      lod = m[5];
      ++loci;
      // The scan reaches a little past the interval on both sides.
      EXPECT_GE(open, 60401 - 1000);
      EXPECT_LE(open, 63000 + 1000);
    } else if (std::regex_match(l, m, normalLine)) {
      EXPECT_EQ(std::stoi(m[1]), open) << l;
    } else if (std::regex_match(l, m, lowLine)) {
      EXPECT_EQ(std::stoi(m[1]), open) << l;
      EXPECT_EQ(m[2], lod) << l;
      decision[open] = "low";
      open = -1;
    } else if (std::regex_match(l, m, normalVeto)) {
      EXPECT_EQ(std::stoi(m[1]), open) << l;
      decision[open] = "normal";
      open = -1;
    } else if (std::regex_match(l, m, activeLine)) {
      EXPECT_EQ(std::stoi(m[1]), open) << l;
      EXPECT_GT(std::stod(lod), 4.605170) << l;
      decision[open] = "active";
      open = -1;
    } else {
      EXPECT_EQ(l.find("ocus"), std::string::npos) << "unexpected trace line " << l;
      EXPECT_EQ(l.find("\tsize="), std::string::npos) << "BED line without bit 0: " << l;
    }
  }
  EXPECT_EQ(open, -1);
  EXPECT_GT(loci, 1000);
  for (const somatic::Site& s : somatic::truth()) {
    if (s.pos < 60401 || s.pos > 63000) continue;
    if (s.kind == "germline") {
      EXPECT_EQ(decision[s.pos], "normal") << s.pos;
    } else if (s.kind == "somatic" && s.tumorFraction >= 0.1) {
      EXPECT_EQ(decision[s.pos], "active") << s.pos;
    }
  }
}

// Bit 0x80: every read at the traced locus as the scan sees it, tumour then
// normal; per sample the bases and their reference marks are samtools
// mpileup's at that locus (no quality floors, no filters).
TEST_F(ZOzavorazira2Trace, ScanDumpIsThePileupAtTheLocus) {
  for (const int pos : {61136, 61220, 60464}) {
    const std::string at = "chr2:" + std::to_string(pos) + "-" + std::to_string(pos);
    const auto r = run(at + "#128");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::map<std::string, int>> dumped;  // sample -> "base mark" -> reads
    std::string sample;
    for (const std::string& l : testutil::lines(r.err)) {
      if (l == "S Tumor pileup :" || l == "S Normal pileup :") {
        ASSERT_EQ(dumped.count(l), 0u) << "dumped twice at " << pos;
        sample = l;
        dumped[sample];
        continue;
      }
      static const std::regex dumpLine("\\S+ \\d+ (\\S) \\d+ ([RN])");
      std::smatch m;
      if (sample.empty() || !std::regex_match(l, m, dumpLine)) continue;
      ++dumped[sample][m[1].str() + " " + m[2].str()];
    }
    for (const auto& [title, bam] : {std::pair{"S Tumor pileup :", kTumor}, std::pair{"S Normal pileup :", kNormal}}) {
      const auto cols = testutil::fields(testutil::quietTool("samtools mpileup -B -Q 0 -q 0 --ff 0 -r " + at + " -f " +
                                                             testutil::quote(kRef) + " " + testutil::quote(bam) +
                                                             " 2>/dev/null"));
      ASSERT_GE(cols.size(), 5u) << at;
      const char refBase = char(std::toupper(cols[2][0]));
      std::map<std::string, int> expected;
      const std::string& bases = cols[4];
      for (size_t i = 0; i < bases.size(); ++i) {
        const char c = bases[i];
        if (c == '^') ++i;  // the mapping quality follows
        else if (c == '.' || c == ',') ++expected[std::string(1, refBase) + " R"];
        else if (std::isalpha(static_cast<unsigned char>(c))) ++expected[std::string(1, char(std::toupper(c))) + " N"];
        else if (c == '*') ++expected["D N"];
        ASSERT_TRUE(c != '+' && c != '-') << "an indel next to " << at;
      }
      EXPECT_EQ(dumped[title], expected) << title << " at " << at;
    }
  }
}

// Bit 16: the traced region's haplotypes (the reference one holding the
// reference's bases, as samtools faidx gives them), then, for every read
// some haplotype explains, a line naming it and a line of its natural-log
// likelihood on every haplotype, the tumour's reads first; bit 0x100 counts
// the same reads.  A read is explained when some likelihood reaches -4 x
// the smaller of ceil(2% of its length) and max_error_per_read (log10):
// a stricter bound leaves fewer reads, each still above its bound.
TEST_F(ZOzavorazira2Trace, LikelihoodTraceListsTheExplainedReads) {
  struct Case {
    std::vector<std::string> options;
    double maxErrors;
  } cases[] = {{{}, 2.0}, {{"--max_error_per_read", "1"}, 1.0}};
  size_t listedByCase[2] = {0, 0};
  for (size_t k = 0; k < 2; ++k) {
    const Case& c = cases[k];
    const auto r = run("chr2:61100-61200#272", c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::regex total("Total tumor reads: (\\d+), normal reads: (\\d+)");
    const std::regex readLine("R\\d+ \\S+\t\\d+\t(\\d+)\t\\S+\t([TN])");
    const std::regex lkLine("(\t-?[0-9.]+)+");
    size_t hapLines = 0, refs = 0, expectTumor = 0, expectNormal = 0;
    size_t tumor = 0, normal = 0;
    bool normalListed = false;  // in the region being listed
    int clipLength = -1;        // of the read whose likelihoods are due
    for (const std::string& l : testutil::lines(r.err)) {
      std::smatch m;
      if (std::regex_match(l, m, total)) {  // ends a region's trace
        expectTumor += std::stoul(m[1]);
        expectNormal += std::stoul(m[2]);
        EXPECT_GT(hapLines, 1u);
        hapLines = 0;
        normalListed = false;
      } else if (l.rfind("REF\t", 0) == 0 || l.rfind("HAP\t", 0) == 0) {
        const auto f = testutil::fields(l);
        ASSERT_EQ(f.size(), 5u) << l;
        ++hapLines;
        EXPECT_EQ(f[4].size(), std::stoul(f[2])) << l;
        if (f[0] == "REF") {
          ++refs;
          EXPECT_EQ(f[3], f[2] + "M");
          const int start = std::stoi(f[1]);
          const std::string fa = testutil::quietTool("samtools faidx " + testutil::quote(kRef) + " chr2:" +
                                                     std::to_string(start) + "-" +
                                                     std::to_string(start + int(f[4].size()) - 1));
          std::string bases;
          for (const std::string& x : testutil::lines(fa))
            if (!x.empty() && x[0] != '>') bases += x;
          EXPECT_EQ(f[4], bases);
        }
      } else if (std::regex_match(l, m, readLine)) {
        ASSERT_EQ(clipLength, -1) << "no likelihoods before " << l;
        clipLength = std::stoi(m[1]);
        if (m[2] == "T") {
          EXPECT_FALSE(normalListed) << "a tumour read after the normal's: " << l;
          ++tumor;
        } else {
          normalListed = true;
          ++normal;
        }
      } else if (clipLength >= 0 && std::regex_match(l, lkLine)) {
        const auto f = testutil::fields(l);
        EXPECT_EQ(f.size() - 1, hapLines) << l;
        double best = -1e300;
        for (size_t h = 1; h < f.size(); ++h) {
          EXPECT_LE(std::stod(f[h]), 0.0) << l;
          best = std::max(best, std::stod(f[h]));
        }
        const double bound = -4 * std::min(std::ceil(0.02 * clipLength), c.maxErrors) * std::log(10.0);
        EXPECT_GE(best, bound - 0.005) << l;  // printed to two decimals
        clipLength = -1;
      }
    }
    EXPECT_EQ(clipLength, -1);
    EXPECT_GE(refs, 1u);
    EXPECT_EQ(tumor, expectTumor);
    EXPECT_EQ(normal, expectNormal);
    EXPECT_GT(normal, 20u);
    listedByCase[k] = tumor + normal;
  }
  EXPECT_GT(listedByCase[0], 70u);
  EXPECT_LT(listedByCase[1], listedByCase[0]);
}

// The trimmer's own trace (the regions and haplotypes after trimming)
// follows bit 32 of the level; bit 4 traces the assembly alone, the
// assembler's graphs included, which bit 32 leaves alone.
TEST_F(ZOzavorazira2Trace, TrimmingTraceFollowsItsOwnBit) {
  const struct {
    const char* level;
    bool trimmed, assembled;
  } cases[] = {{"4", false, true}, {"32", true, false}};
  for (const auto& c : cases) {
    const auto r = run(std::string("chr2:62650-62700#") + c.level);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("after trim :\nactive region chr2:") != std::string::npos, c.trimmed) << c.level;
    EXPECT_EQ(r.err.find("extened active region chr2:") != std::string::npos, c.assembled) << c.level;
    EXPECT_EQ(r.err.find("digraph") != std::string::npos, c.assembled) << c.level;
  }
}

// A deletion whose anchor base is the last locus of a scan window is
// evidence there like anywhere else: the scan's decisions do not depend on
// the walker's step.  Ten tumour reads delete 12 bases after 0-based 61199,
// the last locus of the 50-base window [61150, 61200).
// The fixture reference's bases from 0-based 61100 on, 300 of them.
std::string fixtureBases() {
  std::string ref = testutil::quietTool("samtools faidx " + testutil::quote(kRef) + " chr2:61101-61400 | tail -n +2");
  ref.erase(std::remove(ref.begin(), ref.end(), '\n'), ref.end());
  return ref;
}

const char* const kSamHeader =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:150000\n@SQ\tSN:chr2\tLN:100000\n@SQ\tSN:chrM\tLN:16569\n";

// Writes dir/t.bam and dir/n.bam, indexed, from SAM record lines.
void writePairBams(const testutil::TempDir& dir, const std::string& tumorRecords, const std::string& normalRecords) {
  const std::string tumor = kSamHeader + std::string("@RG\tID:t\tSM:tumor\n") + tumorRecords;
  const std::string normal = kSamHeader + std::string("@RG\tID:n\tSM:normal\n") + normalRecords;
  for (const auto& [name, text] : {std::pair{"t", tumor}, std::pair{"n", normal}}) {
    const std::string sam = dir / (std::string(name) + ".sam"), bam = dir / (std::string(name) + ".bam");
    testutil::writeFile(sam, text);
    testutil::quietTool("samtools view -b -o " + testutil::quote(bam) + " " + testutil::quote(sam) +
                        " && samtools index " + testutil::quote(bam));
  }
}

TEST_F(ZOzavorazira2Trace, DeletionAtAScanWindowsEnd) {
  const std::string ref = fixtureBases();
  ASSERT_EQ(ref.size(), 300u);
  auto base = [&](int64_t pos0) { return ref.substr(size_t(pos0 - 61100)); };
  std::string tumor, normal;
  const std::string quals(100, 'I');
  for (int i = 0; i < 10; ++i) {
    const int64_t start = 61150 + i, left = 61200 - start;
    const std::string bases = base(start).substr(0, size_t(left)) + base(61212).substr(0, size_t(100 - left));
    tumor += "t" + std::to_string(i) + "\t0\tchr2\t" + std::to_string(start + 1) + "\t60\t" + std::to_string(left) +
             "M12D" + std::to_string(100 - left) + "M\t*\t0\t0\t" + bases + "\t" + quals + "\tRG:Z:t\n";
    normal += "n" + std::to_string(i) + "\t0\tchr2\t" + std::to_string(start + 1) + "\t60\t100M\t*\t0\t0\t" +
              base(start).substr(0, 100) + "\t" + quals + "\tRG:Z:n\n";
  }
  writePairBams(dir, tumor, normal);
  auto trace = [&](const std::string& step) {
    const auto r = testutil::run({kDriver, "-r", kRef, "-i", dir / "t.bam", "-i", dir / "n.bam", "--traverse_param",
                                  "1000000/" + step, "--algo", "ZOzavorazira2", "--tumor_sample", "tumor",
                                  "--normal_sample", "normal", dir / ("s" + step + ".vcf.gz")},
                                 {{"dbgloc", "chr2:61190-61215#2"}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> loci;
    for (const std::string& l : testutil::lines(r.err))
      if (l.rfind("At locus ", 0) == 0 || l.rfind("Locus ", 0) == 0) loci.insert(l);
    return loci;
  };
  const auto wide = trace("1000"), narrow = trace("50");
  EXPECT_EQ(narrow, wide);
  EXPECT_TRUE(std::any_of(narrow.begin(), narrow.end(), [](const std::string& l) {
    return l.find(" tumorAltCount=10 ") != std::string::npos;
  }));
}

// Short fragments whose forward read runs into the adapter after reading
// its own fragment backwards: the leading soft clip is the reverse
// complement of the fragment's last 50 bases.  With trim_itr_errors (the
// default) the region's reads have that clip hard-clipped away; with 0 they
// keep it.  Substitution-carrying reads beside them make the region active.
TEST_F(ZOzavorazira2Trace, PalindromicAdapterEndsAreClipped) {
  const std::string ref = fixtureBases();
  ASSERT_EQ(ref.size(), 300u);
  auto base = [&](int64_t pos0, size_t n) { return ref.substr(size_t(pos0 - 61100), n); };
  auto reverseComplement = [](std::string s) {
    std::reverse(s.begin(), s.end());
    for (char& c : s) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
    return s;
  };
  const std::string quals(100, 'I');
  std::string tumor, normal;
  for (int i = 0; i < 12; ++i) {
    const int64_t start = 61150 + i;
    std::string bases = base(start, 100);
    bases[size_t(61200 - start)] = bases[size_t(61200 - start)] == 'A' ? 'C' : 'A';
    tumor += "t" + std::to_string(i) + "\t0\tchr2\t" + std::to_string(start + 1) + "\t60\t100M\t*\t0\t0\t" + bases +
             "\t" + quals + "\tRG:Z:t\n";
    normal += "n" + std::to_string(i) + "\t0\tchr2\t" + std::to_string(start + 1) + "\t60\t100M\t*\t0\t0\t" +
              base(start, 100) + "\t" + quals + "\tRG:Z:n\n";
  }
  // Forward first reads of 80-base fragments, the reverse mate ending at
  // the fragment's end.
  for (int i = 0; i < 6; ++i) {
    const int64_t start = 61170 + i, fragmentEnd = start + 80;
    tumor += "p" + std::to_string(i) + "\t99\tchr2\t" + std::to_string(start + 1) + "\t60\t50S50M\t=\t" +
             std::to_string(fragmentEnd - 50 + 1) + "\t80\t" + reverseComplement(base(fragmentEnd - 50, 50)) +
             base(start, 50) + "\t" + quals + "\tRG:Z:t\n";
  }
  writePairBams(dir, tumor, normal);
  const std::regex read("R\\d+\tT\t(p\\d+)\t\\d+\t\\d+\t([ACGTN]+)\t\\S+\t(\\S+)");
  for (const char* trim : {"1", "0"}) {
    const auto r = testutil::run({kDriver, "-r", kRef, "-i", dir / "t.bam", "-i", dir / "n.bam", "--algo",
                                  "ZOzavorazira2", "--tumor_sample", "tumor", "--normal_sample", "normal",
                                  "--trim_itr_errors", trim, dir / "out.vcf.gz"},
                                 {{"dbgloc", "chr2:61195-61205#2"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> cigars;
    for (const std::string& l : testutil::lines(r.err)) {
      std::smatch m;
      if (!std::regex_match(l, m, read)) continue;
      cigars[m[1]] = m[3];
      EXPECT_EQ(std::string(m[2]).size(), std::string(trim) == "1" ? 50u : 100u) << l;
    }
    EXPECT_EQ(cigars.size(), 6u) << trim << "\n" << r.err.substr(0, 3000);
    for (const auto& [name, cigar] : cigars) EXPECT_EQ(cigar, std::string(trim) == "1" ? "50H50M" : "50S50M") << name;
  }
}

// The tumour-normal trim: the trimmed region is the span of the events
// that touch the active region, the padded region that span widened by 20
// around substitutions (the germline trim reports the padded span as both).
TEST_F(ZOzavorazira2Trace, TrimmedRegionIsTheEventsOwnSpan) {
  const struct {
    const char* traced;
    const char* trimmed;
  } cases[] = {
      {"chr2:62400-62450", "active region chr2:62347-62445\nextended active region chr2:62327-62465\n"},
      {"chr2:61890-61910", "active region chr2:61899-61906\nextended active region chr2:61879-61926\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(std::string(c.traced) + "#32");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("after trim :\n") + c.trimmed), std::string::npos) << c.traced << "\n"
                                                                                         << r.err.substr(0, 3000);
  }
}

// Bit 2: the region's reads, each as samtools prints it, N marking the
// normal's.  Bit 8: before the pair-HMM, the trimmed region's clips of more
// than 9 bases, its haplotypes, the clips left after filtering and a "+"
// line with the trimmed region and both counts; each clip's bases are a
// stretch of its read.  The assembly log lines carry the caller's own tag.
TEST_F(ZOzavorazira2Trace, ReadsAndClipsBeforeLikelihoods) {
  // A region of few haplotypes: the pair-HMM's own trace of every cell
  // follows each of its clips.
  const auto r = run("chr2:62650-62700#10");
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> reads;  // name and flag -> bases
  std::set<std::string> records;             // name, position, MAPQ, bases, qualities and CIGAR
  for (const std::string& bam : {kTumor, kNormal})
    for (const std::string& l : testutil::lines(testutil::quietTool("samtools view " + testutil::quote(bam) +
                                                                    " chr2:62400-62900"))) {
      const auto f = testutil::fields(l);
      if (f.size() < 11) continue;
      reads[f[0] + "/" + f[1]] = f[9];
      records.insert(f[0] + " " + f[3] + " " + f[4] + " " + f[9] + " " + f[10] + " " + f[5]);
    }
  const std::regex clip("R(\\d+)\t([TN])\t(\\S+)\t(\\d+)\t(\\d+)\t(\\d+)\t([ACGTN]+)\t(\\S+)");
  const std::regex read("R(\\d+)\t([TN])\t(\\S+)\t(\\d+)\t(\\d+)\t([ACGTN]+)\t(\\S+)\t(\\S+)");
  const std::regex plus("\\+chr2:(\\d+)-(\\d+) R(\\d+)xH(\\d+)");
  const std::regex trimmed("#chr2:(\\d+)-(\\d+)");
  enum { kNone, kReads, kBefore, kAfter } block = kNone;
  size_t listed = 0, before = 0, after = 0, haplotypes = 0, regions = 0;
  std::string region;
  for (const std::string& l : testutil::lines(r.err)) {
    if (l.empty() || std::string_view("cRHr+#").find(l[0]) == std::string_view::npos) continue;
    std::smatch m;
    if (l == "c org reads for active region") {
      block = kReads;
      listed = 0;
    } else if (block == kReads && std::regex_match(l, m, read)) {
      EXPECT_EQ(std::stoul(m[1]), listed++) << l;
      EXPECT_EQ(m[2] == "N", std::string(m[3]).rfind("n", 0) == 0) << l;
      EXPECT_TRUE(records.count(std::string(m[3]) + " " + std::string(m[4]) + " " + std::string(m[5]) + " " +
                                std::string(m[6]) + " " + std::string(m[7]) + " " + std::string(m[8])))
          << l;
    } else if (l == "c reads before phmm") {
      EXPECT_GT(listed, 100u);
      block = kBefore;
      before = after = haplotypes = 0;
    } else if (l == "c reads after filtering:") {
      block = kAfter;
    } else if (block != kNone && std::regex_match(l, m, clip)) {
      size_t& count = block == kBefore ? before : after;
      EXPECT_EQ(std::stoul(m[1]), count++) << l;
      EXPECT_EQ(m[2] == "N", std::string(m[3]).rfind("n", 0) == 0) << l;
      const std::string bases = m[7];
      EXPECT_EQ(std::string(m[8]).size(), bases.size()) << l;
      if (block == kBefore) {
        EXPECT_GT(bases.size(), 9u) << l;
      }
      const auto read = reads.find(std::string(m[3]) + "/" + std::string(m[6]));
      ASSERT_NE(read, reads.end()) << l;
      EXPECT_NE(read->second.find(bases), std::string::npos) << l;
    } else if (block == kBefore && (l.rfind("REF\t", 0) == 0 || l.rfind("HAP\t", 0) == 0)) {
      ++haplotypes;
    } else if (std::regex_match(l, m, plus)) {
      ++regions;
      EXPECT_EQ(block, kAfter) << l;
      EXPECT_EQ(std::string(m[1]) + "-" + std::string(m[2]), region) << l;
      EXPECT_EQ(std::stoul(m[3]), after) << l;
      EXPECT_EQ(std::stoul(m[4]), haplotypes) << l;
      EXPECT_GT(after, 50u);
      EXPECT_GE(before, after);
      block = kNone;
    } else if (std::regex_match(l, m, trimmed)) {
      region = std::string(m[1]) + "-" + std::string(m[2]);
    }
  }
  EXPECT_GE(regions, 1u);
  for (const char* logged : {" ZOzavorazira2 INFO :chr2:", "doFeatureAssemble=f doHCAssemble=t",
                             " ZOzavorazira2 INFO :after hc assembler, got "})
    EXPECT_NE(r.err.find(logged), std::string::npos) << logged;
  EXPECT_EQ(r.err.find(" Rivozidiza INFO"), std::string::npos);
}

// Contamination thinning at the traced sites: the reads listed per allele
// are the counts, the share to remove is the fraction of their total, and
// the reads hidden are listed afterwards, as many as the counts exceed the
// targets.
TEST_F(ZOzavorazira2Trace, ThinningTrace) {
  const auto r = run("chr2:61100-61300#256", {"--tumor_contamination_frac", "0.05"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = testutil::lines(r.err);
  int sites = 0, thinnedSites = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    static const std::regex head("contaminationDownsampling for sample tumor with frac 0\\.050000 nAllele=(\\d+)");
    if (!std::regex_match(lines[i], m, head)) continue;
    ++sites;
    const size_t nAllele = std::stoul(m[1]);
    std::vector<int> listed;
    size_t j = i + 1;
    for (size_t a = 0; a < nAllele; ++a, ++j) {
      ASSERT_EQ(lines[j].rfind("reads for allele ", 0), 0u) << lines[j];
      EXPECT_EQ(lines[j].back() == '*', a == 0) << lines[j];  // REF first
      int n = 0;
      while (j + 1 < lines.size() && std::regex_match(lines[j + 1], std::regex("R\\d+ \\S+\t\\d+\t\\d+\t\\S+"))) ++n, ++j;
      listed.push_back(n);
    }
    ASSERT_TRUE(std::regex_match(lines[j], m, std::regex("totalValidRead (\\d+) numReadsToRemove (\\d+)"))) << lines[j];
    const int total = std::stoi(m[1]), remove = std::stoi(m[2]);
    int sum = 0;
    for (int n : listed) sum += n;
    EXPECT_EQ(sum, total);
    EXPECT_EQ(remove, int(total * 0.05));
    std::vector<int> counts, targets;
    if (remove >= 1) {
      auto numbers = [&](const std::string& line, const char* title) {
        std::vector<int> out;
        const auto f = testutil::fields(line);
        EXPECT_EQ(f[0], title) << line;
        for (size_t k = 1; k < f.size(); ++k) out.push_back(std::stoi(f[k]));
        return out;
      };
      ASSERT_EQ(lines[++j].rfind("Allele:\t", 0), 0u);
      counts = numbers(lines[++j], "counts:");
      targets = numbers(lines[++j], "target:");
      EXPECT_EQ(counts, listed);
      ASSERT_EQ(targets.size(), counts.size());
    }
    ASSERT_EQ(lines[++j], "read filtered by contamination downsample");
    int hidden = 0;
    while (j + 1 < lines.size() && std::regex_match(lines[j + 1], std::regex("R\\d+ \\S+\t\\d+\t\\d+\t\\S+\tT"))) ++hidden, ++j;
    int excess = 0;
    for (size_t a = 0; a < targets.size(); ++a) {
      EXPECT_LE(targets[a], counts[a]);
      excess += counts[a] - targets[a];
    }
    EXPECT_EQ(hidden, excess);
    thinnedSites += hidden > 0;
  }
  EXPECT_GE(sites, 3);
  EXPECT_GE(thinnedSites, 1);
  // Without the trace bit nothing of it is printed.
  EXPECT_EQ(run("chr2:61100-61300#1", {"--tumor_contamination_frac", "0.05"}).err.find("contaminationDownsampling"),
            std::string::npos);
}

// --- graph pruning ------------------------------------------------------

// The caller built in-process on the fixture's pair, to read the settings
// its engines hand the assemblers.
struct ZOzavorazira2Inputs : AlgoInputs<ZOzavorazira2> {
  ZOzavorazira2Inputs()
      : AlgoInputs(somatic::kRef, somatic::kTumor, somatic::kNormal,
                   {"ZOzavorazira2", "--tumor_sample", "tumor", "--normal_sample", "normal"}) {}
};

// Prune factor 0, the default, prunes the read-threading graph by log odds
// with the prune_* settings (and hands the assembler the factor 0); any
// other factor prunes by chain weight.  The multi-k-mer assembler of
// assemble_mode bit 8 prunes only by weight, with 2 in place of 0.
TEST(ZOzavorazira2Cases, PruningOptionsReachTheAssemblers) {
  ZOzavorazira2Inputs in;
  const struct {
    std::vector<std::string> options;
    bool byLogOdds;
    int32_t factor;
    double initErr, minLod, minSeedLod;
    int32_t maxVariants;
  } cases[] = {
      {{}, true, 0, 0.001, 1.0, 4.0, 100},
      {{"--prune_factor", "0"}, true, 0, 0.001, 1.0, 4.0, 100},
      {{"--prune_factor", "2"}, false, 2, 0.001, 1.0, 4.0, 100},
      {{"--prune_factor", "5", "--prune_min_lod", "3"}, false, 5, 0.001, 3.0, 4.0, 100},
      {{"--prune_init_err", "0.01", "--prune_min_lod", "-2.5", "--prune_min_seed_lod", "7",
        "--prune_max_variants", "-1"},
       true, 0, 0.01, -2.5, 7.0, -1},
      {{"--assemble_mode", "9"}, false, 2, 0.001, 1.0, 4.0, 100},
      {{"--assemble_mode", "8", "--prune_factor", "0"}, false, 2, 0.001, 1.0, 4.0, 100},
      {{"--assemble_mode", "9", "--prune_factor", "4"}, false, 4, 0.001, 1.0, 4.0, 100},
      {{"--assemble_mode", "3"}, true, 0, 0.001, 1.0, 4.0, 100},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& w : c.options) label += w + " ";
    const std::unique_ptr<ZOzavorazira2> z = in.build(c.options);
    EXPECT_EQ(z->param.prunesByLogOdds(), c.byLogOdds) << label;
    EXPECT_EQ(z->param.prune_factor, c.factor) << label;
    EXPECT_EQ(z->param.prune_init_err, c.initErr) << label;
    EXPECT_EQ(z->param.prune_min_lod, c.minLod) << label;
    EXPECT_EQ(z->param.prune_min_seed_lod, c.minSeedLod) << label;
    EXPECT_EQ(z->param.prune_max_variants, c.maxVariants) << label;
  }
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--prune_init_err", "0.0x1"}, {"--prune_min_lod", "one"},
        {"--prune_max_variants", "1.5"}}) {
    try {
      in.build(bad);
      ADD_FAILURE() << bad[0];
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("invalid " + bad[0].substr(2) + " " + bad[1]), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace

// Long-read structural variants below the driver: pieces and signatures of
// reads, the text files, distances, clustering, insertions recovered from
// linked breakends, consensus updates and the written records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/sv/SvBandedAlign.h"
#include "algo/sv/SvCaller.h"
#include "algo/sv/SvCluster.h"
#include "algo/sv/SvSignature.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/Read.h"
#include "testutil.h"

using namespace testutil;

namespace {

// A read over storage it owns.
struct TestRead {
  // The Read points into these strings and the Cigar, so they are declared, and thus built, before
  // it; a copy of a TestRead would still point into the original's storage, which is why the cases
  // hold them in deques, whose emplace_back leaves earlier elements where they are.
  std::string name, bases;
  Cigar cigar;
  Read read;
  TestRead(const std::string& n, int32_t pos, const std::string& cigarText, bool reverse = false,
           uint16_t flag = 0, const std::string& b = "")
      : name(n), bases(b), cigar(cigarText) {
    // c_str() of the member, valid while this TestRead lives and name is left unchanged.
    read.name = name.c_str();
    read.pos = pos;
    // 0x10 is the SAM reverse-strand bit; it is ORed into whatever flag the caller passes, so
    // reverse=true with flag 0 gives 0x10.
    read.flag = uint16_t(flag | (reverse ? 0x10 : 0));
    read.cigar = cigar.data();
    // nCigar counts operations, not bases: "1000M500D1000M" gives 3.
    read.nCigar = int32_t(cigar.size());
    read.bases = bases.data();
    // With no bases given len is 0; the piece and signature cases need only positions, while the
    // consensus and read-sequence cases pass bases.
    read.len = int32_t(bases.size());
    read.mapq = 60;
  }
};

// Renders each piece as refStart-refEnd:qStart-qEnd, joined by single spaces, the form of the
// pieces column below; an alignment with no pieces gives the empty string.
std::string showSegments(const SvReadAlignment& a) {
  std::string out;
  for (const SvAlignSegment& s : a.segments)
    out += (out.empty() ? "" : " ") + std::to_string(s.refStart) + "-" + std::to_string(s.refEnd) + ":" +
           std::to_string(s.qStart) + "-" + std::to_string(s.qEnd);
  return out;
}

// Contig ids follow the order of names (the first is 0), every contig is 1000000 bases long, and
// markPrimary runs only once all are listed, since the cases below show a contig's primacy depends
// on the other names: in a list with no short name every contig counts as primary.
SvContigs makeContigs(const std::vector<const char*>& names) {
  SvContigs c;
  for (const char* n : names) {
    // index maps a name to its place in list, so a tid in the cases is the position of its name in
    // the argument.
    c.index[n] = int32_t(c.list.size());
    c.list.push_back(Contig{n, 0, 1000000});
  }
  c.markPrimary();
  return c;
}

// Signatures are formatted and sorted line by line, so the comparison does not depend on the order
// collectSignatures emits them in; each line ends with a newline, and no signatures give "".
std::string showSignatures(const std::deque<SvEdgeSignature>& sigs, const SvContigs& contigs) {
  std::vector<std::string> lines;
  for (const SvEdgeSignature& s : sigs) lines.push_back(formatEdge(s, contigs));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// extractSegments cuts a record's CIGAR where a deletion or insertion reaches the minimum size, 25
// here: 10-base gaps stay inside one piece (10000-10210 spans the 10 deleted bases) while 30-base
// ones cut. An insertion moves the next piece's read start on (1000 to 1500), a deletion its
// reference start (11000 to 11500). On the reverse strand refStart is above refEnd and read
// offsets count from the read's other end, so the first piece along the read is 12500-11500.
TEST(SvSegments, CigarsCutAtLongGaps) {
  struct Case {
    const char* cigar;
    bool reverse;
    const char* pieces;  // refStart-refEnd:qStart-qEnd along the read
  } cases[] = {
      {"1000M500D1000M", false, "10000-11000:0-1000 11500-12500:1000-2000"},
      {"1000M500I1000M", false, "10000-11000:0-1000 11000-12000:1500-2500"},
      {"1000M500D1000M", true, "12500-11500:0-1000 11000-10000:1000-2000"},
      {"100M10D100M", false, "10000-10210:0-200"},
      {"100M10I100M", false, "10000-10200:0-210"},
      {"100M30D100M", false, "10000-10100:0-100 10130-10230:100-200"},
      {"100M30I100M", false, "10000-10100:0-100 10100-10200:130-230"},
      // A hard clip counts as read bases: offsets stay those of the read.
      {"4000H4000M", false, "10000-14000:4000-8000"},
      {"4000H4000M", true, "14000-10000:0-4000"},
      {"30S20I", false, ""},
  };
  // Every case places its read at 10000, so the expected reference positions are offsets from
  // there.
  for (const Case& c : cases) {
    TestRead t("r", 10000, c.cigar, c.reverse);
    SvReadAlignment a;
    const bool got = extractSegments(t.read, 0, 25, a);
    // True exactly when at least one piece comes out; "30S20I" consumes no reference base and
    // gives none.
    EXPECT_EQ(got, *c.pieces != '\0') << c.cigar;
    EXPECT_EQ(showSegments(a), c.pieces) << c.cigar << (c.reverse ? " reverse" : "");
  }
}

// An N operator cannot be placed in a piece: the whole record is refused and the read name, the
// operator letter and its BAM code 3 are written to stderr.
TEST(SvSegments, UnplaceableOperatorGivesNoRecord) {
  TestRead t("r", 100, "50M100N50M");
  SvReadAlignment a;
  // Capture starts before the call, so the message it prints is caught and checked instead of
  // reaching the log.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(extractSegments(t.read, 0, 25, a));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Read r Unhandled CIGAR operator N op 3"),
            std::string::npos);
}

// collectSignatures turns one read's pieces, across all its records, into edges: a deletion or
// insertion gives a split edge S from the '+' end of one piece to the '-' start of the next, its
// length the read bases between (500 for the insertion, 0 for the deletion); a piece clipped on
// both sides gives an R edge over its own reference span with its length; a piece open on one side
// gives nothing. The strand does not change the result: the reverse deletion gives the forward
// one's line.
TEST(SvSignatures, FromPiecesAndRecordsOfOneRead) {
  const SvContigs contigs = makeContigs({"chr1"});
  struct Record {
    int32_t pos;
    const char* cigar;
    bool reverse;
  };
  // In the three-record case the records hold read bases 0-1000, 1000-3000 and 3000-5000; besides
  // the adjacent pairs, the first and third are joined with length 2000, the middle record's bases
  // between them, and the middle record, clipped on both sides, gives an R edge 10000-12000. In
  // the split case 4000M at 1000 ends at 5000 and the hard-clipped record starts at read base
  // 4000, right after it.
  struct Case {
    const char* what;
    std::vector<Record> records;
    const char* signatures;
  } cases[] = {
      {"deletion", {{10000, "1000M500D1000M", false}}, "chr1\t11000\t+\tchr1\t11500\t-\t0\tS\n"},
      {"insertion", {{10000, "1000M500I1000M", false}}, "chr1\t11000\t+\tchr1\t11000\t-\t500\tS\n"},
      {"reverse deletion", {{10000, "1000M500D1000M", true}}, "chr1\t11000\t+\tchr1\t11500\t-\t0\tS\n"},
      {"split record, supplementary hard-clipped",
       {{1000, "4000M4000S", false}, {20000, "4000H4000M", false}},
       "chr1\t5000\t+\tchr1\t20000\t-\t0\tS\n"},
      {"bounded piece", {{1000, "30S100M30S", false}}, "chr1\t1000\t-\tchr1\t1100\t+\t100\tR\n"},
      {"piece open at one side", {{1000, "30S100M", false}}, ""},
      {"three records, every pair near on the read",
       {{1000, "1000M4000S", false}, {10000, "1000H2000M2000S", false}, {20000, "3000H2000M", false}},
       "chr1\t10000\t-\tchr1\t12000\t+\t2000\tR\n"
       "chr1\t12000\t+\tchr1\t20000\t-\t0\tS\n"
       "chr1\t2000\t+\tchr1\t10000\t-\t0\tS\n"
       "chr1\t2000\t+\tchr1\t20000\t-\t2000\tS\n"},
  };
  SvParam param;
  for (const Case& c : cases) {
    // Deques keep each TestRead at one address while later ones are added, so the pointers built
    // in its constructor stay valid for extractSegments.
    std::deque<TestRead> reads;
    std::deque<SvReadAlignment> records;
    for (const Record& r : c.records) {
      reads.emplace_back("read1", r.pos, r.cigar, r.reverse);
      SvReadAlignment a;
      // param.minSvSize sets where pieces are cut, as 25 did in the case above.
      ASSERT_TRUE(extractSegments(reads.back().read, 0, param.minSvSize, a)) << c.what;
      records.push_back(a);
    }
    std::deque<SvEdgeSignature> sigs;
    collectSignatures(records, param, sigs, nullptr);
    EXPECT_EQ(showSignatures(sigs, contigs), c.signatures) << c.what;
    // Every emitted edge keeps its breakends in order: by breakendBefore the second is never
    // before the first, whatever the read's strand.
    for (const SvEdgeSignature& s : sigs) EXPECT_FALSE(breakendBefore(s.bnds[1], s.bnds[0])) << c.what;
  }
}

// writeSignatureFile writes the signatures and, into a file named with ".align" added, the text
// passed last, unchanged; reading back gives the same edges in the same order with their read
// names, a '/' in a name included.
TEST(SvFiles, SignaturesAndCandidatesRoundTrip) {
  const SvContigs contigs = makeContigs({"chr1", "chr2"});
  std::deque<SvEdgeSignature> sigs(3);
  sigs[0].bnds[0] = {0, 100, true};
  sigs[0].bnds[1] = {1, 200, false};
  sigs[0].len = -7;
  sigs[0].split = true;
  sigs[0].readName = "read/1";
  sigs[1].bnds[0] = {1, 5, false};
  sigs[1].bnds[1] = {1, 5000, true};
  sigs[1].len = 4995;
  sigs[1].readName = "r2";
  sigs[2] = sigs[0];
  sigs[2].readName = "r3";
  TempDir dir;
  writeSignatureFile("RivaVaveZU", dir / "s.txt", sigs, contigs, "r\t0\n");
  EXPECT_EQ(readFile(dir / "s.txt.align"), "r\t0\n");
  std::deque<SvEdgeSignature> back;
  // The reader's stderr output is captured and dropped, so only the loaded values are checked.
  testing::internal::CaptureStderr();
  readSignatureFile("RivaVaveZU", dir / "s.txt", contigs, back);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(back.size(), sigs.size());
  for (size_t i = 0; i < sigs.size(); ++i) {
    EXPECT_TRUE(back[i].sameEdge(sigs[i])) << i;
    EXPECT_EQ(back[i].readName, sigs[i].readName);
  }
  std::deque<SVCandidateWithReads> cands(2);
  // Assigning through SvEdge& copies only the edge part of the signature (breakends, length and
  // split flag) into the candidate, leaving its support, bounds and reads at their defaults.
  static_cast<SvEdge&>(cands[0]) = sigs[0];
  cands[0].support = 4;
  cands[0].pos0Min = 90;
  cands[0].pos0Max = 110;
  cands[0].pos1Min = 190;
  cands[0].pos1Max = 210;
  // Names given as b, a are written sorted as "a,b"; the second candidate, left with its defaults,
  // writes zeros and an empty read column.
  cands[0].reads = {"b", "a"};
  static_cast<SvEdge&>(cands[1]) = sigs[1];
  testing::internal::CaptureStderr();
  writeCandidateFile("RivaVaveZU", dir / "c.txt", cands, contigs);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(dir / "c.txt"),
            "chr1\t100\t+\tchr2\t200\t-\t-7\tS\t4\t90\t110\t190\t210\ta,b\n"
            "chr2\t5\t-\tchr2\t5000\t+\t4995\tR\t0\t0\t0\t0\t0\t\n");
  // Reading back keeps support and the four position bounds, but the read-name column is not
  // loaded: reads stays empty.
  std::deque<SVCandidateWithReads> cback;
  readCandidateFile("RivaVaveZU", dir / "c.txt", contigs, cback);
  ASSERT_EQ(cback.size(), 2u);
  EXPECT_TRUE(cback[0].sameEdge(cands[0]));
  EXPECT_EQ(std::tie(cback[0].support, cback[0].pos0Min, cback[0].pos0Max, cback[0].pos1Min, cback[0].pos1Max),
            std::make_tuple(4, 90u, 110u, 190u, 210u));
  EXPECT_TRUE(cback[0].reads.empty());
}

TEST(SvFiles, BadLinesSkippedWithTheirMessage) {
  const SvContigs contigs = makeContigs({"chr1"});
  struct Case {
    const char* line;
    bool candidate;
    const char* message;  // empty: the line loads
  } cases[] = {
      {"chr1\t100\t+\tchr1\t200\t-\t0\tS\tread1\n", false, ""},
      {"chr1\t100\t+\tchr1\t200\t-\t0\tS\tread1", false, "Incomplete line (without EOL) for line 7"},
      {"chr1\t100\t+\tchr1\t200\t-\t0\tS\n", false, "parse candidate 7 failed due to columen size 8"},
      {"chr9\t100\t+\tchr1\t200\t-\t0\tS\tr\n", false, "Failed to parse tid0 for candidate 7"},
      {"chr1\t100\t+\tchrX\t200\t-\t0\tS\tr\n", false, "Failed to parse tid1 for candidate 7"},
      {"chr1\tabc\t+\tchr1\t200\t-\t0\tS\tr\n", false, "Line 7: bad position \"abc\""},
      {"chr1\t100\t+\tchr1\t200\t-\t1x\tS\tr\n", false, "Line 7: bad length \"1x\""},
      {"chr1\t100\t*\tchr1\t200\t-\t0\tS\tr\n", false, "Line 7: bad orientation \"*\""},
      {"chr1\t100\t+\tchr1\t200\t-\t0\tQ\tr\n", false, "Line 7: bad kind \"Q\""},
      {"chr1\t100\t+\tchr1\t200\t-\t0\tS\t3\t1\t2\t3\t4\t\n", true, ""},
      {"chr1\t100\t+\tchr1\t200\t-\t0\tS\t3\t1\t2\t3\n", true, "parse candidate 7 failed due to columen size 12"},
      {"chr1\t100\t+\tchr1\t200\t-\t0\tS\tthree\t1\t2\t3\t4\t\n", true, "Line 7: bad support or position bound"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    bool ok;
    if (c.candidate) {
      SVCandidateWithReads x;
      ok = parseCandidateLine(contigs, c.line, x, 7);
    } else {
      SvEdgeSignature x;
      ok = parseSignatureLine(contigs, c.line, x, 7);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // A line loads exactly when its case carries no message.
    EXPECT_EQ(ok, *c.message == '\0') << c.line;
    // find("") returns 0, so a case with an empty message passes this check whatever was printed.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.line << " said: " << err;
  }
}

// Distances are checked to 1e-9. A pair differing in kind (split or not) or in a breakend's
// orientation, or an insertion-like edge (one point, 500 bases) against a deletion-like one, is at
// 1000; close edges of one kind are near 0: 100 bases off at both ends gives 0.1, 250 off at both
// ends across two contigs 0.5, and pieces 300 and 500 off with lengths 2000 and 2100 give 2.8.
TEST(SvCluster, Distances) {
  SvParam param;
  const SvContigs contigs = makeContigs({"chr1", "chr2"});
  // The clusterer reads contigs and parameters through pointers, so both are declared first and
  // outlive cl; the third member is null.
  SvCluster cl{&contigs, &param, nullptr};
  auto edge = [](int32_t t0, uint32_t p0, bool f0, int32_t t1, uint32_t p1, bool f1, int32_t len, bool split) {
    SvEdge e;
    e.bnds[0] = {t0, p0, f0};
    e.bnds[1] = {t1, p1, f1};
    e.len = len;
    e.split = split;
    return e;
  };
  struct Case {
    const char* what;
    SvEdge x, y;
    double distance;
  } cases[] = {
      {"deletions 100 apart on both sides", edge(0, 1000, true, 0, 2000, false, 0, true),
       edge(0, 1100, true, 0, 2100, false, 0, true), 0.1},
      {"aligned pieces", edge(0, 1000, false, 0, 3000, true, 2000, false),
       edge(0, 1300, false, 0, 3500, true, 2100, false), 2.8},
      {"insertion-like and deletion-like", edge(0, 1000, true, 0, 1000, false, 500, true),
       edge(0, 1000, true, 0, 1100, false, 0, true), 1000},
      {"different kinds", edge(0, 1000, true, 0, 2000, false, 0, true),
       edge(0, 1000, true, 0, 2000, false, 0, false), 1000},
      {"different orientation", edge(0, 1000, true, 0, 2000, false, 0, true),
       edge(0, 1000, false, 0, 2000, false, 0, true), 1000},
      {"breakends on two contigs", edge(0, 1000, true, 1, 2000, false, 0, true),
       edge(0, 1250, true, 1, 2250, false, 0, true), 0.5},
  };
  for (const Case& c : cases) EXPECT_NEAR(cl.distance(c.x, c.y), c.distance, 1e-9) << c.what;
}

// cluster groups sorted signatures into candidates: support counts signatures and reads holds
// distinct names, so one read at one place three times gives support 3 with one name. Two a
// signatures 10 bases apart end up in different candidates, (2,2) and (1,1), while identical ones
// share one; two signatures alone give no candidate.
TEST(SvCluster, ReadsCountOnceAndNeverJoinTwice) {
  SvParam param;
  const SvContigs contigs = makeContigs({"chr1"});
  SvCluster cl{&contigs, &param, nullptr};
  // Each signature is a deletion-like split edge on contig 0 from p0 '+' to p1 '-'.
  auto sig = [](uint32_t p0, uint32_t p1, const char* name) {
    SvEdgeSignature s;
    s.bnds[0] = {0, p0, true};
    s.bnds[1] = {0, p1, false};
    s.split = true;
    s.readName = name;
    return s;
  };
  struct Case {
    const char* what;
    std::deque<SvEdgeSignature> sigs;
    std::vector<std::pair<int32_t, size_t>> supportAndNames;
  } cases[] = {
      {"three reads", {sig(1000, 2000, "a"), sig(1000, 2000, "b"), sig(1000, 2000, "c")}, {{3, 3}}},
      {"one read three times", {sig(1000, 2000, "a"), sig(1000, 2000, "a"), sig(1000, 2000, "a")}, {{3, 1}}},
      {"near, other reads", {sig(1000, 2000, "a"), sig(1010, 2010, "b"), sig(1020, 2020, "c")}, {{3, 3}}},
      {"near, one read on both", {sig(1000, 2000, "a"), sig(1000, 2000, "b"), sig(1010, 2010, "a")},
       {{2, 2}, {1, 1}}},
      {"too few", {sig(1000, 2000, "a"), sig(1000, 2000, "b")}, {}},
  };
  for (Case& c : cases) {
    // cluster takes its input in signatureBefore order, so each case is sorted first.
    std::sort(c.sigs.begin(), c.sigs.end(), signatureBefore);
    std::deque<SVCandidateWithReads> out;
    cl.cluster(c.sigs, out);
    std::vector<std::pair<int32_t, size_t>> got;
    // Each candidate is reduced to its support and its number of distinct read names.
    for (const SVCandidateWithReads& x : out) got.emplace_back(x.support, x.reads.size());
    EXPECT_EQ(got, c.supportAndNames) << c.what;
  }
}

// generateFromBnds looks for a copied piece whose two ends are each joined to one site: here the R
// candidate over source 50000-52000 with split edges from site 10000 '+' to 50000 and from 52000
// to site 10000 '-'. It appends one insertion candidate at the site, at 10000 on both sides, with
// the piece's 2000 bases as length and support 3, and returns how many it appended; a site on a
// non-primary contig gives none.
TEST(SvCluster, InsertionsRecoveredOnPrimaryContigs) {
  SvParam param;
  // A read with a copy of chrZ:50000-52000 inserted at 10000 of the first
  // contig aligns in three pieces: the copy and its two junctions.
  auto cands = [](int32_t site, int32_t source) {
    // Every candidate has the same three reads and bounds collapsed onto its breakends, so support
    // and positions carry over unchanged.
    std::deque<SVCandidateWithReads> c(3);
    auto set = [](SVCandidateWithReads& x, SvBreakend a, SvBreakend b, int32_t len, bool split) {
      x.bnds[0] = a;
      x.bnds[1] = b;
      x.len = len;
      x.split = split;
      x.reads = {"r1", "r2", "r3"};
      x.support = 3;
      x.pos0Min = x.pos0Max = a.pos;
      x.pos1Min = x.pos1Max = b.pos;
    };
    set(c[0], {source, 50000, false}, {source, 52000, true}, 2000, false);
    set(c[1], {site, 10000, true}, {source, 50000, false}, 0, true);
    set(c[2], {site, 10000, false}, {source, 52000, true}, 0, true);
    return c;
  };
  struct Case {
    std::vector<const char*> names;
    int32_t site, source;
    int32_t recovered;
  } cases[] = {
      {{"chr20", "chrZ"}, 0, 1, 1},
      {{"NC_000001.11", "NC_000002.12"}, 0, 1, 1},  // no primary name: all are primary
      {{"20", "chrUn_gl000220"}, 0, 1, 1},
      {{"20", "chrUn_gl000220"}, 1, 0, 0},  // the site on an alternate contig
  };
  for (const Case& c : cases) {
    const SvContigs contigs = makeContigs(c.names);
    SvCluster cl{&contigs, &param, nullptr};
    std::deque<SVCandidateWithReads> x = cands(c.site, c.source);
    // Messages from generateFromBnds are captured and dropped.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cl.generateFromBnds(x), c.recovered) << c.names[0] << " " << c.site;
    testing::internal::GetCapturedStderr();
    if (!c.recovered) continue;
    // The recovered candidate comes after the three given ones.
    ASSERT_EQ(x.size(), 4u);
    EXPECT_EQ(x[3].bnds[0], (SvBreakend{c.site, 10000, true}));
    EXPECT_EQ(x[3].bnds[1], (SvBreakend{c.site, 10000, false}));
    EXPECT_EQ(x[3].len, 2000);
    EXPECT_EQ(x[3].support, 3);
  }
}

// updateConsensus rewrites the consensus from the clips' votes at each position, each clip voting
// through its CIGAR against the consensus, and returns true only when the string changed. Two of
// three clips outvote one, and a bare base outvotes a lone insertion after it. Ties go to the
// allele first in a fixed order where letters compare as in strings (C before G, R before T), a
// deletion comes before a base, and a bare base before the same base with an insertion.
TEST(SvConsensus, MajorityAllelesPerPosition) {
  struct Case {
    const char* what;
    std::string consensus;
    std::vector<std::pair<std::string, std::string>> clips;  // bases, CIGAR against the consensus from 0
    std::string updated;
  } cases[] = {
      {"agreeing clips", "ACGT", {{"ACGT", "4M"}, {"ACGT", "4M"}}, "ACGT"},
      {"tie: first in key order", "AAAA", {{"AACA", "4M"}, {"AAGA", "4M"}}, "AACA"},
      {"two of three", "AAAA", {{"AAGA", "4M"}, {"AACA", "4M"}, {"AACA", "4M"}}, "AACA"},
      {"insertion after its matched base", "AAATT", {{"AAAGGTT", "3M2I2M"}}, "AAATGGT"},
      {"insertion in place of a deleted base", "AAATT", {{"AAAGGT", "3M2I1D1M"}}, "AAAGGT"},
      {"deleted position", "ACGT", {{"ACT", "2M1D1M"}, {"ACT", "2M1D1M"}}, "ACT"},
      {"tie: a deletion before a base", "AAAA", {{"AAA", "1M1D2M"}, {"ACAA", "4M"}}, "AAA"},
      {"tie: an insertion before a later base", "AAAA", {{"AAGGAA", "2M2I2M"}, {"AACA", "4M"}}, "AAAGGA"},
      {"tie: a base before itself with an insertion", "AAAA", {{"AAGGAA", "2M2I2M"}, {"AAAA", "4M"}}, "AAAA"},
      {"tie: another letter in string order", "AAAA", {{"AATA", "4M"}, {"AARA", "4M"}}, "AARA"},
      {"an insertion outvoted by the bare base", "AAAA", {{"AAGGAA", "2M2I2M"}, {"AAAA", "4M"}, {"AAAA", "4M"}},
       "AAAA"},
  };
  for (const Case& c : cases) {
    std::deque<TestRead> reads;
    std::vector<AlignedClip> clips;
    for (const auto& [bases, cigar] : c.clips) {
      // Each clip's bases live in their own TestRead; the read's one-operation CIGAR does not
      // vote, a.cigar does.
      reads.emplace_back("r", 0, "1M", false, 0, bases);
      AlignedClip a;
      a.read = &reads.back().read;
      // The clip spans every base of its read, so each case's CIGAR consumes exactly bases.size()
      // read bases: 3M2I2M takes all seven of AAAGGTT.
      a.beg = 0;
      a.end = int32_t(bases.size());
      Cigar cg(cigar);
      a.cigar.assign(cg.begin(), cg.end());
      clips.push_back(a);
    }
    std::string consensus = c.consensus;
    // A case whose expected string equals the starting one expects false.
    EXPECT_EQ(updateConsensus(consensus, clips), c.updated != c.consensus) << c.what;
    EXPECT_EQ(consensus, c.updated) << c.what;
  }
}

// clipSequence takes read bases [beg, end); with reverse it gives their reverse complement, a base
// outside ACGT becoming N: beg 2, end 7 takes AACGR and returns NCGTT, and beg equal to end gives
// "". alignToConsensus then places AACG at consensus 4-8 with four matches, no mismatch and no
// gap.
TEST(SvConsensus, ClipSequenceAndAlignment) {
  TestRead t("r", 0, "1M", false, 0, "GGAACGRTT");
  AlignedClip c;
  c.read = &t.read;
  c.beg = 2;
  c.end = 6;
  EXPECT_EQ(clipSequence(c), "AACG");
  c.reverse = true;
  EXPECT_EQ(clipSequence(c), "CGTT");
  c.end = 7;
  EXPECT_EQ(clipSequence(c), "NCGTT");
  c.end = 2;
  EXPECT_EQ(clipSequence(c), "");
  c.reverse = false;
  c.beg = 2;
  c.end = 6;
  alignToConsensus("TTTTAACGTTTT", c, 0);
  EXPECT_EQ(std::make_tuple(c.anchorBeg, c.anchorEnd, c.nMatch, c.nMismatch, c.nGap), std::make_tuple(4, 8, 4, 0, 0));
}

// A haplotype's leading gap moves behind its first matched base; other
// CIGARs stay as they are.
TEST(SvConsensus, LeadingIndelAnchored) {
  // anchorLeadingIndel moves one leading deletion or insertion behind a single matched base taken
  // from the following M: 5I95M becomes 1M5I94M, and a 1M after the gap is taken whole (3D1M20I4M
  // to 1M3D20I4M). Two leading gap operations, no leading gap, or a lone gap are returned
  // unchanged.
  const struct {
    const char* cigar;
    const char* expected;
  } cases[] = {
      {"1D299M", "1M1D298M"},     {"5I95M", "1M5I94M"},      {"3D1M20I4M", "1M3D20I4M"},
      {"2I1M", "1M2I"},           {"4D10M2D6M", "1M4D9M2D6M"}, {"300M", "300M"},
      {"2I3D10M", "2I3D10M"},     {"10M5D", "10M5D"},        {"7I", "7I"},
  };
  for (const auto& c : cases) EXPECT_EQ(cigarToString(anchorLeadingIndel(Cigar(c.cigar))), c.expected) << c.cigar;
}

// The banded aligner gives the thread's full engine's result, with the rows
// filled 16, 8 or one cell at a time and with tracebacks kept whole, a
// stretch of rows at a time, or the last rows whole and the rows before in
// stretches: the band is
// also forced narrow, so that wandering paths make it widen; one-sided clips,
// a shifted repeat, paths leaving the corners' diagonals and unrelated pairs
// (left to the full engine in the end) are among the cases.
TEST(SvBandedAlign, SameAsTheFullEngine) {
  // A fixed seed makes every random sequence, and so every case, the same on each run.
  std::mt19937 rng(41);
  auto randomBases = [&rng](size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  };
  // A copy with substitutions and 1-3 base indels at the given rate.
  auto mutate = [&rng](const std::string& s, double rate) {
    // Each base is, with probability rate/3 each, replaced by a random base (possibly itself),
    // followed by one to three copies of one random base, or dropped with up to two following
    // bases; otherwise it is kept.
    std::string out;
    std::uniform_real_distribution<double> u(0, 1);
    for (size_t i = 0; i < s.size(); ++i) {
      const double x = u(rng);
      if (x < rate / 3) {
        out += "ACGT"[rng() % 4];
      } else if (x < 2 * rate / 3) {
        out += s[i] + std::string(1 + rng() % 3, "ACGT"[rng() % 4]);
      } else if (x < rate) {
        // The base at i is not copied and i skips 0 to 2 more, so one to three bases go.
        i += rng() % 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  const std::string base = randomBases(1500), other = randomBases(1400);
  // The 11-base unit is appended until the string reaches at least 1200 bases: 1210, 110 copies.
  std::string repeat;
  while (repeat.size() < 1200) repeat += "ACGTTGCAAGT";
  // Where no base of the reference is a C, a run of inserted Cs is aligned
  // best as one long gap: gaps opened many cells back along a row.
  std::string noC = base;
  // Every C at 600-799 becomes G, so the 100 Cs inserted at 700 below match nothing nearby.
  for (size_t i = 600; i < 800; ++i)
    if (noC[i] == 'C') noC[i] = 'G';
  struct Case {
    const char* what;
    std::string ref, alt;
    int32_t mode;
    // kStart and kEnd cases pair the reference with a copy of only its start or only its end.
    sv::BandAnchor anchor;
  } cases[] = {
      {"few errors", base, mutate(base, 0.02), 1, sv::BandAnchor::kBothEnds},
      {"few errors, free ends", base, mutate(base, 0.02), 0, sv::BandAnchor::kBothEnds},
      {"many errors", base, mutate(base, 0.12), 0, sv::BandAnchor::kBothEnds},
      {"insertion in the middle", base, base.substr(0, 700) + randomBases(300) + base.substr(700), 1,
       sv::BandAnchor::kBothEnds},
      {"long insertion in a row", noC, noC.substr(0, 700) + std::string(100, 'C') + noC.substr(700), 1,
       sv::BandAnchor::kBothEnds},
      {"deletion in the middle", base, mutate(base.substr(0, 500) + base.substr(900), 0.01), 0,
       sv::BandAnchor::kBothEnds},
      {"deletion then insertion: the path leaves the corners' diagonals", base,
       base.substr(0, 300) + base.substr(600, 600) + randomBases(300) + base.substr(1200), 1,
       sv::BandAnchor::kBothEnds},
      {"start of the reference only", base, mutate(base.substr(0, 400), 0.02), 0, sv::BandAnchor::kStart},
      {"end of the reference only", base, mutate(base.substr(1000), 0.02), 0, sv::BandAnchor::kEnd},
      {"end only, yet from the start", base, base.substr(0, 400), 0, sv::BandAnchor::kEnd},
      {"tandem repeat, shifted", repeat, repeat.substr(55) + repeat.substr(0, 55), 0, sv::BandAnchor::kBothEnds},
      {"unrelated", base, other, 0, sv::BandAnchor::kBothEnds},
      {"unrelated, end to end", base, other, 1, sv::BandAnchor::kBothEnds},
  };
  // The first value of each is the match score, read back as p->match below; kClip scores clips
  // and kHap haplotypes.
  static const SMITHWATERMAN::SWParameters kClip(1, -4, -6, -1), kHap(4, -3, -50, -1);
  // Each test setter returns the value it replaces, so the defaults are saved here and put back at
  // the end; left changed, they would carry into later tests.
  const int32_t usual = sv::setInitialBandForTesting(4);
  const int32_t rowLanes = sv::setRowLanesForTesting(16);
  const size_t wholeUpTo = sv::setStretchedTracebackForTesting(0);
  // Seven settings: the usual band or a half width of 4, rows of 16, 8 or 1 cells, and a traceback
  // threshold of the usual value, 0 for stretches throughout, or 2048, which the message below
  // names last rows whole.
  for (auto [halfWidth, lanes, keptWhole] :
       {std::tuple{usual, 16, wholeUpTo}, {4, 16, wholeUpTo}, {4, 8, wholeUpTo}, {4, 1, wholeUpTo},
        {usual, 16, size_t(0)}, {4, 8, size_t(0)}, {4, 16, size_t(2048)}}) {
    sv::setInitialBandForTesting(halfWidth);
    sv::setRowLanesForTesting(lanes);
    sv::setStretchedTracebackForTesting(keptWhole);
    for (const Case& c : cases)
      for (const SMITHWATERMAN::SWParameters* p : {&kClip, &kHap}) {
        // Free ends are taken on the band's word (a path off it is not ruled
        // out), and only clips, with their scoring, are aligned so.
        if (c.mode == SMITHWATERMAN::SW_CLIP_ENDS && p == &kHap) continue;
        Cigar full, banded;
        SMITHWATERMAN::SWResult fr(&full), br(&banded);
        // The full engine gives the expected result; alignBanded must match its CIGAR, score,
        // offset and both end positions exactly.
        SMITHWATERMAN::SWPairwiseAlignment(c.mode)
            .align(fr, c.ref.data(), int32_t(c.ref.size()), c.alt.data(), int32_t(c.alt.size()), *p);
        sv::alignBanded(br, c.ref.data(), int32_t(c.ref.size()), c.alt.data(), int32_t(c.alt.size()), *p, c.mode,
                        c.anchor);
        const std::string what = std::string(c.what) + ", half width " + std::to_string(halfWidth) +
                                 ", match " + std::to_string(p->match) + ", rows of " + std::to_string(lanes) +
                                 (keptWhole == 0           ? ", traced in stretches"
                                  : keptWhole < wholeUpTo ? ", last rows whole, the rest in stretches"
                                                          : "");
        EXPECT_EQ(cigarToString(banded), cigarToString(full)) << what;
        EXPECT_EQ(std::make_tuple(br.score, br.offset, br.refEnd, br.altEnd),
                  std::make_tuple(fr.score, fr.offset, fr.refEnd, fr.altEnd))
            << what;
      }
  }
  // Restores the three saved settings.
  sv::setInitialBandForTesting(usual);
  sv::setRowLanesForTesting(rowLanes);
  sv::setStretchedTracebackForTesting(wholeUpTo);
}

// Pairs of more than 16M cells that no band settles: the band over the whole
// matrix gives the full engine's alignment there too (its traceback a mapping
// of its own, given back after the pair), then a small pair reuses the
// thread's kept one.
TEST(SvBandedAlign, LargePairsSameAsTheFullEngine) {
  // 4300 by 4200 bases is 18,060,000 cells, above 16M (16,777,216), and similar, 4500 bases, gives
  // 19,350,000; the last pair, 300 bases, is 1,290,000 and runs after the large ones on the same
  // thread.
  std::mt19937 rng(43);
  auto randomBases = [&rng](size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  };
  const std::string ref = randomBases(4300), unrelated = randomBases(4200);
  std::string similar = ref.substr(0, 2000) + randomBases(200) + ref.substr(2000);
  // Every 97th base from 7 on is changed (A to C, anything else to A), so similar differs from ref
  // by scattered mismatches besides the 200 inserted bases.
  for (size_t i = 7; i < similar.size(); i += 97) similar[i] = similar[i] == 'A' ? 'C' : 'A';
  struct Case {
    const char* what;
    // Held by reference to the local ref, which lives through the loop.
    const std::string& ref;
    std::string alt;
    int32_t mode;
  } cases[] = {
      {"unrelated, free ends", ref, unrelated, 0},
      {"unrelated, end to end", ref, unrelated, 1},
      {"similar, end to end", ref, similar, 1},
      {"small pair after them", ref, ref.substr(100, 300), 0},
  };
  static const SMITHWATERMAN::SWParameters kClip(1, -4, -6, -1), kHap(4, -3, -50, -1);
  for (const Case& c : cases) {
    // End-to-end pairs use haplotype scoring, free-end pairs clip scoring.
    const SMITHWATERMAN::SWParameters& p = c.mode == 1 ? kHap : kClip;
    Cigar full, banded;
    SMITHWATERMAN::SWResult fr(&full), br(&banded);
    SMITHWATERMAN::SWPairwiseAlignment(c.mode)
        .align(fr, c.ref.data(), int32_t(c.ref.size()), c.alt.data(), int32_t(c.alt.size()), p);
    // Called without an anchor, so the default one applies.
    sv::alignBanded(br, c.ref.data(), int32_t(c.ref.size()), c.alt.data(), int32_t(c.alt.size()), p, c.mode);
    EXPECT_EQ(cigarToString(banded), cigarToString(full)) << c.what;
    EXPECT_EQ(std::make_tuple(br.score, br.offset, br.refEnd, br.altEnd),
              std::make_tuple(fr.score, fr.offset, fr.refEnd, fr.altEnd))
        << c.what;
  }
}

// A clip is left unaligned only when the full engine's alignment has fewer
// matched bases than asked; otherwise it gets that very alignment.  Unrelated
// and reversed clips are ruled out at the clustering's 95%.
TEST(SvBandedAlign, RuledOutOnlyWithFewerMatches) {
  std::mt19937 rng(7);
  auto randomBases = [&rng](size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  };
  // close has every 97th base from 50 changed, 12 in all, then two bases erased at 600, none of
  // them changed: 1198 bases.
  const std::string base = randomBases(1200);
  std::string close = base, reversed(base.rbegin(), base.rend());
  for (size_t i = 50; i < close.size(); i += 97) close[i] = close[i] == 'A' ? 'C' : 'A';
  close.erase(600, 2);
  struct Case {
    const char* what;
    std::string alt;
    bool ruledOutAt95;
  } cases[] = {
      {"one base in 97 changed, two deleted", close, false},
      {"unrelated", randomBases(1180), true},
      {"reversed", reversed, true},
      {"a third replaced", base.substr(0, 800) + randomBases(400), true},
  };
  static const SMITHWATERMAN::SWParameters kClip(1, -4, -6, -1);
  for (const Case& c : cases) {
    Cigar full;
    SMITHWATERMAN::SWResult fr(&full);
    SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::SW_GLOBAL)
        .align(fr, base.data(), int32_t(base.size()), c.alt.data(), int32_t(c.alt.size()), kClip);
    // Matches count only M positions whose bases are equal; i and j follow reference and alt
    // through each operation.
    int32_t matches = 0;
    for (size_t e = 0, i = 0, j = 0; e < full.size(); ++e) {
      const uint32_t op = Cigar::getOp(full[e]), n = Cigar::getLength(full[e]);
      for (uint32_t k = 0; k < n && op == CIGAR_M; ++k) matches += base[i + k] == c.alt[j + k];
      if (Cigar::consumesReference(op)) i += n;
      if (Cigar::consumesQuery(op)) j += n;
    }
    // 95% of the longer sequence, rounded up: ceil(0.95 * 1200) = 1140 in every case, as no alt is
    // longer than base's 1200.
    const int32_t at95 = int32_t(std::ceil(0.95 * double(std::max(base.size(), c.alt.size()))));
    // At exactly the full engine's match count the pair must be aligned, one more must rule it
    // out, and at95 may go either way by the checks below.
    for (int32_t minMatches : {matches, matches + 1, at95}) {
      Cigar banded;
      SMITHWATERMAN::SWResult br(&banded);
      const bool aligned = sv::alignBandedUnlessFewerMatches(br, base.data(), int32_t(base.size()), c.alt.data(),
                                                            int32_t(c.alt.size()), kClip, minMatches);
      const std::string what = std::string(c.what) + ", at least " + std::to_string(minMatches) + " of " +
                               std::to_string(matches) + " matches";
      // Ruled out means fewer matches than asked and an empty CIGAR.
      if (!aligned) {
        EXPECT_LT(matches, minMatches) << what;
        EXPECT_TRUE(banded.empty()) << what;
        continue;
      }
      // Otherwise the alignment is the full engine's, CIGAR and score.
      EXPECT_EQ(cigarToString(banded), cigarToString(full)) << what;
      EXPECT_EQ(br.score, fr.score) << what;
    }
    Cigar banded;
    SMITHWATERMAN::SWResult br(&banded);
    // At 95% the outcome follows the case's flag: only the close copy is aligned.
    EXPECT_EQ(sv::alignBandedUnlessFewerMatches(br, base.data(), int32_t(base.size()), c.alt.data(),
                                                int32_t(c.alt.size()), kClip, at95),
              !c.ruledOutAt95)
        << c.what;
  }
}

// With free ends, a clip wanted only when it matches (95% of its bases
// matched, no gap or clipped end over 10 bases) gets alignBanded's very
// alignment (the full engine's where wanted), or none when that alignment is
// not wanted; the clips of another allele and unrelated ones are ruled out
// before the whole matrix.  A clip about as long as its consensus has every
// path with enough matches in the first band, whose best path then settles
// it: taken when it keeps clear of the edges, else ruled out unless wanted
// or one of several equal ends.
TEST(SvBandedAlign, FreeEndsAlignedAsAlignBandedOrUnwanted) {
  std::mt19937 rng(11);
  auto randomBases = [&rng](size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
  };
  // s with a base changed every `every` bases from `first` on.
  auto changed = [](std::string s, size_t first, size_t every) {
    // s is taken by value, so each call changes its own copy: every `every`-th base from `first`
    // flips between G and T, any other base becoming G.
    for (size_t i = first; i < s.size(); i += every) s[i] = s[i] == 'G' ? 'T' : 'G';
    return s;
  };
  const std::string consensus = randomBases(1500), inserted = randomBases(60), foreignTail = randomBases(200),
                    unrelated = randomBases(1200), shortOne = randomBases(300);
  // The consensus from 300 on (1200 bases) with every 83rd base changed from 25, then three bases
  // erased at 500: 1197 bases.
  std::string closeEnd = changed(consensus.substr(300), 25, 83);
  closeEnd.erase(500, 3);
  // Matching, yet its path drifts past every band tried: left to the whole matrix.
  std::string drifting = consensus.substr(0, 1200);
  // One base erased at 1180, 1160, down to 20: 59 in all, each moving the path one diagonal
  // further; erasing from the back keeps the earlier indices in place.
  for (size_t i = 1180; i >= 20; i -= 20) drifting.erase(i, 1);
  // Ten bases inserted, then ten deleted: the path reaches ten diagonals off
  // the first band's centre, near its edge.
  const std::string outAndBack = shortOne.substr(0, 100) + randomBases(10) + shortOne.substr(100, 100) +
                                 shortOne.substr(210);
  struct Case {
    const char* what;
    const std::string& ref;
    std::string clip;
    sv::BandAnchor anchor;
    bool aligned;  // at the usual band
  } cases[] = {
      {"close copy of the start", consensus, changed(consensus.substr(0, 1200), 40, 89), sv::BandAnchor::kStart, true},
      {"close copy of the end, 3 bases deleted", consensus, closeEnd, sv::BandAnchor::kEnd, true},
      {"59 single bases deleted along it", consensus, drifting, sv::BandAnchor::kStart, true},
      {"another allele: 60 bases inserted", consensus,
       consensus.substr(0, 400) + inserted + consensus.substr(400, 800), sv::BandAnchor::kStart, false},
      {"another allele: 300 bases deleted", consensus, consensus.substr(0, 300) + consensus.substr(600, 900),
       sv::BandAnchor::kStart, false},
      // Settled by the first band: aligned, though not wanted.
      {"a foreign tail of 200 bases", consensus, consensus.substr(0, 1000) + foreignTail, sv::BandAnchor::kStart, true},
      {"unrelated", consensus, unrelated, sv::BandAnchor::kStart, false},
      {"whole consensus, a close copy", shortOne, changed(shortOne, 30, 61), sv::BandAnchor::kBothEnds, true},
      {"whole consensus, 60 bases inserted", shortOne,
       shortOne.substr(0, 150) + randomBases(60) + shortOne.substr(150, 90), sv::BandAnchor::kBothEnds, false},
      {"whole consensus, 10 bases inserted then 10 deleted", shortOne, outAndBack, sv::BandAnchor::kBothEnds, true},
      // Its last five bases are inserted or deleted and clipped at equal
      // scores: two end cells of the best score, so no band rules it out.
      {"whole consensus, 10 bases out and back, 3 changed, a foreign end", shortOne,
       changed(outAndBack.substr(0, 295) + "TTTTT", 20, 97), sv::BandAnchor::kBothEnds, true},
  };
  static const SMITHWATERMAN::SWParameters kClip(1, -4, -6, -1);
  // A wanted alignment is non-empty, its M bases equal the reference (inside it) for at least 95%
  // of the clip's length, and every other operation, gaps and clips alike, is at most 10 long; a
  // negative offset is read as 0.
  auto wantedIn = [](const std::string& ref, const std::string& clip, const SMITHWATERMAN::SWResult& r) {
    int32_t matches = 0, longest = 0;
    size_t i = size_t(std::max(r.offset, 0)), j = 0;
    for (uint32_t e : *r.cigar) {
      const uint32_t op = Cigar::getOp(e), n = Cigar::getLength(e);
      if (op == CIGAR_M)
        for (uint32_t k = 0; k < n; ++k) matches += i + k < ref.size() && ref[i + k] == clip[j + k];
      else
        longest = std::max(longest, int32_t(n));
      if (Cigar::consumesReference(op)) i += n;
      if (Cigar::consumesQuery(op)) j += n;
    }
    return !r.cigar->empty() && longest <= 10 && double(matches) >= 0.95 * double(clip.size());
  };
  // usual holds the previous band, restored at the end; the loop below sets the band for each run.
  const int32_t usual = sv::setInitialBandForTesting(16);
  for (const Case& c : cases) {
    const int32_t n = int32_t(c.ref.size()), m = int32_t(c.clip.size());
    Cigar full;
    SMITHWATERMAN::SWResult fr(&full);
    // The full engine's free-end alignment, with which alignBanded's must agree wherever that is
    // wanted.
    SMITHWATERMAN::SWPairwiseAlignment(SMITHWATERMAN::SW_CLIP_ENDS)
        .align(fr, c.ref.data(), n, c.clip.data(), m, kClip);
    for (int32_t halfWidth : {usual, 4}) {
      sv::setInitialBandForTesting(halfWidth);
      // 95% of the clip's length rounded up: a 1200-base clip needs 1140.
      const int32_t minMatches = int32_t(std::ceil(0.95 * double(m)));
      Cigar plain, banded;
      SMITHWATERMAN::SWResult pr(&plain), br(&banded);
      sv::alignBanded(pr, c.ref.data(), n, c.clip.data(), m, kClip, SMITHWATERMAN::SW_CLIP_ENDS, c.anchor);
      const std::string what = std::string(c.what) + ", half width " + std::to_string(halfWidth);
      // alignBandedIfWanted gets the same wanted rule used to judge the results here.
      const bool aligned =
          sv::alignBandedIfWanted(br, c.ref.data(), n, c.clip.data(), m, kClip, c.anchor, minMatches,
                                  [&](const SMITHWATERMAN::SWResult& r) { return wantedIn(c.ref, c.clip, r); });
      // A wanted alignment from alignBanded must be the full engine's, whatever band it started
      // from.
      if (wantedIn(c.ref, c.clip, pr)) {
        EXPECT_EQ(cigarToString(plain), cigarToString(full)) << what;
        EXPECT_EQ(std::make_tuple(pr.score, pr.offset, pr.refEnd, pr.altEnd),
                  std::make_tuple(fr.score, fr.offset, fr.refEnd, fr.altEnd))
            << what;
      }
      // The expected outcome is fixed only at the usual band; at half width 4 only the rules below
      // apply.
      if (halfWidth == usual) {
        EXPECT_EQ(aligned, c.aligned) << what;
      }
      // Refusing is allowed only where alignBanded's own alignment is not wanted, and leaves the
      // CIGAR empty.
      if (!aligned) {
        EXPECT_FALSE(wantedIn(c.ref, c.clip, pr)) << what;
        EXPECT_TRUE(banded.empty()) << what;
        continue;
      }
      // Anything aligned is exactly alignBanded's result.
      EXPECT_EQ(cigarToString(banded), cigarToString(plain)) << what;
      EXPECT_EQ(std::make_tuple(br.score, br.offset, br.refEnd, br.altEnd),
                std::make_tuple(pr.score, pr.offset, pr.refEnd, pr.altEnd))
          << what;
    }
  }
  sv::setInitialBandForTesting(usual);
}

// formatCalledRecord renders a called candidate as one VCF line or refuses it. For a deletion POS
// is the 1-based place after the '+' breakend (1000 to 1001), REF the 500 reference bases
// 1000-1499, ALT the consensus, SVLEN ALT's length minus REF's (20 - 500 = -480), AF the alternate
// depth over the total (12 of 20 = 0.600); GT is 0/1 with reference depth and 1/1 without.
TEST(SvRecords, WrittenLines) {
  TempDir dir;
  // chr1: 6000 bases, base 4999 (0-based) a T; chr2: 8000 bases.
  std::string c1(6000, 'A'), c2(8000, 'C');
  // Bases 1000-1499 cycle through ACGT, so a REF taken from them shows where it was cut.
  for (size_t i = 1000; i < 1500; ++i) c1[i] = "ACGT"[i % 4];
  // The base before the '+' breakend at 5000, which becomes that breakend's REF at POS 5000.
  c1[4999] = 'T';
  writeFile(dir / "ref.fa", ">chr1\n" + c1 + "\n>chr2\n" + c2 + "\n");
  // Each index line gives a contig's length, the byte offset of its bases, bases per line and
  // bytes per line: chr1's bases start after ">chr1\n" at 6, chr2's after chr1's 6001 bytes and
  // ">chr2\n", at 6013.
  writeFile(dir / "ref.fa.fai", "chr1\t6000\t6\t6000\t6001\nchr2\t8000\t6013\t8000\t8001\n");
  FAHandle fa((dir / "ref.fa").c_str());
  SvContigs contigs = makeContigs({"chr1", "chr2"});
  SvParam param;
  // alleleDepths lists the reference depth first, then one per consensus.
  auto rec = [](SvBreakend a, SvBreakend b, std::vector<std::string> cons, std::vector<int32_t> depths) {
    SVCalledCandidate r;
    r.bnds[0] = a;
    r.bnds[1] = b;
    r.split = true;
    r.consensuses = std::move(cons);
    r.alleleDepths = std::move(depths);
    return r;
  };
  const std::string twenty(20, 'G');
  // Refused: alleles of 1990 and 2010 bases over a 2000-base span, an AF of 1 in 20, or one
  // supporting read; an AF of 1 in 4 passes. Two alternates get AF 5 of 12 = 0.417 each, one SVLEN
  // each (20 - 500 and 2 - 500) and GT 1/2.
  struct Case {
    const char* what;
    SVCalledCandidate r;
    std::string line;  // empty: not written
  } cases[] = {
      {"deletion", rec({0, 1000, true}, {0, 1500, false}, {twenty}, {8, 12}),
       "chr1\t1001\t.\t" + c1.substr(1000, 500) + "\t" + twenty +
           "\t60\t.\tSVTYPE=DEL;SVLEN=-480;AF=0.600;END=1500\tGT:AD\t0/1:8,12"},
      // POS is REF's own position; the mate's, in brackets, 1-based too.
      {"breakend, '+' first", rec({0, 5000, true}, {1, 7000, false}, {"AC"}, {0, 9}),
       "chr1\t5000\t.\tT\tTAC[chr2:7001[\t60\t.\tSVTYPE=BND;SVLEN=1;AF=1.000;END=5000\tGT:AD\t1/1:0,9"},
      {"breakend, '-' first", rec({0, 5000, false}, {1, 7000, true}, {""}, {0, 9}),
       "chr1\t5001\t.\tA\t]chr2:7000]A\t60\t.\tSVTYPE=BND;SVLEN=-1;AF=1.000;END=5001\tGT:AD\t1/1:0,9"},
      {"insertion at one point stays a breakend", rec({0, 3000, true}, {0, 3000, false}, {std::string(30, 'C')}, {0, 5}),
       "chr1\t3000\t.\tA\tA" + std::string(30, 'C') + "[chr1:3001[\t60\t.\tSVTYPE=INS;SVLEN=29;AF=1.000;END=3000\tGT:AD\t1/1:0,5"},
      {"small difference", rec({0, 1000, true}, {0, 3000, false}, {std::string(1990, 'A'), std::string(2010, 'A')}, {2, 2, 2}), ""},
      {"low fraction", rec({0, 1000, true}, {0, 1500, false}, {twenty}, {19, 1}), ""},
      {"low depth", rec({0, 1000, true}, {0, 1500, false}, {twenty}, {0, 1}), ""},
      {"fraction 0.25 passes", rec({0, 1000, true}, {0, 1500, false}, {twenty}, {3, 1}),
       "chr1\t1001\t.\t" + c1.substr(1000, 500) + "\t" + twenty +
           "\t60\t.\tSVTYPE=DEL;SVLEN=-480;AF=0.250;END=1500\tGT:AD\t0/1:3,1"},
      {"two alternate alleles", rec({0, 1000, true}, {0, 1500, false}, {twenty, "GG"}, {2, 5, 5}),
       "chr1\t1001\t.\t" + c1.substr(1000, 500) + "\t" + twenty +
           ",GG\t60\t.\tSVTYPE=DEL;SVLEN=-480,-498;AF=0.417,0.417;END=1500\tGT:AD\t1/2:2,5,5"},
  };
  for (const Case& c : cases) {
    SvRecordText text;
    // text is fresh for each case; a refused record leaves its line empty.
    const bool written = formatCalledRecord(c.r, param, contigs, &fa, text);
    EXPECT_EQ(written, !c.line.empty()) << c.what;
    EXPECT_EQ(text.line, c.line) << c.what;
  }
  // A phased record: haplotypes counted from 1 (phase mode 3).
  SVCalledCandidate p = rec({0, 1000, true}, {0, 1500, false}, {twenty}, {8, 12});
  // With phase mode 3 FORMAT gains PID, the phase set, and PGT, here 1|0 for allele haplotypes
  // {0,2} and {1}.
  p.phaseMode = 3;
  p.phaseSet = "chr1_900_1600";
  p.alleleHaplotypes = {{0, 2}, {1}};
  SvRecordText text;
  ASSERT_TRUE(formatCalledRecord(p, param, contigs, &fa, text));
  EXPECT_EQ(text.line.substr(text.line.find("GT:")), "GT:AD:PID:PGT\t0/1:8,12:chr1_900_1600:1|0");
  // Debug runs number clusters and calls.
  param.debug = 1;
  // Records written with debug set gain CID and RID after END, from clusterId and recordId.
  p.clusterId = 70002;
  p.recordId = 1;
  // text is reused from the phased record, so the line is checked by search.
  ASSERT_TRUE(formatCalledRecord(p, param, contigs, &fa, text));
  EXPECT_NE(text.line.find(";END=1500;CID=70002;RID=1\t"), std::string::npos);
}

// isLocalCandidate takes a '+' then '-' pair on one contig as local when it is closer than the
// maximum (20000) or its read length is above it: 20000 apart is not local, but with 20001 read
// bases it is. The pair across two contigs and the pair of two '+' ends are not local.
TEST(SvCallStage, LocalCandidatesAndGroupCuts) {
  SvEdge e;
  struct Case {
    SvBreakend a, b;
    int32_t len;
    bool local;
  } cases[] = {
      {{0, 1000, true}, {0, 2000, false}, 0, true},
      {{0, 1000, true}, {0, 1000, false}, 500, true},
      {{0, 1000, true}, {0, 21000, false}, 0, false},       // as far as max_sv_size
      {{0, 1000, true}, {0, 21000, false}, 20001, true},    // more read bases than that
      {{0, 1000, true}, {1, 2000, false}, 0, false},
      {{0, 1000, true}, {0, 2000, true}, 0, false},
  };
  for (const Case& c : cases) {
    e.bnds[0] = c.a;
    e.bnds[1] = c.b;
    e.len = c.len;
    EXPECT_EQ(isLocalCandidate(e, 20000), c.local) << c.a.pos << "-" << c.b.pos << " " << c.len;
  }
  // Members with widened regions [0,3000) [2000,5000) [9000,12000): the
  // weakest overlap is between the second and the third.
  std::vector<int64_t> ends{3000, 5000, 12000}, starts{0, 2000, 9000}, gaps{3000 - 2000, 5000 - 9000, 0};
  std::vector<int32_t> cuts;
  splitGroup(10000, 1000, ends, starts, gaps, 0, 3, cuts);
  EXPECT_EQ(cuts, std::vector<int32_t>{2});
  cuts.clear();
  splitGroup(20000, 1000, ends, starts, gaps, 0, 3, cuts);
  EXPECT_TRUE(cuts.empty());
}

// loadCandidates keeps a candidate when at least one breakend is on a primary contig:
// chrUn_gl000220 and the HLA contig are not primary, so (2,3) and (3,3) are dropped while (0,2)
// and (2,1) stay.
TEST(SvCallStage, CandidatesOffPrimaryContigsDropped) {
  SvParam param;
  const SvContigs contigs = makeContigs({"chr1", "chr2", "chrUn_gl000220", "HLA-A*01:01:01:01"});
  struct Case {
    int32_t t0, t1;
    bool kept;
  } cases[] = {{0, 0, true}, {0, 2, true}, {2, 1, true}, {2, 3, false}, {3, 3, false}};
  for (const Case& c : cases) {
    std::deque<SVCandidateWithReads> cands(1);
    cands[0].bnds[0] = {c.t0, 100, true};
    cands[0].bnds[1] = {c.t1, 200, false};
    cands[0].split = true;
    // A fresh caller for each case, so candidates holds only that case's.
    SvCaller caller(param, contigs, nullptr, nullptr, nullptr);
    caller.loadCandidates(cands);
    EXPECT_EQ(caller.candidates.size(), c.kept ? 1u : 0u) << c.t0 << " " << c.t1;
  }
  // "NC_000001.11" and "NC_000002.12": no short name, so every contig counts.
  const SvContigs refseq = makeContigs({"NC_000001.11", "NC_000002.12"});
  std::deque<SVCandidateWithReads> cands(1);
  cands[0].bnds[0] = {0, 100, true};
  cands[0].bnds[1] = {1, 200, false};
  SvCaller caller(param, refseq, nullptr, nullptr, nullptr);
  caller.loadCandidates(cands);
  EXPECT_EQ(caller.candidates.size(), 1u);
}

// readOffsetAtBreakend gives the read offset at a reference position, reached from the left for
// '+' and from the right for '-': 1050 in a 100M at 1000 is offset 50 either way. A clip on the
// side it is reached from fails, as does offset 0, while a clip continuing past the breakend, a
// hard clip there, or a position inside a deletion give an offset.
TEST(SvReadTests, PositionsAndSequencesAtBreakends) {
  struct Offset {
    const char* cigar;
    uint32_t refPos;
    bool forward;
    int32_t offset;  // -1: false
  } offsets[] = {
      {"100M", 1050, true, 50},         {"100M", 1050, false, 50},
      {"20S100M", 1050, true, -1},      // a leading clip in the window: not from the left
      {"20S100M", 1050, false, 70},     {"100M30S", 1050, false, -1},
      {"100M30S", 1100, true, 100},     // the clip continues the read past the breakend
      {"50M20D50M", 1060, true, 60},    // inside a deletion, from the left
      {"50M20D50M", 1060, false, 40},   // and from the right
      {"100M50H", 1100, true, 100},     // hard-clipped right at the breakend
      {"30H100M", 1000, false, 30},     // offsets count the leading hard clip
      {"100M", 1000, true, -1},         // offset 0 is no place inside the read
  };
  for (const Offset& o : offsets) {
    // The stored bases: every base the CIGAR walks but the hard-clipped.
    int64_t stored = 0;
    for (uint32_t e : Cigar(o.cigar))
      if (Cigar::consumesQuery(Cigar::getOp(e))) stored += Cigar::getLength(e);
    TestRead t("r", 1000, o.cigar, false, 0, std::string(size_t(stored), 'A'));
    // read.end is set from the reference length: 50M20D50M at 1000 ends at 1120.
    t.read.end = 1000 + int32_t(Cigar(o.cigar).getReferenceLength());
    int32_t off = -1;
    // off holds a result only when got is true; the check reads -1 otherwise.
    const bool got = readOffsetAtBreakend(t.read, o.refPos, o.forward, off);
    EXPECT_EQ(got ? off : -1, o.offset) << o.cigar << " at " << o.refPos << (o.forward ? " +" : " -");
  }
  // readSequence over AACCGGTR at position 4: four bases before give AACC and after GGTR; with
  // reverse the other side is taken and reverse-complemented, R becoming N, so before gives NACC
  // and after GGTT. Length 0 gives "", while five bases before 4 or a negative length fail.
  TestRead t("r", 0, "8M", false, 0, "AACCGGTR");
  struct Seq {
    int32_t pos, len;
    bool after, reverse;
    const char* bases;  // null: false
  } seqs[] = {
      {4, 4, false, false, "AACC"}, {4, 4, true, false, "GGTR"}, {4, 4, false, true, "NACC"},
      {4, 4, true, true, "GGTT"},   {4, 0, true, false, ""},     {4, 5, false, false, nullptr},
      {4, -1, true, false, nullptr},
  };
  for (const Seq& q : seqs) {
    std::string out;
    const bool got = readSequence(t.read, q.pos, q.len, q.after, q.reverse, out);
    EXPECT_EQ(got, q.bases != nullptr) << q.pos << " " << q.len << q.after << q.reverse;
    if (q.bases) {
      EXPECT_EQ(out, q.bases) << q.pos << " " << q.len << q.after << q.reverse;
    }
  }
  // Two 19-base sequences with no base in common still match, two such of 20 do not, and identical
  // 20-base ones do.
  EXPECT_TRUE(sequencesMatch(std::string(19, 'A'), std::string(19, 'C'), 19));
  EXPECT_FALSE(sequencesMatch(std::string(20, 'A'), std::string(20, 'C'), 20));
  EXPECT_TRUE(sequencesMatch("ACGTACGTACGTTGCAACGT", "ACGTACGTACGTTGCAACGT", 20));
  // With both flags true 8 of 10 bases cover and 7 do not; with the last flag false 7 suffice.
  EXPECT_TRUE(alignmentCovers("ACGTTGCAAC", "ACGTTGCAAC", true, true));
  EXPECT_TRUE(alignmentCovers("ACGTTGCAAC", "ACGTTGCA", true, true));   // 8 of 10
  EXPECT_FALSE(alignmentCovers("ACGTTGCAAC", "ACGTTGC", true, true));   // 7 of 10
  EXPECT_TRUE(alignmentCovers("ACGTTGCAAC", "ACGTTGC", true, false));   // to the alignment's end
}

TEST(SvCallStage, ClustersAndShards) {
  SvParam param;
  const SvContigs contigs = makeContigs({"chr1", "chr2"});
  // Deletion-like candidates [pos, pos + 100] (tid, pos); the shards they
  // fall into, each a list of clusters by candidate index.
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, uint32_t>> cands;
    const char* shards;
  } cases[] = {
      {"regions 999 apart join", {{0, 1000}, {0, 2099}}, "[0 1]"},
      {"1000 apart do not", {{0, 1000}, {0, 2100}}, "[0][1]"},
      {"first positions 100000 apart share a shard", {{0, 1000}, {0, 101000}}, "[0][1]"},
      {"100001 apart do not", {{0, 1000}, {0, 101001}}, "[0]|[1]"},
      {"other contig, other shard", {{0, 1000}, {1, 1000}}, "[0]|[1]"},
      // 900 bases apart but 1000 between the fifth and the sixth: the group
      // spans 10100 bases and is cut where the overlap is least.
      {"a group over 10000 bases is cut at its weakest overlap",
       {{0, 1000}, {0, 1900}, {0, 2800}, {0, 3700}, {0, 4600}, {0, 5600}, {0, 6500}, {0, 7400}, {0, 8300},
        {0, 9200}, {0, 10100}, {0, 11000}},
       "[0 1 2 3 4][5 6 7 8 9 10 11]"},
  };
  // Candidates join a cluster when their [pos, pos+100] regions are less than 1000 apart (1100 to
  // 2099 joins, 1100 to 2100 does not); clusters share a shard while on one contig with first
  // positions at most 100000 apart. The 12-member group spans 1000 to 11100, over 10000, and is
  // cut between 4600 and 5600, the one pair 1000 apart instead of 900.
  for (const Case& c : cases) {
    std::deque<SVCandidateWithReads> cands;
    for (auto [tid, pos] : c.cands) {
      SVCandidateWithReads x;
      x.bnds[0] = {tid, pos, true};
      x.bnds[1] = {tid, pos + 100, false};
      x.split = true;
      x.pos0Min = x.pos0Max = pos;
      x.pos1Min = x.pos1Max = pos + 100;
      cands.push_back(x);
    }
    SvCaller caller(param, contigs, nullptr, nullptr, nullptr);
    caller.loadCandidates(cands);
    std::deque<std::deque<SvCaller::Cluster>> shards;
    testing::internal::CaptureStderr();
    // stderr from buildShards is captured and dropped.
    caller.buildShards(shards);
    testing::internal::GetCapturedStderr();
    std::string got;
    for (const auto& shard : shards) {
      if (!got.empty()) got += "|";
      for (const auto& cluster : shard) {
        got += "[";
        for (size_t k = 0; k < cluster.size(); ++k)
          got += (k ? " " : "") + std::to_string(cluster[k] - caller.candidates.data());
        got += "]";
      }
    }
    EXPECT_EQ(got, c.shards) << c.what;
  }
}

// A distance is accepted when its gap from the expected one is strictly below breakendTolerance:
// at expected 0 and 150 that is 20 (19 in, 20 out), at 1000 it is 100 (1099 and 901 in, 1100 out).
TEST(SvReadTests, DistanceToleranceAndMedian) {
  struct Case {
    int64_t expected, distance;
    bool accepted;
  } cases[] = {{0, 19, true}, {0, 20, false}, {0, -19, true}, {1000, 1099, true}, {1000, 1100, false},
               {1000, 901, true}, {150, 169, true}, {150, 170, false}};
  for (const Case& c : cases)
    EXPECT_EQ(std::fabs(double(c.distance - c.expected)) < breakendTolerance(c.expected), c.accepted)
        << c.expected << " " << c.distance;
  // upperMedian gives the middle value of an odd count after ordering (7 of 5, 9, 7), the higher
  // middle one of an even count (8 of 8, 4), and a lone value as it is.
  EXPECT_EQ(upperMedian({5, 9, 7}), 7);
  EXPECT_EQ(upperMedian({8, 4}), 8);
  EXPECT_EQ(upperMedian({-3}), -3);
}

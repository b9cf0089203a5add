// gVCF output: block lines and records, and a simulated caller whose
// reference blocks are joined across shard borders and across appended
// partial files; the joined outputs equal a single writer's byte for byte,
// bcftools reads them cleanly and the blocks and records tile the stretch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/io/TempName.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/vcf_testutil.h"

namespace {

using vcftest::quote;
using vcftest::shell;

std::string text(const MallocIOHandle& h) { return std::string(h.bytes().begin(), h.bytes().end()); }

GQBlock exampleBlock() {
  GQBlock b;
  b.minGQ = 60;
  b.maxGQ = 99;
  b.start = 99;
  b.end = 102;
  b.bases = {'T', 'T', 'T'};
  b.DPs = {30, 30, 31};
  b.GQs = {60, 60, 60};
  b.minPL = {0, 90, 900};
  return b;
}

bool sameBlock(const GQBlock& a, const GQBlock& b) {
  return a.minGQ == b.minGQ && a.maxGQ == b.maxGQ && a.start == b.start && a.end == b.end && a.minPL == b.minPL &&
         a.GQs == b.GQs && a.DPs == b.DPs && a.bases == b.bases;
}

TEST(GQBlockLine, WriteAndReadBack) {
  MallocIOHandle out;
  GQBlock b = exampleBlock();
  ASSERT_TRUE(writeGQBlockLine(b, &out, "chr1"));
  EXPECT_EQ(text(out), "#FGQB\t3\t60\t99\tchr1\t100\tT2\t30x2+31\t60x3\t0,90,900\n");
  std::string line = text(out) + "chr1\t200\t.\tA\tC\n";
  MemoryIOHandle in(line.data(), line.size());
  GQBlock back;
  char contig[1024];
  ASSERT_TRUE(readGQBlockLine(back, &in, contig, sizeof(contig)));
  EXPECT_STREQ(contig, "chr1");
  EXPECT_TRUE(sameBlock(back, b));
  // At a record line: position kept, empty block, empty name.
  int64_t at = in.seek(0, 1);
  ASSERT_TRUE(readGQBlockLine(back, &in, contig, sizeof(contig)));
  EXPECT_STREQ(contig, "");
  EXPECT_TRUE(back.isEmpty());
  EXPECT_EQ(in.seek(0, 1), at);

  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"#FGQB\t3\t60\t99\tchr1\t100\tACG\t30x2\t60x3\t0,90,900\n", false},        // one depth short
      {"#FGQB\t3\t60\t99\tchr1\t100\tACG\t30x4\t60x3\t0,90,900\n", false},        // one depth too many
      {"#FGQB\t3\t60\t99\tchr1\t100\tAC\t30x3\t60x3\t0,90,900\n", false},         // bases short
      {"#FGQB\t3\t60\t99\tchr1\t100\tA3\t30x3\t60x3\t0,90,900\n", false},         // bases long
      {"#FGQB\t3\t60\t99\tchr1\t100\tACG\t30x3\t60x3\t0,90,900", false},          // no line end
      {"#FGQB\t3\t60\t99\tchr1\t100\tACG\t7+8+9\t60x3\t\n", true},                // no PLs
      {"#FGQB\t0\t-1\t-1\tchrM\t0\t\t\t\t\n", true},                             // an empty block
      {"#FGQB\t-1\t-1\t-1\tchr1\t102\tG\t\t\t\n", true},                          // after a SNV
      {"#FGQB\t-4\t-1\t-1\tchr1\t102\t\t\t\t\n", true},                           // after a deletion, no base
      {"#FGQB\t-101\t-1\t-1\tchr1\t102\tG\t\t\t\n", true},                        // record from position 1
      {"#FGQB\t-102\t-1\t-1\tchr1\t102\tG\t\t\t\n", false},                       // record before the contig
      {"#FGQB\t-1\t-1\t-1\tchr1\t102\tGA\t\t\t\n", false},                        // two bases after a record
      {"#FGQB\t-1\t-1\t-1\tchr1\t102\tG\t30\t60\t\n", false},                     // depths after a record
      {"#FGQB\t2\t1\t10\t" + std::string(1022, 'c') + "\t5\tA1\t1x2\t2x2\t0\n", true},
      {"#FGQB\t2\t1\t10\t" + std::string(1023, 'c') + "\t5\tA1\t1x2\t2x2\t0\n", false},
  };
  for (const Case& c : cases) {
    MemoryIOHandle h(c.line.data(), c.line.size());
    GQBlock g;
    g.minPL = {1, 2, 3};
    EXPECT_EQ(readGQBlockLine(g, &h, contig, sizeof(contig)), c.ok) << c.line.substr(0, 60);
    if (c.ok) {
      EXPECT_TRUE((g.isUnset() ? 0 : g.end - g.start) == g.DPs.size());
    }
  }
}

// The state right after a record (an unset block) is what a partial output
// carries when its last shard ends there: it reads back as it was written.
TEST(GQBlockLine, UnsetBlockReadsBack) {
  for (uint32_t recordLength : {1u, 5u}) {
    GQBlock b;
    b.clear(0);
    b.start = 200 + recordLength;
    b.end = 200;
    b.bases = {'G'};
    MallocIOHandle out;
    ASSERT_TRUE(writeGQBlockLine(b, &out, "chr2"));
    EXPECT_EQ(text(out), "#FGQB\t-" + std::to_string(recordLength) + "\t-1\t-1\tchr2\t" +
                             std::to_string(201 + recordLength) + "\tG\t\t\t\n");
    std::string line = text(out);
    MemoryIOHandle in(line.data(), line.size());
    GQBlock back;
    back.minPL = {1};
    char contig[64];
    ASSERT_TRUE(readGQBlockLine(back, &in, contig, sizeof(contig)));
    EXPECT_STREQ(contig, "chr2");
    EXPECT_TRUE(back.isUnset());
    EXPECT_TRUE(sameBlock(back, b));
  }
}

TEST(GQBlockLine, BlockRecord) {
  struct Case {
    std::vector<int32_t> minPL;
    std::string sample;
  } cases[] = {
      {{0, 90, 900}, "0/0:30:90:30:0,90,900"},
      {{0, 0, 40}, "0/0:30:0:30:0,0,40"},
      {{0, 500, 900}, "0/0:30:99:30:0,500,900"},
      {{0, 20}, "0:30:20:30:0,20"},
  };
  for (const Case& c : cases) {
    GQBlock b = exampleBlock();
    b.minPL = c.minPL;
    VCFRecord r = VCFRecord::fromBlock(b, "chr1", "s");
    MallocIOHandle out;
    std::vector<std::string> samples{"s"};
    r.print(&out, &samples);
    EXPECT_EQ(text(out), "chr1\t100\t.\tT\t<NON_REF>\t.\t.\tEND=102\tGT:DP:GQ:MIN_DP:PL\t" + c.sample + "\n");
  }
  // The upper median of an even number of depths.
  GQBlock b = exampleBlock();
  b.end = 103;
  b.bases.push_back('T');
  b.GQs.push_back(60);
  b.DPs = {40, 10, 20, 30};
  VCFRecord r = VCFRecord::fromBlock(b, "chr1", "s");
  EXPECT_EQ(r.sampleData["s"]["DP"], (VCFRecord::ValueList{"30"}));
  EXPECT_EQ(r.sampleData["s"]["MIN_DP"], (VCFRecord::ValueList{"10"}));
}

GQBlock block(uint32_t s, uint32_t e, int32_t gq, std::vector<int32_t> pl = {0, 30, 60}) {
  GQBlock b;
  b.start = s;
  b.end = e;
  b.minGQ = gq;
  b.maxGQ = gq + 10;
  if (e > s) {
    b.GQs.assign(e - s, gq);
    b.DPs.assign(e - s, 9);
    b.bases.assign(e - s, 'A');
  }
  b.minPL = pl;
  return b;
}

TEST(GQBlockMerge, Table) {
  GQBlock unsetAt = block(GQBlock::kUnsetStart, 0, -1);
  struct Case {
    const char* what;
    GQBlock b1, b2;
    uint32_t s1, e1, s2, e2;
  } cases[] = {
      {"same band joins", block(10, 20, 30, {0, 30, 90}), block(20, 25, 30, {0, 20, 95}), 25, 25, 10, 25},
      {"overlap same band joins", block(10, 20, 30), block(15, 25, 30), 25, 25, 10, 25},
      {"band change drops overlap", block(10, 20, 30), block(15, 25, 40), 10, 20, 20, 25},
      {"gap keeps both", block(10, 20, 30), block(22, 25, 30), 10, 20, 22, 25},
      {"b2 before b1 moves", block(30, 40, 30), block(10, 20, 30), 20, 20, 30, 40},
      {"b2 inside b1 cuts", block(10, 40, 30), block(15, 25, 30), 25, 25, 10, 25},
      {"unset b2 inside b1 cuts", block(10, 40, 30), {}, 0, 0, 0, 0},
      {"unset b1 takes over", unsetAt, block(10, 20, 30), 20, 20, GQBlock::kUnsetStart, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    GQBlock b1 = c.b1, b2 = c.b2;
    if (std::string(c.what) == "unset b2 inside b1 cuts") {
      b2.start = 30;
      b2.end = 20;  // unset, ending at 20
      mergeGQBlock(b1, b2);
      EXPECT_EQ(b1.start, 10u);
      EXPECT_EQ(b1.end, 20u);
      EXPECT_EQ(b1.GQs.size(), 10u);
      continue;
    }
    mergeGQBlock(b1, b2);
    EXPECT_EQ(b1.start, c.s1);
    EXPECT_EQ(b1.end, c.e1);
    EXPECT_EQ(b2.start, c.s2);
    EXPECT_EQ(b2.end, c.e2);
    if (b2.isSet()) {
      EXPECT_EQ(b2.GQs.size(), b2.end - b2.start);
    }
    if (b1.isSet()) {
      EXPECT_EQ(b1.GQs.size(), b1.end - b1.start);
    }
  }
  GQBlock a = block(10, 20, 30, {0, 30, 90}), b = block(20, 25, 30, {0, 20, 95});
  mergeGQBlock(a, b);
  EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 20, 90}));
  GQBlock c = block(10, 20, 30, {0, 30}), d = block(20, 25, 30, {0, 20, 95});
  EXPECT_THROW(mergeGQBlock(c, d), RuntimeError);
}

// ---------------------------------------------------------------------------
// A simulated single-sample caller over fixed stretches of the fixture.

uint32_t hash(uint32_t a, uint32_t b) {
  uint64_t x = (uint64_t(a) << 32 | b) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return uint32_t(x);
}

const int kBands[] = {0, 1, 10, 20, 30, 40, 50, 60, 99, 100};

struct Site {
  bool variant;
  int gq, dp, band;
};

Site siteAt(int contig, uint32_t pos) {
  Site s;
  s.variant = hash(uint32_t(contig) * 7 + 1, pos) % 211 == 0;
  uint32_t longRun = hash(uint32_t(contig) * 7 + 2, pos / 700);
  s.gq = (longRun & 1) ? int(hash(uint32_t(contig) * 7 + 3, pos / 700) % 100)
                       : int(hash(uint32_t(contig) * 7 + 4, pos / 37) % 100);
  s.dp = 10 + int(hash(uint32_t(contig) * 7 + 5, pos) % 7);
  s.band = 0;
  while (s.gq >= kBands[s.band + 1]) ++s.band;
  return s;
}

struct Stretch {
  std::string contig;
  int contigIndex;
  uint32_t end;         // the stretch is [0, end)
  uint32_t contigEnd;   // length of the contig
};

std::vector<Stretch> stretches() {
  return {{"chr1", 0, 30000, 150000}, {"chrM", 2, 16569, 16569}};
}

std::string gvcfHeader() {
  std::string h =
      "##fileformat=VCFv4.2\n"
      "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">\n"
      "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
      "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP observed within the block\">\n"
      "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n";
  for (const std::string& c : vcftest::contigOrder()) {
    h += "##contig=<ID=" + c + ",length=" + std::to_string(vcftest::reference().at(c).size()) + ">\n";
  }
  h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsamples\n";
  return h;
}

VCFHeader parsedHeader() {
  std::string h = gvcfHeader();
  MemoryIOHandle mem(h.data(), h.size());
  VCFHeader header;
  header.read(mem);
  return header;
}

// Runs the caller over [a, b) of a stretch through writer w (its current
// contig already begun).  A shard sets its first closed block aside and
// keeps the open one; a whole run writes everything.  After a record, the
// state is an empty block at the next position, or with unsetAfterRecord
// the callers' form: an unset block from past the record back to its start,
// holding the base after it.
void callRange(GVCFWriter& w, const Stretch& st, uint32_t a, uint32_t b, bool sharded, GQBlock* first,
               GQBlock* last, bool unsetAfterRecord = false) {
  const std::string& seq = vcftest::reference().at(st.contig);
  // No open block is an empty block at the next position.
  GQBlock B;
  B.clear(a);
  bool firstDone = false;
  if (first) first->clear(a);
  auto close = [&]() {
    if (!B.isSet()) return;
    if (sharded && !firstDone) {
      *first = B;
      firstDone = true;
    } else {
      w.flushBlock(B, 0);
    }
    B.clear(B.end);
  };
  for (uint32_t pos = a; pos < b; ++pos) {
    Site s = siteAt(st.contigIndex, pos);
    char base = seq[pos];
    if (s.variant) {
      close();
      // A record before any closed block: the shard's first block is none,
      // an empty block at the record, so that no later block is set aside
      // to be written before it.
      if (sharded && !firstDone) {
        first->clear(pos);
        firstDone = true;
      }
      char alt = base == 'A' ? 'C' : 'A';
      VCFWriter::RecordScope scope(w, pos, pos + 1);
      scope.printf("%s\t%u\t.\t%c\t%c,<NON_REF>\t50\tPASS\t.\tGT:DP:GQ:PL\t0/1:%d:50:50,0,60,90,90,120\n",
                   st.contig.c_str(), pos + 1, base, alt, s.dp);
      B.clear(pos + 1);
      if (unsetAfterRecord) {
        B.end = pos;
        B.bases = {pos + 1 < seq.size() ? seq[pos + 1] : '.'};
      }
      continue;
    }
    int pl1 = s.gq, pl2 = 2 * s.gq + 10;
    if (B.isSet() && B.minGQ == kBands[s.band]) {
      B.end = pos + 1;
      B.GQs.push_back(s.gq);
      B.DPs.push_back(s.dp);
      B.bases.push_back(base);
      B.minPL[1] = std::min(B.minPL[1], pl1);
      B.minPL[2] = std::min(B.minPL[2], pl2);
    } else {
      close();
      B.minGQ = kBands[s.band];
      B.maxGQ = kBands[s.band + 1];
      B.start = pos;
      B.end = pos + 1;
      B.GQs = {s.gq};
      B.DPs = {s.dp};
      B.bases = {base};
      B.minPL = {0, pl1, pl2};
    }
  }
  if (!sharded || b == st.contigEnd) {
    close();
    if (last) last->clear(GQBlock::kUnsetStart);
  } else {
    *last = B;
  }
}

void writeSingle(const std::string& path) {
  GVCFWriter w("Test", {"vcf", false, true, false});
  w.open(path.c_str());
  w.writeHeader(parsedHeader());
  for (const Stretch& st : stretches()) {
    w.beginContig(st.contig.c_str());
    callRange(w, st, 0, st.end, false, nullptr, nullptr);
  }
  w.close();
}

// Shards of `span` positions over the stretches from `from` (index into the
// concatenated stretches) to `to`, merged in order into `path`.
void writeSharded(const std::string& path, uint32_t span, bool partial, uint64_t from, uint64_t to,
                  const std::string& tmp, thread_coop* pool, bool unsetAfterRecord = false) {
  GVCFWriter w("Test", {"vcf", partial, true, false});
  w.open(path.c_str());
  if (pool) w.setAsync(pool);
  w.writeHeader(parsedHeader());
  uint64_t base = 0;
  for (const Stretch& st : stretches()) {
    for (uint32_t a = 0; a < st.end; a += span) {
      uint32_t b = std::min(st.end, a + span);
      if (base + a < from || base + a >= to) continue;
      std::unique_ptr<VCFWriter> clone{w.clone()};
      auto* g = static_cast<GVCFWriter*>(clone.get());
      std::string temp = makeTempFile(tmp, path + ".shard.gz", 3);
      g->open(temp.c_str());
      g->beginContig(st.contig.c_str());
      GVCFWriter::Result r;
      callRange(*g, st, a, b, true, &r.first, &r.last, unsetAfterRecord);
      g->endContig(r);
      g->close();
      w.mergeTempFile(&r, temp.c_str());
      ::unlink(temp.c_str());
    }
    base += st.end;
  }
  w.close();
}

std::string decompressed(const std::string& path) { return shell("gzip -dc " + quote(path)); }

// "" when equal, else the first line where they differ.
std::string firstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::istringstream a(got), b(want);
  std::string la, lb;
  for (int n = 1;; ++n) {
    bool ha = bool(std::getline(a, la)), hb = bool(std::getline(b, lb));
    if (!ha && !hb) return "differ in the last line end";
    if (la != lb || ha != hb) return "line " + std::to_string(n) + ": got [" + (ha ? la : "<end>") + "] want [" +
                                     (hb ? lb : "<end>") + "]";
  }
}

// Each position of the stretches is covered by exactly one line.
void expectTiling(const std::string& vcf) {
  std::istringstream in(vcf);
  std::map<std::string, uint32_t> next;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::istringstream f(line);
    for (std::string c; std::getline(f, c, '\t');) cols.push_back(c);
    ASSERT_GE(cols.size(), 8u) << line;
    uint32_t start = uint32_t(std::stoul(cols[1]) - 1);
    uint32_t end = start + uint32_t(cols[3].size());
    size_t e = cols[7].find("END=");
    if (e != std::string::npos) end = uint32_t(std::stoul(cols[7].substr(e + 4)));
    ASSERT_EQ(start, next[cols[0]]) << "gap or overlap at " << line;
    next[cols[0]] = end;
  }
  for (const Stretch& st : stretches()) EXPECT_EQ(next[st.contig], st.end) << st.contig;
}

TEST(GVCFWriter, ShardedAndAppendedEqualSingleWriter) {
  testutil::TempDir dir, tmp;
  std::string single = dir / "single.g.vcf.gz";
  writeSingle(single);
  std::string expect = decompressed(single);
  ASSERT_GT(expect.size(), 1000u);
  ASSERT_EQ(expect.find("#FGQB"), std::string::npos);
  expectTiling(expect);

  thread_coop pool;
  pool.spawn([](int32_t) {});
  for (uint32_t span : {1000u, 333u, 4096u, 37u, 211u}) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::to_string(span) + (async ? " async" : ""));
      std::string sharded = dir / "sharded.g.vcf.gz";
      writeSharded(sharded, span, false, 0, ~0ull, tmp.path(), async ? &pool : nullptr);
      EXPECT_EQ(firstDifference(decompressed(sharded), expect), "");
      // The index finds the blocks by their END.
      std::string q = testutil::quietTool("tabix " + quote(sharded) + " chr1:20000-20000");
      EXPECT_EQ(q.size() > 0, true);
    }
  }
  pool.join();

  // Two partial parts of a distributed run split inside chr1, appended.
  for (uint64_t cut : {15500ull, 15001ull, 2997ull, 30000ull, 31234ull}) {
    SCOPED_TRACE(cut);
    std::string p1 = dir / "part1.g.vcf.gz", p2 = dir / "part2.g.vcf.gz";
    writeSharded(p1, 500, true, 0, cut, tmp.path(), nullptr);
    writeSharded(p2, 500, true, cut, ~0ull, tmp.path(), nullptr);
    EXPECT_NE(decompressed(p1).find("#FGQB"), std::string::npos);
    GVCFWriter w("Test", {"vcf", false, true, false});
    std::string joined = dir / "joined.g.vcf.gz";
    w.open(joined.c_str());
    w.appendFile(p1.c_str());
    w.appendFile(p2.c_str());
    w.close();
    EXPECT_EQ(firstDifference(decompressed(joined), expect), "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Shards and partial parts that end right after a record hand the callers'
// after-record state (an unset block) to the next: joined, they still equal
// a single writer.
TEST(GVCFWriter, PartsEndingAfterARecordJoin) {
  testutil::TempDir dir, tmp;
  std::string single = dir / "single.g.vcf.gz";
  writeSingle(single);
  const std::string expect = decompressed(single);
  // Records of chr1 with a block after them, so the state after them is
  // the unset block, not a record at the next position.
  std::vector<uint32_t> ends;
  for (uint32_t pos = 1000; pos + 1 < 30000 && ends.size() < 3; ++pos)
    if (siteAt(0, pos).variant && !siteAt(0, pos + 1).variant) ends.push_back(pos + 1);
  ASSERT_EQ(ends.size(), 3u);
  for (uint32_t cut : ends) {
    SCOPED_TRACE(cut);
    std::string sharded = dir / "sharded.g.vcf.gz";
    writeSharded(sharded, cut, false, 0, ~0ull, tmp.path(), nullptr, true);
    EXPECT_EQ(firstDifference(decompressed(sharded), expect), "");
    // Part one ends right after the record; part two begins after it.
    std::string p1 = dir / "part1.g.vcf.gz", p2 = dir / "part2.g.vcf.gz";
    writeSharded(p1, cut, true, 0, cut, tmp.path(), nullptr, true);
    writeSharded(p2, cut, true, cut, ~0ull, tmp.path(), nullptr, true);
    EXPECT_NE(decompressed(p1).find("#FGQB\t-1\t"), std::string::npos);
    GVCFWriter w("Test", {"vcf", false, true, false});
    std::string joined = dir / "joined.g.vcf.gz";
    w.open(joined.c_str());
    w.appendFile(p1.c_str());
    w.appendFile(p2.c_str());
    w.close();
    EXPECT_EQ(firstDifference(decompressed(joined), expect), "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(GVCFWriter, BcftoolsReadsOutput) {
  if (!vcftest::haveTool("bcftools")) GTEST_SKIP() << "bcftools missing";
  testutil::TempDir dir;
  std::string single = dir / "single.g.vcf.gz";
  writeSingle(single);
  int status = 0;
  testutil::quietTool("bcftools view " + quote(single) + " >/dev/null", &status);
  EXPECT_EQ(status, 0);
  const std::string convert = "bcftools convert --gvcf2vcf -f " + quote(vcftest::refPath()) + " " + quote(single);
  testutil::quietTool(convert + " >/dev/null", &status);
  EXPECT_EQ(status, 0);
  // Every position of the stretches comes back as one line.
  std::string expanded = testutil::quietTool(convert + " | grep -vc '^#'");
  EXPECT_EQ(std::stoul(expanded), 30000u + 16569u);
}

// A shard that recomputed positions of the previous shard's open block:
// records it repeats are not copied, and its first record cuts the block.
TEST(GVCFWriter, OverlapRepair) {
  testutil::TempDir dir, tmp;
  GVCFWriter w("Test", {"vcf", false, true, false});
  std::string out = dir / "o.g.vcf";
  w.open(out.c_str());
  w.writeHeader(parsedHeader());
  auto shard = [&](auto&& body, GVCFWriter::Result& r) {
    std::unique_ptr<VCFWriter> clone{w.clone()};
    auto* g = static_cast<GVCFWriter*>(clone.get());
    std::string temp = makeTempFile(tmp.path(), "s.vcf");
    g->open(temp.c_str());
    g->beginContig("chr1");
    body(*g);
    g->endContig(r);
    g->close();
    w.mergeTempFile(&r, temp.c_str());
    ::unlink(temp.c_str());
  };
  // Shard 1: block [0,10) closed (set aside), open block [10, 50).
  GVCFWriter::Result r1;
  r1.first = block(0, 10, 10);
  r1.last = block(10, 50, 30);
  shard([](GVCFWriter&) {}, r1);
  // Shard 2 recomputed from 5: a variant at 5 lies before the open block
  // and is not copied; its block record at 40 cuts the open block there.
  GVCFWriter::Result r2;
  r2.first.start = 100;
  r2.first.end = 45;  // unset, ending inside the pending block
  r2.last.clear(GQBlock::kUnsetStart);
  shard(
      [](GVCFWriter& g) {
        {
          VCFWriter::RecordScope s(g, 5, 6);
          s.printf("chr1\t6\t.\tA\tC\t50\tPASS\t.\tGT:DP:GQ:PL\t0/1:9:50:50,0,60\n");
        }
        GQBlock b = block(40, 45, 30);
        g.flushBlock(b, 0);
        VCFWriter::RecordScope s(g, 45, 46);
        s.printf("chr1\t46\t.\tA\tC\t50\tPASS\t.\tGT:DP:GQ:PL\t0/1:9:50:50,0,60\n");
      },
      r2);
  w.close();
  std::vector<std::string> lines;
  std::istringstream in(testutil::readFile(out));
  for (std::string l; std::getline(in, l);) {
    if (l[0] != '#') lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 4u);
  const char* expect[][2] = {{"chr1\t1\t", "END=10\t"}, {"chr1\t11\t", "END=40\t"}, {"chr1\t41\t", "END=45\t"},
                             {"chr1\t46\t", "\t.\tGT"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].rfind(expect[i][0], 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(expect[i][1]), std::string::npos) << lines[i];
  }
  std::unique_ptr<GenomeIndex> idx{GenomeIndex::createFor(out.c_str(), {})};
  ASSERT_TRUE(idx->load(out.c_str()));
  EXPECT_EQ(idx->recordCount, 4);
}

// A structural record with END at the start of a part stays a record: only
// reference blocks (ALT <NON_REF> alone) are rebuilt as blocks.
TEST(GVCFWriter, StructuralRecordIsNoBlock) {
  testutil::TempDir dir, tmp;
  GVCFWriter w("Test", {"vcf", false, true, false});
  std::string out = dir / "sv.vcf";
  w.open(out.c_str());
  w.writeHeader(parsedHeader());
  for (int k = 0; k < 2; ++k) {
    std::unique_ptr<VCFWriter> clone{w.clone()};
    std::string temp = makeTempFile(tmp.path(), "s.vcf");
    clone->open(temp.c_str());
    clone->beginContig("chr1");
    uint32_t a = k * 1000;
    {
      VCFWriter::RecordScope s(*clone, a + 100, a + 600);
      s.printf("chr1\t%u\t.\tA\t<DEL>\t50\tPASS\tEND=%u\tGT:DP:GQ:PL\t0/1:9:50:50,0,60\n", a + 101, a + 600);
    }
    GVCFWriter::Result r;  // no reference blocks: empty at the shard's ends
    r.first.clear(a);
    r.last.clear(a + 1000);
    clone->endContig(r);
    clone->close();
    w.mergeTempFile(&r, temp.c_str());
    ::unlink(temp.c_str());
  }
  w.close();
  std::string got = testutil::readFile(out);
  EXPECT_NE(got.find("chr1\t101\t.\tA\t<DEL>\t50\tPASS\tEND=600\t"), std::string::npos) << got;
  EXPECT_NE(got.find("chr1\t1101\t.\tA\t<DEL>\t50\tPASS\tEND=1600\t"), std::string::npos) << got;
  EXPECT_EQ(got.find("NON_REF>\t.\t"), std::string::npos) << got;
}

}  // namespace

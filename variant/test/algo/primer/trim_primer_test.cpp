// Primer trimming of single records: option and table checks, matching by
// fragment span, and the CIGAR, position, bases and fields of trimmed
// records, through the raw-record entry that the read filter shares.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/primer/PrimerFixmate.h"
#include "algo/primer/TrimPrimer.h"
#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/Read.h"
#include "testutil.h"

namespace {

// Runs records through a transform built from the panel below and the reference fixture, then
// checks position, CIGAR, base count, qualities and fields. Cases describe records as Rec values
// that make() turns into real records. A paired read's fragment runs from the leftmost position
// over the template length, and an unpaired read's fragment is its own alignment. Option and table
// errors are checked on TrimPrimer directly through parse() and init(), with stderr captured. Pair
// handling goes through processTrimPrimerAndFixmate.
const std::string kRef = testutil::fixture::kRef;

// chr1 (tid 0) amplicon 0: PCR span [1000, 1300), insert [1020, 1280);
// amplicon 1: [2000, 2100), insert [2020, 2080), as long as one read.
const char* kPanel =
    "chr1\t1000\t1300\tA0\t0\t+\t1020\t1280\n"
    "chr1\t2000\t2100\tA1\t0\t+\t2020\t2080\n";

// A read of A bases; by default the forward read of a pair whose fragment
// is amplicon 0's PCR span.
struct Rec {
  using Tags = std::vector<std::pair<std::string, std::string>>;
  // The defaults give flag 99, a paired, proper, first read whose mate is reverse. With pos 1000
  // and template length 300 the fragment is [1000, 1300), exactly amplicon 0's PCR span. nm -1
  // writes no NM field.
  Rec(std::string cigar, uint16_t flag = 99, int32_t pos = 1000, int32_t mpos = 1200, int32_t isize = 300,
      Tags zTags = {}, int32_t nm = -1)
      : cigar(std::move(cigar)), flag(flag), pos(pos), mpos(mpos), isize(isize), zTags(std::move(zTags)), nm(nm) {}
  std::string cigar;
  uint16_t flag;
  int32_t pos;
  int32_t mpos;
  int32_t isize;
  Tags zTags;  // type Z fields
  int32_t nm;  // NM:C when >= 0
};

// Packs each operation as BAM does: the length shifted left four bits, with the letter's index in
// kCigarLetters below it. Digits accumulate until a letter closes the operation, so "25S" yields
// 25 << 4 with S's index. The text must end with a letter.
std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') n = n * 10 + uint32_t(c - '0');
    else {
      out.push_back(n << 4 | uint32_t(std::strchr(kCigarLetters, c) - kCigarLetters));
      n = 0;
    }
  }
  return out;
}

// Counts only bases the CIGAR takes from the query, so "5H95M" gives 95 and a hard clip adds
// nothing to l_qseq.
int32_t queryLength(const std::vector<uint32_t>& cigar) {
  int32_t n = 0;
  for (uint32_t w : cigar)
    if (cigarConsumesQuery(w & 0xf)) n += int32_t(w >> 4);
  return n;
}

// Bases are all A, and qualities cycle through 10..39, so masked positions differ from kept ones.
// Each Z field is written as tag, type letter, value and a closing NUL. NM is a one-byte type C
// field, so nm must stay below 256. The record is on tid 0 with mapq 60.
BamRecord* make(const Rec& r) {
  std::vector<uint32_t> cigar = parseCigar(r.cigar);
  const int32_t len = queryLength(cigar);
  std::string bases(static_cast<size_t>(len), 'A');
  std::vector<uint8_t> quals(static_cast<size_t>(len));
  for (int32_t i = 0; i < len; ++i) quals[size_t(i)] = uint8_t(10 + i % 30);
  std::string aux;
  for (const auto& [tag, value] : r.zTags) aux += tag + "Z" + value + std::string(1, '\0');
  if (r.nm >= 0) aux += std::string("NMC") + char(r.nm);
  BamRecord* rec = BamRecord::create();
  int32_t end = r.pos + 1;
  BamRecord::set(rec, "r", 1, r.flag, 0, r.pos, end, 60, int32_t(cigar.size()), cigar.data(), 0, r.mpos, r.isize, len,
                 bases.data(), quals.data(), int32_t(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
  rec->end = 0;
  return rec;
}

// Turns the packed CIGAR back into text so cases can compare against strings like "25S75M".
std::string cigarOf(const BamRecord* r) {
  return cigarToString(r->n_cigar, reinterpret_cast<const uint32_t*>(r->cigarBytes()));
}

std::string zTag(const BamRecord* r, const char* tag) {
  const uint8_t* t = BamRecord::findAux(r, tag);
  return t ? auxToString(t) : "<none>";
}

// Counts every field with this two-letter tag, which exposes duplicates that a single lookup would
// hide.
int countTags(const BamRecord* r, const char* tag) {
  std::vector<uint8_t*> fields;
  BamRecord::listAux(r, fields);
  int n = 0;
  for (uint8_t* f : fields) n += f[0] == tag[0] && f[1] == tag[1];
  return n;
}

// Each test gets a fresh temporary directory holding panel.bed, and a reference opened from the
// fixture path.
class TrimPrimerTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::writeFile(dir / "panel.bed", kPanel); }
  // The panel table always comes first, then a comma and the case's options. An empty options
  // string leaves a trailing comma, which the default case in UnmatchedRecords shows is accepted.
  std::unique_ptr<TrimPrimerRawReadTransform> build(const std::string& options) {
    std::unique_ptr<TrimPrimerRawReadTransform> t;
    createTrimPrimerAndFixmate(t, &reference, ("amplicon_table=" + dir / "panel.bed" + "," + options).c_str());
    return t;
  }
  testutil::TempDir dir;
  FAHandle reference{kRef.c_str()};
};

TEST_F(TrimPrimerTest, ClippedRecords) {
  struct Case {
    const char* what;
    Rec in;
    const char* options;
    int32_t pos;
    const char* cigar;
    int32_t bases;  // l_qseq after trimming
  };
  // Traces against the left primer [1000, 1020): in 10M1D90M the deletion takes 1010, so 9 more
  // matches reach 1019 and 10 + 9 = 19 bases are clipped. In 20M1D80M and 20M5N80M the 20 matches
  // fill the primer exactly, so the gap is dropped and the start moves past it, to 1021 and 1025.
  // The reverse read 1200..1300 loses [1280, 1300) as 20S. Unpaired reads at 2000 cover amplicon 1
  // whole and lose 20 bases at each end.
  const Case cases[] = {
      {"soft clip joins the primer", {"5S95M"}, "clip=soft", 1020, "25S75M", 100},
      {"hard clip shortens the bases", {"5S95M"}, "clip=hard", 1020, "25H75M", 75},
      {"deletion inside the primer", {"10M1D90M"}, "clip=soft", 1020, "19S81M", 100},
      {"deletion on the boundary goes", {"20M1D80M"}, "clip=soft", 1021, "20S80M", 100},
      {"skip on the boundary goes", {"20M5N80M"}, "clip=hard", 1025, "20H80M", 80},
      {"outer hard clip stays", {"5H95M"}, "clip=soft", 1020, "5H20S75M", 95},
      {"outer hard clip joins", {"5H95M"}, "clip=hard", 1020, "25H75M", 75},
      {"reverse read loses the right primer", {"100M", 147, 1200, 1000, -300}, "clip=soft", 1200, "80M20S", 100},
      {"both primers of one read", {"100M", 0, 2000, -1, 0}, "clip=soft", 2020, "20S60M20S", 100},
      {"both primers, hard", {"100M", 0, 2000, -1, 0}, "clip=hard", 2020, "20H60M20H", 60},
      {"insert untouched", {"100M", 0, 2000, -1, 0}, "clip=soft,align_tol=0", 2020, "20S60M20S", 100},
      {"masking keeps the alignment", {"100M"}, "clip=low_bq", 1000, "100M", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = build(c.options);
    BamRecord* r = make(c.in);
    // A kept record comes back as the same pointer, and its flag must be unchanged while it stays
    // mapped. ZA holds the matched amplicon's row index: 1 for reads at 2000, 0 otherwise.
    ASSERT_EQ(t->transform(r, 0), r);
    EXPECT_EQ(r->pos, c.pos);
    EXPECT_EQ(cigarOf(r), c.cigar);
    EXPECT_EQ(r->l_qseq, c.bases);
    EXPECT_EQ(zTag(r, "ZA"), c.in.pos >= 2000 ? "1" : "0");
    EXPECT_EQ(r->flag, c.in.flag);
    BamRecord::destroy(r);
  }
}

TEST_F(TrimPrimerTest, MaskingSetsOnlyPrimerQualities) {
  auto t = build("clip=low_bq,trim_base_qual=2");
  BamRecord* r = make({"100M", 0, 2000, -1, 0});
  BamRecord* keep = BamRecord::duplicate(r);
  t->transform(r, 0);
  // Bases 0..19 and 80..99 lie in amplicon 1's primers and take trim_base_qual 2. Insert bases
  // must equal an untouched copy taken before the transform.
  for (int32_t i = 0; i < 100; ++i)
    EXPECT_EQ(r->qual()[i], i < 20 || i >= 80 ? 2 : keep->qual()[i]) << i;
  BamRecord::destroy(r);
  BamRecord::destroy(keep);
}

// Hard clipping drops 25 leading query bases: 5 already soft clipped plus 20 in the primer. So
// each per-base Z text of 100 characters must lose the same 25 leading characters.
TEST_F(TrimPrimerTest, HardClipCutsQualityTexts) {
  auto t = build("clip=hard");
  std::string bi, bd, oq;
  for (int i = 0; i < 100; ++i) {
    bi += char('A' + i % 26);
    bd += char('a' + i % 26);
    oq += char('0' + i % 10);
  }
  BamRecord* r = make({"5S95M", 99, 1000, 1200, 300, {{"BI", bi}, {"BD", bd}, {"OQ", oq}}});
  t->transform(r, 0);
  EXPECT_EQ(cigarOf(r), "25H75M");
  EXPECT_EQ(zTag(r, "BI"), bi.substr(25));
  EXPECT_EQ(zTag(r, "BD"), bd.substr(25));
  EXPECT_EQ(zTag(r, "OQ"), oq.substr(25));
  BamRecord::destroy(r);
}

TEST_F(TrimPrimerTest, StaleAlignmentFieldsGoAndTheTagIsReplaced) {
  struct Case {
    const char* options;
    bool clipped;
  };
  for (const Case& c : {Case{"clip=soft", true}, Case{"clip=hard", true}, Case{"clip=low_bq", false}}) {
    SCOPED_TRACE(c.options);
    auto t = build(c.options);
    // A record trimmed before under another amplicon number.
    BamRecord* r = make({"100M", 99, 1000, 1200, 300, {{"MD", "100"}, {"ZA", "7"}}, 0});
    t->transform(r, 0);
    EXPECT_EQ(countTags(r, "ZA"), 1);
    EXPECT_EQ(zTag(r, "ZA"), "0");
    EXPECT_EQ(countTags(r, "MD"), c.clipped ? 0 : 1);
    EXPECT_EQ(countTags(r, "NM"), c.clipped ? 0 : 1);
    BamRecord::destroy(r);
  }
}

TEST_F(TrimPrimerTest, ReadInsideAPrimerBecomesUnmapped) {
  for (const char* clip : {"clip=soft", "clip=hard"}) {
    auto t = build(clip);
    // 15M at 1000 ends at 1015, wholly inside the primer [1000, 1020), so no aligned base is left.
    BamRecord* r = make({"15M", 99, 1000, 1200, 300});
    t->transform(r, 0);
    // Masking 0x6 checks both bits at once: unmapped is set and proper pair is cleared. Position
    // stays put.
    EXPECT_EQ(r->flag & 0x6, 0x4) << clip;
    EXPECT_EQ(r->n_cigar, 0) << clip;
    EXPECT_EQ(r->mapq, 0) << clip;
    EXPECT_EQ(r->pos, 1000) << clip;
    BamRecord::destroy(r);
  }
}

// Unmatched records are unmapped in place by default. They are dropped under hard clipping unless
// discard_unmatched=0, and dropped under any clip with discard_unmatched=1. Secondary (256) and
// supplementary (2048) records pass unchanged even though their fragment matches. With isize 306
// the fragment ends six past the span end, beyond align_tol 5. No kept record gets ZA.
TEST_F(TrimPrimerTest, UnmatchedRecords) {
  struct Case {
    const char* what;
    Rec in;
    const char* options;
    bool kept;
    bool unmapped;
  };
  // Fragment [5000, 5300) matches no amplicon.
  const Case cases[] = {
      {"default: unmapped in place", {"100M", 99, 5000, 5200, 300}, "", true, true},
      {"hard: dropped", {"100M", 99, 5000, 5200, 300}, "clip=hard", false, false},
      {"hard, kept on request", {"100M", 99, 5000, 5200, 300}, "clip=hard,discard_unmatched=0", true, true},
      {"discarded on request", {"100M", 99, 5000, 5200, 300}, "discard_unmatched=1", false, false},
      {"secondary unchanged", {"100M", 256 | 99, 1000, 1200, 300}, "", true, false},
      {"supplementary unchanged", {"100M", 2048 | 99, 1000, 1200, 300}, "", true, false},
      {"outside tolerance", {"100M", 99, 1000, 1200, 306}, "align_tol=5", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = build(c.options);
    BamRecord* r = make(c.in);
    BamRecord* out = t->transform(r, 0);
    // A null result means the record was dropped; r is still destroyed by the test afterwards.
    EXPECT_EQ(out != nullptr, c.kept);
    if (out) {
      EXPECT_EQ(bool(r->flag & 0x4), c.unmapped);
      EXPECT_EQ(r->n_cigar == 0, c.unmapped);
      EXPECT_EQ(countTags(r, "ZA"), 0);
    }
    BamRecord::destroy(r);
  }
}

TEST_F(TrimPrimerTest, ToleranceAndTies) {
  // A fragment [1000, 1200) against PCR span [998, 1203): distances 2 and 3.
  testutil::writeFile(dir / "tie.bed",
                      "chr1\t998\t1203\tB0\t0\t+\t1020\t1180\n"
                      "chr1\t1002\t1197\tB1\t0\t+\t1020\t1180\n");
  struct Case {
    const char* tol;
    const char* tag;  // amplicon index, or <none> when unmatched
  };
  // Both rows lie 2 from the fragment start and 3 from its end, so align_tol 2 rejects them and 3
  // accepts. The tie goes to the first row, index 0.
  for (const Case& c : {Case{"align_tol=5", "0"}, Case{"align_tol=2", "<none>"}, Case{"align_tol=3", "0"}}) {
    SCOPED_TRACE(c.tol);
    std::unique_ptr<TrimPrimerRawReadTransform> t;
    createTrimPrimerAndFixmate(t, &reference, ("amplicon_table=" + dir / "tie.bed" + ",clip=soft," + c.tol).c_str());
    BamRecord* r = make({"100M", 99, 1000, 1100, 200});
    t->transform(r, 0);
    EXPECT_EQ(zTag(r, "ZA"), c.tag);
    BamRecord::destroy(r);
  }
}

TEST_F(TrimPrimerTest, OptionMessages) {
  const std::string table = "amplicon_table=" + dir / "panel.bed";
  struct Case {
    std::string text;
    bool ok;
    const char* message;
  };
  // align_tol=200 is reported and fails parse, yet the clamped value 100 is kept, as checked
  // below. 0x10 is read as a number. The amplicon_tag message lacks the "T: " prefix that the
  // others carry.
  const Case cases[] = {
      {table + ",amplicon_tag=ZAB", false, "Invalid amplicon_tag 'ZAB': 2 bytes exact\n"},
      {table + ",align_tol=200", false, "T: align_tol val 200 is out of range [0, 100]\n"},
      {table + ",match_mode=x", false, "T: Invalid match_mode value x\n"},
      {table + ",trim_base_qual=256", false, "T: trim_base_qual val 256 is out of range [0, 255]\n"},
      {table + ",clip=Soft", false, "T: Unknown clip value Soft\n"},
      {table + ",colour=red", false, "T: Unknown option colour\n"},
      {"align_tol=3", false, "T: requires amplicon_table\n"},
      {table + ",align_tol=0x10,clip=hard", true, ""},
  };
  for (const Case& c : cases) {
    // A fresh TrimPrimer named "T" for each case, since "T" is the prefix expected in the
    // messages.
    TrimPrimer t("T");
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.parse(c.text.c_str()), c.ok) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
  }
  TrimPrimer clamped("T");
  testing::internal::CaptureStderr();
  clamped.parse((table + ",align_tol=200").c_str());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(clamped.align_tol, 100);
  EXPECT_TRUE(TrimPrimer("T").parse(nullptr));
}

TEST_F(TrimPrimerTest, TableMessages) {
  std::string tenBad;
  for (int i = 0; i < 12; ++i) tenBad += "chr1\t1\t2\n";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {"blank first line", "\n" + std::string(kPanel), true, ""},
      {"seven fields", std::string(kPanel) + "chr1\t1\t2\tx\t0\t+\t1\n", false, "Failed to parse line 3\n"},
      {"bad number", "chr1\tx\t300\ta\t0\t+\t20\t280\n", false, "Invalid PCR start value x at line 1\n"},
      {"insert outside", "chr1\t100\t300\ta\t0\t+\t90\t280\n", false, "insert start < PCR start at line 1\n"},
      {"duplicate", std::string(kPanel) + "chr1\t1000\t1300\tA2\t0\t+\t1030\t1270\n", false,
       "Duplictated amplicon at line 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::writeFile(dir / "t.bed", c.text);
    TrimPrimer t("T");
    t.amplicon_table = dir / "t.bed";
    t.parse(("amplicon_table=" + dir / "t.bed").c_str());
    testing::internal::CaptureStderr();
    const bool ok = t.init(&reference);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    if (c.ok) EXPECT_EQ(err, "");
    else EXPECT_EQ(err.substr(0, std::strlen(c.message)), c.message);
  }
  // Reading stops at the line that brings the errors to ten.
  testutil::writeFile(dir / "t.bed", tenBad);
  TrimPrimer t("T");
  t.parse(("amplicon_table=" + dir / "t.bed").c_str());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(t.init(&reference));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to parse line 10\n"), std::string::npos);
  EXPECT_EQ(err.find("Failed to parse line 11\n"), std::string::npos);

  // A contig absent from the reference fails init with its own message.
  testutil::writeFile(dir / "t.bed", "chrX\t100\t300\ta\t0\t+\t120\t280\n");
  TrimPrimer other("T");
  other.parse(("amplicon_table=" + dir / "t.bed").c_str());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(other.init(&reference));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "T: contig chrX in the amplicon table don't match the reference\n");
}

// Trims each record of the group, then rewrites mate fields across it. Here it returns 2 and marks
// no record as dropped.
TEST_F(TrimPrimerTest, TemplateMateFields) {
  auto t = build("clip=soft");
  // R1 lies inside the left primer and goes; R2 stays and loses its MC.
  BamRecord* r1 = make({"15M", 99, 1000, 1200, 300, {{"MC", "100M"}}});
  BamRecord* r2 = make({"100M", 147, 1200, 1000, -300, {{"MC", "15M"}}});
  BamRecord* group[] = {r1, r2};
  std::vector<uint8_t> dropped;
  EXPECT_EQ(processTrimPrimerAndFixmate(*t, group, 2, dropped), 2);
  EXPECT_EQ(dropped, (std::vector<uint8_t>{0, 0}));
  EXPECT_TRUE(r1->flag & 0x4);
  // The unmapped R1 takes its mate's position 1200 for both pos and mpos. R2 gets mate-unmapped
  // (0x8), loses proper pair and MC, and both template lengths become 0.
  EXPECT_EQ(r1->pos, 1200);
  EXPECT_EQ(r1->mpos, 1200);
  EXPECT_EQ(r2->mpos, 1200);
  EXPECT_TRUE(r2->flag & 0x8);
  EXPECT_FALSE(r2->flag & 0x2);
  EXPECT_EQ(countTags(r2, "MC"), 0);
  EXPECT_EQ(r1->isize, 0);
  EXPECT_EQ(r2->isize, 0);
  BamRecord::destroy(r1);
  BamRecord::destroy(r2);

  // Both trimmed: positions, template length and MC follow the new CIGARs.
  r1 = make({"100M", 99, 1000, 1200, 300, {{"MC", "100M"}}});
  r2 = make({"100M", 147, 1200, 1000, -300, {{"MC", "100M"}}});
  BamRecord* pair[] = {r1, r2};
  processTrimPrimerAndFixmate(*t, pair, 2, dropped);
  // R1 now covers 1020..1100 and R2 covers 1200..1280 under 80M20S, so the template length is 1280
  // - 1020 = 260. Each MC is the mate's new CIGAR.
  EXPECT_EQ(r1->pos, 1020);
  EXPECT_EQ(r2->mpos, 1020);
  EXPECT_EQ(r1->mpos, 1200);
  EXPECT_EQ(r1->isize, 260);
  EXPECT_EQ(r2->isize, -260);
  EXPECT_EQ(zTag(r1, "MC"), "80M20S");
  EXPECT_EQ(zTag(r2, "MC"), "20S80M");
  BamRecord::destroy(r1);
  BamRecord::destroy(r2);

  // One record: trimmed only.
  BamRecord* one = make({"100M", 99, 1000, 7777, 300});
  BamRecord* single[] = {one};
  processTrimPrimerAndFixmate(*t, single, 1, dropped);
  EXPECT_EQ(one->mpos, 7777);
  BamRecord::destroy(one);
}

// A bad option and an unreadable table both throw RuntimeError. t is already set when the throw
// happens, so the caller holds the object and its unique_ptr frees it.
TEST_F(TrimPrimerTest, CreateFailures) {
  std::unique_ptr<TrimPrimerRawReadTransform> t;
  testing::internal::CaptureStderr();
  EXPECT_THROW(createTrimPrimerAndFixmate(t, &reference, "clip=bad"), RuntimeError);
  EXPECT_NE(t, nullptr);  // the caller owns it also after a failure
  EXPECT_THROW(createTrimPrimerAndFixmate(t, &reference, ("amplicon_table=" + dir / "missing.bed").c_str()),
               RuntimeError);
  testing::internal::GetCapturedStderr();
}

}  // namespace

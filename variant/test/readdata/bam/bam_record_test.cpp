/*
 * Unit tests for the BAM record and header helpers: the packed layout that BamRecord::set builds,
 * the alignment end, CIGAR and flag checks, sequence coding, copying, template length, binning,
 * layout validation and byte-order swapping. parseCigar turns CIGAR text into packed words, and
 * Rec builds a record from them, so each CIGAR case is one table row whose text is streamed into
 * the failure message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"

namespace {

// Digits accumulate into the length, and each letter packs that length above its index in
// kCigarLetters, so "12M" gives 12 << 4 | the index of M. An empty string yields no words, and
// digits after the last letter are dropped.
std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> words;
  uint32_t len = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      len = len * 10 + uint32_t(c - '0');
      continue;
    }
    const char* op = std::strchr(kCigarLetters, c);
    words.push_back(len << 4 | uint32_t(op - kCigarLetters));
    len = 0;
  }
  return words;
}

// A record with the given CIGAR; l_qseq defaults to the CIGAR's query length.
struct Rec {
  BamRecord* r = BamRecord::create();
  Rec(const std::string& cigar, int32_t pos = 100, int32_t lQseq = -1, uint16_t flag = 0,
      int32_t tid = 0) {
    auto words = parseCigar(cigar);
    // A negative l_qseq means it is derived by summing the lengths of the operations
    // cigarConsumesQuery accepts, so under SAM rules "5S10M2D3M" gives 5 + 10 + 3 = 18.
    if (lQseq < 0) {
      lQseq = 0;
      for (uint32_t w : words)
        if (cigarConsumesQuery(w & 0xF)) lQseq += int32_t(w >> 4);
    }
    std::string bases(size_t(lQseq), 'A');
    EXPECT_EQ(0, BamRecord::set(r, "read", 4, flag, tid, pos, pos + 1, 30, int32_t(words.size()),
                                words.data(), -1, -1, 0, lQseq, bases.c_str(), nullptr, 0, nullptr));
  }
  ~Rec() { BamRecord::destroy(r); }
  BamRecord* operator->() { return r; }
};

TEST(BamRecord, SetLaysOutDataAndBin) {
  BamRecord* r = BamRecord::create();
  uint32_t cigar = 100u << 4;  // 100M
  // Only the first 4 name bytes are taken, so "abcdXYZ" is stored as "abcd" plus a NUL.
  ASSERT_EQ(0, BamRecord::set(r, "abcdXYZ", 4, 0, 0, 100, 200, 60, 1, &cigar, -1, -1, 0, 5,
                              "ACGTN", nullptr, 0, nullptr));
  EXPECT_EQ(5, r->l_qname);
  EXPECT_STREQ("abcd", r->qname());
  // 100-200 lies inside one 16 kb window, giving 4681 + (100 >> 14) = 4681.
  EXPECT_EQ(4681, r->bin);
  // The data is a 5-byte name, one 4-byte CIGAR word, five bases packed two per byte into 3 bytes,
  // and 5 quality bytes, for 17 in all.
  EXPECT_EQ(5 + 4 + 3 + 5, r->data_len);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0xFF, r->qual()[i]);
  char back[6] = {};
  decodeSequence(5, r->seq(), back, false);
  EXPECT_STREQ("ACGTN", back);
  // Capacity is a power of two at or above the used size.
  EXPECT_EQ(32, r->m_data);
  BamRecord* copy = BamRecord::duplicate(r);
  EXPECT_EQ(0, BamRecord::compare(r, copy, 5, nullptr, nullptr, false, 0));
  EXPECT_EQ(copy->data_len, copy->m_data);
  BamRecord::destroy(copy);
  BamRecord::destroy(r);
}

TEST(BamRecord, ComputeEndWalksBackOverB) {
  struct Case {
    const char* cigar;
    int32_t end;
  } cases[] = {
      {"10M5B10M", 115}, {"5B10M", 110},  {"10M5B", 110},  {"10M2I5B10M", 117},
      {"10M", 110},      {"5S10M2D3M", 115}, {"3M20B4M", 104}, {"", 100},
  };
  // The expected ends trace as follows. "10M2I5B10M" reaches 110, then 5B steps back over the 2
  // inserted and 3 matched query bases, so the reference moves back 3 to 107, and the last 10M
  // ends at 117. "3M20B4M" can step back only over the 3 bases covered, so it ends at 104. An
  // empty CIGAR ends at pos.
  for (const Case& c : cases) {
    Rec r(c.cigar);
    EXPECT_EQ(c.end, BamRecord::computeEnd(r.r)) << c.cigar;
  }
}

TEST(BamRecord, CheckCigarBits) {
  struct Case {
    const char* cigar;
    int32_t lQseq;  // -1: the CIGAR's query length
    int32_t bits;
  } cases[] = {
      {"5S10M", -1, 0},   {"5M5S5M", -1, 2},  {"10M2I2D10M", -1, 2}, {"10M5N10M", -1, 4},
      {"5D10M", -1, 2},   {"10H", 0, 10},     {"10H", 5, 11},        {"", 0, 10},
      {"", 3, 11},        {"10M", 9, 1},      {"5H5S10M5S5H", -1, 0}, {"10M0I10M", -1, 2},
      {"10M5I", -1, 0},   {"2P10M", -1, 0},   {"2P5S10M", -1, 2},    {"10M2P", -1, 2},
      {"5S5I10M", -1, 0}, {"10I", -1, 8},     {"5M5H5M", -1, 2},
  };
  // In the table, bit 1 marks an l_qseq that differs from the CIGAR's query length, bit 4 appears
  // only with N, and bit 8 appears when no operation consumes the reference ("10H", "10I", empty).
  // Bit 2 marks the other rejected shapes, such as S or H between M's, a leading D, a trailing P
  // or a 0I.
  for (const Case& c : cases) {
    Rec r(c.cigar, 100, c.lQseq);
    EXPECT_EQ(c.bits, BamRecord::checkCigar(r.r)) << c.cigar << " l_qseq " << c.lQseq;
  }
}

TEST(BamRecord, ExtraFlagsAndFlagLetters) {
  Rec r("10M");
  r->flag = 0x1 | 0x40;
  r->mtid = 3;
  r->mapq = 0;
  EXPECT_EQ(0x09, BamRecord::extraFlags(r.r));
  r->mapq = 255;
  r->mtid = 0;
  EXPECT_EQ(0x04, BamRecord::extraFlags(r.r));
  Rec n("10M5N10M");
  EXPECT_EQ(0x20, BamRecord::extraFlags(n.r));
  n->flag = 0x4;  // unmapped: no CIGAR judgement
  EXPECT_EQ(0x00, BamRecord::extraFlags(n.r));
  // An l_qseq of 9 against a 10-base CIGAR is the mismatch that checkCigar reports as bit 1; here
  // it shows as 0x02.
  Rec bad("10M", 100, 9);
  EXPECT_EQ(0x02, BamRecord::extraFlags(bad.r));

  char out[24];
  formatReadFlags(0x10001, out);
  EXPECT_STREQ("------b---------------p", out);
  formatReadFlags(0x63, out);
  EXPECT_STREQ("-----1R---Pp", out);
}

TEST(BamRecord, SequenceCodes) {
  uint8_t packed[2] = {0x12, 0x48};
  char out[5] = {};
  decodeSequence(4, packed, out, false);
  EXPECT_STREQ("ACGT", out);
  // ACGT is its own reverse complement, so the reversing decode cannot differ from the plain one
  // on this input.
  decodeSequence(4, packed, out, true);
  EXPECT_STREQ("ACGT", out);
  uint8_t enc[3] = {};
  encodeSequence(5, enc, "acgtn", false);
  EXPECT_EQ(0x12, enc[0]);
  EXPECT_EQ(0x48, enc[1]);
  EXPECT_EQ(0xF0, enc[2]);
  encodeSequence(3, enc, "AAC", true);  // reverse complement GTT
  EXPECT_EQ(0x48, enc[0]);
  EXPECT_EQ(0x80, enc[1]);
  const char* letters = "ACMGRSVTWYHKDBN";
  const uint8_t comp[] = {8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 15; ++i) {
    encodeSequence(1, enc, letters + i, true);
    EXPECT_EQ(comp[i], enc[0] >> 4) << letters[i];
    // Decoding the complement gives back the complement's letter.
    char back = 0;
    // letters[i] has code i + 1, so this byte holds that letter's code in its high nibble.
    uint8_t packed1 = uint8_t((i + 1) << 4);
    decodeSequence(1, &packed1, &back, true);
    EXPECT_EQ(kBaseLetters[comp[i]], back) << letters[i];
  }
}

// Every packed byte decodes to the two letters that encode back to it, at
// even and odd lengths (the last nibble of an odd length alone).
TEST(BamRecord, EveryPackedByteDecodesToLettersThatEncodeBackToIt) {
  uint8_t packed[256];
  for (int b = 0; b < 256; ++b) packed[b] = uint8_t(b);
  for (int32_t length : {512, 511, 1}) {
    std::string letters(size_t(length), 0);
    decodeSequence(length, packed, letters.data(), false);
    std::vector<uint8_t> again(size_t(length + 1) / 2);
    encodeSequence(length, again.data(), letters.c_str(), false);
    for (int32_t i = 0; i < length; ++i) {
      // Even i reads the high nibble (shift 4) and odd i the low one (shift 0). For example, i = 3
      // takes the low nibble of byte 1, and an odd length ends on a lone high nibble.
      const int want = (packed[i >> 1] >> ((~i & 1) << 2)) & 0xF;
      ASSERT_EQ(again[size_t(i) >> 1] >> ((~i & 1) << 2) & 0xF, want) << "length " << length << " base " << i;
    }
  }
}

// One record copied into over and over, larger and smaller, is each time
// the record it was copied from; its block grows only when it must.
TEST(BamRecord, CopyReusesTheBlockOfTheRecordCopiedInto) {
  struct Case {
    const char* name;
    const char* bases;
  } cases[] = {{"short", "ACG"}, {"a-much-longer-name", "ACGTACGTACGTACGTACGTACGTACGTACGTN"}, {"mid", "TTTTTTT"}};
  // One destination is reused for every case. The order short, long, mid makes the block grow once
  // and then take a smaller copy without shrinking.
  BamRecord* to = BamRecord::create();
  int32_t capacity = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BamRecord* from = BamRecord::create();
    uint32_t cigar = uint32_t(std::strlen(c.bases)) << 4;
    ASSERT_EQ(0, BamRecord::set(from, c.name, int32_t(std::strlen(c.name)), 0x10, 1, 500, 600, 30, 1, &cigar, -1,
                                -1, 0, int32_t(std::strlen(c.bases)), c.bases, nullptr, 0, nullptr));
    from->end = 537;
    ASSERT_TRUE(BamRecord::copy(to, from));
    EXPECT_EQ(0, BamRecord::compare(from, to, 5, nullptr, nullptr, false, 0));
    EXPECT_EQ(to->end, 537);
    // Capacity tracks the largest data copied so far: it grows for the long record and stays the
    // same for the mid one.
    EXPECT_EQ(to->m_data, std::max(capacity, from->data_len));
    capacity = to->m_data;
    BamRecord::destroy(from);
  }
  BamRecord::destroy(to);
}

TEST(BamRecord, TemplateLengthAndMateFlags) {
  // A forward read at 100 and a reverse mate ending at 350 span 350 - 100 = 250, and seen from the
  // mate the sign flips.
  EXPECT_EQ(250, templateLength(0, 0x0, 100, 150, 0, 0x10, 300, 350));
  EXPECT_EQ(-250, templateLength(0, 0x10, 300, 350, 0, 0x0, 100, 150));
  // The zero cases are a mate on another contig, an unmapped read, and two forward reads starting
  // at the same position.
  EXPECT_EQ(0, templateLength(0, 0x0, 100, 150, 1, 0x10, 300, 350));
  EXPECT_EQ(0, templateLength(0, 0x4, 100, 150, 0, 0x10, 300, 350));
  EXPECT_EQ(0, templateLength(0, 0x0, 100, 150, 0, 0x0, 100, 120));
  Rec a("50M", 100), b("50M", 300);
  b->flag = 0x10;
  EXPECT_EQ(250, BamRecord::templateLength(a.r, b.r));

  uint32_t fa = 0x4 | 0x10, fb = 0x8;
  // Each read's mate bits mirror the other read. fb gains 0x20 for fa's reverse strand and keeps
  // 0x8 for fa being unmapped, while fa gains nothing from a mapped, forward fb; stale bits are
  // cleared in the second case.
  syncMateFlags(fa, fb);
  EXPECT_EQ(0x4u | 0x10u, fa);
  EXPECT_EQ(0x8u | 0x20u, fb);
  fa = 0x8 | 0x20;
  fb = 0;
  syncMateFlags(fa, fb);
  EXPECT_EQ(0u, fa);
  EXPECT_EQ(0u, fb);
}

TEST(BamRecord, BinScheme) {
  struct Case {
    int32_t beg, end, bin;
  } cases[] = {
      {100, 200, 4681},          {0, 16384, 4681},          {16383, 16385, 585},
      {-1, 0, 4680},             {0, 1 << 29, 0},           {536870912, 536870913, 37449},
      {536887296, 536887297, 37450}, {131072, 131072 + 1, 4681 + 8}, {0, 1 << 20, 73},
  };
  // The bins follow the SAM binning levels. {16383, 16385} crosses a 16 kb boundary, so it lands
  // in the 128 kb level at 585. A beg of -1 shifts to -1, giving 4680. 1 << 29 at the 16 kb level
  // gives 4681 + 32768 = 37449.
  for (const Case& c : cases) EXPECT_EQ(c.bin, binOf(c.beg, c.end)) << c.beg << "-" << c.end;
}

TEST(BamRecord, LayoutFaults) {
  const char* why = nullptr;
  Rec ok("10M");
  EXPECT_EQ(0, BamRecord::layoutFault(ok.r, 1, &why));
  struct Case {
    const char* what;
    void (*spoil)(BamRecord*);
    int32_t code;
  } cases[] = {
      {"sequence longer than data", [](BamRecord* r) { r->l_qseq = 100; }, 64},
      {"negative sequence length", [](BamRecord* r) { r->l_qseq = -3; }, 64},
      {"CIGAR longer than data", [](BamRecord* r) { r->n_cigar = 60; }, 64},
      {"name without terminator", [](BamRecord* r) { r->data[4] = 'x'; }, 64},
      {"NUL inside the name", [](BamRecord* r) { r->data[1] = 0; }, 64},
      {"contig beyond header", [](BamRecord* r) { r->tid = 1; }, 128},
      {"mate contig beyond header", [](BamRecord* r) { r->mtid = 5; }, 128},
      {"contig below -1", [](BamRecord* r) { r->tid = -2; }, 128},
  };
  // Each case spoils one field of a fresh "10M" record. Layout breaks give 64, and contig ids
  // outside -1 up to below the count of 1 give 128. data[4] is the NUL after the 4-byte name
  // "read".
  for (const Case& c : cases) {
    Rec r("10M");
    c.spoil(r.r);
    EXPECT_EQ(c.code, BamRecord::layoutFault(r.r, 1, &why)) << c.what;
  }
}

// Converting twice restores the record; once reverses every multi-byte
// value in place, array elements included.
TEST(BamRecord, ByteOrderConversion) {
  std::string aux;
  auto add = [&](const char* tagType, const void* v, size_t n) {
    aux.append(tagType, 3);
    aux.append(static_cast<const char*>(v), n);
  };
  int16_t s16 = 0x0102;
  int32_t i32 = 0x01020304;
  double d = 1.5;
  add("XSs", &s16, 2);
  add("XIi", &i32, 4);
  add("XDd", &d, 8);
  add("XZZ", "ab", 3);
  int32_t arr[] = {2, 0x0A0B0C0D, 0x01020304};  // count 2, then two elements
  add("XBB", "i", 1);
  aux.append(reinterpret_cast<const char*>(arr), 12);
  uint32_t cig = 10u << 4;
  BamRecord* r = BamRecord::create();
  ASSERT_EQ(0, BamRecord::set(r, "q", 1, 0, 0, 0, 10, 1, 1, &cig, -1, -1, 0, 10, "ACGTACGTAC",
                              nullptr, int32_t(aux.size()), reinterpret_cast<const uint8_t*>(aux.data())));
  std::string before(reinterpret_cast<char*>(r->data), size_t(r->data_len));
  BamRecord::swapByteOrder(r, r->data_len, r->data);
  // 10M is 160 = 0xA0 in the lowest byte; once reversed, that byte becomes the highest.
  EXPECT_EQ(0xA0000000u, loadU32(r->cigarBytes()));  // 10M reversed
  EXPECT_EQ(0x04030201, loadI32(BamRecord::findAux(r, "XI") + 1));
  uint8_t* b = r->aux() + aux.size() - 12;
  EXPECT_EQ(0x02000000, loadI32(b));
  EXPECT_EQ(0x0D0C0B0A, loadI32(b + 4));
  BamRecord::swapByteOrder(r, r->data_len, r->data);
  EXPECT_EQ(before, std::string(reinterpret_cast<char*>(r->data), size_t(r->data_len)));
  BamRecord::destroy(r);
}

TEST(BamHeader, DuplicateAndCompare) {
  BamHeader h{};
  char n0[] = "chr1", n1[] = "chr2";
  char* names[] = {n0, n1};
  uint32_t lens[] = {1000, 2000};
  char text[] = "@HD\tVN:1.5\n";
  h.n_targets = 2;
  h.target_name = names;
  h.target_len = lens;
  h.l_text = uint32_t(std::strlen(text));
  h.text = text;
  // Changing d's length below must make the comparison nonzero, which holds only if the
  // duplicate's target lengths are separate from h's.
  BamHeader* d = BamHeader::duplicate(&h);
  EXPECT_EQ(0, BamHeader::compareTargets(&h, d));
  EXPECT_STREQ(text, d->text);
  d->target_len[1] = 1999;
  EXPECT_GT(BamHeader::compareTargets(&h, d), 0);
  BamHeader empty{};
  EXPECT_EQ(-1, BamHeader::compareTargets(&empty, &h));
  EXPECT_EQ(1, BamHeader::compareTargets(&h, &empty));
  EXPECT_EQ(nullptr, BamHeader::duplicate(nullptr));
  BamHeader::destroy(d);
  std::free(d);
}

}  // namespace

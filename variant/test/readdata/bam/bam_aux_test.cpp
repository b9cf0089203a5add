/*
 * Exercises the aux-field code of BamRecord. Aux packs a two-character tag, a type byte and raw
 * value bytes into the byte string a BAM record stores after its qualities. Rec builds a 10-base
 * record around such a string and frees it when it leaves scope. The tests look fields up, then
 * format and convert them, and check that damaged values end the field walk. They also grow,
 * append and remove fields in place, trim the BI and BD texts, and order both single values and
 * whole records.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/BamRecord.h"

namespace {

// Aux bytes built field by field.
struct Aux {
  std::string bytes;
  // Appends the tag characters, the type byte and n raw value bytes; n must already include any
  // terminating NUL, which is why z passes size + 1.
  Aux& add(const char* tag, char type, const void* v, size_t n) {
    bytes.append(tag, 2);
    bytes.push_back(type);
    bytes.append(static_cast<const char*>(v), n);
    return *this;
  }
  Aux& z(const char* tag, const std::string& s) { return add(tag, 'Z', s.c_str(), s.size() + 1); }
  template <typename T>
  Aux& num(const char* tag, char type, T v) {
    // Copies the value's bytes in host order, so T must have the width the type byte announces,
    // for example uint16_t for 'S'.
    return add(tag, type, &v, sizeof v);
  }
};

struct Rec {
  BamRecord* r = BamRecord::create();
  explicit Rec(const std::string& aux, const char* name = "read", int32_t pos = 100,
               const char* cigar = nullptr) {
    // A CIGAR word keeps the run length above the low 4 bits and the operation in them, so 10u <<
    // 4 is 10M, matching the 10-base sequence; 5M5M covers the same span in two words.
    uint32_t words[2] = {10u << 4, 0};
    int32_t n = 1;
    if (cigar && std::string(cigar) == "5M5M") {
      words[0] = 5u << 4;
      words[1] = 5u << 4;
      n = 2;
    }
    // The aux bytes go in with their exact size, so embedded NULs and unterminated values reach
    // the record unchanged.
    EXPECT_EQ(0, BamRecord::set(r, name, int32_t(std::strlen(name)), 0, 0, pos, pos + 10, 30, n,
                                words, -1, -1, 0, 10, "ACGTACGTAC", nullptr, int32_t(aux.size()),
                                reinterpret_cast<const uint8_t*>(aux.data())));
  }
  ~Rec() { BamRecord::destroy(r); }
};

// Formats one whole field starting at its tag; a non-positive result from formatAuxField gives an
// empty string, which then fails the comparison.
std::string fieldText(const uint8_t* field) {
  char out[256];
  int n = formatAuxField(out, sizeof out, field);
  return n > 0 ? std::string(out) : std::string();
}

TEST(BamAux, FindWalksOverEveryType) {
  int32_t arr[3] = {1, -2, 3};
  // Array value: subtype 'i', a 4-byte element count of 3, then the three int32 elements in host
  // order.
  std::string barr = std::string("i") + std::string(reinterpret_cast<const char*>("\x03\0\0\0"), 4) +
                     std::string(reinterpret_cast<const char*>(arr), 12);
  Aux a;
  // The 'H' value is given 5 bytes so its hex text keeps its NUL.
  a.z("RG", "grp1").add("XB", 'B', barr.data(), barr.size()).num("XA", 'A', 'q')
      .num<int8_t>("Xc", 'c', -5).num<uint16_t>("XS", 'S', 65535).num<float>("XF", 'f', 1.5f)
      .num<double>("XD", 'd', 2.25).add("XH", 'H', "1AE3", 5).num<uint32_t>("XI", 'I', 4294967295u)
      .num<uint8_t>("NM", 'C', 7);
  Rec r(a.bytes);
  struct Case {
    const char* tag;
    const char* text;
  } cases[] = {
      {"RG", "RG:Z:grp1"},   {"XB", "XB:B:-"},      {"XA", "XA:A:q"},      {"Xc", "Xc:i:-5"},
      {"XS", "XS:i:65535"},  {"XF", "XF:f:1.500000"}, {"XD", "XD:d:2.250000"}, {"XH", "XH:H:1AE3"},
      {"XI", "XI:i:4294967295"}, {"NM", "NM:i:7"},
  };
  for (const Case& c : cases) {
    uint8_t* t = BamRecord::findAux(r.r, c.tag);
    ASSERT_NE(nullptr, t) << c.tag;
    // findAux returns a pointer to the type byte, so the field's tag starts two bytes earlier.
    EXPECT_EQ(c.text, fieldText(t - 2)) << c.tag;
  }
  EXPECT_EQ(nullptr, BamRecord::findAux(r.r, "ZZ"));
  // 'I' converts without losing its sign: 4294967295 stays positive.
  EXPECT_EQ(4294967295LL, auxToInt(BamRecord::findAux(r.r, "XI")));
  EXPECT_EQ(-5, auxToInt(BamRecord::findAux(r.r, "Xc")));
  EXPECT_EQ('q', auxToChar(BamRecord::findAux(r.r, "XA")));
  EXPECT_STREQ("grp1", auxToString(BamRecord::findAux(r.r, "RG")));
  EXPECT_STREQ("grp1", BamRecord::readGroup(r.r));
  std::vector<uint8_t*> all;
  BamRecord::listAux(r.r, all);
  // All ten fields are listed, the array among them, so the walk steps over every value size
  // correctly.
  EXPECT_EQ(10u, all.size());
  Rec none("");
  EXPECT_EQ(nullptr, BamRecord::findAux(none.r, "RG"));
}

// Fields whose value runs past the record are never returned nor printed.
TEST(BamAux, DamagedFieldsEndTheWalk) {
  struct Case {
    const char* what;
    std::string aux;
    size_t whole;  // fields listed
  } cases[] = {
      {"text without NUL", Aux().num<uint8_t>("NM", 'C', 1).add("RG", 'Z', "abc", 3).bytes, 1},
      {"int cut short", Aux().z("XX", "a").add("NM", 'i', "\1\0", 2).bytes, 1},
      {"array count too big", Aux().add("XB", 'B', "c\xff\xff\0\0", 5).bytes, 0},
      {"negative array count", Aux().add("XB", 'B', "c\0\0\0\x80", 5).bytes, 0},
      {"double cut short", Aux().add("XD", 'd', "\0\0\0\0", 4).bytes, 0},
      {"lone tag bytes", Aux().z("XX", "a").bytes + "N", 1},
  };
  for (const Case& c : cases) {
    Rec r(c.aux);
    std::vector<uint8_t*> fields;
    BamRecord::listAux(r.r, fields);
    EXPECT_EQ(c.whole, fields.size()) << c.what;
    // f + 3 skips tag and type; each listed field's value must end at or before the record's data
    // end.
    for (uint8_t* f : fields) EXPECT_LE(f + 3 + auxValueSize(f + 2, r.r->dataEnd()), r.r->dataEnd());
  }
  // Texts end at their NUL whether it lies in the first bytes or far out,
  // and a text without one is refused at any length.
  for (size_t n : {0, 1, 30, 31, 32, 33, 64, 200}) {
    const std::string text(n, 'x');
    std::string terminated = Aux().z("XZ", text).bytes;
    // A 'Z' value's size counts its NUL, so n characters give n + 1.
    EXPECT_EQ(int64_t(n + 1), auxValueSize(reinterpret_cast<const uint8_t*>(terminated.data()) + 2,
                                           reinterpret_cast<const uint8_t*>(terminated.data() + terminated.size())))
        << n;
    std::string open = Aux().add("XZ", 'Z', text.data(), n).bytes;
    // Without the NUL the size is -1, even when the text runs exactly to the buffer end.
    EXPECT_EQ(-1, auxValueSize(reinterpret_cast<const uint8_t*>(open.data()) + 2,
                               reinterpret_cast<const uint8_t*>(open.data() + open.size())))
        << n;
  }
  Rec rg(Aux().add("RG", 'Z', "abc", 3).bytes);
  // An RG text without a NUL, or an RG of a non-text type, yields no read group.
  EXPECT_EQ(nullptr, BamRecord::readGroup(rg.r));
  Rec rgInt(Aux().num<int32_t>("RG", 'i', 5).bytes);
  EXPECT_EQ(nullptr, BamRecord::readGroup(rgInt.r));
}

TEST(BamAux, UpdateAppendRemove) {
  Rec r(Aux().num<uint8_t>("NM", 'C', 3).z("RG", "g").z("PG", "bwa").bytes);
  int32_t lAux = r.r->l_aux, len = r.r->data_len;
  int32_t four = 123456;
  BamRecord::updateAux(r.r, "NM", 'i', 4, &four);
  // NM changes from a 1-byte 'C' value to a 4-byte 'i' value, so both the aux block and the record
  // data grow by 3 bytes.
  EXPECT_EQ(lAux + 3, r.r->l_aux);
  EXPECT_EQ(len + 3, r.r->data_len);
  EXPECT_EQ(123456, auxToInt(BamRecord::findAux(r.r, "NM")));
  EXPECT_STREQ("g", BamRecord::readGroup(r.r));
  std::vector<uint8_t*> fields;
  BamRecord::listAux(r.r, fields);
  ASSERT_EQ(3u, fields.size());
  // The field is rewritten where it stood instead of being moved to the end.
  EXPECT_EQ(0, std::memcmp(fields[0], "NM", 2));  // kept its place
  BamRecord::updateAux(r.r, "XS", 'Z', 4, "abc");
  EXPECT_STREQ("abc", auxToString(BamRecord::findAux(r.r, "XS")));
  BamRecord::removePGTag(r.r);
  EXPECT_EQ(nullptr, BamRecord::findAux(r.r, "PG"));
  EXPECT_STREQ("abc", auxToString(BamRecord::findAux(r.r, "XS")));
  int32_t before = r.r->data_len;
  // A second removal finds no PG and leaves the length as it was.
  BamRecord::removePGTag(r.r);
  EXPECT_EQ(before, r.r->data_len);
  for (int i = 0; i < 200; ++i) BamRecord::appendAux(r.r, "XN", 'c', 1, "\x01");
  // Each appended field takes 2 tag bytes, 1 type byte and 1 value byte, so 200 of them add 800.
  EXPECT_EQ(before + 800, r.r->data_len);
  EXPECT_GE(r.r->m_data, r.r->data_len);
}

TEST(BamAux, TrimBaseQualityTags) {
  Aux a;
  a.num<uint8_t>("NM", 'C', 1).z("BI", "ABCDEFGHIJ").z("BD", "abc");
  int32_t out = -1;
  auto* block = reinterpret_cast<uint8_t*>(a.bytes.data());
  // Trims 2 characters from the front and 3 from the end of each BI and BD text: ABCDEFGHIJ keeps
  // CDEFG, and abc, shorter than 5, becomes empty. A changed block comes back as a new buffer that
  // is freed with std::free, and its size goes to out.
  uint8_t* t = trimBaseQualityTags(block, int32_t(a.bytes.size()), out, 2, 3);
  ASSERT_NE(block, t);
  Aux want;
  want.num<uint8_t>("NM", 'C', 1).z("BI", "CDEFG").z("BD", "");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t), size_t(out)), want.bytes);
  std::free(t);
  Aux plain;
  plain.z("RG", "x");
  out = -1;
  auto* pb = reinterpret_cast<uint8_t*>(plain.bytes.data());
  // Without BI or BD the input pointer comes back and out is left untouched.
  EXPECT_EQ(pb, trimBaseQualityTags(pb, int32_t(plain.bytes.size()), out, 1, 1));
  EXPECT_EQ(-1, out);
}

TEST(BamAux, CompareValues) {
  Rec r(Aux().num<int32_t>("Xi", 'i', 5).num<uint8_t>("XC", 'C', 7).num<float>("F1", 'f', 1.5f)
            .num<float>("F2", 'f', 2.5f).z("XZ", "a").num<uint32_t>("XI", 'I', 3000000000u)
            .num<int32_t>("Xn", 'i', -1).bytes);
  auto f = [&](const char* tag) { return BamRecord::findAux(r.r, tag); };
  // Integers of different widths compare by value: 5 stored as 'i' is below 7 stored as 'C'.
  EXPECT_LT(compareAuxValues(f("Xi"), f("XC")), 0);
  EXPECT_EQ(0, compareAuxValues(f("F1"), f("F2")));
  // A text value sorts after an integer one.
  EXPECT_GT(compareAuxValues(f("XZ"), f("Xi")), 0);
  // A present value ranks above a missing one, and two missing values tie.
  EXPECT_EQ(1, compareAuxValues(f("Xi"), nullptr));
  EXPECT_EQ(-1, compareAuxValues(nullptr, f("Xi")));
  EXPECT_EQ(0, compareAuxValues(nullptr, nullptr));
  // 'I' holds unsigned values: 3e9 is larger than -1, not smaller.
  EXPECT_GT(compareAuxValues(f("XI"), f("Xn")), 0);
}

TEST(BamAux, RecordOrder) {
  Rec a(""), b("");
  b.r->tid = -1;
  // An unmapped record, with tid -1, sorts after a mapped one.
  EXPECT_LT(BamRecord::compareCore(a.r, b.r, false, 0), 0);
  b.r->tid = 0;
  b.r->flag = 0x400;
  EXPECT_NE(0, BamRecord::compareCore(a.r, b.r, false, 0));
  // The last argument masks flag bits out of the comparison, so records that differ only in 0x400
  // tie.
  EXPECT_EQ(0, BamRecord::compareCore(a.r, b.r, false, 0x400));
  b.r->flag = 0x10;
  // A record with flag 0x10 sorts after one without it at the same place.
  EXPECT_LT(BamRecord::compareCore(a.r, b.r, false, 0), 0);
  b.r->flag = 0;
  b.r->pos = 99;
  EXPECT_GT(BamRecord::compareCore(a.r, b.r, false, 0), 0);
  b.r->pos = 100;
  b.r->isize = 5;
  EXPECT_NE(0, BamRecord::compareCore(a.r, b.r, false, 0));
  EXPECT_EQ(0, BamRecord::compareCore(a.r, b.r, false, kCompareSkipIsize));

  Rec split("", "read", 100, "5M5M");
  EXPECT_NE(0, BamRecord::compare(a.r, split.r, 1, nullptr, nullptr, false, 0));
  // 10M and 5M5M tie once CIGARs are normalized.
  EXPECT_EQ(0, BamRecord::compare(a.r, split.r, 1, nullptr, nullptr, false, kCompareNormalizedCigar));
  std::vector<uint32_t> norm;
  uint32_t words[3] = {4u << 4 | kCigarM, 1u << 4 | kCigarX, 5u << 4 | kCigarEq};
  // Runs of M, X and = merge into one M word: 4 + 1 + 5 gives 10M.
  normalizeCigar(norm, 3, reinterpret_cast<uint8_t*>(words));
  EXPECT_EQ(std::vector<uint32_t>{10u << 4}, norm);
  uint32_t withI[3] = {5u << 4, 1u << 4 | kCigarI, 4u << 4};
  normalizeCigar(norm, 3, reinterpret_cast<uint8_t*>(withI));
  // The insertion splits the runs, so all three words remain.
  EXPECT_EQ(3u, norm.size());

  // Depth 4 ignores the order in which the tags are stored.
  Rec x(Aux().z("RG", "g").num<uint8_t>("NM", 'C', 2).bytes);
  Rec y(Aux().num<uint8_t>("NM", 'C', 2).z("RG", "g").bytes);
  EXPECT_EQ(0, BamRecord::compare(x.r, y.r, 4, nullptr, nullptr, false, 0));
  // At depth 5 the stored tag order counts, so the swapped tags differ.
  EXPECT_NE(0, BamRecord::compare(x.r, y.r, 5, nullptr, nullptr, false, 0));
  std::vector<const char*> tags = {"NM"};
  // With a tag list at depth 2, only the listed tags' values are compared: NM 2 against 2 ties,
  // and against 3 it is less.
  EXPECT_EQ(0, BamRecord::compare(x.r, y.r, 2, &tags, nullptr, false, 0));
  Rec z(Aux().num<uint8_t>("NM", 'C', 3).z("RG", "g").bytes);
  EXPECT_LT(BamRecord::compare(x.r, z.r, 2, &tags, nullptr, false, 0), 0);
  // At depth 4 the records tie although NM differs.
  EXPECT_EQ(0, BamRecord::compare(x.r, z.r, 4, &tags, nullptr, false, 0));

  // A BI text shorter than the read is corrupt.
  Rec bi(Aux().z("BI", "ABC").bytes);
  std::vector<const char*> biTag = {"BI"};
  // BI holds 3 characters against a 10-base read, and comparing on it throws RuntimeError.
  EXPECT_THROW(BamRecord::compare(bi.r, a.r, 2, &biTag, nullptr, false, 0), RuntimeError);
}

}  // namespace

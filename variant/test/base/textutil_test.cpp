/*
 * Tests the text helpers from base/textutil.h with tables of inputs and expected results. The
 * helpers covered are separator splitting (into strings, or in place into pointers), key/value
 * splitting into a map or a list, strict boolean parsing, range-checked double parsing with
 * errno-style return codes, and a read-only FILE stream over a memory block. Most loops fill the
 * output with a sentinel value before each call. The expected results then show whether a helper
 * appends to, overwrites or leaves alone what was already there.
 */
#include "base/textutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The table sets the rule: empty pieces before or between separators are kept, but one trailing
// empty piece is dropped, so "" gives nothing and "," gives one empty piece. A multi-character
// separator is matched left to right without overlap, so "a:::b" split by "::" gives "a" and ":b".
// An empty separator never matches.
TEST(TextSplit, SplitAtSeparatorKeepsEmptyPiecesButNotAnEmptyTail) {
  struct Case {
    std::string text, sep;
    Strings expected;
  };
  const Case cases[] = {
      {"a,,b,", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"", ",", {}},
      {",", ",", {""}},
      {",,", ",", {"", ""}},
      {"abc", ",", {"abc"}},
      {"a::b:c::", "::", {"a", "b:c"}},
      {"a:::b", "::", {"a", ":b"}},
      {"x--y--", "--", {"x", "y"}},
      {"a,b", "", {"a,b"}},  // an empty separator must not loop forever
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "' by '" + c.sep + "'");
    // The "kept" entry checks that splitAtSeparator appends its pieces after what the vector
    // already holds rather than clearing it.
    Strings out{"kept"};
    splitAtSeparator(c.text, c.sep, out);
    Strings expected{"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected);

    // The in-place split gives the same pieces, pointing into the text.
    std::vector<char> buf(c.text.begin(), c.text.end());
    // splitInPlace takes a C string, so the copy needs a terminator, and the pieces are read back
    // as C strings.
    buf.push_back('\0');
    std::vector<char*> pieces;
    splitInPlace(buf.data(), c.sep.c_str(), pieces);
    Strings got;
    for (char* p : pieces) {
      // Every piece must start inside the buffer, so splitInPlace hands back pointers into the
      // text rather than copies.
      EXPECT_TRUE(p >= buf.data() && p < buf.data() + buf.size());
      got.emplace_back(p);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Only the first separator splits, and everything after it goes to the value, so "a=b=c" gives "a"
// and "b=c". A text without the separator becomes the key with an empty value. Both outputs start
// as "old" to show they are always overwritten, even with empty strings.
TEST(TextSplit, SplitKeyValueAtTheFirstSeparator) {
  struct Case {
    std::string text, sep, key, value;
  };
  const Case cases[] = {
      {"a=b", "=", "a", "b"}, {"a=b=c", "=", "a", "b=c"}, {"x", "=", "x", ""},   {"=v", "=", "", "v"},
      {"k=", "=", "k", ""},   {"", "=", "", ""},          {"a:=b", ":=", "a", "b"}, {"a=b", "", "a=b", ""},
  };
  for (const Case& c : cases) {
    std::string key = "old", value = "old";
    splitKeyValue(c.text, c.sep, key, value);
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

// The map keeps the last value of a repeated key, so "a=1,b=2,a=3" leaves a=3, while the list
// keeps every pair in text order. An empty piece between pair separators gives an empty key and
// value, but a trailing empty piece adds nothing, as with splitAtSeparator.
TEST(TextSplit, KeyValueMapAndList) {
  using Map = std::map<std::string, std::string>;
  using List = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Map map;
    List list;
  };
  const Case cases[] = {
      {"a=1,b=2,a=3", {{"a", "3"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"x", {{"x", ""}}, {{"x", ""}}},
      {"a=b=c", {{"a", "b=c"}}, {{"a", "b=c"}}},
      {"a=1,,b=2,", {{"", ""}, {"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Entries already in the map survive parsing, and "a" is overwritten only when the text names
    // it.
    Map map{{"pre", "kept"}, {"a", "replaced"}};
    parseKeyValueMap(c.text, ",", "=", map);
    // emplace never replaces an existing key, so the parsed values take precedence over these
    // seeded entries in the expected map.
    Map expectedMap = c.map;
    expectedMap.emplace("pre", "kept");
    expectedMap.emplace("a", "replaced");  // only when the text has no a
    EXPECT_EQ(map, expectedMap);

    List list{{"pre", "kept"}};
    parseKeyValueList(c.text, ",", "=", list);
    List expectedList{{"pre", "kept"}};
    expectedList.insert(expectedList.end(), c.list.begin(), c.list.end());
    EXPECT_EQ(list, expectedList);
  }
  // Long separators.
  std::map<std::string, std::string> map;
  // With ";;" as the pair separator, the single ';' in "x;y" stays part of the value.
  parseKeyValueMap("level:=3;;name:=x;y", ";;", ":=", map);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"level", "3"}, {"name", "x;y"}}));
}

// Only "true" or "false" in any letter case, with no spaces or extra characters, return 0.
// Anything else, including a null pointer, returns EINVAL.
TEST(TextParse, BoolIsTrueOrFalseInAnyCase) {
  struct Case {
    const char* text;
    int32_t code;
    bool value;
  };
  const Case cases[] = {
      {"true", 0, true},      {"TRUE", 0, true},      {"False", 0, false},     {"fAlSe", 0, false},
      {"yes", EINVAL, true},  {"1", EINVAL, true},    {"0", EINVAL, true},     {"", EINVAL, true},
      {"true ", EINVAL, true}, {" false", EINVAL, true}, {"truex", EINVAL, true}, {nullptr, EINVAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    bool out = true;  // EINVAL leaves it untouched
    EXPECT_EQ(parseBool(c.text, out), c.code);
    EXPECT_EQ(out, c.value);
    // A second run with out preset to false separates the outcomes: on success out takes the
    // parsed value, and on EINVAL it keeps what it held.
    out = false;
    parseBool(c.text, out);
    EXPECT_EQ(out, c.code == 0 ? c.value : false);
  }
}

// Leading spaces, trailing text and a hexadecimal form are accepted, and EINVAL sets out to 0.
// ERANGE clamps to the nearer bound: "11" in [0,10] gives 10 and "-0.5" gives 0. An underflow
// gives 0 when 0 is inside the range, or else the bound nearer to zero: "1e-400" in [2,3] gives 2,
// and "-1e-400" in [-3,-2] gives -2. "inf" counts as out of range.
TEST(TextParse, DoubleInRangeCodesAndClamping) {
  struct Case {
    const char* text;
    double min, max;
    int32_t code;
    double value;
  };
  // An infinite maximum shows that an overflowing input then yields infinity, yet still reports
  // ERANGE.
  const double inf = HUGE_VAL;
  const Case cases[] = {
      {"1.5", 0, 10, 0, 1.5},
      {"1.5abc", 0, 10, 0, 1.5},
      {"  -2.25e1", -100, 100, 0, -22.5},
      {"0x10", 0, 100, 0, 16},
      {"10", 0, 10, 0, 10},
      {"abc", 0, 10, EINVAL, 0},
      {"", 0, 10, EINVAL, 0},
      {"   ", 0, 10, EINVAL, 0},
      {"11", 0, 10, ERANGE, 10},
      {"-0.5", 0, 10, ERANGE, 0},
      {"1e999", 0, 10, ERANGE, 10},
      {"1e999", 0, inf, ERANGE, inf},
      {"-1e999", -5, 5, ERANGE, -5},
      {"1e-400", -1, 1, ERANGE, 0},
      {"1e-400", 2, 3, ERANGE, 2},
      {"-1e-400", -3, -2, ERANGE, -2},
      {"inf", 0, 10, ERANGE, 10},
      {"4.9e-324", 0, 1, 0, 4.9e-324},  // denormal but not zero: accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double out = 12345;
    EXPECT_EQ(parseDoubleInRange(c.text, c.min, c.max, out), c.code);
    EXPECT_EQ(out, c.value);
  }
  // NaN is returned with code 0 even for the range [0,1]. It must be checked with isnan because an
  // equality test never matches NaN.
  double out = 0;
  EXPECT_EQ(parseDoubleInRange("nan", 0, 1, out), 0);
  EXPECT_TRUE(std::isnan(out));
}

// parseDouble works like the range version over [-DBL_MAX, DBL_MAX]. The largest finite values
// parse with code 0, overflow and "-inf" clamp to DBL_MAX or -DBL_MAX with ERANGE, and an
// underflow gives 0 with ERANGE.
TEST(TextParse, DoubleUsesTheWholeFiniteRange) {
  struct Case {
    const char* text;
    int32_t code;
    double value;
  };
  const Case cases[] = {
      {"1.7976931348623157e308", 0, DBL_MAX}, {"-1.7976931348623157e308", 0, -DBL_MAX},
      {"1e999", ERANGE, DBL_MAX},              {"-1e999", ERANGE, -DBL_MAX},
      {"-inf", ERANGE, -DBL_MAX},              {"1e-400", ERANGE, 0},
      {"3", 0, 3},                             {"x3", EINVAL, 0},
  };
  for (const Case& c : cases) {
    double out = 7;
    EXPECT_EQ(parseDouble(c.text, out), c.code) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
}

// Only the exact mode "r" opens a stream. Binary, write, update, append, empty, doubled and null
// modes all return null with errno EPERM. errno is cleared first so the check sees a value set by
// this call.
TEST(MemoryStream, OnlyReadModeOpens) {
  const char data[] = "abc";
  for (const char* mode : {"rb", "w", "r+", "a", "", "rr"}) {
    errno = 0;
    EXPECT_EQ(openMemoryStream(data, 3, mode), nullptr) << mode;
    EXPECT_EQ(errno, EPERM) << mode;
  }
  errno = 0;
  EXPECT_EQ(openMemoryStream(data, 3, nullptr), nullptr);
  EXPECT_EQ(errno, EPERM);
}

// The seek table traces one position through successive calls. A refused seek returns nonzero,
// sets EINVAL and leaves the position unchanged. For example, from 3 a SEEK_CUR of -4 would reach
// -1 and is refused, while -3 reaches 0. Offsets up to exactly the block size, 12, are allowed,
// and 13 is not.
TEST(MemoryStream, ReadsAndSeeksWithinTheBlock) {
  const std::string block = "hello\nworld\n";
  FILE* f = openMemoryStream(block.data(), block.size(), "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "hello\n");
  EXPECT_EQ(std::ftell(f), 6);

  struct Seek {
    long offset;
    int whence;
    bool ok;
    long position;  // after the call
  };
  const Seek seeks[] = {
      {0, SEEK_SET, true, 0},  {3, SEEK_CUR, true, 3},   {-4, SEEK_CUR, false, 3}, {-3, SEEK_CUR, true, 0},
      {0, SEEK_END, true, 12}, {1, SEEK_END, false, 12}, {-12, SEEK_END, true, 0}, {-13, SEEK_END, false, 0},
      {12, SEEK_SET, true, 12}, {13, SEEK_SET, false, 12}, {-1, SEEK_SET, false, 12}, {7, SEEK_SET, true, 7},
  };
  for (const Seek& s : seeks) {
    SCOPED_TRACE(std::to_string(s.offset) + " from " + std::to_string(s.whence));
    errno = 0;
    int rc = std::fseek(f, s.offset, s.whence);
    EXPECT_EQ(rc == 0, s.ok);
    if (!s.ok) {
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(std::ftell(f), s.position);
  }
  char buf[64];
  // The last seek left the position at 7, so only the 5 bytes "orld\n" remain, and the short read
  // sets end of file.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  EXPECT_EQ(std::string(buf, 5), "orld\n");
  EXPECT_TRUE(std::feof(f));

  // Seeking to the very end succeeds and the next read meets end of file.
  std::clearerr(f);
  EXPECT_EQ(std::fseek(f, static_cast<long>(block.size()), SEEK_SET), 0);
  EXPECT_EQ(std::fgetc(f), EOF);
  EXPECT_TRUE(std::feof(f));
  // Closing the stream succeeds and leaves the caller's block intact.
  EXPECT_EQ(std::fclose(f), 0);
  EXPECT_EQ(block, "hello\nworld\n");  // the block is not the stream's to free
}

TEST(MemoryStream, LargeAndEmptyBlocks) {
  std::string big(200000, '\0');
  // The bytes vary and include zeros, which checks that the stream copies raw data and does not
  // stop at a terminator.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  FILE* f = openMemoryStream(big.data(), big.size(), "r");
  ASSERT_NE(f, nullptr);
  std::string back;
  char chunk[777];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) back.append(chunk, n);
  EXPECT_EQ(back, big);
  std::fclose(f);

  // A null block of size 0 still opens as an empty stream, whose end is offset 0, so any positive
  // offset is refused.
  FILE* empty = openMemoryStream(nullptr, 0, "r");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(std::fgetc(empty), EOF);
  EXPECT_EQ(std::fseek(empty, 0, SEEK_END), 0);
  EXPECT_NE(std::fseek(empty, 1, SEEK_SET), 0);
  std::fclose(empty);
}

}  // namespace

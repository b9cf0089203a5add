/*
 * Tests Region: parse turns 1-based inclusive "contig[:start[-end|+len]]" text into 0-based
 * half-open coordinates in place, naming the contig by a pointer into the parsed text. toString
 * turns a region back into that text and parses again to the same region. Value comparison and
 * ordering go by name content, then start, then end. It also tests parseRegionList, which splits
 * text at commas into a RegionMap, and mergeRegionMap, which sorts each contig's regions, merges
 * overlapping or touching ones and drops empty ones.
 */
#include "readdata/interval/Region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// 4294967295, the end given when no end is written.
constexpr uint32_t kEnd = Region::kContigEnd;

struct ParseCase {
  const char* text;
  bool ok;
  const char* contig;  // expected contig name on success
  // Expected 0-based half-open start and end, read only when ok is true.
  uint32_t start;
  uint32_t end;
};

// 1-based inclusive strings against the 0-based half-open regions they name.
const ParseCase kParseCases[] = {
    {"chr1", true, "chr1", 0, kEnd},
    {"chr1:", true, "chr1", 0, kEnd},
    {"chr1:  ", true, "chr1", 0, kEnd},
    {"chr1:100", true, "chr1", 99, 100},
    {"chr1:1", true, "chr1", 0, 1},
    {"chr1:100-200", true, "chr1", 99, 200},
    {"chr1:100-100", true, "chr1", 99, 100},
    {"chr1: 100- 200", true, "chr1", 99, 200},
    {"chr1:100-", true, "chr1", 99, kEnd},
    {"chr1:100+", true, "chr1", 99, kEnd},
    {"chr1:100+50", true, "chr1", 99, 149},
    {"chr1:100-200xyz", true, "chr1", 99, 200},
    {"chr1:4294967295", true, "chr1", 4294967294u, kEnd},
    {"chr1:1-4294967295", true, "chr1", 0, kEnd},
    {"chr1:2+4294967294", true, "chr1", 1, kEnd},
    // The last ':' separates the contig, so names may contain ':'.
    {"ctg:1:1-50", true, "ctg:1", 0, 50},
    {"HLA-A*01:01:01:01:5-10", true, "HLA-A*01:01:01:01", 4, 10},
    {"HLA-A*01:01:01:01:", true, "HLA-A*01:01:01:01", 0, kEnd},
    {"ctg:1", true, "ctg", 0, 1},  // such a name alone is misread as a position
    {"NO_COOR", true, "NO_COOR", 0, kEnd},
    {"NO_COOR:5-10", true, "NO_COOR", 0, kEnd},
    {"NO_COOR:junk", true, "NO_COOR", 0, kEnd},
    {"NO:5-10", true, "NO", 4, 10},
    {"", true, "", 0, kEnd},
    {":5", true, "", 4, 5},
    // Failures.
    {"chr1:0", false, nullptr, 0, 0},
    {"chr1:0-10", false, nullptr, 0, 0},
    {"chr1:100-99", false, nullptr, 0, 0},
    {"chr1:5+0", false, nullptr, 0, 0},
    {"chr1:abc", false, nullptr, 0, 0},
    {"chr1:100x200", false, nullptr, 0, 0},
    {"chr1:100 ", false, nullptr, 0, 0},
    {"chr1:-5", false, nullptr, 0, 0},
    {"chr1:+5", false, nullptr, 0, 0},
    {"chr1:4294967296", false, nullptr, 0, 0},
    {"chr1:99999999999999999999", false, nullptr, 0, 0},
    {"chr1:1-4294967296", false, nullptr, 0, 0},
    {"chr1:10+4294967295", false, nullptr, 0, 0},  // would wrap to before the start
    {"chr1:3+4294967294", false, nullptr, 0, 0},
};

TEST(RegionParse, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    Region r;
    // parse writes into its argument, so each case works on its own copy of the text.
    ASSERT_EQ(r.parse(text.data()), c.ok);
    if (c.ok) {
      EXPECT_STREQ(r.contig, c.contig);
      // Pointer equality: the contig name is the start of the parsed text, cut off in place.
      EXPECT_EQ(r.contig, text.data());
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.end, c.end);
      EXPECT_LT(r.start, r.end);
    } else {
      // Success may cut the text in place, but failure must leave every byte as it was.
      EXPECT_EQ(text, c.text);  // a failed parse leaves the text as it was
    }
  }
}

TEST(RegionToString, Table) {
  struct Case {
    Region region;
    const char* expected;
  };
  const Case cases[] = {
      {{"chr2", 0, 50}, "chr2:1-50"},
      {{"chr1", 99, 100}, "chr1:100-100"},
      {{"chr1", 0, kEnd}, "chr1:1-4294967295"},
      {{"NO_COOR", 0, kEnd}, "NO_COOR"},
      {{"NO_COOR", 4, 10}, "NO_COOR"},
      {{"ctg:1", 0, 50}, "ctg:1:1-50"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.region.toString(), c.expected);

  // The text reparses to the same region.
  for (const Case& c : cases) {
    // A NO_COOR region prints without coordinates, so it cannot round-trip its start and end.
    if (c.region.isNoCoor()) continue;
    std::string text = c.region.toString();
    Region back;
    ASSERT_TRUE(back.parse(text.data())) << text;
    EXPECT_EQ(back, c.region);
  }

  // Very long names are cut at 255 characters.
  const std::string longName(400, 'c');
  // Names are cut at 255 characters, and the coordinate part is dropped with the rest of the text.
  EXPECT_EQ((Region{longName.c_str(), 0, 1}).toString(), std::string(255, 'c'));
}

TEST(RegionValue, EqualityAndOrderCompareNamesByContent) {
  std::string a1 = "chr1", a2 = "chr1";
  EXPECT_EQ((Region{a1.c_str(), 1, 2}), (Region{a2.c_str(), 1, 2}));
  EXPECT_NE((Region{"chr1", 1, 2}), (Region{"chr1", 1, 3}));
  EXPECT_LT((Region{"chr1", 5, 9}), (Region{"chr2", 0, 1}));
  EXPECT_LT((Region{"chr1", 5, 9}), (Region{"chr1", 6, 7}));
  EXPECT_LT((Region{"chr1", 5, 9}), (Region{"chr1", 5, 10}));
  // A null name compares equal to an empty one.
  EXPECT_EQ((Region{nullptr, 0, 1}), (Region{"", 0, 1}));
}

std::vector<std::pair<uint32_t, uint32_t>> spans(const std::vector<Region>& regions) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const Region& r : regions) out.emplace_back(r.start, r.end);
  return out;
}

TEST(ParseRegionList, SplitsAtCommasAndSkipsEmptyItems) {
  std::string text = "chr1:100-200,,chr2,chr1:5,:7,NO_COOR";
  RegionMap map;
  // "chr1:5" becomes 4-5 and "NO_COOR" ignores coordinates. The ":7" item does not appear in the
  // three keys checked.
  ASSERT_TRUE(parseRegionList(text.data(), map));
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(spans(map["chr1"]), (std::vector<std::pair<uint32_t, uint32_t>>{{99, 200}, {4, 5}}));
  EXPECT_EQ(spans(map["chr2"]), (std::vector<std::pair<uint32_t, uint32_t>>{{0, kEnd}}));
  // A region list keeps each contig's items in input order, unsorted.
  EXPECT_EQ(spans(map["NO_COOR"]), (std::vector<std::pair<uint32_t, uint32_t>>{{0, kEnd}}));
  EXPECT_STREQ(map["chr1"][0].contig, "chr1");
}

TEST(ParseRegionList, ThousandsSeparatorSplitsTheList) {
  // "chr1:1,000-2,000" reads as chr1:1, a contig "000-2" and a contig "000".
  std::string text = "chr1:1,000-2,000";
  RegionMap map;
  ASSERT_TRUE(parseRegionList(text.data(), map));
  EXPECT_EQ(map.size(), 3u);
  // "chr1:1" is the 1-based position 1, so 0-1.
  EXPECT_EQ(spans(map["chr1"]), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
  EXPECT_EQ(map.count("000-2"), 1u);
}

TEST(ParseRegionList, StopsAtTheFirstBadItemKeepingEarlierOnes) {
  std::string text = "chr1:10-20,chr1:20-10,chr2";
  RegionMap map;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parseRegionList(text.data(), map));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to parse interval string chr1:20-10\n");
  EXPECT_EQ(map.size(), 1u);
  // Only the item before the bad one is kept; "chr2", after it, is never added.
  EXPECT_EQ(spans(map["chr1"]), (std::vector<std::pair<uint32_t, uint32_t>>{{9, 20}}));
}

TEST(MergeRegionMap, SortsMergesTouchingAndDropsEmpty) {
  RegionMap map;
  map["chr1"] = {{"chr1", 10, 20}, {"chr1", 20, 30}, {"chr1", 5, 8}};
  map["chr2"] = {{"chr2", 50, 60}, {"chr2", 0, 100}, {"chr2", 100, kEnd}, {"chr2", 7, 7}};
  map["chr3"] = {};
  map["chr4"] = {{"chr4", 9, 9}};
  map["chr5"] = {{"chr5", 10, 20}, {"chr5", 21, 30}, {"chr5", 12, 15}};
  // The returned 5 is the regions left: chr1 2, chr2 1, chr5 2. chr5's 10-20 and 21-30 have a
  // one-base gap, so they stay apart, while 12-15 falls inside 10-20.
  EXPECT_EQ(mergeRegionMap(map), 2 + 1 + 2);
  EXPECT_EQ(spans(map["chr1"]), (std::vector<std::pair<uint32_t, uint32_t>>{{5, 8}, {10, 30}}));
  EXPECT_EQ(spans(map["chr2"]), (std::vector<std::pair<uint32_t, uint32_t>>{{0, kEnd}}));
  EXPECT_EQ(spans(map["chr5"]), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 20}, {21, 30}}));
  // A contig with no regions at all is erased, while chr4, whose only region is empty, keeps its
  // key with an empty vector.
  EXPECT_EQ(map.count("chr3"), 0u);  // no regions at all: removed
  ASSERT_EQ(map.count("chr4"), 1u);  // only empty regions: kept, with none left
  EXPECT_TRUE(map.find("chr4")->second.empty());
}

}  // namespace

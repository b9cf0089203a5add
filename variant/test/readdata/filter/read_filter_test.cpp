// The read-filter framework: the registry and its help topics, flag words
// and drop/pass masks, and the option-value helpers every filter uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/filter/ReadFilters.h"
#include "testutil.h"

namespace {

// Runs body while gtest captures the process's stderr and returns everything written during it, so
// a test can compare printed messages byte for byte and keep them out of the test log.
std::string captureStderr(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// ------------------------------------------------------------ registry

const std::vector<std::string> kBasicFilters = {
    "AlgoFlagFilterModifier", "BadCigarReadFilter", "ClipPalindromeReadTransform", "GoodCigarReadFilter",
    "MalformedReadFilter",    "MapQualFilter",      "OverclippingFilter",          "ReadFlagFilter",
    "ReadLengthFilter",       "ReadTagFilter",      "WellformedReadFilter"};

// The filters the help may list; the others are hidden.
const std::set<std::string> kListable = {"OverclippingFilter", "PhasedReadFilter", "QualCalFilter"};

// Each basic filter must be in the full list and have a builder, and its builder is visible
// exactly when its name is in kListable; of the basic filters only OverclippingFilter is. Both
// name lists must come back sorted.
TEST(ReadFilterRegistry, EveryBasicFilterIsRegisteredAndOnlyListableOnesAreVisible) {
  std::vector<std::string> all = listReadFilterNames(true);
  for (const std::string& name : kBasicFilters) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end());
    ASSERT_NE(findReadFilterBuilder(name), nullptr);
    // count()==1 turns set membership into the bool that isVisible must equal, e.g. false for
    // MapQualFilter and true for OverclippingFilter.
    EXPECT_EQ(findReadFilterBuilder(name)->isVisible(), kListable.count(name) == 1);
  }
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // With false the list holds only visible builders, so every name in it must be in kListable.
  std::vector<std::string> visible = listReadFilterNames(false);
  EXPECT_TRUE(std::is_sorted(visible.begin(), visible.end()));
  for (const std::string& name : visible) EXPECT_EQ(kListable.count(name), 1u) << name;
  EXPECT_NE(std::find(visible.begin(), visible.end(), "OverclippingFilter"), visible.end());
  // Lookups are exact.
  EXPECT_EQ(findReadFilterBuilder("mapqualfilter"), nullptr);
  // Names are not trimmed, so a trailing space finds nothing, and neither does an empty name.
  EXPECT_EQ(findReadFilterBuilder("MapQualFilter "), nullptr);
  EXPECT_EQ(findReadFilterBuilder(""), nullptr);
}

// The shipped program links this library like any other user; the basic
// filters must reach its registry without anything naming them.
TEST(ReadFilterRegistry, ShippedDriverListsTheVisibleFilters) {
  // The driver is run as a separate process from the build tree, so only filters that reach its
  // registry through linking can appear.
  const std::string driver = std::string(VQ_BUILD_DIR) + "/driver";
  // Help text goes to stderr, so the expected listing is compared against r.err.
  testutil::RunResult r = testutil::run({driver, "--help", "read_filter"});
  ASSERT_EQ(r.status, 0) << driver << ": " << r.err;
  std::string want = "\nAvailable read filters:\n";
  // The driver also links the recalibration and phaser libraries, whose
  // filters are listed.
  std::vector<std::string> names = listReadFilterNames(false);
  // These two builders are not linked into this test, so they are added by hand and the whole list
  // is re-sorted to match the driver's sorted output.
  names.push_back("QualCalFilter");
  names.push_back("PhasedReadFilter");
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) want += "  " + name + "\n";
  want += "\nFor specific read filter help information, type\n  driver --help read_filter read_filter_name\n";
  EXPECT_EQ(r.err, want);
  EXPECT_NE(r.err.find("\n  OverclippingFilter\n"), std::string::npos);

  // An unknown name is reported and fails the call, after the known ones.
  r = testutil::run({driver, "--help", "read_filter", "MapQualFilter", "NoSuchFilter"});
  // A single unknown name gives exit status 1, yet the known name before it still gets its help
  // block first.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "MapQualFilter option:\n\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n\n"
            "Unknown ReadFilter NoSuchFilter\n");
}

// helpReadFilter gets the words as an argv whose first entry is the topic "read_filter". Names are
// handled in order, and an unknown one is reported without stopping the ones after it.
TEST(ReadFilterRegistry, HelpTopicWithNamesPrintsEachInOrderAndFailsOnUnknownOnes) {
  std::vector<std::string> words = {"read_filter", "NoSuchFilter", "ReadLengthFilter", "OverclippingFilter"};
  std::vector<char*> argv;
  // data() gives mutable char pointers into words, which therefore must outlive argv and the call.
  for (std::string& w : words) argv.push_back(w.data());
  int status = -1;
  std::string err = captureStderr([&] { status = helpReadFilter(int(argv.size()), argv.data()); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err,
            "Unknown ReadFilter NoSuchFilter\n"
            "ReadLengthFilter option:\n\n  --read_filter ReadLengthFilter,min_read_len=INT,max_read_len=INT\n\n"
            "OverclippingFilter option:\n\n"
            "  --read_filter OverclippingFilter,min_align_len=INT,count_both_ends=true/false\n\n");
}

// A null or empty text gives a filter with its defaults, and an unknown key makes create return
// null. The filter's name is the one passed to create.
TEST(ReadFilterRegistry, BuilderRejectsBadOptionsAndKeepsDefaultsWithoutText) {
  const ReadFilterBuilder* b = findReadFilterBuilder("MapQualFilter");
  ASSERT_NE(b, nullptr);
  struct Case {
    const char* text;
    bool created;
  };
  for (const Case& c : std::vector<Case>{{nullptr, true}, {"", true}, {"min_map_qual=3", true}, {"x=1", false}}) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    std::unique_ptr<ReadFilter> f;
    // Problems are printed to stderr; capturing them keeps the test log quiet.
    captureStderr([&] { f.reset(b->create("MapQualFilter", c.text)); });
    EXPECT_EQ(f != nullptr, c.created);
    if (f) {
      EXPECT_EQ(f->name, "MapQualFilter");
    }
  }
}

// Keys are handled in byte order whatever their order in the text, and
// every problem is printed before the filter is refused.
TEST(ReadFilterRegistry, OptionProblemsArePrintedInKeyOrder) {
  std::unique_ptr<ReadFilter> f;
  std::string err = captureStderr([&] {
    // Both values are bad. max_map_qual sorts before min_map_qual, so its range message comes
    // first even though that key comes second in the text, and no filter is made.
    f.reset(findReadFilterBuilder("MapQualFilter")->create("MapQualFilter", "min_map_qual=abc,max_map_qual=999"));
  });
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(err,
            "MapQualFilter: max_map_qual val 999 is out of range [0, 255]\n"
            "MapQualFilter: Invalid min_map_qual value abc\n");
}

// ---------------------------------------------------------- flag table

TEST(ReadFlagTable, ListsTheTwelveSamBitsOnly) {
  // With these arguments the whole table is printed.
  std::string err = captureStderr([] { printReadFlagBits(0, nullptr); });
  std::vector<std::string> lines;
  // Only text ending in a newline becomes a line, so the final blank line of the table shows up as
  // an empty entry.
  for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(err.substr(at, nl - at));
  // 15 is the header, the dashed rule, one row for each of the twelve bits and a trailing blank
  // line.
  ASSERT_EQ(lines.size(), 15u) << err;
  EXPECT_EQ(lines[0], "          abbr\tflag\tdescr");
  EXPECT_EQ(lines[1], "  " + std::string(68, '-'));
  EXPECT_EQ(lines[2], "        PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing technology");
  EXPECT_EQ(lines[13], "  SUPPLEMENTARY\t0x800\tsupplementary alignment");
  EXPECT_EQ(lines[14], "");
  // Entry i holds bit i, so the table runs from 0x1 up to 0x800 in bit order.
  for (int i = 0; i < 12; ++i) {
    // samtools' own flag names agree with the abbreviations.
    EXPECT_EQ(kReadFlagBits[i].value, 1u << i);
  }
  // samtools is asked for all twelve bits at once. The text after the last tab, minus its newline,
  // is its comma-separated name list.
  testutil::RunResult r = testutil::run({"/usr/bin/samtools", "flags", "0xfff"});
  ASSERT_EQ(r.status, 0);
  std::string names = r.out.substr(r.out.rfind('\t') + 1);
  names.pop_back();  // newline
  std::string ours;
  // Joins the table's abbreviations with commas in table order, to compare them with the samtools
  // list.
  for (const ReadFlagBit& b : kReadFlagBits) ours += std::string(ours.empty() ? "" : ",") + b.abbreviation;
  EXPECT_EQ(ours, names);
}

TEST(ReadFlagTable, FlagMaskHelpNamesTheOption) {
  // The option name is put into a fixed explanation, and that is followed by exactly the table
  // printReadFlagBits(0, nullptr) prints.
  std::string err = captureStderr([] { printFlagMaskHelp("read_flag_mask"); });
  std::string table = captureStderr([] { printReadFlagBits(0, nullptr); });
  EXPECT_EQ(err,
            "  read_flag_mask option supports any combinations of drop and pass,\n"
            "  separated by ',', while drop/pass value could be 'all' or \n"
            "  combination of bam flags separated by '+'.\n"
            "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n" +
                table);
}

// ----------------------------------------------------------- flag words

TEST(ReadFlagWords, ValuesAndLists) {
  // parseReadFlagValue takes a flag abbreviation in any case, or a number in decimal, 0x hex or
  // leading-0 octal. A number is read up to the first non-digit ("12abc" is 12). It returns -1 for
  // anything refused: values above 0xffffffff, negative numbers, empty text, "all" and unknown
  // words. Bits above the twelve SAM bits, such as 0x100000, are accepted.
  struct Case {
    const char* word;
    int64_t value;
  };
  const std::vector<Case> values = {
      {"dup", 0x400},          {"Dup", 0x400},         {"DUP", 0x400},     {"1024", 0x400},
      {"0x400", 0x400},        {"02000", 0x400},       {"12abc", 12},      {"proper_pair", 0x2},
      {"SUPPLEMENTARY", 0x800}, {"0x100000", 0x100000}, {"4294967295", 0xffffffffLL},
      {"4294967296", -1},      {"-1", -1},             {"", -1},           {"all", -1},
      {"badmate", -1},         {"DUPS", -1},
  };
  for (const Case& c : values) EXPECT_EQ(parseReadFlagValue(c.word), c.value) << c.word;

  struct ListCase {
    const char* text;
    int32_t rc;
    uint32_t bits;
  };
  // parseReadFlagList ORs '+'-separated words, e.g. PAIRED+READ1 is 0x1|0x40 = 0x41, and a
  // repeated word counts once. Empty text gives 0 and a trailing '+' is ignored. A leading or
  // doubled '+' or an unknown word returns non-zero and leaves *bits as it was.
  const std::vector<ListCase> lists = {
      {"PAIRED+READ1", 0, 0x41}, {"", 0, 0},           {"dup+dup", 0, 0x400}, {"0x100000+UNMAP", 0, 0x100004},
      {"DUP+", 0, 0x400},        {"DUP++QCFAIL", 1, 7}, {"+DUP", 1, 7},        {"DUP+nope", 1, 7},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.text);
    // 7 is a marker. A refused list must leave it untouched, and an accepted one must overwrite
    // it.
    uint32_t bits = 7;
    EXPECT_EQ(parseReadFlagList(c.text, &bits) != 0, c.rc != 0);
    EXPECT_EQ(bits, c.bits);
  }
}

// ------------------------------------------------------------ flag masks

TEST(ReadFlagMask, FoldsDropAndPassFromTheDefault) {
  // parseReadFlagMask starts from the default and applies the items left to right. Example: 0x400,
  // drop DUP+QCFAIL gives 0x600, pass DUP clears 0x400, result 0x200. "all" and 4095 mean 0xfff.
  // Bits above 0xfff cannot be selected, but they keep their value from the default. Bits in the
  // fixed mask keep their default value whatever the text says. A later item overrides an earlier
  // one, as in the pass=PAIRED,drop=PAIRED case.
  struct Case {
    uint32_t defaultMask;
    const char* text;
    uint32_t fixedMask;
    uint32_t result;
  };
  const std::vector<Case> cases = {
      {0x400, "drop=DUP+QCFAIL,pass=DUP", 0, 0x200},
      {0x704, "pass=all", 0, 0},
      {0x704, "pass=all", 0x4, 0x4},            // a fixed bit keeps its default
      {0x0, "drop=UNMAP", 0x4, 0x0},            // ... also against a drop
      {0x704, nullptr, 0, 0x704},
      {0x704, "", 0, 0x704},
      {0x400, "pass=DUP", 0, 0},
      {0, "drop=all", 0, 0xfff},
      {0, "drop=4095", 0, 0xfff},
      {0, "drop=0xfff", 0, 0xfff},
      {0, "drop=all,pass=PAIRED", 0, 0xffe},    // drops anything but PAIRED
      {0, "drop=all,pass=PAIRED,drop=PAIRED", 0, 0xfff},
      {0x400, "drop=0x100000", 0, 0x400},       // extra bits are not selectable
      {0x400, "drop=all,pass=all", 0, 0},
      {0x704, "drop=SECONDARY+SUPPLEMENTARY,pass=unmap", 0, 0xf00},
      {0x100400, "pass=DUP", 0, 0x100000},      // extra bits of the default stay
      {0x100400, "drop=all", 0x100000, 0x100fff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(parseReadFlagMask(c.defaultMask, c.text, c.fixedMask), c.result);
  }
}

// Every problem in a text is printed with the "read_flag_mask: " prefix before InvalidArgument is
// thrown, and what() quotes the whole text. A word with no '=' counts as an empty value, so "pass"
// reports "Empty pass".
TEST(ReadFlagMask, RefusedTextsPrintEveryProblemThenThrow) {
  struct Case {
    const char* text;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"drop=all+DUP", "read_flag_mask: \"all\" cannot be combined with other flags with \"+\"\n"},
      {"drop=", "read_flag_mask: Empty drop\n"},
      {"pass", "read_flag_mask: Empty pass\n"},
      {"keep=DUP", "read_flag_mask: Unknown option keep\n"},
      {"drop=DUPE", "read_flag_mask: Unknown bam flag value DUPE\n"},
      {"keep=DUP,drop=,pass=x+y",
       "read_flag_mask: Unknown option keep\nread_flag_mask: Empty drop\n"
       "read_flag_mask: Unknown bam flag value x\nread_flag_mask: Unknown bam flag value y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string what;
    std::string err = captureStderr([&] {
      try {
        // The result is not used; only the messages and the exception are checked.
        parseReadFlagMask(0x400, c.text, 0);
      } catch (const InvalidArgument& e) {
        what = e.what();
      }
    });
    EXPECT_EQ(err, c.printed);
    EXPECT_EQ(what, std::string("Error: read_flag_mask: Invalid value \"") + c.text + "\"\n");
  }
}

// With PRINT_READ_FLAG_MASK set, the result is printed as twelve characters. Here 0x200 is the
// only bit set, and it shows as 'q' in the third place.
TEST(ReadFlagMask, PrintsTheResultWhenAsked) {
  ::setenv("PRINT_READ_FLAG_MASK", "1", 1);
  uint32_t mask = 0;
  std::string err = captureStderr([&] { mask = parseReadFlagMask(0x400, "drop=DUP+QCFAIL,pass=DUP", 0); });
  ::unsetenv("PRINT_READ_FLAG_MASK");
  EXPECT_EQ(mask, 0x200u);
  EXPECT_EQ(err, "read_flag_mask: --q---------\n");
  // After unsetenv nothing is printed. The variable is removed before this call so that it cannot
  // leak into later tests.
  err = captureStderr([&] { parseReadFlagMask(0x400, "drop=DUP", 0); });
  EXPECT_EQ(err, "");
}

// ---------------------------------------------------------- option values

TEST(OptionValues, UnsignedInRange) {
  // parseUnsignedInRange returns 0, ERANGE or EINVAL. A value out of range is still stored, pulled
  // back to the nearest bound: 256 and -1 both become 255, and 5 becomes 10 when the range is [10,
  // 20]. A number beyond 64 bits also gives the maximum. Text with no digits returns EINVAL and
  // writes nothing. Leading spaces, hex, octal, trailing junk and "-0" are all accepted.
  struct Case {
    const char* text;
    uint32_t min, max;
    int32_t rc;
    uint32_t out;  // 77 when untouched
  };
  const std::vector<Case> cases = {
      {"10", 0, 255, 0, 10},
      {"0x1f", 0, 255, 0, 31},
      {"017", 0, 255, 0, 15},
      {"12abc", 0, 255, 0, 12},
      {" 7", 0, 255, 0, 7},
      {"255", 0, 255, 0, 255},
      {"256", 0, 255, ERANGE, 255},
      {"-1", 0, 255, ERANGE, 255},
      {"-0", 0, 255, 0, 0},
      {"5", 10, 20, ERANGE, 10},
      {"4294967295", 0, 0xffffffffu, 0, 0xffffffffu},
      {"4294967296", 0, 0xffffffffu, ERANGE, 0xffffffffu},
      {"18446744073709551616", 0, 0xffffffffu, ERANGE, 0xffffffffu},
      {"abc", 0, 255, EINVAL, 77},
      {"", 0, 255, EINVAL, 77},
      {"-", 0, 255, EINVAL, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 77 is a marker that shows whether out was written.
    uint32_t out = 77;
    EXPECT_EQ(parseUnsignedInRange(c.text, c.min, c.max, &out), c.rc);
    EXPECT_EQ(out, c.out);
  }
  // formatRangeText builds the "out of range [min, max]" part that filters put into their option
  // errors.
  EXPECT_EQ(formatRangeText(0, 255), "out of range [0, 255]");
  EXPECT_EQ(formatRangeText(2, 2147483647), "out of range [2, 2147483647]");
  EXPECT_EQ(formatRangeText(0, 4294967295u), "out of range [0, 4294967295]");
}

}  // namespace

// The basic read filters: what each keeps, drops or rewrites, the options
// each refuses, their per-thread clones, and whole-file selections compared
// with samtools (or a pysam script where samtools has no equivalent).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "readdata/read/read_fixtures.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/filter/ReadFilter.h"
#include "readdata/filter/ReadFilters.h"
#include "readdata/read/Read.h"
#include "testutil.h"

// Reads are described with designated initialisers that name only the
// fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using readfx::Spec;

// Test inputs are found under the VQ_TEST_DATA directory, which is set at build time.
const std::string kReads = std::string(VQ_TEST_DATA) + "/reads/";
const std::string kRef = std::string(VQ_TEST_DATA) + "/ref/ref.fa";

// Runs body while gtest captures stderr and returns what was printed, so option messages can be
// checked exactly.
std::string captureStderr(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// A filter made through the registry, as --read_filter NAME[,TEXT] makes it.
std::unique_ptr<ReadFilter> makeFilter(const std::string& name, const char* text, std::string* printed = nullptr) {
  // An unregistered name is a test failure and returns null, so callers still need to check the
  // result. What create prints goes into *printed when that is given, and otherwise it is dropped.
  const ReadFilterBuilder* b = findReadFilterBuilder(name);
  if (!b) {
    ADD_FAILURE() << name << " is not registered";
    return nullptr;
  }
  std::unique_ptr<ReadFilter> f;
  std::string err = captureStderr([&] { f.reset(b->create(name.c_str(), text)); });
  if (printed) *printed = err;
  return f;
}

// A read that carries the extra flag bits the read layer computes.
std::unique_ptr<readfx::OwnedRead> checkedRead(const Spec& s) {
  // BamRecord::extraFlags computes the bits above the twelve SAM bits from the record. Without
  // this step the read carries none of them, and the 0x100000 cases, where a CIGAR ending in a
  // deletion sets that bit, could not select anything.
  auto r = readfx::makeRead(s);
  r->extraFlags = BamRecord::extraFlags(r->rec.get());
  return r;
}

// Repeats ACGT to length n, e.g. bases(6) is "ACGTAC".
std::string bases(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "ACGT"[i % 4];
  return s;
}

// Aux fields in their binary form.
std::string auxInt8(const char* tag, char type, uint8_t v) { return std::string(tag, 2) + type + char(v); }
// Two tag bytes, the type character, then the four bytes of v as they lie in memory.
std::string auxInt32(const char* tag, char type, uint32_t v) {
  std::string s = std::string(tag, 2) + type;
  s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}
std::string auxFloat(const char* tag, float v) {
  std::string s = std::string(tag, 2) + 'f';
  s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}
std::string auxChar(const char* tag, char v) { return std::string(tag, 2) + 'A' + v; }
// A B array with element type C, a four-byte count of 2, and elements 1 and 2.
std::string auxBytes(const char* tag) {
  std::string s = std::string(tag, 2) + "BC";
  uint32_t n = 2;
  s.append(reinterpret_cast<const char*>(&n), 4);
  return s + "\x01\x02";
}

// --------------------------------------------------------- keep and drop

struct KeepCase {
  // The registered name and option text give the filter, read is the record to test, and kept says
  // whether the filter must let it through.
  const char* filter;
  const char* text;
  Spec read;
  bool kept;
};

// For each case the filter is built through the registry and fed a read that carries its extra
// flags. A kept read must be the same object, because a selection never copies. A clone made
// without a reference must decide the same way.
void runKeepCases(const std::vector<KeepCase>& cases) {
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + "," + (c.text ? c.text : "(null)") + " flag " +
                 std::to_string(c.read.flag) + " cigar " + c.read.cigar + " mapq " + std::to_string(c.read.mapq));
    std::unique_ptr<ReadFilter> f = makeFilter(c.filter, c.text);
    ASSERT_NE(f, nullptr);
    auto read = checkedRead(c.read);
    // A null result means the read was dropped.
    Read* out = f->filter(read.get());
    EXPECT_EQ(out != nullptr, c.kept);
    if (out) {
      EXPECT_EQ(out, read.get()) << "a selection must not replace the read";
    }
    // A worker's clone decides the same.
    std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
    EXPECT_EQ(copy->filter(read.get()) != nullptr, c.kept);
  }
}

// Both map-quality bounds are inclusive, so min 20 drops 19 and keeps 20, and hex values are
// accepted. Read length counts stored bases, so 5H10M is 10 long. An unmapped read with no CIGAR
// passes the default lengths.
TEST(BasicReadFilters, MappingQualityAndLength) {
  runKeepCases({
      {"MapQualFilter", nullptr, {.mapq = 255}, true},
      {"MapQualFilter", nullptr, {.mapq = 0}, true},
      {"MapQualFilter", "", {.mapq = 0}, true},
      {"MapQualFilter", "min_map_qual=20", {.mapq = 19}, false},
      {"MapQualFilter", "min_map_qual=20", {.mapq = 20}, true},
      {"MapQualFilter", "max_map_qual=30", {.mapq = 31}, false},
      {"MapQualFilter", "max_map_qual=30", {.mapq = 30}, true},
      {"MapQualFilter", "min_map_qual=0x10", {.mapq = 15}, false},
      {"MapQualFilter", "min_map_qual=0x10", {.mapq = 16}, true},
      {"MapQualFilter", "min_map_qual=30,max_map_qual=30", {.mapq = 30}, true},
      {"ReadLengthFilter", "max_read_len=100", {.cigar = "101M"}, false},
      {"ReadLengthFilter", "max_read_len=100", {.cigar = "100M"}, true},
      {"ReadLengthFilter", "min_read_len=50", {.cigar = "49M"}, false},
      {"ReadLengthFilter", "min_read_len=50", {.cigar = "50M"}, true},
      {"ReadLengthFilter", "min_read_len=10", {.cigar = "5H10M"}, true},  // hard clips are not bases
      {"ReadLengthFilter", "min_read_len=11", {.cigar = "5H10M"}, false},
      {"ReadLengthFilter", nullptr, {.flag = 4, .cigar = ""}, true},
  });
}

// Aligned length is the stored bases minus the soft clips at each end, and hard clips are skipped
// when the end clips are found. By default a read is dropped only when it is soft-clipped at both
// ends and aligned below the minimum; 15S30M15S, at exactly 30, is kept while 10 is dropped. With
// count_both_ends=false one clipped end is enough. A non-numeric minimum becomes 0 rather than
// being refused.
TEST(BasicReadFilters, Overclipping) {
  runKeepCases({
      {"OverclippingFilter", nullptr, {.cigar = "15S10M15S"}, false},  // aligned 10, both ends
      {"OverclippingFilter", nullptr, {.cigar = "30S10M"}, true},
      {"OverclippingFilter", nullptr, {.cigar = "10M30S"}, true},
      {"OverclippingFilter", nullptr, {.cigar = "40M"}, true},
      {"OverclippingFilter", nullptr, {.cigar = "10M"}, true},
      {"OverclippingFilter", nullptr, {.cigar = "15S30M15S"}, true},         // aligned exactly 30
      {"OverclippingFilter", nullptr, {.cigar = "5H15S10M15S5H"}, false},    // hard clips passed over
      {"OverclippingFilter", nullptr, {.cigar = "5S5H10M5S"}, false},
      {"OverclippingFilter", nullptr, {.cigar = "15S5M2I5M15S"}, false},     // insertions count as aligned
      {"OverclippingFilter", "count_both_ends=false", {.cigar = "30S10M"}, false},
      {"OverclippingFilter", "count_both_ends=FALSE", {.cigar = "10M30S"}, false},
      {"OverclippingFilter", "count_both_ends=false", {.cigar = "10M"}, true},
      {"OverclippingFilter", "count_both_ends=false", {.cigar = "30S40M"}, true},
      {"OverclippingFilter", "count_both_ends=true", {.cigar = "30S10M"}, true},
      {"OverclippingFilter", "min_align_len=0", {.cigar = "15S10M15S"}, true},
      {"OverclippingFilter", "min_align_len=abc", {.cigar = "10S10M"}, true},  // atoi: 0
      // A read clipped whole is clipped at both ends: nothing is aligned.
      {"OverclippingFilter", "min_align_len=0", {.cigar = "20S"}, false},
      {"OverclippingFilter", "min_align_len=5", {.cigar = "15S4M15S"}, false},
      {"OverclippingFilter", "min_align_len=5", {.cigar = "15S5M15S"}, true},
  });
}

// For AlgoFlagFilterModifier, a null or empty text keeps a DUP read, and drop=DUP drops any read
// carrying 0x400. When drop covers every bit, even flag 0 is dropped unless the read carries a
// passed bit: 0x1 and 0x40 pass, while 0x80 and 0x0 do not. ReadFlagFilter's "mask:v1,v2" keeps a
// read when its flag ANDed with the mask equals one of the values. For example 0x402 & 0x402 is
// neither 0x2 nor 0x400, so that read is dropped. An empty mask or value counts as 0.
TEST(BasicReadFilters, FlagSelections) {
  runKeepCases({
      {"AlgoFlagFilterModifier", nullptr, {.flag = 0x400}, true},
      {"AlgoFlagFilterModifier", "", {.flag = 0x400}, true},
      {"AlgoFlagFilterModifier", "pass=DUP", {.flag = 0x400}, true},  // nothing was an exception
      {"AlgoFlagFilterModifier", "pass=DUP", {.flag = 0x0}, true},
      {"AlgoFlagFilterModifier", "drop=all", {.flag = 0x0}, false},
      {"AlgoFlagFilterModifier", "drop=all", {.flag = 0x1}, false},
      {"AlgoFlagFilterModifier", "drop=all,pass=PAIRED+READ1", {.flag = 0x1}, true},
      {"AlgoFlagFilterModifier", "drop=all,pass=PAIRED+READ1", {.flag = 0x40}, true},
      {"AlgoFlagFilterModifier", "drop=all,pass=PAIRED+READ1", {.flag = 0x80}, false},
      {"AlgoFlagFilterModifier", "drop=all,pass=PAIRED+READ1", {.flag = 0x0}, false},
      {"AlgoFlagFilterModifier", "drop=DUP", {.flag = 0x401}, false},
      {"AlgoFlagFilterModifier", "drop=DUP", {.flag = 0x1}, true},
      {"AlgoFlagFilterModifier", "drop=DUP+QCFAIL,pass=DUP", {.flag = 0x400}, true},
      {"AlgoFlagFilterModifier", "drop=DUP+QCFAIL,pass=DUP", {.flag = 0x200}, false},
      {"AlgoFlagFilterModifier", "drop=4095", {.flag = 0x0}, false},      // 4095 is "all"
      {"AlgoFlagFilterModifier", "drop=0x100000", {.cigar = "10M2D"}, true},  // extra bits not selectable
      {"ReadFlagFilter", nullptr, {.flag = 0x0}, false},
      {"ReadFlagFilter", "0x2:0x2", {.flag = 0x3}, true},
      {"ReadFlagFilter", "0x2:0x2", {.flag = 0x1}, false},
      {"ReadFlagFilter", "12:0", {.flag = 0x1}, true},
      {"ReadFlagFilter", "12:0", {.flag = 0x8}, false},
      {"ReadFlagFilter", "12:0", {.flag = 0x4}, false},
      {"ReadFlagFilter", "12:0", {.flag = 0xc}, false},
      {"ReadFlagFilter", "PROPER_PAIR+DUP:PROPER_PAIR,DUP", {.flag = 0x2}, true},
      {"ReadFlagFilter", "PROPER_PAIR+DUP:PROPER_PAIR,DUP", {.flag = 0x400}, true},
      {"ReadFlagFilter", "PROPER_PAIR+DUP:PROPER_PAIR,DUP", {.flag = 0x402}, false},
      {"ReadFlagFilter", "PROPER_PAIR+DUP:PROPER_PAIR,DUP", {.flag = 0x0}, false},
      {"ReadFlagFilter", "PROPER_PAIR+DUP:,PROPER_PAIR+DUP", {.flag = 0x0}, true},  // empty item is 0
      {"ReadFlagFilter", ":0", {.flag = 0x400}, true},
      {"ReadFlagFilter", "0x100000:0", {.cigar = "10M"}, true},
      {"ReadFlagFilter", "0x100000:0", {.cigar = "10M2D"}, false},
  });
}

// The read layer's checks as filters: a trailing deletion is a bad CIGAR,
// an N is an Ncigar, a CIGAR that does not cover the bases is malformed.
TEST(BasicReadFilters, StructuralPresets) {
  // The presets behave as flag filters over the read layer's extra bits. Malformed and Wellformed
  // are opposites for spliced reads and short sequences, and BadCigar and GoodCigar are opposites
  // for a trailing deletion. An unmapped read without a CIGAR counts as good.
  const Spec good = {.cigar = "10M"};
  const Spec spliced = {.cigar = "5M100N5M"};
  const Spec shortSeq = {.cigar = "10M", .seq = "ACGTACGT"};
  const Spec trailingDeletion = {.cigar = "10M2D"};
  const Spec noCigar = {.cigar = "", .seq = "ACGT"};
  const Spec unmapped = {.flag = 0x4, .cigar = "", .seq = "ACGT"};
  runKeepCases({
      {"MalformedReadFilter", nullptr, good, false},
      {"MalformedReadFilter", nullptr, spliced, true},
      {"MalformedReadFilter", nullptr, shortSeq, true},
      {"WellformedReadFilter", nullptr, good, true},
      {"WellformedReadFilter", nullptr, spliced, false},
      {"WellformedReadFilter", nullptr, shortSeq, false},
      {"WellformedReadFilter", nullptr, trailingDeletion, true},
      {"GoodCigarReadFilter", nullptr, good, true},
      {"GoodCigarReadFilter", nullptr, trailingDeletion, false},
      {"GoodCigarReadFilter", nullptr, noCigar, false},  // a mapped read needs a CIGAR
      {"GoodCigarReadFilter", nullptr, unmapped, true},
      {"BadCigarReadFilter", nullptr, trailingDeletion, true},
      {"BadCigarReadFilter", nullptr, good, false},
      // A text replaces the preset mask and adds to the preset values.
      {"MalformedReadFilter", "0x100000:0x100000", trailingDeletion, true},
      {"MalformedReadFilter", "0x100000:0x100000", good, false},
      {"GoodCigarReadFilter", "0x100004:0", unmapped, false},
      {"GoodCigarReadFilter", "0x100004:0", good, true},
  });
}

// Cloning a preset gives a plain ReadFlagFilter that keeps the preset's name, mask and values, so
// a worker's copy selects the same reads.
TEST(BasicReadFilters, PresetClonesArePlainFlagFilters) {
  for (const char* name : {"MalformedReadFilter", "WellformedReadFilter", "BadCigarReadFilter",
                           "GoodCigarReadFilter"}) {
    std::unique_ptr<ReadFilter> f = makeFilter(name, nullptr);
    ASSERT_NE(f, nullptr);
    std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
    // typeid on the dereferenced pointer gives the dynamic type of the clone.
    EXPECT_EQ(typeid(*copy), typeid(ReadFlagFilter)) << name;
    EXPECT_EQ(copy->name, name);
    // The static casts rely on the typeid check above. The original is compared too, so its mask
    // and values must match the clone's.
    auto* a = static_cast<ReadFlagFilter*>(f.get());
    auto* b = static_cast<ReadFlagFilter*>(copy.get());
    EXPECT_EQ(a->mask, b->mask);
    EXPECT_EQ(a->values, b->values);
  }
}

// ---------------------------------------------------------- tag filter

TEST(BasicReadFilters, ReadTagFilterMatchesTheSamText) {
  // A spec is TAG:TYPE:VALUE, and a leading '-' keeps reads that do not match. Any integer width
  // matches type i. The value is compared as its SAM text, so a float needs six decimals and a
  // partial string does not match. An empty value matches any value of that tag and type, but a
  // tag of another type does not match.
  struct Case {
    const char* spec;
    std::string aux;
    bool kept;
  };
  const std::string grp1 = readfx::auxZ("RG", "grp1");
  const std::string grp2 = readfx::auxZ("RG", "grp2");
  const std::vector<Case> cases = {
      {"RG:Z:grp1", grp1, true},
      {"RG:Z:grp1", grp2, false},
      {"RG:Z:grp1", "", false},
      {"RG:Z:grp1", auxInt8("NM", 'C', 1) + grp1, true},
      {"+RG:Z:grp1", grp1, true},
      {"-RG:Z:grp1", grp1, false},
      {"-RG:Z:grp1", grp2, true},
      {"-RG:Z:grp1", "", true},
      {"RG:Z:grp", grp1, false},  // a value must be whole
      {"RG:Z:", grp2, true},      // an empty value matches any
      {"RG:A:", grp1, false},
      {"NM:i:", auxInt8("NM", 'C', 3), true},
      {"NM:i:", auxInt8("NM", 'c', 3), true},
      {"NM:i:", auxInt32("NM", 'I', 70000), true},
      {"NM:i:", readfx::auxZ("NM", "3"), false},
      {"NM:i:0", auxInt8("NM", 'C', 0), true},
      {"NM:i:1", auxInt8("NM", 'C', 10), false},
      {"NM:i:10", auxInt8("NM", 'C', 10), true},
      {"NM:i:-2", auxInt8("NM", 'c', uint8_t(-2)), true},
      {"XS:f:1", auxFloat("XS", 1.0f), false},  // printed with six decimals
      {"XS:f:1.000000", auxFloat("XS", 1.0f), true},
      {"XA:A:x", auxChar("XA", 'x'), true},
      {"XA:A:y", auxChar("XA", 'x'), false},
      {"ZB:B:-", auxBytes("ZB"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    std::unique_ptr<ReadFilter> f = makeFilter("ReadTagFilter", c.spec);
    ASSERT_NE(f, nullptr);
    readfx::RecordPtr rec = readfx::makeRecord({.aux = c.aux});
    // The read gets no read group and 0 spare bytes; the tag filter reads the aux data from the
    // record this BAMRead wraps.
    BAMRead read(*rec, nullptr, 0);
    EXPECT_EQ(f->filter(&read) == &read, c.kept);
    std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
    EXPECT_EQ(copy->filter(&read) == &read, c.kept);
  }
  // A read without a record of its own never matches.
  auto plain = readfx::makeRead({.aux = grp1});
  EXPECT_EQ(makeFilter("ReadTagFilter", "RG:Z:grp1")->filter(plain.get()), nullptr);
  EXPECT_EQ(makeFilter("ReadTagFilter", "-RG:Z:grp1")->filter(plain.get()), plain.get());
}

// ------------------------------------------------------ refused options

TEST(BasicReadFilters, RefusedOptionTexts) {
  // A null printed means the text must be accepted, and silently. A refused text gives null and
  // exactly the printed lines. Only the last value of a repeated key is checked, and min/max order
  // is compared only once both values are in range, so 300 with 20 reports just the range. A
  // ReadFlagFilter value with bits outside its mask is reported once for each such value.
  struct Case {
    const char* filter;
    const char* text;
    const char* printed;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"MapQualFilter", "min_map_qual=256", "MapQualFilter: min_map_qual val 256 is out of range [0, 255]\n"},
      {"MapQualFilter", "min_map_qual=-1", "MapQualFilter: min_map_qual val -1 is out of range [0, 255]\n"},
      {"MapQualFilter", "min_map_qual=30,max_map_qual=20",
       "MapQualFilter: min_map_qual 30 is larger than max_map_qual 20\n"},
      {"MapQualFilter", "min_map_qual=300,max_map_qual=20",
       "MapQualFilter: min_map_qual val 300 is out of range [0, 255]\n"},
      {"MapQualFilter", "foo=1,min_map_qual=x",
       "MapQualFilter: Unknown option foo\nMapQualFilter: Invalid min_map_qual value x\n"},
      {"MapQualFilter", "min_map_qual", "MapQualFilter: Invalid min_map_qual value \n"},
      {"MapQualFilter", "min_map_qual=5,min_map_qual=300", "MapQualFilter: min_map_qual val 300 is out of range [0, 255]\n"},
      {"MapQualFilter", "min_map_qual=300,min_map_qual=5", nullptr},  // the last value counts
      {"ReadLengthFilter", "min_read_len=4294967296",
       "ReadLengthFilter: min_read_len val 4294967296 is out of range [0, 4294967295]\n"},
      {"ReadLengthFilter", "min_read_len=200,max_read_len=100",
       "ReadLengthFilter: min_read_len 200 is larger than max_read_len 100\n"},
      {"ReadLengthFilter", "min_map_qual=1", "ReadLengthFilter: Unknown option min_map_qual\n"},
      {"OverclippingFilter", "min_align_len=-3", "OverclippingFilter: min_align_len need be non-negative\n"},
      {"OverclippingFilter", "count_both_ends=maybe", "OverclippingFilter: Unknown count_both_ends val maybe\n"},
      {"OverclippingFilter", "count_both_ends=False,min_align_len=7", nullptr},
      {"AlgoFlagFilterModifier", "drop=all+DUP",
       "AlgoFlagFilterModifier: \"all\" cannot be combined with other flags with \"+\"\n"},
      {"AlgoFlagFilterModifier", "keep=DUP", "AlgoFlagFilterModifier: Unknown option keep\n"},
      {"AlgoFlagFilterModifier", "drop=", "AlgoFlagFilterModifier: Empty drop\n"},
      {"AlgoFlagFilterModifier", "DROP=DUP", "AlgoFlagFilterModifier: Unknown option DROP\n"},
      {"ReadFlagFilter", "0x2:0x4", "ReadFlagFilter: Invalid value 4, having bits not included mask\n"},
      {"ReadFlagFilter", "0x2:0x4,0x2,0x8",
       "ReadFlagFilter: Invalid value 4, having bits not included mask\n"
       "ReadFlagFilter: Invalid value 8, having bits not included mask\n"},
      {"ReadFlagFilter", "0x2", "ReadFlagFilter: Invalid value 0x2. Should be \"mask:v1[,v2,v3]\"\n"},
      {"ReadFlagFilter", "0x2:", "ReadFlagFilter: Invalid value 0x2:. Should be \"mask:v1[,v2,v3]\"\n"},
      {"ReadFlagFilter", "1:2:3", "ReadFlagFilter: Invalid value 1:2:3. Should be \"mask:v1[,v2,v3]\"\n"},
      {"ReadFlagFilter", "FOO:0", "ReadFlagFilter: Invalid value FOO:0. Should be \"mask:v1[,v2,v3]\"\n"},
      {"ReadFlagFilter", "DUP:dupe", "ReadFlagFilter: Invalid value DUP:dupe. Should be \"mask:v1[,v2,v3]\"\n"},
      {"ReadFlagFilter", "0x2:0x2,", nullptr},
      {"WellformedReadFilter", "0x2:0x4", "WellformedReadFilter: Invalid value 4, having bits not included mask\n"},
      {"ClipPalindromeReadTransform", "min_palindrome_size=1",
       "ClipPalindromeReadTransform: min_palindrome_size val 1 is out of range [2, 2147483647]\n"},
      {"ClipPalindromeReadTransform", "min_palindrome_size=99999999999",
       "ClipPalindromeReadTransform: min_palindrome_size val 99999999999 is out of range [2, 2147483647]\n"},
      {"ClipPalindromeReadTransform", "min_palindrome_size=x",
       "ClipPalindromeReadTransform: Invalid min_palindrome_size value x\n"},
      {"ClipPalindromeReadTransform", "min_match_fraction=1.5",
       "ClipPalindromeReadTransform: min_match_fraction val 1.5 is out of range [0, 1]\n"},
      {"ClipPalindromeReadTransform", "min_match_fraction=-0.1",
       "ClipPalindromeReadTransform: min_match_fraction val -0.1 is out of range [0, 1]\n"},
      {"ClipPalindromeReadTransform", "min_match_fraction=much",
       "ClipPalindromeReadTransform: Invalid min_match_fraction value much\n"},
      {"ClipPalindromeReadTransform", "min_match_fraction=0.5,min_palindrome_size=0x10", nullptr},
      {"ReadTagFilter", nullptr, "ReadTagFilter: tag missing\n"},
      {"ReadTagFilter", "RG:Z", "ReadTagFilter: invalid tag RG:Z\n"},
      {"ReadTagFilter", "-RGZ:grp1", "ReadTagFilter: invalid tag RGZ:grp1\n"},
      {"ReadTagFilter", "RG-Z:grp1", "ReadTagFilter: invalid tag RG-Z:grp1\n"},
      {"ReadTagFilter", "RG:Z:a,b", nullptr},  // the text is taken whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + "," + (c.text ? c.text : "(null)"));
    std::string printed;
    std::unique_ptr<ReadFilter> f = makeFilter(c.filter, c.text, &printed);
    EXPECT_EQ(f == nullptr, c.printed != nullptr);
    EXPECT_EQ(printed, c.printed ? c.printed : "");
  }
  // Values reach the filter.
  auto* clip = dynamic_cast<ClipPalindromeReadTransform*>(
      makeFilter("ClipPalindromeReadTransform", "min_match_fraction=0.5,min_palindrome_size=0x10").release());
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->minMatchFraction, 0.5);
  EXPECT_EQ(clip->minPalindromeSize, 16);
  delete clip;
  auto tag = makeFilter("ReadTagFilter", "RG:Z:a,b");
  // The whole text, commas included, is kept as the spec; ReadTagFilter does not split it.
  EXPECT_EQ(static_cast<ReadTagFilter*>(tag.get())->spec, "RG:Z:a,b");
}

// ------------------------------------------------- palindrome clipping

// The reference as samtools prints it: [begin, end) 0-based, optionally
// reverse-complemented.
std::string samtoolsBases(const std::string& contig, int64_t begin, int64_t end, bool reverseComplement) {
  // faidx regions are 1-based and inclusive, so begin+1..end covers [begin, end), and -i asks for
  // the reverse complement. The sequence lines are joined without their header and upper-cased so
  // that letter case in the FASTA does not matter.
  std::vector<std::string> args = {"/usr/bin/samtools", "faidx"};
  if (reverseComplement) args.push_back("-i");
  args.push_back(kRef);
  args.push_back(contig + ":" + std::to_string(begin + 1) + "-" + std::to_string(end));
  testutil::RunResult r = testutil::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string seq;
  for (const std::string& line : readfx::splitLines(r.out))
    if (!line.empty() && line[0] != '>') seq += line;
  for (char& ch : seq) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return seq;
}

// The merged header of a fixture, for contig names and a read group.
struct FixtureHeader {
  // handle is declared before header, so the header is destroyed first.
  std::unique_ptr<BAMHandle> handle;
  std::unique_ptr<MergedBamHeader> header;
  explicit FixtureHeader(const std::string& path) {
    handle.reset(openAlignmentFile(path.c_str(), nullptr, false));
    std::vector<BAMHandle*> inputs = {handle.get()};
    header = std::make_unique<MergedBamHeader>(inputs, nullptr, true);
  }
  // contig() indexes with this value, so it must only be given names that are in the header.
  int32_t tid(const char* name) const { return header->getContigIndex(name); }
  const char* contig(const char* name) const { return header->contigs[size_t(tid(name))].name; }
};

// get returns end-begin bases, or null for an empty or reversed range and for one that runs past
// the contig end. From the cases, 149990-150000 on chr1 is served but 150001 is not. One window
// serves every case, in no particular order.
TEST(ReferenceWindowTest, ServesTheBasesSamtoolsPrints) {
  FixtureHeader fx(kReads + "sample1.bam");
  FAHandle fa(kRef.c_str());
  ReferenceWindow window;
  struct Case {
    const char* contig;
    int64_t begin, end;
    bool served;
  };
  const std::vector<Case> cases = {
      {"chr1", 0, 10, true},          {"chr1", 100, 200, true},      {"chr1", 150, 170, true},
      {"chr1", 20000, 20100, true},   {"chr2", 5, 60, true},         {"chr1", 149990, 150000, true},
      {"chr1", 149990, 150001, false}, {"chr1", 50, 50, false},      {"chr1", 60, 50, false},
      {"chrM", 16000, 16569, true},   {"chrM", 16560, 16569, true},  {"chr1", 149000, 149500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.contig) + ":" + std::to_string(c.begin) + "-" + std::to_string(c.end));
    // Each slice is compared with what samtools prints for the same region.
    const char* got = window.get(&fa, fx.contig(c.contig), c.begin, c.end);
    ASSERT_EQ(got != nullptr, c.served);
    if (got) {
      EXPECT_EQ(std::string(got, size_t(c.end - c.begin)), samtoolsBases(c.contig, c.begin, c.end, false));
    }
  }
}

// Members are set up in declaration order, so fx exists before readGroup takes the address of the
// merged header's first read group.
struct PalindromeFixture {
  FixtureHeader fx{kReads + "sample1.bam"};
  FAHandle fa{kRef.c_str()};
  ReadGroupInfo* readGroup = &fx.header->readGroups[0];

  // A record with BI/BD texts and a read-group field, on chr1.
  readfx::RecordPtr record(const Spec& s) {
    // Qualities become 2 + i%39, and BI/BD become letter runs. Each position in a 26-base stretch
    // then differs, so a clip taken from the wrong offset shows up in any of these arrays.
    Spec withAux = s;
    std::string bi, bd;
    for (int i = 0; i < int(s.seq.size()); ++i) {
      bi += char('A' + i % 26);
      bd += char('a' + i % 26);
    }
    withAux.qual.clear();
    for (int i = 0; i < int(s.seq.size()); ++i) withAux.qual.push_back(uint8_t(2 + i % 39));
    withAux.aux = readfx::auxZ("BI", bi) + readfx::auxZ("RG", "rg1") + readfx::auxZ("BD", bd);
    return readfx::makeRecord(withAux);
  }
};

// A proper-pair read whose outer clip reads back as the reverse complement
// of the reference just inside the fragment end loses that clip.
TEST(ClipPalindrome, ClipsPalindromicEnds) {
  // 25 reference bases reversed plus 75 filler makes each read 100 long, with the palindromic
  // stretch on the clipped side.
  PalindromeFixture p;
  const int32_t chr1 = p.fx.tid("chr1");
  // Forward read at 1000, fragment of 300: the window is [1275, 1300).
  std::string forward = samtoolsBases("chr1", 1275, 1300, true) + bases(75);
  // Reverse read ending at 1300, mate at 1000: the window is [1000, 1025).
  std::string reverse = bases(75) + samtoolsBases("chr1", 1000, 1025, true);
  ASSERT_EQ(forward.size(), 100u);
  ASSERT_EQ(reverse.size(), 100u);
  std::string forwardFiveWrong = forward;
  // Each chosen base is set to something different ('A' becomes 'C', anything else becomes 'A'),
  // so exactly 20 of the first 25 still match.
  for (int i : {0, 5, 10, 15, 24}) forwardFiveWrong[size_t(i)] = forwardFiveWrong[size_t(i)] == 'A' ? 'C' : 'A';

  struct Case {
    const char* what;
    const char* options;
    Spec read;
    const char* cigar;  // null: returned unchanged
    bool leading;
  };
  // 0x63 is paired, proper pair, mate reverse, first in pair; 0x93 is paired, proper pair,
  // reverse, second in pair. The forward read at 1000 with template length 300 puts the fragment
  // end at 1300. The reverse read at 1220 with 80M ends at 1300.
  const Spec fwd = {.flag = 0x63, .tid = chr1, .pos = 1000, .cigar = "20S80M", .mtid = chr1, .mpos = 1200,
                    .isize = 300, .seq = forward};
  const Spec rev = {.flag = 0x93, .tid = chr1, .pos = 1220, .cigar = "80M20S", .mtid = chr1, .mpos = 1000,
                    .isize = -300, .seq = reverse};
  // Copies a spec and applies one edit, so each case changes only the field it is about.
  auto with = [](Spec s, const std::function<void(Spec&)>& edit) {
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"forward", nullptr, fwd, "20H80M", true},
      {"reverse", nullptr, rev, "80M20H", false},
      {"insertion as the clip", nullptr, with(fwd, [](Spec& s) { s.cigar = "20I80M"; }), "20H80M", true},
      {"20 of 25 match", nullptr, with(fwd, [&](Spec& s) { s.seq = forwardFiveWrong; }), nullptr, true},
      {"20 of 25 match, 0.8 asked", "min_match_fraction=0.8",
       with(fwd, [&](Spec& s) { s.seq = forwardFiveWrong; }), "20H80M", true},
      {"longer palindrome asked", "min_palindrome_size=30", fwd, nullptr, true},
      {"not a proper pair", nullptr, with(fwd, [](Spec& s) { s.flag = 0x61; }), nullptr, true},
      {"mate unmapped", nullptr, with(fwd, [](Spec& s) { s.flag = 0x6b; }), nullptr, true},
      {"same orientation", nullptr, with(fwd, [](Spec& s) { s.flag = 0x43; }), nullptr, true},
      {"no template length", nullptr, with(fwd, [](Spec& s) { s.isize = 0; }), nullptr, true},
      {"no outer clip", nullptr, with(fwd, [](Spec& s) { s.cigar = "80M20S"; }), nullptr, true},
      {"hard clip first", nullptr, with(fwd, [](Spec& s) { s.cigar = "5H20S75M"; s.seq.resize(95); }), nullptr,
       true},
      {"mate before the read", nullptr, with(fwd, [](Spec& s) { s.mpos = 600; }), nullptr, true},
      {"window before the read", nullptr, with(fwd, [](Spec& s) { s.isize = 10; }), nullptr, true},
      {"reverse read ends before the window", nullptr, with(rev, [](Spec& s) { s.pos = 940; }), nullptr, false},
      {"window past the contig end", nullptr,
       with(fwd, [&](Spec& s) { s.tid = s.mtid = p.fx.tid("chrM"); s.pos = 16400; s.mpos = 16500; }), nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ReadFilter> made = makeFilter("ClipPalindromeReadTransform", c.options);
    ASSERT_NE(made, nullptr);
    // init needs the header and the reference. The clone gets its own FAHandle copy, so each
    // filter reads the reference through its own handle.
    ASSERT_TRUE(made->init(p.fx.header.get(), &p.fa, nullptr));
    FAHandle threadReference(p.fa);
    std::unique_ptr<ReadFilter> clone(made->clone(&threadReference));
    // The original and the clone must clip the same case in the same way.
    for (ReadFilter* f : {made.get(), clone.get()}) {
      readfx::RecordPtr rec = p.record(c.read);
      // 16 spare bytes are reserved in the record, and inputIndex 3 is set, so that the clipped
      // copy can be checked to carry both.
      auto read = std::make_unique<BAMRead>(*rec, p.readGroup, 16);
      read->inputIndex = 3;
      Read* out = f->filter(read.get());
      ASSERT_NE(out, nullptr);
      if (!c.cigar) {
        EXPECT_EQ(out, read.get());
        continue;
      }
      // A clipped read is a new BAMRead that the caller now owns, which is why unique_ptr takes
      // it. The original stays unchanged.
      ASSERT_NE(out, read.get());
      std::unique_ptr<BAMRead> clipped(dynamic_cast<BAMRead*>(out));
      ASSERT_NE(clipped, nullptr);
      // 80 bases remain. They start at 20 when the leading clip goes and at 0 when the trailing
      // one goes.
      const int32_t keep = 80, from = c.leading ? 20 : 0;
      EXPECT_EQ(Read::cigarString(*clipped), c.cigar);
      EXPECT_EQ(clipped->len, keep);
      EXPECT_EQ(std::string(clipped->getBases(), size_t(keep)), c.read.seq.substr(size_t(from), size_t(keep)));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(clipped->getQuals()), size_t(keep)),
                std::string(reinterpret_cast<const char*>(read->getQuals()) + from, size_t(keep)));
      EXPECT_STREQ(clipped->name, read->name);
      EXPECT_EQ(clipped->flag, read->flag);
      EXPECT_EQ(clipped->tid, read->tid);
      EXPECT_EQ(clipped->pos, read->pos);
      EXPECT_EQ(clipped->end, read->end);
      EXPECT_EQ(clipped->mapq, read->mapq);
      EXPECT_EQ(clipped->mtid, read->mtid);
      EXPECT_EQ(clipped->mpos, read->mpos);
      EXPECT_EQ(clipped->isize, read->isize);
      EXPECT_EQ(clipped->readGroup, p.readGroup);
      EXPECT_EQ(clipped->inputIndex, 3);
      EXPECT_STREQ(BamRecord::readGroup(&clipped->bam), "rg1");
      EXPECT_EQ(std::string(clipped->getInsertionQuals(), size_t(keep)),
                std::string(read->getInsertionQuals() + from, size_t(keep)));
      EXPECT_EQ(std::string(clipped->getDeletionQuals(), size_t(keep)),
                std::string(read->getDeletionQuals() + from, size_t(keep)));
      // The room reserved for filters that append tags survives.
      EXPECT_EQ(clipped->bam.m_data - clipped->bam.data_len - clipped->len, 16);
    }
  }
}

// Without a reference, init prints a message and returns false. After a proper init, a read that
// owns no record is returned as it is.
TEST(ClipPalindrome, NeedsAReferenceAndLeavesOtherReadsAlone) {
  std::unique_ptr<ReadFilter> f = makeFilter("ClipPalindromeReadTransform", nullptr);
  ASSERT_NE(f, nullptr);
  bool ok = true;
  std::string err = captureStderr([&] { ok = f->init(nullptr, nullptr, nullptr); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "ClipPalindromeReadTransform: requires reference\n");
  // A read that owns no record is passed through.
  PalindromeFixture p;
  ASSERT_TRUE(f->init(p.fx.header.get(), &p.fa, nullptr));
  auto plain = readfx::makeRead({.flag = 0x63, .pos = 1000, .cigar = "20S80M", .mtid = 0, .mpos = 1200,
                                 .isize = 300});
  EXPECT_EQ(f->filter(plain.get()), plain.get());
}

// ------------------------------------------ whole files against samtools

// Every record of a BAM file as the read cache builds it.
struct FileReads {
  // read1 refills one reused record, and each BAMRead is built from it. translateRecordContigs
  // maps the record's contigs for input 0 into the merged header, and the read group is looked up
  // the same way. The record is destroyed once the file ends.
  FixtureHeader fx;
  std::vector<std::unique_ptr<BAMRead>> reads;
  explicit FileReads(const std::string& path) : fx(path) {
    BamRecord* r = nullptr;
    while (fx.handle->read1(&r) > 0) {
      fx.header->translateRecordContigs(*r, 0);
      reads.push_back(std::make_unique<BAMRead>(*r, fx.header->findReadGroup(*r, 0), 0));
    }
    BamRecord::destroy(r);
  }
  // Counts the reads a filter keeps, and checks that a selection never returns some other read.
  int64_t kept(ReadFilter& f) const {
    int64_t n = 0;
    for (const auto& r : reads) {
      Read* out = f.filter(r.get());
      EXPECT_TRUE(out == nullptr || out == r.get());
      n += out != nullptr;
    }
    return n;
  }
};

// samtools view -c prints the number of records that pass the given options. With no options it
// counts every record.
int64_t samtoolsCount(const std::string& path, const std::vector<std::string>& selection) {
  std::vector<std::string> args = {"/usr/bin/samtools", "view", "-c"};
  args.insert(args.end(), selection.begin(), selection.end());
  args.push_back(path);
  testutil::RunResult r = testutil::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return std::atoll(r.out.c_str());
}

// Soft clipping counted independently of our CIGAR helpers.
const char* kOverclipScript = R"(
import sys, pysam
path, min_align, both = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "true"
def clip(ops):
    n = 0
    for op, length in ops:
        if op == 4:
            n += length
        elif op != 5:
            break
    return n
kept = 0
for r in pysam.AlignmentFile(path, check_sq=False):
    ops = r.cigartuples or []
    lead, trail = clip(ops), clip(reversed(ops))
    aligned = len(r.query_sequence or "") - lead - trail
    if aligned >= min_align or (not (lead and trail) and (both or not (lead or trail))):
        kept += 1
print(kept)
)";

// Each filter's kept count must equal samtools' count for the matching options: -q for minimum
// mapping quality, -f when all bits are required, -F when none are allowed, --rf when any one is
// enough, -r for the read group and -e for tag and length expressions. The last two cases pass no
// options, so those presets must keep every record of sample1.
TEST(BasicReadFiltersOnFiles, SelectionsAgreeWithSamtools) {
  const std::string freebayes = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  struct Case {
    std::string file;
    const char* filter;
    const char* text;
    std::vector<std::string> samtools;
  };
  const std::string s1 = kReads + "sample1.bam", s2 = kReads + "sample2.bam";
  const std::vector<Case> cases = {
      {s1, "MapQualFilter", "min_map_qual=20", {"-q", "20"}},
      {s1, "MapQualFilter", "min_map_qual=1", {"-q", "1"}},
      {freebayes, "MapQualFilter", "min_map_qual=60", {"-q", "60"}},
      {s1, "ReadFlagFilter", "0x2:0x2", {"-f", "0x2"}},
      {s1, "ReadFlagFilter", "12:0", {"-F", "12"}},
      {s1, "ReadFlagFilter", "SECONDARY+SUPPLEMENTARY:0", {"-F", "0x900"}},
      {s1, "ReadFlagFilter", "READ1+REVERSE:READ1+REVERSE", {"-f", "0x50"}},
      {s1, "ReadFlagFilter", "UNMAP+MUNMAP:MUNMAP", {"-f", "0x8", "-F", "0x4"}},
      {freebayes, "ReadFlagFilter", "0x100:0", {"-F", "0x100"}},
      {s1, "AlgoFlagFilterModifier", "drop=SECONDARY+SUPPLEMENTARY+DUP", {"-F", "0xd00"}},
      {s1, "AlgoFlagFilterModifier", "drop=all,pass=MREVERSE+SUPPLEMENTARY", {"--rf", "0x820"}},
      {s1, "AlgoFlagFilterModifier", "drop=UNMAP+MUNMAP,pass=MUNMAP", {"-F", "0x4"}},
      {freebayes, "AlgoFlagFilterModifier", "drop=all,pass=SECONDARY", {"-f", "0x100"}},
      {s1, "ReadTagFilter", "RG:Z:rg1", {"-r", "rg1"}},
      {s1, "ReadTagFilter", "RG:Z:rg2", {"-r", "rg2"}},
      {s2, "ReadTagFilter", "RG:Z:rg2", {"-r", "rg2"}},
      {s1, "ReadTagFilter", "NM:i:0", {"-e", "[NM]==0"}},
      {s1, "ReadTagFilter", "-NM:i:0", {"-e", "!([NM]==0)"}},
      {s1, "ReadTagFilter", "NM:i:", {"-e", "exists([NM])"}},
      {s1, "ReadTagFilter", "SA:Z:", {"-e", "exists([SA])"}},
      {freebayes, "ReadTagFilter", "MD:Z:151", {"-e", "[MD]==\"151\""}},
      {s1, "ReadLengthFilter", "min_read_len=100", {"-e", "length(seq)>=100"}},
      {s1, "ReadLengthFilter", "max_read_len=99", {"-e", "length(seq)<=99"}},
      {freebayes, "ReadLengthFilter", "min_read_len=150", {"-e", "length(seq)>=150"}},
      {s1, "WellformedReadFilter", nullptr, {}},
      {s1, "GoodCigarReadFilter", nullptr, {}},
  };
  // Each file is parsed once and shared by its cases.
  std::map<std::string, std::unique_ptr<FileReads>> loaded;
  testutil::AbsentData absent;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + "," + (c.text ? c.text : "") + " on " + c.file);
    // A missing file skips its case and is recorded in absent, which the macro after the loop
    // consults.
    if (!absent.have({c.file})) continue;
    auto& reads = loaded[c.file];
    if (!reads) reads = std::make_unique<FileReads>(c.file);
    // More than 500 reads keeps a matching count from being trivial.
    ASSERT_GT(reads->reads.size(), 500u);
    std::unique_ptr<ReadFilter> f = makeFilter(c.filter, c.text);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reads->kept(*f), samtoolsCount(c.file, c.samtools));
  }
  VQ_SKIP_IF_ABSENT(absent);
}

TEST(BasicReadFiltersOnFiles, OverclippingAgreesWithAPysamCount) {
  // The pysam script is written into a temporary directory and run with python3, as an independent
  // count of soft clipping.
  testutil::TempDir dir;
  const std::string script = dir / "overclip.py";
  std::ofstream(script) << kOverclipScript;
  const std::string freebayes = testutil::realData("freebayes-tiny/NA12878.chr22.tiny.bam");
  struct Case {
    std::string file;
    const char* text;
    const char* minAlign;
    const char* both;
    bool dropsSome;  // guards against a fixture that would show nothing
  };
  const std::vector<Case> cases = {
      {kReads + "sample1.bam", "min_align_len=100", "100", "true", false},
      {kReads + "sample1.bam", "min_align_len=100,count_both_ends=false", "100", "false", true},
      {kReads + "sample1.bam", "min_align_len=0", "0", "true", false},
      {freebayes, "min_align_len=120", "120", "true", true},
      {freebayes, "min_align_len=145,count_both_ends=false", "145", "false", true},
  };
  testutil::AbsentData absent;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(defaults)") + " on " + c.file);
    if (!absent.have({c.file})) continue;
    FileReads reads(c.file);
    std::unique_ptr<ReadFilter> f = makeFilter("OverclippingFilter", c.text);
    ASSERT_NE(f, nullptr);
    // The script gets the file, the minimum aligned length and "true" or "false" for
    // count_both_ends, and prints its kept count.
    testutil::RunResult r = testutil::run({"/usr/bin/python3", script, c.file, c.minAlign, c.both});
    ASSERT_EQ(r.status, 0) << r.err;
    int64_t want = std::atoll(r.out.c_str());
    EXPECT_EQ(reads.kept(*f), want);
    // Where dropsSome is set, the expected count must be below the read total, so the fixture
    // really exercises the drop path.
    if (c.dropsSome) {
      EXPECT_LT(want, int64_t(reads.reads.size())) << "the case should drop something";
    }
  }
  VQ_SKIP_IF_ABSENT(absent);
}

}  // namespace

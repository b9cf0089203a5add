// The flow-read filter: BI and BD from the tp signs of each homopolymer
// run, flattened run qualities, OQ kept and restored, and its refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/UltimaReadFilter.h"
#include "base/error.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/Read.h"

namespace {

struct Made {
  ReadGroupInfo rg;
  std::unique_ptr<BAMRead> read;
};

// A read with the given bases and qualities, tp signs (none when empty) and
// extra Z tags, made the way the read cache makes it: room for `filter`'s
// tags reserved.
Made makeRead(UltimaReadFilter& filter, const std::string& bases, const std::vector<uint8_t>& quals,
              const std::vector<int8_t>& tp, const std::vector<std::pair<std::string, std::string>>& tags = {}) {
  // The read is built from a temporary record, and the record is destroyed once the BAMRead holds
  // its own copy of the data.
  BamRecord* r = BamRecord::create();
  // A BAM CIGAR word keeps the length in its upper bits and the operation in its low 4 bits, so
  // this is a single M operation covering every base.
  uint32_t cigar = uint32_t(bases.size()) << 4;
  EXPECT_EQ(BamRecord::set(r, "r1", 2, 0, 0, 100, 100 + int32_t(bases.size()), 60, 1, &cigar, -1, -1, 0,
                           int32_t(bases.size()), bases.c_str(), quals.data(), 0, nullptr),
            0);
  if (!tp.empty()) {
    // A B-array aux payload is one subtype byte ('c' means int8), a 4-byte element count and then
    // the values: 5 bytes plus one byte for each tp sign.
    std::vector<uint8_t> bytes(5 + tp.size());
    bytes[0] = 'c';
    int32_t n = int32_t(tp.size());
    std::memcpy(bytes.data() + 1, &n, 4);
    std::memcpy(bytes.data() + 5, tp.data(), tp.size());
    BamRecord::appendAux(r, "tp", 'B', int32_t(bytes.size()), bytes.data());
  }
  // Z tags are stored with their terminating NUL, so the length is one more than the text.
  for (const auto& [tag, text] : tags) BamRecord::appendAux(r, tag.c_str(), 'Z', int32_t(text.size() + 1), text.c_str());
  Made m;
  m.rg.id = "rg";
  // extraTagBytes reserves space for the tags this filter may add, so the tags can be written
  // later without growing the record.
  m.read = std::make_unique<BAMRead>(*r, &m.rg, filter.extraTagBytes(&m.rg, r));
  BamRecord::destroy(r);
  return m;
}

std::string tag(const BAMRead& read, const char* name) {
  const uint8_t* t = BamRecord::findAux(&read.bam, name);
  // findAux points at the tag's type byte and the text starts after it. "-" marks a missing tag in
  // the expectations.
  return t ? std::string(reinterpret_cast<const char*>(t + 1)) : std::string("-");
}

std::vector<int> quals(const BAMRead& read) {
  // These are raw Phred values, not Phred+33 characters.
  return std::vector<int>(read.bam.qual(), read.bam.qual() + read.bam.l_qseq);
}

TEST(UltimaReadFilter, RunsGiveInsertionAndDeletionQualities) {
  const std::vector<uint8_t> q30(6, 30);
  const std::vector<int8_t> tp = {0, 1, 0, -1, 0, 0};
  const struct {
    const char* options;
    std::string bi, bd;
    std::vector<int> quals;
    std::string oq;
  } cases[] = {
      // AA: position 0 has tp 0 (position 1 is in the run's second half);
      // GGG: position 3 has tp -1, so BI is 30 + 5; its middle has tp 0.
      {nullptr, "IIIDDD", "IIIIII", {30, 30, 30, 30, 30, 30}, "-"},
      {"flat_base_qual=20", "IIIDDD", "IIIIII", {20, 20, 20, 20, 20, 20}, "-"},
      {"flat_ins_qual=10,flat_del_qual=0", "+++DDD", "!!!!!!", {30, 30, 30, 30, 30, 30}, "-"},
      {"keep_oq=true,flat_base_qual=7", "IIIDDD", "IIIIII", {7, 7, 7, 7, 7, 7}, "??????"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "defaults");
    UltimaReadFilter f("UltimaReadFilter");
    ASSERT_TRUE(f.parseOptions(c.options));
    Made m = makeRead(f, "AACGGG", q30, tp);
    // The filter edits the read and returns the same object rather than a copy.
    ASSERT_EQ(f.filter(m.read.get()), m.read.get());
    EXPECT_EQ(tag(*m.read, "BI"), c.bi);
    EXPECT_EQ(tag(*m.read, "BD"), c.bd);
    EXPECT_EQ(quals(*m.read), c.quals);
    EXPECT_EQ(tag(*m.read, "OQ"), c.oq);
    // The reserved room held the tags, and the read still decodes.
    EXPECT_EQ(std::string(m.read->getBases(), 6), "AACGGG");
  }
}

TEST(UltimaReadFilter, HighQualityRunCapsAtTheLastCharacter) {
  UltimaReadFilter f("UltimaReadFilter");
  ASSERT_TRUE(f.parseOptions(nullptr));
  std::vector<int8_t> tp(10, 0);
  tp[0] = -1;
  Made m = makeRead(f, "TTTTTTTTTT", std::vector<uint8_t>(10, 220), tp);
  f.filter(m.read.get());
  // With 220 as the input quality, every BI value is expected to stop at 255, the largest value a
  // byte can hold.
  EXPECT_EQ(tag(*m.read, "BI"), std::string(10, char(255)));
}

TEST(UltimaReadFilter, ExistingTagsAndRestoring) {
  {
    UltimaReadFilter f("UltimaReadFilter");
    // keep_oq would store the original qualities, but an OQ tag already present must be left as it
    // is.
    ASSERT_TRUE(f.parseOptions("keep_oq=true"));
    Made m = makeRead(f, "ACGT", std::vector<uint8_t>(4, 30), {0, 0, 0, 0}, {{"OQ", "5555"}, {"BI", "0000"}});
    f.filter(m.read.get());
    EXPECT_EQ(tag(*m.read, "OQ"), "5555");  // an OQ already there is kept
    EXPECT_EQ(tag(*m.read, "BI"), "IIII");  // an existing BI is rewritten in place
  }
  const struct {
    const char* options;
    std::string oq, bi;
  } restore[] = {{"use_oq=true", "-", "-"}, {"use_oq=true,remove_oq=false", "IIII", "-"},
                 {"use_oq=true,remove_bi_bd=false", "-", "0000"}};
  for (const auto& c : restore) {
    SCOPED_TRACE(c.options);
    UltimaReadFilter f("UltimaReadFilter");
    ASSERT_TRUE(f.parseOptions(c.options));
    // Without tp signs, use_oq still copies OQ "IIII" (40 each) over the qualities of 12. By
    // default it then removes both OQ and BI/BD, and the remove_* options each keep one of them.
    Made m = makeRead(f, "ACGT", std::vector<uint8_t>(4, 12), {}, {{"OQ", "IIII"}, {"BI", "0000"}, {"BD", "0000"}});
    f.filter(m.read.get());
    EXPECT_EQ(quals(*m.read), std::vector<int>(4, 40));
    EXPECT_EQ(tag(*m.read, "OQ"), c.oq);
    EXPECT_EQ(tag(*m.read, "BI"), c.bi);
  }
  // No parseOptions call is made, so this runs the filter in its default state.
  UltimaReadFilter plain("UltimaReadFilter");
  Made m = makeRead(plain, "ACGT", std::vector<uint8_t>(4, 12), {});
  plain.filter(m.read.get());
  EXPECT_EQ(tag(*m.read, "BI"), "-");  // no tp: untouched
}

TEST(UltimaReadFilter, Refusals) {
  // These are refused: remove_oq on its own, a value past one byte, a value that is not a number,
  // a boolean written other than "true", and an unknown key.
  const char* refused[] = {"remove_oq=true", "flat_base_qual=256", "flat_base_qual=x", "keep_oq=yes", "colour=1"};
  for (const char* options : refused) {
    UltimaReadFilter f("UltimaReadFilter");
    EXPECT_FALSE(f.parseOptions(options)) << options;
  }
  UltimaReadFilter f("UltimaReadFilter");
  // Three tp signs for four bases is a length mismatch, and the filter throws.
  Made shortTp = makeRead(f, "ACGT", std::vector<uint8_t>(4, 30), {0, 0, 0});
  EXPECT_THROW(f.filter(shortTp.read.get()), RuntimeError);
  // A BI tag shorter than the sequence is refused with a message that names the read.
  Made shortBi = makeRead(f, "ACGT", std::vector<uint8_t>(4, 30), {0, 0, 0, 0}, {{"BI", "III"}});
  try {
    f.filter(shortBi.read.get());
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Read r1 has BI length not consistent with seq length"), std::string::npos);
  }
}

}  // namespace

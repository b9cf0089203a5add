// --replace_rg: option parsing, the edited header lines of one input, and the
// RG tags of its records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/filter/ReadGroupModifier.h"
#include "readdata/bam/header_test_util.h"
#include "testutil.h"

using headertest::hdLine;
using headertest::merge;
using headertest::rgAux;
using headertest::TextInput;

namespace {

// The record's RG value, "<none>" without one.
std::string rgOf(const BamRecord* r) {
  const uint8_t* t = BamRecord::findAux(r, "RG");
  return t ? std::string(reinterpret_cast<const char*>(t + 1)) : "<none>";
}

}  // namespace

// The parser splits tags on a real tab or on an escaped "\t", and only an escaped backslash lets
// the first "=" stay in the old ID: "rg1\\\\=..." gives old ID "rg1\". An empty old ID, as in
// "=ID:added", asks for a group to be added. The tag lists are compared in the order the option
// gives them.
TEST(ReplaceRgTest, OptionParsing) {
  struct Case {
    const char* option;
    const char* error;  // expected message, or null
    std::string oldId, newId;
    HeaderTags tags;
  } cases[] = {
      {"rg1=ID:new\tSM:s\tLB:l", nullptr, "rg1", "new", {{"ID", "new"}, {"SM", "s"}, {"LB", "l"}}},
      {"rg1=ID:new\\tSM:s", nullptr, "rg1", "new", {{"ID", "new"}, {"SM", "s"}}},
      {"=ID:added\\tSM:x:y", nullptr, "", "added", {{"ID", "added"}, {"SM", "x:y"}}},
      // Only the first "=" ends the old ID.
      {"a=b=ID:c\tSM:d", "Error: replace_rg: Invalid option \"a=b=ID:c\tSM:d\", no ID for readgroup a\n", "", "", {}},
      {"rg1\\\\=ID:n\tSM:s", nullptr, "rg1\\", "n", {{"ID", "n"}, {"SM", "s"}}},
      {nullptr, "Error: replace_rg: Empty option\n", "", "", {}},
      {"rg1:ID:new", "Error: replace_rg: Invalid option \"rg1:ID:new\"\n", "", "", {}},
      {"rg1=SM:s\\tLB:l", "Error: replace_rg: Invalid option \"rg1=SM:s\\tLB:l\", no ID for readgroup rg1\n", "", "", {}},
      // An unknown escape would silently cut the text; it is refused.
      {"rg1=ID:n\\tSM:s\\x", "Error: replace_rg: Invalid option \"rg1=ID:n\\tSM:s\\x\"\n", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "(null)");
    // A case that expects an error but constructs cleanly fails at the ASSERT_EQ on error. A case
    // that throws while expecting success fails in the catch. Messages are compared whole, with
    // the "Error: " prefix and the trailing newline.
    try {
      ReadGroupModifier m(c.option, 2);
      ASSERT_EQ(c.error, nullptr);
      EXPECT_EQ(m.oldId, c.oldId);
      EXPECT_EQ(m.newId, c.newId);
      EXPECT_EQ(m.tags, c.tags);
      EXPECT_EQ(m.inputIndex, 2);
      // changesId is expected to be true exactly when old and new IDs differ. So adding a group,
      // with old "" and new "added", counts as a change.
      EXPECT_EQ(m.changesId, c.oldId != c.newId);
    } catch (const InvalidArgument& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// A replaced line is expected with its tags sorted: "ID:r\tSM:s\tLB:b" becomes "ID:r\tLB:b\tSM:s".
// A PG tag given in the option does not appear in the line. An identical replacement keeps the
// input's own tag order. A record transform is expected only when an ID changes or a group is
// added. It is still expected when the option names an input index past the last input.
TEST(ReplaceRgTest, HeaderLinesOfOneInputAreReplaced) {
  const std::string hd = hdLine();
  struct Case {
    const char* name;
    std::vector<std::string> texts;          // input headers
    std::vector<std::pair<const char*, int>> options;  // option, input index
    std::vector<std::string> readGroupLines;
    bool transforms;  // some modifier gives a record transform
  } cases[] = {
      {"only other tags change",
       {hd + "@RG\tID:r\tSM:s\tLB:a\n"},
       {{"r=ID:r\tSM:s\tLB:b", 0}},
       {"@RG\tID:r\tLB:b\tSM:s"},
       false},
      {"identical replacement leaves the line as read",
       {hd + "@RG\tSM:s\tID:r\n"},
       {{"r=ID:r\tSM:s", 0}},
       {"@RG\tSM:s\tID:r"},
       false},
      {"a read group added to an input without one",
       {hd + "@RG\tID:r\tSM:s\n", hd + "@CO\tno groups"},
       {{"=ID:new\tSM:t", 1}},
       {"@RG\tID:r\tSM:s", "@RG\tID:new\tSM:t"},
       true},
      {"a read group added besides others",
       {hd + "@RG\tID:r\tSM:s\n"},
       {{"=ID:new\tSM:t", 0}},
       {"@RG\tID:r\tSM:s", "@RG\tID:new\tSM:t"},
       true},
      {"two groups of one input",
       {hd + "@RG\tID:a\tSM:s\n@RG\tID:b\tSM:s\n"},
       {{"a=ID:a2\tSM:s", 0}, {"b=ID:b2\tSM:t\tPG:x", 0}},
       {"@RG\tID:a2\tSM:s", "@RG\tID:b2\tSM:t"},
       true},
      {"the other input is untouched",
       {hd + "@RG\tID:r\tSM:s\n", hd + "@RG\tID:q\tSM:s\n"},
       {{"r=ID:new\tSM:s", 1}, {"q=ID:q2\tSM:s", 1}},
       {"@RG\tID:r\tSM:s", "@RG\tID:q2\tSM:s"},
       true},
      {"an option after the last input matches nothing",
       {hd + "@RG\tID:r\tSM:s\n"},
       {{"r=ID:new\tSM:s", 1}},
       {"@RG\tID:r\tSM:s"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // owned keeps the TextInputs alive while inputs hands merge raw pointers. Each input is named
    // in<k>.bam after its position.
    std::vector<std::unique_ptr<TextInput>> owned;
    std::vector<BAMHandle*> inputs;
    for (size_t k = 0; k < c.texts.size(); ++k) {
      owned.push_back(std::make_unique<TextInput>("in" + std::to_string(k) + ".bam", c.texts[k]));
      inputs.push_back(owned.back().get());
    }
    std::vector<std::unique_ptr<ReadGroupModifier>> mods;
    std::vector<ReadHeaderModifier*> modifiers;
    bool transforms = false;
    for (const auto& [option, input] : c.options) {
      mods.push_back(std::make_unique<ReadGroupModifier>(option, input));
      modifiers.push_back(mods.back().get());
      // createRawReadFilter gives null when records need no edit; otherwise it gives a transform
      // named ReadGroupReadTransform.
      std::unique_ptr<RawReadFilter> t(mods.back()->createRawReadFilter());
      transforms = transforms || t != nullptr;
      if (t) {
        EXPECT_EQ(t->name, "ReadGroupReadTransform");
      }
    }
    headertest::Outcome o = merge(inputs, true, &modifiers);
    ASSERT_FALSE(o.threw) << o.what << testing::PrintToString(o.lines);
    EXPECT_EQ(o.header->readGroupLines, c.readGroupLines);
    EXPECT_EQ(transforms, c.transforms);
  }
}

// The replacement line takes only the option's tags, so the input's SM:s is not carried over. The
// merge fails, naming the new ID n and the input file.
TEST(ReplaceRgTest, ReplacementStillNeedsASample) {
  TextInput in("a.bam", hdLine() + "@RG\tID:r\tSM:s\n");
  ReadGroupModifier mod("r=ID:n\tLB:l", 0);
  std::vector<ReadHeaderModifier*> modifiers = {&mod};
  headertest::Outcome o = merge({&in}, true, &modifiers);
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.lines, (std::vector<std::string>{"Error: Readgroup n from BAM file a.bam has no SM tag"}));
}

TEST(ReplaceRgTest, RecordsGetTheNewReadGroup) {
  // x is a complete Z-type XA field with its terminating NUL. It lets each case check that other
  // aux data survives the RG edit.
  const std::string x = std::string("XAZ") + "keep" + std::string(1, '\0');
  struct Case {
    const char* name;
    const char* oldId;
    int recordInput;
    std::string aux;
    std::string rg;  // RG afterwards
    bool moved;      // the RG field now ends the aux data
  } cases[] = {
      {"matching group", "old", 0, rgAux("old") + x, "new", true},
      {"other group", "old", 0, x + rgAux("other"), "other", false},
      {"other input", "old", 1, rgAux("old"), "old", false},
      {"no group, old ID given", "old", 0, x, "<none>", false},
      {"no group, empty old ID", "", 0, x, "new", true},
      {"empty group value, empty old ID", "", 0, rgAux("") + x, "new", true},
      {"group, empty old ID", "", 0, rgAux("old"), "old", false},
      {"old ID is a prefix of the group", "ol", 0, rgAux("old"), "old", false},
  };
  // Only a record from input 0 whose RG value equals the old ID in full is rewritten; a prefix
  // such as "ol" does not match. An empty old ID matches records with no RG or an empty RG value,
  // not records that already have a group. A rewritten field is expected to be moved to the end of
  // the aux data.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadGroupReadTransform original(c.oldId, "new", 0);
    std::unique_ptr<RawReadFilter> clone(original.clone(nullptr));
    // The clone must act like the original. Each gets a freshly made record, so the second run
    // never sees the first's edit.
    for (RawReadFilter* t : {static_cast<RawReadFilter*>(&original), clone.get()}) {
      BamRecord* r = headertest::makeRecord("q", 0, 10, 0, c.aux);
      EXPECT_EQ(t->transform(r, c.recordInput), r);
      EXPECT_EQ(rgOf(r), c.rg);
      EXPECT_EQ(BamRecord::findAux(r, "XA") != nullptr, c.aux.find("XAZ") != std::string::npos);
      // After the move, the last bytes of the record are the new RG field. data_len must equal the
      // aux start offset plus l_aux, so the length bookkeeping stays consistent after the aux data
      // changes size.
      if (c.moved) {
        const std::string tail = rgAux("new");
        ASSERT_GE(r->l_aux, int32_t(tail.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(r->dataEnd()) - tail.size(), tail.size()), tail);
        EXPECT_EQ(r->data_len, int32_t(r->aux() - r->data) + r->l_aux);
      }
      BamRecord::destroy(r);
    }
  }
}

// A real file read through the replacement: every record of the input gets
// the new group, which the merged header then finds.
TEST(ReplaceRgTest, RealInputIsRewritten) {
  const std::string path = std::string(VQ_TEST_DATA) + "/reads/sample1.bam";
  std::unique_ptr<BAMHandle> in(openAlignmentFile(path.c_str(), nullptr, false));
  ReadGroupModifier mod("rg1=ID:renamed\\tSM:donor\\tLB:lib1", 0);
  std::vector<ReadHeaderModifier*> modifiers = {&mod};
  headertest::Outcome o = merge({in.get()}, true, &modifiers);
  ASSERT_FALSE(o.threw) << o.what << testing::PrintToString(o.lines);
  EXPECT_EQ(o.header->readGroupLines, (std::vector<std::string>{"@RG\tID:renamed\tLB:lib1\tSM:donor"}));
  std::unique_ptr<RawReadFilter> t(mod.createRawReadFilter());
  ASSERT_NE(t, nullptr);

  // The loop expects every record to be transformed, and the record total to equal this count of
  // rg1 records. The test therefore needs every record of the file to be in rg1.
  testutil::RunResult count = testutil::run({"/usr/bin/samtools", "view", "-c", "-r", "rg1", path});
  ASSERT_EQ(count.status, 0);
  BamRecord* r = nullptr;
  long records = 0;
  // read1 fills r through its address on each pass and returns a positive value while records
  // remain. r is destroyed once, after the loop.
  while (in->read1(&r) > 0) {
    ASSERT_EQ(t->transform(r, 0), r);
    // The sample donor can only be found if the record's RG now reads "renamed", the ID in the
    // merged header for input 0.
    ASSERT_STREQ(o.header->findReadGroup(*r, 0)->sample, "donor");
    ++records;
  }
  BamRecord::destroy(r);
  EXPECT_EQ(records, std::stol(count.out));
}

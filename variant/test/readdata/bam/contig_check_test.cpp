// Input contigs against the reference: presence, sizes, reference order per
// input, the renumbering of the merged header, and an order derived from the
// inputs alone.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/ContigCheck.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/header_test_util.h"
#include "testutil.h"

using headertest::hdLine;
using headertest::merge;
using headertest::rgLine;
using headertest::TextInput;

namespace {

using Targets = std::vector<std::pair<std::string, uint32_t>>;

// The reference order is chr1, chr2, chrM, and every case below is checked against this order and
// these sizes; chrM sits last, so an input listing chrM first is out of reference order.
const std::vector<Contig> kReference = {{"chr1", 0, 150000}, {"chr2", 0, 100000}, {"chrM", 0, 16569}};

// Keeps the contig names in their order, so a contig list after a call can be compared with a
// plain list of expected names.
std::vector<std::string> names(const std::vector<Contig>& contigs) {
  std::vector<std::string> out;
  for (const Contig& c : contigs) out.push_back(c.name);
  return out;
}

// Builds one TextInput for each target list, named in0.bam, in1.bam and so on, so the message for
// input k names that file; owned keeps the inputs alive while handles lends raw pointers in the
// same order k that mergedToInputTid uses.
struct Inputs {
  std::vector<std::unique_ptr<TextInput>> owned;
  std::vector<BAMHandle*> handles;
  explicit Inputs(const std::vector<Targets>& targets) {
    for (size_t k = 0; k < targets.size(); ++k) {
      std::string path = "in" + std::to_string(k) + ".bam";
      owned.push_back(std::make_unique<TextInput>(path, hdLine() + rgLine("r", "s"), targets[k]));
      handles.push_back(owned.back().get());
    }
  }
};

// Runs f with standard error captured; returns its lines.
template <class F>
std::vector<std::string> printedBy(F f) {
  // Capture starts before f runs and GetCapturedStderr ends it, so only what f prints is split
  // into lines.
  testing::internal::CaptureStderr();
  f();
  return headertest::splitLines(testing::internal::GetCapturedStderr());
}

}  // namespace

TEST(ContigCheckTest, ContigsAgainstReference) {
  struct Case {
    const char* name;
    std::vector<Contig> contigs;
    int result;
    std::vector<std::string> after;
    std::vector<std::string> printed;
  } cases[] = {
      {"reordered into reference order", {{"chrM", 0, 16569}, {"chr1", 0, 150000}}, 0, {"chr1", "chrM"}, {}},
      {"empty", {}, 0, {}, {}},
      {"missing and resized",
       {{"chrX", 0, 5}, {"chr2", 0, 99999}, {"chrM", 0, 16569}, {"chr1", 1, 150000}},
       -1,
       {"chrX", "chr2", "chrM", "chr1"},
       {"Error: Contig chrX from the bam files is not present in the reference",
        "Error: Contig chr2 has different size in the bam files than in the reference",
        "Error: Contig chr1 has different size in the bam files than in the reference"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call works on this copy in place, and the after column gives the order it leaves. In the
    // failing case the order stays exactly as given and the errors come out in input order, one
    // per bad contig.
    std::vector<Contig> contigs = c.contigs;
    int result = 0;
    // The result is written from inside the lambda because printedBy returns only the printed
    // lines.
    EXPECT_EQ(printedBy([&] { result = checkContigsAgainstReference(contigs, kReference); }), c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(names(contigs), c.after);
  }
}

TEST(ContigCheckTest, InputsAgainstReference) {
  const std::string orderMessage =
      " are not in the same order as the reference contigs. The input bam file need be sorted in the "
      "reference order.";
  struct Case {
    const char* name;
    std::vector<Targets> inputs;
    int result;
    std::vector<std::string> contigs;
    std::vector<std::vector<int32_t>> tables;
    std::vector<std::string> printed;
  } cases[] = {
      {"subsets in reference order",
       {{{"chr2", 100000}, {"chrM", 16569}}, {{"chr1", 150000}, {"chrM", 16569}}},
       0,
       {"chr1", "chr2", "chrM"},
       {{-1, 0, 1}, {0, -1, 1}},
       {}},
      {"first appearance differs from the reference",
       {{{"chr2", 100000}}, {{"chr1", 150000}}},
       0,
       {"chr1", "chr2"},
       {{-1, 0}, {0, -1}},
       {}},
      {"an input goes back",
       {{{"chr1", 150000}, {"chr2", 100000}}, {{"chr2", 100000}, {"chrM", 16569}, {"chr1", 150000}}},
       -1,
       {"chr1", "chr2", "chrM"},
       {{0, 1, -1}, {2, 0, 1}},
       {"Contigs in bam file in1.bam" + orderMessage}},
      {"not in the reference",
       {{{"chr1", 150000}, {"chrUn", 10}}},
       -1,
       {"chr1", "chrUn"},
       {{0, 1}},
       {"Error: Contig chrUn from the bam files is not present in the reference"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in(c.inputs);
    // The merged header first lists contigs in order of first appearance across the inputs; the
    // check then renumbers it into reference order.
    headertest::Outcome o = merge(in.handles);
    ASSERT_FALSE(o.threw) << o.what;
    MergedBamHeader& h = *o.header;
    int result = 0;
    EXPECT_EQ(printedBy([&] { result = checkInputContigs(h, kReference, false); }), c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(names(h.contigs), c.contigs);
    // Entry [k][m] is the tid that input k uses for merged contig m, or -1 when input k lacks it.
    // In the first case input 0 holds chr2 and chrM, so over chr1, chr2, chrM its row is {-1, 0,
    // 1}. In the going-back case in1 lists chr1 after chrM, so only in1.bam is named, and its row
    // is {2, 0, 1}.
    EXPECT_EQ(h.mergedToInputTid, c.tables);
    // After renumbering, the name lookup must agree with the new positions of the contigs.
    for (size_t m = 0; m < h.contigs.size(); ++m) EXPECT_EQ(h.getContigIndex(h.contigs[m].name), int32_t(m));
  }
}

TEST(ContigCheckTest, OrderFromInputs) {
  struct Case {
    const char* name;
    std::vector<Targets> inputs;
    int result;
    std::vector<std::string> contigs;
  } cases[] = {
      {"chained", {{{"A", 1}, {"B", 2}}, {{"B", 2}, {"C", 3}}}, 0, {"A", "B", "C"}},
      {"joined from the back", {{{"B", 2}, {"C", 3}}, {{"A", 1}, {"B", 2}}}, 0, {"A", "B", "C"}},
      {"contradiction", {{{"A", 1}, {"B", 2}}, {{"B", 2}, {"A", 1}}}, -1, {"A", "B"}},
      // Contigs that no input orders among themselves: the depth-first
      // search from C finishes A, then C, then B, so B comes first.
      {"unordered", {{{"C", 3}, {"A", 1}}, {{"B", 2}}}, 0, {"B", "C", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in(c.inputs);
    headertest::Outcome o = merge(in.handles);
    ASSERT_FALSE(o.threw) << o.what;
    MergedBamHeader& h = *o.header;
    int result = 0;
    // Nothing is printed in any case here, even for the contradiction, so failure is seen only
    // through the -1 result.
    EXPECT_TRUE(printedBy([&] { result = orderContigsFromInputs(h); }).empty());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(names(h.contigs), c.contigs);
    // Every input follows the new order.
    for (size_t k = 0; k < c.inputs.size(); ++k) {
      int32_t last = -1;
      for (const auto& t : c.inputs[k]) {
        int32_t m = h.getContigIndex(t.first.c_str());
        // With a contradiction no order fits both inputs, so only the tables are checked, not a
        // rising index.
        if (c.result == 0) {
          EXPECT_GT(m, last);
        }
        // The position of t in its own list is its tid in input k, so the table must still point
        // from each merged index back to that position after the reorder.
        EXPECT_EQ(h.mergedToInputTid[k][size_t(m)], &t - c.inputs[k].data());
        last = m;
      }
    }
  }
}

// Real files: an input whose contigs are reordered is caught; inputs with
// one contig each are read through three numberings (the input's own, the
// merged header's, the reference's).
TEST(ContigCheckTest, RealInputsAgainstTheReference) {
  const std::string data = VQ_TEST_DATA;
  FAHandle ref((data + "/ref/ref.fa").c_str());
  std::vector<Contig> refContigs;
  std::map<std::string, int32_t> refIndex;
  // refIndex maps each reference name to its position, which is used below to check the third
  // numbering.
  ref.getContigs(refContigs, refIndex);

  {
    std::unique_ptr<BAMHandle> a(openAlignmentFile((data + "/reads/sample1.bam").c_str(), nullptr, false));
    std::unique_ptr<BAMHandle> b(openAlignmentFile((data + "/broken/reordered.bam").c_str(), nullptr, false));
    // In this pairing, the second file's header lists the contigs in a different order from the
    // reference.
    headertest::Outcome o = merge({a.get(), b.get()});
    ASSERT_FALSE(o.threw) << o.what;
    int result = 0;
    std::vector<std::string> printed = printedBy([&] { result = checkInputContigs(*o.header, refContigs, false); });
    EXPECT_EQ(result, -1);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_NE(printed[0].find("Contigs in bam file " + data + "/broken/reordered.bam are not in the same order"),
              std::string::npos);
  }

  // chrM reads of sample1 with only chrM declared, chr2 reads of sample2
  // with only chr2 declared.
  testutil::TempDir dir;
  struct Cut {
    std::string from, contig, out;
  } cuts[] = {{data + "/reads/sample1.bam", "chrM", dir / "m.bam"},
              {data + "/reads/sample2.bam", "chr2", dir / "c2.bam"}};
  for (const Cut& c : cuts) {
    // With -h and a region, samtools writes the full header plus only the reads on that contig.
    testutil::RunResult r = testutil::run({"/usr/bin/samtools", "view", "-h", "--no-PG", c.from, c.contig});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string sam;
    for (const std::string& l : headertest::splitLines(r.out)) {
      // The header keeps only the @SQ line for the kept contig, so the cut file declares one
      // contig. The tab after the name stops a longer name with the same prefix from matching.
      if (l.rfind("@SQ", 0) == 0 && l.find("SN:" + c.contig + "\t") == std::string::npos) continue;
      if (l[0] != '@') {
        // Keep pairs whose mate is on the same contig (RNEXT "=") or nowhere.
        size_t f = 0;
        // RNEXT is the seventh SAM column, so after six tabs f points at its first character.
        for (int i = 0; i < 6; ++i) f = l.find('\t', f) + 1;
        char rnext = l[f];
        // A mate on another contig would name a contig that the cut header no longer declares.
        if (rnext != '=' && rnext != '*') continue;
      }
      sam += l + "\n";
    }
    std::ofstream(c.out + ".sam") << sam;
    // The filtered text is written out as SAM and then converted to BAM, since openAlignmentFile
    // reads the .bam path.
    ASSERT_EQ(testutil::run({"/usr/bin/samtools", "view", "-b", "--no-PG", "-o", c.out, c.out + ".sam"}).status, 0);
  }
  std::unique_ptr<BAMHandle> m(openAlignmentFile(cuts[0].out.c_str(), nullptr, false));
  std::unique_ptr<BAMHandle> c2(openAlignmentFile(cuts[1].out.c_str(), nullptr, false));
  headertest::Outcome o = merge({m.get(), c2.get()});
  ASSERT_FALSE(o.threw) << o.what;
  MergedBamHeader& h = *o.header;
  // Both inputs declare one contig each, so the merged header keeps the input order chrM, chr2
  // until the check reorders it to the reference order chr2, chrM.
  EXPECT_EQ(names(h.contigs), (std::vector<std::string>{"chrM", "chr2"}));
  ASSERT_EQ(checkInputContigs(h, refContigs, false), 0);
  EXPECT_EQ(names(h.contigs), (std::vector<std::string>{"chr2", "chrM"}));

  BAMHandle* inputs[] = {m.get(), c2.get()};
  for (int k = 0; k < 2; ++k) {
    BamRecord* r = nullptr;
    int placed = 0;
    // read1 reuses the same record on each pass, so it is destroyed only once, after the loop.
    while (inputs[k]->read1(&r) > 0) {
      // Reads with a negative tid are skipped, since they have no contig to translate.
      if (r->tid < 0) continue;
      EXPECT_EQ(r->tid, 0);  // each input declares one contig
      // For input 0, local tid 0 (chrM) becomes merged index 1, which is reference index 2; for
      // input 1, tid 0 (chr2) becomes merged 0 and reference 1.
      int32_t merged = h.translateRecordContigs(*r, k);
      EXPECT_EQ(merged, k == 0 ? 1 : 0);
      const char* name = h.contigs[size_t(merged)].name;
      EXPECT_STREQ(name, k == 0 ? "chrM" : "chr2");
      EXPECT_EQ(refIndex.at(name), k == 0 ? 2 : 1);
      if (r->mtid >= 0) {
        // Mates were kept only when RNEXT was = or *, so a placed mate must be on the same
        // translated contig.
        EXPECT_EQ(r->mtid, merged);
      }
      ++placed;
    }
    BamRecord::destroy(r);
    // Requiring more than ten placed reads shows that the checks above actually ran on real
    // records.
    EXPECT_GT(placed, 10);
  }
}

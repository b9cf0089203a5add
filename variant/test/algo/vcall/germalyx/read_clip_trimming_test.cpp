// Clip trimming before assembly: error bursts after reference homopolymers
// and long insertions or soft clips, each case a small read against a
// 40-base window whose homopolymer is written out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vcall/ReadClipTrimming.h"
#include "readdata/read/read_fixtures.h"

using namespace readfx;

namespace {

// Start of the 40-base reference window 100-140; the cases give mismatch positions in reference
// coordinates and subtract this to index the read and the window.
constexpr uint32_t kStart = 100;

// Renders a clip as its half-open read offsets, then its reference span, e.g. "[0,20) 100-120";
// every expectation below is written in this form.
std::string text(const ReadClip& c) {
  return "[" + std::to_string(c.soff) + "," + std::to_string(c.eoff) + ") " + std::to_string(c.sloc) + "-" +
         std::to_string(c.eloc);
}

// 8 bases, a run of `run` A's, then C/G/T bases up to 40.
std::string windowWithRun(int run) {
  // The filler cycles C, G, T by string length and never writes A, so the run is exactly `run`
  // bases: run 10 fills offsets 8-17, reference 108-117, and offset 18 gets C.
  std::string w = "CGTCGTCG" + std::string(size_t(run), 'A');
  while (w.size() < 40) w += "CGT"[w.size() % 3];
  return w;
}

struct StrCase {
  const char* what;
  int run;                         // homopolymer length in the window
  uint16_t flag;                   // 16: reverse strand
  std::vector<int> mismatchAt;     // reference positions whose read base differs
  uint8_t mismatchQual;
  std::vector<uint32_t> candidates;
  std::string expected;
};

TEST(ClipStrErrors, CutsTheErrorBurstBeyondARun) {
  // Window 100-140, run from 108; minMismatches 3 above quality 20.
  const std::vector<StrCase> cases = {
      {"forward, 3 mismatches after the run", 10, 0, {120, 122, 124}, 30, {}, "[0,20) 100-120"},
      {"forward, 2 mismatches", 10, 0, {120, 122}, 30, {}, "[0,40) 100-140"},
      {"quality equal to the bound does not count", 10, 0, {120, 122, 124}, 20, {}, "[0,40) 100-140"},
      {"9 bases are no run", 9, 0, {120, 122, 124}, 30, {}, "[0,40) 100-140"},
      {"reverse keeps its last mismatch", 10, 16, {101, 103, 105}, 30, {}, "[5,40) 105-140"},
      {"reverse ignores mismatches after the run", 10, 16, {120, 122, 124}, 30, {}, "[0,40) 100-140"},
      {"a candidate before the burst protects it", 10, 0, {120, 122, 124}, 30, {119}, "[0,40) 100-140"},
      {"a candidate far before does not", 10, 0, {120, 122, 124}, 30, {110}, "[0,20) 100-120"},
  };
  for (const StrCase& c : cases) {
    const std::string ref = windowWithRun(c.run);
    std::string seq = ref;
    // A C becomes G and anything else becomes C, so each listed position differs from the window,
    // including positions inside the A run.
    for (int p : c.mismatchAt) seq[size_t(p) - kStart] = seq[size_t(p) - kStart] == 'C' ? 'G' : 'C';
    std::vector<uint8_t> qual(40, 30);
    // Only the mismatched bases take mismatchQual; at 20 it sits on the bound, and the burst is
    // left uncut.
    for (int p : c.mismatchAt) qual[size_t(p) - kStart] = c.mismatchQual;
    Spec s;
    s.cigar = "40M";
    s.pos = int32_t(kStart);
    s.flag = c.flag;
    s.seq = seq;
    s.qual = qual;
    auto read = makeRead(s);
    std::vector<ReadClip> clips(1);
    ASSERT_TRUE(ReadClip::initWindow(read.get(), kStart, kStart + 40, clips[0]));
    // Candidates go in as null when the case lists none.
    clipStrErrors(clips, 3, 20, std::vector<char>(ref.begin(), ref.end()), kStart,
                  c.candidates.empty() ? nullptr : &c.candidates);
    EXPECT_EQ(text(clips[0]), c.expected) << c.what;
  }
}

// The reverse read's start moves from 100 to 105, as in the reverse case above, past the 102 start
// of the unchanged second read, so the call must reorder the clips and the moved one ends second.
TEST(ClipStrErrors, AMovedStartIsSortedIntoPlace) {
  const std::string ref = windowWithRun(10);
  std::string seq = ref;
  for (int p : {101, 103, 105}) seq[size_t(p) - kStart] = 'A';
  Spec moved;
  moved.cigar = "40M";
  moved.pos = int32_t(kStart);
  moved.flag = 16;
  moved.seq = seq;
  moved.name = "moved";
  Spec later;
  later.cigar = "30M";
  later.pos = int32_t(kStart) + 2;
  later.seq = ref.substr(2, 30);
  later.name = "later";
  auto a = makeRead(moved), b = makeRead(later);
  std::vector<ReadClip> clips(2);
  ASSERT_TRUE(ReadClip::initWindow(a.get(), kStart, kStart + 40, clips[0]));
  ASSERT_TRUE(ReadClip::initWindow(b.get(), kStart, kStart + 40, clips[1]));
  clipStrErrors(clips, 3, 20, std::vector<char>(ref.begin(), ref.end()), kStart, nullptr);
  // Moving a start drops no clip.
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_STREQ(clips[0].read->name, "later");
  EXPECT_EQ(text(clips[1]), "[5,40) 105-140");
}

// With keep 5, an insertion keeps 5 bases on each side and splits the clip when it is longer than
// 10: 20M11I20M has its insertion at offsets 20-31, so the parts are [0,25) and [26,51) and offset
// 25 is dropped. A 6-base soft clip loses one base on its outer end: 6S30M starts at 94 and offset
// 0 and becomes 95 and offset 1.
TEST(TrimLargeInsertions, SplitsLongInsertionsAndShortensSoftClips) {
  struct Case {
    const char* cigar;
    int leadingSoftClip;  // the clip starts this far before the alignment
    std::vector<std::string> expected;
  };
  // keep 5: insertions up to 10 bases stay, soft clips up to 5.
  const std::vector<Case> cases = {
      {"20M10I20M", 0, {"[0,50) 100-140"}},
      {"20M11I20M", 0, {"[0,25) 100-120", "[26,51) 120-140"}},
      {"20M11I5M12I15M", 0, {"[0,25) 100-120", "[26,41) 120-125", "[43,63) 125-140"}},
      {"6S30M", 6, {"[1,36) 95-130"}},
      {"5S30M", 5, {"[0,35) 95-130"}},
      {"30M6S", 0, {"[0,35) 100-135"}},
  };
  for (const Case& c : cases) {
    Spec s;
    s.cigar = c.cigar;
    s.pos = int32_t(kStart);
    auto read = makeRead(s);
    std::vector<ReadClip> clips(1);
    ReadClip& clip = clips[0];
    clip.read = read.get();
    clip.soff = 0;
    clip.eoff = read->len;
    clip.sloc = kStart - uint32_t(c.leadingSoftClip);
    // Soft-clipped bases at the end cover the positions after the alignment.
    clip.eloc = uint32_t(read->end) + (std::string(c.cigar).back() == 'S' ? 6 : 0);
    trimLargeInsertions(clips, 5);
    std::vector<std::string> got;
    for (const ReadClip& x : clips) got.push_back(text(x));
    EXPECT_EQ(got, c.expected) << c.cigar;
  }
}

}  // namespace

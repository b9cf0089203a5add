// The counting units of SequenceArtifactMetricsAlgo: context keys and their
// reverse complements, the counters the tables report as sums of a cell
// and its reverse complement, and the tally engines hand over per shard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/metrics/SequenceArtifactMetrics.h"
#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

namespace {

std::string reverseComplement(const std::string& s) {
  std::string out(s.rbegin(), s.rend());
  for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
  return out;
}

// Every window of 2k + 1 bases: the key of its reverse complement is the
// reverse key of its own, and its flanks read back as text.
TEST(SequenceArtifactUnits, ReverseKeyIsTheKeyOfTheReverseComplement) {
  for (int32_t k = 0; k <= 3; ++k) {
    const ArtifactContexts contexts(k);
    const uint32_t windows = 1u << (2 * (2 * k + 1));
    for (uint32_t w = 0; w < windows; ++w) {
      std::string text(size_t(2 * k + 1), 'A');
      for (int32_t i = 2 * k, code = int32_t(w); i >= 0; --i, code >>= 2) text[size_t(i)] = "ACGT"[code & 3];
      const int64_t key = contexts.keyAt(text.data());
      ASSERT_GE(key, 0) << text;
      EXPECT_EQ(int64_t(contexts.reverseKey(uint32_t(key))), contexts.keyAt(reverseComplement(text).data())) << text;
      const uint32_t context = uint32_t(key) % contexts.contexts;
      EXPECT_EQ(contexts.flankText(context / contexts.flanks) + text[size_t(k)] +
                    contexts.flankText(context % contexts.flanks),
                text);
    }
  }
}

TEST(SequenceArtifactUnits, WindowsWithoutAFullContextHaveNoKey) {
  const ArtifactContexts contexts(1);
  for (const char* window : {"ANA", "NAC", "ACN", "aCA", "AcA", "A.A", "ARA", "AC\0"}) {
    EXPECT_EQ(contexts.keyAt(window), -1) << window;
  }
  EXPECT_EQ(contexts.keyAt("TGA"), 2 * 16 + 3 * 4 + 0);
}

// One observation counts on both strands: as itself on the forward strand
// and, with the orientations exchanged, as its reverse complement.  A
// reference-matching base counts for each of the three alternatives.
TEST(SequenceArtifactUnits, CountersSumACellAndItsReverseComplement) {
  const ArtifactContexts contexts(1);
  struct Observation {
    const char* window;
    char read;
    bool f;  // the orientation pre-adapter damage shows in
  };
  struct Expected {
    char ref, alt;
    const char* context;
    ContextArtifactCounts counts;
  };
  const auto counts = [](int64_t proRef, int64_t proAlt, int64_t conRef, int64_t conAlt, int64_t fwdRef,
                         int64_t fwdAlt, int64_t revRef, int64_t revAlt) {
    return ContextArtifactCounts{proRef, proAlt, conRef, conAlt, fwdRef, fwdAlt, revRef, revAlt};
  };
  struct Case {
    std::vector<Observation> seen;
    std::vector<Expected> expected;  // every other counter stays 0
  } cases[] = {
      {{{"AGC", 'T', true}},
       {{'G', 'T', "AGC", counts(0, 1, 0, 0, 0, 1, 0, 0)}, {'C', 'A', "GCT", counts(0, 0, 0, 1, 0, 0, 0, 1)}}},
      {{{"AGC", 'T', false}},
       {{'G', 'T', "AGC", counts(0, 0, 0, 1, 0, 1, 0, 0)}, {'C', 'A', "GCT", counts(0, 1, 0, 0, 0, 0, 0, 1)}}},
      {{{"ACA", 'C', false}},
       {{'C', 'A', "ACA", counts(0, 0, 1, 0, 1, 0, 0, 0)},
        {'C', 'G', "ACA", counts(0, 0, 1, 0, 1, 0, 0, 0)},
        {'C', 'T', "ACA", counts(0, 0, 1, 0, 1, 0, 0, 0)},
        {'G', 'A', "TGT", counts(1, 0, 0, 0, 0, 0, 1, 0)},
        {'G', 'C', "TGT", counts(1, 0, 0, 0, 0, 0, 1, 0)},
        {'G', 'T', "TGT", counts(1, 0, 0, 0, 0, 0, 1, 0)}}},
      {{{"ACA", 'T', true}, {"ACA", 'T', false}, {"TGT", 'A', true}},
       {{'C', 'T', "ACA", counts(0, 1, 0, 2, 0, 2, 0, 1)}, {'G', 'A', "TGT", counts(0, 2, 0, 1, 0, 1, 0, 2)}}},
  };
  const auto index = [](char b) { return int32_t(kArtifactBaseIndex[uint8_t(b)]); };
  for (const Case& c : cases) {
    ArtifactTally tally(contexts.cells());
    for (const Observation& o : c.seen) {
      const uint32_t key = uint32_t(contexts.keyAt(o.window));
      const int32_t ref = index(o.window[1]), read = index(o.read);
      const uint32_t cell = contexts.cell(0, key);
      if (read == ref) tally.add(cell, cell, o.f ? kArtifactRefF : kArtifactRefE);
      else tally.add(cell, cell, (o.f ? kArtifactAltF : kArtifactAltE) + alternativeSlot(ref, read));
    }
    ArtifactTotals totals(contexts, 1);
    totals.add(tally.take());
    for (int32_t ref = 0; ref < 4; ++ref) {
      for (int32_t slot = 0; slot < 3; ++slot) {
        for (uint32_t context = 0; context < contexts.contexts; ++context) {
          const std::string text = contexts.flankText(context / 4) + "ACGT"[ref] + contexts.flankText(context % 4);
          const char alt = "ACGT"[slot < ref ? slot : slot + 1];
          ContextArtifactCounts want;
          for (const Expected& e : c.expected) {
            if (e.ref == "ACGT"[ref] && e.alt == alt && text == e.context) want = e.counts;
          }
          const ContextArtifactCounts got = totals.counter(0, ref, slot, context);
          const std::vector<int64_t> g = {got.proRef, got.proAlt, got.conRef, got.conAlt,
                                          got.fwdRef, got.fwdAlt, got.revRef, got.revAlt};
          const std::vector<int64_t> w = {want.proRef, want.proAlt, want.conRef, want.conAlt,
                                          want.fwdRef, want.fwdAlt, want.revRef, want.revAlt};
          EXPECT_EQ(g, w) << c.seen[0].window << " " << c.seen[0].read << ": counter " << "ACGT"[ref] << ">" << alt
                          << " " << text;
        }
      }
    }
  }
}

// At context size 5 a library has 4 x 4^10 cells, so an engine keeps a row
// per position of the step and sets the rows aside after each step: a
// shard hands over what its positions saw (a cell once per step that hit
// it), its result tells the driver's output bound what that holds, and
// the totals add it up.
TEST(SequenceArtifactUnits, ShardResultsCarryWhatTheirStepsSawAndSayHowLarge) {
  const ArtifactContexts contexts(5);
  const int32_t libraries = 2;
  ArtifactTally tally(0);
  const uint32_t far = contexts.cell(1, contexts.cells() - 1);
  for (int32_t step = 0; step < 2; ++step) {
    tally.reserve(3 * libraries);
    tally.add(0 * libraries + 0, 7, kArtifactRefF);
    tally.add(0 * libraries + 0, 7, kArtifactAltE + 2);
    tally.add(2 * libraries + 1, far, kArtifactAltF);
    tally.setAside();
  }
  const std::vector<ArtifactCellCounts> shard = tally.take();
  ASSERT_EQ(shard.size(), 4u);
  EXPECT_EQ(shard[0].cell, 7u);
  EXPECT_EQ(shard[1].cell, far);
  EXPECT_EQ(shard[0].counts[kArtifactRefF], 1u);
  EXPECT_EQ(shard[0].counts[kArtifactAltE + 2], 1u);
  EXPECT_TRUE(tally.take().empty());

  ArtifactTotals totals(contexts, libraries);
  totals.add(shard);
  // Cell 7 is reference A, context 7 (left flank AAAAA, right flank AAACT).
  const ContextArtifactCounts c = totals.counter(0, 0, 2, 7);
  EXPECT_EQ(c.fwdRef, 2);
  EXPECT_EQ(c.proRef, 2);
  EXPECT_EQ(c.fwdAlt, 2);
  EXPECT_EQ(c.conAlt, 2);

  std::vector<ArtifactCellCounts> big(300000);
  const SequenceArtifactMetricsAlgo::Result result(std::move(big));
  EXPECT_GE(result.size(), 300000 * sizeof(ArtifactCellCounts));
}

}  // namespace

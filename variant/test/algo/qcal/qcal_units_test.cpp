// The pieces recalibration is built from: the quality estimate, the cycle
// and context covariates, platform names, the static quantization of the
// lookup tables, and the filter registry's single initialisation.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/qcal/QualCalCommon.h"
#include "algo/qcal/QualCalFilter.h"
#include "algo/qcal/ReadQualCal.h"
#include "base/error.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/Read.h"
#include "testutil.h"

namespace {

TEST(QualCalEstimate, EmpiricalQuality) {
  const struct {
    int64_t observations;
    double errors;
    int32_t maxQ;
    double reported;
    double expected;
  } cases[] = {
      {0, 0, 93, 30, 30},         // no data: the prior's centre
      {1000, 10, 93, 30, 29},     // 1% errors, pulled towards the prior
      {10, 20, 93, 30, 0},        // more errors than bases
      {10000000, 0, 40, 45, 40},  // never above the maximum
      {100000, 1000, 93, 20, 20},
  };
  for (const auto& c : cases) {
    QCalDataUnit cell;
    cell.observations = c.observations;
    cell.errors = uint64_t(c.errors * kErrorScale);
    EXPECT_EQ(cell.empiricalQuality(c.maxQ, c.reported), c.expected) << c.observations << " " << c.errors;
    EXPECT_EQ(cell.empirical, c.expected);
  }
}

TEST(QualCalCovariates, DiscreteCycles) {
  const int32_t maxCycle = 500, lo = -500, hi = 500, outside = hi - lo + 1;
  std::vector<int32_t> rows = buildDiscreteCycleTable(maxCycle, lo, hi);
  const char* bases = "ACGTACGTAC";
  const struct {
    bool second, reverse;
    std::vector<int32_t> cycles;
  } cases[] = {
      {false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {false, true, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {true, false, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10}},
      {true, true, {-10, -9, -8, -7, -6, -5, -4, -3, -2, -1}},
  };
  for (const auto& c : cases) {
    const int32_t* mm = nullptr;
    std::vector<int32_t> work(10), indel(10);
    computeCycleKeys(bases, 10, 0, c.second, c.reverse, lo, hi, outside, maxCycle, rows.data(), &mm, work.data(),
                     indel.data());
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(mm[i] + lo, c.cycles[size_t(i)]) << i;
      EXPECT_EQ(indel[size_t(i)], i < 4 || i >= 6 ? outside : mm[i]) << i;
    }
  }
  const int32_t* mm = nullptr;
  std::vector<int32_t> work(8), indel(8);
  computeCycleKeys(bases, 8, 0, false, false, lo, hi, outside, maxCycle, rows.data(), &mm, work.data(), indel.data());
  for (int32_t v : indel) EXPECT_EQ(v, outside);
  std::string longRead(501, 'A');
  std::vector<int32_t> w(501), ind(501);
  try {
    computeCycleKeys(longRead.c_str(), 501, 0, false, false, lo, hi, outside, maxCycle, rows.data(), &mm, w.data(),
                     ind.data());
    ADD_FAILURE() << "no exception";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("cycle 501 exceeding the maximum allowed: 500"), std::string::npos);
  }
}

TEST(QualCalCovariates, FlowCycles) {
  const int32_t lo = -500, hi = 500, outside = hi - lo + 1;
  const struct {
    const char* bases;
    std::vector<int32_t> cycles;
  } cases[] = {
      {"TTAACG", {1, 1, 1, 1, 1, 1}},
      {"TTAXCG", {1, 1, 1, 2, 2, 2}},
      {"GATC", {1, 2, 3, 3}},  // flows run T, A, C, G: the T after A waits for the next
  };
  for (const auto& c : cases) {
    int32_t n = int32_t(std::string(c.bases).size());
    const int32_t* mm = nullptr;
    std::vector<int32_t> work(static_cast<size_t>(n)), indel(static_cast<size_t>(n));
    computeCycleKeys(c.bases, n, 5, false, false, lo, hi, outside, 500, nullptr, &mm, work.data(), indel.data());
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(mm[i] + lo, c.cycles[size_t(i)]) << c.bases << " " << i;
  }
}

TEST(QualCalCovariates, Contexts) {
  const int32_t none = 16;
  const struct {
    const char* bases;
    bool reverse;
    int32_t first, last;
    std::vector<int32_t> keys;
  } cases[] = {
      {"ACGT", false, 0, 3, {none, 4, 9, 14}},
      {"ACGT", true, 0, 3, {14, 9, 4, none}},
      {"ANGT", false, 0, 3, {none, none, none, 2 + 4 * 3}},
      {"ACGT", false, 1, 3, {none, none, 9, 14}},  // base 0 lies in a low-quality tail
      {"ACGT", false, 4, -1, {none, none, none, none}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> out(4);
    computeContextKeys(c.bases, 4, 2, c.first, c.last, c.reverse, out.data());
    EXPECT_EQ(out, c.keys) << c.bases << (c.reverse ? " reverse" : "");
  }
}

TEST(QualCalCovariates, Platforms) {
  const struct {
    const char* text;
    int32_t index;
  } cases[] = {{"ILLUMINA", 0}, {"illumina", 0}, {"LS454", 5}, {"IONTORRENT", 6}, {"ION_TORRENT", -1},
               {"CompleteGenomics", 3}, {"ONT", -1}, {"PACBIO", 2}};
  for (const auto& c : cases) EXPECT_EQ(platformIndexOf(c.text), c.index) << c.text;
}

// A table whose read group has only its read-group cell: every base at or
// above the minimum takes the overall value, which the static levels map.
std::string overallOnlyTable(const std::string& path) {
  std::ofstream out(path);
  out << "#:VARQOLIN_QCAL_TABLE.V1:3\n"
         "#:VARQOLIN_QCAL_TABLE:2:0;\n#:VARQOLIN_QCAL_TABLE:Arguments:x\nArgument\tValue\n\n"
         "#:VARQOLIN_QCAL_TABLE:3:0\n#:VARQOLIN_QCAL_TABLE:Quantized:x\nQualityScore\tCount\tQuantizedScore\n\n"
         "#:VARQOLIN_QCAL_TABLE:6:1\n#:VARQOLIN_QCAL_TABLE:RecalTable0:\n"
         "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n"
         "rg\tM\t0\t30.0\t0\t0.00\n\n";
  return path;
}

TEST(QualCalLookup, StaticQuantization) {
  testutil::TempDir dir;
  std::string path = overallOnlyTable(dir / "t.table");
  // The overall value of an empty cell is its reported quality, 30; the
  // prior option moves it, so each quality can be mapped in turn.
  const struct {
    std::vector<int> levels;
    bool down;
    std::vector<std::pair<int, int>> map;  // quality -> output
  } cases[] = {
      {{10, 20, 30}, true, {{6, 6}, {9, 6}, {10, 10}, {19, 10}, {20, 20}, {29, 20}, {30, 30}, {60, 30}}},
      {{10, 20, 30}, false, {{6, 6}, {7, 6}, {8, 10}, {12, 10}, {13, 20}, {22, 20}, {23, 30}, {60, 30}}},
      {{30, 10, 20}, false, {{8, 10}, {13, 20}, {23, 30}}},
      {{20}, false, {{6, 20}, {40, 20}}},
      {{10, 300}, true, {{40, 10}, {60, 10}}},  // a level beyond any quality is never reached
      {{10, 200}, false, {{60, 93}}},             // nor written past the maximum
  };
  for (const auto& c : cases) {
    for (const auto& [q, expected] : c.map) {
      ReadQualCal table(path, false);
      table.args.quality_prior = q;
      table.setQuantizationLevels(c.levels);
      table.roundingDown = c.down;
      table.load(false);
      ASSERT_GE(table.getReadGroupIndex("rg", "ILLUMINA"), 0);
      const std::vector<uint8_t>& t = table.lookupTable(0, kEventMismatch);
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(int(t[0]), expected) << "quality " << q << (c.down ? " down" : " nearest");
    }
  }
}

// Applying looks up each base's context among the last k bases in the
// direction of sequencing, for the mismatch and indel lengths apart.  The
// table has context rows only (each context its own quality), so a base's
// new quality names the context it was given.  The quality of each context
// is read off a forward read with the context in its middle; then random
// reads of both strands, with Ns, low-quality tails and low bases inside,
// must give every base the quality of the context the test derives.
namespace contexts {

const char kLetters[] = "ACGT";

std::vector<std::string> allTexts(int32_t k) {
  std::vector<std::string> out{""};
  for (int32_t i = 0; i < k; ++i) {
    std::vector<std::string> next;
    for (const std::string& t : out)
      for (int b = 0; b < 4; ++b) next.push_back(t + kLetters[b]);
    out.swap(next);
  }
  return out;
}

// Cells of about `quality` from ten million observations.
std::string cellText(double quality) {
  const double observations = 1e7;
  char text[128];
  std::snprintf(text, sizeof text, "%.2f\t%.0f\t%.2f", quality, observations,
                observations * std::pow(10.0, -quality / 10));
  return text;
}

// Context rows of every context of the two lengths, or (byCycle) cycle
// rows of the cycles of reads up to 20 bases, first and second of pair.
std::string table(const std::string& path, int32_t km, int32_t ki, bool byCycle = false) {
  std::ofstream out(path);
  std::vector<std::string> textsM = allTexts(km), textsI = allTexts(ki);
  const char* covariate = "Context";
  if (byCycle) {
    textsM.clear();
    for (int c = -20; c <= 20; ++c)
      if (c) textsM.push_back(std::to_string(c));
    textsI = textsM;
    covariate = "Cycle";
  }
  out << "#:VARQOLIN_QCAL_TABLE.V1:5\n"
      << "#:VARQOLIN_QCAL_TABLE:2:2;\n#:VARQOLIN_QCAL_TABLE:Arguments:x\nArgument\tValue\n"
      << "indels_context_size\t" << ki << "\nmismatches_context_size\t" << km << "\n\n"
      << "#:VARQOLIN_QCAL_TABLE:3:0\n#:VARQOLIN_QCAL_TABLE:Quantized:x\nQualityScore\tCount\tQuantizedScore\n\n"
      << "#:VARQOLIN_QCAL_TABLE:6:3\n#:VARQOLIN_QCAL_TABLE:RecalTable0:\n"
      << "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n"
      << "rg\tM\t30.00\t30.0\t" << cellText(30).substr(6) << "\n"
      << "rg\tI\t45.00\t45.0\t" << cellText(45).substr(6) << "\n"
      << "rg\tD\t45.00\t45.0\t" << cellText(45).substr(6) << "\n\n"
      << "#:VARQOLIN_QCAL_TABLE:6:3\n#:VARQOLIN_QCAL_TABLE:RecalTable1:\n"
      << "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n"
      << "rg\t30\tM\t" << cellText(30) << "\nrg\t45\tI\t" << cellText(45) << "\nrg\t45\tD\t" << cellText(45)
      << "\n\n"
      << "#:VARQOLIN_QCAL_TABLE:8:" << textsM.size() + 2 * textsI.size() << "\n#:VARQOLIN_QCAL_TABLE:RecalTable2:\n"
      << "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n";
  // Qualities spread within reach of the estimate around each event's
  // overall quality (30, 45).
  auto spread = [](double low, size_t i, size_t n) { return low + 24.0 * (double(i) + 0.5) / double(n); };
  for (size_t i = 0; i < textsM.size(); ++i)
    out << "rg\t30\t" << textsM[i] << "\t" << covariate << "\tM\t" << cellText(spread(18, i, textsM.size())) << "\n";
  for (size_t i = 0, n = textsI.size(); i < n; ++i) {
    out << "rg\t45\t" << textsI[i] << "\t" << covariate << "\tI\t" << cellText(spread(33, i, n)) << "\n";
    out << "rg\t45\t" << textsI[i] << "\t" << covariate << "\tD\t" << cellText(spread(33, n - 1 - i, n)) << "\n";
  }
  out << "\n";
  return path;
}

struct Result {
  std::vector<int> quals, bi, bd;
};

Result apply(const ReadQualCal& t, const QualCalReadGroupEntry& entry, ReadGroupInfo& rg, const std::string& bases,
             std::vector<uint8_t> quals, uint16_t flag) {
  BamRecord* r = BamRecord::create();
  const int32_t n = int32_t(bases.size());
  uint32_t cigar = uint32_t(n) << 4;
  EXPECT_EQ(BamRecord::set(r, "r", 1, flag, 0, 100, 100 + n, 60, 1, &cigar, -1, -1, 0, n, bases.c_str(),
                           quals.data(), 0, nullptr),
            0);
  BAMRead read(*r, &rg, 0);
  BamRecord::destroy(r);
  std::string bi(bases.size(), 'N'), bd(bases.size(), 'N');
  t.recalibrate(read, read.bam.seq(), quals.data(), bi.data(), bd.data(), entry);
  Result out;
  for (size_t i = 0; i < bases.size(); ++i) {
    out.quals.push_back(quals[i]);
    out.bi.push_back(bi[i]);
    out.bd.push_back(bd[i]);
  }
  return out;
}

char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    default: return 'N';
  }
}

}  // namespace contexts

TEST(QualCalLookup, BasesTakeTheContextOfTheirStrandAndLength) {
  using namespace contexts;
  for (const auto& [km, ki] : std::vector<std::pair<int32_t, int32_t>>{{2, 3}, {1, 2}, {3, 1}}) {
    SCOPED_TRACE("contexts " + std::to_string(km) + "/" + std::to_string(ki));
    testutil::TempDir dir;
    ReadQualCal t(table(dir / "t.table", km, ki), false);
    t.load(false);
    ReadGroupInfo rg;
    rg.id = "rg";
    QualCalReadGroupEntry entry{0, t.getReadGroupIndex("rg", "ILLUMINA")};
    ASSERT_GE(entry.readGroup, 0);

    // Each context's quality, read at base 10 of a forward read of 20.
    const std::vector<uint8_t> high(20, 30);
    auto at10 = [&](const std::string& text) {
      std::string bases = "ACGTTGCAACGTTGCAACGT";
      bases.replace(size_t(11 - text.size()), text.size(), text);
      return apply(t, entry, rg, bases, high, 0);
    };
    std::map<std::string, int> byM, byI, byD;
    for (const std::string& text : allTexts(km)) byM[text] = at10(text).quals[10];
    for (const std::string& text : allTexts(ki)) {
      Result r = at10(text);
      byI[text] = r.bi[10];
      byD[text] = r.bd[10];
    }
    Result none = at10("N");
    const int noneM = none.quals[10], noneI = none.bi[10], noneD = none.bd[10];
    // Contexts mostly tell apart from each other and from no context (the
    // estimate rounds some neighbours together).
    std::set<int> seenM{noneM}, seenI{noneI};
    for (const auto& [text, q] : byM) seenM.insert(q);
    for (const auto& [text, q] : byI) seenI.insert(q);
    EXPECT_GE(seenM.size() * 4, std::min<size_t>(byM.size() + 1, 20) * 3);
    EXPECT_GE(seenI.size() * 4, std::min<size_t>(byI.size() + 1, 20) * 3);

    std::mt19937 random(7 + uint32_t(km * 16 + ki));
    const uint16_t flags[] = {0, 0x10, 0x41, 0x51, 0x81, 0x91};
    for (int n = 0; n < 400; ++n) {
      const int32_t length = 1 + int32_t(random() % 40);
      std::string bases;
      for (int32_t i = 0; i < length; ++i) bases += random() % 16 == 0 ? 'N' : kLetters[random() % 4];
      std::vector<uint8_t> quals(size_t(length), 30);
      for (int32_t i = 0, tail = int32_t(random() % 4); i < tail && i < length; ++i) quals[size_t(i)] = 2;
      for (int32_t i = 0, tail = int32_t(random() % 4); i < tail && i < length; ++i) quals[size_t(length - 1 - i)] = 2;
      if (length > 8 && random() % 3 == 0) quals[size_t(4 + random() % (length - 8))] = 2;  // low, not a tail
      const uint16_t flag = flags[random() % 6];
      const bool reverse = flag & 0x10;
      Result got = apply(t, entry, rg, bases, quals, flag);

      int32_t first = 0, last = length - 1;
      while (first < length && quals[size_t(first)] <= 2) ++first;
      while (last >= 0 && quals[size_t(last)] <= 2) --last;
      // The k bases sequenced up to base x, oldest first; empty when one
      // of them is missing, not ACGT or in a tail.
      auto context = [&](int32_t x, int32_t k) {
        std::string text;
        for (int32_t j = k - 1; j >= 0; --j) {
          const int32_t at = reverse ? x + j : x - j;
          if (at < first || at > last) return std::string();
          const char c = reverse ? complement(bases[size_t(at)]) : bases[size_t(at)];
          if (c == 'N') return std::string();
          text += c;
        }
        return text;
      };
      for (int32_t x = 0; x < length; ++x) {
        const std::string m = context(x, km), i = context(x, ki);
        const int wantM = quals[size_t(x)] < 6 ? quals[size_t(x)] : m.empty() ? noneM : byM[m];
        EXPECT_EQ(got.quals[size_t(x)], wantM) << bases << " flag " << flag << " base " << x;
        EXPECT_EQ(got.bi[size_t(x)], i.empty() ? noneI : byI[i]) << bases << " flag " << flag << " base " << x;
        EXPECT_EQ(got.bd[size_t(x)], i.empty() ? noneD : byD[i]) << bases << " flag " << flag << " base " << x;
      }
    }
  }
}

// Cycles: first or second of pair, counted from the sequenced start; the
// indel qualities of the four bases at either end take no cycle.
TEST(QualCalLookup, BasesTakeTheCycleOfTheirStrandAndMate) {
  using namespace contexts;
  testutil::TempDir dir;
  ReadQualCal t(table(dir / "t.table", 2, 3, true), false);
  t.load(false);
  ReadGroupInfo rg;
  rg.id = "rg";
  QualCalReadGroupEntry entry{0, t.getReadGroupIndex("rg", "ILLUMINA")};
  ASSERT_GE(entry.readGroup, 0);
  // Each cycle's quality from forward reads of 20 bases; the indel ones
  // only for the cycles a base off the edges can have.
  const std::string bases20 = "ACGTTGCAACGTTGCAACGT";
  const std::vector<uint8_t> high(20, 30);
  std::map<int, int> byM, byI, byD;
  for (uint16_t flag : {0x41, 0x81}) {
    Result r = apply(t, entry, rg, bases20, high, flag);
    for (int x = 0; x < 20; ++x) {
      const int cycle = flag == 0x41 ? x + 1 : -(x + 1);
      byM[cycle] = r.quals[size_t(x)];
      if (x >= 4 && x < 16) byI[cycle] = r.bi[size_t(x)], byD[cycle] = r.bd[size_t(x)];
    }
  }
  const Result edge = apply(t, entry, rg, bases20, high, 0);
  const int edgeI = edge.bi[0], edgeD = edge.bd[0];
  std::set<int> seenM, seenI{edgeI};
  for (const auto& [cycle, q] : byM) seenM.insert(q);
  for (const auto& [cycle, q] : byI) seenI.insert(q);
  // Forty cycles share some two dozen qualities.
  EXPECT_GE(seenM.size(), 20u);
  EXPECT_GE(seenI.size(), 10u);

  std::mt19937 random(11);
  const uint16_t flags[] = {0, 0x10, 0x41, 0x51, 0x81, 0x91};
  for (int n = 0; n < 300; ++n) {
    const int32_t length = 1 + int32_t(random() % 20);
    std::string bases;
    for (int32_t i = 0; i < length; ++i) bases += kLetters[random() % 4];
    std::vector<uint8_t> quals(size_t(length), 30);
    if (random() % 3 == 0) quals[random() % size_t(length)] = 2;
    const uint16_t flag = flags[random() % 6];
    Result got = apply(t, entry, rg, bases, quals, flag);
    for (int32_t x = 0; x < length; ++x) {
      const int32_t sequenced = flag & 0x10 ? length - 1 - x : x;
      const int cycle = (flag & 0x81) == 0x81 ? -(sequenced + 1) : sequenced + 1;
      const bool atEdge = x < 4 || x >= length - 4;
      const int wantM = quals[size_t(x)] < 6 ? quals[size_t(x)] : byM[cycle];
      EXPECT_EQ(got.quals[size_t(x)], wantM) << bases << " flag " << flag << " base " << x;
      EXPECT_EQ(got.bi[size_t(x)], atEdge ? edgeI : byI[cycle]) << bases << " flag " << flag << " base " << x;
      EXPECT_EQ(got.bd[size_t(x)], atEdge ? edgeD : byD[cycle]) << bases << " flag " << flag << " base " << x;
    }
  }
}

// The registry maps read groups to tables once; a filter whose table came
// after that is refused instead of passing every read unchanged.
TEST(QualCalRegistryTest, TableAddedAfterInitialisationIsRefused) {
  testutil::TempDir dir;
  std::string path = overallOnlyTable(dir / "t.table");
  QualCalRegistry::instance().reset();
  QualCalFilter first("QualCalFilter");
  ASSERT_TRUE(first.parseOptions(("table=" + path).c_str()));
  EXPECT_TRUE(first.init(nullptr, nullptr, nullptr));
  QualCalFilter late("QualCalFilter");
  ASSERT_TRUE(late.parseOptions(("table=" + path).c_str()));
  EXPECT_FALSE(late.init(nullptr, nullptr, nullptr));
  // The first filter's clones still initialise (nothing new to set up).
  std::unique_ptr<ReadFilter> clone(first.clone(nullptr));
  EXPECT_TRUE(clone->init(nullptr, nullptr, nullptr));
  QualCalRegistry::instance().reset();
}

}  // namespace

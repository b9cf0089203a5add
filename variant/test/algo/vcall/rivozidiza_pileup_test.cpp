// The engine-free pieces of the Rivozidiza pileups: the indel-informativeness
// mask against a direct recomputation of its definition, the soft-clip
// extent, the per-base contributions, the interval mask, and the per-read
// activity and reference-confidence pileups on hand-made reads with a table
// whose rows say which row and which direction was added.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/RivozidizaPileup.h"
#include "readdata/interval/Region.h"

namespace {

using namespace rivozidiza::pileup;

// ---- Indel-informativeness mask ------------------------------------------

// The definition written out: every sum recomputed from scratch.
std::string bruteMask(const std::string& read, const std::vector<uint8_t>& quals, const std::string& ref,
                      int maxIndel) {
  const int n = int(read.size()), m = int(ref.size());
  const int comparable = std::min(n, m);
  std::string mask(size_t(n), '0');
  for (int p = 0; p < n; ++p) {
    if (comparable - p <= maxIndel) continue;
    auto sum = [&](int readShift, int refShift) {
      long s = 0;
      for (int i = 0; p + readShift + i < n && p + refShift + i < m; ++i)
        if (read[size_t(p + readShift + i)] != ref[size_t(p + refShift + i)]) s += quals[size_t(p + readShift + i)];
      return s;
    };
    const long s0 = sum(0, 0);
    bool informative = true;
    for (int d = 1; d <= maxIndel; ++d) informative = informative && s0 < sum(d, 0) && s0 < sum(0, d);
    mask[size_t(p)] = informative ? '1' : '0';
  }
  return mask;
}

std::string fastMask(const std::string& read, const std::vector<uint8_t>& quals, const std::string& ref,
                     int maxIndel) {
  std::vector<uint8_t> mask(read.size() + 1, 7);
  std::vector<int64_t> work(read.size() + 1);
  indelInformativeMask(read.data(), quals.data(), int32_t(read.size()), ref.data(), int32_t(ref.size()), maxIndel,
                       mask.data(), work.data());
  std::string out;
  for (size_t i = 0; i < read.size(); ++i) out += mask[i] ? '1' : '0';
  return out;
}

std::vector<uint8_t> flatQuals(size_t n, uint8_t q = 30) { return std::vector<uint8_t>(n, q); }

TEST(RivozidizaPileup, IndelMaskCases) {
  struct Case {
    const char* what;
    std::string read, ref;
    std::vector<uint8_t> quals;  // empty: 30 everywhere
    int maxIndel;
    std::string expected;
  };
  const Case cases[] = {
      {"matching, no repeat", "ACGTTGCA", "ACGTTGCA", {}, 2, "11111100"},
      {"homopolymer: every shift fits as well", "AAAAAAAA", "AAAAAAAA", {}, 2, "00000000"},
      {"reference ends first", "ACGTTGCA", "ACGTTG", {}, 2, "11110000"},
      {"reference runs on", "ACGTTGCA", "ACGTTGCATTT", {}, 2, "11111100"},
      // Read lacks the second T: from the G on a one-base deletion explains
      // the read better than the plain alignment.
      {"deletion", "ACGTGCAAGT", "ACGTTGCAAGT", {}, 1, "0000000000"},
      // Inside a repeat that runs to the end a shift costs nothing; the
      // bases before it pin the alignment.
      {"dinucleotide repeat to the end", "GTACACACAC", "GTACACACAC", {}, 2, "1100000000"},
      {"dinucleotide repeat with an end", "ACACACACGT", "ACACACACGT", {}, 2, "1111111100"},
      {"a low-quality mismatch does not decide", "ACGTTGCA", "ACGATGCA", {30, 30, 30, 2, 30, 30, 30, 30}, 2,
       "11111100"},
      {"no shifts allowed", "AAAA", "AAAA", {}, 0, "1111"},
      {"no reference", "ACGT", "", {}, 1, "0000"},
  };
  for (const Case& c : cases) {
    const auto quals = c.quals.empty() ? flatQuals(c.read.size()) : c.quals;
    const std::string brute = bruteMask(c.read, quals, c.ref, c.maxIndel);
    EXPECT_EQ(brute, c.expected) << c.what << " (definition)";
    EXPECT_EQ(fastMask(c.read, quals, c.ref, c.maxIndel), brute) << c.what;
  }
}

TEST(RivozidizaPileup, IndelMaskMatchesDefinitionOnRandomStretches) {
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 3000; ++trial) {
    const int n = 1 + int(rng() % 30), m = int(rng() % 36), maxIndel = int(rng() % 5);
    // Two letters make ties and repeats common.
    std::string read, ref;
    for (int i = 0; i < n; ++i) read += "AC"[rng() % 2];
    for (int i = 0; i < m; ++i) ref += i < n && rng() % 4 ? read[size_t(i)] : "AC"[rng() % 2];
    std::vector<uint8_t> quals;
    for (int i = 0; i < n; ++i) quals.push_back(uint8_t(rng() % 41));
    ASSERT_EQ(fastMask(read, quals, ref, maxIndel), bruteMask(read, quals, ref, maxIndel))
        << read << " / " << ref << " D=" << maxIndel;
  }
}

// ---- Small rules ---------------------------------------------------------

TEST(RivozidizaPileup, SoftClipExtent) {
  const std::pair<double, int32_t> cases[] = {{0.0, 0}, {6.0, 0}, {6.5, 6}, {7.0, 7}, {12.99, 12}};
  for (const auto& [mean, extent] : cases) EXPECT_EQ(softClipExtent(mean), extent) << mean;
}

TEST(RivozidizaPileup, ReferenceAndNonReferenceContributions) {
  const double row[3] = {-0.01, -0.3, -3.0};  // 0, 1, 2 non-reference copies
  double entries[3] = {1, 2, 3};
  addReference(entries, row, 3);
  EXPECT_DOUBLE_EQ(entries[0], 0.99);
  EXPECT_DOUBLE_EQ(entries[1], 1.7);
  EXPECT_DOUBLE_EQ(entries[2], 0.0);
  // Seen from the other allele: the all-reference genotype is the unlikely one.
  double other[3] = {0, 0, 0};
  addNonReference(other, row, 3);
  EXPECT_DOUBLE_EQ(other[0], -3.0);
  EXPECT_DOUBLE_EQ(other[1], -0.3);
  EXPECT_DOUBLE_EQ(other[2], -0.01);
}

TEST(RivozidizaPileup, RoundedLikelihoods) {
  const double entries[3] = {-12.34, -2.46, -2.0};
  std::vector<double> out;
  roundedLikelihoods(entries, 3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[0], -10.3, 1e-12);
  EXPECT_NEAR(out[1], -0.5, 1e-12);
  EXPECT_EQ(out[2], 0.0);
}

TEST(RivozidizaPileup, IntervalMask) {
  static char chr1[] = "chr1", chr2[] = "chr2";
  const Region list[] = {{chr1, 0, 5}, {chr2, 0, 100}, {chr2, 110, 120}, {chr2, 125, 130}, {chr2, 140, 150}};
  struct Case {
    int index;  // the shard's entry
    uint32_t from, to;
    std::string kept;  // per position of [from, to)
  };
  const Case cases[] = {
      // Earlier entries count while they end after `from`.
      {4, 105, 150, "00000" "1111111111" "00000" "11111" "0000000000" "1111111111"},
      {3, 95, 130, "11111" "0000000000" "1111111111" "00000" "11111"},
      {2, 118, 124, "110000"},
      // The entry before is another contig's.
      {1, 95, 105, "1111100000"},
      {0, 0, 8, "11111000"},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> depth(c.to - c.from, 3);
    clearOutsideIntervals(&list[c.index], c.index, c.from, c.to, depth.data());
    std::string kept;
    for (int32_t d : depth) kept += d ? '1' : '0';
    EXPECT_EQ(kept, c.kept) << "entry " << c.index << " " << c.from << "-" << c.to;
  }
  std::vector<int32_t> depth(4, 3);
  clearOutsideIntervals(nullptr, 0, 10, 14, depth.data());
  EXPECT_EQ(depth, std::vector<int32_t>(4, 3));
}

// ---- Per-read pileups ----------------------------------------------------

// Row r holds {r, r + 1/8, r + 1/4}: after one contribution a position's
// entries tell the row and, by their order, the direction.
struct TestTable {
  std::vector<double> values = std::vector<double>(size_t(kTableRows) * 3);
  std::vector<const double*> rows = std::vector<const double*>(size_t(kTableRows));
  TestTable() {
    for (int r = 0; r < kTableRows; ++r) {
      for (int j = 0; j < 3; ++j) values[size_t(r) * 3 + size_t(j)] = r + j / 8.0;
      rows[size_t(r)] = &values[size_t(r) * 3];
    }
  }
};

// "R17": reference evidence of row 17, "X17": non-reference, ".": nothing.
std::string decode(const double* e) {
  if (e[0] == 0 && e[1] == 0 && e[2] == 0) return ".";
  if (e[1] - e[0] == 1 / 8.0) return "R" + std::to_string(int(e[0]));
  if (e[0] - e[1] == 1 / 8.0) return "X" + std::to_string(int(e[2]));
  return "?";
}

uint32_t cigarWord(int len, uint32_t op) { return uint32_t(len) << 4 | op; }

struct TestRead : Read {
  std::string seq;
  std::vector<uint8_t> qualStore;
  std::vector<uint32_t> cigarStore;
  TestRead(int32_t position, std::string bases, std::vector<uint8_t> q, std::vector<uint32_t> c)
      : seq(std::move(bases)), qualStore(std::move(q)), cigarStore(std::move(c)) {
    name = "r";
    this->bases = seq.data();
    quals = qualStore.data();
    len = int32_t(seq.size());
    mapq = 60;
    pos = position;
    end = position;
    for (uint32_t w : cigarStore)
      if (cigarConsumesReference(w & 0xF)) end += int32_t(w >> 4);
    cigar = cigarStore.data();
    nCigar = int32_t(cigarStore.size());
  }
};

const std::string kRef = "GATCCGTAACGGTTCAGACTTGCATCGGAATGCTCA";  // reference from position 90

TEST(RivozidizaPileup, ActivityRead) {
  // 2S 5M 1D 4M 2I 3M 2S at 100: a mismatch at 102, a low-quality base at
  // 108, clipped bases of quality 30 (3 of them at least 29).
  const uint32_t from = 100, to = 120;
  const std::string ref = kRef.substr(from - 90);
  std::string seq = "TT" + ref.substr(0, 5) + ref.substr(6, 4) + "GG" + ref.substr(10, 3) + "AA";
  seq[2 + 2] = ref[2] == 'A' ? 'C' : 'A';
  std::vector<uint8_t> q(seq.size(), 40);
  q[0] = 12, q[1] = 30, q[16] = 30, q[17] = 35;
  q[2 + 5 + 2] = 9;  // position 108
  TestRead read(100, seq, q,
                {cigarWord(2, kCigarS), cigarWord(5, kCigarM), cigarWord(1, kCigarD), cigarWord(4, kCigarM),
                 cigarWord(2, kCigarI), cigarWord(3, kCigarM), cigarWord(2, kCigarS)});
  TestTable table;
  std::vector<double> entries((to - from) * 3);
  std::vector<int32_t> depth(to - from), count(to - from);
  std::vector<double> value(to - from);
  addActivityRead(read, from, to, ref.data(), table.rows.data(), 3, 10, entries.data(), depth.data(), count.data(),
                  value.data());
  const std::vector<std::string> expected = {
      "X297", "R297", "X297", "R297", "X297",  // 100-104: after a clip, mismatch, before a deletion
      "X287",                                  // 105: the deletion, as quality 30
      "X297", "R297", ".",    "X297",          // 106-109: after the deletion, low quality, before an insertion
      "X297", "R297", "X297",                  // 110-112: after the insertion, before a clip
      ".",    ".",    ".",    ".",    ".",    ".", "."};
  const std::string marked = "1010111001101" "0000000";
  for (uint32_t p = from; p < to; ++p) {
    const size_t i = p - from;
    EXPECT_EQ(decode(&entries[i * 3]), expected[i]) << p;
    EXPECT_EQ(uint32_t(depth[i]) >= kNonRefMark, marked[i] == '1') << p;
    EXPECT_EQ(int32_t(uint32_t(depth[i]) & ~kNonRefMark), p < 113 ? 1 : 0) << p;
    // Soft-clip statistics only at the bases beside the clips.
    EXPECT_EQ(count[i], p == 100 || p == 112 ? 1 : 0) << p;
    EXPECT_EQ(value[i], p == 100 || p == 112 ? 3.0 : 0.0) << p;
  }

  // With a minimum base quality of 30 a deletion is no evidence.
  std::fill(entries.begin(), entries.end(), 0.0);
  std::fill(depth.begin(), depth.end(), 0);
  addActivityRead(read, from, to, ref.data(), table.rows.data(), 3, 30, entries.data(), depth.data(), count.data(),
                  value.data());
  EXPECT_EQ(decode(&entries[5 * 3]), ".");
  EXPECT_EQ(depth[5], 1);
}

TEST(RivozidizaPileup, RefConfClip) {
  // 3S 10M 1D 10M at 100, the kept clip read as if aligned at 97-99; a
  // mismatch at 104, a base of quality 6 at 115.
  const std::string ref = kRef;  // from 90
  std::string seq = ref.substr(7, 3) + ref.substr(10, 10) + ref.substr(21, 10);
  seq[3 + 4] = ref[14] == 'A' ? 'C' : 'A';
  std::vector<uint8_t> q(seq.size(), 35);
  q[3 + 10 + 4] = 6;  // position 115
  TestRead read(100, seq, q, {cigarWord(3, kCigarS), cigarWord(10, kCigarM), cigarWord(1, kCigarD),
                              cigarWord(10, kCigarM)});
  ReadClip clip;
  clip.read = &read;
  clip.soff = 0;
  clip.eoff = int32_t(seq.size());
  clip.sloc = 97;
  clip.eloc = 121;
  clip.alignStart = 100;
  clip.alignEnd = 121;
  RefConfWindow window;
  window.pileupStart = 95;
  window.lo = 95;
  window.hi = 125;
  window.ref = ref.data();
  window.refStart = 90;
  window.refHigh = uint32_t(90 + ref.size());
  TestTable table;
  RefConfScratch scratch;
  const size_t n = 30;
  std::vector<double> entries(n * 3);
  std::vector<int32_t> depth(n), count(n);
  addRefConfClip(clip, q.data(), window, table.rows.data(), 2, 6, 3, entries.data(), depth.data(), count.data(),
                 scratch);

  // Base evidence: quality-35 rows, the deletion as row 30; neighbours of
  // the deletion are non-reference, those of the clip are not.
  std::string expectedKinds;
  for (uint32_t p = 95; p < 125; ++p) {
    const size_t i = p - 95;
    std::string want = ".";
    if (p >= 97 && p < 121) want = "R35";
    if (p == 104 || p == 109 || p == 111) want = "X35";
    if (p == 110) want = "X30";
    if (p == 115) want = ".";
    EXPECT_EQ(decode(&entries[i * 3]), want) << p;
    EXPECT_EQ(depth[i], p >= 97 && p < 121 && p != 115 ? 1 : 0) << p;
  }
  // Informative positions: the mask of each compared stretch, except the
  // last base before the deletion.
  struct Stretch {
    uint32_t start;
    int queryBegin, length;
  };
  for (const Stretch& s : {Stretch{97, 0, 3}, Stretch{100, 3, 10}, Stretch{111, 13, 10}}) {
    const std::string mask =
        bruteMask(seq.substr(size_t(s.queryBegin), size_t(s.length)),
                  std::vector<uint8_t>(q.begin() + s.queryBegin, q.begin() + s.queryBegin + s.length),
                  ref.substr(s.start - 90), 3);
    for (int i = 0; i < s.length; ++i) {
      const uint32_t p = s.start + uint32_t(i);
      EXPECT_EQ(count[p - 95], mask[size_t(i)] == '1' && p != 109 ? 1 : 0) << p;
    }
  }
  EXPECT_EQ(count[110 - 95], 0);
}

}  // namespace

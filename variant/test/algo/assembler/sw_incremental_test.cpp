// Many alternates against one kept reference: every result must equal the
// reference engine's plain alignment, whatever rows were reused.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/error.h"

using namespace SMITHWATERMAN;

namespace {

const std::string kPad = "NNNNNNNNNN";

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s;
  while (s.size() < n) {
    if (rng() % 5 == 0) s.append(2 + rng() % 8, "ACGT"[rng() % 4]);
    else s += "ACGT"[rng() % 4];
  }
  s.resize(n);
  return s;
}

// Haplotypes of one region: the reference with a few SNPs and indels each,
// sorted as the CIGAR utilities align them, padded.
std::vector<std::string> haplotypes(std::mt19937& rng, const std::string& ref, int count) {
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    std::string h = ref;
    for (int e = rng() % 3; e >= 0; --e) {
      size_t pos = rng() % h.size();
      switch (rng() % 3) {
        case 0: h[pos] = "ACGT"[rng() % 4]; break;
        case 1: h.erase(pos, 1 + rng() % 20); break;
        default: h.insert(pos, randomBases(rng, 1 + rng() % 20)); break;
      }
      if (h.empty()) h.push_back('A');
    }
    out.push_back(h);
  }
  out.push_back(ref);
  std::sort(out.begin(), out.end());
  for (auto& h : out) h = kPad + h + kPad;
  return out;
}

struct Outcome {
  std::string cigar;
  int32_t score, offset, refEnd, altEnd;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.cigar << " " << o.score << " " << o.offset << " (" << o.refEnd << "," << o.altEnd << ")";
}

Outcome plain(const std::string& ref, const std::string& alt, const SWParameters& p, int32_t mode) {
  SWEngineOrig orig;
  Cigar cigar;
  SWResult r(&cigar);
  orig.align(r, ref.data(), ref.size(), alt.data(), alt.size(), p, mode);
  return {cigarToString(cigar), r.score, r.offset, r.refEnd, r.altEnd};
}

Outcome kept(SWEngine& e, const std::string& alt, int32_t split) {
  Cigar cigar;
  SWResult r(&cigar);
  e.alignToReference(alt.data(), alt.size(), r, split);
  return {cigarToString(cigar), r.score, r.offset, r.refEnd, r.altEnd};
}

std::unique_ptr<SWEngineAR> columnEngine(const std::string& form, int32_t stitch) {
  if (form == "sse4-ar") return std::make_unique<SWEngineARSSE4>(stitch);
  if (form == "sse2-ar") return std::make_unique<SWEngineARSSE2>(stitch);
  return std::make_unique<SWEngineAR>(stitch);
}

}  // namespace

TEST(SWIncremental, SeriesOfHaplotypesEqualsPlainAlignment) {
  SWParameters p(200, -150, -260, -11);
  for (uint32_t seed : {5u, 6u, 7u}) {
    std::mt19937 rng(seed);
    const std::string ref = kPad + randomBases(rng, 50 + rng() % 250) + kPad;
    const auto haps = haplotypes(rng, ref.substr(10, ref.size() - 20), 20);
    size_t maxLen = 0;
    for (auto& h : haps) maxLen = std::max(maxLen, h.size());
    for (const char* form : {"base-ar", "sse2-ar", "sse4-ar"}) {
      if (!engineSupported(form)) continue;
      for (int32_t stitch : {0, 1, 2}) {
        for (int32_t mode = 0; mode <= 4; ++mode) {
          auto e = columnEngine(form, stitch);
          e->setReference(ref.data(), ref.size(), maxLen, p, mode);
          for (size_t k = 0; k < haps.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " " << form << " stitch " << stitch << " mode "
                                              << mode << " haplotype " << k << " " << haps[k]);
            // Hints of every kind: none, in range, out of range.
            int32_t split = k % 3 == 0 ? -1 : k % 3 == 1 ? int32_t(rng() % haps[k].size()) : 100000;
            ASSERT_EQ(kept(*e, haps[k], split), plain(ref, haps[k], p, mode));
          }
        }
      }
    }
  }
}

// Short and unrelated alternates, every scoring set, hints anywhere: the
// junction of the two halves must reproduce the plain alignment exactly.
TEST(SWIncremental, RandomSeriesWithHints) {
  const int32_t sets[][4] = {{200, -150, -260, -11}, {1, -4, -6, -1}, {1, -2, -3, -3}, {3, -2, -1, -4}, {10, -15, -30, -5}};
  for (uint32_t seed = 30; seed < 36; ++seed) {
    std::mt19937 rng(seed);
    const std::string ref = randomBases(rng, 1 + rng() % 40);
    std::vector<std::string> alts;
    std::string prev = randomBases(rng, 1 + rng() % 40);
    for (int k = 0; k < 30; ++k) {
      // Neighbours share a prefix, a suffix, both or nothing.
      std::string next = randomBases(rng, 1 + rng() % 40);
      switch (rng() % 4) {
        case 0: next = prev.substr(0, rng() % (prev.size() + 1)) + next; break;
        case 1: next = next + prev.substr(rng() % (prev.size() + 1)); break;
        case 2: if (prev.size() > 2) { next = prev; next[rng() % next.size()] = "ACGT"[rng() % 4]; } break;
        default: break;
      }
      if (next.size() > 60) next.resize(60);
      alts.push_back(next);
      prev = next;
    }
    for (const auto& set : sets) {
      SWParameters p(set[0], set[1], set[2], set[3]);
      for (int32_t mode = 0; mode <= 3; ++mode) {
        for (int32_t stitch : {1, 2}) {
          SWEngineAR e(stitch);
          e.setReference(ref.data(), ref.size(), 60, p, mode);
          for (size_t k = 0; k < alts.size(); ++k) {
            const int32_t L = alts[k].size();
            const int32_t hints[] = {-1, 0, 1, L / 2, L - 1, L, int32_t(rng() % (L + 1))};
            const int32_t split = hints[rng() % 7];
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " scoring " << set[0] << " mode " << mode
                                              << " stitch " << stitch << " alternate " << k << " " << alts[k]
                                              << " split " << split << " ref " << ref);
            ASSERT_EQ(kept(e, alts[k], split), plain(ref, alts[k], p, mode));
          }
        }
      }
    }
  }
}

TEST(SWIncremental, ReusesTheRowsOfTheSharedPrefix) {
  SWParameters p(200, -150, -260, -11);
  const std::string ref = kPad + "ACGTTGCAAGGCTTACCGATGCATGCAAGT" + kPad;
  std::string alt = ref;
  SWEngineAR e(1);
  e.setReference(ref.data(), ref.size(), alt.size() + 5, p, SW_CLIP_ENDS);
  kept(e, alt, -1);
  EXPECT_EQ(e.rowsComputed(), int32_t(alt.size()));
  kept(e, alt, -1);
  EXPECT_EQ(e.rowsComputed(), 0);
  alt.back() = 'A';
  EXPECT_EQ(kept(e, alt, -1), plain(ref, alt, p, SW_CLIP_ENDS));
  EXPECT_EQ(e.rowsComputed(), 1);
  // Recomputing every row gives the same results.
  SWEngineAR all(2);
  all.setReference(ref.data(), ref.size(), alt.size() + 5, p, SW_CLIP_ENDS);
  kept(all, alt, -1);
  EXPECT_EQ(kept(all, alt, -1), plain(ref, alt, p, SW_CLIP_ENDS));
  EXPECT_EQ(all.rowsComputed(), int32_t(alt.size()));
  // A hint after the first base keeps the rest as backward rows; the next
  // alternate, differing only in its first base, computes one row.
  std::string head = alt;
  head[10] = head[10] == 'A' ? 'C' : 'A';
  SWEngineAR twoSided(1);
  twoSided.setReference(ref.data(), ref.size(), alt.size(), p, SW_CLIP_ENDS);
  EXPECT_EQ(kept(twoSided, alt, 11), plain(ref, alt, p, SW_CLIP_ENDS));
  EXPECT_EQ(twoSided.rowsComputed(), int32_t(alt.size()));
  EXPECT_EQ(kept(twoSided, head, -1), plain(ref, head, p, SW_CLIP_ENDS));
  EXPECT_EQ(twoSided.rowsComputed(), 1);
  EXPECT_EQ(kept(twoSided, alt, -1), plain(ref, alt, p, SW_CLIP_ENDS));
  EXPECT_EQ(twoSided.rowsComputed(), 1);
  // A new reference forgets the kept rows.
  e.setReference(ref.data(), ref.size(), alt.size(), p, SW_CLIP_ENDS);
  kept(e, alt, -1);
  EXPECT_EQ(e.rowsComputed(), int32_t(alt.size()));
}

// A plain alignment on the same engine between two alternates must leave the
// kept rows intact.
TEST(SWIncremental, PlainAlignmentInBetweenDoesNotDisturbKeptRows) {
  SWParameters p(200, -150, -260, -11);
  const std::string ref = kPad + "ACGTTGCAAGGCTTACCGATGCATGCAAGTTTGACCA" + kPad;
  const std::string a1 = kPad + "ACGTTGCAAGGCTTACCGATGCATGCAAGTTTGACCA" + kPad;
  const std::string a2 = kPad + "ACGTTGCAAGGCTTACCGATGCATTTTGACCA" + kPad;
  for (const char* form : {"base-ar", "sse4-ar"}) {
    if (!engineSupported(form)) continue;
    auto e = columnEngine(form, 1);
    e->setReference(ref.data(), ref.size(), 200, p, SW_CLIP_ENDS);
    kept(*e, a1, -1);
    std::string big(150, 'G'), other(180, 'T');
    Cigar c;
    SWResult r(&c);
    e->align(r, big.data(), big.size(), other.data(), other.size(), p, SW_LOCAL);
    EXPECT_EQ(kept(*e, a2, -1), plain(ref, a2, p, SW_CLIP_ENDS)) << form;
    EXPECT_LT(e->rowsComputed(), int32_t(a2.size())) << form;
  }
}

TEST(SWIncremental, LocalModeNeverIncremental) {
  SWParameters p(200, -150, -260, -11);
  const std::string ref = "ACGTTGCAAGGCTTACCG", alt = "GCAAGGCTTA";
  SWEngineAR e(1);
  e.setReference(ref.data(), ref.size(), alt.size(), p, SW_LOCAL);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(kept(e, alt, -1), plain(ref, alt, p, SW_LOCAL));
    EXPECT_EQ(e.rowsComputed(), 0);  // no kept rows: plain alignments
  }
}

TEST(SWIncremental, FrontObjectAndLimits) {
  SWParameters p(200, -150, -260, -11);
  const std::string ref = kPad + "ACGTTGCAAGGCTTACCG" + kPad;
  const std::string alt = kPad + "ACGTTGCATGGCTTACCG" + kPad;
  SWMultipleAlignment multiple(SW_CLIP_ENDS);
  multiple.setReference(ref.data(), ref.size(), alt.size(), p);
  Cigar cigar;
  SWResult r(&cigar);
  multiple.alignToReference(alt.data(), alt.size(), r, -1);
  EXPECT_EQ(cigarToString(cigar), "38M");
  EXPECT_EQ(r.score, 37 * 200 - 150);
  // Longer than announced: refused by the column-wise engines.
  SWEngineAR e(1);
  e.setReference(ref.data(), ref.size(), 10, p, SW_CLIP_ENDS);
  Cigar c2;
  SWResult r2(&c2);
  EXPECT_THROW(e.alignToReference(alt.data(), alt.size(), r2, -1), InvalidArgument);
}

// Work arrays grow without bound while a problem needs them, but one larger
// than the kept size is given back by the next smaller request.
TEST(SWIncremental, WorkArrayKeepsAtMostTheKeptSize) {
  detail::WorkArray<int32_t> w;
  const size_t kept = detail::WorkArray<int32_t>::kKeptBytes / sizeof(int32_t);
  const size_t requests[] = {10, 5, 1000, kept - 1, kept, 3 * kept, 2 * kept, 2 * kept, 7, 3 * kept, kept, 0};
  for (size_t n : requests) {
    int32_t* data = w.get(n);
    ASSERT_NE(data, nullptr) << n;
    EXPECT_GE(w.capacity(), n) << n;
    if (n <= kept) EXPECT_LE(w.capacity(), kept) << n;
    else EXPECT_EQ(w.capacity(), n) << n;
    if (n > 0) data[n - 1] = 1;  // the whole request is usable
  }
}

// One engine through references of changing sizes, one of them with matrices
// above the kept size: every alternate still aligns as the reference engine
// aligns it, after the engine's arrays grew, were given back and regrew.
TEST(SWIncremental, EngineKeptThroughReferencesOfChangingSize) {
  SWParameters p(200, -150, -260, -11);
  std::mt19937 rng(91);
  struct Region {
    size_t refLen;
    int count;
  };
  const Region regions[] = {{300, 6}, {1100, 1}, {40, 8}, {260, 4}, {6, 3}, {120, 5}};
  std::vector<std::pair<std::string, std::vector<std::string>>> series;
  for (const Region& g : regions) {
    const std::string core = randomBases(rng, g.refLen);
    series.push_back({kPad + core + kPad, haplotypes(rng, core, g.count)});
  }
  for (const char* form : {"base-ar", "sse2-ar", "sse4-ar"}) {
    if (!engineSupported(form)) continue;
    auto e = columnEngine(form, 1);
    int32_t mode = 0;
    for (const auto& [ref, haps] : series) {
      size_t maxLen = 0;
      for (auto& h : haps) maxLen = std::max(maxLen, h.size());
      mode = (mode + 1) % 4;
      e->setReference(ref.data(), ref.size(), maxLen, p, mode);
      for (size_t k = 0; k < haps.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << form << " reference of " << ref.size() << " mode " << mode
                                          << " haplotype " << k);
        const int32_t split = k % 2 ? -1 : int32_t(haps[k].size() / 2);
        ASSERT_EQ(kept(*e, haps[k], split), plain(ref, haps[k], p, mode));
        // A plain alignment of another size on the same engine in between.
        const std::string& other = series[k % 2 ? 0 : 2].first;
        Cigar c;
        SWResult r(&c);
        e->align(r, other.data(), other.size(), haps[k].data(), haps[k].size(), p, mode);
        ASSERT_EQ((Outcome{cigarToString(c), r.score, r.offset, r.refEnd, r.altEnd}), plain(other, haps[k], p, mode));
      }
    }
  }
}

// Every engine by name, the marked aligner and the kept-reference path under
// every stitch setting against the reference engine, and every result
// against an independent Gotoh recurrence and a re-scoring of its CIGAR.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/error.h"

using namespace SMITHWATERMAN;

namespace {

struct Scoring {
  const char* name;
  int32_t match, mismatch, gapOpen, gapExtend;
};

// The default set, the callers' sets, gap open equal to gap extend (once
// with gaps so cheap that insertions, deletions and the diagonal tie all
// the time), one where opening is cheaper than extending, and scores beyond
// 16 bits.
const Scoring kScorings[] = {
    {"default", 200, -150, -260, -11}, {"dangling", 25, -50, -110, -6}, {"somatic", 10, -15, -30, -5},
    {"longread", 1, -4, -6, -1},       {"flatgap", 1, -2, -3, -3},      {"ties", 1, -100, -1, -1},
    {"cheapopen", 3, -2, -1, -4},      {"wide", 40000, -50000, -70000, -3000},
};
// The sets the callers use, for the long pairs and series.
const Scoring kCallerScorings[] = {
    {"default", 200, -150, -260, -11}, {"dangling", 25, -50, -110, -6}, {"somatic", 10, -15, -30, -5},
    {"longread", 1, -4, -6, -1},
};

const char* kEngineNames[] = {"orig", "base-ra", "base-ar", "sse2-ra", "sse2-ar", "sse4-ra", "sse4-ar"};

bool columnWise(const std::string& name) { return name.size() > 3 && name.compare(name.size() - 3, 3, "-ar") == 0; }

// A column-wise engine with an explicit stitch setting (the `stitch`
// environment is read once per process).
std::unique_ptr<SWEngine> columnEngine(const std::string& name, int32_t stitch) {
  if (name == "sse4-ar") return std::make_unique<SWEngineARSSE4>(stitch);
  if (name == "sse2-ar") return std::make_unique<SWEngineARSSE2>(stitch);
  return std::make_unique<SWEngineAR>(stitch);
}

struct Outcome {
  std::string cigar;
  int32_t score, offset, refEnd, altEnd;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.cigar << " score " << o.score << " offset " << o.offset << " end (" << o.refEnd << ","
            << o.altEnd << ")";
}

Outcome run(SWEngine& engine, const std::string& ref, const std::string& alt, const SWParameters& p, int32_t mode) {
  Cigar cigar;
  SWResult r(&cigar);
  engine.align(r, ref.data(), static_cast<int32_t>(ref.size()), alt.data(), static_cast<int32_t>(alt.size()), p, mode);
  return {cigarToString(cigar), r.score, r.offset, r.refEnd, r.altEnd};
}

// Plain three-state Gotoh recurrence with 64-bit scores: the optimal score
// of each end-handling mode, and how many distinct end cells reach it.
int64_t gotohScore(const std::string& ref, const std::string& alt, const SWParameters& p, int32_t mode,
                   int* bestEnds = nullptr) {
  const int64_t NEG = INT64_MIN / 4;
  const size_t R = ref.size(), A = alt.size();
  const bool global = mode == SW_GLOBAL || mode == SW_GLOBAL_ALT;
  std::vector<std::vector<int64_t>> H(R + 1, std::vector<int64_t>(A + 1, 0)), E = H, F = H;
  for (size_t i = 0; i <= R; ++i)
    for (size_t j = 0; j <= A; ++j) {
      E[i][j] = F[i][j] = NEG;
      if (i == 0 && j == 0) continue;
      if (i == 0 || j == 0) {
        size_t k = i + j;
        H[i][j] = global ? p.gapOpen + int64_t(k - 1) * p.gapExtend : 0;
        continue;
      }
      auto symbol = [](char b) { return b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : 4; };
      int64_t s = p.w_matrix ? p.w_matrix[symbol(ref[i - 1]) * 5 + symbol(alt[j - 1])]
                             : ref[i - 1] == alt[j - 1] ? p.match : p.mismatch;
      E[i][j] = std::max(E[i - 1][j] + p.gapExtend, H[i - 1][j] + p.gapOpen);  // deletion
      F[i][j] = std::max(F[i][j - 1] + p.gapExtend, H[i][j - 1] + p.gapOpen);  // insertion
      H[i][j] = std::max({H[i - 1][j - 1] + s, E[i][j], F[i][j]});
      if (mode == SW_LOCAL) H[i][j] = std::max<int64_t>(H[i][j], 0);
    }
  // The cells where an alignment of the mode may end.
  std::vector<std::pair<size_t, size_t>> ends;
  if (mode == SW_GLOBAL) {
    ends.push_back({R, A});
  } else if (mode == SW_LOCAL) {
    for (size_t i = 0; i <= R; ++i)
      for (size_t j = 0; j <= A; ++j) ends.push_back({i, j});
  } else {
    for (size_t i = 0; i <= R; ++i) ends.push_back({i, A});
    if (mode != SW_GLOBAL_ALT)
      for (size_t j = 0; j < A; ++j) ends.push_back({R, j});
  }
  int64_t best = NEG;
  for (auto [i, j] : ends) best = std::max(best, H[i][j]);
  if (bestEnds) {
    *bestEnds = 0;
    for (auto [i, j] : ends) *bestEnds += H[i][j] == best;
  }
  return best;
}

// The score of a CIGAR placed at `offset`; checks that it spans what its
// mode says.  Returns false with a message when it does not.
::testing::AssertionResult rescores(const std::string& ref, const std::string& alt, const SWParameters& p,
                                    int32_t mode, const Outcome& o) {
  Cigar cigar(o.cigar);
  if (cigar.empty()) return ::testing::AssertionFailure() << "empty or unparsable CIGAR " << o.cigar;
  int64_t score = 0;
  int64_t r = o.offset, a = 0;
  for (size_t k = 0; k < cigar.size(); ++k) {
    const uint32_t op = Cigar::getOp(cigar[k]);
    const int64_t L = Cigar::getLength(cigar[k]);
    if (k > 0 && Cigar::getOp(cigar[k - 1]) == op) return ::testing::AssertionFailure() << "unmerged " << o.cigar;
    if (op == CIGAR_M) {
      for (int64_t t = 0; t < L; ++t, ++r, ++a) {
        if (r < 0 || r >= int64_t(ref.size())) {
          if (mode != SW_COUNT_ENDS) return ::testing::AssertionFailure() << "M outside the reference";
          continue;
        }
        score += ref[r] == alt[a] ? p.match : p.mismatch;
      }
    } else if (op == CIGAR_I || op == CIGAR_D) {
      score += p.gapOpen + (L - 1) * p.gapExtend;
      (op == CIGAR_I ? a : r) += L;
    } else if (op == CIGAR_S) {
      if (mode != SW_CLIP_ENDS && mode != SW_LOCAL) return ::testing::AssertionFailure() << "clip in mode " << mode;
      if (k != 0 && k != cigar.size() - 1) return ::testing::AssertionFailure() << "inner clip " << o.cigar;
      a += L;
    } else {
      return ::testing::AssertionFailure() << "operator " << op;
    }
  }
  if (a != int64_t(alt.size())) return ::testing::AssertionFailure() << o.cigar << " spans " << a << " alternate bases";
  if (mode == SW_GLOBAL && (o.offset != 0 || r != int64_t(ref.size())))
    return ::testing::AssertionFailure() << "global CIGAR " << o.cigar << " does not span the reference";
  if (mode == SW_GLOBAL_ALT && o.offset != 0) return ::testing::AssertionFailure() << "offset " << o.offset;
  if ((mode == SW_GLOBAL || mode == SW_GLOBAL_ALT || mode == SW_CLIP_ENDS || mode == SW_LOCAL) && r != o.refEnd)
    return ::testing::AssertionFailure() << "ends at reference " << r << ", refEnd " << o.refEnd;
  // Counted overhangs score nothing; other modes re-score exactly.
  if (mode != SW_COUNT_ENDS && score != o.score)
    return ::testing::AssertionFailure() << o.cigar << " re-scores to " << score << ", reported " << o.score;
  return ::testing::AssertionSuccess();
}

// Bases with homopolymer and short tandem repeat stretches, so that indels
// land in repeats.
std::string randomBases(std::mt19937& rng, size_t n, bool withN) {
  static const char kBases[] = "ACGTN";
  std::string s;
  while (s.size() < n) {
    int kind = rng() % 6;
    if (kind == 0) {
      s.append(1 + rng() % 12, kBases[rng() % 4]);
    } else if (kind == 1) {
      std::string unit;
      for (size_t u = 1 + rng() % 4; u > 0; --u) unit += kBases[rng() % 4];
      for (size_t t = 2 + rng() % 6; t > 0; --t) s += unit;
    } else {
      s += kBases[withN && rng() % 50 == 0 ? 4 : rng() % 4];
    }
  }
  s.resize(n);
  return s;
}

std::string mutate(std::mt19937& rng, const std::string& ref) {
  std::string s = ref;
  for (int events = 1 + rng() % 4; events > 0 && !s.empty(); --events) {
    size_t pos = rng() % s.size();
    switch (rng() % 3) {
      case 0:
        s[pos] = "ACGT"[rng() % 4];
        break;
      case 1:
        s.erase(pos, 1 + rng() % 60);
        break;
      default:
        s.insert(pos, randomBases(rng, 1 + rng() % 60, false));
        break;
    }
  }
  if (s.empty()) s = "A";
  return s;
}

// One reference and the alternates aligned to it in order; hints are the
// split hints of the kept-reference path (-1: none).  A pair is a series of
// one.  `tie` rows must pass a tie the reference engine resolves (checked:
// the marked aligner flags it, or several end cells reach the best score),
// so that they keep testing what they claim.
struct Series {
  std::string what;
  std::string ref;
  std::vector<std::string> alts;
  std::vector<int32_t> hints;
  bool tie = false;
};

Series pair(std::string what, std::string ref, std::string alt, bool tie = false) {
  return {std::move(what), std::move(ref), {std::move(alt)}, {-1}, tie};
}

std::vector<Series> randomSeries(uint32_t seed, int count, size_t maxLen) {
  std::mt19937 rng(seed);
  std::vector<Series> out;
  for (int k = 0; k < count; ++k) {
    const size_t refLen = 1 + rng() % maxLen;
    std::string ref = randomBases(rng, refLen, true), alt;
    if (rng() % 4 == 0) {
      alt = randomBases(rng, 1 + rng() % maxLen, true);
    } else {
      alt = mutate(rng, ref);
      if (rng() % 3 == 0) alt = alt.substr(rng() % alt.size());  // overhangs
      if (rng() % 3 == 0) alt = alt.substr(0, 1 + rng() % alt.size());
    }
    out.push_back(pair("random " + std::to_string(k), ref, alt));
  }
  return out;
}

// Pairs built to break vector blocks, tie rules and end rules.
std::vector<Series> adversarialSeries() {
  const std::string bases = "ACGTTGCAAGGCTTACCGATGCATGCAAGTTTGACCAG";
  std::vector<Series> out = {
      pair("identical", bases, bases),
      pair("identical, one base", "G", "G"),
      pair("unrelated", "CCCCCCCCCCCCCCCCCCCCCC", "GAGAGAGATTTTGAGA"),
      pair("unrelated, reversed", "ACGTTGCA", "TGCAACGT"),
      pair("insertion against deletion", "A", "C", true),
      pair("insertion against deletion, longer", "ACGT", "TGCA", true),
      pair("diagonal against gap", "AA", "A", true),
      pair("deletion in a homopolymer", "GATTTACA", "GATTACA", true),
      pair("insertion in a homopolymer", "GATTACA", "GATTTACA", true),
      pair("deletion in a dinucleotide repeat", "CCACACACACGG", "CCACACACGG", true),
      pair("insertion in a trinucleotide repeat", "TTCAGCAGCAGTT", "TTCAGCAGCAGCAGTT", true),
      pair("last-column tie", "AAA", "A", true),
      pair("last-column tie, repeat", "ACGACGACG", "ACG", true),
      pair("bottom-row tie", "A", "AAA", true),
      pair("bottom-row tie, repeat", "ACG", "ACGACGACG", true),
      pair("last column against bottom row", "ACTT", "TTAC", true),
      pair("last column against bottom row, longer", "ACGTACCCGGTT", "CCGGTTACGTAC", true),
      pair("nothing above zero", "CCCCCCC", "GGGGGGG"),
      pair("N only", "NNNNNNNN", "NNNN"),
      pair("padded substitution", "NNNNACGTNNNN", "NNNNACCTNNNN"),
      // Ends in a gap before the first aligned base in counted-overhang mode.
      pair("leading gap, counted overhang", "TTTTTTTTTTTTACGTACGTGG", "CCCCCCCCCCCCCACGTACGT"),
  };
  // Inner lengths around the eight lanes of a block: every sequence length
  // is an inner length for one orientation or the other.
  for (int n : {1, 7, 8, 9, 16}) {
    const std::string a(n, 'A'), c(n, 'C'), head = bases.substr(0, n);
    std::string snp = head;
    snp[n - 1] = snp[n - 1] == 'A' ? 'C' : 'A';
    const std::string len = " length " + std::to_string(n);
    out.push_back(pair("identical" + len, head, head));
    out.push_back(pair("unrelated" + len, a, c));
    out.push_back(pair("last base differs" + len, head, snp));
    out.push_back(pair("reference around the alternate" + len, "GT" + head + "TTTACG", head));
    out.push_back(pair("alternate around the reference" + len, head, "GT" + head + "TTTACG"));
    out.push_back(pair("deletion between runs" + len, a + "C" + a, a + a, true));
    out.push_back(pair("clipped tail" + len, c + "ACGT", c));
  }
  return out;
}

// Haplotypes of one region as the assemblers produce them: the reference
// with one event (sometimes two) each, SNPs and indels of 1-60 bases in
// repeats, sorted and padded with ten N.  Hints as cigarsForHaplotypes gives
// them (where the suffix shared with the next one begins), or anywhere.
Series haplotypeSeries(uint32_t seed, int count, size_t coreLen, bool randomHints) {
  std::mt19937 rng(seed);
  const std::string pad = "NNNNNNNNNN";
  const std::string core = randomBases(rng, coreLen, false);
  std::vector<std::string> haps = {core};
  while (int(haps.size()) < count) {
    std::string h = core;
    for (int e = rng() % 4 == 0 ? 2 : 1; e > 0; --e) {
      const size_t pos = rng() % h.size();
      switch (rng() % 3) {
        case 0: h[pos] = h[pos] == 'A' ? 'G' : 'A'; break;
        case 1: h.erase(pos, 1 + rng() % 60); break;
        default: h.insert(pos, std::string(1 + rng() % 12, h[pos])); break;  // a longer run
      }
      if (h.empty()) h = "A";
    }
    haps.push_back(h);
  }
  std::sort(haps.begin(), haps.end());
  Series s{"haplotypes seed " + std::to_string(seed) + (randomHints ? ", random hints" : ", suffix hints"),
           pad + core + pad, {}, {}};
  for (size_t k = 0; k < haps.size(); ++k) {
    int32_t hint = -1;
    const std::string& a = haps[k];
    if (randomHints) {
      const int32_t L = int32_t(a.size() + 2 * pad.size());
      const int32_t choices[] = {-1, 0, 1, L / 2, L - 1, L, L + 7, int32_t(rng() % (L + 1))};
      hint = choices[rng() % 8];
    } else if (k + 1 < haps.size()) {
      const std::string& b = haps[k + 1];
      size_t t = 0;
      while (t < a.size() && t < b.size() && a[a.size() - 1 - t] == b[b.size() - 1 - t]) ++t;
      hint = int32_t(a.size() - t + pad.size() + 1);
    }
    s.alts.push_back(pad + a + pad);
    s.hints.push_back(hint);
  }
  return s;
}

// Everything whose results must equal the reference engine's: every engine
// by name through `align`, the marked aligner (modes 0-3), and every engine
// through setReference / alignToReference, the calls of SWMultipleAlignment,
// the column-wise ones under stitch 0, 1 and 2.
struct Subjects {
  std::vector<std::unique_ptr<SWEngine>> plain;
  std::vector<std::pair<std::string, std::unique_ptr<SWEngine>>> kept;

  Subjects() {
    for (const char* name : kEngineNames) {
      if (!engineSupported(name)) continue;
      plain.push_back(makeEngine(name));
      if (!columnWise(name)) {
        kept.push_back({std::string(name) + " kept", makeEngine(name)});
        continue;
      }
      for (int32_t stitch : {0, 1, 2})
        kept.push_back({std::string(name) + " kept, stitch " + std::to_string(stitch), columnEngine(name, stitch)});
    }
  }
};

Outcome markedRun(const std::string& ref, const std::string& alt, const SWParameters& p, int32_t mode, bool* tie) {
  Cigar cigar;
  SWResult r(&cigar);
  align(mode, r, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()), p);
  if (tie) *tie = r.tieFlag != 0;
  return {cigarToString(cigar), r.score, r.offset, r.refEnd, r.altEnd};
}

Outcome keptRun(SWEngine& e, const std::string& alt, int32_t hint) {
  Cigar cigar;
  SWResult r(&cigar);
  e.alignToReference(alt.data(), int32_t(alt.size()), r, hint);
  return {cigarToString(cigar), r.score, r.offset, r.refEnd, r.altEnd};
}

template <size_t N>
void compareAll(const std::vector<Series>& series, const Scoring (&scorings)[N], uint32_t seed) {
  SWEngineOrig orig;
  Subjects subjects;
  std::vector<bool> tieSeen(series.size(), false);
  for (const Scoring& s : scorings) {
    SWParameters p(s.match, s.mismatch, s.gapOpen, s.gapExtend);
    for (int32_t mode = 0; mode <= 4; ++mode) {
      for (size_t k = 0; k < series.size(); ++k) {
        const Series& sr = series[k];
        size_t longest = 0;
        for (const auto& a : sr.alts) longest = std::max(longest, a.size());
        for (auto& [name, e] : subjects.kept) e->setReference(sr.ref.data(), int32_t(sr.ref.size()), int32_t(longest), p, mode);
        for (size_t t = 0; t < sr.alts.size(); ++t) {
          const std::string& alt = sr.alts[t];
          SCOPED_TRACE(::testing::Message() << "seed " << seed << " series '" << sr.what << "' alternate " << t
                                            << " hint " << sr.hints[t] << " scoring " << s.name << " mode " << mode
                                            << "\n  ref " << sr.ref.substr(0, 100) << "\n  alt " << alt.substr(0, 100));
          const Outcome want = run(orig, sr.ref, alt, p, mode);
          int bestEnds = 0;
          ASSERT_EQ(want.score, gotohScore(sr.ref, alt, p, mode, &bestEnds));
          // With opening cheaper than extending, a gap re-opened next to
          // itself merges into one CIGAR element that no longer re-scores.
          if (s.gapOpen <= s.gapExtend) {
            ASSERT_TRUE(rescores(sr.ref, alt, p, mode, want));
          }
          for (auto& e : subjects.plain) ASSERT_EQ(run(*e, sr.ref, alt, p, mode), want) << e->name();
          if (mode <= SW_COUNT_ENDS) {
            bool tie = false;
            ASSERT_EQ(markedRun(sr.ref, alt, p, mode, &tie), want) << "marked aligner";
            if (tie || (mode != SW_LOCAL && bestEnds > 1)) tieSeen[k] = true;
          }
          for (auto& [name, e] : subjects.kept) ASSERT_EQ(keptRun(*e, alt, sr.hints[t]), want) << name;
        }
      }
    }
  }
  for (size_t k = 0; k < series.size(); ++k) {
    if (series[k].tie) {
      EXPECT_TRUE(tieSeen[k]) << "'" << series[k].what << "' never passes a tie";
    }
  }
}

}  // namespace

TEST(SWAgreement, AdversarialPairs) { compareAll(adversarialSeries(), kScorings, 0); }

TEST(SWAgreement, RandomShortPairs) {
  for (uint32_t seed : {1u, 2u, 3u}) compareAll(randomSeries(seed, 60, 40), kScorings, seed);
}

TEST(SWAgreement, RandomLongPairs) {
  for (uint32_t seed : {11u, 12u}) compareAll(randomSeries(seed, 6, 1000), kCallerScorings, seed);
}

// 16 to 64 haplotypes of one region against the padded window, in sorted
// order as the CIGAR utilities align them.
TEST(SWAgreement, HaplotypeSeries) {
  const struct {
    uint32_t seed;
    int count;
    size_t coreLen;
  } rows[] = {{41, 16, 120}, {42, 33, 200}, {43, 64, 160}};
  for (const auto& row : rows)
    for (bool randomHints : {false, true})
      compareAll({haplotypeSeries(row.seed, row.count, row.coreLen, randomHints)}, kCallerScorings, row.seed);
}

// Mode 4 with nothing scoring above zero: an empty alignment, the whole
// alternate clipped, everywhere.
TEST(SWAgreement, LocalWithNothingAboveZero) {
  SWParameters p(1, -4, -6, -1);
  Subjects subjects;
  for (const auto& [ref, alt] : {std::pair<std::string, std::string>{"CCCCCCC", "GGGGGGG"}, {"A", "C"},
                                 {"AAAAAAAAAAAAAAAAAA", "TTTTTTTTT"}}) {
    const Outcome want{std::to_string(alt.size()) + "S", 0, 0, 0, 0};
    SWEngineOrig orig;
    EXPECT_EQ(run(orig, ref, alt, p, SW_LOCAL), want);
    for (auto& e : subjects.plain) EXPECT_EQ(run(*e, ref, alt, p, SW_LOCAL), want) << e->name();
    for (auto& [name, e] : subjects.kept) {
      e->setReference(ref.data(), int32_t(ref.size()), int32_t(alt.size()), p, SW_LOCAL);
      EXPECT_EQ(keptRun(*e, alt, -1), want) << name;
    }
  }
}

// The differences the engines are allowed, one row each, for every subject.
// The reference engine and the marked aligner compare bytes; the profile
// engines compare symbols (anything but ACGT is N), the row-wise ones fold
// the reference's case, the column-wise ones the alternate's, and the
// column-wise ones read a substitution matrix with the alternate's symbol
// as the row.  (Counted overhangs after a gap and ties between distinct
// ends are resolved alike everywhere, so they are rows of the tables
// above.)  Scores worked by hand: match 1, mismatch -4, gaps -6/-1, global.
TEST(SWAgreement, AllowedDifferences) {
  static const int32_t asymmetric[25] = {
      5, 3, -4, -4, 0,  // reference A against alternate C scores 3 ...
      -3, 5, -4, -4, 0,  // ... the other way round -3
      -4, -4, 5, -4, 0,  //
      -4, -4, -4, 5, 0,  //
      0, 0, 0, 0, 0,
  };
  const struct Row {
    const char* what;
    const char* ref;
    const char* alt;
    const int32_t* matrix;
    int32_t orig, rowWise, columnWise;
  } rows[] = {
      {"ambiguity code R in both", "ACRTA", "ACRTA", nullptr, 5, 0, 0},
      {"lower-case reference base", "ACaTA", "ACATA", nullptr, 0, 5, 0},
      {"lower-case alternate base", "ACATA", "ACaTA", nullptr, 0, 0, 5},
      {"asymmetric substitution matrix", "GAG", "GCG", asymmetric, 13, 13, 7},
  };
  Subjects subjects;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SWParameters p(1, -4, -6, -1);
    if (row.matrix) p.gapOpen = -8, p.gapExtend = -2, p.w_matrix = row.matrix;
    auto expected = [&](const std::string& name) {
      return name.rfind("orig", 0) == 0 ? row.orig : columnWise(name.substr(0, 7)) ? row.columnWise : row.rowWise;
    };
    SWEngineOrig orig;
    EXPECT_EQ(run(orig, row.ref, row.alt, p, SW_GLOBAL).score, row.orig);
    EXPECT_EQ(markedRun(row.ref, row.alt, p, SW_GLOBAL, nullptr).score, row.orig) << "marked aligner";
    for (auto& e : subjects.plain) EXPECT_EQ(run(*e, row.ref, row.alt, p, SW_GLOBAL).score, expected(e->name())) << e->name();
    for (auto& [name, e] : subjects.kept) {
      e->setReference(row.ref, int32_t(strlen(row.ref)), int32_t(strlen(row.alt)), p, SW_GLOBAL);
      EXPECT_EQ(keptRun(*e, row.alt, -1).score, expected(name)) << name;
    }
  }
}

// A symmetric substitution matrix (transitions cost less than transversions,
// N scores 0) gives the same alignment in both orientations.
TEST(SWAgreement, SymmetricMatrix) {
  static const int32_t matrix[25] = {
      5, -4, -1, -4, 0,  //
      -4, 5, -4, -1, 0,  //
      -1, -4, 5, -4, 0,  //
      -4, -1, -4, 5, 0,  //
      0, 0, 0, 0, 0,
  };
  SWParameters p(0, 0, -8, -2);
  p.w_matrix = matrix;
  SWEngineOrig orig;
  Subjects subjects;
  for (uint32_t seed : {21u, 22u}) {
    const auto series = randomSeries(seed, 40, 120);
    for (int32_t mode = 0; mode <= 4; ++mode)
      for (const Series& sr : series) {
        const std::string& alt = sr.alts[0];
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " " << sr.what << " mode " << mode);
        const Outcome want = run(orig, sr.ref, alt, p, mode);
        ASSERT_EQ(want.score, gotohScore(sr.ref, alt, p, mode));
        for (auto& e : subjects.plain) ASSERT_EQ(run(*e, sr.ref, alt, p, mode), want) << e->name();
        for (auto& [name, e] : subjects.kept) {
          e->setReference(sr.ref.data(), int32_t(sr.ref.size()), int32_t(alt.size()), p, mode);
          ASSERT_EQ(keptRun(*e, alt, -1), want) << name;
        }
      }
  }
}

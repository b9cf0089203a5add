// Every engine against the reference engine, and every result against an
// independent Gotoh recurrence and a re-scoring of its CIGAR.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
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

// The default set, the callers' sets, gap open equal to gap extend, one
// where opening is cheaper than extending, and scores beyond 16 bits.
const Scoring kScorings[] = {
    {"default", 200, -150, -260, -11}, {"dangling", 25, -50, -110, -6}, {"somatic", 10, -15, -30, -5},
    {"longread", 1, -4, -6, -1},       {"flatgap", 1, -2, -3, -3},      {"cheapopen", 3, -2, -1, -4},
    {"wide", 40000, -50000, -70000, -3000},
};

const char* kEngineNames[] = {"base-ra", "base-ar", "sse2-ra", "sse2-ar", "sse4-ra", "sse4-ar"};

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
// of each end-handling mode.
int64_t gotohScore(const std::string& ref, const std::string& alt, const SWParameters& p, int32_t mode) {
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
  int64_t best = NEG;
  switch (mode) {
    case SW_GLOBAL:
      return H[R][A];
    case SW_LOCAL:
      for (auto& row : H)
        for (int64_t v : row) best = std::max(best, v);
      return best;
    default:
      for (size_t i = 0; i <= R; ++i) best = std::max(best, H[i][A]);
      if (mode != SW_GLOBAL_ALT)
        for (size_t j = 0; j <= A; ++j) best = std::max(best, H[R][j]);
      return best;
  }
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

struct Pair {
  std::string ref, alt;
};

std::vector<Pair> randomPairs(uint32_t seed, int count, size_t maxLen) {
  std::mt19937 rng(seed);
  std::vector<Pair> pairs;
  for (int k = 0; k < count; ++k) {
    size_t refLen = 1 + rng() % maxLen;
    std::string ref = randomBases(rng, refLen, true);
    std::string alt;
    if (rng() % 4 == 0) {
      alt = randomBases(rng, 1 + rng() % maxLen, true);
    } else {
      alt = mutate(rng, ref);
      if (rng() % 3 == 0) alt = alt.substr(rng() % alt.size());  // overhangs
      if (rng() % 3 == 0) alt = alt.substr(0, 1 + rng() % alt.size());
    }
    pairs.push_back({ref, alt});
  }
  return pairs;
}

// Adversarial pairs: inner lengths around the vector width, identical and
// unrelated sequences, ties, nothing scoring above zero.
std::vector<Pair> adversarialPairs() {
  std::vector<Pair> pairs = {
      {"A", "A"},         {"A", "C"},          {"ACGTACG", "ACGTACG"}, {"ACGTACGT", "ACGAACGT"},
      {"ACGTACGTA", "ACGTAGTA"}, {"ACGTACGTACGTACGT", "ACGTACGTACGTACGT"},
      {"AAAAAAAA", "AAAA"},  {"AAAA", "AAAAAAAA"},  {"ACACACACAC", "ACACAC"}, {"CCCCCCC", "GGGGGGG"},
      {"ACGT", "TGCA"},   {"ATATATATATATATATAT", "TATATATATA"}, {"GATTACA", "GATACA"},
      {"GATTACA", "GATTTACA"}, {"NNNNACGTNNNN", "NNNNACCTNNNN"}, {"AC", "CA"}, {"ACGTTGCA", "TGCAACGT"},
  };
  for (int n : {1, 7, 8, 9, 16, 17}) {
    std::string a(n, 'A'), c(n, 'C');
    pairs.push_back({a, c});
    pairs.push_back({a + "C" + a, a + a});
    pairs.push_back({c + "ACGT", c});
    pairs.push_back({"GT" + c, c + "GT"});
  }
  return pairs;
}

void compareAll(const std::vector<Pair>& pairs, const char* what, uint32_t seed) {
  SWEngineOrig orig;
  std::vector<std::unique_ptr<SWEngine>> engines;
  for (const char* name : kEngineNames)
    if (engineSupported(name)) engines.push_back(makeEngine(name));
  for (const Scoring& s : kScorings) {
    SWParameters p(s.match, s.mismatch, s.gapOpen, s.gapExtend);
    for (int32_t mode = 0; mode <= 4; ++mode) {
      for (size_t k = 0; k < pairs.size(); ++k) {
        const Pair& pr = pairs[k];
        SCOPED_TRACE(::testing::Message() << what << " seed " << seed << " pair " << k << " scoring " << s.name
                                          << " mode " << mode << " ref " << pr.ref.substr(0, 80) << " alt "
                                          << pr.alt.substr(0, 80));
        Outcome want = run(orig, pr.ref, pr.alt, p, mode);
        ASSERT_EQ(want.score, gotohScore(pr.ref, pr.alt, p, mode));
        // With opening cheaper than extending, a gap re-opened next to itself
        // merges into one CIGAR element that no longer re-scores.
        if (s.gapOpen <= s.gapExtend) ASSERT_TRUE(rescores(pr.ref, pr.alt, p, mode, want));
        for (auto& e : engines) ASSERT_EQ(run(*e, pr.ref, pr.alt, p, mode), want) << e->name();
      }
    }
  }
}

}  // namespace

TEST(SWEngines, AdversarialPairsAgreeWithReferenceEngine) { compareAll(adversarialPairs(), "adversarial", 0); }

TEST(SWEngines, RandomShortPairsAgreeWithReferenceEngine) {
  for (uint32_t seed : {1u, 2u, 3u}) compareAll(randomPairs(seed, 60, 40), "short", seed);
}

TEST(SWEngines, RandomLongPairsAgreeWithReferenceEngine) {
  for (uint32_t seed : {11u, 12u}) compareAll(randomPairs(seed, 6, 1000), "long", seed);
}

// A symmetric substitution matrix (transitions cost less than transversions,
// N scores 0) gives the same alignment in both orientations.
TEST(SWEngines, SymmetricMatrixAgreesWithReferenceEngine) {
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
  for (uint32_t seed : {21u, 22u}) {
    auto pairs = randomPairs(seed, 40, 120);
    for (const char* name : kEngineNames) {
      if (!engineSupported(name)) continue;
      auto e = makeEngine(name);
      for (int32_t mode = 0; mode <= 4; ++mode)
        for (size_t k = 0; k < pairs.size(); ++k) {
          Outcome want = run(orig, pairs[k].ref, pairs[k].alt, p, mode);
          ASSERT_EQ(want.score, gotohScore(pairs[k].ref, pairs[k].alt, p, mode)) << "seed " << seed << " pair " << k;
          ASSERT_EQ(run(*e, pairs[k].ref, pairs[k].alt, p, mode), want)
              << name << " seed " << seed << " pair " << k << " mode " << mode;
        }
    }
  }
}

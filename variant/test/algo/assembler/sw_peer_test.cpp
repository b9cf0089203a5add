// Optimal scores against two independent aligners, parasail and libssw,
// when their libraries are installed (the tests skip otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#if VQ_HAVE_PARASAIL
#include <parasail.h>
#endif
#if VQ_HAVE_SSW
#include <ssw.h>
#endif

#include "algo/assembler/SWEngines.h"
#include "algo/assembler/SmithWaterman.h"

using namespace SMITHWATERMAN;

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
  std::string s;
  while (s.size() < n) {
    if (rng() % 6 == 0) s.append(1 + rng() % 10, "ACGT"[rng() % 4]);
    else s += "ACGTN"[rng() % 50 == 0 ? 4 : rng() % 4];
  }
  s.resize(n);
  return s;
}

struct Pair {
  std::string ref, alt;
};

// A third unrelated pairs, the rest a piece of the reference with one indel
// of up to 30 bases.
std::vector<Pair> peerPairs(uint32_t seed, int count, size_t maxLen) {
  std::mt19937 rng(seed);
  std::vector<Pair> pairs;
  for (int trial = 0; trial < count; ++trial) {
    std::string ref = randomBases(rng, 1 + rng() % maxLen), alt;
    if (rng() % 3 == 0) {
      alt = randomBases(rng, 1 + rng() % maxLen);
    } else {
      alt = ref.substr(rng() % ref.size());
      size_t pos = rng() % alt.size();
      if (rng() % 2) alt.erase(pos, 1 + rng() % 30);
      else alt.insert(pos, randomBases(rng, 1 + rng() % 30));
      if (alt.empty()) alt.push_back('C');
    }
    pairs.push_back({ref, alt});
  }
  return pairs;
}

int32_t ourScore(SWEngine& engine, const Pair& pr, const SWParameters& p, int32_t mode) {
  Cigar cigar;
  SWResult r(&cigar);
  engine.align(r, pr.ref.data(), int32_t(pr.ref.size()), pr.alt.data(), int32_t(pr.alt.size()), p, mode);
  return r.score;
}

}  // namespace

// Modes map to parasail's routines with the alternate as the query and the
// reference as the database: 1 end to end (nw), 2 whole query with free
// database ends (sg_de), 0 and 3 free ends on both (sg), 4 local (sw).
// Gap penalties are positive there; a gap of length k costs open + (k - 1) x
// extend, as here.
TEST(SWPeer, ScoresMatchParasail) {
#if !VQ_HAVE_PARASAIL
  GTEST_SKIP() << "parasail not installed";
#else
  const int32_t sets[][4] = {{200, -150, -260, -11}, {25, -50, -110, -6}, {10, -15, -30, -5}, {1, -4, -6, -1}};
  const auto pairs = peerPairs(99, 150, 300);
  for (const char* name : {"orig", defaultEngineName()}) {
    auto engine = makeEngine(name);
    for (size_t k = 0; k < pairs.size(); ++k) {
      const Pair& pr = pairs[k];
      for (const auto& s : sets) {
        SWParameters p(s[0], s[1], s[2], s[3]);
        parasail_matrix_t* matrix = parasail_matrix_create("ACGTN", s[0], s[1]);
        for (int32_t mode : {SW_CLIP_ENDS, SW_GLOBAL, SW_GLOBAL_ALT, SW_COUNT_ENDS, SW_LOCAL}) {
          auto fn = mode == SW_GLOBAL ? parasail_nw
                    : mode == SW_GLOBAL_ALT ? parasail_sg_de
                    : mode == SW_LOCAL ? parasail_sw
                                       : parasail_sg;
          parasail_result_t* result = fn(pr.alt.data(), int(pr.alt.size()), pr.ref.data(), int(pr.ref.size()),
                                         -p.gapOpen, -p.gapExtend, matrix);
          int want = parasail_result_get_score(result);
          parasail_result_free(result);
          // Here the border cells of the last column and bottom row are ends
          // too (nothing aligned, or the whole alternate as one gap);
          // parasail leaves them out.
          if (mode == SW_CLIP_ENDS || mode == SW_COUNT_ENDS) want = std::max(want, 0);
          if (mode == SW_GLOBAL_ALT) want = std::max<int>(want, p.gapOpen + (int(pr.alt.size()) - 1) * p.gapExtend);
          ASSERT_EQ(ourScore(*engine, pr, p, mode), want) << name << " pair " << k << " mode " << mode << " scoring "
                                                          << s[0] << " ref " << pr.ref << " alt " << pr.alt;
        }
        parasail_matrix_free(matrix);
      }
    }
  }
#endif
}

// libssw keeps 8-bit scores where they fit (16-bit beyond), so only small
// scoring sets suit it; its local score must equal ours in local mode.
TEST(SWPeer, LocalScoresMatchLibssw) {
#if !VQ_HAVE_SSW
  GTEST_SKIP() << "libssw not installed";
#else
  const int32_t match = 1, mismatch = -4, gapOpen = -6, gapExtend = -1;
  int8_t matrix[25];
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) matrix[r * 5 + c] = int8_t(r == c ? match : mismatch);
  auto codes = [](const std::string& s) {
    std::vector<int8_t> v;
    for (char b : s) v.push_back(int8_t(b == 'A' ? 0 : b == 'C' ? 1 : b == 'G' ? 2 : b == 'T' ? 3 : 4));
    return v;
  };
  SWParameters p(match, mismatch, gapOpen, gapExtend);
  // Short pairs keep the scores in 8 bits, long ones pass 255.
  auto pairs = peerPairs(7, 200, 120);
  for (const Pair& pr : peerPairs(8, 40, 1000)) pairs.push_back(pr);
  pairs.push_back({std::string(600, 'A'), std::string(500, 'A')});
  pairs.push_back({"AAAA", "CCCC"});
  int bestSeen = 0;
  for (const char* name : {"orig", defaultEngineName()}) {
    auto engine = makeEngine(name);
    for (size_t k = 0; k < pairs.size(); ++k) {
      const Pair& pr = pairs[k];
      const std::vector<int8_t> alt = codes(pr.alt), ref = codes(pr.ref);
      s_profile* profile = ssw_init(alt.data(), int32_t(alt.size()), matrix, 5, 2);
      s_align* a = ssw_align(profile, ref.data(), int32_t(ref.size()), uint8_t(-gapOpen), uint8_t(-gapExtend), 0, 0,
                             0, 15);
      const int want = a->score1;
      bestSeen = std::max(bestSeen, want);
      align_destroy(a);
      init_destroy(profile);
      ASSERT_EQ(ourScore(*engine, pr, p, SW_LOCAL), want)
          << name << " pair " << k << " ref " << pr.ref << " alt " << pr.alt;
    }
  }
  EXPECT_GT(bestSeen, 255);  // the 16-bit pass was compared too
#endif
}

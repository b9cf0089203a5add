// Phred-quality tables of the pair-HMM: error probabilities per base
// quality and match-to-match transitions per pair of gap qualities.
//
//   const double e = qualToErrorProbTable[q];             // 10^(-q/10)
//   const double mm = matchToMatchTable[matchToMatchIndex(ins, del)];
//
// The tables are constants computed at build time (make_tables.cpp), so any
// thread and any static initialiser may read them.  Each has a float copy
// whose entries are the double entries rounded.
#pragma once

#include <array>
#include <utility>

// Phred values 0..127: the 7 bits a quality keeps once it reaches an engine.
inline constexpr int kQualToErrorProbTableSize = 128;
// Gap qualities 0..254 pair up into a triangle of 255 rows.
inline constexpr int kMatchToMatchRows = 255;
inline constexpr int kMatchToMatchTableSize = kMatchToMatchRows * (kMatchToMatchRows + 1) / 2;

// qualToErrorProbTable[q] = 10^(-q/10).
extern const std::array<double, kQualToErrorProbTableSize> qualToErrorProbTable;
extern const std::array<float, kQualToErrorProbTableSize> qualToErrorProbTableF;

// Entry matchToMatchIndex(a, b) holds 1 - (10^(-a/10) + 10^(-b/10)), the
// probability of staying in the match state; 0 where the two gap
// probabilities reach one (every pair with a quality of 0).
extern const std::array<double, kMatchToMatchTableSize> matchToMatchTable;
extern const std::array<float, kMatchToMatchTableSize> matchToMatchTableF;

// Row hi, column lo of the triangle, for qualities 0..254 in either order.
inline constexpr int matchToMatchIndex(int a, int b) {
  const int lo = a < b ? a : b;
  const int hi = a < b ? b : a;
  return hi * (hi + 1) / 2 + lo;
}

#include "base/math/phred.h"

#include <cmath>

#include "base/math/logspace.h"

std::array<double, kQualToErrorProbTableSize> qualToErrorProbTable;
std::array<float, kQualToErrorProbTableSize> qualToErrorProbTableF;
std::array<double, kMatchToMatchTableSize> matchToMatchTable;
std::array<float, kMatchToMatchTableSize> matchToMatchTableF;

namespace {

// 1 - (10^(-lo/10) + 10^(-hi/10)) for lo <= hi, with the sum taken as
// 10^(-lo/10) * (1 + 10^(-(hi-lo)/10)) in log10 space.  Past a difference of
// 80 the second term is below double resolution of the first and is left out.
double matchToMatch(int lo, int hi) {
  double exponent = -lo / 10.0;
  if (hi - lo <= 80) exponent += std::log10(1.0 + pow10(-(hi - lo) / 10.0));
  const double u = pow10(exponent);
  if (u >= 1.0) return 0.0;
  return pow10(kLog10OfE * std::log(1.0 - u));
}

// Runs after the definitions above (same translation unit, declaration order).
const bool kPhredTablesBuilt = [] {
  for (int q = 0; q < kQualToErrorProbTableSize; ++q) {
    qualToErrorProbTable[q] = pow10(-q / 10.0);
    qualToErrorProbTableF[q] = static_cast<float>(qualToErrorProbTable[q]);
  }
  for (int hi = 0; hi < kMatchToMatchRows; ++hi) {
    for (int lo = 0; lo <= hi; ++lo) {
      const int i = matchToMatchIndex(lo, hi);
      matchToMatchTable[i] = matchToMatch(lo, hi);
      matchToMatchTableF[i] = static_cast<float>(matchToMatchTable[i]);
    }
  }
  return true;
}();

}  // namespace

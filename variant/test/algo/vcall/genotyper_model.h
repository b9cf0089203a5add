// The Genotyper's SNP model written out directly in double precision, for
// tests that check the table and the PLs it leads to.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace genotyper_model {

// log10 P(base b observed | fragment base f) at quality q (bases 0..3).
inline double observed(int q, int b, int f) {
  return b == f ? std::log10(1 - std::pow(10.0, -q / 10.0)) : -q / 10.0 - std::log10(3.0);
}

// log10 P(fragment base f | true allele a): a PCR error of 1e-4 for
// diploids, none otherwise.
inline double pcr(int ploidy, int a, int f) {
  if (ploidy == 2) return a == f ? std::log10(1 - 1e-4) : std::log10(1e-4 / 3);
  return a == f ? 0.0 : -std::numeric_limits<double>::infinity();
}

// log10 likelihood of the genotype with copies n[0..3] of A, C, G, T given
// S(a), the probability of the evidence under each allele.
inline double genotype(const int n[4], const double S[4], int ploidy) {
  return std::log10(n[0] * S[0] + n[1] * S[1] + n[2] * S[2] + n[3] * S[3]) - std::log10(double(ploidy));
}

// One read's base b at quality q.
inline void singleS(int ploidy, int q, int b, double S[4]) {
  for (int a = 0; a < 4; ++a) {
    S[a] = 0;
    for (int f = 0; f < 4; ++f) S[a] += std::pow(10.0, pcr(ploidy, a, f) + observed(q, b, f));
  }
}

// Two mates of one fragment (diploid); a quality of 0 leaves its base out.
inline void pairS(int q1, int b1, int q2, int b2, double S[4]) {
  for (int a = 0; a < 4; ++a) {
    S[a] = 0;
    for (int f = 0; f < 4; ++f)
      S[a] +=
          std::pow(10.0, pcr(2, a, f) + (q1 > 0 ? observed(q1, b1, f) : 0.0) + (q2 > 0 ? observed(q2, b2, f) : 0.0));
  }
}

}  // namespace genotyper_model

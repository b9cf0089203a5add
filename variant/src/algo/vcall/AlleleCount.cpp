#include "algo/vcall/AlleleCount.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

namespace {

// C(n, k) in integers; the genotype counts of real sites stay far below the
// 64-bit range.
int64_t binomial(int n, int k) {
  if (k < 0 || k > n) return 0;
  if (k > n - k) k = n - k;
  int64_t value = 1;
  for (int i = 1; i <= k; ++i) value = value * (n - k + i) / i;
  return value;
}

}  // namespace

AlleleCount::AlleleCount(int nAlts, int ploidy) : counts(nAlts + 1, 0) { reset(ploidy); }

void AlleleCount::reset(int ploidy) {
  std::fill(counts.begin(), counts.end(), 0);
  counts[0] = ploidy;
  total = ploidy;
  index = ploidy == 0 ? -1 : 0;
}

void AlleleCount::next() {
  const int last = static_cast<int>(counts.size()) - 1;
  if (counts[0] > 0 && last >= 1) {
    --counts[0];
    ++counts[1];
    ++index;
    return;
  }
  int i = 1;
  while (i <= last && counts[i] == 0) ++i;
  if (i >= last) {
    // Every copy sits on the last allele (or there is no ALT): that was the
    // final genotype.
    counts[last] = 0;
    index = -1;
    return;
  }
  counts[0] = counts[i] - 1;
  counts[i] = 0;
  ++counts[i + 1];
  ++index;
}

void AlleleCount::set(int allele, int c) {
  assert(c >= 0 && "c >= 0");
  counts[allele] = c;
  index = -1;
}

void AlleleCount::recalc() {
  total = 0;
  for (int c : counts) total += c;
  if (total == 0) return;
  // With the copies listed as sorted alleles a_1 <= ... <= a_P, the genotype's
  // position in VCF order is the sum over m of C(m - 1 + a_m, m).
  int64_t position = 0;
  int m = 1;
  for (int allele = 0; allele < static_cast<int>(counts.size()); ++allele) {
    for (int copy = 0; copy < counts[allele]; ++copy, ++m) position += binomial(m - 1 + allele, m);
  }
  index = static_cast<int>(position);
  assert(index >= 0 && "index >= 0");
}

int AlleleCount::genotypeCount(int nAlts, int ploidy) { return static_cast<int>(binomial(ploidy + nAlts, nAlts)); }

bool isInformative(const SampleLikelihoods& sample) {
  double sum = 0;
  for (double v : sample.likelihoods) sum += v;
  return sum < kInformativeThreshold;
}

void quantizeLikePL(double* begin, double* end) {
  if (begin >= end) return;
  double best = *begin;
  for (const double* p = begin + 1; p < end; ++p) {
    if (*p > best) best = *p;
  }
  for (double* p = begin; p < end; ++p) *p = std::round(-10.0 * (*p - best)) * -0.1;
}

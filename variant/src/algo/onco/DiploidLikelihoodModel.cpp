/*
 * Builds log10 genotype likelihoods one base at a time. initWeights sets, for each reference base,
 * the weight of each allele of each genotype. addBase combines those weights with the chance of
 * the observed base given each true base, from its Phred error and the base mix rate. The cached
 * model runs addBase once for every reference, base and quality 0..255 into a flat table, so a
 * later base costs ten additions.
 */
#include "algo/onco/DiploidLikelihoodModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/math/logspace.h"

namespace {

constexpr double kLog10Half = -0.3010299956639812;
constexpr double kLog10Three = 0.47712125471966244;
// The table has quality slots 0..256, but init fills only 0..255, so slot 256 stays zero.
constexpr int kQualities = 257;

// Any letter other than A, C or G indexes as T.
int letterIndex(char c) { return c == 'A' ? 0 : c == 'C' ? 1 : c == 'G' ? 2 : 3; }
int firstAllele(int g) { return letterIndex(kGenotypeBases[2 * g]); }
int secondAllele(int g) { return letterIndex(kGenotypeBases[2 * g + 1]); }

}  // namespace

VarAlleleDiploidModel::VarAlleleDiploidModel(double alleleFraction, double mix) : baseMixRate(mix) {
  initWeights(alleleFraction);
}

void VarAlleleDiploidModel::initWeights(double f) {
  for (int r = 0; r < 4; ++r) {
    for (int g = 0; g < kGenotypeCount; ++g) {
      const int a1 = firstAllele(g), a2 = secondAllele(g);
      double w1 = kLog10Half, w2 = kLog10Half;
      // Only genotypes with exactly one reference allele get uneven weights. With f = 0.3,
      // reference A and genotype AC, A weighs log10 0.7 and C weighs log10 0.3.
      if ((a1 == r) != (a2 == r)) {
        w1 = a1 == r ? std::log10(1 - f) : std::log10(f);
        w2 = a2 == r ? std::log10(1 - f) : std::log10(f);
      }
      firstAlleleWeight[r][g] = w1;
      secondAlleleWeight[r][g] = w2;
    }
  }
}

void VarAlleleDiploidModel::addBase(int ref, int base, int qual, double* likelihoods) const {
  const double l1 = std::log10(1 - baseMixRate);
  const double l3 = std::log10(baseMixRate / 3);
  double p[4];
  for (int t = 0; t < 4; ++t) {
    // At quality 0, p is log10((1-m) + m) = 0 for every true base, so the genotype gains log10(1/2
    // + 1/2) = 0.
    if (qual == 0) {
      p[t] = std::log10(pow10(l1) + 3 * pow10(l3));
      continue;
    }
    // e is the log10 error chance. For example, q = 20 gives e = -2: the read base gets 0.99 and
    // each other base 0.01/3.
    const double e = -qual / 10.0;
    double sum = 0;
    for (int s = 0; s < 4; ++s) {
      const double term = s == base ? std::log10(1 - pow10(e)) : e - kLog10Three;
      sum += pow10(term + (s == t ? l1 : l3));
    }
    p[t] = std::log10(sum);
  }
  for (int g = 0; g < kGenotypeCount; ++g)
    likelihoods[g] += std::log10(pow10(p[firstAllele(g)] + firstAlleleWeight[ref][g]) +
                                 pow10(p[secondAllele(g)] + secondAlleleWeight[ref][g]));
}

void VarAlleleDiploidModelWithCache::init(double f, double mix) {
  // The table is laid out as [ref][base][quality][genotype].
  table_.assign(size_t(4) * 4 * kQualities * kGenotypeCount, 0.0);
  const VarAlleleDiploidModel model(f, mix);
  for (int r = 0; r < 4; ++r)
    for (int o = 0; o < 4; ++o)
      for (int q = 0; q < 256; ++q)
        model.addBase(r, o, q, &table_[((size_t(r) * 4 + o) * kQualities + q) * kGenotypeCount]);
}

void VarAlleleDiploidModelWithCache::addBase(int ref, int base, int qual, double* likelihoods) const {
  // qual must lie in 0..256, and init must have run first.
  const double* row = &table_[((size_t(ref) * 4 + base) * kQualities + qual) * kGenotypeCount];
  for (int g = 0; g < kGenotypeCount; ++g) likelihoods[g] += row[g];
}

GenotypeTriple refHetHom(const double* likelihoods, int ref, int alt) {
  GenotypeTriple t;
  for (int g = 0; g < kGenotypeCount; ++g) {
    const int a1 = firstAllele(g), a2 = secondAllele(g);
    // A genotype matching none of the three cases leaves its entry at 0.
    if (a1 == ref && a2 == ref) t.refHom = likelihoods[g];
    else if ((a1 == ref && a2 == alt) || (a1 == alt && a2 == ref)) t.het = likelihoods[g];
    else if (a1 == alt && a2 == alt) t.homAlt = likelihoods[g];
  }
  return t;
}

int bestGenotype(const double* likelihoods) {
  int best = 0;
  double top = likelihoods[0];
  for (int g = 1; g < kGenotypeCount; ++g) {
    if (likelihoods[g] >= top - 1e-8) {
      best = g;
      top = std::max(top, likelihoods[g]);
    }
  }
  return best;
}

double log10SumLog10(double x, double y) {
  const double hi = std::max(x, y), lo = std::min(x, y);
  // Factoring out the larger value keeps the pow10 argument at or below 0. For example, x = -1 and
  // y = -3 give -1 + log10(1.01).
  return hi + std::log10(1 + pow10(lo - hi));
}

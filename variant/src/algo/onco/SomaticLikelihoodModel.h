// The Dirichlet model of a tumour sample's allele fractions that somatic
// callers use to decide whether an alternate allele is present.
//
//   std::vector<double> odds;
//   somatic::getAlleleLog10Odds(nRead, nAllele, log10Likelihoods, odds);
//   // odds[i - 1]: log10 odds that alternate allele i is present
//
// Matrices are flat, row-major read-by-allele vectors (entry r * nAllele + a;
// allele 0 is the reference).  The functions keep no state and may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <vector>

namespace somatic {

// psi(x) for x > 0 by upward recurrence to 49 and the asymptotic series;
// the model's own, so that its values do not move with the general one.
double digamma(double x);

// Posterior Dirichlet pseudo-counts of the allele fractions, by the
// mean-field iteration started from the flat Dirichlet.  `likelihoods` is
// linear.  A read whose weighted likelihoods sum to zero or to no finite
// value says nothing about the fractions and is left out; the iteration
// stops after kMaxPosteriorSteps steps if it has not met its rule.
void getAlleleFractionsPosterior(uint64_t nRead, uint64_t nAllele, const std::vector<double>& likelihoods,
                                 const std::vector<double>& priorPseudocounts, std::vector<double>& out);

// log10 marginal likelihood of all reads under the model.  Reads left out
// by the posterior (see above) are left out here too.
double log10Evidence(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& likelihoods, const std::vector<double>& priorPseudocounts);

// out[i - 1] = evidence with all alleles minus evidence without allele i,
// flat priors.  Each row is exponentiated less its own maximum, which leaves
// every responsibility unchanged and keeps rows far below 1e-308 usable.
void getAlleleLog10Odds(uint64_t nRead, uint64_t nAllele, const std::vector<double>& log10Likelihoods,
                        std::vector<double>& out);

// A pathological matrix must not hang a caller: far above the few dozen
// steps real pileups need.
inline constexpr int kMaxPosteriorSteps = 10000;

}  // namespace somatic

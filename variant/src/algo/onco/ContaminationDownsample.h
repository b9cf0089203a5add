// Thinning of a sample's reads at one site by its contamination fraction:
// the share of foreign reads is taken from the alleles where it changes the
// call least, so that annotations count what the sample itself carries.
//
//   std::vector<int32_t> allele;  // per read: its clear allele, -1 for none
//   std::vector<int32_t> counts = alleleCounts(allele, nAllele);
//   auto target = contaminationTarget(counts, listOrder, int32_t(total * fraction));
//   std::vector<bool> keep = thinReads(allele, counts, target, random);
//
// Pure functions of their arguments: the same reads in the same order give
// the same choice on every run and thread.
#pragma once

#include <cstdint>
#include <vector>

// The allele a log10 likelihood row clearly favours: later columns replace
// the best (or second) only when better by more than 1e-4; the read is
// assigned when its best beats the second by more than 0.2, else -1.
int32_t contaminationAllele(const double* row, int32_t nAllele);

// Reads per allele among the assigned ones.
std::vector<int32_t> alleleCounts(const std::vector<int32_t>& allele, int32_t nAllele);

// The counts after removing `remove` reads: of all ways of taking them from
// one allele or half from each of two (alleles visited in `order`, pairs in
// order, ties keeping the earlier), the one whose counts have the smallest
// score min(sum - largest, sum - 2 x second largest); the counts themselves
// when nothing is smaller or `remove` is below 1.
std::vector<int32_t> contaminationTarget(const std::vector<int32_t>& counts, const std::vector<int32_t>& order,
                                         int32_t remove);

// Per read, whether it stays: counts - target reads of each allele go, the
// first ones met (first-come) or chosen by a small congruential generator
// seeded from the counts (random); unassigned reads always stay.
std::vector<bool> thinReads(const std::vector<int32_t>& allele, const std::vector<int32_t>& counts,
                            const std::vector<int32_t>& target, bool random);

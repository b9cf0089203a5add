// Heterozygosity priors of the total ALT count, and the site-quality step
// every germline caller runs at a candidate site.
//
// Usage:
//   AlleleCountPriors priors;                    // the caller's, set in init
//   priors.check(samples * ploidy, "Genotyper"); // at set-up: refuses a
//                                                // heterozygosity too high
//   // per engine, a copy; per site:
//   int n = computeQual(priors, result, hasGiven, ref, alts, samples, qual,
//                       emitMode, callConf, emitConf, genotypeModel, isSnp);
//
// The algorithm's own object is only read once engines exist; each engine
// copies it and fills its own caches, so no lock is ever taken.
#pragma once

#include <cmath>
#include <map>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "readdata/vcf/VCFRecord.h"

class AlleleCountPriors {
 public:
  double snpHeterozygosity = 0.001;
  double indelHeterozygosity = 0.000125;
  double heterozygosityStdDev = 0.01;  // only derives the pseudocounts
  // Pseudocounts of the multinomial model; NaN until derivePseudocounts().
  double refPseudocount = NAN;
  double snpPseudocount = NAN;    // an ALT as long as the REF
  double indelPseudocount = NAN;  // an ALT of another length
  // Log10 prior vectors by chromosome count, filled on first use.
  std::map<int, std::vector<double>> snpPriors;
  std::map<int, std::vector<double>> indelPriors;

  // The nChromosomes + 1 log10 priors of 0..nChromosomes ALT copies in total,
  // SNP or indel kind.  The reference stays valid for the object's life.  A
  // heterozygosity whose priors would sum above one prints the largest value
  // that fits and throws RuntimeError.
  const std::vector<double>& get(int nChromosomes, bool isSnp);

  // Refuses, at set-up, heterozygosities that get() would refuse at some
  // site of at most maxChromosomes copies (the priors' sum grows with the
  // count): prints the same advice as get() and throws InvalidArgument
  // "<algoName>: Invalid sum of priors".
  void check(int maxChromosomes, const char* algoName) const;

  // The multinomial model's pseudocounts from the heterozygosities.
  void derivePseudocounts();
};

// True when the priors of heterozygosity h over nChromosomes copies sum to
// at most one; otherwise largestFitting is the largest h that would fit.
bool heterozygosityFits(double h, int nChromosomes, double& largestFitting);

// Emit modes of the callers.
inline constexpr int kEmitVariant = 0;
inline constexpr int kEmitConfident = 1;
inline constexpr int kEmitAll = 2;
inline constexpr int kEmitGvcf = 3;

// The site-quality step: runs the allele-count model chosen by genotypeModel
// (0 coalescent, 1 multinomial) into `result`, sets qual, and marks the ALTs
// that fail emitConf with length 0 (outside gvcf mode and when no given-allele
// source exists).  Returns the number of passing ALTs (a variant to write),
// -1 (no ALT passes but the site is written, modes confident and all) or 0
// (nothing to write).  Samples without likelihoods take no part; when none
// has any, 0 is returned and qual and result are untouched.  isSnp chooses
// the coalescent prior kind.
int computeQual(AlleleCountPriors& priors, AlleleFrequencyResult& result, bool hasGiven, const Allele& ref,
                std::vector<Allele>& alts, const std::vector<SampleLikelihoods>& samples, double& qual, int emitMode,
                double callConf, double emitConf, int genotypeModel, bool isSnp);

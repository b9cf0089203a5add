// Diploid genotype likelihoods with a variable allele fraction: for the ten
// genotypes over A, C, G and T, the log10 probability of the observed bases,
// summed base by base into a vector the caller owns and zeroes.
//
//   VarAlleleDiploidModelWithCache normal;
//   normal.init(0.5, 0);
//   double gl[10] = {};
//   for (...) normal.addBase(ref, base, qual, gl);
//   GenotypeTriple t = refHetHom(gl, ref, alt);
//
// Genotype order AA, AC, CC, AG, CG, GG, AT, CT, GT, TT (kGenotypeBases);
// base indexes A 0, C 1, G 2, T 3.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr int kGenotypeCount = 10;
// The two letters of each genotype, in genotype order.
inline constexpr char kGenotypeBases[21] = "AAACCCAGCGGGATCTGTTT";

class DiploidLikelihoodModel {
 public:
  virtual ~DiploidLikelihoodModel() = default;
  // Adds to each genotype the log10 likelihood of seeing base `base` of
  // quality `qual` at a locus whose reference base is `ref`.
  virtual void addBase(int ref, int base, int qual, double* likelihoods) const = 0;
};

// The heterozygous genotypes that hold the reference carry the other allele
// at `alleleFraction`; every other genotype weighs its alleles evenly.
// baseMixRate: the chance, split over the three other bases, that a true
// base is read as another one before the sequencing error.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
 public:
  VarAlleleDiploidModel(double alleleFraction, double baseMixRate);
  void addBase(int ref, int base, int qual, double* likelihoods) const override;

  double firstAlleleWeight[4][kGenotypeCount];
  double secondAlleleWeight[4][kGenotypeCount];
  double baseMixRate;

 private:
  void initWeights(double alleleFraction);
};

// The model's values for every (reference, base, quality), looked up per
// base; quality 256 adds nothing.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
 public:
  void init(double alleleFraction, double baseMixRate);
  void addBase(int ref, int base, int qual, double* likelihoods) const override;

 private:
  std::vector<double> table_;  // [ref][base][qual 0..256][genotype]
};

struct GenotypeTriple {
  double refHom = 0;
  double het = 0;
  double homAlt = 0;
};
// The entries of ref/ref, ref/alt and alt/alt.
GenotypeTriple refHetHom(const double* likelihoods, int ref, int alt);
// The most likely genotype; ties within 1e-8 go to the later genotype.
int bestGenotype(const double* likelihoods);
// log10(10^x + 10^y), exactly.
double log10SumLog10(double x, double y);

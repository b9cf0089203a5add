// Annotations from the genotypes alone: allele counts, GQ statistics,
// inbreeding and excess heterozygosity.  None has a raw form; joint
// genotyping recomputes them from the merged genotypes.
#include <algorithm>
#include <cmath>

#include "algo/annotator/AnnotatorUtil.h"
#include "algo/annotator/GermlineAnnotators.h"
#include "base/math/logspace.h"

namespace {

using namespace annot;

// AC, AF, MLEAC and MLEAF take one value per ALT, written in ALT order.
const HeaderDesc alleleCountTable[] = {
    {HeaderDesc::kInfo, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {HeaderDesc::kInfo, "AC", "A", "Integer",
     "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {HeaderDesc::kInfo, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {HeaderDesc::kInfo, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {HeaderDesc::kInfo, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const HeaderDesc gqStatTable[] = {
    {HeaderDesc::kInfo, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {HeaderDesc::kInfo, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {HeaderDesc::kInfo, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {HeaderDesc::kInfo, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const HeaderDesc inbreedingTable[] = {
    {HeaderDesc::kInfo, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {HeaderDesc::kInfo, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {HeaderDesc::kInfo, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class AlleleCountAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  // AN is the total ploidy of the called samples. Nothing is written without ALTs, samples or any
  // called sample.
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override {
    const auto& alts = altsOf(ctx);
    const size_t nSamples = sampleCount(ctx);
    if (alts.empty() || nSamples == 0) return;
    int an = 0;
    for (size_t s = 0; s < nSamples; ++s) {
      if (isCalled(ctx, s)) an += (*ctx.genotypes)[s].ploidy;
    }
    if (an == 0) return;
    for (size_t j = 0; j < alts.size(); ++j) {
      if (alts[j].length == 0) continue;
      int ac = 0;
      for (size_t s = 0; s < nSamples; ++s) {
        if (isCalled(ctx, s)) ac += alleleCopies(ctx, s, j + 1);
      }
      addInfoInt(record, "AC", ac);
      // Example: 3 copies among AN 8 gives "0.375".
      addInfoFormatted(record, "AF", "%.3g", double(ac) / an);
      // MLE counts are indexed by the ALT's own index, skipped ALTs included; MLEAF is capped at
      // 1.
      if (ctx.alleleFrequency && j < ctx.alleleFrequency->mleCounts.size()) {
        const int mleac = ctx.alleleFrequency->mleCounts[j];
        addInfoInt(record, "MLEAC", mleac);
        addInfoFormatted(record, "MLEAF", "%.3g", std::min(1.0, double(mleac) / an));
      }
    }
    addInfoInt(record, "AN", an);
  }
};

class GQStatAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  // NCC counts samples without likelihoods. The GQ mean and deviation come from the context and
  // are skipped when NaN.
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override {
    int noCalls = 0;
    for (size_t s = 0; s < sampleCount(ctx); ++s) noCalls += !isCalled(ctx, s);
    addInfoInt(record, "NCC", noCalls);
    if (!std::isnan(ctx.gqMean)) addInfoFormatted(record, "GQ_MEAN", "%.2f", ctx.gqMean);
    if (!std::isnan(ctx.gqStdDev)) addInfoFormatted(record, "GQ_STDDEV", "%.2f", ctx.gqStdDev);
  }
};

// Genotype (a, b), a <= b, in VCF order over n alleles.
inline size_t genotypeIndex(size_t a, size_t b) { return a + b * (b + 1) / 2; }

class InbreedingAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VCFRecord& record, AnnotationContext& ctx) const override;
};

// Needs a non-zero variant type and at least one non-empty ALT; kept lists REF and those ALTs by
// allele index.
void InbreedingAnnotator::annotate(VCFRecord& record, AnnotationContext& ctx) const {
  if (ctx.variantType == 0) return;
  const auto& alts = altsOf(ctx);
  std::vector<size_t> kept{0};
  for (size_t i = 0; i < alts.size(); ++i) {
    if (alts[i].length != 0) kept.push_back(i + 1);
  }
  const size_t nKept = kept.size();
  if (nKept < 2) return;

  int n = 0;
  double refHomSum = 0, hetSum = 0, homVarSum = 0;
  int refHomCount = 0, hetCount = 0, homVarCount = 0;
  std::vector<double> twoHom(nKept, 0), hetAllele(nKept, 0);
  std::vector<double> probs;
  int calledChromosomes = 0;
  // Every called sample adds its ploidy to calledChromosomes, but only diploid ones count toward n
  // and the sums.
  for (size_t s = 0; s < sampleCount(ctx); ++s) {
    if (!isCalled(ctx, s)) continue;
    const SampleLikelihoods& sample = (*ctx.genotypes)[s];
    calledChromosomes += sample.ploidy;
    if (sample.ploidy != 2) continue;
    ++n;
    probs.clear();
    // Likelihoods are gathered in triangular order over kept positions, so p(a, b) finds genotype
    // (a, b) by the same index formula. Genotypes beyond the list get -INFINITY.
    for (size_t b = 0; b < nKept; ++b) {
      for (size_t a = 0; a <= b; ++a) {
        const size_t g = genotypeIndex(kept[a], kept[b]);
        probs.push_back(g < sample.likelihoods.size() ? sample.likelihoods[g] : -INFINITY);
      }
    }
    normalizeFromLog10(probs);
    auto p = [&](size_t a, size_t b) { return probs[genotypeIndex(std::min(a, b), std::max(a, b))]; };

    // first and second are the kept positions of the sample's called alleles. A homozygote sets
    // both to the same position, so 0/0 leaves both at 0, and o then defaults to ALT position 1.
    int first = -1, second = -1;
    for (size_t k = 0; k < nKept; ++k) {
      const int c = alleleCopies(ctx, s, kept[k]);
      if (c == 2) {
        if (first < 0) first = int(k);
        second = int(k);
      } else if (c > 0) {
        if (first < 0) first = int(k);
        else if (second < 0) second = int(k);
      }
    }
    if (first > 0 && second > 0 && first != second) {
      // A het of two ALTs is neither REF-like nor het against REF.
      ++homVarCount;
      homVarSum += 1;
    } else {
      // The REF/ALT triple is taken against the sample's called ALT. Example: 0/2 in kept {0,1,2}
      // uses o = 2.
      const size_t o = second > 0 ? size_t(second) : first > 0 ? size_t(first) : 1;
      const double rr = p(0, 0), ra = p(0, o), aa = p(o, o);
      refHomSum += rr;
      hetSum += ra;
      homVarSum += aa;
      // Rounded posteriors give whole genotype counts for the exact test.
      refHomCount += int(std::round(rr));
      hetCount += int(std::round(ra));
      homVarCount += int(std::round(aa));
    }
    // twoHom is twice each allele's homozygous probability, and hetAllele sums the probabilities
    // of heterozygotes that contain the allele.
    for (size_t k = 0; k < nKept; ++k) {
      twoHom[k] += 2 * p(k, k);
      for (size_t l = 0; l < k; ++l) {
        hetAllele[k] += p(l, k);
        hetAllele[l] += p(l, k);
      }
    }
  }

  // At least ten diploid samples are needed. freq is the REF frequency, and f compares the het sum
  // with the 2n·p·q expected. Example: n 10, het 5, REF-hom 5 gives freq 0.75, expected 3.75, f =
  // 1 - 5/3.75, "-0.3333".
  if (n >= 10) {
    const double freq = (0.5 * hetSum + refHomSum) / (refHomSum + hetSum + homVarSum);
    const double f = 1 - hetSum / (2.0 * n * freq * (1 - freq));
    // At frequency 0 or 1 no heterozygote is expected and the ratio has no value.
    if (std::isfinite(f)) addInfoFormatted(record, "InbreedingCoeff", "%.4f", f);

    if (hasInfoKey("AS_InbreedingCoeff")) {
      double total = 0;
      // With one ALT the divisor is the summed expected allele mass; with more it is the called
      // chromosome count.
      if (nKept == 2) {
        for (size_t k = 0; k < nKept; ++k) total += twoHom[k] + hetAllele[k];
      } else {
        total = calledChromosomes;
      }
      std::vector<double> values;
      bool finite = true;
      for (size_t k = 1; k < nKept; ++k) {
        const double h = (twoHom[k] + hetAllele[k]) / total;
        const double v = 1 - hetAllele[k] / (h * 2.0 * n * (1 - h));
        finite = finite && std::isfinite(v);
        values.push_back(v);
      }
      // One value per ALT or none: a list with a missing ALT would misalign.
      if (finite) {
        for (double v : values) addInfoFormatted(record, "AS_InbreedingCoeff", "%.4f", v);
      }
    }
  }
  // A p-value of 0 has no finite Phred value and is written as the largest 32-bit int.
  if (n >= 1) {
    const double p = excessHetPValue(refHomCount, hetCount, homVarCount);
    addInfoFormatted(record, "ExcessHet", "%.4f", p == 0 ? 2147483647.0 : -10 * std::log10(p));
  }
}

}  // namespace

// nRare and nCommon count copies of the rarer and commoner allele. Relative probabilities of each
// heterozygote count are built up and down from mid by recurrence. The result is half the observed
// count's share plus all higher counts, over the total.
double excessHetPValue(int homRef, int het, int homVar) {
  const int rareHom = std::min(homRef, homVar);
  const int commonHom = std::max(homRef, homVar);
  const int nRare = het + 2 * rareHom;
  const int nCommon = het + 2 * commonHom;
  const int n = homRef + het + homVar;
  // With fewer than two rare alleles no heterozygote count can vary, and 0.5 is returned.
  if (nRare < 2) return 0.5;
  // Example: 0/2/0 gives nRare = nCommon = 2 and mid = 1, raised to 2. Then probs[0] = 0.5 and
  // probs[2] = 1, for a p-value of 0.5 / 1.5 = 0.333.
  int mid = int(std::floor(double(nRare) * nCommon / (2.0 * n - 1)));
  if ((mid - nRare) % 2 != 0) ++mid;
  // Probabilities of each heterozygote count relative to the one at mid;
  // only counts of nRare's parity can occur.
  std::vector<double> probs(size_t(nRare) + 3, 0.0);
  probs[size_t(mid)] = 1;
  for (int h = mid; h < nRare; h += 2) {
    probs[size_t(h) + 2] = probs[size_t(h)] * (nRare - h) * (nCommon - h) / (double(h + 2) * (h + 1));
  }
  for (int h = mid; h >= 2; h -= 2) {
    probs[size_t(h) - 2] = probs[size_t(h)] * h * (h - 1) / (double(nRare - h + 2) * (nCommon - h + 2));
  }
  double total = 0;
  for (double v : probs) total += v;
  double tail = probs[size_t(het)] / 2;
  for (int h = het + 2; h <= nRare; h += 2) tail += probs[size_t(h)];
  return tail / total;
}

// Each builder is a function-local static, made once and shared by every call.
AnnotatorBuilder& alleleCountAnnotatorBuilder() {
  static TemplateAnnotatorBuilder<AlleleCountAnnotator> builder(alleleCountTable);
  return builder;
}

AnnotatorBuilder& gqStatAnnotatorBuilder() {
  static TemplateAnnotatorBuilder<GQStatAnnotator> builder(gqStatTable);
  return builder;
}

AnnotatorBuilder& inbreedingAnnotatorBuilder() {
  static TemplateAnnotatorBuilder<InbreedingAnnotator> builder(inbreedingTable);
  return builder;
}

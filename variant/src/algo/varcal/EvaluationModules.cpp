// The eight evaluation modules of VariantEvaluator.  Each is stateless; its
// counts live in the Counters object of each cell, made the first time the
// module counts a pair there.  Ratios divide by 1 where the denominator is 0.
#include <array>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "algo/varcal/VariantEvaluator.h"

namespace vareval {
namespace {

using Evaluation = VariantEvaluator::Evaluation;
using Column = VariantEvaluator::Column;
using Evaluator = VariantEvaluator::Evaluator;

// Divides a by b but uses 1 as the divisor when b is 0, so ratio(5, 0) gives 5 and ratio(0, 0)
// gives 0. The output never holds NaN or infinity, but an empty denominator prints the numerator
// itself.
double ratio(double a, double b) { return a / (b == 0 ? 1 : b); }

// Hets and homs of a record's samples.
void zygosity(const Site& s, int32_t& hets, int32_t& homs) {
  // Both outputs are reset here, so callers may pass uninitialised ints. Genotype codes other than
  // het and hom-var (no-call, hom-ref) add to neither count.
  hets = homs = 0;
  for (int32_t g : parseGenotypes(s)) {
    hets += g == VariantEvaluator::kHet;
    homs += g == VariantEvaluator::kHomVar;
  }
}

// A module whose counters are a fixed array of N integers of type T.
template <class T, size_t N>
struct Counts : Evaluation {
  // Value-initialised, so the cell made on first update starts with every count at zero.
  T v[N] = {};
};

// Shared base for the fixed-size modules. Cells are created lazily by cell(), so a cell that never
// counted a pair stays null. Both merge and the const cell() cast blindly to Counts<T, N>, so each
// cell must have been made by the same module.
template <class T, size_t N>
class ArrayModule : public Evaluator {
 public:
  using C = Counts<T, N>;
  // Adds from into into slot by slot and leaves from unchanged. Both pointers must be non-null.
  void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
    auto* a = static_cast<C*>(into.get());
    const auto* b = static_cast<const C*>(from.get());
    for (size_t i = 0; i < N; ++i) a->v[i] += b->v[i];
  }

 protected:
  // Creates the zeroed counts on the first pair that counts. An early return before this call
  // leaves the cell empty.
  static C& cell(std::unique_ptr<Evaluation>& c) {
    if (!c) c = std::make_unique<C>();
    return *static_cast<C*>(c.get());
  }
  // Used only for printing. The caller must pass a non-null cell of this module's type.
  static const C& cell(const Evaluation* c) { return *static_cast<const C*>(c); }
};

// Slots: 0 counts eval sites, 1 counts eval sites with an unfiltered comp record, 2 counts those
// among slot 1 whose alleles agree with comp.
class CompOverlap : public ArrayModule<uint64_t, 3> {
 public:
  const char* name() const override { return "CompOverlap"; }
  const char* description() const override { return "The overlap between eval and comp sites"; }
  void update(std::unique_ptr<Evaluation>& c, const SitePair& p) const override {
    if (!p.eval.present()) return;
    auto& n = cell(c).v;
    ++n[0];
    // A comp record that is filtered counts the eval site as novel, the same as no comp at all.
    if (p.comp.present() && !isFiltered(p.comp)) {
      ++n[1];
      if (allelesConcordant(p.eval, p.comp)) ++n[2];
    }
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {{"nEvalVariants", "%d"},   {"novelSites", "%d"},
                                          {"nVariantsAtComp", "%d"}, {"compRate", "%.2f"},
                                          {"nConcordant", "%d"},     {"concordantRate", "%.2f"}};
    return k;
  }
  // Six columns come from three counts. For n = {200, 150, 120} it prints novelSites 50, compRate
  // 75.00 and concordantRate 80.00 (120 of 150).
  void printRow(FILE* f, const Evaluation* c, uint32_t) const override {
    const auto& n = cell(c).v;
    std::fprintf(f, "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%.2f\t%" PRIu64 "\t%.2f", n[0], n[0] - n[1], n[1],
                 100 * ratio(double(n[1]), double(n[0])), n[2], 100 * ratio(double(n[2]), double(n[1])));
  }
};

// P points at the processed-loci count owned elsewhere. It is read only when the row is printed,
// so the count may keep changing while pairs are counted.
class CountVariants : public ArrayModule<uint64_t, 16> {
 public:
  explicit CountVariants(const uint64_t* p) : P(p) {}
  const char* name() const override { return "CountVariants"; }
  const char* description() const override { return "Counts different classes of variants in the sample"; }
  enum { kCalled, kRef, kVariant, kSnps, kMnps, kIns, kDel, kSymbolic, kMixed, kComplex, kNoCalls, kHets, kHomRef,
         kHomVar, kSingletons, kHomDerived };
  void update(std::unique_ptr<Evaluation>& c, const SitePair& p) const override {
    if (!p.eval.present()) return;
    auto& n = cell(c).v;
    // Alt allele copies over all samples: a het adds 1 and a hom-var adds 2. A site is a singleton
    // only when this total is exactly 1, as with one het and every other sample hom-ref or
    // no-call.
    int64_t altAlleles = 0;
    for (int32_t g : parseGenotypes(p.eval)) {
      // Each genotype is tested against all four codes. Any other code adds to no counter, but the
      // site is still counted as called.
      if (g == VariantEvaluator::kNoCall) ++n[kNoCalls];
      if (g == VariantEvaluator::kHomRef) ++n[kHomRef];
      if (g == VariantEvaluator::kHomVar) ++n[kHomVar], altAlleles += 2;
      if (g == VariantEvaluator::kHet) ++n[kHets], ++altAlleles;
    }
    ++n[kCalled];
    const Site& s = p.eval;
    // Type 0 is counted as a reference locus only. It is not a variant and gets no singleton
    // check.
    switch (s.type) {
      case 0:
        ++n[kRef];
        break;
      case VariantEvaluator::kSnp:
      case VariantEvaluator::kMnp:
        ++n[kVariant];
        ++n[s.type == VariantEvaluator::kSnp ? kSnps : kMnps];
        // Singletons are counted only for SNP and MNP sites, never for indels.
        if (altAlleles == 1) ++n[kSingletons];
        break;
      case VariantEvaluator::kIndel:
        ++n[kVariant];
        // Only a biallelic indel whose REF and ALT share the first base is split up. REF=A ALT=ATT
        // is an insertion and REF=ATT ALT=A is a deletion. Anything else is complex, such as
        // REF=AT ALT=GC or any multi-allelic indel.
        if (s.ref.length >= 1 && s.alt.length >= 1 && s.ref.text[0] == s.alt.text[0] && s.altCount == 1)
          ++n[s.ref.length == 1 ? kIns : s.alt.length == 1 ? kDel : kComplex];
        else
          ++n[kComplex];
        break;
      case VariantEvaluator::kSymbolic:
        ++n[kSymbolic];
        break;
      // Any type not handled above counts as both a variant and a mixed locus.
      default:
        ++n[kVariant], ++n[kMixed];
    }
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nProcessedLoci", "%d"},     {"nCalledLoci", "%d"},        {"nRefLoci", "%d"},
        {"nVariantLoci", "%d"},       {"variantRate", "%.8f"},      {"variantRatePerBp", "%.8f"},
        {"nSNPs", "%d"},              {"nMNPs", "%d"},              {"nInsertions", "%d"},
        {"nDeletions", "%d"},         {"nComplex", "%d"},           {"nSymbolic", "%d"},
        {"nMixed", "%d"},             {"nNoCalls", "%d"},           {"nHets", "%d"},
        {"nHomRef", "%d"},            {"nHomVar", "%d"},            {"nSingletons", "%d"},
        {"nHomDerived", "%d"},        {"heterozygosity", "%.2e"},   {"heterozygosityPerBp", "%.2f"},
        {"hetHomRatio", "%.2f"},      {"indelRate", "%.2e"},        {"indelRatePerBp", "%.2f"},
        {"insertionDeletionRatio", "%.2f"}};
    return k;
  }
  void printRow(FILE* f, const Evaluation* c, uint32_t) const override {
    const auto& n = cell(c).v;
    // Indels for the rate columns include complex events, not just insertions and deletions.
    const double p = double(*P), indels = double(n[kIns] + n[kDel] + n[kComplex]);
    // variantRate is variants per processed locus and variantRatePerBp is its inverse. With P =
    // 1,000,000 and 1,000 variants these are 0.001 and 1000. With no variants the inverse prints P
    // itself.
    std::fprintf(f, "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%.8f\t%.8f", *P, n[kCalled], n[kRef],
                 n[kVariant], ratio(double(n[kVariant]), p), ratio(p, double(n[kVariant])));
    // This order must match the names in columns() from nSNPs through nHomDerived.
    for (int i : {kSnps, kMnps, kIns, kDel, kComplex, kSymbolic, kMixed, kNoCalls, kHets, kHomRef, kHomVar,
                  kSingletons, kHomDerived})
      std::fprintf(f, "\t%" PRIu64, n[i]);
    // The same pattern applies: a per-locus rate and then loci per event, for hets and for indels.
    // This is followed by het/hom-var and insertion/deletion ratios, each with a divisor of 1 when
    // the divisor count is 0.
    std::fprintf(f, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", ratio(double(n[kHets]), p), ratio(p, double(n[kHets])),
                 ratio(double(n[kHets]), double(n[kHomVar])), ratio(indels, p), ratio(p, indels),
                 ratio(double(n[kIns]), double(n[kDel])));
  }

 private:
  const uint64_t* P;
};

// Index 10 + d for d in [-10, 10]; index 10 holds the total.
class IndelLengthHistogram : public ArrayModule<int32_t, 21> {
 public:
  const char* name() const override { return "IndelLengthHistogram"; }
  const char* description() const override { return "Indel length histogram"; }
  // Only biallelic indels sharing the first base, with one side a single base, are counted. This
  // is the same insertion/deletion test CountVariants uses.
  void update(std::unique_ptr<Evaluation>& c, const SitePair& p) const override {
    const Site& s = p.eval;
    if (!s.present() || s.type != VariantEvaluator::kIndel || s.altCount != 1 || s.ref.length < 1 ||
        s.alt.length < 1 || s.ref.text[0] != s.alt.text[0] || (s.ref.length != 1 && s.alt.length != 1))
      return;
    // Positive d is an insertion length and negative d a deletion length. REF=A ALT=ACGT gives d =
    // 3 and is counted at index 13.
    const int32_t d = s.alt.length - s.ref.length;
    // Indels longer than 10 bases are dropped entirely and are not added to the total either.
    if (d < -10 || d > 10) return;
    auto& n = cell(c).v;
    ++n[10 + d];
    // Slot 10 accumulates the number of indels binned, and it is the denominator for Freq.
    ++n[10];
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {{"Length", "%d"}, {"Freq", "%.2f"}};
    return k;
  }
  // There are 20 rows covering lengths -10..-1 and 1..10. Slot 10, the total, is skipped.
  uint32_t rowCount() const override { return 20; }
  void printRow(FILE* f, const Evaluation* c, uint32_t row) const override {
    const auto& n = cell(c).v;
    // Maps a row to its length: row 0 is -10, row 9 is -1, row 10 is 1 and row 19 is 10. Freq is a
    // fraction of the total, not a percentage.
    const int32_t d = row < 10 ? int32_t(row) - 10 : int32_t(row) - 9;
    std::fprintf(f, "\t%d\t%.2f", d, ratio(double(n[10 + d]), double(n[10])));
  }
};

class IndelSummary : public ArrayModule<int32_t, 24> {
 public:
  const char* name() const override { return "IndelSummary"; }
  const char* description() const override { return "Evaluation summary for indels"; }
  enum { nSNPs, nSingletonSNPs, nIndels, nSingletonIndels, nGold, indelSites, nMultiIndelSites, nNovelIndels,
         nInsertions, nDeletions, nLargeDeletions, nLargeInsertions, nFrameshift, nInFrame, snpHets, snpHomVars,
         indelHets, indelHomVars, ins1, ins2, ins3, del1, del2, del3 };
  void update(std::unique_ptr<Evaluation>& c, const SitePair& p) const override {
    const Site& s = p.eval;
    if (!s.present()) return;
    auto& n = cell(c).v;
    int32_t hets, homs;
    zygosity(s, hets, homs);
    if (s.type == VariantEvaluator::kSnp) {
      // SNPs are counted per alt allele, so a site with two alt alleles adds 2.
      n[nSNPs] += s.altCount;
      n[snpHets] += hets;
      n[snpHomVars] += homs;
      // A site is a singleton when exactly one sample is het and none is hom-var.
      if (homs == 0 && hets == 1) ++n[nSingletonSNPs];
    } else if (s.type == VariantEvaluator::kIndel) {
      ++n[indelSites];
      n[indelHets] += hets;
      n[indelHomVars] += homs;
      // Sorts one allele's length change. Changes of 11 or more are large. Lengths 1 to 3 go to
      // the ins1..ins3 or del1..del3 slots; for example d = -1 goes to del1 and d = -3 goes to
      // del3.
      auto classify = [&](int32_t d) {
        if (d > 0) {
          ++n[nInsertions];
          if (d >= 11) ++n[nLargeInsertions];
          if (d <= 3) ++n[ins1 + d - 1];
        } else if (d < 0) {
          ++n[nDeletions];
          if (d <= -11) ++n[nLargeDeletions];
          if (d >= -3) ++n[del1 - d - 1];
        }
      };
      if (s.altCount == 1) {
        classify(s.alt.length - s.ref.length);
      } else {
        // For a multi-allelic site, every entry after the first in allAlleles is classified
        // against REF.
        ++n[nMultiIndelSites];
        const auto alleles = allAlleles(s);
        for (size_t i = 1; i < alleles.size(); ++i) classify(alleles[i].length - s.ref.length);
      }
      // These indel counts grow by altCount, while indelSites grows by one per site.
      n[nIndels] += s.altCount;
      if (homs == 0 && hets == 1) n[nSingletonIndels] += s.altCount;
      // Novelty depends only on whether a comp record is present. Unlike CompOverlap, a filtered
      // comp record still makes the indel known.
      if (!p.comp.present()) n[nNovelIndels] += s.altCount;
    }
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {{"n_SNPs", "%d"},
                                          {"n_singleton_SNPs", "%d"},
                                          {"n_indels", "%d"},
                                          {"n_singleton_indels", "%d"},
                                          {"n_indels_matching_gold_standard", "%d"},
                                          {"gold_standard_matching_rate", "%s"},
                                          {"n_multiallelic_indel_sites", "%s"},
                                          {"percent_of_sites_with_more_than_2_alleles", "%s"},
                                          {"SNP_to_indel_ratio", "%s"},
                                          {"SNP_to_indel_ratio_for_singletons", "%s"},
                                          {"n_novel_indels", "%d"},
                                          {"indel_novelty_rate", "%s"},
                                          {"n_insertions", "%s"},
                                          {"n_deletions", "%s"},
                                          {"insertion_to_deletion_ratio", "%s"},
                                          {"n_large_deletions", "%s"},
                                          {"n_large_insertions", "%s"},
                                          {"insertion_to_deletion_ratio_for_large_indels", "%s"},
                                          {"n_coding_indels_frameshifting", "%s"},
                                          {"n_coding_indels_in_frame", "%s"},
                                          {"frameshift_rate_for_coding_indels", "%s"},
                                          {"SNP_het_to_hom_ratio", "%s"},
                                          {"indel_het_to_hom_ratio", "%s"},
                                          {"ratio_of_1_and_2_to_3_bp_insertions", "%s"},
                                          {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
    return k;
  }
  // Rates multiplied by 100 are percentages, and the rest are plain ratios. With n_SNPs 900 and
  // n_indels 100, SNP_to_indel_ratio prints 9.00.
  void printRow(FILE* f, const Evaluation* c, uint32_t) const override {
    const auto& n = cell(c).v;
    auto r = [](int32_t a, int32_t b) { return ratio(double(a), double(b)); };
    std::fprintf(f, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%d\t%.2f\t%.2f\t%.2f\t%d\t%.2f", n[nSNPs], n[nSingletonSNPs],
                 n[nIndels], n[nSingletonIndels], n[nGold], 100 * r(n[nGold], n[nIndels]), n[nMultiIndelSites],
                 100 * r(n[nMultiIndelSites], n[indelSites]), r(n[nSNPs], n[nIndels]),
                 r(n[nSingletonSNPs], n[nSingletonIndels]), n[nNovelIndels], 100 * r(n[nNovelIndels], n[nIndels]));
    // The frameshift rate divides by frameshift plus in-frame indels. The last two columns compare
    // 1- and 2-base events with 3-base events.
    std::fprintf(f, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f", n[nInsertions],
                 n[nDeletions], r(n[nInsertions], n[nDeletions]), n[nLargeDeletions], n[nLargeInsertions],
                 r(n[nLargeInsertions], n[nLargeDeletions]), n[nFrameshift], n[nInFrame],
                 100 * r(n[nFrameshift], n[nFrameshift] + n[nInFrame]), r(n[snpHets], n[snpHomVars]),
                 r(n[indelHets], n[indelHomVars]), r(n[ins1] + n[ins2], n[ins3]), r(n[del1] + n[del2], n[del3]));
  }
};

class MultiallelicSummary : public ArrayModule<int32_t, 8> {
 public:
  explicit MultiallelicSummary(const uint64_t* p) : P(p) {}
  const char* name() const override { return "MultiallelicSummary"; }
  const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
  enum { nSNPs, nMultiSNPs, nIndels, nMultiIndels, nTi, nTv, partial, complete };
  void update(std::unique_ptr<Evaluation>& c, const SitePair& p) const override {
    const Site& s = p.eval;
    // Only SNP and indel sites are counted. Every other type leaves the cell untouched.
    if (!s.present() || (s.type != VariantEvaluator::kSnp && s.type != VariantEvaluator::kIndel)) return;
    auto& n = cell(c).v;
    const bool snp = s.type == VariantEvaluator::kSnp;
    ++n[snp ? nSNPs : nIndels];
    // A biallelic site contributes only to the base count of its kind.
    if (s.altCount == 1) return;
    if (!snp) {
      ++n[nMultiIndels];
      return;
    }
    ++n[nMultiSNPs];
    const auto alleles = allAlleles(s);
    // Ti/Tv here covers only multi-allelic SNPs. Each alt allele's first base is compared with
    // REF's first base.
    for (size_t i = 1; i < alleles.size(); ++i) ++n[isTransition(s.ref.text[0], alleles[i].text[0]) ? nTi : nTv];
    // Counts how many eval alt alleles appear among the comp alleles, whether or not comp is
    // filtered. For eval alts {G, T} and comp alts {G}, m = 1 of 2, which counts as partial.
    if (p.comp.present()) {
      const auto comp = allAlleles(p.comp);
      size_t m = 0;
      for (size_t i = 1; i < alleles.size(); ++i) {
        bool found = false;
        for (size_t j = 1; j < comp.size(); ++j) found = found || alleles[i] == comp[j];
        m += found;
      }
      if (m == alleles.size() - 1)
        ++n[complete];
      else if (m > 0)
        ++n[partial];
    }
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nProcessedLoci", "%d"}, {"nSNPs", "%d"},        {"nMultiSNPs", "%d"},
        {"processedMultiSnpRatio", "%.5f"}, {"variantMultiSnpRatio", "%.3f"}, {"nIndels", "%d"},
        {"nMultiIndels", "%d"},   {"processedMultiIndelRatio", "%.5f"}, {"variantMultiIndelRatio", "%.3f"},
        {"nTi", "%d"},            {"nTv", "%d"},          {"TiTvRatio", "%.2f"},
        {"knownSNPsPartial", "%d"}, {"knownSNPsComplete", "%d"}, {"SNPNoveltyRate", "%s"}};
    return k;
  }
  void printRow(FILE* f, const Evaluation* c, uint32_t) const override {
    const auto& n = cell(c).v;
    const double p = double(*P);
    // SNPNoveltyRate is the percentage of multi-allelic SNPs with no allele known to comp. The
    // processed ratios divide by P, read when printing.
    std::fprintf(f, "\t%" PRIu64 "\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", *P, n[nSNPs],
                 n[nMultiSNPs], ratio(n[nMultiSNPs], p), ratio(n[nMultiSNPs], n[nSNPs]), n[nIndels], n[nMultiIndels],
                 ratio(n[nMultiIndels], p), ratio(n[nMultiIndels], n[nIndels]), n[nTi], n[nTv], ratio(n[nTi], n[nTv]),
                 n[partial], n[complete], 100 - 100 * ratio(n[partial] + n[complete], n[nMultiSNPs]));
  }

 private:
  const uint64_t* P;
};

class TiTvVariantEvaluator : public ArrayModule<uint64_t, 6> {
 public:
  const char* name() const override { return "TiTvVariantEvaluator"; }
  const char* description() const override { return "Ti/Tv Variant Evaluator"; }
  void update(std::unique_ptr<Evaluation>& c, const SitePair& p) const override {
    // Eval and comp are counted independently, so a comp-only SNP still adds to the comp slots.
    // Only biallelic SNPs count on either side.
    if (p.eval.present() && p.eval.type == VariantEvaluator::kSnp && p.eval.altCount == 1)
      ++cell(c).v[isTransition(p.eval.ref.text[0], p.eval.alt.text[0]) ? 0 : 1];
    if (p.comp.present() && p.comp.type == VariantEvaluator::kSnp && p.comp.altCount == 1)
      ++cell(c).v[isTransition(p.comp.ref.text[0], p.comp.alt.text[0]) ? 2 : 3];
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {{"nTi", "%d"},        {"nTv", "%d"},         {"tiTvRatio", "%.2f"},
                                          {"nTiInComp", "%d"},  {"nTvInComp", "%d"},   {"TiTvRatioStandard", "%.2f"},
                                          {"nTiDerived", "%d"}, {"nTvDerived", "%d"},  {"tiTvDerivedRatio", "%.2f"}};
    return k;
  }
  void printRow(FILE* f, const Evaluation* c, uint32_t) const override {
    const auto& n = cell(c).v;
    std::fprintf(f, "\t%" PRIu64 "\t%" PRIu64 "\t%.2f\t%" PRIu64 "\t%" PRIu64 "\t%.2f\t%" PRIu64 "\t%" PRIu64 "\t%.2f",
                 n[0], n[1], ratio(double(n[0]), double(n[1])), n[2], n[3], ratio(double(n[2]), double(n[3])), n[4],
                 n[5], ratio(double(n[4]), double(n[5])));
  }
};

class ValidationReport : public ArrayModule<int32_t, 16> {
 public:
  enum { kNo, kFiltered, kMono, kPoly };
  const char* name() const override { return "ValidationReport"; }
  const char* description() const override {
    return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
  }
  // Ranks a record. An absent or type-0 record is kNo. Next, filtered is kFiltered. A record with
  // no or an empty tenth column (no samples) is taken as polymorphic. Otherwise any het or hom-var
  // sample makes it kPoly, else kMono.
  static int status(const Site& s) {
    if (!s.present() || s.type == 0) return kNo;
    if (isFiltered(s)) return kFiltered;
    if (!s.event->hasColumn(9) || !*s.event->column(9)) return kPoly;
    int64_t alt = 0;
    for (int32_t g : parseGenotypes(s)) alt += g == VariantEvaluator::kHet ? 1 : g == VariantEvaluator::kHomVar ? 2 : 0;
    return alt > 0 ? kPoly : kMono;
  }
  void update(std::unique_ptr<Evaluation>& c, const SitePair& p) const override {
    // Only pairs with a comp record count. The cell index is comp status times 4 plus eval status.
    if (!p.comp.present()) return;
    ++cell(c).v[status(p.comp) * 4 + status(p.eval)];
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nComp", "%d"},          {"TP", "%d"},          {"FP", "%d"},          {"FN", "%d"},
        {"TN", "%d"},             {"sensitivity", "%.2f"}, {"specificity", "%.2f"}, {"PPV", "%.2f"},
        {"FDR", "%.2f"},          {"CompMonoEvalNoCall", "%d"}, {"CompMonoEvalFiltered", "%d"},
        {"CompMonoEvalMono", "%d"}, {"CompMonoEvalPoly", "%d"}, {"CompPolyEvalNoCall", "%d"},
        {"CompPolyEvalFiltered", "%d"}, {"CompPolyEvalMono", "%d"}, {"CompPolyEvalPoly", "%d"},
        {"CompFiltered", "%d"},   {"nDifferentAlleleSites", "%d"}};
    return k;
  }
  void printRow(FILE* f, const Evaluation* c, uint32_t) const override {
    const auto& n = cell(c).v;
    auto at = [&](int comp, int eval) { return n[comp * 4 + eval]; };
    int32_t total = 0;
    // The total covers every cell, including comp rows of kNo and kFiltered that feed no TP, FP,
    // FN or TN count.
    for (int32_t v : n) total += v;
    // A polymorphic comp site is a TP when eval is polymorphic, and an FN when eval is absent,
    // filtered or monomorphic. A monomorphic comp site is likewise an FP or a TN.
    const int32_t tp = at(kPoly, kPoly), fn = at(kPoly, kNo) + at(kPoly, kFiltered) + at(kPoly, kMono);
    const int32_t fp = at(kMono, kPoly), tn = at(kMono, kNo) + at(kMono, kFiltered) + at(kMono, kMono);
    // Unlike ratio, an empty denominator gives 100. With tp = 90 and fn = 10 the sensitivity is
    // 90.00. FDR is printed as 100 minus PPV.
    auto rate = [](int32_t a, int32_t b) { return b == 0 ? 100.0 : 100.0 * a / b; };
    const double ppv = rate(tp, tp + fp);
    std::fprintf(f, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", total, tp, fp, fn, tn, rate(tp, tp + fn),
                 rate(tn, tn + fp), ppv, 100 - ppv);
    // Prints the eight mono and poly comp cells in the order of the Comp*Eval* columns.
    for (int comp : {kMono, kPoly})
      for (int eval : {kNo, kFiltered, kMono, kPoly}) std::fprintf(f, "\t%d", at(comp, eval));
    // CompFiltered sums the filtered comp row across all eval statuses. nDifferentAlleleSites is
    // printed as 0.
    std::fprintf(f, "\t%d\t%d",
                 at(kFiltered, kNo) + at(kFiltered, kFiltered) + at(kFiltered, kMono) + at(kFiltered, kPoly), 0);
  }
};

// Per slot (site level, then one per sample column) three classes of five
// counts: n, nKnown, nTi, nTv, nDP.
struct SummaryCounts : Evaluation {
  // A cell is indexed as 3 * slot + class. Slot 0 is the site level and slot k + 1 is sample k.
  // Class 0 is SNP, 1 is indel and 2 is SV.
  std::vector<std::array<int32_t, 5>> entries;
};

class VariantSummary : public Evaluator {
 public:
  explicit VariantSummary(const uint64_t* p) : P(p) {}
  const char* name() const override { return "VariantSummary"; }
  const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
  void update(std::unique_ptr<Evaluation>& c, const SitePair& p) const override {
    const Site& s = p.eval;
    if (!s.present()) return;
    // SNPs are class 0 and symbolic alleles class 2. An indel is class 1 unless any alt allele's
    // length differs from REF by more than 50; REF of 1 base with an ALT of 60 becomes class 2.
    // MNPs, mixed and reference sites are skipped.
    int cls = -1;
    if (s.type == VariantEvaluator::kSnp) {
      cls = 0;
    } else if (s.type == VariantEvaluator::kSymbolic) {
      cls = 2;
    } else if (s.type == VariantEvaluator::kIndel) {
      cls = 1;
      if (s.altCount == 1) {
        if (std::abs(s.alt.length - s.ref.length) > 50) cls = 2;
      } else {
        const auto alleles = allAlleles(s);
        for (size_t i = 1; i < alleles.size(); ++i)
          if (std::abs(alleles[i].length - s.ref.length) > 50) cls = 2;
      }
    }
    if (cls < 0) return;
    const auto genotypes = parseGenotypes(s);
    // The vector grows to fit the record's sample count and never shrinks. Cells that saw
    // different sample counts can differ in size, which merge allows for.
    const size_t need = 3 * (genotypes.size() + 1);
    if (!c) c = std::make_unique<SummaryCounts>();
    auto& e = static_cast<SummaryCounts*>(c.get())->entries;
    if (e.size() < need) e.resize(need, {0, 0, 0, 0, 0});
    int tiTv = -1;
    // Only biallelic SNPs add Ti/Tv. A transition adds 1 to nTi and a transversion adds 1 to nTv.
    if (cls == 0 && s.altCount == 1) tiTv = isTransition(s.ref.text[0], s.alt.text[0]) ? 1 : 0;
    auto& site = e[size_t(cls)];
    ++site[0];
    if (p.comp.present()) ++site[1];
    // The site counts toward DP when the INFO column text contains "DP=" anywhere.
    if (std::strstr(s.event->column(7), "DP=")) ++site[4];
    if (tiTv >= 0) site[2] += tiTv, site[3] += 1 - tiTv;
    // Each counted sample adds to its DP slot when the FORMAT column text contains "DP". The value
    // itself is not read.
    const bool formatDp = std::strstr(s.event->column(8), "DP") != nullptr;
    for (size_t k = 0; k < genotypes.size(); ++k) {
      // Only samples called het or hom-var count toward their per-sample slots.
      if (genotypes[k] == VariantEvaluator::kNoCall || genotypes[k] == VariantEvaluator::kHomRef) continue;
      auto& sample = e[3 * (k + 1) + size_t(cls)];
      ++sample[0];
      if (formatDp) ++sample[4];
      if (tiTv >= 0) sample[2] += tiTv, sample[3] += 1 - tiTv;
    }
  }
  // Swaps first so that into always holds the longer vector, then adds from's slots into it. After
  // a swap, from holds the former into. Both cells must be non-null.
  void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
    if (static_cast<SummaryCounts*>(into.get())->entries.size() < static_cast<SummaryCounts*>(from.get())->entries.size())
      std::swap(into, from);
    auto& a = static_cast<SummaryCounts*>(into.get())->entries;
    const auto& b = static_cast<SummaryCounts*>(from.get())->entries;
    for (size_t i = 0; i < b.size(); ++i)
      for (size_t k = 0; k < 5; ++k) a[i][k] += b[i][k];
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> k = {
        {"nSamples", "%d"},          {"nProcessedLoci", "%d"},     {"nSNPs", "%d"},
        {"TiTvRatio", "%.2f"},       {"SNPNoveltyRate", "%s"},     {"nSNPsPerSample", "%d"},
        {"TiTvRatioPerSample", "%.2f"}, {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"},
        {"IndelNoveltyRate", "%s"},  {"nIndelsPerSample", "%d"},   {"IndelDPPerSample", "%.1f"},
        {"nSVs", "%d"},              {"SVNoveltyRate", "%s"},      {"nSVsPerSample", "%d"}};
    return k;
  }
  void printRow(FILE* f, const Evaluation* c, uint32_t) const override {
    const auto& e = static_cast<const SummaryCounts*>(c)->entries;
    // The sample count comes back from the size, so 12 entries give S = 3. Entries 0 to 2 are read
    // below, so the cell must be non-null.
    const int32_t S = int32_t(e.size() / 3) - 1;
    int64_t snpSum = 0, snpDP = 0, indelSum = 0, indelDP = 0, svSum = 0;
    double tiTvSum = 0;
    // Per-sample columns sum over samples and divide by S, or by 1 with no samples. Counts divide
    // as integers, so 10 SNPs over 3 samples print 3. TiTvRatioPerSample is the mean of each
    // sample's ratio.
    for (int32_t s = 0; s < S; ++s) {
      const auto& snp = e[3 * size_t(s + 1)];
      const auto& indel = e[3 * size_t(s + 1) + 1];
      snpSum += snp[0], snpDP += snp[4], tiTvSum += ratio(snp[2], snp[3]);
      indelSum += indel[0], indelDP += indel[4];
      svSum += e[3 * size_t(s + 1) + 2][0];
    }
    const int64_t d = S > 0 ? S : 1;
    // Novelty is the percentage of sites with no comp record. With no sites it is 100.
    auto novelty = [](const std::array<int32_t, 5>& x) { return 100 - 100 * ratio(x[1], x[0]); };
    std::fprintf(f, "\t%d\t%" PRIu64 "\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f\t%d\t%.2f\t%d\t%.1f\t%d\t%.2f\t%d", S, *P,
                 e[0][0], ratio(e[0][2], e[0][3]), novelty(e[0]), int(snpSum / d), tiTvSum / double(d),
                 double(snpDP) / double(d), e[1][0], novelty(e[1]), int(indelSum / d), double(indelDP) / double(d),
                 e[2][0], novelty(e[2]), int(svSum / d));
  }

 private:
  const uint64_t* P;
};

}  // namespace

// The order here sets the module order. The three modules given processedLoci dereference it only
// in printRow, so it must stay valid and hold its final value until the rows are printed.
std::vector<std::unique_ptr<Evaluator>> makeEvaluators(const uint64_t* processedLoci) {
  std::vector<std::unique_ptr<Evaluator>> v;
  v.push_back(std::make_unique<CompOverlap>());
  v.push_back(std::make_unique<CountVariants>(processedLoci));
  v.push_back(std::make_unique<IndelLengthHistogram>());
  v.push_back(std::make_unique<IndelSummary>());
  v.push_back(std::make_unique<MultiallelicSummary>(processedLoci));
  v.push_back(std::make_unique<TiTvVariantEvaluator>());
  v.push_back(std::make_unique<ValidationReport>());
  v.push_back(std::make_unique<VariantSummary>(processedLoci));
  return v;
}

}  // namespace vareval

// The filters of the family that weigh a call's evidence with a model: the
// somatic clustering (contamination, germline, slippage, normal artifact),
// the read-orientation priors, a strand-artifact model learned over the
// passes, and the haplotype filter that learns which calls other filters
// reject.
#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "algo/onco/ContaminationTables.h"
#include "algo/onco/OrientationModel.h"
#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilter.h"
#include "base/error.h"
#include "base/math/brent.h"
#include "base/math/logspace.h"
#include "base/math/phred.h"
#include "base/stringcodec.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Seven tumor-normal filters that each turn one VCF record's INFO and FORMAT values into either an
// empty vector (no score) or one probability per ALT allele. The contamination, germline, slippage
// and normal-artifact filters compare the shared clustering model's somatic log likelihood for the
// tumor ALT reads against another explanation, weighted by the clustering's length-based prior.
// The orientation filter reads its prior table once when built and shares it with every clone. The
// strand-bias and haplotype filters gather per-record data in a learning pass through accumulate,
// combine clones through merge, and fit in learn() the state that later predict calls read. For
// strand bias, predictToLearn and then accumulate must run on the same record, because the first
// caches what the second stores.
constexpr double kLn10 = 2.302585092994046;

// Returns the ALT's length minus the REF text length: 0 for a substitution, positive for an
// insertion, negative for a deletion. For example, REF "A" with ALT "ATT" gives 2. It is the key
// passed to the clustering's log_prior.
int32_t lengthDiff(const VCFRecord& record, size_t alt) {
  return record.alts[alt].length - int32_t(VCFRecord::alleleText(record.ref).size());
}

// Index of the largest value, the first of equal ones.
size_t largest(const std::vector<double>& v) { return size_t(std::max_element(v.begin(), v.end()) - v.begin()); }

std::vector<double> repeated(double value, size_t n) { return std::vector<double>(n, value); }

// Adds in 64 bits so that large depths do not overflow while summing; callers narrow the result
// back to int32.
int64_t sum(const std::vector<int32_t>& v) {
  int64_t s = 0;
  for (int32_t x : v) s += x;
  return s;
}

// The first value, or 0 when there is none, as the Phred annotation.
void annotatePhred(VCFRecord& record, const char* key, const std::vector<double>& values) {
  // Only the first value is written, even for multi-allelic records. The annotating filters here
  // return the same value for every allele.
  record.addInfo(key, "%d", phredAnnotation(values.empty() ? 0.0 : values[0]));
}

// ---- contamination -------------------------------------------------------

const OptionSpec kContaminationOptions[] = {
    {"contamination", 1, 0, "Path to the contamination table from ContaminationModel"},
    {nullptr, 0, 0, nullptr},
};

// Scores each ALT as a read from contaminating DNA rather than a somatic call, using the
// contamination fraction from a table keyed by the tumor sample name.
class ContaminationTNFilter : public RuledTNFilter {
 public:
  // When the option is absent or the table has no row for the tumor sample, fraction stays 0. The
  // logs below then become -infinity, but predict returns before it uses them.
  ContaminationTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext& ctx,
                        const std::string& name)
      : RuledTNFilter(name, true, "contamination"), tumorSample(ctx.tumorSample), clustering(ctx.clustering) {
    const auto it = o.find("contamination");
    if (it != o.end()) {
      const auto table = contamination::readContaminationTable(it->second);
      const auto c = table.find(tumorSample);
      if (c != table.end()) fraction = c->second;
    }
    log10Fraction = std::log10(fraction);
    log10Half = std::log10(fraction * 0.5);
  }
  TNFilter* clone() const override { return new ContaminationTNFilter(*this); }
  // Folds the other clone's clustering priors into this clone's. The static_cast relies on the
  // other filter being a ContaminationTNFilter.
  void merge(const TNFilter& other) override {
    clustering->merge_priors(*static_cast<const ContaminationTNFilter&>(other).clustering.get());
  }
  bool mergesIntoClustering() const override { return true; }
  int32_t category() const override { return kNonSomatic; }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    // A fraction this small means there is no contamination to model, so the record gets no score.
    if (fraction < 1e-10) return {};
    const size_t n = record.alts.size();
    // A missing POPAF counts as infinity for each allele, which makes the population frequency a
    // equal to 10^-inf = 0.
    const std::vector<double> popaf = getInfoDoubles(record, "POPAF", std::vector<double>(n, INFINITY));
    requireValues(record, "POPAF", popaf.size(), n);
    const std::vector<int32_t> ads = getFormatInts(record, tumorSample, "AD", {});
    // Without tumor AD every allele scores 0 rather than nothing.
    if (ads.empty()) return repeated(0.0, n);
    requireValues(record, "AD", ads.size(), n + 1);
    // Depth is REF plus all ALT counts. ads[k] is ALT k, because ads[0] is the REF count.
    const int32_t depth = int32_t(sum(ads));
    std::vector<double> out;
    for (size_t k = 1; k <= n; ++k) {
      const int32_t alt = ads[k];
      // POPAF is -log10 of the population allele frequency, so POPAF 2 gives a = 0.01.
      const double a = std::pow(10.0, -popaf[k - 1]);
      const double s = clustering->log_likelihood(alt, depth);
      const double full = log10BinomialProbability(depth, alt, log10Fraction);
      const double half = log10BinomialProbability(depth, alt, log10Half);
      // ALT reads at the fraction times a, since log10Fraction - POPAF = log10(fraction × a).
      const double pop = log10BinomialProbability(depth, alt, log10Fraction - popaf[k - 1]);
      // Contaminating DNA homozygous for the allele gives ALT reads at the
      // full fraction, heterozygous at half of it.
      const double g = std::log(std::pow(10.0, full) * a * a + std::pow(10.0, half) * 2 * a * (1 - a));
      const double lp = clustering->log_prior(lengthDiff(record, k - 1));
      // pop is in log10; dividing by log10(e) turns it into a natural log. The larger non-somatic
      // explanation is subtracted from the somatic log likelihood before the allele's prior is
      // applied.
      out.push_back(SomaticClustering::posterior_not_somatic(s - std::max(g, pop / kLog10OfE), lp));
    }
    return out;
  }
  std::string tumorSample;
  ClusteringRef clustering;
  double fraction = 0;
  double log10Fraction = 0;
  double log10Half = 0;
};

// ---- germline ------------------------------------------------------------

const OptionSpec kGermlineOptions[] = {
    {"tumor_segments", 1, 0, "Tumor segmentation table from ContaminationModel"},
    {nullptr, 0, 0, nullptr},
};

// Scores the probability that the call is germline. It scores only the ALT with the largest TLOD
// and gives every allele that value.
class GermlineTNFilter : public RuledTNFilter {
 public:
  // Without the segments option, segments stays empty and every site uses a minor allele fraction
  // of 0.5.
  GermlineTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext& ctx, const std::string& name)
      : RuledTNFilter(name, false, "Evidence indicates this site is germline, not somatic"),
        tumorSample(ctx.tumorSample),
        clustering(ctx.clustering) {
    const auto it = o.find("tumor_segments");
    if (it != o.end()) segments = contamination::readSegmentTable(it->second, tumorSample);
  }
  TNFilter* clone() const override { return new GermlineTNFilter(*this); }
  int32_t category() const override { return kNonSomatic; }
  void addHeaderLines(VCFHeader& header) const override {
    RuledTNFilter::addHeaderLines(header);
    header.addInfo("GERMQ", "1", "Integer", "\"Phred-scaled quality that alt alleles are not germline variants\"");
  }
  // GERMQ is written only when TLOD and POPAF both have values.
  void annotate(VCFRecord& record, const std::vector<double>& values, double) const override {
    const auto t = record.info.find("TLOD"), p = record.info.find("POPAF");
    if (t == record.info.end() || t->second.empty() || p == record.info.end() || p->second.empty()) return;
    annotatePhred(record, "GERMQ", values);
  }
  // Returns the first segment on the same contig whose interval overlaps [pos, end). When none
  // overlaps, it returns 0.5, the balanced heterozygous fraction.
  double minorAlleleFraction(const VCFRecord& record) const {
    for (const auto& s : segments)
      if (s.contig == record.contig && s.start < record.end && record.pos < s.end) return s.minorAlleleFraction;
    return 0.5;
  }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const size_t n = record.alts.size();
    const std::vector<double> tlod = getInfoDoubles(record, "TLOD", {});
    if (tlod.empty() || n == 0) return {};
    requireValues(record, "TLOD", tlod.size(), n);
    // Only the first n TLOD values are compared. Ties go to the lower allele index.
    const size_t i = largest(std::vector<double>(tlod.begin(), tlod.begin() + long(n)));
    const std::vector<double> popaf = getInfoDoubles(record, "POPAF", {});
    if (popaf.empty()) return {};
    requireValues(record, "POPAF", popaf.size(), i + 1);
    // The population allele frequency of the chosen ALT. Below 1e-10 there is no germline chance
    // to weigh; above 0.9999999999 the call is taken as certainly germline.
    const double af = std::pow(10.0, -popaf[i]);
    if (af < 1e-10) return {};
    if (af > 0.9999999999) return repeated(1.0, n);
    const std::vector<double> nlod = getInfoDoubles(record, "NLOD", {});
    if (!nlod.empty()) requireValues(record, "NLOD", nlod.size(), i + 1);
    // NLOD is log10 evidence; multiplying by ln 10 puts it in natural log. A missing NLOD adds
    // nothing.
    const double a = nlod.empty() ? 0.0 : nlod[i] * kLn10;
    const std::vector<int32_t> ad = getFormatInts(record, tumorSample, "AD", {});
    const int32_t depth = int32_t(sum(ad));
    // An empty or all-zero AD sums to 0 and gives no score. This check comes before the AD length
    // check.
    if (depth == 0) return {};
    requireValues(record, "AD", ad.size(), i + 2);
    const int32_t alt = ad[i + 1];
    const std::vector<double> tumorAf = getFormatDoubles(record, tumorSample, "AF", {});
    if (tumorAf.empty()) return {};
    requireValues(record, "AF", tumorAf.size(), i + 1);
    const double maf = minorAlleleFraction(record);
    // Log10 likelihoods of the ALT reads at the minor fraction and at its complement. They are
    // summed, and later halved by subtracting ln 2, to average over which haplotype carries the
    // ALT.
    const double het2[2] = {log10BinomialProbability(depth, alt, std::log10(maf)),
                            log10BinomialProbability(depth, alt, std::log10(1 - maf))};
    const double het = log10SumLog10(het2, het2 + 2);
    const double lnSomatic = clustering->log_likelihood(alt, depth);
    const double lnPrior = clustering->log_prior(lengthDiff(record, i));
    // Puts the non-somatic prior ln(1 - e^lnPrior) into both germline terms and subtracts the
    // normal's evidence a.
    const double shift = std::log(1 - std::exp(lnPrior)) - a;
    const double hetScore = het / kLog10OfE - std::log(2.0) - lnSomatic + std::log(2 * af * (1 - af)) + shift;
    // A homozygous germline explanation counts only when the tumor AF is at least 0.9. Otherwise
    // its term is -infinity and drops out of the log sum.
    const double homScore = tumorAf[i] < 0.9 ? -INFINITY : 2 * std::log(af) + shift;
    const double germ2[2] = {hetScore * kLog10OfE, homScore * kLog10OfE};
    // The second weight is the somatic alternative: the prior times (1-af)², the chance that no
    // germline copy carries the allele. After normalizing, w[0] is the germline probability.
    double w[2] = {log10SumLog10(germ2, germ2 + 2), (lnPrior + 2 * std::log(1 - af)) * kLog10OfE};
    normalizeFromLog10(w, w + 2);
    return repeated(w[0], n);
  }
  std::string tumorSample;
  ClusteringRef clustering;
  std::vector<contamination::TumorSegment> segments;
};

// ---- haplotype -------------------------------------------------------------

const OptionSpec kHaplotypeOptions[] = {
    {"max_haplotype_distance", 1, 0,
     "Maximum distance within a haplotype to determine \nartifact probablity (default: 100)"},
    {nullptr, 0, 0, nullptr},
};

// Marks calls that share a phase set with a nearby call that other filters scored as likely
// artifact. The scores are gathered in one pass and looked up in the next.
class FilteredHaplotypeTNFilter : public RuledTNFilter {
 public:
  using Table = std::map<std::string, std::multimap<uint32_t, double>>;
  // The distance defaults to 100 and is limited to 0..INT32_MAX, so adding it to a position cannot
  // overflow int64.
  FilteredHaplotypeTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext& ctx,
                            const std::string& name)
      : RuledTNFilter(name, false, "Variant near filtered variant on same haplotype."),
        tumorSample(ctx.tumorSample),
        max_haplotype_distance(filterOptionInt(o, "max_haplotype_distance", 100, 0, INT32_MAX)) {}
  TNFilter* clone() const override { return new FilteredHaplotypeTNFilter(*this); }
  // Phase sets are named per contig: equal PGT and PID on two contigs are
  // two haplotypes, so the contig is part of the key.
  std::string haplotypeKey(const VCFRecord& record) const {
    const auto s = record.sampleData.find(tumorSample);
    if (s == record.sampleData.end()) return "";
    const auto pgt = s->second.find("PGT"), pid = s->second.find("PID");
    if (pgt == s->second.end() || pgt->second.empty() || pid == s->second.end() || pid->second.empty()) return "";
    // Returns an empty key when the tumor sample or either phasing field is missing; such records
    // are skipped.
    return record.contig + '\t' + pgt->second[0] + pid->second[0];
  }
  // Stores, for this call's position, the highest value any other filter gave it, skipping
  // tumor-evidence filters and this filter itself. A call with no such values still stores 0.
  void accumulate(const VCFRecord& record, const std::vector<double>&, const std::vector<std::vector<double>>&,
                  const std::map<const TNFilter*, std::vector<double>>& predictions) override {
    const std::string key = haplotypeKey(record);
    if (key.empty()) return;
    double p = 0;
    for (const auto& [filter, values] : predictions) {
      if (values.empty() || filter->category() == kTumorEvidence || filter->name() == name_) continue;
      for (double v : values)
        if (v > p) p = v;
    }
    // The multimap keeps several calls at the same position.
    accumulating[key].emplace(uint32_t(record.pos), p);
  }
  // Inserting at upper_bound places the other clone's entries after this clone's entries at the
  // same position, so equal positions keep a fixed order.
  void merge(const TNFilter& other) override {
    for (const auto& [key, entries] : static_cast<const FilteredHaplotypeTNFilter&>(other).accumulating) {
      auto& mine = accumulating[key];
      for (const auto& e : entries) mine.insert(mine.upper_bound(e.first), e);
    }
  }
  // The moved-from map is cleared, so the next pass starts empty.
  void learn() override {
    learned = std::make_shared<const Table>(std::move(accumulating));
    accumulating.clear();
  }
  // Takes the largest stored value within ±max_haplotype_distance, inclusive. The window includes
  // the call's own entry from accumulate. For example, pos 1000 with distance 100 reads positions
  // 900 to 1100.
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const std::string key = haplotypeKey(record);
    if (key.empty()) return {};
    if (!learned) return {};
    const auto it = learned->find(key);
    if (it == learned->end() || it->second.empty()) return {};
    // Only the entries within the distance are looked at: a phase set
    // shared by many calls is not walked whole for each of them.
    const int64_t lo = std::max<int64_t>(0, int64_t(record.pos) - max_haplotype_distance);
    // Clamped to the uint32 range so the cast in lower_bound and the comparison stay in range.
    const int64_t hi = std::min<int64_t>(UINT32_MAX, int64_t(record.pos) + max_haplotype_distance);
    double d = -1;
    for (auto e = it->second.lower_bound(uint32_t(lo)); e != it->second.end() && int64_t(e->first) <= hi; ++e)
      if (e->second > d) d = e->second;
    // When no entry is in range, d stays -1. A value of 0, or NaN, also gives no score.
    if (!(d > 0)) return {};
    return repeated(d, record.alts.size());
  }
  std::string tumorSample;
  int32_t max_haplotype_distance;
  // Only read once learned: the clones of a pass share it instead of each
  // copying (and later freeing) every phase set of the last pass.
  std::shared_ptr<const Table> learned;
  Table accumulating;
};

// ---- polymerase slippage ---------------------------------------------------

const OptionSpec kSlippageOptions[] = {
    {"min_slippage_length", 1, 0, "Minimum length in STR likely to have polymerase \nslippage (Default: 8)"},
    {"slippage_rate", 1, 0, "Slippage rate in likely area (Default: 0.1)"},
    {nullptr, 0, 0, nullptr},
};

// Scores a one-unit change in a short tandem repeat as polymerase slippage, using the RPA repeat
// counts and the RU repeat unit.
class PolymeraseSlippageTNFilter : public RuledTNFilter {
 public:
  // The slippage rate defaults to 0.1 within 0..1; the minimum repeat length defaults to 8 bases.
  PolymeraseSlippageTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext& ctx,
                             const std::string& name)
      : RuledTNFilter(name, false, "The ALT reads of this repeat are explained by polymerase slippage"),
        tumorSample(ctx.tumorSample),
        clustering(ctx.clustering),
        slippage_rate(filterOptionDouble(o, "slippage_rate", 0.1, 0, 1)),
        min_slippage_length(filterOptionInt(o, "min_slippage_length", 8, 0, INT32_MAX)) {}
  TNFilter* clone() const override { return new PolymeraseSlippageTNFilter(*this); }
  void addHeaderLines(VCFHeader& header) const override {
    RuledTNFilter::addHeaderLines(header);
    header.addInfo("STRQ", "1", "Integer",
                   "\"Phred-scaled quality that alt alleles in STRs are not polymerase slippage errors\"");
  }
  void annotate(VCFRecord& record, const std::vector<double>& values, double) const override {
    const auto it = record.info.find("RPA");
    if (it == record.info.end() || it->second.empty()) return;
    annotatePhred(record, "STRQ", values);
  }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const size_t n = record.alts.size();
    const std::vector<int32_t> rpa = getInfoInts(record, "RPA", {});
    if (rpa.empty()) return {};
    const auto ru = record.info.find("RU");
    const std::string unit = ru == record.info.end() ? "" : joinStrings(ru->second, ',');
    if (unit.empty()) return {};
    // RPA needs the REF count and at least one ALT count. Records that fail this or the next
    // checks score 0 for every allele.
    if (rpa.size() < 2 || n == 0) return repeated(0.0, n);
    // Repeat length in bases is the unit length times the REF repeat count. For example, "CA" × 3
    // = 6, which is below the default 8.
    if (int64_t(unit.size()) * rpa[0] < min_slippage_length) return repeated(0.0, n);
    // Only a change of exactly one repeat unit between REF and the first ALT is treated as
    // slippage.
    if (std::llabs(int64_t(rpa[0]) - rpa[1]) != 1) return repeated(0.0, n);
    const std::vector<int32_t> ad = getFormatInts(record, tumorSample, "AD", {});
    if (ad.size() < 2) return repeated(0.0, n);
    const int32_t depth = int32_t(sum(ad));
    // All non-REF reads count as ALT for the somatic likelihood.
    const int32_t alt = depth - ad[0];
    const double lnSomatic = clustering->log_likelihood(alt, depth);
    // The chance, under a flat prior, that the first ALT allele's fraction
    // lies below the slippage rate.
    const long double pSlip =
        boost::math::ibeta<long double>(ad[1] + 1.0L, ad[0] + 1.0L, static_cast<long double>(slippage_rate));
    const double lnSlip = std::log(double(pSlip));
    // A probability of 0 gives a log of -infinity, meaning no slippage evidence, so every allele
    // scores 0.
    if (!(lnSlip > -INFINITY)) return repeated(0.0, n);
    const double lnPrior = clustering->log_prior(lengthDiff(record, 0));
    // The prior uses the first ALT's length change, the same allele whose reads pSlip used.
    return repeated(SomaticClustering::posterior_not_somatic(lnSomatic - lnSlip, lnPrior), n);
  }
  std::string tumorSample;
  ClusteringRef clustering;
  double slippage_rate;
  int32_t min_slippage_length;
};

// ---- normal artifact -------------------------------------------------------

const OptionSpec kNormalOptions[] = {
    {"normal_p_value", 1, 0, "P-value threshold for normal artifact (default: 0.001)"},
    {nullptr, 0, 0, nullptr},
};

// Scores a call as an artifact that also shows in the normal sample, from NALOD and from a
// binomial test of the normal's ALT reads against sequencing error.
class NormalTNFilter : public RuledTNFilter {
 public:
  NormalTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext& ctx, const std::string& name)
      : RuledTNFilter(name, false, "artifact_in_normal"),
        tumorSample(ctx.tumorSample),
        normalSample(ctx.normalSample),
        normal_p_value(filterOptionDouble(o, "normal_p_value", 0.001, 0, 1)),
        clustering(ctx.clustering) {}
  TNFilter* clone() const override { return new NormalTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    // With no normal sample the filter gives no score.
    if (normalSample.empty()) return {};
    const size_t n = record.alts.size();
    const std::vector<double> tlod = getInfoDoubles(record, "TLOD", {});
    const std::vector<double> nalod = getInfoDoubles(record, "NALOD", {});
    if (tlod.empty() || nalod.empty() || n == 0) return {};
    requireValues(record, "TLOD", tlod.size(), n);
    const size_t i = largest(std::vector<double>(tlod.begin(), tlod.begin() + long(n)));
    requireValues(record, "NALOD", nalod.size(), i + 1);
    const std::vector<int32_t> tad = getFormatInts(record, tumorSample, "AD", {});
    const std::vector<int32_t> nad = getFormatInts(record, normalSample, "AD", {});
    requireValues(record, "AD", tad.size(), i + 2);
    requireValues(record, "AD", nad.size(), i + 2);
    const double tAlt = tad[i + 1], nAlt = nad[i + 1];
    const double tDepth = double(sum(tad)), nDepth = double(sum(nad));
    // When the normal's ALT fraction is under a tenth of the tumor's, the call scores 0. For
    // example, tumor 20/100 = 0.2 gives a limit of 0.02, and normal 1/100 = 0.01 is below it.
    if (tAlt / tDepth * 0.1 > nAlt / nDepth) return repeated(0.0, n);
    // NALOD is converted from log10 to natural log and paired with the clustering's
    // log_real_prior.
    const double posterior = SomaticClustering::posterior_not_somatic(nalod[i] * kLn10, clustering->log_real_prior);
    const std::vector<int32_t> mbq = getInfoInts(record, "MBQ", {});
    // Base quality defaults to 30 without MBQ. It is range-checked because it indexes
    // qualToErrorProbTable.
    const int32_t q = mbq.empty() ? 30 : mbq[0];
    if (q < 0 || q > 127)
      throw InvalidArgument(ERROR_MESSAGE("MBQ value %d outside 0-127 at %s:%d", q, record.contig.c_str(),
                                          record.pos + 1));
    double pValue = 1;
    if (nAlt > 0) {
      // The chance of nAlt or more error reads among the normal's reads.
      const boost::math::binomial_distribution<double> errors(nDepth, qualToErrorProbTable[size_t(q)]);
      // P(X ≥ nAlt) = 1 - P(X ≤ nAlt-1), for a binomial over nDepth reads at the error rate of
      // quality q.
      pValue = 1 - boost::math::cdf(errors, nAlt - 1);
    }
    // A p-value under the threshold is taken as a certain artifact. Otherwise the NALOD posterior
    // stands.
    return repeated(pValue < normal_p_value ? 1.0 : posterior, n);
  }
  std::string tumorSample;
  std::string normalSample;
  double normal_p_value;
  ClusteringRef clustering;
};

// ---- read orientation ------------------------------------------------------

const OptionSpec kOrientationOptions[] = {
    {"orientation_priors", 1, 0, "Orientation bias prior table from OrientationBias"},
    {nullptr, 0, 0, nullptr},
};

// Scores substitution calls as read-orientation artifacts from the F1R2/F2R1 read counts and
// per-context priors.
class ReadOrientationTNFilter : public RuledTNFilter {
 public:
  // Without orientation_priors, model stays null, and predict and annotate do nothing.
  ReadOrientationTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext& ctx,
                          const std::string& name)
      : RuledTNFilter(name, false, "Orientation bias detected by the orientation bias mixture model"),
        tumorSample(ctx.tumorSample) {
    const auto it = o.find("orientation_priors");
    if (it == o.end()) return;
    auto m = std::make_shared<OrientationModel>();
    m->readPriorTable(it->second, tumorSample);
    m->buildDistributions();
    model = m;
  }
  TNFilter* clone() const override { return new ReadOrientationTNFilter(*this); }
  void addHeaderLines(VCFHeader& header) const override {
    RuledTNFilter::addHeaderLines(header);
    header.addInfo("ROQ", "1", "Float",
                   "\"Phred-scaled qualities that alt allele are not due to read orientation artifact\"");
  }
  void annotate(VCFRecord& record, const std::vector<double>& values, double) const override {
    if (model) annotatePhred(record, "ROQ", values);
  }
  // Scores only records whose ALTs are all non-symbolic and the same length as REF, for the ALT
  // with the largest TLOD.
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>& reference,
                              int32_t windowStart) const override {
    if (!model) return {};
    const size_t n = record.alts.size();
    const std::string ref = VCFRecord::alleleText(record.ref);
    if (ref.empty() || n == 0) return {};
    for (const Allele& a : record.alts)
      if (isSymbolicAllele(a.bases, a.length) || size_t(a.length) != ref.size()) return {};
    // A single ALT equal to REF is no change, so there is nothing to score.
    if (n == 1 && VCFRecord::alleleText(record.alts[0]) == ref) return {};
    const std::vector<double> tlod = getInfoDoubles(record, "TLOD", {});
    if (tlod.empty()) return {};
    requireValues(record, "TLOD", tlod.size(), n);
    const std::vector<int32_t> f1r2 = getFormatInts(record, tumorSample, "F1R2", {});
    const std::vector<int32_t> f2r1 = getFormatInts(record, tumorSample, "F2R1", {});
    if (f1r2.empty() || f2r1.empty()) return {};
    requireValues(record, "F1R2", f1r2.size(), n + 1);
    requireValues(record, "F2R1", f2r1.size(), n + 1);
    const size_t i = largest(std::vector<double>(tlod.begin(), tlod.begin() + long(n)));
    const std::string alt = VCFRecord::alleleText(record.alts[i]);
    const int32_t refF1R2 = f1r2[0], refF2R1 = f2r1[0], altF1R2 = f1r2[i + 1], altF2R1 = f2r1[i + 1];
    double g = 0;
    // reference holds the bases starting at windowStart; windowEnd is one past the last base.
    const int64_t windowEnd = int64_t(windowStart) + int64_t(reference.size());
    for (size_t k = 0; k < alt.size(); ++k) {
      const int64_t pos = int64_t(record.pos) + int64_t(k);
      // Each position needs a base before and after it inside the window, so positions at either
      // window edge are skipped.
      if (!(windowStart < pos && pos < windowEnd - 1)) continue;
      const size_t at = size_t(pos - windowStart);
      const std::string context{reference[at - 1], reference[at], reference[at + 1]};
      if (context.find('N') != std::string::npos) continue;
      // A context missing from the prior table drops the whole record, not just this position.
      if (!model->logPriors.count(context)) return {};
      const int32_t s1 = OrientationModel::f1r2State(alt[k]), s2 = OrientationModel::f2r1State(alt[k]);
      if (s1 == OrientationModel::kNoState || s2 == OrientationModel::kNoState) continue;
      const std::vector<double> post = model->posterior(context, alt[k], altF1R2 + altF2R1, altF1R2,
                                                        refF1R2 + refF2R1 + altF1R2 + altF2R1, true);
      // Keeps the largest posterior of either orientation-artifact state over all changed
      // positions, starting from 0.
      g = std::max({g, post[size_t(s1)], post[size_t(s2)]});
    }
    return repeated(g, n);
  }
  std::string tumorSample;
  std::shared_ptr<const OrientationModel> model;  // read once, shared by every clone
};

// ---- model-based strand bias -----------------------------------------------

const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

// Fits a beta-binomial model of ALT reads that come from one strand only, refining the artifact
// distribution and prior in learn() from the records of the pass.
class StrandBiasTNFilter : public RuledTNFilter {
 public:
  // Strand counts for one ALT, and the responsibilities of the forward-only and reverse-only
  // artifact states.
  struct VarRecord {
    std::string contig;  // where it was read, for a fixed summing order
    uint32_t pos = 0;
    int32_t totalForward = 0, totalReverse = 0;
    int32_t altForward = 0, altReverse = 0;
    double forwardArtifactProb = 0, reverseArtifactProb = 0;
  };

  // Slot 0 is uniform Beta(1,1); slots 1 to 3 are the background for substitutions, short indels
  // and long indels; slot 4 is the artifact distribution, refit by learn.
  StrandBiasTNFilter(const std::map<std::string, std::string>&, const TNFilterContext&, const std::string& name)
      : RuledTNFilter(name, true, "Evidence for alt allele comes from one read direction only") {
    const double shapes[5][2] = {{1, 1}, {1, 1000}, {1, 5000}, {1, 50000}, {initialAlpha, initialBeta}};
    for (int i = 0; i < 5; ++i) distributions[i].init(shapes[i][0], shapes[i][1]);
  }
  TNFilter* clone() const override { return new StrandBiasTNFilter(*this); }
  // Records are appended in whatever order clones arrive; learn sorts them before summing.
  void merge(const TNFilter& other) override {
    const auto& o = static_cast<const StrandBiasTNFilter&>(other);
    records.insert(records.end(), o.records.begin(), o.records.end());
  }
  // Caches the parsed records so that accumulate on the same record does not parse AS_SB_TABLE
  // again.
  std::vector<double> predictToLearn(const VCFRecord& record, const std::vector<char>&, int32_t) override {
    kept_ = varRecords(record);
    return artifactProbs(*kept_);
  }
  void accumulate(const VCFRecord& record, const std::vector<double>&, const std::vector<std::vector<double>>&,
                  const std::map<const TNFilter*, std::vector<double>>&) override {
    std::vector<VarRecord> v = kept_ ? std::move(*kept_) : varRecords(record);
    kept_.reset();
    for (VarRecord& r : v) {
      r.contig = record.contig;
      r.pos = uint32_t(record.pos);
    }
    records.insert(records.end(), v.begin(), v.end());
  }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    return artifactProbs(varRecords(record));
  }
  static std::vector<double> artifactProbs(const std::vector<VarRecord>& records) {
    std::vector<double> out;
    for (const VarRecord& v : records) out.push_back(v.forwardArtifactProb + v.reverseArtifactProb);
    return out;
  }

  // AS_SB_TABLE group 0 holds REF forward/reverse counts, and group i holds ALT i. Totals are REF
  // plus every non-symbolic ALT. Symbolic ALTs keep an all-zero record.
  std::vector<VarRecord> varRecords(const VCFRecord& record) const {
    const auto it = record.info.find("AS_SB_TABLE");
    if (it == record.info.end()) return {};
    const std::string text = joinStrings(it->second, ',');
    if (text.empty()) return {};
    const auto groups = parseStrandTable(text);
    if (groups.size() < 2) return {};
    const size_t n = record.alts.size();
    std::vector<size_t> scored;
    for (size_t i = 0; i < n; ++i)
      if (!isSymbolicAllele(record.alts[i].bases, record.alts[i].length)) scored.push_back(i + 1);
    if (scored.empty()) return {};
    // Every allele scored needs its group; a symbolic one may go without.
    requireValues(record, "AS_SB_TABLE", groups.size(), scored.back() + 1);
    auto strandCount = [&](size_t g, size_t s) {
      if (groups[g].size() < 2)
        throw InvalidArgument(ERROR_MESSAGE("AS_SB_TABLE group %zu holds %zu counts where 2 are needed at %s:%d", g,
                                            groups[g].size(), record.contig.c_str(), record.pos + 1));
      return groups[g][s];
    };
    int32_t totalForward = strandCount(0, 0), totalReverse = strandCount(0, 1);
    for (size_t i : scored) {
      totalForward += strandCount(i, 0);
      totalReverse += strandCount(i, 1);
    }
    std::vector<VarRecord> out(n);
    const int32_t refLength = int32_t(VCFRecord::alleleText(record.ref).size());
    for (size_t i : scored) {
      VarRecord& v = out[i - 1];
      v.totalForward = totalForward;
      v.totalReverse = totalReverse;
      v.altForward = strandCount(i, 0);
      v.altReverse = strandCount(i, 1);
      const int32_t change = std::abs(record.alts[i - 1].length - refLength);
      // An ALT with no reads, or a length change over maxIndelLength, keeps 0 artifact
      // probability.
      if (v.altForward + v.altReverse == 0 || change > maxIndelLength) continue;
      const auto states = strandStates(v, change);
      v.forwardArtifactProb = states[0];
      v.reverseArtifactProb = states[1];
    }
    return out;
  }

  // Returns normalized probabilities of three states: forward-only artifact, reverse-only
  // artifact, and no artifact. Callers use the first two.
  std::vector<double> strandStates(const VarRecord& v, int32_t lengthChange) const {
    // A change of 0 uses slot 1, changes 1 to 2 use slot 2, and changes from 3 (longIndelLength)
    // up use slot 3.
    const BetaBinomial& background = distributions[lengthChange == 0 ? 1 : lengthChange < longIndelLength ? 2 : 3];
    const BetaBinomial& artifact = distributions[4];
    const BetaBinomial& uniform = distributions[0];
    const int32_t F = v.totalForward, R = v.totalReverse, f = v.altForward, r = v.altReverse;
    const double half = std::log10(artifactPrior / 2);
    // The no-artifact state adds log10 C(F,f)·C(R,r)/C(F+R,f+r), the hypergeometric chance of
    // splitting f+r ALT reads as f forward and r reverse. Natural logs become log10 through
    // kLog10OfE.
    std::vector<double> w = {
        half + kLog10OfE * (artifact.logProbability(F, f) + background.logProbability(R, r)),
        half + kLog10OfE * (artifact.logProbability(R, r) + background.logProbability(F, f)),
        std::log10(1 - artifactPrior) + kLog10OfE * uniform.logProbability(F + R, f + r) +
            log10BinomialCoefficient(F, f) + log10BinomialCoefficient(R, r) - log10BinomialCoefficient(F + R, f + r),
    };
    normalizeFromLog10(w);
    return w;
  }

  // beta = a(1/mean - 1) keeps the mean a/(a+beta) fixed while a varies. For example, mean 0.05
  // with a = 1 gives beta = 19. Each strand term is weighted by its responsibility.
  double artifactLogLikelihood(const std::vector<const VarRecord*>& selected, double mean, double a) const {
    BetaBinomial d;
    d.init(a, a * (1 / mean - 1));
    double total = 0;
    for (const VarRecord* v : selected)
      total += v->forwardArtifactProb * d.logProbability(v->totalForward, v->altForward) +
               v->reverseArtifactProb * d.logProbability(v->totalReverse, v->altReverse);
    return total;
  }

  void learn() override {
    double nonArtifact = 0, s1 = 0, sa = 0, sd = 0;
    std::vector<const VarRecord*> selected;
    // Engines hand their records over in the order the pool ran their
    // chunks; summed in one fixed order, the fit is the same for any number
    // of workers.
    std::stable_sort(records.begin(), records.end(), [](const VarRecord& a, const VarRecord& b) {
      return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
    });
    for (const VarRecord& v : records) {
      const double c = v.forwardArtifactProb + v.reverseArtifactProb;
      nonArtifact += 1 - c;
      // Every record adds to the non-artifact total, but only those above minResponsibility shape
      // the artifact fit.
      if (!(c > minResponsibility)) continue;
      selected.push_back(&v);
      s1 += c;
      sa += v.altForward * v.forwardArtifactProb + v.altReverse * v.reverseArtifactProb;
      sd += v.totalForward * v.forwardArtifactProb + v.totalReverse * v.reverseArtifactProb;
    }
    // Pseudocounts keep the prior away from 0. With nothing selected and no records, it is 1/1001.
    artifactPrior = (s1 + artifactPseudoCount) / (nonArtifact + s1 + artifactPseudoCount + nonArtifactPseudoCount);
    // The mean is the weighted ALT-read share with initialAlpha and initialBeta as pseudocounts:
    // (sa+1)/(sd+21).
    const double mean = (sa + initialAlpha) / (sd + initialAlpha + initialBeta);
    const BrentOptimizer brent(100, 0.01, 0.01);
    // Searches the shape a between 0.01 and 100, starting from initialAlpha, for the best artifact
    // log likelihood at the fixed mean.
    alpha = brent.optimize([&](double a) { return artifactLogLikelihood(selected, mean, a); }, false, 0.01, 100,
                           initialAlpha)
                .point;
    beta = alpha * (1 / mean - 1);
    // Later strandStates calls use the refit artifact distribution and artifactPrior.
    distributions[4].init(alpha, beta);
    // Freed here, beside the clustering's learning, not kept to the end.
    std::vector<VarRecord>().swap(records);
  }

  std::vector<VarRecord> records;
  // The strand records predictToLearn found, for accumulate on that record.
  std::optional<std::vector<VarRecord>> kept_;
  BetaBinomial distributions[5];
  // Indels longer than this are never scored as strand artifacts.
  int32_t maxIndelLength = 4;
  // The length change from which slot 3 replaces slot 2 as the background.
  int32_t longIndelLength = 3;
  double artifactPrior = 0.001;
  double alpha = 1, beta = 20;
  // The lowest artifact responsibility at which a record joins the fit.
  double minResponsibility = 0.1;
  double artifactPseudoCount = 1, nonArtifactPseudoCount = 1000;
  double initialAlpha = 1, initialBeta = 20;
};

// Each builder ties a filter class to its name, title and option table.
const TemplateTNFilterBuilder<ContaminationTNFilter> contaminationBuilder("contamination", "Contamination Filter",
                                                                          kContaminationOptions);
const TemplateTNFilterBuilder<FilteredHaplotypeTNFilter> haplotypeBuilder("haplotype", "Haplotype Filter",
                                                                          kHaplotypeOptions);
const TemplateTNFilterBuilder<PolymeraseSlippageTNFilter> slippageBuilder("slippage", "Polymerase Slippage Filter",
                                                                          kSlippageOptions);
const TemplateTNFilterBuilder<NormalTNFilter> normalBuilder("normal_artifact", "Normal Artifact Filter",
                                                            kNormalOptions);
const TemplateTNFilterBuilder<GermlineTNFilter> germlineBuilder("germline", "Germline Risk Artifact Filter",
                                                                kGermlineOptions);
const TemplateTNFilterBuilder<ReadOrientationTNFilter> orientationBuilder("orientation", "Orientation Bias Filter",
                                                                          kOrientationOptions);
const TemplateTNFilterBuilder<StrandBiasTNFilter> strandBiasBuilder("strand_bias",
                                                                    "Model-based strad bias artifact Filter",
                                                                    kNoOptions);

}  // namespace

// Referenced by the registry's unit so that linking the registry links
// these builders too.
void linkModelFilters() {}

// The filters of the family that judge a record from its own annotations:
// the threshold filters, the tumour-evidence filter, the hard read-evidence
// filters and the panel-of-normals filter.  Value lists longer than the ALT
// alleles are cut to them (the passes keep one value per ALT allele).  A
// per-allele annotation list that stops early judges the alleles it covers;
// lists a computation needs whole (AD, AF, TLOD beside AD) are refused when
// short, naming the record.
#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>

#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilter.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "base/stringcodec.h"
#include "readdata/vcf/VCFRecord.h"

void linkModelFilters();

// Here, beside the builders, so that whatever uses the registry also links
// the units that fill it.
std::map<std::string, const TNFilterBuilder*>& TNFilterRegistry::get() {
  // A function-local static is built on the first call, so any builder that reaches the map
  // through get() while other units are still being initialised finds it ready, whatever order
  // those units start in.
  static std::map<std::string, const TNFilterBuilder*> registry;
  // Runs on every call, before the map is handed out, so a caller never sees the registry without
  // this call having been made.
  linkModelFilters();
  return registry;
}

namespace {


// Length of the REF text. Subtracting it from an ALT's length gives the indel size: REF "A" and
// ALT "ATT" give 3 - 1 = 2 for an insertion, and deletions come out negative.
int32_t refLength(const VCFRecord& record) { return int32_t(VCFRecord::alleleText(record.ref).size()); }

bool symbolic(const Allele& a) { return isSymbolicAllele(a.bases, a.length); }

// One value per ALT allele from a list that may run longer.
std::vector<double> perAllele(const VCFRecord& record, std::vector<double> values) {
  // Only a longer list is cut. A shorter one is returned as it stands, so callers judge just the
  // alleles it covers. Three values for two ALTs keep the first two.
  if (values.size() > record.alts.size()) values.resize(record.alts.size());
  return values;
}

// Copies a site-wide verdict to each ALT allele so every filter returns one value per allele.
std::vector<double> repeated(double value, size_t n) { return std::vector<double>(n, value); }

// ---- threshold filters ----------------------------------------------------

const OptionSpec kBaseQualOptions[] = {
    {"min_median_base_qual", 1, 0, "Minimum median base quality (default: 20)"},
    {nullptr, 0, 0, nullptr},
};

// Median base quality check. MBQ holds the REF value first and then one value per ALT. An ALT
// fails when its median lies below the option.
class BaseQualityTNFilter : public RuledTNFilter {
 public:
  BaseQualityTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext&, const std::string& name)
      : RuledTNFilter(name, true, "alt median base quality"),
        min_median_base_qual(filterOptionDouble(o, "min_median_base_qual", 20, 0, 255)) {}
  TNFilter* clone() const override { return new BaseQualityTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const std::vector<double> mbq = getInfoDoubles(record, "MBQ", {});
    // No value past the REF means there is nothing to judge, so no values are returned.
    if (mbq.size() < 2) return {};
    std::vector<double> out;
    // Walks ALT entries from index 1 and stops at the shorter of the list and the ALT alleles.
    // With MBQ 30,15,25, two ALTs and a minimum of 20, the result is {1, 0}.
    for (size_t k = 1; k < mbq.size() && k <= record.alts.size(); ++k) {
      // A base quality is a Phred value of 0..127; anything else is a
      // corrupted annotation, not a quality to compare.
      if (!(mbq[k] >= 0 && mbq[k] <= 127))
        throw InvalidArgument(ERROR_MESSAGE("MBQ value %g outside 0-127 at %s:%d", mbq[k], record.contig.c_str(),
                                            record.pos + 1));
      // A NaN fails the range check above and throws before it reaches this comparison.
      out.push_back(mbq[k] < min_median_base_qual ? 1.0 : 0.0);
    }
    return out;
  }
  double min_median_base_qual;
};

const OptionSpec kFragmentOptions[] = {
    {"max_mfrl_diff", 1, 0, "Maximum median fragment length difference (default: 10000)"},
    {nullptr, 0, 0, nullptr},
};

// Compares the REF and ALT median fragment lengths. Only the first two MFRL values are read, and
// the verdict covers the whole site.
class FragmentLengthTNFilter : public RuledTNFilter {
 public:
  FragmentLengthTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext&, const std::string& name)
      : RuledTNFilter(name, false, "abs(ref - alt) median fragment length"),
        max_mfrl_diff(filterOptionInt(o, "max_mfrl_diff", 10000, 0, INT32_MAX)) {}
  TNFilter* clone() const override { return new FragmentLengthTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const std::vector<double> mfrl = getInfoDoubles(record, "MFRL", {});
    if (mfrl.empty()) return {};
    requireValues(record, "MFRL", mfrl.size(), 2);
    // With MFRL 300,10350 and the default of 10000, the gap is 10050, which is above 10000, so
    // every ALT gets 1.
    return repeated(std::fabs(mfrl[1] - mfrl[0]) > double(max_mfrl_diff) ? 1.0 : 0.0, record.alts.size());
  }
  int32_t max_mfrl_diff;
};

const OptionSpec kMapQualOptions[] = {
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality (default: 30)"},
    {"long_indel_length", 1, 0, "Indels longer than this value will use reference \nmapping quality (default: 5)"},
    {nullptr, 0, 0, nullptr},
};

// Median mapping quality check with a separate rule for long insertions.
class MappingQualityTNFilter : public RuledTNFilter {
 public:
  MappingQualityTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext&, const std::string& name)
      : RuledTNFilter(name, true, "ref - alt median mapping quality"),
        min_median_map_qual(filterOptionDouble(o, "min_median_map_qual", 30, 0, 255)),
        long_indel_length(filterOptionInt(o, "long_indel_length", 5, 0, INT32_MAX)) {}
  TNFilter* clone() const override { return new MappingQualityTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const std::vector<double> mmq = getInfoDoubles(record, "MMQ", {});
    if (mmq.size() < 2) return {};
    std::vector<double> out;
    for (size_t k = 1; k < mmq.size() && k <= record.alts.size(); ++k) {
      const Allele& alt = record.alts[k - 1];
      // Symbolic ALTs have no length to compare and always pass.
      if (symbolic(alt)) {
        out.push_back(0.0);
        continue;
      }
      // A long insertion's own reads map poorly by nature; the reference
      // reads' quality tells whether the region maps well.
      const int32_t d = alt.length - refLength(record);
      // Deletions give a negative d, so they always use their own value. With REF "A", ALT
      // "ATTTTTT" (d = 6 ≥ 5) and MMQ {60, 20}, q is 60, which is not below 30, so the allele
      // passes.
      const double q = d < long_indel_length ? mmq[k] : mmq[0];
      out.push_back(q < min_median_map_qual ? 1.0 : 0.0);
    }
    return out;
  }
  double min_median_map_qual;
  int32_t long_indel_length;
};

const OptionSpec kLowAfOptions[] = {
    {"min_tumor_af", 1, 0, "Minimum tumor allele fraction (default: 0)"},
    {nullptr, 0, 0, nullptr},
};

// Tumour allele fraction check on the tumour sample's FORMAT AF.
class AlleleFractionTNFilter : public RuledTNFilter {
 public:
  AlleleFractionTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext& ctx,
                         const std::string& name)
      : RuledTNFilter(name, true, "Allele fraction is below specified threshold"),
        tumorSample(ctx.tumorSample),
        min_tumor_af(filterOptionDouble(o, "min_tumor_af", 0, 0, 1)) {}
  TNFilter* clone() const override { return new AlleleFractionTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const std::vector<double> af = getFormatDoubles(record, tumorSample, "AF", {});
    if (af.empty()) return {};
    // AF must hold at least one value per ALT allele before any is judged.
    requireValues(record, "AF", af.size(), record.alts.size());
    std::vector<double> out;
    // With the default minimum of 0, no fraction in 0..1 fails.
    for (double v : perAllele(record, af)) out.push_back(v < min_tumor_af ? 1.0 : 0.0);
    return out;
  }
  std::string tumorSample;
  double min_tumor_af;
};

const OptionSpec kPositionOptions[] = {
    {"min_median_pos", 1, 0, "Minimum median distance to the end of the read (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// Median distance of ALT evidence from the read ends, from INFO MPOS.
class ReadPositionTNFilter : public RuledTNFilter {
 public:
  ReadPositionTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext&, const std::string& name)
      : RuledTNFilter(name, true, "median distance of alt variants from end of reads"),
        min_median_pos(filterOptionInt(o, "min_median_pos", 1, 0, INT32_MAX)) {}
  TNFilter* clone() const override { return new ReadPositionTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const std::vector<double> mpos = getInfoDoubles(record, "MPOS", {});
    if (mpos.empty()) return {};
    std::vector<double> out;
    // -1 marks an allele without reads to measure, never a failure.
    for (double v : perAllele(record, mpos)) out.push_back(-1 < v && v < double(min_median_pos) ? 1.0 : 0.0);
    return out;
  }
  int32_t min_median_pos;
};

const OptionSpec kMultiallelicOptions[] = {
    {"max_alt_count", 1, 0, "Maximum number of ALT alleles at a given site (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// Flags the whole site when too many ALT alleles carry strong tumour evidence.
class MultiAllelicFilter : public RuledTNFilter {
 public:
  MultiAllelicFilter(const std::map<std::string, std::string>& o, const TNFilterContext&, const std::string& name)
      : RuledTNFilter(name, false, "Site filtered because too many alt alleles pass tumor LOD"),
        max_alt_count(filterOptionInt(o, "max_alt_count", 1, 1, INT32_MAX)) {}
  TNFilter* clone() const override { return new MultiAllelicFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    // TLOD is cut to the ALT alleles first, so extra values never count toward n.
    const std::vector<double> tlod = perAllele(record, getInfoDoubles(record, "TLOD", {}));
    if (tlod.empty()) return {};
    int32_t n = 0;
    // Counts the alleles whose TLOD is above tlodBar. With max_alt_count 1 and TLODs 3.0 and 4.0,
    // both clear 2.17, n is 2, and both alleles get 1.
    for (double v : tlod) n += v > tlodBar;
    // Sized to the TLOD list, which can hold fewer values than there are ALT alleles.
    return repeated(n > max_alt_count ? 1.0 : 0.0, tlod.size());
  }
  int32_t max_alt_count;
  // Five on the natural-log scale expressed in TLOD's scale: 5 × log10(e) ≈ 2.17. It is the same
  // conversion that the tumour evidence filter reverses.
  double tlodBar = 5 * kLog10OfE;
};

const OptionSpec kClusteredOptions[] = {
    {"max_event_count", 1, 0, "Maximum number of events in active region (default: 2)"},
    {nullptr, 0, 0, nullptr},
};

// Flags every ALT when the region's event count, the first ECNT value, exceeds the option. ECNT 3
// against the default 2 fails.
class ClusteredEventsTNFilter : public RuledTNFilter {
 public:
  ClusteredEventsTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext&,
                          const std::string& name)
      : RuledTNFilter(name, false, "Clustered events observed in the tumor"),
        max_event_count(filterOptionInt(o, "max_event_count", 2, 1, INT32_MAX)) {}
  TNFilter* clone() const override { return new ClusteredEventsTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const std::vector<int32_t> ecnt = getInfoInts(record, "ECNT", {});
    if (ecnt.empty()) return {};
    return repeated(ecnt[0] > max_event_count ? 1.0 : 0.0, record.alts.size());
  }
  int32_t max_event_count;
};

// ---- tumour evidence ------------------------------------------------------

const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

// Scores each ALT with the somatic clustering model's probability that it is not somatic. This is
// the only filter here whose category is tumour evidence.
class TumorEvidenceTNFilter : public RuledTNFilter {
 public:
  TumorEvidenceTNFilter(const std::map<std::string, std::string>&, const TNFilterContext& ctx,
                        const std::string& name)
      : RuledTNFilter(name, true, "Mutation does not meet likelihood threshold"),
        tumorSample(ctx.tumorSample),
        clustering(ctx.clustering) {}
  TNFilter* clone() const override { return new TumorEvidenceTNFilter(*this); }
  // Assumes other is a clone of this filter. Priors are merged only when both hold a clustering,
  // otherwise nothing changes.
  void merge(const TNFilter& other) override {
    const auto& o = static_cast<const TumorEvidenceTNFilter&>(other);
    if (clustering.get() && o.clustering.get()) clustering->merge_priors(*o.clustering.get());
  }
  // Reports that this filter's merge feeds the clustering, not a model of its own.
  bool mergesIntoClustering() const override { return true; }
  int32_t category() const override { return kTumorEvidence; }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    const std::vector<double> tlods = getInfoDoubles(record, "TLOD", {});
    const std::vector<int32_t> ads = getFormatInts(record, tumorSample, "AD", {});
    // With either list missing, or no clustering bound, the filter gives no verdict.
    if (tlods.empty() || ads.empty() || !clustering.get()) return {};
    // AD must be the REF count plus one count per TLOD value. Any other length throws.
    if (ads.size() != tlods.size() + 1)
      throw InvalidArgument(ERROR_MESSAGE("Invalid VCF format with inconsistent number of fields at %s:%d",
                                          record.contig.c_str(), record.pos));
    requireValues(record, "TLOD", tlods.size(), record.alts.size());
    // Depth sums every AD entry, REF included, and the same depth is shared by all alleles.
    int32_t depth = 0;
    for (int32_t a : ads) depth += a;
    std::vector<double> out;
    for (size_t i = 1; i <= record.alts.size(); ++i) {
      SomaticClustering::Datum d;
      // TLOD is turned from log10 to natural log: 6.0 becomes about 13.8.
      d.tlod = tlods[i - 1] / kLog10OfE;
      d.alt_count = ads[i];
      d.depth = depth;
      // Indel size of this ALT, in the same units refLength gives.
      d.length_diff = record.alts[i - 1].length - refLength(record);
      out.push_back(clustering->prob_not_somatic(d));
    }
    return out;
  }
  std::string tumorSample;
  ClusteringRef clustering;
};

// ---- hard read evidence ---------------------------------------------------

const OptionSpec kDuplicateOptions[] = {
    {"unique_alt_reads", 1, 0, "Minimum number of unique alt reads (default: 0)"},
    {nullptr, 0, 0, nullptr},
};

// Flags ALTs whose unique ALT read count falls below the option. With the default 0, only a
// negative count would fail.
class DuplicateReadTNFilter : public RuledTNFilter {
 public:
  DuplicateReadTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext&, const std::string& name)
      : RuledTNFilter(name, true, "evidence for alt allele is overrepresented by apparent duplicates"),
        unique_alt_reads(filterOptionInt(o, "unique_alt_reads", 0, 0, INT32_MAX)) {}
  TNFilter* clone() const override { return new DuplicateReadTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    std::vector<double> out;
    for (int32_t c : getInfoInts(record, "AS_UNIQ_ALT_READ_COUNT", {})) out.push_back(c < unique_alt_reads ? 1.0 : 0.0);
    // Counts beyond the ALT alleles are dropped. A short list judges only the alleles it reaches.
    return perAllele(record, out);
  }
  int32_t unique_alt_reads;
};

const OptionSpec kStrictStrandOptions[] = {
    {"min_alt_reads_per_strand", 1, 0, "Minimum number of ALT reads on each strand (default: 0)"},
    {nullptr, 0, 0, nullptr},
};

// Requires a minimum number of ALT reads on each strand, taken from AS_SB_TABLE.
class StrictStrandBiasTNFilter : public RuledTNFilter {
 public:
  StrictStrandBiasTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext&,
                           const std::string& name)
      : RuledTNFilter(name, true, "Evidence for alt allele is not represented in both directions"),
        min_alt_reads_per_strand(filterOptionInt(o, "min_alt_reads_per_strand", 0, 0, INT32_MAX)) {}
  TNFilter* clone() const override { return new StrictStrandBiasTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    // A minimum of 0 turns the filter off, and it returns no values instead of zeros.
    if (min_alt_reads_per_strand == 0) return {};
    const auto it = record.info.find("AS_SB_TABLE");
    if (it == record.info.end()) return {};
    // When the INFO entry holds several strings, they are joined with commas into one text for
    // parseStrandTable.
    const std::string text = it->second.size() == 1 ? it->second[0] : joinStrings(it->second, ',');
    if (text.empty()) return {};
    // groups[0] belongs to REF, and groups[i] to ALT i.
    const auto groups = parseStrandTable(text);
    std::vector<double> out;
    bool evaluated = false;
    for (size_t i = 1; i <= record.alts.size(); ++i) {
      if (symbolic(record.alts[i - 1])) {
        out.push_back(0.0);
        continue;
      }
      // Every allele judged needs its group; a symbolic one may go without.
      if (i >= groups.size())
        throw InvalidArgument(ERROR_MESSAGE("AS_SB_TABLE holds %zu groups for %zu alleles at %s:%d", groups.size(),
                                            record.alts.size() + 1, record.contig.c_str(), record.pos + 1));
      evaluated = true;
      // Each strand must carry at least the option's number of ALT reads.
      bool fails = false;
      // Any count in the allele's group below the minimum fails it. With minimum 2, group {5, 1}
      // fails.
      for (int32_t c : groups[i]) fails = fails || c < min_alt_reads_per_strand;
      out.push_back(fails ? 1.0 : 0.0);
    }
    // When every ALT is symbolic, no allele was judged, so no values are returned.
    if (!evaluated) return {};
    return out;
  }
  int32_t min_alt_reads_per_strand;
};

const OptionSpec kNRatioOptions[] = {
    {"max_n_ratio", 1, 0, "Maximum ratio of N-bases to Alt (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// Weighs the region's N-base count against the ALT reads of both samples.
class NRatioTNFilter : public RuledTNFilter {
 public:
  NRatioTNFilter(const std::map<std::string, std::string>& o, const TNFilterContext& ctx, const std::string& name)
      : RuledTNFilter(name, false, "Ratio of N to alt exceeds specified ratio"),
        tumorSample(ctx.tumorSample),
        normalSample(ctx.normalSample),
        max_n_ratio(filterOptionDouble(o, "max_n_ratio", 1.0, 0, 1)) {}
  TNFilter* clone() const override { return new NRatioTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    // The option is limited to 0..1, so the default of 1 turns the filter off.
    if (max_n_ratio >= 1) return {};
    const std::vector<int32_t> ncount = getInfoInts(record, "NCount", {});
    const int32_t n = ncount.empty() ? 0 : ncount[0];
    if (n == 0) return {};
    // N bases are counted over the reads of both samples, so the ALT reads
    // they are weighed against are both samples' too.
    int64_t alt = altReads(record, tumorSample);
    if (!normalSample.empty()) alt += altReads(record, normalSample);
    // No ALT reads means no ratio to form, so the division below never divides by zero.
    if (alt == 0) return {};
    // With NCount 3, 10 tumour and 2 normal ALT reads, the ratio is 3/12 = 0.25. That is at least
    // 0.2, so every ALT fails.
    return repeated(double(n) / double(alt) >= max_n_ratio ? 1.0 : 0.0, record.alts.size());
  }
  static int64_t altReads(const VCFRecord& record, const std::string& sample) {
    const std::vector<double> ad = getFormatDoubles(record, sample, "AD", {});
    double sum = 0;
    for (double v : ad) sum += v;
    // ALT reads are the AD total minus the REF entry, truncated toward zero by the cast. A sample
    // without AD counts 0.
    return ad.empty() ? 0 : int64_t(sum - ad[0]);
  }
  std::string tumorSample;
  std::string normalSample;
  double max_n_ratio;
};

// A PON key in INFO, whatever its value, fails every ALT allele.
class PanelofNormalTNFilter : public RuledTNFilter {
 public:
  PanelofNormalTNFilter(const std::map<std::string, std::string>&, const TNFilterContext&, const std::string& name)
      : RuledTNFilter(name, false, "Blacklisted site in panel of normals") {}
  TNFilter* clone() const override { return new PanelofNormalTNFilter(*this); }
  std::vector<double> predict(const VCFRecord& record, const std::vector<char>&, int32_t) const override {
    if (!record.info.count("PON")) return {};
    return repeated(1.0, record.alts.size());
  }
};

// Each builder pairs one filter class with a name, a title and its option table. Filters built
// with kNoOptions take no options.
const TemplateTNFilterBuilder<BaseQualityTNFilter> baseQualBuilder("base_qual", "Median Base Quality Filter",
                                                                   kBaseQualOptions);
const TemplateTNFilterBuilder<FragmentLengthTNFilter> fragmentBuilder("fragment",
                                                                      "Median Fragment Length Difference Filter",
                                                                      kFragmentOptions);
const TemplateTNFilterBuilder<MappingQualityTNFilter> mapQualBuilder("map_qual", "Median Mapping Quality Filter",
                                                                     kMapQualOptions);
const TemplateTNFilterBuilder<AlleleFractionTNFilter> lowAfBuilder("low_allele_frac", "Low Allele Fraction Filter",
                                                                   kLowAfOptions);
const TemplateTNFilterBuilder<ReadPositionTNFilter> positionBuilder("position", "Median Read Position Filter",
                                                                    kPositionOptions);
const TemplateTNFilterBuilder<MultiAllelicFilter> multiallelicBuilder("multiallelic", "Multi-Allelic Filter",
                                                                      kMultiallelicOptions);
const TemplateTNFilterBuilder<ClusteredEventsTNFilter> clusteredBuilder("clustered_events", "Clustered Events Filter",
                                                                        kClusteredOptions);
const TemplateTNFilterBuilder<TumorEvidenceTNFilter> weakEvidenceBuilder("weak_evidence", "Tumor Evidence Filter",
                                                                         kNoOptions);
const TemplateTNFilterBuilder<DuplicateReadTNFilter> duplicateBuilder("duplicate", "Duplicate Read Filter",
                                                                      kDuplicateOptions);
const TemplateTNFilterBuilder<StrictStrandBiasTNFilter> strictStrandBuilder("strict_strand", "Hard Strand Bias Filter",
                                                                            kStrictStrandOptions);
const TemplateTNFilterBuilder<NRatioTNFilter> nRatioBuilder("n_ratio", "N-base Ratio Filter", kNRatioOptions);
const TemplateTNFilterBuilder<PanelofNormalTNFilter> ponBuilder("panel_of_normals", "Panel of Normal Filter",
                                                                kNoOptions);

}  // namespace

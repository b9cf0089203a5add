/*
 * Holds the syn-mode thresholds and the screening helpers of the detector. There is one threshold
 * set per class (SNV or indel, on X or another contig), each entry overridable by a prefixed
 * option. Alongside sit the syn level parser, the weak-call test, the tumour/normal Fisher
 * p-values, the event-distance summary, the class filter and the low-mapping-quality INFO lines.
 * synClassFilter reads pv and pv2, which tumorNormalPValues fills, so that call must come first
 * for the p-value tests to see them.
 */
#include "algo/onco/ZOzavoraziraNovoSyn.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/onco/ZOzavoraziraNovoStats.h"
#include "base/error.h"

namespace novo {

// The names follow the order of the values in each set, and applyOptions pairs name t with entry
// t.
const char* const kSynThresholdNames[kSynThresholdCount] = {
    "syn_min_tlod_lowmq",     "syn_min_taf_lowmq",         "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",  "syn_max_pv",                "syn_max_pv2",
    "syn_alt_in_normal_qss",  "syn_alt_in_normal_nafhc_lowmq", "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",       "syn_cluster_min_ed",        "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt", "syn_multievents_alt_in_normal_nhc_lowmq"};

namespace {

// Tables of more than twice this many reads are scaled down to about 2000 before the Fisher test.
constexpr int kFisherCap = 2000;
// Option prefixes in reading order, with the class each one sets.
constexpr std::pair<const char*, SynThresholds::Class> kPrefixes[] = {{"snv:", SynThresholds::kSnv},
                                                                       {"snv:chrx:", SynThresholds::kSnvX},
                                                                       {"indel:", SynThresholds::kIndel},
                                                                       {"indel:chrx:", SynThresholds::kIndelX}};

// Only text with no leading number is rejected as invalid, and text after the number is ignored,
// so "0.5x" reads as 0.5. Negative values, NaN and values out of range throw.
double nonNegative(const std::string& text, const std::string& option, const std::string& algo) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str())
    throw RuntimeError(ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(), option.c_str(), text.c_str()));
  if (errno == ERANGE || !(value >= 0))
    throw RuntimeError(ERROR_MESSAGE("%s: %s val %s is not a double >= %f\n", algo.c_str(), option.c_str(),
                                     text.c_str(), 0.0));
  return value;
}

// The count is rounded to the nearest integer, for example depth 37 at fraction 0.1 gives 3.7,
// which becomes 4.
int32_t alt(int32_t depth, double fraction) { return int32_t(std::lround(depth * fraction)); }

double pValue(int32_t tumorDepth, int32_t normalDepth, int32_t tumorAlt, int32_t normalAlt) {
  const int table[4] = {tumorDepth, normalDepth, tumorAlt, normalAlt};
  return oneSidedFisherPValue(kFisherCap, table);
}

}  // namespace

// The default values of each class, in kSynThresholdNames order.
SynThresholds::SynThresholds() {
  sets_[kSnv] = {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0.0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5};
  sets_[kSnvX] = {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5};
  sets_[kIndel] = {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0.0, 0.02, 1.5, 0.5, 17.0, 7.5, 2.5, 3.5};
  sets_[kIndelX] = {20.3, 0.0, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 0.0, 4.5, 1.5, 0.5};
}

// Names are listed prefix by prefix, giving four times kSynThresholdCount names, all "snv:" ones
// first.
std::vector<std::string> SynThresholds::optionNames() {
  std::vector<std::string> names;
  for (const auto& [prefix, cls] : kPrefixes)
    for (const char* name : kSynThresholdNames) names.push_back(std::string(prefix) + name);
  return names;
}

// Only options present in the map change a value, and other keys are ignored. For example,
// "indel:chrx:syn_max_pv" sets syn_max_pv of the kIndelX set.
void SynThresholds::applyOptions(const std::map<std::string, std::string>& given, const std::string& algo) {
  for (const auto& [prefix, cls] : kPrefixes)
    for (int t = 0; t < kSynThresholdCount; ++t) {
      const std::string option = std::string(prefix) + kSynThresholdNames[t];
      const auto it = given.find(option);
      if (it != given.end()) sets_[cls][t] = nonNegative(it->second, option, algo);
    }
}

const SynThresholdSet& SynThresholds::forRecord(const std::string& contig, size_t refLength, size_t altLength) const {
  // X is recognised by four exact spellings. Equal REF and ALT lengths select the SNV sets,
  // including for equal-length substitutions longer than one base.
  const bool x = contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
  const bool snv = refLength == altLength;
  return sets_[snv ? (x ? kSnvX : kSnv) : (x ? kIndelX : kIndel)];
}

int32_t synLevel(bool synModeOption, const char* environmentText, const std::string& algo) {
  // Environment text overrides the option. Without it the option gives level 4 or 0.
  if (!environmentText) return synModeOption ? 4 : 0;
  const std::string text = environmentText;
  errno = 0;
  char* end = nullptr;
  // Base 0 also accepts hexadecimal and octal, so "0x3" reads as 3.
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (end == text.c_str())
    throw RuntimeError(ERROR_MESSAGE("%s: Invalid %s value %s\n", algo.c_str(), "syndbgmode", text.c_str()));
  if (errno == ERANGE || value < 0 || value > 4)
    throw RuntimeError(ERROR_MESSAGE("%s: %s val %s is out of range [0, 4]\n", algo.c_str(), "syndbgmode",
                                     text.c_str()));
  return int32_t(value);
}

bool synWeak(const NovoCall& c, bool hasNormal, bool givenMode) {
  if (givenMode) return false;
  // A call is weak when both tumour LODs are below 4 or both tumour fractions are below 0.04. With
  // a normal, any failing normal-side test also makes it weak.
  bool weak = (4.0 > c.tlod && 4.0 > c.tlodLowMq) || (0.04 > c.tumorAf && 0.04 > c.tumorAfLowMq);
  if (hasNormal)
    weak = weak || 0.5 > c.nlodf || 0.5 > c.nlodfLowMq || c.normalHcAltReads > 2 || c.normalAf > 0.05;
  return weak;
}

void tumorNormalPValues(NovoCall& c, bool lowMq) {
  // pv uses ALT counts rebuilt from the allele fractions, and pv2 the high-confidence ALT counts.
  // The low-mapping-quality pair is computed only when lowMq is set.
  c.pv = pValue(c.tumorAfDepth, c.normalAfDepth, alt(c.tumorAfDepth, c.tumorAf), alt(c.normalAfDepth, c.normalAf));
  c.pv2 = pValue(c.tumorAfDepth, c.normalAfDepth, c.tumorHcAltReads, c.normalHcAltReads);
  if (!lowMq) return;
  c.pvLowMq = pValue(c.tumorAfDepthLowMq, c.normalAfDepthLowMq, alt(c.tumorAfDepthLowMq, c.tumorAfLowMq),
                     alt(c.normalAfDepthLowMq, c.normalAfLowMq));
  c.pv2LowMq = pValue(c.tumorAfDepthLowMq, c.normalAfDepthLowMq, c.tumorHcAltLowMq, c.normalHcAltLowMq);
}

std::string formatPValue(double p, int32_t synLevel) {
  char text[32];
  // For example, 0.00734 prints as "0.01" from level 2 on and as "0.0073" below it.
  std::snprintf(text, sizeof text, synLevel >= 2 ? "%.2f" : "%.4f", p);
  return text;
}

EventDistances eventDistances(const std::vector<int64_t>& starts) {
  EventDistances d;
  const size_t n = starts.size();
  d.count = int32_t(n);
  // With fewer than two starts only count is set, and maxEd and minEd keep their defaults.
  if (n < 2) return d;
  int64_t maxEd = starts[1] - starts[0];
  for (size_t m = 2; m < n; ++m)
    if (starts[m] != starts[0]) maxEd = std::max(maxEd, starts[m] - starts[0]);
  d.maxEd = maxEd;
  for (size_t m = 0; m < n; ++m) {
    if (m == 0) {
      d.minEd.push_back(starts[1] - starts[0]);
    } else if (m + 1 == n) {
      d.minEd.push_back(starts[m] - starts[m - 1]);
    } else {
      const int64_t previous = starts[m] - starts[m - 1], next = starts[m + 1] - starts[m];
      // Inner events take the nearer neighbour, and ties take the next one.
      d.minEd.push_back(next <= previous ? next : previous);
    }
  }
  return d;
}

// Returns the name of the first test that fails, in this fixed order, or nullptr when all pass.
const char* synClassFilter(const SynThresholdSet& s, const NovoCall& c, bool hasNormal) {
  if (s[kSynMinTlodLowMq] > c.tlodLowMq || s[kSynMinTafLowMq] > c.tumorAfLowMq) return "t_lod_fstar";
  if (hasNormal) {
    // Germline-risk calls must clear the stricter database floor instead of the usual one.
    const double floor = c.germlineRisk ? s[kSynMinNlodLowMqDb] : s[kSynMinNlodfLowMq];
    if (floor > c.nlodfLowMq) return "germline_risk";
    if (c.pv > s[kSynMaxPv] || c.pv2 > s[kSynMaxPv2]) return "germline_risk";
    const double hcAlt = c.normalHcAltLowMq;
    // The normal's high-confidence ALT reads are compared with depth times a fraction, using a
    // depth of at least 1, or with an absolute count. For example, depth 50 at the SNV default
    // 0.01 gives 0.5.
    if (c.normalAltQualSum > s[kSynAltInNormalQss] &&
        (hcAlt > std::max(double(c.normalAfDepthLowMq), 1.0) * s[kSynAltInNormalNafhcLowMq] ||
         hcAlt > s[kSynAltInNormalNhcLowMq]))
      return "alt_allele_in_normal";
  }
  // A minimum event distance of 0 never triggers the cluster filter.
  if (c.eventCount > s[kSynClusterEcnt] && c.minEventDistance != 0 && s[kSynClusterMinEd] > c.minEventDistance)
    return "clustered_events";
  if (c.eventCount >= s[kSynHomologousEcnt]) return "homologous_mapping_event";
  if (hasNormal && c.eventCount > s[kSynMultiEventsAltInNormalEcnt] &&
      c.normalHcAltLowMq > s[kSynMultiEventsAltInNormalNhcLowMq])
    return "multi_event_alt_allele_in_normal";
  return nullptr;
}

std::vector<InfoLine> lowMqInfoLines(int32_t synLevel) {
  std::vector<InfoLine> lines;
  // The low-mapping-quality LODs are written from level 1 on, the
  // low-mapping-quality p-values only by the screening of levels 3 and 4.
  if (synLevel >= 1) {
    lines.push_back({"NLODLOWMQ", "Normal LOD score with low mapq reads"});
    lines.push_back({"NLODFLOWMQ", "Normal LOD score at tumor frac with low mapq reads"});
    lines.push_back({"TLODLOWMQ", "Tumor LOD score with low mapq reads"});
  }
  if (synLevel >= 3) {
    lines.push_back({"PVLOWMQ", "Fisher's exact test p-value for reads with lowmq"});
    lines.push_back({"PVLOWMQ2", "Fisher's exact test p-value for high-confidence reads with lowmq"});
  }
  return lines;
}

}  // namespace novo

/*
 * Turns VCF records into variant-calling metrics: a summary record plus one detail record per
 * sample. parseGenotypes reads REF, ALT, FORMAT and every sample column, and marks which ALTs some
 * genotype calls. classifyAlleles ORs the classes of those called ALTs. countRecord combines that
 * class with per-sample genotype kinds and the dbSNP flags from dbsnpMembership to raise the
 * counts. add sums partial records, derive computes the ratios from finished counts, and the row
 * writers print fields in the order of the two title lines.
 */
#include "algo/metrics/VariantCallingMetric.h"

#include <algorithm>
#include <ostream>

#include "readdata/vcf/VCFCache.h"

namespace {

// Space plus '\t' through '\r' (tab, newline, vertical tab, form feed, carriage return).
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads an integer as strtol would at `p` (blanks, a sign, digits), moving
// `p` past it; false, with `p` unchanged, when no digit follows.
bool scanInt(const char*& p, const char* end, int64_t& value) {
  const char* q = p;
  while (q < end && isBlank(*q)) ++q;
  bool negative = false;
  // A sign with no digit after it fails, and p stays where it was.
  if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  if (q == end || *q < '0' || *q > '9') return false;
  int64_t v = 0;
  // Clamped well below overflow: no count or allele index comes near it.
  for (; q < end && *q >= '0' && *q <= '9'; ++q) v = v < (int64_t(1) << 40) ? v * 10 + (*q - '0') : v;
  value = negative ? -v : v;
  p = q;
  return true;
}

// The integer at the start of `text`, 0 when there is none ("." included).
int64_t leadingInt(std::string_view text) {
  const char* p = text.data();
  int64_t v = 0;
  return scanInt(p, p + text.size(), v) ? v : 0;
}

// The pieces of `text` between separators, empty pieces kept.
void splitAt(std::string_view text, char sep, std::vector<std::string_view>& out) {
  out.clear();
  // "a,,b" yields "a", "" and "b". An empty text yields one empty piece.
  for (size_t start = 0;;) {
    const size_t stop = text.find(sep, start);
    out.push_back(text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
    if (stop == std::string_view::npos) return;
    start = stop + 1;
  }
}

// Empty when the record lacks column i.
std::string_view columnOf(const VCFCacheEvent& event, int i) {
  return event.hasColumn(i) ? std::string_view(event.column(i)) : std::string_view();
}

// The kind of one GT value (VariantCallingCounter::Kind): two allele
// indexes apart by '/' or '|' (further ones are not read), or one alone, a
// haploid call, which is homozygous by itself: a haploid ALT call is a
// variant its sample carries.  A partial or unreadable call is no call.
int8_t genotypeKind(std::string_view gt) {
  // The result is 0 for no call, 1 when all indexes read are 0, 2 when they are the same non-zero
  // index, and 3 when they differ. For example, "0/1" gives 3, "1|1" gives 2, "2" gives 2, and
  // "./." and "0/." give 0.
  const char* p = gt.data();
  const char* end = p + gt.size();
  int64_t a = 0, b = 0;
  if (!scanInt(p, end, a)) return 0;
  if (p == end) return a == 0 ? 1 : 2;
  const char sep = *p++;
  // The separator is checked only after b is read, so "1x2" is still no call.
  if (!scanInt(p, end, b) || (sep != '/' && sep != '|')) return 0;
  return a != b ? 3 : a == 0 ? 1 : 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// The record

void VariantCallingMetric::add(const VariantCallingMetric& o, bool detail) {
  TOTAL_SNPS += o.TOTAL_SNPS;
  NUM_IN_DB_SNP += o.NUM_IN_DB_SNP;
  FILTERED_SNPS += o.FILTERED_SNPS;
  TOTAL_INDELS += o.TOTAL_INDELS;
  FILTERED_INDELS += o.FILTERED_INDELS;
  NUM_IN_DB_SNP_INDELS += o.NUM_IN_DB_SNP_INDELS;
  TOTAL_MULTIALLELIC_SNPS += o.TOTAL_MULTIALLELIC_SNPS;
  NUM_IN_DB_SNP_MULTIALLELIC += o.NUM_IN_DB_SNP_MULTIALLELIC;
  TOTAL_COMPLEX_INDELS += o.TOTAL_COMPLEX_INDELS;
  NUM_IN_DB_SNP_COMPLEX_INDELS += o.NUM_IN_DB_SNP_COMPLEX_INDELS;
  NUM_SINGLETONS += o.NUM_SINGLETONS;
  refAlleleDepth += o.refAlleleDepth;
  altAlleleDepth += o.altAlleleDepth;
  novelDeletions += o.novelDeletions;
  novelInsertions += o.novelInsertions;
  novelTransitions += o.novelTransitions;
  novelTransversions += o.novelTransversions;
  dbsnpDeletions += o.dbsnpDeletions;
  dbsnpInsertions += o.dbsnpInsertions;
  dbsnpTransitions += o.dbsnpTransitions;
  dbsnpTransversions += o.dbsnpTransversions;
  // Genotype counts are summed only into records that keep per-sample detail.
  if (detail) {
    hetCount += o.hetCount;
    homVarCount += o.homVarCount;
  }
}

void VariantCallingMetric::derive(bool detail) {
  // A zero denominator gives 0, not infinity or NaN.
  auto ratio = [](int64_t a, int64_t b) { return b > 0 ? double(a) / double(b) : 0.0; };
  NOVEL_SNPS = TOTAL_SNPS - NUM_IN_DB_SNP;
  PCT_DBSNP = TOTAL_SNPS > 0 ? float(NUM_IN_DB_SNP) / float(TOTAL_SNPS) : 0.0f;
  SNP_REFERENCE_BIAS = ratio(refAlleleDepth, refAlleleDepth + altAlleleDepth);
  DBSNP_TITV = ratio(dbsnpTransitions, dbsnpTransversions);
  NOVEL_TITV = ratio(novelTransitions, novelTransversions);
  PCT_DBSNP_INDELS = float(ratio(NUM_IN_DB_SNP_INDELS, TOTAL_INDELS));
  NOVEL_INDELS = TOTAL_INDELS - NUM_IN_DB_SNP_INDELS;
  DBSNP_INS_DEL_RATIO = ratio(dbsnpInsertions, dbsnpDeletions);
  NOVEL_INS_DEL_RATIO = ratio(novelInsertions, novelDeletions);
  if (detail) HET_HOMVAR_RATIO = ratio(hetCount, homVarCount);
}

// Column order must match writeSummaryRow.
const char* const kVariantCallingSummaryTitle =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";
// Two leading columns are added to the summary's, matching writeDetailRow.
const char* const kVariantCallingDetailTitle =
    "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t"
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";

// No line end is written; the caller ends the row.
void writeSummaryRow(std::ostream& out, const VariantCallingMetric& m) {
  out << m.TOTAL_SNPS << '\t' << m.NUM_IN_DB_SNP << '\t' << m.NOVEL_SNPS << '\t' << m.FILTERED_SNPS << '\t'
      << m.PCT_DBSNP << '\t' << m.DBSNP_TITV << '\t' << m.NOVEL_TITV << '\t' << m.TOTAL_INDELS << '\t'
      << m.NOVEL_INDELS << '\t' << m.FILTERED_INDELS << '\t' << m.PCT_DBSNP_INDELS << '\t' << m.NUM_IN_DB_SNP_INDELS
      << '\t' << m.DBSNP_INS_DEL_RATIO << '\t' << m.NOVEL_INS_DEL_RATIO << '\t' << m.TOTAL_MULTIALLELIC_SNPS << '\t'
      << m.NUM_IN_DB_SNP_MULTIALLELIC << '\t' << m.TOTAL_COMPLEX_INDELS << '\t' << m.NUM_IN_DB_SNP_COMPLEX_INDELS
      << '\t' << m.SNP_REFERENCE_BIAS << '\t' << m.NUM_SINGLETONS;
}

void writeDetailRow(std::ostream& out, const std::string& sample, const VariantCallingMetric& m) {
  out << sample << '\t' << m.HET_HOMVAR_RATIO << '\t';
  writeSummaryRow(out, m);
}

// ---------------------------------------------------------------------------
// Alleles

void splitAlleles(std::string_view text, std::vector<std::string_view>& out) { splitAt(text, ',', out); }

// The result ORs the class of each ALT that mask allows, skipping "." and an ALT equal to REF; it
// is 0 when none is left. REF A with ALTs G and AT gives kSnp | kIndel, and REF AC with ALT GT
// gives kMnp. mask, when given, must have an entry per ALT.
int classifyAlleles(std::string_view ref, const std::vector<std::string_view>& alts, const std::vector<uint8_t>* mask) {
  using namespace variant_class;
  int cls = 0;
  for (size_t i = 0; i < alts.size(); ++i) {
    if (mask && !(*mask)[i]) continue;
    const std::string_view a = alts[i];
    if (a == "." || a == ref) continue;
    // Symbolic alleles: <ID>, and breakends: single ones (a '.' before or
    // after the bases) and joined ones (the mate's position in brackets,
    // '[' or ']' alone in most of them).
    const bool angled = a.size() >= 3 && a.front() == '<' && a.back() == '>';
    // A single breakend looks like ".A" or "A.".
    const bool single = a.size() >= 2 && (a.front() == '.' || a.back() == '.');
    if (angled || single || a.find_first_of("[]") != std::string_view::npos) {
      cls |= kSymbolic;
    } else if (a.size() == ref.size()) {
      cls |= ref.size() == 1 ? kSnp : kMnp;
    } else {
      cls |= kIndel;
    }
  }
  return cls;
}

// Columns 3 and 4 are REF and ALT.
int classifyDbsnpEvent(const VCFCacheEvent& event) {
  std::vector<std::string_view> alts;
  splitAlleles(columnOf(event, 4), alts);
  return classifyAlleles(columnOf(event, 3), alts);
}

// Only single upper-case bases can match, so "a" to "g" counts as a transversion.
bool isTransition(std::string_view ref, std::string_view alt) {
  if (ref.size() != 1 || alt.size() != 1) return false;
  const char a = ref[0], b = alt[0];
  return (a == 'A' && b == 'G') || (a == 'G' && b == 'A') || (a == 'C' && b == 'T') || (a == 'T' && b == 'C');
}

// known must be in position order, because the scan stops at the first event past pos. classes
// runs parallel to known, with a negative entry meaning not classified yet, so each event is
// classified at most once. A SNP must start at pos, while an indel need only cover it: a deletion
// at 100 ending at 105 flags pos 103 as an indel. An event whose class mixes SNP and indel bits
// matches neither.
void dbsnpMembership(const std::vector<const VCFCacheEvent*>& known, std::vector<int8_t>& classes, uint32_t pos,
                     bool& inDbsnpSnp, bool& inDbsnpIndel) {
  using namespace variant_class;
  inDbsnpSnp = inDbsnpIndel = false;
  for (size_t i = 0; i < known.size(); ++i) {
    const VCFCacheEvent& e = *known[i];
    if (e.pos > pos) return;
    // An event starting exactly at pos is kept whatever its end.
    if (e.pos < pos && e.end <= pos) continue;
    if (classes[i] < 0) classes[i] = int8_t(classifyDbsnpEvent(e));
    if (e.pos == pos && classes[i] == kSnp) inDbsnpSnp = true;
    if (classes[i] == kIndel) inDbsnpIndel = true;
  }
}

// ---------------------------------------------------------------------------
// Counting

void VariantCallingCounter::reset() {
  // The number of samples is kept; only the counts are cleared.
  const size_t n = details.size();
  summary = VariantCallingMetric();
  details.assign(n, VariantCallingMetric());
}

void VariantCallingCounter::parseSample(std::string_view value, size_t gt, size_t ad, size_t sample) {
  // Walks the sample's ':'-separated values beside the FORMAT keys, up to
  // the last one read; a value the sample lacks is empty.
  std::string_view gtValue, adValue;
  // Fields past the last one needed are not scanned. With FORMAT GT:AD:DP, last is 1, so DP is
  // never read.
  const size_t last = std::min(keys_.size() - 1, std::max(gt, ad == std::string_view::npos ? 0 : ad));
  size_t field = 0;
  // The bound allows start == size, so an empty last field is still visited.
  for (size_t start = 0; start <= value.size() && field <= last; ++field) {
    size_t colon = value.find(':', start);
    if (colon == std::string_view::npos) colon = value.size();
    if (field == gt) gtValue = value.substr(start, colon - start);
    if (field == ad) adValue = value.substr(start, colon - start);
    start = colon + 1;
  }
  if (gt != std::string_view::npos) {
    const int64_t altCount = int64_t(alts_.size());
    // Each allele index in the call marks that ALT as called: "0/2" marks the second ALT. "."
    // reads as 0 and marks nothing.
    for (size_t start = 0; start <= gtValue.size();) {
      size_t stop = gtValue.find_first_of("/|", start);
      if (stop == std::string_view::npos) stop = gtValue.size();
      const int64_t k = leadingInt(gtValue.substr(start, stop - start));
      if (k >= 1 && k <= altCount) called_[size_t(k - 1)] = 1;
      start = stop + 1;
    }
    kinds_.push_back(genotypeKind(gtValue));
  }
  if (ad != std::string_view::npos) {
    uint8_t count = 0;
    // Only the first two AD values, read as reference and first-ALT depth, are taken. "10,5,3"
    // gives count 2, while "10" or an empty value gives count 1.
    for (size_t start = 0; start <= adValue.size() && count < 2; ++count) {
      size_t comma = adValue.find(',', start);
      if (comma == std::string_view::npos) comma = adValue.size();
      depths_[2 * sample + count] = leadingInt(adValue.substr(start, comma - start));
      start = comma + 1;
    }
    depthCount_[sample] = count;
  }
}

int VariantCallingCounter::parseGenotypes(const VCFCacheEvent& event) {
  ref_ = columnOf(event, 3);
  splitAlleles(columnOf(event, 4), alts_);
  kinds_.clear();
  const size_t n = details.size();
  size_t gt = std::string_view::npos, ad = std::string_view::npos;
  keys_.clear();
  if (event.hasColumn(9)) {
    // The first GT key and the last AD key win.
    splitAt(columnOf(event, 8), ':', keys_);
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == "GT" && gt == std::string_view::npos) gt = i;
      if (keys_[i] == "AD") ad = i;
    }
  }
  // Without genotypes every listed ALT counts as called.
  called_.assign(alts_.size(), gt == std::string_view::npos ? 1 : 0);
  // kinds_ stays empty, so countRecord counts nothing for such a record.
  if (gt == std::string_view::npos) return classifyAlleles(ref_, alts_, &called_);
  depths_.assign(2 * n, 0);
  // A sample without AD keeps a count of 1, too few for the reference-bias sums.
  depthCount_.assign(n, 1);
  // The sample columns are one text, tab-separated, up to the line's end.
  const char* p = event.column(9);
  // A sample past the last column gets an empty value, which genotypeKind reads as no call.
  for (size_t s = 0; s < n; ++s) {
    const char* end = p;
    while (*end && *end != '\t') ++end;
    parseSample(std::string_view(p, size_t(end - p)), gt, ad, s);
    p = *end ? end + 1 : end;
  }
  return classifyAlleles(ref_, alts_, &called_);
}

void VariantCallingCounter::countRecord(const VCFCacheEvent& event, bool inDbsnpSnp, bool inDbsnpIndel) {
  using namespace variant_class;
  const int cls = parseGenotypes(event);
  if (cls == 0 || kinds_.empty()) return;
  int64_t ac = 0;
  size_t singleton = 0;
  bool anyNonRef = false;
  // A singleton is one heterozygous call beside no other carrier; a
  // homozygous call, haploid ones included, counts two.
  for (size_t s = 0; s < kinds_.size(); ++s) {
    anyNonRef = anyNonRef || kinds_[s] != kHomRef;
    if (kinds_[s] == kHet) {
      ac += 1;
      singleton = s;
    } else if (kinds_[s] == kHomVar) {
      ac += 2;
    }
  }
  if (!anyNonRef) return;
  // Every summary increment below is repeated for each carrier.
  auto count = [&](auto VariantCallingMetric::*field) {
    summary.*field += 1;
    for (size_t s = 0; s < kinds_.size(); ++s)
      if (kinds_[s] == kHet || kinds_[s] == kHomVar) details[s].*field += 1;
  };
  const std::string_view filter = columnOf(event, 6);
  // A filtered record counts only toward the filtered SNP or indel totals, and only when its class
  // is exactly one of them. It then adds nothing to genotype, singleton or dbSNP counts.
  if (filter != "PASS" && filter != ".") {
    if (cls == kSnp) count(&VariantCallingMetric::FILTERED_SNPS);
    if (cls == kIndel) count(&VariantCallingMetric::FILTERED_INDELS);
    return;
  }
  for (size_t s = 0; s < kinds_.size(); ++s) {
    if (kinds_[s] == kHet) ++details[s].hetCount;
    if (kinds_[s] == kHomVar) ++details[s].homVarCount;
  }
  if (ac == 1) {
    ++summary.NUM_SINGLETONS;
    ++details[singleton].NUM_SINGLETONS;
  }
  // From here the ALT count is what the record lists, called or not.
  const bool biallelic = alts_.size() == 1;
  if (cls == kSnp && biallelic) {
    count(&VariantCallingMetric::TOTAL_SNPS);
    const bool ti = isTransition(ref_, alts_[0]);
    if (inDbsnpSnp) {
      count(&VariantCallingMetric::NUM_IN_DB_SNP);
      count(ti ? &VariantCallingMetric::dbsnpTransitions : &VariantCallingMetric::dbsnpTransversions);
    } else {
      count(ti ? &VariantCallingMetric::novelTransitions : &VariantCallingMetric::novelTransversions);
    }
    // Reference bias uses only heterozygous samples with two AD values, summed over the summary
    // and that sample.
    for (size_t s = 0; s < kinds_.size(); ++s) {
      if (kinds_[s] != kHet || depthCount_[s] < 2) continue;
      const int64_t refDepth = depths_[2 * s], altDepth = depths_[2 * s + 1];
      summary.refAlleleDepth += refDepth;
      summary.altAlleleDepth += altDepth;
      details[s].refAlleleDepth += refDepth;
      details[s].altAlleleDepth += altDepth;
    }
  } else if (cls == kSnp) {
    count(&VariantCallingMetric::TOTAL_MULTIALLELIC_SNPS);
    if (inDbsnpSnp) count(&VariantCallingMetric::NUM_IN_DB_SNP_MULTIALLELIC);
  } else if (cls == kIndel) {
    const std::string_view alt = alts_[0];
    // A simple indel is biallelic, shares the first base, and has REF or ALT of length 1. REF A to
    // ALT AT is an insertion, and REF ATG to ALT A is a deletion. REF AT to ALT G differs at the
    // first base, so it is complex.
    const bool simple = biallelic && !ref_.empty() && !alt.empty() && ref_[0] == alt[0] &&
                        (ref_.size() == 1 || alt.size() == 1);
    if (simple) {
      const bool insertion = ref_.size() == 1;
      count(&VariantCallingMetric::TOTAL_INDELS);
      if (inDbsnpIndel) {
        count(&VariantCallingMetric::NUM_IN_DB_SNP_INDELS);
        count(insertion ? &VariantCallingMetric::dbsnpInsertions : &VariantCallingMetric::dbsnpDeletions);
      } else {
        count(insertion ? &VariantCallingMetric::novelInsertions : &VariantCallingMetric::novelDeletions);
      }
    } else {
      count(&VariantCallingMetric::TOTAL_COMPLEX_INDELS);
      if (inDbsnpIndel) count(&VariantCallingMetric::NUM_IN_DB_SNP_COMPLEX_INDELS);
    }
  }
}

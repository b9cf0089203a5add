/*
 * Decides which VCF records become training records and fills them: the class of the ALT list by
 * length against REF, the FILTER test, the transition flag and one INFO value per annotation name.
 * fillVariantDatum reads variantClass and altCount to set snp, so classifyAlleles must fill those
 * first.
 */
#include "algo/varcal/VariantDatum.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/textutil.h"

// With no flags yet, absence is read from NaN in x. Once flags exist, only the flag counts,
// whatever x holds.
bool Datum::absent(size_t j) const { return missing.empty() ? std::isnan(x[j]) : missing[j] != 0; }

bool Datum::anyMissing() const {
  for (uint8_t m : missing)
    if (m) return true;
  return false;
}

namespace {

// An ALT entry that stands for no sequence change of its own.
bool isNonVariantAllele(const char* a, size_t n) {
  if (n == 0) return true;
  if (n == 1 && (a[0] == '.' || a[0] == '*')) return true;
  // n is at least 1 here, so a[0] is in range.
  if (a[0] == '<' || std::memchr(a, '[', n) || std::memchr(a, ']', n)) return true;
  // Single breakends: ".A" or "A."
  return n > 1 && (a[0] == '.' || a[n - 1] == '.');
}

}  // namespace

int classifyAlleles(const char* ref, const char* alt, int16_t* altCount) {
  const size_t refLength = std::strlen(ref);
  int bits = 0;
  int16_t count = 0;
  for (const char* p = alt;; ++p) {
    const char* e = std::strchr(p, ',');
    const size_t n = e ? size_t(e - p) : std::strlen(p);
    ++count;
    // An ALT equal to REF is counted but sets no bit. Example: REF "A", ALT "G,AT": "G" has length
    // 1 and sets the SNP bit, "AT" has length 2 and sets the INDEL bit, so the result is 3 and the
    // count is 2.
    if (!isNonVariantAllele(p, n) && !(n == refLength && std::memcmp(p, ref, n) == 0)) {
      if (n != refLength)
        bits |= kClassIndel;
      else
        bits |= refLength == 1 ? kClassSnp : kClassMnp;
    }
    if (!e) break;
    // p stops on the comma; the loop's ++p then steps past it to the next entry.
    p = e;
  }
  if (altCount) *altCount = count;
  return bits;
}

bool isFailingFilter(const std::set<std::string>& ignored, const std::string& value) {
  if (value.empty() || value == "." || strcasecmp(value.c_str(), "PASS") == 0) return false;
  return ignored.count(value) == 0;
}

bool fillVariantDatum(const VCFCache::Event& record, VariantDatum& datum, const std::vector<std::string>* annotations,
                      const std::map<std::string, int32_t>& contigIndex, const std::set<std::string>* ignored,
                      int32_t debug) {
  const char* ref = record.column(3);
  const char* alt = record.column(4);
  datum.pos = record.pos;
  datum.refLength = int32_t(std::strlen(ref));
  const auto c = contigIndex.find(record.column(0));
  datum.contig = c == contigIndex.end() ? -1 : c->second;
  // Needs exactly one ALT: REF "A" with ALT "G,T" has class SNP but altCount 2, so snp stays
  // false.
  datum.snp = datum.variantClass == kClassSnp && datum.altCount == 1;
  // Transitions differ by 6 (A/G) or 17 (C/T) in character code, in the
  // same letter case.
  if (datum.snp) {
    // Example: 'A' is 65 and 'G' is 71, a difference of 6; 'C' is 67 and 'T' is 84, a difference
    // of 17.
    const int d = std::abs(int(ref[0]) - int(alt[0]));
    datum.ti = d == 6 || d == 17;
  }
  // On a rejected FILTER the function returns before INFO is read, leaving x unfilled.
  if (ignored) {
    std::vector<std::string> filters;
    splitAtSeparator(record.column(6), ";", filters);
    for (const std::string& f : filters)
      if (isFailingFilter(*ignored, f)) return false;
  }
  if (annotations) {
    std::map<std::string, std::string> info;
    parseKeyValueMap(record.column(7), ";", "=", info);
    // Values are appended, so x ends with one value per name, in the order of annotations, only
    // when it was empty on entry.
    datum.x.reserve(annotations->size());
    for (const std::string& key : *annotations) {
      const auto it = info.find(key);
      double v = NAN;
      if (it != info.end() && !it->second.empty()) {
        // Text that fails to parse and infinite values both become NaN, so the annotation counts
        // as absent.
        if (parseDouble(it->second.c_str(), v) != 0 || std::isinf(v)) {
          if (debug > 9) std::fprintf(stderr, "Invalid %s=%s\n", key.c_str(), it->second.c_str());
          v = NAN;
        }
      }
      datum.x.push_back(v);
    }
  }
  return true;
}

/*
 * Implements the shared parts of the TNfilter filters: the three verdict rules and RuledTNFilter's
 * choice between them, the ClusteringRef copy, the Phred rule for annotations, option parsing with
 * range checks, and readers that turn VCF INFO and FORMAT texts into numbers. Record values are
 * read first by a locale-free from_chars path and otherwise by strtod or strtol. An unreadable
 * value throws InvalidArgument naming the key and the 1-based position.
 */
#include "algo/onco/TNFilter.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "algo/onco/SomaticClustering.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

std::vector<std::string> TNFilter::failIfAbove(const std::string& name, const std::vector<double>& values,
                                               double threshold) {
  std::vector<std::string> out;
  // NaN compares false and so reads as "SITE". Example: values {0.9, 0.1} at threshold 0.5 give
  // {name, "SITE"}.
  for (double v : values) out.push_back(v > threshold ? name : "SITE");
  return out;
}

std::map<std::string, double> TNFilter::siteIfAllFail(const std::string& name, const std::vector<double>& values,
                                                      double threshold) {
  if (values.empty()) return {};
  // A single value at or below the threshold keeps the site. NaN is skipped, so {NaN, 0.9} at 0.5
  // fails the site, while failIfAbove marks the NaN allele "SITE".
  for (double v : values)
    if (!(v > threshold) && !std::isnan(v)) return {};
  return {{name, 1.0}};
}

std::map<std::string, double> TNFilter::siteIfFirstFails(const std::string& name, const std::vector<double>& values,
                                                         double threshold) {
  // A NaN first value passes, since the comparison is false.
  if (values.empty() || !(values[0] > threshold)) return {};
  return {{name, values[0]}};
}

void RuledTNFilter::addHeaderLines(VCFHeader& header) const {
  const std::string quoted = "\"" + description_ + "\"";
  header.addLine("FILTER", name_.c_str(), "Description", quoted.c_str(), nullptr);
}

std::vector<std::string> RuledTNFilter::failingAlleles(const std::vector<double>& values, double threshold) const {
  // A site filter gives no per-allele verdicts, whatever the values.
  if (!perAllele_) return {};
  return failIfAbove(name_, values, threshold);
}

std::map<std::string, double> RuledTNFilter::siteFilters(const std::vector<double>& values, double threshold) const {
  return perAllele_ ? siteIfAllFail(name_, values, threshold) : siteIfFirstFails(name_, values, threshold);
}

// own_ is declared before model, so it is set first and own_.get() already points at the copy.
// Copying a null reference gives null.
ClusteringRef::ClusteringRef(const ClusteringRef& o)
    : own_(o.model ? std::make_unique<SomaticClustering>(*o.model) : nullptr), model(own_.get()) {}

ClusteringRef::~ClusteringRef() = default;

int32_t phredAnnotation(double p) {
  // p = 0 gives q = +inf and a NaN p gives NaN; both take the cap.
  const double q = -10 * std::log10(p);
  if (std::isnan(q) || q > 93) return 93;
  // Examples: p = 0.01 gives 20, and p = 0.5 gives 3.01 and so 3; p = 1 gives -0 and any p above 1
  // a negative q, and both map to 1.
  const double r = std::round(q);
  return r <= 0 ? 1 : int32_t(r);
}

void checkRange(double lo, double hi, double value, const char* name) {
  // Only the exact extremes count as open ends. They choose the wording of the error, not whether
  // it is thrown.
  const bool openLo = lo == -DBL_MAX, openHi = hi == DBL_MAX;
  // NaN fails every comparison, so it must be refused first or it would pass both bounds.
  if (std::isnan(value))
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: %s %g is not a number.", name, value));
  if (value < lo && openHi)
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: %s %g is not a double >= %g.", name, value, lo));
  // !openHi keeps a range open at both ends on the general message, which only an infinity can
  // reach.
  if (value > hi && openLo && !openHi)
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: %s %g is not a double <= %g.", name, value, hi));
  if (value > hi || value < lo)
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: %s %g is out of range [%g, %g].", name, value, lo, hi));
}

void checkRange(int32_t lo, int32_t hi, int32_t value, const char* name) {
  const bool openLo = lo == -INT32_MAX, openHi = hi == INT32_MAX;
  if (value < lo && openHi)
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: %s %d is not an int >= %d.", name, value, lo));
  if (value > hi && openLo)
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: %s %d is not an int <= %d.", name, value, hi));
  if (value > hi || value < lo)
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: %s %d is out of range [%d, %d].", name, value, lo, hi));
}

double filterOptionDouble(const std::map<std::string, std::string>& options, const char* name, double fallback,
                          double lo, double hi) {
  const auto it = options.find(name);
  if (it == options.end()) return fallback;
  double v = 0;
  // The whole text must be the number: "0.5x" is as wrong as "x".
  char* end = nullptr;
  // strtod skips leading blanks and accepts forms such as "inf" and "nan". checkRange then refuses
  // "nan", and a text that overflows becomes an infinity that lies outside every double range.
  v = std::strtod(it->second.c_str(), &end);
  // end == start catches an empty or blank text.
  if (end == it->second.c_str() || *end)
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: Invalid %s value %s.", name, it->second.c_str()));
  checkRange(lo, hi, v, name);
  return v;
}

int32_t filterOptionInt(const std::map<std::string, std::string>& options, const char* name, int32_t fallback,
                        int32_t lo, int32_t hi) {
  const auto it = options.find(name);
  if (it == options.end()) return fallback;
  int32_t v = 0;
  if (!parseInt32(it->second.c_str(), v))
    throw InvalidArgument(ERROR_MESSAGE("TNfilter: Invalid %s value %s.", name, it->second.c_str()));
  checkRange(lo, hi, v, name);
  return v;
}

namespace {

[[noreturn]] void badRecordValue(const VCFRecord& record, const char* key, const std::string& text) {
  // The message gives pos + 1, the 1-based position.
  throw InvalidArgument(ERROR_MESSAGE("Invalid %s value '%s' at %s:%d", key, text.c_str(), record.contig.c_str(),
                                      record.pos + 1));
}

// The plain decimal texts of record values read without the C library's
// locale-aware scan: from_chars rounds exactly as strtod does.  Anything
// else (a sign, blanks, hexadecimal, a value out of range) is left to the
// C library.
template <class T>
bool plainNumber(const std::string& text, T& v) {
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars takes no leading '+' or blank, so those texts go to the C library. The
  // first-character test also keeps texts such as "inf" and "nan" off this path.
  if (b == e || !((*b >= '0' && *b <= '9') || *b == '-' || *b == '.')) return false;
  const auto [ptr, ec] = std::from_chars(b, e, v);
  // The whole text must be consumed, so "12abc" goes to the fallback. An int32_t out of range also
  // sets ec and falls back, where strtol's result is checked.
  return ec == std::errc() && ptr == e;
}

template <class T>
std::vector<T> convert(const VCFRecord& record, const char* key, const VCFRecord::ValueList& texts) {
  std::vector<T> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    T quick;
    if (plainNumber(text, quick)) {
      out.push_back(quick);
      continue;
    }
    char* end = nullptr;
    // Cleared so that ERANGE below can only come from this strtol call.
    errno = 0;
    if constexpr (std::is_same_v<T, double>) {
      // The fallback reads the longest leading number and ignores the rest: "+3" gives 3 and "
      // 2.5x" gives 2.5. Only a text with no number at its start is refused.
      const double v = std::strtod(text.c_str(), &end);
      if (end == text.c_str()) badRecordValue(record, key, text);
      out.push_back(v);
    } else {
      const long v = std::strtol(text.c_str(), &end, 10);
      // ERANGE catches an overflow of long; the explicit bounds catch values that fit a long but
      // not an int32_t.
      if (end == text.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) badRecordValue(record, key, text);
      out.push_back(int32_t(v));
    }
  }
  return out;
}

// No values, or VCF's missing value "." alone, reads as an absent key.
bool missing(const VCFRecord::ValueList& values) { return values.empty() || (values.size() == 1 && values[0] == "."); }

const VCFRecord::ValueList* formatValues(const VCFRecord& record, const std::string& sample, const char* key) {
  // A missing sample and a missing key both give null, which the readers below treat as an absent
  // key.
  const auto s = record.sampleData.find(sample);
  if (s == record.sampleData.end()) return nullptr;
  const auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

}  // namespace

std::vector<double> getInfoDoubles(const VCFRecord& record, const char* key, const std::vector<double>& fallback) {
  const auto it = record.info.find(key);
  // A "." among other values is not missing: it reaches convert, which refuses it as a number.
  if (it == record.info.end() || missing(it->second)) return fallback;
  return convert<double>(record, key, it->second);
}

std::vector<int32_t> getInfoInts(const VCFRecord& record, const char* key, const std::vector<int32_t>& fallback) {
  const auto it = record.info.find(key);
  if (it == record.info.end() || missing(it->second)) return fallback;
  return convert<int32_t>(record, key, it->second);
}

std::vector<double> getFormatDoubles(const VCFRecord& record, const std::string& sample, const char* key,
                                     const std::vector<double>& fallback) {
  const VCFRecord::ValueList* v = formatValues(record, sample, key);
  if (!v || missing(*v)) return fallback;
  return convert<double>(record, key, *v);
}

std::vector<int32_t> getFormatInts(const VCFRecord& record, const std::string& sample, const char* key,
                                   const std::vector<int32_t>& fallback) {
  const VCFRecord::ValueList* v = formatValues(record, sample, key);
  if (!v || missing(*v)) return fallback;
  return convert<int32_t>(record, key, *v);
}

void requireValues(const VCFRecord& record, const char* key, size_t have, size_t need) {
  // Longer lists pass; only a shortfall is refused.
  if (have < need)
    throw InvalidArgument(ERROR_MESSAGE("%s holds %zu values where %zu are needed at %s:%d", key, have, need,
                                        record.contig.c_str(), record.pos + 1));
}

// Example: "[1,2|3,4]" gives {{1,2},{3,4}}, and "1,2||3" gives {{1,2},{3}}, because a group that
// '|' leaves empty is not stored.
std::vector<std::vector<int32_t>> parseStrandTable(const std::string& text) {
  // Every record of a pass is read here, most with two groups of two.
  std::vector<std::vector<int32_t>> groups;
  groups.reserve(4);
  std::vector<int32_t> group;
  group.reserve(2);
  std::string pending;
  // Converts the characters gathered since the last separator. An empty run, as in ",,", adds
  // nothing, and text that neither number reader accepts throws.
  auto flushCount = [&] {
    if (pending.empty()) return;
    int32_t v = 0;
    if (!plainNumber(pending, v) && !parseInt32(pending.c_str(), v))
      throw InvalidArgument(ERROR_MESSAGE("Invalid AS_SB_TABLE count '%s'", pending.c_str()));
    group.push_back(v);
    pending.clear();
  };
  // Records whether the last character other than a bracket was ',' or '|'; after a separator the
  // closing flush is skipped.
  bool endedWithSeparator = false;
  for (char c : text) {
    if (c == '[' || c == ']') continue;
    endedWithSeparator = c == ',' || c == '|';
    if (c == ',') {
      flushCount();
    } else if (c == '|') {
      flushCount();
      if (!group.empty()) {
        groups.push_back(std::move(group));
        group = std::vector<int32_t>();
        group.reserve(2);
      }
    } else {
      pending += c;
    }
  }
  // An empty text reaches here with nothing gathered and yields one empty group.
  if (!endedWithSeparator) {
    flushCount();
    groups.push_back(std::move(group));
  }
  return groups;
}

bool isSymbolicAllele(const char* bases, int32_t length) {
  // True only for a single byte below 32, a control character rather than a base letter; a null
  // pointer gives false.
  return length == 1 && bases && static_cast<unsigned char>(bases[0]) < 32;
}

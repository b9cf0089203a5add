/*
 * Parses and prints the raw-data text forms. split cuts a value into views without copying,
 * parseNumber converts each view, and the accumulators add into stored totals, value lists,
 * per-allele sums or per-allele histograms. Each format writes the state back with appendNumber or
 * formatScalar, in the same shape accumulate reads. The integral flag records whether every plain
 * value was digits only, and that choice decides between integer output and three-decimal output.
 * The factory functions at the end give builders a median or a sum accumulator for a key.
 */
#include "algo/annotator/RawData.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "algo/annotator/AnnotatorUtil.h"

namespace {

// A view into the caller's text; it is valid only while that text lives.
struct Part {
  const char* text;
  size_t len;
};

// Splits in place; a trailing separator yields a final empty part.
void split(const char* text, size_t len, char sep, std::vector<Part>& parts) {
  parts.clear();
  size_t begin = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == sep) {
      parts.push_back({text + begin, i - begin});
      begin = i + 1;
    }
  }
  // There is always at least one part: empty text gives one empty part, and "a|" gives two.
  parts.push_back({text + begin, len - begin});
}

// Whole-part decimal conversions; an empty part is 0.
bool parseNumber(Part p, double& out) {
  out = 0;
  if (p.len == 0) return true;
  const char* end = p.text + p.len;
  auto [ptr, ec] = std::from_chars(p.text, end, out);
  // The whole part must be consumed, so "12x" fails.
  return ec == std::errc() && ptr == end;
}

bool parseNumber(Part p, int& out) {
  out = 0;
  if (p.len == 0) return true;
  const char* end = p.text + p.len;
  auto [ptr, ec] = std::from_chars(p.text, end, out, 10);
  return ec == std::errc() && ptr == end;
}

bool allDigits(const char* text, size_t len) {
  return std::all_of(text, text + len, [](char c) { return c >= '0' && c <= '9'; });
}

// Three decimals; the text then goes through dropSignOfZero before it is appended.
void appendNumber(std::string& out, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.3f", v);
  std::string text(buffer);
  annot::dropSignOfZero(text);
  out += text;
}

void appendNumber(std::string& out, long v) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%ld", v);
  out += buffer;
}

void appendNumber(std::string& out, int v) { appendNumber(out, long{v}); }

// Integral when every text was digits only; -1 (nothing seen) counts as
// integral for the median.
void updateIntegral(int& flag, const char* text, size_t len) {
  // Once 0, the flag stays 0. Empty text leaves it unchanged. A text such as "-5" or "1.5" sets it
  // to 0, so later output uses three decimals.
  if (flag == 0 || len == 0) return;
  flag = allDigits(text, len) ? 1 : 0;
}

void formatScalar(std::string& value, double v, bool integral) {
  char buffer[64];
  if (integral) {
    // The cast truncates toward zero.
    std::snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(v));
  } else {
    std::snprintf(buffer, sizeof(buffer), "%.3f", v);
  }
  value = buffer;
  annot::dropSignOfZero(value);
}

}  // namespace

void SumRawData::reset() {
  integral_ = -1;
  total_ = 0;
}

bool SumRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
  double v;
  if (!parseNumber(Part{text, len}, v)) return false;
  total_ += v;
  updateIntegral(integral_, text, len);
  return true;
}

bool SumRawData::format(std::string& key, std::string& value) {
  // -1 remains when every input was empty text, so a key fed only empty values is not written at
  // all.
  if (integral_ == -1) return false;
  formatScalar(value, total_, integral_ == 1);
  key = key_;
  return true;
}

void MedianRawData::reset() {
  integral_ = -1;
  values_.clear();
}

bool MedianRawData::accumulate(const std::vector<int>&, const char* text, size_t len) {
  double v;
  if (!parseNumber(Part{text, len}, v)) return false;
  values_.push_back(v);
  updateIntegral(integral_, text, len);
  return true;
}

bool MedianRawData::format(std::string& key, std::string& value) {
  if (values_.empty()) return false;
  std::sort(values_.begin(), values_.end());
  // Picks the upper middle of an even count: {1,5,9,20} gives 9.
  formatScalar(value, values_[values_.size() / 2], integral_ != 0);
  key = key_;
  return true;
}

template <class T>
bool ASSumRawData<T>::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) {
  std::vector<Part> fields;
  std::vector<Part> parts;
  split(text, len, '|', fields);
  // The first call sizes the store to dim times the number of merged alleles. Later calls with a
  // different allele count fail.
  if (values_.empty()) values_.assign(size_t(dim_) * alleleMap.size(), T{});
  if (values_.size() != size_t(dim_) * alleleMap.size()) return false;
  for (size_t i = 0; i < alleleMap.size(); ++i) {
    const int j = alleleMap[i];
    // An allele-map entry of -1 leaves that merged allele untouched.
    if (j < 0) continue;
    // An input with fewer alleles than its map claims is malformed.
    if (size_t(j) >= fields.size()) return false;
    split(fields[j].text, fields[j].len, ',', parts);
    for (size_t k = 0; k < parts.size(); ++k) {
      // More than dim numbers fails at once. Fewer than dim fails only after the numbers before it
      // were already added.
      if (k >= size_t(dim_)) return false;
      T v;
      if (!parseNumber(parts[k], v)) return false;
      values_[i * size_t(dim_) + k] += v;
    }
    if (parts.size() < size_t(dim_)) return false;
  }
  return true;
}

template <class T>
bool ASSumRawData<T>::format(std::string& key, std::string& value) {
  if (values_.empty()) return false;
  value.clear();
  for (size_t s = 0; s < values_.size(); ++s) {
    // '|' goes before each multiple of dim and ',' elsewhere: dim 2 with {20,18,5,6} prints
    // "20,18|5,6".
    if (s > 0) value += s % size_t(dim_) == 0 ? '|' : ',';
    appendNumber(value, values_[s]);
  }
  key = key_;
  return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) {
  std::vector<Part> fields;
  std::vector<Part> parts;
  split(text, len, '|', fields);
  for (size_t i = 0; i < alleleMap.size(); ++i) {
    const int j = alleleMap[i];
    if (j < 0) continue;
    // Maps are grown only once some allele is mapped; an empty field then contributes nothing.
    if (maps_.size() < alleleMap.size()) maps_.resize(alleleMap.size());
    if (size_t(j) >= fields.size()) return false;
    if (fields[j].len == 0) continue;
    split(fields[j].text, fields[j].len, ',', parts);
    K value{};
    for (size_t k = 0; k < parts.size(); ++k) {
      if (k % 2 == 0) {
        // Even positions are values and odd positions are counts. An odd-length list fails after
        // the pairs before it were added.
        if (!parseNumber(parts[k], value)) return false;
      } else {
        V count;
        if (!parseNumber(parts[k], count)) return false;
        maps_[i][value] += count;
      }
    }
    if (parts.size() % 2 != 0) return false;
  }
  return true;
}

template <class K, class V>
bool ASKVRawData<K, V>::format(std::string& key, std::string& value) {
  if (maps_.empty()) return false;
  value.clear();
  for (size_t a = 0; a < maps_.size(); ++a) {
    if (a > 0) value += '|';
    for (const auto& [v, count] : maps_[a]) {
      // Zero counts are dropped; an allele with no entries leaves an empty field between its '|'
      // separators.
      if (count == 0) continue;
      if (!value.empty() && value.back() != '|') value += ',';
      appendNumber(value, v);
      value += ',';
      appendNumber(value, count);
    }
  }
  key = key_;
  return true;
}

// Explicit instantiations matching the extern declarations; other type arguments have no
// definitions to link.
template class ASSumRawData<double>;
template class ASSumRawData<int>;
template class ASKVRawData<int, int>;

std::unique_ptr<Annotator::RawData> newMedianRawData(const char* key) {
  return std::make_unique<MedianRawData>(key);
}

std::unique_ptr<Annotator::RawData> newSumRawData(const char* key) { return std::make_unique<SumRawData>(key); }

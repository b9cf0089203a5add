#include "algo/vcall/germalyx/RepeatModelTable.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "algo/vcall/RepeatSites.h"

namespace {

// Counts up to which rows are made for counts the text did not give.
constexpr int32_t kLongestCompletedCount = 50;

// 0.0 marks a value the text did not give.
bool present(double v) { return v != 0.0; }

}  // namespace

void RepeatModelTable::load(const std::string& text) {
  rows_.clear();
  largestCount_.clear();
  auto row = [this](const std::string& unit, long count, uint32_t& key) -> std::vector<double>* {
    if (!repeatKey(unit, int32_t(count), key)) return nullptr;
    std::vector<double>& r = rows_[key];
    if (r.empty()) r.assign(size_t(3 * count), 0.0);
    return &r;
  };
  auto raise = [this](uint32_t key) {
    int32_t& largest = largestCount_[key & ~0xffu];
    largest = std::max(largest, repeatKeyCount(key));
  };
  if (text.find(':') != std::string::npos) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      const char* p = line.c_str();
      char unit[1024];
      unsigned long count = 0, ins = 0, del = 0;
      int used = 0;
      if (std::sscanf(p, "%1023s %lu %lu %lu%n", unit, &count, &ins, &del, &used) != 4 || p[used] != '\t') continue;
      if (count > 255) continue;
      uint32_t key = 0;
      std::vector<double>* r = row(unit, long(count), key);
      if (!r) continue;
      // Pairs "index:phred", each ended by ',' or the line's end.
      for (const char* q = p + used + 1;;) {
        char* end = nullptr;
        const long index = std::strtol(q, &end, 0);
        if (end == q || *end != ':') break;
        q = end + 1;
        const double phred = std::strtod(q, &end);
        if (end == q || (*end != ',' && *end != '\0')) break;
        if (index >= 0 && size_t(index) < r->size()) (*r)[size_t(index)] = -phred / 10;
        raise(key);
        if (*end == '\0') break;
        q = end + 1;
      }
    }
  } else {
    std::istringstream in(text);
    std::string unit;
    long count = 0, offset = 0;
    double phred = 0;
    while (in >> unit >> count >> offset >> phred) {
      uint32_t key = 0;
      std::vector<double>* r = row(unit, count, key);
      if (!r) continue;
      const long at = count + offset;
      if (at >= 0 && at < 3 * count) (*r)[size_t(at)] = -phred / 10;
      raise(key);
    }
  }
  // Rows that no value reached stay empty of meaning: drop them so that the
  // caller's fallback applies there.
  for (auto it = rows_.begin(); it != rows_.end();) {
    bool any = false;
    for (double v : it->second) any = any || present(v);
    it = any ? std::next(it) : rows_.erase(it);
  }
  complete();
}

void RepeatModelTable::complete() {
  // Longer repeats than the text gives take the longest row, shifted so that
  // each value keeps its distance from the true count.
  for (const auto& [unitKey, largest] : largestCount_) {
    auto source = rows_.find(unitKey | uint32_t(largest));
    if (source == rows_.end()) continue;
    const std::vector<double> from = source->second;
    for (int32_t n = largest + 1; n <= kLongestCompletedCount; ++n) {
      std::vector<double>& r = rows_[unitKey | uint32_t(n)];
      if (r.empty()) r.assign(size_t(3 * n), 0.0);
      for (size_t i = 0; i < from.size() && size_t(n - largest) + i < r.size(); ++i)
        r[size_t(n - largest) + i] = from[i];
    }
  }
  for (auto& [key, v] : rows_) {
    const int64_t c = repeatKeyCount(key), L = int64_t(v.size());
    if (c >= L) continue;
    // Fewer copies than the true count: fill gaps, then extend to 0.
    int64_t j = 0;
    for (int64_t k = 1; k <= c; ++k) {
      if (!present(v[size_t(c - k)])) continue;
      for (int64_t i = 1; i < k - j; ++i)
        v[size_t(c - j - i)] = v[size_t(c - j)] + double(i) * (v[size_t(c - k)] - v[size_t(c - j)]) / double(k - j);
      j = k;
    }
    if (j < c && c - j + 1 < L) {
      const double s = v[size_t(c - j)] - v[size_t(c - j + 1)];
      for (int64_t i = 1; i <= c - j; ++i) v[size_t(c - j - i)] = v[size_t(c - j)] + double(i) * s;
    }
    // More copies: fill gaps, then extend to the row's end.
    if (c + 1 >= L) continue;
    j = 0;
    for (int64_t k = 1; k <= L - c - 1; ++k) {
      if (!present(v[size_t(c + k)])) continue;
      for (int64_t i = 1; i < k - j; ++i)
        v[size_t(c + j + i)] = v[size_t(c + j)] + double(i) * (v[size_t(c + k)] - v[size_t(c + j)]) / double(k - j);
      j = k;
    }
    if (j + 1 < L - c && c + j >= 1) {
      const double s = v[size_t(c + j)] - v[size_t(c + j - 1)];
      for (int64_t i = 1; i <= L - c - j - 1; ++i) v[size_t(c + j + i)] = v[size_t(c + j)] + double(i) * s;
    }
  }
}

const std::vector<double>* RepeatModelTable::find(const std::string& unit, int32_t count) const {
  uint32_t key = 0;
  if (rows_.empty() || !repeatKey(unit, count, key)) return nullptr;
  auto it = rows_.find(key);
  return it == rows_.end() || it->second.empty() ? nullptr : &it->second;
}

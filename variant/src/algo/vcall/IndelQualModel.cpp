/*
 * Caps a read position's insertion and deletion gap-open qualities by the tandem repeat that
 * follows it. Both models only ever lower the two qualities, by taking the minimum with a bound.
 * The built-in model uses one curve for every unit, computed once in its constructor. The table
 * model parses a text file line by line into per-unit vectors: malformed lines are warned about
 * and skipped, and out-of-range or non-growing values throw.
 */
#include "algo/vcall/IndelQualModel.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string_view>

#include "base/error.h"

// ---- OriginalIndelQualModel ----------------------------------------------

OriginalIndelQualModel::OriginalIndelQualModel(int pcrIndelModel) : bounds_(21) {
  for (int n = 0; n <= 20; ++n) {
    // Example: for pcrIndelModel 1, n = 0 gives 41 - 1 = 40, while n = 20 gives 41 - e^6.37, about
    // -540, which becomes 10. For pcrIndelModel 3, n = 20 gives 41 - 8.35, rounded to 33.
    const long rounded = std::lround(41.0 - std::exp(n / (pcrIndelModel * std::numbers::pi)));
    bounds_[n] = static_cast<uint8_t>(std::max(10L, rounded));
  }
}

void OriginalIndelQualModel::capGapQuals(const char*, int, int repeatCount, uint8_t& insQual,
                                         uint8_t& delQual) const {
  // Counts above 20 share entry 20, and negative counts use entry 0.
  const uint8_t b = bounds_[std::clamp(repeatCount, 0, 20)];
  insQual = std::min(insQual, b);
  delQual = std::min(delQual, b);
}

// ---- IndelQualCalTable ----------------------------------------------------

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The next white-space separated number of `text` from *pos on: false when
// there is none (no digits); the sign and size are the caller's to check.
bool nextNumber(const char* text, size_t* pos, long long* value) {
  const char* start = text + *pos;
  while (std::isspace(static_cast<unsigned char>(*start))) ++start;
  // A sign is accepted, but at least one digit must follow it.
  const char* digits = *start == '+' || *start == '-' ? start + 1 : start;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(start, &end, 10);
  // An overflowing value becomes -1 or 2^62, and both fall outside every range the caller accepts.
  if (errno == ERANGE) *value = *start == '-' ? -1 : static_cast<long long>(1) << 62;
  *pos = static_cast<size_t>(end - text);
  return true;
}

}  // namespace

IndelQualCalTable::IndelQualCalTable(const char* path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "r"));
  if (!file) {
    throw RuntimeError(
        ERROR_MESSAGE("PairHMM failed to load PCR indel model file %s: %s", path, std::strerror(errno)));
  }
  // Lines longer than the buffer are read, and counted, piece by piece.
  char line[1024];
  unsigned lineNo = 0;
  while (std::fgets(line, sizeof line, file.get())) {
    ++lineNo;
    // The unit runs from the line's start to the end of its first word.
    size_t pos = 0;
    while (std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    while (line[pos] != '\0' && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    const size_t unitEnd = pos;
    long long numbers[3];
    // A blank line has no unit, so it is reported as invalid.
    bool complete = unitEnd > 0;
    // Stops at the first missing number; any text after the third number is ignored.
    for (long long& n : numbers) complete = complete && nextNumber(line, &pos, &n);
    if (!complete) {
      std::fprintf(stderr, "Invalid data format at line %u of PCR indel model file %s\n", lineNo, path);
      continue;
    }
    const std::string_view unit(line, unitEnd);
    const long long repeatLength = numbers[0];
    for (int i = 1; i <= 2; ++i) {
      if (numbers[i] < 0 || numbers[i] > 255) {
        throw RuntimeError(ERROR_MESSAGE("PCR indel model file %s line %u: gap quality bound %lld is not in 0..255",
                                         path, lineNo, numbers[i]));
      }
    }
    if (repeatLength < 1 || repeatLength > kMaxRepeatLength) {
      throw RuntimeError(ERROR_MESSAGE("PCR indel model file %s line %u: repeat length %lld is not in 1..%u", path,
                                       lineNo, repeatLength, kMaxRepeatLength));
    }
    auto it = table_.find(unit);
    // The transparent std::less<> comparator lets the lookup use the string_view; only a new unit
    // allocates its key.
    if (it == table_.end()) it = table_.emplace(std::string(unit), Bounds()).first;
    Bounds& bounds = it->second;
    // Entry i stands for i + 1 copies: a unit's lengths must grow line by line.
    if (static_cast<size_t>(repeatLength) <= bounds.size()) {
      throw RuntimeError(ERROR_MESSAGE(
          "PCR indel model file %s line %u: repeat length %lld of unit %.*s does not exceed the %zu already given",
          path, lineNo, repeatLength, static_cast<int>(unit.size()), unit.data(), bounds.size()));
    }
    bounds.resize(static_cast<size_t>(repeatLength),
                  {static_cast<uint8_t>(numbers[1]), static_cast<uint8_t>(numbers[2])});
  }
}

void IndelQualCalTable::capGapQuals(const char* unit, int unitLen, int repeatCount, uint8_t& insQual,
                                    uint8_t& delQual) const {
  // Counts below 1, and units absent from the file, leave both qualities unchanged.
  if (repeatCount < 1) return;
  const auto it = table_.find(std::string_view(unit, static_cast<size_t>(unitLen)));
  if (it == table_.end()) return;
  const Bounds& bounds = it->second;
  // A count past the last line's length uses the last entry, so a count of 7 with 5 entries reads
  // entry 4.
  const auto& entry = bounds[std::min(static_cast<size_t>(repeatCount), bounds.size()) - 1];
  insQual = std::min(insQual, entry.first);
  delQual = std::min(delQual, entry.second);
}

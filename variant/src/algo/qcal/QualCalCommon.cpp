/*
 * Builds the shared lookup tables once, during static initialisation: the base index, the
 * complement, the quality prior and the log error probabilities. It writes, reads and parses the
 * recalibration argument record, and estimates a count cell's most probable quality from its
 * counts. It also maps platform text to a platform index and computes each base's cycle and
 * context covariate slots. computeCycleKeys and computeContextKeys are the single definition of
 * those slots, so a base gets the same keys when it is counted and when a table is applied. The
 * estimate tables must be filled before empiricalQuality runs, which the static StaticTables
 * object ensures.
 */
#include "algo/qcal/QualCalCommon.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <map>
#include <ostream>

#include "algo/qcal/BinaryIO.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "base/textutil.h"

namespace {

// Every byte defaults to 4, which means "unusable". A, C, G and T in either case get 0..3, and '*'
// counts as A, so a '*' base does not reset a context run.
constexpr std::array<int8_t, 256> makeBaseIndex() {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = 4;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  t['*'] = 0;
  return t;
}

// The identity map, except that the A/T and C/G pairs swap in both cases. N and every other byte
// map to themselves, so they stay unusable after complementing.
constexpr std::array<uint8_t, 256> makeComplement() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = uint8_t(i);
  t['A'] = 'T', t['T'] = 'A', t['a'] = 't', t['t'] = 'a';
  t['C'] = 'G', t['G'] = 'C', t['c'] = 'g', t['g'] = 'c';
  return t;
}

constexpr auto kBaseIndexTable = makeBaseIndex();
constexpr auto kComplementTable = makeComplement();

}  // namespace

// The R..R64 macros expand to 256 reads of the constexpr table: four blocks of 64, each built from
// 16-entry and 4-entry blocks. The exported plain arrays are therefore constant-initialised and
// ready before any dynamic static initialiser reads them.
const int8_t kBaseIndex[256] = {
#define R(i) kBaseIndexTable[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R
};
// This reuses R4, R16 and R64 with R redefined for the complement table, then drops all four
// macros.
const uint8_t kComplementBase[256] = {
#define R(i) kComplementTable[i]
    R64(0), R64(64), R64(128), R64(192)
#undef R
#undef R4
#undef R16
#undef R64
};

// kQualityPrior is indexed by |candidate - reported| capped at 40; the two probability tables are
// indexed by quality 0..60. All three are filled by StaticTables below.
double kQualityPrior[41];
double kLog10ErrorProbability[61];
double kLog10OneMinusErrorProbability[61];

namespace {

// The estimate tables are built before main, before any table is read.
struct StaticTables {
  StaticTables() {
    for (int d = 0; d <= 40; ++d) {
      // The prior is log10(0.9 * exp(-2 d^2)). For d = 0 it is about -0.046, and for d = 1 it is
      // log10(0.9 * 0.1353) ≈ -0.914. From d = 20 on, exp(-800) underflows to zero and log10 gives
      // -inf; that value is replaced with kLowestDouble so that posterior sums stay finite and
      // comparable.
      double v = std::log10(0.9 * std::exp(-2.0 * d * d) + 0.0);
      kQualityPrior[d] = std::isinf(v) ? kLowestDouble : v;
    }
    for (int q = 0; q <= 60; ++q) {
      // A Phred quality q means an error probability of 10^(-q/10), so its log10 is -q/10. At q =
      // 0 the one-minus entry is log10(0) = -inf, and empiricalQuality has to absorb that.
      kLog10ErrorProbability[q] = q / -10.0;
      kLog10OneMinusErrorProbability[q] = std::log10(1.0 - std::pow(10.0, q / -10.0));
    }
  }
};
const StaticTables kStaticTables;

// Name -> (platform index), walked in name order by the substring match.
const std::map<std::string, int32_t>& platformTable() {
  // std::map iterates in name order, so platformIndexOf returns the index of the alphabetically
  // first name contained in the text. For example, "LS454" is matched by "454" before "LS454";
  // both give 5.
  static const std::map<std::string, int32_t> table = {
      {"454", 5},      {"CAPILLARY", 8}, {"COMPLETE", 3},   {"DNBSEQ", 3}, {"ELEMENT", 0},
      {"HELICOS", 9},  {"ILLUMINA", 0},  {"IONTORRENT", 6}, {"LS454", 5},  {"PACBIO", 2},
      {"SLX", 0},      {"SOLEXA", 0},    {"SOLID", 1},
  };
  return table;
}

// This caps the covariate count read from a binary record, so a corrupt length is rejected before
// the read loop runs.
constexpr int32_t kMaxBinaryListItems = 1 << 16;

using qcal_binary::get;
using qcal_binary::getString;
using qcal_binary::put;
using qcal_binary::putString;

}  // namespace

// ------------------------------------------------------------ arguments

void QualCalArgs::writeBinary(std::ostream& out) const {
  // The field order here is the wire format and must match readBinary exactly. Booleans go out as
  // one byte, 0 or 1.
  put<int32_t>(out, maximum_quality);
  putString(out, binary_tag_name);
  put<int32_t>(out, int32_t(covariate.size()));
  for (const std::string& c : covariate) putString(out, c);
  putString(out, default_platform);
  put<int8_t>(out, deletions_default_quality);
  putString(out, force_platform);
  put<int32_t>(out, indels_context_size);
  put<int8_t>(out, insertions_default_quality);
  put<int8_t>(out, low_quality_tail);
  put<int32_t>(out, maximum_cycle_value);
  put<int32_t>(out, mismatches_context_size);
  put<int8_t>(out, mismatches_default_quality);
  put<uint8_t>(out, no_standard_covs ? 1 : 0);
  put<int32_t>(out, quantizing_levels);
  put<double>(out, quality_prior);
  put<uint8_t>(out, run_without_dbsnp ? 1 : 0);
  put<int32_t>(out, minimum_quality);
  put<int32_t>(out, quantization_from_table);
  put<uint8_t>(out, tail_threshold);
}

bool QualCalArgs::readBinary(std::istream& in) {
  int32_t n;
  uint8_t flag;
  // Each get stops at the first short read. Fields read before a failure are already overwritten,
  // so on false the whole record should be discarded.
  if (!get(in, maximum_quality) || !getString(in, binary_tag_name)) return false;
  // A count outside 0..65536 fails the read before any string is read for it.
  if (!get(in, n) || n < 0 || n > kMaxBinaryListItems) return false;
  covariate.clear();
  for (int32_t i = 0; i < n; ++i) {
    std::string s;
    if (!getString(in, s)) return false;
    covariate.push_back(std::move(s));
  }
  if (!getString(in, default_platform) || !get(in, deletions_default_quality) || !getString(in, force_platform) ||
      !get(in, indels_context_size) || !get(in, insertions_default_quality) || !get(in, low_quality_tail) ||
      !get(in, maximum_cycle_value) || !get(in, mismatches_context_size) || !get(in, mismatches_default_quality))
    return false;
  if (!get(in, flag)) return false;
  no_standard_covs = flag != 0;
  if (!get(in, quantizing_levels) || !get(in, quality_prior) || !get(in, flag)) return false;
  run_without_dbsnp = flag != 0;
  return get(in, minimum_quality) && get(in, quantization_from_table) && get(in, tail_threshold);
}

// The line is split on tabs and must give exactly two fields. A recognised key overwrites its
// member; a value that does not parse fails the load.
bool QualCalArgs::parseArgumentRow(const char* line) {
  std::vector<std::string> pieces;
  splitAtSeparator(line, "\t", pieces);
  if (pieces.size() != 2) {
    std::fprintf(stderr, "Error: there should be 2 tokens in this line: %s\n", line);
    return false;
  }
  const std::string& key = pieces[0];
  const std::string& value = pieces[1];
  // A "null" value keeps the member's current value.
  if (value == "null") return true;
  auto boolean = [&](bool& out) {
    if (value == "true") out = true;
    else if (value == "false") out = false;
    else return false;
    return true;
  };
  // Numbers must be whole: a context size or cycle bound read as 0 from
  // garbage would size every lookup table wrongly.
  auto integer = [&](int32_t& out, int32_t lo, int32_t hi) {
    char* end = nullptr;
    long v = std::strtol(value.c_str(), &end, 10);
    // The value is rejected if it is empty, has trailing characters ("3x" stops at 'x') or lies
    // outside [lo, hi].
    if (value.empty() || *end || v < lo || v > hi) {
      std::fprintf(stderr, "Error: invalid value %s of %s in the quality table\n", value.c_str(), key.c_str());
      return false;
    }
    out = int32_t(v);
    return true;
  };
  int32_t v = 0;
  if (key == "binary_tag_name") binary_tag_name = value;
  else if (key == "default_platform") default_platform = value;
  else if (key == "force_platform") force_platform = value;
  else if (key == "covariate") splitAtSeparator(value, ",", covariate);
  else if (key == "deletions_default_quality") {
    // -128..255 is accepted and then narrowed to int8_t, so "255" is stored as -1.
    if (!integer(v, -128, 255)) return false;
    deletions_default_quality = int8_t(v);
  } else if (key == "insertions_default_quality") {
    if (!integer(v, -128, 255)) return false;
    insertions_default_quality = int8_t(v);
  } else if (key == "low_quality_tail") {
    if (!integer(v, -128, 255)) return false;
    low_quality_tail = int8_t(v);
  } else if (key == "mismatches_default_quality") {
    if (!integer(v, -128, 255)) return false;
    mismatches_default_quality = int8_t(v);
  } else if (key == "indels_context_size") return integer(indels_context_size, 1, 13);
  else if (key == "mismatches_context_size") return integer(mismatches_context_size, 1, 13);
  else if (key == "maximum_cycle_value") return integer(maximum_cycle_value, 1, 1 << 24);
  else if (key == "quantizing_levels") return integer(quantizing_levels, 1, maximum_quality + 1);
  else if (key == "no_standard_covs") return boolean(no_standard_covs);
  else if (key == "run_without_dbsnp") return boolean(run_without_dbsnp);
  // Keys that are not recognised are accepted and ignored.
  return true;
}

// ------------------------------------------------------------ estimate

double QCalDataUnit::empiricalQuality(int32_t maximumQuality, double reportedQuality) {
  // Pseudo-counts: one extra error and two extra observations. For example, errors = 3 x 2^24 with
  // 100 observations gives k = 4 and n = 102.
  int k = int(std::trunc(double(errors) / kErrorScale + 0.5)) + 1;
  int n = int(observations + 2);
  // For counts near the int range, k and n are scaled down by the same factor, so the error rate
  // is kept while n fits an int.
  if (observations >= 2147483645LL) {
    k = int(std::trunc(k * (2147483646.0 / double(observations + 2)) + 0.5));
    n = 2147483646;
  }
  // The binomial coefficient does not depend on q, but it is added to every likelihood for
  // completeness.
  double l = log10BinomialCoefficient(n, k);
  double best = kLowestDouble;
  int bestQ = 0;
  // The loop scans every candidate q from 0 to 60 and keeps the first maximum of prior plus log
  // likelihood; the strict > means ties go to the lower q. A NaN reported quality takes the
  // flattest prior, d = 40.
  for (int q = 0; q <= 60; ++q) {
    double diff = std::trunc(q - reportedQuality);
    int d = std::isnan(diff) ? 40 : int(std::min(std::fabs(diff), 40.0));
    double likelihood = (n - k) * kLog10OneMinusErrorProbability[q] + (k * kLog10ErrorProbability[q] + l);
    // At q = 0 the one-minus term is -inf. With n == k, the product (0 * -inf) is NaN, so such a
    // candidate can never win.
    if (std::isnan(likelihood) || std::isinf(likelihood)) likelihood = kLowestDouble;
    double posterior = kQualityPrior[d] + likelihood;
    if (posterior > best) {
      best = posterior;
      bestQ = q;
    }
  }
  // The winner is capped at maximumQuality and cached in the cell, where the text writer reads it
  // back for RecalTable1.
  empirical = std::min(double(maximumQuality), double(bestQ));
  return empirical;
}

// ------------------------------------------------------------ platforms

int32_t platformIndexOf(const std::string& platformText) {
  std::string upper = platformText;
  // The name is upper-cased first, so "illumina" and "Illumina" both match ILLUMINA. The result is
  // -1 when no table name is a substring.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [name, index] : platformTable())
    if (upper.find(name) != std::string::npos) return index;
  return -1;
}

// ------------------------------------------------------------ cycles

std::vector<int32_t> buildDiscreteCycleTable(int32_t m, int32_t lo, int32_t hi) {
  // A cycle v inside [lo, hi] gets slot v - lo; every other cycle shares slot hi - lo + 1, or slot
  // 0 when the bounds are empty. With m = 500 and bounds ±500, cycle 1 is slot 501, cycle -1 is
  // slot 499, and the shared outside slot is 1001.
  int32_t outside = hi < lo ? 0 : hi - lo + 1;
  auto slot = [&](int32_t v) { return lo <= v && v <= hi ? v - lo : outside; };
  std::vector<int32_t> rows(size_t(4) * size_t(m));
  for (int32_t i = 0; i < m; ++i) {
    // Row 0 holds first-of-pair forward reads (cycle i+1). Row 1 holds first-of-pair reverse reads
    // (cycle m-i). Rows 2 and 3 hold the same for second-of-pair reads, with negated cycles.
    rows[size_t(i)] = slot(i + 1);
    rows[size_t(m + i)] = slot(m - i);
    rows[size_t(2 * m + i)] = slot(-(i + 1));
    rows[size_t(3 * m + i)] = slot(i - m);
  }
  return rows;
}

void computeCycleKeys(const char* bases, int32_t length, int32_t platform, bool pairedSecond, bool reverse,
                      int32_t lo, int32_t hi, int32_t outsideSlot, int32_t maximumCycle,
                      const int32_t* discreteRows, const int32_t** mismatchSlots, int32_t* work,
                      int32_t* indelSlots) {
  // Platform indices above 9, below 0, or equal to 4 are rejected.
  if (platform == 4 || platform > 9 || platform < 0)
    throw InvalidArgument(ERROR_MESSAGE("the specified platform index %d is not supported", platform));
  // A discrete row holds only maximumCycle entries, so a longer read would index past it.
  if (length > maximumCycle)
    throw InvalidArgument(ERROR_MESSAGE(
        "cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to increase the "
        "maximum allowed value, which will increase the memory consumption",
        length, maximumCycle));
  if (platform <= 3) {
    // The row is chosen by reverse + 2 * pairedSecond. Reverse rows are entered at offset
    // maximumCycle - length, so base 0 of a reverse read of length L gets cycle L and its last
    // base gets cycle 1.
    int32_t row = (reverse ? 1 : 0) + (pairedSecond ? 2 : 0);
    const int32_t* slots = discreteRows + size_t(row) * size_t(maximumCycle) + (reverse ? maximumCycle - length : 0);
    *mismatchSlots = slots;
    // Indel slots reuse the mismatch slots, except that the first four and last four bases take
    // the outside slot. For length 10, only bases 4 and 5 keep a cycle.
    for (int32_t i = 0; i < length; ++i)
      indelSlots[i] = (i < 4 || i >= length - 4) ? outsideSlot : slots[i];
    return;
  }
  // Flow platforms: one cycle per flow of the T, A, C, G order.
  auto slot = [&](int32_t v) { return lo <= v && v <= hi ? v - lo : outsideSlot; };
  // In flow mode, each pass over T, A, C, G consumes runs of bases equal to the current flow, all
  // at the same cycle. The cycle steps by ±1 only when bases remain after a full pass. For
  // example, "TAG" is all cycle 1, while "GT" gives 1 then 2. A base that is not uppercase T, A, C
  // or G takes one new cycle on its own.
  int32_t inc = pairedSecond ? -1 : 1;
  int32_t cycle = inc;
  static const char kFlow[4] = {'T', 'A', 'C', 'G'};
  if (!reverse) {
    int32_t i = 0;
    while (i < length) {
      for (char f : kFlow)
        while (i < length && bases[i] == f) work[i++] = slot(cycle);
      if (i < length) {
        cycle += inc;
        char b = bases[i];
        if (b != 'T' && b != 'A' && b != 'C' && b != 'G') work[i++] = slot(cycle);
      }
    }
  } else {
    // Reverse reads run the same flow walk from the last base backwards, in sequencing order.
    int32_t i = length - 1;
    while (i >= 0) {
      for (char f : kFlow)
        while (i >= 0 && bases[i] == f) work[i--] = slot(cycle);
      if (i >= 0) {
        cycle += inc;
        char b = bases[i];
        if (b != 'T' && b != 'A' && b != 'C' && b != 'G') work[i--] = slot(cycle);
      }
    }
  }
  *mismatchSlots = work;
  // Flow platforms do not exclude the end bases for indels: the indel slots are a plain copy of
  // the mismatch slots.
  std::memcpy(indelSlots, work, sizeof(int32_t) * size_t(length));
}

// ------------------------------------------------------------ contexts

void computeContextKeys(const char* bases, int32_t length, int32_t k, int32_t first, int32_t last, bool reverse,
                        int32_t* out) {
  // Key 4^k is the "none" context, one past the 4^k real codes.
  const int32_t none = 1 << (2 * k);
  // If the usable range [first, last] is invalid or holds fewer than k bases, every base gets
  // "none".
  if (first < 0 || last >= length || last - first + 1 < k) {
    for (int32_t i = 0; i < length; ++i) out[i] = none;
    return;
  }
  for (int32_t i = 0; i < first; ++i) out[i] = none;
  for (int32_t i = last + 1; i < length; ++i) out[i] = none;
  // The key rolls one base in, one base out; `run` counts the usable bases
  // behind the current one, so a window holding an unusable base gives none.
  const int32_t top = 2 * (k - 1);
  // The key is shifted right two bits and the newest base is placed at the top pair. After k
  // usable bases, nothing from before the window remains. For k = 2 forward "AC": at A, run is 1,
  // so "none"; at C, the key is (0 >> 2) | (1 << 2) = 4, which contextText renders as "AC".
  int32_t key = 0, run = 0;
  if (!reverse) {
    for (int32_t x = first; x <= last; ++x) {
      int32_t b = kBaseIndex[static_cast<uint8_t>(bases[x])];
      // An unusable base restarts the run, so no window can span an N.
      if (b > 3) {
        run = 0, key = 0, out[x] = none;
        continue;
      }
      key = (key >> 2) | (b << top);
      out[x] = ++run >= k ? key : none;
    }
  } else {
    // Reverse reads are complemented and walked from the end, so a context follows the read's own
    // sequencing direction.
    for (int32_t x = last; x >= first; --x) {
      int32_t b = kBaseIndex[kComplementBase[static_cast<uint8_t>(bases[x])]];
      if (b > 3) {
        run = 0, key = 0, out[x] = none;
        continue;
      }
      key = (key >> 2) | (b << top);
      out[x] = ++run >= k ? key : none;
    }
  }
}

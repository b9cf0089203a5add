/*
 * Fits stutter models of tandem repeats. Unit helpers give the canonical set of rotations and
 * reverse complements of a unit. Tables of per-read length changes are written to, and read back
 * from, a whitespace-separated text. estimateGapQualities gives closed-form starting insertion and
 * deletion gap-open qualities. fitGapQualities refines them by pattern search, scoring each pair
 * with a RepeatSimulation that runs a pair-HMM of reads of every repeat length against the
 * haplotype of r copies.
 */
#include "algo/vcall/RepeatStutter.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// Gap-open qualities the pair-HMM takes as caps.
constexpr int32_t kMinGapQual = 10;
constexpr int32_t kMaxGapQual = 254;
// Base quality of the simulated reads and the length of each digit flank.
constexpr char kSimQual = 40;
constexpr int32_t kFlank = 6;

// Rounds, then pulls into 10..254: 255 and above become 254, and 9 and below become 10. A
// non-finite or out-of-range value becomes INT32_MIN first, and so 10.
int32_t clampQual(double v) {
  const double r = std::round(v);
  int32_t q = std::isfinite(r) && r >= double(INT32_MIN) && r <= double(INT32_MAX) ? int32_t(r) : INT32_MIN;
  if (q >= 255) q = kMaxGapQual;
  if (q <= 9) q = kMinGapQual;
  return q;
}

}  // namespace

std::string reverseComplementUnit(const std::string& unit) {
  std::string out(unit.rbegin(), unit.rend());
  for (char& c : out) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'T': c = 'A'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      default: break;
    }
  }
  return out;
}

std::vector<std::string> repeatUnitMembers(const std::string& unit) {
  std::vector<std::string> members;
  for (const std::string& u : {unit, reverseComplementUnit(unit)})
    for (size_t i = 0; i < u.size(); ++i) members.push_back(u.substr(i) + u.substr(0, i));
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

int64_t RepeatStatRecord::total() const {
  int64_t t = 0;
  // Starts at counter 1: counter 0 is the signed net change, not a read count.
  for (size_t i = 1; i < counters.size(); ++i) t += counters[i];
  return t;
}

void RepeatStatRecord::add(const RepeatStatRecord& other) {
  for (size_t i = 0; i < counters.size(); ++i) counters[i] += other.counters[i];
}

// Length changes -7 ... -1, 0, +1 ... +7 units: the counters in file order.
static constexpr int kFileOrder[15] = {15, 14, 13, 12, 11, 10, 9, 1, 2, 3, 4, 5, 6, 7, 8};

std::string formatRepeatStats(const RepeatStatTable& table) {
  std::string out;
  char buf[64];
  for (const auto& [unit, records] : table) {
    for (size_t i = 0; i < records.size(); ++i) {
      const RepeatStatRecord& r = records[i];
      // Records without exact reads are not written, so they read back as empty records.
      if (r.exact() == 0) continue;
      out += unit;
      // The count column is the record index plus one.
      std::snprintf(buf, sizeof buf, "\t%zu\t%" PRId64, i + 1, r.counters[0]);
      out += buf;
      // Columns -7..-1 are counters 15 down to 9, column 0 is counter 1, and +1..+7 are counters 2
      // to 8.
      for (int c : kFileOrder) {
        std::snprintf(buf, sizeof buf, "\t%" PRIu64, uint64_t(r.counters[size_t(c)]));
        out += buf;
      }
      out += '\n';
    }
  }
  return out;
}

size_t parseRepeatStats(const std::string& text, int32_t maxCount, RepeatStatTable& table) {
  std::istringstream in(text);
  std::string line;
  size_t skipped = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string unit;
    long long count = 0;
    RepeatStatRecord r;
    // >> splits on any whitespace, so tabs and spaces both scan; a blank line fails here and
    // counts as skipped.
    bool ok = bool(fields >> unit >> count >> r.counters[0]);
    for (int c : kFileOrder) {
      unsigned long long v = 0;
      ok = ok && bool(fields >> v);
      r.counters[size_t(c)] = int64_t(v);
    }
    std::string rest;
    // A line with a field left over is skipped too.
    if (!ok || (fields >> rest) || count < 1 || count > maxCount) {
      ++skipped;
      continue;
    }
    auto [it, added] = table.try_emplace(unit);
    // A unit met first gets maxCount empty records; a later line for the same unit and count
    // overwrites the earlier one.
    if (added) it->second.resize(size_t(maxCount));
    it->second[size_t(count - 1)] = r;
  }
  return skipped;
}

std::pair<int32_t, int32_t> estimateGapQualities(double nIns, double nDel, double total, int32_t r, int32_t k) {
  const double L = std::pow(0.1, k);
  const double T = total * double(r) * double(k);
  double e = 0, g = 0, e1 = 0, g1 = 0;
  // Fixed point of the chance of one inserted (e) or deleted (g) unit per
  // unit of the repeat, given that every other unit stayed as it was.
  for (int it = 0; it < 100; ++it) {
    const double f = 1 - (e + g);
    // Each rate is the observed count over T times the chance that the other r - 1 copies stayed
    // unchanged, which depends on the current e and g.
    e1 = nIns / (std::pow(f - L * e, r - 1) * T);
    g1 = nDel / (std::pow(f - L * g, r - 1) * T);
    // Stops once both rates move by less than 0.1% of their new value, or after 100 rounds; e1 and
    // g1 are the values used.
    if (e1 * 0.001 > std::fabs(e1 - e) && g1 * 0.001 > std::fabs(g1 - g)) break;
    e = e1;
    g = g1;
  }
  // Example: k 2 makes c = 1/(9 x 0.01) ≈ 11.1, and e1 = 0.001 gives -10 log10(0.0111) ≈ 19.5, so
  // an insertion quality of 20.
  const double c = (1.0 / 9.0) / L;
  return {clampQual(-10 * std::log10(e1 * c)), clampQual(-10 * std::log10(g1 * c))};
}

RepeatSimulation::RepeatSimulation(const std::string& unit, int32_t r, int32_t first, int32_t last)
    : first_(first), last_(last), hmm_(PairHMM::germline(0)) {
  const int32_t k = int32_t(unit.size());
  // One quality buffer, shared by every read, sized for the longest allele: k x last unit bases
  // plus the two 6-digit flanks.
  quals_.assign(size_t(std::max(k * last, 0) + 2 * kFlank), kSimQual);
  auto allele = [&](int32_t copies) {
    std::string s = "012345";
    for (int32_t i = 0; i < copies; ++i) s += unit;
    return s + "543210";
  };
  // Lengths below 0 are skipped, so alleles_ may hold fewer entries than size(). Reads and clips
  // point into this object's own strings and vectors.
  for (int32_t j = std::max(first, 0); j <= last; ++j) alleles_.push_back(allele(j));
  haplotype_ = allele(r);
  reads_.resize(alleles_.size());
  clips_.resize(alleles_.size());
  for (size_t i = 0; i < alleles_.size(); ++i) {
    Read& read = reads_[i];
    read.bases = alleles_[i].data();
    read.quals = reinterpret_cast<uint8_t*>(quals_.data());
    read.len = int32_t(alleles_[i].size());
    // Each read is one ungapped clip over its whole allele from position 0.
    read.mapq = 254;
    read.pos = 0;
    read.end = read.len;
    ReadClip& c = clips_[i];
    c.read = &read;
    c.soff = 0;
    c.eoff = read.len;
    c.sloc = 0;
    c.eloc = uint32_t(read.len);
  }
}

bool RepeatSimulation::score(int32_t ins, int32_t del, std::vector<double>& out) {
  if (ins < kMinGapQual || ins > kMaxGapQual || del < kMinGapQual || del > kMaxGapQual) return false;
  if (!hmm_.setParams({{"insQualCap", ins}, {"delQualCap", del}, {"filterPoorlyModeledRead", 0}})) return false;
  out.assign(size(), 0.0);
  std::vector<double> lk(reads_.size(), 0.0);
  const std::vector<Allele> haps{Allele(haplotype_.c_str(), int32_t(haplotype_.size()))};
  if (!reads_.empty()) PairHMM::computeLikelihoods(&hmm_, clips_, haps, lk.data(), 0, unsigned(reads_.size()), 0);
  // Lengths below 0 have no read: their entries stay 0 at the front.
  const size_t offset = size() - reads_.size();
  double sum = 0;
  // Likelihoods are log10; their powers are normalised into a distribution over lengths. If all
  // underflow to 0, the entries stay 0.
  for (size_t i = 0; i < lk.size(); ++i) sum += out[offset + i] = std::pow(10.0, lk[i]);
  if (sum > 0)
    for (double& v : out) v /= sum;
  return true;
}

void fitGapQualities(RepeatSimulation& simulation, int32_t& ins, int32_t& del, const std::vector<double>& observed,
                     size_t skip) {
  std::vector<double> predicted;
  // Sum of squared differences over the entries both vectors have, leaving out `skip`. It is false
  // when score rejects the pair, so no step leaves 10..254.
  auto distance = [&](int32_t i, int32_t d, double& out) {
    if (!simulation.score(i, d, predicted)) return false;
    out = 0;
    for (size_t j = 0; j < predicted.size() && j < observed.size(); ++j)
      if (j != skip) out += (predicted[j] - observed[j]) * (predicted[j] - observed[j]);
    return true;
  };
  double best = 0;
  // An invalid starting pair leaves ins and del as given.
  if (!distance(ins, del, best)) return;
  static constexpr int32_t kSteps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (;;) {
    int chosen = -1;
    // Each round scores all four neighbours and moves to the one with the smallest distance below
    // the current best, the earlier step winning ties. The best strictly drops each round, so the
    // search ends.
    for (int s = 0; s < 4; ++s) {
      double d = 0;
      if (!distance(ins + kSteps[s][0], del + kSteps[s][1], d)) continue;
      if (d < best) {
        best = d;
        chosen = s;
      }
    }
    if (chosen < 0) return;
    ins += kSteps[chosen][0];
    del += kSteps[chosen][1];
  }
}

// Tandem-repeat units and the stutter fit shared by the repeat-learning
// algorithms (RepeatStat, RepeatModel).
//
//   const std::vector<std::string> members = repeatUnitMembers("CA");  // AC CA GT TG
//   auto [ins, del] = estimateGapQualities(nIns, nDel, total, r, k);
//   RepeatSimulation sim(members[0], r, r - 7, r + 7);
//   fitGapQualities(sim, ins, del, observed, 7);
//
// A unit is written as it reads on the reference forward strand; its member
// set is every rotation of it and of its reverse complement, and the first
// member in byte order is the canonical unit under which counts are pooled.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "readdata/read/Read.h"

// The unit read backwards with A<->T and C<->G; other letters unchanged.
std::string reverseComplementUnit(const std::string& unit);
// The distinct rotations of the unit and of its reverse complement, in byte
// order; the first is the canonical unit.
std::vector<std::string> repeatUnitMembers(const std::string& unit);

// Reads at one stranded unit and repeat count: counter 0 the net change in
// units, 1 the reads that span the repeat exactly, 2-7 insertions of 1-6
// whole units, 8 of 7 or more, 9-14 deletions of 1-6 units, 15 of 7 or more.
struct RepeatStatRecord {
  std::array<int64_t, 16> counters{};

  int64_t exact() const { return counters[1]; }
  int64_t oneUnitInserted() const { return counters[2]; }
  int64_t oneUnitDeleted() const { return counters[9]; }
  // Counters 1 to 15: every read that took part.
  int64_t total() const;
  void add(const RepeatStatRecord& other);
  bool operator==(const RepeatStatRecord&) const = default;
};

// Per stranded unit, record i holds repeat count i + 1.
using RepeatStatTable = std::map<std::string, std::vector<RepeatStatRecord>>;

// The repeat statistics text: one line per unit and count with exact reads,
// "unit, count, net, then the length changes -7 ... +7 units".
std::string formatRepeatStats(const RepeatStatTable& table);
// Reads that text back into `table` (units new to it get maxCount empty
// records).  Lines that do not scan, and counts outside 1..maxCount, which
// have no record, are skipped; returns how many lines were skipped.
size_t parseRepeatStats(const std::string& text, int32_t maxCount, RepeatStatTable& table);

// Closed-form start values of the insertion and deletion gap-open qualities
// from the one-unit insertion and deletion counts among `total` reads at a
// repeat of r copies of a k-base unit; each in 10..254.
std::pair<int32_t, int32_t> estimateGapQualities(double nIns, double nDel, double total, int32_t r, int32_t k);

// One simulated read per repeat length of first..last -- lengths below 0
// get none -- and the haplotype of r copies, all flanked by digits that
// match no base; scored by a pair-HMM without repeat-dependent caps.
class RepeatSimulation {
 public:
  RepeatSimulation(const std::string& unit, int32_t r, int32_t first, int32_t last);
  RepeatSimulation(const RepeatSimulation&) = delete;
  RepeatSimulation& operator=(const RepeatSimulation&) = delete;

  // The predicted distribution over the window (one entry per length,
  // 0 for lengths without a read); false when a quality is outside 10..254.
  bool score(int32_t ins, int32_t del, std::vector<double>& out);
  size_t size() const { return size_t(last_ - first_ + 1); }

 private:
  int32_t first_;
  int32_t last_;
  PairHMM hmm_;
  std::string quals_;
  std::vector<std::string> alleles_;  // one per length with a read
  std::vector<Read> reads_;
  std::vector<ReadClip> clips_;
  std::string haplotype_;
};

// Pattern search from (ins, del): single steps ins-1, ins+1, del-1, del+1,
// the first that lowers the squared distance to `observed` (the entry
// `skip` left out) taken until none does.
void fitGapQualities(RepeatSimulation& simulation, int32_t& ins, int32_t& del, const std::vector<double>& observed,
                     size_t skip);

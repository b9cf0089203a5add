// The empirical repeat model of the repeat-length caller: per stranded unit
// and true repeat count c, log10 of the chance that a read shows i copies.
//
//   RepeatModelTable table;
//   table.load(text);                       // RepeatModel's output, once
//   const std::vector<double>* row = table.find("A", 10);
//   double lk = row ? (*row)[std::min(o, row->size() - 1)] : fallback(...);
//
// Read-only after load; engines on every thread look values up unlocked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class RepeatModelTable {
 public:
  // Parses the model text: lines "unit\tcount\tins\tdel\tcount:phred,..."
  // (or, for text without any ':', records of unit, count, offset and
  // phred), then fills each row's missing values: rows of counts above the
  // largest one given, up to 50, are copies shifted by the count, and gaps
  // and tails are interpolated or extrapolated linearly in log10.  Lines
  // whose unit or count has no repeat key (count below 1 or above 255, more
  // than 10 bases, letters other than ACGT) are skipped.
  void load(const std::string& text);

  // The row of (unit, count): 3 x count values, null when there is none.
  const std::vector<double>* find(const std::string& unit, int32_t count) const;
  bool empty() const { return rows_.empty(); }
  size_t size() const { return rows_.size(); }

 private:
  void complete();
  std::map<uint32_t, std::vector<double>> rows_;
  std::map<uint32_t, int32_t> largestCount_;  // per unit key (count bits clear)
};

// What the metrics that count bases and base qualities share
// (MeanQualityByCycle, QualDistribution, BaseDistributionByCycle,
// QualityYield): their construction from a segment whose options are all
// true/false switches, the test for a read stored without qualities, and
// the rule that numbers and selects the rows of a per-cycle table.
//
//   const std::vector<BoolSwitch> switches = {{"pf_reads_only", &flags.pfReadsOnly}};
//   if (!setUpBaseMetricAlgo(*this, argc, argv, kUsage, kOptions, switches)) return;  // help
//   addFactory(...);
#pragma once

#include <cstdint>
#include <vector>

#include "algo/OptionParser.h"
#include "algo/metrics/ReadMetricsAlgo.h"

// A true/false option and the flag it sets.
struct BoolSwitch {
  const char* option;
  bool* flag;
};

// In help mode prints `usage` (both "%s" the algorithm's name) and the
// option list to standard error and answers false.  Otherwise writes the
// header line, sets each switch from its option ("true" or "false"; the
// last one given wins), refuses any other option word with "<name>:
// unknown option", and opens the output (ReadMetricsAlgo::openOutput).
bool setUpBaseMetricAlgo(ReadMetricsAlgo& algo, int argc, char** argv, const char* usage,
                         const OptionSpec* options, const std::vector<BoolSwitch>& switches);

// A BAM record without qualities stores 0xFF in every quality byte (SAM
// "*"); such a read has bases but no quality value to count.
inline bool hasBaseQualities(const Read& read) {
  return read.len > 0 && read.quals != nullptr && read.quals[0] != 0xFF;
}

// The rows of a per-cycle table over two read ends, whose per-cycle base
// totals are `end1` and `end2` (index c is cycle c + 1 of that end).  Every
// read covers its end's cycles from the first on, so the cycles with bases
// are a leading run of each vector.  Cycles without bases get no row, and
// the second end's cycles are numbered on from the first end's last cycle
// with bases, as picard numbers them.  `row(end, index, cycle)` is called
// for read end 1, then read end 2, in index order.
template <class RowFn>
void forEachCycleWithBases(const std::vector<int64_t>& end1, const std::vector<int64_t>& end2, RowFn&& row) {
  int32_t end1Cycles = 0;
  for (size_t i = 0; i < end1.size(); ++i) {
    if (end1[i] == 0) continue;
    end1Cycles = int32_t(i) + 1;
    row(1, i, end1Cycles);
  }
  for (size_t i = 0; i < end2.size(); ++i) {
    if (end2[i] > 0) row(2, i, end1Cycles + int32_t(i) + 1);
  }
}

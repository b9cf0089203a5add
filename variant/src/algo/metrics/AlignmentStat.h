// AlignmentStat: the alignment summary of the run's reads, one table row per
// pair category (FIRST_OF_PAIR, SECOND_OF_PAIR, PAIR, UNPAIRED).  Its one
// option, --adapter_seq, replaces the default Illumina adapters whose
// 16-base k-mers mark unmapped reads as adapter reads.
#pragma once

#include "algo/metrics/ReadMetricsAlgo.h"

class AlignmentStat : public ReadMetricsAlgo {
 public:
  AlignmentStat(const AlgoContext& ctx, int argc, char** argv);
};

// HsMetricAlgo: how well a hybrid-selection (capture) run worked.  Given the
// target intervals and the bait intervals (Picard interval lists or BED
// files; either serves as both when only one is given) it counts the bases
// on, near and off the baits, the depth of every target base, the aligned
// bases excluded and why, and estimates the library size and the extra
// sequencing needed to reach given depths:
//
//   driver -i in.bam -r ref.fa --algo HsMetricAlgo --targets_list t.bed --baits_list b.bed hs.txt
//
// hs.txt holds one summary row and the coverage histogram of the target
// bases (depths up to --coverage_cap) with their base-quality counts.
#pragma once

#include <memory>

#include "algo/metrics/ReadMetricsAlgo.h"
#include "readdata/interval/IntervalList.h"

class HsMetricAlgo : public ReadMetricsAlgo {
 public:
  HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv);

  // The interval names the design's entries point at.
  std::unique_ptr<IntervalList> targetIntervals;
  std::unique_ptr<IntervalList> baitIntervals;
};

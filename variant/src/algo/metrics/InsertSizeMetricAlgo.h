// InsertSizeMetricAlgo: insert-size statistics per pair orientation and the
// insert-size histogram of the run's pairs.  Options: --deviation (trim the
// histogram at median + deviation * MAD), --hist_width (trim at a fixed
// size instead), --min_read_ratio (the share of pairs an orientation needs
// to be reported).
#pragma once

#include "algo/metrics/ReadMetricsAlgo.h"

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
 public:
  InsertSizeMetricAlgo(const AlgoContext& ctx, int argc, char** argv);
};

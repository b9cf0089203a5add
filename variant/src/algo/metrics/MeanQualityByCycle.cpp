/*
 * Registers MeanQualityByCycle with two metric factories: one sums the reads' base qualities, the
 * other is flagged for original qualities. Each metric bins qualities by sequencing cycle and by
 * read end. The output walks the cycles holding bases and prints each one's mean quality.
 */
#include "algo/metrics/MeanQualityByCycle.h"

#include <memory>

#include "algo/metrics/BaseMetrics.h"

namespace {

const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

}  // namespace

MeanQualityByCycle::MeanQualityByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv) {
  // When setup returns false, construction ends with no factory added.
  if (!setUpBaseMetricAlgo(*this, argc, argv,
                           "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                           "         --algo %s mq_metrics.txt\n\n",
                           kNoOptions, {}))
    return;
  MeanQualityByCycleMetricBuilder::Flags flags;
  addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(flags));
  // Each builder keeps its own copy of the flags, so this change affects only the second factory;
  // its metrics point at that builder's copy.
  flags.useOriginalQualities = true;
  addFactory(std::make_unique<MeanQualityByCycleMetricBuilder>(flags));
}

ReadMetrics* MeanQualityByCycleMetricBuilder::create() const { return new MeanQualityByCycleMetric(flags); }

void MeanQualityByCycleMetric::ensureCycles(size_t n) {
  // Only end 0 is checked because all four vectors share one length; they grow but never shrink.
  if (cycleBaseCounts_[0].size() >= n) return;
  for (int e = 0; e < 2; ++e) {
    cycleQualitySums_[e].resize(n, 0.0);
    cycleBaseCounts_[e].resize(n, 0);
  }
}

void MeanQualityByCycleMetric::addRead(Read& read, const std::string&, int32_t) {
  if (flags_->pfReadsOnly && (read.flag & 0x200)) return;
  if (read.flag & 0x900) return;
  if (flags_->alignedReadsOnly && (read.flag & 0x4)) return;
  // Counted before the quality checks, so the original-quality metric and reads without qualities
  // still add to readCount.
  ++reads_;
  if (flags_->useOriginalQualities) return;
  if (!hasBaseQualities(read)) return;
  const size_t n = size_t(read.len);
  ensureCycles(n);
  // With both 0x1 and 0x80 set the read is the second of a pair, and its cycles are kept apart in
  // end 1.
  const int e = (read.flag & 0x81) == 0x81 ? 1 : 0;
  double* sums = cycleQualitySums_[e].data();
  int64_t* counts = cycleBaseCounts_[e].data();
  const uint8_t* quals = read.quals;
  const bool reverse = read.flag & 0x10;
  for (size_t o = 0; o < n; ++o) {
    // A reverse read's stored offset o is cycle n - 1 - o: for n = 100, quals[0] goes to index 99.
    const size_t cycle = reverse ? n - 1 - o : o;
    sums[cycle] += quals[o];
    ++counts[cycle];
  }
}

void MeanQualityByCycleMetric::merge(const ReadMetrics& other) {
  const auto& o = static_cast<const MeanQualityByCycleMetric&>(other);
  reads_ += o.reads_;
  // Grown first so the other metric's longer cycle range fits; if the other range is shorter, the
  // tail here is left untouched.
  ensureCycles(o.cycleBaseCounts_[0].size());
  for (int e = 0; e < 2; ++e) {
    for (size_t i = 0; i < o.cycleBaseCounts_[e].size(); ++i) {
      cycleQualitySums_[e][i] += o.cycleQualitySums_[e][i];
      cycleBaseCounts_[e][i] += o.cycleBaseCounts_[e][i];
    }
  }
}

void MeanQualityByCycleMetric::reset() {
  for (int e = 0; e < 2; ++e) {
    cycleQualitySums_[e].clear();
    cycleBaseCounts_[e].clear();
  }
  reads_ = 0;
}

void MeanQualityByCycleMetric::getTitles(std::vector<std::string>& titles) const {
  titles.clear();
  // The original-quality table gets an empty title when it holds no cycles.
  if (!flags_->useOriginalQualities)
    titles.emplace_back("CYCLE\tMEAN_QUALITY");
  else
    titles.emplace_back(cycleBaseCounts_[0].empty() ? "" : "CYCLE\tMEAN_ORIGINAL_QUALITY");
}

void MeanQualityByCycleMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  forEachCycleWithBases(cycleBaseCounts_[0], cycleBaseCounts_[1], [&](int end, size_t i, int32_t cycle) {
    // end counts read ends from 1, hence end - 1 to index the two arrays.
    const double mean = cycleQualitySums_[end - 1][i] / double(cycleBaseCounts_[end - 1][i]);
    lines[0].push_back(formatText("%d\t%lf", cycle, mean));
  });
}

// Static registration under the algorithm's name.
const TemplateAlgoBuilder<MeanQualityByCycle> meanQualityByCycleBuilder("MeanQualityByCycle");

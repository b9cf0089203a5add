/*
 * Sums read, base and quality counts into one output row, keeping each counter twice: over all
 * counted reads and over those passing the vendor check (flag bit 0x200 clear). addRead adds raw
 * counts per shard and merge sums the shard objects into the run total. finalize, called once on
 * the total, turns the sums into READ_LENGTH and Q20-equivalent yields before the row is written
 * in enum order.
 */
#include "algo/metrics/QualityYield.h"

#include <memory>

#include "algo/metrics/BaseMetrics.h"

namespace {

const OptionSpec kOptions[] = {
    {"include_secondary", 1, 0, "Include bases from secondary alignments in metrics\n(default: false)"},
    {"include_supplementary", 1, 0, "Include bases from supplementary alignments in metrics\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

QualityYield::QualityYield(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
  QualityYieldMetricsBuilder::Flags flags;
  // The two options write into flags before the factory copies it; when setup returns false no
  // factory is added.
  if (!setUpBaseMetricAlgo(*this, argc, argv,
                           "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                           "         --algo %s qy_metrics.txt\n\n",
                           kOptions,
                           {{"include_secondary", &flags.includeSecondary},
                            {"include_supplementary", &flags.includeSupplementary}}))
    return;
  addFactory(std::make_unique<QualityYieldMetricsBuilder>(flags));
}

ReadMetrics* QualityYieldMetricsBuilder::create() const { return new QualityYieldMetrics(*this); }

void QualityYieldMetrics::addRead(Read& read, const std::string&, int32_t) {
  if ((read.flag & 0x100) && !builder_.flags.includeSecondary) return;
  if ((read.flag & 0x800) && !builder_.flags.includeSupplementary) return;
  const bool pf = !(read.flag & 0x200);
  const int64_t n = read.len;
  ++counters_[TOTAL_READS];
  counters_[TOTAL_BASES] += n;
  if (pf) {
    ++counters_[PF_READS];
    counters_[PF_BASES] += n;
  }
  if (!hasBaseQualities(read)) return;
  int64_t sum = 0, q20 = 0, q30 = 0;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t q = read.quals[i];
    sum += q;
    // A quality of 30 or more adds to both q20 and q30.
    q20 += q >= 20;
    q30 += q >= 30;
  }
  counters_[Q20_EQUIVALENT_YIELD] += sum;
  counters_[Q20_BASES] += q20;
  counters_[Q30_BASES] += q30;
  if (pf) {
    counters_[PF_Q20_EQUIVALENT_YIELD] += sum;
    counters_[PF_Q20_BASES] += q20;
    counters_[PF_Q30_BASES] += q30;
  }
}

void QualityYieldMetrics::merge(const ReadMetrics& other) {
  const auto& o = static_cast<const QualityYieldMetrics&>(other);
  for (int c = 0; c < kCounters; ++c) {
    // READ_LENGTH is derived in finalize from the summed totals, so shard values are not added.
    if (c != READ_LENGTH) counters_[c] += o.counters_[c];
  }
}

void QualityYieldMetrics::reset() {
  for (int64_t& c : counters_) c = 0;
}

void QualityYieldMetrics::finalize() {
  // Integer division: 3 reads with 301 bases give READ_LENGTH 100, and a quality sum of 719 gives
  // a yield of 35. A second call would divide the yields again.
  counters_[READ_LENGTH] = counters_[TOTAL_READS] ? counters_[TOTAL_BASES] / counters_[TOTAL_READS] : 0;
  counters_[Q20_EQUIVALENT_YIELD] /= 20;
  counters_[PF_Q20_EQUIVALENT_YIELD] /= 20;
}

void QualityYieldMetrics::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1,
                "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
                "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

void QualityYieldMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  std::string row;
  for (int c = 0; c < kCounters; ++c) row += (c ? "\t" : "") + std::to_string(counters_[c]);
  lines.assign(1, {row});
}

const TemplateAlgoBuilder<QualityYield> qualityYieldBuilder("QualityYield");

/*
 * Counts, for each quality value 0 to 127, the bases of each accepted read, in two tables: one
 * from the stored base qualities and one flagged useOqQualities that counts nothing. The
 * constructor registers both factories with the same defaults apart from that switch. Each metric
 * points at its factory's flags, so the factory must outlive it. Shard objects fill histograms in
 * addRead, merge sums them, and the total writes one row per quality seen.
 */
#include "algo/metrics/QualDistribution.h"

#include <memory>

#include "algo/metrics/BaseMetrics.h"

namespace {

const OptionSpec kNoOptions[] = {{nullptr, 0, 0, nullptr}};

}  // namespace

QualDistribution::QualDistribution(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argc, argv) {
  if (!setUpBaseMetricAlgo(*this, argc, argv,
                           "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                           "         --algo %s qd_metrics.txt\n\n",
                           kNoOptions, {}))
    return;
  QualityDistributionMetricBuilder::Flags flags;
  addFactory(std::make_unique<QualityDistributionMetricBuilder>(flags));
  flags.useOqQualities = true;
  addFactory(std::make_unique<QualityDistributionMetricBuilder>(flags));
}

ReadMetrics* QualityDistributionMetricBuilder::create() const { return new QualityDistributionMetric(flags); }

void QualityDistributionMetric::addRead(Read& read, const std::string&, int32_t) {
  // Flag bits as in SAM: 0x200 fails the vendor check, 0x900 is secondary (0x100) or supplementary
  // (0x800), and 0x4 is unmapped. Unmapped reads pass because alignedReadsOnly defaults to false.
  if (flags_->pfReadsOnly && (read.flag & 0x200)) return;
  if (read.flag & 0x900) return;
  if (flags_->alignedReadsOnly && (read.flag & 0x4)) return;
  if (flags_->useOqQualities) return;
  // The read is counted even when it has no qualities, so readCount includes those reads.
  ++count_;
  if (!hasBaseQualities(read)) return;
  const char* bases = read.getBases();
  const uint8_t* quals = read.quals;
  for (int32_t i = 0; i < read.len; ++i) {
    const char b = bases[i];
    if (!flags_->includeNoCalls && (b == '.' || b == 'N' || b == 'n')) continue;
    // A quality byte past the histogram has no Phred meaning in a BAM
    // record; it is not a quality value to count.
    if (quals[i] < kQualities) ++histogram_[quals[i]];
  }
}

void QualityDistributionMetric::merge(const ReadMetrics& other) {
  const auto& o = static_cast<const QualityDistributionMetric&>(other);
  count_ += o.count_;
  for (int q = 0; q < kQualities; ++q) histogram_[q] += o.histogram_[q];
}

void QualityDistributionMetric::reset() {
  count_ = 0;
  histogram_.fill(0);
}

void QualityDistributionMetric::getTitles(std::vector<std::string>& titles) const {
  titles.clear();
  if (!flags_->useOqQualities)
    titles.emplace_back("QUALITY\tCOUNT_OF_Q");
  else
    titles.emplace_back(count_ == 0 ? "" : "QUALITY\tCOUNT_OF_OQ");
}

void QualityDistributionMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  if (flags_->useOqQualities && count_ == 0) return;
  for (int q = 0; q < kQualities; ++q) {
    // Only non-zero qualities make rows, in ascending order: qualities {30, 30, 2} give "2\t1"
    // then "30\t2".
    if (histogram_[q] != 0) lines[0].push_back(formatText("%d\t%ld", q, long(histogram_[q])));
  }
}

const TemplateAlgoBuilder<QualDistribution> qualDistributionBuilder("QualDistribution");

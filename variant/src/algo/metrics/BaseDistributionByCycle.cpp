/*
 * Counts, for each read end and each sequencing cycle, how many stored bases fall in each class,
 * and prints them as percentages. The constructor reads two flags and registers a builder; each
 * metric object it creates points at the builder's Flags, so the builder must outlive them.
 * addRead fills the per-cycle arrays, merge adds another object's arrays into these, and reset
 * empties them for reuse.
 */
#include "algo/metrics/BaseDistributionByCycle.h"

#include <memory>

#include "algo/metrics/BaseMetrics.h"

namespace {

const OptionSpec kOptions[] = {
    {"aligned_reads_only", 1, 0, "Calculate the base distribution over aligned reads only\n(default: false)"},
    {"pf_reads_only", 1, 0, "Calculate the base distribution over PF reads only\n(default: false)"},
    {nullptr, 0, 0, nullptr},
};

// Base letter -> class; every letter but A, C, G, T (either case) is other.
struct BaseClassTable {
  uint8_t of[256];
  // Built at compile time: every byte starts as other, then the eight letters are set.
  constexpr BaseClassTable() : of() {
    for (int c = 0; c < 256; ++c) of[c] = BaseDistributionByCycleMetrics::kOther;
    of['A'] = of['a'] = BaseDistributionByCycleMetrics::kA;
    of['C'] = of['c'] = BaseDistributionByCycleMetrics::kC;
    of['G'] = of['g'] = BaseDistributionByCycleMetrics::kG;
    of['T'] = of['t'] = BaseDistributionByCycleMetrics::kT;
  }
};
constexpr BaseClassTable kBaseClass;

}  // namespace

BaseDistributionByCycle::BaseDistributionByCycle(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc, argv) {
  BaseDistributionByCycleMetricsBuilder::Flags flags;
  // When setUpBaseMetricAlgo returns false, no builder is added.
  if (!setUpBaseMetricAlgo(*this, argc, argv,
                           "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                           "         --algo %s bd_metrics.txt\n\n",
                           kOptions,
                           {{"aligned_reads_only", &flags.alignedReadsOnly}, {"pf_reads_only", &flags.pfReadsOnly}}))
    return;
  addFactory(std::make_unique<BaseDistributionByCycleMetricsBuilder>(flags));
}

ReadMetrics* BaseDistributionByCycleMetricsBuilder::create() const {
  return new BaseDistributionByCycleMetrics(flags);
}

void BaseDistributionByCycleMetrics::ensureCycles(size_t n) {
  // Both ends and all classes are always lengthened and cleared together, so the first end's
  // totals give the common length.
  if (ends_[0].total.size() >= n) return;
  for (ReadEnd& e : ends_) {
    for (auto& counts : e.bases) counts.resize(n, 0.0);
    e.total.resize(n, 0);
  }
}

void BaseDistributionByCycleMetrics::addRead(Read& read, const std::string&, int32_t) {
  if (flags_->pfReadsOnly && (read.flag & 0x200)) return;
  // Filters run before counting, so a read left out adds nothing to readCount; a zero-length read
  // is counted but adds no cycles.
  if (read.flag & 0x900) return;
  if (flags_->alignedReadsOnly && (read.flag & 0x4)) return;
  ++count_;
  const size_t n = size_t(read.len);
  if (n == 0) return;
  ensureCycles(n);
  // Second reads (0x1 and 0x80 both set) go to end 1; first reads, unpaired reads and 0x80 without
  // 0x1 go to end 0.
  ReadEnd& e = ends_[(read.flag & 0x81) == 0x81 ? 1 : 0];
  const char* bases = read.getBases();
  const bool reverse = read.flag & 0x10;
  for (size_t i = 0; i < n; ++i) {
    // Example: a reverse read of 100 bases puts stored base 0 at cycle index 99.
    const size_t cycle = reverse ? n - 1 - i : i;
    e.bases[kBaseClass.of[uint8_t(bases[i])]][cycle] += 1.0;
    ++e.total[cycle];
  }
}

void BaseDistributionByCycleMetrics::merge(const ReadMetrics& other) {
  const auto& o = static_cast<const BaseDistributionByCycleMetrics&>(other);
  count_ += o.count_;
  // Lengthening first lets the loop index other's cycles here; cycles only this object has stay as
  // they are.
  ensureCycles(o.ends_[0].total.size());
  for (int end = 0; end < 2; ++end) {
    const ReadEnd& from = o.ends_[end];
    ReadEnd& to = ends_[end];
    for (size_t c = 0; c < from.total.size(); ++c) {
      for (int k = 0; k < kClasses; ++k) to.bases[k][c] += from.bases[k][c];
      to.total[c] += from.total[c];
    }
  }
}

void BaseDistributionByCycleMetrics::reset() {
  count_ = 0;
  for (ReadEnd& e : ends_) {
    for (auto& counts : e.bases) counts.clear();
    e.total.clear();
  }
}

void BaseDistributionByCycleMetrics::getTitles(std::vector<std::string>& titles) const {
  titles.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void BaseDistributionByCycleMetrics::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(1, {});
  forEachCycleWithBases(ends_[0].total, ends_[1].total, [&](int end, size_t c, int32_t cycle) {
    // end arrives 1-based, as printed in READ_END.
    const ReadEnd& e = ends_[end - 1];
    const double total = double(e.total[c]);
    // Each class column is its count times 100 over the cycle's total.
    lines[0].push_back(formatText("%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf", end, cycle, e.bases[kA][c] * 100 / total,
                                  e.bases[kC][c] * 100 / total, e.bases[kG][c] * 100 / total,
                                  e.bases[kT][c] * 100 / total, e.bases[kOther][c] * 100 / total));
  });
}

const TemplateAlgoBuilder<BaseDistributionByCycle> baseDistributionByCycleBuilder("BaseDistributionByCycle");

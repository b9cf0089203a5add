#include "algo/metrics/WgsMetrics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

namespace {

// Bases below this quality never count, whatever the minimum asked for.
constexpr int32_t kLowestUsableQuality = 3;

// Reference bases that stand for no base.  The reference reader upper-cases
// by clearing bit 0x20, which turns '.' into 0x0E.
inline bool isNoCall(char c) { return c == 'N' || c == 'n' || c == '.' || c == ('.' & ~0x20); }

// The bases and qualities of one read as the per-base loops look them up.
// A read stored without qualities (0xFF) or without bases gives quality 0
// and base 'N': its bases never pass a quality test.
struct BaseView {
  explicit BaseView(Read& read)
      : bases(read.getBases()), quals(read.getQuals()), len(read.len),
        hasQuals(read.len > 0 && read.quals && read.quals[0] != 0xFF) {}
  int32_t quality(int32_t at) const { return hasQuals && at < len ? quals[at] : 0; }
  char base(int32_t at) const { return bases && at < len ? bases[at] : 'N'; }

  const char* bases;
  const uint8_t* quals;
  int32_t len;
  bool hasQuals;
};

// Reference positions the read's M, = and X elements cover, over its whole
// alignment.
int64_t alignedLength(const Read& read) {
  int64_t m = 0;
  CigarWalker w;
  CigarWalker::init(read, w, read.pos, read.end, kCigarKindMatch);
  while (CigarWalker::next(read, w)) m += w.refEnd - w.refBegin;
  return m;
}

void addAt(std::vector<int64_t>& histogram, size_t bin, int64_t count = 1) {
  if (histogram.size() <= bin) histogram.resize(bin + 1, 0);
  histogram[bin] += count;
}

void addInto(std::vector<int64_t>& to, const std::vector<int64_t>& from) {
  if (to.size() < from.size()) to.resize(from.size(), 0);
  for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
}

// Median of (bin, count) pairs in increasing bin order: the mean of the
// lower and the upper middle observation.
double medianOf(const std::vector<std::pair<double, int64_t>>& bins) {
  int64_t total = 0;
  for (const auto& b : bins) total += b.second;
  if (total == 0) return 0;
  const int64_t lowerRank = total % 2 + total / 2, upperRank = total / 2;
  double lower = 0, upper = 0;
  bool haveLower = false;
  int64_t seen = 0;
  for (const auto& b : bins) {
    seen += b.second;
    if (!haveLower && seen >= lowerRank) {
      lower = b.first;
      haveLower = true;
    }
    if (seen > upperRank) {
      upper = b.first;
      break;
    }
  }
  return (lower + upper) / 2;
}

// The 48-bit linear congruential generator the sensitivity estimate draws
// from, seeded so that its sequence matches the estimate picard reports.
class Lcg48 {
 public:
  double uniform() {
    const uint64_t high = step() >> 22, low = step() >> 21;
    return double((high << 27) + low) * 0x1.0p-53;
  }

 private:
  uint64_t step() { return state_ = (state_ * 0x5DEECE66DULL + 0xB) & ((1ULL << 48) - 1); }
  uint64_t state_ = 0x5DEECE66DULL ^ 51;
};

}  // namespace

WgsMetrics WgsMetrics::forRun(int32_t coverageCap) {
  WgsMetrics m;
  m.baseQualHistogram.assign(127, 0);
  m.unfilteredDepthHistogram.assign(size_t(coverageCap) + 1, 0);
  m.highQualityDepthHistogram.assign(size_t(coverageCap) + 1, 0);
  return m;
}

void WgsMetrics::accumulate(const WgsMetrics& shard) {
  genomeTerritory += shard.genomeTerritory;
  excMapq += shard.excMapq;
  excDupe += shard.excDupe;
  excUnpaired += shard.excUnpaired;
  excBaseq += shard.excBaseq;
  excOverlap += shard.excOverlap;
  excCapped += shard.excCapped;
  for (int t = 0; t < kWgsDepthThresholdCount; ++t) pctAtLeast[t] += shard.pctAtLeast[t];
  addInto(baseQualHistogram, shard.baseQualHistogram);
  addInto(unfilteredDepthHistogram, shard.unfilteredDepthHistogram);
  addInto(highQualityDepthHistogram, shard.highQualityDepthHistogram);
}

double histogramMedian(const std::vector<int64_t>& counts) {
  std::vector<std::pair<double, int64_t>> bins;
  bins.reserve(counts.size());
  for (size_t d = 0; d < counts.size(); ++d) bins.emplace_back(double(d), counts[d]);
  return medianOf(bins);
}

void WgsMetrics::summarize(int32_t sampleSize) {
  if (genomeTerritory == 0) return;
  const std::vector<int64_t>& depth = highQualityDepthHistogram;
  int64_t positions = 0, bases = 0;
  for (size_t d = 0; d < depth.size(); ++d) {
    positions += depth[d];
    bases += int64_t(d) * depth[d];
  }
  meanCoverage = positions ? double(bases) / double(positions) : 0;
  if (positions > 1) {
    double squares = 0;
    for (size_t d = 0; d < depth.size(); ++d) squares += double(depth[d]) * std::pow(double(d) - meanCoverage, 2);
    sdCoverage = std::sqrt(squares / double(positions - 1));
  }
  medianCoverage = histogramMedian(depth);
  std::map<double, int64_t> deviations;
  for (size_t d = 0; d < depth.size(); ++d) deviations[std::fabs(double(d) - medianCoverage)] += depth[d];
  madCoverage = medianOf({deviations.begin(), deviations.end()});

  double* excluded[] = {&excMapq, &excDupe, &excUnpaired, &excBaseq, &excOverlap, &excCapped};
  double allExcluded = 0;
  for (double* e : excluded) allExcluded += *e;
  const double allBases = double(bases) + allExcluded;
  for (double* e : excluded) *e /= allBases;
  excTotal = allExcluded / allBases;
  for (double& p : pctAtLeast) p /= double(genomeTerritory);

  auto fractions = [](const std::vector<int64_t>& h) {
    int64_t total = 0;
    for (int64_t c : h) total += c;
    std::vector<double> f;
    if (total == 0) return f;
    for (int64_t c : h) f.push_back(double(c) / double(total));
    return f;
  };
  const std::vector<double> quality = fractions(baseQualHistogram), unfiltered = fractions(unfilteredDepthHistogram);
  if (!quality.empty() && !unfiltered.empty()) {
    hetSnpSensitivity = ::hetSnpSensitivity(quality, unfiltered, sampleSize, 3.0);
    hetSnpQ = std::round(-10 * std::log10(1 - hetSnpSensitivity));
  }
}

double hetSnpSensitivity(const std::vector<double>& quality, const std::vector<double>& depth, int32_t sampleSize,
                         double logOddsThreshold) {
  const size_t n = std::min<size_t>(depth.size(), 1001);
  const size_t qualities = quality.size();
  if (n == 0 || qualities == 0) return 0;
  // Qualities are drawn by rejection: a uniform bin is kept with the chance
  // its share bears to the largest share.
  const double largest = *std::max_element(quality.begin(), quality.end());
  std::vector<double> wheel(qualities);
  for (size_t i = 0; i < qualities; ++i) wheel[i] = quality[i] / largest;
  Lcg48 random;
  auto drawQuality = [&]() -> int32_t {
    for (int attempt = 0; attempt < 600; ++attempt) {
      const double u1 = random.uniform(), u2 = random.uniform();
      const size_t i = size_t(u1 * double(qualities));
      if (wheel[i] > u2) return int32_t(i);
    }
    return 0;
  };

  // sums[j]: per sample, the summed quality of j alternative reads.
  const size_t samples = sampleSize > 0 ? size_t(sampleSize) : 0;
  std::vector<std::vector<int32_t>> sums(n, std::vector<int32_t>(samples));
  for (size_t s = 0; s < samples; ++s) {
    int32_t sum = 0;
    for (size_t j = 0; j < n; ++j) {
      sums[j][s] = sum;
      sum += drawQuality();
    }
  }

  // detected[m * n + k]: the chance that m alternative reads reach the
  // threshold of a site of depth k.
  constexpr double kLog10Of2 = 0.3010299956639812;
  std::vector<double> threshold(n);
  for (size_t l = 0; l < n; ++l) threshold[l] = (double(l) * kLog10Of2 + logOddsThreshold) * 10;
  std::vector<double> detected(n * n, 0.0);
  if (samples > 0) {
    for (size_t m = 0; m < n; ++m) {
      std::vector<int32_t>& row = sums[m];
      std::sort(row.begin(), row.end());
      size_t below = 0;
      for (size_t k = 0; k < n; ++k) {
        while (below < samples && double(row[below]) < threshold[k]) ++below;
        detected[m * n + k] = double(samples - below) / double(samples);
      }
    }
  }

  // binomial[m]: the chance of m alternative reads among k at a
  // heterozygous site, one row k at a time.
  double sensitivity = 0;
  std::vector<double> binomial{1.0}, previous;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) {
      previous.swap(binomial);
      binomial.assign(k + 1, 0.0);
      binomial[0] = std::pow(0.5, double(k));
      for (size_t m = 1; m < k; ++m) binomial[m] = (double(k) * 0.5 / double(m)) * previous[m - 1];
      binomial[k] = binomial[0];
    }
    for (size_t m = 0; m <= k; ++m) sensitivity += (binomial[m] * depth[k]) * detected[m * n + k];
  }
  return sensitivity;
}

std::string WgsMetrics::tables(bool withBaseQualities) const {
  std::ostringstream out;
  out << "GENOME_TERRITORY\tMEAN_COVERAGE\tSD_COVERAGE\tMEDIAN_COVERAGE\tMAD_COVERAGE\tPCT_EXC_MAPQ\tPCT_EXC_DUPE\t"
         "PCT_EXC_UNPAIRED\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_CAPPED\tPCT_EXC_TOTAL\t";
  for (int32_t t : kWgsDepthThresholds) out << "PCT_" << t << "X\t";
  out << "HET_SNP_SENSITIVITY\tHET_SNP_Q\t\n";
  std::ostringstream row;
  row.precision(5);
  row << genomeTerritory << '\t';
  for (double v : {meanCoverage, sdCoverage, medianCoverage, madCoverage, excMapq, excDupe, excUnpaired, excBaseq,
                   excOverlap, excCapped, excTotal})
    row << v << '\t';
  for (double v : pctAtLeast) row << v << '\t';
  row << hetSnpSensitivity << '\t' << hetSnpQ << '\t';
  out << row.str() << "\n\n";
  out << "coverage\thigh_quality_coverage_count\t" << (withBaseQualities ? "unfiltered_baseq_count\t" : "") << '\n';
  for (size_t i = 0; i < highQualityDepthHistogram.size(); ++i) {
    out << i << '\t' << highQualityDepthHistogram[i];
    if (withBaseQualities) out << '\t' << (i < baseQualHistogram.size() ? baseQualHistogram[i] : 0);
    out << '\n';
  }
  return out.str();
}

bool WgsStepCounter::NameEqual::operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }

void WgsStepCounter::addPassingBases(const WgsMetricsParam& param, Read& read, int32_t* depth, uint32_t origin,
                                     WgsMetrics& metrics) {
  const BaseView view(read);
  CigarWalker w;
  CigarWalker::init(read, w, int32_t(start_), int32_t(stop_), kCigarKindMatch);
  while (CigarWalker::next(read, w)) {
    for (int32_t p = w.refBegin; p < w.refEnd; ++p) {
      if (isNoCall(ref_[uint32_t(p) - start_])) continue;
      const int32_t at = w.queryBegin + (p - w.refBegin);
      const int32_t q = view.quality(at);
      if (q < kLowestUsableQuality || q < param.minBaseQual || view.base(at) == 'N') metrics.excBaseq += 1;
      else ++depth[uint32_t(p) - origin];
    }
  }
}

void WgsStepCounter::count(const WgsMetricsParam& param, const char* ref, uint32_t n, uint32_t start,
                           const ReadList& reads, uint32_t countFrom, WgsMetrics& metrics) {
  ref_ = ref;
  start_ = start;
  stop_ = start + n;
  const int32_t cap = param.coverageCap;

  // Read-level exclusions, judged once per read: by the step that holds
  // its start (or the first step of the region it reaches from before).
  counted_.clear();
  for (Read* read : reads) {
    const bool judgedHere = uint32_t(read->pos) >= countFrom;
    double* excludedBy = nullptr;
    if (read->mapq < param.minMapQual) excludedBy = &metrics.excMapq;
    else if (read->flag & 0x400) excludedBy = &metrics.excDupe;
    else if ((read->flag & 0x9) == 0x1 || param.includeUnpaired) counted_.push_back(read);
    else excludedBy = &metrics.excUnpaired;
    if (excludedBy && judgedHere) *excludedBy += double(alignedLength(*read));
  }

  // Unfiltered depth: every usable base of every counted read, both mates
  // of an overlapping pair included, up to the cap.
  unfiltered_.assign(n, 0);
  for (Read* read : counted_) {
    const BaseView view(*read);
    CigarWalker w;
    CigarWalker::init(*read, w, int32_t(start), int32_t(stop_), kCigarKindMatch);
    while (CigarWalker::next(*read, w)) {
      for (int32_t p = w.refBegin; p < w.refEnd; ++p) {
        const uint32_t i = uint32_t(p) - start;
        if (isNoCall(ref[i])) continue;
        const int32_t q = view.quality(w.queryBegin + (p - w.refBegin));
        if (q < kLowestUsableQuality || unfiltered_[i] >= cap) continue;
        ++unfiltered_[i];
        addAt(metrics.baseQualHistogram, size_t(q));
      }
    }
  }

  // Fragments: the reads of one name met more than once in this step.
  // groupOf_ holds ~(list index) for a name met once, else its group.
  groupOf_.clear();
  size_t groupCount = 0;
  for (size_t i = 0; i < counted_.size(); ++i) {
    auto [it, first] = groupOf_.try_emplace(counted_[i]->name, ~int32_t(i));
    if (first) continue;
    if (it->second < 0) {
      if (groups_.size() <= groupCount) groups_.emplace_back();
      groups_[groupCount].assign({counted_[size_t(~it->second)], counted_[i]});
      it->second = int32_t(groupCount++);
    } else {
      groups_[size_t(it->second)].push_back(counted_[i]);
    }
  }

  int64_t territory = 0;
  for (uint32_t i = 0; i < n; ++i) territory += !isNoCall(ref[i]);
  metrics.genomeTerritory += territory;
  highQuality_.assign(n, 0);
  for (Read* read : counted_) {
    if (groupOf_.find(read->name)->second < 0) addPassingBases(param, *read, highQuality_.data(), start, metrics);
  }
  // A fragment adds at most one to a position, whichever of its reads
  // supplies the passing base; the others' passing bases are overlap.
  for (size_t g = 0; g < groupCount; ++g) {
    uint32_t lo = stop_, hi = start;
    for (const Read* read : groups_[g]) {
      lo = std::min(lo, std::max(uint32_t(read->pos), start));
      hi = std::max(hi, std::min(uint32_t(read->end), stop_));
    }
    if (hi <= lo) continue;
    fragment_.assign(hi - lo, 0);
    for (Read* read : groups_[g]) addPassingBases(param, *read, fragment_.data(), lo, metrics);
    for (uint32_t j = 0; j < hi - lo; ++j) {
      if (fragment_[j] == 0) continue;
      metrics.excOverlap += fragment_[j] - 1;
      ++highQuality_[lo + j - start];
    }
  }

  for (uint32_t i = 0; i < n; ++i) {
    if (isNoCall(ref[i])) continue;
    int32_t d = highQuality_[i];
    if (d > cap) {
      metrics.excCapped += d - cap;
      d = cap;
    }
    addAt(metrics.highQualityDepthHistogram, size_t(d));
    for (int t = 0; t < kWgsDepthThresholdCount; ++t) metrics.pctAtLeast[t] += d >= kWgsDepthThresholds[t];
    addAt(metrics.unfilteredDepthHistogram, size_t(std::min(unfiltered_[i], cap)));
  }
}

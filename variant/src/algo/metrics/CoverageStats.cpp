/*
 * Builds the depth bin tables that every histogram indexes. Adds shard, interval and run records
 * together. Reads percentages, quantile labels and medians off binned counts, and turns partition
 * names into attribute masks and read groups into dense groups. DepthBins::build must succeed
 * before any DepthHistogram::reset uses its count, and reset keeps a pointer to the bins, so they
 * must outlive the histograms. Merging adds by bin index and by group index, and Partitions::build
 * derives group numbers from the read groups and masks alone.
 */
#include "algo/metrics/CoverageStats.h"

#include <algorithm>
#include <cmath>

#include "readdata/bam/MergedBamHeader.h"

namespace {

// binOfDepth holds int16 bins and one entry per depth below `high`; these
// bounds keep both tables small and every bin number representable.
constexpr int32_t kMostBins = 32000;
constexpr int32_t kHighestDepth = 1 << 20;

// Attribute numbers follow kPartitionLongNames' bit order, readgroup being the id; any number past
// 3 yields the center.
const char* attributeValue(const ReadGroupInfo& rg, int attribute) {
  switch (attribute) {
    case 0: return rg.sample;
    case 1: return rg.id;
    case 2: return rg.library;
    case 3: return rg.platform;
    default: return rg.center;
  }
}

}  // namespace

bool DepthBins::build() {
  boundaries.clear();
  binOfDepth.clear();
  // A log scale cannot start at depth 0, so a zero low is raised to 1 before the checks.
  if (logScale && low == 0) low = 1;
  if (binCount < 1 || binCount > kMostBins || low < 0 || high <= low || high > kHighestDepth) return false;
  if (logScale) {
    boundaries = {0, low};
    if (binCount >= 2) {
      // Example: low 1, high 10, binCount 3 gives step log10(9)/3 ≈ 0.318. k 0 pushes 1+1 = 2 and
      // k 1 pushes 1+floor(2.08) = 3, so boundaries are 0,1,2,3,10 and there are five bins.
      const double step = std::log10(double(high - low)) / binCount;
      for (int32_t k = 0; k <= binCount - 2; ++k) {
        const int32_t v = low + int32_t(std::floor(std::pow(10.0, k * step)));
        // Each boundary rises by at least one depth. With low 1, high 10 and binCount 20, the
        // nineteen pushes reach at least 20, past high, and the order check below refuses the
        // layout.
        boundaries.push_back(std::max(boundaries.back() + 1, v));
      }
    }
    boundaries.push_back(high);
  } else {
    double step = double(high - low) / binCount;
    // When the range is narrower than binCount, one bin per depth is used instead; low 0, high 5,
    // binCount 10 gives boundaries 0 to 5.
    if (step < 1) {
      binCount = high - low;
      step = 1;
    }
    // The zero boundary gives depths below low their own bin 0.
    if (low > 0) boundaries.push_back(0);
    for (int32_t i = 0; i <= binCount; ++i) boundaries.push_back(low + int32_t(std::rint(i * step)));
  }
  // Log bins pushed past `high` by the one-depth minimum end out of order.
  bool increasing = boundaries.front() == 0 && boundaries.back() == high;
  for (size_t k = 1; increasing && k < boundaries.size(); ++k) increasing = boundaries[k] > boundaries[k - 1];
  if (!increasing) {
    boundaries.clear();
    return false;
  }
  binOfDepth.reserve(size_t(high) + 1);
  // binOfDepth gets one entry per depth from 0 to high-1, each naming the bin whose range holds
  // it; in the log example depths 3 to 9 map to bin 3.
  for (size_t k = 0; k + 1 < boundaries.size(); ++k)
    binOfDepth.insert(binOfDepth.end(), size_t(boundaries[k + 1] - boundaries[k]), int16_t(k));
  // The extra entry at index high names the last bin, the same one binOf returns for any depth at
  // or above high.
  binOfDepth.push_back(int16_t(boundaries.size() - 1));
  return true;
}

void DepthHistogram::add(const DepthHistogram& other) {
  // An empty other adds nothing, not even its lociCount; an empty receiver takes a full copy, bins
  // pointer included.
  if (other.binCounts.empty()) return;
  if (binCounts.empty()) {
    *this = other;
    return;
  }
  // A longer other widens this histogram with zero bins, so histograms of different lengths still
  // add by bin index.
  if (binCounts.size() < other.binCounts.size()) binCounts.resize(other.binCounts.size(), 0);
  for (size_t i = 0; i < other.binCounts.size(); ++i) binCounts[i] += other.binCounts[i];
  lociCount += other.lociCount;
}

int64_t DepthHistogram::countFrom(int32_t from) const {
  int64_t sum = 0;
  // A negative start is clamped to bin 0.
  for (size_t i = size_t(std::max(from, 0)); i < binCounts.size(); ++i) sum += binCounts[i];
  return sum;
}

double GroupCoverage::percentAtLeast(int32_t threshold) const {
  if (histogram.lociCount == 0 || !histogram.bins) return 0;
  // Whole bins are counted from the one holding threshold, so with bins wider than one depth the
  // share also includes that bin's loci below threshold.
  return 100.0 * double(histogram.countFrom(histogram.bins->binOf(threshold))) / double(histogram.lociCount);
}

std::string GroupCoverage::quantileLabel(double q) const {
  const DepthHistogram& h = histogram;
  if (h.binCounts.empty() || !h.bins) return "1";
  const double x = double(h.lociCount) * std::min(q, 1.0);
  // Example: one-depth bins holding 2, 3 and 5 loci at depths 0, 1 and 2, with q 0.5. Here x is 5,
  // the running count reaches 5 in bin 1, and the label is boundaries[2], "2". With x 0 the label
  // is boundaries[1].
  size_t i = 1;
  if (x > 0) {
    int64_t sum = 0;
    size_t k = 0;
    while (k < h.binCounts.size() && double(sum += h.binCounts[k]) < x) ++k;
    i = k + 1;
  }
  // Only reaching x in the last bin, the one for depths at or above high, gives ">high".
  if (i >= h.binCounts.size()) return ">" + std::to_string(h.bins->high);
  return std::to_string(h.bins->boundaries[i]);
}

int32_t GroupCoverage::intervalMedian() const {
  const DepthHistogram& h = histogram;
  if (!h.bins || h.bins->boundaries.empty()) return 0;
  const double half = double(h.lociCount) * 0.5;
  // Without loci the median is the first boundary, 0 for any built layout.
  if (half <= 0) return h.bins->boundaries[0];
  int64_t sum = 0;
  for (size_t k = 0; k < h.binCounts.size(); ++k) {
    // With the same counts, half is 5, reached in bin 1, so the median is that bin's lower
    // boundary, 1.
    if (double(sum += h.binCounts[k]) >= half) return h.bins->boundaries[k];
  }
  return h.bins->boundaries.back();
}

void CoverageStats::add(const CoverageStats& other) {
  lociCount += other.lociCount;
  depthSum += other.depthSum;
  for (const auto& [mask, theirs] : other.groups) {
    // Masks or groups missing on this side are created empty and then filled by
    // GroupCoverage::add.
    std::vector<GroupCoverage>& mine = groups[mask];
    if (mine.size() < theirs.size()) mine.resize(theirs.size());
    for (size_t g = 0; g < theirs.size(); ++g) mine[g].add(theirs[g]);
  }
  for (const auto& [mask, theirs] : other.ranks) {
    std::vector<DepthHistogram>& mine = ranks[mask];
    if (mine.size() < theirs.size()) mine.resize(theirs.size());
    for (size_t k = 0; k < theirs.size(); ++k) mine[k].add(theirs[k]);
  }
}

int32_t parsePartition(const std::string& text, std::set<int32_t>& masks) {
  int32_t mask = 0;
  size_t from = 0;
  // Empty text skips the loop and inserts mask 0.
  while (from < text.size()) {
    const size_t comma = text.find(',', from);
    const std::string piece = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    int a = 0;
    while (a < kPartitionAttributes && piece != kPartitionLongNames[a]) ++a;
    if (a == kPartitionAttributes) return -1;
    // "library,sample" sets bits 2 and 0, giving mask 5; repeating a name changes nothing.
    mask |= 1 << a;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // readgroup may only stand alone: "readgroup,sample" gives mask 3 and returns -2.
  if ((mask & kReadGroupBit) && mask != kReadGroupBit) return -2;
  masks.insert(mask);
  return 0;
}

std::string partitionName(int32_t mask) {
  std::string name;
  // Names follow bit order, not input order: mask 5 is "sample_library".
  for (int a = 0; a < kPartitionAttributes; ++a) {
    if (!(mask & (1 << a))) continue;
    if (!name.empty()) name += '_';
    name += kPartitionLongNames[a];
  }
  return name;
}

void Partitions::build(const std::vector<ReadGroupInfo>& readGroups, const std::set<int32_t>& masks) {
  // Every attribute value numbered in order of first appearance.
  std::map<std::string, int32_t> valueIndex[kPartitionAttributes];
  std::vector<std::vector<int32_t>> attrs(readGroups.size(), std::vector<int32_t>(kPartitionAttributes, -1));
  for (size_t r = 0; r < readGroups.size(); ++r) {
    for (int a = 0; a < kPartitionAttributes; ++a) {
      const char* v = attributeValue(readGroups[r], a);
      if (!v) continue;
      // try_emplace keeps the first number, so a repeated value reuses it; a null attribute stays
      // -1.
      attrs[r][size_t(a)] = valueIndex[a].try_emplace(v, int32_t(valueIndex[a].size())).first->second;
    }
  }
  readGroupCount = int32_t(readGroups.size());
  list.clear();
  for (int32_t mask : masks) {
    Partition p;
    p.mask = mask;
    // Selected attribute numbers -> the first read group with them; the
    // map's order (a missing value, -1, first) is the group order.
    std::map<std::vector<int32_t>, size_t> firstOf;
    std::vector<std::vector<int32_t>> keys(readGroups.size());
    for (size_t r = 0; r < readGroups.size(); ++r) {
      for (int a = 0; a < kPartitionAttributes; ++a)
        if (mask & (1 << a)) keys[r].push_back(attrs[r][size_t(a)]);
      firstOf.try_emplace(keys[r], r);
    }
    std::map<std::vector<int32_t>, int32_t> groupIndex;
    for (const auto& [key, r] : firstOf) {
      groupIndex[key] = int32_t(p.names.size());
      const ReadGroupInfo& rg = readGroups[r];
      // The name starts with the sample of the group's first read group even when the mask does
      // not select sample. It then adds "_short_value" per other selected attribute, e.g.
      // "S1_lb_L1" for mask 5.
      std::string name = rg.sample ? rg.sample : "null";
      for (int a = 1; a < kPartitionAttributes; ++a) {
        if (!(mask & (1 << a))) continue;
        const char* v = attributeValue(rg, a);
        name += std::string("_") + kPartitionShortNames[a] + "_" + (v ? v : "null");
      }
      p.names.push_back(name);
    }
    // Every read group gets the dense index of its key's group.
    for (size_t r = 0; r < readGroups.size(); ++r) p.groupOf.push_back(groupIndex[keys[r]]);
    list.push_back(std::move(p));
  }
}

// The statistics of CoverageMetrics: the depth histogram layout, the
// histograms and sums of one group of read groups, the record that a shard,
// an interval, a gene or the whole run adds up, and the partitions that
// sort read groups into groups.
//
//   DepthBins bins{1, 500, 499, true};
//   if (!bins.build()) ...                 // refused: no increasing bins
//   Partitions parts;
//   parts.build(header.readGroups, {1, 5});  // sample; sample_library
//   CoverageStats shard;                   // filled per locus by the engine
//   run.add(shard);                        // in shard order
//
// Groups are dense: group g of a partition is the g-th in group order, and
// every CoverageStats entry of a partition holds one GroupCoverage per group.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct ReadGroupInfo;

// Depth bins: bin k holds the depths [boundaries[k], boundaries[k+1]), the
// last bin every depth at or above its boundary.
struct DepthBins {
  int32_t low = 1;
  int32_t high = 500;
  int32_t binCount = 499;
  bool logScale = true;
  std::vector<int32_t> boundaries;
  std::vector<int16_t> binOfDepth;  // by depth, below `high`

  // Fills boundaries and binOfDepth from the four parameters.  False, with
  // the tables left empty, when they give no strictly increasing bins from
  // depth 0 up to `high`, or more bins or a higher depth than the tables
  // can hold: no lookup may then fall outside them.
  bool build();
  int32_t count() const { return int32_t(boundaries.size()); }
  int32_t binOf(int64_t depth) const {
    if (depth < 0) return 0;
    if (depth < high) return binOfDepth[size_t(depth)];
    return count() - 1;
  }
};

// Loci by depth bin.  Empty binCounts: nothing entered yet.
struct DepthHistogram {
  std::vector<int64_t> binCounts;
  int64_t lociCount = 0;
  const DepthBins* bins = nullptr;

  void reset(const DepthBins& b) {
    binCounts.assign(size_t(b.count()), 0);
    lociCount = 0;
    bins = &b;
  }
  void add(const DepthHistogram& other);
  // Sum of the counts from bin `from` to the last.
  int64_t countFrom(int32_t from) const;
};

struct GroupCoverage {
  DepthHistogram histogram;
  int64_t depthSum = 0;

  void add(const GroupCoverage& other) {
    histogram.add(other.histogram);
    depthSum += other.depthSum;
  }
  // The share of loci with depth `threshold` or more, in percent (0 without
  // loci).
  double percentAtLeast(int32_t threshold) const;
  // "1" without a histogram; otherwise the upper boundary of the bin in
  // which the running count reaches lociCount * q, or ">high" past the last.
  std::string quantileLabel(double q) const;
  // The lower boundary of the bin in which the running count reaches half
  // the loci.
  int32_t intervalMedian() const;
};

// The coverage of some loci: totals, one GroupCoverage per group of each
// partition (by mask), and per partition the histograms of the k-th largest
// group depth.
struct CoverageStats {
  int64_t lociCount = 0;
  int64_t depthSum = 0;
  std::map<int32_t, std::vector<GroupCoverage>> groups;
  std::map<int32_t, std::vector<DepthHistogram>> ranks;

  void add(const CoverageStats& other);
  void clear() {
    lociCount = depthSum = 0;
    groups.clear();
    ranks.clear();
  }
};

// The five read-group attributes a partition selects, in bit order.
inline constexpr int kPartitionAttributes = 5;
inline constexpr const char* kPartitionLongNames[kPartitionAttributes] = {"sample", "readgroup", "library",
                                                                          "platform", "center"};
inline constexpr const char* kPartitionShortNames[kPartitionAttributes] = {"sm", "rg", "lb", "pl", "cn"};
inline constexpr int32_t kReadGroupBit = 2;

// Adds the partition named by `text` (comma-separated long names) to
// `masks`: 0, -1 for an unknown name, -2 for readgroup with another name.
int32_t parsePartition(const std::string& text, std::set<int32_t>& masks);

// The long names of the mask's bits joined by "_".
std::string partitionName(int32_t mask);

// The groups of each partition over the read groups of the merged header.
class Partitions {
 public:
  struct Partition {
    int32_t mask = 0;
    std::vector<int32_t> groupOf;     // by read-group index
    std::vector<std::string> names;   // by group, in group order
    int32_t groupCount() const { return int32_t(names.size()); }
  };

  // Numbers every attribute value in order of first appearance over the
  // read groups, then orders the groups of each mask (ascending) by the
  // selected attributes' numbers, a missing value first.
  void build(const std::vector<ReadGroupInfo>& readGroups, const std::set<int32_t>& masks);

  std::vector<Partition> list;  // ascending mask
  int32_t readGroupCount = 0;
};

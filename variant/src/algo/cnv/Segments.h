// Circular binary segmentation of one sample's per-target values into runs
// of one level, their gain/loss calls and the segment file.
//
//   Segments s(targets, values);        // targets in genome order, borrowed
//   s.setParameters(2, 10000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
//   s.prepare(true, false);              // smoothing on, values already log2
//   s.segment();
//   s.callNeutral(0.1, 2.0);
//   s.write("out.seg", "sample", contigNames);
//
// The permutation tests draw from one process-wide generator, reseeded with
// its seed before each sample; one thread segments at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/MTRandom.h"
#include "readdata/interval/IntervalList.h"

class Segments;

class Segment {
 public:
  Segment(std::string contig, const Segments* owner, int32_t start, int32_t end);

  // Reloads the values from the owner's working series.
  void resize(int32_t start, int32_t end);

  // The arc (i, j) (values i + 1 .. j) of largest between-group sum of the
  // centred values, exhaustively over lengths al0 .. n - al0 and the arc
  // between the extreme partial sums; the statistic of Part of the test.
  struct Arc {
    int32_t i = 0;
    int32_t j = 0;
    double statistic = 0;
  };
  Arc maxStatistic() const;
  // The largest statistic over circular arcs of minTargetsPerSegment .. k values.
  double shortArcStatistic(int32_t k) const;
  // The analytic tail probability of the maximal statistic at t.
  double tailProbability(double t) const;
  // Shuffles the values in place, drawing count numbers.
  void permute(MTRandom& random);

  std::string contig;
  const Segments* owner;
  int32_t start;
  int32_t end;
  int32_t count;
  double statistic = -1;
  double sumOfSquares = 0;
  std::vector<double> values;
  double mean = 0;  // 2 to the mean working value
  double sum = 0;
  double median = 0;
  bool hybrid = false;
  double delta = 0;
  int32_t call = 0;
};

class Segments {
 public:
  struct ContigSpan {
    std::string contig;
    int32_t count;
  };

  Segments() = default;
  Segments(std::vector<const IntervalList::Entry*> targets, const double* input);

  void setParameters(int32_t minTargetsPerSegment, int32_t nperm, int32_t kmax, int32_t nmin,
                     const std::string& undoSplits, double alpha, double eta, double trim, double undoPrune,
                     double undoSD);
  void prepare(bool smooth, bool logTransform);
  void segment();
  void callNeutral(double outlierCutoff, double neutralThreshold);
  // RuntimeError naming the file when it cannot be written; staged and
  // renamed once whole.
  void write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigs) const;
  // A segment file written for `sample` over these targets and values.
  // RuntimeError naming the file and line for a row that does not fit.
  static std::unique_ptr<Segments> read(const std::string& sample, const std::string& path,
                                        std::vector<const IntervalList::Entry*> targets, const double* values);
  void mergeNeutralNeighbours();

  double trimmedStandardDeviation(double trim) const;
  // Two-group permutation p-value of nLeft values followed by nRight.
  double permutationPValue(int32_t nLeft, int32_t nRight, const double* data) const;

  int32_t numTargets = 0;
  std::vector<const IntervalList::Entry*> targets;
  const double* input = nullptr;
  std::vector<double> work;
  std::string name = "CNV";
  int32_t minTargetsPerSegment = 2;
  double alpha = 0.01;
  int32_t nperm = 10000;
  std::string pValueMethod = "hybrid";
  int32_t kmax = 25;
  int32_t nmin = 200;
  double eta = 0.05;
  double trim = 0.025;
  double undoPrune = 0.05;
  int32_t undoSD = 3;
  int32_t outlierScale = 4;
  int32_t smoothScale = 2;
  int32_t smoothWindow = 10;
  double trimmedSD = 0;
  std::string undoSplits;
  std::vector<std::unique_ptr<Segment>> segments;
  std::vector<ContigSpan> contigSpans;

 private:
  void smoothOutliers();
  std::vector<std::unique_ptr<Segment>> segmentRange(std::unique_ptr<Segment> seg);
  bool permutationTestAccepts(const Segment& seg, double threshold, int32_t tolerated, bool hybrid);
  void pruneSplits(std::vector<std::unique_ptr<Segment>>& list) const;
  void undoSplitsBySD(std::vector<std::unique_ptr<Segment>>& list) const;
};

// The early-stopping boundaries of permutation tests for nperm, alpha and
// eta: m = floor(nperm alpha) + 1 blocks, block j of j entries from
// j (j - 1) / 2.  Built again whenever the parameters change.
const std::vector<int32_t>& boundaryTable(int32_t nperm, double alpha, double eta);
// One block: fills b[0 .. k) and returns its exceedance probability.
double boundaryBlock(int32_t n, int32_t k, int32_t* b, double rate);
// The process-wide generator of the permutation tests (seed 25).
MTRandom& segmentationRandom();

// One interval of the union of a target-side and a site-side segmentation.
struct UnionSegment {
  UnionSegment(const std::string& contig, uint32_t start, uint32_t end, const Segment* targetSide,
               const Segment* siteSide);
  static UnionSegment merge(const UnionSegment& a, const UnionSegment& b);
  void tightenBounds();

  std::string contig;
  uint32_t start;
  uint32_t end;
  int32_t length;
  const Segments* targetOwner = nullptr;
  const Segments* siteOwner = nullptr;
  int32_t targetCount = 0;
  int32_t siteCount = 0;
  int32_t targetFirst = -1;
  int32_t targetEnd = -1;
  int32_t siteFirst = -1;
  int32_t siteEnd = -1;
};

// Replaces the segments of a (site-side) segmentation by one per union,
// over its sites siteFirst .. siteEnd - 1.
void setSegments(Segments& sites, const std::vector<UnionSegment>& unions);

// Quality scores of breakend and insertion pairs: sums of clamped linear
// ramps over their evidence (mapping quality, sequence lengths, read and
// read-pair counts, distances).  One table per run; normal read pairs
// subtract, which is how evidence in the normal holds a tumour call back.
//
//   const SVScoreParam table = SVScoreParam::standard();
//   double q = breakendScore(table, 0, mapq, anchor, flank, normalPairs, tumourPairs,
//                            kSvNoDistance, kSvNoDistance, reads, shift);
//
// Writers round a score by adding 0.5 and truncating.
#pragma once

#include <cstdint>

// "No such position" as a distance.
constexpr double kSvNoDistance = 2147483647.0;

struct SVScoreRamp {
  double lower = 0;
  double upper = 0;
  double slope = 0;
  // 0 up to the lower bound, then rising (or falling) with the slope until
  // the upper bound.
  double term(double x) const { return x > lower ? ((x < upper ? x : upper) - lower) * slope : 0.0; }
};

struct SVScoreParam {
  enum Ramp {
    kMappingQuality,
    kAnchorLength,
    kFlankMatch,
    kNormalPairs,
    kTumourPairs,
    kSupportDistance,   // takes the distance negated
    kBreakendDistance,  // takes the distance negated
    kReadCount,
    kShift,
    kClipLength,
    kRampCount
  };
  SVScoreRamp ramps[kRampCount];

  double term(Ramp r, double x) const { return ramps[r].term(x); }
  // The run's table.
  static SVScoreParam standard();
};

// Score of a breakend pair, never negative.  The shift (inserted or
// overlapping bases) costs a tenth as much when scoreValue is 0.
double breakendScore(const SVScoreParam& table, double scoreValue, double mappingQuality, double anchorLength,
                     double flankMatch, double normalPairs, double tumourPairs, double supportDistance,
                     double breakendDistance, double readCount, double shift);

// Score of an insertion pair, never negative: the weaker of its two ends
// counts, each end by its tumour pairs (in tens) or its closeness to a
// connected breakpoint, whichever is stronger.
double insertionScore(const SVScoreParam& table, const uint64_t normalPairs[2], const uint64_t tumourPairs[2],
                      const double connectedDistances[2], double mappingQuality, double anchorLength,
                      double clipLength, double readCount, double positionDistance);

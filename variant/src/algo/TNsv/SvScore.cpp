/*
 * Scores breakend pairs and insertions as clamped sums of per-feature terms, with t.term(kind,
 * value) giving each term. standard() sets each feature's ramp as three numbers: two bounds and a
 * weight. Distances enter negated, which is why their ramps have negative bounds.
 */
#include "algo/TNsv/SvScore.h"

#include <algorithm>

SVScoreParam SVScoreParam::standard() {
  SVScoreParam p;
  p.ramps[kMappingQuality] = {6, 40, 11.0 / 34};
  p.ramps[kAnchorLength] = {20, 40, 0.1};
  p.ramps[kFlankMatch] = {10, 20, 1.4};
  p.ramps[kNormalPairs] = {0, 2, -15};
  p.ramps[kTumourPairs] = {0, 10, 3.2};
  p.ramps[kSupportDistance] = {-600, 0, 1.0 / 60};
  p.ramps[kBreakendDistance] = {-1000, -500, 0.02};
  p.ramps[kReadCount] = {5, 10, 0.2};
  p.ramps[kShift] = {0, 20, -1.5};
  p.ramps[kClipLength] = {20, 50, 1.0 / 3};
  return p;
}

double breakendScore(const SVScoreParam& t, double scoreValue, double mappingQuality, double anchorLength,
                     double flankMatch, double normalPairs, double tumourPairs, double supportDistance,
                     double breakendDistance, double readCount, double shift) {
  // The shift term counts in full when scoreValue is nonzero and at one tenth when it is zero.
  const double shiftWeight = scoreValue != 0 ? 1.0 : 10.0;
  const double sum = t.term(SVScoreParam::kMappingQuality, mappingQuality) +
                     t.term(SVScoreParam::kAnchorLength, anchorLength) +
                     t.term(SVScoreParam::kFlankMatch, flankMatch) +
                     t.term(SVScoreParam::kNormalPairs, normalPairs) +
                     t.term(SVScoreParam::kTumourPairs, tumourPairs) +
                     t.term(SVScoreParam::kSupportDistance, -supportDistance) +
                     t.term(SVScoreParam::kBreakendDistance, -breakendDistance) +
                     t.term(SVScoreParam::kReadCount, readCount) + t.term(SVScoreParam::kShift, shift) / shiftWeight;
  // Negative sums are clamped to 0.
  return sum > 0 ? sum : 0.0;
}

double insertionScore(const SVScoreParam& t, const uint64_t normalPairs[2], const uint64_t tumourPairs[2],
                      const double connectedDistances[2], double mappingQuality, double anchorLength,
                      double clipLength, double readCount, double positionDistance) {
  double sum = t.term(SVScoreParam::kMappingQuality, mappingQuality) +
               t.term(SVScoreParam::kAnchorLength, anchorLength) + t.term(SVScoreParam::kClipLength, clipLength) +
               t.term(SVScoreParam::kNormalPairs, double(normalPairs[0])) +
               t.term(SVScoreParam::kNormalPairs, double(normalPairs[1]));
  double end[2];
  for (int k = 0; k < 2; ++k)
    end[k] = std::max(t.term(SVScoreParam::kTumourPairs, double(tumourPairs[k] / 10)),
                      t.term(SVScoreParam::kSupportDistance, -connectedDistances[k]));
  // Only the weaker end counts.
  sum += std::min(end[0], end[1]);
  // The position-distance shift term always counts at one tenth.
  sum += t.term(SVScoreParam::kReadCount, readCount) + t.term(SVScoreParam::kShift, positionDistance) / 10;
  return sum > 0 ? sum : 0.0;
}

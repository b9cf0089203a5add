// The one segment list of allelic copy-number modelling: the union of the
// copy-ratio segments (over targets) and the SNP segments (over het sites),
// with spurious middles and small segments merged into the neighbour they
// resemble more.  Ties are settled by the tie-break generator of
// AllelicFraction, seeded by prepareSites.
//
//   std::vector<UnionSegment> list = unionSegments(af, copyRatio);
//   for (UnionSegment& s : list) s.tightenBounds();
//   list = mergeSmallSegments(std::move(list), af, 3);
#pragma once

#include <utility>
#include <vector>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/Segments.h"

using NeighbourWeights = std::pair<double, double>;  // (left, right)

std::vector<UnionSegment> unionSegments(const AllelicFraction& af, const Segments& copyRatio);
std::vector<UnionSegment> mergeSmallSegments(std::vector<UnionSegment> list, const AllelicFraction& af,
                                             int32_t minWidth);

NeighbourWeights neighbourWeights(const AllelicFraction& af, const UnionSegment& left, const UnionSegment& middle,
                                  const UnionSegment& right);
NeighbourWeights snpNeighbourWeights(const AllelicFraction& af, const UnionSegment& left, const UnionSegment& middle,
                                     const UnionSegment& right);
NeighbourWeights copyRatioNeighbourWeights(const UnionSegment& left, const UnionSegment& middle,
                                           const UnionSegment& right);
// Medians of all pairwise differences A - B and B - C, found without forming
// the |A|·|B| differences.
NeighbourWeights medianShiftWeights(const std::vector<double>& a, const std::vector<double>& b,
                                    const std::vector<double>& c);
// The exact median of {a[i] - b[j]} (the mean of the two middle values for an
// even count); a and b non-empty.
double medianOfDifferences(std::vector<double> a, std::vector<double> b);
// Two-sample Kolmogorov-Smirnov distance.
double ksDistance(std::vector<double> a, std::vector<double> b);
// RuntimeError for a site without reads.
double altFraction(int32_t refCount, int32_t altCount);

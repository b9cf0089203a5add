// The last pass of pair clustering: breakend pairs found by sequence and not
// yet written are written as BND mate pairs when one of their ends lies
// close to a position that discordant read pairs support on the proper side
// of that end; the distance to that support enters the score.
//
//   writeBNDIndexes(partners, connected, out, 300, groups, SVScoreParam::standard(), 30.0, 0,
//                   reference, contigs, counter);
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/SvCore.h"
#include "algo/TNsv/SvMatch.h"
#include "algo/TNsv/SvScore.h"
#include "readdata/bam/Contig.h"

class FAHandle;

// Contig name -> key -> breakend pairs found by sequence (not owned).
using SvPartnerLists = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex*>>>;

// Positions of written ends that read pairs support, by contig: bySide[0]
// holds left-clip ends, bySide[1] right-clip ends.  Only the positions are
// read here.
struct SvConnectedPositions {
  std::map<std::string, std::map<uint32_t, int32_t>> bySide[2];
};

// Distance from end 0 (A) or 1 (B) of `pair` to read-pair support facing
// it: a left-clip end looks right among right-clip positions, a right-clip
// end looks left among left-clip positions.  2147483647 when there is none.
uint32_t distanceToPairSupport(const BNDIndex& pair, const SvConnectedPositions& connected,
                               const std::vector<Contig>& contigs, int end);

// Consumes both items and writes the pair as two mate lines.  Reference
// bases come from `reference` when it gives them, else from the items'
// anchored bases next to their breakpoints.
void writeBNDIndex(const BNDIndex& pair, FILE* out, uint32_t distance, std::vector<PMUGroup>& groups,
                   const SVScoreParam& table, double scoreValue, double passThreshold, FAHandle* reference,
                   const std::vector<Contig>& contigs, int32_t& counter);

// Contig name -> key -> insertion pairs (itemA the left-clip flank).
using SvInsertionPairs = std::map<std::string, std::map<uint32_t, std::vector<BNDIndex>>>;

// Without read-pair counting: every pair whose items are both active is
// written at once (consuming its items), scored as if read pairs were
// plentiful, and its ends registered in `connected` when the rounded score
// reaches the rounded `registerThreshold`.
void writeConnectedPartnerPairs(const SvPartnerLists& partners, std::vector<PMUGroup>& groups,
                                const SVScoreParam& table, double scoreValue, double registerThreshold,
                                double passThreshold, SvConnectedPositions& connected, FILE* out, FAHandle* reference,
                                const std::vector<Contig>& contigs, int32_t& counter);
void writeConnectedInsertionPairs(const SvInsertionPairs& pairs, std::vector<PMUGroup>& groups,
                                  const SVScoreParam& table, double scoreValue, double registerThreshold,
                                  double passThreshold, SvConnectedPositions& connected, FILE* out,
                                  FAHandle* reference, const std::vector<Contig>& contigs, int32_t& counter);

// Every pair with both items active and no read pairs counted yet, in map
// order, written when end A, else end B, lies closer than `distanceLimit`
// to support.
void writeBNDIndexes(const SvPartnerLists& partners, const SvConnectedPositions& connected, FILE* out,
                     uint32_t distanceLimit, std::vector<PMUGroup>& groups, const SVScoreParam& table,
                     double passThreshold, double scoreValue, FAHandle* reference, const std::vector<Contig>& contigs,
                     int32_t& counter);

// The bounds of a plain deletion or duplication: a left-clip end at most
// `upper` + margin after a right-clip end, or at most margin - `lower`
// before it.
struct SvSimplePairBounds {
  int32_t lower = -500;
  int32_t upper = 1000;
  int32_t margin = 500;
};
// Both ends on one contig, one a left clip and one a right clip, within
// the bounds.
bool isSimplePair(const BNDIndex& pair, const std::vector<Contig>& contigs, const SvSimplePairBounds& bounds);

// After read-pair counting.  Strict: a simple pair is written and not
// registered; another is skipped (its items stay active) unless tumour read
// pairs back it, and is then written and registered when its score reaches
// `registerThreshold`.  Relaxed: every pair with both items active is
// written, none registered.  Normal read pairs lower the score.
void writeBreakendRecords(const SvPartnerLists& partners, std::vector<PMUGroup>& groups, const SvSimplePairBounds& bounds,
                          double scoreValue, double registerThreshold, double passThreshold, const SVScoreParam& table,
                          SvConnectedPositions& connected, FILE* out, FAHandle* reference, bool strict,
                          const std::vector<Contig>& contigs, int32_t& counter);

// Insertion pairs after read-pair counting.  Strict: only pairs with fewer
// than two normal read pairs and at least `minTumourPairs` tumour pairs at
// each end.  Written whatever the score; ends registered when it reaches
// `registerThreshold`.
void writeInsertionRecords(const SvInsertionPairs& pairs, FILE* out, std::vector<PMUGroup>& groups,
                           SvConnectedPositions& connected, const SVScoreParam& table, double passThreshold,
                           double registerThreshold, int32_t& counter, uint32_t minTumourPairs, FAHandle* reference,
                           bool strict, const std::vector<Contig>& contigs);

// Distance from an insertion's position back to the nearest registered
// left-clip end and on to the nearest right-clip end (none: 2147483647).
void nearestConnectedDistances(const BNDIndex& pair, const SvConnectedPositions& connected,
                               const std::vector<Contig>& contigs, double distances[2]);
// Insertion pairs each of whose ends has enough tumour read pairs or lies
// closer than `distanceLimit` to a registered end; nothing is registered.
void writeSupportedInsertions(const SvInsertionPairs& pairs, const SvConnectedPositions& connected, FILE* out,
                              uint32_t distanceLimit, std::vector<PMUGroup>& groups, const SVScoreParam& table,
                              double passThreshold, int32_t& counter, uint32_t minTumourPairs, FAHandle* reference,
                              const std::vector<Contig>& contigs);

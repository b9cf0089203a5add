/*
 * Writes the VCF lines of paired breakends and insertions, scoring each pair with breakendScore or
 * insertionScore. Every writer walks nested containers (contig, then key, then a list of pairs),
 * skips a pair unless both items are still active, and consumes both items, so the first pair in
 * walk order to reach an item takes it from every later pair and pass. The connected writers can
 * register a pair's ends in `connected` when its rounded score reaches the rounded
 * registerThreshold. writeBNDIndexes and writeSupportedInsertions then measure distances to those
 * registered ends, so they see only ends registered by earlier calls. `counter` is shared by all
 * passes and numbers the records.
 */
#include "algo/TNsv/SvBndOutput.h"

#include <algorithm>
#include <cstdlib>

#include "algo/TNsv/SvPrinters.h"
#include "readdata/fasta/FAHandle.h"

namespace {

// Returned when no registered end lies in the searched direction; callers compare it against
// distanceLimit and treat it as too far.
constexpr uint32_t kNoDistance = 2147483647u;

// An item in a group (group >= 0) is consumed by clearing the group's flag rather than its own, so
// every member of that group turns inactive together.
void consumeItem(PointMtStruct& item, std::vector<PMUGroup>& groups) {
  if (item.group >= 0) groups[size_t(item.group)].active = 0;
  else item.active = 0;
}

// tmapq divided by the item's rct; an item with no reads gives 0 and no division by zero.
double meanMappingQuality(const PointMtStruct& item) {
  return item.rct == 0 ? 0.0 : double(item.tmapq) / double(item.rct);
}

// The base at a 1-based position, or the item's anchored base beside its
// breakpoint (stored reverse-complemented for a right clip).
char endBase(FAHandle* reference, const std::string& contig, uint32_t pos, const PointMtStruct& item) {
  char fetched = 0;
  // The reference base is used only when a reference is given, pos is at least 1 and getSequence
  // returns 1 for the one-base range [pos-1, pos); otherwise the base comes from the item.
  if (reference && pos > 0 && reference->getSequence(contig.c_str(), pos - 1, pos, &fetched) == 1) return fetched;
  if (!item.packed || item.refLen == 0) return 'N';
  const char base = "ACGT"[packedBase(item.packed, item.altLen)];
  return item.side == 'R' ? complementBase(base) : base;
}

}  // namespace

// Distance from end 0 (A) or end 1 (B) to the nearest registered end of the opposite clip side. A
// left clip looks forward for a registered position at or after pos; a right clip looks back for
// one at or before it. E.g. a right clip at 1000 with left-clip ends registered at 940 and 1010
// gives 60. kNoDistance when the item is missing, the contig index is out of range or nothing lies
// that way.
uint32_t distanceToPairSupport(const BNDIndex& pair, const SvConnectedPositions& connected,
                               const std::vector<Contig>& contigs, int end) {
  const PointMtStruct* item = end == 0 ? pair.itemA : pair.itemB;
  const uint32_t contig = end == 0 ? pair.contigA : pair.contigB;
  const uint32_t pos = end == 0 ? pair.posA : pair.posB;
  if (!item || contig >= contigs.size()) return kNoDistance;
  const bool leftClip = item->side == 'L';
  const auto& side = connected.bySide[leftClip ? 1 : 0];
  const auto found = side.find(contigs[contig].name);
  if (found == side.end()) return kNoDistance;
  const auto& positions = found->second;
  if (leftClip) {
    const auto it = positions.lower_bound(pos);
    return it == positions.end() ? kNoDistance : it->first - pos;
  }
  auto it = positions.upper_bound(pos);
  if (it == positions.begin()) return kNoDistance;
  return pos - (--it)->first;
}

namespace {

// Rounds half up for non-negative values; scores and thresholds are compared only after rounding,
// so a score of 19.6 meets a threshold of 20.
int32_t rounded(double v) { return int32_t(v + 0.5); }

// The larger position minus the smaller, so the unsigned difference never wraps; ends on different
// contigs get kNoDistance as a double.
double breakendDistanceOf(const BNDIndex& pair) {
  if (pair.contigA != pair.contigB) return double(kNoDistance);
  return pair.posA > pair.posB ? double(pair.posA - pair.posB) : double(pair.posB - pair.posA);
}

// Builds one BNDSide per end from its contig name, position, base at that position, inserted text,
// rct and rd, then passes both to writeBNDPair with A's left-clip and B's right-clip flags.
void writePair(const BNDIndex& pair, FILE* out, double score, double passThreshold, FAHandle* reference,
               const std::vector<Contig>& contigs, int32_t& counter) {
  const PointMtStruct& a = *pair.itemA;
  const PointMtStruct& b = *pair.itemB;
  const std::string chromA = contigs[pair.contigA].name;
  const std::string chromB = contigs[pair.contigB].name;
  const BNDSide sideA{chromA, int32_t(pair.posA), endBase(reference, chromA, pair.posA, a), pair.insA, a.rct,
                      int32_t(a.rd)};
  const BNDSide sideB{chromB, int32_t(pair.posB), endBase(reference, chromB, pair.posB, b), pair.insB, b.rct,
                      int32_t(b.rd)};
  writeBNDPair(out, a.side == 'L', b.side == 'R', sideA, sideB, score, passThreshold, counter);
}

// Left-clip ends count into bySide[0], all others into bySide[1], under contig and position; the
// lookups here use only the positions, not the counts.
void registerEnd(SvConnectedPositions& connected, const PointMtStruct& item, const std::string& contig, uint32_t pos) {
  ++connected.bySide[item.side == 'L' ? 0 : 1][contig][pos];
}

// The insertion line of a pair: REF at its position, AD from both items'
// depths and read counts.
void printInsertion(const BNDIndex& pair, FILE* out, double score, double passThreshold, FAHandle* reference,
                    const std::vector<Contig>& contigs, int32_t& counter) {
  const PointMtStruct& a = *pair.itemA;
  const PointMtStruct& b = *pair.itemB;
  const std::string name = contigs[pair.contigA].name;
  // QUAL and FILTER both use rounded values: a score of 19.4 against a threshold of 20 prints QUAL
  // 19 and FILTER q20.
  const int32_t q = rounded(score), t = rounded(passThreshold);
  const std::string filter = q >= t ? "PASS" : "q" + std::to_string(t);
  const int64_t supporting = int64_t(a.rct) + b.rct;
  // Reference reads are the summed rd less the summed rct, floored at 0: rd 30 and 25 with rct 6
  // and 4 give AD 45,10. A second sample column "./.:." follows unless svSingleSample.
  const int64_t referenceReads = std::max<int64_t>(0, a.rd + b.rd - supporting);
  std::fprintf(out, "%s\t%u\tins_%d\t%c\t<INS>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%lld,%lld%s\n", name.c_str(),
               pair.posA, counter++, endBase(reference, name, pair.posA, a), q, filter.c_str(),
               static_cast<long long>(referenceReads), static_cast<long long>(supporting),
               svSingleSample() ? "" : "\t./.:.");
}

// Each measure takes the weaker item (lower mean mapping quality, refLen, altLen and rct), plus
// the distance between the two items' own positions.
double insertionScoreOf(const BNDIndex& pair, const SVScoreParam& table, const uint64_t normal[2],
                        const uint64_t tumour[2], const double distances[2]) {
  const PointMtStruct& a = *pair.itemA;
  const PointMtStruct& b = *pair.itemB;
  return insertionScore(table, normal, tumour, distances, std::min(meanMappingQuality(a), meanMappingQuality(b)),
                        std::min(a.refLen, b.refLen), std::min(a.altLen, b.altLen), std::min(a.rct, b.rct),
                        a.pos > b.pos ? double(a.pos - b.pos) : double(b.pos - a.pos));
}

// Checks the item pointers before dereferencing them, so a pair missing either item counts as
// inactive.
bool bothActive(const BNDIndex& pair, const std::vector<PMUGroup>& groups) {
  return pair.itemA && pair.itemB && isActive(*pair.itemA, groups) && isActive(*pair.itemB, groups);
}

}  // namespace

// Both items are consumed before scoring, so neither can join any later pair whatever score this
// pair gets. The given distance goes to breakendScore with both pair-read counts at 0.
void writeBNDIndex(const BNDIndex& pair, FILE* out, uint32_t distance, std::vector<PMUGroup>& groups,
                   const SVScoreParam& table, double scoreValue, double passThreshold, FAHandle* reference,
                   const std::vector<Contig>& contigs, int32_t& counter) {
  PointMtStruct& a = *pair.itemA;
  PointMtStruct& b = *pair.itemB;
  consumeItem(a, groups);
  consumeItem(b, groups);
  const double score =
      breakendScore(table, scoreValue, std::min(meanMappingQuality(a), meanMappingQuality(b)),
                    std::min(a.refLen, b.refLen), std::min(pair.match1, pair.match2), 0, 0, distance,
                    breakendDistanceOf(pair), std::min(a.rct, b.rct), pair.shift);
  writePair(pair, out, score, passThreshold, reference, contigs, counter);
}

// Scores with zero pair-read counts and no connected distance; ends of a pair whose rounded score
// reaches the rounded registerThreshold are registered for the distance lookups of later passes.
// Every active pair is written whatever its score.
void writeConnectedPartnerPairs(const SvPartnerLists& partners, std::vector<PMUGroup>& groups,
                                const SVScoreParam& table, double scoreValue, double registerThreshold,
                                double passThreshold, SvConnectedPositions& connected, FILE* out, FAHandle* reference,
                                const std::vector<Contig>& contigs, int32_t& counter) {
  for (const auto& [contig, byKey] : partners)
    for (const auto& [key, list] : byKey)
      for (const BNDIndex* pair : list) {
        PointMtStruct& a = *pair->itemA;
        PointMtStruct& b = *pair->itemB;
        if (!isActive(a, groups) || !isActive(b, groups)) continue;
        consumeItem(a, groups);
        consumeItem(b, groups);
        const double score =
            breakendScore(table, scoreValue, std::min(meanMappingQuality(a), meanMappingQuality(b)),
                          std::min(a.refLen, b.refLen), std::min(pair->match1, pair->match2), 0, kSvNoDistance,
                          kSvNoDistance, breakendDistanceOf(*pair), std::min(a.rct, b.rct), pair->shift);
        if (rounded(score) >= rounded(registerThreshold)) {
          registerEnd(connected, a, contigs[pair->contigA].name, pair->posA);
          registerEnd(connected, b, contigs[pair->contigB].name, pair->posB);
        }
        writePair(*pair, out, score, passThreshold, reference, contigs, counter);
      }
}

// Scores with normal counts of 0, tumour counts of 2147483647 and no connected distances.
void writeConnectedInsertionPairs(const SvInsertionPairs& pairs, std::vector<PMUGroup>& groups,
                                  const SVScoreParam& table, double scoreValue, double registerThreshold,
                                  double passThreshold, SvConnectedPositions& connected, FILE* out,
                                  FAHandle* reference, const std::vector<Contig>& contigs, int32_t& counter) {
  (void)scoreValue;  // the insertion score takes none
  for (const auto& [contig, byKey] : pairs)
    for (const auto& [key, list] : byKey)
      for (const BNDIndex& pair : list) {
        PointMtStruct& a = *pair.itemA;
        PointMtStruct& b = *pair.itemB;
        if (!isActive(a, groups) || !isActive(b, groups)) continue;
        consumeItem(a, groups);
        consumeItem(b, groups);
        const uint64_t normal[2] = {0, 0}, tumour[2] = {2147483647u, 2147483647u};
        const double distances[2] = {kSvNoDistance, kSvNoDistance};
        const double score = insertionScoreOf(pair, table, normal, tumour, distances);
        if (rounded(score) >= rounded(registerThreshold)) {
          // Both items are registered at contig A and posA, the single point of the insertion,
          // each under its own clip side.
          registerEnd(connected, a, contigs[pair.contigA].name, pair.posA);
          registerEnd(connected, b, contigs[pair.contigA].name, pair.posA);
        }
        printInsertion(pair, out, score, passThreshold, reference, contigs, counter);
      }
}

// Writes only pairs with count3 == 0 that lie within distanceLimit of a registered end. End A is
// tried first and end B only when A is too far: with a limit of 500, A 800 away and B 120 away,
// the pair is written and scored with distance 120.
void writeBNDIndexes(const SvPartnerLists& partners, const SvConnectedPositions& connected, FILE* out,
                     uint32_t distanceLimit, std::vector<PMUGroup>& groups, const SVScoreParam& table,
                     double passThreshold, double scoreValue, FAHandle* reference, const std::vector<Contig>& contigs,
                     int32_t& counter) {
  for (const auto& [contig, byKey] : partners)
    for (const auto& [key, pairs] : byKey)
      for (const BNDIndex* pair : pairs) {
        if (!pair->itemA || !pair->itemB || !isActive(*pair->itemA, groups) || !isActive(*pair->itemB, groups) ||
            pair->count3 != 0)
          continue;
        uint32_t distance = distanceToPairSupport(*pair, connected, contigs, 0);
        if (distance >= distanceLimit) distance = distanceToPairSupport(*pair, connected, contigs, 1);
        if (distance >= distanceLimit) continue;
        writeBNDIndex(*pair, out, distance, groups, table, scoreValue, passThreshold, reference, contigs, counter);
      }
}

// Without strict every active pair is written and none registered. With strict a simple pair is
// written but never registered, while any other pair is skipped, not consumed, until count3 > 0,
// and only then may register its ends.
void writeBreakendRecords(const SvPartnerLists& partners, std::vector<PMUGroup>& groups, const SvSimplePairBounds& bounds,
                          double scoreValue, double registerThreshold, double passThreshold, const SVScoreParam& table,
                          SvConnectedPositions& connected, FILE* out, FAHandle* reference, bool strict,
                          const std::vector<Contig>& contigs, int32_t& counter) {
  for (const auto& [contig, byKey] : partners)
    for (const auto& [key, list] : byKey)
      for (const BNDIndex* pair : list) {
        if (!bothActive(*pair, groups)) continue;
        PointMtStruct& a = *pair->itemA;
        PointMtStruct& b = *pair->itemB;
        bool mayRegister = false;
        if (strict) {
          const bool simple = isSimplePair(*pair, contigs, bounds);
          // A junction read pairs do not back, and that is no plain
          // deletion or duplication, waits for later evidence.
          if (!simple && pair->count3 == 0) continue;
          mayRegister = !simple;
        }
        consumeItem(a, groups);
        consumeItem(b, groups);
        const double score =
            breakendScore(table, scoreValue, std::min(meanMappingQuality(a), meanMappingQuality(b)),
                          std::min(a.refLen, b.refLen), std::min(pair->match1, pair->match2), pair->count4,
                          pair->count3, kSvNoDistance, breakendDistanceOf(*pair), std::min(a.rct, b.rct), pair->shift);
        if (mayRegister && rounded(score) >= rounded(registerThreshold)) {
          registerEnd(connected, a, contigs[pair->contigA].name, pair->posA);
          registerEnd(connected, b, contigs[pair->contigB].name, pair->posB);
        }
        writePair(*pair, out, score, passThreshold, reference, contigs, counter);
      }
}

// Simple means one contig, opposite clip sides, and d, the left-clip position minus the right-clip
// position, within bounds by its sign: a d >= 0 is checked only against upper + margin, and a
// negative d only against lower - margin. E.g. upper 1000, margin 50, left clip at 5000 and right
// clip at 4100 give d 900, which is simple.
bool isSimplePair(const BNDIndex& pair, const std::vector<Contig>& contigs, const SvSimplePairBounds& bounds) {
  if (std::string(contigs[pair.contigA].name) != contigs[pair.contigB].name) return false;
  const PointMtStruct& a = *pair.itemA;
  const PointMtStruct& b = *pair.itemB;
  if (a.side == b.side) return false;
  const PointMtStruct& left = a.side == 'L' ? a : b;
  const PointMtStruct& right = a.side == 'L' ? b : a;
  const int64_t d = int64_t(left.pos) - int64_t(right.pos);
  return d >= 0 ? d <= int64_t(bounds.upper) + bounds.margin : d >= int64_t(bounds.lower) - bounds.margin;
}

// Under strict a pair is skipped when count3 + count4 reaches 2 or when match1 or match2 falls
// below minTumourPairs. The score takes normal counts {count4, count3} and tumour counts {match2,
// match1}.
void writeInsertionRecords(const SvInsertionPairs& pairs, FILE* out, std::vector<PMUGroup>& groups,
                           SvConnectedPositions& connected, const SVScoreParam& table, double passThreshold,
                           double registerThreshold, int32_t& counter, uint32_t minTumourPairs, FAHandle* reference,
                           bool strict, const std::vector<Contig>& contigs) {
  for (const auto& [contig, byKey] : pairs)
    for (const auto& [key, list] : byKey)
      for (const BNDIndex& pair : list) {
        if (!bothActive(pair, groups)) continue;
        if (strict && (uint64_t(pair.count3) + pair.count4 >= 2 || pair.match1 < minTumourPairs ||
                       pair.match2 < minTumourPairs))
          continue;
        consumeItem(*pair.itemA, groups);
        consumeItem(*pair.itemB, groups);
        const uint64_t normal[2] = {pair.count4, pair.count3}, tumour[2] = {pair.match2, pair.match1};
        const double distances[2] = {kSvNoDistance, kSvNoDistance};
        const double score = insertionScoreOf(pair, table, normal, tumour, distances);
        if (rounded(score) >= rounded(registerThreshold)) {
          registerEnd(connected, *pair.itemA, contigs[pair.contigA].name, pair.posA);
          registerEnd(connected, *pair.itemB, contigs[pair.contigA].name, pair.posA);
        }
        printInsertion(pair, out, score, passThreshold, reference, contigs, counter);
      }
}

// Both distances are measured from posA on contig A: distances[0] back to the nearest left-clip
// end at or before it, distances[1] forward to the nearest right-clip end at or after it;
// kSvNoDistance where none exists.
void nearestConnectedDistances(const BNDIndex& pair, const SvConnectedPositions& connected,
                               const std::vector<Contig>& contigs, double distances[2]) {
  distances[0] = distances[1] = kSvNoDistance;
  const std::string name = contigs[pair.contigA].name;
  const auto left = connected.bySide[0].find(name);
  if (left != connected.bySide[0].end()) {
    auto it = left->second.upper_bound(pair.posA);
    if (it != left->second.begin()) distances[0] = double(pair.posA - std::prev(it)->first);
  }
  const auto right = connected.bySide[1].find(name);
  if (right != connected.bySide[1].end()) {
    const auto it = right->second.lower_bound(pair.posA);
    if (it != right->second.end()) distances[1] = double(it->first - pair.posA);
  }
}

void writeSupportedInsertions(const SvInsertionPairs& pairs, const SvConnectedPositions& connected, FILE* out,
                              uint32_t distanceLimit, std::vector<PMUGroup>& groups, const SVScoreParam& table,
                              double passThreshold, int32_t& counter, uint32_t minTumourPairs, FAHandle* reference,
                              const std::vector<Contig>& contigs) {
  for (const auto& [contig, byKey] : pairs)
    for (const auto& [key, list] : byKey)
      for (const BNDIndex& pair : list) {
        if (!bothActive(pair, groups)) continue;
        double distances[2];
        nearestConnectedDistances(pair, connected, contigs, distances);
        // Each side needs its own support: match1 reaching minTumourPairs or a left-clip end
        // within distanceLimit before posA, and match2 reaching it or a right-clip end within
        // distanceLimit after. Those distances then feed the score, and nothing is registered
        // here.
        if (!(pair.match1 >= minTumourPairs || distances[0] < distanceLimit) ||
            !(pair.match2 >= minTumourPairs || distances[1] < distanceLimit))
          continue;
        consumeItem(*pair.itemA, groups);
        consumeItem(*pair.itemB, groups);
        const uint64_t normal[2] = {0, 0}, tumour[2] = {pair.match1, pair.match2};
        const double score = insertionScoreOf(pair, table, normal, tumour, distances);
        printInsertion(pair, out, score, passThreshold, reference, contigs, counter);
      }
}

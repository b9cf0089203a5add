#include "algo/TNsv/SvBndOutput.h"

#include <algorithm>
#include <cstdlib>

#include "algo/TNsv/SvPrinters.h"
#include "readdata/fasta/FAHandle.h"

namespace {

constexpr uint32_t kNoDistance = 2147483647u;

void consumeItem(PointMtStruct& item, std::vector<PMUGroup>& groups) {
  if (item.group >= 0) groups[size_t(item.group)].active = 0;
  else item.active = 0;
}

double meanMappingQuality(const PointMtStruct& item) {
  return item.rct == 0 ? 0.0 : double(item.tmapq) / double(item.rct);
}

// The base at a 1-based position, or the item's anchored base beside its
// breakpoint (stored reverse-complemented for a right clip).
char endBase(FAHandle* reference, const std::string& contig, uint32_t pos, const PointMtStruct& item) {
  char fetched = 0;
  if (reference && pos > 0 && reference->getSequence(contig.c_str(), pos - 1, pos, &fetched) == 1) return fetched;
  if (!item.packed || item.refLen == 0) return 'N';
  const char base = "ACGT"[packedBase(item.packed, item.altLen)];
  return item.side == 'R' ? complementBase(base) : base;
}

}  // namespace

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

void writeBNDIndex(const BNDIndex& pair, FILE* out, uint32_t distance, std::vector<PMUGroup>& groups,
                   const SVScoreParam& table, double scoreValue, double passThreshold, FAHandle* reference,
                   const std::vector<Contig>& contigs, int32_t& counter) {
  PointMtStruct& a = *pair.itemA;
  PointMtStruct& b = *pair.itemB;
  consumeItem(a, groups);
  consumeItem(b, groups);
  const uint32_t breakendDistance =
      pair.contigA == pair.contigB ? (pair.posA > pair.posB ? pair.posA - pair.posB : pair.posB - pair.posA)
                                   : kNoDistance;
  const double score =
      breakendScore(table, scoreValue, std::min(meanMappingQuality(a), meanMappingQuality(b)),
                    std::min(a.refLen, b.refLen), std::min(pair.match1, pair.match2), 0, 0, distance,
                    breakendDistance, std::min(a.rct, b.rct), pair.shift);
  const std::string& chromA = contigs[pair.contigA].name;
  const std::string& chromB = contigs[pair.contigB].name;
  const BNDSide sideA{chromA, int32_t(pair.posA), endBase(reference, chromA, pair.posA, a), pair.insA, a.rct,
                      int32_t(a.rd)};
  const BNDSide sideB{chromB, int32_t(pair.posB), endBase(reference, chromB, pair.posB, b), pair.insB, b.rct,
                      int32_t(b.rd)};
  writeBNDPair(out, a.side == 'L', b.side == 'R', sideA, sideB, score, passThreshold, counter);
}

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

/*
 * Runs the second pairing stage and the pairing of insertion breakends. prepareJunctionKmers gives
 * each eligible item its junction k-mer and groups the items by contig. searchBreakendPartner
 * takes one item, packs its assembled sequence, indexes its k-mers and scans the items after it
 * for the first seeded breakend match. It stores any match and its progress in the shared
 * SvPartnerSearch, under that object's mutexes. prepareJunctionKmers must run first, because the
 * scan refuses items whose kmerOffset it left at -1.
 */
#include "algo/TNsv/SvPairs.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/timer.h"

namespace {

// Adds `covered` pairs and writes a line whenever another 5 percent passes.
void reportProgress(SvPartnerSearch& search, int64_t covered) {
  if (covered == 0) return;
  std::lock_guard<std::mutex> lock(search.progressMutex);
  const int64_t old = search.coveredPairs;
  search.coveredPairs = old + covered;
  if (search.totalPairs <= 0) return;
  const int64_t percent = search.coveredPairs * 100 / search.totalPairs;
  // A line is printed only when the 5-percent bucket changes. Example: with 1000 pairs, going from
  // 40 to 60 covered moves from 4% to 6%, bucket 0 to 1, so one line is written.
  if (percent / 5 <= old * 100 / search.totalPairs / 5) return;
  const double elapsed = wallClockSeconds() - search.startSeconds;
  // Remaining time assumes the rest goes at the rate so far: (100 - percent) * elapsed / percent.
  std::fprintf(stderr, "TNsv 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
               int(percent), elapsed, percent > 0 ? double(100 - percent) * elapsed / double(percent) : 0.0,
               int(residentMemoryBytes() >> 20), int(peakMemoryBytes() >> 20));
}

// A bit set over the k-mers of one item's index.  A candidate whose
// junction k-mer misses it cannot match, so the scan over every later item
// skips the hash lookup and the candidate's bases for nearly all of them.
class KmerFilter {
 public:
  explicit KmerFilter(const KmerIndex& index) {
    for (const auto& [key, positions] : index) {
      // Each key sets one of 2^15 bits. A clear bit proves the key is absent; a set bit may be
      // shared by several keys.
      const uint32_t b = bit(key);
      words_[b >> 6] |= uint64_t(1) << (b & 63);
    }
  }
  bool mayHold(uint64_t key) const {
    const uint32_t b = bit(key);
    return (words_[b >> 6] >> (b & 63)) & 1;
  }

 private:
  static constexpr uint32_t kBits = 15;
  static uint32_t bit(uint64_t key) { return uint32_t((key * 0x9E3779B97F4A7C15ull) >> (64 - kBits)); }
  std::array<uint64_t, (size_t(1) << kBits) / 64> words_{};
};

}  // namespace

PackedSequence assembledSequence(const PointMtStruct& x) {
  const std::string full = unpackFull(x);
  // Left clips are reverse-complemented before packing.
  return packRightAligned(x.side == 'L' ? reverseComplement(full) : full);
}

SvItemsByContig prepareJunctionKmers(SvEvidenceMap& evidence, uint32_t k, int32_t minMatchedLength, int32_t minReads) {
  SvItemsByContig byContig;
  for (auto& [contig, items] : evidence)
    for (PointMtStruct& item : items) {
      // The offset is reset first, so items skipped below are refused later by the seeded test.
      item.kmerOffset = -1;
      // altLen >= k/2 keeps the k-mer start altLen - k/2 from going negative.
      if (item.refLen < 10 || item.altLen < 10 || item.altLen + item.refLen < minMatchedLength ||
          item.altLen < k / 2)
        continue;
      setJunctionKmer(item, k);
      // Only items with more than minReads reads are offered as candidates.
      if (item.kmerOffset >= 0 && item.rct > minReads) byContig[contig].push_back({item.junctionKmer, &item});
    }
  return byContig;
}

void searchBreakendPartner(const std::string& contig, size_t i, const std::vector<PMUGroup>& groups,
                           const SvItemsByContig& items, const std::map<std::string, int32_t>& contigIndex,
                           const SvPartnerLimits& limits, SvPartnerSearch& search) {
  const auto own = items.find(contig);
  if (own == items.end() || i >= own->second.size()) return;
  PointMtStruct& x = *own->second[i].item;
  if (!isActive(x, groups) || x.rct <= limits.minReads) return;
  const auto xIndex = contigIndex.find(contig);
  if (xIndex == contigIndex.end()) return;
  const PackedSequence p = assembledSequence(x);
  if (int32_t(p.view.length) < limits.minLength) return;
  const KmerIndex index = buildKmerIndex(p.view, limits.k);
  const KmerFilter filter(index);
  PairRequest request;
  request.contigX = uint32_t(xIndex->second);
  request.minimumDistance = limits.minDistance;
  request.maximumDistance = limits.maxDistance;
  request.minimumLength = std::max<int32_t>(limits.minLength, x.altLen);
  request.minimumFlank = limits.minFlank;
  request.k = limits.k;

  int64_t covered = 0;
  std::unique_ptr<BNDIndex> found;
  // The scan covers the same contig after i and the contigs after it in iteration order, so each
  // pair is tried once, from its earlier item.
  for (auto c = own; c != items.end() && !found; ++c) {
    const auto yIndex = contigIndex.find(c->first);
    if (yIndex == contigIndex.end()) continue;
    request.contigY = uint32_t(yIndex->second);
    const size_t first = c == own ? i + 1 : 0;
    for (size_t j = first; j < c->second.size(); ++j) {
      ++covered;
      // A clear filter bit rules the candidate out without touching the index.
      if (!filter.mayHold(c->second[j].junctionKmer)) continue;
      BNDIndex pair;
      if (!makeSeededBND(index, x, p.view, *c->second[j].item, request, int32_t(x.refLen), pair)) continue;
      found = std::make_unique<BNDIndex>(std::move(pair));
      // The rest of the run is covered by this item's search too.
      covered += int64_t(c->second.size() - j - 1);
      for (auto rest = std::next(c); rest != items.end(); ++rest) covered += int64_t(rest->second.size());
      break;
    }
  }
  if (found) {
    std::lock_guard<std::mutex> lock(search.partnersMutex);
    search.partners[contig][uint32_t(i)] = {found.get()};
    // The BNDIndex lives on the heap, and moving its unique_ptr into owned leaves the stored
    // pointer valid.
    search.owned.push_back(std::move(found));
  }
  reportProgress(search, covered);
}

bool pairInsertionBreakends(PointMtStruct& first, PointMtStruct& second, uint32_t contigIndex, int32_t minReads,
                            std::vector<BNDIndex>& out) {
  // first becomes A unless it is a right clip, in which case second does.
  PointMtStruct& left = first.side == 'R' ? second : first;
  PointMtStruct& right = first.side == 'R' ? first : second;
  if (left.rct <= minReads || right.rct <= minReads || left.altLen < 20 || right.altLen < 20) return false;
  BNDIndex pair;
  pair.itemA = &left;
  pair.itemB = &right;
  pair.contigA = pair.contigB = contigIndex;
  // Both ends take the smaller of left.pos - 1 and right.pos. Example: left at 1000 and right at
  // 998 give 998.
  pair.posA = pair.posB = std::min(left.pos - 1, right.pos);
  out.push_back(std::move(pair));
  return true;
}

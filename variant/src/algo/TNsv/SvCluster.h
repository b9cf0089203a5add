// Pair clustering, the read-pair pass of the somatic SV call.  Every contig
// with evidence is cut into chunks of 1,000,000 bases, each walked by one
// task in windows of 1,000 bases: reads that are half of a discordant pair
// (or whose mate is unmapped) count as support for the candidate pairs whose
// windows hold them, join two breakpoint items by sequence when the read
// lies near one and its mate near the other, and are tallied for insertion
// flanks near them.  The records are then written, strictest evidence first.
//
//   SvClusterInputs in{...};          // every stage's maps and counters
//   ClusterPairs(in);
//
// Chunk results are joined in chunk order, so the records do not depend on
// the number of threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/TNsv/SvBndOutput.h"
#include "algo/TNsv/SvPairSupport.h"
#include "algo/TNsv/TNsvParam.h"

// Settings the call's stages share.  The writers' threshold, for PASS and
// for registering connected ends.
inline constexpr double kSvPassThreshold = 30.0;
// Neighbouring items at most this far apart may flank one insertion.
inline constexpr uint32_t kSvInsertionDistance = 10;
// Right-clip search windows reach this far beyond 500 bases back; the
// read-pair pass's margins follow it.
inline constexpr uint32_t kSvWindowExtra = 100;

class FAHandle;
class ReadCache;
class VCFCache;
class thread_coop;

// Side index of the items taking part: for each side (0 left clip, 1 right
// clip) and contig index, the upper bounds of the items in position order,
// each with the first item of that bound in the item list and their count.
struct SvSideEntry {
  uint32_t first = 0;
  uint32_t count = 0;  // no 16-bit limit: every item sharing a bound is kept
};
using SvSideIndex = std::map<uint32_t, std::map<uint32_t, SvSideEntry>>;

// The last position from which the pass still offers an item as a candidate.
inline uint32_t itemUpperBound(const PointMtStruct& item) { return item.pos - 1 + (item.side == 'L' ? 500 : 20); }

// The k-mer size of the pass: the smaller of twice the minimum flank and
// MinSVMatchedLen, down to a multiple of 4, at most 32.
uint32_t thirdStageKmerSize(int32_t minFlank, int32_t minMatchedLen);
// The first, junction and last k-mers of an item for k-mer size k.
void updateItemKmers(PointMtStruct& item, uint32_t k);
// Chunk starts of a contig [start, end) cut every `chunk` bases.
std::vector<uint32_t> chunkStarts(uint32_t start, uint32_t end, uint32_t chunk);

// One flank's tally of read pairs with an unmapped mate.
struct SvInsertionTally {
  PointMtStruct* item = nullptr;
  uint32_t tumour = 0;
  uint32_t normal = 0;
};
// Two tallied flanks a at most `distance` bases before b (b strictly after a
// with `strictOrder`) with clips of at least `minClip` bases, at most one
// normal pair between them and `minTumour` tumour pairs each become an
// insertion pair filed at its position.  True ends the caller's scan (b lies
// too far on).
bool pairTalliedInsertion(const SvInsertionTally& a, const SvInsertionTally& b, uint32_t contigIndex,
                          uint32_t distance, uint32_t minTumour, uint32_t minClip,
                          std::map<uint32_t, std::vector<BNDIndex>>& out, bool strictOrder);

struct SvClusterInputs {
  thread_coop* pool = nullptr;
  const VCFCache* mates = nullptr;  // copied by every task
  ReadCache* reads = nullptr;       // cloned by every task
  FAHandle* reference = nullptr;
  const std::vector<Contig>* contigs = nullptr;  // by contig index
  const std::map<std::string, int32_t>* contigIndex = nullptr;
  SvEvidenceMap* evidence = nullptr;
  std::vector<PMUGroup>* groups = nullptr;
  std::unordered_set<std::string> filtered;  // read names never used
  TNsvParam param;                           // thresholds of the call
  uint32_t dropMask = 0;                     // reads with these flags are not read
  int32_t minMapq = 0;                       // of a read of a pair
  int32_t tumourSample = 0;
  int64_t maxSvSize = 2147483647;
  int32_t itemFloor = 2;  // least read count of an item
  bool fusions = true;    // breakend pairs wanted
  bool debug = false;
  // The pairing stages' output, written here.
  SvPartnerLists* partners = nullptr;
  SvInsertionPairs* insertions = nullptr;
  SvIntervalTable* table = nullptr;
  SvConnectedPositions* connected = nullptr;
  FILE* out = nullptr;
  int32_t* bndCounter = nullptr;
  int32_t* insCounter = nullptr;
};

void ClusterPairs(SvClusterInputs& in);

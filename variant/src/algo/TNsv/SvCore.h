// The records of the SV core: clipped-breakpoint items loaded from the SV
// data file, their bases packed two bits a base in an arena, merge groups,
// and the loader that turns data lines into items.
//
//   PackedSeqArena arena;
//   SvEvidenceMap items;
//   SvLoadStats stats = loadSvItems(dataPath, contigs, param, arena, items);
//   std::string full = unpackFull(items["chr1"][0]);   // read orientation
//
// Items live by value in the evidence map and are never added or removed
// after loading: pointers to them stay valid.  Packed words belong to the
// arena, which frees them with itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/TNsvParam.h"
#include "readdata/bam/Contig.h"

// Bases a packed word holds, first base in the lowest bits.
constexpr int32_t kBasesPerWord = 32;

struct PointMtStruct {
  uint64_t* packed = nullptr;
  uint16_t refLen = 0;  // anchored bases
  uint16_t altLen = 0;  // clipped bases
  uint64_t junctionKmer = 0;
  uint64_t lastKmer = 0;
  uint64_t firstKmer = 0;
  uint32_t pos = 0;  // 1-based breakpoint position
  uint32_t end = 0;
  char side = 'L';
  uint8_t active = 0;
  int16_t group = -1;
  int16_t kmerOffset = -1;
  int32_t rct = 0;
  int32_t tmapq = 0;
  int64_t rd = 0;
};

struct PointMtRef {
  std::string contig;
  int32_t index = 0;
};

struct PMUGroup {
  uint8_t active = 1;
  std::vector<PointMtRef> members;
};

// Contig name -> items in position order.
using SvEvidenceMap = std::map<std::string, std::vector<PointMtStruct>>;

// An item is active through its group when it has one, else by its own flag.
bool isActive(const PointMtStruct& item, const std::vector<PMUGroup>& groups);

class PackedSeqArena {
 public:
  explicit PackedSeqArena(size_t blockWords = 131072) : blockWords_(blockWords), used_(blockWords) {}
  // `words` zeroed words; a request that would fill the block exactly opens
  // a new one.
  uint64_t* take(size_t words);
  size_t blockCount() const { return blocks_.size(); }

 private:
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
  size_t blockWords_;
  size_t used_;
};

// Words that hold n packed bases: the bytes rounded up to whole words.
inline size_t packedWordCount(size_t n) { return ((n + 3) / 4 + 7) / 8; }

// 'A' 0, 'C' 1, 'G' 2, 'T' 3; another character is reported ("Invalid
// base") and packs as 0, leaving its neighbours' lanes alone.
uint32_t encodeBase(char c);
inline uint32_t packedBase(const uint64_t* words, size_t i) {
  return uint32_t(words[i / kBasesPerWord] >> (2 * (i % kBasesPerWord))) & 3;
}

// Packs the clip first: alt + ref for side 'L', rc(alt) + rc(ref) for 'R'.
// False (nothing changed) when either part exceeds 65,535 bases.
bool packClipSequence(PointMtStruct& item, const std::string& alt, const std::string& ref, PackedSeqArena& arena);
std::string unpackAlt(const PointMtStruct& item);
std::string unpackRef(const PointMtStruct& item);
// Read orientation: alt + ref for 'L', ref + alt for 'R'.
std::string unpackFull(const PointMtStruct& item);

// A<->T, C<->G, N->N; another character is reported and gives 'N'.
char complementBase(char c);
// Reverse complement; characters other than ACGTN are reported and kept.
std::string reverseComplement(const std::string& text);

// The shift s (SX[s + t] == SY[t] wherever both exist) nearest the one that
// lines the two junctions up; false when none overlaps exactly.
bool findOverlapShift(const std::string& sx, const std::string& sy, int32_t jx, int32_t jy, int32_t* shift);

struct MergedSplit {
  std::string xPrefix, xSuffix, yPrefix, ySuffix;
};
// Cuts the union of SX and SY at shift s into each item's two sides of its
// junction.
MergedSplit splitMergedAtJunctions(int32_t s, const std::string& sx, const std::string& sy, int32_t jx, int32_t jy);

// Joins two items whose consensus sequences overlap (in either orientation)
// into one group and extends both to the union.  False when both are
// grouped already or nothing overlaps.
bool mergeOverlappingPoints(PointMtStruct& x, PointMtStruct& y, std::vector<PMUGroup>& groups, const PointMtRef& refX,
                            const PointMtRef& refY, PackedSeqArena& arena);

// ---- loading ----

struct SvLoadStats {
  int64_t records = 0;  // data lines read
  int64_t kept = 0;
  int64_t skipped = 0;  // lines refused (reported on standard error)
};

// The mean mapping-quality threshold of the loader: min_maq_sv when set,
// else 6 (somatic) or -1 (synthetic).
double loaderMapqThreshold(const TNsvParam& param);

// Reads the data lines of `dataPath` (sorted, indexed) contig by contig in
// the order of `contigs` into `items`: lines kept in synthetic mode or when
// tmapq / rct is above the threshold.  A line whose clipped or anchored
// bases exceed 65,535 is reported and skipped.
SvLoadStats loadSvItems(const std::string& dataPath, const std::vector<Contig>& contigs, const TNsvParam& param,
                        PackedSeqArena& arena, SvEvidenceMap& items);

// ---- records of the assembled events ----

struct JunctionSeq {
  std::string sequence;
  int32_t junction = 0;
};

// A breakpoint-spanning sequence of an event whose evidence maps poorly,
// placed later by an external aligner and by coverage.
struct AssembledJunction {
  std::string seq1;
  std::string contig;
  std::string seq2;
  int32_t reads = 0;
  uint32_t pos1 = 0;
  uint32_t pos2 = 0;
  int32_t junction1 = 0;
  int32_t junction2 = 0;
  int32_t orientation = 0;
  double mapqAL = 0, mapqAR = 0, mapqBL = 0, mapqBR = 0;
  float ratio1 = -1.0f, ratio2 = -1.0f;
  std::vector<float> coverage1;
  std::vector<float> coverage2;
  char refBase = 'N';
};

// Set once when the SV output header is written: with no normal sample the
// record printers leave out the second sample column.
void setSvSingleSample(bool on);
bool svSingleSample();

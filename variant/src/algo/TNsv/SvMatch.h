// Split-read partner matching on packed sequences: the clipped bases of one
// item must continue into the anchored bases of another across the
// junction.  The seeded test looks a candidate's junction k-mer up in a
// k-mer index of the searching item's sequence and extends the exact hit;
// the partial test lays the candidate against an assembled sequence at a
// few offsets and lets the match stop at a mismatch on one side.
//
//   PackedView p = ...;                      // X's sequence, X's junction at jX
//   KmerIndex index = buildKmerIndex(p, k);
//   setJunctionKmer(y, k);
//   BNDIndex bnd;
//   if (makeSeededBND(index, x, p, y, request, bnd)) ...
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/TNsv/SvCore.h"

// A packed sequence: base t at packed index offset + t.
struct PackedView {
  const uint64_t* words = nullptr;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t base(uint32_t t) const { return packedBase(words, offset + t); }
};
// An item's own bases, clip first.
inline PackedView itemView(const PointMtStruct& item) {
  return {item.packed, 0, uint32_t(item.altLen) + item.refLen};
}
// Right-aligned words of `bases` (the layout callers hand in as P).
struct PackedSequence {
  std::vector<uint64_t> words;
  PackedView view;
};
PackedSequence packRightAligned(const std::string& bases);

// Equal bases going forward from A[a], B[b] (backward from and including
// them), at most n; 0 when n <= 0.  Bases are absolute packed indexes.
// 32 bases are compared per step.
uint32_t forwardMatchLength(const uint64_t* A, uint32_t a, const uint64_t* B, uint32_t b, int32_t n);
uint32_t backwardMatchLength(const uint64_t* A, uint32_t a, const uint64_t* B, uint32_t b, int32_t n);

// k bases from `start` (first base in the lowest bits), k <= 32.
uint64_t packedKmer(const PackedView& v, uint32_t start, uint32_t k);
using KmerIndex = std::unordered_map<uint64_t, std::vector<uint32_t>>;
KmerIndex buildKmerIndex(const PackedView& v, uint32_t k);
// The k-mer across the item's junction (starting at altLen - k/2), with
// its offset; the item takes no part (offset -1) when it is too short.
void setJunctionKmer(PointMtStruct& item, uint32_t k);

// A breakend pair.
struct BNDIndex {
  std::string insA;
  std::string insB;
  PointMtStruct* itemA = nullptr;
  PointMtStruct* itemB = nullptr;
  uint32_t contigA = 0, contigB = 0;
  uint32_t posA = 0, posB = 0;
  int32_t shift = 0;  // > 0: inserted bases; < 0: overlapping bases
  uint32_t match1 = 0, match2 = 0;
  uint32_t count3 = 0, count4 = 0;
};

struct SeededMatch {
  uint32_t startP = 0, startQ = 0;
  int32_t total = 0, back = 0, forward = 0;
  int32_t shift = 0;
  int64_t position = 0;
};
bool seededMatch(const PackedView& p, const PackedView& q, uint64_t key, const KmerIndex& index, uint32_t seedOffset,
                 uint32_t k, int32_t minimumTotal, int32_t jX, int32_t minimumFlank, bool xIsR, SeededMatch& m);

// The inserted bases between the breakends (empty unless shift > 0), in
// each side's orientation.
void extractInsertedBases(int32_t shift, const PackedView& p, uint32_t startP, int32_t jX, int32_t length, bool aIsL,
                          bool bIsR, std::string& insA, std::string& insB);

struct PairRequest {
  uint32_t contigX = 0, contigY = 0;
  int64_t minimumDistance = 0;
  int64_t maximumDistance = 2147483647;
  int32_t minimumLength = 0;  // minimum match length
  int32_t minimumFlank = 10;
  uint32_t k = 0;
};
// Second-stage test: P is X's sequence reverse-complemented, X's junction
// at jX = refLen(X).
bool makeSeededBND(const KmerIndex& index, PointMtStruct& x, const PackedView& p, PointMtStruct& y,
                   const PairRequest& request, int32_t jX, BNDIndex& out);

struct PartialMatch {
  uint32_t startP = 0, startQ = 0;
  int32_t length = 0;
  int32_t forward = 0, backward = 0;
};
bool checkPartialMatch2(const PackedView& p, const PackedView& q, int32_t d, int32_t minimumTotal, int32_t f, int32_t g,
                        int32_t minimumFlank, PartialMatch& m);
// Third-stage test at offset i: P is assembled around X with X's junction
// at refLen(X).
bool makePartialBND(PointMtStruct& x, PointMtStruct& y, int32_t i, const PackedView& p, const PairRequest& request,
                    BNDIndex& out);
bool sharesSeedKmer(const PointMtStruct& x, const PointMtStruct& y, const std::unordered_set<uint64_t>& kmers,
                    uint32_t k, uint64_t mask);
// Offsets 0, -1 .. -n, then +1 .. +n; the first that matches wins.
bool matchPointPair(PointMtStruct& x, PointMtStruct& y, const std::unordered_set<uint64_t>& kmers, const PackedView& p,
                    const std::vector<PMUGroup>& groups, const PairRequest& request, int32_t n, uint64_t mask,
                    BNDIndex& out);

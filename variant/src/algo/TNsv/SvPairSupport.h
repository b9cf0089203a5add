// Read-pair support of candidate breakends.  Each candidate pair files a
// search window around its ends in an interval table; the read-pair pass
// then takes every read that is half of a usable discordant pair (or whose
// mate is unmapped), learns about its mate from TNsv's mate file, and adds
// the pair to the counters of every candidate whose windows hold both reads.
//
//   SvIntervalTable table;
//   fileBreakendWindows(table, partners, 100);    // empties the table first
//   fileInsertionWindows(table, insertions, 100);
//   SvPairRead r;
//   if (acceptPairRead(read, s, s, u, contig, filtered, mates, tumourIndex, minMapq, r))
//     countPairSupport(table, contigIndex, mateContigIndex, r);
//
// The table points at the pairs it was filed with; they must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/TNsv/SvBndOutput.h"
#include "readdata/vcf/VCFCache.h"

class Read;

// A search window [lower, upper) around one breakend and its mate's.
struct RPRangeStruct {
  uint32_t upper = 0;
  uint32_t mateLower = 0;
  uint32_t mateUpper = 0;
  BNDIndex* pair = nullptr;
};

// Category 0: partner pairs of opposite sides; 1: partner pairs of one
// side; 2: insertion pairs.  Side 0 when the filed end's item is a left
// clip, 1 for a right clip.  Each side maps a contig index to the window
// lower bounds and their entries.
struct SvIntervalTable {
  using Side = std::map<uint32_t, std::map<uint32_t, std::vector<RPRangeStruct>>>;
  Side sides[3][2];
  uint32_t largestWidth = 0;
};

struct SvWindow {
  uint32_t lower = 0;
  uint32_t upper = 0;
};
// The window of a breakend at point p: a left clip looks 499 bases on and
// 21 back, a right clip `extra` + 500 back and 20 on (lower bounds clamp
// to 0).
SvWindow breakendWindow(char side, uint32_t p, uint32_t extra);

// Pair-end mode of the pairing stages: nothing is written, each pair's
// windows are filed instead.  The partner overload empties the table first.
void fileBreakendWindows(SvIntervalTable& table, const SvPartnerLists& partners, uint32_t extra);
void fileInsertionWindows(SvIntervalTable& table, SvInsertionPairs& pairs, uint32_t extra);

// Read name -> the mate file records filed under that name.
using SvMateEvidence = std::unordered_map<std::string, std::vector<const VCFCacheEvent*>>;

// What the pass learns of an accepted read.
struct SvPairRead {
  std::string mateContig;
  int32_t category = 0;  // 2: mate unmapped; 1: both on one strand; 0: opposite strands
  bool tumour = false;
  bool forward = false;
  uint32_t pos = 0;
  uint32_t end = 0;
  uint32_t matePos = 0;
  uint32_t mateEnd = 0;
};

// Whether `read` is a usable half of a pair in the window [start, end):
// mapped and paired, primary, of mapping quality at least `minMapq` (255,
// unknown, never), not filtered, and either with an unmapped mate or with
// exactly one mate record at its own position that agrees with it.  A pair
// whose two reads are both mapped counts from one read only: the one on the
// contig sorting first, or on one contig the one further left.
bool acceptPairRead(const Read& read, uint32_t lower, uint32_t start, uint32_t end, const std::string& contig,
                    const std::unordered_set<std::string>& filtered, const SvMateEvidence& mates,
                    int32_t tumourSample, int32_t minMapq, SvPairRead& out);

// Adds the accepted read `r` (on contig `contigIndex`, mate on
// `mateContigIndex`) to the counters of every filed pair whose window holds
// it and, for partner pairs, whose mate window holds its mate.  Only window
// keys in [keyFrom, keyTo) are visited.
void countPairSupport(const SvIntervalTable& table, uint32_t contigIndex, uint32_t mateContigIndex,
                      const SvPairRead& r, uint32_t keyFrom = 0, uint32_t keyTo = 0xFFFFFFFFu);

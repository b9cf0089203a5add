// Which reads of one processing window are duplicates, and which mate
// fields of its reads need mending.
//
// Reads are grouped as pairs (both mates in the window's read list), half
// pairs (the mate known only from the score file) and fragments, by library
// and unclipped 5' positions; in each group every member but the best
// scoring one is a duplicate.  A window owns the reads with
// lowerBound <= start < end and end > start of the window; only owned reads
// are counted or mended, but every read of the list takes part in grouping.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "algo/dedup/DedupMetrics.h"
#include "algo/dedup/ScoreInfo.h"
#include "readdata/read/Read.h"

class MergedBamHeader;

struct DedupParam {
  int32_t pairStartDistThr = 600;
  int32_t readbehind = 1200;
  int32_t readahead = 600;
  int32_t clip = 1;
  int32_t nameTieBreak = 0;
};

struct MateFix {
  int32_t flag;
  int32_t isize;
};
using MateFixes = std::map<Read*, MateFix>;
using ReadSet = std::set<Read*>;

struct DedupWindow {
  int32_t lowerBound;
  int32_t start;
  int32_t end;
  bool owns(const Read& r) const { return r.pos >= lowerBound && r.pos < end && r.end > start; }
};

// The library of every read: `table[readGroup->index]`, and the last entry
// for reads without a read group.
struct LibraryTable {
  std::vector<int32_t> table;
  int32_t of(const Read& r) const;
};

void collectDuplicates(const DedupParam& param, const MergedBamHeader& header, const MateInfoBase& mates,
                       const DedupWindow& window, const ReadList& reads, uint32_t mask, ReadSet& duplicates,
                       const LibraryTable& libraries, std::vector<LibraryCounters>& counters, int32_t pixelDistance,
                       std::vector<LocusStat>& histograms, MateFixes* fixes);

struct DupPairRecord {
  int32_t library;
  int32_t mateContig;
  int32_t pos1;
  int32_t pos2;
  int32_t score;
  int32_t order;
  Read* first;
  Read* second;
  uint8_t orientation;
  uint8_t duplicate;
  uint8_t orphan;
};

// Optical duplicates among the `count` records of one duplicate group.
int32_t countOpticalDuplicates(const DupPairRecord* group, int32_t count, const DedupWindow& window,
                               int32_t pixelDistance);
// tile:x:y from the last three ':'-fields of a name with at least four
// colons; false when there is no such point.
bool parseOpticalPoint(const char* name, int32_t* tile, int32_t* x, int32_t* y);

void fixMateFromPair(MateFixes& fixes, Read* r1, Read* r2, const DedupWindow& window);
void fixMateFromInfo(MateFixes& fixes, Read* read, const MateInfo& mate, const DedupWindow& window);
void collectMateFixes(const DedupParam& param, const MateInfoBase& mates, const DedupWindow& window,
                      const ReadList& reads, uint32_t mask, MateFixes& fixes);

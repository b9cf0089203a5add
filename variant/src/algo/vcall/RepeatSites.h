// Reference tandem repeats of a step and how many copies each read shows,
// shared by the repeat-length caller (GermalyxHP), its model builder
// (RepeatModel) and the stutter counter (RepeatStat).
//
//   RepeatWindow w;  w.fetch(reference, contig, length, a, b, maxUnit, maxCount);
//   // repeats whose anchor (the base before them) lies in [a, b):
//   std::vector<RepeatSite> sites = findRepeatSites(w, a + 1, b + 1, maxUnit, minCount);
//   std::vector<int32_t> noise = eventPileup(w, reads, keep);
//   RepeatMeasure m;  if (measureRepeat(*read, site, a + i + 1, w, noise, m)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "readdata/read/Read.h"

class FAHandle;

// The reference bases of [start, end) of one contig.
struct RepeatWindow {
  uint32_t start = 0;
  uint32_t end = 0;
  std::vector<char> bases;
  char at(uint32_t pos) const { return bases[pos - start]; }
  // Bases of [a - maxUnit, b + maxUnit x maxCount), cut at the contig end;
  // false when none could be read.
  bool fetch(FAHandle* reference, const char* contig, uint32_t contigLength, uint32_t a, uint32_t b,
             int32_t maxUnit, int32_t maxCount);
};

// A repeat starting at a position; an empty unit marks a position without
// one.
struct RepeatSite {
  std::string unit;
  int32_t count = 0;
};

// Per position of [first, last), the repeat of at least minCount copies of a
// unit of at most maxUnit bases that starts there; the shortest unit wins,
// a repeat running into [first, last) from before is skipped whole, and
// copies are counted up to the window end.  After a repeat the search goes
// on at its last copy (a longer unit may start there), or one base past
// that with `pastLastCopy`.
std::vector<RepeatSite> findRepeatSites(const RepeatWindow& window, uint32_t first, uint32_t last, int32_t maxUnit,
                                        int32_t minCount, bool pastLastCopy = false);

// Per window position, the reads (those `keep` accepts) with a mismatch, an
// insertion before it or a deletion of it: where several reads disagree
// with the reference, a read's event there is no stutter.
std::vector<int32_t> eventPileup(const RepeatWindow& window, const ReadList& reads,
                                 const std::function<bool(const Read&)>& keep);

// A read's length change over a repeat and the query bases that cover it.
struct RepeatMeasure {
  int32_t delta = 0;       // bases inserted minus bases deleted
  int32_t queryBegin = 0;  // [queryBegin, queryEnd): empty when nothing covered
  int32_t queryEnd = 0;
};

// Walks the read over the repeat [first, first + count x unit) of `site`.
// False rejects the read: an insertion at the repeat start that is not whole
// copies of the unit, a deletion that runs on past either end, or a partial
// insertion, deletion or mismatch where other reads also disagree.
bool measureRepeat(const Read& read, const RepeatSite& site, uint32_t first, const RepeatWindow& window,
                   const std::vector<int32_t>& pileup, RepeatMeasure& out);

// The unsigned key of a stranded unit and a repeat count: the count in bits
// 0-7, the unit length in bits 8-11, two bits per base (A 0, C 1, G 2, T 3)
// from bit 12.  False when no key holds them: units of more than 10 bases
// or with another letter, counts below 1 or above 255 -- such repeats would
// otherwise land in another unit's entry.
bool repeatKey(const std::string& unit, int32_t count, uint32_t& key);
// The longest unit a key holds: the repeat algorithms refuse a larger
// max_repeat_unit_size.
constexpr int32_t kMaxRepeatKeyUnit = 10;
// Flags the repeat-length algorithms always leave out, whatever
// read_flag_mask adds.
constexpr uint32_t kRepeatReadFlagMask = 0x360204;
// The unit of a key.
std::string repeatKeyUnit(uint32_t key);
inline int32_t repeatKeyCount(uint32_t key) { return int32_t(key & 0xff); }

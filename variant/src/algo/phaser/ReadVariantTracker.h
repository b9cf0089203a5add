// What the phaser engine keeps between its windows: per-position read
// evidence and the sites found so far (ReadVariantTracker), the queue of
// heterozygous input variants waiting to be cut into phasing regions
// (PendingEvent, nextRegion), and a read described against a region's sites
// (ReadEvtThread).
//
//   tracker.reset(); tracker.start = lo;            // each shard
//   ... windows append at the back ...
//   while (nextRegion(queue, tracker.end(), maxSize, maxVars, minLink, flush, evts, s, e)) phase(evts, s, e);
//   tracker.trimTo(firstNeeded);                    // release the front
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/phaser/PhaseBlock.h"

class Read;

namespace phaser {

struct ReadSpan {
  int32_t start = 0, end = 0, len = 0;
};

struct ReadVariantTracker {
  uint32_t start = 0;  // position of entry 0 of the per-position arrays
  // Reads covering each position.  Only the depth is read after its window
  // (by the BED tags of a phase block), so the per-letter, deletion and
  // clip counts stay in the window that computes them.
  std::deque<int32_t> depth;
  std::deque<VcfEvt> loci;                     // sites in position order
  std::deque<std::unique_ptr<ReadSpan>> reads;  // in start order

  uint32_t getStart() const { return start; }
  uint32_t end() const { return start + uint32_t(depth.size()); }
  void reset();
  // Drops everything before pos.
  void trimTo(uint32_t pos);
  // Spans overlapping [s, e), in order.
  void readsOverlapping(uint32_t s, uint32_t e, std::vector<const ReadSpan*>& out) const;
  // Grows the per-position arrays to cover up to `to`.
  void extendTo(uint32_t to);
};

// A site to phase with the span of the reads that cover it and the number
// of those reads that also reach the previously queued site.
struct PendingEvent {
  VcfEvt evt;
  int32_t spanStart = 0, spanEnd = 0;
  int32_t linkCount = 0;
};

// Takes the next phasing region from the front of the queue: consecutive
// sites that at least minLink reads link, at most maxSize bases and maxVars
// sites (cut at the weakest link when longer).  Until `flush`, a region
// waits while the tracker does not reach the end of its last site's reads.
bool nextRegion(std::deque<PendingEvent>& queue, uint32_t trackerEnd, uint32_t maxSize, int64_t maxVars,
                int32_t minLink, bool flush, std::vector<VcfEvt>& phaseEvts, uint32_t& spanStart,
                uint32_t& spanEnd);

// What region phasing needs of a read, kept once the walker may drop the
// read itself: a region of long reads can stay open over a whole shard, and
// its bases and qualities would then be held for every read of it.  The
// read's name, span and length; the reference stretches its alignment covers
// (matches, and deletions of at most `ignore_del_len` bases), joined where
// they touch; and its base and quality at every site of its span, in
// position order, as (quality << 8) | base letter.
struct HeldRead {
  std::string name;
  uint32_t start = 0, end = 0, len = 0;
  std::vector<std::pair<uint32_t, uint32_t>> covered;
  std::vector<std::pair<uint32_t, uint16_t>> sites;

  // The end the read cache tests for overlap: a read covering no reference
  // covers its one base.
  uint32_t overlapEnd() const { return std::max(end, start + 1); }
};

// A read without its sites; ignoreDelLen below 0 keeps every deletion.
HeldRead holdRead(const Read& read, int ignoreDelLen);
// Appends the read's base and quality at each of the ascending positions
// that lie in its span: a site in a gap of the alignment (a deletion, a skip,
// or after its last aligned block) gets 'N' at quality 10.
void recordSites(HeldRead& held, Read& read, const std::vector<uint32_t>& positions);

// One read against the sorted positions of a region's sites: the sites it
// spans [iEvt_s, iEvt_e) and, for each, (quality << 8) | base letter.
struct ReadEvtThread {
  static constexpr uint16_t kNoBase = 0x0A4E;  // 'N' at quality 10: a site in a gap of the alignment

  const HeldRead* read = nullptr;
  const char* name = nullptr;
  uint32_t start = 0, end = 0, len = 0;
  size_t iEvt_s = 0, iEvt_e = 0;
  std::vector<uint16_t> basequals;

  char base(size_t locus) const { return char(basequals[locus - iEvt_s] & 0xFF); }
  uint8_t qual(size_t locus) const { return uint8_t(basequals[locus - iEvt_s] >> 8); }
};

// `totLocus` are positions the read's sites were recorded at.
void getReadEvtThread(const HeldRead& read, const std::vector<uint32_t>& totLocus, ReadEvtThread& thread);

// The alternate letters of a pileup site, in A, C, G, T order (empty when the
// position is no candidate): at least 10 bases of quality 10 or more, at
// most 15% deletions, at least 15% mismatches, no letter at 85% or more,
// and each alternate letter at 15% or more.
std::vector<char> pileupAlts(int32_t highQualDepth, int32_t delCount, int32_t mismatches, const int32_t counts[4],
                             char refBase);

}  // namespace phaser

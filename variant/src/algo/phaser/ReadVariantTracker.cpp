/*
 * Turns reads and queued sites into the pieces region phasing works on. holdRead reduces a read to
 * its span and covered stretches, and recordSites adds its packed base and quality at each site in
 * that span. getReadEvtThread then lays that HeldRead over one region's sorted positions.
 * nextRegion cuts the pending-site queue into regions, while trimTo and extendTo move the
 * tracker's window, whose front index `start` must stay matched to `depth`.
 */
#include "algo/phaser/ReadVariantTracker.h"

#include <algorithm>
#include <limits>

#include "readdata/read/CigarWalker.h"
#include "readdata/read/Read.h"

namespace phaser {

void ReadVariantTracker::reset() {
  depth.clear();
  loci.clear();
  reads.clear();
}

// Only moves the front forward. When pos lies past end(), everything is cleared, and `start` still
// becomes pos so the next window begins there.
void ReadVariantTracker::trimTo(uint32_t pos) {
  if (start >= pos) return;
  if (end() < pos) {
    reset();
  } else {
    const size_t n = pos - start;
    depth.erase(depth.begin(), depth.begin() + n);
    while (!loci.empty() && loci.front().pos < pos) loci.pop_front();
    // Spans leave in start order, up to the first that is still needed.
    while (!reads.empty() && uint32_t(reads.front()->end) <= pos) reads.pop_front();
  }
  start = pos;
}

// Half-open overlap test. The early break relies on `reads` being in start order, and spans that
// end at or before s are skipped without being removed.
void ReadVariantTracker::readsOverlapping(uint32_t s, uint32_t e, std::vector<const ReadSpan*>& out) const {
  out.clear();
  for (const auto& span : reads) {
    if (uint32_t(span->start) >= e) break;
    if (uint32_t(span->end) <= s) continue;
    out.push_back(span.get());
  }
}

// Sets depth to to - start entries and fills new ones with 0, so end() becomes `to`.
void ReadVariantTracker::extendTo(uint32_t to) {
  if (start >= to) return;
  depth.resize(to - start, 0);
}

// A region ends just before the first site whose link count is below minLink. It also ends at the
// first site with the smallest link when it gets too long. Example with minLink 1 and maxVars 3,
// and links 5 and 7 on sites 1 and 2: k=1 sets cut=1; at k=2 the test k+1 >= 3 holds, so take=1
// and site 0 is a region of its own.
bool nextRegion(std::deque<PendingEvent>& queue, uint32_t trackerEnd, uint32_t maxSize, int64_t maxVars,
                int32_t minLink, bool flush, std::vector<VcfEvt>& phaseEvts, uint32_t& spanStart,
                uint32_t& spanEnd) {
  phaseEvts.clear();
  if (queue.empty()) return false;
  const uint32_t f = queue.front().evt.pos;
  size_t take = 1;
  bool tooBig = false;
  if (queue.size() > 1) {
    int32_t weakest = std::numeric_limits<int32_t>::max();
    size_t cut = 0;
    for (size_t k = 1;; ++k) {
      const PendingEvent& ev = queue[k];
      if (ev.linkCount < minLink) {
        take = k;
        break;
      }
      if (ev.linkCount < weakest) {
        cut = k;
        weakest = ev.linkCount;
      }
      // The widening to 64 bits keeps f + maxSize from wrapping. A region is cut once its sites
      // span maxSize bases or it reaches maxVars sites.
      if (int64_t(k) + 1 >= maxVars || uint64_t(ev.evt.pos) + 1 >= uint64_t(f) + maxSize) {
        take = cut;
        tooBig = true;
        break;
      }
      if (k + 1 >= queue.size()) {
        take = queue.size();
        break;
      }
    }
  }
  // A region waits for the reads of its last site unless it was cut for
  // size or the shard is ending.
  if (!tooBig && !flush && trackerEnd < uint32_t(queue[take - 1].spanEnd)) return false;
  // The read span comes from the first site's spanStart through the last taken site's spanEnd.
  spanStart = uint32_t(queue.front().spanStart);
  spanEnd = uint32_t(queue[take - 1].spanEnd);
  for (size_t i = 0; i < take; ++i) phaseEvts.push_back(std::move(queue[i].evt));
  queue.erase(queue.begin(), queue.begin() + take);
  return true;
}

// Deletions longer than ignoreDelLen leave a gap, and touching blocks merge. For 10M2D5M at 100
// with ignoreDelLen 5, the result is [100,117); with ignoreDelLen 1, it is [100,110) and
// [112,117).
HeldRead holdRead(const Read& read, int ignoreDelLen) {
  HeldRead h;
  h.name = read.name;
  h.start = uint32_t(read.pos);
  h.end = uint32_t(read.end);
  h.len = uint32_t(read.len);
  CigarWalker w;
  CigarWalker::init(read, w, read.pos, read.end, kCigarKindMatch | kCigarKindDeletion);
  while (CigarWalker::next(read, w)) {
    if (w.kind == kCigarKindDeletion && ignoreDelLen >= 0 && w.refEnd - w.refBegin > ignoreDelLen) continue;
    if (w.refEnd <= w.refBegin) continue;
    if (!h.covered.empty() && h.covered.back().second == uint32_t(w.refBegin))
      h.covered.back().second = uint32_t(w.refEnd);
    else
      h.covered.push_back({uint32_t(w.refBegin), uint32_t(w.refEnd)});
  }
  return h;
}

void recordSites(HeldRead& held, Read& read, const std::vector<uint32_t>& positions) {
  size_t i = size_t(std::lower_bound(positions.begin(), positions.end(), held.start) - positions.begin());
  const size_t e = size_t(std::lower_bound(positions.begin(), positions.end(), held.end) - positions.begin());
  if (i >= e) return;
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  CigarWalker w;
  CigarWalker::init(read, w, read.pos, read.end, kCigarKindMatch);
  while (i < e && CigarWalker::next(read, w)) {
    for (; i < e && positions[i] < uint32_t(w.refBegin); ++i) held.sites.push_back({positions[i], ReadEvtThread::kNoBase});
    for (; i < e && positions[i] < uint32_t(w.refEnd); ++i) {
      // The query offset is the site's distance into the block plus the block's query start. Base
      // 'A' (65) at quality 30 packs as 30*256+65 = 7745.
      const int32_t q = int32_t(positions[i]) - w.refBegin + w.queryBegin;
      held.sites.push_back({positions[i], uint16_t((uint16_t(quals[q]) << 8) | uint8_t(bases[q]))});
    }
  }
  // Sites after the last aligned block (a CIGAR ending in a deletion or a
  // skip) lie in a gap like those between blocks.
  for (; i < e; ++i) held.sites.push_back({positions[i], ReadEvtThread::kNoBase});
}

void getReadEvtThread(const HeldRead& read, const std::vector<uint32_t>& totLocus, ReadEvtThread& thread) {
  thread.read = &read;
  thread.name = read.name.c_str();
  thread.start = read.start;
  thread.end = read.end;
  thread.len = read.len;
  thread.basequals.clear();
  thread.iEvt_s = thread.iEvt_e = 0;
  if (totLocus.empty()) return;
  thread.iEvt_s = size_t(std::lower_bound(totLocus.begin(), totLocus.end(), thread.start) - totLocus.begin());
  thread.iEvt_e = size_t(std::lower_bound(totLocus.begin(), totLocus.end(), thread.end) - totLocus.begin());
  if (thread.iEvt_s >= thread.iEvt_e) return;
  // read.sites and totLocus are both ascending, so one lower_bound and a forward scan pair them.
  // Region positions the read has no recorded site for get kNoBase.
  auto site = std::lower_bound(read.sites.begin(), read.sites.end(), std::make_pair(totLocus[thread.iEvt_s], uint16_t(0)));
  for (size_t i = thread.iEvt_s; i < thread.iEvt_e; ++i) {
    while (site != read.sites.end() && site->first < totLocus[i]) ++site;
    const bool known = site != read.sites.end() && site->first == totLocus[i];
    thread.basequals.push_back(known ? site->second : ReadEvtThread::kNoBase);
  }
}

std::vector<char> pileupAlts(int32_t d, int32_t delCount, int32_t mismatches, const int32_t counts[4], char refBase) {
  std::vector<char> alts;
  if (d < 10) return alts;
  const double depth = d;
  // With d=20, the limits are 3 deletions at most, 3 mismatches at least and no letter at 17 or
  // more. So ref A with counts A=12 and G=8 yields {'G'}.
  if (delCount > 0.15 * depth || mismatches < 0.15 * depth) return alts;
  for (int c = 0; c < 4; ++c)
    if (counts[c] >= 0.85 * depth) return alts;
  const int refCode = baseCode(refBase);
  for (int c = 0; c < 4; ++c)
    if (c != refCode && counts[c] >= 0.15 * depth) alts.push_back(baseLetter(c));
  return alts;
}

}  // namespace phaser

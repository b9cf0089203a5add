#include "algo/phaser/ReadVariantTracker.h"

#include <algorithm>
#include <limits>

#include "readdata/read/CigarWalker.h"
#include "readdata/read/Read.h"

namespace phaser {

void ReadVariantTracker::reset() {
  for (auto* d : {&depth, &countA, &countC, &countG, &countT, &delCount, &clipCount}) d->clear();
  loci.clear();
  reads.clear();
}

void ReadVariantTracker::trimTo(uint32_t pos) {
  if (start >= pos) return;
  if (end() < pos) {
    reset();
  } else {
    const size_t n = pos - start;
    for (auto* d : {&depth, &countA, &countC, &countG, &countT, &delCount, &clipCount})
      d->erase(d->begin(), d->begin() + n);
    while (!loci.empty() && loci.front().pos < pos) loci.pop_front();
    // Spans leave in start order, up to the first that is still needed.
    while (!reads.empty() && uint32_t(reads.front()->end) <= pos) reads.pop_front();
  }
  start = pos;
}

void ReadVariantTracker::readsOverlapping(uint32_t s, uint32_t e, std::vector<const ReadSpan*>& out) const {
  out.clear();
  for (const auto& span : reads) {
    if (uint32_t(span->start) >= e) break;
    if (uint32_t(span->end) <= s) continue;
    out.push_back(span.get());
  }
}

void ReadVariantTracker::extendTo(uint32_t to) {
  if (start >= to) return;
  for (auto* d : {&depth, &countA, &countC, &countG, &countT, &delCount, &clipCount}) d->resize(to - start, 0);
}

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
  spanStart = uint32_t(queue.front().spanStart);
  spanEnd = uint32_t(queue[take - 1].spanEnd);
  for (size_t i = 0; i < take; ++i) phaseEvts.push_back(std::move(queue[i].evt));
  queue.erase(queue.begin(), queue.begin() + take);
  return true;
}

void getReadEvtThread(Read* read, const std::vector<uint32_t>& totLocus, ReadEvtThread& thread) {
  thread.read = read;
  thread.name = read->name;
  thread.start = uint32_t(read->pos);
  thread.end = uint32_t(read->end);
  thread.len = uint32_t(read->len);
  thread.basequals.clear();
  thread.iEvt_s = thread.iEvt_e = 0;
  if (totLocus.empty()) return;
  thread.iEvt_s = size_t(std::lower_bound(totLocus.begin(), totLocus.end(), thread.start) - totLocus.begin());
  thread.iEvt_e = size_t(std::lower_bound(totLocus.begin(), totLocus.end(), thread.end) - totLocus.begin());
  if (thread.iEvt_s >= thread.iEvt_e) return;
  const char* bases = read->getBases();
  const uint8_t* quals = read->getQuals();
  CigarWalker w;
  CigarWalker::init(*read, w, read->pos, read->end, kCigarKindMatch);
  size_t i = thread.iEvt_s;
  while (i < thread.iEvt_e && CigarWalker::next(*read, w)) {
    while (i < thread.iEvt_e && totLocus[i] < uint32_t(w.refBegin)) {
      thread.basequals.push_back(ReadEvtThread::kNoBase);
      ++i;
    }
    while (i < thread.iEvt_e && totLocus[i] < uint32_t(w.refEnd)) {
      const int32_t q = int32_t(totLocus[i]) - w.refBegin + w.queryBegin;
      thread.basequals.push_back(uint16_t((uint16_t(quals[q]) << 8) | uint8_t(bases[q])));
      ++i;
    }
  }
  // Sites after the last aligned block (a CIGAR ending in a deletion or a
  // skip) lie in a gap like those between blocks.
  while (i < thread.iEvt_e) {
    thread.basequals.push_back(ReadEvtThread::kNoBase);
    ++i;
  }
}

std::vector<char> pileupAlts(int32_t d, int32_t delCount, int32_t mismatches, const int32_t counts[4], char refBase) {
  std::vector<char> alts;
  if (d < 10) return alts;
  const double depth = d;
  if (delCount > 0.15 * depth || mismatches < 0.15 * depth) return alts;
  for (int c = 0; c < 4; ++c)
    if (counts[c] >= 0.85 * depth) return alts;
  const int refCode = baseCode(refBase);
  for (int c = 0; c < 4; ++c)
    if (c != refCode && counts[c] >= 0.15 * depth) alts.push_back(baseLetter(c));
  return alts;
}

}  // namespace phaser

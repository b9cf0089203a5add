/*
 * Trims read clips in place before assembly. clipStrErrors finds reference homopolymer runs of at
 * least kMinRunLength bases and picks, for each clip, the run it overlaps most. It counts
 * quality-filtered mismatches past that run in the read's direction and cuts the clip at them.
 * trimLargeInsertions splits clips around long insertions and shortens long soft clips. Both walk
 * the read's CIGAR with CigarWalker over the clip's reference span, clamp or check that each
 * clip's start stays at or before its end, and re-sort by ReadClip::less only after starts moved
 * or clips were added.
 */
#include "algo/vcall/ReadClipTrimming.h"

#include <algorithm>

#include "base/error.h"
#include "readdata/read/CigarWalker.h"

namespace {

// Homopolymer runs of the window shorter than this carry no error burst
// worth trimming.
constexpr uint32_t kMinRunLength = 10;

struct Run {
  uint32_t start = 0;
  uint32_t end = 0;
};

// Finds maximal runs of one base: j jumps past a run long enough to keep, otherwise steps one
// base. Example: refStart 1000 and eleven A's at offsets 5..15 give the run [1005, 1016), ends
// exclusive.
std::vector<Run> findRuns(const std::vector<char>& reference, uint32_t refStart) {
  std::vector<Run> runs;
  const size_t n = reference.size();
  for (size_t j = 0; j < n;) {
    size_t i = j + 1;
    while (i < n && reference[i] == reference[j]) ++i;
    if (i - j >= kMinRunLength) {
      runs.push_back(Run{refStart + uint32_t(j), refStart + uint32_t(i)});
      j = i;
    } else {
      ++j;
    }
  }
  return runs;
}

struct Mismatches {
  int32_t count = 0;
  // Which mismatch is kept follows from compare below: a forward read keeps the first one walked,
  // a reverse read the last.
  uint32_t refPos = 0;  // the first (forward) or last (reverse) one
  // Read offset of the base at refPos.
  int32_t queryOffset = 0;
};

// Mismatches of quality above minQual over [from, to), aligned and
// soft-clipped bases alike; indels are not compared.
Mismatches countMismatches(const ReadClip& clip, uint32_t from, uint32_t to, int32_t minQual,
                           const std::vector<char>& reference, uint32_t refStart) {
  Mismatches m;
  Read& read = *clip.read;
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  const bool reverse = read.isReverse();
  // A pair counts only when the reference position lies in the window, the offset lies in the
  // read, the bases differ, and the read has qualities with this one above minQual. A reverse read
  // overwrites refPos on every hit, so it ends with the last one walked.
  auto compare = [&](int64_t refPos, int32_t q) {
    if (refPos < int64_t(refStart) || refPos >= int64_t(refStart) + int64_t(reference.size())) return;
    if (q < 0 || q >= read.len) return;
    if (reference[size_t(refPos - refStart)] == bases[q]) return;
    if (!quals || int32_t(quals[q]) <= minQual) return;
    if (m.count == 0 || reverse) {
      m.refPos = uint32_t(refPos);
      m.queryOffset = q;
    }
    ++m.count;
  };
  if (from >= to) return m;
  CigarWalker w;
  // Only aligned and soft-clipped stretches of [from, to) are walked, so indel bases are never
  // compared.
  CigarWalker::init(read, w, int32_t(from), int32_t(to), kCigarKindMatch | kCigarKindSoftClip);
  while (CigarWalker::next(read, w)) {
    if (w.kind == kCigarKindMatch) {
      for (int32_t k = 0; k < w.refEnd - w.refBegin; ++k) compare(int64_t(w.refBegin) + k, w.queryBegin + k);
    } else if (w.queryBegin > 0) {
      // Trailing soft clip: its bases continue past the alignment end.
      const int64_t n = std::min<int64_t>(w.queryEnd - w.queryBegin, int64_t(to) - int64_t(read.end));
      // Example: read.end 500, to 503, a 10-base clip from offset 90 gives n = 3, so offsets
      // 90..92 are compared with reference 500..502.
      for (int64_t k = 0; k < n; ++k) compare(int64_t(read.end) + k, w.queryBegin + int32_t(k));
    } else {
      // Leading soft clip: its bases sit just before the alignment start.
      const int64_t n = std::min<int64_t>(w.queryEnd, int64_t(read.pos) - int64_t(from));
      // The last n clipped bases meet the n positions ending at read.pos - 1. Example: read.pos
      // 200, from 197, a 10-base clip gives offsets 7..9 against 197..199.
      for (int64_t k = 0; k < n; ++k) compare(int64_t(read.pos) - n + k, w.queryEnd - int32_t(n) + int32_t(k));
    }
  }
  return m;
}

}  // namespace

void clipStrErrors(std::vector<ReadClip>& clips, int32_t minMismatches, int32_t minQual,
                   const std::vector<char>& reference, uint32_t refStart, const std::vector<uint32_t>* candidates) {
  const std::vector<Run> runs = findRuns(reference, refStart);
  if (runs.empty()) return;
  bool startMoved = false;
  for (ReadClip& c : clips) {
    const bool reverse = c.read->isReverse();
    bool found = false;
    uint32_t ovStart = 0, ovEnd = 0;
    for (const Run& r : runs) {
      const uint32_t s = std::max(r.start, c.sloc), e = std::min(r.end, c.eloc);
      if (s >= e) continue;
      // The longest overlap; among equals a forward read keeps the last run
      // (nearest its far end), a reverse read the first.
      const uint32_t len = e - s, current = ovEnd - ovStart;
      if (!found || len > current || (!reverse && len == current)) {
        ovStart = s;
        ovEnd = e;
        found = true;
      }
    }
    if (!found) continue;
    // Mismatches are counted only beyond the chosen overlap: up to the clip end on a forward read,
    // from the clip start on a reverse one.
    const Mismatches m = reverse ? countMismatches(c, c.sloc, ovStart, minQual, reference, refStart)
                                 : countMismatches(c, ovEnd, c.eloc, minQual, reference, refStart);
    if (m.count < minMismatches) continue;
    if (candidates) {
      // A candidate allele at or beyond the mismatches explains them.
      const uint32_t lo = reverse ? c.sloc : m.refPos, hi = reverse ? m.refPos : c.eloc;
      // Searching from lo - 1 also lets a candidate one base before lo protect the clip; a
      // candidate anywhere up to hi does.
      auto it = std::lower_bound(candidates->begin(), candidates->end(), lo == 0 ? 0 : lo - 1);
      if (it != candidates->end() && *it <= hi) continue;
    }
    // A forward clip now ends at its first mismatch, which is excluded since ends are exclusive; a
    // reverse clip starts at its last one.
    if (reverse) {
      c.sloc = m.refPos;
      c.soff = m.queryOffset;
      startMoved = true;
    } else {
      c.eloc = m.refPos;
      c.eoff = m.queryOffset;
    }
    if (!(c.sloc <= c.eloc && c.soff <= c.eoff))
      throw RuntimeError(ERROR_MESSAGE("assertion failed: %s", "c.sloc <= c.eloc && c.soff <= c.eoff"));
  }
  // Only reverse reads move a start, so sorting is needed only then.
  if (startMoved) std::sort(clips.begin(), clips.end(), ReadClip::less);
}

void trimLargeInsertions(std::vector<ReadClip>& clips, int32_t keep) {
  std::vector<ReadClip> pieces;
  bool changed = false;
  for (ReadClip& c : clips) {
    Read& read = *c.read;
    CigarWalker w;
    // The walk covers the clip's current span and yields only insertions and soft clips.
    CigarWalker::init(read, w, int32_t(c.sloc), int32_t(c.eloc), kCigarKindInsertion | kCigarKindSoftClip);
    while (CigarWalker::next(read, w)) {
      const int32_t qb = w.queryBegin, qe = w.queryEnd;
      if (w.kind == kCigarKindInsertion) {
        // An insertion of at most 2 x keep bases is left whole.
        if (qe - qb <= 2 * keep) continue;
        const uint32_t r = uint32_t(w.refBegin);
        // Example, keep 5, insertion at query [40, 60) before reference 300: the new piece ends at
        // offset 45 and position 300, and the clip goes on from offset 55 and position 300. The
        // max/min pairs keep each start at or before its end.
        ReadClip before = c;
        before.eoff = std::max(before.soff, std::min(before.eoff, qb + keep));
        before.eloc = std::max(before.sloc, std::min(before.eloc, r));
        pieces.push_back(before);
        c.soff = std::min(c.eoff, std::max(c.soff, qe - keep));
        c.sloc = std::min(c.eloc, std::max(c.sloc, r));
        changed = true;
      } else if (qe - qb > keep) {
        // A trailing clip keeps keep bases past the alignment end; a leading one keeps keep bases
        // before read.pos, floored at 0.
        if (qb > 0) {
          const uint32_t a = uint32_t(read.end);
          c.eoff = std::max(c.soff, std::min(c.eoff, qb + keep));
          c.eloc = std::max(c.sloc, std::min(c.eloc, a + uint32_t(keep)));
        } else {
          const int64_t s = int64_t(read.pos) - keep;
          c.soff = std::min(c.eoff, std::max(c.soff, qe - keep));
          c.sloc = std::min(c.eloc, std::max(c.sloc, uint32_t(std::max<int64_t>(s, 0))));
        }
        changed = true;
      }
    }
  }
  if (!changed) return;
  // Pieces are appended after the loop so the range-for over clips is not disturbed.
  clips.insert(clips.end(), pieces.begin(), pieces.end());
  std::sort(clips.begin(), clips.end(), ReadClip::less);
}

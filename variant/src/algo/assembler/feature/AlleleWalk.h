// Detail of the feature-graph steps: the walk of one read clip's CIGAR that
// turns what the read shows into at most one allele per position, shared by
// the collection of sites and the building of scaffolds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/feature/FeatureGraph.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/CigarWalker.h"

namespace featuregraph {

// Qualities by query offset: the mate-capped copy covers [soff, eoff) only.
class ClipQuals {
 public:
  explicit ClipQuals(const ReadClip& clip) {
    if (clip.mate) {
      buffer_.resize(size_t(std::max(clip.eoff - clip.soff, 0)));
      quals_ = ReadClip::getQuals(buffer_.data(), clip);
      offset_ = clip.soff;
    } else {
      quals_ = clip.read->getQuals();
    }
  }
  int32_t operator[](int32_t query) const { return quals_[query - offset_]; }

 private:
  std::vector<uint8_t> buffer_;
  const uint8_t* quals_ = nullptr;
  int32_t offset_ = 0;
};

// How a deletion is read: for the sites, every deleted position holds the
// empty allele unless an insertion just claimed it; for the scaffolds, a
// deletion marks positions only after an allele the read showed.
enum class DeletionRule { kSites, kScaffolds };

// Walks the clip over [max(sloc, start), min(eloc, stop)).  emit(pos,
// allele) receives each finished allele; softClip(walker) each soft clip
// reported (only asked for with `withSoftClips`), returning false to end the
// walk.
template <DeletionRule rule, typename Emit, typename SoftClip>
void walkAlleles(const ReadClip& clip, Locus start, Locus stop, const ClipQuals& quals, int32_t minBaseQual,
                 bool withSoftClips, std::string& pending, Emit&& emit, SoftClip&& softClip) {
  const Read& read = *clip.read;
  const char* bases = clip.read->getBases();
  const Locus from = std::max(clip.sloc, start), to = std::min(clip.eloc, stop);
  CigarWalker w;
  uint32_t mask = kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion;
  if (withSoftClips) mask |= kCigarKindSoftClip;
  CigarWalker::init(read, w, int32_t(from), int32_t(to), mask);
  bool hasPending = false;
  Locus pendingPos = 0;
  pending.clear();
  auto flush = [&] {
    if (hasPending) emit(pendingPos, pending);
  };
  while (CigarWalker::next(read, w)) {
    if (w.kind == kCigarKindMatch) {
      int32_t q = w.queryBegin;
      for (Locus p = Locus(w.refBegin); p < Locus(w.refEnd) && p < stop; ++p, ++q) {
        if (hasPending && p == pendingPos) {
          // An insertion was just recorded here: the site's base ends it,
          // whatever its quality.
          pending.push_back(bases[q]);
          continue;
        }
        flush();
        if (quals[q] > minBaseQual) {
          hasPending = true;
          pendingPos = p;
          pending.assign(1, bases[q]);
        } else {
          hasPending = false;
          pending.clear();
        }
      }
    } else if (w.kind == kCigarKindInsertion) {
      const Locus r = Locus(w.refBegin);
      if (r >= stop) break;
      if (!(hasPending && r == pendingPos)) {
        flush();
        hasPending = true;
        pendingPos = r;
        pending.clear();
      }
      pending.append(bases + w.queryBegin, size_t(w.queryEnd - w.queryBegin));
    } else if (w.kind == kCigarKindDeletion) {
      for (Locus p = Locus(w.refBegin); p < Locus(w.refEnd) && p < stop; ++p) {
        if (rule == DeletionRule::kSites) {
          if (hasPending && p == pendingPos) continue;
          flush();
        } else {
          if (!hasPending) continue;
          flush();
        }
        hasPending = true;
        pendingPos = p;
        pending.clear();
      }
    } else if (w.kind == kCigarKindSoftClip) {
      const Locus r = Locus(w.refBegin);
      if (r < start) continue;
      if (r >= stop || !softClip(w)) break;
    }
  }
  flush();
}

}  // namespace featuregraph

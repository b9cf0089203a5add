// Detail of the feature-graph steps: the walk of one read clip's CIGAR that
// turns what the read shows into at most one allele per position, shared by
// the collection of sites and the building of scaffolds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/feature/FeatureGraph.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/CigarWalker.h"

namespace featuregraph {

// Qualities by query offset, capped where a pair's mates overlap.
class ClipQuals {
 public:
  // Every capped quality is copied once into `buffer` (covering [soff, eoff)
  // only), which the caller keeps across its clips and which must outlive
  // this view: for walks that look at every base.
  ClipQuals(const ReadClip& clip, std::vector<uint8_t>& buffer) {
    if (clip.mate) {
      buffer.resize(size_t(std::max(clip.eoff - clip.soff, 0)));
      quals_ = ReadClip::getQuals(buffer.data(), clip);
      offset_ = clip.soff;
    } else {
      quals_ = clip.read->getQuals();
    }
  }
  // Each capped quality is worked out when asked: for walks that look at a
  // few bases of each read.
  explicit ClipQuals(const ReadClip& clip) : quals_(clip.read->getQuals()), capped_(clip.mate ? &clip : nullptr) {}
  int32_t operator[](int32_t query) const {
    return capped_ ? ReadClip::getQual(*capped_, query) : quals_[query - offset_];
  }

 private:
  const uint8_t* quals_ = nullptr;
  int32_t offset_ = 0;
  const ReadClip* capped_ = nullptr;
};

// Asks for the cache line holding `p`.  Written as an instruction of its
// own: the compiler drops __builtin_prefetch from loops it finds otherwise
// empty.
inline void prefetchLine(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// A deep window's reads outgrow the core's cache, and the clips come
// sorted by start and name rather than in memory order: a walk over the
// clips asks for the lines of the reads a few clips ahead (their fields
// first, then their CIGAR and name, and with `bases` their bases and
// qualities; a walk that reads a few bases of each read does better
// without, the core having only so many lines in flight).
inline void prefetchAhead(const std::vector<ReadClip>& clips, size_t i, bool bases) {
  constexpr size_t kFields = 32, kData = 16;
  if (i + kFields < clips.size()) {
    const char* fields = reinterpret_cast<const char*>(clips[i + kFields].read);
    prefetchLine(fields);
    prefetchLine(fields + sizeof(Read) - 1);
  }
  if (i + kData >= clips.size()) return;
  const ReadClip& c = clips[i + kData];
  const Read& r = *c.read;
  if (r.cigar) prefetchLine(r.cigar);
  if (r.name) prefetchLine(r.name);
  if (!bases || c.eoff <= c.soff) return;
  for (int32_t q = std::max(c.soff, 0);; q += 64) {
    const int32_t at = std::min(q, c.eoff - 1);
    if (r.bases) prefetchLine(r.bases + at);
    if (r.quals) prefetchLine(r.quals + at);
    if (at == c.eoff - 1) break;
  }
}

// Asks for the base and quality of query offset `q` of the clip's read
// (clamped to the clip).
inline void prefetchQuery(const ReadClip& c, int32_t q) {
  if (c.eoff <= c.soff) return;
  q = std::clamp(q, c.soff, c.eoff - 1);
  const Read& r = *c.read;
  if (r.bases) prefetchLine(r.bases + q);
  if (r.quals) prefetchLine(r.quals + q);
}

// How a deletion is read: for the sites, every deleted position holds the
// empty allele unless an insertion just claimed it; for the scaffolds, a
// deletion marks positions only after an allele the read showed.
enum class DeletionRule { kSites, kScaffolds };

// Every position's allele is wanted.
struct AllPositions {
  Locus operator()(Locus p) const { return p; }
};

// Walks the clip over [max(sloc, start), min(eloc, stop)).  emit(pos,
// allele) receives each finished allele as a string_view valid during the
// call; softClip(walker) each soft clip reported (only asked for with
// `withSoftClips`), returning false to end the walk.  wanted(p) is the first
// position from p on whose allele the caller wants (any value past the
// aligned run when none): inside a run of aligned bases the others are
// skipped, though alleles ending at a run's edges may still reach emit.
template <DeletionRule rule, typename Emit, typename SoftClip, typename Wanted = AllPositions>
void walkAlleles(const ReadClip& clip, Locus start, Locus stop, const ClipQuals& quals, int32_t minBaseQual,
                 bool withSoftClips, std::string& pending, Emit&& emit, SoftClip&& softClip,
                 Wanted&& wanted = Wanted()) {
  const Read& read = *clip.read;
  const char* bases = clip.read->getBases();
  const Locus from = std::max(clip.sloc, start), to = std::min(clip.eloc, stop);
  CigarWalker w;
  uint32_t mask = kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion;
  if (withSoftClips) mask |= kCigarKindSoftClip;
  CigarWalker::init(read, w, int32_t(from), int32_t(to), mask);
  // The allele waiting for its end: nearly always one aligned base, kept in
  // `base` so that the per-base loop never touches the string; `pending`
  // holds it once it grows (insertions, deletions).
  bool hasPending = false, single = false;
  char base = 0;
  Locus pendingPos = 0;
  pending.clear();
  auto flush = [&] {
    if (hasPending) emit(pendingPos, single ? std::string_view(&base, 1) : std::string_view(pending));
  };
  // From here on `pending` holds the allele.
  auto widen = [&] {
    if (single) pending.assign(1, base);
    single = false;
  };
  while (CigarWalker::next(read, w)) {
    if (w.kind == kCigarKindMatch) {
      Locus p = Locus(w.refBegin);
      int32_t q = w.queryBegin;
      const Locus end = std::min(Locus(w.refEnd), stop);
      if (p < end && hasPending && p == pendingPos) {
        // An insertion was just recorded here: the site's base ends it,
        // whatever its quality.
        widen();
        pending.push_back(bases[q]);
        ++p, ++q;
      }
      if (p < end) {
        // Past the first base the pending allele always lies behind, and
        // every base but the run's last is finished by the next one: those
        // go out at once, and the last waits (an insertion may follow).
        flush();
        for (Locus x = wanted(p); x < end - 1; x = wanted(x + 1)) {
          const int32_t qx = q + int32_t(x - p);
          if (quals[qx] <= minBaseQual) continue;
          base = bases[qx];
          emit(x, std::string_view(&base, 1));
        }
        const int32_t last = q + int32_t(end - 1 - p);
        hasPending = quals[last] > minBaseQual;
        single = true;
        pendingPos = end - 1;
        base = bases[last];
      }
    } else if (w.kind == kCigarKindInsertion) {
      const Locus r = Locus(w.refBegin);
      if (r >= stop) break;
      if (!(hasPending && r == pendingPos)) {
        flush();
        hasPending = true;
        single = false;
        pendingPos = r;
        pending.clear();
      }
      widen();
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
        single = false;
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

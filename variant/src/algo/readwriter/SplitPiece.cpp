/*
 * Cuts reads into pieces at their N operators and hard clips a piece to a keep window. Each new
 * record is built from the old one's fields, a rebuilt CIGAR, and a slice of its bases and
 * per-base tags. splitRead walks the CIGAR once and hands each section that overlaps the window to
 * makeSectionRead. That function turns the rest of the read into hard clips, merges D and N next
 * to those clips through foldHardClipNeighbours, and builds the record with makePieceRead.
 * SplitPiece::apply later calls hardClipToWindow and swaps the piece's read for the clipped one,
 * and editDistance recomputes NM for a piece against reference bases.
 */
#include "algo/readwriter/SplitPiece.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "algo/readwriter/OverhangFixer.h"
#include "base/error.h"

namespace {

// CIGAR words use the BAM packing: the operator sits in the low 4 bits and the length in the upper
// 28.
uint32_t opOf(uint32_t word) { return word & 0xF; }
int32_t lengthOf(uint32_t word) { return int32_t(word >> 4); }
uint32_t cigarWordOf(int32_t length, uint32_t op) { return uint32_t(length) << 4 | op; }

// Leading and trailing soft-clip lengths, hard clips passed over; a soft
// clip that is both the first and the last clip counts only as leading.
void softClips(const Read& r, int32_t* leading, int32_t* trailing) {
  *leading = *trailing = 0;
  int32_t i = 0;
  while (i < r.nCigar && opOf(r.cigarWord(i)) == kCigarH) ++i;
  for (; i < r.nCigar && opOf(r.cigarWord(i)) == kCigarS; ++i) *leading += lengthOf(r.cigarWord(i));
  const int32_t afterLeading = i;
  int32_t j = r.nCigar - 1;
  while (j >= afterLeading && opOf(r.cigarWord(j)) == kCigarH) --j;
  for (; j >= afterLeading && opOf(r.cigarWord(j)) == kCigarS; --j) *trailing += lengthOf(r.cigarWord(j));
}

int32_t referenceLength(const Read& r, int32_t first, int32_t last) {
  int32_t n = 0;
  for (int32_t i = first; i < last; ++i) {
    if (cigarConsumesReference(opOf(r.cigarWord(i)))) n += lengthOf(r.cigarWord(i));
  }
  return n;
}

int32_t queryLength(const Read& r, int32_t first, int32_t last) {
  int32_t n = 0;
  for (int32_t i = first; i < last; ++i) {
    if (cigarConsumesQuery(opOf(r.cigarWord(i)))) n += lengthOf(r.cigarWord(i));
  }
  return n;
}

int32_t referenceLength(const std::vector<uint32_t>& cigar) {
  int32_t n = 0;
  for (uint32_t w : cigar) {
    if (cigarConsumesReference(opOf(w))) n += lengthOf(w);
  }
  return n;
}

// H and S bases before the first aligned operator.
int32_t frontClipLength(const uint32_t* words, int32_t count) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t op = opOf(words[i]);
    if (op != kCigarH && op != kCigarS) break;
    n += lengthOf(words[i]);
  }
  return n;
}

// Every piece records whether its source read carried NM, whether it goes to the fixer or to the
// queue.
void addPiece(SplitPiece piece, bool hadEditDistance, std::deque<SplitPiece>& queue, OverhangFixer* fixer) {
  piece.hadEditDistance = hadEditDistance;
  if (fixer) fixer->addPiece(piece);
  else queue.push_back(piece);
}

}  // namespace

SplitPiece SplitPiece::of(BAMRead* read, bool owned) {
  SplitPiece p;
  p.read = read;
  p.owned = owned;
  int32_t leading, trailing;
  softClips(*read, &leading, &trailing);
  // Soft clips widen the span outward, and keepStart is clamped at 0: pos 3 with a leading 5S
  // gives softStart -2 and keepStart 0, a case hardClipToWindow treats as cutting nothing.
  p.softStart = read->pos - leading;
  p.softEnd = read->end + trailing;
  p.keepStart = std::max(p.softStart, 0);
  p.keepEnd = p.softEnd;
  p.readLength = read->len;
  return p;
}

void SplitPiece::apply(SplitPiece& piece) {
  BAMRead* r = hardClipToWindow(piece);
  if (r == piece.read) return;
  // NM is looked up before the old read may be deleted, and a piece clipped again keeps the flag
  // from its earlier source.
  const bool hadEditDistance = piece.hadEditDistance || BamRecord::findAux(&piece.read->bam, "NM");
  if (piece.owned) delete piece.read;
  piece = of(r, true);
  piece.hadEditDistance = hadEditDistance;
}

void splitRead(BAMRead& read, std::deque<SplitPiece>& queue, int32_t windowStart, int32_t windowEnd,
               OverhangFixer* fixer) {
  const bool hasNM = BamRecord::findAux(&read.bam, "NM") != nullptr;
  // p is the reference position reached, s the start of the current section, and h the index of
  // the last N seen, or -1 before any.
  int32_t p = read.pos, s = read.pos, h = -1;
  for (int32_t t = 0; t < read.nCigar; ++t) {
    const uint32_t w = read.cigarWord(t);
    if (opOf(w) != kCigarN) {
      if (cigarConsumesReference(opOf(w))) p += lengthOf(w);
      continue;
    }
    // For 10M50N20M at 100, the N closes section [100,110), which is operator 0, and records
    // splice [110,160); the final section [160,180) is operator 2.
    if (s < windowEnd && p > windowStart) addPiece(SplitPiece::of(makeSectionRead(read, h + 1, t), true), hasNM, queue, fixer);
    const Splice splice{p, p + lengthOf(w)};
    if (fixer && splice.end > windowStart && splice.start < windowEnd) fixer->addSplice(splice);
    h = t;
    s = p = splice.end;
  }
  // Without an N, the read itself is borrowed rather than rebuilt, and it is queued whatever the
  // window.
  if (h < 0) {
    addPiece(SplitPiece::of(&read, false), hasNM, queue, fixer);
  } else if (s < windowEnd && p > windowStart) {
    addPiece(SplitPiece::of(makeSectionRead(read, h + 1, read.nCigar), true), hasNM, queue, fixer);
  }
}

BAMRead* makeSectionRead(BAMRead& read, int32_t first, int32_t last) {
  // secStart and secEnd are the section's reference bounds, and queryOffset is the query bases
  // before it, soft clips included because S consumes query.
  const int32_t secStart = read.pos + referenceLength(read, 0, first);
  const int32_t secEnd = read.pos + referenceLength(read, 0, last);
  const int32_t queryOffset = queryLength(read, 0, first);
  const int32_t sectionQuery = queryLength(read, first, last);
  int32_t leading, trailing;
  softClips(read, &leading, &trailing);

  std::vector<uint32_t> cigar;
  cigar.reserve(size_t(last - first + 2));
  // The leading H stands for the soft clip plus every reference position before the section,
  // introns included; the first section keeps the read's own leading operators instead.
  if (first > 0 && leading + secStart - read.pos > 0) cigar.push_back(cigarWordOf(leading + secStart - read.pos, kCigarH));
  for (int32_t i = first; i < last; ++i) cigar.push_back(read.cigarWord(i));
  // The trailing H covers the reference positions after secEnd plus the trailing soft clip.
  if (last < read.nCigar - 1 && trailing + read.end - secEnd > 0)
    cigar.push_back(cigarWordOf(trailing + read.end - secEnd, kCigarH));
  const int32_t folded = foldHardClipNeighbours(cigar);
  // Deletions or introns merged into the leading H no longer sit in the CIGAR, so the start moves
  // right by their length.
  return makePieceRead(read, secStart + folded, cigar, queryOffset, sectionQuery);
}

// For example, 30H5D10M becomes 35H10M and the function returns 5.
int32_t foldHardClipNeighbours(std::vector<uint32_t>& cigar) {
  auto foldable = [](uint32_t w) { return opOf(w) == kCigarD || opOf(w) == kCigarN; };
  int32_t folded = 0;
  if (cigar.size() >= 2 && opOf(cigar.front()) == kCigarH) {
    size_t k = 1;
    while (k < cigar.size() && foldable(cigar[k])) folded += lengthOf(cigar[k++]);
    cigar[0] = cigarWordOf(lengthOf(cigar[0]) + folded, kCigarH);
    cigar.erase(cigar.begin() + 1, cigar.begin() + long(k));
  }
  if (cigar.size() >= 2 && opOf(cigar.back()) == kCigarH) {
    size_t k = cigar.size() - 1;
    int32_t tail = 0;
    while (k > 0 && foldable(cigar[k - 1])) tail += lengthOf(cigar[--k]);
    cigar.back() = cigarWordOf(lengthOf(cigar.back()) + tail, kCigarH);
    // Only the leading amount is returned, since a trailing merge changes no start.
    cigar.erase(cigar.begin() + long(k), cigar.end() - 1);
  }
  return folded;
}

BAMRead* makePieceRead(BAMRead& read, int32_t position, const std::vector<uint32_t>& cigar, int32_t queryOffset,
                       int32_t queryLength) {
  const BamRecord& in = read.bam;
  uint8_t* aux = in.aux();
  int32_t auxSize = int32_t(in.dataEnd() - aux);
  int32_t trimmedSize = auxSize;
  // Per-base tags are trimmed by the query bases dropped at each end; a result equal to aux means
  // nothing was cut and nothing is freed, otherwise the new buffer is released with free.
  uint8_t* trimmed = trimBaseQualityTags(aux, auxSize, trimmedSize, queryOffset, read.len - queryOffset - queryLength);
  std::unique_ptr<uint8_t, decltype(&std::free)> owner(trimmed == aux ? nullptr : trimmed, &std::free);

  // Both guards release their memory on every exit, including the bad_alloc thrown when set fails.
  std::unique_ptr<BamRecord, decltype(&BamRecord::destroy)> rec(BamRecord::create(), &BamRecord::destroy);
  const char* bases = read.getBases();
  const int32_t end = position + referenceLength(cigar);
  if (BamRecord::set(rec.get(), read.name, int32_t(std::strlen(read.name)), read.flag, read.tid, position, end,
                     read.mapq, int32_t(cigar.size()), cigar.data(), read.mtid, read.mpos, read.isize, queryLength,
                     bases + queryOffset, read.quals + queryOffset, trimmedSize, trimmed) < 0)
    throw std::bad_alloc();
  // The whole read's edit distance and mismatch string describe an
  // alignment the piece no longer has.
  for (const char* tag : {"MD", "NM"}) {
    if (uint8_t* field = BamRecord::findAux(rec.get(), tag)) BamRecord::removeAux(rec.get(), field);
  }
  // end comes from the new CIGAR's reference length.
  rec->end = end;
  return new BAMRead(*rec, read.readGroup, 0);
}

BAMRead* hardClipToWindow(const SplitPiece& piece) {
  BAMRead& read = *piece.read;
  // fromStart marks a keepStart raised to 0 only by the clamp in SplitPiece::of, so nothing is cut
  // at the front.
  const bool fromStart = piece.keepStart == 0 && piece.softStart < 0;
  if (piece.keepEnd == piece.softEnd && (piece.keepStart == piece.softStart || fromStart)) return piece.read;
  if (piece.keepStart >= piece.keepEnd) return piece.read;
  // g and e are the amounts cut at each end, and limit is the point in the operator walk past
  // which everything is cut.
  const int32_t g = fromStart ? 0 : piece.keepStart - piece.softStart;
  const int32_t e = piece.softEnd - piece.keepEnd;
  const int32_t limit = piece.readLength - e;

  const int32_t n = read.nCigar;
  int32_t leadH = n > 0 && opOf(read.cigarWord(0)) == kCigarH ? lengthOf(read.cigarWord(0)) : 0;
  int32_t trailH = n > 1 && opOf(read.cigarWord(n - 1)) == kCigarH ? lengthOf(read.cigarWord(n - 1)) : 0;
  leadH += g;
  trailH += e;

  std::vector<uint32_t> body;
  body.reserve(size_t(n));
  // t sums the lengths of all operators other than H, D and P, and each such operator keeps only
  // its overlap with [g, limit). m collects the non-N lengths below g and becomes the query
  // offset.
  int32_t t = 0, m = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t w = read.cigarWord(i);
    const uint32_t op = opOf(w);
    const int32_t len = lengthOf(w);
    if (op == kCigarH) continue;
    if (op == kCigarD || op == kCigarP) {
      if (g <= t && t < limit) body.push_back(w);
      // A deletion cut away still counts in the clipped reference span.
      if (op == kCigarD && t < g) leadH += len;
      else if (op == kCigarD && t >= limit) trailH += len;
      continue;
    }
    const int32_t from = std::max(t, g), to = std::min(t + len, limit);
    if (to > from) body.push_back(cigarWordOf(to - from, op));
    if (op != kCigarN) {
      if (t + len <= g) m += len;
      else if (t < g) m += g - t;
    }
    if (op == kCigarI) {
      // Inserted bases have no reference length: the clip shrinks by them.
      const int32_t below = std::max(0, std::min(t + len, g) - t);
      if (below > 0) leadH -= below;
      else trailH -= std::max(0, t + len - std::max(t, limit));
    }
    t += len;
  }
  std::vector<uint32_t> cigar;
  cigar.reserve(body.size() + 2);
  if (leadH > 0) cigar.push_back(cigarWordOf(leadH, kCigarH));
  cigar.insert(cigar.end(), body.begin(), body.end());
  if (trailH > 0) cigar.push_back(cigarWordOf(trailH, kCigarH));
  (void)foldHardClipNeighbours(cigar);

  // For 20M at 100 with keepStart 103: g=3, the cigar is 3H17M, m=3, position is 100+3-0=103 and
  // bases [3,20) are kept. For 5S20M with keepStart 98 the cut stays inside the soft clip, giving
  // 3H2S20M with position 100 unchanged.
  int32_t position = read.pos;
  if (m > 0) {
    std::vector<uint32_t> old(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) old[size_t(i)] = read.cigarWord(i);
    position = read.pos + frontClipLength(cigar.data(), int32_t(cigar.size())) - frontClipLength(old.data(), n);
  }
  return makePieceRead(read, position, cigar, m, limit - g);
}

int32_t editDistance(Read& read, const char* ref, int32_t refStart, int32_t refEnd) {
  // The result is -1 when the read's span is not within the given reference bases, so no index
  // runs past ref.
  if (read.pos < refStart || read.end > refEnd) return -1;
  const char* bases = read.getBases();
  int32_t distance = 0, r = read.pos - refStart, q = 0;
  for (int32_t i = 0; i < read.nCigar; ++i) {
    const uint32_t op = opOf(read.cigarWord(i));
    const int32_t len = lengthOf(read.cigarWord(i));
    switch (op) {
      case kCigarM:
      case kCigarEq:
      case kCigarX:
        for (int32_t k = 0; k < len; ++k) distance += (bases[q + k] & ~0x20) != ref[r + k];
        q += len;
        r += len;
        break;
      case kCigarI: distance += len, q += len; break;
      case kCigarD: distance += len, r += len; break;
      case kCigarS: q += len; break;
      case kCigarN: r += len; break;
      default: break;
    }
  }
  return distance;
}

#include "readdata/filter/ReadClip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "readdata/read/CigarWalker.h"

namespace {

inline uint32_t opOf(uint32_t w) { return w & 0xF; }
inline int64_t lenOf(uint32_t w) { return int64_t(w >> 4); }
inline bool isMatch(uint32_t op) { return op == kCigarM || op == kCigarEq || op == kCigarX; }

// A place in a CIGAR walk: element index, and the reference position and
// query offset where that element starts.
struct Cursor {
  int32_t index = 0;
  int64_t ref = 0;
  int64_t query = 0;
};

// Query offset at reference distance x from the cursor's element start.
// The start walk stops at an insertion found at x = 0 (it belongs to the
// clip); the end walk passes over every insertion.  `stoppedAt` receives
// the index of the element where the answer was found (nCigar when past
// the end); the cursor is left at that element's start.
int64_t queryAt(const Read& r, Cursor& c, int64_t x, bool endWalk, int32_t* stoppedAt) {
  for (; c.index < r.nCigar; ++c.index) {
    const uint32_t w = r.cigarWord(c.index), op = opOf(w);
    const int64_t l = lenOf(w);
    if (isMatch(op)) {
      if (x < l) break;
      c.ref += l, c.query += l, x -= l;
    } else if (op == kCigarI) {
      if (!endWalk && x == 0) break;
      c.query += l;
    } else if (op == kCigarD || op == kCigarN) {
      if (x < l) break;
      c.ref += l, x -= l;
    } else if (op == kCigarS) {
      c.query += l;
    }
  }
  *stoppedAt = c.index;
  if (c.index < r.nCigar && isMatch(opOf(r.cigarWord(c.index)))) return c.query + x;
  if (c.index < r.nCigar) return c.query;  // I at x = 0, or inside D / N
  return c.query + x;
}

// Reference position of query offset q, walking from the cursor.  An I or
// S holding the offset gives its own position; `deletionWithNothingLeft`
// makes a D reached exactly at the offset give its position (for ends).
int64_t refAt(const Read& r, Cursor c, int64_t q, bool deletionWithNothingLeft) {
  int64_t remaining = q - c.query;
  for (; c.index < r.nCigar; ++c.index) {
    const uint32_t w = r.cigarWord(c.index), op = opOf(w);
    const int64_t l = lenOf(w);
    if (isMatch(op)) {
      if (remaining < l) return c.ref + remaining;
      c.ref += l, remaining -= l;
    } else if (op == kCigarI || op == kCigarS) {
      if (remaining < l) return c.ref;
      remaining -= l;
    } else if (op == kCigarD) {
      if (deletionWithNothingLeft && remaining == 0) return c.ref;
      c.ref += l;
    } else if (op == kCigarN) {
      c.ref += l;
    }
  }
  return c.ref + remaining;
}

// Leading soft clips (hard clips passed over).
int64_t leadingSoftClip(const Read& r, int32_t* lastLeading) {
  int64_t n = 0;
  *lastLeading = -1;
  for (int32_t i = 0; i < r.nCigar; ++i) {
    const uint32_t op = opOf(r.cigarWord(i));
    if (op == kCigarS) n += lenOf(r.cigarWord(i)), *lastLeading = i;
    else if (op != kCigarH) break;
  }
  return n;
}

// Trailing soft clips, walking back no further than `stopAfter`.
int64_t trailingSoftClip(const Read& r, int32_t stopAfter) {
  int64_t n = 0;
  for (int32_t i = r.nCigar - 1; i > stopAfter; --i) {
    const uint32_t op = opOf(r.cigarWord(i));
    if (op == kCigarS) n += lenOf(r.cigarWord(i));
    else if (op != kCigarH) break;
  }
  return n;
}

// us, ue and qclip of a read.
struct Unclipped {
  int64_t us, ue, qclip;
};

Unclipped unclipped(const Read& r, bool trailingStopsAtLeading) {
  int32_t lastLeading;
  const int64_t lead = leadingSoftClip(r, &lastLeading);
  const int64_t trail = trailingSoftClip(r, trailingStopsAtLeading ? lastLeading : -1);
  const int64_t us = int64_t(r.pos) - lead;
  return {std::max<int64_t>(us, 0), int64_t(r.end) + trail, us < 0 ? -us : 0};
}

void setCaps(ReadClip& c, uint8_t agree, uint8_t disagree, uint8_t indel) {
  c.capAgree = agree;
  c.capDisagree = disagree;
  c.capIndel = indel;
}

// The end walk's reference end pulled back so that a clip never ends with
// a deletion.
int64_t pulledBackEnd(const Read& r, int64_t end, int32_t stoppedAt, const Cursor& c) {
  if (stoppedAt >= r.nCigar) return end;
  if (opOf(r.cigarWord(stoppedAt)) == kCigarD) return c.ref;
  if (end == c.ref && stoppedAt > 0 && opOf(r.cigarWord(stoppedAt - 1)) == kCigarD)
    return end - lenOf(r.cigarWord(stoppedAt - 1));
  return end;
}

// True for a read whose mate is mapped on the other strand with a known
// template length.
bool facingMates(const Read& r) {
  return r.isize != 0 && (r.flag & 0xD) == 1 && bool(r.flag & 0x10) != bool(r.flag & 0x20);
}

// Cap for base i of `clip`'s read facing the mate's base j.
uint8_t capFor(const ReadClip& clip, int32_t i, int32_t j) {
  const char* mine = clip.read->getBases();
  const char* theirs = clip.mate->read->getBases();
  return mine[i] == theirs[j] ? clip.capAgree : clip.capDisagree;
}

// The k range of the overlap that lies inside both clips.
bool overlapRange(const ReadClip& c, int32_t* from, int32_t* to) {
  if (!c.mate) return false;
  const ReadClip& m = *c.mate;
  int32_t lo = 0, hi = c.mateLength;
  lo = std::max({lo, -c.mateOffset, -m.mateOffset});
  hi = std::min({hi, c.eoff - c.soff - c.mateOffset, m.eoff - m.soff - m.mateOffset});
  *from = lo;
  *to = hi;
  return lo < hi;
}

const char* indelQuals(char* buffer, const ReadClip& clip, const char* text) {
  const int32_t n = clip.eoff - clip.soff;
  const char* out;
  if (text) {
    out = text + clip.soff;
  } else {
    std::memset(buffer, 'N', size_t(std::max(n, 0)));
    out = buffer;
  }
  int32_t from, to;
  if (clip.capIndel <= 221 && overlapRange(clip, &from, &to)) {
    if (out != buffer) {
      std::memcpy(buffer, out, size_t(n));
      out = buffer;
    }
    const unsigned char cap = static_cast<unsigned char>(clip.capIndel + 33);
    for (int32_t k = from; k < to; ++k) {
      auto& q = reinterpret_cast<unsigned char&>(buffer[clip.mateOffset + k]);
      q = std::min(q, cap);
    }
  }
  return out;
}

// Asks for the lines of a read's fields (at depth the reads a walk visits
// in sorted order are scattered beyond the core's cache).
inline void prefetchFields(const Read* r) {
  __builtin_prefetch(r);
  __builtin_prefetch(reinterpret_cast<const char*>(r) + sizeof(Read) - 1);
}

struct NameHash {
  size_t operator()(std::string_view s) const {
    size_t h = 0;
    for (char c : s) h = h * 131 + size_t(int64_t(static_cast<signed char>(c)));
    return h;
  }
};
using NameTable = std::unordered_map<std::string_view, int32_t, NameHash>;

}  // namespace

// ------------------------------------------------------------- cutting

bool ReadClip::initWindow(Read* read, uint32_t beg, uint32_t end, ReadClip& clip) {
  const Read& r = *read;
  int64_t rb = std::max(beg, uint32_t(r.pos)), re = std::min(end, uint32_t(r.end));
  if (re <= rb) return false;
  Cursor c{0, r.pos, 0};
  int64_t soff = 0;
  if (uint32_t(r.pos) < beg) {
    int32_t at;
    soff = queryAt(r, c, rb - r.pos, false, &at);
    // A window starting in a deletion starts after it.
    if (at < r.nCigar && opOf(r.cigarWord(at)) == kCigarD) rb = c.ref + lenOf(r.cigarWord(at));
    if (re <= rb) return false;
  }
  int32_t at;
  Cursor e = c;
  int64_t eoff = queryAt(r, e, re - e.ref, true, &at);
  // A read whose end was set one past a CIGAR without reference length
  // gains no bases past its CIGAR.
  if (at == r.nCigar && e.query <= r.len) eoff = std::min<int64_t>(eoff, r.len);
  if (eoff > r.len) return skipCigarPastBases(r);
  clip.read = read;
  clip.soff = int32_t(soff);
  clip.eoff = int32_t(eoff);
  clip.sloc = uint32_t(rb);
  clip.eloc = uint32_t(pulledBackEnd(r, re, at, e));
  clip.mate = nullptr;
  clip.mateOffset = clip.mateLength = 0;
  clip.alignStart = r.pos;
  clip.alignEnd = r.end;
  setCaps(clip, 20, 0, 255);
  return true;
}

bool ReadClip::initTrimmed(Read* read, uint32_t beg, uint32_t end, int32_t minQual, ReadClip& clip,
                           int32_t flags) {
  const Read& r = *read;
  int64_t qb = r.len, qe = 0;
  for (int32_t i = 0; i < r.len; ++i)
    if (r.quals[i] >= minQual) {
      qb = std::min<int64_t>(qb, i);
      qe = i + 1;
    }
  if (qe <= qb) return false;
  Unclipped u = unclipped(r, true);
  qb = std::max(qb, u.qclip);
  int64_t astart = r.pos, aend = r.end;
  if (!(flags & kClipNoShift) && u.us + qe < r.pos) {
    // Every kept base lies in the leading clip: place them so that they end
    // where the alignment starts.
    const int64_t d = r.pos - u.us - qe;
    astart += d, aend += d, u.us += d, u.ue += d;
  }
  const bool reverse = r.isReverse();
  const bool fragmentKnown =
      facingMates(r) && (reverse ? int64_t(r.mpos) + 1 < r.end : int64_t(r.pos) <= int64_t(r.mpos) + r.isize);
  int64_t start, stop;
  if (!(flags & kClipAlignedOnly) && (!(flags & kClipFragmentEnd) || fragmentKnown))
    start = u.us, stop = u.ue;
  else
    start = astart, stop = aend;
  if ((flags & kClipFragmentEnd) && fragmentKnown) {
    if (!reverse) stop = std::min<int64_t>(stop, start + std::llabs(int64_t(r.isize)));
    else start = std::max<int64_t>(start, r.mpos);
  }
  start = std::max<int64_t>(start, beg);
  stop = std::min<int64_t>(stop, end);
  if (stop <= start) return false;

  Cursor c{0, astart, 0};
  int64_t qs;
  if (start <= astart) {
    qs = start - u.us;
  } else if (start >= aend) {
    qs = r.len - (u.ue - start);
  } else {
    int32_t at;
    qs = queryAt(r, c, start - astart, false, &at);
    if (at < r.nCigar && opOf(r.cigarWord(at)) == kCigarD) start = c.ref + lenOf(r.cigarWord(at));
  }
  if (qs < qb) {
    qs = qb;
    if (u.us + qb <= astart) start = u.us + qb;
    else if (u.ue + qb < aend + r.len) start = refAt(r, c.query <= qb ? c : Cursor{0, astart, 0}, qb, false);
    else start = u.ue + qb - r.len;
  }
  if (stop <= start) return false;

  int64_t qt, refEnd = stop;
  if (stop <= astart) {
    qt = stop - u.us;
  } else if (stop >= aend) {
    qt = stop + r.len - u.ue;
  } else {
    Cursor e = c;
    if (e.ref > stop) e = Cursor{0, astart, 0};
    int32_t at;
    qt = queryAt(r, e, stop - e.ref, true, &at);
    refEnd = pulledBackEnd(r, stop, at, e);
  }
  if (qe < qt) {
    qt = qe;
    if (u.us + qe <= astart) refEnd = u.us + qe;
    else if (u.ue + qe < aend + r.len) refEnd = refAt(r, c.query <= qe ? c : Cursor{0, astart, 0}, qe, true);
    else refEnd = u.ue + qe - r.len;
  }
  if (qt <= qs) return false;
  if (qt > r.len || qs < 0) return skipCigarPastBases(r);
  clip.read = read;
  clip.soff = int32_t(qs);
  clip.eoff = int32_t(qt);
  clip.sloc = uint32_t(start);
  clip.eloc = uint32_t(refEnd);
  clip.mate = nullptr;
  clip.mateOffset = clip.mateLength = 0;
  clip.alignStart = int32_t(astart);
  clip.alignEnd = int32_t(aend);
  setCaps(clip, 20, 0, 255);
  return true;
}

bool ReadClip::clipAtLocus(Read* read, uint32_t winBegU, uint32_t winEndU, uint32_t locusU,
                           int32_t radius, int32_t minQual, ReadClip& clip) {
  const Read& r = *read;
  const int64_t winBeg = winBegU, winEnd = winEndU, locus = locusU;
  Unclipped u = unclipped(r, false);
  int64_t us = u.us, ue = u.ue, qclip = u.qclip;
  int64_t clipStart = r.pos, clipEnd = r.end;
  // Bases past the mate's start (reverse) or the fragment end (forward) are
  // adaptor, not genome.
  if (facingMates(r)) {
    if (!r.isReverse()) {
      if (int64_t(r.pos) <= int64_t(r.mpos) + r.isize)
        clipEnd = std::min<int64_t>(r.pos + std::llabs(int64_t(r.isize)), r.end);
    } else if (int64_t(r.mpos) + 1 < r.end && r.pos < r.mpos) {
      qclip += r.mpos - us;
      us = r.mpos;
      clipStart = r.mpos;
    }
  }
  const int64_t ueff = clipEnd < r.end ? clipEnd : ue;
  const int64_t qlen = clipEnd < r.end ? r.len - (ue - clipEnd) : r.len;
  const Cursor first{0, r.pos, 0};

  int64_t qE, uEnd, aEnd;
  if (us + 1 < winEnd && winEnd < qlen - qclip + us) {
    qE = winEnd - us + qclip;
    uEnd = aEnd = winEnd;
    if (qclip + clipStart < qE + winBeg) {
      if (qE + ueff <= qlen + clipEnd) {
        uEnd = aEnd = refAt(r, first, qE, true);
      } else {
        uEnd = ueff - qlen + qE;
        aEnd = clipEnd;
      }
    }
  } else {
    qE = qlen;
    uEnd = ueff;
    aEnd = clipEnd;
  }

  int64_t qS, startRef;
  if (us + 1 < winBeg && winBeg < uEnd) {
    startRef = winBeg;
    if (winBeg < clipStart) {
      qS = qclip + winBeg - us;
    } else {
      if (aEnd <= winBeg) return false;
      clipStart = winBeg;
      Cursor c = first;
      int32_t at;
      qS = queryAt(r, c, winBeg - r.pos, true, &at);
    }
  } else {
    qS = qclip;
    startRef = us;
  }

  // Quality trim: keep bases strictly above minQual.
  qS = std::max<int64_t>(qS, 0);
  qE = std::min<int64_t>(qE, r.len);
  int64_t qS2 = qS;
  while (qS2 < qE && r.quals[qS2] <= minQual) ++qS2;
  int64_t qE2 = qE;
  while (qE2 > qS2 && r.quals[qE2 - 1] <= minQual) --qE2;
  if (qE2 <= qS2) return false;

  int64_t S1, S2;
  if (qS2 + startRef < qS + clipStart) {
    S1 = startRef - qS + qS2;
    S2 = clipStart;
  } else if (qE + aEnd <= qS2 + uEnd) {
    S1 = S2 = qS2 - qE + uEnd;
  } else {
    S1 = S2 = refAt(r, first, qS2, false);
  }
  int64_t E1, E2;
  if (S2 + qS2 < S1 + qE2) {
    if (aEnd < uEnd - (qE - qE2)) {
      E1 = aEnd;
      E2 = uEnd - (qE - qE2);
    } else {
      E1 = E2 = refAt(r, first, qE2, true);
    }
  } else {
    E1 = E2 = S1 + (qE2 - qS2);
  }
  if (E1 <= S2) S2 = E1 = E2;

  int64_t start, stop, soff, eoff;
  if ((S2 >= locus - radius && S2 <= locus + 1) || (E1 > locus && E1 <= locus + 1 + radius)) {
    // The locus is near where the aligned part begins or ends: the clipped
    // bases there may carry the evidence.
    start = S1, stop = E2, soff = qS2, eoff = qE2;
  } else {
    start = S2, stop = E1, soff = qS2 + (S2 - S1), eoff = qE2 + (E1 - E2);
  }
  if (eoff <= soff) return false;
  if (eoff > r.len || soff < 0) return skipCigarPastBases(r);

  const int64_t pad = std::llabs(int64_t(radius));
  int64_t sloc = std::max<int64_t>(start - pad, 0);
  int64_t eloc = stop + pad;
  // A leading or trailing insertion reaches past the aligned part.
  auto insertionAt = [&](bool leading) -> int64_t {
    for (int32_t k = 0; k < r.nCigar; ++k) {
      const uint32_t w = r.cigarWord(leading ? k : r.nCigar - 1 - k), op = opOf(w);
      if (op == kCigarS || op == kCigarH) continue;
      return op == kCigarI ? lenOf(w) : 0;
    }
    return 0;
  };
  if (S1 == r.pos) sloc = std::max<int64_t>(sloc - insertionAt(true), 0);
  if (E2 == r.end) eloc += insertionAt(false);

  clip.read = read;
  clip.soff = int32_t(soff);
  clip.eoff = int32_t(eoff);
  clip.sloc = uint32_t(sloc);
  clip.eloc = uint32_t(eloc);
  clip.mate = nullptr;
  return true;
}

// -------------------------------------------------------------- mates

bool ReadClip::setMateOverlap(ReadClip& a, ReadClip& b, uint8_t capAgree, uint8_t capDisagree,
                              uint8_t capIndel) {
  if (!(a.sloc < b.eloc && b.sloc < a.eloc)) return false;
  ReadClip& f = b.sloc < a.sloc ? b : a;
  ReadClip& g = &f == &a ? b : a;
  int64_t o;
  if (g.sloc == f.sloc) {
    o = 0;
  } else if (int64_t(g.sloc) <= f.alignStart) {
    o = int64_t(g.sloc) - f.sloc;
  } else if (int64_t(g.sloc) >= f.alignEnd) {
    o = (int64_t(g.sloc) - f.eloc) + f.eoff - f.soff;
  } else {
    Cursor c{0, f.alignStart, 0};
    int32_t at;
    o = queryAt(*f.read, c, int64_t(g.sloc) - f.alignStart, true, &at) - f.soff;
  }
  const int64_t n = std::min<int64_t>(f.eoff - f.soff - o, g.eoff - g.soff);
  f.mate = &g;
  f.mateOffset = int32_t(o);
  f.mateLength = int32_t(n);
  g.mate = &f;
  g.mateOffset = 0;
  g.mateLength = int32_t(n);
  setCaps(f, capAgree, capDisagree, capIndel);
  setCaps(g, capAgree, capDisagree, capIndel);
  return true;
}

bool ReadClip::setMateOverlapByAlignment(ReadClip& a, ReadClip& b, uint8_t capAgree,
                                         uint8_t capDisagree, uint8_t capIndel) {
  const Read& ra = *a.read;
  const Read& rb = *b.read;
  if (!(uint32_t(ra.pos) < uint32_t(rb.end) && uint32_t(rb.pos) < uint32_t(ra.end))) return false;
  const int32_t from = std::max(ra.pos, rb.pos);
  auto interval = [from](const Read& r, int32_t* l, int32_t* t) {
    if (!getAlignment(r, from, r.end, l, t)) return false;
    if (*t == r.len && r.nCigar && opOf(r.cigarWord(r.nCigar - 1)) == kCigarS)
      *t -= int32_t(lenOf(r.cigarWord(r.nCigar - 1)));
    return true;
  };
  int32_t la, ta, lb, tb;
  if (!interval(ra, &la, &ta) || !interval(rb, &lb, &tb)) return false;
  const int32_t shortfall = std::max({0, a.soff - la, b.soff - lb});
  la += shortfall;
  lb += shortfall;
  const int32_t n = std::min(std::min(ta, a.eoff) - la, std::min(tb, b.eoff) - lb);
  if (n <= 0) return false;
  a.mateOffset = la - a.soff;
  b.mateOffset = lb - b.soff;
  a.mateLength = b.mateLength = n;
  a.mate = &b;
  b.mate = &a;
  setCaps(a, capAgree, capDisagree, capIndel);
  setCaps(b, capAgree, capDisagree, capIndel);
  return true;
}

// ------------------------------------------------------ quality views

const uint8_t* ReadClip::getQuals(uint8_t* buffer, const ReadClip& clip) {
  const uint8_t* quals = clip.read->getQuals() + clip.soff;
  int32_t from, to;
  if (!clip.mate) return quals;
  std::memcpy(buffer, quals, size_t(std::max(clip.eoff - clip.soff, 0)));
  // Offsets of a malformed pairing that would fall outside either clip are
  // left alone rather than written past the buffer.
  if (overlapRange(clip, &from, &to)) {
    const ReadClip& m = *clip.mate;
    for (int32_t k = from; k < to; ++k) {
      uint8_t& q = buffer[clip.mateOffset + k];
      q = std::min(q, capFor(clip, clip.soff + clip.mateOffset + k, m.soff + m.mateOffset + k));
    }
  }
  return buffer;
}

int ReadClip::getQual(const ReadClip& clip, int32_t i) {
  const int q = clip.read->getQuals()[i];
  if (!clip.mate) return q;
  const int32_t k = i - clip.soff - clip.mateOffset;
  int32_t from, to;
  if (!overlapRange(clip, &from, &to) || k < from || k >= to) return q;
  const ReadClip& m = *clip.mate;
  return std::min<int>(q, capFor(clip, i, m.soff + m.mateOffset + k));
}

const char* ReadClip::getInsertionQuals(char* buffer, const ReadClip& clip) {
  return indelQuals(buffer, clip, clip.read->getInsertionQuals());
}

const char* ReadClip::getDeletionQuals(char* buffer, const ReadClip& clip) {
  return indelQuals(buffer, clip, clip.read->getDeletionQuals());
}

bool ReadClip::less(const ReadClip& a, const ReadClip& b) {
  if (a.sloc != b.sloc) return a.sloc < b.sloc;
  return Read::compare(*a.read, *b.read) < 0;
}

// -------------------------------------------------------- collections

// At depth a comparison sort costs more than the cutting: every read that
// starts before the window shares sloc there, thousands of them, and each
// of their comparisons reads two names scattered over the window's reads.
// So clips go into one bucket per sloc (in their order) and only a bucket is
// sorted, on keys of its own: the strand, then the 15 name bytes that follow
// the prefix all its names share (names of one run share most of theirs),
// then the names copied side by side, the read order, and the bucket order
// for a tie.
void sortReadClips(std::vector<ReadClip>& clips) {
  const size_t n = clips.size();
  uint32_t lo = UINT32_MAX, hi = 0;
  for (const ReadClip& c : clips) {
    lo = std::min(lo, c.sloc);
    hi = std::max(hi, c.sloc);
  }
  // Few clips, or starts too far apart for a table of them.
  if (n < 64 || uint64_t(hi - lo) > 4 * uint64_t(n) + 4096) {
    std::stable_sort(clips.begin(), clips.end(), ReadClip::less);
    return;
  }
  std::vector<uint32_t> first(size_t(hi - lo) + 2, 0);
  for (const ReadClip& c : clips) ++first[c.sloc - lo + 1];
  for (size_t b = 1; b < first.size(); ++b) first[b] += first[b - 1];
  std::vector<uint32_t> order(n);
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (uint32_t i = 0; i < uint32_t(n); ++i) order[next[clips[i].sloc - lo]++] = i;
  }
  struct Key {
    uint64_t high, low;  // strand bit, then name bytes big-endian
    uint32_t name;       // offset in `names`
    uint32_t index;      // in `clips`
  };
  std::vector<Key> keys;
  std::string names;
  for (size_t b = 0; b + 1 < first.size(); ++b) {
    const uint32_t from = first[b], to = first[b + 1];
    if (to - from < 2) continue;
    names.clear();
    keys.clear();
    size_t shared = SIZE_MAX;
    for (uint32_t k = from; k < to; ++k) {
      if (k + 16 < n) prefetchFields(clips[order[k + 16]].read);
      if (k + 8 < n) __builtin_prefetch(clips[order[k + 8]].read->name);
      const uint32_t i = order[k];
      const char* name = clips[i].read->name;
      const size_t at = names.size(), length = std::strlen(name);
      names.append(name, length + 1);
      if (k > from) {
        const char* prior = names.data() + keys.back().name;
        size_t same = 0;
        const size_t most = std::min(shared, length);
        while (same < most && prior[same] == name[same]) ++same;
        shared = same;
      }
      keys.push_back({clips[i].read->isReverse() ? uint64_t(1) << 63 : 0, 0, uint32_t(at), i});
    }
    for (Key& k : keys) {
      const char* rest = names.data() + k.name + shared;
      int j = 0;
      for (; j < 7 && rest[j]; ++j) k.high |= uint64_t(uint8_t(rest[j])) << (48 - 8 * j);
      if (j < 7) continue;
      for (rest += 7, j = 0; j < 8 && rest[j]; ++j) k.low |= uint64_t(uint8_t(rest[j])) << (56 - 8 * j);
    }
    std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
      if (x.high != y.high) return x.high < y.high;
      if (x.low != y.low) return x.low < y.low;
      if (const int c = std::strcmp(names.data() + x.name, names.data() + y.name)) return c < 0;
      if (const int c = Read::compare(*clips[x.index].read, *clips[y.index].read)) return c < 0;
      return x.index < y.index;
    });
    for (uint32_t k = from; k < to; ++k) order[k] = keys[k - from].index;
  }
  // Position k takes clip order[k]: each cycle of the permutation is
  // followed once, one clip held aside.
  std::vector<bool> placed(n, false);
  for (uint32_t k = 0; k < uint32_t(n); ++k) {
    if (placed[k] || order[k] == k) continue;
    const ReadClip held = clips[k];
    uint32_t j = k;
    while (order[j] != k) {
      clips[j] = clips[order[j]];
      placed[j] = true;
      j = order[j];
    }
    clips[j] = held;
    placed[j] = true;
  }
}

namespace {

template <class Cut>
void collect(const ReadList& list, std::vector<ReadClip>& clips, Cut cut) {
  clips.clear();
  clips.reserve(list.size());
  ReadClip c;
  for (Read* r : list)
    if (cut(r, c)) clips.push_back(c);
  sortReadClips(clips);
}

}  // namespace

void collectReadClips(uint32_t beg, uint32_t end, const ReadList& list, std::vector<ReadClip>& clips) {
  collect(list, clips, [&](Read* r, ReadClip& c) { return ReadClip::initWindow(r, beg, end, c); });
}

void collectTrimmedReadClips(uint32_t beg, uint32_t end, int32_t minQual, const ReadList& list,
                             std::vector<ReadClip>& clips, int32_t flags) {
  collect(list, clips,
          [&](Read* r, ReadClip& c) { return ReadClip::initTrimmed(r, beg, end, minQual, c, flags); });
}

void collectPairedReadClips(uint32_t beg, uint32_t end, const ReadList& list,
                            std::vector<ReadClip>& clips, std::vector<int32_t>& mates) {
  collectReadClips(beg, end, list, clips);
  mates.assign(clips.size(), -1);
  NameTable first;
  for (int32_t i = 0; i < int32_t(clips.size()); ++i) {
    auto [it, added] = first.try_emplace(std::string_view(clips[size_t(i)].read->name), i);
    if (added) continue;
    mates[size_t(i)] = it->second;
    mates[size_t(it->second)] = i;
  }
}

void ReadClip::pairMatesByName(std::vector<ReadClip>& clips, uint8_t capAgree, uint8_t capDisagree,
                               uint8_t capIndel) {
  // At depth tens of thousands of names wait at once.  They are found
  // through one flat table over copies of the names kept side by side, so
  // that a clip costs neither a node allocation nor a look at the scattered
  // name of the clip waiting for it.  A name keeps its slot once paired; the
  // next clip of that name waits in it afresh.
  struct Slot {
    uint32_t hash = 0;
    int32_t name = -1;     // offset in `names`, -1 while free
    int32_t waiting = -1;  // clip index, -1 when none waits
  };
  size_t size = 16;
  while (size < 2 * clips.size()) size *= 2;
  std::vector<Slot> slots(size);
  std::string names;
  const size_t mask = size - 1;
  auto waits = [&](const ReadClip& c) { return c.read->mpos != -1 && uint32_t(c.read->mpos) < c.eloc; };
  // Names are hashed a few clips ahead and their slots asked for then: at
  // depth the table outgrows the core's cache.
  constexpr size_t kAhead = 8;
  uint32_t ahead[kAhead] = {};
  auto hashAt = [&](size_t i) {
    // The read's fields, then its name, were asked for earlier.
    if (i + 2 * kAhead < clips.size()) prefetchFields(clips[i + 2 * kAhead].read);
    if (i + kAhead < clips.size()) __builtin_prefetch(clips[i + kAhead].read->name);
    if (i >= clips.size() || !waits(clips[i])) return;
    const uint32_t hash = clipNameHash(clips[i].read->name);
    ahead[i % kAhead] = hash;
    __builtin_prefetch(&slots[hash & mask]);
  };
  for (size_t i = 0; i < kAhead; ++i) hashAt(i);
  for (int32_t i = 0; i < int32_t(clips.size()); ++i) {
    ReadClip& c = clips[size_t(i)];
    const bool waiting = waits(c);
    const uint32_t hash = ahead[size_t(i) % kAhead];
    hashAt(size_t(i) + kAhead);
    if (!waiting) continue;
    const std::string_view name(c.read->name);
    size_t k = hash & mask;
    while (slots[k].name >= 0 &&
           !(slots[k].hash == hash && std::strcmp(names.data() + slots[k].name, name.data()) == 0))
      k = (k + 1) & mask;
    Slot& slot = slots[k];
    if (slot.name < 0) {
      slot.hash = hash;
      slot.name = int32_t(names.size());
      names.append(name.data(), name.size() + 1);
    }
    if (slot.waiting < 0) {
      slot.waiting = i;
      continue;
    }
    const int32_t j = slot.waiting;
    slot.waiting = -1;
    setMateOverlap(clips[size_t(j)], c, capAgree, capDisagree, capIndel);
  }
}

void ReadClip::pairMatesFromReadList(std::vector<ReadClip>& clips, const ReadList& list,
                                     std::vector<ReadClip>& mateClips, uint8_t capAgree,
                                     uint8_t capDisagree, uint8_t capIndel) {
  std::map<const Read*, int32_t> clipOf;
  for (int32_t i = 0; i < int32_t(clips.size()); ++i) clipOf.emplace(clips[size_t(i)].read, i);
  std::vector<Read*> sorted;
  for (Read* r : list)
    if (r->mpos != -1 && uint32_t(r->mpos) < uint32_t(r->end)) sorted.push_back(r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Read* x, const Read* y) { return std::strcmp(x->name, y->name) < 0; });
  // Each neighbouring pair of one name may add two mate clips; reserving
  // for all of them keeps every mate pointer into mateClips valid (a name
  // met three times would otherwise outgrow a reserve of one per clip).
  size_t needed = 0;
  for (size_t k = 0; k + 1 < sorted.size(); ++k)
    if (std::strcmp(sorted[k]->name, sorted[k + 1]->name) == 0)
      needed += clipOf.count(sorted[k]) + clipOf.count(sorted[k + 1]);
  mateClips.reserve(mateClips.size() + std::max(needed, clips.size()));
  auto pair = [&](Read* x, Read* y) {
    auto it = clipOf.find(x);
    if (it == clipOf.end()) return;
    ReadClip m;
    m.read = y;
    m.soff = 0;
    m.eoff = y->len;
    m.alignStart = y->pos;
    m.alignEnd = y->end;
    mateClips.push_back(m);
    setMateOverlapByAlignment(clips[size_t(it->second)], mateClips.back(), capAgree, capDisagree,
                              capIndel);
  };
  for (size_t k = 0; k + 1 < sorted.size(); ++k) {
    Read* x = sorted[k];
    Read* y = sorted[k + 1];
    if (std::strcmp(x->name, y->name) != 0) continue;
    pair(x, y);
    pair(y, x);
  }
}

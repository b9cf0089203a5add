/*
 * Walks BAM CIGAR words against the reference: CigarWalker clips each element to a window,
 * getAlignment turns a reference window into a query interval, and the Read helpers measure soft
 * clips at the ends. Mate extraction pairs the reads of one list by name through a hash table made
 * per call; only the warning counter is shared across calls.
 */
#include "readdata/read/CigarWalker.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>

#include "base/logging.h"

namespace {

const Logger& log() {
  static const Logger logger("Read");
  return logger;
}

// Warnings stop after this many per process; the counter keeps counting past the cap, relaxed,
// since only the cap matters.
constexpr int32_t kMaxCigarWarnings = 10;
std::atomic<int32_t> cigarWarnings{0};

// A CIGAR word holds the operator code in its low 4 bits and the length above: 0x54 is length 5,
// code 4 (S).
inline uint32_t opOf(uint32_t w) { return w & 0xF; }
inline uint32_t lenOf(uint32_t w) { return w >> 4; }
inline bool isMatch(uint32_t op) { return op == kCigarM || op == kCigarEq || op == kCigarX; }

}  // namespace

uint32_t cigarKind(uint32_t op) {
  switch (op) {
    case kCigarM:
    case kCigarEq:
    case kCigarX:
      return kCigarKindMatch;
    case kCigarI:
      return kCigarKindInsertion;
    case kCigarD:
      return kCigarKindDeletion;
    case kCigarS:
      return kCigarKindSoftClip;
    case kCigarH:
      return kCigarKindNone;
    default:
      return kCigarKindOther;
  }
}

// ------------------------------------------------------------- walker

void CigarWalker::init(const Read& read, CigarWalker& w, int32_t beg, int32_t end, uint32_t mask) {
  // The window is clamped to the read's reference span; the walk starts at pos, query offset 0,
  // element 0.
  w.winBegin = int32_t(std::max(uint32_t(beg), uint32_t(read.pos)));
  w.winEnd = int32_t(std::min(uint32_t(end), uint32_t(read.end)));
  w.refBegin = w.refEnd = read.pos;
  w.queryBegin = w.queryEnd = 0;
  w.op = 0;
  w.nextIndex = 0;
  w.mask = mask;
  w.kind = w.prevKind = w.nextKind = 0;
}

bool CigarWalker::next(const Read& read, CigarWalker& w) {
  const int32_t n = read.nCigar;
  const uint32_t winBegin = uint32_t(w.winBegin), winEnd = uint32_t(w.winEnd);
  while (w.nextIndex < n) {
    const uint32_t d = uint32_t(w.refEnd);
    if (d > winEnd) return false;
    w.prevKind = w.kind;
    w.nextKind = 0;
    w.refBegin = w.refEnd;
    w.queryBegin = w.queryEnd;
    const uint32_t word = read.cigarWord(w.nextIndex++);
    const uint32_t op = opOf(word), l = lenOf(word);
    w.op = op <= kCigarB ? kCigarLetters[op] : '?';
    const bool onRef = cigarConsumesReference(op), onQuery = cigarConsumesQuery(op);
    if (onRef) w.refEnd = int32_t(d + l);
    if (onQuery) w.queryEnd += int32_t(l);
    const uint32_t c = uint32_t(w.refEnd);
    w.kind = cigarKind(op);
    // Skipped elements have already moved refEnd and queryEnd, so the running positions stay
    // right. A reference-consuming element ending exactly at winBegin is skipped; a query-only one
    // there is kept.
    if (!(w.kind & w.mask) || c < winBegin || (c == winBegin && onRef && l > 0)) continue;
    // Cut at the window start: M 10 at d=100 with winBegin 104 reports refBegin 104 and a query
    // start 4 further in; a D moves only the reference.
    if (d < winBegin) {
      w.refBegin = int32_t(winBegin);
      if (onQuery) w.queryBegin += int32_t(winBegin - d);
      w.prevKind = w.kind;
    }
    // Cut at the window end: the query end drops by the overhang, and nextIndex = n makes the next
    // call return false.
    if (c > winEnd) {
      w.refEnd = int32_t(winEnd);
      if (onQuery) w.queryEnd -= int32_t(c - winEnd);
      w.nextKind = w.kind;
      w.nextIndex = n;
    } else if (w.nextIndex < n) {
      // An H next gives kind 0, turned into other so that nextKind 0 only marks the CIGAR's end.
      uint32_t k = cigarKind(opOf(read.cigarWord(w.nextIndex)));
      w.nextKind = k ? k : kCigarKindOther;
    }
    // A zero-length element (legal in SAM) reports nothing; the walk goes
    // on rather than ending at it.
    if (w.refEnd != w.refBegin || w.queryEnd != w.queryBegin) return true;
  }
  return false;
}

// ------------------------------------------------------ getAlignment

bool skipCigarPastBases(const Read& read) {
  // The CIGAR claims more query bases than the read has: offsets past the
  // bases would be read by every caller, so the read is not used.
  if (cigarWarnings.fetch_add(1, std::memory_order_relaxed) < kMaxCigarWarnings)
    log().warn("Read %s: CIGAR %s needs more than its %d bases; read skipped", read.name,
               Read::cigarString(read).c_str(), read.len);
  return false;
}

// Positions are compared as uint32_t. Example: pos 100, CIGAR 5S10M3D10M, window [105,120): the
// start walk passes S (q=5) and sets soff 5+5=10 inside the first M; the end walk restarts there
// with x=20, passes that M (x=10, q=15) and the D (x=7), and sets eoff 15+7=22, giving [10,22).
bool getAlignment(const Read& read, int32_t beg, int32_t end, int32_t* qbeg, int32_t* qend) {
  if (uint32_t(end) <= uint32_t(read.pos) || uint32_t(beg) >= uint32_t(read.end)) return false;
  const uint32_t b = std::max(uint32_t(beg), uint32_t(read.pos));
  const uint32_t e = std::min(uint32_t(end), uint32_t(read.end));
  const int32_t n = read.nCigar;
  uint32_t ref = uint32_t(read.pos);
  int64_t q = 0, soff = -1, eoff = -1;
  int32_t i = 0;
  // Start: the first query offset aligned at or after b.
  for (; i < n && soff < 0; ++i) {
    const uint32_t w = read.cigarWord(i), op = opOf(w), l = lenOf(w);
    if (isMatch(op)) {
      // b - ref wraps while b lies left of ref, so only an element covering b matches; q stays at
      // that element's start for the end walk.
      if (b - ref < l) soff = q + (b - ref);
      else ref += l, q += l;
    } else if (op == kCigarD || op == kCigarN) {
      if (b - ref < l) soff = q;
      else ref += l;
    } else if (op == kCigarI || op == kCigarS) {
      q += l;
    }
  }
  if (soff < 0) soff = q + (b - ref);
  else --i;  // the end walk starts at the element where the start was found
  // End: query-only elements at e are inside.
  uint32_t x = e - ref;
  for (; i < n && eoff < 0; ++i) {
    const uint32_t w = read.cigarWord(i), op = opOf(w), l = lenOf(w);
    if (isMatch(op)) {
      if (x < l) eoff = q + x;
      else x -= l, q += l;
    } else if (op == kCigarD || op == kCigarN) {
      if (x < l) eoff = q;
      else x -= l;
    } else if (op == kCigarI || op == kCigarS) {
      q += l;
    }
  }
  const bool pastCigar = eoff < 0;
  if (pastCigar) eoff = q + x;
  if (eoff > read.len && pastCigar && q <= read.len) {
    // A window reaching past the CIGAR's reference extent (a read whose end
    // was set to pos + 1 although its CIGAR covers no reference) adds no
    // query bases.
    eoff = read.len;
    soff = std::min(soff, eoff);
  }
  if (eoff > read.len) return skipCigarPastBases(read);
  *qbeg = int32_t(soff);
  *qend = int32_t(eoff);
  return true;
}

// --------------------------------------------------- clip measurements

uint32_t Read::unclippedStart(const Read& r) {
  // Leading H elements are passed over and S lengths subtracted from pos, clamped at 0: pos 3 with
  // 5S gives 0.
  int64_t start = r.pos;
  for (int32_t i = 0; i < r.nCigar; ++i) {
    const uint32_t w = r.cigarWord(i);
    if (opOf(w) == kCigarS) start -= lenOf(w);
    else if (opOf(w) != kCigarH) break;
  }
  return start < 0 ? 0 : uint32_t(start);
}

uint32_t Read::unclippedEnd(const Read& r) {
  uint32_t result = uint32_t(r.end);
  for (int32_t i = r.nCigar - 1; i >= 0; --i) {
    const uint32_t w = r.cigarWord(i);
    if (opOf(w) == kCigarS) result += lenOf(w);
    else if (opOf(w) != kCigarH) break;
  }
  return result;
}

// Sums the S elements before the first and after the last element that is neither S nor H:
// 3H2S40M4S gives 2 and 4.
void Read::softClipLengths(const Read& r, int32_t* leading, int32_t* trailing) {
  int32_t lead = 0, trail = 0;
  for (int32_t i = 0; i < r.nCigar; ++i) {
    const uint32_t w = r.cigarWord(i);
    if (opOf(w) == kCigarS) lead += int32_t(lenOf(w));
    else if (opOf(w) != kCigarH) break;
  }
  for (int32_t j = r.nCigar - 1; j >= 0; --j) {
    const uint32_t w = r.cigarWord(j);
    if (opOf(w) == kCigarS) trail += int32_t(lenOf(w));
    else if (opOf(w) != kCigarH) break;
  }
  *leading = lead;
  *trailing = trail;
}

void Read::countClippedHighQualBases(const Read& r, int32_t* leading, int32_t* trailing,
                                     int32_t minQual) {
  *leading = *trailing = 0;
  if (!r.nCigar) return;
  int32_t lead, trail;
  softClipLengths(r, &lead, &trail);
  // A malformed CIGAR may claim more clipped bases than the read has.
  lead = std::min(lead, r.len);
  trail = std::min(trail, r.len);
  for (int32_t i = 0; i < lead; ++i) *leading += r.quals[i] >= minQual;
  for (int32_t i = r.len - trail; i < r.len; ++i) *trailing += r.quals[i] >= minQual;
}

void Read::outerSoftClips(const Read& r, int32_t* first, int32_t* last) {
  *first = *last = 0;
  if (r.nCigar < 1) return;
  uint32_t w = r.cigarWord(0);
  if (opOf(w) == kCigarS) *first = int32_t(lenOf(w));
  if (r.nCigar < 2) return;
  w = r.cigarWord(r.nCigar - 1);
  if (opOf(w) == kCigarS) *last = int32_t(lenOf(w));
}

// ------------------------------------------------------ mate pairing

size_t ReadNameHash::operator()(const char* name) const {
  // Bytes are taken as signed, so a byte above 127 adds a wrapped negative value; NameHash repeats
  // the formula over string_view keys.
  size_t h = 0;
  for (const signed char* p = reinterpret_cast<const signed char*>(name); *p; ++p)
    h = h * 131 + size_t(int64_t(*p));
  return h;
}

namespace {

struct NameHash {
  size_t operator()(std::string_view s) const {
    size_t h = 0;
    for (char c : s) h = h * 131 + size_t(int64_t(static_cast<signed char>(c)));
    return h;
  }
};

template <class Takes>
void extractPairs(ReadList& list, ReadList& out, Takes takesPart) {
  std::unordered_map<std::string_view, ReadList::iterator, NameHash> waiting;
  for (auto it = list.begin(); it != list.end();) {
    Read* r = *it;
    if (!takesPart(*r)) {
      ++it;
      continue;
    }
    // Keys view each read's name without copying; the parked entry is erased before its node is
    // spliced into out.
    auto [slot, added] = waiting.try_emplace(std::string_view(r->name), it);
    if (added) {
      ++it;
      continue;
    }
    auto mate = slot->second;
    waiting.erase(slot);
    out.splice(out.end(), list, mate);
    // The successor is taken before the splice, since afterwards it points into out.
    auto nextIt = std::next(it);
    out.splice(out.end(), list, it);
    it = nextIt;
  }
}

}  // namespace

void extractOverlappingMatePairs(ReadList& list, ReadList& out) {
  extractPairs(list, out,
               [](const Read& r) { return r.mpos != -1 && uint32_t(r.mpos) < uint32_t(r.end); });
}

void extractMatePairs(ReadList& list, ReadList& out) {
  extractPairs(list, out, [](const Read& r) { return (r.flag & 0x1) != 0; });
}

void extractMatePairsMasked(ReadList& list, ReadList& out, uint32_t mask) {
  extractPairs(list, out, [mask](const Read& r) { return (r.flag & 0x1) && !(r.flagWord() & mask); });
}

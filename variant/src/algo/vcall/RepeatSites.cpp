/*
 * Finds reference tandem repeats in a fetched window and measures how reads change their length.
 * RepeatWindow::fetch loads uppercased bases padded for the longest repeat sought. findRepeatSites
 * scans that window for the shortest-unit repeat at each position. eventPileup counts, per
 * position, the reads that disagree with the reference, and measureRepeat rejects a read whose
 * partial events fall where others also disagree. repeatKey and repeatKeyUnit pack a unit and
 * count into one integer and back.
 */
#include "algo/vcall/RepeatSites.h"

#include <algorithm>
#include <cctype>

#include "readdata/fasta/FAHandle.h"
#include "readdata/read/CigarWalker.h"

bool RepeatWindow::fetch(FAHandle* reference, const char* contig, uint32_t contigLength, uint32_t a, uint32_t b,
                         int32_t maxUnit, int32_t maxCount) {
  // Example: a 1000, b 1100, maxUnit 6, maxCount 20 gives [994, 1220), cut at contigLength. The
  // sum is taken in 64 bits so it cannot wrap.
  start = a < uint32_t(maxUnit) ? 0 : a - uint32_t(maxUnit);
  const uint64_t want = uint64_t(b) + uint64_t(maxUnit) * uint64_t(std::max(maxCount, 0));
  const uint32_t stop = uint32_t(std::min<uint64_t>(want, contigLength));
  end = start;
  // end stays at start on each failure, leaving an empty window.
  if (stop <= start) return false;
  bases.resize(stop - start);
  const uint32_t got = reference->getSequence(contig, start, stop, bases.data());
  if (got == 0) return false;
  // The reference may return fewer bases than asked for; the window shrinks to them.
  bases.resize(got);
  for (char& c : bases) c = char(std::toupper(uint8_t(c)));
  end = start + got;
  return true;
}

std::vector<RepeatSite> findRepeatSites(const RepeatWindow& w, uint32_t first, uint32_t last, int32_t maxUnit,
                                        int32_t minCount, bool pastLastCopy) {
  // The scan begins at the window start rather than first, so a repeat beginning before first is
  // stepped over whole instead of being reported partway in.
  std::vector<RepeatSite> sites(last > first ? last - first : 0);
  const uint32_t m = w.end;
  for (uint32_t h = w.start; h < last && h < m;) {
    if (w.at(h) == 'N') {
      ++h;
      continue;
    }
    uint32_t next = h + 1;
    for (uint32_t u = 1; u <= uint32_t(maxUnit); ++u) {
      // Longer units need even more room, so once minCount copies no longer fit, the search for
      // this position stops.
      if (uint64_t(h) + uint64_t(minCount) * u > m) break;
      if (h + 2 * u > m) continue;
      const char* unit = &w.bases[h - w.start];
      uint32_t v = 1;
      while (uint64_t(h) + uint64_t(v + 1) * u <= m && std::equal(unit, unit + u, unit + v * u)) ++v;
      if (v < uint32_t(std::max(minCount, 2))) continue;
      if (h >= first) sites[h - first] = RepeatSite{std::string(unit, u), int32_t(v)};
      // Example: CACACA with minCount 3: unit C gives one copy, unit CA three, so the site is (CA,
      // 3) and the scan resumes at h + 4, its last copy.
      next = h + (v - 1) * u + (pastLastCopy ? 1 : 0);
      break;
    }
    h = next;
  }
  return sites;
}

std::vector<int32_t> eventPileup(const RepeatWindow& w, const ReadList& reads,
                                 const std::function<bool(const Read&)>& keep) {
  // A deletion adds one to every position it removes, an insertion one to the position it precedes
  // (if in the window), and a match stretch one per mismatching base.
  std::vector<int32_t> pileup(w.end - w.start, 0);
  for (Read* read : reads) {
    if (!keep(*read)) continue;
    Read& r = *read;
    const char* bases = r.getBases();
    CigarWalker c;
    CigarWalker::init(r, c, int32_t(w.start), int32_t(w.end),
                      kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion);
    while (CigarWalker::next(r, c)) {
      if (c.kind == kCigarKindDeletion) {
        for (int32_t p = c.refBegin; p < c.refEnd; ++p) ++pileup[size_t(p) - w.start];
      } else if (c.kind == kCigarKindInsertion) {
        if (uint32_t(c.refBegin) >= w.start && uint32_t(c.refBegin) < w.end) ++pileup[size_t(c.refBegin) - w.start];
      } else {
        for (int32_t k = 0; k < c.refEnd - c.refBegin; ++k)
          if (bases[c.queryBegin + k] != w.at(uint32_t(c.refBegin + k))) ++pileup[size_t(c.refBegin + k) - w.start];
      }
    }
  }
  return pileup;
}

bool measureRepeat(const Read& constRead, const RepeatSite& site, uint32_t first, const RepeatWindow& w,
                   const std::vector<int32_t>& pileup, RepeatMeasure& out) {
  Read& read = const_cast<Read&>(constRead);  // base access is not const
  const int32_t k = int32_t(site.unit.size());
  // Example: unit CA, count 5, first 100 gives the repeat [100, 110); a read with CACA inserted at
  // 100 gets delta +4.
  const uint32_t last = first + uint32_t(site.count * k);
  const char* bases = read.getBases();
  auto noise = [&](int64_t p) { return p >= w.start && p < w.end ? pileup[size_t(p - w.start)] : 0; };
  // queryBegin starts at read.len and queryEnd at 0, so the min/max below leave an empty range
  // when nothing is walked.
  out = RepeatMeasure{0, read.len, 0};
  CigarWalker c;
  CigarWalker::init(read, c, int32_t(first), int32_t(last), kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion);
  while (CigarWalker::next(read, c)) {
    const int32_t length = c.kind == kCigarKindInsertion ? c.queryEnd - c.queryBegin : c.refEnd - c.refBegin;
    if (c.kind == kCigarKindInsertion) {
      if (uint32_t(c.refBegin) == last) continue;  // after the repeat: not ours
      if (uint32_t(c.refBegin) == first) {
        // An insertion at the start must be whole copies in the unit's own phase, base i against
        // unit[i % k].
        if (length % k != 0) return false;
        for (int32_t i = 0; i < length; ++i)
          if (bases[c.queryBegin + i] != site.unit[size_t(i % k)]) return false;
      } else if (length >= k || noise(c.refBegin) > 1) {
        return false;
      }
      out.delta += length;
    } else if (c.kind == kCigarKindDeletion) {
      // The walker cut a deletion that runs on past the repeat: the read
      // does not show where the repeat ends.
      const bool runsOn = (uint32_t(c.refBegin) == first && c.prevKind == kCigarKindDeletion) ||
                          (uint32_t(c.refEnd) == last && c.nextKind == kCigarKindDeletion);
      if (runsOn) return false;
      // A deletion at the start may be any length; inside the repeat it must be shorter than the
      // unit and cover only positions where at most one read shows an event.
      if (uint32_t(c.refBegin) != first) {
        if (length >= k) return false;
        for (int32_t p = c.refBegin; p < c.refEnd; ++p)
          if (noise(p) >= 2) return false;
      }
      out.delta -= length;
    } else {
      for (int32_t i = 0; i < length; ++i)
        if (bases[c.queryBegin + i] != w.at(uint32_t(c.refBegin + i)) && noise(c.refBegin + i) > 1) return false;
    }
    out.queryBegin = std::min(out.queryBegin, c.queryBegin);
    out.queryEnd = std::max(out.queryEnd, c.queryEnd);
  }
  return true;
}

bool repeatKey(const std::string& unit, int32_t count, uint32_t& key) {
  // Counts need 8 bits; ten bases fill bits 12-31 of the key.
  if (unit.empty() || unit.size() > size_t(kMaxRepeatKeyUnit) || count < 1 || count > 255) return false;
  key = uint32_t(count);
  for (size_t i = 0; i < unit.size(); ++i) {
    uint32_t code;
    switch (unit[i]) {
      case 'A': code = 0; break;
      case 'C': code = 1; break;
      case 'G': code = 2; break;
      case 'T': code = 3; break;
      default: return false;
    }
    // Adding 256 per base builds the unit length in bits 8-11. Example: CA, count 5: 5 + 2 x 256 +
    // (1 << 12) = 4613.
    key += 256 + (code << (12 + 2 * i));
  }
  return true;
}

std::string repeatKeyUnit(uint32_t key) {
  // Length from bits 8-11, then each base from its two bits; 4613 gives CA.
  std::string unit((key >> 8) & 0xf, 'A');
  for (size_t i = 0; i < unit.size(); ++i) unit[i] = "ACGT"[(key >> (12 + 2 * i)) & 3];
  return unit;
}

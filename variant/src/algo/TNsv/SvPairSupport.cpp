/*
 * Measures read-pair support for candidate breakends. The two filing functions put a window for
 * each candidate end into an SvIntervalTable, keyed by pair category, clip side, contig and window
 * start, each entry pointing back at its BNDIndex. acceptPairRead decides whether a read, together
 * with the mate record found under its name, makes a usable pair. countPairSupport then walks the
 * table for that read and raises the counters of every BNDIndex whose windows hold it. Windows
 * must be filed before counting, and the partner filing clears the table, so it comes before the
 * insertion filing.
 */
#include "algo/TNsv/SvPairSupport.h"

#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/Read.h"

namespace {

// Marks a mate position or end that no INFO field supplied.
constexpr uint32_t kAbsent = 2147483647u;

void file(SvIntervalTable& table, int category, int side, uint32_t contig, const SvWindow& own,
          const SvWindow& mate, BNDIndex* pair) {
  if (own.upper < own.lower)
    throw RuntimeError(ERROR_MESSAGE("breakend window [%u, %u) ends before it starts", own.lower, own.upper));
  // Entries sit under the window's lower bound, so windows that start at one base share a vector.
  table.sides[category][side][contig][own.lower].push_back({own.upper, mate.lower, mate.upper, pair});
  table.largestWidth = std::max(table.largestWidth, own.upper - own.lower);
}

// The point a partner pair's end is filed at: a right clip's breakpoint is
// the base before its position.
uint32_t filedPoint(const PointMtStruct& item) { return item.side == 'R' ? item.pos - 1 : item.pos; }

// The leading decimal of an INFO value, as the mate file writes it.
bool infoNumber(const VCFCacheEvent::FieldIter& it, int64_t& out) {
  if (!it.value || it.valueLength == 0) return false;
  char* end = nullptr;
  // The value is copied so strtoll stops at its length instead of reading on. Text after the
  // digits is ignored, so 12abc gives 12.
  const std::string text(it.value, size_t(it.valueLength));
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Without digits, out is left unchanged and the caller's default stands.
  if (end == text.c_str()) return false;
  out = v;
  return true;
}

bool keyIs(const VCFCacheEvent::FieldIter& it, const char* key) {
  // Lengths are compared first, so a key that is only a prefix of another, such as apr and aprpos,
  // never matches.
  return it.keyLength == int32_t(std::strlen(key)) && std::memcmp(it.key, key, size_t(it.keyLength)) == 0;
}

}  // namespace

SvWindow breakendWindow(char side, uint32_t p, uint32_t extra) {
  if (side == 'L') return {p > 20 ? p - 21 : 0, p + 499};
  // Example: a right clip at 300 with extra 100 looks back 600, which clamps the window to [0,
  // 320).
  const uint32_t back = extra + 500;
  return {p >= back ? p - back : 0, p + 20};
}

void fileBreakendWindows(SvIntervalTable& table, const SvPartnerLists& partners, uint32_t extra) {
  table = SvIntervalTable{};
  for (const auto& [contig, byKey] : partners)
    for (const auto& [key, list] : byKey)
      for (BNDIndex* pair : list) {
        const PointMtStruct& a = *pair->itemA;
        const PointMtStruct& b = *pair->itemB;
        const SvWindow wa = breakendWindow(a.side, filedPoint(a), extra);
        const SvWindow wb = breakendWindow(b.side, filedPoint(b), extra);
        // Category 0 is a left clip paired with a right clip, in either order; category 1 is two
        // clips on one side.
        const int category = (a.side == 'L') != (b.side == 'R') ? 1 : 0;
        // Only a's end is filed, with b's window as the window the read's mate must fall in.
        file(table, category, a.side == 'L' ? 0 : 1, pair->contigA, wa, wb, pair);
      }
}

void fileInsertionWindows(SvIntervalTable& table, SvInsertionPairs& pairs, uint32_t extra) {
  for (auto& [contig, byKey] : pairs)
    for (auto& [key, list] : byKey)
      for (BNDIndex& pair : list) {
        // Both ends sit around posA, and each is filed with the other's window as its mate window.
        // The table keeps pointers into `pairs`, whose lists must not reallocate while it is in
        // use.
        const SvWindow wa = breakendWindow(pair.itemA->side, pair.posA, extra);
        const SvWindow wb = breakendWindow(pair.itemB->side, pair.posA, extra);
        file(table, 2, pair.itemA->side == 'L' ? 0 : 1, pair.contigA, wa, wb, &pair);
        file(table, 2, pair.itemB->side == 'L' ? 0 : 1, pair.contigA, wb, wa, &pair);
      }
}

bool acceptPairRead(const Read& read, uint32_t lower, uint32_t start, uint32_t end, const std::string& contig,
                    const std::unordered_set<std::string>& filtered, const SvMateEvidence& mates,
                    int32_t tumourSample, int32_t minMapq, SvPairRead& out) {
  // A mapping quality of 255 means unavailable in SAM.
  if (read.mapq < minMapq || read.mapq == 255) return false;
  // The read needs the paired bit (0x1) without the unmapped bit (0x4), and must be neither
  // secondary (0x100) nor supplementary (0x800).
  if ((read.flag & 5) != 1 || (read.flag & 2304) != 0) return false;
  out.pos = uint32_t(read.pos);
  if (read.pos < 0 || out.pos < lower || out.pos < start || out.pos >= end) return false;
  const std::string name = read.name ? read.name : "";
  if (!filtered.empty() && filtered.count(name)) return false;
  out.forward = !read.isReverse();
  // A read without a read group gets sample -1.
  out.tumour = (read.readGroup ? read.readGroup->sampleIndex : -1) == tumourSample;
  // A read whose mate is unmapped (0x8) is accepted as category 2 without a mate lookup.
  if (read.flag & 8) {
    out.category = 2;
    out.end = uint32_t(read.end);
    out.mateContig.clear();
    return true;
  }
  out.matePos = uint32_t(read.mpos);
  const auto found = mates.find(name);
  if (found == mates.end()) return false;
  const VCFCacheEvent* record = nullptr;
  int matching = 0;
  // Only records on this contig at this read's position count; with none or with several, the read
  // is refused.
  for (const VCFCacheEvent* e : found->second)
    if (contig == e->column(0) && e->pos == out.pos) {
      record = e;
      ++matching;
    }
  if (matching != 1) return false;
  // Bit 0x10 of the integer in the record's column 5 is read as the mate's reverse strand. Equal
  // strands give category 1.
  const bool mateReverse = (std::atoi(record->column(5)) & 0x10) != 0;
  out.category = mateReverse == read.isReverse() ? 1 : 0;
  int64_t pairClass = 4, sample = -1, matePos = kAbsent, mateMapq = -1, mateEnd = kAbsent;
  std::string mateContig;
  for (VCFCacheEvent::FieldIter it(*record, -1); it.valid(); it.next()) {
    if (keyIs(it, "AR")) infoNumber(it, pairClass);
    else if (keyIs(it, "TN")) infoNumber(it, sample);
    else if (keyIs(it, "aprpos")) infoNumber(it, matePos);
    else if (keyIs(it, "aprmapq")) infoNumber(it, mateMapq);
    else if (keyIs(it, "aprend")) infoNumber(it, mateEnd);
    else if (keyIs(it, "aprrname") && it.value) mateContig.assign(it.value, size_t(it.valueLength));
  }
  // The record must agree on category, on sample (1 for tumour, 0 for normal) and on mate
  // position, and must give the mate's end, position and quality.
  if (pairClass != out.category || mateEnd == kAbsent || matePos == kAbsent || mateMapq < 0 ||
      sample != (out.tumour ? 1 : 0) || matePos != int64_t(out.matePos))
    return false;
  out.mateEnd = uint32_t(mateEnd);
  out.mateContig = mateContig;
  // Both reads of the pair pass this test: count it from the first.
  const int order = mateContig.compare(contig);
  // Example: mates on one contig at 100 and 500 are counted only from the read at 100.
  if (order < 0 || (order == 0 && out.pos >= out.matePos)) return false;
  out.end = uint32_t(read.end);
  return true;
}

void countPairSupport(const SvIntervalTable& table, uint32_t contigIndex, uint32_t mateContigIndex,
                      const SvPairRead& r, uint32_t keyFrom, uint32_t keyTo) {
  // Forward reads search the right-clip windows (side 1), and reverse reads the left-clip windows.
  const auto& side = table.sides[r.category][r.forward ? 1 : 0];
  const auto contig = side.find(contigIndex);
  if (contig == side.end()) return;
  const uint32_t a = r.pos;
  for (auto it = contig->second.lower_bound(keyFrom); it != contig->second.end() && it->first < keyTo; ++it) {
    // Keys are window starts in ascending order, so once one passes the read's position, no later
    // window can hold it.
    if (it->first > a) break;
    for (const RPRangeStruct& entry : it->second) {
      // Only pos < upper remains to check, since the break above already ensures lower <= pos.
      if (a >= entry.upper) continue;
      BNDIndex& pair = *entry.pair;
      if (r.category == 2) {
        // Insertion counters: tumour pairs at the right-clip end in match1,
        // at the left-clip end in match2; normal pairs likewise in count3
        // and count4.
        if (r.tumour) ++(r.forward ? pair.match1 : pair.match2);
        else ++(r.forward ? pair.count3 : pair.count4);
        continue;
      }
      // Partner pairs also need the mate on the pair's second contig, inside the mate window. The
      // table is const, but the counters live in the pairs it points at.
      if (pair.contigB != mateContigIndex || r.matePos < entry.mateLower || r.matePos >= entry.mateUpper) continue;
      ++(r.tumour ? pair.count3 : pair.count4);
    }
  }
}

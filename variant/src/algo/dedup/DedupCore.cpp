/*
 * Marks duplicates for one window of position-sorted reads, and also computes mate-field repairs.
 * collectDuplicates counts the owned reads per library. It turns mate couples found in the window,
 * and reads whose mate is known only from score records, into pair records, then sorts them so
 * each group of identical ends has its survivor last and marks the rest. Lone reads are then
 * marked against surviving pair ends and against each other. Each group with duplicates is scanned
 * for optical duplicates using tile:x:y taken from read names. The mate-fix helpers compute
 * corrected flags and template lengths and store them only for reads the window owns.
 */
#include "algo/dedup/DedupCore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "readdata/bam/BamRecord.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/bam/MergedBamHeader.h"

// The last table entry is the fallback for reads without a read group, so the check index + 1 <
// size keeps real read groups off it. For example, table [0, 1, 0, 0] maps read-group index 2 to
// 0, and a read without a usable index to the last 0. An empty table gives library 0.
int32_t LibraryTable::of(const Read& r) const {
  if (r.readGroup && size_t(r.readGroup->index) + 1 < table.size()) return table[size_t(r.readGroup->index)];
  return table.empty() ? 0 : table.back();
}

namespace {

// A mapped pair whose mates are on different contigs; an unknown contig (negative id) never
// counts.
bool chimeric(const Read& r) { return r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid; }

// One lone read in the fragment pass. The sort key runs library, position, strand, hasMappedMate,
// score, then order.
struct DupFragmentRecord {
  int32_t library;
  int32_t pos;
  int32_t score;
  int32_t order;
  uint8_t strand;
  uint8_t duplicate;
  uint8_t hasMappedMate;
  Read* read;
};

// A record laid out from the mate's side holds only second. Its name then comes from that read,
// and its start from that read's mate position.
const char* recordName(const DupPairRecord& r) { return r.first ? r.first->name : r.second->name; }
int32_t recordStart(const DupPairRecord& r) { return r.first ? r.first->pos : r.second->mpos; }

// Orders by library, first end, orientation, mate contig and second end, which makes records with
// identical ends adjacent. Within a group, ascending score puts the best-scored copy last. Ends
// compare as unsigned, so a negative position sorts after every real one, and each remaining
// tie-break sorts descending.
bool pairLess(const DupPairRecord& a, const DupPairRecord& b, bool nameTieBreak) {
  if (a.library != b.library) return a.library < b.library;
  if (a.pos1 != b.pos1) return uint32_t(a.pos1) < uint32_t(b.pos1);
  if (a.orientation != b.orientation) return a.orientation < b.orientation;
  if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
  if (a.pos2 != b.pos2) return uint32_t(a.pos2) < uint32_t(b.pos2);
  if (a.score != b.score) return a.score < b.score;
  if (nameTieBreak) {
    int c = std::strcmp(recordName(a), recordName(b));
    if (c != 0) return c > 0;
  }
  // Among equal scores picard keeps the copy with the smallest flow-cell
  // location (tile, x, y) when the names carry one; the survivor sorts last.
  int32_t ta, xa, ya, tb, xb, yb;
  if (parseOpticalPoint(recordName(a), &ta, &xa, &ya) && parseOpticalPoint(recordName(b), &tb, &xb, &yb)) {
    if (ta != tb) return ta > tb;
    if (xa != xb) return xa > xb;
    if (ya != yb) return ya > yb;
  }
  // Then the later start, the later read order and the larger name sort first, which makes the
  // order total.
  int32_t sa = recordStart(a), sb = recordStart(b);
  if (sa != sb) return sa > sb;
  if (a.order != b.order) return a.order > b.order;
  return std::strcmp(recordName(a), recordName(b)) > 0;
}

// The group key without score: records equal here are copies of one fragment pair.
bool sameGroup(const DupPairRecord& a, const DupPairRecord& b) {
  return a.library == b.library && a.mateContig == b.mateContig && a.pos1 == b.pos1 && a.pos2 == b.pos2 &&
         a.orientation == b.orientation;
}

}  // namespace

// Fills duplicates with the reads to mark in this window. The current contig is taken from the
// first read. counters and histograms are indexed by library number. With fixes non-null, mate
// fixes are computed as pairs are formed, and partly unmapped couples fall back to lone reads.
void collectDuplicates(const DedupParam& param, const MergedBamHeader& header, const MateInfoBase& mates,
                       const DedupWindow& window, const ReadList& reads, uint32_t mask, ReadSet& duplicates,
                       const LibraryTable& libraries, std::vector<LibraryCounters>& counters, int32_t pixelDistance,
                       std::vector<LocusStat>& histograms, MateFixes* fixes) {
  if (reads.empty()) return;
  const bool clip = param.clip != 0;
  const int32_t currentContig = reads.front()->tid;

  // k counts the reads before window.start, so readOrder gives them negative numbers and gives 0
  // to the first read at or after the start. For example, positions 100, 200, 300 with start 250
  // give orders -2, -1, 0.
  int32_t k = 0;
  for (Read* r : reads) {
    if (uint32_t(r->pos) >= uint32_t(window.start)) break;
    ++k;
  }
  std::unordered_map<Read*, int32_t> readOrder;
  readOrder.reserve(reads.size());
  ReadList candidates;
  int32_t n = 0;
  for (Read* r : reads) {
    readOrder[r] = n++ - k;
    // Each owned read is counted once, in the first matching category, so a QC-failed secondary
    // read counts only as QC-failed.
    if (window.owns(*r)) {
      LibraryCounters& c = counters[size_t(libraries.of(*r))];
      c[kReads]++;
      if (chimeric(*r)) c[kChimericPaired]++;
      if (r->flag & 0x200) c[kQcfail]++;
      else if (r->flag & 0x900) c[kSecondarySupplementary]++;
      else if (r->flag & 0x4) c[kUnmapped]++;
      else if ((r->flag & 0x1) && !(r->flag & 0x8)) c[kPaired]++;
      else c[kUnpaired]++;
    }
    // Reads with any mask bit set are still counted above but can never be marked.
    if (!(r->flagWord() & mask)) candidates.push_back(r);
  }

  ReadList couples;
  // The couples come back two reads at a time, one mate pair per step.
  extractMatePairsMasked(candidates, couples, fixes ? 0 : 0x8);

  std::vector<DupPairRecord> pairs;
  pairs.reserve(couples.size() / 2 + candidates.size());
  for (auto it = couples.begin(); it != couples.end();) {
    Read* r1 = *it++;
    Read* r2 = *it++;
    // When fixing, the pair's mate fields are corrected first. A couple with an unmapped read
    // forms no pair record, and its mapped read re-enters the candidates to be handled as a lone
    // read.
    if (fixes) {
      fixMateFromPair(*fixes, r1, r2, window);
      bool u1 = r1->flag & 0x4, u2 = r2->flag & 0x4;
      if (u1 && !u2) candidates.push_back(r2);
      if (u2 && !u1) candidates.push_back(r1);
      if (u1 || u2) continue;
    }
    // The read with the smaller unclipped 5' position (compared unsigned) becomes first.
    // Orientation bit 0 is its reverse-strand flag and bit 1 its mate's, and the score sums both
    // reads.
    int32_t p1 = unclippedFivePrime(*r1, clip), p2 = unclippedFivePrime(*r2, clip);
    Read* a = r1;
    Read* b = r2;
    if (uint32_t(p2) < uint32_t(p1)) {
      std::swap(a, b);
      std::swap(p1, p2);
    }
    DupPairRecord rec{};
    rec.library = libraries.of(*r1);
    rec.mateContig = a->mtid;
    rec.pos1 = p1;
    rec.pos2 = p2;
    rec.score = duplicateScore(*r1) + duplicateScore(*r2);
    rec.order = readOrder[a];
    rec.first = a;
    rec.second = b;
    rec.orientation = uint8_t(((a->flag >> 4) & 1) | (((b->flag >> 4) & 1) << 1));
    pairs.push_back(rec);
  }

  std::vector<Read*> fragments;
  fragments.reserve(candidates.size());
  for (Read* r : candidates) {
    // A mate without a contig (RNEXT "*") or without a position (PNEXT 0)
    // cannot be found outside the window, as the first pass files nothing
    // for it: the read stands alone, like one whose mate is unmapped.
    if (!(r->flag & 0x1) || (!fixes && (r->flag & 0x8)) || r->mtid < 0 || r->mpos < 0) {
      fragments.push_back(r);
      continue;
    }
    // A mate on the same contig within pairStartDistThr that was not coupled above also leaves the
    // read to stand alone.
    if ((r->tid == r->mtid || r->tid < 0 || r->mtid < 0) &&
        std::abs(int64_t(r->pos) - int64_t(r->mpos)) < param.pairStartDistThr) {
      fragments.push_back(r);
      continue;
    }
    // More distant mates are looked up in the score records. When fixing, a read with no record is
    // kept only if mapped, a read found unmapped after its fix is dropped, and a read whose mate
    // is unmapped stands alone.
    const MateInfo* mate = mates.load(*r);
    if (fixes) {
      if (!mate) {
        if (!(r->flag & 0x4)) fragments.push_back(r);
        continue;
      }
      fixMateFromInfo(*fixes, r, *mate, window);
      if (r->flag & 0x4) continue;
      if (mate->flags & 0x4) {
        fragments.push_back(r);
        continue;
      }
    }
    const int32_t pos = unclippedFivePrime(*r, clip);
    DupPairRecord rec{};
    rec.library = libraries.of(*r);
    rec.mateContig = r->mtid;
    // The mate's end is its unclipped position with clip; otherwise it is its last base when
    // reverse (0x20), or else its start. When the mate lies on an earlier contig, or earlier on
    // this contig, the record is laid out as if built from the mate. The mate's end comes first,
    // only second is set, the order is the mate's ordinal and the orientation bits swap.
    if (mate) {
      int32_t m = clip ? mate->unclippedPos : ((r->flag & 0x20) ? mate->end - 1 : r->mpos);
      bool mateFirst = currentContig > r->mtid || (currentContig == r->mtid && uint32_t(pos) > uint32_t(m));
      rec.score = duplicateScore(*r) + mate->score;
      if (mateFirst) {
        rec.pos1 = m;
        rec.pos2 = pos;
        rec.second = r;
        rec.order = mate->ordinal;
        rec.orientation = uint8_t(((r->flag >> 5) & 1) | (((r->flag >> 4) & 1) << 1));
      } else {
        rec.pos1 = pos;
        rec.pos2 = m;
        rec.first = r;
        rec.order = readOrder[r];
        rec.orientation = uint8_t(((r->flag >> 4) & 1) | (((r->flag >> 5) & 1) << 1));
      }
    } else {
      // Without a score record, which happens only when not fixing, the record is an orphan with 0
      // for the unknown end. Orphans are never marked as pair duplicates, so their ends always
      // count as surviving.
      bool mateFirst = currentContig > r->mtid;
      rec.score = duplicateScore(*r);
      rec.orphan = 1;
      if (mateFirst) {
        rec.pos1 = 0;
        rec.pos2 = pos;
        rec.second = r;
        rec.order = 0;
        rec.orientation = uint8_t(((r->flag >> 5) & 1) | (((r->flag >> 4) & 1) << 1));
      } else {
        rec.pos1 = pos;
        rec.pos2 = 0;
        rec.first = r;
        rec.order = readOrder[r];
        rec.orientation = uint8_t(((r->flag >> 4) & 1) | (((r->flag >> 5) & 1) << 1));
      }
    }
    pairs.push_back(rec);
  }

  const bool nameTieBreak = param.nameTieBreak != 0;
  std::sort(pairs.begin(), pairs.end(),
            [nameTieBreak](const DupPairRecord& a, const DupPairRecord& b) { return pairLess(a, b, nameTieBreak); });
  // Each record followed by a record of its own group is marked, so every group keeps only its
  // last record. For example, three copies scored 10, 20, 30 sort in that order and the first two
  // are marked.
  for (size_t i = 1; i < pairs.size(); ++i) {
    if (!pairs[i - 1].orphan && !pairs[i].orphan && sameGroup(pairs[i - 1], pairs[i])) pairs[i - 1].duplicate = 1;
  }

  // run counts the marked records before each survivor, so when a survivor is reached its group is
  // the run + 1 records ending at i. The last record can never be marked, so every run is closed.
  // Optical duplicates are counted per group when pixelDistance is positive and the group holds at
  // least one duplicate.
  std::vector<std::set<std::pair<uint32_t, int>>> pairedEnds(counters.size());
  std::vector<int64_t> optical(counters.size(), 0);
  int32_t run = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    DupPairRecord& rec = pairs[i];
    if (!rec.duplicate) {
      if (pixelDistance > 0 && run + 1 >= 2) {
        const DupPairRecord* group = &pairs[i - size_t(run)];
        int32_t found = countOpticalDuplicates(group, run + 1, window, pixelDistance);
        optical[size_t(group->library)] += found;
        if (found > 0) histograms[size_t(group->library)].add(found);
      }
      run = 0;
    } else {
      ++run;
    }
    // Marked records put both their reads in duplicates. Surviving records store each end's
    // position and strand per library for the lone-read pass.
    if (rec.duplicate) {
      if (rec.first) duplicates.insert(rec.first);
      if (rec.second) duplicates.insert(rec.second);
    } else {
      auto& ends = pairedEnds[size_t(rec.library)];
      if (rec.first) ends.insert({uint32_t(rec.pos1), rec.orientation & 1});
      if (rec.second) ends.insert({uint32_t(rec.pos2), (rec.orientation >> 1) & 1});
    }
  }
  for (size_t l = 0; l < optical.size(); ++l) counters[l][kOpticalDup] += optical[l];

  std::vector<DupFragmentRecord> frags;
  frags.reserve(fragments.size());
  // A lone read without a mapped mate that sits on a surviving pair end, with the same library,
  // position and strand, is a duplicate of that pair.
  for (Read* r : fragments) {
    const int32_t pos = unclippedFivePrime(*r, clip);
    const uint8_t strand = (r->flag & 0x10) ? 1 : 0;
    const uint8_t hasMappedMate = (r->flag & 0x1) && r->mtid >= 0 && r->mpos >= 0 && !(r->flag & 0x8);
    const int32_t lib = libraries.of(*r);
    if (!hasMappedMate && pairedEnds[size_t(lib)].count({uint32_t(pos), strand})) {
      duplicates.insert(r);
      continue;
    }
    frags.push_back({lib, pos, duplicateScore(*r), readOrder[r], strand, 0, hasMappedMate, r});
  }
  // Within equal library, position and strand, reads without a mapped mate sort before those with
  // one, then by ascending score, so the survivor comes last.
  std::sort(frags.begin(), frags.end(), [nameTieBreak](const DupFragmentRecord& a, const DupFragmentRecord& b) {
    if (a.library != b.library) return a.library < b.library;
    if (a.pos != b.pos) return uint32_t(a.pos) < uint32_t(b.pos);
    if (a.strand != b.strand) return a.strand < b.strand;
    if (a.hasMappedMate != b.hasMappedMate) return a.hasMappedMate < b.hasMappedMate;
    if (a.score != b.score) return a.score < b.score;
    if (nameTieBreak) {
      int c = std::strcmp(a.read->name, b.read->name);
      if (c != 0) return c > 0;
    }
    return a.order > b.order;
  });
  // A read without a mapped mate is marked when the next read shares its key, and reads with a
  // mapped mate are never marked here. For example, lone reads scored 5 and 9 plus one read with a
  // mapped mate at the same spot leave the two lone reads marked.
  for (size_t i = 1; i < frags.size(); ++i) {
    const DupFragmentRecord& a = frags[i - 1];
    const DupFragmentRecord& b = frags[i];
    if (a.library == b.library && a.pos == b.pos && a.strand == b.strand && !a.hasMappedMate) {
      duplicates.insert(a.read);
    }
  }
}

// ---- optical duplicates

bool parseOpticalPoint(const char* name, int32_t* tile, int32_t* x, int32_t* y) {
  // Reads the last three colon-separated fields as tile, x and y, and needs at least four colons
  // after the first character. For example, "a:b:c:7:1200:3400" gives tile 7, x 1200 and y 3400.
  // It returns false when fewer than three integers parse.
  size_t len = std::strlen(name);
  int colons = 0;
  const char* third = nullptr;
  for (size_t i = len; i-- > 1;) {
    if (name[i] == ':') {
      ++colons;
      if (colons == 3) third = name + i;
    }
  }
  if (colons < 4 || !third) return false;
  return std::sscanf(third + 1, "%d:%d:%d", tile, x, y) == 3;
}

int32_t countOpticalDuplicates(const DupPairRecord* group, int32_t count, const DedupWindow& window,
                               int32_t pixelDistance) {
  // A group is counted only by the window that owns the first read of its first record.
  if (count < 1 || !group[0].first || !window.owns(*group[0].first)) return 0;
  struct Point {
    int32_t x, y;
  };
  // Points are grouped by read group and tile, records whose names do not parse are skipped, and
  // negative tiles are ignored below.
  std::map<std::pair<const ReadGroupInfo*, int16_t>, std::vector<Point>> keys;
  for (int32_t i = 0; i < count; ++i) {
    const Read* r = (i == 0 || group[i].first) ? group[i].first : group[i].second;
    if (!r) continue;
    int32_t tile, x, y;
    if (!parseOpticalPoint(r->name, &tile, &x, &y)) continue;
    keys[{r->readGroup, int16_t(tile)}].push_back({x, y});
  }
  int32_t total = 0;
  const int64_t d = pixelDistance;
  for (auto& [key, points] : keys) {
    if (key.second < 0) continue;
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    // Union-find over points within d in both x and y.
    std::vector<int32_t> parent(points.size());
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int32_t v) {
      while (parent[size_t(v)] != v) v = parent[size_t(v)] = parent[size_t(parent[size_t(v)])];
      return v;
    };
    // Joins points within pixelDistance in both x and y; because points are sorted by x, the inner
    // loop can stop once x is out of reach. The optical count is points minus clusters. For
    // example, (0,0), (50,50) and (500,0) with distance 100 form two clusters, giving one optical
    // duplicate.
    int32_t clusters = int32_t(points.size());
    for (size_t u = 0; u < points.size(); ++u) {
      for (size_t j = u + 1; j < points.size() && int64_t(points[j].x) <= int64_t(points[u].x) + d; ++j) {
        if (std::llabs(int64_t(points[j].y) - int64_t(points[u].y)) > d) continue;
        int32_t a = find(int32_t(u)), b = find(int32_t(j));
        if (a != b) {
          parent[size_t(std::max(a, b))] = std::min(a, b);
          --clusters;
        }
      }
    }
    total += int32_t(points.size()) - clusters;
  }
  return total;
}

// ---- mate fixing

void fixMateFromPair(MateFixes& fixes, Read* r1, Read* r2, const DedupWindow& window) {
  Read* p = (r2->flag & 0x40) ? r2 : r1;
  Read* o = p == r1 ? r2 : r1;
  uint32_t fp = p->flag, fo = o->flag;
  syncMateFlags(fp, fo);
  int32_t t = templateLength(p->tid, p->flag, p->pos, p->end, o->tid, o->flag, o->pos, o->end);
  if ((fp != p->flag || t != p->isize) && window.owns(*p)) fixes[p] = {int32_t(fp), t};
  if ((fo != o->flag || -t != o->isize) && window.owns(*o)) fixes[o] = {int32_t(fo), -t};
}

// Works like fixMateFromPair, but the mate is known only from its score record. Its flags and end
// come from the record, and its start from the read's mate position.
void fixMateFromInfo(MateFixes& fixes, Read* read, const MateInfo& mate, const DedupWindow& window) {
  if (!window.owns(*read)) return;
  uint32_t f = read->flag, m = uint32_t(mate.flags);
  syncMateFlags(f, m);
  int32_t t = templateLength(read->tid, read->flag, read->pos, read->end, read->mtid, uint32_t(mate.flags),
                             read->mpos, mate.end);
  if (f != read->flag || t != read->isize) fixes[read] = {int32_t(f), t};
}

// Couples in the window are fixed from each other. Owned paired reads whose mate is on another
// contig, or at least pairStartDistThr away, are fixed from their score records.
void collectMateFixes(const DedupParam& param, const MateInfoBase& mates, const DedupWindow& window,
                      const ReadList& reads, uint32_t mask, MateFixes& fixes) {
  if (reads.empty()) return;
  ReadList candidates;
  for (Read* r : reads) {
    if (!(r->flag & mask)) candidates.push_back(r);
  }
  ReadList couples;
  extractMatePairsMasked(candidates, couples, 0);
  for (auto it = couples.begin(); it != couples.end();) {
    Read* r1 = *it++;
    Read* r2 = *it++;
    fixMateFromPair(fixes, r1, r2, window);
  }
  for (Read* r : candidates) {
    if (!window.owns(*r) || !(r->flag & 0x1)) continue;
    bool far = (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) ||
               std::abs(int64_t(r->pos) - int64_t(r->mpos)) >= param.pairStartDistThr;
    if (!far) continue;
    if (const MateInfo* mate = mates.load(*r)) fixMateFromInfo(fixes, r, *mate, window);
  }
}

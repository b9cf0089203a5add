// Scaffolds (the alleles each read shows at the feature sites), their greedy
// merge into colours, and the haplotype of a colour.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/feature/AlleleWalk.h"
#include "algo/assembler/feature/FeatureGraph.h"
#include "algo/assembler/graph/AssemblyGraph.h"
#include "readdata/read/Read.h"

namespace {

// Entry comparisons the colour merge may spend on one region.  A genuine
// region needs a few thousand; reads that combine dozens of sites at random
// need billions.
constexpr int64_t kMaxColorWork = 100'000'000;

// The scaffold a read is building, dense over the feature sites; only the
// touched span is reset.
class ScaffoldBuilder {
 public:
  explicit ScaffoldBuilder(size_t sites) : entries_(sites, -1) {}
  void set(int32_t site, int32_t allele) {
    entries_[size_t(site)] = allele;
    low_ = std::min(low_, site);
    high_ = std::max(high_, site + 1);
  }
  // The span built so far: entries [first, end) of the dense row, empty
  // (first = 0) when it holds no allele.
  int32_t first() const { return low_ < high_ ? low_ : 0; }
  int32_t end() const { return low_ < high_ ? high_ : 0; }
  const int32_t* row() const { return entries_.data(); }
  // A fresh start.
  void clear() {
    if (low_ < high_) std::fill(entries_.begin() + low_, entries_.begin() + high_, -1);
    low_ = int32_t(entries_.size());
    high_ = 0;
  }

 private:
  std::vector<int32_t> entries_;
  int32_t low_ = int32_t(entries_.size()), high_ = 0;
};

// Scaffolds of paired reads wait for their mate's; the rest go straight to
// the map.  The two reads of a pair come from one molecule, so their
// scaffolds are joined into one: without it, allele groups farther apart
// than a read are never linked, and the merge pairs them by support alone,
// crossing the haplotypes.  A site where the mates show different alleles
// says nothing.  The map's counts do not depend on the order reads arrive
// in.
//
// At depth tens of thousands of reads wait at once: the waiting scaffolds
// share one pool of entries and are found by name through one flat table
// sized for every clip of the region, so that a read costs neither an
// allocation nor a walk through scattered nodes.
class FragmentScaffolds {
 public:
  FragmentScaffolds(ScaffoldMap& map, size_t clips) : map_(map) {
    size_t slots = 16;
    while (slots < 2 * clips) slots *= 2;
    slots_.assign(slots, Slot{});
  }
  // Whether the read waits for its mate: paired, with the mate mapped.
  static bool pairs(const Read& read) { return (read.flag & 0x9) == 0x1 && read.name; }
  // Asks for the slot a name of this hash is looked up in first: at depth
  // the table outgrows the core's cache.
  void prefetch(uint32_t hash) const { featuregraph::prefetchLine(&slots_[size_t(hash) & (slots_.size() - 1)]); }
  // `hash` is clipNameHash of the read's name when pairs(read).
  void add(const Read& read, const ScaffoldBuilder& b, uint32_t hash) {
    const int32_t first = b.first(), end = b.end();
    if (!pairs(read)) {
      if (first < end) count(first, b.row() + first, end - first);
      return;
    }
    const std::string_view name(read.name);
    const size_t mask = slots_.size() - 1;
    size_t i = size_t(hash) & mask;
    while (slots_[i].waiting >= 0 &&
           !(slots_[i].hash == hash && std::string_view(waiting_[size_t(slots_[i].waiting)].name) == name))
      i = (i + 1) & mask;
    Slot& slot = slots_[i];
    if (slot.waiting >= 0 && waiting_[size_t(slot.waiting)].open) {
      Waiting& w = waiting_[size_t(slot.waiting)];
      w.open = false;
      join(w, first, b.row() + first, end - first);
      return;
    }
    // A name's first read, or one after a joined pair: it waits in turn.
    const Waiting w{read.name, first, uint32_t(pool_.size()), uint32_t(end - first), true};
    pool_.insert(pool_.end(), b.row() + first, b.row() + end);
    if (slot.waiting >= 0) {
      waiting_[size_t(slot.waiting)] = w;
    } else {
      slot.hash = hash;
      slot.waiting = int32_t(waiting_.size());
      waiting_.push_back(w);
    }
  }
  // Reads whose mate never came count alone.
  void finish() {
    for (const Waiting& w : waiting_)
      if (w.open && w.size > 0) count(w.first, pool_.data() + w.offset, int32_t(w.size));
    waiting_.clear();
    pool_.clear();
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    int32_t waiting = -1;  // index in waiting_, -1 while free
  };
  struct Waiting {
    const char* name;  // the read's
    int32_t first;
    uint32_t offset, size;  // entries in pool_
    bool open;              // false once joined with its mate
  };

  void count(int32_t first, const int32_t* entries, int32_t size) {
    scratch_.first = first;
    scratch_.entries.assign(entries, entries + size);
    addScaffold(map_, scratch_);
  }
  void join(const Waiting& w, int32_t first, const int32_t* entries, int32_t size) {
    const int32_t aFirst = w.first, aEnd = w.first + int32_t(w.size), bEnd = first + size;
    const int32_t* a = pool_.data() + w.offset;
    auto at = [](const int32_t* e, int32_t from, int32_t to, int32_t i) {
      return i >= from && i < to ? e[i - from] : -1;
    };
    const int32_t from = std::min(aFirst, first), to = std::max(aEnd, bEnd);
    std::vector<int32_t>& joined = scratch_.entries;
    joined.clear();
    for (int32_t i = from; i < to; ++i) {
      const int32_t x = at(a, aFirst, aEnd, i), y = at(entries, first, bEnd, i);
      joined.push_back(x < 0 ? y : y < 0 || x == y ? x : -1);
    }
    // Conflicts may have opened the ends.
    size_t lo = 0, hi = joined.size();
    while (lo < hi && joined[lo] < 0) ++lo;
    while (hi > lo && joined[hi - 1] < 0) --hi;
    if (lo == hi) return;
    joined.erase(joined.begin() + long(hi), joined.end());
    joined.erase(joined.begin(), joined.begin() + long(lo));
    scratch_.first = from + int32_t(lo);
    addScaffold(map_, scratch_);
  }

  ScaffoldMap& map_;
  std::vector<Slot> slots_;
  std::vector<Waiting> waiting_;
  std::vector<int32_t> pool_;
  Scaffold scratch_;  // the scaffold being counted; the map copies new ones
};

// Bases a read must reach past the stretch an insertion or deletion may
// slide along before an aligner would rather open the gap than mismatch or
// clip the read's last bases (gap open and extension against a few
// mismatches).
constexpr int64_t kIndelAnchor = 5;

// The reference span [lo, hi) a read must cover for what it shows at each
// feature site to count.  A read that ends inside an insertion or a
// deletion, or inside the repeat the event may slide along, is aligned
// without the event: it shows the reference (or mismatches) there whatever
// its molecule holds, and its end looks like reference support.  So around
// every indel allele of a feature site the stretch the event may occupy,
// widened on each side by the anchor, must lie within the read's
// alignment, for that site and for every other feature site inside the
// stretch.  An insertion widens it by its length as well: a read ending
// among the inserted bases or just past them lies, aligned without them,
// up to that many bases beyond the insertion point.  A read that shows an
// insertion allele of the site is aligned with those bases: it needs the
// anchor ([alo, ahi)) widened only by the bases it lacks of the site's
// longest insertion allele, since a read ending among inserted bases may
// show part of them.  (A deletion needs no widening: a read ending past it
// but aligned without it appears to end inside the deleted stretch.)
// Sites outside every such stretch need nothing (lo the highest value, hi
// the lowest).
struct Needed {
  int64_t lo, hi, alo, ahi;
  size_t whole;  // length of the site's longest insertion allele, 0 for none
};

std::vector<Needed> neededSpans(const std::vector<FeatureSite>& featureSites, Locus start, Locus stop,
                                const char* ref) {
  const int64_t S = start, E = stop;
  auto base = [&](int64_t p) { return ref[p - S]; };
  struct Zone {
    int64_t lo, hi, widening;
  };
  std::vector<Zone> zones;  // one per indel allele
  const size_t F = featureSites.size();
  for (size_t i = 0; i < F; ++i) {
    const FeatureSite& site = featureSites[i];
    const int64_t p = site.pos;
    for (const FeatureAllele& a : site.alleles) {
      if (a.seq.empty()) {
        // A run of deleted feature sites is one deletion; its first site
        // speaks for it.
        if (i > 0 && featureSites[i - 1].pos + 1 == site.pos && featureSites[i - 1].find("") >= 0) continue;
        size_t j = i;
        while (j + 1 < F && featureSites[j + 1].pos == featureSites[j].pos + 1 && featureSites[j + 1].find("") >= 0)
          ++j;
        const int64_t from = p, to = int64_t(featureSites[j].pos) + 1;
        int64_t right = 0, left = 0;
        while (to + right < E && base(from + right) == base(to + right)) ++right;
        while (from - 1 - left >= S && base(from - 1 - left) == base(to - 1 - left)) ++left;
        zones.push_back({from - left - kIndelAnchor, to + right + kIndelAnchor, 0});
      } else if (a.seq.size() > 1) {
        // Inserted bases before the site's base, or after it for alleles
        // made from soft clips: the gap lies before `at`.
        const std::string_view seq(a.seq);
        const std::string_view ins = a.insertionAfterBase ? seq.substr(1) : seq.substr(0, seq.size() - 1);
        const int64_t at = a.insertionAfterBase ? p + 1 : p, n = int64_t(ins.size());
        int64_t right = 0, left = 0;
        while (at + right < E && base(at + right) == ins[size_t(right % n)]) ++right;
        while (at - 1 - left >= S && base(at - 1 - left) == ins[size_t(n - 1 - left % n)]) ++left;
        zones.push_back({at - left - n - kIndelAnchor, at + right + n + kIndelAnchor, n});
      }
    }
  }
  std::vector<Needed> needed(F, Needed{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN, 0});
  for (size_t i = 0; i < F; ++i)
    for (const FeatureAllele& a : featureSites[i].alleles)
      if (a.seq.size() > 1) needed[i].whole = std::max(needed[i].whole, a.seq.size());
  for (const Zone& z : zones) {
    // The sites inside the stretch, by position.
    auto first = std::lower_bound(featureSites.begin(), featureSites.end(), z.lo,
                                  [](const FeatureSite& s, int64_t lo) { return int64_t(s.pos) < lo; });
    for (auto it = first; it != featureSites.end() && int64_t(it->pos) < z.hi; ++it) {
      Needed& n = needed[size_t(it - featureSites.begin())];
      n.lo = std::min(n.lo, z.lo);
      n.hi = std::max(n.hi, z.hi);
      n.alo = std::min(n.alo, z.lo + z.widening);
      n.ahi = std::max(n.ahi, z.hi - z.widening);
    }
  }
  return needed;
}

// The first extension at `list` that this read carries, or none.
const ClipExtension* findExtension(const std::vector<ClipExtension>& list, const Read* read) {
  for (const ClipExtension& e : list)
    if (std::binary_search(e.reads.begin(), e.reads.end(), read)) return &e;
  return nullptr;
}

// Passes the extension's alleles at feature sites to record(site, allele).
template <typename Record>
void applyExtension(const ClipExtension* e, Locus start, const std::vector<int32_t>& siteAt, Record&& record) {
  if (!e) return;
  for (const ClipFeature& f : e->features) {
    const int32_t site = siteAt[f.pos - start];
    if (site >= 0) record(site, f.allele);
  }
}

// Higher support first; then the larger scaffold, -1 being the lowest value.
bool supportBefore(const ScaffoldRecord& a, const ScaffoldRecord& b) {
  if (a.support != b.support) return a.support > b.support;
  const int32_t from = std::min(a.scaffold.first, b.scaffold.first);
  const int32_t to = std::max(a.scaffold.end(), b.scaffold.end());
  for (int32_t i = from; i < to; ++i) {
    const int32_t x = a.scaffold.at(i), y = b.scaffold.at(i);
    if (x != y) return x > y;
  }
  return false;
}

// Higher score first; then at the first difference the open site first,
// else the larger allele index.
bool colorBefore(const Color& a, const Color& b) {
  if (a.score != b.score) return a.score > b.score;
  for (size_t i = 0; i < a.alleles.size(); ++i) {
    const int32_t x = a.alleles[i], y = b.alleles[i];
    if (x == y) continue;
    if (x < 0) return true;
    if (y < 0) return false;
    return x > y;
  }
  return false;
}

bool conflicts(const Color& c, const Scaffold& s, int64_t& work) {
  work += int64_t(s.entries.size());
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const int32_t x = s.entries[i], y = c.alleles[size_t(s.first) + i];
    if (x >= 0 && y >= 0 && x != y) return true;
  }
  return false;
}

void copyReference(std::string& bases, Cigar& cigar, const char* ref, Locus start, Locus& a, Locus p) {
  if (p <= a) return;
  bases.append(ref + (a - start), size_t(p - a));
  cigar.pushMerge(p - a, CIGAR_M);
  a = p;
}

}  // namespace

bool ScaffoldOrder::operator()(const Scaffold& a, const Scaffold& b) const {
  const int32_t from = std::min(a.first, b.first);
  const int32_t to = std::max(a.end(), b.end());
  for (int32_t i = from; i < to; ++i) {
    const int32_t x = a.at(i), y = b.at(i);
    if (x == y) continue;
    if (x < 0) return false;
    if (y < 0) return true;
    return x < y;
  }
  return false;
}

void addScaffold(ScaffoldMap& map, const Scaffold& scaffold) { ++map[scaffold]; }

std::vector<ScaffoldRecord> scaffoldRecords(const ScaffoldMap& map) {
  std::vector<ScaffoldRecord> records;
  records.reserve(map.size());
  for (const auto& [scaffold, support] : map) records.push_back({scaffold, support});
  return records;
}

ScaffoldReads buildScaffolds(Locus start, Locus stop, const std::vector<ReadClip>& clips, const char* ref,
                             const std::vector<FeatureSite>& featureSites,
                             const std::vector<ClipExtensions>& extensions, ScaffoldMap& out,
                             const FeatureGraphParam& param) {
  const size_t n = stop > start ? size_t(stop - start) : 0;
  std::vector<int32_t> siteAt(n, -1);
  for (size_t i = 0; i < featureSites.size(); ++i) siteAt[featureSites[i].pos - start] = int32_t(i);
  const std::vector<Needed> needed = neededSpans(featureSites, start, stop, ref);
  // The first feature site from each position on (stop past the last): a
  // read's walk visits the feature sites only, a few among its bases.
  std::vector<Locus> nextSite(n + 1, stop);
  for (size_t i = n; i-- > 0;) nextSite[i] = siteAt[i] >= 0 ? start + Locus(i) : nextSite[i + 1];
  auto wanted = [&](Locus p) { return p < stop ? nextSite[p - start] : stop; };
  ScaffoldBuilder builder(featureSites.size());
  FragmentScaffolds fragments(out, clips.size());
  const bool extend = param.extendSoftclip && !extensions.empty();
  const Read* current = nullptr;
  size_t currentClip = 0;
  ScaffoldReads tally;
  bool shows = false, counted = false;  // the current read's
  // Names are hashed a few clips ahead, so that their slots can be asked
  // for in time.
  constexpr size_t kHashAhead = 8, kSitesAhead = 8;
  std::vector<uint32_t> hashes(clips.size(), 0);
  auto hashAt = [&](size_t i) {
    const Read& read = *clips[i].read;
    if (FragmentScaffolds::pairs(read)) {
      hashes[i] = clipNameHash(read.name);
      fragments.prefetch(hashes[i]);
    }
  };
  for (size_t i = 0; i < std::min(kHashAhead, clips.size()); ++i) hashAt(i);
  auto finishRead = [&] {
    tally.showing += shows;
    tally.spanning += counted;
    shows = counted = false;
    fragments.add(*current, builder, hashes[currentClip]);
    builder.clear();
  };
  std::string pending;
  for (size_t i = 0; i < clips.size(); ++i) {
    featuregraph::prefetchAhead(clips, i, false);
    // Of the reads' bases only those at the first feature sites they cover
    // are asked for, where they lie unless an indel comes before.
    if (i + kSitesAhead < clips.size()) {
      const ReadClip& c = clips[i + kSitesAhead];
      const Locus to = std::min(c.eloc, stop);
      Locus p = std::max(c.sloc, start);
      for (int k = 0; k < 2 && p < to; ++k) {
        const Locus site = wanted(p);
        if (site >= to) break;
        featuregraph::prefetchQuery(c, c.soff + int32_t(site - c.sloc));
        p = site + 1;
      }
    }
    if (i + kHashAhead < clips.size()) hashAt(i + kHashAhead);
    const ReadClip& clip = clips[i];
    if (!eligibleClip(clip, start, stop, param)) continue;
    if (current && clip.read != current) finishRead();
    const Read& read = *clip.read;
    const featuregraph::ClipQuals quals(clip);
    const Locus alignStart = Locus(read.pos), alignEnd = Locus(read.end);
    const ClipExtension* leading = nullptr;
    const ClipExtension* trailing = nullptr;
    if (extend && alignStart > start && alignStart > clip.sloc && alignStart < stop)
      leading = findExtension(extensions[alignStart - start].leading, &read);
    const Locus tail = std::max(alignEnd, start);
    if (extend && tail < std::min(clip.eloc, stop)) trailing = findExtension(extensions[tail - start].trailing, &read);
    // The read reaches as far as its aligned bases and the clipped ends
    // aligned back to the reference.
    int64_t reachLo = alignStart, reachHi = alignEnd;
    if (leading && !leading->features.empty()) reachLo = std::min<int64_t>(reachLo, leading->features.front().pos);
    if (trailing && !trailing->features.empty())
      reachHi = std::max<int64_t>(reachHi, int64_t(trailing->features.back().pos) + 1);
    auto recordAt = [&](int32_t site, std::string_view allele) {
      const int32_t index = featureSites[size_t(site)].find(allele);
      if (index < 0) return;
      shows = true;
      const Needed& need = needed[size_t(site)];
      if (allele.size() > 1) {
        const int64_t shortBy = int64_t(need.whole) - int64_t(allele.size());
        if (reachLo > need.alo - shortBy || reachHi < need.ahi + shortBy) return;
      } else if (reachLo > need.lo || reachHi < need.hi) {
        return;
      }
      counted = true;
      builder.set(site, index);
    };
    applyExtension(leading, start, siteAt, recordAt);
    auto record = [&](Locus pos, std::string_view allele) {
      const int32_t site = siteAt[pos - start];
      if (site >= 0) recordAt(site, allele);
    };
    featuregraph::walkAlleles<featuregraph::DeletionRule::kScaffolds>(
        clip, start, stop, quals, param.minBaseQual, false, pending, record,
        [](const CigarWalker&) { return true; }, wanted);
    applyExtension(trailing, start, siteAt, recordAt);
    current = clip.read;
    currentClip = i;
  }
  if (current) finishRead();
  fragments.finish();
  for (auto it = out.begin(); it != out.end();) {
    if (it->second < param.minScaffoldSupport) it = out.erase(it);
    else ++it;
  }
  return tally;
}

int32_t firstCompatibleColor(const std::vector<Color>& colors, const Scaffold& scaffold) {
  int64_t work = 0;
  for (size_t c = 0; c < colors.size(); ++c)
    if (!conflicts(colors[c], scaffold, work)) return int32_t(c);
  return -1;
}

bool colorScaffolds(const std::vector<ScaffoldRecord>& records, const std::vector<FeatureSite>& featureSites,
                    uint32_t maxHaplotypes, std::vector<Color>& out, std::vector<Color>* beforeCompletion) {
  out.clear();
  const size_t F = featureSites.size();
  std::vector<Color> colors;
  std::vector<ScaffoldRecord> group;
  int64_t work = 0;
  size_t next = 0;
  for (int32_t f = 0; size_t(f) < F; ++f) {
    group.clear();
    while (next < records.size() && records[next].scaffold.first == f) group.push_back(records[next++]);
    if (group.size() > 1) std::stable_sort(group.begin(), group.end(), supportBefore);
    for (const ScaffoldRecord& s : group) {
      // Only a colour scoring above the best so far can be chosen, so the
      // conflict test is spent on those alone.
      int32_t chosen = -1;
      for (size_t c = 0; c < colors.size(); ++c) {
        if (chosen >= 0 && colors[c].score <= colors[size_t(chosen)].score) continue;
        if (!conflicts(colors[c], s.scaffold, work)) chosen = int32_t(c);
      }
      if (work > kMaxColorWork) return false;
      if (chosen >= 0) {
        Color& color = colors[size_t(chosen)];
        for (size_t i = 0; i < s.scaffold.entries.size(); ++i) {
          const int32_t allele = s.scaffold.entries[i];
          if (allele < 0) continue;
          int32_t& slot = color.alleles[size_t(s.scaffold.first) + i];
          GRAPH_REQUIRE(slot < 0 || slot == allele);
          slot = allele;
        }
        color.score += s.support;
      } else {
        Color& color = colors.emplace_back();
        color.alleles.assign(F, -1);
        std::copy(s.scaffold.entries.begin(), s.scaffold.entries.end(), color.alleles.begin() + s.scaffold.first);
        color.score = s.support;
      }
    }
  }
  std::stable_sort(colors.begin(), colors.end(), colorBefore);
  if (colors.size() > maxHaplotypes) colors.resize(maxHaplotypes);
  if (beforeCompletion) *beforeCompletion = colors;
  for (size_t i = 0; i < F; ++i) {
    int32_t last = 0;
    const std::vector<FeatureAllele>& alleles = featureSites[i].alleles;
    for (size_t k = 0; k < alleles.size(); ++k)
      if (alleles[k].support > 0) last = int32_t(k);
    for (Color& c : colors)
      if (c.alleles[i] < 0) c.alleles[i] = last;
  }
  out = std::move(colors);
  return true;
}

void applyAllele(const FeatureAllele& allele, std::string& bases, Cigar& cigar) {
  const std::string& x = allele.seq;
  if (x.empty()) {
    cigar.pushMerge(1, CIGAR_D);
    return;
  }
  bases += x;
  if (x.size() == 1) {
    cigar.pushMerge(1, CIGAR_M);
  } else if (allele.insertionAfterBase) {
    // The site's base comes first and the inserted bases follow it.
    cigar.pushMerge(1, CIGAR_M);
    cigar.pushMerge(uint32_t(x.size() - 1), CIGAR_I);
  } else {
    cigar.pushMerge(uint32_t(x.size() - 1), CIGAR_I);
    cigar.pushMerge(1, CIGAR_M);
  }
}

std::unique_ptr<Haplotype> createHaplotype(const std::vector<FeatureSite>& featureSites,
                                           const std::vector<int32_t>& color,
                                           const std::vector<FeatureSite>& singleFeatures, Locus start, Locus stop,
                                           const char* ref, bool realignCigar) {
  std::string bases;
  Cigar cigar;
  Locus a = start;
  bool isRef = singleFeatures.empty();
  const size_t sites = std::min(featureSites.size(), color.size());
  size_t f = 0, s = 0;
  auto applySingle = [&](const FeatureSite& single) {
    copyReference(bases, cigar, ref, start, a, single.pos);
    applyAllele(single.alleles[0], bases, cigar);
    a = single.pos + 1;
  };
  auto applySite = [&](size_t i) {
    const int32_t k = color[i];
    if (k < 0) return;  // left as reference
    const FeatureSite& site = featureSites[i];
    copyReference(bases, cigar, ref, start, a, site.pos);
    const FeatureAllele& allele = site.alleles[size_t(k)];
    applyAllele(allele, bases, cigar);
    if (!(allele.seq.size() == 1 && allele.seq[0] == site.refBase)) isRef = false;
    a = site.pos + 1;
  };
  while (f < sites && s < singleFeatures.size()) {
    GRAPH_REQUIRE(featureSites[f].pos != singleFeatures[s].pos);
    if (featureSites[f].pos < singleFeatures[s].pos) applySite(f++);
    else applySingle(singleFeatures[s++]);
  }
  while (s < singleFeatures.size()) applySingle(singleFeatures[s++]);
  while (f < sites) applySite(f++);
  copyReference(bases, cigar, ref, start, a, stop);

  auto h = std::make_unique<Haplotype>();
  h->bases = static_cast<char*>(std::malloc(std::max<size_t>(bases.size(), 1)));
  if (!bases.empty()) std::memcpy(h->bases, bases.data(), bases.size());
  h->ownsBases = true;
  h->len = bases.size();
  h->isRef = isRef;
  h->cigar = std::move(cigar);
  if (realignCigar) {
    Cigar aligned;
    if (alignHaplotypeCigar(ref, size_t(stop - start), h->bases, h->len, aligned)) h->cigar = std::move(aligned);
  }
  return h;
}

std::string scaffoldText(const Scaffold& scaffold, const std::vector<FeatureSite>& featureSites) {
  std::string text;
  char buf[64];
  for (size_t i = 0; i < scaffold.entries.size(); ++i) {
    const int32_t k = scaffold.entries[i];
    if (k < 0) continue;
    const size_t site = size_t(scaffold.first) + i;
    std::snprintf(buf, sizeof buf, "%lu:%d_", static_cast<unsigned long>(site), int(featureSites[site].pos));
    const std::string& allele = featureSites[site].alleles[size_t(k)].seq;
    text += buf;
    text += allele.empty() ? "-" : allele;
    text += "+";
  }
  return text;
}

/*
 * Counts, for each read group, observations and fixed-point error sums for mismatches, insertions
 * and deletions. Within each event section, the counts are split by reported quality, by quality
 * and context, and by quality and cycle. readWindow turns a read's CIGAR into element runs and a
 * BAQ reference window. countReads masks known sites and hands each read to countRead, which flags
 * events, spreads them over BAQ-uncertain runs (fractionalErrors and baqGlocal), computes
 * covariates and adds into a lazily allocated cell array per read group. Per-thread counters made
 * by the two-argument constructor mirror the master's read-group list and are added in by merge.
 * writeTable emits either the text report, with its quantization map, or a binary partial table
 * that readPartial and mergePartial later add up. Each event section is laid out as one total
 * cell, then nq_ quality cells, then nq_ x contexts, then nq_ x cycles.
 */
#include "algo/qcal/QualCalCounter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "algo/qcal/BinaryIO.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/Read.h"
#include "readdata/io/TempRegistry.h"

namespace {

// BAQ model: gap open 1e-4, gap extension 0.1, a band of 7 either side of
// the diagonal, and qualities below 4 treated as 4.
constexpr double kGapOpen = 1e-4;
// These are the model parameters of the banded BAQ HMM used by baqGlocal.
constexpr double kGapExtend = 0.1;
constexpr int32_t kBaqBand = 7;
constexpr int32_t kBaqMinQuality = 4;
// Half the band width, the reference margin a read's BAQ window gets.
constexpr int32_t kBaqMargin = 3;

// The emission table is indexed by quality and built once. With eps = 10^(-max(q,4)/10), a
// mismatch costs eps/3 (spread over the three other bases) and a match 1 - eps. For q = 20: match
// 0.99, mismatch about 0.00333.
struct Emission {
  double mismatch[kQualityCount];
  double match[kQualityCount];
  Emission() {
    for (int q = 0; q < kQualityCount; ++q) {
      double eps = std::pow(10.0, -std::max(q, kBaqMinQuality) / 10.0);
      mismatch[q] = eps / 3.0;
      match[q] = 1.0 - eps;
    }
  }
};
const Emission kEmission;

// Bounds a partial table is checked against before anything is allocated.
constexpr int32_t kMaxPartialReadGroups = 1 << 20;
constexpr int32_t kMaxPartialIds = 1 << 16;

// Rounds to the nearest 1/2^24, so 0.5 error becomes 8388608.
int64_t roundErrors(double e) { return std::llrint(e * kErrorScale); }

}  // namespace

QualCalCounter::QualCalCounter() { computeDimensions(); }

// Used for per-thread counters. This copies the cycle bound and the read-group list (keys,
// platforms, IDs) and gives one empty cell slot per group, so indices and section sizes line up
// when merge adds cells index by index.
QualCalCounter::QualCalCounter(const QualCalCounter& master, bool) {
  args.maximum_cycle_value = master.args.maximum_cycle_value;
  platforms_ = master.platforms_;
  keys_ = master.keys_;
  keyIds_ = master.keyIds_;
  cells_.resize(master.cells_.size());
  computeDimensions();
}

// Sizes all tables from args. A context dimension has 4^k codes plus the "none" slot. Cycles span
// -max..max plus the outside slot. With the defaults (k = 2 and 3, bound 500), ncm_ is 17, nci_ is
// 65 and ny_ is 1002, and ny_-1 = 1001 equals the outside slot of buildDiscreteCycleTable.
void QualCalCounter::computeDimensions() {
  ncm_ = (1 << (2 * args.mismatches_context_size)) + 1;
  nci_ = (1 << (2 * args.indels_context_size)) + 1;
  minCycle_ = -args.maximum_cycle_value;
  maxCycle_ = args.maximum_cycle_value;
  ny_ = maxCycle_ - minCycle_ + 2;
  sm_ = 1 + nq_ + nq_ * ncm_ + nq_ * ny_;
  si_ = 1 + nq_ + nq_ * nci_ + nq_ * ny_;
  discreteRows_ = buildDiscreteCycleTable(args.maximum_cycle_value, minCycle_, maxCycle_);
}

// Calling with the current bound changes nothing; any other value rebuilds the dimensions and
// cycle rows.
void QualCalCounter::setMaxCycle(int32_t max) {
  if (max == args.maximum_cycle_value) return;
  args.maximum_cycle_value = max;
  computeDimensions();
}

// Null text or no matching platform gives -1, and so does index 1 (SOLID), with a warning;
// countReads skips groups with -1. A usable text is cached so that findReadGroup can rebuild the
// same key later.
int32_t QualCalCounter::platformIndex(const char* pl) {
  if (!pl) return -1;
  int32_t p = platformIndexOf(pl);
  if (p == 1 || p < 0) {
    std::fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", pl);
    return -1;
  }
  platformByText_[pl] = p;
  return p;
}

int32_t QualCalCounter::registerReadGroup(const char* id, const char* pu, const char* pl) {
  int32_t p = platformIndex(pl);
  // Index 2 (PACBIO) keys the group by its bare ID. Other platforms key by "PU"+PU when present,
  // else "RG"+ID, so read groups sharing a PU share one index and one cell array. A repeated key
  // returns its existing index and keeps the platform of its first registration.
  std::string key = p == 2 ? std::string(id) : pu ? "PU" + std::string(pu) : "RG" + std::string(id);
  if (p != 2) keyIds_[key].push_back(id);
  auto it = keyIndex_.find(key);
  if (it != keyIndex_.end()) return it->second;
  int32_t index = int32_t(keys_.size());
  keyIndex_[key] = index;
  keys_.push_back(key);
  platforms_.push_back(p);
  cells_.emplace_back();
  return index;
}

// This rebuilds the key exactly as registerReadGroup does. The bare-ID form applies only when this
// PL text was cached with index 2. The result is -1 for an unknown key.
int32_t QualCalCounter::findReadGroup(const char* id, const char* pu, const char* pl) const {
  bool bare = false;
  if (pl) {
    auto p = platformByText_.find(pl);
    bare = p != platformByText_.end() && p->second == 2;
  }
  std::string key = bare ? std::string(id) : pu ? "PU" + std::string(pu) : "RG" + std::string(id);
  auto it = keyIndex_.find(key);
  return it == keyIndex_.end() ? -1 : it->second;
}

QCalDataUnit* QualCalCounter::cellsFor(int32_t readGroup) {
  CellArray& c = cells_[size_t(readGroup)];
  // Cell arrays are created on first use, so a group that never counts a base keeps a null slot,
  // and every writer skips it.
  if (!c) c.reset(new QCalDataUnit[size_t(cellsPerReadGroup())]);
  return c.get();
}

// ------------------------------------------------------------ windows

bool QualCalCounter::readWindow(Read& read, int32_t contigLength, QualCalReadWindow& w,
                                std::vector<QualCalElement>& elements) {
  // The window starts empty, and its elements are appended after any already in the shared vector;
  // elemBegin records where they start.
  w = QualCalReadWindow{};
  w.read = &read;
  w.elemBegin = int32_t(elements.size());
  int32_t start = read.pos, end = read.end;
  const uint16_t f = read.flag;
  // Adaptor: bases beyond the mate's end read into the adaptor.
  if (read.isize != 0 && (f & 0xd) == 1 && bool(f & 0x10) != bool(f & 0x20)) {
    // This handles a paired read with both ends mapped on opposite strands and non-zero isize. A
    // forward read keeps at most |isize| reference bases; for example, pos 100, end 250 and isize
    // 120 give end 220. A reverse read starts no earlier than its mate's position.
    if (!(f & 0x10)) {
      if (int64_t(start) <= int64_t(read.mpos) + read.isize)
        end = int32_t(std::min<int64_t>(end, int64_t(start) + std::abs(int64_t(read.isize))));
    } else if (end > read.mpos + 1) {
      start = std::max(start, read.mpos);
    }
  }
  if (start >= end) return false;
  CigarWalker cw;
  CigarWalker::init(read, cw, start, end, kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion);
  bool first = true, gap = false;
  int32_t prevRefEnd = 0, queryEnd = 0, cut = 0;
  while (CigarWalker::next(read, cw)) {
    // Query bases before the first walked operation are cut outright (via w.cut) when the window's
    // start was moved past read.pos, and are kept as a clip element otherwise.
    if (first) {
      if (cw.queryBegin > 0) {
        if (cw.refBegin > read.pos) cut = cw.queryBegin;
        else elements.push_back({QualCalElement::kClip, cw.queryBegin, cw.refBegin});
      }
      first = false;
    } else if (cw.refBegin > prevRefEnd) {
      elements.push_back({QualCalElement::kGap, cw.refBegin - prevRefEnd, prevRefEnd});
      gap = true;
    }
    int32_t kind = cw.kind == kCigarKindMatch       ? QualCalElement::kMatch
                   : cw.kind == kCigarKindInsertion ? QualCalElement::kInsertion
                                                    : QualCalElement::kDeletion;
    // Deletions measure reference bases; matches and insertions measure query bases.
    int32_t length = kind == QualCalElement::kDeletion ? cw.refEnd - cw.refBegin : cw.queryEnd - cw.queryBegin;
    elements.push_back({kind, length, cw.refBegin});
    prevRefEnd = cw.refEnd;
    queryEnd = cw.queryEnd;
  }
  // If no operation fell in the window, the appended elements are rolled back and the read is
  // skipped.
  if (first) {
    elements.resize(size_t(w.elemBegin));
    return false;
  }
  if (queryEnd < read.len) {
    // If the walk stopped before read.end, trailing deletions and gaps are dropped and the window
    // ends at the last walked query base. If it did reach read.end, leftover query bases become a
    // trailing clip.
    if (prevRefEnd < read.end) {
      while (int32_t(elements.size()) > w.elemBegin &&
             (elements.back().kind == QualCalElement::kDeletion || elements.back().kind == QualCalElement::kGap))
        elements.pop_back();
      w.length = queryEnd - cut;
    } else {
      elements.push_back({QualCalElement::kClip, read.len - queryEnd, prevRefEnd});
      w.length = read.len - cut;
    }
  } else {
    w.length = read.len - cut;
  }
  w.cut = cut;
  w.elemCount = int32_t(elements.size()) - w.elemBegin;
  const QualCalElement* el = elements.data() + w.elemBegin;
  bool haveStart = false;
  // The aligned span ignores clips and gives insertions no reference length. A leading deletion or
  // gap moves the start to its end.
  for (int32_t i = 0; i < w.elemCount; ++i) {
    const QualCalElement& e = el[i];
    if (e.kind == QualCalElement::kClip) continue;
    bool span = e.kind != QualCalElement::kInsertion;
    int32_t eEnd = e.refBegin + (span ? e.length : 0);
    if (!haveStart) {
      haveStart = true;
      w.alignedStart = (e.kind == QualCalElement::kDeletion || e.kind == QualCalElement::kGap) ? eEnd : e.refBegin;
    }
    w.alignedEnd = eEnd;
  }
  int32_t leadIns = w.elemCount > 0 && el[0].kind == QualCalElement::kInsertion ? el[0].length : 0;
  int32_t trailIns =
      w.elemCount > 0 && el[w.elemCount - 1].kind == QualCalElement::kInsertion ? el[w.elemCount - 1].length : 0;
  // The BAQ window is the aligned span widened by the margin and by any terminal insertion length,
  // clamped at 0 and at the contig length. For example, alignedStart 100 with a leading 2-base
  // insertion gives baqStart 95. baqPastEnd records the clamp at the contig end.
  w.baqStart = std::max(0, w.alignedStart - kBaqMargin - leadIns);
  int64_t wanted = int64_t(w.alignedEnd) + kBaqMargin + trailIns;
  w.baqPastEnd = wanted > contigLength;
  w.baqEnd = int32_t(std::min<int64_t>(wanted, contigLength));
  return !gap && w.length > 0;
}

// ------------------------------------------------------------ counting

namespace {

// Read offset of a reference position: the base aligned to it, or the base
// before a deletion that covers it.
int32_t refToReadOffset(const QualCalElement* el, int32_t n, int32_t ref) {
  // This walks the elements, accumulating the query offset. Clips and insertions advance it
  // without covering reference positions. A position inside a deletion or gap maps to the base
  // before it (at least 0), and a position past every element maps to the last base.
  int32_t q = 0;
  for (int32_t i = 0; i < n; ++i) {
    const QualCalElement& e = el[i];
    switch (e.kind) {
      case QualCalElement::kMatch:
        if (ref >= e.refBegin && ref < e.refBegin + e.length) return q + (ref - e.refBegin);
        q += e.length;
        break;
      case QualCalElement::kDeletion:
      case QualCalElement::kGap:
        if (ref >= e.refBegin && ref < e.refBegin + e.length) return std::max(0, q - 1);
        break;
      default:
        q += e.length;
    }
  }
  return std::max(0, q - 1);
}

}  // namespace

void QualCalCounter::countReads(const QualCalStep& step, const QualCalReadWindow* begin,
                                const QualCalReadWindow* end) {
  // A read is skipped when it has no read group, its group is outside this step's map, or its
  // group maps to -1 or to an unsupported platform.
  for (const QualCalReadWindow* w = begin; w != end; ++w) {
    Read& r = *w->read;
    if (!r.readGroup) continue;
    const std::vector<int32_t>& map = *step.readGroupMap;
    if (size_t(r.readGroup->index) >= map.size()) continue;
    int32_t rg = map[size_t(r.readGroup->index)];
    if (rg < 0 || rg >= int32_t(platforms_.size()) || platforms_[size_t(rg)] < 0) continue;
    // Known sites over the kept bases.
    mask_.assign(size_t(w->length), 0);
    const QualCalElement* el = step.elements + w->elemBegin;
    for (int32_t s = 0; s < step.siteCount; ++s) {
      int32_t b = step.start + step.sites[2 * s], e = step.start + step.sites[2 * s + 1];
      if (b >= r.end || e <= r.pos || b >= w->alignedEnd || e <= w->alignedStart) continue;
      int32_t first = b < w->alignedStart ? 0 : refToReadOffset(el, w->elemCount, b);
      int32_t last = e > w->alignedEnd ? w->length - 1 : refToReadOffset(el, w->elemCount, e - 1);
      for (int32_t i = std::max(0, first); i <= last && i < w->length; ++i) mask_[size_t(i)] = 1;
    }
    countRead(step, *w, rg);
  }
}

void QualCalCounter::countRead(const QualCalStep& step, const QualCalReadWindow& w, int32_t rg) {
  Read& r = *w.read;
  const QualCalElement* el = step.elements + w.elemBegin;
  int32_t n = w.elemCount;
  // bases, quals and the BI/BD tags are shifted by the cut, then by the leading clip, so every
  // array below indexes the aligned bases from 0. The element list loses its clip entries to
  // match.
  const char* bases = r.getBases() + w.cut;
  const uint8_t* quals = r.quals + w.cut;
  const char* bi = r.getInsertionQuals();
  const char* bd = r.getDeletionQuals();
  if (bi) bi += w.cut;
  if (bd) bd += w.cut;
  const uint8_t* mask = mask_.data();
  int32_t length = w.length;
  int32_t lead = 0, trail = 0;
  if (n > 0 && el[0].kind == QualCalElement::kClip) lead = el[0].length, ++el, --n;
  if (n > 0 && el[n - 1].kind == QualCalElement::kClip) trail = el[n - 1].length, --n;
  bases += lead, quals += lead, mask += lead;
  if (bi) bi += lead;
  if (bd) bd += lead;
  length -= lead + trail;
  if (length <= 0) return;
  const bool reverse = r.flag & 0x10;

  mismatch_.assign(size_t(length), 0);
  insertion_.assign(size_t(length), 0);
  deletion_.assign(size_t(length), 0);
  bool anyM = false, anyI = false, anyD = false;
  int32_t pos = 0;
  for (int32_t i = 0; i < n; ++i) {
    const QualCalElement& e = el[i];
    switch (e.kind) {
      // A mismatch is a differing base index. A reference position outside the step's buffer
      // counts as N, and N against N, like any pair of unusable bases, is not a mismatch.
      case QualCalElement::kMatch:
        for (int32_t j = 0; j < e.length && pos + j < length; ++j) {
          int32_t at = e.refBegin + j - step.refStart;
          uint8_t refBase = at >= 0 && at < step.refLength ? uint8_t(step.ref[at]) : uint8_t('N');
          if (kBaseIndex[uint8_t(bases[pos + j])] != kBaseIndex[refBase]) {
            mismatch_[size_t(pos + j)] = 1;
            anyM = true;
          }
        }
        pos += e.length;
        break;
      case QualCalElement::kInsertion:
        // An insertion is charged to the base before it on the forward strand and to the base
        // after it on the reverse strand. A forward insertion at the very start of the read has no
        // base to take it.
        if (!reverse) {
          if (pos != 0 && pos - 1 < length) insertion_[size_t(pos - 1)] = 1, anyI = true;
        } else if (pos + e.length < length) {
          insertion_[size_t(pos + e.length)] = 1, anyI = true;
        }
        pos += e.length;
        break;
      case QualCalElement::kDeletion:
        // A deletion is charged to the base before it (forward) or after it (reverse). A deletion
        // that is the first element is not counted.
        if (i != 0) {
          int32_t at = reverse ? pos : pos - 1;
          if (at >= 0 && at < length) deletion_[size_t(at)] = 1, anyD = true;
        }
        break;
      case QualCalElement::kClip:
        pos += e.length;
        break;
      default:
        std::fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", e.kind);
    }
  }
  bool any = anyM || anyI || anyD;
  // A read with any event needs BAQ; if fractionalErrors fails, the whole read is dropped and none
  // of its bases are counted. A read without events skips BAQ and counts zero errors.
  if (any && !fractionalErrors(step, w, el, n, bases, quals, length, reverse)) return;

  QCalDataUnit* cells = cellsFor(rg);
  const int32_t platform = platforms_[size_t(rg)];
  // SAM flags 0x1 and 0x80 together mark the second read of a pair.
  const bool pairedSecond = (r.flag & 0x81) == 0x81;
  cycleWork_.resize(size_t(length));
  indelCycles_.resize(size_t(length));
  const int32_t* mmCycles = nullptr;
  // ny_-1 is passed as the outside slot so that flow cycles out of range land on the same slot as
  // discrete ones.
  computeCycleKeys(bases, length, platform, pairedSecond, reverse, minCycle_, maxCycle_, ny_ - 1,
                   args.maximum_cycle_value, discreteRows_.data(), &mmCycles, cycleWork_.data(),
                   indelCycles_.data());

  // Bases in a low-quality tail, at or below tail_threshold (2 by default), still count, but get
  // the "none" context because [first, last] excludes them.
  int32_t first = 0, last = length - 1;
  while (first < length && quals[first] <= args.tail_threshold) ++first;
  while (last >= 0 && quals[last] <= args.tail_threshold) --last;

  // The skip mask serves all three sections.
  skipBase_.resize(size_t(length));
  // A base is skipped in all three events if it lies on a known site, is below minimumQuality_, or
  // is not A, C, G or T.
  for (int32_t i = 0; i < length; ++i)
    skipBase_[size_t(i)] = mask[i] || quals[i] < minimumQuality_ || kBaseIndex[uint8_t(bases[i])] > 3;

  contextM_.resize(size_t(length));
  contextI_.resize(size_t(length));
  computeContextKeys(bases, length, args.mismatches_context_size, first, last, reverse, contextM_.data());
  // The mismatch section uses the base quality itself as its quality index. Without any mismatch,
  // no error array is passed and every base adds zero.
  addObservations(cells, ncm_, quals, contextM_.data(), mmCycles, anyM ? errM_.data() : nullptr, length);

  computeContextKeys(bases, length, args.indels_context_size, first, last, reverse, contextI_.data());
  qualIndex_.resize(size_t(length));
  // Insertion and deletion sections take their quality index from the BI/BD character, offset
  // included. A read without the tag uses 78, and both sections share the indel contexts and
  // cycles.
  for (int32_t section = 1; section <= 2; ++section) {
    const char* tag = section == 1 ? bi : bd;
    for (int32_t i = 0; i < length; ++i)
      qualIndex_[size_t(i)] = tag ? uint8_t(tag[i]) : uint8_t(kDefaultIndelQualityIndex);
    bool anyEvent = section == 1 ? anyI : anyD;
    const double* errors = anyEvent ? (section == 1 ? errI_.data() : errD_.data()) : nullptr;
    addObservations(cells + sectionOffset(section), nci_, qualIndex_.data(), contextI_.data(),
                    indelCycles_.data(), errors, length);
  }
}

void QualCalCounter::addObservations(QCalDataUnit* section, int32_t nc, const uint8_t* qualityIndex,
                                     const int32_t* context, const int32_t* cycle, const double* errors,
                                     int32_t length) {
  // section[0] is the total cell; the quality, context and cycle blocks follow it in that order.
  QCalDataUnit* quality = section + 1;
  QCalDataUnit* contexts = quality + nq_;
  QCalDataUnit* cycles = contexts + size_t(nq_) * size_t(nc);
  int64_t count = 0;
  double sum = 0;
  for (int32_t i = 0; i < length; ++i) {
    // Skipped bases add nothing at all. A quality index at or above nq_ still adds to the total
    // cell but to no keyed cell, so a section can have observations with no quality row.
    if (skipBase_[size_t(i)]) continue;
    ++count;
    double e = errors ? errors[i] : 0.0;
    sum += e;
    int32_t q = qualityIndex[i];
    if (q >= nq_) continue;
    int64_t fixed = errors ? roundErrors(e) : 0;
    QCalDataUnit& cq = quality[q];
    QCalDataUnit& cc = contexts[size_t(q) * size_t(nc) + size_t(context[i])];
    QCalDataUnit& cy = cycles[size_t(q) * size_t(ny_) + size_t(cycle[i])];
    ++cq.observations, ++cc.observations, ++cy.observations;
    cq.errors += uint64_t(fixed), cc.errors += uint64_t(fixed), cy.errors += uint64_t(fixed);
  }
  // The total adds one rounded sum, while the keyed cells round base by base, so the two can
  // differ. For example, three bases of 1/3 each add 5592405 apiece (16777215 in all), while the
  // total gains round(1.0 x 2^24) = 16777216.
  section[0].observations += count;
  section[0].errors += uint64_t(roundErrors(sum));
}

// ------------------------------------------------------------ BAQ

bool QualCalCounter::fractionalErrors(const QualCalStep& step, const QualCalReadWindow& w,
                                      const QualCalElement* el, int32_t n, const char* bases,
                                      const uint8_t* quals, int32_t length, bool reverse) {
  (void)reverse;
  // This returns false, and the read is dropped, when the window was clamped at the contig end,
  // the query is a single base, or the window does not lie inside the step's reference buffer.
  if (length <= 0 || w.baqPastEnd) return false;
  if (length == 1) {
    std::fprintf(stderr, "Warning: query length is 1. Skip this read\n");
    return false;
  }
  int32_t refOffset = w.baqStart - step.refStart;
  int32_t refLength = w.baqEnd - w.baqStart;
  if (refOffset < 0 || refLength <= 0 || refOffset + refLength > step.refLength) return false;
  baqGlocal(step.ref + refOffset, refLength, bases, quals, length);

  uncertainty_.assign(size_t(length), 0);
  int32_t pos = 0;
  for (int32_t i = 0; i < n; ++i) {
    const QualCalElement& e = el[i];
    switch (e.kind) {
      case QualCalElement::kMatch:
        for (int32_t j = 0; j < e.length && pos + j < length; ++j) {
          int32_t at = pos + j;
          uint8_t q = quals[at];
          // baqGlocal encodes the match state at window offset k as 4k, so `expected` is the
          // base's own alignment position. A base whose MAP state agrees gets q - min(q, BAQ); one
          // that disagrees gets q - 4. For example, q 30 with BAQ 20 gives 10, and BAQ 30 gives 0.
          // Zero means "certain".
          int32_t expected = (e.refBegin + j - w.baqStart) * 4;
          uncertainty_[size_t(at)] =
              state_[size_t(at)] == expected ? uint8_t(q - std::min(q, baq_[size_t(at)])) : uint8_t(q - 4);
        }
        pos += e.length;
        break;
      case QualCalElement::kInsertion:
      case QualCalElement::kClip:
        pos += e.length;
        break;
      case QualCalElement::kDeletion:
        break;
      default:
        std::fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", e.kind);
        return false;
    }
  }
  // If the element walk does not cover exactly `length` bases, every base is treated as certain
  // and no spreading happens.
  if (pos != length) std::fill(uncertainty_.begin(), uncertainty_.end(), 0);

  // A run of uncertain bases shares its events with the certain bases on
  // either side: every base of the block gets the block's mean.
  const std::vector<int32_t>* flags[3] = {&mismatch_, &insertion_, &deletion_};
  // Each run of uncertain bases, together with the certain base before it and the base that ends
  // it, takes the run's mean event flag. This keeps the block's total errors. For example, flags
  // 0,1,0,0 with only base 1 uncertain become 1/3,1/3,1/3,0. A run reaching the end extends to the
  // last base.
  std::vector<double>* outs[3] = {&errM_, &errI_, &errD_};
  for (int32_t t = 0; t < 3; ++t) {
    const std::vector<int32_t>& f = *flags[t];
    std::vector<double>& out = *outs[t];
    out.assign(size_t(length), 0.0);
    auto block = [&](int32_t from, int32_t to) {  // inclusive
      double sum = 0;
      for (int32_t k = from; k <= to; ++k) sum += f[size_t(k)];
      double mean = sum / double(to - from + 1);
      for (int32_t k = from; k <= to; ++k) out[size_t(k)] = mean;
    };
    int32_t runStart = -1;
    for (int32_t i = 0; i < length; ++i) {
      if (uncertainty_[size_t(i)] != 0) {
        if (runStart < 0) runStart = i;
        continue;
      }
      if (runStart >= 0) {
        block(std::max(runStart - 1, 0), i);
        runStart = -1;
      } else {
        out[size_t(i)] = f[size_t(i)];
      }
    }
    if (runStart >= 0) block(std::max(runStart - 1, 0), length - 1);
  }
  return true;
}

// Banded glocal pair HMM: the whole query aligns to some stretch of the
// reference window.  Forward and backward passes are scaled row by row; the
// posterior of each query base over its match and insertion states gives
// the MAP state and the base alignment quality.
//
// Row i (1-based query base) holds the band k = i - bw .. i + bw of
// reference positions at j = k - i + bw + 1, so that the diagonal
// predecessor (i-1, k-1) has the same j; j = 0 and j = 2bw+2 are sentinels
// that stay zero, as do cells whose k lies outside the reference.
void QualCalCounter::baqGlocal(const char* refIn, int32_t lr, const char* queryIn, const uint8_t* quals,
                               int32_t lq) {
  // Bases are folded to lowercase a, c, g, t, with everything else becoming 'n'. Position 0 and
  // lr+1 of the reference are 'n' sentinels.
  auto fold = [](char c) -> char {
    switch (c) {
      case 'A': case 'a': return 'a';
      case 'C': case 'c': return 'c';
      case 'G': case 'g': return 'g';
      case 'T': case 't': return 't';
      default: return 'n';
    }
  };
  upperRef_.resize(size_t(lr) + 2);
  upperQuery_.resize(size_t(lq) + 2);
  for (int32_t k = 0; k < lr; ++k) upperRef_[size_t(k + 1)] = fold(refIn[k]);
  upperRef_[0] = upperRef_[size_t(lr) + 1] = 'n';
  for (int32_t i = 0; i < lq; ++i) upperQuery_[size_t(i + 1)] = fold(queryIn[i]);
  const char* ref = upperRef_.data();
  const char* qry = upperQuery_.data();

  // The band is at most 7 but never narrower than the length difference. For example, lq 100 and
  // lr 106 give bw 7 and a row width of 17.
  int32_t bw = std::min(kBaqBand, std::max(lr, lq));
  bw = std::max(bw, std::abs(lr - lq));
  const int32_t width = 2 * bw + 3;
  const size_t total = size_t(lq + 2) * size_t(width) * 3;
  try {
    // The buffers only grow, so later reads reuse them. An allocation failure surfaces as a
    // RuntimeError.
    if (fwd_.size() < total) fwd_.resize(total), bwd_.resize(total);
  } catch (const std::bad_alloc&) {
    throw RuntimeError(ERROR_MESSAGE("Out of memory"));
  }
  state_.resize(size_t(lq));
  baq_.resize(size_t(lq));
  // Emission of query base i against a matching and a mismatching
  // reference letter; missing qualities (0xFF) carry no information and
  // take the model's floor.
  scale_.resize(size_t(lq + 2) * 2);
  // Qualities of 94 and above, such as a missing 0xFF, use the floor of 4. An 'n' query base emits
  // 1 against any reference letter.
  double* pMatch = scale_.data();
  double* pMismatch = pMatch + lq + 2;
  for (int32_t i = 1; i <= lq; ++i) {
    int32_t q = quals[i - 1];
    if (q >= kQualityCount) q = kBaqMinQuality;
    if (qry[i] == 'n') pMatch[i] = pMismatch[i] = 1.0;
    else pMatch[i] = kEmission.match[q], pMismatch[i] = kEmission.mismatch[q];
  }

  const double d = kGapOpen, e = kGapExtend;
  // These are the transition probabilities of the three states. An alignment may begin in a match
  // or insertion at any of the lr reference positions with equal weight, and an insertion emits
  // any base with 0.25.
  const double mMM = 1 - 2 * d, mMI = d, mMD = d, mIM = 1 - e, mII = e, mDM = 1 - e, mDD = e;
  const double bM = (1 - d) / lr, bI = d / lr;
  const double eI = 0.25;
  // One plane per state, so that the match and insertion recurrences of a
  // row, which do not depend on each other, run as plain vector loops.
  const size_t plane = size_t(lq + 2) * size_t(width);
  // Three planes per pass, each of (lq+2) rows of `width` cells.
  double* FM = fwd_.data();
  double* FI = FM + plane;
  double* FD = FI + plane;
  double* BM = bwd_.data();
  double* BI = BM + plane;
  double* BD = BI + plane;
  auto at = [&](double* m, int32_t i) { return m + size_t(i) * size_t(width); };
  auto jFrom = [&](int32_t i) { return std::max(1, i - bw) - i + bw + 1; };
  auto jTo = [&](int32_t i) { return std::min(lr, i + bw) - i + bw + 1; };
  thread_local std::vector<double> emitRow;
  emitRow.resize(size_t(width) + 1);
  double* em = emitRow.data();
  // Emissions of query base i over its band.
  auto fillEmissions = [&](int32_t i, int32_t j0, int32_t j1) {
    // rk is shifted so that rk[j] is the reference letter at k = j + i - bw - 1.
    const char qi = qry[i];
    const double pm = pMatch[i], px = pMismatch[i];
    const char* rk = ref + (i - bw - 1);
    for (int32_t j = j0; j <= j1; ++j) {
      const char a = rk[j];
      em[j] = a == 'n' ? 1.0 : a == qi ? pm : px;
    }
  };
  for (double* m : {FM, FI, FD}) std::fill(at(m, 0), at(m, 1), 0.0);
  for (int32_t i = 1; i <= lq; ++i) {
    double* cM = at(FM, i);
    double* cI = at(FI, i);
    double* cD = at(FD, i);
    const double* pM = at(FM, i - 1);
    const double* pI = at(FI, i - 1);
    const double* pD = at(FD, i - 1);
    const int32_t j0 = jFrom(i), j1 = jTo(i);
    for (double* c : {cM, cI, cD}) {
      std::fill(c, c + j0, 0.0);
      std::fill(c + j1 + 1, c + width, 0.0);
    }
    fillEmissions(i, j0, j1);
    if (i == 1) {
      // In the first row, a base can only begin the alignment.
      for (int32_t j = j0; j <= j1; ++j) cM[j] = em[j] * bM, cI[j] = eI * bI;
    } else {
      for (int32_t j = j0; j <= j1; ++j) {
        // A match comes from the previous row at k-1, which has the same j. An insertion stays at
        // the same k, which is j+1 in the previous row.
        cM[j] = em[j] * (pM[j] * mMM + pI[j] * mIM + pD[j] * mDM);
        cI[j] = eI * (pM[j + 1] * mMI + pI[j + 1] * mII);
      }
    }
    // Deletions chain along the row from left to right, from a match or deletion at k-1. Each row
    // is then scaled to sum 1, and the scale cancels in the posterior ratio below.
    double sum = 0, dPrev = 0, mPrev = 0;
    for (int32_t j = j0; j <= j1; ++j) {
      const double v = mPrev * mMD + dPrev * mDD;
      cD[j] = v;
      dPrev = v;
      mPrev = cM[j];
      sum += cM[j] + cI[j] + v;
    }
    const double inv = sum > 0 ? 1.0 / sum : 1.0;
    for (int32_t j = j0; j <= j1; ++j) cM[j] *= inv, cI[j] *= inv, cD[j] *= inv;
  }
  for (double* m : {BM, BI, BD}) std::fill(at(m, lq + 1), at(m, lq + 2), 0.0);
  thread_local std::vector<double> diagRow, insRow;
  diagRow.resize(size_t(width) + 1);
  insRow.resize(size_t(width) + 1);
  double* diag = diagRow.data();
  double* ins = insRow.data();
  for (int32_t i = lq; i >= 1; --i) {
    double* cM = at(BM, i);
    double* cI = at(BI, i);
    double* cD = at(BD, i);
    const int32_t j0 = jFrom(i), j1 = jTo(i);
    for (double* c : {cM, cI, cD}) {
      std::fill(c, c + j0, 0.0);
      std::fill(c + j1 + 1, c + width, 0.0);
    }
    double sum = 0;
    // The last row may end in a match or an insertion, but not in a deletion.
    if (i == lq) {
      for (int32_t j = j0; j <= j1; ++j) cM[j] = 1, cI[j] = 1, cD[j] = 0;
      sum = 2.0 * (j1 - j0 + 1);
    } else {
      const double* nM = at(BM, i + 1);
      const double* nI = at(BI, i + 1);
      // Row i+1's band is row i's shifted by one: its emissions for k+1
      // sit at the same j.
      fillEmissions(i + 1, j0, j1);
      // diag takes the next row's match at k+1 (same j), and ins takes its insertion at the same k
      // (j-1). Deletions move right within the row, so the loop below runs from right to left and
      // carries dNext.
      for (int32_t j = j0; j <= j1; ++j) {
        const int32_t k = j + i - bw - 1;
        diag[j] = k + 1 <= lr ? em[j] * nM[j] : 0.0;
        ins[j] = eI * nI[j - 1];
      }
      double dNext = 0;
      for (int32_t j = j1; j >= j0; --j) {
        const double vD = mDM * diag[j] + mDD * dNext;
        const double vM = mMM * diag[j] + mMI * ins[j] + mMD * dNext;
        const double vI = mIM * diag[j] + mII * ins[j];
        cM[j] = vM, cI[j] = vI, cD[j] = vD;
        dNext = vD;
        sum += vM + vI + vD;
      }
    }
    const double inv = sum > 0 ? 1.0 / sum : 1.0;
    for (int32_t j = j0; j <= j1; ++j) cM[j] *= inv, cI[j] *= inv, cD[j] *= inv;
  }
  for (int32_t i = 1; i <= lq; ++i) {
    const double* fM = at(FM, i);
    const double* fI = at(FI, i);
    const double* bMr = at(BM, i);
    const double* bIr = at(BI, i);
    double psum = 0, pmax = -1;
    int32_t best = 0;
    for (int32_t j = jFrom(i); j <= jTo(i); ++j) {
      const int32_t k = j + i - bw - 1;
      const double pm = fM[j] * bMr[j], pi = fI[j] * bIr[j];
      psum += pm + pi;
      // The MAP state is encoded as (k-1)*4 for a match at window position k-1, plus 1 for an
      // insertion. With the strict >, a tie keeps the match.
      if (pm > pmax) pmax = pm, best = (k - 1) * 4;
      if (pi > pmax) pmax = pi, best = (k - 1) * 4 + 1;
    }
    state_[size_t(i - 1)] = best;
    int32_t q;
    double ratio = psum > 0 ? pmax / psum : 0;
    // BAQ is round(-10 log10(1 - ratio)), since 4.343 is 10/ln 10. For example, a ratio of 0.999
    // gives 30. A certain ratio, or any value of 101 or more, gives 99, and the floor is 4.
    if (ratio >= 1.0) {
      q = 99;
    } else {
      q = int32_t(-4.343 * std::log(1.0 - ratio) + 0.499);
      q = q >= 101 ? 99 : std::max(q, kBaqMinQuality);
    }
    baq_[size_t(i - 1)] = uint8_t(q);
  }
}

// ------------------------------------------------------------ merging

void QualCalCounter::merge(QualCalCounter& other) {
  // Both counters must share the same cell layout. Only the read groups common to both are
  // combined. A group this counter lacks takes the other's array without copying; otherwise counts
  // and errors are added and the other's array is freed. Reported and empirical values are not
  // combined.
  size_t n = std::min(cells_.size(), other.cells_.size());
  const size_t count = size_t(cellsPerReadGroup());
  for (size_t r = 0; r < n; ++r) {
    CellArray& theirs = other.cells_[r];
    if (!theirs) continue;
    if (!cells_[r]) {
      cells_[r] = std::move(theirs);
      continue;
    }
    QCalDataUnit* a = cells_[r].get();
    const QCalDataUnit* b = theirs.get();
    for (size_t i = 0; i < count; ++i) a[i].observations += b[i].observations, a[i].errors += b[i].errors;
    theirs.reset();
  }
}

// cells_ grows to fit the partial table. Arrays are moved in or added and freed as in merge, so
// the input vector ends up emptied.
void QualCalCounter::mergePartial(std::vector<CellArray>& arrays) {
  const size_t count = size_t(cellsPerReadGroup());
  if (cells_.size() < arrays.size()) cells_.resize(arrays.size());
  for (size_t r = 0; r < arrays.size(); ++r) {
    if (!arrays[r]) continue;
    if (!cells_[r]) {
      cells_[r] = std::move(arrays[r]);
      continue;
    }
    QCalDataUnit* a = cells_[r].get();
    const QCalDataUnit* b = arrays[r].get();
    for (size_t i = 0; i < count; ++i) a[i].observations += b[i].observations, a[i].errors += b[i].errors;
    arrays[r].reset();
  }
}

// ------------------------------------------------------------ writing

void QualCalCounter::writeTable(const std::string& path, bool sharded) {
  // An empty path writes nothing. With the environment variable set, the largest error count is
  // printed with its bit length; for example, 1000.7 prints 1000 and 10 bits.
  if (path.empty()) return;
  if (std::getenv("QualCal_print_max_error")) {
    double maxError = 0;
    for (const CellArray& c : cells_) {
      if (!c) continue;
      for (int32_t i = 0; i < cellsPerReadGroup(); ++i) maxError = std::max(maxError, c[size_t(i)].errorCount());
    }
    long v = long(maxError);
    int bits = 0;
    for (unsigned long u = (unsigned long)v; u; u >>= 1) ++bits;
    std::fprintf(stderr, "maxError = %ld, %d bits\n", v, bits);
  }
  if (sharded) writeBinary(path);
  else writeText(path);
}

namespace {

// n is the observation count, e the estimated error count, rate the log10 error rate, and level
// the merge depth.
struct Interval {
  int32_t first, last;
  int64_t n, e;
  double rate;
  int32_t level;
};

// Merges adjacent quality intervals, the cheapest pair first, until
// `levels` remain; the quantized quality of each quality is that of its
// interval.
std::vector<uint8_t> quantize(const std::vector<int64_t>& histogram, int32_t maxQ, int32_t levels,
                              int32_t minimumQuality) {
  // Each quality starts as its own interval, with errors trunc(n * 10^(-q/10)) capped at the int32
  // maximum and rate -q/10.
  const int32_t n = maxQ + 1;
  std::vector<Interval> singles;
  for (int32_t q = 0; q < n; ++q) {
    double p = pow10(q / -10.0);
    double errs = std::trunc(double(histogram[size_t(q)]) * p);
    int64_t e = errs >= 2147483647.0 ? 2147483647 : int64_t(int32_t(errs));
    singles.push_back({q, q, histogram[size_t(q)], e, std::log10(p), 0});
  }
  std::vector<Interval> ivs = singles;
  levels = std::clamp(levels, 1, n);
  // Each round merges the adjacent pair with the smallest penalty, the earliest on ties. The
  // penalty sums, over the merged qualities above minimumQuality, n x |own rate - merged rate|,
  // and the merged rate uses +1 pseudo-counts. A merge with no observations costs 0.
  if (maxQ >= levels) {
    while (int32_t(ivs.size()) > levels) {
      double bestPenalty = std::numeric_limits<double>::max();
      size_t best = 0;
      Interval merged{};
      for (size_t i = 0; i + 1 < ivs.size(); ++i) {
        const Interval& a = ivs[i];
        const Interval& b = ivs[i + 1];
        Interval m{a.first, b.last, a.n + b.n, a.e + b.e, 0.0, std::max(a.level, b.level) + 1};
        double penalty = 0;
        if (m.n != 0) {
          m.rate = std::log10(double(m.e + 1) / double(m.n + 1));
          for (int32_t q = std::max(a.first, minimumQuality + 1); q <= b.last; ++q)
            penalty += double(singles[size_t(q)].n) * std::fabs(singles[size_t(q)].rate - m.rate);
        }
        if (penalty < bestPenalty) bestPenalty = penalty, best = i, merged = m;
      }
      ivs[best] = merged;
      ivs.erase(ivs.begin() + long(best) + 1);
    }
  }
  // A single-quality interval keeps its own value, and an empty wider one gets maxQ. Otherwise the
  // value is round(-10 x rate) clamped to 1..maxQ. For example, n 1000 and e 9 give
  // log10(10/1001), which maps to 20.
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (const Interval& iv : ivs) {
    int32_t v;
    if (iv.first == iv.last) v = iv.first;
    else if (iv.n == 0) v = std::max(maxQ, 1);
    else v = std::clamp(int32_t(std::lround(-10.0 * iv.rate)), 1, maxQ);
    for (int32_t q = iv.first; q <= iv.last; ++q) out[size_t(q)] = uint8_t(v);
  }
  return out;
}

// The lowest bit pair is the oldest base, so the text reads in sequencing order; code 4 with k 2
// is "AC".
std::string contextText(int32_t c, int32_t k) {
  std::string s(size_t(k), 'A');
  for (int32_t i = 0; i < k; ++i) s[size_t(i)] = "ACGT"[(c >> (2 * i)) & 3];
  return s;
}

}  // namespace

void QualCalCounter::writeText(const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw InvalidArgument(ERROR_MESSAGE("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)));
  // Until whole: a table cut short must not be left to pass for one.
  listTempFile(path);
  // The covariate row is written as a fixed list, whatever args.covariate holds.
  const int32_t maxQ = args.maximum_quality;
  auto yesNo = [](bool b) { return b ? "true" : "false"; };
  auto orNull = [](const std::string& s) { return s.empty() ? "null" : s.c_str(); };
  std::fprintf(out, "#:VARQOLIN_QCAL_TABLE.V1:5\n");
  std::fprintf(out, "#:VARQOLIN_QCAL_TABLE:2:17;\n");
  std::fprintf(out, "#:VARQOLIN_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n");
  std::fprintf(out, "Argument\tValue\n");
  std::fprintf(out, "binary_tag_name\t%s\n", orNull(args.binary_tag_name));
  std::fprintf(out, "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n");
  std::fprintf(out, "default_platform\t%s\n", orNull(args.default_platform));
  std::fprintf(out, "deletions_default_quality\t%d\n", int(args.deletions_default_quality));
  std::fprintf(out, "force_platform\t%s\n", orNull(args.force_platform));
  std::fprintf(out, "indels_context_size\t%d\n", args.indels_context_size);
  std::fprintf(out, "insertions_default_quality\t%d\n", int(args.insertions_default_quality));
  std::fprintf(out, "low_quality_tail\t%d\n", int(args.low_quality_tail));
  std::fprintf(out, "maximum_cycle_value\t%d\n", args.maximum_cycle_value);
  std::fprintf(out, "mismatches_context_size\t%d\n", args.mismatches_context_size);
  std::fprintf(out, "mismatches_default_quality\t%d\n", int(args.mismatches_default_quality));
  std::fprintf(out, "no_standard_covs\t%s\n", yesNo(args.no_standard_covs));
  std::fprintf(out, "quantizing_levels\t%d\n", args.quantizing_levels);
  std::fprintf(out, "recalibration_report\tnull\n");
  std::fprintf(out, "run_without_dbsnp\t%s\n", yesNo(args.run_without_dbsnp));
  std::fprintf(out, "solid_nocall_strategy\tTHROW_EXCEPTION\n");
  std::fprintf(out, "solid_recal_mode\tSET_Q_ZERO\n\n");

  // Derived values: the empirical quality of every quality cell, the
  // estimated reported quality of every read group and event, and the
  // histogram of empirical qualities that the quantization works on.
  const int32_t groups = readGroupCount();
  // For each group and event, the estimated reported quality is the Phred value of expected errors
  // over observations. For example, 100 bases at q20 and 100 at q30 give -10 log10(1.1 / 200) ≈
  // 22.6. NaN marks a section with no quality row.
  std::vector<double> estimated(size_t(groups) * 3, std::numeric_limits<double>::quiet_NaN());
  std::vector<int64_t> histogram(size_t(maxQ) + 1, 0);
  // Indel quality indices carry the BI/BD offset, so index 78 reports as 45.
  auto reportedOf = [](int32_t event, int32_t q) { return event == 0 ? q : q - kIndelQualityOffset; };
  for (int32_t r = 0; r < groups; ++r) {
    QCalDataUnit* c = cells_[size_t(r)].get();
    if (!c) continue;
    for (int32_t ev = 0; ev < 3; ++ev) {
      QCalDataUnit* quality = c + sectionOffset(ev) + 1;
      double expected = 0, observed = 0;
      for (int32_t q = 0; q < nq_; ++q) {
        int64_t n = quality[q].observations;
        if (n <= 0) continue;
        int32_t rep = reportedOf(ev, q);
        // This call also caches each cell's empirical quality, which RecalTable1 prints later, so
        // this loop has to run first. The value is capped at maxQ, which keeps the histogram index
        // in range.
        double e = quality[q].empiricalQuality(maxQ, rep);
        expected += double(n) * std::pow(10.0, -rep / 10.0);
        observed += double(n);
        histogram[size_t(std::lround(e))] += n;
      }
      if (observed > 0) estimated[size_t(r) * 3 + size_t(ev)] = -10.0 * std::log10(expected / observed);
    }
  }
  std::vector<uint8_t> quantized = quantize(histogram, maxQ, args.quantizing_levels, minimumQuality_);
  std::fprintf(out, "#:VARQOLIN_QCAL_TABLE:3:%d\n", maxQ + 1);
  std::fprintf(out, "#:VARQOLIN_QCAL_TABLE:Quantized:Quality quantization map\n");
  std::fprintf(out, "QualityScore\tCount\tQuantizedScore\n");
  for (int32_t q = 0; q <= maxQ; ++q)
    std::fprintf(out, "%d\t%lld\t%d\n", q, (long long)histogram[size_t(q)], int(quantized[size_t(q)]));
  std::fprintf(out, "\n");

  // Row names: every ID registered under the key, or the key itself.
  std::vector<std::vector<std::string>> names(static_cast<size_t>(groups));
  // A key that has registered IDs writes one identical row per ID; otherwise the key itself names
  // the row.
  for (int32_t r = 0; r < groups; ++r) {
    auto it = keyIds_.find(keys_[size_t(r)]);
    if (it != keyIds_.end() && !it->second.empty()) names[size_t(r)] = it->second;
    else names[size_t(r)].push_back(keys_[size_t(r)]);
  }
  // A section whose bases all had qualities beyond the table has no
  // estimate to report against; it gives no row.
  auto hasEstimate = [&](int32_t r, int32_t ev) { return !std::isnan(estimated[size_t(r) * 3 + size_t(ev)]); };
  char text[512];
  auto emitRows = [&](int32_t r, const char* rest) {
    for (const std::string& n : names[size_t(r)]) std::fprintf(out, "%s%s", n.c_str(), rest);
  };

  // The section header carries the row count, so rows are counted first with the same conditions
  // the writing loop uses.
  int64_t rows = 0;
  for (int32_t r = 0; r < groups; ++r) {
    const QCalDataUnit* c = cells_[size_t(r)].get();
    if (!c) continue;
    for (int32_t ev = 0; ev < 3; ++ev)
      if (c[sectionOffset(ev)].observations > 0 && hasEstimate(r, ev)) rows += int64_t(names[size_t(r)].size());
  }
  std::fprintf(out, "#:VARQOLIN_QCAL_TABLE:6:%lld\n#:VARQOLIN_QCAL_TABLE:RecalTable0:\n", (long long)rows);
  std::fprintf(out, "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n");
  for (int32_t r = 0; r < groups; ++r) {
    QCalDataUnit* c = cells_[size_t(r)].get();
    if (!c) continue;
    for (int32_t ev = 0; ev < 3; ++ev) {
      QCalDataUnit& cell = c[sectionOffset(ev)];
      if (cell.observations <= 0 || !hasEstimate(r, ev)) continue;
      double est = estimated[size_t(r) * 3 + size_t(ev)];
      // The read-group row estimates its empirical quality with the estimated reported quality as
      // the prior's centre.
      double emp = cell.empiricalQuality(maxQ, est);
      std::snprintf(text, sizeof text, "\t%c\t%.4f\t%.4f\t%lld\t%.2f\n", kEventLetters[ev], emp, est,
                    (long long)cell.observations, cell.errorCount());
      emitRows(r, text);
    }
  }
  std::fprintf(out, "\n");

  rows = 0;
  for (int32_t r = 0; r < groups; ++r) {
    const QCalDataUnit* c = cells_[size_t(r)].get();
    if (!c) continue;
    for (int32_t ev = 0; ev < 3; ++ev)
      for (int32_t q = 0; q < nq_; ++q)
        if (c[sectionOffset(ev) + 1 + q].observations > 0) rows += int64_t(names[size_t(r)].size());
  }
  std::fprintf(out, "#:VARQOLIN_QCAL_TABLE:6:%lld\n#:VARQOLIN_QCAL_TABLE:RecalTable1:\n", (long long)rows);
  std::fprintf(out, "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n");
  for (int32_t r = 0; r < groups; ++r) {
    QCalDataUnit* c = cells_[size_t(r)].get();
    if (!c) continue;
    for (int32_t ev = 0; ev < 3; ++ev)
      for (int32_t q = 0; q < nq_; ++q) {
        QCalDataUnit& cell = c[sectionOffset(ev) + 1 + q];
        if (cell.observations <= 0) continue;
        std::snprintf(text, sizeof text, "\t%d\t%c\t%.2f\t%lld\t%.2f\n", reportedOf(ev, q), kEventLetters[ev],
                      cell.empirical, (long long)cell.observations, cell.errorCount());
        emitRows(r, text);
      }
  }
  std::fprintf(out, "\n");

  // RecalTable2: every context row of every read group, then every cycle row.
  auto forEach2 = [&](auto&& fn) {
    // Pass 0 emits every group's context rows and pass 1 every cycle row. The "none" context and
    // the outside cycle slot are never written.
    for (int pass = 0; pass < 2; ++pass)
      for (int32_t r = 0; r < groups; ++r) {
        QCalDataUnit* c = cells_[size_t(r)].get();
        if (!c) continue;
        for (int32_t ev = 0; ev < 3; ++ev) {
          const int32_t nc = contextCount(ev);
          const int32_t k = ev == 0 ? args.mismatches_context_size : args.indels_context_size;
          QCalDataUnit* contexts = c + sectionOffset(ev) + 1 + nq_;
          QCalDataUnit* cycles = contexts + size_t(nq_) * size_t(nc);
          for (int32_t q = 0; q < nq_; ++q) {
            if (pass == 0) {
              for (int32_t x = 0; x < nc - 1; ++x) {
                QCalDataUnit& cell = contexts[size_t(q) * size_t(nc) + size_t(x)];
                if (cell.observations > 0) fn(r, ev, q, cell, true, x, k);
              }
            } else {
              for (int32_t y = 0; y < ny_ - 1; ++y) {
                QCalDataUnit& cell = cycles[size_t(q) * size_t(ny_) + size_t(y)];
                if (cell.observations > 0) fn(r, ev, q, cell, false, y, k);
              }
            }
          }
        }
      }
  };
  // The first walk only counts rows for the header; the second prints them.
  rows = 0;
  forEach2([&](int32_t r, int32_t, int32_t, QCalDataUnit&, bool, int32_t, int32_t) {
    rows += int64_t(names[size_t(r)].size());
  });
  std::fprintf(out, "#:VARQOLIN_QCAL_TABLE:8:%lld\n#:VARQOLIN_QCAL_TABLE:RecalTable2:\n", (long long)rows);
  std::fprintf(out,
               "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
               "Observations\tErrors\n");
  forEach2([&](int32_t r, int32_t ev, int32_t q, QCalDataUnit& cell, bool context, int32_t x, int32_t k) {
    int32_t rep = reportedOf(ev, q);
    double emp = cell.empiricalQuality(maxQ, rep);
    // A cycle slot prints as minCycle_ + slot; with bound 500, slot 501 is cycle 1.
    std::string value = context ? contextText(x, k) : std::to_string(minCycle_ + x);
    std::snprintf(text, sizeof text, "\t%d\t%s\t%s\t%c\t%.2f\t%lld\t%.2f\n", rep, value.c_str(),
                  context ? "Context" : "Cycle", kEventLetters[ev], emp, (long long)cell.observations,
                  cell.errorCount());
    emitRows(r, text);
  });
  std::fprintf(out, "\n");
  // The stream error state and errno are captured before fclose. On failure the exception skips
  // keepTempFile, so the partial file is not kept.
  int failed = std::ferror(out) || std::fflush(out) != 0;
  int savedErrno = errno;
  std::fclose(out);
  if (failed)
    throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s: %s\n", path.c_str(), std::strerror(savedErrno)));
  keepTempFile(path);
}

namespace {

using qcal_binary::get;
using qcal_binary::getString;
using qcal_binary::put;
using qcal_binary::putString;

// Cells are written and read as raw 32-byte records (two doubles and two 64-bit counts).
static_assert(sizeof(QCalDataUnit) == 32, "cells are stored as 32-byte records");

}  // namespace

void QualCalCounter::writeBinary(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno)));
  listTempFile(path);  // until whole, as the text table
  args.writeBinary(out);
  // The nine dimension words, with si_ repeated for insertions and deletions, are what readPartial
  // compares against its own.
  for (int32_t v : {nq_, sm_, si_, si_, minimumQuality_, nq_ * ncm_, nq_ * nci_, minCycle_, maxCycle_})
    put<int32_t>(out, v);
  put<int32_t>(out, readGroupCount());
  for (int32_t r = 0; r < readGroupCount(); ++r) {
    const CellArray& c = cells_[size_t(r)];
    if (!c) {
      put<int32_t>(out, 0);
      continue;
    }
    put<int32_t>(out, cellsPerReadGroup());
    putString(out, keys_[size_t(r)]);
    // A group without cells writes a 0 count, and no key or records. Platforms are not written.
    out.write(reinterpret_cast<const char*>(c.get()), std::streamsize(size_t(cellsPerReadGroup()) * 32));
  }
  put<int32_t>(out, int32_t(keyIds_.size()));
  for (const auto& [key, ids] : keyIds_) {
    putString(out, key);
    put<int32_t>(out, int32_t(ids.size()));
    for (const std::string& id : ids) putString(out, id);
  }
  out.close();
  if (!out) throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s: %s\n", path.c_str(), std::strerror(errno)));
  keepTempFile(path);
}

// The merging counter must already have the same dimensions as the file. The first call sets up
// the read-group slots, and later calls must match that group count and any key already set. The
// file's args replace this counter's. Keys get platform -1, so a merged counter can only be
// written.
std::vector<QualCalCounter::CellArray> QualCalCounter::readPartial(const char* path, bool first) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s\n", path, std::strerror(errno)));
  auto truncated = [&]() { return RuntimeError(ERROR_MESSAGE("File %s terminated unexpectedly\n", path)); };
  auto mismatch = [&](const char* what) {
    return RuntimeError(ERROR_MESSAGE("Partial table %s does not fit the merge: %s\n", path, what));
  };
  QualCalArgs fileArgs;
  if (!fileArgs.readBinary(in)) throw truncated();
  int32_t dims[9];
  for (int32_t& v : dims)
    if (!get(in, v)) throw truncated();
  // The cells are added index by index, so every dimension must be the
  // merging run's own (the same context sizes and cycle_val_max).
  const int32_t expected[9] = {nq_, sm_, si_, si_, minimumQuality_, nq_ * ncm_, nq_ * nci_, minCycle_, maxCycle_};
  // Cells are added index by index, so any dimension difference is fatal.
  if (!std::equal(dims, dims + 9, expected))
    throw mismatch("table dimensions differ (was it made with another cycle_val_max?)");
  int32_t groups;
  if (!get(in, groups)) throw truncated();
  if (groups < 0 || groups > kMaxPartialReadGroups) throw mismatch("bad read-group count");
  if (!first && groups != readGroupCount()) throw mismatch("read groups differ from the first partial table");
  args = fileArgs;
  if (first) {
    keys_.assign(size_t(groups), std::string());
    platforms_.assign(size_t(groups), -1);
    cells_.clear();
    cells_.resize(size_t(groups));
  }
  std::vector<CellArray> result(static_cast<size_t>(groups));
  for (int32_t r = 0; r < groups; ++r) {
    int32_t count;
    if (!get(in, count)) throw truncated();
    if (count == 0) continue;
    if (count != cellsPerReadGroup()) throw mismatch("cell count differs");
    std::string key;
    if (!getString(in, key)) throw truncated();
    // A slot left empty by an earlier partial, because that group had no cells there, takes this
    // file's key.
    if (!keys_[size_t(r)].empty() && keys_[size_t(r)] != key) throw mismatch("read groups differ");
    keys_[size_t(r)] = key;
    platforms_[size_t(r)] = -1;
    CellArray cells(new QCalDataUnit[size_t(count)]);
    in.read(reinterpret_cast<char*>(cells.get()), std::streamsize(size_t(count) * 32));
    if (!in) throw truncated();
    result[size_t(r)] = std::move(cells);
  }
  int32_t keys;
  if (!get(in, keys)) throw truncated();
  if (keys < 0 || keys > kMaxPartialReadGroups) throw mismatch("bad key count");
  for (int32_t i = 0; i < keys; ++i) {
    std::string key;
    int32_t n;
    if (!getString(in, key) || !get(in, n)) throw truncated();
    if (n < 0 || n > kMaxPartialIds) throw mismatch("bad read-group ID count");
    // The key and the IDs are cut at their first NUL byte.
    key = key.c_str();
    // The ID list is replaced rather than appended, so the last partial naming a key decides its
    // IDs.
    std::vector<std::string>& ids = keyIds_[key];
    ids.assign(size_t(n), std::string());
    for (int32_t j = 0; j < n; ++j) {
      if (!getString(in, ids[size_t(j)])) throw truncated();
      ids[size_t(j)] = ids[size_t(j)].c_str();
    }
  }
  // Trailing bytes fail the load rather than being ignored.
  if (in.peek() != std::char_traits<char>::eof()) throw mismatch("bytes after the last block");
  // The key index is rebuilt from every slot that has a key, so findReadGroup works on the merged
  // counter.
  for (int32_t r = 0; r < groups; ++r)
    if (!keys_[size_t(r)].empty()) keyIndex_[keys_[size_t(r)]] = r;
  return result;
}

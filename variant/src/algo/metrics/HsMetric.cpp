/*
 * Counts capture-run statistics from aligned reads. CaptureDesign indexes the merged targets and
 * baits of each contig and numbers all targets run-wide. TargetMetric::addRead sorts each read's
 * aligned bases into on, near or off bait, and gives each excluded base one cause: duplicate,
 * mapping quality, mate overlap, base quality or off target. The remaining bases go into
 * saturating 16-bit depths per target. Shard metrics are combined with merge, then finalize turns
 * the totals into ratios, the fold-80 penalty, histograms and GC dropouts, and HsMetric adds the
 * library size and coverage penalties before writing both tables.
 */
#include "algo/metrics/HsMetric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/metrics/BaseMetrics.h"
#include "base/math/librarysize.h"
#include "readdata/read/CigarWalker.h"

namespace {

using Entry = IntervalList::Entry;

// Bases below this quality are no bases at all: they count only as
// excluded, never in the unfiltered depth.
constexpr int32_t kLowestUsableQuality = 3;
// Depths stop at the int16_t maximum instead of wrapping, so a deep target reads as 32767 and
// never as a negative depth.
constexpr int16_t kDepthMax = 32767;

// The order matches pctTargetBases, and the count of 8 is hard-coded in finalizeCoverage.
constexpr int32_t kTargetDepthGoals[8] = {1, 2, 10, 20, 30, 40, 50, 100};
// The order matches hsPenalty.
constexpr int32_t kPenaltyGoals[6] = {10, 20, 30, 40, 50, 100};

// The sum is taken in 32 bits and then capped: a depth of 32760 plus 10 stays at 32767.
inline void addDepth(int16_t& depth, int32_t n = 1) { depth = int16_t(std::min<int32_t>(depth + n, kDepthMax)); }

// The entries e of a sorted, merged list whose stretch widened by `pad` on
// both sides overlaps [start, end): a run [*first, *last) of the list, as
// the entries' starts and ends both rise.  `cursor` is where the previous
// read's search began; it only moves forward.
void findOverlapping(const Entry* entries, int32_t count, int32_t start, int32_t end, int32_t pad, int32_t& cursor,
                     int32_t* first, int32_t* last) {
  while (cursor < count && int64_t(entries[cursor].end) + pad < start) ++cursor;
  // Example with entries [100,200) and [300,400), read [250,260) and pad 0. The cursor passes
  // entry 0 because 200 < 250. Entry 1 does not overlap, and its start 300 > 260 stops the scan,
  // so first == last == 1 and the run is empty. With pad 50 the entry spans [250,450) and is in
  // the run.
  int32_t i = cursor;
  while (i < count && std::min<int64_t>(int64_t(entries[i].end) + pad, end) <=
                          std::max<int64_t>(int64_t(entries[i].start) - pad, start)) {
    // Once an entry starts past the read, no later entry can overlap, so the run is left empty at
    // i.
    if (int64_t(entries[i].start) - pad > end) break;
    ++i;
  }
  *first = i;
  while (i < count && std::min<int64_t>(int64_t(entries[i].end) + pad, end) >
                          std::max<int64_t>(int64_t(entries[i].start) - pad, start))
    ++i;
  *last = i;
}

using AlignedPiece = TargetMetric::AlignedPiece;

// The vector is cleared because addRead reuses one buffer for every read.
void alignedPieces(const Read& read, std::vector<AlignedPiece>& out) {
  out.clear();
  CigarWalker w;
  CigarWalker::init(read, w, read.pos, read.end, kCigarKindMatch);
  while (CigarWalker::next(read, w)) out.push_back({w.refBegin, w.refEnd, w.queryBegin});
}

// A zero or negative denominator gives 0, so an empty run prints zeros rather than NaN or
// infinity.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Unique pairs, as a multiple of `uniquePairs`, after sequencing `multiple`
// times the pairs of a library of `librarySize` fragments.
double uniquePairsAt(double librarySize, double multiple, double pairs, double uniquePairs) {
  // The expected distinct pairs after drawing multiple * pairs from librarySize fragments is L(1 -
  // e^(-n/L)). With L = 1000, pairs = 1000 and uniquePairs = 632, a multiple of 1 gives about
  // 632.1 / 632, close to 1.
  return librarySize * (1 - std::exp(-(multiple * pairs) / librarySize)) / uniquePairs;
}

}  // namespace

// ------------------------------------------------------------ design

void CaptureDesign::index() {
  // Everything is cleared first, so a second call rebuilds the index instead of appending to it.
  contigs.clear();
  targets.clear();
  targetTerritory = baitTerritory = 0;
  // Targets are numbered in the map's iteration order. Each contig's firstTarget is where its run
  // begins in `targets`, and that number is the key in TargetMetric::coverage.
  for (const auto& [name, entries] : targetMap) {
    ContigCapture& c = contigs[name];
    c.targets = entries.data();
    c.targetCount = int32_t(entries.size());
    c.firstTarget = int32_t(targets.size());
    for (const Entry& e : entries) {
      targets.push_back(&e);
      targetTerritory += int64_t(e.end) - e.start;
    }
  }
  // A contig with baits but no targets still gets an entry, with targetCount 0.
  for (const auto& [name, entries] : baitMap) {
    ContigCapture& c = contigs[name];
    c.baits = entries.data();
    c.baitCount = int32_t(entries.size());
    for (const Entry& e : entries) baitTerritory += int64_t(e.end) - e.start;
  }
  // Each target starts at 0.5 GC, the empty-sequence value, until the caller fills in its real
  // fraction.
  targetGc.resize(targets.size(), 0.5);
}

// A null name returns null. The transparent comparator lets a string_view be looked up without
// building a std::string.
const ContigCapture* CaptureDesign::find(const char* contig) const {
  if (!contig) return nullptr;
  auto it = contigs.find(std::string_view(contig));
  return it == contigs.end() ? nullptr : &it->second;
}

// Only G and C in either case count; N and every other byte count toward the length alone. For
// example, "GGNN" gives 0.5.
double gcFraction(const char* bases, size_t length) {
  if (length == 0) return 0.5;
  size_t gc = 0;
  for (size_t i = 0; i < length; ++i) {
    const char b = bases[i];
    gc += b == 'G' || b == 'C' || b == 'g' || b == 'c';
  }
  return double(gc) / double(length);
}

int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs) {
  // No duplicates, or counts that are not positive, give 0 without calling the three-argument
  // estimator. A negative estimate is clamped to 0.
  if (pairs <= 0 || uniquePairs <= 0 || uniquePairs >= pairs) return 0;
  return std::max<int64_t>(0, estimateLibrarySize(pairs, uniquePairs, 0));
}

// ------------------------------------------------------------ counting

TargetMetric::TargetMetric(const HsMetricOptions* options, const CaptureDesign* design)
    : options(options), design(design),
      baseQualityCounts(size_t(options->coverageCap) + 1, 0),
      coverageHistogram(size_t(options->coverageCap) + 1, 0) {}

int64_t TargetMetric::countOverlappingBases(const Read& read) {
  // Only paired reads whose mate is mapped (SAM flag bits 0x1 and 0x8) can overlap their mate.
  if ((read.flag & 0x9) != 0x1) return 0;
  // A mate on another contig shares no bases with the read, wherever it lies.
  if (read.mtid != read.tid || read.mpos < 0) return 0;
  // Only the leftmost read of a pair gives up bases, so each overlap is counted once.
  if (read.pos > read.mpos) return 0;
  // When both reads start at the same place, the first-of-pair read returns 0 and the second one
  // is clipped.
  if ((read.flag & 0x40) && read.pos == read.mpos) return 0;
  int64_t n = 0;
  CigarWalker w;
  CigarWalker::init(read, w, read.pos, read.end, kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion);
  // Example: a read at 100 with 50M and its mate at 130 counts 150 - 130 = 20. A deletion that
  // ends at or after the mate's start counts its whole length. Insertions are walked but add
  // nothing, because they have no reference span.
  while (CigarWalker::next(read, w)) {
    if (w.refEnd < read.mpos) continue;
    if (w.kind == kCigarKindMatch) n += w.refEnd - std::max(w.refBegin, read.mpos);
    else if (w.kind == kCigarKindDeletion) n += w.refEnd - w.refBegin;
  }
  return n;
}

// The two depth vectors are allocated only when a target is first reached, sized to its length, so
// unreached targets cost nothing.
TargetMetric::TargetDepth& TargetMetric::depthOf(int32_t target) {
  TargetDepth& d = coverage[target];
  if (d.highQuality.empty()) {
    const Entry& e = *design->targets[size_t(target)];
    d.highQuality.assign(e.end - e.start, 0);
    d.unfiltered.assign(e.end - e.start, 0);
  }
  return d;
}

void TargetMetric::addRead(Read& read, const std::string&, int32_t) {
  const uint32_t flag = read.flag;
  // Secondary alignments count nowhere, not even in totalReads.
  if (flag & 0x100) return;
  const bool supplementary = flag & 0x800, duplicate = flag & 0x400;
  if (!supplementary) {
    // Supplementary records are not counted as reads, but their aligned bases are still counted
    // below.
    ++totalReads;
    if (!(flag & 0x200)) {
      ++pfReads;
      pfBases += read.len;
      if (!duplicate) ++pfUniqueReads;
    }
  }
  // Unmapped and QC-failed reads stop here, after the read totals.
  if (flag & 0x204) return;

  // A new contig, or a start that goes backwards, restarts both interval searches from 0, because
  // the cursors assume ascending starts.
  if (read.tid != cursorTid_ || read.pos < lastStart_) {
    cursorTid_ = read.tid;
    capture_ = design->find(read.contigName());
    targetCursor_ = baitCursor_ = 0;
  }
  lastStart_ = read.pos;
  int32_t tFirst = 0, tLast = 0, bFirst = 0, bLast = 0;
  if (capture_) {
    // Targets are searched without padding. Baits are padded by nearDistance, so the bait run also
    // holds baits the read is only near.
    findOverlapping(capture_->targets, capture_->targetCount, read.pos, read.end, 0, targetCursor_, &tFirst, &tLast);
    findOverlapping(capture_->baits, capture_->baitCount, read.pos, read.end, options->nearDistance, baitCursor_,
                    &bFirst, &bLast);
  }
  // Only first-of-pair, non-supplementary reads with a mapped mate count (0x41 within 0x849), so
  // each pair touching the padded baits is selected at most once.
  if ((flag & 0x849) == 0x41 && bLast > bFirst) {
    ++selectedPairs;
    if (!duplicate) ++selectedUniquePairs;
  }

  std::vector<AlignedPiece>& pieces = pieces_;
  alignedPieces(read, pieces);
  int64_t aligned = 0;
  for (const AlignedPiece& p : pieces) aligned += p.refEnd - p.refBegin;
  pfBasesAligned += aligned;
  // Duplicate bases count toward pfBasesAligned and excDupe but not toward pfUqBasesAligned.
  if (duplicate) excDupe += double(aligned);
  else pfUqBasesAligned += aligned;

  // Bait bases are counted before any exclusion: they judge the capture,
  // not the usable depth.
  if (bLast == bFirst) {
    // No bait lies within nearDistance, so every aligned base is off bait.
    offBaitBases += aligned;
  } else {
    // Bases on a bait are the overlaps of the pieces with each bait. The rest of the aligned bases
    // are near. Example: a read [100,150) as 50M and a bait [120,200) give 30 on bait and 20 near.
    int64_t onBait = 0;
    for (int32_t b = bFirst; b < bLast; ++b) {
      const Entry& bait = capture_->baits[b];
      // Baits that are only near the read (ending at or before its start) add nothing.
      if (int64_t(bait.end) <= read.pos) continue;
      // Baits are sorted, so the first one starting at or after the read's end ends the loop.
      if (int64_t(bait.start) >= read.end) break;
      for (const AlignedPiece& p : pieces) {
        const int64_t from = std::max<int64_t>(p.refBegin, bait.start), to = std::min<int64_t>(p.refEnd, bait.end);
        onBait += std::max<int64_t>(0, to - from);
      }
    }
    onBaitBases += onBait;
    nearBaitBases += aligned - onBait;
  }
  // Duplicates leave after the bait counts, so they never also count as mapping-quality or base
  // exclusions.
  if (duplicate) return;
  if (!supplementary) ++pfUqReadsAligned;
  // Every aligned base of a read below the mapping-quality minimum is one mapping-quality
  // exclusion.
  if (read.mapq < options->minMapQual) {
    excMapq += double(aligned);
    return;
  }

  int32_t clippedEnd = read.end;
  if (options->clipOverlappingReads) {
    // The overlap is cut from the read's end, never below its start. A read at 100 ending at 150
    // with 20 overlapping bases counts only up to 130.
    const int64_t n = countOverlappingBases(read);
    excOverlap += double(n);
    // Bases counted as overlap never reach the depths: the mate covers them
    // (at a shared start, the whole of the second read).
    if (n > 0) clippedEnd = int32_t(std::max<int64_t>(read.pos, read.end - n));
  }
  // A read covered entirely by its mate, such as the second read at a shared start, adds no depth.
  if (clippedEnd <= read.pos) return;

  // Without stored qualities every base gets quality 0, so each one counts as a base-quality
  // exclusion.
  const bool withQualities = hasBaseQualities(read);
  const uint8_t* quals = read.quals;
  // Pair bases feed the coverage-penalty model, which counts fragments by
  // their primary pairs, as the selected pairs are: a supplementary piece
  // is no further pair.
  const bool mappedPair = (flag & 0x809) == 0x1;
  // With no capture, tFirst == tLast == 0, so every base is off target and `targets` is never
  // read.
  const Entry* targets = capture_ ? capture_->targets : nullptr;
  int32_t ti = tFirst;
  // The depth pointers are cached per target, so depthOf's map lookup runs once per target per
  // read, not once per base.
  int32_t depthTarget = -1;
  int16_t *highQuality = nullptr, *unfiltered = nullptr;
  const int32_t cap = options->coverageCap, minQual = options->minBaseQual;
  for (const AlignedPiece& piece : pieces) {
    // Bases at or past clippedEnd are left out, without counting them again as exclusions.
    const int32_t stop = std::min(piece.refEnd, clippedEnd);
    for (int32_t p = piece.refBegin; p < stop; ++p) {
      // A CIGAR that reaches past the stored bases gives its extra bases no
      // quality rather than a read past the record.
      const int32_t at = piece.queryBegin + (p - piece.refBegin);
      const int32_t q = withQualities && at < read.len ? quals[at] : 0;
      if (q < kLowestUsableQuality) {
        excBaseq += 1;
        continue;
      }
      while (ti < tLast && int64_t(targets[ti].end) <= p) ++ti;
      // Each excluded base has one cause: a base that fails the quality
      // test is a quality exclusion wherever it lies.
      if (ti == tLast || int64_t(targets[ti].start) > p) {
        if (q < minQual) excBaseq += 1;
        else excOffTarget += 1;
        continue;
      }
      if (ti != depthTarget) {
        depthTarget = ti;
        TargetDepth& d = depthOf(capture_->firstTarget + ti);
        highQuality = d.highQuality.data();
        unfiltered = d.unfiltered.data();
      }
      // p lies within [start, end) of targets[ti], so the offset is a valid index into that
      // target's depth vectors.
      const int32_t offset = p - int32_t(targets[ti].start);
      // The unfiltered depth takes every on-target base of quality 3 or more, even one below
      // minBaseQual.
      addDepth(unfiltered[offset]);
      // Qualities above the cap have no row and are not counted.
      if (q <= cap) ++baseQualityCounts[size_t(q)];
      if (q < minQual) {
        excBaseq += 1;
        continue;
      }
      ++onTargetBases;
      if (mappedPair) ++onTargetFromPairBases;
      addDepth(highQuality[offset]);
    }
  }
}

void TargetMetric::merge(const ReadMetrics& other) {
  // The reference cast throws std::bad_cast if `other` is not a TargetMetric.
  const auto& o = dynamic_cast<const TargetMetric&>(other);
  totalReads += o.totalReads;
  pfReads += o.pfReads;
  pfBases += o.pfBases;
  pfUniqueReads += o.pfUniqueReads;
  selectedPairs += o.selectedPairs;
  selectedUniquePairs += o.selectedUniquePairs;
  pfUqReadsAligned += o.pfUqReadsAligned;
  pfUqBasesAligned += o.pfUqBasesAligned;
  pfBasesAligned += o.pfBasesAligned;
  onBaitBases += o.onBaitBases;
  nearBaitBases += o.nearBaitBases;
  offBaitBases += o.offBaitBases;
  onTargetBases += o.onTargetBases;
  onTargetFromPairBases += o.onTargetFromPairBases;
  // Both metrics share one design, so depthOf sizes each vector to the same target length and the
  // index loop stays in range. Summed depths saturate at 32767.
  for (const auto& [target, depth] : o.coverage) {
    TargetDepth& mine = depthOf(target);
    for (size_t i = 0; i < mine.highQuality.size(); ++i) {
      addDepth(mine.highQuality[i], depth.highQuality[i]);
      addDepth(mine.unfiltered[i], depth.unfiltered[i]);
    }
  }
  // Only the places both metrics have are added.
  for (size_t q = 0; q < baseQualityCounts.size() && q < o.baseQualityCounts.size(); ++q)
    baseQualityCounts[q] += o.baseQualityCounts[q];
  excDupe += o.excDupe;
  excMapq += o.excMapq;
  excBaseq += o.excBaseq;
  excOverlap += o.excOverlap;
  excOffTarget += o.excOffTarget;
}

// Assigning a fresh metric clears every count, depth and cursor, but keeps the same options and
// design.
void HsMetric::reset() { *this = HsMetric(options, design); }

void TargetMetric::finalize() {
  // With no reads, every result stays 0 and the coverage histogram is left unfilled.
  if (totalReads == 0) return;
  pctPfReads = ratio(double(pfReads), double(totalReads));
  pctPfUqReads = ratio(double(pfUniqueReads), double(totalReads));
  pctPfUqReadsAligned = ratio(double(pfUqReadsAligned), double(pfUniqueReads));
  // Selected bases are the on-bait and near-bait bases; off-bait bases complete the total aligned.
  const double selected = double(onBaitBases + nearBaitBases), all = selected + double(offBaitBases);
  pctSelectedBases = ratio(selected, all);
  pctOffBait = ratio(double(offBaitBases), all);
  onBaitVsSelected = ratio(double(onBaitBases), selected);
  const double baitTerritory = double(design->baitTerritory);
  meanBaitCoverage = ratio(double(onBaitBases), baitTerritory);
  if (baitTerritory > 0 && all > 0 && design->genomeSize > 0)
    foldEnrichment = (double(onBaitBases) / all) / (baitTerritory / double(design->genomeSize));
  // Setting the debugDump environment variable, to any value, prints every reached target's depths
  // to stderr.
  if (std::getenv("debugDump")) dumpDepths();
  if (pfBasesAligned > 0) {
    // From here on the exclusions are fractions of all aligned bases, duplicates included.
    for (double* exc : {&excDupe, &excMapq, &excBaseq, &excOverlap, &excOffTarget}) *exc /= double(pfBasesAligned);
  }
  // Coverage must come first: fold80BasePenalty, which HsMetric::finalize uses, is set there.
  finalizeCoverage();
  finalizeDropout();
}

// Targets with no high-quality depth are skipped. Each line gives the target 1-based as
// contig:start-end, then the depth sum, then every depth.
void TargetMetric::dumpDepths() const {
  for (const auto& [target, depth] : coverage) {
    const Entry& e = *design->targets[size_t(target)];
    int64_t sum = 0;
    for (int16_t d : depth.highQuality) sum += d;
    if (sum <= 0) continue;
    std::string line = formatText("%s:%u-%u:%ld:", e.contig, e.start + 1, e.end, long(sum));
    for (size_t i = 0; i < depth.highQuality.size(); ++i) {
      if (i) line += ", ";
      line += std::to_string(depth.highQuality[i]);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void TargetMetric::finalizeCoverage() {
  // Unlike coverageHistogram, these counts are not capped: the vector grows to the largest depth
  // seen.
  std::vector<int64_t> depthCounts(1024, 0);
  int64_t atLeast[8] = {};
  int64_t depthSum = 0, coveredBases = 0, zeroTargets = 0, totalTargetLength = 0, targetTotal = 0;
  const int32_t cap = options->coverageCap;
  for (size_t t = 0; t < design->targets.size(); ++t) {
    const Entry& e = *design->targets[t];
    const int64_t length = int64_t(e.end) - e.start;
    totalTargetLength += length;
    ++targetTotal;
    auto it = coverage.find(int32_t(t));
    // A target counts as reached only if some base has high-quality depth. A target touched only
    // by filtered bases is entirely depth 0.
    const bool reached = it != coverage.end() &&
                         std::any_of(it->second.highQuality.begin(), it->second.highQuality.end(),
                                     [](int16_t d) { return d > 0; });
    if (!reached) {
      coverageHistogram[0] += length;
      depthCounts[0] += length;
      ++zeroTargets;
      continue;
    }
    coveredBases += int64_t(it->second.highQuality.size());
    for (int16_t d : it->second.highQuality) {
      if (size_t(d) >= depthCounts.size()) depthCounts.resize(size_t(d) + 1, 0);
      ++depthCounts[size_t(d)];
      // Depths above the cap fall into the last histogram row.
      ++coverageHistogram[size_t(std::min<int32_t>(d, cap))];
      depthSum += d;
      for (int g = 0; g < 8; ++g) atLeast[g] += d >= kTargetDepthGoals[g];
    }
  }
  // The mean is divided by the whole target territory, so unreached targets pull it down.
  if (coveredBases > 0) meanTargetCoverage = ratio(double(depthSum), double(design->targetTerritory));
  // The depth 80% of the target bases reach, over every target base as the
  // mean is: leaving the bases of unreached targets out would hide exactly
  // the under-covered bases the penalty is to show.
  int64_t counted = 0;
  for (int64_t c : depthCounts) counted += c;
  // The first depth at which the running count reaches 20% of the bases is the depth that 80% of
  // them reach. Example: 4 bases at depth 5 and 6 at depth 10 give a limit of 2, which is reached
  // at d = 5, and a mean of 8, so the penalty is 8 / 5 = 1.6.
  const int64_t limit = int64_t(std::floor(0.2 * double(counted)));
  int64_t running = 0;
  for (size_t d = 0; d < depthCounts.size(); ++d) {
    running += depthCounts[d];
    if (running >= limit) {
      // If the 20% point is at depth 0, the penalty stays 0.
      if (d > 0) fold80BasePenalty = meanTargetCoverage / double(d);
      break;
    }
  }
  // The pre-merge target count serves only as a guard. The percentage is taken over the merged
  // targets.
  if (design->targetCount > 0 && targetTotal > 0) zeroCvgTargetsPct = double(zeroTargets) / double(targetTotal);
  if (totalTargetLength > 0) {
    for (int g = 0; g < 8; ++g) pctTargetBases[g] = double(atLeast[g]) / double(totalTargetLength);
  }
}

void TargetMetric::finalizeDropout() {
  int64_t targetBases[101] = {}, depth[101] = {};
  for (size_t t = 0; t < design->targets.size(); ++t) {
    const Entry& e = *design->targets[t];
    // Each target falls in one of 101 bins, its GC fraction times 100 rounded. A target with no
    // fetched bases is in bin 50.
    const size_t bin = size_t(std::lround(design->targetGc[t] * 100));
    targetBases[bin] += std::max<int64_t>(int64_t(e.end) - e.start, 0);
    auto it = coverage.find(int32_t(t));
    if (it == coverage.end()) continue;
    for (int16_t d : it->second.highQuality) depth[bin] += d;
  }
  int64_t totalBases = 0, totalDepth = 0;
  for (int i = 0; i <= 100; ++i) {
    totalBases += targetBases[i];
    totalDepth += depth[i];
  }
  // With no depth or no target bases, both dropouts stay 0.
  if (totalDepth == 0 || totalBases == 0) return;
  for (int i = 0; i <= 100; ++i) {
    // x is a bin's share of depth minus its share of target bases, in percentage points. A bin
    // with 20% of the bases and 10% of the depth gives -10, which adds 10 to atDropout. Bin 50
    // adds to both dropouts.
    const double x = (double(depth[i]) / double(totalDepth) - double(targetBases[i]) / double(totalBases)) * 100;
    if (x >= 0) continue;
    if (i <= 50) atDropout -= x;
    if (i >= 50) gcDropout -= x;
  }
}

// ------------------------------------------------------------ results

void HsMetric::finalize() {
  TargetMetric::finalize();
  // Target territory over bait territory; 0 when there are no bait bases.
  baitDesignEfficiency = ratio(double(design->targetTerritory), double(design->baitTerritory));
  // Both usable shares divide by all PF bases, aligned or not.
  pctUsableBasesOnBait = ratio(double(onBaitBases), double(pfBases));
  pctUsableBasesOnTarget = ratio(double(onTargetBases), double(pfBases));
  // The estimate uses the selected pairs, so it reflects only fragments near the baits.
  hsLibrarySize = estimateLibrarySize(selectedPairs, selectedUniquePairs);
  for (int g = 0; g < 6; ++g) hsPenalty[g] = coveragePenalty(kPenaltyGoals[g]);
}

double HsMetric::coveragePenalty(int32_t goal) const {
  const double librarySize = double(hsLibrarySize);
  // Without a library size there is nothing to search, so every penalty is 0.
  if (librarySize <= 0) return 0;
  const double meanCoverage = ratio(double(onTargetFromPairBases), double(design->targetTerritory));
  const double onTargetFraction = ratio(double(onTargetBases), double(pfUqBasesAligned));
  // target is the factor by which unique coverage must grow. A goal of 20, a mean of 10 and a
  // fold-80 of 1.5 give 3.
  const double target = meanCoverage > 0 ? goal / meanCoverage * fold80BasePenalty : 0;
  const double pairs = double(selectedPairs), uniquePairs = double(selectedUniquePairs);
  // The search steps x, the sequencing multiple, up or down. It starts at x = target with a step
  // of 1, halves the step and reverses at each overshoot, and stops when the unique-pair multiple
  // is within 0.1% of target.
  double x = target, step = 1;
  bool rising = target >= 1;
  for (int i = 0; i < 10000; ++i) {
    const double w = uniquePairsAt(librarySize, x, pairs, uniquePairs);
    if (std::fabs(w - target) <= 0.001 * target) {
      const double v = x * pairs;
      // The share of sequenced pairs that must be unique at multiple x.
      const double uniqueFraction = v > 0 ? target * uniquePairs / v : 0;
      if (v > 0 && onTargetFraction > 0 && uniqueFraction > 0)
        return (1 / uniqueFraction) * fold80BasePenalty * (1 / onTargetFraction);
      // A zero target converges at x = 0 with v = 0, so it yields -1, as does an on-target share
      // of 0.
      return -1;
    }
    if ((rising && w > target) || (!rising && w < target)) {
      step /= 2;
      rising = !rising;
    }
    x += rising ? step : -step;
  }
  // A target that the library's finite size puts out of reach never converges, and gives -1 after
  // 10000 steps.
  return -1;
}

void HsMetric::getTitles(std::vector<std::string>& titles) const {
  // The column order must match getTextOutputs. The trailing tab matches the tab after the last
  // value in the row.
  titles = {
      "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
      "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
      "PF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
      "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
      "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\tPCT_EXC_DUPE\t"
      "PCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\t"
      "PCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
      "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\tHS_LIBRARY_SIZE\t"
      "HS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\tHS_PENALTY_100X\t"
      "AT_DROPOUT\tGC_DROPOUT\t",
      "coverage\tcount\tbaseq_count",
  };
}

void HsMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  lines.assign(2, {});
  // Every value is followed by a tab, so the row ends with one, as the title line does.
  std::string row = design->baitSetName + "\t";
  auto integer = [&row](int64_t v) { row += formatText("%ld\t", long(v)); };
  auto real = [&row](double v) { row += formatText("%g\t", v); };
  integer(design->genomeSize);
  integer(design->baitTerritory);
  integer(design->targetTerritory);
  real(baitDesignEfficiency);
  integer(totalReads);
  integer(pfReads);
  integer(pfUniqueReads);
  real(pctPfReads);
  real(pctPfUqReads);
  integer(pfUqReadsAligned);
  real(pctPfUqReadsAligned);
  integer(pfBasesAligned);
  integer(pfUqBasesAligned);
  integer(onBaitBases);
  integer(nearBaitBases);
  integer(offBaitBases);
  integer(onTargetBases);
  // These values must stay in the order of the titles, from PCT_SELECTED_BASES to
  // FOLD_80_BASE_PENALTY.
  for (double v : {pctSelectedBases, pctOffBait, onBaitVsSelected, meanBaitCoverage, meanTargetCoverage,
                   pctUsableBasesOnBait, pctUsableBasesOnTarget, foldEnrichment, zeroCvgTargetsPct, excDupe, excMapq,
                   excBaseq, excOverlap, excOffTarget, fold80BasePenalty})
    real(v);
  for (double v : pctTargetBases) real(v);
  integer(hsLibrarySize);
  for (double v : hsPenalty) real(v);
  real(atDropout);
  real(gcDropout);
  lines[0].push_back(std::move(row));
  // There is one row per depth from 0 to the cap, each paired with the count of on-target bases at
  // that base quality.
  for (size_t i = 0; i < coverageHistogram.size() && i <= size_t(options->coverageCap); ++i) {
    const int64_t baseq = i < baseQualityCounts.size() ? baseQualityCounts[i] : 0;
    lines[1].push_back(formatText("%zu\t%ld\t%ld", i, long(coverageHistogram[i]), long(baseq)));
  }
}

// ------------------------------------------------------------ factory

HsMetricBuilder::HsMetricBuilder(const HsMetricOptions& options) : options(options) {}

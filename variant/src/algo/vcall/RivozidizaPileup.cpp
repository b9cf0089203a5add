// Rivozidiza: activity scoring and reference-confidence pileups.
//
// Both pileups sum, per position and called sample, the log10 likelihoods of
// the bases seen under the genotypes with 0, 1, ... non-reference copies.
// Activity scoring turns each position with non-reference evidence into a
// probability that a variant is there (the site quality of a <NON_REF>
// allele with low thresholds); the reference-confidence pileup feeds the
// gVCF reference blocks.
//
// Buffer layout: sample s's entries start at pileupRow(s); the activity
// pileup uses k = pileupEntries_ entries per position (at least three, so
// that a haploid sample is still scored as if diploid), the
// reference-confidence pileup ploidy + 1 entries per position, which is the
// contiguous row layout addRefConfidence reads and fits in the same stride.
#include "algo/vcall/RivozidizaPileup.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "algo/annotator/ReadRules.h"
#include "algo/vcall/AlleleCountPriors.h"
#include "algo/vcall/Rivozidiza.h"
#include "base/error.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/interval/Region.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/ReadCache.h"

namespace rivozidiza::pileup {

namespace {

inline uint32_t opOf(uint32_t w) { return w & 0xF; }
inline int64_t lenOf(uint32_t w) { return int64_t(w >> 4); }

// A CIGAR that claims more query bases than the read holds would make every
// walk read past the bases.
bool cigarFitsBases(const Read& read) {
  int64_t query = 0;
  for (int32_t i = 0; i < read.nCigar; ++i) {
    const uint32_t w = read.cigarWord(i);
    if (cigarConsumesQuery(opOf(w))) query += lenOf(w);
  }
  return query <= read.len || skipCigarPastBases(read);
}

inline void countRead(int32_t& depth) { depth = int32_t(uint32_t(depth) + 1u); }
inline void markNonRef(int32_t& depth) { depth = int32_t(uint32_t(depth) | kNonRefMark); }

constexpr uint32_t kActivityEdges = kCigarKindInsertion | kCigarKindDeletion | kCigarKindSoftClip;
constexpr uint32_t kIndelKinds = kCigarKindInsertion | kCigarKindDeletion;

}  // namespace

void roundedLikelihoods(const double* entries, int32_t k, std::vector<double>& out) {
  out.resize(size_t(k));
  double best = entries[0];
  for (int32_t j = 1; j < k; ++j) best = std::max(best, entries[j]);
  for (int32_t j = 0; j < k; ++j) out[size_t(j)] = std::round((entries[j] - best) * -10.0) * -0.1;
}

void indelInformativeMask(const char* read, const uint8_t* quals, int32_t n, const char* ref, int32_t m,
                          int32_t maxIndel, uint8_t* mask, int64_t* work) {
  if (n <= 0) return;
  std::fill_n(mask, n, uint8_t(0));
  const int32_t comparable = std::max(0, std::min(n, m));
  const int32_t limit = comparable - std::max(0, maxIndel);
  if (limit <= 0) return;
  // work[p]: the smallest mismatch sum over every shift.  Each shift is one
  // diagonal, summed from its end so that every suffix sum costs one step;
  // for p < limit every diagonal reaches p.
  std::fill_n(work, limit, INT64_MAX);
  for (int32_t d = 1; d <= maxIndel; ++d) {
    int64_t sum = 0;
    // Read ahead of the reference (an insertion in the read).
    for (int32_t j = std::min(n - d, m) - 1; j >= 0; --j) {
      if (read[j + d] != ref[j]) sum += quals[j + d];
      if (j < limit) work[j] = std::min(work[j], sum);
    }
    sum = 0;
    // Reference ahead of the read (a deletion in the read).
    for (int32_t j = std::min(n, m - d) - 1; j >= 0; --j) {
      if (read[j] != ref[j + d]) sum += quals[j];
      if (j < limit) work[j] = std::min(work[j], sum);
    }
  }
  int64_t sum = 0;
  for (int32_t j = comparable - 1; j >= 0; --j) {
    if (read[j] != ref[j]) sum += quals[j];
    if (j < limit) mask[j] = sum < work[j];
  }
}

void clearOutsideIntervals(const Region* interval, int32_t intervalIndex, uint32_t from, uint32_t to,
                           int32_t* depth) {
  if (!interval || to <= from) return;
  // The traversal list is in genome order: the earlier entries that still
  // reach past `from` sit right before the shard's own.
  int32_t back = 0;
  while (back < intervalIndex && interval[-(back + 1)].contig == interval->contig &&
         interval[-(back + 1)].end > from)
    ++back;
  uint32_t covered = from;  // [from, covered) is settled
  auto clearUpTo = [&](uint32_t stop) {
    for (uint32_t p = covered; p < std::min(stop, to); ++p) depth[p - from] = 0;
  };
  for (int32_t i = back; i >= 0 && covered < to; --i) {
    const Region& r = interval[-i];
    if (r.start > covered) clearUpTo(r.start);
    if (r.end > covered) covered = std::min(r.end, to);
  }
  clearUpTo(to);
}

void addActivityRead(Read& read, uint32_t from, uint32_t to, const char* ref, const double* const* rows,
                     int32_t k, int32_t minBaseQual, double* entries, int32_t* depth, int32_t* count,
                     double* value) {
  if (!cigarFitsBases(read)) return;
  int32_t spanStart, spanEnd;
  annot::trimmedWindow(read, spanStart, spanEnd);
  const int64_t depthFrom = std::max<int64_t>(spanStart, from), depthTo = std::min<int64_t>(spanEnd, to);
  for (int64_t p = depthFrom; p < depthTo; ++p) countRead(depth[p - from]);

  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  const double* deletionRow = rows[kAtLeastDiploidRows + kDeletionQual];
  const size_t step = size_t(k);
  int32_t clipped = -1;  // the read's high-quality soft-clipped bases, counted on first need
  CigarWalker w;
  CigarWalker::init(read, w, int32_t(from), int32_t(to), kCigarKindMatch | kCigarKindDeletion);
  while (CigarWalker::next(read, w)) {
    if (w.kind == kCigarKindDeletion) {
      if (minBaseQual >= kDeletionQual) continue;
      for (int32_t r = w.refBegin; r < w.refEnd; ++r) {
        const size_t i = size_t(r - int32_t(from));
        addNonReference(entries + i * step, deletionRow, k);
        markNonRef(depth[i]);
      }
      continue;
    }
    // A base beside an indel or a clip is where a misalignment shows first:
    // it never counts for the reference.
    const bool edgeBefore = w.prevKind & kActivityEdges, edgeAfter = w.nextKind & kActivityEdges;
    const int32_t last = w.refEnd - 1;
    for (int32_t r = w.refBegin, q = w.queryBegin; r < w.refEnd; ++r, ++q) {
      const int32_t qual = quals[q];
      if (qual <= minBaseQual) continue;
      const size_t i = size_t(r - int32_t(from));
      const bool first = edgeBefore && r == w.refBegin, final = edgeAfter && r == last;
      const double* row = rows[kAtLeastDiploidRows + qual];
      if (bases[q] == ref[i] && !first && !final) {
        addReference(entries + i * step, row, k);
        continue;
      }
      addNonReference(entries + i * step, row, k);
      markNonRef(depth[i]);
      if ((first && w.prevKind == kCigarKindSoftClip) || (final && w.nextKind == kCigarKindSoftClip)) {
        if (clipped < 0) {
          int32_t leading, trailing;
          Read::countClippedHighQualBases(read, &leading, &trailing, 29);
          clipped = leading + trailing;
        }
        ++count[i];
        value[i] += (double(clipped) - value[i]) / double(count[i]);
      }
    }
  }
}

void addRefConfClip(const ReadClip& clip, const uint8_t* quals, const RefConfWindow& window,
                    const double* const* rows, int32_t ploidy, int32_t minBaseQual, int32_t maxIndel,
                    double* entries, int32_t* depth, int32_t* count, RefConfScratch& scratch) {
  Read& read = *clip.read;
  const char* bases = read.getBases();
  const int32_t k = ploidy + 1;
  const size_t step = size_t(k);
  const int64_t lo = window.lo, hi = window.hi;

  // One compared stretch: query [qb, qe) of a CIGAR element placed at
  // reference position rb, cut to the clip.
  auto stretch = [&](int64_t qb, int64_t qe, int64_t rb, bool indelBefore, bool indelAfter) {
    const int64_t qs = std::max<int64_t>(qb, clip.soff), qt = std::min<int64_t>(qe, clip.eoff);
    if (qs >= qt) return;
    const int64_t rs = rb + (qs - qb), re = rs + (qt - qs);
    const int64_t a = std::max(rs, lo), b = std::min(re, hi);
    if (a >= b) return;
    // The mask at p depends only on what follows p, so the stretch may start
    // at the first position written; it must run to its own end.
    const int64_t qa = qs + (a - rs);
    const int32_t n = int32_t(re - a);
    if (scratch.mask.size() < size_t(n)) {
      scratch.mask.resize(size_t(n));
      scratch.work.resize(size_t(n));
    }
    const char* refAtA = window.ref + (a - window.refStart);
    indelInformativeMask(bases + qa, quals + (qa - clip.soff), n, refAtA, int32_t(window.refHigh - a), maxIndel,
                         scratch.mask.data(), scratch.work.data());
    for (int64_t p = a; p < b; ++p) {
      const int64_t q = qa + (p - a);
      const size_t i = size_t(p - window.pileupStart);
      const bool first = indelBefore && q == qb, final = indelAfter && q == qe - 1;
      if (scratch.mask[size_t(p - a)] && !final) ++count[i];
      const int32_t qual = quals[q - clip.soff];
      if (qual <= minBaseQual) continue;
      ++depth[i];
      if (bases[q] == refAtA[p - a] && !first && !final) addReference(entries + i * step, rows[qual], k);
      else addNonReference(entries + i * step, rows[qual], k);
    }
  };

  // Soft clips at either end, hard clips passed over.
  const int32_t nCigar = read.nCigar;
  int64_t leading = 0;
  int32_t lastLeading = -1;
  for (int32_t i = 0; i < nCigar; ++i) {
    const uint32_t op = opOf(read.cigarWord(i));
    if (op == kCigarS) leading += lenOf(read.cigarWord(i)), lastLeading = i;
    else if (op != kCigarH) break;
  }
  int32_t firstTrailing = nCigar;
  for (int32_t i = nCigar - 1; i > lastLeading; --i) {
    const uint32_t op = opOf(read.cigarWord(i));
    if (op == kCigarS) firstTrailing = i;
    else if (op != kCigarH) break;
  }

  const double* deletionRow = rows[kDeletionQual];
  int64_t ref = read.pos, query = 0, trailingQuery = 0;
  for (int32_t e = 0; e < nCigar; ++e) {
    const uint32_t op = opOf(read.cigarWord(e));
    const int64_t len = lenOf(read.cigarWord(e));
    const bool indelBefore = e > 0 && (cigarKind(opOf(read.cigarWord(e - 1))) & kIndelKinds);
    const bool indelAfter = e + 1 < nCigar && (cigarKind(opOf(read.cigarWord(e + 1))) & kIndelKinds);
    if (e == firstTrailing) trailingQuery = query;
    switch (cigarKind(op)) {
      case kCigarKindMatch:
        stretch(query, query + len, ref, indelBefore, indelAfter);
        ref += len, query += len;
        break;
      case kCigarKindSoftClip:
        // Kept clip bases sit where they would if the alignment went on.
        if (e <= lastLeading) stretch(query, query + len, clip.alignStart - (leading - query), indelBefore, indelAfter);
        else if (e >= firstTrailing)
          stretch(query, query + len, clip.alignEnd + (query - trailingQuery), indelBefore, indelAfter);
        query += len;
        break;
      case kCigarKindInsertion:
        query += len;
        break;
      case kCigarKindDeletion:
        // Only a deletion between two bases of the clip belongs to it.
        if (minBaseQual < kDeletionQual && clip.soff < query && query < clip.eoff) {
          for (int64_t p = std::max(ref, lo); p < std::min(ref + len, hi); ++p) {
            const size_t i = size_t(p - window.pileupStart);
            addNonReference(entries + i * step, deletionRow, k);
            ++depth[i];
          }
        }
        ref += len;
        break;
      default:
        if (cigarConsumesReference(op)) ref += len;
        break;
    }
  }
}

}  // namespace rivozidiza::pileup

using namespace rivozidiza::pileup;

namespace {

// Upper-case A, C, G, T stay; every other byte is no base the models know.
inline char canonicalBase(char c) {
  switch (c) {
    case 'A': case 'a': return 'A';
    case 'C': case 'c': return 'C';
    case 'G': case 'g': return 'G';
    case 'T': case 't': return 'T';
    default: return 'N';
  }
}

const char kNonRefAllele = char(Allele::kNonRefCode);

// The table's rows as one pointer list for the pileup loops.
std::array<const double*, kTableRows> tableRows(const BaseLikelihoodTable& table) {
  std::array<const double*, kTableRows> rows;
  for (int32_t r = 0; r < kTableRows; ++r) rows[size_t(r)] = table.row(r);
  return rows;
}

// Appends the reads of [start, end) not matching the flag mask whose sample
// is called and whose mapping quality is high enough.
void appendUsableReads(Rivozidiza::Engine& engine, uint32_t start, uint32_t end, ReadList& reads) {
  const auto before = reads.empty() ? reads.end() : std::prev(reads.end());
  engine.ctx->reads->getReads(start, end, int32_t(engine.read_flag_mask), reads);
  auto it = before == reads.end() ? reads.begin() : std::next(before);
  while (it != reads.end()) {
    const Read* r = *it;
    if (engine.columnOf(r) < 0 || int32_t(r->mapq) < engine.min_map_qual || r->len < engine.min_read_len)
      it = reads.erase(it);
    else ++it;
  }
}

}  // namespace

void Rivozidiza::Engine::fetchWindow(uint32_t start, uint32_t end, ReadList& reads) {
  const uint32_t want = end > start ? end - start : 0;
  refBases.resize(want);
  const uint32_t got = want ? ctx->reference->getSequence(ctx->shard.contig, start, end, refBases.data()) : 0;
  refBases.resize(got);
  for (char& c : refBases) c = canonicalBase(c);
  refStart = int32_t(start);
  refEnd = int32_t(start + got);
  // Past the contig's end there is nothing to read.
  if (got == 0) return;
  appendUsableReads(*this, start, end, reads);
}

void Rivozidiza::Engine::collectClips(uint32_t start, uint32_t end, ReadList& reads, std::vector<ReadClip>& clips) {
  reads.clear();
  clips.clear();
  appendUsableReads(*this, start, end, reads);
  collectTrimmedReadClips(start, end, min_base_qual, reads, clips, clipFlags);
  ReadClip::pairMatesByName(clips, 20, 0, 255);
}

void Rivozidiza::Engine::sizePileup(size_t n) {
  const size_t k = size_t(std::max(2, ploidy)) + 1;
  const size_t rows = samples->size();
  pileupEntries_ = int32_t(k);
  if (n > pileupCapacity_ || k * n > pileupStride_ || pileup_.size() < rows * k * n) {
    try {
      pileup_.assign(rows * n * k, 0.0);
      depthStore_.assign(n, 0);
      countStore_.assign(n, 0);
      valueStore_.assign(n, 0.0);
    } catch (const std::bad_alloc&) {
      throw RuntimeError(ERROR_MESSAGE("%s: cannot allocate the pileup of %zu positions at ploidy %d",
                                       self->name.c_str(), n, ploidy));
    }
    pileupCapacity_ = n;
    pileupStride_ = n * k;
  } else {
    for (size_t s = 0; s < rows; ++s) std::fill_n(pileupRow(s), n * k, 0.0);
    std::fill_n(depthStore_.begin(), n, 0);
    std::fill_n(countStore_.begin(), n, 0);
    std::fill_n(valueStore_.begin(), n, 0.0);
  }
  depth_ = depthStore_.data();
  count_ = countStore_.data();
  value_ = valueStore_.data();
}

void Rivozidiza::Engine::scoreActivity(uint32_t from, uint32_t to) {
  if (to <= from) return;
  sizePileup(to - from);
  pileupStart = from;
  ReadList reads;
  fetchWindow(from, to, reads);
  if (refEnd <= refStart) return;
  to = std::min(to, uint32_t(refEnd));
  const size_t n = to - from;
  const int32_t k = pileupEntries_;
  const size_t nSamples = samples->size();

  if (!reads.empty()) {
    const auto rows = tableRows(*table);
    const char* ref = refBases.data() + (from - uint32_t(refStart));
    for (Read* read : reads) {
      const int column = columnOf(read);
      if (column < 0 || int32_t(read->mapq) < min_map_qual) continue;
      addActivityRead(*read, from, to, ref, rows.data(), k, min_base_qual, pileupRow(size_t(column)), depth_, count_,
                      value_);
    }
  }

  clearOutsideIntervals(ctx->shard.interval, ctx->shard.intervalIndex, from, to, depth_);

  // From here on value_ holds the activity probability and count_ the extent
  // of each position, each overwritten once its soft-clip statistics are
  // used.
  if (!reads.empty()) {
    alleles.assign(1, Allele());
    genotypes.resize(nSamples);
    const double callLimit = std::min(callConf, 4.0), emitLimit = std::min(emitConf, 4.0);
    for (size_t i = 0; i < n; ++i) {
      if (uint32_t(depth_[i]) < kNonRefMark) {
        value_[i] = 0.0;
        count_[i] = 0;
        continue;
      }
      depth_[i] = int32_t(uint32_t(depth_[i]) & ~kNonRefMark);
      bool evidence = false;
      for (size_t s = 0; s < nSamples; ++s) {
        const double* entries = pileupRow(s) + i * size_t(k);
        SampleLikelihoods& g = genotypes[s];
        g.ploidy = k - 1;
        if (entries[0] != 0.0) {
          roundedLikelihoods(entries, k, g.likelihoods);
          evidence = true;
        } else {
          g.likelihoods.clear();
        }
      }
      double probability = 0.0;
      int32_t extent = 0;
      if (evidence) {
        // Quality drops a failing ALT by zeroing its length: restore it.
        alleles[0].bases = &kNonRefAllele;
        alleles[0].length = 1;
        const Allele refAllele(&refBases[from + i - uint32_t(refStart)], 1);
        double qual = 0.0;
        const int passing = ::computeQual(priors, alleleFrequency, given != nullptr, refAllele, alleles, genotypes,
                                          qual, kEmitVariant, callLimit, emitLimit, kCoalescent, true);
        if (passing > 0) {
          probability = 1.0 - std::pow(10.0, -qual / 10.0);
          extent = softClipExtent(value_[i]);
        }
      }
      value_[i] = probability;
      count_[i] = extent;
    }
  }

  if (given) {
    std::vector<const VCFCache::Event*> events;
    given->load(from, to);
    given->get(from, to, events);
    for (const VCFCache::Event* e : events) {
      if (e->pos < from || e->pos >= to) continue;
      const char* filter = e->column(6);
      if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
      value_[e->pos - from] = 1.0;
      count_[e->pos - from] = 0;
    }
  }

  profile.add(from, to, value_, count_);
  depthWindow.set(from, to, depth_);
  probWindow.set(from, to, value_);
}

void Rivozidiza::Engine::refConfPileup(uint32_t from, uint32_t to, uint32_t refOrigin, uint32_t refLimit,
                                       const std::vector<ReadClip>& clips, int32_t minBaseQual,
                                       int32_t maxIndelSize) {
  RefConfWindow window;
  window.pileupStart = pileupStart;
  window.ref = refBases.data();
  window.refStart = uint32_t(refStart);
  window.refHigh = std::min(refLimit, uint32_t(refEnd));
  window.lo = std::max({from, refOrigin, window.refStart, pileupStart});
  window.hi = std::min(to, window.refHigh);
  if (window.lo >= window.hi) return;
  if (window.hi - pileupStart > pileupCapacity_)
    throw RuntimeError(ERROR_MESSAGE("%s: reference-confidence pileup of %u-%u beyond its buffers (%zu from %u)",
                                     self->name.c_str(), from, to, pileupCapacity_, pileupStart));

  const auto rows = tableRows(*table);
  static thread_local RefConfScratch scratch;
  static thread_local std::vector<uint8_t> qualBuffer;
  for (const ReadClip& clip : clips) {
    const Read& read = *clip.read;
    const int column = columnOf(&read);
    if (column < 0 || clip.eoff - clip.soff < 10 || int32_t(read.mapq) < min_map_qual ||
        (read.flagWord() & pileupExcludeFlags) || clip.sloc >= to || clip.eloc <= from)
      continue;
    if (qualBuffer.size() < size_t(clip.eoff - clip.soff)) qualBuffer.resize(size_t(clip.eoff - clip.soff));
    const uint8_t* quals = ReadClip::getQuals(qualBuffer.data(), clip);
    addRefConfClip(clip, quals, window, rows.data(), ploidy, minBaseQual, maxIndelSize, pileupRow(size_t(column)),
                   depth_, count_, scratch);
  }
}

void Rivozidiza::Engine::addPileupRefConfidence(uint32_t from, uint32_t to, uint32_t start) {
  // Nothing exists past the contig's end, where the window stops.
  to = std::min(to, uint32_t(refEnd));
  if (to <= from) return;
  if (from < uint32_t(refStart) || from < start || to - start > pileupCapacity_)
    throw RuntimeError(ERROR_MESSAGE("%s: reference blocks of %u-%u outside the pileup (%zu from %u) or the "
                                     "reference window (%d-%d)",
                                     self->name.c_str(), from, to, pileupCapacity_, start, refStart, refEnd));
  const size_t offset = from - start;
  addRefConfidence(int32_t(from), int32_t(to), &refBases[from - uint32_t(refStart)], depth_ + offset,
                   pileupRow(0) + offset * size_t(ploidy + 1), ploidy);
}

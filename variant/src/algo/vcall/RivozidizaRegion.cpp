// Rivozidiza: region likelihoods, realignment, haplotype BAM, site
// genotyping and emission.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/annotator/BuggyPhaser.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/hapbam/HapRead.h"
#include "algo/hapbam/RealignedRead.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/ReadClipTrimming.h"
#include "algo/vcall/Rivozidiza.h"
#include "algo/vcall/RivozidizaSites.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/math/logspace.h"
#include "base/timer.h"
#include "readdata/bam/Contig.h"

namespace {

using GivenAllele = Rivozidiza::GivenAllele;

// Clips with fewer aligned bases than this between soff and eoff get the excluded mark in
// scoreRegionReads. They are then left out of the likelihoods, the realignment and the genotypes.
constexpr int32_t kMinClipBases = 10;    // shorter clips take no part
// Up to this many clips, or with no pool, realignment runs on the calling thread. Beyond it each
// pool task takes this many clips: 450 clips make tasks [0, 200), [200, 400) and [400, 450).
constexpr size_t kRealignChunk = 200;    // clips per realignment task
// Passed to refConfPileup as its minimum base quality, with the next constant as its maximum indel
// length.
constexpr int32_t kRefConfMinBaseQual = 6;
constexpr int32_t kRefConfMaxIndel = 10;

// Marked noreturn, so callers can use it in a bare if with nothing after it.
[[noreturn]] void assertionFailed(const char* condition) {
  throw RuntimeError(ERROR_MESSAGE("Rivozidiza: assertion failed: %s", condition));
}

// The allele points at the caller's bases rather than copying them, so that buffer must outlive
// it. Here reserved carries kIndelMark on haplotype events, the copied reference padding on
// extended ALTs, and 1 on the reference haplotype's allele.
Allele makeAllele(const char* bases, int32_t length, int32_t reserved = 0) {
  Allele a;
  a.bases = bases;
  a.length = length;
  a.reserved = reserved;
  return a;
}

// True for n <= 0. Any other byte, N or lower case included, rejects the allele.
bool allAcgt(const char* bases, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const char c = bases[i];
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
  }
  return true;
}

// <NON_REF> is recognised as a one-byte allele holding kNonRefCode.
bool isNonRef(const Allele& a) { return a.length == 1 && a.bases && a.bases[0] == Allele::kNonRefCode; }

// Two empty alleles are equal without their bases being read, so a null pointer is fine there.
bool sameBases(const Allele& a, const Allele& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.bases, b.bases, size_t(a.length)) == 0);
}

// Waits for every future in order, helping the pool while one is not ready.
// The first failure is raised only once all are complete, so that no task
// still writes into the caller's buffers while they are unwound.
void awaitAll(thread_coop& pool, std::vector<std::future<void>>& futures) {
  // One queued task at a time: once its own chunks are done the caller goes
  // back to its region, leaving other engines' queued work to idle workers
  // (the last shards of a run are walked while most workers are free).  A
  // task's failure propagates out of serveOne() and also sits in its future:
  // keep serving and report it from the future.
  for (std::future<void>& f : futures)
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      bool ran = false;
      try {
        ran = pool.serveOne();
      } catch (...) {
        ran = true;
      }
      if (!ran) break;  // nothing queued: the task runs on another thread
    }
  // get() blocks on any task still running on another thread. Only the first exception in future
  // order is kept; later ones are dropped after their task has finished.
  std::exception_ptr failure;
  for (std::future<void>& f : futures) {
    try {
      f.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---------------------------------------------------------------------------
// Site rules

namespace rivozidiza {

// Collects each haplotype's events against the reference into sites, keyed by reference start.
// Each entry records the haplotype index, a REF pointing into refHap's bases and an ALT pointing
// into the haplotype's bases, so both haplotypes must outlive the map. Soft clips, negative or
// out-of-window spans and alleles with bases other than ACGT are skipped. With a given map, only
// positions already in it take events.
void addHaplotypeSites(const std::vector<Haplotype*>& haplotypes, const Haplotype& refHap,
                       const Rivozidiza::GivenMap* given, Rivozidiza::GivenMap& sites) {
  std::vector<HaplotypeEvent> events;
  const int64_t refStart = refHap.loc.start, refLen = int64_t(refHap.len);
  for (size_t i = 0; i < haplotypes.size(); ++i) {
    const Haplotype& h = *haplotypes[i];
    events.clear();
    h.getEvents(refHap, events, 0);
    // The entry the haplotype's previous kept event made, and its start.
    GivenAllele* previous = nullptr;
    int64_t previousStart = -1;
    for (const HaplotypeEvent& e : events) {
      if (e.type == kEventSoftClip) continue;
      const int64_t start = e.loc.start, length = int64_t(e.loc.end) - e.loc.start;
      if (start < 0 || length < 0) continue;
      if (given && !given->count(uint32_t(start))) continue;
      const int64_t offset = start - refStart;
      if (offset < 0 || offset + length > refLen) continue;
      // Keeps altBases + alleleLength inside the haplotype, so the ACGT check and later copies
      // stay in its bases.
      if (e.alleleOffset < 0 || e.alleleLength < 0 || size_t(e.alleleOffset) + size_t(e.alleleLength) > h.len) continue;
      const char* refBases = refHap.bases + offset;
      const char* altBases = h.bases + e.alleleOffset;
      if (!allAcgt(refBases, length) || !allAcgt(altBases, e.alleleLength)) continue;
      // Events of one haplotype sharing a start merge into the first. A 1-base mismatch and a
      // 4-base deletion both at 100 leave one entry with the first's bases and type, ref length 4.
      if (previous && previousStart == start) {
        // A mismatch on the anchor of an indel: one allele as long as both.
        previous->ref.length = std::max(previous->ref.length, int32_t(length));
        previous->alt.length = std::max(previous->alt.length, e.alleleLength);
        continue;
      }
      // Negative reserved is what buildSiteAlleles later reads as an indel; substitutions carry 0.
      const int32_t mark = e.type == kEventSubstitution ? 0 : kIndelMark;
      std::vector<GivenAllele>& entries = sites[uint32_t(start)];
      entries.push_back({int32_t(i), makeAllele(refBases, int32_t(length)), makeAllele(altBases, e.alleleLength, mark)});
      previous = &entries.back();
      previousStart = start;
    }
  }
}

// The site's REF length is the longest REF over its entries. With given alleles only given entries
// (hapIndex < 0) count, so longer haplotype events are dropped later. It is 0 for no entries,
// which buildWindowSite rejects.
int32_t siteRefLength(const std::vector<GivenAllele>& entries, bool withGiven) {
  int32_t L = 0;
  for (const GivenAllele& g : entries)
    if (!withGiven || g.hapIndex < 0) L = std::max(L, g.ref.length);
  return L;
}

// Upper bound of what buildSiteAlleles writes at the cursor for this site. An extended ALT takes
// alt.length + (L - ref.length) bytes, never more than alt.length + L. With alt 3 and L 5 this
// reserves 8.
size_t siteAlleleBytes(const std::vector<GivenAllele>& entries, int32_t refLength) {
  size_t bytes = 0;
  for (const GivenAllele& g : entries) bytes += size_t(std::max(g.alt.length, 0)) + size_t(std::max(refLength, 0));
  return bytes;
}

// Turns one site's entries into distinct ALTs with their carrier haplotypes. carriers[0] lists
// haplotypes with no entry here; carriers[k + 1] lists those carrying ALT k. Given entries create
// ALTs. Haplotype entries create ALTs only without given alleles; with them they can only join an
// equal given ALT. A haplotype whose entry is skipped still counts as having an event, so it lands
// in no carrier list. In gVCF mode <NON_REF> is appended last.
void buildSiteAlleles(const Allele& ref, const std::vector<GivenAllele>& entries, size_t nHaplotypes, bool withGiven,
                      bool gvcf, char*& cursor, SiteAlleles& site) {
  const int32_t L = ref.length;
  site.alts.clear();
  site.carriers.assign(1, {});
  site.snpOnly = true;
  site.nonRefLast = false;
  std::vector<bool> hasEvent(nHaplotypes, false);
  for (const GivenAllele& g : entries) {
    const bool fromHaplotype = g.hapIndex >= 0;
    if (fromHaplotype && size_t(g.hapIndex) < nHaplotypes) hasEvent[size_t(g.hapIndex)] = true;
    if (withGiven && fromHaplotype && g.ref.length > L) continue;
    // A reference-only given site has an empty ALT: it offers no allele.
    if (g.alt.length <= 0 || g.ref.length <= 0 || g.ref.length > L) continue;
    Allele alt = makeAllele(g.alt.bases, g.alt.length, 0);
    const bool indel = g.alt.reserved < 0;
    // Example with REF ACGT (L 4): a SNP entry with ref length 1 and ALT G becomes G + CGT = GCGT,
    // padding 3. A deletion ACG→A becomes the reference anchor A + T = AT, padding 1. Indels take
    // the anchor from REF.
    if (g.ref.length < L || indel) {
      // Every ALT spans the whole REF: shorter ones are followed by the
      // reference bases after their own ref.
      char* out = cursor;
      out[0] = indel ? ref.bases[0] : g.alt.bases[0];
      std::memcpy(out + 1, g.alt.bases + 1, size_t(g.alt.length - 1));
      const int32_t padding = L - g.ref.length;
      std::memcpy(out + g.alt.length, ref.bases + g.ref.length, size_t(padding));
      alt = makeAllele(out, g.alt.length + padding, padding);
      cursor += alt.length;
    }
    // Linear search, so repeats of an ALT merge their carriers instead of adding a column.
    size_t found = site.alts.size();
    for (size_t k = 0; k < site.alts.size(); ++k)
      if (sameBases(site.alts[k], alt)) {
        found = k;
        break;
      }
    if (found < site.alts.size()) {
      if (fromHaplotype) site.carriers[found + 1].push_back(g.hapIndex);
    } else if (!(withGiven && fromHaplotype)) {
      site.alts.push_back(alt);
      site.carriers.emplace_back();
      if (fromHaplotype) site.carriers.back().push_back(g.hapIndex);
    }
    if (g.ref.length != 1 || g.alt.length != 1) site.snpOnly = false;
  }
  // Only haplotypes with no entry at this position count as reference carriers.
  for (size_t h = 0; h < nHaplotypes; ++h)
    if (!hasEvent[h]) site.carriers[0].push_back(int(h));
  if (gvcf) {
    site.alts.push_back(nonRefAllele);
    site.carriers.emplace_back();
    site.nonRefLast = true;
  }
}

// Overlap test of [from, to) with the clip's span widened by its soft-clipped ends. With sloc 100
// and soff 5 the span starts at 95; with eloc 150, read length 160 and eoff 155 it ends at 155.
bool clipReaches(const ReadClip& clip, int64_t from, int64_t to) {
  const int64_t begin = int64_t(clip.sloc) - clip.soff;
  const int64_t end = int64_t(clip.eloc) + (int64_t(clip.read->len) - clip.eoff);
  return begin < to && from < end;
}

// Builds one row of n = alts + 1 columns per clip, column 0 the reference. A column holds the best
// haplotype likelihood among that allele's carriers, or -inf when it has none. Clips missing [pos
// - 2, pos + L + 2) get NaN rows. Clips already marked NaN by scoring copy that mark. scores[a]
// sums the non-NaN values of each ALT column, leaving the reference and <NON_REF> at 0.
void computeAlleleLikelihoods(const std::vector<ReadClip>& clips, const double* haplotypeLikelihoods,
                              size_t nHaplotypes, int32_t pos, int32_t refLength, const SiteAlleles& site,
                              std::vector<double>& rows, std::vector<double>& scores) {
  const size_t n = site.alts.size() + 1;
  const size_t nonRef = site.nonRefLast ? n - 1 : n;  // column of <NON_REF>, n without one
  rows.assign(clips.size() * n, 0.0);
  scores.assign(n, 0.0);
  for (size_t c = 0; c < clips.size(); ++c) {
    double* row = &rows[c * n];
    const double* hap = haplotypeLikelihoods + c * nHaplotypes;
    if (!clipReaches(clips[c], int64_t(pos) - 2, int64_t(pos) + refLength + 2)) {
      std::fill(row, row + n, NAN);
      continue;
    }
    if (std::isnan(hap[0])) {
      std::fill(row, row + n, hap[0]);  // keeps the sign: excluded or dropped
      continue;
    }
    for (size_t a = 0; a < n; ++a) {
      double v = -INFINITY;
      // <NON_REF> takes the second-best value of the columns before it. For [-1, -3, -2] the best
      // is -1 and v ends at -2; for [-1, -1] it is -1.
      if (a == nonRef) {
        double best = -INFINITY;
        for (size_t b = 0; b < a; ++b) {
          if (row[b] > best) {
            v = best;
            best = row[b];
          } else if (row[b] > v) {
            v = row[b];
          }
        }
      } else {
        for (int h : site.carriers[a])
          if (h >= 0 && size_t(h) < nHaplotypes) v = std::max(v, hap[h]);
      }
      row[a] = v;
    }
  }
  for (size_t a = 1; a < nonRef; ++a) {
    double sum = 0;
    for (size_t c = 0; c < clips.size(); ++c) {
      const double v = rows[c * n + a];
      if (!std::isnan(v)) sum += v;
    }
    scores[a] = sum;
  }
}

// Returns 0-based ALT indices in their original order. When trimming, the threshold is the (X +
// 1)-th largest value of the whole scores vector, index 0 included. ALTs above it are kept, and
// equal ones are kept in order while the count of ties among the top X + 1 lasts, capped at X. For
// scores [0, -5, -2, -2, -9] with X 2: ranked [0, -2, -2, -5, -9], threshold -2, two ties, so ALTs
// 1 and 2 are kept.
std::vector<size_t> keptAlts(const std::vector<double>& scores, int32_t maxAlts) {
  const size_t nAlts = scores.empty() ? 0 : scores.size() - 1;
  std::vector<size_t> kept;
  if (maxAlts <= 0 || nAlts <= size_t(maxAlts)) {
    for (size_t k = 0; k < nAlts; ++k) kept.push_back(k);
    return kept;
  }
  std::vector<double> ranked(scores);
  std::sort(ranked.begin(), ranked.end(), std::greater<double>());
  const size_t X = size_t(maxAlts);
  const double threshold = ranked[X];
  size_t ties = 0;  // scores equal to the threshold among the top X + 1
  for (size_t k = 0; k <= X; ++k)
    if (ranked[k] == threshold) ++ties;
  for (size_t k = 0; k < nAlts && kept.size() < X; ++k) {
    const double s = scores[k + 1];
    if (s > threshold) {
      kept.push_back(k);
    } else if (s == threshold && ties > 0) {
      kept.push_back(k);
      --ties;
    }
  }
  return kept;
}

// Narrows every row from n to m columns in place, keeping column 0 and the kept ALTs. With n 4, m
// 2 and kept {2}, row r reads r·4 and r·4+3 and writes r·2 and r·2+1. Carriers of dropped ALTs are
// discarded. nonRefLast survives only if the last kept ALT is <NON_REF>.
void pruneAlts(SiteAlleles& site, std::vector<double>& rows, size_t nRows, int32_t maxAlts,
               const std::vector<double>& scores) {
  const std::vector<size_t> kept = keptAlts(scores, maxAlts);
  if (kept.size() == site.alts.size()) return;
  const size_t n = site.alts.size() + 1, m = kept.size() + 1;
  // Rows shrink from the front: every value read lies at or after where it
  // is written.
  for (size_t r = 0; r < nRows; ++r) {
    rows[r * m] = rows[r * n];
    for (size_t j = 0; j < kept.size(); ++j) rows[r * m + j + 1] = rows[r * n + kept[j] + 1];
  }
  rows.resize(nRows * m);
  std::vector<Allele> alts;
  std::vector<std::vector<int>> carriers(1);
  carriers[0] = std::move(site.carriers[0]);
  for (size_t k : kept) {
    alts.push_back(site.alts[k]);
    carriers.push_back(std::move(site.carriers[k + 1]));
  }
  site.nonRefLast = site.nonRefLast && !alts.empty() && isNonRef(alts.back());
  site.alts = std::move(alts);
  site.carriers = std::move(carriers);
}

// Flat table of nAlleles counts per genotype in the order AlleleCount enumerates them. Empty for
// no alleles or a negative ploidy.
void genotypeCounts(int32_t nAlleles, int32_t ploidy, std::vector<int32_t>& counts) {
  counts.clear();
  if (nAlleles <= 0 || ploidy < 0) return;
  for (AlleleCount ac(nAlleles - 1, ploidy); ac.index >= 0; ac.next())
    for (int32_t a = 0; a < nAlleles; ++a) counts.push_back(ac.counts[size_t(a)]);
}

// Adds one read's contribution to each genotype: the log-space sum over alleles of count ·
// likelihood, minus log10 of the ploidy. Ploidy 3 with counts (2, 1) adds log10(2·10^r0 + 10^r1) −
// log10 3. The diploid path skips counts and walks pairs a ≤ b with b outer: (0,0), (0,1), (1,1),
// (0,2) and so on.
void addReadGenotypeLikelihoods(const double* row, int32_t nAlleles, int32_t ploidy,
                                const std::vector<int32_t>& counts, double* gl) {
  if (ploidy == 2) {
    const double log10Two = log10Int(2);
    size_t g = 0;
    for (int32_t b = 0; b < nAlleles; ++b)
      for (int32_t a = 0; a <= b; ++a) gl[g++] += approxLog10SumLog10(row[a], row[b]) - log10Two;
    return;
  }
  const double log10Ploidy = log10Int(ploidy);
  const size_t n = size_t(nAlleles), genotypes = n ? counts.size() / n : 0;
  for (size_t g = 0; g < genotypes; ++g) {
    const int32_t* c = &counts[g * n];
    double sum = -INFINITY;
    for (size_t a = 0; a < n; ++a)
      if (c[a] > 0) sum = approxLog10SumLog10(sum, row[a] + log10Int(c[a]));
    gl[g] += sum - log10Ploidy;
  }
}

// Returns 0 for a single serial pass. Otherwise it returns the clips per task, rounded up so a
// task holds at least chunkCells cells. With 1000 cells, 7 haplotypes and 500 clips (3500 cells)
// that is 143 clips, so 4 tasks.
size_t likelihoodChunkClips(int64_t chunkCells, size_t nClips, size_t nHaplotypes, bool havePool) {
  if (chunkCells <= 0 || !havePool || nHaplotypes == 0 || uint64_t(chunkCells) >= uint64_t(nClips) * nHaplotypes)
    return 0;
  return (size_t(chunkCells) + nHaplotypes - 1) / nHaplotypes;
}

// Trailing bases that can be cut from REF and every real ALT. They come from each ALT's reserved
// padding, which was copied from the reference tail, so all alleles end alike there. Capped at L −
// 1 so REF keeps a base. Paddings 3 and 1 give 1; any ALT with padding 0 gives 0.
int32_t rightTrimLength(int32_t refLength, const std::vector<Allele>& alts) {
  int32_t k = std::max(refLength - 1, 0);
  for (const Allele& a : alts) {
    if (a.length <= 0 || isNonRef(a)) continue;
    k = std::min(k, std::max(a.reserved, 0));
  }
  return k;
}

}  // namespace rivozidiza

// ---------------------------------------------------------------------------
// Realignment

void realignReadChunk(const std::vector<Haplotype*>& haplotypes, const double* likelihoods, const Haplotype& refHap,
                      std::vector<ReadClip>& clips, size_t first, size_t end, int32_t level) {
  // Realigns clips [first, end) to their most likely haplotype: a Smith-Waterman alignment to the
  // haplotype, composed with its CIGAR and left-aligned on the reference haplotype. Each call has
  // its own aligner and touches only its own clips, so chunks run in parallel. clip.read is
  // replaced by a new RealignedRead, which the caller takes ownership of.
  const size_t nHaps = haplotypes.size();
  if (nHaps == 0) return;
  end = std::min(end, clips.size());
  SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SW_CLIP_ENDS);
  for (size_t i = first; i < end; ++i) {
    const double* row = likelihoods + i * nHaps;
    // A NaN first entry marks a clip excluded or dropped during scoring.
    if (std::isnan(row[0])) continue;
    size_t best = 0;  // the first of equal maxima
    for (size_t h = 1; h < nHaps; ++h)
      if (row[h] > row[best]) best = h;
    // A row that is all -inf, or NaN at its best, has no haplotype to place the read on.
    if (!(row[best] > -INFINITY)) continue;
    ReadClip& clip = clips[i];
    const Haplotype& hap = *haplotypes[best];
    const int32_t len = clip.eoff - clip.soff;
    if (len <= 0 || hap.len == 0) continue;
    const char* bases = clip.read->getBases() + clip.soff;
    Cigar swCigar;
    SMITHWATERMAN::SWResult result(&swCigar);
    aligner.align(result, hap.bases, int32_t(hap.len), bases, len, ASSEMBLER_SW_PARAMETERS);
    if (result.offset < 0) continue;
    Cigar composed, leftAligned;
    // The composed position plus the haplotype start is used as a reference position; its offset
    // into refHap is what the left alignment takes.
    const int32_t p = composeCigars(swCigar, hap.cigar, composed, result.offset) + hap.loc.start;
    leftAlignCigarSequentially(composed, refHap.bases, refHap.len, bases, size_t(len), p - refHap.loc.start, 0,
                               leftAligned, false);
    // Debug level bit 16 turns a CIGAR of the wrong read length into an exception; otherwise such
    // reads just keep their alignment.
    if (level & 16) {
      if (swCigar.getReadLength() != len) assertionFailed("swCigar.getReadLength() == len");
      if (composed.getReadLength() != len) assertionFailed("cigar1.getReadLength() == len");
      if (leftAligned.getReadLength() != len) assertionFailed("cigar2.getReadLength() == len");
    }
    // A CIGAR that does not cover the read would make a corrupt record:
    // such a read keeps the alignment it came with.
    if (leftAligned.getReadLength() != len) continue;
    clip.read = new RealignedRead(clip, p, leftAligned, int32_t(best), true);
  }
}

// ---------------------------------------------------------------------------
// Region calling

int referenceHaplotypeIndex(const std::vector<Haplotype*>& haplotypes) {
  // First haplotype flagged isRef, or -1; both callers treat -1 as an assertion failure.
  for (size_t i = 0; i < haplotypes.size(); ++i)
    if (haplotypes[i]->isRef) return int(i);
  return -1;
}

// Fills scores for one region. It collects and trims clips over the extended region, pairs mates,
// marks unusable clips, computes the clip × haplotype likelihood matrix (row-major, nHaps per
// clip), and realigns every usable clip to its best haplotype. A negative NaN in a row's first
// column means excluded here; calcRegion counts other NaNs as poor reads.
void scoreRegionReads(const Rivozidiza::Param& param, const PairHMM* pairHmm, thread_coop* pool,
                      const Rivozidiza::TaskRegion& trimmedActive, const Rivozidiza::TaskRegion& trimmedExtended,
                      const std::vector<Haplotype*>& haplotypes, const ReadList& reads,
                      Rivozidiza::RegionScores& scores) {
  scores = Rivozidiza::RegionScores();
  scores.scored = true;
  const int refIndex = referenceHaplotypeIndex(haplotypes);
  if (refIndex < 0) assertionFailed("ref != 0");
  const Haplotype* refHap = haplotypes[size_t(refIndex)];
  const size_t nHaps = haplotypes.size();
  const char* contig = trimmedActive.contig;
  const int32_t level = rivozidizaDebug().match(contig, trimmedActive.start, trimmedActive.end);
  std::vector<Allele> hapAlleles;
  hapAlleles.reserve(nHaps);
  // The reference haplotype's allele carries reserved 1 for the likelihood code; the alleles point
  // into the haplotypes' bases.
  for (const Haplotype* h : haplotypes) hapAlleles.push_back(makeAllele(h->bases, int32_t(h->len), h->isRef ? 1 : 0));

  std::vector<ReadClip>& clips = scores.clips;
  if (param.collectRegionClips) param.collectRegionClips(trimmedExtended.start, trimmedExtended.end, reads, clips);
  else collectTrimmedReadClips(trimmedExtended.start, trimmedExtended.end, param.min_base_qual, reads, clips,
                               param.clipFlags);
  // Candidate positions are the distinct starts of events on non-reference haplotypes; the window
  // copies the reference haplotype's bases starting at its loc.start.
  if (param.trim_str_errors > 1) {
    // The region's own candidate alleles explain mismatches near them.
    std::vector<HaplotypeEvent> events;
    for (const Haplotype* h : haplotypes)
      if (!h->isRef) h->getEvents(*refHap, events, 0);
    std::vector<uint32_t> candidates;
    for (const HaplotypeEvent& e : events) candidates.push_back(uint32_t(e.loc.start));
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const std::vector<char> window(refHap->bases, refHap->bases + refHap->len);
    clipStrErrors(clips, 5, param.min_base_qual, window, uint32_t(refHap->loc.start), &candidates);
  }
  ReadClip::pairMatesByName(clips, param.mateCapAgree, param.mateCapDisagree, param.mateCapIndel);
  // The cap is half the option rounded up: 7 gives 4.
  if (param.trim_large_insert > 0) trimLargeInsertions(clips, (param.trim_large_insert + 1) / 2);
  const size_t nClips = clips.size();
  std::vector<double>& lk = scores.lk;
  lk.assign(nClips * nHaps, 0.0);
  for (size_t i = 0; i < nClips; ++i) {
    const ReadClip& c = clips[i];
    // Only the first column carries the exclusion mark, and later readers test only that column.
    if (c.eoff - c.soff < kMinClipBases || c.read->mapq < param.min_map_qual ||
        (c.read->flagWord() & param.pileupExcludeFlags))
      lk[i * nHaps] = std::copysign(NAN, -1.0);
    else
      ++scores.usable;
  }
  if ((level & 8) && param.clipTrace) param.clipTrace(trimmedActive, haplotypes, scores);
  // With nothing usable the matrix holds only marks and nothing is realigned.
  if (scores.usable == 0) return;

  // Read-versus-haplotype likelihoods.
  const int hmmDebug = (level & 8) ? -1 : 0;
  if ((level & 8) && !param.clipTrace) {
    std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
    std::fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", contig, trimmedActive.start, trimmedActive.end, nClips, nHaps);
  }
  const size_t per = rivozidiza::likelihoodChunkClips(param.phmm_chunk_size, nClips, nHaps, pool != nullptr);
  // Timed on the thread that computes each chunk, so that the CPU of pool
  // workers counts too.
  static TimerStats* const pairHmmTimer = getTimer("pairhmm");
  if (per == 0) {
    ScopedTimer timer(pairHmmTimer);
    PairHMM::computeLikelihoods(pairHmm, clips, hapAlleles, lk.data(), 0, unsigned(nClips), hmmDebug);
  } else {
    std::vector<std::future<void>> futures;
    for (size_t b = 0; b < nClips; b += per) {
      const unsigned e = unsigned(std::min(nClips, b + per));
      // The task captures locals by reference. awaitAll returns or throws only after every task
      // has finished, so none outlives clips, hapAlleles or lk.
      futures.push_back(pool->submit([pairHmm, &clips, &hapAlleles, &lk, b, e, hmmDebug] {
        ScopedTimer timer(pairHmmTimer);
        PairHMM::computeLikelihoods(pairHmm, clips, hapAlleles, lk.data(), unsigned(b), e, hmmDebug);
      }));
    }
    if (level & 8) {
      std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
      std::fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", contig, trimmedActive.start,
                   trimmedActive.end, nClips, nHaps, futures.size());
    }
    awaitAll(*pool, futures);
  }

  // Reads on their best haplotype.  Every RealignedRead made is owned by the
  // scores and outlives the emission (annotators read it through the clips).
  std::vector<ReadClip>& realigned = scores.realigned;
  // The copy starts sharing every read with clips; realignReadChunk replaces pointers only for the
  // clips it moves.
  realigned = clips;
  std::exception_ptr failure;
  try {
    if (nClips <= kRealignChunk || !pool) {
      realignReadChunk(haplotypes, lk.data(), *refHap, realigned, 0, nClips, level);
    } else {
      std::vector<std::future<void>> futures;
      for (size_t b = 0; b < nClips; b += kRealignChunk) {
        const size_t e = std::min(nClips, b + kRealignChunk);
        futures.push_back(pool->submit([&haplotypes, &lk, refHap, &realigned, b, e, level] {
          realignReadChunk(haplotypes, lk.data(), *refHap, realigned, b, e, level);
        }));
      }
      awaitAll(*pool, futures);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  for (size_t i = 0; i < nClips; ++i)
    if (realigned[i].read != clips[i].read) scores.owned.emplace_back(realigned[i].read);
  if (failure) std::rethrow_exception(failure);
}

void Rivozidiza::Engine::calcRegion(const TaskRegion& active, const TaskRegion& trimmedActive,
                                    const TaskRegion& trimmedExtended, std::vector<Haplotype*>& haplotypes,
                                    std::vector<ReadClip>& taskClips, ReadList& reads, const GivenMap& givenMap,
                                    RegionScores& readScores) {
  using namespace rivozidiza;
  const int refIndex = referenceHaplotypeIndex(haplotypes);
  if (refIndex < 0) assertionFailed("ref != 0");
  const Haplotype* refHap = haplotypes[size_t(refIndex)];
  const size_t nHaps = haplotypes.size();
  const bool withGiven = given != nullptr;
  const bool gvcf = emitMode == kEmitGvcf;
  const char* contig = active.contig ? active.contig : ctx->shard.contig;
  const uint32_t extension = region_extension > 0 ? uint32_t(region_extension) : 0;
  const uint64_t contigLength = ctx->contig ? ctx->contig->length : UINT32_MAX;
  // below saturates at 0 and beyond at the contig length: with extension 100, below(50) is 0.
  auto below = [extension](uint32_t x) { return x > extension ? x - extension : 0u; };
  auto beyond = [&](uint32_t x) { return uint32_t(std::min<uint64_t>(uint64_t(x) + extension, contigLength)); };
  // The pileup compares against the engine's window, never past its end.
  const uint32_t refLimit = std::min(beyond(active.end), uint32_t(std::max(refEnd, 0)));
  const int32_t level = rivozidizaDebug().match(contig, trimmedActive.start, trimmedActive.end);

  // Reference blocks of the piece from one set of clips.
  auto pileWhole = [&](const std::vector<ReadClip>& from) {
    sizePileup(active.end - active.start);
    pileupStart = active.start;
    refConfPileup(active.start, active.end, active.start, refLimit, from, kRefConfMinBaseQual, kRefConfMaxIndel);
  };

  // Candidate alleles: the given ones first, so that haplotype events can
  // join them.
  GivenMap sites(givenMap);
  // Copying givenMap first puts given entries ahead of haplotype entries in each site's list.
  addHaplotypeSites(haplotypes, *refHap, withGiven ? &givenMap : nullptr, sites);

  if (!readScores.scored)
    scoreRegionReads(*this, pairHmm, ctx->pool, trimmedActive, trimmedExtended, haplotypes, reads, readScores);
  const std::vector<ReadClip>& clips = readScores.clips;
  const std::vector<double>& lk = readScores.lk;
  std::vector<ReadClip>& realigned = readScores.realigned;
  const size_t nClips = clips.size();
  // Without usable reads no site is genotyped; a gVCF still gets one reference block over the
  // whole piece from the task's clips.
  if (readScores.usable == 0) {
    if (gvcf) {
      pileWhole(taskClips);
      addPileupRefConfidence(active.start, active.end, pileupStart);
    }
    return;
  }

  // used skips clips excluded at scoring (negative NaN); poor counts other NaN rows. 3 poor of 40
  // used lands in bucket 300 / 40 = 7; haplotype counts above 128 share the last bucket.
  if (output_assemble_metric) {
    size_t used = 0, poor = 0;
    for (size_t i = 0; i < nClips; ++i) {
      const double v = lk[i * nHaps];
      if (std::isnan(v) && std::signbit(v)) continue;
      ++used;
      if (std::isnan(v)) ++poor;
    }
    // The assembly steps of other tasks count into the same histograms.
    std::lock_guard<std::mutex> lock(rivozidizaDebug().statsLock);
    if (used != 0) ++histograms.poor_read_ratio[100 * poor / used];
    ++histograms.hcnt[std::min<size_t>(nHaps, 128)];
  }

  if (bamClone) writeHaplotypeBam(active, haplotypes, *refHap, readScores);

  if (level & 16) {
    std::lock_guard<std::mutex> lock(rivozidizaDebug().debugLock);
    for (const Haplotype* h : haplotypes) {
      std::fprintf(stderr, "%s\t%d\t%zu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, h->len,
                   cigarToString(h->cigar).c_str());
      std::fwrite(h->bases, 1, h->len, stderr);
      std::fputc('\n', stderr);
    }
    for (size_t r = 0; r < nClips; ++r) {
      const double* row = &lk[r * nHaps];
      if (std::isnan(row[0])) continue;
      const ReadClip& c = realigned[r];
      std::fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.sloc + 1, c.eoff - c.soff,
                   cigarToString(c.read->nCigar, c.read->cigar).c_str());
      for (size_t h = 0; h < nHaps; ++h) std::fprintf(stderr, "\t%f", row[h]);
      std::fputc('\n', stderr);
    }
  }

  // ---- Genotyping and emission of every site of the trimmed active region.
  std::unique_ptr<BuggyPhaser> phaser;
  if (phasing != 0) {
    phasingActive = true;
    phaser = std::make_unique<BuggyPhaser>(int(nHaps), refIndex, &heldBack);
  }
  // The upper bound uses max so that an end before the start yields an empty range instead of an
  // iterator before firstSite.
  const auto firstSite = sites.lower_bound(trimmedActive.start);
  const auto lastSite = sites.lower_bound(std::max(trimmedActive.start, trimmedActive.end));
  // Held-back records point into the extended ALTs until the region is
  // written: size the buffer once so that it never moves.
  size_t bytes = 0;
  for (auto it = firstSite; it != lastSite; ++it) bytes += siteAlleleBytes(it->second, siteRefLength(it->second, withGiven));
  // One extra byte keeps the buffer non-empty when no site needs padding.
  alleleBases.assign(bytes + 1, 0);
  char* cursor = alleleBases.data();

  uint32_t covered = active.start;
  bool piled = false;
  // Clamps the trimmed region inside the piece. Active [100, 300) with trimmed [80, 250) gives
  // inner [100, 250).
  const uint32_t innerStart = std::clamp(trimmedActive.start, active.start, std::max(active.start, active.end));
  const uint32_t innerEnd = std::clamp(trimmedActive.end, innerStart, std::max(innerStart, active.end));
  // The pileup of the whole piece, made when its first record is written:
  // the clips of the calling window in the middle, fresh clips around it.
  auto pileAroundCalls = [&] {
    sizePileup(active.end - active.start);
    pileupStart = active.start;
    auto pileFresh = [&](uint32_t from, uint32_t to) {
      if (from >= to) return;
      scratchReads_.clear();
      scratchClips_.clear();
      collectClips(below(from), beyond(to), scratchReads_, scratchClips_);
      refConfPileup(from, to, active.start, refLimit, scratchClips_, kRefConfMinBaseQual, kRefConfMaxIndel);
    };
    pileFresh(active.start, innerStart);
    if (innerStart < innerEnd)
      refConfPileup(innerStart, innerEnd, active.start, refLimit, clips, kRefConfMinBaseQual, kRefConfMaxIndel);
    pileFresh(innerEnd, active.end);
  };

  SiteAlleles site;
  std::vector<double> scores;
  std::vector<int32_t> counts;
  for (auto it = firstSite; it != lastSite; ++it) {
    const uint32_t p = it->first;
    const std::vector<GivenAllele>& entries = it->second;
    Allele ref;
    // Skipped when no REF length is known or the REF runs outside the engine's reference window.
    if (!buildWindowSite(p, entries, nHaps, withGiven, gvcf, cursor, ref, site)) continue;
    const int32_t L = ref.length;
    computeAlleleLikelihoods(realigned, lk.data(), nHaps, int32_t(p), L, site, alleleLikelihoods, scores);
    pruneAlts(site, alleleLikelihoods, nClips, max_alt_alleles, scores);

    const int32_t nAlleles = int32_t(site.alts.size()) + 1;
    // Each sample's genotype vector is reset per site, since the allele count differs from site to
    // site.
    genotypeCounts(nAlleles, ploidy, counts);
    const size_t nGenotypes = counts.size() / size_t(nAlleles);
    for (SampleLikelihoods& g : genotypes) {
      g.ploidy = ploidy;
      g.likelihoods.assign(nGenotypes, 0.0);
    }
    for (size_t c = 0; c < nClips; ++c) {
      const double* row = &alleleLikelihoods[c * size_t(nAlleles)];
      // Reads of no known sample column, and NaN rows, add nothing.
      const int column = columnOf(clips[c].read);
      if (column < 0 || size_t(column) >= genotypes.size() || std::isnan(row[0])) continue;
      addReadGenotypeLikelihoods(row, nAlleles, ploidy, counts, genotypes[size_t(column)].likelihoods.data());
    }
    for (SampleLikelihoods& g : genotypes) quantizeLikePL(g.likelihoods.data(), g.likelihoods.data() + nGenotypes);

    // A site left with no ALT is emitted only in the emit-all mode, as a one-base reference record
    // with NaN quality.
    if (site.alts.empty()) {
      if (emitMode == kEmitAll) {
        const Allele one = makeAllele(ref.bases, 1);
        emitVariant(int32_t(p), one, site.alts, genotypes, nullptr, NAN, &realigned, alleleLikelihoods.data());
        covered = std::max(covered, p + 1);
      }
      continue;
    }
    double qual = 0;
    const int answer = computeQual(ref, site.alts, genotypes, qual, site.snpOnly);
    // Given sites are emitted whatever computeQual returns; other sites only when it is nonzero.
    if (answer == 0 && !withGiven) continue;
    if (gvcf) {
      // The reference pileup is built only once a record is written; until then gaps are filled
      // from covered to the record or the piece's end.
      if (!piled) {
        pileAroundCalls();
        piled = true;
      }
      // The pileup holds the piece only.
      const uint32_t until = std::min(p, active.end);
      if (covered < until) addPileupRefConfidence(covered, until, pileupStart);
    }
    // Reads that do not reach the REF span stay out of the annotations.
    for (size_t c = 0; c < nClips; ++c)
      if (!clipReaches(realigned[c], p, int64_t(p) + L)) alleleLikelihoods[c * size_t(nAlleles)] = NAN;
    // REF ACGT with ALTs GCGT (padding 3) and AT (padding 1) trims 1, giving ACG, GCG and A.
    // <NON_REF> keeps its length.
    const int32_t trim = rightTrimLength(L, site.alts);
    ref.length -= trim;
    for (Allele& a : site.alts)
      if (a.length > 0 && !isNonRef(a)) a.length -= trim;
    emitVariant(int32_t(p), ref, site.alts, genotypes, nullptr, qual, &realigned, alleleLikelihoods.data());
    // The phaser refers to the record last held back; with nothing held
    // back there is no record to refer to.
    if (phaser && !heldBack.empty()) phaser->add(site.alts, site.carriers);
    // A site inside an earlier record's span must not move the covered
    // position back over it.
    covered = std::max(covered, p + uint32_t(ref.length));
  }

  if (phaser) {
    // Phasing uses the first sample only.
    if (!samples->empty()) phaser->phase((*samples)[0]);
    phaser.reset();
  }
  if (phasingActive) {
    phasingActive = false;
    std::vector<VCFRecord> held;
    // Held records are written in order. The emptied vector is swapped back so heldBack keeps its
    // capacity.
    held.swap(heldBack);
    for (VCFRecord& r : held) writeRecord(r);
    held.clear();
    heldBack.swap(held);  // keeps the storage for the next region
  }
  if (gvcf) {
    // Without any record the pileup is built from the task's clips, as when no read is usable.
    if (!piled) pileWhole(taskClips);
    if (covered < active.end) addPileupRefConfidence(covered, active.end, pileupStart);
  }
}

// Writes the region's haplotypes and realigned reads to the haplotype BAM. It first flushes
// positions before the extended start, then writes one record per haplotype tagged with the
// reference span and index. Then comes one record per clip, tagged with its haplotype and clip
// index, with a mapping quality from its likelihood row. Clips that kept their alignment get a
// temporary RealignedRead wrapper, freed after the write.
void Rivozidiza::Engine::writeHaplotypeBam(const TaskRegion& active, const std::vector<Haplotype*>& haplotypes,
                                           const Haplotype& refHap, RegionScores& readScores) {
  const std::vector<ReadClip>& clips = readScores.clips;
  const std::vector<double>& lk = readScores.lk;
  std::vector<ReadClip>& realigned = readScores.realigned;
  const size_t nClips = clips.size(), nHaps = haplotypes.size();
  if (nClips == 0) return;
  const uint32_t extension = region_extension > 0 ? uint32_t(region_extension) : 0;
  auto below = [extension](uint32_t x) { return x > extension ? x - extension : 0u; };
  bamClone->flush(int32_t(below(active.start)));
  const uint32_t s = uint32_t(refHap.loc.start), e = uint32_t(refHap.loc.end);
  auto add = [&](Read& read, const char* zh, const char* zr, int mapq) {
    // The deleter frees the record if the assertion or a tag append throws; release hands it to
    // bamClone.
    std::unique_ptr<BamRecord, void (*)(BamRecord*)> b(BamRecord::create(), BamRecord::destroy);
    read.toBam(*b);
    if (b->pos < int32_t(s)) assertionFailed("b->core.pos >= (int)s");
    BamRecord::appendAux(b.get(), "ZH", 'Z', int32_t(std::strlen(zh) + 1), zh);
    if (zr) BamRecord::appendAux(b.get(), "ZR", 'Z', int32_t(std::strlen(zr) + 1), zr);
    if (mapq >= 0) b->mapq = uint8_t(mapq);
    bamClone->add(b.release());
  };
  char zh[96], zr[128];
  for (size_t i = 0; i < nHaps; ++i) {
    // Every haplotype record is built from the first clip's read.
    HapRead read(*clips[0].read, *haplotypes[i]);
    std::snprintf(zh, sizeof zh, "A%u_%u_H%zu", s, e, i);
    add(read, zh, nullptr, -1);
  }
  for (size_t r = 0; r < nClips; ++r) {
    std::unique_ptr<RealignedRead> temporary;
    auto* read = dynamic_cast<RealignedRead*>(realigned[r].read);
    if (!read || realigned[r].read == clips[r].read) {
      temporary = std::make_unique<RealignedRead>(true, realigned[r]);
      read = temporary.get();
    }
    const int h = read->hapIndex;
    std::snprintf(zh, sizeof zh, "A%u_%u_H%d", s, e, h);
    std::snprintf(zr, sizeof zr, "A%u_%u_H%d_R%zu", s, e, h, r);
    add(*read, zh, zr, haplotypeMappingQuality(&lk[r * nHaps], nHaps, read->mapq));
  }
}

// REF points into the engine's refBases. The bounds are checked in 64 bits: with refStart 1000 and
// refEnd 2000, pos 1998 and length 3 reach 2001 and are rejected.
bool Rivozidiza::Engine::buildWindowSite(uint32_t pos, const std::vector<GivenAllele>& entries, size_t nHaplotypes,
                                         bool withGiven, bool gvcf, char*& cursor, Allele& ref,
                                         rivozidiza::SiteAlleles& site) const {
  const int32_t length = rivozidiza::siteRefLength(entries, withGiven);
  if (length <= 0 || int64_t(pos) < refStart || int64_t(pos) + length > refEnd) return false;
  ref = makeAllele(&refBases[size_t(pos - uint32_t(refStart))], length);
  rivozidiza::buildSiteAlleles(ref, entries, nHaplotypes, withGiven, gvcf, cursor, site);
  return true;
}

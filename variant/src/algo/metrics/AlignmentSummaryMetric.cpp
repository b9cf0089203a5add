/*
 * Counts the alignment summary read by read and turns the counts into rates. addRead sorts each
 * primary read into pass-filter, aligned, paired and chimeric tallies; countAlignedBases walks the
 * aligned blocks against the reference window, and countNoCallCycles covers reads left unaligned.
 * Objects are combined with merge, reset keeps histogram storage, and finalize derives the ratios
 * that getTextOutputs prints.
 */
#include "algo/metrics/AlignmentSummaryMetric.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "readdata/bam/BamRecord.h"
#include "readdata/read/CigarWalker.h"

namespace {

constexpr int32_t kAdapterKmer = 16;
constexpr int32_t kHighMapq = 20;
constexpr int32_t kHighBaseQuality = 20;

bool isNoCall(char b) { return b == '.' || b == 'N' || b == 'n'; }
// Upper case for letters; other bytes as they are.
char foldCase(char c) { return c > 'Z' ? char(c - 32) : c; }

void addCounts(std::vector<int64_t>& into, const std::vector<int64_t>& from) {
  if (into.size() < from.size()) into.resize(from.size(), 0);
  for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

void increment(std::vector<int64_t>& counts, size_t at) {
  if (counts.size() <= at) counts.resize(at + 1, 0);
  ++counts[at];
}

// A zero denominator gives 0 instead of a division by zero.
double ratio(int64_t a, int64_t b) { return b ? double(a) / double(b) : 0.0; }

std::string reverseComplement(const std::string& s) {
  std::string rc(s.rbegin(), s.rend());
  // Any byte other than upper-case A, C, G or T becomes N.
  for (char& c : rc) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
  return rc;
}

}  // namespace

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) {
  std::set<std::string> kmers;
  for (const std::string& adapter : adapters) {
    // Every 16-base window of each adapter; a window with two or more N is skipped, and the set
    // both sorts and drops duplicates.
    for (size_t start = 0; start + kAdapterKmer <= adapter.size(); ++start) {
      const std::string kmer = adapter.substr(start, kAdapterKmer);
      if (std::count(kmer.begin(), kmer.end(), 'N') > 1) continue;
      kmers.insert(kmer);
      kmers.insert(reverseComplement(kmer));
    }
  }
  adapterKmers.assign(kmers.begin(), kmers.end());
  // settings points at this builder's own vector, so the builder must stay where it is; its copy
  // operations are deleted.
  settings.adapterKmers = &adapterKmers;
}

bool AlignmentSummaryMetric::isAdapter(const char* bases, int32_t length) const {
  if (length < kAdapterKmer || !bases) return false;
  for (const std::string& kmer : *settings->adapterKmers) {
    int32_t differences = 0;
    // Only the read's first 16 bases are compared, case-sensitively; the loop stops at two
    // differences, so a k-mer matches with at most one.
    for (int32_t j = 0; j < kAdapterKmer && differences < 2; ++j) differences += kmer[size_t(j)] != bases[j];
    if (differences <= 1) return true;
  }
  return false;
}

void AlignmentSummaryMetric::addRead(Read& read, const std::string& ref, int32_t refStart) {
  // 0x900 is secondary or supplementary; such reads count nowhere, not even in the total.
  if (read.flag & 0x900) return;
  ++totalReads;
  totalReadBases += read.len;
  const bool unmapped = read.flag & 0x4;
  if (!(read.flag & 0x200)) {
    ++pfReads;
    if (const uint8_t* xn = readAux(read, "XN"); xn && auxToInt(xn) == 1) ++pfNoiseReads;
    if (!unmapped) {
      ++pfReadsAligned;
      if (!read.isReverse()) ++forwardAlignedReads;
      const uint8_t* sa = readAux(read, "SA");
      // Paired with the mate mapped: a candidate when there is no MQ tag or both qualities are at
      // least 20; chimeric when the insert exceeds maxInsertSize, the mate is on another contig or
      // the same strand, an SA tag exists, or the pair faces away.
      if ((read.flag & 0x1) && !(read.flag & 0x8)) {
        ++readsAlignedInPairs;
        const uint8_t* mq = readAux(read, "MQ");
        if (!mq || (read.mapq >= kHighMapq && auxToInt(mq) >= kHighMapq)) {
          ++chimeraCandidates;
          const bool sameStrand = bool(read.flag & 0x10) == bool(read.flag & 0x20);
          // Unsigned 32-bit: a negative sum wraps to a large position.
          const bool facesAway = read.isReverse() ? !(uint32_t(read.mpos) < uint32_t(read.end))
                                                  : !(uint32_t(read.pos) < uint32_t(read.pos) + uint32_t(read.isize));
          // Example: a forward read at 100 with isize 300 gives 100 < 400 and faces inward; isize
          // 0 or -50 makes it face away.
          if (std::llabs(int64_t(read.isize)) > settings->maxInsertSize || read.tid != read.mtid || sameStrand ||
              sa || facesAway)
            ++chimericReads;
        }
      } else if (read.mapq >= kHighMapq) {
        // Unpaired or mate unmapped: only an SA tag makes such a read chimeric.
        ++chimeraCandidates;
        if (sa) ++chimericReads;
      }
      countAlignedBases(read, ref, refStart);
      // Aligned reads return here; their no-calls are counted only inside aligned blocks.
      return;
    }
    // Only unmapped PF reads are tested for adapter.
    if (isAdapter(read.getBases(), read.len)) ++adapterReads;
  }
  // Reached by non-PF reads and unmapped PF reads: every no-call base counts toward its cycle.
  countNoCallCycles(read);
}

void AlignmentSummaryMetric::countAlignedBases(Read& read, const std::string& ref, int32_t refStart) {
  const bool hq = read.mapq >= kHighMapq;
  if (hq) ++pfHqAlignedReads;
  const char* bases = read.getBases();
  const uint8_t* quals = read.getQuals();
  const int32_t len = read.len;
  const int32_t windowEnd = refStart + int32_t(ref.size());
  int64_t hqMismatches = 0;
  CigarWalker w;
  // Blocks are cut at the reference window's end, so bases past the loaded reference are not
  // counted.
  CigarWalker::init(read, w, read.pos, std::min(read.end, windowEnd), kCigarKindMatch);
  while (CigarWalker::next(read, w)) {
    for (int32_t p = w.refBegin, o = w.queryBegin; p < w.refEnd; ++p, ++o) {
      // A record without stored bases (SEQ "*") aligns no base.
      if (o >= len || p < refStart) break;
      const char b = bases[o];
      const bool mismatch = foldCase(b) != foldCase(ref[size_t(p - refStart)]);
      ++pfAlignedBases;
      if (mismatch) ++mismatchedBases;
      if (hq) {
        ++pfHqAlignedBases;
        if (quals && quals[o] >= kHighBaseQuality) ++pfHqAlignedQ20Bases;
        if (mismatch) ++hqMismatches;
      }
      // Cycles are 1-based from the first base sequenced: with len 100, offset 0 is cycle 1
      // forward and cycle 100 reverse.
      if (mismatch || isNoCall(b)) increment(badCycleCounts, size_t(read.isReverse() ? len - o : o + 1));
    }
  }
  // Each aligned PF read adds one entry; a read below mapping quality 20 adds it at 0.
  increment(hqMismatchHistogram, size_t(hqMismatches));
  for (int32_t i = 0; i < read.nCigar; ++i) {
    const uint32_t op = read.cigarWord(i) & 0xf;
    if (op == 1 || op == 2) ++indelEvents;  // I, D
  }
}

void AlignmentSummaryMetric::countNoCallCycles(Read& read) {
  const char* bases = read.getBases();
  if (!bases) return;
  for (int32_t o = 0; o < read.len; ++o) {
    if (isNoCall(bases[o])) increment(badCycleCounts, size_t(read.isReverse() ? read.len - o : o + 1));
  }
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
  // The static cast requires other to be an AlignmentSummaryMetric.
  const auto& o = static_cast<const AlignmentSummaryMetric&>(other);
  totalReads += o.totalReads;
  pfReads += o.pfReads;
  pfNoiseReads += o.pfNoiseReads;
  pfReadsAligned += o.pfReadsAligned;
  pfAlignedBases += o.pfAlignedBases;
  pfHqAlignedReads += o.pfHqAlignedReads;
  pfHqAlignedBases += o.pfHqAlignedBases;
  pfHqAlignedQ20Bases += o.pfHqAlignedQ20Bases;
  readsAlignedInPairs += o.readsAlignedInPairs;
  adapterReads += o.adapterReads;
  forwardAlignedReads += o.forwardAlignedReads;
  chimeraCandidates += o.chimeraCandidates;
  chimericReads += o.chimericReads;
  totalReadBases += o.totalReadBases;
  indelEvents += o.indelEvents;
  mismatchedBases += o.mismatchedBases;
  addCounts(badCycleCounts, o.badCycleCounts);
  addCounts(hqMismatchHistogram, o.hqMismatchHistogram);
}

void AlignmentSummaryMetric::reset() {
  // Every read passes through a reset scratch object: the histograms keep
  // their storage.
  std::vector<int64_t> cycles = std::move(badCycleCounts), mismatches = std::move(hqMismatchHistogram);
  *this = AlignmentSummaryMetric(settings);
  cycles.clear();
  mismatches.clear();
  badCycleCounts = std::move(cycles);
  hqMismatchHistogram = std::move(mismatches);
}

double AlignmentSummaryMetric::histogramMedian(const std::vector<int64_t>& counts) {
  int64_t n = 0;
  for (int64_t c : counts) n += c;
  if (n == 0) return 0;
  // a is the value holding sorted entry highHalf, and the return comes at the value holding entry
  // lowHalf + 1; for odd n both are the middle. Example: counts {2,1,1} for values 0, 1, 2 give n
  // 4, a 0 and a return at 1, so 0.5.
  const int64_t lowHalf = n / 2, highHalf = (n + 1) / 2;
  int64_t sum = 0;
  size_t a = 0;
  bool haveA = false;
  for (size_t k = 0; k < counts.size(); ++k) {
    if (!counts[k]) continue;
    sum += counts[k];
    if (!haveA && sum >= highHalf) {
      a = k;
      haveA = true;
    }
    if (sum > lowHalf) return (double(a) + double(k)) / 2;
  }
  return 0;
}

void AlignmentSummaryMetric::finalize() {
  // With no reads every derived field keeps its zero.
  if (totalReads == 0) return;
  pctPfReads = ratio(pfReads, totalReads);
  meanReadLength = ratio(totalReadBases, totalReads);
  pctAdapter = ratio(adapterReads, pfReads);
  badCycles = 0;
  // A cycle is bad when its count reaches 80% of all reads: 850 of 1000 at one cycle counts, 700
  // does not.
  for (int64_t c : badCycleCounts) badCycles += double(c) / double(totalReads) >= 0.8;
  pctPfReadsAligned = ratio(pfReadsAligned, pfReads);
  pctReadsAlignedInPairs = ratio(readsAlignedInPairs, pfReadsAligned);
  strandBalance = ratio(forwardAlignedReads, pfReadsAligned);
  pctChimeras = ratio(chimericReads, chimeraCandidates);
  pfMismatchRate = ratio(mismatchedBases, pfAlignedBases);
  pfHqMedianMismatches = histogramMedian(hqMismatchHistogram);
  int64_t hqErrors = 0;
  // Bin k holds reads with k HQ mismatches, so k times its count sums the HQ mismatches.
  for (size_t k = 0; k < hqMismatchHistogram.size(); ++k) hqErrors += int64_t(k) * hqMismatchHistogram[k];
  pfHqErrorRate = ratio(hqErrors, pfHqAlignedBases);
  pfIndelRate = ratio(indelEvents, pfAlignedBases);
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const {
  titles = {
      "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\t"
      "PF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\t"
      "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\t"
      "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER"};
}

void AlignmentSummaryMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  // Fields follow the title order, 21 tab-separated columns, rates with six decimals.
  std::string row = formatText("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", long(totalReads), long(pfReads), pctPfReads,
                               long(pfNoiseReads), long(pfReadsAligned), pctPfReadsAligned, long(pfAlignedBases));
  row += formatText("%ld\t%ld\t%ld\t%lf\t%lf\t", long(pfHqAlignedReads), long(pfHqAlignedBases),
                    long(pfHqAlignedQ20Bases), pfHqMedianMismatches, pfMismatchRate);
  row += formatText("%lf\t%lf\t%lf\t%ld\t%lf\t", pfHqErrorRate, pfIndelRate, meanReadLength,
                    long(readsAlignedInPairs), pctReadsAlignedInPairs);
  row += formatText("%ld\t%lf\t%lf\t%lf", long(badCycles), strandBalance, pctChimeras, pctAdapter);
  lines = {{row}};
}

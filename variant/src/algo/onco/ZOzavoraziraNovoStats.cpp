/*
 * Computes the per-locus statistics of the detector from rows of log10 read likelihoods in which
 * column 0 is REF. searchAlleleFraction finds the normal's diploid genotype, then derives tumour
 * allele fractions and the tumour and normal likelihood sums behind the LODs. calcAltRefCnt sets a
 * signal threshold from the tumour reads of one ALT and counts high-confidence tumour and normal
 * reads against it. oneSidedFisherPValue tests a 2x2 table, and the clip filter marks failing
 * reads by overwriting their haplotype rows. Reads with a NaN row are skipped, and with a trace
 * stream set each step prints diagnostic lines.
 */
#include "algo/onco/ZOzavoraziraNovoStats.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/math/logspace.h"

namespace novo {
namespace {

// In biallelic mode a read must differ from its baseline by at least this log10 gap to count for
// REF or for ALT.
constexpr double kInformative = 0.1;
// In triallelic mode a read counts only when its best allele beats the second best by more than
// this.
constexpr double kTriallelicInformative = 0.2;
constexpr double kBestTolerance = 1e-6;
// Lower bound of the high-confidence threshold, used even when no tumour read shows any signal.
constexpr double kMinSigThresh = 0.1;
const double kLog10Half = std::log10(0.5);

// log10 likelihood of a read under a 50/50 mixture of two alleles.
double mix(double x, double y) { return approxLog10SumLog10(x + kLog10Half, y + kLog10Half); }

// A read without a row at this locus takes part in nothing: its NaN would
// otherwise poison every sum it enters.
bool absent(const LocusReads& reads, size_t j) { return std::isnan(reads.row(j)[0]); }

// A read is selected only when every bit of the mask is set in its status word.
bool carries(const LocusReads& reads, size_t j, uint32_t mask) { return (reads.status[j] & mask) == mask; }

struct BestTwo {
  int best = -1, second = -1;
  // The margin needs both best and second to be set, which takes at least two columns.
  double margin(const double* l) const { return l[best] - l[second]; }
};

// A column must beat the current leader by more than the tolerance to displace it, so ties keep
// the earlier column. For example, {-1, -1, -2} gives best 0, second 1 and margin 0.
BestTwo bestTwo(const double* l, int n) {
  BestTwo t;
  for (int c = 0; c < n; ++c) {
    if (t.best < 0 || l[c] > l[t.best] + kBestTolerance) {
      t.second = t.best;
      t.best = c;
    } else if (t.second < 0 || l[c] > l[t.second] + kBestTolerance) {
      t.second = c;
    }
  }
  return t;
}

// A read's label followed by its likelihoods, one diagnostic line.
void listRead(const LocusReads& reads, const char* what, size_t j) {
  std::fprintf(reads.trace, "%s %s\n", what, reads.labels[j].c_str());
  for (int c = 0; c < reads.alleles; ++c) std::fprintf(reads.trace, "\t%f", reads.row(j)[c]);
  std::fputc('\n', reads.trace);
}

void listValues(FILE* trace, const char* title, const std::vector<double>& values) {
  std::fputs(title, trace);
  for (const double v : values) std::fprintf(trace, "\t%.6f", v);
  std::fputc('\n', trace);
}

// The log10 likelihood of a read drawn from ALT at fraction f, else baseline.
double atFraction(double f, double alt, double baseline) {
  return approxLog10SumLog10(std::log10(f) + alt, std::log10(1 - f) + baseline);
}

}  // namespace

// The per-ALT vectors hold altAlleles entries, and the likelihood vectors hold one more, with
// index 0 for REF.
void TNInfo::reset(int32_t altAlleles) {
  besti = bestj = -1;
  informativeReads = 0;
  alleleFractions.assign(altAlleles, 0.0);
  refCounts.assign(altAlleles, 0);
  altCounts.assign(altAlleles, 0);
  tumorGLs.assign(altAlleles + 1, 0.0);
  normalGLs.assign(altAlleles + 1, 0.0);
  normalGLFs.assign(altAlleles + 1, 0.0);
}

void searchAlleleFraction(const LocusReads& reads, uint32_t mask, TNInfo& info, bool triallelic,
                          const StatSettings& settings) {
  const int n = reads.alleles;
  info.reset(n - 1);
  auto isTumor = [&](size_t j) { return reads.sample[j] == reads.tumorIndex; };

  // Only the upper triangle k <= m is filled. Each cell sums the normal reads' likelihoods under
  // the 50/50 mixture of alleles k and m, which is the diploid genotype k/m.
  std::vector<double> grid(size_t(n) * n, 0.0);
  for (size_t j = 0; j < reads.size(); ++j) {
    if (isTumor(j) || !carries(reads, j, mask) || absent(reads, j)) continue;
    const double* l = reads.row(j);
    for (int k = 0; k < n; ++k)
      for (int m = k; m < n; ++m) grid[k * n + m] += mix(l[k], l[m]);
  }
  // The search starts at 0/0 and a strict > keeps earlier genotypes on ties. With no usable normal
  // read every cell is 0, so the result stays 0/0.
  info.besti = info.bestj = 0;
  for (int k = 0; k < n; ++k)
    for (int m = k; m < n; ++m)
      if (grid[k * n + m] > grid[info.besti * n + info.bestj]) {
        info.besti = k;
        info.bestj = m;
      }
  if (reads.trace)
    std::fprintf(reads.trace, "besti=%d bestj=%d bestL=%f\n", info.besti, info.bestj,
                 grid[info.besti * n + info.bestj]);

  // Tumour reads are measured against the normal's germline genotype, so a
  // germline ALT does not count as somatic evidence.
  const bool germline = info.besti != 0 || info.bestj != 0;
  // The baseline is the REF likelihood, except for masked tumour reads at a germline site. There
  // it is the likelihood under the normal genotype: the allele itself when homozygous, the 50/50
  // mixture when heterozygous.
  std::vector<double> baseline(reads.size());
  for (size_t j = 0; j < reads.size(); ++j) {
    const double* l = reads.row(j);
    baseline[j] = l[0];
    if (germline && isTumor(j) && carries(reads, j, mask))
      baseline[j] = info.besti == info.bestj ? l[info.besti] : mix(l[info.besti], l[info.bestj]);
  }

  for (size_t j = 0; j < reads.size(); ++j) {
    if (!isTumor(j) || !carries(reads, j, mask) || absent(reads, j)) continue;
    const double* l = reads.row(j);
    // Triallelic mode counts the informative reads once per read. It credits an ALT only when that
    // ALT is the read's best allele and beats the baseline, and refCounts stay 0.
    if (triallelic) {
      const BestTwo t = bestTwo(l, n);
      if (t.margin(l) > kTriallelicInformative) {
        ++info.informativeReads;
        if (t.best > 0 && l[t.best] > baseline[j]) ++info.altCounts[t.best - 1];
      }
      continue;
    }
    for (int a = 0; a + 1 < n; ++a) {
      if (std::fabs(baseline[j] - l[a + 1]) < kInformative) continue;
      if (baseline[j] > l[a + 1])
        ++info.refCounts[a];
      else
        ++info.altCounts[a];
    }
  }
  // Triallelic fractions divide by the informative reads, and biallelic ones by alt plus ref. For
  // example, 3 ALT and 9 REF reads give 0.25. With nothing counted the fraction stays 0.
  for (int a = 0; a + 1 < n; ++a) {
    if (info.informativeReads > 0)
      info.alleleFractions[a] = double(info.altCounts[a]) / info.informativeReads;
    else if (info.altCounts[a] + info.refCounts[a] > 0)
      info.alleleFractions[a] = double(info.altCounts[a]) / (info.altCounts[a] + info.refCounts[a]);
  }

  for (size_t j = 0; j < reads.size(); ++j) {
    if (!carries(reads, j, mask) || absent(reads, j)) continue;
    const double* l = reads.row(j);
    const double b = baseline[j];
    if (isTumor(j)) {
      // tumorGLs[0] is the all-baseline likelihood and tumorGLs[a + 1] is the mixture at the
      // floored fraction, so tumorLod is their difference.
      info.tumorGLs[0] += b;
      for (int a = 0; a + 1 < n; ++a)
        info.tumorGLs[a + 1] += atFraction(std::max(info.alleleFractions[a], settings.tumorAfFloor), l[a + 1], b);
      continue;
    }
    // Mapping-quality-0 normal reads weigh only in the likelihood at the
    // tumour's fraction.
    const bool mapped = reads.mapq[j] > 0;
    info.normalGLFs[0] += b;
    if (mapped) info.normalGLs[0] += b;
    for (int a = 0; a + 1 < n; ++a) {
      // normalGLFs use the tumour fraction raised to normalAfFloor. With the default 0.2, a tumour
      // fraction of 0.05 is tested at 0.2.
      info.normalGLFs[a + 1] += atFraction(std::max(info.alleleFractions[a], settings.normalAfFloor), l[a + 1], b);
      // normalGLs score a heterozygous normal: a 50/50 mixture of the ALT and the baseline.
      if (mapped) info.normalGLs[a + 1] += approxLog10SumLog10(l[a + 1], b) + kLog10Half;
    }
  }
  if (reads.trace) {
    listValues(reads.trace, "Calculated allelic fraction :", info.alleleFractions);
    listValues(reads.trace, "Calculated tumorGLs :", info.tumorGLs);
    listValues(reads.trace, "Calculated normalGLs :", info.normalGLs);
    listValues(reads.trace, "Calculated normalGLFs :", info.normalGLFs);
  }
}

AltRefCounts calcAltRefCnt(const LocusReads& reads, uint32_t mask, int altIndex, bool triallelic,
                           const StatSettings& settings) {
  AltRefCounts out;
  const int n = reads.alleles;
  const int k = altIndex + 1;
  auto isTumor = [&](size_t j) { return reads.sample[j] == reads.tumorIndex; };

  double signal = 0;
  int counted = 0;
  // The first pass averages the ALT-favouring signal of tumour reads. The tumour reads are not
  // filtered by the mask.
  for (size_t j = 0; j < reads.size(); ++j) {
    if (!isTumor(j) || absent(reads, j)) continue;
    const double* l = reads.row(j);
    if (triallelic) {
      const BestTwo t = bestTwo(l, n);
      if (t.margin(l) > kTriallelicInformative && t.best == k) {
        signal += t.margin(l);
        ++counted;
      }
    } else if (l[k] - l[0] >= kInformative) {
      signal += l[k] - l[0];
      ++counted;
    }
  }
  // For example, factor 0.5 and signals 2.0 and 4.0 give a mean of 3.0 and a threshold of 1.5.
  // With no signal the threshold is 0.1.
  const double sigThresh = std::max(settings.sigThreshFactor * (counted ? signal / counted : 0.0), kMinSigThresh);
  if (reads.trace) std::fprintf(reads.trace, "call_alt_idx = %d sig_thresh = %f\n", altIndex, sigThresh);
  auto alt = [&](int32_t& counter, const char* what, size_t j) {
    ++counter;
    if (reads.trace) listRead(reads, what, j);
  };

  for (size_t j = 0; j < reads.size(); ++j) {
    if (!isTumor(j) || absent(reads, j)) continue;
    const double* l = reads.row(j);
    if (triallelic) {
      const BestTwo t = bestTwo(l, n);
      // A confident triallelic read whose best allele is another ALT adds to the depth but to
      // neither count.
      if (t.margin(l) < sigThresh) continue;
      ++out.tumorHcDepth;
      if (t.best == 0) ++out.tumorHcRef;
      if (t.best == k) alt(out.tumorHcAlt, "tumorAlt", j);
    } else if (std::fabs(l[k] - l[0]) >= sigThresh) {
      ++out.tumorHcDepth;
      if (l[k] > l[0])
        alt(out.tumorHcAlt, "tumorAlt", j);
      else
        ++out.tumorHcRef;
    }
  }
  if (reads.trace)
    std::fprintf(reads.trace, "high confidence tumor alt cnt = %d, depth = %d\n", out.tumorHcAlt, out.tumorHcDepth);
  // Without a normal sample every normal count stays 0.
  if (reads.normalIndex < 0) return out;

  // Normal reads are counted in two tiers: informative ones into normalDepth/Ref/Alt, and those
  // reaching sigThresh into the Hc counts.
  for (size_t j = 0; j < reads.size(); ++j) {
    if (isTumor(j) || !carries(reads, j, mask) || absent(reads, j)) continue;
    const double* l = reads.row(j);
    if (triallelic) {
      const BestTwo t = bestTwo(l, n);
      const double d = t.margin(l);
      if (d > kTriallelicInformative) {
        ++out.normalDepth;
        if (t.best == 0) ++out.normalRef;
        if (t.best == k) alt(out.normalAlt, "normalAlt", j);
      }
      if (d >= sigThresh) {
        ++out.normalHcDepth;
        if (t.best == 0) ++out.normalHcRef;
        if (t.best == k) ++out.normalHcAlt;
      }
      continue;
    }
    if (std::fabs(l[0] - l[k]) >= kInformative) {
      ++out.normalDepth;
      if (l[0] > l[k])
        ++out.normalRef;
      else
        alt(out.normalAlt, "normalAlt", j);
    }
    if (std::fabs(l[k] - l[0]) >= sigThresh) {
      ++out.normalHcDepth;
      ++(l[k] > l[0] ? out.normalHcAlt : out.normalHcRef);
    }
  }
  if (reads.trace)
    std::fprintf(reads.trace, "high confidence normal alt cnt = %d, depth = %d\n", out.normalHcAlt,
                 out.normalHcAlt + out.normalHcRef);
  return out;
}

double oneSidedFisherPValue(int cap, const int table[4]) {
  int cells[4] = {table[0], table[1], table[2], table[3]};
  // The total is summed in long so that four large int cells cannot overflow.
  const long total = long{cells[0]} + cells[1] + cells[2] + cells[3];
  // Deep sites make every table significant: the test runs on about `cap`
  // reads in the same proportions.
  if (total > 2L * cap)
    for (int& cell : cells) cell = int(cell * (double(cap) / double(total)));
  // row1 is a + b and col1 is a + c, and both stay fixed while x varies.
  const int a = cells[0], row1 = cells[0] + cells[1], col1 = cells[0] + cells[2];
  const int n = cells[0] + cells[1] + cells[2] + cells[3];
  // Probability of x in the top-left cell with the margins fixed.
  auto probability = [&](int x) {
    return pow10(log10Factorial(row1) + log10Factorial(n - row1) + log10Factorial(col1) + log10Factorial(n - col1) -
                 log10Factorial(n) - log10Factorial(x) - log10Factorial(row1 - x) - log10Factorial(col1 - x) -
                 log10Factorial(n - row1 - col1 + x));
  };
  const double p0 = probability(a);
  // The relative slack of 1e-10 lets tables that equal the observed one up to rounding count as no
  // more probable.
  const double bound = p0 * (1 + 1e-10);
  // The tail towards smaller a, then the one towards larger a; each sums
  // the tables no more probable than the observed one.
  const int lowest = std::max(0, row1 + col1 - n), highest = std::min(row1, col1);
  double lowSum = 0, highSum = 0;
  bool lowAllAtMost = true, highSomeAbove = false;
  for (int x = a - 1; x >= lowest; --x) {
    const double p = probability(x);
    if (p <= bound)
      lowSum += p;
    else
      lowAllAtMost = false;
  }
  for (int x = a + 1; x <= highest; ++x) {
    const double p = probability(x);
    if (p <= bound)
      highSum += p;
    else
      highSomeAbove = true;
  }
  // The low tail is chosen when every smaller table is at most p0, and either some larger table
  // exceeds it or the low sum is smaller. The result is p0 plus the chosen tail, capped at 1.
  const bool low = lowAllAtMost && (highSomeAbove || lowSum < highSum);
  return std::min(1.0, p0 + (low ? lowSum : highSum));
}

namespace {
constexpr int32_t kSynClipLength = 30;
// This bit pattern is written by filterReadClips and compared bit for bit by filteredRow.
constexpr uint64_t kFilteredRowMark = 0xfff8000000000000ull;
}  // namespace

bool clipPasses(const ClipFacts& clip, const ClipFilterSettings& settings) {
  // In syn modes 1 to 4 only the length counts, and the other settings are ignored.
  if (settings.synMode >= 1 && settings.synMode <= 4) return clip.length >= kSynClipLength;
  if (clip.length < settings.minClipLen) return false;
  // Normal clips pass on length alone, whatever their mapping quality or mate.
  if (settings.normalIndex >= 0 && clip.sample == settings.normalIndex) return true;
  return clip.mapq >= settings.minMapQual && !clip.badmate;
}

// clipstatus needs one entry per clip and hapLikelihoods needs clips.size() * haplotypes doubles.
// A failing clip has only its first cell overwritten.
void filterReadClips(const std::vector<ClipFacts>& clips, const ClipFilterSettings& settings,
                     std::vector<uint32_t>& clipstatus, std::vector<double>& hapLikelihoods, size_t haplotypes) {
  for (size_t j = 0; j < clips.size(); ++j) {
    if (clipPasses(clips[j], settings))
      clipstatus[j] |= kClipPassBaseFilter;
    else
      hapLikelihoods[j * haplotypes] = std::bit_cast<double>(kFilteredRowMark);
  }
}

// The comparison is on bits rather than isnan, so only this exact pattern marks a filtered row,
// not any NaN.
bool filteredRow(const double* hapRow) { return std::bit_cast<uint64_t>(hapRow[0]) == kFilteredRowMark; }

}  // namespace novo

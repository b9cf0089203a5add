// The statistical core the snv/indel detector of Somalyx runs on one locus of
// an active region: the normal's germline genotype, the tumour allele
// fractions and the tumour/normal log10 likelihoods behind the LODs, the
// high-confidence read counts of one called allele, and the one-sided
// Fisher test of tumour against normal evidence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace novo {

// Status bits of a read clip that select the reads of one statistic.
constexpr uint32_t kClipAllelePassOverlap = 0x40;
constexpr uint32_t kClipAllelePassOverlapLowMq = 0x10;
constexpr uint32_t kClipPassBaseFilter = 0x1;

// The reads of one locus: per read its sample, mapping quality, status word
// and a row of `alleles` log10 likelihoods (column 0 REF, column a + 1 ALT a).
// A read that does not take part at the locus has a row of NaN.
struct LocusReads {
  int32_t alleles = 0;  // REF plus the candidate ALTs
  int32_t tumorIndex = -1;
  int32_t normalIndex = -1;
  std::vector<int32_t> sample;
  std::vector<int32_t> mapq;
  std::vector<uint32_t> status;
  std::vector<double> likelihoods;  // row-major, one row per read
  // With a stream the statistics write their diagnostic lines to it, each
  // read listed by its label (name, start, length, CIGAR, sample letter).
  FILE* trace = nullptr;
  std::vector<std::string> labels;

  size_t size() const { return sample.size(); }
  const double* row(size_t j) const { return likelihoods.data() + j * alleles; }
};

struct TNInfo {
  int32_t besti = -1, bestj = -1;  // the normal's best diploid genotype
  int32_t informativeReads = 0;    // triallelic mode only
  std::vector<double> alleleFractions;
  std::vector<int32_t> refCounts, altCounts;
  std::vector<double> tumorGLs, normalGLs, normalGLFs;

  void reset(int32_t altAlleles);
  double tumorLod(int a) const { return tumorGLs[a + 1] - tumorGLs[0]; }
  double normalLod(int a) const { return normalGLs[0] - normalGLs[a + 1]; }
  double normalLodAtTumorFraction(int a) const { return normalGLFs[0] - normalGLFs[a + 1]; }
};

struct AltRefCounts {
  int32_t tumorHcAlt = 0, tumorHcRef = 0, normalAlt = 0, normalRef = 0, normalHcAlt = 0, normalHcRef = 0,
          tumorHcDepth = 0, normalDepth = 0, normalHcDepth = 0;
};

struct StatSettings {
  double sigThreshFactor = 0.5;
  double tumorAfFloor = 0.0;
  double normalAfFloor = 0.2;
};

// Fills `info` (reset here) from the reads carrying every bit of `mask`.
void searchAlleleFraction(const LocusReads& reads, uint32_t mask, TNInfo& info, bool triallelic,
                          const StatSettings& settings = {});

// Counts of the 0-based ALT `altIndex`; the mask selects only normal reads.
AltRefCounts calcAltRefCnt(const LocusReads& reads, uint32_t mask, int altIndex, bool triallelic,
                           const StatSettings& settings = {});

// One-sided Fisher exact p-value of the 2x2 table {a, b, c, d} = [[a, b],
// [c, d]]: the tail away from the more probable side of the observed table.
// A table of more than 2 x cap reads is first scaled to about cap reads.
double oneSidedFisherPValue(int cap, const int table[4]);

// What the clip filter looks at of one read clip.
struct ClipFacts {
  int32_t length = 0;  // query end minus query begin
  int32_t sample = -1;
  int32_t mapq = 0;
  bool badmate = false;
};
struct ClipFilterSettings {
  int32_t synMode = 0;
  int32_t normalIndex = -1;
  int32_t minClipLen = 0;
  int32_t minMapQual = 0;
};
// The detector's clip rule: in syn modes any clip of 30 bases or more;
// otherwise normal clips by length, other clips by length, mapping quality
// and a sound mate.
bool clipPasses(const ClipFacts& clip, const ClipFilterSettings& settings);
// Sets kClipPassBaseFilter on the passing clips; a failing clip's row of
// `hapLikelihoods` (haplotypes doubles per clip) gets a negative quiet NaN in
// its first cell, which the likelihood computation skips.
void filterReadClips(const std::vector<ClipFacts>& clips, const ClipFilterSettings& settings,
                     std::vector<uint32_t>& clipstatus, std::vector<double>& hapLikelihoods, size_t haplotypes);
bool filteredRow(const double* hapRow);

}  // namespace novo

// The frame of one region's multi-k-mer assembly: input preparation, the
// adaptation of k-mer size and prune factor to the region, and the stages.
#include "algo/assembler/multikmer/MultiKmerAssembler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "algo/assembler/multikmer/MultiKmerDetail.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/CigarOps.h"

using multikmer_detail::logger;
using multikmer_detail::regionText;

namespace {

// The Poisson search of adaptToReadLength ends within a few hundred terms
// for any mean below 100 and rate below 1; this only guards the loop.
constexpr int64_t kMaxPoissonTerms = 100000;

// Masks mismatches against the reference window at loci scored at or above
// the threshold.
class MismatchMask : public ClipQualityEdit {
 public:
  MismatchMask(const Haplotype& ref, const std::vector<double>& scores, double threshold)
      : ref_(ref), scores_(scores), threshold_(threshold) {}

  void traceHeader(FILE* trace) const override {
    std::string line = "active locus in active region:\n";
    char item[64];
    for (size_t i = 0; i < scores_.size(); ++i) {
      if (scores_[i] >= threshold_) continue;
      std::snprintf(item, sizeof item, "%lu:%f ", static_cast<unsigned long>(i + ref_.loc.start), scores_[i]);
      line += item;
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), trace);
  }

  void edit(const ReadClip& clip, uint8_t* quals) const override {
    const Read& read = *clip.read;
    const char* bases = clip.read->getBases();
    int64_t refPos = read.pos;
    int32_t queryPos = 0;
    for (int32_t c = 0; c < read.nCigar; ++c) {
      const uint32_t op = read.cigar[c] & 0xf, len = read.cigar[c] >> 4;
      const bool match = op == kCigarM || op == kCigarEq || op == kCigarX;
      if (match) {
        for (uint32_t i = 0; i < len; ++i) {
          const int32_t q = queryPos + static_cast<int32_t>(i);
          const int64_t r = refPos + i;
          if (q < clip.soff || q >= clip.eoff || r < clip.sloc || r >= clip.eloc) continue;
          const int64_t at = r - ref_.loc.start;
          if (at < 0 || at >= static_cast<int64_t>(ref_.length()) || at >= static_cast<int64_t>(scores_.size()))
            continue;
          if (scores_[at] < threshold_) continue;
          if (std::toupper(static_cast<unsigned char>(bases[q])) !=
              std::toupper(static_cast<unsigned char>(ref_.bases[at])))
            quals[q - clip.soff] = 0;
        }
      }
      if (cigarConsumesQuery(op)) queryPos += static_cast<int32_t>(len);
      if (cigarConsumesReference(op)) refPos += len;
    }
  }

 private:
  const Haplotype& ref_;
  const std::vector<double>& scores_;
  double threshold_;
};

}  // namespace

MultiKmerAssemblyResult::MultiKmerAssemblyResult(GRAPH::AssemblyStatus status,
                                                 std::unique_ptr<GRAPH::KmerPathGraph> graph,
                                                 std::unique_ptr<std::vector<GRAPH::AssemblyPath>> isolated)
    : status(status), pGraph_(std::move(graph)), isolatedSeqs(std::move(isolated)) {
  GRAPH_REQUIRE(status == GRAPH::FAILED || pGraph_ != nullptr);
}

double quietLocusScore(double activityProbability) {
  if (!(activityProbability > 0)) return std::numeric_limits<double>::infinity();
  return -10.0 * std::log10(std::min(activityProbability, 1.0));
}

std::unique_ptr<AssemblySequences> MultiKmerAssembler::prepareSequences(const std::vector<ReadClip>& clips,
                                                                        const Haplotype& ref,
                                                                        const std::vector<Haplotype*>& givenAlleles,
                                                                        FILE* trace, int32_t minStretchLength,
                                                                        const std::vector<double>& locusScores) const {
  const MismatchMask mask(ref, locusScores, maskThreshold);
  // The graph stages read the stretches' bases several times over; copied
  // side by side they stay in cache, where the reads of a deep window lie
  // scattered over many MB.
  return prepareAssemblySequences(clips, ref, givenAlleles, trace, minStretchLength, minBaseQual,
                                  maskMismatches ? &mask : nullptr, true);
}

void MultiKmerAssembler::adaptToReadLength(int32_t averageLength) {
  if (minDp < evidence.minDepth) return;
  const double R = averageLength;
  const double af = evidence.alleleFraction;
  while (0.6 * R > minKmerSize) {
    // The next size up must still be carried by enough reads, or neither
    // the k-mer size nor the prune factor changes.
    const double q = (R - 5 - minKmerSize) * af / R;
    if (!(q > 0)) return;  // no read carries it: the miss is certain
    const double s = log10BinomialBelow(minDp, pruneFactor, std::log10(std::min(q, 1.0)),
                                        std::numeric_limits<double>::infinity());
    if (s > evidence.log10KmerMissingRate) return;
    minKmerSize += 5;
  }
  const double p = (R - minKmerSize) * af / R;
  const double m = minDp * p;
  int64_t count = 0;
  if (!(m > 0)) {
    count = 0;
  } else if (m < 100) {
    // The smallest n with P(Y <= n) >= rate for Y ~ Poisson(m).
    const double target = evidence.kmerMissingRate / std::exp(-m);
    double term = 1, sum = 1;
    while (sum < target && count < kMaxPoissonTerms) {
      ++count;
      term *= m / static_cast<double>(count);
      sum += term;
    }
  } else {
    count = static_cast<int64_t>(m - evidence.zThreshold * std::sqrt((1 - p) * m));
  }
  pruneFactor = static_cast<int32_t>(std::max<int64_t>(pruneFactor, std::min<int64_t>(count, maxPruneFactor)));
}

GRAPH::AssemblyStatus MultiKmerAssembler::runLocalAssembly_(AssemblySequences& seqs, const Haplotype& ref,
                                                            AssemblyResultSet& out) {
  const int32_t refLength = static_cast<int32_t>(ref.length());
  maxKmerSize = std::min(std::max(maxKmerSize, seqs.maxLength), refLength);
  const int32_t average = seqs.count > 0 ? static_cast<int32_t>(seqs.totalLength / seqs.count) : 0;
  adaptToReadLength(average);
  if (verbose())
    std::fprintf(dumpStream,
                 "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d maxKmerSize=%d "
                 "pruneFactor=%d\n",
                 minDp, evidence.alleleFraction, average, minKmerSize, maxKmerSize, pruneFactor);
  out.add(&ref);
  // Haplotypes are made in a set of their own and copied over only when
  // the whole region went through, so that a failure leaves the reference
  // alone in `out`.
  AssemblyResultSet made;
  made.add(&ref);
  try {
    std::unique_ptr<MultiKmerAssemblyResult> result = assembleKmerPathGraph(seqs, ref);
    if (result->status == GRAPH::FAILED) return GRAPH::FAILED;
    if (!buildHaplotypes(*result, ref, made, seqs)) return GRAPH::FAILED;
  } catch (const RuntimeError& e) {
    logger().warn("Assembly of %s failed: %s", regionText(ref).c_str(), e.what());
    return GRAPH::FAILED;
  }
  for (const Haplotype* h : made.haplotypes) out.add(h);
  return out.haplotypes.size() > 1 ? GRAPH::HAS_VARIATION : GRAPH::REFERENCE_ONLY;
}

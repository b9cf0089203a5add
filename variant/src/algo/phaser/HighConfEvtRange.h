// A stretch of a region's loci with its two haplotypes and the evidence
// behind them: which read belongs to which haplotype and how strongly, and
// how well each locus is supported.  `extend` grows a range into the gaps
// around it, `update` re-phases every read and recalls every locus, and
// `generatePhaseBlock` turns the final range into a phase block with its BED
// ranges.
//
// Locus indexes are places in the region's locus list, read indexes places
// in its read-thread list; locus ranges are half-open.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhaserSettings.h"
#include "algo/phaser/ReadVariantTracker.h"

namespace phaser {

struct HighConfEvtRange {
  static constexpr uint8_t POOR = 8, BIAS = 16, FEW_READS = 128;  // FEW_READS comes with POOR
  // The locus starts a new phase set: the reads do not link it to the phased
  // loci before it (see linkPhasedLoci).
  static constexpr uint8_t UNLINKED = 32;
  static constexpr uint8_t READ_POOR = 1, READ_INSIDE = 2;

  int evts = 0, evte = 0;
  int ext_evts = 0, ext_evte = 0;
  int hc_evts = 0, hc_evte = 0;
  std::array<std::vector<int>, 2> haps;
  std::vector<uint8_t> evtFlags;
  std::vector<int> readPhase;  // 0 unphased, 1 haplotype 0, 2 haplotype 1
  std::vector<uint8_t> readFlags;
  std::vector<double> readWeight;
  std::vector<std::array<int, 2>> evtDepth;
  std::vector<std::array<double, 2>> evtWeight;
  std::vector<std::array<std::array<double, 5>, 2>> evtBaseWeight;
};

// The inputs every range operation reads.
struct RegionEvidence {
  const std::vector<VcfEvt>& loci;
  const std::vector<ReadEvtThread>& threads;
  int debug = 0;
};

// Allele codes of a locus from the per-haplotype base weights, with the
// POOR and BIAS bits.
uint8_t callEvidence(const VcfEvt& locus, const std::array<std::array<double, 5>, 2>& baseWeight,
                     const std::array<double, 2>& totalWeight, int& allele0, int& allele1);

// Mismatch weights (E, F) of a read against the two haplotypes over loci
// [from, to), skipping loci whose flags have a bit of `skipFlags`.
std::pair<double, double> mismatchWeights(const HighConfEvtRange& r, const RegionEvidence& ev,
                                          const ReadEvtThread& t, size_t from, size_t to, uint8_t skipFlags);

// The first-pass phase of a read from its mismatch weights against the two
// haplotypes: poor when the smaller weight exceeds one quality-40 mismatch or
// the difference is under three times it; unphased when the difference is
// under 1000; the weight is the difference.
struct ReadPhaseCall {
  int phase = 0;
  bool poor = false;
  double weight = 0;
};
ReadPhaseCall firstPassPhase(double E, double F);

void maskOutsideHighConf(HighConfEvtRange& r);
void flipRange(HighConfEvtRange& r);
void extend(HighConfEvtRange& r, const RegionEvidence& ev, const std::array<std::vector<int>, 2>& source);
void update(HighConfEvtRange& r, const RegionEvidence& ev);

// After `update`: walks the phased loci (input records the reads call
// heterozygous without doubt) in order and, with the reads that reach across
// from the phase set so far, decides each one's link to it.  A read's side
// is its net agreement with one haplotype.  Reads whose sides before and
// from the locus agree outweigh those that differ: the locus stays in the
// phase set.  Those that differ outweigh twice over: the haplotypes from the
// locus on are swapped.  Otherwise the locus starts a new phase set
// (UNLINKED).  The other input sites (POOR, BIAS, FEW_READS) are oriented
// by the reads that have a side there and carry their sides on; where those
// reads agree clearly the site is phased so, also ahead of the first phased
// locus and behind the last.  The programming may join two stretches through
// a gap no read crosses, in an orientation the reads do not give, and the
// clustering may join sites against the few reads that link them; the
// reads link whole stretches that `update` leaves uncalled.
void linkPhasedLoci(HighConfEvtRange& r, const RegionEvidence& ev);

// Fills the empty block and its ranges from the final range.  False when no
// read or usable locus supports a block (the caller drops it).
bool generatePhaseBlock(const HighConfEvtRange& r, const PhaserSettings& settings, const char* contig,
                        const RegionEvidence& ev, const ReadVariantTracker& tracker, PhaseBlock& pb,
                        std::deque<PhaseRange>& ranges);

}  // namespace phaser

// Phasing one region of linked heterozygous sites.  The region's loci are
// cut into windows of at most 2,000 bases; each window's reads are
// clustered into a few allele patterns; the windows are chained through the
// feature graph and the diploid dynamic programming into two haplotypes; the
// stretches the programming could join are grown into the gaps and linked
// by the reads they share, re-phased from the reads, and turned into at most
// one phase block with its BED ranges.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "algo/phaser/PhaseBlock.h"
#include "algo/phaser/PhaserSettings.h"
#include "algo/phaser/ReadVariantTracker.h"

namespace phaser {

struct RegionContext {
  const PhaserSettings& settings;
  const char* contig;                // the run's contig name, outlives every block
  // The reads of the engine's windows, in the read cache's order, with the
  // read flag mask applied; a region takes those overlapping its sites.
  const std::deque<HeldRead>& reads;
  const ReadVariantTracker& tracker;
};

// Appends zero or one block to `blocks` and its ranges to `blockRanges`.
// `phaseEvts` is not empty; [regionStart, regionEnd) is the span of the
// reads that cover the region's sites.
void execRegionByClustering(const RegionContext& rc, const std::vector<VcfEvt>& phaseEvts, uint32_t regionStart,
                            uint32_t regionEnd, std::deque<PhaseBlock>& blocks,
                            std::deque<std::deque<PhaseRange>>& blockRanges);

// The allele code of a read base at a locus: k for its k-th alternate base,
// 0 for its reference base, -1 otherwise.
int alleleCode(const VcfEvt& locus, char base);

}  // namespace phaser

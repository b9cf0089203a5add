// Joining the phase blocks that shard borders cut apart.  Each shard is
// phased on its own, so a block crossing a border arrives as the last block
// of one shard and the first of the next; the reads both pieces share decide
// whether (and in which orientation) they are one block.
//
//   if (mergePhaseBlocks(pending, head, callConf)) { /* pending holds both */ }
//   else { clipRangesAtBorder(pending, head, pendingRanges, headRanges); ... }
//
// All positions are 0-based, ends exclusive; a and b (pb0 and pb1) are on one
// contig with a before b, blocks of other contigs are left alone.
#pragma once

#include <deque>

#include "algo/phaser/PhaseBlock.h"

namespace phaser {

// Joins pb1 onto pb0 when the shared reads favour one orientation of pb1's
// haplotypes by at least callConf/10 in log10 units; pb0 then holds the
// combined block (pb1 is left to the caller to drop).  Returns false when the
// blocks stay apart; fixPhaseBlockExt may have trimmed them either way.
bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, double callConf, int debugLevel = 0);

// Makes the extended spans of consecutive blocks disjoint (pb0's ends at or
// before pb1's begins) and drops the variants that fall outside them, so no
// input record between two blocks is written twice.
void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1);

// Keeps only the variants inside the extended span; the first variant at or
// after ext_s always stays.
void trimPhaseBlockToExt(PhaseBlock& pb);

// Cuts the BED ranges of a (rangesA) short of b's reads and those of b
// (rangesB) short of a's reads, dropping ranges that fall wholly beyond.
void clipRangesAtBorder(const PhaseBlock& a, const PhaseBlock& b, std::deque<PhaseRange>& rangesA,
                        std::deque<PhaseRange>& rangesB);

// Frees the read map of a block that will never be joined again.
void releaseBlockReads(PhaseBlock& pb);

}  // namespace phaser

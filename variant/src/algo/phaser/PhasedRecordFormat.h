// The text of the phaser's outputs: the FORMAT and sample columns of a
// rewritten input record, the lines of the phased-variants VCF and of the
// BED file of phased stretches.  Pure text functions, so the writers stay
// about ordering and indexes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "algo/phaser/PhaseBlock.h"

namespace phaser {

// "FORMAT\tSAMPLE" of an input record written again.  With a phase set (`ps`
// not empty) GT becomes the alleles joined by '|' and PS is set (appended
// when absent); without one, '|' in GT becomes '/' and PS is dropped.  A
// record without GT, or with fewer values than keys, is copied unchanged.
std::string phasedSampleColumns(std::string_view keys, std::string_view values, std::string_view ps,
                                const std::vector<int>& alleles);

// One line of the phased-variants VCF for a block variant with haplotype
// alleles a0 and a1 (-1 takes the other's value, both -1 give 0/0); empty
// text when there is no phase set.
std::string extRecordLine(const VcfEvt& variant, std::string_view ps, int a0, int a1);

// The phase set of each block variant: the block's first position + 1, and
// from an UNLINKED variant on that variant's position + 1.
std::vector<uint32_t> phaseSetIds(const PhaseBlock& block);

// One BED line, or empty text when the range is not written: without tags
// only plain phased stretches are listed.
std::string bedLine(const PhaseRange& range, bool withTags);

}  // namespace phaser

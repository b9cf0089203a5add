// CIGAR work of the realigner: shifting an indel to its leftmost equivalent
// place, re-placing a read on a consensus, and the column test that decides
// whether the re-placed reads explain the reference better than before.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class AlignedRead;
struct Consensus;

// Moves the single I or D of `cigar` to the leftmost place that spells the
// same sequence.  refIndex is the reference offset and seqIndex the read
// offset where the CIGAR starts.  A CIGAR without exactly one indel, or with
// anything but one match element before it, comes back unchanged.
std::vector<uint32_t> leftAlignIndel(const std::vector<uint32_t>& cigar, const char* ref, int32_t refLength,
                                     const char* seq, int32_t refIndex, int32_t seqIndex);

// Re-places `read` at consensus offset myPos: sets its new start and CIGAR
// relative to the reference.  False when the consensus CIGAR does not start
// with [M, indel] or [I, M].
bool updateRead(const Consensus& consensus, int32_t leftMostIndex, AlignedRead& read, int32_t myPos);

// True when the pending alignments of `reads` leave fewer mismatching
// reference columns than their input alignments (or none mismatched).
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& window, int32_t leftMostIndex,
                            FILE* trace);

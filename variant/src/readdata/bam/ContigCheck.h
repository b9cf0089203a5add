// Checks of the inputs' contigs against the reference, and a contig order
// derived from the inputs themselves when no reference gives one.
//
// Reads are walked in reference order, so every input must list its contigs
// in that order; an input may skip reference contigs but never go back.
#pragma once

#include <vector>

#include "readdata/bam/Contig.h"

class MergedBamHeader;

// Every entry of `contigs` must be in `reference` with the same length; then
// `contigs` is rewritten into reference order (missing reference contigs are
// not added).  0, or -1 with every problem printed and `contigs` unchanged.
int checkContigsAgainstReference(std::vector<Contig>& contigs, const std::vector<Contig>& reference);

// Brings the header's contigs into reference order and rebuilds its
// translation tables; unless skipOrderCheck, each input must follow that
// order.  0 or -1.
int checkInputContigs(MergedBamHeader& header, const std::vector<Contig>& reference, bool skipOrderCheck);

// Orders the header's contigs so that every input's own order holds (a
// topological sort of the inputs' neighbour pairs).  -1 when two inputs
// contradict each other; the header is then unchanged.
int orderContigsFromInputs(MergedBamHeader& header);

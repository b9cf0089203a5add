// The number of distinct molecules in a sequencing library, estimated from
// how many read pairs were seen and how many of them were distinct: the
// library size x solves c / x = 1 - exp(-n / x) for n pairs (optical
// duplicates left out) of which c are distinct.
#pragma once

#include <cstdint>

// 0 when nothing can be estimated (no pairs, or no duplicates), -1 when the
// equation has no root in its bracket.  Cut to whole molecules.
int64_t estimateLibrarySize(int64_t readPairs, int64_t uniqueReadPairs, int64_t opticalDupPairs);

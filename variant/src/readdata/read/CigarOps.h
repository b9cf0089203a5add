// CIGAR operator codes as BAM stores them in the low 4 bits of an element,
// in the order of "MIDNSHP=XB", and which of them consume the query and the
// reference.  Header-only, for the read data and the assemblers alike.
#pragma once

#include <cstdint>

enum : uint32_t {
  kCigarM = 0, kCigarI = 1, kCigarD = 2, kCigarN = 3, kCigarS = 4,
  kCigarH = 5, kCigarP = 6, kCigarEq = 7, kCigarX = 8, kCigarB = 9,
};
// Two bits per operator code: bit 0 consumes the query, bit 1 the reference.
constexpr uint32_t kCigarConsumes = 0x3C1A7;
inline bool cigarConsumesQuery(uint32_t op) { return (kCigarConsumes >> (2 * op)) & 1; }
inline bool cigarConsumesReference(uint32_t op) { return (kCigarConsumes >> (2 * op)) & 2; }

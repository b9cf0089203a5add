// The pseudo-read of one candidate haplotype in the haplotype BAM: named
// "HAPLOTYPE", every base quality 40, mapping quality 60, flag 0x40, placed
// at the haplotype's reference location with its CIGAR.  Contig, mate
// contig, input index and read group come from a template read of the
// region.  The haplotype must outlive the read (bases and CIGAR are its).
#pragma once

#include <cstdint>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "readdata/read/Read.h"

class HapRead : public Read {
 public:
  HapRead(const Read& templateRead, const Haplotype& haplotype);
  HapRead(const HapRead&) = delete;
  HapRead& operator=(const HapRead&) = delete;

 private:
  std::vector<uint8_t> quals_;
};

// A read of the haplotype BAM as the caller saw it: re-placed on the
// reference through the haplotype that explains it best, or cut to the clip
// window the caller used.  Name, bases, qualities, flags, mate, insert size
// and read group are the source read's (bases and qualities point into its
// storage), so the source read must outlive this one.  Serialised with an
// RG tag naming the read group when there is one.
//
// The haplotype index is what Entropy and the haplotype BAM's ZH tag read.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/hapbam/HaplotypeIndexedRead.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/Read.h"

class RealignedRead : public Read, public HaplotypeIndexedRead {
 public:
  // The clip's read placed at newPos with `cigar` (a leading deletion moves
  // the position instead), realigned to haplotype hapIndex; the clip is
  // rewritten to cover the new read whole: point it at this read.  With
  // softClipInsertions an insertion at either end becomes a soft clip.
  RealignedRead(ReadClip& clip, int32_t newPos, const Cigar& cigar, int32_t hapIndex, bool softClipInsertions);
  // The clip's read with its own alignment cut to the clip window, soft
  // clips inside the window included as matches; haplotype index -1.
  RealignedRead(bool softClipInsertions, const ReadClip& clip);
  RealignedRead(const RealignedRead&) = delete;
  RealignedRead& operator=(const RealignedRead&) = delete;

  void toBam(BamRecord& out) override;
  int haplotypeIndex() const override { return hapIndex; }

  Cigar ownCigar;  // what the CIGAR field points to
  int32_t hapIndex = -1;

 private:
  void finishCigar(bool softClipInsertions);
};

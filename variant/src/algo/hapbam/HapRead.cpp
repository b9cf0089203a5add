/*
 * Fills a Read from one haplotype's bases, reference span and CIGAR, with contig, mate contig,
 * input index and read group from a template read.
 */
#include "algo/hapbam/HapRead.h"

HapRead::HapRead(const Read& templateRead, const Haplotype& haplotype)
    : quals_(haplotype.length(), uint8_t(40)) {
  name = "HAPLOTYPE";
  bases = haplotype.bases;
  // quals_ is built in the initialiser list, so its buffer already exists when quals points at it
  // here.
  quals = quals_.data();
  len = int32_t(haplotype.length());
  mapq = 60;
  extraFlags = 0;
  flag = 0x40;
  pos = mpos = haplotype.loc.start;
  end = haplotype.loc.end;
  isize = 0;
  cigar = haplotype.cigar.data();
  nCigar = int32_t(haplotype.cigar.size());
  tid = templateRead.tid;
  mtid = templateRead.mtid;
  inputIndex = templateRead.inputIndex;
  readGroup = templateRead.readGroup;
}

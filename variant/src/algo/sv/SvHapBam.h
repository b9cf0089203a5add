// The haplotype BAM of RivaVaveZU (--bam_output): for every region called
// at base level, each haplotype as a pseudo-read named HAPLOTYPE and every
// clip realigned, through the haplotype it supports, to the reference
// window; clips that support no selected haplotype are realigned to the
// reference itself.  Every record carries ZH "A<s_ext>_<e_ext>_H<index>"
// (-1 for the unsupporting clips).
//
//   SvHapBamOutput out(writer);           // writer opened by the caller
//   caller.hapBam = &out;                  // before SvCaller::run
//   writeRegionHapBam(out, region);        // per region, from any task
//   writer->close();                       // after the run: all written
//
// The writer orders its pending records totally (hapBamRecordBefore), so
// the file does not depend on which task added a region first; the adds
// themselves are serialised here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/sv/SvCaller.h"

class BamRecord;
class HapBamWriter;
class Read;

class SvHapBamOutput {
 public:
  explicit SvHapBamOutput(HapBamWriter* writer) : writer_(writer) {}
  // Hands the records over to the writer (which owns them from then on).
  void add(std::vector<BamRecord*>& records);

 private:
  HapBamWriter* writer_;
  std::mutex mutex_;
};

// One called region as the haplotype BAM shows it.
struct SvHapBamRegion {
  struct Haplotype {
    const std::string* bases = nullptr;
    const Cigar* cigar = nullptr;  // against the reference window
    const std::vector<AlignedClip>* clips = nullptr;  // its supporting clips, or none
  };
  const Read* templateRead = nullptr;  // contig, mate contig and read group of the pseudo-reads
  const char* contig = nullptr;
  uint32_t sExt = 0, eExt = 0;
  const std::string* reference = nullptr;  // bases of [sExt, eExt)
  std::vector<Haplotype> haplotypes;       // the reference first
  std::vector<AlignedClip> unsupporting;   // only read, beg, end and shared are used
};

// The region's records (see above), appended to `out`, which owns them.
// Clips without bases are left out; so is a record whose CIGAR would not
// cover its bases.
void buildRegionHapBam(const SvHapBamRegion& region, std::vector<BamRecord*>& out);
// Builds them and hands them to `output`.
void writeRegionHapBam(SvHapBamOutput& output, const SvHapBamRegion& region);

/*
 * Builds the haplotype-BAM records of one called region and passes them, under a lock, to a shared
 * writer. buildRegionHapBam emits a pseudo-read per usable haplotype, realigns unsupporting clips
 * to the reference window and each haplotype's clips to its bases, carrying their CIGARs to the
 * reference. writeRegionHapBam frees partial output on failure and otherwise hands everything to
 * SvHapBamOutput::add.
 */
#include "algo/sv/SvHapBam.h"

#include <cstring>
#include <memory>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/hapbam/HapBamWriter.h"
#include "algo/hapbam/HapRead.h"
#include "algo/hapbam/RealignedRead.h"
#include "algo/sv/SvBandedAlign.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/filter/ReadClip.h"

namespace {

using SMITHWATERMAN::SWParameters;
using SMITHWATERMAN::SWResult;

// Realigning a clip favours long matched stretches over scattered gaps.
const SWParameters kRealignScoring(200, -150, -260, -11);

using RecordPtr = std::unique_ptr<BamRecord, void (*)(BamRecord*)>;

// The guard owns the record until it is tagged, so a throw in toBam or appendAux frees it; the Z
// tag length counts the terminating NUL.
void appendRecord(Read& read, const char* zh, std::vector<BamRecord*>& out) {
  RecordPtr b(BamRecord::create(), BamRecord::destroy);
  read.toBam(*b);
  BamRecord::appendAux(b.get(), "ZH", 'Z', int32_t(std::strlen(zh) + 1), zh);
  out.push_back(b.release());
}

// The clip aligned to `target` (free ends), its CIGAR carried to the
// reference through `hapToRef` when there is one; position sExt + start.
void appendRealigned(const SvHapBamRegion& region, const AlignedClip& clip, const std::string& target,
                     const Cigar* hapToRef, int32_t hapIndex, std::vector<BamRecord*>& out) {
  if (!clip.read || clip.end <= clip.beg || target.empty()) return;
  const int32_t n = clip.end - clip.beg;
  const char* bases = clip.read->getBases() + clip.beg;
  Cigar toTarget;
  SWResult res(&toTarget);
  // A clip of a read reaching one side only is far shorter than the target:
  // a band joining both corners would cover most of the matrix.
  sv::alignBanded(res, target.data(), int32_t(target.size()), bases, n, kRealignScoring,
                  SMITHWATERMAN::SW_CLIP_ENDS, clip.shared);
  // No alignment, or one without a start in the target, yields no record.
  if (toTarget.empty() || res.offset < 0) return;
  Cigar cigar;
  int32_t start = res.offset;
  // With a haplotype, the composed CIGAR and the start returned by composeCigars replace the
  // haplotype-relative alignment.
  if (hapToRef)
    start = composeCigars(toTarget, *hapToRef, cigar, res.offset);
  else
    cigar = toTarget;
  // A CIGAR not consuming exactly the n clip bases, or a negative start, drops the record.
  if (cigar.empty() || cigar.getReadLength() != n || start < 0) return;
  ReadClip rc;
  rc.read = clip.read;
  rc.soff = clip.beg;
  rc.eoff = clip.end;
  // Placed at sExt + start, the offset within the reference window.
  RealignedRead read(rc, int32_t(region.sExt) + start, cigar, -1, true);
  char zh[64];
  std::snprintf(zh, sizeof zh, "A%u_%u_H%d", region.sExt, region.eExt, hapIndex);
  appendRecord(read, zh, out);
}

}  // namespace

void SvHapBamOutput::add(std::vector<BamRecord*>& records) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each slot is nulled as the writer takes it and the vector is cleared, so the caller keeps no
  // pointer to a record it no longer owns.
  for (BamRecord*& r : records) {
    writer_->add(r);
    r = nullptr;
  }
  records.clear();
}

void buildRegionHapBam(const SvHapBamRegion& region, std::vector<BamRecord*>& out) {
  char zh[64];
  // Without a read in the region the pseudo-reads have no contig to take.
  if (region.templateRead) {
    for (size_t h = 0; h < region.haplotypes.size(); ++h) {
      const SvHapBamRegion::Haplotype& hap = region.haplotypes[h];
      // A haplotype whose CIGAR does not cover exactly its bases is skipped; h == 0 marks the
      // first one, the reference.
      if (!hap.bases || hap.bases->empty() || !hap.cigar || hap.cigar->getReadLength() != int64_t(hap.bases->size()))
        continue;
      ::Haplotype haplotype(const_cast<char*>(hap.bases->data()), hap.bases->size(),
                            GenomeLoc{int32_t(region.sExt), int32_t(region.eExt), region.contig}, h == 0);
      haplotype.cigar = *hap.cigar;
      HapRead read(*region.templateRead, haplotype);
      std::snprintf(zh, sizeof zh, "A%u_%u_H%zu", region.sExt, region.eExt, h);
      appendRecord(read, zh, out);
    }
  }
  // Unsupporting clips keep their alignment to the reference window unchanged and are tagged H-1.
  for (const AlignedClip& clip : region.unsupporting)
    appendRealigned(region, clip, *region.reference, nullptr, -1, out);
  for (size_t h = 0; h < region.haplotypes.size(); ++h) {
    const SvHapBamRegion::Haplotype& hap = region.haplotypes[h];
    if (!hap.clips || !hap.bases || !hap.cigar || hap.cigar->empty()) continue;
    for (const AlignedClip& clip : *hap.clips) appendRealigned(region, clip, *hap.bases, hap.cigar, int32_t(h), out);
  }
}

void writeRegionHapBam(SvHapBamOutput& output, const SvHapBamRegion& region) {
  std::vector<BamRecord*> records;
  try {
    buildRegionHapBam(region, records);
  } catch (...) {
    // Records built before the exception belong to no one yet, so they are destroyed before
    // rethrowing.
    for (BamRecord* r : records) BamRecord::destroy(r);
    throw;
  }
  output.add(records);
}

// Assigning reads to the haplotypes of a phased sample.
//
//   ReadPhaser phaser(vcf, phaseSelect, "HP", false);   // vcf borrowed
//   Read* kept = phaser.phaseRead(read);   // per read, in position order
//
// The phaser keeps the phased sites (records whose first sample has PS)
// of a window that runs 1,000 bases past the latest read, picks the phase
// set the read spans best and scores the read's bases at those sites
// against the two haplotypes' alleles, each base weighted by its quality.
// With a selection it keeps or drops the read; without one it returns a
// copy tagged with the phase set and the haplotype number.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class Read;

// One phased site of the first sample.
struct PhasedEvent {
  uint32_t pos = 0;          // 0-based
  int32_t ps = -1;           // phase set; events without one are never kept
  std::vector<char> alleles;  // first base of REF, then of each ALT, upper case
  std::vector<int32_t> gt;   // allele indexes of GT
};

// Fills `event` from a record; event.ps stays -1 when the first sample has
// no PS.
void parsePhasedEvent(const VCFCache::Event& record, PhasedEvent& event);

class ReadPhaser {
 public:
  ReadPhaser(VCFCache* vcf, uint32_t phaseSelect, const char tag[2], bool dbg);
  ReadPhaser(const ReadPhaser&) = delete;
  ReadPhaser& operator=(const ReadPhaser&) = delete;

  // `read`, null to drop it, or a tagged copy that replaces it.
  Read* phaseRead(Read* read);
  // Moves the event window so that it covers the read.
  void loadEvents(const Read* read);
  // The read's phase set (-1 for none) and haplotype: 0 none, 1 or 2.
  void assign(Read* read, int32_t* phaseId, int32_t* phaseResult);
  void clearEvents();

  const std::deque<PhasedEvent>& events() const { return events_; }

 private:
  VCFCache* vcf_;  // not owned
  uint32_t phaseSelect_;
  char tag_[3];
  bool dbg_;
  std::string contig_;
  bool haveContig_ = false;
  uint32_t begin_ = 0, end_ = 0;  // the loaded window [begin_, end_)
  std::deque<PhasedEvent> events_;
  std::deque<uint32_t> positions_;  // the events' positions, for binary search
  // Per read: one (base, quality) per event of the read's span.
  std::vector<std::pair<char, uint8_t>> baseQuals_;
};

// The records the variant phaser carries from read evidence to output: a
// candidate site (VcfEvt), a phase block of two haplotypes over a run of
// sites (PhaseBlock) with the reads that support it (PhaseRead), and the
// stretches of the BED output (PhaseRange).
//
//   VcfEvt ev;
//   if (ev.assign(chr, pos, refText, altText) && isHetCall(gtText, ev.alts.size())) ...
//   std::deque<PhaseRange> ranges;
//   appendPhaseRange(ranges, {chr, 10, 20, PhaseRange::PHASED});
//
// Blocks are moved, never copied: a block's read map can be large, and a
// block passes from an engine to the shard result to the output thread.
// `PhaseBlock::chr` and `PhaseRange::contig` borrow contig names that live
// for the whole run (the reference's contig list).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace phaser {

// One single-nucleotide site: REF base and one ALT base per allele.
struct VcfEvt {
  // Found in the reads (pileup candidate) and/or a record of the input VCF.
  static constexpr uint8_t FROM_READS = 0x01;
  static constexpr uint8_t FROM_VCF = 0x02;

  std::string chr;
  uint32_t pos = 0;  // 0-based
  char ref = 'N';
  uint8_t flags = 0;
  std::vector<char> alts;  // empty for ALT "."

  // Fills the site from a record's columns; false when REF or an ALT item is
  // not exactly one base (the record is not a single-nucleotide variant).
  bool assign(std::string_view contig, uint32_t position, std::string_view refText, std::string_view altText);
};

// A record is a heterozygous diploid call when it has at most two ALT
// alleles and its GT names exactly two different alleles.  Phased ('|') and
// unphased ('/') genotypes count alike, so phased input keeps its calls.
bool isHetCall(std::string_view gt, size_t altCount);

struct PhaseRead {
  uint32_t s = 0, e = 0;           // the read's span
  std::vector<double> hapScores;   // log10 score against each haplotype
};

struct PhaseBlock {
  // Tags of a variant inside a block.
  static constexpr uint8_t POOR = 0x08;        // carried, written unphased
  static constexpr uint8_t BIAS = 0x10;
  static constexpr uint8_t UNLINKED = 0x20;    // starts a new phase set
  static constexpr uint8_t FEW_READS = 0x80;   // always with POOR

  const char* chr = nullptr;
  uint32_t winFirst = 0, winEnd = 0;  // locus range of a window block only
  uint32_t s = 0, e = 0;              // span, e exclusive
  uint32_t rs = 0, re = 0;            // span of the supporting reads
  uint32_t ext_s = 0, ext_e = 0;      // records in [ext_s, ext_e) are written by this block
  std::vector<VcfEvt> variants;       // strictly increasing positions
  std::vector<uint8_t> variant_tags;  // one per variant
  std::vector<std::vector<int>> haps; // allele per variant; -1 none
  std::unordered_map<std::string, PhaseRead> reads;

  PhaseBlock() { reads.max_load_factor(1.0f); }
  PhaseBlock(PhaseBlock&&) = default;
  PhaseBlock& operator=(PhaseBlock&&) = default;
  PhaseBlock(const PhaseBlock&) = delete;
  PhaseBlock& operator=(const PhaseBlock&) = delete;
};

// Throws RuntimeError naming the broken invariant of a finished block
// (span order, read and extended spans around it, one tag and one allele of
// each haplotype per variant, increasing positions).
void checkPhaseBlock(const PhaseBlock& pb);

// The block's diagnostic dump on standard error; `level` 2 adds the variants,
// 3 the reads.
void debugoutPhaseBlock(const PhaseBlock& pb, int level);

struct PhaseRange {
  static constexpr uint8_t PHASED = 0x01;
  static constexpr uint8_t LOWCOV = 0x02;
  static constexpr uint8_t PHASEBIAS = 0x04;
  static constexpr uint8_t POOR = 0x08;
  static constexpr uint8_t EXT_LOWCOV = 0x10;

  const char* contig = nullptr;
  uint32_t start = 0, end = 0;  // 0-based, end exclusive
  uint8_t tags = 0;
};

// Appends a range to a deque in genome order, keeping the deque free of
// overlaps: a range covered by the last one is dropped, one that overlaps it
// is clipped to start at its end and, with equal tags, merged into it.
void appendPhaseRange(std::deque<PhaseRange>& ranges, const PhaseRange& range);

// 10^(min(q, 40)/10), with 0 for the quality 255 that means "unknown".
double qualWeight(uint8_t q);

// 'A' 0, 'C' 1, 'G' 2, 'T' 3, anything else 4; baseLetter is the inverse
// (4 gives '\0').
int baseCode(char base);
char baseLetter(int code);

}  // namespace phaser

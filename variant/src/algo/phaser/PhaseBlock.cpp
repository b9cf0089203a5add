/*
 * Helpers over the phaser's site and block records: parsing a VCF record into a single-base
 * VcfEvt, recognising heterozygous GT text, checking and dumping a block, adding BED ranges
 * without overlap, and lookups for base quality and base codes. The functions do not depend on
 * each other. The only shared state is the quality table, built once at static initialisation. A
 * broken block invariant is reported by throwing RuntimeError with the failed condition in the
 * message.
 */
#include "algo/phaser/PhaseBlock.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/error.h"

namespace phaser {

namespace {

// Qualities 0 to 254 map to 10^(q/10) with q capped at 40, so q 20 gives 100 and q 60 gives the
// same 10^4 as q 40. The loop stops before 255, which is set to 0 separately.
const std::array<double, 256> kQualWeight = [] {
  std::array<double, 256> t{};
  for (int q = 0; q < 255; ++q) t[q] = std::pow(10.0, std::min(q, 40) / 10.0);
  t[255] = 0.0;
  return t;
}();

[[noreturn]] void brokenInvariant(const char* what) {
  throw RuntimeError(ERROR_MESSAGE("VariantPhaser: phase block invariant broken: %s\n", what));
}

}  // namespace

bool VcfEvt::assign(std::string_view contig, uint32_t position, std::string_view refText, std::string_view altText) {
  chr.assign(contig);
  pos = position;
  alts.clear();
  // chr, pos and the cleared alts are already written when this returns false, and ref keeps its
  // earlier value, so a rejected record leaves a partly filled event.
  if (refText.size() != 1) return false;
  ref = refText[0];
  if (altText == ".") return true;
  size_t from = 0;
  while (true) {
    const size_t comma = altText.find(',', from);
    // Each comma-separated item must be exactly one base; "A,,C" or a trailing comma yields an
    // empty item and fails.
    const std::string_view item = altText.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (item.size() != 1) return false;
    alts.push_back(item[0]);
    if (comma == std::string_view::npos) return true;
    from = comma + 1;
  }
}

bool isHetCall(std::string_view gt, size_t altCount) {
  if (altCount > 2) return false;
  int alleles[2];
  int n = 0;
  size_t from = 0;
  // The loop runs once past the last separator: the final piece ends at gt.size() and from becomes
  // size+1. For example, "0|1" is true, "1/1" is false, "0/1/2" fails at its third piece, and "1"
  // ends with n at 1.
  while (from <= gt.size()) {
    size_t sep = gt.find_first_of("/|", from);
    if (sep == std::string_view::npos) sep = gt.size();
    const std::string_view piece = gt.substr(from, sep - from);
    // A missing allele '.' or any non-number is no call.
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (n == 2) return false;
    alleles[n++] = std::atoi(std::string(piece).c_str());
    from = sep + 1;
  }
  return n == 2 && alleles[0] != alleles[1];
}

void checkPhaseBlock(const PhaseBlock& pb) {
  if (!(pb.s < pb.e)) brokenInvariant("s < e");
  if (!(pb.rs <= pb.s)) brokenInvariant("rs <= s");
  if (!(pb.re >= pb.e)) brokenInvariant("re >= e");
  if (!(pb.ext_s <= pb.s)) brokenInvariant("ext_s <= s");
  if (!(pb.ext_e >= pb.e)) brokenInvariant("ext_e >= e");
  if (pb.variant_tags.size() != pb.variants.size()) brokenInvariant("pb.variant_tags.size() == pb.variants.size()");
  if (pb.haps.size() != 2) brokenInvariant("pb.haps.size() == 2");
  for (const auto& hap : pb.haps)
    if (hap.size() != pb.variants.size()) brokenInvariant("pb.haps[i].size() == pb.variants.size()");
  for (size_t i = 0; i + 1 < pb.variants.size(); ++i)
    if (!(pb.variants[i].pos < pb.variants[i + 1].pos)) brokenInvariant("pb.variants[i].pos < pb.variants[i+1].pos");
}

void debugoutPhaseBlock(const PhaseBlock& pb, int level) {
  std::fprintf(stderr, "PhaseBlock %s:%d-%d(%d) ext(%d-%d), V%d H%d R%d\n", pb.chr ? pb.chr : "", int(pb.s), int(pb.e),
               int(pb.re), int(pb.ext_s), int(pb.ext_e), int(pb.variants.size()), int(pb.haps.size()),
               int(pb.reads.size()));
  if (level >= 2) {
    for (size_t i = 0; i < pb.variants.size(); ++i) {
      // Indexes are guarded, so a block that would fail checkPhaseBlock can still be dumped; a
      // missing allele prints as -1.
      const uint8_t tag = i < pb.variant_tags.size() ? pb.variant_tags[i] : 0;
      std::fprintf(stderr, "%d%s%s", int(pb.variants[i].pos), tag & PhaseBlock::POOR ? "P" : "",
                   tag & PhaseBlock::BIAS ? "B" : "");
      for (const auto& hap : pb.haps) std::fprintf(stderr, "/%d", i < hap.size() ? hap[i] : -1);
      std::fputc(i + 1 < pb.variants.size() ? '\t' : '\n', stderr);
    }
  }
  if (level >= 3) {
    for (const auto& [name, read] : pb.reads) {
      std::fprintf(stderr, "%s\t%d-%d\t", name.c_str(), int(read.s), int(read.e));
      for (double score : read.hapScores) std::fprintf(stderr, "%f ", score);
      std::fputc('\n', stderr);
    }
  }
}

void appendPhaseRange(std::deque<PhaseRange>& ranges, const PhaseRange& range) {
  if (!ranges.empty()) {
    PhaseRange& last = ranges.back();
    // Contigs match by pointer first, then by text, and two null contigs count as equal. Only the
    // last range is compared against the new one.
    if (last.contig == range.contig || (last.contig && range.contig && std::string_view(last.contig) == range.contig)) {
      // Touching counts as overlapping. With last [10,20) and equal tags, [20,25) extends it to
      // [10,25). [15,30) with other tags is pushed as [20,30), and [12,18) is dropped.
      if (last.end >= range.start) {
        if (last.end >= range.end) return;
        PhaseRange clipped = range;
        clipped.start = last.end;
        if (last.tags == clipped.tags) {
          last.end = clipped.end;
          return;
        }
        ranges.push_back(clipped);
        return;
      }
    }
  }
  ranges.push_back(range);
}

double qualWeight(uint8_t q) { return kQualWeight[q]; }

int baseCode(char base) {
  switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
  }
}

char baseLetter(int code) { return code >= 0 && code < 4 ? "ACGT"[code] : '\0'; }

}  // namespace phaser

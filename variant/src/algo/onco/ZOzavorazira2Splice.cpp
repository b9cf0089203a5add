// Given alleles spliced into the assembled haplotypes of a region, so that a
// given allele is scored on the haplotypes the reads support rather than on
// the reference alone.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/ZOzavorazira2.h"

namespace {

struct Spliced {
  std::string bases;
  Cigar cigar;
  GenomeLoc loc;
};

// Whether some assembled event at pos already is the allele.
bool represented(const std::vector<HaplotypeEvent>& events, uint32_t pos, const Rivozidiza::GivenAllele& g) {
  for (const HaplotypeEvent& e : events) {
    if (e.loc.start != int32_t(pos)) continue;
    switch (e.type) {
      case kEventSubstitution:
      case kEventInsertion:
        if (e.alleleLength == g.alt.length &&
            e.allele().compare(0, size_t(g.alt.length), g.alt.bases, size_t(g.alt.length)) == 0)
          return true;
        break;
      case kEventDeletion:
        if (e.loc.end - int32_t(pos) == g.ref.length) return true;
        break;
      case kEventSoftClip:
        return true;
    }
  }
  return false;
}

// The offset of pos in h's bases, or -1 when one of h's own events overlaps
// the allele (or ends right at it while the allele changes length).
int64_t offsetIn(const Haplotype& h, const std::vector<HaplotypeEvent>& events, uint32_t pos,
                 const Rivozidiza::GivenAllele& g) {
  if (h.loc.start > int32_t(pos) || int64_t(pos) + g.ref.length > h.loc.end) return -1;
  const int64_t p = int64_t(pos);
  int64_t o = p - h.loc.start;
  for (const HaplotypeEvent& e : events) {
    if (e.haplotype != &h) continue;
    if (e.loc.start >= p + g.ref.length) break;
    if (e.loc.end > p || (e.loc.end == p && g.alt.length != g.ref.length)) return -1;
    if (e.type == kEventInsertion) o += e.alleleLength - 1;
    if (e.type == kEventDeletion) o -= e.loc.end - e.loc.start - 1;
  }
  if (o < 0 || o + g.ref.length > int64_t(h.len)) return -1;
  return o;
}

// h's CIGAR with the allele's length change after the anchor at offset o;
// false when the anchor lies in an insertion or its operation ends before
// one base past the anchor (past the deleted bases for a deletion).
bool splicedCigar(const Cigar& cigar, int64_t o, int32_t refLength, int32_t altLength, Cigar& out) {
  const int64_t deleted = std::max(0, refLength - altLength);
  const uint32_t change = altLength > refLength ? CIGAR_I : CIGAR_D;
  const uint32_t changed = uint32_t(altLength > refLength ? altLength - refLength : refLength - altLength);
  out.clear();
  int64_t at = 0;  // in the haplotype's bases: every operation but D advances
  bool placed = false;
  for (uint32_t element : cigar) {
    const uint32_t op = Cigar::getOp(element), length = Cigar::getLength(element);
    if (placed || op == CIGAR_D || at + length <= o) {
      out.pushMerge(length, op);
      if (op != CIGAR_D) at += length;
      continue;
    }
    const int64_t rest = at + length - o - 1 - deleted;
    if (op == CIGAR_I || rest < 1) return false;
    out.pushMerge(uint32_t(o - at + 1), op);
    out.pushMerge(changed, change);
    out.pushMerge(uint32_t(rest), op);
    at += length;
    placed = true;
  }
  return placed;
}

}  // namespace

void spliceGivenAlleles(const Rivozidiza::GivenMap& given, int32_t maxMnpDistance, AssemblyResultSet& result) {
  const Haplotype* ref = result.referenceHaplotype;
  if (!ref || given.empty()) return;
  std::vector<HaplotypeEvent> events;
  for (const Haplotype* h : result.haplotypes)
    if (!h->isRef) h->getEvents(*ref, events, maxMnpDistance);

  std::vector<Spliced> spliced;
  const size_t hosts = std::min<size_t>(5, result.haplotypes.size());
  for (const auto& [pos, alleles] : given) {
    for (const Rivozidiza::GivenAllele& g : alleles) {
      if (g.alt.length <= 0 || represented(events, pos, g)) continue;
      for (size_t i = 0; i < hosts; ++i) {
        const Haplotype& h = *result.haplotypes[i];
        const int64_t o = offsetIn(h, events, pos, g);
        if (o < 0) continue;
        Spliced s;
        s.loc = h.loc;
        s.bases.assign(h.bases, size_t(o));
        s.bases.append(g.alt.bases, size_t(g.alt.length));
        s.bases.append(h.bases + o + g.ref.length, h.len - size_t(o + g.ref.length));
        if (g.alt.length == g.ref.length)
          s.cigar = h.cigar;
        else if (!splicedCigar(h.cigar, o, g.ref.length, g.alt.length, s.cigar))
          continue;
        auto same = std::find_if(spliced.begin(), spliced.end(), [&s](const Spliced& e) { return e.bases == s.bases; });
        if (same == spliced.end())
          spliced.push_back(std::move(s));
        else if (h.isRef)
          *same = std::move(s);
      }
    }
  }
  for (Spliced& s : spliced) {
    Haplotype h(s.bases.data(), s.bases.size(), s.loc, false);
    h.cigar = s.cigar;
    result.add(&h);
  }
}

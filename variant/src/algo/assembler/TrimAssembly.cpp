/*
 * Trims a local assembly to the stretch where its haplotypes differ. collectEvents gathers the
 * given events plus each haplotype's events against the reference haplotype. computeTrimRegions,
 * or trimAssemblyTN's own per-event padding, turns the events touching the active region into an
 * active region and an extended region. extendRivozidizAegion widens the extended region off
 * indels to give the haplotype region, and trimCigar cuts every haplotype's CIGAR and bases to it,
 * keeping equal cuts once and appending new owned haplotypes. With no event at all, every output
 * is left as passed.
 */
#include "algo/assembler/TrimAssembly.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "algo/assembler/CigarUtils.h"
#include "base/error.h"

namespace {

// Half-open overlap: an event [10,12) does not touch an active region [12,20), because 12 > 12
// fails.
bool touches(const HaplotypeEvent& e, const GenomeLoc& a) { return e.loc.start < a.end && e.loc.end > a.start; }

// The first call replaces the span outright, so the starting value only survives when no event is
// ever added.
void widen(GenomeLoc& span, int32_t start, int32_t end, bool first) {
  if (first) {
    span.start = start, span.end = end;
  } else {
    span.start = std::min(span.start, start), span.end = std::max(span.end, end);
  }
}

std::vector<HaplotypeEvent> collectEvents(const Haplotype* ref, const std::vector<Haplotype*>& haplotypes,
                                          const std::vector<HaplotypeEvent>& given) {
  // Checked before any dereference of ref, so every later helper may assume a reference haplotype.
  if (!ref) throw InvalidArgument(ERROR_MESSAGE("Trimming an assembly without its reference haplotype"));
  std::vector<HaplotypeEvent> events = given;
  for (const Haplotype* h : haplotypes) h->getEvents(*ref, events, 0);
  return events;
}

// How far padding may reach: maxExtension beyond the active region, never
// beyond the reference haplotype.
struct Bounds {
  int32_t start, end;
};
Bounds extensionBounds(const TrimParam& p, const GenomeLoc& a, const Haplotype* ref) {
  // Example: active [100,200), maxExtension 25, reference [90,300) gives start max(75,0,90)=90 and
  // end min(225,300)=225.
  return {std::max({a.start - p.maxExtension, 0, ref->loc.start}), std::min(a.end + p.maxExtension, ref->loc.end)};
}

// The mask of positions ref.start .. ref.end (inclusive) next to an indel or
// soft clip, and the walks that move a region off it.
class IndelMask {
 public:
  // The mask holds end_-start_+1 entries, one per position of the inclusive range; with maskIndels
  // off it stays all zero and walk never moves.
  IndelMask(const Haplotype* ref, const std::vector<HaplotypeEvent>& events, bool maskIndels)
      : start_(ref->loc.start), end_(ref->loc.end), mask_(static_cast<size_t>(end_ - start_) + 1, 0) {
    if (!maskIndels) return;
    for (const HaplotypeEvent& e : events) {
      if (e.type == kEventSubstitution) continue;
      // Marks one position before the event through its end, clipped to the reference; a deletion
      // [50,53) marks 49..53. The last reference position is never marked.
      for (int32_t p = std::max(e.loc.start - 1, start_); p < std::min(e.loc.end + 1, end_); ++p) mask_[p - start_] = 1;
    }
  }
  // Pushes the start left while it sits on a mask and the end right while it or the position
  // before it does. With 49..53 masked, an end of 50 walks to 55 and a start of 52 walks to 48.
  void walk(GenomeLoc& r) const {
    while (r.start > start_ && at(r.start)) --r.start;
    while (r.end < end_ && (at(r.end) || at(r.end - 1))) ++r.end;
  }

 private:
  // Positions outside the reference read as unmasked, which is what stops the walks at the edges.
  bool at(int32_t p) const { return p >= start_ && p <= end_ && mask_[p - start_]; }
  int32_t start_, end_;
  std::vector<uint8_t> mask_;
};

void finishTrim(const GenomeLoc& active, const GenomeLoc& extended, const GenomeLoc& haplotypeRegion,
                const Haplotype* ref, const std::vector<Haplotype*>& haplotypes, std::vector<Haplotype*>& out,
                FILE* debug) {
  // Only the cuts appended by this call are printed, and only when there are two or more.
  const size_t before = out.size();
  trimCigar(haplotypeRegion, haplotypes, out);
  if (!debug || out.size() - before < 2) return;
  std::fprintf(debug, "after trim :\n");
  std::fprintf(debug, "active region %s\n", active.toString().c_str());
  std::fprintf(debug, "extended active region %s\n", extended.toString().c_str());
  std::fprintf(debug, "haplotype region %s\n", haplotypeRegion.toString().c_str());
  const std::vector<Haplotype*> cut(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  printTrimmedHaplotypes(ref, cut, debug);
}

// The bases of the reference haplotype at genomic position p, or 0 outside it.
char refBase(const Haplotype* ref, int64_t p) {
  const int64_t k = p - ref->loc.start;
  // The 0 returned outside the reference ends the repeat scan in runLength.
  return k >= 0 && k < static_cast<int64_t>(ref->len) ? ref->bases[k] : 0;
}

// The padding of one indel or soft clip by the tandem repeat it sits in: the
// repeat unit of the longer allele's bases after the anchor, and how far each
// allele (continued by the reference after the event) repeats that unit.
int32_t repeatPad(const TrimParam& p, const HaplotypeEvent& e, const Haplotype* ref) {
  const int64_t refLength = e.loc.end - e.loc.start;
  std::string refAllele;
  for (int64_t k = 0; k < refLength; ++k) refAllele += refBase(ref, e.loc.start + k);
  const std::string alt = e.allele();
  // The longer allele defines the repeat; on equal length the alt allele is used.
  const std::string& s = static_cast<int64_t>(refAllele.size()) > static_cast<int64_t>(alt.size()) ? refAllele : alt;
  // Index 0 is the anchor base, so L counts only the bases after it.
  const int64_t L = static_cast<int64_t>(s.size()) - 1;
  if (L <= 0) return p.indelPadding;
  int64_t u = L;
  // Finds the smallest period q dividing L with which s[1..L] repeats; with none, the whole tail
  // is the unit. Example: s="TCACA", L=4; q=1 fails on C vs A, and q=2 holds, so u=2.
  for (int64_t q = 1; q <= L / 2; ++q) {
    if (L % q) continue;
    bool periodic = true;
    for (int64_t i = 0; i < L - q && periodic; ++i) periodic = s[1 + i] == s[1 + q + i];
    if (periodic) {
      u = q;
      break;
    }
  }
  // Counts the allele's bases after the anchor that follow the unit; only when the whole allele
  // follows it does the count go on into the reference from the event's end.
  auto runLength = [&](const std::string& allele) {
    int64_t n = 0;
    const int64_t own = static_cast<int64_t>(allele.size()) - 1;
    for (; n < own; ++n)
      if (allele[1 + n] != s[1 + n % u]) return n;
    // The whole allele continues the unit: so may the reference after it.
    for (int64_t pos = e.loc.end;; ++pos, ++n) {
      const char b = refBase(ref, pos);
      if (!b || b != s[1 + n % u]) return n;
    }
  };
  const int64_t D = runLength(refAllele), E = runLength(alt);
  // An allele that does not hold one full unit falls back to plain indel padding.
  if (D < u || E < u) return p.indelPadding;
  // Whole units only: u=2, D=5, E=3 gives max(4,2) plus repeatPadding.
  return static_cast<int32_t>(std::max(D - D % u, E - E % u) + p.repeatPadding);
}

}  // namespace

bool computeTrimRegions(const TrimParam& p, const GenomeLoc& a, int regionExtension, const Haplotype* ref,
                        const std::vector<Haplotype*>& haplotypes, const std::vector<HaplotypeEvent>& given,
                        GenomeLoc& outActive, GenomeLoc& outExtended, GenomeLoc& haplotypeRegion) {
  const std::vector<HaplotypeEvent> events = collectEvents(ref, haplotypes, given);
  // No event means false with every output untouched.
  if (events.empty()) return false;
  GenomeLoc span = a;
  bool first = true, hasIndel = false;
  for (const HaplotypeEvent& e : events) {
    // Only touching events widen the span; with none, the span stays the active region and SNP
    // padding applies.
    if (!touches(e, a)) continue;
    widen(span, e.loc.start, e.loc.end, first);
    first = false;
    hasIndel = hasIndel || e.type != kEventSubstitution;
  }
  const Bounds ext = extensionBounds(p, a, ref);
  span.start = std::max(span.start, ref->loc.start);
  span.end = std::min(span.end, ref->loc.end);
  const int32_t pad = hasIndel ? p.indelPadding : p.snpPadding;
  // The padded span always holds the span, even where the bounds would cut it.
  GenomeLoc padded;
  // Example: span [120,130), pad 20, ext.start 90 gives 100; the outer min keeps span.start even
  // when the bounds would cut past it.
  padded.start = std::min(std::max({span.start - pad, 0, ref->loc.start, ext.start}), span.start);
  padded.end = std::max(std::min({span.end + pad, ref->loc.end, ext.end}), span.end);

  GenomeLoc active = p.useVariantSpan ? span : padded;
  active.start = std::max(active.start, a.start);
  active.end = std::min(active.end, a.end);
  active.contigName = a.contigName;

  // The larger padding gap on either side, limited to [0, regionExtension]. For padded [100,150)
  // and active [120,130) it is 20.
  const int32_t margin =
      std::clamp(std::max(padded.end - active.end, active.start - padded.start), 0, std::max(regionExtension, 0));
  GenomeLoc extended{std::max({active.start - margin, 0, ref->loc.start}), std::min(active.end + margin, ref->loc.end),
                     a.contigName};
  // This call may widen extended in place before it is reported.
  extendRivozidizAegion(extended, haplotypeRegion, ref, haplotypes, events, p.maskIndels, p.widenByDeletions);
  outActive = active;
  outExtended = extended;
  return true;
}

void extendRivozidizAegion(GenomeLoc& x, GenomeLoc& h, const Haplotype* ref, const std::vector<Haplotype*>& haplotypes,
                           const std::vector<HaplotypeEvent>& events, bool maskIndels, bool widenByDeletions) {
  // With both options off, the haplotype region is just the extended region.
  if (!maskIndels && !widenByDeletions) {
    h = x;
    return;
  }
  const IndelMask mask(ref, events, maskIndels);
  // The caller's extended region receives the walked value, not the one passed in.
  mask.walk(x);
  h = x;
  if (!widenByDeletions) return;
  // The largest total deletion overlap of any single haplotype. It starts at 0, so a negative
  // total never shrinks the region.
  int64_t w = 0;
  std::vector<HaplotypeEvent> own;
  for (const Haplotype* hap : haplotypes) {
    own.clear();
    hap->getEvents(*ref, own, 0);
    // A deletion that misses the region takes away from the overlap.
    int64_t overlap = 0;
    for (const HaplotypeEvent& e : own)
      if (e.type == kEventDeletion) overlap += std::min(e.loc.end, h.end) - std::max(e.loc.start, h.start);
    w = std::max(w, overlap);
  }
  h.start = static_cast<int32_t>(std::max<int64_t>(h.start - w, ref->loc.start));
  h.end = static_cast<int32_t>(std::min<int64_t>(h.end + w, ref->loc.end));
  // Walked again so the widened edges do not stop inside an indel.
  mask.walk(h);
}

void trimCigar(const GenomeLoc& region, const std::vector<Haplotype*>& haplotypes, std::vector<Haplotype*>& out) {
  struct Owned {
    std::unique_ptr<Haplotype> h;
  };
  // The set orders and merges cuts by SameBasesLess, so haplotypes that cut to the same bases
  // yield one output.
  auto less = [](const Owned& a, const Owned& b) { return AssemblyResultSet::SameBasesLess()(a.h.get(), b.h.get()); };
  std::set<Owned, decltype(less)> cuts(less);
  for (const Haplotype* h : haplotypes) {
    // The cut covers the overlap [f,e) of the region and the haplotype; no overlap skips the
    // haplotype.
    const int32_t f = std::max(region.start, h->loc.start), e = std::min(region.end, h->loc.end);
    if (f >= e) continue;
    const int64_t refStart = f - h->loc.start, refEnd = e - h->loc.start;
    int64_t refPos = 0, readPos = 0, alnStart = -1, alnEnd = -1;
    Cigar cut;
    for (size_t i = 0; i < h->cigar.size(); ++i) {
      const uint32_t op = Cigar::getOp(h->cigar[i]);
      const int64_t length = Cigar::getLength(h->cigar[i]);
      // Stops once past the region's reference end; a soft clip exactly at the end is still taken
      // as a trailing clip.
      if (refPos > refEnd || (refPos == refEnd && op != CIGAR_S)) break;
      bool done = false;
      switch (op) {
        case CIGAR_M:
        case CIGAR_D:
        case CIGAR_EQ:
        case CIGAR_X: {
          const bool deletion = op == CIGAR_D;
          const int64_t elementEnd = refPos + length;
          if (elementEnd > refStart) {
            // Keeps the part of a reference-consuming element inside [refStart, refEnd). Example:
            // M10 at refPos 5 with [8,12) gives cutLeft 3, cutRight 3, keep 4, alnStart readPos+3,
            // alnEnd readPos+7.
            const int64_t cutLeft = std::max<int64_t>(refStart - refPos, 0);
            const int64_t cutRight = std::max<int64_t>(elementEnd - refEnd, 0);
            const int64_t keep = length - cutLeft - cutRight;
            if (keep > 0) cut.pushMerge(static_cast<uint32_t>(keep), op);
            // A deletion consumes no read bases, so a bound set at one adds no offset.
            if (alnStart == -1 && refPos + cutLeft == refStart) alnStart = readPos + (deletion ? 0 : cutLeft);
            if (elementEnd - cutRight == refEnd) alnEnd = readPos + (deletion ? 0 : length - cutRight);
          }
          if (!deletion) readPos += length;
          refPos = elementEnd;
          break;
        }
        case CIGAR_I:
          // An insertion is kept once the cut has begun; one lying exactly at refEnd is never
          // reached because of the break above.
          if (refPos >= refStart) cut.push_back(h->cigar[i]);
          readPos += length;
          break;
        case CIGAR_S:
          // A leading soft clip is kept only when the cut starts at the haplotype's first
          // reference base.
          if (i == 0) {
            if (refStart == 0) {
              cut.push_back(h->cigar[i]);
              alnStart = 0;
            }
          } else {
            // A trailing soft clip ends the cut, and its bases count toward alnEnd.
            cut.push_back(h->cigar[i]);
            alnEnd = readPos + length;
            done = true;
          }
          readPos += length;
          break;
        default:
          throw RuntimeError(ERROR_MESSAGE("Haplotype CIGAR %s holds an operator other than M, I, D, S, = and X",
                                           cigarToString(h->cigar).c_str()));
      }
      if (done) break;
    }
    if (alnStart < 0 || alnEnd < 0 || alnEnd < alnStart || alnEnd > static_cast<int64_t>(h->len))
      throw RuntimeError(ERROR_MESSAGE("Haplotype CIGAR %s does not cover %s: the cut has no alignment bounds",
                                       cigarToString(h->cigar).c_str(), h->loc.toString().c_str()));
    auto indel = [](uint32_t element) {
      const uint32_t op = Cigar::getOp(element);
      return op == CIGAR_I || op == CIGAR_D;
    };
    // A cut starting or ending in an insertion or deletion is dropped, as is one with no elements.
    if (cut.empty() || indel(cut.front()) || indel(cut.back())) continue;
    auto t = std::make_unique<Haplotype>();
    const size_t n = static_cast<size_t>(alnEnd - alnStart);
    // One extra byte holds the terminating NUL; the new haplotype frees its own bases.
    t->bases = static_cast<char*>(std::malloc(n + 1));
    if (!t->bases) throw RuntimeError(ERROR_MESSAGE("Out of memory cutting a haplotype of %zu bases", n));
    t->ownsBases = true;
    std::memcpy(t->bases, h->bases + alnStart, n);
    t->bases[n] = '\0';
    t->len = n;
    t->loc = {f, e, region.contigName};
    t->isRef = h->isRef;
    t->score = h->score;
    t->cigar = std::move(cut);
    cuts.insert(Owned{std::move(t)});  // an equal cut already there keeps its place; this one is freed
  }
  out.reserve(out.size() + cuts.size());
  for (auto it = cuts.begin(); it != cuts.end();) {
    // Extracting each node releases ownership without copying, leaving the set empty.
    auto node = cuts.extract(it++);
    out.push_back(node.value().h.release());
  }
}

void trimAssembly(const TrimParam& p, const GenomeLoc& a, int regionExtension, const Haplotype* ref,
                  const std::vector<Haplotype*>& haplotypes, const std::vector<HaplotypeEvent>& given,
                  GenomeLoc& outActive, GenomeLoc& outExtended, std::vector<Haplotype*>& out, FILE* debug) {
  // Outputs are written only when the regions could be computed.
  GenomeLoc active{}, extended{}, region{};
  if (!computeTrimRegions(p, a, regionExtension, ref, haplotypes, given, active, extended, region)) return;
  outActive = active;
  outExtended = extended;
  finishTrim(active, extended, region, ref, haplotypes, out, debug);
}

void trimAssemblyTN(const TrimParam& p, const GenomeLoc& a, const Haplotype* ref,
                    const std::vector<Haplotype*>& haplotypes, const std::vector<HaplotypeEvent>& given,
                    GenomeLoc& outActive, GenomeLoc& outExtended, std::vector<Haplotype*>& out, FILE* debug) {
  const std::vector<HaplotypeEvent> events = collectEvents(ref, haplotypes, given);
  if (events.empty()) return;
  GenomeLoc span = a, padded = a;
  bool first = true;
  for (const HaplotypeEvent& e : events) {
    if (!touches(e, a)) continue;
    // Each touching event gets its own padding: SNP padding for substitutions, repeatPad for
    // indels and soft clips.
    const int32_t pad = e.type == kEventSubstitution ? p.snpPadding : repeatPad(p, e, ref);
    widen(span, e.loc.start, e.loc.end, first);
    widen(padded, e.loc.start - pad, e.loc.end + pad, first);
    first = false;
  }
  const Bounds ext = extensionBounds(p, a, ref);
  GenomeLoc active{std::max(span.start, a.start), std::min(span.end, a.end), a.contigName};
  // Unlike computeTrimRegions, there is no regionExtension margin; the padded union is only
  // clipped to the extension bounds.
  GenomeLoc extended{std::max(padded.start, ext.start), std::min(padded.end, ext.end), a.contigName};
  GenomeLoc region{};
  extendRivozidizAegion(extended, region, ref, haplotypes, events, p.maskIndels, p.widenByDeletions);
  outActive = active;
  outExtended = extended;
  finishTrim(active, extended, region, ref, haplotypes, out, debug);
}

// Reference haplotypes are printed first under their own label, then every haplotype by index, the
// reference ones again.
void printTrimmedHaplotypes(const Haplotype* ref, const std::vector<Haplotype*>& haplotypes, FILE* f) {
  for (const Haplotype* h : haplotypes) {
    if (!h->isRef) continue;
    std::fputs("refHaplotype : ", f);
    h->printWithEvents(f, *ref, false);
    std::fputs("\n", f);
  }
  for (size_t i = 0; i < haplotypes.size(); ++i) {
    std::fprintf(f, "%zu : ", i);
    haplotypes[i]->printWithEvents(f, *ref, false);
    std::fputs("\n", f);
  }
}

/*
 * Builds haplotypes' text forms, lists their variant events against a reference haplotype, orders
 * them, keeps a set of distinct copies, and cuts reads into stretches for assembly. getEvents
 * walks the CIGAR with one cursor in the reference haplotype's bases and one in its own. It
 * reports substitutions, insertions, deletions and edge soft clips in genome coordinates, and
 * printWithEvents prints them. AssemblyResultSet owns malloc'd copies keyed by their bases and
 * deletes them with itself.
 */
#include "algo/assembler/Haplotype.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/CigarUtils.h"
#include "base/error.h"

std::string GenomeLoc::toString() const {
  // The 0-based exclusive end is already the 1-based inclusive end, so start 99 and end 105 print
  // as contig:100-105.
  if (!contigName) throw InvalidArgument(ERROR_MESSAGE("Genomic location %d-%d without a contig name", start + 1, end));
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s:%d-%d", contigName, start + 1, end);
  return buf;
}

Haplotype::~Haplotype() {
  // Only bases that came from malloc are freed (ownsBases, as AssemblyResultSet::add sets);
  // borrowed buffers stay with their owner.
  if (ownsBases) std::free(bases);
}

std::string Haplotype::toString(bool withScore) const {
  std::string s = "bases=";
  s.append(bases, len);
  char buf[2048];
  // The score is shown in thousandths, rounded: 0.1234 prints 123, and without withScore it prints
  // 0.
  std::snprintf(buf, sizeof buf, ",len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", len, loc.toString().c_str(),
                isRef ? 't' : 'f', withScore ? static_cast<int>(std::lround(score * 1000)) : 0,
                cigarToString(cigar).c_str());
  return s + buf;
}

namespace {

// A base is valid when its BASE_INDEX entry is 0 to 3; events touching any other symbol are not
// reported.
bool validBase(char b) { return BASE_INDEX[static_cast<uint8_t>(b)] <= 3; }

bool allValid(const char* s, int64_t n) {
  for (int64_t k = 0; k < n; ++k)
    if (!validBase(s[k])) return false;
  return true;
}

}  // namespace

// Every base read is bounds-checked against both haplotypes: an event whose
// anchor or bases lie outside them is not reported.
void Haplotype::getEvents(const Haplotype& ref, std::vector<HaplotypeEvent>& out, int d) const {
  const int64_t refLen = static_cast<int64_t>(ref.len), hapLen = static_cast<int64_t>(len);
  // r indexes the reference haplotype's bases, since this haplotype may start inside its window,
  // and h indexes this haplotype's bases; E turns r back into a genome position.
  int64_t r = static_cast<int64_t>(loc.start) - ref.loc.start, h = 0;
  const int64_t E = ref.loc.start;
  auto refIn = [&](int64_t from, int64_t n) { return from >= 0 && n >= 0 && from + n <= refLen; };
  auto hapIn = [&](int64_t from, int64_t n) { return from >= 0 && n >= 0 && from + n <= hapLen; };
  auto add = [&](int32_t type, int64_t start, int64_t end, int64_t offset, int64_t length) {
    HaplotypeEvent e;
    e.type = type;
    e.loc = {static_cast<int32_t>(E + start), static_cast<int32_t>(E + end), ref.loc.contigName};
    e.haplotype = this;
    e.alleleOffset = static_cast<int32_t>(offset);
    e.alleleLength = static_cast<int32_t>(length);
    out.push_back(e);
  };
  const size_t n = cigar.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t op = Cigar::getOp(cigar[i]);
    const int64_t L = Cigar::getLength(cigar[i]);
    switch (op) {
      case CIGAR_M:
      case CIGAR_EQ:
      case CIGAR_X: {
        auto mismatch = [&](int64_t j) {
          return refIn(r + j, 1) && hapIn(h + j, 1) && ref.bases[r + j] != bases[h + j] && validBase(ref.bases[r + j]) &&
                 validBase(bases[h + j]);
        };
        if (d <= 0) {
          for (int64_t j = 0; j < L; ++j)
            if (mismatch(j)) add(kEventSubstitution, r + j, r + j + 1, h + j, 1);
        } else {
          // m is the first and l the last mismatch of the open group, which closes once d
          // positions pass without a mismatch, or at the block end. With d = 1 and mismatches at
          // 2, 3 and 5, positions 2-3 become one event (at j = 4) and 5 another.
          int64_t m = -1, l = 0;
          for (int64_t j = 0; j < L; ++j) {
            if (mismatch(j)) {
              l = j;
              if (m < 0) m = j;
            }
            if (m >= 0 && (j == l + d || j == L - 1)) {
              add(kEventSubstitution, r + m, r + l + 1, h + m, l - m + 1);
              m = -1;
            }
          }
        }
        // Both cursors advance by the whole block whatever was reported, so later elements stay
        // aligned.
        r += L, h += L;
        break;
      }
      // An insertion of L bases at h gives the allele bases[h-1, h+L), anchor plus inserted bases,
      // over the single reference base r-1; as first or last element it is not reported.
      case CIGAR_I:
        // The anchor is the base before the insertion on both sequences.
        if (i != 0 && i != n - 1 && r > 0 && h > 0 && refIn(r - 1, 1) && validBase(ref.bases[r - 1]) &&
            hapIn(h, L) && allValid(bases + h, L))
          add(kEventInsertion, r - 1, r, h - 1, L + 1);
        h += L;
        break;
      case CIGAR_D:
        // The event spans the anchor and the L deleted reference bases, [r-1, r+L), with the
        // haplotype's anchor base as allele: r = 10 and L = 3 give [9, 13).
        if (r > 0 && h > 0 && refIn(r - 1, L + 1) && allValid(ref.bases + r - 1, L + 1) && hapIn(h - 1, 1))
          add(kEventDeletion, r - 1, r + L, h - 1, 1);
        r += L;
        break;
      case CIGAR_S: {
        if (i != 0 && i != n - 1)
          throw InvalidArgument(ERROR_MESSAGE("Soft clip inside the haplotype CIGAR %s", cigarToString(cigar).c_str()));
        // A leading clip is anchored on the first aligned base after it, a
        // trailing one on the last aligned base before it.
        const int64_t a = i == 0 ? 0 : 1;
        // With a = 0 the allele is the clipped bases plus the first aligned one, hap[h, h+L+1);
        // with a = 1 it is the last aligned base plus the clipped ones, hap[h-1, h+L). Only the
        // clipped bases are checked for validity.
        if (refIn(r - a, 1) && validBase(ref.bases[r - a]) && hapIn(h - a, L + 1) &&
            allValid(bases + h, L))
          add(kEventSoftClip, r - a, r - a + 1, h - a, L + 1);
        h += L;
        break;
      }
      default:
        // Any other operation only moves the cursors by what it consumes.
        if (Cigar::consumesReference(op)) r += L;
        if (Cigar::consumesQuery(op)) h += L;
        break;
    }
  }
}

void Haplotype::printWithEvents(FILE* f, const Haplotype& ref, bool withScore) const {
  std::vector<HaplotypeEvent> events;
  // A distance of 0 lists every mismatching base as its own substitution.
  getEvents(ref, events, 0);
  std::fprintf(f, "%s,events=EventMap{", toString(withScore).c_str());
  for (const HaplotypeEvent& e : events) std::fprintf(f, "%s/%s,", e.loc.toString().c_str(), e.allele().c_str());
  std::fputs("}", f);
}

bool HaplotypeOrder::operator()(const Haplotype* a, const Haplotype* b) const {
  if (a == b) return false;
  if (a->isRef) return true;
  if (b->isRef) return false;
  // Scores compare in millionths, truncated and clamped to int32: 0.1234567 and 0.1234561 both
  // give 123456 and tie, so length and bases decide.
  auto key = [](double s) {
    double k = std::trunc(s * 1000000.0);
    return k >= 2147483647.0 ? INT32_MAX : k <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(k);
  };
  const int32_t ka = key(a->score), kb = key(b->score);
  if (ka != kb) return ka > kb;
  if (a->len != b->len) return a->len < b->len;
  return a->bases != b->bases && std::strncmp(a->bases, b->bases, a->len) < 0;
}

bool AssemblyResultSet::SameBasesLess::operator()(const Haplotype* a, const Haplotype* b) const {
  // Ordering by length, then raw bytes, makes the set treat equal bases as duplicates whatever
  // their location, score or CIGAR.
  if (a->len != b->len) return a->len < b->len;
  return std::memcmp(a->bases, b->bases, a->len) < 0;
}

AssemblyResultSet::~AssemblyResultSet() {
  for (Haplotype* h : haplotypes) delete h;
}

bool AssemblyResultSet::add(const Haplotype* h) {
  if (!h) throw InvalidArgument(ERROR_MESSAGE("Adding a null haplotype to an assembly result set"));
  // A haplotype whose bases are already present is rejected before anything is copied.
  if (haplotypeSet.count(const_cast<Haplotype*>(h))) return false;
  auto* copy = new Haplotype();
  // The copy gets its own NUL-terminated buffer so the set outlives the source, and ownsBases lets
  // the destructor free it.
  copy->bases = static_cast<char*>(std::malloc(h->len + 1));
  std::memcpy(copy->bases, h->bases, h->len);
  copy->bases[h->len] = '\0';
  copy->ownsBases = true;
  copy->len = h->len;
  copy->isRef = h->isRef;
  copy->loc = h->loc;
  copy->score = h->score;
  copy->cigar = h->cigar;
  haplotypeSet.insert(copy);
  haplotypes.push_back(copy);
  // Only the first reference added is recorded; later references are stored without replacing it.
  if (copy->isRef && !referenceHaplotype) referenceHaplotype = copy;
  return true;
}

void AssemblySequences::addReadStretches(const char* sampleName, const char* readName, const char* bases, int32_t begin,
                                         int32_t end, const int8_t* qualities) {
  int32_t runStart = -1;
  // i runs one past end, where no base is usable, to close the last run. With begin 10, end 20,
  // minStretchLength 3 and an N at 14, runs 10-13 and 15-19 become entries [0, 4) and [5, 10) over
  // bases + begin.
  for (int32_t i = begin; i <= end; ++i) {
    const bool usable = i < end && bases[i] != 'N' && qualities[i - begin] >= static_cast<int32_t>(minBaseQual);
    if (usable) {
      if (runStart < 0) runStart = i;
      continue;
    }
    if (runStart >= 0 && i - runStart >= minStretchLength) {
      const int32_t length = i - runStart;
      entries.push_back({sampleName, readName, bases + begin, runStart - begin, i - begin, 1, false});
      maxLength = std::max(maxLength, length);
      totalLength += length;
      ++count;
    }
    runStart = -1;
  }
}

#include "algo/assembler/CigarUtils.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/error.h"

namespace {

using SMITHWATERMAN::SWResult;

// Upper-case A, C, G and T only.  On such bases, and on the N padding, every
// engine scores as the reference engine and so gives its alignment (engines
// fold lower case and read any other code as N on one side only).
bool plainBases(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    switch (s[i]) {
      case 'A':
      case 'C':
      case 'G':
      case 'T':
        break;
      default:
        return false;
    }
  return true;
}

bool usable(const SWResult& r, const Cigar& cigar) {
  if (r.offset > 0) return false;
  for (uint32_t e : cigar)
    if (Cigar::getOp(e) == CIGAR_S) return false;
  return true;
}

// Trims the padding off a usable alignment, covers the whole window and
// left-aligns.
void finishHaplotypeCigar(Cigar& out, const char* ref, size_t refLen, const char* alt, size_t altLen) {
  trimCigar(out, SW_PADDING_LENGTH, SW_PADDING_LENGTH + static_cast<int>(altLen));
  const int64_t covered = out.getReferenceLength();
  if (covered < static_cast<int64_t>(refLen)) out.pushMerge(static_cast<uint32_t>(refLen - covered), CIGAR_D);
  leftAlignCigarSequentially(out, ref, refLen, alt, altLen, 0, 0, out, false);
}

std::string padded(const char* s, size_t n) {
  std::string p;
  p.reserve(n + 2 * SW_PADDING_LENGTH);
  p.append(SW_PADDING).append(s, n).append(SW_PADDING);
  return p;
}

}  // namespace

const SMITHWATERMAN::SWParameters ASSEMBLER_SW_PARAMETERS(200, -150, -260, -11);

void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, size_t refLen, const char* read, size_t readLen,
                                int refIndex, int readIndex, Cigar& result, bool requireReferenceMatch) {
  Cigar out, pending;
  auto flush = [&] {
    for (uint32_t e : pending) out.pushMerge(Cigar::getLength(e), Cigar::getOp(e));
    refIndex += static_cast<int>(pending.getReferenceLength());
    readIndex += static_cast<int>(pending.getReadLength());
    pending.clear();
  };
  for (uint32_t e : cigar) {
    const uint32_t op = Cigar::getOp(e);
    pending.pushMerge(Cigar::getLength(e), op);
    if (op != CIGAR_I && op != CIGAR_D) continue;
    if (pending.size() == 2 && Cigar::getOp(pending[0]) == CIGAR_M && Cigar::getLength(pending[0]) >= 1) {
      const int64_t n = Cigar::getLength(pending[0]), k = Cigar::getLength(pending[1]);
      int64_t s = 0;
      // Slide the indel left while the base leaving its right end equals the
      // one entering at its left (bounds-checked: lengths are trusted only
      // as far as the sequences go).
      for (; s < n; ++s) {
        const int64_t at = n - 1 - s;
        if (op == CIGAR_D) {
          const int64_t a = refIndex + at, b = a + k;
          if (a < 0 || b >= static_cast<int64_t>(refLen) || ref[a] != ref[b]) break;
        } else {
          const int64_t a = readIndex + at, b = a + k;
          if (a < 0 || b >= static_cast<int64_t>(readLen) || read[a] != read[b]) break;
          if (requireReferenceMatch) {
            const int64_t rr = refIndex + at;
            if (rr < 0 || rr >= static_cast<int64_t>(refLen) || read[a] != ref[rr]) break;
          }
        }
      }
      if (s > 0) {
        Cigar moved;
        moved.pushMerge(static_cast<uint32_t>(n - s), CIGAR_M);
        moved.pushMerge(static_cast<uint32_t>(k), op);
        moved.pushMerge(static_cast<uint32_t>(s), CIGAR_M);
        pending = moved;
      }
    }
    flush();
  }
  flush();
  if (out.getReferenceLength() != cigar.getReferenceLength())
    throw RuntimeError(ERROR_MESSAGE("Left alignment changed the reference length of CIGAR %s", cigarToString(cigar).c_str()));
  result = out;
}

void trimCigar(Cigar& cigar, int start, int end) {
  Cigar kept;
  int64_t p = 0;
  for (uint32_t e : cigar) {
    const uint32_t op = Cigar::getOp(e);
    const int64_t L = Cigar::getLength(e);
    if (p >= end && op != CIGAR_D) break;
    switch (op) {
      case CIGAR_M:
      case CIGAR_I:
      case CIGAR_S:
      case CIGAR_EQ:
      case CIGAR_X: {
        const int64_t keep = std::min<int64_t>(p + L, end) - std::max<int64_t>(p, start);
        if (keep > 0) kept.pushMerge(static_cast<uint32_t>(keep), op);
        p += L;
        break;
      }
      case CIGAR_D:
        if (p >= start && L > 0) kept.pushMerge(static_cast<uint32_t>(L), CIGAR_D);
        break;
      default:
        throw InvalidArgument(ERROR_MESSAGE("Cannot trim CIGAR %s: operator %u", cigarToString(cigar).c_str(), op));
    }
  }
  cigar = kept;
}

namespace {

enum class AnchoredOutcome { Done, Failed, Whole };

// The alignment of a haplotype's middle between the parts it shares exactly
// with the reference at either end.  Whole: it holds more than one event,
// which only the alignment of the whole padded pair places as required.
AnchoredOutcome anchoredHaplotypeCigar(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out) {
  using namespace SMITHWATERMAN;
  const std::string pref = padded(ref, refLen), palt = padded(alt, altLen);
  SWAlignOptions options;
  options.mode = SW_CLIP_ENDS;
  // The marked aligner's marks only serve a fallback, and there is none
  // here: when both sequences hold plain bases only, the thread's (vector)
  // engine gives the same alignment several times faster.
  const uint8_t marked = plainBases(ref, refLen) && plainBases(alt, altLen) ? 0 : 1;
  options.markedSelector[0] = options.markedSelector[1] = options.markedSelector[2] = marked;
  options.fallback = 0;
  options.trimPrefix = 1;
  SWResult r(&out);
  align(options, r, pref.data(), static_cast<int32_t>(pref.size()), palt.data(), static_cast<int32_t>(palt.size()),
        ASSEMBLER_SW_PARAMETERS);
  if (!usable(r, out)) return AnchoredOutcome::Failed;
  return out.size() > 3 ? AnchoredOutcome::Whole : AnchoredOutcome::Done;
}

// The alignments of the whole padded pairs of the entries `order` (sorted in
// place) through one kept reference.  Each comes out as a plain alignment of
// its pair would; neighbours in sorted order share prefixes, which the kept
// reference's engine reuses, and the hint tells where the next one's shared
// suffix starts.
void alignWholePairs(std::vector<Cigar>& out, const char* ref, size_t refLen,
                     const std::vector<std::pair<const char*, size_t>>& alts, std::vector<size_t>& order) {
  using namespace SMITHWATERMAN;
  if (order.empty()) return;
  size_t longest = 0;
  for (size_t i : order) longest = std::max(longest, alts[i].second);
  const std::string pref = padded(ref, refLen);
  SWMultipleAlignment multiple(SW_CLIP_ENDS);
  multiple.setReference(pref.data(), static_cast<int32_t>(pref.size()),
                        static_cast<int32_t>(longest + 2 * SW_PADDING_LENGTH), ASSEMBLER_SW_PARAMETERS);
  auto less = [&](size_t x, size_t y) {
    const size_t m = std::min(alts[x].second, alts[y].second);
    const int c = std::memcmp(alts[x].first, alts[y].first, m);
    return c != 0 ? c < 0 : alts[x].second < alts[y].second;
  };
  std::sort(order.begin(), order.end(), less);
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t index = order[k];
    const char* A = alts[index].first;
    const size_t a = alts[index].second;
    int32_t hint = -1;
    if (k + 1 < order.size()) {
      const char* B = alts[order[k + 1]].first;
      const size_t b = alts[order[k + 1]].second;
      const size_t m = std::min(a, b);
      size_t p = m == 0 ? a : a - m;
      for (size_t t = 0; t < m; ++t)
        if (A[a - 1 - t] != B[b - 1 - t]) {
          p = a - 1 - t;
          break;
        }
      hint = static_cast<int32_t>(p) + SW_PADDING_LENGTH + 1;
    }
    const std::string palt = padded(A, a);
    Cigar& cigar = out[index];
    cigar.clear();
    SWResult r(&cigar);
    multiple.alignToReference(palt.data(), static_cast<int32_t>(palt.size()), r, hint);
    if (!usable(r, cigar)) {
      cigar.clear();
      continue;
    }
    finishHaplotypeCigar(cigar, ref, refLen, A, a);
  }
}

// The cheap first pass of a haplotype's CIGAR: finished when the anchored
// alignment settles it (or the haplotype is empty), empty when it fails, and
// Whole when only the alignment of the whole padded pair will do.
AnchoredOutcome firstPassHaplotypeCigar(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out) {
  out.clear();
  if (altLen == 0) {
    out.pushMerge(static_cast<uint32_t>(refLen), CIGAR_D);
    return AnchoredOutcome::Done;
  }
  const AnchoredOutcome outcome = anchoredHaplotypeCigar(ref, refLen, alt, altLen, out);
  if (outcome == AnchoredOutcome::Done) finishHaplotypeCigar(out, ref, refLen, alt, altLen);
  if (outcome == AnchoredOutcome::Failed) out.clear();
  return outcome;
}

}  // namespace

bool cigarForHaplotype(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out) {
  using namespace SMITHWATERMAN;
  const AnchoredOutcome first = firstPassHaplotypeCigar(ref, refLen, alt, altLen, out);
  if (first != AnchoredOutcome::Whole) return first == AnchoredOutcome::Done;
  const std::string pref = padded(ref, refLen), palt = padded(alt, altLen);
  out.clear();
  SWResult again(&out);
  SWPairwiseAlignment(SW_CLIP_ENDS)
      .align(again, pref.data(), static_cast<int32_t>(pref.size()), palt.data(), static_cast<int32_t>(palt.size()),
             ASSEMBLER_SW_PARAMETERS);
  if (!usable(again, out)) return false;
  finishHaplotypeCigar(out, ref, refLen, alt, altLen);
  return true;
}

void cigarsForHaplotypes(std::vector<Cigar>& out, const char* ref, size_t refLen,
                         const std::vector<std::pair<const char*, size_t>>& alts, HaplotypeCigarMemo* memo) {
  out.assign(alts.size(), Cigar());
  // The route depends on the whole batch's size, not on how many entries are
  // left to align.
  const bool few = alts.size() < 16;
  std::unordered_map<std::string, Cigar>* known = memo ? (few ? &memo->few : &memo->many) : nullptr;
  auto key = [&](size_t i) { return std::string(alts[i].first, alts[i].second); };
  std::vector<size_t> todo;
  todo.reserve(alts.size());
  for (size_t i = 0; i < alts.size(); ++i) {
    if (known) {
      const auto it = known->find(key(i));
      if (it != known->end()) {
        out[i] = it->second;
        continue;
      }
    }
    todo.push_back(i);
  }
  if (!few) {
    alignWholePairs(out, ref, refLen, alts, todo);
    if (known)
      for (size_t i : todo) known->emplace(key(i), out[i]);
    return;
  }
  // One by one as cigarForHaplotype, except that the entries needing their
  // whole pair aligned go together through one kept reference at the end,
  // and take the large batches' alignment when it is known: both are the
  // plain alignment of the whole padded pair.
  std::vector<size_t> whole;
  for (size_t i : todo) {
    if (firstPassHaplotypeCigar(ref, refLen, alts[i].first, alts[i].second, out[i]) != AnchoredOutcome::Whole)
      continue;
    if (memo) {
      const auto it = memo->many.find(key(i));
      if (it != memo->many.end()) {
        out[i] = it->second;
        continue;
      }
    }
    whole.push_back(i);
  }
  alignWholePairs(out, ref, refLen, alts, whole);
  if (memo) {
    for (size_t i : whole) memo->many.emplace(key(i), out[i]);
    for (size_t i : todo) memo->few.emplace(key(i), out[i]);
  }
}

int composeCigars(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int offset) {
  enum Kind { kMatch, kInsert, kDelete, kOther };
  auto kind = [](uint32_t op) {
    switch (op) {
      case CIGAR_M:
      case CIGAR_EQ:
      case CIGAR_X:
        return kMatch;
      case CIGAR_I:
      case CIGAR_S:
        return kInsert;
      case CIGAR_D:
        return kDelete;
      default:
        return kOther;
    }
  };
  int64_t r = 0, q = 0;
  size_t hi = 0;
  uint32_t hOp = 0;
  int64_t hLen = 0;
  bool found = false;
  for (; hi < hapToRef.size(); ++hi) {
    const uint32_t op = Cigar::getOp(hapToRef[hi]);
    const int64_t L = Cigar::getLength(hapToRef[hi]);
    if (Cigar::consumesReference(op)) r += L;
    if (Cigar::consumesQuery(op)) {
      q += L;
      if (q > offset) {
        const int64_t d = q - offset;
        if (Cigar::consumesReference(op)) r -= d;
        hOp = op, hLen = d, found = true;
        break;
      }
    }
  }
  if (!found) {
    out.insert(out.end(), readToHap.begin(), readToHap.end());
    return static_cast<int>(r + offset - q);
  }
  if (readToHap.empty()) return static_cast<int>(r);
  // The read never begins with a deletion: one at the start moves the start.
  auto push = [&](int64_t len, uint32_t op) {
    if (len <= 0) return;
    if (op == CIGAR_D && out.empty()) r += len;
    else out.pushMerge(static_cast<uint32_t>(len), op);
  };
  size_t ri = 0;
  uint32_t rOp = Cigar::getOp(readToHap[0]);
  int64_t rLen = Cigar::getLength(readToHap[0]);
  for (;;) {
    const Kind rk = kind(rOp), hk = kind(hOp);
    if (rk == kInsert) {
      push(rLen, rOp);
      rLen = 0;
    } else if (rk == kOther) {
      rLen = 0;
    } else if (hk == kDelete) {
      push(hLen, CIGAR_D);
      hLen = 0;
    } else if (hk == kOther) {
      hLen = 0;
    } else {
      const int64_t n = std::min(rLen, hLen);
      if (rk == kMatch) push(n, hk == kMatch ? CIGAR_M : CIGAR_I);
      else if (hk == kMatch) push(n, CIGAR_D);
      rLen -= n, hLen -= n;
    }
    if (rLen == 0) {
      if (++ri == readToHap.size()) return static_cast<int>(r);
      rOp = Cigar::getOp(readToHap[ri]);
      rLen = Cigar::getLength(readToHap[ri]);
    }
    if (hLen == 0) {
      if (++hi == hapToRef.size()) {
        push(rLen, rOp);
        for (++ri; ri < readToHap.size(); ++ri) push(Cigar::getLength(readToHap[ri]), Cigar::getOp(readToHap[ri]));
        return static_cast<int>(r);
      }
      hOp = Cigar::getOp(hapToRef[hi]);
      hLen = Cigar::getLength(hapToRef[hi]);
    }
  }
}

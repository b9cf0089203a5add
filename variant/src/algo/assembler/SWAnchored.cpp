/*
 * Aligns ref to alt by peeling off their exact common prefix and, when anchored, suffix, aligning
 * only the middle. Where the shortcut does not apply it hands the whole pair to the engine
 * create() returns. The options choose the mode, whether the prefix is shortened by the length
 * difference, and which engine aligns the middle. They also choose whether a result with
 * secondMarkFlag, tieFlag or junctionFlag is redone by the engine. junctionFlag marks an indel at
 * an exact block that could shift into it.
 */
#include <algorithm>
#include <cstring>

#include "algo/assembler/SWEngines.h"
#include "base/error.h"

namespace SMITHWATERMAN {

namespace {

// A reference starting with these ten N counts as padded, which turns on suffix anchoring in the
// modes other than SW_GLOBAL_ALT.
constexpr char kPadding[] = "NNNNNNNNNN";
constexpr int32_t kPaddingLength = 10;

bool anySelector(const SWAlignOptions& o) {
  return o.markedSelector[0] || o.markedSelector[1] || o.markedSelector[2];
}

void alignPart(const SWAlignOptions& options, int32_t mode, SWResult& result, const char* ref, int32_t refLen,
               const char* alt, int32_t altLen, const SWParameters& p) {
  // Any markedSelector set sends the part through the marked reference engine; otherwise the
  // engine from create() takes it.
  if (anySelector(options)) {
    align(mode, result, ref, refLen, alt, altLen, p);
  } else {
    create()->align(result, ref, refLen, alt, altLen, p, mode);
  }
}

}  // namespace

// Prepends P matches; a leading M just grows by P, the length field starting at bit 4. The result
// tells whether a leading indel could sit one base further left: for a deletion of L, ref[P+L-1]
// == alt[P-1].
bool prependExactMatch(Cigar& cigar, int32_t P, const char* ref, const char* alt) {
  if (P <= 0) return false;
  bool movable = false;
  if (!cigar.empty()) {
    const uint32_t first = cigar.front();
    const int32_t L = static_cast<int32_t>(Cigar::getLength(first));
    switch (Cigar::getOp(first)) {
      case CIGAR_D:
        movable = ref[P + L - 1] == alt[P - 1];
        break;
      case CIGAR_I:
        movable = ref[P - 1] == alt[P + L - 1];
        break;
      case CIGAR_M:
        cigar.front() += static_cast<uint32_t>(P) << 4;
        return false;
      default:
        break;
    }
  }
  cigar.insert(cigar.begin(), Cigar::element(P, CIGAR_M));
  return movable;
}

void align(int32_t mode, SWResult& result, const char* ref, int32_t refLen, const char* alt, int32_t altLen,
           const SWParameters& parameters) {
  detail::origAlign(result, ref, refLen, alt, altLen, parameters, mode, true);
}

void alignAnchored(const SWAlignOptions& options, SWResult& result, const char* ref, int32_t refLen,
                   const char* alt, int32_t altLen, const SWParameters& p) {
  detail::checkLengths(refLen, altLen);
  const int32_t mode = options.mode;
  const bool padded = refLen >= kPaddingLength && std::memcmp(ref, kPadding, kPaddingLength) == 0;
  // SW_GLOBAL anchors both ends, SW_GLOBAL_ALT only the prefix, and other modes only a padded
  // reference; unanchored other modes go straight to the engine.
  const bool anchored = mode == SW_GLOBAL || (mode != SW_GLOBAL_ALT && padded);
  if (!anchored && mode != SW_GLOBAL_ALT) {
    create()->align(result, ref, refLen, alt, altLen, p, mode);
    return;
  }
  Cigar& cigar = *result.cigar;
  const int32_t shorter = std::min(refLen, altLen);
  int32_t P0 = 0;
  while (P0 < shorter && ref[P0] == alt[P0]) ++P0;
  // alt matches the start of ref throughout, so it is one M of altLen.
  if (P0 == altLen) {
    cigar.pushMerge(altLen, CIGAR_M);
    result.offset = 0;
    return;
  }
  // ref is a prefix of the longer alt: the rest becomes one insertion after refLen matches.
  if (P0 == refLen) {
    cigar.pushMerge(altLen - refLen, CIGAR_I);
    result.junctionFlag = prependExactMatch(cigar, refLen, ref, alt);
    result.offset = 0;
    return;
  }
  int32_t P = P0;
  if (options.trimPrefix) {
    // Trimming leaves room in the middle for an indel of the length difference: refLen 20, altLen
    // 23 and P0 10 give P 7.
    const int32_t diff = std::abs(refLen - altLen);
    P = P0 > diff ? P0 - diff : 0;
  }
  if (P == 0) {
    create()->align(result, ref, refLen, alt, altLen, p, mode);
    return;
  }
  int32_t S = 0;
  if (anchored)
    while (S < shorter && ref[refLen - 1 - S] == alt[altLen - 1 - S]) ++S;
  if (S == 0) {
    alignPart(options, SW_GLOBAL_ALT, result, ref + P, refLen - P, alt + P, altLen - P, p);
    result.offset = 0;
    result.junctionFlag = prependExactMatch(cigar, P, ref, alt);
    result.score += P * p.match;
    return;
  }
  // Pm keeps prefix and suffix from overlapping. For ref ACGTACGT and alt ACGTTACGT, P is 4, S is
  // 5 and shorter is 8, so Pm is 3, refMid 0 and altMid 1, giving 3M1I5M; the suffix test then
  // finds ref[2] == alt[2] and sets junctionFlag.
  const int32_t Pm = std::min(P, shorter - S);
  const int32_t refMid = refLen - Pm - S, altMid = altLen - Pm - S;
  if (refMid == 0) {
    cigar.pushMerge(altMid, CIGAR_I);
  } else if (altMid == 0) {
    cigar.pushMerge(refMid, CIGAR_D);
  } else {
    alignPart(options, SW_GLOBAL, result, ref + Pm, refMid, alt + Pm, altMid, p);
    result.score += (Pm + S) * p.match;
  }
  const bool prefixMovable = prependExactMatch(cigar, Pm, ref, alt);
  // Could the last indel move one base right into the exact suffix?  With no
  // exact prefix the base before the middle does not exist.
  bool suffixMovable = false;
  const uint32_t last = cigar.back();
  const int32_t L = static_cast<int32_t>(Cigar::getLength(last));
  if (Cigar::getOp(last) == CIGAR_D) {
    const int32_t r = refLen - S - L - 1, a = altLen - S - 1;
    suffixMovable = r >= 0 && a >= 0 && ref[r] == alt[a];
  } else if (Cigar::getOp(last) == CIGAR_I) {
    const int32_t r = refLen - S - 1, a = altLen - S - L - 1;
    suffixMovable = r >= 0 && a >= 0 && ref[r] == alt[a];
  }
  cigar.pushMerge(S, CIGAR_M);
  result.junctionFlag = prefixMovable || suffixMovable;
  result.offset = 0;
}

void align(const SWAlignOptions& options, SWResult& result, const char* ref, int32_t refLen, const char* alt,
           int32_t altLen, const SWParameters& parameters) {
  if (parameters.w_matrix)
    throw InvalidArgument(ERROR_MESSAGE("Anchored Smith-Waterman alignment does not take a substitution matrix"));
  // from marks where this call's CIGAR starts, so a fallback drops only what it appended.
  const size_t from = result.cigar->size();
  alignAnchored(options, result, ref, refLen, alt, altLen, parameters);
  // A flagged result is cleared and realigned from scratch by the engine in the same mode.
  if (options.fallback && (result.secondMarkFlag || result.tieFlag || result.junctionFlag)) {
    result.cigar->resize(from);
    result.score = 0;
    result.offset = result.refEnd = result.altEnd = -1;
    result.reservedFlag = result.secondMarkFlag = result.tieFlag = result.junctionFlag = 0;
    create()->align(result, ref, refLen, alt, altLen, parameters, options.mode);
  }
}

}  // namespace SMITHWATERMAN

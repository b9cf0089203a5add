/*
 * Joins soft-clip evidence items into structural-variant junctions. assembleInversionPair takes
 * two breakpoint pairs from one item vector. Tight pairs are checked clip against partner anchor;
 * looser or lone ones are overlapped through stitchLoosePair. assembleRLJunction lays an R item's
 * clip against an L item's, trying microhomology shifts and then inserted bases, exact before
 * tolerant. An accepted event deactivates its items (or their groups) in ctx.groups and appends
 * its joined sequences to ctx.junctions; it then goes by mean mapping quality to ctx.oneSided or
 * ctx.twoSided, or is written as an imprecise record when its span fits the length limits.
 */
#include "algo/TNsv/SvJunction.h"

#include <algorithm>
#include <set>

#include "algo/TNsv/SvPrinters.h"

namespace {

// Mean mapping quality below this marks evidence the aligner must place.
constexpr double kLowMapq = 5.0;
// Items of one breakpoint pair lie at most this far apart to count as tight.
constexpr int64_t kTightPairDistance = 10;
// Microhomology shifts tried when an R/L junction is joined; the same
// number of inserted bases is tried after them.
constexpr int32_t kMaxMicrohomology = 10;
// Mismatching bases tolerated where two consensus sequences are laid
// against each other: each consensus is one read's bases, and one
// sequencing error in a read would otherwise lose the event.  Exact
// agreement is always preferred.
constexpr int32_t kTolerance = 2;

struct ItemText {
  std::string alt, ref;
};

// Stops once the count passes limit, so the result is exact only up to limit and otherwise limit +
// 1; callers only compare it with limit.
int32_t mismatchCount(const char* a, const char* b, int64_t n, int32_t limit) {
  int32_t count = 0;
  for (int64_t i = 0; i < n && count <= limit; ++i) count += a[i] != b[i];
  return count;
}

ItemText textOf(const PointMtStruct* item) {
  if (!item) return {};
  return {unpackAlt(*item), unpackRef(*item)};
}

// An absent item or one with no reads gives 0, which is below kLowMapq, so it counts as poorly
// mapped.
double mapqOf(const PointMtStruct* item) {
  if (!item || item->rct == 0) return 0.0;
  return double(item->tmapq) / double(item->rct);
}

// A grouped item is retired by clearing its group's flag, which retires every member at once; an
// ungrouped item clears its own flag.
void consume(PointMtStruct& item, std::vector<PMUGroup>& groups) {
  if (item.group >= 0) groups[size_t(item.group)].active = 0;
  else item.active = 0;
}

bool within(int64_t v, int64_t lo, int64_t hi) { return lo <= v && v <= hi; }

// `a` and `b` agree on their first min(len) bases.
bool prefixesAgree(const std::string& a, const std::string& b) {
  // Only the shorter length is compared, so an empty string agrees with anything.
  const size_t n = std::min(a.size(), b.size());
  return mismatchCount(a.data(), b.data(), int64_t(n), kTolerance) <= kTolerance;
}

// `piece` placed to end at index `end` of `base` agrees wherever both
// exist; no overlap at all fails.
bool endsAgreeAt(const std::string& piece, const std::string& base, int64_t end) {
  // Example: a 3-base piece ending at 5 faces base[2..4]; from and to clamp to base's bounds, and
  // from - offset is the matching index in piece.
  const int64_t from = std::max<int64_t>(0, end - int64_t(piece.size()));
  const int64_t to = std::min<int64_t>(end, int64_t(base.size()));
  if (to - from < 0) return false;
  const int64_t offset = end - int64_t(piece.size());
  return mismatchCount(base.data() + from, piece.data() + (from - offset), to - from, kTolerance) <= kTolerance;
}

// First k in [jW - len(b) + 1, jW - 1] at which w[k + t] == b[t] over the
// whole overlap (exactly, else but for a read error); the bases of w past
// its junction then number jW - k.
bool overlapFromJunction(const std::string& w, int32_t jW, const std::string& b, int32_t* n) {
  // All offsets are tried exactly before any with tolerance, so an exact overlap at a later k
  // beats a tolerant one at an earlier k.
  for (int32_t limit : {0, kTolerance}) {
    // Example: jW 5 with a 4-base b tries k 2, 3, 4, giving n 3, 2, 1; b always covers both w[jW -
    // 1] and w[jW].
    for (int64_t k = int64_t(jW) - int64_t(b.size()) + 1; k <= int64_t(jW) - 1; ++k) {
      const int64_t from = std::max<int64_t>(0, -k);
      const int64_t to = std::min<int64_t>(int64_t(b.size()), int64_t(w.size()) - k);
      if (to > from && mismatchCount(w.data() + k + from, b.data() + from, to - from, limit) <= limit) {
        *n = int32_t(jW - k);
        return true;
      }
    }
  }
  return false;
}

std::vector<float> coverageAround(JunctionContext& ctx, int64_t p, const std::string& contig) {
  if (!ctx.readers || !ctx.prefixes) return {};
  // 50 bases each side, clamped at 0 so a position near the contig start cannot wrap the unsigned
  // bound.
  const uint32_t lo = p <= 50 ? 0 : uint32_t(p - 50);
  return sampleCoverages(*ctx.readers, *ctx.prefixes, lo, uint32_t(p + 50), contig, "=");
}

}  // namespace

int32_t countSupportReads(const std::vector<PMUGroup>& groups, const SvEvidenceMap& items,
                          const std::vector<const PointMtStruct*>& given) {
  int32_t reads = 0;
  // Group ids go into a set so a group reached through several given items is summed once.
  std::set<int32_t> grouped;
  for (const PointMtStruct* item : given) {
    if (!item) continue;
    if (item->group >= 0) grouped.insert(item->group);
    else reads += item->rct;
  }
  for (int32_t g : grouped)
    for (const PointMtRef& member : groups[size_t(g)].members) {
      auto found = items.find(member.contig);
      // Members whose contig or index is not in items are skipped.
      if (found != items.end() && size_t(member.index) < found->second.size())
        reads += found->second[size_t(member.index)].rct;
    }
  return reads;
}

bool stitchLoosePair(const std::string& r1, const std::string& l1, const std::string& r2, const std::string& l2,
                     int32_t jR1, int32_t jL1, int32_t jR2, int32_t jL2, int32_t order, StitchedPair& out) {
  const int32_t lr1 = int32_t(r1.size()), ll1 = int32_t(l1.size()), lr2 = int32_t(r2.size()),
                ll2 = int32_t(l2.size());
  // Defaults are r1's and l1's clip lengths, kept when a partner string is empty and no overlap is
  // searched.
  int32_t nR = lr1 - jR1, nL = ll1 - jL1;
  // Reverse-complemented, r1's clip comes first, so its junction index is lr1 - jR1; nR becomes
  // the number of r2's bases lying before that junction.
  if (!r1.empty() && !r2.empty() && !overlapFromJunction(reverseComplement(r1), lr1 - jR1, r2, &nR)) return false;
  if (!l1.empty() && !l2.empty() && !overlapFromJunction(reverseComplement(l1), ll1 - jL1, l2, &nL)) return false;
  // order 0 keeps r2 and l1 forward and reverse-complements r1 and l2, order 1 the opposite; each
  // offset is the junction's index in the joined string.
  if (!r1.empty() && !r2.empty()) {
    if (order == 0) {
      out.j1 = r2.substr(0, size_t(nR)) + reverseComplement(r1.substr(0, size_t(jR1)));
      out.offset1 = nR;
    } else {
      out.j1 = r1.substr(0, size_t(jR1)) + reverseComplement(r2.substr(0, size_t(nR)));
      out.offset1 = jR1;
    }
  } else if (!r1.empty()) {
    out.j1 = order == 0 ? reverseComplement(r1) : r1;
    out.offset1 = order == 0 ? lr1 - jR1 : jR1;
  } else {
    out.j1 = order == 0 ? r2 : reverseComplement(r2);
    out.offset1 = order == 0 ? jR2 : lr2 - jR2;
  }
  if (!l1.empty() && !l2.empty()) {
    if (order == 0) {
      out.j2 = reverseComplement(l2.substr(size_t(nL))) + l1.substr(size_t(jL1));
      out.offset2 = ll2 - nL;
    } else {
      out.j2 = reverseComplement(l1.substr(size_t(jL1))) + l2.substr(size_t(nL));
      out.offset2 = ll1 - jL1;
    }
  } else if (!l1.empty()) {
    out.j2 = order == 0 ? l1 : reverseComplement(l1);
    out.offset2 = order == 0 ? jL1 : ll1 - jL1;
  } else {
    out.j2 = order == 0 ? reverseComplement(l2) : l2;
    out.offset2 = order == 0 ? ll2 - jL2 : jL2;
  }
  return true;
}

bool assembleInversionPair(std::vector<PointMtStruct>& v, size_t i, size_t j, const std::string& contig,
                           JunctionContext& ctx, bool singleA, bool singleB) {
  if (i >= v.size() || j >= v.size()) return false;
  // A non-single pair reads its second item at i + 1 or j + 1, which must exist.
  if ((!singleA && i + 1 >= v.size()) || (!singleB && j + 1 >= v.size())) return false;
  // Two lone items must share a side.
  if (singleA && singleB && v[i].side != v[j].side) return false;
  // The item with side L takes the left role and its neighbour the right, whatever the neighbour's
  // side; a lone item leaves one role null.
  auto roles = [&](size_t k, bool single, PointMtStruct*& left, PointMtStruct*& right) {
    PointMtStruct* first = &v[k];
    PointMtStruct* second = single ? nullptr : &v[k + 1];
    if (first->side == 'L') left = first, right = second;
    else right = first, left = second;
  };
  PointMtStruct *aL = nullptr, *aR = nullptr, *bL = nullptr, *bR = nullptr;
  roles(i, singleA, aL, aR);
  roles(j, singleB, bL, bR);
  // -1 when a role is empty, which the range check accepts whenever maximumPairDistance is at
  // least 1.
  const int64_t dA = aL && aR ? int64_t(aR->pos) - int64_t(aL->pos) : -1;
  const int64_t dB = bL && bR ? int64_t(bR->pos) - int64_t(bL->pos) : -1;
  const int64_t m = ctx.maximumPairDistance;
  if (!within(dA, -m, m) || !within(dB, -m, m)) return false;
  const ItemText tAL = textOf(aL), tAR = textOf(aR), tBL = textOf(bL), tBR = textOf(bR);
  const bool tightA = within(dA, 0, kTightPairDistance), tightB = within(dB, 0, kTightPairDistance);
  StitchedPair joined;
  if (tightA && tightB) {
    // lenA keeps AR's anchor up to AL's position, sA AL's anchor from AR's position on; example:
    // dA 4 with a 30-base AR anchor gives lenA 26.
    const int64_t lenA = int64_t(tAR.ref.size()) - dA, lenB = int64_t(tBR.ref.size()) - dB;
    // Rejects a distance longer than either anchor, so the substrings stay in range.
    if (lenA < 0 || lenB < 0 || dA > int64_t(tAL.ref.size()) || dB > int64_t(tBL.ref.size())) return false;
    const std::string sA = tAL.ref.substr(size_t(dA)), sB = tBL.ref.substr(size_t(dB));
    // Bases inserted at a junction stand between a clip and the partner's
    // anchor, and the aligner may have taken some of them into an anchor:
    // up to 10 are passed over at each check (none first).
    auto headAgrees = [](const std::string& clip, const std::string& anchor) {
      for (size_t n = 0; n <= size_t(kMaxMicrohomology) && n < clip.size(); ++n)
        if (prefixesAgree(clip.substr(n), anchor)) return true;
      return false;
    };
    auto tailAgrees = [](const std::string& clip, const std::string& anchor, int64_t end) {
      for (size_t n = 0; n <= size_t(kMaxMicrohomology) && n < clip.size(); ++n)
        if (endsAgreeAt(clip.substr(0, clip.size() - n), anchor, end)) return true;
      return false;
    };
    // Every clip, reverse-complemented, must continue the other pair's anchor: L clips from the
    // start of the trimmed L anchor, R clips ending where the trimmed R anchor ends.
    const bool agree = headAgrees(reverseComplement(tAL.alt), sB) &&
                       tailAgrees(reverseComplement(tAR.alt), tBR.ref, lenB) &&
                       headAgrees(reverseComplement(tBL.alt), sA) &&
                       tailAgrees(reverseComplement(tBR.alt), tAR.ref, lenA);
    if (!agree) return false;
    // Junctions are built from anchors only, so clip errors tolerated above do not enter them.
    joined.j1 = tAR.ref.substr(0, size_t(lenA)) + reverseComplement(tBR.ref.substr(0, size_t(lenB)));
    joined.offset1 = int32_t(lenA);
    joined.j2 = reverseComplement(sA) + sB;
    joined.offset2 = int32_t(sA.size());
  } else if (tightA || tightB || singleA || singleB) {
    auto fullR = [](const ItemText& t) { return t.ref + t.alt; };
    auto fullL = [](const ItemText& t) { return t.alt + t.ref; };
    // A tight A goes first with order 1; otherwise B goes first with order 0.
    const bool bFirst = !tightA;
    const ItemText& r1 = bFirst ? tBR : tAR;
    const ItemText& l1 = bFirst ? tBL : tAL;
    const ItemText& r2 = bFirst ? tAR : tBR;
    const ItemText& l2 = bFirst ? tAL : tBL;
    // An absent item passes an empty string, so stitchLoosePair skips that overlap search.
    auto orEmpty = [](const PointMtStruct* item, std::string s) { return item ? s : std::string(); };
    const PointMtStruct* ir1 = bFirst ? bR : aR;
    const PointMtStruct* il1 = bFirst ? bL : aL;
    const PointMtStruct* ir2 = bFirst ? aR : bR;
    const PointMtStruct* il2 = bFirst ? aL : bL;
    if (!stitchLoosePair(orEmpty(ir1, fullR(r1)), orEmpty(il1, fullL(l1)), orEmpty(ir2, fullR(r2)),
                         orEmpty(il2, fullL(l2)), int32_t(r1.ref.size()), int32_t(l1.alt.size()),
                         int32_t(r2.ref.size()), int32_t(l2.alt.size()), bFirst ? 0 : 1, joined))
      return false;
  } else {
    // Neither pair tight and neither a lone item: the junction cannot be placed.
    return false;
  }
  ctx.junctions->push_back({joined.j1, joined.offset1});
  ctx.junctions->push_back({joined.j2, joined.offset2});
  const uint32_t posA = aL ? aL->pos : aR->pos;
  const uint32_t endB = bL ? bL->end : bR->end;
  const double mAL = mapqOf(aL), mAR = mapqOf(aR), mBL = mapqOf(bL), mBR = mapqOf(bR);
  for (PointMtStruct* item : {aL, aR, bL, bR})
    if (item) consume(*item, *ctx.groups);
  // Counting after consume is unaffected: it reads rct and group membership, not activity flags.
  const int32_t reads = countSupportReads(*ctx.groups, *ctx.items, {aL, aR, bL, bR});
  const std::vector<float> coverage1 = coverageAround(ctx, posA, contig);
  const std::vector<float> coverage2 = coverageAround(ctx, int64_t(endB) - 1, contig);
  // Without AL the reference base is the complement of BL's last clip base.
  const char refBase = aL ? (tAL.ref.empty() ? 'N' : tAL.ref[0])
                          : (tBL.alt.empty() ? 'N' : complementBase(tBL.alt.back()));
  // A pair is low only when both its items are; an absent item's 0 never prevents it.
  const bool lowA = mAL < kLowMapq && mAR < kLowMapq, lowB = mBL < kLowMapq && mBR < kLowMapq;
  AssembledJunction junction;
  junction.contig = contig;
  junction.reads = reads;
  junction.mapqAL = mAL;
  junction.mapqAR = mAR;
  junction.mapqBL = mBL;
  junction.mapqBR = mBR;
  junction.coverage1 = coverage1;
  junction.coverage2 = coverage2;
  junction.refBase = refBase;
  // left joins the halves before each offset, with its junction at offset1; right joins the halves
  // after them, with its junction at j1's length minus offset1.
  const std::string left = joined.j1.substr(0, size_t(joined.offset1)) +
                           reverseComplement(joined.j2.substr(0, size_t(joined.offset2)));
  const std::string right = reverseComplement(joined.j1.substr(size_t(joined.offset1))) +
                            joined.j2.substr(size_t(joined.offset2));
  // Both pairs low: both sequences go two-sided; one low pair sends only its end's sequence
  // one-sided, orientation -1 for A and 1 for B.
  if (lowA && lowB) {
    junction.seq1 = left;
    junction.seq2 = right;
    junction.pos1 = posA;
    junction.pos2 = endB - 1;
    junction.junction1 = joined.offset1;
    junction.junction2 = int32_t(joined.j1.size()) - joined.offset1;
    junction.orientation = 0;
    junction.ratio1 = coverageRatio(coverage1);
    junction.ratio2 = coverageRatio(coverage2);
    ctx.twoSided->push_back(std::move(junction));
  } else if (lowB) {
    junction.seq1 = right;
    junction.pos1 = endB - 1;
    junction.pos2 = posA;
    junction.junction1 = int32_t(joined.j1.size()) - joined.offset1;
    junction.orientation = 1;
    junction.ratio1 = coverageRatio(coverage2);
    ctx.oneSided->push_back(std::move(junction));
  } else if (lowA) {
    junction.seq1 = left;
    junction.pos1 = posA;
    junction.pos2 = endB - 1;
    junction.junction1 = joined.offset1;
    junction.orientation = -1;
    junction.ratio1 = coverageRatio(coverage1);
    ctx.oneSided->push_back(std::move(junction));
  } else if (within(std::llabs(int64_t(endB) - int64_t(posA)), ctx.minimumLength, ctx.maximumLength)) {
    writeImpreciseSV(ctx.out, ctx.svType, contig, posA, endB - 1, *ctx.counter, refBase, ctx.toStderr, "=",
                     ctx.reference);
  }
  return true;
}

bool assembleRLJunction(PointMtStruct& r, PointMtStruct& l, const std::string& contig, const std::string& mateContig,
                        JunctionContext& ctx) {
  if (!isActive(r, *ctx.groups)) return false;
  // An item already retired (itself or through its group), or sides other than R then L, stops the
  // join before anything changes.
  if (!isActive(l, *ctx.groups) || r.side != 'R' || l.side != 'L') return false;
  const std::string refR = unpackRef(r), altR = unpackAlt(r), refL = unpackRef(l), altL = unpackAlt(l);
  const std::string s = refR + altR, t = altL + refL;
  // At shift 0, L's junction (index |altL| in t) faces R's (index |refR| in s); example: refR 30,
  // altL 20 gives diff 10, and shift 3 lays t[0] on s[7].
  const int64_t diff = int64_t(refR.size()) - int64_t(altL.size());
  // T[x] faces S[diff - shift + x]: shifts 0..10 are microhomology, -1..-10
  // inserted bases; an exact overlap wins over one with a read error.
  auto mismatchesAt = [&](int32_t shift) {
    const int64_t at = diff - shift;
    const int64_t from = std::max<int64_t>(0, -at);
    const int64_t to = std::min<int64_t>(int64_t(t.size()), int64_t(s.size()) - at);
    // A shift with no overlap always fails.
    if (to <= from) return kTolerance + 1;
    return mismatchCount(t.data() + from, s.data() + at + from, to - from, kTolerance);
  };
  std::vector<int32_t> shifts;
  for (int32_t shift = 0; shift <= kMaxMicrohomology; ++shift) shifts.push_back(shift);
  for (int32_t shift = -1; shift >= -kMaxMicrohomology; --shift) shifts.push_back(shift);
  int32_t found = 0;
  bool matched = false;
  // Shifts run 0..10 then -1..-10, all exactly before any with tolerance; the first match wins.
  for (int32_t limit : {0, kTolerance}) {
    for (int32_t shift : shifts)
      if (!matched && mismatchesAt(shift) <= limit) {
        found = shift;
        matched = true;
      }
  }
  if (!matched) return false;
  consume(r, *ctx.groups);
  consume(l, *ctx.groups);
  // The stored junction is R's anchor followed by L's, split at R's anchor length.
  ctx.junctions->push_back({refR + refL, int32_t(refR.size())});
  const char refBase = refL.empty() ? 'N' : refL[0];
  // Support comes from r (or its group) alone.
  const int32_t reads = countSupportReads(*ctx.groups, *ctx.items, {&r});
  const double mapqR = mapqOf(&r), mapqL = mapqOf(&l);
  // With routing on, any side below kLowMapq goes to the aligner instead of a record; mapqAL and
  // mapqBL carry R's and L's means.
  if (ctx.lowMapqRouting && (mapqR < kLowMapq || mapqL < kLowMapq)) {
    AssembledJunction junction;
    junction.contig = contig;
    junction.reads = reads;
    // Minus the microhomology length; inserted-base shifts give 0.
    junction.junction1 = -std::max(found, 0);
    junction.mapqAL = mapqR;
    junction.mapqBL = mapqL;
    junction.refBase = refBase;
    // Only L low: L's anchor is sent at R's position with orientation 1; the mirror case sends R's
    // anchor with -1; both low go two-sided.
    if (mapqR >= kLowMapq) {
      junction.seq1 = refL;
      junction.pos1 = r.pos;
      junction.pos2 = l.pos;
      junction.orientation = 1;
      ctx.oneSided->push_back(std::move(junction));
    } else if (mapqL >= kLowMapq) {
      junction.seq1 = refR;
      junction.pos1 = l.pos;
      junction.pos2 = r.pos;
      junction.orientation = -1;
      ctx.oneSided->push_back(std::move(junction));
    } else {
      junction.seq1 = refR;
      junction.seq2 = refL;
      junction.pos1 = r.pos;
      junction.pos2 = l.pos;
      junction.orientation = 1;
      ctx.twoSided->push_back(std::move(junction));
    }
    return true;
  }
  // L's breakpoint moves past the microhomology; example: r.pos 1000, l.pos 1500, shift 2 give q
  // 1503 and a DEL written 1000..1502.
  const int64_t q = int64_t(l.pos) + 1 + std::max(found, 0), p = r.pos;
  const char* type;
  // A mate on another contig makes a fusion, written without the length check.
  if (mateContig != "=" && mateContig != contig) {
    type = "FUS";
  } else {
    // An out-of-range span still returns true: the items are already consumed.
    if (!within(std::llabs(q - p), ctx.minimumLength, ctx.maximumLength)) return true;
    // R before L on the contig reads as a deletion, otherwise a duplication.
    type = r.pos < l.pos ? "DEL" : "DUP";
  }
  writeImpreciseSV(ctx.out, type, contig, uint32_t(std::min(p, q)), uint32_t(std::max(p, q) - 1), *ctx.counter,
                   refBase, true, "=", ctx.reference);
  return true;
}

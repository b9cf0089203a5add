/*
 * Joins the two pieces of a phase block that a shard border split, and tidies the pieces that stay
 * apart. fixPhaseBlockExt first makes the extended spans disjoint and trims variants through
 * trimPhaseBlockToExt. mergePhaseBlocks then scores the reads both blocks share under both
 * orientations of pb1 and, when one orientation wins clearly, moves everything into pb0. Blocks
 * left apart get their BED ranges cut at the other block's reads by clipRangesAtBorder.
 * releaseBlockReads frees a block's read map.
 */
#include "algo/phaser/PhaseBlockMerge.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "base/error.h"
#include "base/math/logspace.h"

namespace phaser {

namespace {

bool sameContig(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

[[noreturn]] void brokenInvariant(const char* what) {
  throw RuntimeError(ERROR_MESSAGE("VariantPhaser: phase block invariant broken: %s\n", what));
}

}  // namespace

void trimPhaseBlockToExt(PhaseBlock& pb) {
  const size_t n = pb.variants.size();
  size_t i0 = 0;
  while (i0 < n && pb.variants[i0].pos < pb.ext_s) ++i0;
  size_t i1 = i0 + 1;
  while (i1 < n && pb.variants[i1].pos < pb.ext_e) ++i1;
  if (i1 > n) i1 = n;
  if (i0 == 0 && i1 == n) return;
  // The tail is erased first, so i0 still indexes the same element; erasing the head first would
  // shift the elements that i1 points at.
  auto keep = [i0, i1](auto& v) {
    v.erase(v.begin() + i1, v.end());
    v.erase(v.begin(), v.begin() + i0);
  };
  keep(pb.variants);
  keep(pb.variant_tags);
  // The tags and both haplotypes are cut with the same indexes, so they stay parallel to the
  // variants.
  for (auto& hap : pb.haps) keep(hap);
}

void fixPhaseBlockExt(PhaseBlock& pb0, PhaseBlock& pb1) {
  if (!sameContig(pb0.chr, pb1.chr)) return;
  if (pb0.e > pb1.s) brokenInvariant("pb0.e <= pb1.s");
  // pb1's start is checked first, and pb1.ext_s is then raised to the already capped pb0.ext_e.
  // For example, pb0 ext_e 150 and pb1 s 120, ext_s 90 both end at 120.
  if (pb0.ext_e > pb1.s) pb0.ext_e = pb1.s;
  if (pb1.ext_s < pb0.ext_e) pb1.ext_s = pb0.ext_e;
  trimPhaseBlockToExt(pb0);
  trimPhaseBlockToExt(pb1);
  if (!pb0.variants.empty() && !pb1.variants.empty() && !(pb0.variants.back().pos < pb1.variants.front().pos))
    brokenInvariant("pb0.variants.back().pos < pb1.variants.front().pos");
}

bool mergePhaseBlocks(PhaseBlock& pb0, PhaseBlock& pb1, double callConf, int debugLevel) {
  if (debugLevel > 1) {
    std::fputs("pb0 : ", stderr);
    debugoutPhaseBlock(pb0, debugLevel);
    std::fputs("pb1 : ", stderr);
    debugoutPhaseBlock(pb1, debugLevel);
  }
  if (!sameContig(pb0.chr, pb1.chr)) return false;
  fixPhaseBlockExt(pb0, pb1);
  if (pb1.s >= pb0.re) return false;  // no read of pb0 reaches pb1
  if (pb0.haps.size() != 2 || pb1.haps.size() != 2) brokenInvariant("(pb0.haps.size() == 2) && (pb1.haps.size() == 2)");

  // Log10 likelihood of the shared reads with pb1 kept (t) or exchanged (u).
  double t = 0, u = 0;
  // Reads are matched by name. t sums log10(10^(A0+B0) + 10^(A1+B1)), and u pairs each haplotype
  // with the other one. Every shared read must carry two scores.
  for (const auto& [name, a] : pb0.reads) {
    const auto it = pb1.reads.find(name);
    if (it == pb1.reads.end()) continue;
    const auto& A = a.hapScores;
    const auto& B = it->second.hapScores;
    t += approxLog10SumLog10(A[0] + B[0], A[1] + B[1]);
    u += approxLog10SumLog10(A[0] + B[1], A[1] + B[0]);
  }
  if (debugLevel > 1) std::fprintf(stderr, "conf : %f %f\n", t, u);
  // A merge needs |t-u| of at least callConf/10. With callConf 30, t -5 and u -9 give 40, so the
  // blocks merge without a flip.
  if (callConf > std::fabs(t - u) * 10) return false;
  const bool flip = u > t;

  // The span starts come from pb0 and the ends from pb1, and winFirst and winEnd stay 0. pb0's
  // vectors are moved out here, and pb1's variants are left moved-from.
  PhaseBlock combined;
  combined.chr = pb0.chr;
  combined.s = pb0.s;
  combined.rs = pb0.rs;
  combined.ext_s = pb0.ext_s;
  combined.e = pb1.e;
  combined.re = pb1.re;
  combined.ext_e = pb1.ext_e;
  combined.variants = std::move(pb0.variants);
  combined.variants.insert(combined.variants.end(), std::make_move_iterator(pb1.variants.begin()),
                           std::make_move_iterator(pb1.variants.end()));
  combined.variant_tags = std::move(pb0.variant_tags);
  combined.variant_tags.insert(combined.variant_tags.end(), pb1.variant_tags.begin(), pb1.variant_tags.end());
  combined.haps.resize(2);
  for (int h = 0; h < 2; ++h) {
    combined.haps[h] = std::move(pb0.haps[h]);
    // Under a flip, combined haplotype h continues with pb1's haplotype 1-h.
    const auto& tail = pb1.haps[flip ? 1 - h : h];
    combined.haps[h].insert(combined.haps[h].end(), tail.begin(), tail.end());
    if (combined.haps[h].size() != combined.variants.size())
      brokenInvariant("combinedPhaseBlock.variants.size() == combinedPhaseBlock.haps[h].size()");
  }
  // Only reads that reach past the combined end can link a following block.
  std::map<std::string, int> names;
  // The ordered map gives the sorted union of read names, and emplace ignores a name that is
  // already present.
  for (const auto& entry : pb0.reads) names.emplace(entry.first, 0);
  for (const auto& entry : pb1.reads) names.emplace(entry.first, 0);
  for (const auto& entry : names) {
    const auto in0 = pb0.reads.find(entry.first);
    const auto in1 = pb1.reads.find(entry.first);
    PhaseRead read;
    const PhaseRead& span = in1 != pb1.reads.end() ? in1->second : in0->second;
    read.s = span.s;
    read.e = span.e;
    if (read.e <= combined.e) continue;
    // The scores of both blocks are summed, with pb1's swapped under a flip, so they refer to the
    // combined haplotypes.
    read.hapScores = {0.0, 0.0};
    if (in0 != pb0.reads.end()) {
      read.hapScores[0] += in0->second.hapScores[0];
      read.hapScores[1] += in0->second.hapScores[1];
    }
    if (in1 != pb1.reads.end()) {
      read.hapScores[0] += in1->second.hapScores[flip ? 1 : 0];
      read.hapScores[1] += in1->second.hapScores[flip ? 0 : 1];
    }
    combined.reads.emplace(entry.first, std::move(read));
  }
  if (debugLevel > 1) {
    std::fputs("CombinedPb : ", stderr);
    debugoutPhaseBlock(combined, debugLevel);
  }
  pb0 = std::move(combined);
  return true;
}

void clipRangesAtBorder(const PhaseBlock& a, const PhaseBlock& b, std::deque<PhaseRange>& rangesA,
                        std::deque<PhaseRange>& rangesB) {
  if (!sameContig(a.chr, b.chr)) return;
  while (!rangesA.empty()) {
    PhaseRange& last = rangesA.back();
    // Ranges of a are popped from the back until one starts before b.rs, and that one ends at
    // b.rs. For example, [0,50) and [60,80) with b.rs 70 become [0,50) and [60,70).
    if (last.start < b.rs) {
      last.end = std::min(last.end, b.rs);
      break;
    }
    rangesA.pop_back();
  }
  while (!rangesB.empty()) {
    PhaseRange& first = rangesB.front();
    if (first.end > a.re) {
      first.start = std::max(first.start, a.re);
      break;
    }
    rangesB.pop_front();
  }
}

void releaseBlockReads(PhaseBlock& pb) {
  // Swapping with a fresh map releases the bucket array when the local map goes out of scope,
  // which clear() would keep.
  std::unordered_map<std::string, PhaseRead> empty;
  empty.max_load_factor(1.0f);
  pb.reads.swap(empty);
}

}  // namespace phaser

#include "algo/phaser/HighConfEvtRange.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "algo/phaser/RegionPhasing.h"

namespace phaser {

namespace {

constexpr uint8_t kWeakLocus = HighConfEvtRange::POOR | HighConfEvtRange::BIAS | HighConfEvtRange::FEW_READS;

// The letter of allele code `code` at a locus; '\0' for none.
char alleleLetter(const VcfEvt& locus, int code) {
  if (code == 0) return locus.ref;
  if (code > 0 && size_t(code) <= locus.alts.size()) return locus.alts[code - 1];
  return '\0';
}

// Both no-call reads as reference; one no-call takes the other's value.
void fillCodes(int& a0, int& a1) {
  if (a0 < 0 && a1 < 0) a0 = a1 = 0;
  else if (a0 < 0) a0 = a1;
  else if (a1 < 0) a1 = a0;
}

bool overlapsHighConf(const HighConfEvtRange& r, const ReadEvtThread& t) {
  return std::max<size_t>(t.iEvt_s, size_t(r.hc_evts)) < std::min<size_t>(t.iEvt_e, size_t(r.hc_evte));
}

// First-pass phase of a read from the high-confidence loci it covers.
void phaseReadFirstPass(HighConfEvtRange& r, const RegionEvidence& ev, size_t k) {
  const ReadEvtThread& t = ev.threads[k];
  const size_t from = std::max<size_t>(t.iEvt_s, size_t(r.hc_evts));
  const size_t to = std::min<size_t>(t.iEvt_e, size_t(r.hc_evte));
  const auto [E, F] = mismatchWeights(r, ev, t, from, to, 0);
  const ReadPhaseCall call = firstPassPhase(E, F);
  if (call.poor) r.readFlags[k] |= HighConfEvtRange::READ_POOR;
  r.readPhase[k] = call.phase;
  r.readWeight[k] = call.weight;
}

void resetTallies(HighConfEvtRange& r, size_t loci) {
  r.evtDepth.assign(loci, {0, 0});
  r.evtWeight.assign(loci, {0.0, 0.0});
  r.evtBaseWeight.assign(loci, {});
}

void addTallies(HighConfEvtRange& r, const RegionEvidence& ev) {
  for (size_t k = 0; k < ev.threads.size(); ++k) {
    const int p = r.readPhase[k];
    if (p == 0) continue;
    const ReadEvtThread& t = ev.threads[k];
    for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i) {
      r.evtBaseWeight[i][p - 1][baseCode(t.base(i))] += r.readWeight[k];
      r.evtWeight[i][p - 1] += r.readWeight[k];
      r.evtDepth[i][p - 1] += 1;
    }
  }
}

// Calls locus j for `extend`: false when the walk must stop (BIAS), true
// otherwise; `het` tells whether the call set two different codes.
bool extendCall(HighConfEvtRange& r, const RegionEvidence& ev, size_t j, bool& het) {
  int a0, a1;
  const uint8_t flags = callEvidence(ev.loci[j], r.evtBaseWeight[j], r.evtWeight[j], a0, a1);
  het = false;
  if (flags & HighConfEvtRange::POOR) return true;
  if (flags & HighConfEvtRange::BIAS) return false;
  r.haps[0][j] = a0;
  r.haps[1][j] = a1;
  het = a0 != a1;
  return true;
}

}  // namespace

ReadPhaseCall firstPassPhase(double E, double F) {
  ReadPhaseCall call;
  const double m = std::min(E, F);
  call.weight = std::fabs(E - F);
  call.poor = m > 10000 || 3 * m > call.weight;
  call.phase = call.poor || call.weight < 1000 ? 0 : (E < F ? 1 : 2);
  return call;
}

uint8_t callEvidence(const VcfEvt& locus, const std::array<std::array<double, 5>, 2>& baseWeight,
                     const std::array<double, 2>& totalWeight, int& allele0, int& allele1) {
  double maxWeight[2];
  int codes[2];
  for (int h = 0; h < 2; ++h) {
    const auto& w = baseWeight[h];
    const int best = int(std::max_element(w.begin(), w.end()) - w.begin());
    maxWeight[h] = w[best];
    const char letter = baseLetter(best);
    codes[h] = -1;
    for (size_t k = 0; k < locus.alts.size() && codes[h] < 0; ++k)
      if (letter && locus.alts[k] == letter) codes[h] = int(k + 1);
    if (codes[h] < 0 && letter && letter == locus.ref) codes[h] = 0;
  }
  fillCodes(codes[0], codes[1]);
  allele0 = codes[0];
  allele1 = codes[1];
  uint8_t flags = 0;
  if (totalWeight[0] - maxWeight[0] > 0.1 * totalWeight[0] || totalWeight[1] - maxWeight[1] > 0.1 * totalWeight[1])
    flags |= HighConfEvtRange::POOR;
  const double both = maxWeight[0] + maxWeight[1];
  if (!(maxWeight[0] >= 0.2 * both && maxWeight[1] >= 0.2 * both)) flags |= HighConfEvtRange::BIAS;
  return flags;
}

std::pair<double, double> mismatchWeights(const HighConfEvtRange& r, const RegionEvidence& ev,
                                          const ReadEvtThread& t, size_t from, size_t to, uint8_t skipFlags) {
  double E = 0, F = 0;
  for (size_t i = from; i < to; ++i) {
    if (skipFlags && (r.evtFlags[i] & skipFlags)) continue;
    int a0 = r.haps[0][i], a1 = r.haps[1][i];
    if (a0 < 0 && a1 < 0) continue;
    fillCodes(a0, a1);
    const uint8_t q = t.qual(i);
    if (q < 10) continue;
    const char b = t.base(i);
    if (b != alleleLetter(ev.loci[i], a0)) E += qualWeight(q);
    if (b != alleleLetter(ev.loci[i], a1)) F += qualWeight(q);
  }
  return {E, F};
}

void maskOutsideHighConf(HighConfEvtRange& r) {
  for (auto& hap : r.haps)
    for (size_t i = 0; i < hap.size(); ++i)
      if (int(i) < r.hc_evts || int(i) >= r.hc_evte) hap[i] = -1;
}

void flipRange(HighConfEvtRange& r) {
  std::swap(r.haps[0], r.haps[1]);
  for (int& p : r.readPhase)
    if (p) p = 3 - p;
}

void extend(HighConfEvtRange& r, const RegionEvidence& ev, const std::array<std::vector<int>, 2>& source) {
  const size_t nLoci = ev.loci.size(), nReads = ev.threads.size();
  for (int h = 0; h < 2; ++h) {
    r.haps[h].assign(nLoci, -1);
    for (int i = r.evts; i < r.evte; ++i) r.haps[h][i] = source[h][i];
  }
  r.evtFlags.resize(nLoci);
  r.readPhase.resize(nReads);
  r.readFlags.resize(nReads);
  r.readWeight.resize(nReads);
  r.hc_evts = r.evts;
  r.hc_evte = r.evte;
  bool moved = true;
  while (moved) {
    moved = false;
    const uint32_t Ps = ev.loci[r.hc_evts].pos;
    const uint32_t Pe = ev.loci[r.hc_evte - 1].pos + 1;
    for (size_t k = 0; k < nReads; ++k) {
      const ReadEvtThread& t = ev.threads[k];
      if (r.readFlags[k] & (HighConfEvtRange::READ_POOR | HighConfEvtRange::READ_INSIDE)) continue;
      if (!overlapsHighConf(r, t)) continue;
      // A read wholly inside keeps the phase it gets now.
      if (int(t.iEvt_s) >= r.hc_evts && int(t.iEvt_e) <= r.hc_evte) r.readFlags[k] |= HighConfEvtRange::READ_INSIDE;
      phaseReadFirstPass(r, ev, k);
    }
    r.evtDepth.resize(nLoci, {0, 0});
    r.evtWeight.resize(nLoci, {0.0, 0.0});
    r.evtBaseWeight.resize(nLoci);
    addTallies(r, ev);
    bool headMoved = false;
    for (int j = r.hc_evts - 1; j >= r.ext_evts && j >= 0; --j) {
      const int depth = r.evtDepth[j][0] + r.evtDepth[j][1];
      if (depth < 2 || (headMoved && Ps - ev.loci[j].pos > 4000 && depth < 10)) break;
      bool het;
      if (!extendCall(r, ev, size_t(j), het)) break;
      if (het) {
        r.hc_evts = j;
        headMoved = true;
      }
    }
    bool tailMoved = false;
    for (int j = r.hc_evte; j < r.ext_evte; ++j) {
      const int depth = r.evtDepth[j][0] + r.evtDepth[j][1];
      if (depth < 2 || (tailMoved && ev.loci[j].pos - Pe > 4000 && depth < 10)) break;
      bool het;
      if (!extendCall(r, ev, size_t(j), het)) break;
      if (het) {
        r.hc_evte = j + 1;
        tailMoved = true;
      }
    }
    moved = headMoved || tailMoved;
  }
}

void update(HighConfEvtRange& r, const RegionEvidence& ev) {
  const size_t nLoci = ev.loci.size(), nReads = ev.threads.size();
  r.readPhase.assign(nReads, 0);
  r.readFlags.assign(nReads, 0);
  r.readWeight.assign(nReads, 0.0);
  r.evtFlags.assign(nLoci, 0);
  for (size_t k = 0; k < nReads; ++k)
    if (overlapsHighConf(r, ev.threads[k])) phaseReadFirstPass(r, ev, k);
  resetTallies(r, nLoci);
  addTallies(r, ev);
  for (size_t i = 0; i < nLoci; ++i) {
    const int depth = r.evtDepth[i][0] + r.evtDepth[i][1];
    if (depth > 1) {
      int a0, a1;
      r.evtFlags[i] |= callEvidence(ev.loci[i], r.evtBaseWeight[i], r.evtWeight[i], a0, a1);
      r.haps[0][i] = a0;
      r.haps[1][i] = a1;
    } else {
      r.evtFlags[i] = HighConfEvtRange::POOR | HighConfEvtRange::FEW_READS;
      r.haps[0][i] = r.haps[1][i] = -1;
    }
  }
  // Second pass: every read against the recalled loci it spans.
  r.readPhase.assign(nReads, 0);
  r.readFlags.assign(nReads, 0);
  r.readWeight.assign(nReads, 0.0);
  for (size_t k = 0; k < nReads; ++k) {
    const ReadEvtThread& t = ev.threads[k];
    if (t.iEvt_s >= t.iEvt_e) continue;
    const auto [E, F] = mismatchWeights(r, ev, t, t.iEvt_s, t.iEvt_e, kWeakLocus);
    const double m = std::min(E, F), d = std::fabs(E - F);
    const double n = double(t.iEvt_e - t.iEvt_s);
    if (std::floor(m) >= 2.0 * t.len && m >= 0.3 * qualWeight(40) * n) {
      r.readFlags[k] |= HighConfEvtRange::READ_POOR;
      r.readPhase[k] = 0;
    } else {
      r.readPhase[k] = d < 100 ? 0 : (E < F ? 1 : 2);
    }
    r.readWeight[k] = d;
  }
  auto weak = [&](int i) {
    return (r.evtFlags[i] & kWeakLocus) || r.haps[0][i] == r.haps[1][i];
  };
  while (r.hc_evts < int(nLoci) && weak(r.hc_evts)) ++r.hc_evts;
  while (r.hc_evte > 0 && weak(r.hc_evte - 1)) --r.hc_evte;
}

void linkPhasedLoci(HighConfEvtRange& r, const RegionEvidence& ev) {
  const size_t nLoci = r.evtFlags.size();
  const size_t nReads = ev.threads.size();
  // Phased loci: input records the reads call heterozygous without doubt
  // (not POOR, BIAS or FEW_READS).  The other input records carry the reads
  // across through their letters there (orientSite); sites found only in
  // the reads are passed over.
  auto phased = [&](size_t i) {
    return (ev.loci[i].flags & VcfEvt::FROM_VCF) && !(r.evtFlags[i] & kWeakLocus) && r.haps[0][i] >= 0 &&
           r.haps[1][i] >= 0 && r.haps[0][i] != r.haps[1][i];
  };
  // +1 when the read shows letter h0 at locus i, -1 letter h1, 0 another
  // letter or a base of low quality.
  auto sideAt = [&](const ReadEvtThread& t, size_t i, char h0, char h1) {
    if (t.qual(i) < 10) return 0;
    const char b = t.base(i);
    return b == h0 ? 1 : b == h1 ? -1 : 0;
  };
  auto statedSide = [&](const ReadEvtThread& t, size_t i) {
    return sideAt(t, i, alleleLetter(ev.loci[i], r.haps[0][i]), alleleLetter(ev.loci[i], r.haps[1][i]));
  };

  // Each read's sides at the phased loci it spans, as the haplotypes state
  // them before any turn; `turned` is -1 once the loci ahead have been
  // turned over an odd number of times.
  std::vector<std::vector<std::pair<size_t, int>>> ahead(nReads);
  std::vector<size_t> next(nReads, 0);
  std::vector<std::vector<size_t>> readsAt(nLoci);
  for (size_t k = 0; k < nReads; ++k) {
    const ReadEvtThread& t = ev.threads[k];
    for (size_t i = t.iEvt_s; i < t.iEvt_e && i < nLoci; ++i) {
      readsAt[i].push_back(k);
      if (phased(i)) ahead[k].push_back({i, statedSide(t, i)});
    }
  }
  int turned = 1;
  // A read's side from locus i on: its net side over the next few phased
  // loci, near enough that a later change of orientation seldom reaches
  // them, yet more than one so that one wrong base does not decide.
  constexpr size_t kLookAhead = 3;
  constexpr double kPhaseWeight = 2;
  auto rightSide = [&](size_t k) {
    int side = 0;
    for (size_t j = next[k]; j < ahead[k].size() && j < next[k] + kLookAhead; ++j) side += ahead[k][j].second;
    return turned * side;
  };
  // An input site the reads cannot call carries the reads across (a gap the
  // programming left, a biased or poorly called site, a stretch only one
  // haplotype's reads cover): its two letters, REF and ALT or, with two
  // ALT, the two of its three letters seen most, are oriented by the reads
  // that already have a side, weighted by it.  Where the reads agree clearly
  // the site is phased so.
  auto orientSite = [&](size_t i, std::vector<int>& sides) {
    const VcfEvt& locus = ev.loci[i];
    if (!(locus.flags & VcfEvt::FROM_VCF)) return;
    // Both haplotypes' reads show one letter: the reads call it homozygous,
    // and it would give the reads of one haplotype the other's side.
    if (!(r.evtFlags[i] & kWeakLocus) && r.haps[0][i] >= 0 && r.haps[0][i] == r.haps[1][i]) return;
    std::array<double, 3> seen{};
    std::array<std::array<double, 3>, 2> bySide{};
    for (const size_t k : readsAt[i]) {
      const ReadEvtThread& t = ev.threads[k];
      const int c = t.qual(i) < 10 ? -1 : alleleCode(locus, t.base(i));
      if (c < 0 || c > 2) continue;
      seen[size_t(c)] += 1;
      if (sides[k]) bySide[sides[k] > 0 ? 0 : 1][size_t(c)] += std::abs(sides[k]);
    }
    size_t x = 0, y = 1;
    if (locus.alts.size() == 2) {
      if (seen[2] > seen[0] || seen[2] > seen[1]) (seen[0] >= seen[1] ? y : x) = 2;
      if (seen[x] == 0 || seen[y] == 0) return;
    } else if (locus.alts.size() != 1) {
      return;
    }
    const double keep = bySide[0][x] + bySide[1][y], swap = bySide[0][y] + bySide[1][x];
    if (keep == swap) return;
    const size_t h0 = keep > swap ? x : y, h1 = keep > swap ? y : x;
    const char l0 = alleleLetter(locus, int(h0)), l1 = alleleLetter(locus, int(h1));
    for (const size_t k : readsAt[i]) sides[k] += sideAt(ev.threads[k], i, l0, l1);
    if (std::max(keep, swap) >= kPhaseWeight && 4 * std::min(keep, swap) <= std::max(keep, swap)) {
      r.haps[0][i] = int(h0);
      r.haps[1][i] = int(h1);
      r.evtFlags[i] &= uint8_t(~kWeakLocus);
    }
  };
  // left[k]: read k's net side over the loci of the current phase set it
  // has passed.
  std::vector<int> left(nReads, 0);
  bool open = false;
  for (size_t i = 0; i < nLoci; ++i) {
    if (phased(i)) {
      // A read votes for the stated orientation when its sides before and
      // from here agree, against it when they differ, with the weaker of the
      // two as weight: a read that fits one haplotype over many loci on both
      // sides says more than one whose letters wander between them (a
      // misplaced copy of the stretch).
      int cis = 0, trans = 0;
      for (const size_t k : readsAt[i]) {
        const int right = rightSide(k);
        const int w = std::min(std::abs(left[k]), std::abs(right));
        if (w > 0) ((left[k] > 0) == (right > 0) ? cis : trans) += w;
      }
      if (open && trans > 2 * cis) {
        // The reads turn the rest of the region over: the programming chose
        // the orientation across a stretch it could not phase.  Against the
        // programming's choice the reads must outweigh it clearly.
        for (size_t j = i; j < nLoci; ++j) std::swap(r.haps[0][j], r.haps[1][j]);
        turned = -turned;
        for (size_t k = 0; k < r.readPhase.size() && k < nReads; ++k)
          if (ev.threads[k].iEvt_s >= i && r.readPhase[k]) r.readPhase[k] = 3 - r.readPhase[k];
      } else if (open && cis <= trans) {
        r.evtFlags[i] |= HighConfEvtRange::UNLINKED;
        std::fill(left.begin(), left.end(), 0);
      }
      open = true;
      for (const size_t k : readsAt[i]) {
        left[k] += statedSide(ev.threads[k], i);
        ++next[k];
      }
    } else if (open) {
      orientSite(i, left);
    }
  }
  // The input sites before the first phased locus, walked back from it with
  // the reads' sides over the first phase set.
  size_t first = 0;
  while (first < nLoci && !phased(first)) ++first;
  if (first >= nLoci) return;
  std::fill(left.begin(), left.end(), 0);
  for (size_t i = first; i < nLoci && (i == first || !(r.evtFlags[i] & HighConfEvtRange::UNLINKED)); ++i)
    if (phased(i))
      for (const size_t k : readsAt[i]) left[k] += statedSide(ev.threads[k], i);
  for (size_t i = first; i-- > 0;) orientSite(i, left);
}

bool generatePhaseBlock(const HighConfEvtRange& r, const PhaserSettings& settings, const char* contig,
                        const RegionEvidence& ev, const ReadVariantTracker& tracker, PhaseBlock& pb,
                        std::deque<PhaseRange>& ranges) {
  const auto& loci = ev.loci;
  const auto& threads = ev.threads;
  ranges.clear();
  if (threads.empty() || loci.empty() || r.hc_evts >= r.hc_evte) return false;
  pb.chr = contig;
  pb.s = loci[r.hc_evts].pos;
  pb.e = loci[r.hc_evte - 1].pos + 1;

  // Phased coverage as the places where it changes: a region of long reads
  // can span a whole shard, and a count per position would cost more than
  // the reads.  Each entry is (position, slot, +1 or -1), the slots poor,
  // phase 0, 1 and 2.
  std::vector<std::tuple<uint32_t, int, int>> steps;
  for (size_t k = 0; k < threads.size(); ++k) {
    const int slot = (r.readFlags[k] & HighConfEvtRange::READ_POOR) ? 0 : 1 + r.readPhase[k];
    for (const auto& [from, to] : threads[k].read->covered) {
      steps.emplace_back(from, slot, 1);
      steps.emplace_back(to, slot, -1);
    }
  }
  std::sort(steps.begin(), steps.end());

  bool anyRead = false;
  size_t B = 0, A = 0;
  for (size_t k = 0; k < threads.size(); ++k) {
    if (r.readFlags[k] & HighConfEvtRange::READ_POOR) continue;
    const ReadEvtThread& t = threads[k];
    if (!anyRead) {
      pb.rs = t.start, pb.re = t.end, B = t.iEvt_s, A = t.iEvt_e;
      anyRead = true;
    }
    pb.rs = std::min(pb.rs, t.start);
    pb.re = std::max(pb.re, t.end);
    B = std::min(B, t.iEvt_s);
    A = std::max(A, t.iEvt_e);
  }
  if (!anyRead || A == 0) return false;
  auto usable = [&](size_t i) { return !(r.evtFlags[i] & kWeakLocus); };
  size_t gF = B;
  while (gF < loci.size() && !usable(gF)) ++gF;
  size_t gL = std::min(A, loci.size());
  while (gL > 0 && !usable(gL - 1)) --gL;
  if (gF >= loci.size() || gL == 0) return false;
  --gL;  // the last usable locus itself
  if (gF > gL) return false;
  pb.ext_s = gF == 0 ? pb.rs : std::max(pb.rs, loci[gF - 1].pos + 1);
  pb.ext_e = gL + 1 == loci.size() ? pb.re : std::min(pb.re, loci[gL + 1].pos);
  // The span takes in the usable loci the reads phased beyond the
  // high-confidence range, so that a shard border keeps them with the block.
  pb.s = std::max(std::min(pb.s, loci[gF].pos), pb.ext_s);
  pb.e = std::min(std::max(pb.e, loci[gL].pos + 1), pb.ext_e);

  std::array<int32_t, 4> cover = {0, 0, 0, 0};
  auto step = steps.begin();
  for (uint32_t p = pb.ext_s; p < pb.ext_e; ++p) {
    for (; step != steps.end() && std::get<0>(*step) <= p; ++step) cover[size_t(std::get<1>(*step))] += std::get<2>(*step);
    const int32_t cp = cover[0], c1 = cover[2], c2 = cover[3];
    uint8_t tags = 0;
    if (c1 + c2 > 0) tags |= PhaseRange::PHASED;
    if (settings.min_phase_relative_ratio * c2 > c1 || settings.min_phase_relative_ratio * c1 > c2)
      tags |= PhaseRange::PHASEBIAS;
    if (p >= tracker.getStart() && p < tracker.end()) {
      const double D = tracker.depth[p - tracker.getStart()];
      if (c1 < settings.min_phase_depth_ratio * D || c2 < settings.min_phase_depth_ratio * D ||
          c1 < settings.min_phase_depth || c2 < settings.min_phase_depth)
        tags |= PhaseRange::LOWCOV;
      if (cp > D * settings.max_poor_depth_ratio) tags |= PhaseRange::POOR;
    } else {
      tags |= PhaseRange::EXT_LOWCOV;
    }
    appendPhaseRange(ranges, {contig, p, p + 1, tags});
  }

  pb.haps.assign(2, {});
  pb.variants.clear();
  pb.variant_tags.clear();
  for (size_t i = gF; i <= gL; ++i) {
    pb.variants.push_back(loci[i]);
    pb.variants.back().flags |= r.evtFlags[i];
    pb.haps[0].push_back(r.haps[0][i]);
    pb.haps[1].push_back(r.haps[1][i]);
    pb.variant_tags.push_back(r.evtFlags[i]);
  }

  for (size_t k = 0; k < threads.size(); ++k) {
    if (r.readFlags[k] & HighConfEvtRange::READ_POOR) continue;
    const ReadEvtThread& t = threads[k];
    PhaseRead& read = pb.reads[t.name];
    read.s = t.start;
    read.e = t.end;
    read.hapScores.resize(2, 0.0);
    for (size_t i = t.iEvt_s; i < t.iEvt_e; ++i) {
      if (!usable(i)) continue;
      int a0 = r.haps[0][i], a1 = r.haps[1][i];
      fillCodes(a0, a1);
      if (t.qual(i) < 10) continue;
      const char b = t.base(i);
      if (b != alleleLetter(loci[i], a0)) read.hapScores[0] -= 1;
      if (b != alleleLetter(loci[i], a1)) read.hapScores[1] -= 1;
    }
  }
  return true;
}

}  // namespace phaser

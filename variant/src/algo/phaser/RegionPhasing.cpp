/*
 * Phases one region. It gathers the reads overlapping the region's sites and the tracker's loci in
 * [regionStart, regionEnd), then cuts the loci into windows of about 2,000 bases and clusters each
 * window's reads into allele patterns, its centres. The centres become graph features, and the
 * reads become threads through the centres they fit. A diploid dynamic program picks two centre
 * paths, which are joined into combined haplotypes and split into segments at breaks. Each segment
 * is extended, the segments are chained by the phases of reads they share, and a block and its
 * ranges are appended to `blocks` and `blockRanges`, or nothing is.
 */
#include "algo/phaser/RegionPhasing.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "algo/phaser/DiploidDP.h"
#include "algo/phaser/FeatureGraph.h"
#include "algo/phaser/HighConfEvtRange.h"
#include "algo/phaser/ReadClustering.h"

namespace phaser {

namespace {

constexpr uint32_t kWindowBases = 2000;
// These are bit flags on a Window. kBreak marks a window where the two chosen haplotypes share a
// vertex.
constexpr uint8_t kPoorWindow = 1, kSingleCentre = 2, kBreak = 4;

// One window of loci with its centres as a small block of its own.
struct Window {
  size_t first = 0, end = 0;  // locus range
  uint8_t flags = 0;
  PhaseBlock block;
};

}  // namespace

// Alternates are tested first, so a letter equal to both REF and an ALT gets the ALT's code. With
// ref 'C' and alts {T,G}, G gives 2, C gives 0 and A gives -1.
int alleleCode(const VcfEvt& locus, char base) {
  for (size_t k = 0; k < locus.alts.size(); ++k)
    if (locus.alts[k] == base) return int(k + 1);
  return base == locus.ref ? 0 : -1;
}

void execRegionByClustering(const RegionContext& rc, const std::vector<VcfEvt>& phaseEvts, uint32_t regionStart,
                            uint32_t regionEnd, std::deque<PhaseBlock>& blocks,
                            std::deque<std::deque<PhaseRange>>& blockRanges) {
  const PhaserSettings& settings = rc.settings;
  const uint32_t first = phaseEvts.front().pos;
  const uint32_t last = phaseEvts.back().pos + 1;

  // rc.reads is in start order. overlapEnd lets a read covering no reference still count at its
  // one base.
  std::vector<const HeldRead*> regionReads;
  for (const HeldRead& r : rc.reads) {
    if (r.start >= last) break;
    if (r.overlapEnd() > first) regionReads.push_back(&r);
  }
  std::vector<VcfEvt> loci;
  for (const VcfEvt& l : rc.tracker.loci) {
    if (l.pos >= regionEnd) break;
    if (l.pos >= regionStart) loci.push_back(l);
  }
  if (loci.empty()) return;
  std::vector<uint32_t> totLocus;
  for (const VcfEvt& l : loci) totLocus.push_back(l.pos);
  std::vector<ReadEvtThread> threads(regionReads.size());
  {
    size_t k = 0;
    for (const HeldRead* r : regionReads) getReadEvtThread(*r, totLocus, threads[k++]);
  }

  // Windows, each clustered into at most three allele patterns.
  std::vector<Window> windows;
  // A window holds each locus within 2,000 bases of its first. Loci at 100, 1500, 2100 and 2200
  // give windows {100,1500,2100} and {2200}.
  for (size_t winFirst = 0; winFirst < loci.size();) {
    size_t winEnd = winFirst + 1;
    while (winEnd < loci.size() && loci[winEnd].pos <= loci[winFirst].pos + kWindowBases) ++winEnd;
    Window w;
    w.first = winFirst;
    w.end = winEnd;
    const uint32_t startPos = loci[winFirst].pos, endPos = loci[winEnd - 1].pos + 1;
    std::vector<size_t> valid;
    std::vector<AlleleCodes> codes;
    for (size_t k = 0; k < threads.size(); ++k) {
      const ReadEvtThread& t = threads[k];
      if (!(t.start < endPos && t.end > startPos)) continue;
      valid.push_back(k);
      AlleleCodes c(winEnd - winFirst, -1);
      for (size_t i = winFirst; i < winEnd; ++i) {
        // Sites outside the read's span, or read at a quality below 10, stay -1.
        if (i < t.iEvt_s || i >= t.iEvt_e || t.qual(i) < 10) continue;
        c[i - winFirst] = alleleCode(loci[i], t.base(i));
      }
      codes.push_back(std::move(c));
    }
    std::vector<AlleleCodes> centres;
    std::vector<int> assignment, distance;
    if (valid.empty()) {
      centres.assign(1, AlleleCodes(winEnd - winFirst, 0));
    } else {
      clusterReads(4, 10, codes, centres, assignment, distance);
    }
    const int nPoor = int(std::count_if(distance.begin(), distance.end(), [](int d) { return d > 1; }));
    // More than three centres, or poor fits for at least a tenth of the window's reads, collapse
    // the window to one centre of unknowns.
    if (centres.size() > 3 || nPoor >= 0.1 * double(valid.size())) {
      centres.resize(1);
      std::fill(centres[0].begin(), centres[0].end(), -1);
      w.flags |= kPoorWindow;
    }
    if (centres.size() == 1) w.flags |= kSingleCentre;
    PhaseBlock& b = w.block;
    b.chr = rc.contig;
    b.winFirst = uint32_t(winFirst);
    b.winEnd = uint32_t(winEnd);
    b.s = startPos;
    b.e = endPos;
    for (size_t i = winFirst; i < winEnd; ++i) {
      b.variants.push_back(loci[i]);
      b.variant_tags.push_back(loci[i].flags);
    }
    b.haps = centres;
    for (size_t v = 0; v < valid.size(); ++v) {
      PhaseRead read;
      // Scores are negated mismatch counts, so the best centre has the highest score.
      for (const AlleleCodes& centre : centres) read.hapScores.push_back(-double(mismatchCount(codes[v], centre)));
      // The later read of a pair keeps its scores.
      b.reads[threads[valid[v]].name] = std::move(read);
    }
    windows.push_back(std::move(w));
    winFirst = winEnd;
  }

  // Graph input: every centre is a feature, every read a thread of the
  // centres it fits best.
  std::vector<Feature> features;
  for (const Window& w : windows)
    for (size_t c = 0; c < w.block.haps.size(); ++c) features.push_back({w.block.s, int32_t(c)});
  std::vector<FeatureThread> featureThreads(threads.size());
  for (size_t k = 0; k < threads.size(); ++k) {
    const ReadEvtThread& t = threads[k];
    FeatureThread& ft = featureThreads[k];
    ft.name = t.name;
    size_t w = 0;
    while (w < windows.size() && windows[w].block.e <= t.start) ++w;
    for (; w < windows.size() && windows[w].block.s < t.end; ++w) {
      const PhaseBlock& b = windows[w].block;
      int allele = 0;
      // A single-centre window always gives allele 0. Otherwise a tie for best, or a read absent
      // from the block, gives -1; for example, scores {-1,-3,-1} give -1.
      if (b.haps.size() > 1) {
        allele = -1;
        const auto it = b.reads.find(t.name);
        if (it != b.reads.end()) {
          const auto& scores = it->second.hapScores;
          const auto best = std::max_element(scores.begin(), scores.end());
          if (std::count(scores.begin(), scores.end(), *best) == 1) allele = int(best - scores.begin());
        }
      }
      ft.features.push_back({b.s, allele});
    }
  }

  RegionGraph rg;
  rg.features = &features;
  rg.threads = &featureThreads;
  rg.pruneFactor = settings.prune_factor;
  rg.pruneRatio = settings.prune_ratio;
  rg.debug = (settings.debug & 4) != 0;
  rg.name = "A" + std::to_string(first) + "_" + std::to_string(last);
  buildFtGraph(rg);
  std::vector<std::vector<Feature>> dipHaps;
  std::vector<uint8_t> sharedVertex;
  std::vector<std::set<size_t>> hapThreads;
  if (!callDipoldyByDP(rg, dipHaps, sharedVertex, hapThreads)) return;
  // The loop below indexes both paths by window, so they must hold one feature per window.
  if (dipHaps[0].size() != windows.size() || dipHaps[1].size() != windows.size()) return;
  for (size_t w = 0; w < windows.size(); ++w)
    if (sharedVertex[w]) windows[w].flags |= kBreak;

  // Combined haplotypes over every locus, and the segments the programming
  // joined.
  std::array<std::vector<int>, 2> combined;
  std::vector<std::pair<int, int>> segments;
  int open = -1;
  // Segments are half-open locus ranges of `combined` separated by break windows. For windows of
  // 3, 2 (break) and 4 loci, the segments are [0,3) and [5,9).
  for (size_t w = 0; w < windows.size(); ++w) {
    const Window& win = windows[w];
    const int length = int(combined[0].size());
    const size_t n = win.end - win.first;
    if (win.flags & kBreak) {
      if (open >= 0 && w > 0) segments.push_back({open, length});
      open = -1;
      combined[0].insert(combined[0].end(), n, -1);
      combined[1].insert(combined[1].end(), n, -1);
      continue;
    }
    if (open < 0) open = length;
    int h0 = dipHaps[0][w].allele, h1 = dipHaps[1][w].allele;
    // An unknown allele borrows the other haplotype's, and when both are unknown, centre 0 stands
    // in. An index past the centres also falls back to 0.
    if (h0 < 0 && h1 < 0) h0 = h1 = 0;
    else if (h0 < 0) h0 = h1;
    else if (h1 < 0) h1 = h0;
    const auto& centres = win.block.haps;
    const auto& c0 = centres[size_t(h0) < centres.size() ? h0 : 0];
    const auto& c1 = centres[size_t(h1) < centres.size() ? h1 : 0];
    combined[0].insert(combined[0].end(), c0.begin(), c0.end());
    combined[1].insert(combined[1].end(), c1.begin(), c1.end());
  }
  if (open >= 0) segments.push_back({open, int(combined[0].size())});
  if (segments.empty()) return;

  const RegionEvidence ev{loci, threads, settings.debug};
  std::vector<HighConfEvtRange> ranges(segments.size());
  for (size_t l = 0; l < segments.size(); ++l) {
    HighConfEvtRange& r = ranges[l];
    r.evts = segments[l].first;
    r.evte = segments[l].second;
    // Each range may extend up to its neighbours' segments, or to the region's ends for the first
    // and last.
    r.ext_evts = l == 0 ? 0 : segments[l - 1].second;
    r.ext_evte = l + 1 == segments.size() ? int(loci.size()) : segments[l + 1].first;
    extend(r, ev, combined);
  }

  // Link the ranges one after the other by the reads phased in both.
  HighConfEvtRange all = ranges[0];
  maskOutsideHighConf(all);
  for (size_t l = 1; l < ranges.size(); ++l) {
    HighConfEvtRange& b = ranges[l];
    double keep = 0, flip = 0;
    // Each read phased in both counts with the smaller of its two weights, toward agreement or
    // flip.
    for (size_t k = 0; k < threads.size(); ++k) {
      if (!all.readPhase[k] || !b.readPhase[k]) continue;
      const double w = std::min(all.readWeight[k], b.readWeight[k]);
      (all.readPhase[k] == b.readPhase[k] ? keep : flip) += w;
    }
    if (flip > keep) flipRange(all);
    // With keep 10, flip 0.4 stays under 0.5, so the extensions survive, while flip 1 drops them.
    // With no shared reads, 0 >= 0 and the extensions are dropped.
    if (std::min(keep, flip) >= 0.05 * std::max(keep, flip)) {
      // Too little or conflicting evidence across the gap: drop both
      // extensions into it.
      all.hc_evte = all.evte;
      b.hc_evts = b.evts;
      maskOutsideHighConf(all);
      maskOutsideHighConf(b);
    }
    // Over b's high-confidence loci, an unknown in `all` takes b's alleles, and a disagreement
    // turns the locus unknown.
    for (int i = b.hc_evts; i < b.hc_evte; ++i) {
      if (b.haps[0][i] == -1) continue;
      if (all.haps[0][i] == -1) {
        all.haps[0][i] = b.haps[0][i];
        all.haps[1][i] = b.haps[1][i];
      } else if (all.haps[0][i] != b.haps[0][i] || all.haps[1][i] != b.haps[1][i]) {
        all.haps[0][i] = all.haps[1][i] = -1;
      }
    }
    // A read phased oppositely in the two ranges loses its phase.
    for (size_t k = 0; k < threads.size(); ++k) {
      if (!b.readPhase[k]) continue;
      if (all.readPhase[k] == 0) {
        all.readPhase[k] = b.readPhase[k];
        all.readWeight[k] = b.readWeight[k];
      } else if (all.readPhase[k] == b.readPhase[k]) {
        all.readWeight[k] = std::max(all.readWeight[k], b.readWeight[k]);
      } else {
        all.readPhase[k] = 0;
      }
    }
    all.evte = b.evte;
    all.ext_evte = b.ext_evte;
    all.hc_evte = b.hc_evte;
  }
  if (!(all.hc_evts < all.hc_evte)) return;
  update(all, ev);
  if (!(all.hc_evts < all.hc_evte)) return;
  linkPhasedLoci(all, ev);

  blocks.emplace_back();
  blockRanges.emplace_back();
  PhaseBlock& pb = blocks.back();
  const bool made = generatePhaseBlock(all, settings, rc.contig, ev, rc.tracker, pb, blockRanges.back());
  // The block is clipped to the span of phaseEvts, and it is removed again if that leaves it empty
  // or it was not made.
  if (made) {
    pb.s = std::max(pb.s, first);
    pb.e = std::min(pb.e, last);
  }
  if (!made || pb.s >= pb.e) {
    blocks.pop_back();
    blockRanges.pop_back();
    return;
  }
  checkPhaseBlock(pb);
  if (settings.debug > 0) {
    std::fprintf(stderr, "PhaseBlock for %d-%d  \n", int(first), int(last));
    debugoutPhaseBlock(pb, settings.debug);
  }
}

}  // namespace phaser

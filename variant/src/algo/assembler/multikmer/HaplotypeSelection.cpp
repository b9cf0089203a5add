// MultiKmerAssembler::buildHaplotypes: the candidates of the k-mer path
// graph, ranked by read support when there are too many, given CIGARs
// against the reference window one by one (computeCigar) or greedily
// against the haplotypes already accepted (computeCigarIterative).
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/multikmer/MultiKmerAssembler.h"
#include "algo/assembler/multikmer/MultiKmerDetail.h"

using GRAPH::AssemblyPath;
using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWResult;

using multikmer_detail::logger;
using multikmer_detail::regionText;

namespace {

// Scoring of the alignment of a dangling candidate: local, so that its
// unanchored end may start or stop anywhere in the window.
const SMITHWATERMAN::SWParameters& localParameters() {
  static const SMITHWATERMAN::SWParameters p(1, -4, -6, -1);
  return p;
}

// Bases at either end of the window a dangling candidate must hold before
// its bridge to that end is tried.
constexpr size_t kBridgeEdge = 10;

// The selection's substring searches grow as sequences x candidates.
constexpr uint64_t kMaxSelectionProduct = 99999999;

bool isDangling(const AssemblyPath& c) { return !c.isRef && !(c.isStart && c.isEnd); }

uint32_t leadingClip(const Cigar& c) {
  return !c.empty() && Cigar::getOp(c.front()) == CIGAR_S ? Cigar::getLength(c.front()) : 0;
}
uint32_t trailingClip(const Cigar& c) {
  return c.size() > 1 && Cigar::getOp(c.back()) == CIGAR_S ? Cigar::getLength(c.back()) : 0;
}

int32_t countIndels(const Cigar& cigar) {
  return static_cast<int32_t>(std::count_if(cigar.begin(), cigar.end(), [](uint32_t e) {
    return Cigar::getOp(e) == CIGAR_I || Cigar::getOp(e) == CIGAR_D;
  }));
}

// Weight of the read stretches (the reference and given alleles left out)
// that the reference window does not hold and that lie in `candidate`
// across the boundary before its base `at`.
int64_t readsAcross(const AssemblySequences& seqs, std::string_view candidate, size_t at, std::string_view ref) {
  int64_t weight = 0;
  for (const AssemblySequence& e : seqs.entries) {
    if (e.isRef || e.name == nullptr || std::string_view(e.name) == "activeAllele" || e.end <= e.start) continue;
    const std::string_view read(e.bases + e.start, static_cast<size_t>(e.end - e.start));
    const size_t p = candidate.find(read);
    if (p == std::string_view::npos || p >= at || p + read.size() <= at) continue;
    if (ref.find(read) == std::string_view::npos) weight += e.weight;
  }
  return weight;
}

// Whether the alignment (at `offset` on the reference) runs, from its first
// (`leading`) or last gap out to its end, as one block of bases equal to the
// reference's, a soft clip at the window's end aside.
bool exactBeyondGap(const Cigar& cigar, int32_t offset, const std::string& bases, const Haplotype& ref, bool leading) {
  // Reference and candidate offsets of every element's start.
  std::vector<std::pair<int64_t, int64_t>> at;
  int64_t r = offset, q = 0;
  for (uint32_t e : cigar) {
    at.emplace_back(r, q);
    if (Cigar::consumesReference(Cigar::getOp(e))) r += Cigar::getLength(e);
    if (Cigar::consumesQuery(Cigar::getOp(e))) q += Cigar::getLength(e);
  }
  const auto n = static_cast<int64_t>(cigar.size());
  auto isGap = [&](int64_t j) { return Cigar::getOp(cigar[j]) == CIGAR_I || Cigar::getOp(cigar[j]) == CIGAR_D; };
  int64_t gap = -1;
  for (int64_t j = 0; j < n; ++j)
    if (isGap(j) && (gap < 0 || !leading)) gap = j;
  if (gap < 0) return false;
  const int64_t from = leading ? 0 : gap + 1, to = leading ? gap : n;
  int64_t blocks = 0;
  for (int64_t j = from; j < to; ++j) {
    const uint32_t op = Cigar::getOp(cigar[j]);
    if (op == CIGAR_S) continue;
    if (op != CIGAR_M && op != CIGAR_EQ && op != CIGAR_X) return false;
    ++blocks;
    const auto [rs, qs] = at[static_cast<size_t>(j)];
    const uint32_t length = Cigar::getLength(cigar[j]);
    if (bases.compare(static_cast<size_t>(qs), length, ref.bases + rs, length) != 0) return false;
  }
  return blocks == 1;
}

// A soft clip of a dangling candidate's alignment that does not lie at the
// window's end it faces: the candidate goes on where the reference does not.
bool hasSuspectClip(const Cigar& cigar, int32_t start, int32_t stop, int32_t refLength) {
  for (size_t j = 0; j < cigar.size(); ++j) {
    if (Cigar::getOp(cigar[j]) != CIGAR_S) continue;
    const bool tolerated = (j == 0 && start == 0) || (j + 1 == cigar.size() && j > 0 && stop == refLength);
    if (!tolerated) return true;
  }
  return false;
}

void appendCigar(Cigar& out, const Cigar& in) {
  for (uint32_t e : in) out.pushMerge(Cigar::getLength(e), Cigar::getOp(e));
}

// Adds h to `out`; the stored copy (or the one already holding its bases).
const Haplotype* addHaplotype(AssemblyResultSet& out, Haplotype& h) {
  if (out.add(&h)) return out.haplotypes.back();
  return *out.haplotypeSet.find(&h);
}

}  // namespace

void evaluateHaps(const AssemblySequences& seqs, const std::vector<std::string_view>& haplotypes,
                  std::vector<HapCoverInfo>& out) {
  const size_t nRead = seqs.entries.size(), nHap = haplotypes.size();
  out.clear();
  // Sparse cover: per sequence the candidates holding it, per candidate the
  // sequences it holds, both in increasing order.
  std::vector<std::vector<int32_t>> holders(nRead), held(nHap);
  std::vector<int64_t> total(nHap, 0), unique(nHap, 0);
  std::vector<int32_t> readCovCnt(nRead, 0);
  for (size_t r = 0; r < nRead; ++r) {
    const AssemblySequence& e = seqs.entries[r];
    const std::string_view needle(e.bases + e.start, static_cast<size_t>(std::max(e.end - e.start, 0)));
    for (size_t h = 0; h < nHap; ++h) {
      if (haplotypes[h].find(needle) == std::string_view::npos) continue;
      holders[r].push_back(static_cast<int32_t>(h));
      held[h].push_back(static_cast<int32_t>(r));
      ++readCovCnt[r];
      total[h] += e.weight;
    }
  }
  for (size_t r = 0; r < nRead; ++r)
    if (readCovCnt[r] == 1) unique[static_cast<size_t>(holders[r][0])] += seqs.entries[r].weight;
  const std::vector<int64_t> initialUnique = unique;
  std::vector<bool> removed(nHap, false);
  for (size_t round = 0; round < nHap; ++round) {
    int32_t worst_iH = -1;
    for (size_t h = 0; h < nHap; ++h) {
      if (removed[h]) continue;
      const auto w = static_cast<size_t>(worst_iH);
      if (worst_iH < 0 || unique[h] < unique[w] || (unique[h] == unique[w] && total[h] < total[w]))
        worst_iH = static_cast<int32_t>(h);
    }
    GRAPH_REQUIRE(worst_iH >= 0);
    const auto w = static_cast<size_t>(worst_iH);
    out.push_back({worst_iH, static_cast<int32_t>(total[w]), static_cast<int32_t>(initialUnique[w]),
                   static_cast<int32_t>(unique[w]), 0});
    removed[w] = true;
    // A sequence left in one candidate becomes that candidate's own.
    for (int32_t r : held[w]) {
      if (--readCovCnt[static_cast<size_t>(r)] != 1) continue;
      for (int32_t k : holders[static_cast<size_t>(r)])
        if (!removed[static_cast<size_t>(k)]) {
          unique[static_cast<size_t>(k)] += seqs.entries[static_cast<size_t>(r)].weight;
          break;
        }
    }
  }
  GRAPH_REQUIRE(out.size() == nHap);
  std::reverse(out.begin(), out.end());
  int64_t running = 0;
  for (HapCoverInfo& info : out) {
    running += info.uniqueAtRemoval;
    info.cumulativeCover = static_cast<int32_t>(running);
  }
}

void normalizeHapCigar(Haplotype& h, const Haplotype& ref) {
  const int64_t hapLength = static_cast<int64_t>(h.length());
  const int64_t refLength = static_cast<int64_t>(ref.length());
  int64_t hapOff = 0, refOff = int64_t(h.loc.start) - ref.loc.start;
  int64_t pending = 0;
  int64_t hapDiff = -1, refDiff = -1;  // start of the open difference region
  int32_t start = h.loc.start;
  Cigar out;
  auto push = [&](int64_t length, uint32_t op) {
    if (length > 0) out.pushMerge(static_cast<uint32_t>(length), op);
  };
  auto close = [&] {
    if (hapDiff == 0) {
      push(hapOff, CIGAR_S);
      start = static_cast<int32_t>(ref.loc.start + refOff);
    } else {
      const int64_t a = refOff - refDiff, b = hapOff - hapDiff;
      if (a == b) {
        push(a, CIGAR_M);
      } else if (a < b) {
        push(a, CIGAR_M);
        push(b - a, CIGAR_I);
      } else {
        push(b, CIGAR_M);
        push(a - b, CIGAR_D);
      }
    }
    hapDiff = refDiff = -1;
  };
  auto open = [&] {
    if (hapDiff >= 0) return;
    hapDiff = hapOff;
    refDiff = refOff;
  };
  for (uint32_t element : h.cigar) {
    const uint32_t op = Cigar::getOp(element);
    const int64_t length = Cigar::getLength(element);
    switch (op) {
      case CIGAR_M:
      case CIGAR_EQ:
      case CIGAR_X:
        for (int64_t i = 0; i < length; ++i, ++hapOff, ++refOff) {
          const bool same = hapOff < hapLength && refOff >= 0 && refOff < refLength &&
                            h.bases[hapOff] == ref.bases[refOff];
          if (same && hapDiff < 0) {
            ++pending;
          } else if (same) {
            close();
            pending = 1;  // the base that closed the region matches
          } else if (hapDiff < 0) {
            push(pending, CIGAR_M);
            pending = 0;
            open();
          }
        }
        GRAPH_REQUIRE(pending == 0 || hapDiff == -1);
        push(pending, CIGAR_M);
        pending = 0;
        break;
      case CIGAR_I:
      case CIGAR_S:
        open();
        hapOff += length;
        break;
      case CIGAR_D:
        open();
        refOff += length;
        break;
      default:
        std::fprintf(stderr, "invalid orgCigar op %d in haplotype\n", static_cast<int>(op));
        GRAPH_REQUIRE(op != CIGAR_N && op != CIGAR_H && op != CIGAR_P);
        GRAPH_REQUIRE(Cigar::consumesQuery(op) || Cigar::consumesReference(op));
        break;
    }
  }
  if (hapDiff >= 0) push(hapLength - hapDiff, CIGAR_S);
  h.cigar = std::move(out);
  h.loc.start = start;
  h.loc.end = static_cast<int32_t>(start + h.cigar.getReferenceLength());
}

bool MultiKmerAssembler::buildHaplotypes(const MultiKmerAssemblyResult& result, const Haplotype& ref,
                                         AssemblyResultSet& out, const AssemblySequences& seqs) {
  if (ref.length() == 0) {
    logger().warn("Warning in Smith-Waterman: zero ref length");
    return true;
  }
  std::vector<AssemblyPath> candidates;
  const GRAPH::PathEnumeration listed =
      GRAPH::enumerateKmerPaths(*result.pGraph_, candidates, (debugFlags & 4) != 0);
  if (listed != GRAPH::PathEnumeration::Complete) {
    logger().warn("Assembly of %s failed: the k-mer path graph at k-mer size %d %s", regionText(ref).c_str(),
                  result.pGraph_->k,
                  listed == GRAPH::PathEnumeration::Cycle
                      ? "has a cycle"
                      : ("has more paths than " + std::to_string(GRAPH::kMaxEnumeratedPaths)).c_str());
    return false;
  }
  if (result.isolatedSeqs)
    candidates.insert(candidates.end(), result.isolatedSeqs->begin(), result.isolatedSeqs->end());
  // The reference can pass a repeat's k-mers in another order than its own
  // path (a repeat unit fewer or more), so a path of reference k-mers is
  // the reference only when it spells it; any other is an alternative.
  const std::string_view refBases(ref.bases, ref.length());
  for (AssemblyPath& c : candidates)
    if (c.isRef && c.bases != refBases) c.isRef = false;

  if (static_cast<int64_t>(candidates.size()) > maxHaplotypes) {
    const uint64_t nRead = seqs.entries.size(), nHap = candidates.size();
    if (nRead * nHap > kMaxSelectionProduct) {
      logger().warn("skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                    regionText(ref).c_str(), static_cast<unsigned long>(nRead), static_cast<unsigned long>(nHap));
    } else {
      std::vector<std::string_view> bases;
      bases.reserve(candidates.size());
      for (const AssemblyPath& c : candidates) bases.push_back(c.bases);
      std::vector<HapCoverInfo> order;
      evaluateHaps(seqs, bases, order);
      std::vector<AssemblyPath> kept;
      for (size_t i = 0; i < order.size() && static_cast<int64_t>(i) < maxHaplotypes; ++i)
        kept.push_back(std::move(candidates[static_cast<size_t>(order[i].hapIndex)]));
      candidates = std::move(kept);
    }
  }
  for (AssemblyPath& c : candidates)
    if (isDangling(c)) completeBridgedCandidate(c, ref, seqs);
  if (coalignHaplotypes)
    computeCigarIterative(candidates, ref, out);
  else
    computeCigar(candidates, ref, out);
  return true;
}

bool MultiKmerAssembler::completeBridgedCandidate(AssemblyPath& c, const Haplotype& ref,
                                                  const AssemblySequences& seqs) const {
  const auto refLength = static_cast<int32_t>(ref.length());
  const auto length = static_cast<int32_t>(c.bases.size());
  // Only a candidate that holds the window's first or last bases can be
  // bridged to that end; most dangling ones end where their reads end.
  const std::string_view refView(ref.bases, ref.length());
  const size_t edge = std::min<size_t>(kBridgeEdge, refView.size());
  const std::string_view bases(c.bases);
  if (bases.find(refView.substr(0, edge)) == std::string_view::npos &&
      bases.find(refView.substr(refView.size() - edge)) == std::string_view::npos)
    return false;
  SWPairwiseAlignment local(SMITHWATERMAN::SW_LOCAL);
  Cigar cigar;
  SWResult r(&cigar);
  local.align(r, ref.bases, refLength, c.bases.data(), length, localParameters());
  if (r.offset < 0) return false;
  const int32_t start = r.offset;
  const auto stop = static_cast<int32_t>(start + cigar.getReferenceLength());
  if (stop > refLength || !hasSuspectClip(cigar, start, stop, refLength)) return false;
  // Under the local scoring a long indel a few bases from the candidate's
  // end costs more than the bases past it gain, so they are clipped off and
  // the indel is lost with them (a deletion that ends near the window's
  // end, reached by reads whose k-mers are too long to rejoin the
  // reference there).  The assembler's own scoring bridges such an indel;
  // its alignment is taken when it bridges an indel the local one did not,
  // leaves no suspect clip, reaches the window's end on each side the local
  // one clipped (the candidate runs out with the window, not with its
  // reads), and reads that the reference window does not hold lie whole in
  // the candidate across each clipped end's boundary as often as the
  // pruning asks of a chain (a path that takes a short cut through a k-mer
  // the window holds twice is read by none).
  const uint32_t localStartClip = leadingClip(cigar), localEndClip = trailingClip(cigar);
  const bool clippedStart = localStartClip > 0 && start > 0;
  const bool clippedEnd = localEndClip > 0 && stop < refLength;
  SWPairwiseAlignment bridge(SMITHWATERMAN::SW_CLIP_ENDS);
  Cigar bridged;
  SWResult b(&bridged);
  bridge.align(b, ref.bases, refLength, c.bases.data(), length, ASSEMBLER_SW_PARAMETERS);
  if (b.offset < 0) return false;
  const auto bridgedStop = static_cast<int32_t>(b.offset + bridged.getReferenceLength());
  if (bridgedStop > refLength || countIndels(bridged) != countIndels(cigar) + 1 ||
      hasSuspectClip(bridged, b.offset, bridgedStop, refLength) || (clippedStart && b.offset != 0) ||
      (clippedEnd && bridgedStop != refLength))
    return false;
  // One gap, and past it the reference exactly up to the window's end: a
  // clipped tail that only a string of gaps and mismatches would place is
  // no bridged indel.
  if (clippedStart && !exactBeyondGap(bridged, b.offset, c.bases, ref, true)) return false;
  if (clippedEnd && !exactBeyondGap(bridged, b.offset, c.bases, ref, false)) return false;
  const int64_t minReads = std::max(pruneFactor, 1);
  if (clippedStart && readsAcross(seqs, c.bases, localStartClip, refView) < minReads) return false;
  if (clippedEnd && readsAcross(seqs, c.bases, c.bases.size() - localEndClip, refView) < minReads) return false;
  // Completed as an unsuspect dangling candidate is: the reference before
  // and after, the clips at the window's ends dropped.
  const uint32_t s = leadingClip(bridged), e = trailingClip(bridged);
  if ((debugFlags & 4) != 0)
    std::fprintf(dumpStream, "DanglingHap %s bridged to ref at %d, cigar %s\n", c.bases.c_str(), b.offset,
                 cigarToString(bridged).c_str());
  c.bases = std::string(ref.bases, static_cast<size_t>(b.offset)) + c.bases.substr(s, c.bases.size() - s - e) +
            std::string(ref.bases + bridgedStop, static_cast<size_t>(refLength - bridgedStop));
  c.isStart = c.isEnd = true;
  return true;
}

void MultiKmerAssembler::computeCigar(const std::vector<AssemblyPath>& candidates, const Haplotype& ref,
                                      AssemblyResultSet& out) const {
  const bool trace = (debugFlags & 4) != 0;
  const auto refLength = static_cast<int32_t>(ref.length());
  SWPairwiseAlignment dangling(SMITHWATERMAN::SW_LOCAL);
  SWPairwiseAlignment realign(SMITHWATERMAN::SW_GLOBAL_ALT);
  // Per candidate: the sequence queued for the batch step, or none.
  std::vector<std::string> queued(candidates.size());
  std::vector<bool> isQueued(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const AssemblyPath& c = candidates[i];
    if (c.isRef) {
      GRAPH_REQUIRE(ref.length() == c.bases.size());
      std::string bases = c.bases;
      Haplotype h(bases.data(), bases.size(), ref.loc, true);
      h.score = c.score;
      h.cigar = {Cigar::element(static_cast<uint32_t>(bases.size()), CIGAR_M)};
      out.add(&h);
      continue;
    }
    if (!isDangling(c)) {
      queued[i] = c.bases;
      isQueued[i] = true;
      continue;
    }
    Cigar cigar;
    SWResult r(&cigar);
    dangling.align(r, ref.bases, refLength, c.bases.data(), static_cast<int32_t>(c.bases.size()), localParameters());
    if (trace)
      std::fprintf(dumpStream, "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", c.bases.c_str(),
                   r.offset, cigarToString(cigar).c_str(), r.score);
    if (r.offset < 0) {
      if (trace)
        std::fprintf(dumpStream, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", c.bases.c_str(),
                     r.offset);
      continue;
    }
    const int32_t start = r.offset;
    const auto stop = static_cast<int32_t>(start + cigar.getReferenceLength());
    GRAPH_REQUIRE(stop <= refLength);
    const bool suspect = hasSuspectClip(cigar, start, stop, refLength);
    const uint32_t s = leadingClip(cigar), e = trailingClip(cigar);
    const std::string core = c.bases.substr(s, c.bases.size() - s - e);
    if (!suspect || !realignDangling) {
      queued[i] = std::string(ref.bases, static_cast<size_t>(start)) + core +
                  std::string(ref.bases + stop, static_cast<size_t>(refLength - stop));
      isQueued[i] = true;
      continue;
    }
    Cigar middle;
    SWResult m(&middle);
    realign.align(m, ref.bases + start, stop - start, core.data(), static_cast<int32_t>(core.size()),
                  ASSEMBLER_SW_PARAMETERS);
    const int64_t covered = middle.getReferenceLength();
    if (!((m.offset == 0 && covered == stop - start) || (core.empty() && stop == start))) {
      if (trace)
        std::fprintf(dumpStream, "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                     c.bases.c_str(), start, stop, start + m.offset, static_cast<int>(start + m.offset + covered));
      continue;
    }
    if (trace)
      std::fprintf(dumpStream, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", c.bases.c_str(), start,
                   stop, cigarToString(middle).c_str());
    std::string bases = (s == 0 ? std::string(ref.bases, static_cast<size_t>(start)) : std::string()) + c.bases +
                        (e == 0 ? std::string(ref.bases + stop, static_cast<size_t>(refLength - stop)) : std::string());
    Cigar full;
    if (s == 0) full.pushMerge(static_cast<uint32_t>(start), CIGAR_M);
    else full.pushMerge(s, CIGAR_S);
    appendCigar(full, middle);
    if (e == 0) full.pushMerge(static_cast<uint32_t>(refLength - stop), CIGAR_M);
    else full.pushMerge(e, CIGAR_S);
    const GenomeLoc loc{ref.loc.start + (s > 0 ? start : 0), e == 0 ? ref.loc.end : ref.loc.start + stop,
                        ref.loc.contigName};
    Haplotype h(bases.data(), bases.size(), loc, false);
    h.score = c.score;
    h.cigar = std::move(full);
    out.add(&h);
  }

  std::vector<std::pair<const char*, size_t>> altSeqs;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (isQueued[i]) altSeqs.emplace_back(queued[i].data(), queued[i].size());
  std::vector<Cigar> cigars;
  cigarsForHaplotypes(cigars, ref.bases, ref.length(), altSeqs);
  GRAPH_REQUIRE(altSeqs.size() == cigars.size());
  size_t next = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!isQueued[i]) continue;
    const Cigar& c = cigars[next++];
    if (c.empty()) continue;
    if (std::any_of(c.begin(), c.end(), [](uint32_t el) { return Cigar::getOp(el) == CIGAR_N; })) continue;
    const int64_t covered = c.getReferenceLength();
    if (covered < kMinHaplotypeReferenceLength || covered != refLength) continue;
    Haplotype h(queued[i].data(), queued[i].size(), ref.loc, false);
    h.score = candidates[i].score;
    h.cigar = c;
    out.add(&h);
    if (trace) logger().info("Adding haplotype %s from graph with kmer %d", cigarToString(c).c_str(), minKmerSize);
  }
}

struct MultiKmerAssembler::Candidate {
  const Haplotype* target = nullptr;  // what it aligned best to so far
  Cigar cigar;
  int32_t score = 0;
  int32_t offset = -1;
  bool used = false;
};

void MultiKmerAssembler::computeCigarIterative(const std::vector<AssemblyPath>& candidates, const Haplotype& ref,
                                               AssemblyResultSet& out) const {
  GRAPH_REQUIRE(out.getHaplotypeCount() == 1);
  const bool trace = (debugFlags & 4) != 0;
  SWPairwiseAlignment complete(SMITHWATERMAN::SW_GLOBAL_ALT);
  SWPairwiseAlignment dangling(SMITHWATERMAN::SW_LOCAL);
  std::vector<Candidate> state(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) state[i].used = candidates[i].isRef;
  const Haplotype* reference = out.haplotypes[0];
  const Haplotype* target = reference;
  for (;;) {
    if (trace) std::fprintf(dumpStream, "Align to hap :%s\n", target->toString(true).c_str());
    int32_t best = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
      Candidate& st = state[i];
      if (st.used) continue;
      const AssemblyPath& c = candidates[i];
      const bool isDanglingHap = isDangling(c);
      Cigar cigar;
      SWResult r(&cigar);
      (isDanglingHap ? dangling : complete)
          .align(r, target->bases, static_cast<int32_t>(target->length()), c.bases.data(),
                 static_cast<int32_t>(c.bases.size()), isDanglingHap ? localParameters() : ASSEMBLER_SW_PARAMETERS);
      if (trace)
        std::fprintf(dumpStream, "%s %lu %s align at %d, cigar %s, matching score (%d)\n",
                     isDanglingHap ? "Dangling Hap" : "Hap", static_cast<unsigned long>(i), c.bases.c_str(), r.offset,
                     cigarToString(cigar).c_str(), r.score);
      if (r.offset < 0 || r.score < 0) {
        if (trace)
          std::fprintf(dumpStream, "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                       static_cast<unsigned long>(i), c.bases.c_str(), r.offset, r.score);
        continue;
      }
      const int64_t covered = cigar.getReferenceLength();
      if (covered < kMinHaplotypeReferenceLength) {
        if (trace)
          std::fprintf(dumpStream, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                       static_cast<unsigned long>(i), c.bases.c_str(), cigarToString(cigar).c_str(),
                       static_cast<int>(covered));
        continue;
      }
      // A complete candidate always goes before a dangling one.
      const int32_t score = isDanglingHap ? r.score - 1000000 : r.score;
      if (!st.target || score > st.score) {
        st.target = target;
        st.cigar = std::move(cigar);
        st.score = score;
        st.offset = r.offset;
      }
      if (best < 0 || st.score > state[static_cast<size_t>(best)].score) best = static_cast<int32_t>(i);
    }
    if (best < 0) break;

    Candidate& st = state[static_cast<size_t>(best)];
    const AssemblyPath& c = candidates[static_cast<size_t>(best)];
    const Haplotype& T = *st.target;
    const int32_t o = st.offset;
    Cigar middle;
    uint32_t s = 0, e = 0;
    int32_t score = st.score;
    if (!isDangling(c)) {
      middle = st.cigar;
    } else {
      s = leadingClip(st.cigar);
      e = trailingClip(st.cigar);
      const auto w = static_cast<int32_t>(st.cigar.getReferenceLength());
      const std::string core = c.bases.substr(s, c.bases.size() - s - e);
      SWPairwiseAlignment realign(SMITHWATERMAN::SW_GLOBAL_ALT);
      SWResult m(&middle);
      realign.align(m, T.bases + o, w, core.data(), static_cast<int32_t>(core.size()), ASSEMBLER_SW_PARAMETERS);
      const int64_t covered = middle.getReferenceLength();
      const std::string where = T.loc.contigName ? T.loc.contigName : "";
      if (m.offset != 0 || covered != w) {
        if (trace)
          std::fprintf(dumpStream,
                       "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got range "
                       "(%d,%d)\n",
                       best, c.bases.c_str(), where.c_str(), T.loc.start, T.loc.end, cigarToString(T.cigar).c_str(), o,
                       o + w, o + m.offset, static_cast<int>(o + m.offset + covered));
        st.used = true;
        continue;
      }
      if (trace)
        std::fprintf(dumpStream,
                     "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d sc_e=%d\n",
                     best, c.bases.c_str(), where.c_str(), T.loc.start, T.loc.end, cigarToString(T.cigar).c_str(), o,
                     o + w, cigarToString(middle).c_str(), static_cast<int>(s), static_cast<int>(e));
      score = m.score;
    }

    const auto middleRef = static_cast<int32_t>(middle.getReferenceLength());
    const auto targetLength = static_cast<int32_t>(T.length());
    const int32_t restFrom = o + middleRef;
    std::string bases = (s == 0 ? std::string(T.bases, static_cast<size_t>(o)) : std::string()) + c.bases +
                        (e == 0 ? std::string(T.bases + restFrom, static_cast<size_t>(targetLength - restFrom))
                                : std::string());
    Cigar onTarget;
    if (s == 0) onTarget.pushMerge(static_cast<uint32_t>(o), CIGAR_M);
    else onTarget.pushMerge(s, CIGAR_S);
    appendCigar(onTarget, middle);
    if (e == 0) onTarget.pushMerge(static_cast<uint32_t>(targetLength - restFrom), CIGAR_M);
    else onTarget.pushMerge(e, CIGAR_S);
    const int32_t offset = s == 0 ? 0 : o;

    Cigar onReference;
    int32_t start;
    if (&T == reference) {
      onReference = std::move(onTarget);
      start = ref.loc.start + offset;
    } else {
      start = T.loc.start + composeCigars(onTarget, T.cigar, onReference, offset);
    }
    Haplotype h(bases.data(), bases.size(),
                GenomeLoc{start, static_cast<int32_t>(start + onReference.getReferenceLength()), ref.loc.contigName},
                false);
    h.score = 0.001 * score;
    h.cigar = std::move(onReference);
    normalizeHapCigar(h, ref);
    target = addHaplotype(out, h);
    st.used = true;
    if (trace) std::fprintf(dumpStream, "Add haplotype %d : %s\n", best, target->toString(true).c_str());
  }
}

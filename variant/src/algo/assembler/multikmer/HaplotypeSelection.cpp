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

// The selection's substring searches grow as sequences x candidates.
constexpr uint64_t kMaxSelectionProduct = 99999999;

bool isDangling(const AssemblyPath& c) { return !c.isRef && !(c.isStart && c.isEnd); }

uint32_t leadingClip(const Cigar& c) {
  return !c.empty() && Cigar::getOp(c.front()) == CIGAR_S ? Cigar::getLength(c.front()) : 0;
}
uint32_t trailingClip(const Cigar& c) {
  return c.size() > 1 && Cigar::getOp(c.back()) == CIGAR_S ? Cigar::getLength(c.back()) : 0;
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
  if (coalignHaplotypes)
    computeCigarIterative(candidates, ref, out);
  else
    computeCigar(candidates, ref, out);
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
    const uint32_t s = leadingClip(cigar), e = trailingClip(cigar);
    bool suspect = false;
    for (size_t j = 0; j < cigar.size(); ++j) {
      if (Cigar::getOp(cigar[j]) != CIGAR_S) continue;
      const bool tolerated = (j == 0 && start == 0) || (j + 1 == cigar.size() && j > 0 && stop == refLength);
      suspect = suspect || !tolerated;
    }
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

// The multi-k-mer assembler: threads a region's sequences once at the
// smallest k-mer size, condenses the pruned k-mer graph into a k-mer path
// graph and grows k one at a time, each graph derived from the previous one
// and the positions at which the reference and the reads pass its k-mers,
// until no cycle, no long indel and no junction that a larger k-mer could
// resolve is left.  Reads longer than the k-mers therefore phase variants
// that lie close together.
//
//   MultiKmerAssembler a;                         // one per region, on its task
//   a.minKmerSize = a.maxKmerSize = 10;
//   a.setKmerEvidence(evidence, std::min(regionDepth, 1000));
//   std::vector<ReadClip> kept;
//   resampleReadClips(clips, kept, ref.length(), 1000);
//   auto seqs = a.prepareSequences(kept, ref, given, nullptr, 10, locusScores);
//   AssemblyResultSet out;
//   GRAPH::AssemblyStatus status = a.runLocalAssembly_(*seqs, ref, out);
//
// Who owns what: as HCLocalAssembler.  The sequences point into the reads'
// and haplotypes' bases, which must outlive the assembly; `out` keeps copies.
// An unusable region (too many junctions, a cycle left at the largest k, too
// many paths, a broken invariant) is FAILED with a warning naming it, and
// `out` then holds the reference alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/graph/PathSearch.h"
#include "algo/assembler/multikmer/KmerEvidence.h"
#include "algo/assembler/pathgraph/KmerPathGraph.h"

struct ReadClip;

// What the k-mer path graph assembly hands to the haplotype selection.
struct MultiKmerAssemblyResult {
  // status FAILED or HAS_VARIATION (success); success always has a graph.
  MultiKmerAssemblyResult(GRAPH::AssemblyStatus status, std::unique_ptr<GRAPH::KmerPathGraph> graph,
                          std::unique_ptr<std::vector<GRAPH::AssemblyPath>> isolated);

  GRAPH::AssemblyStatus status;
  std::unique_ptr<GRAPH::KmerPathGraph> pGraph_;
  // Sequences of k-mers left without any path once k reached a third of
  // the largest size; candidates of their own.  May be null.
  std::unique_ptr<std::vector<GRAPH::AssemblyPath>> isolatedSeqs;
};

// How essential one candidate haplotype is to explain the sequences.
struct HapCoverInfo {
  int32_t hapIndex = 0;
  int32_t totalCover = 0;       // weight of the sequences it contains
  int32_t uniqueCover = 0;      // of those contained in no other candidate
  int32_t uniqueAtRemoval = 0;  // its unique weight when it was removed
  int32_t cumulativeCover = 0;  // running sum of uniqueAtRemoval, most essential first

  bool operator==(const HapCoverInfo&) const = default;
};

class MultiKmerAssembler : public AssemblerBase {
 public:
  void setKmerEvidence(const KmerEvidenceParam& param, int32_t depth) {
    evidence = param;
    minDp = depth;
  }

  // As HCLocalAssembler::prepareSequences; with maskMismatches, a read base
  // that differs from the reference where locusScores (one per reference
  // base) reaches maskThreshold gets quality 0, so that a confidently quiet
  // locus cannot open a branch.  The germline callers score a locus by
  // quietLocusScore of its activity and mask from kQuietLocusThreshold on.
  std::unique_ptr<AssemblySequences> prepareSequences(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                      const std::vector<Haplotype*>& givenAlleles, FILE* trace,
                                                      int32_t minStretchLength,
                                                      const std::vector<double>& locusScores) const;

  // Raises minKmerSize by fives while the longer k-mer still has the
  // evidence (average stretch length R), then raises pruneFactor to what
  // the depth allows.  Nothing when minDp is below the evidence's minDepth.
  void adaptToReadLength(int32_t averageLength);

  [[nodiscard]] GRAPH::AssemblyStatus runLocalAssembly_(AssemblySequences& seqs, const Haplotype& ref,
                                                        AssemblyResultSet& out) override;

  // The k-mer path graph of the region and its isolated sequences.
  std::unique_ptr<MultiKmerAssemblyResult> assembleKmerPathGraph(const AssemblySequences& seqs,
                                                                 const Haplotype& ref);
  // Keeps only the chains holding a supported edge (pruning multiplicity
  // at least pruneFactor, or reference), then drops the vertices left bare
  // other than the reference source.  Nothing below a prune factor of 1.
  static void pruneLowWeightChains(int32_t pruneFactor, GRAPH::SeqKmerGraph& graph);
  // The read support from which an allele that no read carries past the
  // next sites is joined to every continuation as the k-mer size grows.
  int32_t minimumJoinedSupport(const GRAPH::SeqKmerGraph& graph) const;

  // Candidates of the graph (and the isolated sequences) with CIGARs into
  // `out`; false, with a warning, when the graph's paths cannot be listed.
  bool buildHaplotypes(const MultiKmerAssemblyResult& result, const Haplotype& ref, AssemblyResultSet& out,
                       const AssemblySequences& seqs);

  int32_t minKmerSize = 10;
  int32_t maxKmerSize = 10;  // recomputed per region
  int32_t longIndelThreshold = 100;
  int32_t maxHaplotypes = 16;
  int32_t maxNonPathVertices = 100000;
  int32_t minDp = 10;
  KmerEvidenceParam evidence;
  double maskThreshold = 0.0;
  bool maskMismatches = false;
  bool realignDangling = false;
  bool coalignHaplotypes = false;
  FILE* dumpStream = stderr;  // graph dumps and traces of debug bit 4

 private:
  struct Candidate;
  // A dangling candidate whose end the local scoring clips off at a long
  // indel but the assembler's scoring bridges to the window's end, with
  // reads across the bridge, becomes complete; true when it did.
  bool completeBridgedCandidate(GRAPH::AssemblyPath& c, const Haplotype& ref, const AssemblySequences& seqs) const;
  void computeCigar(const std::vector<GRAPH::AssemblyPath>& candidates, const Haplotype& ref,
                    AssemblyResultSet& out) const;
  void computeCigarIterative(const std::vector<GRAPH::AssemblyPath>& candidates, const Haplotype& ref,
                             AssemblyResultSet& out) const;
  bool verbose() const { return dumpGraphs || (debugFlags & 4); }
};

// The score under which the germline callers mask mismatches: the phred of
// a position's activity probability, so that high means quiet.  The
// activity scoring gives a position either 0 (no variant evidence passed)
// or at least about 0.6 (phred 4 and below), so any threshold between
// separates the two; kQuietLocusThreshold, 90, masks where the chance of
// activity is below 1e-9, the chance of a missed k-mer the assembler
// already accepts.  A probability of 0 scores +infinity.
double quietLocusScore(double activityProbability);
inline constexpr double kQuietLocusThreshold = 90.0;

// Lists, most essential first, which candidate haplotypes explain the
// sequences (the reference and given alleles included) by containing them:
// the candidate with the least unique weight, then the least total, then
// the lowest index is removed first, its sequences passing their weight to
// the one candidate left holding them.
void evaluateHaps(const AssemblySequences& seqs, const std::vector<std::string_view>& haplotypes,
                  std::vector<HapCoverInfo>& out);

// Rewrites h's CIGAR by comparing its bases with the reference window's:
// runs of equal bases become M, a difference region between them M plus
// the I or D of the length difference, an unanchored end a soft clip (a
// leading one moving h's start).  h's end follows.
void normalizeHapCigar(Haplotype& h, const Haplotype& ref);

// Down-samples clips to about targetDepth x (refLength + L) / L of them, L
// the longest read: clips are bucketed by read start, and buckets above an
// even share are shuffled with a fixed-seed generator and cut to it, so the
// same input always gives the same choice.  The output runs in order of
// read start, each bucket in input order unless it was shuffled.
void resampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int32_t refLength,
                       int32_t targetDepth);

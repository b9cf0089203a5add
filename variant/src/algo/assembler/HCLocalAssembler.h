// The read-threading local assembler: for one active region it threads the
// reference window, the given alleles and the reads' usable stretches into
// a k-mer graph per k-mer size, prunes it, reattaches dangling ends,
// simplifies the sequence graph made from it and turns the best paths into
// haplotypes with CIGARs against the reference window.
//
//   HCLocalAssembler a;                       // one per region, on its task
//   a.kmerSizes = &sizes;                     // e.g. {10, 25}
//   std::unique_ptr<AssemblySequences> seqs = a.prepareSequences(clips, ref, given, nullptr, sizes[0]);
//   AssemblyResultSet out;
//   GRAPH::AssemblyStatus status = a.runLocalAssembly_(*seqs, ref, out);
//   // out.haplotypes: the reference first, then the assembled ones
//
// Who owns what: the sequences point into the reads' and haplotypes' bases,
// which must outlive the assembly; `out` keeps copies of the haplotypes.
// Nothing is shared between assemblers, so regions assemble on any thread.
//
// Unusable input never stops the run: a broken invariant of the graph code
// makes the region FAILED with a warning naming it, and `out` then holds
// the reference alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/graph/AssemblyGraph.h"
#include "algo/assembler/graph/GraphCleanup.h"

struct ReadClip;

class AssemblerBase {
 public:
  virtual ~AssemblerBase() = default;
  // Adds the reference haplotype, then every assembled haplotype, to `out`.
  [[nodiscard]] virtual GRAPH::AssemblyStatus runLocalAssembly_(AssemblySequences& seqs, const Haplotype& ref,
                                                                AssemblyResultSet& out) = 0;

  bool dumpGraphs = false;
  int32_t debugFlags = 0;  // bit 4: graph dumps and trace lines
  int32_t minBaseQual = 10;
  int32_t pruneFactor = 2;
  int32_t maxPruneFactor = 15;
};

// A change of each clip's base qualities before its stretches are cut, for
// assemblers that mask bases.
class ClipQualityEdit {
 public:
  virtual ~ClipQualityEdit() = default;
  // Written after the clip listing's title.
  virtual void traceHeader(FILE* trace) const = 0;
  // quals: the clip's qualities from soff, a private copy.
  virtual void edit(const ReadClip& clip, uint8_t* quals) const = 0;
};

// The sequences of one assembly: the reference as "ref", each given allele
// as "activeAllele" (weight 1000), then the stretches of each clip's bases
// that hold no N and reach minBaseQual (the mate-capped qualities where
// mates overlap, then `edit`'s).  `trace`, when not null, receives a
// listing of the clips.  With `copyBases` the clips' bases are copied side
// by side into the result, and its stretches point there.
std::unique_ptr<AssemblySequences> prepareAssemblySequences(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                            const std::vector<Haplotype*>& givenAlleles, FILE* trace,
                                                            int32_t minStretchLength, int32_t minBaseQual,
                                                            const ClipQualityEdit* edit, bool copyBases = false);

// One k-mer size's outcome; any status but FAILED has a graph.
struct AssemblyResult {
  AssemblyResult(GRAPH::AssemblyStatus status, std::unique_ptr<GRAPH::SequenceGraph> graph);

  GRAPH::AssemblyStatus status;
  std::unique_ptr<GRAPH::SequenceGraph> pGraph_;
};

class HCLocalAssembler : public AssemblerBase {
 public:
  // prepareAssemblySequences with the assembler's minBaseQual.
  std::unique_ptr<AssemblySequences> prepareSequences(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                      const std::vector<Haplotype*>& givenAlleles, FILE* trace,
                                                      int32_t minStretchLength) const {
    return prepareAssemblySequences(clips, ref, givenAlleles, trace, minStretchLength, minBaseQual, nullptr);
  }

  // FAILED when a broken invariant stopped the assembly; else HAS_VARIATION
  // when some graph showed variation, else REFERENCE_ONLY.
  [[nodiscard]] GRAPH::AssemblyStatus runLocalAssembly_(AssemblySequences& seqs, const Haplotype& ref,
                                                        AssemblyResultSet& out) override;

  // Each configured size in order; when none gives a result (and retries
  // are allowed) the largest + 10, + 20, ... + 60 until one does, the last
  // also accepting low complexity and repeated reference k-mers.
  std::vector<std::unique_ptr<AssemblyResult>> assembleAllKmerSizes(const AssemblySequences& seqs,
                                                                    const Haplotype& ref);
  // Null when the graph is unusable at this size (repeated reference k-mer,
  // cycle, too little complexity); FAILED without a graph when the window
  // is shorter than k.
  std::unique_ptr<AssemblyResult> assembleWithKmerSize(const AssemblySequences& seqs, const Haplotype& ref,
                                                       int32_t kmerSize, bool allowLowComplexity,
                                                       bool allowRepeatedKmers, bool cycleAfterPruning);
  // Adds the alternative paths of each graph whose CIGAR spans the whole
  // window (at least 30 bases) without N elements; the first graph's copy
  // of a sequence wins.
  void findBestPaths(const std::vector<const GRAPH::SequenceGraph*>& graphs, const Haplotype& ref,
                     AssemblyResultSet& out) const;

  int32_t maxPathsPerGraph = 128;
  bool recoverDanglingBranches = true;
  int32_t minDanglingBranchLength = 4;
  const std::vector<int32_t>* kmerSizes = nullptr;  // not owned
  bool noKmerSizeRetry = false;  // also lets low-complexity graphs through
  int32_t singleSampleCapacity = 1;
  bool removeUnconnectedPaths = true;
  bool returnRawGraph = false;
  bool allowRepeatedReferenceKmers = false;
  bool cycleCheckAfterPruning = false;
  int32_t kmerVertexCounter = 0;     // ids of all k-mer graphs of the region
  int32_t sequenceVertexCounter = 0;  // ids of all sequence graphs of the region
  bool adaptivePruning = false;
  double pruneInitialErrorRate = 0.001;
  double pruneLogOddsThreshold = 1.0;
  double pruneSeedLogOddsThreshold = 4.0;
  int32_t pruneMaxUnprunedVariants = 100;
  FILE* dumpStream = stderr;  // graph dumps of debug bit 4

 private:
  GRAPH::GraphDumpSettings dumpSettings() const { return {debugFlags, pruneFactor, dumpStream}; }
};

// The number of k-mer sizes tried after the configured ones found nothing.
inline constexpr int32_t kKmerSizeRetries = 6;
// Shortest haplotype CIGAR (in reference bases) worth offering.
inline constexpr int64_t kMinHaplotypeReferenceLength = 30;

/*
 * Runs the read-threading assembly of one window and turns its graphs into haplotypes.
 * runLocalAssembly_ adds the reference to `out` first, builds one sequence graph per k-mer size
 * through assembleAllKmerSizes and assembleWithKmerSize, then hands the graphs that show variation
 * to findBestPaths. Each graph is built by threading sequences into a k-mer table, then rejected
 * for cycles or low complexity, pruned, repaired at dangling ends and cleaned as a sequence graph.
 * The two vertex counters carry ids across every graph of the region, and one CIGAR memo is shared
 * by every graph in findBestPaths. An AssemblyInvariantError anywhere below is caught at the top
 * and makes the region FAILED.
 */
#include "algo/assembler/HCLocalAssembler.h"

#include <algorithm>
#include <utility>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/graph/ChainPruning.h"
#include "algo/assembler/graph/DanglingEnds.h"
#include "algo/assembler/graph/PathSearch.h"
#include "algo/assembler/kmer/KmerTable.h"
#include "algo/assembler/kmer/ReadSequenceKmerGraphBuilder.h"
#include "base/logging.h"

namespace {

const Logger& logger() {
  static const Logger log("HCAssembler");
  return log;
}

// Log lines and dump file prefixes use this; a window without a contig name is called "window".
std::string regionText(const Haplotype& ref) {
  return ref.loc.contigName ? ref.loc.toString() : "window";
}

}  // namespace

AssemblyResult::AssemblyResult(GRAPH::AssemblyStatus status, std::unique_ptr<GRAPH::SequenceGraph> graph)
    : status(status), pGraph_(std::move(graph)) {
  // Keeps the rule that any status but FAILED carries a graph, which runLocalAssembly_ relies on
  // when it dereferences pGraph_.
  GRAPH_REQUIRE(status == GRAPH::FAILED || pGraph_ != nullptr);
}

GRAPH::AssemblyStatus HCLocalAssembler::runLocalAssembly_(AssemblySequences& seqs, const Haplotype& ref,
                                                          AssemblyResultSet& out) {
  // Added before anything can throw, so a FAILED region still offers the reference.
  out.add(&ref);
  try {
    std::vector<std::unique_ptr<AssemblyResult>> results = assembleAllKmerSizes(seqs, ref);
    std::vector<const GRAPH::SequenceGraph*> graphs;
    GRAPH::AssemblyStatus status = GRAPH::REFERENCE_ONLY;
    // No result at all (no k-mer sizes, or every size unusable) counts as usable and gives
    // REFERENCE_ONLY; only when every result is FAILED, e.g. a window shorter than every k, does
    // the region fail.
    bool anyUsable = results.empty();
    for (const auto& r : results) {
      if (r->status != GRAPH::FAILED) anyUsable = true;
      // REFERENCE_ONLY graphs change the status of nothing and are not searched for paths.
      if (r->status != GRAPH::HAS_VARIATION) continue;
      status = GRAPH::HAS_VARIATION;
      // Spelling the reference path only feeds the trace; path search checks
      // the graph's reference ends itself.
      if ((debugFlags & 4) && !GRAPH::sanityCheckReferenceGraph(*r->pGraph_, ref))
        logger().info("Mismatch between the reference haplotype and the reference path for graph %s",
                      GRAPH::graphName(*r->pGraph_).c_str());
      graphs.push_back(r->pGraph_.get());
    }
    findBestPaths(graphs, ref, out);
    return anyUsable ? status : GRAPH::FAILED;
  } catch (const GRAPH::AssemblyInvariantError& e) {
    logger().warn("Assembly of %s failed: %s", regionText(ref).c_str(), e.what());
    return GRAPH::FAILED;
  }
}

std::vector<std::unique_ptr<AssemblyResult>> HCLocalAssembler::assembleAllKmerSizes(const AssemblySequences& seqs,
                                                                                    const Haplotype& ref) {
  std::vector<std::unique_ptr<AssemblyResult>> results;
  // A null or empty size list yields no results, which the caller treats as REFERENCE_ONLY.
  if (!kmerSizes || kmerSizes->empty()) return results;
  for (int32_t k : *kmerSizes)
    if (auto r = assembleWithKmerSize(seqs, ref, k, noKmerSizeRetry, allowRepeatedReferenceKmers,
                                      cycleCheckAfterPruning))
      results.push_back(std::move(r));
  // A FAILED result (window shorter than k) counts as a result here, so it also stops the retries.
  if (!results.empty() || noKmerSizeRetry) return results;
  const int32_t largest = *std::max_element(kmerSizes->begin(), kmerSizes->end());
  // With sizes {10, 25} the retries try 35, 45, 55, 65, 75 and 85, stopping at the first non-null
  // result; only 85 accepts low complexity and repeated k-mers.
  for (int32_t attempt = 1; attempt <= kKmerSizeRetries; ++attempt) {
    const bool last = attempt == kKmerSizeRetries;
    if (auto r = assembleWithKmerSize(seqs, ref, largest + 10 * attempt, last, last || allowRepeatedReferenceKmers,
                                      cycleCheckAfterPruning)) {
      results.push_back(std::move(r));
      break;
    }
  }
  return results;
}

std::unique_ptr<AssemblyResult> HCLocalAssembler::assembleWithKmerSize(const AssemblySequences& seqs,
                                                                       const Haplotype& ref, int32_t kmerSize,
                                                                       bool allowLowComplexity,
                                                                       bool allowRepeatedKmers,
                                                                       bool cycleAfterPruning) {
  // Non-null, so the caller keeps it and does not retry with a larger k.
  if (static_cast<int64_t>(ref.length()) < kmerSize) return std::make_unique<AssemblyResult>(GRAPH::FAILED, nullptr);
  const bool trace = debugFlags & 4;
  const GRAPH::GraphDumpSettings dumps = dumpSettings();
  const std::string dumpPrefix =
      trace ? regionText(ref) + "-sequenceGraph." + std::to_string(kmerSize) : std::string();

  // Declared in this order so that the graph goes before the table its
  // vertices point into.
  KmerTable table;
  ReadSequenceKmerGraphBuilder builder(table, seqs, kmerSize, !recoverDanglingBranches, singleSampleCapacity,
                                       allowRepeatedKmers);
  std::unique_ptr<GRAPH::SeqKmerGraph> graph = builder.build(&kmerVertexCounter, debugFlags);
  // A null graph marks this size unusable and lets the caller move on to the next size.
  if (!graph) return nullptr;
  GRAPH::dumpKmerGraph(dumps, *graph, dumpPrefix + ".0.0.raw_readthreading_graph.dot");

  // Called either before pruning or after it, chosen by cycleAfterPruning, never both.
  const auto rejectCycle = [&] {
    if (!GRAPH::hasCycle(*graph)) return false;
    if (trace)
      logger().info("Not using kmer size of %d in read threading assembler because it contains a cycle", kmerSize);
    return true;
  };
  if (!cycleAfterPruning && rejectCycle()) return nullptr;
  // Example: 30 unique vertices against 10 non-unique k-mers gives 30 < 40, so the size is
  // rejected unless allowLowComplexity is set.
  if (!allowLowComplexity && builder.uniqueVertexCount() < 4 * builder.nonUniqueKmerCount()) {
    if (trace)
      logger().info(
          "Not using kmer size of %d in read threading assembler because it does not produce a graph with enough "
          "complexity",
          kmerSize);
    return nullptr;
  }
  if (adaptivePruning)
    GRAPH::pruneAdaptively(*graph, pruneMaxUnprunedVariants, pruneInitialErrorRate, pruneLogOddsThreshold,
                           pruneSeedLogOddsThreshold);
  else
    GRAPH::pruneLowWeightChains(*graph, pruneFactor);
  GRAPH::dumpKmerGraph(dumps, *graph, dumpPrefix + ".0.0.pruneLowWeightChains.dot");
  if (cycleAfterPruning && rejectCycle()) return nullptr;

  if (recoverDanglingBranches) {
    // The merger reads the k-mer table, which is why the table must outlive the graph; tails are
    // recovered before heads, and each step has its own dump.
    GRAPH::DanglingMerger merger{-1, &table, graph.get()};
    GRAPH::recoverDanglingTails(merger, pruneFactor, minDanglingBranchLength);
    GRAPH::dumpKmerGraph(dumps, *graph, dumpPrefix + ".0.0.recoverDanglingTails.dot");
    GRAPH::recoverDanglingHeads(merger, pruneFactor, minDanglingBranchLength);
    GRAPH::dumpKmerGraph(dumps, *graph, dumpPrefix + ".0.0.recoverDanglingHeads.dot");
  }
  if (removeUnconnectedPaths) {
    GRAPH::removePathsNotConnectedToRef(*graph);
    GRAPH::dumpKmerGraph(dumps, *graph, dumpPrefix + ".0.1.cleaned_readthreading_graph.dot");
  }
  // The counter is passed by pointer so vertex ids keep counting across every k-mer size of the
  // region.
  std::unique_ptr<GRAPH::SequenceGraph> sequenceGraph = GRAPH::buildSequenceGraph(*graph, &sequenceVertexCounter);
  GRAPH::dumpSequenceGraph(dumps, *sequenceGraph, dumpPrefix + ".0.1.initial_seqgraph.dot");
  // A raw graph skips removeNonRefEnds and cleanup and always reports HAS_VARIATION.
  if (returnRawGraph) return std::make_unique<AssemblyResult>(GRAPH::HAS_VARIATION, std::move(sequenceGraph));
  GRAPH::dumpSequenceGraph(dumps, *sequenceGraph, dumpPrefix + ".0.2.initial_seqgraph.dot");
  GRAPH::removeNonRefEnds(*sequenceGraph);
  const GRAPH::AssemblyStatus status = GRAPH::cleanupSequenceGraph(dumps, *sequenceGraph);
  return std::make_unique<AssemblyResult>(status, std::move(sequenceGraph));
}

void HCLocalAssembler::findBestPaths(const std::vector<const GRAPH::SequenceGraph*>& graphs, const Haplotype& ref,
                                     AssemblyResultSet& out) const {
  // Nothing is added; `out` keeps the reference runLocalAssembly_ put there.
  if (ref.length() == 0) {
    logger().warn("Warning in Smith-Waterman: zero ref length");
    return;
  }
  // Everything is aligned before anything is added, so that a broken
  // invariant leaves `out` with the reference alone.
  struct Offer {
    std::string bases;
    double score;
    Cigar cigar;
    bool isRef;
    int32_t kmerSize;
  };
  std::vector<Offer> offers;
  // Shared by every graph, so a haplotype spelled by several k-mer sizes is aligned once.
  HaplotypeCigarMemo memo;
  for (const GRAPH::SequenceGraph* graph : graphs) {
    std::vector<GRAPH::AssemblyPath> paths;
    GRAPH::findKBestPaths(*graph, maxPathsPerGraph, paths);
    std::vector<const GRAPH::AssemblyPath*> alts;
    std::vector<std::pair<const char*, size_t>> altSeqs;
    for (const GRAPH::AssemblyPath& p : paths) {
      if (p.isRef) {
        // A reference path of another length than the window breaks an invariant; the reference's
        // CIGAR below is then one M over the whole window.
        GRAPH_REQUIRE(ref.length() == p.bases.size());
        Cigar whole;
        whole.pushMerge(static_cast<uint32_t>(p.bases.size()), CIGAR_M);
        offers.push_back({p.bases, p.score, std::move(whole), true, graph->kmerSize});
        continue;
      }
      alts.push_back(&p);
      altSeqs.emplace_back(p.bases.data(), p.bases.size());
    }
    std::vector<Cigar> cigars;
    cigarsForHaplotypes(cigars, ref.bases, ref.length(), altSeqs, &memo);
    // cigarsForHaplotypes gives exactly one CIGAR per alternative, so cigars[i] belongs to
    // alts[i].
    GRAPH_REQUIRE(altSeqs.size() == cigars.size());
    for (size_t i = 0; i < alts.size(); ++i) {
      const Cigar& c = cigars[i];
      if (c.empty()) continue;  // the alignment failed
      if (std::any_of(c.begin(), c.end(), [](uint32_t el) { return Cigar::getOp(el) == CIGAR_N; })) continue;
      const int64_t refLength = c.getReferenceLength();
      // Example: in a 25-base window, an alternative spanning all 25 reference bases still fails
      // the 30-base floor; in a 100-base window, one spanning 98 fails the equality.
      if (refLength < kMinHaplotypeReferenceLength || refLength != static_cast<int64_t>(ref.length())) continue;
      offers.push_back({alts[i]->bases, alts[i]->score, c, false, graph->kmerSize});
    }
  }
  for (Offer& o : offers) {
    // h is a local whose bases point into the offer, so `out` has to keep its own copy.
    Haplotype h(o.bases.data(), o.bases.size(), ref.loc, o.isRef);
    h.score = o.score;
    h.cigar = std::move(o.cigar);
    out.add(&h);
    if (!o.isRef && (debugFlags & 4))
      logger().info("Adding haplotype %s from graph with kmer %d", cigarToString(h.cigar).c_str(), o.kmerSize);
  }
}

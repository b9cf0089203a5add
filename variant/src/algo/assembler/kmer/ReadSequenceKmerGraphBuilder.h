// Threads the sequences of one local assembly (reference window, given
// alleles, read stretches) through a k-mer graph.
//
//   KmerTable table;
//   ReadSequenceKmerGraphBuilder builder(table, sequences, k, !recoverDangling, samples, allowRepeats);
//   std::unique_ptr<GRAPH::SeqKmerGraph> graph = builder.build(&kmerVertexCounter, debugFlags);
//   if (!graph) ...  // the reference repeats a k-mer of size k
//
// A k-mer that occurs twice inside any one sequence (non-unique) never
// becomes a merge point: each new path into it gets a vertex of its own, so
// repeats do not fold the graph into cycles.  Unique k-mers have one vertex,
// where read paths join the reference path.  Edges count the weight of the
// sequences that walk them, in total and per sample (for pruning).
//
// Who owns what: the builder reads `sequences` and interns into `table`,
// owning neither; the sequences' bases must outlive the table, and the table
// the returned graph.  The caller owns the graph.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/graph/AssemblyGraph.h"
#include "algo/assembler/kmer/KmerTable.h"

// One usable sequence and the table ids of its k-mers at positions
// start .. end - k.  Bases before `start` (outside the usable stretch) are
// never tokenized: they may hold N or low-quality bases.
struct TokenizedSequence {
  const AssemblySequence* entry = nullptr;
  std::vector<int32_t> ids;

  int32_t kmerIdAt(int32_t position) const { return ids[position - entry->start]; }
  int32_t firstPosition() const { return entry->start; }
  int32_t lastPosition() const { return entry->start + static_cast<int32_t>(ids.size()) - 1; }
};

// The sequences of one sample, in input order.  Samples are told apart by
// their names: read groups of one sample share a group.
struct SampleGroup {
  std::string_view sample;
  std::vector<TokenizedSequence> sequences;
};

class ReadSequenceKmerGraphBuilder {
 public:
  // Tokenizes every sequence at least kmerSize long and groups them by
  // sample in order of each sample's first appearance.
  ReadSequenceKmerGraphBuilder(KmerTable& table, const AssemblySequences& sequences, int32_t kmerSize,
                               bool startOnlyAtExistingVertex, int32_t sampleCapacity,
                               bool allowNonUniqueKmersInRef);
  ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
  ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;

  // The read-threading graph, or null when the reference repeats a k-mer
  // and allowNonUniqueKmersInRef is false.  Debug bit 0x20 dumps the graph
  // to standard error after each threaded sequence.
  std::unique_ptr<GRAPH::SeqKmerGraph> build(int32_t* vertexCounter, int32_t debugFlags);
  // A plain de Bruijn graph: every k-mer has exactly one vertex, and the
  // reference may revisit vertices.  Never null.
  std::unique_ptr<GRAPH::SeqKmerGraph> buildDeBruijn(int32_t* vertexCounter, int32_t debugFlags);

  // For every sequence and position whose k-mer id maps to slot s >= 0 in
  // slotOfKmer: add(s, sequence, position) for the reference, add(readOffset
  // + s, ...) for any other sequence; groups and sequences in order.
  void collectKmerOccurrences(const std::vector<int32_t>& slotOfKmer,
                              const std::function<void(int32_t, const AssemblySequence&, int32_t)>& add,
                              int32_t readOffset) const;

  // After a build: the number of k-mer ids repeated inside some sequence,
  // and the number of ids that have their one unique vertex.  The assembler
  // rejects a graph whose second count is below four times the first.
  int32_t nonUniqueKmerCount() const;
  int32_t uniqueVertexCount() const;
  // Per k-mer id: in how many sequences it occurs at least twice.
  const std::vector<int32_t>& nonUniqueCounts() const { return nonUniqueCount_; }
  const std::vector<SampleGroup>& groups() const { return groups_; }
  bool alreadyBuilt() const { return alreadyBuilt_; }

  // Whether a sequence matching the reference also raises the counts of the
  // edges behind its first k-mer, and whether that walk may pass vertices
  // with several in-edges.
  bool raiseCountsBackwards = true;
  bool raiseThroughBranches = false;

 private:
  using Vertex = GRAPH::SeqKmerGraph::Vertex;

  TokenizedSequence tokenize(const AssemblySequence& entry);
  // False when the reference repeats a k-mer.
  bool countNonUniqueKmers();
  std::unique_ptr<GRAPH::SeqKmerGraph> thread(int32_t* vertexCounter, int32_t debugFlags);
  void threadSequence(GRAPH::SeqKmerGraph& graph, const TokenizedSequence& sequence);
  Vertex createVertex(GRAPH::SeqKmerGraph& graph, int32_t kmerId);
  void raiseCountsBehindStart(GRAPH::SeqKmerGraph& graph, Vertex v, const Kmer& startKmer, int32_t offset,
                              int32_t weight);

  KmerTable& table_;
  const AssemblySequences& sequences_;
  int32_t kmerSize_;
  int32_t sampleCapacity_;
  bool startOnlyAtExistingVertex_;
  bool allowNonUniqueKmersInRef_;
  bool allUnique_ = false;
  bool alreadyBuilt_ = false;
  int32_t dumpCount_ = 0;
  int32_t refSourceIdx_ = -1;
  std::vector<SampleGroup> groups_;
  std::vector<int32_t> nonUniqueCount_;
  std::vector<Vertex> uniqueVertex_;
  std::vector<int32_t> scratch_;
};

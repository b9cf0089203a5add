/*
 * Turns reference and read sequences into a k-mer graph. The constructor interns each sequence at
 * least k long into the k-mer table as a run of ids, grouped by sample in first-seen order. build
 * first counts, per id, the sequences in which it repeats, and returns null when the reference
 * repeats a k-mer unless that is allowed; buildDeBruijn skips the count and treats every k-mer as
 * unique. Both then thread each sequence through the graph: a k-mer that never repeats gets one
 * shared vertex, a repeated one gets a fresh vertex unless an existing edge already leads to it,
 * and each edge gathers the weights of the sequences crossing it.
 */
#include "algo/assembler/kmer/ReadSequenceKmerGraphBuilder.h"

#include <algorithm>
#include <cstdio>

using GRAPH::SeqKmerGraph;

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(KmerTable& table, const AssemblySequences& sequences,
                                                           int32_t kmerSize, bool startOnlyAtExistingVertex,
                                                           int32_t sampleCapacity, bool allowNonUniqueKmersInRef)
    : table_(table),
      sequences_(sequences),
      kmerSize_(kmerSize),
      sampleCapacity_(sampleCapacity),
      startOnlyAtExistingVertex_(startOnlyAtExistingVertex),
      allowNonUniqueKmersInRef_(allowNonUniqueKmersInRef) {
  GRAPH_REQUIRE(kmerSize >= 1);
  for (const AssemblySequence& entry : sequences_.entries) {
    // Shorter sequences hold no k-mer and join no group, so tokenize always sees at least one
    // window.
    if (entry.end - entry.start < kmerSize_) continue;
    // A null sample name falls into the same group as an empty one.
    const std::string_view sample = entry.sampleName ? entry.sampleName : "";
    auto group = std::find_if(groups_.begin(), groups_.end(), [&](const SampleGroup& g) { return g.sample == sample; });
    if (group == groups_.end()) {
      groups_.push_back({sample, {}});
      group = groups_.end() - 1;
    }
    group->sequences.push_back(tokenize(entry));
  }
}

TokenizedSequence ReadSequenceKmerGraphBuilder::tokenize(const AssemblySequence& entry) {
  TokenizedSequence t;
  t.entry = &entry;
  const char* bases = entry.bases;
  const int32_t k = kmerSize_;
  const int32_t last = entry.end - k;
  // One id per window: start 0, end 10 and k = 4 give last = 6 and 7 ids.
  t.ids.resize(static_cast<size_t>(last - entry.start + 1));
  const uint64_t power = KmerTable::leadingPower(k);
  uint64_t hash = KmerTable::hashOf(bases + entry.start, k);
  int32_t previous = table_.intern(bases + entry.start, k, hash);
  t.ids[0] = previous;
  for (int32_t i = entry.start + 1; i <= last; ++i) {
    const char entering = bases[i + k - 1];
    int32_t id;
    if (entry.isRef) {
      // The reference interns every k-mer and leaves its successors in the
      // cache, so reads that follow it mostly skip the hash lookup.
      hash = KmerTable::rollHash(hash, bases[i - 1], entering, power);
      id = table_.intern(bases + i, k, hash);
      // The reference overwrites any successor already cached for this byte.
      table_.setSuccessor(previous, entering, id);
    } else {
      id = table_.successor(previous, entering);
      if (id < 0) {
        // On a cache hit the hash is not rolled, so a miss restarts from the stored hash of the
        // previous k-mer, whose bytes equal the window one base back.
        hash = KmerTable::rollHash(table_.kmer(previous)->hash, bases[i - 1], entering, power);
        id = table_.intern(bases + i, k, hash);
        table_.setSuccessor(previous, entering, id);
      }
    }
    t.ids[i - entry.start] = id;
    previous = id;
  }
  return t;
}

bool ReadSequenceKmerGraphBuilder::countNonUniqueKmers() {
  bool referenceRepeats = false;
  // Per id, the last sequence that held it: 2s when sequence s held it once,
  // 2s + 1 once counted there, so each id counts once per sequence, at its
  // second occurrence, without sorting every sequence.
  scratch_.assign(static_cast<size_t>(table_.size()), -1);
  int32_t s = 0;
  for (const SampleGroup& group : groups_)
    for (const TokenizedSequence& sequence : group.sequences) {
      // Example: sequence 3 uses once = 6 and counted = 7; an id's first occurrence there sets 6,
      // its second sets 7 and counts, and later ones do nothing.
      const int32_t once = 2 * s++, counted = once + 1;
      for (const int32_t id : sequence.ids) {
        int32_t& seen = scratch_[static_cast<size_t>(id)];
        if (seen < once) {
          seen = once;
        } else if (seen == once) {
          seen = counted;
          ++nonUniqueCount_[id];
          // nonUniqueCount_ ends as the number of sequences in which the id repeats; a repeat
          // inside the reference makes the count return false.
          if (sequence.entry->isRef) referenceRepeats = true;
        }
      }
    }
  return !referenceRepeats;
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::build(int32_t* vertexCounter, int32_t debugFlags) {
  allUnique_ = false;
  nonUniqueCount_.assign(static_cast<size_t>(table_.size()), 0);
  // Unless repeats in the reference are allowed, such a repeat ends the build with no graph.
  if (!countNonUniqueKmers() && !allowNonUniqueKmersInRef_) {
    alreadyBuilt_ = false;
    return nullptr;
  }
  return thread(vertexCounter, debugFlags);
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildDeBruijn(int32_t* vertexCounter,
                                                                         int32_t debugFlags) {
  allUnique_ = true;
  // Zero counts make every k-mer unique, so each id gets one vertex, and allUnique_ lifts both the
  // reference-source guard and the check that the reference meets no existing vertex.
  raiseCountsBackwards = false;
  nonUniqueCount_.assign(static_cast<size_t>(table_.size()), 0);
  return thread(vertexCounter, debugFlags);
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::thread(int32_t* vertexCounter, int32_t debugFlags) {
  uniqueVertex_.assign(static_cast<size_t>(table_.size()), SeqKmerGraph::null_vertex());
  refSourceIdx_ = -1;
  alreadyBuilt_ = false;
  dumpCount_ = 0;
  auto graph = std::make_unique<SeqKmerGraph>(kmerSize_, sampleCapacity_, vertexCounter);
  for (const SampleGroup& group : groups_) {
    for (const TokenizedSequence& sequence : group.sequences) {
      threadSequence(*graph, sequence);
      if (debugFlags & 0x20) {
        const AssemblySequence& e = *sequence.entry;
        std::string text = "threading_" + std::to_string(kmerSize_) + "." + std::to_string(dumpCount_++) + "." +
                           std::string(group.sample) + "." + (e.name ? e.name : "") + "_" +
                           std::to_string(e.start) + "_" + std::to_string(e.end) + ".dot\n";
        GRAPH::writeGraphDot(*graph, text, 0, true);
        std::fwrite(text.data(), 1, text.size(), stderr);
      }
    }
    // Edge sample counts are flushed once per sample group, after all of that group's sequences
    // are threaded.
    for (auto e : graph->edgeRange()) graph->data(e).flushSampleCount();
  }
  alreadyBuilt_ = true;
  // Vertices of unique k-mers are marked '+' only once threading has finished.
  for (Vertex v : uniqueVertex_)
    if (v != SeqKmerGraph::null_vertex()) graph->data(v).mark = '+';
  return graph;
}

ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::createVertex(SeqKmerGraph& graph,
                                                                               int32_t kmerId) {
  Vertex v = graph.addKmerVertex(table_.kmer(kmerId), kmerId);
  // Only the first vertex of a k-mer with no repeats is recorded; repeated k-mers are never
  // recorded, so each later occurrence not reached by an existing edge gets a new vertex.
  if (nonUniqueCount_[kmerId] == 0 && uniqueVertex_[kmerId] == SeqKmerGraph::null_vertex()) uniqueVertex_[kmerId] = v;
  return v;
}

void ReadSequenceKmerGraphBuilder::threadSequence(SeqKmerGraph& graph, const TokenizedSequence& sequence) {
  const AssemblySequence& entry = *sequence.entry;
  const int32_t last = sequence.lastPosition();
  int32_t start = entry.start;
  if (!entry.isRef) {
    // The last k-mer is never a start: a start needs a step to follow.
    while (start < last) {
      const int32_t id = sequence.kmerIdAt(start);
      // A read starts at its first k-mer that already has a vertex, or, with that option off, at
      // its first k-mer that repeats in no sequence; a read with no such k-mer before its last one
      // adds nothing.
      if (startOnlyAtExistingVertex_ ? uniqueVertex_[id] != SeqKmerGraph::null_vertex() : nonUniqueCount_[id] == 0)
        break;
      ++start;
    }
    if (start >= last) return;
  }
  const int32_t startId = sequence.kmerIdAt(start);
  // The reference always starts at its first k-mer.
  Vertex current = uniqueVertex_[startId];
  if (current == SeqKmerGraph::null_vertex()) current = createVertex(graph, startId);
  const Vertex startVertex = current;
  if (raiseCountsBackwards)
    raiseCountsBehindStart(graph, startVertex, *table_.kmer(startId), kmerSize_ - 2, entry.weight);

  for (int32_t i = start + 1; i <= last; ++i) {
    const int32_t id = sequence.kmerIdAt(i);
    bool followed = false;
    // An existing out-edge to a vertex of the same k-mer is followed and gains the sequence's
    // weight; this is how repeated k-mers on a shared path reuse vertices.
    for (auto e : graph.outEdges(current)) {
      const Vertex t = graph.target(e);
      if (graph.data(t).kmerId != id) continue;
      auto& d = graph.data(e);
      d.multiplicity += entry.weight;
      d.currentSampleCount += static_cast<uint64_t>(static_cast<int64_t>(entry.weight));
      current = t;
      followed = true;
      break;
    }
    if (followed) continue;
    // Reads must not merge into the reference's first k-mer: an edge into
    // the source would close a cycle through the whole reference.
    Vertex next = (!allUnique_ && id == refSourceIdx_) ? SeqKmerGraph::null_vertex() : uniqueVertex_[id];
    // Every k-mer the reference does not follow by an edge must still be without a vertex.
    if (!allUnique_ && entry.isRef) GRAPH_REQUIRE(next == SeqKmerGraph::null_vertex());
    if (next == SeqKmerGraph::null_vertex()) next = createVertex(graph, id);
    graph.addOrUpdateEdge(current, next, graph.createEdge(entry.isRef, entry.weight));
    current = next;
  }

  if (entry.isRef) {
    // Only one reference is allowed per build.
    GRAPH_REQUIRE(refSourceIdx_ == -1);
    refSourceIdx_ = startId;
    graph.ref_source = startVertex;
    graph.ref_sink = current;
    graph.refSourceKmerId = startId;
    graph.refSinkKmerId = sequence.kmerIdAt(last);
  }
}

void ReadSequenceKmerGraphBuilder::raiseCountsBehindStart(SeqKmerGraph& graph, Vertex v, const Kmer& startKmer,
                                                          int32_t offset, int32_t weight) {
  if (offset < 0) return;
  // Without raiseThroughBranches the walk stops at any vertex not entered by exactly one edge.
  if (!raiseThroughBranches && graph.inDegree(v) != 1) return;
  for (auto e : graph.inEdges(v)) {
    const Vertex s = graph.source(e);
    const Kmer& kmer = *graph.data(s).kmer;
    // Only predecessors whose last base matches the start k-mer, read backwards from position k -
    // 2, are raised. Example: k = 4 and start "ACGT" check G, then C, then A, and stop at offset
    // -1, so each path goes at most k - 1 edges back.
    if (kmer.bases[kmer.length - 1] != startKmer.bases[offset]) continue;
    auto& d = graph.data(e);
    d.multiplicity += weight;
    d.currentSampleCount += static_cast<uint64_t>(static_cast<int64_t>(weight));
    raiseCountsBehindStart(graph, s, startKmer, offset - 1, weight);
  }
}

void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(
    const std::vector<int32_t>& slotOfKmer, const std::function<void(int32_t, const AssemblySequence&, int32_t)>& add,
    int32_t readOffset) const {
  for (const SampleGroup& group : groups_)
    for (const TokenizedSequence& sequence : group.sequences)
      for (int32_t i = sequence.firstPosition(); i <= sequence.lastPosition(); ++i) {
        const int32_t id = sequence.kmerIdAt(i);
        // Ids beyond slotOfKmer, or with a negative slot, are skipped.
        if (static_cast<size_t>(id) >= slotOfKmer.size() || slotOfKmer[id] < 0) continue;
        // Reference occurrences use the slot as it is; read occurrences are shifted by readOffset.
        add(sequence.entry->isRef ? slotOfKmer[id] : readOffset + slotOfKmer[id], *sequence.entry, i);
      }
}

int32_t ReadSequenceKmerGraphBuilder::nonUniqueKmerCount() const {
  // Counts the k-mers that repeat in at least one sequence.
  return static_cast<int32_t>(std::count_if(nonUniqueCount_.begin(), nonUniqueCount_.end(), [](int32_t n) { return n != 0; }));
}

int32_t ReadSequenceKmerGraphBuilder::uniqueVertexCount() const {
  return static_cast<int32_t>(
      std::count_if(uniqueVertex_.begin(), uniqueVertex_.end(), [](Vertex v) { return v != SeqKmerGraph::null_vertex(); }));
}

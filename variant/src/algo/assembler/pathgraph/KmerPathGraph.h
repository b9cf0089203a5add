// The k-mer path graph of the multi-k-mer assembler: nodes are the k-mers
// where something happens (branches, the reference start and end), edges are
// paths, the unbranched runs of bases between two such k-mers.
//
//   GRAPH::KmerPathGraph g;
//   g.clear(); g.k = 25;                         // refill for a k-mer size
//   int a = g.addKmer(), b = g.addKmer();
//   g.addPath(a, b, seq, true);                  // seq is taken over
//   g.ref_source = a; g.ref_sink = b;            // plus occurrence lists
//   g.set_refidx_start_end();
//   if (!g.findLoops() && !g.findLongIndel(100)) g.mergeUnaryKmers();
//
// Ownership: the graph owns its nodes, paths and occurrence lists; an
// occurrence points at an `AssemblySequence` whose bases the caller keeps
// alive as long as the graph refers to them.  Ids are indexes into the
// queues; removed nodes and paths stay in place, flagged not_valid, so ids
// never change while the graph is filled and repaired.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/Haplotype.h"

namespace GRAPH {

// Traversal state of a node during a search.
enum KmerVisit : uint8_t {
  kUnvisited = 0,
  kInProgress = 1,
  kDone = 2,
};

struct KmerNode {
  std::vector<int32_t> in_paths;   // paths that end at this k-mer
  std::vector<int32_t> out_paths;  // paths that start at it
  int32_t ref_evidence = -1;       // occurrence list giving its reference position
  int32_t evidence = -1;           // occurrence list of the other sequences
  bool is_ref = false;
  bool not_valid = false;
  bool ref_start = false;  // the reference starts here exactly once
  bool ref_end = false;    // the reference ends here exactly once
  uint8_t visit = kUnvisited;
  // Reference position, -1 when unknown.  Full width: windows of long
  // contigs lie past 32,767 and a narrower field would wrap there.
  int32_t refidx = -1;
};

struct KmerPath {
  std::string seq;  // first base of the start k-mer to last base of the end k-mer
  int32_t start_kmer_id = 0;
  int32_t end_kmer_id = 0;
  bool is_ref = false;
  bool not_valid = false;
  bool in_loop = false;  // the path closes a cycle
  // Weight of the sequences that read the path's alleles: the smallest
  // edge multiplicity of the non-reference read-threading chains it was
  // made from, kNoAllele when it holds none.  A path made by the growth
  // inherits it; joined paths keep the smaller.
  static constexpr int32_t kNoAllele = INT32_MAX;
  int32_t support = kNoAllele;
  // Some stretch of it was walked by the reference alone, no read (a
  // reference allele that the sample does not carry); joined paths keep it.
  bool unread = false;
};

struct KmerOccurrence {
  const AssemblySequence* sequence = nullptr;  // not owned
  int32_t position = 0;                        // of the k-mer in sequence->bases
};

struct KmerOccurrences {
  int32_t length = 0;  // the k-mer size the list was made for
  std::vector<KmerOccurrence> occurrences;
};

class KmerPathGraph {
 public:
  KmerPathGraph() = default;
  KmerPathGraph(const KmerPathGraph&) = delete;
  KmerPathGraph& operator=(const KmerPathGraph&) = delete;
  virtual ~KmerPathGraph() = default;

  int32_t k = 0;
  int32_t ref_source = -1;
  int32_t ref_sink = -1;
  // Deques: growing never moves an entry, so references into them survive
  // while the graph is filled.
  std::deque<KmerNode> kmers;
  std::deque<KmerPath> paths;
  std::deque<KmerOccurrences> occurrences;
  // Highest occurrence slot still free for reuse after `clear`, -1 when none.
  int32_t free_occurrence = -1;

  // Empties nodes and paths for a refill (k is left to the caller) and makes
  // every occurrence list reusable without freeing it.
  void clear();
  // Appends a new node (no paths, no occurrences, refidx -1); returns its id.
  int32_t addKmer();
  // An empty occurrence list for k-mers of `length`: the highest free slot
  // when one is left, else a new one; returns its index.
  int32_t takeOccurrences(int32_t length);

  // Appends a path start -> end, taking over seq (left empty); returns its id.
  // The path must be longer than one k-mer and name existing k-mers.
  int32_t addPath(int32_t start_kmer_id, int32_t end_kmer_id, std::string& seq, bool isRef,
                  int32_t support = KmerPath::kNoAllele);

  // Reference positions from the first reference occurrence of each
  // reference k-mer; marks ref_source and ref_sink when the reference passes
  // them exactly once.  Needs valid ref_source and ref_sink.
  void set_refidx_start_end();
  // True when some path closes a cycle; those paths get in_loop.
  bool findLoops();
  // True when a non-reference path reached from ref_source implies an indel
  // longer than maxIndel against the reference positions.
  bool findLongIndel(int32_t maxIndel);
  // Joins the in-path and out-path of every k-mer (other than the reference
  // ends) that has exactly one of each; the merged path keeps the lower id.
  void mergeUnaryKmers();
  int32_t countValidKmers() const;
  // Text dump to `out`; inconsistent path links are reported on stderr.
  void print(FILE* out) const;
};

}  // namespace GRAPH

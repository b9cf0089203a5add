// MultiKmerAssembler::assembleKmerPathGraph: the read-threading graph at the
// smallest k-mer size, condensed into a k-mer path graph, then grown one
// k-mer size at a time from the previous path graph and the recorded
// occurrences of its k-mers, never from the reads again.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/graph/ChainPruning.h"
#include "algo/assembler/graph/GraphCleanup.h"
#include "algo/assembler/kmer/KmerTable.h"
#include "algo/assembler/kmer/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/multikmer/MultiKmerAssembler.h"
#include "algo/assembler/multikmer/MultiKmerDetail.h"

using GRAPH::KmerNode;
using GRAPH::KmerOccurrence;
using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;
using GRAPH::SeqKmerGraph;

using multikmer_detail::logger;
using multikmer_detail::regionText;

namespace {

// A vertex where a path of the path graph starts or ends: a branch, a
// dead end, or the reference's first or last k-mer.
bool isNonPathVertex(const SeqKmerGraph& graph, SeqKmerGraph::Vertex v) {
  const int32_t id = graph.data(v).kmerId;
  return graph.inDegree(v) != 1 || graph.outDegree(v) != 1 || id == graph.refSourceKmerId ||
         id == graph.refSinkKmerId;
}

int32_t countNonPathVertices(const SeqKmerGraph& graph) {
  int32_t n = 0;
  for (auto v : graph.vertexRange()) n += isNonPathVertex(graph, v);
  return n;
}

void convertKmerGraphToKmerPathGraph(const SeqKmerGraph& graph, const KmerTable& table,
                                     const ReadSequenceKmerGraphBuilder& builder, KmerPathGraph& kmerPathGraph) {
  std::vector<int32_t> slotOfKmer(static_cast<size_t>(table.size()), -1);
  // Looked up only, never iterated.
  std::unordered_map<SeqKmerGraph::Vertex, int32_t> numberOf;
  std::vector<bool> refBit;
  const std::vector<SeqKmerGraph::Vertex> vertices = graph.vertexList();
  for (auto v : vertices) {
    if (!isNonPathVertex(graph, v)) continue;
    const auto number = static_cast<int32_t>(refBit.size());
    slotOfKmer[static_cast<size_t>(graph.data(v).kmerId)] = number;
    numberOf.emplace(v, number);
    refBit.push_back(graph.data(v).isRef);
  }
  const auto non_path_vertex_num = static_cast<int32_t>(refBit.size());
  GRAPH_REQUIRE(non_path_vertex_num > 0);
  const int32_t n = non_path_vertex_num;

  kmerPathGraph.clear();
  kmerPathGraph.k = graph.kmerSize;
  for (int32_t j = 0; j < n; ++j) kmerPathGraph.addKmer();
  std::vector<int32_t> lists(static_cast<size_t>(2 * n));
  for (int32_t& l : lists) l = kmerPathGraph.takeOccurrences(graph.kmerSize);
  builder.collectKmerOccurrences(
      slotOfKmer,
      [&](int32_t c, const AssemblySequence& s, int32_t pos) {
        kmerPathGraph.occurrences[static_cast<size_t>(lists[static_cast<size_t>(c)])].occurrences.push_back(
            {&s, pos});
      },
      n);
  for (int32_t j = 0; j < n; ++j) {
    KmerNode& node = kmerPathGraph.kmers[static_cast<size_t>(j)];
    node.is_ref = refBit[static_cast<size_t>(j)];
    node.ref_evidence = node.is_ref ? lists[static_cast<size_t>(j)] : -1;
    node.evidence = lists[static_cast<size_t>(j + n)];
  }
  auto slot = [&](int32_t kmerId) {
    return kmerId >= 0 && kmerId < static_cast<int32_t>(slotOfKmer.size()) ? slotOfKmer[static_cast<size_t>(kmerId)]
                                                                          : -1;
  };
  kmerPathGraph.ref_source = slot(graph.refSourceKmerId);
  kmerPathGraph.ref_sink = slot(graph.refSinkKmerId);
  GRAPH_REQUIRE(kmerPathGraph.ref_source >= 0);
  GRAPH_REQUIRE(kmerPathGraph.ref_sink >= 0);

  for (auto v : vertices) {
    if (!isNonPathVertex(graph, v)) continue;
    for (auto e : graph.outEdges(v)) {
      std::string seq(graph.data(v).kmer->view());
      auto t = graph.target(e);
      seq += graph.data(t).kmer->view().back();
      // The reference walks a chain whole or not at all; its own weight says
      // nothing of an allele.
      int32_t support = graph.data(e).isRef ? KmerPath::kNoAllele : graph.data(e).multiplicity;
      // The reference weighs 1: an edge of no more was walked by no read.
      bool unread = graph.data(e).isRef && graph.data(e).multiplicity <= 1;
      // A chain of path vertices ends at a non-path vertex: one entered from
      // outside would have two in-edges.
      while (!isNonPathVertex(graph, t)) {
        const auto next = *graph.outEdges(t).begin();
        if (!graph.data(next).isRef) support = std::min(support, graph.data(next).multiplicity);
        unread = unread || (graph.data(next).isRef && graph.data(next).multiplicity <= 1);
        t = graph.target(next);
        seq += graph.data(t).kmer->view().back();
      }
      const int32_t id = kmerPathGraph.addPath(numberOf.at(v), numberOf.at(t), seq, graph.data(e).isRef, support);
      kmerPathGraph.paths[static_cast<size_t>(id)].unread = unread;
    }
  }
  kmerPathGraph.set_refidx_start_end();
}

// One step from the path graph at k to the one at k + 1.
class Extension {
 public:
  Extension(const KmerPathGraph& prev, KmerPathGraph& next, bool unsettled, int32_t minSupport, FILE* trace)
      : prev_(prev), next_(next), k_(prev.k), unsettled_(unsettled), minSupport_(minSupport), trace_(trace) {}

  // Each path of length other than k + 1 becomes a path between new k-mers
  // on its first and last k + 1 bases; one of length k + 1 becomes one k-mer.
  void addPaths() {
    next_.clear();
    next_.k = k_ + 1;
    const size_t k1 = static_cast<size_t>(k_) + 1;
    newStart_.assign(prev_.paths.size(), -1);
    newEnd_.assign(prev_.paths.size(), -1);
    for (size_t i = 0; i < prev_.paths.size(); ++i) {
      const KmerPath& p = prev_.paths[i];
      if (p.not_valid) continue;
      const KmerNode& from = prev_.kmers[static_cast<size_t>(p.start_kmer_id)];
      const KmerNode& to = prev_.kmers[static_cast<size_t>(p.end_kmer_id)];
      int32_t a, b;
      if (p.seq.size() != k1) {
        a = addKmer(p.is_ref, std::string_view(p.seq).substr(0, k1));
        next_.kmers[static_cast<size_t>(a)].ref_start = from.ref_start;
        b = addKmer(p.is_ref, std::string_view(p.seq).substr(p.seq.size() - k1));
        next_.kmers[static_cast<size_t>(b)].ref_end = to.ref_end;
        std::string seq = p.seq;
        const int32_t id = next_.addPath(a, b, seq, p.is_ref, p.support);
        next_.paths[static_cast<size_t>(id)].unread = p.unread;
      } else {
        a = b = addKmer(p.is_ref, p.seq);
        next_.kmers[static_cast<size_t>(a)].ref_start = from.ref_start;
        next_.kmers[static_cast<size_t>(a)].ref_end = to.ref_end;
      }
      newStart_[i] = a;
      newEnd_[i] = b;
      if (p.is_ref && p.start_kmer_id == prev_.ref_source) next_.ref_source = a;
      if (p.is_ref && p.end_kmer_id == prev_.ref_sink) next_.ref_sink = b;
    }
  }

  // Joins the new k-mers around each old one where the reference or a read
  // passes through both, or where the old k-mer has a single way in or out.
  void connect() {
    for (size_t id = 0; id < prev_.kmers.size(); ++id) {
      const KmerNode& node = prev_.kmers[id];
      if (node.not_valid) continue;
      const size_t inCount = node.in_paths.size(), outCount = node.out_paths.size();
      std::array<int32_t, 5> inTable, outTable;
      inTable.fill(-1);
      outTable.fill(-1);
      for (size_t i = 0; i < inCount; ++i)
        inTable[BASE_INDEX[static_cast<unsigned char>(textOfEnd(node.in_paths[i])[0])]] = static_cast<int32_t>(i);
      for (size_t j = 0; j < outCount; ++j)
        outTable[BASE_INDEX[static_cast<unsigned char>(textOfStart(node.out_paths[j])[k_])]] =
            static_cast<int32_t>(j);
      links_.assign(inCount * outCount, 0);
      if (node.is_ref && node.ref_evidence >= 0) follow(node, node.ref_evidence, inTable, outTable, true);
      if (node.evidence >= 0) follow(node, node.evidence, inTable, outTable, false);
      const auto self = static_cast<int32_t>(id);
      if (!unsettled_ && self != prev_.ref_source && self != prev_.ref_sink) {
        if (inCount == 1 && outCount >= 1)
          for (size_t j = 0; j < outCount; ++j) links_[j] |= 4;
        if (inCount >= 1 && outCount == 1)
          for (size_t i = 0; i < inCount; ++i) links_[i * outCount] |= 4;
        linkUncarriedSides(node);
      }
      for (size_t i = 0; i < inCount; ++i)
        for (size_t j = 0; j < outCount; ++j) {
          const int32_t flag = links_[i * outCount + j];
          if (flag == 0) continue;
          const int32_t from = newEnd_[static_cast<size_t>(node.in_paths[i])];
          const int32_t to = newStart_[static_cast<size_t>(node.out_paths[j])];
          std::string seq(text_[static_cast<size_t>(from)]);
          seq += text_[static_cast<size_t>(to)][static_cast<size_t>(k_)];
          // The join is read no better than the sides it joins.
          const int32_t support = std::min(prev_.paths[static_cast<size_t>(node.in_paths[i])].support,
                                           prev_.paths[static_cast<size_t>(node.out_paths[j])].support);
          next_.addPath(from, to, seq, (flag & 2) != 0, support);
          if (trace_) std::fprintf(trace_, "link vertex %d to %d with flag %d\n", from, to, flag);
        }
    }
    next_.set_refidx_start_end();
  }

  // Marks the k-mers left without paths not valid; from a third of the
  // largest size on their text is kept as a candidate of its own.
  void removeIsolated(bool keep, std::vector<GRAPH::AssemblyPath>& isolated) {
    for (size_t id = 0; id < next_.kmers.size(); ++id) {
      KmerNode& node = next_.kmers[id];
      if (node.not_valid || !node.in_paths.empty() || !node.out_paths.empty()) continue;
      const std::string_view text = text_[id];
      if (keep) isolated.push_back({0, std::string(text), false, false, false});
      node.not_valid = true;
      if (trace_) std::fprintf(trace_, "remove iso kmer : %.*s\n", static_cast<int>(text.size()), text.data());
    }
  }

 private:
  int32_t addKmer(bool isRef, std::string_view text) {
    const int32_t id = next_.addKmer();
    next_.kmers[static_cast<size_t>(id)].is_ref = isRef;
    text_.push_back(text);
    return id;
  }
  // A well read way in that no sequence carries across the old k-mer (its
  // reads end inside it: the sites on either side lie farther apart than
  // the reads' usable stretches) is joined to every well read way out, and
  // such a way out from every well read way in.  Unjoined, the side would
  // end its path there and its allele would be completed with reference
  // bases, dropping whatever its haplotype carries beyond; joined, the
  // graph keeps the combinations, as it does for sites farther apart than
  // the largest k-mer, and the selection ranks them by read support.  A
  // side read fewer than `minSupport_` times (a sequencing error that
  // survived pruning) is joined to nothing this way: it ends where its few
  // reads end rather than being multiplied into every combination.  Sides
  // that some sequence carries across keep their evidence alone.  Both
  // sides are judged before either is joined; a join the single-side rule
  // made keeps its flag.
  void linkUncarriedSides(const KmerNode& node) {
    const size_t inCount = node.in_paths.size(), outCount = node.out_paths.size();
    const auto& in = node.in_paths;
    const auto& out = node.out_paths;
    auto path = [&](int32_t id) -> const KmerPath& { return prev_.paths[static_cast<size_t>(id)]; };
    auto wellRead = [&](int32_t id) { return path(id).support >= minSupport_ && !path(id).unread; };
    inState_.assign(inCount, kUnread);
    outState_.assign(outCount, kUnread);
    for (size_t i = 0; i < inCount; ++i)
      if (wellRead(in[i])) inState_[i] = kOpen;
    for (size_t j = 0; j < outCount; ++j)
      if (wellRead(out[j])) outState_[j] = kOpen;
    // A join to a side no read walks (the reference's own allele at a site
    // where the sample carries only another) carries nothing: the way on
    // from it is open to the read sides.
    for (size_t i = 0; i < inCount; ++i)
      for (size_t j = 0; j < outCount; ++j)
        if ((links_[i * outCount + j] & 3) && wellRead(in[i]) && wellRead(out[j])) {
          if (inState_[i] == kOpen) inState_[i] = kCarried;
          if (outState_[j] == kOpen) outState_[j] = kCarried;
        }
    // The reference's own way on is the reference evidence's to join, as a
    // reference path: joined here it would lose that mark.
    for (size_t i = 0; i < inCount; ++i)
      for (size_t j = 0; j < outCount; ++j) {
        if (links_[i * outCount + j] != 0 || inState_[i] == kUnread || outState_[j] == kUnread) continue;
        if (path(in[i]).is_ref && path(out[j]).is_ref) continue;
        if (inState_[i] == kOpen || outState_[j] == kOpen) links_[i * outCount + j] = 8;
      }
  }

  std::string_view textOfEnd(int32_t path) const {
    return text_[static_cast<size_t>(newEnd_[static_cast<size_t>(path)])];
  }
  std::string_view textOfStart(int32_t path) const {
    return text_[static_cast<size_t>(newStart_[static_cast<size_t>(path)])];
  }

  // Hands each occurrence of `node` on to the new k-mers on either side,
  // by the base before and after it, and links the two sides it joins.
  void follow(const KmerNode& node, int32_t list, const std::array<int32_t, 5>& inTable,
              const std::array<int32_t, 5>& outTable, bool reference) {
    const size_t inCount = node.in_paths.size(), outCount = node.out_paths.size();
    std::vector<int32_t> inLists(inCount, -1), outLists(outCount, -1);
    auto add = [&](std::vector<int32_t>& lists, size_t at, const AssemblySequence* s, int32_t pos) {
      if (lists[at] < 0) lists[at] = next_.takeOccurrences(k_ + 1);
      next_.occurrences[static_cast<size_t>(lists[at])].occurrences.push_back({s, pos});
    };
    // The list is only read, and the next graph's lists live in its own pool.
    for (const KmerOccurrence& o : prev_.occurrences[static_cast<size_t>(list)].occurrences) {
      const AssemblySequence& s = *o.sequence;
      const int32_t pos = o.position;
      if (pos < s.start || pos + k_ > s.end) continue;
      int32_t in_idx = -1, out_idx = -1;
      if (pos > s.start) {
        in_idx = inTable[BASE_INDEX[static_cast<unsigned char>(s.bases[pos - 1])]];
        if (in_idx >= 0) add(inLists, static_cast<size_t>(in_idx), o.sequence, pos - 1);
      }
      if (pos + k_ < s.end) {
        out_idx = outTable[BASE_INDEX[static_cast<unsigned char>(s.bases[pos + k_])]];
        if (out_idx >= 0) add(outLists, static_cast<size_t>(out_idx), o.sequence, pos);
      }
      if (in_idx >= 0 && out_idx >= 0)
        links_[static_cast<size_t>(in_idx) * outCount + static_cast<size_t>(out_idx)] |= reference ? 2 : 1;
      if (!reference) continue;
      if (pos == s.start) {
        GRAPH_REQUIRE(out_idx >= 0);
        next_.ref_source = newStart_[static_cast<size_t>(node.out_paths[static_cast<size_t>(out_idx)])];
      }
      if (pos + k_ == s.end) {
        GRAPH_REQUIRE(in_idx >= 0);
        next_.ref_sink = newEnd_[static_cast<size_t>(node.in_paths[static_cast<size_t>(in_idx)])];
      }
    }
    for (size_t i = 0; i < inCount; ++i) {
      if (inLists[i] < 0) continue;
      KmerNode& n = next_.kmers[static_cast<size_t>(newEnd_[static_cast<size_t>(node.in_paths[i])])];
      (reference ? n.ref_evidence : n.evidence) = inLists[i];
    }
    for (size_t j = 0; j < outCount; ++j) {
      if (outLists[j] < 0) continue;
      KmerNode& n = next_.kmers[static_cast<size_t>(newStart_[static_cast<size_t>(node.out_paths[j])])];
      (reference ? n.ref_evidence : n.evidence) = outLists[j];
    }
  }

  const KmerPathGraph& prev_;
  KmerPathGraph& next_;
  int32_t k_;
  bool unsettled_;
  int32_t minSupport_;
  FILE* trace_;
  std::vector<int32_t> newStart_, newEnd_;  // per old path: its new start and end k-mers
  std::vector<std::string_view> text_;      // per new k-mer, into the old paths' sequences
  std::vector<int32_t> links_;
  // Per side of the current k-mer: read too rarely (or, for a reference
  // allele, not at all), carried across by some sequence, or well read and
  // carried by none.
  enum SideState : uint8_t { kUnread, kCarried, kOpen };
  std::vector<SideState> inState_, outState_;
};

// The smallest k at which the next graph's shape can still change: at once
// when some k-mer joins two ways in with two ways out, else the length of
// the shortest path from a join of two to a split into two.
int32_t nextTopologyChange(const KmerPathGraph& g, int32_t k, int32_t maxKmerSize) {
  for (const KmerNode& node : g.kmers)
    if (!node.not_valid && node.in_paths.size() >= 2 && node.out_paths.size() >= 2) return k + 1;
  int64_t best = -1;
  for (const KmerPath& p : g.paths) {
    if (p.not_valid) continue;
    if (g.kmers[static_cast<size_t>(p.start_kmer_id)].in_paths.size() < 2 ||
        g.kmers[static_cast<size_t>(p.end_kmer_id)].out_paths.size() < 2)
      continue;
    if (best < 0 || static_cast<int64_t>(p.seq.size()) < best) best = static_cast<int64_t>(p.seq.size());
  }
  return best < 0 ? maxKmerSize : static_cast<int32_t>(best);
}

}  // namespace

int32_t MultiKmerAssembler::minimumJoinedSupport(const SeqKmerGraph& graph) const {
  // An allele read at least this often is joined every way where no read
  // carries it on: more than the pruning asks of a chain, and half the
  // reads the expected allele fraction of the region's depth puts on a
  // k-mer (the weakest edge of a true allele's chain lies well below its
  // mean).  The depth is the median weight of the reference's edges, read
  // off the graph itself: the somatic settings carry no depth figure.
  std::vector<int32_t> weights;
  for (auto e : graph.edgeRange())
    if (graph.data(e).isRef) weights.push_back(graph.data(e).multiplicity);
  double expected = 0;
  if (!weights.empty()) {
    auto middle = weights.begin() + static_cast<std::ptrdiff_t>(weights.size() / 2);
    std::nth_element(weights.begin(), middle, weights.end());
    expected = evidence.alleleFraction * static_cast<double>(*middle) / 2;
  }
  return static_cast<int32_t>(std::max<double>(pruneFactor + 1, std::floor(expected)));
}

void MultiKmerAssembler::pruneLowWeightChains(int32_t pruneFactor, SeqKmerGraph& graph) {
  if (pruneFactor < 1) return;
  for (auto e : graph.edgeRange()) graph.colour(e) = boost::white_color;
  GRAPH::markSupportedChains(graph, pruneFactor);
  std::vector<SeqKmerGraph::Edge> weak;
  for (auto e : graph.edgeRange())
    if (graph.colour(e) != boost::black_color) weak.push_back(e);
  for (auto e : weak) graph.removeEdge(e);
  GRAPH::removeSingletonOrphanVertices(graph);
}

std::unique_ptr<MultiKmerAssemblyResult> MultiKmerAssembler::assembleKmerPathGraph(const AssemblySequences& seqs,
                                                                                   const Haplotype& ref) {
  const auto refLength = static_cast<int32_t>(ref.length());
  auto failed = [] { return std::make_unique<MultiKmerAssemblyResult>(GRAPH::FAILED, nullptr, nullptr); };
  if (refLength < maxKmerSize || maxKmerSize < minKmerSize) return failed();
  const bool trace = verbose();
  const bool bit4 = (debugFlags & 4) != 0;
  FILE* traceStream = trace ? dumpStream : nullptr;
  const std::string region = regionText(ref);
  const GRAPH::GraphDumpSettings dumps{debugFlags, pruneFactor, dumpStream};

  int32_t minSupport = 0;
  std::unique_ptr<KmerPathGraph> current = std::make_unique<KmerPathGraph>();
  std::unique_ptr<KmerPathGraph> next = std::make_unique<KmerPathGraph>();
  {
    // Declared in this order so that the graph goes before the table its
    // vertices point into.
    KmerTable table;
    ReadSequenceKmerGraphBuilder builder(table, seqs, minKmerSize, false, 1, true);
    builder.raiseThroughBranches = true;
    int32_t vertexCounter = 0;
    // One vertex per k-mer: the path graph maps each k-mer to one node and
    // follows its occurrences, so a repeat closes a cycle here, which larger
    // k-mers then open, rather than being copied into vertices of its own.
    std::unique_ptr<SeqKmerGraph> graph = builder.buildDeBruijn(&vertexCounter, debugFlags);
    const std::string prefix = region + "-sequenceGraph." + std::to_string(minKmerSize) + ".0.0.";
    if (trace) GRAPH::dumpKmerGraph(dumps, *graph, prefix + "raw_readthreading_graph.dot");
    pruneLowWeightChains(pruneFactor, *graph);
    const int32_t nonPath = countNonPathVertices(*graph);
    if (trace)
      GRAPH::dumpKmerGraph(dumps, *graph,
                           prefix + "pruneLowWeightChains_" + std::to_string(pruneFactor) + "_" +
                               std::to_string(nonPath) + ".dot");
    if (nonPath > maxNonPathVertices) {
      logger().warn("failed to assemble %s due to big non_path_vertex_num %d\n", region.c_str(), nonPath);
      return failed();
    }
    minSupport = minimumJoinedSupport(*graph);
    convertKmerGraphToKmerPathGraph(*graph, table, builder, *current);
    if (trace) {
      std::fputs("Converted ", dumpStream);
      current->print(dumpStream);
    }
  }

  auto isolated = std::make_unique<std::vector<GRAPH::AssemblyPath>>();
  bool loop = true, longIndel = false, loopPassed = false;
  int32_t topologyChange = 0;
  int32_t k = minKmerSize;
  for (;;) {
    if (refLength <= k) break;
    if (!loopPassed) {
      if (current->findLoops()) {
        loop = true;
        if (bit4) std::fputs("Graph has loop\n", dumpStream);
      } else {
        loop = false;
        loopPassed = true;
        longIndel = current->findLongIndel(longIndelThreshold);
      }
    } else if (longIndel) {
      longIndel = current->findLongIndel(longIndelThreshold);
    }
    if (longIndel && bit4) std::fputs("Graph has long indel\n", dumpStream);
    const bool unsettled = loop || longIndel;

    if (trace) {
      std::fputs("prev kmerpath graph:\n", dumpStream);
      current->print(dumpStream);
    }
    Extension step(*current, *next, unsettled, minSupport, traceStream);
    step.addPaths();
    if (trace) {
      std::fputs("After kmerpth add path:\n", dumpStream);
      next->print(dumpStream);
    }
    step.connect();
    if (trace) {
      std::fputs("After kmerpath add connect path:\n", dumpStream);
      next->print(dumpStream);
    }
    next->mergeUnaryKmers();
    step.removeIsolated(k + 1 >= maxKmerSize / 3, *isolated);
    if (trace) {
      std::fputs("After kmerpth merge path:\n", dumpStream);
      next->print(dumpStream);
    }

    bool settledForGood = false;
    if (topologyChange <= k && !unsettled) {
      topologyChange = nextTopologyChange(*next, k, maxKmerSize);
      if (bit4) std::fprintf(dumpStream, "next_kmersize_top_change is %d\n", topologyChange);
      settledForGood = topologyChange >= maxKmerSize;
    }
    std::swap(current, next);
    ++k;
    if (settledForGood) break;
    if (!unsettled && k >= maxKmerSize) break;
  }

  if (loop) {
    if (bit4) std::fputs("Failed to assemble, still has loop!\n", dumpStream);
    return std::make_unique<MultiKmerAssemblyResult>(GRAPH::FAILED, std::move(current), std::move(isolated));
  }
  return std::make_unique<MultiKmerAssemblyResult>(GRAPH::HAS_VARIATION, std::move(current), std::move(isolated));
}
